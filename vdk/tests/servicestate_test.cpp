/*
 * Checks the state machine of RecordingServiceState through its two visible outputs, the records
 * handed to its callback and the lines it logs. The fixture tests drive state changes, degradation
 * reasons, progress and recycling, then compare the collected records and the log counts. Time
 * comes from a clock set by hand, so a timeout can be hit to the exact millisecond. The fixture
 * freezes that clock and empties the log before a test acts, since the log counts assume an empty
 * start. Two plain tests at the end cover the state names and the default record.
 */
#include "vdk/recordingservicestate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/timemanager.h"
#include "support/logcapture.h"

namespace qv::vdk {
namespace {

using State = ServiceState::State;

constexpr int64_t kT0 = 1765000000000;  // ms

// A RecordingServiceState whose records are kept, with the clock frozen at
// a chosen instant.
class ServiceStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    // The fixture's members are built before SetUp runs, so the state object already exists when
    // the clock is frozen. What the tests check is the time of their own later calls.
    SetClock(kT0);
    // Cleared last, so that lines logged earlier in the process do not add to the exact counts
    // below.
    test::ClearCapturedLines();
  }
  // The clock setting outlives the fixture object, so it is undone here for whatever runs next in
  // this process.
  void TearDown() override { SetTime(0, false); }

  // SetTime takes nanoseconds, hence the factor of one million. kT0 becomes about 1.765e18, which
  // still fits a signed 64-bit integer.
  static void SetClock(int64_t millis) { SetTime(millis * 1000000, true); }

  size_t Logged(const std::string& needle) const { return test::CountCapturedLines(needle); }
  // Level letter of the first line holding needle, or '?'.
  static char LevelOf(const std::string& needle) {
    for (const auto& line : test::CapturedLines()) {
      if (line.find(needle) == std::string::npos) continue;
      // "<timestamp> <letter> <thread> ..."
      const size_t blank = line.find(' ');
      // The letter is the character after the first blank, so this relies on a timestamp without
      // blanks. A line with no blank gives '?', the same answer as no match.
      return blank == std::string::npos ? '?' : line[blank + 1];
    }
    return '?';
  }

  // Must be declared before state, whose callback appends to it: members are built in this order
  // and destroyed in reverse.
  std::vector<RecordingServiceStateToSend> sent;
  // The first argument is the startup timeout in milliseconds. The timeout test relies on exactly
  // 60000.
  RecordingServiceState state{60000, [this](RecordingServiceStateToSend& r) { sent.push_back(r); }};
};

TEST_F(ServiceStateTest, SameStateTwiceSendsOnceAndCountsOnce) {
  state.SetState(ServiceState::STARTING);
  state.SetState(ServiceState::STARTING);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 1u);
  EXPECT_EQ(sent[0].state, ServiceState::STARTING);
  EXPECT_EQ(sent[0].in_state_since, static_cast<uint64_t>(kT0));
  EXPECT_EQ(Logged("ServiceState::SetState State change: NONE -> STARTING, id=1"), 1u);
  EXPECT_EQ(Logged("ServiceState::SetState State remains the same: STARTING"), 1u);
  EXPECT_EQ(LevelOf("State remains the same"), 'D');
}

// The limit itself still passes: at 60000 ms the service stays in STARTING, and at 60001 ms it
// fails. The time is looked at when StillStarting is called, so advancing the clock alone changes
// nothing.
TEST_F(ServiceStateTest, StartupTimeoutFailsOnlyAfterMoreThanTheTimeout) {
  state.SetState(ServiceState::STARTING);
  SetClock(kT0 + 60000);
  state.StillStarting();
  EXPECT_EQ(state.GetState(), ServiceState::STARTING);
  SetClock(kT0 + 60001);
  state.StillStarting();
  EXPECT_EQ(state.GetState(), ServiceState::FAILED);
  EXPECT_EQ(Logged("ServiceState::StillStarting VDK is in STARTING since "), 1u);
  EXPECT_EQ(Logged(". Too long, fail!"), 1u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].state, ServiceState::FAILED);
  // The FAILED record carries the moment of the failure, not the time at which STARTING began.
  EXPECT_EQ(sent[1].in_state_since, static_cast<uint64_t>(kT0 + 60001));
}

