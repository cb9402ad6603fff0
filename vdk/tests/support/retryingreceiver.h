// The stream receiver as it meets a recorder that restarts: every stream
// writes a one-second chunk into the chunk area when it falls due and sends
// its chunks in order, one call at a time, repeating a call that found no
// recorder or one not recording yet (UNAVAILABLE, an unanswered call, a full
// queue) with the same file until its retry window has passed. It keeps the
// ledger of what the recorder answered, which RecordedFrames checks against
// the container files. For the restart test and its benchmark.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/chunkfeeder.h"

namespace qv::vdk::feeder {

struct ReceiverStream {
  std::string camera_id;
  std::string mac;
  int channel = 0;  // 0 HQ .. 3
};

// What became of one chunk.
struct SentChunk {
  int64_t start = 0;  // wall clock of its first frame, ms
  int frames = 0;     // one every 1000 / fps ms from start
  int attempts = 0;
  grpc::Status answer;  // the last one
  bool given_up = false;  // still refused when its retry window ended
};

class RetryingReceiver {
 public:
  struct Options {
    std::string address;
    std::string chunk_dir;
    std::vector<ReceiverStream> streams;
    int64_t start_ms = 0;  // wall clock of every stream's first chunk
    std::chrono::milliseconds period{1000};  // a new chunk per stream this often
    std::chrono::milliseconds retry_window{60000};
    std::chrono::milliseconds call_deadline{5000};
    std::chrono::milliseconds retry_pause{50};  // between repeats of a refused call
  };

  RetryingReceiver(const H264Source& source, Options options);
  ~RetryingReceiver();
  RetryingReceiver(const RetryingReceiver&) = delete;
  RetryingReceiver& operator=(const RetryingReceiver&) = delete;

  void Start();
  // No new chunks from now; returns once every written chunk is answered
  // for good or given up (false when that took longer than guard).
  bool Finish(std::chrono::milliseconds guard);

  // Calls answered OK so far, over every stream.
  uint64_t Accepted() const { return accepted_.load(); }
  // Waits until Accepted() reaches n (false after guard).
  bool WaitForAccepted(uint64_t n, std::chrono::milliseconds guard);
  // Answers seen so far by status text ("OK", "14 not recording yet", ...).
  std::map<std::string, uint64_t> Answers() const;
  // After Finish: the chunks of stream i in order.
  const std::vector<SentChunk>& Chunks(size_t i) const { return ledgers_[i]; }
  size_t StreamCount() const { return options_.streams.size(); }
  const ReceiverStream& Stream(size_t i) const { return options_.streams[i]; }

 private:
  void Run(size_t index, std::chrono::steady_clock::time_point first_due);
  void Note(const grpc::Status& status);
  // Waits for the condition, woken by the other streams and Finish.
  template <typename Condition>
  bool WaitUntil(std::chrono::steady_clock::time_point until, Condition condition);

  const H264Source& source_;
  Options options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<orvia::vexaron::recording::v1::RecordingAPI::Stub> stub_;
  std::vector<std::vector<SentChunk>> ledgers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> feeding_{true};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  mutable std::mutex mutex_;  // guards answers_ and done_; with cv_ for the waits
  std::condition_variable cv_;
  std::map<std::string, uint64_t> answers_;
  size_t done_ = 0;  // streams that have ended
};

// How often each frame wall-clock time (ms) occurs in the container files,
// read in the order given.
std::map<int64_t, int> RecordedFrames(const std::vector<std::string>& paths);

// The ledger against the container files, over every stream.
struct RestartTally {
  uint64_t accepted = 0;    // chunks answered OK
  uint64_t recorded = 0;    // of those, every frame once in the files
  uint64_t lost = 0;        // of those, some frame missing
  uint64_t duplicated = 0;  // of those, some frame more than once
  uint64_t given_up = 0;    // chunks never answered OK within their window
  uint64_t refused = 0;     // chunks answered with another error
  // chunks recorded once whose OK answer a stop cut off: their repeat was
  // answered "chunk file not found"
  uint64_t answer_lost = 0;
  std::string first_problem;  // for failure messages
};
// paths_of gives the stream's rotating container files, oldest first.
RestartTally Tally(const RetryingReceiver& receiver,
                   const std::function<std::vector<std::string>(const ReceiverStream&)>& paths_of, int fps);

}  // namespace qv::vdk::feeder
