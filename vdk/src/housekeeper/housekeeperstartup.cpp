// The start-up state machine of the housekeeper, its completions, the
// initialisation of the periodic tasks and the internal restart that a
// change of the database server's data directory starts.
//
// ConductStartup runs on "hk" only. A phase that finishes moves to the next
// in the same call; a phase that waits for a job or for a retry returns,
// and task 4 (every 5 s) or the job's completion enters it again.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/defragfiles.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "vdk/featuresconfig.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "housekeeper/housekeeperlog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// This is also the polling pace while a job runs: a waiting phase is looked at every 5 s, although
// the job's completion can enter ConductStartup sooner.
constexpr int kStartupRetryMs = 5000;

// Phases of ConductStartup.
enum Phase : int {
  kBeginning = 0,
  kDirectories = 1,
  kDbConnection = 2,
  kSchema = 3,
  kTmpfsCleanup = 4,
  kCameraMacs = 5,
  kFsDbSync = 6,
  kDataToSrv = 7,
  kPartitions = 8,
  kSavedRecordings = 9,
  kDefragmentation = 10,
  kStreamStats = 11,
  kGoingOperational = 12,
  kDone = 13,
  // Stands outside the run from 0 to 13: DoPerformInternalRestart enters it, and ConductStartup
  // leaves it for kDirectories.
  kInternalRestart = 14,
};

// States of fs_db_sync_state_.
enum SyncState : int {
  // The sync goes through these states in order. A failed preparation or a failed worker sends it
  // back to kSyncIdle, so the preparation is repeated as well.
  kSyncIdle = 0,
  kSyncPreparing = 1,
  kSyncPrepared = 2,
  kSyncPerforming = 3,
  kSyncDone = 4,
};

// StepState of the jobs that are one step each.
enum StepState : int { kNotStarted = 0, kRunning = 1, kStepDone = 2 };

}  // namespace

// Static, so one flag holds back every instance. ConductStartup reads it at entry only; setting it
// does not stop a call that is already in the loop.
std::atomic<bool> Housekeeper::startup_held_{false};

// The fixed task id is what lets kDone cancel a retry that is still pending.
void Housekeeper::RetryStartup() {
  ScheduleTaskIn([this] { ConductStartup(); }, kStartupRetryMs, kTaskConductStartup);
}

// A running start-up counts as one unit in queue_size_. The flag limits the release to once per
// start-up: DbTasksInit gives the unit back at the end, and an internal restart after that calls
// this again without lowering the count a second time. A restart in the middle of a start-up finds
// the unit still held and gives it back here.
void Housekeeper::ReleaseStartupUnit() {
  if (startup_unit_released_) return;
  queue_size_.fetch_sub(1);
  startup_unit_released_ = true;
}

