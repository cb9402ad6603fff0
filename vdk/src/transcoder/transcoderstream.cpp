/*
 * Decides which frames one output takes and packs its encoded frames into GOPs and deliveries.
 * SignalTranscodedFrame starts a GOP at each key frame; GIF bytes are stored directly, while other
 * codecs pass through two writers that call back into WriteKWELData and OnProgressiveData. Since a
 * following frame or a flush closes an fMP4 fragment, the newest frame waits in held_ and moves to
 * raw_frames_buffer_ together with its fragment. TriggerGopsAndFramesAvailable hands over the
 * released frames, then the GOPs. Delivered GOP chunks go to a free list for reuse.
 */
#include "transcoder/transcoderstream.h"

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "kwel_abstraction/log.h"
#include "transcoder/transcoder.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::media::dts_cts_t;
namespace mf = kwel::mediaformats;

// Shared by the streams of every transcoder in the process, so ids do not repeat between cameras.
// The first id is 1.
std::atomic<uint64_t> g_stream_ids{0};
std::atomic<int64_t> g_live_streams{0};

constexpr int32_t kStreamFailure = 6;
constexpr int32_t kNoCodecInfo = 7;

// Replaces to's bytes by a copy of from's unread ones.
void CopyBuffer(IOBuffer& to, const IOBuffer& from) {
  to.IgnoreAll();
  to.ReadFromInputBuffer(from, from.GetAvailableBytesCount());
}

}  // namespace

std::shared_ptr<TranscoderStream> TranscoderStream::Create(uint64_t transcoder_id, const stream_params_t& params,
                                                           const std::string& tag, int32_t& err) {
  std::shared_ptr<TranscoderStream> stream(new TranscoderStream(transcoder_id, params, tag));
  // Init runs apart from the constructor because it can fail with a code. On failure the
  // half-built stream is destroyed here and the caller gets null with err set.
  err = stream->Init();
  if (err != 0) return nullptr;
  return stream;
}

// The parameters are copied, because the filter inside them is also this stream's running state.
// raw_frames_buffer_ is a shared pointer so that it can be placed in a delivery without copying
// its bytes. The tag gains the output channel: "cam" with channel 1 becomes "cam-1".
TranscoderStream::TranscoderStream(uint64_t transcoder_id, const stream_params_t& params, const std::string& tag)
    : stream_id(g_stream_ids.fetch_add(1) + 1),
      transcoder_id_(transcoder_id),
      params_(params),
      on_stream_opened_(params.on_stream_opened),
      on_frames_available_(params.on_frames_available),
      on_gops_available_(params.on_gops_available),
      isGif(params.settings.encoder.codecName == "gif"),
      raw_frames_buffer_(std::make_shared<gop_chunk_t>()),
      held_(std::make_unique<gop_chunk_t>()),
      output_codec_(kwel::media::CodecTypeFromString(params.settings.encoder.codecName)),
      tag_(tag + "-" + std::to_string(static_cast<int>(params.dest_channel))) {
  trace_level_ = TraceConfig::GetInstance()->trace_transcoder;
  const int64_t count = g_live_streams.fetch_add(1) + 1;
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "TranscoderStream::TranscoderStream transcoder_id_=" << transcoder_id_
                              << " stream_id=" << stream_id << " cnt=" << count;
  }
}

TranscoderStream::~TranscoderStream() {
  const int64_t count = g_live_streams.fetch_sub(1) - 1;
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "TranscoderStream::~TranscoderStream transcoder_id_=" << transcoder_id_
                              << " stream_id=" << stream_id << " cnt=" << count;
  }
  // The writers were given this object as their receiver, so they go while the remaining members
  // still exist. The fMP4 writer goes before codec_info_, since its track description points into
  // that object's bytes.
  active_gops_.clear();
  free_gops_.clear();
  fmp4_writer_.reset();
  tzr_writer_.reset();
  codec_info_.reset();
}

int32_t TranscoderStream::Init() {
  int32_t result = 0;
  // The writer's bytes come back to this object through WriteKWELData.
  tzr_writer_ = mf::WriterKWEL::Create(0x7FFFFFFF, this, result);
  // A null writer must not be reported as 0, or Create would take the stream for usable.
  if (!tzr_writer_) return result != 0 ? result : kStreamFailure;
  return 0;
}

void TranscoderStream::TriggerOnStreamOpened() {
  if (on_stream_opened_) on_stream_opened_(transcoder_id_, stream_id);
}

