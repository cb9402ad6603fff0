/*
 * Sends scattered memory pieces to a file descriptor with writev, in the order they were
 * submitted, from a worker thread or from the caller's own. Submit puts pieces in queue_ for Run,
 * or in inline_ while overlap_ is off; Finish then waits for the worker or does the writing
 * itself. The mutex guards the queue and the result, while atomic counters let both sides spin
 * without it. Each round has to end in Finish, which alone empties inline_ and hands out errors.
 */
#include "outputwriter.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/platform.h"

namespace kwel::tzrexport {

namespace {

// Counts the CPUs the calling thread may run on, not those installed, so pinning to one CPU keeps
// the worker off. A failed call counts as one CPU.
bool HasSecondCpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

}  // namespace

OutputWriter::OutputWriter(int fd, bool use_thread) : fd_(fd) {
  queue_.reserve(1024);
  inline_.reserve(1024);
  if (!use_thread || !HasSecondCpu()) {
    return;
  }
  try {
    thread_ = std::thread([this] { Run(); });
    overlap_ = true;
  } catch (const std::system_error&) {
    // Finish writes instead.
  }
}

OutputWriter::~OutputWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      stopping_.store(true, std::memory_order_relaxed);
    }
    work_.notify_one();
    thread_.join();
  }
}

template <typename Done>
bool OutputWriter::Spin(Done done) {
  // A monotonic limit: the wait must not depend on the wall clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  for (unsigned i = 1; !done(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    // The clock is read only on every 64th turn to keep the loop cheap, and done() gets a last
    // look at the limit.
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) {
      return done();
    }
  }
  return true;
}

void OutputWriter::Submit(const iovec* pieces, size_t count) {
  if (count == 0) {
    return;
  }
  if (!overlap_) {
    inline_.insert(inline_.end(), pieces, pieces + count);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.insert(queue_.end(), pieces, pieces + count);
    // Counted under the lock, so the number Run reads after its swap covers exactly the pieces it
    // took.
    submits_.fetch_add(1, std::memory_order_relaxed);
  }
  work_.notify_one();
}

OutputWriter::result_t OutputWriter::Finish() {
  if (!overlap_) {
    const result_t r = WriteAll(fd_, inline_);
    inline_.clear();
    if (thread_.joinable() && inline_rounds_ > 0 && --inline_rounds_ == 0) {
      overlap_ = true;
    }
    return r;
  }
  // Only this thread submits, so the count is exact.
  const uint64_t target = submits_.load(std::memory_order_relaxed);
  const bool in_time = Spin([&] { return done_.load(std::memory_order_acquire) >= target; });
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  const result_t r = result_;
  result_ = {};
  lock.unlock();
  if (in_time) {
    back_off_ = kFirstBackOff;
  } else {
    // The queue is empty here, so going over to inline_ cannot reorder pieces. Slow waits in a row
    // give 4, 8, 16, 32, 64 and again 64 inline rounds; one wait in time resets the next back-off
    // to 4.
    overlap_ = false;
    inline_rounds_ = back_off_;
    back_off_ = std::min(back_off_ * 2, kMaxBackOff);
  }
  return r;
}

void OutputWriter::Run() {
  setThreadName("tzrexp_write");
  std::vector<iovec> taken;
  taken.reserve(1024);
  uint64_t taken_upto = 0;  // submits_ when the last pieces were taken
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (queue_.empty() && !stop_) {
      lock.unlock();
      Spin([&] {
        return submits_.load(std::memory_order_relaxed) != taken_upto || stopping_.load(std::memory_order_relaxed);
      });
      lock.lock();
    }
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Reached with an empty queue only on stop, so pieces queued before the destructor ran are
    // taken first.
    if (queue_.empty()) {
      return;
    }
    taken.swap(queue_);
    taken_upto = submits_.load(std::memory_order_relaxed);
    busy_ = true;
    // After a failure the rest stays unwritten until Finish reports it.
    const bool failed = result_.error != 0;
    lock.unlock();
    const result_t r = failed ? result_t{} : WriteAll(fd_, taken);
    taken.clear();
    lock.lock();
    result_.written += r.written;
    if (r.error != 0) {
      result_.error = r.error;
    }
    busy_ = false;
    // Advanced after a skipped write too, or Finish would spin in vain after an error.
    done_.store(taken_upto, std::memory_order_release);
    if (queue_.empty()) {
      idle_.notify_one();
    }
  }
}

OutputWriter::result_t OutputWriter::WriteAll(int fd, std::vector<iovec>& pieces) {
  constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  result_t r;
  size_t first = 0;  // pieces wholly in the file
  while (first < pieces.size()) {
    const size_t count = std::min(pieces.size() - first, kMaxPieces);
    const ssize_t n = ::writev(fd, pieces.data() + first, static_cast<int>(count));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      r.error = n < 0 ? errno : EIO;
      return r;
    }
    r.written += static_cast<uint64_t>(n);
    // writev may stop inside a piece. With pieces of 100 and 50 bytes and n = 120, the first is
    // passed over and the second moves on by 20, leaving 30 for the next call.
    uint64_t left = static_cast<uint64_t>(n);
    while (left > 0) {
      iovec& piece = pieces[first];
      if (left < piece.iov_len) {
        piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + left;
        piece.iov_len -= left;
        break;
      }
      left -= piece.iov_len;
      ++first;
    }
  }
  return r;
}

}  // namespace kwel::tzrexport
