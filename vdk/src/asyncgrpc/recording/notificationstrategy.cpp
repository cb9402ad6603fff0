/*
 * Feeds one client's notification stream from a bounded queue, with one gRPC write outstanding at
 * a time. A report enters through an On operation, is filtered by type in Observe and is posted to
 * its DoOn twin, which asks Admit, builds one response and hands it to Enqueue. SendNotification
 * moves the front of the queue into a write, and the completion comes back through Processing,
 * which sends the next. The calls run in the order Create, Process, Processing for each completed
 * write, then Finish. Cancellation, a full queue and the budget can each end the stream early;
 * finish_issued_ and finish_written_ keep them from handing gRPC more than one Finish.
 */
#include "asyncgrpc/recording/notificationstrategy.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/typeutils.h"
#include "vexaron/servicestatemapping.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
using qv::CallStatus;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

constexpr const char* kEnter = "#-> NotificationStrategy::";
constexpr const char* kExit = "<-# NotificationStrategy::";
constexpr const char* kPlain = "NotificationStrategy::";

int32_t Number(CallStatus status) { return static_cast<int32_t>(status); }

std::string Time(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }

// The subtraction is unsigned and the cast makes it signed again, so an end before its start shows
// as a negative duration: start 5000 and end 3000 give -2000 ms, not a huge number.
std::string Duration(uint64_t start, uint64_t end) {
  return DurationToString(static_cast<int64_t>(end - start), true);
}

// "[<mac>-<channel>-<type letter>]"
std::string Label(const std::string& mac, qv::StreamChannel channel, qv::StreamType type) {
  return "[" + escapeText(mac) + "-" + std::to_string(static_cast<uint32_t>(channel)) + "-" +
         qv::StreamTypeToLetter(type) + "]";
}

// For the log only. The case numbers are the protobuf field numbers of the oneof members, 0 when
// none is set, so a member added to the message shows as UNKNOWN until it gets a case here.
const char* CaseName(const rec::NotificationsResponse& response) {
  switch (static_cast<int>(response.notification_type_case())) {
    case 0: return "NOTIFICATION_TYPE_NOT_SET";
    case 1: return "ChangedRecording";
    case 2: return "DeletedRecording";
    case 3: return "LostRecording";
    case 4: return "CameraStats";
    case 5: return "kServiceState";
    default: return "UNKNOWN";
  }
}

// Without a filter every type passes. With one, only the listed types do, so a filter that lists
// no types lets nothing through.
bool Passes(const rec::NotificationsRequest& request, types::NotificationType type) {
  if (!request.has_filter()) return true;
  const auto& types = request.filter().types();
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The comparison is exact, and an empty filter means all cameras. Admit leaves the string empty
// when the request names no camera.
bool CameraPasses(const std::string& filter, const std::string& camera_id) {
  return filter.empty() || filter == camera_id;
}

}  // namespace

// The trace switches are read once and are const afterwards, so a changed setting takes effect
// only in strategies constructed later.
NotificationStrategy::NotificationStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue)
    : RecordingStrategy(service, queue),
      trace_(TraceConfig::GetInstance()->trace_recording_service != 0),
      trace_stats_(TraceConfig::GetInstance()->trace_camera_stats_update != 0),
      trace_lost_(TraceConfig::GetInstance()->trace_lost_recordings_update != 0),
      trace_notification_(TraceConfig::GetInstance()->trace_notification != 0) {
  rpc_name_ = "Notification";
}

NotificationStrategy::~NotificationStrategy() = default;

bool NotificationStrategy::Traced(Kind kind) const {
  switch (kind) {
    case Kind::kChanges:
    case Kind::kDeletions: return trace_;
    case Kind::kStats: return trace_stats_;
    case Kind::kLost: return trace_lost_;
    case Kind::kState: return trace_notification_;
  }
  // Reached only by a value outside the enum. The switch has no default, so the compiler can warn
  // when a new Kind is not handled.
  return false;
}

