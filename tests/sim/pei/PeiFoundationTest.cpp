#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PeiSupport.h"
#include "board/BoardFile.h"
#include "pei/OtherModules.h"
#include "pei/PeiFoundation.h"
#include "pi/PublishedGuids.h"
#include "pi/PublishedValues.h"
#include "report/Report.h"
#include "support/BenchTest.h"

namespace {

using namespace bench_test;
using sim::pei_layout::kHobListBase;
using sim::pei_layout::kMemoryTop;
using ::testing::HasSubstr;

constexpr EFI_GUID kTestPpiGuid = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}};
constexpr EFI_GUID kOtherPpiGuid = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x45}};
constexpr uint32_t kPpiAndLast =
    published::EFI_PEI_PPI_DESCRIPTOR_PPI | published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr uint32_t kPageSize = 4096;

uint8_t* at(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }
uint32_t addressOf(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

template <typename T>
T field(uint64_t address, uint32_t offset) {
  T value;
  std::memcpy(&value, at(address) + offset, sizeof value);
  return value;
}

class PeiFoundation : public BenchTest {
 protected:
  // The services as the module finds them.
  const EFI_PEI_SERVICES** services() {
    return run([] { return FindPeiServices(); });
  }
  const EFI_PEI_SERVICES& table() { return **services(); }
  EFI_HOB_HANDOFF_INFO_TABLE& handoff() { return *machine().pei().handoff(); }

  EFI_STATUS allocatePool(UINTN size, void** buffer) {
    const EFI_PEI_SERVICES** ps = services();
    return run([&] { return (*ps)->AllocatePool(ps, size, buffer); });
  }
  EFI_STATUS allocatePages(uint32_t type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    const EFI_PEI_SERVICES** ps = services();
    return run([&] { return (*ps)->AllocatePages(ps, type, pages, memory); });
  }

  std::vector<sim::TraceEntry> faultsSinceMark() {
    std::vector<sim::TraceEntry> faults = accessesSinceMark(sim::Space::Bench);
    std::erase_if(faults, [](const auto& e) { return std::strcmp(e.name, "fault") != 0; });
    return faults;
  }

  std::vector<sim::DecodedHob> hobsOfType(uint16_t type) {
    std::vector<sim::DecodedHob> hobs = sim::decodeHobList(machine());
    std::erase_if(hobs, [&](const auto& h) { return h.type != type; });
    return hobs;
  }
};

//
// Finding the services.
//

TEST_F(PeiFoundation, ServicesAreFoundThroughTheDwordBelowTheIdt) {
  boot();
  const EFI_PEI_SERVICES** ps = services();
  // The IDT base is read, then the dword below it, which holds the services pointer.
  EXPECT_TRUE(inOrder({{sim::Space::Instruction, false, 0, sim::pei_layout::kIdtBase},
                       {sim::Space::Memory, false, sim::pei_layout::kIdtBase - 4}}));
  EXPECT_EQ(ps, machine().pei().services());
  EXPECT_EQ(addressOf(ps), sim::pei_layout::kServicesPointer);

  // The table carries the PEI services signature and a service in every slot the
  // module calls, from InstallPpi at 0x18 to SetMem at 0x54.
  EXPECT_EQ(field<uint64_t>(addressOf(*ps), 0), 0x5652455320494550ull);
  for (uint32_t offset = 0x18; offset <= 0x54; offset += 4) {
    EXPECT_NE(field<uint32_t>(addressOf(*ps), offset), 0u) << "slot 0x" << std::hex << offset;
  }

  // Moving the IDT moves the lookup with it: nothing else tells the module where to look.
  constexpr uint32_t kMovedIdt = 0x10002000, kMovedPointer = 0x10000200;
  std::memcpy(at(kMovedPointer), at(sim::pei_layout::kServicesPointer), 4);
  std::memcpy(at(kMovedIdt - 4), &kMovedPointer, 4);
  machine().cpu().idtr.Base = kMovedIdt;
  EXPECT_EQ(addressOf(services()), kMovedPointer);
}

struct UnprovidedSlot {
  uint32_t offset;
  const char* text;  // what the error names
};

const UnprovidedSlot kUnprovidedSlots[] = {
    {0x38, "0x38"},  // FfsFindNextVolume
    {0x58, "0x58"},  // ReportStatusCode
    {0x5C, "0x5C"},  // ResetSystem
    {0x84, "0x84"},  // FreePages
};

TEST_F(PeiFoundation, ACallThroughAnUnprovidedSlotIsABenchErrorNamingTheSlot) {
  boot();
  for (const UnprovidedSlot& slot : kUnprovidedSlots) {
    auto service = reinterpret_cast<void(EFIAPI*)()>(field<uint32_t>(addressOf(&table()), slot.offset));
    ASSERT_NE(service, nullptr);
    // The bench stops at once with the offset, instead of running on without the service.
    try {
      run([&] { service(); });
      ADD_FAILURE() << "slot " << slot.text << " returned";
    } catch (const sim::BenchError& error) {
      EXPECT_THAT(error.what(), HasSubstr(slot.text));
    }
  }
}

// A copy or fill that runs past the RAM or past the top of the 4 GiB space stops the
// bench with the range, before it touches anything; one that ends at the last byte
// is done.
TEST_F(PeiFoundation, CopyAndFillPastTheMachinesMemoryAreBenchErrors) {
  boot();
  const EFI_PEI_SERVICES* services = &table();
  uint8_t* top = static_cast<uint8_t*>(machine().memory().translate(0xFFFFFFF0));
  uint8_t* ramEnd = static_cast<uint8_t*>(machine().memory().translate(0x17FFFFF0));
  uint8_t* buffer = static_cast<uint8_t*>(machine().memory().translate(0x17000000));
  run([&] { services->CopyMem(buffer, top, 0x10); });
  run([&] { services->SetMem(ramEnd, 0x10, 0xA5); });
  EXPECT_EQ(ramEnd[0xF], 0xA5);
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case refused[] = {
      {[&] { services->CopyMem(buffer, top, 0x11); },
       "the module's CopyMem reads 0x11 bytes at 0xfffffff0, past the top of the 4 GiB space"},
      {[&] { services->CopyMem(ramEnd, buffer, 0x11); },
       "the module's CopyMem writes 0x11 bytes at 0x17fffff0, past the end of the RAM"},
      {[&] { services->SetMem(ramEnd, 0x11, 0); },
       "the module's SetMem writes 0x11 bytes at 0x17fffff0, past the end of the RAM"},
  };
  for (const Case& c : refused) {
    try {
      run(c.call);
      ADD_FAILURE() << c.message << ": done";
    } catch (const sim::BenchError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  EXPECT_EQ(buffer[0x10], 0) << "a refused copy wrote";
}

//
// PPIs.
//

TEST_F(PeiFoundation, InstalledPpiIsLocatedAndAReinstallReplacesItForLaterLookups) {
  boot();
  const EFI_PEI_SERVICES** ps = services();
  static uint32_t first = 1, second = 2;
  static const EFI_PEI_PPI_DESCRIPTOR kFirst = {kPpiAndLast, &kTestPpiGuid, &first};
  static const EFI_PEI_PPI_DESCRIPTOR kSecond = {kPpiAndLast, &kTestPpiGuid, &second};
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* ppi = nullptr;

  ASSERT_EQ(run([&] { return (*ps)->InstallPpi(ps, &kFirst); }), published::EFI_SUCCESS);
  // The lookup returns the installed interface and its descriptor.
  EXPECT_EQ(run([&] { return (*ps)->LocatePpi(ps, &kTestPpiGuid, 0, &descriptor, &ppi); }), published::EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  EXPECT_EQ(descriptor, &kFirst);
  EXPECT_EQ(machine().pei().ppis().back().installer, "peiboard");

  ASSERT_EQ(run([&] { return (*ps)->ReInstallPpi(ps, &kFirst, &kSecond); }), published::EFI_SUCCESS);
  // After the reinstall only the new interface is found, as the one instance.
  EXPECT_EQ(run([&] { return (*ps)->LocatePpi(ps, &kTestPpiGuid, 0, &descriptor, &ppi); }), published::EFI_SUCCESS);
  EXPECT_EQ(ppi, &second);
  EXPECT_EQ(descriptor, &kSecond);
  EXPECT_EQ(run([&] { return (*ps)->LocatePpi(ps, &kTestPpiGuid, 1, nullptr, &ppi); }), published::EFI_NOT_FOUND);

  // The replaced descriptor is no longer in the database.
  EXPECT_EQ(run([&] { return (*ps)->ReInstallPpi(ps, &kFirst, &kSecond); }), published::EFI_NOT_FOUND);
}

TEST_F(PeiFoundation, ReinstallOverANullOrUnknownDescriptorIsRefusedAndChangesNothing) {
  boot();
  const EFI_PEI_SERVICES** ps = services();
  static uint32_t installed = 1, replacement = 2;
  static const EFI_PEI_PPI_DESCRIPTOR kInstalled = {kPpiAndLast, &kTestPpiGuid, &installed};
  static const EFI_PEI_PPI_DESCRIPTOR kNeverInstalled = {kPpiAndLast, &kTestPpiGuid, &installed};
  static const EFI_PEI_PPI_DESCRIPTOR kReplacement = {kPpiAndLast, &kTestPpiGuid, &replacement};
  ASSERT_EQ(run([&] { return (*ps)->InstallPpi(ps, &kInstalled); }), published::EFI_SUCCESS);

  struct Case {
    const EFI_PEI_PPI_DESCRIPTOR* old;
    EFI_STATUS expected;
  };
  const Case kCases[] = {{nullptr, published::EFI_INVALID_PARAMETER}, {&kNeverInstalled, published::EFI_NOT_FOUND}};
  for (const Case& c : kCases) {
    EXPECT_EQ(run([&] { return (*ps)->ReInstallPpi(ps, c.old, &kReplacement); }), c.expected);
    // The installed interface is still the one found.
    void* ppi = nullptr;
    EXPECT_EQ(run([&] { return (*ps)->LocatePpi(ps, &kTestPpiGuid, 0, nullptr, &ppi); }), published::EFI_SUCCESS);
    EXPECT_EQ(ppi, &installed);
  }
}

TEST_F(PeiFoundation, ADescriptorListWithAnEntryWithoutThePpiFlagInstallsNothing) {
  boot();
  const EFI_PEI_SERVICES** ps = services();
  static uint32_t interface = 0;
  static const EFI_PEI_PPI_DESCRIPTOR kNoFlag[] = {
      {published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpiGuid, &interface}};
  static const EFI_PEI_PPI_DESCRIPTOR kNotifyFlag[] = {
      {published::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       &kTestPpiGuid, &interface}};
  static const EFI_PEI_PPI_DESCRIPTOR kSecondWithoutFlag[] = {
      {published::EFI_PEI_PPI_DESCRIPTOR_PPI, &kOtherPpiGuid, &interface},
      {published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTestPpiGuid, &interface}};
  const EFI_PEI_PPI_DESCRIPTOR* const kLists[] = {kNoFlag, kNotifyFlag, kSecondWithoutFlag};

  size_t installed = machine().pei().ppis().size();
  for (const EFI_PEI_PPI_DESCRIPTOR* list : kLists) {
    EXPECT_EQ(run([&] { return (*ps)->InstallPpi(ps, list); }), published::EFI_INVALID_PARAMETER);
  }
  // No entry of any refused list reached the database, not even a valid first one.
  EXPECT_EQ(machine().pei().ppis().size(), installed);
  void* ppi = nullptr;
  EXPECT_EQ(locate(kTestPpiGuid, &ppi), published::EFI_NOT_FOUND);
  EXPECT_EQ(locate(kOtherPpiGuid, &ppi), published::EFI_NOT_FOUND);
}

//
// Notifications.
//

struct NotifyCall {
  const EFI_PEI_SERVICES** services;
  EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
  void* ppi;
};
std::vector<NotifyCall> gNotifyCalls;

EFI_STATUS EFIAPI RecordNotify(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor, void* Ppi) {
  gNotifyCalls.push_back({PeiServices, Descriptor, Ppi});
  return published::EFI_SUCCESS;
}

class PeiFoundationNotify : public PeiFoundation {
 protected:
  void SetUp() override { gNotifyCalls.clear(); }

  static constexpr EFI_PEI_NOTIFY_DESCRIPTOR kNotify = {
      published::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &kTestPpiGuid, RecordNotify};
  static inline uint32_t first = 1, second = 2, other = 3;
  static inline const EFI_PEI_PPI_DESCRIPTOR kFirst = {kPpiAndLast, &kTestPpiGuid, &first};
  static inline const EFI_PEI_PPI_DESCRIPTOR kSecond = {kPpiAndLast, &kTestPpiGuid, &second};
  static inline const EFI_PEI_PPI_DESCRIPTOR kOther = {kPpiAndLast, &kOtherPpiGuid, &other};

  EFI_STATUS install(const EFI_PEI_PPI_DESCRIPTOR* descriptor) {
    const EFI_PEI_SERVICES** ps = services();
    return run([&] { return (*ps)->InstallPpi(ps, descriptor); });
  }
  EFI_STATUS registerNotify() {
    const EFI_PEI_SERVICES** ps = services();
    return run([&] { return (*ps)->NotifyPpi(ps, &kNotify); });
  }
  void expectCall(size_t index, const void* ppi) {
    ASSERT_GT(gNotifyCalls.size(), index);
    EXPECT_EQ(gNotifyCalls[index].services, machine().pei().services());
    EXPECT_EQ(gNotifyCalls[index].descriptor, &kNotify);
    EXPECT_EQ(gNotifyCalls[index].ppi, ppi);
  }
};

TEST_F(PeiFoundationNotify, RunsOnEachLaterInstallOfItsGuidOnly) {
  boot();
  ASSERT_EQ(registerNotify(), published::EFI_SUCCESS);
  // Nothing of that GUID is installed yet, so nothing runs.
  EXPECT_TRUE(gNotifyCalls.empty());

  ASSERT_EQ(install(&kOther), published::EFI_SUCCESS);
  // A PPI of another GUID does not call it.
  EXPECT_TRUE(gNotifyCalls.empty());

  ASSERT_EQ(install(&kFirst), published::EFI_SUCCESS);
  // The callback gets the services, its own descriptor and the new interface.
  ASSERT_EQ(gNotifyCalls.size(), 1u);
  expectCall(0, &first);

  const EFI_PEI_SERVICES** ps = services();
  ASSERT_EQ(run([&] { return (*ps)->ReInstallPpi(ps, &kFirst, &kSecond); }), published::EFI_SUCCESS);
  // A reinstall announces the replacement interface.
  ASSERT_EQ(gNotifyCalls.size(), 2u);
  expectCall(1, &second);
}

TEST_F(PeiFoundationNotify, RegisteredAfterInstallRunsAtOnceForEveryInstance) {
  boot();
  ASSERT_EQ(install(&kFirst), published::EFI_SUCCESS);
  ASSERT_EQ(install(&kOther), published::EFI_SUCCESS);
  ASSERT_EQ(install(&kSecond), published::EFI_SUCCESS);
  ASSERT_EQ(registerNotify(), published::EFI_SUCCESS);
  // Both installed instances are announced during NotifyPpi, in install order.
  ASSERT_EQ(gNotifyCalls.size(), 2u);
  expectCall(0, &first);
  expectCall(1, &second);
  EXPECT_EQ(machine().pei().notifications().back().calls, 2u);
}

//
// Service failures.
//

// A notification callback that does nothing.
EFI_STATUS EFIAPI IgnoreNotification(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return published::EFI_SUCCESS;
}

// One call of a service as the module makes it (through the services table or another
// module's PPI interface); `done` counts what a call did: an output it wrote, a PPI or
// notification it added, a value it stored.
struct ServiceCase {
  const char* name;
  sim::Service service;
  std::function<EFI_STATUS(sim::Machine& machine, const EFI_PEI_SERVICES** ps, int call, int& done)> call;
};

// Another module's PPI, found by the bench (a lookup the fault layer does not count).
template <typename T>
T* located(const EFI_GUID& guid) {
  void* ppi = nullptr;
  EXPECT_EQ(sim::PeiFoundation::current().locatePpi(&guid, 0, nullptr, &ppi), published::EFI_SUCCESS);
  return static_cast<T*>(ppi);
}

constexpr uint32_t kUntouched = 0xA5A5A5A5;

const ServiceCase kServiceCases[] = {
    {"InstallPpi", sim::Service::InstallPpi,
     [](sim::Machine& m, const EFI_PEI_SERVICES** ps, int call, int& done) {
       static EFI_PEI_PPI_DESCRIPTOR descriptors[3];
       descriptors[call] = {kPpiAndLast, &kTestPpiGuid, nullptr};
       size_t before = m.pei().ppis().size();
       EFI_STATUS status = (*ps)->InstallPpi(ps, &descriptors[call]);
       done += static_cast<int>(m.pei().ppis().size() - before);
       return status;
     }},
    {"ReInstallPpi", sim::Service::ReInstallPpi,
     [](sim::Machine& m, const EFI_PEI_SERVICES** ps, int call, int& done) {
       static EFI_PEI_PPI_DESCRIPTOR replacements[3];
       replacements[call] = {kPpiAndLast, &published::kBoardHookPpi, nullptr};
       EFI_PEI_PPI_DESCRIPTOR* old = nullptr;
       void* ppi = nullptr;
       m.pei().locatePpi(&published::kBoardHookPpi, 0, &old, &ppi);
       EFI_STATUS status = (*ps)->ReInstallPpi(ps, old, &replacements[call]);
       m.pei().locatePpi(&published::kBoardHookPpi, 0, &old, &ppi);
       done += old == &replacements[call] ? 1 : 0;
       return status;
     }},
    {"LocatePpi", sim::Service::LocatePpi,
     [](sim::Machine&, const EFI_PEI_SERVICES** ps, int, int& done) {
       void* ppi = reinterpret_cast<void*>(kUntouched);
       EFI_PEI_PPI_DESCRIPTOR* descriptor = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(kUntouched);
       EFI_STATUS status = (*ps)->LocatePpi(ps, &published::kPcdPpi, 0, &descriptor, &ppi);
       done += (ppi != reinterpret_cast<void*>(kUntouched)) + (addressOf(descriptor) != kUntouched);
       return status;
     }},
    {"NotifyPpi", sim::Service::NotifyPpi,
     [](sim::Machine& m, const EFI_PEI_SERVICES** ps, int call, int& done) {
       static EFI_PEI_NOTIFY_DESCRIPTOR notifications[3];
       notifications[call] = {
           published::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | published::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
           &kOtherPpiGuid, IgnoreNotification};
       size_t before = m.pei().notifications().size();
       EFI_STATUS status = (*ps)->NotifyPpi(ps, &notifications[call]);
       done += static_cast<int>(m.pei().notifications().size() - before);
       return status;
     }},
    {"GetBootMode", sim::Service::GetBootMode,
     [](sim::Machine&, const EFI_PEI_SERVICES** ps, int, int& done) {
       EFI_BOOT_MODE mode = kUntouched;
       EFI_STATUS status = (*ps)->GetBootMode(ps, &mode);
       done += mode != kUntouched;
       return status;
     }},
    {"GetHobList", sim::Service::GetHobList,
     [](sim::Machine&, const EFI_PEI_SERVICES** ps, int, int& done) {
       void* list = reinterpret_cast<void*>(kUntouched);
       EFI_STATUS status = (*ps)->GetHobList(ps, &list);
       done += list != reinterpret_cast<void*>(kUntouched);
       return status;
     }},
    {"CreateHob", sim::Service::CreateHob,
     [](sim::Machine&, const EFI_PEI_SERVICES** ps, int, int& done) {
       void* hob = reinterpret_cast<void*>(kUntouched);
       EFI_STATUS status = (*ps)->CreateHob(ps, published::EFI_HOB_TYPE_GUID_EXTENSION, 32, &hob);
       done += hob != reinterpret_cast<void*>(kUntouched);
       return status;
     }},
    {"GetVariable", sim::Service::GetVariable,
     [](sim::Machine&, const EFI_PEI_SERVICES**, int, int& done) {
       auto* variables = located<EFI_PEI_READ_ONLY_VARIABLE2_PPI>(published::kReadOnlyVariable2Ppi);
       uint8_t data[4] = {0xA5, 0xA5, 0xA5, 0xA5};
       UINTN size = sizeof data;
       EFI_STATUS status =
           variables->GetVariable(variables, u"MemCeil.", &published::kGlobalVariableVendor, nullptr, &size, data);
       done += data[3] == 0x80;
       // What a failed read leaves is not the caller's bytes, nor the variable's; the
       // size is as it was.
       if (status != published::EFI_SUCCESS) {
         EXPECT_EQ(std::vector<uint8_t>(data, data + 4), std::vector<uint8_t>(4, 0xCC));
         EXPECT_EQ(size, sizeof data);
       }
       return status;
     }},
    {"Stall", sim::Service::Stall,
     [](sim::Machine& m, const EFI_PEI_SERVICES** ps, int, int& done) {
       auto* stall = located<EFI_PEI_STALL_PPI>(published::kStallPpi);
       uint64_t before = m.clock().now();
       EFI_STATUS status = stall->Stall(ps, stall, 1000);
       done += m.clock().now() - before >= 1'000'000;
       return status;
     }},
    {"SmbusExecute", sim::Service::SmbusExecute,
     [](sim::Machine& m, const EFI_PEI_SERVICES** ps, int call, int& done) {
       if (call == 0) {
         m.pei().others().installSmbusPpi();
       }
       auto* smbus = located<EFI_PEI_SMBUS_PPI>(published::kSmbusPpi);
       uint8_t identification = 0xA5;
       UINTN length = 1;
       EFI_STATUS status =
           smbus->Execute(ps, smbus, 0x69, 0x87, published::EfiSmbusReadByte, 0, &length, &identification);
       done += identification != 0xA5;
       return status;
     }},
    {"PcdSetPointer", sim::Service::PcdSetPointer,
     [](sim::Machine& m, const EFI_PEI_SERVICES**, int call, int& done) {
       auto* pcd = located<PCD_PPI>(published::kPcdPpi);
       uint8_t value[2] = {1, 2};
       UINTN size = sizeof value;
       EFI_STATUS status = pcd->SetPointer(static_cast<UINTN>(100 + call), &size, value);
       done += m.pei().others().pcd().count(static_cast<uint32_t>(100 + call)) != 0;
       return status;
     }},
    {"PcdSetBoolean", sim::Service::PcdSetBoolean,
     [](sim::Machine& m, const EFI_PEI_SERVICES**, int call, int& done) {
       auto* pcd = located<PCD_PPI>(published::kPcdPpi);
       EFI_STATUS status = pcd->SetBoolean(static_cast<UINTN>(100 + call), 1);
       done += m.pei().others().pcd().count(static_cast<uint32_t>(100 + call)) != 0;
       return status;
     }},
};

class ServiceFailure : public PeiFoundation, public ::testing::WithParamInterface<ServiceCase> {};

// The module's second call of the service fails with the status the fault names; the
// first and third go through. The failed call does nothing, the trace names it, and
// the bench's own calls of the service are not counted.
TEST_P(ServiceFailure, TheNthCallFailsWithTheStatusGivenDoingNothing) {
  const ServiceCase& c = GetParam();
  constexpr EFI_STATUS kInjected = 0x8000000F;  // EFI_ACCESS_DENIED, which no service here answers itself
  boot([&](sim::Board& b) {
    b.serviceFaults.fail(c.service, 2, kInjected);
    sim::setVariable(b, u"MemCeil.", published::kGlobalVariableVendor, {0x00, 0x00, 0x00, 0x80});
  });
  const EFI_PEI_SERVICES** ps = services();
  // Calls of the bench itself, which the fault layer neither counts nor fails.
  void* ppi = nullptr;
  EXPECT_EQ(machine().pei().locatePpi(&published::kPcdPpi, 0, nullptr, &ppi), published::EFI_SUCCESS);
  void* hob = nullptr;
  EXPECT_EQ(machine().pei().createHob(published::EFI_HOB_TYPE_GUID_EXTENSION, 32, &hob), published::EFI_SUCCESS);
  mark();
  int done[3] = {0, 0, 0};
  EFI_STATUS statuses[3];
  for (int call = 0; call < 3; call++) {
    statuses[call] = run([&] { return c.call(machine(), ps, call, done[call]); });
  }
  EXPECT_EQ(statuses[0], published::EFI_SUCCESS);
  EXPECT_EQ(statuses[1], kInjected);
  EXPECT_EQ(statuses[2], published::EFI_SUCCESS);
  EXPECT_GT(done[0], 0);
  EXPECT_EQ(done[1], 0);
  EXPECT_GT(done[2], 0);
  std::vector<sim::TraceEntry> faults = faultsSinceMark();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].detail, std::string(c.name) + " call 2 fails with 0x8000000F by injection");
  EXPECT_EQ(machine().pei().faults().calls(c.service), 3u);
}

INSTANTIATE_TEST_SUITE_P(PeiFoundation, ServiceFailure, ::testing::ValuesIn(kServiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a status the failure is the service's own: what it answers when it cannot do
// its work.
TEST_F(PeiFoundation, AFailureWithoutAStatusGivesTheServicesOwn) {
  struct Default {
    sim::Service service;
    const char* name;
    EFI_STATUS status;
  };
  for (const Default& expected : {Default{sim::Service::LocatePpi, "LocatePpi", 0x8000000E},
                                  Default{sim::Service::NotifyPpi, "NotifyPpi", 0x80000009},
                                  Default{sim::Service::CreateHob, "CreateHob", 0x80000009},
                                  Default{sim::Service::Allocation, "allocation", 0x80000009},
                                  Default{sim::Service::GetBootMode, "GetBootMode", 0x80000007},
                                  Default{sim::Service::GetVariable, "GetVariable", 0x80000007}}) {
    EXPECT_EQ(sim::defaultFailure(expected.service), expected.status) << expected.name;
    EXPECT_EQ(sim::serviceNamed(expected.name), expected.service) << expected.name;
  }
  // A board key names the service, the call and, if it likes, the status.
  sim::Board board = sim::defaultBoard();
  sim::applyBoardSetting(board, "faults.fail_service=[\"NotifyPpi@1\", \"GetBootMode@2=0x80000003\"]");
  ASSERT_EQ(board.serviceFaults.calls.size(), 2u);
  EXPECT_EQ(board.serviceFaults.calls[0].service, sim::Service::NotifyPpi);
  EXPECT_EQ(board.serviceFaults.calls[0].call, 1u);
  EXPECT_EQ(board.serviceFaults.calls[0].status, 0x80000009u);
  EXPECT_EQ(board.serviceFaults.calls[1].service, sim::Service::GetBootMode);
  EXPECT_EQ(board.serviceFaults.calls[1].call, 2u);
  EXPECT_EQ(board.serviceFaults.calls[1].status, 0x80000003u);
  for (const char* bad : {"faults.fail_service=[\"Reboot@1\"]", "faults.fail_service=[\"NotifyPpi\"]",
                          "faults.fail_service=[\"NotifyPpi@0\"]", "faults.fail_service=[\"NotifyPpi@1=x\"]"}) {
    EXPECT_THROW(sim::applyBoardSetting(board, bad), sim::BoardError) << bad;
  }
}

//
// Allocations.
//

TEST_F(PeiFoundation, FailNthFailsExactlyThatAllocationCountingPoolAndPagesTogether) {
  constexpr size_t kAllocations = 4;
  for (uint32_t nth = 1; nth <= kAllocations; nth++) {
    boot([&](sim::Board& b) { b.serviceFaults.fail(sim::Service::Allocation, nth); });
    void* pool = nullptr;
    EFI_PHYSICAL_ADDRESS pages = 0;
    EFI_STATUS statuses[kAllocations] = {
        allocatePool(16, &pool),
        allocatePages(published::EfiBootServicesData, 1, &pages),
        allocatePool(32, &pool),
        allocatePages(published::EfiBootServicesData, 2, &pages),
    };
    for (uint32_t i = 0; i < kAllocations; i++) {
      // Only the Nth allocation fails, whichever service made it.
      EXPECT_EQ(statuses[i], i + 1 == nth ? published::EFI_OUT_OF_RESOURCES : published::EFI_SUCCESS)
          << "fail " << nth << ", call " << i + 1;
    }
    // The failure is in the trace, once, naming the allocation.
    std::vector<sim::TraceEntry> faults = faultsSinceMark();
    ASSERT_EQ(faults.size(), 1u) << "fail " << nth;
    EXPECT_THAT(faults[0].detail, HasSubstr("(allocation " + std::to_string(nth) + ", "));
    // The failed allocation left no HOB; each successful one left one.
    EXPECT_EQ(hobsOfType(published::EFI_HOB_TYPE_MEMORY_POOL).size() +
                  hobsOfType(published::EFI_HOB_TYPE_MEMORY_ALLOCATION).size(),
              kAllocations - 1);
  }
}

TEST_F(PeiFoundation, FailSizeFailsEveryAllocationOfThatSize) {
  boot([](sim::Board& b) { b.serviceFaults.allocationSizeInBytes = 2 * kPageSize; });
  void* pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  // Pool and pages of the size fail each time; other sizes succeed.
  EXPECT_EQ(allocatePool(2 * kPageSize, &pool), published::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocatePages(published::EfiBootServicesData, 2, &pages), published::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocatePool(2 * kPageSize - 1, &pool), published::EFI_SUCCESS);
  EXPECT_EQ(allocatePages(published::EfiBootServicesData, 1, &pages), published::EFI_SUCCESS);
  EXPECT_EQ(allocatePool(2 * kPageSize, &pool), published::EFI_OUT_OF_RESOURCES);
  // Each failure is in the trace.
  EXPECT_EQ(faultsSinceMark().size(), 3u);
}

TEST_F(PeiFoundation, PoolIsAMemoryPoolHobWhoseContentIsNotCleared) {
  boot();
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(allocatePool(13, &first), published::EFI_SUCCESS);
  ASSERT_EQ(allocatePool(8, &second), published::EFI_SUCCESS);

  // The buffer is the body of a memory-pool HOB, rounded up to 8 bytes.
  std::vector<sim::DecodedHob> pools = hobsOfType(published::EFI_HOB_TYPE_MEMORY_POOL);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].address + 8, addressOf(first));
  EXPECT_EQ(pools[0].length, 24u);
  EXPECT_EQ(pools[1].address, pools[0].address + pools[0].length);
  // The content is what the memory held, not zero.
  EXPECT_EQ(std::vector<uint8_t>(at(addressOf(first)), at(addressOf(first)) + 16),
            std::vector<uint8_t>(16, sim::kUninitializedMemory));

  // The module's zeroed pool clears it.
  auto* zeroed = static_cast<uint8_t*>(run([] { return AllocateZeroedPool(13); }));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + 13), std::vector<uint8_t>(13, 0));
}

