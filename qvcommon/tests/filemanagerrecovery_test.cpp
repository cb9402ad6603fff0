// File recovery against real container files on the ext4 main volume (and
// the tmpfs SSD) with rows in the real PostgreSQL of the harness: repair of
// a file whose writer was killed mid-append (a child process of this binary
// appending in a loop), of a file without a readable header, of rows with
// size 0 or unreadable times, and the fate of files found without a row,
// one table row per kind of name and content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/snapshothelper.h"
#include "support/filemanagertesting.h"
#include "support/filemanagertestpeer.h"
#include "support/faultyvolume.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/snapshotfiles.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

// Puts container files and rows of "recordingFiles" into a known bad state, runs one FileManager
// recovery call on them, commits, and then compares the bytes on disk, the row and the captured
// log lines. The fixture's helpers build on one another: an empty container, one with snapshots,
// one whose last append is torn, and a row that may disagree with the file. The frozen clock,
// schema flags, configuration and camera map are process-wide state, so set-up and tear-down put
// them back around the tests. The commit has to come before the row checks, because these read
// through a session other than the manager's.
extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace mft = kwel::mediaformats::testing;
using test::CountCapturedLines;

// Size given to each container and expected in its row. It also bounds what a test may append: the
// 60 chunks of the killed-append test carry 60 * 4 * 4000 = 960000 image bytes, which still fits
// into 1048576 with room for the container's own records.
constexpr int64_t kFileSize = 1048576;
// The frozen clock, 2023-11-14 22:13:20.123 UTC. Times in the tests are written as offsets from
// it, so an expected start or end can be worked out by hand.
constexpr int64_t kNowMillis = 1700000000123;
// Environment variables through which the killed-append test hands its child the destination, the
// chunk folder and the number of the pipe descriptor. The parent sets the three together; the
// child takes the absence of this first one as a sign that it runs in an ordinary test run.
constexpr char kChildDst[] = "QV_RECOVERY_CHILD_DST";
constexpr char kChildChunks[] = "QV_RECOVERY_CHILD_CHUNKS";
constexpr char kChildFd[] = "QV_RECOVERY_CHILD_FD";

// A file that cannot be opened reads as an empty string rather than an error, so callers that care
// about existence check it separately.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates and rewrites the file in place. The stream is closed on return, so the bytes are
// visible to whatever opens the path next.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A snapshot batch of `count` small JPEGs from wall clock `first` on, one
// second apart.
std::vector<mft::snapshot_t> Snapshots(int64_t first, int count, size_t image_size = 64) {
  std::vector<mft::snapshot_t> snaps;
  for (int i = 0; i < count; ++i) {
    // The image needs at least three bytes, because the JPEG start marker is written over the
    // first three. The fill byte is the index, which makes the images of a batch differ.
    mft::Bytes jpeg(image_size, static_cast<uint8_t>(i));
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    jpeg[2] = 0xFF;
    // Snapshots(kNowMillis - 60000, 3) gives times at -60000, -59000 and -58000 from now: the end
    // a test expects is first + (count - 1) * 1000, not first + count * 1000.
    snaps.push_back({first + i * 1000, jpeg, ""});
  }
  return snaps;
}

// The wall clock of the last video or image frame of the file's last
// partition, as a reader finds it.
int64_t LastPartitionEnd(const std::string& path) {
  int32_t code = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, code);
  // Stays -1 when the file cannot be opened or holds no readable partition, which no expected time
  // in these tests equals.
  int64_t end = -1;
  // The reader itself does not change inside the loop; the way out is the null partition below.
  // Since `end` is overwritten per partition, the value left over belongs to the last one.
  while (reader) {
    const kwel::mediaformats::partition_t* p = reader->ReadPartition(1, code);
    if (p == nullptr) break;
    end = p->_lastFrameWallClockMillis;
  }
  return end;
}

// The child of the killed-append test: appends the chunk files one by one
// into the destination and reports each on the inherited descriptor, until
// it is killed (or out of chunks). Skipped unless started by that test.
TEST(RecoveryChild, AppendsUntilKilled) {
  // An ordinary run of this binary reaches this test too, so it has to skip itself when the
  // variable is not set.
  const char* dst = std::getenv(kChildDst);
  if (dst == nullptr) GTEST_SKIP() << "only run as the child of the killed-append test";
  const std::string chunks = std::getenv(kChildChunks);
  const int fd = std::atoi(std::getenv(kChildFd));
  for (int i = 0;; ++i) {
    const std::string chunk = chunks + "/chunk" + std::to_string(i) + ".tzr";
    if (!fs::exists(chunk)) break;
    // The last argument is true for chunks 0, 3, 6 and so on, so both kinds of append have
    // happened long before the kill after 25 chunks.
    if (kwel::mediaformats::TZRFileAppend(chunk, dst, {}, nullptr, 0, i % 3 == 0) < 0) break;
    const char done = 1;
    // The byte goes out after the append has returned, so the number of bytes the parent has read
    // is a lower bound on the number of finished appends.
    if (::write(fd, &done, 1) != 1) break;
  }
}

