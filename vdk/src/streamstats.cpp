// StreamManager statistics and lost recordings: the stream's span and bytes
// per storage volume, the start of its continuous recording, and the merged
// list of lost wall-clock intervals, handed out by the camera manager.
#include <algorithm>
#include <limits>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "pipelinelog.h"
#include "qvcommon/db/db.h"
#include "qvcommon/storagemanager.h"
#include "vdk/debugconfig.h"
#include "vdk/streammanager.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr const char* kOwner = "StreamManager::";
// Added to the boundary in ExpiryBoundary, so a clipped start lies 30 seconds later than the exact
// age limit.
constexpr int64_t kExpiryMargin = 30000;    // ms the statistics start stays inside the retention window
constexpr int32_t kLostMergeTolerance = 1000;  // ms
// A chunk as long as this or longer is refused as invalid.
constexpr int64_t kLongestChunk = 3600000;  // ms
// Negative times become 0 and times past kLatestTimeMillis become that limit, so callers can add
// and subtract the results without overflow.
int64_t ClampToClock(int64_t millis) { return std::clamp<int64_t>(millis, 0, kLatestTimeMillis); }

std::string Dt(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }
std::string Sz(uint64_t bytes) { return SizeToString(bytes, true); }

// value + delta, or 0 when that would be negative (corrupt is set).
uint64_t ApplyDelta(uint64_t value, int64_t delta, bool& corrupt) {
  corrupt = false;
  if (delta < 0 && static_cast<uint64_t>(-delta) > value) {
    corrupt = true;
    return 0;
  }
  // A negative delta wraps when cast to unsigned, and the addition wraps back modulo 2^64: 100
  // with delta -30 gives 70. The check above guarantees that the result does not drop below zero.
  return value + static_cast<uint64_t>(delta);
}

}  // namespace

// Reads the member log_prefix_, so it can be used only inside member functions.
#define SM_LOG(level, marker, method) KWEL_LOG(level) << PipelineHead(log_prefix_, marker, kOwner, method)

// The text closes a bracket that it does not open: callers write "[" themselves before appending
// it, and init_start follows outside the brackets.
std::string StreamManager::StatsText() const {
  return std::to_string(stats_start_) + ", " + std::to_string(stats_end_) + ", " + std::to_string(stats_size_) +
         ", " + std::to_string(stats_locked_size_) + "], init_start=" + std::to_string(init_start_);
}

// Only logs and corrects nothing. A zero in any one of size, start or end is enough to trigger it,
// so a stream with no recordings left is reported as well.
void StreamManager::WarnIfInconsistent(const char* when) {
  if (stats_size_ == 0 || stats_start_ == 0 || stats_end_ == 0) {
    SM_LOG(LOG_LEVEL_WARNING, "", "Stats") << "Stats are inconsistent " << when << ": [" << StatsText();
  }
}

// Returns a copy of the current figures and marks them as delivered. The copy carries the dirty
// flag as it was before the call, so the flag has to be read before it is cleared; a second call
// with no change in between returns dirty as false.
qv::StreamStats StreamManager::TakeStats() {
  qv::StreamStats stats;
  stats.camera_id = camera_->id;
  stats.mac = camera_->mac;
  stats.channel = channel_;
  stats.type = type_;
  stats.start = stats_start_;
  stats.end = stats_end_;
  stats.size = stats_size_;
  stats.locked_size = stats_locked_size_;
  stats.continuous_start = continuous_start_;
  stats.dirty = stats_dirty_;
  stats.volumes = volume_stats_;
  stats_dirty_ = false;
  return stats;
}

// Rebuilds the stream totals from volume_stats_ alone: sizes are summed, start is the earliest and
// end the latest. Volumes spanning [100, 300] and [200, 500] give [100, 500]. Any total that was
// written directly, without a volume entry behind it, is lost here, and an empty map leaves all
// four at 0.
void StreamManager::RecomputeTotals() {
  stats_start_ = 0;
  stats_end_ = 0;
  stats_size_ = 0;
  stats_locked_size_ = 0;
  for (const auto& [key, volume] : volume_stats_) {
    stats_size_ += volume.size;
    stats_locked_size_ += volume.locked_size;
    // A start of 0 means unknown, both in the volume and in the running minimum, so it must not
    // win as the earliest time.
    if (volume.start != 0 && (stats_start_ == 0 || volume.start < stats_start_)) {
      stats_start_ = volume.start;
    }
    stats_end_ = std::max(stats_end_, volume.end);
  }
}

