// The calls of the console's clients end to end with the vdk program, in the
// set-up of RecorderFixture: the Notifications stream with its filters, the
// periodic statistics and lost-recording sends (the clock frozen and moved
// by the test service), cancelled and stalled subscribers while 64 cameras
// record, SupportedFeatures, DeleteRecording, the saved recordings and the
// migration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/chunkfeeder.h"
#include "support/recorderfixture.h"
#include "support/servedrecording.h"
#include "support/testdatabase.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
using feeder::ChunkWriter;
using feeder::FedChunk;
using feeder::MakeRequest;
using vdktest::Eventually;
using vdktest::NotificationClient;
using Messages = std::vector<NotificationClient::Response>;

constexpr int kChanged = 1, kDeleted = 2, kLost = 3, kStats = 4, kState = 5;

rec::NotificationsRequest Filter(std::vector<types::NotificationType> kinds) {
  rec::NotificationsRequest request;
  rec::NotificationFilter* filter = request.mutable_filter();
  for (auto kind : kinds) filter->add_types(kind);
  return request;
}

size_t CountOf(const Messages& messages, int kind) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& message) {
    return static_cast<int>(message.notification_type_case()) == kind;
  }));
}

// The HQ rotating stream of camera in a statistics message, or null.
const rec::CameraStats* StreamOf(const NotificationClient::Response& message, const std::string& camera) {
  if (!message.has_camera_stats()) return nullptr;
  for (const auto& stats : message.camera_stats().stats()) {
    if (stats.camera_id() == camera && stats.channel() == types::STREAM_CHANNEL_HQ &&
        stats.stream_type() == types::STREAM_TYPE_ROTATING) {
      return &stats;
    }
  }
  return nullptr;
}

// The last statistics of camera's HQ stream received, if any.
std::optional<rec::CameraStats> LastStatsOf(const Messages& messages, const std::string& camera) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (const rec::CameraStats* stats = StreamOf(*it, camera)) return *stats;
  }
  return std::nullopt;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class VdkClientCallsTest : public vdktest::RecorderFixture {
 protected:
  void Config(const std::string& json) { std::ofstream(dir_.File("vdk.json"), std::ios::trunc) << json; }
  void AddCamera(const std::string& id, const std::string& mac) {
    qv::test::AdminQuery(
        "INSERT INTO cameras (id, mac, name, \"isAdopted\", \"isAdoptedByOther\", \"isThirdPartyCamera\", channels, "
        "\"recordingSettings\", \"recordingSchedulesV2\", \"videoCodec\", \"recordingPath\") VALUES ('" + id + "', '" +
            mac + "', '" + id +
            "', true, false, false, '[{\"id\": 0, \"enabled\": true}]', '{\"mode\": \"always\"}', '[]', 'h264', '" +
            video_ + "')",
        scratch_->Name());
  }
  std::string Sql(const std::string& query) {
    const auto rows = qv::test::AdminQuery(query, scratch_->Name());
    return rows.empty() || rows[0].empty() || !rows[0][0] ? std::string() : *rows[0][0];
  }
  // Done notifications of streaming calls the recorder has handled (call
  // tracing on).
  size_t StreamsDone() {
    const std::string text = vdktest::ReadText(Log());
    const std::regex done(R"(#-> RecordingRpcCall::CheckRpcDone r_id=\d+ ok=\d status=2)");
    return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), done),
                                             std::sregex_iterator()));
  }
  // Subscriptions the dispatcher has taken so far.
  size_t Subscriptions() { return CountInLogs("<-# RequestDispatcher::SubscribeNotification id="); }
  std::unique_ptr<NotificationClient> Subscribe(const rec::NotificationsRequest& request,
                                                rec::RecordingAPI::Stub* stub = nullptr, bool read = true) {
    const size_t before = Subscriptions();
    auto client = std::make_unique<NotificationClient>(stub ? *stub : feeder_->Stub(), request, read);
    EXPECT_TRUE(Eventually([&] { return Subscriptions() > before; }, kGuard)) << Tail();
    return client;
  }
  // Sends the request again while the recorder's queue refuses it.
  grpc::Status SendRequestAsTaken(const rec::RecordChunkRequest& request) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      const grpc::Status status = feeder_->Send(request);
      if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || std::chrono::steady_clock::now() > until) {
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Sends chunks of camera A and waits until watcher (without filter or
  // with [1]) has the append of the last. The database row's end is written
  // by the recorder's clock, which may be frozen; the announcement is not.
  std::vector<FedChunk> Record(int count, NotificationClient& watcher) {
    std::vector<FedChunk> sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(writer_->Next());
      EXPECT_TRUE(SendAsTaken(sent.back()).ok()) << i;
    }
    const uint64_t end = static_cast<uint64_t>(sent.back().end);
    EXPECT_TRUE(watcher.WaitFor([&](const Messages& messages) {
      for (const auto& message : messages) {
        for (const auto& file : message.changed_recording().content()) {
          if (file.camera_id() == "A" && file.end_timestamp_wc() == end) return true;
        }
      }
      return false;
    })) << Tail();
    return sent;
  }
  // Moves the frozen clock on by millis.
  void MoveClock(int64_t millis) {
    now_ += millis;
    ASSERT_TRUE(SetTime(now_)) << Tail();
  }
  // A statistics send brings what the handlers reported at the one before
  // it: move the clock past two sends, the second once the handlers'
  // statistics are in (statistics tracing on).
  void TwoStatisticsSends() {
    const std::string reported = "<-# RequestDispatcher::UpdateCameraStats stream_stats_size=";
    const size_t before = CountInLogs(reported);
    MoveClock(11000);
    ASSERT_TRUE(Eventually([&] { return CountInLogs(reported) > before; }, kGuard)) << Tail();
    MoveClock(11000);
  }
  // The same for the lost recordings, which are sent every 60 s.
  void TwoLostRecordingSends() {
    const std::string reported = "<-# RequestDispatcher::UpdateLostRecordings lost_recordings.size=";
    const size_t before = CountInLogs(reported);
    MoveClock(61000);
    ASSERT_TRUE(Eventually([&] { return CountInLogs(reported) > before; }, kGuard)) << Tail();
    MoveClock(61000);
  }
  // Freezes the recorder's clock at the present.
  void FreezeClock() {
    now_ = GetTimeMillis();
    ASSERT_TRUE(SetTime(now_)) << Tail();
  }
  template <class Request, class Response, class Call>
  grpc::Status Unary(Call call, const Request& request, Response& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    return (feeder_->Stub().*call)(&context, request, &response);
  }
  grpc::Status AddSaved(int64_t start, int64_t end, std::string& id) {
    rec::AddSavedRecordingRequest request;
    request.set_camera_id("A");
    request.set_start_timestamp(static_cast<uint64_t>(start));
    request.set_end_timestamp(static_cast<uint64_t>(end));
    rec::AddSavedRecordingResponse response;
    const grpc::Status status = Unary(&rec::RecordingAPI::Stub::AddSavedRecording, request, response);
    id = response.document_id();
    return status;
  }
  grpc::Status RemoveSaved(const std::string& id) {
    rec::RemoveSavedRecordingRequest request;
    request.set_document_id(id);
    rec::RemoveSavedRecordingResponse response;
    return Unary(&rec::RecordingAPI::Stub::RemoveSavedRecording, request, response);
  }
  std::string Locked() {
    return Sql("SELECT bool_or(coalesce(\"locked\", false)) FROM \"recordingFiles\" WHERE \"cameraId\" = 'A'");
  }

  int64_t now_ = 0;  // the recorder's frozen clock
};

