// Retention and space recycling of the housekeeper: the effective retention
// of a camera (a table), the retention states, the retention pass under a
// frozen service clock with the recording dispatcher taking the deletions,
// and the space check of the volumes (main, SSD and data volume on the
// ext4 test volume, their space figures set by the test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/recordingdispatcher.h"
#include "support/storagetestenv.h"
#include "support/teststorage.h"
#include "vdk/housekeeper.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using Peer = HousekeeperTestPeer;

constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1700000000000;  // ms

size_t Logged(const std::string& text) { return test::CountCapturedLines(text); }

// ---- Effective retention ----

struct RetentionCase {
  const char* name;
  int64_t global_hq;
  // For the camera's own periods 0 and -1 both count as not set; -1 is the result when no source
  // gives a period.
  int64_t hq, lq, auto_hq, auto_lq;
  bool use_global;
  const char* mac;
  // Seconds, while the other periods are milliseconds: 3600 becomes 3600000. They apply when the
  // MAC is in the list and the value is not 0.
  int32_t override_s, override_lq_s;
  int64_t want_hq, want_lq;
};

// A camera's own HQ period goes before the global one. An automatic period can shorten the own one
// or stand in for a missing one, but not lengthen it, and an override for a listed MAC replaces
// the result. With 7 days of its own and 5 automatic a camera gets 5, with 9 automatic it stays at
// 7. LQ has no global fallback, so 0 there becomes -1.
TEST(EffectiveRetentionTest, CameraGlobalAutomaticAndDebugValues) {
  // One listed MAC is enough: the case that gives overrides to 112233445566 shows that they leave
  // other cameras alone. The override of 2000000000 s needs 64-bit arithmetic, since times 1000 it
  // is 2000000000000 ms.
  const std::vector<std::string> listed = {"AABBCCDDEEFF"};
  const RetentionCase cases[] = {
      {"own values", 30 * kDay, 7 * kDay, 30 * kDay, -1, -1, false, "112233445566", 0, 0, 7 * kDay, 30 * kDay},
      {"global HQ, no LQ", 10 * kDay, 0, 0, -1, -1, false, "112233445566", 0, 0, 10 * kDay, -1},
      {"nothing anywhere", -1, -1, -1, -1, -1, false, "112233445566", 0, 0, -1, -1},
      {"useGlobal does not enter", 10 * kDay, 7 * kDay, -1, -1, -1, true, "112233445566", 0, 0, 7 * kDay, -1},
      {"automatic minima", -1, 7 * kDay, 30 * kDay, 5 * kDay, 20 * kDay, false, "112233445566", 0, 0, 5 * kDay,
       20 * kDay},
      {"automatic above own", -1, 7 * kDay, 30 * kDay, 9 * kDay, 40 * kDay, false, "112233445566", 0, 0, 7 * kDay,
       30 * kDay},
      {"automatic without own", -1, 0, 0, 5 * kDay, 20 * kDay, false, "112233445566", 0, 0, 5 * kDay, 20 * kDay},
      {"overrides for a listed MAC", -1, 7 * kDay, 30 * kDay, 5 * kDay, -1, false, "AABBCCDDEEFF", 3600, 7200,
       3600000, 7200000},
      {"overrides beyond 32 bits", -1, 7 * kDay, -1, -1, -1, false, "AABBCCDDEEFF", 2000000000, 0, 2000000000000LL,
       -1},
      {"overrides ignore unlisted MACs", -1, 7 * kDay, -1, -1, -1, false, "112233445566", 3600, 7200, 7 * kDay, -1},
      {"zero overrides keep the values", -1, 7 * kDay, 30 * kDay, -1, -1, false, "AABBCCDDEEFF", 0, 0, 7 * kDay,
       30 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::Camera camera;
    camera.mac = c.mac;
    camera.retention_duration = c.hq;
    camera.retention_duration_lq = c.lq;
    camera.auto_retention = c.auto_hq;
    camera.auto_retention_lq = c.auto_lq;
    camera.use_global = c.use_global;
    int64_t hq = 0;
    int64_t lq = 0;
    Housekeeper::EffectiveRetention(c.global_hq, camera, listed, c.override_s, c.override_lq_s, hq, lq);
    EXPECT_EQ(hq, c.want_hq);
    EXPECT_EQ(lq, c.want_lq);
  }
}

// ---- The retention pass ----

class RetentionPassTest : public ::testing::Test {
 protected:
  // The clock is frozen before the housekeeper is built, so its tasks are due by kT0 and not by
  // real time. Waiting for the STARTING notice before clearing keeps what the start logs and sends
  // out of the counts of the tests.
  void SetUp() override {
    test::InstallLogCapture();
    TraceConfig::GetInstance()->trace_housekeeper = 1;
    root_ = std::make_unique<test::StorageTestRoot>();
    SetTime(kT0 * 1000000, true);
    hk_ = std::make_unique<Housekeeper>(&dispatcher_);
    dispatcher_.SetHousekeeper(hk_.get());
    Peer::SetParentInit(*hk_, [] { return false; });
    hk_->Start();
    ASSERT_TRUE(dispatcher_.WaitFor("SendStateChange(STARTING)"));
    test::ClearCapturedLines();
    dispatcher_.Clear();
  }
  // The loop thread is stopped and joined before the housekeeper, the clock and the storage root
  // go, because its tasks may use them until then.
  void TearDown() override {
    hk_->Stop();
    hk_->Join();
    hk_.reset();
    TraceConfig::GetInstance()->trace_housekeeper = 0;
    SetTime(0, false);
    root_.reset();
  }
  // Returns after f has run on the loop thread, which is why callers may capture locals by
  // reference. A failed ASSERT leaves just this helper, not the test.
  void OnLoop(std::function<void()> f) { ASSERT_TRUE(Peer::RunOnLoop(*hk_, std::move(f))); }
  // Hands the periods to the retention state of one camera and returns whether it asks for a new
  // retention pass. It uses EXPECT because ASSERT cannot stand in a function that returns a value.
  bool Camera(const std::string& id, const std::string& mac, int64_t hq, int64_t lq) {
    bool rerun = false;
    EXPECT_TRUE(Peer::RunOnLoop(*hk_, [&] { rerun = Peer::UpdateRetentionState(*hk_, id, mac, hq, lq); }));
    return rerun;
  }
  // The new time goes to the housekeeper itself, so that its timers follow; the empty task then
  // waits until the tasks that became due have run.
  void Advance(int64_t ms) {
    now_ += ms;
    hk_->SetTime(now_ * 1000000, true);
    OnLoop([] {});
  }
  std::vector<std::string> Deletions() {
    std::vector<std::string> out;
    for (const auto& d : dispatcher_.Deletions()) {
      out.push_back(d.camera_id + " " + d.mac + " " + std::to_string(d.start) + ".." + std::to_string(d.end) + " q" +
                    std::to_string(static_cast<int>(d.quality)));
    }
    return out;
  }
  // An expiry deletes from 0 up to the end time. Quality 0 takes LQ and HQ together, quality 1 HQ
  // alone: with 7 days of HQ at kT0 the line ends in 0..1699395200000 q1.
  static std::string Expiry(const char* camera, const char* mac, int64_t end, int quality) {
    return std::string(camera) + " " + mac + " 0.." + std::to_string(end) + " q" + std::to_string(quality);
  }

  vdktest::RecordingDispatcher dispatcher_;
  std::unique_ptr<test::StorageTestRoot> root_;
  std::unique_ptr<Housekeeper> hk_;
  int64_t now_ = kT0;
};

// A rerun is due when files may now be older than allowed: for a new camera and when either period
// shrinks. The same or longer periods leave nothing new to delete.
TEST_F(RetentionPassTest, StatesAskForARerunOnlyWhenNewOrShrunk) {
  EXPECT_TRUE(Camera("c1", "AABBCCDDEE01", 7 * kDay, 30 * kDay));
  EXPECT_FALSE(Camera("c1", "AABBCCDDEE01", 7 * kDay, 30 * kDay));
  EXPECT_FALSE(Camera("c1", "AABBCCDDEE01", 8 * kDay, 31 * kDay));  // raised
  OnLoop([&] { Peer::RecycleExpiredFiles(*hk_); });
  EXPECT_TRUE(Peer::RetentionStates(*hk_).front().done);
  EXPECT_TRUE(Camera("c1", "AABBCCDDEE01", 6 * kDay, 31 * kDay));  // HQ lowered: not done any more
  EXPECT_FALSE(Peer::RetentionStates(*hk_).front().done);
  OnLoop([&] { Peer::RecycleExpiredFiles(*hk_); });
  EXPECT_TRUE(Camera("c1", "AABBCCDDEE01", 6 * kDay, 20 * kDay));  // LQ lowered
  EXPECT_TRUE(Camera("c2", "AABBCCDDEE02", 1 * kDay, -1));
  OnLoop([&] { Peer::RemoveRetentionState(*hk_, "c1"); });
  const auto states = Peer::RetentionStates(*hk_);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].camera_id, "c2");
}

