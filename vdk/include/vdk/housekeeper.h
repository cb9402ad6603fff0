// Housekeeper: the recorder's housekeeping thread "hk". It owns an event
// loop, a one-second tick over id-keyed timed tasks, the service-state
// record, a database handle and a file manager of its own, and the
// WatchdogHelper that guards this thread. Everything it does runs on "hk",
// one closure at a time: the start-up state machine, camera settings and
// reports, retention and recycling, migration and defragmentation, and the
// heavy-task completions and liveness checks.
//
// The request dispatcher creates the one instance, starts it after the
// heavy-task handlers, forwards requests and completions to it and stops
// and joins it at shutdown. Other threads only call the entry points, which
// post onto the loop; queue_size_ and last_service_state_ are the only
// members read from other threads.
#pragma once

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qvcommon/db/camera.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/filemanager.h"
#include "vdk/cameraretentionstate.h"
#include "vdk/errorcode.h"
#include "vdk/recordingservicestate.h"
#include "vdk/scheduledtasklist.h"
#include "vdk/watchdoghelper.h"

namespace qv {
class Db;
class FileManager;
}  // namespace qv

namespace qv::vdk {

class RequestDispatcherIf;

class Housekeeper : public qv::ConnectionPool::Observer {
 public:
  // Task ids; an id has at most one pending entry.
  enum TaskId : int {
    kTaskRetention = 0,
    kTaskRecycleExpiredFiles = 1,
    kTaskRecycleFiles = 2,
    kTaskUpdateSchedules = 3,
    kTaskConductStartup = 4,
    kTaskSendCameraStats = 5,
    kTaskSendRecordingsLost = 6,
    kTaskUpdateCameraSettings = 7,
    kTaskCheckTmpfs = 8,
    // 9 was the keepalive; it has a steady timer of its own (keepalive_timer_).
    kTaskMoveFilesToExternalHdd = 10,
    kTaskDefragmentFiles = 11,
    kTaskReportMigrationStatus = 12,
    kTaskRestartUsingSsd = 13,
  };

  explicit Housekeeper(RequestDispatcherIf* dispatcher);
  ~Housekeeper() override;
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  // ---- Life cycle (request dispatcher) ----

  // Starts "hk". Called once.
  void Start();
  // Ends the loop (queued closures and pending tasks are abandoned, a
  // running closure finishes) and stops the watchdog helper. Any thread.
  void Stop();
  // Joins "wk", then "hk"; the queue size becomes 0.
  void Join();
  // Work posted and not finished, plus the start-up unit.
  int GetQueueSize();
  // OPERATIONAL or DEGRADED; any thread.
  bool IsInRecordingState();
  // In the recording state with the cameras of the start-up set up, so that
  // a chunk that finds no handler belongs to no camera at all; any thread.
  bool IsTakingChunks();

  // ---- ConnectionPool::Observer: any thread, only post ----

  void OnAllConnectionsLost() override;
  void OnFirstConnectionAcquired() override;

  // ---- Entry points: any thread; each posts and returns at once ----

