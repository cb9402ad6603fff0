// StreamManager, front half: admission of a segment, the stream queue
// ordered by start time, the event intervals that decide whether a kept
// segment is persisted, gap detection, and the hand-off to recording and to
// transcoding. The recording half is in streamrecording.cpp, the statistics
// and lost recordings in streamstats.cpp.
#include "vdk/streammanager.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <sstream>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "pipelinelog.h"
#include "qvcommon/filemanager.h"
#include "vdk/cameramanager.h"
#include "vdk/camerahost.h"
#include "vdk/recordingservice.h"
#include "vdk/segment.h"
#include "vdk/traceconfig.h"
#include "vdk/transcoder/transcoderconfig.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr const char* kOwner = "StreamManager::";
constexpr int64_t kStorageLossSpan = 5000;    // ms reported lost per refused chunk

std::string Wc(int64_t millis) { return TimeToString(millis, true, true); }

std::string Range(int64_t start, int64_t end) { return Wc(start) + ", " + Wc(end); }

}  // namespace

#define SM_LOG(level, marker, method) KWEL_LOG(level) << PipelineHead(log_prefix_, marker, kOwner, method)

// The camera must not be null, since the body reads its mac at once. recovery_ongoing_ is a shared
// atomic because the recording half hands it to the host's file recovery, which clears it from
// another thread.
StreamManager::StreamManager(std::shared_ptr<qv::Camera> camera, qv::StreamChannel channel, qv::StreamType type,
                             const qv::StreamStats* initial_stats, int64_t retention,
                             std::shared_ptr<qv::FileManager> file_manager, std::shared_ptr<qv::Db> db,
                             CameraManager* camera_manager)
    : camera_(std::move(camera)),
      channel_(channel),
      type_(type),
      file_manager_(std::move(file_manager)),
      db_(std::move(db)),
      camera_manager_(camera_manager),
      recovery_ongoing_(std::make_shared<std::atomic<bool>>(false)),
      retention_(retention) {
  const auto channel_number = static_cast<uint32_t>(channel_);
  // Has to be set before the first SM_LOG below, because the macro puts log_prefix_ into each
  // line.
  log_prefix_ = formatString("%s-%u-%c", camera_->mac.c_str(), channel_number, qv::StreamTypeToLetter(type_));
  name_ = camera_->mac + "_" + std::to_string(channel_number);
  const auto trace = TraceConfig::GetInstance();
  trace_ = trace->trace_stream_manager;
  stats_trace_ = trace->trace_camera_stats_update;
  lost_trace_ = trace->trace_lost_recordings_update;
  const auto service = RecordingService::GetInstance();
  end_ts_update_interval_ = service->GetEndTsUpdateInterval();
  min_gap_to_report_ = service->GetMinGapToReport();
  SM_LOG(LOG_LEVEL_DEBUG, "#-> ", "StreamManager") << "name=" << name_ << " type=" << qv::StreamTypeToName(type_);
  // Without initial stats stats_start_ is not set here, and while it is 0 ProcessSegment skips its
  // test against the start of the stream.
  if (initial_stats != nullptr) {
    stats_start_ = initial_stats->start;
    stats_end_ = initial_stats->end;
    stats_size_ = initial_stats->size;
    stats_locked_size_ = initial_stats->locked_size;
    continuous_start_ = initial_stats->continuous_start;
    volume_stats_ = initial_stats->volumes;
    stats_dirty_ = true;
    init_start_ = static_cast<int64_t>(initial_stats->start);
    UpdateStatsStart(stats_start_);
  }
  SM_LOG(LOG_LEVEL_DEBUG, "<-# ", "StreamManager") << "name=" << name_ << " type=" << qv::StreamTypeToName(type_);
}

// Segments still waiting in the recording queue were counted at the host by ReportHeldBack. The
// count is given back here, so 3 reported segments are returned as -3; otherwise the host's total
// would stay too high after the stream is gone.
StreamManager::~StreamManager() {
  SM_LOG(LOG_LEVEL_DEBUG, "#-> ", "~StreamManager") << "name=" << name_ << " type=" << qv::StreamTypeToName(type_);
  if (held_reported_ != 0) {
    if (const std::shared_ptr<CameraHost> host = Host()) host->CountHeldBack(-static_cast<int32_t>(held_reported_));
  }
  SM_LOG(LOG_LEVEL_DEBUG, "<-# ", "~StreamManager") << "name=" << name_;
}

