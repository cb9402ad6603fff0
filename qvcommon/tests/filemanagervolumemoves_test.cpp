// Moves of recording files from the SSD and the data volume to the main
// volume, and the upkeep of saved-snapshot files: real container files on
// ext4 (main) and tmpfs (SSD, data), snapshots made by ffmpeg, flock(1) as
// the foreign process and the real PostgreSQL of the harness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "support/defragscenario.h"
#include "support/filemanagertesting.h"
#include "support/filemanagertestpeer.h"
#include "support/foreignlock.h"
#include "support/logcapture.h"
#include "support/snapshotfiles.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace mf = kwel::mediaformats;
using test::CountCapturedLines;

constexpr int64_t kFileSize = 1048576;
constexpr int64_t kNowMillis = 1700000000123;
constexpr int64_t kWall0 = 1700000000000;
constexpr const char* kMac = "AABBCCDDEEFF";

struct RowSpec {
  std::string id;
  std::string path;
  std::string type = "rotating";
  int channel = 0;
  std::string camera_id = "cam-1";
  std::string mac = kMac;
  int64_t start = kWall0;
  int64_t end = kWall0;
  bool locked = false;
  bool active = false;
};

void InsertRow(const RowSpec& row) {
  const fs::path path(row.path);
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", \"type\", "
      "\"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") VALUES ('" + row.id + "', false, " +
      (row.locked ? "true" : "false") + ", " + (row.active ? "true" : "false") + ", " +
      (row.camera_id.empty() ? std::string("NULL") : "'" + row.camera_id + "'") + ", " + std::to_string(row.channel) +
      ", '" + row.type + "', '" + path.filename().string() + "', '" + path.parent_path().string() + "', " +
      std::to_string(kFileSize) + ", " + std::to_string(row.start) + ", " + std::to_string(row.end) + ", " +
      (row.mac.empty() ? std::string("NULL") : "'" + row.mac + "'") + ")");
}

class FileManagerVolumeMovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = test::FullSchemaInfo();
    SetTime(kNowMillis * 1000000, true);
    char scratch[] = "/dev/shm/fmmovesXXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    jpegs_ = mf::testing::MakeJpegs(scratch_, 12);
    ASSERT_EQ(jpegs_.size(), 12u);
    for (size_t i = 0; i < jpegs_.size(); ++i) {
      snapshots_.push_back({kWall0 + static_cast<int64_t>(i) * 1000, jpegs_[i], mf::testing::Md5Hex(jpegs_[i])});
    }
    test::StorageTestEnv::Options options;
    options.ssd = true;
    options.data = true;
    env_ = std::make_unique<test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    ASSERT_NE(env_->Ssd(), nullptr);
    ASSERT_NE(env_->Data(), nullptr);
    env_->Ssd()->num_recycle_files = 40;
    db_ = test::MakeTestDb();
    manager_ = std::make_unique<FileManager>(db_, kFileSize, &observer_, nullptr);
    // Earlier tests may have left rows in the process-wide move lists.
    manager_->MoveFilesFromDataToHdd(nullptr, nullptr);
    DrainSsdList();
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

  void DrainSsdList() {
    FileInfoEx file;
    bool error = false;
    std::set<std::string> all;
    while (true) {
      // A list of rows that no longer exist: take them until it runs dry.
      if (!manager_->GetSsdFileForMoveToHdd(file, StreamType::THUMBNAILS, nullptr, error, "", false, &all)) break;
    }
  }

  // A container on the volume holding snapshots [from, to) of snapshots_,
  // with its row.
  std::string MakeSnapshotFile(const std::string& video_path, const std::string& name, const RowSpec& base,
                               size_t from, size_t to) {
    return MakeSnapshotFileAt(video_path + "/2023/11/14/" + name, base, from, to);
  }
  std::string MakeSnapshotFileAt(const std::string& path, const RowSpec& base, size_t from, size_t to) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(mf::TZRFileCreate(path, kFileSize, 0660), 0);
    EXPECT_GE(mf::testing::AppendSnapshots(path, scratch_, snapshots_, from, to), 0);
    RowSpec row = base;
    row.path = path;
    InsertRow(row);
    return path;
  }

  std::vector<int64_t> JpegTimes(const std::string& path) {
    int32_t failure = 0;
    std::vector<int64_t> times;
    for (const auto& jpeg : mf::testing::ReadJpegs(path, failure)) times.push_back(jpeg.wallClock);
    EXPECT_EQ(failure, 0) << path;
    return times;
  }

  std::vector<int64_t> Times(size_t from, size_t to) {
    std::vector<int64_t> times;
    for (size_t i = from; i < to; ++i) times.push_back(snapshots_[i].wallClock);
    return times;
  }

  // The SSD's active thumbnails file "active-thumbs" with snapshots [0, to)
  // and a row that ends at snapshot row_end.
  std::string MakeActiveThumbnails(size_t to, size_t row_end) {
    RowSpec row;
    row.id = "active-thumbs";
    row.type = "thumbnails";
    row.channel = 2;
    row.active = true;
    row.end = snapshots_[row_end].wallClock;
    return MakeSnapshotFile(env_->Ssd()->video_path, std::string(kMac) + "_2_thumbnails_1.tzr", row, 0, to);
  }

  // A locked rotating file of the data volume holding snapshots [0, 6),
  // with its row (id, MAC) and the record a move takes.
  FileInfoEx MovableFile(const std::string& id, const std::string& mac) {
    RowSpec row;
    row.id = id;
    row.mac = mac;
    row.locked = true;
    row.end = snapshots_[5].wallClock;
    FileInfoEx file;
    file.path = MakeSnapshotFile(env_->Data()->video_path, mac + "_0_rotating_" + std::to_string(kWall0) + ".tzr",
                                 row, 0, 6);
    file.file_id = id;
    file.start = row.start;
    file.end = row.end;
    file.type = StreamType::ROTATING;
    file.channel = StreamChannel::HQ;
    file.camera_id = row.camera_id;
    file.mac = mac;
    file.locked = true;
    file.size = kFileSize;
    return file;
  }

  // The next start's synchronisation of files and rows.
  void StartupSync() {
    FileManager restarted(test::MakeTestDb(), kFileSize, &observer_, nullptr);
    FileManager::FsDbSyncInfo sync;
    ASSERT_EQ(restarted.PrepareFsDbSync(&sync), FileManager::kSuccess);
    ASSERT_EQ(restarted.PerformFsDbSync(&sync, nullptr), FileManager::kSuccess);
  }

  // Files of both volumes left under the set-aside suffix.
  std::vector<std::string> SetAside() {
    std::vector<std::string> found;
    for (const std::string& root : {env_->Main().video_path, env_->Data()->video_path}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".part") found.push_back(entry.path().string());
      }
    }
    return found;
  }

  size_t RowsOfMac(const std::string& mac) {
    return test::AdminQuery("SELECT id FROM \"recordingFiles\" WHERE mac = '" + mac +
                            "' AND COALESCE(free, false) = false")
        .size();
  }

  std::string RowPath(const std::string& id) {
    const test::RowView row = test::QueryRow(id);
    return row.found ? row.folder + "/" + row.file : std::string();
  }

  std::unique_ptr<test::StorageTestEnv> env_;
  std::shared_ptr<Db> db_;
  test::RecordingObserver observer_;
  std::unique_ptr<FileManager> manager_;
  std::string scratch_;
  std::vector<mf::testing::Bytes> jpegs_;
  std::vector<mf::testing::snapshot_t> snapshots_;
};

