/*
 * Stores a list of snapshots through the dispatcher and replies with one flag per stored result.
 * Process answers an empty id list itself and otherwise starts the job; OnSnapshotsStored receives
 * the outcome and moves it to the call's strand, and DoOnSnapshotsStored builds the response
 * there. The job's callback keeps the strategy alive, while the call is looked up anew at each
 * step because it can be released in between.
 */
#include "asyncgrpc/recording/addsavedsnapshotsstrategy.h"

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

constexpr const char* kClass = "AddSavedSnapshotsStrategy::";

}  // namespace

AddSavedSnapshotsStrategy::AddSavedSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "AddSavedSnapshots";
}

void AddSavedSnapshotsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                       void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create";
  }
  // All state is set before the registration below, since the tag can come back on another thread
  // right after it. From then on gRPC owns the moment at which the request is filled, so it must
  // not be read before the tag returns.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestAddSavedSnapshots(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                     tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create";
  }
}

bool AddSavedSnapshotsStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process";
  const bool result = AddSavedSnapshots();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process " << result;
  return result;
}

// Returns true on both paths: for an empty list the reply is already under way, for the rest it
// follows from the callback.
bool AddSavedSnapshotsStrategy::AddSavedSnapshots() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "AddSavedSnapshots size=" << request_->ids_size();
  }
  if (request_->ids_size() == 0) {
    // Nothing to save is no work, in any service state.
    responder_->Finish(Response(), grpc::Status::OK, tag_);
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "AddSavedSnapshots no ids";
    }
    return true;
  }
  // The request is passed as a shared pointer, so the job can go on reading the ids without
  // copying them, even after the strategy has let go of the call.
  RequestDispatcher::GetInstance()->AddSavedSnapshots(
      request_, [self = shared_from_this()](std::shared_ptr<std::vector<bool>> results, ErrorCode code) {
        self->OnSnapshotsStored(std::move(results), code);
      });
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "AddSavedSnapshots";
  }
  return true;
}

void AddSavedSnapshotsStrategy::OnSnapshotsStored(std::shared_ptr<std::vector<bool>> results, ErrorCode code) {
  // Logged before the call is looked up, so a failed job leaves a line even when there is no call
  // left to answer.
  if (code != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "OnSnapshotsStored FAILED! Unable to store snapshot.";
  }
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnSnapshotsStored call is already closed";
    return;
  }
  // Runs at once when the dispatcher refused inside Process, on the strand.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this(), results = std::move(results), code] {
    self->DoOnSnapshotsStored(results, code);
  });
}

void AddSavedSnapshotsStrategy::DoOnSnapshotsStored(std::shared_ptr<std::vector<bool>> results, ErrorCode code) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "DoOnSnapshotsStored";
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "DoOnSnapshotsStored call is already closed";
    return;
  }
  Response response;
  // The flags keep the order in which the job delivered them: true, false, true become results 0,
  // 1 and 2. The pointer may be null, and then the loop is skipped.
  if (results) {
    for (const bool result : *results) response.add_results(result);
  }
  // With no result vector a null response is passed instead of an empty one, which keeps a job
  // without results distinct from a job that returned zero flags.
  AnswerSnapshotJob(*call, *responder_, tag_, std::string(kClass) + "DoOnSnapshotsStored", results ? &response : nullptr, code);
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "DoOnSnapshotsStored";
}

std::shared_ptr<RecordingStrategy> AddSavedSnapshotsStrategy::NewInstance() {
  return std::make_shared<AddSavedSnapshotsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