// Passes run at 0, 2000, 4000 and 6000 ms. The first three each serve one camera with a period
// set, in the order the cameras were added, and the fourth finds none left and ends the chain.
TEST_F(RetentionPassTest, OneCameraEveryTwoSecondsWithItsDeletions) {
  Camera("both", "AABBCCDDEE01", 7 * kDay, 30 * kDay);
  Camera("none", "AABBCCDDEE02", 0, -1);
  Camera("hq", "AABBCCDDEE03", 7 * kDay, -1);
  Camera("hq-above-lq", "AABBCCDDEE04", 30 * kDay, 7 * kDay);
  OnLoop([&] { Peer::TriggerRetentionBasedRecycling(*hk_); });
  EXPECT_EQ(Deletions(), (std::vector<std::string>{Expiry("both", "AABBCCDDEE01", kT0 - 30 * kDay, 0),
                                                   Expiry("both", "AABBCCDDEE01", kT0 - 7 * kDay, 1)}));
  EXPECT_EQ(Logged("Doing retention based recycling for LQ+HQ AABBCCDDEE01 expire_ts=" +
                   DateTimeToString(kT0 - 30 * kDay, true, false, true)),
            1u);
  EXPECT_EQ(Logged("Doing retention based recycling for HQ AABBCCDDEE01 expire_ts=" +
                   std::to_string(kT0 - 7 * kDay)),
            1u);
  EXPECT_EQ(Logged("Camera found, scheduling next check in 2000 ms"), 1u);

  // Nothing more before 2000 ms of service time have passed.
  Advance(1000);
  EXPECT_EQ(dispatcher_.Deletions().size(), 2u);
  Advance(1000);
  // "none" has nothing to delete and does not hold up "hq".
  EXPECT_EQ(Logged("No retention configured for AABBCCDDEE02"), 1u);
  EXPECT_EQ(Deletions().back(), Expiry("hq", "AABBCCDDEE03", now_ - 7 * kDay, 1));
  Advance(2000);
  // HQ may stay 30 days but LQ 7: the shorter LQ period takes both qualities, so one deletion of
  // quality 0 covers the camera and no separate HQ one follows.
  EXPECT_EQ(Deletions().back(), Expiry("hq-above-lq", "AABBCCDDEE04", now_ - 7 * kDay, 0));
  EXPECT_EQ(dispatcher_.Deletions().size(), 4u);
  Advance(2000);
  EXPECT_EQ(Logged("Retention based recycling done"), 1u);
  // Never marked done, this camera is looked at again in the passes at 2000, 4000 and 6000 ms,
  // which makes three lines.
  EXPECT_EQ(Logged("No retention configured for AABBCCDDEE02"), 3u);
  // The chain stops until the next trigger.
  Advance(60000);
  EXPECT_EQ(Logged("Start recycling expired files"), 4u);
  EXPECT_EQ(dispatcher_.Deletions().size(), 4u);
  for (const auto& state : Peer::RetentionStates(*hk_)) EXPECT_EQ(state.done, state.camera_id != "none");
}

