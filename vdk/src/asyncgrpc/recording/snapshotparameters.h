// What the snapshot strategies read the same way from a request parameter:
// the target size and crop as the resize tasks take them, their log form,
// and the cap on client image sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "kwel_media/jpegutils.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "qvcommon/image.h"
#include "snapshots/snapshotparams.h"
#include "vdk/snapshottasks.h"

namespace qv::vdk::snapshotparameters {

// The generate task of one parameter: format, camera, channel, stream type
// and the target (neither is_image nor is_animation without one; the
// caller fails such a task). A present target size is engaged whatever its
// values; detected objects are taken for image targets only.
std::shared_ptr<GenerateSnapshotTask> MakeGenerateTask(
    const orvia::vexaron::recording::v1::GenerateSnapshotParameters& parameter,
    GenerateSnapshotTask::Callback callback);

// A resize or store parameter: the size only when a member is non-zero
// (an unset member reads 0); the crop whenever present.
template <class Parameter>
void FillResizeTask(const Parameter& parameter, ResizeSnapshotTask& task) {
  if (parameter.has_target_size()) {
    const uint32_t width = parameter.target_size().has_width() ? parameter.target_size().width() : 0;
    const uint32_t height = parameter.target_size().has_height() ? parameter.target_size().height() : 0;
    if (width != 0 || height != 0) task.target_size = {true, width, height};
  }
  if (parameter.has_target_crop_settings()) {
    const auto& crop = parameter.target_crop_settings();
    task.crop = {true, crop.width(), crop.height(), crop.left(), crop.top()};
  }
}

// " scale.size=WxH crop.box(TxL, WxH)": an unset size member prints "-",
// both print empty without a size; every crop member prints "-" without a
// crop.
template <class Parameter>
void LogSizeAndCrop(std::ostream& os, const Parameter& parameter) {
  os << " scale.size=";
  if (parameter.has_target_size()) {
    const auto& size = parameter.target_size();
    if (size.has_width()) {
      os << size.width();
    } else {
      os << "-";
    }
    os << "x";
    if (size.has_height()) {
      os << size.height();
    } else {
      os << "-";
    }
  } else {
    os << "x";
  }
  os << " crop.box(";
  if (parameter.has_target_crop_settings()) {
    const auto& crop = parameter.target_crop_settings();
    os << crop.top() << "x" << crop.left() << ", " << crop.width() << "x" << crop.height();
  } else {
    os << "-x-, -x-";
  }
  os << ")";
}

// A target size or crop with a side above kMaxSnapshotSide, or a client
// image with a frame header that gives one, is refused before any scaling.
// Every frame header counts: the image's size is its first one's, and a
// decoder can make another.
template <class Parameter>
bool AboveSizeCap(const Parameter& parameter, const qv::Image* image) {
  if (image && (image->width > kMaxSnapshotSide || image->height > kMaxSnapshotSide)) return true;
  uint32_t largest_width = 0, largest_height = 0;
  if (image &&
      kwel::media::GetJpegLargestFrame(reinterpret_cast<const uint8_t*>(image->data.data()), image->data.size(),
                                       largest_width, largest_height) &&
      (largest_width > kMaxSnapshotSide || largest_height > kMaxSnapshotSide)) {
    return true;
  }
  if (parameter.has_target_size() && (parameter.target_size().width() > kMaxSnapshotSide ||
                                      parameter.target_size().height() > kMaxSnapshotSide)) {
    return true;
  }
  if (parameter.has_target_crop_settings() && (parameter.target_crop_settings().width() > kMaxSnapshotSide ||
                                                parameter.target_crop_settings().height() > kMaxSnapshotSide)) {
    return true;
  }
  return false;
}

}  // namespace qv::vdk::snapshotparameters
