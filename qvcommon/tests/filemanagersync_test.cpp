// The start-up synchronisation of the volumes with the "recordingFiles"
// table: a prepared console root with one item of every kind, worked off by
// three passes at once, run again, stopped, cut off from the database, and
// a symbolic link in the video tree; real files on ext4 and the real
// PostgreSQL of the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "support/filemanagertesting.h"
#include "support/logcapture.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "support/tzrtestsupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;
using test::CountCapturedLines;

constexpr int64_t kFileSize = 1048576;
constexpr int64_t kT = 1700000000000;
constexpr int64_t kNowMillis = kT + 3600000;
constexpr const char* kMac = "AABBCCDDEEFF";
constexpr const char* kShadowUuid = "11111111-2222-4333-8444-555555555555";

using test::InsertRow;
using test::RowSpec;

// A container with a chunk every second over [kT, kT + 9 s].
void MakeRecording(const std::string& path, const std::string& scratch) {
  ASSERT_TRUE(test::MakeRecording(path, scratch, kT, kFileSize));
}

class FileManagerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    SetTime(kNowMillis * 1000000, true);
    char scratch[] = "/dev/shm/fmsyncXXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    test::StorageTestEnv::Options options;
    options.shadow_uuids = {kShadowUuid};
    env_ = std::make_unique<test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    test::AdminQuery("INSERT INTO cameras (id, mac) VALUES ('cam-1', 'AABBCCDDEEFF')");
    CameraMacMap::GetInstance().Set("cam-1", kMac);
    for (int i = 0; i < 3; ++i) {
      dbs_.push_back(test::MakeTestDb());
      managers_.push_back(std::make_unique<FileManager>(dbs_.back(), kFileSize, nullptr, nullptr));
    }
    day_ = env_->Main().video_path + "/2023/11/14";
    fs::create_directories(day_);
    test::ClearCapturedLines();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cout << line << "\n";
    }
    managers_.clear();
    dbs_.clear();
    env_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    SetTime(0, false);
  }

  // Preparation on the first file manager, then one pass per manager at
  // once; the results of the passes.
  std::vector<int> Sync(FileManager::FsDbSyncInfo& sync, const std::atomic<bool>* stop = nullptr) {
    EXPECT_EQ(managers_[0]->PrepareFsDbSync(&sync), FileManager::kSuccess);
    dbs_[0]->Commit();
    std::vector<int> results(managers_.size(), -1);
    std::vector<std::thread> passes;
    for (size_t i = 0; i < managers_.size(); ++i) {
      passes.emplace_back([this, i, &sync, &results, stop] {
        results[i] = managers_[i]->PerformFsDbSync(&sync, stop);
        dbs_[i]->Commit();
      });
    }
    for (auto& pass : passes) pass.join();
    return results;
  }

  std::string Name(const std::string& stream) { return day_ + "/" + stream; }

  std::unique_ptr<test::StorageTestEnv> env_;
  std::vector<std::shared_ptr<Db>> dbs_;
  std::vector<std::unique_ptr<FileManager>> managers_;
  std::string scratch_;
  std::string day_;
};

