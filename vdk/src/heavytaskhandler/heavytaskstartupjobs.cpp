// The start-up jobs of the heavy-task handler: the tmpfs clean-up, both
// phases of the file-system/database synchronisation, the move of saved
// snapshots from the data volume to /srv, the partition clean-up, the
// saved-recording check and the initial stream statistics. Each runs on
// "hth_<n>" with the thread's own database handle and file manager and ends
// with one completion to the housekeeper through the dispatcher.
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "qvcommon/typeutils.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/vdk.h"
#include "heavytaskhandler/heavytasklog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// 24 x 60 x 60 x 1000, the age in milliseconds a snapshot partition must reach before the clean-up
// considers it.
constexpr int64_t kDayMillis = 86400000;

std::string Time(int64_t millis) { return DateTimeToString(millis, true, false, true); }

// Copies the paths into a std::list, the container that QueryStreamStats is called with.
std::list<std::string> VideoPaths() {
  const auto paths = StorageManager::GetInstance()->GetVideoPaths();
  return std::list<std::string>(paths.begin(), paths.end());
}

// Names a stream in the statistics lines by MAC, channel number and type letter. The channel is
// cast because %u reads an unsigned int from the argument list.
std::string StreamLabel(const qv::StreamStats& row) {
  return formatString("[%s-%u-%c]", row.mac.c_str(), static_cast<unsigned>(row.channel),
                      qv::StreamTypeToLetter(row.type));
}

}  // namespace

// Without a tmpfs manager there is nothing to delete, but the completion is still sent, so the
// start-up step does not hang waiting for it.
void HeavyTaskHandler::DoCleanTmpfs() {
  HTH_ENTER("DoCleanTmpfs");
  if (tmpfs_manager_) tmpfs_manager_->DeleteAllFiles();
  db_->Commit();
  dispatcher_->CleanTmpfsDone();
  JobDone("DoCleanTmpfs");
}

// The result code travels to the housekeeper unchanged, failure included; nothing is retried here.
// The commit comes first, so this thread's transaction is closed by the time the housekeeper hears
// of the result.
void HeavyTaskHandler::DoPrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("DoPrepareFsDbSync");
  const qv::FileManager::ErrorCode code = file_manager_->PrepareFsDbSync(info);
  db_->Commit();
  dispatcher_->PrepareFsDbSyncDone(code);
  JobDone("DoPrepareFsDbSync");
}

void HeavyTaskHandler::DoPerformFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("DoPerformFsDbSync");
  // The address of the shutdown flag is passed, not its value, so the synchronisation can notice a
  // shutdown that is requested while it is already running.
  const qv::FileManager::ErrorCode code = file_manager_->PerformFsDbSync(info, &g_shutdown_requested);
  db_->Commit();
  // Uncounted before the completion, so the last completion sees 0.
  info->threads.fetch_sub(1);
  // From the decrement above onwards this job no longer touches info, because another thread may
  // by then see the count at 0 and treat the synchronisation as finished.
  dispatcher_->PerformFsDbSyncDone(code);
  JobDone("DoPerformFsDbSync");
}

// The completion carries no result code, unlike those of the two synchronisation phases, so the
// housekeeper learns from it just that the job has ended.
void HeavyTaskHandler::DoMigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info) {
  HTH_ENTER("DoMigrateDataSavedSnapshotsToSrv");
  file_manager_->MigrateDataSavedSnapshotsToSrv(info);
  dispatcher_->MigrateDataSavedSnapshotsToSrvDone();
  JobDone("DoMigrateDataSavedSnapshotsToSrv");
}

