// The recorder's start-up against a scratch database and the ext4 test
// volume, with the real dispatcher, heavy-task handlers and housekeeper:
// the road to OPERATIONAL, the file-system/database sync, the cameras set
// up from the database and the refreshes after.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/cameramacmap.h"
#include "support/chunkfeeder.h"
#include "support/filemanagertesting.h"
#include "support/logcapture.h"
#include "support/processtesting.h"
#include "support/startupharness.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"
#include "support/vdktestsupport.h"
#include "vdk/housekeeper.h"
#include "vdk/requesthandler.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vdktest::StartupHarness;

constexpr int64_t kT = 1700000000000;
constexpr int64_t kFileSize = 1048576;
constexpr uint32_t kStartupCategory = 1;

size_t Logged(const std::string& needle) { return test::CountCapturedLines(needle); }
bool WaitLogged(const std::string& needle, std::chrono::milliseconds timeout = 60s) {
  return test::WaitForCapturedLine(needle, timeout);
}

// The captured lines of the start-up category that contain one of the
// needles, reduced to the needle, in log order.
std::vector<std::string> StartupLinesAmong(const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    if (record.category != kStartupCategory) continue;
    for (const auto& needle : needles) {
      if (record.text.find(needle) != std::string::npos) {
        found.push_back(needle);
        break;
      }
    }
  }
  return found;
}

// Names of the threads that logged a line containing needle.
std::set<std::string> ThreadsThatLogged(const std::string& needle) {
  std::set<std::string> threads;
  for (const auto& line : test::CapturedLines()) {
    if (line.find(needle) == std::string::npos) continue;
    // "<time> <level> <thread>  - <message>"
    const size_t level = line.find(' ');
    const size_t thread = line.find(' ', level + 1);
    const size_t end = line.find(' ', thread + 1);
    threads.insert(line.substr(thread + 1, end - thread - 1));
  }
  return threads;
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

size_t FilesIn(const std::string& directory) {
  size_t n = 0;
  DIR* dir = opendir(directory.c_str());
  while (dirent* entry = dir ? readdir(dir) : nullptr) n += entry->d_name[0] == '.' ? 0 : 1;
  if (dir) closedir(dir);
  return n;
}

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the configuration: its log set-up keeps a sink registered first.
    test::InstallLogCapture();
    StartupHarness::InitServiceOnce();
  }

  void SetUp() override {
    test::InstallLogCapture();
    harness_ = std::make_unique<StartupHarness>("vdk_startup");
    if (harness_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << harness_->WhyNot();
    ASSERT_TRUE(harness_->StorageOk());
    scratch_ = std::make_unique<kwel::testsupport::TempDir>("/dev/shm");
    day_ = harness_->VideoPath() + "/2023/11/14";
    test::ClearCapturedLines();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& record : kwel::testsupport::AllCapturedLog()) std::cerr << record.text << "\n";
    }
    harness_.reset();
    scratch_.reset();
  }

  // A recording file of the camera with its row (or without one).
  std::string Recording(const std::string& mac, int64_t start, bool with_row, const std::string& camera_id,
                        const std::string& id) {
    const std::string path = day_ + "/" + mac + "_0_rotating_" + std::to_string(start) + ".tzr";
    EXPECT_TRUE(test::MakeRecording(path, scratch_->Path(), start, kFileSize));
    if (with_row) {
      test::RowSpec row;
      row.id = id;
      row.path = path;
      row.camera_id = camera_id;
      row.mac = mac;
      row.start = start;
      row.end = start + 9033;
      test::InsertRow(row, harness_->DatabaseName());
    }
    return path;
  }

  std::unique_ptr<StartupHarness> harness_;
  std::unique_ptr<kwel::testsupport::TempDir> scratch_;
  std::string day_;
};

