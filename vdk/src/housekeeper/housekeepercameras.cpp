// Camera settings refresh of the housekeeper: the camera list and the NVR's
// global settings read from the database become one recording-settings
// record per camera, pushed to the camera's request handler; cameras that
// left the list are removed. Also the hourly schedule refresh, the periodic
// statistics and lost-recording reports, and the set-up of lost cameras.
// Housekeeper thread only.
#include <chrono>
#include <iomanip>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "qvcommon/typeutils.h"
#include "vdk/debugconfig.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "housekeeper/housekeeperlog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// The value of startup_phase_ at which the start-up is complete; before that, a settings pass
// drives the start-up on instead of reading cameras.
constexpr int kDoneStartupPhase = 13;
constexpr int64_t kHourNanos = 3600000000000;

// Wraps the text in double quotes and escapes quotes and backslashes inside it, so an error text
// stays one recognisable unit in the log line.
std::string Quoted(const std::string& text) {
  std::ostringstream out;
  out << std::quoted(text);
  return out.str();
}

// Event-only recording: the modes that record always record on detections.
qv::RecordingMode OnlyDetections(qv::RecordingMode mode) {
  // ALWAYS and ADAPTIVE become DETECTIONS. Other modes pass unchanged, so a camera set to NEVER
  // does not begin to record through this mapping.
  return mode == qv::RecordingMode::ALWAYS || mode == qv::RecordingMode::ADAPTIVE ? qv::RecordingMode::DETECTIONS
                                                                                   : mode;
}

int ModeNumber(qv::RecordingMode mode) { return static_cast<int>(mode); }

