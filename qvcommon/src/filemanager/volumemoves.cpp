// FileManager: moves of recording files from the SSD and the data volume to
// the main volume, one file at a time, each keeping its row (and so its id,
// saved-recording links and snapshot rows). Runs on heavy-task threads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace fs = std::filesystem;

std::function<void(const std::string& step)> FileManager::move_step_hook_;

namespace {

constexpr int32_t kDataMoveQueryLimit = 100;
constexpr const char* kNoMac = "000000000000";

// Rows fetched for moving but not taken yet, shared by every file manager
// of the process. The SSD list survives between calls; the data list is
// emptied when a data migration starts.
struct MoveList {
  std::mutex mutex;
  std::list<FileInfoEx> files;
};

MoveList& SsdMoveList() {
  static MoveList* list = new MoveList;
  return *list;
}

MoveList& DataMoveList() {
  static MoveList* list = new MoveList;
  return *list;
}

// Wall-clock milliseconds are not needed here: durations of log lines only.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void FileManager::ClearDataMoveList() {
  MoveList& list = DataMoveList();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.files.clear();
}

void FileManager::DropGivenUp(std::list<FileInfoEx>& files, const std::set<std::string>* given_up) {
  if (given_up == nullptr || given_up->empty()) return;
  files.remove_if([given_up](const FileInfoEx& file) { return given_up->count(file.file_id) != 0; });
}

int64_t FileManager::CountFilesForMigration() {
  const std::string context;
  const auto storage = StorageManager::GetInstance();
  int64_t sum = 0;
  if (VolumeInfo* ssd = storage->GetVolume("vol-ssd"); ssd != nullptr && ssd->tag == "vol-ssd") {
    std::list<FileInfoEx> scratch;
    uint64_t count = 0;
    if (db_->QueryOldestFilesInFolder(1, StreamType::THUMBNAILS, ssd->video_path, scratch, &count, false, false) !=
        DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CountFilesForMigration")
          << "Failed to count SSD snapshot files for migration";
      db_->Abort();
      return -1;
    }
    sum += static_cast<int64_t>(count);
  }
  if (VolumeInfo* data = storage->GetVolume("vol-data"); data != nullptr && data->tag == "vol-data") {
    for (StreamType type : {StreamType::ROTATING, StreamType::SAVED_THUMBNAILS}) {
      std::list<FileInfoEx> scratch;
      uint64_t count = 0;
      if (db_->QueryOldestFilesInFolder(1, type, data->video_path, scratch, &count, false, true) != DbError::SUCCESS) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CountFilesForMigration")
            << "Failed to count /data " << StreamTypeToName(type) << " locked files for migration";
        db_->Abort();
        return -1;
      }
      sum += static_cast<int64_t>(count);
    }
  }
  db_->Commit();
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "CountFilesForMigration") << "Total files to migrate: " << sum;
  return sum;
}

bool FileManager::GetSsdFileForMoveToHdd(FileInfoEx& file, StreamType type, uint64_t* count, bool& error,
                                         const std::string& context, bool exclude_newest,
                                         const std::set<std::string>* given_up) {
  MoveList& list = SsdMoveList();
  std::lock_guard<std::mutex> lock(list.mutex);
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "GetSsdFileForMoveToHdd") << "type=" << StreamTypeToName(type);
  }
  VolumeInfo* ssd = StorageManager::GetInstance()->GetVolume("vol-ssd");
  if (ssd == nullptr || ssd->tag != "vol-ssd") {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetSsdFileForMoveToHdd") << "No SSD drive";
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "GetSsdFileForMoveToHdd");
    return false;
  }
  error = false;
  DropGivenUp(list.files, given_up);
  if (list.files.empty()) {
    // Files this call gave up come first again in the database's order, so
    // ask for as many more.
    const size_t skipped = given_up == nullptr ? 0 : given_up->size();
    const int32_t limit = ssd->num_recycle_files.load() + static_cast<int32_t>(skipped);
    const DbError result =
        db_->QueryOldestFilesInFolder(limit, type, ssd->video_path, list.files, count, exclude_newest, false);
    if (result != DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetSsdFileForMoveToHdd")
          << "FAILED! Failed to query oldest files in folder: " << Db::ErrorToString(result);
      list.files.clear();
      db_->Abort();
      error = true;
      return false;
    }
    DropGivenUp(list.files, given_up);
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetSsdFileForMoveToHdd")
        << "Queried SSD files for move to HDD, " << list.files.size() << " files fetched from DB";
    db_->Commit();
    if (list.files.empty()) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetSsdFileForMoveToHdd") << "No SSD files for move to HDD found";
      return false;
    }
  }
  file = list.files.front();
  list.files.pop_front();
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetSsdFileForMoveToHdd") << "Moving file to HDD: " << file.path;
  return true;
}

