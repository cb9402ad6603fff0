// The calls of the console's clients end to end with the vdk program, in the
// set-up of RecorderFixture: the Notifications stream with its filters, the
// periodic statistics and lost-recording sends (the clock frozen and moved
// by the test service), cancelled and stalled subscribers while 64 cameras
// record, SupportedFeatures, DeleteRecording, the saved recordings and the
// migration, and a stop with hundreds of their answers pending.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/chunkfeeder.h"
#include "support/recorderfixture.h"
#include "support/servedrecording.h"
#include "support/snapshotfiles.h"
#include "support/stalledstreams.h"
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

// A wall-clock time as the recorder's log lines begin ("2026-01-01T00:00:00.000Z"):
// such texts order as the times do.
std::string LogStamp(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(millis / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

// The time of the first line of log holding needle, empty when none does.
std::string StampOf(const std::string& log, const std::string& needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  const size_t line = log.rfind('\n', at);
  return log.substr(line == std::string::npos ? 0 : line + 1, LogStamp({}).size());
}

// Unary calls started at once on one channel and left in flight, as a
// console's application with many requests open; their answers are taken
// as they come, on a thread of the client's, and Finish waits for all.
class CallsInFlight {
 public:
  explicit CallsInFlight(const std::shared_ptr<grpc::Channel>& channel) : stub_(channel) {}
  ~CallsInFlight() { Finish(); }
  // Before Answers.
  void Start(const std::string& method, const google::protobuf::Message& request) {
    auto call = std::make_unique<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + vdktest::RecorderFixture::kGuard);
    grpc::Slice bytes(request.SerializeAsString());
    const grpc::ByteBuffer buffer(&bytes, 1);
    call->reader = stub_.PrepareUnaryCall(&call->context, "/orvia.vexaron.recording.v1.RecordingAPI/" + method,
                                          buffer, &queue_);
    call->reader->StartCall();
    call->reader->Finish(&call->reply, &call->status, call.get());
    calls_.push_back(std::move(call));
  }
  // Takes the answers from now on.
  void Answers() {
    taker_ = std::thread([this] {
      for (size_t i = 0; i < calls_.size(); ++i) {
        void* tag = nullptr;
        bool ok = false;
        if (!queue_.Next(&tag, &ok)) break;
        ++codes_[static_cast<Call*>(tag)->status.error_code()];
      }
    });
  }
  // The answers' codes and how many calls got each.
  std::map<grpc::StatusCode, size_t> Finish() {
    if (taker_.joinable()) taker_.join();
    if (!shut_) {
      shut_ = true;
      queue_.Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (queue_.Next(&tag, &ok)) {
      }
    }
    return codes_;
  }

 private:
  struct Call {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };
  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::map<grpc::StatusCode, size_t> codes_;  // written by taker_ until joined
  std::thread taker_;
  bool shut_ = false;
};

// Counts a needle in the recorder's main log as it grows, reading only what
// was added since the last look (the log of 64 recording cameras is long).
class LogFollower {
 public:
  LogFollower(std::string path, std::string needle) : path_(std::move(path)), needle_(std::move(needle)) {}
  size_t Count() {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < offset_) offset_ = 0, carry_.clear();  // a new file after rotation
    file.seekg(offset_);
    std::string added(static_cast<size_t>(size - offset_), '\0');
    file.read(added.data(), static_cast<std::streamsize>(added.size()));
    offset_ = size;
    const std::string text = carry_ + added;
    for (size_t at = text.find(needle_); at != std::string::npos; at = text.find(needle_, at + 1)) ++count_;
    carry_ = text.size() >= needle_.size() ? text.substr(text.size() - needle_.size() + 1) : text;
    return count_;
  }

 private:
  std::string path_;
  std::string needle_;
  std::streamoff offset_ = 0;
  std::string carry_;
  size_t count_ = 0;
};

// The stream receiver of many cameras at their pace: each of threads
// threads sends its share of the cameras one chunk a second (the pace of the
// cameras, not a wait), again while the recorder's queue refuses it, and
// keeps what was answered.
class PacedFeed {
 public:
  using Clock = std::chrono::steady_clock;

  PacedFeed(const std::string& address, const std::vector<std::string>& ids,
            std::vector<std::unique_ptr<ChunkWriter>>& writers, int threads)
      : begin_(Clock::now() + 200ms), ends_(ids.size()) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &address, &ids, &writers, t, threads] {
        feeder::Feeder feeder(address);
        for (int round = 0; round < rounds_wanted_.load(); ++round) {
          std::this_thread::sleep_until(begin_ + std::chrono::seconds(round));
          for (size_t camera = static_cast<size_t>(t); camera < ids.size(); camera += static_cast<size_t>(threads)) {
            const FedChunk chunk = writers[camera]->Next();
            const rec::RecordChunkRequest request = MakeRequest(ids[camera], 0, chunk, sequence_++);
            grpc::Status status;
            const Clock::time_point until = Clock::now() + vdktest::RecorderFixture::kGuard;
            do {
              status = feeder.Send(request);
            } while (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && Clock::now() < until);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!status.ok()) {
              ++failures_;
              continue;
            }
            answered_.emplace_back(Clock::now(), camera);
            ends_[camera].push_back(static_cast<uint64_t>(chunk.end));
          }
        }
      });
    }
  }
  ~PacedFeed() { Stop(0); }

  // Feeds up to rounds rounds from the beginning, then joins.
  void Stop(int rounds) {
    rounds_wanted_.store(rounds);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  Clock::time_point Begin() const { return begin_; }
  int Failures() { return failures_.load(); }
  // Chunks answered per second in [from, to).
  double Rate(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& [when, camera] : answered_) count += when >= from && when < to ? 1 : 0;
    return static_cast<double>(count) / std::chrono::duration<double>(to - from).count();
  }
  // The last answer, if later than from.
  Clock::time_point LastAnswer(Clock::time_point from) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [when, camera] : answered_) from = std::max(from, when);
    return from;
  }
  size_t Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_.size();
  }
  // The ends of each camera's answered chunks, in order.
  std::vector<std::vector<uint64_t>> Ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }

 private:
  const Clock::time_point begin_;
  std::atomic<int> rounds_wanted_{1000};
  std::atomic<uint64_t> sequence_{0};
  std::atomic<int> failures_{0};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, size_t>> answered_;  // when, camera
  std::vector<std::vector<uint64_t>> ends_;
  std::vector<std::thread> threads_;
};

