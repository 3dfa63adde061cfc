/*
 * Returns the rules that edit the board's variable store, b.variables. The setup keys write single
 * fields or bytes through setSetupBytes, which gets the data from setupData and so creates "Setup"
 * on first use. The other keys replace whole variables or take them out. Order matters: a resize
 * changes which offsets later keys may write and cuts off bytes already written beyond the new
 * size, and a setup key after a removal creates the variable anew, all zero.
 */
#include "board/KeyRules.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "SetupConfig.h"
#include "base/Text.h"
#include "pi/PublishedGuids.h"

namespace sim {

namespace {

// The "Setup" variable, created all zero at its usual size when a key first needs it.
std::vector<uint8_t>& setupData(Board& board) {
  if (findVariable(board, u"Setup", published::kSetupVariableVendor) == nullptr) {
    board.variables.push_back({u"Setup", published::kSetupVariableVendor, std::vector<uint8_t>(kSetupConfigSize, 0)});
  }
  // Looked up again because push_back may have moved the elements. The reference returned is good
  // only until b.variables next changes.
  return findVariable(board, u"Setup", published::kSetupVariableVendor)->data;
}

void setSetupBytes(Board& board, uint32_t offset, uint64_t value, uint32_t width, const ValueOrigin& origin) {
  std::vector<uint8_t>& data = setupData(board);
  // The whole field has to fit: with 700 bytes, a one-byte field may start at 699 but a two-byte
  // field at 698 at the latest.
  if (offset + width > data.size()) {
    origin.fail("beyond the " + std::to_string(data.size()) + " bytes of \"Setup\" (see variables.setup_size)");
  }
  for (uint32_t i = 0; i < width; i++) {
    // Lowest byte first: 0x0120 in a two-byte field is stored as 20 01.
    data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The fields of "Setup" by the names the module gives them.
struct SetupField {
  const char* name;
  uint16_t offset;
  // In bytes, 1 or 2; the "setup." rule derives the largest accepted value from it.
  uint32_t width;
};
const SetupField kSetupFields[] = {
    {"cmos_index16_value", kSetupCmosIndex16Value, 1},
    {"cmos_index13_base", kSetupCmosIndex13Base, 1},
    {"cmos_index13_no_high_bit", kSetupCmosIndex13NoHighBit, 1},
    {"power_event_check_off", kSetupPowerEventCheckOff, 1},
    {"cmos_index15_value", kSetupCmosIndex15Value, 1},
    {"cmos_index10_value", kSetupCmosIndex10Value, 1},
    {"cmos_index12_value", kSetupCmosIndex12Value, 1},
    {"device2_control_allowed", kSetupDevice2ControlAllowed, 1},
    {"device2_control_mode", kSetupDevice2ControlMode, 1},
    {"device2_control_range", kSetupDevice2ControlRange, 1},
    {"policy_byte_1c", kSetupPolicyByte1C, 1},
    {"device2_control_field", kSetupDevice2ControlField, 1},
    {"policy_byte_27", kSetupPolicyByte27, 1},
    {"policy_byte_28", kSetupPolicyByte28, 1},
    {"port_a0_updates_off", kSetupPortA0UpdatesOff, 1},
    {"hpet_enable", kSetupHpetEnable, 1},
    {"smbus_device_bits", kSetupSmbusDeviceBits, 1},
    {"feature_flag", kSetupFeatureFlag, 1},
    {"policy_byte_1e", kSetupPolicyByte1E, 1},
    {"chipset_config_byte_31", kSetupChipsetConfigByte31, 1},
    {"record_byte_d6", kSetupRecordByteD6, 1},
    {"sideband_sequences", kSetupSidebandSequences, 1},
    {"sideband_buffer_kib", kSetupSidebandBufferKiB, 2},
    {"sideband_mode", kSetupSidebandMode, 1},
    {"pcd_token12", kSetupPcdToken12, 1},
    {"pm_block_bit4", kSetupPmBlockBit4, 1},
    {"platform_variant", kSetupPlatformVariant, 1},
};

}  // namespace

std::vector<KeyRule> variableKeys() {
  return {
      {"setup.", "setup.0xNNN: one \"Setup\" byte; setup.<field>: a field by its name (see docs/boards.md)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         std::string suffix = o.key.substr(std::strlen("setup."));
         std::vector<std::string> fields;
         for (const SetupField& field : kSetupFields) {
           // Names are tried before numbers, so a key that matches no field falls through to the
           // offset form below.
           if (suffix == field.name) {
             // sideband_buffer_kib, two bytes wide, takes up to 0xFFFF; a one-byte field takes up
             // to 0xFF.
             setSetupBytes(b, field.offset, integer(n, o, field.width == 2 ? 0xFFFF : 0xFF), field.width, o);
             return;
           }
           fields.push_back(field.name);
         }
         // An empty suffix is caught here too, since suffix[0] is then the terminating null, which
         // is no digit.
         if (!std::isdigit(static_cast<unsigned char>(suffix[0]))) {
           o.fail("\"Setup\" has no field '" + abridged(suffix) + "'" + didYouMean(suffix, fields));
         }
         // keyNumber bounds the offset by a constant; setSetupBytes then checks it against the
         // size this board's variable has now.
         setSetupBytes(b, static_cast<uint32_t>(keyNumber(suffix, o, kSetupVariableSize)), integerOf<uint8_t>(n, o), 1,
                       o);
       }},
      {"variables.setup_size", "the size of the \"Setup\" variable in bytes (more than 700 cannot be read)",
       [](Board& b, const toml::node& n, const ValueOrigin& o) { setupData(b).resize(integer(n, o, 0x10000), 0); }},
      {"variables.setup", "false: there is no \"Setup\" variable",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         if (boolean(n, o)) {
           setupData(b);
         } else {
           // Goes by name alone, so a "Setup" of any vendor is removed, while setupData looks for
           // one vendor's.
           std::erase_if(b.variables, [](const VariableSpec& v) { return v.name == u"Setup"; });
         }
       }},
      {"variables.memceil", "the \"MemCeil.\" variable, a u32 memory ceiling, or its bytes in hex",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The string form stores bytes as given, so the variable can have a length other than
         // four.
         if (n.is_string()) {
           setVariable(b, u"MemCeil.", published::kGlobalVariableVendor, hexBytes(n, o));
           return;
         }
         auto ceiling = integerOf<uint32_t>(n, o);
         // A number is stored as four bytes, lowest first: 0x7F000000 becomes 00 00 00 7F.
         setVariable(b, u"MemCeil.", published::kGlobalVariableVendor,
                     {static_cast<uint8_t>(ceiling), static_cast<uint8_t>(ceiling >> 8),
                      static_cast<uint8_t>(ceiling >> 16), static_cast<uint8_t>(ceiling >> 24)});
       }},
      {"variables.memory_type_information", "the \"MemoryTypeInformation\" variable as hex bytes",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         setVariable(b, u"MemoryTypeInformation", published::kMemoryTypeInformation, hexBytes(n, o));
       }},
      {"variables.absent",
       "a list of names of variables the board's store holds (\"Setup\", \"MemCeil.\", ...): taken out of it",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The variables the module reads, and any other the board's store holds.
         std::vector<std::string> known = {"Setup", "MemCeil.", "MemoryTypeInformation"};
         // Collected before anything is erased, so a name listed twice is still known the second
         // time.
         for (const VariableSpec& v : b.variables) {
           known.push_back(narrow(v.name));
         }
         for (const std::string& name : textList(n, o, "variable names")) {
           // A misspelt name fails instead of passing as a variable that is merely absent.
           if (std::find(known.begin(), known.end(), name) == known.end()) {
             o.fail("no variable is named '" + abridged(name) + "'" + didYouMean(name, known));
           }
           // False when the name is one the module reads but the store did not hold it; the entry
           // is recorded either way, with the place it was asked for.
           bool held = std::erase_if(b.variables, [&](const VariableSpec& v) { return narrow(v.name) == name; }) != 0;
           b.absentVariables.push_back({name, o.where(), held});
         }
       }},
  };
}

}  // namespace sim
