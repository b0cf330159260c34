/*
 * Measures a module library's transfer function from one audio input to one audio output and
 * writes it as a plot, a CSV file, or both. measureResponse checks the options and uses a
 * short-lived probe instance to choose pins and parse settings. Then, for each overlay value, it
 * builds a fresh instance, drives the input with an impulse or an exponential sweep in blocks, and
 * divides the output's spectrum by the excitation's spectrum. sampleCurve turns that complex ratio
 * into dB magnitude and unwrapped phase on a log-spaced grid, and --ideal adds a computed cascade
 * curve per value. runResponse checks that the outputs can be written, then writes the files and
 * prints each curve's peak.
 */
#include "response.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>

#include "cascade_design.h"
#include "module_session.h"
#include "pin_values.h"
#include "plot.h"
#include "tool_error.h"

namespace modhost {
namespace {

constexpr double kPi = 3.141592653589793;
// Bounds for --fft-size, which checkOptions also requires to be a power of two; the upper one is
// 4,194,304 samples.
constexpr int32_t kMinFftSize = 1024;
constexpr int32_t kMaxFftSize = 1 << 22;
// Bins whose excitation is this far below its strongest bin carry no usable response.
constexpr double kExcitationFloor = 1e-7;
// The module's output is single precision: about 140 dB below the strongest bin of a measured
// response, rounding noise is all there is.
constexpr double kMeasurementRangeDb = 140.0;
// The last eighth of the run should hold less than this share of the output's energy.
constexpr double kUndecayedEnergyShare = 1e-10;

using Spectrum = std::vector<std::complex<double>>;

// The real-to-complex transform of `samples` (bins 0 .. N/2).
Spectrum transform(const std::vector<double>& samples) {
  // FFTW's real-to-complex transform is unnormalized and returns only the N/2+1 non-redundant
  // bins: N = 1024 gives 513. measureResponse divides two spectra of the same length, so the
  // missing 1/N scale cancels.
  const int n = static_cast<int>(samples.size());
  double* in = fftw_alloc_real(static_cast<size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  // The samples are copied in only after planning, because FFTW's planner may use the arrays it is
  // given as scratch.
  std::copy(samples.begin(), samples.end(), in);
  fftw_execute(plan);
  Spectrum spectrum(static_cast<size_t>(n / 2 + 1));
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = {out[k][0], out[k][1]};
  // A plan is made and destroyed on every call; only the copied-out spectrum outlives the FFTW
  // buffers.
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  return spectrum;
}

// The signal that drives the input: a single sample, or an exponential sweep over the first half
// of the run (the second half leaves room for the module's response to die away).
std::vector<double> excitation(const ResponseOptions& options) {
  const size_t n = static_cast<size_t>(options.fftSize);
  // The requested level is converted into sample units through kVoltsPerSample.
  const double peak = options.levelVolts / kVoltsPerSample;
  std::vector<double> x(n, 0.0);
  if (options.method == "impulse") {
    // A lone sample at index 0 has a flat spectrum: every bin's magnitude equals the stored peak,
    // so no bin falls below kExcitationFloor.
    x[0] = static_cast<float>(peak);
    return x;
  }
  const double rate = options.sampleRate;
  // The sweep starts an octave below --from, but never below 1 Hz, and ends at half the rate. For
  // example, --from 20 at 48000 Hz sweeps from 10 Hz to 24000 Hz.
  const double start = std::max(1.0, options.fromHz * 0.5);
  const double end = rate * 0.5;
  // Only the first n/2 samples carry the sweep; the rest stay zero.
  const size_t length = n / 2;
  const double duration = static_cast<double>(length) / rate;
  // The sweep's frequency rises as start·exp(t/duration·growth), which reaches `end` exactly at t
  // = duration. For 10 Hz to 24000 Hz, growth = ln 2400 ≈ 7.78.
  const double growth = std::log(end / start);
  for (size_t k = 0; k < length; ++k) {
    const double t = static_cast<double>(k) / rate;
    // `cycles` is the integral of that instantaneous frequency, which gives the phase in cycles.
    // fmod keeps only the fraction, so the sine's argument stays within one period however long
    // the sweep runs.
    const double cycles = start * duration / growth * (std::exp(t / duration * growth) - 1.0);
    // Stored as the float the module will see, so the division below uses the same signal.
    x[k] = static_cast<float>(peak * std::sin(2.0 * kPi * std::fmod(cycles, 1.0)));
  }
  return x;
}

// Points spaced evenly in log10 from fromHz upward, kPointsPerDecade per decade, stopping short of
// toHz. toHz itself is always appended, so the grid ends exactly at the top of the range.
std::vector<double> logGrid(double fromHz, double toHz) {
  std::vector<double> grid;
  const double first = std::log10(fromHz);
  const double last = std::log10(toHz);
  for (int32_t j = 0;; ++j) {
    const double exponent = first + static_cast<double>(j) / kPointsPerDecade;
    // The small tolerance keeps a point that reaches toHz only through rounding from appearing
    // next to the appended toHz.
    if (exponent >= last - 1e-9) break;
    grid.push_back(std::pow(10.0, exponent));
  }
  grid.push_back(toHz);
  return grid;
}

// Magnitudes and unwrapped phases of bins 0 .. N/2, read off at the grid's frequencies by
// linear interpolation between neighbouring bins. Bins at or below `floor` (or not finite) carry
// nothing usable: they read as NaN, and the phase is unwrapped across them.
ResponseCurve sampleCurve(const Spectrum& response, double binHz, const std::vector<double>& grid,
                          double floor) {
  const size_t bins = response.size();
  std::vector<double> magnitude(bins, NAN);
  std::vector<double> phase(bins, NAN);
  // `offset` accumulates the multiples of 2π added to the wrapped phases; `previous` is the last
  // usable bin's unwrapped phase. Skipped bins leave both unchanged, which is how the phase is
  // carried across gaps.
  double offset = 0.0;
  double previous = NAN;
  for (size_t k = 0; k < bins; ++k) {
    const double m = std::abs(response[k]);
    if (!std::isfinite(m) || m <= floor) continue;
    const double wrapped = std::arg(response[k]);
    if (std::isfinite(previous)) {
      // Picks the multiple of 2π that brings this bin closest to the previous usable one. With
      // previous 3.1 and wrapped −3.1: round(−6.2/2π) = −1, so offset becomes 2π and the phase
      // 3.18.
      offset -= 2.0 * kPi * std::round((wrapped + offset - previous) / (2.0 * kPi));
    }
    magnitude[k] = m;
    phase[k] = wrapped + offset;
    previous = phase[k];
  }
  ResponseCurve curve;
  for (double hz : grid) {
    // The grid frequency in bins, clamped to the last bin. With 48000 Hz and N = 65536 a bin is
    // about 0.732 Hz, so 1000 Hz lands at position 1365.33.
    const double position = std::min(hz / binHz, static_cast<double>(bins - 1));
    // Clamping k to bins − 2 keeps k + 1 in range. At the top position, k = bins − 2 and f = 1,
    // which reads the last bin exactly.
    const size_t k = std::min(static_cast<size_t>(position), bins - 2);
    const double f = position - static_cast<double>(k);
    // Magnitude is interpolated linearly, not in dB. A NaN on either side makes the point NaN, so
    // grid points beside an unusable bin read as missing.
    const double m = magnitude[k] + (magnitude[k + 1] - magnitude[k]) * f;
    curve.frequencyHz.push_back(hz);
    curve.magnitudeDb.push_back(std::isfinite(m) ? 20.0 * std::log10(m) : NAN);
    curve.phaseDegrees.push_back((phase[k] + (phase[k + 1] - phase[k]) * f) * 180.0 / kPi);
  }
  return curve;
}

// One pin and the values it takes in turn, each giving its own curve; labels[i] names values[i].
// pin stays −1 when no overlay is parsed.
struct Overlay {
  int32_t pin = -1;
  std::vector<PinAssignment> values;
  std::vector<std::string> labels;
};

// Splits at every comma and keeps empty pieces: "a,,b" gives "a", "", "b", and empty text gives
// one empty piece. substr with npos − start simply takes the rest.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Each comma-separated value is parsed against the pin's own description and labelled "name=value"
// for the legend and warnings.
Overlay parseOverlay(const host::HostInstance& instance, const std::string& text) {
  Overlay overlay;
  // The pin is found exactly as --set finds it.
  const SplitAssignment split = splitAssignment(instance, text);
  overlay.pin = split.pin;
  const host::PinDescription& pin = *instance.pinDescription(split.pin);
  for (const std::string& value : splitList(split.valueText)) {
    overlay.values.push_back({overlay.pin, parsePinValue(pin, value)});
    overlay.labels.push_back(pin.name + "=" + value);
  }
  return overlay;
}

// Rejects values that stream, since the measurement needs every pin except the driven input to
// hold still.
void requireConstant(const host::PinDescription& pin, const PinValue& value) {
  if (value.streaming()) {
    throw ToolError("pin " + quoted(pin.name) +
                    " must hold a constant or a list item while the response is measured, not " +
                    quoted(value.text));
  }
}

// A named pin must be an audio pin of the requested direction. Without a name, the first
// qualifying pin in index order is taken, skipping pins without a description. If none qualifies,
// a ToolError is thrown.
int32_t choosePin(const host::HostInstance& instance, const std::string& name, bool output,
                  const std::string& library) {
  if (!name.empty()) {
    const int32_t n = findPinByName(instance, name);
    const host::PinDescription& pin = *instance.pinDescription(n);
    if (output ? !isAudioOutput(pin) : !isAudioInput(pin)) {
      throw ToolError("pin " + quoted(pin.name) + " is not an audio " +
                      (output ? "output" : "input"));
    }
    return n;
  }
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin != nullptr && (output ? isAudioOutput(*pin) : isAudioInput(*pin))) return n;
  }
  throw ToolError(quoted(library) + " has no audio " + (output ? "output" : "input") +
                  " to measure");
}

// 20 kHz, the top of hearing, or half the sample rate when that is lower.
double defaultTopHz(int32_t sampleRate) { return std::min(20000.0, sampleRate * 0.5); }

// Rejects, in this order: an unknown method, no output file, a bad FFT size, a bad block size, a
// bad frequency range and a non-positive level.
void checkOptions(const ResponseOptions& options) {
  if (options.method != "impulse" && options.method != "sweep") {
    throw ToolError("unknown method " + quoted(options.method) + "; use impulse or sweep");
  }
  if (options.plot.empty() && options.csv.empty()) {
    throw ToolError("nothing to write: give -o PLOT.png and/or --csv FILE");
  }
  const int32_t n = options.fftSize;
  // n & (n − 1) is zero only for powers of two: 4096 & 4095 = 0, but 3000 & 2999 ≠ 0.
  if (n < kMinFftSize || n > kMaxFftSize || (n & (n - 1)) != 0) {
    throw ToolError("--fft-size must be a power of two from " + std::to_string(kMinFftSize) +
                    " to " + std::to_string(kMaxFftSize));
  }
  if (options.blockSize < 1 || options.blockSize > (1 << 16)) {
    throw ToolError("the block size must lie between 1 and 65536 samples");
  }
  const double nyquist = options.sampleRate * 0.5;
  // The same default top frequency is used for result.toHz, so the checked range is the measured
  // one.
  const double to = options.toHz > 0.0 ? options.toHz : defaultTopHz(options.sampleRate);
  if (options.fromHz <= 0.0 || options.fromHz >= to || to > nyquist) {
    throw ToolError("the frequency range must satisfy 0 < --from < --to <= half the sample rate");
  }
  // Written as !(x > 0) so that a NaN level is rejected too.
  if (!(options.levelVolts > 0.0)) throw ToolError("--level must be above 0 V");
}

// Joins "pin=value" pairs with ", " for the second line of the default title.
std::string settingsText(const host::HostInstance& instance,
                         const std::vector<PinAssignment>& assignments) {
  std::string text;
  for (const PinAssignment& assignment : assignments) {
    if (!text.empty()) text += ", ";
    text += instance.pinDescription(assignment.pin)->name + "=" + assignment.value.text;
  }
  return text;
}

}  // namespace

