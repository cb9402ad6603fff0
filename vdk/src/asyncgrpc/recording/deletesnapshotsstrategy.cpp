/*
 * Deletes a list of snapshots through the dispatcher and replies with the flags the job returns.
 * Process starts the job, OnSnapshotsDeleted copies the flags into a response on the thread that
 * reports them, and DoOnSnapshotsDeleted hands that response to the shared answer helper on the
 * call's strand. The callback keeps the strategy alive, and a call released in the meantime ends
 * the path without a reply.
 */
#include "asyncgrpc/recording/deletesnapshotsstrategy.h"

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

constexpr const char* kClass = "DeleteSnapshotsStrategy::";

}  // namespace

DeleteSnapshotsStrategy::DeleteSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "DeleteSnapshots";
}

void DeleteSnapshotsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                     void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create";
  }
  // Everything the later steps read is stored before the registration below, after which the tag
  // may surface on another thread at any moment.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestDeleteSnapshots(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                   tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create";
  }
}

bool DeleteSnapshotsStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process";
  const bool result = DeleteSnapshots();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process " << result;
  return result;
}

// An empty id list gets no special treatment here: it goes to the dispatcher like any other, and
// the reply comes from the completion.
bool DeleteSnapshotsStrategy::DeleteSnapshots() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "DeleteSnapshots size=" << request_->ids_size();
  }
  RequestDispatcher::GetInstance()->DeleteSnapshots(
      request_, [self = shared_from_this()](std::vector<bool>& results, ErrorCode code) {
        self->OnSnapshotsDeleted(results, code);
      });
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "DeleteSnapshots";
  }
  return true;
}

void DeleteSnapshotsStrategy::OnSnapshotsDeleted(std::vector<bool>& results, ErrorCode code) {
  // The flags arrive by reference and may not outlive this callback, so they are copied into the
  // response now and not in the lambda on the strand. The response is shared because the lambda
  // has to own it until it runs.
  auto response = std::make_shared<Response>();
  // Flags are taken over only on code 0. With flags true, false and code 0 the response holds two
  // results; with another code it stays empty, and the code travels along to explain why.
  if (code == 0) {
    for (const bool result : results) response->add_results(result);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "OnSnapshotsDeleted FAILED! Unable to remove snapshot.";
  }
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSnapshotsDeleted call is already closed";
    return;
  }
  // Runs at once when the dispatcher refused inside Process, on the strand.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this(), response = std::move(response), code] {
    self->DoOnSnapshotsDeleted(response, code);
  });
}

void DeleteSnapshotsStrategy::DoOnSnapshotsDeleted(std::shared_ptr<Response> response, ErrorCode code) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "DoOnSnapshotsDeleted";
  // Fetched again because the call can be released while the lambda waits for the strand.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "DoOnSnapshotsDeleted call is already closed";
    return;
  }
  // The response pointer is non-null here even after a failure, so success has to be judged by the
  // code and not by the pointer.
  AnswerSnapshotJob(*call, *responder_, tag_, std::string(kClass) + "DoOnSnapshotsDeleted", response.get(), code);
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "DoOnSnapshotsDeleted";
}

std::shared_ptr<RecordingStrategy> DeleteSnapshotsStrategy::NewInstance() {
  return std::make_shared<DeleteSnapshotsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
