/*
 * Starts a migration through the dispatcher and tells the client whether it was accepted, not
 * whether it finished. Process passes no request data on; the dispatcher's bool reaches
 * OnMigrationResponse, which dispatches an Answer object to the call's strand, and that object
 * sends the reply. The strategy is kept alive first by the callback and then by the Answer.
 */
#include "asyncgrpc/recording/migratetzrfilesstrategy.h"

#include <boost/asio/dispatch.hpp>

#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

constexpr const char* kClass = "MigrateTzrFilesStrategy::";

}  // namespace

MigrateTzrFilesStrategy::MigrateTzrFilesStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "MigrateTzrFile";
}

void MigrateTzrFilesStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                     void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  // Stored before the registration below, since the tag may be delivered to another thread as soon
  // as the call is registered.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestMigrateTzrFilesToExternal(context, request_.get(), responder_.get(), completion_queue_,
                                             completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool MigrateTzrFilesStrategy::Process() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  }
  std::shared_ptr<MigrateTzrFilesStrategy> self = shared_from_this();
  RequestDispatcher::GetInstance()->StartMigration([self](bool accepted) { self->OnMigrationResponse(accepted); });
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << true;
  }
  // Always true, even when the dispatcher refuses; a refusal reaches the client through the
  // callback's reply.
  return true;
}

void MigrateTzrFilesStrategy::OnMigrationResponse(bool accepted) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "OnMigrationResponse" << " ";
  }
  // Without a call there is no strand to use and nobody to answer, so the result is dropped. A
  // migration that was accepted is not stopped by this.
  if (std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall()) {
    boost::asio::dispatch(call->GetStrand(), Answer{shared_from_this(), accepted});
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "OnMigrationResponse" << " ";
  }
}

void MigrateTzrFilesStrategy::Answer::operator()() const {
  // The answer reports acceptance whatever became of the call meanwhile.
  if (!strategy->GetCall()) return;
  // Acceptance gives an empty OK response. A refusal gives FAILED_PRECONDITION with a text, which
  // lets the client tell it from a cancelled call.
  if (accepted) {
    strategy->responder_->Finish(Response(), grpc::Status::OK, strategy->tag_);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "operator()" << " FAILED! Migration failed";
    strategy->responder_->FinishWithError(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "wrong state"),
                                          strategy->tag_);
  }
}

// Only the service and queue are carried over, so the new strategy starts without a call, request
// or writer.
std::shared_ptr<RecordingStrategy> MigrateTzrFilesStrategy::NewInstance() {
  return std::make_shared<MigrateTzrFilesStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