bool TranscoderStream::ShouldTranscode(const dts_cts_t& ts, const TranscoderFeedParams* feed) {
  // A start that is set and a non-zero step select feed mode, which replaces the configured filter
  // entirely. The start value itself is not compared with the frame's time here.
  if (feed != nullptr && feed->start >= 0 && feed->step != 0) {
    const int64_t time = ts.GetPts(1000);
    // The sign of the step is dropped: -5000 spaces frames like 5000.
    const int64_t step = std::llabs(feed->step);
    // With a step of 5000 and a frame taken at 10000, one at 14000 is refused and one at 15000
    // taken. A refused frame does not move the reference time.
    if (time - last_taken_ts_ < step) return false;
    last_taken_ts_ = time;
    return true;
  }
  if (isGif) {
    // Outside feed mode a GIF animation ends at the first refused frame.
    if (current_gop_) current_gop_->complete_gop_ = true;
    // Marking the GOP complete makes it ready for delivery, and dropping the pointer makes the
    // next encoded frame start a new animation. Frames not yet delivered one by one are discarded.
    current_gop_.reset();
    raw_frames_buffer_->Reset();
    return false;
  }
  stream_filter_t& filter = params_.filter;
  const int64_t t = ts.GetDts(1000);
  // Both interval bounds are inclusive, and a negative one is open. nextWallClock is the earliest
  // time at which the period allows another frame.
  if ((filter.intervalStart >= 0 && t < filter.intervalStart) || (filter.intervalEnd >= 0 && t > filter.intervalEnd) ||
      (filter.period != 0 && t < filter.nextWallClock)) {
    // Frames refused by the interval or the period count towards the skip as well.
    if (filter.skip != 0) ++filter.skipped;
    return false;
  }
  if (filter.skip != 0) {
    // With skip 2, two frames that pass the time tests are refused while the counter goes from 0
    // to 2; the third resets it and is taken.
    if (filter.skipped < filter.skip) {
      ++filter.skipped;
      return false;
    }
    filter.skipped = 0;
  }
  // Counted from the frame just taken, not from a fixed grid: with period 10000 a frame at 12000
  // allows the next at 22000, and if that one comes at 24000 the following is due at 34000.
  if (filter.period != 0) filter.nextWallClock = t + filter.period;
  return true;
}

std::string TranscoderStream::FailurePrefix(uint32_t size, uint32_t fixedHeaderSize, const dts_cts_t& ts) const {
  std::ostringstream text;
  text << Prefix() << "TranscoderStream::SignalTranscodedFrame FAILED! transcoder_id_=" << transcoder_id_
       << " stream_id=" << stream_id << " isGif=" << (isGif ? 1 : 0) << " dts=" << ts.GetDts(1000)
       << " data_size=" << size << " fixedHeaderSize=" << fixedHeaderSize;
  return text.str();
}

// Byte 4 is the first NAL header byte of a length-prefixed packet; shorter
// packets carry no NAL unit and are never key frames.
bool TranscoderStream::IsKeyFrame(const uint8_t* data, uint32_t size, int32_t& err) {
  err = 0;
  switch (output_codec_) {
    case kwel::media::CODEC_VIDEO_H264:
      // Type 7 is the sequence parameter set, so a key packet must lead with it: 0x67 gives 7 and
      // counts, 0x65 gives 5 and does not.
      return size >= 5 && (data[4] & 0x1F) == 7;
    case kwel::media::CODEC_VIDEO_H265: {
      if (size < 5) return false;
      const int type = (data[4] >> 1) & 0x3F;
      // 19 and 20 are the IDR slices and 32 is the video parameter set. The type sits in bits 1 to
      // 6: 0x26 gives 19 and 0x40 gives 32.
      return type == 19 || type == 20 || type == 32;
    }
    case kwel::media::CODEC_VIDEO_AV1: {
      // One parser serves the whole stream, because a later packet may rely on a sequence header
      // that came before it.
      if (!av1_parser_) av1_parser_ = std::make_unique<qv::media::av1::State>();
      // The sequence header seen earlier carries over; the frame state does not.
      av1_parser_->frameHeader = {};
      av1_parser_->tileGroup = {};
      av1_parser_->frameHeaderSeen = 0;
      if (!av1_parser_->Parse(data, size)) {
        // err tells a packet that cannot be parsed from one that is merely not a key frame; both
        // return false.
        err = kStreamFailure;
        return false;
      }
      return av1_parser_->frameHeaderSeen != 0 && av1_parser_->frameHeader.frame_type == qv::media::av1::KEY_FRAME;
    }
    default:
      return false;
  }
}

