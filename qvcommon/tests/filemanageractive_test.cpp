// A stream's active file and the appending of chunk files to it, the time
// range, the MAC of a file name, the timelapse setting, saved recordings and
// the disk usage report: real container files on ext4 and tmpfs, chunk files
// made by the container writer, flock(1) as the foreign process and the real
// PostgreSQL of the harness.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/ipc_filelock.h"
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
using Clock = std::chrono::steady_clock;
using test::CountCapturedLines;

// One MiB lets ChunksAppendedInOrderReadBack fill a file with 20 small chunks and at most 13 large
// ones.
constexpr int64_t kFileSize = 1048576;
// The clock stands 123 ms past kWall0, so a test can tell a time taken from the clock from one
// passed in as wall time.
constexpr int64_t kNowMillis = 1700000000123;
constexpr int64_t kWall0 = 1700000000000;
const StreamInfo kStream("cam-1", StreamChannel::HQ, StreamType::ROTATING, "AABBCCDDEEFF_0", "AABBCCDDEEFF");

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// One chunk as the stream receiver writes it: a clock sync, a key frame and
// the frames that follow it, one second of wall clock per chunk.
struct Chunk {
  std::string path;
  std::vector<mf::testing::expected_frame_t> frames;
  int64_t first_wall = 0;
  int64_t last_wall = 0;
};

// Chunk n starts n seconds after kWall0 and at n * 90000 ticks, so one second is 90000 ticks and
// the frames, 3000 ticks apart, lie about 33 ms from each other. Chunk 3 has its key frame at
// kWall0 + 3000 ms and, with four frames following, its last one about 133 ms later. Callers raise
// the index within a file so that its times move forward. The first and last wall times come from
// the builder's own frame list, which the key frame keeps from being empty.
Chunk MakeChunk(const std::string& dir, int index, size_t key_size = 6000, int following = 4) {
  mf::testing::RecordingBuilder b;
  b.OpenPartition();
  const int64_t dts = static_cast<int64_t>(index) * 90000;
  b.ClockSync(kWall0 + index * 1000, dts);
  b.Video(dts, true, key_size);
  for (int f = 1; f <= following; ++f) b.Video(dts + f * 3000, false, 700);
  b.ClosePartition();
  Chunk chunk;
  chunk.path = dir + "/chunk_" + std::to_string(index) + ".tzr";
  std::ofstream(chunk.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.Data().data()), static_cast<std::streamsize>(b.Data().size()));
  chunk.frames = b.frames;
  chunk.first_wall = b.frames.front().wallClock;
  chunk.last_wall = b.frames.back().wallClock;
  return chunk;
}

// Runs FileManager on a test volume and a freshly reset database. Recordings lie on the volume and
// chunks in /dev/shm, so an append goes from one file system to another. The observer collects
// what the manager announces over the whole test, and a second Start does not empty it.
class FileManagerActiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    // Set before Start, so that whatever takes the time, file names included, sees the same fixed
    // moment.
    SetTime(kNowMillis * 1000000, true);
    char shm[] = "/dev/shm/fmactiveXXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    chunks_ = shm;
    Start(test::StorageTestEnv::Options());
  }
  void TearDown() override {
    // The manager goes first since it uses the database and the volumes; the environment that
    // provides the volumes goes last.
    manager_.reset();
    db_.reset();
    env_.reset();
    std::error_code ec;
    fs::remove_all(chunks_, ec);
    SetTime(0, false);
  }

  // May be called again inside a test to change the options. The old objects are dropped before
  // the new environment is built; assigning straight to env_ would create the second one while the
  // first was still alive. GTEST_SKIP leaves just this function, so a test that calls Start itself
  // must check IsSkipped() before going on.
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

  // GetRecordingTzrFile as the pipeline calls it.
  FileInfo ActiveFile(bool& new_file, const StreamInfo& stream = kStream, const std::string& tag = "vol-main",
                      int64_t* file_start = nullptr) {
    int64_t size = 0;
    return manager_->GetRecordingTzrFile(stream, GetTimeNanos(), kWall0, kWall0 + 1000, tag, new_file, size,
                                         file_start);
  }

  // Builds the row in memory instead of reading it back, so a test can alter type or start without
  // touching the database. End is simply set to start here; the stored row gets its end time
  // through UpdateFileEndTs.
  FileInfoEx Destination(const FileInfo& file, const StreamInfo& stream = kStream, int64_t start = kWall0) {
    FileInfoEx row;
    row.path = file.path;
    row.file_id = file.file_id;
    row.start = start;
    row.end = start;
    row.type = stream.type;
    row.channel = stream.channel;
    row.camera_id = stream.camera_id;
    row.mac = stream.mac;
    row.size = file.size;
    row.active = true;
    return row;
  }

  // Returns zero or more on success and a negative error code on failure, which is what the tests
  // compare against.
  int64_t Append(const std::string& source, const FileInfoEx& destination) {
    return manager_->AppendFile(source, destination, {}, nullptr, 0, false, kStream.key);
  }

  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  test::RecordingObserver observer_;
  std::unique_ptr<FileManager> manager_;
  std::string chunks_;
};

