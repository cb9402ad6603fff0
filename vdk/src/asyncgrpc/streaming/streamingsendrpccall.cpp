/*
 * Runs one server-streaming call as a state machine driven by completion tags. The first Proceed
 * arms the call: the strategy gets the context and a tag, and the call waits for a client. When
 * one arrives, Proceed sets up a fresh acceptor to take this call's place, then lets the strategy
 * work until it reports its end. A second tag brings the end of the RPC to CheckRpcDone, and
 * CleanUp waits until both sides are over. The tag callbacks hold a shared_ptr to their own call,
 * so whatever ends a call has to clear them or the call is never freed.
 */
#include "asyncgrpc/streaming/streamingsendrpccall.h"

#include <exception>
#include <shared_mutex>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using qv::CallStatus;

// Shared by all calls of the process, so an id is unique across services until the 32-bit counter
// wraps; the first call gets 0.
std::atomic<uint32_t> g_next_streaming_call_id{0};

int32_t Number(CallStatus status) { return static_cast<int32_t>(status); }

}  // namespace

StreamingSendRpcCall::StreamingSendRpcCall(AsyncService* service, std::shared_ptr<StreamingStrategy> strategy,
                                           boost::asio::io_context::executor_type executor, Observer* observer)
    : qv::ServerAsyncRpcCall(executor),
      service_(service),
      strategy_(std::move(strategy)),
      observer_(observer),
      executor_(executor),
      trace_(TraceConfig::GetInstance()->trace_recording_service != 0),
      id_(g_next_streaming_call_id.fetch_add(1)),
      proceed_tag_{strand_, {}},
      done_tag_{strand_, {}} {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> StreamingSendRpcCall::" << "StreamingSendRpcCall" << " r_id=" << id_;
  }
}

StreamingSendRpcCall::~StreamingSendRpcCall() {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> StreamingSendRpcCall::" << "~StreamingSendRpcCall" << " r_id=" << id_;
  }
}

void StreamingSendRpcCall::Proceed(bool ok) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> StreamingSendRpcCall::" << "Proceed" << " r_id=" << id_
                              << " status=" << Number(status_.load());
  }
  // A failed operation skips the remaining work: CANCELLED has no case of its own and lands in the
  // default branch, which finishes the call.
  if (!ok) status_.store(CallStatus::CANCELLED);
  const CallStatus status = status_.load();
  // Arming stays outside the try block, so its exception reaches SpawnAcceptor or ArmFirst, which
  // own the recovery.
  if (status == CallStatus::CREATE) {
    Arm();
    return;
  }
  try {
    switch (status) {
      case CallStatus::PROCESS:
        start_time_ = GetTimeMillis();
        started_.store(true);
        KWEL_LOG(LOG_LEVEL_INFO) << "    StreamingSendRpcCall::" << "Proceed" << " r_id=" << id_
                                 << " PROCESS. Spawn a new StreamingSendRpcCall instance";
        // Comes before the strategy's own work, so that the next client finds an acceptor while
        // this one is being served.
        SpawnAcceptor();
        // True means that more steps follow; false leads to FINISH, and the next tag then ends the
        // call in the default branch.
        status_.store(strategy_->Process() ? CallStatus::PROCESSING : CallStatus::FINISH);
        break;
      case CallStatus::PROCESSING:
        KWEL_LOG(LOG_LEVEL_INFO) << "    StreamingSendRpcCall::" << "Proceed" << " r_id=" << id_ << " PROCESSING";
        status_.store(strategy_->Processing() ? CallStatus::PROCESSING : CallStatus::FINISH);
        break;
      default:
        KWEL_LOG(LOG_LEVEL_INFO) << "    StreamingSendRpcCall::" << "Proceed" << " r_id=" << id_ << " FINISH";
        // The done tag may still be outstanding and points into this object, so cleaning up is
        // left to CheckRpcDone unless it has already run.
        finished_ = true;
        if (done_) CleanUp();
        break;
    }
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# StreamingSendRpcCall::" << "Proceed" << " r_id=" << id_;
    }
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::Proceed r_id=" << id_ << " handler threw: " << e.what();
    Abort();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::Proceed r_id=" << id_
                              << " handler threw unknown exception";
    Abort();
  }
}