// Each case either sets startup_phase_ and continues, or returns. A step with a job keeps its own
// state beside the phase: kNotStarted hands the job to the dispatcher and becomes kRunning,
// kRunning only arms the next retry, and the job's completion handler sets kStepDone and calls in
// again. Since the state is remembered, a retry that fires while the job runs does not start it
// twice.
void Housekeeper::ConductStartup() {
  HK_LOG(LOG_LEVEL_DEBUG, "ConductStartup") << "#-> Housekeeper::ConductStartup";
  if (startup_held_.load()) {
    service_state_.SetState(ServiceState::STARTING);
    // No retry is armed on this path, so the sequence goes on only when something else calls
    // ConductStartup after the flag is cleared.
    return;
  }
  const auto storage = StorageManager::GetInstance();
  while (true) {
    service_state_.StillStarting();
    switch (startup_phase_) {
      case kBeginning:
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Beginning of startup";
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup")
            << "Recording mode modifiers: disabled=" << (recording_disabled_ ? 1 : 0)
            << ", motion_only=" << (motion_only_ ? 1 : 0);
        startup_phase_ = kDirectories;
        service_state_.SetState(ServiceState::STARTING);
        continue;

      case kDirectories:
        if (!storage->CreateDirs()) {
          HK_LOG_STARTUP(LOG_LEVEL_WARNING, "ConductStartup")
              << "Problem with 'video' or 'pool' dirs, delaying startup";
          RetryStartup();
          return;
        }
        startup_phase_ = kDbConnection;
        continue;

      case kDbConnection:
        if (!db_->IsConnected()) {
          HK_LOG_STARTUP(LOG_LEVEL_WARNING, "ConductStartup") << "Db is not connected, delaying startup";
          // The outcome of the attempt is not looked at here; the next pass asks IsConnected()
          // again.
          db_->Connect();
          RetryStartup();
          return;
        }
        CheckDbDataDir();
        startup_phase_ = kSchema;
        continue;

      case kSchema: {
        if (!db_->ValidateSchema()) {
          // Both outcomes of the check commit, so no transaction stays open during the 5 s wait or
          // the long phases that follow.
          db_->Commit();
          HK_LOG_STARTUP(LOG_LEVEL_WARNING, "ConductStartup") << "Db schema is not valid, delaying startup";
          RetryStartup();
          return;
        }
        const DbSchemaInfo& schema = qv::Db::GetSchemaInfo();
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup")
            << "Db schema valid, 'cameras.useGlobal' " << (schema.cameras_use_global ? "" : "not ") << "present, "
            << "'cameras.recordingPath' " << (schema.cameras_recording_path ? "" : "not ") << "present, "
            << "'cameras.isRecordingsPaused' " << (schema.cameras_recordings_paused ? "" : "not ") << "present, "
            << "'recordingFiles.mac' " << (schema.recording_files_mac ? "" : "not ") << "present";
        db_->Commit();
        const auto features = FeaturesConfig::GetInstance();
        if (!schema.snapshots_table && (features->IsSnapshotStoreEnabled() || features->IsSnapshotRemoveEnabled())) {
          HK_LOG_STARTUP(LOG_LEVEL_WARNING, "ConductStartup")
              << "Snapshot store or remove feature is enabled, but snapshots table is not present in the DB, "
                 "turning it off";
          features->SetSnapshotStoreEnabled(false);
          features->SetSnapshotRemoveEnabled(false);
        }
        startup_phase_ = kTmpfsCleanup;
        continue;
      }

      case kTmpfsCleanup:
        if (tmpfs_cleanup_state_ == kNotStarted) {
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Starting Tmpfs cleanup, delaying startup";
          // The state changes before the job is handed over, because DoCleanTmpfsDone ignores a
          // completion that finds anything but kRunning.
          tmpfs_cleanup_state_ = kRunning;
          service_state_.SetState(ServiceState::SYNCHRONIZING);
          dispatcher_->CleanTmpfs();
          RetryStartup();
          return;
        }
        if (tmpfs_cleanup_state_ == kRunning) {
          HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Tmpfs cleanup ongoing, delaying startup";
          RetryStartup();
          return;
        }
        if (tmpfs_cleanup_state_ != kStepDone) {
          HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup")
              << "Tmpfs cleanup is in a wrong state: " << tmpfs_cleanup_state_;
          return;
        }
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Tmpfs consistency check is done";
        startup_phase_ = kCameraMacs;
        continue;

      case kCameraMacs:
        if (!InitializeGlobalCameraMacMap()) {
          db_->Commit();
          HK_LOG_STARTUP(LOG_LEVEL_WARNING, "ConductStartup") << "Couldn't load camera macs, delaying startup";
          RetryStartup();
          return;
        }
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup")
            << "Loaded " << CameraMacMap::GetInstance().Count() << " camera macs from DB";
        db_->Commit();
        startup_phase_ = kFsDbSync;
        continue;

      case kFsDbSync:
        // Every branch of this inner switch returns or continues the outer loop. A break would
        // leave only the inner switch and fall through into kDataToSrv.
        switch (fs_db_sync_state_) {
          case kSyncIdle:
            HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Preparing FsDbSync, delaying startup";
            fs_db_sync_state_ = kSyncPreparing;
            // The preparation is a single job, so its one completion brings the count to 0 in
            // DoPrepareFsDbSyncDone.
            fs_db_sync_threads_left_ = 1;
            dispatcher_->PrepareFsDbSync(&fs_db_sync_info_);
            RetryStartup();
            return;
          case kSyncPreparing:
            HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Preparing FsDbSync, delaying startup";
            RetryStartup();
            return;
          case kSyncPrepared: {
            HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Performing FsDbSync, delaying startup";
            fs_db_sync_state_ = kSyncPerforming;
            ReportFsDbSyncStatus(false);
            // Below 1 would leave no completion to end the step.
            const int threads = std::max(1, RecordingService::GetInstance()->GetNumDbRestoreThreads());
            // The count and the cleared failure flag must stand before the first job is handed
            // over, as DoPerformFsDbSyncDone works on both. With 4 threads, three completions only
            // count down and the fourth decides whether the round succeeded. All the jobs share
            // fs_db_sync_info_.
            fs_db_sync_threads_left_ = threads;
            fs_db_sync_failed_ = false;
            for (int i = 0; i < threads; ++i) dispatcher_->PerformFsDbSync(&fs_db_sync_info_);
            RetryStartup();
            return;
          }
          case kSyncPerforming:
            HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Performing FsDbSync, delaying startup";
            ReportFsDbSyncStatus(false);
            RetryStartup();
            return;
          case kSyncDone:
            HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "FsDbSync is done";
            ReportFsDbSyncStatus(true);
            startup_phase_ = kDataToSrv;
            continue;
          default:
            HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup") << "FsDbSync in a wrong state: " << fs_db_sync_state_;
            return;
        }

      case kDataToSrv:
        if (data_to_srv_state_ == kNotStarted) {
          // The migration needs both volumes. If either is absent, the phase is left in the same
          // call without a job or a wait, and the step's state stays kNotStarted.
          if (storage->GetVolume("vol-data") == nullptr || !storage->HasSrvVolume()) {
            HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Skipping /data\u2192/srv migration: /data or /srv absent";
            startup_phase_ = kPartitions;
            continue;
          }
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Migrating /data saved snapshots to /srv, delaying startup";
          data_to_srv_state_ = kRunning;
          dispatcher_->MigrateDataSavedSnapshotsToSrv(&data_to_srv_migration_info_);
          RetryStartup();
          return;
        }
        if (data_to_srv_state_ == kRunning) {
          HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Migrating /data saved snapshots to /srv, delaying startup";
          RetryStartup();
          return;
        }
        if (data_to_srv_state_ != kStepDone) {
          HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup")
              << "DataToSrvMigration in a wrong state: " << data_to_srv_state_;
          return;
        }
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Migration of /data saved snapshots to /srv is done";
        startup_phase_ = kPartitions;
        continue;

      case kPartitions:
        if (partitions_state_ == kNotStarted) {
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Cleaning up empty snapshot partitions, delaying startup";
          partitions_state_ = kRunning;
          dispatcher_->CleanupPartitions();
          RetryStartup();
          return;
        }
        if (partitions_state_ == kRunning) {
          HK_LOG(LOG_LEVEL_INFO, "ConductStartup")
              << "Cleaning up empty  snapshot partitions ongoing, delaying startup";
          RetryStartup();
          return;
        }
        if (partitions_state_ != kStepDone) {
          HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup")
              << "Cleaning up empty snapshot partitions is in a wrong state: " << partitions_state_;
          return;
        }
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Cleaning up empty snapshot partitions is done";
        startup_phase_ = kSavedRecordings;
        continue;

      case kSavedRecordings:
        if (saved_rec_state_ == kNotStarted) {
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup")
              << "Checking consistency of saved recordings, delaying startup";
          saved_rec_state_ = kRunning;
          dispatcher_->RestoreSavedRec();
          RetryStartup();
          return;
        }
        if (saved_rec_state_ == kRunning) {
          HK_LOG(LOG_LEVEL_INFO, "ConductStartup")
              << "Checking consistency of saved recordings ongoing, delaying startup";
          RetryStartup();
          return;
        }
        if (saved_rec_state_ != kStepDone) {
          HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup")
              << "Checking consistency of saved recordings: " << saved_rec_state_;
          return;
        }
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Checking consistency of saved recordings is done";
        startup_phase_ = kDefragmentation;
        continue;

      case kDefragmentation:
        if (defrag_state_ == kNotStarted) {
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Defragmentation of active files, delaying startup";
          defrag_state_ = kRunning;
          dispatcher_->DefragmentSavedSnapshotFiles(true);
          RetryStartup();
          return;
        }
        if (defrag_state_ == kRunning) {
          HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Defragmentation of active files, delaying startup";
          RetryStartup();
          return;
        }
        if (defrag_state_ != kStepDone) {
          HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup") << "Defragmentation of active files: " << defrag_state_;
          return;
        }
        HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Defragmentation of active files is done";
        startup_phase_ = kStreamStats;
        continue;

      case kStreamStats:
        if (stream_stats_state_ == kNotStarted) {
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Starting Db Stream Stats read, delaying startup";
          stream_stats_state_ = kRunning;
          dispatcher_->GetInitialStreamStats();
          RetryStartup();
          return;
        }
        if (stream_stats_state_ == kRunning) {
          HK_LOG(LOG_LEVEL_INFO, "ConductStartup") << "Db Stream Stats read ongoing, delaying startup";
          RetryStartup();
          return;
        }
        if (stream_stats_state_ != kStepDone) {
          HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup")
              << "Db Stream Stats read is in a wrong state: " << stream_stats_state_;
          return;
        }
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Db Stream Stats read is done";
        startup_phase_ = kGoingOperational;
        continue;

      case kGoingOperational:
        // Set before DbTasksInit runs, so the methods called from there already see the start-up
        // as finished.
        startup_phase_ = kDone;
        // Until DbTasksInit has set the cameras up, a chunk must not be taken
        // for one of a camera that does not exist.
        cameras_pending_.store(true);
        // The volume states are set before the service turns OPERATIONAL, so whoever sees the new
        // state does not find volume states from before it.
        service_state_.SetVolumeStates(GetVolumeStates());
        service_state_.SetState(ServiceState::OPERATIONAL);
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Do initialization of periodic tasks";
        DbTasksInit();
        continue;

      case kDone:
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Startup is successful";
        // A completion can bring the start-up here while the retry armed by the last waiting pass
        // is still pending. Left alone, that retry would run ConductStartup once more after the
        // end.
        CancelTask(kTaskConductStartup);
        HK_LOG(LOG_LEVEL_DEBUG, "ConductStartup") << "<-# Housekeeper::ConductStartup";
        return;

      case kInternalRestart:
        // Jobs of the old start-up or of normal operation may still be queued or running.
        // Resetting the step states under them would let a late completion mark a step of the new
        // start-up as done, so the restart polls until the queues are empty.
        if (dispatcher_->GetTotalQueueSize() != 0) {
          HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Internal restart is ongoing";
          RetryStartup();
          return;
        }
        // Each step goes back to its first state, so that every job runs again against the new
        // data directory; a state left at kStepDone would make its phase pass without work.
        tmpfs_cleanup_state_ = kNotStarted;
        fs_db_sync_state_ = kSyncIdle;
        stream_stats_state_ = kNotStarted;
        saved_rec_state_ = kNotStarted;
        partitions_state_ = kNotStarted;
        defrag_state_ = kNotStarted;
        data_to_srv_state_ = kNotStarted;
        ResetMigrationScheduling();
        fs_db_sync_failed_ = false;
        fs_db_sync_threads_left_ = 0;
        // DoPerformFsDbSyncDone fills this again from the next sync; entries found with the old
        // data directory would otherwise remain.
        lost_camera_setup_map_.clear();
        // Must be cleared together with the added unit. If it stayed true, ReleaseStartupUnit
        // would return at once in DbTasksInit, the unit would never be given back, and the next
        // internal restart would wait for an empty queue without end.
        startup_unit_released_ = false;
        queue_size_.fetch_add(1);  // the start-up unit of the new start-up
        kwel::mediaformats::DefragFiles::ClearFiles();
        StorageManager::ClearFileCaches();
        qv::FileManager::ClearOngoingRecyclingTasks();
        HK_LOG_STARTUP(LOG_LEVEL_INFO, "ConductStartup") << "Internal restart done, proceeding to check dirs";
        // kBeginning is passed over; DoPerformInternalRestart has already set the service to
        // STARTING.
        startup_phase_ = kDirectories;
        continue;

      default:
        HK_LOG_STARTUP(LOG_LEVEL_ERROR, "ConductStartup") << "Startup is in a wrong phase: " << startup_phase_;
        return;
    }
  }
}

