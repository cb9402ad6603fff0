#include "vdk_tzrexport/exporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/adts.h"
#include "outputwriter.h"

namespace kwel::tzrexport {

using namespace kwel::abstraction;
using namespace kwel::media;
using kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO;
using kwel::errors::MEDIAFORMATS_ERR_NEED_MORE_DATA;
using kwel::mediaformats::ReaderKWEL;
using kwel::mediaformats::SNAP_MODE_CLOSEST;
using kwel::mediaformats::WriterMP4;

namespace {

// Consecutive timestamps of one track further apart than this start a new part.
constexpr int64_t kMaxTimestampStepMs = 120000;
constexpr int kMaxJpegNameAttempts = 50000;

bool IsKnownCodec(codec_type_t codec) {
  return codec == CODEC_VIDEO_H264 || codec == CODEC_VIDEO_H265 || codec == CODEC_AUDIO_AAC ||
         codec == CODEC_VIDEO_AV1;
}

void AppendSized(byte_buffer_t& buffer, const std::vector<uint8_t>& unit) {
  buffer.PutUI32(static_cast<uint32_t>(unit.size()));
  buffer.Append(unit.data(), unit.size());
}

void AppendSized(byte_buffer_t& buffer, const uint8_t* data, uint64_t size) {
  buffer.PutUI32(static_cast<uint32_t>(size));
  buffer.Append(data, size);
}

// Parameter sets of a video key frame, each with a 32-bit length, in the
// order they lead the frame; false when they cannot be built.
bool BuildVideoConfig(const codec_info_t* info, byte_buffer_t& out) {
  if (const auto* h264 = dynamic_cast<const codec_info_video_h264_t*>(info)) {
    AppendSized(out, h264->_sps);
    AppendSized(out, h264->_pps);
    return true;
  }
  if (const auto* h265 = dynamic_cast<const codec_info_video_h265_t*>(info)) {
    AppendSized(out, h265->_vps);
    AppendSized(out, h265->_sps);
    AppendSized(out, h265->_pps);
    return true;
  }
  if (const auto* av1 = dynamic_cast<const codec_info_video_av1_t*>(info)) {
    AppendSized(out, av1->GetCodecBytes(), av1->GetCodecBytesSize());
    return true;
  }
  return false;
}

codec_info_video_t* VideoInfoFromBytes(codec_type_t codec, const uint8_t* data, uint64_t size, uint32_t clock_rate,
                                       int32_t& error) {
  switch (codec) {
    case CODEC_VIDEO_H264:
      return codec_info_video_h264_t::GetInstance(data, size, clock_rate, error);
    case CODEC_VIDEO_H265: {
      auto* info = codec_info_video_h265_t::GetInstance(data, size, clock_rate, error);
      if (info != nullptr) info->ComputeISO14496();
      return info;
    }
    case CODEC_VIDEO_AV1:
      return codec_info_video_av1_t::GetInstance(data, size, clock_rate, error);
    default:
      return nullptr;
  }
}

// Codec information of a video key frame that can start a part: its
// parameter sets give a decoder configuration and a picture size, and an AV1
// frame holds a key frame indeed. Null otherwise.
std::unique_ptr<codec_info_video_t> UsableVideoInfo(codec_type_t codec, const uint8_t* data, uint64_t size,
                                                    uint32_t clock_rate) {
  int32_t error = 0;
  std::unique_ptr<codec_info_video_t> info(VideoInfoFromBytes(codec, data, size, clock_rate, error));
  if (!info || info->GetCodecBytes() == nullptr || info->GetCodecBytesSize() == 0 || info->_width == 0 ||
      info->_height == 0) {
    return nullptr;
  }
  if (const auto* av1 = dynamic_cast<const codec_info_video_av1_t*>(info.get())) {
    if (av1->state.frameHeaderSeen == 0 || av1->state.frameHeader.frame_type != qv::media::av1::KEY_FRAME) {
      return nullptr;
    }
  }
  return info;
}

// Codec information of an AAC frame from its ADTS header; null for a frame
// without one (records carry no out-of-band configuration) or with settings
// the header cannot give.
std::unique_ptr<codec_info_audio_aac_t> AacInfo(const media_frame_t& frame, const uint8_t* data) {
  if (data == nullptr || kwel::mediaformats::AdtsHeaderSize(data, frame.size) <= 0) {
    return nullptr;
  }
  media_frame_t bytes = frame;
  bytes.data = data;
  bytes.offset = 0;
  bytes.source = nullptr;
  int32_t error = 0;
  return std::unique_ptr<codec_info_audio_aac_t>(codec_info_audio_aac_t::GetInstance(bytes, error));
}

bool HasPayload(const media_frame_t& frame) {
  return (frame.data != nullptr || frame.source != nullptr) && frame.size > 0;
}

std::string UtcText(int64_t millis) {
  if (millis < 0) {
    return "";
  }
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

}  // namespace

Exporter::Exporter(ReaderKWEL* reader, int64_t start_offset, int64_t begin_wc, int64_t end_wc)
    : reader_(reader), start_offset_(start_offset), begin_wc_(begin_wc), end_wc_(end_wc), resume_offset_(start_offset) {
  audio_.config.byte_order = 'n';
  video_.config.byte_order = 'n';
}

Exporter::~Exporter() {
  writer_.reset();
  if (fd_ < 0) {
    return;
  }
  WriteOutput();
  output_.reset();
  ::close(fd_);
  // A part that took no frame holds no playable MP4 (the writer wrote
  // nothing, or only what a failure cut short): its file goes, so that no
  // empty part is left and the next part may take its name. Only the file
  // this exporter opened is removed.
  struct stat now {};
  if (mp4_frames_ == 0 && file_id_.inode != 0 && ::lstat(mp4_path_.c_str(), &now) == 0 &&
      static_cast<uint64_t>(now.st_dev) == file_id_.device && static_cast<uint64_t>(now.st_ino) == file_id_.inode) {
    ::unlink(mp4_path_.c_str());
  }
}

int32_t Exporter::Init(const std::string& mp4_path, const std::string& jpeg_dir, const std::string& prefix) {
  int32_t r = 0;
  // Later parts learn their tracks from where they start.
  if (start_offset_ != 0) {
    r = reader_->SeekToRawOffset(start_offset_);
    if (r != 0) {
      return r;
    }
  }
  r = ScanTracks();
  if (r != 0) {
    return r;
  }
  if (!mp4_path.empty() && !audio_.codec_info && !video_.codec_info) {
    std::fputs("No audio nor video track found", stderr);
    return -1;
  }
  jpeg_dir_ = jpeg_dir;
  prefix_ = prefix;
  if (!mp4_path.empty()) {
    mp4_path_ = mp4_path;
    // The part is a new file: a file already at the path goes, since
    // writing through its name would also change the file another name (a
    // hard link) shares. A symbolic link there is refused.
    struct stat existing {};
    if (::lstat(mp4_path.c_str(), &existing) == 0) {
      if (S_ISLNK(existing.st_mode)) {
        std::fprintf(stderr, "MP4 output: not following the symbolic link %s\n", mp4_path.c_str());
        return KWEL_MAKE_ERRNO_ERROR(ELOOP);
      }
      if (::unlink(mp4_path.c_str()) != 0 && errno != ENOENT) {
        return KWEL_MAKE_ERRNO_ERROR(errno);
      }
    }
    // A name that appeared meanwhile fails the part rather than being used.
    fd_ = ::open(mp4_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
    (void)file_id_.Init(fd_);
    staging_.reset(new uint8_t[kOutputBlock]);
    pending_.reserve(256);
    holds_.reserve(16);
    // Images are files of their own: the MP4 bytes must not reach the disk sooner than without a thread.
    output_ = std::make_unique<OutputWriter>(fd_, jpeg_dir_.empty());
    writer_ = WriterMP4::Create("mp4", audio_.codec_info ? &audio_.info : nullptr,
                                video_.codec_info ? &video_.info : nullptr, this, &r);
    if (!writer_) {
      std::fputs("Unable to create MP4 writer\n", stderr);
      return r;
    }
  }
  return Position();
}

int32_t Exporter::Position() {
  int32_t r = 0;
  if (start_offset_ == 0 && begin_wc_ > 0 && end_wc_ > 0) {
    // An MP4 with video starts at a video key frame; images and audio alone
    // start anywhere.
    r = writer_ && video_.codec_info ? reader_->SeekToVideoWallClock(begin_wc_, SNAP_MODE_CLOSEST).second
                                     : reader_->SeekToWallClock(begin_wc_, SNAP_MODE_CLOSEST).second;
  } else {
    r = reader_->SeekToRawOffset(start_offset_);
  }
  if (r != 0) {
    std::fprintf(stderr, "Unable to seek to the start position, start_offset_=%" PRId64 ", begin_wc_=%" PRId64
                         ", end_wc_=%" PRId64 ", err=%d\n",
                 start_offset_, begin_wc_, end_wc_, r);
  }
  return r;
}

int32_t Exporter::ScanTracks() {
  bool audio_done = false;
  bool video_done = false;
  int key_frames = 0;
  while (!audio_done || !video_done) {
    int32_t r = 0;
    media_frame_t* frame = reader_->ReadFrame(r);
    if (frame == nullptr) {
      return r;
    }
    const bool audio = IsAudioCodec(frame->codec);
    if (!audio && frame->keyFrame) {
      // Without audio before the second key frame, the part has none.
      if (key_frames > 0) audio_done = true;
      ++key_frames;
    }
    if (!frame->keyFrame || (audio && audio_done) || (!audio && video_done)) {
      continue;
    }
    if (audio && part_audio_codec_ == CODEC_UNKNOWN) {
      part_audio_codec_ = frame->codec;
    }
    if (!IsKnownCodec(frame->codec)) {
      continue;
    }
    // A frame whose codec information cannot be built gives no track; the
    // next one may (the export names the frame when it comes to it).
    if (audio) {
      if (ScanAudio(*frame)) {
        part_audio_codec_ = frame->codec;
        audio_done = true;
      }
    } else {
      bool unexpected = false;
      if (ScanVideo(*frame, &unexpected)) {
        video_done = true;
      }
      if (unexpected) return 0;
    }
  }
  return 0;
}

bool Exporter::ScanAudio(const media_frame_t& frame) {
  const uint8_t* data = nullptr;
  if (!HasPayload(frame) || Payload(frame, &data) != 0) {
    return false;
  }
  std::unique_ptr<codec_info_audio_aac_t> aac = AacInfo(frame, data);
  if (!aac) {
    return false;
  }
  const codec_info_audio_aac_t* info = aac.get();
  audio_.codec_info = std::move(aac);
  auto& t = audio_.info;
  t.codec_bytes = info->audioSpecificConfig;
  t.codec_bytes_size = sizeof(info->audioSpecificConfig);
  t.sample_duration = info->samplesPerFrame;
  t.timescale = info->clockRate;
  t.channels = info->channels;
  t.codec_string = info->rfc6381Codec;
  t.start = {0, frame.timestamps.dts.value < 0 ? 0u : frame.timestamps.dts.clockRate};
  t.width = t.height = t.fps = 0;
  t.codec = frame.codec;
  return true;
}

bool Exporter::ScanVideo(const media_frame_t& frame, bool* unexpected) {
  if (frame.codec != CODEC_VIDEO_H264 && frame.codec != CODEC_VIDEO_H265 && frame.codec != CODEC_VIDEO_AV1) {
    std::puts("Unexpected video codec");
    *unexpected = true;
    return false;
  }
  const uint8_t* data = nullptr;
  if (!HasPayload(frame) || Payload(frame, &data) != 0) {
    return false;
  }
  std::unique_ptr<codec_info_video_t> usable =
      UsableVideoInfo(frame.codec, data, frame.size, frame.timestamps.dts.clockRate);
  if (!usable) {
    return false;
  }
  const codec_info_video_t* info = usable.get();
  video_.codec_info = std::move(usable);
  BuildVideoConfig(info, video_.config);
  auto& t = video_.info;
  t.codec_bytes = info->GetCodecBytes();
  t.codec_bytes_size = info->GetCodecBytesSize();
  t.fps = static_cast<uint32_t>(info->GetFPS());
  t.sample_duration = static_cast<uint32_t>(info->GetLogicalDuration());
  t.timescale = info->clockRate;
  t.width = info->_width;
  t.height = info->_height;
  t.codec_string = info->rfc6381Codec;
  t.start = {0, frame.timestamps.dts.value < 0 ? 0u : frame.timestamps.dts.clockRate};
  t.sample_durations = 1;
  t.fragment_on_key_frames = 0;
  t.key_frame_times = 0;
  t.codec = frame.codec;
  return true;
}

int32_t Exporter::Payload(const media_frame_t& frame, const uint8_t** data) {
  lent_ = nullptr;
  lent_size_ = 0;
  lent_keep_.reset();
  if (frame.data != nullptr) {
    *data = frame.data + frame.offset;
    return 0;
  }
  const int64_t offset = static_cast<int64_t>(frame.offset);
  if (frame.source->Seek(offset) != offset) {
    std::puts("Error positioning data source");
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  // A payload lent from the source's read-ahead goes from there to the file.
  if (const uint8_t* lent = frame.source->LendBuffer(frame.size, lent_keep_)) {
    lent_ = lent;
    lent_size_ = frame.size;
    *data = lent;
    return 0;
  }
  if (payload_.size() < frame.size) {
    payload_.resize(frame.size);
  }
  const int64_t n = frame.source->ReadBuffer(payload_.data(), frame.size);
  if (n < 0) {
    std::fputs("Error reading frame\n", stderr);
    return static_cast<int32_t>(n);
  }
  *data = payload_.data();
  return 0;
}

int32_t Exporter::Export(int64_t* count) {
  int32_t r = ExportFrames(count);
  // The part's samples are in the file before the part is reported done, so
  // a failed write ends the tool with a failure as a failed frame write does.
  if (!WriteOutput() && (r == 0 || r == MEDIAFORMATS_ERR_NEED_MORE_DATA)) {
    r = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  return r;
}

int32_t Exporter::ExportFrames(int64_t* count) {
  *count = 0;
  while (true) {
    // Where this frame's record starts: a frame that ends the part is the
    // first frame of the next one.
    const int64_t before = reader_->GetCursor();
    int32_t r = 0;
    media_frame_t* frame = reader_->ReadFrame(r);
    if (frame == nullptr) {
      if (r != 0) {
        std::fputs("Error reading frame\n", stderr);
        return r;
      }
      // Audio held back for the next part is still to be written.
      if (audio_split_at_ >= 0) {
        return EndPart(before);
      }
      return MEDIAFORMATS_ERR_NEED_MORE_DATA;
    }
    const bool has_payload = HasPayload(*frame);
    const uint8_t* data = nullptr;
    const clock_sync_t* sync = frame->clockSync;

    if (IsImageCodec(frame->codec)) {
      // Images among the video the previous part went on to are dumped.
      if (before < skip_video_before_) {
        continue;
      }
      if (!has_payload) {
        if (!jpeg_dir_.empty()) WarnSkipped(*frame, "no image data");
        continue;
      }
      r = Payload(*frame, &data);
      if (r != 0) {
        return r;
      }
      const int64_t wc = (sync != nullptr && sync->IsValid()) ? sync->ToWallClock(frame->timestamps.dts, 1000) : -1;
      if (wc >= 0) {
        DumpJpeg(wc, true, data, frame->size);
      } else {
        DumpJpeg(frame->timestamps.GetDts(1000), false, data, frame->size);
      }
      ++*count;
      continue;
    }
    if (!writer_ || (!IsAudioCodec(frame->codec) && !IsVideoCodec(frame->codec))) {
      continue;
    }

    const int64_t after = reader_->GetCursor();
    // A part that would end at its own first frame drops that frame, so the
    // sequence always moves on.
    const int64_t split_at = before == start_offset_ && mp4_frames_ == 0 ? after : before;
    resume_offset_ = after;
    const bool audio = IsAudioCodec(frame->codec);
    track_state_t& track = audio ? audio_ : video_;
    if (!audio && before < skip_video_before_) {
      continue;
    }

    const uint32_t rate = frame->timestamps.dts.clockRate;
    int64_t wc = 0;
    if (sync != nullptr) {
      wc = sync->IsValid() ? sync->ToWallClock(frame->timestamps.dts, rate) : -1;
    }
    const int64_t wc_ms = RescaleTimestamp(wc, rate, 1000);
    const bool past_end = end_wc_ > 0 && end_wc_ < wc_ms;
    const auto end_reached = [&] {
      // Held-back audio of the range has a part of its own still.
      if (audio_split_at_ >= 0) {
        return EndPart(before);
      }
      std::fprintf(stderr, "End of export reached - ending at %" PRId64 " end_wc=%" PRId64 "\n", wc_ms, end_wc_);
      return MEDIAFORMATS_ERR_NEED_MORE_DATA;
    };
    if (has_payload) {
      r = Payload(*frame, &data);
      if (r != 0) {
        return r;
      }
    }
    const std::unique_ptr<codec_info_audio_aac_t> aac =
        frame->codec == CODEC_AUDIO_AAC ? AacInfo(*frame, data) : nullptr;
    // A frame the writer would refuse is left out before it can split the
    // part or end the export: the frames after it go on in this part unless
    // their own timing asks for a new one.
    if (const char* fault = FrameFault(track, *frame, data, aac.get())) {
      if (past_end) {
        return end_reached();
      }
      Skip(*frame, fault);
      continue;
    }
    if (audio) {
      // New settings, or an audio codec the MP4 carries after one it does
      // not: a new part. While the video goes on to its next key frame, the
      // audio waits for that part.
      const bool changed = audio_.codec_info ? AudioSettingsChanged(*aac)
                                             : part_audio_codec_ != CODEC_UNKNOWN && part_audio_codec_ != frame->codec;
      if (changed && audio_split_at_ < 0) {
        std::puts("Discontinuity encountered: audio stream parameters changed");
        if (!video_started_) {
          std::fputs("Settings changed - end current file\n", stderr);
          return EndPart(split_at);
        }
        audio_split_at_ = split_at;
      }
      if (audio_split_at_ >= 0) {
        if (past_end) {
          return end_reached();
        }
        continue;
      }
    } else if (VideoSettingsChanged(track, *frame, data)) {
      std::fputs("Settings changed - end current file\n", stderr);
      return EndPart(split_at);
    } else if (frame->keyFrame && audio_split_at_ >= 0) {
      std::fputs("Settings changed - end current file\n", stderr);
      return EndPart(before);
    }
    if (past_end) {
      return end_reached();
    }
    if (audio && !audio_.codec_info) {
      // The part's track scan found no audio before its second key frame.
      if (!audio_skip_warned_) {
        std::fputs("No audio track in this part - skipping its audio frames\n", stderr);
        audio_skip_warned_ = true;
      }
      continue;
    }
    if (TimestampJumped(track, *frame)) {
      std::fputs("Discontinuity detected - end current file\n", stderr);
      return EndPart(split_at);
    }
    if (!announced_) {
      std::printf("Creating file %s starting at %s\n", mp4_path_.c_str(), UtcText(wc_ms).c_str());
      announced_ = true;
    }
    const int64_t w = audio ? writer_->WriteAudioData(data, frame->size, &frame->timestamps, frame->codec)
                            : writer_->WriteVideoData(data, frame->size, &frame->timestamps, frame->keyFrame,
                                                      frame->codec);
    if (w < 0) {
      return static_cast<int32_t>(w);
    }
    ++*count;
    ++mp4_frames_;
    video_started_ |= !audio;
    track.last_dts = frame->timestamps;
    track.last_wc = {wc, rate};
  }
}

int32_t Exporter::EndPart(int64_t at) {
  if (audio_split_at_ >= 0) {
    // The next part starts with the held-back audio; the video up to here
    // is in this one.
    resume_offset_ = audio_split_at_;
    video_written_up_to_ = std::max(skip_video_before_, at);
  } else {
    resume_offset_ = at;
    video_written_up_to_ = skip_video_before_;
  }
  return 0;
}

const char* Exporter::FrameFault(const track_state_t& track, const media_frame_t& frame, const uint8_t* data,
                                 const codec_info_audio_aac_t* aac) const {
  const bool audio = IsAudioCodec(frame.codec);
  if (data == nullptr) {
    return "no data";
  }
  if (audio && frame.codec != CODEC_AUDIO_AAC) {
    return "an audio codec the MP4 cannot carry";
  }
  if (audio) {
    const int header = kwel::mediaformats::AdtsHeaderSize(data, frame.size);
    if (header < 0) {
      return "broken ADTS header";
    }
    if (header == 0) {
      return "AAC without an ADTS header";
    }
    if (aac == nullptr) {
      return "ADTS header without usable settings";
    }
    if (!track.codec_info) {
      return nullptr;  // a part without audio leaves it out, with its own warning, or ends for it
    }
  } else if (!track.codec_info) {
    return "no track for it in this part";
  }
  const stream_timestamp_t& dts = frame.timestamps.dts;
  if (dts.value < 0) {
    return "negative DTS";
  }
  if (dts.clockRate == 0) {
    return "DTS without a clock rate";
  }
  if (RescaleTimestamp(dts.value, dts.clockRate, track.info.timescale) < 0) {
    return "DTS out of range";
  }
  if (!audio && !video_started_) {
    // The part's video starts at a key frame whose parameter sets the MP4
    // can describe; a frame before it could not be decoded.
    if (!frame.keyFrame) {
      return "no key frame before it in this part";
    }
    if (!UsableVideoInfo(frame.codec, data, frame.size, dts.clockRate)) {
      return "a key frame whose parameter sets cannot start the part";
    }
  }
  return nullptr;
}

void Exporter::Skip(const media_frame_t& frame, const char* fault) {
  ++skipped_;
  if (IsAudioCodec(frame.codec) && frame.codec != CODEC_AUDIO_AAC) {
    if (!run_->uncarried_warned.insert(frame.codec).second) {
      return;
    }
    std::fprintf(stderr, "Skipping every %s audio frame: %s\n", CodecTypeToString(frame.codec).c_str(), fault);
    return;
  }
  WarnSkipped(frame, fault);
}

void Exporter::WarnSkipped(const media_frame_t& frame, const char* fault) {
  const char* kind = IsAudioCodec(frame.codec) ? "audio" : IsImageCodec(frame.codec) ? "image" : "video";
  const clock_sync_t* sync = frame.clockSync;
  const int64_t wc = sync != nullptr ? sync->ToWallClock(frame.timestamps.dts, 1000) : -1;
  if (wc >= 0) {
    std::fprintf(stderr, "Skipping %s frame at %" PRId64 " (%s): %s\n", kind, wc, UtcText(wc).c_str(), fault);
    return;
  }
  // Without a clock of its own the frame is placed by the clock sync it follows.
  const int64_t synced = sync != nullptr && sync->IsValid() ? sync->wc.Rescale(1000) : -1;
  if (synced >= 0) {
    std::fprintf(stderr, "Skipping %s frame at an unknown wall clock after the clock sync of %" PRId64 " (%s): %s\n",
                 kind, synced, UtcText(synced).c_str(), fault);
    return;
  }
  std::fprintf(stderr, "Skipping %s frame at an unknown wall clock: %s\n", kind, fault);
}

bool Exporter::AudioSettingsChanged(const codec_info_audio_aac_t& aac) const {
  // The AudioSpecificConfig holds what the sample description says: object
  // type, sampling rate and channel configuration.
  return std::memcmp(aac.audioSpecificConfig, audio_.info.codec_bytes, sizeof(aac.audioSpecificConfig)) != 0;
}

bool Exporter::VideoSettingsChanged(const track_state_t& track, const media_frame_t& frame, const uint8_t* data) {
  if (!frame.keyFrame) {
    return false;
  }
  const uint64_t size = frame.size;
  const uint64_t stored_size = track.config.available();
  if (stored_size == 0 || (size >= stored_size && std::memcmp(track.config.ReadPointer(), data, stored_size) == 0)) {
    return false;
  }
  if (frame.codec != CODEC_VIDEO_H264 && frame.codec != CODEC_VIDEO_H265 && frame.codec != CODEC_VIDEO_AV1) {
    std::puts("Unexpected video codec");
    return false;
  }
  // A key frame whose parameter sets give no configuration (none, or
  // damaged ones) changes nothing: its slices go on with the part's.
  const std::unique_ptr<codec_info_video_t> info =
      UsableVideoInfo(frame.codec, data, size, frame.timestamps.dts.clockRate);
  byte_buffer_t rebuilt;
  rebuilt.byte_order = 'n';
  if (!info || !BuildVideoConfig(info.get(), rebuilt)) {
    return false;
  }
  // H.265 and AV1 are compared like H.264: a new picture size or profile
  // needs a new sample description, hence a new file.
  if (rebuilt.available() != stored_size ||
      std::memcmp(rebuilt.ReadPointer(), track.config.ReadPointer(), stored_size) != 0) {
    std::printf("Discontinuity encountered: video stream %s parameters changed. Data does not match\n",
                frame.codec == CODEC_VIDEO_H264   ? "CODEC_VIDEO_H264"
                : frame.codec == CODEC_VIDEO_H265 ? "CODEC_VIDEO_H265"
                                                  : "CODEC_VIDEO_AV1");
    return true;
  }
  return false;
}

bool Exporter::TimestampJumped(const track_state_t& track, const media_frame_t& frame) {
  if (!track.last_dts.dts.IsValid()) {
    return false;
  }
  const int64_t last = track.last_dts.GetDts(1000);
  const int64_t now = frame.timestamps.GetDts(1000);
  if (now < 0 || now < last || now - last > kMaxTimestampStepMs) {
    std::puts("Discontinuity encountered: timestamp jump");
    return true;
  }
  return false;
}

bool Exporter::WriteRaw(const uint8_t* data, uint64_t size, uint64_t* written) {
  *written = 0;
  while (*written < size) {
    const ssize_t n = ::write(fd_, data + *written, size - *written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int32_t code = KWEL_MAKE_ERRNO_ERROR(n < 0 ? errno : EIO);
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, code) << "Raw write failed";
      return false;
    }
    *written += static_cast<uint64_t>(n);
  }
  return true;
}

bool Exporter::WriteOutput() {
  if (pending_.empty()) {
    staged_ = 0;
    holds_.clear();
    return true;
  }
  SubmitPending();
  const OutputWriter::result_t r = output_->Finish();
  submitted_ = 0;
  submitted_bytes_ = 0;
  if (r.error != 0) {
    const int32_t code = KWEL_MAKE_ERRNO_ERROR(r.error);
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, code) << "Raw write failed";
    size_t first = 0;  // pieces wholly in the file
    uint64_t left = r.written;
    while (left > 0) {
      piece_t& piece = pending_[first];
      if (left < piece.size) {
        piece.data += left;
        piece.size -= left;
        break;
      }
      left -= piece.size;
      ++first;
    }
    KeepUnwritten(first);
    return false;
  }
  pending_.clear();
  pending_bytes_ = 0;
  staged_ = 0;
  holds_.clear();
  return true;
}

void Exporter::SubmitPending() {
  constexpr size_t kBatch = 64;
  iovec pieces[kBatch];
  while (submitted_ < pending_.size()) {
    size_t count = 0;
    for (; count < kBatch && submitted_ < pending_.size(); ++count, ++submitted_) {
      pieces[count].iov_base = const_cast<uint8_t*>(pending_[submitted_].data);
      pieces[count].iov_len = pending_[submitted_].size;
      submitted_bytes_ += pending_[submitted_].size;
    }
    output_->Submit(pieces, count);
  }
}

void Exporter::KeepUnwritten(size_t first) {
  std::unique_ptr<uint8_t[]> kept(new uint8_t[kOutputBlock]);
  uint64_t size = 0;
  for (size_t i = first; i < pending_.size(); ++i) {
    std::memcpy(kept.get() + size, pending_[i].data, pending_[i].size);
    size += pending_[i].size;
  }
  staging_ = std::move(kept);
  staged_ = size;
  pending_.clear();
  if (size > 0) {
    pending_.push_back({staging_.get(), size});
  }
  pending_bytes_ = size;
  holds_.clear();
}

void Exporter::AddPiece(const uint8_t* data, uint64_t size) {
  // A submitted piece does not grow.
  if (pending_.size() > submitted_ && pending_.back().data + pending_.back().size == data) {
    pending_.back().size += size;
  } else {
    pending_.push_back({data, size});
  }
  pending_bytes_ += size;
  if (pending_bytes_ - submitted_bytes_ >= kSubmitStep && output_->Overlaps()) {
    SubmitPending();
  }
}

bool Exporter::IsLent(const uint8_t* data, uint64_t size) const {
  const auto at = reinterpret_cast<uintptr_t>(data);
  const auto lent = reinterpret_cast<uintptr_t>(lent_);
  return lent_ != nullptr && at >= lent && size <= lent_size_ && at - lent <= lent_size_ - size;
}

bool Exporter::WriteMP4Data(const void* data, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // What the writer writes right after a seek (the file header, the patched
  // media-data size, the movie box) goes straight out, so its failure shows
  // where it happens; a seek leaves nothing pending.
  const bool after_seek = after_seek_;
  after_seek_ = false;
  if (pending_bytes_ + size > kOutputBlock && !WriteOutput()) {
    return false;
  }
  if (after_seek || size >= kOutputBlock) {
    uint64_t written = 0;
    return WriteRaw(bytes, size, &written);
  }
  if (size == 0) {
    return true;
  }
  if (IsLent(bytes, size)) {
    if (holds_.empty() || holds_.back() != lent_keep_) {
      holds_.push_back(lent_keep_);
    }
    AddPiece(bytes, size);
    return true;
  }
  // The rest of pending_bytes_ fits: staged_ never exceeds it.
  uint8_t* copy = staging_.get() + staged_;
  std::memcpy(copy, bytes, size);
  staged_ += size;
  AddPiece(copy, size);
  return true;
}

bool Exporter::SeekIntoMP4Data(uint64_t offset, int whence) {
  if (!WriteOutput()) {
    return false;
  }
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0 || static_cast<uint64_t>(at) != offset) {
    const int32_t code = KWEL_MAKE_ERRNO_ERROR(errno);
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, code) << "Raw seek failed";
    return false;
  }
  after_seek_ = true;
  return true;
}

int32_t Exporter::Flush() {
  if (!writer_) {
    return 0;
  }
  int32_t r = writer_->Flush();
  // The movie box is the last piece of the output.
  if (!WriteOutput() && r == 0) {
    r = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  return r;
}

std::string JpegBaseName(const std::string& prefix, int64_t millis, bool synced) {
  const int64_t value = millis < 0 ? 0 : millis;
  std::string name = prefix.empty() ? "" : prefix + "-";
  if (!synced) {
    return name + "unsynced-" + std::to_string(value);
  }
  const time_t seconds = static_cast<time_t>(value / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d_%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(value % 1000));
  return name + std::to_string(value) + "-" + text;
}

void Exporter::DumpJpeg(int64_t millis, bool synced, const uint8_t* data, uint64_t size) {
  if (jpeg_dir_.empty()) {
    return;
  }
  const std::string base = JpegBaseName(prefix_, millis, synced);
  if (run_->jpeg_next.size() >= export_run_t::kJpegNamesKept && run_->jpeg_next.count(base) == 0) {
    run_->jpeg_next.clear();
  }
  // The names before it were taken when this run tried them last.
  int& next = run_->jpeg_next[base];
  for (int n = next; n < kMaxJpegNameAttempts; ++n) {
    const std::string path = jpeg_dir_ + "/" + base + (n > 0 ? "-" + std::to_string(n) : "") + ".jpg";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      std::fprintf(stderr, "Could not open '%s': %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    uint64_t done = 0;
    while (done < size) {
      const ssize_t w = ::write(fd, data + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w < 0) {
          std::fprintf(stderr, "Could not write '%s': %s\n", path.c_str(), std::strerror(errno));
        } else {
          std::fprintf(stderr, "Could not write '%s': unexpected zero-length write\n", path.c_str());
        }
        ::close(fd);
        ::unlink(path.c_str());
        return;
      }
      done += static_cast<uint64_t>(w);
    }
    if (::close(fd) != 0) {
      std::fprintf(stderr, "Close failed on '%s': %s\n", path.c_str(), std::strerror(errno));
      ::unlink(path.c_str());
      return;
    }
    next = n + 1;
    return;
  }
  std::fprintf(stderr, "Could not create a unique JPEG for '%s' in '%s' after %d attempts\n", base.c_str(),
               jpeg_dir_.c_str(), kMaxJpegNameAttempts);
}

std::string PrefixFromFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t first = name.find('_');
  const std::string head = name.substr(0, first);
  if (head.size() != 12 || head.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "";
  }
  if (first == std::string::npos) {
    return head;
  }
  const size_t second = name.find('_', first + 1);
  const std::string field =
      name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos) {
    return head + "_" + field;
  }
  return head;
}

