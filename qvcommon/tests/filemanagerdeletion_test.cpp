// Deletion of content by interval: the intervals left around saved
// recordings, cutting real container files (checked with the reader) with
// the debug backup and check, the deletion of a camera's content with its
// observer calls, kinds and refusals, and whole days of snapshot
// partitions; real files on ext4, the real PostgreSQL of the harness and
// flock(1) as the foreign process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "support/filemanagertesting.h"
#include "support/filemanagertestpeer.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/snapshotfiles.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "support/tzrtestsupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;
using test::CountCapturedLines;
using Interval = FileManager::TimeInterval;

// Size of each container and default size of its row. The recycling tests ask for space in
// multiples of it, so one multiple stands for one file.
constexpr int64_t kFileSize = 1048576;
// Wall clock in milliseconds for 2023-11-14 22:13:20 UTC, the day used in the recording directory.
// The frozen clock stands one hour later, so the recordings made here lie in the past.
constexpr int64_t kT = 1700000000000;
constexpr int64_t kNowMillis = kT + 3600000;
constexpr const char* kMac = "AABBCCDDEEFF";

// ---- Intervals ----

struct IntervalCase {
  // Times are absolute milliseconds. saved holds the saved recordings as they are, before the
  // tolerance is added, and expected holds the parts to cut in ascending order.
  const char* name;
  int64_t delete_start;
  int64_t delete_end;
  std::vector<Interval> saved;
  std::vector<Interval> expected;
};

class DeletionIntervalsTest : public ::testing::TestWithParam<IntervalCase> {};

// Each saved recording is widened by 15000 ms on both sides and taken out of the requested range,
// which is first limited to the file's [kT, kT + 600000]. For StrictlyInside, [200000, 300000]
// becomes [185000, 315000], leaving a cut before it and one after it. No database is needed, so
// the manager gets null pointers.
TEST_P(DeletionIntervalsTest, IntervalsLeftAroundSavedRecordings) {
  const IntervalCase& c = GetParam();
  FileManager manager(nullptr, kFileSize, nullptr, nullptr);
  FileInfoEx file;
  file.file_id = "f";
  file.start = kT;
  file.end = kT + 600000;
  std::list<SavedRecordingInfo> saved;
  for (const auto& [s, e] : c.saved) saved.push_back({"s", static_cast<uint64_t>(s), static_cast<uint64_t>(e)});
  std::vector<Interval> out;
  manager.CreateDeletionIntervals(file, saved, c.delete_start, c.delete_end, 15000, out, "");
  EXPECT_EQ(out, c.expected);
}

// In Nested the inner range ends earlier than the outer one, and the next cut must still begin at
// 415000, not 315000. In TouchingWidenedRangesMerge both widened ranges meet at 215000, so no
// empty cut appears between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionIntervalsTest,
    ::testing::Values(
        IntervalCase{"NoneSaved", 0, kT + 400000, {}, {{kT, kT + 400000}}},
        IntervalCase{"StrictlyInside",
                     kT + 50000,
                     kT + 550000,
                     {{kT + 200000, kT + 300000}},
                     {{kT + 50000, kT + 185000}, {kT + 315000, kT + 550000}}},
        IntervalCase{"EndsWithinTheToleranceBeforeThePart",
                     kT + 100000,
                     kT + 600000,
                     {{kT + 50000, kT + 90000}},
                     {{kT + 105000, kT + 600000}}},
        IntervalCase{"CoversTheFile", 0, kT + 600000, {{kT - 1000, kT + 700000}}, {}},
        IntervalCase{"Nested",
                     0,
                     kT + 600000,
                     {{kT + 100000, kT + 400000}, {kT + 200000, kT + 300000}},
                     {{kT, kT + 85000}, {kT + 415000, kT + 600000}}},
        IntervalCase{"TouchingWidenedRangesMerge",
                     0,
                     kT + 600000,
                     {{kT + 100000, kT + 200000}, {kT + 230000, kT + 300000}},
                     {{kT, kT + 85000}, {kT + 315000, kT + 600000}}},
        IntervalCase{"ApartRangesSplitTwice",
                     0,
                     kT + 600000,
                     {{kT + 100000, kT + 150000}, {kT + 300000, kT + 350000}},
                     {{kT, kT + 85000}, {kT + 165000, kT + 285000}, {kT + 365000, kT + 600000}}},
        // Clamped to the file's end, the saved recording leaves no point
        // [end, end] behind it to cut.
        IntervalCase{"OverTheFileEndIsClamped", 0, kT + 600000, {{kT + 590000, kT + 900000}}, {{kT, kT + 575000}}},
        IntervalCase{"BeforeTheFileStartIsClamped", 0, kT + 600000, {{kT - 90000, kT + 10000}}, {{kT + 25000, kT + 600000}}}),
    [](const ::testing::TestParamInfo<IntervalCase>& info) { return std::string(info.param.name); });

// ---- Files ----

// What the deletions tell the observer.
class DeletionObserver : public FileManager::Observer {
 public:
  // Creation and append events play no part in a deletion, so they are dropped.
  void OnFileCreated(const FileInfoEx&) override {}
  void OnFileAppended(const FileInfoEx&) override {}
  void OnFileRecycled(const FileInfoEx& file) override {
    std::lock_guard<std::mutex> lock(mutex);
    recycled.push_back(file);
  }
  // Converts to signed values so that the recorded interval compares directly with constants built
  // from kT.
  void OnFileContentIntervalDeleted(const FileInfoEx& file, uint64_t start, uint64_t end) override {
    std::lock_guard<std::mutex> lock(mutex);
    cuts.push_back({file.file_id, {static_cast<int64_t>(start), static_cast<int64_t>(end)}});
  }
  // Joins the arguments into one string, as in cam-1/mac/start/end. These are the bounds of the
  // request, not those of the single cuts.
  void OnContentDeletionDone(const std::string& camera_id, const std::string& mac, StreamQuality, uint64_t start,
                             uint64_t end) override {
    std::lock_guard<std::mutex> lock(mutex);
    done.push_back(camera_id + "/" + mac + "/" + std::to_string(start) + "/" + std::to_string(end));
  }
  void OnAllocationOutOfSpace(const std::string&) override {}

  // Guards the three vectors while callbacks append. The tests read them without it, after the
  // deleting call has returned.
  std::mutex mutex;
  std::vector<FileInfoEx> recycled;
  std::vector<std::pair<std::string, Interval>> cuts;
  std::vector<std::string> done;
};

// Describes a database row with defaults for an ordinary, unlocked recording of cam-1.
// MakeRecording overwrites start and end from the frames it writes; a test that calls InsertRow
// itself has to set end, or the row covers a single instant.
struct RowSpec {
  std::string id;
  std::string type = "rotating";
  int channel = 0;
  std::string camera_id = "cam-1";
  std::string mac = kMac;
  int64_t start = kT;
  int64_t end = kT;
  int64_t size = kFileSize;
  bool locked = false;
};