TEST_F(StartupTest, MainRoadReachesOperationalWithTheCamerasOfTheDatabase) {
  harness_->InsertNvr();
  harness_->InsertCamera("cam-a", "AABBCCDDEE01");
  harness_->InsertCamera("cam-b", "AABBCCDDEE02");
  Recording("AABBCCDDEE01", kT, true, "cam-a", "rec-a");
  // A file the database lacks, and a row whose file is gone.
  const std::string unlisted = Recording("AABBCCDDEE01", kT + 100000, false, "", "");
  test::RowSpec gone;
  gone.id = "gone";
  gone.path = day_ + "/AABBCCDDEE02_0_rotating_1700000200000.tzr";
  gone.camera_id = "cam-b";
  gone.mac = "AABBCCDDEE02";
  test::InsertRow(gone, harness_->DatabaseName());
  // Left in the chunk area by an earlier run, long before this start.
  const std::string stale = harness_->Chunks().WriteGarbage();
  const timespec old_time{::time(nullptr) - 3600, 0};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  ASSERT_EQ(FilesIn(harness_->Chunks().Path()), 1u);

  harness_->Start();
  auto& observer = harness_->Observer();
  ASSERT_TRUE(observer.WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(WaitLogged("Housekeeper::ConductStartup Startup is successful"));

  // The subscription is answered with the state so far, NONE.
  EXPECT_EQ(observer.Road(), (std::vector<ServiceState::State>{ServiceState::NONE, ServiceState::STARTING,
                                                                ServiceState::SYNCHRONIZING, ServiceState::OPERATIONAL}));
  const auto states = observer.States();
  for (size_t i = 2; i < states.size(); ++i) EXPECT_GT(states[i].id, states[i - 1].id) << i;
  EXPECT_EQ(states.back().volume_states.size(), 1u);
  EXPECT_EQ(states.back().volume_states.at(0).path, harness_->VideoPath());

  const std::vector<std::string> road = {"Beginning of startup",
                                         "Recording mode modifiers: disabled=0, motion_only=0",
                                         "Db schema valid, 'cameras.useGlobal' present, 'cameras.recordingPath' "
                                         "present, 'cameras.isRecordingsPaused' present, 'recordingFiles.mac' present",
                                         "Starting Tmpfs cleanup, delaying startup",
                                         "Tmpfs consistency check is done",
                                         "Loaded 2 camera macs from DB",
                                         "Preparing FsDbSync, delaying startup",
                                         "Performing FsDbSync, delaying startup",
                                         "FsDbSync is done",
                                         "Skipping /data\u2192/srv migration: /data or /srv absent",
                                         "Cleaning up empty snapshot partitions, delaying startup",
                                         "Cleaning up empty snapshot partitions is done",
                                         "Checking consistency of saved recordings, delaying startup",
                                         "Checking consistency of saved recordings is done",
                                         "Defragmentation of active files, delaying startup",
                                         "Starting Db Stream Stats read, delaying startup",
                                         "Db Stream Stats read is done",
                                         "Do initialization of periodic tasks",
                                         "Db is up, initializing db related tasks",
                                         "Startup is successful"};
  EXPECT_EQ(StartupLinesAmong(road), road);
  EXPECT_EQ(Logged("Db is up, initializing db related tasks"), 1u);
  EXPECT_EQ(Logged("Defragmentation of active files is done"), 1u);
  auto housekeeper = harness_->Dispatcher().GetHousekeeper();
  ASSERT_TRUE(housekeeper);

  // Three restore passes on the heavy-task handlers; an idle handler is
  // preferred, so one that finished its pass early may take the next. The
  // record's pass counter is 0 when the last of them has finished.
  EXPECT_EQ(Logged("#-> HeavyTaskHandler::DoPerformFsDbSync"), 3u);
  const auto restorers = ThreadsThatLogged("#-> HeavyTaskHandler::DoPerformFsDbSync");
  EXPECT_FALSE(restorers.empty());
  for (const auto& thread : restorers) EXPECT_EQ(thread.rfind("hth_", 0), 0u) << thread;
  EXPECT_EQ(Logged("Performing FsDbSync, progress=100%, processed items=3/3, threads=0, retry=0"), 1u);
  EXPECT_EQ(Logged("FsDbSync report, initial_records=2, invalid_records=0, files=2, items=3, threads=3"), 1u);
  EXPECT_EQ(Logged("FsDbSync report, last run: records=2, invalid_records=0, files=2, restored_to_rec=1, "
                   "restored_to_pool=0, restored_snapshots=0, removed_records=1, removed_files=0, ignored_files=0, "
                   "lost_camera_files=0, not_ready_volume_files=0, shadow_volume_files=0"),
            1u);
  const auto rows = harness_->Query("SELECT id FROM \"recordingFiles\" WHERE file = '" +
                                    fs::path(unlisted).filename().string() + "' AND \"cameraId\" = 'cam-a'");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(harness_->Query("SELECT id FROM \"recordingFiles\" WHERE id = 'gone'").empty());

  // Both cameras set up once, with their statistics; the tmpfs manager
  // knows them; the volume counts them.
  EXPECT_EQ(Logged("Updating settings for camera: AABBCCDDEE01 use_global=0 video_codec="), 1u);
  EXPECT_EQ(Logged("Updating settings for camera: AABBCCDDEE02 use_global=0"), 1u);
  EXPECT_EQ(Logged("recording mode=c/c/c stats=1"), 1u);
  EXPECT_EQ(Logged("AABBCCDDEE02 use_global=0 video_codec=VH264 retention(hq/lq)=-1/-1 auto_retention(hq/lq)=-1/-1 "
                   "recording mode=c/c/c stats=0"),
            1u);
  EXPECT_EQ(Logged("Volume 'vol-main' (" + harness_->VideoPath() + ") has 2 camera(s)"), 1u);
  for (const char* id : {"cam-a", "cam-b"}) {
    EXPECT_TRUE(harness_->Dispatcher().GetRequestHandler(id, false)) << id;
    EXPECT_FALSE(harness_->Tmpfs()->IsCameraDegraded(id)) << id;
  }
  EXPECT_EQ(FilesIn(harness_->Chunks().Path()), 0u);

  // The next refresh has no statistics left to hand out.
  test::ClearCapturedLines();
  harness_->Dispatcher().UpdateSettings();
  ASSERT_TRUE(WaitLogged("Updating camera settings done in "));
  EXPECT_EQ(Logged(" stats=0"), 2u);
  EXPECT_EQ(Logged("Removing camera"), 0u);
  // The start-up unit went back once: the housekeeper's queue drains.
  EXPECT_TRUE(WaitUntil([&] { return housekeeper->GetQueueSize() == 0; }));
}

// A row's end is written at intervals while a stream records: a recorder
// killed in between leaves the newest row of each stream behind the frames
// its file holds, and a kill during a close can leave the row of the file
// closed last behind too; a power cut can leave a row past the frames that
// reached the disk. The sync brings the two newest rows of each stream to
// their files' last frames, forward or back, and does not keep a row whose
// file has no readable range: also a row whose start is its end (a file
// allocated and never completed), wherever it stands. Older rows are not
// read. A saved recording's row stays whatever its file reads, with a
// warning, and also when its file is gone.
TEST_F(StartupTest, TheSyncBringsEachStreamsNewestRowsToTheirLastFrames) {
  feeder::H264Source source(scratch_->Path(), 5);
  ASSERT_TRUE(source.Ok()) << source.Error();
  harness_->InsertNvr();
  enum Outcome { kKept, kExtended, kMovedBack, kRecycled };
  struct Case {
    const char* id;
    const char* camera;
    const char* mac;
    int64_t start;
    int chunks;        // 0: a container allocated and never appended to
    int64_t row_lag;   // the row's end this far (ms) before the last frame
    bool read;         // the sync reads the file's range
    Outcome outcome;
    bool saved = false;  // the row is locked by a saved recording
  };
  const std::vector<Case> cases = {
      {"behind", "cam-a", "AABBCCDDEE01", kT + 60000, 5, 4000, true, kExtended},
      {"older", "cam-a", "AABBCCDDEE01", kT, 5, 4000, true, kExtended},
      {"unfinished", "cam-a", "AABBCCDDEE01", kT - 60000, 0, 0, true, kRecycled},
      {"oldest", "cam-a", "AABBCCDDEE01", kT - 120000, 5, 4000, false, kKept},
      {"covers", "cam-b", "AABBCCDDEE02", kT, 3, 0, true, kKept},
      {"beyond", "cam-c", "AABBCCDDEE03", kT, 3, -2000, true, kMovedBack},
      {"no-frames", "cam-d", "AABBCCDDEE04", kT, 0, 0, true, kRecycled},
      {"saved-no-frames", "cam-e", "AABBCCDDEE05", kT, 0, 0, true, kKept, true},
      {"saved-unfinished", "cam-e", "AABBCCDDEE05", kT - 60000, 0, 0, true, kKept, true},
  };
  harness_->InsertCamera("cam-a", "AABBCCDDEE01");
  harness_->InsertCamera("cam-b", "AABBCCDDEE02");
  harness_->InsertCamera("cam-c", "AABBCCDDEE03");
  harness_->InsertCamera("cam-d", "AABBCCDDEE04");
  harness_->InsertCamera("cam-e", "AABBCCDDEE05");
  fs::create_directories(day_);
  test::RowSpec gone;
  gone.id = "saved-gone";
  gone.path = day_ + "/AABBCCDDEE05_0_rotating_" + std::to_string(kT - 120000) + ".tzr";
  gone.camera_id = "cam-e";
  gone.mac = "AABBCCDDEE05";
  gone.locked = true;
  test::InsertRow(gone, harness_->DatabaseName());
  std::map<std::string, std::string> paths;
  std::map<std::string, int64_t> last_frames;
  for (const Case& c : cases) {
    const std::string path = day_ + "/" + c.mac + "_0_rotating_" + std::to_string(c.start) + ".tzr";
    ASSERT_EQ(kwel::mediaformats::TZRFileCreate(path, kFileSize, 0660), 0) << c.id;
    // Appended as the recorder appends the receiver's chunks.
    feeder::ChunkWriter writer(source, scratch_->Path(), c.mac, 0, c.start);
    int64_t last_frame = c.start;
    for (int i = 0; i < c.chunks; ++i) {
      const feeder::FedChunk chunk = writer.Next();
      ASSERT_GE(kwel::mediaformats::TZRFileAppend(chunk.path, path, {}, nullptr, 0, i == 0), 0) << c.id << " " << i;
      fs::remove(chunk.path);
      last_frame = chunk.last_frame;
    }
    test::RowSpec row;
    row.id = c.id;
    row.path = path;
    row.camera_id = c.camera;
    row.mac = c.mac;
    row.start = c.start;
    row.end = last_frame - c.row_lag;
    row.locked = c.saved;
    test::InsertRow(row, harness_->DatabaseName());
    paths[c.id] = path;
    last_frames[c.id] = last_frame;
  }

  harness_->Start();
  ASSERT_TRUE(harness_->Observer().WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(WaitLogged("Housekeeper::ConductStartup Startup is successful"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int64_t row_end = last_frames[c.id] - c.row_lag;
    const auto rows = harness_->Query("SELECT \"end\"::text FROM \"recordingFiles\" WHERE id = '" +
                                      std::string(c.id) + "'");
    EXPECT_EQ(Logged("#-> FileManager::GetStartEndTimestamps " + paths[c.id]) > 0, c.read);
    EXPECT_EQ(Logged("id=" + std::string(c.id) + ", path=" + paths[c.id] + ", end=" + std::to_string(row_end) +
                     " extended to end=" + std::to_string(last_frames[c.id])),
              c.outcome == kExtended ? 1u : 0u);
    EXPECT_EQ(Logged("id=" + std::string(c.id) + ", path=" + paths[c.id] + ", end=" + std::to_string(row_end) +
                     " moved back to end=" + std::to_string(last_frames[c.id])),
              c.outcome == kMovedBack ? 1u : 0u);
    if (c.outcome == kRecycled) {
      EXPECT_TRUE(rows.empty());
      EXPECT_FALSE(fs::exists(paths[c.id]));
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or(""), std::to_string(c.outcome == kKept ? row_end : last_frames[c.id]));
    EXPECT_TRUE(fs::exists(paths[c.id]));
    EXPECT_EQ(Logged("The file of a saved recording has no readable range, id=" + std::string(c.id) +
                     ", path=" + paths[c.id] + ", error="),
              c.saved ? 1u : 0u);
  }
  EXPECT_EQ(Logged(" extended to end="), 2u);
  EXPECT_EQ(Logged(" moved back to end="), 1u);
  EXPECT_EQ(harness_->Query("SELECT id FROM \"recordingFiles\" WHERE id = 'saved-gone'").size(), 1u);
  EXPECT_EQ(Logged("The file of a saved recording is missing, id=saved-gone, path=" + gone.path), 1u);
}

// A power cut loses the writes the kernel had not yet made: the last pages
// of the newest file's written data read back as zeroes (blocks never
// written), or as what they held before (a pool file recorded into once
// already, cleared as the pool clears its files). The row claims those
// frames; the sync recovers the file to its last intact frame and brings the
// row back to it.
TEST_F(StartupTest, ATornTailIsRecoveredToTheLastIntactFrame) {
  constexpr int64_t kLost = 65536;
  feeder::H264Source source(scratch_->Path(), 5);
  ASSERT_TRUE(source.Ok()) << source.Error();
  // The recording the pool file held before: another camera's frames.
  const std::string older_dir = scratch_->Path() + "/older";
  fs::create_directories(older_dir);
  feeder::H264Source older_source(older_dir, 3, 12);
  ASSERT_TRUE(older_source.Ok()) << older_source.Error();
  harness_->InsertNvr();
  struct Case {
    const char* id;
    const char* camera;
    const char* mac;
    bool older_content;  // else zeroes
  };
  const std::vector<Case> cases = {
      {"zeroed", "cam-a", "AABBCCDDEE01", false},
      {"older", "cam-b", "AABBCCDDEE02", true},
  };
  fs::create_directories(day_);
  std::map<std::string, std::string> paths;
  std::map<std::string, std::vector<kwel::mediaformats::testing::Bytes>> sent;
  std::map<std::string, int64_t> claimed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    harness_->InsertCamera(c.camera, c.mac);
    const std::string path = day_ + "/" + c.mac + "_0_rotating_" + std::to_string(kT) + ".tzr";
    ASSERT_EQ(kwel::mediaformats::TZRFileCreate(path, kFileSize, 0660), 0);
    const auto append = [&](const feeder::H264Source& from, int64_t start, int chunks,
                            std::vector<kwel::mediaformats::testing::Bytes>* frames) {
      feeder::ChunkWriter writer(from, scratch_->Path(), c.mac, 0, start);
      int64_t last_frame = start;
      for (int i = 0; i < chunks; ++i) {
        const feeder::FedChunk chunk = writer.Next();
        EXPECT_GE(kwel::mediaformats::TZRFileAppend(chunk.path, path, {}, nullptr, 0, i == 0), 0) << i;
        fs::remove(chunk.path);
        last_frame = chunk.last_frame;
        if (frames != nullptr) {
          for (const auto& frame : chunk.frames) frames->push_back(frame.data);
        }
      }
      return last_frame;
    };
    if (c.older_content) {
      append(older_source, kT - 3600000, 60, nullptr);
      ASSERT_EQ(kwel::mediaformats::TZRFileClear(path, false), 0);
    }
    std::vector<char> before(kFileSize, 0);
    {
      std::ifstream in(path, std::ios::binary);
      in.read(before.data(), kFileSize);
    }
    claimed[c.id] = append(source, kT, 30, &sent[c.id]);
    const auto walk = kwel::mediaformats::testing::WalkTzrFile(path);
    ASSERT_TRUE(walk.ok) << walk.error;
    const int64_t written_end = walk.partitions.back().footerEnd;
    ASSERT_GT(written_end, 3 * kLost);
    if (c.older_content) {
      ASSERT_GT(std::count(before.begin() + written_end - kLost, before.begin() + written_end, '\0'), 0);
      ASSERT_LT(std::count(before.begin() + written_end - kLost, before.begin() + written_end, '\0'), kLost / 2);
    }
    const std::vector<char> lost = c.older_content
                                       ? std::vector<char>(before.begin() + written_end - kLost,
                                                           before.begin() + written_end)
                                       : std::vector<char>(kLost, 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, lost.data(), lost.size(), written_end - kLost), kLost);
    ::close(fd);
    test::RowSpec row;
    row.id = c.id;
    row.path = path;
    row.camera_id = c.camera;
    row.mac = c.mac;
    row.start = kT;
    row.end = claimed[c.id];
    test::InsertRow(row, harness_->DatabaseName());
    paths[c.id] = path;
  }

  harness_->Start();
  ASSERT_TRUE(harness_->Observer().WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(WaitLogged("Housekeeper::ConductStartup Startup is successful"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    int64_t first = 0;
    int64_t last = 0;
    const int32_t read = kwel::mediaformats::TZRFileGetRange(paths[c.id], first, last, 0);
    EXPECT_EQ(read, 0);
    if (read != 0) continue;
    EXPECT_LT(last, claimed[c.id]);
    const auto rows = harness_->Query("SELECT \"end\"::text FROM \"recordingFiles\" WHERE id = '" +
                                      std::string(c.id) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].value_or(""), std::to_string(last));
    EXPECT_EQ(Logged("id=" + std::string(c.id) + ", path=" + paths[c.id] + ", end=" + std::to_string(claimed[c.id]) +
                     " moved back to end=" + std::to_string(last) + " after recovery"),
              1u);
    // The frames left are the first ones recorded, none of the older ones.
    const auto kept = kwel::mediaformats::testing::FramePayloads(paths[c.id]);
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), sent[c.id].size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent[c.id].begin()));
  }
}

