/*
 * Feeds the video key frames of recorded segments to a transcoder graph and routes the encoded
 * output to one TranscoderStream per output. AddStream gives the graph a raw stream pointer as
 * user data, which comes back in ShouldTranscode, ShouldCloseEncoder and SignalTranscodedFrame
 * while streams_ keeps the object alive. Transcode locks and reads one chunk file, pushes each key
 * frame with a wall-clock timestamp, and triggers the deliveries after the last one.
 * ShouldTranscode sees the feed parameters through feed_ during that call alone; Flush delivers
 * what is left.
 */
#include "transcoder/transcoder.h"

#include <sstream>

#include "common/platform.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/readerkwel.h"
#include "qvcommon/ipc_filelock.h"
#include "vdk/segment.h"

namespace qv::vdk {
namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::media::dts_cts_t;

// The tag letters of a codec ("VH264").
std::string TagLetters(kwel::media::codec_type_t codec) {
  // Letters are packed from the highest byte down and end at the first zero byte: for "VH264", V
  // sits at shift 56, the 4 at shift 24, and the zero at shift 16 stops the loop.
  std::string text;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((codec >> shift) & 0xFF);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Truncates. Callers subtract two truncated values, so a difference can be off by almost 1 ms:
// 1999 and 2000 microseconds give 1 ms.
int64_t Millis(uint64_t micros) { return static_cast<int64_t>(micros / 1000); }

}  // namespace

Transcoder::Transcoder() = default;

// The graph holds raw pointers to the streams, so it has to go before streams_ is cleared. Closing
// here and not in the base destructor also matters: virtual calls made now still reach this
// class's overrides.
Transcoder::~Transcoder() {
  // Closing flushes, so the streams still deliver what they hold.
  Close();
  current_frame_.reset();
  streams_.clear();
}

int64_t Transcoder::AddStream(const stream_params_t& params, int32_t& err) {
  const std::string prefix = Prefix() + "Transcoder::AddStream transcoder_id=" + std::to_string(transcoder_id_) +
                             " dest_channel=" + std::to_string(static_cast<int>(params.dest_channel));
  KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "#-> Transcoder::AddStream transcoder_id=" << transcoder_id_
                            << " dest_channel=" << static_cast<int>(params.dest_channel);
  int32_t code = 0;
  std::shared_ptr<TranscoderStream> stream = TranscoderStream::Create(transcoder_id_, params, tag_, code);
  if (!stream) {
    KWEL_LOG(LOG_LEVEL_ERROR) << prefix << " FAILED! TranscoderStream::Create failed with err=" << code;
    err = kTranscoderStreamNotCreated;
    // The caller tells failure by the sign, so a positive code from Create, such as 6, becomes -1
    // here and survives in the log line alone.
    return code < 0 ? code : -1;
  }
  if (!transcoder_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << prefix << " FAILED! Transcoder::AddStream failed with err=" << kTranscoderNoGraph;
    err = kTranscoderGraphFailed;
    return -1;
  }
  // A copy, so that the user data is set for the graph and the stream's own parameters stay as
  // configured.
  kwel::avcodec::transcoded_stream_settings_t settings = stream->Params().settings;
  // A raw pointer without ownership. If the graph refuses the stream, the shared pointer frees it
  // on return; otherwise streams_ must keep it for as long as the graph may call back.
  settings.userData = stream.get();
  const int result = transcoder_->AddStream(&settings);
  if (result != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << prefix << " FAILED! Transcoder::AddStream failed with err=" << result;
    err = kTranscoderGraphFailed;
    // Keeps the graph's code but forces it negative: 5 becomes -5, and -5 stays.
    return result < 0 ? result : -result;
  }
  const auto id = static_cast<int64_t>(stream->StreamId());
  // Registered before the opened callback runs, so a callback that asks for the new id, for
  // instance through GetPartialGop, finds it.
  streams_[id] = stream;
  stream->TriggerOnStreamOpened();
  err = 0;
  KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "<-# Transcoder::AddStream transcoder_id=" << transcoder_id_
                            << " dest_channel=" << static_cast<int>(params.dest_channel) << " OK stream_id=" << id;
  return id;
}

bool Transcoder::ShouldTranscode(const void* userData, const dts_cts_t* ts, bool) {
  // The const has to go because the stream's decision updates its filter state.
  auto* stream = static_cast<TranscoderStream*>(const_cast<void*>(userData));
  if (stream == nullptr || ts == nullptr) {
    KWEL_LOG(LOG_LEVEL_INFO) << Prefix() << "Transcoder::ShouldTranscode transcoder_id=" << transcoder_id_
                             << " stream is null ret=false";
    return false;
  }
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "#-> Transcoder::ShouldTranscode transcoder_id=" << transcoder_id_
                              << " dts=" << ts->GetDts(1000);
  }
  // feed_ is null outside Transcode, which makes the stream fall back to its configured filter.
  const bool wanted = stream->ShouldTranscode(*ts, feed_);
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "<-# Transcoder::ShouldTranscode transcoder_id=" << transcoder_id_
                              << " dts=" << ts->GetDts(1000) << " ret=" << (wanted ? "true" : "false");
  }
  return wanted;
}

