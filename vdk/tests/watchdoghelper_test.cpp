/*
 * Runs WatchdogHelper threads at a 10 ms tick and judges them from outside, by the static counter,
 * the captured log lines and the arrival of SIGABRT. The counter and the captured lines outlive a
 * single helper, so the fixture clears both before each test and gives the test a folder that
 * stands in for the cgroup directory. A test writes its memory files there before Start, polls
 * until the expected effect shows, and then calls Stop and Join before it checks results, so that
 * no further tick changes them. The death test instead lets the signal end a child process.
 */
#include "vdk/watchdoghelper.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/textutils.h"
#include "support/logcapture.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;

constexpr char kSlow[] = "Housekeeper is slow with watchdog updates, counter=";
constexpr char kRamStats[] = "🧩 RAM stats: used=";
constexpr char kDisabling[] = "Disabling service-slice RAM usage check; cgroup memory files not found under ";

// Polls a condition that another thread makes true; the deadline only
// guards against a hang.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 20s) {
  // The steady clock keeps the deadline right when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Lines of the slow warning that end in exactly this counter value.
size_t SlowWarningsAt(int32_t counter) {
  const std::string needle = std::string(kSlow) + std::to_string(counter);
  size_t n = 0;
  for (const auto& line : test::CapturedLines()) {
    // Compares the end of the line only. For 61 the needle ends in "counter=61", so neither
    // "counter=610" nor "counter=161" is counted.
    if (line.size() >= needle.size() && line.compare(line.size() - needle.size(), needle.size(), needle) == 0) ++n;
  }
  return n;
}

class WatchdogHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    WatchdogHelper::ResetCounter();
    // A death test's child works in the parent's folder.
    if (const char* parent = std::getenv(vdktest::kDeathTestParentFolders)) {
      // Leaves before the remove_all below, which would empty the folder the parent is still
      // using.
      dir_ = parent;
      return;
    }
    // Process id and test name keep test processes running side by side out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("wdh_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Fast ticks; the memory report on every tick unless a test slows it.
  WatchdogHelper::Settings Fast(bool watched) const {
    WatchdogHelper::Settings settings;
    settings.tick = 10ms;
    settings.memory_period = 0ms;
    settings.cgroup_dir = dir_.string();
    // Captured by value, because the lambda is called long after Fast has returned and its
    // parameter is gone.
    settings.is_watched = [watched] { return watched; };
    return settings;
  }

  void WriteFile(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a helper is started.
    std::ofstream(dir_ / name) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(WatchdogHelperTest, NotWatchedCounterStaysZeroButMemoryReportRuns) {
  WriteFile("memory.current", "4096\n");
  WriteFile("memory.stat", "anon 1024\nfile 2048\n");
  WatchdogHelper helper(pthread_self(), Fast(false));
  helper.Start();
  // Several reports mean several ticks have passed.
  ASSERT_TRUE(WaitFor([] { return test::CountCapturedLines(kRamStats) >= 5; }));
  helper.Stop();
  helper.Join();
  // Nothing has reset the counter since SetUp, so even one counted tick would show here.
  EXPECT_EQ(WatchdogHelper::GetCounter(), 0);
  EXPECT_EQ(test::CountCapturedLines(kSlow), 0u);
  EXPECT_EQ(test::CountCapturedLines(kDisabling), 0u);
}

// -1 means that no signal has arrived yet.
std::atomic<int32_t> g_counter_at_signal{-1};
std::atomic<int32_t> g_signals{0};

void OnAbort(int) {
  int32_t expected = -1;
  // The exchange succeeds only while the value is still -1, so later signals cannot overwrite the
  // counter seen at the first one.
  g_counter_at_signal.compare_exchange_strong(expected, WatchdogHelper::GetCounter());
  // Incremented after the counter is stored: a thread that sees g_signals above 0 also finds the
  // stored counter.
  ++g_signals;
}

// The signal is caught here, so the thresholds can be checked line by line.
TEST_F(WatchdogHelperTest, WatchedNeverResetWarnsAbove60AndSignalsAbove90) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &OnAbort;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGABRT, &action, &previous), 0);
  g_counter_at_signal = -1;
  g_signals = 0;

  auto settings = Fast(true);
  settings.memory_period = 1h;
  WatchdogHelper helper(pthread_self(), settings);
  helper.Start();
  ASSERT_TRUE(WaitFor([] { return g_signals.load() > 0; }));
  helper.Stop();
  helper.Join();
  // Restored only after Join, since a late SIGABRT from the helper would otherwise meet the
  // previous action and could end the test process.
  sigaction(SIGABRT, &previous, nullptr);

  // The settings keep their default limits here. 91 is the first value above 90, just as 61 is the
  // first that warns and 60 still passes silently.
  EXPECT_EQ(g_counter_at_signal.load(), 91);
  EXPECT_EQ(SlowWarningsAt(60), 0u);
  EXPECT_EQ(SlowWarningsAt(61), 1u);
  EXPECT_EQ(SlowWarningsAt(90), 1u);
  EXPECT_EQ(SlowWarningsAt(91), 1u);
  // Counters 61 to 91 give 31 warnings. More are allowed, because the handler returns and the
  // helper may tick on until Stop.
  EXPECT_GE(test::CountCapturedLines(kSlow), 31u);
}