int32_t TranscoderStream::CloseTzrPartition() {
  if (!tzr_partition_open_) return 0;
  // Cleared before the call, so a failed close is not tried again. The footer passes through
  // WriteKWELData into current_gop_, which must therefore still be the GOP that ends.
  tzr_partition_open_ = false;
  const int64_t r = tzr_writer_->ClosePartition();
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "TranscoderStream::CloseTzrPartition FAILED! transcoder_id_="
                              << transcoder_id_ << " stream_id=" << stream_id << " tzr_writer_->ClosePartition()=" << r;
    return static_cast<int32_t>(r);
  }
  return 0;
}

int32_t TranscoderStream::SignalTranscodedFrame(const uint8_t* data, uint32_t size, uint32_t fixedHeaderSize,
                                                const dts_cts_t& ts) {
  bool key = false;
  if (isGif) {
    // Guards the unsigned subtractions below, which would wrap to a huge length.
    if (fixedHeaderSize > size) {
      KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts)
                                << " fixedHeaderSize exceeds the frame size";
      return kStreamFailure;
    }
    // The header is stored apart and replaced only when a frame brings a new one. Of a 5000-byte
    // frame with an 800-byte header, the GOP receives the last 4200 bytes.
    if (fixedHeaderSize != 0) {
      gif_header_.IgnoreAll();
      gif_header_.ReadFromBytes(data, fixedHeaderSize);
    }
    // Every GIF frame is whole, so "key" here means the first frame of an animation.
    key = !current_gop_;
  } else {
    int32_t err = 0;
    key = IsKeyFrame(data, size, err);
    if (err != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts) << " Unable to parse AV1 codec OBU-s";
      return err;
    }
  }
  const int64_t t = ts.GetDts(1000);
  // The container records of the held frames end here: what this frame
  // writes (with the footer of a GOP it ends) stays held after them.
  const uint32_t held_records = held_->tzr_buffer_.GetAvailableBytesCount();
  if (key) {
    // The GOP that ends here gets its partition footer before the new one opens.
    if (!isGif) {
      // Must come before CreateGop: once current_gop_ changes, the footer would land in the new
      // GOP.
      const int32_t r = CloseTzrPartition();
      if (r != 0) return r;
    }
    current_gop_ = CreateGop(t);
  }
  // Frames ahead of the first key frame have no GOP to belong to. They are dropped without an
  // error, so the graph carries on.
  if (!current_gop_) {
    if (trace_level_ > 0) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "TranscoderStream::SignalTranscodedFrame transcoder_id_="
                                << transcoder_id_ << " stream_id=" << stream_id << " dts=" << t
                                << " current_gop_ == NULL";
    }
    return 0;
  }
  if (isGif) {
    // Stored twice: in the GOP for the whole animation and in the buffer for frame-by-frame
    // delivery.
    current_gop_->gif_buffer_.ReadFromBytes(data + fixedHeaderSize, size - fixedHeaderSize);
    raw_frames_buffer_->gif_buffer_.ReadFromBytes(data + fixedHeaderSize, size - fixedHeaderSize);
  } else {
    if (key) {
      // Each GOP is a partition of its own file: the timelapse file made
      // from it must be a chunk the recorder can append.
      tzr_writer_->OnFileRotated();
      const mf::partition_descriptor_t descriptor;
      // Opening already writes container bytes, which WriteKWELData puts into current_gop_, so the
      // new GOP has to exist by now.
      const int64_t opened = tzr_writer_->OpenPartition(&descriptor);
      if (opened < 0) {
        KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts)
                                  << " tzr_writer_->OpenPartition()=" << opened;
        return static_cast<int32_t>(opened);
      }
      tzr_partition_open_ = true;
      // Maps the timestamp to itself: Transcode feeds wall-clock times, so media time and
      // wall-clock time are the same here.
      const kwel::media::clock_sync_t sync(ts, ts);
      const int64_t r = tzr_writer_->WriteClockSync(&sync);
      if (r < 0) {
        KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts) << " tzr_writer_->WriteClockSync()=" << r;
        return static_cast<int32_t>(r);
      }
    }
    int64_t r = tzr_writer_->WriteVideoData(data, size, &ts, key, output_codec_);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts) << " tzr_writer_->WriteVideoData()=" << r;
      return static_cast<int32_t>(r);
    }
    // Created late because the codec data comes from a packet. A GOP exists only after a key
    // frame, so the first packet to get here is one.
    if (!fmp4_writer_) {
      const int32_t init = InitFmp4(data, size, 90000);
      if (init != 0) {
        KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts) << " InitFmp4()=" << init;
        return init;
      }
    }
    // This frame closes the fragment of the frames held so far, which only
    // now knows how long their last one lasts: until this frame.
    r = fmp4_writer_->WriteVideoData(data, size, &ts, key, output_codec_);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << FailurePrefix(size, fixedHeaderSize, ts) << " fmp4_writer_->WriteVideoData()=" << r;
      return static_cast<int32_t>(r);
    }
    // A fragment in held_ shows that the frames before this one are finished. The first frame
    // after the writer's creation has no predecessor to finish, so it just stays held.
    if (held_->fmp4_buffer_.GetAvailableBytesCount() != 0) ReleaseHeldFrames(held_records);
  }
  // The counters move after the writes, so a frame whose write failed is not counted.
  current_gop_->end_ts_ = t;
  ++current_gop_->frames_count_;
  current_gop_->fmp4Codec = fmp4Codec;
  // A GIF frame is whole at once; any other waits for its fragment.
  gop_chunk_t& out = isGif ? *raw_frames_buffer_ : *held_;
  if (out.start_ts_ == -1) out.start_ts_ = t;
  out.end_ts_ = t;
  ++out.frames_count_;
  out.fmp4Codec = fmp4Codec;
  // In these delivery chunks the flag says that a key frame is among the frames, not that a GOP
  // has ended.
  if (key) out.complete_gop_ = true;
  // Changed last on purpose: during the fMP4 write above, the closing fragment still has to reach
  // the GOP of the previous frame, which differs when this frame is a key frame.
  if (!isGif) held_gop_ = current_gop_;
  return 0;
}

