// The housekeeper's start-up state machine and camera refresh over a
// scratch database, with a recording stand-in for the dispatcher: the test
// answers every job itself (any code, any order) and steps the frozen
// service clock through the retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "qvcommon/db/connectionpool.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/recordingdispatcher.h"
#include "support/startupharness.h"
#include "support/testdatabase.h"
#include "support/teststorage.h"
#include "vdk/featuresconfig.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using Peer = HousekeeperTestPeer;
using vdktest::RecordingDispatcher;

// 46 min 40 s past a full hour, which keeps the first minute of the schedule test clear of the
// next hour.
constexpr int64_t kNow = 1765000000000;  // ms, frozen

size_t Logged(const std::string& needle) { return test::CountCapturedLines(needle); }
bool WaitLogged(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
  return test::WaitForCapturedLine(needle, timeout);
}
// Waits until n lines hold needle (the log gives no other event).
bool WaitLoggedN(const std::string& needle, size_t n, std::chrono::milliseconds timeout = 30s) {
  // The deadline uses the steady clock: the service clock is frozen and would never run out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Logged(needle) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sets up a scratch database, a connection pool, a storage root and a chunk area, and lets the
// test play the dispatcher: the housekeeper asks for a job, the test waits for the call and
// answers it with a Done method. Time moves by Step, so a retry runs when the test says so.
class HousekeeperStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    vdktest::StartupHarness::InitServiceOnce();
  }

  void SetUp() override {
    now_ = kNow;
    SetTime(now_ * 1000000, true);
    scratch_ = std::make_unique<test::ScratchDatabase>("hk_startup");
    qv::ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 4;
    config.target_pool_size = 1;
    config.max_wait_time = 300;
    pool_ = std::make_shared<qv::ConnectionPool>(scratch_->ConnString(), config, nullptr);
    root_ = std::make_unique<test::StorageTestRoot>();
    root_->Manager().AddMount("/dev/root", "/");
    root_->Manager().SetSpace("/", 100ull << 30, 50ull << 30);
    // The environment is read after SetUp, when the housekeeper starts, which is why the modifier
    // tests can still change these variables in their bodies.
    video_ = root_->Path("video");
    ::setenv("KWEL_VDK_VIDEO_PATH", video_.c_str(), 1);
    ::setenv("KWEL_VDK_RECORDING_DISABLED", "false", 1);
    ::setenv("KWEL_VDK_RECORDING_MOTION_ONLY", "false", 1);
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    auto config_tmpfs = std::make_shared<TmpfsConfig>();
    config_tmpfs->path = chunks_->Path();
    tmpfs_ = std::make_shared<TmpfsManager>(config_tmpfs);
    // The housekeeper finds the pool and the tmpfs manager through this singleton; a test that
    // swaps the pool has to call it again before Start.
    RecordingService::GetInstance()->SetRuntimeObjects(tmpfs_, pool_);
    // Without a row in nvrs a refresh gives up before it updates the camera list. The retention
    // column stays null, and the cameras end up with -1.
    Query("INSERT INTO nvrs (id, \"globalCameraSettings\") VALUES ('nvr-1', '{}')");
    test::ClearCapturedLines();
  }
  // On failure the captured log is printed first, cut to 400 characters a line. The housekeeper's
  // thread ends before the singleton drops its objects, and the pool goes before the database its
  // connections belong to.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cerr << line.substr(0, 400) << "\n";
    }
    if (hk_) {
      hk_->Stop();
      hk_->Join();
      hk_.reset();
    }
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    ::unsetenv("KWEL_VDK_VIDEO_PATH");
    ::unsetenv("KWEL_VDK_RECORDING_DISABLED");
    ::unsetenv("KWEL_VDK_RECORDING_MOTION_ONLY");
    tmpfs_.reset();
    chunks_.reset();
    root_.reset();
    pool_.reset();
    scratch_.reset();
    SetTime(0, false);
  }

  std::vector<test::SqlRow> Query(const std::string& sql) { return test::AdminQuery(sql, scratch_->Name()); }
  // Adds a camera with one enabled channel and its own settings instead of the global ones. The
  // JSON is put in dollar quotes so that its quotation marks need no escaping, and an empty path
  // is stored as NULL, which a refresh resolves to the default video path.
  void InsertCamera(const std::string& id, const std::string& mac, const std::string& settings = "{}",
                    const std::string& path = "") {
    Query("INSERT INTO cameras (id, mac, channels, \"recordingSettings\", \"useGlobal\", \"recordingPath\") VALUES ('" +
          id + "', '" + mac + "', '[{\"id\": 0, \"enabled\": true}]', $j$" + settings + "$j$, false, " +
          (path.empty() ? std::string("NULL") : "'" + path + "'") + ")");
  }

  Housekeeper& Start() {
    hk_ = std::make_unique<Housekeeper>(&dispatcher_);
    dispatcher_.SetHousekeeper(hk_.get());
    Peer::SetParentInit(*hk_, [] { return false; });
    hk_->Start();
    return *hk_;
  }
  // Moves the frozen clock on and waits until the tasks due have run.
  void Step(int64_t ms) {
    now_ += ms;
    hk_->SetTime(now_ * 1000000, true);
    Barrier();
  }
  // An empty task waits until the loop has handled what was queued before it. Without it a test
  // that checks for the absence of a call could look too early.
  void Barrier() { ASSERT_TRUE(Peer::RunOnLoop(*hk_, [] {})); }
  bool WaitCall(const std::string& call, size_t n = 1) { return dispatcher_.WaitFor(call, n); }
  ServiceState::State State() {
    ServiceState::State state = ServiceState::NONE;
    EXPECT_TRUE(Peer::RunOnLoop(*hk_, [&] { state = Peer::ServiceStateOf(*hk_); }));
    return state;
  }

  // Answers the start-up jobs one by one, each done, up to OPERATIONAL.
  void AnswerStartupJobs(std::shared_ptr<std::vector<qv::StreamStats>> stats = nullptr) {
    // Counted beforehand so that a second start-up in the same test waits for its own success
    // line; the one of the first would end the wait at once.
    successes_ = Logged("Startup is successful");
    // Each job is awaited before it is answered, because an answer to a step that is not running
    // is logged and ignored.
    ASSERT_TRUE(WaitCall("CleanTmpfs"));
    dispatcher_.CleanTmpfsDone();
    ASSERT_TRUE(WaitCall("PrepareFsDbSync"));
    dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kSuccess);
    // The sync runs as three passes, and the start-up moves on after the third answer.
    ASSERT_TRUE(WaitCall("PerformFsDbSync", 3));
    for (int i = 0; i < 3; ++i) dispatcher_.PerformFsDbSyncDone(qv::FileManager::kSuccess);
    AnswerStepsAfterTheSync(std::move(stats));
  }
  // Kept apart for tests that answer the sync themselves; successes_ has to hold the earlier count
  // by then, since the wait at the end builds on it.
  void AnswerStepsAfterTheSync(std::shared_ptr<std::vector<qv::StreamStats>> stats = nullptr) {
    ASSERT_TRUE(WaitCall("CleanupPartitions"));
    dispatcher_.CleanupPartitionsDone(kOk);
    ASSERT_TRUE(WaitCall("RestoreSavedRec"));
    dispatcher_.RestoreSavedRecDone(kOk);
    ASSERT_TRUE(WaitCall("DefragmentSavedSnapshotFiles(startup)"));
    dispatcher_.DefragmentSavedSnapshotFilesDone();
    ASSERT_TRUE(WaitCall("GetInitialStreamStats"));
    dispatcher_.GetInitialStreamStatsDone(stats ? stats : std::make_shared<std::vector<qv::StreamStats>>(), kOk);
    ASSERT_TRUE(WaitLoggedN("Startup is successful", successes_ + 1));
    // The success line may come before its handler ends; after this the first camera refresh is
    // complete and its calls can be counted.
    Barrier();
  }
  // An UpdateSettings refresh, waited for.
  void Refresh() {
    const size_t done = Logged("Updating camera settings done in ");
    hk_->UpdateSettings();
    Barrier();
    EXPECT_EQ(Logged("Updating camera settings done in "), done + 1);
  }

  int64_t now_ = kNow;
  size_t successes_ = 0;
  std::unique_ptr<test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<test::StorageTestRoot> root_;
  std::string video_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::shared_ptr<TmpfsManager> tmpfs_;
  RecordingDispatcher dispatcher_;
  std::unique_ptr<Housekeeper> hk_;
};