// Whether the messages announce an append that ends at end for each
// camera's ends.
bool EveryAppendSeen(const Messages& messages, const std::vector<std::string>& ids,
                     const std::vector<std::vector<uint64_t>>& ends) {
  std::vector<std::set<uint64_t>> seen(ids.size());
  for (const auto& message : messages) {
    for (const auto& file : message.changed_recording().content()) {
      for (size_t camera = 0; camera < ids.size(); ++camera) {
        if (file.camera_id() == ids[camera]) seen[camera].insert(file.end_timestamp_wc());
      }
    }
  }
  for (size_t camera = 0; camera < ids.size(); ++camera) {
    for (uint64_t end : ends[camera]) {
      if (seen[camera].count(end) == 0) return false;
    }
  }
  return true;
}

class VdkClientCallsTest : public vdktest::RecorderFixture {
 protected:
  void Config(const std::string& json) { std::ofstream(dir_.File("vdk.json"), std::ios::trunc) << json; }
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
  // What camera A's handler last reported of its HQ stream to the
  // dispatcher (statistics tracing on).
  struct Reported {
    uint64_t end = 0;
    uint64_t size = 0;
    uint64_t locked = 0;
  };
  std::optional<Reported> LastReported() {
    const std::string text = vdktest::ReadText(Log());
    const std::regex line(R"(UpdateCameraStats key=A_0_\S+ start=\d+ end=(\d+) size=(\d+) locked_size=(\d+))");
    std::optional<Reported> last;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      last = Reported{std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3])};
    }
    return last;
  }
  // A statistics send brings what the handlers reported at the one before
  // it: move the clock past one send, wait until the handler has reported
  // what the test expects, then past the next send, which brings it.
  void TwoStatisticsSends(const std::function<bool(const Reported&)>& expected) {
    MoveClock(11000);
    ASSERT_TRUE(Eventually([&] {
      const auto last = LastReported();
      return last && expected(*last);
    }, kGuard)) << Tail();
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
  // A chunk writer for each MAC, starting five minutes back.
  std::vector<std::unique_ptr<ChunkWriter>> Writers(const std::vector<std::string>& macs) {
    std::vector<std::unique_ptr<ChunkWriter>> writers;
    const int64_t first = GetTimeMillis() - 300000;
    for (const std::string& mac : macs) {
      writers.push_back(std::make_unique<ChunkWriter>(*source_, chunks_->Path(), mac, 0, first));
    }
    return writers;
  }
  // Every camera has its container file.
  bool EveryCameraHasItsFile(size_t cameras) {
    return Eventually([&] {
      return Sql("SELECT count(DISTINCT \"cameraId\") FROM \"recordingFiles\" WHERE COALESCE(\"free\", false) = "
                 "false") == std::to_string(cameras);
    }, kGuard);
  }
  std::string Locked() {
    return Sql("SELECT bool_or(coalesce(\"locked\", false)) FROM \"recordingFiles\" WHERE \"cameraId\" = 'A'");
  }

  int64_t now_ = 0;  // the recorder's frozen clock
};

