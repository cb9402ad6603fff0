/*
 * Exercises the manager of the chunk area on a real folder in /dev/shm: space figures, the
 * stepwise degrading of cameras, temporary files, and the clean-up that must spare chunks still
 * needed. Space and time are simulated, so a typical test sets a usage, ticks at a chosen time and
 * then checks camera states or captured log lines. Clean-up tests use real modification times and
 * a second, replaceable file clock. The manager shares its config with the fixture, so a path
 * changed there counts from the next call on.
 */
#include "vdk/tmpfsmanager/tmpfsmanager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "support/logcapture.h"
#include "support/teststorage.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"

namespace qv::vdk {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1765000000000;  // ms

// Simulated space figures that give the wanted percent used
// (capacity 1000, used = percent * 10).
void SetUsage(int64_t percent) { TmpfsManager::SetTmpfsInfo(1000 - percent * 10, 1000); }

class TmpfsManagerTest : public ::testing::Test {
 protected:
  // Tests count log lines exactly, so lines captured by an earlier test are dropped first. The
  // process id and test name keep parallel runs out of each other's folders, and a leftover folder
  // of the same name is removed before use.
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    area_ = "/dev/shm/tfm_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(area_);
    fs::create_directories(area_);
    // The manager holds this same object, which is how tests point it at a missing or forbidden
    // path after it was built.
    config_ = std::make_shared<TmpfsConfig>();
    config_->path = area_;
    manager_ = std::make_unique<TmpfsManager>(config_);
    SetClock(kT0);
  }
  // The simulated space and clock belong to the process, not to the manager, and would carry over
  // into the next test.
  void TearDown() override {
    TmpfsManager::SetTmpfsInfo(-1, 0);
    SetTime(0, false);
    fs::remove_all(area_);
  }

  // SetTime takes nanoseconds: kT0 becomes 1765000000000000000, which still fits in an int64_t.
  static void SetClock(int64_t millis) { SetTime(millis * 1000000, true); }
  void TickAt(int64_t millis) {
    SetClock(millis);
    manager_->Tick();
  }
  void AddCameras(const std::vector<std::string>& ids) {
    for (const auto& id : ids) manager_->AddCamera(id);
  }
  // The result follows the order of the ids passed in, so expected lists are written in that
  // order.
  std::vector<std::string> Degraded(const std::vector<std::string>& ids) {
    std::vector<std::string> result;
    for (const auto& id : ids) {
      if (manager_->IsCameraDegraded(id)) result.push_back(id);
    }
    return result;
  }
  static size_t Logged(const std::string& needle) { return test::CountCapturedLines(needle); }