// Milliseconds to the next full hour of the service clock; never 0.
int MillisToNextHour() {
  const int64_t now = GetTimeNanos();
  return static_cast<int>((kHourNanos - now % kHourNanos) / 1000000);
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// One full pass: reads the NVR settings and the camera list, pushes a settings record per camera,
// removes cameras that left the list, shares out the volume limits and, if needed, reruns the
// recycling. A failed read or a missing main volume ends the pass before any camera is touched, so
// the handlers keep their last settings until a later pass succeeds. Each of those exits commits,
// so that no transaction stays open until then.
void Housekeeper::UpdateCameraSettings() {
  HK_LOG(LOG_LEVEL_DEBUG, "UpdateCameraSettings") << "#-> Housekeeper::UpdateCameraSettings";
  HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings")
      << "Start updating camera settings, rec mode modifiers: motion_only=" << (motion_only_ ? 1 : 0)
      << ", disabled=" << (recording_disabled_ ? 1 : 0);
  const auto started = std::chrono::steady_clock::now();  // duration of the pass, not wall time

  if (startup_phase_ != kDoneStartupPhase) {
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings") << "Housekeeper is not operational yet";
    // Until the start-up is complete, the periodic call serves to push it forward, and the camera
    // settings wait for a later pass.
    ConductStartup();
    return;
  }

  qv::RecordingSettings global;
  const DbError nvr_error = db_->QueryNvrSettings(global);
  if (nvr_error != DbError::SUCCESS) {
    db_->Commit();
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings")
        << "Could not read global NVR settings from DB. Skipping camera list update, error="
        << Quoted(qv::Db::ErrorToString(nvr_error));
    return;
  }
  const bool timelapse_enabled = file_manager_->IsTimelapseEnabled("");

  bool all_valid = true;
  std::list<std::shared_ptr<qv::Camera>> cameras;
  const DbError list_error = db_->QueryCameraList(cameras, all_valid);
  if (list_error != DbError::SUCCESS) {
    db_->Commit();
    HK_LOG(LOG_LEVEL_ERROR, "UpdateCameraSettings")
        << "Could not read camera list from DB. Skipping camera list update, error="
        << Quoted(qv::Db::ErrorToString(list_error));
    return;
  }
  if (cameras.empty()) {
    db_->Commit();
    // An empty list was still read successfully, so the wait for cameras ends here too. Otherwise
    // a system without cameras would hold back its accepted chunks for good.
    CamerasSetUp();
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings") << "No cameras found in the DB. Skipping camera list update";
    return;
  }
  const auto storage = StorageManager::GetInstance();
  const VolumeInfo* main_volume = storage->GetMainVolume();
  // Without a main volume no camera gets a directory. CamerasSetUp is not called on this path, so
  // cameras_pending_ stays as it was and waiting chunks are not dropped.
  if (main_volume == nullptr) {
    db_->Commit();
    HK_LOG(LOG_LEVEL_ERROR, "UpdateCameraSettings") << "No main volume found";
    return;
  }

  const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  const bool has_recording_path = qv::Db::GetSchemaInfo().cameras_recording_path;
  const auto debug = DebugConfig::GetInstance();
  std::set<std::string> seen_ids;
  std::map<std::string, int> cameras_per_path;
  bool retention_rerun = false;

  for (const auto& camera : cameras) {
    // Collects the ids of this pass. Compared with known_camera_ids_ after the loop, they show
    // which cameras are gone.
    seen_ids.insert(camera->id);
    if (tmpfs) tmpfs->AddCamera(camera->id);
    // Keeps the id-to-MAC map current; DoGetInitialStreamStats uses that map to complete rows that
    // have no MAC.
    CameraMacMap::GetInstance().Set(camera->id, camera->mac);

    // Start values, then the camera's own or the NVR's settings.
    qv::RecordingSettings record;
    // Codec and channel flags describe the camera itself, so they are taken from it even when it
    // uses the global settings for everything chosen through source below.
    record.video_codec = camera->video_codec;
    record.has_channel_hq = camera->has_channel_hq;
    record.has_channel_lq = camera->has_channel_lq;
    record.has_channel_aq = camera->has_channel_aq;
    record.timelapse_enabled = timelapse_enabled;
    // A reference to either the NVR's settings or the settings part of the camera; nothing is
    // copied until the fields are assigned one by one.
    const qv::RecordingSettings& source = camera->use_global ? global : *camera;
    record.pre_padding_secs = source.pre_padding_secs;
    record.smart_detect_pre_padding_secs = source.smart_detect_pre_padding_secs;
    record.min_motion_event_trigger = source.min_motion_event_trigger;
    record.mode = source.mode;
    record.out_schedule_mode = source.out_schedule_mode;
    record.in_schedule_mode = source.in_schedule_mode;
    record.event_only_mode = source.event_only_mode;
    record.event_only_out_schedule_mode = source.event_only_out_schedule_mode;
    record.event_only_in_schedule_mode = source.event_only_in_schedule_mode;
    record.schedules = source.schedules;

    // This modifier is tested first and wins if both are set. The normal modes are replaced by the
    // event-only ones: an event_only_mode of ALWAYS ends as DETECTIONS, while NEVER stays NEVER.
    if (motion_only_) {
      record.mode = OnlyDetections(record.event_only_mode);
      record.in_schedule_mode = OnlyDetections(record.event_only_in_schedule_mode);
      record.out_schedule_mode = OnlyDetections(record.event_only_out_schedule_mode);
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "UpdateCameraSettings")
            << "motion_only modifier is set, camera_id=" << camera->id << " recording mode=" << ModeNumber(record.mode)
            << "/" << ModeNumber(record.in_schedule_mode) << "/" << ModeNumber(record.out_schedule_mode);
      }
    } else if (recording_disabled_) {
      record.mode = OnlyDetections(record.event_only_mode);
      record.in_schedule_mode = OnlyDetections(record.event_only_in_schedule_mode);
      record.out_schedule_mode = OnlyDetections(record.event_only_out_schedule_mode);
      if (record.in_schedule_mode != qv::RecordingMode::DETECTIONS) record.in_schedule_mode = qv::RecordingMode::ALWAYS;
      if (ModeNumber(record.out_schedule_mode) > ModeNumber(qv::RecordingMode::DETECTIONS)) {
        record.out_schedule_mode = qv::RecordingMode::NEVER;
      }
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "UpdateCameraSettings")
            << "recording_disabled modifier is set, camera_id=" << camera->id
            << " recording mode=" << qv::RecordingModeToLetter(record.mode) << "/"
            << qv::RecordingModeToLetter(record.in_schedule_mode) << "/"
            << qv::RecordingModeToLetter(record.out_schedule_mode);
      }
    }

    // Writes its results into the last two arguments, the retention for the HQ and the LQ
    // recordings. The same two values are compared further down by UpdateRetentionState.
    EffectiveRetention(global.retention_duration, *camera, retention_override_cameras_, debug->retention_override,
                       debug->retention_lq_override, record.retention_duration, record.retention_duration_lq);

    // Recording directory: the video path of the camera's volume.
    if (!has_recording_path) {
      camera->recording_path = main_volume->video_path;
      record.recording_path = main_volume->video_path;
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "UpdateCameraSettings") << "re-assigning empty path to " << camera->recording_path;
      }
    } else if (!camera->recording_path.empty()) {
      if (const VolumeInfo* volume = storage->GetVolumeByPath(camera->recording_path)) {
        record.recording_path = volume->video_path;
      } else {
        HK_LOG(LOG_LEVEL_WARNING, "UpdateCameraSettings")
            << "Volume mapping failed: could not find volume with `" << camera->recording_path << "` for camera "
            << camera->mac;
        // The camera is still set up, but its record keeps the start value of recording_path.
        // Clearing all_valid makes the end of the pass degrade the service state, and the other
        // cameras go on as usual.
        all_valid = false;
      }
    } else {
      camera->recording_path = main_volume->video_path;
      record.recording_path = main_volume->video_path;
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "UpdateCameraSettings") << "!!! Empty path, changed to " << camera->recording_path;
      }
    }
    ++cameras_per_path[camera->recording_path];

    record.recordings_paused = camera->recordings_paused;
    record.recordings_paused_reason = camera->recordings_paused_reason;

    std::list<qv::StreamStats> stats;
    // The rows are taken out of the start-up statistics, so a camera receives them in one pass,
    // and later passes find an empty list.
    GetInitialStreamStats(camera->id, stats);

    const char* what = "Updating settings for camera";
    // Lost cameras are looked up by MAC, not by id. A camera without an entry gets the ordinary
    // set-up; one with an entry gets SetupLostCamera once and is then left alone until
    // DoSetupLostCameraDone either erases the entry or clears the flag for another try.
    const auto lost = lost_camera_setup_map_.find(camera->mac);
    if (lost == lost_camera_setup_map_.end()) {
      dispatcher_->SetupCamera(camera, record, stats);
    } else if (lost->second.setup_requested) {
      what = "Waiting for setup of lost camera";
    } else {
      // Set before the request goes out, so that a pass running before the answer arrives does not
      // ask a second time.
      lost->second.setup_requested = true;
      what = "Updating settings for lost camera";
      dispatcher_->SetupLostCamera(camera, record);
    }
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings")
        << what << ": " << camera->mac << " use_global=" << (camera->use_global ? 1 : 0)
        << " video_codec=" << TagToString(record.video_codec) << " retention(hq/lq)=" << record.retention_duration
        << "/" << record.retention_duration_lq << " auto_retention(hq/lq)=" << camera->auto_retention << "/"
        << camera->auto_retention_lq << " recording mode=" << qv::RecordingModeToLetter(record.mode) << "/"
        << qv::RecordingModeToLetter(record.in_schedule_mode) << "/"
        << qv::RecordingModeToLetter(record.out_schedule_mode) << " stats=" << stats.size();

    // Changes are gathered over all cameras, so the recycling runs once after the loop, when every
    // camera has its new retention, rather than once per changed camera.
    if (UpdateRetentionState(camera->id, camera->mac, record.retention_duration, record.retention_duration_lq)) {
      retention_rerun = true;
    }
  }

  // With known ids a and b and a new list of b and c, a is removed here and the known set becomes
  // b and c. The handler, the tmpfs entry and the retention state go together, so nothing is kept
  // for a camera that no longer exists.
  for (const auto& id : known_camera_ids_) {
    if (seen_ids.count(id) != 0) continue;
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings") << "Removing camera camera_id=" << id;
    dispatcher_->DeleteCamera(id);
    if (tmpfs) tmpfs->RemoveCamera(id);
    RemoveRetentionState(id);
  }
  // Must follow the removal loop, which needs both the old and the new set; seen_ids is not used
  // after the move.
  known_camera_ids_ = std::move(seen_ids);
  db_->Commit();
  // Comes after the loop has requested a set-up for the listed cameras, because CamerasSetUp
  // releases chunks that need those handlers.
  CamerasSetUp();

  for (auto& volume : storage->GetVolumes()) {
    // A disabled volume gets no limits, and its entry stays in cameras_per_path, so its cameras
    // appear in the warnings after this loop.
    if (volume.is_disabled) continue;
    int count = 0;
    const auto it = cameras_per_path.find(volume.video_path);
    if (it != cameras_per_path.end()) {
      count = it->second;
      // Matched entries are erased, which leaves the paths without an operational volume. With 3
      // cameras on A and 2 on B, and just A operational, A is configured for 3 and B is reported
      // with 2.
      cameras_per_path.erase(it);
    }
    // Also called with 0, so a volume that has lost its last camera does not keep the limits of
    // its former count.
    storage->ConfigureLimits(volume, count);
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings")
        << "Volume '" << volume.tag << "' (" << volume.video_path << ") has " << count << " camera(s)";
  }
  for (const auto& [path, count] : cameras_per_path) {
    HK_LOG(LOG_LEVEL_WARNING, "UpdateCameraSettings")
        << count << " camera(s) assigned to non-operational recording path '" << path << "'";
  }

  // Runs after the volume limits are set, so the recycling already works with the new retention
  // and the new limits.
  if (retention_rerun) {
    HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings") << "Retention settings changed, rerun the retention recycling";
    RecycleExpiredFiles();
  }

  // The reason is set or cleared at the end of a complete pass. The early returns above leave it
  // as it was, since they learned nothing about the cameras' settings.
  if (all_valid) {
    service_state_.ClearDegradationReason(ServiceState::INVALID_CONFIGURATION);
  } else {
    HK_LOG(LOG_LEVEL_WARNING, "UpdateCameraSettings")
        << "One or more cameras have invalid settings, degrading the service state";
    service_state_.Degrade(ServiceState::INVALID_CONFIGURATION);
  }
  HK_LOG(LOG_LEVEL_INFO, "UpdateCameraSettings") << "Updating camera settings done in " << ElapsedMs(started) << " ms";
  HK_LOG(LOG_LEVEL_DEBUG, "UpdateCameraSettings") << "<-# Housekeeper::UpdateCameraSettings";
}

