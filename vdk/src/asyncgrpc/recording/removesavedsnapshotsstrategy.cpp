/*
 * Serves one unary call that removes a list of saved snapshots. Create registers for a request,
 * Process hands it to the dispatcher with a callback, and the callback builds the response from
 * the per-snapshot results. The response then travels to the call's strand, where the shared
 * snapshot answer helper sends it. The callback and the strand step each check that the call still
 * exists, and without it they drop the response.
 */
#include "asyncgrpc/recording/removesavedsnapshotsstrategy.h"

#include <boost/asio/dispatch.hpp>

#include "asyncgrpc/recording/snapshotjobanswer.h"
#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kClass = "RemoveSavedSnapshotsStrategy::";

}  // namespace

RemoveSavedSnapshotsStrategy::RemoveSavedSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "RemoveSavedSnapshots";
}

void RemoveSavedSnapshotsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                     void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create";
  }
  // Everything the completion will use is stored before the request is registered, because the tag
  // can come back on another thread before Create returns.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestRemoveSavedSnapshots(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                   tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create";
  }
}

bool RemoveSavedSnapshotsStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process";
  const bool result = RemoveSavedSnapshots();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process " << result;
  return result;
}

bool RemoveSavedSnapshotsStrategy::RemoveSavedSnapshots() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "RemoveSavedSnapshots size=" << request_->ids_size();
  }
  // The request is shared with the dispatcher and the lambda holds the strategy, so both stay
  // valid for as long as the job keeps them, even past the end of the call.
  RequestDispatcher::GetInstance()->RemoveSavedSnapshots(
      request_, [self = shared_from_this()](const std::vector<bool>& results, ErrorCode code) {
        self->OnSavedSnapshotsRemoved(results, code);
      });
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "RemoveSavedSnapshots";
  }
  // True says only that the request was handed over; a refusal or failure reaches the client
  // through the callback.
  return true;
}

// Copies the flags into a response of its own, because results is only a reference and the strand
// step may run after this function has returned. Results of true, false, true become three entries
// in that order; with a nonzero code the response stays empty and the code travels along to decide
// the answer.
void RemoveSavedSnapshotsStrategy::OnSavedSnapshotsRemoved(const std::vector<bool>& results, ErrorCode code) {
  auto response = std::make_shared<Response>();
  if (code == 0) {
    for (const bool result : results) response->add_results(result);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "OnSavedSnapshotsRemoved FAILED! Unable to remove snapshot.";
  }
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSavedSnapshotsRemoved call is already closed";
    return;
  }
  // Runs at once when the dispatcher refused inside Process, on the strand.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this(), response = std::move(response), code] {
    self->DoOnSavedSnapshotsRemoved(response, code);
  });
}

void RemoveSavedSnapshotsStrategy::DoOnSavedSnapshotsRemoved(std::shared_ptr<Response> response, ErrorCode code) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "DoOnSavedSnapshotsRemoved";
  // Looked up again because the call can be closed between the callback and its turn on the
  // strand. The local pointer also keeps the call alive while the helper works on it by reference.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "DoOnSavedSnapshotsRemoved call is already closed";
    return;
  }
  // The helper gets the response as a plain pointer; the by-value parameter of this method keeps
  // it alive until the helper returns.
  AnswerSnapshotJob(*call, *responder_, tag_, std::string(kClass) + "DoOnSavedSnapshotsRemoved", response.get(), code);
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "DoOnSavedSnapshotsRemoved";
}

// A new object for the next call, as request and responder here are tied to this one.
std::shared_ptr<RecordingStrategy> RemoveSavedSnapshotsStrategy::NewInstance() {
  return std::make_shared<RemoveSavedSnapshotsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