// Statistics reach the subscribers without filter and with [3] at each
// periodic send, with the appended stream's end and size; an audio-only
// chunk and one two hours old are refused at the answer; one starting
// before the stream's statistics is a lost recording that reaches the
// subscribers with [2] at the 60-s sends. [3] gets nothing else, [2] no
// statistics, an empty type list and [4] nothing at all. A second
// subscriber makes the first receive the statistics again but not the
// repeated state; a client that cancels is finished when the recorder sees
// the cancel, without being written to, while the others go on.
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
  ASSERT_NO_FATAL_FAILURE(
      TwoStatisticsSends([&](const Reported& r) { return r.end == static_cast<uint64_t>(sent.back().end); }));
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

  // An audio-only chunk and a chunk two hours old are refused at the
  // answer: the receiver keeps them, and no loss is reported for them. A
  // chunk that starts before the stream's statistics was answered OK and is
  // dropped by the stream: its own range is lost.
  FedChunk audio = writer_->Next();
  rec::RecordChunkRequest audio_request = MakeRequest("A", 0, audio, sequence_++);
  audio_request.mutable_track(0)->set_type(types::TRACK_TYPE_AUDIO);
  audio_request.mutable_track(0)->set_codec(types::CODEC_TYPE_AAC);
  EXPECT_EQ(SendRequestAsTaken(audio_request).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  ChunkWriter old(*source_, chunks_->Path(), kMac, 0, now_ - 7200000);
  const FedChunk stale = old.Next();
  EXPECT_EQ(SendAsTaken(stale).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Exists(audio.path) && Exists(stale.path));
  ChunkWriter before_stats(*source_, chunks_->Path(), kMac, 0, sent.front().start - 60000);
  const FedChunk early = before_stats.Next();
  ASSERT_TRUE(SendAsTaken(early).ok());
  ASSERT_TRUE(Eventually([&] { return !Exists(early.path); }, kGuard));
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
        {static_cast<uint64_t>(early.start), static_cast<uint64_t>(early.end)}};
    EXPECT_EQ(intervals, expected);
  }

  // A second subscriber: the statistics again for the first, the state
  // (with the id it already has) not.
  const Messages before = all->Messages();
  auto second = Subscribe(rec::NotificationsRequest());
  ASSERT_TRUE(second->WaitFor([](const Messages& m) { return CountOf(m, kStats) == 1 && CountOf(m, kState) == 1; }))
      << Tail();
  ASSERT_TRUE(all->WaitFor([&](const Messages& m) { return CountOf(m, kStats) == CountOf(before, kStats) + 1; }));

  // The stats subscriber cancels: the streaming call's done notification
  // finishes its idle call and unsubscribes it, so the statistics that the
  // next subscription brings do not reach it.
  const size_t stats_received = stats->Messages().size();
  stats->Cancel();
  EXPECT_EQ(stats->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually([&] { return StreamsDone() == 1; }, kGuard)) << Tail();
  ASSERT_TRUE(Eventually([&] { return CountInLogs("Client unsubscribes r_id=") == 1; }, kGuard)) << Tail();
  EXPECT_EQ(CountInLogs("<-# NotificationStrategy::OnCancelled Client has canceled the request; "
                        "issuing Finish"),
            1u);
  const size_t all_stats = CountOf(all->Messages(), kStats);
  auto third = Subscribe(rec::NotificationsRequest());
  ASSERT_TRUE(third->WaitFor([](const Messages& m) { return CountOf(m, kStats) == 1 && CountOf(m, kState) == 1; }))
      << Tail();
  ASSERT_TRUE(all->WaitFor([&](const Messages& m) { return CountOf(m, kStats) == all_stats + 1; })) << Tail();
  EXPECT_EQ(CountInLogs("Client unsubscribes r_id="), 1u);
  EXPECT_EQ(CountInLogs("Client has canceled the request"), 1u);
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

