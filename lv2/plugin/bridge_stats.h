// A private extension of the bridge plug-in for the benchmark: how long the module itself took
// in the server for the last request, so the bridge's own cost can be told apart from it.
#pragma once

#include <cstdint>

namespace lv2bridge {

constexpr const char* kStatsUri = "urn:modhost:lv2:bridge-stats";

struct StatsInterface {
  // Nanoseconds the module's processing call took in the last request.
  uint32_t (*lastProcessNanos)(void* instance);
};

}  // namespace lv2bridge
