// Allocation of recording files from the pool or as new files, the free-file
// cache, returning files to the pool and pool clean-up: real container files
// in a volume directory on ext4, rows in the real PostgreSQL of the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "support/filemanagertesting.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;
using test::CountCapturedLines;

constexpr int64_t kFileSize = 1048576;
constexpr int64_t kNowMillis = 1700000000123;
const StreamInfo kStream("cam-1", StreamChannel::HQ, StreamType::ROTATING, "AABBCCDDEEFF_0", "AABBCCDDEEFF");

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lowercase 8-4-4-4-12 with version 4 and the RFC 4122 variant.
bool IsV4Uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

class FileManagerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    SetTime(kNowMillis * 1000000, true);
    Start(test::StorageTestEnv::Options());
  }
  void TearDown() override {
    manager_.reset();
    db_.reset();
    env_.reset();
    SetTime(0, false);
  }

  void Start(const test::StorageTestEnv::Options& options) {
    manager_.reset();
    db_.reset();
    env_.reset();
    env_ = std::make_unique<test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    db_ = test::MakeTestDb();
    manager_ = std::make_unique<FileManager>(db_, kFileSize, &observer_, nullptr);
    test::ClearCapturedLines();
  }

  std::string Video() { return env_->Main().video_path; }
  std::string PoolDir() { return Video() + "/pool"; }
  std::string ExpectedPath(const std::string& video, const StreamInfo& stream, int64_t millis) {
    std::string year, month, day;
    GetLocalDateParts(millis * 1000000, year, month, day);
    return video + "/" + year + "/" + month + "/" + day + "/" + stream.stream_name + "_" +
           StreamTypeToName(stream.type) + "_" + std::to_string(millis) + ".tzr";
  }
  FileInfo Allocate(const std::string& tag = "vol-main", const StreamInfo& stream = kStream, int64_t start = 1000) {
    return manager_->AllocateFile(stream, GetTimeNanos(), kNowMillis - start, true, tag);
  }

  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  test::RecordingObserver observer_;
  std::unique_ptr<FileManager> manager_;
};

TEST_F(FileManagerPoolTest, PoolFileMovesToItsRecordingPath) {
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  ASSERT_EQ(ids.size(), 1u);
  const int64_t start = kNowMillis - 1000;

  const FileInfo file = Allocate();
  EXPECT_EQ(file.path, ExpectedPath(Video(), kStream, kNowMillis));
  EXPECT_EQ(file.file_id, ids[0]);
  EXPECT_EQ(file.size, kFileSize);
  EXPECT_TRUE(fs::exists(file.path));
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
  EXPECT_EQ(CountCapturedLines("[AABBCCDDEEFF-0-r] FileManager::AllocateFile Allocated new file, file_id=" + ids[0] +
                               " path=" + file.path),
            1u);

  // Read as the superuser: the row change is committed.
  const test::RowView row = test::QueryRow(ids[0]);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.free, "false");
  EXPECT_EQ(row.active, "true");
  EXPECT_EQ(row.locked, "false");
  EXPECT_EQ(row.camera_id, "cam-1");
  EXPECT_EQ(row.channel, "0");
  EXPECT_EQ(row.type, "rotating");
  EXPECT_EQ(row.mac, "AABBCCDDEEFF");
  EXPECT_EQ(row.start, std::to_string(start));
  EXPECT_EQ(row.end, std::to_string(start));
  EXPECT_EQ(row.folder + "/" + row.file, file.path);
}

TEST_F(FileManagerPoolTest, EmptyPoolCreatesANewFile) {
  const FileInfo file = Allocate();
  ASSERT_FALSE(file.path.empty());
  EXPECT_EQ(file.path, ExpectedPath(Video(), kStream, kNowMillis));
  EXPECT_TRUE(IsV4Uuid(file.file_id)) << file.file_id;
  EXPECT_EQ(file.size, kFileSize);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file.path)), kFileSize);
  const auto walk = mf::testing::WalkTzrFile(file.path);
  EXPECT_TRUE(walk.ok) << walk.error;
  EXPECT_EQ(walk.freeSpaceOffset, 0);
  EXPECT_EQ(CountCapturedLines("No free files available, creating one on vol-main"), 1u);
  EXPECT_EQ(CountCapturedLines("Created new file, file_id=" + file.file_id + " path=" + file.path), 1u);
  const test::RowView row = test::QueryRow(file.file_id);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.free, "false");
  EXPECT_EQ(row.active, "true");
  EXPECT_EQ(row.size, std::to_string(kFileSize));
}