TEST_F(FileManagerVolumeMovesTest, PeriodicMoveTakesTheOldestAndKeepsTheNewest) {
  RowSpec base;
  base.type = "thumbnails";
  base.channel = 2;
  std::vector<std::string> ids, sources;
  for (int i = 0; i < 4; ++i) {
    base.id = "thumb-" + std::to_string(i);
    base.start = snapshots_[3 * i].wallClock;
    base.end = snapshots_[3 * i + 2].wallClock;
    ids.push_back(base.id);
    sources.push_back(MakeSnapshotFile(env_->Ssd()->video_path,
                                       std::string(kMac) + "_2_thumbnails_" + std::to_string(base.start) + ".tzr",
                                       base, 3 * i, 3 * i + 3));
  }
  // Room enough: nothing moves.
  env_->Ssd()->recycle_limit = 1000;
  manager_->MoveFilesFromSsdToHdd(StreamType::THUMBNAILS, nullptr, nullptr);
  EXPECT_EQ(CountCapturedLines("FileManager::MoveFilesFromSsdToHdd Enough free disk space on " +
                               env_->Ssd()->video_path + ". No need to move files"),
            1u);
  for (const auto& source : sources) EXPECT_TRUE(fs::exists(source));

  const std::vector<std::string> rows_before = test::RowIds(false);
  env_->Ssd()->recycle_limit = 1000000000000000;
  manager_->MoveFilesFromSsdToHdd(StreamType::THUMBNAILS, nullptr, nullptr);
  EXPECT_EQ(CountCapturedLines("No more files on SSD to move to HDD"), 1u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(fs::exists(sources[i]));
    const std::string moved = RowPath(ids[i]);
    EXPECT_EQ(moved.rfind(env_->Main().video_path + "/", 0), 0u) << moved;
    EXPECT_EQ(fs::path(moved).filename().string(),
              std::string(kMac) + "_2_thumbnails_" + std::to_string(kNowMillis + i) + ".tzr");
    EXPECT_EQ(JpegTimes(moved), Times(3 * i, 3 * i + 3));
    const test::RowView row = test::QueryRow(ids[i]);
    EXPECT_EQ(row.type, "thumbnails");
    EXPECT_EQ(row.channel, "2");
    EXPECT_EQ(row.mac, kMac);
    EXPECT_EQ(row.camera_id, "cam-1");
  }
  EXPECT_TRUE(fs::exists(sources[3]));
  EXPECT_EQ(RowPath(ids[3]), sources[3]);
  // The rows allocation made for the destinations are gone again.
  EXPECT_EQ(test::RowIds(false), rows_before);
  EXPECT_EQ(CountCapturedLines("FileManager::MoveOneFileToHdd Moved file to HDD: "), 3u);
}

// The row's end lags the content of a file still being appended to: the
// move takes every snapshot the file holds and the row gets their range.
TEST_F(FileManagerVolumeMovesTest, MoveKeepsContentBeyondTheRowsEnd) {
  const std::string source = MakeActiveThumbnails(12, 3);
  FileInfoEx file;
  bool error = false;
  FileManager::MigrationInfo info;
  ASSERT_TRUE(manager_->GetSsdFileForMoveToHdd(file, StreamType::THUMBNAILS, nullptr, error, "", false));
  EXPECT_FALSE(manager_->MoveOneFileToHdd(file, &info));
  EXPECT_NE(file.path, source);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(JpegTimes(file.path), Times(0, 12));
  const test::RowView row = test::QueryRow("active-thumbs");
  EXPECT_EQ(row.folder + "/" + row.file, file.path);
  EXPECT_EQ(row.start, std::to_string(snapshots_[0].wallClock));
  EXPECT_EQ(row.end, std::to_string(snapshots_[11].wallClock));
  EXPECT_EQ(row.active, "true");
  EXPECT_EQ(info.moved, 1);
}

