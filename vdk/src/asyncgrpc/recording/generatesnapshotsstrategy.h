// GenerateSnapshotsStrategy: answers GenerateSnapshots. Every parameter with
// an image or animation target becomes one generate task for the snapshot
// service (through the dispatcher); result i answers parameter i, a failed
// item stays empty and the answer is always OK.
//
// Process runs on the call's strand on a recording worker; the task
// callbacks on image-pool threads ("service_<n>") or inline. The callbacks
// hold the strategy and look at the call before answering, so a call that
// was cleaned up early is never answered; the answer is sent at most once,
// by the callback that brings the open count to 0, under the mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "qvcommon/image.h"

namespace qv::vdk {

class GenerateSnapshotsStrategy : public RecordingStrategy,
                                  public std::enable_shared_from_this<GenerateSnapshotsStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::GenerateSnapshotsRequest;
  using Response = orvia::vexaron::recording::v1::GenerateSnapshotsResponse;

  GenerateSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  bool GenerateSnapshots();
  void OnSnapshotGenerated(int index, std::shared_ptr<qv::Image> image);

 private:
  Request request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  std::mutex mutex_;  // response_, open_, answered_ once tasks are out
  Response response_;
  int32_t open_ = 0;
  bool answered_ = false;
  const bool trace_;
};

}  // namespace qv::vdk
