// UpdateSettingsStrategy: answers UpdateSettings, by which a client asks the
// recorder to reload the cameras' recording settings. The reload is queued
// on the housekeeper and the call is answered OK at once, on its strand.
#pragma once

#include <memory>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"

namespace qv::vdk {

class UpdateSettingsStrategy : public RecordingStrategy {
 public:
  using Request = orvia::vexaron::recording::v1::UpdateSettingsRequest;
  using Response = orvia::vexaron::recording::v1::UpdateSettingsResponse;

  UpdateSettingsStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);
  ~UpdateSettingsStrategy() override;

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

 private:
  bool Updatesettings();

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