bool FileManager::GetDataFileForMoveToHdd(FileInfoEx& file, StreamType type, uint64_t* count, bool& error,
                                          const std::string& context, bool locked,
                                          const std::set<std::string>* given_up) {
  MoveList& list = DataMoveList();
  std::lock_guard<std::mutex> lock(list.mutex);
  VolumeInfo* data = StorageManager::GetInstance()->GetVolume("vol-data");
  if (data == nullptr || data->tag != "vol-data") {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetDataFileForMoveToHdd") << "No /data volume";
    return false;
  }
  error = false;
  DropGivenUp(list.files, given_up);
  if (list.files.empty()) {
    const size_t skipped = given_up == nullptr ? 0 : given_up->size();
    const int32_t limit = kDataMoveQueryLimit + static_cast<int32_t>(skipped);
    const DbError result = db_->QueryOldestFilesInFolder(limit, type, data->video_path, list.files, count, false, locked);
    if (result != DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetDataFileForMoveToHdd")
          << "FAILED! Failed to query /data files: " << Db::ErrorToString(result);
      list.files.clear();
      db_->Abort();
      error = true;
      return false;
    }
    DropGivenUp(list.files, given_up);
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetDataFileForMoveToHdd")
        << "Queried /data files for move to HDD, " << list.files.size() << " files fetched from DB";
    db_->Commit();
    if (list.files.empty()) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetDataFileForMoveToHdd")
          << "No /data " << StreamTypeToName(type) << " files for move to HDD found";
      return false;
    }
  }
  file = list.files.front();
  list.files.pop_front();
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "GetDataFileForMoveToHdd") << "Moving /data file to HDD: " << file.path;
  return true;
}

// Order, and why: the destination is allocated (its row committed) before
// the source is locked; the copy, the row change and the unlink all run
// under the source's exclusive lock, and the source is unlinked only after
// the row that now names the copy is committed. A crash in between leaves
// either the source with its row and a spare destination row, or both
// files with the row on the copy; never a row without its content.
bool FileManager::SyncPath(const std::string& path, bool directory, const std::string& context) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (err != 0) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "SyncPath") << "FAILED! fsync of " << path << ": " << std::strerror(err);
  }
  return err == 0;
}

