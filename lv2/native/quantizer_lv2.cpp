// The native pw:Quantizer bundle's binary: the quantizer's adapter over its kernels, in the
// host's process.
#include "modules/step_quantizer/quantizer_adapter.h"
#include "native_plugin.h"

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return native::NativePlugin<quantizer::QuantizerAdapter>::descriptor(
      index, NATIVE_LV2_URI("pw:Quantizer"), NATIVE_LV2_URI("pw:Quantizer:cv"));
}
