/*
 * Makes synthetic camera recordings one second at a time and announces them to a recorder over
 * gRPC. VideoSource encodes a test pattern with ffmpeg, checks the result and keeps its frames in
 * memory. ChunkWriter cuts one second per chunk from it, adds audio and pictures if set, and
 * writes a .tzr file. The FedChunk it returns carries the path and times that MakeRequest turns
 * into a request for Feeder to send. The writer's index_ drives wall time, DTS and audio position
 * together, so audio and image must be set before the chunk that should hold them.
 */
#include "support/chunkfeeder.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/recordingplan.h"
#include "support/tzrtestsupport.h"

namespace qv::vdk::feeder {

namespace {

namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
namespace mt = kwel::mediaformats::testing;

}  // namespace

namespace {

// profile_idc of the first SPS of a frame, 0 when it holds none.
int H264Profile(const mt::Bytes& frame) {
  // Each unit follows a 4-byte big-endian length, so bytes 00 00 00 19 mean 25 and the next unit
  // starts 29 bytes on. Even a zero length moves ahead by 4, so the walk ends.
  for (size_t at = 0; at + 4 < frame.size();) {
    const size_t size = (size_t{frame[at]} << 24) | (size_t{frame[at + 1]} << 16) | (size_t{frame[at + 2]} << 8) |
                        frame[at + 3];
    // Unit type 7 is the SPS, and the byte after its header is profile_idc; the size test of 2
    // makes sure that byte belongs to the unit.
    if (size >= 2 && at + 4 + size <= frame.size() && (frame[at + 4] & 0x1F) == 7) return frame[at + 5];
    at += 4 + size;
  }
  return 0;
}

}  // namespace

// Failed tool runs and failed checks are put in error_ rather than thrown. Some checks carry on
// afterwards, so a later message can replace an earlier one.
VideoSource::VideoSource(const std::string& dir, int seconds, const VideoSettings& settings)
    : fps_(settings.fps), codec_(settings.codec) {
  namespace km = kwel::media;
  const bool h264 = codec_ == km::CODEC_VIDEO_H264;
  const bool av1 = codec_ == km::CODEC_VIDEO_AV1;
  // Key frame distance in frames: 30 fps with 2 per second gives 15. The rate should divide
  // evenly: 25 fps with 2 gives 12, so frame 25 is no key frame and the check on second starts
  // below fails.
  const std::string g = std::to_string(fps_ / std::max(1, settings.key_frames_per_second));
  const std::string bf = std::to_string(settings.b_frames);
  const std::string format = h264 ? "h264" : av1 ? "obu" : "hevc";
  const std::string path = dir + "/feeder-" + std::to_string(seconds) + "s-" + std::to_string(fps_) + "fps-" +
                           std::to_string(settings.bitrate) + "bps-" + format + settings.profile + "-" + bf + "bf-" +
                           g + "g";
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i", "testsrc=size=160x120:rate=" + std::to_string(fps_),
                                   "-t", std::to_string(seconds)};
  const auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  // Equal largest and smallest key frame distances, with scene cuts off, pin key frames to exact
  // multiples of g. Chunks are cut on that grid. Only this branch passes the bitrate on to the
  // encoder.
  if (h264) {
    // The fastest preset uses no tool beyond the baseline profile; a
    // profile of its own gets the encoder's tools up to it.
    add({"-c:v", "libx264", "-preset", settings.profile.empty() ? "ultrafast" : "superfast", "-g", g, "-keyint_min",
         g, "-sc_threshold", "0", "-bf", bf});
    if (!settings.profile.empty()) add({"-profile:v", settings.profile});
    if (settings.bitrate > 0) {
      // Constant bitrate with a one-second buffer: the filler units make
      // every second the same size.
      const std::string rate = std::to_string(settings.bitrate);
      add({"-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate, "-x264-params", "nal-hrd=cbr:filler=1"});
    }
  } else if (av1) {
    // Closed GOPs: every key frame starts what follows.
    add({"-c:v", "libsvtav1", "-preset", "12", "-g", g, "-svtav1-params", "irefresh-type=2"});
  } else {
    add({"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
         "keyint=" + g + ":min-keyint=" + g + ":scenecut=0:bframes=" + bf + ":log-level=error"});
  }
  add({"-pix_fmt", "yuv420p"});
  const std::string stream = path + "." + format;
  // With B-frames the frames' times come from an MP4 of the encode, whose
  // packets carry them in decode order.
  const bool reordered = settings.b_frames > 0;
  const std::string mp4 = path + ".mp4";
  if (reordered) {
    // With this timescale the probed times are already 90 kHz ticks; one frame at 25 fps is 3600.
    add({"-video_track_timescale", "90000", mp4});
  } else {
    add({"-f", format, stream});
  }
  mt::run_result_t run = mt::RunProgram(args);
  std::vector<int64_t> offsets;
  if (run.status == 0 && reordered) {
    run = mt::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                          "packet=pts,dts", "-of", "csv=p=0", mp4});
    std::istringstream lines(run.out);
    int64_t pts = 0, dts = 0;
    // Takes the separator in lines such as "7200,0". Anything that is not a number ends the loop
    // early, and the count check below then reports it.
    char comma = 0;
    while (lines >> pts >> comma >> dts) offsets.push_back(pts - dts);
    if (run.status == 0) {
      // Copying without re-encoding keeps the packets in decode order, so offset i still belongs
      // to frame i of the stream.
      run = mt::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", mp4,
                            "-c", "copy", "-f", format, stream});
    }
    std::filesystem::remove(mp4);
  }
  // run holds the last program started, so this one test covers encode, probe and copy.
  if (run.status != 0) {
    error_ = "ffmpeg failed: " + run.err;
    return;
  }
  frames_ = mt::ReadVideo(stream, codec_);
  std::filesystem::remove(stream);
  // Only whole seconds are accepted, because Second slices fps_ frames at a time: at 25 fps, 50
  // frames pass and 49 do not.
  if (frames_.size() < static_cast<size_t>(fps_) || frames_.size() % static_cast<size_t>(fps_) != 0) {
    error_ = "ffmpeg gave " + std::to_string(frames_.size()) + " frames";
    return;
  }
  // Every chunk starts at such a frame and has to decode without the one before it.
  for (size_t i = 0; i < frames_.size(); i += static_cast<size_t>(fps_)) {
    if (!frames_[i].key) error_ = "no key frame at the start of second " + std::to_string(i / fps_);
  }
  cts_.assign(frames_.size(), 0);
  if (reordered) {
    if (offsets.size() != frames_.size()) {
      error_ = "ffprobe gave " + std::to_string(offsets.size()) + " packet times";
      return;
    }
    bool reorders = false;
    for (size_t i = 0; i < offsets.size(); ++i) {
      if (offsets[i] < 0) error_ = "a frame shown before it is decoded";
      cts_[i] = static_cast<uint32_t>(offsets[i]);
      // Equal offsets throughout are only a constant delay. Reordering shows as a change, such as
      // 3600, 14400, 7200.
      reorders = reorders || offsets[i] != offsets[0];
    }
    if (!reorders) error_ = "no frame shown out of decode order";
  }
  const std::map<std::string, int> profiles = {{"baseline", 66}, {"main", 77}, {"high", 100}};
  // The encoder's own SPS is compared with the requested name. A name missing from the map makes
  // at() throw std::out_of_range.
  if (h264 && !settings.profile.empty() && H264Profile(frames_[0].data) != profiles.at(settings.profile)) {
    error_ = "profile_idc " + std::to_string(H264Profile(frames_[0].data)) + " instead of " + settings.profile;
  }
}

