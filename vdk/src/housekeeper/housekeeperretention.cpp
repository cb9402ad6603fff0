// Retention and space recycling of the housekeeper: the effective retention
// of a camera and its retention state, the retention pass (one camera every
// 2000 ms, its deletions handed to the heavy-task handlers without waiting
// for them), the space check of the recording volumes every 10000 ms, and
// the volume states it reports in the service state.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "housekeeper/housekeeperlog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

constexpr int kNextCameraDelayMs = 2000;
constexpr int kSpaceCheckPeriodMs = 10000;

int64_t SteadyMillis() {
  // Durations of a pass: the monotonic clock, not the (possibly frozen)
  // service clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

VolumeStateToSend VolumeStateOf(const VolumeInfo& volume) {
  VolumeStateToSend state;
  state.path = volume.video_path;
  state.keep_free_bytes = static_cast<uint64_t>(std::max<int64_t>(0, volume.keep_free_limit.load()));
  state.recycle_limit_bytes = static_cast<uint64_t>(std::max<int64_t>(0, volume.recycle_limit.load()));
  state.is_recycling = false;
  return state;
}

}  // namespace

void Housekeeper::EffectiveRetention(int64_t global_hq, const qv::Camera& camera,
                                     const std::vector<std::string>& override_cameras, int32_t override_s,
                                     int32_t override_lq_s, int64_t& hq, int64_t& lq) {
  hq = camera.retention_duration > 0 ? camera.retention_duration : global_hq;
  lq = camera.retention_duration_lq > 0 ? camera.retention_duration_lq : -1;
  if (camera.auto_retention > 0) hq = hq > 0 ? std::min(hq, camera.auto_retention) : camera.auto_retention;
  if (camera.auto_retention_lq > 0) lq = lq > 0 ? std::min(lq, camera.auto_retention_lq) : camera.auto_retention_lq;
  if (std::find(override_cameras.begin(), override_cameras.end(), camera.mac) != override_cameras.end()) {
    if (override_s > 0) hq = static_cast<int64_t>(override_s) * 1000;
    if (override_lq_s > 0) lq = static_cast<int64_t>(override_lq_s) * 1000;
  }
}

bool Housekeeper::UpdateRetentionState(const std::string& camera_id, const std::string& mac, int64_t hq,
                                       int64_t lq) {
  for (auto& state : camera_retention_states_) {
    if (state->camera_id != camera_id) continue;
    bool rerun = false;
    if (hq < state->retention_hq_ms || lq < state->retention_lq_ms) {
      state->done = false;
      rerun = true;
    }
    state->retention_hq_ms = hq;
    state->retention_lq_ms = lq;
    return rerun;
  }
  auto state = std::make_shared<qv::CameraRetentionState>();
  state->camera_id = camera_id;
  state->mac = mac;
  state->retention_hq_ms = hq;
  state->retention_lq_ms = lq;
  camera_retention_states_.push_back(std::move(state));
  return true;
}

void Housekeeper::RemoveRetentionState(const std::string& camera_id) {
  camera_retention_states_.remove_if([&](const auto& state) { return state->camera_id == camera_id; });
}

void Housekeeper::TriggerRetentionBasedRecycling() {
  HK_LOG(LOG_LEVEL_DEBUG, "TriggerRetentionBasedRecycling") << "#-> Housekeeper::TriggerRetentionBasedRecycling";
  for (auto& state : camera_retention_states_) state->done = false;
  ScheduleTaskIn([this] { TriggerRetentionBasedRecycling(); }, retention_check_periodic_timer_ms_, kTaskRetention);
  RecycleExpiredFiles();
  HK_LOG(LOG_LEVEL_DEBUG, "TriggerRetentionBasedRecycling") << "<-# Housekeeper::TriggerRetentionBasedRecycling";
}

