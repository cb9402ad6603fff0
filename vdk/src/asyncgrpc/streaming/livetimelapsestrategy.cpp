/*
 * Streams transcoded chunk lists to one LiveTimelapse client, one chunk per message. Lists arrive
 * on another thread, are posted to the call's strand and queued there; SendResponse starts a
 * write, and its completion, handled by Processing, starts the next. As one tag serves the whole
 * call, only one operation may be outstanding, which write_in_flight_, end_pending_ and
 * finish_issued_ keep track of. Once the stream is subscribed, transcoder close, error, overflow,
 * budget and cancellation all end it through FinishCancelled.
 */
#include "asyncgrpc/streaming/livetimelapsestrategy.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "kwel_abstraction/log.h"
#include "qvcommon/typeutils.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"
#include "vdk/transcoder/gop_chunk.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
using qv::CallStatus;

constexpr const char* kEnter = "#-> LiveTimelapseStrategy::";
constexpr const char* kExit = "<-# LiveTimelapseStrategy::";
constexpr const char* kInner = "    LiveTimelapseStrategy::";

int32_t Number(CallStatus status) { return static_cast<int32_t>(status); }

// Serves the log lines only; an empty list or a null first chunk counts as 0 frames.
uint64_t FirstFrames(const gops_transcoded& list) {
  return list.gops.empty() || !list.gops[0] ? 0 : list.gops[0]->frames_count_;
}

}  // namespace

LiveTimelapseStrategy::LiveTimelapseStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : StreamingStrategy(service, queue),
      request_(std::make_shared<Request>()),
      trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {}

LiveTimelapseStrategy::~LiveTimelapseStrategy() = default;

// The new instance shares only the service and the completion queue; request, writer and queue are
// its own.
std::shared_ptr<StreamingStrategy> LiveTimelapseStrategy::NewInstance() {
  return std::make_shared<LiveTimelapseStrategy>(service_, completion_queue_);
}

void LiveTimelapseStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                   void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "Create" << " ";
  }
  SetCall(std::move(call));
  tag_ = tag;
  // Kept as a plain pointer, not owned, so that EndOverflowed can cancel the call through it.
  context_ = context;
  writer_ = std::make_unique<grpc::ServerAsyncWriter<Response>>(context);
  service_->RequestLiveTimelapse(context, request_.get(), writer_.get(), completion_queue_, completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "Create" << " ";
  }
}

bool LiveTimelapseStrategy::Process() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "Process" << " ";
  }
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) return false;
  const uint32_t id = call->GetId();
  // Joins before the bind, because ReportHeld does nothing while budget_id_ is 0 and lists may be
  // delivered as soon as the stream is bound. The budget gets a weak pointer, so membership alone
  // does not keep the strategy alive.
  budget_id_ = SubscriberBudget::Process().Join(weak_from_this());
  // A call that arrives while the recorder shuts down may find the
  // dispatcher gone: nothing to bind to.
  RequestDispatcher* dispatcher = RequestDispatcher::FindInstance();
  if (dispatcher && dispatcher->BindRpcSendStream(static_cast<int>(id), shared_from_this())) {
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "Process" << " ";
    }
    // Nothing is queued yet: deliveries are posted behind this completion.
    return SendResponse(id);
  }
  call->MarkFinished();
  if (writer_ && tag_) {
    // Records the Finish so that a later ending does not issue a second one on the same tag.
    finish_issued_ = true;
    writer_->Finish(grpc::Status::CANCELLED, tag_);
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "Process" << " r_id=" << id << " Bind rpc stream failed.";
  return false;
}

bool LiveTimelapseStrategy::Processing() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "Processing" << " ";
  }
  // The completed write's message is no longer held by gRPC, so its bytes leave the budget before
  // the next write is chosen.
  write_in_flight_ = false;
  in_flight_bytes_ = 0;
  ReportHeld();
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (call && end_pending_) {
    // The stream was ended while this write was in flight.
    end_pending_ = false;
    KWEL_LOG(LOG_LEVEL_INFO) << kInner << "Processing" << " r_id=" << call->GetId()
                             << " write done, ending the stream";
    FinishCancelled(call);
    return false;
  }
  const bool result = call && SendResponse(call->GetId());
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "Processing" << " ret=" << (result ? 1 : 0);
  }
  return result;
}