TEST_F(FileManagerActiveTest, FirstCallAllocatesThenTheSameFileComesBack) {
  bool new_file = false;
  int64_t size = 0;
  int64_t file_start = -1;
  const FileInfo first = manager_->GetRecordingTzrFile(kStream, GetTimeNanos(), kWall0, kWall0 + 1000, "vol-main",
                                                       new_file, size, &file_start);
  ASSERT_FALSE(first.path.empty());
  EXPECT_TRUE(new_file);
  EXPECT_EQ(size, kFileSize);
  EXPECT_EQ(file_start, kWall0);
  const auto created = observer_.Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].path, first.path);
  EXPECT_EQ(created[0].file_id, first.file_id);
  EXPECT_EQ(created[0].start, kWall0);
  EXPECT_EQ(created[0].end, kWall0 + 1000);
  EXPECT_EQ(created[0].type, StreamType::ROTATING);
  EXPECT_EQ(created[0].channel, StreamChannel::HQ);
  EXPECT_EQ(created[0].camera_id, "cam-1");
  EXPECT_EQ(created[0].mac, "AABBCCDDEEFF");
  EXPECT_EQ(created[0].size, kFileSize);
  EXPECT_FALSE(created[0].active);

  new_file = false;
  size = 0;
  file_start = -1;
  // Reuse leaves size at 0: it is filled in only when a new file was allocated. The wall times
  // passed are 5 seconds later than before, yet file_start comes back as the first call's start.
  const FileInfo again = manager_->GetRecordingTzrFile(kStream, GetTimeNanos(), kWall0 + 5000, kWall0 + 6000,
                                                       "vol-main", new_file, size, &file_start);
  EXPECT_EQ(again.path, first.path);
  EXPECT_EQ(again.file_id, first.file_id);
  EXPECT_FALSE(new_file);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(file_start, kWall0);  // the row's start
  EXPECT_EQ(observer_.Created().size(), 1u);
}

// The pipeline waits for the file's lock right after the lookup (to read
// what the file holds, then to append): the lookup must not leave its
// connection lent out across that wait, whichever way it found the file.
TEST_F(FileManagerActiveTest, LookupGivesItsConnectionBackBeforeTheFileLock) {
  ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  auto pool = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  auto db = std::make_shared<Db>(pool);
  FileManager manager(db, kFileSize, &observer_, nullptr);
  struct Case {
    const char* name;
    bool delete_file_first;  // the row of the newest file names a file gone from disk
    bool expect_new_file;
  };
  // The cases build on each other and must stay in this order: the second finds the row of the
  // first, and the third deletes the file that the second returned.
  const std::vector<Case> cases = {
      {"first file, allocated", false, true},
      {"the same file again, from its row", false, false},
      {"row of a deleted file replaced", true, true},
  };
  FileInfo previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delete_file_first) fs::remove(previous.path);
    bool new_file = false;
    int64_t size = 0;
    const FileInfo file =
        manager.GetRecordingTzrFile(kStream, GetTimeNanos(), kWall0, kWall0 + 1000, "vol-main", new_file, size);
    ASSERT_FALSE(file.path.empty());
    EXPECT_EQ(new_file, c.expect_new_file);
    // Read with no Commit in between, so the lookup itself must have returned the connection.
    EXPECT_EQ(pool->GetMetrics().active, 0u) << "a connection is still lent out after the lookup";
    previous = file;
  }
}