TEST_F(FileManagerPoolTest, WithoutRecycleLimitThePoolIsNotUsed) {
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  env_->Main().recycle_limit = 0;
  const FileInfo file = Allocate();
  ASSERT_FALSE(file.path.empty());
  EXPECT_NE(file.file_id, ids[0]);
  EXPECT_EQ(test::RowIds(true), ids);
  EXPECT_EQ(test::ListFiles(PoolDir()).size(), 1u);
  EXPECT_EQ(CountCapturedLines("Queried free file list from db"), 0u);
}

TEST_F(FileManagerPoolTest, SpaceToFreeStopsCreationButNotThePool) {
  env_->SetHddSpace(4000000000000, 1073741824);
  EXPECT_TRUE(Allocate().path.empty());
  EXPECT_EQ(CountCapturedLines("FileManager::AllocateFile Out of disk space, allocation is not possible at vol-main"),
            1u);
  EXPECT_TRUE(test::RowIds(false).empty());
  // Told, so that recycling need not wait for its period.
  EXPECT_EQ(observer_.OutOfSpace(), std::vector<std::string>{"vol-main"});

  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  EXPECT_EQ(Allocate().file_id, ids[0]);
  EXPECT_EQ(observer_.OutOfSpace().size(), 1u);
}

// The space figures pass, but the volume itself has no room for the file.
TEST_F(FileManagerPoolTest, NoRoomToCreateTheFileIsReportedOutOfSpace) {
  FileManager large(db_, int64_t{1} << 40, &observer_, nullptr);  // 1 TiB: beyond the test volume
  EXPECT_TRUE(large.AllocateFile(kStream, GetTimeNanos(), kNowMillis - 1000, true, "vol-main").path.empty());
  EXPECT_EQ(observer_.OutOfSpace(), std::vector<std::string>{"vol-main"});
  EXPECT_TRUE(test::RowIds(false).empty());
  EXPECT_TRUE(test::ListFiles(Video()).empty());
}

// The SSD has no pool; its space check asks for room for the whole file.
TEST_F(FileManagerPoolTest, SsdAllocationNeedsRoomForTheFile) {
  test::StorageTestEnv::Options options;
  options.ssd = true;
  Start(options);
  if (IsSkipped()) return;
  VolumeInfo* ssd = env_->Ssd();
  ASSERT_NE(ssd, nullptr);
  const uint64_t keep = static_cast<uint64_t>(ssd->keep_free_limit.load());
  env_->SetSsdSpace(1000000000000, keep + kFileSize - 1);
  EXPECT_TRUE(Allocate("vol-ssd").path.empty());
  EXPECT_EQ(CountCapturedLines("FileManager::AllocateFile No free disk space on " + ssd->video_path), 1u);
  EXPECT_TRUE(observer_.OutOfSpace().empty()) << "the SSD is not recycled";

  env_->SetSsdSpace(1000000000000, keep + kFileSize);
  const FileInfo file = Allocate("vol-ssd");
  EXPECT_EQ(file.path, ExpectedPath(ssd->video_path, kStream, kNowMillis));
  EXPECT_TRUE(fs::exists(file.path));
}

TEST_F(FileManagerPoolTest, OneRefillQueryPerFortyAllocations) {
  ASSERT_EQ(env_->AddPoolFiles(*manager_, *db_, 81).size(), 81u);
  std::set<std::string> ids;
  for (int i = 0; i < 45; ++i) {
    const FileInfo file = Allocate();
    ASSERT_FALSE(file.path.empty()) << i;
    ids.insert(file.file_id);
  }
  EXPECT_EQ(ids.size(), 45u);
  EXPECT_EQ(CountCapturedLines("FileManager::GetFreeFile Queried free file list from db"), 2u);
  EXPECT_EQ(test::RowIds(true).size(), 81u - 45u);
}

