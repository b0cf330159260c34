// The native KR_Cascadix2 bundle's binary: the filter's adapter over the cascade core, in the
// host's process.
#include "modules/biquad_cascade/cascade_adapter.h"
#include "native_plugin.h"

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return native::NativePlugin<cascade::CascadeAdapter>::descriptor(
      index, NATIVE_LV2_URI("KR_Cascadix2"), NATIVE_LV2_URI("KR_Cascadix2:cv"));
}