TEST_F(FileManagerActiveTest, RowOfADeletedFileIsReplaced) {
  bool new_file = false;
  const FileInfo first = ActiveFile(new_file);
  fs::remove(first.path);
  new_file = false;
  const FileInfo second = ActiveFile(new_file);
  ASSERT_FALSE(second.path.empty());
  // The ids are compared, not the paths: the clock has not moved and the old file is gone, so the
  // new one may get the same name.
  EXPECT_NE(second.file_id, first.file_id);
  EXPECT_TRUE(new_file);
  EXPECT_EQ(CountCapturedLines("[AABBCCDDEEFF-0-r] FileManager::GetRecordingTzrFile Active file does not exist: " +
                               first.path + " Creating new file"),
            1u);
  EXPECT_FALSE(test::QueryRow(first.file_id).found);
  EXPECT_EQ(observer_.Created().size(), 2u);
  EXPECT_EQ(CountCapturedLines("FileManager::AllocateFile Created new file"), 2u);
}

// The row's path is outside input: a newest row pointing outside every
// volume is forgotten, not used, and left alone.
TEST_F(FileManagerActiveTest, RowOutsideTheVolumesIsForgotten) {
  // Camera cam-1, channel 0 and type rotating match kStream, so the lookup comes upon this row,
  // while its folder lies outside the volume's video path. A new file has to be allocated instead.
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", \"type\", "
      "\"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") VALUES ('outside', false, false, true, 'cam-1', 0, "
      "'rotating', 'passwd.tzr', '" + env_->Root() + "/etc', 1048576, " + std::to_string(kWall0 + 9000) + ", " +
      std::to_string(kWall0 + 9000) + ", 'AABBCCDDEEFF')");
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  ASSERT_FALSE(file.path.empty());
  EXPECT_NE(file.file_id, "outside");
  EXPECT_TRUE(new_file);
  EXPECT_EQ(CountCapturedLines("Volume not found for active file: " + env_->Root() + "/etc/passwd.tzr Skipping"), 1u);
  EXPECT_TRUE(test::QueryRow("outside").found);
}

TEST_F(FileManagerActiveTest, ThumbnailsGoToTheSsdElseToTheRequestedVolume) {
  test::StorageTestEnv::Options options;
  options.ssd = true;
  Start(options);
  // A skip inside Start ends only Start, and without the volume the lines below have no SSD to
  // work on.
  if (IsSkipped()) return;
  const StreamInfo thumbnails("cam-1", StreamChannel::LQ, StreamType::THUMBNAILS, "AABBCCDDEEFF_2", "AABBCCDDEEFF");
  bool new_file = false;
  const FileInfo on_ssd = ActiveFile(new_file, thumbnails);
  EXPECT_EQ(on_ssd.path.rfind(env_->Ssd()->video_path + "/", 0), 0u) << on_ssd.path;
  EXPECT_TRUE(fs::exists(on_ssd.path));

  // With no space left on the SSD the same stream moves to the volume named by the tag. The test
  // has neither closed nor deleted the file on the SSD, yet a second one is allocated, hence two
  // announcements.
  env_->SetSsdSpace(1000000000000, 0);
  new_file = true;
  const FileInfo on_hdd = ActiveFile(new_file, thumbnails);
  EXPECT_EQ(on_hdd.path.rfind(env_->Main().video_path + "/", 0), 0u) << on_hdd.path;
  EXPECT_EQ(observer_.Created().size(), 2u);
}

TEST_F(FileManagerActiveTest, SavedThumbnailsRowIsLockedAtOnce) {
  const StreamInfo saved("", StreamChannel::LQ, StreamType::SAVED_THUMBNAILS, "", "");
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file, saved);
  ASSERT_FALSE(file.path.empty());
  EXPECT_EQ(fs::path(file.path).filename().string(), "savedthumbnails_" + std::to_string(kNowMillis) + ".tzr");
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(test::QueryRow(file.file_id).locked, "true");
}

