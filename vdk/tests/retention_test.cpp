// Retention and space recycling on the recorder as its service thread
// builds it (the start-up harness: scratch database, the ext4 test volume,
// real heavy-task handlers), under a frozen service clock: recordings of HQ
// and LQ from 40 days back to now, the cameras' retentions from the
// database, the pass that the first camera refresh starts, the next camera
// 2000 ms later, and the hourly trigger after the clock moved on; and a
// volume short of space (its free space the capacity minus the bytes of its
// files) recycling its oldest files with sentinels beside and outside it,
// once as it is and once while new files keep being taken from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/filemanager.h"
#include "support/filemanagertesting.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/startupharness.h"
#include "support/tempdir.h"
#include "vdk/housekeeper.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using vdktest::StartupHarness;

constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1700000000000;  // ms, the frozen service clock
constexpr int64_t kFileSize = 1048576;

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RetentionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    StartupHarness::InitServiceOnce();
  }
  void SetUp() override {
    test::InstallLogCapture();
    SetTime(kT0 * 1000000, true);
    harness_ = std::make_unique<StartupHarness>("vdk_retention");
    if (harness_->Unavailable()) GTEST_SKIP() << "no ext4 test volume: " << harness_->WhyNot();
    ASSERT_TRUE(harness_->StorageOk());
    scratch_ = std::make_unique<kwel::testsupport::TempDir>("/dev/shm");
    test::ClearCapturedLines();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& record : kwel::testsupport::AllCapturedLog()) std::cerr << record.text << "\n";
    }
    harness_.reset();
    scratch_.reset();
    SetTime(0, false);
  }

  // One recording of each channel every two days from T0 - 40 d to T0.
  void Recordings(const std::string& camera_id, const std::string& mac) {
    for (int64_t start = kT0 - 40 * kDay; start <= kT0 - 10000; start += 2 * kDay) {
      for (int channel : {0, 2}) {
        const std::string path = harness_->VideoPath() + "/2023/11/14/" + mac + "_" + std::to_string(channel) +
                                 "_rotating_" + std::to_string(start) + ".tzr";
        ASSERT_TRUE(test::MakeRecording(path, scratch_->Path(), start, kFileSize));
        test::RowSpec row;
        row.id = "r" + std::to_string(rows_++);
        row.path = path;
        row.channel = channel;
        row.camera_id = camera_id;
        row.mac = mac;
        row.start = start;
        row.end = start + 9033;
        test::InsertRow(row, harness_->DatabaseName());
      }
    }
  }
  std::string Recording(const std::string& dir, const std::string& camera_id, const std::string& mac, int64_t start,
                        bool with_row) {
    const std::string path = dir + "/" + mac + "_0_rotating_" + std::to_string(start) + ".tzr";
    EXPECT_TRUE(test::MakeRecording(path, scratch_->Path(), start, kFileSize));
    if (with_row) {
      test::RowSpec row;
      row.id = "r" + std::to_string(rows_++);
      row.path = path;
      row.camera_id = camera_id;
      row.mac = mac;
      row.start = start;
      row.end = start + 9033;
      test::InsertRow(row, harness_->DatabaseName());
    }
    return path;
  }
  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Bytes of the regular files below the volume's directory.
  static uint64_t UsedBytes(const std::string& dir) {
    uint64_t bytes = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error)) bytes += it->file_size(error);
    }
    return bytes;
  }
  // Starts of the camera's recording rows on a channel, oldest first.
  std::vector<int64_t> Starts(const std::string& camera_id, int channel) {
    std::vector<int64_t> starts;
    for (const auto& row : harness_->Query("SELECT start FROM \"recordingFiles\" WHERE \"cameraId\" = '" + camera_id +
                                           "' AND channel = " + std::to_string(channel) +
                                           " AND NOT free ORDER BY start")) {
      starts.push_back(std::stoll(*row.at(0)));
    }
    return starts;
  }
  static std::string Settings(int64_t hq, int64_t lq) {
    return "{\"retentionDurationMs\": " + std::to_string(hq) + ", \"retentionDurationLQMs\": " + std::to_string(lq) +
           "}";
  }
  // Sentinels of a volume short of space: a recording beside the video
  // folder; a link inside it to a recording outside, with a row older than
  // any; a row, oldest of all, whose folder lies outside the volume.
  struct Sentinels {
    std::string beside, target, link;
    std::string beside_bytes, target_bytes;
  };
  Sentinels MakeSentinels(const std::string& day, const std::string& outside) {
    Sentinels sentinels;
    sentinels.beside =
        Recording(harness_->VideoPath() + "/..", "cam-a", "AABBCCDDEE01", kT0 - 100 * 3600000, false);
    sentinels.target = Recording(outside, "cam-a", "AABBCCDDEE01", kT0 - 50 * 3600000, true);
    sentinels.link = day + "/AABBCCDDEE01_0_rotating_" + std::to_string(kT0 - 40 * 3600000) + ".tzr";
    std::filesystem::create_directories(day);
    std::filesystem::create_symlink(sentinels.target, sentinels.link);
    test::RowSpec linked;
    linked.id = "linked";
    linked.path = sentinels.link;
    linked.camera_id = "cam-a";
    linked.mac = "AABBCCDDEE01";
    linked.start = kT0 - 40 * 3600000;
    linked.end = linked.start + 9033;
    test::InsertRow(linked, harness_->DatabaseName());
    sentinels.beside_bytes = Bytes(sentinels.beside);
    sentinels.target_bytes = Bytes(sentinels.target);
    return sentinels;
  }
  void ExpectUntouched(const Sentinels& sentinels) {
    EXPECT_TRUE(std::filesystem::is_symlink(sentinels.link));
    EXPECT_EQ(Bytes(sentinels.beside), sentinels.beside_bytes);
    EXPECT_EQ(Bytes(sentinels.target), sentinels.target_bytes);
  }
  // A space check of the housekeeper, after the jobs of the one before.
  void Check() {
    Advance(10000);
    ASSERT_TRUE(WaitFor([&] { return harness_->Dispatcher().GetTotalQueueSize() == 0; }));
  }
  Housekeeper& Hk() { return *harness_->Dispatcher().GetHousekeeper(); }
  // Moves the service clock and waits until the housekeeper ran what
  // became due.
  void Advance(int64_t ms) {
    now_ += ms;
    Hk().SetTime(now_ * 1000000, true);
    ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(Hk(), [] {}));
  }

  std::unique_ptr<StartupHarness> harness_;
  std::unique_ptr<kwel::testsupport::TempDir> scratch_;
  int rows_ = 0;
  int64_t now_ = kT0;
};

