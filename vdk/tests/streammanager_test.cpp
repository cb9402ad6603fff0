// The front half of the stream manager (admission rules, the stream queue,
// events, gaps) and its statistics and lost recordings, on real files and a
// scratch database, with the clock frozen near the chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "support/pipelinefixture.h"
#include "vdk/debugconfig.h"

namespace qv::vdk::pipelinetest {
namespace {

namespace fs = std::filesystem;
using qv::test::CountCapturedLines;

class StreamManagerTest : public PipelineTest {
 protected:
  void Mode(qv::RecordingMode mode) { settings_.mode = mode; }
  const qv::IntervalList& Lost(qv::StreamChannel channel = qv::StreamChannel::HQ) {
    return Stream(channel).GetLostRecordings();
  }
};

TEST_F(StreamManagerTest, NoStorageDropsAndReportsFiveSeconds) {
  settings_.recording_path = "/nowhere/video";
  auto segment = Seg(kNow - 2000, kNow - 1000);
  // Past the camera manager's own volume check, straight to the stream.
  segment->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::ALWAYS);
  Stream().ProcessSegment(segment, Manager().GetKeepWindow());
  EXPECT_EQ(segment->status_, "dropped/sto");
  EXPECT_EQ(Stream().GetInvalidSegmentCount(), 1u);
  EXPECT_EQ(Lost(), qv::IntervalList({{kNow - 5000, kNow}}));
}

TEST_F(StreamManagerTest, AdmissionRules) {
  constexpr int64_t kHour = 3600000;
  struct Case {
    const char* name;
    int64_t start;
    int64_t end;
    bool replayed;  // fed again from the chunk area
    const char* status;
  } cases[] = {
      // Fed again after a restart or a migration: its age is no reason to
      // refuse it, the other bounds stay. (Oldest first: each case's stream
      // takes over the file the one before recorded into.)
      {"fed again a day old", kNow - 24 * kHour, kNow - 24 * kHour + 1000, true, "persisted"},
      {"fed again 65 minutes old", kNow - 3900000, kNow - 3899000, true, "persisted"},
      {"fed again more than an hour ahead", kNow + kHour + 1, kNow + kHour + 500, true, "dropped/inv"},
      {"fed again one hour long", kNow - 3 * kHour, kNow - 2 * kHour, true, "dropped/inv"},
      {"length one hour", kNow - kHour, kNow, false, "dropped/inv"},
      {"one ms shorter", kNow - kHour + 1, kNow, false, "persisted"},
      {"end before start", kNow - 1000, kNow - 2000, false, "dropped/inv"},
      {"start more than an hour ahead", kNow + kHour + 1, kNow + kHour + 500, false, "dropped/inv"},
      {"65 minutes old", kNow - 3900000, kNow - 3899000, false, "dropped/inv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    host_->lost_chunks = 0;
    auto segment = Seg(c.start, c.end);
    segment->replayed_ = c.replayed;
    Feed(segment);
    // A persisted segment is recorded at once (mode always, no gap).
    const bool refused = std::string(c.status) != "persisted";
    EXPECT_EQ(segment->status_, refused ? c.status : "recorded");
    // A refused chunk was answered OK: it is a lost chunk, and its own
    // range (cut to what a chunk can span) is lost.
    EXPECT_EQ(host_->lost_chunks, refused ? 1 : 0);
    if (refused) {
      EXPECT_EQ(Lost(), qv::IntervalList({StreamManager::LostChunkSpan(c.start, c.end)}));
    }
  }
}

// It was answered OK: a lost chunk, its own range lost.
TEST_F(StreamManagerTest, StartBeforeStatisticsStartIsRefused) {
  Feed(Seg(kNow - 20000, kNow - 19000));
  ASSERT_NE(Stream().GetStatsStart(), 0u);
  host_->lost_chunks = 0;
  auto early = Seg(kNow - 30000, kNow - 18500);
  Feed(early);
  EXPECT_EQ(early->status_, "dropped/inv");
  EXPECT_EQ(CountCapturedLines("less than stats.start="), 1u);
  EXPECT_EQ(host_->lost_chunks, 1);
  EXPECT_EQ(Lost(), qv::IntervalList({StreamManager::LostChunkSpan(kNow - 30000, kNow - 18500)}));
}

TEST_F(StreamManagerTest, PausedDropsAndLosesTheSegment) {
  settings_.recordings_paused = true;
  settings_.recordings_paused_reason = "user";
  auto segment = Seg(kNow - 3000, kNow - 2000);
  Feed(segment);
  EXPECT_EQ(segment->status_, "dropped/pause");
  EXPECT_EQ(Lost(), qv::IntervalList({{kNow - 3000, kNow - 2000}}));
}

TEST_F(StreamManagerTest, ModeTable) {
  struct Case {
    qv::RecordingMode mode;
    qv::StreamChannel channel;
    const char* status;
    size_t queued;
  } cases[] = {
      {qv::RecordingMode::NEVER, qv::StreamChannel::HQ, "dropped/mode", 0},
      {qv::RecordingMode::ALWAYS, qv::StreamChannel::HQ, "recorded", 0},
      {qv::RecordingMode::ADAPTIVE, qv::StreamChannel::LQ, "recorded", 0},
      {qv::RecordingMode::ADAPTIVE, qv::StreamChannel::HQ, "queued", 1},
      {qv::RecordingMode::DETECTIONS, qv::StreamChannel::HQ, "queued", 1},
      {static_cast<qv::RecordingMode>(7), qv::StreamChannel::HQ, "none", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    manager_.reset();
    Mode(c.mode);
    auto segment = Seg(kNow - 3000, kNow - 2000, c.channel);
    Feed(segment);
    EXPECT_EQ(segment->status_, c.status);
    EXPECT_EQ(Stream(c.channel).GetQueueSize(), c.queued);
  }
  EXPECT_EQ(CountCapturedLines("Unknown recording mode"), 1u);
}

TEST_F(StreamManagerTest, ThumbnailsAndTimelapsePersistAtOnceAndTimelapseIgnoresEvents) {
  Mode(qv::RecordingMode::DETECTIONS);
  for (auto type : {qv::StreamType::THUMBNAILS, qv::StreamType::TIMELAPSE}) {
    // Even an hour-old chunk: these streams skip the timestamp rules.
    auto segment = Seg(kNow - 7200000, kNow - 7199000, qv::StreamChannel::HQ, type);
    Feed(segment);
    EXPECT_EQ(segment->status_, "recorded");
  }
  Stream(qv::StreamChannel::HQ, qv::StreamType::TIMELAPSE).RecordEvent({0, 0, "ev"}, 14000);
  EXPECT_EQ(CountCapturedLines("Event recording is on"), 0u);
}

TEST_F(StreamManagerTest, LateAndOutOfOrderSegments) {
  Feed(Seg(kNow - 10000, kNow - 9000));
  // Known end kNow - 9000.
  auto at_tolerance = Seg(kNow - 10000, kNow - 8500);
  Feed(at_tolerance);
  EXPECT_EQ(at_tolerance->status_, "recorded");
  // Known end now kNow - 8500: 1001 ms before it is late.
  auto late = Seg(kNow - 9501, kNow - 8000);
  Feed(late);
  EXPECT_EQ(CountCapturedLines("Late segment, known stream end="), 1u);
  EXPECT_EQ(Stream().GetInvalidSegmentCount(), 1u);
  // Answered OK and never recorded: a lost chunk with its own range lost.
  EXPECT_EQ(late->status_, "dropped/late");
  EXPECT_EQ(Stream().GetQueueSize(), 0u);
  EXPECT_EQ(host_->lost_chunks, 1);
  EXPECT_EQ(Lost(), qv::IntervalList({{kNow - 9501, kNow - 8000}}));
}

// A late segment kept for events is lost only where an event would have
// recorded it.
TEST_F(StreamManagerTest, LateKeptSegmentIsLostOnlyInsideAnEvent) {
  Mode(qv::RecordingMode::DETECTIONS);
  Manager().RecordEvent({static_cast<uint64_t>(kNow - 19000), static_cast<uint64_t>(kNow - 15000), "ev"});
  Feed(Seg(kNow - 20000, kNow - 19000));
  Feed(Seg(kNow - 18000, kNow - 17000));
  ASSERT_EQ(Stream().GetQueueSize(), 0u);  // both persisted: known end kNow - 17000
  auto in_event = Seg(kNow - 19500, kNow - 18500);
  Feed(in_event);
  EXPECT_EQ(in_event->status_, "dropped/late");
  EXPECT_EQ(host_->lost_chunks, 1);
  EXPECT_EQ(Lost(), qv::IntervalList({{kNow - 19500, kNow - 18500}}));
  // Before the event: it would have expired unrecorded.
  auto before_event = Seg(kNow - 20000, kNow - 19600);
  Feed(before_event);
  EXPECT_EQ(before_event->status_, "dropped/late");
  EXPECT_EQ(host_->lost_chunks, 1);
  EXPECT_EQ(Lost().size(), 1u);
}

TEST_F(StreamManagerTest, EqualEndsWarnAndEqualStartsPutTheLaterArrivalFirst) {
  Mode(qv::RecordingMode::DETECTIONS);
  auto first = Seg(kNow - 5000, kNow - 4000);
  auto second = Seg(kNow - 5000, kNow - 4000);
  Feed(first);
  Feed(second);
  EXPECT_EQ(CountCapturedLines("Segment is out of order, timestamps="), 1u);
  ASSERT_EQ(Stream().GetQueueSize(), 2u);
  // An event persists both: the later arrival is recorded first.
  std::vector<std::string> order;
  first->done_callback_ = [&](const std::string&, bool) { order.push_back("first"); };
  second->done_callback_ = [&](const std::string&, bool) { order.push_back("second"); };
  Manager().RecordEvent({static_cast<uint64_t>(kNow - 6000), static_cast<uint64_t>(kNow - 1000), "ev"});
  EXPECT_EQ(order, std::vector<std::string>({"second", "first"}));
}

TEST_F(StreamManagerTest, GapWaitsUntilTheFrontExpiresAndIsReportedAboveTheMinimum) {
  // keep window 14000 (defaults); min_gap_to_report 20000.
  Feed(Seg(kNow - 100000, kNow - 99000));
  // A gap of 15 s: waits while the front is within the keep window.
  auto after_gap = Seg(kNow - 84000, kNow - 83000);
  Feed(after_gap);
  EXPECT_EQ(after_gap->status_, "persisted");
  EXPECT_EQ(Stream().GetQueueSize(), 1u);
  EXPECT_EQ(CountCapturedLines("Gap detected, known stream end="), 1u);
  // A segment 14 s later makes it expire: processed, gap not reported.
  Feed(Seg(kNow - 70000, kNow - 69000));
  EXPECT_EQ(after_gap->status_, "recorded");
  EXPECT_EQ(CountCapturedLines("Gap in the recording (not reported)"), 1u);
  EXPECT_TRUE(Lost().empty());
  // The next one is waiting too (a gap of 13 s); a 25 s gap after it is
  // reported once processed.
  Feed(Seg(kNow - 44000, kNow - 43000));
  Feed(Seg(kNow - 20000, kNow - 19000));
  EXPECT_EQ(CountCapturedLines("Gap in the recording (reported)"), 1u);
  EXPECT_EQ(Lost(), qv::IntervalList({{kNow - 69000, kNow - 44000}}));
}

TEST_F(StreamManagerTest, DetectionsWithoutEventsExpireOneByOne) {
  Mode(qv::RecordingMode::DETECTIONS);
  std::vector<std::shared_ptr<Segment>> segments;
  for (int i = 0; i < 20; ++i) {
    segments.push_back(Seg(kNow - 30000 + i * 1000, kNow - 29000 + i * 1000));
    Feed(segments.back());
    // Everything that ended 14 s or more before the newest end expired.
    for (int j = 0; j <= i; ++j) {
      const bool expired = segments[j]->end_ts_wc_ <= segments[i]->end_ts_wc_ - 14000;
      EXPECT_EQ(segments[j]->status_, expired ? "expired" : "queued") << i << " " << j;
    }
  }
  EXPECT_EQ(RowCount(), 0);
}

TEST_F(StreamManagerTest, EventReachesBackIntoTheKeptSegments) {
  Mode(qv::RecordingMode::DETECTIONS);
  std::vector<std::shared_ptr<Segment>> segments;
  auto add = [&](int i) {
    segments.push_back(Seg(kNow - 20000 + i * 1000, kNow - 19000 + i * 1000));
    Feed(segments.back());
  };
  for (int i = 0; i < 20; ++i) add(i);
  // Kept: everything that ends after kNow - 14000. An event that started
  // 10 s ago reaches back to the segment that ends at its start; the kept
  // ones before it expire as the queue moves on.
  Manager().RecordEvent({static_cast<uint64_t>(kNow - 10000), static_cast<uint64_t>(kNow + 10000), "ev"});
  for (int i = 20; i < 24; ++i) add(i);
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i]->status_, i <= 8 ? "expired" : "recorded") << i;
  }
  EXPECT_EQ(CountCapturedLines("Start of recording interval "), 0u);
  // One more 20 s back than the window is late.
  Manager().RecordEvent({static_cast<uint64_t>(kNow - 20000), 0, "late"});
  EXPECT_EQ(CountCapturedLines("Start of recording interval 6000ms late, id='late'"), 1u);
}