  // An empty base means the area. Parent folders are made first, since ofstream makes none.
  // Touching an existing file rewrites it and moves its modification time to the present, so an
  // old age must be set after this call.
  void Touch(const std::string& relative, const std::string& base = "") const {
    const fs::path path = fs::path(base.empty() ? area_ : base) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  bool Exists(const std::string& relative) const { return fs::exists(fs::path(area_) / relative); }
  // File times are the system clock's.
  static int64_t SystemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Milliseconds are split into seconds and nanoseconds: 1765000000123 gives 1765000000 s and
  // 123000000 ns. A failed ASSERT here leaves this helper but does not stop the calling test.
  void SetModified(const std::string& relative, int64_t millis) const {
    const timespec at{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(area_) / relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string area_;
  std::shared_ptr<TmpfsConfig> config_;
  std::unique_ptr<TmpfsManager> manager_;
};

TEST_F(TmpfsManagerTest, UsageFromSimulatedFigures) {
  struct Case {
    int64_t available;
    int64_t capacity;
    int64_t percent;
  };
  // The percentage is cut, not rounded: in the last case 999 of 1000 are used, 99.9 percent, and
  // the result is 99.
  const Case cases[] = {
      {0, 1000000, 100},  // nothing available
      {500, 1000, 50},    // (1000 - 500) * 100 / (500 + 500)
      {150, 1000, 85},
      {1000, 0, 100},     // no capacity: never a division by zero
      {2000, 1000, 0},    // more free than capacity: nothing used
      {1000, 1000, 0},
      {1, 1000, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.available << "/" << c.capacity);
    TmpfsManager::SetTmpfsInfo(c.available, c.capacity);
    EXPECT_EQ(manager_->GetDiskUsagePercent(), c.percent);
  }
  TmpfsManager::SetTmpfsInfo(500, 1000);
  EXPECT_EQ(manager_->GetDiskUsageString(), "50.0%");
  EXPECT_GE(Logged("SetTmpfsInfo: simulated info, capacity=1000(1000B) available=500(500B)"), 1u);
  EXPECT_GE(Logged("Overriding tmpfs space, capacity=1000(1000B) available=500(500B)"), 1u);
}

TEST_F(TmpfsManagerTest, NegativeAvailableReturnsToMeasuredFigures) {
  TmpfsManager::SetTmpfsInfo(0, 1000000);
  ASSERT_EQ(manager_->GetDiskUsagePercent(), 100);
  TmpfsManager::SetTmpfsInfo(-1, 0);
  EXPECT_EQ(Logged("SetTmpfsInfo: use system info"), 1u);
  // The reading just made logged the override line, so it is cleared for the zero count below to
  // speak of the measured reading alone. How full the real file system is depends on the machine,
  // hence the mere range check.
  test::ClearCapturedLines();
  const int64_t measured = manager_->GetDiskUsagePercent();
  EXPECT_GE(measured, 0);
  EXPECT_LE(measured, 100);
  EXPECT_EQ(Logged("Overriding tmpfs space"), 0u);
}

TEST_F(TmpfsManagerTest, UnreadableAreaIsMinusOneEvenWhileSimulated) {
  // A failed reading of the area outweighs the simulated 50 percent. The number and the string
  // each take their own reading, which gives the two log lines.
  config_->path = area_ + "/missing/deeper";
  TmpfsManager::SetTmpfsInfo(500, 1000);
  EXPECT_EQ(manager_->GetDiskUsagePercent(), -1);
  EXPECT_EQ(manager_->GetDiskUsageString(), "N/A");
  EXPECT_GE(Logged("Could not get space for " + config_->path + ", error="), 2u);
  EXPECT_GE(Logged(", skipping"), 2u);
}

TEST_F(TmpfsManagerTest, DegradeStepChangesAShareOfTheCamerasLowestIdsFirst) {
  struct Case {
    int cameras;
    size_t per_step;
  };
  // With the default of 20 percent, 15 cameras give 3 per step and 9 give 1.8, cut to 1. For 3
  // cameras the share is 0.6, which would be none, so at least one camera is changed.
  for (const Case c : {Case{1, 1}, Case{3, 1}, Case{9, 1}, Case{10, 2}, Case{15, 3}}) {
    SCOPED_TRACE(c.cameras);
    // A manager of its own for each case, so that neither the cameras nor the time of the last
    // step carry over.
    TmpfsManager manager(config_);
    std::vector<std::string> ids;
    // Ids are added from the highest down, so the expected result can come only from ordering by
    // id, not from the order of adding. The zero padding makes text order agree with number order:
    // c02 sorts before c10.
    for (int i = c.cameras; i >= 1; --i) ids.push_back(i < 10 ? "c0" + std::to_string(i) : "c" + std::to_string(i));
    for (const auto& id : ids) manager.AddCamera(id);
    std::sort(ids.begin(), ids.end());
    SetUsage(95);
    SetClock(kT0);
    manager.Tick();
    size_t degraded = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(manager.IsCameraDegraded(ids[i]), i < c.per_step) << ids[i];
      degraded += manager.IsCameraDegraded(ids[i]) ? 1 : 0;
    }
    EXPECT_EQ(degraded, c.per_step);
  }
  // These lines come from the case of 10 cameras: the brackets hold the position within the step,
  // from zero, and the number of cameras the step changes.
  EXPECT_GE(Logged("Camera (c01) [0/2] state change: kNone -> kDegraded"), 1u);
  EXPECT_GE(Logged("Camera (c02) [1/2] state change: kNone -> kDegraded"), 1u);
}

TEST_F(TmpfsManagerTest, DegradeStepsAreAnIntervalApart) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  AddCameras(ids);
  SetUsage(90);  // at the upper limit counts
  // The first step needs no waiting time. The next one comes when the full default interval of
  // 30000 ms has passed since it: 29999 is too early, 30000 is enough.
  TickAt(kT0);
  EXPECT_EQ(Degraded(ids), (std::vector<std::string>{"a"}));
  TickAt(kT0 + 5000);
  EXPECT_EQ(Degraded(ids), (std::vector<std::string>{"a"}));
  TickAt(kT0 + 29999);
  EXPECT_EQ(Degraded(ids), (std::vector<std::string>{"a"}));
  TickAt(kT0 + 30000);
  EXPECT_EQ(Degraded(ids), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(manager_->HasDegradedCameras());
}

TEST_F(TmpfsManagerTest, BetweenTheLimitsOneStagePerInterval) {
  AddCameras({"a"});
  SetUsage(95);
  TickAt(kT0);
  ASSERT_TRUE(manager_->IsCameraDegraded("a"));
  // 85 lies between the default limits of 80 and 90. Each stage runs its own full interval from
  // the last state change: degraded at 0, cool-down at 30000, none at 60000.
  SetUsage(85);
  TickAt(kT0 + 29999);
  EXPECT_EQ(Logged("kDegraded -> kCoolDown"), 0u);
  TickAt(kT0 + 30000);
  EXPECT_EQ(Logged("Camera (a) [0/1] state change: kDegraded -> kCoolDown"), 1u);
  EXPECT_TRUE(manager_->IsCameraDegraded("a"));  // kCoolDown still counts
  EXPECT_TRUE(manager_->HasDegradedCameras());
  TickAt(kT0 + 59999);
  EXPECT_EQ(Logged("kCoolDown -> kNone"), 0u);
  TickAt(kT0 + 60000);
  EXPECT_EQ(Logged("Camera (a) [0/1] state change: kCoolDown -> kNone"), 1u);
  EXPECT_FALSE(manager_->IsCameraDegraded("a"));
  EXPECT_FALSE(manager_->HasDegradedCameras());
}

TEST_F(TmpfsManagerTest, BelowTheLowerLimitResetAfterTheResetInterval) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  AddCameras(ids);
  SetUsage(100);
  // One camera changes per step, since 20 percent of three is less than one: a at 0, b at 30000, c
  // at 60000. At 69999 their ages are 69999, 39999 and 9999 ms, and only c is short of the reset
  // interval of 10000.
  TickAt(kT0);
  TickAt(kT0 + 30000);
  TickAt(kT0 + 60000);
  ASSERT_EQ(Degraded(ids), ids);
  SetUsage(79);
  TickAt(kT0 + 69999);  // a and b are old enough, c is not; no per-step limit
  EXPECT_EQ(Degraded(ids), (std::vector<std::string>{"c"}));
  TickAt(kT0 + 70000);
  EXPECT_EQ(Degraded(ids), (std::vector<std::string>{}));
  // Below the lower limit a camera goes straight to kNone without a cool-down, and the log line
  // has a form of its own, without the brackets.
  EXPECT_EQ(Logged("Camera (a) state change: kDegraded-> kNone"), 1u);
}

TEST_F(TmpfsManagerTest, UnreadableAreaCountsAsLowUsage) {
  AddCameras({"a"});
  SetUsage(100);
  TickAt(kT0);
  ASSERT_TRUE(manager_->IsCameraDegraded("a"));
  config_->path = area_ + "/missing";
  // The reading gives -1, which is below the lower limit, and a has been degraded for exactly the
  // reset interval. The 100 percent still simulated plays no part.
  TickAt(kT0 + 10000);
  EXPECT_FALSE(manager_->IsCameraDegraded("a"));
}

TEST_F(TmpfsManagerTest, CoolDownIsPassedOverByADegradeStep) {
  AddCameras({"a", "b"});
  SetUsage(95);
  TickAt(kT0);  // a degraded
  SetUsage(85);
  TickAt(kT0 + 30000);  // a in cool-down
  ASSERT_EQ(Logged("Camera (a) [0/1] state change: kDegraded -> kCoolDown"), 1u);
  SetUsage(95);
  // Here a has the lowest id but is in cool-down, so the step goes on to b. Because cool-down
  // still counts as degraded, a is reported as such at the end without a second change from kNone.
  TickAt(kT0 + 60000);
  EXPECT_EQ(Logged("Camera (b) [0/1] state change: kNone -> kDegraded"), 1u);
  EXPECT_EQ(Logged("Camera (a) [0/1] state change: kNone -> kDegraded"), 1u);  // only the first step
  EXPECT_TRUE(manager_->IsCameraDegraded("a"));
}

TEST_F(TmpfsManagerTest, ClockSetBackIsNoTimePassed) {
  AddCameras({"a", "b"});
  SetUsage(95);
  TickAt(kT0);
  SetUsage(85);
  TickAt(kT0 - 100000);  // a wrapped unsigned age would pass every interval
  EXPECT_EQ(Logged("kDegraded -> kCoolDown"), 0u);
  // The same check for the other branch: 50 is below the lower limit, where the shorter reset
  // interval applies.
  SetUsage(50);
  TickAt(kT0 - 100000);
  EXPECT_EQ(Logged("-> kNone"), 0u);
  EXPECT_TRUE(manager_->IsCameraDegraded("a"));
}

TEST_F(TmpfsManagerTest, CameraTable) {
  EXPECT_FALSE(manager_->IsCameraDegraded("nobody"));
  EXPECT_EQ(Logged("Requesting degradation state for non-added camera nobody"), 1u);
  AddCameras({"a"});
  SetUsage(95);
  TickAt(kT0);
  // Adding a known id must not reset it to kNone, or a camera added again under load would lose
  // its degraded state.
  manager_->AddCamera("a");  // already there: keeps its state
  EXPECT_TRUE(manager_->IsCameraDegraded("a"));
  manager_->RemoveCamera("a");
  // Removing an id that is already gone has no effect. The state goes with the entry, so no
  // degraded camera remains.
  manager_->RemoveCamera("a");
  EXPECT_FALSE(manager_->HasDegradedCameras());
  EXPECT_FALSE(manager_->IsCameraDegraded("a"));
}

TEST_F(TmpfsManagerTest, CreateTmpFileIsUniquePrivateAndCloseOnExec) {
  std::string first;
  std::string second;
  const int fd1 = manager_->CreateTmpFile(first);
  const int fd2 = manager_->CreateTmpFile(second);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(area_));
  // Mode 0600 keeps other users out, and close-on-exec keeps the descriptor out of programs this
  // process starts. The caller owns the descriptor; closing it leaves the file in place, as the
  // check after the loop shows.
  for (const int fd : {fd1, fd2}) {
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }
  EXPECT_TRUE(fs::exists(first));

