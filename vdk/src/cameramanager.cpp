/*
 * Handles the recording side of one camera: it applies settings, routes segments and events to one
 * StreamManager per channel and type, and collects their statistics. SetupCamera must run first,
 * as it sets the modes, retention, keep window and schedules that the other methods use; the
 * constructor calls it. Streams are created on demand by GetStreamManager, and rotating streams
 * created late are given the recent events they missed. Saved recordings and deletions come back
 * from the file side and are applied to the stream they belong to. The camera object is shared
 * with the streams, so changes made to it here are visible to them.
 */
#include "vdk/cameramanager.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "pipelinelog.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "vdk/camerahost.h"
#include "vdk/segment.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

using kwel::abstraction::LOG_CATEGORY_FS;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr const char* kOwner = "CameraManager::";
// 90 minutes. The weekly schedule is turned into absolute intervals for a window of this length
// only.
constexpr int32_t kScheduleWindowSeconds = 5400;
// 7 days of 1440 minutes.
constexpr int64_t kMinutesPerWeek = 10080;
constexpr int64_t kKeepWindowBase = 11000;  // ms added to the padding

std::string Wc(int64_t millis) { return TimeToString(millis, true, true); }

std::string Letter(int32_t mode) { return qv::RecordingModeToLetter(static_cast<qv::RecordingMode>(mode)); }

// The key of stream_map_: channel number, dash, type name. Lookups have to build it here to find
// what GetStreamManager stored.
std::string StreamKey(qv::StreamChannel channel, qv::StreamType type) {
  return std::to_string(static_cast<int32_t>(channel)) + "-" + qv::StreamTypeToName(type);
}

}  // namespace

// Reads log_prefix_, so it works only inside members of CameraManager.
#define CM_LOG(level, marker, method) KWEL_LOG(level) << PipelineHead(log_prefix_, marker, kOwner, method)

CameraManager::CameraManager(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                             const std::list<qv::StreamStats>* initial_stats,
                             std::shared_ptr<qv::FileManager> file_manager, std::shared_ptr<qv::Db> db,
                             std::shared_ptr<CameraHost> host)
    : camera_(std::move(camera)),
      file_manager_(std::move(file_manager)),
      db_(std::move(db)),
      host_(std::move(host)) {
  const auto trace = TraceConfig::GetInstance();
  // The trace levels are copied at construction and tested from these members later; a level above
  // 1 adds the enter and leave lines.
  trace_ = trace->trace_camera_manager;
  stats_trace_ = trace->trace_camera_stats_update;
  lost_trace_ = trace->trace_lost_recordings_update;
  // Needed before the first CM_LOG, which SetupCamera may reach.
  log_prefix_ = camera_ != nullptr ? camera_->mac : std::string();
  if (trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "#-> ", "CameraManager") << "id=" << camera_->id << " mac=" << camera_->mac;
  }
  SetupCamera(settings, initial_stats);
  if (trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "<-# ", "CameraManager") << "id=" << camera_->id << " mac=" << camera_->mac;
  }
}

CameraManager::~CameraManager() {
  CM_LOG(LOG_LEVEL_DEBUG, "#-> ", "~CameraManager") << "id=" << (camera_ ? camera_->id : std::string())
                                                    << " mac=" << (camera_ ? camera_->mac : std::string());
  // Checks the camera and the host for null itself.
  CloseTranscoder();
  CM_LOG(LOG_LEVEL_DEBUG, "<-# ", "~CameraManager");
}

