// Migration and defragmentation scheduling of the housekeeper, with the
// recording dispatcher in place of the heavy-task handlers: the test plays
// the move job (it fills the progress record and delivers the completion)
// and moves the frozen service clock for the 5000 ms reports and the
// 300000 ms return to OPERATIONAL after files moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/recordingdispatcher.h"
#include "support/storagetestenv.h"
#include "support/teststorage.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using Peer = HousekeeperTestPeer;

constexpr int64_t kT0 = 1700000000000;  // ms

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

size_t Logged(const std::string& text) { return test::CountCapturedLines(text); }
size_t LoggedFs(const std::string& text) { return test::CountCapturedLinesInCategory(text, 4); }

class MigrationSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    root_ = std::make_unique<test::StorageTestRoot>();
    SetTime(kT0 * 1000000, true);
    hk_ = std::make_unique<Housekeeper>(&dispatcher_);
    dispatcher_.SetHousekeeper(hk_.get());
    Peer::SetParentInit(*hk_, [] { return false; });
    hk_->Start();
    ASSERT_TRUE(dispatcher_.WaitFor("SendStateChange(STARTING)"));
    ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::OPERATIONAL));
    // The start-up leaves the defragmentation idle.
    ASSERT_TRUE(Peer::RunOnLoop(*hk_, [this] { Peer::SetDefragState(*hk_, 2); }));
    test::ClearCapturedLines();
    dispatcher_.Clear();
  }
  void TearDown() override {
    hk_->Stop();
    hk_->Join();
    hk_.reset();
    SetTime(0, false);
    root_.reset();
  }

  // Asks for a full migration and waits for the answer.
  bool Start() {
    std::promise<bool> answer;
    hk_->StartMigration([&](bool accepted) { answer.set_value(accepted); });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
  // The move job: counts, moves, then completes.
  void FinishMove(int64_t total, int64_t moved, bool failed = false) {
    ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] {
      auto& info = Peer::MigrationInfo(*hk_);
      info.total = total;
      info.moved = moved;
      info.failed = failed;
      info.counted = total >= 0;
    }));
    const size_t before = dispatcher_.Count("MoveFilesToExternalHddDone");
    dispatcher_.MoveFilesToExternalHddDone();
    ASSERT_TRUE(dispatcher_.WaitFor("MoveFilesToExternalHddDone", before + 1));
    Sync();
  }
  // Everything posted so far has run.
  void Sync() { ASSERT_TRUE(Peer::RunOnLoop(*hk_, [] {})); }
  // Moves the service clock on and runs what became due.
  void Advance(int64_t ms) {
    now_ += ms;
    hk_->SetTime(now_ * 1000000, true);
    Sync();
  }
  int State() {
    int state = -1;
    EXPECT_TRUE(Peer::RunOnLoop(*hk_, [&] { state = Peer::MigrationState(*hk_); }));
    return state;
  }
  std::vector<int> Pending() {
    std::vector<int> ids;
    EXPECT_TRUE(Peer::RunOnLoop(*hk_, [&] { ids = Peer::PendingTaskIds(*hk_); }));
    return ids;
  }
  bool IsPending(int id) {
    const auto ids = Pending();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  uint32_t LastProgress() { return dispatcher_.States().back().progress.value_or(999); }
  ServiceState::State LastState() { return dispatcher_.States().back().state; }
  // Job requests in order, as the dispatcher saw them.
  std::vector<std::string> Moves() {
    std::vector<std::string> moves;
    for (const auto& call : dispatcher_.Calls()) {
      if (call.rfind("MoveFilesToExternalHdd(", 0) == 0 || call.rfind("DefragmentSavedSnapshotFiles(", 0) == 0) {
        moves.push_back(call);
      }
    }
    return moves;
  }

  vdktest::RecordingDispatcher dispatcher_;
  std::unique_ptr<test::StorageTestRoot> root_;
  std::unique_ptr<Housekeeper> hk_;
  int64_t now_ = kT0;
};