class FileManagerDeletionTest : public ::testing::Test {
 protected:
  // Builds the world for one test in a fixed order: empty database, frozen clock, test volume,
  // then the manager that uses all three.
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    // The clock takes nanoseconds, hence the factor of 1000000. Freezing it makes names that
    // contain the current time, such as those of backups, predictable.
    SetTime(kNowMillis * 1000000, true);
    char scratch[] = "/dev/shm/fmdeleteXXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    env_ = std::make_unique<test::StorageTestEnv>();
    // Without an ext4 volume the test is skipped, not failed. TearDown still runs then, with
    // manager_ and db_ null, which resetting them tolerates.
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    StartManager();
    // The snapshot partitions are made as the table's owner.
    ASSERT_TRUE(db_->ValidateSchema());
    // The map of ongoing recycling tasks and the camera-to-MAC map belong to the process, not to
    // one manager. An entry left by an earlier test would change the outcome of this one, and the
    // empty-MAC test relies on cam-1 being known.
    FileManager::ClearOngoingRecyclingTasks();
    CameraMacMap::GetInstance().Set("cam-1", kMac);
    // Last step, so that lines logged while the environment starts are not counted by the test.
    test::ClearCapturedLines();
  }
  // Prints the captured log only after a failure. The manager goes before the database connection
  // it uses, and both go before the environment that holds the volume; the clock is released last
  // so that later tests do not run on the frozen time.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) std::cout << line << "\n";
    }
    manager_.reset();
    db_.reset();
    env_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    SetTime(0, false);
  }

  // A new file manager (it reads the backup patterns when it is built).
  void StartManager() {
    // The old manager is destroyed before db_ is replaced, and the new one gets a fresh
    // connection. Work not committed on the old connection is not carried over.
    manager_.reset();
    db_ = test::MakeTestDb();
    manager_ = std::make_unique<FileManager>(db_, kFileSize, &observer_, nullptr);
  }

  // Returns the dated folder on the main test volume, creating it on first use. A path elsewhere
  // is refused by the cut, as a test below shows.
  std::string Dir() {
    const std::string dir = env_->Main().video_path + "/2023/11/14";
    fs::create_directories(dir);
    return dir;
  }

  // A recording container with one chunk (clock sync, key frame, one more
  // frame) every step ms over [first, last], and its row.
  FileInfoEx MakeRecording(const std::string& name, int64_t first, int64_t last, int64_t step, RowSpec row) {
    // The container is created at its full size first and then filled by appends, one chunk per
    // step. From kT to kT + 29000 with a step of 1000 this makes 30 chunks and 60 frames.
    const std::string path = Dir() + "/" + name;
    EXPECT_EQ(mf::TZRFileCreate(path, kFileSize, 0660), 0);
    int index = 0;
    for (int64_t wall = first; wall <= last; wall += step, ++index) {
      mf::testing::RecordingBuilder b;
      b.OpenPartition();
      // Timestamps tick at 90 kHz, so one millisecond is 90 ticks and a step of 1000 ms is 90000.
      // The second frame follows 3000 ticks later, which is 33 ms after rounding down.
      const int64_t dts = static_cast<int64_t>(index) * 90 * step;
      b.ClockSync(wall, dts);
      b.Video(dts, true, 1500);
      b.Video(dts + 3000, false, 300);
      b.ClosePartition();
      // The same chunk file is overwritten for each step. The stream is a temporary, so it is
      // flushed and closed at the end of the statement, before the append reads the file.
      const std::string chunk = scratch_ + "/chunk.tzr";
      std::ofstream(chunk, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.Data().data()), static_cast<std::streamsize>(b.Data().size()));
      EXPECT_GE(mf::TZRFileAppend(chunk, path, {}, nullptr, 0, false), 0) << wall;
    }
    // The row ends at the last frame, 33 ms after the last key frame. row is a copy, so the
    // caller's spec keeps its old times and the real bounds are in the returned FileInfoEx.
    row.start = first;
    row.end = last + 33;
    InsertRow(path, row);
    return ToFile(path, row);
  }

  // Builds the in-memory view of a row without asking the database, so later changes to the row do
  // not show in it. A type other than thumbnails becomes ROTATING.
  static FileInfoEx ToFile(const std::string& path, const RowSpec& row) {
    FileInfoEx file;
    file.path = path;
    file.file_id = row.id;
    file.start = row.start;
    file.end = row.end;
    file.type = row.type == "thumbnails" ? StreamType::THUMBNAILS : StreamType::ROTATING;
    file.channel = static_cast<StreamChannel>(row.channel);
    file.camera_id = row.camera_id;
    file.mac = row.mac;
    file.size = row.size;
    return file;
  }

  // Writes the row directly with SQL, bypassing the manager. The path is split into its name and
  // folder columns, and the row is neither free nor active, as for a finished recording.
  static void InsertRow(const std::string& path, const RowSpec& row) {
    const fs::path p(path);
    test::AdminQuery(
        "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", "
        "\"type\", \"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") VALUES ('" + row.id + "', false, " +
        (row.locked ? "true" : "false") + ", false, '" + row.camera_id + "', " + std::to_string(row.channel) + ", '" +
        row.type + "', '" + p.filename().string() + "', '" + p.parent_path().string() + "', " +
        std::to_string(row.size) + ", " + std::to_string(row.start) + ", " + std::to_string(row.end) + ", '" +
        row.mac + "')");
  }

  // Wall clocks of the frames the reader gives for the file.
  static std::vector<int64_t> Walls(const std::string& path) {
    // Gives an empty list when the file cannot be opened, so a comparison with Expected then fails
    // instead of crashing. Frames without a clock sync are left out because they have no wall
    // clock.
    std::vector<int64_t> walls;
    int32_t result = -1;
    auto reader = mf::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
    if (reader == nullptr) return walls;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      if (frame->clockSync != nullptr) walls.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
    }
    return walls;
  }

  // The wall clocks MakeRecording produces for these arguments: each key frame and the frame 33 ms
  // after it. An uneven last does no harm, since the loop stops at the last step not beyond it.
  static std::vector<int64_t> Expected(int64_t first, int64_t last, int64_t step) {
    std::vector<int64_t> walls;
    for (int64_t wall = first; wall <= last; wall += step) {
      walls.push_back(wall);
      walls.push_back(wall + 33);
    }
    return walls;
  }

  // Members are destroyed in reverse order, so the manager goes before the observer it holds by
  // pointer, the connection and the volume.
  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  DeletionObserver observer_;
  std::unique_ptr<FileManager> manager_;
  std::string scratch_;
};

