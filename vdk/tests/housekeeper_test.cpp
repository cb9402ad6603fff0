/*
 * Runs a Housekeeper on its real loop thread and checks its start-up, task timing, thread liveness
 * checks, completions and tmpfs check from outside. A recording dispatcher stands at its outgoing
 * side, and storage lies on a scratch root with a chunk area under /dev/shm. Tests steer it
 * through the process-wide service clock and closures run on the loop with Peer::RunOnLoop, then
 * wait for captured log lines, dispatcher records or datagrams on a notify socket. The fixture
 * gives no database pool, so the start-up stays in its connection step unless a test sets another
 * state. Clock, configs and runtime objects outlive a test, so TearDown joins the threads first
 * and then resets them.
 */
#include "vdk/housekeeper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/processtesting.h"
#include "support/recordingdispatcher.h"
#include "support/teststorage.h"
#include "support/vdktestsupport.h"
#include "vdk/debugconfig.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/recordingservice.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using Peer = HousekeeperTestPeer;
using vdktest::RecordingDispatcher;

// SetTime takes nanoseconds, so this is multiplied by 1000000 before use: 1765000000000 ms gives
// 1.765e18 ns, well below the int64 limit of about 9.22e18.
constexpr int64_t kT0 = 1765000000000;  // ms
constexpr int64_t kHourNs = 3600000000000;

// Reads the comm entry of the process's threads. A thread that ends between listing and opening
// makes getline fail and is skipped. The set merges equal names, so a count is 0 or 1 and cannot
// show two threads with one name. On Linux a new thread carries its creator's name until it sets
// its own, which is why callers wait for a name to appear.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

size_t Logged(const std::string& needle) { return test::CountCapturedLines(needle); }
bool WaitLogged(const std::string& needle, std::chrono::milliseconds timeout = 30s) {
  return test::WaitForCapturedLine(needle, timeout);
}
// Polls every millisecond on the steady clock, so a frozen service clock cannot stall the timeout.
// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. It runs on the test thread and must therefore read only atomics or otherwise
// synchronised state.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Owns the surroundings of one housekeeper. Make builds it without starting it, for tests that
// must set something up before its threads run; Started also starts it. hk_ is declared last and
// so destroyed first, ahead of the dispatcher it points to.
class HousekeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    // A death test's child works in the parent's storage root and chunk area.
    const char* parent = std::getenv(vdktest::kDeathTestParentFolders);
    const std::string folders = parent != nullptr ? parent : "";
    // A parent hands over its root and area joined by a newline: "/r\n/a" gives split 2, then "/r"
    // and "/a". No newline means an ordinary run, which makes folders of its own.
    const size_t split = folders.find('\n');
    // One storage volume on the test root.
    if (split == std::string::npos) {
      root_ = std::make_unique<test::StorageTestRoot>();
      // The process id and the test name keep test processes running at the same time out of each
      // other's chunk area.
      area_ = "/dev/shm/hk_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    } else {
      // The child is expected to die by a signal and never reaches TearDown, so folders of its own
      // would stay behind. Those of the parent are removed by the parent.
      root_ = std::make_unique<test::StorageTestRoot>(folders.substr(0, split));
      area_ = folders.substr(split + 1);
    }
    root_->Manager().AddMount("/dev/root", "/");
    root_->Manager().SetSpace("/", 100ull << 30, 50ull << 30);
    // The path reaches the storage code through the environment and has to be there before Start;
    // the test that unsets it gets no volume.
    video_ = root_->Path("video");
    ::setenv("KWEL_VDK_VIDEO_PATH", video_.c_str(), 1);
    std::filesystem::create_directories(area_);
    auto config = std::make_shared<TmpfsConfig>();
    config->path = area_;
    tmpfs_ = std::make_shared<TmpfsManager>(config);
    // The null pool is what holds the start-up in its connection step, so its unit stays counted
    // in GetQueueSize. Tests therefore compare with a measured idle value, not with zero.
    RecordingService::GetInstance()->SetRuntimeObjects(tmpfs_, nullptr);
  }
  void TearDown() override {
    // The threads must have ended before the runtime objects, the clock and the folders below are
    // taken away. Some tests have already stopped and joined, so Stop and Join are called a second
    // time here and must allow that.
    if (hk_) {
      hk_->Stop();
      hk_->Join();
      hk_.reset();
    }
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    ::unsetenv("KWEL_VDK_VIDEO_PATH");
    // These settings belong to the process, not to the fixture. A ping interval or a frozen clock
    // left behind would change the timing of the next test.
    TmpfsManager::SetTmpfsInfo(-1, 0);
    TraceConfig::GetInstance()->trace_housekeeper = 0;
    DebugConfig::GetInstance()->hth_ping_interval_override = 0;
    DebugConfig::GetInstance()->retention_period_override = 0;
    DebugConfig::GetInstance()->retention_override_cameras.clear();
    SetTime(0, false);
    root_.reset();
    std::filesystem::remove_all(area_);
  }

  Housekeeper& Make(bool parent_init = false) {
    hk_ = std::make_unique<Housekeeper>(&dispatcher_);
    dispatcher_.SetHousekeeper(hk_.get());
    // Replaces the housekeeper's own check of its parent process, so that a test chooses whether
    // it counts as watched by a service manager. It is set before Start so that the loop thread
    // never sees it change.
    Peer::SetParentInit(*hk_, [parent_init] { return parent_init; });
    return *hk_;
  }
  // Started, with its first start-up pass done.
  Housekeeper& Started(bool parent_init = false) {
    Housekeeper& hk = Make(parent_init);
    hk.Start();
    // A fatal assertion needs a function returning void, so a timeout is recorded here and the
    // test carries on.
    EXPECT_TRUE(dispatcher_.WaitFor("SendStateChange(STARTING)"));
    return hk;
  }
  static void Freeze(int64_t millis) { SetTime(millis * 1000000, true); }

  RecordingDispatcher dispatcher_;
  std::unique_ptr<test::StorageTestRoot> root_;
  std::string video_;
  std::string area_;
  std::shared_ptr<TmpfsManager> tmpfs_;
  std::unique_ptr<Housekeeper> hk_;
};

