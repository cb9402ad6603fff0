// `make run` as a new user tries it: scripts/runvdk on this build with a
// fresh demo tree, stopped with Ctrl-C once its status lines show recording
// and timelapse going on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/mediastreams.h"
#include "support/recorderfixture.h"
#include "support/tempdir.h"
#include "support/timelapsetesting.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

namespace mt = kwel::mediaformats::testing;
using vdktest::ReadText;

constexpr std::chrono::seconds kGuard(120);
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

struct status_line_t {
  uint64_t hq_chunks = 0;
  uint64_t lq_chunks = 0;
  std::string timelapse;
};

// The status lines the feeder printed so far.
std::vector<status_line_t> StatusLines(const std::string& out) {
  static const std::regex kLine(
      R"(^recorded by \d\d:\d\d:\d\dZ of demo-camera: ch0 (\d+) chunks?, \d+[KMG]?i?B in \d+ files?, last ends \S+ )"
      R"(\| ch2 (\d+) chunks?, \d+[KMG]?i?B in \d+ files?, last ends \S+ \| timelapse (.*)$)");
  std::vector<status_line_t> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    lines.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
  }
  return lines;
}

// The lines of the error log after its two header lines.
std::vector<std::string> ErrorLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(path));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (++n > 2 && !line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(RunVdkTest, AFreshDemoRecordsShowsItsStatusAndLogsNothingOfItsSetUp) {
  if (::access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0) GTEST_SKIP() << "no PostgreSQL 15 server";
  kwel::testsupport::TempDir dir;
  // As root the demo cluster belongs to the postgres user, who must reach it.
  ::chmod(dir.Path().c_str(), 0755);
  const std::string run = dir.File("run");
  std::map<std::string, std::optional<std::string>> env = {
      {"VDK_RUN_DIR", run},
      {"VDK_RUN_ADDRESS", "unix:" + dir.File("vdk.sock")},
      {"VDK_RUN_STATUS_EVERY", "2"},
      {"KWEL_PGBIN", std::string(kPgBin)}};
  // The demo volume is a folder on "/", whose free space is the machine's.
  vdktest::AddRoomyDisk(env);
  // The time limit ends the run in order (SIGTERM) should this test fail.
  vdktest::ChildProcess runvdk("/usr/bin/timeout",
                               {"--foreground", "-s", "TERM", "300", KWEL_SOURCE_ROOT "/scripts/runvdk", KWEL_BUILD_ROOT},
                               env, dir.Path());
  const auto out = [&] { return runvdk.Stdout(); };
  const auto stop = [&] {
    runvdk.Signal(SIGINT);  // Ctrl-C
    return runvdk.Wait();
  };

  // Recording grows between two lines, and the timelapse of channel 2 has
  // its first file.
  const bool seen = vdktest::Eventually([&] {
    const auto lines = StatusLines(out());
    return lines.size() >= 2 && lines.front().hq_chunks > 0 && lines.back().hq_chunks > lines.front().hq_chunks &&
           lines.back().lq_chunks > lines.front().lq_chunks && lines.back().timelapse == "ch2 1 file";
  }, kGuard);
  const std::string err_log = run + "/logs/vdk.err.00.log";
  // While recording: not one error or warning.
  const std::vector<std::string> running_errors = ErrorLines(err_log);
  const int status = stop();
  ASSERT_TRUE(seen) << out() << runvdk.Stderr() << ReadText(run + "/logs/vdk.00.log");
  EXPECT_EQ(status, 0) << out() << runvdk.Stderr();
  EXPECT_TRUE(running_errors.empty()) << ReadText(err_log);
  // Stopping adds the pollers' end only.
  for (const std::string& line : ErrorLines(err_log)) {
    EXPECT_NE(line.find(" W "), std::string::npos) << line;
    EXPECT_NE(line.find("AsyncServiceImpl::operator()"), std::string::npos) << line;
  }
  EXPECT_NE(ReadText(run + "/logs/vdk.00.log").find("Console type=CONSOLE_T04 (4)"), std::string::npos);

  // The export command works as printed, and its MP4 decodes.
  const std::string text = out();
  const size_t at = text.find("  " TZREXPORT_TOOL " ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string command = text.substr(at + 2, text.find('\n', at) - at - 2);
  const auto exported = mt::RunProgram({"/bin/bash", "-c", command});
  EXPECT_EQ(exported.status, 0) << command << "\n" << exported.err;
  const std::string first_part = command.substr(command.rfind(" -d ") + 4) + "_0.mp4";
  const auto decoded = mt::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", first_part, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0) << first_part << decoded.err;
  EXPECT_EQ(decoded.err, "") << first_part;

  // The timelapse file of channel 2 exports and decodes.
  std::vector<std::string> timelapse;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run + "/volume")) {
    const std::string name = entry.path().filename();
    if (name.rfind("0242AC110002_2_timelapse_", 0) == 0) timelapse.push_back(entry.path());
  }
  ASSERT_EQ(timelapse.size(), 1u);
  EXPECT_FALSE(timelapsetest::ExportAndDecode(timelapse.front(), dir.File("timelapse")).empty());
}

}  // namespace
}  // namespace qv::vdk
