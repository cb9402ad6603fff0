// The heavy-task handler's start-up jobs and its jobs on recordings against
// a scratch database and the ext4 test volume (with an SSD volume on
// tmpfs), each answering a recording stand-in for the dispatcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "support/filemanagertesting.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/recordingdispatcher.h"
#include "support/storagetestenv.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vdktest::RecordingDispatcher;

// As UTC this is 2025-12-06 05:46:40, the day that Day() puts into its folder names. kT, an hour
// earlier, falls on the same day.
constexpr int64_t kNow = 1765000000000;  // ms, frozen
constexpr int64_t kDay = 86400000;
constexpr int64_t kT = kNow - 3600000;
constexpr int64_t kFileSize = 1048576;

size_t Logged(const std::string& needle) { return test::CountCapturedLines(needle); }

// Gives each test its own scratch database, storage volumes and a running handler. The database
// and the volumes are reached through RecordingService and other process-wide state, so whatever
// SetUp plugs in there TearDown has to take out again.
class HeavyTaskRecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    // Milliseconds times 1000000 gives nanoseconds; 1.765e18 still fits a signed 64-bit value.
    // With the clock frozen, the age limits in the tests are exact to the millisecond.
    SetTime(kNow * 1000000, true);
    test::StorageTestEnv::Options options;
    options.ssd = true;
    env_ = std::make_unique<test::StorageTestEnv>(options);
    // The skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // the members below still null.
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    scratch_ = std::make_unique<test::ScratchDatabase>("vdk_recording_jobs");
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    // The service is shared by the whole process; from here until TearDown it works on this test's
    // pool.
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, pool_);
    db_ = std::make_shared<Db>(pool_);
    ASSERT_TRUE(db_->ValidateSchema());
    handler_ = std::make_unique<HeavyTaskHandler>(&dispatcher_);
    handler_->Start();
    scratch_dir_ = std::make_unique<kwel::testsupport::TempDir>("/dev/shm");
    // Drops what the set-up logged, so that the exact line counts in the tests cover only their
    // own jobs.
    test::ClearCapturedLines();
  }
  void TearDown() override {
    // Done before the shutdown, so the output ends with the test's own lines and not with those of
    // the teardown.
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cerr << line.substr(0, 400) << "\n";
    }
    // Null if SetUp ended early. Otherwise the thread must be joined first, since its jobs use the
    // pool, the database and the volumes released below.
    if (handler_) {
      handler_->Stop();
      handler_->Join();
      handler_.reset();
    }
    db_.reset();
    // The service lets go of the pool before the fixture does, so it is not left working on a
    // database that is going away.
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    // The connections go before the scratch database: PostgreSQL refuses to drop a database that
    // still has sessions.
    pool_.reset();
    scratch_.reset();
    env_.reset();
    scratch_dir_.reset();
    // Lets the clock run again for the tests that follow in this process.
    SetTime(0, false);
  }

  // Bypasses the pool under test and its role, so it can create tables that the recorder's role
  // cannot read.
  std::vector<test::SqlRow> Query(const std::string& sql) { return test::AdminQuery(sql, scratch_->Name()); }
  // Waits until the handler has run everything posted before.
  void Drain() {
    // Earlier pongs are counted first, so Drain can be called repeatedly: after one pong it waits
    // for the second. It works because jobs run in the order they were posted. A failed assertion
    // here leaves only Drain, not the calling test.
    const size_t pongs = dispatcher_.Count("HthPong");
    handler_->Ping();
    ASSERT_TRUE(dispatcher_.WaitFor("HthPong", pongs + 1));
  }
  std::string Day(const std::string& video_path) { return video_path + "/2025/12/06"; }
  // Describes a recording of 9033 ms that starts at kT. It makes no file; a test that needs one on
  // disk creates it itself.
  test::RowSpec Row(const std::string& id, const std::string& path, const std::string& camera_id,
                    const std::string& mac) {
    test::RowSpec row;
    row.id = id;
    row.path = path;
    row.camera_id = camera_id;
    row.mac = mac;
    row.start = kT;
    row.end = kT + 9033;
    return row;
  }
  // A day partition as the recorder makes them (owned by the owner of
  // "snapshots"), or with owned false one the recorder's role cannot read.
  void Partition(int64_t from, int64_t to, bool owned = true) {
    const std::string name = "\"snapshots_" + std::to_string(from) + "\"";
    // PostgreSQL includes the lower bound and excludes the upper one, so neighbouring partitions
    // can share a bound.
    Query("CREATE TABLE " + name + " PARTITION OF snapshots FOR VALUES FROM (" + std::to_string(from) + ") TO (" +
          std::to_string(to) + ")");
    if (owned) {
      // Looked up rather than written down, so the partition belongs to the same role as its
      // parent table.
      const std::string owner =
          Query("SELECT tableowner FROM pg_tables WHERE tablename = 'snapshots'").at(0).at(0).value_or("");
      Query("ALTER TABLE " + name + " OWNER TO \"" + owner + "\"");
    }
  }
  // Partition names carry their lower bound, so the same number that created one finds it again.
  bool Exists(int64_t from) {
    return Query("SELECT 1 FROM pg_class WHERE relname = 'snapshots_" + std::to_string(from) + "'").size() == 1;
  }

  std::unique_ptr<test::StorageTestEnv> env_;
  std::unique_ptr<test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::shared_ptr<Db> db_;
  std::unique_ptr<kwel::testsupport::TempDir> scratch_dir_;
  // Declared before the handler, which keeps its address, and therefore destroyed after it.
  RecordingDispatcher dispatcher_;
  std::unique_ptr<HeavyTaskHandler> handler_;
};

