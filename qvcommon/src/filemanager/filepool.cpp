// FileManager: allocation of recording files from a volume's pool of
// preallocated files (or newly created ones), the free-file cache, returning
// files to the pool and deleting pool files when space runs short.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/recordingfilepath.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

namespace qv {

namespace fs = std::filesystem;
using kwel::abstraction::LOG_CATEGORY_FS;
using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

}  // namespace

// Order, and why: the name and the pool row are this allocation's alone
// from the moment it takes them (the name in the volume's allocating paths,
// the row among its taken free rows) until its transaction has ended, so no
// other allocation of the process can take the same pool row or name, and
// the row change is committed before either is given up. Once a file sits
// at its recording path, its row says so in the database whatever the
// caller does with its own transaction afterwards; a failed commit puts the
// file back where its committed row says it is (pool file back to the pool,
// a new file removed).
//
// The slow work (creating or moving the file, the row change and its
// commit) runs without any volume mutex held: the allocations of many
// streams at once, as at start-up, run side by side instead of one behind
// the other. One pooled connection serves the whole allocation (the
// free-file refill and the row change run in one transaction); the
// caller's open transaction is ended first, so that a failed allocation's
// abort undoes nothing of the caller's.
FileInfo FileManager::AllocateFile(const StreamInfo& stream, int64_t now_nanos, int64_t start, bool active,
                                   const std::string& volume_tag) {
  const std::string& context = stream.key;
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "AllocateFile")
        << "tag=" << volume_tag << " start=" << start << " active=" << (active ? 1 : 0);
  }
  const auto storage = StorageManager::GetInstance();
  VolumeInfo* volume = storage->GetVolume(volume_tag);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "AllocateFile") << "Volume not found: " << volume_tag;
    return FileInfo();
  }
  if (!volume->ready) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "AllocateFile") << "Volume not ready: " << std::quoted(volume_tag);
    return FileInfo();
  }
  if (!db_->IsConnected()) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile") << "Db is not connected, allocation is not possible";
    return FileInfo();
  }
  const int64_t file_size = file_size_.load();
  const uint64_t required = volume->is_ssd ? static_cast<uint64_t>(file_size) : 0;
  int64_t space_to_recycle = 0;
  int64_t space_to_free = 0;
  if (!storage->CheckDiskSpace(*volume, required, space_to_recycle, space_to_free)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "AllocateFile")
        << "Couldn't check disk space, allocation is not possible at " << volume->tag;
    return FileInfo();
  }

  db_->Commit();
  // Whatever way the allocation ends, its transaction ends first (a no-op
  // after the commit of a success), then the pool row and the name are
  // given up.
  struct EndAllocation {
    FileManager& manager;
    VolumeInfo& volume;
    std::string path;
    std::string taken_id;
    ~EndAllocation() {
      manager.db_->Abort();
      if (!taken_id.empty()) manager.ReleaseFreeFile(volume.tag, taken_id);
      if (!path.empty()) {
        std::lock_guard<std::mutex> lock(volume.pool_mutex);
        volume.allocating_paths.erase(path);
      }
    }
  } end_allocation{*this, *volume, {}, {}};
  const std::string path = ReserveRecordingPath(*volume, stream, now_nanos);
  if (path.empty()) {
    // MakeRecordingFilePath has logged the refused stream name.
    return FileInfo();
  }
  end_allocation.path = path;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "AllocateFile") << "Generated new file name: " << path;

  FileInfo pool_file;
  if (volume->recycle_limit.load() != 0) {
    pool_file = GetFreeFile(volume->tag, context);
    end_allocation.taken_id = pool_file.file_id;
  }
  if (!pool_file.path.empty()) {
    if (!MoveFile(pool_file.path, path, context)) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile")
          << "Failed to move " << pool_file.path << " from the pool";
      UnlinkFile(pool_file.path, true, context);
      if (db_->DeleteFile(pool_file.file_id, context) != DbError::SUCCESS) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile")
            << "Failed to delete file record: id=" << pool_file.file_id << " file=" << pool_file.path;
      }
      db_->Commit();
      return FileInfo();
    }
    FileInfo result = pool_file;
    result.path = path;
    if (db_->UpdateNewFile(result, stream, static_cast<uint64_t>(start), static_cast<uint64_t>(start), active) !=
        DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile")
          << "Failed to create a record, moving " << path << " back";
      MoveFile(path, pool_file.path, context);
      return FileInfo();
    }
    if (!db_->Commit()) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile")
          << "Failed to commit the record of " << path << ", moving it back";
      MoveFile(path, pool_file.path, context);
      return FileInfo();
    }
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", "AllocateFile")
        << "Allocated new file, file_id=" << result.file_id << " path=" << result.path;
    if (trace_) {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "AllocateFile") << result.path;
    }
    return result;
  }

  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "AllocateFile") << "No free files available, creating one on " << volume->tag;
  if (space_to_free > 0) {
    if (volume->is_ssd) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "AllocateFile") << "No free disk space on " << volume->video_path;
    } else {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile")
          << "Out of disk space, allocation is not possible at " << volume->tag;
      if (observer_ != nullptr) observer_->OnAllocationOutOfSpace(volume->tag);
    }
    return FileInfo();
  }
  if (space_to_recycle > 0) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "AllocateFile")
        << "Allocating a file when low on disk space at " << volume->tag;
  }
  bool out_of_space = false;
  if (!CreateTzrFile(path, context, &out_of_space)) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile") << "Failed creating " << path;
    // The space check passed, yet the volume is full (a keep-free limit
    // below a file's size, space taken since): recycling can make room.
    if (out_of_space && !volume->is_ssd && observer_ != nullptr) observer_->OnAllocationOutOfSpace(volume->tag);
    return FileInfo();
  }
  FileInfo result;
  result.path = path;
  result.file_id = NewFileId();
  result.size = file_size;
  if (!db_->CreateNewActiveFile(result, stream, static_cast<uint64_t>(file_size), static_cast<uint64_t>(start),
                                active)) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile") << "Failed to create new file entry";
    UnlinkFile(path, true, context);
    return FileInfo();
  }
  if (!db_->Commit()) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AllocateFile")
        << "Failed to commit the new file entry of " << path << ", removing it";
    UnlinkFile(path, true, context);
    return FileInfo();
  }
  KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", "AllocateFile")
      << "Created new file, file_id=" << result.file_id << " path=" << result.path;
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "AllocateFile") << result.path;
  }
  return result;
}