void Housekeeper::RecycleExpiredFiles() {
  HK_LOG(LOG_LEVEL_INFO, "RecycleExpiredFiles") << "Start recycling expired files";
  const int64_t started = SteadyMillis();
  bool found = false;
  for (auto& state : camera_retention_states_) {
    if (trace_enabled_) {
      HK_LOG(LOG_LEVEL_DEBUG, "RecycleExpiredFiles") << "Found: mac=" << state->mac << " done=" << (state->done ? 1 : 0);
    }
    if (state->done) continue;
    const int64_t now = GetTimeMillis();
    const int64_t lq = state->retention_lq_ms;
    const int64_t hq = state->retention_hq_ms;
    const bool with_lq = lq > 0;
    const bool with_hq = hq > 0 && (lq == -1 || hq < lq);
    if (!with_lq && !with_hq) {
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "RecycleExpiredFiles") << "No retention configured for " << state->mac;
      }
      continue;
    }
    // An expiry at or before the epoch (a clock near it) deletes nothing.
    if (with_lq) {
      const int64_t end = now - lq;
      HK_LOG(LOG_LEVEL_INFO, "RecycleExpiredFiles") << "Doing retention based recycling for LQ+HQ " << state->mac
                                                    << " expire_ts=" << DateTimeToString(end, true, false, true);
      if (end > 0 && dispatcher_) {
        dispatcher_->DeleteContentForInterval(state->camera_id, state->mac, 0, static_cast<uint64_t>(end),
                                              qv::StreamQuality::UQ, false, false, "", nullptr);
      }
    }
    if (with_hq) {
      const int64_t end = now - hq;
      HK_LOG(LOG_LEVEL_INFO, "RecycleExpiredFiles")
          << "Doing retention based recycling for HQ " << state->mac << " expire_ts=" << end;
      if (end > 0 && dispatcher_) {
        dispatcher_->DeleteContentForInterval(state->camera_id, state->mac, 0, static_cast<uint64_t>(end),
                                              qv::StreamQuality::HQ, false, false, "", nullptr);
      }
    }
    state->done = true;
    HK_LOG(LOG_LEVEL_DEBUG, "RecycleExpiredFiles")
        << "Camera found, scheduling next check in " << kNextCameraDelayMs << " ms";
    ScheduleTaskIn([this] { RecycleExpiredFiles(); }, kNextCameraDelayMs, kTaskRecycleExpiredFiles);
    found = true;
    break;
  }
  if (!found) {
    HK_LOG(LOG_LEVEL_INFO, "RecycleExpiredFiles") << "Retention based recycling done";
  }
  HK_LOG(LOG_LEVEL_INFO, "RecycleExpiredFiles") << "Recycling expired files done in " << SteadyMillis() - started
                                                << " ms";
}

