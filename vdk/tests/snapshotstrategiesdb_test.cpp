// The store and saved-snapshot strategies over gRPC on a Unix socket, in
// front of the dispatcher singleton with real pools on a scratch database
// and the loop-mounted ext4 test volume: ffmpeg-made JPEGs stored through
// the cameras' request handlers, read back from their thumbnails files,
// then saved, unsaved and deleted by the heavy-task jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "kwel_media/jpegutils.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "qvcommon/db/db.h"
#include "qvcommon/snapshothelper.h"
#include "support/filemanagertesting.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/servedrecording.h"
#include "support/snapshotfiles.h"
#include "support/storagetestenv.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/requesthandler.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace mf = kwel::mediaformats;

// SetUp hands this to SetTime multiplied by 1000000; the product, 1.7e18, still fits in an
// int64_t.
constexpr int64_t kNow = 1700000000000;
constexpr char kMac1[] = "AABBCCDDEE01";
constexpr char kMac2[] = "AABBCCDDEE02";

// Holds everything one test needs: scratch database, chunk directory, storage volume and gRPC
// server. SetUp leaves the dispatcher's pools stopped, so a test calls Start first, with the
// number of heavy-task handlers it wants. The tests count captured log lines exactly, so lines
// left from earlier work would break them.
class SnapshotStrategiesDbTest : public ::testing::Test {
 protected:
  // The dispatcher singleton is made once per process; each test starts
  // and stops its pools.
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    RequestDispatcher::Create();
    static kwel::testsupport::TempDir jpeg_dir;
    for (const auto& bytes : mf::testing::MakeJpegs(jpeg_dir.Path(), 2)) {
      jpegs_.emplace_back(bytes.begin(), bytes.end());
    }
  }
  static void TearDownTestSuite() { RequestDispatcher::Destroy(); }

  void SetUp() override {
    // The tests index jpegs_[0] and jpegs_[1]. A fatal failure in SetUp keeps the test body from
    // running, while TearDown still runs.
    ASSERT_EQ(jpegs_.size(), 2u);
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    SetTime(kNow * 1000000, true);
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_snapshotrpc");
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    // The config object belongs to the service and outlives the test, so its path is kept here and
    // put back in TearDown.
    saved_path_ = config->path;
    config->path = chunks_->Path();
    // The path must already point at the scratch directory, because the TmpfsManager is built from
    // this config.
    RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), pool_);
    qv::test::StorageTestEnv::Options options;
    options.file_size = 2 * 1048576;
    env_ = std::make_unique<qv::test::StorageTestEnv>(options);
    // Skipping returns from SetUp with served_ still null and started_ false. TearDown copes with
    // both.
    if (env_->Unavailable()) GTEST_SKIP() << "no loop device for the ext4 test volume";
    ASSERT_TRUE(env_->Ok());

    served_ = std::make_unique<vdktest::ServedRecording>();
    ASSERT_TRUE(served_->Ok());
    // Cleared last, so lines logged during setup don't enter a test's counts.
    test::ClearCapturedLines();
  }
  // The server goes first, so no further call reaches the dispatcher. The pools are then joined
  // before the runtime objects, volume, directory and database that their threads may use are
  // released.
  void TearDown() override {
    served_.reset();
    // False when SetUp skipped or failed, or when the test ended before Start; there are no pools
    // to stop then.
    if (started_) {
      Dispatcher()->Stop();
      Dispatcher()->Join();
    }
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
    env_.reset();
    chunks_.reset();
    pool_.reset();
    scratch_.reset();
    SetTime(0, false);
  }

  static RequestDispatcher* Dispatcher() { return RequestDispatcher::GetInstance(); }

  // Pools in the recording state; cameras A and B on the one handler.
  void Start(int hth_handlers) {
    Dispatcher()->StartPools(1, hth_handlers);
    // Set before the assertions below, so TearDown stops the pools even if one of them fails.
    started_ = true;
    // An empty task must get through the housekeeper's loop before the state change is attempted.
    ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*Dispatcher()->GetHousekeeper(), [] {}));
    ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(*Dispatcher()->GetHousekeeper(), ServiceState::OPERATIONAL));
    for (const auto& [id, mac] : {std::pair{"A", kMac1}, std::pair{"B", kMac2}}) {
      auto camera = std::make_shared<qv::Camera>();
      camera->id = id;
      camera->mac = mac;
      camera->has_channel_hq = true;
      camera->recording_path = env_->Main().video_path;
      Dispatcher()->SetupCamera(camera, *camera, {});
    }
  }
  // Works for any unary method of the stub. The deadline turns a server that never answers into
  // DEADLINE_EXCEEDED, which can't be mistaken for the CANCELLED some tests expect.
  template <class Response, class Request, class Method>
  grpc::Status Call(Method method, const Request& request, Response& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    return (served_->Stub().*method)(&context, request, &response);
  }
  // The stored JPEG of an id, read from the file the database names.
  std::string Load(const std::string& id) {
    std::string mac;
    uint64_t tsid = 0;
    // An id that can't be split, a snapshot the database doesn't know and an unreadable image all
    // give an empty string, so a comparison with a real JPEG fails rather than crashes.
    if (!SnapshotHelper::SplitIdString(id, mac, tsid)) return {};
    auto db = std::make_shared<qv::Db>(pool_);
    std::string path;
    if (db->FindSnapshotFile(mac, tsid, path) != qv::DbError::SUCCESS) return {};
    db->Commit();
    std::string image;
    return SnapshotHelper::LoadSnapshot(path, tsid, image) ? image : std::string();
  }

  static std::vector<std::string> jpegs_;
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::string saved_path_;
  bool started_ = false;
  std::unique_ptr<vdktest::ServedRecording> served_;
};