// Arms the strategy for the next incoming call. It keeps the request and the writer as members
// because gRPC fills and uses them through raw pointers long after Create has returned.
void NotificationStrategy::Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call,
                                  void* tag) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "Create" << " ";
  }
  SetCall(std::move(call));
  std::shared_ptr<Request> request = std::make_shared<Request>();
  auto writer = std::make_unique<grpc::ServerAsyncWriter<Response>>(context);
  grpc::ServerAsyncWriter<Response>* raw_writer = writer.get();
  {
    // The members have to be complete before RequestNotifications: once that is called, the tag
    // can come off the completion queue on another thread and Process can run while Create is
    // still returning.
    std::lock_guard<std::mutex> lock(mutex_);
    tag_ = tag;
    finished_ = false;
    context_ = context;
    request_ = request;
    writer_ = std::move(writer);
  }
  service_->RequestNotifications(context, request.get(), raw_writer, completion_queue_, completion_queue_, tag);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "Create" << " ";
  }
}

// Runs once a client has called. It turns the waiting strategy into a subscriber; false means that
// there is no live call to serve.
bool NotificationStrategy::Process() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Process";
  }
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished = finished_;
  }
  if (finished || !call) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "Process" << " FAILED! Call is already destroyed";
    return false;
  }
  const uint32_t id = call->GetId();
  // Joined before subscribing, so that the first responses already count against the budget. The
  // budget is handed a weak reference, which does not keep an ended stream alive.
  const SubscriberBudget::Id budget_id = SubscriberBudget::Process().Join(weak_from_this());
  {
    // Both values are stored before the dispatcher can deliver anything. Finish reads them to undo
    // the subscription and the membership, and ReportHeldLocked stays silent while the id is 0.
    std::lock_guard<std::mutex> lock(mutex_);
    subscribed_ = true;
    budget_id_ = budget_id;
  }
  // The dispatcher sends the statistics and the last state before it
  // returns; they are posted behind this Process.
  RequestDispatcher::GetInstance()->SubscribeNotification(static_cast<int>(id), shared_from_this());
  // The queue is still empty here, since the first payloads are only posted, so nothing is
  // written. The call matters for a client that has cancelled already: the stream then ends at
  // once instead of waiting for the next report.
  SendNotification();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Process" << " id=" << id;
  }
  return true;
}

// Runs when a write has completed. The in-flight mark has to be cleared before SendNotification,
// which writes the next response without testing the mark, and which can write the end of an
// overflowed stream only once the mark is gone.
bool NotificationStrategy::Processing() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished = finished_;
    // The write that completed is no longer in flight.
    if (!finished) {
      write_in_flight_ = false;
      in_flight_bytes_ = 0;
      ReportHeldLocked();
    }
  }
  if (finished || !call) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "Processing" << " FAILED! Call is already destroyed";
    return false;
  }
  const uint32_t id = call->GetId();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Processing" << " id=" << id;
  }
  SendNotification();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Processing" << " id=" << id;
  }
  return true;
}

// Decides under the lock what to do and does it after the unlock, so that no gRPC call or log runs
// under mutex_. The caller must make sure that no write is in flight when the stream is open: the
// branch that takes a response does not check it, and gRPC allows only one outstanding write per
// stream. Enqueue tests the mark first, and Processing has just cleared it.
void NotificationStrategy::SendNotification() {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  enum { kNothing, kWrite, kEndCancelled, kWarnPending, kEndOverflow } action = kNothing;
  std::shared_ptr<Response> message;
  grpc::ServerAsyncWriter<Response>* writer = nullptr;
  void* tag = nullptr;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || !call || !writer_ || !tag_) return;
    writer = writer_.get();
    tag = tag_;
    // finish_issued_ means that the stream takes nothing more; finish_written_ means that the
    // Finish itself is spoken for. They differ while a write is pending, because Finish uses the
    // same tag and has to wait for that completion.
    if (finish_issued_) {
      // After an overflow whose pending write still completed normally, the
      // end is ours to write.
      if (!overflowed_ || finish_written_ || write_in_flight_) return;
      finish_written_ = true;
      action = kEndOverflow;
    } else {
      const CallStatus status = call->GetStatus();
      if (status == CallStatus::FINISH) return;
      if (status == CallStatus::CANCELLED) {
        finish_issued_ = true;
        // With a write pending only finish_issued_ is set. As overflowed_ stays false, later calls
        // return at the check above and issue no Finish of their own.
        if (write_in_flight_) {
          action = kWarnPending;
        } else {
          finish_written_ = true;
          action = kEndCancelled;
        }
      } else {
        id = call->GetId();
        // An empty queue leaves the stream idle. The next Enqueue then sees no write in flight and
        // starts the sending again.
        if (queue_.empty()) {
          write_in_flight_ = false;
          return;
        }
        Queued& front = queue_.front();
        message = std::move(front.response);
        // The response moves from the queue's account to the write's. With two queued responses of
        // 100 and 300 encoded bytes that take 180 and 420 bytes in memory, queued_bytes_ falls
        // from 400 to 300, queued_space_ from 600 to 420, and the budget is told 420 + 100 = 520.
        queued_bytes_ -= front.encoded;
        queued_space_ -= front.space;
        in_flight_bytes_ = front.encoded;
        queue_.pop_front();
        write_in_flight_ = true;
        ReportHeldLocked();
        action = kWrite;
      }
    }
  }
  switch (action) {
    case kWrite:
      if (trace_notification_) {
        KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "SendNotification" << " id=" << id
                                 << " ################## NOTIFICATION ################## " << CaseName(*message);
      }
      // Write serializes the message before it returns, so the response may be freed at the end of
      // this function. From then on gRPC holds only the encoded bytes, which is why
      // in_flight_bytes_ counts the encoded size.
      writer->Write(*message, tag);
      break;
    case kEndCancelled:
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "SendNotification"
                                << " FAILED! Client has canceled the request; issuing Finish";
      writer->Finish(grpc::Status::CANCELLED, tag);
      break;
    case kWarnPending:
      KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "SendNotification"
                                  << " Client has canceled the request; skipping Finish because a Write is in "
                                     "flight on this tag. Convergence is driven by the pending Write completion (see "
                                     "threading model at top of file).";
      break;
    case kEndOverflow:
      call->MarkFinished();
      writer->Finish(grpc::Status::CANCELLED, tag);
      break;
    case kNothing:
      break;
  }
}