// Wraps round when s passes the end: with 3 seconds at 25 fps, s = 4 becomes second 1, frames 25
// to 49. Seconds() must not be 0.
std::vector<es_frame_t> VideoSource::Second(size_t s) const {
  const size_t fps = static_cast<size_t>(fps_);
  const size_t first = (s % Seconds()) * fps;
  return std::vector<es_frame_t>(frames_.begin() + static_cast<std::ptrdiff_t>(first),
                                 frames_.begin() + static_cast<std::ptrdiff_t>(first + fps));
}

// Uses the same wrap as Second, so entry i is the offset of frame i there.
std::vector<uint32_t> VideoSource::SecondCts(size_t s) const {
  const size_t fps = static_cast<size_t>(fps_);
  const size_t first = (s % Seconds()) * fps;
  return std::vector<uint32_t>(cts_.begin() + static_cast<std::ptrdiff_t>(first),
                               cts_.begin() + static_cast<std::ptrdiff_t>(first + fps));
}

// The settings are matched by position, so this list must follow the member order of
// VideoSettings.
H264Source::H264Source(const std::string& dir, int seconds, int fps, int64_t bitrate)
    : VideoSource(dir, seconds, VideoSettings{kwel::media::CODEC_VIDEO_H264, "", 0, 1, fps, bitrate}) {}

