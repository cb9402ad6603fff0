// RecordChunkStrategy: answers RecordChunk, one call per chunk file the
// stream receiver wrote into the chunk area. It hands the request to the
// dispatcher, which only enqueues it on the camera's request handler, and
// answers within the same Process step; it also owns the slow-request log.
// Runs on the call's strand on a recording worker.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"

namespace qv::vdk {

class RecordChunkStrategy : public RecordingStrategy {
 public:
  using Request = orvia::vexaron::recording::v1::RecordChunkRequest;
  using Response = orvia::vexaron::recording::v1::RecordChunkResponse;

  // A call that took this long or more logs its timings and request.
  static constexpr uint64_t kSlowRequestMs = 500;

  RecordChunkStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override;
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }
  void LogRequest(uint32_t call_id, uint64_t elapsed_ms) override;
  // Once the stop has begun a chunk is answered UNAVAILABLE, never
  // cancelled: a receiver takes CANCELLED as final.
  bool AnsweredDuringStop() const override { return true; }

 private:
  bool recordChunk();
  void LogRequestInternal();

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  std::string elapse_;
  const bool trace_;
};

}  // namespace qv::vdk