// With a write in flight this returns without setting finish_issued_. The completion then goes
// through Processing to SendNotification, which finds the cancelled status with no write pending
// and issues the Finish there.
void NotificationStrategy::OnCancelled() {
  grpc::ServerAsyncWriter<Response>* writer = nullptr;
  void* tag = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || finish_issued_ || write_in_flight_ || !writer_ || !tag_) return;
    // Both marks are set in the same locked step as the check, so that no other path can issue a
    // second Finish after the unlock.
    finish_issued_ = true;
    finish_written_ = true;
    writer = writer_.get();
    tag = tag_;
  }
  // A client that leaves is no fault of the recorder.
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "OnCancelled" << " Client has canceled the request; issuing Finish";
  writer->Finish(grpc::Status::CANCELLED, tag);
}

// Runs on the reporting thread and decides only whether a copy of the payload is worth posting.
// The state it sees may be outdated by the time the closure runs, so Admit checks everything again
// on the strand.
template <class Payload, class DoOn>
void NotificationStrategy::Observe(Kind kind, const char* op, const Payload& payload, DoOn do_on) {
  std::shared_ptr<Request> request;
  bool finished = false;
  bool ending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished = finished_;
    ending = finish_issued_;
    // The copied pointer keeps the request readable below even if Finish drops the member in the
    // meantime.
    request = request_;
  }
  if (finished) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << op << " Skipping, call already finished";
    return;
  }
  // An ended stream takes nothing more: no copy, no post.
  if (ending) return;
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << op << " FAILED! Call is already destroyed";
    return;
  }
  const CallStatus status = call->GetStatus();
  if (Traced(kind)) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << op << " status=" << Number(status);
  }
  if (!request) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << op << " FAILED! No request!";
    return;
  }
  // Indexed by the numeric value of Kind, so the entries must keep the order of that enum.
  // Deletions and lost recordings share one filter value: a client that asks for one of them gets
  // both.
  static constexpr types::NotificationType kFilterValue[] = {
      types::NOTIFICATION_TYPE_RECORDING_CHANGED, types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE,
      types::NOTIFICATION_TYPE_CAMERA_STATS, types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE,
      types::NOTIFICATION_TYPE_SERVICE_STATE_CHANGED};
  bool posted = false;
  // Only FINISH is held back here. A cancelled call is still posted, because Admit on the strand
  // can then issue the Finish for an idle stream.
  if (Passes(*request, kFilterValue[static_cast<int>(kind)]) && status != CallStatus::FINISH) {
    // Never run inline: the writer and the queue belong to the strand.
    boost::asio::post(call->GetStrand(),
                      [self = shared_from_this(), payload, do_on] { ((*self).*do_on)(payload); });
    posted = true;
  }
  if (!Traced(kind)) return;
  switch (kind) {
    case Kind::kChanges:
    case Kind::kDeletions:
      KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << op;
      break;
    case Kind::kState:
      KWEL_LOG(LOG_LEVEL_INFO) << kExit << op;
      break;
    case Kind::kStats:
    case Kind::kLost:
      KWEL_LOG(LOG_LEVEL_INFO) << kExit << op << " notify=" << (posted ? 1 : 0);
      break;
  }
}