// Moves the first records bytes of container data and the finished fragment into the delivery
// buffer. If 900 bytes were held and a key frame added a 40-byte footer and 1000 bytes of its own,
// 900 move and 1040 stay for the next release.
void TranscoderStream::ReleaseHeldFrames(uint32_t records) {
  gop_chunk_t& raw = *raw_frames_buffer_;
  gop_chunk_t& held = *held_;
  if (!raw.tzr_buffer_.ReadFromInputBuffer(held.tzr_buffer_, records) ||
      !raw.fmp4_buffer_.ReadFromInputBuffer(held.fmp4_buffer_, held.fmp4_buffer_.GetAvailableBytesCount())) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "TranscoderStream::ReleaseHeldFrames FAILED! transcoder_id_="
                              << transcoder_id_ << " stream_id=" << stream_id << " raw_frames_buffer_ is full";
  }
  held.tzr_buffer_.Ignore(records);
  held.fmp4_buffer_.IgnoreAll();
  // With no frame held, as in a flush right after another, the time range already in the delivery
  // buffer must not be overwritten by -1.
  if (held.frames_count_ != 0) {
    if (raw.start_ts_ == -1) raw.start_ts_ = held.start_ts_;
    raw.end_ts_ = held.end_ts_;
    raw.frames_count_ += held.frames_count_;
    raw.fmp4Codec = held.fmp4Codec;
    if (held.complete_gop_) raw.complete_gop_ = true;
    // GetPartialGop reports this as the end time when it leaves the held frames out.
    last_released_ts_ = held.end_ts_;
  }
  // Fields are cleared one by one because Reset would also drop the container bytes that belong to
  // the frame now being written.
  held.start_ts_ = -1;
  held.end_ts_ = -1;
  held.frames_count_ = 0;
  held.complete_gop_ = false;
}

void TranscoderStream::ReleaseAllHeldFrames() {
  // Nothing comes after the last frame: its fragment closes without a
  // successor.
  if (held_->frames_count_ != 0 && fmp4_writer_ && !fmp4_writer_->CloseFragment(nullptr, nullptr)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "TranscoderStream::ReleaseAllHeldFrames FAILED! transcoder_id_="
                              << transcoder_id_ << " stream_id=" << stream_id << " fmp4_writer_->CloseFragment()=0";
  }
  // Nothing follows, so all container bytes go out, the footer of a partition just closed
  // included.
  ReleaseHeldFrames(held_->tzr_buffer_.GetAvailableBytesCount());
  held_gop_.reset();
}

