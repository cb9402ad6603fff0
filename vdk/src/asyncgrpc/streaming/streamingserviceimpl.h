// StreamingServiceImpl: the asynchronous StreamingAPI service ("ss", one
// worker and one poller). As RecordingServiceImpl, with one call table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "asyncgrpc/streaming/streamingsendrpccall.h"
#include "qvcommon/grpc/asyncserviceimpl.h"

namespace qv::vdk {

// Plays two parts: the base class supplies queues, workers and shutdown, and the Observer side
// lets calls register, leave and hold off shutdown while they arm a successor.
class StreamingServiceImpl : public qv::AsyncServiceImpl, public StreamingSendRpcCall::Observer {
 public:
  using AsyncService = StreamingSendRpcCall::AsyncService;
  using CallTable = std::unordered_map<uint32_t, std::shared_ptr<StreamingSendRpcCall>>;

  StreamingServiceImpl(AsyncService* service, CompletionQueues queues);
  ~StreamingServiceImpl() override;

  void OnStreamCreated(std::shared_ptr<StreamingSendRpcCall> call) override;
  void OnStreamClosed(uint32_t id) override;
  // The two bases are unrelated, so the base's method does not implement the Observer's pure
  // virtual one by itself.
  std::shared_lock<std::shared_mutex> HoldArming() override { return qv::AsyncServiceImpl::HoldArming(); }

  void CancelActiveCalls();
  // Returns a snapshot, not a view of the table.
  CallTable Calls();

 protected:
  void CreateAcceptors(int32_t scale) override;
  void AfterShutdown() override;

 private:
  bool ArmFirst(const std::shared_ptr<StreamingStrategy>& strategy, const std::string& name);

  AsyncService* const service_;
  // Guards calls_ alone.
  std::mutex mutex_;
  // Holds waiting acceptors as well as running streams, by call id.
  CallTable calls_;
};

}  // namespace qv::vdk