TEST_F(RetentionTest, OldRecordingsGoCameraByCameraAndTheHourlyTriggerFollowsTheClock) {
  harness_->InsertNvr();
  harness_->InsertCamera("cam-a", "AABBCCDDEE01", Settings(7 * kDay, 30 * kDay));
  harness_->InsertCamera("cam-b", "AABBCCDDEE02", Settings(7 * kDay, 30 * kDay));
  Recordings("cam-a", "AABBCCDDEE01");
  Recordings("cam-b", "AABBCCDDEE02");
  const size_t per_channel = Starts("cam-a", 0).size();
  ASSERT_EQ(per_channel, 20u);

  harness_->Start();
  ASSERT_TRUE(harness_->Observer().WaitFor(ServiceState::OPERATIONAL));
  // The first refresh sees two new cameras and starts the pass: the first
  // camera now, with its two jobs.
  ASSERT_TRUE(test::WaitForCapturedLine("Retention settings changed, rerun the retention recycling", 60s));
  const auto all_gone_before = [&](const std::string& camera, int channel, int64_t limit) {
    return WaitFor([&] {
      const auto starts = Starts(camera, channel);
      return !starts.empty() && starts.front() >= limit;
    });
  };
  EXPECT_TRUE(all_gone_before("cam-a", 0, kT0 - 7 * kDay));
  EXPECT_TRUE(all_gone_before("cam-a", 2, kT0 - 30 * kDay));
  EXPECT_EQ(test::CountCapturedLines("Doing retention based recycling for LQ+HQ AABBCCDDEE01 expire_ts=" +
                                     DateTimeToString(kT0 - 30 * kDay, true, false, true)),
            1u);
  EXPECT_EQ(test::CountCapturedLines("Doing retention based recycling for HQ AABBCCDDEE01 expire_ts=" +
                                     std::to_string(kT0 - 7 * kDay)),
            1u);
  // The second camera waits for 2000 ms of service time.
  EXPECT_EQ(test::CountCapturedLines("Doing retention based recycling for LQ+HQ AABBCCDDEE02"), 0u);
  EXPECT_EQ(Starts("cam-b", 0).size(), per_channel);
  Advance(2000);
  EXPECT_TRUE(all_gone_before("cam-b", 0, kT0 - 7 * kDay));
  EXPECT_TRUE(all_gone_before("cam-b", 2, kT0 - 30 * kDay));

  // LQ between 30 and 7 days stays; HQ only within 7 days; nothing older
  // than 30 days.
  for (const char* camera : {"cam-a", "cam-b"}) {
    SCOPED_TRACE(camera);
    const auto hq = Starts(camera, 0);
    const auto lq = Starts(camera, 2);
    ASSERT_FALSE(hq.empty());
    ASSERT_FALSE(lq.empty());
    EXPECT_GE(hq.front(), kT0 - 7 * kDay);
    EXPECT_GE(lq.front(), kT0 - 30 * kDay);
    EXPECT_LT(lq.front(), kT0 - 26 * kDay);
    EXPECT_EQ(hq.back(), lq.back());
  }

  // Three days later the hourly trigger has run: HQ older than T0 - 4 d and
  // everything older than T0 - 27 d goes, LQ between stays.
  Advance(3 * kDay);
  Advance(2000);
  for (const char* camera : {"cam-a", "cam-b"}) {
    SCOPED_TRACE(camera);
    EXPECT_TRUE(all_gone_before(camera, 0, kT0 - 4 * kDay));
    EXPECT_TRUE(all_gone_before(camera, 2, kT0 - 27 * kDay));
    EXPECT_LT(Starts(camera, 2).front(), kT0 - 20 * kDay);
  }
}

