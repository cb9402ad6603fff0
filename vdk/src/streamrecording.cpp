// StreamManager, recording half: the recording queue, one recording step
// per segment into the stream's active container file, the file's end time
// in the database, and the emptying of the queues on a chunk error.
#include <algorithm>
#include <chrono>
#include <optional>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "pipelinelog.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "vdk/cameramanager.h"
#include "vdk/camerahost.h"
#include "vdk/recordingservice.h"
#include "vdk/segment.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/streammanager.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
namespace errors = kwel::errors;

namespace {

constexpr const char* kOwner = "StreamManager::";
constexpr int kAttemptsPerStep = 3;
constexpr int32_t kMaxRetries = 4;         // put-backs of the front before it is dropped (5 retries)
constexpr size_t kMaxQueueForRetry = 12;  // more waiting segments: drop at once
constexpr int64_t kNewPartitionGap = 600000;  // ms
// Retries of a put-back front: a file lock lasts seconds, a database restart
// some more; five retries spaced 1, 2, 4, 8 and 16 s cover half a minute.
constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
constexpr std::chrono::milliseconds kRecoveryPoll{1000};
// A front put back for want of the database: a starved pool lends a
// connection again within moments, a server that went away takes longer.
constexpr std::chrono::milliseconds kStarvedRetry{100};
constexpr std::chrono::milliseconds kDatabaseGoneRetry{1000};

constexpr int32_t kErrEnoent = errors::ErrnoCode(ENOENT);
constexpr int32_t kErrEintr = errors::ErrnoCode(EINTR);

std::string Wc(int64_t millis) { return TimeToString(millis, true, true); }

std::string Range(int64_t start, int64_t end) { return Wc(start) + ", " + Wc(end); }

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

#define SM_LOG(level, marker, method) KWEL_LOG(level) << PipelineHead(log_prefix_, marker, kOwner, method)

void StreamManager::PersistSegment(const std::shared_ptr<Segment>& segment) {
  segment->rec_queued_ts_ = static_cast<uint64_t>(GetTimeMillis());
  SM_LOG(LOG_LEVEL_DEBUG, "#-> ", "PersistSegment")
      << segment->path_ << " type=" << static_cast<int32_t>(segment->stream_info_.type)
      << " seq_num=" << segment->seq_num_ << " start=" << Wc(segment->start_ts_wc_)
      << " end=" << Wc(segment->end_ts_wc_) << " state=" << static_cast<int32_t>(segment->processing_state_);
  QueueSegmentForRecording(segment);
}

void StreamManager::QueueSegmentForRecording(const std::shared_ptr<Segment>& segment) {
  segment_recording_queue_.push_back(segment);
  ProcessRecordedSegmentQueue();
}

void StreamManager::ProcessRecordedSegmentQueue() {
  while (!segment_recording_queue_.empty()) {
    if (recovery_ongoing_->load(std::memory_order_acquire)) {
      SM_LOG(LOG_LEVEL_INFO, "", "ProcessRecordedSegmentQueue") << "Recovery ongoing, will not append the segments";
      // The recovery clears the flag on another thread and says nothing:
      // look again shortly.
      ArmTimer(Timer::kRecordingQueue, kRecoveryPoll, false);
      ReportHeldBack();
      return;
    }
    const std::shared_ptr<Segment> front = segment_recording_queue_.front();
    const auto t0 = static_cast<uint64_t>(GetTimeMillis());
    bool recorded = false;
    bool should_retry = false;
    db_->TakeConnectionUnavailable();
    db_->TakeConnectionLost();
    RecordSegment(front, recorded, should_retry);
    const bool starved = db_->TakeConnectionUnavailable();
    const bool gone = db_->TakeConnectionLost();
    const std::string range = Range(front->start_ts_wc_, front->end_ts_wc_);
    if (!recorded && should_retry && (starved || gone)) {
      // Not the segment's fault: the pool had no connection within the
      // handler's wait, or the database could not be reached (a server
      // restarting takes longer than the retries would last, and the
      // chunks answered OK meanwhile are owed a recording). It waits at the
      // front, uncounted by the retry limits (the handler's admission
      // bounds what waits), and the host retries the queue later, so that
      // the handler goes on with its other cameras and a stream that sends
      // nothing more is not left waiting.
      SM_LOG(LOG_LEVEL_INFO, "", "ProcessRecordedSegmentQueue")
          << "Didn't record segment: " << (starved ? "no database connection" : "database not reachable")
          << ", put back q_size=" << segment_recording_queue_.size() << " retry=" << retry_;
      front->status_ = "retry/no-db-connection";
      const std::shared_ptr<CameraHost> host = Host();
      if (host != nullptr) {
        host->RetryRecordingLater(camera_->id, channel_, type_, starved ? kStarvedRetry : kDatabaseGoneRetry);
      }
      ReportHeldBack();
      return;
    }
    if (recorded) {
      if (trace_ >= 1) {
        SM_LOG(LOG_LEVEL_DEBUG, "", "ProcessRecordedSegmentQueue")
            << "Successfully recorded the segment [" << range << "] seq_num=" << front->seq_num_
            << " q_size=" << segment_recording_queue_.size() << " retry=" << retry_;
      }
      front->record_start_ts_ = t0;
      front->record_end_ts_ = static_cast<uint64_t>(GetTimeMillis());
      front->Settle(front->record_attempted_ ? "recorded" : "recorded/before");
      // Completed only here, when it leaves the queue, so a segment recorded
      // on a later attempt still reports the file that holds it.
      front->Complete(active_file_.file_id, true);
    } else if (should_retry && retry_ <= kMaxRetries && segment_recording_queue_.size() <= kMaxQueueForRetry) {
      SM_LOG(LOG_LEVEL_WARNING, "", "ProcessRecordedSegmentQueue")
          << "Didn't record segment: will retry because should_retry=" << 1
          << " q_size=" << segment_recording_queue_.size() << " retry=" << retry_;
      front->status_ = "retry/rec-failed";
      ++retry_;
      // The next segment retries it too, but a camera that went silent
      // sends none.
      ArmTimer(Timer::kRecordingQueue, RetryDelay(retry_), false);
      ReportHeldBack();
      return;
    } else {
      SM_LOG(LOG_LEVEL_WARNING, "", "ProcessRecordedSegmentQueue")
          << "FAILED! Dropping the segment " << front->path_ << " [" << range << "] seq_num=" << front->seq_num_
          << " q_size=" << segment_recording_queue_.size() << " retry=" << retry_;
      const auto now = static_cast<uint64_t>(GetTimeMillis());
      front->record_start_ts_ = now;
      front->record_end_ts_ = now;
      // A chunk-side failure has named its reason in the status; a step
      // that could not record it any more has not.
      if (should_retry) {
        front->Settle("dropped/rec-failed");
      } else {
        front->Settle();
      }
      // The segment's time is missing from the recordings: say so. A
      // receiver's chunk was answered OK when it was queued.
      AddLostChunk(front->start_ts_wc_, front->end_ts_wc_);
      CountLostChunk();
      front->Complete(std::string(), false);
    }
    segment_recording_queue_.pop_front();
    retry_ = 0;
  }
  ReportHeldBack();
}

std::chrono::milliseconds StreamManager::RetryDelay(int32_t retry) {
  const int32_t doublings = std::clamp(retry - 1, 0, 10);
  return kFirstRetryDelay * (int64_t{1} << doublings);
}

void StreamManager::ArmTimer(Timer timer, std::chrono::milliseconds delay, bool postpone) {
  TimerState& state = timers_[static_cast<size_t>(timer)];
  const auto due = steady_clock_() + delay;
  if (state.armed) {
    if (postpone) {
      // The armed timer looks at the due time when it fires and arms
      // itself again for what is left.
      if (due > state.due) state.due = due;
      return;
    }
    if (due >= state.due) return;
    // Sooner than the armed one, which is superseded.
  }
  const std::shared_ptr<CameraHost> host = Host();
  if (host == nullptr) return;
  state.armed = true;
  state.due = due;
  const uint64_t generation = ++state.generation;
  host->RunForStreamLater(camera_->id, channel_, type_, delay, [timer, generation](StreamManager& stream) {
    stream.OnTimer(timer, generation);
  });
}

void StreamManager::OnTimer(Timer timer, uint64_t generation) {
  TimerState& state = timers_[static_cast<size_t>(timer)];
  if (!state.armed || generation != state.generation) return;
  state.armed = false;
  const auto now = steady_clock_();
  if (now < state.due) {
    ArmTimer(timer, std::chrono::ceil<std::chrono::milliseconds>(state.due - now), false);
    return;
  }
  switch (timer) {
    case Timer::kRecordingQueue:
      ProcessRecordedSegmentQueue();
      break;
    case Timer::kQuiet:
      ProcessQuietQueue();
      break;
    case Timer::kEndTime:
      FlushEndTime(true);
      break;
  }
}

void StreamManager::ReportHeldBack() {
  const size_t held = segment_recording_queue_.size();
  if (held == held_reported_) return;
  const std::shared_ptr<CameraHost> host = Host();
  if (host != nullptr) {
    host->CountHeldBack(static_cast<int32_t>(held) - static_cast<int32_t>(held_reported_));
  }
  held_reported_ = held;
}

int64_t StreamManager::Append(const std::string& chunk, const qv::FileInfoEx& destination, bool new_partition) {
  if (append_) {
    return append_(chunk, destination, new_partition);
  }
  return file_manager_->AppendFile(chunk, destination, {}, nullptr, 0, new_partition, log_prefix_);
}

// One recording step: find or allocate the active file, append the chunk
// under the file lock (inside AppendFile), then write the file's end time.
// A file that cannot take the chunk is replaced within the step (at most
// three attempts); a file that holds recordings is never deleted here, only
// closed and, when damaged, handed to recovery.
void StreamManager::RecordSegment(const std::shared_ptr<Segment>& segment, bool& recorded, bool& should_retry) {
  recorded = false;
  should_retry = false;
  const auto t_start = std::chrono::steady_clock::now();
  const int64_t now_nanos = GetTimeNanos();
  const int64_t start = segment->start_ts_wc_;
  const int64_t end = segment->end_ts_wc_;
  const qv::StreamInfo& stream = segment->stream_info_;
  if (trace_ >= 2) {
    SM_LOG(LOG_LEVEL_DEBUG, "#-> ", "RecordSegment") << segment->path_;
  }
  auto exit_trace = [&]() {
    if (trace_ >= 1) {
      SM_LOG(LOG_LEVEL_DEBUG, "<-# ", "RecordSegment")
          << "recorded=" << (recorded ? 1 : 0) << " should_retry=" << (should_retry ? 1 : 0);
    }
  };

  bool appended = false;
  bool fresh = false;
  bool allocated_now = false;
  for (int attempt = 0; attempt < kAttemptsPerStep && !appended; ++attempt) {
    // A file kept for recovery must not be picked up again as the stream's
    // newest file: the step after it starts in a new one.
    fresh = attempt > 0 || need_new_file_;
    allocated_now = false;
    if (active_file_.path.empty() || active_file_.file_id.empty() || fresh) {
      bool new_file = fresh;
      int64_t allocated_bytes = 0;
      const qv::FileInfo file = file_manager_->GetRecordingTzrFile(stream, now_nanos, start, end, camera_->volume_tag,
                                                                  new_file, allocated_bytes, &active_file_start_);
      active_file_.path = file.path;
      active_file_.file_id = file.file_id;
      active_file_.size = file.size;
      held_end_ = allocated_bytes != 0 ? 0 : -1;
      if (allocated_bytes != 0) {
        allocated_now = true;
        if (stats_start_ == 0) {
          SetStatsStart(static_cast<uint64_t>(start), static_cast<uint64_t>(allocated_bytes), active_file_);
        } else {
          UpdateStreamSize(allocated_bytes, 0, active_file_, static_cast<uint64_t>(start));
          RefreshContinuousStart();
        }
      }
      if (!active_file_.path.empty() && !active_file_.file_id.empty()) {
        need_new_file_ = false;
      } else {
        SM_LOG(LOG_LEVEL_ERROR, "", "RecordSegment") << "FAILED! Could not allocate recording file path=["
                                                     << active_file_.path << "] id=[" << active_file_.file_id << "]";
        should_retry = true;
        exit_trace();
        return;
      }
    }

    if (type_ == qv::StreamType::ROTATING) {
      const HeldBefore held = CheckHeldBefore(segment);
      if (held == HeldBefore::kHeld) {
        recorded = true;
        exit_trace();
        return;
      }
      if (held == HeldBefore::kUnknown) {
        should_retry = true;
        exit_trace();
        return;
      }
      if (held == HeldBefore::kLate) {
        // Earlier than what the file held when this stream took it over,
        // and not in it: late, as against a known stream end.
        SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
            << "Late segment, known stream end=" << Wc(held_end_) << ", seg_start=" << Wc(start);
        ++invalid_seg_count_;
        segment->status_ = "dropped/late";
        exit_trace();
        return;
      }
    }

    bool new_partition = false;
    if (type_ == qv::StreamType::ROTATING &&
        (last_rec_segment_end_wc_ == 0 ||
         (last_rec_segment_end_wc_ < start && start - last_rec_segment_end_wc_ > kNewPartitionGap))) {
      new_partition = true;
      SM_LOG(LOG_LEVEL_INFO, "", "RecordSegment")
          << "Creating new partition: segment->start_ts_wc_=" << Wc(start)
          << " last_rec_segment_end_wc_ = " << Wc(last_rec_segment_end_wc_)
          << " diff=" << start - last_rec_segment_end_wc_;
    }
    if (trace_ >= 1) {
      SM_LOG(LOG_LEVEL_INFO, "", "RecordSegment")
          << "About to append segment=" << segment->path_ << " to " << active_file_.path;
    }

    qv::FileInfoEx row;
    row.path = active_file_.path;
    row.file_id = active_file_.file_id;
    row.type = stream.type;
    row.channel = stream.channel;
    row.camera_id = stream.camera_id;
    if (!fresh) {
      row.start = active_file_start_;
      row.end = end;
    }
    // The file lock ahead may be waited for: the task's connection goes back
    // first.
    db_->Commit();
    const int64_t r = Append(segment->path_, row, new_partition);
    const std::string path = active_file_.path;

    if (r == errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE && !fresh) {
      std::string where;
      SettleEndOfClosingFile(where);
      SM_LOG(LOG_LEVEL_INFO, "", "RecordSegment") << "TZRFileAppend: No space to add segment in " << path
                                                  << " Update end timestamp " << where << ". Requesting a new file.";
      file_manager_->CloseFile(active_file_, log_prefix_);
      active_file_ = qv::FileInfo();
      continue;
    }
    if (r == errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT) {
      if (path == last_recovery_file_) {
        // A disk error reads as damaged content too: recycling would throw
        // away every recording of the file, so it is only closed.
        SM_LOG(LOG_LEVEL_ERROR, "", "RecordSegment")
            << "TZRFileAppend: file " << path << " corrupt and recover did not help, closing it";
        last_recovery_file_.clear();
        file_manager_->CloseFile(active_file_, log_prefix_);
        active_file_ = qv::FileInfo();
        continue;
      }
      SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
          << "TZRFileAppend: file " << path
          << " FAILED! ######################### RECOVERY START ###########################";
      last_recovery_file_ = path;
      held_end_ = -1;  // what the file holds is known again after the recovery
      recovery_ongoing_->store(true, std::memory_order_release);
      const std::shared_ptr<CameraHost> host = Host();
      if (host != nullptr) {
        host->RecoverFile(active_file_, stream, recovery_ongoing_);
      } else {
        recovery_ongoing_->store(false, std::memory_order_release);
      }
      should_retry = true;
      exit_trace();
      return;
    }
    // Chunk-side failures drop the segment. A file allocated for it in this
    // very attempt would otherwise stay with a row that claims a time and
    // holds nothing.
    if (r == errors::MEDIAFORMATS_ERR_DOUBLE_APPEND) {
      SM_LOG(LOG_LEVEL_ERROR, "", "RecordSegment") << "FAILED! TZRFileAppend() double append detected for segment file "
                                                   << segment->path_ << ". Should never happen! Skipping append";
      segment->status_ = "dropped/double-append";
      if (allocated_now) RemoveFreshActiveFile();
      exit_trace();
      return;
    }
    if (r == errors::MEDIAFORMATS_ERR_NOT_PARTITIONED) {
      SM_LOG(LOG_LEVEL_ERROR, "", "RecordSegment")
          << "TZRFileAppend: src segment " << segment->path_ << " has no usable partitions; dropping segment";
      segment->status_ = "dropped/unreadable";  // garbage, cut short, or swapped since its answer
      if (allocated_now) RemoveFreshActiveFile();
      exit_trace();
      return;
    }
    // Nothing of the chunk went in; the active file is as it was.
    if (r == errors::MEDIAFORMATS_ERR_RECORD_REFUSED) {
      SM_LOG(LOG_LEVEL_ERROR, "", "RecordSegment")
          << "TZRFileAppend: src segment " << segment->path_ << " holds a record readers refuse; dropping segment";
      segment->status_ = "dropped/bad-record";
      if (allocated_now) RemoveFreshActiveFile();
      exit_trace();
      return;
    }
    if (r == kErrEnoent) {
      if (!file_manager_->FileExists(segment->path_)) {
        SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment") << "Chunk file does not exist(ENOENT): " << segment->path_;
        segment->status_ = "dropped/chunk-gone";
        if (allocated_now) RemoveFreshActiveFile();
        exit_trace();
        return;
      }
      if (!file_manager_->FileExists(path)) {
        SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment") << "TZRFileAppend: destination file doesn't exist " << path;
        db_->MakeFileInactive(active_file_.file_id, log_prefix_);
        active_file_ = qv::FileInfo();
        continue;
      }
      // Nothing was appended: never count it as recorded.
      SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
          << "Append reported ENOENT although chunk and destination exist: " << segment->path_ << " -> " << path;
      should_retry = true;
      exit_trace();
      return;
    }
    if (r == kErrEintr) {
      SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment") << "Could not get locks (EINTR) for" << path;
      should_retry = true;
      exit_trace();
      return;
    }
    // Another program holds the chunk file's lock (the container file's is
    // ours by now): the chunk waits for it as for a locked container file,
    // and the container, which has nothing to do with it, stays as it is.
    if (r == errors::MEDIAFORMATS_ERR_FILE_LOCKED) {
      SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
          << "Could not lock for the append (held by another user): " << segment->path_ << " -> " << path;
      should_retry = true;
      exit_trace();
      return;
    }
    if (r < 0) {
      SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
          << "Failed to append file: " << segment->path_ << " to " << path << " error: " << r;
      if (allocated_now) {
        // Allocated in this very attempt: it holds nothing yet.
        RemoveFreshActiveFile();
      } else {
        // It holds recordings: keep file and row, let recovery check it,
        // and go on in a new file without waiting.
        SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
            << "Closing active_file_ and keeping it for recovery: " << path;
        file_manager_->CloseFile(active_file_, log_prefix_);
        const std::shared_ptr<CameraHost> host = Host();
        if (host != nullptr) {
          host->RecoverFile(active_file_, stream, std::make_shared<std::atomic<bool>>(true));
        }
        need_new_file_ = true;
      }
      active_file_ = qv::FileInfo();
      should_retry = true;
      exit_trace();
      return;
    }
    appended = true;
  }
  if (!appended) {
    should_retry = true;
    exit_trace();
    return;
  }

  const int64_t append_ms = MillisSince(t_start);
  // Appended to now: a repeat of what the file held before a restart can no
  // longer come (the chunks answered OK before it are fed first), and a
  // chunk whose clock stepped back is a chunk to record.
  held_end_ = 0;
  segment->record_attempted_ = true;
  last_rec_segment_end_wc_ = end;
  OweEnd(end);
  const auto mode = static_cast<qv::RecordingMode>(segment->recording_mode_);
  const bool force = IsEventDriven(mode) || type_ == qv::StreamType::THUMBNAILS || fresh || allocated_now;
  std::string where;
  const auto t_update = std::chrono::steady_clock::now();
  const bool row_exists = UpdateRecordingFileEndTs(force, where);
  // Written later when nothing follows: the row must cover what the file
  // holds even for a camera that stops here.
  ArmEndTimer();
  if (row_exists) {
    UpdateStatsEnd(static_cast<uint64_t>(last_rec_segment_end_wc_), active_file_);
    SM_LOG(LOG_LEVEL_INFO, "", "RecordSegment")
        << "Updated file id=" << active_file_.file_id << " path=" << active_file_.path << " with end=" << Wc(end)
        << " (" << where << ") " << append_ms << "/" << MillisSince(t_update);
    recorded = true;
    segment->record_end_ts_ = static_cast<uint64_t>(GetTimeMillis());
  } else {
    SM_LOG(LOG_LEVEL_ERROR, "", "RecordSegment")
        << "Failed to update end_ts for file " << active_file_.path << " Retry with a new file";
    // The append went into a file given up here: the chunk goes to the new
    // one, which the record of this append would refuse.
    file_manager_->ForgetAppend(segment->path_);
    file_manager_->CloseFile(active_file_, log_prefix_);
    active_file_ = qv::FileInfo();
    should_retry = true;
  }
  exit_trace();
}

void StreamManager::RemoveFreshActiveFile() {
  SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment") << "Removing active_file_: " << active_file_.path;
  file_manager_->CloseFile(active_file_, log_prefix_);
  qv::FileManager::UnlinkFile(active_file_.path, true, log_prefix_);
  db_->DeleteFile(active_file_.file_id, log_prefix_);
  active_file_ = qv::FileInfo();
}

// The stream receiver sends a chunk again when its call ended without an
// answer, as when the recorder was killed after the append: the active file
// then holds it already. Only the file's content can tell, since the row's
// end is written at intervals and nothing else outlives the process. The
// request's own start answers for every chunk after the file's last frame;
// the file is read only for a chunk that starts before it.
StreamManager::HeldBefore StreamManager::CheckHeldBefore(const std::shared_ptr<Segment>& segment) {
  if (held_end_ < 0) {
    int64_t first = 0;
    int64_t last = 0;
    // The file lock ahead may be waited for: the task's connection goes back
    // first.
    db_->Commit();
    if (!file_manager_->GetStartEndTimestamps(active_file_.path, first, last, true)) return HeldBefore::kNo;
    held_end_ = last;
    SM_LOG(LOG_LEVEL_INFO, "", "RecordSegment")
        << "Active file " << active_file_.path << " holds frames up to " << Wc(held_end_);
  }
  if (held_end_ == 0 || segment->start_ts_wc_ > held_end_) return HeldBefore::kNo;
  // A chunk whose first frame the file holds was appended, whole or torn by
  // the end of the process; appending it again would double what is there.
  // Its time alone says nothing: a receiver whose clock stepped back sends
  // new frames with the times of old ones.
  db_->Commit();
  bool held = false;
  if (!file_manager_->HoldsFirstFrameOf(active_file_.path, segment->path_, held, log_prefix_)) {
    return HeldBefore::kUnknown;
  }
  if (held) {
    SM_LOG(LOG_LEVEL_WARNING, "", "RecordSegment")
        << "Segment " << segment->path_ << " [" << Range(segment->start_ts_wc_, segment->end_ts_wc_)
        << "] is recorded in " << active_file_.path << " already (frames up to " << Wc(held_end_)
        << "); not appending it again";
    return HeldBefore::kHeld;
  }
  return segment->start_ts_wc_ < held_end_ - kLateTolerance ? HeldBefore::kLate : HeldBefore::kNo;
}

bool StreamManager::UpdateRecordingFileEndTs(bool force, std::string& where) {
  const int64_t end = last_rec_segment_end_wc_;
  where = "cache";
  if (end <= 0 || (!force && end < last_end_ts_db_update_ + end_ts_update_interval_ * 1000)) {
    return true;
  }
  if (!ActiveEndOwed()) return true;
  // After a failed write the row's end is still owed: forced or due, the
  // next try waits for the back-off, and the end-time timer makes it.
  if (active_end_.pacer.Failing() && !MayRetry(active_end_.pacer, steady_clock_())) return true;
  switch (WriteEnd(active_end_)) {
    case EndWrite::kRowGone:
      active_end_.end = 0;
      return false;
    case EndWrite::kWritten:
      last_end_ts_db_update_ = end;
      active_end_.end = 0;
      where = "db";
      return true;
    case EndWrite::kFailed:
    case EndWrite::kUnreachable:
      break;
  }
  return true;
}

void StreamManager::OweEnd(int64_t end) {
  // A new file's row starts with a back-off of its own.
  if (active_end_.file.file_id != active_file_.file_id) active_end_ = OwedEnd{active_file_, 0, RetryPacer()};
  active_end_.end = end;
}

bool StreamManager::ActiveEndOwed() const {
  return active_end_.end > 0 && !active_file_.file_id.empty() && active_end_.file.file_id == active_file_.file_id;
}

RetryPacer* StreamManager::DatabasePacer() const {
  const std::shared_ptr<CameraHost> host = Host();
  return host != nullptr ? host->GetDatabasePacer() : nullptr;
}

bool StreamManager::MayRetry(const RetryPacer& pacer, std::chrono::steady_clock::time_point now) {
  const RetryPacer* database = DatabasePacer();
  return pacer.Due(now) && (database == nullptr || database->Due(now));
}

// The UPDATE and its commit: an end counts as written only once committed,
// since a refused commit, or a later statement's failure in the same
// transaction, would take it back unseen.
StreamManager::EndWrite StreamManager::WriteEnd(OwedEnd& owed) {
  const qv::DbError result = db_->UpdateFileEndTs(static_cast<uint64_t>(owed.end), owed.file, log_prefix_);
  bool committed = false;
  if (result == qv::DbError::SUCCESS) {
    committed = db_->Commit();
    if (!committed) {
      SM_LOG(LOG_LEVEL_ERROR, "", "UpdateRecordingFileEndTs")
          << "Failed to commit end_ts for file " << owed.file.path;
    }
  } else {
    SM_LOG(LOG_LEVEL_ERROR, "", "UpdateRecordingFileEndTs")
        << "Failed to update end_ts for file " << owed.file.path << " error: " << qv::Db::ErrorToString(result);
  }
  const auto now = steady_clock_();
  RetryPacer* database = DatabasePacer();
  if (committed || result == qv::DbError::UNEXPECTED_ROW_COUNT) {
    // The database answered.
    if (database != nullptr) database->Succeeded();
  }
  if (committed) {
    owed.pacer.Succeeded();
    if (owed.file.file_id == active_file_.file_id) last_end_write_ = now;
    return EndWrite::kWritten;
  }
  if (result == qv::DbError::UNEXPECTED_ROW_COUNT) return EndWrite::kRowGone;
  const std::chrono::milliseconds cap = std::chrono::seconds(end_ts_update_interval_);
  owed.pacer.Failed(now, cap);
  if (result == qv::DbError::CONNECTION_FAILED) {
    if (database != nullptr) database->Failed(now, cap);
    return EndWrite::kUnreachable;
  }
  return EndWrite::kFailed;
}

void StreamManager::SettleEndOfClosingFile(std::string& where) {
  where = "cache";
  if (!ActiveEndOwed()) return;
  OwedEnd owed = active_end_;
  active_end_ = OwedEnd();
  if (!owed.pacer.Failing() || MayRetry(owed.pacer, steady_clock_())) {
    const EndWrite result = WriteEnd(owed);
    if (result == EndWrite::kWritten) {
      last_end_ts_db_update_ = owed.end;
      where = "db";
      return;
    }
    if (result == EndWrite::kRowGone) return;
  }
  // The stream goes on in another file: the end stays owed to this row
  // until it is written or the row is gone.
  closed_ends_.push_back(std::move(owed));
  ArmEndTimer();
}

void StreamManager::ArmEndTimer() {
  const bool active = ActiveEndOwed();
  if (!active && closed_ends_.empty()) return;
  const auto now = steady_clock_();
  const RetryPacer* database = DatabasePacer();
  const auto database_due = database != nullptr && database->Failing() ? database->NextTry() : now;
  auto retry_due = [&](const RetryPacer& pacer) {
    return std::max(pacer.Failing() ? pacer.NextTry() : now, database_due);
  };
  std::optional<std::chrono::steady_clock::time_point> due;
  auto consider = [&due](std::chrono::steady_clock::time_point t) {
    if (!due || t < *due) due = t;
  };
  for (const OwedEnd& owed : closed_ends_) consider(retry_due(owed.pacer));
  if (active) {
    // Kept back: once per interval since the last write, which the stream's
    // next appends may well make first.
    consider(active_end_.pacer.Failing()
                 ? retry_due(active_end_.pacer)
                 : std::max(last_end_write_ + std::chrono::seconds(end_ts_update_interval_), database_due));
  }
  const auto wait = std::max(*due - now, std::chrono::steady_clock::duration::zero());
  ArmTimer(Timer::kEndTime, std::chrono::ceil<std::chrono::milliseconds>(wait), false);
}

bool StreamManager::FlushEndTime(bool paced) {
  const auto now = steady_clock_();
  bool reached = true;
  for (auto it = closed_ends_.begin(); it != closed_ends_.end() && reached;) {
    if (paced && !MayRetry(it->pacer, now)) {
      ++it;
      continue;
    }
    const EndWrite result = WriteEnd(*it);
    if (result == EndWrite::kWritten) {
      SM_LOG(LOG_LEVEL_INFO, "", "FlushEndTime") << "Updated file id=" << it->file.file_id
                                                 << " path=" << it->file.path << " with end=" << Wc(it->end)
                                                 << " (db)";
    }
    if (result == EndWrite::kWritten || result == EndWrite::kRowGone) {
      it = closed_ends_.erase(it);
      continue;
    }
    reached = result != EndWrite::kUnreachable;
    ++it;
  }
  if (reached && ActiveEndOwed()) {
    const bool kept_back = !active_end_.pacer.Failing() &&
                           now < last_end_write_ + std::chrono::seconds(end_ts_update_interval_);
    if (!paced || (!kept_back && MayRetry(active_end_.pacer, now))) {
      const int64_t end = active_end_.end;
      const EndWrite result = WriteEnd(active_end_);
      if (result == EndWrite::kWritten) {
        last_end_ts_db_update_ = end;
        SM_LOG(LOG_LEVEL_INFO, "", "FlushEndTime") << "Updated file id=" << active_file_.file_id
                                                   << " path=" << active_file_.path << " with end=" << Wc(end)
                                                   << " (db)";
      }
      // A row that is gone covers nothing: the next append finds it gone.
      if (result == EndWrite::kWritten || result == EndWrite::kRowGone) active_end_.end = 0;
      reached = result != EndWrite::kUnreachable;
    }
  }
  if (paced) ArmEndTimer();
  return reached;
}

void StreamManager::SettleQueued(const char* status) {
  for (const auto& segment : segment_queue_) segment->Settle(status);
  for (const auto& segment : segment_recording_queue_) segment->Settle(status);
}

void StreamManager::CloseActiveFile() {
  if (active_file_.path.empty()) {
    return;
  }
  std::string where;
  SettleEndOfClosingFile(where);
  file_manager_->CloseFile(active_file_, log_prefix_);
  SM_LOG(LOG_LEVEL_INFO, "", "CloseActiveFile") << "Closed active file: " << active_file_.path;
  active_file_ = qv::FileInfo();
}

void StreamManager::RecordChunkError() {
  if (trace_ >= 1) {
    SM_LOG(LOG_LEVEL_INFO, "", "RecordChunkError") << "segment_queue_.size=" << segment_queue_.size()
                                                   << ", segment_recording_queue_.size="
                                                   << segment_recording_queue_.size();
  }
  // The receiver gave the stream's chunks up: the segments die here and
  // delete their chunk files.
  SettleQueued("dropped/chunk-error");
  segment_queue_.clear();
  segment_recording_queue_.clear();
  ReportHeldBack();
  const std::shared_ptr<TmpfsManager> tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  if (tmpfs == nullptr) {
    SM_LOG(LOG_LEVEL_WARNING, "", "RecordChunkError") << "No tmpfs manager, chunk files of the channel are left";
    return;
  }
  const std::string before = tmpfs->GetDiskUsageString();
  tmpfs->DeleteFilesForCameraChannel(camera_->mac, static_cast<int>(channel_));
  SM_LOG(LOG_LEVEL_INFO, "", "RecordChunkError")
      << "Disk usage: before=" << before << ", after=" << tmpfs->GetDiskUsageString();
}

}  // namespace qv::vdk
