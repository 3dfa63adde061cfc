// A behaviour's whole ordered sequence of accesses, one readable line per access,
// compared one for one with the table a test writes from the hardware's
// documentation: a dropped read of a read-modify-write, a swapped pair or an extra
// access fails as a wrong value does.
//
// A line is what the module did, then, after two spaces, what the bench calls it (the
// register's name, a spin's length). A table may leave that second part out:
//   "mmio W FED0C210/4 2003CC81  PAD.CONF[0x210]"  space, direction, address/width, value
//   "io R 400/2  PM1_STS"                          a read carries no value: the device decides it
//   "i2c W 4:34+92 03  PMIC5.GPIO_CONTROL"         bus:target+register; "i2c W 4:5E+00 nack"
//   "sideband W 18:9704 op 07 be F 1B"             port:register, opcode, byte enables
//   "cr W 0/4 40000033  CR0", "msr R 2FF/8  IA32_MTRR_DEF_TYPE", "cpu WBINVD", "cpu CPUID 1"
//   "cpu spin  10.080 us"                          a busy wait, until the next access
//   "wait 10 us"                                   a delay (linesWithDelays)
//   "pei Stall 10 us", "pei LocatePpi BOARD_HOOK_PPI"  a service call with its arguments
//   "bench step PreMemoryInit"
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/BenchTest.h"
#include "trace/Trace.h"

namespace bench_test {

// Each access as its line (accesses as Trace::expand gives them, one by one).
std::vector<std::string> accessLines(const std::vector<sim::TraceEntry>& accesses);
// A table written with the Access builders (a computed one: a loop over a register
// list) as the lines of the accesses it describes, without their names.
std::string accessLine(const Access& expected);
std::vector<std::string> accessLines(const std::vector<Access>& expected);

// The accesses in the given spaces, in order.
std::vector<sim::TraceEntry> inSpaces(std::vector<sim::TraceEntry> accesses, std::initializer_list<sim::Space> spaces);
// The accesses of one step of a boot: those after the bench's step entry that names
// it, up to the next step.
std::vector<sim::TraceEntry> stepAccesses(const std::vector<sim::TraceEntry>& accesses, std::string_view step);
// From the first access to the first one whose line is `last`, included; nothing when
// there is none.
std::vector<sim::TraceEntry> upTo(const std::vector<sim::TraceEntry>& accesses, std::string_view last);
// From the first access whose line is `first` to the first one after it whose line is
// `last`, both included; nothing when either is missing.
std::vector<sim::TraceEntry> fromTo(const std::vector<sim::TraceEntry>& accesses, std::string_view first,
                                    std::string_view last);

// The accesses in the given spaces, and each delay among them as one line, "wait N us"
// (BenchTest::countDelaysInTicks makes N the microseconds the delay asked for).
std::vector<std::string> linesWithDelays(const std::vector<sim::TraceEntry>& accesses,
                                         std::initializer_list<sim::Space> spaces);

// The accesses against the table, line for line; the failure names the first access
// that differs, with the lines around it on both sides.
::testing::AssertionResult sameAccesses(const std::vector<sim::TraceEntry>& accesses,
                                        const std::vector<std::string>& expected);
::testing::AssertionResult sameLines(const std::vector<std::string>& seen, const std::vector<std::string>& expected);

}  // namespace bench_test