// Makes three cuts in one file and follows the row, the FileInfoEx and the frames. The bounds are
// put between chunks on purpose: the row takes the cut's own bound, kT + 4500, while the first
// frame left is at kT + 5000.
TEST_F(FileManagerDeletionTest, CutsMoveTheRowsBoundsAndKeepWhatIsOutside) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 29000, 1000, row);
  ASSERT_EQ(Walls(file.path), Expected(kT, kT + 29000, 1000));

  // Over the start: the row starts at the cut's end.
  ASSERT_TRUE(manager_->DeleteContentFromFile(file, kT - 5000, kT + 4500, false, "", "time-based"));
  // The cut leaves the commit to its caller; the row is read back after it.
  db_->Commit();
  EXPECT_EQ(file.start, kT + 4500);
  EXPECT_EQ(test::QueryRow("rec").start, std::to_string(kT + 4500));
  EXPECT_EQ(Walls(file.path), Expected(kT + 5000, kT + 29000, 1000));
  // Over the end: it ends at the cut's start.
  ASSERT_TRUE(manager_->DeleteContentFromFile(file, kT + 25500, kT + 40000, false, "", "time-based"));
  db_->Commit();
  EXPECT_EQ(file.end, kT + 25500);
  EXPECT_EQ(test::QueryRow("rec").end, std::to_string(kT + 25500));
  EXPECT_EQ(Walls(file.path), Expected(kT + 5000, kT + 25000, 1000));
  // In the middle: the row stays.
  ASSERT_TRUE(manager_->DeleteContentFromFile(file, kT + 9500, kT + 19500, false, "", "user initiated"));
  db_->Commit();
  EXPECT_EQ(test::QueryRow("rec").start, std::to_string(kT + 4500));
  EXPECT_EQ(test::QueryRow("rec").end, std::to_string(kT + 25500));
  // The cut from 9500 to 19500 removes the chunks at 10000 to 19000, so the expected frames are
  // two runs, up to 9000 and from 20000. A row has one start and one end and cannot show such a
  // gap, which is why both stay as they were.
  std::vector<int64_t> expected = Expected(kT + 5000, kT + 9000, 1000);
  const std::vector<int64_t> tail = Expected(kT + 20000, kT + 25000, 1000);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Walls(file.path), expected);
  // The log marks which bound was written: S for the start, E for the end and dashes for none, one
  // line for each of the three cuts.
  EXPECT_EQ(CountCapturedLines("upd=S-"), 1u);
  EXPECT_EQ(CountCapturedLines("upd=-E"), 1u);
  EXPECT_EQ(CountCapturedLines("upd=--"), 1u);
  EXPECT_EQ(CountCapturedLines("FileManager::DeleteContentFromFile Successfully deleted content from a file, "
                               "file.id=rec lock="),
            3u);
}

// With the file locked by another process, the cut must give up before it touches anything: the
// FileInfoEx, the row and the frames all keep their old state.
TEST_F(FileManagerDeletionTest, ForeignLockChangesNothing) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  test::ForeignLock foreign(file.path, true, 30);
  ASSERT_TRUE(foreign.Held());
  EXPECT_FALSE(manager_->DeleteContentFromFile(file, kT - 5000, kT + 4500, false, "", "time-based"));
  foreign.Release();
  EXPECT_EQ(file.start, kT);
  EXPECT_EQ(test::QueryRow("rec").start, std::to_string(kT));
  EXPECT_EQ(Walls(file.path), Expected(kT, kT + 9000, 1000));
  EXPECT_EQ(CountCapturedLines("FileManager::DeleteContentFromFile IPCFileLock timed out: " + file.path), 1u);
}

// A file whose content the cut cannot handle fails, and goes to recovery
// once the lock is released.
TEST_F(FileManagerDeletionTest, DamagedFileFailsAndIsRecovered) {
  // Plain text in place of a container. The name and the row look normal, so the failure comes
  // from the content and not from an earlier check.
  const std::string path = Dir() + "/AABBCCDDEEFF_0_rotating_2.tzr";
  std::ofstream(path) << std::string(8192, 'x');
  RowSpec row;
  row.id = "damaged";
  row.end = kT + 9000;
  InsertRow(path, row);
  FileInfoEx file = ToFile(path, row);
  EXPECT_FALSE(manager_->DeleteContentFromFile(file, kT - 5000, kT + 4500, false, "", "time-based"));
  EXPECT_EQ(file.start, kT);
  EXPECT_EQ(CountCapturedLines("Failed to delete content from file=" + path + " id=damaged"), 1u);
  EXPECT_GE(CountCapturedLines("FileManager::RecoverFile"), 1u);
}

// The path lies in the scratch directory, not on a storage volume. The refusal comes before the
// file is opened for cutting, which the unchanged text confirms.
TEST_F(FileManagerDeletionTest, PathOutsideTheVolumesIsNotCut) {
  const std::string path = scratch_ + "/AABBCCDDEEFF_0_rotating_3.tzr";
  std::ofstream(path) << "keep";
  FileInfoEx file;
  file.path = path;
  file.file_id = "outside";
  file.start = kT;
  file.end = kT + 9000;
  EXPECT_FALSE(manager_->DeleteContentFromFile(file, kT, kT + 4500, false, "", "time-based"));
  EXPECT_EQ(CountCapturedLines("FAILED! Refused path of file id=outside"), 1u);
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

// Cuts [kT + 1000, kT + 3000) from six snapshots one second apart. The start is included and the
// end is not, so those at 1000 and 2000 go and the one at 3000 stays. The database rows of the
// same snapshots must follow the same rule, leaving four.
TEST_F(FileManagerDeletionTest, ThumbnailsFileLosesItsSnapshotsAndRowsInTheCut) {
  const auto jpegs = mf::testing::MakeJpegs(scratch_, 6);
  ASSERT_EQ(jpegs.size(), 6u);
  std::vector<mf::testing::snapshot_t> snapshots;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    snapshots.push_back({kT + static_cast<int64_t>(i) * 1000, jpegs[i], mf::testing::Md5Hex(jpegs[i])});
  }
  const std::string path = Dir() + "/AABBCCDDEEFF_2_thumbnails_1.tzr";
  ASSERT_EQ(mf::TZRFileCreate(path, kFileSize, 0660), 0);
  ASSERT_GE(mf::testing::AppendSnapshots(path, scratch_, snapshots, 0, 6), 0);
  RowSpec row;
  row.id = "thumbs";
  row.type = "thumbnails";
  row.channel = 2;
  row.end = kT + 5000;
  InsertRow(path, row);
  for (const auto& snapshot : snapshots) {
    ASSERT_EQ(db_->AddSnapshot(kMac, static_cast<uint64_t>(snapshot.wallClock), std::nullopt, "thumbs"),
              DbError::SUCCESS);
  }
  ASSERT_TRUE(db_->Commit());
  FileInfoEx file = ToFile(path, row);
  ASSERT_TRUE(manager_->DeleteContentFromFile(file, kT + 1000, kT + 3000, false, "", "user initiated"));
  db_->Commit();
  int32_t failure = 0;
  std::vector<int64_t> left;
  for (const auto& jpeg : mf::testing::ReadJpegs(path, failure)) left.push_back(jpeg.wallClock);
  EXPECT_EQ(left, (std::vector<int64_t>{kT, kT + 3000, kT + 4000, kT + 5000}));
  const auto rows = test::AdminQuery("SELECT \"tsId\" FROM snapshots WHERE \"fileId\" = 'thumbs' ORDER BY 1");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][0].value_or(""), std::to_string(kT + 3000));
}

