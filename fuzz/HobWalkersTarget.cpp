// The module's HOB walkers over an arbitrary list. The list is the handoff HOB
// followed by the input (padded to at least one header); the handoff HOB says the
// list ends in the input's last 8 bytes, as the PEI Foundation's end-of-list HOB
// would. Under AddressSanitizer the memory behind the list is poisoned, so that any
// read past it is reported where it happens; every build checks what the walkers
// return.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "FuzzTargets.h"
#include "PeiSupport.h"
#include "context/Memory.h"
#include "machine/Machine.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"

namespace fuzz_targets {

namespace {

// Past the list the walkers may be led up to a HOB length (64 KiB) away.
constexpr size_t kGuardSize = 0x20000;
constexpr size_t kLargestBody = 0x10000;

constexpr uint16_t kTypes[] = {
    published::EFI_HOB_TYPE_HANDOFF,
    published::EFI_HOB_TYPE_MEMORY_ALLOCATION,
    published::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
    published::EFI_HOB_TYPE_GUID_EXTENSION,
    published::EFI_HOB_TYPE_FV,
    published::EFI_HOB_TYPE_CPU,
    published::EFI_HOB_TYPE_MEMORY_POOL,
    published::EFI_HOB_TYPE_UNUSED,
    published::EFI_HOB_TYPE_END_OF_HOB_LIST,
};

class PoisonedGuard {
 public:
  explicit PoisonedGuard(uint8_t* start) : start_(start) { ASAN_POISON_MEMORY_REGION(start_, kGuardSize); }
  ~PoisonedGuard() { ASAN_UNPOISON_MEMORY_REGION(start_, kGuardSize); }
  PoisonedGuard(const PoisonedGuard&) = delete;
  PoisonedGuard& operator=(const PoisonedGuard&) = delete;

 private:
  uint8_t* start_;
};

class ListChecker {
 public:
  ListChecker(const uint8_t* start, const uint8_t* end) : start_(start), end_(end) {}

  // A HOB a walker returned: whole inside the list, on its 8-byte alignment, of the
  // type asked for.
  const EFI_HOB_GENERIC_HEADER* check(void* found, uint16_t type, const char* walker) const {
    auto* hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(found);
    if (hob == nullptr) {
      return nullptr;
    }
    auto* at = reinterpret_cast<const uint8_t*>(hob);
    if (at < start_ || end_ - at < static_cast<ptrdiff_t>(sizeof(EFI_HOB_GENERIC_HEADER)) ||
        hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || hob->HobLength > end_ - at) {
      fail(walker, "returned a HOB that does not lie inside the list", at);
    }
    if ((at - start_) % sizeof(EFI_HOB_GENERIC_HEADER) != 0) {
      fail(walker, "returned a HOB off the 8-byte alignment of the list", at);
    }
    if (hob->HobType != type) {
      fail(walker, "returned a HOB of another type", at);
    }
    return hob;
  }

  const EFI_HOB_GUID_TYPE* checkGuid(void* found, const EFI_GUID& name, const char* walker) const {
    auto* hob =
        reinterpret_cast<const EFI_HOB_GUID_TYPE*>(check(found, published::EFI_HOB_TYPE_GUID_EXTENSION, walker));
    if (hob == nullptr) {
      return nullptr;
    }
    if (hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      fail(walker, "returned a GUID HOB too short for its name", hob);
    }
    if (std::memcmp(&hob->Name, &name, sizeof name) != 0) {
      fail(walker, "returned a GUID HOB of another name", hob);
    }
    return hob;
  }

  // A walk takes at most one step per header-sized piece of the list.
  void step(unsigned& steps, const char* walker) const {
    if (++steps > static_cast<size_t>(end_ - start_) / sizeof(EFI_HOB_GENERIC_HEADER)) {
      fail(walker, "walks on past the end of the list", end_);
    }
  }

 private:
  [[noreturn]] void fail(const char* walker, const char* problem, const void* at) const {
    throw Finding(std::string(walker) + " " + problem + " (at offset " +
                  std::to_string(static_cast<const uint8_t*>(at) - start_) + " of a list of " +
                  std::to_string(end_ - start_) + " bytes)");
  }

  const uint8_t* start_;
  const uint8_t* end_;
};

const void* after(const void* hob) {
  return static_cast<const uint8_t*>(hob) + static_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobLength;
}

// Each walk as the module's callers make it: from the first HOB, then from behind
// each HOB found.
void walkTypes(const ListChecker& list, void* first) {
  for (uint16_t type : kTypes) {
    unsigned steps = 0;
    for (const void* hob = list.check(FindNextHob(type, first), type, "FindNextHob"); hob != nullptr;
         hob = list.check(FindNextHob(type, after(hob)), type, "FindNextHob")) {
      list.step(steps, "FindNextHob");
    }
  }
}

void walkGuids(const ListChecker& list, void* first, const EFI_GUID& inputName) {
  for (const EFI_GUID* name : {&published::kPlatformInfoHob, &published::kFlashBlockHob, &published::kTscFrequencyHob,
                               &published::kPmicOpsHob, &inputName}) {
    const void* firstFound = list.checkGuid(FindFirstGuidHob(name), *name, "FindFirstGuidHob");
    unsigned steps = 0;
    const void* hob = list.checkGuid(FindNextGuidHob(name, first), *name, "FindNextGuidHob");
    if (hob != firstFound) {
      throw Finding("FindFirstGuidHob and FindNextGuidHob from the first HOB disagree");
    }
    for (; hob != nullptr; hob = list.checkGuid(FindNextGuidHob(name, after(hob)), *name, "FindNextGuidHob")) {
      list.step(steps, "FindNextGuidHob");
    }
  }
}

}  // namespace

void hobWalkers(sim::Machine& machine, std::span<const uint8_t> input) {
  machine.trace().clear();
  EFI_HOB_HANDOFF_INFO_TABLE* handoff = machine.pei().handoff();
  auto* start = reinterpret_cast<uint8_t*>(handoff);
  uint8_t* body = start + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  size_t bodySize = std::clamp(input.size(), sizeof(EFI_HOB_GENERIC_HEADER), kLargestBody);
  std::memset(body, 0, bodySize);
  std::copy_n(input.begin(), std::min(input.size(), bodySize), body);
  handoff->Header = {published::EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  handoff->EfiEndOfHobList = machine.memory().physicalOf(body + bodySize - sizeof(EFI_HOB_GENERIC_HEADER));
  uint8_t* end = body + bodySize;
  PoisonedGuard guard(end);

  ListChecker list(start, end);
  void* first = GetFirstHob();
  if (first != start) {
    throw Finding("GetFirstHob does not return the handoff HOB");
  }
  // The name a GUID HOB right behind the handoff HOB would carry.
  EFI_GUID inputName{};
  std::memcpy(&inputName, body + std::min(bodySize, sizeof(EFI_HOB_GENERIC_HEADER)),
              std::min(sizeof inputName, bodySize - std::min(bodySize, sizeof(EFI_HOB_GENERIC_HEADER))));
  walkTypes(list, first);
  walkGuids(list, first, inputName);
}

}  // namespace fuzz_targets