TEST_F(RetentionPassTest, TheHourlyTriggerFollowsTheSimulatedClock) {
  Camera("c1", "AABBCCDDEE01", 7 * kDay, 30 * kDay);
  OnLoop([&] { Peer::TriggerRetentionBasedRecycling(*hk_); });
  ASSERT_EQ(dispatcher_.Deletions().size(), 2u);
  dispatcher_.Clear();
  // Three days later: the trigger ran again (it is due every hour) and the
  // expiry moved with the clock.
  Advance(3 * kDay);
  // 72 hours go by in one step, yet one pair of deletions is expected, not 72. The ends are 27 and
  // 4 days before kT0.
  EXPECT_EQ(Deletions(), (std::vector<std::string>{Expiry("c1", "AABBCCDDEE01", kT0 + 3 * kDay - 30 * kDay, 0),
                                                   Expiry("c1", "AABBCCDDEE01", kT0 + 3 * kDay - 7 * kDay, 1)}));
}

TEST_F(RetentionPassTest, AnExpiryAtOrBeforeTheEpochDeletesNothing) {
  // Five days after the epoch, c1 gets an HQ expiry of exactly 0 and an LQ expiry of -25 days;
  // neither may reach the dispatcher.
  now_ = 5 * kDay;
  hk_->SetTime(now_ * 1000000, true);
  Camera("c1", "AABBCCDDEE01", 5 * kDay, 30 * kDay);
  Camera("c2", "AABBCCDDEE02", 2 * kDay, -1);
  OnLoop([&] { Peer::RecycleExpiredFiles(*hk_); });
  Advance(2000);
  ASSERT_EQ(dispatcher_.Deletions().size(), 1u);
  // c1 uses up the first pass although it deletes nothing, so c2 is served at 5 days plus 2000 ms
  // and its deletion ends at 259202000.
  EXPECT_EQ(Deletions().front(), Expiry("c2", "AABBCCDDEE02", now_ - 2 * kDay, 1));
  for (const auto& state : Peer::RetentionStates(*hk_)) EXPECT_TRUE(state.done);
}

