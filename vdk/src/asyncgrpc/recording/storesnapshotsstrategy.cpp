/*
 * Carries one StoreSnapshots call from arming to answer as a chain of callbacks that count open_
 * down twice. StoreSnapshots sends an image through OnSnapshotResized, directly or by way of a
 * resize task; the last one to arrive releases the store tasks, and the last of those to complete
 * sends Answer to the strand. A parameter that fails does not fail the call: it travels the same
 * path with a null image and leaves its result empty. Both counts therefore need exactly one
 * callback per item, or the client gets no answer.
 */
#include "asyncgrpc/recording/storesnapshotsstrategy.h"

#include <sstream>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "asyncgrpc/recording/snapshotparameters.h"
#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/snapshothelper.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kClass = "StoreSnapshotsStrategy::";

}  // namespace

StoreSnapshotsStrategy::StoreSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "StoreSnapshots";
  // The id still prints as 0 here, since Process sets it from the call.
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "StoreSnapshotsStrategy id=" << call_id_;
  }
}

StoreSnapshotsStrategy::~StoreSnapshotsStrategy() {
  // With start_time_ at 0 no call was processed, and 0 ms is logged instead of the whole clock
  // value.
  const int64_t elapsed = start_time_ != 0 ? GetTimeMillis() - start_time_ : 0;
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "~StoreSnapshotsStrategy id=" << call_id_ << " in " << elapsed
                           << "ms";
}

void StoreSnapshotsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                    void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Create";
  }
  // The call and the tag are stored before the request is armed, because the tag can come out of
  // the completion queue on another thread as soon as RequestStoreSnapshots has run. gRPC fills
  // request_ after Create has returned, so it has to be a member.
  SetCall(std::move(call));
  tag_ = tag;
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestStoreSnapshots(context, &request_, responder_.get(), completion_queue_, completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Create";
  }
}

void StoreSnapshotsStrategy::Finish() {
  // The tasks are swapped out under the mutex but failed outside it: their callback is
  // OnSnapshotsStored, which locks the same non-recursive mutex and would deadlock. ReleaseCall
  // has to come before Fail, so that those callbacks return early and do not touch the response.
  std::map<std::string, std::shared_ptr<StoreSnapshotTask>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(tasks_);
  }
  ReleaseCall();
  // Their callbacks find the call closed.
  for (auto& [mac, task] : left) task->Fail();
}

bool StoreSnapshotsStrategy::Process() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "Process call is already closed";
    return false;
  }
  start_time_ = call->GetStartTime();
  call_id_ = call->GetId();
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Process id=" << call_id_;
  const bool result = StoreSnapshots();
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Process id=" << call_id_ << " " << result;
  return result;
}

bool StoreSnapshotsStrategy::StoreSnapshots() {
  const int n = request_.parameters_size();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "StoreSnapshots id=" << call_id_ << " size=" << n;
  }
  // An empty request is answered here because no callback would ever bring open_ down to 0.
  if (n == 0) {
    responder_->Finish(Response(), grpc::Status::OK, tag_);
    return true;
  }
  {
    // The full count is set before the first image is passed on, as OnSnapshotResized can run
    // inline in the loop below. Counting up image by image would reach 0 after the first inline
    // one and hand out the stores too early. The empty results are added now so that index i has
    // its slot whatever order the images come back in.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = n;
    for (int i = 0; i < n; ++i) response_.add_results();
  }
  std::vector<std::shared_ptr<ResizeSnapshotTask>> resizes;
  for (int i = 0; i < n; ++i) {
    // The request stays whole; the bytes move out of the copy.
    orvia::vexaron::recording::v1::StoreSnapshotParameters parameter = request_.parameters(i);
    std::shared_ptr<qv::Image> image = qv::CreateImageFromJpeg(std::move(*parameter.mutable_snapshot()));
    const std::string mac = parameter.mac();
    std::ostringstream target;
    snapshotparameters::LogSizeAndCrop(target, parameter);
    KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "StoreSnapshots StoreInfo id=" << call_id_ << " index=" << i
                             << " mac=" << escapeText(mac) << " image=" << image << target.str();
    // This runs before the null check and accepts a null image, so an oversized target is reported
    // as such even when the JPEG could not be loaded. A side of exactly kMaxSnapshotSide passes.
    if (snapshotparameters::AboveSizeCap(parameter, image.get())) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass << "StoreSnapshots FAILED! Image size above 8192x8192, index="
                                  << i;
      // The null image still counts open_ down; a bare continue would leave the call waiting for
      // good.
      OnSnapshotResized(i, mac, nullptr);
      continue;
    }
    if (!image) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "StoreSnapshots Could not load image. id=" << call_id_
                               << " index=" << i;
      OnSnapshotResized(i, mac, nullptr);
      continue;
    }
    // Presence alone decides, so a target size of 0x0 also goes through a resize task, though
    // FillResizeTask then leaves its size unset.
    if (parameter.has_target_size() || parameter.has_target_crop_settings()) {
      auto task = std::make_shared<ResizeSnapshotTask>(
          image, [self = shared_from_this(), i, mac](std::shared_ptr<qv::Image> result) {
            self->OnSnapshotResized(i, mac, std::move(result));
          });
      snapshotparameters::FillResizeTask(parameter, *task);
      resizes.push_back(std::move(task));
      continue;
    }
    OnSnapshotResized(i, mac, std::move(image));
  }
  // Not under the mutex: a refused task calls back on this thread.
  if (!resizes.empty()) RequestDispatcher::GetInstance()->ResizeSnapshots(resizes);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "StoreSnapshots id=" << call_id_;
  }
  return true;
}

