/*
 * Keeps the live calls of the service in two tables, streaming and unary, arms the acceptors that
 * take new calls, and winds everything down at the stop. A call enters its table through File,
 * before it is armed or when its creation is reported, and leaves through OnCallClosed, which also
 * wakes a waiting stop. One mutex guards both tables, and the waiting stop sleeps on a condition
 * variable tied to it. Code that drops or releases calls first moves them out of the tables, so
 * that this happens without the mutex held.
 */
#include "asyncgrpc/recording/recordingserviceimpl.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "asyncgrpc/recording/unimplementedstrategy.h"
#include "asyncgrpc/rpccallstrategyregistry.h"
#include "kwel_abstraction/log.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kName = "    RecordingServiceImpl::";

}  // namespace

RecordingServiceImpl::RecordingServiceImpl(AsyncService* service, CompletionQueues queues, int32_t worker_threads,
                                           int32_t scale)
    : qv::AsyncServiceImpl(std::move(queues)),
      service_(service),
      trace_(TraceConfig::GetInstance()->trace_recording_service != 0) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> RecordingServiceImpl::" << "RecordingServiceImpl";
  }
  // Called from this body and not left to the base constructor: arming goes through the
  // CreateAcceptors override, which is reachable, and finds service_ and the tables built, only
  // once the base part is complete.
  Start("rs", worker_threads, scale);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# RecordingServiceImpl::" << "RecordingServiceImpl";
  }
}

// Shutdown has to be called here: in the base destructor a virtual call would no longer reach this
// class's AfterShutdown, and the tables would already be destroyed.
RecordingServiceImpl::~RecordingServiceImpl() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingServiceImpl::" << "~RecordingServiceImpl";
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# RecordingServiceImpl::" << "~RecordingServiceImpl";
  // Completions reach this object through the calls: none may run once the
  // tables go.
  Shutdown();
  // Declared outside the locked block, so calls that are still filed are destroyed after the mutex
  // is free but while the members still exist.
  CallTable streaming;
  CallTable unary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming.swap(streaming_calls_);
    unary.swap(unary_calls_);
  }
}

// The table is chosen by the call's kind and keyed by its id; filing the same call again just
// overwrites its own entry.
void RecordingServiceImpl::File(const std::shared_ptr<RecordingRpcCall>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  (call->IsStreaming() ? streaming_calls_ : unary_calls_)[call->GetId()] = call;
}

void RecordingServiceImpl::OnCallCreated(std::shared_ptr<RecordingRpcCall> call) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingServiceImpl::" << "OnCallCreated" << " id=" << call->GetId();
  }
  File(call);
}

// A null call is looked up among the unary ones. An id that is not filed, for instance one closed
// before, returns early without a wake-up.
void RecordingServiceImpl::OnCallClosed(uint32_t id, std::shared_ptr<RecordingRpcCall> call) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> RecordingServiceImpl::" << "OnCallClosed" << " id=" << id;
  }
  std::shared_ptr<RecordingRpcCall> dropped;  // released outside the lock
  const bool streaming = call && call->IsStreaming();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CallTable& table = streaming ? streaming_calls_ : unary_calls_;
    const auto found = table.find(id);
    if (found == table.end()) return;
    dropped = std::move(found->second);
    table.erase(found);
  }
  // Waiters are woken only once the stop has begun, so WaitForAnswers depends on BeginStop having
  // run first; otherwise it would notice closed calls only at its deadline. The erase above was
  // made under the mutex, so a woken waiter sees the smaller table.
  if (stop_begun_.load()) closed_.notify_all();
  if (streaming) ReleaseFreedMemorySoon();
}

void RecordingServiceImpl::BeginStop() {
  // Set before the streams are cancelled, so whoever asks StopBegun because of a cancelled stream
  // already gets true.
  stop_begun_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, call] : streaming_calls_) call->TryCancel();
}

void RecordingServiceImpl::WaitForAnswers(std::chrono::steady_clock::time_point deadline, bool chunks) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Chunks keep coming and each is answered at once: only those in flight
  // now are waited for. Other calls are waited for also when they start
  // meanwhile.
  std::vector<uint32_t> waited;
  // Fills the list only when chunks is set. Otherwise it stays empty and the count below goes over
  // the live table at each wake-up.
  for (const auto& [id, call] : unary_calls_) {
    if (chunks && call->Started() && call->AnsweredDuringStop()) waited.push_back(id);
  }
  // Counts what is still unanswered; needs the mutex held. With chunks, if ids 4, 7 and 9 were
  // noted and 7 has left the table, the result is 2, and a chunk call started later does not raise
  // it.
  const auto open = [&] {
    if (chunks) {
      return static_cast<size_t>(
          std::count_if(waited.begin(), waited.end(), [&](uint32_t id) { return unary_calls_.count(id) != 0; }));
    }
    return static_cast<size_t>(std::count_if(unary_calls_.begin(), unary_calls_.end(), [](const auto& entry) {
      return entry.second->Started() && !entry.second->AnsweredDuringStop();
    }));
  };
  // The deadline bounds the stop (the monotonic clock: a stop must not wait
  // for a frozen or stepped service clock).
  const bool answered = closed_.wait_until(lock, deadline, [&] { return open() == 0; });
  // wait_until returns with the mutex held again, also on a timeout, so the table can be counted
  // here; the number is above 0 only when the deadline passed.
  const size_t left = open();
  lock.unlock();
  if (answered) {
    KWEL_LOG(LOG_LEVEL_INFO) << kName << "WaitForAnswers" << (chunks ? " chunks" : " calls") << " answered";
  } else {
    KWEL_LOG(LOG_LEVEL_WARNING) << kName << "WaitForAnswers" << (chunks ? " chunks" : " calls")
                                << " still unanswered: " << left;
  }
}

