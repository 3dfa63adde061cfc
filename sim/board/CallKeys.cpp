/*
 * Turns a list of call strings into the ModuleCall sequence the Board keeps for the end of PEI,
 * parsing each entry as the key is applied.
 */
#include "board/KeyRules.h"

namespace sim {

std::vector<KeyRule> callKeys() {
  return {
      {"calls.after_handoff",
       "the module's published operations the bench calls once the boot reaches the end of PEI, in order, e.g. "
       "[\"PMIC_OPS.ReadRegister(0x03)\", \"EFI_PEI_RESET_PPI.ResetSystem\"]",
       [](Board& b, const toml::node& n, const ValueOrigin& o) {
         // The new list replaces the stored one, so a later setting does not append to it.
         b.callsAfterHandoff.clear();
         for (const std::string& text : textList(n, o, "calls")) {
           std::string problem;
           std::optional<ModuleCall> call = parseModuleCall(text, problem);
           if (!call) {
             o.fail(problem);
           }
           b.callsAfterHandoff.push_back(std::move(*call));
         }
       }},
  };
}

}  // namespace sim
