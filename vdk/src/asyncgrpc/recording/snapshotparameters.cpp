/*
 * Builds the task for one snapshot to generate out of its request parameter. The format name is
 * worked out first because the task takes it at construction; the fields that depend on the target
 * are written into the finished object afterwards. Nothing is refused here: an unusable parameter
 * still yields a task, which the caller must check.
 */
#include "asyncgrpc/recording/snapshotparameters.h"

#include <string>
#include <utility>

#include "qvcommon/typeutils.h"

namespace qv::vdk::snapshotparameters {

namespace {

namespace types = orvia::vexaron::types::v1;

// A format not listed here gives an empty name, not an error.
std::string FormatName(int format) {
  switch (format) {
    case types::IMAGE_FORMAT_JPEG:
      return "jpg";
    case types::IMAGE_FORMAT_GIF:
      return "gif";
    default:
      return std::string();
  }
}

}  // namespace

std::shared_ptr<GenerateSnapshotTask> MakeGenerateTask(
    const orvia::vexaron::recording::v1::GenerateSnapshotParameters& parameter,
    GenerateSnapshotTask::Callback callback) {
  std::string format;
  if (parameter.has_image()) {
    format = FormatName(parameter.image().format());
  } else if (parameter.has_animation()) {
    format = FormatName(parameter.animation().format());
  }
  auto task = std::make_shared<GenerateSnapshotTask>(std::move(format), parameter.camera_id(),
                                                     qv::FromProtoStreamChannel(parameter.channel()),
                                                     qv::FromProtoStreamType(parameter.stream_type()),
                                                     std::move(callback));
  if (parameter.has_image()) {
    task->is_image = true;
    task->timestamp = parameter.image().timestamp_wc();
  } else if (parameter.has_animation()) {
    // For an animation the shared timestamp field holds the start of the range.
    const auto& animation = parameter.animation();
    task->is_animation = true;
    task->timestamp = animation.start_timestamp_wc();
    task->end_timestamp = animation.end_timestamp_wc();
    task->speed_up_factor = animation.speedup_factor();
    task->key_frames_only = animation.key_frame_only();
  } else {
    // Size, crop and detected objects are not read without a target.
    return task;
  }
  if (parameter.has_target_size()) {
    // Engaged whatever the values: (0, 0) keeps the recorded size.
    task->target_size = {true, parameter.target_size().width(), parameter.target_size().height()};
  }
  // The braces fill by position: width, height, left, top. LogSizeAndCrop prints the same crop top
  // first, so the two orders must not be mixed up.
  if (parameter.has_target_crop_settings()) {
    const auto& crop = parameter.target_crop_settings();
    task->crop = {true, crop.width(), crop.height(), crop.left(), crop.top()};
  }
  if (task->is_image) {
    for (const auto& object : parameter.exif_detected_objects()) {
      task->detected_objects.push_back({object.object_class(), object.confidence(), object.bbox().width(),
                                        object.bbox().height(), object.bbox().left(), object.bbox().top()});
    }
  }
  return task;
}

}  // namespace qv::vdk::snapshotparameters
