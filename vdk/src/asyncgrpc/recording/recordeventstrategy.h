// RecordEventStrategy: answers RecordEvent (an event interval of a camera):
// OK once queued on the camera's request handler, RESOURCE_EXHAUSTED "record
// event request failed" otherwise. Runs on the call's strand on a recording
// worker.
#pragma once

#include <memory>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"

namespace qv::vdk {

class RecordEventStrategy : public RecordingStrategy {
 public:
  using Request = orvia::vexaron::recording::v1::RecordEventRequest;
  using Response = orvia::vexaron::recording::v1::RecordEventResponse;

  RecordEventStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

 private:
  bool recordEvent();

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