TEST_F(RetentionTest, ACameraWithoutRetentionNeverHoldsUpTheNext) {
  harness_->InsertNvr();
  harness_->InsertCamera("cam-a", "AABBCCDDEE01", Settings(-1, -1));
  harness_->InsertCamera("cam-b", "AABBCCDDEE02", Settings(7 * kDay, -1));
  Recordings("cam-a", "AABBCCDDEE01");
  Recordings("cam-b", "AABBCCDDEE02");
  harness_->Start();
  ASSERT_TRUE(harness_->Observer().WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(test::WaitForCapturedLine("Retention settings changed, rerun the retention recycling", 60s));
  // HQ 7 d without LQ: one HQ job, the LQ channel keeps everything.
  EXPECT_TRUE(WaitFor([&] { return Starts("cam-b", 0).front() >= kT0 - 7 * kDay; }));
  EXPECT_EQ(test::CountCapturedLines("Doing retention based recycling for LQ+HQ"), 0u);
  EXPECT_EQ(Starts("cam-b", 2).size(), 20u);
  EXPECT_EQ(Starts("cam-a", 0).size(), 20u);
}

TEST_F(RetentionTest, AVolumeShortOfSpaceRecyclesItsOldestFilesAndNothingElse) {
  harness_->InsertNvr();
  harness_->InsertCamera("cam-a", "AABBCCDDEE01", Settings(-1, -1));
  const std::string day = harness_->VideoPath() + "/2023/11/14";
  for (int i = 0; i < 10; ++i) Recording(day, "cam-a", "AABBCCDDEE01", kT0 - (10 - i) * 3600000, true);
  kwel::testsupport::TempDir outside("/tmp");
  const Sentinels sentinels = MakeSentinels(day, outside.Path());
  ASSERT_EQ(Starts("cam-a", 0).size(), 12u);

  harness_->Start();
  ASSERT_TRUE(harness_->Observer().WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(test::WaitForCapturedLine("Startup is successful", 60s));
  // The rows the start-up kept for files on the volume.
  std::vector<int64_t> recordings;
  for (int i = 0; i < 10; ++i) recordings.push_back(kT0 - (10 - i) * 3600000);

  // Free space is the capacity less what the volume's files take; 3.5 MiB
  // more must come back into the pool.
  VolumeInfo& main = harness_->Storage().Main();
  const uint64_t capacity = 1ull << 30;
  const uint64_t available = capacity - UsedBytes(main.mount);
  main.keep_free_limit = 1;
  main.recycle_limit = static_cast<int64_t>(available + 3 * kFileSize + kFileSize / 2);
  harness_->Storage().SetHddSpace(capacity, available);
  // A check every 10000 ms of service time, each after the jobs of the one
  // before have ended, until the pool holds enough.
  const auto free_rows = [&] {
    return *harness_->Query("SELECT count(*) FROM \"recordingFiles\" WHERE free").at(0).at(0);
  };
  for (int round = 0; round < 5 && free_rows() != "4"; ++round) Check();
  ASSERT_EQ(free_rows(), "4");
  // The four oldest recordings went; the newer stay. The link, oldest of the
  // volume's rows, is no recording file and is left alone, as is the row
  // whose folder lies outside the volume.
  const auto recording_starts = [&] {
    auto starts = Starts("cam-a", 0);
    starts.erase(std::remove_if(starts.begin(), starts.end(), [&](int64_t s) { return s < recordings.front(); }),
                 starts.end());
    return starts;
  };
  EXPECT_EQ(recording_starts(), std::vector<int64_t>(recordings.begin() + 4, recordings.end()));
  ExpectUntouched(sentinels);
  EXPECT_EQ(test::CountCapturedLines("Recycling on an active file"), 0u);
  // Enough in the pool now: the next checks recycle nothing more.
  Check();
  Check();
  EXPECT_EQ(recording_starts(), std::vector<int64_t>(recordings.begin() + 4, recordings.end()));
  EXPECT_EQ(free_rows(), "4");
}

// Recording goes on while the volume recycles: two new files every 10000 ms
// of service time, taken as a stream takes them (the pool first, else a new
// file while the keep-free limit allows), the free space always the
// capacity less the bytes of the volume's files. The volume fills and then
// keeps going on its pool: no allocation is refused, the keep-free space
// holds, whatever goes is older than whatever stays, the sentinels stay.
TEST_F(RetentionTest, RecordingGoesOnWhileTheVolumeRecyclesItsOldestFiles) {
  harness_->InsertNvr();
  harness_->InsertCamera("cam-a", "AABBCCDDEE01", Settings(-1, -1));
  const std::string day = harness_->VideoPath() + "/2023/11/14";
  for (int i = 0; i < 10; ++i) Recording(day, "cam-a", "AABBCCDDEE01", kT0 - (10 - i) * 3600000, true);
  kwel::testsupport::TempDir outside("/tmp");
  const Sentinels sentinels = MakeSentinels(day, outside.Path());
  harness_->Start();
  ASSERT_TRUE(harness_->Observer().WaitFor(ServiceState::OPERATIONAL));
  ASSERT_TRUE(test::WaitForCapturedLine("Startup is successful", 60s));

  VolumeInfo& main = harness_->Storage().Main();
  const uint64_t capacity = 1ull << 30;
  const auto available = [&] { return static_cast<int64_t>(capacity - UsedBytes(main.mount)); };
  const auto seam = [&] { harness_->Storage().SetHddSpace(capacity, static_cast<uint64_t>(available())); };
  // Room for six more files above the keep-free limit, four of them above
  // the recycle limit; four files a round.
  main.keep_free_limit = available() - 6 * kFileSize;
  main.recycle_limit = main.keep_free_limit + 4 * kFileSize;
  main.num_recycle_files = 4;
  const int64_t keep = main.keep_free_limit;

  qv::FileManager streams(std::make_shared<qv::Db>(harness_->Pool()), kFileSize, nullptr, nullptr);
  const qv::StreamInfo stream("cam-a", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "s0", "AABBCCDDEE01");
  // The recordings of the volume by path with their ends, as last seen.
  const auto rows = [&] {
    std::map<std::string, int64_t> found;
    for (const auto& row : harness_->Query("SELECT folder || '/' || file, \"end\" FROM \"recordingFiles\" "
                                           "WHERE NOT free AND \"cameraId\" = 'cam-a' AND start >= " +
                                           std::to_string(kT0 - 10 * 3600000))) {
      found[*row.at(0)] = std::stoll(*row.at(1));
    }
    return found;
  };
  std::map<std::string, int64_t> seen = rows();
  int refused = 0;
  int64_t lowest = available();
  for (int round = 0; round < 24; ++round) {
    for (int64_t offset : {0, 5000}) {
      seam();
      const qv::FileInfo file = streams.AllocateFile(stream, GetTimeNanos(), now_ + offset, false, "vol-main");
      if (file.path.empty()) ++refused;
      lowest = std::min(lowest, available());
    }
    seam();
    Check();
    for (const auto& [path, end] : rows()) seen[path] = end;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GE(lowest, keep - kFileSize);
  // 48 files on room for six: the pool gave most of them.
  EXPECT_GE(test::CountCapturedLines("Allocated new file, file_id="), 40u);
  const auto present = rows();
  int64_t newest_gone = 0;
  int64_t oldest_present = std::numeric_limits<int64_t>::max();
  for (const auto& [path, end] : seen) {
    if (present.count(path) == 0) newest_gone = std::max(newest_gone, end);
  }
  for (const auto& [path, end] : present) oldest_present = std::min(oldest_present, end);
  EXPECT_GT(newest_gone, kT0) << "files allocated here were recycled too";
  EXPECT_LE(newest_gone, oldest_present);
  ExpectUntouched(sentinels);
  EXPECT_EQ(*harness_->Query("SELECT count(*) FROM \"recordingFiles\" WHERE id = 'linked'").at(0).at(0), "1");
  EXPECT_EQ(test::CountCapturedLines("Recycling on an active file"), 0u);
}

}  // namespace
}  // namespace qv::vdk
