/*
 * Serves one unary call that removes a saved recording by its id. Create registers for the next
 * request, Process checks the id and either refuses it directly or passes the request on, and the
 * outcome comes back through a callback. The callback may run on a foreign thread, so it hops to
 * the call's strand before touching the responder. Each path that answers reuses the tag stored in
 * Create, and the callback looks the call up again at each step, because it may have been closed
 * meanwhile.
 */
#include "asyncgrpc/recording/removesavedrecordingstrategy.h"

#include <cctype>

#include <boost/asio/dispatch.hpp>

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

constexpr const char* kClass = "RemoveSavedRecordingStrategy::";

}  // namespace

bool IsDocumentId(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 8+1+4=13, 18 and 23; the last group
    // fills 24 to 35, hence the length of 36.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Digits may be upper or lower case. The cast is needed because isxdigit is undefined for
    // negative values, which a plain char can hold for non-ASCII bytes.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

RemoveSavedRecordingStrategy::RemoveSavedRecordingStrategy(AsyncService* service,
                                                           grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "RemoveSavedRecording";
}

void RemoveSavedRecordingStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                          void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  // The call, tag, request and responder are all in place before the request is registered, since
  // from then on a client's call may complete the tag on another thread.
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  service_->RequestRemoveSavedRecording(context, request_.get(), responder_.get(), completion_queue_,
                                        completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool RemoveSavedRecordingStrategy::Process() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  const bool result = removeSavedRecording();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  return result;
}

// Returns true on both paths: the call has either been answered here or will be by the callback.
bool RemoveSavedRecordingStrategy::removeSavedRecording() {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "removeSavedRecording" << " ";
  // Only ids of the form this recorder hands out go further.
  if (!IsDocumentId(request_->document_id())) {
    // The refused id can hold any text the client sent, so it is logged through escapeText.
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << kClass << "removeSavedRecording"
                              << " FAILED! invalid document_id=" << escapeText(request_->document_id());
    responder_->FinishWithError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid document id"), tag_);
    return true;
  }
  // The callback owns the strategy, so it and its responder outlive a removal that ends after the
  // call was cleaned up.
  std::shared_ptr<RemoveSavedRecordingStrategy> self = shared_from_this();
  RequestDispatcher::GetInstance()->RemoveSavedRecording(request_,
                                                         [self](ErrorCode code) { self->OnRecordingRemoved(code); });
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "removeSavedRecording" << " ";
  return true;
}

void RemoveSavedRecordingStrategy::OnRecordingRemoved(ErrorCode code) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<# " << kClass << "OnRecordingRemoved" << " call is already closed";
    return;
  }
  // The lambda holds the strategy but not the call, which is why DoOnRecordingRemoved has to look
  // it up once more. If this thread already runs on the strand, dispatch runs the lambda inline.
  boost::asio::dispatch(call->GetStrand(), [self = shared_from_this(), code] { self->DoOnRecordingRemoved(code); });
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "OnRecordingRemoved";
}

void RemoveSavedRecordingStrategy::DoOnRecordingRemoved(ErrorCode code) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# " << kClass << "DoOnRecordingRemoved" << " call is already closed";
    return;
  }
  const qv::CallStatus status = call->GetStatus();
  KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "DoOnRecordingRemoved" << " status:" << static_cast<int32_t>(status);
  if (status == qv::CallStatus::CANCELLED) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    " << kClass << "DoOnRecordingRemoved" << " Call is canceled";
    // A cancelled call is finished as well, so that its tag still comes back through the
    // completion queue.
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
  } else if (code == kOk) {
    responder_->Finish(Response(), grpc::Status::OK, tag_);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "DoOnRecordingRemoved" << " FAILED! err="
                              << static_cast<int32_t>(code);
    // Whatever the failure, the client sees CANCELLED; the actual code appears only in the log.
    responder_->FinishWithError(grpc::Status::CANCELLED, tag_);
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "DoOnRecordingRemoved" << " ";
}

// Request, responder and tag belong to a single call, so the next one needs a new object on the
// same service and queue.
std::shared_ptr<RecordingStrategy> RemoveSavedRecordingStrategy::NewInstance() {
  return std::make_shared<RemoveSavedRecordingStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
