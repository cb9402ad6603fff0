// RemoveSavedRecordingStrategy: answers RemoveSavedRecording, the release of
// a saved recording by its id. An id that is not a UUID in its 36-character
// text form is refused INVALID_ARGUMENT "invalid document id" inside
// Process; any other request goes to the dispatcher, which runs the removal
// on a heavy-task thread (or refuses at once outside the recording state).
// The completion moves onto the call's strand and is answered there.
//
// Always made with make_shared (see DeleteRecordingStrategy).
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "vdk/errorcode.h"

namespace qv::vdk {

// 8-4-4-4-12 hexadecimal digits joined by '-', nothing else.
bool IsDocumentId(const std::string& text);

class RemoveSavedRecordingStrategy : public RecordingStrategy,
                                     public std::enable_shared_from_this<RemoveSavedRecordingStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::RemoveSavedRecordingRequest;
  using Response = orvia::vexaron::recording::v1::RemoveSavedRecordingResponse;

  RemoveSavedRecordingStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  // The dispatcher's side, on the thread that finished the removal.
  void OnRecordingRemoved(ErrorCode code);

 private:
  bool removeSavedRecording();
  // On the call's strand.
  void DoOnRecordingRemoved(ErrorCode code);

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