// A camera that goes silent sends no later segment to expire the ones its
// stream holds: after a keep window without a new one they are decided as
// if expired, a segment after a gap as one inside an open event.
TEST_F(StreamManagerTest, HeldSegmentsOfASilentStreamAreDecidedAfterAQuietKeepWindow) {
  struct Case {
    const char* what;
    qv::RecordingMode mode;
    bool event;
  } cases[] = {
      {"always, after a gap", qv::RecordingMode::ALWAYS, false},
      {"detections, in an open event", qv::RecordingMode::DETECTIONS, true},
  };
  int64_t base = kNow - 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.reset();
    host_->timers.clear();
    Mode(c.mode);
    auto now = std::chrono::steady_clock::now();
    Stream().SetSteadyClockForTesting([&now] { return now; });
    if (c.event) Manager().RecordEvent({static_cast<uint64_t>(base - 10000), 0, "open"});
    std::vector<std::shared_ptr<Segment>> held;
    Feed(Seg(base, base + 1000));
    // 15 s of gap, then the camera's last chunks.
    for (int i = 0; i < 3; ++i) {
      held.push_back(Seg(base + 16000 + i * 1000, base + 17000 + i * 1000));
      Feed(held.back());
    }
    ASSERT_GE(Stream().GetQueueSize(), 1u) << "held";
    now += std::chrono::milliseconds(Manager().GetKeepWindow() - 1);
    host_->RunTimers(Stream());
    EXPECT_GE(Stream().GetQueueSize(), 1u) << "not before the keep window has passed";
    now += std::chrono::milliseconds(1);
    for (int i = 0; i < 3 && Stream().GetQueueSize() > 0; ++i) host_->RunTimers(Stream());
    EXPECT_EQ(Stream().GetQueueSize(), 0u);
    for (const auto& segment : held) EXPECT_EQ(segment->status_, "recorded");
    base += 60000;  // the next case in a stretch of its own
  }
}

