/*
 * Turns a measured response into a CSV file, or into a gnuplot script that gnuplot then draws as a
 * PNG or SVG image. findProgram locates gnuplot on PATH, and imageTerminal picks the gnuplot
 * terminal from the image's extension. responsePlotScript puts every curve's data inside the
 * script itself and draws magnitude above phase in one multiplot. plotResponse writes that script,
 * plus a capture file for gnuplot's stderr, into temporary files, then runs gnuplot with stdout
 * discarded and waits with a time limit. If no non-empty image results, it reports the first line
 * gnuplot printed; the TemporaryFile destructors remove both files on return or throw.
 */
#include "tool/plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tool/child_wait.h"
#include "tool/tool_error.h"

// posix_spawn is given this process's environment, so gnuplot sees the same variables as the tool.
extern char** environ;

namespace modhost {
namespace {

// gnuplot draws a response in well under a second; one that takes this long waits on something
// that will not come (a display, a terminal), and is stopped.
constexpr double kGnuplotSeconds = 120.0;

// Colours of successive curve groups; an ideal curve takes its measured curve's colour, dashed.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// A gnuplot double-quoted string.
std::string gnuplotString(const std::string& text) {
  // A backslash or double quote gets a backslash before it, and a newline becomes the two
  // characters \n; for example, a"b turns into "a\"b".
  std::string quotedText = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      quotedText += '\\';
      quotedText += c;
    } else if (c == '\n') {
      quotedText += "\\n";
    } else {
      quotedText += c;
    }
  }
  return quotedText + "\"";
}

// Always quoted, with inner quotes doubled, so a label containing commas or quotes stays one
// field; for example, say "hi" turns into "say ""hi""".
std::string csvField(const std::string& text) {
  std::string field = "\"";
  for (char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  return field + "\"";
}

// Non-finite values become the word NaN, so every row keeps all its columns; the printf format is
// applied only to finite values.
std::string numberOrNan(double value, const char* format) {
  if (!std::isfinite(value)) return "NaN";
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Reads gnuplot's captured stderr and returns the first line holding anything but blanks and tabs;
// an empty or unreadable file gives "no message".
std::string firstLineOf(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.find_first_not_of(" \t") != std::string::npos) return oneLine(line);
  }
  return "no message";
}

// Only the magnitudes are checked: a curve whose every magnitude is non-finite counts as having
// nothing to draw.
bool hasPoints(const ResponseCurve& curve) {
  for (double db : curve.magnitudeDb) {
    if (std::isfinite(db)) return true;
  }
  return false;
}

