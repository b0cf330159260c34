// Helpers shared by modhost's command-line tests and the tests of its parts.
#pragma once

#include <cmath>
#include <vector>

// Root mean square of `samples`; 0 for none.
inline double rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}