// A failed sync attempt starts over from the preparation 5 s later, and the lost cameras it found
// are thrown away. The first attempt plants AABBCCDDEE0A and fails, the second plants AABBCCDDEE0B
// and succeeds, so just the second may be in the list.
TEST_F(HousekeeperStartupTest, FailedSyncAttemptsRepeatFromPreparingAndOnlyACleanOneNamesLostCameras) {
  Housekeeper& hk = Start();
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  EXPECT_EQ(State(), ServiceState::SYNCHRONIZING);
  // A completion of another step changes nothing.
  dispatcher_.PerformFsDbSyncDone(qv::FileManager::kSuccess);
  ASSERT_TRUE(WaitLogged("FsDbSync is in the wrong state:0"));
  dispatcher_.CleanTmpfsDone();

  // Preparing fails twice, each retried after 5 s.
  ASSERT_TRUE(WaitCall("PrepareFsDbSync"));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kTransientFailure);
  ASSERT_TRUE(WaitLogged("PrepareFsDbSync failed with transient error, retrying"));
  Barrier();
  // Time stands still, so the second attempt cannot come before the Step below.
  EXPECT_EQ(dispatcher_.Count("PrepareFsDbSync"), 1u);
  Step(5000);
  ASSERT_TRUE(WaitCall("PrepareFsDbSync", 2));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kFailure);
  ASSERT_TRUE(WaitLogged("PrepareFsDbSync failed with error, retrying"));
  Step(5000);
  ASSERT_TRUE(WaitCall("PrepareFsDbSync", 3));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kSuccess);

  // Three passes; one fails; the others are awaited, then all again.
  ASSERT_TRUE(WaitCall("PerformFsDbSync", 3));
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { Peer::SyncInfo(hk).lost_macs.insert("AABBCCDDEE0A"); }));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kSuccess);
  ASSERT_TRUE(WaitLogged("PrepareFsDbSyncDone in the wrong state:3"));
  dispatcher_.PerformFsDbSyncDone(qv::FileManager::kSuccess);
  dispatcher_.PerformFsDbSyncDone(qv::FileManager::kFailure);
  ASSERT_TRUE(WaitLogged("FsDbSync failed in one thread with error: 2"));
  Barrier();
  // Two of three answers are in and one is a failure, yet the retry waits for the third: a new
  // attempt beside a running pass would mix their answers.
  EXPECT_EQ(Logged("One of FsDbSync failed"), 0u);
  dispatcher_.PerformFsDbSyncDone(qv::FileManager::kTransientFailure);
  ASSERT_TRUE(WaitLogged("One of FsDbSync failed, retrying the whole sync"));
  EXPECT_EQ(Logged("FsDbSync failed in one thread with transient error"), 1u);
  Barrier();
  EXPECT_TRUE(Peer::LostCameras(hk).empty());
  EXPECT_EQ(dispatcher_.Count("PrepareFsDbSync"), 3u);

  Step(5000);
  ASSERT_TRUE(WaitCall("PrepareFsDbSync", 4));
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    auto& sync = Peer::SyncInfo(hk);
    sync.lost_macs.clear();  // as a preparation refills the record
    sync.lost_macs.insert("AABBCCDDEE0B");
  }));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kSuccess);
  ASSERT_TRUE(WaitCall("PerformFsDbSync", 6));
  EXPECT_GE(Logged(", retry=1, elapsed "), 1u);
  for (int i = 0; i < 3; ++i) dispatcher_.PerformFsDbSyncDone(qv::FileManager::kSuccess);
  ASSERT_TRUE(WaitCall("CleanupPartitions"));
  EXPECT_EQ(Peer::LostCameras(hk), (std::map<std::string, bool>{{"AABBCCDDEE0B", false}}));
  EXPECT_EQ(Logged("FsDbSync is done"), 1u);
}

