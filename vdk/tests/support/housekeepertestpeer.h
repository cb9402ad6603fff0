// Test access to a Housekeeper: the seams set before Start (whether the
// service manager watches the process, the watchdog helper's periods), a
// closure run on the housekeeper's loop or one holding it, and the private
// steps that tests drive from such a closure. Test code only.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "vdk/housekeeper.h"

namespace qv::vdk {

class HousekeeperTestPeer {
 public:
  // Before Start: Run step 9, HthPing and the watchdog helper follow it.
  static void SetParentInit(Housekeeper& hk, std::function<bool()> is_parent_init);
  // Before Start; is_watched is replaced by the parent-is-init function.
  static void SetWatchdogSettings(Housekeeper& hk, WatchdogHelper::Settings settings);

  // Process-wide, for tests that drive the state and the jobs themselves:
  // a held start-up only enters STARTING.
  static void HoldStartup(bool held) { Housekeeper::startup_held_.store(held); }

  // Posts f to the loop (not counted in the queue size) and waits until it
  // has run; false when it did not run within the timeout.
  static bool RunOnLoop(Housekeeper& hk, std::function<void()> f,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Holds the loop from construction until Release or destruction: a
  // closure waits there, so whatever is posted meanwhile queues behind it.
  class HeldLoop {
   public:
    explicit HeldLoop(Housekeeper& hk, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~HeldLoop() { Release(); }
    HeldLoop(const HeldLoop&) = delete;
    HeldLoop& operator=(const HeldLoop&) = delete;
    // The closure runs; false when it did not start within the timeout.
    bool Held() const { return held_; }
    void Release();

   private:
    std::promise<void> release_;
    bool released_ = false;
    bool held_ = false;
  };
  // Sets the service state on the loop and waits.
  static bool SetServiceState(Housekeeper& hk, ServiceState::State state);
  // As between going operational and the first camera set-up.
  static void SetCamerasPending(Housekeeper& hk, bool pending) { hk.cameras_pending_.store(pending); }

  // On the loop only (inside RunOnLoop).
  static void ScheduleTaskIn(Housekeeper& hk, std::function<void()> task, int delay_ms, int id) {
    hk.ScheduleTaskIn(std::move(task), delay_ms, id);
  }
  static void CancelTask(Housekeeper& hk, int id) { hk.CancelTask(id); }
  static std::vector<int> PendingTaskIds(Housekeeper& hk) { return hk.scheduled_timers_.Ids(); }
  // Due time (ns) of the task's pending entry, or -1.
  static int64_t DueOf(Housekeeper& hk, int id) { return hk.scheduled_timers_.DueOf(id); }
  static void CancelTick(Housekeeper& hk) { hk.tick_timer_.cancel(); }
  static void CheckTmpfs(Housekeeper& hk) { hk.CheckTmpfs(); }
  static void WatchDogNotification(Housekeeper& hk) { hk.WatchDogNotification(); }
  static int PingsOutstanding(Housekeeper& hk) { return hk.hth_pings_outstanding_; }
  static ServiceState::State ServiceStateOf(Housekeeper& hk) { return hk.service_state_.GetState(); }
  static int32_t RetentionCheckPeriodMs(Housekeeper& hk) { return hk.retention_check_periodic_timer_ms_; }
  static int32_t HthPingIntervalMs(Housekeeper& hk) { return hk.hth_ping_interval_ms_; }
  static std::vector<std::string> RetentionOverrideCameras(Housekeeper& hk) { return hk.retention_override_cameras_; }
  static int StartupPhase(Housekeeper& hk) { return hk.startup_phase_; }
  static std::string DataDir(Housekeeper& hk) { return hk.data_dir_; }
  static void SetDataDir(Housekeeper& hk, const std::string& dir) { hk.data_dir_ = dir; }
  // The sync record the start-up hands to its jobs.
  static qv::FileManager::FsDbSyncInfo& SyncInfo(Housekeeper& hk) { return hk.fs_db_sync_info_; }
  // Lost-camera MACs with their requested flags.
  static std::map<std::string, bool> LostCameras(Housekeeper& hk) {
    std::map<std::string, bool> lost;
    for (const auto& [mac, setup] : hk.lost_camera_setup_map_) lost[mac] = setup.setup_requested;
    return lost;
  }

  // Migration and defragmentation scheduling (on the loop only).
  static qv::FileManager::MigrationInfo& MigrationInfo(Housekeeper& hk) { return hk.migration_info_; }
  static int MigrationState(Housekeeper& hk) { return hk.migration_state_; }
  static int DefragState(Housekeeper& hk) { return hk.defrag_state_; }
  static void SetDefragState(Housekeeper& hk, int state) { hk.defrag_state_ = state; }
  static void MoveFilesToExternalHdd(Housekeeper& hk, qv::FileManager::MigrationInfo* info) {
    hk.MoveFilesToExternalHdd(info);
  }
  static void DefragmentFiles(Housekeeper& hk) { hk.DefragmentFiles(); }
  static void RestartUsingSsd(Housekeeper& hk) { hk.RestartUsingSsd(); }

  // Retention and space recycling (on the loop only).
  static bool UpdateRetentionState(Housekeeper& hk, const std::string& camera_id, const std::string& mac, int64_t hq,
                                   int64_t lq) {
    return hk.UpdateRetentionState(camera_id, mac, hq, lq);
  }
  static void RemoveRetentionState(Housekeeper& hk, const std::string& camera_id) {
    hk.RemoveRetentionState(camera_id);
  }
  static std::vector<qv::CameraRetentionState> RetentionStates(Housekeeper& hk) {
    std::vector<qv::CameraRetentionState> states;
    for (const auto& state : hk.camera_retention_states_) states.push_back(*state);
    return states;
  }
  static void TriggerRetentionBasedRecycling(Housekeeper& hk) { hk.TriggerRetentionBasedRecycling(); }
  static void RecycleExpiredFiles(Housekeeper& hk) { hk.RecycleExpiredFiles(); }
  static void RecycleFiles(Housekeeper& hk) { hk.RecycleFiles(); }
  static void SetRecordingModifiers(Housekeeper& hk, bool disabled, bool motion_only) {
    hk.recording_disabled_ = disabled;
    hk.motion_only_ = motion_only;
  }

 private:
  static void Post(Housekeeper& hk, std::function<void()> f);
};

}  // namespace qv::vdk
