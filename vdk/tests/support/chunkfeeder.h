// The stream receiver's side of the recorder, for tests, the benchmark and
// `make run`: video made by ffmpeg (H.264 by default, one key frame per
// second), with AAC audio and JPEG images when asked, cut into one-second TZR
// chunks whose clock syncs follow the wall clock a caller chooses, written
// into a chunk area as "<MAC>_<channel>_<start>_<end>.tzr" and sent with
// RecordChunk through the generated stub.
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

// How a camera's encoder is set: the codec, for H.264 the profile, B-frames
// and how often a key frame comes.
struct VideoSettings {
  kwel::media::codec_type_t codec = kwel::media::CODEC_VIDEO_H264;
  std::string profile{};  // H.264 "baseline", "main" or "high"; empty: the fastest encode
  int b_frames = 0;     // H.264 and H.265
  int key_frames_per_second = 1;
  int fps = 10;
  int64_t bitrate = 0;  // H.264: a constant rate in bits per second, 0: none
};

// Seconds of 160x120 video, made once by ffmpeg in a directory of the
// caller's, in decode order with each frame's composition offset. The
// picture alone gives a few KB a second; with a bitrate the encoder holds
// that constant rate with filler data, so that a test fills a disk with a
// few hundred chunks.
class VideoSource {
 public:
  VideoSource(const std::string& dir, int seconds, const VideoSettings& settings);

  // ffmpeg ran and gave whole seconds of what the settings ask; else Error
  // says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  int Fps() const { return fps_; }
  kwel::media::codec_type_t Codec() const { return codec_; }
  size_t Seconds() const { return fps_ > 0 ? frames_.size() / static_cast<size_t>(fps_) : 0; }
  // The frames of second s modulo Seconds(), key frame first.
  std::vector<es_frame_t> Second(size_t s) const;
  // Their composition offsets in the 90 kHz stream clock.
  std::vector<uint32_t> SecondCts(size_t s) const;

 private:
  int fps_;
  kwel::media::codec_type_t codec_;
  std::vector<es_frame_t> frames_;
  std::vector<uint32_t> cts_;
  std::string error_;
};

// H.264 at fps frames per second without B-frames, as most tests feed it.
class H264Source : public VideoSource {
 public:
  H264Source(const std::string& dir, int seconds, int fps = 10, int64_t bitrate = 0);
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
  kwel::media::codec_type_t codec = kwel::media::CODEC_VIDEO_H264;
  std::vector<es_frame_t> frames;  // the video
  // The AAC frames it carries (none without audio) and the stream clock of
  // the first and the last, 48 kHz.
  size_t audio_frames = 0;
  int64_t audio_start_dts = 0;
  int64_t audio_end_dts = 0;
};

// The chunks of one camera stream: chunk k starts at start_ms + k * 1000 on
// the wall clock and continues the stream clock of chunk k - 1.
class ChunkWriter {
 public:
  ChunkWriter(const VideoSource& source, std::string chunk_dir, std::string mac, int channel, int64_t start_ms);

  // The stream's AAC from now on: ADTS frames of 1024 samples at 48 kHz
  // (repeated as needed), each chunk carrying those of its second on the
  // video's stream clock, frames_per_record of them joined in one record as
  // some cameras send them.
  void SetAudio(std::vector<kwel::mediaformats::testing::Bytes> adts_frames, size_t frames_per_record = 1);
  // A JPEG image after each clock sync from now on.
  void SetImage(kwel::mediaformats::testing::Bytes jpeg);
  // Where the stream clock (90 kHz) of the first chunk starts, 0 unless
  // set: a camera that has run for more than 13 hours is past 2^32.
  void SetStreamClock(int64_t dts) { clock_ = dts; }
  // Chunks of bare records from now on, without the partition around them.
  void SetBareRecords() { bare_ = true; }
  FedChunk Next();
  // A chunk-named file of random bytes at the next start (the stream's
  // time moves on by one second).
  FedChunk Garbage(size_t bytes = 4096);
  int Channel() const { return channel_; }

 private:
  std::string Name(int64_t start, int64_t end) const;

  const VideoSource& source_;
  std::string dir_;
  std::string mac_;
  int channel_;
  int64_t start_ms_;
  size_t index_ = 0;
  int64_t clock_ = 0;
  bool bare_ = false;
  std::vector<kwel::mediaformats::testing::Bytes> audio_;
  size_t frames_per_record_ = 1;
  kwel::mediaformats::testing::Bytes image_;
};

// The request the receiver sends for a chunk of channel (0 HQ .. 3): its
// video track, and its audio track when it carries audio.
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
