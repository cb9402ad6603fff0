// Recycling: the housekeeper's selection against a recording scheduler
// double (removal before recycling, what the pool already holds, files
// already scheduled, pool clean-up, concurrent selections, MACs from the
// camera map), and the recycling and removal of real container files on the
// ext4 main volume, the data volume and the tmpfs SSD with their rows in the
// real PostgreSQL of the harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "support/filemanagertesting.h"
#include "support/filemanagertestpeer.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/snapshotfiles.h"
#include "support/storagetestenv.h"
#include "support/tzrtestsupport.h"
#include "support/testdatabase.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::CountCapturedLines;

// Size in bytes (1 MiB) given both to the file managers and to the containers created here, so a
// recycled file can be compared with it exactly.
constexpr int64_t kFileSize = 1048576;
// Milliseconds since the epoch, on 14 November 2023 UTC, which is why Recording() uses the folder
// 2023/11/14. SetUp multiplies by 1000000 to get nanoseconds: about 1.7e18, still within int64_t.
constexpr int64_t kNowMillis = 1700000000123;

// Records what the selection schedules, with the file's map state at the
// time of the call.
class FakeHeavyTask : public FileManager::HeavyTaskIf {
 public:
  void RecycleFile(const FileInfoEx& file) override {
    // The states are fetched before mutex_ is taken, so the double never holds its own lock while
    // it reads the manager's map. The selection must have entered the file in the map before this
    // call, or the recorded state is 0.
    const auto states = FileManagerTestPeer::OngoingRecyclingStates();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = states.find(file.file_id);
    scheduled_.push_back({file, it == states.end() ? 0 : it->second});
  }
  void CleanupPool(const std::string& volume_tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cleanups_.push_back(volume_tag);
  }
  struct Call {
    FileInfoEx file;
    int32_t state;
  };
  // Returns a copy made under the lock, so a test can walk the calls while the double stays usable
  // from other threads.
  std::vector<Call> Scheduled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_;
  }
  std::vector<std::string> Cleanups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cleanups_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> scheduled_;
  std::vector<std::string> cleanups_;
};