// Fixture that owns one volume environment, one database session and one manager at a time. Start
// may be called again within a test to get a new set with other options; it does not reset the
// database or the configuration, so a test that needs those clean resets them itself.
class FileManagerRecoveryTest : public ::testing::Test {
 protected:
  // The order matters: the database is reset before Start validates its schema, and the
  // configuration is replaced before Start constructs the manager, so settings left by an earlier
  // test do not reach it.
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    SetTime(kNowMillis * 1000000, true);
    FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
    // The three MACs cover different spellings: plain upper case, one with a "-2" suffix, and one
    // in lower case. The table of files without rows depends on them to show that a name finds its
    // camera in either letter case and that the row gets the spelling stored here.
    CameraMacMap::GetInstance().Set("cam-1", "AABBCCDDEEFF");
    CameraMacMap::GetInstance().Set("cam-2", "AABBCCDDEEFF-2");
    CameraMacMap::GetInstance().Set("cam-3", "a1b2c3d4e5f6");
    Start(test::StorageTestEnv::Options());
  }
  void TearDown() override {
    // The captured log is printed for failed tests, since the checks on row and file alone seldom
    // tell which branch of the recovery was taken.
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cerr << line << "\n";
    }
    // The manager goes before the session it works with, and both go before the environment that
    // holds their volume.
    manager_.reset();
    db_.reset();
    env_.reset();
    // ValidateSchema and the table test change this global; resetting it keeps a switched-off
    // column or table from leaking into other tests of the binary.
    Db::GetSchemaInfo() = DbSchemaInfo{};
    FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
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
    // Runs before the manager is built and before a test adjusts schema flags. A test that wants a
    // flag off must therefore set it after Start, as the table test does.
    ASSERT_TRUE(db_->ValidateSchema());
    ASSERT_TRUE(Db::GetSchemaInfo().snapshots_table);
    manager_ = std::make_unique<FileManager>(db_, kFileSize, nullptr, nullptr);
    // Drops what set-up has logged, so that the exact line counts in the tests refer to the
    // recovery call and the steps around it.
    test::ClearCapturedLines();
  }

  std::string Video() { return env_->Main().video_path; }
  // Matches the frozen clock's date in UTC. It is a fixed text, so changing kNowMillis to another
  // day means changing it here as well.
  std::string Day() { return Video() + "/2023/11/14"; }
  std::string PoolDir() { return Video() + "/pool"; }

  // An empty container file at path, with its directories.
  void Container(const std::string& path) {
    // The assertion below returns from this helper alone, not from the test that called it; the
    // same holds for the other void helpers, whose failures still mark the test as failed.
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(kwel::mediaformats::TZRFileCreate(path, kFileSize, 0666), 0);
  }
  // A container holding snapshots [first, first + count s), in one partition.
  void WithContent(const std::string& path, int64_t first = kNowMillis - 60000, int count = 3) {
    Container(path);
    ASSERT_GE(mft::AppendSnapshots(path, scratch_.Path(), Snapshots(first, count), 0, static_cast<size_t>(count)), 0);
  }
  // What an append of a new partition wrote: from offset lo to the end of
  // the partition, hi, these records.
  struct Appended {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<mft::found_record_t> records;
  };
  // Appends the snapshots to the container at path as a new partition, of
  // which only the bytes before tear(what was written) reach the disk, as a
  // power cut leaves them: the file's times cannot be read.
  void TornAppend(const std::string& path, const std::vector<mft::snapshot_t>& snaps,
                  const std::function<int64_t(const Appended&)>& tear) {
    // Does a complete append first, keeps the file's image from before and after it, and then
    // composes the torn state out of the two. This gives a tear at an exact byte, without
    // depending on when a process is killed.
    const std::string before = ReadAll(path);
    const auto walk_before = mft::WalkTzrFile(path);
    ASSERT_GE(mft::AppendSnapshots(path, scratch_.Path(), snaps, 0, snaps.size()), 0);
    const std::string after = ReadAll(path);
    const auto walk_after = mft::WalkTzrFile(path);
    ASSERT_TRUE(walk_before.ok && walk_after.ok);
    ASSERT_EQ(walk_after.partitions.size(), walk_before.partitions.size() + 1);
    // The free-space offset from before the append is where the new partition starts, and the
    // footer end of the last partition afterwards is where it stops. Both come from the structure
    // walks, hence the checks that the walks succeeded and found exactly one more partition.
    Appended appended{walk_before.freeSpaceOffset, walk_after.partitions.back().footerEnd, {}};
    for (const auto& record : mft::RecordsOf(mft::Bytes(after.begin(), after.end()))) {
      const auto at = static_cast<int64_t>(record.offset);
      // Keeps the records of the new partition, with lo included and hi excluded, so that a tear
      // function can pick a record by kind without meeting those of earlier partitions.
      if (at >= appended.lo && at < appended.hi) appended.records.push_back(record);
    }
    // Starting from the old image keeps the header and the space behind the tear as they were
    // before the append; the new bytes from lo up to the tear are laid over it. The tear must lie
    // between lo and hi, and the container's size must not have changed, or the copy would run
    // outside the buffer.
    std::string state = before;
    std::copy(after.begin() + appended.lo, after.begin() + tear(appended), state.begin() + appended.lo);
    WriteAll(path, state);
    kwel::mediaformats::TZRFileClose(path);
    int64_t start = 0;
    int64_t end = 0;
    // Guards the premise of the tests: if the times could still be read, the recovery would see an
    // intact file and the checks would pass without a repair.
    ASSERT_NE(kwel::mediaformats::TZRFileGetRange(path, start, end, 1), 0) << "the torn append must hide the times";
  }
  // A container whose second partition was only half written, as a writer
  // killed during the append leaves it.
  void HalfAppended(const std::string& path) {
    // The first partition stays whole with times -60000 to -58000 from now, and the second,
    // starting at -30000, is cut at its middle. With lo 1000 and hi 5000 the tear is at 3000: 2000
    // new bytes are on disk and the rest of the partition is missing.
    WithContent(path);
    TornAppend(path, Snapshots(kNowMillis - 30000, 3), [](const Appended& a) { return a.lo + (a.hi - a.lo) / 2; });
  }
  // A recording row for a file; committed.
  FileInfoEx Row(const std::string& path, int64_t start, int64_t end, int64_t size = kFileSize) {
    // Fills two structures from the same values: the record that is inserted, and the FileInfoEx
    // that the test later passes to the recovery call. The file need not exist and the times need
    // not match its content; several tests rely on just such a disagreement.
    FileInfoEx file;
    file.path = path;
    file.file_id = FileManagerTestPeer(*manager_).NewFileId();
    file.start = start;
    file.end = end;
    file.type = StreamType::ROTATING;
    file.channel = StreamChannel::HQ;
    file.camera_id = "cam-1";
    file.mac = "AABBCCDDEEFF";
    file.size = size;
    RecoveredFileRecord row;
    row.file_id = file.file_id;
    row.file_name = fs::path(path).filename().string();
    row.folder = fs::path(path).parent_path().string();
    row.camera_id = file.camera_id;
    row.mac = file.mac;
    row.size = static_cast<uint64_t>(size);
    row.type = file.type;
    row.channel = file.channel;
    row.start = static_cast<uint64_t>(start);
    row.end = static_cast<uint64_t>(end);
    // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(db_->CreateRecoveredFile(row), DbError::SUCCESS);
    // Committed at once, so that the row is visible to the helpers' own sessions and survives a
    // later Abort on this one. It also releases the table locks that would block a test from
    // creating a trigger.
    db_->Commit();
    return file;
  }

  // Members are destroyed in reverse order, which keeps the same rule as the resets above:
  // manager, then session, then environment.
  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  std::unique_ptr<FileManager> manager_;
  mft::TempDir scratch_;
};

