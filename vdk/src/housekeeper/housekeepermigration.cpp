// Migration and defragmentation scheduling of the housekeeper: the periodic
// move of SSD files to the HDD, the full migration a client asks for (the
// service MIGRATING, progress every 5000 ms, retries, OPERATIONAL again
// 300000 ms after it moved files, at once when it moved none), and the
// hourly defragmentation of the saved-snapshot files, which a full
// migration never runs beside.
//
// One move runs at a time: a periodic move in flight is remembered, so a
// full migration that waited behind a defragmentation starts only after
// that move's completion.
#include <algorithm>
#include <chrono>
#include <string>

#include "kwel_abstraction/log.h"
#include "qvcommon/storagemanager.h"
#include "vdk/housekeeper.h"
#include "vdk/requestdispatcherif.h"
#include "housekeeper/housekeeperlog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_FS;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr int kPeriodicMoveDelayMs = 10000;
constexpr int kReportDelayMs = 5000;
constexpr int kRestartUsingSsdDelayMs = 300000;
constexpr int kDefragmentationPeriodMs = 3600000;
constexpr int kMaxMigrationRetries = 3;

}  // namespace

void Housekeeper::ResetMigrationInfo(qv::FileManager::MigrationInfo& info) {
  info.total = -1;
  info.moved = 0;
  info.failed = false;
  info.counted = false;
}

void Housekeeper::ResetMigrationScheduling() {
  migration_state_ = 0;
  user_migration_deferred_ = false;
  periodic_move_in_flight_ = false;
  migration_retries_ = 0;
  ResetMigrationInfo(migration_info_);
}

void Housekeeper::MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) {
  HK_LOG(LOG_LEVEL_DEBUG, "MoveFilesToExternalHdd") << "#-> Housekeeper::MoveFilesToExternalHdd migration_state="
                                                    << migration_state_;
  switch (migration_state_) {
    case 0:
      migration_started_at_ = std::chrono::system_clock::now();
      if (info != nullptr) {
        if (trace_enabled_) {
          HK_LOG_FS(LOG_LEVEL_INFO, "MoveFilesToExternalHdd")
              << "Start migration of files from SSD to HDD (user triggered)";
        }
        migration_state_ = 3;
        CancelTask(kTaskMoveFilesToExternalHdd);
      } else {
        if (trace_enabled_) {
          HK_LOG_FS(LOG_LEVEL_INFO, "MoveFilesToExternalHdd") << "Start migration of files from SSD to HDD (periodic)";
        }
        migration_state_ = 1;
        periodic_move_in_flight_ = true;
      }
      if (dispatcher_) dispatcher_->MoveFilesToExternalHdd(info);
      break;
    case 1:
      if (info != nullptr) {
        HK_LOG_FS(LOG_LEVEL_INFO, "MoveFilesToExternalHdd")
            << "Scheduling migration of files from SSD to HDD (user triggered)";
        migration_state_ = 2;
      } else {
        HK_LOG_FS(LOG_LEVEL_WARNING, "MoveFilesToExternalHdd")
            << "Migration of files from SSD to HDD (periodic) takes too long";
      }
      break;
    case 3:
      if (trace_enabled_) {
        HK_LOG_FS(LOG_LEVEL_INFO, "MoveFilesToExternalHdd")
            << "Migration of files from SSD to HDD (user triggered) is in progress";
      }
      break;
    default:
      break;
  }
  HK_LOG(LOG_LEVEL_DEBUG, "MoveFilesToExternalHdd") << "<-# Housekeeper::MoveFilesToExternalHdd";
}

