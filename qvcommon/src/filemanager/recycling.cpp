// FileManager: recycling. The housekeeper selects the oldest unlocked
// rotating files of a volume and schedules them (RecycleFiles); content
// deletion on a heavy-task thread then recycles each into the pool or
// removes it (RecycleFile, RecycleDeleteFile) and erases its entry from the
// process-wide ongoing-recycling map.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

std::string Size(int64_t bytes) { return SizeToString(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), true); }

int64_t MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::map<std::string, FileManager::OngoingRecyclingTask> FileManager::ongoing_recycling_tasks_;
std::mutex FileManager::ongoing_recycling_tasks_mutex_;

size_t FileManager::RecycleFiles(const std::string& volume_tag, int64_t space_to_recycle, int64_t space_to_free,
                                 const std::string& tmpfs_usage) {
  const std::string context;
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolume(volume_tag);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFiles") << "Volume " << volume_tag << " not found";
    return 0;
  }
  size_t scheduled = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t pool_size = GetPoolSize(volume->video_path);
  // What the pool already holds need not be recycled again.
  const int64_t missing = space_to_recycle - pool_size;
  int64_t to_recycle = std::max<int64_t>(0, missing);
  int64_t to_free = space_to_free;
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
      << "spaceToRecycle=" << Size(to_recycle) << " spaceToFree=" << Size(to_free) << " pool_size=" << Size(pool_size);
  if (missing <= 0 && to_free <= 0) {
    return 0;
  }
  if (to_free > 0) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFiles")
        << "Out of disk space, deleting files, space_to_free=" << Size(to_free) << " pool_size=" << Size(pool_size)
        << " tmpfs_usage=" << tmpfs_usage;
  }
  if (missing > 0) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
        << "Disk space recycling needed. space_to_recycle=" << Size(to_recycle) << " pool_size=" << Size(pool_size)
        << " tmpfs_usage=" << tmpfs_usage;
  }
  {
    std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
        << "Ongoing recycles/deletions=" << ongoing_recycling_tasks_.size() << ", pool size=" << Size(pool_size);
    for (const auto& [id, task] : ongoing_recycling_tasks_) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
          << "Ongoing recycles: " << id << " = (" << task.file.path << " st=" << task.state << ")";
    }
  }

  const int32_t passes = volume->num_recycle_files.load();
  for (int32_t pass = 0; pass < passes; ++pass) {
    FileInfoEx file;
    if (!GetFileForRecycling(volume_tag, file, context)) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles") << "No files for recycling found";
      if (to_free > 0) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFiles")
            << "Scheduling removal of files in pool, space_to_free=" << Size(to_free);
        if (heavy_task_ != nullptr) heavy_task_->CleanupPool(volume_tag);
        if (pool_size > 0) ++scheduled;
      }
      break;
    }
    // Removal is served first; a file already in the map still counts
    // against the remaining amount, since its job will free it.
    int32_t state = 0;
    if (to_free >= 1) {
      to_free = std::max<int64_t>(0, to_free - file.size);
      state = kRemovalScheduled;
    } else if (to_recycle > 0) {
      to_recycle = std::max<int64_t>(0, to_recycle - file.size);
      state = kRecyclingScheduled;
    }
    if (state != 0) {
      bool listed = false;
      {
        // The test and the insertion under one hold: concurrent selections
        // never schedule one file twice.
        std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
        listed = !ongoing_recycling_tasks_.emplace(file.file_id, OngoingRecyclingTask{file, state}).second;
      }
      const std::string details = " camera_id=" + file.camera_id + " mac=" + file.mac +
                                  " start_ts=" + std::to_string(file.start) + " end_ts=" + std::to_string(file.end);
      if (listed) {
        if (state == kRemovalScheduled) {
          KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
              << "Not scheduling removal of " << file.path << " id=" << file.file_id << ", already in the list";
        } else {
          KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
              << "Not scheduling recycling of " << file.path << " id=" << file.file_id << details
              << ", already in the list";
        }
        continue;
      }
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
          << (state == kRemovalScheduled ? "Scheduling removal of " : "Scheduling recycling of ") << file.path
          << " id=" << file.file_id << " size=" << Size(file.size) << details;
      if (heavy_task_ != nullptr) heavy_task_->RecycleFile(file);
      ++scheduled;
    }
    if (to_free == 0 && to_recycle == 0) {
      break;
    }
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles")
        << "Estimated space after: spaceToFree=" << Size(to_free) << " spaceToRecycle=" << Size(to_recycle);
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFiles") << "RecycleFiles in " << MillisSince(t0) << "ms";
  return scheduled;
}