// Loads the camera settings and schedules at once, then arms the periodic tasks with their first
// delays in milliseconds, from 2 s for expired files up to one hour (3600000) for defragmentation.
// It runs again after each internal restart, which is why DoPerformInternalRestart cancels these
// task ids first. A task added here belongs in that list too.
void Housekeeper::DbTasksInit() {
  HK_LOG(LOG_LEVEL_DEBUG, "DbTasksInit") << "#-> Housekeeper::DbTasksInit";
  HK_LOG_STARTUP(LOG_LEVEL_INFO, "DbTasksInit") << "Db is up, initializing db related tasks";
  UpdateCameraSettings();
  UpdateSchedules();
  ScheduleTaskIn([this] { RecycleFiles(); }, 10000, kTaskRecycleFiles);
  ScheduleTaskIn([this] { TriggerRetentionBasedRecycling(); }, retention_check_periodic_timer_ms_, kTaskRetention);
  ScheduleTaskIn([this] { RecycleExpiredFiles(); }, 2000, kTaskRecycleExpiredFiles);
  ScheduleTaskIn([this] { SendCameraStats(); }, 10000, kTaskSendCameraStats);
  ScheduleTaskIn([this] { SendRecordingsLost(); }, 60000, kTaskSendRecordingsLost);
  ScheduleTaskIn([this] { UpdateCameraSettingsInternal(); }, 60000, kTaskUpdateCameraSettings);
  ScheduleTaskIn([this] { CheckTmpfs(); }, 5000, kTaskCheckTmpfs);
  const auto storage = StorageManager::GetInstance();
  // Moving files needs a source and a target, so both volumes must exist; with recording disabled
  // the task is not armed at all.
  if (storage->HasSsdVolume() && storage->HasSrvVolume() && !recording_disabled_) {
    ScheduleTaskIn([this] { MoveFilesToExternalHdd(nullptr); }, 10000, kTaskMoveFilesToExternalHdd);
  }
  ScheduleTaskIn([this] { DefragmentFiles(); }, 3600000, kTaskDefragmentFiles);
  // The start-up's unit is given back only now, after the tasks are armed, so the queue does not
  // look idle while the start-up is still setting things up.
  ReleaseStartupUnit();
  HK_LOG(LOG_LEVEL_DEBUG, "DbTasksInit") << "<-# Housekeeper::DbTasksInit";
}