TEST_F(HousekeeperTest, RunNamesItsThreadsLogsTheVolumesAndStartsStarting) {
  std::vector<std::unique_ptr<HeavyTaskHandler>> handlers;
  for (int i = 0; i < 3; ++i) handlers.push_back(std::make_unique<HeavyTaskHandler>(&dispatcher_));
  for (auto& handler : handlers) handler->Start();
  Housekeeper& hk = Started();
  // The three pongs show that the handlers' loops are at work before the thread names are read.
  for (auto& handler : handlers) handler->Ping();
  ASSERT_TRUE(dispatcher_.WaitFor("HthPong", 3));
  // "wk" names itself once it runs, and nothing the test sees waits for that.
  EXPECT_TRUE(WaitFor([] { return ThreadNames().count("wk") == 1; }));

  // "wk" names itself when its thread begins, which nothing else waits for.
  ASSERT_TRUE(WaitFor([] { return ThreadNames().count("wk") == 1; }));
  const auto names = ThreadNames();
  EXPECT_EQ(names.count("hk"), 1u);
  EXPECT_EQ(names.count("wk"), 1u);
  for (auto& handler : handlers) EXPECT_EQ(names.count("hth_" + std::to_string(handler->GetId())), 1u);

  EXPECT_EQ(test::CountCapturedLinesInCategory("Detected 1 storage volume(s)", 1), 1u);
  EXPECT_EQ(test::CountCapturedLinesInCategory("Volume: device=test-device mount=/ uuid=N/A video_path=" + video_ +
                                                   " is_main=1 is_disabled=0 keep_free_limit=",
                                               1),
            1u);
  EXPECT_EQ(test::CountCapturedLinesInCategory("Main volume: " + video_, 1), 1u);
  EXPECT_EQ(test::CountCapturedLinesInCategory("Housekeeper::ConductStartup Beginning of startup", 1), 1u);
  // Without a database the start-up waits in its connection step.
  EXPECT_TRUE(WaitLogged("Db is not connected, delaying startup"));
  // The start-up unit stays until the start-up completes.
  EXPECT_GE(hk.GetQueueSize(), 1);
  EXPECT_FALSE(hk.IsInRecordingState());

  hk.Stop();
  hk.Join();
  // The start-up never completed, so a count of 0 shows that stopping also releases units that
  // were still waiting.
  EXPECT_EQ(hk.GetQueueSize(), 0);
  EXPECT_EQ(Logged("################## HOUSEKEEPER THREAD EXIT ##################"), 1u);
  for (auto& handler : handlers) handler->Stop();
  for (auto& handler : handlers) handler->Join();
}