// Each step that ends in an error is sent again after 5 s, and the start-up does not go on until
// it gets kOk. The counts passed to WaitCall are totals, so 2 and 3 stand for the first and second
// retry.
TEST_F(HousekeeperStartupTest, FailedStepsRunAgainAfterTheirRetry) {
  Start();
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  dispatcher_.CleanTmpfsDone();
  ASSERT_TRUE(WaitCall("PrepareFsDbSync"));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kSuccess);
  ASSERT_TRUE(WaitCall("PerformFsDbSync", 3));
  for (int i = 0; i < 3; ++i) dispatcher_.PerformFsDbSyncDone(qv::FileManager::kSuccess);
  EXPECT_TRUE(WaitLogged("Skipping /data\u2192/srv migration: /data or /srv absent"));

  struct Case {
    const char* job;
    const char* text;
    std::function<void(ErrorCode)> answer;
  };
  const std::vector<Case> cases = {
      {"CleanupPartitions", "CleanupPartitions", [&](ErrorCode c) { dispatcher_.CleanupPartitionsDone(c); }},
      {"RestoreSavedRec", "RestoreSavedRec", [&](ErrorCode c) { dispatcher_.RestoreSavedRecDone(c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    ASSERT_TRUE(WaitCall(c.job, 1));
    // kDbConnectionFailed and kNoHeavyTaskHandler lead to different texts, and both say retrying 1
    // although the second failure follows the first.
    c.answer(kDbConnectionFailed);
    ASSERT_TRUE(WaitLogged(std::string("Connection failed during ") + c.text + ", retrying 1"));
    Step(5000);
    ASSERT_TRUE(WaitCall(c.job, 2));
    c.answer(kNoHeavyTaskHandler);
    ASSERT_TRUE(WaitLogged(std::string("Querying failed in ") + c.text + ", retrying 1"));
    Step(5000);
    ASSERT_TRUE(WaitCall(c.job, 3));
    c.answer(kOk);
  }
  ASSERT_TRUE(WaitCall("DefragmentSavedSnapshotFiles(startup)"));
  // A step that waits says so every 5 s.
  Step(5000);
  EXPECT_EQ(Logged("Defragmentation of active files, delaying startup"), 2u);
  dispatcher_.DefragmentSavedSnapshotFilesDone();
  ASSERT_TRUE(WaitCall("GetInitialStreamStats"));
  dispatcher_.GetInitialStreamStatsDone(std::make_shared<std::vector<qv::StreamStats>>(), kDbConnectionFailed);
  ASSERT_TRUE(WaitLogged("Connection failed during GetInitialStreamStats, retrying 1"));
  Step(5000);
  ASSERT_TRUE(WaitCall("GetInitialStreamStats", 2));
  dispatcher_.GetInitialStreamStatsDone(std::make_shared<std::vector<qv::StreamStats>>(), kOk);
  ASSERT_TRUE(WaitLogged("Startup is successful"));
  EXPECT_EQ(State(), ServiceState::OPERATIONAL);
}

// The limit is more than 60 s: after 12 steps of 5 s the state is still STARTING, and the 13th, at
// 65 s, turns it to FAILED. The retries do not end there, so the service recovers by itself when
// the database is back.
TEST_F(HousekeeperStartupTest, DatabaseDownAtStartFailsAfterAMinuteAndRecovers) {
  const std::string db = "\"" + scratch_->Name() + "\"";
  // New connections are barred before the open ones are ended, or the pool could reconnect in
  // between. Both statements run in the postgres database, because the scratch one takes no more
  // connections.
  test::AdminQuery("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false", "postgres");
  test::AdminQuery("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                       scratch_->Name() + "' AND pid <> pg_backend_pid()",
                   "postgres");
  // The pool's connections are gone; the next borrow finds none.
  pool_ = std::make_shared<qv::ConnectionPool>(scratch_->ConnString(), qv::ConnectionPool::Config(), nullptr);
  RecordingService::GetInstance()->SetRuntimeObjects(tmpfs_, pool_);
  Start();
  ASSERT_TRUE(WaitLogged("Db is not connected, delaying startup"));
  Barrier();
  EXPECT_EQ(State(), ServiceState::STARTING);
  for (int i = 0; i < 12; ++i) Step(5000);
  EXPECT_GE(Logged("Db is not connected, delaying startup"), 12u);
  EXPECT_EQ(State(), ServiceState::STARTING) << "60 s are not too long yet";
  Step(5000);
  EXPECT_EQ(State(), ServiceState::FAILED);
  EXPECT_EQ(Logged(". Too long, fail!"), 1u);
  // Threads alive: the loop still answers.
  Barrier();

  test::AdminQuery("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true", "postgres");
  Step(5000);
  Step(5000);
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  EXPECT_EQ(State(), ServiceState::SYNCHRONIZING);
  AnswerStartupJobs();
  EXPECT_EQ(State(), ServiceState::OPERATIONAL);
}

// A missing nvrs table holds the start-up back until it appears; a missing snapshots table does
// not, it switches the two snapshot features off and the start-up goes on.
TEST_F(HousekeeperStartupTest, SchemaWithoutTheNvrTableDelaysAndWithoutSnapshotsTurnsTheStoreOff) {
  Query("DROP TABLE nvrs");
  Start();
  ASSERT_TRUE(WaitLogged("Db schema is not valid, delaying startup"));
  Query("CREATE TABLE nvrs (id text PRIMARY KEY, \"recordingRetentionDurationMs\" bigint, "
        "\"globalCameraSettings\" jsonb, \"timelapseEnabled\" boolean, \"isVideoSigningEnabled\" boolean)");
  Query("GRANT ALL ON nvrs TO PUBLIC");
  Query("DROP TABLE snapshots CASCADE");
  auto features = FeaturesConfig::GetInstance();
  features->SetSnapshotStoreEnabled(true);
  Step(5000);
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  EXPECT_EQ(Logged("Snapshot store or remove feature is enabled, but snapshots table is not present in the DB, "
                   "turning it off"),
            1u);
  EXPECT_FALSE(features->IsSnapshotStoreEnabled());
  EXPECT_FALSE(features->IsSnapshotRemoveEnabled());
}

TEST_F(HousekeeperStartupTest, UpdateSettingsDuringTheStartupRunsOneMorePass) {
  Start();
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  // The waiting step logs this line at each pass, so one more line without a Step means one more
  // pass.
  const size_t ongoing = Logged("Tmpfs cleanup ongoing, delaying startup");
  hk_->UpdateSettings();
  Barrier();
  EXPECT_EQ(Logged("Housekeeper is not operational yet"), 1u);
  EXPECT_EQ(Logged("Tmpfs cleanup ongoing, delaying startup"), ongoing + 1);
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-a)"), 0u);
}

// Follows three cameras through the refreshes. cam-a has a row of statistics, cam-b takes the
// default path and is deleted later, cam-c names a path that no volume has and degrades the
// service until it is corrected.
TEST_F(HousekeeperStartupTest, RefreshSetsUpRemovesAndDegradesByTheCameraList) {
  InsertCamera("cam-a", "AABBCCDDEE01");
  InsertCamera("cam-b", "AABBCCDDEE02");
  InsertCamera("cam-c", "AABBCCDDEE03", "{}", "/nowhere");
  // Initial statistics: one row of cam-a.
  auto stats = std::make_shared<std::vector<qv::StreamStats>>();
  qv::StreamStats row;
  row.camera_id = "cam-a";
  row.mac = "AABBCCDDEE01";
  row.channel = qv::StreamChannel::HQ;
  row.type = qv::StreamType::ROTATING;
  row.size = 1048576;
  stats->push_back(row);
  Housekeeper& hk = Start();
  AnswerStartupJobs(stats);

  // First refresh: all three set up; the unknown path degrades.
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-a)"), 1u);
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-c)"), 1u);
  EXPECT_EQ(Logged("Updating settings for camera: AABBCCDDEE01 use_global=0"), 1u);
  EXPECT_EQ(Logged("recording mode=c/c/c stats=1"), 1u);
  EXPECT_EQ(Logged("Stats found cam-a [AABBCCDDEE01-0-r] size=1048576"), 1u);
  EXPECT_EQ(Logged("Volume mapping failed: could not find volume with `/nowhere` for camera AABBCCDDEE03"), 1u);
  EXPECT_EQ(Logged("1 camera(s) assigned to non-operational recording path '/nowhere'"), 1u);
  // cam-a and cam-b, whose path is NULL, land on the default volume, so cam-c is the one left out.
  EXPECT_EQ(Logged(" (" + video_ + ") has 2 camera(s)"), 1u);
  EXPECT_EQ(State(), ServiceState::DEGRADED);
  EXPECT_EQ(dispatcher_.States().back().reasons.count(ServiceState::INVALID_CONFIGURATION), 1u);
  EXPECT_FALSE(tmpfs_->IsCameraDegraded("cam-b"));
  const auto setups = dispatcher_.Setups();
  ASSERT_EQ(setups.size(), 3u);
  // Finds a setup by camera id, so the checks do not rest on the order of the calls. An unknown id
  // fails the test but still returns an entry, which exists because the size was asserted.
  auto setup_of = [&](const std::string& id) {
    for (const auto& setup : setups) {
      if (setup.camera->id == id) return setup;
    }
    ADD_FAILURE() << id;
    return setups[0];
  };
  EXPECT_EQ(setup_of("cam-a").stats.size(), 1u);
  EXPECT_EQ(setup_of("cam-b").stats.size(), 0u);
  EXPECT_EQ(setup_of("cam-a").settings.recording_path, video_);
  EXPECT_TRUE(setup_of("cam-c").settings.recording_path.empty());
  EXPECT_EQ(setup_of("cam-a").settings.retention_duration, -1);

  // cam-b leaves, cam-c's path is fixed: removed once, promoted again, and
  // the statistics were handed out once.
  Query("DELETE FROM cameras WHERE id = 'cam-b'");
  Query("UPDATE cameras SET \"recordingPath\" = '" + video_ + "' WHERE id = 'cam-c'");
  // Clears the log but not the dispatcher, so from here log counts begin at 0 while call counts go
  // on from the first refresh.
  test::ClearCapturedLines();
  Refresh();
  EXPECT_EQ(Logged("Removing camera camera_id=cam-b"), 1u);
  EXPECT_EQ(dispatcher_.Count("DeleteCamera(cam-b)"), 1u);
  EXPECT_EQ(Logged(" stats=0"), 2u);
  EXPECT_EQ(State(), ServiceState::OPERATIONAL);
  Refresh();
  EXPECT_EQ(Logged("Removing camera camera_id=cam-b"), 1u);
  EXPECT_EQ(dispatcher_.Count("DeleteCamera(cam-b)"), 1u);

  // The NVR row cannot be read: nothing is set up, removed or promoted.
  Query("DELETE FROM cameras WHERE id = 'cam-a'");
  // cam-a is gone from the database too, but a refresh that cannot read the NVR row must not take
  // that as a removal, or a database in trouble could cost the cameras their setup.
  Query("DELETE FROM nvrs");
  const size_t setups_before = dispatcher_.Setups().size();
  test::ClearCapturedLines();
  hk.UpdateSettings();
  Barrier();
  EXPECT_EQ(Logged("Could not read global NVR settings from DB. Skipping camera list update, "
                   "error=\"Unexpected number of rows affected\""),
            1u);
  EXPECT_EQ(dispatcher_.Setups().size(), setups_before);
  EXPECT_EQ(dispatcher_.Count("DeleteCamera(cam-a)"), 0u);
}

