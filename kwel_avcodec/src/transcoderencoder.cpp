/*
 * Encodes just the pictures that some stream asked for beforehand. ShouldEncode files a wanted
 * frame in wanted_ under its FrameKey, Encode takes that entry out and runs the encoder, and the
 * encoder reports packets through SignalEncodedFrame, which passes them to the streams.
 * ShouldEncode therefore has to come before Encode for the same timestamp.
 */
#include "transcoderencoder.h"

#include "common/platform.h"
#include "kwel_abstraction/log.h"

namespace kwel::avcodec::internal {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::media::dts_cts_t;

namespace {

constexpr uint64_t kSlowCreateMs = 500;
constexpr uint64_t kSlowEncodeMs = 1500;

// Each reading is cut to milliseconds before subtracting, so going from 1999 to 2000 microseconds
// counts as 1 ms.
uint64_t ElapsedMs(uint64_t startMicros) { return getWallClockMicros() / 1000 - startMicros / 1000; }

}  // namespace

// A decoding time of 3000 with cts 600 gives 3600. Frames keyed -1 share one entry in wanted_.
int64_t FrameKey(const dts_cts_t* ts) {
  if (ts == nullptr || ts->dts.value < 0) return -1;
  return ts->dts.value + ts->cts;
}

std::unique_ptr<TranscoderEncoder> TranscoderEncoder::Create(const transcoded_stream_settings_t& stream,
                                                             TranscoderObserver* observer, int* err) {
  const uint64_t start = getWallClockMicros();
  auto stage = std::make_unique<TranscoderEncoder>(stream, observer);
  const int result = stage->InitEncoder();
  if (result != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderEncoder::" << "Create" << " Failed to initialize encoder: " << result;
    if (err != nullptr) *err = result;
    return nullptr;
  }
  const uint64_t elapsed = ElapsedMs(start);
  if (elapsed > kSlowCreateMs) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscoderEncoder::" << "Create" << " took " << elapsed
                                << "ms to initialize encoder";
  }
  if (err != nullptr) *err = 0;
  return stage;
}

TranscoderEncoder::TranscoderEncoder(const transcoded_stream_settings_t& stream, TranscoderObserver* observer)
    : settings_(stream), observer_(observer) {}

TranscoderEncoder::~TranscoderEncoder() = default;

int TranscoderEncoder::InitEncoder() {
  int err = 0;
  // The encoder gets this stage as its observer, so the stage must stay at its address while
  // encoder_ exists.
  encoder_ = Encoder::Create(settings_.encoder, this, &err);
  return err;
}

int TranscoderEncoder::AddStream(const void* userData) {
  _userData.push_back(userData);
  return 0;
}

bool TranscoderEncoder::ShouldEncode(const dts_cts_t* ts, bool forceKeyFrame) {
  bool wanted = false;
  for (const void* userData : _userData) {
    // Every stream is asked: each one keeps its own count of wanted frames.
    wanted = observer_->ShouldTranscode(userData, ts, forceKeyFrame) || wanted;
  }
  if (wanted) {
    // Asking again for the same key replaces the earlier key-frame flag.
    wanted_[FrameKey(ts)] = forceKeyFrame;
    return true;
  }
  // Reached only when no stream wants the frame. One stream's consent is enough to release the
  // encoder they share.
  bool close = false;
  for (const void* userData : _userData) {
    close = observer_->ShouldCloseEncoder(userData, ts, forceKeyFrame) || close;
  }
  if (close) {
    // Destroying the node closes its service node.
    encoder_.reset();
  }
  return false;
}

int TranscoderEncoder::Encode(Frame* frame) {
  const uint64_t start = getWallClockMicros();
  const auto entry = wanted_.find(FrameKey(&frame->timestamp));
  // No stream asked for this picture, which is normal and not an error.
  if (entry == wanted_.end()) return 0;
  const bool forceKeyFrame = entry->second;
  // Removed before encoding, so the entry is used once even if the encoder fails.
  wanted_.erase(entry);
  if (!encoder_) {
    const int result = InitEncoder();
    if (result != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderEncoder::" << "Encode" << " Failed to create encoder: " << result;
      return result;
    }
  }
  const int result = encoder_->Encode(frame, &kNoTimestamp, forceKeyFrame);
  const uint64_t elapsed = ElapsedMs(start);
  if (elapsed > kSlowEncodeMs) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscoderEncoder::" << "Encode" << " took " << elapsed
                                << "ms to encode frame with dts=" << frame->timestamp.dts.value;
  }
  return result;
}

int TranscoderEncoder::SignalEncodedFrame(uint16_t width, uint16_t height, const void* data, uint32_t dataSize,
                                          uint32_t fixedHeaderSize, const dts_cts_t* ts) {
  for (const void* userData : _userData) {
    const int result = observer_->SignalTranscodedFrame(userData, width, height, data, dataSize, fixedHeaderSize, ts);
    // The first failure ends the loop: streams later in the list do not get this packet.
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace kwel::avcodec::internal
