// The vdk program recording onto a volume that fills up: a sparse ext4 image
// of its own (20 GiB, so 16 GiB stay free) as the console's data volume,
// which is the main volume where no HDD is present, a filler that leaves
// some room above the recycle limit, 8-MiB container files and two cameras
// fed high-rate chunks by the chunk feeder. The service clock is frozen and
// moved on one second per round of chunks, so that the space check (every
// 10 s) and the retention step come at known points of the fill; a round
// ends once the recycling the recorder scheduled is done, as it would be
// within a second on a console.
//
// The first run fills the disk twice over; the second raises the filler
// past the keep-free limit in one step, as another program filling the
// volume would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "support/chunkfeeder.h"
#include "support/processtesting.h"
#include "support/servedrecording.h"
#include "support/tempdir.h"
#include "support/testapicalls.h"
#include "support/teststorage.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace fs = std::filesystem;
using feeder::FedChunk;
using vdktest::NotificationClient;
using vdktest::ReadText;

constexpr uint64_t kCapacity = uint64_t{20} << 30;
constexpr int64_t kFileSize = 8388608;
// A volume under 512 GiB with at most ten cameras recycles four files a
// round; the recycle limit lies that much above the keep-free limit.
constexpr int64_t kRecycleFiles = 4;
constexpr uint64_t kAboveLimit = uint64_t{200} << 20;
constexpr int64_t kBitrate = 8000000;  // about 1 MB a chunk
constexpr int64_t kHour = 3600000;
// The retention step makes the hourly pass due; it leaves the last 40 s of
// recordings younger than the cameras' retention.
constexpr int64_t kKeptBeforeStep = 40000;
constexpr int64_t kCameraDelay = 2000;  // the retention pass's next camera
constexpr int64_t kSpaceCheckPeriod = 10000;
constexpr std::chrono::seconds kGuard(120);

struct Camera {
  std::string id;
  std::string mac;
};
const Camera kCameras[] = {{"A", "AABBCCDDEE11"}, {"B", "AABBCCDDEE12"}};
const Camera kSentinelCamera = {"C", "AABBCCDDEE13"};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The lines the program added to its main log since the last call. The
// file is read through a descriptor of its own: when the log rotates, the
// file renamed away is read to its end first (the writer closes it before
// the rename), then the new file from its beginning, so no line is missed.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  ~LogTail() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  std::string Next() {
    std::string text;
    for (;;) {
      if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return text;
        offset_ = 0;
      }
      ReadToEnd(text);
      struct stat now {};
      struct stat open {};
      if (::stat(path_.c_str(), &now) == 0 && ::fstat(fd_, &open) == 0 && now.st_ino == open.st_ino) return text;
      // Rotated (or not there yet): finish the old file, then the new one.
      ReadToEnd(text);
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  void ReadToEnd(std::string& text) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof(buffer), offset_);
      if (n <= 0) return;
      text.append(buffer, static_cast<size_t>(n));
      offset_ += n;
    }
  }

  std::string path_;
  int fd_ = -1;
  off_t offset_ = 0;
};

// The files the recorder scheduled for recycling or removal and is not yet
// done with, from its complete log lines (a read may end within a line; its
// start waits for the rest). Each thread's lines reach the file through a
// queue of its own, so a job's end may be written before the line of the
// housekeeper that scheduled it: a file is in flight while it was scheduled
// more often than its end was logged.
class RecyclingTracker {
 public:
  void Track(const std::string& added_text) {
    std::string text = unfinished_line_ + added_text;
    const size_t complete = text.rfind('\n') + 1;  // 0 without a line end
    unfinished_line_ = text.substr(complete);
    text.resize(complete);
    for (std::sregex_iterator it(text.begin(), text.end(), line_), end; it != end; ++it) {
      if ((*it)[1].matched) {
        ++balance_[(*it)[1].str()];
      } else {
        --balance_[(*it)[2].str()];
      }
    }
  }
  std::set<std::string> InFlight() const {
    std::set<std::string> ids;
    for (const auto& [id, balance] : balance_) {
      if (balance > 0) ids.insert(id);
    }
    return ids;
  }