TEST_F(FileManagerDeletionTest, BackupOncePerPathWithSwitchAndPattern) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  const std::string debug_dir = env_->Main().video_path + "/debug";
  // The configuration is a process-wide object that managers read, so the values set here are put
  // back at the end of the test. The switch alone, with an empty pattern list, makes no backup.
  FileManagerConfig::GetInstance()->backup_before_delete = 1;
  FileManagerConfig::GetInstance()->backup_filename_patterns = "";
  StartManager();
  manager_->BackupFile(file.path, "");
  EXPECT_FALSE(fs::exists(debug_dir));

  // Patterns are separated by commas and one match is enough. The manager is rebuilt because it
  // would otherwise go on with the empty list.
  FileManagerConfig::GetInstance()->backup_filename_patterns = "nomatch,_rotating_";
  StartManager();
  manager_->BackupFile(file.path, "");
  // A backup's name contains the current time, so after moving the clock by a second another
  // backup would get a new name. Finding one file therefore proves that the path was remembered,
  // not that the first copy was overwritten.
  SetTime((kNowMillis + 1000) * 1000000, true);
  manager_->BackupFile(file.path, "");
  const auto backups = test::ListFiles(debug_dir);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(fs::path(backups[0]).filename().string(),
            "AABBCCDDEEFF_0_rotating_1_backup_at_" + std::to_string(kNowMillis) + ".tzr");
  EXPECT_EQ(Walls(backups[0]), Expected(kT, kT + 9000, 1000));
  EXPECT_EQ(CountCapturedLines("FileManager::BackupFile Backup file to " + backups[0]), 1u);

  // Without the switch, no backup even for a matching path.
  FileManagerConfig::GetInstance()->backup_before_delete = 0;
  // A new path is needed here, since the first one would be skipped anyway as already backed up.
  // The manager is not rebuilt and still has the matching pattern, so the switch has to be read at
  // the time of the call.
  RowSpec other;
  other.id = "other";
  FileInfoEx second = MakeRecording("AABBCCDDEEFF_0_rotating_2.tzr", kT, kT + 9000, 1000, other);
  manager_->BackupFile(second.path, "");
  EXPECT_EQ(test::ListFiles(debug_dir).size(), 1u);
  FileManagerConfig::GetInstance()->backup_filename_patterns = "";
}

TEST_F(FileManagerDeletionTest, CheckReportsAFileLeftWithoutContent) {
  const std::string path = Dir() + "/AABBCCDDEEFF_0_rotating_3.tzr";
  // Creates a container without appending a chunk. Together with a row and an overlapping saved
  // recording it looks like a file whose content a deletion removed by mistake.
  ASSERT_EQ(mf::TZRFileCreate(path, kFileSize, 0660), 0);
  RowSpec row;
  row.id = "empty";
  row.end = kT + 9000;
  InsertRow(path, row);
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(manager_->AddSavedRecording("saved-1", "cam-1", "event", kT + 1000, kT + 2000, sizes, ""));
  // The check needs both its own switch and a matching pattern, and the new manager picks up the
  // pattern.
  FileManagerConfig::GetInstance()->check_after_delete = 1;
  FileManagerConfig::GetInstance()->backup_filename_patterns = "_rotating_";
  StartManager();
  manager_->CheckFileAfterContentDeletion(path, "empty", "");
  // A file with content is not reported.
  RowSpec full;
  full.id = "full";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_4.tzr", kT, kT + 9000, 1000, full);
  manager_->CheckFileAfterContentDeletion(file.path, "full", "");
  FileManagerConfig::GetInstance()->check_after_delete = 0;
  FileManagerConfig::GetInstance()->backup_filename_patterns = "";
  // An empty container may either give no timestamps or give an empty result. The two messages are
  // added up, so either one satisfies the test, but not both together.
  const size_t reported = CountCapturedLines("FileManager::CheckFileAfterContentDeletion GetStartEndTimestamps for " +
                                             path + " failed") +
                          CountCapturedLines("FileManager::CheckFileAfterContentDeletion File " + path +
                                             " empty after deletion");
  EXPECT_EQ(reported, 1u);
  EXPECT_EQ(CountCapturedLines("FileManager::CheckFileAfterContentDeletion File " + file.path), 0u);
  EXPECT_EQ(CountCapturedLines("FileManager::CheckFileAfterContentDeletion GetStartEndTimestamps for " + file.path),
            0u);
}

// ---- Content deletion ----

TEST_F(FileManagerDeletionTest, TimeBasedDeletionKeepsWhatASavedRecordingCovers) {
  RowSpec row;
  row.id = "rec";
  MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 595000, 5000, row);
  // The last frame is at kT + 595033. Moving the row's end to kT + 600000 makes the second cut end
  // on a round value, equal to the end of the request.
  test::AdminQuery("UPDATE \"recordingFiles\" SET \"end\" = " + std::to_string(kT + 600000) + " WHERE id = 'rec'");
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(manager_->AddSavedRecording("saved-1", "cam-1", "event", kT + 200000, kT + 300000, sizes, ""));

  // The saved range of 200000 to 300000 is widened by 15000 ms each way, so the file is cut on
  // both sides of [185000, 315000] and stays in place. The request starts at 0 and is limited to
  // the file's start before it reaches the observer as a cut.
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, 0, static_cast<uint64_t>(kT + 600000), StreamQuality::UQ, false,
                                      false, "", ""));
  const test::RowView view = test::QueryRow("rec");
  EXPECT_EQ(view.start, std::to_string(kT + 185000));
  EXPECT_EQ(view.end, std::to_string(kT + 315000));
  const std::vector<int64_t> walls = Walls(env_->Main().video_path + "/2023/11/14/AABBCCDDEEFF_0_rotating_1.tzr");
  ASSERT_FALSE(walls.empty());
  EXPECT_GE(walls.front(), kT + 185000);
  EXPECT_LE(walls.back(), kT + 315000);
  // The frame at 185000 stays because a cut excludes its end, and the one at 315000 goes because a
  // cut includes its start; the last chunk left is the one at 310000.
  EXPECT_EQ(walls, Expected(kT + 185000, kT + 310000, 5000));
  ASSERT_EQ(observer_.cuts.size(), 2u);
  EXPECT_EQ(observer_.cuts[0].second, (Interval{kT, kT + 185000}));
  EXPECT_EQ(observer_.cuts[1].second, (Interval{kT + 315000, kT + 600000}));
  EXPECT_EQ(observer_.done, (std::vector<std::string>{"cam-1/" + std::string(kMac) + "/0/" +
                                                      std::to_string(kT + 600000)}));
  EXPECT_TRUE(observer_.recycled.empty());
  EXPECT_EQ(CountCapturedLines("manual=0, type=time-based"), 1u);
}