// With the unbuffered append engine a file appended to has an appender
// cached in this process, holding a descriptor of it: the move drops it, so
// nothing of the process keeps the unlinked source, an append through the
// stream's old path finds no file, and the next append to the row's path
// lands in the copy.
TEST_F(FileManagerVolumeMovesTest, AMoveLeavesNoAppenderOnTheUnlinkedSource) {
  struct Unbuffered {
    Unbuffered() : saved(mf::TzrIoAppend::GetOptions()) {
      mf::TzrIoAppend::Options options = saved;
      options.buffered = false;
      mf::TzrIoAppend::SetOptions(options);
    }
    ~Unbuffered() { mf::TzrIoAppend::SetOptions(saved); }
    const mf::TzrIoAppend::Options saved;
  } unbuffered;
  const std::string source = MakeActiveThumbnails(6, 5);
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);

  FileInfoEx file;
  bool error = false;
  ASSERT_TRUE(manager_->GetSsdFileForMoveToHdd(file, StreamType::THUMBNAILS, nullptr, error, "", false));
  EXPECT_FALSE(manager_->MoveOneFileToHdd(file, nullptr));
  ASSERT_FALSE(fs::exists(source));
  size_t open_on_source = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == before.st_dev && st.st_ino == before.st_ino) {
      ++open_on_source;
    }
  }
  EXPECT_EQ(open_on_source, 0u);

  EXPECT_LT(mf::testing::AppendSnapshots(source, scratch_, snapshots_, 6, 9), 0);
  EXPECT_FALSE(fs::exists(source));
  const std::string moved = RowPath("active-thumbs");
  EXPECT_EQ(moved, file.path);
  EXPECT_GE(mf::testing::AppendSnapshots(moved, scratch_, snapshots_, 6, 12), 0);
  EXPECT_EQ(JpegTimes(moved), Times(0, 12));
}

TEST_F(FileManagerVolumeMovesTest, MigrationOfTheDataVolume) {
  // A locked rotating file whose name carries a suffixed MAC, and a camera
  // whose recording path lies on the data volume.
  test::AdminQuery("INSERT INTO cameras (id, mac, \"recordingPath\") VALUES ('cam-1', 'AABBCCDDEEFF', '" +
                   env_->Data()->video_path + "')");
  RowSpec rotating;
  rotating.id = "data-rot";
  rotating.locked = true;
  rotating.end = snapshots_[5].wallClock;
  const std::string rotating_source = MakeSnapshotFile(
      env_->Data()->video_path, "AABBCCDDEEFF-2_0_rotating_" + std::to_string(kWall0) + ".tzr", rotating, 0, 6);
  // A locked file whose MAC cannot be known stays.
  RowSpec nameless;
  nameless.id = "data-nomac";
  nameless.locked = true;
  nameless.mac = "";
  nameless.camera_id = "";
  nameless.start = kWall0 + 1;
  nameless.end = snapshots_[5].wallClock + 1;
  const std::string nameless_source =
      MakeSnapshotFile(env_->Data()->video_path, "rotating_" + std::to_string(kWall0) + ".tzr", nameless, 0, 6);
  // A saved-thumbnails file without MAC.
  RowSpec saved;
  saved.id = "data-saved";
  saved.type = "savedthumbnails";
  saved.channel = 2;
  saved.locked = true;
  saved.mac = "";
  saved.camera_id = "";
  saved.end = snapshots_[8].wallClock;
  const std::string saved_source =
      MakeSnapshotFile(env_->Data()->video_path, "savedthumbnails_" + std::to_string(kWall0) + ".tzr", saved, 6, 9);

  ASSERT_EQ(manager_->CountFilesForMigration(), 3);
  FileManager::MigrationInfo info;
  info.total = 3;
  info.counted = true;
  manager_->MoveFilesFromDataToHdd(&info, nullptr);
  EXPECT_FALSE(info.failed);
  EXPECT_EQ(info.moved, 3);
  EXPECT_EQ(info.moved, info.total);

  const std::string rotating_path = RowPath("data-rot");
  EXPECT_EQ(rotating_path.rfind(env_->Main().video_path + "/", 0), 0u) << rotating_path;
  EXPECT_EQ(fs::path(rotating_path).filename().string(),
            "AABBCCDDEEFF_0_rotating_" + std::to_string(kNowMillis) + ".tzr");
  EXPECT_EQ(JpegTimes(rotating_path), Times(0, 6));
  EXPECT_FALSE(fs::exists(rotating_source));
  EXPECT_EQ(test::QueryRow("data-rot").locked, "true");
  EXPECT_EQ(CountCapturedLines("recording_path=" + env_->Data()->video_path +
                               " resolves to /data or unknown volume, using main volume"),
            1u);

  EXPECT_EQ(RowPath("data-nomac"), nameless_source);
  EXPECT_TRUE(fs::exists(nameless_source));
  EXPECT_EQ(CountCapturedLines("FAILED! Cannot determine MAC for locked file, skipping migration: " + nameless_source +
                               " id=data-nomac"),
            1u);

  const std::string saved_path = RowPath("data-saved");
  EXPECT_EQ(saved_path.rfind(env_->Main().video_path + "/", 0), 0u) << saved_path;
  EXPECT_EQ(fs::path(saved_path).filename().string().rfind("savedthumbnails_", 0), 0u) << saved_path;
  EXPECT_EQ(test::QueryRow("data-saved").mac, "000000000000");
  EXPECT_EQ(JpegTimes(saved_path), Times(6, 9));
  EXPECT_FALSE(fs::exists(saved_source));
  EXPECT_EQ(CountCapturedLines("No more locked savedthumbnails files on /data to move to HDD"), 1u);
}

