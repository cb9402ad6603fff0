/*
 * Decodes through a node in the transcoding service, reached over a session that the decoder does
 * not own. Decode queues the frame's timestamp, sends the data, then fetches pictures until none
 * is ready; Flush asks the service to flush the node and fetches the same way. Each fetched
 * picture takes the oldest queued timestamp, so the queue must hold one entry for each frame sent
 * and not yet returned. Init must succeed before either call, since it supplies the node id.
 */
#include "remote/remotedecoder.h"

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "remote/remotesessionimpl.h"

namespace kwel::avcodec::internal::remote {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::media::dts_cts_t;
using namespace kwel::errors;

#define DECODER_LOG(level, method) KWEL_LOG(level) << "<-# RemoteDecoder::" << method

namespace {

constexpr size_t kMaxCompressedFrameSize = 10485760;  // 0xA00000

// A default timestamp has rate 0 and dts -1, so it counts as invalid; dts 0 at rate 90000 is
// valid.
bool IsValid(const dts_cts_t* ts) { return ts != nullptr && ts->dts.clockRate != 0 && ts->dts.value >= 0; }

std::string Text(const dts_cts_t* ts) { return ts != nullptr ? ts->ToString() : dts_cts_t{}.ToString(); }

}  // namespace

RemoteDecoder::RemoteDecoder(const decoder_settings_t& settings, DecoderObserver* observer)
    : settings_(settings), observer_(observer), session_(static_cast<RemoteSessionImpl*>(settings.remoteSession)) {
  settings_.engine = ENCDEC_ENGINE_REMOTE;
}

RemoteDecoder::~RemoteDecoder() {
  // The session must outlive the decoder, because it is used here to close the node; a negative id
  // is not sent.
  if (session_ != nullptr && _nodeId >= 0) {
    (void)session_->CloseNode(static_cast<uint64_t>(_nodeId));
  }
}

int RemoteDecoder::SetExtraData(const void*, size_t) { return KWEL_MAKE_ERROR(AVCODEC_ERR_NOT_SUPPORTED); }

int RemoteDecoder::Init() {
  if (session_ == nullptr) {
    DECODER_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! Remote session not provided";
    return KWEL_MAKE_ERROR(AVCODEC_ERR_NO_SESSION);
  }
  const int64_t id = session_->CreateDecoder(settings_);
  if (id < 0) {
    DECODER_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! Failed to create remote decoder: err=" << id;
    return static_cast<int32_t>(id);
  }
  _nodeId = id;
  return 0;
}

int RemoteDecoder::Decode(const void* data, size_t size, const dts_cts_t* ts) {
  // No data with a valid timestamp is not a flush: it falls through to the error below, as does a
  // non-null pointer with size 0.
  if (data == nullptr && size == 0 && !IsValid(ts)) {
    return Flush();
  }
  if (data == nullptr || size == 0) {
    DECODER_LOG(LOG_LEVEL_ERROR, "Decode") << " FAILED! Invalid frame provided: dtsCts=" << Text(ts)
                                           << ", size=" << size;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_INVALID_FRAME);
  }
  // Refused before the timestamp is queued, so no entry is left behind; 10485760 bytes still pass,
  // 10485761 do not.
  if (size > kMaxCompressedFrameSize) {
    DECODER_LOG(LOG_LEVEL_WARNING, "Decode") << " dtsCts=" << Text(ts) << ", size=" << size
                                             << " is larger than the threshold (" << kMaxCompressedFrameSize << ")";
    return KWEL_MAKE_ERROR(AVCODEC_ERR_INVALID_FRAME);
  }
  const dts_cts_t stamp = ts != nullptr ? *ts : dts_cts_t{};
  // Queued before sending: with 256 entries already waiting the push fails and the frame is not
  // sent, which keeps queue and service in step.
  int result = timestamps_.Push(stamp);
  if (result != 0) {
    DECODER_LOG(LOG_LEVEL_ERROR, "Decode") << " FAILED! Failed to insert timestamp into the queue: dtsCts="
                                           << Text(ts) << ", size=" << size;
    return result;
  }
  _inputStats.Add(size);
  result = session_->Decode(static_cast<uint64_t>(_nodeId), data, size, stamp);
  if (result != 0) {
    // The frame never reached the service: its entry would stamp every
    // later picture with the time of the one before.
    timestamps_.DropNewest();
    DECODER_LOG(LOG_LEVEL_ERROR, "Decode") << " FAILED! Remote session decode failed for frame: dtsCts="
                                           << Text(ts) << ", size=" << size << ", err=" << result;
    return result;
  }
  result = ProcessDecodedFrames();
  if (result != 0) {
    DECODER_LOG(LOG_LEVEL_ERROR, "Decode") << " FAILED! ProcessDecodedFrames failed for frame: dtsCts=" << Text(ts)
                                           << ", size=" << size << ", err=" << result;
  }
  return result;
}

int RemoteDecoder::Flush() {
  int result = session_->FlushNode(static_cast<uint64_t>(_nodeId));
  if (result != 0) return result;
  result = ProcessDecodedFrames();
  if (result != 0) {
    DECODER_LOG(LOG_LEVEL_ERROR, "Flush") << " FAILED! ProcessDecodedFrames failed for flush: err=" << result;
  }
  return result;
}

int RemoteDecoder::ProcessDecodedFrames() {
  for (;;) {
    const int32_t got = session_->GetFrame(static_cast<uint64_t>(_nodeId), frame_);
    if (got < 0) {
      DECODER_LOG(LOG_LEVEL_ERROR, "ProcessDecodedFrames")
          << " FAILED! Remote session GetFrame failed for frame: err=" << got;
      return got;
    }
    // Zero means no picture is ready; a frame the codec still holds keeps its queue entry until a
    // later Decode or Flush.
    if (got == 0) return 0;
    _outputStats.Add(frame_.GetRawDataSize());
    const dts_cts_t* ts = timestamps_.Pop();
    if (ts == nullptr) {
      DECODER_LOG(LOG_LEVEL_ERROR, "ProcessDecodedFrames") << " FAILED! Failed to get timestamp from the queue";
      return KWEL_MAKE_ERROR(AVCODEC_ERR_TS_QUEUE_EMPTY);
    }
    // Copied because Pop returns a pointer into the ring, where a later push may overwrite the
    // entry; frame_ itself is reused for the next picture.
    frame_.timestamp = *ts;
    const int result = observer_->SignalDecodedFrame(&frame_);
    if (result != 0) {
      DECODER_LOG(LOG_LEVEL_ERROR, "ProcessDecodedFrames")
          << " FAILED! Failed to signal decoded frame to the observer: err=" << result;
      return result;
    }
  }
}

#undef DECODER_LOG

}  // namespace kwel::avcodec::internal::remote
