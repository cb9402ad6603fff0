#include "support/chunkfeeder.h"

#include <stdio.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/recordingplan.h"

namespace qv::vdk::feeder {

namespace {

namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
namespace mt = kwel::mediaformats::testing;

}  // namespace

H264Source::H264Source(const std::string& dir, int seconds, int fps, int64_t bitrate) : fps_(fps) {
  const std::string path = dir + "/feeder-" + std::to_string(seconds) + "s-" + std::to_string(fps) + "fps-" +
                           std::to_string(bitrate) + "bps.h264";
  const std::string g = std::to_string(fps);
  std::vector<std::string> args = {
      "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "testsrc=size=160x120:rate=" + g, "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
      "-g", g, "-keyint_min", g, "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p"};
  if (bitrate > 0) {
    // Constant bitrate with a one-second buffer: the filler units make every
    // second the same size.
    const std::string rate = std::to_string(bitrate);
    for (const char* option : {"-b:v", "-minrate", "-maxrate", "-bufsize"}) {
      args.push_back(option);
      args.push_back(rate);
    }
    args.push_back("-x264-params");
    args.push_back("nal-hrd=cbr:filler=1");
  }
  for (const char* option : {"-f", "h264"}) args.push_back(option);
  args.push_back(path);
  const mt::run_result_t run = mt::RunProgram(args);
  if (run.status != 0) {
    error_ = "ffmpeg failed: " + run.err;
    return;
  }
  frames_ = mt::ReadAnnexB(path, kwel::media::CODEC_VIDEO_H264);
  std::filesystem::remove(path);
  if (frames_.size() < static_cast<size_t>(fps) || frames_.size() % static_cast<size_t>(fps) != 0) {
    error_ = "ffmpeg gave " + std::to_string(frames_.size()) + " frames";
    return;
  }
  for (size_t i = 0; i < frames_.size(); i += static_cast<size_t>(fps)) {
    if (!frames_[i].key) error_ = "no key frame at the start of second " + std::to_string(i / fps);
  }
}

std::vector<es_frame_t> H264Source::Second(size_t s) const {
  const size_t fps = static_cast<size_t>(fps_);
  const size_t first = (s % Seconds()) * fps;
  return std::vector<es_frame_t>(frames_.begin() + static_cast<std::ptrdiff_t>(first),
                                 frames_.begin() + static_cast<std::ptrdiff_t>(first + fps));
}

ChunkWriter::ChunkWriter(const H264Source& source, std::string chunk_dir, std::string mac, int channel,
                         int64_t start_ms)
    : source_(source), dir_(std::move(chunk_dir)), mac_(std::move(mac)), channel_(channel), start_ms_(start_ms) {}

std::string ChunkWriter::Name(int64_t start, int64_t end) const {
  return dir_ + "/" + mac_ + "_" + std::to_string(channel_) + "_" + std::to_string(start) + "_" +
         std::to_string(end) + ".tzr";
}

FedChunk ChunkWriter::Next() {
  const int fps = source_.Fps();
  FedChunk chunk;
  chunk.frames = source_.Second(index_);
  chunk.start = start_ms_ + static_cast<int64_t>(index_) * 1000;
  chunk.end = chunk.start + static_cast<int64_t>(chunk.frames.size()) * 1000 / fps - 1;
  chunk.last_frame = chunk.start + (static_cast<int64_t>(chunk.frames.size()) - 1) * 1000 / fps;
  mt::recording_plan_t plan;
  plan.video = chunk.frames;
  plan.fps = static_cast<uint32_t>(fps);
  plan.start_wall_ms = chunk.start;
  chunk.start_dts = static_cast<int64_t>(index_) * 90000;
  chunk.end_dts = chunk.start_dts + (fps - 1) * 90000 / fps;
  plan.start_dts = chunk.start_dts;
  const std::string stem = "." + mac_ + "_" + std::to_string(channel_) + "_writing";
  const std::vector<std::string> written = mt::WriteRecording(plan, dir_, stem);
  if (written.size() != 1) throw std::runtime_error("one chunk file expected");
  chunk.path = Name(chunk.start, chunk.end);
  // Whole or not at all: the recorder may look at the name at once.
  if (::rename(written[0].c_str(), chunk.path.c_str()) != 0) throw std::runtime_error("rename " + chunk.path);
  ++index_;
  return chunk;
}

FedChunk ChunkWriter::Garbage(size_t bytes) {
  FedChunk chunk;
  chunk.start = start_ms_ + static_cast<int64_t>(index_) * 1000;
  chunk.end = chunk.start + 900;
  chunk.last_frame = chunk.end;
  chunk.path = Name(chunk.start, chunk.end);
  std::mt19937 random(static_cast<uint32_t>(chunk.start));
  mt::Bytes data(bytes);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  mt::WriteFile(chunk.path, data);
  ++index_;
  return chunk;
}

rec::RecordChunkRequest MakeRequest(const std::string& camera_id, int channel, const FedChunk& chunk,
                                    uint64_t sequence) {
  rec::RecordChunkRequest request;
  request.set_camera_id(camera_id);
  request.set_channel(static_cast<types::StreamChannel>(channel + 1));
  request.set_stream_name("s" + std::to_string(channel));
  request.set_path(chunk.path);
  request.set_sequence_number(sequence);
  request.set_segment_start(chunk.start);
  request.set_segment_duration(1000);
  rec::Track* track = request.add_track();
  track->set_type(types::TRACK_TYPE_VIDEO);
  track->set_codec(types::CODEC_TYPE_H264);
  track->mutable_start_timestamp()->mutable_dts()->set_value(chunk.start_dts);
  track->mutable_start_timestamp()->mutable_dts()->set_clock_rate(90000);
  track->mutable_end_timestamp()->mutable_dts()->set_value(chunk.end_dts);
  track->mutable_end_timestamp()->mutable_dts()->set_clock_rate(90000);
  track->set_start_timestamp_wc(static_cast<uint64_t>(chunk.start));
  track->set_end_timestamp_wc(static_cast<uint64_t>(chunk.end));
  track->set_frame_count(chunk.frames.size());
  return request;
}

Feeder::Feeder(const std::string& address)
    : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(rec::RecordingAPI::NewStub(channel_)) {}

grpc::Status Feeder::Send(const rec::RecordChunkRequest& request, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  rec::RecordChunkResponse response;
  return stub_->RecordChunk(&context, request, &response);
}

}  // namespace qv::vdk::feeder