// May return null, either because there is no camera manager or because it has no host, so callers
// test the result before using it.
std::shared_ptr<CameraHost> StreamManager::Host() const {
  return camera_manager_ != nullptr ? camera_manager_->GetHost() : nullptr;
}

// Only ROTATING streams count towards the host's lost chunks; for the other types the call does
// nothing.
void StreamManager::CountLostChunk() {
  if (type_ != qv::StreamType::ROTATING) return;
  if (const std::shared_ptr<CameraHost> host = Host()) host->CountLostChunk();
}

// Tells whether segments of this mode are kept only for events. ADAPTIVE is split by channel: on
// HQ it behaves like DETECTIONS, on any other channel like ALWAYS. The recording half also uses
// this to force the file's end time into the database.
bool StreamManager::IsEventDriven(qv::RecordingMode mode) const {
  return mode == qv::RecordingMode::DETECTIONS ||
         (mode == qv::RecordingMode::ADAPTIVE && channel_ == qv::StreamChannel::HQ);
}

qv::StreamQuality StreamManager::GetQuality() const {
  return channel_ == qv::StreamChannel::HQ ? qv::StreamQuality::HQ : qv::StreamQuality::LQ;
}

// Decides what becomes of a new segment. The checks run in a fixed order: storage, the types that
// bypass the queue, timestamps, pause, then the recording mode. Each refusal settles the segment
// with its reason and returns before it reaches the queue, so it moves neither newest_end_ nor
// known_end_.
void StreamManager::ProcessSegment(const std::shared_ptr<Segment>& segment, int32_t keep_window) {
  // Remembered for ProcessQuietQueue, which runs from a timer and gets no keep window of its own.
  keep_window_ = keep_window;
  const int64_t now = GetTimeMillis();
  segment->queued_ts_ = static_cast<uint64_t>(now);
  const int64_t start = segment->start_ts_wc_;
  const int64_t end = segment->end_ts_wc_;

  if (camera_->volume_tag.empty()) {
    ++invalid_seg_count_;
    segment->Settle("dropped/sto");
    // Reports a fixed span ending now instead of the segment's own time, which has not been
    // validated yet. With now at 100000 the lost range is 95000 to 100000.
    AddLostRecording(now - kStorageLossSpan, now);
    if (trace_ >= 1) {
      SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegment")
          << "No storage, dropping segment [" << Range(start, end) << "]" << segment->path_
          << " invalid seg count=" << invalid_seg_count_ << " path=" << camera_->recording_path;
    }
    return;
  }
  if (type_ == qv::StreamType::TIMELAPSE) {
    SM_LOG(LOG_LEVEL_INFO, "", "ProcessSegment") << "Persisting timelapse " << segment->path_;
    // Timelapse segments go straight to the recording queue. They skip the wall clock checks, the
    // pause and the recording mode, and as they never pass through segment_queue_ they take no
    // part in late or gap detection.
    PersistSegment(segment);
    return;
  }
  if (type_ == qv::StreamType::THUMBNAILS) {
    SM_LOG(LOG_LEVEL_INFO, "", "ProcessSegment") << "Persisting thumbnail " << segment->path_;
    PersistSegment(segment);
    return;
  }
  // A chunk fed again from the chunk area (after a restart, a migration)
  // was judged when it was answered; the time it then waited is no reason
  // to refuse it.
  const TooOldBound too_old = segment->replayed_ ? TooOldBound::kSkip : TooOldBound::kApply;
  if (!HasValidWallClocks(start, end, now, too_old)) {
    SM_LOG(LOG_LEVEL_WARNING, "", "ProcessSegment")
        << "Dropping segment with invalid timestamps=[" << Range(start, end) << "]" << segment->path_
        << " invalid seg count=" << invalid_seg_count_;
    ++invalid_seg_count_;
    segment->Settle("dropped/inv");
    // It was answered OK: its own time is what is missing.
    AddLostChunk(start, end);
    CountLostChunk();
    return;
  }
  // A stats_start_ of 0 means that no start is known yet, so nothing can lie before it. A segment
  // starting exactly at stats_start_ is accepted.
  if (stats_start_ != 0 && start < static_cast<int64_t>(stats_start_)) {
    SM_LOG(LOG_LEVEL_WARNING, "", "ProcessSegment")
        << "Dropping segment with start=" << Wc(start) << " less than stats.start="
        << Wc(static_cast<int64_t>(stats_start_)) << ", invalid seg count=" << invalid_seg_count_;
    ++invalid_seg_count_;
    segment->Settle("dropped/inv");
    // Answered OK as well: its own time is what is missing.
    AddLostChunk(start, end);
    CountLostChunk();
    return;
  }
  if (camera_->recordings_paused) {
    if (trace_ >= 1) {
      SM_LOG(LOG_LEVEL_INFO, "", "ProcessSegment") << "Recordings paused (reason='"
                                                   << camera_->recordings_paused_reason << "'). Dropping segment "
                                                   << segment->path_;
    }
    segment->Settle("dropped/pause");
    // A pause is not a fault of the segment: the time is reported as lost, but neither the invalid
    // count nor the host's lost chunk count goes up.
    AddLostRecording(start, end);
    return;
  }

  const auto mode = static_cast<qv::RecordingMode>(segment->recording_mode_);
  const std::string letter = qv::RecordingModeToLetter(mode);
  // A chunk fed again after a restart may have been kept for an event that
  // the recorder no longer knows: it is recorded whole rather than lost.
  const bool keep_whole = segment->replayed_ && IsEventDriven(mode);
  if (keep_whole) {
    SM_LOG(LOG_LEVEL_INFO, "", "ProcessSegment")
        << "Segment fed again after a restart, persisting it whole: " << segment->path_;
  }
  const qv::RecordingMode effective = keep_whole ? qv::RecordingMode::ALWAYS : mode;
  switch (effective) {
    case qv::RecordingMode::NEVER:
      if (trace_ >= 1) {
        SM_LOG(LOG_LEVEL_INFO, "", "ProcessSegment")
            << "Recording mode is none. The segment will be dropped " << segment->path_;
      }
      segment->status_ = "dropped/mode";
      // Even a segment that will be dropped goes through the queue. When it leaves, known_end_
      // moves past it; without that, the next segment would look as if it followed a gap.
      InsertIntoQueue(segment, Segment::DROP);
      break;
    case qv::RecordingMode::ALWAYS:
    case qv::RecordingMode::ADAPTIVE:
      // ALWAYS persists on every channel, ADAPTIVE only outside HQ. ADAPTIVE on HQ is the one case
      // that falls through to be kept for an event.
      if (effective == qv::RecordingMode::ALWAYS || channel_ != qv::StreamChannel::HQ) {
        if (trace_ >= 1) {
          SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegment")
              << "Recording mode is '" << letter << "'. Queueing segment to persist " << segment->path_;
        }
        segment->status_ = "persisted";
        InsertIntoQueue(segment, Segment::PERSIST);
        break;
      }
      [[fallthrough]];
    case qv::RecordingMode::DETECTIONS:
      if (trace_ >= 1) {
        SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegment")
            << "Recording mode is '" << letter << "'. Queueing segment to keep " << segment->path_;
      }
      segment->status_ = "queued";
      InsertIntoQueue(segment, Segment::KEEP);
      break;
    default:
      SM_LOG(LOG_LEVEL_ERROR, "", "ProcessSegment") << "Unknown recording mode";
      segment->Settle();
      break;
  }
  // Runs after every insertion, because the new segment may have moved newest_end_ and so expired
  // older ones that were held.
  ProcessSegmentQueue(keep_window);
  // Held segments wait for later ones to expire them, which a camera that
  // went silent never sends: after a keep window of quiet they are decided
  // without.
  if (!segment_queue_.empty()) {
    // The last argument postpones a timer that is already armed, so each further segment that
    // leaves something held pushes the decision back. The max turns a negative window into an
    // immediate timer.
    ArmTimer(Timer::kQuiet, std::chrono::milliseconds(std::max<int32_t>(keep_window, 0)), true);
  }
}