// This operation and the four after it only pair a payload with its Kind and its strand-side twin.
// The payload is copied in Observe, and only when its type passes the filter.
void NotificationStrategy::OnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes) {
  Observe(Kind::kChanges, "OnRecordingChanged", changes, &NotificationStrategy::DoOnRecordingChanged);
}

void NotificationStrategy::OnRecordingDeleted(const std::vector<DeletedRecordingInfo>& deletions) {
  Observe(Kind::kDeletions, "OnRecordingDeleted", deletions, &NotificationStrategy::DoOnRecordingDeleted);
}

void NotificationStrategy::OnCameraStats(const std::vector<qv::StreamStats>& stats) {
  Observe(Kind::kStats, "OnCameraStats", stats, &NotificationStrategy::DoOnCameraStats);
}

void NotificationStrategy::OnLostRecordings(const std::list<LostRecordingInfo>& lost) {
  Observe(Kind::kLost, "OnLostRecordings", lost, &NotificationStrategy::DoOnLostRecordings);
}

void NotificationStrategy::OnServiceStateChange(const RecordingServiceStateToSend& state) {
  Observe(Kind::kState, "OnServiceStateChange", state, &NotificationStrategy::DoOnServiceStateChange);
}

// Returns go set only when the response should be built. For a cancelled call it also ends the
// stream, so a caller that gets go false has nothing left to do but return.
NotificationStrategy::Admission NotificationStrategy::Admit(Kind kind, const char* op, int64_t state_id) {
  Admission admission;
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  CallStatus status = CallStatus::CREATE;
  bool cancelled = false;
  bool in_flight = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_ || !call) {
      // Unlocked by hand before logging, as mutex_ must not be held while a message is logged.
      lock.unlock();
      KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << op << " Skipping, call already finished/destroyed";
      return admission;
    }
    // Only a state gets by without a request, since the request is needed here just for the camera
    // filter and states are not filtered by camera.
    if (kind != Kind::kState && !request_) {
      lock.unlock();
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit << op << " FAILED! No request!";
      return admission;
    }
    status = call->GetStatus();
    if (status == CallStatus::FINISH || finish_issued_) return admission;
    if (status == CallStatus::CANCELLED) {
      // Claims the end of the stream while the lock is held. finish_written_ follows only when the
      // Finish can really be issued below: no write pending, and writer and tag present.
      finish_issued_ = true;
      cancelled = true;
      in_flight = write_in_flight_;
      if (!in_flight && writer_ && tag_) finish_written_ = true;
    } else {
      if (request_ && request_->has_filter() && request_->filter().has_camera_id()) {
        admission.camera_filter = request_->filter().camera_id();
      }
      // Drops a state that is not newer than the last one queued, such as one delivered both on
      // subscribing and as a live report. After id 7, ids 7 and 5 are dropped and 8 passes; at the
      // start -1 lets id 0 through.
      if (kind == Kind::kState && state_id <= last_state_id_) return admission;
    }
  }
  if (kind == Kind::kChanges || kind == Kind::kDeletions) {
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << op << " status=" << Number(status);
    }
  } else if (Traced(kind)) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << op << " status=" << Number(status);
  }
  if (cancelled) {
    // The payload is dropped either way.
    if (in_flight) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kExit << op
                                  << " Client has canceled the request; skipping Finish because a Write is in "
                                     "flight on this tag. Convergence is driven by the pending Write completion (see "
                                     "threading model at top of file).";
      return admission;
    }
    grpc::ServerAsyncWriter<Response>* writer = nullptr;
    void* tag = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writer = writer_.get();
      tag = tag_;
    }
    if (writer && tag) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit << op << " FAILED! Client has canceled the request; issuing Finish";
      writer->Finish(grpc::Status::CANCELLED, tag);
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit << op << " CANCELED but writer/tag null, cannot finalize stream";
    }
    return admission;
  }
  admission.go = true;
  return admission;
}

