// The filter's pin numbers and what a change of a pin's status does to it, in one place for the
// two that drive the cascade core: the module (through the host interface) and the adapter
// (for plug-in formats that run the core in their own process). Both must make the same calls
// on the core in the same order, or their outputs part.
#pragma once

#include <cstdint>

#include "cascade_core.h"

namespace cascade {

// The pin numbers, as a base of the module and the adapter so that each names them as its own.
struct CascadePins {
  enum PinNumber : int32_t {
    InputPin = 0,
    CutoffPin = 1,
    QPin = 2,
    FilterTypePin = 3,
    GainCompensationPin = 4,
    FilterStagesPin = 5,
    OutputPin = 6,
    InputModePin = 7,
    PinCount = 8,
  };
};

// The three ways of processing a block: filtering; watching a silent input for its first
// non-zero sample; and filtering while asking for sleep once the output has been silent long
// enough.
enum class Routine { Filtering, WatchingInput, FilteringToSleep };

// What a status change asks of the routine, in the order the module passes it on to its host:
// watching the input first, then filtering if a control pin changed, then filtering towards
// sleep if the input does not stream.
struct StatusReaction {
  bool controlsChanged;
  bool inputQuiet;

  Routine routine() const noexcept {
    if (inputQuiet) return Routine::FilteringToSleep;
    return controlsChanged ? Routine::Filtering : Routine::WatchingInput;
  }
};

// A status change on `pin`: a new filter type or input mode clears the histories, a new stage
// count sets the stages, and any change of a setting redesigns at the next sample.
inline StatusReaction reactToStatusChange(CascadeCore& core, int32_t pin, bool inputStreaming,
                                          int16_t filterStages) noexcept {
  switch (pin) {
    case CascadePins::FilterTypePin:
    case CascadePins::InputModePin:
      core.reset();
      core.forgetControls();
      break;
    case CascadePins::GainCompensationPin:
      core.forgetControls();
      break;
    case CascadePins::FilterStagesPin:
      core.reset();
      core.setStages(filterStages);
      core.forgetControls();
      break;
    default:
      break;
  }
  const bool controlsChanged = pin == CascadePins::CutoffPin || pin == CascadePins::QPin;
  return {controlsChanged, !inputStreaming};
}

}  // namespace cascade
