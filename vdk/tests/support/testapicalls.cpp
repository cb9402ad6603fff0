/*
 * Sends one blocking SetTime request over a fresh TestAPI stub and hands the gRPC status back
 * unjudged, so the caller has to check it; an unresponsive server costs at most the 30-second
 * deadline.
 */
#include "support/testapicalls.h"

#include <chrono>

#include "orvia/vexaron/recording/v1/test.grpc.pb.h"

namespace qv::vdk::vdktest {

namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

grpc::Status FreezeServiceTime(const std::shared_ptr<grpc::Channel>& channel, int64_t millis) {
  auto test = rec::TestAPI::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  rec::SetTimeRequest request;
  request.set_mode(types::TIME_MODE_FROZEN);
  request.set_timestamp(millis);
  rec::SetTimeResponse response;
  return test->SetTime(&context, request, &response);
}

}  // namespace qv::vdk::vdktest