// Compares the server's data directory with the one remembered from the last successful query. A
// different path means the records belong to another database, so what was built from the old one
// has to be rebuilt by an internal restart. An empty data_dir_ marks the first connection.
void Housekeeper::CheckDbDataDir() {
  std::string data_dir;
  const DbError error = db_->GetDataDirectory(data_dir);
  if (error != DbError::SUCCESS) {
    HK_LOG_STARTUP(LOG_LEVEL_ERROR, "CheckDbDataDir")
        << "Failed to get data directory from DB: " << qv::Db::ErrorToString(error);
    // data_dir_ keeps its last known value, so a change can still be noticed by a later check. The
    // start-up goes on regardless.
    return;
  }
  if (data_dir_.empty()) {
    HK_LOG_STARTUP(LOG_LEVEL_INFO, "CheckDbDataDir") << "Connected first time to data_dir=" << data_dir;
  } else if (data_dir_ == data_dir) {
    HK_LOG_STARTUP(LOG_LEVEL_INFO, "CheckDbDataDir") << "Reconnected, data_dir=" << data_dir;
  } else {
    HK_LOG_STARTUP(LOG_LEVEL_WARNING, "CheckDbDataDir")
        << "Reconnected, data_dir changed: " << data_dir_ << " to " << data_dir;
    PerformInternalRestart();
  }
  // Stored after a change as well: when the restart comes through kDbConnection again, the paths
  // are equal and no second restart is started.
  data_dir_ = data_dir;
}