std::vector<std::string> SnapshotStrategiesDbTest::jpegs_;

// Four images go in with one call. The ids of results 0 and 1 then pass through save, unsave and
// delete in that order, and result 2 is kept for the save that fails.
TEST_F(SnapshotStrategiesDbTest, StoredImagesReadBackAndTheirIdsFeedTheSavedSnapshotJobs) {
  Start(1);
  rec::StoreSnapshotsRequest request;
  // The returned parameter stays owned by the request; it lets the caller add a target size.
  const auto add = [&](const std::string& mac, const std::string& jpeg) {
    auto* parameter = request.add_parameters();
    parameter->set_mac(mac);
    parameter->set_snapshot(jpeg);
    return parameter;
  };
  // The MACs go in as 02, 01, 02, so the expected handler order 01, 02 can't come from request
  // order, and the two images for 02 must share one task.
  add(kMac2, jpegs_[0]);
  add(kMac1, jpegs_[1]);
  add(kMac2, jpegs_[1])->mutable_target_size()->set_width(48);  // 96x64 to 48x32
  add("AABBCCDDEE09", jpegs_[0]);                                  // no such camera
  rec::StoreSnapshotsResponse response;
  ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::StoreSnapshots, request, response).ok());
  ASSERT_EQ(response.results_size(), 4);

  // One task per MAC, handed out in ascending MAC order.
  std::vector<std::string> order;
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    const std::string entry = "#-> RequestHandler::DoStoreSnapshots mac=";
    const auto at = record.text.find(entry);
    // These MACs have 12 characters, so the text taken right after the entry is the whole MAC.
    if (at != std::string::npos) order.push_back(record.text.substr(at + entry.size(), 12));
  }
  // The unknown MAC is refused by the dispatcher and reaches no handler.
  EXPECT_EQ(order, (std::vector<std::string>{kMac1, kMac2}));
  EXPECT_EQ(test::CountCapturedLines("FAILED! Could not get request handler for mac: AABBCCDDEE09"), 1u);
  for (int i : {0, 1, 2}) {
    const auto& result = response.results(i);
    // Results keep the request's positions although the task for kMac1 is handed out first, so
    // index 1 is the one with kMac1.
    const std::string mac = i == 1 ? kMac1 : kMac2;
    ASSERT_TRUE(result.has_id()) << i;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(result.id().rfind(mac + "-", 0), 0u) << result.id();
  }
  // An unknown camera doesn't fail the call; its result keeps its place but carries neither id nor
  // size.
  EXPECT_FALSE(response.results(3).has_id());
  EXPECT_FALSE(response.results(3).has_size());
  EXPECT_EQ(response.results(0).size().width(), 96u);
  EXPECT_EQ(response.results(0).size().height(), 64u);
  // Only the width was requested. The height follows the aspect ratio: 64 * 48 / 96 = 32.
  EXPECT_EQ(response.results(2).size().width(), 48u);
  EXPECT_EQ(response.results(2).size().height(), 32u);

  // Images without a target size must come back byte for byte. The scaled one has no reference
  // bytes, so its dimensions are read from the stored JPEG instead.
  EXPECT_EQ(Load(response.results(0).id()), jpegs_[0]);
  EXPECT_EQ(Load(response.results(1).id()), jpegs_[1]);
  const std::string scaled = Load(response.results(2).id());
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(scaled.data()), scaled.size(), width,
                                             height));
  EXPECT_EQ(width, 48u);
  EXPECT_EQ(height, 32u);

  const std::string first = response.results(0).id();
  const std::string second = response.results(1).id();
  // Well formed and for an existing camera, but naming no stored snapshot.
  const std::string unknown = std::string(kMac1) + "-1";
  {
    rec::AddSavedSnapshotsRequest save;
    // The unknown id sits between two good ones, showing that it neither stops the job nor shifts
    // the later result.
    for (const auto& id : {first, unknown, second}) save.add_ids(id);
    rec::AddSavedSnapshotsResponse saved;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::AddSavedSnapshots, save, saved).ok());
    EXPECT_EQ(std::vector<bool>(saved.results().begin(), saved.results().end()),
              (std::vector<bool>{true, false, true}));
  }
  {
    rec::RemoveSavedSnapshotsRequest unsave;
    // Without a hyphen the text has no MAC and number to split. That costs this entry a false,
    // while the call itself succeeds.
    for (const auto& id : {first, std::string("nohyphen")}) unsave.add_ids(id);
    rec::RemoveSavedSnapshotsResponse unsaved;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::RemoveSavedSnapshots, unsave, unsaved).ok());
    EXPECT_EQ(std::vector<bool>(unsaved.results().begin(), unsaved.results().end()), (std::vector<bool>{true, false}));
  }
  {
    rec::DeleteSnapshotsRequest remove;
    // By now first has been saved and unsaved while second is still saved; deleting reports true
    // for both.
    for (const auto& id : {first, unknown, second}) remove.add_ids(id);
    rec::DeleteSnapshotsResponse removed;
    ASSERT_TRUE(Call(&rec::RecordingAPI::Stub::DeleteSnapshots, remove, removed).ok());
    EXPECT_EQ(std::vector<bool>(removed.results().begin(), removed.results().end()),
              (std::vector<bool>{true, false, true}));
  }
  {
    // A save job that fails as a whole: the temporary directory is moved
    // away, so no temporary file can be made. The configuration the
    // handler thread reads stays untouched while it runs.
    const std::string moved = chunks_->Path() + ".away";
    ASSERT_EQ(std::rename(chunks_->Path().c_str(), moved.c_str()), 0);
    rec::AddSavedSnapshotsRequest save;
    // Results 0 and 1 were just deleted, so the third image is the one still there to be saved.
    save.add_ids(response.results(2).id());
    rec::AddSavedSnapshotsResponse saved;
    // An unknown id gives false inside an OK response, whereas a job that fails as a whole ends
    // the call with CANCELLED. This is an EXPECT so that the directory is moved back even on a
    // mismatch.
    EXPECT_EQ(Call(&rec::RecordingAPI::Stub::AddSavedSnapshots, save, saved).error_code(),
              grpc::StatusCode::CANCELLED);
    EXPECT_EQ(test::CountCapturedLines("AddSavedSnapshotsStrategy::OnSnapshotsStored FAILED! Unable to store snapshot."),
              1u);
    ASSERT_EQ(std::rename(moved.c_str(), chunks_->Path().c_str()), 0);
  }
}

