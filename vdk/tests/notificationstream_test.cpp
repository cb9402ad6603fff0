// The Notifications stream over gRPC on loopback, in front of the real
// dispatcher singleton (without worker pools): the test reports events to
// the dispatcher as its workers would and reads what every subscriber gets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asyncgrpc/recording/notificationstrategy.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/logcapture.h"
#include "support/servedrecording.h"
#include "vdk/requestdispatcher.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
using vdktest::NotificationClient;

constexpr auto kGuard = 60s;  // against hangs only
constexpr int kChanged = 1, kDeleted = 2, kLost = 3, kStats = 4, kState = 5;

rec::NotificationsRequest Filter(std::vector<types::NotificationType> kinds, const char* camera = nullptr) {
  rec::NotificationsRequest request;
  rec::NotificationFilter* filter = request.mutable_filter();
  for (auto kind : kinds) filter->add_types(kind);
  if (camera) filter->set_camera_id(camera);
  return request;
}

class NotificationStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    RequestDispatcher::Create();
    dispatcher_ = RequestDispatcher::GetInstance();
  }
  void Serve() {
    served_ = std::make_unique<vdktest::ServedRecording>();
    ASSERT_TRUE(served_->Ok());
  }
  void TearDown() override {
    served_.reset();
    RequestDispatcher::Destroy();
  }
  // Waits until n captured lines end with tail (the log gives no other
  // event to wait on; a guard against hangs only).
  static bool WaitForLines(const std::string& tail, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t count = 0;
      for (const std::string& line : test::CapturedLines()) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) ++count;
      }
      if (count >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits until condition holds (a guard against hangs only).
  static bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until n subscriptions have returned, so that the statistics and
  // the state each of them sends are out.
  static bool Subscribed(size_t n) { return WaitForLines("<-# RequestDispatcher::SubscribeNotification", n); }
  static qv::FileInfoEx Row(const std::string& path) {
    qv::FileInfoEx row;
    row.path = path;
    return row;
  }
  void State(uint64_t id, ServiceState::State state) {
    RecordingServiceStateToSend record;
    record.id = id;
    record.state = state;
    record.in_state_since = 1700000000000;
    dispatcher_->SendStateChange(record);
  }
  static qv::StreamStats Stats(const std::string& camera) {
    qv::StreamStats stats;
    stats.camera_id = camera;
    stats.mac = "AABBCCDDEEFF";
    stats.channel = qv::StreamChannel::HQ;
    stats.type = qv::StreamType::ROTATING;
    stats.start = 1000;
    stats.end = 5000;
    stats.size = 4096;
    stats.locked_size = 0;
    stats.continuous_start = 2000;
    stats.dirty = true;
    stats.volumes["/a"] = qv::VolumeStats{1000, 5000, 4096, 0};
    stats.volumes["/b"] = qv::VolumeStats{0, 5000, 1, 1};
    stats.volumes["/c"] = qv::VolumeStats{1000, 0, 1, 1};
    return stats;
  }
  // One event of every kind, for camera "cam-a" (the statistics also for
  // "cam-b"), then the state with the id given.
  void EveryKind(uint64_t state_id) {
    dispatcher_->RecordingChangedNotification("cam-a", qv::StreamType::ROTATING, qv::StreamChannel::LQ, 100, 200,
                                              Row("/vol/rec/a.tzr"), false);
    dispatcher_->RecordingDeletedNotification("cam-a", qv::StreamType::ROTATING, qv::StreamChannel::HQ, 10, 20);
    dispatcher_->UpdateCameraStats({Stats("cam-a"), Stats("cam-b")});
    dispatcher_->SendCameraStats(true);
    LostRecordingInfo lost;
    lost.camera_id = "cam-a";
    lost.mac = "AABBCCDDEEFF";
    lost.channel = qv::StreamChannel::HQ;
    lost.type = qv::StreamType::ROTATING;
    lost.intervals = {{1, 2}, {3, 4}, {5, 6}};
    dispatcher_->UpdateLostRecordings({lost});
    dispatcher_->SendRecordingsLost();
    State(state_id, ServiceState::OPERATIONAL);
  }

  void StallUntilBound(size_t path_bytes, int events);

  RequestDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<vdktest::ServedRecording> served_;
};

