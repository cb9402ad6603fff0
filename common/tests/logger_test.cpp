/*
 * Runs log lines through a process-wide logger into recording locations and checks which of them
 * arrive. A line is filtered by a global level, derived from the registered locations, and by the
 * location's own level, exact level or category mask. The logger owns the locations it accepts and
 * deletes them in Free, which first waits for calls still running; the fixture therefore frees and
 * initialises it around each test. The remaining tests compare banner text built from settings,
 * and the begin, mark and end lines that a scoped tracer prints to stderr.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kwel_abstraction/log.h"

namespace {

using kwel::abstraction::GetLogLevel;

// Location that keeps what reaches it; optionally blocks inside
// LogPreformatted until released, to hold a logging call in flight.
class RecordingLocation : public BaseLogLocation {
 public:
  // With block set, a call stops inside the location; entered tells the test it is there, and
  // released lets it go on. The last two change under mutex, and changed carries the wake-ups both
  // ways.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<uint32_t> fileIndexes;
    bool destroyed = false;
    bool block = false;
    bool entered = false;
    bool released = false;
  };

  RecordingLocation(Shared& shared, int32_t level, const Variant& config = Variant(), bool initResult = true)
      : BaseLogLocation(config), shared_(shared), initResult_(initResult) {
    SetLevel(level);
  }
  ~RecordingLocation() override {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.destroyed = true;
  }
  bool Init() override { return BaseLogLocation::Init() && initResult_; }
  void Log(int32_t level, const char* file, uint32_t line, const char* function, const std::string& message) override {
    Record(formatLine(level, file, line, function, message));
  }
  void LogPreformatted(int32_t level, const char* text, size_t length) override {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    shared_.lines.push_back(std::to_string(level) + " " + std::string(text, length));
    if (shared_.block) {
      shared_.entered = true;
      shared_.changed.notify_all();
      // wait gives up the mutex while sleeping, so the test can set released; the predicate also
      // covers a release that came before the wait.
      shared_.changed.wait(lock, [this] { return shared_.released; });
    }
  }
  void SetFileIndex(uint32_t index) override {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.fileIndexes.push_back(index);
  }

 private:
  static std::string formatLine(int32_t level, const char* file, uint32_t line, const char* function,
                                const std::string& message) {
    return "log " + std::to_string(level) + " " + (file ? file : "") + ":" + std::to_string(line) + ":" +
           (function ? function : "") + " " + message;
  }
  void Record(const std::string& text) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    shared_.lines.push_back(text);
  }

  Shared& shared_;
  bool initResult_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a logger left by earlier code, so that each test starts with no locations.
    Logger::Free(true);
    Logger::Init();
  }
  void TearDown() override { Logger::Free(true); }

  // Outlive the locations, which the logger deletes in TearDown.
  RecordingLocation::Shared a, b, shared;
};

TEST_F(LoggerTest, GateFollowsMostVerboseLocation) {
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(a, 2)));
  EXPECT_EQ(GetLogLevel(), 2);
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(b, 3)));
  EXPECT_EQ(GetLogLevel(), 3);
  // SetLevel reaches the locations too and is clamped to -1..4: location a, added at level 2, now
  // takes a level 4 line, and at -1 even level 0 is dropped.
  Logger::SetLevel(7);
  EXPECT_EQ(GetLogLevel(), 4);
  Logger::LogPreformatted(4, 0, "d", 1);
  EXPECT_EQ(a.lines.size(), 1u);
  Logger::SetLevel(-5);
  EXPECT_EQ(GetLogLevel(), -1);
  Logger::LogPreformatted(0, 0, "f", 1);
  EXPECT_EQ(a.lines.size(), 1u);
}

TEST_F(LoggerTest, SpecificLevelAcceptsOnlyThatLevel) {
  Variant config;
  config["specificLevel"] = int32_t(1);
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(shared, 4, config)));
  EXPECT_EQ(GetLogLevel(), 1);
  // Level 0 would pass an ordinary threshold of 1, so its absence shows that an exact match is
  // needed.
  for (int32_t level = 0; level <= 4; ++level) Logger::LogPreformatted(level, 0, "x", 1);
  ASSERT_EQ(shared.lines.size(), 1u);
  EXPECT_EQ(shared.lines[0], "1 x");
}

TEST_F(LoggerTest, CategoryMaskFiltersPreformattedLinesOnly) {
  auto* location = new RecordingLocation(shared, 4);
  location->SetCategoryMask(4);
  ASSERT_TRUE(Logger::AddLogLocation(location));
  // The mask is a bit test: 0 & 4 and 1 & 4 are 0, while 4 & 4 and 5 & 4 are 4. Log carries no
  // category and skips it.
  for (uint32_t category : {0u, 1u, 4u, 5u}) {
    const std::string text = "c" + std::to_string(category);
    Logger::LogPreformatted(3, category, text.data(), text.size());
  }
  Logger::Log(3, "f.cpp", 12, "Fn", "x=%d", 5);
  EXPECT_EQ(shared.lines, (std::vector<std::string>{"3 c4", "3 c5", "log 3 f.cpp:12:Fn x=5"}));
}

TEST_F(LoggerTest, AddLogLocationRefusedWithoutLoggerOrFailedInit) {
  // Lives on the stack: a refused location stays the caller's, whereas an accepted one must come
  // from new because Free deletes it.
  RecordingLocation failing(shared, 3, Variant(), false);
  EXPECT_FALSE(Logger::AddLogLocation(&failing));
  Logger::Free(true);
  RecordingLocation orphan(shared, 3);
  EXPECT_FALSE(Logger::AddLogLocation(&orphan));
  EXPECT_EQ(GetLogLevel(), -1);
}

TEST_F(LoggerTest, FileIndexReachesEveryLocation) {
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(a, 3)));
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(b, 3)));
  Logger::SetFileIndex(7);
  EXPECT_EQ(a.fileIndexes, std::vector<uint32_t>{7});
  EXPECT_EQ(b.fileIndexes, std::vector<uint32_t>{7});
}

TEST_F(LoggerTest, KwelLinesReachLocationsThroughTheSink) {
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(shared, 3)));
  // The sink can be registered once per process; a later test's attempt is refused harmlessly.
  kwel::abstraction::SetLogCallback([](int32_t level, uint32_t category, const char* text, size_t length, bool) {
    Logger::LogPreformatted(level, category, text, length);
  });
  KWEL_LOG(kwel::abstraction::LOG_LEVEL_INFO) << "hello " << 42;
  // The location's level of 3 sets the gate, and DEBUG lies above it.
  KWEL_LOG(kwel::abstraction::LOG_LEVEL_DEBUG) << "gated away";
  ASSERT_EQ(shared.lines.size(), 1u);
  EXPECT_NE(shared.lines[0].find(" I "), std::string::npos);
  EXPECT_NE(shared.lines[0].find(" - hello 42"), std::string::npos);
}

// Free must not destroy the locations while a call still iterates them.
TEST_F(LoggerTest, FreeWaitsForInFlightLine) {
  shared.block = true;
  ASSERT_TRUE(Logger::AddLogLocation(new RecordingLocation(shared, 3)));
  std::thread logging([] { Logger::LogPreformatted(3, 0, "held", 4); });
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    // Only once entered is set is the call known to be in flight; an earlier Free could simply
    // succeed.
    shared.changed.wait(lock, [&] { return shared.entered; });
  }
  // The line is held: Free gives up, restores the logger and keeps the location.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Logger::Free(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Logger::Free: timed out waiting for 1 in-flight Log() calls; logger restored\n");
  EXPECT_FALSE(shared.destroyed);

  // Released while Free waits: Free completes after the line and deletes the location.
  auto freed = std::async(std::launch::async, [] { return Logger::Free(true); });
  {
    // Free holds the logger mutex while it waits; release the line only then.
    while (Logger::GetMutex().try_lock()) {
      // Getting the lock means Free is not waiting yet, so it is handed back at once and tried
      // again.
      Logger::GetMutex().unlock();
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Set under the mutex so the blocked thread cannot check the old value and then miss the
    // notification.
    shared.released = true;
  }
  shared.changed.notify_all();
  logging.join();
  const bool result = freed.get();
  if (result) {
    EXPECT_TRUE(shared.destroyed);
    EXPECT_EQ(GetLogLevel(), -1);
  } else {
    // The waiting budget ran out before the released thread got the CPU; the
    // logger stayed intact, which is the other correct outcome.
    EXPECT_FALSE(shared.destroyed);
    // The logging thread has been joined by now, so nothing is in flight and this Free must
    // succeed.
    EXPECT_TRUE(Logger::Free(true));
    EXPECT_TRUE(shared.destroyed);
  }
  Logger::LogPreformatted(3, 0, "after", 5);  // no logger: dropped
}

// The first word of NAME and VERSION_ID of this machine's os-release.
std::pair<std::string, std::string> OsRelease() {
  std::ifstream file("/etc/os-release");
  std::string line;
  std::string name;
  std::string version;
  const auto value = [](const std::string& text) {
    // Takes the text after the first '=' without quotes: NAME="Debian GNU/Linux" gives Debian
    // GNU/Linux, later cut to Debian.
    std::string v = text.substr(text.find('=') + 1);
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    return v;
  };
  while (std::getline(file, line)) {
    // rfind at position 0 matches only the start of the line, so PRETTY_NAME= is not taken for
    // NAME=.
    if (line.rfind("NAME=", 0) == 0) name = value(line).substr(0, value(line).find(' '));
    if (line.rfind("VERSION_ID=", 0) == 0) version = value(line);
  }
  return {name, version};
}

// A default build names the distribution and the architecture it was
// built on and for (a native build: this machine's).
TEST(BuildBannerTest, ADefaultBuildNamesThisMachine) {
  const auto [name, version] = OsRelease();
  ASSERT_FALSE(name.empty()) << "no NAME in /etc/os-release";
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  // VERSION_ID is optional in os-release; without it, its dash goes too.
  const std::string builder = name + (version.empty() ? "" : "-" + version) + "-" + machine.machine;
  EXPECT_NE(GetBuildBanner().find(" - (built for " + builder + " on "), std::string::npos) << GetBuildBanner();
  const BuildSettings settings = GetBuildSettings();
  EXPECT_EQ(settings.builder_name, name);
  EXPECT_EQ(settings.builder_arch, machine.machine);
  Variant info = GetBuildInfo();
  EXPECT_TRUE(info["buildNumber"] == GetBuildNumber());
  EXPECT_EQ(static_cast<int64_t>(static_cast<uint64_t>(info["buildDate"])), settings.date);
  EXPECT_TRUE(info["builder"]["name"] == name);
  EXPECT_TRUE(info["builder"]["arch"] == std::string(machine.machine));
  EXPECT_TRUE(info["openSslVersion"] == "3.0.0h");
  EXPECT_TRUE(info["banner"] == GetBuildBanner());
}

// The banner's texts from given settings.
TEST(BuildBannerTest, TextsFromTheSettings) {
  BuildSettings settings;
  settings.number = "5.1.309";
  // The banner shows this as UTC: 20672 whole days since 1970 give 2026-08-07, and the remaining
  // 77320 seconds give 21:28:40.
  settings.date = 1786138120;
  settings.web_site = "www.vexaron.example";
  settings.builder_name = "Debian";
  settings.builder_version = "11";
  settings.builder_arch = "aarch64";
  EXPECT_EQ(FormatBuildBanner(settings),
            "Vexaron (www.vexaron.example) build 5.1.309 - (built for Debian-11-aarch64 on 2026-08-07T21:28:40.000)");
  // A code name adds its own segment before the builder, and an empty version drops out together
  // with its dash.
  settings.code_name = "Orca";
  settings.builder_version.clear();
  EXPECT_EQ(FormatBuildBanner(settings),
            "Vexaron (www.vexaron.example) build 5.1.309 - Orca - (built for Debian-aarch64 on 2026-08-07T21:28:40.000)");
  settings.code_name.clear();
  // Without a builder name the whole "for" part is left out, although the architecture is still
  // set.
  settings.builder_name.clear();
  EXPECT_EQ(FormatBuildBanner(settings), "Vexaron (www.vexaron.example) build 5.1.309 - (built on 2026-08-07T21:28:40.000)");
  EXPECT_EQ(GetShortBuildBanner(), "Vexaron (" + GetBuildSettings().web_site + ") build " + GetBuildNumber());
}

TEST(TrackContextLoggerTest, WritesBeginMarkAndEndWhenTracing) {
  testing::internal::CaptureStderr();
  {
    TrackContextLogger silent(false, 1, 2, "quiet", "f.cpp", 3);
    silent.Mark("m", "f.cpp", 4);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  {
    // The end line is written when the object is destroyed, so the inner scope has to close before
    // the captured text is read.
    TrackContextLogger tracing(true, 0xAB, 7, "job", "f.cpp", 10);
    tracing.Mark("step", "f.cpp", 11);
  }
  const std::string out = testing::internal::GetCapturedStderr();
  // The text is compared in pieces because the durations between them differ per run.
  EXPECT_EQ(out.rfind("TCL: I: 0x00000000000000ab 7 BEGIN: job f.cpp:10\nTCL: I: 0x00000000000000ab 7; duration: ", 0),
            0u)
      << out;
  EXPECT_NE(out.find("s job step f.cpp:11\nTCL: I: 0x00000000000000ab 7   END: job duration: "), std::string::npos);
  // The last 11 characters are "s f.cpp:10" and a line break: the end line names the place of
  // construction, not that of the mark.
  EXPECT_EQ(out.substr(out.size() - 11), "s f.cpp:10\n");
}

}  // namespace