// A crash can end a move at any step (here the real move stopped where a
// kill would stop it, its open transaction lost with it); the start-up sync
// after it leaves one row of the file, naming one whole file: the source
// before the row has moved, the copy after; no copy of its own, no
// overlapping row, nothing set aside.
TEST_F(FileManagerVolumeMovesTest, AMoveCutAtAnyStepLeavesOneWholeFileAfterTheStartupSync) {
  struct Cut {};
  struct Case {
    const char* step;  // "": not cut
    bool moved;        // the row names the copy on the main volume
  };
  const std::vector<Case> cases = {
      {"allocated", false}, {"destination set aside", false}, {"copied", false},
      {"source set aside", false}, {"committed", true}, {"", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.step);
    const std::string mac = "AABBCCDDEE1" + std::to_string(i);
    const std::string id = "cut-" + std::to_string(i);
    FileInfoEx file = MovableFile(id, mac);
    const std::string source = file.path;

    FileManagerTestPeer::SetMoveStepHook([&](const std::string& step) {
      if (step == c.step) throw Cut();
    });
    bool cut = false;
    try {
      manager_->MoveOneFileToHdd(file, nullptr);
    } catch (const Cut&) {
      cut = true;
    }
    FileManagerTestPeer::SetMoveStepHook(nullptr);
    EXPECT_EQ(cut, *c.step != '\0');
    db_->Abort();

    ASSERT_NO_FATAL_FAILURE(StartupSync());
    const std::string path = RowPath(id);
    const std::string volume = c.moved ? env_->Main().video_path : env_->Data()->video_path;
    EXPECT_EQ(path.rfind(volume + "/", 0), 0u) << path;
    EXPECT_EQ(JpegTimes(path), Times(0, 6));
    EXPECT_EQ(fs::exists(source), !c.moved);
    EXPECT_EQ(RowsOfMac(mac), 1u);
    EXPECT_TRUE(SetAside().empty());
  }
}