std::shared_ptr<gop_chunk_t> TranscoderStream::CreateGop(int64_t t) {
  std::shared_ptr<gop_chunk_t> gop;
  if (!free_gops_.empty()) {
    gop = free_gops_.back();
    free_gops_.pop_back();
    // Cleared on reuse and not on eviction, so a chunk that was delivered keeps its content until
    // a later GOP takes it over.
    gop->Reset();
  } else {
    gop = std::make_shared<gop_chunk_t>();
  }
  gop->start_ts_ = t;
  // A GOP of this kind is known to be complete only when the next one starts, so the new GOP marks
  // its predecessor.
  if (!active_gops_.empty()) active_gops_.back()->complete_gop_ = true;
  active_gops_.push_back(gop);
  return gop;
}

void TranscoderStream::EvictCompleteGops(bool isFlush) {
  // Works from the oldest GOP and stops at the first incomplete one, which normally is the GOP
  // still growing. A flush empties the whole list.
  while (!active_gops_.empty() && (active_gops_.front()->complete_gop_ || isFlush)) {
    free_gops_.push_back(active_gops_.front());
    active_gops_.erase(active_gops_.begin());
  }
}

void TranscoderStream::TriggerGopsAndFramesAvailable(bool isFlush) {
  if (isFlush) {
    // A flushed GOP is stored although incomplete: its partition ends here,
    // and the frames held back for their fragment go out with it.
    if (current_gop_) CloseTzrPartition();
    ReleaseAllHeldFrames();
  }
  TriggerOnFramesAvailable();
  TriggerOnGopsAvailable(isFlush);
}

void TranscoderStream::TriggerOnFramesAvailable() {
  const gop_chunk_t& raw = *raw_frames_buffer_;
  if (!on_frames_available_ || raw.IsEmpty()) {
    // Emptied even when nobody listens, otherwise the buffer would grow with each frame.
    raw_frames_buffer_->Reset();
    if (trace_level_ > 0) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "TranscoderStream::TriggerOnFramesAvailable transcoder_id_="
                                << transcoder_id_ << " stream_id=" << stream_id << " no frames...";
    }
    return;
  }
  auto frames = std::make_shared<gops_transcoded>();
  CopyBuffer(frames->gif_header, gif_header_);
  CopyBuffer(frames->fmp4_init, fmp4_init_);
  // The delivery shares this buffer instead of copying it, and it is reset right after the
  // callback. A receiver that needs the frames later must copy them during the call.
  frames->gops.push_back(raw_frames_buffer_);
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::TriggerOnFramesAvailable transcoder_id_="
                             << transcoder_id_ << " stream_id=" << stream_id << " isGif=" << (isGif ? 1 : 0)
                             << " raw_frames_buffer_=" << raw.ToString();
  }
  on_frames_available_(transcoder_id_, stream_id, frames);
  raw_frames_buffer_->Reset();
}

void TranscoderStream::TriggerOnGopsAvailable(bool isFlush) {
  if (!on_gops_available_) {
    // Without a receiver the complete GOPs still have to leave the list, or it would grow without
    // end.
    EvictCompleteGops(isFlush);
    if (trace_level_ > 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::TriggerOnGopsAvailable transcoder_id_="
                               << transcoder_id_ << " stream_id=" << stream_id << " on_gops_available_ empty. Drop gops";
    }
    return;
  }
  if (active_gops_.empty()) {
    EvictCompleteGops(isFlush);
    if (trace_level_ > 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::TriggerOnGopsAvailable transcoder_id_="
                               << transcoder_id_ << " stream_id=" << stream_id << " no active gops";
    }
    return;
  }
  // A GIF goes out once its animation was marked complete. For the other codecs a second active
  // GOP proves that the first has ended: one active GOP waits, two are delivered.
  const bool deliver = isGif ? (active_gops_.front()->complete_gop_ || isFlush) : (active_gops_.size() > 1 || isFlush);
  if (!deliver) return;
  auto gops = std::make_shared<gops_transcoded>();
  CopyBuffer(gops->gif_header, gif_header_);
  CopyBuffer(gops->fmp4_init, fmp4_init_);
  // The whole list goes out, the GOP in progress included, and the eviction below removes the
  // complete ones. The GOP in progress therefore comes again in a later delivery, and receivers
  // tell it by complete_gop_.
  gops->gops = active_gops_;
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::TriggerOnGopsAvailable transcoder_id_="
                             << transcoder_id_ << " stream_id=" << stream_id << " isGif=" << (isGif ? 1 : 0)
                             << " activeGopsSize=" << active_gops_.size();
  }
  on_gops_available_(transcoder_id_, stream_id, isFlush, gops);
  EvictCompleteGops(isFlush);
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "TranscoderStream::TriggerOnGopsAvailable transcoder_id_="
                              << transcoder_id_ << " stream_id=" << stream_id << " COMPLETE GOP";
  }
}