// SupportedFeatures answers the switches of the configuration whatever the
// client says. Two saved recordings over the stream lock its file and show
// in the statistics' locked size; an unknown well-formed id has nothing to
// release and is answered OK, a malformed one INVALID_ARGUMENT; removing
// both unlocks the file and brings the sizes back. DeleteRecording cuts the
// interval's frames out of the container as the reader sees it and is
// announced once to the [2] subscriber.
TEST_F(VdkClientCallsTest, DeletionAndSavedRecordingsChangeTheContainerTheLocksAndTheStatistics) {
  Config(R"({"feature": {"multipath": true, "case_manager": true}, "trace": {"camera_stats_update": 1}})");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  for (const char* who : {"", "console 4.1"}) {
    rec::SupportedFeaturesRequest request;
    request.set_client(who);
    rec::SupportedFeaturesResponse response;
    ASSERT_TRUE(Unary(&rec::RecordingAPI::Stub::SupportedFeatures, request, response).ok());
    EXPECT_EQ(std::vector<int>(response.features().begin(), response.features().end()), (std::vector<int>{1, 6}))
        << who;
  }

  auto changes = Subscribe(Filter({types::NOTIFICATION_TYPE_RECORDING_CHANGED}));
  auto losses = Subscribe(Filter({types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE}));
  auto stats = Subscribe(Filter({types::NOTIFICATION_TYPE_CAMERA_STATS}));
  const std::vector<FedChunk> sent = Record(8, *changes);
  ASSERT_TRUE(Eventually([&] { return LastEndIs(sent.back()); }, kGuard)) << Tail();
  ASSERT_EQ(Rows().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(FreezeClock());
  ASSERT_NO_FATAL_FAILURE(
      TwoStatisticsSends([&](const Reported& r) { return r.end == static_cast<uint64_t>(sent.back().end); }));
  ASSERT_TRUE(stats->WaitFor([&](const Messages& m) {
    const auto last = LastStatsOf(m, "A");
    return last && last->end_timestamp_wc() == static_cast<uint64_t>(sent.back().end);
  })) << Tail();
  const rec::CameraStats unlocked = *LastStatsOf(stats->Messages(), "A");
  EXPECT_EQ(unlocked.locked_recordings_size_bytes(), 0u);
  EXPECT_EQ(Locked(), "f");

  std::string first;
  std::string second;
  ASSERT_TRUE(AddSaved(sent[1].start, sent[2].end, first).ok()) << Tail();
  ASSERT_TRUE(AddSaved(sent[5].start, sent[5].start, second).ok()) << Tail();  // equal bounds
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
  EXPECT_EQ(Locked(), "t");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordings\""), "2");
  ASSERT_NO_FATAL_FAILURE(TwoStatisticsSends([](const Reported& r) { return r.locked > 0; }));
  ASSERT_TRUE(stats->WaitFor([&](const Messages& m) {
    const auto last = LastStatsOf(m, "A");
    return last && last->locked_recordings_size_bytes() > 0;
  })) << Tail();

  EXPECT_TRUE(RemoveSaved("0a1b2c3d-0000-4000-8000-000000000000").ok());
  for (const char* bad : {"", "../x"}) {
    const grpc::Status status = RemoveSaved(bad);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
    EXPECT_EQ(status.error_message(), "invalid document id") << bad;
  }
  EXPECT_EQ(Locked(), "t");
  ASSERT_TRUE(RemoveSaved(first).ok()) << Tail();
  EXPECT_EQ(Locked(), "t") << "the second saved recording still holds the file";
  ASSERT_TRUE(RemoveSaved(second).ok()) << Tail();
  EXPECT_EQ(Locked(), "f");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordings\""), "0");
  ASSERT_NO_FATAL_FAILURE(TwoStatisticsSends([](const Reported& r) { return r.locked == 0; }));
  ASSERT_TRUE(stats->WaitFor([&](const Messages& m) {
    const auto last = LastStatsOf(m, "A");
    return last && last->locked_recordings_size_bytes() == 0;
  })) << Tail();
  const rec::CameraStats back = *LastStatsOf(stats->Messages(), "A");
  EXPECT_EQ(back.recordings_size_bytes(), unlocked.recordings_size_bytes());
  EXPECT_EQ(back.end_timestamp_wc(), unlocked.end_timestamp_wc());

  // Chunks 3 and 4 go.
  rec::DeleteRecordingRequest deletion;
  deletion.set_camera_id("A");
  deletion.set_start_timestamp_wc(static_cast<uint64_t>(sent[3].start));
  deletion.set_end_timestamp_wc(static_cast<uint64_t>(sent[4].end));
  rec::DeleteRecordingResponse deleted;
  ASSERT_TRUE(Unary(&rec::RecordingAPI::Stub::DeleteRecording, deletion, deleted).ok()) << Tail();
  EXPECT_EQ(deleted.document_id_size(), 0);
  std::vector<kwel::mediaformats::testing::Bytes> expected;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i != 3 && i != 4) Append(expected, sent[i]);
  }
  EXPECT_EQ(Payloads(), expected);
  ASSERT_TRUE(losses->WaitFor([](const Messages& m) { return CountOf(m, kDeleted) > 0; })) << Tail();
  const Messages announced = losses->Messages();
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_EQ(announced[0].deleted_recording_notification().content_size(), 1);
  const rec::DeletedRecording& entry = announced[0].deleted_recording_notification().content(0);
  EXPECT_EQ(entry.camera_id(), "A");
  EXPECT_EQ(entry.channel(), types::STREAM_CHANNEL_HQ);
  EXPECT_EQ(entry.start_timestamp_wc(), static_cast<uint64_t>(sent[3].start));
  EXPECT_EQ(entry.end_timestamp_wc(), static_cast<uint64_t>(sent[4].end));
  ExpectOrderlyStop(0);
}

// MigrateTzrFilesToExternal on a recorder without SSD is accepted (OK) and
// MIGRATING is announced; the move finds nothing to move, and OPERATIONAL
// returns with it, not after the wait that follows moved files: a chunk
// sent 10 s later by the recorder's clock is answered OK and recorded.
TEST_F(VdkClientCallsTest, AMigrationWithNothingToMoveLeavesTheRecorderRecording) {
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  auto states = Subscribe(Filter({types::NOTIFICATION_TYPE_SERVICE_STATE_CHANGED}));
  const auto last_state = [](const Messages& messages) {
    return messages.empty() ? rec::SERVICE_STATE_UNSPECIFIED
                            : messages.back().service_state_changed().state_change(0).state();
  };
  ASSERT_TRUE(states->WaitFor([&](const Messages& m) { return last_state(m) == rec::SERVICE_STATE_OPERATIONAL; }));
  const size_t operational = states->Messages().size();
  ASSERT_NO_FATAL_FAILURE(FreezeClock());

  rec::MigrateTzrFilesToExternalRequest request;
  rec::MigrateTzrFilesToExternalResponse response;
  ASSERT_TRUE(Unary(&rec::RecordingAPI::Stub::MigrateTzrFilesToExternal, request, response).ok()) << Tail();
  ASSERT_TRUE(Eventually([&] { return CountInLogs("Migration is done, 0 files moved to external HDD") == 1; },
                         kGuard))
      << Tail();
  EXPECT_GE(CountInLogs("No SSD drive"), 1u);
  ASSERT_NO_FATAL_FAILURE(MoveClock(10000));
  const FedChunk chunk = writer_->Next();
  const grpc::Status sent = SendAsTaken(chunk);
  ASSERT_TRUE(sent.ok()) << "code " << static_cast<int>(sent.error_code()) << " " << sent.error_message() << Tail();
  EXPECT_TRUE(Eventually([&] { return LastEndIs(chunk); }, kGuard)) << Tail();
  // MIGRATING, then OPERATIONAL again (other state records, volume
  // figures, may come between).
  ASSERT_TRUE(states->WaitFor([&](const Messages& m) { return last_state(m) == rec::SERVICE_STATE_OPERATIONAL; }));
  std::vector<rec::ServiceState> changes;
  for (size_t i = operational; i < states->Messages().size(); ++i) {
    const auto state = states->Messages()[i].service_state_changed().state_change(0).state();
    if (changes.empty() || changes.back() != state) changes.push_back(state);
  }
  EXPECT_EQ(changes, (std::vector<rec::ServiceState>{rec::SERVICE_STATE_MIGRATING, rec::SERVICE_STATE_OPERATIONAL}));
  ExpectOrderlyStop(0);
}