// Arguments of a DeleteContent call and the fragment of the log that names the kind derived from
// them.
struct KindCase {
  const char* name;
  std::string file_id;
  uint64_t start;
  uint64_t end;
  bool manual;
  std::string line;
};

// The kind is derived from the arguments: a file id means space-based, a start of 0 means
// time-based or, when manual, camera unmanage, and a later start needs the manual flag. No
// recordings exist here, so the calls find nothing to delete and still return true, even for the
// inconsistent set.
TEST_F(FileManagerDeletionTest, KindOfTheDeletion) {
  const std::vector<KindCase> cases = {
      {"space", "target", 0, 5, false, "type=space-based, file_id=target"},
      {"time", "", 0, 5, false, "type=time-based"},
      {"user", "", 3, 5, true, "type=user initiated"},
      {"unmanage", "", 0, 5, true, "type=camera unmanage"},
      {"other", "", 3, 5, false, "Inconsistent delete parameters, delete=["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClearCapturedLines();
    EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, c.start, c.end, StreamQuality::HQ, false, c.manual, c.file_id,
                                        ""));
    EXPECT_EQ(CountCapturedLines(c.line), 1u);
  }
}

// An empty MAC is looked up by camera id. If that fails too, the call is refused, and the target's
// entry must still leave the map of ongoing tasks, because no later step of this deletion would
// remove it.
TEST_F(FileManagerDeletionTest, MacFromTheMapOrRefused) {
  RowSpec row;
  row.id = "rec";
  MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  EXPECT_TRUE(manager_->DeleteContent("cam-1", "", 0, static_cast<uint64_t>(kT + 20000), StreamQuality::HQ, false,
                                      false, "", ""));
  EXPECT_EQ(CountCapturedLines("mac was empty for camera_id=cam-1 file_id= replaced with AABBCCDDEEFF"), 1u);
  EXPECT_EQ(observer_.recycled.size(), 1u);

  FileInfoEx target;
  target.file_id = "target";
  FileManagerTestPeer::AddOngoingRecyclingTask(target, FileManager::kRecyclingScheduled);
  EXPECT_FALSE(manager_->DeleteContent("cam-unknown", "", 0, 5, StreamQuality::HQ, false, false, "target", ""));
  EXPECT_EQ(CountCapturedLines("FAILED! mac is empty!!! camera_id=cam-unknown file_id=target"), 1u);
  EXPECT_EQ(CountCapturedLines("Erased target from ongoing_recycling_tasks_ (Mac) 1 entries"), 1u);
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());
}

// A size of 0 marks the row as incomplete. The deletion then repairs the row and stops with false,
// without cutting or reporting, so that a caller has to ask again with the repaired data.
TEST_F(FileManagerDeletionTest, RowWithoutTimesOrSizeIsRepairedAndNothingDeleted) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  test::AdminQuery("UPDATE \"recordingFiles\" SET size = 0 WHERE id = 'rec'");
  EXPECT_FALSE(manager_->DeleteContent("cam-1", kMac, 0, static_cast<uint64_t>(kT + 20000), StreamQuality::UQ, false,
                                       false, "", ""));
  EXPECT_EQ(CountCapturedLines("Restoring record for file_id=rec"), 1u);
  EXPECT_EQ(CountCapturedLines("Content deletion is not performed (Records restored)"), 1u);
  EXPECT_EQ(Walls(file.path), Expected(kT, kT + 9000, 1000));
  EXPECT_TRUE(observer_.recycled.empty());
  EXPECT_TRUE(observer_.done.empty());
}

// The start lies 6 seconds after the end. Besides refusing, the call has to clear the scheduled
// entry of its target, as other paths that delete nothing do.
TEST_F(FileManagerDeletionTest, InvertedManualBoundsDeleteNothing) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  FileInfoEx target;
  target.file_id = "rec";
  FileManagerTestPeer::AddOngoingRecyclingTask(target, FileManager::kRecyclingScheduled);
  EXPECT_FALSE(manager_->DeleteContent("cam-1", kMac, static_cast<uint64_t>(kT + 8000),
                                       static_cast<uint64_t>(kT + 2000), StreamQuality::UQ, false, true, "rec", ""));
  EXPECT_EQ(CountCapturedLines("Inconsistent delete parameters, delete=["), 1u);
  EXPECT_EQ(CountCapturedLines("Erased rec from ongoing_recycling_tasks_ (Nothing deleted) 1 entries"), 1u);
  EXPECT_EQ(Walls(file.path), Expected(kT, kT + 9000, 1000));
  EXPECT_TRUE(observer_.cuts.empty());
  EXPECT_TRUE(observer_.done.empty());
  EXPECT_EQ(test::QueryRow("rec").start, std::to_string(kT));
}

// Runs three deletions on one thumbnails file. A time-based one that covers half of it is skipped
// and still returns true, a manual one over the same half cuts it, and a time-based one over the
// whole file recycles it.
TEST_F(FileManagerDeletionTest, ThumbnailsAreCutOnlyByUsersAndRecycledWholeByAnyone) {
  RowSpec row;
  row.id = "thumbs";
  row.type = "thumbnails";
  row.channel = 2;
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_2_thumbnails_1.tzr", kT, kT + 9000, 1000, row);
  const uint64_t mid = static_cast<uint64_t>(kT + 4500);
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, 0, mid, StreamQuality::UQ, false, false, "", ""));
  EXPECT_EQ(CountCapturedLines("Partial snapshot deletion is not performed for type=time-based"), 1u);
  EXPECT_TRUE(observer_.cuts.empty());
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, static_cast<uint64_t>(kT), mid, StreamQuality::UQ, false, true,
                                      "", ""));
  EXPECT_EQ(observer_.cuts.size(), 1u);
  EXPECT_EQ(test::QueryRow("thumbs").start, std::to_string(kT + 4500));
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, 0, static_cast<uint64_t>(kT + 20000), StreamQuality::UQ, false,
                                      false, "", ""));
  ASSERT_EQ(observer_.recycled.size(), 1u);
  EXPECT_EQ(observer_.recycled[0].file_id, "thumbs");
  EXPECT_FALSE(test::QueryRow("thumbs").found);
  EXPECT_FALSE(fs::exists(file.path));
}

