#pragma once

// Writes the export's MP4 file on a thread of its own ("tzrexp_write"), so
// that copying the bytes into the file overlaps reading and parsing the
// next frames. The exporter (on its own thread) hands over pieces in file
// order with Submit and collects the outcome with Finish where it would
// otherwise write them itself; a piece's memory must stay as it is until
// the Finish after its Submit returns. After a failed write nothing more is
// written until that Finish, so the file holds exactly what one write of the
// same pieces in a row leaves.
//
// The exporter waits in Finish once per output block, so both sides spin a
// little before they block: waking a thread costs tens of microseconds on a
// virtual machine, as long as writing 100 KiB. Where the thread does not
// keep up (the CPUs are busy with other work, and a wait outlasts the spin)
// the overlap costs more than it saves: the rounds after such a wait, more
// of them each time, are written by Finish itself, as they are with one CPU
// or without a thread.

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kwel::tzrexport {

class OutputWriter {
 public:
  // Without use_thread (tests), or with one CPU to run on, Finish writes
  // every round.
  explicit OutputWriter(int fd, bool use_thread = true);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Whether pieces submitted in this round go to the thread as they come;
  // else Finish writes them. Changes only in Finish.
  bool Overlaps() const { return overlap_; }
  // Hands over pieces that follow the ones submitted before.
  void Submit(const iovec* pieces, size_t count);

  struct result_t {
    uint64_t written = 0;  // bytes that reached the file since the last Finish
    int error = 0;         // errno of the failed write, 0 when all went out
  };
  // Waits until every submitted piece is written or a write failed.
  result_t Finish();

  static constexpr int kSpinMicros = 250;
  // Rounds written by Finish after a wait that outlasted the spin: the
  // first time, doubled after each further one up to the maximum.
  static constexpr int kFirstBackOff = 4;
  static constexpr int kMaxBackOff = 64;

 private:
  void Run();
  // Writes the pieces in order, stopping at the first failure.
  static result_t WriteAll(int fd, std::vector<iovec>& pieces);
  // Spins until done() or kSpinMicros have passed; done() then.
  template <typename Done>
  static bool Spin(Done done);

  const int fd_;
  std::mutex mutex_;
  std::condition_variable work_;  // to the thread: pieces submitted, or stop
  std::condition_variable idle_;  // to Finish: the taken pieces are done
  std::vector<iovec> queue_;      // submitted, not yet taken by the thread
  bool busy_ = false;             // the thread writes pieces it took
  bool stop_ = false;
  result_t result_;  // since the last Finish
  // Submit calls so far, and how many of them the thread has done; read
  // without the lock while spinning.
  std::atomic<uint64_t> submits_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<bool> stopping_{false};
  // Pieces of a round that Finish writes itself, and the rounds left so.
  std::vector<iovec> inline_;
  bool overlap_ = false;
  int back_off_ = kFirstBackOff;
  int inline_rounds_ = 0;
  std::thread thread_;
};

}  // namespace kwel::tzrexport