// Statistics go out every 10 s, lost recordings and the settings refresh come at 60 s, and the
// schedules at the full hour.
TEST_F(HousekeeperStartupTest, PeriodicTasksRunOnTheirPeriods) {
  InsertCamera("cam-a", "AABBCCDDEE01");
  Housekeeper& hk = Start();
  AnswerStartupJobs();
  std::vector<int> pending;
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { pending = Peer::PendingTaskIds(hk); }));
  std::sort(pending.begin(), pending.end());
  // Schedules, statistics, lost recordings, settings, tmpfs, retention,
  // recycling, defragmentation; no start-up retry is left.
  EXPECT_EQ(pending, (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 11}));
  EXPECT_EQ(dispatcher_.Count("UpdateSchedules"), 1u);

  Step(10000);
  EXPECT_EQ(dispatcher_.Count("SendCameraStats(changed)"), 1u);
  Step(10000);
  EXPECT_EQ(dispatcher_.Count("SendCameraStats(changed)"), 2u);
  for (int i = 0; i < 4; ++i) Step(10000);
  EXPECT_EQ(dispatcher_.Count("SendRecordingsLost"), 1u);
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-a)"), 2u);  // task 7 refreshed
  // The schedules follow the full hour of the service clock.
  const int64_t to_hour = 3600000 - (now_ % 3600000);
  Step(to_hour - 1000);
  EXPECT_EQ(dispatcher_.Count("UpdateSchedules"), 1u);
  Step(1000);
  EXPECT_EQ(dispatcher_.Count("UpdateSchedules"), 2u);
}

