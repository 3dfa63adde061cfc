// libFuzzer program: the board description reader.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_targets::boardFile({data, size});
  return 0;
}