// Fixture with one FileManager on fresh volumes and a fresh database. The heavy-task double only
// records, so RecycleFiles() changes neither files nor rows here; tests that want the real work
// call RecycleFile() or RecycleDeleteFile() themselves.
class FileManagerRecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    SetTime(kNowMillis * 1000000, true);
    // The list of ongoing recyclings is static and outlives a FileManager, so entries of an
    // earlier test have to go before this one selects anything.
    FileManager::ClearOngoingRecyclingTasks();
    // Comes last because a skip or a fatal failure inside Start() only leaves Start(); nothing
    // after it in SetUp would depend on a missing volume.
    Start(test::StorageTestEnv::Options());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cerr << line << "\n";
    }
    // TearDown also runs after a skipped SetUp, when manager_ and db_ are still null; reset() on a
    // null pointer does nothing.
    FileManager::ClearOngoingRecyclingTasks();
    manager_.reset();
    db_.reset();
    env_.reset();
    // Ends the fixed time set in SetUp, so that it does not reach other tests of the same process.
    SetTime(0, false);
  }

  // Builds environment, connection and manager from the given options. SetUp has already called it
  // with the defaults, so a test that needs other options calls it again and must fetch volume
  // pointers and create its rows afterwards.
  void Start(const test::StorageTestEnv::Options& options) {
    // Torn down from the user to the used: manager, connection, volumes. The explicit reset of
    // env_ matters because make_unique would otherwise construct the new environment while the old
    // one still exists.
    manager_.reset();
    db_.reset();
    env_.reset();
    env_ = std::make_unique<test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    db_ = test::MakeTestDb();
    manager_ = std::make_unique<FileManager>(db_, kFileSize, nullptr, &heavy_);
    // Drops the lines logged while setting up, so the exact counts in the tests cover only what
    // the test itself causes.
    test::ClearCapturedLines();
  }

  // A rotating row (and, with a file, a container file) under the volume's
  // video path; committed.
  FileInfoEx Recording(const std::string& video, const std::string& name, int64_t end, int64_t size = kFileSize,
                       bool with_file = true) {
    FileInfoEx file;
    file.path = video + "/2023/11/14/" + name;
    file.file_id = FileManagerTestPeer(*manager_).NewFileId();
    // Each recording spans one second. Tests choose the age through the end time alone, and the
    // start follows it.
    file.start = end - 1000;
    file.end = end;
    file.type = StreamType::ROTATING;
    file.channel = StreamChannel::HQ;
    file.camera_id = "cam-1";
    file.mac = "AABBCCDDEEFF";
    file.size = size;
    if (with_file) {
      fs::create_directories(fs::path(file.path).parent_path());
      // The container gets kFileSize even if the row is given another size; size only reaches the
      // row and the returned FileInfoEx.
      EXPECT_EQ(kwel::mediaformats::TZRFileCreate(file.path, kFileSize, 0666), 0);
    }
    RecoveredFileRecord row;
    row.file_id = file.file_id;
    row.file_name = fs::path(file.path).filename().string();
    row.folder = fs::path(file.path).parent_path().string();
    row.camera_id = file.camera_id;
    row.mac = file.mac;
    row.size = static_cast<uint64_t>(size);
    row.type = file.type;
    row.channel = file.channel;
    row.start = static_cast<uint64_t>(file.start);
    row.end = static_cast<uint64_t>(end);
    EXPECT_EQ(db_->CreateRecoveredFile(row), DbError::SUCCESS);
    // Committed at once, because several tests work on the row through a second connection, which
    // sees committed rows only.
    EXPECT_TRUE(db_->Commit());
    return file;
  }
  // n rows of 100 bytes without files, ending one second apart.
  std::vector<FileInfoEx> SmallRows(int n) {
    std::vector<FileInfoEx> rows;
    for (int i = 0; i < n; ++i) {
      // The end times grow with i, so the vector is ordered oldest first and rows[0] is the first
      // candidate. For i = 2 the row ends at kNowMillis - 48000. At 100 bytes a row, an amount of
      // 250 takes three rows.
      rows.push_back(Recording(Video(), "AABBCCDDEEFF_0_rotating_" + std::to_string(kNowMillis - 100000 + i) + ".tzr",
                               kNowMillis - 50000 + i * 1000, 100, false));
    }
    return rows;
  }

  std::string Video() { return env_->Main().video_path; }
  std::string PoolDir() { return Video() + "/pool"; }

  // Members are destroyed in reverse order, so manager_ goes first, while the double it points to,
  // the connection and the volumes still exist. Keep manager_ last.
  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  FakeHeavyTask heavy_;
  std::unique_ptr<FileManager> manager_;
};

TEST_F(FileManagerRecycleTest, RemovalIsScheduledBeforeRecycling) {
  const auto rows = SmallRows(8);
  // The second argument is the amount to recycle, the third the space to free. Freeing 250 takes
  // rows 0 to 2 (300 bytes), recycling 250 takes rows 3 to 5, and rows 6 and 7 stay unscheduled:
  // six calls in all.
  manager_->RecycleFiles("vol-main", 250, 250, "12%");
  const auto calls = heavy_.Scheduled();
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].file.file_id, rows[i].file_id) << i;
    EXPECT_EQ(calls[i].state, i < 3 ? FileManager::kRemovalScheduled : FileManager::kRecyclingScheduled) << i;
  }
  // The double never finishes a task, so all six files remain listed.
  EXPECT_EQ(FileManagerTestPeer::OngoingRecyclingStates().size(), 6u);
  EXPECT_EQ(CountCapturedLines("FileManager::RecycleFiles Scheduling removal of " + rows[0].path + " id=" +
                               rows[0].file_id + " size=100(100B) camera_id=cam-1 mac=AABBCCDDEEFF start_ts=" +
                               std::to_string(rows[0].start) + " end_ts=" + std::to_string(rows[0].end)),
            1u);
  // Candidates were found, so the pool is not asked to give up files.
  EXPECT_TRUE(heavy_.Cleanups().empty());
}