int RunExportParts(ReaderKWEL* reader, const std::string& dst_file_base, const std::string& dst_jpeg_dir,
                   const std::string& prefix, int64_t begin_wc, int64_t end_wc) {
  size_t counter = 0;
  int64_t resume = 0;
  int64_t skip_video = -1;
  int64_t skipped = 0;
  export_run_t run;
  while (true) {
    std::printf("    main export_counter=%zu\n", counter);
    Exporter exporter(reader, resume, begin_wc, end_wc);
    exporter.ShareRun(&run);
    exporter.SkipVideoBefore(skip_video);
    std::string path;
    if (!dst_file_base.empty()) {
      char buffer[32];
      std::snprintf(buffer, sizeof(buffer), "_%zu.mp4", counter);
      path = dst_file_base + buffer;
    }
    std::printf("    main dstFilePath=%s\n", path.c_str());
    std::fflush(stdout);
    int32_t r = exporter.Init(path, dst_jpeg_dir, prefix);
    if (r != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, r) << "Unable to init exporter";
      return -1;
    }
    int64_t count = 0;
    r = exporter.Export(&count);
    skipped += exporter.SkippedFrames();
    std::printf("    main exported_frames=%" PRId64 "\n", count);
    std::fflush(stdout);
    const int32_t flushed = exporter.Flush();
    if (flushed != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, flushed) << "Unable to flush the MP4";
      // Without its movie box the part cannot be played: a run that would
      // otherwise end well (or go on to the next part) fails with the code.
      if (r == 0 || r == MEDIAFORMATS_ERR_NEED_MORE_DATA) {
        return flushed;
      }
    }
    if (r == MEDIAFORMATS_ERR_NEED_MORE_DATA) {
      std::printf("    main end of file\n");
      if (skipped > 0) {
        std::fprintf(stderr, "Export partial: %" PRId64 " frame(s) skipped\n", skipped);
        return kExitFramesSkipped;
      }
      return 0;
    }
    if (r != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, r) << "Unable to export MP4 part ";
      return r;
    }
    // A part whose MP4 took no frame left no file: its number goes to the
    // next part.
    if (path.empty() ? count > 0 : exporter.Mp4Frames() > 0) {
      ++counter;
    }
    resume = exporter.ResumeOffset();
    skip_video = exporter.VideoWrittenUpTo();
  }
}

}  // namespace kwel::tzrexport