TEST_F(MigrationSchedulingTest, NothingToMoveReportsHundredAndReturnsToOperationalAtOnce) {
  EXPECT_TRUE(Start());
  EXPECT_EQ(LastState(), ServiceState::MIGRATING);
  EXPECT_EQ(Moves(), (std::vector<std::string>{"MoveFilesToExternalHdd(user)"}));
  EXPECT_EQ(LoggedFs("Full migration of files from SSD to HDD (user triggered) is triggered"), 1u);
  // Before the job counted: progress 0.
  EXPECT_EQ(LoggedFs("Migration is ongoing, 0 files moved to external HDD, progress=0%, 0 files left"), 1u);
  EXPECT_EQ(State(), 3);

  // A second request is refused while the first runs: MIGRATING is no
  // recording state, and a service degraded meanwhile still has one running.
  EXPECT_FALSE(Start());
  EXPECT_EQ(LoggedFs("Service state is not in recording, last_service_state_=MIGRATING"), 1u);
  ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::DEGRADED));
  EXPECT_FALSE(Start());
  EXPECT_EQ(LoggedFs("Migration already requested or ongoing, migration_state=3"), 1u);
  ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::MIGRATING));

  FinishMove(0, 0);
  const auto states = dispatcher_.States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2].state, ServiceState::MIGRATING);
  EXPECT_EQ(states[states.size() - 2].progress.value_or(999), 100u);
  EXPECT_EQ(LoggedFs("Migration is done, 0 files moved to external HDD"), 1u);
  EXPECT_EQ(State(), 0);
  EXPECT_FALSE(IsPending(Housekeeper::kTaskReportMigrationStatus));
  EXPECT_FALSE(IsPending(Housekeeper::kTaskRestartUsingSsd));
  EXPECT_EQ(LastState(), ServiceState::OPERATIONAL);
  // Without an SSD there is no periodic move to bring back; no report
  // outlives the migration.
  EXPECT_FALSE(IsPending(Housekeeper::kTaskMoveFilesToExternalHdd));
  Advance(60000);
  EXPECT_EQ(Logged("Progress reported in a wrong state"), 0u);
  EXPECT_EQ(LoggedFs("Migration is ongoing"), 1u);
}

// The 300000 ms before OPERATIONAL follow a migration that moved files,
// also one that gave up after some; one that moved none, finished or given
// up, leaves the service recording at once.
TEST_F(MigrationSchedulingTest, TheWaitForOperationalFollowsOnlyAMigrationThatMovedFiles) {
  const struct {
    const char* name;
    int64_t total, moved;
    bool failed;
    int moves;  // with the three retries of a move with problems
    bool waits;
  } cases[] = {
      {"nothing to move", 0, 0, false, 1, false},
      {"files moved", 3, 3, false, 1, true},
      {"given up before any file moved", -1, 0, true, 4, false},
      {"given up after some files moved", 10, 7, true, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Start());
    for (int i = 0; i < c.moves; ++i) FinishMove(c.total, c.moved, c.failed);
    EXPECT_EQ(State(), 0);
    EXPECT_EQ(IsPending(Housekeeper::kTaskRestartUsingSsd), c.waits);
    if (c.waits) {
      EXPECT_EQ(LastState(), ServiceState::MIGRATING);
      Advance(299000);
      EXPECT_EQ(LastState(), ServiceState::MIGRATING);
      Advance(1000);
    }
    EXPECT_EQ(LastState(), ServiceState::OPERATIONAL);
  }
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(user)"), 10u);
}

TEST_F(MigrationSchedulingTest, ProgressIsReportedEveryFiveSecondsWhileTheMoveRuns) {
  EXPECT_TRUE(Start());
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] {
    auto& info = Peer::MigrationInfo(*hk_);
    info.total = 8;
    info.moved = 3;
    info.counted = true;
  }));
  Advance(4000);
  EXPECT_EQ(LoggedFs("progress=37%"), 0u);
  Advance(1000);
  EXPECT_EQ(LoggedFs("Migration is ongoing, 3 files moved to external HDD, progress=37%, 5 files left"), 1u);
  EXPECT_EQ(LastProgress(), 37u);
  Advance(5000);
  EXPECT_EQ(LoggedFs("progress=37%"), 2u);
  FinishMove(8, 8);
  EXPECT_EQ(LastProgress(), 100u);
  EXPECT_EQ(LoggedFs("Migration is done, 8 files moved to external HDD"), 1u);
}

TEST_F(MigrationSchedulingTest, ARequestOutsideTheRecordingStatesIsRefused) {
  ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::SYNCHRONIZING));
  EXPECT_FALSE(Start());
  EXPECT_EQ(LoggedFs("Service state is not in recording, last_service_state_=SYNCHRONIZING"), 1u);
  EXPECT_TRUE(Moves().empty());
  ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::DEGRADED));
  EXPECT_TRUE(Start());
}

