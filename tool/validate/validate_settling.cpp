// The settling check: once its inputs go quiet, a module must ask for sleep or report its outputs
// as no longer changing, within a bound that grows with the block size.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "host/host_instance.h"
#include "tool/validate/validate_checks.h"
#include "tool/validate/validate_setups.h"

namespace modhost::validation {
namespace {

enum class Quiet { Announced, Streaming };

// Runs an instance into silence: every plain input carries zeros, every input with a described
// range holds its default value. With `Quiet::Announced` the host also sends Static for every
// input. Returns the samples processed until the module slept or reported all its outputs as
// no longer changing, or -1 when it did not within `limit` samples.
int64_t samplesToSettle(Subject& subject, Rng& rng, int strictness, Quiet quiet, int64_t limit) {
  for (int32_t pin : subject.audioInputs()) {
    const host::PinDescription* description = subject.host().pinDescription(pin);
    if (subject.rangeOf(pin).described) {
      subject.holdInput(pin, static_cast<float>(description->defaultValue()));
    } else {
      subject.setSource(pin, SignalKind::Silence, 0);
    }
  }
  if (quiet == Quiet::Announced) {
    for (int32_t pin : subject.audioInputs()) subject.sendStatus(pin, PinStatus::Static);
  }
  const int32_t hostBlock = std::max(1, subject.host().blockSize());
  int64_t samples = 0;
  while (samples <= limit) {
    if (subject.host().sleeping() || subject.settledReported()) return samples;
    const int32_t count = rng.chance(0.7) ? std::min(hostBlock, kMaxBlock)
                                          : pickCall(rng, strictness, hostBlock, false).second;
    subject.process(0, count);
    samples += count;
  }
  return -1;
}

}  // namespace

int settleCases(int s) { return 3 * s; }

void checkSettles(CaseContext& c) {
  // Whether the module settles at all is learnt from a plain instance first: defaults, 44100 Hz,
  // 1024-sample blocks. Only a module that does is held to it in the random cases.
  bool settles[2] = {false, false};
  for (Quiet quiet : {Quiet::Announced, Quiet::Streaming}) {
    Rng probeRng(7);
    Subject probe(c.library, instanceOptions(), 1);
    probe.open();
    for (int32_t pin : probe.audioInputs()) probe.sendStatus(pin, PinStatus::Streaming);
    settles[static_cast<int>(quiet)] =
        samplesToSettle(probe, probeRng, c.strictness, quiet, 1 << 20) >= 0;
  }
  std::string note;
  note += settles[0] ? "settles when its inputs are announced Static"
                     : "never settles with inputs announced Static (not held to it)";
  note += settles[1] ? "; settles while its inputs stream zeros"
                     : "; does not settle while its inputs stream zeros (not held to it)";
  *c.note = note;
  for (Quiet quiet : {Quiet::Announced, Quiet::Streaming}) {
    if (!settles[static_cast<int>(quiet)]) continue;
    Subject subject(c.library, instanceOptions(), c.rng.next());
    subject.setSampleRate(pickRate(c.rng, c.strictness));
    subject.setBlockSize(std::max(16, pickHostBlockSize(c.rng, c.strictness)));
    subject.open();
    subject.setCheckOutputs(true);
    configurePins(subject, c.rng, false);
    // A stretch of moderate signal at the default control values, then quiet.
    for (int32_t pin : subject.audioInputs()) {
      subject.sendStatus(pin, PinStatus::Streaming);
      const host::PinDescription* description = subject.host().pinDescription(pin);
      if (subject.rangeOf(pin).described) {
        subject.holdInput(pin, static_cast<float>(description->defaultValue()));
      } else {
        subject.setSource(pin, c.rng.pick(moderateKinds()), c.rng.next());
      }
    }
    DriveOptions options;
    options.calls = c.rng.between(0, 20);
    options.eventProbability = 0.0;
    options.allowEmpty = false;
    options.kindSwitchProbability = 0.0;
    options.wakeSleeping = false;
    drive(subject, c.rng, c.strictness, options);
    subject.host().wake();
    const int64_t limit = 100LL * subject.host().blockSize() + (1 << 22);
    const int64_t samples = samplesToSettle(subject, c.rng, c.strictness, quiet, limit);
    if (samples < 0) {
      char text[720];
      std::snprintf(text, sizeof text,
                    "inputs went quiet (%s) at %.1f Hz, block size %d: no sleep request and no "
                    "settled output status within %" PRId64 " samples %s",
                    quiet == Quiet::Announced ? "announced Static" : "still streaming",
                    static_cast<double>(subject.host().sampleRate()), subject.host().blockSize(),
                    limit, subject.describeSetup().c_str());
      fail(text);
    }
  }
}

}  // namespace modhost::validation