TEST_F(FileManagerRecycleTest, ALinkInThePlaceOfARecordingTakesNoShareOfTheAmount) {
  // The oldest row's file is a link to a file outside the volume.
  const std::string outside = env_->Root() + "/outside.tzr";
  ASSERT_EQ(kwel::mediaformats::TZRFileCreate(outside, kFileSize, 0666), 0);
  // Ends ten seconds before the first small row, which makes it the first candidate. Its row
  // claims 1048576 bytes: if that counted towards the 250, the amount would be met at once and no
  // real recording scheduled.
  const FileInfoEx link = Recording(Video(), "AABBCCDDEEFF_0_rotating_1.tzr", kNowMillis - 60000, kFileSize, false);
  fs::create_directories(fs::path(link.path).parent_path());
  fs::create_symlink(outside, link.path);
  const auto rows = SmallRows(3);
  manager_->RecycleFiles("vol-main", 250, 0, "");
  const auto calls = heavy_.Scheduled();
  ASSERT_EQ(calls.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(calls[i].file.file_id, rows[i].file_id) << i;
  EXPECT_EQ(CountCapturedLines("FileManager::RecycleFiles Not scheduling recycling of " + link.path +
                               " id=" + link.file_id + ", not a recording file of volume vol-main"),
            1u);
  // A refused file must not be listed as ongoing, since no task would ever take it off the list
  // again.
  EXPECT_EQ(FileManagerTestPeer::OngoingRecyclingStates().count(link.file_id), 0u);
  EXPECT_TRUE(fs::is_symlink(link.path));
}

// More refused rows at the head of the candidates than a round takes:
// they are skipped once, never offered again, and the files behind them
// are scheduled in the first round.
TEST_F(FileManagerRecycleTest, RefusedRowsAtTheHeadCannotStallRecycling) {
  test::StorageTestEnv::Options options;
  // One round looks at four candidates, one fewer than the five refused rows created below, so the
  // good rows lie beyond the first batch.
  options.num_recycle_files = 4;
  Start(options);
  const std::string outside = env_->Root() + "/outside.tzr";
  ASSERT_EQ(kwel::mediaformats::TZRFileCreate(outside, kFileSize, 0666), 0);
  std::vector<FileInfoEx> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(Recording(Video(), "AABBCCDDEEFF_0_rotating_" + std::to_string(i) + ".tzr",
                                kNowMillis - 90000 + i, kFileSize, false));
    fs::create_directories(fs::path(refused.back().path).parent_path());
    fs::create_symlink(outside, refused.back().path);
  }
  // This path begins with the video path as text, but its \"..\" steps lead out of it; the row has
  // no file.
  refused.push_back(Recording(Video() + "/2023/../..", "AABBCCDDEEFF_0_rotating_3.tzr", kNowMillis - 89000, kFileSize,
                              false));
  // Inside the video path, but refused for its extension.
  refused.push_back(Recording(Video(), "AABBCCDDEEFF_0_rotating_4.txt", kNowMillis - 88000, kFileSize, false));
  const auto rows = SmallRows(3);

  // The second round adds no calls: the three rows scheduled by the first are still listed and
  // count 300 bytes towards the 250. It also shows that the refused rows are not logged a second
  // time.
  for (int round = 0; round < 2; ++round) manager_->RecycleFiles("vol-main", 250, 0, "");
  const auto calls = heavy_.Scheduled();
  ASSERT_EQ(calls.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(calls[i].file.file_id, rows[i].file_id) << i;
  for (const FileInfoEx& row : refused) {
    EXPECT_EQ(CountCapturedLines("Not scheduling recycling of " + row.path + " id=" + row.file_id), 1u) << row.path;
    // Refusing leaves the database alone; the row is only remembered by id in the volume's
    // refused_recycling_ids.
    EXPECT_TRUE(test::QueryRow(row.file_id).found);
  }
  EXPECT_EQ(env_->Main().refused_recycling_ids.size(), refused.size());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(FileManagerRecycleTest, WhatThePoolHoldsIsNotRecycledAgain) {
  SmallRows(2);
  ASSERT_EQ(env_->AddPoolFiles(*manager_, *db_, 2).size(), 2u);
  // Two pooled files already cover exactly 2 * kFileSize, so the selection ends before it even
  // queries for candidates.
  manager_->RecycleFiles("vol-main", 2 * kFileSize, 0, "");
  EXPECT_TRUE(heavy_.Scheduled().empty());
  EXPECT_EQ(CountCapturedLines("Queried files for recycling"), 0u);  // no candidate taken
  EXPECT_TRUE(env_->Main().recycling_candidates.empty());

  // One byte more than the pool holds. That byte is covered by a single 100-byte row, so the
  // second row is left alone.
  manager_->RecycleFiles("vol-main", 2 * kFileSize + 1, 0, "");
  EXPECT_EQ(heavy_.Scheduled().size(), 1u);
}

TEST_F(FileManagerRecycleTest, FilesAlreadyScheduledStillCountAndAreNotScheduledAgain) {
  test::StorageTestEnv::Options options;
  options.num_recycle_files = 4;
  Start(options);
  for (const auto& row : SmallRows(6)) {
    // True for i = 0 to 3, as row i ends at kNowMillis - 50000 + i * 1000. These four oldest rows
    // fill a whole batch of num_recycle_files.
    if (row.end < kNowMillis - 50000 + 4000) FileManagerTestPeer::AddOngoingRecyclingTask(row, 2);
  }
  // The four listed rows give only 400 of the 10000 bytes, yet rows 4 and 5 are not scheduled: a
  // call works off one batch and does not fetch a further one to reach the amount.
  manager_->RecycleFiles("vol-main", 0, 10000, "");
  EXPECT_TRUE(heavy_.Scheduled().empty());
  EXPECT_EQ(CountCapturedLines("already in the list"), 4u);
}

TEST_F(FileManagerRecycleTest, NoCandidateAsksForOnePoolCleanupOnlyWhenSpaceMustBeFreed) {
  // Recycling would put files into the pool, so with nothing to recycle there is no reason to
  // empty it. Only the request for free space below does that.
  manager_->RecycleFiles("vol-main", 5000, 0, "");
  EXPECT_TRUE(heavy_.Cleanups().empty());
  EXPECT_EQ(CountCapturedLines("No files for recycling found"), 2u);  // the lookup's and the selection's line
  manager_->RecycleFiles("vol-main", 0, 5000, "");
  EXPECT_EQ(heavy_.Cleanups(), std::vector<std::string>{"vol-main"});
  EXPECT_EQ(CountCapturedLines("Scheduling removal of files in pool, space_to_free=5000("), 1u);
  manager_->RecycleFiles("vol-nowhere", 0, 5000, "");
  EXPECT_EQ(CountCapturedLines("FileManager::RecycleFiles Volume vol-nowhere not found"), 1u);
}

TEST_F(FileManagerRecycleTest, ConcurrentSelectionsNeverScheduleOneFileTwice) {
  test::StorageTestEnv::Options options;
  options.num_recycle_files = 4;
  Start(options);
  SmallRows(10);
  auto select = [this] {
    auto db = test::MakeTestDb();
    // Each thread has its own connection and manager. What keeps them apart is the static list of
    // ongoing recyclings, and both report to the one double, which locks its records.
    FileManager manager(db, kFileSize, nullptr, &heavy_);
    // The ten rows hold 1000 bytes in all, so the amount is never reached and every call goes
    // through its whole batch.
    for (int i = 0; i < 6; ++i) manager.RecycleFiles("vol-main", 0, 1000000, "");
  };
  std::thread a(select);
  std::thread b(select);
  a.join();
  b.join();
  std::set<std::string> ids;
  for (const auto& call : heavy_.Scheduled()) {
    EXPECT_TRUE(ids.insert(call.file.file_id).second) << call.file.file_id;
  }
  // The selections keep meeting the same oldest rows (the double deletes
  // nothing): each of them is scheduled once.
  EXPECT_EQ(ids.size(), 4u);
  // A lower bound, because how often a selection meets a listed row depends on how the two threads
  // interleave.
  EXPECT_GE(CountCapturedLines("already in the list"), 4u);
}

TEST_F(FileManagerRecycleTest, CandidatesTakeTheirMacFromTheCameraMapWithoutTheMacColumn) {
  Db::GetSchemaInfo().recording_files_mac = false;
  // Differs on purpose from the AABBCCDDEEFF that Recording() uses, so the result tells which
  // source the MAC came from.
  CameraMacMap::GetInstance().Set("cam-1", "A1B2C3D4E5F6");
  SmallRows(1);
  FileInfoEx file;
  ASSERT_TRUE(manager_->GetFileForRecycling("vol-main", file, ""));
  EXPECT_EQ(file.mac, "A1B2C3D4E5F6");
  EXPECT_EQ(file.camera_id, "cam-1");
}

TEST_F(FileManagerRecycleTest, RecycledFileIsClearedIntoThePoolWithANewFreeRow) {
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  // Content, so that the clear shows.
  kwel::mediaformats::testing::TempDir scratch;
  // One snapshot whose bytes begin with the JPEG start marker FF D8; reading it back before the
  // recycle proves that an empty result afterwards comes from the clearing.
  const std::vector<kwel::mediaformats::testing::snapshot_t> snaps = {{kNowMillis, {0xFF, 0xD8, 0xFF, 0xE0, 1}, ""}};
  ASSERT_GE(kwel::mediaformats::testing::AppendSnapshots(file.path, scratch.Path(), snaps, 0, 1), 0);
  int32_t failure = 0;
  ASSERT_EQ(kwel::mediaformats::testing::ReadJpegs(file.path, failure).size(), 1u);

  ASSERT_TRUE(manager_->RecycleFile(file, "ctx"));
  db_->Commit();
  EXPECT_FALSE(fs::exists(file.path));
  EXPECT_FALSE(test::QueryRow(file.file_id).found);
  const auto pooled = test::ListFiles(PoolDir());
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_EQ(fs::file_size(pooled[0]), static_cast<uintmax_t>(kFileSize));
  EXPECT_TRUE(kwel::mediaformats::testing::ReadJpegs(pooled[0], failure).empty());
  // The pool file is named after the id of its new row. File name, row and cache entry must agree
  // on this id, and the checks below compare all three.
  const std::string pool_id = fs::path(pooled[0]).stem().string();
  const auto row = test::QueryRow(pool_id);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.free, "true");
  EXPECT_EQ(row.size, std::to_string(kFileSize));
  ASSERT_EQ(env_->Main().free_files.size(), 1u);
  EXPECT_EQ(env_->Main().free_files.front().path, pooled[0]);
  EXPECT_EQ(env_->Main().free_files.front().file_id, pool_id);
  EXPECT_EQ(CountCapturedLines("[ctx] FileManager::RecycleFile Successfully recycled to " + pooled[0]), 1u);
}

TEST_F(FileManagerRecycleTest, AFullFreeFileCacheGetsNoEntry) {
  // Forty dummy entries fill the cache. They have neither file nor row, which is why they are
  // removed again at the end of the test.
  for (int i = 0; i < 40; ++i) env_->Main().free_files.push_back(FileInfo{"x", "y", 1});
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  ASSERT_TRUE(manager_->RecycleFile(file, ""));
  db_->Commit();
  EXPECT_EQ(env_->Main().free_files.size(), 40u);
  // The pooled file is still recorded as free in the database, although the cache had no room for
  // it.
  EXPECT_EQ(test::RowIds(true).size(), 1u);
  env_->Main().free_files.clear();
}

TEST_F(FileManagerRecycleTest, FilesOfTheSsdAndDataVolumesAreUnlinked) {
  test::StorageTestEnv::Options options;
  options.ssd = true;
  options.data = true;
  Start(options);
  ASSERT_NE(env_->Ssd(), nullptr);
  ASSERT_NE(env_->Data(), nullptr);
  // Both volumes take the same path through RecycleFile(): file and row are deleted, and nothing
  // reaches the pool of the main volume.
  for (VolumeInfo* volume : {env_->Ssd(), env_->Data()}) {
    SCOPED_TRACE(volume->tag);
    FileInfoEx file = Recording(volume->video_path, "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
    ASSERT_TRUE(manager_->RecycleFile(file, ""));
    db_->Commit();
    EXPECT_FALSE(fs::exists(file.path));
    EXPECT_FALSE(test::QueryRow(file.file_id).found);
    EXPECT_EQ(CountCapturedLines("Recycling " + volume->tag + " file " + file.path +
                                 ". No need to move it to pool, just delete it"),
              1u);
  }
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
  EXPECT_TRUE(test::RowIds(false).empty());
}

TEST_F(FileManagerRecycleTest, AnActiveFileIsClosedThenRecycled) {
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  // Set directly in the table, as if the recording had never been closed. RecycleFile() reports it
  // and still completes.
  test::AdminQuery("UPDATE \"recordingFiles\" SET \"active\" = true WHERE \"id\" = '" + file.file_id + "'");
  ASSERT_TRUE(manager_->RecycleFile(file, ""));
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("Recycling on an active file, file.id=" + file.file_id), 1u);
  EXPECT_EQ(test::ListFiles(PoolDir()).size(), 1u);
  EXPECT_FALSE(test::QueryRow(file.file_id).found);
}

TEST_F(FileManagerRecycleTest, AForeignLockKeepsTheRowUnlessTheFileIsGone) {
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  {
    // While the lock is held, RecycleFile() gives up after its timeout and changes nothing. The
    // holder's scope ends before the second half of the test.
    test::ForeignLock holder(file.path, true, 30);
    ASSERT_TRUE(holder.Held());
    EXPECT_FALSE(manager_->RecycleFile(file, ""));
  }
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("    FileManager::RecycleFile IPCFileLock timed out: " + file.path), 1u);
  EXPECT_TRUE(fs::exists(file.path));
  EXPECT_TRUE(test::QueryRow(file.file_id).found);

  fs::remove(file.path);
  // False again, but this time the row is deleted. A caller must not read false as \"the row is
  // still there\".
  EXPECT_FALSE(manager_->RecycleFile(file, ""));
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("File " + file.path + " not found during recycling, deleting the record"), 1u);
  EXPECT_FALSE(test::QueryRow(file.file_id).found);
}