bool FileManager::MoveOneFileToHdd(FileInfoEx& file, MigrationInfo* info) {
  const std::string context;
  const auto storage = StorageManager::GetInstance();
  // The path comes from the database: only a recording path of a volume is
  // copied, rewritten or unlinked.
  if (storage->GetVolumeOfRecordingPath(file.path) == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
        << "FAILED! Refused path of file id=" << file.file_id << ", skipping migration: " << file.path;
    if (info != nullptr) ++info->moved;
    return false;
  }

  std::string mac;
  std::string stream_name;
  if (file.type == StreamType::SAVED_THUMBNAILS) {
    mac = file.mac.empty() ? std::string(kNoMac) : file.mac;
  } else {
    mac = GetFileMacAddress(file.path);
    if (mac.empty()) mac = file.mac;
    if (mac.empty()) {
      if (file.locked) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
            << "FAILED! Cannot determine MAC for locked file, skipping migration: " << file.path
            << " id=" << file.file_id;
        if (info != nullptr) ++info->moved;
        return false;
      }
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
          << "FAILED! Failed to get MAC address from file: " << file.path << " id=" << file.file_id
          << " start_ts=" << DateTimeToString(file.start, true, true, true)
          << " end_ts=" << DateTimeToString(file.end, true, true, true) << " Deleting file from DB and SSD";
      UnlinkFile(file.path, true, context);
      db_->DeleteFile(file.file_id, context);
      db_->Commit();
      return false;
    }
    stream_name = mac + "_" + std::to_string(static_cast<int32_t>(file.channel));
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveOneFileToHdd") << "stream name: " << stream_name;
  }
  const StreamInfo stream(file.camera_id, file.channel, file.type, stream_name, mac);

  std::string tag;
  if (!file.recording_path.empty()) {
    VolumeInfo* volume = storage->GetVolumeByPath(file.recording_path);
    if (volume == nullptr || volume->tag == "vol-data") {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveOneFileToHdd")
          << "recording_path=" << file.recording_path << " resolves to /data or unknown volume, using main volume";
      tag = "vol-main";
    } else {
      tag = volume->tag;
    }
  }

  // The order below keeps a row naming one whole file whatever step a crash
  // ends the move at; the start-up sync finishes the rest (Prepare-
  // FsDbSync): a file named with kMoveAsideSuffix goes back to the name a
  // row gives it, and one no row names is removed.
  //   1. The destination leaves its allocated name and row: an incomplete
  //      copy is never a recording of its own, nor a row that overlaps the
  //      source's.
  //   2. The copy, synced.
  //   3. The source set aside, synced: from here the row may leave it.
  //   4. The row moves to the destination's name (one commit).
  //   5. The copy takes that name, on the disk; only then the source goes.
  //      A copy that cannot take it (the name taken meanwhile, the copy
  //      removed) gives the row back to the source.
  const auto step = [](const char* name) {
    if (move_step_hook_) move_step_hook_(name);
  };
  const FileInfo destination = AllocateFile(stream, GetTimeNanos(), file.start, false, tag);
  if (destination.path.empty()) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
        << "FAILED! Failed to allocate file from pool for " << file.path;
    if (info != nullptr) info->failed = true;
    db_->Commit();
    return true;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveOneFileToHdd")
      << "Allocated file on HDD: " << destination.path << " for " << file.path;
  step("allocated");

  IPCFileLock lock(file.path, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd") << "FAILED! IPCFileLock timed out: " << file.path;
    ReturnFileToPool(destination, std::string());
    if (info != nullptr) info->failed = true;
    return true;
  }
  // An appender of this process cached for the source (the unbuffered
  // append engine keeps one per file) holds a descriptor of it. Every
  // appender is used under the lock held here, so it is idle: dropped now,
  // it can neither take an append after the source is unlinked nor keep the
  // unlinked file's blocks.
  const int32_t closed = kwel::mediaformats::TZRFileClose(file.path);
  if (closed != 0) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveOneFileToHdd")
        << "Could not drop the cached appender of " << file.path << " err=" << closed;
  }

  const std::string copy = destination.path + kMoveAsideSuffix;
  if (!MoveFile(destination.path, copy, context)) {
    ReturnFileToPool(destination, std::string());
    if (info != nullptr) ++info->moved;
    return false;
  }
  // The copy's own row goes now; its file goes back to the pool under a
  // fresh row should the move be given up.
  const auto give_copy_back = [&]() {
    kwel::mediaformats::TZRFileClose(copy);
    const VolumeInfo* volume = StorageManager::GetInstance()->GetVolumeOfRecordingPath(destination.path);
    const FileInfo pool = volume != nullptr ? MakePoolFile(volume->video_path) : FileInfo();
    if (pool.path.empty() || !MoveFile(copy, pool.path, context)) {
      UnlinkFile(copy, true, context);
      return;
    }
    if (!ClearFile(pool, context)) {
      UnlinkFile(pool.path, true, context);
      return;
    }
    if (db_->CreateNewFile(pool, static_cast<uint64_t>(file_size_.load()), context) != DbError::SUCCESS ||
        !db_->Commit()) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
          << "FAILED! Failed to create new file entry for moved file: " << pool.path;
    }
  };
  if (db_->DeleteFile(destination.file_id, context) != DbError::SUCCESS || !db_->Commit()) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveOneFileToHdd")
        << "Failed to delete DB record for file.id=" << destination.file_id;
    db_->Abort();
    // The row still names the allocated path: the file goes back there and
    // to the pool with it.
    if (MoveFile(copy, destination.path, context)) ReturnFileToPool(destination, std::string());
    return false;
  }
  step("destination set aside");

  // The row's end lags the content of a file that is still appended to, so
  // the copy takes whatever the file holds beyond the row's range, and the
  // row is given the range copied.
  int64_t first = file.start;
  int64_t last = file.end;
  int64_t content_first = 0;
  int64_t content_last = 0;
  if (kwel::mediaformats::TZRFileGetRange(file.path, content_first, content_last, 1) == 0) {
    first = std::min(first, content_first);
    last = std::max(last, content_last);
  }
  const int64_t copied = kwel::mediaformats::TZRFileCopy({file.path}, first, last, copy);
  // Its directory too: the renames that brought the copy out of the pool and
  // set it aside reach the disk before the row can name it.
  if (copied < 0 || !SyncPath(copy, false, context) ||
      !SyncPath(fs::path(copy).parent_path().string(), true, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
        << "FAILED! Failed to copy TZR file: " << file.path << " to " << destination.path << " res=" << copied;
    give_copy_back();
    if (info != nullptr) ++info->moved;
    return false;
  }
  step("copied");

  const std::string source = file.path;
  const std::string source_aside = source + kMoveAsideSuffix;
  if (!MoveFile(source, source_aside, context) || !SyncPath(fs::path(source).parent_path().string(), true, context)) {
    if (fs::exists(source_aside)) MoveFile(source_aside, source, context);
    give_copy_back();
    return false;
  }
  step("source set aside");

  FileInfo row{destination.path, file.file_id, file.size};
  if (db_->UpdateNewFile(row, stream, static_cast<uint64_t>(first), static_cast<uint64_t>(last), file.active) !=
          DbError::SUCCESS ||
      !db_->Commit()) {
    // The source's row still names the source: it gets its file back, and
    // the copy goes.
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveOneFileToHdd")
        << "Failed to update DB record for file.id=" << file.file_id << " with path=" << destination.path;
    db_->Abort();
    MoveFile(source_aside, source, context);
    give_copy_back();
    return false;
  }
  step("committed");
  file.path = destination.path;
  file.start = first;
  file.end = last;
  if (info != nullptr) ++info->moved;
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveOneFileToHdd")
      << "Updated DB record for file id=" << file.file_id << " path=" << source << " => " << destination.path;
  // The copy's appender, cached under the name it is about to lose, goes.
  kwel::mediaformats::TZRFileClose(copy);
  if (!MoveFile(copy, destination.path, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
        << "FAILED! Failed to name the copy " << destination.path << ", the row goes back to " << source;
    FileInfo back{source, file.file_id, file.size};
    if (db_->UpdateNewFile(back, stream, static_cast<uint64_t>(first), static_cast<uint64_t>(last), file.active) !=
            DbError::SUCCESS ||
        !db_->Commit()) {
      // Both files stay, for the start-up sync (which gives the copy the
      // row's name where that name is free).
      db_->Abort();
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
          << "FAILED! Failed to give the row of file.id=" << file.file_id << " back to " << source
          << ", keeping " << source_aside << " and " << copy;
      return false;
    }
    file.path = source;
    if (fs::exists(source_aside) && !MoveFile(source_aside, source, context)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
          << "FAILED! " << source_aside << " keeps its name, the next start gives it " << source;
    }
    if (fs::exists(copy)) give_copy_back();
    return false;
  }
  // The source stays until the copy's name is on the disk; a failed sync
  // leaves it to the start-up sync, which removes what no row names.
  if (!SyncPath(fs::path(destination.path).parent_path().string(), true, context)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveOneFileToHdd")
        << "FAILED! The name of " << destination.path << " is not synced, keeping " << source_aside;
    return false;
  }
  UnlinkFile(source_aside, true, context);
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveOneFileToHdd") << "Moved file to HDD: " << destination.path;
  return false;
}

void FileManager::MoveFilesFromSsdToHdd(StreamType type, MigrationInfo* info, const std::atomic<bool>* stop) {
  const std::string context;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "MoveFilesFromSsdToHdd") << "type=" << StreamTypeToName(type);
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromSsdToHdd")
        << "Start checking " << StreamTypeToName(type) << " TZR files on SSD";
  }
  const int64_t started = SteadyMillis();
  const auto storage = StorageManager::GetInstance();
  VolumeInfo* ssd = storage->GetVolume("vol-ssd");
  if (ssd == nullptr || ssd->tag != "vol-ssd") {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveFilesFromSsdToHdd") << "No SSD drive";
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "MoveFilesFromSsdToHdd");
    return;
  }
  // Files this call gave up (their copy or row change failed): not fetched
  // again in this call, so a file that keeps failing cannot hold it.
  std::set<std::string> given_up;
  // Matches of the last refill query, for the migration's total.
  uint64_t count = 0;
  while (true) {
    if (stop != nullptr && stop->load()) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveFilesFromSsdToHdd")
          << "The program is shut down, SSD-to-HDD migration is not finished";
      break;
    }
    if (info == nullptr) {
      int64_t space_to_recycle = 0;
      int64_t space_to_free = 0;
      if (!storage->CheckDiskSpace(*ssd, 0, space_to_recycle, space_to_free)) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveFilesFromSsdToHdd")
            << "Couldn't check disk space on '" << ssd->tag << "', recycling is not possible";
        return;
      }
      if (space_to_recycle == 0) {
        KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromSsdToHdd")
            << "Enough free disk space on " << ssd->video_path << ". No need to move files";
        break;
      }
    }
    FileInfoEx file;
    bool error = false;
    if (GetSsdFileForMoveToHdd(file, type, info != nullptr ? &count : nullptr, error, context, info == nullptr,
                               &given_up)) {
      if (info != nullptr && !info->counted) {
        info->total = info->moved + static_cast<int64_t>(count);
      }
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromSsdToHdd") << "Moving file to HDD: " << file.path;
      FileInfoEx moving = file;
      if (MoveOneFileToHdd(moving, info)) break;
      if (moving.path == file.path) given_up.insert(file.file_id);
      continue;
    }
    if (info != nullptr) info->failed = error;
    if (!error) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromSsdToHdd") << "No more files on SSD to move to HDD";
      if (info != nullptr && !info->counted) {
        info->total = info->moved + static_cast<int64_t>(count);
      }
    } else {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveFilesFromSsdToHdd")
          << "FAILED! Failed to get SSD file for move to HDD, retrying...";
    }
    db_->Commit();
    break;
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromSsdToHdd")
        << "Checking SSD done in " << SteadyMillis() - started << " ms";
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "MoveFilesFromSsdToHdd");
}