// Oldest start time the statistics may show, or -1 when retention is off. Since -1 is below every
// valid time, comparisons of the form start < boundary then never clip. With now = 1,000,000 and
// retention = 600,000 the boundary is 430,000.
int64_t StreamManager::ExpiryBoundary() const {
  return retention_ > 0 ? GetTimeMillis() - retention_ + kExpiryMargin : -1;
}

std::list<std::string> StreamManager::VolumeKeys() const {
  std::list<std::string> keys;
  for (const auto& [key, volume] : volume_stats_) {
    keys.push_back(key);
  }
  return keys;
}

// Begins the statistics afresh from one file's start and allocated size. With a known volume the
// figures go through the volume map; otherwise only the totals are set.
void StreamManager::SetStatsStart(uint64_t start, uint64_t allocated_bytes, const qv::FileInfo& file) {
  if (stats_start_ != 0 || stats_end_ != 0 || stats_size_ != 0 || stats_locked_size_ != 0 || continuous_start_ != 0 ||
      init_start_ != 0) {
    SM_LOG(LOG_LEVEL_WARNING, "", "SetStatsStart") << "Stats are empty when expected: start=" << start << ", stats=["
                                                   << StatsText();
    // Entries left from earlier would otherwise be added into the new totals by RecomputeTotals.
    volume_stats_.clear();
  }
  qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(file.path);
  if (volume != nullptr) {
    volume_stats_[volume->video_path] = qv::VolumeStats{start, start, allocated_bytes, 0};
    RecomputeTotals();
    // The new entry has equal start and end, so the total end is moved 1 ms on to keep the span
    // from being empty. This must follow RecomputeTotals, which would overwrite it.
    stats_end_ = start + 1;
  } else {
    if (!file.path.empty()) {
      SM_LOG(LOG_LEVEL_WARNING, "", "SetStatsStart") << "SetStatsStart: no volume found for path=" << file.path;
    }
    stats_start_ = start;
    stats_end_ = start + 1;
    stats_size_ = allocated_bytes;
    stats_locked_size_ = 0;
  }
  if (type_ == qv::StreamType::ROTATING) {
    // With a single file known, the continuous stretch begins where the recording does.
    continuous_start_ = start;
  }
  stats_dirty_ = true;
}

