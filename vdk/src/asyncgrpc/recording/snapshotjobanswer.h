// The answer of the saved-snapshot strategies (AddSavedSnapshots,
// DeleteSnapshots, RemoveSavedSnapshots) once their heavy-task job is back,
// on the call's strand.
#pragma once

#include <cstdint>
#include <string>

#include <grpcpp/support/async_unary_call.h>

#include "kwel_abstraction/log.h"
#include "qvcommon/grpc/serverasyncrpccall.h"
#include "vdk/errorcode.h"

namespace qv::vdk {

// CANCELLED for a call its client cancelled, a job that failed as a whole or
// one that brought no list (response null), else OK with the response. where
// is "<Class>::<method>" for the log lines.
template <typename Response>
void AnswerSnapshotJob(const qv::ServerAsyncRpcCall& call, grpc::ServerAsyncResponseWriter<Response>& responder,
                       void* tag, const std::string& where, const Response* response, ErrorCode code) {
  using kwel::abstraction::LOG_LEVEL_ERROR;
  using kwel::abstraction::LOG_LEVEL_INFO;
  using kwel::abstraction::LOG_LEVEL_WARNING;
  const qv::CallStatus status = call.GetStatus();
  KWEL_LOG(LOG_LEVEL_INFO) << "    " << where << " status:" << static_cast<int32_t>(status);
  if (status == qv::CallStatus::CANCELLED) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    " << where << " Call is canceled";
    responder.FinishWithError(grpc::Status::CANCELLED, tag);
  } else if (code != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << where << " FAILED! err=" << code;
    responder.FinishWithError(grpc::Status::CANCELLED, tag);
  } else if (response == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << where << " no list! err=" << code;
    responder.FinishWithError(grpc::Status::CANCELLED, tag);
  } else {
    responder.Finish(*response, grpc::Status::OK, tag);
  }
}

}  // namespace qv::vdk