// Every camera of a camera list just read is pinned now and its set-up
// posted (or the list was empty). The chunks answered OK before a restart go
// to their handlers before any new chunk is taken, so that each stream gets
// its chunks in the order the receiver sent them; one whose camera is not in
// the list is dropped. A pass that could not read the list, or set up none
// of its cameras, says nothing of whether their cameras exist: the chunks
// wait with their markers for a pass that does, and no new chunk is taken
// meanwhile.
void Housekeeper::CamerasSetUp() {
  // Does its work once: after the flag is cleared, the call from each later pass returns here.
  if (!cameras_pending_.load()) return;
  dispatcher_->RecordAcceptedChunks();
  // Cleared after the old chunks are handed over, because IsTakingChunks can turn true the moment
  // this is stored, and new chunks could then overtake them.
  cameras_pending_.store(false);
}

// The periodic form of the pass. It schedules itself again after each pass, however that pass
// ended, so a failed database read is tried again about a minute later. The period counts from the
// end of a pass, which keeps passes from piling up when one is slow.
void Housekeeper::UpdateCameraSettingsInternal() {
  UpdateCameraSettings();
  ScheduleTaskIn([this] { UpdateCameraSettingsInternal(); }, 60000, kTaskUpdateCameraSettings);
}

// The form for a posted request. It does not schedule anything, so extra updates on request do not
// start a second periodic chain beside UpdateCameraSettingsInternal. HandlerDone gives back the
// unit taken when the request was posted.
void Housekeeper::DoUpdateSettings() {
  UpdateCameraSettings();
  WatchDogNotification();
  HandlerDone();
}

