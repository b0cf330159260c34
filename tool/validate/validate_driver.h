// The validator's instance under test: `Subject`, one module instance driven through the stand-in
// host with every call into it checked (no heap operation, floating-point control state
// unchanged, nothing written outside the block or into an input, guard samples intact, and
// optionally sane outputs), and the failure a check throws at the first fault.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/fp_state.h"
#include "host/host_instance.h"
#include "host/module_library.h"
#include "tool/validate/validate_signals.h"

namespace modhost::validation {

// A check's verdict on one case: thrown at the first fault, caught by the runner.
struct CaseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message);

// One instance under validation.
class Subject {
 public:
  // Creates the instance (fails the case when makeModule refuses).
  Subject(host::ModuleLibrary& library, host::InstanceOptions options, uint64_t seed);
  ~Subject();
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  host::HostInstance& host() { return *instance; }
  const std::string& label() const { return name; }
  void setLabel(std::string text) { name = std::move(text); }

  // --- lifecycle (heap use allowed) -----------------------------------------------------------
  void setSampleRate(float rate) { instance->setSampleRate(rate); }
  void setBlockSize(int32_t size) { instance->setBlockSize(size); }
  void open();
  void close();
  bool closed() const { return instance->isClosed(); }

  // --- pins -------------------------------------------------------------------------------------
  const std::vector<int32_t>& audioInputs() const { return inputPins; }
  const std::vector<int32_t>& audioOutputs() const { return outputPins; }
  const std::vector<int32_t>& listPins() const { return listPinNumbers; }
  int32_t listItemCount(int32_t pin) const;
  ValueRange rangeOf(int32_t pin) const;
  // `wide`: a moderate kind spans the pin's whole described range (outputs are then not judged).
  void setSource(int32_t pin, SignalKind kind, uint64_t seed, bool wide = false);
  // Stops feeding an input and holds it at one value (a control left at its setting).
  void holdInput(int32_t pin, float value);
  // Writes a List value and tells the module with a SingleChange event (checked call).
  void changeListValue(int32_t pin, int16_t item);

  // --- checked calls into the module
  // -------------------------------------------------------------- Feeds every input its next
  // samples and calls the current routine; returns whether the routine was called (false while the
  // module sleeps).
  bool process(int32_t startOffset, int32_t sampleCount);
  void sendStatus(int32_t pin, int32_t status);
  void sendEvent(const HostEvent& event);
  int32_t dispatch(int32_t opcode, int32_t index, int32_t value, void* ptr, float opt);

  // Floating-point control state the host sets before each call.
  void setCallerFpState(host::FpControlState state) { callerState = state; }
  // Output checks: finite (when every input so far was moderate and the settings in range)
  // and not subnormal unless an input of the block is.
  void setCheckOutputs(bool on) { checkOutputs = on; }
  // Settings or inputs went outside what the pins describe: outputs are no longer judged.
  void markUnconstrained() { constrained = false; }
  bool outputsJudged() const { return checkOutputs && constrained; }

  // The last block's output samples of `pin` (host buffer).
  const float* outputBuffer(int32_t pin) const { return instance->buffer(pin); }
  bool settledReported() const;
  // Rate, block size, List items and input kinds: the set-up a failure message names.
  std::string describeSetup() const;
  // Output samples written as NaN or infinity so far, judged or not.
  int64_t nonFiniteOutputs() const { return nonFinite; }

 private:
  void prepareCall(int32_t startOffset, int32_t sampleCount);
  void verifyCall(int32_t startOffset, int32_t sampleCount, const char* call);
  // Runs `body`, one call into the module, as a host's audio thread would make it: under the
  // caller's floating-point state, with the heap watched; then fails if the call allocated,
  // released or left the control state changed.
  template <class Body>
  void runOnAudioPath(const char* call, Body&& body);
  void checkRealTime(const host::FpControlState& before, const host::FpControlState& after,
                     int64_t allocations, int64_t releases, const char* call);

  std::unique_ptr<host::HostInstance> instance;
  std::string name;
  Rng rng;
  std::vector<int32_t> inputPins;
  std::vector<int32_t> outputPins;
  std::vector<int32_t> listPinNumbers;
  std::vector<SignalSource> sources;            // by pin number
  std::vector<bool> fed;                        // by pin number: the source writes the buffer
  std::vector<std::vector<float>> inputCopies;  // by position in inputPins
  host::FpControlState callerState;
  bool checkOutputs = false;
  bool constrained = true;
  int64_t nonFinite = 0;
  int32_t regionStart = 0;
  int32_t regionEnd = 0;
};

// Floating-point control state of a plain program: round to nearest, no flush, all exceptions
// masked; x87 at extended precision.
host::FpControlState defaultFpState();

// Whether allocation counting works in this process (not under valgrind, for example).
bool allocationsCounted();

}  // namespace modhost::validation