  // The name is an output that is written only on success, so both failures must leave it as it
  // was.
  std::string untouched = "unchanged";
  config_->path = area_ + "/" + std::string(4100, 'x');  // the template no longer fits
  EXPECT_EQ(manager_->CreateTmpFile(untouched), -1);
  config_->path = area_ + "/missing";
  EXPECT_EQ(manager_->CreateTmpFile(untouched), -1);
  EXPECT_EQ(untouched, "unchanged");
}

TEST_F(TmpfsManagerTest, ListAndUnlinkWorkOnPathsInsideTheArea) {
  Touch("a.tzr");
  Touch("sub/b.tzr");
  Touch("c.txt");
  // The names come back relative to the area, subfolders included, and the pattern need only match
  // a part of them. They are sorted here because the order of a folder walk is not fixed.
  std::vector<std::string> names = manager_->ListFiles(std::regex("\\.tzr$"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.tzr", "sub/b.tzr"}));

  // The folder lies beside the area, so the first name reaches it by climbing out with "..", and
  // the second names it by absolute path. The third names no file at all. Each is refused with its
  // own log line.
  const std::string outside = area_ + "_outside";
  Touch("victim", outside);
  manager_->UnlinkFiles({"../" + fs::path(outside).filename().string() + "/victim", outside + "/victim", ""});
  EXPECT_TRUE(fs::exists(outside + "/victim"));
  EXPECT_GE(Logged("Refusing to unlink"), 3u);
  // The relative names from ListFiles can be handed straight to UnlinkFiles. The total logged
  // counts just the files removed.
  manager_->UnlinkFiles(names);
  EXPECT_FALSE(Exists("a.tzr"));
  EXPECT_FALSE(Exists("sub/b.tzr"));
  EXPECT_TRUE(Exists("c.txt"));
  EXPECT_EQ(Logged("Unlinked 2 files."), 1u);
  fs::remove_all(outside);

  config_->path = area_ + "/missing";
  EXPECT_TRUE(manager_->ListFiles(std::regex(".")).empty());
  EXPECT_EQ(Logged("Could not iterate through " + config_->path + ", error="), 1u);
}

TEST_F(TmpfsManagerTest, DeleteAllFilesEmptiesFilesAndKeepsFoldersAndLinkTargets) {
  Touch("a.tzr");
  // A chunk changed within the retry window would be kept, so this one is made an hour old. The
  // file in the subfolder is new and goes all the same, because sparing applies to files directly
  // in the area.
  SetModified("a.tzr", SystemMillis() - 3600000);  // from long before the start
  Touch("sub/deeper/b");
  fs::create_directories(area_ + "/empty");
  const std::string outside = area_ + "_target";
  Touch("kept", outside);
  // Links are removed as links: following them would delete the file outside or empty the folder
  // they point to.
  fs::create_symlink(outside + "/kept", area_ + "/link");
  fs::create_directory_symlink(outside, area_ + "/dirlink");
  manager_->DeleteAllFiles();
  EXPECT_FALSE(Exists("a.tzr"));
  EXPECT_FALSE(Exists("sub/deeper/b"));
  EXPECT_FALSE(fs::is_symlink(area_ + "/link"));
  EXPECT_FALSE(fs::is_symlink(area_ + "/dirlink"));
  EXPECT_TRUE(fs::is_directory(area_ + "/sub/deeper"));
  EXPECT_TRUE(fs::is_directory(area_ + "/empty"));
  EXPECT_TRUE(fs::exists(outside + "/kept"));
  EXPECT_GE(Logged("Removing \"" + area_ + "/a.tzr\""), 1u);
  fs::remove_all(outside);
}

// What the start-up keeps of the area: a chunk answered OK and not recorded
// (its marker holds its request), and a chunk the receiver wrote while the
// recorder was down, which it sends again within its retry window; the
// tick's sweep removes those that no call named by the end of the window.
TEST_F(TmpfsManagerTest, DeleteAllFilesKeepsAcceptedAndRecentChunks) {
  const int64_t window = static_cast<int64_t>(config_->chunk_retry_window);
  const int64_t now = SystemMillis();
  int64_t clock = now;
  // Ages of files are measured by this clock, not by the one SetClock sets. The function refers to
  // a local variable, so the manager must not ask for the file time after the test body ends.
  manager_->SetFileClockForTesting([&clock] { return clock; });
  struct Case {
    std::string name;
    int64_t modified;  // 0: now
    bool kept;
  };
  // With the default window of 60000 ms, stale.tzr is 120000 ms old and past it, while ending.tzr
  // is 59900 ms old and has 100 ms left. The marker alone saves accepted.tzr, which is just as old
  // as stale.tzr.
  const std::vector<Case> cases = {
      {"stale.tzr", now - 2 * window, false},
      {"accepted.tzr", now - 2 * window, true},   // with its marker
      {"ending.tzr", now - window + 100, true},    // its window ends 100 ms after the clean-up
      {"rewritten.tzr", now - window + 100, true}, // written anew after the clean-up
      {"fresh.tzr", 0, true},
      {"named.tzr", 0, true},
      {"sub/deeper.tzr", 0, false},  // no call can name a file in a folder
  };
  for (const auto& c : cases) {
    Touch(c.name);
    if (c.modified != 0) SetModified(c.name, c.modified);
  }
  ASSERT_EQ(manager_->MarkAccepted(area_ + "/accepted.tzr", "request bytes"), TmpfsManager::Marking::kMarked);
  ASSERT_EQ(manager_->MarkAccepted(area_ + "/gone.tzr", "request bytes"), TmpfsManager::Marking::kMarked);  // a marker without its chunk
  // A marker without a request in it gives the pipeline nothing to record from, so it does not
  // save this old chunk, and both files go.
  Touch("empty.tzr");
  std::ofstream(area_ + "/empty.tzr.accepted");  // a marker that holds nothing
  SetModified("empty.tzr", now - 2 * window);
  // A link is not kept even though the chunk it points to is.
  fs::create_symlink(area_ + "/fresh.tzr", area_ + "/link.tzr");
  manager_->DeleteAllFiles();
  for (const auto& c : cases) EXPECT_EQ(Exists(c.name), c.kept) << c.name;
  EXPECT_TRUE(Exists("accepted.tzr.accepted"));
  EXPECT_FALSE(Exists("gone.tzr.accepted"));
  EXPECT_FALSE(Exists("empty.tzr"));
  EXPECT_FALSE(Exists("empty.tzr.accepted"));
  EXPECT_FALSE(fs::is_symlink(area_ + "/link.tzr"));
  // One accepted chunk and four spared ones: ending, rewritten, fresh and named. The marker file
  // is not counted.
  EXPECT_EQ(manager_->KeptFileCount(), 5u);
  EXPECT_EQ(Logged("Kept 1 chunk file(s) answered OK and 4 changed less than 60000 ms ago"), 1u);
  const auto accepted = manager_->TakeAcceptedChunks();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].first, area_ + "/accepted.tzr");
  EXPECT_EQ(accepted[0].second, "request bytes");
  EXPECT_TRUE(manager_->TakeAcceptedChunks().empty()) << "handed out once";
  // Known as answered OK, without claiming anything.
  EXPECT_TRUE(manager_->IsKeptAccepted(area_ + "/accepted.tzr"));
  EXPECT_FALSE(manager_->IsKeptAccepted(area_ + "/fresh.tzr"));
  EXPECT_FALSE(manager_->IsKeptAccepted(area_ + "/stale.tzr"));
  std::string request;
  // The marker is read from the disk, so this still works after the accepted chunk has been handed
  // out.
  EXPECT_TRUE(TmpfsManager::ReadMarker(area_ + "/accepted.tzr", request));
  EXPECT_EQ(request, "request bytes");
  EXPECT_FALSE(TmpfsManager::ReadMarker(area_ + "/fresh.tzr", request));

  // A call for a spared file takes it over (one whose queue was full gives
  // it back); one for an accepted file learns it was answered already.
  using Kept = TmpfsManager::KeptFile;
  // Claiming an accepted chunk leaves its entry, so a repeated call gets the same answer. Claiming
  // a spared one removes the entry, which is why the second claim of named.tzr finds nothing.
  EXPECT_EQ(manager_->ClaimKeptFile(area_ + "/accepted.tzr").kind, Kept::kAccepted);
  EXPECT_EQ(manager_->ClaimKeptFile(area_ + "/accepted.tzr").kind, Kept::kAccepted);
  const Kept named = manager_->ClaimKeptFile(area_ + "/named.tzr");
  EXPECT_EQ(named.kind, Kept::kSpared);
  // The file was written after now was taken, and its window runs from its modification time.
  EXPECT_GE(named.remove_at, now + window);
  EXPECT_EQ(manager_->ClaimKeptFile(area_ + "/named.tzr").kind, Kept::kNone);
  const Kept fresh = manager_->ClaimKeptFile(area_ + "/fresh.tzr");
  // The old deadline goes back with the file, so a call that could not be served does not lengthen
  // the window. With named.tzr claimed, four entries remain of the five.
  manager_->ReturnSparedFile(area_ + "/fresh.tzr", fresh.remove_at);
  EXPECT_EQ(manager_->KeptFileCount(), 4u);

  // The new modification time differs from the one noted at the clean-up, and this tells the sweep
  // that the file is no longer the one it spared.
  Touch("rewritten.tzr");
  SetModified("rewritten.tzr", now + 1);
  // Exactly the end of the window of ending.tzr: it was modified at now - 60000 + 100, and 60000
  // ms later is now + 100.
  clock = now + 100;
  SetUsage(0);
  manager_->Tick();
  EXPECT_FALSE(Exists("ending.tzr"));
  EXPECT_EQ(Logged("Removing \"" + area_ +
                   "/ending.tzr\": spared at the start-up, and no call named it within 60000 ms"),
            1u);
  EXPECT_TRUE(Exists("rewritten.tzr")) << "the receiver's new file is not the sweep's";
  EXPECT_TRUE(Exists("fresh.tzr")) << "its window has not ended";
  EXPECT_TRUE(Exists("named.tzr"));
  EXPECT_TRUE(Exists("accepted.tzr")) << "the pipeline's";
  // Left are accepted.tzr and fresh.tzr: ending.tzr was removed, rewritten.tzr was dropped from
  // the table, and named.tzr had been claimed before.
  EXPECT_EQ(manager_->KeptFileCount(), 2u);
}

