// Pieces of the recording-pipeline tests: the recorder's configuration
// initialised once per test binary, a chunk area in /dev/shm with chunk
// files written by the container writer, a recording stand-in for the
// request handler behind CameraHost, and a TCP relay between a connection
// pool and the PostgreSQL fixture that a test can cut and restore.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "support/tzrtestsupport.h"
#include "vdk/camerahost.h"

namespace qv::vdk {
class CameraManager;
}  // namespace qv::vdk

namespace qv::vdk::pipelinetest {

// RecordingService::Init over a configuration file whose "trace" section
// sets stream_manager and camera_manager to 1 and whose "transcoder"
// section has one rendition of HQ H.264 (channel 2, 640 wide), with the
// transcoder URI naming TranscoderSocketPath() and the product version
// answered so that min_gap_to_report keeps its default 20000. Once per
// process; later calls do nothing.
void InitRecordingServiceOnce();
// The Unix socket that the recorder's transcoder URI names in this process
// (in the directory of the configuration); nothing listens unless a test
// starts a transcoding peer there.
std::string TranscoderSocketPath();

// A chunk file as the stream receiver writes it.
struct Chunk {
  std::string path;
  int64_t start = 0;  // wall clock of the first frame, ms
  int64_t end = 0;    // wall clock of the last frame, ms
  std::vector<kwel::mediaformats::testing::expected_frame_t> frames;
};

// A directory in /dev/shm for chunk files, removed with its files.
class ChunkArea {
 public:
  ChunkArea();
  ~ChunkArea();
  ChunkArea(const ChunkArea&) = delete;
  ChunkArea& operator=(const ChunkArea&) = delete;

  const std::string& Path() const { return path_; }
  // One partition: a clock sync at start, a key frame and frames spread
  // evenly up to end (at least two frames). payload: bytes of the key frame.
  Chunk Write(int64_t start, int64_t end, size_t payload = 4000);
  // A file with bytes that hold no partition.
  std::string WriteGarbage();

 private:
  std::string path_;
  int counter_ = 0;
};

// What a request handler would be asked, recorded.
class RecordingHost : public CameraHost {
 public:
  struct Deletion {
    std::string camera_id;
    qv::StreamChannel channel;
    uint64_t start;
    uint64_t end;
  };
  struct Recovery {
    qv::FileInfo file;
    std::shared_ptr<std::atomic<bool>> flag;
  };

  bool TranscodeSegment(const std::shared_ptr<Segment>& segment) override;
  bool CloseTranscoders(const std::string& camera_id) override;
  void RecordingDeletedNotification(const std::string& camera_id, qv::StreamType type, qv::StreamChannel channel,
                                    uint64_t start, uint64_t end) override;
  void RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                   std::shared_ptr<std::atomic<bool>> recovery_ongoing) override;
  void CountLostChunk() override { ++lost_chunks; }
  // Timers are kept, not run: a test runs them (RunTimers) when its clock
  // says they are due (StreamManager::SetSteadyClockForTesting).
  void RunForStreamLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type,
                         std::chrono::milliseconds delay, std::function<void(StreamManager&)> work) override;
  void CountHeldBack(int32_t delta) override { held_back += delta; }
  RetryPacer* GetDatabasePacer() override { return &database_pacer; }
  // Runs every timer asked for so far on stream (not those they ask for in
  // turn); how many ran.
  size_t RunTimers(StreamManager& stream);
  // The same for a camera of several streams: each timer on the stream that
  // asked for it, while it exists.
  size_t RunTimers(CameraManager& camera);

  struct Timer {
    std::string camera_id;
    qv::StreamChannel channel;
    qv::StreamType type;
    std::chrono::milliseconds delay;
    std::function<void(StreamManager&)> work;
  };
  std::vector<Timer> timers;
  int held_back = 0;
  RetryPacer database_pacer;

  bool has_transcoding_thread = true;
  std::vector<std::shared_ptr<Segment>> transcoded;
  std::vector<std::string> closed_transcoders;
  std::vector<Deletion> deletions;
  std::vector<Recovery> recoveries;
  int lost_chunks = 0;
  // Called inside CloseTranscoders, for checks on the caller's state.
  std::function<void()> on_close_transcoders;
};

// Listens on a free port of 127.0.0.1 and relays every connection to the
// target port. Cut drops every relayed connection and makes new ones close
// at once; Restore relays again.
class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }
  void Cut();
  void Restore();

 private:
  void AcceptLoop();
  void Pump(int from, int to);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::pair<int, int>> links_;  // (client, server) sockets
  std::vector<std::thread> pumps_;
};

// The port of the fixture's TCP listener, from its connection string.
int FixturePort();
// A keyword connection string of the recorder's role over TCP to port.
std::string TcpConnString(const std::string& dbname, int port);
// A pool over conn_str whose borrowers give up within a few hundred ms.
std::shared_ptr<qv::ConnectionPool> MakeQuickPool(const std::string& conn_str);

}  // namespace qv::vdk::pipelinetest
