/*
 * Fans one GenerateSnapshots call out into a task per usable parameter and gathers the images into
 * a single reply. Process sizes the response and the open count first, then builds the tasks; each
 * one ends in OnSnapshotGenerated, which fills its own slot and counts down. The callback that
 * reaches 0 sends the reply, so every parameter must report exactly once, including those rejected
 * before dispatch. The mutex guards the response and the count, since callbacks may come from
 * several threads.
 */
#include "asyncgrpc/recording/generatesnapshotsstrategy.h"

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

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kClass = "GenerateSnapshotsStrategy::";

}  // namespace

GenerateSnapshotsStrategy::GenerateSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "GenerateSnapshots";
}

void GenerateSnapshotsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                       void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create";
  }
  // Set before the registration below, because the tag may return on another thread right after
  // it. The request is a plain member, so its address stays valid for gRPC as long as the strategy
  // lives.
  SetCall(std::move(call));
  tag_ = tag;
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestGenerateSnapshots(context, &request_, responder_.get(), completion_queue_, completion_queue_,
                                     tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create";
  }
}

bool GenerateSnapshotsStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process";
  const bool result = GenerateSnapshots();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process " << result;
  return result;
}

bool GenerateSnapshotsStrategy::GenerateSnapshots() {
  const int n = request_.parameters_size();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "GenerateSnapshots size=" << n;
  }
  // With no parameters no callback would ever bring the count to 0, so the reply is sent here.
  if (n == 0) {
    answered_ = true;
    responder_->Finish(Response(), grpc::Status::OK, tag_);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The full count and all result slots must exist before the first task can fail. For 3
    // parameters with the second unusable, its inline callback takes the count from 3 to 2, and
    // the two dispatched tasks bring it to 0. Counting up per task instead could reach 0 early and
    // send a partial reply.
    open_ = n;
    for (int i = 0; i < n; ++i) response_.add_results();
  }
  std::vector<std::shared_ptr<GenerateSnapshotTask>> tasks;
  for (int i = 0; i < n; ++i) {
    const auto& parameter = request_.parameters(i);
    // The index is captured by value, so results land in the right slot in whatever order the
    // tasks finish.
    auto task = snapshotparameters::MakeGenerateTask(
        parameter, [self = shared_from_this(), i](std::shared_ptr<qv::Image> image) {
          self->OnSnapshotGenerated(i, std::move(image));
        });
    if (!task->is_image && !task->is_animation) {
      task->Fail();  // its callback runs now
      continue;
    }
    // Checked before dispatch so that an oversized image costs no work; its slot stays empty and
    // the other items go on.
    if (snapshotparameters::AboveSizeCap(parameter, nullptr)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass
                                  << "GenerateSnapshots FAILED! Image size above 8192x8192, index=" << i;
      task->Fail();
      continue;
    }
    tasks.push_back(std::move(task));
  }
  // Not under the mutex: a refused task calls back on this thread.
  RequestDispatcher::GetInstance()->GenerateSnapshots(tasks);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "GenerateSnapshots";
  }
  return true;
}

void GenerateSnapshotsStrategy::OnSnapshotGenerated(int index, std::shared_ptr<qv::Image> image) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "OnSnapshotGenerated index=" << index << " image=" << image;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (image) {
    auto* result = response_.mutable_results(index);
    result->set_snapshot(image->data);
    // One nonzero dimension is enough to set the size; for 0 by 0 the field stays unset.
    if (image->width != 0 || image->height != 0) {
      result->mutable_size()->set_width(image->width);
      result->mutable_size()->set_height(image->height);
    }
  }
  // Failed items count down as well, because the decrement stands outside the image check. Only
  // the last callback gets past this line.
  if (--open_ != 0 || answered_) return;
  // The call may have been cleaned up early (an aborted call): its writer
  // is gone with it, so nothing is sent then.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSnapshotGenerated call is already closed";
    return;
  }
  answered_ = true;
  if (trace_) {
    const int64_t start = call->GetStartTime();
    // A start time of 0 counts as not set and is logged as 0 ms.
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "OnSnapshotGenerated left=" << open_ << " in "
                              << (start != 0 ? GetTimeMillis() - start : 0) << "ms";
  }
  responder_->Finish(response_, grpc::Status::OK, tag_);
}

std::shared_ptr<RecordingStrategy> GenerateSnapshotsStrategy::NewInstance() {
  return std::make_shared<GenerateSnapshotsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