int32_t TranscoderStream::GetPartialGop(IOBuffer& fmp4InitOut, IOBuffer& gifHeaderOut, gop_chunk_t& gopOut) {
  // Emptied first, so the early returns below give an empty chunk with result 0. The two header
  // buffers are left alone in those cases.
  gopOut.Reset();
  if (active_gops_.empty()) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::GetPartialGop transcoder_id_=" << transcoder_id_
                             << " stream_id=" << stream_id << " No active GOPs";
    return 0;
  }
  const gop_chunk_t& last = *active_gops_.back();
  // The frames held back for their fragment are the GOP's last ones; the
  // subscriber gets them with the next delivery, like everyone else.
  const uint64_t held = isGif ? 0 : held_->frames_count_;
  const uint32_t held_records = held_->tzr_buffer_.GetAvailableBytesCount();
  // Nothing to hand out when the GOP has ended or when all its frames are still held. Past this
  // test the held container bytes lie entirely within this GOP, at its end.
  if (last.complete_gop_ || last.frames_count_ <= held || last.tzr_buffer_.GetAvailableBytesCount() < held_records) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::GetPartialGop transcoder_id_=" << transcoder_id_
                             << " stream_id=" << stream_id << " complete_gop_=" << (last.complete_gop_ ? 1 : 0)
                             << " frames_count_=" << last.frames_count_ << " held=" << held;
    return 0;
  }
  CopyBuffer(fmp4InitOut, fmp4_init_);
  gopOut.CopyFrom(last);
  CopyBuffer(gifHeaderOut, gif_header_);
  gopOut.fmp4Codec = fmp4Codec;
  // The copy is cut back to the released frames. With 5 frames and 5000 container bytes, of which
  // 1 frame and 900 bytes are held, 4 frames and 4100 bytes remain. The fMP4 buffer needs no cut,
  // since the held frame has no fragment yet.
  if (held != 0) {
    gopOut.tzr_buffer_.IgnoreAll();
    gopOut.tzr_buffer_.ReadFromInputBuffer(last.tzr_buffer_, last.tzr_buffer_.GetAvailableBytesCount() - held_records);
    gopOut.frames_count_ = last.frames_count_ - held;
    gopOut.end_ts_ = last_released_ts_;
  }
  return 0;
}

// Receives the container writer's bytes and stores them twice: in the GOP for storage and in held_
// for the next frame delivery. Without a current GOP the write is refused.
bool TranscoderStream::WriteKWELData(const mf::io_list_t& list) {
  for (int i = 0; i < list.count; ++i) {
    const auto length = static_cast<uint32_t>(list.iov[i].iov_len);
    if (!current_gop_ || !current_gop_->tzr_buffer_.ReadFromBytes(list.iov[i].iov_base, length) ||
        !held_->tzr_buffer_.ReadFromBytes(list.iov[i].iov_base, length)) {
      KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::WriteKWELData transcoder_id_=" << transcoder_id_
                               << " stream_id=" << stream_id << " FAILED! current_gop_->tzr_buffer_.ReadFromBuffer()";
      return false;
    }
  }
  return true;
}

bool TranscoderStream::OnProgressiveStart() {
  // A new init segment replaces the old one; the pieces that follow are appended.
  fmp4_init_.IgnoreAll();
  return true;
}

bool TranscoderStream::OnProgressiveData(uint8_t kind, const uint8_t* data, uint64_t size) {
  const auto length = static_cast<uint32_t>(size);
  // Checked before length is used, because the narrowing above would cut a larger size down to a
  // wrong value.
  if (size > IOBuffer::kMaxSize) return false;
  if (kind == mf::WriterFMP4::kProgressiveInitSegment) return fmp4_init_.ReadFromBytes(data, length);
  if (kind == mf::WriterFMP4::kProgressiveFragment) {
    // The fragment of the held frames, into the GOP of the newest of them.
    if (!held_gop_) return false;
    return held_gop_->fmp4_buffer_.ReadFromBytes(data, length) && held_->fmp4_buffer_.ReadFromBytes(data, length);
  }
  return false;
}

