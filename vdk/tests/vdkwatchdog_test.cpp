// The vdk program under a PID-1 parent: the keepalives to the service
// manager, which a frozen service clock does not stop, and the watchdog that
// ends a recorder whose housekeeper hangs on a database server that stopped
// answering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "support/processtesting.h"
#include "support/tempdir.h"
#include "support/testapicalls.h"
#include "support/teststorage.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
using Clock = std::chrono::steady_clock;
using vdktest::ReadText;

constexpr std::chrono::seconds kGuard(120);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The functions of the crash record's stack frames that lie in the vdk
// program, by the memory map the record starts with.
std::string FunctionsInProgram(const std::string& record) {
  const std::string program = std::filesystem::canonical(VDK_BIN).string();
  struct Range {
    uint64_t begin, end, offset;
  };
  std::vector<Range> ranges;
  std::istringstream lines(record);
  std::string line;
  std::vector<uint64_t> frames;
  bool after_signal = false;
  while (std::getline(lines, line)) {
    if (line.rfind("sig:", 0) == 0) after_signal = true;
    if (after_signal && line.rfind("frm: 0x", 0) == 0) {
      frames.push_back(std::stoull(line.substr(7), nullptr, 16));
      continue;
    }
    unsigned long long begin = 0, end = 0, offset = 0;
    char perms[8] = {};
    char path[4096] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %4095s", &begin, &end, perms, &offset, path) == 5 &&
        program == path) {
      ranges.push_back({begin, end, offset});
    }
  }
  std::string addresses;
  for (const uint64_t frame : frames) {
    for (const Range& r : ranges) {
      if (frame >= r.begin && frame < r.end) {
        std::ostringstream hex;
        hex << " 0x" << std::hex << (frame - r.begin + r.offset);
        addresses += hex.str();
      }
    }
  }
  if (addresses.empty()) return "";
  const std::string out = std::filesystem::temp_directory_path() / ("frames_" + std::to_string(::getpid()));
  const std::string command = "addr2line -f -C -i -e '" + program + "'" + addresses + " >" + out;
  const bool ok = std::system(command.c_str()) == 0;
  std::string text = ok ? ReadText(out) : "";
  ::unlink(out.c_str());
  return text;
}

// The recorder under a PID-1 parent with a cluster, a volume, a chunk area
// and a notification socket of its own.
class VdkWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace for the PID-1 parent and a loop-mounted volume";
    std::string why;
    const qv::test::LoopVolume* loop = qv::test::SharedLoopVolume(why);
    if (loop == nullptr) GTEST_SKIP() << "no ext4 test volume: " << why;
    volume_dir_ = loop->mount_point + "/vdkwatchdog-" + std::to_string(::getpid());
    video_ = volume_dir_ + "/orvia-vantor/video";
    std::filesystem::create_directories(video_);
    ::mkdir(dir_.File("logs").c_str(), 0770);
    std::ofstream(dir_.File("vdk.json")) << "{}";
    chunks_ = "/dev/shm/vdkwatchdog_" + std::to_string(::getpid());
    std::filesystem::create_directories(chunks_);
    cluster_ = std::make_unique<vdktest::OwnCluster>();
    ASSERT_TRUE(cluster_->Started());
    ASSERT_TRUE(cluster_->Admin("INSERT INTO nvrs (id) VALUES ('nvr')"));
    notify_ = std::make_unique<vdktest::NotifySocket>("vdkwatchdog");
    ASSERT_TRUE(notify_->Bound());
    address_ = "unix:" + dir_.File("vdk.sock");
  }
  void TearDown() override {
    vdk_.reset();
    cluster_.reset();
    if (!chunks_.empty()) std::filesystem::remove_all(chunks_);
    if (!volume_dir_.empty()) std::filesystem::remove_all(volume_dir_);
  }

  // Starts the recorder and waits for its readiness and its start-up.
  void Launch(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"KWEL_VDK_LOG_PATH", dir_.File("logs/vdk")},
        {"KWEL_VDK_JSON_DB_PATH", dir_.File("jsonDb")},
        {"KWEL_VDK_TMPFS_PATH", chunks_},
        {"KWEL_VDK_VIDEO_PATH", video_},
        {"KWEL_VDK_SERVER_ADDRESS", address_},
        {"KWEL_VDK_DB_CONN", cluster_->Conn()},
        {"NOTIFY_SOCKET", notify_->Path()}};
    vdktest::AddRoomyDisk(env);
    for (const auto& [name, value] : extra) env[name] = value;
    // sh is PID 1 of the new namespace and stays the recorder's parent (the
    // trailing command keeps it from exec'ing the program); the recorder
    // dies with unshare.
    const std::string line = std::string(VDK_BIN) + " --config '" + dir_.File("vdk.json") + "'; :";
    vdk_ = std::make_unique<vdktest::ChildProcess>(
        "/usr/bin/unshare", std::vector<std::string>{"--pid", "--kill-child", "sh", "-c", line}, env, dir_.Path());
    ASSERT_EQ(notify_->Receive(kGuard), "READY=1") << ReadText(Log());
    ASSERT_TRUE(vdktest::WaitForFileText(Log(), "Startup is successful", kGuard)) << ReadText(Log());
  }
  std::string Log() const { return dir_.File("logs/vdk.00.log"); }
  grpc::Status SetFrozenTime(int64_t millis) {
    return vdktest::FreezeServiceTime(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()), millis);
  }

  kwel::testsupport::TempDir dir_;
  std::string volume_dir_;
  std::string video_;
  std::string chunks_;
  std::string address_;
  std::unique_ptr<vdktest::OwnCluster> cluster_;
  std::unique_ptr<vdktest::NotifySocket> notify_;
  std::unique_ptr<vdktest::ChildProcess> vdk_;
};