// Frozen clock: every allocation asks for the same name; each one gets the
// next free millisecond and no file is replaced.
TEST_F(FileManagerPoolTest, AllocationNeverReusesAName) {
  const std::string taken = ExpectedPath(Video(), kStream, kNowMillis);
  fs::create_directories(fs::path(taken).parent_path());
  std::ofstream(taken) << "someone's recording";
  const FileInfo first = Allocate();
  const FileInfo second = Allocate();
  EXPECT_EQ(first.path, ExpectedPath(Video(), kStream, kNowMillis + 1));
  EXPECT_EQ(second.path, ExpectedPath(Video(), kStream, kNowMillis + 2));
  EXPECT_EQ(ReadAll(taken), "someone's recording");

  // And a file is never created over an existing one.
  EXPECT_FALSE(manager_->CreateTzrFile(taken, ""));
  EXPECT_EQ(ReadAll(taken), "someone's recording");
}

TEST_F(FileManagerPoolTest, PoolFileDeletedBehindTheBackLosesItsRow) {
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  fs::remove(test::ListFiles(PoolDir()).at(0));
  EXPECT_TRUE(Allocate().path.empty());
  EXPECT_EQ(CountCapturedLines("Failed to move " + PoolDir() + "/" + ids[0] + ".tzr from the pool"), 1u);
  EXPECT_TRUE(test::RowIds(false).empty());
  // The stream's next attempt gets a new file.
  EXPECT_FALSE(Allocate().path.empty());
}

// A free row is outside input: one that names a file outside the pool is
// dropped from the cache and left alone.
TEST_F(FileManagerPoolTest, FreeRowOutsideThePoolIsSkipped) {
  const std::string recording = Video() + "/2023/11/14/AABBCCDDEEFF_0_rotating_1699999999000.tzr";
  fs::create_directories(fs::path(recording).parent_path());
  std::ofstream(recording) << "someone's recording";
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"file\", \"folder\", \"size\") "
      "VALUES ('00000000-bad0-4000-8000-000000000000', true, false, false, '" +
      fs::path(recording).filename().string() + "', '" + fs::path(recording).parent_path().string() + "', 1048576)");
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);

  EXPECT_EQ(Allocate().file_id, ids[0]);
  EXPECT_EQ(CountCapturedLines("FileManager::GetFreeFile Free file outside the pool of vol-main skipped: "
                               "id=00000000-bad0-4000-8000-000000000000"),
            1u);
  EXPECT_EQ(ReadAll(recording), "someone's recording");
  EXPECT_EQ(test::QueryRow("00000000-bad0-4000-8000-000000000000").free, "true");
}

// More such rows than one refill of the cache, sorting ahead of the pool's
// own: they must not hide the pool. Each is met once in the process run,
// not again at every allocation.
TEST_F(FileManagerPoolTest, FreeRowsOutsideThePoolDoNotHideIt) {
  const std::string folder = Video() + "/2023/11/14";
  fs::create_directories(folder);
  constexpr int kOutside = 41;
  std::string values;
  for (int i = 0; i < kOutside; ++i) {
    char id[40];
    std::snprintf(id, sizeof(id), "00000000-bad0-4000-8000-%012d", i);
    if (!values.empty()) values += ",";
    values += "('" + std::string(id) + "', true, false, false, 'AABBCCDDEEFF_0_rotating_" + std::to_string(i) +
              ".tzr', '" + folder + "', 1048576)";
  }
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"file\", \"folder\", \"size\") "
      "VALUES " +
      values);
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 2);
  ASSERT_EQ(ids.size(), 2u);

  const FileInfo first = Allocate("vol-main", kStream, 2000);
  const FileInfo second = Allocate("vol-main", kStream, 1000);
  EXPECT_EQ((std::set<std::string>{first.file_id, second.file_id}), (std::set<std::string>(ids.begin(), ids.end())));
  EXPECT_EQ(CountCapturedLines("FileManager::GetFreeFile Free file outside the pool of vol-main skipped: "),
            static_cast<size_t>(kOutside));
  EXPECT_EQ(CountCapturedLines("Created new file"), 0u);
  EXPECT_EQ(test::QueryRow("00000000-bad0-4000-8000-000000000040").free, "true");
}