TEST_F(HeavyTaskRecordingsTest, EmptyPartitionsOlderThanADayAreDropped) {
  const int64_t cutoff = kNow - kDay;
  Partition(cutoff, cutoff + 1);          // exactly a day old: not considered
  Partition(cutoff - 1, cutoff);          // a millisecond older, empty: dropped
  Partition(cutoff - 2, cutoff - 1);      // older, with a row: kept
  // PostgreSQL files the row by its tsId: cutoff - 2 lies in the range from cutoff - 2 up to, but
  // not including, cutoff - 1, so only that partition is filled.
  Query("INSERT INTO snapshots (\"tsId\", mac, \"fileId\") VALUES (" + std::to_string(cutoff - 2) +
        ", 'AABBCCDDEE01', 'f')");
  handler_->CleanupPartitions();
  // The number in brackets is the job's result: 0 here, 1 in the next test, where a check fails.
  ASSERT_TRUE(dispatcher_.WaitFor("CleanupPartitionsDone(0)"));
  EXPECT_TRUE(Exists(cutoff));
  EXPECT_FALSE(Exists(cutoff - 1));
  EXPECT_TRUE(Exists(cutoff - 2));
  EXPECT_EQ(Logged("Dropped empty partition=snapshots_" + std::to_string(cutoff - 1) + " that is older than "), 1u);
  // The same text without a name, counted once, shows that neither of the two kept partitions was
  // reported as dropped.
  EXPECT_EQ(Logged("Dropped empty partition="), 1u);
}

TEST_F(HeavyTaskRecordingsTest, AFailedCheckKeepsWhatWasDroppedBeforeAndEndsTheJob) {
  // Ten days back, so all three partitions are far past the limit and empty. Their ranges follow
  // each other in steps of 10, and the middle one keeps the administrator as its owner.
  const int64_t old = kNow - 10 * kDay;
  // The second cannot be read by the recorder's role.
  for (int i = 0; i < 3; ++i) Partition(old + i * 10, old + i * 10 + 10, i != 1);
  handler_->CleanupPartitions();
  ASSERT_TRUE(dispatcher_.WaitFor("CleanupPartitionsDone(1)"));
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(old + 10));
  // Old and empty like the first, so it would have been dropped had the job gone on after the
  // failed check.
  EXPECT_TRUE(Exists(old + 20));
  EXPECT_EQ(Logged("Could not check if partition is empty, partition=snapshots_" + std::to_string(old + 10)), 1u);
  EXPECT_EQ(Logged("Dropped empty partition=snapshots_" + std::to_string(old) + " "), 1u);
  // The short needle matches both the message for a drop and the one for a failed check.
  EXPECT_EQ(Logged("partition=snapshots_" + std::to_string(old + 20)), 0u) << "not looked at";
}