// After a restart the events that kept a detection camera's chunks back are
// gone: a chunk fed again is recorded whole rather than expired unrecorded.
TEST_F(StreamManagerTest, ChunksFedAgainAfterARestartAreRecordedWhole) {
  Mode(qv::RecordingMode::DETECTIONS);
  auto fed_again = Seg(kNow - 5000, kNow - 4000);
  fed_again->replayed_ = true;
  Feed(fed_again);
  EXPECT_EQ(fed_again->status_, "recorded");
  auto new_one = Seg(kNow - 4000, kNow - 3000);
  Feed(new_one);
  EXPECT_EQ(new_one->status_, "queued") << "a new chunk waits for its event as before";
}

// An event that comes before a stream's first segment (after a start, or
// for a channel that starts later) reaches the stream once it is made.
TEST_F(StreamManagerTest, AnEventBeforeTheStreamExistsReachesIt) {
  Mode(qv::RecordingMode::DETECTIONS);
  Manager().RecordEvent({static_cast<uint64_t>(kNow - 10000), static_cast<uint64_t>(kNow - 5000), "ev"});
  std::vector<std::shared_ptr<Segment>> segments;
  for (int i = 0; i < 3; ++i) {
    segments.push_back(Seg(kNow - 9000 + i * 1000, kNow - 8000 + i * 1000, qv::StreamChannel::LQ));
    Feed(segments.back());
  }
  for (const auto& segment : segments) EXPECT_EQ(segment->status_, "recorded");
}

