#include <cstring>
#include <string>
#include <vector>

#include "PeiSupport.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

struct PagesCase {
  const char* name;
  uint32_t pages;
  bool allocationFails;
  std::vector<std::string> requests;  // the AllocatePages calls, as the trace details them
  bool allocated;
};

const PagesCase kPagesCases[] = {
    // No pages asked for: nothing is allocated and the PEI Foundation is not asked.
    {"NoPages", 0, false, {}, false},
    {"OnePage", 1, false, {"0x1 pages of type 4"}, true},
    {"ThreePages", 3, false, {"0x3 pages of type 4"}, true},
    {"Refused", 1, true, {"0x1 pages of type 4"}, false},
};

class BootPages : public BenchTest, public ::testing::WithParamInterface<PagesCase> {};

TEST_P(BootPages, AreBootServicesDataPagesOrNull) {
  const PagesCase& c = GetParam();
  boot([&](sim::Board& b) {
    if (c.allocationFails) {
      b.serviceFaults.fail(sim::Service::Allocation, 1);
    }
  });
  mark();
  void* pages = run([&] { return AllocateBootPages(c.pages); });

  std::vector<std::string> requests;
  for (const sim::TraceEntry& entry : accessesSinceMark(sim::Space::Service)) {
    if (std::strcmp(entry.name, "AllocatePages") == 0) {
      requests.emplace_back(entry.detail);
    }
  }
  EXPECT_EQ(requests, c.requests);
  if (c.allocated) {
    // The pointer is the page-aligned physical address the PEI Foundation returned.
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages) % 4096, 0u);
  } else {
    EXPECT_EQ(pages, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BootPages, ::testing::ValuesIn(kPagesCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
