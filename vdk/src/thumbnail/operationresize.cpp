/*
 * Scales a JPEG along one of two routes and answers through callback_. JpegResize works in the
 * process and returns its result directly, while ImageTranscoder delivers through
 * OnTranscodedFrame, possibly as late as its destruction. Whoever answers empties callback_ first,
 * so a callback_ still set after the transcoder is gone means that no image came.
 */
#include "thumbnail/operationresize.h"

#include "kwel_abstraction/log.h"
#include "thelib/ffmpeg/jpegresize.h"

namespace qv::vdk {
namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

// The quantiser of the in-process path.
constexpr uint32_t kResizeQuality = 10;

}  // namespace

#define RESIZE_LOG(level, method) KWEL_LOG(level) << "OperationResize::" << method

OperationResize::OperationResize(OperationObserver* observer, std::shared_ptr<qv::Image> source, ImageParams params,
                                 Callback callback)
    : Operation(observer), source_(std::move(source)), params_(std::move(params)), callback_(std::move(callback)) {
  RESIZE_LOG(LOG_LEVEL_INFO, "OperationResize") << " id=" << id_;
}

OperationResize::~OperationResize() { RESIZE_LOG(LOG_LEVEL_INFO, "~OperationResize"); }

void OperationResize::DoWork() {
  // Exactly one stream is needed, as its settings alone describe the output, and source_ is
  // dereferenced on both routes.
  if (params_.streams.size() != 1 || !source_) {
    RESIZE_LOG(LOG_LEVEL_ERROR, "DoWork") << " No streams configured. id=" << id_;
    Done(nullptr, 0, 0, 0);
    return;
  }
  const kwel::avcodec::rescaler_settings_t& rescaler = params_.streams[0].settings.rescaler;
  const uint32_t width = rescaler.targetResolution.w;
  const uint32_t height = rescaler.targetResolution.h;
  const bool crop = rescaler.crop.left != 0 || rescaler.crop.top != 0 || rescaler.crop.width != 0 ||
                    rescaler.crop.height != 0;

  // A target of 640x360 without a crop is scaled here; 640x0, or 640x360 with crop.left at 8, goes
  // to the transcoder.
  if (!crop && width != 0 && height != 0) {
    std::string output;
    if (!ffmpeg::JpegResize(output, reinterpret_cast<const uint8_t*>(source_->data.data()),
                            static_cast<uint32_t>(source_->data.size()), width, height, kResizeQuality)) {
      RESIZE_LOG(LOG_LEVEL_ERROR, "DoWork") << " Failed to resize image id=" << id_;
      Done(nullptr, 0, 0, 0);
      return;
    }
    if (callback_) {
      RESIZE_LOG(LOG_LEVEL_INFO, "DoWork") << " dst=" << output.size() << " id=" << id_;
      Callback callback = std::move(callback_);
      callback_ = nullptr;
      callback(qv::CreateImage(std::move(output), width, height));
    } else {
      RESIZE_LOG(LOG_LEVEL_ERROR, "DoWork") << " No call id=" << id_;
      Done(nullptr, 0, 0, 0);
    }
    NotifyDone();
    return;
  }

  {
    ImageTranscoder transcoder(this);
    transcoder.Init(params_, "");  // a failed Init refuses the frame below
    kwel::media::dts_cts_t ts;
    // The single frame gets a fixed time of 1000 ticks at 1000 per second, one second;
    // OnTranscodedFrame ignores the timestamp.
    ts.dts.value = 1000;
    ts.dts.clockRate = 1000;
    ts.cts = 1000;
    if (transcoder.TranscodeFrame(source_->data.data(), source_->data.size(), ts, false) != 0) {
      RESIZE_LOG(LOG_LEVEL_ERROR, "DoWork") << " Failed to transcode image id=" << id_;
      Done(nullptr, 0, 0, 0);
      return;
    }
  }  // closing the transcoder flushes: the image may only come now
  // A service that took the image and gave nothing back still answers the
  // task, as a failure.
  if (callback_) Done(nullptr, 0, 0, 0);
}

int OperationResize::OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                                       const kwel::media::dts_cts_t&) {
  // The size is the one the transcoder reports, since a requested dimension may be 0 on this
  // route.
  Done(data, size, width, height);
  return 0;
}

void OperationResize::Done(const char* data, size_t size, uint32_t width, uint32_t height) {
  if (callback_) {
    Callback callback = std::move(callback_);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly.
    // DoWork's last test and a repeated Done rely on that to not answer twice.
    callback_ = nullptr;
    callback(data == nullptr ? nullptr : qv::CreateImage(data, size, width, height));
  }
  NotifyDone();
}

}  // namespace qv::vdk
