// The saved-recording and migration strategies over gRPC on loopback in
// front of the real dispatcher with its pools, on a scratch database: a
// camera's chunk recorded through RecordChunk, saved recordings that lock
// its file, a migration request accepted once, and completions that come
// back after the service has shut down.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/readerkwel.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "support/filemanagertesting.h"
#include "support/foreignlock.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/recorderfixture.h"
#include "support/servedrecording.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
using vdktest::NotificationClient;

constexpr int64_t kNow = 1700000000000;
constexpr auto kGuard = 60s;  // against hangs only

class StrategiesOnDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    SetTime(kNow * 1000000, true);
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_strategies");
    // The NVR row, as on a console: the start-up's camera refresh reads it, and
    // takes chunks only after a read of the camera list.
    qv::test::AdminQuery("INSERT INTO nvrs (id, \"recordingRetentionDurationMs\") VALUES ('nvr', 604800000)",
                         scratch_->Name());
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    saved_path_ = config->path;
    config->path = chunks_->Path();
    RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), pool_);
    RequestDispatcher::Create();
    dispatcher_ = RequestDispatcher::GetInstance();
  }
  void TearDown() override {
    served_.reset();
    dispatcher_->Stop();
    dispatcher_->Join();
    RequestDispatcher::Destroy();
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
    env_.reset();
    chunks_.reset();
    pool_.reset();
    scratch_.reset();
    SetTime(0, false);
  }
  bool WithStorage() {
    qv::test::StorageTestEnv::Options options;
    options.file_size = 2 * 1048576;
    env_ = std::make_unique<qv::test::StorageTestEnv>(options);
    return !env_->Unavailable() && env_->Ok();
  }
  // The pools, the housekeeper's volumes set up, then (recording) the
  // recording state; then the service.
  void Start(bool recording) {
    dispatcher_->StartPools(1, 1);
    ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*dispatcher_->GetHousekeeper(), [] {}));
    if (recording) {
      ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(*dispatcher_->GetHousekeeper(), ServiceState::OPERATIONAL));
      // The housekeeper's own start-up runs on; chunks are taken once it
      // ends.
      ASSERT_TRUE(test::WaitForCapturedLine("Startup is successful", kGuard));
    }
    served_ = std::make_unique<vdktest::ServedRecording>();
    ASSERT_TRUE(served_->Ok());
  }
  void SetupCamera(const std::string& id, const std::string& mac) {
    auto camera = std::make_shared<qv::Camera>();
    camera->id = id;
    camera->mac = mac;
    camera->has_channel_hq = true;
    if (env_) camera->recording_path = env_->Main().video_path;
    // As the housekeeper's start-up fills it from the database.
    qv::CameraMacMap::GetInstance().Set(id, mac);
    dispatcher_->SetupCamera(camera, *camera, {});
  }
  grpc::Status RecordChunk(const std::string& camera_id, const pipelinetest::Chunk& chunk) {
    rec::RecordChunkRequest request;
    request.set_camera_id(camera_id);
    request.set_channel(types::STREAM_CHANNEL_HQ);
    request.set_stream_name("s0");
    request.set_path(chunk.path);
    rec::Track* track = request.add_track();
    track->set_type(types::TRACK_TYPE_VIDEO);
    track->set_codec(types::CODEC_TYPE_H264);
    track->set_start_timestamp_wc(static_cast<uint64_t>(chunk.start));
    track->set_end_timestamp_wc(static_cast<uint64_t>(chunk.end));
    grpc::ClientContext context;
    rec::RecordChunkResponse response;
    return served_->Stub().RecordChunk(&context, request, &response);
  }
  grpc::Status AddSaved(const std::string& camera_id, uint64_t start, uint64_t end, std::string& id) {
    rec::AddSavedRecordingRequest request;
    request.set_camera_id(camera_id);
    request.set_start_timestamp(start);
    request.set_end_timestamp(end);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    rec::AddSavedRecordingResponse response;
    const grpc::Status status = served_->Stub().AddSavedRecording(&context, request, &response);
    id = response.document_id();
    return status;
  }
  grpc::Status Migrate(std::chrono::milliseconds deadline = kGuard) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    rec::MigrateTzrFilesToExternalResponse response;
    return served_->Stub().MigrateTzrFilesToExternal(&context, rec::MigrateTzrFilesToExternalRequest(), &response);
  }
  grpc::Status RemoveSaved(const std::string& id) {
    rec::RemoveSavedRecordingRequest request;
    request.set_document_id(id);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    rec::RemoveSavedRecordingResponse response;
    return served_->Stub().RemoveSavedRecording(&context, request, &response);
  }
  // The file of the first change announced with this end (a file's
  // creation and each append are changes); "" when none came.
  static std::string PathOfChangeEndingAt(NotificationClient& client, int64_t end) {
    for (size_t n = 1; client.WaitForCount(n); ++n) {
      const rec::NotificationsResponse message = client.Messages()[n - 1];
      if (message.changed_recording().content_size() == 0) continue;
      const rec::ChangedRecordingFile& change = message.changed_recording().content(0);
      if (change.end_timestamp_wc() == static_cast<uint64_t>(end)) return change.path();
    }
    return "";
  }
  // Two chunks of camera "A" recorded into one file, whose path the change
  // announced with the second chunk's end gives; "" when none came.
  struct TwoChunks {
    pipelinetest::Chunk first;
    pipelinetest::Chunk second;
    std::string path;
  };
  TwoChunks RecordTwoChunks(NotificationClient& client) {
    TwoChunks chunks{chunks_->Write(kNow - 5000, kNow - 4001), chunks_->Write(kNow - 4000, kNow - 3001), ""};
    if (RecordChunk("A", chunks.first).ok() && RecordChunk("A", chunks.second).ok()) {
      chunks.path = PathOfChangeEndingAt(client, chunks.second.end);
    }
    return chunks;
  }
  // Their payloads once the first chunk's frames from start on are cut.
  static std::vector<kwel::mediaformats::testing::Bytes> PayloadsAfterCut(const TwoChunks& chunks, int64_t start) {
    std::vector<kwel::mediaformats::testing::Bytes> payloads;
    for (const auto& frame : chunks.first.frames) {
      if (frame.wallClock < start) payloads.push_back(frame.payload);
    }
    for (const auto& frame : chunks.second.frames) payloads.push_back(frame.payload);
    return payloads;
  }
  grpc::Status DeleteRecording(const std::string& camera_id, int64_t start, int64_t end) {
    rec::DeleteRecordingRequest request;
    request.set_camera_id(camera_id);
    request.set_start_timestamp_wc(static_cast<uint64_t>(start));
    request.set_end_timestamp_wc(static_cast<uint64_t>(end));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    rec::DeleteRecordingResponse response;
    return served_->Stub().DeleteRecording(&context, request, &response);
  }
  // The payloads of every frame of a container file, as the reader sees them.
  static std::vector<kwel::mediaformats::testing::Bytes> Payloads(const std::string& path) {
    std::vector<kwel::mediaformats::testing::Bytes> payloads;
    int32_t result = 0;
    auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
    if (!reader) return payloads;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      payloads.push_back(kwel::mediaformats::testing::PayloadOf(*frame));
    }
    return payloads;
  }
  std::string Sql(const std::string& query) { return qv::test::AdminValue(query, scratch_->Name()); }

  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::string saved_path_;
  RequestDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<vdktest::ServedRecording> served_;
};