// ---- Space recycling ----

class SpaceRecyclingTest : public ::testing::Test {
 protected:
  // The skip leaves before the housekeeper is built, so TearDown has to cope with a null one. The
  // service state is set by hand to OPERATIONAL, which spares the tests the start-up jobs.
  void SetUp() override {
    test::InstallLogCapture();
    TraceConfig::GetInstance()->trace_housekeeper = 1;
    test::StorageTestEnv::Options options;
    options.ssd = true;
    options.data = true;
    env_ = std::make_unique<test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    ASSERT_TRUE(env_->Ssd());
    ASSERT_TRUE(env_->Data());
    hk_ = std::make_unique<Housekeeper>(&dispatcher_);
    dispatcher_.SetHousekeeper(hk_.get());
    Peer::SetParentInit(*hk_, [] { return false; });
    hk_->Start();
    ASSERT_TRUE(dispatcher_.WaitFor("SendStateChange(STARTING)"));
    ASSERT_TRUE(Peer::SetServiceState(*hk_, ServiceState::OPERATIONAL));
    // The HDD's free space sits between its two limits; the data volume has
    // none configured; the SSD is never recycled.
    for (VolumeInfo* volume : {&env_->Main(), env_->Ssd()}) {
      volume->keep_free_limit = 1LL << 30;
      volume->recycle_limit = 3LL << 30;
    }
    env_->Data()->keep_free_limit = 0;
    env_->Data()->recycle_limit = 0;
    env_->SetHddSpace(100LL << 30, 2LL << 30);
    // 512 MiB is under both limits of the SSD, so it is its kind and not its space that keeps it
    // from being recycled.
    env_->SetSsdSpace(100LL << 30, 1LL << 29);
    test::ClearCapturedLines();
    dispatcher_.Clear();
  }
  void TearDown() override {
    if (hk_) {
      hk_->Stop();
      hk_->Join();
    }
    hk_.reset();
    TraceConfig::GetInstance()->trace_housekeeper = 0;
    env_.reset();
    ::SetTime(0, false);
  }
  void Check() { ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::RecycleFiles(*hk_); })); }

  vdktest::RecordingDispatcher dispatcher_;
  std::unique_ptr<test::StorageTestEnv> env_;
  std::unique_ptr<Housekeeper> hk_;
};

TEST_F(SpaceRecyclingTest, OnlyTheVolumeBelowItsLimitsRecyclesAndTheStateChangesOnce) {
  Check();
  EXPECT_EQ(Logged("FileManager::RecycleFiles spaceToRecycle="), 1u);
  EXPECT_EQ(Logged("Disk space on 'vol-data' ok, no recycling needed, tmpfs_usage="), 1u);
  EXPECT_EQ(Logged("Volume tag=vol-ssd is SSD, skip recycling"), 1u);
  auto state = dispatcher_.States().back();
  EXPECT_EQ(state.is_recycling, std::optional<bool>(true));
  ASSERT_EQ(state.volume_states.size(), 3u);
  for (const auto& volume : state.volume_states) {
    EXPECT_EQ(volume.is_recycling, volume.path == env_->Main().video_path) << volume.path;
  }
  // Unchanged figures: no second notification.
  const size_t sent = dispatcher_.States().size();
  Check();
  EXPECT_EQ(dispatcher_.States().size(), sent);

  // Enough space again: the flag goes back once.
  env_->SetHddSpace(100LL << 30, 50LL << 30);
  Check();
  EXPECT_EQ(dispatcher_.States().back().is_recycling, std::optional<bool>(false));
  EXPECT_EQ(dispatcher_.States().size(), sent + 1);
  EXPECT_EQ(Logged("Disk space on 'vol-main' ok, no recycling needed"), 1u);
  // Checks that recycle nothing log this line as well.
  EXPECT_EQ(Logged("Recycle files done in "), 3u);
}