  // Heavy-task completions, called by the dispatcher's forwarders.
  void PrepareFsDbSyncDone(qv::FileManager::ErrorCode code);
  void PerformFsDbSyncDone(qv::FileManager::ErrorCode code);
  void CleanTmpfsDone();
  void MigrateDataSavedSnapshotsToSrvDone();
  void CleanupPartitionsDone(ErrorCode code);
  void RestoreSavedRecDone(ErrorCode code);
  void GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code);
  void DefragmentSavedSnapshotFilesDone();
  void MoveFilesToExternalHddDone();
  void SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code);
  // A heavy-task handler answered a ping; not counted in the queue size.
  void OnHthPong();
  // Test service: the service clock (ns; simulated freezes it), then the
  // tasks due at the new time run at once.
  void SetTime(int64_t nanos, bool simulated);
  // Test service: simulated disk figures of the storage manager.
  void SetDiskInfo(int64_t available, int64_t capacity);
  // UpdateSettings RPC: camera settings refresh, then the keepalive.
  void UpdateSettings();
  // An allocation was refused for want of space: the space check and its
  // recycling run now instead of at their next period. Reports that come
  // before it runs make one check.
  void RequestSpaceCheck();
  // MigrateTzrFilesToExternal RPC; callback(true) when accepted.
  void StartMigration(std::function<void(bool)> callback);
  // The database server's data directory changed: drop every camera and
  // run the start-up again once every queue of the recorder is empty.
  void PerformInternalRestart();

  // Volume states of the service-state record: every volume that is
  // neither a placeholder nor disabled, in the storage manager's order.
  std::vector<VolumeStateToSend> GetVolumeStates();

  // Effective retention (ms, signed 64-bit) of a camera: its own HQ and LQ
  // retentions, else the NVR's HQ retention (global_hq), limited by its
  // automatic retentions, replaced by the debug overrides (seconds, when
  // positive) for the MACs listed. lq -1 and hq 0 or less: none.
  static void EffectiveRetention(int64_t global_hq, const qv::Camera& camera,
                                 const std::vector<std::string>& override_cameras, int32_t override_s,
                                 int32_t override_lq_s, int64_t& hq, int64_t& lq);

 private:
  friend class HousekeeperTestPeer;

  void Run();
  void OnServiceStateChanged(RecordingServiceStateToSend& state);
  void LogStorageVolumes(bool initialized);

  // Scheduler.
  void ScheduleTaskIn(std::function<void()> task, int delay_ms, int id);
  void CancelTask(int id);
  void Tick(const boost::system::error_code& error);
  void ArmTick();
  // Counts the work, then posts it; never runs it inline.
  void PostCounted(std::function<void()> handler);
  // The last step of every counted handler.
  void HandlerDone();

  // Connection observer handlers.
  void DoOnAllConnectionsLost();
  void DoOnFirstConnectionAcquired();

  // Liveness, tmpfs check and test hooks.
  void ArmPingTimer();
  void HthPing(const boost::system::error_code& error);
  // The keepalive towards the service manager, every 1000 ms of the steady
  // clock; re-arming replaces the pending run.
  void ArmKeepalive();
  void WatchDogNotification();
  void CheckTmpfs();
  void DoSetTime(int64_t nanos, bool simulated);
  void DoSetDiskInfo(int64_t available, int64_t capacity);

  // Start-up sequence (housekeeperstartup.cpp).
  void ConductStartup();
  // Schedules ConductStartup in 5 s (the retry of a waiting step).
  void RetryStartup();
  void DbTasksInit();
  void CheckDbDataDir();
  bool InitializeGlobalCameraMacMap();
  void DoPerformInternalRestart();
  void ReportFsDbSyncStatus(bool final);
  // Gives the start-up unit of the queue size back, once.
  void ReleaseStartupUnit();
  void DoPrepareFsDbSyncDone(qv::FileManager::ErrorCode code);
  void DoPerformFsDbSyncDone(qv::FileManager::ErrorCode code);
  void DoCleanTmpfsDone();
  void DoMigrateDataSavedSnapshotsToSrvDone();
  void DoCleanupPartitionsDone(ErrorCode code);
  void DoRestoreSavedRecDone(ErrorCode code);
  void DoGetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code);
  void DoDefragmentSavedSnapshotFilesDone();
  void DoMoveFilesToExternalHddDone();
  void DoSetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code);
  // Camera settings, statistics and lost recordings (housekeepercameras.cpp).
  void DoUpdateSettings();
  void UpdateCameraSettings();
  // The camera list has been read and set up: chunks may be taken.
  void CamerasSetUp();
  void UpdateCameraSettingsInternal();
  void UpdateSchedules();
  void SendCameraStats();
  void SendRecordingsLost();
  // Moves the initial statistics rows of the camera into stats.
  void GetInitialStreamStats(const std::string& camera_id, std::list<qv::StreamStats>& stats);
  // Retention and space recycling (housekeeperretention.cpp).
  // The camera's retention state after a settings refresh; true when a
  // retention pass is due (a new camera, or a retention that shrank).
  bool UpdateRetentionState(const std::string& camera_id, const std::string& mac, int64_t hq, int64_t lq);
  void RemoveRetentionState(const std::string& camera_id);
  void TriggerRetentionBasedRecycling();  // task 0
  void RecycleExpiredFiles();             // task 1: one camera per call
  void RecycleFiles();                    // task 2: the space check
  void DoRequestSpaceCheck();
  void SetRecyclingState(bool recycling, std::vector<VolumeStateToSend> volumes);
  // Migration and defragmentation scheduling (housekeepermigration.cpp).
  void DoStartMigration(std::function<void(bool)> callback);
  // Task 10 without info (periodic); a full migration with migration_info_.
  void MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info);
  void ReportMigrationStatus();  // task 12
  void RestartUsingSsd();        // task 13
  void DefragmentFiles();        // task 11
  // The end of a full migration, done or given up: the record reset and
  // OPERATIONAL again, in 300000 ms when files moved, else at once.
  void FinishMigration();
  // After a defragmentation: the full migration that waited for it.
  void StartDeferredMigration();
  // Everything of the migration scheduling back to idle (internal restart).
  void ResetMigrationScheduling();
  static void ResetMigrationInfo(qv::FileManager::MigrationInfo& info);

  // Start-up phase 0..14.
  int startup_phase_ = 0;
  RecordingServiceState service_state_;
  bool cameras_degraded_ = false;
  std::atomic<int32_t> last_service_state_{ServiceState::NONE};
  // From going operational until the first camera set-up after it has read
  // the camera list: the cameras are not pinned yet.
  std::atomic<bool> cameras_pending_{false};
  // Start-up step states: 0 not started, 1 running, 2 done.
  int tmpfs_cleanup_state_ = 0;
  int fs_db_sync_state_ = 0;
  int stream_stats_state_ = 0;
  int saved_rec_state_ = 0;
  int partitions_state_ = 0;
  int defrag_state_ = 0;
  int data_to_srv_state_ = 0;
  int migration_state_ = 0;
  bool user_migration_deferred_ = false;
  // A periodic move was handed out and has not completed: a full migration
  // never starts beside it.
  bool periodic_move_in_flight_ = false;
  // Moves of the current full migration run again after a problem.
  int migration_retries_ = 0;
  std::chrono::system_clock::time_point migration_started_at_;
  // Shared by pointer with the full migration's move job (atomics).
  qv::FileManager::MigrationInfo migration_info_;

  boost::asio::io_context io_context_;
  // Keeps the loop running while no timer is armed, until Stop.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
  std::thread thread_;
  std::shared_ptr<qv::FileManager> file_manager_;
  std::shared_ptr<qv::Db> db_;
  boost::asio::steady_timer tick_timer_;
  boost::asio::steady_timer hth_ping_timer_;
  // Not a task: task due times follow the service clock, which a test may
  // freeze, and a frozen keepalive would have the watchdog end the process.
  boost::asio::steady_timer keepalive_timer_;
  RequestDispatcherIf* dispatcher_;  // not owned
  ScheduledTaskList scheduled_timers_;
  std::atomic<int32_t> queue_size_{0};
  bool startup_unit_released_ = false;
  int hth_pings_outstanding_ = 0;
  const bool trace_enabled_;
  std::set<std::string> known_camera_ids_;
  // In the order cameras were first seen.
  std::list<std::shared_ptr<qv::CameraRetentionState>> camera_retention_states_;
  struct LostCameraSetup {
    std::string mac;
    bool setup_requested = false;
  };
  std::map<std::string, LostCameraSetup> lost_camera_setup_map_;  // by MAC
  std::shared_ptr<std::vector<qv::StreamStats>> initial_stream_stats_;

  // Published under watchdog_mutex_: Stop may come from another thread while
  // Run is still making the helper.
  std::mutex watchdog_mutex_;
  std::shared_ptr<WatchdogHelper> watchdog_helper_;
  bool stop_requested_ = false;  // watchdog_mutex_

  // A RequestSpaceCheck is posted and has not run: later ones join it.
  std::atomic<bool> space_check_requested_{false};
  // The last space check found a volume short of space and nothing it
  // could schedule to make room: requested checks wait for the next one.
  bool nothing_to_recycle_ = false;
  bool recording_disabled_ = false;
  bool motion_only_ = false;
  std::vector<std::string> retention_override_cameras_;
  int32_t retention_check_periodic_timer_ms_ = 3600000;
  int32_t hth_ping_interval_ms_ = 3600000;
  std::string data_dir_;
  // Shared by pointer with the start-up jobs on the heavy-task threads
  // (its own mutex and atomics guard it there).
  qv::FileManager::FsDbSyncInfo fs_db_sync_info_;
  qv::FileManager::MigrationInfo data_to_srv_migration_info_;
  int fs_db_sync_threads_left_ = 0;
  bool fs_db_sync_failed_ = false;

  // Test seams, set before Start: whether the service manager watches the
  // process (the keepalive, the ping abort and the helper follow it), and
  // the helper's periods.
  std::function<bool()> is_parent_init_;
  // Test seam, process-wide: the start-up only enters STARTING and goes no
  // further, for tests that drive the service state and the jobs themselves.
  static std::atomic<bool> startup_held_;
  WatchdogHelper::Settings watchdog_settings_;
};

}  // namespace qv::vdk