TEST_F(HousekeeperTest, FailedStorageInitializeIsLoggedAndRunGoesOn) {
  ::unsetenv("KWEL_VDK_VIDEO_PATH");  // no volume to find on the bare test root
  Started();
  EXPECT_EQ(Logged("Failed to initialize StorageManager - no RAID volumes detected"), 1u);
}

TEST_F(HousekeeperTest, FrozenTimeRunsDueTasksInDueOrderWhenTimeMoves) {
  TraceConfig::GetInstance()->trace_housekeeper = 1;
  Freeze(kT0);
  Housekeeper& hk = Started();
  std::vector<std::string> ran;  // touched on "hk" only
  bool set_time_ran_inline = true;
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    Peer::ScheduleTaskIn(hk, [&] { ran.push_back("hour"); }, 3600000, 20);
    Peer::ScheduleTaskIn(hk, [&] { ran.push_back("second"); }, 1000, 21);
    Peer::ScheduleTaskIn(
        hk,
        [&] {
          ran.push_back("minute");
          // Due at once at the new time: runs in the same tick, before
          // the older entry of the same due time.
          Peer::ScheduleTaskIn(hk, [&] { ran.push_back("meanwhile"); }, 0, 22);
        },
        60000, 23);
    // Both calls use id 24, so the second replaces the first together with its due time:
    // "replaced" must never appear, and "later call" is due at kT0 + 2000 ms, not at 1000.
    Peer::ScheduleTaskIn(hk, [&] { ran.push_back("replaced"); }, 1000, 24);
    Peer::ScheduleTaskIn(hk, [&] { ran.push_back("later call"); }, 2000, 24);
  }));
  // Ticks come and go; the frozen clock makes nothing due.
  const size_t ticks = Logged("#-> Housekeeper::Tick now=");
  // The line is written as a tick begins, so two more of them mean that at least one whole tick
  // ran after the tasks were scheduled.
  ASSERT_TRUE(WaitFor([&] { return Logged("#-> Housekeeper::Tick now=") >= ticks + 2; }));
  std::vector<std::string> before;
  // The vector belongs to the loop thread, so it is copied there instead of being read from the
  // test thread, which would be a data race.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { before = ran; }));
  EXPECT_TRUE(before.empty());

  // SetTime is called on the loop itself. If it acted inline, the clock would already differ from
  // kT0 on the next line. The flag starts as true, so the check fails unless this closure has
  // really cleared it.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    hk.SetTime((kT0 * 1000000) + kHourNs, true);
    set_time_ran_inline = GetTimeMillis() != kT0;  // an entry point only posts
  }));
  std::vector<std::string> after;
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] { after = ran; }));
  EXPECT_FALSE(set_time_ran_inline);
  // Offsets from kT0 in ms: 1000, 2000 and 60000, then two entries at 3600000. "meanwhile" was
  // scheduled with delay 0 when the clock already stood at the new time, so it ties with "hour"
  // and goes first.
  EXPECT_EQ(after, (std::vector<std::string>{"second", "later call", "minute", "meanwhile", "hour"}));
  EXPECT_GE(Logged("SetTime: simulated time set at " + std::to_string(kT0 + 3600000)), 1u);
}

// At the service clock's last instant a task's due time stops at the
// largest value instead of wrapping round to the past, where it would run
// at once.
TEST_F(HousekeeperTest, DueTimesNearTheEndOfTheClockDoNotWrap) {
  Housekeeper& hk = Started();
  std::vector<int64_t> due;
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    ::SetTime(kLatestTimeMillis * 1000000, true);
    // A delay of 0 still fits and stays at now. One second more, 1000000000 ns, already passes the
    // largest int64, so that delay and the longer ones stop at INT64_MAX. Id 40 is reused, so
    // DueOf reads the entry just made.
    for (int delay_ms : {0, 1000, 3600000, std::numeric_limits<int>::max()}) {
      Peer::ScheduleTaskIn(hk, [] {}, delay_ms, 40);
      due.push_back(Peer::DueOf(hk, 40));
    }
    // Cancelling and going back to kT0 happen in the same closure, so no tick can run while the
    // clock stands at its end.
    Peer::CancelTask(hk, 40);
    Freeze(kT0);
  }));
  const int64_t now = kLatestTimeMillis * 1000000;
  EXPECT_EQ(due, (std::vector<int64_t>{now, INT64_MAX, INT64_MAX, INT64_MAX}));
}