TEST_F(FileManagerRecycleTest, PathsOutsideTheVideoPathsAreNeverTouched) {
  const FileInfoEx good = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  const std::string outside = env_->Root() + "/elsewhere.tzr";
  { std::ofstream(outside) << "keep"; }
  // The first path starts with the video path as text and leaves it through \"..\", the second
  // lies plainly outside. Comparing prefixes alone would accept the first.
  for (const std::string& path : {Video() + "/2023/../../../elsewhere.tzr", outside}) {
    SCOPED_TRACE(path);
    // Keeps the id of the good row, so a row deletion done in spite of the wrong path would show
    // at that row.
    FileInfoEx file = good;
    file.path = path;
    EXPECT_FALSE(manager_->RecycleFile(file, ""));
    EXPECT_FALSE(manager_->RecycleDeleteFile(file, ""));
    db_->Commit();
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(test::QueryRow(good.file_id).found);
  }
  EXPECT_EQ(CountCapturedLines("FileManager::RecycleFile Volume not found for path="), 2u);
  EXPECT_EQ(CountCapturedLines("FileManager::RecycleDeleteFile Volume not found for path="), 2u);
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
  fs::remove(outside);
}

TEST_F(FileManagerRecycleTest, RecycleDeleteUnlinksAndDropsTheRow) {
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  // Unlike RecycleFile() on the same main volume, this deletes the file and leaves the pool empty.
  EXPECT_TRUE(manager_->RecycleDeleteFile(file, ""));
  db_->Commit();
  EXPECT_FALSE(fs::exists(file.path));
  EXPECT_FALSE(test::QueryRow(file.file_id).found);
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
}