TEST_F(ServiceStateTest, StartupTimeoutIgnoresOtherStatesAndDisabledTimeout) {
  state.SetState(ServiceState::SYNCHRONIZING);
  SetClock(kT0 + 3600000);
  state.StillStarting();
  EXPECT_EQ(state.GetState(), ServiceState::SYNCHRONIZING);

  std::vector<RecordingServiceStateToSend> none;
  // A timeout of 0 switches the check off instead of meaning "at once". This object enters
  // STARTING at kT0 + 3600000 and is asked an hour later, far past the 60000 ms used by the
  // fixture.
  RecordingServiceState disabled(0, [&](RecordingServiceStateToSend& r) { none.push_back(r); });
  disabled.SetState(ServiceState::STARTING);
  SetClock(kT0 + 7200000);
  disabled.StillStarting();
  EXPECT_EQ(disabled.GetState(), ServiceState::STARTING);
}

// The state follows the set of reasons: the first one degrades, and only the removal of the last
// one promotes. Changes in between alter the set without a record, so three records result:
// OPERATIONAL, DEGRADED, OPERATIONAL.
TEST_F(ServiceStateTest, ReasonsMoveARecordingServiceBetweenOperationalAndDegraded) {
  state.SetState(ServiceState::OPERATIONAL);
  state.Degrade(ServiceState::CAMERAS_DEGRADED);
  EXPECT_EQ(state.GetState(), ServiceState::DEGRADED);
  EXPECT_EQ(Logged("ServiceState::Degrade Degradation reason added: 2"), 1u);
  EXPECT_EQ(Logged("ServiceState::Degrade Degraded because of the reason: 2"), 1u);

  state.Degrade(ServiceState::INVALID_CONFIGURATION);
  EXPECT_EQ(state.GetState(), ServiceState::DEGRADED);
  ASSERT_EQ(sent.size(), 2u);  // OPERATIONAL, DEGRADED
  // The second reason is missing here because the record was sent before it arrived.
  EXPECT_EQ(sent[1].reasons, (ServiceState::Reasons{ServiceState::CAMERAS_DEGRADED}));

  state.ClearDegradationReason(ServiceState::CAMERAS_DEGRADED);
  EXPECT_EQ(state.GetState(), ServiceState::DEGRADED);
  state.ClearDegradationReason(ServiceState::CAMERAS_DEGRADED);  // not in the set
  EXPECT_EQ(Logged("Degradation reason removed: 2"), 1u);
  EXPECT_EQ(sent.size(), 2u);

  state.ClearDegradationReason(ServiceState::INVALID_CONFIGURATION);
  EXPECT_EQ(state.GetState(), ServiceState::OPERATIONAL);
  EXPECT_EQ(Logged("ServiceState::ClearDegradationReason Promoted because of the reason=1 disappeared"), 1u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].id, 3u);
  EXPECT_TRUE(sent[2].reasons.empty());
  EXPECT_EQ(Logged("wrong state"), 0u);
}

