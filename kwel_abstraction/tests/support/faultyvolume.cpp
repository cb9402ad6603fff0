/*
 * Runs a file system server as a child process and steers it by writing text commands to the file
 * .faults in its mount. Make checks what the mount needs, starts the server with its output on
 * pipes and returns an object only after the server has reported "ready". The rule methods build
 * one command each and pass it to Control. The destructor stops the server, reaps it and detaches
 * the mount; a pid_ of -1 means there is no server to stop.
 */
#include "support/faultyvolume.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace kwel::testsupport {

namespace {

// A mount the kernel does not connect within this is taken as refused.
constexpr int kReadyMillis = 60000;

// These words are part of the command language the server reads, so they must change together with
// it.
const char* OpName(FaultyVolume::Op op) {
  switch (op) {
    case FaultyVolume::Op::kRead:
      return "read";
    case FaultyVolume::Op::kWrite:
      return "write";
    case FaultyVolume::Op::kOpen:
      return "open";
    case FaultyVolume::Op::kReadOpen:
      return "ropen";
  }
  return "";
}

// Reads until end of file, which comes only when every write end of the pipe is closed. Make
// therefore ends the child before calling this.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::unique_ptr<FaultyVolume> FaultyVolume::Make(const std::string& backing, const std::string& mount_point,
                                                 std::string& why_not) {
#ifndef KWEL_FAULTYFS_BIN
  why_not = "built without libfuse3 (the faulty file system is not there)";
  return nullptr;
#else
  if (::geteuid() != 0) {
    why_not = "mounting a FUSE file system here needs root";
    return nullptr;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not = std::string("/dev/fuse: ") + std::strerror(errno);
    return nullptr;
  }
  std::error_code error;
  std::filesystem::create_directories(backing, error);
  std::filesystem::create_directories(mount_point, error);
  if (error) {
    why_not = mount_point + ": " + error.message();
    return nullptr;
  }
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child. The dup2 actions below produce copies
  // without that flag, so the child keeps just its stdout and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    why_not = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args = {KWEL_FAULTYFS_BIN, backing, mount_point};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged and alive until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<FaultyVolume> volume(new FaultyVolume());
  volume->mount_point_ = mount_point;
  const int rc = ::posix_spawn(&volume->pid_, KWEL_FAULTYFS_BIN, &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed right after this; while they were open, the reads below
  // would not see end of file when the server dies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    // Resetting pid_ keeps the destructor from signalling a process that was never started.
    // posix_spawn returns its error number, so the message uses rc and not errno.
    volume->pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    why_not = std::string("cannot start " KWEL_FAULTYFS_BIN ": ") + std::strerror(rc);
    return nullptr;
  }
  // The server says "ready" once the kernel has connected; it ends (and its
  // output with it) when the mount is refused.
  char line[16] = {};
  // Stays -1 when the poll times out or fails, which then counts as a refusal.
  ssize_t n = -1;
  pollfd ready{out[0], POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, kReadyMillis);
  } while (polled < 0 && errno == EINTR);
  // poll also wakes when the server exits and its pipe closes; read then gives 0, again a refusal.
  if (polled > 0) {
    do {
      n = ::read(out[0], line, sizeof(line) - 1);
    } while (n < 0 && errno == EINTR);
  }
  ::close(out[0]);
  // The order matters: kill, reap, then read the error output, which ends only once the server is
  // gone. pid_ is reset because the process has been reaped.
  if (n <= 0 || std::strncmp(line, "ready", 5) != 0) {
    ::kill(volume->pid_, SIGKILL);
    int status = 0;
    ::waitpid(volume->pid_, &status, 0);
    volume->pid_ = -1;
    why_not = "the FUSE mount was refused: " + ReadAll(err[0]);
    ::close(err[0]);
    return nullptr;
  }
  ::close(err[0]);
  return volume;
#endif
}

FaultyVolume::~FaultyVolume() {
  if (pid_ < 0) return;
  // The server unmounts on SIGTERM; a mount still there (a file kept open)
  // goes lazily.
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits for the server to exit before detaching, so its own unmount comes first; a signal only
  // restarts the wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::umount2(mount_point_.c_str(), MNT_DETACH);
}

bool FaultyVolume::Control(const std::string& command) {
  // One write per command; it returns once the server has taken it.
  const int fd = ::open((mount_point_ + "/.faults").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, command.data(), command.size());
  ::close(fd);
  // A command written only in part counts as refused.
  return n == static_cast<ssize_t>(command.size());
}

// With the mount at /mnt/v, "/mnt/v/a.bin" becomes "/a.bin"; a path that does not start with the
// mount point passes through unchanged.
std::string FaultyVolume::Relative(const std::string& path) const {
  if (path.compare(0, mount_point_.size(), mount_point_) == 0) return path.substr(mount_point_.size());
  return path;
}

// For example, kOpen with EIO, which is 5, on /a.bin sends "open 5 /a.bin".
bool FaultyVolume::Fail(Op op, int error, const std::string& path) {
  return Control(std::string(OpName(op)) + " " + std::to_string(error) + " " + Relative(path));
}

// The range follows the path, as in "read 5 /a.bin 4096 512" for the 512 bytes from offset 4096.
bool FaultyVolume::FailReads(int error, const std::string& path, int64_t offset, int64_t length) {
  return Control("read " + std::to_string(error) + " " + Relative(path) + " " + std::to_string(offset) + " " +
                 std::to_string(length));
}

bool FaultyVolume::Clear() { return Control("clear"); }

// Reading the control file gives a word and then the count. If it cannot be opened, the result is
// 0, the same as when no rule has fired.
uint64_t FaultyVolume::Answered() const {
  std::ifstream in(mount_point_ + "/.faults");
  std::string word;
  uint64_t answered = 0;
  in >> word >> answered;
  return answered;
}

}  // namespace kwel::testsupport
