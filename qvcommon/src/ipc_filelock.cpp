#include "qvcommon/ipc_filelock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

IPCFileLock::IPCFileLock(const std::string& path, bool shared) : path_(path), mode_(shared ? LOCK_SH : LOCK_EX) {
  if (path_.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::IPCFileLock init failed, name is empty, exit";
    return;
  }
  // Never O_CREAT: a lock must not bring a deleted container file back.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "IPCFileLock::IPCFileLock init failed, name=" << path_
                              << ", reason : " << std::strerror(err);
  }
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