TEST_F(NotificationStreamTest, TheFilterSelectsKindsAndCameras) {
  Serve();
  struct Case {
    const char* name;
    rec::NotificationsRequest request;
    std::vector<int> cases;
  };
  std::vector<Case> cases = {
      {"no filter", rec::NotificationsRequest(), {kState, kChanged, kDeleted, kStats, kLost, kState}},
      {"empty types", Filter({}), {}},
      {"unavailable", Filter({types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE}), {kDeleted, kLost}},
      {"stats", Filter({types::NOTIFICATION_TYPE_CAMERA_STATS}), {kStats}},
      {"type 4", Filter({static_cast<types::NotificationType>(4)}), {}},
      {"camera empty", Filter({types::NOTIFICATION_TYPE_RECORDING_CHANGED}, ""), {kChanged}},
      {"camera unknown",
       Filter({types::NOTIFICATION_TYPE_RECORDING_CHANGED, types::NOTIFICATION_TYPE_CAMERA_STATS,
               types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE},
              "nobody"),
       {kChanged, kDeleted, kStats, kLost}},
      {"camera b", Filter({types::NOTIFICATION_TYPE_CAMERA_STATS}, "cam-b"), {kStats}},
  };
  std::vector<std::unique_ptr<NotificationClient>> clients;
  for (const Case& c : cases) clients.push_back(std::make_unique<NotificationClient>(served_->Stub(), c.request));
  ASSERT_TRUE(Subscribed(cases.size()));
  EveryKind(2);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(clients[i]->WaitForCount(cases[i].cases.size()));
  }
  // What did not pass a filter was dropped on the reporting thread, before
  // the calls above returned: nothing else can come now.
  served_->Stop();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(clients[i]->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(clients[i]->Cases(), cases[i].cases);
  }

  // Without filter: every field as the dispatcher reported it.
  const auto all = clients[0]->Messages();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_UNSPECIFIED);
  const auto& file = all[1].changed_recording().content(0);
  EXPECT_EQ(file.camera_id(), "cam-a");
  EXPECT_EQ(file.stream_type(), types::STREAM_TYPE_ROTATING);
  EXPECT_EQ(file.channel(), types::STREAM_CHANNEL_LQ);
  EXPECT_EQ(file.start_timestamp_wc(), 100u);
  EXPECT_EQ(file.end_timestamp_wc(), 200u);
  EXPECT_EQ(file.path(), "/vol/rec/a.tzr");
  EXPECT_FALSE(file.is_recycled());
  const auto& deleted = all[2].deleted_recording_notification().content(0);
  EXPECT_EQ(deleted.channel(), types::STREAM_CHANNEL_HQ);
  EXPECT_EQ(deleted.start_timestamp_wc(), 10u);
  EXPECT_EQ(deleted.end_timestamp_wc(), 20u);
  ASSERT_EQ(all[3].camera_stats().stats_size(), 2);
  const auto& stats = all[3].camera_stats().stats(0);
  EXPECT_EQ(stats.camera_id(), "cam-a");
  EXPECT_EQ(stats.recordings_size_bytes(), 4096u);
  EXPECT_TRUE(stats.has_locked_recordings_size_bytes());
  EXPECT_EQ(stats.continuous_start_ts(), 2000u);
  // Volume entries with a start or an end of 0 are left out.
  ASSERT_EQ(stats.volume_stats_size(), 1);
  EXPECT_EQ(stats.volume_stats(0).path(), "/a");
  EXPECT_TRUE(stats.volume_stats(0).has_locked_recordings_size_bytes());
  // Three intervals of one stream: three entries.
  const auto& lost = all[4].lost_recording_notification();
  ASSERT_EQ(lost.recordings_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lost.recordings(i).camera_id(), "cam-a");
    EXPECT_EQ(lost.recordings(i).channel(), types::STREAM_CHANNEL_HQ);
    EXPECT_EQ(lost.recordings(i).start_timestamp_wc(), static_cast<uint64_t>(2 * i + 1));
  }
  const auto& state = all[5].service_state_changed().state_change(0);
  EXPECT_EQ(state.state(), rec::SERVICE_STATE_OPERATIONAL);
  EXPECT_EQ(state.in_state_since(), 1700000000000u);
  EXPECT_FALSE(state.has_progress());

  // A camera filter that matches nothing still yields each kind, empty.
  const auto none = clients[6]->Messages();
  EXPECT_EQ(none[0].changed_recording().content_size(), 0);
  EXPECT_EQ(none[2].camera_stats().stats_size(), 0);
  EXPECT_EQ(none[3].lost_recording_notification().recordings_size(), 0);
  EXPECT_EQ(clients[7]->Messages()[0].camera_stats().stats(0).camera_id(), "cam-b");
  EXPECT_EQ(clients[5]->Messages()[0].changed_recording().content_size(), 1);
}