// mkstemp creates and opens a unique file under $TMPDIR, or /tmp when that is unset or empty. The
// destructor closes and deletes the file, and copying is disabled so no two objects ever remove
// the same file.
class TemporaryFile {
 public:
  explicit TemporaryFile(const char* pattern) : path(pattern) {
    const char* directory = std::getenv("TMPDIR");
    path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") + "/" +
           pattern;
    // mkstemp replaces the trailing XXXXXX inside path's own buffer, so afterwards path names the
    // file it created.
    descriptor = mkstemp(path.data());
    if (descriptor < 0) {
      throw ToolError("cannot create a temporary file in " + quoted(path) + ": " +
                      std::strerror(errno));
    }
  }
  ~TemporaryFile() {
    if (descriptor >= 0) close(descriptor);
    std::remove(path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  std::string path;
  int descriptor = -1;
};

}  // namespace

// Checks PATH's colon-separated entries in order, skipping empty ones, and returns the first
// directory/name that is a regular file this process may execute. With
// PATH=/usr/local/bin::/usr/bin it tries /usr/local/bin/gnuplot and then /usr/bin/gnuplot. The
// result is empty when PATH is unset or nothing matches.
std::string findProgram(const std::string& name) {
  const char* pathVariable = std::getenv("PATH");
  if (pathVariable == nullptr) return {};
  std::stringstream directories(pathVariable);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (directory.empty()) continue;
    const std::string candidate = directory + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

void requireGnuplot() {
  if (findProgram("gnuplot").empty()) {
    throw ToolError("gnuplot was not found on PATH; install gnuplot-nox, or write --csv only");
  }
}

// The text after the last dot is compared in lower case, so plot.PNG selects pngcairo.
std::string imageTerminal(const std::string& imagePath) {
  const size_t dot = imagePath.rfind('.');
  std::string extension = dot == std::string::npos ? "" : imagePath.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "png") return "pngcairo";
  if (extension == "svg") return "svg";
  throw ToolError("cannot draw " + quoted(imagePath) +
                  ": plots are PNG or SVG images; name it .png or .svg (or write --csv only)");
}

// Every row repeats its curve's label. Rows follow frequencyHz's length and read magnitudeDb and
// phaseDegrees at the same index, so those two vectors must be at least as long.
void writeResponseCsv(const std::string& path, const ResponseResult& result) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    throw ToolError("cannot write " + quoted(path) + ": " + std::strerror(errno));
  std::fprintf(file, "curve,frequency_hz,magnitude_db,phase_deg\n");
  for (const ResponseCurve& curve : result.curves) {
    const std::string label = csvField(curve.label);
    for (size_t k = 0; k < curve.frequencyHz.size(); ++k) {
      std::fprintf(file, "%s,%s,%s,%s\n", label.c_str(),
                   numberOrNan(curve.frequencyHz[k], "%.6g").c_str(),
                   numberOrNan(curve.magnitudeDb[k], "%.6f").c_str(),
                   numberOrNan(curve.phaseDegrees[k], "%.4f").c_str());
    }
  }
  // fclose flushes the buffered rows, so a failed write shows up here; the partial file is removed
  // before throwing.
  if (std::fclose(file) != 0) {
    std::remove(path.c_str());
    throw ToolError("cannot write " + quoted(path) + ": " + std::strerror(errno));
  }
}

std::string responsePlotScript(const std::string& imagePath, const std::string& terminal,
                               const ResponseResult& result) {
  std::ostringstream script;
  for (size_t c = 0; c < result.curves.size(); ++c) {
    const ResponseCurve& curve = result.curves[c];
    // Inline data blocks keep all the data in the script, so gnuplot needs no other input file.
    // Block N always belongs to curve N, even when plotCommand later skips that curve.
    script << "$curve" << c << " << EOD\n";
    for (size_t k = 0; k < curve.frequencyHz.size(); ++k) {
      script << numberOrNan(curve.frequencyHz[k], "%.6g") << ' '
             << numberOrNan(curve.magnitudeDb[k], "%.5f") << ' '
             << numberOrNan(curve.phaseDegrees[k], "%.4f") << '\n';
    }
    script << "EOD\n";
  }
  // An ideal curve is drawn as a thin black dashed line over its measured curve, so agreement
  // shows as a dashed line lying on a coloured one; only the first ideal curve enters the key.
  auto plotCommand = [&](int column) {
    std::ostringstream plot;
    plot << "plot ";
    bool idealTitled = false;
    bool first = true;
    for (size_t c = 0; c < result.curves.size(); ++c) {
      const ResponseCurve& curve = result.curves[c];
      // gnuplot refuses a curve without a single point; a silent one is left out.
      if (!hasPoints(curve)) continue;
      // The curve's group picks the colour, wrapping after ten, so group 10 reuses group 0's
      // colour.
      const char* colour = kColours[static_cast<size_t>(curve.group) % std::size(kColours)];
      plot << (first ? "" : ", \\\n     ") << "$curve" << c << " using 1:" << column
           << " with lines ";
      if (curve.ideal) {
        plot << "lc rgb \"black\" dt (5,5) lw 1 ";
      } else {
        plot << "lc rgb \"" << colour << "\" dt solid lw 2 ";
      }
      // Only the magnitude panel (column 2) carries titles, so the key lists each curve once. For
      // example, two measured curves and two ideal curves give three entries.
      if (column != 2 || (curve.ideal && idealTitled)) {
        plot << "notitle";
      } else {
        plot << "title " << gnuplotString(curve.ideal ? "ideal (textbook design)" : curve.label);
        idealTitled = idealTitled || curve.ideal;
      }
      first = false;
    }
    return plot.str();
  };
  // Both panels use fixed screen margins, so their x axes line up, and the key sits in the strip
  // to their right. The magnitude panel spans 0.43–0.90 of the height with unlabelled x ticks, and
  // the phase panel spans 0.08–0.40. In the magnitude range, minDb<* autoscales but never drops
  // below minDb. The format "%.0s%c" prints 2000 as 2k. noenhanced makes labels print literally.
  script << "set terminal " << terminal << " size 1100,820 font \"sans,10\" noenhanced\n"
         << "set output " << gnuplotString(imagePath) << "\n"
         << "set multiplot title " << gnuplotString(result.title) << "\n"
         << "set logscale x 10\n"
         << "set xrange [" << result.fromHz << ":" << result.toHz << "]\n"
         << "set xtics (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, "
            "50000, 100000, 200000)\n"
         << "set mxtics 10\n"
         << "set grid xtics mxtics ytics lc rgb \"#dddddd\"\n"
         << "set lmargin at screen 0.08\n"
         << "set rmargin at screen 0.74\n"
         << "set key at screen 0.99,0.90 right top Left reverse samplen 3 spacing 1.2\n"
         << "set tmargin at screen 0.90\n"
         << "set bmargin at screen 0.43\n"
         << "set format x \"\"\n"
         << "set ylabel \"magnitude (dB)\"\n"
         << "set yrange [" << result.minDb << "<*:*]\n"
         << plotCommand(2) << "\n"
         << "set tmargin at screen 0.40\n"
         << "set bmargin at screen 0.08\n"
         << "set format x \"%.0s%c\"\n"
         << "set xlabel \"frequency (Hz)\"\n"
         << "set ylabel \"phase (degrees, unwrapped)\"\n"
         << "set yrange [*:*]\n"
         << plotCommand(3) << "\n"
         << "unset multiplot\n";
  return script.str();
}

