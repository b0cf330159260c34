/*
 * Looks up a module's reference design in a fixed table by its identifier and lists every
 * identifier the table holds.
 */
#include "modules/ideal_designs/ideal_designs.h"

#include "modules/biquad_cascade/ideal_design/ideal_design.h"

namespace ideal_designs {
namespace {

// One row per module with a reference design.
const IdealDesign kIdealDesigns[] = {
    {cascade_ideal::kModuleIdentifier, cascade_ideal::responseFromPins},
};

}  // namespace

// A linear search by string equality returns the first matching row, as a pointer into the static
// table that stays valid for the whole program, or null when no row matches.
const IdealDesign* findIdealDesign(const std::string& moduleIdentifier) {
  for (const IdealDesign& design : kIdealDesigns) {
    if (moduleIdentifier == design.moduleIdentifier) return &design;
  }
  return nullptr;
}

std::vector<std::string> idealDesignIdentifiers() {
  std::vector<std::string> identifiers;
  for (const IdealDesign& design : kIdealDesigns) identifiers.push_back(design.moduleIdentifier);
  return identifiers;
}

}  // namespace ideal_designs