TEST_F(PeiFoundation, PagesComeFromTheTopDownEachWithAMemoryAllocationHob) {
  boot();
  struct Request {
    uint32_t type;
    UINTN pages;
    uint64_t expectedBase;
  };
  const Request kRequests[] = {
      {published::EfiBootServicesData, 1, kMemoryTop - kPageSize},
      {published::EfiRuntimeServicesData, 3, kMemoryTop - 4 * kPageSize},
  };
  for (const Request& r : kRequests) {
    EFI_PHYSICAL_ADDRESS base = 0;
    ASSERT_EQ(allocatePages(r.type, r.pages, &base), published::EFI_SUCCESS);
    // Page aligned, directly below the previous allocation, and no longer free.
    EXPECT_EQ(base, r.expectedBase);
    EXPECT_EQ(base % kPageSize, 0u);
    EXPECT_EQ(handoff().EfiFreeMemoryTop, base);
    // The content is what the memory held, not zero.
    EXPECT_EQ(at(base)[0], sim::kUninitializedMemory);
    EXPECT_EQ(at(base)[r.pages * kPageSize - 1], sim::kUninitializedMemory);
  }

  // Each allocation is described by a memory-allocation HOB: base, length, type.
  std::vector<sim::DecodedHob> allocations = hobsOfType(published::EFI_HOB_TYPE_MEMORY_ALLOCATION);
  ASSERT_EQ(allocations.size(), std::size(kRequests));
  for (size_t i = 0; i < allocations.size(); i++) {
    EXPECT_EQ(allocations[i].length, 48u);
    EXPECT_EQ(field<uint64_t>(allocations[i].address, 24), kRequests[i].expectedBase);
    EXPECT_EQ(field<uint64_t>(allocations[i].address, 32), uint64_t{kRequests[i].pages} * kPageSize);
    EXPECT_EQ(field<uint32_t>(allocations[i].address, 40), kRequests[i].type);
  }
}

