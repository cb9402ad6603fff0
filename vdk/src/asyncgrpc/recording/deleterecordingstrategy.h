// DeleteRecordingStrategy: answers DeleteRecording, the deletion of one
// camera's recorded content in a wall-clock interval. Process hands the
// request to the dispatcher, which runs the deletion on a heavy-task thread
// (or refuses at once outside the recording state); the completion comes
// back on that thread, moves onto the call's strand and is answered there.
//
// Always made with make_shared: the dispatcher's callback holds the
// strategy, so a completion that comes after the call was cleaned up finds
// it alive, sees no call and answers nothing.
#pragma once

#include <memory>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"

namespace qv::vdk {

class DeleteRecordingStrategy : public RecordingStrategy,
                                public std::enable_shared_from_this<DeleteRecordingStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::DeleteRecordingRequest;
  using Response = orvia::vexaron::recording::v1::DeleteRecordingResponse;

  DeleteRecordingStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  // The dispatcher's side, on the thread that finished the deletion.
  void OnDeleteRecordingCompleted(bool deleted);

 private:
  bool deleteRecording();
  // On the call's strand.
  void DoOnDeleteRecordingCompleted(bool deleted);

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
