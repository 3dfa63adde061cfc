// A behaviour's memory-mapped and port accesses compared one for one, in order, with
// the table a test writes from the hardware's documentation: a dropped read of a
// read-modify-write, a swapped pair or an extra access fails as a wrong value does.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "TracePrinting.h"
#include "support/BenchTest.h"

namespace bench_test {

inline std::string describeAccess(sim::Space space, bool write, uint32_t address, std::optional<uint64_t> value,
                                  std::optional<uint8_t> width) {
  std::ostringstream text;
  text << sim::spaceName(space) << (write ? " write " : " read ") << std::hex << "0x" << address;
  if (width) {
    text << std::dec << " width " << int{*width};
  }
  if (value) {
    text << std::hex << " value 0x" << *value;
  }
  return text.str();
}

// The memory-mapped and I/O accesses among the entries (configuration space through the
// window included) against the expected ones: same number, and each the same space,
// direction, address and, where the table gives them, value and width.
inline ::testing::AssertionResult sameHardwareAccesses(const std::vector<sim::TraceEntry>& entries,
                                                       const std::vector<Access>& expected) {
  std::vector<sim::TraceEntry> seen;
  for (const sim::TraceEntry& e : entries) {
    if (e.space == sim::Space::Mmio || e.space == sim::Space::Io) {
      seen.push_back(e);
    }
  }
  size_t mismatch = 0;
  while (mismatch < seen.size() && mismatch < expected.size()) {
    const Access& a = expected[mismatch];
    const sim::TraceEntry& e = seen[mismatch];
    if (e.space != a.space || e.write != a.write || e.address != a.address || (a.value && *a.value != e.value) ||
        (a.width && *a.width != e.width)) {
      break;
    }
    mismatch++;
  }
  if (mismatch == seen.size() && mismatch == expected.size()) {
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "access #" << mismatch << " differs (" << seen.size() << " seen, " << expected.size() << " expected)\n";
  for (size_t i = mismatch; i < std::max(seen.size(), expected.size()) && i < mismatch + 8; i++) {
    failure << "  #" << i << " expected "
            << (i < expected.size() ? describeAccess(expected[i].space, expected[i].write, expected[i].address,
                                                     expected[i].value, expected[i].width)
                                    : "nothing")
            << ", seen "
            << (i < seen.size() ? describeAccess(seen[i].space, seen[i].write, seen[i].address, seen[i].value,
                                                 seen[i].width)
                                : "nothing")
            << "\n";
  }
  return failure;
}

}  // namespace bench_test
