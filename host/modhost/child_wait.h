// Child processes that never hold modhost up or outlive it: each one that runs a module leads a
// process group of its own, so whatever the module starts can be ended with it; waiting for one
// never waits forever: a child that hangs is killed once its time is up and reaped.
#pragma once

#include <sys/types.h>

namespace modhost {

enum class ChildEnd {
  Ended,            // `status` holds how it ended
  Killed,           // still running after the timeout: killed and reaped
  KilledNotReaped,  // killed, but not gone within a few seconds more
  Lost,             // waitpid failed (errno tells why): not our child, or already reaped
};

// fork(), with the child leading a new process group that modhost kills if it ends early, and
// dying with modhost. A SIGCHLD set to SIG_IGN (or SA_NOCLDWAIT) by whoever started modhost would
// make the kernel reap children unasked and hide how they ended: it is set back to the default
// first. Returns what fork() returns.
pid_t forkIntoOwnGroup();

// Waits at most `timeoutSeconds` (held to about 30 years) for `child`; past that sends it SIGKILL
// and waits a few seconds more for it to go. Either way, everything left in the child's process
// group (the processes a module started) is killed before the child is reaped.
ChildEnd waitForChild(pid_t child, double timeoutSeconds, int* status);

}  // namespace modhost