// Statistics reach the subscribers without filter and with [3] at each
// periodic send, with the appended stream's end and size; an audio-only
// chunk and one two hours old are lost recordings that reach the
// subscribers with [2] at the 60-s sends. [3] gets nothing else, [2] no
// statistics, an empty type list and [4] nothing at all. A second
// subscriber makes the first receive the statistics again but not the
// repeated state; a client that cancels is finished at the next
// notification its filter passes, without being written to, while the
// others go on.
TEST_F(VdkClientCallsTest, StatisticsAndLossesReachTheSubscribersThatAskForThem) {
  Config(R"({"trace": {"camera_stats_update": 1, "lost_recordings_update": 1, "recording_service": 1}})");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  auto all = Subscribe(rec::NotificationsRequest());
  auto losses = Subscribe(Filter({types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE}));
  auto stats = Subscribe(Filter({types::NOTIFICATION_TYPE_CAMERA_STATS}));
  auto none = Subscribe(Filter({}));
  auto exports = Subscribe(Filter({types::NOTIFICATION_TYPE_MEDIA_EXPORT_STARTED}));
  ASSERT_TRUE(all->WaitFor([](const Messages& m) { return CountOf(m, kState) == 1; })) << Tail();

  const std::vector<FedChunk> sent = Record(3, *all);
  // From here on every periodic send is one the test causes.
  ASSERT_NO_FATAL_FAILURE(FreezeClock());
  ASSERT_NO_FATAL_FAILURE(TwoStatisticsSends());
  const auto appended = [&](const Messages& messages) {
    const auto last = LastStatsOf(messages, "A");
    return last && last->end_timestamp_wc() == static_cast<uint64_t>(sent.back().end);
  };
  ASSERT_TRUE(stats->WaitFor(appended)) << Tail();
  ASSERT_TRUE(all->WaitFor(appended)) << Tail();
  const rec::CameraStats last = *LastStatsOf(stats->Messages(), "A");
  EXPECT_EQ(last.start_timestamp_wc(), static_cast<uint64_t>(sent.front().start));
  EXPECT_GT(last.recordings_size_bytes(), 0u);
  EXPECT_EQ(last.locked_recordings_size_bytes(), 0u);
  ASSERT_EQ(last.volume_stats_size(), 1);
  EXPECT_EQ(last.volume_stats(0).recordings_size_bytes(), last.recordings_size_bytes());

  // An audio-only chunk has no video times: [0, 0]. A chunk two hours old
  // is refused with the 5 s before the recorder's now.
  FedChunk audio = writer_->Next();
  rec::RecordChunkRequest audio_request = MakeRequest("A", 0, audio, sequence_++);
  audio_request.mutable_track(0)->set_type(types::TRACK_TYPE_AUDIO);
  audio_request.mutable_track(0)->set_codec(types::CODEC_TYPE_AAC);
  ASSERT_TRUE(SendRequestAsTaken(audio_request).ok());
  ChunkWriter old(*source_, chunks_->Path(), kMac, 0, now_ - 7200000);
  const FedChunk stale = old.Next();
  ASSERT_TRUE(SendAsTaken(stale).ok());
  ASSERT_TRUE(Eventually([&] { return !Exists(audio.path) && !Exists(stale.path); }, kGuard));
  const int64_t refused_at = now_;
  ASSERT_NO_FATAL_FAILURE(TwoLostRecordingSends());
  const auto lost = [](const Messages& messages) { return CountOf(messages, kLost) > 0; };
  ASSERT_TRUE(losses->WaitFor(lost)) << Tail();
  ASSERT_TRUE(all->WaitFor(lost)) << Tail();
  for (NotificationClient* client : {losses.get(), all.get()}) {
    std::vector<std::pair<uint64_t, uint64_t>> intervals;
    for (const auto& message : client->Messages()) {
      if (!message.has_lost_recording_notification()) continue;
      for (const auto& entry : message.lost_recording_notification().recordings()) {
        EXPECT_EQ(entry.camera_id(), "A");
        EXPECT_EQ(entry.channel(), types::STREAM_CHANNEL_HQ);
        intervals.emplace_back(entry.start_timestamp_wc(), entry.end_timestamp_wc());
      }
    }
    const std::vector<std::pair<uint64_t, uint64_t>> expected{
        {0, 0}, {static_cast<uint64_t>(refused_at - 5000), static_cast<uint64_t>(refused_at)}};
    EXPECT_EQ(intervals, expected);
  }

  // A second subscriber: the statistics again for the first, the state
  // (with the id it already has) not.
  const Messages before = all->Messages();
  auto second = Subscribe(rec::NotificationsRequest());
  ASSERT_TRUE(second->WaitFor([](const Messages& m) { return CountOf(m, kStats) == 1 && CountOf(m, kState) == 1; }))
      << Tail();
  ASSERT_TRUE(all->WaitFor([&](const Messages& m) { return CountOf(m, kStats) == CountOf(before, kStats) + 1; }));

  // The stats subscriber cancels; the statistics that the next
  // subscription brings finish its call instead of being written to it.
  const size_t stats_received = stats->Messages().size();
  stats->Cancel();
  EXPECT_EQ(stats->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  // The recorder has seen the cancel (the streaming call's done
  // notification), so the statistics meet a cancelled call.
  ASSERT_TRUE(Eventually([&] { return StreamsDone() == 1; }, kGuard)) << Tail();
  EXPECT_EQ(CountInLogs("Client unsubscribes r_id="), 0u);
  const size_t all_stats = CountOf(all->Messages(), kStats);
  auto third = Subscribe(rec::NotificationsRequest());
  ASSERT_TRUE(third->WaitFor([](const Messages& m) { return CountOf(m, kStats) == 1 && CountOf(m, kState) == 1; }))
      << Tail();
  ASSERT_TRUE(all->WaitFor([&](const Messages& m) { return CountOf(m, kStats) == all_stats + 1; })) << Tail();
  ASSERT_TRUE(Eventually([&] { return CountInLogs("Client unsubscribes r_id=") == 1; }, kGuard)) << Tail();
  EXPECT_EQ(CountInLogs("<-# NotificationStrategy::DoOnCameraStats FAILED! Client has canceled the request; "
                        "issuing Finish"),
            1u);
  EXPECT_EQ(stats->Messages().size(), stats_received);

  // The second subscription's state was handled (and dropped) on the first
  // subscriber's call before the third subscription's statistics.
  EXPECT_EQ(CountOf(all->Messages(), kState), 1u);
  for (const auto& message : stats->Messages()) EXPECT_TRUE(message.has_camera_stats());
  for (const auto& message : losses->Messages()) {
    EXPECT_TRUE(message.has_lost_recording_notification() || message.has_deleted_recording_notification());
  }
  EXPECT_GE(CountOf(all->Messages(), kChanged), sent.size());
  EXPECT_TRUE(none->Messages().empty());
  EXPECT_TRUE(exports->Messages().empty());
  ExpectOrderlyStop(0);
}

}  // namespace
}  // namespace qv::vdk