// The recycled file is in the free-file cache only with its free row
// committed: an allocation of another thread right after takes it.
TEST_F(FileManagerRecycleTest, AnAllocationRightAfterTheRecycleTakesTheRecycledFile) {
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  ASSERT_TRUE(manager_->RecycleFile(file, ""));  // the caller has not committed
  ASSERT_EQ(env_->Main().free_files.size(), 1u);
  const FileInfo pooled = env_->Main().free_files.front();

  auto other_db = test::MakeTestDb();
  // A manager on another connection, which sees the free row only if RecycleFile() committed it
  // itself.
  FileManager other(other_db, kFileSize, nullptr, nullptr);
  const StreamInfo stream("cam-2", StreamChannel::HQ, StreamType::ROTATING, "AABBCCDDEEF2_0", "AABBCCDDEEF2");
  const FileInfo taken = other.AllocateFile(stream, GetTimeNanos(), kNowMillis, true, "vol-main");
  // Allocation keeps the id: the free row becomes the recording's row and the file moves from the
  // pool to its new path.
  EXPECT_EQ(taken.file_id, pooled.file_id);
  EXPECT_FALSE(fs::exists(pooled.path));
  EXPECT_TRUE(fs::exists(taken.path));
  const auto row = test::QueryRow(taken.file_id);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.free, "false");
  EXPECT_EQ(row.camera_id, "cam-2");
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
}

