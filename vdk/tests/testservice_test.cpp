// The test service's peer check and its forwards to the dispatcher.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/logger.h"
#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/test.pb.h"
#include "support/logcapture.h"
#include "testserviceimpl.h"
#include "vdk/requestdispatcher.h"

namespace qv::vdk {
namespace {

namespace rec = orvia::vexaron::recording::v1;

TEST(TestServicePeers, OnlyLoopbackAndUnixSocketsAreLocal) {
  struct Case {
    std::string peer;
    bool local;
  };
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:40000", true},
      {"ipv4:127.8.9.10:1", true},
      {"ipv6:[::1]:40000", true},
      {"ipv6:[::ffff:127.0.0.1]:5", true},
      // gRPC percent-encodes the brackets of an IPv6 peer.
      {"ipv6:%5B::1%5D:40000", true},
      {"ipv6:%5b::1%5d:40000", true},
      {"ipv6:%5B::ffff:127.0.0.1%5D:5", true},
      {"ipv6:%5B::2%5D:1", false},
      {"ipv6:%5B::ffff:10.0.0.1%5D:1", false},
      {"ipv6:%255B::1%255D:1", false},  // decoded once only
      {"ipv6:%5B::1", false},           // no closing bracket
      {"ipv6:%5G::1%5D:1", false},      // not an escape
      {"unix:/run/vdk.sock", true},
      {"unix:", true},
      {"unix:/run/vdk%zz.sock", true},
      {"ipv4:10.0.0.2:40000", false},
      {"ipv4:128.0.0.1:1", false},
      {"ipv6:[::2]:1", false},
      {"ipv6:[::ffff:10.0.0.1]:1", false},
      {"ipv6:[fe80::1]:1", false},
      {"", false},
      {"127.0.0.1:1", false},  // gRPC always names the family
  };
  // The peer is printed with a failure, and the loop goes on to the remaining cases.
  for (const Case& c : cases) EXPECT_EQ(IsLocalPeer(c.peer), c.local) << c.peer;
}

// Whether this machine can bind the IPv6 loopback.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A machine without IPv6 support fails here; one that has it but lacks the ::1 address fails at
  // the bind.
  if (fd < 0) return false;
  // Zeroing leaves the port at 0, so the kernel picks a free one and the bind cannot fail because
  // a port is in use.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// The service on a real server, reached by a real client.
TEST(TestServiceServedTest, AClientOverTheIpv6LoopbackIsLocal) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback ([::1] cannot be bound)";
  test::InstallLogCapture();
  // The service keeps a pointer to the dispatcher and the server uses the service, so they are
  // declared in this order and destroyed in reverse.
  RequestDispatcher dispatcher;
  TestServiceImpl service(&dispatcher);
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose, which keeps parallel test runs apart; the chosen number is in
  // port only after BuildAndStart, and stays 0 if the bind failed.
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);

  auto stub = rec::TestAPI::NewStub(
      grpc::CreateChannel("ipv6:[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  rec::StatusResponse response;
  const grpc::Status status = stub->Status(&context, rec::StatusRequest(), &response);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(response.queue_size(), 0);
  // A refusal would leave this line in the log, so its absence confirms that the peer check let
  // the call through.
  EXPECT_EQ(test::CountCapturedLines(" refused for peer "), 0u);
  server->Shutdown();
}

// Each test gets its own dispatcher, which is constructed but never started; the forwards have to
// work in that state.
class DispatcherTestForwards : public ::testing::Test {
 protected:
  void SetUp() override { test::InstallLogCapture(); }
  RequestDispatcher dispatcher_;
};

TEST_F(DispatcherTestForwards, SetLoggingTakesANumberOrChangesNothing) {
  rec::SetLoggingRequest request;
  // std::stoi throws on text without leading digits, and the exception's own text, "stoi", ends
  // the expected line.
  request.set_config("abc");
  dispatcher_.SetLogging(request);
  EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::SetLogging ignoring invalid log_level=abc: stoi"), 1u);
  request.set_config("");
  dispatcher_.SetLogging(request);
  // The count is two because the line is logged for "abc" as well as for the empty text; the
  // latter adds no complaint, so the other count stays at one.
  EXPECT_EQ(test::CountCapturedLines("#-> RequestDispatcher::SetLogging Set log_level="), 2u);
  EXPECT_EQ(test::CountCapturedLines("ignoring invalid"), 1u);
  // std::stoi stops at the first character that is not part of the number, so this reads as 3 and
  // is accepted.
  request.set_config("3 and more");
  dispatcher_.SetLogging(request);
  EXPECT_EQ(test::CountCapturedLines("ignoring invalid"), 1u);
  request.set_config("4");
  dispatcher_.SetLogging(request);
}

// The service clock counts nanoseconds in 64 bits: an instant it cannot
// hold is refused and changes nothing.
TEST_F(DispatcherTestForwards, SetTimeRefusesInstantsTheServiceClockCannotHold) {
  // The limit itself is still accepted and one millisecond more is refused. The year 9999 needs
  // about 2.5e20 ns, while 64 signed bits end near 9.2e18. -1 would fit, but instants before the
  // epoch are refused too.
  const struct {
    int64_t millis;
    bool taken;
  } cases[] = {
      {0, true},
      {1700000000000, true},
      {kLatestTimeMillis, true},
      {kLatestTimeMillis + 1, false},
      {253402214400000, false},  // 9999-12-31
      {INT64_MAX, false},
      {-1, false},
  };
  for (const auto& c : cases) {
    rec::SetTimeRequest request;
    request.set_mode(orvia::vexaron::types::v1::TIME_MODE_FROZEN);
    request.set_timestamp(c.millis);
    EXPECT_EQ(dispatcher_.SetTime(request), c.taken) << c.millis;
    // The colon closes the number, so a time cannot match a longer one that begins with the same
    // digits. As the times differ, the log need not be cleared between cases.
    EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::SetTime refused time=" + std::to_string(c.millis) + ":"),
              c.taken ? 0u : 1u)
        << c.millis;
  }
}

TEST_F(DispatcherTestForwards, StatusOfAnIdleDispatcherIsZero) {
  rec::StatusResponse response;
  dispatcher_.Status(rec::StatusRequest(), &response);
  EXPECT_EQ(response.queue_size(), 0);
}

}  // namespace
}  // namespace qv::vdk