// Blocks the only request handler, queues a store behind the block, cancels the call and then lets
// the store finish. The strategy must notice the cancel when the store's result arrives.
TEST_F(SnapshotStrategiesDbTest, AClientCancelBeforeTheStoresFinishGivesCancelled) {
  Start(1);
  auto handler = Dispatcher()->GetRequestHandler("A", false);
  ASSERT_TRUE(handler);
  // The handler thread waits in a barrier's callback until released.
  std::promise<void> release;
  std::promise<void> entered;
  std::shared_future<void> released = release.get_future().share();
  auto barrier = std::make_shared<rec::AddSavedRecordingRequest>();
  barrier->set_camera_id("no such camera");
  // The request only serves to get a callback run on the handler thread, so its error code is
  // ignored. The shared future is captured by value, giving the callback its own copy to wait on.
  handler->AddSavedRecording("barrier", barrier, [released, &entered](const std::string&, ErrorCode) {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // Read once the barrier is running, so a later rise comes from the store.
  const int32_t before = handler->GetQueueSize();

  rec::StoreSnapshotsRequest request;
  auto* parameter = request.add_parameters();
  parameter->set_mac(kMac1);
  parameter->set_snapshot(jpegs_[0]);
  grpc::ClientContext context;
  rec::StoreSnapshotsResponse response;
  std::promise<grpc::Status> status;
  // The stub call blocks, so it needs its own thread while this one cancels. The lambda uses
  // locals by reference, so the thread must be joined on each way out.
  std::thread client([&] { status.set_value(served_->Stub().StoreSnapshots(&context, request, &response)); });
  // The store waits behind the barrier.
  bool queued = false;
  // Polls for up to 3000 * 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !queued; ++i) {
    // Process hands the store to the handler before it returns; the cancel
    // is handled on the call's strand after it.
    queued = test::CountCapturedLines("StoreSnapshotsStrategy::StoreSnapshots StoreInfo") == 1u &&
             handler->GetQueueSize() > before;
    if (!queued) std::this_thread::sleep_for(10ms);
  }
  // A plain ASSERT would return with the client thread unjoined, which terminates the process, and
  // with the handler still blocked, so TearDown's Join would hang.
  if (!queued) {
    ADD_FAILURE() << "the store never queued behind the barrier, queue=" << handler->GetQueueSize();
    release.set_value();
    client.join();
    return;
  }
  context.TryCancel();
  // The server has seen the cancel before the store completes.
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    for (const auto& [id, call] : served_->Impl().UnaryCalls()) seen = seen || call->GetStatus() == qv::CallStatus::CANCELLED;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  // Releasing and joining come before the assertion on seen for the same reason: a failed ASSERT
  // returns at once.
  release.set_value();
  client.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(status.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  // The client can have its status before the handler thread has run the store's callback, so the
  // log line is awaited.
  for (int i = 0; i < 3000 && test::CountCapturedLines("StoreSnapshotsStrategy::operator() Call is canceled") == 0;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(test::CountCapturedLines("StoreSnapshotsStrategy::operator() Call is canceled"), 1u);
  EXPECT_EQ(test::CountCapturedLines("StoreSnapshotsStrategy::operator() Complete"), 0u);
}

// With no heavy-task handler the job can't be queued, so the strategy's own callback must answer
// the call while Process is still running.
TEST_F(SnapshotStrategiesDbTest, WithoutHeavyTaskHandlerTheJobsAreCancelledInsideProcess) {
  Start(0);
  rec::RemoveSavedSnapshotsRequest request;
  request.add_ids(std::string(kMac1) + "-1");
  rec::RemoveSavedSnapshotsResponse response;
  EXPECT_EQ(Call(&rec::RecordingAPI::Stub::RemoveSavedSnapshots, request, response).error_code(),
            grpc::StatusCode::CANCELLED);
  // The refusal was answered before Process returned (whose exit line may
  // come after the client has its answer).
  for (int i = 0; i < 3000 && test::CountCapturedLines("<-# RemoveSavedSnapshotsStrategy::Process") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto& log = kwel::testsupport::CapturedLog();
  // The log's size stands for "not found"; the assertions after the loop reject it before the two
  // positions are compared.
  size_t answered = log.size(), returned = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].text.find("DoOnSavedSnapshotsRemoved FAILED! err=1") != std::string::npos) answered = i;
    if (log[i].text.find("<-# RemoveSavedSnapshotsStrategy::Process") != std::string::npos) returned = i;
  }
  ASSERT_LT(answered, log.size());
  ASSERT_LT(returned, log.size());
  // The failure logged before Process's exit line shows that the callback ran inside it.
  EXPECT_LT(answered, returned);
  EXPECT_EQ(test::CountCapturedLines("Could not find heavy task handler"), 1u);
}

}  // namespace
}  // namespace qv::vdk