TEST_F(StrategiesOnDispatcherTest, SavedRecordingsGetFreshIdsAndLockTheCoveredFile) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  Start(true);
  SetupCamera("A", "AABBCCDDEE01");
  rec::NotificationsRequest changes;
  changes.mutable_filter()->add_types(types::NOTIFICATION_TYPE_RECORDING_CHANGED);
  NotificationClient client(served_->Stub(), changes);
  ASSERT_TRUE(test::WaitForCapturedLine(" OK observers_size=1", kGuard));
  const pipelinetest::Chunk chunk = chunks_->Write(kNow - 5000, kNow - 4001);
  ASSERT_TRUE(RecordChunk("A", chunk).ok());
  ASSERT_TRUE(client.WaitForCount(1));
  const rec::ChangedRecordingFile file = client.Messages()[0].changed_recording().content(0);
  EXPECT_EQ(file.camera_id(), "A");
  EXPECT_EQ(file.channel(), types::STREAM_CHANNEL_HQ);
  EXPECT_EQ(file.stream_type(), types::STREAM_TYPE_ROTATING);
  ASSERT_FALSE(file.path().empty());
  // The camera's one recording file.
  const std::string locked = "SELECT bool_or(coalesce(\"locked\", false)) FROM \"recordingFiles\" WHERE "
                             "\"cameraId\" = 'A'";
  EXPECT_EQ(Sql(locked), "f");
  // The first message announces the file's creation; its row covers the
  // chunk once the append has written the end.
  ASSERT_TRUE(vdktest::Eventually(
      [&] {
        return Sql("SELECT count(*) FROM \"recordingFiles\" WHERE \"cameraId\" = 'A' AND \"end\" >= " +
                   std::to_string(kNow - 4001)) == "1";
      },
      kGuard));

  std::string first;
  std::string second;
  // Equal bounds are an interval.
  ASSERT_TRUE(AddSaved("A", kNow - 4500, kNow - 4500, first).ok());
  ASSERT_TRUE(AddSaved("A", kNow - 5000, kNow - 4001, second).ok());
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');  // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant 10
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordingFiles\" WHERE \"savedRecordingId\" = '" + id + "'"), "1");
  }
  EXPECT_EQ(Sql(locked), "t");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordings\""), "2");
  // Released one by one: the file stays locked while one of them keeps it.
  EXPECT_TRUE(RemoveSaved(first).ok());
  EXPECT_EQ(Sql(locked), "t");
  EXPECT_TRUE(RemoveSaved(second).ok());
  EXPECT_EQ(Sql(locked), "f");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordingFiles\""), "0");

  // A camera the handler does not know: error 6, no id.
  std::string none;
  EXPECT_EQ(AddSaved("B", kNow - 5000, kNow, none).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(none, "");
}