struct ModifierCase {
  const char* name;
  bool motion_only;
  bool disabled;
  const char* settings;
  // In the cases below s comes from schedule, a from adaptive and e from detections; c appears
  // where nothing is set and no modifier applies.
  const char* modes;  // mode/in/out as letters
};

class HousekeeperModifierTest : public HousekeeperStartupTest,
                                public ::testing::WithParamInterface<ModifierCase> {};

// The variables are set after SetUp has put its defaults there and before Start reads them. With
// motion only, always and adaptive both turn into e while never stays n, and motion only goes
// before disabled when both are set.
TEST_P(HousekeeperModifierTest, ModesFollowTheStorageModifiers) {
  const ModifierCase& c = GetParam();
  ::setenv("KWEL_VDK_RECORDING_MOTION_ONLY", c.motion_only ? "true" : "false", 1);
  ::setenv("KWEL_VDK_RECORDING_DISABLED", c.disabled ? "true" : "false", 1);
  InsertCamera("cam-a", "AABBCCDDEE01", c.settings);
  Start();
  AnswerStartupJobs();
  EXPECT_EQ(Logged(std::string("recording mode=") + c.modes + " stats=0"), 1u) << c.name;
}

// The last argument names each case after its name field; gtest wants such names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HousekeeperModifierTest,
    ::testing::Values(
        ModifierCase{"none", false, false, R"({"mode": "schedule", "inScheduleMode": "adaptive"})", "s/a/c"},
        ModifierCase{"motion_only", true, false,
                     R"({"_recordingEventOnly": "always", "_inScheduleMode": "adaptive", "_outScheduleMode": "never"})",
                     "e/e/n"},
        ModifierCase{"motion_only_wins", true, true, R"({"_recordingEventOnly": "schedule"})", "s/e/e"},
        ModifierCase{"disabled", false, true,
                     R"({"_recordingEventOnly": "schedule", "_inScheduleMode": "never", "_outScheduleMode": "schedule"})",
                     "s/c/n"},
        ModifierCase{"disabled_keeps_detections", false, true,
                     R"({"_inScheduleMode": "detections", "_outScheduleMode": "detections"})", "e/e/e"}),
    [](const ::testing::TestParamInfo<ModifierCase>& info) { return std::string(info.param.name); });

