/*
 * Parses injected failures into the Board: service calls that fail, I2C devices and controllers
 * that misbehave, PCI functions that read as all ones, and a broken HOB. The list keys split each
 * entry at its separators, check the numbers through keyNumber and record one fault per entry. The
 * I2C and PCI lists are not cleared first, so applying such a key again adds to them, while the
 * allocation size and the HOB corruption are replaced.
 */
#include "board/KeyRules.h"

#include <optional>

#include "bus/PciSpace.h"

namespace sim {

std::vector<KeyRule> faultKeys() {
  return {
      // Service failures: one layer for every service the module calls.
      {"faults.fail_allocation",
       "the Nth pool or page allocation fails (0: none); the same as \"allocation@N\" in faults.fail_service",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // Calls are counted from 1, so 0 records no fault; it does not remove one recorded
         // earlier.
         if (uint32_t call = integerOf<uint32_t>(n, o); call != 0) {
           b.serviceFaults.fail(Service::Allocation, call);
         }
       }},
      {"faults.fail_allocation_size", "every allocation of this many bytes fails",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.serviceFaults.allocationSizeInBytes = integerOf<uint32_t>(n, o);
       }},
      {"faults.fail_service",
       "a list of \"SERVICE@N\" or \"SERVICE@N=STATUS\": the module's Nth call of the service fails (with the "
       "service's own failure status, or STATUS)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "\"SERVICE@N\" or \"SERVICE@N=STATUS\"")) {
           size_t at = entry.find('@');
           // The search starts at the '@', so an '=' before it is not taken for the status
           // separator.
           size_t equals = entry.find('=', at == std::string::npos ? 0 : at);
           std::optional<Service> service = serviceNamed(entry.substr(0, at));
           // Without an '@' the substr above returns the whole entry, which may well be a valid
           // service name, so the '@' needs its own test.
           if (at == std::string::npos || !service) {
             o.fail("'" + entry + "' is not SERVICE@N with SERVICE one of " + serviceNames());
           }
           // In "Stall@2=0x15" the '@' is at 5 and the '=' at 7, so the count is 7 - 5 - 1 = 1 and
           // gives "2". Without an '=', equals is npos and the count is huge, which substr cuts at
           // the end of the entry.
           auto call = static_cast<uint32_t>(keyNumber(entry.substr(at + 1, equals - at - 1), o, 0xFFFFFFFF));
           if (call == 0) {
             o.fail("'" + entry + "': calls are counted from 1");
           }
           std::optional<EFI_STATUS> status;
           if (equals != std::string::npos) {
             status = static_cast<EFI_STATUS>(keyNumber(entry.substr(equals + 1), o, 0xFFFFFFFF));
           }
           b.serviceFaults.fail(*service, call, status);
         }
       }},
      {"faults.i2c_stop_acknowledging",
       "a list of \"BUS:ADDRESS\" or \"BUS:ADDRESS@N\": the device stops acknowledging (from its Nth byte)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "\"BUS:ADDRESS\" or \"BUS:ADDRESS@N\"")) {
           size_t colon = entry.find(':');
           size_t at = entry.find('@');
           if (colon == std::string::npos) {
             o.fail("'" + entry + "' is not BUS:ADDRESS");
           }
           auto bus = static_cast<uint8_t>(keyNumber(entry.substr(0, colon), o, 4));
           // The address ends at the '@' or at the end of the entry: "1:0x38@3" gives "0x38".
           auto address = static_cast<uint8_t>(keyNumber(entry.substr(colon + 1, at - colon - 1), o, 0x7F));
           // Without "@N" the fault starts at the first byte, so the device never acknowledges at
           // all.
           std::optional<uint32_t> from = 1;
           if (at != std::string::npos) {
             from = static_cast<uint32_t>(keyNumber(entry.substr(at + 1), o, 0xFFFFFFFF));
           }
           // The last member, holdClockFrom, stays empty: this key withholds acknowledges and does
           // not hold the clock.
           b.i2c.faults.push_back({bus, address, from, std::nullopt});
         }
       }},
      {"faults.i2c_enable_status_stuck",
       "a list of I2C bus numbers: the controller's enable status keeps its power-on value whatever its enable bit",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "I2C bus numbers")) {
           // Bus b is controller function b + 1, so the limit of 4 keeps the index within 1..5 of
           // the six-element array.
           b.i2c.functions[keyNumber(entry, o, 4) + 1].enableStatusStuck = true;
         }
       }},
      {"faults.pci_all_ones", "a list of \"BUS:DEVICE.FUNCTION\": the function's configuration space reads all ones",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         for (const std::string& entry : textList(n, o, "\"BUS:DEVICE.FUNCTION\"")) {
           size_t colon = entry.find(':');
           // Searching from the colon keeps the dot behind it. In "0:26.0" they are at 1 and 4, so
           // the 4 - 1 - 1 = 2 characters between them give device 26.
           size_t dot = entry.find('.', colon == std::string::npos ? 0 : colon);
           if (colon == std::string::npos || dot == std::string::npos) {
             o.fail("'" + entry + "' is not BUS:DEVICE.FUNCTION");
           }
           auto bus = static_cast<uint32_t>(keyNumber(entry.substr(0, colon), o, 63));
           auto device = static_cast<uint32_t>(keyNumber(entry.substr(colon + 1, dot - colon - 1), o, 31));
           auto function = static_cast<uint32_t>(keyNumber(entry.substr(dot + 1), o, 7));
           b.pciAllOnes.push_back(pciAddress(bus, device, function, 0));
         }
       }},
      {"hobs.corrupt", "none, zero-length or past-end: a broken HOB right after the handoff HOB",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         b.hobCorruption = choice<Board::HobCorruption>(n, o,
                                                        {{"none", Board::HobCorruption::None},
                                                         {"zero-length", Board::HobCorruption::ZeroLength},
                                                         {"past-end", Board::HobCorruption::PastEnd}});
       }},
  };
}

}  // namespace sim