// Throws ToolError for bad options, unusable pins or settings, or when every curve's output is
// silent. Warnings for partial problems go into result.warnings instead.
ResponseResult measureResponse(const ResponseOptions& options) {
  checkOptions(options);
  std::unique_ptr<host::ModuleLibrary> library = loadLibrary(options.library);
  std::unique_ptr<host::HostInstance> probe = createInstance(*library, options.blockSize);
  const int32_t inputPin = choosePin(*probe, options.inputPin, false, options.library);
  const int32_t outputPin = choosePin(*probe, options.outputPin, true, options.library);
  const std::string inputName = probe->pinDescription(inputPin)->name;

  std::vector<PinAssignment> assignments;
  for (const std::string& text : options.assignments) {
    PinAssignment assignment = parseAssignment(*probe, text);
    const host::PinDescription& pin = *probe->pinDescription(assignment.pin);
    // Setting the driven input by hand would fight the excitation, so it is refused before the
    // constant check.
    if (assignment.pin == inputPin) {
      throw ToolError("the measurement drives " + quoted(inputName) + " itself; do not set it");
    }
    requireConstant(pin, assignment.value);
    assignments.push_back(std::move(assignment));
  }
  Overlay overlay;
  if (!options.overlay.empty()) {
    overlay = parseOverlay(*probe, options.overlay);
    if (overlay.pin == inputPin) {
      throw ToolError("the measurement drives " + quoted(inputName) +
                      " itself; it cannot be overlaid");
    }
    for (const PinAssignment& value : overlay.values) {
      requireConstant(*probe->pinDescription(overlay.pin), value.value);
    }
  } else {
    // With no overlay there is exactly one pass, marked by pin −1 and labelled with the library's
    // identifier.
    overlay.values.push_back({-1, {}});
    overlay.labels.push_back(library->identity().identifier);
  }
  if (options.ideal && library->identity().identifier != kCascadeIdentifier) {
    throw ToolError("--ideal knows only the " + std::string(kCascadeIdentifier) + " design, and " +
                    quoted(options.library) + " offers " + quoted(library->identity().identifier));
  }
  const std::string settings = settingsText(*probe, assignments);
  // The probe exists only to resolve pins and settings, and is destroyed before any measuring
  // instance is created.
  probe.reset();

  ResponseResult result;
  const double rate = options.sampleRate;
  result.fromHz = options.fromHz;
  result.toHz = options.toHz > 0.0 ? options.toHz : defaultTopHz(options.sampleRate);
  result.minDb = options.minDb;
  result.title = options.title;
  if (result.title.empty()) {
    result.title = library->identity().identifier + " response (" + options.method + ", " +
                   std::to_string(options.sampleRate) + " Hz)";
    if (!settings.empty()) result.title += "\n" + settings;
  }
  const std::vector<double> grid = logGrid(result.fromHz, result.toHz);
  const std::vector<double> x = excitation(options);
  const Spectrum xSpectrum = transform(x);
  double strongest = 0.0;
  // The strongest excitation bin is the reference for kExcitationFloor below.
  for (const std::complex<double>& bin : xSpectrum) strongest = std::max(strongest, std::abs(bin));
  const size_t n = x.size();
  // Bin spacing: for example, 48000 Hz over 65536 samples gives about 0.732 Hz per bin.
  const double binHz = rate / static_cast<double>(n);

  size_t silentCurves = 0;
  for (size_t v = 0; v < overlay.values.size(); ++v) {
    // A fresh instance for every value, so no filter state or settings carry over from one curve
    // to the next.
    std::unique_ptr<host::HostInstance> instance = createInstance(*library, options.blockSize);
    std::vector<PinAssignment> all = assignments;
    if (overlay.values[v].pin >= 0) all.push_back(overlay.values[v]);
    std::vector<PinDriver> drivers = planPins(*instance, all);
    // The input streams for the whole run, so a module that sleeps on a quiet, non-streaming
    // input keeps computing; every other pin holds still.
    PinDriver* input = driverOf(drivers, inputPin);
    input->value = PinValue{};
    input->status = PinStatus::Streaming;
    // Rate and block size are set before open, and pins are applied after it.
    instance->setSampleRate(static_cast<float>(rate));
    instance->setBlockSize(options.blockSize);
    instance->open();
    applyPins(*instance, drivers);

    std::vector<double> y(n, 0.0);
    float* in = instance->buffer(inputPin);
    const float* out = instance->buffer(outputPin);
    float held = 0.0f;
    int64_t slept = 0;
    // The run goes in host-sized blocks, with a shorter last one: n = 65536 with blocks of 1000
    // gives 65 full blocks and one of 536.
    for (size_t start = 0; start < n; start += static_cast<size_t>(options.blockSize)) {
      const size_t count = std::min(static_cast<size_t>(options.blockSize), n - start);
      for (size_t k = 0; k < count; ++k) in[k] = static_cast<float>(x[start + k]);
      const bool called = instance->process(0, static_cast<int32_t>(count));
      // When process reports that the module was not called, the output holds its last computed
      // sample for the whole block, and the block counts as slept.
      if (called) held = out[count - 1];
      if (!called) ++slept;
      for (size_t k = 0; k < count; ++k) y[start + k] = called ? out[k] : held;
      instance->clearRequests();
    }

    const std::string& label = overlay.labels[v];
    double total = 0.0;
    double tail = 0.0;
    for (size_t k = 0; k < n; ++k) {
      total += y[k] * y[k];
      // The tail is the last eighth of the run: for n = 65536, samples 57344 onward.
      if (k >= n - n / 8) tail += y[k] * y[k];
    }
    // Only an exactly zero energy counts as silent. A silent value warns, and only an all-silent
    // run throws below.
    if (total == 0.0) {
      ++silentCurves;
      result.warnings.push_back(label + ": the output stayed silent");
    }
    if (slept > 0) {
      result.warnings.push_back(label + ": the module slept through " + std::to_string(slept) +
                                " blocks of the measurement");
    }
    // A non-finite total skips the decay check, since a share of infinity or NaN says nothing.
    if (!std::isfinite(total)) {
      result.warnings.push_back(label + ": the output is not finite (the module is unstable here)");
    } else if (total > 0.0 && tail > kUndecayedEnergyShare * total) {
      result.warnings.push_back(label + ": the response had not died away within " +
                                std::to_string(n) + " samples; raise --fft-size");
    }

    const Spectrum ySpectrum = transform(y);
    Spectrum h(ySpectrum.size());
    for (size_t k = 0; k < h.size(); ++k) {
      // Bins whose excitation is at most 1e-7 of the strongest are set to NaN instead of being
      // divided by a near-zero value.
      h[k] = std::abs(xSpectrum[k]) > kExcitationFloor * strongest ? ySpectrum[k] / xSpectrum[k]
                                                                   : std::complex<double>(NAN, NAN);
    }
    double peak = 0.0;
    for (const std::complex<double>& bin : h) {
      // The peak ignores NaN bins. The floor passed on is peak·10^(−140/20) = peak·1e-7, so bins
      // more than 140 dB down read as missing.
      if (std::isfinite(std::abs(bin))) peak = std::max(peak, std::abs(bin));
    }
    ResponseCurve measured =
        sampleCurve(h, binHz, grid, peak * std::pow(10.0, -kMeasurementRangeDb / 20.0));
    // "measured" pairs with the "ideal" label when there is no overlay; otherwise the overlay
    // label names the curve.
    measured.label = options.ideal && overlay.values[v].pin < 0 ? "measured" : label;
    // `group` ties a measured curve to its ideal curve for the same overlay value.
    measured.group = static_cast<int32_t>(v);
    result.curves.push_back(std::move(measured));

    if (options.ideal) {
      CascadeSettings cascade;
      // Settings are read from the instance just measured, so the ideal curve follows this pass's
      // overlay value.
      if (!readCascadeSettings(*library, *instance, &cascade)) {
        throw ToolError(quoted(options.library) + " does not have the pins of " +
                        kCascadeIdentifier + "; --ideal cannot read its settings");
      }
      const CascadeDesign design = designCascade(cascade);
      Spectrum ideal(h.size());
      for (size_t k = 0; k < ideal.size(); ++k) {
        // The design is evaluated at every bin frequency k·binHz and then sampled like the
        // measurement. A floor of 0 drops only zero or non-finite bins.
        ideal[k] = cascadeResponse(design, static_cast<double>(k) * binHz, rate);
      }
      ResponseCurve curve = sampleCurve(ideal, binHz, grid, 0.0);
      curve.label = overlay.values[v].pin < 0 ? "ideal" : "ideal, " + label;
      curve.ideal = true;
      curve.group = static_cast<int32_t>(v);
      result.curves.push_back(std::move(curve));
    }
  }
  // The count reaches the number of passes only when every pass was silent.
  if (silentCurves == overlay.values.size()) {
    throw ToolError("the output of " + quoted(library->identity().identifier) +
                    " stayed silent: there is no response to measure");
  }
  return result;
}

