// TestServiceImpl: the synchronous TestAPI service, registered on the
// recorder's own port. Every method forwards to the dispatcher. It answers
// only local peers (loopback or Unix socket): the service can freeze the
// clock and fake the free space, which no remote client may do. Methods run
// on gRPC's own threads for synchronous services.
#pragma once

#include <string>

#include "orvia/vexaron/recording/v1/test.grpc.pb.h"

namespace qv::vdk {

class RequestDispatcher;

// True for "ipv4:127.*", "ipv6:[::1]...", "ipv6:[::ffff:127.*]..." and
// "unix:*" (gRPC's form of a peer), once percent-decoded.
bool IsLocalPeer(const std::string& peer);

class TestServiceImpl : public orvia::vexaron::recording::v1::TestAPI::Service {
 public:
  using Context = grpc::ServerContext;

  explicit TestServiceImpl(RequestDispatcher* dispatcher) : dispatcher_(dispatcher) {}

  grpc::Status Status(Context* context, const orvia::vexaron::recording::v1::StatusRequest* request,
                      orvia::vexaron::recording::v1::StatusResponse* response) override;
  grpc::Status SetTime(Context* context, const orvia::vexaron::recording::v1::SetTimeRequest* request,
                       orvia::vexaron::recording::v1::SetTimeResponse* response) override;
  grpc::Status SetDiskInfo(Context* context, const orvia::vexaron::recording::v1::SetDiskInfoRequest* request,
                           orvia::vexaron::recording::v1::SetDiskInfoResponse* response) override;
  grpc::Status SetTmpfsInfo(Context* context, const orvia::vexaron::recording::v1::SetTmpfsInfoRequest* request,
                            orvia::vexaron::recording::v1::SetTmpfsInfoResponse* response) override;
  grpc::Status SetLogging(Context* context, const orvia::vexaron::recording::v1::SetLoggingRequest* request,
                          orvia::vexaron::recording::v1::SetLoggingResponse* response) override;

 private:
  // The refusal for a peer that is not local; OK otherwise.
  static grpc::Status CheckPeer(Context* context, const char* method);

  RequestDispatcher* const dispatcher_;
};

}  // namespace qv::vdk