// Reads the start times again from the database, clips them to the retention boundary and
// refreshes the continuous start. The hint is only logged and does not influence the result. If
// the query fails, the function returns before changing any statistic.
void StreamManager::UpdateStatsStart(uint64_t hint) {
  WarnIfInconsistent("after");
  const bool keep_all = DebugConfig::GetInstance()->saved_rec_in_stats != 0;
  const int64_t expire = ExpiryBoundary();
  uint64_t calc = 0;
  if (!volume_stats_.empty()) {
    std::map<std::string, uint64_t> starts;
    const qv::DbError result =
        db_->QueryStreamStatsStartBatch(camera_->id, channel_, VolumeKeys(), starts, log_prefix_);
    if (result != qv::DbError::SUCCESS) {
      SM_LOG(LOG_LEVEL_WARNING, "", "UpdateStatsStart")
          << "Failed to get per-volume start_ts batch, error: " << qv::Db::ErrorToString(result);
      return;
    }
    for (auto& [key, volume] : volume_stats_) {
      const auto found = starts.find(key);
      // A volume missing from the query result keeps its previous start and still takes part in
      // the minimum below.
      if (found != starts.end()) {
        uint64_t start = found->second;
        // With a boundary of 430,000 a start of 400,000 is reported as 430,000, unless the debug
        // setting asks for the real times.
        if (!keep_all && static_cast<int64_t>(start) < expire) {
          start = static_cast<uint64_t>(expire);
        }
        if (start != volume.start) {
          volume.start = start;
          stats_dirty_ = true;
        }
      }
      if (volume.start != 0 && (calc == 0 || volume.start < calc)) {
        calc = volume.start;
      }
    }
  } else {
    const qv::DbError result = db_->QueryStreamStatsStart(camera_->id, channel_, calc, log_prefix_, std::string());
    if (result != qv::DbError::SUCCESS) {
      SM_LOG(LOG_LEVEL_WARNING, "", "UpdateStatsStart") << "Failed to get start_ts for file " << active_file_.path
                                                        << " error: " << qv::Db::ErrorToString(result);
      return;
    }
  }
  // Volume starts returned by the batch query are already clipped; this catches the stream-wide
  // query and volumes that kept an older start.
  if (static_cast<int64_t>(calc) < expire && !keep_all) {
    if (stats_trace_ >= 1) {
      SM_LOG(LOG_LEVEL_INFO, "", "UpdateStatsStart") << "calc_start=" << Dt(calc) << " corrected by expire_ts="
                                                     << Dt(static_cast<uint64_t>(expire));
    }
    calc = static_cast<uint64_t>(expire);
  }
  SM_LOG(LOG_LEVEL_INFO, "", "UpdateStatsStart")
      << "new calc_start=" << Dt(calc) << " start=" << Dt(hint) << " old stats=[ start=" << Dt(stats_start_)
      << " end=" << Dt(stats_end_) << " size=" << Sz(stats_size_) << " locked_size=" << Sz(stats_locked_size_) << "]";
  // Only the total start is assigned here, without RecomputeTotals, so the end and the sizes stay
  // as they are.
  if (calc != stats_start_) {
    stats_start_ = calc;
    stats_dirty_ = true;
  }
  RefreshContinuousStart();
  WarnIfInconsistent("after");
}

// Moves the end in the file's volume entry and derives the total from all volumes, so the stream's
// end stays the latest one even if this volume's is earlier. Without a path, a volume or an entry,
// the total is set directly and holds only until the next RecomputeTotals.
void StreamManager::UpdateStatsEnd(uint64_t end, const qv::FileInfo& file) {
  if (stats_trace_ >= 1) {
    SM_LOG(LOG_LEVEL_INFO, "", "UpdateStatsEnd")
        << "new end=" << Dt(end) << " stats=[start=" << Dt(stats_start_) << " end=" << Dt(stats_end_)
        << " size=" << Sz(stats_size_) << " locked_size=" << Sz(stats_locked_size_) << "]";
  }
  WarnIfInconsistent("before");
  if (file.path.empty()) {
    stats_end_ = end;
  } else if (qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(file.path)) {
    const auto entry = volume_stats_.find(volume->video_path);
    if (entry != volume_stats_.end()) {
      entry->second.end = end;
      RecomputeTotals();
    } else {
      SM_LOG(LOG_LEVEL_WARNING, "", "UpdateStatsEnd") << "UpdateStatsEnd: no per-volume entry for path=" << file.path
                                                      << "; end will be corrected at next UpdateStatsStart";
      stats_end_ = end;
    }
  } else {
    SM_LOG(LOG_LEVEL_WARNING, "", "UpdateStatsEnd") << "UpdateStatsEnd: no volume found for path=" << file.path;
    stats_end_ = end;
  }
  stats_dirty_ = true;
  WarnIfInconsistent("after");
}

