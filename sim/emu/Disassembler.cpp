/*
 * Opens the handle for 32-bit x86 and turns on instruction details only when the caller asks.
 */
#include "emu/Disassembler.h"

#include "base/Outcome.h"

namespace sim {

Disassembler::Disassembler(Details details) {
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle_) != CS_ERR_OK) {
    throw BenchError("cannot open the disassembler");
  }
  if (details == Details::On) {
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
  }
}

}  // namespace sim