// A recycle whose row changes do not reach the database puts nothing into
// the free-file cache, so that no allocation takes a file without a row.
struct FailedRegistrationCase {
  const char* name;
  // Number of commits that succeed before they start to fail. With 0 the deletion of the old row
  // is lost, with 1 that deletion is committed and the new free row is lost.
  int commits_before_failing;  // -1: commits succeed, the free row's insert fails
};

class RecycleRegistrationTest : public FileManagerRecycleTest,
                                public ::testing::WithParamInterface<FailedRegistrationCase> {};

TEST_P(RecycleRegistrationTest, NothingIsRegisteredFreeWithoutItsCommittedRow) {
  const FailedRegistrationCase& c = GetParam();
  FileInfoEx file = Recording(Video(), "AABBCCDDEEFF_0_rotating_1700000000000.tzr", kNowMillis - 1000);
  // A connection of its own, so that commits fail for this manager only and manager_ can still
  // allocate at the end.
  auto db = test::MakeFailingCommitDb();
  FileManager manager(db, kFileSize, nullptr, nullptr);
  if (c.commits_before_failing >= 0) {
    db->fail_commits = true;
    db->commits_before_failing = c.commits_before_failing;
  } else {
    // The trigger rejects inserts of free rows and lets other inserts pass, so just the
    // registration of the pooled file fails.
    test::AdminQuery(
        "CREATE OR REPLACE FUNCTION refuse_free_rows() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.\"free\" THEN "
        "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
    test::AdminQuery("DROP TRIGGER IF EXISTS refuse_free_rows ON \"recordingFiles\"");
    test::AdminQuery("CREATE TRIGGER refuse_free_rows BEFORE INSERT ON \"recordingFiles\" FOR EACH ROW EXECUTE "
                     "FUNCTION refuse_free_rows()");
  }
  // The result is deliberately not checked; the test is about what the cache holds afterwards.
  manager.RecycleFile(file, "");
  db->Commit();  // as the callers do
  if (c.commits_before_failing < 0) {
    // The trigger goes first, as PostgreSQL refuses to drop a function that a trigger still
    // depends on. Both must be gone before the allocation below, which may need to insert rows.
    test::AdminQuery("DROP TRIGGER refuse_free_rows ON \"recordingFiles\"");
    test::AdminQuery("DROP FUNCTION refuse_free_rows()");
  }
  db->fail_commits = false;
  // An empty cache passes as well. What is ruled out is an entry without a committed free row.
  for (const FileInfo& entry : env_->Main().free_files) {
    const auto row = test::QueryRow(entry.file_id);
    EXPECT_TRUE(row.found && row.free == "true") << entry.path;
  }

  // The next allocation gets a file and keeps it.
  const StreamInfo stream("cam-2", StreamChannel::HQ, StreamType::ROTATING, "AABBCCDDEEF2_0", "AABBCCDDEEF2");
  const FileInfo taken = manager_->AllocateFile(stream, GetTimeNanos(), kNowMillis, true, "vol-main");
  ASSERT_FALSE(taken.path.empty());
  EXPECT_TRUE(fs::exists(taken.path));
  EXPECT_EQ(test::QueryRow(taken.file_id).camera_id, "cam-2");
}

INSTANTIATE_TEST_SUITE_P(Cases, RecycleRegistrationTest,
                         ::testing::Values(FailedRegistrationCase{"RowDeletionNotCommitted", 0},
                                           FailedRegistrationCase{"FreeRowNotCommitted", 1},
                                           FailedRegistrationCase{"FreeRowRefused", -1}),
                         [](const ::testing::TestParamInfo<FailedRegistrationCase>& info) {
                           // Becomes part of the test name, so the case names must be unique and
                           // made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(FileManagerRecycleTest, ErasingTasksAndClearingTheMap) {
  const auto rows = SmallRows(1);
  // An empty or unknown id is ignored without a log line.
  manager_->EraseOngoingRecyclingTask("", true, "test", "");
  manager_->EraseOngoingRecyclingTask("unknown", true, "test", "");
  EXPECT_EQ(CountCapturedLines("EraseOngoingRecyclingTask"), 0u);

  manager_->RecycleFiles("vol-main", 0, 100, "");
  ASSERT_EQ(heavy_.Scheduled().size(), 1u);
  // Makes the next call query its candidates anew. The row comes back, since the double deleted
  // nothing, but the static list survives and keeps it from being scheduled twice.
  StorageManager::ClearFileCaches();
  manager_->RecycleFiles("vol-main", 0, 100, "");  // left behind: still listed
  EXPECT_EQ(heavy_.Scheduled().size(), 1u);

  StorageManager::ClearFileCaches();
  // With the list cleared too, the same row is scheduled again, which brings the count to two.
  FileManager::ClearOngoingRecyclingTasks();
  manager_->RecycleFiles("vol-main", 0, 100, "");
  EXPECT_EQ(heavy_.Scheduled().size(), 2u);

  manager_->EraseOngoingRecyclingTask(rows[0].file_id, true, "done", "ctx");
  EXPECT_EQ(CountCapturedLines("[ctx] FileManager::EraseOngoingRecyclingTask Erased " + rows[0].file_id +
                               " from ongoing_recycling_tasks_ (done) 1 entries"),
            1u);
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());
}

}  // namespace
}  // namespace qv
