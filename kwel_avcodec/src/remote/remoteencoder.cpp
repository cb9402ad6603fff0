/*
 * Turns pictures already held by the service into encoded packets for an observer. Encode queues
 * the picture's timestamp, makes the service node if there is none yet, sends the picture's id and
 * then drains the packets that are ready; Flush asks the node to finish and drains the same way.
 * The timestamp queue ties the two ends together: a picture pushes one entry and a packet pops
 * one, so a failure between push and send has to take its entry back.
 */
#include "remote/remoteencoder.h"

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "remote/remotesessionimpl.h"

namespace kwel::avcodec::internal::remote {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::media::dts_cts_t;
using namespace kwel::errors;

#define PACKETS_LOG()                                                            \
  KWEL_LOG(LOG_LEVEL_ERROR) << "<-# RemoteEncoder::" << "ProcessEncodedPackets"
#define PACKETS_STATE()                                                                           \
  " _nodeId=" << _nodeId << " _outputStats._bytesCount=" << _outputStats._bytesCount           \
              << " _outputStats._framesCount=" << _outputStats._framesCount

RemoteEncoder::RemoteEncoder(const encoder_settings_t& settings, EncoderObserver* observer)
    : settings_(settings), _pObserver(observer), session_(static_cast<RemoteSessionImpl*>(settings.remoteSession)) {
  // The copied settings are forced to the remote engine whatever the caller passed; Encode
  // compares each picture with this value and the create request is built from it.
  settings_.engine = ENCDEC_ENGINE_REMOTE;
}

RemoteEncoder::~RemoteEncoder() {
  // The id stays -1 until the service has made a node, so an encoder that never got that far
  // closes nothing. The session is used here and must outlive the encoder.
  if (session_ != nullptr && _nodeId >= 0) {
    (void)session_->CloseNode(static_cast<uint64_t>(_nodeId));
  }
}

int RemoteEncoder::Init() {
  if (session_ == nullptr) return KWEL_MAKE_ERROR(AVCODEC_ERR_NO_SESSION);
  return 0;
}

int RemoteEncoder::Encode(Frame* frame, const dts_cts_t* ts, bool forceKeyFrame) {
  // A null picture marks the end of input.
  if (frame == nullptr) return Flush();
  if (frame->engine != static_cast<uint32_t>(settings_.engine)) {
    return KWEL_MAKE_ERROR(AVCODEC_ERR_UNSUPPORTED_ENGINE);
  }
  // The caller's time counts if it has a clock rate and a dts of 0 or more; otherwise the
  // picture's own timestamp is used.
  const dts_cts_t t = ts != nullptr && ts->dts.clockRate != 0 && ts->dts.value >= 0 ? *ts : frame->timestamp;
  int result = timestamps_.Push(t);
  if (result != 0) return result;
  dts_cts_t sent = t;
  if (settings_.emulatedFps != 0) {
    // The service sees an even frame rate; the queue keeps the caller's time.
    const uint64_t rate = t.dts.value >= 0 ? t.dts.clockRate : 0;
    // Multiplying before dividing keeps rounding errors from adding up: at clock rate 1000 and 30
    // fps, pictures 0 to 3 get 0, 33, 66 and 100.
    sent.dts.value = static_cast<int64_t>(emulatedFrames_ * rate / settings_.emulatedFps);
    ++emulatedFrames_;
  }
  if (_nodeId < 0) {
    const int64_t id = session_->CreateEncoder(settings_);
    if (id < 0) {
      // No packet can come for this picture: its entry would stamp the next
      // picture's packets with this one's time.
      timestamps_.DropNewest();
      return static_cast<int32_t>(id);
    }
    _nodeId = id;
  }
  // Frames of this engine are always remote frames.
  auto* input = static_cast<RemoteFrame*>(frame);
  _inputStats.Add(input->GetRawDataSize());
  result = session_->Encode(static_cast<uint64_t>(_nodeId), input->frameNodeId, sent, forceKeyFrame);
  if (result != 0) {
    timestamps_.DropNewest();
    return result;
  }
  return ProcessEncodedPackets();
}

int RemoteEncoder::Flush() {
  // No node means that no picture has reached the service, so there is nothing to flush.
  if (_nodeId < 0) return 0;
  const int result = session_->FlushNode(static_cast<uint64_t>(_nodeId));
  if (result != 0) return result;
  return ProcessEncodedPackets();
}

int RemoteEncoder::ProcessEncodedPackets() {
  for (;;) {
    const int32_t got = session_->GetFrame(static_cast<uint64_t>(_nodeId), frame_);
    if (got < 0) {
      PACKETS_LOG() << " err=" << got << PACKETS_STATE();
      return got;
    }
    if (got == 0) return 0;
    _outputStats.Add(frame_.GetRawDataSize());
    const dts_cts_t* ts = timestamps_.Pop();
    if (ts == nullptr) {
      PACKETS_LOG() << " FAILED! AVCODEC_ERR_TS_QUEUE_EMPTY" << PACKETS_STATE();
      return KWEL_MAKE_ERROR(AVCODEC_ERR_TS_QUEUE_EMPTY);
    }
    // A packet is handed on as bytes: a reply that announces bytes it does
    // not carry, or a header longer than the packet, is malformed, and its
    // timestamp goes with it.
    if (frame_.data == nullptr || frame_.GetFixedHeaderSize() > frame_.GetRawDataSize()) {
      PACKETS_LOG() << " FAILED! Invalid encoded packet: dataSize=" << frame_.GetRawDataSize()
                    << " fixedHeaderSize=" << frame_.GetFixedHeaderSize()
                    << " hasData=" << (frame_.data != nullptr ? 1 : 0) << PACKETS_STATE();
      return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
    }
    // The packet bytes lie in the session's receive buffer, which the next GetFrame overwrites, so
    // the observer has to use or copy them during this call.
    const int result = _pObserver->SignalEncodedFrame(frame_.GetWidth(), frame_.GetHeight(), frame_.data,
                                                      frame_.GetRawDataSize(), frame_.GetFixedHeaderSize(), ts);
    if (result != 0) {
      PACKETS_LOG() << " FAILED! _pObserver->SignalEncodedFrame err=" << result << PACKETS_STATE();
      return result;
    }
  }
}

#undef PACKETS_LOG
#undef PACKETS_STATE

}  // namespace kwel::avcodec::internal::remote