bool FileManager::GetFileForRecycling(const std::string& volume_tag, FileInfoEx& file, const std::string& context) {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "GetFileForRecycling") << "volume=" << volume_tag;
  }
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolume(volume_tag);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetFileForRecycling") << "Volume " << volume_tag << " not found";
    return false;
  }
  std::lock_guard<std::mutex> lock(volume->recycling_candidates_mutex);
  for (;;) {
    if (volume->recycling_candidates.empty()) {
      volume->recycling_candidates = db_->QueryFilesForRecycling(volume->num_recycle_files.load(),
                                                                 volume->video_path, volume->refused_recycling_ids);
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "GetFileForRecycling")
          << "Queried files for recycling on " << volume->tag << ", " << volume->recycling_candidates.size()
          << " files fetched from db";
      db_->Commit();
      if (!Db::GetSchemaInfo().recording_files_mac) {
        for (FileInfoEx& candidate : volume->recycling_candidates) {
          if (candidate.mac.empty()) candidate.mac = CameraMacMap::GetInstance().GetMac(candidate.camera_id);
        }
      }
      if (volume->recycling_candidates.empty()) {
        KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetFileForRecycling") << "No files for recycling found";
        return false;
      }
    }
    file = volume->recycling_candidates.front();
    volume->recycling_candidates.pop_front();
    // A row whose file the storage layer refuses to touch (a link in the
    // place of a recording, a path outside the video folder) would only
    // fail in its job, and stays the oldest: offered again, any number of
    // them at the head of the query would take every round's candidates.
    // It is left out of every later query of this process run instead;
    // each refill leaves out more, so the loop ends.
    if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path) != nullptr) break;
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFiles")
        << "Not scheduling recycling of " << file.path << " id=" << file.file_id
        << ", not a recording file of volume " << volume_tag;
    volume->refused_recycling_ids.insert(file.file_id);
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "GetFileForRecycling") << "file=" << file.path;
  }
  return true;
}

// Order, and why: the row goes first and is committed (under the file lock,
// so no append or reader is in the file), then the file moves into the pool,
// is cleared and gets its free row, which is committed too; only then is the
// file put into the free-file cache. A crash or failure after the row is gone
// leaves a file without a row, which the start-up sync turns into a pool
// file; the pool file is never announced free before it is cleared and its
// free row is in the database, since an allocation that takes a cache entry
// without a row fails and loses its chunk.
bool FileManager::RecycleFile(const FileInfoEx& file, const std::string& context) {
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "RecycleFile")
      << "################## RECYCLE FILE file.id=" << file.file_id << " file.path=" << file.path
      << " #####################";
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleFile") << "Volume not found for path=" << file.path;
    return false;
  }
  Db::EvictFilePathCache(file.file_id);
  FileInfo pool = MakePoolFile(volume->video_path);

  IPCFileLock lock(file.path, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    FileManager::RecycleFile IPCFileLock timed out: " << file.path;
    CleanupFailedRecycle(file, context);
    return false;
  }
  bool active = false;
  DbError result = db_->IsFileActive(file.file_id, active, context);
  if (result != DbError::SUCCESS) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFile")
        << "Could not check if file is active. id=" << file.file_id << " filename=" << file.path
        << " err=" << Db::ErrorToString(result);
    db_->Abort();
    return false;
  }
  if (active) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFile") << "Recycling on an active file, file.id=" << file.file_id;
    if (kwel::mediaformats::TZRFileClose(file.path) != 0) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleFile") << "Failed to close file: " << file.path;
    }
  }
  result = db_->DeleteFile(file.file_id, context);
  if (result != DbError::SUCCESS) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFile")
        << "Failed to delete file " << file.path << " DB record (err=" << Db::ErrorToString(result)
        << "), skipping recycle";
    return false;
  }
  if (!db_->Commit()) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleFile")
        << "Failed to commit the deletion of file " << file.path << " DB record, skipping recycle";
    return false;
  }
  if (volume->tag == "vol-ssd" || volume->tag == "vol-data") {
    lock.Unlock();
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFile")
        << "Recycling " << volume->tag << " file " << file.path << ". No need to move it to pool, just delete it";
    UnlinkFile(file.path, true, context);
    return true;
  }
  // From here on the file belongs to no recording: true even when pooling
  // fails (the sync picks up what is left).
  if (!MoveFile(file.path, pool.path, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleFile")
        << "Failed to move the file " << file.path << " to " << pool.path;
    return true;
  }
  lock.Unlock();
  const int64_t file_size = file_size_.load();
  pool.size = file_size;
  if (!ClearFile(pool, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleFile") << "Failed to clear the file: " << pool.path;
    return true;
  }
  // From its commit on a refill may read the free row and an allocation
  // take it: the row enters the cache as a refill's rows do, unless that
  // happened meanwhile.
  BeginFreeRowIntake(*volume);
  std::list<FileInfo> recycled;
  result = db_->CreateNewFile(pool, static_cast<uint64_t>(file_size), context);
  if (result != DbError::SUCCESS || !db_->Commit()) {
    EndFreeRowIntake(*volume, recycled, max_cached_free_files_);
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleFile") << "Failed to create new file entry for moved file";
    return true;
  }
  recycled.push_back(pool);
  if (EndFreeRowIntake(*volume, recycled, max_cached_free_files_) != 0) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "RecycleFile") << "Added recycled file to free file cache";
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleFile") << "Successfully recycled to " << pool.path;
  return true;
}