bool Housekeeper::InitializeGlobalCameraMacMap() {
  std::map<std::string, std::string> macs;
  const DbError error = db_->QueryCameraMacs(macs);
  if (error != DbError::SUCCESS) {
    HK_LOG(LOG_LEVEL_WARNING, "InitializeGlobalCameraMacMap")
        << "FAILED! Could not load camera macs from DB " << qv::Db::ErrorToString(error);
    return false;
  }
  auto& map = CameraMacMap::GetInstance();
  // The query's map is keyed by mac, while Set takes the camera id first, hence the swapped order.
  for (const auto& [mac, camera_id] : macs) map.Set(camera_id, mac);
  return true;
}

// Posted instead of run at once, because CheckDbDataDir calls this from inside ConductStartup.
// When that call returns, ConductStartup sets the phase to kSchema, which would overwrite a
// kInternalRestart set inline.
void Housekeeper::PerformInternalRestart() {
  PostCounted([this] { DoPerformInternalRestart(); });
}

void Housekeeper::DoPerformInternalRestart() {
  // In kBeginning nothing has been set up that would need undoing, and in kInternalRestart a
  // restart is already waiting, so a second request is dropped.
  if (startup_phase_ == kBeginning || startup_phase_ == kInternalRestart) {
    HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPerformInternalRestart")
        << "No restart initiated, startup_phase_= " << startup_phase_;
    HandlerDone();
    return;
  }
  // Set before anything is torn down: from here on, ConductStartup only waits for the queues, and
  // the completions of the migration and of the defragmentation leave their step states alone.
  startup_phase_ = kInternalRestart;
  HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPerformInternalRestart") << "Restart initiated";
  service_state_.SetState(ServiceState::STARTING);
  // The queue must be able to drain to 0 while the restart waits.
  ReleaseStartupUnit();
  // These tasks would otherwise keep working on the old database's data and put new jobs into
  // queues that have to run empty. Cancelling an id that is not armed is normal here, for example
  // when the restart interrupts a start-up.
  for (int id : {kTaskRecycleFiles, kTaskRetention, kTaskRecycleExpiredFiles, kTaskUpdateSchedules,
                 kTaskSendCameraStats, kTaskSendRecordingsLost, kTaskUpdateCameraSettings, kTaskCheckTmpfs,
                 kTaskDefragmentFiles, kTaskRestartUsingSsd, kTaskMoveFilesToExternalHdd,
                 kTaskReportMigrationStatus}) {
    CancelTask(id);
  }
  kwel::mediaformats::DefragFiles::StopDefragmentation();
  dispatcher_->DeleteAllCameras();
  // The wait for the queues starts with a retry instead of a direct call, since this handler
  // itself is still counted until HandlerDone.
  RetryStartup();
  HandlerDone();
}