// Queues a finished response, or ends the stream when the response does not fit. The overflowing
// response is dropped together with the queue, so the client never sees a stream that silently
// skips one message and goes on.
void NotificationStrategy::Enqueue(const char* op, std::shared_ptr<Response> response, bool is_state,
                                   int64_t state_id) {
  // Both sizes are taken before the lock, since they walk the whole message, and before the
  // response is moved into the queue.
  const size_t size = response->ByteSizeLong();
  const size_t space = response->SpaceUsedLong();
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  bool start = false;
  bool overflow = false;
  bool in_flight = false;
  grpc::ServerAsyncWriter<Response>* writer = nullptr;
  grpc::ServerContext* context = nullptr;
  void* tag = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because Admit gave up the lock while the response was being built.
    if (finished_ || !call || finish_issued_) return;
    // Exactly full is still allowed. With 1024 responses waiting the next one overflows; with
    // 33,000,000 bytes waiting, 554,432 more just reach the 33,554,432 byte limit and fit, while
    // one byte more overflows. The write in flight does not count, and a single response above the
    // limit overflows even an empty queue.
    if (queue_.size() >= kMaxQueuedMessages || queued_bytes_ + size > kMaxQueuedBytes) {
      overflow = TakeOverflowLocked();
      in_flight = write_in_flight_;
      writer = writer_.get();
      context = context_;
      tag = tag_;
    } else {
      queue_.push_back(Queued{std::move(response), size, space});
      queued_bytes_ += size;
      queued_space_ += space;
      // Remembered only when the state really enters the queue, so a state that was never queued
      // does not hold back a later one.
      if (is_state) last_state_id_ = state_id;
      // With a write in flight the response just waits, and Processing picks it up on completion.
      // Starting a second write here would break the rule of one write at a time.
      start = !write_in_flight_;
      ReportHeldLocked();
    }
  }
  if (overflow) {
    // The limits in this text are written out by hand and have to follow kMaxQueuedMessages and
    // kMaxQueuedBytes.
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << op << " r_id=" << call->GetId()
                                << " queue full (1024 messages or 32 MiB), ending the stream";
    EndOverflowed(call, in_flight, writer, context, tag);
    return;
  }
  if (start) SendNotification();
}

// Shared by the full queue and the budget. A caller that gets true owns the end of the stream and
// must go on to EndOverflowed after releasing the lock, as finish_written_ may already promise a
// Finish that nobody else will write.
bool NotificationStrategy::TakeOverflowLocked() {
  if (finished_ || finish_issued_) return false;
  queue_.clear();
  queued_bytes_ = 0;
  queued_space_ = 0;
  finish_issued_ = true;
  overflowed_ = true;
  // With a write pending the mark stays false, which lets SendNotification write the end if that
  // write still completes normally.
  if (!write_in_flight_) finish_written_ = true;
  // in_flight_bytes_ is kept, since gRPC still holds that write. With 420 bytes queued and 100 in
  // flight the budget now hears 100, not 0.
  ReportHeldLocked();
  return true;
}

void NotificationStrategy::EndOverflowed(const std::shared_ptr<qv::ServerAsyncRpcCall>& call, bool in_flight,
                                         grpc::ServerAsyncWriter<Response>* writer, grpc::ServerContext* context,
                                         void* tag) {
  // A pending write then completes with ok false and the call ends
  // cancelled; without one the end is written here.
  if (context) context->TryCancel();
  if (!in_flight && writer && tag) {
    // Marked before Finish, because the completion of Finish can come off the queue on another
    // thread right away.
    call->MarkFinished();
    writer->Finish(grpc::Status::CANCELLED, tag);
  }
}

// The id is 0 before Process and after Finish, when the stream is no member. Call it after every
// change of queued_space_ or in_flight_bytes_, or the budget weighs this stream by an old figure.
void NotificationStrategy::ReportHeldLocked() {
  if (budget_id_ != 0) SubscriberBudget::Process().Set(budget_id_, queued_space_ + in_flight_bytes_);
}

// Only posts and does not take mutex_, which ReportHeldLocked holds while it calls into the
// budget. Ending the stream right here could lock the same mutex twice.
void NotificationStrategy::EndForBudget(size_t held, size_t total, size_t limit) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  if (!call) return;
  boost::asio::post(call->GetStrand(), [self = shared_from_this(), held, total, limit] {
    self->DoEndForBudget(held, total, limit);
  });
}