TEST_F(HeavyTaskRecordingsTest, SavedRecordingsGetTheirFilesBack) {
  // With nothing saved the job still completes with 0; it only logs that there was nothing to
  // restore.
  handler_->RestoreSavedRec();
  ASSERT_TRUE(dispatcher_.WaitFor("RestoreSavedRecDone(0)"));
  EXPECT_EQ(test::CountCapturedLinesInCategory("No saved recording files to restore found", 1), 1u);

  Query("INSERT INTO cameras (id, mac) VALUES ('cam-a', 'AABBCCDDEE01')");
  test::InsertRow(Row("rec-1", Day(env_->Main().video_path) + "/AABBCCDDEE01_0_rotating_1.tzr", "cam-a",
                      "AABBCCDDEE01"),
                  scratch_->Name());
  // The saved second, kT + 1000 to kT + 2000, lies inside the file's kT to kT + 9033, and the
  // camera is the same. That links the two although the file row is not locked by any request
  // here.
  Query("INSERT INTO \"savedRecordings\" (id, \"cameraId\", \"startTimestamp\", \"endTimestamp\") VALUES ('doc-1', "
        "'cam-a', " + std::to_string(kT + 1000) + ", " + std::to_string(kT + 2000) + ")");
  handler_->RestoreSavedRec();
  // Waits for the second completion, as the first run has already left one with the same text.
  ASSERT_TRUE(dispatcher_.WaitFor("RestoreSavedRecDone(0)", 2));
  EXPECT_EQ(test::CountCapturedLinesInCategory("Restored file id=rec-1 to saved recording id=doc-1", 1), 1u);
  // PostgreSQL returns a true boolean as the text "t".
  EXPECT_EQ(Query("SELECT locked FROM \"recordingFiles\" WHERE id = 'rec-1'").at(0).at(0).value_or(""), "t");
}

TEST_F(HeavyTaskRecordingsTest, InitialStatisticsNameTheVolumesOfEachStream) {
  CameraMacMap::GetInstance().Set("cam-a", "AABBCCDDEE01");
  const std::string hdd = Day(env_->Main().video_path);
  const std::string ssd = Day(env_->Ssd()->video_path);
  // cam-a HQ on one volume, cam-a LQ on two, a row without MAC of a camera
  // the map does not know.
  test::InsertRow(Row("a", hdd + "/AABBCCDDEE01_0_rotating_1.tzr", "cam-a", "AABBCCDDEE01"), scratch_->Name());
  auto lq = Row("b", hdd + "/AABBCCDDEE01_2_rotating_2.tzr", "cam-a", "AABBCCDDEE01");
  lq.channel = 2;
  test::InsertRow(lq, scratch_->Name());
  // The same low-quality stream again, with a new id and a path on the SSD volume, so that its
  // files lie on two volumes.
  lq.id = "c";
  lq.path = ssd + "/AABBCCDDEE01_2_rotating_3.tzr";
  test::InsertRow(lq, scratch_->Name());
  handler_->GetInitialStreamStats();
  ASSERT_TRUE(dispatcher_.WaitFor("GetInitialStreamStatsDone(0)"));
  // The job still counts itself while it logs, hence 1 and not 0.
  EXPECT_EQ(Logged("Successfully read stream size stats, queue_size_=1"), 1u);
  // The camera id is padded on the left, so the blanks belong to the needle. In the brackets stand
  // the MAC and the channel, 0 for this stream and 2 for the next.
  const std::string hq = "camera_id=                   cam-a [AABBCCDDEE01-0-r] size=";
  const std::string lq_stream = "camera_id=                   cam-a [AABBCCDDEE01-2-r] size=";
  size_t hq_lines = 0, lq_total = 0, lq_volumes = 0;
  for (const auto& line : test::CapturedLines()) {
    if (line.find(hq) != std::string::npos) {
      ++hq_lines;
      EXPECT_NE(line.find(" v=" + HeavyTaskHandler::VolumeName(env_->Main().video_path)), std::string::npos) << line;
    }
    if (line.find(lq_stream) != std::string::npos) {
      // Each comparison adds 1 or 0, which sorts the stream's lines into the total and those that
      // name a volume.
      lq_total += line.find(" total") != std::string::npos;
      lq_volumes += line.find(" v=") != std::string::npos;
    }
  }
  // A stream on a single volume gets one line that names the volume, with no separate total; two
  // volumes give a total and two lines.
  EXPECT_EQ(hq_lines, 1u);
  EXPECT_EQ(lq_total, 1u);
  EXPECT_EQ(lq_volumes, 2u);
  const uint64_t file_size = RecordingService::GetInstance()->GetTzrFileSize();
  // Three rows, each counted with the file size that the service works with.
  EXPECT_EQ(Logged("Initial stats: total size=" + SizeToString(3 * file_size, true)), 1u);
}

