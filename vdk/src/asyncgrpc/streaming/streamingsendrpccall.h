// StreamingSendRpcCall: the call object of the server-streaming StreamingAPI
// method. The same state machine as RecordingRpcCall (see there), run on the
// strand of a worker of the streaming service ("ss_w_0").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <grpcpp/server_context.h>

#include "asyncgrpc/streaming/streamingstrategy.h"
#include "qvcommon/grpc/serverasyncrpccall.h"

namespace qv::vdk {

// Both tags carry the same strand, so Proceed and CheckRpcDone do not overlap, and the plain bool
// members below rely on that. The status is atomic because GetStatus may be asked from elsewhere.
class StreamingSendRpcCall : public qv::ServerAsyncRpcCall,
                             public std::enable_shared_from_this<StreamingSendRpcCall> {
 public:
  using AsyncService = orvia::vexaron::streaming::v1::StreamingAPI::AsyncService;

  // Owner of the calls, held as a raw pointer, so it must outlive them. The protected destructor
  // prevents deletion through this interface.
  class Observer {
   public:
    virtual void OnStreamCreated(std::shared_ptr<StreamingSendRpcCall> call) = 0;
    virtual void OnStreamClosed(uint32_t id) = 0;
    // As RecordingRpcCall::Observer::HoldArming.
    virtual std::shared_lock<std::shared_mutex> HoldArming() = 0;

   protected:
    ~Observer() = default;
  };

  StreamingSendRpcCall(AsyncService* service, std::shared_ptr<StreamingStrategy> strategy,
                       boost::asio::io_context::executor_type executor, Observer* observer);
  ~StreamingSendRpcCall() override;

  uint32_t GetId() const override { return id_; }
  qv::CallStatus GetStatus() const override { return status_.load(); }
  void Proceed(bool ok) override;
  void CheckRpcDone(bool ok) override;

  void TryCancel();
  // As RecordingRpcCall::Release.
  void Release();

 private:
  void Arm();
  void SpawnAcceptor();
  void Abort();
  void CleanUp();
  void Withdraw();

  AsyncService* const service_;
  // Moved out by Release and null afterwards.
  std::shared_ptr<StreamingStrategy> strategy_;
  Observer* const observer_;
  // Kept to build the next acceptor on the same executor.
  boost::asio::io_context::executor_type executor_;
  const bool trace_;
  const uint32_t id_;
  grpc::ServerContext context_;
  qv::RpcTag proceed_tag_;
  qv::RpcTag done_tag_;
  // Set when Proceed takes no further step; CleanUp needs this and done_, in either order.
  bool finished_ = false;
  // Set when the done tag has arrived.
  bool done_ = false;
  bool cleaned_up_ = false;
};

}  // namespace qv::vdk