// Applies signed byte changes to the file's volume and rebuilds the totals from the map. If no
// volume entry can be used, the same changes go straight to the totals. The start argument matters
// only when a new volume entry is created.
void StreamManager::UpdateStreamSize(int64_t delta_size, int64_t delta_locked, const qv::FileInfo& file,
                                     uint64_t start) {
  SM_LOG(LOG_LEVEL_INFO, "", "UpdateStreamSize")
      << "new delta=" << delta_size << " delta_locked=" << delta_locked << " stats=[start=" << Dt(stats_start_)
      << " end=" << Dt(stats_end_) << " size=" << Sz(stats_size_) << " locked_size=" << Sz(stats_locked_size_)
      << "], init_start=" << init_start_;
  bool per_volume = false;
  if (!file.path.empty()) {
    qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(file.path);
    if (volume == nullptr) {
      SM_LOG(LOG_LEVEL_WARNING, "", "UpdateStreamSize") << "UpdateStreamSize: no volume found for path=" << file.path;
    } else {
      const std::string& key = volume->video_path;
      auto entry = volume_stats_.find(key);
      // Only growth creates an entry. A reduction on a volume without one has nothing to subtract
      // from, so it falls through to the stream totals.
      if (entry == volume_stats_.end() && delta_size > 0) {
        SM_LOG(LOG_LEVEL_INFO, "", "UpdateStreamSize") << "UpdateStreamSize: creating per-volume entry for path="
                                                       << key;
        // Sizes begin at 0 because the deltas are applied to the new entry just below.
        entry = volume_stats_.emplace(key, qv::VolumeStats{start, start, 0, 0}).first;
      }
      if (entry == volume_stats_.end()) {
        SM_LOG(LOG_LEVEL_WARNING, "", "UpdateStreamSize") << "UpdateStreamSize: no per-volume entry for path=" << key;
      } else {
        qv::VolumeStats& stats = entry->second;
        bool corrupt = false;
        if (delta_size != 0) {
          const uint64_t old = stats.size;
          stats.size = ApplyDelta(old, delta_size, corrupt);
          if (corrupt) {
            SM_LOG(LOG_LEVEL_ERROR, "", "UpdateStreamSize") << "Corrupt per-volume stream size for path=" << key
                                                            << " size=" << old << " delta=" << delta_size;
          }
        }
        if (delta_locked != 0) {
          const uint64_t old = stats.locked_size;
          stats.locked_size = ApplyDelta(old, delta_locked, corrupt);
          if (corrupt) {
            SM_LOG(LOG_LEVEL_ERROR, "", "UpdateStreamSize") << "Corrupt per-volume locked_size for path=" << key
                                                            << " locked_size=" << old << " delta=" << delta_locked;
          }
        }
        // Dropping an empty volume also removes its start and end from the totals. The stats
        // reference is invalid after the erase and must not be used beyond this point.
        if (stats.size == 0 && stats.locked_size == 0) {
          volume_stats_.erase(entry);
        }
        RecomputeTotals();
        per_volume = true;
      }
    }
  }
  // Skipped when a volume entry took the change, as RecomputeTotals has already carried it into
  // the totals and it would count twice.
  if (!per_volume) {
    bool corrupt = false;
    const uint64_t old_size = stats_size_;
    stats_size_ = ApplyDelta(old_size, delta_size, corrupt);
    if (corrupt) {
      SM_LOG(LOG_LEVEL_ERROR, "", "UpdateStreamSize") << "Corrupt stream size, size=" << old_size
                                                      << " delta_size=" << delta_size;
    }
    const uint64_t old_locked = stats_locked_size_;
    stats_locked_size_ = ApplyDelta(old_locked, delta_locked, corrupt);
    if (corrupt) {
      SM_LOG(LOG_LEVEL_ERROR, "", "UpdateStreamSize") << "Corrupt stream locked_size=" << old_locked
                                                      << " delta_locked_size=" << delta_locked;
    }
  }
  stats_dirty_ = true;
  // A change in locked bytes triggers the database query for the continuous start; a change in
  // size alone does not.
  if (delta_locked != 0) {
    RefreshContinuousStart();
  }
  SM_LOG(LOG_LEVEL_INFO, "", "UpdateStreamSize") << "Updated stats size=" << Sz(stats_size_)
                                                 << " locked_size=" << Sz(stats_locked_size_)
                                                 << " start=" << Dt(stats_start_) << " end=" << Dt(stats_end_);
}

// An unchanged value returns early and avoids the database queries.
void StreamManager::UpdateRetention(int64_t retention) {
  if (retention == retention_) {
    return;
  }
  if (stats_trace_ >= 1) {
    SM_LOG(LOG_LEVEL_INFO, "", "UpdateRetention") << "Retention changed, old=" << retention_ << " new=" << retention;
  }
  // Must be stored before UpdateStatsStart, which reads it through ExpiryBoundary.
  retention_ = retention;
  UpdateStatsStart(stats_start_);
}

