/*
 * Draws the bar that progress.h declares by rewriting one line in place with a carriage return.
 * update() decides whether to draw, holding back until the start delay has passed and then
 * redrawing at most every 0.1 s; draw() writes the line and sets drawn; finish(), also run by the
 * destructor, blanks the line only when drawn is set.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>

namespace modhost {
namespace {
constexpr int kBarWidth = 32;
constexpr double kRedrawSeconds = 0.1;
}  // namespace

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// A total of 0 or less is raised to 1, so the division in draw() never divides by zero.
ProgressBar::ProgressBar(std::FILE* stream, bool enabled, std::string label, int64_t total,
                         double delaySeconds)
    : out(stream),
      enabled(enabled),
      label(std::move(label)),
      total(std::max<int64_t>(total, 1)),
      start(Clock::now()),
      lastDraw(start),
      delay(delaySeconds) {}

void ProgressBar::update(int64_t done) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  if (now - start < delay) return;
  // A done that has reached total always draws, so the last drawing shows 100% even inside the
  // redraw interval.
  if (drawn && now - lastDraw < std::chrono::duration<double>(kRedrawSeconds) && done < total) {
    return;
  }
  lastDraw = now;
  draw(done);
}

void ProgressBar::draw(int64_t done) {
  const double fraction =
      std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  std::fprintf(out, "\r%s [%s] %3d%%", label.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100.0));
  std::fflush(out);
  drawn = true;
}

void ProgressBar::finish() {
  if (!drawn) return;
  // The line is label, " [", 32 bar characters, "] ", three digits and "%", which makes label + 40
  // characters, so this many spaces covers the widest bar.
  const std::string blank(label.size() + kBarWidth + 8, ' ');
  std::fprintf(out, "\r%s\r", blank.c_str());
  std::fflush(out);
  drawn = false;
}

}  // namespace modhost