void Housekeeper::UpdateSchedules() {
  HK_LOG(LOG_LEVEL_INFO, "UpdateSchedules") << "Start updating schedules";
  const auto started = std::chrono::steady_clock::now();
  dispatcher_->UpdateSchedules();
  // The delay is worked out anew each time, so the runs stay tied to the clock and do not drift by
  // the time each run takes. A run that ends at 10:15:00 schedules the next one in 2700000 ms, for
  // 11:00.
  ScheduleTaskIn([this] { UpdateSchedules(); }, MillisToNextHour(), kTaskUpdateSchedules);
  HK_LOG(LOG_LEVEL_INFO, "UpdateSchedules") << "Updating schedules done in " << ElapsedMs(started) << " ms";
}

void Housekeeper::SendCameraStats() {
  const auto started = std::chrono::steady_clock::now();
  if (trace_enabled_) {
    HK_LOG(LOG_LEVEL_DEBUG, "SendCameraStats") << "Start sending camera stats";
  }
  dispatcher_->SendCameraStats(true);
  // Scheduled after the sending, so the gap between two reports is at least ten seconds, however
  // long the sending takes.
  ScheduleTaskIn([this] { SendCameraStats(); }, 10000, kTaskSendCameraStats);
  if (trace_enabled_) {
    HK_LOG(LOG_LEVEL_DEBUG, "SendCameraStats") << "Sending camera stats done in " << ElapsedMs(started) << " ms";
  }
}

