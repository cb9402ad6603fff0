#include "qvcommon/ipc_filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "kwel_abstraction/log.h"

namespace qv {

namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::milliseconds kOversleepTolerance{10};

// Sleeps the whole interval, resuming after signal interruptions.
void SleepFully(std::chrono::nanoseconds interval) {
  timespec request{};
  request.tv_sec = static_cast<time_t>(interval.count() / 1000000000);
  request.tv_nsec = static_cast<long>(interval.count() % 1000000000);
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

// The kind of a file that is no container file, for the refusal line.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "unknown type";
}

void LogInitFailure(const std::string& path, const std::string& reason) {
  KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::IPCFileLock init failed, name=" << path << ", reason : " << reason;
}

std::string NotRegular(mode_t mode) { return std::string("not a regular file (") + KindOf(mode) + ")"; }

}  // namespace

IPCFileLock::IPCFileLock(const std::string& path, bool shared) : path_(path), mode_(shared ? LOCK_SH : LOCK_EX) {
  if (path_.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::IPCFileLock init failed, name is empty, exit";
    return;
  }
  // Only regular files are locked. A FIFO or device at a recording path
  // would otherwise be opened: a FIFO without reader blocks the open for
  // good, and opening a device can act on it. The path is looked at first,
  // so such a file is not opened at all; the non-blocking open and the
  // check of what was opened close the gap to a file replaced meanwhile.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    LogInitFailure(path_, NotRegular(st.st_mode));
    return;
  }
  // Never O_CREAT: a lock must not bring a deleted container file back.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    LogInitFailure(path_, std::strerror(errno));
    return;
  }
  if (::fstat(fd, &st) != 0) {
    LogInitFailure(path_, std::strerror(errno));
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    LogInitFailure(path_, NotRegular(st.st_mode));
    ::close(fd);
    return;
  }
  fd_ = fd;
}

IPCFileLock::~IPCFileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool IPCFileLock::Lock() {
  if (fd_ < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::Lock instance not initialized. " << path_;
    return false;
  }
  int result;
  do {
    result = ::flock(fd_, mode_);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::Lock, lock failed " << std::strerror(err);
    return false;
  }
  return true;
}

bool IPCFileLock::TryLockFor(int64_t timeout_millis) {
  // The monotonic clock: a simulated or adjusted wall clock must not change
  // how long a caller waits.
  const auto start = SteadyClock::now();
  const auto deadline = start + std::chrono::milliseconds(std::max<int64_t>(timeout_millis, 0));
  if (fd_ < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::TryLockFor instance not initialized. " << path_;
    return false;
  }
  for (;;) {
    if (::flock(fd_, mode_ | LOCK_NB) == 0) {
      return true;
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::TryLockFor, try lock failed " << std::strerror(err);
      return false;
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      return false;
    }
    const auto interval = std::min<SteadyClock::duration>(deadline - now, kPollInterval);
    const auto before = SteadyClock::now();
    SleepFully(std::chrono::duration_cast<std::chrono::nanoseconds>(interval));
    const auto slept = SteadyClock::now() - before;
    if (slept > interval + kOversleepTolerance) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "IPCFileLock::TryLockFor overslept: actual="
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(slept).count() << "ms";
    }
  }
}

void IPCFileLock::Unlock() {
  if (fd_ < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::Unlock instance not initialized. " << path_;
    return;
  }
  if (::flock(fd_, LOCK_UN) != 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::Unlock, unlocking failed " << std::strerror(err);
  }
}

}  // namespace qv
