// The stream receiver's side of the recorder, for tests, the benchmark and
// `make run`: H.264 made by ffmpeg (one key frame per second) cut into
// one-second TZR chunks whose clock syncs follow the wall clock a caller
// chooses, written into a chunk area as "<MAC>_<channel>_<start>_<end>.tzr"
// and sent with RecordChunk through the generated stub.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/mediastreams.h"

namespace qv::vdk::feeder {

using kwel::mediaformats::testing::es_frame_t;

// Seconds of 160x120 H.264 at fps frames per second, made once by ffmpeg in
// a directory of the caller's. The picture alone gives a few KB a second;
// with bitrate (bits per second) set the encoder holds that constant rate
// with filler data, so that a test fills a disk with a few hundred chunks.
class H264Source {
 public:
  H264Source(const std::string& dir, int seconds, int fps = 10, int64_t bitrate = 0);

  // ffmpeg ran and gave whole seconds; else Error says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  int Fps() const { return fps_; }
  size_t Seconds() const { return fps_ > 0 ? frames_.size() / static_cast<size_t>(fps_) : 0; }
  // The frames of second s modulo Seconds(), key frame first.
  std::vector<es_frame_t> Second(size_t s) const;

 private:
  int fps_;
  std::vector<es_frame_t> frames_;
  std::string error_;
};

// One chunk file as the receiver writes it.
struct FedChunk {
  std::string path;
  int64_t start = 0;  // wall clock of the first frame, ms
  // Where its range ends on the wall clock, ms: a frame's duration after the
  // last frame, less 1, as the stream receiver names a chunk's range (a
  // second's chunk from 0 ends at 999).
  int64_t end = 0;
  int64_t last_frame = 0;  // wall clock of the last frame, ms
  int64_t start_dts = 0;  // stream clock of the first frame, 90 kHz
  int64_t end_dts = 0;
  std::vector<es_frame_t> frames;
};

// The chunks of one camera stream: chunk k starts at start_ms + k * 1000 on
// the wall clock and continues the stream clock of chunk k - 1.
class ChunkWriter {
 public:
  ChunkWriter(const H264Source& source, std::string chunk_dir, std::string mac, int channel, int64_t start_ms);

  FedChunk Next();
  // A chunk-named file of random bytes at the next start (the stream's
  // time moves on by one second).
  FedChunk Garbage(size_t bytes = 4096);
  int Channel() const { return channel_; }

 private:
  std::string Name(int64_t start, int64_t end) const;

  const H264Source& source_;
  std::string dir_;
  std::string mac_;
  int channel_;
  int64_t start_ms_;
  size_t index_ = 0;
};

// The request the receiver sends for a chunk of channel (0 HQ .. 3).
orvia::vexaron::recording::v1::RecordChunkRequest MakeRequest(const std::string& camera_id, int channel,
                                                              const FedChunk& chunk, uint64_t sequence);

// A client of one recorder address ("unix:<path>" or "host:port").
class Feeder {
 public:
  explicit Feeder(const std::string& address);
  grpc::Status Send(const orvia::vexaron::recording::v1::RecordChunkRequest& request,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30));
  orvia::vexaron::recording::v1::RecordingAPI::Stub& Stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<orvia::vexaron::recording::v1::RecordingAPI::Stub> stub_;
};

}  // namespace qv::vdk::feeder