// The three figures are those of the moment the budget decided and serve only the log text. If the
// stream has ended by another path in the meantime, TakeOverflowLocked returns false and nothing
// happens.
void NotificationStrategy::DoEndForBudget(size_t held, size_t total, size_t limit) {
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  bool in_flight = false;
  grpc::ServerAsyncWriter<Response>* writer = nullptr;
  grpc::ServerContext* context = nullptr;
  void* tag = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!call || !TakeOverflowLocked()) return;
    in_flight = write_in_flight_;
    writer = writer_.get();
    context = context_;
    tag = tag_;
  }
  KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "EndForBudget" << " r_id=" << call->GetId() << " "
                              << SubscriberBudget::EndText(held, total, limit);
  EndOverflowed(call, in_flight, writer, context, tag);
}

// Shows the pattern of the DoOn operations: Admit, then one response for the whole batch, then
// Enqueue. Batching matters for the queue limit, which counts responses and not the entries in
// them.
void NotificationStrategy::DoOnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes) {
  const char* op = "DoOnRecordingChanged";
  const Admission admission = Admit(Kind::kChanges, op, 0);
  if (!admission.go) return;
  auto response = std::make_shared<Response>();
  rec::RecordingChangedNotification* notification = response->mutable_changed_recording();
  for (const ChangedRecordingInfo& change : changes) {
    if (!CameraPasses(admission.camera_filter, change.camera_id)) continue;
    // The log gets escaped text, while the response below carries the strings unchanged.
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << op << " camera_id=" << escapeText(change.camera_id)
                             << " type=" << static_cast<int32_t>(change.type)
                             << " channel=" << static_cast<int32_t>(change.channel) << " start=" << change.start
                             << " end=" << change.end << " path=" << escapeText(change.path);
    rec::ChangedRecordingFile* file = notification->add_content();
    file->set_camera_id(change.camera_id);
    file->set_stream_type(static_cast<types::StreamType>(qv::ToProtoStreamType(change.type)));
    file->set_channel(static_cast<types::StreamChannel>(qv::ToProtoStreamChannel(change.channel)));
    file->set_start_timestamp_wc(change.start);
    file->set_end_timestamp_wc(change.end);
    file->set_path(change.path);
    file->set_is_recycled(change.is_recycled);
  }
  // Queued even when the camera filter has dropped every change; the client then gets a
  // notification of this type without content.
  Enqueue(op, std::move(response), false, 0);
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << op;
}

void NotificationStrategy::DoOnRecordingDeleted(const std::vector<DeletedRecordingInfo>& deletions) {
  const char* op = "DoOnRecordingDeleted";
  const Admission admission = Admit(Kind::kDeletions, op, 0);
  if (!admission.go) return;
  auto response = std::make_shared<Response>();
  rec::RecordingDeletedNotification* notification = response->mutable_deleted_recording_notification();
  // An entry carries the camera, the channel and the time range but no stream type, so the client
  // matches a deletion by these alone.
  for (const DeletedRecordingInfo& deletion : deletions) {
    if (!CameraPasses(admission.camera_filter, deletion.camera_id)) continue;
    KWEL_LOG(LOG_LEVEL_INFO) << "    " << kPlain << op << " camera_id=" << escapeText(deletion.camera_id)
                             << " channel=" << static_cast<int32_t>(deletion.channel)
                             << " start=" << Time(deletion.start) << " end=" << Time(deletion.end);
    rec::DeletedRecording* entry = notification->add_content();
    entry->set_camera_id(deletion.camera_id);
    entry->set_channel(static_cast<types::StreamChannel>(qv::ToProtoStreamChannel(deletion.channel)));
    entry->set_start_timestamp_wc(deletion.start);
    entry->set_end_timestamp_wc(deletion.end);
  }
  Enqueue(op, std::move(response), false, 0);
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << op;
}

