/*
 * Owns the calls of the streaming service and arms the acceptors that wait for clients.
 * CreateAcceptors arms the first calls per method; from then on each call spawns its own successor
 * and reports it through OnStreamCreated, and a call that has ended leaves through OnStreamClosed.
 * The call table is shared between these paths under mutex_, and calls are taken out under the
 * lock but released outside it. At shutdown the remaining calls are released in AfterShutdown.
 */
#include "asyncgrpc/streaming/streamingserviceimpl.h"

#include <exception>
#include <string>

#include "asyncgrpc/recording/unimplementedstrategy.h"
#include "asyncgrpc/rpccallstrategyregistry.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

constexpr const char* kName = "    StreamingServiceImpl::";

}  // namespace

StreamingServiceImpl::StreamingServiceImpl(AsyncService* service, CompletionQueues queues)
    : qv::AsyncServiceImpl(std::move(queues)), service_(service) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> StreamingServiceImpl::" << "StreamingServiceImpl";
  Start("ss", 1, 1);
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# StreamingServiceImpl::" << "StreamingServiceImpl";
}

StreamingServiceImpl::~StreamingServiceImpl() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> StreamingServiceImpl::" << "~StreamingServiceImpl";
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# StreamingServiceImpl::" << "~StreamingServiceImpl";
  // Has to run in this destructor: once the base destructor is reached, a virtual call no longer
  // arrives at AfterShutdown and the table is gone.
  Shutdown();
  // Declared before the lock, so it is destroyed after it and the calls die with mutex_ free.
  CallTable calls;
  std::lock_guard<std::mutex> lock(mutex_);
  calls.swap(calls_);
}

void StreamingServiceImpl::OnStreamCreated(std::shared_ptr<StreamingSendRpcCall> call) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> StreamingServiceImpl::" << "OnStreamCreated" << " id=" << call->GetId();
  std::lock_guard<std::mutex> lock(mutex_);
  // std::move is only a cast here; the pointer is moved by the assignment, after GetId has been
  // read.
  calls_[call->GetId()] = std::move(call);
}

void StreamingServiceImpl::OnStreamClosed(uint32_t id) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> StreamingServiceImpl::" << "OnStreamClosed" << " id=" << id;
  // Outlives the inner block, so a call whose last reference this is gets destroyed without mutex_
  // held.
  std::shared_ptr<StreamingSendRpcCall> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = calls_.find(id);
    // Normal for a call that AfterShutdown has already taken out of the table.
    if (found == calls_.end()) return;
    dropped = std::move(found->second);
    calls_.erase(found);
  }
  ReleaseFreedMemorySoon();
}

void StreamingServiceImpl::CancelActiveCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Acceptors still waiting for a client ignore this; see StreamingSendRpcCall::TryCancel.
  for (auto& [id, call] : calls_) call->TryCancel();
}

StreamingServiceImpl::CallTable StreamingServiceImpl::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy that shares ownership: its calls stay alive even if they leave the table meanwhile.
  return calls_;
}

// Puts a new call in the table and arms it with its first Proceed. A failure is logged and the
// entry removed, and the caller goes on with the next acceptor.
bool StreamingServiceImpl::ArmFirst(const std::shared_ptr<StreamingStrategy>& strategy, const std::string& name) {
  auto call = std::make_shared<StreamingSendRpcCall>(service_, strategy, io_context_.get_executor(), this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_[call->GetId()] = call;
  }
  try {
    call->Proceed(true);
    return true;
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kName << "CreateAcceptors" << " arming failed type=" << name << ": " << e.what();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kName << "CreateAcceptors" << " arming failed type=" << name
                              << ": unknown exception";
  }
  OnStreamClosed(call->GetId());
  return false;
}

void StreamingServiceImpl::CreateAcceptors(int32_t scale) {
  // Held for the whole method, so shutdown cannot begin between two acceptors; without it nothing
  // is armed.
  const std::shared_lock<std::shared_mutex> arming = HoldArming();
  if (!arming.owns_lock()) return;
  const auto& factories = RpcCallStrategyRegistry::GetStreamingFactories();
  for (const auto& [type, factory] : factories) {
    const std::string name(RpcTypeToString(type));
    const int32_t count = GetAcceptorCount(RpcTypeWeight(type), scale);
    KWEL_LOG(LOG_LEVEL_INFO) << kName << "CreateAcceptors" << " type=" << name << " num_acceptors=" << count;
    for (int32_t i = 0; i < count; ++i) {
      // Spreads the acceptors over the queues in turn: with two queues, acceptors 0, 1 and 2 go to
      // queues 0, 1 and 0.
      grpc::ServerCompletionQueue* queue = completion_queues_[static_cast<size_t>(i) % completion_queues_.size()].get();
      std::shared_ptr<StreamingStrategy> strategy =
          RpcCallStrategyRegistry::CreateStreamingStrategy(service_, queue, type);
      if (!strategy) {
        KWEL_LOG(LOG_LEVEL_ERROR) << kName << "CreateAcceptors" << " FAILED! Unsupported RPC call, type=" << name;
        // Leaves only this type; the other types still get their acceptors.
        break;
      }
      ArmFirst(strategy, name);
    }
  }
  // An asynchronous gRPC method that nobody requests leaves its clients waiting, so methods
  // without a factory are armed too, with their unimplemented strategy.
  for (const auto& method : StreamingApiMethods()) {
    if (method.type && factories.count(*method.type) != 0) continue;
    KWEL_LOG(LOG_LEVEL_INFO) << kName << "CreateAcceptors" << " method=" << method.name
                             << " not implemented, num_acceptors=1";
    ArmFirst(method.unimplemented(service_, completion_queues_.front().get()), method.name);
  }
}

void StreamingServiceImpl::AfterShutdown() {
  CallTable calls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.swap(calls_);
  }
  // Dropping the table alone would not free the calls, since their tag callbacks still refer to
  // them; Release clears those. mutex_ is free while the strategies finish.
  for (auto& [id, call] : calls) call->Release();
}

}  // namespace qv::vdk
