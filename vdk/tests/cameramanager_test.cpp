// The camera manager: settings and their summary line, keep window,
// schedules and the recording mode per segment, the path change, the
// transcoding switch, deletion announcements, lost intervals and saved
// recording sizes, with its streams on real files and a scratch database.
#include <gtest/gtest.h>

#include <limits>

#include "support/pipelinefixture.h"

namespace qv::vdk::pipelinetest {
namespace {

using qv::test::CountCapturedLines;

class CameraManagerTest : public PipelineTest {};

// The expected windows are the larger of the two paddings in milliseconds, plus the trigger, plus
// 11000. For 5, 10 and 2000 that is 10000 + 2000 + 11000 = 23000. The paddings are in seconds, the
// trigger and the window in milliseconds. In the last case 3000000 s are 3000000000 ms, more than
// an int32_t holds.
TEST_F(CameraManagerTest, KeepWindow) {
  struct Case {
    int64_t pre;
    int64_t smart;
    int64_t trigger;
    int32_t window;
  } cases[] = {
      {5, 10, 2000, 23000},
      {0, 0, 0, 11000},
      {2, 2, 1000, 14000},
      {3000, 0, 1000, 3012000},
      // Far beyond 32 bits: clamped, never wrapped negative.
      {3000000, 0, 0, std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pre);
    settings_.pre_padding_secs = c.pre;
    settings_.smart_detect_pre_padding_secs = c.smart;
    settings_.min_motion_event_trigger = c.trigger;
    // The same manager is set up again for each case, so the window must follow the new settings
    // and keep nothing of the previous case.
    Manager().SetupCamera(settings_, nullptr);
    EXPECT_EQ(Manager().GetKeepWindow(), c.window);
  }
}

// Intervals are seconds from the start of the week. 22:00 on day 4 is 4 * 86400 + 79200 = 424800,
// and 240 minutes later is 439200: crossing midnight does not split an entry. On day 6 the end
// would be 612000, past the week's 604800 seconds, so the rest wraps to 0..7200 and comes first in
// the list.
TEST_F(CameraManagerTest, WeeklyScheduleEntries) {
  struct Case {
    int day;  // 0 Monday
    std::vector<schedule_interval_t> expected;
  } cases[] = {
      {4, {{424800, 439200}}},
      {6, {{0, 7200}, {597600, 604800}}},
  };
  for (const Case& c : cases) {
    qv::ScheduleEntry entry;
    entry.start_hour = 22;
    entry.duration_minutes = 240;
    entry.days[static_cast<size_t>(c.day)] = true;
    std::vector<schedule_interval_t> out;
    Manager().ConvertToScheduleIntervals(out, entry);
    EXPECT_EQ(out, c.expected) << c.day;
  }
}

TEST_F(CameraManagerTest, ScheduleModeAtTheBoundaries) {
  // An entry that starts at the current minute of the local week.
  const int64_t week_start = GetWeekStart(kNow * 1000000);
  const int64_t into_week = kNow / 1000 - week_start;
  qv::ScheduleEntry entry;
  // Whole days since the week began give the index into days; the remainders below give the hour
  // and the minute. The seconds are dropped, so the entry starts at most a minute before kNow.
  entry.days[static_cast<size_t>(into_week / 86400)] = true;
  entry.start_hour = static_cast<int32_t>(into_week % 86400 / 3600);
  entry.start_minute = static_cast<int32_t>(into_week % 3600 / 60);
  entry.duration_minutes = 30;
  settings_.schedules = {entry};
  settings_.mode = qv::RecordingMode::SCHEDULE;
  settings_.in_schedule_mode = qv::RecordingMode::ALWAYS;
  settings_.out_schedule_mode = qv::RecordingMode::DETECTIONS;
  ASSERT_EQ(Manager().GetScheduleIntervals().size(), 1u);
  // These intervals are wall-clock milliseconds, unlike the seconds into the week that
  // ConvertToScheduleIntervals gives: 30 minutes are 1800000.
  const auto [s, e] = Manager().GetScheduleIntervals().front();
  EXPECT_EQ(e - s, 1800000);

  // A segment gets the in-schedule mode when its start or its end lies in the interval, and both
  // limits belong to the interval: ending at s is inside, ending at s - 1 is not. A segment that
  // covers the whole interval has neither end in it and so gets the out-of-schedule mode.
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    qv::RecordingMode mode;
  } cases[] = {
      {"starts where the interval ends", e, e + 2000, qv::RecordingMode::ALWAYS},
      {"ends where it starts", s - 2000, s, qv::RecordingMode::ALWAYS},
      {"spans it, neither end inside", s - 1000, e + 1000, qv::RecordingMode::DETECTIONS},
      {"before it", s - 3000, s - 1, qv::RecordingMode::DETECTIONS},
      {"after it", e + 1, e + 2000, qv::RecordingMode::DETECTIONS},
  };
  for (const Case& c : cases) {
    auto segment = Seg(c.start, c.end);
    EXPECT_EQ(Manager().GetRecordingMode(segment), c.mode) << c.name;
  }
  // Another mode ignores the schedule.
  settings_.mode = qv::RecordingMode::NEVER;
  Manager().SetupCamera(settings_, nullptr);
  // The segment starts right at s, where schedule mode would have answered ALWAYS.
  EXPECT_EQ(Manager().GetRecordingMode(Seg(s, s + 1000)), qv::RecordingMode::NEVER);
}

TEST_F(CameraManagerTest, SettingsLineOnlyWhenSomethingChanged) {
  std::list<qv::StreamStats> none;
  // Built directly to pass a list of stream statistics. The list is empty but not null, and the
  // line says ini_stats=1; the later setups pass nullptr and report 0. The 14000 in the line
  // equals the keep window that the KeepWindow test expects for 2, 2 and 1000.
  manager_ = std::make_shared<CameraManager>(camera_, settings_, &none, file_manager_, db_, host_);
  EXPECT_EQ(CountCapturedLines("Settings: mode=c/c/c padding=2/2/1000 min_seg=14000 v_codec=VH264"), 1u);
  EXPECT_EQ(CountCapturedLines(" ini_stats=1 path='" + settings_.recording_path + "'"), 1u);
  // Unchanged settings must add no line, so the total stays at one until the pause below.
  Manager().SetupCamera(settings_, nullptr);
  EXPECT_EQ(CountCapturedLines("Settings: "), 1u);
  settings_.recordings_paused = true;
  Manager().SetupCamera(settings_, nullptr);
  EXPECT_EQ(CountCapturedLines("Settings: "), 2u);
  EXPECT_EQ(CountCapturedLines("paused changed: 0->1 ini_stats=0"), 1u);
}

TEST_F(CameraManagerTest, UnknownVolumeMarksTheCameraNotRecording) {
  settings_.recording_path = "/nowhere/video";
  // The camera gets the same path as the settings, so this is a setup with an unknown volume and
  // not a path change.
  camera_->recording_path = settings_.recording_path;
  Manager();
  EXPECT_TRUE(camera_->volume_tag.empty());
  EXPECT_EQ(CountCapturedLines("path='/nowhere/video'(invalid - not recording)"), 1u);
  // The segment is still taken in, but its status names the volume configuration as the reason for
  // the drop.
  auto segment = Seg(kNow - 2000, kNow - 1000);
  Feed(segment);
  EXPECT_EQ(segment->status_, "dropped/vol-cfg");
}

TEST_F(CameraManagerTest, PathChangeClosesEveryActiveFile) {
  Feed(Seg(kNow - 3000, kNow - 2000, qv::StreamChannel::HQ));
  Feed(Seg(kNow - 3000, kNow - 2000, qv::StreamChannel::LQ));
  // Taken before the change, because closing empties the active file and the id is needed later to
  // find its database row.
  const std::string hq_id = Stream(qv::StreamChannel::HQ).GetActiveFile().file_id;
  ASSERT_FALSE(hq_id.empty());
  ASSERT_FALSE(Stream(qv::StreamChannel::LQ).GetActiveFile().path.empty());
  const std::string old_path = settings_.recording_path;
  // The new directory lies below the old one, so the camera is expected to keep the volume tag
  // "vol-main".
  settings_.recording_path = old_path + "/moved";
  Manager().SetupCamera(settings_, nullptr);
  // The row is read back further down, so the pending database work has to be written first.
  db_->Commit();
  EXPECT_TRUE(Stream(qv::StreamChannel::HQ).GetActiveFile().path.empty());
  EXPECT_TRUE(Stream(qv::StreamChannel::LQ).GetActiveFile().path.empty());
  EXPECT_EQ(CountCapturedLines("Closed active file: "), 2u);
  EXPECT_EQ(qv::test::CountCapturedLinesInCategory("path changed: '" + old_path + "'->'" + settings_.recording_path,
                                                   4),
            1u);
  EXPECT_EQ(RowValue(hq_id, "active"), "f");
  EXPECT_EQ(camera_->recording_path, settings_.recording_path);
  EXPECT_EQ(camera_->volume_tag, "vol-main");
}

TEST_F(CameraManagerTest, TranscodingOffClosesTheTranscodersFirst) {
  CameraManager* manager = &Manager();
  std::vector<bool> switch_at_close;
  // Records the manager's switch at the moment the host is told to close. A single true shows that
  // the transcoders were closed while transcoding still counted as on, and that it happened once.
  host_->on_close_transcoders = [&] { switch_at_close.push_back(manager->GetTranscoding()); };
  settings_.timelapse_enabled = false;
  Manager().SetupCamera(settings_, nullptr);
  // The callback holds references to locals of this test, while host_ belongs to the fixture and
  // lives longer.
  host_->on_close_transcoders = nullptr;
  EXPECT_EQ(switch_at_close, std::vector<bool>({true}));
  EXPECT_EQ(host_->closed_transcoders, std::vector<std::string>({"cam-1"}));
  EXPECT_FALSE(Manager().GetTranscoding());
  settings_.timelapse_enabled = true;
  Manager().SetupCamera(settings_, nullptr);
  EXPECT_TRUE(Manager().GetTranscoding());
  // Still one: switching transcoding back on closes nothing.
  EXPECT_EQ(host_->closed_transcoders.size(), 1u);
  EXPECT_EQ(CountCapturedLines("transcoding changed: 1->0"), 1u);
  // Without a transcoding thread the close is only logged.
  host_->has_transcoding_thread = false;
  settings_.timelapse_enabled = false;
  Manager().SetupCamera(settings_, nullptr);
  EXPECT_EQ(CountCapturedLines("CameraManager::CloseTranscoder Transcoding thread is null"), 1u);
}

TEST_F(CameraManagerTest, LostIntervalCreatesItsStream) {
  EXPECT_TRUE(Manager().GetStreams().empty());
  Manager().AddLostRecording(qv::StreamChannel::LQ, qv::StreamType::ROTATING, kNow - 5000, kNow - 4000);
  // The key joins the channel number, 2 for LQ, and the stream type. No segment was fed, so the
  // lost interval alone brought the stream into being.
  ASSERT_EQ(Manager().GetStreams().count("2-rotating"), 1u);
  EXPECT_EQ(Manager().GetStreams().at("2-rotating")->GetLostRecordings(),
            qv::IntervalList({{kNow - 5000, kNow - 4000}}));
}

TEST_F(CameraManagerTest, DeletionIsAnnouncedOnceForTheStreamThatStandsForTheCamera) {
  // Lost intervals are used only to create the two streams, as in the test above; their values
  // play no part.
  Manager().AddLostRecording(qv::StreamChannel::HQ, qv::StreamType::ROTATING, 1, 2);
  Manager().AddLostRecording(qv::StreamChannel::LQ, qv::StreamType::ROTATING, 1, 2);
  // While the camera has an LQ channel, a deletion in HQ is not announced. The one reported as UQ
  // is, and it goes out under the LQ channel.
  Manager().OnContentDeletionDone(qv::StreamQuality::HQ, 100, 200);
  EXPECT_TRUE(host_->deletions.empty());
  Manager().OnContentDeletionDone(qv::StreamQuality::UQ, 100, 200);
  ASSERT_EQ(host_->deletions.size(), 1u);
  EXPECT_EQ(host_->deletions[0].channel, qv::StreamChannel::LQ);
  EXPECT_EQ(host_->deletions[0].start, 100u);

  // Without an LQ channel, HQ stands for the camera.
  settings_.has_channel_lq = false;
  Manager().SetupCamera(settings_, nullptr);
  Manager().OnContentDeletionDone(qv::StreamQuality::HQ, 300, 400);
  ASSERT_EQ(host_->deletions.size(), 2u);
  EXPECT_EQ(host_->deletions[1].channel, qv::StreamChannel::HQ);
}

TEST_F(CameraManagerTest, SavedRecordingSizesMoveIntoAndOutOfTheLockedSize) {
  Feed(Seg(kNow - 3000, kNow - 2000));
  db_->Commit();
  ASSERT_EQ(Stream().TakeStats().locked_size, 0u);
  // The saved recording covers exactly the segment fed above, so its whole file becomes locked.
  // The total size must not grow: locked bytes are a part of it, not an addition.
  ASSERT_TRUE(Manager().AddSavedRecording("doc-1", "", kNow - 3000, kNow - 2000));
  qv::StreamStats stats = Stream().TakeStats();
  EXPECT_EQ(stats.locked_size, static_cast<uint64_t>(kFileSize));
  EXPECT_EQ(stats.size, static_cast<uint64_t>(kFileSize));
  std::list<qv::StreamVolumeSize> released;
  // The file manager fills released with the sizes that are no longer locked, and
  // ApplyUnlockedSizes carries them over to the stream's own counters.
  ASSERT_TRUE(file_manager_->RemoveSavedRecording("doc-1", camera_->id, released, ""));
  Manager().ApplyUnlockedSizes(released);
  EXPECT_EQ(Stream().TakeStats().locked_size, 0u);
  // Sizes of another camera stop the loop.
  released.front().camera_id = "cam-2";
  Manager().ApplyUnlockedSizes(released);
  EXPECT_EQ(CountCapturedLines("Camera does not match, something is really wrong"), 1u);
}

}  // namespace
}  // namespace qv::vdk::pipelinetest