TEST_F(WatchdogHelperTest, ResetEveryTickNeverWarns) {
  auto settings = Fast(true);
  settings.memory_period = 1h;
  settings.warn_above = 50;  // room for a test thread stalled on a busy machine
  // Out of reach, so a stalled test thread shows up as a failed expectation and not as an abort of
  // the whole test program.
  settings.abort_above = 1000000;
  WatchdogHelper helper(pthread_self(), settings);
  helper.Start();
  int32_t highest = 0;
  // Resets several times per tick, as the housekeeper's 1000 ms task does
  // against the 1 s tick.
  for (int i = 0; i < 200; ++i) {
    // Read before the reset, so it sees what the ticks since the previous reset have added. The
    // 200 sleeps take at least 200 ms, about 20 ticks.
    highest = std::max(highest, WatchdogHelper::GetCounter());
    WatchdogHelper::ResetCounter();
    std::this_thread::sleep_for(1ms);
  }
  helper.Stop();
  helper.Join();
  EXPECT_LE(highest, 50);
  EXPECT_EQ(test::CountCapturedLines(kSlow), 0u);
}

using WatchdogHelperDeathTest = WatchdogHelperTest;

TEST_F(WatchdogHelperDeathTest, StalledWatchedThreadIsAborted) {
  // In this style the child runs the test program anew, including SetUp, instead of continuing
  // from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto settings = Fast(true);
  settings.memory_period = 1h;
  // Must be in the environment before the child starts, because the child's SetUp reads it to find
  // this folder.
  vdktest::ScopedEnv folders({{vdktest::kDeathTestParentFolders, dir_.string()}});
  EXPECT_EXIT(
      {
        WatchdogHelper::ResetCounter();
        WatchdogHelper helper(pthread_self(), settings);
        helper.Start();
        // The stalled housekeeper: never resets, waits for its end.
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(WatchdogHelperTest, RamStatsReportRssFallsBackToAnon) {
  WriteFile("memory.current", "123456\n");
  WriteFile("memory.stat", "anon 2048\nfile 8192\nfile_dirty 100\nfile_writeback 28\nkernel 7\n");
  WatchdogHelper helper(pthread_self(), Fast(false));
  helper.Start();
  ASSERT_TRUE(test::WaitForCapturedLine(kRamStats, 20s));
  helper.Stop();
  helper.Join();
  // Without an rss line the anon value 2048 serves for both fields. file_buffers is file_dirty
  // plus file_writeback, 100 + 28 = 128.
  const std::string expected = std::string(kRamStats) + SizeToString(123456, true) +
                               " rss=" + SizeToString(2048, true) + " anon=" + SizeToString(2048, true) +
                               " file_buffers=" + SizeToString(128, true) + " cache=" + SizeToString(8192, true);
  EXPECT_GE(test::CountCapturedLines(expected), 1u) << expected;
}

TEST_F(WatchdogHelperTest, RamStatsReportRssWhenPresent) {
  WriteFile("memory.current", "1000\n");
  WriteFile("memory.stat", "rss 512\nanon 2048\n");
  WatchdogHelper helper(pthread_self(), Fast(false));
  helper.Start();
  ASSERT_TRUE(test::WaitForCapturedLine(kRamStats, 20s));
  helper.Stop();
  helper.Join();
  // The trailing " anon=" makes the rss size match as a whole, not as the start of a longer text.
  EXPECT_GE(test::CountCapturedLines(" rss=" + SizeToString(512, true) + " anon="), 1u);
}

// Memory files that cannot be used switch the report off once for good.
TEST_F(WatchdogHelperTest, UnusableCgroupFilesDisableTheReportOnce) {
  struct Case {
    const char* name;
    bool write_current;
    const char* stat;  // null: no file
  };
  const Case cases[] = {
      {"empty memory.stat", true, ""},
      {"memory.stat without a number", true, "anon x\n"},
      {"no memory.stat", true, nullptr},
      {"no files", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClearCapturedLines();
    // Clears what the previous case wrote; removing a file that does not exist is no error, as in
    // the first round.
    std::filesystem::remove(dir_ / "memory.current");
    std::filesystem::remove(dir_ / "memory.stat");
    if (c.write_current) WriteFile("memory.current", "4096\n");
    if (c.stat != nullptr) WriteFile("memory.stat", c.stat);
    WatchdogHelper::ResetCounter();
    auto settings = Fast(true);  // the counter tells the ticks apart
    settings.warn_above = 1000000;
    settings.abort_above = 1000000;
    WatchdogHelper helper(pthread_self(), settings);
    helper.Start();
    // With a memory period of 0, ten ticks give the report many chances to repeat the message, so
    // the count of 1 below proves it is given once.
    ASSERT_TRUE(WaitFor([] { return WatchdogHelper::GetCounter() >= 10; }));
    helper.Stop();
    helper.Join();
    EXPECT_EQ(test::CountCapturedLines(kDisabling + dir_.string()), 1u);
    EXPECT_EQ(test::CountCapturedLines(kRamStats), 0u);
  }
}

TEST_F(WatchdogHelperTest, StopBeforeTheLoopRunsEndsTheThread) {
  WatchdogHelper helper(pthread_self(), Fast(true));
  helper.Stop();
  helper.Start();
  helper.Join();
  // The helper is watched, so a loop that ticked despite the earlier Stop would have raised the
  // counter.
  EXPECT_EQ(WatchdogHelper::GetCounter(), 0);
}

}  // namespace
}  // namespace qv::vdk