TEST_F(HeavyTaskRecordingsTest, StatisticsWithoutAMacColumnTakeTheMacOfTheCameraMap) {
  Query("ALTER TABLE \"recordingFiles\" DROP COLUMN mac");
  // Reads the schema again after the column is gone; the recorder's queries depend on what was
  // found here.
  ASSERT_TRUE(db_->ValidateSchema());
  ASSERT_FALSE(Db::GetSchemaInfo().recording_files_mac);
  CameraMacMap::GetInstance().Set("cam-a", "AABBCCDDEE01");
  const std::string hdd = Day(env_->Main().video_path);
  for (const char* camera : {"cam-a", "cam-unknown"}) {
    // Names its columns and leaves out mac, which no longer exists. The camera id also serves as
    // the row id.
    Query(std::string("INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", channel, type, file, "
                      "folder, size, start, \"end\") VALUES ('") +
          camera + "', false, false, false, '" + camera + "', 0, 'rotating', '" + camera + ".tzr', '" + hdd +
          "', 1048576, " + std::to_string(kT) + ", " + std::to_string(kT + 1000) + ")");
  }
  std::shared_ptr<std::vector<qv::StreamStats>> stats;
  dispatcher_.SetHousekeeper(nullptr);
  handler_->GetInitialStreamStats();
  ASSERT_TRUE(dispatcher_.WaitFor("GetInitialStreamStatsDone(0)"));
  EXPECT_EQ(test::CountCapturedLinesInCategory("HeavyTaskHandler::DoGetInitialStreamStats Mac is still empty: "
                                               "camera_id=cam-unknown",
                                               1),
            1u);
  EXPECT_EQ(Logged("[AABBCCDDEE01-0-r]"), 1u);
  // Without an entry in the map the MAC stays empty, but the stream is still listed: nothing
  // stands before the "-0-r".
  EXPECT_EQ(Logged("[-0-r]"), 1u);
  EXPECT_EQ(Logged("Mac is still empty: camera_id=cam-a"), 0u);
}

TEST_F(HeavyTaskRecordingsTest, RecoveryEndsWithTheFlagClearedAlsoWhenItFails) {
  // Shared with the job, which clears it at its end, so the test can read it after the job is
  // gone.
  auto recovering = std::make_shared<std::atomic<bool>>(true);
  // Neither a row with this id nor a file at this path exists, so there is nothing to recover.
  qv::FileInfo file;
  file.file_id = "missing";
  file.path = Day(env_->Main().video_path) + "/AABBCCDDEE01_0_rotating_9.tzr";
  handler_->RecoverFile(file, qv::StreamInfo("cam-a", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "", "AABBCCDDEE01"),
                        recovering);
  // Nothing is announced to the test when the recovery ends, so a ping behind it marks the end.
  Drain();
  EXPECT_FALSE(recovering->load());
  EXPECT_EQ(Logged("Recovery done! file_id=missing path=" + file.path), 1u);
}