// ---- Recycling end to end ----

// The dispatcher's mapping of a recycle request onto a space-based content
// deletion, run at once by the heavy-task thread's own file manager.
class DeletingHeavyTask : public FileManager::HeavyTaskIf {
 public:
  // Passes a start of 0, the file's end and its id, which DeleteContent classes as space-based.
  // The range also takes in older files of the same MAC, so one request can reach more than the
  // named file.
  void RecycleFile(const FileInfoEx& file) override {
    deleter->DeleteContent(file.camera_id, file.mac, 0, static_cast<uint64_t>(file.end),
                           file.channel == StreamChannel::HQ ? StreamQuality::HQ : StreamQuality::UQ, false, false,
                           file.file_id, "");
  }
  void CleanupPool(const std::string& tag) override { deleter->CleanupPool(tag); }
  // Not owned. It has to be set before the first request and must outlive the housekeeping
  // manager's use of this object.
  FileManager* deleter = nullptr;
};

// A locked file of a camera known by an older id (or by none): the saved
// recordings that keep it are found through the file, whatever camera id
// the deletion names.
struct LockedFileCase {
  // The two camera ids are separate so that a case can make the row and the saved recording
  // disagree. line is a fragment of the expected log and may be empty.
  const char* name;
  bool locked;
  bool linked;         // the saved recording links the file
  const char* row_camera;  // the file row's camera id; "" for none
  const char* saved_camera;  // the saved recording's camera id
  bool kept;
  const char* line;  // logged once when not empty
};

class LockedFileDeletionTest : public FileManagerDeletionTest,
                               public ::testing::WithParamInterface<LockedFileCase> {
 protected:
  // A file of camera "cam-old" (MAC kMac) over [kT, kT + 9 s], and the
  // saved recording over all of it as the case has it.
  FileInfoEx MakeCase(const LockedFileCase& c) {
    // The row goes in with cam-old and gets the case's camera id by an UPDATE at the end, since
    // InsertRow can write a text but not NULL.
    RowSpec row;
    row.id = "old";
    row.camera_id = "cam-old";
    row.locked = c.locked;
    FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
    // Inserted by SQL and not through AddSavedRecording, so that the link and the locked flag are
    // exactly what the case says. The range runs from a second before the file to almost a second
    // after it and so covers all of it.
    test::AdminQuery("INSERT INTO \"savedRecordings\" (\"id\", \"cameraId\", \"startTimestamp\", "
                     "\"endTimestamp\") VALUES ('saved-1', '" + std::string(c.saved_camera) + "', " +
                     std::to_string(kT - 1000) + ", " + std::to_string(kT + 10000) + ")");
    if (c.linked) {
      test::AdminQuery("INSERT INTO \"savedRecordingFiles\" (\"savedRecordingId\", \"recordingFileId\") VALUES "
                       "('saved-1', 'old')");
    }
    const std::string camera = c.row_camera;
    test::AdminQuery("UPDATE \"recordingFiles\" SET \"cameraId\" = " +
                     (camera.empty() ? std::string("NULL") : "'" + camera + "'") + " WHERE id = 'old'");
    return file;
  }
  // For a kept file the observer is searched by id and not expected to be empty, because the
  // space-based test recycles a second, newer file in the same pass.
  void ExpectOutcome(const LockedFileCase& c, const FileInfoEx& file) {
    if (c.kept) {
      EXPECT_TRUE(test::QueryRow("old").found);
      EXPECT_EQ(test::QueryRow("old").start, std::to_string(kT));
      EXPECT_EQ(Walls(file.path), Expected(kT, kT + 9000, 1000));
      EXPECT_TRUE(std::none_of(observer_.recycled.begin(), observer_.recycled.end(),
                               [](const FileInfoEx& f) { return f.file_id == "old"; }));
      EXPECT_TRUE(observer_.cuts.empty());
    } else {
      EXPECT_FALSE(test::QueryRow("old").found);
      EXPECT_FALSE(fs::exists(file.path));
    }
    if (std::string(c.line).size() > 0) {
      EXPECT_EQ(CountCapturedLines(c.line), 1u);
    }
  }
};

// The request names cam-new but the same MAC, so the file is found although its row carries
// another camera id. Keeping it counts as success: the call returns true in all the cases.
TEST_P(LockedFileDeletionTest, DeletionUnderANewCameraId) {
  const LockedFileCase& c = GetParam();
  const FileInfoEx file = MakeCase(c);
  EXPECT_TRUE(manager_->DeleteContent("cam-new", kMac, 0, static_cast<uint64_t>(kT + 20000), StreamQuality::UQ,
                                      false, true, "", ""));
  ExpectOutcome(c, file);
}

// A space-based pass for a newer file of the camera under its new id
// reaches the locked file too.
TEST_P(LockedFileDeletionTest, SpaceBasedRecyclingPass) {
  // The newer file is the one the housekeeper picks; its deletion starts at 0 and so covers the
  // old file's time as well.
  const LockedFileCase& c = GetParam();
  const FileInfoEx file = MakeCase(c);
  RowSpec newer;
  newer.id = "new";
  newer.camera_id = "cam-new";
  const int64_t wall = kT + 60000;
  const FileInfoEx candidate =
      MakeRecording("AABBCCDDEEFF_0_rotating_" + std::to_string(wall) + ".tzr", wall, wall + 9000, 1000, newer);
  // Two more managers with their own connections play the two roles: the housekeeper chooses files
  // and hands them on, and the deleter removes them and tells the observer. They share the
  // process-wide map of ongoing tasks, which must be empty at the end.
  FileManager deleter(test::MakeTestDb(), kFileSize, &observer_, nullptr);
  DeletingHeavyTask heavy;
  heavy.deleter = &deleter;
  FileManager housekeeper(test::MakeTestDb(), kFileSize, nullptr, &heavy);
  housekeeper.RecycleFiles("vol-main", 2 * kFileSize, 0, "0%");
  EXPECT_FALSE(test::QueryRow("new").found);
  EXPECT_FALSE(fs::exists(candidate.path));
  ExpectOutcome(c, file);
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());
}