bool Transcoder::ShouldCloseEncoder(const void* userData, const dts_cts_t*, bool) {
  const auto* stream = static_cast<const TranscoderStream*>(userData);
  if (stream == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "Transcoder::ShouldCloseEncoder transcoder_id=" << transcoder_id_
                              << " FAILED! TranscoderStream is null";
    return false;
  }
  // Depends on the output kind alone: true at every call for a GIF stream, false for the other
  // codecs.
  return stream->IsGif();
}

int Transcoder::SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                                      uint32_t dataSize, uint32_t fixedHeaderSize, const dts_cts_t* ts) {
  auto* stream = static_cast<TranscoderStream*>(const_cast<void*>(userData));
  if (stream == nullptr || ts == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "Transcoder::SignalTranscodedFrame transcoder_id=" << transcoder_id_
                              << " FAILED! TranscoderStream is null";
    return kTranscodeNoGraph;
  }
  if (trace_level_ > 1) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "Transcoder::SignalTranscodedFrame transcoder_id=" << transcoder_id_
                              << " stream_id=" << stream->StreamId() << " " << width << "x" << height
                              << " size=" << dataSize << " dts=" << ts->GetDts(1000);
  }
  // The stream's result goes back to the graph as it is; width and height serve the trace above
  // and go no further.
  return stream->SignalTranscodedFrame(static_cast<const uint8_t*>(data), dataSize, fixedHeaderSize, *ts);
}

void Transcoder::TriggerGopsAndFramesAvailable(bool isFlush) {
  for (auto& [id, stream] : streams_) stream->TriggerGopsAndFramesAvailable(isFlush);
}

int32_t Transcoder::Flush() {
  // The graph goes first: its pending output arrives in the streams during this call, so the
  // trigger below can deliver it. After a failure nothing is triggered and the streams keep what
  // they hold.
  const int32_t result = BaseTranscoder::Flush();
  if (result == 0 && transcoder_) TriggerGopsAndFramesAvailable(true);
  return result;
}

int32_t Transcoder::GetPartialGop(uint64_t stream_id, IOBuffer& fmp4InitOut, IOBuffer& gifHeaderOut,
                                  gop_chunk_t& gopOut) {
  const auto it = streams_.find(static_cast<int64_t>(stream_id));
  if (it == streams_.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << Prefix() << "Transcoder::GetPartialGop transcoder_id=" << transcoder_id_
                              << " FAILED! Stream not found for stream_id=" << stream_id;
    return kTranscoderStreamNotCreated;
  }
  return it->second->GetPartialGop(fmp4InitOut, gifHeaderOut, gopOut);
}