// A chunk left where it was by a call ("not recording yet") is the
// sweep's once the window after the last call naming it has passed; a
// start-up clean-up in between keeps it for that window, even when the file
// itself is older. A chunk kept as answered OK is never the sweep's.
TEST_F(TmpfsManagerTest, ANamedChunkIsSparedForTheWindowAfterTheCall) {
  const int64_t window = static_cast<int64_t>(config_->chunk_retry_window);
  const int64_t now = SystemMillis();
  int64_t clock = now;
  manager_->SetFileClockForTesting([&clock] { return clock; });
  for (const char* name : {"old.tzr", "again.tzr", "accepted.tzr", "never.tzr"}) {
    Touch(name);
    SetModified(name, now - 2 * window);
  }
  ASSERT_EQ(manager_->MarkAccepted(area_ + "/accepted.tzr", "request bytes"), TmpfsManager::Marking::kMarked);
  manager_->DeleteAllFiles();  // an earlier start-up keeps the accepted one
  ASSERT_EQ(manager_->KeptFileCount(), 1u);
  // The clean-up above removed these three as too old, so they are made again with the same age.
  // From here on, only a call naming them can save them.
  Touch("old.tzr");
  Touch("again.tzr");
  Touch("never.tzr");
  for (const char* name : {"old.tzr", "again.tzr", "never.tzr"}) SetModified(name, now - 2 * window);
  // Answered OK since, and waiting with its marker.
  Touch("held.tzr");
  ASSERT_EQ(manager_->MarkAccepted(area_ + "/held.tzr", "request bytes"), TmpfsManager::Marking::kMarked);

  clock = now + 1000;
  // Of these five, old.tzr and again.tzr gain a window. The entry of accepted.tzr stays as it is,
  // held.tzr is passed over because of its marker, and missing.tzr has no file. That makes three
  // entries with the accepted one.
  for (const char* name : {"old.tzr", "again.tzr", "accepted.tzr", "held.tzr", "missing.tzr"}) {
    manager_->SpareNamedFile(area_ + "/" + name);
  }
  EXPECT_EQ(manager_->KeptFileCount(), 3u);
  EXPECT_EQ(manager_->ClaimKeptFile(area_ + "/held.tzr").kind, TmpfsManager::KeptFile::kNone);
  EXPECT_EQ(manager_->ClaimKeptFile(area_ + "/accepted.tzr").kind, TmpfsManager::KeptFile::kAccepted);

  // A start-up clean-up while the calls' windows run: the named files stay
  // with their windows, the other old one goes.
  clock = now + 2000;
  manager_->DeleteAllFiles();
  EXPECT_TRUE(Exists("old.tzr"));
  EXPECT_TRUE(Exists("again.tzr"));
  EXPECT_FALSE(Exists("never.tzr"));
  EXPECT_EQ(Logged("Sparing \"" + area_ + "/old.tzr\": a call named it less than 60000 ms ago"), 1u);
  const TmpfsManager::KeptFile named = manager_->ClaimKeptFile(area_ + "/again.tzr");
  EXPECT_EQ(named.kind, TmpfsManager::KeptFile::kSpared);
  // The window still runs from the call at now + 1000. Had the clean-up at now + 2000 started it
  // afresh, repeated restarts could keep a file for ever.
  EXPECT_EQ(named.remove_at, now + 1000 + window);
  manager_->ReturnSparedFile(area_ + "/again.tzr", named.remove_at);

  // Named again later: its window runs from that call.
  clock = now + 5000;
  manager_->SpareNamedFile(area_ + "/again.tzr");
  // The window of old.tzr ends at now + 61000, exactly this moment. The later call moved the end
  // for again.tzr to now + 65000, so it outlives this sweep and goes in the next.
  clock = now + 1000 + window;
  manager_->SweepSparedFiles();
  EXPECT_FALSE(Exists("old.tzr"));
  EXPECT_EQ(Logged("Removing \"" + area_ +
                   "/old.tzr\": left for the receiver's retry, and no call named it again within 60000 ms"),
            1u);
  EXPECT_TRUE(Exists("again.tzr"));
  EXPECT_TRUE(Exists("accepted.tzr")) << "the pipeline's";
  clock = now + 5000 + window;
  manager_->SweepSparedFiles();
  EXPECT_FALSE(Exists("again.tzr"));
  EXPECT_TRUE(Exists("accepted.tzr"));
}