// Two volumes and a schema without per-camera recording paths: a volume's
// refills bring only its own free rows, so that recycling on the other
// volume leaves nothing in its set of rows outside its pool, and nothing
// more to leave out of every refill.
TEST_F(FileManagerPoolTest, RefillsBringOnlyTheVolumesOwnFreeRowsWhateverTheSchema) {
  test::StorageTestEnv::Options options;
  options.data = true;
  Start(options);
  if (IsSkipped()) return;
  Db::GetSchemaInfo().cameras_recording_path = false;
  VolumeInfo* data = env_->Data();
  ASSERT_NE(data, nullptr);
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  ASSERT_EQ(ids.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The data volume recycles one of its files into its pool...
    const FileInfo recorded = Allocate("vol-data", kStream, 9000 - 1000 * i);
    ASSERT_FALSE(recorded.path.empty());
    ASSERT_TRUE(manager_->ReturnFileToPool(recorded, ""));
    // ... and the main volume refills from its own.
    const FileInfo file = Allocate("vol-main", kStream, 5000 - 1000 * i);
    ASSERT_FALSE(file.path.empty());
    if (i == 0) {
      EXPECT_EQ(file.file_id, ids[0]);
    }
  }
  EXPECT_EQ(CountCapturedLines("Free file outside the pool of"), 0u);
  EXPECT_TRUE(env_->Main().outside_pool_free_ids.empty());
  EXPECT_TRUE(data->outside_pool_free_ids.empty());
}

TEST_F(FileManagerPoolTest, RefusedStreamNameGivesNoFile) {
  const StreamInfo bad("cam-1", StreamChannel::HQ, StreamType::ROTATING, "../../etc/AABBCCDDEEFF_0", "AABBCCDDEEFF");
  EXPECT_TRUE(Allocate("vol-main", bad).path.empty());
  EXPECT_TRUE(test::RowIds(false).empty());
  EXPECT_GE(CountCapturedLines("MakeRecordingFilePath"), 1u);
}

// A caller that leaves its transaction open and aborts it later must not
// leave a file at its recording path whose row is free again: the
// allocation commits before another thread can refill from the database.
TEST_F(FileManagerPoolTest, AllocationSurvivesTheCallersAbort) {
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  ASSERT_EQ(ids.size(), 1u);
  // The caller's open transaction.
  uint64_t s = 0, e = 0;
  bool locked = false;
  db_->QueryFileStartEnd(ids[0], s, e, locked, "");
  const FileInfo a = Allocate();
  ASSERT_EQ(a.file_id, ids[0]);

  auto db_b = test::MakeTestDb();
  FileManager manager_b(db_b, kFileSize, nullptr, nullptr);
  const StreamInfo other("cam-2", StreamChannel::HQ, StreamType::ROTATING, "112233445566_0", "112233445566");
  const FileInfo b = manager_b.AllocateFile(other, GetTimeNanos(), kNowMillis, true, "vol-main");
  ASSERT_FALSE(b.path.empty());
  EXPECT_NE(b.file_id, a.file_id);

  db_->Abort();
  const test::RowView row = test::QueryRow(a.file_id);
  EXPECT_EQ(row.free, "false");
  EXPECT_EQ(row.camera_id, "cam-1");
  EXPECT_EQ(row.folder + "/" + row.file, a.path);
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_TRUE(fs::exists(b.path));
}

// A commit that fails puts the file back where its committed row says it is.
TEST_F(FileManagerPoolTest, FailedCommitUndoesTheFileStep) {
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 1);
  auto failing = test::MakeFailingCommitDb();
  FileManager manager(failing, kFileSize, nullptr, nullptr);
  // Fill the cache first, so the refill's own commit is not the one failing.
  const FileInfo cached = manager.GetFreeFile("vol-main", "");
  ASSERT_EQ(cached.file_id, ids[0]);
  env_->Main().free_files.push_front(cached);

  failing->fail_commits = true;
  EXPECT_TRUE(manager.AllocateFile(kStream, GetTimeNanos(), kNowMillis, true, "vol-main").path.empty());
  EXPECT_EQ(test::ListFiles(PoolDir()), std::vector<std::string>{cached.path});
  EXPECT_EQ(test::QueryRow(ids[0]).free, "true");

  // A new file goes again.
  env_->Main().recycle_limit = 0;
  EXPECT_TRUE(manager.AllocateFile(kStream, GetTimeNanos(), kNowMillis, true, "vol-main").path.empty());
  EXPECT_EQ(test::ListFiles(Video()), std::vector<std::string>{cached.path});
  EXPECT_EQ(test::RowIds(false), ids);
}