void StreamingSendRpcCall::Arm() {
  std::shared_ptr<StreamingSendRpcCall> self = shared_from_this();
  // Makes the call own itself through its tags; CleanUp, Withdraw and Release break this cycle.
  proceed_tag_.callback = [self](bool ok) { self->Proceed(ok); };
  done_tag_.callback = [self](bool ok) { self->CheckRpcDone(ok); };
  qv::PublishTag(proceed_tag_);
  qv::PublishTag(done_tag_);
  // gRPC requires this registration before the RPC starts, hence before the strategy is given the
  // context.
  context_.AsyncNotifyWhenDone(&done_tag_);
  // Set before Create, because the tag may complete on another thread at once; a Proceed that
  // still saw CREATE would arm the call twice.
  status_.store(CallStatus::PROCESS);
  try {
    strategy_->Create(&context_, self, &proceed_tag_);
  } catch (...) {
    Withdraw();
    throw;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "    StreamingSendRpcCall::" << "Proceed" << " Wait for client to subscribe r_id=" << id_
                           << " status:[" << Number(CallStatus::CREATE) << "->" << Number(CallStatus::PROCESS) << "]";
}

// Undoes an arming that failed. Clearing the callbacks drops the call's references to itself, so
// it goes away with its last outside owner.
void StreamingSendRpcCall::Withdraw() {
  proceed_tag_.callback = nullptr;
  done_tag_.callback = nullptr;
  status_.store(CallStatus::CANCELLED);
  if (strategy_) strategy_->Finish();
}

void StreamingSendRpcCall::CheckRpcDone(bool ok) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> StreamingSendRpcCall::" << "CheckRpcDone" << " ok=" << ok;
  }
  done_ = true;
  // Read before the status is overwritten below: only a stream that was in the middle of
  // PROCESSING needs to be woken by OnCancelled.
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
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::CheckRpcDone r_id=" << id_ << " strategy threw: " << e.what();
      Abort();
    }
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# StreamingSendRpcCall::" << "CheckRpcDone";
  }
}

void StreamingSendRpcCall::TryCancel() {
  // Until a client has arrived the context belongs to no RPC, so a waiting acceptor ignores the
  // request.
  if (started_.load()) context_.TryCancel();
}

// Ends the call after a handler threw. If the done tag has not arrived yet, finished_ makes
// CheckRpcDone do the cleaning up.
void StreamingSendRpcCall::Abort() {
  if (started_.load()) context_.TryCancel();
  status_.store(CallStatus::CANCELLED);
  finished_ = true;
  if (done_) CleanUp();
}

// Replaces this acceptor with a new call on a new strategy instance. The arming lock is held
// throughout; if it can't be had, nothing is armed.
void StreamingSendRpcCall::SpawnAcceptor() {
  const std::shared_lock<std::shared_mutex> arming = observer_->HoldArming();
  if (!arming.owns_lock()) return;
  // One retry; when both attempts fail, the method has one acceptor fewer from then on.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<StreamingSendRpcCall> next;
    try {
      std::shared_ptr<StreamingStrategy> strategy = strategy_->NewInstance();
      next = std::make_shared<StreamingSendRpcCall>(service_, std::move(strategy), executor_, observer_);
      // Registered before arming, so the table already owns the call when its first tag completes.
      observer_->OnStreamCreated(next);
      next->Proceed(true);
      return;
    } catch (const std::exception& e) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::" << "SpawnAcceptor" << " r_id=" << id_
                                << " failed: " << e.what();
    } catch (...) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::" << "SpawnAcceptor" << " r_id=" << id_
                                << " failed: unknown exception";
    }
    // Null when the strategy or the call could not be built, and then there is nothing to undo.
    if (next) {
      observer_->OnStreamClosed(next->GetId());
      next->Withdraw();
    }
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::" << "SpawnAcceptor" << " r_id=" << id_
                            << " acceptor not re-armed - capacity degraded";
}

void StreamingSendRpcCall::CleanUp() {
  if (cleaned_up_) return;
  // Set before Finish, so that a repeated CleanUp or a later Release does not finish the strategy
  // again.
  cleaned_up_ = true;
  proceed_tag_.callback = nullptr;
  done_tag_.callback = nullptr;
  try {
    strategy_->Finish();
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::CleanUp r_id=" << id_ << " strategy threw: " << e.what();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "!!! StreamingSendRpcCall::CleanUp r_id=" << id_
                              << " strategy threw unknown exception";
  }
  // Told last, even if Finish threw, because the observer gives up its reference to this call
  // here.
  observer_->OnStreamClosed(id_);
}

// Ends a call that the service has already taken out of its table, so the observer is not told.
// Exceptions are swallowed to let the caller go on to the remaining calls.
void StreamingSendRpcCall::Release() {
  proceed_tag_.callback = nullptr;
  done_tag_.callback = nullptr;
  std::shared_ptr<StreamingStrategy> strategy = std::move(strategy_);
  if (strategy && !cleaned_up_) {
    cleaned_up_ = true;
    try {
      strategy->Finish();
    } catch (...) {
    }
  }
}

}  // namespace qv::vdk
