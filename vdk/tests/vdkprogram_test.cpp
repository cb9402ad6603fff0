// The vdk program as an operator starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/tempdir.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using vdktest::ReadText;
using vdktest::RunVdk;
using vdktest::VdkProcess;

// Upper bound on waiting for a text to appear in a log file. The wait ends as soon as the text is
// there, so only a failing run takes the full minute.
constexpr std::chrono::seconds kGuard(60);

// Each test gets its own scratch directory for the configuration, logs and socket, so a log holds
// only what that test's process wrote.
class VdkProgramTest : public ::testing::Test {
 protected:
  // Writes to the same vdk.json every time, so a second call in one test replaces the first text.
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // path is returned.
  std::string Config(const std::string& text) {
    const std::string path = dir.File("vdk.json");
    std::ofstream(path) << text;
    return path;
  }
  // Returned by value so that a test can change single variables before the start. The result of
  // mkdir is ignored; if the directory is missing, the later wait for the log text fails.
  Env LogEnv() {
    ::mkdir(dir.File("logs").c_str(), 0770);
    // Every path of the service inside the scratch directory.
    return {{"KWEL_VDK_LOG_PATH", dir.File("logs/vdk")},
            {"KWEL_VDK_JSON_DB_PATH", dir.File("jsonDb")},
            {"KWEL_VDK_TMPFS_PATH", dir.Path()},
            {"KWEL_VDK_VIDEO_PATH", dir.File("video")},
            // Its own socket: tests running at once never share a port.
            {"KWEL_VDK_SERVER_ADDRESS", "unix:" + dir.File("vdk.sock")},
            {"KWEL_VDK_DB_CONN", "dbname=none host=127.0.0.1 port=1 user=nobody"}};
  }
  // The suffix goes before the rotation number: "" gives logs/vdk.00.log and ".err" gives
  // logs/vdk.err.00.log.
  std::string Log(const std::string& suffix) const { return dir.File("logs/vdk" + suffix + ".00.log"); }

  kwel::testsupport::TempDir dir;
};

TEST_F(VdkProgramTest, HelpPrintsTheOptions) {
  const auto r = RunVdk({"--help"}, {}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Allowed options"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--config"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("produce help message"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("build"), std::string::npos) << r.out;  // the options only, no banner
}

TEST_F(VdkProgramTest, StartUpFailuresExitWithOne) {
  // Standard output must equal out exactly, while err is only the beginning of standard error, as
  // the details after it may vary.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string array = Config("[]");
  // Needs a file name of its own: a second Config call would overwrite the array that the third
  // case reads.
  const std::string broken = dir.File("broken.json");
  std::ofstream(broken) << "{";
  const std::vector<Case> cases = {
      {{}, "VDK configuration file path was not provided\n", ""},
      {{"--config", "/nonexistent"},
       "VDK configuration file: /nonexistent\nFailed to open VDK configuration file: /nonexistent\n", ""},
      {{"--config", array}, "VDK configuration file: " + array + "\n", "VDK configuration file is not a valid JSON object"},
      {{"--config=" + broken}, "VDK configuration file: " + broken + "\n", "Failed to parse VDK configuration file: "},
      {{"--bogus"}, "", "Unexpected exception: "},
      {{"--config"}, "", "Unexpected exception: "},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    const auto r = RunVdk(c.args, {}, dir.Path());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, c.out) << name;
    // An empty err demands an empty standard error. It needs its own branch because an empty
    // prefix would match any text.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      // rfind from position 0 can match only at the very start, which makes this a prefix check.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << name << ": " << r.err;
    }
  }
}

TEST_F(VdkProgramTest, RunsUntilSigtermAndStopsInOrder) {
  const std::string config = Config(R"({"log_level": "4"})");
  VdkProcess vdk({"--config", config}, LogEnv(), dir.Path());
  // The service thread runs only after the handler is installed.
  ASSERT_TRUE(vdktest::WaitForFileText(Log(""), "RecordingService::Run", kGuard)) << ReadText(Log(""));
  // The child started with mask 0; the program set its own.
  const std::string status = ReadText("/proc/" + std::to_string(vdk.Pid()) + "/status");
  // Has to be read while the process still runs, since its /proc entry goes once it has been
  // reaped.
  EXPECT_NE(status.find("Umask:\t0007"), std::string::npos) << status;
  vdk.Signal(SIGTERM);
  // Status 0 shows that the signal was handled; a process killed by it would not exit normally.
  EXPECT_EQ(vdk.Wait(), 0);

  const std::string main = ReadText(Log(""));
  const size_t shutting = main.find("################## Shutting down VDK ##################");
  const size_t joining = main.find("################## Joining VDK ##################");
  const size_t done = main.find("################## VDK DONE ##################");
  ASSERT_NE(shutting, std::string::npos) << main;
  ASSERT_NE(joining, std::string::npos) << main;
  ASSERT_NE(done, std::string::npos) << main;
  // Offsets in the same file stand for time: the message logged first has the smaller position.
  EXPECT_LT(shutting, joining);
  EXPECT_LT(joining, done);
  EXPECT_NE(main.find(" vdk_gs "), std::string::npos);  // the service thread's name

  for (const char* suffix : {"", ".start", ".fs", ".err"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Log(suffix).c_str(), &st), 0) << suffix;
    // 07 selects the permission bits for others, which umask 0007 clears: a file created with 0666
    // ends up as 0660.
    EXPECT_EQ(st.st_mode & 07, 0u) << suffix;
  }
  struct stat crash {};
  // The crash log carries no rotation number, so Log() cannot build its name.
  ASSERT_EQ(::stat(dir.File("logs/vdk.crash.log").c_str(), &crash), 0);
  EXPECT_EQ(crash.st_mode & 07, 0u);

  // The error file holds errors and warnings only.
  const std::string err = ReadText(Log(".err"));
  EXPECT_EQ(err.find(" I vdk"), std::string::npos) << err;
  EXPECT_EQ(err.find(" D vdk"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("PID: ", 0), 0u) << err;
}

