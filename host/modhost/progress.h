// A one-line progress bar for long runs. It draws only on a terminal, and only once a run has
// taken longer than a short delay, so quick runs and redirected output stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace modhost {

bool isTerminal(std::FILE* stream);

class ProgressBar {
 public:
  // `enabled` is normally isTerminal(stream); `delaySeconds` passes before the first drawing.
  ProgressBar(std::FILE* stream, bool enabled, std::string label, int64_t total,
              double delaySeconds = 0.4);
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(int64_t done);
  // Erases the bar if it was drawn.
  void finish();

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
  bool drawn = false;
};

}  // namespace modhost