ChunkWriter::ChunkWriter(const VideoSource& source, std::string chunk_dir, std::string mac, int channel,
                         int64_t start_ms)
    : source_(source), dir_(std::move(chunk_dir)), mac_(std::move(mac)), channel_(channel), start_ms_(start_ms) {}

// Next steps its audio loop by frames_per_record_, so a 0 would never finish; it is raised to 1.
// Next counts each element as one frame of 1024 samples at 48 kHz.
void ChunkWriter::SetAudio(std::vector<mt::Bytes> adts_frames, size_t frames_per_record) {
  audio_ = std::move(adts_frames);
  frames_per_record_ = std::max<size_t>(1, frames_per_record);
}

void ChunkWriter::SetImage(mt::Bytes jpeg) { image_ = std::move(jpeg); }

std::string ChunkWriter::Name(int64_t start, int64_t end) const {
  return dir_ + "/" + mac_ + "_" + std::to_string(channel_) + "_" + std::to_string(start) + "_" +
         std::to_string(end) + ".tzr";
}

// Builds the chunk for second index_, writes it under a working name and renames it. index_ moves
// on only at the end, so after a throw the next call makes the same second again.
FedChunk ChunkWriter::Next() {
  const int fps = source_.Fps();
  FedChunk chunk;
  chunk.frames = source_.Second(index_);
  chunk.start = start_ms_ + static_cast<int64_t>(index_) * 1000;
  // The end is inclusive: 25 frames at 25 fps end at start + 999, while the last frame begins at
  // start + 960.
  chunk.end = chunk.start + static_cast<int64_t>(chunk.frames.size()) * 1000 / fps - 1;
  chunk.last_frame = chunk.start + (static_cast<int64_t>(chunk.frames.size()) - 1) * 1000 / fps;
  mt::recording_plan_t plan;
  plan.video = chunk.frames;
  plan.fps = static_cast<uint32_t>(fps);
  plan.start_wall_ms = chunk.start;
  chunk.start_dts = clock_ + static_cast<int64_t>(index_) * 90000;
  // DTS of the last frame, not of the chunk's end: 24 * 90000 / 25 = 86400 ticks after start_dts
  // at 25 fps.
  chunk.end_dts = chunk.start_dts + (fps - 1) * 90000 / fps;
  plan.start_dts = chunk.start_dts;
  plan.video_codec = source_.Codec();
  plan.partitions = !bare_;
  plan.video_cts = source_.SecondCts(index_);
  chunk.codec = source_.Codec();
  if (!audio_.empty()) {
    // The frames of 1024 samples that start within this second.
    const int64_t first = (static_cast<int64_t>(index_) * 48000 + 1023) / 1024;
    // Rounding both edges up makes this end the next chunk's first, so no frame is lost or
    // doubled: 0 to 47, then 47 to 94. The eighth second holds 46 frames, as 8 seconds are exactly
    // 375.
    const int64_t end = (static_cast<int64_t>(index_ + 1) * 48000 + 1023) / 1024;
    // The last record may be shorter: 47 frames in records of 5 give nine full ones and one of 2.
    for (int64_t n = first; n < end; n += static_cast<int64_t>(frames_per_record_)) {
      mt::Bytes record;
      for (int64_t m = n; m < std::min(end, n + static_cast<int64_t>(frames_per_record_)); ++m) {
        mt::Append(record, audio_[static_cast<size_t>(m) % audio_.size()]);
      }
      plan.audio.push_back(std::move(record));
      // clock_ is converted from 90 kHz to 48 kHz. n counts from the writer's first second, so
      // audio times run on across chunks even when the samples themselves loop.
      plan.audio_dts.push_back(clock_ * 48000 / 90000 + n * 1024);
    }
    chunk.audio_frames = static_cast<size_t>(end - first);
    chunk.audio_start_dts = plan.audio_dts.front();
    chunk.audio_end_dts = clock_ * 48000 / 90000 + (end - 1) * 1024;
  }
  if (!image_.empty()) {
    plan.jpeg = image_;
    // One partition, with its clock sync, per key frame.
    for (const auto& frame : chunk.frames) {
      if (frame.key) plan.jpeg_at.push_back(plan.jpeg_at.size());
    }
  }
  // The working file goes to dir_ as well, since rename cannot move a file between file systems.
  const std::string stem = "." + mac_ + "_" + std::to_string(channel_) + "_writing";
  const std::vector<std::string> written = mt::WriteRecording(plan, dir_, stem);
  if (written.size() != 1) throw std::runtime_error("one chunk file expected");
  chunk.path = Name(chunk.start, chunk.end);
  // Whole or not at all: the recorder may look at the name at once.
  if (::rename(written[0].c_str(), chunk.path.c_str()) != 0) throw std::runtime_error("rename " + chunk.path);
  ++index_;
  return chunk;
}

