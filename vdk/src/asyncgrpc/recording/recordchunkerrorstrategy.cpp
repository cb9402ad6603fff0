/*
 * Serves the RecordChunkError call in two steps: Create posts a request slot on the completion
 * queue, and Process later hands the arrived request to the RequestDispatcher and replies. Create
 * has to come first, because it allocates the request and responder that Process uses. The reply
 * is OK whatever the dispatcher did with the report, since no outcome of that call is looked at.
 */
#include "asyncgrpc/recording/recordchunkerrorstrategy.h"

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/typeutils.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;

constexpr const char* kClass = "RecordChunkErrorStrategy::";

}  // namespace

RecordChunkErrorStrategy::RecordChunkErrorStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "RecordChunkError";
}

void RecordChunkErrorStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                      void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  SetCall(std::move(call));
  tag_ = tag;
  // gRPC gets only raw pointers to the request and responder and fills them after Create has
  // returned, so both are held in members until the call is over.
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestRecordChunkError(context, request_.get(), responder_.get(), completion_queue_, completion_queue_,
                                    tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool RecordChunkErrorStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  const bool result = recordChunkError();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  return result;
}

bool RecordChunkErrorStrategy::recordChunkError() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "recordChunkError" << " ";
    KWEL_LOG(LOG_LEVEL_INFO) << "Camera: " << escapeText(request_->camera_id());
    KWEL_LOG(LOG_LEVEL_INFO) << "Channel: " << static_cast<int32_t>(qv::FromProtoStreamChannel(request_->channel()));
    KWEL_LOG(LOG_LEVEL_INFO) << "Stream Name: " << escapeText(request_->stream_name());
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "recordChunkError" << " ";
  }
  RequestDispatcher::GetInstance()->RecordChunkError(request_);
  // The reply reuses the tag of the request, so its completion comes back through the same
  // callback of the call object, which by then has moved on to its finishing state.
  responder_->Finish(Response(), grpc::Status::OK, tag_);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "recordChunkError" << " ";
  }
  return true;
}

std::shared_ptr<RecordingStrategy> RecordChunkErrorStrategy::NewInstance() {
  return std::make_shared<RecordChunkErrorStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