TEST_F(VdkWatchdogTest, AHousekeeperStuckOnAStoppedDatabaseIsAbortedWithItsStack) {
  Launch();
  vdktest::NotifySocket& notify = *notify_;
  const std::string log = Log();

  // About one keepalive a second, and READY=1 only once.
  std::vector<Clock::time_point> keepalives;
  while (keepalives.size() < 6) {
    const std::string message = notify.Receive(10s);
    ASSERT_EQ(message, "WATCHDOG=1");
    keepalives.push_back(Clock::now());
  }
  const double mean = Seconds(keepalives.back() - keepalives.front()) / 5;
  EXPECT_GT(mean, 0.7);
  EXPECT_LT(mean, 1.5);

  // The database server stops answering; the camera refresh due at the new
  // time blocks the housekeeper on it.
  ASSERT_TRUE(cluster_->Pause());
  ASSERT_TRUE(SetFrozenTime(GetTimeMillis() + 120000).ok());
  Clock::time_point last = keepalives.back();
  for (std::string message = notify.Receive(5s); !message.empty(); message = notify.Receive(5s)) {
    EXPECT_EQ(message, "WATCHDOG=1");
    last = Clock::now();
    ASSERT_LT(Seconds(last - keepalives.back()), 10) << "the keepalives go on";
  }

  ASSERT_TRUE(vdktest::WaitForFileText(log, "Housekeeper is slow with watchdog updates, counter=61", kGuard))
      << ReadText(log);
  const double warned = Seconds(Clock::now() - last);
  EXPECT_GT(warned, 58);
  EXPECT_LT(warned, 70);
  EXPECT_EQ(ReadText(log).find("counter=60\n"), std::string::npos);

  // The abort is awaited by its crash record: a recorder that is never
  // aborted fails here, however slow the machine (or the instrumented
  // build) makes the abort itself.
  const std::string crash_log = dir_.File("logs/vdk.crash.log");
  ASSERT_TRUE(vdktest::WaitForFileText(crash_log, "sig: 0x00000006;", kGuard)) << ReadText(log);
  const double aborted = Seconds(Clock::now() - last);
  EXPECT_GT(aborted, 88);
  EXPECT_EQ(vdk_->Wait(), 0);  // sh ends normally after the program
  const std::string record = ReadText(crash_log);
  EXPECT_NE(record.find("sig: 0x00000006;"), std::string::npos) << record;
  EXPECT_EQ(notify.Receive(0ms), "");
  // The signal reached the housekeeper thread, which hangs on the stopped
  // database in the refresh made due (or in a recycling pass of the same
  // tick, should the disk figures ever ask for one).
  const std::string functions = FunctionsInProgram(record);
  EXPECT_NE(functions.find("qv::vdk::Housekeeper::Run"), std::string::npos) << functions;
  EXPECT_TRUE(functions.find("qv::vdk::Housekeeper::UpdateCameraSettings") != std::string::npos ||
              functions.find("qv::vdk::Housekeeper::RecycleFiles") != std::string::npos)
      << functions;
}

// Frozen from the start and frozen again by the test service: the keepalive
// and the watchdog run on the monotonic clock, so neither stops. The
// watchdog aborts only after its counter passed 60, which it logs at every
// tick from then on; a run past that mark without the line shows that the
// counter is being reset, without waiting for the abort mark at 91 s.
TEST_F(VdkWatchdogTest, AFrozenClockStopsNeitherTheKeepaliveNorTheRecorder) {
  constexpr int64_t kFrozenAt = 1765000000000;
  Launch({{"KWEL_VDK_FREEZE_TIME_AT", std::to_string(kFrozenAt)}});
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  int keepalives = 0;
  bool moved = false;
  while (Clock::now() - start < 65s) {
    const std::string message = notify_->Receive(5s);
    ASSERT_EQ(message, "WATCHDOG=1") << "after " << Seconds(Clock::now() - start) << " s";
    const Clock::time_point now = Clock::now();
    EXPECT_LT(Seconds(now - last), 3) << "a keepalive came late";
    last = now;
    ++keepalives;
    if (!moved && now - start > 30s) {
      // An hour on, frozen again: the hourly tasks run, the keepalive goes on.
      ASSERT_TRUE(SetFrozenTime(kFrozenAt + 3600000).ok());
      moved = true;
    }
  }
  EXPECT_GE(keepalives, 55);
  EXPECT_TRUE(vdktest::WaitForFileText(Log(), "RequestDispatcher::SetTime time=" + std::to_string(kFrozenAt + 3600000),
                                       kGuard));
  EXPECT_EQ(ReadText(Log()).find("Housekeeper is slow with watchdog updates"), std::string::npos);
  // Still serving, and not ended by its watchdog.
  {
    auto test = rec::TestAPI::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    rec::StatusResponse response;
    EXPECT_TRUE(test->Status(&context, rec::StatusRequest(), &response).ok());
  }
  EXPECT_EQ(ReadText(dir_.File("logs/vdk.crash.log")).find("sig: 0x00000006;"), std::string::npos);
}

}  // namespace
}  // namespace qv::vdk
