/*
 * Serves one unary call that resizes or crops a batch of JPEG snapshots. Process walks the
 * parameters, settles on the spot those that fail or need no change, and gathers the rest as tasks
 * that go to the dispatcher together after the loop. Both kinds end in OnSnapshotResized, which
 * fills the slot of its index and counts down the open items. The item that brings the count to
 * zero sends the whole response, so the order in which tasks finish does not matter.
 */
#include "asyncgrpc/recording/resizesnapshotsstrategy.h"

#include <sstream>
#include <utility>
#include <vector>

#include "asyncgrpc/recording/snapshotparameters.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/snapshottasks.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kClass = "ResizeSnapshotsStrategy::";

}  // namespace

ResizeSnapshotsStrategy::ResizeSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "ResizeSnapshots";
  // The id is still 0 here; Process sets it once a request has arrived.
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "ResizeSnapshotsStrategy id=" << call_id_;
}

ResizeSnapshotsStrategy::~ResizeSnapshotsStrategy() {
  // A strategy whose Process never ran has no start time and reports 0 ms, not the time since the
  // epoch.
  const int64_t elapsed = start_time_ != 0 ? GetTimeMillis() - start_time_ : 0;
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "~ResizeSnapshotsStrategy id=" << call_id_ << " in " << elapsed
                           << "ms";
}

void ResizeSnapshotsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                     void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Create";
  }
  SetCall(std::move(call));
  tag_ = tag;
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  // The request is a plain member that gRPC fills in place, so the strategy must stay alive until
  // the tag comes back.
  service_->RequestResizeSnapshots(context, &request_, responder_.get(), completion_queue_, completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Create";
  }
}

bool ResizeSnapshotsStrategy::Process() {
  // Both values are copied before any work starts, as later callbacks and the destructor use them
  // when the call may be gone. Without a call they stay 0.
  if (auto call = GetCall()) {
    start_time_ = call->GetStartTime();
    call_id_ = call->GetId();
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process id=" << call_id_;
  const bool result = ResizeSnapshots();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process id=" << call_id_ << " " << result;
  return result;
}

bool ResizeSnapshotsStrategy::ResizeSnapshots() {
  const int n = request_.parameters_size();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "ResizeSnapshots id=" << call_id_ << " size=" << n;
  }
  if (n == 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "ResizeSnapshots id=" << call_id_ << " No snapshot parameters";
    // Without parameters no item would ever count down to the answer, so the empty response is
    // sent directly.
    answered_ = true;
    responder_->Finish(Response(), grpc::Status::OK, tag_);
    return true;
  }
  // Nothing is out yet: no callback but the inline ones of this loop runs.
  open_ = n;
  // Tasks are only gathered in the loop and handed over after it, so no pool thread reports a
  // result while slots are still being added.
  std::vector<std::shared_ptr<ResizeSnapshotTask>> tasks;
  for (int i = 0; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Slot i must exist before item i can report, because OnSnapshotResized writes to it by
      // index. An item that fails leaves it empty, which keeps later results at their own index.
      response_.add_results();
    }
    auto* parameter = request_.mutable_parameters(i);
    // Moves the JPEG bytes out of the request to spare a copy; after this only the size and crop
    // fields of the parameter are used.
    std::shared_ptr<qv::Image> image = qv::CreateImageFromJpeg(std::move(*parameter->mutable_snapshot()));
    std::ostringstream target;
    snapshotparameters::LogSizeAndCrop(target, *parameter);
    KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "ResizeSnapshots ResizeInfo id=" << call_id_ << " index=" << i
                             << " image=" << image << target.str();
    // Comes before the null test, so image may be null here when the JPEG could not be loaded.
    if (snapshotparameters::AboveSizeCap(*parameter, image.get())) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass << "ResizeSnapshots FAILED! Image size above 8192x8192, index="
                                  << i;
      // A null image leaves the slot empty but still counts the item down; without this call the
      // answer would never be sent.
      OnSnapshotResized(i, nullptr);
      continue;
    }
    if (!image) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "ResizeSnapshots Could not load image";
      OnSnapshotResized(i, nullptr);
      continue;
    }
    // Either field alone is enough to need a task; with neither, the loaded image is reported
    // unchanged below.
    if (parameter->has_target_size() || parameter->has_target_crop_settings()) {
      // The callback carries its own index and a reference to the strategy, so results can arrive
      // in any order and after the call has been cleaned up.
      auto task = std::make_shared<ResizeSnapshotTask>(
          image, [self = shared_from_this(), i](std::shared_ptr<qv::Image> result) {
            self->OnSnapshotResized(i, std::move(result));
          });
      snapshotparameters::FillResizeTask(*parameter, *task);
      tasks.push_back(std::move(task));
      continue;
    }
    OnSnapshotResized(i, std::move(image));
  }
  // Not under the mutex: a refused task calls back on this thread.
  if (!tasks.empty()) RequestDispatcher::GetInstance()->ResizeSnapshots(tasks);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "ResizeSnapshots id=" << call_id_;
  }
  return true;
}

void ResizeSnapshotsStrategy::OnSnapshotResized(int index, std::shared_ptr<qv::Image> image) {
  KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "OnSnapshotResized ResultInfo id=" << call_id_ << " index=" << index
                           << " image=" << image;
  // Held to the end, through Finish, so no other result can change the response or the count while
  // it is being sent.
  std::lock_guard<std::mutex> lock(mutex_);
  if (image) {
    auto* result = response_.mutable_results(index);
    result->set_snapshot(image->data);
    // The size comes from the resulting image, not from the requested target.
    result->mutable_size()->set_width(image->width);
    result->mutable_size()->set_height(image->height);
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "OnSnapshotResized Not resized. index=" << index;
  }
  // Counts down for failed items too. With 3 parameters, a failed one makes it 2, an unchanged one
  // 1, and the task for the third brings it to 0 and goes on to answer.
  if (--open_ != 0 || answered_) return;
  // The call may have been cleaned up early (an aborted call): its writer
  // is gone with it, so nothing is sent then.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSnapshotResized call is already closed";
    return;
  }
  answered_ = true;
  const int64_t elapsed = start_time_ != 0 ? GetTimeMillis() - start_time_ : 0;
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "OnSnapshotResized id=" << call_id_ << " left=" << open_
                             << " duration=" << elapsed << "ms";
  }
  // Sent directly from whichever thread reported last, with no hop to the strand; the mutex and
  // answered_ keep it to one answer.
  responder_->Finish(response_, grpc::Status::OK, tag_);
}

// Count, response and answered_ hold the state of one call, so the next call starts with a fresh
// object.
std::shared_ptr<RecordingStrategy> ResizeSnapshotsStrategy::NewInstance() {
  return std::make_shared<ResizeSnapshotsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