// The first three cases keep the file through its link or through its camera's saved recordings.
// Undeterminable has neither, and the locked file is then kept and logged. Unlocked shows that a
// saved recording of another camera does not hold a file back.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockedFileDeletionTest,
    ::testing::Values(
        LockedFileCase{"Linked", true, true, "cam-old", "cam-old", true, ""},
        // The links were lost: the saved recordings of the row's camera.
        LockedFileCase{"OfTheRowsCamera", true, false, "cam-old", "cam-old", true, ""},
        // A lost camera's row without id: through the link.
        LockedFileCase{"LinkedWithoutCameraId", true, true, "", "cam-old", true, ""},
        LockedFileCase{"Undeterminable", true, false, "", "cam-old", true,
                       "Locked file id=old path="},
        LockedFileCase{"Unlocked", false, false, "cam-old", "cam-other", false, ""}),
    [](const ::testing::TestParamInfo<LockedFileCase>& info) { return std::string(info.param.name); });

// A cut that another process's lock prevents is a failed deletion; asked
// again once the lock is gone, the deletion cuts what is left.
TEST_F(FileManagerDeletionTest, ACutPreventedByAForeignLockFailsAndARetryCutsIt) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  // The range lies inside the file and takes the chunks at 2000, 3000 and 4000. The file stays in
  // place with a gap, so the retry can be checked frame by frame.
  const uint64_t from = static_cast<uint64_t>(kT + 2000);
  const uint64_t to = static_cast<uint64_t>(kT + 4500);
  {
    // The lock lives in its own block and is gone before the retry. While it is held the call
    // returns false and the observer hears of no cut.
    test::ForeignLock foreign(file.path, true, 30);
    ASSERT_TRUE(foreign.Held());
    EXPECT_FALSE(manager_->DeleteContent("cam-1", kMac, from, to, StreamQuality::UQ, false, true, "", ""));
  }
  EXPECT_EQ(Walls(file.path), Expected(kT, kT + 9000, 1000));
  EXPECT_TRUE(observer_.cuts.empty());
  EXPECT_EQ(CountCapturedLines("Content deletion is not complete"), 1u);

  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, from, to, StreamQuality::UQ, false, true, "", ""));
  std::vector<int64_t> expected = Expected(kT, kT + 1000, 1000);
  const std::vector<int64_t> tail = Expected(kT + 5000, kT + 9000, 1000);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Walls(file.path), expected);
  ASSERT_EQ(observer_.cuts.size(), 1u);
}

// An older file whose recycle fails leaves the target's entry alone: the
// target is handled in the state it was scheduled with (here removal)
// instead of being taken for a file of another quality.
TEST_F(FileManagerDeletionTest, AFailingOlderFileKeepsTheTargetsEntry) {
  RowSpec older;
  older.id = "older";
  const FileInfoEx blocked = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, older);
  RowSpec target_row;
  target_row.id = "target";
  const int64_t wall = kT + 60000;
  const FileInfoEx target =
      MakeRecording("AABBCCDDEEFF_0_rotating_2.tzr", wall, wall + 9000, 1000, target_row);
  // The target is registered for removal, not recycling. That choice shows in the result: the file
  // is unlinked and the pool stays empty, whereas a recycled file would be moved there.
  FileManagerTestPeer::AddOngoingRecyclingTask(target, FileManager::kRemovalScheduled);
  test::ForeignLock foreign(blocked.path, false, 30);
  ASSERT_TRUE(foreign.Held());
  // The range ends at the target's end, so the older file is reached too. Its lock makes the whole
  // call return false, although the target itself is deleted.
  EXPECT_FALSE(manager_->DeleteContent("cam-1", kMac, 0, static_cast<uint64_t>(target.end), StreamQuality::HQ, false,
                                       false, "target", ""));
  foreign.Release();
  EXPECT_EQ(CountCapturedLines("Recycling/deleting the whole file, state=1 file id=target"), 1u);
  EXPECT_EQ(CountCapturedLines("Erased target from ongoing_recycling_tasks_"), 1u);
  EXPECT_FALSE(test::QueryRow("target").found);
  EXPECT_FALSE(fs::exists(target.path));
  EXPECT_TRUE(test::ListFiles(env_->Main().video_path + "/pool").empty());
  EXPECT_TRUE(test::QueryRow("older").found);
  EXPECT_EQ(Walls(blocked.path), Expected(kT, kT + 9000, 1000));
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());
}



// Kills the deleting connection when it hears of the first recycled file.
class KillingObserver : public DeletionObserver {
 public:
  // Lets the base class record the file first and then closes the other connections to this
  // database, among them the one doing the deletion. The size check limits this to the first file,
  // and the admin session spares itself by its own pid.
  void OnFileRecycled(const FileInfoEx& file) override {
    DeletionObserver::OnFileRecycled(file);
    if (recycled.size() == 1) {
      test::AdminQuery("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND pid <> pg_backend_pid()");
    }
  }
};

TEST_F(FileManagerDeletionTest, RecyclingRunsContentDeletionsEndToEnd) {
  CameraMacMap::GetInstance().Set("cam-2", "112233445566");
  // Ten files of two cameras, ending 10 s apart; cam-1's oldest one is kept
  // by a saved recording.
  std::vector<FileInfoEx> files;
  // Even numbers belong to cam-1 and odd ones to cam-2, each with a single chunk, 10 s apart. The
  // saved recording ends at kT + 1000, or 16000 once widened, so it holds f0 but not f2, which
  // starts at 20000.
  for (int k = 0; k < 10; ++k) {
    RowSpec row;
    row.id = "f" + std::to_string(k);
    if (k % 2 == 1) {
      row.camera_id = "cam-2";
      row.mac = "112233445566";
    }
    const int64_t wall = kT + k * 10000;
    files.push_back(MakeRecording(row.mac + "_0_rotating_" + std::to_string(wall) + ".tzr", wall, wall, 1000, row));
  }
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(manager_->AddSavedRecording("saved-1", "cam-1", "event", kT - 1000, kT + 1000, sizes, ""));
  // The housekeeper has no observer and the deleter has one, so what observer_ records comes from
  // the deletions alone.
  auto deleter_db = test::MakeTestDb();
  FileManager deleter(deleter_db, kFileSize, &observer_, nullptr);
  DeletingHeavyTask heavy;
  heavy.deleter = &deleter;
  FileManager housekeeper(test::MakeTestDb(), kFileSize, nullptr, &heavy);

  // Three files to recycle: the three oldest unlocked ones go to the pool.
  housekeeper.RecycleFiles("vol-main", 3 * kFileSize, 0, "0%");
  // f0 is the oldest but locked, so the choice starts at f1 and crosses from one camera to the
  // other by age. Deleting f2 also covers the time of f0, which must survive that as well.
  ASSERT_EQ(observer_.recycled.size(), 3u);
  EXPECT_EQ(observer_.recycled[0].file_id, "f1");
  EXPECT_EQ(observer_.recycled[1].file_id, "f2");
  EXPECT_EQ(observer_.recycled[2].file_id, "f3");
  for (const char* id : {"f1", "f2", "f3"}) EXPECT_FALSE(test::QueryRow(id).found) << id;
  EXPECT_EQ(test::ListFiles(env_->Main().video_path + "/pool").size(), 3u);
  EXPECT_EQ(test::RowIds(true).size(), 3u);
  EXPECT_TRUE(test::QueryRow("f0").found);
  EXPECT_EQ(Walls(files[0].path), Expected(kT, kT, 1000));
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());

  // Space to free of one file: the oldest remaining unlocked one is unlinked.
  housekeeper.RecycleFiles("vol-main", 0, kFileSize, "0%");
  // The third argument asks for space to be given back, not for files to reuse, so f4 disappears
  // from disk and the pool keeps its three files.
  ASSERT_EQ(observer_.recycled.size(), 4u);
  EXPECT_EQ(observer_.recycled[3].file_id, "f4");
  EXPECT_FALSE(test::QueryRow("f4").found);
  EXPECT_FALSE(fs::exists(files[4].path));
  EXPECT_EQ(test::ListFiles(env_->Main().video_path + "/pool").size(), 3u);
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());

  // A target that its saved recording keeps leaves the map untouched.
  FileManagerTestPeer::AddOngoingRecyclingTask(files[0], FileManager::kRecyclingScheduled);
  // Calls the deletion directly for the protected file, as if it had been scheduled. Nothing is
  // deleted, and the entry must still be erased.
  heavy.RecycleFile(files[0]);
  EXPECT_EQ(CountCapturedLines("Erased f0 from ongoing_recycling_tasks_ (Nothing deleted) 1 entries"), 1u);
  EXPECT_TRUE(test::QueryRow("f0").found);
  EXPECT_TRUE(FileManagerTestPeer::OngoingRecyclingStates().empty());
}