void NotificationStrategy::DoOnCameraStats(const std::vector<qv::StreamStats>& stats) {
  const char* op = "DoOnCameraStats";
  const Admission admission = Admit(Kind::kStats, op, 0);
  if (!admission.go) return;
  auto response = std::make_shared<Response>();
  rec::CameraStatsNotification* notification = response->mutable_camera_stats();
  // The three totals feed only the trace line at the end. They add up the streams that passed the
  // camera filter, and durations add even where streams overlap: two streams over the same 10 s
  // give 20 s.
  uint64_t total_size = 0;
  uint64_t total_locked = 0;
  int64_t total_duration = 0;
  for (const qv::StreamStats& stream : stats) {
    if (!CameraPasses(admission.camera_filter, stream.camera_id)) {
      if (trace_stats_) {
        KWEL_LOG(LOG_LEVEL_INFO) << kPlain << op << " Skip camera_id=" << escapeText(stream.camera_id) << " "
                                 << Label(stream.mac, stream.channel, stream.type);
      }
      continue;
    }
    if (trace_stats_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "Sending stats: cameraId=" << escapeText(stream.camera_id) << " "
                               << Label(stream.mac, stream.channel, stream.type)
                               << " size=" << SizeToString(stream.size, true)
                               << " locked_size=" << SizeToString(stream.locked_size, true)
                               << " start=" << Time(stream.start) << " end=" << Time(stream.end)
                               << " duration=" << Duration(stream.start, stream.end);
    }
    total_size += stream.size;
    total_locked += stream.locked_size;
    total_duration += static_cast<int64_t>(stream.end - stream.start);
    rec::CameraStats* entry = notification->add_stats();
    entry->set_camera_id(stream.camera_id);
    entry->set_channel(static_cast<types::StreamChannel>(qv::ToProtoStreamChannel(stream.channel)));
    entry->set_stream_type(static_cast<types::StreamType>(qv::ToProtoStreamType(stream.type)));
    entry->set_start_timestamp_wc(stream.start);
    entry->set_end_timestamp_wc(stream.end);
    entry->set_recordings_size_bytes(stream.size);
    entry->set_locked_recordings_size_bytes(stream.locked_size);
    entry->set_continuous_start_ts(stream.continuous_start);
    for (const auto& [path, volume] : stream.volumes) {
      // A volume with a zero start or end is left out. The sizes of the entry come from the stream
      // itself and not from a sum over its volumes, so they do not change.
      if (volume.start == 0 || volume.end == 0) continue;
      rec::VolumeRecordingStats* volume_entry = entry->add_volume_stats();
      volume_entry->set_path(path);
      volume_entry->set_start_timestamp_wc(volume.start);
      volume_entry->set_end_timestamp_wc(volume.end);
      volume_entry->set_recordings_size_bytes(volume.size);
      volume_entry->set_locked_recordings_size_bytes(volume.locked_size);
    }
  }
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "Sending stats: total size=" << SizeToString(total_size, true)
                             << " total_locked_size=" << SizeToString(total_locked, true)
                             << " total_duration=" << DurationToString(total_duration, true);
  }
  Enqueue(op, std::move(response), false, 0);
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << op;
  }
}

void NotificationStrategy::DoOnLostRecordings(const std::list<LostRecordingInfo>& lost) {
  const char* op = "DoOnLostRecordings";
  const Admission admission = Admit(Kind::kLost, op, 0);
  if (!admission.go) return;
  auto response = std::make_shared<Response>();
  rec::RecordingLostNotification* notification = response->mutable_lost_recording_notification();
  for (const LostRecordingInfo& stream : lost) {
    if (!CameraPasses(admission.camera_filter, stream.camera_id)) {
      if (trace_lost_) {
        KWEL_LOG(LOG_LEVEL_INFO) << kPlain << op << " Skip camera_id=" << escapeText(stream.camera_id) << " "
                                 << Label(stream.mac, stream.channel, stream.type);
      }
      continue;
    }
    // Flattens the intervals: a stream with three of them yields three entries with the same
    // camera and channel, and a stream with none yields no entry.
    for (const auto& [start, end] : stream.intervals) {
      if (trace_lost_) {
        KWEL_LOG(LOG_LEVEL_INFO) << "Sending lost_recordings: cameraId=" << escapeText(stream.camera_id) << " "
                                 << Label(stream.mac, stream.channel, stream.type)
                                 << " start=" << Time(static_cast<uint64_t>(start))
                                 << " end=" << Time(static_cast<uint64_t>(end))
                                 << " duration=" << DurationToString(end - start, true);
      }
      rec::LostRecording* entry = notification->add_recordings();
      entry->set_camera_id(stream.camera_id);
      entry->set_channel(static_cast<types::StreamChannel>(qv::ToProtoStreamChannel(stream.channel)));
      entry->set_start_timestamp_wc(static_cast<uint64_t>(start));
      entry->set_end_timestamp_wc(static_cast<uint64_t>(end));
    }
  }
  Enqueue(op, std::move(response), false, 0);
  if (trace_lost_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << op;
  }
}

