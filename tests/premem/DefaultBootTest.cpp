#include <cstring>

#include "devices/Engine.h"
#include "devices/PciFunctions.h"
#include "devices/Rtc.h"
#include "flow/Flow.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "premem/Callbacks.h"
#include "support/BenchTest.h"
#include "support/Setup.h"

namespace {

using namespace bench_test;

struct BootCase {
  const char* name;
  bool featureOn;  // "Setup" byte 0x172 = 1; the default board has no "Setup"
};

const BootCase kBootCases[] = {{"DefaultBoard", false}, {"DefaultBoardWithTheFeatureOn", true}};

class DefaultBoot : public BenchTest, public ::testing::WithParamInterface<BootCase> {
 protected:
  size_t registrations(const EFI_GUID& guid) {
    size_t found = 0;
    for (const auto& n : machine().pei().notifications()) {
      if (std::memcmp(&n.guid, &guid, sizeof guid) == 0) {
        found++;
        EXPECT_EQ(n.registrant, "peiboard");
        EXPECT_EQ(n.calls, 1u);
      }
    }
    return found;
  }
};

TEST_P(DefaultBoot, ReachesTheHandoffWithEveryCallbackRunOnceAndTheValuesHandedOn) {
  boot([](sim::Board& b) {
    if (GetParam().featureOn) {
      b.variables.push_back(setupVariable({{setup::kFeatureFlag, 1}}));
    }
  });
  sim::BootResult result = sim::runBoot(machine());
  ASSERT_EQ(result.outcome, sim::Outcome::Handoff) << result.detail << "\n" << lastAccesses();

  // The SMBus and End-of-PEI callbacks ran once each, the instance-GUID callback once
  // when "Setup" asks for it.
  EXPECT_EQ(registrations(published::kSmbusPpi), 1u);
  EXPECT_EQ(registrations(published::kEndOfPeiPhasePpi), 1u);
  EXPECT_EQ(registrations(published::kInstanceGuidNotifyPpi), GetParam().featureOn ? 1u : 0u);

  // PCD token 5 holds the instance GUID then, token 12 the "Setup" choice (0: false).
  const auto& pcd = machine().pei().others().pcd();
  EXPECT_EQ(pcd.count(5), GetParam().featureOn ? 1u : 0u);
  if (GetParam().featureOn) {
    EXPECT_EQ(pcd.at(5).bytes.size(), 16u);
  }
  ASSERT_EQ(pcd.count(12), 1u);
  EXPECT_EQ(pcd.at(12).bytes, std::vector<uint8_t>{0});

  // The extended CMOS bytes of the power-management setup.
  const std::set<uint8_t>& written = machine().rtc().extendedWritten();
  for (uint8_t index : {0x10, 0x12, 0x13, 0x15, 0x16, 0x2E}) {
    EXPECT_EQ(written.count(index), 1u) << std::hex << int{index};
  }

  // What the callbacks left: the SMBus control bytes, the GDT in module memory, the
  // device switched off; and the engine's region below the top of low memory.
  const std::vector<uint8_t>& block = machine().pei().others().smbusBlock();
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 6),
            (std::vector<uint8_t>{0xB1, 0x82, 0xFF, 0xBF, 0xFC, 0x80}));
  EXPECT_EQ(+machine().cpu().gdtr.Base, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RelocatedGdt)));
  EXPECT_EQ(machine().pciFunctions().device23().get(0x10), 0u);
  EXPECT_EQ(machine().engine().config().get(sim::engine::UMA_BASE), 0x7B000000u);
  EXPECT_EQ(machine().engine().config().get(sim::engine::UMA_SIZE), 8u << 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultBoot, ::testing::ValuesIn(kBootCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