// The copy cannot take its name once the row names it: another recording
// got that name meanwhile (names repeat with the clock), or a sync of an
// internal restart removed the copy as a leftover. The source is not
// unlinked then: the row goes back to it and the copy to the pool, and the
// next start leaves one row naming one whole file; the other recording is
// left as it was.
TEST_F(FileManagerVolumeMovesTest, AFailedRenameOfTheCopyKeepsTheSource) {
  struct Case {
    const char* what;
    bool name_taken;  // else the copy is gone
  };
  const std::vector<Case> cases = {{"name taken", true}, {"copy removed", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string mac = "AABBCCDDEE2" + std::to_string(i);
    const std::string id = "renamed-" + std::to_string(i);
    FileInfoEx file = MovableFile(id, mac);
    const std::string source = file.path;
    std::string taken;
    FileManagerTestPeer::SetMoveStepHook([&](const std::string& step) {
      if (step != "committed") return;
      const std::vector<std::string> copies = SetAside();
      ASSERT_EQ(copies.size(), 2u);  // the copy and the source
      const std::string copy = copies[0].rfind(env_->Main().video_path + "/", 0) == 0 ? copies[0] : copies[1];
      if (c.name_taken) {
        taken = copy.substr(0, copy.size() - std::string(".part").size());
        RowSpec other;
        other.id = "other-" + std::to_string(i);
        other.mac = mac;
        other.start = snapshots_[6].wallClock;
        other.end = snapshots_[8].wallClock;
        MakeSnapshotFileAt(taken, other, 6, 9);
      } else {
        fs::remove(copy);
      }
    });
    EXPECT_FALSE(manager_->MoveOneFileToHdd(file, nullptr));
    FileManagerTestPeer::SetMoveStepHook(nullptr);
    db_->Abort();
    EXPECT_EQ(JpegTimes(source), Times(0, 6)) << "the source stays whole";
    EXPECT_EQ(RowPath(id), source);

    ASSERT_NO_FATAL_FAILURE(StartupSync());
    EXPECT_EQ(RowPath(id), source);
    EXPECT_EQ(JpegTimes(source), Times(0, 6));
    EXPECT_TRUE(SetAside().empty());
    if (c.name_taken) {
      EXPECT_EQ(RowPath("other-" + std::to_string(i)), taken);
      EXPECT_EQ(JpegTimes(taken), Times(6, 9));
      EXPECT_EQ(RowsOfMac(mac), 2u);
    } else {
      EXPECT_EQ(RowsOfMac(mac), 1u);
    }
  }
}

TEST_F(FileManagerVolumeMovesTest, ForeignLockFailsTheMigrationAndReturnsTheDestination) {
  RowSpec row;
  row.id = "data-locked";
  row.locked = true;
  const std::string source =
      MakeSnapshotFile(env_->Data()->video_path, std::string(kMac) + "_0_rotating_1.tzr", row, 0, 3);
  const std::vector<std::string> free_before = test::RowIds(true);
  test::ForeignLock foreign(source, false, 30);
  ASSERT_TRUE(foreign.Held());
  FileManager::MigrationInfo info;
  manager_->MoveFilesFromDataToHdd(&info, nullptr);
  foreign.Release();
  EXPECT_TRUE(info.failed);
  EXPECT_EQ(info.moved, 0);
  EXPECT_EQ(CountCapturedLines("FileManager::MoveOneFileToHdd FAILED! IPCFileLock timed out: " + source), 1u);
  EXPECT_EQ(RowPath("data-locked"), source);
  EXPECT_TRUE(fs::exists(source));
  // The destination went back to the pool as a free file; savedthumbnails
  // were not tried after the failure.
  EXPECT_EQ(test::RowIds(true).size(), free_before.size() + 1);
  EXPECT_EQ(test::ListFiles(env_->Main().video_path + "/pool").size(), 1u);
  EXPECT_EQ(CountCapturedLines("savedthumbnails files on /data"), 0u);
}

TEST_F(FileManagerVolumeMovesTest, StopFlagEndsTheMigrationBeforeTheNextFile) {
  RowSpec row;
  row.locked = true;
  for (int i = 0; i < 2; ++i) {
    row.id = "data-" + std::to_string(i);
    row.end = kWall0 + i;
    MakeSnapshotFile(env_->Data()->video_path, std::string(kMac) + "_0_rotating_" + std::to_string(i) + ".tzr", row,
                     0, 3);
  }
  std::atomic<bool> stop{true};
  FileManager::MigrationInfo info;
  manager_->MoveFilesFromDataToHdd(&info, &stop);
  EXPECT_EQ(info.moved, 0);
  EXPECT_EQ(CountCapturedLines("The program is shut down, /data-to-HDD migration is not finished"), 1u);
  stop = false;
  manager_->MoveFilesFromSsdToHdd(StreamType::THUMBNAILS, &info, &stop);
  manager_->MoveFilesFromDataToHdd(&info, &stop);
  EXPECT_EQ(info.moved, 2);
}

// A file whose copy always fails (here: its content is no container) is
// tried once per call; the others move and the call ends.
TEST_F(FileManagerVolumeMovesTest, FileThatKeepsFailingIsTriedOncePerCall) {
  RowSpec row;
  row.type = "thumbnails";
  row.channel = 2;
  row.id = "broken";
  row.end = kWall0;
  const std::string broken = env_->Ssd()->video_path + "/2023/11/14/" + kMac + "_2_thumbnails_0.tzr";
  fs::create_directories(fs::path(broken).parent_path());
  std::ofstream(broken) << "no container here";
  row.path = broken;
  InsertRow(row);
  for (int i = 1; i <= 2; ++i) {
    row.id = "good-" + std::to_string(i);
    row.end = kWall0 + i;
    MakeSnapshotFile(env_->Ssd()->video_path, std::string(kMac) + "_2_thumbnails_" + std::to_string(i) + ".tzr", row,
                     0, 3);
  }
  env_->Ssd()->num_recycle_files = 1;  // one row per refill
  FileManager::MigrationInfo info;
  manager_->MoveFilesFromSsdToHdd(StreamType::THUMBNAILS, &info, nullptr);
  EXPECT_EQ(CountCapturedLines("FAILED! Failed to copy TZR file: " + broken), 1u);
  EXPECT_EQ(CountCapturedLines("No more files on SSD to move to HDD"), 1u);
  EXPECT_FALSE(info.failed);
  EXPECT_EQ(info.moved, 3);
  EXPECT_EQ(RowPath("broken"), broken);
  EXPECT_NE(RowPath("good-1").rfind(env_->Main().video_path, 0), std::string::npos);
  EXPECT_EQ(RowPath("good-2").rfind(env_->Main().video_path + "/", 0), 0u);
  // The failed copy's destination went back to the pool and served the
  // next move: the main volume holds the two copies and nothing else.
  EXPECT_EQ(test::ListFiles(env_->Main().video_path).size(), 2u);
}

// A path read from the database that is no recording path of a volume is
// neither copied nor unlinked.
TEST_F(FileManagerVolumeMovesTest, PathOutsideTheVolumesIsLeftAlone) {
  const std::string outside = scratch_ + "/" + kMac + "_0_rotating_1.tzr";
  std::ofstream(outside) << "keep me";
  FileInfoEx file;
  file.path = outside;
  file.file_id = "outside";
  file.type = StreamType::ROTATING;
  file.mac = "";
  FileManager::MigrationInfo info;
  EXPECT_FALSE(manager_->MoveOneFileToHdd(file, &info));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(file.path, outside);
  EXPECT_EQ(CountCapturedLines("FAILED! Refused path of file id=outside"), 1u);
}

TEST_F(FileManagerVolumeMovesTest, StartupMigrationOfSavedSnapshotFiles) {
  RowSpec saved;
  saved.id = "saved-1";
  saved.type = "savedthumbnails";
  saved.channel = 2;
  saved.locked = true;
  saved.mac = "saved";
  saved.camera_id = "";
  saved.end = snapshots_[3].wallClock;
  const std::string source =
      MakeSnapshotFile(env_->Data()->video_path, "savedthumbnails_" + std::to_string(kWall0) + ".tzr", saved, 0, 4);
  // The saved copies' rows name the file by its id.
  ASSERT_TRUE(db_->ValidateSchema());
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(db_->AddSnapshot(kMac, static_cast<uint64_t>(snapshots_[i].wallClock), 1000 + i, "saved-1"),
              DbError::SUCCESS);
  }
  ASSERT_TRUE(db_->Commit());
  FileManager::MigrationInfo info;
  manager_->MigrateDataSavedSnapshotsToSrv(&info);
  EXPECT_EQ(test::AdminQuery("SELECT 1 FROM snapshots WHERE \"fileId\" = 'saved-1'").size(), 4u);
  EXPECT_FALSE(info.failed);
  const std::string moved = RowPath("saved-1");
  EXPECT_EQ(moved.rfind(env_->Main().video_path + "/", 0), 0u) << moved;
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(JpegTimes(moved), Times(0, 4));
  EXPECT_EQ(test::QueryRow("saved-1").locked, "true");
  EXPECT_EQ(CountCapturedLines("FileManager::MigrateDataSavedSnapshotsToSrv Startup: migrating saved-snapshot files "
                               "from /data to /srv"),
            1u);
  EXPECT_EQ(CountCapturedLines("FileManager::MigrateDataSavedSnapshotsToSrv No more saved-snapshot files on /data to "
                               "migrate to /srv"),
            1u);
  EXPECT_EQ(CountCapturedLines("FileManager::MigrateDataSavedSnapshotsToSrv Startup /data\u2192/srv migration done in "),
            1u);
}

