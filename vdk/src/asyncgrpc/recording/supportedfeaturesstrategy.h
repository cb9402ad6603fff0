// SupportedFeaturesStrategy: answers SupportedFeatures with the optional
// features this recorder has switched on, in the order of the feature table.
// Answered on the call's strand on a recording worker, without other work.
#pragma once

#include <memory>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"

namespace qv::vdk {

class SupportedFeaturesStrategy : public RecordingStrategy {
 public:
  using Request = orvia::vexaron::recording::v1::SupportedFeaturesRequest;
  using Response = orvia::vexaron::recording::v1::SupportedFeaturesResponse;

  SupportedFeaturesStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);
  ~SupportedFeaturesStrategy() override;

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

 private:
  bool GetFeatures();

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