TEST_F(FileManagerActiveTest, DatabaseErrorAbortsTheLookup) {
  ConnectionPool::Config config;
  config.min_size = 1;
  // The database named here does not exist, so the query fails. That must not be taken for "no row
  // found", or each lookup during an outage would allocate another file.
  auto broken = std::make_shared<Db>(std::make_shared<ConnectionPool>(
      test::WithDatabase(test::TestConnString(), "no_such_database"), config, nullptr));
  FileManager manager(broken, kFileSize, &observer_, nullptr);
  bool new_file = false;
  int64_t size = 0;
  const FileInfo file = manager.GetRecordingTzrFile(kStream, GetTimeNanos(), kWall0, kWall0, "vol-main", new_file,
                                                    size);
  EXPECT_TRUE(file.path.empty());
  EXPECT_FALSE(new_file);
  EXPECT_EQ(CountCapturedLines("FileManager::GetRecordingTzrFile Failed to query active file: "), 1u);
  EXPECT_TRUE(observer_.Created().empty());
}

// The pipeline's road: active file, append, end time, commit; a full file,
// closing it and going on in the next one.
TEST_F(FileManagerActiveTest, ChunksAppendedInOrderReadBack) {
  bool new_file = false;
  int64_t size = 0;
  FileInfo file = manager_->GetRecordingTzrFile(kStream, GetTimeNanos(), kWall0, kWall0, "vol-main", new_file, size);
  ASSERT_FALSE(file.path.empty());
  const FileInfoEx destination = Destination(file);
  std::vector<mf::testing::expected_frame_t> expected;
  int64_t end = 0;
  for (int i = 0; i < 20; ++i) {
    const Chunk chunk = MakeChunk(chunks_, i);
    // Append first, then move the row's end time, then commit: the row must not claim footage that
    // the file does not hold yet.
    ASSERT_GE(Append(chunk.path, destination), 0) << i;
    end = chunk.last_wall;
    ASSERT_EQ(db_->UpdateFileEndTs(static_cast<uint64_t>(end), file, kStream.key), DbError::SUCCESS);
    ASSERT_TRUE(db_->Commit());
    expected.insert(expected.end(), chunk.frames.begin(), chunk.frames.end());
  }
  EXPECT_EQ(observer_.Appended().size(), 20u);

  int32_t result = -1;
  auto reader = mf::ReaderKWEL::Create(nullptr, file.path.c_str(), 0, 0, -1, result);
  ASSERT_NE(reader, nullptr) << result;
  // Frames have to come back in the order of the appends. The wall time is recomputed from each
  // frame's own clock sync and its dts, so a chunk joined with the wrong sync shows up here even
  // when its payload is intact.
  for (size_t i = 0; i < expected.size(); ++i) {
    kwel::media::media_frame_t* frame = reader->ReadFrame(result);
    ASSERT_NE(frame, nullptr) << "frame " << i << " result " << result;
    EXPECT_EQ(mf::testing::PayloadOf(*frame), expected[i].payload) << i;
    EXPECT_EQ(frame->keyFrame, expected[i].key) << i;
    ASSERT_NE(frame->clockSync, nullptr);
    EXPECT_EQ(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000), expected[i].wallClock) << i;
  }
  EXPECT_EQ(reader->ReadFrame(result), nullptr);
  reader.reset();
  const auto walk = mf::testing::WalkTzrFile(file.path);
  EXPECT_TRUE(walk.ok) << walk.error;

  int64_t first = 0, last = 0;
  ASSERT_EQ(mf::TZRFileGetRange(file.path, first, last, 1), 0);
  // The file's own range must equal the row: start from the first lookup, end from the last
  // UpdateFileEndTs, about 19.1 seconds later. GetStartEndTimestamps has to agree with both.
  const test::RowView row = test::QueryRow(file.file_id);
  EXPECT_EQ(std::to_string(first), row.start);
  EXPECT_EQ(std::to_string(last), row.end);
  int64_t start_read = 0, end_read = 0;
  ASSERT_TRUE(manager_->GetStartEndTimestamps(file.path, start_read, end_read, true));
  EXPECT_EQ(start_read, first);
  EXPECT_EQ(end_read, last);

  // Fill the file: the append that does not fit leaves it as it was.
  int64_t res = 0;
  std::string before;
  // With a 60000-byte key frame and four frames of 700 bytes a chunk brings 62800 bytes of
  // payload. After 20 chunks of 8800 bytes at most 13 more fit in 1048576 bytes, so the loop ends
  // long before 400. The copy is taken anew before each append, so the last one shows the file
  // just before the refused append.
  for (int i = 20; i < 400 && res >= 0; ++i) {
    const Chunk big = MakeChunk(chunks_, i, 60000);
    before = ReadAll(file.path);
    res = Append(big.path, destination);
  }
  ASSERT_EQ(res, kwel::errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  EXPECT_EQ(ReadAll(file.path), before);

  ASSERT_TRUE(manager_->CloseFile(file, kStream.key));
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(test::QueryRow(file.file_id).active, "false");

  new_file = true;
  // The full file is closed, so the lookup must not return it. The clock still shows the same
  // time, yet the next file needs a path of its own.
  const FileInfo next = ActiveFile(new_file);
  ASSERT_FALSE(next.path.empty());
  EXPECT_NE(next.file_id, file.file_id);
  EXPECT_NE(next.path, file.path);
  const Chunk more = MakeChunk(chunks_, 400);
  EXPECT_GE(Append(more.path, Destination(next)), 0);
}

