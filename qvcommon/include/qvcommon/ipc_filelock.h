// qv::IPCFileLock: the advisory whole-file lock that orders every reader and
// writer of a container file, in this process and in the other programs of
// the console. It is a flock on the object's own descriptor of the file, so
// two lock objects exclude each other even inside one process.
//
// A lock object lives on the stack of one operation on one thread: built for
// one path and one mode, acquired once (TryLockFor with kIPCFileLockWaitMillis
// in the recorder, Lock only where a caller may wait without limit), then
// released by Unlock or by the destructor. It never creates the file, and
// none of its failures raises an exception.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// How long the recorder's operations wait for a container file's lock
// before they give up.
inline constexpr int64_t kIPCFileLockWaitMillis = 1500;

class IPCFileLock {
 public:
  // shared: LOCK_SH, else LOCK_EX. Opens the path write-only; an empty or
  // missing path, or one that is no regular file (a FIFO, a directory, a
  // device), leaves the object unopened (logged), and every operation then
  // fails.
  IPCFileLock(const std::string& path, bool shared);
  // Closing the descriptor drops any lock the object holds.
  ~IPCFileLock();
  IPCFileLock(const IPCFileLock&) = delete;
  IPCFileLock& operator=(const IPCFileLock&) = delete;

  // Waits without limit.
  bool Lock();
  // Polls a non-blocking flock at most every 100 ms until the lock is held
  // or timeout_millis (steady clock) has passed; 0 or less: one attempt.
  bool TryLockFor(int64_t timeout_millis);
  // Unlocking a lock that is not held succeeds silently.
  void Unlock();

  const std::string& Path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  std::string path_;
  int mode_;
  int fd_ = -1;
};

}  // namespace qv
