// What one RPC does, as its call object sees it: Create posts the request of
// the RPC on the strategy's completion queue, Process handles an arrived
// request, Processing each later operation of a streaming call, Finish
// releases what the strategy holds when the call is cleaned up.
//
// Call and strategy point at each other from Create to Finish. A strategy
// that finishes work on another thread reaches its call through GetCall and
// drops it through ReleaseCall; both take a small mutex, so the reference can
// be read on one thread while the call's strand releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <grpcpp/completion_queue.h>
#include <grpcpp/server_context.h>

#include "qvcommon/grpc/serverasyncrpccall.h"

namespace qv {

class RpcCallStrategy {
 public:
  explicit RpcCallStrategy(grpc::ServerCompletionQueue* completion_queue) : completion_queue_(completion_queue) {}
  virtual ~RpcCallStrategy() { ReleaseCall(); }
  RpcCallStrategy(const RpcCallStrategy&) = delete;
  RpcCallStrategy& operator=(const RpcCallStrategy&) = delete;

  // Stores call and tag, makes the request and its responder or writer on
  // context and posts the request; does not wait.
  virtual void Create(grpc::ServerContext* context, std::shared_ptr<ServerAsyncRpcCall> call, void* tag) = 0;
  // The request has arrived; true keeps a streaming call open.
  virtual bool Process() = 0;
  // A later operation of a streaming call ended; false finishes the call.
  virtual bool Processing() = 0;
  // Runs once at clean-up; drops at least the call reference.
  virtual void Finish() = 0;
  // The done notification of a streaming call that was still open found it
  // cancelled (on the call's strand). A strategy with no operation pending
  // ends the call here: nothing else would come to end it.
  virtual void OnCancelled() {}

  // 0 unless the strategy copied the call's start time.
  int64_t GetStartTime() const { return start_time_; }
  grpc::ServerCompletionQueue* GetCompletionQueue() const { return completion_queue_; }

 protected:
  std::shared_ptr<ServerAsyncRpcCall> GetCall() const {
    std::lock_guard<std::mutex> lock(call_mutex_);
    return call_;
  }
  void SetCall(std::shared_ptr<ServerAsyncRpcCall> call) {
    std::lock_guard<std::mutex> lock(call_mutex_);
    call_ = std::move(call);
  }
  void ReleaseCall() {
    std::shared_ptr<ServerAsyncRpcCall> dropped;
    std::lock_guard<std::mutex> lock(call_mutex_);
    dropped.swap(call_);
  }

  grpc::ServerCompletionQueue* const completion_queue_;
  void* tag_ = nullptr;     // the call's proceed tag, for every operation
  int64_t start_time_ = 0;  // ms since the epoch

 private:
  mutable std::mutex call_mutex_;
  std::shared_ptr<ServerAsyncRpcCall> call_;
};

}  // namespace qv
