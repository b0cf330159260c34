/*
 * Creates output files that appear whole or not at all. The PendingOutput constructor resolves the
 * target's symbolic links and picks a mode. A regular or absent destination gets a hidden
 * temporary file beside it that commit renames over it. Any other existing file gets a temporary
 * file in the temporary directory that commit copies into it. Each temporary file is registered
 * with the cleanup table until it is committed or destroyed, so a signal or an exit can remove it.
 */
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process_cleanup.h"
#include "tool_error.h"

namespace modhost {
namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeps the root for paths directly under it: "/x" gives "/", "a/b" gives "a" and "b" gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A path ending in '/' gives an empty name, which the constructor treats as a directory.
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void cannotWrite(const std::string& target, const std::string& reason) {
  throw ToolError("cannot write " + quoted(target) + ": " + reason);
}

// The path `target` finally names, its symbolic links followed (a link that names nothing yet
// names the file to be made).
std::string followLinks(const std::string& target) {
  std::string path = target;
  // Follows at most 41 links in a chain before giving up with ELOOP, so a cycle of links cannot
  // loop forever.
  for (int hop = 0; hop <= 40; ++hop) {
    struct stat link {};
    // A failed lstat (the file does not exist yet) also ends the walk, so a dangling link resolves
    // to the path it points at.
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    char text[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), text, sizeof text - 1);
    if (length < 0) cannotWrite(target, std::strerror(errno));
    const std::string next(text, static_cast<size_t>(length));
    // A relative link target is relative to the directory holding the link, not to the working
    // directory.
    path = next[0] == '/' ? next : directoryOf(path) + "/" + next;
  }
  cannotWrite(target, std::strerror(ELOOP));
}

std::string temporaryDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

bool writeAll(int descriptor, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(descriptor, bytes, count);
    // A write interrupted by a signal is retried. A zero-byte write counts as a failure so the
    // loop cannot spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

PendingOutput::PendingOutput(const std::string& target) : targetPath(target) {
  if (nameOf(target).empty()) cannotWrite(target, "it is a directory");
  destinationPath = followLinks(target);
  struct stat existing {};
  if (stat(destinationPath.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) cannotWrite(target, "it is a directory");
    // An existing device or FIFO must be written into, not renamed over. An absent destination
    // keeps writeThrough false.
    writeThrough = !S_ISREG(existing.st_mode);
  }
  const std::string name = nameOf(destinationPath);
  // The hidden name beside the destination keeps the later rename on one filesystem, where it
  // replaces the file in a single step.
  std::string pattern = writeThrough
                            ? temporaryDirectory() + "/modhost-" + name + ".partial-XXXXXX"
                            : directoryOf(destinationPath) + "/." + name + ".partial-XXXXXX";
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) cannotWrite(target, std::strerror(errno));
  // The finished file gets the permissions a newly created one would have, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  close(descriptor);
  temporaryPath = pattern;
  // From here until forget, a signal or an exit removes the temporary file.
  slot = coverPendingPath(temporaryPath.c_str());
}

PendingOutput::~PendingOutput() {
  // An output never committed is discarded. After a successful rename the temporary path no longer
  // exists.
  if (!committed) std::remove(temporaryPath.c_str());
  forget();
}

void PendingOutput::forget() {
  uncoverPendingPath(slot);
  slot = -1;
}

// A device or a FIFO is opened as it is (opening a FIFO waits for its reader) and given the
// finished file's bytes. A reader that goes away early makes the write fail with EPIPE, reported
// like any other failure, instead of ending modhost with SIGPIPE.
void PendingOutput::copyIntoDestination() {
  const int source = open(temporaryPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) cannotWrite(targetPath, std::strerror(errno));
  const int sink = open(destinationPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (sink < 0) {
    const int error = errno;
    close(source);
    cannotWrite(targetPath, std::strerror(error));
  }
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    const ssize_t got = read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    if (!writeAll(sink, buffer, static_cast<size_t>(got))) {
      error = errno;
      break;
    }
  }
  // A failed close can be the first report of a lost write, so it counts unless an earlier error
  // is already recorded.
  if (close(sink) != 0 && error == 0) error = errno;
  close(source);
  // The previous SIGPIPE disposition is restored only after both descriptors are closed.
  sigaction(SIGPIPE, &previous, nullptr);
  if (error != 0) cannotWrite(targetPath, std::strerror(error));
}

void PendingOutput::commit() {
  try {
    if (writeThrough) {
      copyIntoDestination();
    } else if (std::rename(temporaryPath.c_str(), destinationPath.c_str()) != 0) {
      cannotWrite(targetPath, std::strerror(errno));
    }
  } catch (const ToolError&) {
    std::remove(temporaryPath.c_str());
    forget();
    committed = true;
    throw;
  }
  // The copied temporary file is no longer needed. On the rename path it has become the
  // destination.
  if (writeThrough) std::remove(temporaryPath.c_str());
  committed = true;
  forget();
}

}  // namespace modhost