// Collects the images by MAC and starts the second phase with the last one. Example: parameters 0
// and 2 have MAC A, parameter 1 has MAC B and needs a resize. open_ goes 3, 2, 1 in the loop and 0
// in the resize callback; two store tasks go out, open_ becomes 2, and their two callbacks bring
// it to 0 for the answer.
void StoreSnapshotsStrategy::OnSnapshotResized(int index, const std::string& mac, std::shared_ptr<qv::Image> image) {
  std::vector<std::shared_ptr<StoreSnapshotTask>> stores;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!GetCall()) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSnapshotResized call is already closed";
      return;
    }
    // The lookup creates an empty entry for a new MAC. A null image gets a task too, so a MAC
    // whose images all failed is still reported back through OnSnapshotsStored.
    std::shared_ptr<StoreSnapshotTask>& task = tasks_[mac];
    if (!task) {
      task = std::make_shared<StoreSnapshotTask>(
          mac, [self = shared_from_this(), mac](const std::vector<StoreSnapshotTask::StoreImage>& images) {
            self->OnSnapshotsStored(mac, images);
          });
    }
    // Images are appended in order of arrival, not of request, so the index has to travel with
    // them. The 0 is the tsid, which OnSnapshotsStored reads as not stored.
    task->images.push_back({index, std::move(image), 0});
    if (--open_ != 0) return;
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "OnSnapshotResized All resize operations done";
    }
    // The map lets go of the tasks here: each one's callback holds the
    // strategy.
    for (auto& [key, store] : tasks_) stores.push_back(std::move(store));
    // The entries are null after the move; clearing them keeps Finish from calling Fail on a null
    // task.
    tasks_.clear();
    // The second count must be in place before the tasks are handed out, as their callbacks may
    // run inside StoreSnapshots. It is at least 1, since each parameter has put its MAC into the
    // map.
    open_ = static_cast<int32_t>(stores.size());
  }
  // Outside the mutex: a refused task calls OnSnapshotsStored on this thread.
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "OnSnapshotResized Storing snapshots";
  }
  RequestDispatcher::GetInstance()->StoreSnapshots(stores);
}

// Runs once per store task, possibly on several threads at a time for different MACs, so response_
// is written under the mutex. The local call pointer keeps the call alive for the dispatch after
// the lock is gone.
void StoreSnapshotsStrategy::OnSnapshotsStored(const std::string& mac,
                                               const std::vector<StoreSnapshotTask::StoreImage>& images) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call = GetCall();
    if (!call) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSnapshotsStored call is already closed";
      return;
    }
    const std::string shown_mac = escapeText(mac);
    for (const auto& stored : images) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "OnSnapshotsStored ResultInfo id=" << call_id_
                               << " index=" << stored.index << " mac=" << shown_mac << " tsid=" << stored.tsid
                               << " image=" << stored.image;
      // A result is filled only for an image that is present and got a tsid; the range check keeps
      // a wrong index from reaching mutable_results.
      if (stored.image && stored.tsid != 0 && stored.index >= 0 && stored.index < response_.results_size()) {
        auto* result = response_.mutable_results(stored.index);
        result->set_id(SnapshotHelper::MakeIdString(mac, stored.tsid));
        result->mutable_size()->set_width(stored.image->width);
        result->mutable_size()->set_height(stored.image->height);
      } else {
        KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "OnSnapshotsStored No image or tsid, index=" << stored.index;
      }
    }
    if (--open_ != 0) return;
  }
  // Runs at once when already on the strand (every task refused inside
  // Process), otherwise queued there.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this()] { self->Answer(); });
}

void StoreSnapshotsStrategy::Answer() {
  // The call is looked up again because it may have been cleaned up while this was queued on the
  // strand.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "operator() call is already closed";
    return;
  }
  if (call->GetStatus() == qv::CallStatus::CANCELLED) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass << "operator() Call is canceled";
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
    return;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "operator() Complete";
  std::lock_guard<std::mutex> lock(mutex_);
  responder_->Finish(response_, grpc::Status::OK, tag_);
}

std::shared_ptr<RecordingStrategy> StoreSnapshotsStrategy::NewInstance() {
  return std::make_shared<StoreSnapshotsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