// Applies a complete set of settings. The values are stored in any case; changed only decides
// whether the summary is logged. With initial_stats the streams known from earlier are created as
// well, at the end, when the settings they are built from are in place.
void CameraManager::SetupCamera(const qv::RecordingSettings& settings,
                                const std::list<qv::StreamStats>* initial_stats) {
  if (trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "#-> ", "SetupCamera") << "ini_stats=" << (initial_stats != nullptr ? 1 : 0);
  }
  bool changed = false;

  // 1. Padding and modes.
  const auto mode = static_cast<int32_t>(settings.mode);
  const auto out_mode = static_cast<int32_t>(settings.out_schedule_mode);
  const auto in_mode = static_cast<int32_t>(settings.in_schedule_mode);
  // Compared before the assignments below overwrite the old values.
  if (pre_padding_secs_ != settings.pre_padding_secs ||
      smart_detect_pre_padding_secs_ != settings.smart_detect_pre_padding_secs ||
      min_motion_event_trigger_ != settings.min_motion_event_trigger || mode_ != mode ||
      out_schedule_mode_ != out_mode || in_schedule_mode_ != in_mode) {
    changed = true;
  }
  pre_padding_secs_ = settings.pre_padding_secs;
  smart_detect_pre_padding_secs_ = settings.smart_detect_pre_padding_secs;
  min_motion_event_trigger_ = settings.min_motion_event_trigger;
  mode_ = mode;
  out_schedule_mode_ = out_mode;
  in_schedule_mode_ = in_mode;

  // 2. Video codec.
  std::string codec_text;
  if (settings.video_codec == camera_->video_codec) {
    codec_text = "v_codec=" + TagToString(camera_->video_codec);
  } else {
    codec_text = "v_codec changed: " + TagToString(camera_->video_codec) + "->" + TagToString(settings.video_codec);
    camera_->video_codec = settings.video_codec;
    changed = true;
  }

  // 3. Channel flags.
  camera_->has_channel_hq = settings.has_channel_hq;
  // The flag is used again in OnContentDeletionDone, to choose the stream that announces a
  // deletion.
  camera_->has_channel_lq = settings.has_channel_lq;
  camera_->has_channel_aq = settings.has_channel_aq;

  // 4. Transcoding.
  const bool transcoding = settings.timelapse_enabled.value_or(true);
  std::string transcoding_text;
  if (transcoding == transcoding_) {
    transcoding_text = std::string("transcoding=") + (transcoding_ ? "1" : "0");
  } else {
    // Switching off closes the transcoders at once; switching on opens nothing here.
    if (!transcoding) {
      CloseTranscoder();
    }
    transcoding_text =
        std::string("transcoding changed: ") + (transcoding_ ? "1" : "0") + "->" + (transcoding ? "1" : "0");
    transcoding_ = transcoding;
    changed = true;
  }

  // 5. Keep window, in 64 bits and clamped: a pre-padding of more than
  // about 2147 s would wrap a 32-bit sum negative.
  const int64_t padding = std::max(pre_padding_secs_, smart_detect_pre_padding_secs_);
  // In milliseconds. A padding of 10 s and a trigger of 1000 give 10000 + 1000 + 11000 = 22000.
  const int64_t window = 1000 * padding + min_motion_event_trigger_ + kKeepWindowBase;
  keep_window_ = static_cast<int32_t>(std::clamp<int64_t>(window, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max()));

  // 6. Schedules.
  weekly_schedule_.clear();
  // The weekly list was cleared first, so schedules missing from the new settings no longer apply.
  for (const qv::ScheduleEntry& entry : settings.schedules) {
    ConvertToScheduleIntervals(weekly_schedule_, entry);
  }
  // The absolute intervals derive from the weekly list and have to be rebuilt after it.
  UpdateSchedules();

  // 7. Retention.
  if (settings.retention_duration != hq_retention_ || settings.retention_duration_lq != lq_retention_) {
    hq_retention_ = settings.retention_duration;
    lq_retention_ = settings.retention_duration_lq;
    for (auto& [key, stream] : stream_map_) {
      // Passes the new retention to existing streams; later ones get it from GetStreamManager. Any
      // quality other than HQ uses the LQ value.
      stream->UpdateRetention(stream->GetQuality() == qv::StreamQuality::HQ ? hq_retention_ : lq_retention_);
    }
    changed = true;
  }

  // 8. Volume.
  qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(settings.recording_path);
  // Looked up by the new path, since the camera still holds the old one until step 9.
  if (volume != nullptr) {
    camera_->volume_tag = volume->tag;
  } else {
    // The empty tag marks the path as unusable for the text in step 10. The segments themselves
    // are dropped by ProcessSegment, which looks up the volume again.
    camera_->volume_tag.clear();
    if (trace_ != 0) {
      std::ostringstream quoted;
      quoted << std::quoted(settings.recording_path);
      CM_LOG(LOG_LEVEL_DEBUG, "", "SetupCamera") << "volume not found " << quoted.str();
    }
  }

  // 9. Recording path.
  std::string path_text;
  if (settings.recording_path == camera_->recording_path) {
    path_text = "path='" + camera_->recording_path + "'";
  } else {
    path_text = "path changed: '" + camera_->recording_path + "'->'" + settings.recording_path + "'";
    camera_->recording_path = settings.recording_path;
    KWEL_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS) << PipelineHead(log_prefix_, "", kOwner, "SetupCamera")
                                                  << path_text;
    // The next append allocates a file under the new path; nothing moves.
    for (auto& [key, stream] : stream_map_) {
      stream->CloseActiveFile();
    }
    changed = true;
  }
  // 10.
  if (camera_->volume_tag.empty()) {
    path_text += "(invalid - not recording)";
  }

  // 11. Pause.
  std::string paused_text;
  if (settings.recordings_paused == camera_->recordings_paused) {
    paused_text = std::string("paused=") + (camera_->recordings_paused ? "1" : "0");
  } else {
    paused_text = std::string("paused changed: ") + (camera_->recordings_paused ? "1" : "0") + "->" +
                  (settings.recordings_paused ? "1" : "0");
    camera_->recordings_paused = settings.recordings_paused;
    changed = true;
  }
  // 12.
  camera_->recordings_paused_reason = settings.recordings_paused_reason;

  // 13. Summary.
  if (initial_stats != nullptr || changed) {
    // Logged at start and after a change, so that applying the same settings again stays quiet.
    CM_LOG(LOG_LEVEL_INFO, "", "SetupCamera")
        << "Settings: mode=" << Letter(mode_) << "/" << Letter(out_schedule_mode_) << "/" << Letter(in_schedule_mode_)
        << " padding=" << pre_padding_secs_ << "/" << smart_detect_pre_padding_secs_ << "/"
        << min_motion_event_trigger_ << " min_seg=" << keep_window_ << " " << codec_text << " " << transcoding_text
        << " retention(hq/lq)=" << hq_retention_ << "/" << lq_retention_ << " " << paused_text
        << " ini_stats=" << (initial_stats != nullptr ? 1 : 0) << " " << path_text;
  }

  // 14. Initial statistics.
  if (initial_stats != nullptr) {
    for (const qv::StreamStats& stats : *initial_stats) {
      if (stats.camera_id != camera_->id) {
        CM_LOG(LOG_LEVEL_ERROR, "", "SetupCamera") << "Unexpected camera id in initial stats, expected="
                                                   << stats.camera_id << " actual=" << camera_->id;
        // Gives up on the whole list, not just on this entry.
        break;
      }
      // Runs after step 7, because a new stream takes its retention from the members set there.
      GetStreamManager(stats.channel, stats.type, &stats, true);
    }
  }

  // 15. The file manager works on this handle.
  if (db_ != nullptr) {
    db_->Commit();
  }
  if (trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "<-# ", "SetupCamera") << "changed=" << (changed ? 1 : 0);
  }
}

