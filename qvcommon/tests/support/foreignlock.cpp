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
  // A group of its own: flock(1) and the sleeping child both hold the
  // lock's open file, so Release ends the whole group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // "exec" keeps the pid the holder's, so ending it ends the hold.
  const std::string script = "echo held; exec sleep " + std::to_string(hold_seconds);
  std::vector<std::string> args = {"flock", shared ? "-s" : "-x", path, "sh", "-c", script};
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
