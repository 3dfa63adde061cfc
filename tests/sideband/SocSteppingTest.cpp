/*
 * Boots a simulated board for each chipset revision in a table and checks the stepping that
 * GetSocStepping returns.
 */
#include "SocStepping.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

class SocStepping : public BenchTest {};

TEST_F(SocStepping, IsHalfTheRevisionBelowSixteenAndEightOtherwise) {
  struct Case {
    uint8_t revision;
    uint8_t stepping;
  };
  // From 1 to 15 the stepping is (revision - 1) / 2 rounded down: 2 gives 0, 15 gives 7.
  const Case kCases[] = {{0, 8}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 2}, {15, 7}, {16, 8}, {255, 8}};
  for (const Case& c : kCases) {
    boot([&](sim::Board& b) { b.chipsetRevision = c.revision; });
    EXPECT_EQ(run([] { return GetSocStepping(); }), c.stepping) << "revision " << int{c.revision};
  }
}

}  // namespace