 private:
  std::map<std::string, int> balance_;  // schedulings less ends, per file id
  std::string unfinished_line_;
  const std::regex line_{
      R"(Scheduling (?:recycling|removal) of \S+ id=(\S+) |Erased (\S+) from ongoing_recycling_tasks_)"};
};

std::string Pattern(size_t bytes, char seed) {
  std::string text(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>(seed + i * 7 % 251);
  return text;
}

struct Row {
  std::string camera;
  int64_t start = 0;
  int64_t end = 0;
};

class VdkRecyclingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the recorder's volume is a loop-mounted ext4 image";
    root_ = dir_.File("root");
    std::string why;
    volume_ = qv::test::OwnLoopVolume::Make(kCapacity, root_ + "/data", why);
    if (volume_ == nullptr) GTEST_SKIP() << "no ext4 image of its own: " << why;
    video_ = root_ + "/data/orvia-vantor/video";
    fs::create_directories(video_);
    ::mkdir(dir_.File("logs").c_str(), 0770);
    std::ofstream(dir_.File("vdk.json")) << "{}";
    chunks_ = std::make_unique<kwel::testsupport::TempDir>("/dev/shm");
    address_ = "unix:" + dir_.File("vdk.sock");
    cluster_ = std::make_unique<vdktest::OwnCluster>();
    ASSERT_TRUE(cluster_->Started());
  }
  void TearDown() override {
    if (HasFailure() && vdk_) std::cerr << Tail();
    // The program first: it holds files of the volume open.
    vdk_.reset();
    cluster_.reset();
    volume_.reset();
  }

  void Insert(const std::string& sql) { cluster_->Query(sql); }
  void InsertCamera(const Camera& camera, const std::string& settings) {
    Insert(
        "INSERT INTO cameras (id, mac, name, \"isAdopted\", \"isAdoptedByOther\", \"isThirdPartyCamera\", channels, "
        "\"recordingSettings\", \"recordingSchedulesV2\", \"videoCodec\", \"recordingPath\") VALUES ('" +
        camera.id + "', '" + camera.mac + "', '" + camera.id +
        "', true, false, false, '[{\"id\": 0, \"enabled\": true}]', $j$" + settings + "$j$, '[]', 'h264', '" + video_ +
        "')");
  }
  void InsertRow(const std::string& id, const Camera& camera, const std::string& path, int64_t start) {
    const fs::path p(path);
    Insert("INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", "
           "\"type\", \"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") VALUES ('" +
           id + "', false, false, false, '" + camera.id + "', 0, 'rotating', '" + p.filename().string() + "', '" +
           p.parent_path().string() + "', " + std::to_string(kFileSize) + ", " + std::to_string(start) + ", " +
           std::to_string(start + 9000) + ", '" + camera.mac + "')");
  }
  // The recording rows of the fed cameras by path.
  std::map<std::string, Row> Rows() {
    std::map<std::string, Row> rows;
    for (const auto& row : cluster_->Query(
             "SELECT \"folder\" || '/' || \"file\", \"cameraId\", \"start\", \"end\" FROM \"recordingFiles\" "
             "WHERE NOT COALESCE(\"free\", false) AND \"cameraId\" IN ('A', 'B')")) {
      rows[*row[0]] = Row{*row[1], std::stoll(*row[2]), std::stoll(*row[3])};
    }
    return rows;
  }
  bool RowExists(const std::string& id) {
    return !cluster_->Query("SELECT 1 FROM \"recordingFiles\" WHERE \"id\" = '" + id + "'").empty();
  }

  std::map<std::string, std::optional<std::string>> Environment(int64_t frozen_at) {
    return {{"KWEL_VDK_LOG_PATH", dir_.File("logs/vdk")},
            {"KWEL_VDK_JSON_DB_PATH", dir_.File("jsonDb")},
            {"KWEL_VDK_TMPFS_PATH", chunks_->Path()},
            {"KWEL_VDK_FS_ROOT_PATH", root_},
            {"KWEL_VDK_VIDEO_PATH", std::nullopt},
            {"KWEL_VDK_DISK_CAPACITY", std::nullopt},
            {"KWEL_VDK_DISK_AVAILABLE", std::nullopt},
            // No HDD: recording would be off; these figures are the test's.
            {"KWEL_VDK_RECORDING_DISABLED", "false"},
            {"KWEL_VDK_RECORDING_MOTION_ONLY", "false"},
            {"KWEL_VDK_SERVER_ADDRESS", address_},
            {"KWEL_VDK_DB_CONN", cluster_->Conn()},
            {"KWEL_VDK_FILE_SIZE", std::to_string(kFileSize)},
            {"KWEL_VDK_FREEZE_TIME_AT", std::to_string(frozen_at)},
            {"KWEL_VDK_END_TS_UPDATE_INTERVAL", "1"},
            {"KWEL_VDK_NUM_REQ_HANDLERS", "2"},
            {"KWEL_VDK_NUM_HTH_HANDLERS", "2"},
            {"KWEL_VDK_NUM_DB_RESTORE_THREADS", "1"}};
  }
  std::string Log() const { return dir_.File("logs/vdk.00.log"); }
  std::string Tail() const {
    const std::string text = ReadText(Log());
    return text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
  }
  size_t CountInLogs(const std::string& needle) const { return vdktest::CountInMainLogs(dir_.File("logs"), needle); }

  int64_t Available() const { return static_cast<int64_t>(fs::space(volume_->MountPoint()).available); }
  // Grows the filler beside the video folder until about `leave` bytes of
  // the volume stay available.
  void Fill(int64_t leave) {
    const std::string path = root_ + "/data/filler";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const int64_t grow = Available() - leave;
    ASSERT_GT(grow, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(st.st_size + grow)), 0) << std::strerror(errno);
    ::close(fd);
  }
  // The chunk ends each camera id's appends announced.
  static std::map<std::string, std::set<int64_t>> Landed(const std::vector<NotificationClient::Response>& messages) {
    std::map<std::string, std::set<int64_t>> landed;
    for (const auto& message : messages) {
      if (!message.has_changed_recording()) continue;
      for (const auto& file : message.changed_recording().content()) {
        if (!file.is_recycled()) landed[file.camera_id()].insert(static_cast<int64_t>(file.end_timestamp_wc()));
      }
    }
    return landed;
  }
  // The lost-recording intervals reported per camera id.
  static std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> Lost(
      const std::vector<NotificationClient::Response>& messages) {
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> lost;
    for (const auto& message : messages) {
      if (!message.has_lost_recording_notification()) continue;
      for (const auto& interval : message.lost_recording_notification().recordings()) {
        lost[interval.camera_id()].emplace_back(interval.start_timestamp_wc(), interval.end_timestamp_wc());
      }
    }
    return lost;
  }
  void StartRecorder(int64_t frozen_at) {
    vdk_ = std::make_unique<vdktest::VdkProcess>(std::vector<std::string>{"--config", dir_.File("vdk.json")},
                                                 Environment(frozen_at), dir_.Path());
    feeder_ = std::make_unique<feeder::Feeder>(address_);
    ASSERT_TRUE(vdktest::WaitForFileText(Log(), "Startup is successful", kGuard)) << Tail();
    ASSERT_TRUE(vdktest::WaitForFileText(Log(), "Main volume: " + video_, 0ms)) << Tail();
    tail_ = std::make_unique<LogTail>(Log());
    tail_->Next();
  }

  // What the main log gained since the last call, its recycling lines
  // tracked.
  std::string Added() {
    const std::string text = tail_->Next();
    recycling_.Track(text);
    return text;
  }
  // One chunk of each camera (their bytes added to fed); waits until the
  // round is recorded, or a segment was put back for another attempt.
  void SendRound(int round, std::vector<std::unique_ptr<feeder::ChunkWriter>>& writers,
                 std::map<std::string, std::vector<FedChunk>>& sent, int64_t& fed, bool& put_back) {
    std::vector<std::string> paths;
    for (size_t c = 0; c < std::size(kCameras); ++c) {
      const FedChunk chunk = writers[c]->Next();
      fed += static_cast<int64_t>(fs::file_size(chunk.path));
      const grpc::Status status = Send(kCameras[c], chunk);
      ASSERT_TRUE(status.ok()) << round << ": " << status.error_message();
      paths.push_back(chunk.path);
      sent[kCameras[c].mac].push_back(chunk);
    }
    std::string added;
    ASSERT_TRUE(Eventually([&] {
      added += Added();
      if (added.find("Didn't record segment") != std::string::npos) return true;
      return std::none_of(paths.begin(), paths.end(), Exists);
    }, kGuard)) << round << Tail();
    put_back = added.find("Didn't record segment") != std::string::npos;
  }
  // Service time runs far faster here than for a console, where a file is
  // recycled well within a second of chunks: the clock moves on only once
  // the recycles and removals scheduled so far are done, or a busy machine
  // would stretch them over many seconds of service time and the refusals
  // with them.
  void WaitForRecycling(int round) {
    ASSERT_TRUE(Eventually([&] {
      Added();
      return recycling_.InFlight().empty();
    }, kGuard)) << round << " recycling in flight: " << *recycling_.InFlight().begin() << ", its end logged "
                << CountInLogs("Erased " + *recycling_.InFlight().begin() + " from") << " times\n"
                << Tail();
  }

  // Moves the frozen service clock; the housekeeper runs what became due.
  void SetTime(int64_t ms) {
    const grpc::Status status = vdktest::FreezeServiceTime(feeder_->Channel(), ms);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  grpc::Status Send(const Camera& camera, const FedChunk& chunk) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      const grpc::Status status = feeder_->Send(feeder::MakeRequest(camera.id, 0, chunk, sequence_++));
      if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || std::chrono::steady_clock::now() > until) {
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  kwel::testsupport::TempDir dir_;
  std::string root_;
  std::string video_;
  std::string address_;
  std::unique_ptr<qv::test::OwnLoopVolume> volume_;
  std::unique_ptr<kwel::testsupport::TempDir> chunks_;
  std::unique_ptr<vdktest::OwnCluster> cluster_;
  std::unique_ptr<vdktest::VdkProcess> vdk_;
  std::unique_ptr<feeder::Feeder> feeder_;
  std::unique_ptr<LogTail> tail_;  // the main log from the start-up on
  RecyclingTracker recycling_;
  uint64_t sequence_ = 0;
};