TEST_F(NotificationStreamTest, ASecondSubscriberBringsStatisticsAgainButNoRepeatedState) {
  Serve();
  State(7, ServiceState::STARTING);
  dispatcher_->UpdateCameraStats({Stats("cam-a")});
  NotificationClient first(served_->Stub(), rec::NotificationsRequest());
  ASSERT_TRUE(first.WaitForCount(2));
  EXPECT_EQ(first.Cases(), (std::vector<int>{kStats, kState}));
  NotificationClient second(served_->Stub(), rec::NotificationsRequest());
  ASSERT_TRUE(second.WaitForCount(2));
  EXPECT_EQ(second.Cases(), (std::vector<int>{kStats, kState}));
  // A new state marks the end of what the second subscription sent.
  State(8, ServiceState::SYNCHRONIZING);
  ASSERT_TRUE(first.WaitForCount(4));
  EXPECT_EQ(first.Cases(), (std::vector<int>{kStats, kState, kStats, kState}));
  const auto messages = first.Messages();
  EXPECT_EQ(messages[1].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_STARTING);
  EXPECT_EQ(messages[3].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_SYNCHRONIZING);
  // A state whose id is not newer is not sent again.
  State(8, ServiceState::SYNCHRONIZING);
  State(9, ServiceState::OPERATIONAL);
  ASSERT_TRUE(first.WaitForCount(5));
  EXPECT_EQ(first.Messages()[4].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_OPERATIONAL);
}

// The call's done notification ends an idle cancelled stream: the client
// that went away is unsubscribed and its call cleaned up without waiting
// for a notification, and nothing is written to it.
TEST_F(NotificationStreamTest, AClientCancelEndsAnIdleStreamAtOnce) {
  TraceConfig::GetInstance()->trace_recording_service = 1;
  TraceConfig::GetInstance()->trace_notification = 1;
  Serve();
  auto client = std::make_unique<NotificationClient>(served_->Stub(), rec::NotificationsRequest());
  ASSERT_TRUE(client->WaitForCount(1));
  test::ClearCapturedLines();
  client->Cancel();
  EXPECT_EQ(client->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(test::WaitForCapturedLine("Client unsubscribes r_id=", kGuard));
  EXPECT_EQ(test::CountCapturedLines("<-# NotificationStrategy::OnCancelled Client has canceled the request; "
                                     "issuing Finish"),
            1u);
  // Unsubscribed: later events reach nobody.
  dispatcher_->RecordingChangedNotification("cam-a", qv::StreamType::ROTATING, qv::StreamChannel::HQ, 1, 2,
                                            Row("/p"), false);
  EXPECT_EQ(test::CountCapturedLines("issuing Finish"), 1u);
  EXPECT_EQ(test::CountCapturedLines("################## NOTIFICATION ################## ChangedRecording"), 0u);
}

// Clients whose filter nothing passes ([4]) and that go away are all
// unsubscribed and their calls cleaned up, with no event to carry the
// cancel to them.
TEST_F(NotificationStreamTest, CancelledClientsWhoseFilterNothingPassesAreCleanedUp) {
  constexpr size_t kClients = 20;
  Serve();
  const size_t acceptors = served_->Impl().StreamingCalls().size();
  std::vector<std::unique_ptr<NotificationClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<NotificationClient>(
        served_->Stub(), Filter({types::NOTIFICATION_TYPE_MEDIA_EXPORT_STARTED})));
  }
  ASSERT_TRUE(Subscribed(kClients));
  ASSERT_TRUE(WaitUntil([&] { return served_->Impl().StreamingCalls().size() == acceptors + kClients; }));
  for (auto& client : clients) client->Cancel();
  for (auto& client : clients) EXPECT_EQ(client->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(WaitForLines(" OK observers_size=0", 1));
  EXPECT_TRUE(WaitUntil([&] { return served_->Impl().StreamingCalls().size() == acceptors; }));
  EXPECT_EQ(test::CountCapturedLines("<-# NotificationStrategy::Finish Client unsubscribes r_id="), kClients);
  for (auto& client : clients) EXPECT_TRUE(client->Messages().empty());
}