TEST_F(PeiFoundation, WhenMemoryRunsOutAllocationsAndHobsFailInsteadOfOverrunning) {
  boot();
  const EFI_PEI_SERVICES** ps = services();
  EFI_PHYSICAL_ADDRESS pages = 0;
  uint64_t free = handoff().EfiFreeMemoryTop - handoff().EfiFreeMemoryBottom;
  ASSERT_EQ(allocatePages(published::EfiBootServicesData, static_cast<UINTN>((free - 48) / kPageSize), &pages),
            published::EFI_SUCCESS);
  // What is left between the end-of-list HOB and the top of free memory.
  uint32_t gap = static_cast<uint32_t>(handoff().EfiFreeMemoryTop - handoff().EfiEndOfHobList);
  ASSERT_LT(gap, kPageSize + 48);

  void* buffer = nullptr;
  // One byte more than the gap can take, with its HOB header and the end-of-list HOB, fails...
  EXPECT_EQ(allocatePool(gap - 15, &buffer), published::EFI_OUT_OF_RESOURCES);
  // ...and exactly what it can take succeeds and leaves the end-of-list HOB at the top.
  ASSERT_EQ(allocatePool(gap - 16, &buffer), published::EFI_SUCCESS);
  EXPECT_EQ(handoff().EfiEndOfHobList + 8, handoff().EfiFreeMemoryTop);

  std::vector<sim::DecodedHob> before = sim::decodeHobList(machine());
  uint64_t end = handoff().EfiEndOfHobList;
  void* hob = nullptr;
  EFI_PHYSICAL_ADDRESS more = 0;
  // Nothing more fits: pool, a HOB and pages are refused.
  EXPECT_EQ(allocatePool(1, &buffer), published::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run([&] { return (*ps)->CreateHob(ps, published::EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), &hob); }),
            published::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocatePages(published::EfiBootServicesData, 1, &more), published::EFI_OUT_OF_RESOURCES);
  // The list and the free-memory bounds are as they were.
  EXPECT_EQ(handoff().EfiEndOfHobList, end);
  EXPECT_EQ(handoff().EfiFreeMemoryTop, pages);
  EXPECT_EQ(sim::decodeHobList(machine()).size(), before.size());
  EXPECT_EQ(sim::decodeHobList(machine()).back().type, published::EFI_HOB_TYPE_END_OF_HOB_LIST);
  // These failures are not injected faults.
  EXPECT_TRUE(faultsSinceMark().empty());
}

//
// Boot mode.
//

TEST_F(PeiFoundation, GetBootModeReturnsTheBoardsBootMode) {
  const EFI_BOOT_MODE kModes[] = {0, published::BOOT_ON_S3_RESUME, published::BOOT_ON_FLASH_UPDATE,
                                  published::BOOT_IN_RECOVERY_MODE};
  for (EFI_BOOT_MODE mode : kModes) {
    boot([&](sim::Board& b) { b.bootMode = mode; });
    const EFI_PEI_SERVICES** ps = services();
    EFI_BOOT_MODE reported = 0xFFFFFFFF;
    EXPECT_EQ(run([&] { return (*ps)->GetBootMode(ps, &reported); }), published::EFI_SUCCESS);
    // The service and the handoff HOB both carry the board's boot mode.
    EXPECT_EQ(reported, mode);
    EXPECT_EQ(handoff().BootMode, mode);
  }
}

}  // namespace
