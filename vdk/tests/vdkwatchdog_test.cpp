// The vdk program under a PID-1 parent: the keepalives to the service
// manager, and the watchdog that ends a recorder whose housekeeper hangs on
// a database server that stopped answering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "support/processtesting.h"
#include "support/tempdir.h"
#include "support/teststorage.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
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

TEST(VdkWatchdogTest, AHousekeeperStuckOnAStoppedDatabaseIsAbortedWithItsStack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace for the PID-1 parent and a loop-mounted volume";
  std::string why;
  const qv::test::LoopVolume* loop = qv::test::SharedLoopVolume(why);
  if (loop == nullptr) GTEST_SKIP() << "no ext4 test volume: " << why;

  kwel::testsupport::TempDir dir;
  const std::string volume_dir = loop->mount_point + "/vdkwatchdog-" + std::to_string(::getpid());
  const std::string video = volume_dir + "/orvia-vantor/video";
  std::filesystem::create_directories(video);
  ::mkdir(dir.File("logs").c_str(), 0770);
  std::ofstream(dir.File("vdk.json")) << "{}";
  const std::string chunks = "/dev/shm/vdkwatchdog_" + std::to_string(::getpid());
  std::filesystem::create_directories(chunks);

  vdktest::OwnCluster cluster;
  ASSERT_TRUE(cluster.Started());
  ASSERT_TRUE(cluster.Admin("INSERT INTO nvrs (id) VALUES ('nvr')"));
  vdktest::NotifySocket notify("vdkwatchdog");
  ASSERT_TRUE(notify.Bound());

  const std::string address = "unix:" + dir.File("vdk.sock");
  std::map<std::string, std::optional<std::string>> env = {
      {"KWEL_VDK_LOG_PATH", dir.File("logs/vdk")},
      {"KWEL_VDK_JSON_DB_PATH", dir.File("jsonDb")},
      {"KWEL_VDK_TMPFS_PATH", chunks},
      {"KWEL_VDK_VIDEO_PATH", video},
      {"KWEL_VDK_SERVER_ADDRESS", address},
      {"KWEL_VDK_DB_CONN", cluster.Conn()},
      {"NOTIFY_SOCKET", notify.Path()}};
  vdktest::AddRoomyDisk(env);
  // sh is PID 1 of the new namespace and stays the recorder's parent (the
  // trailing command keeps it from exec'ing the program); the recorder dies
  // with unshare.
  const std::string line = std::string(VDK_BIN) + " --config '" + dir.File("vdk.json") + "'; :";
  auto vdk = std::make_unique<vdktest::ChildProcess>(
      "/usr/bin/unshare", std::vector<std::string>{"--pid", "--kill-child", "sh", "-c", line}, env, dir.Path());
  const std::string log = dir.File("logs/vdk.00.log");

  ASSERT_EQ(notify.Receive(kGuard), "READY=1") << ReadText(log);
  ASSERT_TRUE(vdktest::WaitForFileText(log, "Startup is successful", kGuard)) << ReadText(log);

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
  ASSERT_TRUE(cluster.Pause());
  {
    auto test = rec::TestAPI::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    rec::SetTimeRequest request;
    request.set_mode(types::TIME_MODE_FROZEN);
    request.set_timestamp(GetTimeMillis() + 120000);
    rec::SetTimeResponse response;
    ASSERT_TRUE(test->SetTime(&context, request, &response).ok());
  }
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

  EXPECT_EQ(vdk->Wait(), 0);  // sh ends normally after the program
  const double aborted = Seconds(Clock::now() - last);
  EXPECT_GT(aborted, 88);
  EXPECT_LT(aborted, 100);
  const std::string record = ReadText(dir.File("logs/vdk.crash.log"));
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

  vdk.reset();
  std::filesystem::remove_all(chunks);
  std::filesystem::remove_all(volume_dir);
}

}  // namespace
}  // namespace qv::vdk