// Writes random bytes under a regular chunk name. It uses up a second of index_, so the following
// Next skips that second of video. Seeding from the start time makes the bytes repeatable.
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
  // Channels count from 0 here and from 1 in the enum, while the stream name keeps the 0-based
  // number.
  request.set_channel(static_cast<types::StreamChannel>(channel + 1));
  request.set_stream_name("s" + std::to_string(channel));
  request.set_path(chunk.path);
  request.set_sequence_number(sequence);
  request.set_segment_start(chunk.start);
  request.set_segment_duration(1000);
  // DTS values go in the track's own clock rate, but both tracks share the chunk's wall clock
  // times.
  const auto add_track = [&](types::TrackType type, types::CodecType codec, int64_t first, int64_t last,
                             uint32_t rate, size_t frames) {
    rec::Track* track = request.add_track();
    track->set_type(type);
    track->set_codec(codec);
    track->mutable_start_timestamp()->mutable_dts()->set_value(first);
    track->mutable_start_timestamp()->mutable_dts()->set_clock_rate(rate);
    track->mutable_end_timestamp()->mutable_dts()->set_value(last);
    track->mutable_end_timestamp()->mutable_dts()->set_clock_rate(rate);
    track->set_start_timestamp_wc(static_cast<uint64_t>(chunk.start));
    track->set_end_timestamp_wc(static_cast<uint64_t>(chunk.end));
    track->set_frame_count(frames);
  };
  // Any codec other than H265 and AV1 is announced as H264, so a new one needs its own case here.
  add_track(types::TRACK_TYPE_VIDEO,
            chunk.codec == kwel::media::CODEC_VIDEO_H265  ? types::CODEC_TYPE_H265
            : chunk.codec == kwel::media::CODEC_VIDEO_AV1 ? types::CODEC_TYPE_AV1
                                                          : types::CODEC_TYPE_H264,
            chunk.start_dts, chunk.end_dts, 90000, chunk.frames.size());
  if (chunk.audio_frames > 0) {
    add_track(types::TRACK_TYPE_AUDIO, types::CODEC_TYPE_AAC, chunk.audio_start_dts, chunk.audio_end_dts, 48000,
              chunk.audio_frames);
  }
  return request;
}

// Members are initialised in declaration order, so channel_ must be declared before stub_, which
// is built from it.
Feeder::Feeder(const std::string& address)
    : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(rec::RecordingAPI::NewStub(channel_)) {}

// Blocks until the reply or the deadline, which is counted from now; running out gives
// DEADLINE_EXCEEDED. The context is new for each call because gRPC does not allow reuse, and the
// response body is dropped.
grpc::Status Feeder::Send(const rec::RecordChunkRequest& request, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  rec::RecordChunkResponse response;
  return stub_->RecordChunk(&context, request, &response);
}

}  // namespace qv::vdk::feeder
