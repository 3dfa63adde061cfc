// A Capstone handle for 32-bit x86 code, closed when it goes.
#pragma once

#include <capstone/capstone.h>

namespace sim {

class Disassembler {
 public:
  enum class Details { Off, On };  // the operands of each instruction, and its groups
  // Throws a BenchError when Capstone cannot open one.
  explicit Disassembler(Details details);
  ~Disassembler() { cs_close(&handle_); }
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  csh handle() const { return handle_; }

 private:
  csh handle_ = 0;
};

}  // namespace sim