TEST_F(MigrationSchedulingTest, AMoveWithProblemsRunsThreeTimesMoreThenGivesUp) {
  EXPECT_TRUE(Start());
  for (int retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    FinishMove(10, 5, true);
    EXPECT_EQ(LoggedFs("Migration got some problems, retrying..."), static_cast<size_t>(retry));
    // The retried move is a running full migration: its completion is
    // evaluated, requests are refused and the hourly pass is skipped.
    EXPECT_EQ(State(), 3);
    EXPECT_FALSE(Start());
    ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::DefragmentFiles(*hk_); }));
    EXPECT_EQ(Logged("Skipping defragmentation cycle — user migration is in progress"), static_cast<size_t>(retry));
  }
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(user)"), 4u);
  EXPECT_EQ(dispatcher_.Count("DefragmentSavedSnapshotFiles(runtime)"), 0u);
  EXPECT_EQ(LastState(), ServiceState::MIGRATING);

  FinishMove(10, 7, true);
  EXPECT_EQ(LoggedFs("Migration got some problems, giving up after 3 retries, 3 files not moved"), 1u);
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(user)"), 4u);
  EXPECT_EQ(State(), 0);
  Advance(300000);
  EXPECT_EQ(LastState(), ServiceState::OPERATIONAL);
  // The next request starts from a fresh record and a fresh retry count.
  EXPECT_TRUE(Start());
  FinishMove(-1, 0);  // never counted: a problem too
  EXPECT_EQ(LoggedFs("Migration got some problems, retrying..."), 4u);
}

TEST_F(MigrationSchedulingTest, RequestDuringDefragmentationWaitsForItWithProgressZero) {
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::DefragmentFiles(*hk_); }));
  EXPECT_EQ(Moves(), (std::vector<std::string>{"DefragmentSavedSnapshotFiles(runtime)"}));
  EXPECT_TRUE(Start());
  EXPECT_EQ(LoggedFs("Full migration deferred — defragmentation is in progress"), 1u);
  EXPECT_EQ(State(), 2);
  ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::OPERATIONAL));
  EXPECT_FALSE(Start());
  EXPECT_EQ(LoggedFs("Migration already requested or ongoing, migration_state=2"), 1u);
  ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::MIGRATING));
  Advance(5000);
  EXPECT_EQ(LastProgress(), 0u);
  EXPECT_EQ(LoggedFs("Migration is ongoing, 0 files moved to external HDD, progress=0%"), 2u);
  // A second hourly pass while the first runs only warns.
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::DefragmentFiles(*hk_); }));
  EXPECT_EQ(Logged("Do not start defragmenting files as its already running"), 1u);

  dispatcher_.DefragmentSavedSnapshotFilesDone();
  Sync();
  EXPECT_EQ(LoggedFs("Defragmentation done — starting deferred user migration"), 1u);
  EXPECT_EQ(Moves(), (std::vector<std::string>{"DefragmentSavedSnapshotFiles(runtime)", "MoveFilesToExternalHdd(user)"}));
  EXPECT_EQ(State(), 3);
}

TEST_F(MigrationSchedulingTest, PeriodicMoveWarnsWhenStillRunningAndIsRearmedAfterItsCompletion) {
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] {
    Peer::MoveFilesToExternalHdd(*hk_, nullptr);
    Peer::MoveFilesToExternalHdd(*hk_, nullptr);
  }));
  EXPECT_EQ(Moves(), (std::vector<std::string>{"MoveFilesToExternalHdd(periodic)"}));
  EXPECT_EQ(LoggedFs("Migration of files from SSD to HDD (periodic) takes too long"), 1u);
  // The hourly pass is not held back by a periodic move.
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::DefragmentFiles(*hk_); }));
  EXPECT_EQ(dispatcher_.Count("DefragmentSavedSnapshotFiles(runtime)"), 1u);
  dispatcher_.MoveFilesToExternalHddDone();
  Sync();
  EXPECT_EQ(State(), 0);
  EXPECT_TRUE(IsPending(Housekeeper::kTaskMoveFilesToExternalHdd));
  Advance(10000);
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(periodic)"), 2u);
  // A completion without a move is only logged.
  dispatcher_.MoveFilesToExternalHddDone();
  dispatcher_.MoveFilesToExternalHddDone();
  Sync();
  EXPECT_EQ(Logged("Function called when no move was done"), 1u);
}