// A camera the sync reported as lost is set up by a SetupLostCamera job first and by the normal
// SetupCamera after that job succeeded. While the job is open a refresh sends no second one, and
// after a failure the next refresh sends it again.
TEST_F(HousekeeperStartupTest, LostCameraIsSetUpOnAHeavyTaskHandlerAndAgainAfterAFailure) {
  InsertCamera("cam-a", "AABBCCDDEE01");
  Housekeeper& hk = Start();
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  dispatcher_.CleanTmpfsDone();
  ASSERT_TRUE(WaitCall("PrepareFsDbSync"));
  // Planted while the preparation is still open, so that the passes end with this MAC in the
  // record that becomes the list of lost cameras.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { Peer::SyncInfo(hk).lost_macs.insert("AABBCCDDEE01"); }));
  dispatcher_.PrepareFsDbSyncDone(qv::FileManager::kSuccess);
  ASSERT_TRUE(WaitCall("PerformFsDbSync", 3));
  for (int i = 0; i < 3; ++i) dispatcher_.PerformFsDbSyncDone(qv::FileManager::kSuccess);
  successes_ = 0;
  AnswerStepsAfterTheSync();

  EXPECT_EQ(dispatcher_.Count("SetupLostCamera(cam-a)"), 1u);
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-a)"), 0u);
  EXPECT_EQ(Logged("Updating settings for lost camera: AABBCCDDEE01"), 1u);
  Refresh();
  EXPECT_EQ(Logged("Waiting for setup of lost camera: AABBCCDDEE01"), 1u);
  EXPECT_EQ(dispatcher_.Count("SetupLostCamera(cam-a)"), 1u);

  auto camera = std::make_shared<qv::Camera>();
  camera->id = "cam-a";
  camera->mac = "AABBCCDDEE01";
  // The error frees the camera for another try, and the Refresh after it sends the second job.
  dispatcher_.SetupLostCameraDone(camera, kNoHeavyTaskHandler);
  ASSERT_TRUE(WaitLogged("Error during SetupLostCamera, retrying"));
  Refresh();
  EXPECT_EQ(dispatcher_.Count("SetupLostCamera(cam-a)"), 2u);
  dispatcher_.SetupLostCameraDone(camera, kOk);
  ASSERT_TRUE(WaitLogged("Setup of lost camera mac=AABBCCDDEE01 id=cam-a is done"));
  Barrier();
  EXPECT_TRUE(Peer::LostCameras(hk).empty());
  Refresh();
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-a)"), 1u);
  dispatcher_.SetupLostCameraDone(camera, kOk);
  EXPECT_TRUE(WaitLogged("Camera mac=AABBCCDDEE01 is not found in lost_camera_setup_map_"));
}