// Names are service-clock milliseconds: a frozen or repeating clock gives
// the same name again, so step the milliseconds up until the name is free,
// on disk and among the names other allocations have chosen.
std::string FileManager::ReserveRecordingPath(VolumeInfo& volume, const StreamInfo& stream, int64_t now_nanos) {
  std::lock_guard<std::mutex> lock(volume.pool_mutex);
  std::string path = MakeRecordingFilePath(volume.video_path, stream, now_nanos);
  while (!path.empty() && (volume.allocating_paths.count(path) != 0 || FileExists(path))) {
    now_nanos += kNanosPerMilli;
    path = MakeRecordingFilePath(volume.video_path, stream, now_nanos);
  }
  if (!path.empty()) volume.allocating_paths.insert(path);
  return path;
}

FileInfo FileManager::GetFreeFile(const std::string& volume_tag, const std::string& context) {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "GetFreeFile") << volume_tag;
  }
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolume(volume_tag);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetFreeFile") << "Volume not found for " << volume_tag;
    return FileInfo();
  }
  const std::string pool_path = StorageManager::GetPoolPath(volume->video_path);
  // The cache's mutex is never held while waiting for a connection (a
  // recycler adds to the cache with its transaction open): the refill runs
  // without it, in the caller's transaction, which the caller ends. Refills
  // may run side by side; each leaves out the rows handed out, and the
  // intake keeps a row out that was taken and committed while it ran.
  //
  // A row's path is outside input: a free row must name a file of this
  // volume's pool before anything moves or removes it. Entries that do not
  // are dropped from the cache and left alone on disk and in the database,
  // and left out of every later refill of this process run: offered again,
  // a cache's worth of them sorting first would hide the pool for good.
  // Each refill that caches rows leaves out more next time, and one that
  // caches none ends the search, so the loop ends.
  bool refilled_nothing = false;
  for (;;) {
    std::set<std::string> excluded;
    {
      std::lock_guard<std::mutex> lock(volume->free_files_mutex);
      while (!volume->free_files.empty()) {
        FileInfo file = std::move(volume->free_files.front());
        volume->free_files.pop_front();
        if (IsRecordingFilePathUnder(file.path, pool_path)) {
          volume->taken_free_ids.insert(file.file_id);
          KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "GetFreeFile") << "Free file=" << file.path;
          return file;
        }
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetFreeFile")
            << "Free file outside the pool of " << volume->tag << " skipped: id=" << file.file_id
            << " path=" << file.path;
        volume->outside_pool_free_ids.insert(file.file_id);
      }
      if (refilled_nothing) return FileInfo();
      excluded = volume->outside_pool_free_ids;
      excluded.insert(volume->taken_free_ids.begin(), volume->taken_free_ids.end());
    }
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "GetFreeFile") << "Queried free file list from db";
    BeginFreeRowIntake(*volume);
    std::list<FileInfo> rows;
    db_->QueryFreeFiles(rows, volume->video_path, static_cast<uint32_t>(max_cached_free_files_), context, excluded);
    refilled_nothing = EndFreeRowIntake(*volume, rows, -1) == 0;
  }
}