void Housekeeper::DoStartMigration(std::function<void(bool)> callback) {
  bool accepted = false;
  if (!IsInRecordingState()) {
    HK_LOG_FS(LOG_LEVEL_WARNING, "DoStartMigration")
        << "Service state is not in recording, last_service_state_="
        << ServiceState::StateToString(static_cast<ServiceState::State>(last_service_state_.load()));
  } else if (migration_state_ > 1) {
    HK_LOG_FS(LOG_LEVEL_WARNING, "DoStartMigration")
        << "Migration already requested or ongoing, migration_state=" << migration_state_;
  } else {
    service_state_.SetState(ServiceState::MIGRATING);
    migration_retries_ = 0;
    ResetMigrationInfo(migration_info_);
    if (defrag_state_ == 1) {
      HK_LOG_FS(LOG_LEVEL_INFO, "DoStartMigration") << "Full migration deferred — defragmentation is in progress";
      user_migration_deferred_ = true;
      migration_state_ = 2;
    } else {
      HK_LOG_FS(LOG_LEVEL_INFO, "DoStartMigration")
          << "Full migration of files from SSD to HDD (user triggered) is triggered";
      MoveFilesToExternalHdd(&migration_info_);
    }
    ReportMigrationStatus();
    accepted = true;
  }
  if (callback) callback(accepted);
  HandlerDone();
}

void Housekeeper::DoMoveFilesToExternalHddDone() {
  // An internal restart drops the completions of the moves it waited for.
  if (startup_phase_ == 14) {
    HandlerDone();
    return;
  }
  if (trace_enabled_) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                             migration_started_at_)
                          .count();
    HK_LOG_FS(LOG_LEVEL_INFO, "DoMoveFilesToExternalHddDone")
        << "Moving files from SSD to HDD (migration_state=" << migration_state_ << ") done in " << took << " ms";
  }
  // Moves never overlap: whatever the state, no move runs any more.
  periodic_move_in_flight_ = false;
  switch (migration_state_) {
    case 1:
      migration_state_ = 0;
      ScheduleTaskIn([this] { MoveFilesToExternalHdd(nullptr); }, kPeriodicMoveDelayMs, kTaskMoveFilesToExternalHdd);
      break;
    case 2:
      if (defrag_state_ == 1) {
        HK_LOG_FS(LOG_LEVEL_INFO, "DoMoveFilesToExternalHddDone")
            << "Periodic migration done; user migration deferred — defragmentation still running";
        user_migration_deferred_ = true;
      } else {
        user_migration_deferred_ = false;
        migration_state_ = 0;
        MoveFilesToExternalHdd(&migration_info_);
      }
      break;
    case 3:
      migration_state_ = 4;
      ReportMigrationStatus();
      break;
    default:
      HK_LOG(LOG_LEVEL_ERROR, "DoMoveFilesToExternalHddDone") << "Function called when no move was done";
      break;
  }
  HandlerDone();
}

void Housekeeper::ReportMigrationStatus() {
  const int64_t total = migration_info_.total.load();
  const int64_t moved = migration_info_.moved.load();
  if (migration_state_ == 4) {
    migration_state_ = 0;
    // A finished move that failed, never counted, or left counted files
    // behind is a problem: it runs again, in state 3, a few times.
    const bool problem = migration_info_.failed.load() || total < 0 || moved < total;
    if (problem) {
      if (migration_retries_ < kMaxMigrationRetries) {
        ++migration_retries_;
        HK_LOG_FS(LOG_LEVEL_WARNING, "ReportMigrationStatus") << "Migration got some problems, retrying...";
        migration_info_.failed = false;
        MoveFilesToExternalHdd(&migration_info_);
        ScheduleTaskIn([this] { ReportMigrationStatus(); }, kReportDelayMs, kTaskReportMigrationStatus);
        return;
      }
      HK_LOG_FS(LOG_LEVEL_WARNING, "ReportMigrationStatus")
          << "Migration got some problems, giving up after " << kMaxMigrationRetries << " retries, "
          << (total < 0 ? std::string("unknown") : std::to_string(total - moved)) << " files not moved";
      FinishMigration();
      return;
    }
  }
  uint32_t progress = 0;
  if (total == 0) {
    progress = 100;
  } else if (total > 0) {
    progress = static_cast<uint32_t>(std::clamp<int64_t>(moved * 100 / total, 0, 100));
  }
  service_state_.SetProgress(progress);
  if (total < 0 || moved < total) {
    HK_LOG_FS(LOG_LEVEL_INFO, "ReportMigrationStatus")
        << "Migration is ongoing, " << moved << " files moved to external HDD, progress=" << progress << "%, "
        << (total < 0 ? int64_t{0} : total - moved) << " files left";
    ScheduleTaskIn([this] { ReportMigrationStatus(); }, kReportDelayMs, kTaskReportMigrationStatus);
    return;
  }
  HK_LOG_FS(LOG_LEVEL_INFO, "ReportMigrationStatus") << "Migration is done, " << moved << " files moved to external HDD";
  FinishMigration();
}

