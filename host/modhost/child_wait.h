// Waiting for a child process without ever waiting forever: a child that hangs is killed once its
// time is up and reaped, so the caller always carries on.
#pragma once

#include <sys/types.h>

namespace modhost {

enum class ChildEnd {
  Ended,            // `status` holds how it ended
  Killed,           // still running after the timeout: killed and reaped
  KilledNotReaped,  // killed, but not gone within a few seconds more
  Lost,             // waitpid failed (errno tells why): not our child, or already reaped
};

// Waits at most `timeoutSeconds` (held to about 30 years) for `child`; past that sends it SIGKILL
// and waits a few seconds more for it to go.
ChildEnd waitForChild(pid_t child, double timeoutSeconds, int* status);

}  // namespace modhost
