// Base of every StreamingAPI strategy: one instance serves one call.
#pragma once

#include <memory>

#include <google/protobuf/message.h>

#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"
#include "qvcommon/grpc/rpccallstrategy.h"

namespace qv::vdk {

class StreamingStrategy : public qv::RpcCallStrategy {
 public:
  using AsyncService = orvia::vexaron::streaming::v1::StreamingAPI::AsyncService;

  StreamingStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue)
      : qv::RpcCallStrategy(completion_queue), service_(service) {}
  ~StreamingStrategy() override = default;

  virtual std::shared_ptr<StreamingStrategy> NewInstance() = 0;
  // The strategy's request message (read by the dispatcher).
  virtual const google::protobuf::Message* GetRequest() = 0;

 protected:
  AsyncService* const service_;
};

}  // namespace qv::vdk