void plotResponse(const std::string& imagePath, const std::string& terminal,
                  const ResponseResult& result, const std::string& shownName) {
  const std::string gnuplot = findProgram("gnuplot");
  // Reached only when the search failed; requireGnuplot then throws its own message.
  if (gnuplot.empty()) requireGnuplot();
  TemporaryFile script("modhost-plot-XXXXXX");
  TemporaryFile messages("modhost-gnuplot-XXXXXX");
  const std::string text = responsePlotScript(imagePath, terminal, result);
  // A single write is made, and anything short of the whole script counts as failure.
  if (write(script.descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw ToolError("cannot write the gnuplot script " + quoted(script.path));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // gnuplot's stdout is discarded, and its stderr goes into the messages file so a failure can
  // quote its first line.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, messages.descriptor, STDERR_FILENO);
  std::string program = gnuplot;
  std::string scriptPath = script.path;
  // posix_spawn takes non-const char pointers, hence the modifiable copies.
  char* arguments[] = {program.data(), scriptPath.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, gnuplot.c_str(), &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) {
    throw ToolError("cannot run " + quoted(gnuplot) + ": " + std::strerror(spawned));
  }
  int status = 0;
  const ChildEnd end = waitForChild(child, kGnuplotSeconds, &status);
  if (end == ChildEnd::Killed || end == ChildEnd::KilledNotReaped) {
    throw ToolError("gnuplot did not finish drawing " + quoted(shownName) + " within " +
                    std::to_string(static_cast<int>(kGnuplotSeconds)) + " s and was stopped");
  }
  struct stat info {};
  // Success needs a normal exit, status 0, and a non-empty file at imagePath; an absent or empty
  // image counts as failure even after exit 0.
  const bool written = stat(imagePath.c_str(), &info) == 0 && info.st_size > 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !written) {
    throw ToolError("gnuplot could not draw " + quoted(shownName) + ": " +
                    firstLineOf(messages.path));
  }
}

}  // namespace modhost
