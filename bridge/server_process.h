// The client's handle on one bridge server process: how it is started, watched and ended.
//
// The server runs in a process group of its own, so everything a module starts (a fork, a
// helper program) is ended with it: the group is killed whenever the server is, before the
// server itself is reaped, so its number cannot have been taken by anyone else. Its death is
// seen through a pidfd, which works whatever the host did with SIGCHLD (a host that ignores it
// has its children reaped by the kernel, and waitpid then knows nothing).
#pragma once

#include <sys/types.h>

#include <string>

namespace bridge {

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { end(); }

  // Starts PROGRAM LIBRARY 3 4 with the region as fd 3, the read end of the lifeline pipe (whose
  // end of file tells the server its host is gone) as fd 4, stdin and stdout on /dev/null,
  // stderr shared with the host, no other descriptor, default signal handling, a trimmed
  // environment and a process group of its own. False with the reason when it cannot.
  bool spawn(const std::string& program, const std::string& library, int regionFd,
             std::string* error);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Whether the process has ended. One poll(2) of the pidfd: safe on the audio thread.
  bool ended() const;
  // Waits up to `nanos` for the process to end; true when it has.
  bool awaitEnd(int64_t nanos) const;
  // Kills the process and its group at once. Only system calls: safe on the audio thread.
  void killGroup() const;
  // How the process ended ("exited with status 3", "was killed by signal 11"), once ended().
  std::string describeEnd();
  // Kills what is left of the group, reaps the process and closes the lifeline. Not for the
  // audio thread (it waits for the kernel to tear the process down).
  void end();

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int lifeline_ = -1;  // write end of the lifeline pipe; only this process holds it
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace bridge
