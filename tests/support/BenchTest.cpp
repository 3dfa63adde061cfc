#include "support/BenchTest.h"

#include <sstream>

#include "TracePrinting.h"

namespace bench_test {

namespace {

bool matches(const Access& expected, const sim::TraceEntry& entry) {
  return entry.space == expected.space && entry.write == expected.write && entry.address == expected.address &&
         (!expected.value || *expected.value == entry.value) && (!expected.width || *expected.width == entry.width);
}

std::string describe(const Access& a) {
  std::ostringstream text;
  text << sim::spaceName(a.space) << (a.write ? " write " : " read ") << std::hex << "0x" << a.address;
  if (a.width) {
    text << std::dec << " width " << int{*a.width};
  }
  if (a.value) {
    text << std::hex << " value 0x" << *a.value;
  }
  return text.str();
}

}  // namespace

std::vector<sim::TraceEntry> BenchTest::accessesSinceMark(sim::Space space) const {
  std::vector<sim::TraceEntry> found = accessesSinceMark();
  std::erase_if(found, [&](const sim::TraceEntry& e) { return e.space != space; });
  return found;
}

std::vector<sim::TraceEntry> BenchTest::writesSinceMark(sim::Space space) const {
  std::vector<sim::TraceEntry> found = accessesSinceMark(space);
  std::erase_if(found, [](const sim::TraceEntry& e) { return !e.write; });
  return found;
}

::testing::AssertionResult BenchTest::inOrder(const std::vector<Access>& expected) const {
  size_t next = 0;
  for (const sim::TraceEntry& e : accessesSinceMark()) {
    if (next < expected.size() && matches(expected[next], e)) {
      next++;
    }
  }
  if (next == expected.size()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected access #" << next << " (" << describe(expected[next])
                                       << ") not found in order; trace since the mark:\n"
                                       << lastAccesses(machine_->trace().size() - mark_);
}

std::string BenchTest::lastAccesses(size_t count) const {
  std::ostringstream text;
  size_t entries = machine_->trace().size();
  sim::printTrace(text, machine_->trace(), entries > count ? entries - count : 0);
  return text.str();
}

}  // namespace bench_test