// Each dropped partition is committed at once, so a later failure keeps
// what was done.
void HeavyTaskHandler::DoCleanupPartitions() {
  HTH_ENTER("DoCleanupPartitions");
  const int64_t delete_ts = GetTimeMillis() - kDayMillis;
  std::list<qv::SnapshotPartitionInfo> partitions;
  // The limit is passed as unsigned, so it is clamped at 0 first. With a clock at 1000 ms after
  // the epoch, delete_ts is -86399000; cast directly it would become a huge limit that makes every
  // partition look old enough to drop.
  DbError error = db_->QuerySnapshot1LvlPartitionsToDrop(static_cast<uint64_t>(std::max<int64_t>(0, delete_ts)),
                                                          partitions);
  if (error != DbError::SUCCESS) {
    HTH_LOG(LOG_LEVEL_WARNING, "DoCleanupPartitions")
        << "QuerySnapshot1LvlPartitionsToDrop(delete_ts=" << Time(delete_ts)
        << ") failed with err=" << qv::Db::ErrorToString(error);
    db_->Abort();
    // Nothing to drop can be found: the step counts as done.
    dispatcher_->CleanupPartitionsDone(kOk);
    JobDone("DoCleanupPartitions");
    return;
  }
  // Ends the transaction of the query, so that each partition below is checked and dropped in a
  // transaction of its own.
  db_->Commit();
  for (const auto& partition : partitions) {
    const std::string& name = partition.partition_name;
    bool empty = false;
    error = db_->CheckIfTableIsEmpty(name, empty);
    if (error != DbError::SUCCESS) {
      // One failed check ends the whole job: the remaining partitions stay untouched and the
      // housekeeper gets an error code. Partitions dropped in earlier rounds are already
      // committed, and this abort does not bring them back.
      db_->Abort();
      HTH_LOG(LOG_LEVEL_WARNING, "DoCleanupPartitions")
          << "Could not check if partition is empty, partition=" << name
          << " failed with err=" << qv::Db::ErrorToString(error);
      dispatcher_->CleanupPartitionsDone(kNoHeavyTaskHandler);
      JobDone("DoCleanupPartitions");
      return;
    }
    // Age alone is not enough to drop a partition. One that still holds rows is kept, however old
    // it is, and just its check is committed below.
    if (empty) {
      error = db_->DropSnapshotPartition("snapshots", name);
      if (error != DbError::SUCCESS) {
        db_->Abort();
        HTH_LOG(LOG_LEVEL_WARNING, "DoCleanupPartitions")
            << "DropSnapshotPartition for partition=" << name << " failed with err=" << qv::Db::ErrorToString(error);
        dispatcher_->CleanupPartitionsDone(kNoHeavyTaskHandler);
        JobDone("DoCleanupPartitions");
        return;
      }
      HTH_LOG(LOG_LEVEL_INFO, "DoCleanupPartitions")
          << "Dropped empty partition=" << name << " that is older than " << Time(delete_ts);
    }
    db_->Commit();
  }
  dispatcher_->CleanupPartitionsDone(kOk);
  JobDone("DoCleanupPartitions");
}

// Works in two transactions: first the locked status of the saved thumbnails, then the restore of
// the saved recordings. A failure in either step reaches the housekeeper as kNoHeavyTaskHandler.
void HeavyTaskHandler::DoRestoreSavedRec() {
  HTH_ENTER("DoRestoreSavedRec");
  DbError error = db_->MakeSavedThumbnailsLocked("");
  if (error != DbError::SUCCESS) {
    HTH_LOG_STARTUP(LOG_LEVEL_WARNING, "DoRestoreSavedRec")
        << "Could not update savedthumbnails locked status because of db failure, retrying";
    dispatcher_->RestoreSavedRecDone(kNoHeavyTaskHandler);
    JobDone("DoRestoreSavedRec");
    return;
  }
  // Committed before the restore starts, so the abort after a failed restore undoes the restore
  // alone and the locked status stays.
  db_->Commit();
  std::list<std::pair<std::string, std::string>> restored;
  error = db_->RestoreSavedRecordings(restored);
  ErrorCode code = kOk;
  if (error != DbError::SUCCESS) {
    HTH_LOG(LOG_LEVEL_WARNING, "DoRestoreSavedRec")
        << "Failed to restore saved recordings, err=" << static_cast<int32_t>(error);
    db_->Abort();
    code = kNoHeavyTaskHandler;
  } else {
    if (restored.empty()) {
      HTH_LOG_STARTUP(LOG_LEVEL_INFO, "DoRestoreSavedRec") << "No saved recording files to restore found";
    }
    // Each pair holds the saved recording's id first and the id of the file restored to it second.
    for (const auto& [saved_id, file_id] : restored) {
      HTH_LOG_STARTUP(LOG_LEVEL_INFO, "DoRestoreSavedRec")
          << "Restored file id=" << file_id << " to saved recording id=" << saved_id;
    }
    db_->Commit();
  }
  dispatcher_->RestoreSavedRecDone(code);
  JobDone("DoRestoreSavedRec");
}