// Streams whose segments are never kept back (always mode, the LQ stream
// of an adaptive camera) still drop the events that no segment can reach:
// those that came before the stream's first segment once segments pass, and
// later ones at once.
TEST_F(StreamManagerTest, EventsNoSegmentCanReachAreDroppedOnStreamsThatPersistAtOnce) {
  struct Case {
    qv::RecordingMode mode;
    qv::StreamChannel channel;
  } cases[] = {
      {qv::RecordingMode::ALWAYS, qv::StreamChannel::HQ},
      {qv::RecordingMode::ADAPTIVE, qv::StreamChannel::LQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    manager_.reset();
    Mode(c.mode);
    StreamManager& stream = Stream(c.channel);
    auto events = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        const auto start = static_cast<uint64_t>(kNow - 600000 + i * 100);
        Manager().RecordEvent({start, start + 50, "ev-" + std::to_string(i)});
      }
    };
    events(0, 2500);
    Feed(Seg(kNow - 6000, kNow - 5000, c.channel));
    EXPECT_LT(stream.GetEventIntervalCount(), 100u);
    events(2500, 5000);
    EXPECT_LT(stream.GetEventIntervalCount(), 100u);
    for (int i = 0; i < 3; ++i) Feed(Seg(kNow - 5000 + i * 1000, kNow - 4000 + i * 1000, c.channel));
    EXPECT_LT(stream.GetEventIntervalCount(), 100u);
  }
}