// Turns one schedule entry into intervals in seconds since the start of the week, one for each day
// that is set. Day 1 at 22:30 for 60 minutes starts at minute 1440 + 1350 = 2790 and gives
// [167400, 171000].
void CameraManager::ConvertToScheduleIntervals(std::vector<schedule_interval_t>& out,
                                               const qv::ScheduleEntry& entry) {
  for (int day = 0; day < 7; ++day) {
    if (!entry.days[static_cast<size_t>(day)]) {
      continue;
    }
    const int64_t start = 1440LL * day + 60LL * entry.start_hour + entry.start_minute;
    const int64_t end = start + entry.duration_minutes;
    // An entry that ends exactly at the end of the week stays in one piece, which avoids an empty
    // interval at the start.
    if (end <= kMinutesPerWeek) {
      out.emplace_back(60 * start, 60 * end);
    } else {
      // Past Sunday midnight: the rest continues at the week's start.
      out.emplace_back(0, 60 * (end % kMinutesPerWeek));
      out.emplace_back(60 * start, kSecondsPerWeek);
    }
    if (trace_ != 0) {
      // For an entry that wraps, only the part at the end of the week is shown.
      CM_LOG(LOG_LEVEL_DEBUG, "", "ConvertToScheduleIntervals")
          << "day=" << day << " [" << out.back().first << ", " << out.back().second << "]";
    }
  }
}

