// RetryPacer: when a write that failed may be tried again. After a failure
// the next try waits 1 s, and twice as long after each further failed try,
// up to a cap (never below 1 s); a success ends the back-off. A try made before its time (one
// that may go at once, as the first write of a new end) that fails leaves
// the back-off as it is.
//
// A stream keeps one for its end-time writes, and its request handler one
// for the database as a whole, shared by the handler's streams. Used on the
// owner's thread only; times are of the monotonic clock.
#pragma once

#include <algorithm>
#include <chrono>

namespace qv::vdk {

class RetryPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};

  // A failure is outstanding.
  bool Failing() const { return failing_; }
  // Nothing outstanding, or its back-off is over.
  bool Due(Clock::time_point now) const { return !failing_ || now >= next_; }
  // The time of the next try; meaningful while Failing().
  Clock::time_point NextTry() const { return next_; }

  void Failed(Clock::time_point now, std::chrono::milliseconds cap) {
    if (!failing_) {
      failing_ = true;
      delay_ = kFirstDelay;
    } else if (now >= next_) {
      delay_ = std::min(delay_ * 2, std::max(cap, kFirstDelay));
    } else {
      return;
    }
    next_ = now + delay_;
  }
  void Succeeded() { failing_ = false; }

 private:
  bool failing_ = false;
  std::chrono::milliseconds delay_{kFirstDelay};
  Clock::time_point next_{};
};

}  // namespace qv::vdk
