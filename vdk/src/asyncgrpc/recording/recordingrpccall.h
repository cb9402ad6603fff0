// RecordingRpcCall: the call object of every RecordingAPI method. It owns the
// server context of one call, is armed (its request posted) before a client
// calls, arms its successor for the same RPC when a client call arrives and
// then lets its strategy handle the request. Every completion runs on the
// call's strand on a worker of the recording service ("rs_w_<n>").
//
// Holders: the service's call table (OnCallCreated to OnCallClosed), the two
// tag callbacks (arming to CleanUp), the strategy (Create to Finish) and each
// completion while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <grpcpp/server_context.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "qvcommon/grpc/serverasyncrpccall.h"

namespace qv::vdk {

class RecordingRpcCall : public qv::ServerAsyncRpcCall, public std::enable_shared_from_this<RecordingRpcCall> {
 public:
  using AsyncService = orvia::vexaron::recording::v1::RecordingAPI::AsyncService;

  // The owning service, which keeps every live call in a table by id.
  class Observer {
   public:
    virtual void OnCallCreated(std::shared_ptr<RecordingRpcCall> call) = 0;
    virtual void OnCallClosed(uint32_t id, std::shared_ptr<RecordingRpcCall> call) = 0;
    // Held while a successor is armed; not owning once the service shuts
    // down, and then no successor is armed.
    virtual std::shared_lock<std::shared_mutex> HoldArming() = 0;
    // The stop has begun: RecordChunk is answered UNAVAILABLE.
    virtual bool StopBegun() const { return false; }

   protected:
    ~Observer() = default;
  };

  RecordingRpcCall(AsyncService* service, std::shared_ptr<RecordingStrategy> strategy,
                   boost::asio::io_context::executor_type executor, Observer* observer);
  ~RecordingRpcCall() override;

  uint32_t GetId() const override { return id_; }
  qv::CallStatus GetStatus() const override { return status_.load(); }
  void Proceed(bool ok) override;
  void CheckRpcDone(bool ok) override;

  bool IsStreaming() const { return streaming_; }
  bool AnsweredDuringStop() const { return answered_during_stop_; }
  // A client call has arrived; any thread.
  bool Started() const { return started_.load(); }
  bool StopBegun() const override { return observer_->StopBegun(); }
  // Cancels a call that has started; any thread.
  void TryCancel();
  // For the owning service once its queues are down and its threads joined:
  // a call whose completions will never come (never started, or dropped at
  // shutdown) gives up its self references and its strategy.
  void Release();

 private:
  void Arm();
  void SpawnAcceptor();
  void Abort();
  void CleanUp();
  // Undoes an arming that threw.
  void Withdraw();

  AsyncService* const service_;
  std::shared_ptr<RecordingStrategy> strategy_;
  Observer* const observer_;
  boost::asio::io_context::executor_type executor_;
  const bool trace_;
  const bool streaming_;
  const bool answered_during_stop_;
  const uint32_t id_;
  grpc::ServerContext context_;
  qv::RpcTag proceed_tag_;
  qv::RpcTag done_tag_;
  // Touched only on the call's strand.
  bool finished_ = false;
  bool done_ = false;
  bool cleaned_up_ = false;
};

}  // namespace qv::vdk