void LiveTimelapseStrategy::OnCancelled() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  // Only an idle call is ended here. In the other cases an ending is already under way, or the
  // write's completion is still to come and the tag is in use.
  if (!call || finish_issued_ || end_pending_ || write_in_flight_) return;
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "OnCancelled" << " Client has canceled the request.";
  DropWaiting();
  FinishCancelled(call);
}

void LiveTimelapseStrategy::Finish() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  const uint32_t id = call ? call->GetId() : 0;
  // A stream still open at shutdown is finished after the dispatcher is
  // gone, and with it every subscription.
  RequestDispatcher* dispatcher = RequestDispatcher::FindInstance();
  // An empty camera id names no camera to unbind from, as in a request that was never filled.
  if (dispatcher && !request_->camera_id().empty()) {
    dispatcher->UnbindRpcSendStream(static_cast<int>(id), request_->camera_id(),
                                    qv::FromProtoStreamChannel(request_->channel()));
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Finish" << " Client unsubscribes r_id=" << id;
  if (budget_id_ != 0) SubscriberBudget::Process().Leave(budget_id_);
  // Zero turns later ReportHeld calls into no-ops and keeps a repeated Finish from leaving the
  // budget twice.
  budget_id_ = 0;
  ReleaseCall();
}

// The loop goes on past a chunk that yields no message (no bytes, or too
// long to frame), so that the rest of the stream is not held back by it.
bool LiveTimelapseStrategy::SendResponse(uint32_t id) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  const CallStatus status = call ? call->GetStatus() : CallStatus::CANCELLED;
  if (status == CallStatus::FINISH || status == CallStatus::CANCELLED) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "SendResponse" << " FAILED! RPC has already been closed";
    return false;
  }
  for (;;) {
    // The list being sent stays at the front of the queue until its last chunk is taken, so it
    // counts in full against the queue limits until then. A list of three chunks takes three
    // passes, with cursor_ going 0, 1, 2 and back to 0, and that final 0 is what pops it below.
    if (!current_ && !queue_.empty()) current_ = queue_.front();
    if (!current_) {
      write_in_flight_ = false;
      ReportHeld();
      if (trace_) {
        KWEL_LOG(LOG_LEVEL_DEBUG) << kInner << "SendResponse" << " RPC r_id=" << id << " No data to send";
      }
      return true;
    }
    std::shared_ptr<Response> response = GenerateResponse(id);
    // The list's last chunk has been taken: the list is done, whether or
    // not that chunk made a message (a retry would resend the whole list).
    if (cursor_ == 0) PopFront();
    if (response) {
      KWEL_LOG(LOG_LEVEL_INFO) << kInner << "SendResponse" << " Write r_id=" << id << " ############ SEND ###########";
      write_in_flight_ = true;
      // Counted apart from queued_bytes_ because the message is a copy: it stays in memory even
      // when its list has just been popped, and exists beside the list while chunks remain.
      in_flight_bytes_ = response->ByteSizeLong();
      // Write serialises the message before it returns, so the local response may be released
      // afterwards.
      writer_->Write(*response, tag_);
      break;
    }
    write_in_flight_ = false;
    KWEL_LOG(LOG_LEVEL_ERROR) << kInner << "SendResponse" << " FAILED! RPC r_id=" << id << " No response generated.";
  }
  ReportHeld();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "SendResponse" << " r_id=" << id;
  }
  return true;
}

void LiveTimelapseStrategy::PopFront() {
  if (!queue_.empty()) {
    // The list is measured anew instead of keeping its size from the push. Should it now measure
    // more than the total, say 120 bytes against 100, the count becomes 0 instead of wrapping
    // round.
    const size_t bytes = ListBytes(*queue_.front());
    queued_bytes_ = queued_bytes_ > bytes ? queued_bytes_ - bytes : 0;
    queue_.pop_front();
  }
  current_.reset();
}

