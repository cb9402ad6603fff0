/*
 * Scales pictures held by the service, or hands them on unchanged when no scaling or cropping is
 * needed. The first picture given to Rescale runs the private Init, which completes the target
 * size and sets the state that later pictures follow. In the remote state a request names the
 * source picture by id, and the result is fetched at once and given to the observer with the
 * input's timestamp.
 */
#include "remote/remoterescaler.h"

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "remote/remotesessionimpl.h"

namespace kwel::avcodec::internal::remote {

using kwel::abstraction::LOG_LEVEL_ERROR;
using namespace kwel::errors;

namespace {

// Truncating unsigned division where a zero divisor gives 0.
uint32_t Ratio(uint32_t a, uint32_t b, uint32_t c) { return c == 0 ? 0 : a * b / c; }

// 853 becomes 854, while 854 stays as it is.
uint32_t RaiseOdd(uint32_t v) { return (v & 1) != 0 ? v + 1 : v; }

}  // namespace

RemoteRescaler::RemoteRescaler(const rescaler_settings_t& settings, RescalerObserver* observer)
    : settings_(settings), observer_(observer), session_(static_cast<RemoteSessionImpl*>(settings.remoteSession)) {
  settings_.engine = ENCDEC_ENGINE_REMOTE;
}

RemoteRescaler::~RemoteRescaler() {
  if (session_ != nullptr && _nodeId >= 0) {
    (void)session_->CloseNode(static_cast<uint64_t>(_nodeId));
  }
}

int RemoteRescaler::Init() {
  if (session_ == nullptr) return KWEL_MAKE_ERROR(AVCODEC_ERR_NO_SESSION);
  return 0;
}

// On failure the state stays uninitialised, so the next picture tries again, with the target size
// already completed by this one.
int RemoteRescaler::Init(Frame* first) {
  resolution_t& target = settings_.targetResolution;
  const crop_t& crop = settings_.crop;
  const bool cropped = crop.width != 0 && crop.height != 0;
  const uint32_t frameWidth = first->GetWidth();
  const uint32_t frameHeight = first->GetHeight();
  if (target.w == 0 && target.h == 0) {
    // A crop size is taken as it is, odd or not.
    target.w = cropped ? crop.width : frameWidth;
    target.h = cropped ? crop.height : frameHeight;
  }
  if (target.w == 0) {
    // The missing side follows the aspect ratio of the crop, or of the picture without one:
    // 1920x1080 with target height 480 gives 1920 * 480 / 1080 = 853, raised to 854.
    target.w = RaiseOdd(cropped ? Ratio(crop.width, target.h, crop.height) : Ratio(frameWidth, target.h, frameHeight));
  }
  if (target.h == 0) {
    target.h = RaiseOdd(cropped ? Ratio(crop.height, target.w, crop.width) : Ratio(frameHeight, target.w, frameWidth));
  }
  // A set crop goes to the service even when the target equals the picture size, since passing the
  // picture on would lose the crop.
  if (static_cast<uint16_t>(target.w) == frameWidth && static_cast<uint16_t>(target.h) == frameHeight &&
      (crop.width == 0 || crop.height == 0)) {
    state_ = kPassThrough;
    return 0;
  }
  const int64_t id = session_->CreateRescaler(settings_);
  if (id < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# RemoteRescaler::" << "Init" << " FAILED! CreateRescaler() failed: " << id;
    return static_cast<int32_t>(id);
  }
  _nodeId = id;
  state_ = kRemote;
  return 0;
}

int RemoteRescaler::Rescale(Frame* frame) {
  if (frame == nullptr) return 0;
  if (frame->engine != static_cast<uint32_t>(settings_.engine)) {
    return KWEL_MAKE_ERROR(AVCODEC_ERR_UNSUPPORTED_ENGINE);
  }
  if (state_ == kUninitialised) {
    const int result = Init(frame);
    if (result != 0) return result;
  }
  // Frames of this engine are always remote frames.
  auto* input = static_cast<RemoteFrame*>(frame);
  _inputStats.Add(input->GetRawDataSize());
  if (state_ == kPassThrough) {
    _outputStats.Add(input->GetRawDataSize());
    return observer_->SignalRescaledFrame(frame);
  }
  int result = session_->Rescale(static_cast<uint64_t>(_nodeId), input->frameNodeId);
  if (result != 0) return result;
  result = session_->GetFrame(static_cast<uint64_t>(_nodeId), frame_);
  // 0 means that the service has no picture ready: the call succeeds without a signal to the
  // observer.
  if (result <= 0) return result;
  // Parse does not touch the timestamp, so without this copy the reused frame would keep the
  // previous picture's time.
  frame_.timestamp = input->timestamp;
  _outputStats.Add(frame_.GetRawDataSize());
  return observer_->SignalRescaledFrame(&frame_);
}

}  // namespace kwel::avcodec::internal::remote
