// Base of every RecordingAPI strategy: one instance serves one call and knows
// the generated service, its completion queue and the RPC's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "qvcommon/grpc/rpccallstrategy.h"

namespace qv::vdk {

class RecordingStrategy : public qv::RpcCallStrategy {
 public:
  using AsyncService = orvia::vexaron::recording::v1::RecordingAPI::AsyncService;

  RecordingStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue)
      : qv::RpcCallStrategy(completion_queue), service_(service) {}
  ~RecordingStrategy() override = default;

  // A fresh strategy of the same class, service and queue: the successor's.
  virtual std::shared_ptr<RecordingStrategy> NewInstance() = 0;
  // Whether a true result of Process keeps the call open.
  virtual bool IsStreaming() = 0;
  // Run at clean-up with the milliseconds since the strategy's start time
  // (0 when it set none).
  virtual void LogRequest(uint32_t /*call_id*/, uint64_t /*elapsed_ms*/) {}
  // Whether the strategy answers its call at once also once the stop has
  // begun, so that the stop never cancels it.
  virtual bool AnsweredDuringStop() const { return false; }

  const std::string& GetRpcName() const { return rpc_name_; }

 protected:
  AsyncService* const service_;
  std::string rpc_name_;
};

}  // namespace qv::vdk