// The value of a keyword of a libpq connection string, "" when absent.
std::string ConnValue(const std::string& conn, const std::string& key) {
  const std::string needle = key + "=";
  size_t at = 0;
  while ((at = conn.find(needle, at)) != std::string::npos) {
    if (at == 0 || conn[at - 1] == ' ') {
      const size_t begin = at + needle.size();
      return conn.substr(begin, conn.find(' ', begin) - begin);
    }
    at += needle.size();
  }
  return "";
}

// The pool reaches the server through a socket folder of the test: its one
// entry links to the socket of the server in use.
void LinkSocket(const std::string& folder, const std::string& port, const std::string& target) {
  const std::string link = folder + "/.s.PGSQL." + port;
  const std::string next = link + ".next";
  fs::remove(next);
  fs::create_symlink(target, next);
  fs::rename(next, link);  // replaces the old link at once
}

TEST_F(StartupTest, ADifferentDatabaseServerRestartsTheRecorderOnIt) {
  harness_.reset();
  vdktest::OwnCluster second;
  ASSERT_TRUE(second.Started());
  const std::string first = test::TestConnString();
  kwel::testsupport::TempDir sockets("/tmp");
  const std::string port = ConnValue(first, "port");
  LinkSocket(sockets.Path(), port, ConnValue(first, "host") + "/.s.PGSQL." + port);
  // Both servers know the NVR and the camera.
  test::ResetTestDatabase();
  test::AdminQuery("INSERT INTO nvrs (id, \"globalCameraSettings\") VALUES ('nvr-1', '{}')");
  test::AdminQuery("INSERT INTO cameras (id, mac, channels) VALUES ('cam-a', 'AABBCCDDEE01', "
                   "'[{\"id\": 0, \"enabled\": true}]')");
  ASSERT_TRUE(second.Admin("INSERT INTO nvrs (id, \\\"globalCameraSettings\\\") VALUES ('nvr-1', '{}')"));
  ASSERT_TRUE(second.Admin("INSERT INTO cameras (id, mac, channels) VALUES ('cam-a', 'AABBCCDDEE01', "
                           "'[{\\\"id\\\": 0, \\\"enabled\\\": true}]')"));
  const std::string first_dir = test::AdminValue("SHOW data_directory");
  const std::string second_dir = second.DataDirectory();
  ASSERT_FALSE(second_dir.empty());

  harness_ = std::make_unique<StartupHarness>(
      "vdk_startup", "host=" + sockets.Path() + " port=" + port + " user=" + ConnValue(first, "user") +
                         " dbname=orvia-vantor");
  if (harness_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << harness_->WhyNot();
  ASSERT_TRUE(harness_->StorageOk());
  harness_->Start();
  auto& observer = harness_->Observer();
  ASSERT_TRUE(observer.WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(WaitLogged("Housekeeper::ConductStartup Startup is successful"));
  EXPECT_EQ(Logged("Connected first time to data_dir=" + first_dir), 1u);
  EXPECT_EQ(Logged("Updating settings for camera: AABBCCDDEE01"), 1u);

  // The server changes under the socket path; the old sessions end.
  LinkSocket(sockets.Path(), port, ConnValue(second.Conn(), "host") + "/.s.PGSQL." + ConnValue(second.Conn(), "port"));
  test::AdminQuery("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = 'orvia-vantor' "
                   "AND pid <> pg_backend_pid()");
  const size_t before = observer.States().size();
  // The recorder notices at its next database work.
  bool noticed = false;
  for (int i = 0; i < 30 && !noticed; ++i) {
    harness_->Dispatcher().UpdateSettings();
    noticed = test::WaitForCapturedLine("Reconnected, data_dir changed: ", 2s);
  }
  ASSERT_TRUE(noticed);
  EXPECT_EQ(Logged("Reconnected, data_dir changed: " + first_dir + " to " + second_dir), 1u);
  ASSERT_TRUE(WaitLogged("Internal restart done, proceeding to check dirs"));
  ASSERT_TRUE(observer.WaitFor(ServiceState::STARTING, before));
  ASSERT_TRUE(observer.WaitFor(ServiceState::OPERATIONAL, before));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Housekeeper::ConductStartup Startup is successful") == 2; }));
  EXPECT_EQ(Logged("Restart initiated"), 1u);
  // Every camera was dropped and is set up again.
  EXPECT_EQ(Logged("Updating settings for camera: AABBCCDDEE01"), 2u);
  EXPECT_TRUE(harness_->Dispatcher().GetRequestHandler("cam-a", false));
  harness_->Stop();
  harness_.reset();
  test::ResetTestDatabase();
}

}  // namespace
}  // namespace qv::vdk
