/*
 * Takes one RecordChunk request from arming to reply. Create posts the request slot, Process notes
 * the receipt time and runs the checks, and the dispatcher's outcome is then translated into a
 * gRPC status that tells the sender whether a retry makes sense. Each path through the handler
 * posts one reply on the stored tag, which later drives the call to its end. Timing text gathered
 * along the way in elapse_ is kept for the slow-request log, which is written when the call is
 * cleaned up.
 */
#include "asyncgrpc/recording/recordchunkstrategy.h"

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

constexpr const char* kClass = "RecordChunkStrategy::";

// One helper serves both ends of a track: start picks the start timestamp, otherwise the end one.
// The raw value is logged beside its clock rate because it means nothing without it: 180000 at a
// rate of 90000 is 2 seconds.
void LogTimestamp(const char* title, const rec::Track& track, bool start) {
  const auto& stamp = start ? track.start_timestamp() : track.end_timestamp();
  KWEL_LOG(LOG_LEVEL_INFO) << title;
  KWEL_LOG(LOG_LEVEL_INFO) << "      Value: " << stamp.dts().value();
  KWEL_LOG(LOG_LEVEL_INFO) << "      Clock Rate: " << stamp.dts().clock_rate();
}

}  // namespace

RecordChunkStrategy::RecordChunkStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue)
    : RecordingStrategy(service, completion_queue), trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  rpc_name_ = "RecordChunk";
  // The timing text is built by appending during the request; reserving up front avoids regrowing
  // the string there.
  elapse_.reserve(256);
}

void RecordChunkStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                 void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "Create" << " ";
  }
  SetCall(std::move(call));
  tag_ = tag;
  request_ = std::make_shared<Request>();
  responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<Response>>(context);
  // The same queue takes both the new call and its notification, so the arrival and the later
  // reply are delivered by one queue under one tag.
  service_->RequestRecordChunk(context, request_.get(), responder_.get(), completion_queue_, completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "Create" << " ";
  }
}

bool RecordChunkStrategy::Process() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> " << kClass << "Process" << " ";
  }
  elapse_.clear();
  // The call object stamps its start time just before it invokes Process. Copying it here gives
  // the strategy its own start, which cleanup uses to compute the elapsed time; a start of 0 is
  // counted there as no time spent.
  if (auto call = GetCall()) start_time_ = call->GetStartTime();
  const bool result = recordChunk();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# " << kClass << "Process" << " " << result;
  }
  return result;
}

bool RecordChunkStrategy::recordChunk() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> " << kClass << "recordChunk" << " ";
  }
  std::shared_ptr<Request> request = request_;
  // This one reading serves three uses: the delay since receipt, the receive time given to the
  // dispatcher, and the base for the time spent in the dispatcher. With a start of 1000 and now at
  // 1012, the text says 12.
  const int64_t now = GetTimeMillis();
  elapse_ += " Elapse from receipt: ";
  elapse_ += std::to_string(static_cast<uint64_t>(now - start_time_));
  // Tested before anything else, so that during a stop even a request with an empty path gets the
  // retryable answer.
  if (const auto call = GetCall(); call && call->StopBegun()) {
    // Nothing is queued any more: the receiver sends the chunk again, to
    // the recorder that starts next.
    KWEL_LOG(LOG_LEVEL_INFO) << "    " << kClass << "recordChunk" << " Stopping: answered UNAVAILABLE";
    responder_->FinishWithError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "recorder stopping"), tag_);
    return true;
  }
  if (request->path().empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kClass << "recordChunk" << " FAILED! Recording request path is empty. Ignoring.";
    responder_->Finish(Response(), grpc::Status::OK, tag_);
    // The reply is already posted, so false only shows up in the trace. The call is not streaming
    // and goes to its finishing state for either result.
    return false;
  }
  if (trace_) LogRequestInternal();
  const RecordChunkResult result = RequestDispatcher::GetInstance()->RecordChunk(request, static_cast<uint64_t>(now));
  // Every outcome must post exactly one reply: without one the call's tag would not come back and
  // the call could not finish. A new outcome needs its own case here, as there is no default.
  switch (result.outcome) {
    case RecordChunkResult::kAccepted:
      elapse_ += ", elapse from recordChunk: ";
      elapse_ += std::to_string(GetTimeMillis() - now);
      responder_->Finish(Response(), grpc::Status::OK, tag_);
      break;
    case RecordChunkResult::kQueueSaturated:
      // Shares RESOURCE_EXHAUSTED with the full chunk area below; only the message tells the two
      // apart. The timing text is logged as it stands, without the dispatcher part that the
      // accepted case adds.
      KWEL_LOG(LOG_LEVEL_ERROR) << kClass << "recordChunk" << " FAILED! RecordChunk failed. " << elapse_;
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "recording queue saturated"),
                                  tag_);
      break;
    case RecordChunkResult::kRefused:
      // The dispatcher logged the refusal; the chunk file was not touched.
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, result.reason), tag_);
      break;
    case RecordChunkResult::kNotFound:
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::NOT_FOUND, result.reason), tag_);
      break;
    case RecordChunkResult::kNotRecording:
      // The file stays: the receiver's retry records it.
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::UNAVAILABLE, result.reason), tag_);
      break;
    case RecordChunkResult::kNoRecording:
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, result.reason), tag_);
      break;
    case RecordChunkResult::kAreaFull:
      // The file stays: the receiver's retry records it once there is room.
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, result.reason), tag_);
      break;
    case RecordChunkResult::kNotMarked:
      responder_->FinishWithError(grpc::Status(grpc::StatusCode::UNAVAILABLE, result.reason), tag_);
      break;
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# " << kClass << "recordChunk" << " ";
  }
  return true;
}

