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
#include <vector>

#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "qvcommon/db/db.h"
#include "support/filemanagertesting.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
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

  // A camera the handler does not know: error 6, no id.
  std::string none;
  EXPECT_EQ(AddSaved("B", kNow - 5000, kNow, none).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(none, "");
  EXPECT_EQ(Sql("SELECT count(*) FROM \"savedRecordings\""), "2");
}

TEST_F(StrategiesOnDispatcherTest, AMigrationIsAcceptedOnceWhileItRuns) {
  Start(true);
  rec::NotificationsRequest states;
  states.mutable_filter()->add_types(types::NOTIFICATION_TYPE_SERVICE_STATE_CHANGED);
  NotificationClient client(served_->Stub(), states);
  ASSERT_TRUE(client.WaitForCount(1));
  EXPECT_EQ(client.Messages()[0].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_OPERATIONAL);
  EXPECT_TRUE(Migrate().ok());
  const grpc::Status again = Migrate();
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(again.error_message(), "wrong state");
  ASSERT_TRUE(client.WaitForCount(2));
  EXPECT_EQ(client.Messages()[1].service_state_changed().state_change(0).state(), rec::SERVICE_STATE_MIGRATING);
}

// Work that completes after the service shut down finds its strategy alive
// and its call gone: nothing is sent, nothing is leaked.
TEST_F(StrategiesOnDispatcherTest, CompletionsAfterShutdownSendNothing) {
  Start(true);
  NotificationClient stream(served_->Stub(), rec::NotificationsRequest());
  ASSERT_TRUE(stream.WaitForCount(1));
  // The housekeeper is held up, so the migration's answer waits.
  std::promise<void> entered;
  std::future<void> running = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread blocker([&] {
    HousekeeperTestPeer::RunOnLoop(
        *dispatcher_->GetHousekeeper(),
        [&entered, released] {
          entered.set_value();
          released.wait();
        },
        kGuard);
  });
  ASSERT_EQ(running.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(Migrate(300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  served_->Stop();
  EXPECT_EQ(stream.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  test::ClearCapturedLines();
  release.set_value();
  blocker.join();
  // The answer found no call; the state change the migration sends finds
  // no subscriber.
  ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*dispatcher_->GetHousekeeper(), [] {}));
  EXPECT_EQ(test::CountCapturedLines("MigrateTzrFilesStrategy::operator()"), 0u);
  EXPECT_EQ(test::CountCapturedLines("NotificationStrategy::DoOn"), 0u);
}

}  // namespace
}  // namespace qv::vdk
