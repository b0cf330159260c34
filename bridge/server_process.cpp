#include "bridge/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bridge {
namespace {

// How long end() waits for a killed process to go; SIGKILL takes effect at once unless the
// process is stuck in the kernel, and then it is left to the kernel rather than hang the host.
constexpr int64_t kReapBoundNanos = 2000LL * 1000 * 1000;

// What a module may see of its environment: nothing of the host's (no LD_PRELOAD of a 64-bit
// host library, which the 32-bit loader would complain about for every instance, and none of
// the host's secrets), only a search path and the host's locale.
std::vector<std::string> serverEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : {"LANG", "LC_ALL"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// A program the kernel cannot start for want of its loader says "No such file or directory"
// about a file that is plainly there: say what is really missing.
std::string startFailure(const std::string& program, int error) {
  if (error == ENOENT && access(program.c_str(), F_OK) == 0) {
    return "cannot start " + program +
           ": the i386 runtime is not installed (the 32-bit loader /lib/ld-linux.so.2 is missing;"
           " install libc6:i386)";
  }
  return "cannot start " + program + ": " + std::strerror(error);
}

}  // namespace

bool ServerProcess::spawn(const std::string& program, const std::string& library, int regionFd,
                          std::string* error) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Above the target numbers, so dup2 always makes a fresh descriptor without close-on-exec.
  const int regionHigh = fcntl(regionFd, F_DUPFD_CLOEXEC, 10);
  const int pipeHigh = fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 10);
  close(pipeFds[0]);
  lifeline_ = pipeFds[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, regionHigh, 3);
  posix_spawn_file_actions_adddup2(&actions, pipeHigh, 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // A group of its own: a terminal's Ctrl-C reaches the host, which then frees us, and the
  // group is what killGroup() ends.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string three = "3", four = "4";
  std::string programWord = program, libraryWord = library;
  char* argv[] = {programWord.data(), libraryWord.data(), three.data(), four.data(), nullptr};
  std::vector<std::string> environment = serverEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(regionHigh);
  close(pipeHigh);
  if (failed != 0) {
    *error = startFailure(program, failed);
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd_ < 0 && errno == ESRCH) {
    // Gone already, and reaped by the kernel (a host that ignores SIGCHLD): its number is no
    // longer ours to signal.
    pid_ = -1;
    *error = "the bridge server ended as it started";
    return false;
  }
  if (pidFd_ < 0) {
    *error = std::string("pidfd_open: ") + std::strerror(errno);
    end();
    return false;
  }
  return true;
}

bool ServerProcess::ended() const { return awaitEnd(0); }

bool ServerProcess::awaitEnd(int64_t nanos) const {
  if (pid_ <= 0) return true;
  if (pidFd_ < 0) return false;
  pollfd watch{pidFd_, POLLIN, 0};
  const int milliseconds = static_cast<int>((nanos + 999999) / 1000000);
  int ready;
  while ((ready = poll(&watch, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

void ServerProcess::killGroup() const {
  if (pid_ <= 0) return;
  // The group first: its leader, not yet reaped, keeps the number from being reused.
  kill(-pid_, SIGKILL);
  if (pidFd_ >= 0) syscall(SYS_pidfd_send_signal, pidFd_, SIGKILL, nullptr, 0);
}

std::string ServerProcess::describeEnd() {
  if (pid_ <= 0) return "the bridge server is not running";
  if (!reaped_) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT: the process stays a zombie, keeping its group's number ours until end().
    if (waitid(P_PIDFD, static_cast<id_t>(pidFd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return "the bridge server ended";
    }
    if (info.si_code == CLD_EXITED) {
      return "the bridge server exited with status " + std::to_string(info.si_status);
    }
    return "the bridge server was killed by signal " + std::to_string(info.si_status);
  }
  return "the bridge server ended";
}

void ServerProcess::end() {
  if (lifeline_ >= 0) {
    close(lifeline_);
    lifeline_ = -1;
  }
  if (pid_ > 0) {
    killGroup();
    if (!reaped_) {
      // Through the pidfd first: a blocking waitpid in a host that ignores SIGCHLD would wait
      // for all of the host's children. Then without blocking, which reaps the zombie, or
      // finds that the kernel already has (ECHILD).
      awaitEnd(kReapBoundNanos);
      while (waitpid(pid_, &status_, WNOHANG) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    pid_ = -1;
  }
  if (pidFd_ >= 0) {
    close(pidFd_);
    pidFd_ = -1;
  }
}

}  // namespace bridge