// The call owns this strategy and the strategy holds the call from Create on. Letting go here
// breaks that cycle, so both can be destroyed.
void RecordChunkStrategy::Finish() { ReleaseCall(); }

std::shared_ptr<RecordingStrategy> RecordChunkStrategy::NewInstance() {
  return std::make_shared<RecordChunkStrategy>(service_, completion_queue_);
}

void RecordChunkStrategy::LogRequest(uint32_t call_id, uint64_t elapsed_ms) {
  // The limit is inclusive: 500 ms logs an error with the timings and the full request even when
  // tracing is off, while 499 ms gives one short line and only with tracing on.
  if (elapsed_ms >= kSlowRequestMs) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    " << kClass << "LogRequest" << " FAILED! r_id=" << call_id << " " << rpc_name_
                              << " spent " << elapsed_ms << " ms - exceeds threshold. " << elapse_;
    LogRequestInternal();
  } else if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "    " << kClass << "LogRequest" << " r_id=" << call_id << " " << rpc_name_
                              << " spent " << elapsed_ms << " ms";
  }
}

// Client text is escaped: the receiver's strings must not forge log lines.
void RecordChunkStrategy::LogRequestInternal() {
  // The request exists only once Create has run, so a strategy that was never armed ends here.
  if (!request_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << kClass << "LogRequestInternal" << " Request is null";
    return;
  }
  const Request& r = *request_;
  KWEL_LOG(LOG_LEVEL_INFO) << kClass << "LogRequestInternal" << " Processing request path: " << escapeText(r.path())
                           << " Config ID: " << r.config_id() << " Camera: " << escapeText(r.camera_id())
                           << " Channel: " << static_cast<uint32_t>(r.channel())
                           << " Stream Name: " << escapeText(r.stream_name())
                           << " Sequence Number: " << r.sequence_number()
                           << " Segment Start Millis: " << static_cast<int64_t>(r.segment_start())
                           << " Segment Duration Millis: " << static_cast<int64_t>(r.segment_duration())
                           << " Path: " << escapeText(r.path());
  for (const rec::Track& track : r.track()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "  Track:";
    KWEL_LOG(LOG_LEVEL_INFO) << "    Type: " << types::TrackType_Name(track.type());
    KWEL_LOG(LOG_LEVEL_INFO) << "    Codec: " << types::CodecType_Name(track.codec());
    LogTimestamp("    Start Timestamp:", track, true);
    KWEL_LOG(LOG_LEVEL_INFO) << "    Start Timestamp WC: " << track.start_timestamp_wc();
    LogTimestamp("    End Timestamp:", track, false);
    KWEL_LOG(LOG_LEVEL_INFO) << "    End Timestamp WC: " << track.end_timestamp_wc();
    KWEL_LOG(LOG_LEVEL_INFO) << "    Frames Count: " << track.frame_count();
  }
}

}  // namespace qv::vdk
