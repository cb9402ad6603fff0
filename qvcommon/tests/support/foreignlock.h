// A foreign process holding a container file's flock, as another program of
// the console would: flock(1) runs a shell that reports once it holds the
// lock and then sleeps for the given time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace qv::test {

class ForeignLock {
 public:
  // Returns once the lock is held (or the process failed; see Held).
  ForeignLock(const std::string& path, bool shared, double hold_seconds);
  // Ends the process if it still runs.
  ~ForeignLock();
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool Held() const { return held_; }
  // Steady-clock instant at which the holder reported the lock.
  std::chrono::steady_clock::time_point HeldSince() const { return held_since_; }
  // Waits for the holder to end by itself (its hold time over).
  void Wait();
  // Ends the holder now, which drops its lock.
  void Release();

 private:
  pid_t pid_ = -1;
  bool held_ = false;
  std::chrono::steady_clock::time_point held_since_;
};

}  // namespace qv::test