// Called when the quiet timer fires. With quiet_ set, ProcessSegmentQueue uses newest_end_ itself
// as the expiry limit, so no held segment is left waiting for a later one.
void StreamManager::ProcessQuietQueue() {
  if (segment_queue_.empty()) return;
  SM_LOG(LOG_LEVEL_INFO, "", "ProcessQuietQueue")
      << "No segment for " << keep_window_ << " ms, deciding the " << segment_queue_.size() << " held";
  quiet_ = true;
  // A persisted segment of an open event stops a pass: go on while one
  // takes some.
  for (size_t before = segment_queue_.size() + 1; !segment_queue_.empty() && segment_queue_.size() < before;) {
    // The size before the pass is what the loop condition compares with: a pass that removes
    // nothing ends the loop. The starting value of size plus one lets the first pass run.
    before = segment_queue_.size();
    ProcessSegmentQueue(keep_window_);
  }
  quiet_ = false;
}

// Takes over an interval that already carries its expiry, unlike UpdateEvent, which works the
// expiry out from the current time.
void StreamManager::AdoptEvent(const std::string& id, const EventInterval& interval) {
  if (type_ == qv::StreamType::TIMELAPSE) return;
  const auto it = event_intervals_.find(id);
  if (it == event_intervals_.end()) {
    event_intervals_.emplace(id, interval);
    return;
  }
  // Merge expects the time of the update, not the expiry. UpdateEvent stores expires as now plus
  // kEventExpiry, so subtracting it gives that time back.
  it->second.Merge(interval.start, interval.end, interval.expires - kEventExpiry);
}

