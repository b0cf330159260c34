// The unit of Audio pins on the host's side. The modules' own pin texts speak volts ("1000" on a
// cutoff pin is 1000 Hz, "5" on a pitch pin is 5 V), and a buffer sample of 1.0, full scale in a
// sound file, is 10 V: a buffer sample is volts / 10. modhost and both halves of the LV2 bridge
// convert through this one header, so a value means the same wherever it is entered.
#pragma once

namespace host {

constexpr double kVoltsPerSample = 10.0;

inline float sampleFromVolts(double volts) { return static_cast<float>(volts / kVoltsPerSample); }

}  // namespace host
