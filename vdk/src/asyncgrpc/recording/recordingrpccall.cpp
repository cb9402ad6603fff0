/*
 * Drives one recording call through its states on two completion tags: one for the request and
 * each later operation, one that gRPC fires when the call is over. A call is armed first; when a
 * client arrives it arms a successor, then lets its strategy answer. Cleanup needs both the end of
 * the handler's work and the done notification, in whichever order they come, and the flags for
 * this are kept on the call's strand. The tag callbacks hold the call alive, so each way out has
 * to clear them.
 */
#include "asyncgrpc/recording/recordingrpccall.h"

#include <exception>
#include <shared_mutex>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using qv::CallStatus;

// Shared by the calls of all recording methods, since the id is the key under which the service
// keeps a call. The first id is 0.
std::atomic<uint32_t> g_next_recording_call_id{0};

int32_t Number(CallStatus status) { return static_cast<int32_t>(status); }

bool RecordingTrace() {
  return TraceConfig::GetInstance()->trace_recording_service != 0;
}

}  // namespace

// The strategy parameter is moved into strategy_, and the streaming and stop flags are then read
// through that member. This relies on strategy_ being declared before them in the class.
RecordingRpcCall::RecordingRpcCall(AsyncService* service, std::shared_ptr<RecordingStrategy> strategy,
                                   boost::asio::io_context::executor_type executor, Observer* observer)
    : qv::ServerAsyncRpcCall(executor),
      service_(service),
      strategy_(std::move(strategy)),
      observer_(observer),
      executor_(executor),
      trace_(RecordingTrace()),
      streaming_(strategy_->IsStreaming()),
      answered_during_stop_(strategy_->AnsweredDuringStop()),
      id_(g_next_recording_call_id.fetch_add(1)),
      proceed_tag_{strand_, {}},
      done_tag_{strand_, {}} {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingRpcCall::" << "RecordingRpcCall" << " r_id=" << id_;
  }
}

RecordingRpcCall::~RecordingRpcCall() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingRpcCall::" << "~RecordingRpcCall" << " r_id=" << id_;
  }
}

// Advances the state by one step per completion. A unary call goes from CREATE to PROCESS when
// armed, to FINISH once its request is handled, and the completion of its reply then enters the
// default branch.
void RecordingRpcCall::Proceed(bool ok) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingRpcCall::" << "Proceed" << " r_id=" << id_
                             << " status=" << Number(status_.load());
  }
  // A failed operation overrides whatever state the call was in and leads to the default branch,
  // so no handler runs for it.
  if (!ok) status_.store(CallStatus::CANCELLED);
  const CallStatus status = status_.load();
  if (status == CallStatus::CREATE) {
    Arm();  // an exception here is the creator's
    return;
  }
  try {
    switch (status) {
      case CallStatus::PROCESS: {
        start_time_ = GetTimeMillis();
        started_.store(true);
        if (trace_) {
          KWEL_LOG(LOG_LEVEL_INFO) << "    RecordingRpcCall::" << "Proceed" << " r_id=" << id_
                                   << " status: " << Number(status) << " Start processing request";
        }
        // Comes before the handler so that the next client of this method can be accepted while
        // this request is still being worked on.
        SpawnAcceptor();
        // Only a streaming call whose Process returned true goes on to PROCESSING; a unary call
        // finishes whatever the result.
        const CallStatus next = strategy_->Process() && strategy_->IsStreaming() ? CallStatus::PROCESSING
                                                                                 : CallStatus::FINISH;
        status_.store(next);
        if (trace_) {
          KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingRpcCall::" << "Proceed" << " r_id=" << id_ << " status:["
                                   << Number(status) << "->" << Number(next) << "]";
        }
        break;
      }
      case CallStatus::PROCESSING:
        status_.store(strategy_->Processing() ? CallStatus::PROCESSING : CallStatus::FINISH);
        break;
      default:  // FINISH, CANCELLED
        finished_ = true;
        // If the done notification has not arrived yet, CheckRpcDone sees finished_ and does the
        // cleanup instead.
        if (done_) CleanUp();
        break;
    }
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::Proceed r_id=" << id_ << " handler threw: " << e.what();
    Abort();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::Proceed r_id=" << id_ << " handler threw unknown exception";
    Abort();
  }
}

void RecordingRpcCall::Arm() {
  // Both callbacks capture a strong reference, a deliberate cycle that keeps the call alive while
  // gRPC holds bare pointers to its tags and context.
  std::shared_ptr<RecordingRpcCall> self = shared_from_this();
  proceed_tag_.callback = [self](bool ok) { self->Proceed(ok); };
  done_tag_.callback = [self](bool ok) { self->CheckRpcDone(ok); };
  qv::PublishTag(proceed_tag_);
  qv::PublishTag(done_tag_);
  context_.AsyncNotifyWhenDone(&done_tag_);
  // The request's completion may run on another worker as soon as it is
  // posted: status, callbacks and the done notification come first.
  status_.store(CallStatus::PROCESS);
  try {
    strategy_->Create(&context_, self, &proceed_tag_);
  } catch (...) {
    Withdraw();
    throw;
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingRpcCall::" << "Proceed" << " r_id=" << id_
                             << " Wait for client request" << " status:[" << Number(CallStatus::CREATE) << "->"
                             << Number(CallStatus::PROCESS) << "]";
  }
}

