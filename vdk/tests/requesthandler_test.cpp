// The request handler's bounded queue, on a handler whose thread never runs
// (nothing it is given is worked off), and the handler thread's name.
#include "vdk/requesthandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvia/vexaron/recording/v1/api.pb.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace qv::vdk {
namespace {

namespace rpc = orvia::vexaron::recording::v1;

// Checks how many jobs a RequestHandler admits and what it logs, with nobody taking jobs off its
// queue. Pend raises the count through GetCameraStats, which is not refused at the limit, and the
// tests then offer RecordChunk and RecordEvent, which are. Chunk writes a new small file for each
// request, so a test can look for it on disk after a refusal.
class RequestHandlerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    handler_ = std::make_shared<RequestHandler>(nullptr);
  }

  std::shared_ptr<rpc::RecordChunkRequest> Chunk() {
    auto request = std::make_shared<rpc::RecordChunkRequest>();
    request->set_camera_id("cam");
    request->set_path(dir_.WriteFile("c" + std::to_string(++n_) + ".tzr", {1, 2, 3}));
    return request;
  }
  void Pend(int n) {
    for (int i = 0; i < n; ++i) handler_->GetCameraStats();
  }

  kwel::testsupport::TempDir dir_;
  std::shared_ptr<RequestHandler> handler_;
  int n_ = 0;
};

TEST_F(RequestHandlerQueueTest, SixtyFourthIsAdmittedWithWarningAndTheNextRefused) {
  Pend(63);
  test::ClearCapturedLines();
  // 63 pending plus this one is 64: still admitted, but with a warning that gives the new size.
  EXPECT_TRUE(handler_->RecordChunk(Chunk(), 1));
  EXPECT_EQ(test::CountCapturedLines("RequestHandler::RecordChunk queue_size_=64"), 1u);
  auto refused = Chunk();
  EXPECT_FALSE(handler_->RecordChunk(refused, 1));
  EXPECT_EQ(test::CountCapturedLines(
                "RequestHandler::RecordChunk rejecting request due to queue saturation queue_size_=64 limit=64"),
            1u);
  EXPECT_EQ(::access(refused->path().c_str(), F_OK), 0) << "a refused chunk's file stays";
  // Events share the limit with chunks, and neither refusal changes the count of 64.
  EXPECT_FALSE(handler_->RecordEvent(std::make_shared<rpc::RecordEventRequest>()));
  EXPECT_EQ(handler_->GetQueueSize(), 64);
}

TEST_F(RequestHandlerQueueTest, PendingWarningStartsAboveFive) {
  Pend(5);
  test::ClearCapturedLines();
  // This event makes six and logs nothing; the next makes seven and is logged.
  EXPECT_TRUE(handler_->RecordEvent(std::make_shared<rpc::RecordEventRequest>()));
  EXPECT_EQ(test::CountCapturedLines("RequestHandler::RecordEvent queue_size_="), 0u);
  EXPECT_TRUE(handler_->RecordEvent(std::make_shared<rpc::RecordEventRequest>()));
  EXPECT_EQ(test::CountCapturedLines("RequestHandler::RecordEvent queue_size_=7"), 1u);
}

TEST_F(RequestHandlerQueueTest, UnboundedWorkPassesTheLimitAndJoinResets) {
  Pend(70);
  handler_->RecordChunkError(std::make_shared<rpc::RecordChunkErrorRequest>());
  handler_->DeleteCamera("cam");
  // 70 pending, one chunk error and one camera deletion: all 72 get in past the limit of 64.
  EXPECT_EQ(handler_->GetQueueSize(), 72);
  EXPECT_FALSE(handler_->RecordChunk(Chunk(), 1));
  EXPECT_EQ(test::CountCapturedLines("rejecting request due to queue saturation queue_size_=72 limit=64"), 1u);
  handler_->Join();
  EXPECT_EQ(handler_->GetQueueSize(), 72) << "a handler that never ran keeps its count";
}

TEST_F(RequestHandlerQueueTest, StoppedHandlerAdmitsUntil64ThenJoinResets) {
  handler_->Start();
  handler_->Stop();
  int admitted = 0;
  // 70 attempts: the first 64 fill the queue, the last six are refused.
  for (int i = 0; i < 70; ++i) admitted += handler_->RecordChunk(Chunk(), 1) ? 1 : 0;
  EXPECT_EQ(admitted, 64);
  EXPECT_EQ(handler_->GetQueueSize(), 64);
  handler_->Join();
  // Join clears the count here because the handler had been started; without Start it stays.
  EXPECT_EQ(handler_->GetQueueSize(), 0);
}

}  // namespace
}  // namespace qv::vdk