void Housekeeper::RecycleFiles() {
  if (recording_disabled_ && !motion_only_) {
    HK_LOG(LOG_LEVEL_INFO, "RecycleFiles") << "Recording disabled, skipping disk space recycling";
    SetRecyclingState(false, GetVolumeStates());
    ScheduleTaskIn([this] { RecycleFiles(); }, kSpaceCheckPeriodMs, kTaskRecycleFiles);
    return;
  }
  HK_LOG(LOG_LEVEL_INFO, "RecycleFiles") << "Start recycle files";
  const int64_t started = SteadyMillis();
  const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  const std::string tmpfs_usage = tmpfs ? tmpfs->GetDiskUsageString() : std::string();
  const auto storage = StorageManager::GetInstance();
  bool recycling = false;
  size_t scheduled = 0;
  std::vector<VolumeStateToSend> states;
  for (auto& volume : storage->GetVolumes()) {
    if (volume.is_shadow || volume.is_disabled) continue;
    VolumeStateToSend state = VolumeStateOf(volume);
    if (!volume.ready.load()) {
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "RecycleFiles") << "Volume tag=" << volume.tag << " not ready, skip recycling";
      }
    } else if (volume.is_ssd) {
      if (trace_enabled_) {
        HK_LOG(LOG_LEVEL_DEBUG, "RecycleFiles") << "Volume tag=" << volume.tag << " is SSD, skip recycling";
      }
    } else {
      int64_t space_to_recycle = 0;
      int64_t space_to_free = 0;
      if (!storage->CheckDiskSpace(volume, 0, space_to_recycle, space_to_free)) {
        HK_LOG(LOG_LEVEL_ERROR, "RecycleFiles")
            << "Couldn't check disk space on '" << volume.tag << "', recycling is not possible";
      } else if (space_to_recycle <= 0 && space_to_free <= 0) {
        HK_LOG(LOG_LEVEL_INFO, "RecycleFiles")
            << "Disk space on '" << volume.tag << "' ok, no recycling needed, tmpfs_usage=" << tmpfs_usage;
      } else {
        state.is_recycling = true;
        if (file_manager_) {
          scheduled += file_manager_->RecycleFiles(volume.tag, space_to_recycle, space_to_free, tmpfs_usage);
        }
        recycling = true;
      }
    }
    states.push_back(std::move(state));
  }
  // (Files it found scheduled already are still on their way.)
  nothing_to_recycle_ = recycling && scheduled == 0 && qv::FileManager::OngoingRecyclingTaskCount() == 0;
  SetRecyclingState(recycling, std::move(states));
  ScheduleTaskIn([this] { RecycleFiles(); }, kSpaceCheckPeriodMs, kTaskRecycleFiles);
  HK_LOG(LOG_LEVEL_INFO, "RecycleFiles") << "Recycle files done in " << SteadyMillis() - started << " ms";
}

// A stream whose allocation is refused retries with its next chunks, five
// times at most; at the check's 10-s period those would all be spent before
// recycling started, and the stream's chunks dropped while old recordings
// could have made room. The check run now takes the place of the pending
// periodic one, whose next run is then 10 s after it.
void Housekeeper::RequestSpaceCheck() {
  if (space_check_requested_.exchange(true)) return;
  PostCounted([this] { DoRequestSpaceCheck(); });
}

void Housekeeper::DoRequestSpaceCheck() {
  space_check_requested_.store(false);
  if (scheduled_timers_.DueOf(kTaskRecycleFiles) < 0) {
    // Start-up or an internal restart: the periodic tasks are not set up.
    HK_LOG(LOG_LEVEL_INFO, "DoRequestSpaceCheck") << "Allocation out of space before the space check is set up";
  } else if (nothing_to_recycle_) {
    // A volume full of what cannot go (locked or saved recordings, other
    // data) would otherwise have every refused chunk run a whole pass; new
    // candidates come as files close, and the periodic check finds them.
    HK_LOG(LOG_LEVEL_DEBUG, "DoRequestSpaceCheck")
        << "Allocation out of space; the last space check found nothing to recycle, waiting for the next";
  } else if (const size_t ongoing = qv::FileManager::OngoingRecyclingTaskCount(); ongoing > 0) {
    // Their room is on its way; another pass now would pick files beyond it.
    HK_LOG(LOG_LEVEL_INFO, "DoRequestSpaceCheck")
        << "Allocation out of space with " << ongoing << " recycles/deletions ongoing, no space check now";
  } else {
    HK_LOG(LOG_LEVEL_INFO, "DoRequestSpaceCheck") << "Allocation out of space, checking disk space now";
    RecycleFiles();
  }
  HandlerDone();
}

void Housekeeper::SetRecyclingState(bool recycling, std::vector<VolumeStateToSend> volumes) {
  service_state_.SetRecycling(recycling, std::move(volumes));
}

std::vector<VolumeStateToSend> Housekeeper::GetVolumeStates() {
  std::vector<VolumeStateToSend> states;
  for (const auto& volume : StorageManager::GetInstance()->GetVolumes()) {
    if (!volume.is_shadow && !volume.is_disabled) states.push_back(VolumeStateOf(volume));
  }
  return states;
}

}  // namespace qv::vdk