// Estimates progress from what is still open. With 200 items, 50 of them queued and 4 threads, 150
// count as processed, which gives 75%. Once the queue is empty, the 4 threads still count as one
// open item each: 196 of 200, or 98%. The final call adds the totals of the sync.
void Housekeeper::ReportFsDbSyncStatus(bool final) {
  auto& sync = fs_db_sync_info_;
  std::lock_guard<std::mutex> lock(sync.mutex);
  const int64_t items = static_cast<int64_t>(sync.items);
  const int64_t threads = sync.threads.load();
  const int64_t pending = std::max(static_cast<int64_t>(sync.sync_items.size()), threads);
  // Small syncs can have more threads than items: 2 items and 4 threads would give -2, which is
  // raised to 0.
  const int64_t processed = std::max<int64_t>(0, items - pending);
  // Without items there is nothing to wait for, so the result is 100; the test also avoids a
  // division by zero.
  const int64_t progress = items == 0 ? 100 : processed * 100 / items;
  const int64_t elapsed = GetTimeMillis() - sync.start_time;
  // The clock may not have advanced, or may have been set back, since the start. In normal use,
  // 150 items in 30000 ms give "5.0".
  const std::string speed =
      elapsed <= 0 ? std::string("0") : formatString("%.1f", static_cast<double>(processed) / (elapsed / 1000.0));
  const std::string elapsed_text =
      elapsed > 10000 ? DurationToString(elapsed, true) : std::to_string(elapsed) + "ms";
  HK_LOG_STARTUP(LOG_LEVEL_INFO, "ReportFsDbSyncStatus")
      << "Performing FsDbSync, progress=" << progress << "%, processed items=" << processed << "/" << items
      << ", threads=" << threads << ", retry=" << sync.retry << ", elapsed " << elapsed_text << ", speed " << speed
      << " i/s";
  if (final) {
    HK_LOG_STARTUP(LOG_LEVEL_INFO, "ReportFsDbSyncStatus")
        << "FsDbSync report, initial_records=" << sync.initial_records
        << ", invalid_records=" << sync.initial_invalid_records << ", files=" << sync.initial_files
        << ", items=" << sync.items << ", threads=" << RecordingService::GetInstance()->GetNumDbRestoreThreads();
    HK_LOG_STARTUP(LOG_LEVEL_INFO, "ReportFsDbSyncStatus")
        << "FsDbSync report, last run: records=" << sync.records << ", invalid_records=" << sync.invalid_records
        << ", files=" << sync.files << ", restored_to_rec=" << sync.restored_to_rec.load()
        << ", restored_to_pool=" << sync.restored_to_pool.load()
        << ", restored_snapshots=" << sync.restored_snapshots.load()
        << ", removed_records=" << sync.removed_records.load() << ", removed_files=" << sync.removed_files.load()
        << ", ignored_files=" << sync.ignored_files.load() << ", lost_camera_files=" << sync.lost_camera_files.load()
        << ", not_ready_volume_files=" << sync.not_ready_volume_files.load()
        << ", shadow_volume_files=" << sync.shadow_volume_files.load();
  }
  // The cast is harmless because processed lies between 0 and items, so progress stays within 0 to
  // 100.
  service_state_.SetProgress(static_cast<uint32_t>(progress));
}