// A call answered "not recording yet" may spare a chunk that a repeat of the
// call is accepted for in the meantime (the two calls overlap when the
// receiver gave up waiting on the first): answered OK, it is the pipeline's,
// and the sweep leaves it however long it waits to be recorded.
TEST_F(TmpfsManagerTest, ASparedChunkAcceptedSinceIsNotSwept) {
  int64_t clock = SystemMillis();
  manager_->SetFileClockForTesting([&clock] { return clock; });
  Touch("late.tzr");
  manager_->SpareNamedFile(area_ + "/late.tzr");
  ASSERT_EQ(manager_->MarkAccepted(area_ + "/late.tzr", "request bytes"), TmpfsManager::Marking::kMarked);
  // One millisecond past the window begun by SpareNamedFile, so nothing but the marker can hold
  // the sweep back.
  clock += static_cast<int64_t>(config_->chunk_retry_window) + 1;
  manager_->SweepSparedFiles();
  EXPECT_TRUE(Exists("late.tzr"));
  EXPECT_TRUE(Exists("late.tzr.accepted"));
  EXPECT_EQ(manager_->KeptFileCount(), 0u) << "its name is forgotten";
}

// Markers take the names "<chunk>.accepted": such a name, or one too long
// to have a marker within NAME_MAX, can be no chunk's.
TEST_F(TmpfsManagerTest, MarkerNamesAndNamesWithoutRoomForOneAreNoChunkNames) {
  struct Case {
    std::string name;
    bool chunk;
  };
  // The suffix has 9 characters and NAME_MAX is 255, so 246 is the longest name that leaves room:
  // 246 + 9 = 255. The suffix counts only at the end of the name and in this exact case.
  const std::vector<Case> cases = {
      {"AABBCCDDEEFF_0_1_2.tzr", true},   {"AABBCCDDEEFF_0_1_2.tzr.accepted", false},
      {".accepted", false},               {"a.accepted.tzr", true},
      {"a.Accepted", true},               {std::string(246, 'x'), true},
      {std::string(247, 'x'), false},     {std::string(255, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TmpfsManager::IsMarkableChunkName(c.name), c.chunk) << c.name;
    if (!c.chunk) continue;
    // What the rule promises: the marker can be made beside the chunk.
    Touch(c.name);
    EXPECT_EQ(manager_->MarkAccepted(area_ + "/" + c.name, "request bytes"), TmpfsManager::Marking::kMarked) << c.name;
  }
}

TEST_F(TmpfsManagerTest, DeleteAllFilesRefusesPathsThatMayReachRecordings) {
  // One volume whose video path lies in the area's parent folder.
  test::StorageTestRoot root;
  root.Manager().AddMount("/dev/root", "/");
  root.Manager().SetSpace("/", 100ull << 30, 50ull << 30);
  const std::string video = root.Path("video");
  root.MakeDir("video/inner");
  ::setenv("KWEL_VDK_VIDEO_PATH", video.c_str(), 1);
  // The video path is taken from the environment during this call, so the variable can be unset
  // straight after, and the check below still finds the path.
  ASSERT_TRUE(root.Manager().Initialize(root.JsonDbPath(), 1, 1048576));
  ::unsetenv("KWEL_VDK_VIDEO_PATH");
  ASSERT_EQ(root.Manager().GetVideoPaths(), (std::vector<std::string>{video}));
  Touch("sentinel", video);
  Touch("inner/sentinel", video);
  Touch("sentinel", root.Root());

  const fs::path cwd = fs::current_path();
  // The relative path in the list is resolved against the working folder, so that must be the
  // parent of the video folder. It belongs to the whole process and is put back after the loop.
  fs::current_path(root.Root());
  // Refused are the video folder in several spellings, a folder inside it and the folder that
  // contains it, since emptying any of these would reach recordings. The sentinels afterwards
  // prove that nothing was deleted.
  for (const std::string& path : {std::string(), std::string("video"), video, video + "/", video + "/inner",
                                  video + "/../video", root.Root()}) {
    SCOPED_TRACE(path);
    test::ClearCapturedLines();
    config_->path = path;
    manager_->DeleteAllFiles();
    EXPECT_EQ(Logged("Refusing to delete the files below"), 1u);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(video + "/sentinel"));
  EXPECT_TRUE(fs::exists(video + "/inner/sentinel"));
  EXPECT_TRUE(fs::exists(root.Path("sentinel")));

  // The area beside the video path is emptied.
  config_->path = area_;
  Touch("a");
  // Older than the retry window, so that its age gives no reason to keep it.
  SetModified("a", SystemMillis() - 3600000);
  manager_->DeleteAllFiles();
  EXPECT_FALSE(Exists("a"));
}

TEST_F(TmpfsManagerTest, DeleteFilesForCameraChannelMatchesWholeChunkNames) {
  const std::vector<std::string> gone = {"AABBCCDDEEFF_1_100_200.tzr", "sub/AABBCCDDEEFF_1_7.tzr"};
  // Each name misses the pattern in one place: another channel, text before the address, text
  // after the ending, another character where the dot belongs, no number after the channel, and
  // channel 12, which merely begins with 1.
  const std::vector<std::string> kept = {
      "AABBCCDDEEFF_0_100_200.tzr", "timelapse_AABBCCDDEEFF_1_100_200.tzr", "xAABBCCDDEEFF_1_100_200.tzr",
      "AABBCCDDEEFF_1_100_200.tzrx", "AABBCCDDEEFF_1_100_200xtzr", "AABBCCDDEEFF_1_.tzr", "AABBCCDDEEFF_12_1.tzr"};
  for (const auto& name : gone) Touch(name);
  for (const auto& name : kept) Touch(name);

  // An address with characters such as "." or "*" could act as a pattern and match other cameras'
  // chunks, so it is turned down, as are the channels 4 and -1. This happens before the line about
  // deleting is logged, hence the count of zero.
  for (const auto& [mac, channel] : std::vector<std::pair<std::string, int>>{
           {"", 1}, {"../x", 1}, {"AABB.CCDDEEFF", 1}, {".*", 1}, {"AABBCCDDEEFF", 4}, {"AABBCCDDEEFF", -1}}) {
    manager_->DeleteFilesForCameraChannel(mac, channel);
  }
  for (const auto& name : gone) EXPECT_TRUE(Exists(name)) << name;
  EXPECT_EQ(Logged("Deleting segments for"), 0u);

  manager_->DeleteFilesForCameraChannel("AABBCCDDEEFF", 1);
  EXPECT_EQ(Logged("Deleting segments for AABBCCDDEEFF_1"), 1u);
  for (const auto& name : gone) EXPECT_FALSE(Exists(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(Exists(name)) << name;
}

}  // namespace
}  // namespace qv::vdk