void Housekeeper::SendRecordingsLost() {
  dispatcher_->SendRecordingsLost();
  // Reports at intervals of about a minute; the task carries its own id, so it can be cancelled
  // without touching the other periodic tasks.
  ScheduleTaskIn([this] { SendRecordingsLost(); }, 60000, kTaskSendRecordingsLost);
  HK_LOG(LOG_LEVEL_DEBUG, "SendRecordingsLost") << "Sending recordings lost notification";
}

// Moves the camera's rows from the start-up statistics to the caller's list. Without statistics
// the list is left untouched, and the camera is set up with no figures.
void Housekeeper::GetInitialStreamStats(const std::string& camera_id, std::list<qv::StreamStats>& stats) {
  if (!initial_stream_stats_) return;
  auto& rows = *initial_stream_stats_;
  for (auto it = rows.begin(); it != rows.end();) {
    if (it->camera_id != camera_id) {
      ++it;
      continue;
    }
    // Logged before the move below, which leaves the strings of the row in an unspecified state.
    HK_LOG(LOG_LEVEL_INFO, "GetInitialStreamStats")
        << "Stats found " << it->camera_id << " "
        << formatString("[%s-%u-%c]", it->mac.c_str(), static_cast<unsigned>(it->channel),
                        qv::StreamTypeToLetter(it->type))
        << " size=" << it->size << " locked_size=" << it->locked_size << " start=" << it->start
        << " end=" << it->end;
    stats.push_back(std::move(*it));
    // erase returns the row after the removed one, so the iterator is not advanced here as well;
    // doing so would skip a row.
    it = rows.erase(it);
  }
}

// Ends or reopens the set-up that UpdateCameraSettings requested. On success the entry is erased,
// so the next pass treats the camera like any other and calls SetupCamera. A null camera gives an
// empty MAC, which leads to a log line rather than a crash.
void Housekeeper::DoSetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) {
  const std::string mac = camera ? camera->mac : std::string();
  const auto it = lost_camera_setup_map_.find(mac);
  if (code == kOk) {
    if (it != lost_camera_setup_map_.end()) {
      // An answer for an entry with no request pending is logged as unexpected, but the set-up has
      // succeeded, so the entry is erased all the same.
      if (!it->second.setup_requested) {
        HK_LOG(LOG_LEVEL_WARNING, "DoSetupLostCameraDone") << "Camera mac=" << mac << " is in a wrong state, continue";
      }
      lost_camera_setup_map_.erase(it);
      HK_LOG_STARTUP(LOG_LEVEL_INFO, "DoSetupLostCameraDone")
          << "Setup of lost camera mac=" << mac << " id=" << (camera ? camera->id : std::string()) << " is done";
    } else {
      HK_LOG(LOG_LEVEL_WARNING, "DoSetupLostCameraDone")
          << "Camera mac=" << mac << " is not found in lost_camera_setup_map_";
    }
  } else {
    HK_LOG(LOG_LEVEL_WARNING, "DoSetupLostCameraDone") << "Error during SetupLostCamera, retrying";
    // The retry is not made here: with the flag cleared, the next settings pass finds the entry
    // and sends the request again.
    if (it != lost_camera_setup_map_.end()) it->second.setup_requested = false;
  }
  // Reached on success, on failure and for an unknown camera alike, so the queue count is balanced
  // in each case.
  HandlerDone();
}

}  // namespace qv::vdk