TEST_F(StreamManagerTest, PersistedAndExpiredSegmentsAreOfferedForTranscoding) {
  // HQ H.264 has a rendition; LQ has none.
  auto hq = Seg(kNow - 5000, kNow - 4000);
  Feed(hq);
  Feed(Seg(kNow - 5000, kNow - 4000, qv::StreamChannel::LQ));
  ASSERT_EQ(host_->transcoded.size(), 1u);
  EXPECT_EQ(host_->transcoded[0], hq);
  EXPECT_NE(hq->transcode_start_ts_, 0u);

  // A segment of another codec than the camera's is skipped.
  auto other = Seg(kNow - 4000, kNow - 3000);
  camera_->video_codec = 0x5648323635000000ULL;  // H.265
  Feed(other);
  EXPECT_EQ(CountCapturedLines("Camera configured video codec=VH265 differs from segment video codec=VH264"), 1u);
  camera_->video_codec = kH264;

  host_->has_transcoding_thread = false;
  auto no_thread = Seg(kNow - 3000, kNow - 2000);
  Feed(no_thread);
  EXPECT_EQ(CountCapturedLines("Transcoding thread is null, skipping transcoding for segment=" + no_thread->path_),
            1u);

  // Transcoding switched off for the camera: nothing is offered.
  host_->has_transcoding_thread = true;
  settings_.timelapse_enabled = false;
  Manager().SetupCamera(settings_, nullptr);
  Feed(Seg(kNow - 2000, kNow - 1000));
  EXPECT_EQ(host_->transcoded.size(), 1u);
}