void RecordingServiceImpl::CancelActiveCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, call] : streaming_calls_) call->TryCancel();
  // Started is not tested here: armed acceptors sit in the same table and get TryCancel too, so
  // their staying armed rests on how TryCancel treats a call that has not started.
  for (auto& [id, call] : unary_calls_) {
    if (!call->AnsweredDuringStop()) call->TryCancel();
  }
}

// The copy shares ownership, so its calls stay alive even when they leave the real table
// meanwhile.
RecordingServiceImpl::CallTable RecordingServiceImpl::UnaryCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unary_calls_;
}

RecordingServiceImpl::CallTable RecordingServiceImpl::StreamingCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streaming_calls_;
}

bool RecordingServiceImpl::ArmFirst(const std::shared_ptr<RecordingStrategy>& strategy, const std::string& name) {
  auto call = std::make_shared<RecordingRpcCall>(service_, strategy, io_context_.get_executor(), this);
  // Filed before Proceed, because once armed the call may complete on a worker at once, and its
  // closing must find the entry.
  File(call);
  try {
    call->Proceed(true);
    return true;
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kName << "CreateAcceptors" << " arming failed type=" << name << ": " << e.what();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kName << "CreateAcceptors" << " arming failed type=" << name
                              << ": unknown exception";
  }
  // Takes the filing back by the normal closing path; if the entry is already gone, the lookup
  // there simply ends.
  OnCallClosed(call->GetId(), call);
  return false;
}

void RecordingServiceImpl::CreateAcceptors(int32_t scale) {
  // Held until the function returns, so it covers each ArmFirst below. Without ownership nothing
  // is armed at all.
  const std::shared_lock<std::shared_mutex> arming = HoldArming();
  if (!arming.owns_lock()) return;
  const auto& factories = RpcCallStrategyRegistry::GetRecordingFactories();
  for (const auto& [type, factory] : factories) {
    const std::string name(RpcTypeToString(type));
    const int32_t count = GetAcceptorCount(RpcTypeWeight(type), scale);
    KWEL_LOG(LOG_LEVEL_INFO) << kName << "CreateAcceptors" << " type=" << name << " num_acceptors=" << count;
    for (int32_t i = 0; i < count; ++i) {
      // Spreads the acceptors round the queues: 5 acceptors on 3 queues go to 0, 1, 2, 0, 1. At
      // least one queue must exist, or the modulo divides by zero.
      grpc::ServerCompletionQueue* queue = completion_queues_[static_cast<size_t>(i) % completion_queues_.size()].get();
      std::shared_ptr<RecordingStrategy> strategy =
          RpcCallStrategyRegistry::CreateRecordingStrategy(service_, queue, type);
      if (!strategy) {
        KWEL_LOG(LOG_LEVEL_ERROR) << kName << "CreateAcceptors" << " FAILED! Unsupported RPC call, type=" << name;
        // Gives up this type only; the loop goes on with the next one.
        break;
      }
      // The result is not used: a failed acceptor is logged there and the remaining ones are still
      // armed.
      ArmFirst(strategy, name);
    }
  }
  // Every method no registered strategy serves is answered UNIMPLEMENTED by
  // one acceptor, re-armed like any other, so that no such call hangs.
  for (const auto& method : RecordingApiMethods()) {
    if (method.type && factories.count(*method.type) != 0) continue;
    KWEL_LOG(LOG_LEVEL_INFO) << kName << "CreateAcceptors" << " method=" << method.name
                             << " not implemented, num_acceptors=1";
    ArmFirst(method.unimplemented(service_, completion_queues_.front().get()), method.name);
  }
}

void RecordingServiceImpl::AfterShutdown() {
  // A call that never started gets no done notification, and completions
  // that arrived while stopping were dropped: such calls still hold
  // themselves through their tags.
  CallTable streaming;
  CallTable unary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming.swap(streaming_calls_);
    unary.swap(unary_calls_);
  }
  // Works on the swapped-out tables without the mutex, so a Release that led back to OnCallClosed
  // could lock it and would find nothing filed.
  for (auto& [id, call] : streaming) call->Release();
  for (auto& [id, call] : unary) call->Release();
}

}  // namespace qv::vdk
