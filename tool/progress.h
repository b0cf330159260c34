// A one-line progress bar for long runs. It draws only on a terminal, and only once a run has
// taken longer than a short delay, so quick runs and redirected output stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace modhost {

bool isTerminal(std::FILE* stream);
// The width of the terminal `stream` writes to; else $COLUMNS; else 80.
int terminalColumns(std::FILE* stream);

class ProgressBar {
 public:
  // `enabled` is normally isTerminal(stream); `delaySeconds` passes before the first drawing.
  // The line fits `columns` (0: the terminal's width) and shows the time elapsed and left.
  ProgressBar(std::FILE* stream, bool enabled, std::string label, int64_t total,
              double delaySeconds = 0.4, int columns = 0);
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(int64_t done);
  // Erases the bar if it was drawn.
  void finish();
  // The line drawn after `elapsedSeconds` with `done` of the total done.
  std::string line(int64_t done, double elapsedSeconds) const;

 private:
  using Clock = std::chrono::steady_clock;
  void draw(int64_t done);

  std::FILE* out;
  bool enabled;
  std::string label;
  int64_t total;
  Clock::time_point start;
  Clock::time_point lastDraw;
  std::chrono::duration<double> delay;
  int columns;
  size_t drawnLength = 0;
  bool drawn = false;
};

}  // namespace modhost