// Reads one row per stream, logs it and hands all rows to the housekeeper in a shared vector. On a
// failed query the vector is handed over empty together with the error code, so the receiver has
// to look at the code to tell a failure from a system without recordings.
void HeavyTaskHandler::DoGetInitialStreamStats() {
  HTH_ENTER("DoGetInitialStreamStats") << "queue_size_=" << queue_size_.load();
  auto stats = std::make_shared<std::vector<qv::StreamStats>>();
  std::list<qv::StreamStats> rows;
  const DbError error =
      db_->QueryStreamStats(rows, RecordingService::GetInstance()->GetTzrFileSize(), VideoPaths(), "", "");
  ErrorCode code = kOk;
  if (error != DbError::SUCCESS) {
    HTH_LOG(LOG_LEVEL_WARNING, "DoGetInitialStreamStats")
        << "Failed to read stream size stats," << " queue_size_=" << queue_size_.load();
    // A lost connection gets a code of its own, so that the housekeeper can tell it from other
    // database errors.
    code = error == DbError::CONNECTION_FAILED ? kDbConnectionFailed : kNoHeavyTaskHandler;
  } else {
    HTH_LOG(LOG_LEVEL_INFO, "DoGetInitialStreamStats")
        << "Successfully read stream size stats," << " queue_size_=" << queue_size_.load();
    uint64_t total_size = 0;
    uint64_t total_locked = 0;
    uint64_t total_duration = 0;
    for (auto& row : rows) {
      if (row.mac.empty()) {
        // A row without a MAC gets it from the camera map by camera id. If the map has none
        // either, the row is logged with an empty MAC and still delivered, since the receiver
        // matches rows by camera id.
        row.mac = CameraMacMap::GetInstance().GetMac(row.camera_id);
        if (row.mac.empty()) {
          HTH_LOG_STARTUP(LOG_LEVEL_WARNING, "DoGetInitialStreamStats")
              << "Mac is still empty: camera_id=" << row.camera_id;
        }
      }
      const uint64_t duration = row.end - row.start;
      total_size += row.size;
      total_locked += row.locked_size;
      // The durations are summed over the streams, so this is not wall time: two streams that both
      // cover the same hour add two hours.
      total_duration += duration;
      const std::string stream = StreamLabel(row);
      const std::string camera = formatString("%24s", row.camera_id.c_str());
      // With no volume or a single one, one line says everything: the suffix is empty or names
      // that volume. From two volumes on, the figures are logged per volume.
      if (row.volumes.size() < 2) {
        std::string suffix;
        if (!row.volumes.empty()) suffix = "v=" + VolumeName(row.volumes.begin()->first);
        LogStats(camera, stream, suffix, row.size, row.locked_size, row.start, row.end, duration);
      } else {
        LogStatsByVolume(camera, stream, row, duration);
      }
      stats->push_back(row);
    }
    HTH_LOG_STARTUP(LOG_LEVEL_INFO, "DoGetInitialStreamStats")
        << "Initial stats: total size=" << SizeToString(total_size, true)
        << " total_locked_size=" << SizeToString(total_locked, true)
        << " duration=" << DurationToString(static_cast<int64_t>(total_duration), true);
    file_manager_->LogDiskUsageStats();
  }
  dispatcher_->GetInitialStreamStatsDone(stats, code);
  db_->Commit();
  JobDone("DoGetInitialStreamStats");
}

}  // namespace qv::vdk