int32_t TranscoderStream::InitFmp4(const uint8_t* data, uint32_t size, uint32_t clockRate) {
  codec_info_.reset();
  int32_t error = 0;
  kwel::media::codec_info_video_t* info = nullptr;
  switch (output_codec_) {
    case kwel::media::CODEC_VIDEO_H264:
      info = kwel::media::codec_info_video_h264_t::GetInstance(data, size, clockRate, error);
      break;
    case kwel::media::CODEC_VIDEO_H265:
      info = kwel::media::codec_info_video_h265_t::GetInstance(data, size, clockRate, error);
      break;
    case kwel::media::CODEC_VIDEO_AV1:
      info = kwel::media::codec_info_video_av1_t::GetInstance(data, size, clockRate, error);
      break;
    default:
      return kStreamFailure;
  }
  // Takes ownership before the error is looked at, so an object returned together with an error is
  // freed as well.
  codec_info_.reset(info);
  const std::string name = kwel::media::CodecTypeToString(output_codec_);
  if (error != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "TranscoderStream::InitFmp4 FAILED! Cant create codec info for " << name
                              << " err=" << error;
    codec_info_.reset();
    return error;
  }
  if (!codec_info_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "TranscoderStream::InitFmp4 FAILED! Cant create codec info for " << name
                              << ". NOT supported";
    return kNoCodecInfo;
  }
  if (codec_info_->codec == kwel::media::CODEC_UNKNOWN) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "TranscoderStream::InitFmp4 FAILED! Codec info for " << name
                              << " has CODEC_UNKNOWN type";
    return kNoCodecInfo;
  }
  // The codec bytes describe the stream to the player in the init segment, so without them no
  // writer is made.
  if (codec_info_->GetCodecBytes() == nullptr || codec_info_->GetCodecBytesSize() == 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << Prefix() << "TranscoderStream::InitFmp4 Get video codec buffer failed";
    return kStreamFailure;
  }
  mf::track_info_t video;
  // Points into codec_info_, which is why that object is a member and not a local.
  video.codec_bytes = codec_info_->GetCodecBytes();
  video.codec_bytes_size = codec_info_->GetCodecBytesSize();
  video.fps = static_cast<uint32_t>(codec_info_->GetFPS());
  video.sample_duration = static_cast<uint32_t>(codec_info_->GetLogicalDuration());
  video.timescale = codec_info_->GetClockRate();
  video.codec_string = codec_info_->rfc6381Codec;
  video.width = codec_info_->_width;
  video.height = codec_info_->_height;
  video.codec = output_codec_;
  // Each sample lasts until the next one: the frames come seconds apart,
  // not at the encoder's frame rate, and a player must see them meet.
  video.sample_durations = 1;
  // Kept in the stream too, since every later chunk is stamped with it.
  fmp4Codec = codec_info_->rfc6381Codec;
  const kwel::media::stream_timestamp_t fragmentDuration{1, 1000};
  int32_t err = 0;
  fmp4_writer_ = mf::WriterFMP4::Create("", nullptr, &video, false, &fragmentDuration, false, true, this, &err);
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "TranscoderStream::InitFmp4 transcoder_id_=" << transcoder_id_
                             << " stream_id=" << stream_id << " err=" << err;
  }
  // A missing writer must not look like success, because the caller writes through the pointer as
  // soon as 0 comes back.
  if (!fmp4_writer_ && err == 0) err = kStreamFailure;
  return err;
}

std::string TranscoderStream::ToString() const {
  std::ostringstream text;
  text << "transcoder id=" << transcoder_id_ << " stream id: " << stream_id << " gops: " << active_gops_.size();
  // One line for each active GOP, oldest first.
  for (size_t i = 0; i < active_gops_.size(); ++i) {
    text << "\n" << std::string(22, ' ') << "transcoder id=" << transcoder_id_ << " stream id: " << stream_id
         << std::string(6, ' ') << i << ") " << active_gops_[i]->ToString();
  }
  return text.str();
}

}  // namespace qv::vdk