// Sends one state as a single state_change entry. The camera filter that Admit returns is not
// applied, because a state describes the service as a whole.
void NotificationStrategy::DoOnServiceStateChange(const RecordingServiceStateToSend& state) {
  const char* op = "DoOnServiceStateChange";
  // The record holds the id unsigned; ids are compared signed, -1 before the
  // first state.
  const int64_t id = static_cast<int64_t>(state.id);
  const Admission admission = Admit(Kind::kState, op, id);
  if (!admission.go) return;
  auto response = std::make_shared<Response>();
  rec::ServiceStateChange* change = response->mutable_service_state_changed()->add_state_change();
  change->set_state(ToProtoServiceState(state.state));
  change->set_in_state_since(state.in_state_since);
  // Progress and recycling are set only when the state has them. The log line below prints 0 for a
  // missing value, so a 0 there does not prove that one was sent.
  if (state.progress) change->set_progress(*state.progress);
  if (state.is_recycling) change->set_is_recycling(*state.is_recycling);
  for (const VolumeStateToSend& volume : state.volume_states) {
    rec::VolumeState* entry = change->add_volume_states();
    entry->set_path(volume.path);
    entry->set_keep_free_bytes(volume.keep_free_bytes);
    entry->set_recycle_limit_bytes(volume.recycle_limit_bytes);
    entry->set_is_recycling(volume.is_recycling);
  }
  for (const ServiceState::DegradationReason reason : state.reasons) {
    change->add_reasons(ToProtoServiceStateReason(reason));
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Sending service_state_changed: " << ServiceState::StateToString(state.state)
                           << " in_state_since=" << Time(state.in_state_since)
                           << " progress=" << state.progress.value_or(0)
                           << " is_recycling=" << (state.is_recycling.value_or(false) ? 1 : 0)
                           << " volumes=" << state.volume_states.size() << ", id=" << id;
  // Passing the id on lets Enqueue store it as last_state_id_, against which Admit compares the
  // next state.
  Enqueue(op, std::move(response), true, id);
  if (trace_notification_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << op;
  }
}

// Takes everything out of the members in one locked step and does the outside calls after it. A
// second call returns at once because of finished_, and the same mark makes Observe turn away
// reports that arrive before the dispatcher has dropped the subscription.
void NotificationStrategy::Finish() {
  // This reference keeps the call alive past ReleaseCall, so that its id can still be read for
  // unsubscribing.
  std::shared_ptr<qv::ServerAsyncRpcCall> call = GetCall();
  std::unique_ptr<grpc::ServerAsyncWriter<Response>> writer;
  std::shared_ptr<Request> request;
  std::deque<Queued> queue;
  bool subscribed = false;
  SubscriberBudget::Id budget_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    subscribed = subscribed_;
    subscribed_ = false;
    // The writer, the request and the queued responses move into locals and are destroyed on
    // return, outside the lock.
    writer = std::move(writer_);
    tag_ = nullptr;
    context_ = nullptr;
    request = std::move(request_);
    queue.swap(queue_);
    queued_bytes_ = 0;
    queued_space_ = 0;
    in_flight_bytes_ = 0;
    budget_id = budget_id_;
    budget_id_ = 0;
    write_in_flight_ = false;
    finish_issued_ = false;
    overflowed_ = false;
    finish_written_ = false;
    last_state_id_ = -1;
  }
  // The id was cleared under the lock first, so no later ReportHeldLocked can report for a member
  // that has left.
  if (budget_id != 0) SubscriberBudget::Process().Leave(budget_id);
  ReleaseCall();
  if (call) {
    const uint32_t id = call->GetId();
    // An acceptor released at shutdown never subscribed; a subscriber still
    // open at shutdown is finished after the dispatcher is gone, and with it
    // every subscription.
    if (subscribed) {
      if (RequestDispatcher* dispatcher = RequestDispatcher::FindInstance()) {
        dispatcher->UnSubscribeNotification(static_cast<int>(id));
      }
    }
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Finish" << " Client unsubscribes r_id=" << id;
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Finish" << " Client unsubscribes with no active call";
  }
}

// The new strategy shares only the service and the completion queue. It has no call, request or
// subscription of its own until its Create and Process run.
std::shared_ptr<RecordingStrategy> NotificationStrategy::NewInstance() {
  return std::make_shared<NotificationStrategy>(service_, completion_queue_);
}

}  // namespace qv::vdk
