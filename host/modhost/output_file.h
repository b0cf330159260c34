// Output files that are whole or absent. Each is written under a temporary name and put in place
// only once complete; a failure, an exception, an interrupt or a fatal signal removes the
// temporary file (see process_cleanup.h), so no reader ever meets a half-written one.
//
// What the output's name stands for decides how it is put in place:
//   - a regular file, or nothing yet: the temporary file is made beside it and renamed over it;
//   - a symbolic link: followed to the file it finally names, which is then treated as above, so
//     the link stays a link and the file it names is replaced whole;
//   - anything else that can be opened for writing (a device such as /dev/null, a FIFO): written
//     through, never replaced; the temporary file is made in $TMPDIR (else /tmp) and copied into
//     it once complete, so a reader of a FIFO gets the whole file or nothing.
#pragma once

#include <string>

namespace modhost {

class PendingOutput {
 public:
  // Creates the temporary file. Throws ToolError "cannot write 'target': reason" when the target
  // is a directory, its links go round in a loop, or the temporary file cannot be made.
  explicit PendingOutput(const std::string& target);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& target() const { return targetPath; }
  // Where to write now; it exists, empty.
  const std::string& path() const { return temporaryPath; }
  // Puts the finished file in place. Throws ToolError (and removes the file) when that fails.
  void commit();

 private:
  void forget();
  void copyIntoDestination();

  std::string targetPath;
  std::string destinationPath;  // the target with its symbolic links followed
  bool writeThrough = false;
  std::string temporaryPath;
  int slot = -1;  // its entry in the table the cleanup on a signal or an exit clears
  bool committed = false;
};

}  // namespace modhost
