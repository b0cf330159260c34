// A plain model of the filter's processing routines and status handling, written as directly as
// the behaviour reads: groups of four through one stage after another, single samples, the output
// conversion, the silence count, the routine switches and the requests to the host. The tests
// compare the library with it bit for bit.
//
// The model keeps its numbers in a record of its own under the module's field names, apart from
// the module and its cascade core; it designs coefficients with the module's design function
// (filter_design.h), because the coefficient design is the module's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "biquad_cascade_module.h"
#include "filter_design.h"

namespace reference {

using cascade::ControlDesign;
using cascade::designFromControls;
using cascade::FilterSettings;
using cascade::filterTables;
using cascade::kDenormalGuard;
using cascade::kMaxStages;
using cascade::StageState;

// The module's fields as the model keeps them, with the module's starting values.
struct State {
  float* inputBuffer = nullptr;
  float* cutoffBuffer = nullptr;
  float* qBuffer = nullptr;
  float* outputBuffer = nullptr;
  int32_t silentCount = 0;
  int32_t silenceLimit = 0;
  StageState stageState = {};
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double radiansPerHz = 0.0;
  double nyquist = 0.0;
  double gainFactor = 1.0;
  int32_t controlPhase = 0;
  int32_t controlPhaseMask = 3;
  float lastCutoff = 0.0f;
  float lastQ = 0.0f;
  int16_t stageCount = 2;
  int16_t filterType = 0;
  int16_t gainCompensation = 0;
  int16_t inputMode = 0;
  int16_t filterStages = 1;

  // The coefficient update: the samples cached, the factor always, the coefficients when the
  // filter type designs any.
  void updateCoefficients(float cutoffSample, float qSample) {
    lastCutoff = cutoffSample;
    lastQ = qSample;
    const FilterSettings settings{nyquist,    radiansPerHz,     inputMode,
                                  filterType, gainCompensation, stageCount};
    const ControlDesign design =
        designFromControls(cutoffSample, qSample, settings, filterTables());
    gainFactor = design.gainFactor;
    if (design.hasCoefficients) {
      b0 = design.coefficients.b0;
      b1 = design.coefficients.b1;
      b2 = design.coefficients.b2;
      a1 = design.coefficients.a1;
      a2 = design.coefficients.a2;
    }
  }
};

enum class Routine { Watching, Filtering, FilteringToSleep };

// A request the model expects the module to make of the host.
struct Request {
  int32_t opcode;
  int32_t index;
  int32_t value;
  intptr_t ptr;
  bool operator==(const Request& other) const {
    return opcode == other.opcode && index == other.index && value == other.value &&
           ptr == other.ptr;
  }
};

inline uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
inline uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The product rounded to float, written as +0.0 when the float's exponent field is zero.
inline float outputConversion(double v, double gainFactor) {
  const float product = static_cast<float>(v * gainFactor);
  return (bitsOf(product) & 0x7F800000u) == 0 ? 0.0f : product;
}

class Filter {
 public:
  // Constructed and opened like a fresh instance: watching the input, histories cleared.
  Filter(float sampleRate, int32_t blockSize) {
    module.silenceLimit = static_cast<int32_t>(2u * static_cast<uint32_t>(blockSize));
    const double rate = sampleRate;
    module.nyquist = rate * 0.5;
    module.radiansPerHz = 6.283185307179586 / rate;
  }

  State module;  // the module's fields, as the model keeps them
  Routine routine = Routine::Watching;
  int32_t inputStatus = PinStatus::Static;  // the stored status of pin 0
  bool asleep = false;
  uint32_t clock = 0;
  std::vector<Request> requests;

  // A processing call as the stand-in host makes it: nothing while asleep; the clock advances.
  void process(int32_t start, int32_t count) {
    if (!asleep) {
      switch (routine) {
        case Routine::Watching:
          watchInput(start, count);
          break;
        case Routine::Filtering:
          filter(start, count);
          break;
        case Routine::FilteringToSleep:
          filterToSleep(start, count);
          break;
      }
    }
    if (count > 0) clock += static_cast<uint32_t>(count);
  }

  // A pin status event: stored, handled, and a single change read as static afterwards.
  void pinStatusEvent(int32_t pin, int32_t status) {
    asleep = false;
    if (pin == BiquadCascadeModule::InputPin) inputStatus = status;
    const int32_t input = inputStatus;
    sendOutputStatus(PinStatus::Streaming);
    select(Routine::Watching);
    switch (pin) {
      case BiquadCascadeModule::CutoffPin:
      case BiquadCascadeModule::QPin:
        select(Routine::Filtering);
        break;
      case BiquadCascadeModule::FilterTypePin:
      case BiquadCascadeModule::InputModePin:
        clearStages(0, kMaxStages);
        module.lastCutoff = 0.0f;
        module.lastQ = 0.0f;
        break;
      case BiquadCascadeModule::GainCompensationPin:
        module.lastCutoff = 0.0f;
        module.lastQ = 0.0f;
        break;
      case BiquadCascadeModule::FilterStagesPin:
        clearStages(0, kMaxStages);
        module.stageCount = static_cast<int16_t>(module.filterStages + 1);
        if (module.stageCount > kMaxStages) module.stageCount = kMaxStages;
        module.lastCutoff = 0.0f;
        module.lastQ = 0.0f;
        break;
      default:
        break;
    }
    if (input < PinStatus::Streaming) select(Routine::FilteringToSleep);
    if (pin == BiquadCascadeModule::InputPin && status == PinStatus::SingleChange)
      inputStatus = PinStatus::Static;
  }