int runResponse(const ResponseOptions& options) {
  // Unwritable outputs and a missing gnuplot are found before the measurement runs.
  if (!options.plot.empty()) {
    requireGnuplot();
    checkWritable(options.plot);
  }
  if (!options.csv.empty()) checkWritable(options.csv);
  // Any ToolError from the measurement propagates before a file is written.
  const ResponseResult result = measureResponse(options);
  for (const std::string& warning : result.warnings) {
    std::fprintf(stderr, "modhost: warning: %s\n", warning.c_str());
  }
  // Both files or neither: a plot that fails takes the CSV written before it along.
  if (!options.csv.empty()) writeResponseCsv(options.csv, result);
  if (!options.plot.empty()) {
    try {
      plotResponse(options.plot, result);
    } catch (const ToolError&) {
      if (!options.csv.empty()) std::remove(options.csv.c_str());
      throw;
    }
  }
  // Prints a summary line for each measured curve; ideal curves are left out.
  for (const ResponseCurve& curve : result.curves) {
    if (curve.ideal) continue;
    double peakDb = -INFINITY;
    double peakHz = 0.0;
    for (size_t k = 0; k < curve.magnitudeDb.size(); ++k) {
      // Comparisons with NaN are false, so missing points never become the peak. A curve that is
      // NaN throughout keeps −∞ and prints as silent.
      if (curve.magnitudeDb[k] > peakDb) {
        peakDb = curve.magnitudeDb[k];
        peakHz = curve.frequencyHz[k];
      }
    }
    if (std::isfinite(peakDb)) {
      std::printf("%-28s peak %7.2f dB at %.0f Hz\n", curve.label.c_str(), peakDb, peakHz);
    } else {
      std::printf("%-28s silent\n", curve.label.c_str());
    }
  }
  if (!options.csv.empty()) std::printf("wrote %s\n", options.csv.c_str());
  if (!options.plot.empty()) std::printf("wrote %s\n", options.plot.c_str());
  // Failures leave as thrown ToolError; reaching here means success.
  return 0;
}

}  // namespace modhost
