// Pieces of the LiveTimelapse tests: a client call read on a thread of its
// own (or not read at all, so that the server's writes stall), the records
// of fmp4_data, and the check of a stream's messages as a player would use
// them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"
#include "support/mseplayback.h"

namespace qv::vdk::livetest {

using Response = orvia::vexaron::streaming::v1::LiveTimelapseResponse;

// One record of fmp4_data: its type byte and data.
struct record_t {
  int type;
  std::string data;
};

// The records of fmp4_data; a test failure when the bytes are not whole
// records.
std::vector<record_t> Records(const std::string& fmp4_data);

// A channel of its own whose flow control is not widened, so that a client
// that does not read stalls the writes after a small window (and no other
// client shares its connection's window). address: "host:port" or
// "unix:<path>".
std::unique_ptr<orvia::vexaron::streaming::v1::StreamingAPI::Stub> NarrowStub(const std::string& address);

// One LiveTimelapse call for an output channel of a camera, on a connection
// of its own. Its messages are read on a thread of its own, from
// construction or from StartReading; until then the client reads nothing.
class LiveClient {
 public:
  static constexpr std::chrono::seconds kGuard{120};

  LiveClient(const std::string& address, const std::string& camera_id, bool read = true,
             orvia::vexaron::types::v1::StreamChannel channel = orvia::vexaron::types::v1::STREAM_CHANNEL_LQ);
  // Cancels, reads to the end and joins.
  ~LiveClient();
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  void StartReading();
  void Cancel() { context_.TryCancel(); }
  // Waits until count messages arrived (false after the guard).
  bool WaitForCount(size_t count);
  // The stream's status once it has ended (DEADLINE_EXCEEDED after the
  // guard).
  grpc::Status WaitForEnd();
  std::vector<Response> Messages();

 private:
  void Read();

  std::unique_ptr<orvia::vexaron::streaming::v1::StreamingAPI::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Response>> reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Response> messages_;
  bool ended_ = false;
  grpc::Status status_;
};

// One video sample as a player takes it from the boxes of a stream, 90 kHz:
// its decode time (its fragment's tfdt, plus the durations of the samples
// before it there) and its duration (its trun entry's, else the tfhd
// default).
struct sample_time_t {
  uint64_t decode = 0;
  uint64_t duration = 0;
};

// The samples of fragments (moof and mdat boxes) in order.
std::vector<sample_time_t> SampleTimes(const std::string& fragments);

// Each sample lasts exactly until the next one's decode time, so that the
// samples meet without a gap or an overlap (test failures otherwise). The
// last sample has no successor to meet and is not looked at.
void ExpectSamplesMeet(const std::vector<sample_time_t>& samples);

// What a player makes of the messages of one stream, taken from its first
// key frame on.
struct played_t {
  // ffprobe of the initialisation segment followed by every fragment:
  // "<codec>,<width>,<frames>".
  std::string probe;
  // Wall-clock times (ms) of the frames of all tzr_data read back in order.
  std::vector<int64_t> times;
  // The samples of the fragments in order.
  std::vector<sample_time_t> samples;
};

// Checks every message the way a player would use it (test failures
// otherwise): its fmp4_data holds the records 0xF8 (an "avc1." codec
// string), 0xFA (the same "ftyp" initialisation segment in each) and 0xFE
// (a "moof" fragment), and its tzr_data is not empty. The segment and the
// fragments in order decode with ffmpeg without a word, and each of their
// samples lasts until the next one begins. Files go to dir.
played_t Play(const std::vector<Response>& messages, const std::string& dir);

// The messages' fmp4_data as a web viewer appends it: the codec string of
// the first message, then its initialisation segment (again whenever a
// message brings another one) and each fragment.
msetest::mse_stream_t MseStream(const std::vector<Response>& messages);

}  // namespace qv::vdk::livetest