TEST_F(FileManagerVolumeMovesTest, StartupMigrationIsSkippedWithoutDataOrSrvVolume) {
  manager_.reset();
  env_.reset();
  env_ = std::make_unique<test::StorageTestEnv>();
  ASSERT_TRUE(env_->Ok());
  manager_ = std::make_unique<FileManager>(db_, kFileSize, &observer_, nullptr);
  FileManager::MigrationInfo info;
  manager_->MigrateDataSavedSnapshotsToSrv(&info);
  EXPECT_EQ(CountCapturedLines("FileManager::MigrateDataSavedSnapshotsToSrv Skipping startup /data→/srv "
                               "migration: /data volume not present"),
            1u);
  env_.reset();

  // Only a data volume: it is the main volume, and it is no "/srv" volume.
  test::StorageTestRoot root;
  root.MakeDir("data");
  root.Manager().AddMount("/dev/sdz1", root.Path("data"), "ext4");
  root.Manager().SetSpace(root.Path("data"), 4000000000000, 2000000000000);
  ASSERT_TRUE(root.Manager().Initialize(root.JsonDbPath(), 40, kFileSize));
  ASSERT_NE(root.Manager().GetVolume("vol-data"), nullptr);
  manager_->MigrateDataSavedSnapshotsToSrv(&info);
  EXPECT_EQ(CountCapturedLines("FileManager::MigrateDataSavedSnapshotsToSrv Skipping startup /data→/srv "
                               "migration: /srv volume not present"),
            1u);
  EXPECT_FALSE(info.failed);
}