TEST_F(StrategiesOnDispatcherTest, DeleteRecordingCutsTheIntervalOutOfTheContainer) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  Start(true);
  SetupCamera("A", "AABBCCDDEE01");
  rec::NotificationsRequest request;
  request.mutable_filter()->add_types(types::NOTIFICATION_TYPE_RECORDING_CHANGED);
  request.mutable_filter()->add_types(types::NOTIFICATION_TYPE_RECORDING_UNAVAILABLE);
  NotificationClient client(served_->Stub(), request);
  ASSERT_TRUE(test::WaitForCapturedLine(" OK observers_size=1", kGuard));
  const TwoChunks chunks = RecordTwoChunks(client);
  const pipelinetest::Chunk& first = chunks.first;
  const std::string& path = chunks.path;
  ASSERT_FALSE(path.empty());
  const size_t changes = client.Messages().size();
  ASSERT_EQ(Payloads(path).size(), first.frames.size() + chunks.second.frames.size());

  // The later part of the first chunk (the database knows the file's end
  // only up to it: the end is written at most once per update interval).
  const int64_t start = first.start + 500;
  rec::DeleteRecordingRequest deletion;
  deletion.set_camera_id("A");
  deletion.set_start_timestamp_wc(static_cast<uint64_t>(start));
  deletion.set_end_timestamp_wc(static_cast<uint64_t>(first.end));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kGuard);
  rec::DeleteRecordingResponse response;
  ASSERT_TRUE(served_->Stub().DeleteRecording(&context, deletion, &response).ok());
  EXPECT_EQ(response.document_id_size(), 0);
  const auto expected = PayloadsAfterCut(chunks, start);
  ASSERT_LT(expected.size(), first.frames.size() + chunks.second.frames.size());
  EXPECT_EQ(Payloads(path), expected);

  // The deletion is announced once, after the changes.
  ASSERT_TRUE(client.WaitForCount(changes + 1));
  std::vector<NotificationClient::Response> deleted;
  for (const auto& message : client.Messages()) {
    if (message.has_deleted_recording_notification()) deleted.push_back(message);
  }
  ASSERT_EQ(deleted.size(), 1u);
  ASSERT_EQ(deleted[0].deleted_recording_notification().content_size(), 1);
  const rec::DeletedRecording& entry = deleted[0].deleted_recording_notification().content(0);
  EXPECT_EQ(entry.camera_id(), "A");
  EXPECT_EQ(entry.channel(), types::STREAM_CHANNEL_HQ);
  EXPECT_EQ(entry.start_timestamp_wc(), static_cast<uint64_t>(start));
  EXPECT_EQ(entry.end_timestamp_wc(), static_cast<uint64_t>(first.end));
}