TEST_F(FileManagerPoolTest, TwoThreadsShareThePool) {
  const auto pool_ids = env_->AddPoolFiles(*manager_, *db_, 40);
  ASSERT_EQ(pool_ids.size(), 40u);
  std::vector<FileInfo> results[2];
  const StreamInfo streams[2] = {kStream, StreamInfo("cam-1", StreamChannel::LQ, StreamType::ROTATING,
                                                     "AABBCCDDEEFF_2", "AABBCCDDEEFF")};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto db = test::MakeTestDb();
      FileManager manager(db, kFileSize, nullptr, nullptr);
      for (int i = 0; i < 30; ++i) {
        results[t].push_back(manager.AllocateFile(streams[t], GetTimeNanos(), kNowMillis + i, true, "vol-main"));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> ids, paths;
  for (const auto& list : results) {
    for (const auto& f : list) {
      ASSERT_FALSE(f.path.empty());
      ids.insert(f.file_id);
      paths.insert(f.path);
    }
  }
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_EQ(paths.size(), 60u);
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
  size_t from_pool = 0;
  for (const auto& id : pool_ids) from_pool += ids.count(id);
  EXPECT_EQ(from_pool, 40u);
  EXPECT_EQ(test::RowIds(false), std::vector<std::string>(ids.begin(), ids.end()));
  // No row without file, no file without row.
  EXPECT_EQ(test::ListFiles(Video()), test::RowPaths());
}

// Streams of one volume allocate side by side: while one allocation waits
// in its database work (here on a row lock another session holds on the
// pool row it took), the next one takes another pool file and finishes.
TEST_F(FileManagerPoolTest, AllocationDoesNotWaitForAnotherOnesDatabaseWork) {
  auto ids = env_->AddPoolFiles(*manager_, *db_, 2);
  ASSERT_EQ(ids.size(), 2u);
  std::sort(ids.begin(), ids.end());  // the cache hands rows out in id order
  pqxx::connection holder_connection(test::TestConnString());
  pqxx::work holder(holder_connection);
  holder.exec("SELECT 1 FROM \"recordingFiles\" WHERE \"id\" = " + holder.quote(ids[0]) + " FOR UPDATE");

  std::future<FileInfo> first = std::async(std::launch::async, [&] { return Allocate(); });
  // The first allocation has its pool file out of the pool; its row change
  // waits on the lock.
  const bool first_moved = test::WaitForCapturedLine("Moved " + PoolDir() + "/" + ids[0] + ".tzr to ",
                                                     std::chrono::seconds(60));
  auto db_b = test::MakeTestDb();
  FileManager manager_b(db_b, kFileSize, nullptr, nullptr);
  const StreamInfo other("cam-2", StreamChannel::HQ, StreamType::ROTATING, "112233445566_0", "112233445566");
  std::future<FileInfo> second = std::async(std::launch::async, [&] {
    return manager_b.AllocateFile(other, GetTimeNanos(), kNowMillis, true, "vol-main");
  });
  // Bounded only so that a volume that serialises its allocations fails
  // the test instead of hanging it.
  const bool second_done = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  holder.abort();
  const FileInfo a = first.get();
  const FileInfo b = second.get();
  EXPECT_TRUE(first_moved);
  EXPECT_TRUE(second_done) << "the second allocation waited for the first one's row";
  EXPECT_EQ(a.file_id, ids[0]);
  EXPECT_EQ(b.file_id, ids[1]);
  EXPECT_EQ(test::QueryRow(ids[0]).camera_id, "cam-1");
  EXPECT_EQ(test::QueryRow(ids[1]).camera_id, "cam-2");
  EXPECT_EQ(test::ListFiles(Video()), test::RowPaths());
}

// A chunk appended to a file, so that it has content to clear.
void RecordInto(const std::string& path, const std::string& chunk_dir) {
  mf::testing::RecordingBuilder chunk;
  chunk.OpenPartition();
  chunk.ClockSync(kNowMillis, 0);
  chunk.Video(0, true, 4000);
  chunk.ClosePartition();
  const std::string source = chunk_dir + "/chunk.tzr";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(chunk.Data().data()), static_cast<std::streamsize>(chunk.Data().size()));
  ASSERT_GE(mf::TZRFileAppend(source, path, {}, nullptr, 0, true), 0);
  ASSERT_EQ(mf::TZRFileClose(path), 0);
  fs::remove(source);
}

