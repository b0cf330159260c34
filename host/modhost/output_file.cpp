#include "output_file.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool_error.h"

namespace modhost {
namespace {

// The handler may only use async-signal-safe calls, so the pending paths live in fixed storage:
// a slot is filled before it is marked used and unmarked before it is reused.
constexpr int kSlots = 8;
char pendingPaths[kSlots][PATH_MAX];
volatile sig_atomic_t slotUsed[kSlots];

void removePendingAndEnd(int signalNumber) {
  for (int k = 0; k < kSlots; ++k) {
    if (slotUsed[k] != 0) unlink(pendingPaths[k]);
  }
  // Ends with the signal itself, so the caller sees the usual status (128 + signal).
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

int claimSlot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int k = 0; k < kSlots; ++k) {
    if (slotUsed[k] != 0) continue;
    std::memcpy(pendingPaths[k], path.c_str(), path.size() + 1);
    slotUsed[k] = 1;
    return k;
  }
  return -1;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void removePendingOutputsOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = removePendingAndEnd;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

PendingOutput::PendingOutput(const std::string& target) : targetPath(target) {
  const std::string name = nameOf(target);
  struct stat existing {};
  if (name.empty() || (stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))) {
    throw ToolError("cannot write " + quoted(target) + ": it is a directory");
  }
  std::string pattern = directoryOf(target) + "/." + name + ".partial-XXXXXX";
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) {
    throw ToolError("cannot write " + quoted(target) + ": " + std::strerror(errno));
  }
  // The finished file gets the permissions a newly created one would have, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  close(descriptor);
  temporaryPath = pattern;
  slot = claimSlot(temporaryPath);
}

PendingOutput::~PendingOutput() {
  if (!committed) std::remove(temporaryPath.c_str());
  forget();
}

void PendingOutput::forget() {
  if (slot >= 0) slotUsed[slot] = 0;
  slot = -1;
}

void PendingOutput::commit() {
  if (std::rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::remove(temporaryPath.c_str());
    forget();
    committed = true;
    throw ToolError("cannot write " + quoted(targetPath) + ": " + reason);
  }
  committed = true;
  forget();
}

}  // namespace modhost
