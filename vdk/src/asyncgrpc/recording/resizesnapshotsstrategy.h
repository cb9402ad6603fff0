// ResizeSnapshotsStrategy: answers ResizeSnapshots. Every parameter's JPEG
// is scaled and/or cropped on the image pool (through the dispatcher's
// snapshot forward) or, without size and crop, returned as it came; result
// i answers parameter i, a failed item stays empty and the answer is OK.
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

class ResizeSnapshotsStrategy : public RecordingStrategy,
                                public std::enable_shared_from_this<ResizeSnapshotsStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::ResizeSnapshotsRequest;
  using Response = orvia::vexaron::recording::v1::ResizeSnapshotsResponse;

  ResizeSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);
  ~ResizeSnapshotsStrategy() override;

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  bool ResizeSnapshots();
  void OnSnapshotResized(int index, std::shared_ptr<qv::Image> image);

 private:
  Response response_;
  std::mutex mutex_;  // response_, open_, answered_ once tasks are out
  int32_t open_ = 0;
  bool answered_ = false;
  Request request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
  uint32_t call_id_ = 0;
};

}  // namespace qv::vdk