// Rebuilds the absolute intervals from the weekly schedule, counted from the current time. They
// cover a limited window, so they become outdated unless this is called again as time passes.
void CameraManager::UpdateSchedules() {
  schedule_intervals_.clear();
  ConvertScheduleToAbsIntervals(weekly_schedule_, schedule_intervals_, GetTimeNanos(), kScheduleWindowSeconds,
                                log_prefix_, trace_ != 0);
  if (trace_ != 0) {
    CM_LOG(LOG_LEVEL_DEBUG, "", "UpdateSchedules") << "intervals=" << schedule_intervals_.size();
  }
}

// Chooses the mode for one segment. A mode other than SCHEDULE applies directly; otherwise the
// position of the segment relative to the absolute intervals decides between the two schedule
// modes.
qv::RecordingMode CameraManager::GetRecordingMode(const std::shared_ptr<Segment>& segment) {
  if (mode_ != static_cast<int32_t>(qv::RecordingMode::SCHEDULE)) {
    return static_cast<qv::RecordingMode>(mode_);
  }
  const int64_t start = segment->start_ts_wc_;
  const int64_t end = segment->end_ts_wc_;
  for (const auto& [s, e] : schedule_intervals_) {
    // Either end inside the interval; a segment that merely spans it counts
    // as outside.
    if ((s <= start && start <= e) || (s <= end && end <= e)) {
      if (trace_ != 0) {
        CM_LOG(LOG_LEVEL_DEBUG, "", "GetRecordingMode") << "Segment [" << Wc(start) << ", " << Wc(end)
                                                        << "] inside schedule [" << Wc(s) << ", " << Wc(e)
                                                        << "] mode=" << Letter(in_schedule_mode_);
      }
      // The first match is enough, since each interval leads to the same mode.
      return static_cast<qv::RecordingMode>(in_schedule_mode_);
    }
  }
  if (trace_ != 0) {
    CM_LOG(LOG_LEVEL_DEBUG, "", "GetRecordingMode") << "Segment [" << Wc(start) << ", " << Wc(end)
                                                    << "] outside schedules, mode=" << Letter(out_schedule_mode_);
  }
  return static_cast<qv::RecordingMode>(out_schedule_mode_);
}

// Hands a segment to its stream, creating the stream if needed. A segment that cannot be stored is
// settled with the reason, so that it does not just disappear.
void CameraManager::ProcessSegment(const std::shared_ptr<Segment>& segment) {
  if (trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegment") << "===== START stream_map_.size()=" << stream_map_.size()
                                                  << " =====";
  }
  // Looked up for each segment, because the volume may come, go or change its ready state between
  // two of them.
  qv::VolumeInfo* volume = qv::StorageManager::GetInstance()->GetVolumeByPath(camera_->recording_path);
  if (volume == nullptr) {
    segment->Settle("dropped/vol-cfg");
    return;
  }
  if (!volume->ready) {
    segment->Settle("dropped/vol-ready");
    return;
  }
  const std::shared_ptr<StreamManager> stream =
      GetStreamManager(segment->stream_info_.channel, segment->stream_info_.type, nullptr, true);
  if (stream != nullptr) {
    // Set before the hand-over, so the stream gets the segment with its mode already decided.
    segment->recording_mode_ = static_cast<int32_t>(GetRecordingMode(segment));
    stream->ProcessSegment(segment, keep_window_);
  }
  if (trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "", "ProcessSegment") << "===== END stream_map_.size()=" << stream_map_.size()
                                                  << " =====";
  }
}