TEST_F(VdkProgramTest, EnvironmentErrorsReachTheLogFiles) {
  Env env = LogEnv();
  // The variable is invalid while the configuration file holds a valid 77, which shows what
  // happens to the file's value when the override is rejected.
  env["KWEL_VDK_NUM_REQ_HANDLERS"] = "0";
  // The password is a distinctive text that is searched for afterwards in every log and on
  // standard output.
  env["KWEL_VDK_DB_CONN"] = "dbname=x password=Secr3tPw";
  const std::string config = Config(R"({"num_req_handlers": 77})");
  VdkProcess vdk({"--config", config}, env, dir.Path());
  // The signal must wait for this line: before the handler is installed, SIGTERM would end the
  // process by its default action and Wait would not return 0.
  ASSERT_TRUE(vdktest::WaitForFileText(Log(""), "RecordingService::Run", kGuard));
  vdk.Signal(SIGTERM);
  EXPECT_EQ(vdk.Wait(), 0);
  const std::string main = ReadText(Log(""));
  EXPECT_NE(main.find(" E vdk_main  - Init Error overriding req handler pool size, env_p=0 error=0"), std::string::npos)
      << main;
  EXPECT_EQ(main.find("Init Num req handlers=77"), std::string::npos);
  EXPECT_NE(ReadText(Log(".err")).find("Init Error overriding req handler pool size"), std::string::npos);
  for (const char* suffix : {"", ".start", ".fs", ".err"}) {
    EXPECT_EQ(ReadText(Log(suffix)).find("Secr3tPw"), std::string::npos) << suffix;
  }
  EXPECT_EQ(vdk.Stdout().find("Secr3tPw"), std::string::npos);
}

// A recorder away from a console reads the console's version file from the
// path the variable names; the model token of its first line sets the
// console type, and so the sizing.
TEST_F(VdkProgramTest, TheVersionFileVariableNamesTheConsole) {
  const std::string version = dir.File("version");
  std::ofstream(version) << "console_t04.6.3.0\n";
  Env env = LogEnv();
  env["KWEL_VDK_VERSION_FILE"] = version;
  // The empty object is a valid configuration that sets nothing, so the console type expected
  // below cannot come from it.
  VdkProcess vdk({"--config", Config("{}")}, env, dir.Path());
  ASSERT_TRUE(vdktest::WaitForFileText(Log(""), "RecordingService::Run", kGuard)) << ReadText(Log(""));
  vdk.Signal(SIGTERM);
  EXPECT_EQ(vdk.Wait(), 0);
  const std::string main = ReadText(Log(""));
  EXPECT_NE(main.find("Init Version file=" + version), std::string::npos) << main;
  // The token before the first dot, console_t04, gives type 4, and with it 8 recycle files.
  EXPECT_NE(main.find("Console type=CONSOLE_T04 (4) num_recycle_files=8"), std::string::npos) << main;
}

TEST_F(VdkProgramTest, InvalidLogLevelIsReportedOnStandardError) {
  // Unlike the configuration errors that end the program with 1, a bad level only falls back to a
  // default, so the service still starts and stops with 0.
  const std::string config = Config(R"({"log_level": "verbose"})");
  VdkProcess vdk({"--config", config}, LogEnv(), dir.Path());
  ASSERT_TRUE(vdktest::WaitForFileText(Log(""), "RecordingService::Run", kGuard));
  vdk.Signal(SIGTERM);
  EXPECT_EQ(vdk.Wait(), 0);
  EXPECT_NE(vdk.Stderr().find("RecordingService::InitLog invalid log_levels=verbose, defaulting to 3: "),
            std::string::npos)
      << vdk.Stderr();
  // Level 3 for the main file: no debug lines.
  EXPECT_EQ(ReadText(Log("")).find(" D vdk"), std::string::npos);
}

}  // namespace
}  // namespace qv::vdk