// Kills a real writer process at an uncontrolled point, repairs the file, and then proves by
// another append that the repaired container is still usable and not merely readable.
TEST_F(FileManagerRecoveryTest, AFileWhoseWriterWasKilledMidAppendIsRepaired) {
  const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000000.tzr";
  Container(path);
  // The row's end lies 100 seconds before the first chunk, so an end taken from the repaired
  // content cannot be confused with the old one.
  const FileInfoEx file = Row(path, kNowMillis - 600000, kNowMillis - 600000);
  // Chunks large enough that the child spends its time inside appends.
  for (int i = 0; i < 60; ++i) {
    // Chunk i covers four seconds from -500000 + i * 4000, and its last snapshot lies at +3000, so
    // the next chunk continues one second later. The time reached thus tells how many chunks are
    // in the file.
    const auto bytes = mft::SnapshotChunk(Snapshots(kNowMillis - 500000 + i * 4000, 4, 4000), 0, 4);
    WriteAll(scratch_.Path() + "/chunk" + std::to_string(i) + ".tzr", std::string(bytes.begin(), bytes.end()));
  }
  // The descriptors are made without close-on-exec, so the child inherits the write end under the
  // same number, and passing that number as text is enough.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  const std::string env_dst = std::string(kChildDst) + "=" + path;
  const std::string env_chunks = std::string(kChildChunks) + "=" + scratch_.Path();
  const std::string env_fd = std::string(kChildFd) + "=" + std::to_string(progress[1]);
  // Starts this same binary again, filtered down to the child test.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=RecoveryChild.AppendsUntilKilled"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The argument and environment arrays hold bare pointers into these strings, so the vectors must
  // neither change nor go away before the spawn call.
  std::vector<std::string> env_texts = {env_dst, env_chunks, env_fd};
  std::vector<char*> envp;
  // The variables for the child are placed ahead of the inherited ones, so that a lookup meets
  // them first.
  for (auto& e : env_texts) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  ::close(progress[1]);
  // Killed during the append that follows the 25th.
  char byte = 0;
  // One byte per finished append. The parent has closed its own write end, so if the child dies
  // early the read returns 0 and the assertion fails instead of blocking for good.
  for (int done = 0; done < 25; ++done) ASSERT_EQ(::read(progress[0], &byte, 1), 1);
  ::kill(pid, SIGKILL);
  // The child is reaped before the recovery starts, so no process is left that could still write
  // to the file or hold its lock.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(progress[0]);

  manager_->RecoverFile(file);
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("FileManager::RecoverFile TZRFileRecover failed"), 0u);
  EXPECT_EQ(CountCapturedLines("FileManager::RecoverFile TZR Recover done. Execution time: "), 1u);
  const int64_t end = LastPartitionEnd(path);
  // After 25 reports chunks 0 to 24 are complete, and chunk 24 starts at -500000 + 96000 = -404000
  // from now. The check is a lower bound because the child may have finished more appends before
  // the signal reached it.
  EXPECT_GE(end, kNowMillis - 500000 + 24 * 4000);
  EXPECT_EQ(test::QueryRow(file.file_id).end, std::to_string(end));

  const std::string next = scratch_.Path() + "/next.tzr";
  const auto bytes = mft::SnapshotChunk(Snapshots(kNowMillis - 10000, 2), 0, 2);
  WriteAll(next, std::string(bytes.begin(), bytes.end()));
  // A copy, because AppendFile takes a destination it may change. The two snapshots lie at -10000
  // and -9000, hence the end expected below.
  FileInfoEx destination = file;
  EXPECT_GE(manager_->AppendFile(next, destination, {}, nullptr, 0, true, ""), 0);
  EXPECT_EQ(LastPartitionEnd(path), kNowMillis - 9000);
}

TEST_F(FileManagerRecoveryTest, AFileWithoutReadableHeaderIsRecycled) {
  const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000000.tzr";
  WithContent(path);
  std::string bytes = ReadAll(path);
  // Zeroing the first 64 bytes leaves the recorded partitions in place but makes the repair itself
  // fail, which is the case where the file is given up and its space goes to the pool.
  std::fill(bytes.begin(), bytes.begin() + 64, '\0');
  WriteAll(path, bytes);
  const FileInfoEx file = Row(path, kNowMillis - 60000, kNowMillis - 58000);
  manager_->RecoverFile(file);
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("FileManager::RecoverFile TZRFileRecover failed with error="), 1u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(test::QueryRow(file.file_id).found);
  const auto pooled = test::ListFiles(PoolDir());
  ASSERT_EQ(pooled.size(), 1u);
  // The pool file's name without extension is the id of its free row. It is a new row: the one
  // under the old id is gone.
  EXPECT_EQ(test::QueryRow(fs::path(pooled[0]).stem().string()).free, "true");
}