// Finds the stream or, if create is set, adds it. The initial statistics matter only for a new
// stream; for an existing one they are ignored. Without create the result may be null, and the
// caller has to check it.
std::shared_ptr<StreamManager> CameraManager::GetStreamManager(qv::StreamChannel channel, qv::StreamType type,
                                                               const qv::StreamStats* initial_stats, bool create) {
  const std::string key = StreamKey(channel, type);
  const auto it = stream_map_.find(key);
  if (it != stream_map_.end()) {
    if (trace_ > 1) {
      CM_LOG(LOG_LEVEL_DEBUG, "", "GetStreamManager")
          << "Stream " << key << " channel " << static_cast<int32_t>(channel) << " found";
    }
    return it->second;
  }
  if (!create) {
    CM_LOG(LOG_LEVEL_WARNING, "", "GetStreamManager") << "Stream " << key << " not found";
    return nullptr;
  }
  CM_LOG(LOG_LEVEL_INFO, "", "GetStreamManager") << "Stream " << key << " not found, adding";
  // Later changes of the retention reach the stream through SetupCamera.
  const int64_t retention = channel == qv::StreamChannel::HQ ? hq_retention_ : lq_retention_;
  auto stream =
      std::make_shared<StreamManager>(camera_, channel, type, initial_stats, retention, file_manager_, db_, this);
  stream_map_.emplace(key, stream);
  if (type == qv::StreamType::ROTATING) {
    // Events may arrive before the first segment of a stream does. Without this the new stream
    // would not know of them.
    for (const auto& [id, interval] : recent_events_) stream->AdoptEvent(id, interval);
  }
  return stream;
}

// Remembers the event for streams still to be created and passes it to the existing rotating
// streams. Several reports with the same id are merged into one interval.
void CameraManager::RecordEvent(const RecordingEvent& event) {
  if (trace_ != 0) {
    CM_LOG(LOG_LEVEL_INFO, "", "RecordEvent") << "Event: [" << Wc(static_cast<int64_t>(event.start)) << ", "
                                              << Wc(static_cast<int64_t>(event.end)) << "]";
  }
  // Kept as a stream keeps them, for the streams that come later.
  const auto now = static_cast<uint64_t>(GetTimeNanos() / 1000000);
  // Expired events are removed only here, whenever a new one arrives; erase returns the next
  // iterator, which keeps the loop valid.
  for (auto it = recent_events_.begin(); it != recent_events_.end();) {
    it = it->second.expires <= now ? recent_events_.erase(it) : std::next(it);
  }
  // An event without a start time is taken to begin now.
  const uint64_t start = event.start != 0 ? event.start : now;
  auto found = recent_events_.find(event.id);
  if (found == recent_events_.end()) {
    // Each new entry lives for kEventExpiry from now on.
    recent_events_.emplace(event.id,
                           StreamManager::EventInterval{start, event.end, now + StreamManager::kEventExpiry});
  } else {
    found->second.Merge(start, event.end, now);
  }
  for (auto& [key, stream] : stream_map_) {
    if (stream->GetType() != qv::StreamType::ROTATING) {
      continue;
    }
    if (trace_ != 0) {
      CM_LOG(LOG_LEVEL_DEBUG, "", "RecordEvent") << "Recording event for " << stream->GetName() << " found";
    }
    // The streams get the event as it came, so a start of 0 is left for them to handle.
    stream->RecordEvent(event, keep_window_);
  }
}

// Passes a chunk error to the stream it concerns. An unknown stream is logged and ignored rather
// than created.
void CameraManager::HandleRecordChunkError(const qv::StreamInfo& stream_info) {
  CM_LOG(LOG_LEVEL_DEBUG, "#-> ", "HandleRecordChunkError") << stream_info.key;
  const std::string key = StreamKey(stream_info.channel, stream_info.type);
  const auto it = stream_map_.find(key);
  if (it == stream_map_.end()) {
    CM_LOG(LOG_LEVEL_WARNING, "", "HandleRecordChunkError") << "Stream channel with key=" << key << " not found";
    return;
  }
  it->second->RecordChunkError();
}

void CameraManager::AddLostRecording(qv::StreamChannel channel, qv::StreamType type, int64_t start, int64_t end) {
  if (lost_trace_ > 1) {
    CM_LOG(LOG_LEVEL_DEBUG, "", "AddLostRecording") << "ch=" << static_cast<int32_t>(channel)
                                                    << " type=" << static_cast<int32_t>(type) << " [" << Wc(start)
                                                    << ", " << Wc(end) << "]";
  }
  // With create set the result is not null, so it can be used directly. A loss may therefore be
  // what creates the stream.
  GetStreamManager(channel, type, nullptr, true)->AddLostChunk(start, end);
}

