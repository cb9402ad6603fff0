// The vdk program's gRPC server: its threads, the test service and the
// methods without strategy on a Unix socket, the warning for an address off
// the loopback, a port held by another socket, and the orderly stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "support/tempdir.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
using Env = std::map<std::string, std::optional<std::string>>;
using vdktest::ReadText;
using vdktest::VdkProcess;

// Upper bound for each wait on a log line. The waits end as soon as the text shows up, so a
// passing run doesn't spend it.
constexpr std::chrono::seconds kGuard(60);

// Lists the names of a process's threads by reading the comm file of each entry in
// /proc/<pid>/task. A thread that ends between the directory listing and the open gives no line
// and is left out. The kernel cuts these names to 15 characters, so a longer expected name would
// never match.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  // A directory that can't be opened yields a null entry at once, so the result is an empty list.
  while (dirent* entry = d ? readdir(d) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every test gets its own temporary directory for log, socket and data, and starts its own vdk
// process in the test body. That process object is a local of the test, so it is destroyed before
// the directory member.
class VdkServerTest : public ::testing::Test {
 protected:
  // The config file is an empty JSON object, so the settings of a test travel in the environment
  // map.
  void SetUp() override {
    ::mkdir(dir_.File("logs").c_str(), 0770);
    std::ofstream(dir_.File("vdk.json")) << "{}";
  }
  Env BaseEnv(const std::string& address) {
    return {{"KWEL_VDK_LOG_PATH", dir_.File("logs/vdk")},
            {"KWEL_VDK_JSON_DB_PATH", dir_.File("jsonDb")},
            {"KWEL_VDK_TMPFS_PATH", dir_.Path()},
            {"KWEL_VDK_VIDEO_PATH", dir_.File("video")},
            {"KWEL_VDK_SERVER_ADDRESS", address},
            // Nothing listens there: the database stays out of reach.
            {"KWEL_VDK_DB_CONN", "dbname=none host=127.0.0.1 port=1 user=nobody"}};
  }
  // The same string serves as the server's listen address and as the client's channel target.
  std::string Socket() const { return "unix:" + dir_.File("vdk.sock"); }
  std::string Log() const { return dir_.File("logs/vdk.00.log"); }
  bool Started() { return vdktest::WaitForFileText(Log(), "Recording service started.", kGuard); }
  // Sends SIGTERM, waits for the exit and only then reads the log, so the text is final. The three
  // banners must appear in the order shutting down, joining, done, compared by their offsets. A
  // failed ASSERT leaves only this helper; the calling test runs on.
  void ExpectOrderlyStop(VdkProcess& vdk, int status) {
    vdk.Signal(SIGTERM);
    EXPECT_EQ(vdk.Wait(), status);
    const std::string main = ReadText(Log());
    const size_t shutting = main.find("################## Shutting down VDK ##################");
    const size_t joining = main.find("################## Joining VDK ##################");
    const size_t done = main.find("################## VDK DONE ##################");
    ASSERT_NE(shutting, std::string::npos) << main;
    ASSERT_NE(joining, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(shutting, joining);
    EXPECT_LT(joining, done);
  }

  kwel::testsupport::TempDir dir_;
};

TEST_F(VdkServerTest, ServesItsSocketWithItsThreadsAndStopsInOrder) {
  // The thread counts are fixed here because the names expected below depend on them: 3 request
  // handlers give h_0, h_1 and h_2.
  Env env = BaseEnv(Socket());
  env["KWEL_VDK_NUM_REQ_HANDLERS"] = "3";
  env["KWEL_VDK_NUM_HTH_HANDLERS"] = "2";
  env["KWEL_VDK_NUM_DB_RESTORE_THREADS"] = "1";
  env["KWEL_VDK_NUM_GRPC_WORKER_THREADS"] = "2";
  env["KWEL_VDK_NUM_RECORDING_CQS"] = "2";
  VdkProcess vdk({"--config", dir_.File("vdk.json")}, env, dir_.Path());
  ASSERT_TRUE(Started()) << ReadText(Log());

  const std::vector<std::string> names = ThreadNames(vdk.Pid());
  for (const char* name : {"vdk_main", "vdk_gs", "h_0", "h_1", "h_2", "hth_0", "hth_1", "hk", "rs_w_0", "rs_w_1",
                           "rs_poller_0", "rs_poller_1", "ss_w_0", "ss_poller_0"}) {
    // Threads that gRPC or the pools start inherit their creator's name.
    EXPECT_GE(std::count(names.begin(), names.end(), name), 1) << name;
  }
  // The prefix must stand at position 0 and include the underscore, so hth_0 and hk don't count.
  // Unlike the check above this one is exact: a handler that started a thread inheriting its name
  // would make the count 4.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("h_", 0) == 0; }), 3);

  auto channel = grpc::CreateChannel(Socket(), grpc::InsecureChannelCredentials());
  auto test = rec::TestAPI::NewStub(channel);
  {
    // A ClientContext serves a single call, hence a new one in its own scope for each request.
    grpc::ClientContext context;
    rec::StatusResponse response;
    EXPECT_TRUE(test->Status(&context, rec::StatusRequest(), &response).ok());
  }
  // A level that is no number is still answered OK; the refusal shows only in the log, where
  // "stoi" is the text of the exception std::stoi throws for abc.
  for (const char* level : {"abc", "", "4"}) {
    grpc::ClientContext context;
    rec::SetLoggingRequest request;
    request.set_config(level);
    rec::SetLoggingResponse response;
    EXPECT_TRUE(test->SetLogging(&context, request, &response).ok());
  }
  EXPECT_TRUE(vdktest::WaitForFileText(Log(), "RequestDispatcher::SetLogging ignoring invalid log_level=abc: stoi",
                                       kGuard));
  // Free mode comes last, so the process isn't left on a frozen clock when it is stopped.
  for (const auto mode : {types::TIME_MODE_FROZEN, types::TIME_MODE_FREE}) {
    grpc::ClientContext context;
    rec::SetTimeRequest request;
    request.set_mode(mode);
    request.set_timestamp(1700000000000);
    rec::SetTimeResponse response;
    EXPECT_TRUE(test->SetTime(&context, request, &response).ok());
  }
  EXPECT_TRUE(vdktest::WaitForFileText(Log(), "RequestDispatcher::SetTime time=1700000000000", kGuard));
  EXPECT_TRUE(vdktest::WaitForFileText(Log(), "TestImpl::SetTime peer unix:", kGuard));

  auto recording = rec::RecordingAPI::NewStub(channel);
  {
    grpc::ClientContext context;
    rec::ReserveSpaceResponse response;
    EXPECT_EQ(recording->ReserveSpace(&context, rec::ReserveSpaceRequest(), &response).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext context;
    rec::LoadSnapshotsResponse response;
    EXPECT_EQ(recording->LoadSnapshots(&context, rec::LoadSnapshotsRequest(), &response).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }

  ExpectOrderlyStop(vdk, 0);
  // Read again after the exit: that a line is absent can only be judged once nothing more is
  // written.
  const std::string main = ReadText(Log());
  EXPECT_EQ(main.find("is not a loopback or Unix socket address"), std::string::npos);
  EXPECT_NE(main.find("Dispatcher stopped, joining dispatcher threads"), std::string::npos);
  // The calls the services release at the end still find the dispatcher.
  const size_t streaming = main.find("Shutting down completion queue in streaming service...");
  ASSERT_NE(streaming, std::string::npos) << main;
  EXPECT_LT(streaming, main.find("Server shut down, stopping dispatcher")) << main;
  // The crash log holds its header only: no crash record.
  EXPECT_EQ(ReadText(dir_.File("logs/vdk.crash.log")).find("sig:"), std::string::npos);
}

// The address draws a warning but no refusal: the service still starts and ends with status 0.
// Port 0 lets the system pick a free port, so the test can't collide with another listener.
TEST_F(VdkServerTest, AnAddressOffTheLoopbackIsWarnedAbout) {
  VdkProcess vdk({"--config", dir_.File("vdk.json")}, BaseEnv("0.0.0.0:0"), dir_.Path());
  ASSERT_TRUE(Started()) << ReadText(Log());
  EXPECT_NE(ReadText(Log()).find(" W vdk_gs  - RecordingService::Run WARNING! Server address 0.0.0.0:0 is not a "
                                 "loopback or Unix socket address"),
            std::string::npos)
      << ReadText(Log());
  ExpectOrderlyStop(vdk, 0);
}

TEST_F(VdkServerTest, APortHeldByAnotherSocketEndsTheProcessWithOne) {
  // This socket stays open until the process has ended. It is bound without SO_REUSEPORT, so the
  // server can't share its port even if it asks for that option itself.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zero initialisation, so the kernel chooses one; getsockname below
  // reads it back in network byte order.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  VdkProcess vdk({"--config", dir_.File("vdk.json")}, BaseEnv("127.0.0.1:" + port), dir_.Path());
  // No signal is sent: the process has to end by itself when the server can't start.
  EXPECT_EQ(vdk.Wait(), 1);
  ::close(held);
  const std::string main = ReadText(Log());
  // Lines of different threads reach the file in no fixed order.
  EXPECT_NE(main.find("<-# RecordingService::Run Failed to start server"), std::string::npos) << main;
  EXPECT_NE(main.find("RecordingService::Run Destroying dispatcher"), std::string::npos) << main;
  const size_t shutting = main.find("################## Shutting down VDK ##################");
  const size_t joining = main.find("################## Joining VDK ##################");
  const size_t done = main.find("################## VDK DONE ##################");
  ASSERT_NE(shutting, std::string::npos) << main;
  EXPECT_LT(shutting, joining);
  EXPECT_LT(joining, done);
  // Needed besides the comparison above: a missing banner gives npos, the largest size_t, so
  // joining < done would hold without it. A missing joining banner fails that comparison, as
  // nothing is greater than npos.
  EXPECT_NE(done, std::string::npos);
}

}  // namespace
}  // namespace qv::vdk