TEST_F(StreamManagerTest, FirstFileGivesOneMillisecondSpanAndStatsAreTakenOnce) {
  auto segment = Seg(kNow - 5000, kNow - 4000);
  segment->recording_mode_ = static_cast<int32_t>(qv::RecordingMode::ALWAYS);
  bool new_file = false;
  int64_t size = 0;
  const qv::FileInfo file = file_manager_->GetRecordingTzrFile(segment->stream_info_, GetTimeNanos(), kNow - 5000,
                                                               kNow - 4000, "vol-main", new_file, size);
  ASSERT_TRUE(new_file);
  Stream().SetStatsStart(static_cast<uint64_t>(kNow - 5000), static_cast<uint64_t>(size), file);
  qv::StreamStats stats = Stream().TakeStats();
  EXPECT_EQ(stats.start, static_cast<uint64_t>(kNow - 5000));
  EXPECT_EQ(stats.end, static_cast<uint64_t>(kNow - 4999));
  EXPECT_EQ(stats.size, static_cast<uint64_t>(kFileSize));
  EXPECT_TRUE(stats.dirty);
  ASSERT_EQ(stats.volumes.count(env_->Main().video_path), 1u);
  EXPECT_FALSE(Stream().TakeStats().dirty);  // unchanged: not reported again

  // The recording grows the span; the next take is dirty again.
  Feed(segment);
  stats = Stream().TakeStats();
  EXPECT_TRUE(stats.dirty);
  EXPECT_EQ(stats.end, static_cast<uint64_t>(kNow - 4000));
}

TEST_F(StreamManagerTest, RetentionMovesTheStartUnlessSavedRecordingsCount) {
  const int64_t day = 86400000;
  settings_.retention_duration = day;
  Feed(Seg(kNow - 5000, kNow - 4000));
  const std::string id = Stream().GetActiveFile().file_id;
  // The stream's oldest file is two days old.
  qv::test::AdminQuery("UPDATE \"recordingFiles\" SET start = " + std::to_string(kNow - 2 * day) + " WHERE id = '" +
                           id + "'",
                       scratch_->Name());
  Stream().UpdateStatsStart(0);
  EXPECT_EQ(Stream().GetStatsStart(), static_cast<uint64_t>(kNow - day + 30000));
  DebugConfig::GetInstance()->saved_rec_in_stats = 1;
  Stream().UpdateStatsStart(0);
  DebugConfig::GetInstance()->saved_rec_in_stats = 0;
  EXPECT_EQ(Stream().GetStatsStart(), static_cast<uint64_t>(kNow - 2 * day));
}

TEST_F(StreamManagerTest, VolumeEntriesCreatedRemovedAndClamped) {
  StreamManager& stream = Stream();
  qv::FileInfo on_main;
  on_main.path = env_->Main().video_path + "/2023/11/14/x.tzr";
  stream.UpdateStreamSize(1000, 0, on_main, static_cast<uint64_t>(kNow - 1000));
  qv::StreamStats stats = stream.TakeStats();
  ASSERT_EQ(stats.volumes.size(), 1u);
  EXPECT_EQ(stats.size, 1000u);
  EXPECT_EQ(stats.start, static_cast<uint64_t>(kNow - 1000));
  // A release larger than the size clamps to 0 and the empty entry goes.
  stream.UpdateStreamSize(-1500, 0, on_main, 0);
  stats = stream.TakeStats();
  EXPECT_TRUE(stats.volumes.empty());
  EXPECT_EQ(stats.size, 0u);
  EXPECT_EQ(CountCapturedLines("Corrupt per-volume stream size for path="), 1u);
  // No volume: the totals directly, clamped as well.
  qv::FileInfo nowhere;
  nowhere.path = "/elsewhere/x.tzr";
  stream.UpdateStreamSize(0, -10, nowhere, 0);
  EXPECT_EQ(CountCapturedLines("Corrupt stream locked_size="), 1u);
  EXPECT_EQ(stream.TakeStats().locked_size, 0u);
}

