#include "process_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modhost {
namespace {

// A slot is filled before it is marked used and unmarked before it is reused, so the handler
// never reads a path half written.
constexpr int kPathSlots = 8;
char pendingPaths[kPathSlots][PATH_MAX];
volatile sig_atomic_t pathUsed[kPathSlots];

constexpr int kGroupSlots = 8;
volatile sig_atomic_t childGroups[kGroupSlots];

// Interrupts end modhost at a user's wish; faults end it because something in it (a module that
// runs in its process, or modhost itself) broke. Both remove what is pending.
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV, SIGBUS,
                                   SIGFPE, SIGILL,  SIGABRT, SIGSYS,  SIGXFSZ, SIGXCPU};
struct sigaction previousActions[NSIG];
bool handled[NSIG];

pid_t guardedProcess = 0;
volatile sig_atomic_t endsAsMeant = 0;

// Async-signal-safe: unlink() and kill() only.
void removeWhatIsPending() {
  for (int k = 0; k < kPathSlots; ++k) {
    if (pathUsed[k] != 0) unlink(pendingPaths[k]);
  }
  for (int k = 0; k < kGroupSlots; ++k) {
    if (childGroups[k] > 0) kill(-static_cast<pid_t>(childGroups[k]), SIGKILL);
  }
}

bool isFault(int signalNumber) {
  return signalNumber == SIGSEGV || signalNumber == SIGBUS || signalNumber == SIGFPE ||
         signalNumber == SIGILL;
}

void onSignal(int signalNumber, siginfo_t* info, void*) {
  removeWhatIsPending();
  // What was there before takes over (the default action, or a sanitizer's report). A fault the
  // processor raised recurs as soon as the handler returns, at the same instruction, so the
  // report and the core dump show where it happened; a signal that was sent is sent again. Either
  // way the process ends with the signal's usual status (128 + signal).
  sigaction(signalNumber, &previousActions[signalNumber], nullptr);
  if (isFault(signalNumber) && info != nullptr && info->si_code > 0) return;
  raise(signalNumber);
}

// A module's exit() (or quick_exit()) inside modhost's own process would end modhost with the
// module's status, 0 as often as not, and leave its partial files: the guard removes them and
// makes the end a failure. Children forked to run modules are not guarded: their parent reads
// how they ended.
void guardExit() {
  if (endsAsMeant != 0 || getpid() != guardedProcess) return;
  removeWhatIsPending();
  // Not in a signal handler here: what modhost printed so far is kept.
  std::fflush(stdout);
  static const char message[] =
      "modhost: a module ended modhost's process (it called exit) before the work was done\n";
  const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
  (void)written;
  _exit(1);
}

// Room to handle a fault that came of an overflowing stack.
alignas(16) char alternateStack[64 * 1024];

}  // namespace

void installCleanup() {
  if (guardedProcess != 0) return;
  guardedProcess = getpid();
  std::atexit(guardExit);
  std::at_quick_exit(guardExit);
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kHandledSignals) sigaddset(&action.sa_mask, signalNumber);
  for (int signalNumber : kHandledSignals) {
    sigaction(signalNumber, nullptr, &previousActions[signalNumber]);
    // An interrupt the caller chose to ignore (nohup, a background job) stays ignored.
    if (previousActions[signalNumber].sa_handler == SIG_IGN) continue;
    handled[signalNumber] = true;
    sigaction(signalNumber, &action, nullptr);
  }
}

void endingAsMeant() { endsAsMeant = 1; }

int coverPendingPath(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (int k = 0; k < kPathSlots; ++k) {
    if (pathUsed[k] != 0) continue;
    std::memcpy(pendingPaths[k], path, length + 1);
    pathUsed[k] = 1;
    return k;
  }
  return -1;
}

void uncoverPendingPath(int slot) {
  if (slot >= 0 && slot < kPathSlots) pathUsed[slot] = 0;
}

void coverChildGroup(pid_t group) {
  for (int k = 0; k < kGroupSlots; ++k) {
    if (childGroups[k] != 0) continue;
    childGroups[k] = group;
    return;
  }
}

void uncoverChildGroup(pid_t group) {
  for (int k = 0; k < kGroupSlots; ++k) {
    if (childGroups[k] == group) childGroups[k] = 0;
  }
}

void dropCleanupInChild() {
  for (int k = 0; k < kPathSlots; ++k) pathUsed[k] = 0;
  for (int k = 0; k < kGroupSlots; ++k) childGroups[k] = 0;
  for (int signalNumber : kHandledSignals) {
    if (isFault(signalNumber)) {
      // A module's fault ends the child with its signal, which the parent reads and names; a
      // sanitizer's handler, there before modhost's, would make it an exit status instead.
      signal(signalNumber, SIG_DFL);
    } else if (handled[signalNumber]) {
      sigaction(signalNumber, &previousActions[signalNumber], nullptr);
    }
  }
}

}  // namespace modhost