// Puts a segment into the queue by start time, or refuses it when it starts more than
// kLateTolerance before the end of the last segment that left the queue. The refusal keeps
// segments from being handed on far behind what was already decided.
void StreamManager::InsertIntoQueue(const std::shared_ptr<Segment>& segment, int32_t processing_state) {
  const int64_t start = segment->start_ts_wc_;
  const int64_t end = segment->end_ts_wc_;
  if (known_end_ != 0 && start < known_end_ - kLateTolerance) {
    SM_LOG(LOG_LEVEL_WARNING, "", "InsertIntoQueue")
        << "Late segment, known stream end=" << Wc(known_end_) << ", seg_start=" << Wc(start);
    ++invalid_seg_count_;
    if (processing_state == Segment::DROP) {
      segment->Settle();
      return;
    }
    segment->Settle("dropped/late");
    // Answered OK and never recorded: lost where it would have been
    // recorded, that is always unless it was kept for an event that does
    // not reach it.
    if (processing_state == Segment::PERSIST ||
        Overlaps(static_cast<uint64_t>(start), static_cast<uint64_t>(end))) {
      // Only reached if the segment would have been recorded. A kept segment that no event
      // overlaps is dropped without a loss report.
      AddLostChunk(start, end);
      CountLostChunk();
    }
    return;
  }
  // newest_end_ only moves forward, so a segment that had expired does not become unexpired when
  // an older one arrives. An out of order segment is logged but still queued.
  if (end > newest_end_) {
    newest_end_ = end;
  } else {
    SM_LOG(LOG_LEVEL_WARNING, "", "InsertIntoQueue")
        << "Segment is out of order, timestamps=[" << Range(start, end) << "] last_q=" << Wc(newest_end_);
  }
  segment->processing_state_ = static_cast<Segment::ProcessingState>(processing_state);
  // Ahead of every queued segment with the same or a later start.
  const auto position = std::lower_bound(
      segment_queue_.begin(), segment_queue_.end(), start,
      [](const std::shared_ptr<Segment>& queued, int64_t value) { return queued->start_ts_wc_ < value; });
  // lower_bound finds the first queued start that is not smaller. With 1000, 3000 and 5000 queued,
  // a new segment at 3000 goes in front of the existing 3000.
  segment_queue_.insert(position, segment);
}