// ---- Completions ----

void Housekeeper::DoCleanTmpfsDone() {
  // The job reports no error code, so any completion that is waited for ends the step. One that
  // finds another state changes nothing but is still closed by HandlerDone, as on every path of
  // these handlers.
  if (tmpfs_cleanup_state_ == kRunning) {
    tmpfs_cleanup_state_ = kStepDone;
    ConductStartup();
  }
  HandlerDone();
}

void Housekeeper::DoPrepareFsDbSyncDone(qv::FileManager::ErrorCode code) {
  if (fs_db_sync_state_ != kSyncPreparing) {
    HK_LOG_STARTUP(LOG_LEVEL_ERROR, "DoPrepareFsDbSyncDone")
        << "PrepareFsDbSyncDone in the wrong state:" << fs_db_sync_state_;
    HandlerDone();
    return;
  }
  if (--fs_db_sync_threads_left_ > 0) {
    HK_LOG(LOG_LEVEL_DEBUG, "DoPrepareFsDbSyncDone")
        << "PrepareFsDbSync finished, " << fs_db_sync_threads_left_ << " threads left";
    HandlerDone();
    return;
  }
  if (code == qv::FileManager::kSuccess) {
    fs_db_sync_state_ = kSyncPrepared;
    ConductStartup();
  } else {
    if (code == qv::FileManager::kTransientFailure) {
      HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPrepareFsDbSyncDone")
          << "PrepareFsDbSync failed with transient error, retrying";
    } else {
      HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPrepareFsDbSyncDone") << "PrepareFsDbSync failed with error, retrying";
    }
    // Back to kSyncIdle, so that the next pass hands out a new preparation. The delay of
    // RetryStartup keeps a lasting failure from turning into a tight loop.
    fs_db_sync_state_ = kSyncIdle;
    RetryStartup();
  }
  HandlerDone();
}

void Housekeeper::DoPerformFsDbSyncDone(qv::FileManager::ErrorCode code) {
  if (fs_db_sync_state_ != kSyncPerforming) {
    HK_LOG_STARTUP(LOG_LEVEL_ERROR, "DoPerformFsDbSyncDone") << "FsDbSync is in the wrong state:" << fs_db_sync_state_;
    HandlerDone();
    return;
  }
  if (code != qv::FileManager::kSuccess) {
    // The failure is only noted here. The other workers still use the shared sync info, so the
    // round is judged when the last of them has reported.
    fs_db_sync_failed_ = true;
    if (code == qv::FileManager::kTransientFailure) {
      HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPerformFsDbSyncDone") << "FsDbSync failed in one thread with transient error";
    } else {
      HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPerformFsDbSyncDone")
          << "FsDbSync failed in one thread with error: " << static_cast<int32_t>(code);
    }
  }
  if (--fs_db_sync_threads_left_ > 0) {
    HK_LOG(LOG_LEVEL_DEBUG, "DoPerformFsDbSyncDone")
        << "FsDbSync finished, " << fs_db_sync_threads_left_ << " threads left";
    HandlerDone();
    return;
  }
  if (fs_db_sync_failed_) {
    HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoPerformFsDbSyncDone") << "One of FsDbSync failed, retrying the whole sync";
    fs_db_sync_state_ = kSyncIdle;
    {
      std::lock_guard<std::mutex> lock(fs_db_sync_info_.mutex);
      ++fs_db_sync_info_.retry;
    }
    RetryStartup();
    HandlerDone();
    return;
  }
  {
    // The lock must end with this block. ConductStartup below reaches ReportFsDbSyncStatus(true)
    // in the same call, which takes the same mutex; std::mutex is not recursive, so holding it
    // there would deadlock.
    std::lock_guard<std::mutex> lock(fs_db_sync_info_.mutex);
    for (const auto& mac : fs_db_sync_info_.lost_macs) lost_camera_setup_map_[mac] = LostCameraSetup{mac, false};
  }
  fs_db_sync_state_ = kSyncDone;
  ConductStartup();
  HandlerDone();
}

