// The module's routines and status reactions (quantizer_module.cpp) restated over the adapter's
// own pins: the i386 module reaches its routine through the host's record, which a 64-bit
// plug-in does not have. The kernels, their choice by processor and the floating-point scope are
// the module's own.
#include "quantizer_adapter.h"

#include <limits>

#include "framework/pin_status.h"
#include "processor/fp_control_scope.h"
#include "quantizer_kernels.h"

namespace quantizer {
namespace {
const KernelSet& kernels = bestKernels();
}  // namespace

constexpr QuantizerAdapter::PinKind QuantizerAdapter::kPinKinds[];

void QuantizerAdapter::open(float, int32_t blockSize) noexcept {
  blockSize_ = blockSize;
  for (int32_t& status : status_) status = PinStatus::Static;
  perBlock_ = false;
  countingDown_ = false;
}

void QuantizerAdapter::statusChanged(int32_t pin, int32_t status) noexcept {
  if (pin < 0 || pin >= PinCount) return;
  status_[pin] = status;
  const int32_t inputStatus = status_[SignalIn];
  perBlock_ = resolution_ != 0;
  countingDown_ = inputStatus < PinStatus::Streaming;
  if (countingDown_) samplesToSleep_ = blockSize_;
  if (status == PinStatus::SingleChange) status_[pin] = PinStatus::Static;
}

bool QuantizerAdapter::process(int32_t sampleCount) noexcept {
  if (sampleCount <= 0) return false;
  {
    const DefaultFpControlScope defaultFpControl;
    (perBlock_ ? kernels.blockStep : kernels.sampleSteps)(buffers_[SignalIn], buffers_[StepSize],
                                                          buffers_[SignalOut], sampleCount,
                                                          &stepReciprocal_, &reciprocalStepBits_);
  }
  if (!countingDown_) return false;
  // Saturating, as the module's count: a host that keeps calling must not overflow it.
  const int64_t remaining = static_cast<int64_t>(samplesToSleep_) - sampleCount;
  samplesToSleep_ = remaining < std::numeric_limits<int32_t>::min()
                        ? std::numeric_limits<int32_t>::min()
                        : static_cast<int32_t>(remaining);
  return samplesToSleep_ <= 0;
}

}  // namespace quantizer
