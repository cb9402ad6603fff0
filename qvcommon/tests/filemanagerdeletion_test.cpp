// Deletion of content by interval: the intervals left around saved
// recordings, and the debug backup and check of cut files; real container
// files on ext4 (checked with the reader) and the real PostgreSQL of the
// harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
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
using Interval = FileManager::TimeInterval;

constexpr int64_t kFileSize = 1048576;
constexpr int64_t kT = 1700000000000;
constexpr int64_t kNowMillis = kT + 3600000;
constexpr const char* kMac = "AABBCCDDEEFF";

// ---- Intervals ----

struct IntervalCase {
  const char* name;
  int64_t delete_start;
  int64_t delete_end;
  std::vector<Interval> saved;
  std::vector<Interval> expected;
};

class DeletionIntervalsTest : public ::testing::TestWithParam<IntervalCase> {};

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
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    SetTime(kNowMillis * 1000000, true);
    char scratch[] = "/dev/shm/fmdeleteXXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    env_ = std::make_unique<test::StorageTestEnv>();
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    StartManager();
    test::ClearCapturedLines();
  }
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
    manager_.reset();
    db_ = test::MakeTestDb();
    manager_ = std::make_unique<FileManager>(db_, kFileSize, &observer_, nullptr);
  }

  std::string Dir() {
    const std::string dir = env_->Main().video_path + "/2023/11/14";
    fs::create_directories(dir);
    return dir;
  }

  // A recording container with one chunk (clock sync, key frame, one more
  // frame) every step ms over [first, last], and its row.
  FileInfoEx MakeRecording(const std::string& name, int64_t first, int64_t last, int64_t step, RowSpec row) {
    const std::string path = Dir() + "/" + name;
    EXPECT_EQ(mf::TZRFileCreate(path, kFileSize, 0660), 0);
    int index = 0;
    for (int64_t wall = first; wall <= last; wall += step, ++index) {
      mf::testing::RecordingBuilder b;
      b.OpenPartition();
      const int64_t dts = static_cast<int64_t>(index) * 90 * step;
      b.ClockSync(wall, dts);
      b.Video(dts, true, 1500);
      b.Video(dts + 3000, false, 300);
      b.ClosePartition();
      const std::string chunk = scratch_ + "/chunk.tzr";
      std::ofstream(chunk, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.Data().data()), static_cast<std::streamsize>(b.Data().size()));
      EXPECT_GE(mf::TZRFileAppend(chunk, path, {}, nullptr, 0, false), 0) << wall;
    }
    row.start = first;
    row.end = last + 33;
    InsertRow(path, row);
    return ToFile(path, row);
  }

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
    std::vector<int64_t> walls;
    int32_t result = -1;
    auto reader = mf::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
    if (reader == nullptr) return walls;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      if (frame->clockSync != nullptr) walls.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
    }
    return walls;
  }

  static std::vector<int64_t> Expected(int64_t first, int64_t last, int64_t step) {
    std::vector<int64_t> walls;
    for (int64_t wall = first; wall <= last; wall += step) {
      walls.push_back(wall);
      walls.push_back(wall + 33);
    }
    return walls;
  }

  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  test::RecordingObserver observer_;
  std::unique_ptr<FileManager> manager_;
  std::string scratch_;
};

TEST_F(FileManagerDeletionTest, BackupOncePerPathWithSwitchAndPattern) {
  RowSpec row;
  row.id = "rec";
  FileInfoEx file = MakeRecording("AABBCCDDEEFF_0_rotating_1.tzr", kT, kT + 9000, 1000, row);
  const std::string debug_dir = env_->Main().video_path + "/debug";
  FileManagerConfig::GetInstance()->backup_before_delete = 1;
  FileManagerConfig::GetInstance()->backup_filename_patterns = "";
  StartManager();
  manager_->BackupFile(file.path, "");
  EXPECT_FALSE(fs::exists(debug_dir));

  FileManagerConfig::GetInstance()->backup_filename_patterns = "nomatch,_rotating_";
  StartManager();
  manager_->BackupFile(file.path, "");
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
  RowSpec other;
  other.id = "other";
  FileInfoEx second = MakeRecording("AABBCCDDEEFF_0_rotating_2.tzr", kT, kT + 9000, 1000, other);
  manager_->BackupFile(second.path, "");
  EXPECT_EQ(test::ListFiles(debug_dir).size(), 1u);
  FileManagerConfig::GetInstance()->backup_filename_patterns = "";
}

TEST_F(FileManagerDeletionTest, CheckReportsAFileLeftWithoutContent) {
  const std::string path = Dir() + "/AABBCCDDEEFF_0_rotating_3.tzr";
  ASSERT_EQ(mf::TZRFileCreate(path, kFileSize, 0660), 0);
  RowSpec row;
  row.id = "empty";
  row.end = kT + 9000;
  InsertRow(path, row);
  std::list<StreamVolumeSize> sizes;
  ASSERT_TRUE(manager_->AddSavedRecording("saved-1", "cam-1", "event", kT + 1000, kT + 2000, sizes, ""));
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
  const size_t reported = CountCapturedLines("FileManager::CheckFileAfterContentDeletion GetStartEndTimestamps for " +
                                             path + " failed") +
                          CountCapturedLines("FileManager::CheckFileAfterContentDeletion File " + path +
                                             " empty after deletion");
  EXPECT_EQ(reported, 1u);
  EXPECT_EQ(CountCapturedLines("FileManager::CheckFileAfterContentDeletion File " + file.path), 0u);
  EXPECT_EQ(CountCapturedLines("FileManager::CheckFileAfterContentDeletion GetStartEndTimestamps for " + file.path),
            0u);
}

}  // namespace
}  // namespace qv