// 64 cameras record a chunk a second each. A subscriber that never reads
// (on its own connection, with a narrow flow-control window) has its stream
// ended CANCELLED once its queue is full, while a reading subscriber gets
// every append and RecordChunk keeps its rate; the recorder's resident size
// stays flat. The stalled client then subscribes again and is served the
// statistics and the state.
TEST_F(VdkClientCallsTest, AStalledSubscriberIsCancelledWhileSixtyFourCamerasRecord) {
  constexpr int kCameras = 64;
  const Cameras cameras = AddCameras(kCameras, "C", "10");
  const std::vector<std::string>& ids = cameras.ids;
  const std::vector<std::string>& macs = cameras.macs;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  auto reading = Subscribe(Filter({types::NOTIFICATION_TYPE_RECORDING_CHANGED}));
  auto narrow = rec::RecordingAPI::NewStub(vdktest::NarrowChannel(address_));
  auto stalled = Subscribe(rec::NotificationsRequest(), narrow.get(), false);

  std::vector<std::unique_ptr<ChunkWriter>> writers = Writers(macs);
  using Clock = PacedFeed::Clock;
  PacedFeed feed(address_, ids, writers, 4);

  // Warmed up: every camera has its file.
  ASSERT_TRUE(EveryCameraHasItsFile(kCameras)) << Tail();
  const Clock::time_point warm = Clock::now();
  const int64_t rss_before = vdktest::ResidentKib(vdk_->Pid());
  LogFollower overflow(Log(), "queue full (1024 messages or 32 MiB), ending the stream");
  const bool hit = Eventually([&] { return overflow.Count() > 0; }, 150s);
  const Clock::time_point hit_at = Clock::now();
  if (!hit) {
    feed.Stop(0);
    FAIL() << "the stalled subscriber's queue never filled" << Tail();
  }
  // Six more rounds after the bound was hit.
  feed.Stop(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(hit_at - feed.Begin()).count()) + 7);
  const int64_t rss_after = vdktest::ResidentKib(vdk_->Pid());
  ASSERT_EQ(feed.Failures(), 0) << Tail();

  // Chunks answered per second in the seconds before the bound (after the
  // warm-up) and after it.
  const double before = feed.Rate(warm, hit_at);
  const double after = feed.Rate(hit_at, feed.LastAnswer(hit_at));
  std::printf("RecordChunk: %.1f chunks/s before the bound, %.1f after; vdk RSS %lld KiB before, %lld KiB after\n",
              before, after, static_cast<long long>(rss_before), static_cast<long long>(rss_after));
  EXPECT_GT(before, kCameras * 0.5);
  EXPECT_GT(after, before * 0.8);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer's quarantine keeps freed memory resident: under
  // it the figures are only printed.)
  EXPECT_LT(rss_after, rss_before + 64 * 1024) << "KiB";
#endif

  // The stalled stream was ended by the recorder; the reading one has
  // every camera's last append.
  stalled->StartReading();
  EXPECT_EQ(stalled->WaitForEnd(kGuard).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(overflow.Count(), 1u);
  const std::vector<std::vector<uint64_t>> ends = feed.Ends();
  ASSERT_TRUE(reading->WaitFor([&](const Messages& messages) { return EveryAppendSeen(messages, ids, ends); }, kGuard))
      << Tail();

  // Subscribed again: the statistics of every stream and the state.
  auto again = Subscribe(rec::NotificationsRequest(), narrow.get());
  ASSERT_TRUE(again->WaitFor([](const Messages& m) { return CountOf(m, kStats) >= 1 && CountOf(m, kState) >= 1; }))
      << Tail();
  for (const auto& message : again->Messages()) {
    if (message.has_camera_stats()) {
      EXPECT_GE(message.camera_stats().stats_size(), kCameras);
      break;
    }
  }
  ExpectOrderlyStop(0);
}

