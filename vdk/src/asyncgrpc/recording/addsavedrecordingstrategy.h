// AddSavedRecordingStrategy: answers AddSavedRecording, which keeps a
// camera's recordings over an interval as a saved recording under a new
// random id. Process makes the id and hands the request to the dispatcher,
// which registers it on the camera's request-handler thread (or fails at
// once when the camera has no handler); the completion moves onto the
// call's strand and is answered there, with the id only on success.
//
// Always made with make_shared (see DeleteRecordingStrategy). The id
// generator is the strategy's own and used only on the strand.
#pragma once

#include <memory>
#include <string>

#include <boost/uuid/random_generator.hpp>
#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "vdk/errorcode.h"

namespace qv::vdk {

class AddSavedRecordingStrategy : public RecordingStrategy,
                                  public std::enable_shared_from_this<AddSavedRecordingStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::AddSavedRecordingRequest;
  using Response = orvia::vexaron::recording::v1::AddSavedRecordingResponse;

  AddSavedRecordingStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  // The dispatcher's side: the camera's handler thread, or the caller's.
  void OnRecordingAdded(const std::string& document_id, ErrorCode code);

 private:
  // False when the interval is refused.
  bool AddSavedRecording();
  // On the call's strand.
  void DoOnRecordingAdded(const std::string& document_id, ErrorCode code);

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  boost::uuids::random_generator uuid_generator_;
  const bool trace_;
};

}  // namespace qv::vdk
