// The test service's peer check and its forwards to the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"unix:/run/vdk.sock", true},
      {"unix:", true},
      {"ipv4:10.0.0.2:40000", false},
      {"ipv4:128.0.0.1:1", false},
      {"ipv6:[::2]:1", false},
      {"ipv6:[::ffff:10.0.0.1]:1", false},
      {"ipv6:[fe80::1]:1", false},
      {"", false},
      {"127.0.0.1:1", false},  // gRPC always names the family
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalPeer(c.peer), c.local) << c.peer;
}

class DispatcherTestForwards : public ::testing::Test {
 protected:
  void SetUp() override { test::InstallLogCapture(); }
  RequestDispatcher dispatcher_;
};

TEST_F(DispatcherTestForwards, SetLoggingTakesANumberOrChangesNothing) {
  rec::SetLoggingRequest request;
  request.set_config("abc");
  dispatcher_.SetLogging(request);
  EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::SetLogging ignoring invalid log_level=abc: stoi"), 1u);
  request.set_config("");
  dispatcher_.SetLogging(request);
  EXPECT_EQ(test::CountCapturedLines("#-> RequestDispatcher::SetLogging Set log_level="), 2u);
  EXPECT_EQ(test::CountCapturedLines("ignoring invalid"), 1u);
  request.set_config("3 and more");
  dispatcher_.SetLogging(request);
  EXPECT_EQ(test::CountCapturedLines("ignoring invalid"), 1u);
  request.set_config("4");
  dispatcher_.SetLogging(request);
}

TEST_F(DispatcherTestForwards, StatusOfAnIdleDispatcherIsZero) {
  rec::StatusResponse response;
  dispatcher_.Status(rec::StatusRequest(), &response);
  EXPECT_EQ(response.queue_size(), 0);
}

}  // namespace
}  // namespace qv::vdk