// A thousand Notifications streams whose clients never read (raw HTTP/2,
// a stream window of 0, fifty connections) while eight cameras record: the
// budget of all subscribers ends the streams that hold the most, so the
// recorder's resident size stays bounded and every chunk is still recorded
// and announced to a client that reads; once the stalled clients have gone
// the memory goes back to the system.
TEST_F(VdkClientCallsTest, AThousandStalledStreamsKeepTheRecordersMemoryBoundedWhileEightCamerasRecord) {
  constexpr int kCameras = 8;
  constexpr size_t kStreams = 1000;
  constexpr size_t kConnections = 50;
  constexpr int kRounds = 15;  // seconds of recording with the streams open
  const Cameras cameras = AddCameras(kCameras, "C", "10");
  const std::vector<std::string>& ids = cameras.ids;
  const std::vector<std::string>& macs = cameras.macs;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  auto reading = Subscribe(Filter({types::NOTIFICATION_TYPE_RECORDING_CHANGED}));
  std::vector<std::unique_ptr<ChunkWriter>> writers = Writers(macs);
  PacedFeed feed(address_, ids, writers, 2);
  ASSERT_TRUE(EveryCameraHasItsFile(kCameras)) << Tail();
  const int64_t rss_start = vdktest::ResidentKib(vdk_->Pid());

  LogFollower subscribed(Log(), "<-# RequestDispatcher::SubscribeNotification id=");
  const size_t before = subscribed.Count();
  vdktest::StalledStreams stalled(address_);
  ASSERT_TRUE(stalled.Open(vdktest::StalledStreams::kNotifications, rec::NotificationsRequest().SerializeAsString(),
                           kStreams, kConnections))
      << stalled.Error();
  ASSERT_TRUE(Eventually([&] { return subscribed.Count() >= before + kStreams; }, kGuard)) << Tail();
  // The cameras record on with the streams open; the largest resident size
  // seen meanwhile counts.
  const auto opened = PacedFeed::Clock::now();
  int64_t rss_peak = 0;
  while (PacedFeed::Clock::now() < opened + std::chrono::seconds(kRounds)) {
    rss_peak = std::max(rss_peak, vdktest::ResidentKib(vdk_->Pid()));
    std::this_thread::sleep_for(100ms);
  }
  feed.Stop(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(PacedFeed::Clock::now() -
                                                                              feed.Begin()).count()) + 1);
  rss_peak = std::max(rss_peak, vdktest::ResidentKib(vdk_->Pid()));
  ASSERT_EQ(feed.Failures(), 0) << Tail();
  const std::vector<std::vector<uint64_t>> ends = feed.Ends();
  ASSERT_TRUE(reading->WaitFor([&](const Messages& messages) { return EveryAppendSeen(messages, ids, ends); }, kGuard))
      << Tail();

  // The clients go; within 30 s the memory is back near where it started.
  stalled.Close();
  const auto closed = PacedFeed::Clock::now();
  int64_t rss_end = 0;
  const bool back = Eventually([&] {
    rss_end = vdktest::ResidentKib(vdk_->Pid());
    return rss_end <= rss_start + 50 * 1024;
  }, 30s);
  const double after = std::chrono::duration<double>(PacedFeed::Clock::now() - closed).count();
  std::printf("vdk RSS with %zu stalled streams: %lld KiB at the start, %lld KiB at most, %lld KiB %.1f s after the "
              "clients closed; %zu chunks recorded\n",
              kStreams, static_cast<long long>(rss_start), static_cast<long long>(rss_peak),
              static_cast<long long>(rss_end), after, feed.Answered());
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer's quarantine keeps freed memory resident: under
  // it the figures are only printed.)
  EXPECT_LT(rss_peak, 300 * 1024) << "KiB";
  EXPECT_TRUE(back) << rss_end << " KiB, from " << rss_start << " KiB";
#else
  (void)back;
#endif
  ExpectOrderlyStop(0);
}