TEST_F(FileManagerPoolTest, ReturnedFileIsClearedUnderANewFreeRow) {
  const FileInfo file = Allocate();
  RecordInto(file.path, env_->Root());
  ASSERT_TRUE(manager_->ReturnFileToPool(file, ""));

  EXPECT_FALSE(test::QueryRow(file.file_id).found);
  const auto free_ids = test::RowIds(true);
  ASSERT_EQ(free_ids.size(), 1u);
  EXPECT_NE(free_ids[0], file.file_id);
  const std::string pool_path = PoolDir() + "/" + free_ids[0] + ".tzr";
  EXPECT_EQ(test::ListFiles(Video()), std::vector<std::string>{pool_path});
  const auto walk = mf::testing::WalkTzrFile(pool_path);
  EXPECT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.partitions.empty());
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(pool_path)), kFileSize);
}

// A file that cannot be cleared still holds a recording: it gets no free
// row and is removed.
TEST_F(FileManagerPoolTest, ReturnFailsWhenTheClearFails) {
  const FileInfo file = Allocate();
  RecordInto(file.path, env_->Root());
  test::ForeignLock holder(file.path, false, 30);  // far beyond the wait; ended by the destructor
  ASSERT_TRUE(holder.Held());
  EXPECT_FALSE(manager_->ReturnFileToPool(file, ""));
  EXPECT_TRUE(test::RowIds(false).empty());
  EXPECT_TRUE(test::ListFiles(Video()).empty());
  EXPECT_EQ(CountCapturedLines("FileManager::ReturnFileToPool FAILED! Failed to clear the file: " + PoolDir()), 1u);
}

TEST_F(FileManagerPoolTest, CleanupDeletesPoolFilesWhileSpaceIsMissing) {
  const auto ids = env_->AddPoolFiles(*manager_, *db_, 3);
  const int64_t keep = env_->Main().keep_free_limit.load();
  // One byte to free: one file goes.
  env_->SetHddSpace(4000000000000, static_cast<uint64_t>(keep) - 1);
  manager_->CleanupPool("vol-main");
  EXPECT_EQ(test::RowIds(true).size(), 2u);
  EXPECT_EQ(test::ListFiles(PoolDir()).size(), 2u);
  EXPECT_EQ(manager_->GetPoolSize(Video()), 2 * kFileSize);

  env_->Main().num_recycle_files = 0;
  manager_->CleanupPool("vol-main");
  EXPECT_EQ(test::RowIds(true).size(), 2u);
  EXPECT_EQ(test::ListFiles(PoolDir()).size(), 2u);

  // Nothing to free: nothing goes.
  env_->Main().num_recycle_files = 40;
  env_->SetHddSpace(4000000000000, static_cast<uint64_t>(keep));
  manager_->CleanupPool("vol-main");
  EXPECT_EQ(test::RowIds(true).size(), 2u);
}

TEST_F(FileManagerPoolTest, PoolSizeOfAVolumeWithoutPool) {
  EXPECT_EQ(manager_->GetPoolSize(env_->Root() + "/nowhere"), 0);
  EXPECT_EQ(CountCapturedLines("FileManager::GetPoolSize Failed to initialize directory_iterator " + env_->Root() +
                               "/nowhere/pool error="),
            1u);
}

}  // namespace
}  // namespace qv