// Reasons that arrive during a migration are kept, but the migration keeps
// its state; they take effect when the service becomes operational.
TEST_F(ServiceStateTest, DegradeDuringMigrationKeepsMigratingAndDegradesOnReturn) {
  state.SetState(ServiceState::MIGRATING);
  state.SetProgress(40);
  // Counted after SetProgress, so that a record sent for the progress is not mistaken for one
  // caused by Degrade.
  const size_t before = sent.size();
  state.Degrade(ServiceState::CAMERAS_DEGRADED);
  EXPECT_EQ(state.GetState(), ServiceState::MIGRATING);
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(Logged("ServiceState::Degrade Degradation reason is set in a wrong state, MIGRATING"), 1u);
  EXPECT_EQ(LevelOf("Degradation reason is set in a wrong state"), 'E');
  EXPECT_EQ(Logged("Degradation reason added: 2"), 1u);
  EXPECT_EQ(Logged("Degraded because of the reason"), 0u);

  state.Degrade(ServiceState::INVALID_CONFIGURATION);
  // Cleared so that lines[0] and lines[1] are the first two lines of the SetState call below,
  // which fixes their order as well as their text.
  test::ClearCapturedLines();
  state.SetState(ServiceState::OPERATIONAL);
  EXPECT_EQ(state.GetState(), ServiceState::DEGRADED);
  const auto lines = test::CapturedLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("State change: MIGRATING -> DEGRADED, id="), std::string::npos) << lines[0];
  // Two reasons are stored, and the line names 1 although 2 was added first.
  EXPECT_NE(lines[1].find("Degraded because of the reason: 1"), std::string::npos) << lines[1];
  // Exactly one more record: the requested OPERATIONAL is turned into DEGRADED before anything is
  // sent, so the receiver sees no short OPERATIONAL in between.
  ASSERT_EQ(sent.size(), before + 1);
  const auto& record = sent.back();
  EXPECT_EQ(record.state, ServiceState::DEGRADED);
  // The inner parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the comma inside the braces.
  EXPECT_EQ(record.reasons,
            (ServiceState::Reasons{ServiceState::CAMERAS_DEGRADED, ServiceState::INVALID_CONFIGURATION}));
  EXPECT_FALSE(record.progress.has_value());
  ASSERT_TRUE(record.is_recycling.has_value());
  EXPECT_EQ(state.GetProgress(), 0u);  // reset as on entering OPERATIONAL
}

// Clearing the last reason promotes only from DEGRADED. Here the reason leaves the set, with an
// error line, while MIGRATING stays and no record goes out.
TEST_F(ServiceStateTest, ClearDuringMigrationNeverPromotes) {
  state.SetState(ServiceState::OPERATIONAL);
  state.Degrade(ServiceState::CAMERAS_DEGRADED);
  state.SetState(ServiceState::MIGRATING);
  const size_t before = sent.size();
  state.ClearDegradationReason(ServiceState::CAMERAS_DEGRADED);
  EXPECT_EQ(state.GetState(), ServiceState::MIGRATING);
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(Logged("ServiceState::ClearDegradationReason Degradation reason is cleared in a wrong state, MIGRATING"),
            1u);
  EXPECT_EQ(Logged("Degradation reason removed: 2"), 1u);
  EXPECT_EQ(Logged("Promoted because"), 0u);
  // With the reason gone the return is a plain OPERATIONAL.
  state.SetState(ServiceState::OPERATIONAL);
  EXPECT_EQ(state.GetState(), ServiceState::OPERATIONAL);
  EXPECT_TRUE(sent.back().reasons.empty());
}

TEST_F(ServiceStateTest, RecordFieldsFollowTheState) {
  struct Case {
    State state;
    bool progress;
    bool recycling;
  };
  // Neighbouring entries must differ in state: setting the same state again sends nothing, and
  // sent.back() would then be the record of the entry before.
  const std::vector<Case> cases = {
      {ServiceState::STARTING, false, false},     {ServiceState::SYNCHRONIZING, true, false},
      {ServiceState::MIGRATING, true, false},     {ServiceState::OPERATIONAL, false, true},
      {ServiceState::FAILED, false, false},
  };
  state.SetVolumeStates({{"/media/hdd1", 100, 200, false}});
  EXPECT_TRUE(sent.empty());  // stored only
  for (const Case& c : cases) {
    state.SetState(c.state);
    ASSERT_FALSE(sent.empty());
    const auto& r = sent.back();
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.progress.has_value(), c.progress) << ServiceState::StateToString(c.state);
    EXPECT_EQ(r.is_recycling.has_value(), c.recycling) << ServiceState::StateToString(c.state);
    // The volumes stored before the loop appear only in records that also carry the recycling
    // flag.
    EXPECT_EQ(r.volume_states.size(), c.recycling ? 1u : 0u) << ServiceState::StateToString(c.state);
  }
}

