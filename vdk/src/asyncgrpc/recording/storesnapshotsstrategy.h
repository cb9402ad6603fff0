// StoreSnapshotsStrategy: answers StoreSnapshots. Every parameter's JPEG is
// scaled and/or cropped if asked (on the image pool), then the images are
// grouped by camera MAC into one store task each, handed to the cameras'
// request handlers in ascending MAC order; result i carries the id
// ("<MAC>-<tsid>") and size of parameter i's stored snapshot, or stays
// empty. The answer is OK, or CANCELLED when the client cancelled first.
//
// Two phases share the open count: images not yet back from resizing, then
// store tasks not yet completed. Process runs on the call's strand; the
// resize callbacks on image-pool threads or inline, the store callbacks on
// the cameras' handler threads ("h_<n>") or inline when refused; the answer
// runs on the call's strand. The callbacks hold the strategy and do nothing
// once the call has been cleaned up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "qvcommon/image.h"
#include "vdk/snapshottasks.h"

namespace qv::vdk {

class StoreSnapshotsStrategy : public RecordingStrategy,
                               public std::enable_shared_from_this<StoreSnapshotsStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::StoreSnapshotsRequest;
  using Response = orvia::vexaron::recording::v1::StoreSnapshotsResponse;

  StoreSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);
  ~StoreSnapshotsStrategy() override;

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  // Also fails the store tasks that were never handed out, so that they
  // and their callbacks let go of the strategy.
  void Finish() override;
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  bool StoreSnapshots();
  void OnSnapshotResized(int index, const std::string& mac, std::shared_ptr<qv::Image> image);
  void OnSnapshotsStored(const std::string& mac, const std::vector<StoreSnapshotTask::StoreImage>& images);

 private:
  // On the call's strand.
  void Answer();

  Request request_;
  const bool trace_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  std::mutex mutex_;  // tasks_, response_, open_
  // Byte-wise ascending MAC order; emptied when the tasks are handed out.
  std::map<std::string, std::shared_ptr<StoreSnapshotTask>> tasks_;
  Response response_;
  int32_t open_ = 0;
  uint32_t call_id_ = 0;
};

}  // namespace qv::vdk