TEST_F(VdkRecyclingTest, AFullVolumeRecyclesItsOldestFilesWhileTwoCamerasRecord) {
  const int64_t t0 = GetTimeMillis() / 1000 * 1000;
  feeder::H264Source source(dir_.Path(), 10, 10, kBitrate);
  ASSERT_TRUE(source.Ok()) << source.Error();
  int64_t chunk_bytes = 0;
  {
    kwel::testsupport::TempDir probe;
    chunk_bytes = static_cast<int64_t>(fs::file_size(feeder::ChunkWriter(source, probe.Path(), "probe", 0, t0).Next().path));
  }

  // The filler leaves the recycle limit plus about 200 MiB available.
  const fs::space_info space = fs::space(volume_->MountPoint());
  const auto keep = static_cast<int64_t>(qv::KeepFreeBytes(qv::DefaultKeepFreeTable(), space.capacity));
  const int64_t limit = keep + kRecycleFiles * kFileSize;
  ASSERT_EQ(keep, int64_t{16} << 30);
  ASSERT_NO_FATAL_FAILURE(Fill(limit + static_cast<int64_t>(kAboveLimit)));
  const auto available = [&] { return Available(); };
  const int64_t above_limit = available() - limit;
  ASSERT_GT(above_limit, static_cast<int64_t>(kAboveLimit) - (int64_t{2} << 20));

  // Rounds of one chunk per camera, each followed by one second of service
  // time, until twice the space above the keep-free limit went through the
  // volume. After a quarter more than once, the clock steps on to the hour
  // after the start, when the hourly retention pass is due (the chunks then
  // lag the clock by less than the hour the recorder accepts).
  const int64_t fill = above_limit + kRecycleFiles * kFileSize;
  const int64_t step_round = fill * 5 / 4 / (2 * chunk_bytes) + 1;
  const int64_t step_to = t0 + kHour + 1000;
  const int64_t retention_ms = step_to - (t0 + step_round * 1000) + kKeptBeforeStep;
  Insert("INSERT INTO nvrs (id) VALUES ('nvr')");
  const std::string retention =
      "{\"mode\": \"always\", \"retentionDurationMs\": " + std::to_string(retention_ms) + "}";
  for (const Camera& camera : kCameras) InsertCamera(camera, retention);
  InsertCamera(kSentinelCamera, "{\"mode\": \"always\"}");

  // Sentinels: a file beside the video folder; links inside it to a file
  // outside the volume, with rows older than any recording, more of them
  // than the files recycled in a round; a row, oldest of all, whose folder
  // lies outside the volume.
  kwel::testsupport::TempDir outside("/tmp");
  const std::string beside = root_ + "/data/orvia-vantor/" + kSentinelCamera.mac + "_0_rotating_1.tzr";
  const std::string target = outside.File(kSentinelCamera.mac + "_0_rotating_" + std::to_string(t0 - 50 * kHour) +
                                          ".tzr");
  const std::string link = video_ + "/2020/01/01/" + kSentinelCamera.mac + "_0_rotating_" +
                           std::to_string(t0 - 40 * kHour) + ".tzr";
  const std::string beside_bytes = Pattern(65536, 'b');
  const std::string target_bytes = Pattern(65536, 't');
  std::ofstream(beside, std::ios::binary) << beside_bytes;
  std::ofstream(target, std::ios::binary) << target_bytes;
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
  InsertRow("sentinel-outside", kSentinelCamera, target, t0 - 50 * kHour);
  InsertRow("sentinel-link", kSentinelCamera, link, t0 - 40 * kHour);
  std::vector<std::string> more_links;
  for (int i = 1; i <= kRecycleFiles; ++i) {
    more_links.push_back(video_ + "/2020/01/01/" + kSentinelCamera.mac + "_0_rotating_" +
                         std::to_string(t0 - 40 * kHour + i * 60000) + ".tzr");
    fs::create_symlink(target, more_links.back());
    InsertRow("sentinel-link-" + std::to_string(i), kSentinelCamera, more_links.back(), t0 - 40 * kHour + i * 60000);
  }

  std::vector<std::unique_ptr<feeder::ChunkWriter>> writers;
  for (const Camera& camera : kCameras) {
    writers.push_back(std::make_unique<feeder::ChunkWriter>(source, chunks_->Path(), camera.mac, 0, t0));
  }

  ASSERT_NO_FATAL_FAILURE(StartRecorder(t0));
  vdktest::NotificationClient notifications(feeder_->Stub(), rec::NotificationsRequest());

  int64_t now = t0;
  int64_t fed = 0;
  int64_t lowest_available = available();
  std::map<std::string, Row> seen;  // every recording row sampled, last state
  std::map<std::string, std::vector<FedChunk>> sent;
  bool stepped = false;
  std::map<std::string, int64_t> expire;  // per MAC, from the retention step
  std::map<std::string, Row> before_step;
  for (int round = 0; fed < 2 * fill; ++round) {
    bool put_back = false;
    ASSERT_NO_FATAL_FAILURE(SendRound(round, writers, sent, fed, put_back));
    ASSERT_NO_FATAL_FAILURE(WaitForRecycling(round));
    now += 1000;
    SetTime(now);
    lowest_available = std::min(lowest_available, available());
    for (const auto& [path, row] : Rows()) seen[path] = row;

    if (round + 1 == step_round) {
      stepped = true;
      ASSERT_GT(CountInLogs("Successfully recycled to"), 0u) << "the disk filled once";
      // The hourly pass deletes what ended more than 40 s before the step,
      // one camera now and the next 2000 ms later.
      before_step = Rows();
      now = step_to;
      SetTime(now);
      now += kCameraDelay;
      SetTime(now);
      // (The pass at the start logged its own lines, with expiries before
      // the first recording.)
      const std::regex line(R"(Doing retention based recycling for HQ (\w+) expire_ts=(\d+))");
      ASSERT_TRUE(Eventually([&] {
        const std::string text = vdktest::MainLogsText(dir_.File("logs"));
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
          const int64_t at = std::stoll((*it)[2].str());
          if (at > t0) expire[(*it)[1].str()] = at;
        }
        return expire.size() == std::size(kCameras);
      }, kGuard)) << Tail();
      for (const Camera& camera : kCameras) {
        EXPECT_GE(expire[camera.mac], now - kCameraDelay - retention_ms) << camera.mac;
        EXPECT_LE(expire[camera.mac], now - retention_ms) << camera.mac;
      }
      const auto expired = [&](const Row& row) {
        const std::string& mac = row.camera == "A" ? kCameras[0].mac : kCameras[1].mac;
        return row.end <= expire[mac];
      };
      ASSERT_TRUE(Eventually([&] {
        const auto rows = Rows();
        return std::none_of(rows.begin(), rows.end(), [&](const auto& entry) { return expired(entry.second); });
      }, kGuard)) << Tail();
      // Only what retention made old went.
      const auto after = Rows();
      size_t gone = 0;
      for (const auto& [path, row] : before_step) {
        if (expired(row)) {
          ++gone;
        } else {
          EXPECT_EQ(after.count(path), 1u) << path << " end=" << row.end;
        }
      }
      EXPECT_GT(gone, 0u);
      for (const auto& [path, row] : after) seen[path] = row;
    }
  }
  ASSERT_TRUE(stepped);
  // A minute more sends the lost recordings.
  now += 61000;
  SetTime(now);

  // The volume kept its keep-free space (a file may be made just above the
  // limit, and the file system's own blocks for it - extents, directories -
  // come on top) and recycled its oldest files: whatever went ended no later
  // than anything that stayed.
  EXPECT_GE(lowest_available, keep - kFileSize - (int64_t{1} << 20));
  // The pool gave the files for at least the second fill.
  EXPECT_GE(CountInLogs("Allocated new file, file_id="), static_cast<size_t>(fill / kFileSize));
  const auto present = Rows();
  int64_t newest_gone = 0;
  int64_t oldest_present = std::numeric_limits<int64_t>::max();
  for (const auto& [path, row] : seen) {
    if (present.count(path) == 0) newest_gone = std::max(newest_gone, row.end);
  }
  for (const auto& [path, row] : present) oldest_present = std::min(oldest_present, row.end);
  EXPECT_LE(newest_gone, oldest_present);
  EXPECT_EQ(CountInLogs("Recycling on an active file"), 0u);
  EXPECT_EQ(CountInLogs("Removing an active file"), 0u);

  // Every chunk landed in a container file, or was dropped after a refused
  // allocation and reported lost; a refusal lasted no longer than one
  // recycling period (one chunk of each camera a second of service time).
  std::map<std::string, std::set<int64_t>> landed;  // per camera id, chunk ends
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> lost;
  const auto collect = [&] {
    const auto messages = notifications.Messages();
    landed = Landed(messages);
    lost = Lost(messages);
  };
  const auto reported_lost = [&](const std::string& camera_id, const FedChunk& chunk) {
    const auto& intervals = lost[camera_id];
    return std::any_of(intervals.begin(), intervals.end(), [&](const auto& interval) {
      return interval.first <= chunk.start && chunk.end <= interval.second;
    });
  };
  // Waits for the last appends and, after a refusal, the lost report.
  EXPECT_TRUE(Eventually([&] {
    collect();
    for (const Camera& camera : kCameras) {
      for (const FedChunk& chunk : sent[camera.mac]) {
        if (landed[camera.id].count(chunk.end) == 0 && !reported_lost(camera.id, chunk)) return false;
      }
    }
    return true;
  }, kGuard));
  collect();
  for (const Camera& camera : kCameras) {
    SCOPED_TRACE(camera.id);
    const auto& chunks = sent[camera.mac];
    ASSERT_FALSE(chunks.empty());
    int run = 0;
    for (const FedChunk& chunk : chunks) {
      if (landed[camera.id].count(chunk.end) != 0) {
        run = 0;
        continue;
      }
      ++run;
      EXPECT_LE(run, kSpaceCheckPeriod / 1000) << "chunk " << chunk.start;
      EXPECT_TRUE(reported_lost(camera.id, chunk)) << "chunk " << chunk.start << " neither landed nor reported lost";
    }
    EXPECT_EQ(landed[camera.id].count(chunks.back().end), 1u);
  }

  // The sentinels are untouched.
  EXPECT_EQ(ReadText(beside), beside_bytes);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(ReadText(target), target_bytes);
  EXPECT_TRUE(RowExists("sentinel-outside"));
  EXPECT_TRUE(RowExists("sentinel-link"));
  // Each refused row was met at most once (its line may have been rotated
  // away since), then left out of the candidates.
  EXPECT_LE(CountInLogs("Not scheduling recycling of " + link + " id=sentinel-link,"), 1u);
  for (size_t i = 0; i < more_links.size(); ++i) {
    const std::string id = "sentinel-link-" + std::to_string(i + 1);
    EXPECT_TRUE(fs::is_symlink(more_links[i])) << id;
    EXPECT_TRUE(RowExists(id));
    EXPECT_LE(CountInLogs("Not scheduling recycling of " + more_links[i] + " id=" + id + ","), 1u);
  }

  vdk_->Signal(SIGTERM);
  EXPECT_EQ(vdk_->Wait(), 0) << Tail();
}

