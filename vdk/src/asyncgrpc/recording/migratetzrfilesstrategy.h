// MigrateTzrFilesStrategy: answers MigrateTzrFilesToExternal, a client's
// request for the full migration of the recording files to the HDD. The
// housekeeper answers on its thread whether it accepted the migration (not
// when it ends); that answer moves onto the call's strand: OK, or
// FAILED_PRECONDITION "wrong state" when refused.
//
// Always made with make_shared (see DeleteRecordingStrategy).
#pragma once

#include <memory>

#include <grpcpp/support/async_unary_call.h>

#include "asyncgrpc/recording/recordingstrategy.h"

namespace qv::vdk {

class MigrateTzrFilesStrategy : public RecordingStrategy,
                                public std::enable_shared_from_this<MigrateTzrFilesStrategy> {
 public:
  using Request = orvia::vexaron::recording::v1::MigrateTzrFilesToExternalRequest;
  using Response = orvia::vexaron::recording::v1::MigrateTzrFilesToExternalResponse;

  MigrateTzrFilesStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override { return false; }
  void Finish() override { ReleaseCall(); }
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return false; }

  // The housekeeper's answer, on its thread.
  void OnMigrationResponse(bool accepted);

 private:
  // The answer, run on the call's strand.
  struct Answer {
    std::shared_ptr<MigrateTzrFilesStrategy> strategy;
    bool accepted;
    void operator()() const;
  };

  std::shared_ptr<Request> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<Response>> responder_;
  const bool trace_;
};

}  // namespace qv::vdk