bool FileManager::RecycleDeleteFile(const FileInfoEx& file, const std::string& context) {
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "RecycleDeleteFile")
      << "file.id=" << file.file_id << " file.path=" << file.path;
  if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path) == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleDeleteFile") << "Volume not found for path=" << file.path;
    return false;
  }
  Db::EvictFilePathCache(file.file_id);
  bool active = false;
  DbError result = db_->IsFileActive(file.file_id, active, context);
  if (result != DbError::SUCCESS) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleDeleteFile")
        << "Could not check if file is active. id=" << file.file_id << " filename=" << file.path
        << " err=" << Db::ErrorToString(result);
    db_->Abort();
    return false;
  }
  if (active) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecycleDeleteFile")
        << "Removing an active file, file.id=" << file.file_id;
    IPCFileLock lock(file.path, false);
    if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleDeleteFile") << "IPCFileLock timed out: " << file.path;
      CleanupFailedRecycle(file, context);
      return false;
    }
    const int32_t closed = kwel::mediaformats::TZRFileClose(file.path);
    lock.Unlock();
    if (closed != 0) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecycleDeleteFile") << "Failed to close file: " << file.path;
    }
  }
  UnlinkFile(file.path, true, context);
  result = db_->DeleteFile(file.file_id, context);
  if (result == DbError::CONNECTION_FAILED) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecycleDeleteFile") << "Failed to delete file the record, will retry";
    return false;
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "RecycleDeleteFile");
  return true;
}

void FileManager::CleanupFailedRecycle(const FileInfoEx& file, const std::string& context) {
  if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path) == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CleanupFailedRecycle") << "Volume not found for path=" << file.path;
    return;
  }
  std::error_code error;
  const bool exists = std::filesystem::exists(file.path, error);
  if (error) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "CleanupFailedRecycle") << "exists() failed, path=" << file.path;
    return;
  }
  if (exists) {
    return;  // another process holds it; a later attempt takes it
  }
  KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "CleanupFailedRecycle")
      << "File " << file.path << " not found during recycling, deleting the record";
  if (db_->DeleteFile(file.file_id, context) == DbError::CONNECTION_FAILED) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "CleanupFailedRecycle") << "Failed to delete file the record";
  }
}

void FileManager::RemoveFileFromRecyclingCache(const FileInfoEx& file, const std::string& context) {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "RemoveFileFromRecyclingCache") << "file.id=" << file.file_id;
  }
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolumeByPath(file.path);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RemoveFileFromRecyclingCache") << "Volume not found for " << file.path;
    return;
  }
  std::lock_guard<std::mutex> lock(volume->recycling_candidates_mutex);
  auto& candidates = volume->recycling_candidates;
  const auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&file](const FileInfoEx& candidate) { return candidate.file_id == file.file_id; });
  if (it != candidates.end()) {
    candidates.erase(it);
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "RemoveFileFromRecyclingCache");
  }
}

void FileManager::EraseOngoingRecyclingTask(const std::string& file_id, bool warn, const std::string& reason,
                                            const std::string& context) {
  if (file_id.empty()) {
    return;
  }
  size_t erased = 0;
  {
    std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
    erased = ongoing_recycling_tasks_.erase(file_id);
  }
  if (erased == 0) {
    return;
  }
  KWEL_FM_LOG(warn ? LOG_LEVEL_WARNING : LOG_LEVEL_INFO, context, "", "EraseOngoingRecyclingTask")
      << "Erased " << file_id << " from ongoing_recycling_tasks_ (" << reason << ") " << erased << " entries";
}

void FileManager::ClearOngoingRecyclingTasks() {
  std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
  ongoing_recycling_tasks_.clear();
}

size_t FileManager::OngoingRecyclingTaskCount() {
  std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
  return ongoing_recycling_tasks_.size();
}

}  // namespace qv