// Decides segments strictly from the front, so they leave in order of start time. The loop ends
// when the queue is empty or the front has to wait, and a waiting front also holds back everything
// behind it, including segments marked PERSIST.
void StreamManager::ProcessSegmentQueue(int32_t keep_window) {
  if (segment_queue_.empty()) {
    if (trace_ >= 1) {
      SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue") << "Segment queue is empty";
    }
    return;
  }
  // After a quiet keep window every held segment counts as expired.
  const int64_t exp = quiet_ ? newest_end_ : newest_end_ - keep_window;
  if (trace_ >= 1) {
    uint64_t span_start = 0;
    uint64_t span_end = 0;
    EventSpan(span_start, span_end);
    SM_LOG(LOG_LEVEL_INFO, "", "ProcessSegmentQueue")
        << "min_seg_to_keep_ms=" << keep_window << " now=" << Wc(GetTimeMillis())
        << " is_ev=" << (event_intervals_.empty() ? 0 : 1) << " ev=[" << span_start << ", " << span_end << "]"
        << " q=" << segment_queue_.size() << " rq=" << segment_recording_queue_.size() << " exp=" << Wc(exp);
  }

  bool stopped = false;
  while (!segment_queue_.empty()) {
    // A copy of the shared pointer, not a reference: the segment has to outlive the pop in
    // RemoveFrontFromQueue.
    const std::shared_ptr<Segment> front = segment_queue_.front();
    const int64_t start = front->start_ts_wc_;
    const int64_t end = front->end_ts_wc_;
    // Expiry is measured against the newest segment end, not the clock. With newest_end_ at 60000
    // and a window of 10000 the limit is 50000: a segment ending at 50000 has expired, one ending
    // at 50001 has not.
    const bool expired = end <= exp;

    // Waits only until the front expires. After that the segment is decided in spite of the gap,
    // and RemoveFrontFromQueue logs it and reports it if it is long enough.
    if (known_end_ != 0 && start > known_end_ + kLateTolerance && !expired) {
      // The missing segments may still arrive late.
      SM_LOG(LOG_LEVEL_WARNING, "", "ProcessSegmentQueue")
          << "Gap detected, known stream end=" << Wc(known_end_) << " [" << Range(start, end)
          << "] sn=" << front->seq_num_ << ", gap=" << start - known_end_ << "ms";
      stopped = true;
      break;
    }

    auto persist = [&]() {
      SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue") << "Persist segment: [" << Range(start, end)
                                                         << "] seq_num=" << front->seq_num_
                                                         << " q=" << segment_queue_.size();
      front->status_ = "persisted";
      PersistSegment(front);
      TranscodeSegmentMaybe(front);
      RemoveFrontFromQueue();
    };

    if (front->processing_state_ == Segment::DROP) {
      SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue") << "Segment dropped: [" << Range(start, end)
                                                         << "] seq_num=" << front->seq_num_
                                                         << " q=" << segment_queue_.size();
      front->Settle();
      RemoveFrontFromQueue();
      continue;
    }
    if (front->processing_state_ == Segment::PERSIST) {
      front->status_ = "persisted";
      PersistSegment(front);
      TranscodeSegmentMaybe(front);
      RemoveFrontFromQueue();
      continue;
    }
    if (front->processing_state_ == Segment::KEEP) {
      // Must run before EventSpan, because Overlaps first purges the events that this segment can
      // no longer reach; span_start would otherwise still include them.
      const bool belongs = Overlaps(static_cast<uint64_t>(start), static_cast<uint64_t>(end));
      uint64_t span_start = 0;
      uint64_t span_end = 0;
      EventSpan(span_start, span_end);
      if (trace_ >= 1) {
        SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue")
            << "Checking the segment [" << Range(start, end) << "] seq_num=" << front->seq_num_
            << " expires=" << Wc(exp) << " belongs=" << (belongs ? 1 : 0) << " expired=" << (expired ? 1 : 0)
            << " ev=[" << span_start << ", " << span_end << "]";
      }
      if (belongs) {
        // Persists at once when no event is open or the segment starts no later than the earliest
        // event. Say an open event starts at 10000: a segment from 8000 to 12000 overlaps it but
        // starts earlier, so it is held until it expires, while one from 7000 to 10000 is held as
        // well and one starting at 10000 goes through.
        if (AllEventsClosed() || static_cast<uint64_t>(start) <= span_start) {
          persist();
          continue;
        }
        // An open event that started after this segment: hold it while
        // it may still be padded into the event.
        if (!expired) {
          stopped = true;
          break;
        }
        persist();
        // At most one such segment is persisted per pass. The next ones wait for another pass,
        // which is why ProcessQuietQueue repeats its call.
        stopped = true;
        break;
      }
      if (!expired) {
        // The pre-padding window: a later event may still reach it.
        stopped = true;
        break;
      }
      SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue") << "Segment expired: [" << Range(start, end)
                                                         << "] seq_num=" << front->seq_num_
                                                         << " q=" << segment_queue_.size();
      // No event reached the segment in time, so it is not reported as lost. It is still offered
      // for transcoding, which does not depend on being recorded.
      front->Settle("expired");
      TranscodeSegmentMaybe(front);
      RemoveFrontFromQueue();
      continue;
    }
    SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue") << "Unknown segment: q=" << segment_queue_.size();
    front->Settle("dropped/state");
    // A segment in an unknown state must be removed too, or the loop would look at the same front
    // forever.
    RemoveFrontFromQueue();
  }
  if (stopped && trace_ >= 1) {
    SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegmentQueue") << "Stop processing: q=" << segment_queue_.size();
  }
  // On a stream that persists at once no overlap test ever purges.
  PurgeUnreachableEvents();
}

// The single way out of segment_queue_ while it is being processed, which keeps known_end_ in step
// with it. The queue must not be empty.
void StreamManager::RemoveFrontFromQueue() {
  const std::shared_ptr<Segment> front = segment_queue_.front();
  const int64_t start = front->start_ts_wc_;
  if (known_end_ != 0 && start > known_end_ + kLateTolerance) {
    // Short gaps are logged but not reported. Taking a min_gap_to_report_ of 2000 and known_end_
    // at 100000, a start at 102000 is not reported, while 102001 reports 100000 to 102001 as lost.
    const bool reported = known_end_ + min_gap_to_report_ < start;
    if (reported) {
      AddLostRecording(known_end_, start);
    }
    SM_LOG(LOG_LEVEL_WARNING, "", "RemoveFrontFromQueue")
        << "Gap in the recording (" << (reported ? "" : "not ") << "reported): known stream end=" << Wc(known_end_)
        << " [" << Range(start, front->end_ts_wc_) << "] sn=" << front->seq_num_ << ", gap=" << start - known_end_
        << "ms";
  }
  // From here on this end is the reference for the late test in InsertIntoQueue and for the next
  // gap.
  known_end_ = front->end_ts_wc_;
  segment_queue_.pop_front();
}

// Passes a segment on only if transcoding is enabled for the camera and the configuration has
// parameters for this codec and channel. The start time is stamped first, even when nothing is
// transcoded.
void StreamManager::TranscodeSegmentMaybe(const std::shared_ptr<Segment>& segment) {
  segment->transcode_start_ts_ = static_cast<uint64_t>(GetTimeMillis());
  if (camera_manager_ == nullptr || !camera_manager_->GetTranscoding()) {
    return;
  }
  const auto config = RecordingService::GetInstance()->GetTranscoderConfig();
  if (config == nullptr || config->GetStreamParams(segment->stream_info_.codec, channel_).empty()) {
    return;
  }
  TranscodeSegment(segment);
}

void StreamManager::TranscodeSegment(const std::shared_ptr<Segment>& segment) {
  // Durations only: the monotonic clock.
  const auto t0 = std::chrono::steady_clock::now();
  if (trace_ >= 1) {
    SM_LOG(LOG_LEVEL_DEBUG, "#-> ", "TranscodeSegment") << segment->path_;
  }
  // The stream's real codec must match the one configured for the camera; a segment that differs
  // is skipped here, which does not affect its recording.
  if (segment->stream_info_.codec != camera_->video_codec) {
    SM_LOG(LOG_LEVEL_ERROR, "", "TranscodeSegment")
        << "Camera configured video codec=" << TagToString(camera_->video_codec)
        << " differs from segment video codec=" << TagToString(segment->stream_info_.codec)
        << " for segment: " << segment->path_ << ". Skipping";
    return;
  }
  const std::shared_ptr<CameraHost> host = Host();
  if (host == nullptr) {
    SM_LOG(LOG_LEVEL_WARNING, "", "TranscodeSegment")
        << "Request handler is null, skipping transcoding for segment=" << segment->path_;
    return;
  }
  if (!host->TranscodeSegment(segment)) {
    SM_LOG(LOG_LEVEL_WARNING, "", "TranscodeSegment")
        << "Transcoding thread is null, skipping transcoding for segment=" << segment->path_;
    return;
  }
  if (trace_ >= 1) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    SM_LOG(LOG_LEVEL_DEBUG, "<-# ", "TranscodeSegment") << segment->path_ << " in " << ms << " ms";
  }
}

// Registers or extends an event, then runs the queue again so that held segments it covers are
// persisted without waiting for the next segment.
void StreamManager::RecordEvent(const RecordingEvent& event, int32_t keep_window) {
  if (type_ == qv::StreamType::TIMELAPSE) {
    return;
  }
  const auto now = static_cast<uint64_t>(GetTimeNanos() / 1000000);
  // An event without a start begins now. An end of 0 is passed on unchanged and means that the
  // event is still open.
  const uint64_t start = event.start != 0 ? event.start : now;
  UpdateEvent(event.id, start, event.end, now);
  // The events of a stream that never keeps a segment back would otherwise
  // stay for good.
  PurgeUnreachableEvents();
  // The oldest time the keep window is meant to cover. With now at 100000 and a window of 10000 it
  // is 90000, so an event starting at 85000 is logged as 5000 ms late: earlier segments may have
  // expired already. The event is registered all the same.
  const uint64_t reach = now - static_cast<uint64_t>(static_cast<int64_t>(keep_window));
  // The interval id is the client's text.
  const std::string id = escapeText(event.id);
  if (start < reach) {
    SM_LOG(LOG_LEVEL_WARNING, "", "RecordEvent")
        << "Start of recording interval " << reach - start << "ms late, id='" << id << "', recording is on: ["
        << start << ", " << event.end << "]" << " min_seg_to_keep_ms=" << keep_window;
  }
  SM_LOG(LOG_LEVEL_INFO, "", "RecordEvent")
      << "Event recording is on: [" << start << ", " << event.end << "] interval_id='" << id << "'";
  ProcessSegmentQueue(keep_window);
}

void StreamManager::UpdateEvent(const std::string& id, uint64_t start, uint64_t end, uint64_t now) {
  const auto it = event_intervals_.find(id);
  if (it == event_intervals_.end()) {
    event_intervals_.emplace(id, EventInterval{start, end, now + kEventExpiry});
    return;
  }
  it->second.Merge(start, end, now);
}

// Removes events that no segment starting at segment_start or later can match. The comparison uses
// segment time, not the clock, so segments that waited in the queue still find their event. An
// event that ended at 5000 stays for a start of 5000 and goes for 5001.
void StreamManager::PurgeEvents(uint64_t segment_start) {
  for (auto it = event_intervals_.begin(); it != event_intervals_.end();) {
    const EventInterval& interval = it->second;
    const bool closed_before = interval.end != 0 && interval.end < segment_start;
    // An open event has no end to compare, so its expiry limits it instead; an expires of 0 means
    // it never runs out.
    const bool open_expired = interval.end == 0 && interval.expires != 0 && interval.expires <= segment_start;
    it = (closed_before || open_expired) ? event_intervals_.erase(it) : std::next(it);
  }
}

// The purge of the overlap test, for the earliest start a segment still to
// be decided can have: one that starts more than the tolerance before the
// known stream end is refused as late, and the queue is ordered by start.
// Nothing is known while no segment has left the queue.
void StreamManager::PurgeUnreachableEvents() {
  if (known_end_ == 0 || event_intervals_.empty()) {
    return;
  }
  int64_t earliest = known_end_ - kLateTolerance;
  if (!segment_queue_.empty()) {
    // A segment still queued may start before the tolerance limit, and its events have to stay
    // until it is decided.
    earliest = std::min(earliest, segment_queue_.front()->start_ts_wc_);
  }
  // A negative value cast to unsigned would become huge and purge every closed event.
  if (earliest > 0) {
    PurgeEvents(static_cast<uint64_t>(earliest));
  }
}

// Not a pure test: it purges events that ended before segment_start. That suits the queue, where
// later segments start no earlier.
bool StreamManager::Overlaps(uint64_t segment_start, uint64_t segment_end) {
  PurgeEvents(segment_start);
  for (const auto& [id, interval] : event_intervals_) {
    // Both borders count as overlap. An event from 5000 to 9000 matches a segment starting at 9000
    // or one ending at 5000.
    if ((interval.end == 0 || interval.end >= segment_start) && interval.start <= segment_end) {
      return true;
    }
  }
  return false;
}

// Gives the earliest start and the latest end over all events. An end of 0 means that at least one
// event is open, or that there are none, in which case start is 0 too.
void StreamManager::EventSpan(uint64_t& start, uint64_t& end) const {
  start = 0;
  end = 0;
  bool first = true;
  bool open = false;
  for (const auto& [id, interval] : event_intervals_) {
    // The first flag is needed because start begins at 0, and no unsigned start could be smaller
    // than that.
    if (first || interval.start < start) {
      start = interval.start;
    }
    first = false;
    if (interval.end == 0) {
      open = true;
    } else if (interval.end > end) {
      end = interval.end;
    }
  }
  if (open) {
    end = 0;
  }
}

// Also true when there are no events; ProcessSegmentQueue asks only after an overlap was found, so
// at least one exists there.
bool StreamManager::AllEventsClosed() const {
  return std::none_of(event_intervals_.begin(), event_intervals_.end(),
                      [](const auto& entry) { return entry.second.end == 0; });
}

}  // namespace qv::vdk
