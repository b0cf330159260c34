// What modhost undoes when it ends before its work is done: the temporary files of outputs not yet
// complete and the process groups of the children that run modules. An interrupt (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT), a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS,
// SIGXFSZ, SIGXCPU) or an exit() that modhost did not make (a module's, while it runs in
// modhost's own process) all remove them first. The tables live in fixed storage, because the
// signal handler may only make async-signal-safe calls.
#pragma once

#include <sys/types.h>

namespace modhost {

// Installs the handlers and the exit guard. Call once, at start; again changes nothing.
void installCleanup();

// Says the process now ends the way modhost meant: the exit guard stands down.
void endingAsMeant();

// A file to remove if modhost ends early. Returns the slot to free once the file is complete or
// removed, or -1 when the table is full or the path too long (the file is then not covered).
int coverPendingPath(const char* path);
void uncoverPendingPath(int slot);

// A child's process group to kill if modhost ends early.
void coverChildGroup(pid_t group);
void uncoverChildGroup(pid_t group);

// In a child just forked to run a module: the parent's cleanup is the parent's, so the child keeps
// none of it; the signals the parent handles take the action they had before modhost started, and
// the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) their default one, so that the child ends with the
// fault's signal for the parent to report.
void dropCleanupInChild();

}  // namespace modhost
