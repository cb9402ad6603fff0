// FileManager: upkeep of the saved-snapshot container files: their start-up
// move from the data volume to the main "/srv" volume and the
// defragmentation passes over them. Runs on heavy-task threads.
#include <chrono>
#include <set>
#include <string>

#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/defragfiles.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace {

// Durations of log lines only: the monotonic clock, never the service clock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void FileManager::MigrateDataSavedSnapshotsToSrv(MigrationInfo* info) {
  const std::string context;
  const char* kOperation = "MigrateDataSavedSnapshotsToSrv";
  const auto storage = StorageManager::GetInstance();
  VolumeInfo* data = storage->GetVolume("vol-data");
  if (data == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Skipping startup /data\u2192/srv migration: /data volume not present";
    return;
  }
  // A data volume that is itself the main volume is found by its uuid; it
  // is no "/srv" volume either.
  VolumeInfo* main = storage->GetMainVolume();
  if (main == nullptr || !main->is_srv) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Skipping startup /data\u2192/srv migration: /srv volume not present";
    return;
  }
  ClearDataMoveList();
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Startup: migrating saved-snapshot files from /data to /srv";
  const int64_t started = SteadyMillis();
  // Files given up in this run (copy or row change failed) are not fetched
  // again, so a file that keeps failing cannot hold the start-up.
  std::set<std::string> given_up;
  while (true) {
    FileInfoEx file;
    bool error = false;
    // Saved-thumbnails files are locked rows.
    if (GetDataFileForMoveToHdd(file, StreamType::SAVED_THUMBNAILS, nullptr, error, context, true, &given_up)) {
      FileInfoEx moving = file;
      if (MoveOneFileToHdd(moving, info)) break;
      if (moving.path == file.path) given_up.insert(file.file_id);
      continue;
    }
    if (error) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
          << "FAILED! Failed to query /data saved snapshots for startup migration";
      if (info != nullptr) info->failed = true;
    } else {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "No more saved-snapshot files on /data to migrate to /srv";
    }
    break;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "Startup /data\u2192/srv migration done in " << SteadyMillis() - started << " ms";
}

int64_t FileManager::DefragmentSavedSnapshotFiles(bool startup) {
  const std::string context;
  const char* kOperation = "DefragmentSavedSnapshotFiles";
  const auto config = FileManagerConfig::GetInstance();
  const int64_t budget_mb = startup ? config->defragmentation_startup_mb : config->defragmentation_runtime_mb;
  const int32_t percent = startup ? config->defragmentation_startup_percent : config->defragmentation_runtime_percent;
  const int64_t started = SteadyMillis();
  const int64_t ret = kwel::mediaformats::DefragFiles::RunDefragmentation(
      static_cast<uint64_t>(budget_mb < 0 ? 0 : budget_mb) << 20, percent);
  const int64_t worktime = SteadyMillis() - started;
  if (ret > 0) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Defragmentation changed " << ret << " bytes. worktime=" << worktime << "ms";
  } else if (ret == 0) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Defragmentation did not change the files. worktime=" << worktime << "ms";
  } else {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation) << "Could not defragment files. worktime=" << worktime << "ms";
  }
  return ret;
}

}  // namespace qv