// Another process holds the file while a deletion would cut it: the client
// is told it failed and the frames stay; the same request once the lock is
// gone cuts them and answers OK.
TEST_F(StrategiesOnDispatcherTest, ADeletionThatMeetsAForeignLockFailsUntilARetryCuts) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  Start(true);
  SetupCamera("A", "AABBCCDDEE01");
  rec::NotificationsRequest request;
  request.mutable_filter()->add_types(types::NOTIFICATION_TYPE_RECORDING_CHANGED);
  NotificationClient client(served_->Stub(), request);
  ASSERT_TRUE(test::WaitForCapturedLine(" OK observers_size=1", kGuard));
  const TwoChunks chunks = RecordTwoChunks(client);
  ASSERT_FALSE(chunks.path.empty());
  const auto recorded = Payloads(chunks.path);
  ASSERT_EQ(recorded.size(), chunks.first.frames.size() + chunks.second.frames.size());

  const int64_t start = chunks.first.start + 500;
  {
    qv::test::ForeignLock lock(chunks.path, false, 30);
    ASSERT_TRUE(lock.Held());
    EXPECT_EQ(DeleteRecording("A", start, chunks.first.end).error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_EQ(Payloads(chunks.path), recorded);

  ASSERT_TRUE(DeleteRecording("A", start, chunks.first.end).ok());
  EXPECT_EQ(Payloads(chunks.path), PayloadsAfterCut(chunks, start));
}

// A removal queued behind a deletion (of another camera's content) that
// waits for a file another process has locked: the client gives up
// meanwhile; the removal still runs, and its completion answers the
// cancelled call CANCELLED.
TEST_F(StrategiesOnDispatcherTest, ARemovalCancelledWhileQueuedIsAnsweredCancelledWhenItEnds) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  Start(true);
  SetupCamera("A", "AABBCCDDEE01");
  SetupCamera("B", "AABBCCDDEE02");
  rec::NotificationsRequest changes;
  changes.mutable_filter()->add_types(types::NOTIFICATION_TYPE_RECORDING_CHANGED);
  changes.mutable_filter()->set_camera_id("B");
  NotificationClient client(served_->Stub(), changes);
  ASSERT_TRUE(test::WaitForCapturedLine(" OK observers_size=1", kGuard));
  const pipelinetest::Chunk saved = chunks_->Write(kNow - 5000, kNow - 4001);
  const pipelinetest::Chunk other = chunks_->Write(kNow - 5000, kNow - 4001);
  ASSERT_TRUE(RecordChunk("A", saved).ok());
  ASSERT_TRUE(RecordChunk("B", other).ok());
  std::string path;
  for (size_t n = 1; path.empty() && client.WaitForCount(n); ++n) {
    const rec::NotificationsResponse message = client.Messages()[n - 1];
    if (message.changed_recording().content_size() == 1) path = message.changed_recording().content(0).path();
  }
  ASSERT_FALSE(path.empty());
  std::string id;
  ASSERT_TRUE(AddSaved("A", saved.start, saved.end, id).ok());
  ASSERT_EQ(Sql("SELECT count(*) FROM \"savedRecordingFiles\""), "1");

  qv::test::ForeignLock lock(path, false, 30);
  ASSERT_TRUE(lock.Held());
  grpc::Status deleted;
  std::thread deletion([&] {
    rec::DeleteRecordingRequest request;
    request.set_camera_id("B");
    request.set_start_timestamp_wc(static_cast<uint64_t>(other.start + 500));
    request.set_end_timestamp_wc(static_cast<uint64_t>(other.end));
    grpc::ClientContext context;
    rec::DeleteRecordingResponse response;
    deleted = served_->Stub().DeleteRecording(&context, request, &response);
  });
  ASSERT_TRUE(test::WaitForCapturedLine("FileManager::DeleteContentFromFile", kGuard));
  grpc::ClientContext context;
  grpc::Status removed;
  std::thread removal([&] {
    rec::RemoveSavedRecordingRequest request;
    request.set_document_id(id);
    rec::RemoveSavedRecordingResponse response;
    removed = served_->Stub().RemoveSavedRecording(&context, request, &response);
  });
  ASSERT_TRUE(test::WaitForCapturedLine("<-# RemoveSavedRecordingStrategy::Process 1", kGuard));
  context.TryCancel();
  removal.join();
  EXPECT_EQ(removed.error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(test::WaitForCapturedLine("    RemoveSavedRecordingStrategy::DoOnRecordingRemoved Call is canceled",
                                        kGuard));
  deletion.join();
  EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordingFiles\""), "0");
}

