// A client cancel while a write of the Notifications stream is pending, with
// the order of the call's completions chosen by the test: a real call and
// strategy over gRPC on loopback, but the test takes the events off the
// completion queue itself and runs each on the call's strand when the case
// needs it. Over a served transport the cancel makes the pending write
// complete at once, so which of the two completions runs first is a race
// there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/grpcpp.h>

#include "asyncgrpc/recording/notificationstrategy.h"
#include "asyncgrpc/recording/recordingrpccall.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "qvcommon/grpc/asyncserviceimpl.h"
#include "support/logcapture.h"
#include "support/servedrecording.h"
#include "vdk/requestdispatcher.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;

constexpr auto kGuard = 60s;  // against hangs only

// One event taken off the completion queue, not yet run.
struct Event {
  qv::RpcTag* tag = nullptr;
  bool ok = false;
};

class NotificationCancelTest : public ::testing::Test, public RecordingRpcCall::Observer {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    RequestDispatcher::Create();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = rec::RecordingAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    ShutDown();
    call_.reset();
    RequestDispatcher::Destroy();
  }
  // Shuts the server and the queue down (once) and drains the queue;
  // returns the events that were left.
  int ShutDown() {
    if (down_ || !server_) return 0;
    down_ = true;
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    queue_->Shutdown();
    int left = 0;
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) ++left;
    return left;
  }

  // RecordingRpcCall::Observer: the test's call is the only one; no
  // successor is armed.
  void OnCallCreated(std::shared_ptr<RecordingRpcCall>) override {}
  void OnCallClosed(uint32_t, std::shared_ptr<RecordingRpcCall>) override { ++closed_; }
  std::shared_lock<std::shared_mutex> HoldArming() override { return {}; }

  // The next event of the queue (the guard only against hangs).
  Event Next() {
    Event event;
    void* tag = nullptr;
    const auto status = queue_->AsyncNext(&tag, &event.ok, std::chrono::system_clock::now() + kGuard);
    EXPECT_EQ(status, grpc::CompletionQueue::GOT_EVENT);
    event.tag = static_cast<qv::RpcTag*>(tag);
    return event;
  }
  // Runs the event's callback on its strand as the service's poller would,
  // and everything that it posts.
  void Run(const Event& event) {
    boost::asio::post(event.tag->strand, [callback = event.tag->callback, ok = event.ok] { callback(ok); });
    Drain();
  }
  void Drain() {
    io_.restart();
    io_.poll();
  }
  // A file event of the dispatcher, as a recording worker reports it; its
  // strand work runs before this returns.
  void Change(uint64_t end) {
    qv::FileInfoEx row;
    row.path = "/vol/rec/a.tzr";
    RequestDispatcher::GetInstance()->RecordingChangedNotification("cam-a", qv::StreamType::ROTATING,
                                                                   qv::StreamChannel::HQ, 100, end, row, false);
    Drain();
  }

  rec::RecordingAPI::AsyncService service_;
  int port_ = 0;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<rec::RecordingAPI::Stub> stub_;
  boost::asio::io_context io_;  // before the call, whose strand is of it
  std::shared_ptr<RecordingRpcCall> call_;
  int closed_ = 0;
  bool down_ = false;
};

// The client cancels while the strategy's write waits for its completion,
// and a notification arrives in between: no Finish is issued (a second
// operation on the writer's tag), the notification is dropped, and the
// write's completion ends the call.
TEST_F(NotificationCancelTest, AWritePendingAtTheCancelEndsTheCallWithoutAFinish) {
  auto strategy = std::make_shared<NotificationStrategy>(&service_, queue_.get());
  call_ = std::make_shared<RecordingRpcCall>(&service_, strategy, io_.get_executor(), this);
  call_->Proceed(true);  // armed: the request is posted on the queue

  vdktest::NotificationClient client(*stub_, rec::NotificationsRequest());
  const Event arrived = Next();  // the client's call
  ASSERT_NE(arrived.tag, nullptr);
  ASSERT_TRUE(arrived.ok);
  Run(arrived);
  ASSERT_EQ(call_->GetStatus(), qv::CallStatus::PROCESSING);

  // The first change is written; its completion is held back.
  Change(200);
  const Event written = Next();
  ASSERT_EQ(written.tag, arrived.tag) << "the write completes on the call's own tag";
  ASSERT_TRUE(client.WaitForCount(1, kGuard));

  // The cancel: the call's done notification runs first.
  client.Cancel();
  EXPECT_EQ(client.WaitForEnd(kGuard).error_code(), grpc::StatusCode::CANCELLED);
  const Event done = Next();
  ASSERT_NE(done.tag, arrived.tag);
  Run(done);
  EXPECT_EQ(call_->GetStatus(), qv::CallStatus::CANCELLED);
  EXPECT_EQ(closed_, 0) << "the call waits for its pending write";

  // A notification now meets a cancelled call with a write in flight.
  test::ClearCapturedLines();
  Change(300);
  EXPECT_EQ(test::CountCapturedLines("<-# NotificationStrategy::DoOnRecordingChanged Client has canceled the "
                                     "request; skipping Finish because a Write is in flight on this tag."),
            1u);
  EXPECT_EQ(test::CountCapturedLines("issuing Finish"), 0u);
  EXPECT_EQ(test::CountCapturedLines("Client unsubscribes"), 0u);
  EXPECT_EQ(closed_, 0);

  // The held completion ends the call: cleaned up and unsubscribed once.
  Run(written);
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(test::CountCapturedLines("<-# NotificationStrategy::Finish Client unsubscribes r_id="), 1u);
  // Unsubscribed: the dispatcher no longer reaches it, and a late observer
  // call is skipped.
  strategy->OnRecordingChanged({ChangedRecordingInfo{"cam-a", qv::StreamChannel::HQ, 100, 500,
                                                     qv::StreamType::ROTATING, "/vol/rec/a.tzr", false}});
  Drain();
  EXPECT_EQ(test::CountCapturedLines("<-# NotificationStrategy::OnRecordingChanged Skipping, call already finished"),
            1u);
  EXPECT_EQ(client.Messages().size(), 1u);

  // Nothing else was asked of gRPC for this call: once the server is down
  // the queue drains without another event.
  EXPECT_EQ(ShutDown(), 0);
}

}  // namespace
}  // namespace qv::vdk