TEST_F(HousekeeperTest, CancelledTickEndsTheChainAndSetTimeRearmsIt) {
  TraceConfig::GetInstance()->trace_housekeeper = 1;
  Freeze(kT0);
  Housekeeper& hk = Started();
  std::atomic<bool> ran{false};
  // Both steps share one closure. Otherwise a tick could run between them and execute the due task
  // before the chain is cut.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    Peer::CancelTick(hk);
    Peer::ScheduleTaskIn(hk, [&] { ran = true; }, 0, 20);  // due now
  }));
  ASSERT_TRUE(WaitLogged("<-# Housekeeper::Tick Aborted timer"));
  // Without a tick the due task waits.
  EXPECT_FALSE(WaitFor([&] { return ran.load(); }, 1500ms));
  const size_t ticks = Logged("#-> Housekeeper::Tick now=");
  // The time set is the one already in force, so the task cannot run because the clock moved: only
  // the re-armed tick can pick it up.
  hk.SetTime(kT0 * 1000000, true);
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  // The chain runs again.
  EXPECT_TRUE(WaitFor([&] { return Logged("#-> Housekeeper::Tick now=") >= ticks + 2; }));
}

TEST_F(HousekeeperTest, RecordingStateOnlyInOperationalAndDegraded) {
  Housekeeper& hk = Started();
  struct Case {
    ServiceState::State state;
    bool recording;
  };
  // The order puts a non-recording state before and after each recording one, so the flag is seen
  // to change in both directions, not just to be set.
  for (const Case c : {Case{ServiceState::SYNCHRONIZING, false}, Case{ServiceState::OPERATIONAL, true},
                       Case{ServiceState::MIGRATING, false}, Case{ServiceState::DEGRADED, true},
                       Case{ServiceState::FAILED, false}, Case{ServiceState::STARTING, false}}) {
    SCOPED_TRACE(ServiceState::StateToString(c.state));
    ASSERT_TRUE(Peer::SetServiceState(hk, c.state));
    EXPECT_EQ(hk.IsInRecordingState(), c.recording);
    EXPECT_EQ(dispatcher_.States().back().state, c.state);
  }
}

TEST_F(HousekeeperTest, DebugOverridesAreMillisecondsClampedToTheField) {
  auto debug = DebugConfig::GetInstance();
  // The overrides are given in seconds and kept in milliseconds: 7 becomes 7000, while 3000000
  // would become 3000000000, above the int32 limit of 2147483647, and is cut to that limit.
  debug->hth_ping_interval_override = 7;
  debug->retention_period_override = 3000000;  // 3e9 ms does not fit
  debug->retention_override_cameras = "AABBCCDDEEFF,112233445566";
  Housekeeper& hk = Make();
  EXPECT_EQ(Peer::HthPingIntervalMs(hk), 7000);
  EXPECT_EQ(Peer::RetentionCheckPeriodMs(hk), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Peer::RetentionOverrideCameras(hk), (std::vector<std::string>{"AABBCCDDEEFF", "112233445566"}));
  EXPECT_EQ(Logged("Overriding hth_ping_interval_ms_ with 7000"), 1u);
  EXPECT_EQ(Logged("Override of retention_check_periodic_timer_ms_ (3000000 s) is out of range"), 1u);
  EXPECT_EQ(Logged("Cameras with overriden retention: 112233445566"), 1u);
}