TEST_F(FileManagerVolumeMovesTest, DefragmentationPassesOverSavedSnapshotFiles) {
  mf::DefragFiles::ClearFiles();
  const std::string dir = env_->Main().video_path + "/2023/11/14";
  fs::create_directories(dir);
  const std::string path = dir + "/savedthumbnails_1.tzr";
  mf::testing::MakeSnapshotFile(path, 4 * kFileSize, 0, 60, 4, true);
  ASSERT_TRUE(mf::DefragFiles::AddFile("saved-defrag", path));
  FileManagerConfig::GetInstance()->defragmentation_startup_percent = 0;
  const int64_t changed = manager_->DefragmentSavedSnapshotFiles(true);
  EXPECT_GT(changed, 0);
  EXPECT_EQ(CountCapturedLines("FileManager::DefragmentSavedSnapshotFiles Defragmentation changed " +
                               std::to_string(changed) + " bytes. worktime="),
            1u);
  EXPECT_EQ(manager_->DefragmentSavedSnapshotFiles(true), 0);
  EXPECT_EQ(CountCapturedLines("FileManager::DefragmentSavedSnapshotFiles Defragmentation did not change the files. "
                               "worktime="),
            1u);
  mf::DefragFiles::ClearFiles();
}

}  // namespace
}  // namespace qv