TEST_F(HeavyTaskRecordingsTest, ContentDeletionWithoutCallbackDeletesAndReportsFailures) {
  Query("INSERT INTO cameras (id, mac) VALUES ('cam-a', 'AABBCCDDEE01')");
  CameraMacMap::GetInstance().Set("cam-a", "AABBCCDDEE01");
  const std::string path = Day(env_->Main().video_path) + "/AABBCCDDEE01_0_rotating_" + std::to_string(kT) + ".tzr";
  // A real container file this time, since the deletion works on the disk as well as on the row.
  ASSERT_TRUE(test::MakeRecording(path, scratch_dir_->Path(), kT, kFileSize));
  test::InsertRow(Row("rec-1", path, "cam-a", "AABBCCDDEE01"), scratch_->Name());
  // The interval from 0 to kT + 60000 covers the whole recording, which ends at kT + 9033. With a
  // null callback the outcome shows only in the database and the log.
  handler_->DeleteContentForInterval("cam-a", "AABBCCDDEE01", 0, static_cast<uint64_t>(kT + 60000),
                                     qv::StreamQuality::HQ, false, true, "", "[cam-a] ", nullptr);
  Drain();
  // Accepts both ways of deleting: the row may be gone or marked free. COALESCE makes a null flag
  // count as not free.
  EXPECT_TRUE(Query("SELECT 1 FROM \"recordingFiles\" WHERE id = 'rec-1' AND NOT COALESCE(free, false)").empty());
  EXPECT_EQ(Logged("FAILED! Could not delete content for interval"), 0u);

  // No camera id and no MAC: the deletion cannot be performed.
  handler_->DeleteContentForInterval("", "", 0, 1000, qv::StreamQuality::HQ, false, true, "", "[none] ", nullptr);
  Drain();
  // The count was 0 a moment ago, so this line belongs to the second call.
  EXPECT_EQ(Logged("FAILED! Could not delete content for interval, camera_id= start="), 1u);
}

// A FIFO at a recording row's path (another program's, or planted) is no
// container file: a user's deletion over it, whole or in part, is answered
// at once and leaves the FIFO and the row alone, where opening it for the
// file lock used to block the handler until a reader came.
TEST_F(HeavyTaskRecordingsTest, DeletionOverAFifoRowIsAnsweredAtOnce) {
  Query("INSERT INTO cameras (id, mac) VALUES ('cam-a', 'AABBCCDDEE01')");
  CameraMacMap::GetInstance().Set("cam-a", "AABBCCDDEE01");
  const std::string path = Day(env_->Main().video_path) + "/AABBCCDDEE01_0_rotating_" + std::to_string(kT) + ".tzr";
  fs::create_directories(fs::path(path).parent_path());
  // Opening a FIFO for one direction normally blocks until the other end is opened, which is what
  // the handler must not run into.
  ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0);
  test::InsertRow(Row("fifo", path, "cam-a", "AABBCCDDEE01"), scratch_->Name());
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t end;
  };
  // The first interval encloses the recording, the second cuts 2 seconds out of its 9; both use
  // the same row, which has to survive the first case.
  for (const Case& c : {Case{"whole", 0, static_cast<uint64_t>(kT + 60000)},
                        Case{"part", static_cast<uint64_t>(kT + 2000), static_cast<uint64_t>(kT + 4000)}}) {
    SCOPED_TRACE(c.name);
    // Shared with the callback, so an answer that comes after the test has given up still finds
    // the promise alive.
    auto answered = std::make_shared<std::promise<bool>>();
    handler_->DeleteContentForInterval("cam-a", "AABBCCDDEE01", c.start, c.end, qv::StreamQuality::HQ, false, true,
                                       "", "[cam-a] ", [answered](bool result) { answered->set_value(result); });
    auto future = answered->get_future();
    // Far more than one lock wait: an answer at all is what counts.
    if (future.wait_for(20s) != std::future_status::ready) {
      // Free the handler: a reader lets the blocked open return.
      const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      Drain();
      if (reader >= 0) ::close(reader);
      FAIL() << "the deletion was not answered";
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // One row that is not free: the deletion neither removed nor released it.
    EXPECT_EQ(Query("SELECT 1 FROM \"recordingFiles\" WHERE id = 'fifo' AND NOT COALESCE(free, false)").size(), 1u);
  }
  // At least one refusal for each of the two cases.
  EXPECT_GE(Logged("IPCFileLock::IPCFileLock init failed, name=" + path + ", reason : not a regular file (fifo)"),
            2u);
}

