// modhost: inspect, render and measure module libraries from a terminal.
//
// Each subcommand is declared by one add...Command function below, which binds its options and
// runs the command when CLI11 selects it; the work itself lives in the file of the same name in
// tool/commands/, tool/validate/ (validate) or tool/lv2/ (lv2_bundle).
// Failures a user can cause end as one line "modhost: <problem>" and exit status 1; command-line
// mistakes end as one such line too, naming the fix where there is a likely one, with status 2.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/host_interface.h"
#include "tool/commands/demo.h"
#include "tool/commands/info.h"
#include "tool/commands/render.h"
#include "tool/commands/response.h"
#include "tool/lv2/lv2_bundle.h"
#include "tool/process_cleanup.h"
#include "tool/suggest.h"
#include "tool/tool_error.h"
#include "tool/validate/validate.h"

#ifndef MODHOST_LIBRARY_DIR
// Used by demo as its library directory when installedFilesDirectory() returns empty. "." is the
// working directory.
#define MODHOST_LIBRARY_DIR "."
#endif
#ifndef MODHOST_VERSION
// Printed by --version ahead of the host interface number.
#define MODHOST_VERSION "unknown"
#endif

namespace {

// Command-line mistakes exit with 2, and failures while a command runs exit with 1, so scripts can
// tell the two apart.
constexpr int kUsageError = 2;

// Declared ahead of its definition because addDemoCommand passes it to runDemo, which runs its own
// modhost command lines through this same parser.
int runModhost(const std::vector<std::string>& arguments);

// A number option's check. Its message says what the option needs ("--length must be more than
// 0 seconds, not '0'"); CLI11 puts the option's name in front.
CLI::Validator needs(const std::string& need, std::function<bool(double)> accept,
                     bool wholeNumber = false) {
  // A CLI11 validator returns an empty string to accept and a message to reject. The second
  // argument, `need`, is the validator's description.
  return CLI::Validator(
      [need, accept, wholeNumber](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        // The whole text must be one number. "12abc" stops strtod at 'a', an empty text is refused
        // before strtod's 0 can count, and "inf" and "nan" parse but fail isfinite.
        bool number = !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
        if (wholeNumber)
          number = number && text.find_first_not_of("0123456789") == std::string::npos;
        if (number && accept(value)) return {};
        return "must be " + need + ", not '" + text + "'";
      },
      need);
}

// Builds the list the message names. {"impulse", "sweep"} gives "impulse or sweep", three words
// give "a, b or c", and one word stands alone.
CLI::Validator oneOf(const std::vector<std::string>& words) {
  std::string need;
  for (size_t k = 0; k < words.size(); ++k) {
    need += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + words[k];
  }
  return CLI::Validator(
      [need, words](std::string& text) -> std::string {
        for (const std::string& word : words) {
          // The match is exact and case-sensitive: "Sweep" is refused.
          if (text == word) return {};
        }
        return "must be " + need + ", not '" + text + "'";
      },
      need);
}

// Both helpers put the unit into the message, e.g. "must be more than 0 seconds, not '0'".
CLI::Validator moreThanZero(const std::string& unit) {
  return needs("more than 0 " + unit, [](double value) { return value > 0.0; });
}

CLI::Validator zeroOrMore(const std::string& unit) {
  return needs("0 or more " + unit, [](double value) { return value >= 0.0; });
}

// Formats the need without decimals. wholeNumberFrom(1000, 768000, "of Hz") gives "a whole number
// of Hz from 1000 to 768000". An empty unit adds no blank, giving "a whole number from 1 to 10".
CLI::Validator wholeNumberFrom(double lowest, double highest, const std::string& unit) {
  char text[80];
  std::snprintf(text, sizeof text, "a whole number %s%sfrom %.0f to %.0f", unit.c_str(),
                unit.empty() ? "" : " ", lowest, highest);
  // With wholeNumber set, "2.5" fails the digits test before the range is checked.
  return needs(
      text, [=](double value) { return value >= lowest && value <= highest; }, true);
}

// A seed as validate prints it: decimal, or hexadecimal after 0x.
CLI::Validator seedNumber() {
  const std::string need = "a whole number (decimal, or hexadecimal after 0x)";
  return CLI::Validator(
      [need](std::string& text) -> std::string {
        uint64_t seed = 0;
        // Accepts exactly the texts parseSeed reads. The option still keeps the text, and the seed
        // is parsed again where it is used.
        if (modhost::parseSeed(text, &seed)) return {};
        return "must be " + need + ", not '" + text + "'";
      },
      need);
}

// One of validate's checks; a misspelt name is answered with the nearest.
CLI::Validator checkName() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The check names are fetched on every check, and the message adds the nearest name
        // through didYouMean.
        const std::vector<std::string> names = modhost::validateCheckNames();
        if (std::find(names.begin(), names.end(), text) != names.end()) return {};
        return "names no check: '" + text + "'" + modhost::didYouMean(text, names) +
               " (modhost validate --list shows them)";
      },
      "CHECK");
}

