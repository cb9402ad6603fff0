// RpcCallStrategyRegistry: which strategy serves which RPC type. Its two
// factory maps are filled by static initialisation before main runs and only
// read afterwards (without a lock) by the services' CreateAcceptors.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "asyncgrpc/rpctype.h"
#include "asyncgrpc/streaming/streamingstrategy.h"

namespace qv::vdk {

class RpcCallStrategyRegistry {
 public:
  using RecordingFactory =
      std::function<std::shared_ptr<RecordingStrategy>(RecordingStrategy::AsyncService*, grpc::ServerCompletionQueue*)>;
  using StreamingFactory =
      std::function<std::shared_ptr<StreamingStrategy>(StreamingStrategy::AsyncService*, grpc::ServerCompletionQueue*)>;
  using RecordingFactories = std::unordered_map<RpcType, RecordingFactory, RpcTypeHash>;
  using StreamingFactories = std::unordered_map<RpcType, StreamingFactory, RpcTypeHash>;

  // The static registrations.
  RpcCallStrategyRegistry();

  // Replaces an earlier factory of the type.
  static void RegisterRecordingStrategy(RpcType type, RecordingFactory factory);
  static void RegisterStreamingStrategy(RpcType type, StreamingFactory factory);
  // Empty when the type has no factory.
  static std::shared_ptr<RecordingStrategy> CreateRecordingStrategy(RecordingStrategy::AsyncService* service,
                                                                    grpc::ServerCompletionQueue* queue, RpcType type);
  static std::shared_ptr<StreamingStrategy> CreateStreamingStrategy(StreamingStrategy::AsyncService* service,
                                                                    grpc::ServerCompletionQueue* queue, RpcType type);
  static const RecordingFactories& GetRecordingFactories();
  static const StreamingFactories& GetStreamingFactories();
};

// Registers the strategy class S under a type with a make_shared factory.
template <class S>
void RegisterRecording(RpcType type) {
  RpcCallStrategyRegistry::RegisterRecordingStrategy(
      type, [](RecordingStrategy::AsyncService* service, grpc::ServerCompletionQueue* queue) {
        return std::make_shared<S>(service, queue);
      });
}

template <class S>
void RegisterStreaming(RpcType type) {
  RpcCallStrategyRegistry::RegisterStreamingStrategy(
      type, [](StreamingStrategy::AsyncService* service, grpc::ServerCompletionQueue* queue) {
        return std::make_shared<S>(service, queue);
      });
}

}  // namespace qv::vdk