void FileManager::MoveFilesFromDataToHdd(MigrationInfo* info, const std::atomic<bool>* stop) {
  const std::string context;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "MoveFilesFromDataToHdd");
  if (info == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveFilesFromDataToHdd") << "FAILED! migration_info is null";
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "MoveFilesFromDataToHdd");
    return;
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromDataToHdd")
        << "Start migrating recording files from /data to HDD";
  }
  const int64_t started = SteadyMillis();
  ClearDataMoveList();
  VolumeInfo* data = StorageManager::GetInstance()->GetVolume("vol-data");
  if (data == nullptr || data->tag != "vol-data") {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromDataToHdd") << "No /data volume, nothing to migrate";
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "MoveFilesFromDataToHdd");
    return;
  }
  for (StreamType type : {StreamType::ROTATING, StreamType::SAVED_THUMBNAILS}) {
    if (type == StreamType::SAVED_THUMBNAILS && info->failed) break;
    std::set<std::string> given_up;
    while (true) {
      if (stop != nullptr && stop->load()) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "MoveFilesFromDataToHdd")
            << "The program is shut down, /data-to-HDD migration is not finished";
        return;
      }
      FileInfoEx file;
      uint64_t count = 0;
      bool error = false;
      if (GetDataFileForMoveToHdd(file, type, &count, error, context, true, &given_up)) {
        KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromDataToHdd")
            << "Moving locked /data file to HDD: " << file.path;
        FileInfoEx moving = file;
        if (MoveOneFileToHdd(moving, info)) break;
        if (moving.path == file.path) given_up.insert(file.file_id);
        continue;
      }
      info->failed = info->failed || error;
      if (error) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveFilesFromDataToHdd")
            << "FAILED! Failed to get locked /data file for move to HDD, retrying...";
      } else {
        KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromDataToHdd")
            << "No more locked " << StreamTypeToName(type) << " files on /data to move to HDD";
      }
      break;
    }
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFilesFromDataToHdd")
        << "Migrating /data files done in " << SteadyMillis() - started << " ms";
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "MoveFilesFromDataToHdd");
}

}  // namespace qv