// Sample rates modhost accepts: from the lowest anyone uses to well above the highest.
const CLI::Validator kRate = wholeNumberFrom(1000, 768000, "of Hz");
// A block holds from 1 to 65536 samples; createInstance sizes the Audio buffers to match.
const CLI::Validator kBlock = wholeNumberFrom(1, 65536, "of samples");

void addInfoCommand(CLI::App& app, int& status) {
  // The option writes into a string held by a shared pointer. The callback runs during app.parse,
  // after this function has returned, and its copy of the pointer keeps the string alive. `status`
  // is runModhost's local and outlives the parse.
  auto library = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("info", "Print a library's identity and its pins");
  command->add_option("LIB", *library, "Module library (.so)")->required();
  command->callback([library, &status] { status = modhost::runInfo(*library); });
}

void addRenderCommand(CLI::App& app, int& status) {
  // Every option of the subcommand writes into this one options struct, which the callback hands
  // to runRender.
  auto options = std::make_shared<modhost::RenderOptions>();
  CLI::App* command = app.add_subcommand(
      "render", "Run one instance over a signal and write its audio output(s) to a sound file");
  command->add_option("LIB", options->library, "Module library (.so)")->required();
  command
      ->add_option("-o,--output", options->output,
                   "Sound file to write: .wav (32-bit float), .aiff, .flac or .ogg")
      ->required();
  // --set may be repeated. allow_extra_args(false) makes each occurrence take exactly one word, so
  // in "--set A=1 B=2" the word "B=2" is not taken as a second assignment.
  command
      ->add_option("--set", options->assignments,
                   "Drive a pin: \"NAME=VALUE\"; VALUE is a list item (text or number), volts, "
                   "a generator (sine|saw|square[:FREQ[:LEVEL[:OFFSET]]], "
                   "noise[:LEVEL[:OFFSET]], sweep[:FROM:TO[:LEVEL[:OFFSET]]]) or a sound file")
      ->allow_extra_args(false);
  command->add_option("-i,--input", options->input,
                      std::string("Drive the main (first audio) input; default: the test signal ") +
                          modhost::kBuiltInTestSignal);
  // There is no capture_default_str here, because the default depends on the sound files given.
  command
      ->add_option("-r,--rate", options->sampleRate,
                   "Sample rate in Hz (default: the sound files' rate, else 44100)")
      ->check(kRate);
  command->add_option("-b,--block", options->blockSize, "Block size in samples")
      ->check(kBlock)
      ->capture_default_str();
  command
      ->add_option("-l,--length", options->seconds,
                   "Seconds to render (default: the longest sound file, else 3)")
      ->check(moreThanZero("seconds"));
  command
      ->add_option("--tail", options->tailSeconds,
                   "Then let the main input fall silent (Static) for this many seconds")
      ->check(zeroOrMore("seconds"));
  command
      ->add_option("--output-pin", options->outputPins,
                   "Audio output to record (repeatable; default: every audio output)")
      ->allow_extra_args(false);
  // The flag binds to no variable; each occurrence switches the progress bar off.
  command->add_flag("-q,--quiet", "No progress bar")->each([options](const std::string&) {
    options->showProgress = false;
  });
  // Runs only when render is the chosen subcommand; runRender's return value becomes the exit
  // status.
  command->callback([options, &status] { status = modhost::runRender(*options); });
}

void addResponseCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::ResponseOptions>();
  CLI::App* command = app.add_subcommand(
      "response", "Measure the magnitude and phase response; plot it (gnuplot PNG) or write CSV");
  command->add_option("LIB", options->library, "Module library (.so)")->required();
  command->add_option("-o,--output", options->plot, "Plot to write: .png or .svg");
  command->add_option("--csv", options->csv, "CSV file to write");
  command
      ->add_option("--set", options->assignments,
                   "Set a pin: \"NAME=VALUE\" (a list item or a constant in volts)")
      ->allow_extra_args(false);
  command->add_option("--overlay", options->overlay,
                      "One curve per value: \"NAME=v1,v2,...\" (e.g. \"Filter Stages=1,2,4,8\")");
  command->add_flag(
      "--ideal", options->ideal,
      "Overlay the textbook response of the module's design (modules with one: KR_Cascadix2)");
  command->add_option("--method", options->method, "impulse or sweep")
      ->check(oneOf({"impulse", "sweep"}))
      ->capture_default_str();
  command->add_option("-r,--rate", options->sampleRate, "Sample rate in Hz")
      ->check(kRate)
      ->capture_default_str();
  command->add_option("-b,--block", options->blockSize, "Block size in samples")
      ->check(kBlock)
      ->capture_default_str();
  // Rounding log2 to a whole exponent and raising 2 to it must give the value back. 4096 has log2
  // exactly 12 and passes; 3000 has log2 ≈ 11.55, which rounds to 12 and gives 4096, not 3000.
  // Whole-number mode refuses "4096.0".
  command->add_option("--fft-size", options->fftSize, "Samples measured (a power of two)")
      ->check(needs(
          "a power of two from 1024 to 4194304",
          [](double value) {
            return value >= 1024 && value <= 4194304 &&
                   std::exp2(std::round(std::log2(value))) == value;
          },
          true))
      ->capture_default_str();
  command->add_option("--from", options->fromHz, "Lowest frequency shown (Hz)")
      ->check(moreThanZero("Hz"))
      ->capture_default_str();
  // There is no shown default, because it falls back to the rate-dependent limit the help text
  // names.
  command
      ->add_option("--to", options->toHz,
                   "Highest frequency shown (Hz; default: 20000 or rate / 2)")
      ->check(moreThanZero("Hz"));
  command->add_option("--level", options->levelVolts, "Peak of the impulse or sweep in volts")
      ->check(moreThanZero("V"))
      ->capture_default_str();
  command->add_option("--input-pin", options->inputPin, "Audio input to drive (default: first)");
  command->add_option("--output-pin", options->outputPin,
                      "Audio output to measure (default: first)");
  command->add_option("--title", options->title, "Plot title");
  // Any negative number passes; 0 and positive numbers are refused.
  command->add_option("--min-db", options->minDb, "Lowest magnitude the plot shows")
      ->check(needs("a number of dB below 0", [](double value) { return value < 0.0; }))
      ->capture_default_str();
  command->callback([options, &status] { status = modhost::runResponse(*options); });
}

void addDemoCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::DemoOptions>();
  // An installed modhost demonstrates the libraries installed beside it.
  const std::string installed = modhost::installedFilesDirectory();
  // Runs whenever the parser is built, whatever command is given. capture_default_str on
  // --libraries shows the directory chosen here in the help.
  options->libraryDirectory = installed.empty() ? MODHOST_LIBRARY_DIR : installed;
  CLI::App* command = app.add_subcommand(
      "demo", "Render and measure both libraries of this build, printing each command it runs");
  command->add_option("--out", options->outputDirectory, "Directory for the files")
      ->capture_default_str();
  command
      ->add_option("--libraries", options->libraryDirectory,
                   "Directory holding libbiquad_cascade.so and libstep_quantizer.so")
      ->capture_default_str();
  // runDemo gets runModhost, so every command it prints is parsed and run exactly as if typed.
  command->callback([options, &status] { status = modhost::runDemo(*options, runModhost); });
}

void addValidateCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::ValidateOptions>();
  CLI::App* command = app.add_subcommand(
      "validate", "Drive a module library as a hostile host and report every check");
  command->add_option("LIB", options->libraryPath, "Module library (.so)");
  // With an empty unit, the message reads "must be a whole number from 1 to 10".
  command->add_option("--strictness", options->strictness, "1..10: case counts and ranges")
      ->check(wholeNumberFrom(1, 10, ""))
      ->capture_default_str();
  command->add_option("--seed", options->seed, "Run seed (default: from the clock, printed)")
      ->check(seedNumber());
  command
      ->add_option("--seconds", options->seconds,
                   "Extra time in seconds for more random cases, spread over the checks")
      ->check(zeroOrMore("seconds"));
  // "--only a,b" gives two entries, and checkName checks each piece.
  command->add_option("--only", options->only, "Run only these checks (see --list)")
      ->delimiter(',')
      ->check(checkName());
  command
      ->add_option("--case-seed", options->caseSeed,
                   "With one --only check: run just the case with this seed")
      ->check(seedNumber());
  command
      ->add_option("--timeout", options->timeoutSeconds,
                   "Seconds a check may run before its process is killed and the check fails")
      ->check(moreThanZero("seconds"))
      ->capture_default_str();
  command->add_flag("--in-process", options->inProcess,
                    "Run checks in this process instead of one child process per check");
  command->add_flag("--list", options->listChecks, "List the checks and exit");
  // These checks span several options, so they run in the callback. The CLI errors thrown here
  // leave app.parse as ParseErrors and end in usageProblem with status 2; "--case-seed: needs
  // exactly one --only check" is printed as "--case-seed needs exactly one --only check".
  command->callback([options, &status] {
    // LIB is optional only for --list, so its absence is a command-line mistake here.
    if (!options->listChecks && options->libraryPath.empty()) throw CLI::RequiredError("LIB");
    if (!options->caseSeed.empty() && options->only.size() != 1) {
      throw CLI::ValidationError("--case-seed", "needs exactly one --only check");
    }
    status = modhost::runValidate(*options);
  });
}

void addLv2Command(CLI::App& app, int& status) {
  auto options = std::make_shared<modhost::Lv2Options>();
  CLI::App* command = app.add_subcommand(
      "lv2", "Write an LV2 bundle that runs the library as a plug-in in 64-bit LV2 hosts");
  command->add_option("LIB", options->library, "Module library (.so)")->required();
  command->add_option("--out", options->outputDirectory,
                      "Bundle directory to write (default: ./modhost-ID.lv2)");
  command->add_flag("--install", options->install, "Write the bundle into ~/.lv2");
  command->add_flag("--native", options->native,
                    "The module's native 64-bit plug-in (KR_Cascadix2, pw:Quantizer), in process");
  command->callback([options, &status] {
    // Errors from writing the bundle are thrown and reach runModhost's handlers; they are not
    // returned as a status.
    const modhost::Lv2Bundle bundle = modhost::writeLv2Bundle(*options);
    for (const modhost::Lv2Bundle::Plugin& plugin : bundle.plugins) {
      // Prints one line per plug-in (URI and port count), then the bundle directory indented under
      // them.
      std::printf("%s (%zu ports)\n", plugin.uri.c_str(), plugin.ports);
    }
    std::printf("  bundle %s\n", bundle.directory.c_str());
    status = 0;
  });
}

// The order here is the order every message lists the commands in. These words are also the
// candidates for a misspelt command, so they must match the names given to add_subcommand.
const char* const kCommands[] = {"info", "render", "response", "validate", "demo", "lv2"};

// "info, render, ... and lv2" (or "... or lv2"), so every message lists the same commands.
std::string commandList(const char* lastJoin) {
  std::string text;
  const size_t count = std::size(kCommands);
  // With six commands, commandList("and") gives "info, render, response, validate, demo and lv2".
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) text += k + 1 == count ? std::string(" ") + lastJoin + " " : ", ";
    text += kCommands[k];
  }
  return text;
}