// Applies to ROTATING streams only. Asks the database where the unbroken recording begins, using
// the configured gap and the volumes that are not shadows. On failure the previous value stays,
// and the dirty flag is set only when the value really changes.
void StreamManager::RefreshContinuousStart() {
  if (type_ != qv::StreamType::ROTATING) {
    return;
  }
  std::list<std::string> volumes;
  for (const qv::VolumeInfo& volume : qv::StorageManager::GetInstance()->GetVolumes()) {
    if (!volume.is_shadow) {
      volumes.push_back(volume.video_path);
    }
  }
  uint64_t continuous_start = 0;
  const qv::DbError result = db_->QueryStreamContinuousStart(
      camera_->id, channel_, DebugConfig::GetInstance()->continuous_gap_ms, volumes, continuous_start, log_prefix_);
  if (result != qv::DbError::SUCCESS) {
    SM_LOG(LOG_LEVEL_WARNING, "", "RefreshContinuousStart")
        << "Failed to get continuous_start, error: " << qv::Db::ErrorToString(result);
    return;
  }
  if (continuous_start != continuous_start_) {
    continuous_start_ = continuous_start;
    stats_dirty_ = true;
  }
}

// Takes a recycled file out of the statistics: first its bytes, then, if it could have been the
// oldest on its volume, the volume's start, and finally the continuous start.
void StreamManager::RecycleFileDone(const qv::FileInfoEx& file) {
  qv::FileInfo handle;
  handle.path = file.path;
  handle.file_id = file.file_id;
  handle.size = file.size;
  UpdateStreamSize(-file.size, 0, handle, 0);
  qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(file.path);
  if (volume != nullptr) {
    // Looked up only after UpdateStreamSize, which may have erased the entry when its sizes
    // reached 0.
    const auto entry = volume_stats_.find(volume->video_path);
    // A file that began after the volume's start cannot have defined it, so the query is skipped:
    // with volume start 5000, a file from 8000 changes nothing. The comparison is >= rather than
    // equality because the stored start may have been clipped to a time later than the file's own.
    if (entry != volume_stats_.end() && entry->second.size != 0 &&
        entry->second.start >= static_cast<uint64_t>(file.start)) {
      uint64_t start = 0;
      const qv::DbError result = db_->QueryStreamStatsStart(camera_->id, channel_, start, log_prefix_, entry->first);
      // On an error or a result of 0 the old start is kept rather than replaced with an unknown
      // one.
      if (result == qv::DbError::SUCCESS && start != 0) {
        const int64_t expire = ExpiryBoundary();
        if (retention_ > 0 && expire > 0 && static_cast<int64_t>(start) < expire) {
          start = static_cast<uint64_t>(expire);
        }
        if (entry->second.start != start) {
          entry->second.start = start;
          RecomputeTotals();
          stats_dirty_ = true;
        }
      }
    }
  }
  RefreshContinuousStart();
  if (!active_file_.path.empty() && active_file_.path == file.path) {
    SM_LOG(LOG_LEVEL_WARNING, "", "RecycleFileDone") << "Recycled active file: " << file.path
                                                     << ", id=" << file.file_id;
    // Clears the handle so that the stream no longer refers to the recycled file as its active
    // one.
    active_file_ = qv::FileInfo();
  }
}