// Client texts take bounded single lines in every log file, rotated ones
// included, with every trace on: a megabyte in each text of the calls
// (camera ids naming no camera, and with camera A, which records, the texts
// that go on with it: stream name, path, interval and event ids; the
// document and snapshot ids, the MAC of a stored snapshot, the client's
// name, a notification filter), and an event whose interval id holds a
// line break with a forged line behind it.
TEST_F(VdkClientCallsTest, ClientTextsTakeBoundedSingleLines) {
  Config(R"({"trace": {"transcoder": 1, "stream_manager": 1, "recording_service": 1, "camera_manager": 1,
             "file_manager": 1, "db": 1, "heavy_task_handler": 1, "housekeeper": 1, "requesthandler": 1,
             "requestdispatcher": 1, "camera_stats_update": 1, "lost_recordings_update": 1,
             "notification": 1}})");
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const std::string huge(size_t{1} << 20, 'Q');
  rec::NotificationsRequest filtered;
  filtered.mutable_filter()->set_camera_id(huge);
  auto watcher = Subscribe(filtered);
  const FedChunk first = writer_->Next();
  ASSERT_TRUE(SendAsTaken(first).ok());
  ASSERT_TRUE(Eventually([&] { return LastEndIs(first); }, kGuard)) << Tail();

  // No such camera: refused, the id cut in the answer as in the lines.
  const grpc::Status refused = feeder_->Send(MakeRequest(huge, 0, writer_->Next(), sequence_++));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << refused.error_message();
  EXPECT_LT(refused.error_message().size(), size_t{1024});
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), "...(1048576 bytes)", kGuard)) << Tail();
  // Refused before the chunk file is looked at.
  rec::RecordChunkRequest named = MakeRequest("A", 0, first, sequence_++);
  named.set_stream_name(huge);
  EXPECT_FALSE(feeder_->Send(named).ok());
  rec::RecordChunkRequest placed = MakeRequest("A", 0, first, sequence_++);
  placed.set_path(huge);
  EXPECT_FALSE(feeder_->Send(placed).ok());

  // Each call answers; what it logs on the way is what the files are
  // checked for.
  for (const std::string& camera : {huge, std::string("A")}) {
    SCOPED_TRACE(camera.size());
    rec::RecordChunkErrorRequest error;
    error.set_camera_id(camera);
    error.set_stream_name(huge);
    error.set_path(huge);
    rec::RecordChunkErrorResponse error_answer;
    EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::RecordChunkError, error, error_answer).ok());

    rec::RecordEventRequest event;
    event.set_camera_id(camera);
    event.set_interval_id(huge);
    rec::RecordEventResponse event_answer;
    (void)Unary(&rec::RecordingAPI::Stub::RecordEvent, event, event_answer);  // refused without the camera

    rec::AddSavedRecordingRequest saved;
    saved.set_camera_id(camera);
    saved.set_event_id(huge);
    saved.set_start_timestamp(static_cast<uint64_t>(first.start));
    saved.set_end_timestamp(static_cast<uint64_t>(first.end));
    rec::AddSavedRecordingResponse saved_answer;
    (void)Unary(&rec::RecordingAPI::Stub::AddSavedRecording, saved, saved_answer);
  }
  // Taken while the service is operational, and handed to a heavy-task
  // thread whatever the camera.
  rec::DeleteRecordingRequest deletion;
  deletion.set_camera_id(huge);
  deletion.set_start_timestamp_wc(static_cast<uint64_t>(first.start));
  deletion.set_end_timestamp_wc(static_cast<uint64_t>(first.end));
  rec::DeleteRecordingResponse deleted;
  (void)Unary(&rec::RecordingAPI::Stub::DeleteRecording, deletion, deleted);
  EXPECT_EQ(RemoveSaved(huge).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  rec::SupportedFeaturesRequest features;
  features.set_client(huge);
  rec::SupportedFeaturesResponse features_answer;
  EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::SupportedFeatures, features, features_answer).ok());
  rec::GenerateSnapshotsRequest generate;
  auto* parameter = generate.add_parameters();
  parameter->set_camera_id(huge);
  parameter->set_channel(types::STREAM_CHANNEL_HQ);
  parameter->mutable_image()->set_timestamp_wc(static_cast<uint64_t>(first.start));
  parameter->mutable_image()->set_format(types::IMAGE_FORMAT_JPEG);
  rec::GenerateSnapshotsResponse generated;
  EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::GenerateSnapshots, generate, generated).ok());
  const auto jpegs = kwel::mediaformats::testing::MakeJpegs(dir_.Path(), 1);
  ASSERT_EQ(jpegs.size(), 1u);
  rec::StoreSnapshotsRequest store;
  store.add_parameters()->set_mac(huge);
  store.mutable_parameters(0)->set_snapshot(std::string(jpegs[0].begin(), jpegs[0].end()));
  rec::StoreSnapshotsResponse stored;
  EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::StoreSnapshots, store, stored).ok());
  // A bare text, and one in the form "<MAC>-<tsid>" of the ids handed out.
  const std::vector<std::string> ids = {huge, huge + "-1"};
  rec::DeleteSnapshotsRequest deletes;
  rec::AddSavedSnapshotsRequest saves;
  rec::RemoveSavedSnapshotsRequest unsaves;
  for (const std::string& id : ids) deletes.add_ids(id), saves.add_ids(id), unsaves.add_ids(id);
  rec::DeleteSnapshotsResponse deletes_answer;
  rec::AddSavedSnapshotsResponse saves_answer;
  rec::RemoveSavedSnapshotsResponse unsaves_answer;
  EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::DeleteSnapshots, deletes, deletes_answer).ok());
  EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::AddSavedSnapshots, saves, saves_answer).ok());
  EXPECT_TRUE(Unary(&rec::RecordingAPI::Stub::RemoveSavedSnapshots, unsaves, unsaves_answer).ok());

  // Last on camera A's handler: once it is logged, the handler has done
  // what came before it.
  const std::string forged = "2026-01-01T00:00:00.000Z F vdk_main  - forged";
  rec::RecordEventRequest event;
  event.set_camera_id("A");
  event.set_interval_id("door\n" + forged);
  rec::RecordEventResponse answer;
  ASSERT_TRUE(Unary(&rec::RecordingAPI::Stub::RecordEvent, event, answer).ok());
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), "interval_id='door", kGuard)) << Tail();
  watcher.reset();
  ExpectOrderlyStop(0);

  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("logs"))) {
    const std::string file = entry.path().string();
    SCOPED_TRACE(file);
    ++files;
    const std::string text = vdktest::ReadText(file);
    EXPECT_FALSE(text.empty());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Well within the log writer's cut at 16 KiB: a line near that would
      // hold a client text that was not escaped.
      EXPECT_LT(line.size(), size_t{4096}) << line.substr(0, 200);
      EXPECT_NE(line.rfind(forged, 0), 0u) << "a line forged by the client";
    }
    EXPECT_EQ(text.find(std::string(300, 'Q')), std::string::npos);
  }
  EXPECT_GE(files, 4u);  // main, start-up, file-system and error logs at least
  const std::string main = vdktest::ReadText(Log());
  EXPECT_NE(main.find("interval_id='door\\x0a" + forged + "'"), std::string::npos) << Tail();
  EXPECT_NE(main.find(std::string(200, 'Q') + "...(1048576 bytes)"), std::string::npos);
}

