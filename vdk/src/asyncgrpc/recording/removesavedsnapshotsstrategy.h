// RemoveSavedSnapshotsStrategy: answers RemoveSavedSnapshots (drop the listed
// snapshots from the saved snapshots).
//
// It hands its id list to a heavy-task job through
// the request dispatcher and answers, on the call's strand, one flag per id
// in request order, or CANCELLED when the job was refused or failed as a
// whole. Process runs on the call's strand on a recording worker; the job's
// callback on a heavy-task thread ("hth_<n>"), or at once inside Process
// when the dispatcher refuses. The callbacks hold the strategy, so a job that
// ends after the call was cleaned up finds it alive and sends nothing.
#pragma once

#include <memory>
#include <vector>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "vdk/errorcode.h"

namespace qv::vdk {

class RemoveSavedSnapshotsStrategy : public RecordingStrategy,
                                     public std::enable_shared_from_this<RemoveSavedSnapshotsStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::RemoveSavedSnapshotsRequest;
  using Response = orvia::vexaron::recording::v1::RemoveSavedSnapshotsResponse;

  RemoveSavedSnapshotsStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  bool RemoveSavedSnapshots();
  void OnSavedSnapshotsRemoved(const std::vector<bool>& results, ErrorCode code);
  void DoOnSavedSnapshotsRemoved(std::shared_ptr<Response> response, ErrorCode code);

 private:
  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