TEST_F(SpaceRecyclingTest, NotReadyAndUncheckableVolumesAreNotRecycled) {
  env_->Data()->ready = false;
  // The space query of the main volume now fails with EIO, and without figures the volume is left
  // alone rather than taken for full.
  env_->Storage().FailSpace(env_->Main().mount, EIO);
  Check();
  EXPECT_EQ(Logged("Couldn't check disk space on 'vol-main', recycling is not possible"), 1u);
  EXPECT_EQ(Logged("Volume tag=vol-data not ready, skip recycling"), 1u);
  EXPECT_EQ(Logged("FileManager::RecycleFiles spaceToRecycle="), 0u);
  EXPECT_FALSE(dispatcher_.States().back().is_recycling.value_or(true));
  env_->Data()->ready = true;
}

TEST_F(SpaceRecyclingTest, RecordingDisabledSkipsTheCheck) {
  // The first flag disables recording, the second limits it to motion; with both set the second
  // wins and the check goes ahead.
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::SetRecordingModifiers(*hk_, true, false); }));
  Check();
  EXPECT_EQ(Logged("Recording disabled, skipping disk space recycling"), 1u);
  EXPECT_EQ(Logged("FileManager::RecycleFiles spaceToRecycle="), 0u);
  const auto states = dispatcher_.States();  // a copy: keep it alive over the loop
  ASSERT_FALSE(states.empty());
  for (const auto& volume : states.back().volume_states) EXPECT_FALSE(volume.is_recycling);
  // Motion-only recording still recycles.
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { Peer::SetRecordingModifiers(*hk_, true, true); }));
  Check();
  EXPECT_EQ(Logged("FileManager::RecycleFiles spaceToRecycle="), 1u);
}

// A refused allocation brings the space check forward: one check for the
// reports that come before it runs, in the place of the pending periodic
// one, which then comes 10 s after it; nothing before the periodic tasks
// are set up, nor after a check that found nothing to recycle.
TEST_F(SpaceRecyclingTest, AnAllocationOutOfSpaceRunsTheCheckAtOnceOncePerBurst) {
  ::SetTime(kT0 * 1000000, true);
  // No task for the space check exists yet, so the report is logged and dropped instead of
  // starting a check.
  hk_->RequestSpaceCheck();
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [] {}));
  EXPECT_EQ(Logged("Allocation out of space before the space check is set up"), 1u);
  EXPECT_EQ(Logged("Start recycle files"), 0u);

  // The frozen clock never reaches these 7000 ms during the test, so a check that runs must come
  // from a report.
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] {
    Peer::ScheduleTaskIn(*hk_, [&] { Peer::RecycleFiles(*hk_); }, 7000, Housekeeper::kTaskRecycleFiles);
  }));
  // The reports of a burst arrive while the loop is busy.
  std::promise<void> entered;
  std::promise<void> release;
  // RunOnLoop blocks its caller, so a second thread holds the loop. The reports wait for entered,
  // because reports handled before the loop is held could run more than one check.
  std::thread busy([&] {
    Peer::RunOnLoop(*hk_, [&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) hk_->RequestSpaceCheck();
  release.set_value();
  busy.join();
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [] {}));
  EXPECT_EQ(Logged("Allocation out of space, checking disk space now"), 1u);
  EXPECT_EQ(Logged("Start recycle files"), 1u);
  EXPECT_EQ(Logged("FileManager::RecycleFiles spaceToRecycle="), 1u);
  int64_t due = 0;
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [&] { due = Peer::DueOf(*hk_, Housekeeper::kTaskRecycleFiles); }));
  // The check moved its own successor: due 10000 ms after it ran, not at the 7000 ms set above.
  // The due time is in nanoseconds.
  EXPECT_EQ(due, (kT0 + 10000) * 1000000);

  // That check found the volume short and nothing to recycle (the test
  // database has no recordings): a later report waits for the periodic one.
  hk_->RequestSpaceCheck();
  ASSERT_TRUE(Peer::RunOnLoop(*hk_, [] {}));
  EXPECT_EQ(Logged("the last space check found nothing to recycle"), 1u);
  // Still one: without this rule a full volume with nothing to delete would be checked again at
  // each refused allocation.
  EXPECT_EQ(Logged("Start recycle files"), 1u);
}

}  // namespace
}  // namespace qv::vdk
