// What the recorder says it recorded of the feeder's cameras, for the
// feeder's periodic status line (`make run`). One Notifications call, read
// on a thread of its own, reports every file creation and append; an append
// whose end is that of a chunk the feeder sent counts that chunk as
// recorded. The feeder's send threads announce each chunk before they send
// it, since its append may be reported before the call returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "orvia/vexaron/recording/v1/api.grpc.pb.h"

namespace qv::vdk::feeder {

class RecordingStatus {
 public:
  // Subscribes for the cameras' recording changes; channels are the ones
  // the feeder sends (0 HQ .. 3).
  RecordingStatus(orvia::vexaron::recording::v1::RecordingAPI::Stub& stub, std::vector<std::string> camera_ids,
                  std::vector<int> channels);
  // Cancels the call and joins its reader.
  ~RecordingStatus();
  RecordingStatus(const RecordingStatus&) = delete;
  RecordingStatus& operator=(const RecordingStatus&) = delete;

  // The recorder has taken the subscription (its first message, the
  // service state, arrived); false when the call ended or after timeout.
  bool WaitSubscribed(std::chrono::milliseconds timeout);
  // A chunk about to be sent: wall-clock end (ms) and file size.
  void Expect(const std::string& camera_id, int channel, int64_t end, uint64_t bytes);
  // A chunk the recorder refused: no append will report it.
  void Forget(const std::string& camera_id, int channel, int64_t end);
  // One line per camera: per channel the chunks recorded, their bytes, the
  // container files written and the end of the last recorded chunk, then
  // the timelapse files per channel; headed by the time now (UTC).
  std::vector<std::string> Lines(int64_t now_ms);

 private:
  struct Stream {
    std::map<int64_t, uint64_t> pending;  // sent, not yet reported: end -> bytes
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    int64_t last_end = 0;
    std::set<std::string> files;
    std::set<std::string> timelapse_files;
  };
  using Key = std::pair<std::string, int>;  // camera id, channel

  void Read();
  void OnChanged(const orvia::vexaron::recording::v1::ChangedRecordingFile& change);

  std::vector<std::string> camera_ids_;
  std::vector<int> channels_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<orvia::vexaron::recording::v1::NotificationsResponse>> reader_;
  std::mutex mutex_;
  std::condition_variable subscribed_cv_;
  bool subscribed_ = false;
  bool ended_ = false;
  std::map<Key, Stream> streams_;
  std::thread thread_;
};

}  // namespace qv::vdk::feeder