void FileManager::ReleaseFreeFile(const std::string& volume_tag, const std::string& file_id) {
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolume(volume_tag);
  if (volume == nullptr) return;
  std::lock_guard<std::mutex> lock(volume->free_files_mutex);
  volume->taken_free_ids.erase(file_id);
  if (volume->free_row_intakes > 0) volume->released_during_intake.insert(file_id);
}

void FileManager::BeginFreeRowIntake(VolumeInfo& volume) {
  std::lock_guard<std::mutex> lock(volume.free_files_mutex);
  ++volume.free_row_intakes;
}

size_t FileManager::EndFreeRowIntake(VolumeInfo& volume, std::list<FileInfo>& rows, int64_t limit) {
  std::lock_guard<std::mutex> lock(volume.free_files_mutex);
  size_t cached = 0;
  for (auto& row : rows) {
    if (limit >= 0 && volume.free_files.size() >= static_cast<size_t>(limit)) break;
    // Handed out, or given back while this intake ran (committed as taken
    // meanwhile, or free but cached by the next refill), or cached by
    // another intake.
    if (volume.taken_free_ids.count(row.file_id) != 0 || volume.released_during_intake.count(row.file_id) != 0) {
      continue;
    }
    const bool in_cache = std::any_of(volume.free_files.begin(), volume.free_files.end(),
                                      [&](const FileInfo& file) { return file.file_id == row.file_id; });
    if (in_cache) continue;
    volume.free_files.push_back(std::move(row));
    ++cached;
  }
  if (--volume.free_row_intakes == 0) volume.released_during_intake.clear();
  return cached;
}

bool FileManager::CreateTzrFile(const std::string& path, const std::string& context, bool* out_of_space) {
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "CreateTzrFile") << path;
  if (out_of_space != nullptr) *out_of_space = false;
  const std::string parent = fs::path(path).parent_path().string();
  std::error_code error;
  if (!fs::exists(parent, error)) {
    if (!fs::create_directories(parent, error) && error) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CreateTzrFile")
          << "Failed to create dir: " << parent << " Error: " << error.message();
      return false;
    }
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "CreateTzrFile") << "Created dir: " << parent;
  }
  // Creating truncates: reserve the name exclusively first, so that an
  // existing recording is refused instead of wiped.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CreateTzrFile")
        << "Failed to create file: " << path << " Error: " << std::strerror(err);
    if (out_of_space != nullptr) *out_of_space = err == ENOSPC;
    return false;
  }
  ::close(fd);
  const int32_t result = kwel::mediaformats::TZRFileCreate(path, file_size_.load(), 0666);
  if (result != 0) {
    if (out_of_space != nullptr) *out_of_space = result == kwel::errors::ErrnoCode(ENOSPC);
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CreateTzrFile")
        << "Failed to create file: " << path << " Error: " << result << " ("
        << kwel::errors::GetErrorText(result) << ")";
    UnlinkFile(path, false, context);
    return false;
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "CreateTzrFile") << "Successfully created " << path;
  return true;
}

FileInfo FileManager::MakePoolFile(const std::string& video_path) {
  FileInfo file;
  file.file_id = NewFileId();
  file.path = StorageManager::GetPoolPath(video_path) + "/" + file.file_id + ".tzr";
  return file;
}