TEST_F(StreamManagerTest, ContentDeletionOverTheWholeSpanZeroesTheVolume) {
  StreamManager& stream = Stream();
  qv::FileInfo on_main;
  on_main.path = env_->Main().video_path + "/2023/11/14/x.tzr";
  stream.UpdateStreamSize(1000, 0, on_main, static_cast<uint64_t>(kNow - 9000));
  stream.UpdateStatsEnd(static_cast<uint64_t>(kNow - 1000), on_main);
  qv::FileInfoEx file;
  file.path = on_main.path;
  stream.ApplyContentIntervalDeletion(file, static_cast<uint64_t>(kNow - 9000), static_cast<uint64_t>(kNow - 5000));
  qv::StreamStats stats = stream.TakeStats();
  EXPECT_EQ(stats.start, static_cast<uint64_t>(kNow - 5000));
  stream.ApplyContentIntervalDeletion(file, static_cast<uint64_t>(kNow - 9000), static_cast<uint64_t>(kNow));
  stats = stream.TakeStats();
  EXPECT_EQ(stats.start, 0u);
  EXPECT_EQ(stats.end, 0u);
}

TEST_F(StreamManagerTest, LossesMergeWithinOneSecond) {
  StreamManager& stream = Stream();
  stream.AddLostRecording(kNow - 10000, kNow - 9000);
  stream.AddLostRecording(kNow - 8100, kNow - 8000);  // 900 ms after: merged
  stream.AddLostRecording(kNow - 6900, kNow - 6000);  // 1100 ms after: separate
  EXPECT_EQ(stream.GetLostRecordings(), qv::IntervalList({{kNow - 10000, kNow - 8000}, {kNow - 6900, kNow - 6000}}));
  std::list<LostRecordingInfo> out;
  Manager().GetLostRecordings(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().camera_id, "cam-1");
  EXPECT_EQ(out.front().intervals.size(), 2u);
  EXPECT_TRUE(stream.GetLostRecordings().empty());
  out.clear();
  Manager().GetLostRecordings(out);
  EXPECT_TRUE(out.empty());
}

// Wall clocks as a request may carry them: what is reported lost stays
// within what the service clock holds, and a chunk's loss within a chunk's
// longest span from its start.
TEST_F(StreamManagerTest, LostIntervalsStayWithinTheClock) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kHour = 3600000;
  struct Case {
    const char* name;
    bool chunk;  // a chunk dropped before the stream (else any interval)
    int64_t start;
    int64_t end;
    qv::Interval lost;
  } cases[] = {
      {"chunk of a plain second", true, kNow - 2000, kNow - 1000, {kNow - 2000, kNow - 1000}},
      {"chunk ending before it starts", true, kNow - 1000, kNow - 2000, {kNow - 1000, kNow - 1000}},
      {"chunk ending at the end of time", true, kNow - 1000, kMax, {kNow - 1000, kNow - 1000 + kHour}},
      {"chunk from 2^63 to the end of time", true, kMin, kMax, {0, kHour}},
      {"interval over every clock value", false, kMin, kMax, {0, kLatestTimeMillis}},
      {"interval past the clock", false, kMax - 10, kMax, {kLatestTimeMillis, kLatestTimeMillis}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chunk) {
      Manager().AddLostRecording(qv::StreamChannel::HQ, qv::StreamType::ROTATING, c.start, c.end);
    } else {
      Stream().AddLostRecording(c.start, c.end);
    }
    EXPECT_EQ(Lost(), qv::IntervalList({c.lost}));
    std::list<LostRecordingInfo> out;
    Manager().GetLostRecordings(out);
  }
}

}  // namespace
}  // namespace qv::vdk::pipelinetest
