/*
 * Carries one DeleteRecording call from its registration to its single reply. Process passes the
 * request to the dispatcher and returns without waiting; the outcome arrives as a bool, is moved
 * onto the call's strand and becomes either an empty OK response or CANCELLED. The strategy stays
 * alive through the callback's reference, whereas the call may be released meanwhile, so it is
 * checked both before and after the move to the strand.
 */
#include "asyncgrpc/recording/deleterecordingstrategy.h"

#include <boost/asio/dispatch.hpp>

#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kClass = "DeleteRecordingStrategy::";

}  // namespace

DeleteRecordingStrategy::DeleteRecordingStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "DeleteRecording";
}

void DeleteRecordingStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                     void* tag) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Create" << " ";
  // These members have to be complete before the registration below, because another thread may
  // pick up the tag immediately. The context belongs to the caller and must live at least as long
  // as the writer built on it.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestDeleteRecording(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                   tag);
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Create" << " ";
}

bool DeleteRecordingStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  const bool result = deleteRecording();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  return result;
}

// True means only that the job was handed over. Whether anything was deleted is known later, in
// the completion, which can also run before this method returns.
bool DeleteRecordingStrategy::deleteRecording() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "deleteRecording" << " ";
  // Needs a shared owner to exist already: shared_from_this throws std::bad_weak_ptr for an object
  // that was not created through a shared pointer.
  std::shared_ptr<DeleteRecordingStrategy> self = shared_from_this();
  RequestDispatcher::GetInstance()->DeleteRecording(
      request_, [self](bool deleted) { self->OnDeleteRecordingCompleted(deleted); });
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "deleteRecording" << " ";
  return true;
}

void DeleteRecordingStrategy::OnDeleteRecordingCompleted(bool deleted) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "OnDeleteRecordingCompleted" << " " << deleted;
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "OnDeleteRecordingCompleted" << " call is already closed";
    return;
  }
  // Runs at once when the dispatcher refused inside Process, on the strand.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this(), deleted] {
    self->DoOnDeleteRecordingCompleted(deleted);
  });
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "OnDeleteRecordingCompleted" << " " << deleted;
}

void DeleteRecordingStrategy::DoOnDeleteRecordingCompleted(bool deleted) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "DoOnDeleteRecordingCompleted" << " " << deleted;
  // The first check does not cover this point, since the lambda may have waited on the strand
  // while the call was released.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<# " << kClass << "DoOnDeleteRecordingCompleted" << " call is already closed";
    return;
  }
  const qv::CallStatus status = call->GetStatus();
  KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "DoOnDeleteRecordingCompleted" << " status:"
                           << static_cast<int32_t>(status);
  // A cancelled call gets CANCELLED even if the deletion succeeded, and the deleted content is not
  // restored. A failed deletion yields the same status, so the client cannot tell the two apart;
  // the warning logged here is what separates them.
  if (status == qv::CallStatus::CANCELLED) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass << "DoOnDeleteRecordingCompleted" << " Call is canceled";
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
  } else if (deleted) {
    responder_->Finish(Response(), grpc::Status::OK, tag_);
  } else {
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "DoOnDeleteRecordingCompleted" << " " << deleted;
}

// Built through make_shared so that shared_from_this works in the new strategy, which takes over
// the service and queue but no state of this call.
std::shared_ptr<RecordingStrategy> DeleteRecordingStrategy::NewInstance() {
  return std::make_shared<DeleteRecordingStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