TEST_F(FileManagerSyncTest, RowsAndFilesAreBroughtIntoAgreement) {
  // (a) consistent
  RowSpec a;
  a.id = "a";
  a.path = Name("AABBCCDDEEFF_0_rotating_1699999990000.tzr");
  MakeRecording(a.path, scratch_);
  InsertRow(a);
  // (b) row without file on the ready main volume
  RowSpec b;
  b.id = "b";
  b.path = Name("AABBCCDDEEFF_0_rotating_1699999991000.tzr");
  InsertRow(b);
  // (c) the same on a shadow volume
  RowSpec c;
  c.id = "c";
  c.path = env_->Root() + "/volume/" + kShadowUuid + "/orvia-vantor/video/2023/11/14/AABBCCDDEEFF_0_rotating_1.tzr";
  InsertRow(c);
  // (g) two rows for one path
  RowSpec g_old;
  g_old.id = "g-old";
  g_old.path = Name("AABBCCDDEEFF_0_rotating_1699999996000.tzr");
  g_old.end = kT + 5000;
  MakeRecording(g_old.path, scratch_);
  InsertRow(g_old);
  RowSpec g_new = g_old;
  g_new.id = "g-new";
  g_new.end = kT + 9033;
  InsertRow(g_new);
  // (i) a non-free row with size 0, and a free pool row with size 0
  RowSpec i;
  i.id = "i";
  i.path = Name("AABBCCDDEEFF_0_rotating_1699999998000.tzr");
  i.size = 0;
  MakeRecording(i.path, scratch_);
  InsertRow(i);
  RowSpec pool;
  pool.id = "pool";
  pool.free = true;
  pool.size = 0;
  pool.path = env_->Main().video_path + "/pool/pool.tzr";
  ASSERT_EQ(mf::TZRFileCreate(pool.path, kFileSize, 0660), 0);
  InsertRow(pool);

  FileManager::FsDbSyncInfo sync;
  EXPECT_EQ(Sync(sync), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(sync.sync_items.empty());
  EXPECT_EQ(sync.initial_records, 7u);
  EXPECT_EQ(sync.initial_invalid_records, 1u);
  EXPECT_EQ(sync.initial_files, 4u);
  EXPECT_EQ(sync.items, 6u);

  EXPECT_EQ(test::QueryRow("a").size, std::to_string(kFileSize));
  EXPECT_EQ(CountCapturedLines("id=a, path="), 0u);
  EXPECT_FALSE(test::QueryRow("b").found);
  EXPECT_EQ(CountCapturedLines("id=b, path=" + b.path + ", action='remove record'"), 1u);
  EXPECT_TRUE(test::QueryRow("c").found);
  EXPECT_EQ(sync.shadow_volume_files, 1);
  EXPECT_EQ(CountCapturedLines("id=c, path=" + c.path + ", action='skip (shadow volume)'"), 1u);
  EXPECT_FALSE(test::QueryRow("g-old").found);
  EXPECT_TRUE(test::QueryRow("g-new").found);
  EXPECT_EQ(CountCapturedLines("Empty file path or duplicated record, id=g-old, removing record"), 1u);
  EXPECT_EQ(test::QueryRow("i").size, std::to_string(kFileSize));
  EXPECT_EQ(CountCapturedLines("id=i, path=" + i.path + ", action='check'"), 1u);
  EXPECT_EQ(test::QueryRow("pool").size, std::to_string(kFileSize));
  EXPECT_EQ(sync.removed_records, 2);

  // A second run finds nothing to do.
  test::ClearCapturedLines();
  const auto rows_before = test::RowIds(false);
  FileManager::FsDbSyncInfo again;
  EXPECT_EQ(Sync(again), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(test::RowIds(false), rows_before);
  EXPECT_EQ(CountCapturedLines("' done in "), 1u);  // the shadow volume's row, kept again
  EXPECT_EQ(CountCapturedLines("action='skip (shadow volume)'"), 1u);
}

// Files found without a row: a known camera's recording gets its row back,
// a recording name with a channel that is never recorded, a file that is no
// container and a pool file get the fates of their kinds. A pool file is
// pooled afresh (moved to a new pool name, cleared, one free row), so what
// counts is what the pool holds afterwards, not the old name.
TEST_F(FileManagerSyncTest, FilesWithoutRowsAreRestoredDeletedOrPooled) {
  const std::string restored = Name("AABBCCDDEEFF_0_rotating_1699999993000.tzr");
  MakeRecording(restored, scratch_);
  const std::string channel1 = Name("AABBCCDDEEFF_1_rotating_1699999994000.tzr");
  MakeRecording(channel1, scratch_);
  const std::string text = Name("notes.txt");
  std::ofstream(text) << "not a recording";
  const std::string pool_dir = env_->Main().video_path + "/pool";
  // A recording moved into the pool whose row was never written (a recycle
  // cut short): it must come out cleared.
  const std::string unlisted = pool_dir + "/unlisted.tzr";
  MakeRecording(unlisted, scratch_);

  FileManager::FsDbSyncInfo sync;
  EXPECT_EQ(Sync(sync), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(sync.sync_items.empty());
  EXPECT_EQ(sync.initial_records, 0u);
  EXPECT_EQ(sync.initial_files, 4u);
  EXPECT_EQ(sync.items, 4u);

  // (d) restored as a rotating HQ recording of the camera, with its times.
  const auto restored_ids = test::AdminQuery(
      "SELECT \"id\" FROM \"recordingFiles\" WHERE \"file\" = '" + fs::path(restored).filename().string() + "'");
  ASSERT_EQ(restored_ids.size(), 1u);
  const test::RowView row = test::QueryRow(restored_ids[0][0].value_or(""));
  EXPECT_EQ(row.free, "false");
  EXPECT_EQ(row.type, "rotating");
  EXPECT_EQ(row.channel, "0");
  EXPECT_EQ(row.camera_id, "cam-1");
  EXPECT_EQ(row.mac, kMac);
  EXPECT_EQ(row.start, std::to_string(kT));
  EXPECT_EQ(row.end, std::to_string(kT + 9033));
  EXPECT_EQ(row.size, std::to_string(kFileSize));
  EXPECT_TRUE(fs::exists(restored));
  EXPECT_EQ(CountCapturedLines("path=" + restored + ", action='restore record'"), 1u);
  EXPECT_EQ(sync.restored_to_rec, 1);

  // (e) channel 1 and (f) the text file: deleted, no row.
  EXPECT_FALSE(fs::exists(channel1));
  EXPECT_EQ(CountCapturedLines("path=" + channel1 + ", action='restore record'"), 1u);
  EXPECT_EQ(CountCapturedLines("result='invalid name, removed'"), 1u);
  EXPECT_FALSE(fs::exists(text));
  EXPECT_EQ(CountCapturedLines("path=" + text + ", action='invalid ext, remove file'"), 1u);
  EXPECT_EQ(sync.removed_files, 2);

  // (h) the pool holds exactly one file, cleared, under exactly one free row.
  const auto pooled = test::ListFiles(pool_dir);
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_EQ(sync.restored_to_pool, 1);
  EXPECT_EQ(CountCapturedLines("path=" + unlisted + ", action='restore record'"), 1u);
  EXPECT_EQ(CountCapturedLines("result='restored to pool'"), 1u);
  const auto free_ids = test::RowIds(true);
  ASSERT_EQ(free_ids.size(), 1u);
  const test::RowView pool_row = test::QueryRow(free_ids[0]);
  EXPECT_EQ(pool_row.folder + "/" + pool_row.file, pooled[0]);
  EXPECT_EQ(pool_row.size, std::to_string(kFileSize));
  EXPECT_EQ(fs::file_size(pooled[0]), static_cast<uintmax_t>(kFileSize));
  int64_t first = 0;
  int64_t last = 0;
  EXPECT_NE(mf::TZRFileGetRange(pooled[0], first, last, 0), 0) << "cleared: no recording left";
  EXPECT_EQ(test::RowPaths(), (std::vector<std::string>{restored, pooled[0]}));

  // A second run finds every file with its row and logs no item.
  test::ClearCapturedLines();
  const auto rows_before = test::RowIds(false);
  FileManager::FsDbSyncInfo again;
  EXPECT_EQ(Sync(again), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(again.items, 2u);
  EXPECT_EQ(test::RowIds(false), rows_before);
  EXPECT_EQ(test::ListFiles(env_->Main().video_path), (std::vector<std::string>{restored, pooled[0]}));
  EXPECT_EQ(CountCapturedLines("' done in "), 0u);
}

// Many files without rows shared out among the three passes: each is
// handled by exactly one pass, none is lost, none is pooled twice.
TEST_F(FileManagerSyncTest, EveryFileWithoutRowIsHandledOnceAmongThePasses) {
  constexpr int kEach = 8;
  const std::string pool_dir = env_->Main().video_path + "/pool";
  std::vector<std::string> recordings;
  std::vector<std::string> orphans;
  for (int i = 0; i < kEach; ++i) {
    recordings.push_back(Name("AABBCCDDEEFF_0_rotating_" + std::to_string(1699999980000 + i * 1000) + ".tzr"));
    MakeRecording(recordings.back(), scratch_);
    orphans.push_back(pool_dir + "/orphan-" + std::to_string(i) + ".tzr");
    MakeRecording(orphans.back(), scratch_);
  }

  FileManager::FsDbSyncInfo sync;
  EXPECT_EQ(Sync(sync), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(sync.restored_to_rec, kEach);
  EXPECT_EQ(sync.restored_to_pool, kEach);
  EXPECT_EQ(sync.removed_files, 0);
  for (const auto& path : recordings) {
    EXPECT_EQ(CountCapturedLines("path=" + path + ", action='restore record'"), 1u) << path;
  }
  for (const auto& path : orphans) {
    EXPECT_EQ(CountCapturedLines("path=" + path + ", action='restore record'"), 1u) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }

  const auto pooled = test::ListFiles(pool_dir);
  ASSERT_EQ(pooled.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(test::RowIds(true).size(), static_cast<size_t>(kEach));
  std::vector<std::string> expected = recordings;
  expected.insert(expected.end(), pooled.begin(), pooled.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::RowPaths(), expected) << "one row per file";
  for (const auto& path : pooled) {
    int64_t first = 0;
    int64_t last = 0;
    EXPECT_NE(mf::TZRFileGetRange(path, first, last, 0), 0) << path << " is cleared";
  }

  test::ClearCapturedLines();
  FileManager::FsDbSyncInfo again;
  EXPECT_EQ(Sync(again), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(test::RowPaths(), expected);
  EXPECT_EQ(CountCapturedLines("' done in "), 0u);
}

// A row with implausible times and no MAC whose file holds nothing
// readable: recycled while its times are recovered, it has no MAC left to
// fix, and the pass goes on instead of asking for the whole sync again.
TEST_F(FileManagerSyncTest, ARowRecycledForItsTimesNeedsNoMacStep) {
  RowSpec empty;
  empty.id = "empty";
  empty.path = Name("AABBCCDDEEFF_0_rotating_1699999997000.tzr");
  empty.start = 0;
  empty.end = 0;
  ASSERT_EQ(mf::TZRFileCreate(empty.path, kFileSize, 0660), 0);
  InsertRow(empty);
  test::AdminQuery("UPDATE \"recordingFiles\" SET \"mac\" = NULL WHERE id = 'empty'");

  FileManager::FsDbSyncInfo sync;
  EXPECT_EQ(Sync(sync), (std::vector<int>{0, 0, 0}));
  EXPECT_FALSE(test::QueryRow("empty").found);
  EXPECT_EQ(test::RowIds(true).size(), 1u);
  EXPECT_EQ(test::ListFiles(env_->Main().video_path + "/pool").size(), 1u);
  EXPECT_EQ(CountCapturedLines("id=empty, path=" + empty.path + ", action='check' done in "), 1u);
  EXPECT_EQ(CountCapturedLines("result='invalid attr, recycled'"), 1u);
  EXPECT_EQ(CountCapturedLines("Could not query camera_id because of failure"), 0u);
}

TEST_F(FileManagerSyncTest, StopFlagEndsEveryPassAtItsNextItem) {
  RowSpec b;
  b.id = "b";
  b.path = Name("AABBCCDDEEFF_0_rotating_1.tzr");
  InsertRow(b);
  std::atomic<bool> stop{true};
  FileManager::FsDbSyncInfo sync;
  EXPECT_EQ(Sync(sync, &stop), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(CountCapturedLines("The program is shut down, sync is not finished"), 3u);
  EXPECT_TRUE(test::QueryRow("b").found);
  EXPECT_EQ(sync.sync_items.size(), 1u);
}

TEST_F(FileManagerSyncTest, LostConnectionEndsThePassForARepeat) {
  RowSpec b;
  b.id = "b";
  b.path = Name("AABBCCDDEEFF_0_rotating_1.tzr");
  InsertRow(b);
  FileManager::FsDbSyncInfo sync;
  ASSERT_EQ(managers_[0]->PrepareFsDbSync(&sync), FileManager::kSuccess);
  // The pass's connection is killed under it.
  ASSERT_TRUE(dbs_[1]->IsConnected());
  test::AdminQuery(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()");
  EXPECT_EQ(managers_[1]->PerformFsDbSync(&sync, nullptr), FileManager::kTransientFailure);
  // The row of the missing file is asked whether a saved recording holds it
  // before it can go: that query meets the lost connection.
  EXPECT_EQ(CountCapturedLines("Could not tell whether a saved recording holds the row, id=b, error: "), 1u);
}

TEST_F(FileManagerSyncTest, LinkInTheVideoTreeLeavesItsTargetAlone) {
  const std::string outside = scratch_ + "/AABBCCDDEEFF_0_rotating_1699999999000.tzr";
  MakeRecording(outside, scratch_);
  std::ofstream(scratch_ + "/notes.txt") << "keep";
  fs::create_symlink(outside, Name("AABBCCDDEEFF_0_rotating_1699999999000.tzr"));
  fs::create_directory_symlink(scratch_, day_ + "/linked");
  FileManager::FsDbSyncInfo sync;
  EXPECT_EQ(Sync(sync), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(scratch_ + "/notes.txt"));
  EXPECT_TRUE(test::RowIds(false).empty());
  EXPECT_EQ(CountCapturedLines("Symbolic link is no file on disk, path="), 2u);
}

}  // namespace
}  // namespace qv