TEST_F(FileManagerActiveTest, ForeignExclusiveLockTimesTheAppendOut) {
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  const std::string before = ReadAll(file.path);
  const Chunk chunk = MakeChunk(chunks_, 0);
  // Held far beyond the append's wait; the destructor ends the holder.
  test::ForeignLock holder(file.path, false, 60);
  ASSERT_TRUE(holder.Held());
  const auto start = Clock::now();
  // The wait for the lock ends with EINTR, which stands for the timeout here. EINTR is 4 on Linux,
  // so the first traced code is 0x80000004.
  EXPECT_EQ(Append(chunk.path, Destination(file)), kwel::errors::ErrnoCode(EINTR));
  const int64_t waited = MillisSince(start);
  // It waited its own time, and gave up long before the holder would end.
  EXPECT_GE(waited, kIPCFileLockWaitMillis);
  EXPECT_LT(waited, 30000);
  const kwel::errors::error_context_t* trace = kwel::errors::GetErrorContext();
  ASSERT_NE(trace, nullptr);
  ASSERT_FALSE(trace->errors.empty());
  EXPECT_EQ(static_cast<uint32_t>(trace->errors.front().code), 0x80000004u);
  EXPECT_EQ(CountCapturedLines("FileManager::AppendFile FAILED! IPCFileLock timed out: " + file.path), 1u);
  EXPECT_EQ(ReadAll(file.path), before);
  EXPECT_TRUE(observer_.Appended().empty());
}