// Clearing the callbacks drops the self references taken by Arm, and finishing the strategy drops
// its reference to the call. The caller must hold its own reference meanwhile.
void RecordingRpcCall::Withdraw() {
  proceed_tag_.callback = nullptr;
  done_tag_.callback = nullptr;
  status_.store(CallStatus::CANCELLED);
  if (strategy_) strategy_->Finish();
}

void RecordingRpcCall::CheckRpcDone(bool ok) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingRpcCall::" << "CheckRpcDone" << " r_id=" << id_ << " ok=" << ok
                             << " status=" << Number(status_.load());
  }
  done_ = true;
  // Read before the next line may overwrite the status; afterwards a stream that was still open
  // could not be told from one already cancelled.
  const bool open = status_.load() == CallStatus::PROCESSING && !finished_;
  if (!ok || context_.IsCancelled()) status_.store(CallStatus::CANCELLED);
  if (finished_) {
    CleanUp();
  } else if (open && status_.load() == CallStatus::CANCELLED) {
    // An idle stream would otherwise wait for an operation that may never
    // come (a filter nothing passes, a camera that sends nothing). Its end
    // is written while the completion queues still take operations; once
    // the service shuts down, the shutdown ends the call.
    const std::shared_lock<std::shared_mutex> arming = observer_->HoldArming();
    try {
      if (arming.owns_lock()) strategy_->OnCancelled();
    } catch (const std::exception& e) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::CheckRpcDone r_id=" << id_ << " strategy threw: " << e.what();
      // done_ is already set here, so this cleans up at once.
      Abort();
    }
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingRpcCall::" << "CheckRpcDone" << " r_id=" << id_;
  }
}

void RecordingRpcCall::TryCancel() {
  // Before a client has arrived the server context is not bound to a call, so there is nothing to
  // cancel.
  if (started_.load()) context_.TryCancel();
}

// Used when a handler threw and its operation may never complete: the work is marked finished here
// instead of waiting for the tag, and only the done notification can still be outstanding.
void RecordingRpcCall::Abort() {
  if (started_.load()) context_.TryCancel();
  status_.store(CallStatus::CANCELLED);
  finished_ = true;
  if (done_) CleanUp();
}

void RecordingRpcCall::SpawnAcceptor() {
  // Held to the end of the method, so the service cannot shut its queues down between this check
  // and the posting of the new request.
  const std::shared_lock<std::shared_mutex> arming = observer_->HoldArming();
  if (!arming.owns_lock()) return;  // the service is shutting down
  // A second try uses a fresh strategy and call, because a half-armed one cannot be reused. If
  // both fail, this method has one waiting call fewer from then on.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<RecordingRpcCall> next;
    try {
      std::shared_ptr<RecordingStrategy> strategy = strategy_->NewInstance();
      next = std::make_shared<RecordingRpcCall>(service_, std::move(strategy), executor_, observer_);
      observer_->OnCallCreated(next);
      next->Proceed(true);
      return;
    } catch (const std::exception& e) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::" << "SpawnAcceptor" << " r_id=" << id_
                                << " failed: " << e.what();
    } catch (...) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::" << "SpawnAcceptor" << " r_id=" << id_
                                << " failed: unknown exception";
    }
    // Null when the strategy or the call could not even be built. Otherwise the call may already
    // be in the service's table, so it is taken out before its references are undone.
    if (next) {
      observer_->OnCallClosed(next->GetId(), next);
      next->Withdraw();
    }
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::" << "SpawnAcceptor" << " r_id=" << id_
                            << " acceptor not re-armed - capacity degraded";
}

void RecordingRpcCall::CleanUp() {
  // Several paths end here, and the strategy must be finished and the close reported only once.
  if (cleaned_up_) return;
  cleaned_up_ = true;
  // The running completion holds its own copy of its callback, so the call
  // lives until that completion returns.
  proceed_tag_.callback = nullptr;
  done_tag_.callback = nullptr;
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingRpcCall::" << "CleanUp" << " r_id=" << id_ << " status has been FINISH";
  }
  try {
    const int64_t start = strategy_->GetStartTime();
    // A start of 0 means the strategy recorded none; subtracting it would report the whole clock
    // value as elapsed time and trip the slow-request log.
    const uint64_t elapsed = start != 0 ? static_cast<uint64_t>(GetTimeMillis() - start) : 0;
    strategy_->LogRequest(id_, elapsed);
    strategy_->Finish();
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::CleanUp r_id=" << id_ << " strategy threw: " << e.what();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! RecordingRpcCall::CleanUp r_id=" << id_ << " strategy threw unknown exception";
  }
  // Outside the try block, so a strategy that throws still has its call removed from the service's
  // table.
  observer_->OnCallClosed(id_, shared_from_this());
}

void RecordingRpcCall::Release() {
  proceed_tag_.callback = nullptr;
  done_tag_.callback = nullptr;
  // Moved into a local, so the strategy outlives its own Finish and is destroyed on return, and a
  // second Release finds nothing to do.
  std::shared_ptr<RecordingStrategy> strategy = std::move(strategy_);
  if (strategy && !cleaned_up_) {
    cleaned_up_ = true;
    try {
      strategy->Finish();
    } catch (...) {
      // Nothing can be answered any more; the strategy only lets go.
    }
  }
}

}  // namespace qv::vdk