// Each recycled file is committed at once: a connection lost right after
// the first one keeps that file's changes.
TEST_F(FileManagerDeletionTest, RecycledFileIsCommittedBeforeTheObserverHears) {
  std::vector<FileInfoEx> files;
  for (int k = 0; k < 2; ++k) {
    RowSpec row;
    row.id = "f" + std::to_string(k);
    const int64_t wall = kT + k * 10000;
    files.push_back(MakeRecording(std::string(kMac) + "_0_rotating_" + std::to_string(wall) + ".tzr", wall, wall,
                                  1000, row));
  }
  // Declared before the deleter, which holds a pointer to it, so it is destroyed after it.
  KillingObserver observer;
  FileManager deleter(test::MakeTestDb(), kFileSize, &observer, nullptr);
  // The result is ignored: once the connection is lost, the fate of the second file is open. What
  // has to hold is that f0's row is gone and that the pool on disk and the free rows agree in
  // number.
  deleter.DeleteContent("cam-1", kMac, 0, static_cast<uint64_t>(kT + 20000), StreamQuality::HQ, false, false, "",
                        "");
  ASSERT_GE(observer.recycled.size(), 1u);
  EXPECT_FALSE(test::QueryRow("f0").found);
  const auto pooled = test::ListFiles(env_->Main().video_path + "/pool");
  ASSERT_GE(pooled.size(), 1u);
  EXPECT_EQ(test::RowIds(true).size(), pooled.size());
}

// ---- Snapshot partitions ----

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileManagerDeletionTest, WholeDaysOfSnapshotPartitionsAreDropped) {
  constexpr uint64_t kDay = 86400000;
  const uint64_t d0 = 1699920000000;  // a UTC day start
  const std::string other = "112233445566";
  for (uint64_t day : {d0, d0 + kDay, d0 + 2 * kDay}) {
    // Each call makes a partition for the day and, below it, one for the camera. Three days for
    // this camera give six tables and the other camera's day 1 adds one, which is the 7 expected
    // further down.
    ASSERT_EQ(db_->EnsureSnapshotPartition(kMac, day + 1000), DbError::SUCCESS);
  }
  ASSERT_EQ(db_->EnsureSnapshotPartition(other, d0 + kDay + 1000), DbError::SUCCESS);
  // Puts a row into the other camera's partition for day 1, which must come through this camera's
  // deletions.
  ASSERT_EQ(db_->AddSnapshot(other, d0 + kDay + 1000, std::nullopt, "other-file"), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  // A recording that a saved recording keeps: the deletion finds a file
  // and deletes nothing of it.
  RowSpec row;
  row.id = "kept";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(manager_->AddSavedRecording("saved-1", "cam-1", "event", kT - 60000, kT + 60000, sizes, ""));
  auto tables = [] {
    std::vector<std::string> names;
    // The backslash makes the underscore literal, so the pattern matches the partitions and not
    // the parent table snapshots. The kinds r and p are plain and partitioned tables.
    for (const auto& row : test::AdminQuery("SELECT relname FROM pg_class WHERE relkind IN ('r', 'p') AND relname "
                                            "LIKE 'snapshots\\_%' ORDER BY 1")) {
      names.push_back(row[0].value_or(""));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string p0 = "snapshots_" + std::to_string(d0);
  const std::string p1 = "snapshots_" + std::to_string(d0 + kDay);
  const std::string p2 = "snapshots_" + std::to_string(d0 + 2 * kDay);
  const auto camera = [&](uint64_t day, const std::string& mac) {
    return "snapshots_" + mac + "_" + std::to_string(day);
  };

  // HQ looks at none.
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, 0, d0 + 3 * kDay, StreamQuality::HQ, false, false, "", ""));
  EXPECT_EQ(CountCapturedLines("Snapshot partition are not deleted for HQ quality, quality=1 type=time-based"), 1u);
  EXPECT_EQ(tables().size(), 7u);

  // As built, a day goes only once the deletion ends more than a day after
  // its end: [0, d0 + 2 days] takes day 0 only.
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, 0, d0 + 2 * kDay, StreamQuality::UQ, false, false, "", ""));
  EXPECT_EQ(tables(), Sorted({camera(d0 + kDay, other), camera(d0 + kDay, kMac), camera(d0 + 2 * kDay, kMac), p1, p2}));
  EXPECT_EQ(CountCapturedLines("Dropped snapshot partiton: " + p0), 1u);

  // The rest of this camera's days; day 1's parent keeps the other camera's
  // partition.
  EXPECT_TRUE(manager_->DeleteContent("cam-1", kMac, 0, d0 + 3 * kDay + 1, StreamQuality::UQ, false, false, "", ""));
  EXPECT_EQ(tables(), Sorted({camera(d0 + kDay, other), p1}));
  EXPECT_EQ(CountCapturedLines("1st level snapshot partition " + p1 + " not empty"), 1u);
  EXPECT_EQ(Walls(file.path), Expected(kT, kT + 9000, 1000));
}

}  // namespace
}  // namespace qv