void Housekeeper::DoMigrateDataSavedSnapshotsToSrvDone() {
  // During an internal restart the state is left for the reset in ConductStartup. Otherwise the
  // step is marked done, but the start-up is driven on only if it is waiting in this very phase.
  if (startup_phase_ != kInternalRestart) {
    data_to_srv_state_ = kStepDone;
    ResetMigrationInfo(data_to_srv_migration_info_);
    if (startup_phase_ == kDataToSrv) ConductStartup();
  }
  HandlerDone();
}

namespace {

// The common answer of the three start-up steps that report an ErrorCode:
// true when the step is done, false when it must run again.
bool StepSucceeded(ErrorCode code, const char* job, int& state) {
  // Success leaves the state alone; the caller moves it on. Every failure is retried without
  // limit, and the code only decides whether a warning or an error is logged.
  if (code == kOk) return true;
  if (code == kDbConnectionFailed) {
    KWEL_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP)
        << "Housekeeper::Do" << job << "Done Connection failed during " << job << ", retrying " << state;
  } else {
    KWEL_LOG_CAT(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP)
        << "Housekeeper::Do" << job << "Done Querying failed in " << job << ", retrying " << state;
  }
  // Reset after the log line, which shows the old state. With kNotStarted the next pass hands the
  // job out again.
  state = kNotStarted;
  return false;
}

}  // namespace

void Housekeeper::DoCleanupPartitionsDone(ErrorCode code) {
  if (StepSucceeded(code, "CleanupPartitions", partitions_state_)) {
    // Only a step that is being waited for is completed; any other state stays as it is.
    if (partitions_state_ == kRunning) partitions_state_ = kStepDone;
    ConductStartup();
  } else {
    // Waits 5 s before the job is handed out again, so that an unreachable database is not asked
    // in a tight loop.
    RetryStartup();
  }
  HandlerDone();
}

void Housekeeper::DoRestoreSavedRecDone(ErrorCode code) {
  if (StepSucceeded(code, "RestoreSavedRec", saved_rec_state_)) {
    if (saved_rec_state_ == kRunning) saved_rec_state_ = kStepDone;
    ConductStartup();
  } else {
    RetryStartup();
  }
  HandlerDone();
}

void Housekeeper::DoGetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code) {
  if (StepSucceeded(code, "GetInitialStreamStats", stream_stats_state_)) {
    // Stored before ConductStartup is called, because that call can run through kGoingOperational
    // and DbTasksInit to the end of the start-up.
    initial_stream_stats_ = std::move(stats);
    stream_stats_state_ = kStepDone;
    ConductStartup();
  } else {
    RetryStartup();
  }
  HandlerDone();
}

void Housekeeper::DoDefragmentSavedSnapshotFilesDone() {
  if (startup_phase_ != kInternalRestart) {
    defrag_state_ = kStepDone;
    // The phase test keeps a completion that arrives outside the defragmentation phase from
    // driving the start-up. StartDeferredMigration follows in either case, but not during an
    // internal restart.
    if (startup_phase_ == kDefragmentation) ConductStartup();
    StartDeferredMigration();
  }
  HandlerDone();
}

}  // namespace qv::vdk