TEST_F(HousekeeperTest, CompletionsPostCountAndEndOutsideTheirSteps) {
  Housekeeper& hk = Started();
  const int idle = hk.GetQueueSize();
  bool accepted = true;
  std::atomic<bool> answered{false};
  // The loop is busy with this closure, so nothing posted inside it can finish before the count is
  // read. Eight completions, StartMigration and SetDiskInfo make exactly 10 units above idle.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    // Posted from the loop: counted, run after this closure.
    dispatcher_.RestoreSavedRecDone(ErrorCode(2));
    dispatcher_.CleanTmpfsDone();
    dispatcher_.GetInitialStreamStatsDone(nullptr, kOk);
    dispatcher_.CleanupPartitionsDone(ErrorCode(1));
    dispatcher_.SetupLostCameraDone(std::make_shared<qv::Camera>(), kOk);
    dispatcher_.DefragmentSavedSnapshotFilesDone();
    dispatcher_.MoveFilesToExternalHddDone();
    dispatcher_.MigrateDataSavedSnapshotsToSrvDone();
    hk.StartMigration([&](bool ok) {
      // Written before the atomic flag. Once the test thread has seen answered, it may read the
      // plain bool without a race.
      accepted = ok;
      answered = true;
    });
    hk.SetDiskInfo(-1, 0);
    EXPECT_EQ(hk.GetQueueSize(), idle + 10);
  }));
  ASSERT_TRUE(WaitFor([&] { return answered.load() && hk.GetQueueSize() == idle; }));
  EXPECT_FALSE(accepted);
  for (const char* name : {"RestoreSavedRecDone", "CleanTmpfsDone", "GetInitialStreamStatsDone",
                           "CleanupPartitionsDone", "SetupLostCameraDone", "DefragmentSavedSnapshotFilesDone",
                           "MoveFilesToExternalHddDone", "MigrateDataSavedSnapshotsToSrvDone", "StartMigration"}) {
    EXPECT_EQ(Logged(std::string(name) + " not built yet"), 0u) << name;
  }
}

// Stop may arrive before the threads have got going. Several rounds give different interleavings a
// chance, and Join must return in each.
TEST_F(HousekeeperTest, StopRightAfterStartEndsBothThreads) {
  for (int i = 0; i < 5; ++i) {
    Housekeeper& hk = Make();
    hk.Start();
    hk.Stop();
    hk.Join();
    EXPECT_EQ(hk.GetQueueSize(), 0);
    // make_unique builds the next housekeeper before the assignment destroys the old one, so
    // without this reset two would exist for a moment.
    hk_.reset();
  }
}

// ---- Liveness ----

TEST_F(HousekeeperTest, AnsweredPingsNeverWarn) {
  DebugConfig::GetInstance()->hth_ping_interval_override = 1;
  dispatcher_.SetAnswerPings(true);
  Started();
  // Four pings are enough to tell: when they go unanswered, both warnings and the abort have come
  // by the third, as the abort test below shows.
  ASSERT_TRUE(dispatcher_.WaitFor("HeavyTaskHandlerPing", 4));
  EXPECT_EQ(Logged("HTH ping outstanding"), 0u);
}