TEST_F(FileManagerActiveTest, ForeignSharedLockOnlyDelaysTheAppend) {
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  const Chunk chunk = MakeChunk(chunks_, 0);
  // A shared lock is enough to hold up the append, which needs the file to itself. The append runs
  // on another thread so that this one can release the lock.
  test::ForeignLock holder(file.path, true, 60);
  ASSERT_TRUE(holder.Held());
  auto append = std::async(std::launch::async, [&] { return Append(chunk.path, Destination(file)); });
  EXPECT_EQ(append.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // waits for the holder
  holder.Release();
  EXPECT_GE(append.get(), 0);
  EXPECT_EQ(observer_.Appended().size(), 1u);
}

TEST_F(FileManagerActiveTest, MissingDestinationIsNoTimeout) {
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  fs::remove(file.path);
  const Chunk chunk = MakeChunk(chunks_, 0);
  const auto start = Clock::now();
  // A missing file is reported at once as ENOENT, since waiting could not help. The lock attempt
  // must not create it either, which the last check shows.
  EXPECT_EQ(Append(chunk.path, Destination(file)), kwel::errors::ErrnoCode(ENOENT));
  EXPECT_LT(MillisSince(start), kIPCFileLockWaitMillis / 2);  // no wait for the lock
  EXPECT_EQ(CountCapturedLines("FileManager::AppendFile IPCFileLock failed, file does not exist: " + file.path), 1u);
  EXPECT_FALSE(fs::exists(file.path));
}

// Only a successful append to a recording of types 1 to 3 with a known
// start is announced.
TEST_F(FileManagerActiveTest, AppendAnnouncementRules) {
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  struct Case {
    const char* name;
    StreamType type;
    int64_t start;
    bool missing_source;
    size_t announced;
  };
  // Type and start are changed only in the row passed to AppendFile; the chunks go to the same
  // file on disk. Saved thumbnails and a negative start are appended as well, just not announced.
  const Case cases[] = {
      {"rotating", StreamType::ROTATING, kWall0, false, 1},
      {"timelapse", StreamType::TIMELAPSE, kWall0, false, 1},
      {"thumbnails", StreamType::THUMBNAILS, kWall0, false, 1},
      {"saved thumbnails", StreamType::SAVED_THUMBNAILS, kWall0, false, 0},
      {"negative start", StreamType::ROTATING, -1, false, 0},
      {"failed append", StreamType::ROTATING, kWall0, true, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    const size_t before = observer_.Appended().size();
    FileInfoEx destination = Destination(file);
    destination.type = c.type;
    destination.start = c.start;
    const Chunk chunk = MakeChunk(chunks_, index++);
    const std::string source = c.missing_source ? chunks_ + "/missing.tzr" : chunk.path;
    const int64_t result = Append(source, destination);
    EXPECT_EQ(result >= 0, !c.missing_source) << c.name << " " << result;
    EXPECT_EQ(observer_.Appended().size() - before, c.announced) << c.name;
  }
}

TEST_F(FileManagerActiveTest, TraceLineSplitsTheAppend) {
  manager_->SetTrace(1);
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  const Chunk chunk = MakeChunk(chunks_, 0);
  const int64_t result = Append(chunk.path, Destination(file));
  ASSERT_GE(result, 0);
  // The trailing space in the expected text ends the number: without it a result of 12 would also
  // match 123.
  EXPECT_EQ(CountCapturedLines("[AABBCCDDEEFF-0-r] FileManager::AppendFile Append " + chunk.path + " to " + file.path +
                               " res=" + std::to_string(result) + " "),
            1u);
  const auto& timings = manager_->LastAppendTimings();
  // A free lock may be taken in under a microsecond, so zero is allowed here but not for the
  // append.
  EXPECT_GE(timings.lock_micros, 0);
  EXPECT_GT(timings.append_micros, 0);
}

TEST_F(FileManagerActiveTest, RangeReadingHonoursTheLockFlag) {
  bool new_file = false;
  const FileInfo file = ActiveFile(new_file);
  const Chunk chunk = MakeChunk(chunks_, 3);
  ASSERT_GE(Append(chunk.path, Destination(file)), 0);
  // flock is advisory: it stops a reader that asks for the lock, not one that just opens the file.
  // So the call with the flag times out, while the one without it reads the range under the
  // foreign exclusive lock.
  test::ForeignLock holder(file.path, false, 30);  // far beyond the wait; ended by the destructor
  ASSERT_TRUE(holder.Held());
  int64_t start = 0, end = 0;
  EXPECT_FALSE(manager_->GetStartEndTimestamps(file.path, start, end, true));
  EXPECT_EQ(CountCapturedLines("FileManager::GetStartEndTimestamps IPCFileLock timed out: " + file.path), 1u);
  ASSERT_TRUE(manager_->GetStartEndTimestamps(file.path, start, end, false));
  EXPECT_EQ(start, chunk.first_wall);
  EXPECT_EQ(end, chunk.last_wall);
  EXPECT_FALSE(manager_->GetStartEndTimestamps(chunks_ + "/missing.tzr", start, end, false));
  EXPECT_EQ(CountCapturedLines("FileManager::GetStartEndTimestamps TZRFileGetRange failed with error="), 1u);
}

TEST_F(FileManagerActiveTest, MacAddressOfAFileName) {
  struct Case {
    std::string path;
    std::string mac;
  };
  // The MAC is the file name's first 12 characters when a - or _ follows. AABBCCDDEE has just 10
  // and is refused. In the last path the underscores belong to a folder, which must not count.
  const std::vector<Case> cases = {
      {"/v/2023/11/14/AABBCCDDEEFF-2_0_rotating_1700000000123.tzr", "AABBCCDDEEFF"},
      {"/v/2023/11/14/AABBCCDDEEFF_0_rotating_1700000000123.tzr", "AABBCCDDEEFF"},
      {"/v/2023/11/14/AABBCCDDEE_0_rotating_1700000000123.tzr", ""},
      {"/v/x_y/rotating.tzr", ""},
  };
  for (const auto& c : cases) {
    test::ClearCapturedLines();
    EXPECT_EQ(manager_->GetFileMacAddress(c.path), c.mac) << c.path;
    EXPECT_EQ(CountCapturedLines("FileManager::GetFileMacAddress Invalid filename format: " + c.path),
              c.mac.empty() ? 1u : 0u)
        << c.path;
  }
}

TEST_F(FileManagerActiveTest, TimelapseSetting) {
  EXPECT_FALSE(manager_->IsTimelapseEnabled("hk"));
  EXPECT_EQ(CountCapturedLines("[hk] FileManager::IsTimelapseEnabled TimelapseEnabled could not be loaded from DB"),
            1u);
  test::AdminQuery("INSERT INTO \"nvrs\" (\"id\", \"timelapseEnabled\") VALUES ('nvr', true)");
  EXPECT_TRUE(manager_->IsTimelapseEnabled("hk"));
  // The setting is read again on each call, so the change shows at once. A stored false is a
  // proper answer, so the count of load failures stays at one.
  test::AdminQuery("UPDATE \"nvrs\" SET \"timelapseEnabled\" = false");
  EXPECT_FALSE(manager_->IsTimelapseEnabled("hk"));
  EXPECT_EQ(CountCapturedLines("could not be loaded"), 1u);
}

TEST_F(FileManagerActiveTest, SavedRecordingsLockAndUnlockRotatingFiles) {
  const std::string folder = env_->Main().video_path + "/2023/11/14";
  // f1 covers 100 to 200 and f2 150 to 300, on different channels of cam-1. The request for 120 to
  // 160 overlaps both, since f2 begins at 150.
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", channel, type, file, folder, size, "
      "start, \"end\") VALUES "
      "('f1', false, false, false, 'cam-1', 0, 'rotating', 'f1.tzr', '" + folder + "', 1000, 100, 200), "
      "('f2', false, false, false, 'cam-1', 2, 'rotating', 'f2.tzr', '" + folder + "', 2000, 150, 300)");
  FileInfoEx candidate;
  // This entry is neither f1 nor f2, so an empty cache later means that the whole list was
  // dropped, not just the files that were locked.
  candidate.file_id = "candidate";
  auto candidates = [&] {
    std::lock_guard<std::mutex> lock(env_->Main().recycling_candidates_mutex);
    return env_->Main().recycling_candidates.size();
  };
  auto refill = [&] {
    std::lock_guard<std::mutex> lock(env_->Main().recycling_candidates_mutex);
    env_->Main().recycling_candidates.assign(1, candidate);
  };

  // Nothing in range: nothing locked, the candidates stay.
  refill();
  std::list<StreamVolumeSize> result;
  EXPECT_TRUE(manager_->AddSavedRecording("doc0", "cam-1", "", 5000, 6000, result, "rh"));
  EXPECT_EQ(CountCapturedLines(" result=1 num of locked file=0"), 1u);
  EXPECT_EQ(candidates(), 1u);

  EXPECT_TRUE(manager_->AddSavedRecording("doc1", "cam-1", "ev", 120, 160, result, "rh"));
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(CountCapturedLines("[rh] FileManager::AddSavedRecording Execution time: "), 2u);
  EXPECT_EQ(CountCapturedLines(" result=1 num of locked file=2"), 1u);
  EXPECT_EQ(test::AdminValue("SELECT string_agg(id, ',' ORDER BY id) FROM \"recordingFiles\" WHERE locked"),
            "f1,f2");
  // Files picked for recycling earlier may be locked now, so the cached list is thrown away.
  EXPECT_EQ(candidates(), 0u);

  // A database failure (the id exists) reports false and leaves the caches.
  refill();
  result.clear();
  EXPECT_FALSE(manager_->AddSavedRecording("doc1", "cam-1", "", 100, 200, result, "rh"));
  EXPECT_EQ(CountCapturedLines(" result=0 num of locked file=0"), 1u);
  EXPECT_EQ(candidates(), 1u);

  result.clear();
  EXPECT_TRUE(manager_->RemoveSavedRecording("doc1", "cam-1", result, "rh"));
  EXPECT_EQ(CountCapturedLines("[rh] FileManager::RemoveSavedRecording Execution time: "), 1u);
  EXPECT_EQ(CountCapturedLines(" result=1 num of unlocked file=2"), 1u);
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM \"recordingFiles\" WHERE locked"), "0");
  // Unlocking changes which files may be recycled, so the list is dropped here too.
  EXPECT_EQ(candidates(), 0u);
}