// Follows the change ids: 1 for SYNCHRONIZING, 2 for progress 30, none for the repeated 30, 3 for
// OPERATIONAL and 4 for progress 55.
TEST_F(ServiceStateTest, ProgressIsSentWhenItChangesAndResetByOperational) {
  state.SetState(ServiceState::SYNCHRONIZING);
  state.SetProgress(30);
  state.SetProgress(30);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].id, 2u);
  EXPECT_EQ(sent[1].progress, 30u);
  EXPECT_EQ(Logged("RecordingServiceState::SetProgress Service State progress updated: 0 -> 30"), 1u);

  state.SetState(ServiceState::OPERATIONAL);
  EXPECT_EQ(state.GetProgress(), 0u);
  EXPECT_FALSE(sent.back().progress.has_value());

  // Outside synchronisation and migration: logged, stored and counted, sent
  // without the progress.
  state.SetProgress(55);
  // The line shows 0, the value left by the reset, while the new 55 is what GetProgress returns
  // afterwards.
  EXPECT_EQ(Logged("RecordingServiceState::SetProgress Progress reported in a wrong state=OPERATIONAL, progress=0"), 1u);
  EXPECT_EQ(state.GetProgress(), 55u);
  EXPECT_FALSE(sent.back().progress.has_value());
  EXPECT_EQ(sent.back().id, 4u);
}

TEST_F(ServiceStateTest, RecyclingIsSentOnlyWhenFlagOrVolumesChange) {
  state.SetState(ServiceState::OPERATIONAL);
  const std::vector<VolumeStateToSend> volumes = {{"/media/hdd1", 1000, 2000, false}, {"/media/ssd", 10, 20, true}};
  state.SetRecycling(true, volumes);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].is_recycling, true);
  EXPECT_EQ(sent[1].volume_states, volumes);
  EXPECT_EQ(Logged("RecordingServiceState::SetRecycling Recycling flag is updated: 0 -> 1, volumes=2"), 1u);

  state.SetRecycling(true, volumes);  // equal vectors
  EXPECT_EQ(sent.size(), 2u);

  auto changed = volumes;
  // One byte more in one volume is enough to count as a change, although the flag stays true.
  changed[0].keep_free_bytes = 1001;
  state.SetRecycling(true, changed);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GT(sent[2].id, sent[1].id);
  EXPECT_EQ(sent[2].volume_states[0].keep_free_bytes, 1001u);

  state.SetState(ServiceState::MIGRATING);
  state.SetRecycling(false, {});
  EXPECT_EQ(Logged("Recycling flag is updated in a wrong state=MIGRATING, is_recycling=0"), 1u);
}

// A value without a name must still give readable text, so the number is appended to the word.
TEST(ServiceStateText, UnknownStateIsUndefinedWithItsNumber) {
  EXPECT_EQ(ServiceState::StateToString(static_cast<State>(9)), "undefined 9");
  EXPECT_EQ(ServiceState::StateToString(ServiceState::MIGRATING), "MIGRATING");
}

TEST(ServiceStateRecord, DefaultRecordHasChangeIdOne) {
  RecordingServiceStateToSend record;
  // A fresh record already holds 1, the same id that the first sent change carries.
  EXPECT_EQ(record.id, 1u);
  EXPECT_EQ(record.state, ServiceState::NONE);
  EXPECT_FALSE(record.progress.has_value());
  EXPECT_FALSE(record.is_recycling.has_value());
}

}  // namespace
}  // namespace qv::vdk
