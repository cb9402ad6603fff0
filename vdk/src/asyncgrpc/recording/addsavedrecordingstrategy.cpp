/*
 * Turns one AddSavedRecording call into a dispatcher job and the job's result into the reply.
 * Create registers for the call, Process checks the interval and starts the job, and
 * OnRecordingAdded moves the outcome onto the call's strand, where DoOnRecordingAdded sends it.
 * The callback owns a reference to the strategy, so request and writer outlive the job, but the
 * call itself may be released earlier. Both completion steps therefore fetch the call again and
 * give up when it is null.
 */
#include "asyncgrpc/recording/addsavedrecordingstrategy.h"

#include <boost/asio/dispatch.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kClass = "AddSavedRecordingStrategy::";

}  // namespace

// The trace setting is read once here, so a later change affects only strategies built afterwards.
AddSavedRecordingStrategy::AddSavedRecordingStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "AddSavedRecording";
}

void AddSavedRecordingStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                       void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  // Call, tag, request and writer must be in place before the request is registered below, because
  // the queue may hand the tag to another thread as soon as that happens. gRPC fills the request
  // object later, so it has to be a member and not a local.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestAddSavedRecording(context, request_.get(), responder_.get(), completion_queue_,
                                     completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool AddSavedRecordingStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  const bool result = AddSavedRecording();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  return result;
}

bool AddSavedRecordingStrategy::AddSavedRecording() {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "AddSavedRecording" << " ";
  // Only an end before the start is refused: 2000 to 1000 is answered CANCELLED and never reaches
  // the dispatcher, while 1000 to 1000 passes. The reply is already under way when false is
  // returned, so the caller must not finish the writer again.
  if (request_->end_timestamp() < request_->start_timestamp()) {
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << kClass << "AddSavedRecording" << " start is greater than end.";
    return false;
  }
  const std::string document_id = boost::uuids::to_string(uuid_generator_());
  std::shared_ptr<AddSavedRecordingStrategy> self = shared_from_this();
  RequestDispatcher::GetInstance()->AddSavedRecording(
      document_id, request_,
      [self](const std::string& id, ErrorCode code) { self->OnRecordingAdded(id, code); });
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "AddSavedRecording" << " ";
  return true;
}

void AddSavedRecordingStrategy::OnRecordingAdded(const std::string& document_id, ErrorCode code) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<# " << kClass << "OnRecordingAdded" << " call is already closed";
    return;
  }
  // Dispatch runs the lambda at once if this thread is already on the strand and queues it
  // otherwise. The id is captured by copy because the reference may be gone by the time a queued
  // lambda runs.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this(), document_id, code] {
    self->DoOnRecordingAdded(document_id, code);
  });
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "OnRecordingAdded";
}

void AddSavedRecordingStrategy::DoOnRecordingAdded(const std::string& document_id, ErrorCode code) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "DoOnRecordingAdded" << " call is already closed";
    return;
  }
  const qv::CallStatus status = call->GetStatus();
  // The id is ours, but it comes back through other threads: escaped.
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "DoOnRecordingAdded" << " document_id=" << escapeText(document_id)
                            << " status:" << static_cast<int32_t>(status);
  // Cancellation is tested before the result, so a recording that was saved for a cancelled call
  // is still answered CANCELLED, and nothing here undoes the save. Each branch finishes the writer
  // exactly once, which is all gRPC permits for a unary call.
  if (status == qv::CallStatus::CANCELLED) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass << "DoOnRecordingAdded" << " Call is canceled";
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
  } else if (code == kOk) {
    Response response;
    response.set_document_id(document_id);
    responder_->Finish(response, grpc::Status::OK, tag_);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "DoOnRecordingAdded"
                              << " FAILED! err=" << static_cast<int32_t>(code)
                              << " document_id=" << escapeText(document_id);
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "DoOnRecordingAdded" << " ";
}

// The new strategy shares only the service and the queue; request, writer and id generator are its
// own.
std::shared_ptr<RecordingStrategy> AddSavedRecordingStrategy::NewInstance() {
  return std::make_shared<AddSavedRecordingStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
