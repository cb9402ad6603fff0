#include "support/foreignlock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace qv::test {

ForeignLock::ForeignLock(const std::string& path, bool shared, double hold_seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // A group of its own, so Release ends flock(1) and its sleeping child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string script = "echo held; exec sleep " + std::to_string(hold_seconds);
  // "-o": only flock(1) itself holds the lock, not the command it runs, so the
  // lock is gone once the reaped flock(1) is.
  std::vector<std::string> args = {"flock", "-o", shared ? "-s" : "-x", path, "sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "flock", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  char buffer[16];
  ssize_t n;
  do {
    n = ::read(fds[0], buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  held_ = n > 0;
  held_since_ = std::chrono::steady_clock::now();
}

ForeignLock::~ForeignLock() { Release(); }

void ForeignLock::Wait() {
  if (pid_ < 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ForeignLock::Release() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  Wait();
}

}  // namespace qv::test
