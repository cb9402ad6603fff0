/*
 * Answers a unary UpdateSettings call by asking the RequestDispatcher for a reload and replying OK
 * without reporting how the reload went. Create arms the call by handing gRPC a request to fill
 * and a responder under one tag; Process then triggers the reload and finishes the call under that
 * same tag.
 */
#include "asyncgrpc/recording/updatesettingsstrategy.h"

#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;

constexpr const char* kClass = "UpdateSettingsStrategy::";

}  // namespace

// The trace switch is read once into a const member, so the entry and exit lines of one instance
// match even if the setting changes meanwhile.
UpdateSettingsStrategy::UpdateSettingsStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "UpdateSettings";
}

UpdateSettingsStrategy::~UpdateSettingsStrategy() {
  responder_.reset();
  request_.reset();
}

void UpdateSettingsStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                    void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  // gRPC gets raw pointers here and fills the request when a client calls, so both objects are
  // members that live as long as the strategy.
  service_->RequestUpdateSettings(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                  tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool UpdateSettingsStrategy::Process() {
  // A settings reload is rare and worth a line whatever the trace switch.
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  const bool result = Updatesettings();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  return result;
}

bool UpdateSettingsStrategy::Updatesettings() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Updatesettings" << " ";
  }
  // The housekeeper only queues the reload; the answer does not wait for it.
  RequestDispatcher::GetInstance()->UpdateSettings();
  // The tag stored by Create is reused for the completion of this Finish.
  responder_->Finish(Response(), grpc::Status::OK, tag_);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Updatesettings" << " ";
  }
  return true;
}

std::shared_ptr<RecordingStrategy> UpdateSettingsStrategy::NewInstance() {
  return std::make_shared<UpdateSettingsStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