// Reads the chunk under a shared lock, so that a writer holding it
// exclusively (an append or a repair) finishes first. Only video key frames
// with a valid clock sync are fed; the outputs are triggered once the whole
// file was read, never after a failure.
uint32_t Transcoder::Transcode(const std::shared_ptr<Segment>& segment, const TranscoderFeedParams& feed) {
  const uint64_t t0 = getWallClockMicros();
  const std::string start = Prefix() + "Transcoder::Transcode ";
  const std::string failed = start + "FAILED! transcoder_id=" + std::to_string(transcoder_id_);
  const auto elapsed = [t0] { return Millis(getWallClockMicros()) - Millis(t0); };
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << Prefix() << "#-> Transcoder::Transcode ";
  }
  if (!segment) {
    KWEL_LOG(LOG_LEVEL_ERROR) << start << "segment is null";
    return kTranscodeNoSegment;
  }
  const std::string& path = segment->path_;
  // Declared before the reader, so on an early return the reader is destroyed first and the file
  // is closed while still locked.
  qv::IPCFileLock lock(path, true);
  if (!lock.Lock()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << failed << " Cant lock file " << path << " in " << elapsed() << " ms";
    return kTranscodeNoSegment;
  }
  // Valid only during this call; cleared on every way out.
  struct FeedScope {
    // A reference to the member itself, so the destructor clears feed_ and not a copy. The
    // caller's object may be gone after the return, and a later Flush must not see it.
    const TranscoderFeedParams*& slot;
    ~FeedScope() { slot = nullptr; }
  } feed_scope{feed_};
  feed_ = &feed;

  int32_t result = 0;
  std::unique_ptr<kwel::mediaformats::ReaderKWEL> reader =
      kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, result);
  if (!reader) {
    KWEL_LOG(LOG_LEVEL_ERROR) << failed << " Cant create ReaderKWEL for file " << path
                              << " transcoder_id=" << transcoder_id_ << " in " << elapsed() << " ms err = " << result;
    return static_cast<uint32_t>(result);
  }
  // Taken after the reader is open, so the "lock" time in the summary covers waiting for the lock
  // and opening the file.
  const uint64_t t_lock = getWallClockMicros();
  const kwel::media::codec_type_t expected = params_.codecType;
  uint64_t fed = 0;
  for (;;) {
    kwel::media::media_frame_t* frame = reader->ReadFrame(result);
    if (frame == nullptr) {
      // A null frame with result 0 is the normal end of the file; with another result it is a read
      // error and ends the call without a delivery.
      if (result == 0) break;
      KWEL_LOG(LOG_LEVEL_ERROR) << failed << " Cant create ReadFrame for file " << path << " in " << elapsed()
                                << " ms err = " << result;
      return static_cast<uint32_t>(result);
    }
    // Without a valid clock sync the timestamp cannot be turned into wall-clock time, so such
    // frames are passed over and do not fail the call.
    if (!kwel::media::IsVideoCodec(frame->codec) || frame->clockSync == nullptr || !frame->clockSync->IsValid()) {
      continue;
    }
    const int64_t dts = frame->timestamps.dts.value;
    // Tested before the key frame test, so a non-key frame of another codec also ends the call.
    // Output from frames fed earlier stays in the streams until a later trigger.
    if (frame->codec != expected) {
      KWEL_LOG(LOG_LEVEL_ERROR) << start << "FAILED!  transcoder_id=" << transcoder_id_ << " dts=" << dts
                                << " video frame type " << TagLetters(frame->codec) << " but transcoder video type "
                                << TagLetters(expected) << " for file " << path;
      return kTranscodeCodecMismatch;
    }
    if (trace_level_ > 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << start << "dts=" << dts << " key = " << frame->keyFrame << " " << frame->size;
    }
    // A key frame decodes without its neighbours, so the frames between can be left out.
    if (!frame->keyFrame) continue;
    dts_cts_t ts;
    // From here on the time is wall-clock milliseconds, the unit the streams' intervals, periods
    // and steps are compared in.
    ts.dts.value = frame->clockSync->ToWallClock(frame->timestamps.dts, 1000);
    ts.dts.clockRate = 1000;
    // The composition offset moves to the same millisecond clock: 3000 ticks at 90000 per second
    // become 33. The test looks at the source dts, not the wall-clock one.
    ts.cts = dts < 0 ? 0
                     : static_cast<uint32_t>(kwel::media::RescaleTimestamp(frame->timestamps.cts,
                                                                           frame->timestamps.dts.clockRate, 1000));
    if (trace_level_ > 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << start << "dts=" << ts.dts.value << " key=" << frame->keyFrame << " " << frame->size
                               << " LETS TRANSCODE";
    }
    current_frame_ = std::make_shared<gop_frame_t>(*frame, ts);
    if (current_frame_->PayloadSize() == 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << failed << " Current frame size is zero for file " << path
                                << " transcoder_id=" << transcoder_id_ << " in " << elapsed()
                                << " ms err = " << result;
      return kTranscodeEmptyFrame;
    }
    ++fed;
    if (!transcoder_) {
      KWEL_LOG(LOG_LEVEL_ERROR) << failed << " Transcoder is null for file " << path
                                << " transcoder_id=" << transcoder_id_ << " in " << elapsed()
                                << " ms err = " << result;
      return kTranscodeNoGraph;
    }
    // ShouldTranscode and SignalTranscodedFrame run inside this call, so the streams hold this
    // frame's output when it returns.
    const int rc = transcoder_->Transcode(current_frame_->Payload(), current_frame_->PayloadSize(),
                                          &current_frame_->Timestamp(), false);
    if (rc != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << failed << " Cant Transcode current frame for file " << path
                                << " ts=" << ts.dts.value << " transcoder_id=" << transcoder_id_ << " in "
                                << elapsed() << " ms err = " << rc;
      return static_cast<uint32_t>(rc);
    }
  }
  // Closes the file before the callbacks run. The lock object lives on until the return, so a
  // writer waiting for the file also waits for the callbacks.
  reader.reset();
  const uint64_t t1 = getWallClockMicros();
  TriggerGopsAndFramesAvailable(false);
  const uint64_t t2 = getWallClockMicros();
  if (trace_level_ > 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << start << "transcoder_id=" << transcoder_id_ << " OK " << path << " in "
                             << Millis(t2) - Millis(t0) << " ms, lock=" << Millis(t_lock) - Millis(t0)
                             << " ms, transcode=" << Millis(t1) - Millis(t_lock)
                             << " ms, callback=" << Millis(t2) - Millis(t1) << " total=" << fed
                             << " (before=0 inside=0 after=0) OK";
  }
  return 0;
}

}  // namespace qv::vdk
