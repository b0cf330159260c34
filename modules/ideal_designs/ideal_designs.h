// The textbook designs behind `modhost response --ideal`: a table from a module's identifier to
// its reference design, so a tool draws the response a module intends beside the measured one
// without knowing the module. A module offers its design with one row in ideal_designs.cpp and
// its design library linked in modules/ideal_designs/CMakeLists.txt; the tool is not edited.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ideal_designs {

// Pin n's value as the host holds it: an Audio pin's buffer sample, a List pin's item number.
using PinValue = std::function<double(int32_t pin)>;
// H(e^jw) of the designed module at a frequency in Hz.
using Response = std::function<std::complex<double>(double frequencyHz)>;

struct IdealDesign {
  const char* moduleIdentifier;
  // The design for the settings an opened instance holds; empty when `pinCount` is not the
  // module's.
  Response (*fromPins)(const PinValue& pinValue, int32_t pinCount, double sampleRate);
};

// The design offered for `moduleIdentifier`, or null.
const IdealDesign* findIdealDesign(const std::string& moduleIdentifier);
// Every identifier with a design, in the table's order.
std::vector<std::string> idealDesignIdentifiers();

}  // namespace ideal_designs