TEST_F(NotificationStreamTest, AfterFinishObserverCallsAreSkipped) {
  auto strategy = std::make_shared<NotificationStrategy>(nullptr, nullptr);
  strategy->Finish();
  EXPECT_EQ(test::CountCapturedLines("<-# NotificationStrategy::Finish Client unsubscribes with no active call"), 1u);
  strategy->Finish();
  EXPECT_EQ(test::CountCapturedLines("Client unsubscribes"), 1u);
  strategy->OnRecordingChanged({ChangedRecordingInfo{}});
  strategy->OnRecordingDeleted({DeletedRecordingInfo{}});
  strategy->OnCameraStats({qv::StreamStats{}});
  strategy->OnLostRecordings({LostRecordingInfo{}});
  strategy->OnServiceStateChange(RecordingServiceStateToSend{});
  for (const char* op : {"OnRecordingChanged", "OnRecordingDeleted", "OnCameraStats", "OnLostRecordings",
                         "OnServiceStateChange"}) {
    EXPECT_EQ(test::CountCapturedLines(std::string("<-# NotificationStrategy::") + op +
                                       " Skipping, call already finished"),
              1u)
        << op;
  }
}

// A client that does not read: its responses pile up until the bound, then
// its stream is cancelled; a reading subscriber gets everything meanwhile,
// and the stalled client is served again once it re-subscribes. events is
// enough to pass the bound whatever the transport buffers.
void NotificationStreamTest::StallUntilBound(size_t path_bytes, int events) {
  Serve();
  auto narrow = rec::RecordingAPI::NewStub(served_->NarrowChannel());
  auto stalled = std::make_unique<NotificationClient>(*narrow, rec::NotificationsRequest(), false);
  NotificationClient reader(served_->Stub(), Filter({types::NOTIFICATION_TYPE_RECORDING_CHANGED}));
  ASSERT_TRUE(Subscribed(2));
  const std::string path(path_bytes, 'p');
  // In batches that the reader takes in before the next: only the stalled
  // queue grows.
  for (int i = 0; i < events; ++i) {
    dispatcher_->RecordingChangedNotification("cam-a", qv::StreamType::ROTATING, qv::StreamChannel::HQ, i, i + 1,
                                              Row(path), false);
    if ((i + 1) % 16 == 0 || i + 1 == events) {
      ASSERT_TRUE(reader.WaitForCount(static_cast<size_t>(i + 1)));
    }
  }
  ASSERT_TRUE(test::WaitForCapturedLine("queue full", kGuard));
  EXPECT_EQ(test::CountCapturedLines("DoOnRecordingChanged r_id="), 1u);
  EXPECT_EQ(test::CountCapturedLines("queue full (1024 messages or 32 MiB), ending the stream"), 1u);
  ASSERT_TRUE(test::WaitForCapturedLine("Client unsubscribes r_id=", kGuard));
  stalled->StartReading();
  EXPECT_EQ(stalled->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_LT(stalled->Messages().size(), static_cast<size_t>(events));
  stalled.reset();
  NotificationClient again(*narrow, rec::NotificationsRequest());
  ASSERT_TRUE(again.WaitForCount(1));
  dispatcher_->RecordingChangedNotification("cam-a", qv::StreamType::ROTATING, qv::StreamChannel::HQ, 1, 2,
                                            Row("/p"), false);
  ASSERT_TRUE(again.WaitForCount(2));
  EXPECT_EQ(again.Cases(), (std::vector<int>{kState, kChanged}));
  EXPECT_TRUE(reader.WaitForCount(static_cast<size_t>(events) + 1));
}

TEST_F(NotificationStreamTest, AStalledSubscriberEndsAtTheCountBound) { StallUntilBound(1000, 3000); }

TEST_F(NotificationStreamTest, AStalledSubscriberEndsAtTheSizeBound) { StallUntilBound(1u << 20, 80); }

}  // namespace
}  // namespace qv::vdk