TEST_F(FileManagerRecoveryTest, AForeignLockLeavesFileAndRowAlone) {
  const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000000.tzr";
  HalfAppended(path);
  const std::string before = ReadAll(path);
  // The end of 1 is plainly wrong for the content, so a recovery that went ahead in spite of the
  // lock would show up as a changed value.
  const FileInfoEx file = Row(path, kNowMillis - 60000, 1);
  {
    test::ForeignLock holder(path, true, 30);
    ASSERT_TRUE(holder.Held());
    manager_->RecoverFile(file);
  }
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("FileManager::RecoverFile IPCFileLock timed out: " + path), 1u);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two binary images of 1 MiB
  // each.
  EXPECT_TRUE(ReadAll(path) == before);
  EXPECT_EQ(test::QueryRow(file.file_id).end, "1");
}

// Takes the three ways a row of unknown size can end: removed with its missing file, completed
// from a readable file, or left as it is when the database refuses the update. The last must not
// be mistaken for a bad file, or a good recording would be lost.
TEST_F(FileManagerRecoveryTest, RowsWithSizeZero) {
  // The file is gone: the row goes, with the error code in the warning.
  const FileInfoEx missing = Row(Day() + "/AABBCCDDEEFF_0_rotating_1700000000001.tzr", 0, 0, 0);
  manager_->RecoverFileRecord(missing);
  db_->Commit();
  EXPECT_FALSE(test::QueryRow(missing.file_id).found);
  EXPECT_EQ(CountCapturedLines("FileManager::RecoverFileRecord Invalid tzr file (unknown size): id=" + missing.file_id +
                               ", file=" + missing.path + ", error="),
            1u);
  EXPECT_EQ(CountCapturedLines(":2, removing"), 1u);  // ENOENT

  // A readable file: its size, then its times from the content.
  const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000002.tzr";
  WithContent(path, kNowMillis - 60000, 3);
  const FileInfoEx readable = Row(path, 0, 0, 0);
  manager_->RecoverFileRecord(readable);
  db_->Commit();
  auto row = test::QueryRow(readable.file_id);
  EXPECT_EQ(row.size, std::to_string(kFileSize));
  EXPECT_EQ(row.start, std::to_string(kNowMillis - 60000));
  EXPECT_EQ(row.end, std::to_string(kNowMillis - 58000));

  // The size update fails with a query error: row and file stay.
  const std::string kept_path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000003.tzr";
  WithContent(kept_path);
  const FileInfoEx kept = Row(kept_path, 0, 0, 0);
  // The trigger raises an error for this one id, so the update fails although the connection is
  // healthy and the row exists.
  test::AdminQuery(
      "CREATE OR REPLACE FUNCTION test_refuse_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'refused by test'; END $$; CREATE TRIGGER test_refuse_update BEFORE UPDATE ON \"recordingFiles\" FOR EACH ROW "
      "WHEN (OLD.\"id\" = '" + kept.file_id + "') EXECUTE FUNCTION test_refuse_update()");
  manager_->RecoverFileRecord(kept);
  // PostgreSQL refuses further statements in a transaction after an error, so it is aborted, not
  // committed. This also has to precede the DROP TRIGGER, which waits for the locks an open
  // transaction holds on the table.
  db_->Abort();
  test::AdminQuery("DROP TRIGGER test_refuse_update ON \"recordingFiles\"; DROP FUNCTION test_refuse_update()");
  EXPECT_TRUE(fs::exists(kept_path));
  row = test::QueryRow(kept.file_id);
  EXPECT_TRUE(row.found);
  EXPECT_EQ(row.size, "0");
  EXPECT_EQ(CountCapturedLines(kept_path + ", keeping the record as is"), 1u);
}