// SIGTERM while 400 saved-recording, deletion and snapshot calls wait for
// their heavy-task answers, five times over on the same database: the
// recorder ends in order with 0 each time, every call is answered, and a
// chunk sent once the stop has begun is answered UNAVAILABLE "recorder
// stopping", which the receiver sends again to the next recorder. Only a
// chunk that comes once the server is shutting down (the calls in flight may
// all be answered by then) never reaches the recorder, and gRPC answers it.
TEST_F(VdkClientCallsTest, AStopWithHundredsOfAnswersPendingEndsInOrderEveryTime) {
  constexpr int kRounds = 5;
  constexpr int kCalls = 400;
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();
  const FedChunk first = writer_->Next();
  ASSERT_TRUE(SendAsTaken(first).ok());
  ASSERT_TRUE(Eventually([&] { return LastEndIs(first); }, kGuard)) << Tail();

  rec::AddSavedRecordingRequest save;
  save.set_camera_id("A");
  save.set_start_timestamp(static_cast<uint64_t>(first.start));
  save.set_end_timestamp(static_cast<uint64_t>(first.end));
  rec::DeleteRecordingRequest deletion;  // before the recording: nothing to cut
  deletion.set_camera_id("A");
  deletion.set_start_timestamp_wc(static_cast<uint64_t>(first.start - 60000));
  deletion.set_end_timestamp_wc(static_cast<uint64_t>(first.start - 30000));
  rec::DeleteSnapshotsRequest snapshots;
  snapshots.add_ids(std::string(kMac) + "-1");
  rec::AddSavedSnapshotsRequest saved_snapshots;
  saved_snapshots.add_ids(std::string(kMac) + "-1");
  const std::vector<std::pair<std::string, const google::protobuf::Message*>> kinds = {
      {"AddSavedRecording", &save},
      {"DeleteRecording", &deletion},
      {"AddSavedRecording", &save},
      {"DeleteRecording", &deletion},
      {"DeleteSnapshots", &snapshots},
      {"AddSavedSnapshots", &saved_snapshots}};
  const std::string taken = "#-> AddSavedRecordingStrategy::Process ";
  const std::string stopping = "################## Shutting down VDK ##################";
  const std::string begun = "RecordingService::ShutDown Answering calls in flight...";
  const std::string server_shuts = "RecordingService::ShutDown Shutting down server...";
  const std::string refused = "RecordChunkStrategy::recordChunk Stopping: answered UNAVAILABLE";
  const std::string done = "################## VDK DONE ##################";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(StartAgain()) << Tail();
    }
    const size_t taken_before = CountInLogs(taken);
    CallsInFlight calls(feeder_->Channel());
    for (int i = 0; i < kCalls; ++i) calls.Start(kinds[i % kinds.size()].first, *kinds[i % kinds.size()].second);
    calls.Answers();
    // Stopped while the heavy-task threads still work on most of them.
    ASSERT_TRUE(Eventually([&] { return CountInLogs(taken) >= taken_before + 20; }, kGuard)) << Tail();
    const size_t dones = CountInLogs(done);
    const size_t begins = CountInLogs(begun);
    vdk_->Signal(SIGTERM);
    ASSERT_TRUE(Eventually([&] { return CountInLogs(begun) > begins; }, kGuard)) << Tail();
    const grpc::Status late = Send(writer_->Next());
    const std::string late_back = LogStamp(std::chrono::system_clock::now());
    EXPECT_EQ(vdk_->Wait(), 0) << Tail() << vdk_->Stderr();
    // Each start begins a new main log: this stop is at its end.
    const std::string main = vdktest::ReadText(Log());
    const std::string stop = main.substr(std::min(main.rfind(stopping), main.size()));
    ASSERT_NE(StampOf(stop, server_shuts), "") << stop;
    if (stop.find(refused) != std::string::npos) {
      // Taken while the server still served: refused, never cancelled.
      EXPECT_EQ(late.error_code(), grpc::StatusCode::UNAVAILABLE) << late.error_message();
      EXPECT_EQ(late.error_message(), "recorder stopping");
    } else {
      // Never taken: it came once the server was shutting down, and only
      // gRPC's answers for a server going away can have come back.
      EXPECT_TRUE(late.error_code() == grpc::StatusCode::CANCELLED ||
                  late.error_code() == grpc::StatusCode::UNAVAILABLE)
          << late.error_code() << " " << late.error_message();
      EXPECT_NE(late.error_message(), "recorder stopping");
      EXPECT_GE(late_back, StampOf(stop, server_shuts)) << late.error_message() << "\n" << stop;
    }
    EXPECT_EQ(CountInLogs(done), dones + 1) << Tail();
    EXPECT_EQ(vdktest::ReadText(dir_.File("logs/vdk.crash.log")).find("sig:"), std::string::npos);
    const std::map<grpc::StatusCode, size_t> codes = calls.Finish();
    size_t answered = 0;
    std::string seen;
    for (const auto& [code, count] : codes) {
      answered += count;
      seen += " " + std::to_string(code) + ":" + std::to_string(count);
    }
    EXPECT_EQ(answered, static_cast<size_t>(kCalls)) << seen;
    EXPECT_EQ(codes.count(grpc::StatusCode::DEADLINE_EXCEEDED), 0u) << seen;
    std::cout << "round " << round << " answers (code:count):" << seen << "; the chunk sent during the stop: " << late.error_message() << std::endl;
  }
}

}  // namespace
}  // namespace qv::vdk
