// libFuzzer program: whole boots under fuzz-chosen boards, HOBs and device answers.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_targets::deviceResponses({data, size});
  return 0;
}