std::shared_ptr<LiveTimelapseStrategy::Response> LiveTimelapseStrategy::GenerateResponse(uint32_t id) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "GenerateResponse" << " r_id=" << id;
  }
  if (!current_ || cursor_ >= current_->gops.size()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "GenerateResponse" << " FAILED! r_id=" << id
                              << " No transcoded gops or chunks";
    // A cursor of 0 tells SendResponse that the list is done, so a list with nothing left to give
    // is dropped and not tried again.
    cursor_ = 0;
    return nullptr;
  }
  std::shared_ptr<gop_chunk_t> chunk = current_->gops[cursor_];
  // The cursor advances before the chunk is examined, so a null or unusable chunk is passed over
  // and cannot block those behind it. After the last chunk it wraps to 0, the sign for
  // SendResponse to pop the list.
  if (++cursor_ >= current_->gops.size()) cursor_ = 0;
  if (!chunk) return nullptr;
  std::shared_ptr<Response> response = MakeResponse(*current_, *chunk, id);
  if (response && trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "GenerateResponse" << " r_id=" << id
                             << " size=" << response->fmp4_data().size()
                             << " tzr=" << chunk->tzr_buffer_.GetAvailableBytesCount()
                             << " fmp4=" << chunk->fmp4_buffer_.GetAvailableBytesCount()
                             << " codec=" << chunk->fmp4Codec.size()
                             << " moov=" << current_->fmp4_init.GetAvailableBytesCount()
                             << " complete_gop=" << (chunk->complete_gop_ ? 1 : 0);
  }
  return response;
}

void LiveTimelapseStrategy::AppendRecord(std::string& out, uint8_t type, const uint8_t* data, size_t length) {
  // The length goes out high byte first. A fragment of 70000 bytes (0x011170) gets the header FE
  // 01 11 70. Bits above the 24th would be lost silently, which is why MakeResponse checks the
  // lengths beforehand.
  const char header[4] = {static_cast<char>(type), static_cast<char>((length >> 16) & 0xFF),
                          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
  out.append(header, sizeof(header));
  out.append(reinterpret_cast<const char*>(data), length);
}

std::shared_ptr<LiveTimelapseStrategy::Response> LiveTimelapseStrategy::MakeResponse(const gops_transcoded& list,
                                                                                     const gop_chunk_t& chunk,
                                                                                     uint32_t id) {
  const size_t tzr = chunk.tzr_buffer_.GetAvailableBytesCount();
  const size_t fmp4 = chunk.fmp4_buffer_.GetAvailableBytesCount();
  if (tzr == 0 && fmp4 == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "GenerateResponse" << " FAILED! r_id=" << id << " No data to be sent";
    return nullptr;
  }
  const size_t codec = chunk.fmp4Codec.size();
  const size_t init = list.fmp4_init.GetAvailableBytesCount();
  // The three framed parts must each fit 24 bits, at most 16777215 bytes; one byte more would be
  // written as length 0. The tzr bytes need no such check, as they travel unframed in a field of
  // their own.
  if (fmp4 > kMaxRecordLength || codec > kMaxRecordLength || init > kMaxRecordLength) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "GenerateResponse" << " FAILED! r_id=" << id
                              << " record too large for a 24-bit length";
    return nullptr;
  }
  auto response = std::make_shared<Response>();
  response->set_complete_gop(chunk.complete_gop_);
  if (tzr > 0) response->set_tzr_data(chunk.tzr_buffer_.GetPointer(), tzr);
  // A chunk with only tzr bytes still makes a message, with fmp4_data left unset; the log line
  // does not mean that the message is dropped.
  if (fmp4 == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "GenerateResponse" << " FAILED! r_id=" << id << " No fmp4 data to be sent";
    return response;
  }
  std::string data;
  // Each record costs 4 header bytes. A fragment of 1000 bytes, a codec string of 20 and an init
  // segment of 600 reserve 1004 + 24 + 604 = 1632 bytes.
  data.reserve(fmp4 + 4 + (codec > 0 ? codec + 4 : 0) + (init > 0 ? init + 4 : 0));
  if (codec > 0) {
    AppendRecord(data, kRecordCodec, reinterpret_cast<const uint8_t*>(chunk.fmp4Codec.data()), codec);
  }
  // The init segment belongs to the list, not to the chunk, so each message of the list that has a
  // fragment repeats it ahead of that fragment.
  if (init > 0) AppendRecord(data, kRecordInit, list.fmp4_init.GetPointer(), init);
  AppendRecord(data, kRecordFragment, chunk.fmp4_buffer_.GetPointer(), fmp4);
  response->set_fmp4_data(std::move(data));
  return response;
}

// Sums the buffers a list holds, for the queue limit and the budget. The init segment counts once
// although several messages may repeat it, null chunks count nothing, and codec strings are left
// out.
size_t LiveTimelapseStrategy::ListBytes(const gops_transcoded& list) {
  size_t bytes = list.fmp4_init.GetAvailableBytesCount();
  for (const auto& chunk : list.gops) {
    if (chunk) bytes += chunk->tzr_buffer_.GetAvailableBytesCount() + chunk->fmp4_buffer_.GetAvailableBytesCount();
  }
  return bytes;
}

