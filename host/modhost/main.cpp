// modhost: inspect, render and measure module libraries from a terminal.
//
// Each subcommand is declared by one add...Command function below, which binds its options and
// runs the command when CLI11 selects it; the work itself lives in the file of the same name.
// Failures a user can cause end as one line "modhost: <problem>" and exit status 1; command-line
// mistakes print CLI11's message and exit with status 2.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo.h"
#include "info.h"
#include "output_file.h"
#include "render.h"
#include "response.h"
#include "tool_error.h"
#include "validate.h"

#ifndef MODHOST_LIBRARY_DIR
// The default directory the demo searches for libraries when the build defines no other.
#define MODHOST_LIBRARY_DIR "."
#endif

namespace {

constexpr int kUsageError = 2;

// Declared ahead of the add functions because addDemoCommand hands it to runDemo, which re-enters
// the command line for each step.
int runModhost(const std::vector<std::string>& arguments);

void addInfoCommand(CLI::App& app, int& status) {
  // The storage bound to the option must outlive this function, since parse fills it and the
  // callback reads it later.
  auto library = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("info", "Print a library's identity and its pins");
  command->add_option("LIB", *library, "Module library (.so)")->required();
  // Runs only when CLI11 selects "info"; its result becomes the process status through the shared
  // reference.
  command->callback([library, &status] { status = modhost::runInfo(*library); });
}

void addRenderCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::RenderOptions>();
  CLI::App* command = app.add_subcommand(
      "render", "Run one instance over a signal and write its audio output(s) to a WAV file");
  command->add_option("LIB", options->library, "Module library (.so)")->required();
  command->add_option("-o,--output", options->output, "WAV file to write (32-bit float)")
      ->required();
  command
      ->add_option("--set", options->assignments,
                   "Drive a pin: \"NAME=VALUE\"; VALUE is a list item (text or number), volts, "
                   "a generator (sine|saw|square[:FREQ[:LEVEL[:OFFSET]]], "
                   "noise[:LEVEL[:OFFSET]], sweep[:FROM:TO[:LEVEL[:OFFSET]]]) or a sound file")
      ->allow_extra_args(false);
  command->add_option("-i,--input", options->input,
                      std::string("Drive the main (first audio) input; default: the test signal ") +
                          modhost::kBuiltInTestSignal);
  command
      ->add_option("-r,--rate", options->sampleRate,
                   "Sample rate in Hz (default: the sound files' rate, else 44100)")
      ->check(CLI::PositiveNumber);
  command->add_option("-b,--block", options->blockSize, "Block size in samples")
      ->capture_default_str();
  command
      ->add_option("-l,--length", options->seconds,
                   "Seconds to render (default: the longest sound file, else 3)")
      ->check(CLI::NonNegativeNumber);
  command
      ->add_option("--tail", options->tailSeconds,
                   "Then let the main input fall silent (Static) for this many seconds")
      ->check(CLI::NonNegativeNumber);
  command
      ->add_option("--output-pin", options->outputPins,
                   "Audio output to record (repeatable; default: every audio output)")
      ->allow_extra_args(false);
  // quiet has no bound variable; each occurrence clears showProgress, which otherwise keeps
  // RenderOptions' default.
  command->add_flag("-q,--quiet", "No progress bar")->each([options](const std::string&) {
    options->showProgress = false;
  });
  command->callback([options, &status] { status = modhost::runRender(*options); });
}

void addResponseCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::ResponseOptions>();
  CLI::App* command = app.add_subcommand(
      "response", "Measure the magnitude and phase response; plot it (gnuplot PNG) or write CSV");
  command->add_option("LIB", options->library, "Module library (.so)")->required();
  command->add_option("-o,--output", options->plot, "PNG plot to write");
  command->add_option("--csv", options->csv, "CSV file to write");
  command
      ->add_option("--set", options->assignments,
                   "Set a pin: \"NAME=VALUE\" (a list item or a constant in volts)")
      ->allow_extra_args(false);
  command->add_option("--overlay", options->overlay,
                      "One curve per value: \"NAME=v1,v2,...\" (e.g. \"Filter Stages=1,2,4,8\")");
  command->add_flag("--ideal", options->ideal,
                    "KR_Cascadix2 only: overlay the textbook response of the designed cascade");
  command->add_option("--method", options->method, "impulse or sweep")
      ->check(CLI::IsMember({"impulse", "sweep"}))
      ->capture_default_str();
  command->add_option("-r,--rate", options->sampleRate, "Sample rate in Hz")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  command->add_option("-b,--block", options->blockSize, "Block size in samples")
      ->capture_default_str();
  command->add_option("--fft-size", options->fftSize, "Samples measured (a power of two)")
      ->capture_default_str();
  command->add_option("--from", options->fromHz, "Lowest frequency shown (Hz)")
      ->capture_default_str();
  command->add_option("--to", options->toHz,
                      "Highest frequency shown (Hz; default: 20000 or rate / 2)");
  command->add_option("--level", options->levelVolts, "Peak of the impulse or sweep in volts")
      ->capture_default_str();
  command->add_option("--input-pin", options->inputPin, "Audio input to drive (default: first)");
  command->add_option("--output-pin", options->outputPin,
                      "Audio output to measure (default: first)");
  command->add_option("--title", options->title, "Plot title");
  command->add_option("--min-db", options->minDb, "Lowest magnitude the plot shows")
      ->capture_default_str();
  command->callback([options, &status] { status = modhost::runResponse(*options); });
}

void addDemoCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::DemoOptions>();
  // Set before the option is added so that capture_default_str shows it in the help text.
  options->libraryDirectory = MODHOST_LIBRARY_DIR;
  CLI::App* command = app.add_subcommand(
      "demo", "Render and measure both libraries of this build, printing each command it runs");
  command->add_option("--out", options->outputDirectory, "Directory for the files")
      ->capture_default_str();
  command
      ->add_option("--libraries", options->libraryDirectory,
                   "Directory holding libbiquad_cascade.so and libstep_quantizer.so")
      ->capture_default_str();
  // runDemo receives runModhost so it can run each printed command in the same process.
  command->callback([options, &status] { status = modhost::runDemo(*options, runModhost); });
}

int runModhost(const std::vector<std::string>& arguments) {
  CLI::App app{"modhost: inspect, render and measure module libraries"};
  // Exactly one subcommand must be given; none, or an unknown word, is a parse error with status
  // 2.
  app.require_subcommand(1);
  // Each add function captures this by reference, and callbacks run inside parse, before the
  // function returns.
  int status = 0;
  addInfoCommand(app, status);
  addRenderCommand(app, status);
  addResponseCommand(app, status);
  addDemoCommand(app, status);
  // The validate subcommand binds no status here, so status stays 0 unless its own callback
  // throws.
  modhost::addValidateCommand(app);

  std::vector<char*> argv;
  std::string program = "modhost";
  argv.push_back(program.data());
  // The arguments are copied because CLI11 takes char* and the input is const. words and program
  // must stay alive through parse.
  std::vector<std::string> words = arguments;
  for (std::string& word : words) argv.push_back(word.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // app.exit prints CLI11's message (or the help text) and returns its code. A request for help
    // gives 0.
    const int code = app.exit(e);
    // A command that ends the parse on purpose (RuntimeError) chooses its own status.
    return code == 0 || e.get_name() == "RuntimeError" ? code : kUsageError;
  } catch (const modhost::ToolError& e) {
    // stdout is flushed first so that earlier output appears before the error line when both go to
    // one terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "modhost: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    // oneLine keeps the unexpected message on a single line, like every other failure report.
    std::fprintf(stderr, "modhost: unexpected failure: %s\n", modhost::oneLine(e.what()).c_str());
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any command runs, so an interrupt during any output removes its temporary
  // file.
  modhost::removePendingOutputsOnInterrupt();
  return runModhost(std::vector<std::string>(argv + 1, argv + argc));
}
