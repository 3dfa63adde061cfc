#include "SocStepping.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;

class SocStepping : public BenchTest {};

TEST_F(SocStepping, IsHalfTheRevisionBelowSixteenAndEightOtherwise) {
  const std::pair<uint8_t, uint8_t> kCases[] = {{0, 8}, {1, 0},  {2, 0},  {3, 1},  {4, 1},
                                                {5, 2}, {15, 7}, {16, 8}, {255, 8}};
  for (auto [revision, stepping] : kCases) {
    boot([&](sim::Board& b) { b.chipsetRevision = revision; });
    EXPECT_EQ(run([] { return GetSocStepping(); }), stepping) << "revision " << int{revision};
  }
}

}  // namespace