// Appends to out without clearing it, so one list can collect several cameras; the size logged is
// that of the whole list.
void CameraManager::GetCameraStats(std::vector<qv::StreamStats>& out) {
  for (auto& [key, stream] : stream_map_) {
    out.push_back(stream->TakeStats());
  }
  if (stats_trace_ != 0) {
    CM_LOG(LOG_LEVEL_INFO, "", "GetCameraStats") << "cs.size()=" << out.size();
  }
}

void CameraManager::GetLostRecordings(std::list<LostRecordingInfo>& out) {
  for (auto& [key, stream] : stream_map_) {
    // Appends as well, so entries already in out are kept.
    stream->TakeLostRecordings(out);
  }
  if (stats_trace_ != 0) {
    CM_LOG(LOG_LEVEL_INFO, "", "GetLostRecordings") << "lost_recordings.size()=" << out.size();
  }
}

void CameraManager::RecycleFileDone(const qv::FileInfoEx& file) {
  // Does not create a stream: a recycled file should belong to one that exists, and an empty new
  // one would have nothing to update.
  const std::shared_ptr<StreamManager> stream = GetStreamManager(file.channel, file.type, nullptr, false);
  if (stream == nullptr) {
    CM_LOG(LOG_LEVEL_ERROR, "", "RecycleFileDone") << "Stream manager not found for channel="
                                                   << static_cast<int32_t>(file.channel)
                                                   << " type=" << static_cast<int32_t>(file.type);
    return;
  }
  stream->RecycleFileDone(file);
}

void CameraManager::ApplyContentIntervalDeletion(qv::StreamChannel channel, qv::StreamType type,
                                                 const qv::FileInfoEx& file, uint64_t start, uint64_t end) {
  // As in RecycleFileDone, a missing stream is an error and is not created.
  const std::shared_ptr<StreamManager> stream = GetStreamManager(channel, type, nullptr, false);
  if (stream == nullptr) {
    CM_LOG(LOG_LEVEL_ERROR, "", "ApplyContentIntervalDeletion")
        << "Stream manager not found for channel=" << static_cast<int32_t>(channel)
        << " type=" << static_cast<int32_t>(type);
    return;
  }
  stream->ApplyContentIntervalDeletion(file, start, end);
}

// Follows up a deletion in two passes: first the matching streams renew the start of their
// statistics, then the host is told about the deleted range. In this order the host is told only
// after the matching streams are up to date.
void CameraManager::OnContentDeletionDone(qv::StreamQuality quality, uint64_t start, uint64_t end) {
  if (stats_trace_ != 0) {
    CM_LOG(LOG_LEVEL_INFO, "", "OnContentDeletionDone") << "quality=" << static_cast<int32_t>(quality) << " start="
                                                        << start << " end=" << end;
  }
  auto matches = [quality](const StreamManager& stream) {
    // UQ stands for both qualities here and matches every stream.
    return quality == qv::StreamQuality::UQ || quality == stream.GetQuality();
  };
  for (auto& [key, stream] : stream_map_) {
    if (matches(*stream)) {
      stream->UpdateStatsStart(stream->GetStatsStart());
    }
  }
  for (auto& [key, stream] : stream_map_) {
    if (!matches(*stream) || stream->GetType() != qv::StreamType::ROTATING) {
      continue;
    }
    // On a camera with an LQ channel the HQ stream is passed over and another rotating stream has
    // to announce the deletion. If only HQ-channel streams matched, nothing is announced.
    if (stream->GetChannel() != qv::StreamChannel::HQ || !camera_->has_channel_lq) {
      // Announced once, for the first rotating stream that stands for the
      // camera's recordings.
      if (host_ != nullptr) {
        host_->RecordingDeletedNotification(camera_->id, qv::StreamType::ROTATING, stream->GetChannel(), start, end);
      }
      break;
    }
  }
}