TEST_F(HeavyTaskRecordingsTest, SavedRecordingRemovalWithoutACameraTakesTheDatabasePath) {
  std::promise<ErrorCode> unknown;
  // The callback writes to a local by reference, so the test has to wait for the answer before it
  // leaves.
  handler_->RemoveSavedRecording("no-such-doc", [&](ErrorCode code) { unknown.set_value(code); });
  auto answer = unknown.get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // An unknown document is no error: the answer is kOk, and the checks below show that no file was
  // unlocked and no camera statistics were refreshed.
  EXPECT_EQ(answer.get(), kOk);
  // The callback may come before the job has written its last log lines; the ping waits for those
  // too.
  Drain();
  EXPECT_EQ(Logged("Unlocked files during cleanup"), 0u);
  EXPECT_EQ(dispatcher_.Count("UpdateSavedRecordingStats(cam-a)"), 0u);
  EXPECT_EQ(Logged("result=1"), 1u);
}

TEST_F(HeavyTaskRecordingsTest, LostCameraGetsItsRowsAndIsSetUpWithTheirStatistics) {
  auto camera = std::make_shared<qv::Camera>();
  camera->id = "cam-new";
  camera->mac = "AABBCCDDEE09";
  // No recordings: set up with empty statistics.
  handler_->SetupLostCamera(camera, qv::RecordingSettings{});
  ASSERT_TRUE(dispatcher_.WaitFor("SetupLostCameraDone(0)"));
  ASSERT_EQ(dispatcher_.Setups().size(), 1u);
  EXPECT_TRUE(dispatcher_.Setups()[0].stats.empty());

  test::InsertRow(Row("lost-1", Day(env_->Main().video_path) + "/AABBCCDDEE09_0_rotating_1.tzr", "", "AABBCCDDEE09"),
                  scratch_->Name());
  // Leaves the MAC as the only link between the row and the camera.
  Query("UPDATE \"recordingFiles\" SET \"cameraId\" = NULL WHERE id = 'lost-1'");
  handler_->SetupLostCamera(camera, qv::RecordingSettings{});
  ASSERT_TRUE(dispatcher_.WaitFor("SetupLostCameraDone(0)", 2));
  // Logged in both runs, also in the first, where no row matched.
  EXPECT_EQ(test::CountCapturedLinesInCategory("Lost camera AABBCCDDEE09 is back, updating camera_id to cam-new", 1),
            2u);
  EXPECT_EQ(Query("SELECT \"cameraId\" FROM \"recordingFiles\" WHERE id = 'lost-1'").at(0).at(0).value_or(""),
            "cam-new");
  const auto setups = dispatcher_.Setups();
  ASSERT_EQ(setups.size(), 2u);
  ASSERT_EQ(setups[1].stats.size(), 1u);
  // The statistics already carry the new id, so they were read after the rows had been updated.
  EXPECT_EQ(setups[1].stats.front().camera_id, "cam-new");
  EXPECT_EQ(dispatcher_.Calls().back(), "SetupLostCameraDone(0)");
}

}  // namespace
}  // namespace qv::vdk
