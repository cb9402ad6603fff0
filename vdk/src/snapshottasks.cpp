/*
 * Represents snapshot jobs (generate, resize, store) as task objects that report their outcome
 * through a callback given at construction. Success and failure both go through one atomic flag in
 * the base class, so only the first outcome reaches the callback. A task destroyed before that is
 * logged, and its callback is not run.
 */
#include "vdk/snapshottasks.h"

#include <utility>

#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;

}  // namespace

Task::~Task() {
  if (!completed_.load(std::memory_order_acquire)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "#-> Task::~Task Task destroyed without being completed!";
  }
}

// The exchange returns the old flag, so of several racing callers exactly one gets true and may
// run the callback.
bool Task::Complete() {
  if (!completed_.exchange(true, std::memory_order_acq_rel)) return true;
  KWEL_LOG(LOG_LEVEL_WARNING) << "    Task::Complete Completed again!";
  return false;
}

// An UNDEFINED stream type is stored as ROTATING, so stream_type never holds UNDEFINED after
// construction.
GenerateSnapshotTask::GenerateSnapshotTask(std::string format_, std::string camera_id_, qv::StreamChannel channel_,
                                           qv::StreamType stream_type_, Callback callback_)
    : callback(std::move(callback_)),
      format(std::move(format_)),
      camera_id(std::move(camera_id_)),
      channel(channel_),
      stream_type(stream_type_ == qv::StreamType::UNDEFINED ? qv::StreamType::ROTATING : stream_type_) {}

void GenerateSnapshotTask::Done(std::shared_ptr<qv::Image> image) {
  if (Complete()) callback(std::move(image));
}

void GenerateSnapshotTask::Fail() {
  if (Complete()) callback(nullptr);
}

ResizeSnapshotTask::ResizeSnapshotTask(std::shared_ptr<qv::Image> image_, Callback callback_)
    : image(std::move(image_)), callback(std::move(callback_)) {}

void ResizeSnapshotTask::Done(std::shared_ptr<qv::Image> result) {
  if (Complete()) callback(std::move(result));
}

void ResizeSnapshotTask::Fail() {
  if (Complete()) callback(nullptr);
}

StoreSnapshotTask::StoreSnapshotTask(std::string mac_, Callback callback_)
    : mac(std::move(mac_)), callback(std::move(callback_)) {}

void StoreSnapshotTask::Fail() {
  // Zeroed even when the task is already complete; the callback then gets the images with every
  // tsid at 0.
  for (StoreImage& stored : images) stored.tsid = 0;
  if (Complete()) callback(images);
}

}  // namespace qv::vdk