// Has the file manager save the range, then adds the sizes it locked to the streams. If it fails,
// the list is not applied and the sizes stay as they were.
bool CameraManager::AddSavedRecording(const std::string& document_id, const std::string& event_id, int64_t start,
                                      int64_t end) {
  std::list<qv::StreamVolumeSize> locked;
  const bool result =
      file_manager_->AddSavedRecording(document_id, camera_->id, event_id, start, end, locked, log_prefix_);
  if (result) {
    ApplyLockedSizes(locked, 1, "AddSavedRecording");
  }
  CM_LOG(LOG_LEVEL_DEBUG, "", "AddSavedRecording") << "ret=" << (result ? 1 : 0);
  return result;
}

void CameraManager::ApplyUnlockedSizes(const std::list<qv::StreamVolumeSize>& records) {
  CM_LOG(LOG_LEVEL_DEBUG, "", "ApplyUnlockedSizes") << "num_sizes=" << records.size();
  // The counterpart of AddSavedRecording: the same sizes are booked with a negative sign.
  ApplyLockedSizes(records, -1, "ApplyUnlockedSizes");
}

// Books locked bytes on the streams, with sign 1 to add and -1 to subtract; method only names the
// caller in the log. A record of 500 bytes with sign -1 changes the locked size by -500.
void CameraManager::ApplyLockedSizes(const std::list<qv::StreamVolumeSize>& records, int64_t sign,
                                     const char* method) {
  for (const qv::StreamVolumeSize& record : records) {
    if (record.camera_id != camera_->id) {
      CM_LOG(LOG_LEVEL_ERROR, "", method) << "Camera does not match, something is really wrong, locator.camera_id="
                                          << record.camera_id << " camera_id=" << camera_->id;
      // A foreign camera id puts the whole list in doubt, so the rest is left out; records already
      // applied stay applied.
      break;
    }
    const std::shared_ptr<StreamManager> stream = GetStreamManager(record.channel, record.type, nullptr, false);
    if (stream == nullptr) {
      CM_LOG(LOG_LEVEL_ERROR, "", method) << "Stream manager not found for channel="
                                          << static_cast<int32_t>(record.channel)
                                          << " type=" << static_cast<int32_t>(record.type);
      // A missing stream costs only its own record.
      continue;
    }
    // The sizes come per volume; the volume's path finds the volume entry
    // as a file path on it would.
    if (!record.volume.empty()) {
      qv::FileInfo on_volume;
      on_volume.path = record.volume;
      // The size is cast before it is multiplied, so that the product is signed.
      stream->UpdateStreamSize(0, sign * static_cast<int64_t>(record.size), on_volume, 0);
    }
  }
}

// Asks the host to close the camera's transcoders. The destructor calls this as well, so a missing
// camera, id or host leads to a warning and not to a crash.
void CameraManager::CloseTranscoder() {
  if (camera_ == nullptr) {
    CM_LOG(LOG_LEVEL_WARNING, "", "CloseTranscoder") << "Camera is null";
    return;
  }
  if (camera_->id.empty()) {
    CM_LOG(LOG_LEVEL_WARNING, "", "CloseTranscoder") << "Camera id is empty";
    return;
  }
  if (host_ == nullptr) {
    CM_LOG(LOG_LEVEL_WARNING, "", "CloseTranscoder") << "Request handler is null";
    return;
  }
  if (!host_->CloseTranscoders(camera_->id)) {
    CM_LOG(LOG_LEVEL_WARNING, "", "CloseTranscoder") << "Transcoding thread is null";
  }
}

std::string CameraManager::GetMac() const { return camera_->mac; }

// Drops this manager's references; a stream that is still held elsewhere lives on.
void CameraManager::ClearStreams() { stream_map_.clear(); }

bool CameraManager::FlushEndTimes() {
  for (auto& [key, stream] : stream_map_) {
    // Stops at the first stream that fails, so the streams after it are not flushed by this call.
    // Without streams the result is true.
    if (!stream->FlushEndTime(false)) return false;
  }
  return true;
}

void CameraManager::SettleStreams(const char* status) {
  // Each stream settles what it still has queued, with the same status.
  for (auto& [key, stream] : stream_map_) stream->SettleQueued(status);
}

}  // namespace qv::vdk