TEST_F(FileManagerRecoveryTest, TimestampsOnALostConnectionAndUnreadableTimes) {
  const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000000.tzr";
  WithContent(path);
  const FileInfoEx file = Row(path, 0, 0);
  // Ends the other sessions of the test database, the manager's among them, so that its next
  // statement meets a lost connection.
  test::AdminQuery(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()");
  // A lost connection gives 1, while unreadable times further down give 0. The recycle flag is
  // true here, and yet the file has to stay, since the failure says nothing about its content.
  EXPECT_EQ(manager_->RecoverFileTimestamps(file, true), 1);
  db_->Abort();
  EXPECT_TRUE(fs::exists(path));

  // The old session is dead, so both it and the manager built on it are replaced before the second
  // half.
  db_ = test::MakeTestDb();
  manager_ = std::make_unique<FileManager>(db_, kFileSize, nullptr, nullptr);
  const std::string empty = Day() + "/AABBCCDDEEFF_0_rotating_1700000000001.tzr";
  Container(empty);
  const std::string before = ReadAll(empty);
  const FileInfoEx unreadable = Row(empty, 5, 6);
  test::ClearCapturedLines();
  // With the recycle flag false, a container without times is reported and nothing else. The
  // values 5 and 6 in its row are markers that would disappear if the times were rewritten.
  EXPECT_EQ(manager_->RecoverFileTimestamps(unreadable, false), 0);
  db_->Commit();
  EXPECT_EQ(CountCapturedLines("GetStartEndTimestamps failed, start=0 end=0, recycle suppressed by caller"), 1u);
  EXPECT_TRUE(ReadAll(empty) == before);
  const auto row = test::QueryRow(unreadable.file_id);
  EXPECT_EQ(row.start, "5");
  EXPECT_EQ(row.end, "6");
}

// ---- Files found without a row ----

enum class Content { kValid, kEmpty, kHalfAppended, kSavedCopies };

// A plain copy of the sync counters, all zero by default, so a table entry names just those it
// expects to move. The comparison then also catches a counter that moved unexpectedly.
struct Counters {
  int rec = 0, pool = 0, removed = 0, ignored = 0, lost = 0, snapshots = 0;
  bool operator==(const Counters& o) const {
    return rec == o.rec && pool == o.pool && removed == o.removed && ignored == o.ignored && lost == o.lost &&
           snapshots == o.snapshots;
  }
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "rec=" << c.rec << " pool=" << c.pool << " removed=" << c.removed << " ignored=" << c.ignored
            << " lost=" << c.lost << " snapshots=" << c.snapshots;
}
Counters Read(const FileManager::FsDbSyncInfo& sync) {
  // Filled by position, so the order here must follow the declaration order in Counters; a swap
  // would still compile.
  return {sync.restored_to_rec.load(), sync.restored_to_pool.load(), sync.removed_files.load(),
          sync.ignored_files.load(), sync.lost_camera_files.load(), sync.restored_snapshots.load()};
}

// One entry of the table: the file to create, the conditions it is met under, and the expected
// outcome. The defaults describe a full schema, enough space and no backup setting. Entries use
// designated initialisers, which must keep the declaration order, so a new field has to be placed
// with that in mind.
struct SyncCase {
  // The file name under the day folder, or "pool/<name>", or "ssd:pool/<name>".
  std::string name = "";
  Content content = Content::kValid;
  std::string result = "";
  Counters counters = {};
  bool kept = false;  // the file stays at its path
  int pooled = 0;     // files in the main pool afterwards
  // The restored row as type/channel/camera id/MAC/locked; "" for none.
  std::string row = "";
  bool mac_column = true;
  bool snapshots_table = true;
  bool low_space = false;
  bool backup = false;
  int32_t rc = 0;
};

TEST_F(FileManagerRecoveryTest, FilesWithoutRowsGetTheirFate) {
  const std::string t = "1700000000000";
  // Neighbouring entries differ in one condition. Channel 1 and times of 12 or 14 digits are
  // refused as names, where 13 digits pass. A file of an unknown camera is kept while the schema
  // has a MAC column to remember it by, and goes to the pool without one. An empty container goes
  // to the pool as well, or is removed when space is short or it lies on the SSD.
  const std::vector<SyncCase> cases = {
      {.name = "AABBCCDDEEFF_0_rotating_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1}, .kept = true, .row = "rotating/0/cam-1/AABBCCDDEEFF/false"},
      // A name in the other letter case goes back to its camera, whose MAC
      // the row carries.
      {.name = "aabbccddeeff_0_rotating_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1}, .kept = true, .row = "rotating/0/cam-1/AABBCCDDEEFF/false"},
      {.name = "A1B2C3D4E5F6_2_rotating_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1}, .kept = true, .row = "rotating/2/cam-3/a1b2c3d4e5f6/false"},
      {.name = "aAbBcCdDeEfF-2_3_thumbnails_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1}, .kept = true, .row = "thumbnails/3/cam-2/AABBCCDDEEFF-2/false"},
      {.name = "AABBCCDDEEFF_1_rotating_" + t + ".tzr", .content = Content::kValid,
       .result = "invalid name, removed", .counters = {.removed = 1}},
      {.name = "AABBCCDDEEFF_0_rotating_170000000000.tzr", .content = Content::kValid,
       .result = "invalid name, removed", .counters = {.removed = 1}},
      {.name = "AABBCCDDEEFF_0_rotating_17000000000000.tzr", .content = Content::kValid,
       .result = "invalid name, removed", .counters = {.removed = 1}},
      {.name = "AABBCCDDEEFF-2_3_thumbnails_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1}, .kept = true, .row = "thumbnails/3/cam-2/AABBCCDDEEFF-2/false"},
      {.name = "old_AABBCCDDEEFF_2_timelapse_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1}, .kept = true, .row = "timelapse/2/cam-1/AABBCCDDEEFF/false"},
      {.name = "savedthumbnails_" + t + ".tzr", .content = Content::kSavedCopies, .result = "restored",
       .counters = {.rec = 1, .snapshots = 2}, .kept = true, .row = "savedthumbnails/-1/NULL//true"},
      {.name = "savedthumbnails_17.tzr", .content = Content::kSavedCopies,
       .result = "invalid thumbnail name, removed", .counters = {.removed = 1}},
      {.name = "A0A0A0A0A0A0_0_rotating_" + t + ".tzr", .content = Content::kValid, .result = "restored",
       .counters = {.rec = 1, .lost = 1}, .kept = true, .row = "rotating/0/NULL/A0A0A0A0A0A0/false"},
      {.name = "A0A0A0A0A0A1_0_rotating_" + t + ".tzr", .content = Content::kValid,
       .result = "missing camera, restored to pool", .counters = {.pool = 1}, .pooled = 1, .mac_column = false},
      {.name = "AABBCCDDEEFF_0_rotating_1700000000001.tzr", .content = Content::kHalfAppended,
       .result = "fixed ts, restored", .counters = {.rec = 1}, .kept = true,
       .row = "rotating/0/cam-1/AABBCCDDEEFF/false"},
      {.name = "AABBCCDDEEFF_0_rotating_1700000000002.tzr", .content = Content::kEmpty,
       .result = "invalid ts, restored to pool", .counters = {.pool = 1}, .pooled = 1},
      {.name = "pool/0b6e2f3c-1d0e-4c55-9a43-5f1f7c1a0001.tzr", .content = Content::kEmpty,
       .result = "restored to pool", .counters = {.pool = 1}, .pooled = 1},
      {.name = "ssd:pool/0b6e2f3c-1d0e-4c55-9a43-5f1f7c1a0002.tzr", .content = Content::kEmpty,
       .result = "ssd, removed", .counters = {.removed = 1}},
      {.name = "AABBCCDDEEFF_0_rotating_1700000000003.tzr", .content = Content::kEmpty,
       .result = "invalid ts, no free space, removed", .counters = {.removed = 1}, .low_space = true},
      {.name = "AABBCCDDEEFF_0_rotating_backup_at_1.tzr", .content = Content::kValid, .result = "(untouched)",
       .kept = true, .backup = true},
      {.name = "AABBCCDDEEFF_2_thumbnails_" + t + ".tzr", .content = Content::kValid,
       .result = "invalid schema, ignored", .counters = {.ignored = 1}, .kept = true, .snapshots_table = false},
  };
  test::StorageTestEnv::Options options;
  options.ssd = true;
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each entry starts from an empty database and a new volume, because the checks below count
    // rows and pool files in total, not just those of this file.
    test::ResetTestDatabase();
    Start(options);
    if (c.backup) {
      // The configuration is changed after Start has built a manager, so the manager is built
      // again under the new settings.
      FileManagerConfig::GetInstance()->backup_before_delete = 1;
      FileManagerConfig::GetInstance()->backup_filename_patterns = "_backup_at_";
      manager_ = std::make_unique<FileManager>(db_, kFileSize, nullptr, nullptr);
    }
    // Set after Start, which validates the schema and requires the snapshots table to be present.
    Db::GetSchemaInfo().recording_files_mac = c.mac_column;
    Db::GetSchemaInfo().snapshots_table = c.snapshots_table;
    if (c.low_space) {
      // 1 GiB free out of 100 GiB, with the limits worked out again from those figures, makes the
      // volume count as short of space. The entry then expects removal instead of a place in the
      // pool.
      env_->SetHddSpace(100ULL << 30, 1ULL << 30);
      ASSERT_TRUE(env_->Storage().ConfigureLimits(env_->Main(), 1));
    }

    std::string path;
    if (c.name.rfind("ssd:", 0) == 0) {
      // "ssd:pool/x.tzr" loses its first four characters and becomes pool/x.tzr below the SSD's
      // video folder.
      path = env_->Ssd()->video_path + "/" + c.name.substr(4);
    } else if (c.name.rfind("pool/", 0) == 0) {
      path = Video() + "/" + c.name;
    } else {
      path = Day() + "/" + c.name;
    }
    // Declared outside the switch because the first copy's tsid is needed again in the checks at
    // the end.
    std::vector<SnapshotHelper::SnapshotData> copies;
    switch (c.content) {
      case Content::kValid:
        WithContent(path);
        break;
      case Content::kEmpty:
        Container(path);
        break;
      case Content::kHalfAppended:
        HalfAppended(path);
        break;
      case Content::kSavedCopies: {
        Container(path);
        copies.resize(2);
        copies[0].image = std::string("\xFF\xD8\xFF\x01", 4);
        // One copy refers to a moment a day ago and the other to a second ago. The container's
        // times are checked against the tsid, not against these references.
        copies[0].reference = kNowMillis - 86400000;
        copies[1].image = std::string("\xFF\xD8\xFF\x02", 4);
        copies[1].reference = kNowMillis - 1000;
        const std::string batch = scratch_.Path() + "/copies.tzr";
        // Truncated on opening, because the entries with saved copies share this one batch path.
        const int fd = ::open(batch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(SnapshotHelper::StoreSnapshots(fd, copies));
        ::close(fd);
        bool full = false;
        ASSERT_TRUE(SnapshotHelper::AppendSnapshots(path, batch, full));
        break;
      }
    }
    const std::string before = ReadAll(path);
    FileManager::FsDbSyncInfo sync;
    // Preset to the text the backup entry expects: if the call returns without setting a result,
    // this value stays and shows it.
    std::string result = "(untouched)";
    EXPECT_EQ(manager_->RecoverFileToDB(path, &sync, result), c.rc);
    db_->Commit();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Read(sync), c.counters);
    EXPECT_EQ(fs::exists(path), c.kept);
    // Only the repair of the half-appended file changes what is kept.
    if (c.kept && c.content != Content::kHalfAppended) {
      EXPECT_TRUE(ReadAll(path) == before);
    }
    // Files in the pool folder and free rows are both compared with the same number, so a pooled
    // file without a row, or a row without its file, fails the entry.
    EXPECT_EQ(test::ListFiles(PoolDir()).size(), static_cast<size_t>(c.pooled));
    EXPECT_EQ(test::RowIds(true).size(), static_cast<size_t>(c.pooled));

    const std::string name = fs::path(path).filename().string();
    // Builds one text out of the row. The coalesce calls are needed because joining with a NULL
    // would make the whole text NULL. A saved-thumbnails row with no camera and an empty MAC reads
    // "savedthumbnails/-1/NULL//true": NULL and empty stay distinguishable.
    const auto rows = test::AdminQuery(
        "SELECT \"type\" || '/' || \"channel\" || '/' || coalesce(\"cameraId\", 'NULL') || '/' || coalesce(\"mac\", "
        "'NULL') || '/' || \"locked\"::text, \"size\"::text, \"start\"::text, \"end\"::text, \"folder\" FROM "
        "\"recordingFiles\" WHERE \"file\" = '" + name + "' AND NOT \"free\"");
    if (c.row.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], c.row);
    EXPECT_EQ(*rows[0][1], std::to_string(kFileSize));
    EXPECT_EQ(*rows[0][4], fs::path(path).parent_path().string());
    int64_t start = 0;
    int64_t end = 0;
    // The expected times are read from the file after the call, so for the half-appended entry the
    // row must agree with the repaired content.
    ASSERT_EQ(kwel::mediaformats::TZRFileGetRange(path, start, end, 1), 0);
    EXPECT_EQ(*rows[0][2], std::to_string(start));
    EXPECT_EQ(*rows[0][3], std::to_string(end));
    if (c.content == Content::kSavedCopies) {
      EXPECT_EQ(start, static_cast<int64_t>(copies[0].tsid));
      EXPECT_EQ(test::AdminValue("SELECT count(*) FROM snapshots WHERE mac = 'saved'"), "2");
    }
    if (c.counters.lost == 1) {
      EXPECT_EQ(sync.lost_macs.count("A0A0A0A0A0A0"), 1u);
    }
  }
}

// Lets the container's row be created but makes the rebuilding of its snapshot rows fail. The row
// then has to remain locked with start and end 0, so that an incomplete rebuild can be told from a
// finished one.
TEST_F(FileManagerRecoveryTest, SavedThumbnailsKeepPlaceholderTimesUntilTheirRowsAreRebuilt) {
  const std::string path = Day() + "/savedthumbnails_1700000000000.tzr";
  Container(path);
  std::vector<SnapshotHelper::SnapshotData> copies(1);
  copies[0].image = std::string("\xFF\xD8\xFF\x01", 4);
  copies[0].reference = kNowMillis - 1000;
  const std::string batch = scratch_.Path() + "/copies.tzr";
  const int fd = ::open(batch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(SnapshotHelper::StoreSnapshots(fd, copies));
  ::close(fd);
  bool full = false;
  ASSERT_TRUE(SnapshotHelper::AppendSnapshots(path, batch, full));
  test::AdminQuery(
      "CREATE OR REPLACE FUNCTION test_refuse_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'refused by test'; END $$; CREATE TRIGGER test_refuse_insert BEFORE INSERT ON \"snapshots\" FOR EACH ROW "
      "EXECUTE FUNCTION test_refuse_insert()");
  FileManager::FsDbSyncInfo sync;
  std::string result;
  const int32_t rc = manager_->RecoverFileToDB(path, &sync, result);
  // The commit ends the transaction before the trigger is dropped; its locks on the table would
  // otherwise block the DROP from the other session.
  db_->Commit();
  test::AdminQuery("DROP TRIGGER test_refuse_insert ON \"snapshots\"; DROP FUNCTION test_refuse_insert()");
  EXPECT_EQ(rc, 2);
  const auto rows = test::AdminQuery(
      "SELECT \"locked\"::text, \"start\"::text, \"end\"::text FROM \"recordingFiles\" WHERE \"file\" = "
      "'savedthumbnails_1700000000000.tzr'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "true");
  EXPECT_EQ(*rows[0][1], "0");
  EXPECT_EQ(*rows[0][2], "0");
  EXPECT_EQ(CountCapturedLines("Failed to recover (recover rows failed): " + path), 1u);
}

// A lock held elsewhere means the file may be in use, so the sync must neither repair, pool nor
// register it. With no row written and the counters at zero, a later sync meets it in the same
// state.
TEST_F(FileManagerRecoveryTest, AFileWithUnreadableTimesUnderAForeignLockStaysAsItIs) {
  const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_1700000000000.tzr";
  HalfAppended(path);
  const std::string before = ReadAll(path);
  FileManager::FsDbSyncInfo sync;
  std::string result;
  {
    test::ForeignLock holder(path, false, 30);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(manager_->RecoverFileToDB(path, &sync, result), 0);
  }
  db_->Commit();
  EXPECT_EQ(result, "locked, left for the next sync");
  EXPECT_TRUE(ReadAll(path) == before);
  EXPECT_TRUE(test::RowIds(false).empty());
  EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
  EXPECT_EQ(Read(sync), Counters{});
}

// A disk that fails reads (EIO, ENOMEM), a process out of descriptors
// (EMFILE) or a file it may not open (EACCES) once the file lock is had,
// and a volume remounted read-only (EROFS, for every open, the lock's
// too, or only for the writes of a repair)
// say nothing of what a file holds. A torn file under any of them is not
// repaired, recycled or pooled by any of the recovery operations, its row
// keeps its times, and a warning names the file and the error; once it
// reads again, the same file is repaired.
TEST_F(FileManagerRecoveryTest, AFailedReadOrWriteLeavesTheFileAndItsRowAsTheyAre) {
  using Op = kwel::testsupport::FaultyVolume::Op;
  std::string why;
  // The faulty file system serves the day folder, so the containers the test creates there go
  // through it and a fault can be aimed at one path. Pool and database lie outside it.
  const auto volume = kwel::testsupport::FaultyVolume::Make(scratch_.Path() + "/backing", Day(), why);
  if (!volume) GTEST_SKIP() << "no faulty file system: " << why;
  struct Fault {
    const char* what;
    Op op;
    int error;
    bool repairs_only = false;  // met by the operations that write the file
  };
  const std::vector<Fault> faults = {
      {"EIO on reads", Op::kRead, EIO},       {"ENOMEM on reads", Op::kRead, ENOMEM},
      {"EMFILE on opens to read", Op::kReadOpen, EMFILE},
      {"EACCES on opens to read", Op::kReadOpen, EACCES},
      {"EROFS on opens", Op::kOpen, EROFS},
      {"EROFS on writes", Op::kWrite, EROFS, true},
  };
  enum class Step { kReconcile, kTimestamps, kRecover, kWithoutRow };
  const std::vector<std::pair<Step, const char*>> steps = {{Step::kReconcile, "ReconcileFileEnd"},
                                                           {Step::kTimestamps, "RecoverFileTimestamps"},
                                                           {Step::kRecover, "RecoverFile"},
                                                           {Step::kWithoutRow, "RecoverFileToDB"}};
  // A line that names the file and the system's text of the error.
  const auto named = [](const std::string& path, int error) {
    for (const auto& line : test::CapturedLines()) {
      if (line.find(path) != std::string::npos && line.find(std::strerror(error)) != std::string::npos) return true;
    }
    return false;
  };
  int n = 0;
  std::string reconciled;
  FileInfoEx reconciled_row;
  for (const Fault& fault : faults) {
    for (const auto& [step, name] : steps) {
      // The timestamps alone are read, never repaired: a torn file whose
      // content reads is damage there.
      if (fault.repairs_only && step == Step::kTimestamps) continue;
      SCOPED_TRACE(std::string(fault.what) + ", " + name);
      // A new file per combination, so that no step sees what an earlier one did. The prefix and a
      // five-digit number form a 13-digit time, as in 1700000010000, which RecoverFileToDB needs
      // in order to accept the name.
      const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_17000000" + std::to_string(10000 + n++) + ".tzr";
      HalfAppended(path);
      const std::string before = ReadAll(path);
      FileInfoEx file;
      // The end of -20000 matches neither the whole partition, ending at -58000, nor the torn one,
      // whose snapshots stop at -28000, so a rewritten end would be noticed.
      if (step != Step::kWithoutRow) file = Row(path, kNowMillis - 60000, kNowMillis - 20000);
      test::ClearCapturedLines();
      const uint64_t answered = volume->Answered();
      // Switched on after the container and its row are ready, since building them needs working
      // reads and writes.
      ASSERT_TRUE(volume->Fail(fault.op, fault.error, path));
      FileManager::FsDbSyncInfo sync;
      std::string result;
      switch (step) {
        case Step::kReconcile:
          EXPECT_EQ(manager_->ReconcileFileEnd(file, true, true), 0);
          break;
        case Step::kTimestamps:
          EXPECT_EQ(manager_->RecoverFileTimestamps(file, true), 0);
          break;
        case Step::kRecover:
          manager_->RecoverFile(file);
          break;
        case Step::kWithoutRow:
          EXPECT_EQ(manager_->RecoverFileToDB(path, &sync, result), 0);
          break;
      }
      db_->Commit();
      // Without this check the test would also pass if the operation had never touched the file in
      // the failing way.
      EXPECT_GT(volume->Answered(), answered) << "the fault was met";
      // Must come before the comparison, which reads the file through the same volume.
      ASSERT_TRUE(volume->Clear());
      EXPECT_TRUE(ReadAll(path) == before);
      EXPECT_TRUE(named(path, fault.error));
      EXPECT_TRUE(test::ListFiles(PoolDir()).empty());
      if (step == Step::kWithoutRow) {
        EXPECT_TRUE(test::AdminQuery("SELECT id FROM \"recordingFiles\" WHERE \"file\" = '" +
                                     fs::path(path).filename().string() + "'")
                        .empty());
        EXPECT_EQ(Read(sync), Counters{});
        continue;
      }
      const auto row = test::QueryRow(file.file_id);
      EXPECT_TRUE(row.found);
      EXPECT_EQ(row.start, std::to_string(kNowMillis - 60000));
      EXPECT_EQ(row.end, std::to_string(kNowMillis - 20000));
      // Remembers the first file given to ReconcileFileEnd, the one under EIO on reads, for the
      // repair after the loop.
      if (step == Step::kReconcile && reconciled.empty()) {
        reconciled = path;
        reconciled_row = file;
      }
    }
  }
  // The disk reads again: the file is repaired and its row brought to the
  // last intact frame.
  test::ClearCapturedLines();
  EXPECT_EQ(manager_->ReconcileFileEnd(reconciled_row, true, true), 0);
  db_->Commit();
  int64_t start = 0;
  int64_t end = 0;
  ASSERT_EQ(kwel::mediaformats::TZRFileGetRange(reconciled, start, end, 1), 0);
  EXPECT_EQ(test::QueryRow(reconciled_row.file_id).end, std::to_string(end));
}

// A repair started on a torn file that then meets a failed read (a sector
// that stopped reading once the file was found torn) cuts nothing at it:
// the start-up and the recovery leave the file and its row as they are,
// with a warning, and once the sector reads again the repair brings both
// to the last whole frame.
TEST_F(FileManagerRecoveryTest, ARepairThatMeetsAFailedReadCutsNothing) {
  std::string why;
  const auto volume = kwel::testsupport::FaultyVolume::Make(scratch_.Path() + "/backing", Day(), why);
  if (!volume) GTEST_SKIP() << "no faulty file system: " << why;
  const int64_t first = kNowMillis - 30000;
  const std::vector<std::pair<bool, const char*>> steps = {{true, "ReconcileFileEnd"}, {false, "RecoverFile"}};
  int n = 0;
  for (const auto& [startup, name] : steps) {
    SCOPED_TRACE(name);
    const std::string path = Day() + "/AABBCCDDEEFF_0_rotating_17000000" + std::to_string(20000 + n++) + ".tzr";
    WithContent(path);
    // Four snapshots, torn inside the last.
    std::vector<mft::found_record_t> images;
    TornAppend(path, Snapshots(first, 4, 20000), [&](const Appended& a) {
      for (const auto& r : a.records) {
        if (r.tid == kwel::mediaformats::TZR_TID_JPEG) images.push_back(r);
      }
      // Cuts in the middle of the fourth image, leaving three whole snapshots. If four images are
      // not found, the tear is at the partition's end and the assertions stop the test.
      return images.size() == 4 ? static_cast<int64_t>(images[3].offset + images[3].size / 2) : a.hi;
    });
    ASSERT_EQ(images.size(), 4u);
    const std::string before = ReadAll(path);
    // The row ends where the recorder last wrote it, at the second snapshot.
    const FileInfoEx file = Row(path, kNowMillis - 60000, first + 1000);
    test::ClearCapturedLines();
    const uint64_t answered = volume->Answered();
    // The size marker that ends the second snapshot.
    ASSERT_TRUE(volume->FailReads(EIO, path, static_cast<int64_t>(images[1].offset + images[1].size) - 4, 4));
    // Run twice with the same arguments, first with the fault and then without it, so the fault is
    // the one thing that differs between the outcomes.
    const auto repair = [&] {
      if (startup) {
        EXPECT_EQ(manager_->ReconcileFileEnd(file, true, true), 0);
      } else {
        manager_->RecoverFile(file);
      }
      db_->Commit();
    };
    repair();
    EXPECT_GT(volume->Answered(), answered) << "the fault was met";
    ASSERT_TRUE(volume->Clear());
    EXPECT_TRUE(ReadAll(path) == before);
    EXPECT_EQ(CountCapturedLines("Could not read the file, id=" + file.file_id + ", path=" + path + ", error=" +
                                 std::to_string(kwel::errors::ErrnoCode(EIO)) + " (" + std::strerror(EIO) + ")"),
              1u);
    auto row = test::QueryRow(file.file_id);
    EXPECT_EQ(row.start, std::to_string(kNowMillis - 60000));
    EXPECT_EQ(row.end, std::to_string(first + 1000));
    EXPECT_TRUE(test::ListFiles(PoolDir()).empty());

    repair();
    int64_t start = 0;
    int64_t end = 0;
    ASSERT_EQ(kwel::mediaformats::TZRFileGetRange(path, start, end, 1), 0);
    // The repair drops the torn fourth snapshot and keeps the third at first + 2000, which shows
    // that the earlier failed attempt cost no intact frame.
    EXPECT_EQ(end, first + 2000);
    EXPECT_EQ(test::QueryRow(file.file_id).end, std::to_string(end));
  }
}

}  // namespace
}  // namespace qv