void Housekeeper::FinishMigration() {
  // The wait before recording again is for volumes whose files moved; a
  // migration that moved none (nothing to move, no SSD) changed nothing,
  // and holding the chunks back for it would only stop recording.
  const bool moved_files = migration_info_.moved.load() > 0;
  ResetMigrationInfo(migration_info_);
  migration_retries_ = 0;
  CancelTask(kTaskReportMigrationStatus);
  migration_state_ = 0;
  if (moved_files) {
    ScheduleTaskIn([this] { RestartUsingSsd(); }, kRestartUsingSsdDelayMs, kTaskRestartUsingSsd);
  } else {
    RestartUsingSsd();
  }
}

void Housekeeper::RestartUsingSsd() {
  HK_LOG(LOG_LEVEL_DEBUG, "RestartUsingSsd") << "#-> Housekeeper::RestartUsingSsd";
  service_state_.SetVolumeStates(GetVolumeStates());
  // The chunks answered OK that met the migration wait for their turn: they
  // go to their handlers before any new chunk is taken, so each stream gets
  // its chunks in order.
  cameras_pending_.store(true);
  service_state_.SetState(ServiceState::OPERATIONAL);
  dispatcher_->RecordAcceptedChunks();
  cameras_pending_.store(false);
  const auto storage = StorageManager::GetInstance();
  if (storage->HasSsdVolume() && storage->HasSrvVolume() && !recording_disabled_) {
    ScheduleTaskIn([this] { MoveFilesToExternalHdd(nullptr); }, kPeriodicMoveDelayMs, kTaskMoveFilesToExternalHdd);
  }
  HK_LOG(LOG_LEVEL_DEBUG, "RestartUsingSsd") << "<-# Housekeeper::RestartUsingSsd";
}

void Housekeeper::DefragmentFiles() {
  HK_LOG(LOG_LEVEL_DEBUG, "DefragmentFiles") << "#-> Housekeeper::DefragmentFiles defrag_state=" << defrag_state_;
  if (defrag_state_ == 2) {
    if (migration_state_ == 3) {
      HK_LOG(LOG_LEVEL_INFO, "DefragmentFiles") << "Skipping defragmentation cycle — user migration is in progress";
    } else {
      defrag_state_ = 1;
      if (dispatcher_) dispatcher_->DefragmentSavedSnapshotFiles(false);
    }
  } else {
    HK_LOG(LOG_LEVEL_WARNING, "DefragmentFiles") << "Do not start defragmenting files as its already running";
  }
  ScheduleTaskIn([this] { DefragmentFiles(); }, kDefragmentationPeriodMs, kTaskDefragmentFiles);
  HK_LOG(LOG_LEVEL_DEBUG, "DefragmentFiles") << "<-# Housekeeper::DefragmentFiles";
}

void Housekeeper::StartDeferredMigration() {
  if (!user_migration_deferred_) return;
  user_migration_deferred_ = false;
  if (periodic_move_in_flight_) {
    // The periodic move's completion (state 2) starts it.
    HK_LOG_FS(LOG_LEVEL_INFO, "DoDefragmentSavedSnapshotFilesDone")
        << "Defragmentation done — deferred user migration starts after the periodic move";
    return;
  }
  HK_LOG_FS(LOG_LEVEL_INFO, "DoDefragmentSavedSnapshotFilesDone")
      << "Defragmentation done — starting deferred user migration";
  migration_state_ = 0;
  MoveFilesToExternalHdd(&migration_info_);
  ReportMigrationStatus();
}

}  // namespace qv::vdk
