// Output files that are whole or absent. Each is written under a temporary name beside its target
// and renamed over it only once complete; a failure, an exception or an interrupt (SIGINT,
// SIGTERM) removes the temporary file, so no reader ever meets a half-written one.
#pragma once

#include <string>

namespace modhost {

// Makes SIGINT and SIGTERM remove every pending output before the process ends with the signal's
// usual status. Call once at start; calling again changes nothing.
void removePendingOutputsOnInterrupt();

class PendingOutput {
 public:
  // Creates the temporary file beside `target` ("DIR/.NAME.partial-XXXXXX"). Throws ToolError
  // "cannot write 'target': reason" when the directory cannot take it.
  explicit PendingOutput(const std::string& target);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& target() const { return targetPath; }
  // Where to write now; it exists, empty.
  const std::string& path() const { return temporaryPath; }
  // Renames the finished file over the target. Throws ToolError (and removes the file) when that
  // fails.
  void commit();

 private:
  void forget();

  std::string targetPath;
  std::string temporaryPath;
  int slot = -1;  // entry in the table the interrupt handler clears
  bool committed = false;
};

}  // namespace modhost