  // The stages that run: at most the eight that have histories, none for a count below 1.
  int stages() const {
    return module.stageCount > kMaxStages ? kMaxStages
                                          : (module.stageCount < 0 ? 0 : module.stageCount);
  }

  void filter(int32_t s, int32_t n) {
    static const int32_t offsetByPhase[4] = {0, 3, 2, 1};
    State& m = module;
    StageState& st = m.stageState;
    int32_t i = s;
    int32_t groups = 0;
    int32_t singles = 0;
    if (n >= 4) {
      groups = n / 4;
      singles = n % 4;
    } else if (n >= 1) {
      singles = n;
    }
    for (int32_t g = 0; g < groups; ++g, i += 4) {
      const int32_t j = offsetByPhase[m.controlPhase];
      const float c = m.cutoffBuffer[i + j];
      const float q = m.qBuffer[i + j];
      if (c != m.lastCutoff || q != m.lastQ) m.updateCoefficients(c, q);
      double s0 = m.inputBuffer[i];
      double s1 = m.inputBuffer[i + 1];
      double s2 = m.inputBuffer[i + 2];
      double s3 = m.inputBuffer[i + 3];
      for (int k = 0; k < stages(); ++k) {
        const double f0 = m.b0 * s0 + m.b1 * st.x1[k] + m.b2 * st.x2[k];
        const double f1 = m.b0 * s1 + m.b2 * st.x1[k] + m.b1 * s0;
        const double f2 = m.b0 * s2 + m.b2 * s0 + m.b1 * s1;
        const double f3 = m.b0 * s3 + m.b2 * s1 + m.b1 * s2;
        st.x1[k] = s3;
        st.x2[k] = s2;
        const double t0 = f0 - m.a1 * st.y1[k] - m.a2 * st.y2[k] + 1e-150;
        const double t1 = f1 - m.a1 * t0 - m.a2 * st.y1[k];
        const double t2 = f2 - m.a1 * t1 - m.a2 * t0;
        const double t3 = f3 - m.a1 * t2 - m.a2 * t1;
        st.y2[k] = t2;
        st.y1[k] = t3;
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
      }
      m.outputBuffer[i] = outputConversion(s0, m.gainFactor);
      m.outputBuffer[i + 1] = outputConversion(s1, m.gainFactor);
      m.outputBuffer[i + 2] = outputConversion(s2, m.gainFactor);
      m.outputBuffer[i + 3] = outputConversion(s3, m.gainFactor);
      m.silentCount = m.outputBuffer[i + 3] == 0.0f ? m.silentCount + 1 : 0;
      m.controlPhase = (m.controlPhase + 4) & m.controlPhaseMask;
    }
    for (int32_t u = 0; u < singles; ++u, ++i) {
      if (m.controlPhase == 0) {
        const float c = m.cutoffBuffer[i];
        const float q = m.qBuffer[i];
        if (c != m.lastCutoff || q != m.lastQ) m.updateCoefficients(c, q);
      }
      double x = m.inputBuffer[i];
      for (int k = 0; k < stages(); ++k) {
        const double y = m.b2 * st.x2[k] + m.b0 * x + m.b1 * st.x1[k] - m.a1 * st.y1[k] -
                         m.a2 * st.y2[k] + 1e-150;
        st.x2[k] = st.x1[k];
        st.x1[k] = x;
        st.y2[k] = st.y1[k];
        st.y1[k] = y;
        x = y;
      }
      m.outputBuffer[i] = outputConversion(x, m.gainFactor);
      m.silentCount = m.outputBuffer[i] == 0.0f ? m.silentCount + 1 : 0;
      m.controlPhase = (m.controlPhase + 1) & m.controlPhaseMask;
    }
    if (m.silentCount > m.silenceLimit) {
      sendOutputStatus(PinStatus::SingleChange);
      select(Routine::Watching);
    }
  }

  void watchInput(int32_t s, int32_t n) {
    State& m = module;
    int32_t p = s;
    while (p < s + n && m.inputBuffer[p] == 0.0f) {
      m.outputBuffer[p] = 0.0f;
      ++m.silentCount;
      ++p;
    }
    if (p == s + n || n <= 0) return;
    clearStages(0, stages());
    m.silentCount = 0;
    select(Routine::Filtering);
    filter(p, s + n - p);
  }

  void filterToSleep(int32_t s, int32_t n) {
    filter(s, n);
    if (module.silentCount > module.silenceLimit) {
      sendOutputStatus(PinStatus::SingleChange);
      requests.push_back({HostOpcode::RequestSleep, 0, 0, 0});
      asleep = true;
    }
  }

 private:
  void sendOutputStatus(int32_t status) {
    requests.push_back({HostOpcode::GetSampleClock, 0, 0, 0});
    requests.push_back({HostOpcode::SendPinStatus, BiquadCascadeModule::OutputPin, status,
                        static_cast<intptr_t>(static_cast<int32_t>(clock))});
  }
  void select(Routine next) {
    if (next == routine) return;
    routine = next;
    requests.push_back({HostOpcode::ProcessFunctionChanged, 0, 0, 0});
  }
  void clearStages(int first, int end) {
    for (int k = first; k < end; ++k) {
      module.stageState.x1[k] = 0.0;
      module.stageState.x2[k] = 0.0;
      module.stageState.y1[k] = 0.0;
      module.stageState.y2[k] = 0.0;
    }
  }
};

}  // namespace reference