// A new data directory means a different database server, so the housekeeper deletes its cameras
// and goes through the start-up again, but not before the total queue size has dropped to 0.
TEST_F(HousekeeperStartupTest, ChangedDataDirectoryRestartsOnceTheQueuesDrain) {
  InsertCamera("cam-a", "AABBCCDDEE01");
  Housekeeper& hk = Start();
  AnswerStartupJobs();
  ASSERT_TRUE(WaitLogged("Connected first time to data_dir="));
  std::string real_dir;
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    real_dir = Peer::DataDir(hk);
    // As if the pool had been connected to another server so far.
    Peer::SetDataDir(hk, "/srv/old-cluster");
  }));
  ASSERT_FALSE(real_dir.empty());
  dispatcher_.SetTotalQueueSize(2);
  hk.OnFirstConnectionAcquired();
  ASSERT_TRUE(WaitLogged("Reconnected, data_dir changed: /srv/old-cluster to " + real_dir));
  ASSERT_TRUE(WaitLogged("Restart initiated"));
  Barrier();
  EXPECT_EQ(dispatcher_.Count("DeleteAllCameras"), 1u);
  EXPECT_EQ(State(), ServiceState::STARTING);
  std::vector<int> pending;
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { pending = Peer::PendingTaskIds(hk); }));
  // The periodic tasks are cancelled; the pass that drives the start-up is the one left.
  EXPECT_EQ(pending, std::vector<int>{Housekeeper::kTaskConductStartup});
  // The start-up unit went back, so the queue can drain.
  EXPECT_EQ(hk.GetQueueSize(), 0);

  Step(5000);
  EXPECT_EQ(Logged("Internal restart is ongoing"), 1u);
  // A second change while the restart waits starts no other.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { Peer::SetDataDir(hk, "/srv/other"); }));
  hk.OnFirstConnectionAcquired();
  ASSERT_TRUE(WaitLogged("No restart initiated, startup_phase_= 14"));
  Barrier();
  EXPECT_EQ(dispatcher_.Count("DeleteAllCameras"), 1u);

  dispatcher_.SetTotalQueueSize(0);
  // Without this the calls of the first start-up would satisfy the waits of the second one at
  // once.
  dispatcher_.Clear();
  Step(5000);
  ASSERT_TRUE(WaitLogged("Internal restart done, proceeding to check dirs"));
  ASSERT_TRUE(WaitCall("CleanTmpfs"));
  EXPECT_GE(hk.GetQueueSize(), 1) << "the start-up unit is back";
  AnswerStartupJobs();
  EXPECT_EQ(State(), ServiceState::OPERATIONAL);
  // The cameras are set up again.
  EXPECT_EQ(dispatcher_.Count("SetupCamera(cam-a)"), 1u);
  // The log was not cleared, so both start-ups are counted.
  EXPECT_EQ(Logged("Db is up, initializing db related tasks"), 2u);
}

}  // namespace
}  // namespace qv::vdk
