// The block length a host announces through the options feature (buf-size's nominal length,
// else its maximum), shared by the bridged and the native plug-ins: the module is opened with it,
// as `modhost render --block` opens it, so that what depends on the block size (the filter's
// silence limit, the quantizer's count to sleep) is the same in every form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lv2/buf-size/buf-size.h"
#include "lv2/core/lv2.h"
#include "lv2/options/options.h"
#include "lv2/urid/urid.h"

namespace lv2glue {

// The host's URID map among the features; null when it offers none.
inline LV2_URID_Map* uridMap(const LV2_Feature* const* features) {
  for (int k = 0; features != nullptr && features[k] != nullptr; ++k) {
    if (std::strcmp(features[k]->URI, LV2_URID__map) == 0) {
      return static_cast<LV2_URID_Map*>(features[k]->data);
    }
  }
  return nullptr;
}

// The announced block length, at most `capacity`; `capacity` when the host announces none.
inline uint32_t hostBlockLength(LV2_URID_Map* map, const LV2_Options_Option* options,
                                uint32_t capacity) {
  if (map == nullptr || options == nullptr) return capacity;
  const LV2_URID maxBlock = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID nominalBlock = map->map(map->handle, LV2_BUF_SIZE__nominalBlockLength);
  const LV2_URID intType = map->map(map->handle, "http://lv2plug.in/ns/ext/atom#Int");
  uint32_t nominal = 0, maximum = 0;
  for (const LV2_Options_Option* option = options; option->key != 0; ++option) {
    if (option->type != intType || option->size != sizeof(int32_t)) continue;
    const int32_t value = *static_cast<const int32_t*>(option->value);
    if (value <= 0) continue;
    if (option->key == maxBlock) maximum = static_cast<uint32_t>(value);
    if (option->key == nominalBlock) nominal = static_cast<uint32_t>(value);
  }
  const uint32_t length = nominal != 0 ? nominal : maximum;
  return length != 0 ? std::min(length, capacity) : capacity;
}

inline const LV2_Options_Option* optionsFeature(const LV2_Feature* const* features) {
  for (int k = 0; features != nullptr && features[k] != nullptr; ++k) {
    if (std::strcmp(features[k]->URI, LV2_OPTIONS__options) == 0) {
      return static_cast<const LV2_Options_Option*>(features[k]->data);
    }
  }
  return nullptr;
}

}  // namespace lv2glue