void LiveTimelapseStrategy::OnChunksAvailable(std::shared_ptr<gops_transcoded> gops) {
  // Null and empty lists stop here, so DoOnChunksAvailable can dereference the pointer without a
  // check of its own.
  if (!gops || gops->gops.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "OnChunksAvailable" << " no chunks.";
    return;
  }
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "OnChunksAvailable" << " call already closed.";
    return;
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "OnChunksAvailable" << " status=" << Number(call->GetStatus())
                              << " chunks=" << gops->gops.size() << " frames=" << FirstFrames(*gops);
  }
  // The queue and the flags belong to the strand, so this thread only posts. The captured shared
  // pointer keeps the strategy alive until the handler has run.
  boost::asio::post(call->GetStrand(), [self = shared_from_this(), gops = std::move(gops)]() mutable {
    self->DoOnChunksAvailable(std::move(gops));
  });
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "OnChunksAvailable";
  }
}

void LiveTimelapseStrategy::DoOnChunksAvailable(std::shared_ptr<gops_transcoded> gops) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoOnChunksAvailable" << " call already closed.";
    return;
  }
  // Read afresh, since the call may have ended between the post and this run.
  const CallStatus status = call->GetStatus();
  const uint32_t id = call->GetId();
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoOnChunksAvailable" << " status=" << Number(status)
                           << " chunks=" << gops->gops.size() << " frames=" << FirstFrames(*gops);
  if (status == CallStatus::FINISH) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoOnChunksAvailable" << " Channel has already been closed.";
    return;
  }
  if (status == CallStatus::CANCELLED && !finish_issued_ && !end_pending_ && !overflowed_) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoOnChunksAvailable" << " Client has canceled the request.";
    // A write in flight fails on the cancelled call, and its completion
    // ends the call.
    FinishCancelled(call);
    return;
  }
  if (finish_issued_ || end_pending_ || overflowed_) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoOnChunksAvailable" << " WARNING! Call has been canceled. Skip chunks.";
    return;
  }
  const size_t bytes = ListBytes(*gops);
  // The byte limit applies only when something is already queued, so a single list above it can
  // still be sent. With 60 MiB waiting, a list of 5 MiB exceeds the 64 MiB and ends the stream; on
  // an empty queue a list of 70 MiB is accepted. The list being sent counts as queued in both
  // tests.
  if (queue_.size() >= kMaxQueuedLists || (!queue_.empty() && queued_bytes_ + bytes > kMaxQueuedBytes)) {
    // The client does not read: drop what waits and end the call; the
    // pending write then completes as cancelled.
    KWEL_LOG(LOG_LEVEL_WARNING) << "LiveTimelapseStrategy::DoOnChunksAvailable r_id=" << id
                                << " queue full, ending the stream";
    EndOverflowed(call);
    return;
  }
  queue_.push_back(std::move(gops));
  queued_bytes_ += bytes;
  ReportHeld();
  // With a write in flight nothing is started here: Processing finds the new list when that write
  // completes.
  if (!write_in_flight_) SendResponse(id);
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "DoOnChunksAvailable";
}

void LiveTimelapseStrategy::DropWaiting() {
  queue_.clear();
  current_.reset();
  // Must be reset along with current_, or the next list would start in its middle.
  // in_flight_bytes_ is left alone, because gRPC still holds that message until its write
  // completes.
  cursor_ = 0;
  queued_bytes_ = 0;
  ReportHeld();
}

void LiveTimelapseStrategy::EndOverflowed(const std::shared_ptr<qv::ServerAsyncRpcCall>& call) {
  DropWaiting();
  // Without a write in flight no completion would end the call; with one,
  // the write fails on the cancelled call (or, done already, makes
  // Processing finish it).
  FinishCancelled(call);
  // Lists already posted to the strand still run after this and are skipped because of this flag.
  // Unlike end_pending_, it is not cleared by Processing.
  overflowed_ = true;
  if (context_) context_->TryCancel();
}

void LiveTimelapseStrategy::ReportHeld() {
  // Passes the whole amount held and not a change, so calling it again without a change in between
  // does no harm.
  if (budget_id_ != 0) SubscriberBudget::Process().Set(budget_id_, queued_bytes_ + in_flight_bytes_);
}

