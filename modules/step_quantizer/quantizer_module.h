// "pw:Quantizer": rounds an audio input to the nearest whole multiple of an audio-rate step, the
// step read at every sample or once per block. The output carries the input's pin status; while
// the input is not streaming the module processes one more block size of samples and then asks
// the host for sleep.
#pragma once

#include <cstdint>

#include "framework/module_base.h"

class QuantizerModule final : public ModuleBase {
 public:
  enum PinNumber : int32_t { SignalIn = 0, StepSize = 1, SignalOut = 2, Resolution = 3 };

  QuantizerModule(HostCallback hostCallback, int32_t hostValue) noexcept;
  ~QuantizerModule() override = default;

  static bool describeModule(ModuleProperties* properties) noexcept;

  // --- lifecycle -------------------------------------------------------------------------------
  // Passes the input's status on to the output and picks the routine for it.
  void onPinStatusChange(Pin& pin) noexcept override;
  // Builds the pins and starts with processStepPerSample, whatever `resolution` says, until the
  // first pin status change.
  void open() noexcept override;

  // --- pins ------------------------------------------------------------------------------------
  bool getPinProperties(int32_t index, PinProperties* properties) noexcept override;

  // --- processing routines [audio thread; (object, startOffset, sampleCount)] ------------------
  // A sampleCount of zero or less, or a missing buffer (the host created fewer pins than
  // described), leaves every buffer untouched. The caller's MXCSR and x87 control word are as
  // they were on return, and its rounding mode, flush-to-zero or denormals-are-zero setting does
  // not change the results.
  static void processStepPerSample(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  static void processStepPerBlock(void* object, int32_t startOffset, int32_t sampleCount) noexcept;
  // As above, then count down the samples left before sleep, asking for it once none are left.
  static void processStepPerSampleToSleep(void* object, int32_t startOffset,
                                          int32_t sampleCount) noexcept;
  static void processStepPerBlockToSleep(void* object, int32_t startOffset,
                                         int32_t sampleCount) noexcept;

  // Pin variables, written by the host.
  float* inputBuffer = nullptr;
  float* stepBuffer = nullptr;
  float* outputBuffer = nullptr;
  // Samples still to process before asking for sleep; set on every status change while the input
  // is not streaming.
  int32_t samplesToSleep = 0;
  int16_t resolution = 0;  // 0: step read at every sample; otherwise once per block
  // Reciprocal of the step last used, rounded to a float; starts as that of a step of 1.
  float stepReciprocal = 1.0f;

 private:
  // Bits of the step (as it arrived) that stepReciprocal belongs to: a block whose step has the
  // same bits skips the division. Starts as those of 1.0f, matching stepReciprocal.
  uint32_t reciprocalStepBits = 0x3F800000;

  void quantizeWithSampleSteps(int32_t startOffset, int32_t sampleCount) noexcept;
  void quantizeWithBlockStep(int32_t startOffset, int32_t sampleCount) noexcept;
  void countDownToSleep(int32_t sampleCount) noexcept;
  bool buffersConnected() const noexcept;
  ProcessRoutine streamingRoutine() const noexcept;
  ProcessRoutine sleepingRoutine() const noexcept;
};