// Order, and why: the old row goes first (committed), so no reader takes
// the file for its old recording any more; the file is moved and cleared;
// only a cleared file is registered as free. Registering before the clear
// would let the next allocation hand another camera's recording out as an
// empty file when the clear fails.
bool FileManager::ReturnFileToPool(const FileInfo& file, const std::string& context) {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "ReturnFileToPool") << "id=" << file.file_id << " path=" << file.path;
  }
  if (db_->DeleteFile(file.file_id, context) != DbError::SUCCESS || !db_->Commit()) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ReturnFileToPool")
        << "FAILED! Failed to delete file from DB: " << file.path << " id=" << file.file_id;
    return false;
  }
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ReturnFileToPool") << "Volume not found for " << file.path;
    return false;
  }
  const FileInfo pool = MakePoolFile(volume->video_path);
  if (!MoveFile(file.path, pool.path, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ReturnFileToPool")
        << "FAILED! Failed to move file to pool: " << file.path << " to " << pool.path;
    return false;
  }
  if (!ClearFile(pool, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ReturnFileToPool") << "FAILED! Failed to clear the file: " << pool.path;
    // Its content is someone's recording and it has no row: it cannot
    // serve as a pool file.
    UnlinkFile(pool.path, true, context);
    return false;
  }
  if (db_->CreateNewFile(pool, static_cast<uint64_t>(file_size_.load()), context) != DbError::SUCCESS ||
      !db_->Commit()) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ReturnFileToPool")
        << "FAILED! Failed to create new file entry for moved file: " << pool.path;
    return false;
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "ReturnFileToPool") << pool.path;
  }
  return true;
}

void FileManager::CleanupPool(const std::string& volume_tag) {
  const std::string context;
  const auto storage = StorageManager::GetInstance();
  VolumeInfo* volume = storage->GetVolume(volume_tag);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CleanupPool") << "Volume not found for " << volume_tag;
    return;
  }
  int64_t space_to_recycle = 0;
  int64_t space_to_free = 0;
  if (!storage->CheckDiskSpace(*volume, 0, space_to_recycle, space_to_free)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CleanupPool") << "Couldn't check disk space, cleanup is not possible";
    return;
  }
  // The pool files it takes are its own until its commit (see
  // AllocateFile): allocations of the volume go on meanwhile.
  db_->Commit();
  const int32_t limit = volume->num_recycle_files.load();
  std::vector<std::string> taken;
  for (int32_t i = 0; i < limit && space_to_free > 0; ++i) {
    const FileInfo file = GetFreeFile(volume->tag, context);
    if (file.path.empty()) {
      break;
    }
    taken.push_back(file.file_id);
    if (db_->DeleteFile(file.file_id, context) != DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "CleanupPool")
          << "Failed to delete record for file in the pool: id=" << file.file_id << ", file=" << file.path;
    }
    UnlinkFile(file.path, true, context);
    space_to_free = std::max<int64_t>(0, space_to_free - file.size);
  }
  db_->Commit();
  for (const std::string& id : taken) ReleaseFreeFile(volume->tag, id);
}

int64_t FileManager::GetPoolSize(const std::string& video_path) {
  const std::string context;
  const std::string pool_dir = StorageManager::GetPoolPath(video_path);
  std::error_code error;
  fs::directory_iterator it(pool_dir, fs::directory_options::skip_permission_denied, error);
  if (error) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetPoolSize")
        << "Failed to initialize directory_iterator " << pool_dir << " error=" << error.message();
    return 0;
  }
  int64_t total = 0;
  for (const fs::directory_iterator end; it != end;) {
    const fs::path entry = it->path();
    std::error_code entry_error;
    const bool regular = it->is_regular_file(entry_error);
    if (entry_error) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetPoolSize")
          << "is_regular_file failed, " << entry << ", error=" << entry_error.message();
    } else if (regular) {
      const uintmax_t size = fs::file_size(entry, entry_error);
      if (entry_error) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetPoolSize")
            << "Could not get the size of " << entry << ", error=" << entry_error.message();
      } else {
        total += static_cast<int64_t>(size);
      }
    }
    it.increment(error);
    if (error) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "GetPoolSize")
          << "Couldn't increment for " << pool_dir << ", error=" << error.message();
      break;
    }
  }
  return total;
}

}  // namespace qv