// Shrinks the volume's time span after a deletion; byte counts are not touched. For a span of
// [100, 500], deleting [50, 600] clears it, [50, 200] moves the start to 200, and [400, 600] moves
// the end to 400. Deleting [200, 300] leaves it alone, since one start and end cannot express a
// hole.
void StreamManager::ApplyContentIntervalDeletion(const qv::FileInfoEx& file, uint64_t del_start, uint64_t del_end) {
  SM_LOG(LOG_LEVEL_DEBUG, "", "ApplyContentIntervalDeletion")
      << "stats=[" << stats_start_ << ", " << stats_end_ << "] del=[" << del_start << ", " << del_end << "]";
  if (file.path.empty()) {
    return;
  }
  qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(file.path);
  if (volume == nullptr) {
    SM_LOG(LOG_LEVEL_WARNING, "", "ApplyContentIntervalDeletion")
        << "ApplyContentIntervalDeletion: no volume found for path=" << file.path;
    return;
  }
  const auto entry = volume_stats_.find(volume->video_path);
  if (entry == volume_stats_.end()) {
    if (stats_trace_ >= 1) {
      SM_LOG(LOG_LEVEL_WARNING, "", "ApplyContentIntervalDeletion")
          << "ApplyContentIntervalDeletion: no per-volume entry for path=" << volume->video_path;
    }
  } else {
    qv::VolumeStats& stats = entry->second;
    if (del_start <= stats.start && del_end >= stats.end) {
      // Zeros take the volume out of the total span: RecomputeTotals skips a zero start, and a
      // zero end cannot raise the maximum.
      stats.start = 0;
      stats.end = 0;
    } else if (del_start <= stats.start && del_end < stats.end) {
      // A deletion that lies wholly before the span, such as [10, 50] against [100, 500], must not
      // pull the start back to 50.
      if (stats.start < del_end) {
        stats.start = del_end;
      }
    } else if (del_start > stats.start && del_end >= stats.end) {
      // Likewise, a deletion wholly after the span must not push the end forward.
      if (del_start < stats.end) {
        stats.end = del_start;
      }
    }
  }
  RecomputeTotals();
}

// Turns raw chunk times into an ordered span of at most one hour. An end before the start gives an
// empty span at the start: (1000, 500) becomes [1000, 1000].
qv::Interval StreamManager::LostChunkSpan(int64_t start, int64_t end) {
  const int64_t from = ClampToClock(start);
  int64_t to = std::max(from, ClampToClock(end));
  // Cuts from the end and keeps the start: (1000, 5000000) becomes [1000, 3601000]. Because this
  // only lowers the end, it stays within the clock's range.
  if (to - from > kLongestChunk) to = from + kLongestChunk;
  return {from, to};
}

// Limits the length through LostChunkSpan before recording; AddLostRecording itself accepts
// intervals of any length.
void StreamManager::AddLostChunk(int64_t start, int64_t end) {
  const qv::Interval span = LostChunkSpan(start, end);
  AddLostRecording(span.first, span.second);
}

void StreamManager::AddLostRecording(int64_t start, int64_t end) {
  // The values may come from a request: within the clock's range, nothing
  // that turns them into nanoseconds, widens or sums them can overflow.
  start = ClampToClock(start);
  // Uses the already clamped start, so a reversed interval becomes an empty one at start and the
  // duration logged for it is not negative.
  end = std::max(start, ClampToClock(end));
  qv::AddInterval(lost_recordings_, start, end, kLostMergeTolerance);
  // Logs the whole list, not just the new interval, because adding one may have merged it with
  // others.
  for (const auto& [lost_start, lost_end] : lost_recordings_) {
    SM_LOG(LOG_LEVEL_INFO, "", "AddLostRecording") << "Lost recordings: [" << TimeToString(lost_start, true, true)
                                                   << ", " << TimeToString(lost_end, true, true)
                                                   << "] duration=" << DurationToString(lost_end - lost_start, true);
  }
}

// Hands the collected intervals over once, labelled with the stream's identity. With nothing lost,
// no entry is appended to out.
void StreamManager::TakeLostRecordings(std::list<LostRecordingInfo>& out) {
  if (lost_recordings_.empty()) {
    return;
  }
  LostRecordingInfo info;
  info.camera_id = camera_->id;
  info.mac = camera_->mac;
  info.channel = channel_;
  info.type = type_;
  info.intervals = std::move(lost_recordings_);
  // A moved-from container is valid but its content is unspecified, so clearing it ensures that
  // the next interval starts an empty list.
  lost_recordings_.clear();
  out.push_back(std::move(info));
}

}  // namespace qv::vdk
