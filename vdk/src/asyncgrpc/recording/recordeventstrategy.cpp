/*
 * Serves the RecordEvent call: Create posts the request slot, and Process passes the arrived event
 * to the RequestDispatcher and turns its yes or no into the reply. Create must run first, since it
 * sets up the request, the responder and the tag that the reply is posted on.
 */
#include "asyncgrpc/recording/recordeventstrategy.h"

#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;

constexpr const char* kClass = "RecordEventStrategy::";

}  // namespace

RecordEventStrategy::RecordEventStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "RecordEvent";
}

void RecordEventStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                 void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  SetCall(std::move(call));
  tag_ = tag;
  // Owned by the strategy because gRPC writes the message through a raw pointer after Create has
  // returned.
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestRecordEvent(context, request_.get(), responder_.get(), completion_queue_, completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool RecordEventStrategy::Process() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  }
  const bool result = recordEvent();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  }
  return result;
}

bool RecordEventStrategy::recordEvent() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "recordEvent" << " ";
  }
  // The request is passed as a shared pointer, so a handler that keeps its own reference can go on
  // using it after this call has been answered and released.
  if (RequestDispatcher::GetInstance()->RecordEvent(request_)) {
    responder_->Finish(Response(), grpc::Status::OK, tag_);
  } else {
    responder_->FinishWithError(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "record event request failed"),
                                tag_);
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "recordEvent" << " ";
  }
  // True on both branches, because a reply has been posted either way. A refused event is
  // therefore visible in the status sent to the client, not in the result that Process logs.
  return true;
}

std::shared_ptr<RecordingStrategy> RecordEventStrategy::NewInstance() {
  return std::make_shared<RecordEventStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