TEST_F(HousekeeperTest, UnderTheServiceManagerUnansweredPingsWithholdTheKeepalive) {
  vdktest::NotifySocket socket(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ASSERT_TRUE(socket.Bound());
  DebugConfig::GetInstance()->hth_ping_interval_override = 1;
  Housekeeper& hk = Started(true);
  EXPECT_EQ(socket.Receive(30s), "READY=1");
  EXPECT_EQ(socket.Receive(30s), "WATCHDOG=1");
  ASSERT_TRUE(WaitLogged("HTH ping outstanding: 1"));
  ASSERT_TRUE(WaitLogged("HTH ping outstanding: 2"));
  ASSERT_TRUE(WaitLogged("HTH liveness check failed — suppressing watchdog keepalive"));
  const size_t suppressed = Logged("HTH liveness check failed — suppressing watchdog keepalive");
  // The suppression line is written in place of a keepalive, so its growing count shows that
  // rounds go by with nothing sent. The socket is emptied after that, which removes keepalives
  // sent earlier.
  ASSERT_TRUE(WaitFor(
      [&] { return Logged("HTH liveness check failed — suppressing watchdog keepalive") >= suppressed + 2; }));
  // Whatever came before the withholding, nothing comes after it.
  while (!socket.Receive(0ms).empty()) {
  }
  // One more withheld round after emptying the socket gives a wrong keepalive the chance to
  // appear, so the empty read below means something.
  ASSERT_TRUE(WaitFor(
      [&] { return Logged("HTH liveness check failed — suppressing watchdog keepalive") >= suppressed + 3; }));
  EXPECT_EQ(socket.Receive(0ms), "");
  // The housekeeper itself is alive: the helper's counter is still reset.
  EXPECT_LE(WatchdogHelper::GetCounter(), 2);
  EXPECT_EQ(Logged("no watchdog available"), 0u);
  EXPECT_EQ(Logged("READY=1"), 0u);  // sent, not logged
  EXPECT_GE(Peer::PingsOutstanding(hk), 0);
}

TEST_F(HousekeeperTest, KeepaliveAboutOncePerSecondWhileAnswered) {
  vdktest::NotifySocket socket(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ASSERT_TRUE(socket.Bound());
  DebugConfig::GetInstance()->hth_ping_interval_override = 1;
  dispatcher_.SetAnswerPings(true);
  Started(true);
  EXPECT_EQ(socket.Receive(30s), "READY=1");
  const auto first = std::chrono::steady_clock::now();
  // Three keepalives have two gaps of 1000 ms between them, hence the 2 s below. There is no upper
  // bound, so a slow machine does not fail the test.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.Receive(30s), "WATCHDOG=1");
  // The keepalive re-arms its own timer for 1000 ms after each run.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2s);
  EXPECT_EQ(Logged("suppressing watchdog keepalive"), 0u);
}

// The keepalive and the watchdog count on the monotonic clock: a frozen
// service clock, at start or set by the test service, stops neither.
TEST_F(HousekeeperTest, AFrozenClockStopsNeitherTheKeepaliveNorTheWatchdogsResets) {
  vdktest::NotifySocket socket(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ASSERT_TRUE(socket.Bound());
  Freeze(kT0);
  dispatcher_.SetAnswerPings(true);
  // A fast helper that would warn after 3 s without a reset, never abort.
  WatchdogHelper::Settings settings;
  settings.tick = 50ms;
  // The limit is out of reach, so a missed reset shows up as a warning in the log and not as the
  // death of the test process.
  settings.abort_above = std::numeric_limits<int32_t>::max();
  Housekeeper& hk = Make(true);
  // The settings have to be in place before the threads run, which is why this test uses Make and
  // Start rather than Started.
  Peer::SetWatchdogSettings(hk, settings);
  hk.Start();
  EXPECT_EQ(socket.Receive(30s), "READY=1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(socket.Receive(5s), "WATCHDOG=1") << i;
  hk.SetTime((kT0 + 3600000) * 1000000, true);  // an hour on, frozen again
  for (int i = 0; i < 3; ++i) ASSERT_EQ(socket.Receive(5s), "WATCHDOG=1") << i;
  EXPECT_EQ(Logged("Housekeeper is slow with watchdog updates"), 0u);
  // The counter rises once per 50 ms tick, so 60 is the 3 s at which the helper would warn.
  // Staying below it means the resets keep coming while the service clock stands still.
  EXPECT_LT(WatchdogHelper::GetCounter(), 60);
  EXPECT_EQ(GetTimeMillis(), kT0 + 3600000);  // still frozen
}

TEST_F(HousekeeperTest, NotWatchedNothingIsSentUntilUpdateSettings) {
  vdktest::NotifySocket socket(::testing::UnitTest::GetInstance()->current_test_info()->name());
  ASSERT_TRUE(socket.Bound());
  DebugConfig::GetInstance()->hth_ping_interval_override = 1;
  dispatcher_.SetAnswerPings(true);
  Housekeeper& hk = Started(false);
  // Two pings at an interval of one second let enough time pass for a keepalive to have shown up,
  // had one been scheduled.
  ASSERT_TRUE(dispatcher_.WaitFor("HeavyTaskHandlerPing", 2));
  EXPECT_EQ(socket.Receive(0ms), "");
  // The settings RPC starts the keepalive chain even without a watcher.
  hk.UpdateSettings();
  EXPECT_EQ(socket.Receive(30s), "WATCHDOG=1");
  // A second one proves that the chain re-arms itself and that the call did not just send a single
  // keepalive.
  EXPECT_EQ(socket.Receive(30s), "WATCHDOG=1");
  EXPECT_EQ(Logged("Housekeeper is not operational yet"), 1u);
}

using HousekeeperDeathTest = HousekeeperTest;

TEST_F(HousekeeperDeathTest, NotWatchedUnansweredPingsAbort) {
  // This style runs the test binary anew for the child instead of going on from a plain fork,
  // which would carry over just the calling thread. The child therefore goes through SetUp again,
  // and the folders are passed to it in the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugConfig::GetInstance()->hth_ping_interval_override = 1;
  vdktest::ScopedEnv folders({{vdktest::kDeathTestParentFolders, root_->Root() + "\n" + area_}});
  // The abort comes from another thread, so the child's main thread has nothing to do but wait.
  // pause returns after a handled signal, hence the loop around it.
  EXPECT_EXIT(
      {
        Started(false);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

// The warnings on the way to the abort, caught without dying.
std::atomic<int> g_aborts{0};
// Does no more than an atomic increment, as little else is allowed in a signal handler. Returning
// from it lets the process live only if the signal is raised directly: abort() would restore the
// default action and end the process anyway.
void CountAbort(int) { ++g_aborts; }

TEST_F(HousekeeperTest, NotWatchedUnansweredPingsWarnThenAbort) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &CountAbort;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGABRT, &action, &previous), 0);
  g_aborts = 0;
  DebugConfig::GetInstance()->hth_ping_interval_override = 1;
  Housekeeper& hk = Started(false);
  ASSERT_TRUE(WaitFor([] { return g_aborts.load() > 0; }));
  // The threads must be gone before the old handler is restored, or another SIGABRT from them
  // would kill the test run.
  hk.Stop();
  hk.Join();
  sigaction(SIGABRT, &previous, nullptr);
  EXPECT_EQ(Logged("HTH ping outstanding: 1"), 1u);
  EXPECT_EQ(Logged("HTH ping outstanding: 2"), 1u);
  EXPECT_EQ(Logged("HTH liveness check failed — no watchdog available, aborting"), 1u);
  // The signal was caught here, so the third ping went out too.
  EXPECT_EQ(dispatcher_.Count("HeavyTaskHandlerPing"), 3u);
}

// ---- Tmpfs check ----

TEST_F(HousekeeperTest, TmpfsDegradationFlipsTheServiceStateOncePerChange) {
  Freeze(kT0);
  Housekeeper& hk = Started();
  ASSERT_TRUE(Peer::SetServiceState(hk, ServiceState::OPERATIONAL));
  tmpfs_->AddCamera("c1");
  // The first value is what is free, the second the total: 0 of 1000 free is 100.0% used, and 900
  // of 1000 free further down is 10%.
  TmpfsManager::SetTmpfsInfo(0, 1000);  // full
  std::vector<int> pending;
  // The second check finds the state already DEGRADED and must neither log nor send again. A check
  // schedules its successor under one fixed id, so two checks still leave a single pending entry.
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    Peer::CheckTmpfs(hk);
    Peer::CheckTmpfs(hk);
    pending = Peer::PendingTaskIds(hk);
  }));
  EXPECT_EQ(Peer::ServiceStateOf(hk), ServiceState::DEGRADED);
  EXPECT_EQ(Logged("One or more cameras are degraded, tmpfs=100.0%, degrading the service state"), 1u);
  EXPECT_EQ(dispatcher_.Count("SendStateChange(DEGRADED)"), 1u);
  EXPECT_EQ(std::count(pending.begin(), pending.end(), int{Housekeeper::kTaskCheckTmpfs}), 1);

  TmpfsManager::SetTmpfsInfo(900, 1000);  // 10 %: reset after 10000 ms
  // The service clock is frozen, so the 10000 ms needed before a camera is reset pass in this one
  // step and without waiting.
  Freeze(kT0 + 10000);
  ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
    Peer::CheckTmpfs(hk);
    Peer::CheckTmpfs(hk);
  }));
  EXPECT_EQ(Peer::ServiceStateOf(hk), ServiceState::OPERATIONAL);
  EXPECT_EQ(dispatcher_.Count("SendStateChange(OPERATIONAL)"), 2u);  // the test's and the promotion
  EXPECT_EQ(dispatcher_.Count("SendStateChange(DEGRADED)"), 1u);
}

}  // namespace
}  // namespace qv::vdk