// A registration that does not commit locked nothing: false, and the
// candidates stay.
TEST_F(FileManagerActiveTest, SavedRecordingThatDoesNotCommitFails) {
  const std::string folder = env_->Main().video_path + "/2023/11/14";
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", channel, type, file, folder, size, "
      "start, \"end\") VALUES ('f1', false, false, false, 'cam-1', 0, 'rotating', 'f1.tzr', '" + folder +
      "', 1000, 100, 200)");
  {
    // The lock ends with this block, because AddSavedRecording may take the same mutex and one
    // thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> lock(env_->Main().recycling_candidates_mutex);
    env_->Main().recycling_candidates.assign(1, FileInfoEx());
  }
  auto failing = test::MakeFailingCommitDb();
  // The range 100 to 200 matches f1, so there is a file to lock, and only the failing commit keeps
  // it unlocked.
  failing->fail_commits = true;
  FileManager manager(failing, kFileSize, nullptr, nullptr);
  std::list<StreamVolumeSize> result;
  EXPECT_FALSE(manager.AddSavedRecording("doc1", "cam-1", "", 100, 200, result, ""));
  EXPECT_EQ(CountCapturedLines(" result=0 num of locked file=0"), 1u);
  EXPECT_EQ(test::QueryRow("f1").locked, "false");
  std::lock_guard<std::mutex> lock(env_->Main().recycling_candidates_mutex);
  EXPECT_EQ(env_->Main().recycling_candidates.size(), 1u);
}

