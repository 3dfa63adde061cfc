// The module as the bench calls it: its entry and every function of it that another
// part of the firmware calls through a pointer (the hooks of BOARD_HOOK_PPI, the
// operations of its PPIs, its notification callbacks). Two implementations: the host
// build, whose functions are compiled into the bench and called directly, and the
// shipped image, run on an emulated processor (EmulatedModule). The PEI Foundation
// calls the module's notification callbacks through it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "base/Outcome.h"
#include "pi/PiTypes.h"

namespace sim {

class ModuleInterface {
 public:
  virtual ~ModuleInterface() = default;

  // "host build", or "image" and the image's SHA-256.
  virtual std::string description() const = 0;
  virtual EFI_STATUS entry(const EFI_PEI_SERVICES** services) = 0;

  // Calls a function of the module with the IA-32 convention of the firmware (cdecl):
  // every argument a 32-bit stack word (a 64-bit one two), the result in EAX, or
  // EDX:EAX when it is 64 bits wide.
  template <typename Result, typename... Parameters, typename... Arguments>
  Result call(Result(EFIAPI* function)(Parameters...), Arguments... arguments) {
    if (native_) {
      return function(arguments...);
    }
    std::array<Word, wordCount<Parameters...>()> words{};
    [[maybe_unused]] size_t next = 0;
    (putWords(words.data(), next, static_cast<Parameters>(arguments)), ...);
    uint64_t result =
        callWords(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function)), words.data(), words.size());
    if constexpr (std::is_void_v<Result>) {
      return;
    } else if constexpr (std::is_pointer_v<Result>) {
      return reinterpret_cast<Result>(static_cast<uintptr_t>(static_cast<uint32_t>(result)));
    } else {
      return static_cast<Result>(result);
    }
  }

 protected:
  // A stack word; for a pointer to an object of the bench, the object's size, so that
  // a module that cannot reach the bench's own memory gets a copy (written back
  // after the call unless the object is const).
  struct Word {
    uint32_t value;
    bool pointer;
    uint32_t objectSize;  // 0 for a pointer to void or to a function
    bool objectWritable;
  };
  explicit ModuleInterface(bool native) : native_(native) {}
  // Runs the function at `address` with these stack words; EDX:EAX when it returns.
  virtual uint64_t callWords(uint32_t address, const Word* words, size_t count) = 0;

 private:
  bool native_;  // the functions are the bench's own: called through their pointers

  template <typename... Parameters>
  static constexpr size_t wordCount() {
    // A pointer parameter takes one word, whatever it points at.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    return ((sizeof(Parameters) > 4 ? 2 : 1) + ... + 0);
  }
  template <typename Parameter>
  static void putWords(Word* words, size_t& next, Parameter value) {
    if constexpr (std::is_pointer_v<Parameter>) {
      using Object = std::remove_pointer_t<Parameter>;
      uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
      if constexpr (std::is_void_v<Object> || std::is_function_v<Object>) {
        words[next++] = {address, true, 0, false};
      } else {
        // The object may itself be a pointer (the services table of EFI_PEI_SERVICES**).
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        words[next++] = {address, true, sizeof(Object), !std::is_const_v<Object>};
      }
    } else if constexpr (sizeof(Parameter) > 4) {
      words[next++] = {static_cast<uint32_t>(value), false, 0, false};
      words[next++] = {static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32), false, 0, false};
    } else {
      words[next++] = {static_cast<uint32_t>(value), false, 0, false};
    }
  }
};

}  // namespace sim