// Every long and short name of `command`'s options ("--length", "-l").
std::vector<std::string> optionNames(const CLI::App& command) {
  // "--help" is always offered as a candidate. CLI11 keeps option names without their dashes, so
  // the dashes are added here.
  std::vector<std::string> names = {"--help"};
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// CLI11's complaint rewritten as one line that names the mistake and, where it can, the fix.
std::string usageProblem(const CLI::App& app, const CLI::ParseError& error,
                         const std::vector<std::string>& arguments) {
  const std::string text = error.what();
  // get_subcommands lists the subcommands the parse reached. When there is one, the fix points at
  // that command's help instead of the top-level help.
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  const CLI::App* command = chosen.empty() ? nullptr : chosen.front();
  const std::string commandName = command != nullptr ? command->get_name() : "";
  const std::string help =
      command != nullptr ? "modhost " + commandName + " --help" : "modhost --help";
  // The parse reached no command, and a RequiredError signals it: require_subcommand(1) found
  // none. Three cases follow. There is no word at all; the first word is a dash option placed
  // before any command; or the first word is an unknown command, answered with the nearest command
  // name.
  if (command == nullptr && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    const std::vector<std::string> commands(std::begin(kCommands), std::end(kCommands));
    if (arguments.empty()) {
      return "a command is needed: " + commandList("or") + " (modhost --help)";
    }
    const std::string& word = arguments.front();
    // rfind at position 0 is a starts-with test: "-x" and "--foo" both count.
    if (word.rfind("-", 0) == 0) {
      return "unknown option " + modhost::quoted(word) + " before the command" +
             modhost::didYouMean(word, {"--help", "--version"}) + " (the commands are " +
             commandList("and") + ")";
    }
    return "unknown command " + modhost::quoted(word) + "; the commands are " + commandList("and") +
           modhost::didYouMean(word, commands);
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && command != nullptr) {
    // The words nobody took, as the message lists them after its colon.
    std::vector<std::string> extras;
    // Takes the words after the message's first ": ". Inserting each at the front reverses their
    // order, so the loop below looks at the last listed word first, and extras.front() is the last
    // listed.
    std::istringstream words(text.substr(text.find(": ") + 2));
    for (std::string word; words >> word;) extras.insert(extras.begin(), word);
    for (const std::string& extra : extras) {
      // Skips words that are not options: plain values and a lone "-".
      if (extra.size() < 2 || extra[0] != '-') continue;
      // "--lenght=3" is compared as "--lenght", so the suggestion is made against option names
      // alone.
      const std::string name = extra.substr(0, extra.find('='));
      return "unknown option " + modhost::quoted(name) + " for " + commandName +
             modhost::didYouMean(name, optionNames(*command)) + " (" + help + " lists them)";
    }
    // No stray word looked like an option, so a value was probably split at a blank, as with
    // --title My Plot, which leaves "Plot" over.
    return "unexpected argument " + modhost::quoted(extras.empty() ? "" : extras.front()) +
           " for " + commandName + "; a value with blanks needs quotes (" + help + ")";
  }
  // CLI11 writes many errors as "OPTION: message"; the part before the first ": " is taken as the
  // option.
  const size_t colon = text.find(": ");
  const std::string option = colon == std::string::npos ? "" : text.substr(0, colon);
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr && colon != std::string::npos) {
    // Drops the colon: "--length: must be more than 0 seconds, not '0'" becomes "--length must be
    // more than 0 seconds, not '0'".
    return option + " " + text.substr(colon + 2);
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && !option.empty()) {
    return option + " was given more than once; give it once (" + help + ")";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // A RequiredError inside a command is prefixed with the command's name, e.g. "validate: ", and
    // oneLine keeps it to a single line.
    return (commandName.empty() ? "" : commandName + ": ") + modhost::oneLine(text) + " (" + help +
           ")";
  }
  return modhost::oneLine(text) + " (" + help + ")";
}

int runModhost(const std::vector<std::string>& arguments) {
  CLI::App app{"modhost: inspect, render and measure module libraries"};
  // The parse fails unless one subcommand is named. A bare "modhost" therefore reaches
  // usageProblem with no command chosen.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("modhost ") + MODHOST_VERSION +
                                        " (host interface " + std::to_string(kInterfaceVersion) +
                                        ")");
  // Set by the callback of whichever command runs; help and version return before it is read.
  int status = 0;
  addInfoCommand(app, status);
  addRenderCommand(app, status);
  addResponseCommand(app, status);
  addDemoCommand(app, status);
  addValidateCommand(app, status);
  addLv2Command(app, status);

  std::vector<char*> argv;
  // parse(argc, argv) skips the first entry as main's argv does, so a program name is put first.
  // The pointers point into `program` and `words`, which live until the parse is over.
  std::string program = "modhost";
  argv.push_back(program.data());
  std::vector<std::string> words = arguments;
  for (std::string& word : words) argv.push_back(word.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
        dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr ||
        dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr) {
      // Help and version are not mistakes: app.exit prints them and returns their own exit code.
      return app.exit(e);
    }
    // A command that ends the parse on purpose (RuntimeError) chooses its own status.
    if (dynamic_cast<const CLI::RuntimeError*>(&e) != nullptr) return e.get_exit_code();
    // Flushes what a command already printed, so it comes out before the error line when both
    // streams go to one terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "modhost: %s\n", usageProblem(app, e, arguments).c_str());
    return kUsageError;
  } catch (const modhost::ToolError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "modhost: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "modhost: unexpected failure: %s\n", modhost::oneLine(e.what()).c_str());
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  modhost::installCleanup();
  // argv[0] is dropped because runModhost puts its own program name first. installCleanup comes
  // before the run, and endingAsMeant after it, on the normal return path.
  const int status = runModhost(std::vector<std::string>(argv + 1, argv + argc));
  modhost::endingAsMeant();
  return status;
}