TEST_F(FileManagerActiveTest, DiskUsageReport) {
  // Three pool files and one active file make four files and 4 MiB of video, of which 3 MiB in
  // three files is the pool. The active file is thus an extra one and not taken from the pool.
  const auto pool_ids = env_->AddPoolFiles(*manager_, *db_, 3);
  env_->Main().recycle_limit = 0;
  bool new_file = false;
  ActiveFile(new_file);
  manager_->LogDiskUsageStats();
  EXPECT_EQ(CountCapturedLines("FileManager::LogDiskUsageStats Volume: vol-main " + SizeToString(2000000000000, false) +
                               "/" + SizeToString(4000000000000, false) + ", video " +
                               SizeToString(4 * kFileSize, false) + ", 4 file(s), pool " +
                               SizeToString(3 * kFileSize, false) + ", 3 file(s)"),
            1u);
}

// Files come and go while a directory is measured: one that is gone when it
// is looked at is skipped.
TEST_F(FileManagerActiveTest, DirectorySizeSkipsVanishedFiles) {
  const std::string dir = env_->Root() + "/sizes";
  fs::remove_all(dir);
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/a") << std::string(100, 'a');
  std::ofstream(dir + "/sub/b") << std::string(20, 'b');
  // A link whose target does not exist behaves like a file that vanished between listing and
  // measuring: it is found in the folder, but its size cannot be read.
  fs::create_symlink(dir + "/gone", dir + "/sub/vanished");
  // The totals are added to, not reset: 5 + 100 + 20 = 125 bytes and 1 + 2 = 3 files.
  int64_t bytes = 5, count = 1;
  EXPECT_TRUE(manager_->GetDirSize(dir, bytes, count));
  EXPECT_EQ(bytes, 125);
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(manager_->GetDirSize(dir + "/missing", bytes, count));
  EXPECT_EQ(CountCapturedLines("FileManager::GetDirSize path=" + dir + "/missing doesn't exist"), 1u);
}

}  // namespace
}  // namespace qv