// Another program takes the volume's room past the keep-free limit in one
// step, just after a space check, with chunks large enough that every chunk
// needs a file of its own. The allocations are refused at once; a refused
// segment is tried again with the camera's next chunks, five times, well
// before the next periodic check, so recycling has to start from the
// refusal for the chunks to be recorded. Old recordings make the room: no
// chunk may be lost.
TEST_F(VdkRecyclingTest, AFillerRaisedPastKeepFreeInOneStepLosesNoChunk) {
  const int64_t t0 = GetTimeMillis() / 1000 * 1000;
  // About 5 MB a chunk: two do not fit into one file.
  feeder::H264Source source(dir_.Path(), 10, 10, 5 * kBitrate);
  ASSERT_TRUE(source.Ok()) << source.Error();
  const fs::space_info space = fs::space(volume_->MountPoint());
  const auto keep = static_cast<int64_t>(qv::KeepFreeBytes(qv::DefaultKeepFreeTable(), space.capacity));
  const int64_t limit = keep + kRecycleFiles * kFileSize;
  constexpr int kRoundsBefore = 10;
  constexpr int kRoundsAfter = 20;
  // Room for the rounds before the step without any recycling.
  ASSERT_NO_FATAL_FAILURE(Fill(limit + (2 * kRoundsBefore + 8) * kFileSize));

  Insert("INSERT INTO nvrs (id) VALUES ('nvr')");
  for (const Camera& camera : kCameras) InsertCamera(camera, "{\"mode\": \"always\"}");
  std::vector<std::unique_ptr<feeder::ChunkWriter>> writers;
  for (const Camera& camera : kCameras) {
    writers.push_back(std::make_unique<feeder::ChunkWriter>(source, chunks_->Path(), camera.mac, 0, t0));
  }
  ASSERT_NO_FATAL_FAILURE(StartRecorder(t0));
  NotificationClient notifications(feeder_->Stub(), rec::NotificationsRequest());

  int64_t now = t0;
  int64_t fed = 0;
  std::map<std::string, std::vector<FedChunk>> sent;
  int refused_rounds = 0;
  // A segment put back waits for its camera's next chunk, so the run ends
  // on a round recorded at once, or ten rounds later.
  bool refused = false;
  for (int round = 0; round < kRoundsBefore + kRoundsAfter || (refused && round < kRoundsBefore + kRoundsAfter + 10);
       ++round) {
    if (round == kRoundsBefore) {
      // The first periodic check ran at 10 s, with the last round's clock
      // step; the next is due at 20 s, ten rounds on. The step comes now.
      ASSERT_TRUE(vdktest::WaitForFileText(Log(), "Housekeeper::RecycleFiles Recycle files done in", kGuard))
          << Tail();
      ASSERT_EQ(CountInLogs("Housekeeper::RecycleFiles Recycle files done in"), 1u);
      ASSERT_EQ(CountInLogs("FileManager::RecycleFiles spaceToRecycle="), 0u) << "recycled before the step";
      ASSERT_NO_FATAL_FAILURE(Fill(keep - 2 * kFileSize));
    }
    ASSERT_NO_FATAL_FAILURE(SendRound(round, writers, sent, fed, refused));
    if (refused) {
      ++refused_rounds;
      // The camera's next chunk comes a second later: recycling that starts
      // from the refusal has its room by then (a pass that does not start
      // leaves the wait without it).
      Eventually([&] {
        Added();
        if (!recycling_.InFlight().empty()) return false;
        std::error_code error;
        return Available() >= keep || !fs::is_empty(video_ + "/pool", error);
      }, 5s);
    }
    ASSERT_NO_FATAL_FAILURE(WaitForRecycling(round));
    now += 1000;
    SetTime(now);
  }
  // The step met refused allocations.
  EXPECT_GT(refused_rounds, 0);
  std::cerr << refused_rounds << " rounds with a segment put back\n";
  EXPECT_GT(CountInLogs("Out of disk space, allocation is not possible at "), 0u);

  // Every chunk was recorded: none waits in the chunk area any more, each
  // appears in a container file's announced end.
  std::string waiting;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [mac, chunks] : sent) {
      for (const FedChunk& chunk : chunks) {
        if (Exists(chunk.path)) {
          waiting = chunk.path;
          return false;
        }
      }
    }
    return true;
  }, 20s)) << waiting << " still waits\n" << Tail();
  std::map<std::string, std::set<int64_t>> landed;
  const auto all_landed = [&] {
    landed = Landed(notifications.Messages());
    for (const Camera& camera : kCameras) {
      for (const FedChunk& chunk : sent[camera.mac]) {
        if (landed[camera.id].count(chunk.end) == 0) return false;
      }
    }
    return true;
  };
  Eventually(all_landed, 10s);
  for (const Camera& camera : kCameras) {
    SCOPED_TRACE(camera.id);
    for (const FedChunk& chunk : sent[camera.mac]) {
      EXPECT_EQ(landed[camera.id].count(chunk.end), 1u) << "chunk " << chunk.start << " lost";
    }
  }
  EXPECT_EQ(CountInLogs("Dropping the segment"), 0u);

  vdk_->Signal(SIGTERM);
  EXPECT_EQ(vdk_->Wait(), 0) << Tail();
}

}  // namespace
}  // namespace qv::vdk
