#include "tool/commands/response.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <optional>

#include "modules/ideal_designs/ideal_designs.h"
#include "tool/module_session.h"
#include "tool/output_file.h"
#include "tool/pin_values.h"
#include "tool/plot.h"
#include "tool/tool_error.h"

namespace modhost {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kMinFftSize = 1024;
constexpr int32_t kMaxFftSize = 1 << 22;
// Bins whose excitation is this far below its strongest bin carry no usable response.
constexpr double kExcitationFloor = 1e-7;
// The module's output is single precision: about 140 dB below the strongest bin of a measured
// response, rounding noise is all there is.
constexpr double kMeasurementRangeDb = 140.0;
// The last eighth of the run should hold less than this share of the output's energy.
constexpr double kUndecayedEnergyShare = 1e-10;
// Linearity is judged by measuring again about 29 dB quieter, at a level that is no round
// fraction of the first (a quantizer's steps could treat both alike): within this range below the
// peak, a linear module's two curves agree to well within the tolerance.
constexpr double kQuieterLevel = 0.0371;
constexpr double kLinearityRangeDb = 60.0;
constexpr double kLinearityToleranceDb = 0.1;

using Spectrum = std::vector<std::complex<double>>;

// The real-to-complex transform of `samples` (bins 0 .. N/2).
Spectrum transform(const std::vector<double>& samples) {
  const int n = static_cast<int>(samples.size());
  double* in = fftw_alloc_real(static_cast<size_t>(n));
  fftw_complex* out = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  std::copy(samples.begin(), samples.end(), in);
  fftw_execute(plan);
  Spectrum spectrum(static_cast<size_t>(n / 2 + 1));
  for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = {out[k][0], out[k][1]};
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  return spectrum;
}

// The signal that drives the input: a single sample, or an exponential sweep over the first half
// of the run (the second half leaves room for the module's response to die away).
std::vector<double> excitation(const ResponseOptions& options, double levelVolts) {
  const size_t n = static_cast<size_t>(options.fftSize);
  const double peak = levelVolts / kVoltsPerSample;
  std::vector<double> x(n, 0.0);
  if (options.method == "impulse") {
    x[0] = static_cast<float>(peak);
    return x;
  }
  const double rate = options.sampleRate;
  const double start = std::max(1.0, options.fromHz * 0.5);
  const double end = rate * 0.5;
  const size_t length = n / 2;
  const double duration = static_cast<double>(length) / rate;
  const double growth = std::log(end / start);
  for (size_t k = 0; k < length; ++k) {
    const double t = static_cast<double>(k) / rate;
    const double cycles = start * duration / growth * (std::exp(t / duration * growth) - 1.0);
    // Stored as the float the module will see, so the division below uses the same signal.
    x[k] = static_cast<float>(peak * std::sin(2.0 * kPi * std::fmod(cycles, 1.0)));
  }
  return x;
}

std::vector<double> logGrid(double fromHz, double toHz) {
  std::vector<double> grid;
  const double first = std::log10(fromHz);
  const double last = std::log10(toHz);
  for (int32_t j = 0;; ++j) {
    const double exponent = first + static_cast<double>(j) / kPointsPerDecade;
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
  double offset = 0.0;
  double previous = NAN;
  for (size_t k = 0; k < bins; ++k) {
    const double m = std::abs(response[k]);
    if (!std::isfinite(m) || m <= floor) continue;
    const double wrapped = std::arg(response[k]);
    if (std::isfinite(previous)) {
      offset -= 2.0 * kPi * std::round((wrapped + offset - previous) / (2.0 * kPi));
    }
    magnitude[k] = m;
    phase[k] = wrapped + offset;
    previous = phase[k];
  }
  ResponseCurve curve;
  for (double hz : grid) {
    const double position = std::min(hz / binHz, static_cast<double>(bins - 1));
    const size_t k = std::min(static_cast<size_t>(position), bins - 2);
    const double f = position - static_cast<double>(k);
    const double m = magnitude[k] + (magnitude[k + 1] - magnitude[k]) * f;
    curve.frequencyHz.push_back(hz);
    curve.magnitudeDb.push_back(std::isfinite(m) ? 20.0 * std::log10(m) : NAN);
    curve.phaseDegrees.push_back((phase[k] + (phase[k + 1] - phase[k]) * f) * 180.0 / kPi);
  }
  return curve;
}

struct Overlay {
  int32_t pin = -1;
  std::vector<PinAssignment> values;
  std::vector<std::string> labels;
};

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

void requireConstant(const host::PinDescription& pin, const PinValue& value) {
  if (value.streaming()) {
    throw ToolError("pin " + quoted(pin.name) +
                    " must hold a constant or a list item while the response is measured, not " +
                    quoted(value.text));
  }
}

int32_t choosePin(const host::HostInstance& instance, const std::string& name, bool output,
                  const std::string& library) {
  if (!name.empty()) {
    const int32_t n = findPinByName(instance, name);
    const host::PinDescription& pin = *instance.pinDescription(n);
    if (output ? !pin.isAudioOutput() : !pin.isAudioInput()) {
      throw ToolError("pin " + quoted(pin.name) + " is not an audio " +
                      (output ? "output" : "input"));
    }
    return n;
  }
  for (int32_t n = 0; n < instance.pinCount(); ++n) {
    const host::PinDescription* pin = instance.pinDescription(n);
    if (pin != nullptr && (output ? pin->isAudioOutput() : pin->isAudioInput())) return n;
  }
  throw ToolError(quoted(library) + " has no audio " + (output ? "output" : "input") +
                  " to measure");
}

// 20 kHz, the top of hearing, or half the sample rate when that is lower.
double defaultTopHz(int32_t sampleRate) { return std::min(20000.0, sampleRate * 0.5); }

void checkOptions(const ResponseOptions& options) {
  if (options.method != "impulse" && options.method != "sweep") {
    throw ToolError("unknown method " + quoted(options.method) + "; use impulse or sweep");
  }
  if (options.plot.empty() && options.csv.empty()) {
    throw ToolError("nothing to write: give -o PLOT.png and/or --csv FILE");
  }
  const int32_t n = options.fftSize;
  if (n < kMinFftSize || n > kMaxFftSize || (n & (n - 1)) != 0) {
    throw ToolError("--fft-size must be a power of two from " + std::to_string(kMinFftSize) +
                    " to " + std::to_string(kMaxFftSize));
  }
  if (options.blockSize < 1 || options.blockSize > (1 << 16)) {
    throw ToolError("the block size must lie between 1 and 65536 samples");
  }
  const double nyquist = options.sampleRate * 0.5;
  const double to = options.toHz > 0.0 ? options.toHz : defaultTopHz(options.sampleRate);
  if (options.fromHz <= 0.0 || options.fromHz >= to || to > nyquist) {
    throw ToolError("the frequency range must satisfy 0 < --from < --to <= half the sample rate");
  }
  if (!(options.levelVolts > 0.0)) throw ToolError("--level must be above 0 V");
}

// "the KR_Cascadix2 design" or "the A and B designs": what --ideal knows.
std::string idealDesignsKnown() {
  const std::vector<std::string> identifiers = ideal_designs::idealDesignIdentifiers();
  std::string text = "the ";
  for (size_t k = 0; k < identifiers.size(); ++k) {
    if (k > 0) text += k + 1 == identifiers.size() ? " and " : ", ";
    text += identifiers[k];
  }
  return text + (identifiers.size() == 1 ? " design" : " designs");
}

// What the user asked to measure, read and checked against a first instance of the module.
struct ResponseSetup {
  std::unique_ptr<host::ModuleLibrary> library;
  int32_t inputPin = -1;
  int32_t outputPin = -1;
  std::vector<PinAssignment> assignments;
  Overlay overlay;       // with one empty value (pin -1) when no overlay was asked for
  std::string settings;  // every setting in force, defaults marked
};

// A constant or a list item as a title shows it: "0.7071", "HP".
std::string settingText(const host::PinDescription& pin, const PinValue& value) {
  if (value.kind == PinValue::Kind::Item) {
    const std::vector<std::string> items = pin.listItems();
    if (value.item >= 0 && static_cast<size_t>(value.item) < items.size()) {
      return items[static_cast<size_t>(value.item)];
    }
  }
  return describePinValue(pin, value);
}

// "Q | Res(v)=2 (default), Filter Type=HP, ..." for every settable pin but the driven input; the
// overlaid pin shows its values. Lines break before they grow past `width`.
std::string settingsInForce(const host::HostInstance& instance, const ResponseSetup& setup,
                            size_t width) {
  std::vector<PinDriver> drivers = planPins(instance, setup.assignments);
  std::string text;
  size_t lineStart = 0;
  for (const PinDriver& driver : drivers) {
    if (driver.pin == setup.inputPin) continue;
    const host::PinDescription& pin = *instance.pinDescription(driver.pin);
    std::string item = pin.name + "=";
    if (driver.pin == setup.overlay.pin) {
      item += "(overlaid)";
    } else {
      item += settingText(pin, driver.value);
      if (driver.fromDefault) item += " (default)";
    }
    if (!text.empty()) {
      text += ", ";
      if (text.size() - lineStart + item.size() > width) {
        text += "\n";
        lineStart = text.size();
      }
    }
    text += item;
  }
  return text;
}

ResponseSetup prepare(const ResponseOptions& options) {
  ResponseSetup setup;
  setup.library = loadLibrary(options.library);
  std::unique_ptr<host::HostInstance> probe = createInstance(*setup.library, options.blockSize);
  setup.inputPin = choosePin(*probe, options.inputPin, false, options.library);
  setup.outputPin = choosePin(*probe, options.outputPin, true, options.library);
  const std::string inputName = probe->pinDescription(setup.inputPin)->name;
  for (const std::string& text : options.assignments) {
    PinAssignment assignment = parseAssignment(*probe, text);
    if (assignment.pin == setup.inputPin) {
      throw ToolError("the measurement drives " + quoted(inputName) + " itself; do not set it");
    }
    requireConstant(*probe->pinDescription(assignment.pin), assignment.value);
    setup.assignments.push_back(std::move(assignment));
  }
  if (!options.overlay.empty()) {
    setup.overlay = parseOverlay(*probe, options.overlay);
    if (setup.overlay.pin == setup.inputPin) {
      throw ToolError("the measurement drives " + quoted(inputName) +
                      " itself; it cannot be overlaid");
    }
    for (const PinAssignment& value : setup.overlay.values) {
      requireConstant(*probe->pinDescription(setup.overlay.pin), value.value);
    }
  } else {
    setup.overlay.values.push_back({-1, {}});
    setup.overlay.labels.push_back(setup.library->identity().identifier);
  }
  if (options.ideal &&
      ideal_designs::findIdealDesign(setup.library->identity().identifier) == nullptr) {
    throw ToolError("--ideal knows only " + idealDesignsKnown() + ", and " +
                    quoted(options.library) + " offers " +
                    quoted(setup.library->identity().identifier));
  }
  setup.settings = settingsInForce(*probe, setup, 110);
  return setup;
}

// One run of the module over `x` with the set-up's pins and `extra` (one overlay value). The
// instance stays open afterwards, so its pins can be read.
struct Run {
  std::unique_ptr<host::HostInstance> instance;
  std::vector<double> y;
  int64_t sleptBlocks = 0;
};

Run runModule(const ResponseOptions& options, const ResponseSetup& setup,
              const PinAssignment& extra, const std::vector<double>& x) {
  Run run;
  run.instance = createInstance(*setup.library, options.blockSize);
  host::HostInstance& instance = *run.instance;
  std::vector<PinAssignment> all = setup.assignments;
  if (extra.pin >= 0) all.push_back(extra);
  std::vector<PinDriver> drivers = planPins(instance, all);
  // The input streams for the whole run, so a module that sleeps on a quiet, non-streaming
  // input keeps computing; every other pin holds still.
  PinDriver* input = driverOf(drivers, setup.inputPin);
  input->value = PinValue{};
  input->status = PinStatus::Streaming;
  instance.setSampleRate(static_cast<float>(options.sampleRate));
  instance.setBlockSize(options.blockSize);
  instance.open();
  applyPins(instance, drivers);

  const size_t n = x.size();
  run.y.assign(n, 0.0);
  float* in = instance.buffer(setup.inputPin);
  const float* out = instance.buffer(setup.outputPin);
  float held = 0.0f;
  for (size_t start = 0; start < n; start += static_cast<size_t>(options.blockSize)) {
    const size_t count = std::min(static_cast<size_t>(options.blockSize), n - start);
    for (size_t k = 0; k < count; ++k) in[k] = static_cast<float>(x[start + k]);
    const bool called = instance.process(0, static_cast<int32_t>(count));
    if (called) held = out[count - 1];
    if (!called) ++run.sleptBlocks;
    for (size_t k = 0; k < count; ++k) run.y[start + k] = called ? out[k] : held;
    instance.clearRequests();
  }
  return run;
}

// Warnings about one run's output; returns whether it stayed silent.
bool judgeOutput(const std::string& label, const Run& run, std::vector<std::string>& warnings) {
  const size_t n = run.y.size();
  double total = 0.0;
  double tail = 0.0;
  for (size_t k = 0; k < n; ++k) {
    total += run.y[k] * run.y[k];
    if (k >= n - n / 8) tail += run.y[k] * run.y[k];
  }
  if (total == 0.0) warnings.push_back(label + ": the output stayed silent");
  if (run.sleptBlocks > 0) {
    warnings.push_back(label + ": the module slept through " + std::to_string(run.sleptBlocks) +
                       " blocks of the measurement");
  }
  if (!std::isfinite(total)) {
    warnings.push_back(label + ": the output is not finite (the module is unstable here)");
  } else if (total > 0.0 && tail > kUndecayedEnergyShare * total) {
    warnings.push_back(label + ": the response had not died away within " + std::to_string(n) +
                       " samples; raise --fft-size");
  }
  return total == 0.0;
}

// The measured transfer function H = Y / X on the grid; points in the output's rounding noise
// are NaN.
ResponseCurve measuredCurve(const Spectrum& xSpectrum, const std::vector<double>& y, double binHz,
                            const std::vector<double>& grid) {
  double strongest = 0.0;
  for (const std::complex<double>& bin : xSpectrum) strongest = std::max(strongest, std::abs(bin));
  const Spectrum ySpectrum = transform(y);
  Spectrum h(ySpectrum.size());
  for (size_t k = 0; k < h.size(); ++k) {
    h[k] = std::abs(xSpectrum[k]) > kExcitationFloor * strongest ? ySpectrum[k] / xSpectrum[k]
                                                                 : std::complex<double>(NAN, NAN);
  }
  double peak = 0.0;
  for (const std::complex<double>& bin : h) {
    if (std::isfinite(std::abs(bin))) peak = std::max(peak, std::abs(bin));
  }
  return sampleCurve(h, binHz, grid, peak * std::pow(10.0, -kMeasurementRangeDb / 20.0));
}

// The largest magnitude difference in dB between two curves on the same grid, over the points
// both hold within kLinearityRangeDb of the first curve's peak.
double largestDifferenceDb(const ResponseCurve& a, const ResponseCurve& b) {
  double peak = -INFINITY;
  for (double db : a.magnitudeDb) {
    if (std::isfinite(db)) peak = std::max(peak, db);
  }
  double largest = 0.0;
  for (size_t k = 0; k < a.magnitudeDb.size() && k < b.magnitudeDb.size(); ++k) {
    const double first = a.magnitudeDb[k];
    const double second = b.magnitudeDb[k];
    if (!std::isfinite(first) || first < peak - kLinearityRangeDb) continue;
    largest = std::max(largest, std::isfinite(second) ? std::fabs(first - second) : INFINITY);
  }
  return largest;
}

// The textbook response of the module's design (found by its identifier) with the settings the
// opened `instance` holds.
ResponseCurve idealCurve(const host::HostInstance& instance, const std::string& library,
                         double binHz, const std::vector<double>& grid, size_t bins) {
  auto pinValue = [&instance](int32_t pin) -> double {
    const host::PinDescription* description = instance.pinDescription(pin);
    if (description == nullptr) return 0.0;
    if (description->datatype == PinDatatype::List) return instance.listValue(pin);
    const float* samples = instance.buffer(pin);
    return samples != nullptr ? samples[0] : 0.0;
  };
  const std::string identifier = instance.library().identity().identifier;
  const ideal_designs::IdealDesign* design = ideal_designs::findIdealDesign(identifier);
  const ideal_designs::Response response =
      design != nullptr ? design->fromPins(pinValue, instance.pinCount(), instance.sampleRate())
                        : ideal_designs::Response();
  if (!response) {
    throw ToolError(quoted(library) + " does not have the pins of " + identifier +
                    "; --ideal cannot read its settings");
  }
  Spectrum ideal(bins);
  for (size_t k = 0; k < ideal.size(); ++k) ideal[k] = response(static_cast<double>(k) * binHz);
  ResponseCurve curve = sampleCurve(ideal, binHz, grid, 0.0);
  curve.ideal = true;
  return curve;
}

// A linear module's response does not depend on the level that measures it: the response is
// measured again, kQuieterLevel as loud, and compared with `measured`. Returns the warning for a
// module whose two responses differ, or an empty string.
std::string levelDependence(const ResponseOptions& options, const ResponseSetup& setup,
                            const PinAssignment& value, const std::string& label,
                            const ResponseCurve& measured, double binHz,
                            const std::vector<double>& grid) {
  const std::vector<double> quiet = excitation(options, options.levelVolts * kQuieterLevel);
  const ResponseCurve second =
      measuredCurve(transform(quiet), runModule(options, setup, value, quiet).y, binHz, grid);
  const double difference = largestDifferenceDb(measured, second);
  if (!(difference > kLinearityToleranceDb)) return {};
  char amount[64];
  if (std::isfinite(difference)) {
    std::snprintf(amount, sizeof amount, "differs by up to %.1f dB", difference);
  } else {
    std::snprintf(amount, sizeof amount, "differs (the quieter one lost it entirely)");
  }
  char text[240];
  std::snprintf(text, sizeof text,
                "%s: the response measured at %g V and at %g V %s; the module is not "
                "linear, so this shows its response at %g V only",
                label.c_str(), options.levelVolts, options.levelVolts * kQuieterLevel, amount,
                options.levelVolts);
  return text;
}

// The plot's title: the user's, or the module, method, rate and level with every setting in
// force; a caution when the response depends on the level.
std::string responseTitle(const ResponseOptions& options, const std::string& identifier,
                          const std::string& settings, bool nonlinear) {
  std::string title = options.title;
  if (title.empty()) {
    title = identifier + " response (" + options.method + ", " +
            std::to_string(options.sampleRate) + " Hz, level " +
            std::to_string(static_cast<int>(options.levelVolts)) + " V)";
    if (!settings.empty()) title += "\n" + settings;
  }
  if (nonlinear) title += "\nCaution: not linear; the response depends on the level";
  return title;
}

}  // namespace

ResponseResult measureResponse(const ResponseOptions& options) {
  checkOptions(options);
  const ResponseSetup setup = prepare(options);
  const std::string& identifier = setup.library->identity().identifier;
  ResponseResult result;
  const double rate = options.sampleRate;
  result.fromHz = options.fromHz;
  result.toHz = options.toHz > 0.0 ? options.toHz : defaultTopHz(options.sampleRate);
  result.minDb = options.minDb;
  const std::vector<double> grid = logGrid(result.fromHz, result.toHz);
  const std::vector<double> x = excitation(options, options.levelVolts);
  const Spectrum xSpectrum = transform(x);
  const double binHz = rate / static_cast<double>(x.size());

  size_t silentCurves = 0;
  const Overlay& overlay = setup.overlay;
  for (size_t v = 0; v < overlay.values.size(); ++v) {
    const std::string& label = overlay.labels[v];
    const Run run = runModule(options, setup, overlay.values[v], x);
    if (judgeOutput(label, run, result.warnings)) ++silentCurves;
    ResponseCurve measured = measuredCurve(xSpectrum, run.y, binHz, grid);
    if (v == 0 && !result.nonlinear) {
      const std::string warning =
          levelDependence(options, setup, overlay.values[v], label, measured, binHz, grid);
      result.nonlinear = !warning.empty();
      if (result.nonlinear) result.warnings.push_back(warning);
    }
    measured.label = options.ideal && overlay.values[v].pin < 0 ? "measured" : label;
    measured.group = static_cast<int32_t>(v);
    result.curves.push_back(std::move(measured));
    if (options.ideal) {
      ResponseCurve curve =
          idealCurve(*run.instance, options.library, binHz, grid, xSpectrum.size());
      curve.label = overlay.values[v].pin < 0 ? "ideal" : "ideal, " + label;
      curve.group = static_cast<int32_t>(v);
      result.curves.push_back(std::move(curve));
    }
  }
  if (silentCurves == overlay.values.size()) {
    throw ToolError("the output of " + quoted(identifier) +
                    " stayed silent: there is no response to measure");
  }
  result.title = responseTitle(options, identifier, setup.settings, result.nonlinear);
  return result;
}

int runResponse(const ResponseOptions& options) {
  // A wrong image name, a missing gnuplot and unwritable outputs are found before the
  // measurement runs. Both files are written under temporary names and renamed together at the
  // end: both or neither.
  std::string terminal;
  if (!options.plot.empty()) {
    terminal = imageTerminal(options.plot);
    requireGnuplot();
  }
  std::optional<PendingOutput> plotFile;
  std::optional<PendingOutput> csvFile;
  if (!options.plot.empty()) plotFile.emplace(options.plot);
  if (!options.csv.empty()) csvFile.emplace(options.csv);
  const ResponseResult result = measureResponse(options);
  for (const std::string& warning : result.warnings) {
    std::fprintf(stderr, "modhost: warning: %s\n", warning.c_str());
  }
  if (csvFile) writeResponseCsv(csvFile->path(), result);
  if (plotFile) plotResponse(plotFile->path(), terminal, result, options.plot);
  if (csvFile) csvFile->commit();
  if (plotFile) plotFile->commit();
  for (const ResponseCurve& curve : result.curves) {
    if (curve.ideal) continue;
    double peakDb = -INFINITY;
    double peakHz = 0.0;
    for (size_t k = 0; k < curve.magnitudeDb.size(); ++k) {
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
  return 0;
}

}  // namespace modhost