TEST_F(MigrationSchedulingTest, RequestDuringAPeriodicMoveStartsWhenThatMoveEnds) {
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::MoveFilesToExternalHdd(*hk_, nullptr); }));
  EXPECT_TRUE(Start());
  EXPECT_EQ(LoggedFs("Scheduling migration of files from SSD to HDD (user triggered)"), 1u);
  EXPECT_EQ(State(), 2);
  dispatcher_.MoveFilesToExternalHddDone();
  Sync();
  EXPECT_EQ(Moves(), (std::vector<std::string>{"MoveFilesToExternalHdd(periodic)", "MoveFilesToExternalHdd(user)"}));
  EXPECT_EQ(State(), 3);
}

TEST_F(MigrationSchedulingTest, DeferredBehindADefragmentationWithAPeriodicMoveInFlightStartsAfterThatMove) {
  // A periodic move runs, then the hourly pass starts, then the request.
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] {
    Peer::MoveFilesToExternalHdd(*hk_, nullptr);
    Peer::DefragmentFiles(*hk_);
  }));
  EXPECT_TRUE(Start());
  EXPECT_EQ(LoggedFs("Full migration deferred — defragmentation is in progress"), 1u);

  // The pass ends first: the full move still waits for the periodic one.
  dispatcher_.DefragmentSavedSnapshotFilesDone();
  Sync();
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(user)"), 0u);
  EXPECT_EQ(State(), 2);

  dispatcher_.MoveFilesToExternalHddDone();
  Sync();
  EXPECT_EQ(Moves(), (std::vector<std::string>{"MoveFilesToExternalHdd(periodic)",
                                               "DefragmentSavedSnapshotFiles(runtime)",
                                               "MoveFilesToExternalHdd(user)"}));
  EXPECT_EQ(State(), 3);
  FinishMove(2, 2);
  EXPECT_EQ(LoggedFs("Migration is done, 2 files moved to external HDD"), 1u);
  EXPECT_EQ(Logged("Function called when no move was done"), 0u);

  // The other order: the periodic move ends while the pass still runs.
  Advance(300000);
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] {
    Peer::MoveFilesToExternalHdd(*hk_, nullptr);
    Peer::DefragmentFiles(*hk_);
  }));
  EXPECT_TRUE(Start());
  dispatcher_.MoveFilesToExternalHddDone();
  Sync();
  EXPECT_EQ(LoggedFs("Periodic migration done; user migration deferred — defragmentation still running"), 1u);
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(user)"), 1u);
  dispatcher_.DefragmentSavedSnapshotFilesDone();
  Sync();
  EXPECT_EQ(dispatcher_.Count("MoveFilesToExternalHdd(user)"), 2u);
  EXPECT_EQ(State(), 3);
}

// With an SSD beside the /srv volume the periodic move comes back with
// OPERATIONAL, unless recording is disabled.
TEST(MigrationRestartTest, OperationalAgainRearmsThePeriodicMoveOnlyWithSsdAndSrv) {
  test::InstallLogCapture();
  test::StorageTestEnv::Options options;
  options.ssd = true;
  test::StorageTestEnv env(options);
  if (env.Unavailable()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << env.WhyNot();
  ASSERT_TRUE(env.Ok());
  ASSERT_TRUE(env.Storage().HasSsdVolume());
  ASSERT_TRUE(env.Storage().HasSrvVolume());
  vdktest::RecordingDispatcher dispatcher;
  Housekeeper hk(&dispatcher);
  dispatcher.SetHousekeeper(&hk);
  Peer::SetParentInit(hk, [] { return false; });
  hk.Start();
  ASSERT_TRUE(dispatcher.WaitFor("SendStateChange(STARTING)"));
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    std::vector<int> pending;
    ASSERT_TRUE(Peer::RunOnLoop(hk, [&] {
      Peer::CancelTask(hk, Housekeeper::kTaskMoveFilesToExternalHdd);
      Peer::SetRecordingModifiers(hk, disabled, false);
      Peer::RestartUsingSsd(hk);
      pending = Peer::PendingTaskIds(hk);
    }));
    EXPECT_EQ(std::count(pending.begin(), pending.end(), Housekeeper::kTaskMoveFilesToExternalHdd), disabled ? 0 : 1);
    const auto state = dispatcher.States().back();
    EXPECT_EQ(state.state, ServiceState::OPERATIONAL);
    // The volume states go with the state: both volumes.
    EXPECT_EQ(state.volume_states.size(), 2u);
  }
  hk.Stop();
  hk.Join();
}

}  // namespace
}  // namespace qv::vdk