TEST_F(StrategiesOnDispatcherTest, AMigrationIsAcceptedOnceWhileItRuns) {
  Start(true);
  // The housekeeper's own start-up runs on: its end sets OPERATIONAL, and
  // would end a MIGRATING that came before it.
  ASSERT_TRUE(test::WaitForCapturedLine("Startup is successful", kGuard));
  rec::NotificationsRequest states;
  states.mutable_filter()->add_types(types::NOTIFICATION_TYPE_SERVICE_STATE_CHANGED);
  NotificationClient client(served_->Stub(), states);
  ASSERT_TRUE(client.WaitForCount(1));
  EXPECT_EQ(client.Messages()[0].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_OPERATIONAL);
  // Without an SSD the move has nothing to do and may end before the next
  // request is taken; behind a defragmentation the first migration waits,
  // MIGRATING, for as long as the case runs. With the housekeeper held up,
  // both requests are queued there before the first is taken.
  Housekeeper& hk = *dispatcher_->GetHousekeeper();
  ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(hk, [&hk] { HousekeeperTestPeer::SetDefragState(hk, 1); }));
  HousekeeperTestPeer::HeldLoop held(hk, kGuard);
  ASSERT_TRUE(held.Held());
  auto first = std::async(std::launch::async, [&] { return Migrate(); });
  auto second = std::async(std::launch::async, [&] { return Migrate(); });
  const bool queued = test::WaitForCapturedLines("<-# RequestDispatcher::StartMigration", 2, kGuard);
  held.Release();
  ASSERT_TRUE(queued);
  std::vector<grpc::Status> answers = {first.get(), second.get()};
  if (!answers[0].ok()) std::swap(answers[0], answers[1]);
  EXPECT_TRUE(answers[0].ok());
  EXPECT_EQ(answers[1].error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(answers[1].error_message(), "wrong state");
  // Other state records (volume figures) may come between.
  bool migrating = false;
  for (size_t n = 2; !migrating && client.WaitForCount(n); ++n) {
    const rec::NotificationsResponse message = client.Messages()[n - 1];
    migrating = message.service_state_changed().state_change(0).state() == rec::SERVICE_STATE_MIGRATING;
  }
  EXPECT_TRUE(migrating);
}

// Work that completes after the service shut down finds its strategy alive
// and its call gone: nothing is sent, nothing is leaked.
TEST_F(StrategiesOnDispatcherTest, CompletionsAfterShutdownSendNothing) {
  Start(true);
  NotificationClient stream(served_->Stub(), rec::NotificationsRequest());
  ASSERT_TRUE(stream.WaitForCount(1));
  // The housekeeper is held up, so the migration's answer waits.
  HousekeeperTestPeer::HeldLoop held(*dispatcher_->GetHousekeeper(), kGuard);
  ASSERT_TRUE(held.Held());
  EXPECT_EQ(Migrate(300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  served_->Stop();
  EXPECT_EQ(stream.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  test::ClearCapturedLines();
  held.Release();
  // The answer found no call; the state change the migration sends finds
  // no subscriber.
  ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*dispatcher_->GetHousekeeper(), [] {}));
  EXPECT_EQ(test::CountCapturedLines("MigrateTzrFilesStrategy::operator()"), 0u);
  EXPECT_EQ(test::CountCapturedLines("NotificationStrategy::DoOn"), 0u);
}

}  // namespace
}  // namespace qv::vdk