void LiveTimelapseStrategy::EndForBudget(size_t held, size_t total, size_t limit) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) return;
  // Only posts, as the caller may be on any thread. The figures are copied so that the log shows
  // the values that led to the decision, not later ones.
  boost::asio::post(call->GetStrand(), [self = shared_from_this(), held, total, limit] {
    self->DoEndForBudget(held, total, limit);
  });
}

void LiveTimelapseStrategy::DoEndForBudget(size_t held, size_t total, size_t limit) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  // The stream may have ended for another reason while the post waited; then there is nothing left
  // to end.
  if (!call || call->GetStatus() == CallStatus::FINISH || finish_issued_ || end_pending_ || overflowed_) return;
  KWEL_LOG(LOG_LEVEL_WARNING) << "LiveTimelapseStrategy::EndForBudget r_id=" << call->GetId() << " "
                              << SubscriberBudget::EndText(held, total, limit);
  EndOverflowed(call);
}

void LiveTimelapseStrategy::OnTranscoderClose() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "OnTranscoderClose" << " call already closed.";
    return;
  }
  const CallStatus status = call->GetStatus();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "OnTranscoderClose" << " status=" << Number(status);
  }
  // Spares a post for a call that is already finished. DoOnTranscoderClose tests the status again,
  // because it can change before the handler runs.
  if (status != CallStatus::FINISH) {
    boost::asio::post(call->GetStrand(), [self = shared_from_this()] { self->DoOnTranscoderClose(); });
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "OnTranscoderClose";
  }
}

// The call's tag serves one operation at a time: a Finish issued beside a
// pending write would give the call a second completion, which can reach
// the call after the machinery has cleaned it up on the first one (and
// freed it). With a write in flight the Finish therefore waits for that
// write's completion (Processing); the call stays PROCESSING until then,
// so that the completion reaches Processing.
void LiveTimelapseStrategy::FinishCancelled(const std::shared_ptr<qv::ServerAsyncRpcCall>& call) {
  // The single Finish is already out, so only the status is brought up to date.
  if (finish_issued_) {
    call->MarkFinished();
    return;
  }
  // Processing later clears both flags and calls this method again, which then reaches the Finish
  // below. A close during a write thus leads to write completion, Finish, and finally the
  // completion of the Finish.
  if (write_in_flight_) {
    end_pending_ = true;
    return;
  }
  call->MarkFinished();
  if (writer_ && tag_) {
    writer_->Finish(grpc::Status::CANCELLED, tag_);
    finish_issued_ = true;
  }
}

void LiveTimelapseStrategy::DoOnTranscoderClose() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "DoOnTranscoderClose" << " FAILED! Call is already destroyed";
    return;
  }
  const CallStatus status = call->GetStatus();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "DoOnTranscoderClose" << " status=" << Number(status);
  }
  if (status == CallStatus::FINISH) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoOnTranscoderClose" << " RPC has already been closed";
    return;
  }
  // Lists still queued are not sent: if a write is in flight, Processing ends the stream before it
  // looks at the queue.
  FinishCancelled(call);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoOnTranscoderClose";
}

// The code reaches only the log; the client sees CANCELLED, just as when the transcoder closes.
void LiveTimelapseStrategy::CloseWithError(int code) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "CloseWithError" << " call already closed.";
    return;
  }
  const CallStatus status = call->GetStatus();
  KWEL_LOG(LOG_LEVEL_ERROR) << kEnter << "CloseWithError" << " err=" << code;
  if (status != CallStatus::FINISH) {
    boost::asio::post(call->GetStrand(), [self = shared_from_this(), code] { self->DoCloseWithError(code); });
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "CloseWithError";
}

void LiveTimelapseStrategy::DoCloseWithError(int code) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoCloseWithError" << " call already closed.";
    return;
  }
  const CallStatus status = call->GetStatus();
  KWEL_LOG(LOG_LEVEL_ERROR) << kEnter << "DoCloseWithError" << " status=" << Number(status) << " err=" << code;
  if (status == CallStatus::FINISH) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "DoCloseWithError" << " Channel has already been closed.";
    return;
  }
  // Takes the same route as a normal close, so an error during a write also waits for that write's
  // completion.
  FinishCancelled(call);
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "DoCloseWithError";
}

}  // namespace qv::vdk
