/*
 * Draws a single self-overwriting status line using carriage returns. update decides whether to
 * redraw, line lays out the text to fit the width, draw writes it and pads over the previous line,
 * and finish erases it. draw and finish share drawn and drawnLength, so each redraw or erase
 * covers exactly what the last drawing left.
 */
#include "tool/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace modhost {
namespace {
// The bar is at most 32 characters wide; narrower than 8, it is dropped.
constexpr int kBarWidth = 32;
constexpr int kMinBarWidth = 8;
constexpr int kDefaultColumns = 80;
// At most about ten redraws per second.
constexpr double kRedrawSeconds = 0.1;

// "0:07", "12:03", "1:02:03".
std::string clockText(double seconds) {
  // Rounds to the nearest second and treats negatives as 0; 3723.4 gives "1:02:03", and 59.6 gives
  // "1:00".
  const long total = static_cast<long>(std::max(0.0, seconds) + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// The window-size query succeeds only on a terminal; otherwise $COLUMNS is used, and a missing or
// non-numeric value falls back to 80.
int terminalColumns(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const int fromEnvironment = columns != nullptr ? std::atoi(columns) : 0;
  return fromEnvironment > 0 ? fromEnvironment : kDefaultColumns;
}

// total is raised to at least 1 so line never divides by zero, and columns of 0 or less are
// measured from the stream.
ProgressBar::ProgressBar(std::FILE* stream, bool enabled, std::string label, int64_t total,
                         double delaySeconds, int columns)
    : out(stream),
      enabled(enabled),
      label(std::move(label)),
      total(std::max<int64_t>(total, 1)),
      start(Clock::now()),
      lastDraw(start),
      delay(delaySeconds),
      columns(columns > 0 ? columns : terminalColumns(stream)) {}

// Nothing is drawn before the delay has passed. After that, redraws come at most every 0.1 s,
// except that a call with done reaching total always draws, so the bar ends at 100%.
void ProgressBar::update(int64_t done) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  if (now - start < delay) return;
  if (drawn && now - lastDraw < std::chrono::duration<double>(kRedrawSeconds) && done < total) {
    return;
  }
  lastDraw = now;
  draw(done);
}

// For example, label "run", 80 columns, and 50 of 100 done after 5 s give room 79, fixed 11, and
// times "  0:05 elapsed, 0:05 left" of 25 characters. The bar is then min(32, 43) = 32 wide, half
// '#' and half '.'.
std::string ProgressBar::line(int64_t done, double elapsedSeconds) const {
  const double fraction =
      std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
  std::string times = "  " + clockText(elapsedSeconds) + " elapsed";
  if (fraction > 0.0) {
    times += ", " + clockText(elapsedSeconds * (1.0 - fraction) / fraction) + " left";
  }
  // The line stays one column short of the terminal's width, so it never wraps: the times go
  // first, then the bar narrows.
  const int room = columns - 1;
  const int fixed = static_cast<int>(label.size()) + 3 + 1 + 4;  // "label [" "] " "100%"
  if (fixed + kMinBarWidth + static_cast<int>(times.size()) > room) times.clear();
  const int barWidth = std::min(kBarWidth, room - fixed - static_cast<int>(times.size()));
  std::string text;
  if (barWidth >= kMinBarWidth) {
    std::string bar(static_cast<size_t>(fraction * barWidth), '#');
    bar.resize(static_cast<size_t>(barWidth), '.');
    text = label + " [" + bar + "] " + percent + times;
  } else {
    text = label + " " + percent;
  }
  if (static_cast<int>(text.size()) > room) text.resize(static_cast<size_t>(std::max(room, 0)));
  return text;
}

void ProgressBar::draw(int64_t done) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string text = line(done, elapsed);
  // Blanks over whatever the previous, longer line left.
  const std::string rest(drawnLength > text.size() ? drawnLength - text.size() : 0, ' ');
  std::fprintf(out, "\r%s%s", text.c_str(), rest.c_str());
  std::fflush(out);
  drawnLength = text.size();
  drawn = true;
}

// Overwrites the line with blanks and returns to its start, so later output begins on a clean
// line. Resetting drawn makes the next update draw at once instead of waiting out the redraw
// interval.
void ProgressBar::finish() {
  if (!drawn) return;
  const std::string blank(drawnLength, ' ');
  std::fprintf(out, "\r%s\r", blank.c_str());
  std::fflush(out);
  drawn = false;
  drawnLength = 0;
}

}  // namespace modhost
