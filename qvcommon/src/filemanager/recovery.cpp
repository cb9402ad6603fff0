// FileManager: file recovery. Repair of damaged files and of rows whose size
// or times are missing or behind the frames (RecoverFile,
// RecoverFileTimestamps, RecoverFileRecord, ReconcileFileEnd), and,
// during the start-up synchronisation, the fate of a file found on disk
// without a row (RecoverFileToDB and its two outcomes, RecoverToRecording
// and RecoverFileToPool) or of an unusable item (CleanupCorruptedFile).
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/recordingfilepath.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/snapshothelper.h"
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

// File names the synchronisation accepts. The searches are not anchored, so
// a prefix such as "old_" before an accepted name is accepted too.
const std::regex& SavedThumbnailsPattern() {
  // Built once on first use, since compiling a regex for each file of a scan is costly, and C++
  // makes that first initialisation thread-safe. A name such as savedthumbnails_1700000000000.tzr
  // matches; one with 12 digits does not.
  static const std::regex pattern("savedthumbnails_([0-9]{13})(.tzr)", std::regex::ECMAScript);
  return pattern;
}
// The one form the recorder also checks stream names against.
const std::regex& RecordingPattern() { return RecordingFileNamePattern(); }

// The result goes into log lines and decides nothing, which matters because system_clock follows
// changes of the wall clock.
int64_t MillisSince(std::chrono::system_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0).count();
}

// Gives the category and the number, for example generic:5 for an I/O error on Linux. Callers that
// also want the wording append error.message() themselves.
std::string ErrorCodeText(const std::error_code& error) {
  return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

// Files of these types are described by snapshot rows as well as by their file row, so recovery
// has to rebuild both and needs a schema that has the snapshots table.
bool IsSnapshotType(StreamType type) { return type == StreamType::THUMBNAILS || type == StreamType::SAVED_THUMBNAILS; }

// No file at the path; any other failure of a status query says nothing of
// the file.
bool IsAbsent(const std::error_code& error) {
  // not_a_directory counts too: when a parent in the path is a plain file, nothing can exist below
  // it. Errors such as a refused permission or a failed read give false, and the callers then keep
  // the file and its row.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace

// Answers through saved, while the return value says whether the caller may go on. It is false
// only for a lost database connection. After any other query error it returns true with saved set
// to true, so a doubtful row is treated like a saved one and its file is not recycled.
bool FileManager::IsRowSaved(const std::string& file_id, bool& saved, const char* operation) {
  const std::string context;
  uint64_t start = 0;
  uint64_t end = 0;
  saved = false;
  // The query also delivers the start and end of the row; they are needed for the call and dropped
  // afterwards.
  const DbError queried = db_->QueryFileStartEnd(file_id, start, end, saved, context);
  if (queried == DbError::SUCCESS) return true;
  KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", operation)
      << "Could not tell whether a saved recording holds the row, id=" << file_id
      << ", error: " << Db::ErrorToString(queried) << ", keeping it";
  // Set before the return on both error paths, so even a caller that looked at saved after a false
  // return would read the cautious answer.
  saved = true;
  return queried != DbError::CONNECTION_FAILED;
}

// Changes nothing on disk or in the database. It is the common exit for failures that do not prove
// damage, where a later read may still succeed.
void FileManager::LogUnreadKept(const FileInfoEx& file, const ReadFailure& failure, const char* operation) {
  KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, std::string(), "", operation)
      << "Could not read the file, id=" << file.file_id << ", path=" << file.path << ", error=" << failure.text
      << ", the file and its row stay as they are for the next try";
}

// Last gate before a damaged file is recycled. The file goes only if the failure proves damage,
// the row is not locked and the database does not report it as saved. Returns 1 when the
// connection was lost and the question has to be asked again, otherwise 0, also when the file was
// kept. Whether it really went is told through recycled, which may be null.
int32_t FileManager::RecycleDamaged(const FileInfoEx& file, const ReadFailure& failure, const char* operation,
                                    bool* recycled) {
  const std::string context;
  // Cleared before the first return, so a caller that passes the pointer reads false on each path
  // that keeps the file.
  if (recycled != nullptr) *recycled = false;
  if (!failure.ProvesDamage()) {
    LogUnreadKept(file, failure, operation);
    return 0;
  }
  // Recycling takes unlocked files only: a saved recording keeps its file,
  // damaged or not.
  bool locked = file.locked;
  // A row already marked locked needs no query. Otherwise the query overwrites the local flag,
  // because file.locked alone does not settle whether a saved recording holds the row.
  if (!locked && !IsRowSaved(file.file_id, locked, operation)) return 1;
  if (locked) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", operation)
        << "The file of a saved recording has no readable range, id=" << file.file_id << ", path=" << file.path
        << ", error=" << failure.text << ", keeping the file and its row";
    return 0;
  }
  KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", operation)
      << "The file has no readable range, id=" << file.file_id << ", path=" << file.path << ", start=" << file.start
      << " end=" << file.end << ", error=" << failure.text << ", recycling";
  // A failed recycling is not an error of this method: it still returns 0, and the caller sees the
  // failure as recycled being false.
  const bool gone = RecycleFile(file, context);
  if (recycled != nullptr) *recycled = gone;
  return 0;
}

// Repairs the file in place under the lock and then writes the end time the repair found to the
// row; the start stays as it was. When the repair fails, the file is read once more and recycled
// only if that reading proves damage too.
void FileManager::RecoverFile(const FileInfoEx& file) {
  const std::string context;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "RecoverFile") << "file.id=" << file.file_id << " file.path=" << file.path;
  // Done before the lock and the repair, so a row whose path lies on no known volume cannot lead
  // to a change of the file it names.
  if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path) == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFile") << "Volume not found for path=" << file.path;
    return;
  }
  const auto t0 = std::chrono::system_clock::now();
  kwel::mediaformats::last_partition_info_t info;
  info._offset = -1;
  info._size = -1;
  int32_t result = 0;
  {
    // The lock covers both the test read and the repair, so no other user of the lock can change
    // the file between them. The block ends before the database work, and a file that stays locked
    // for the whole wait is left untouched.
    IPCFileLock lock(file.path, false);
    if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFile") << "IPCFileLock timed out: " << file.path;
      return;
    }
    // An append reports a failed read as damage too, and a repair that
    // cannot read the file would cut away all it could not read: the file
    // is repaired only when it reads, or reads as damaged.
    ReadFailure unread;
    int64_t first = 0;
    int64_t last = 0;
    // The last-but-one argument is false because the lock is already held here; the read made
    // after this block passes true. A file that reads well passes this test and is still repaired.
    if (!GetStartEndTimestamps(file.path, first, last, false, &unread) && !unread.ProvesDamage()) {
      LogUnreadKept(file, unread, "RecoverFile");
      return;
    }
    result = kwel::mediaformats::TZRFileRecover(file.path, &info);
  }
  if (result != 0) {
    ReadFailure failure{result, ContainerFailureText(result)};
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFile") << "TZRFileRecover failed with error=" << failure.text;
    // The repair reads a failed read as a damaged record too: what the file
    // is is read again before it can go.
    int64_t first = 0;
    int64_t last = 0;
    // The order of the two conditions matters. If the repair failure proves no damage, the file is
    // not read again and RecycleDamaged merely logs and keeps it. If it does, the new read
    // replaces failure with its own finding, and RecycleDamaged judges by that one.
    if (failure.ProvesDamage() && GetStartEndTimestamps(file.path, first, last, true, &failure)) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFile")
          << "The file reads after all, id=" << file.file_id << ", path=" << file.path << ", keeping it";
    } else {
      RecycleDamaged(file, failure, "RecoverFile", nullptr);
    }
  } else {
    const FileInfo row{file.path, file.file_id, file.size};
    // The repair rebuilds the last partition, so the end of the recording may have moved and the
    // end in the row may no longer fit the file.
    const DbError updated = db_->UpdateFileEndTs(static_cast<uint64_t>(info._videoWallClockEndMillis), row, context);
    if (updated != DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFile")
          << "Failed to update file end ts after recovery error: " << Db::ErrorToString(updated);
    }
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecoverFile")
      << "TZR Recover done. Execution time: " << MillisSince(t0) << " ms";
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "RecoverFile") << "file.id=" << file.file_id;
}

// Takes both times from the file and writes them to the row. Without a plausible range the file is
// recycled if recycle_on_failure is set and the failure proves damage; with the flag unset it is
// just logged. Returns 1 if the database connection was lost and the call should be repeated,
// otherwise 0, even when nothing could be corrected.
int32_t FileManager::RecoverFileTimestamps(const FileInfoEx& file, bool recycle_on_failure, bool* recycled) {
  const std::string context;
  if (recycled != nullptr) *recycled = false;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "RecoverFileTimestamps")
      << "file.id=" << file.file_id << " file.path=" << file.path;
  const auto t0 = std::chrono::system_clock::now();
  int64_t start = 0;
  int64_t end = 0;
  ReadFailure failure;
  if (!GetStartEndTimestamps(file.path, start, end, true, &failure)) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileTimestamps") << "GetStartEndTimestamps failed";
    // A failed read may have filled in one of the two values. Zeroing both keeps such a leftover
    // from reaching the row, and the code below relies on 0 to 0 not being a valid range.
    start = 0;
    end = 0;
  } else if (!IsValidTimeRange(start, end)) {
    // Read, and no plausible range: the content is what is wrong.
    failure = {kwel::errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, "times out of range"};
  }
  if (IsValidTimeRange(start, end)) {
    const FileInfo row{file.path, file.file_id, file.size};
    const DbError result = db_->UpdateFileTs(static_cast<uint64_t>(start), static_cast<uint64_t>(end), row);
    // A lost connection says nothing about this row, so it is reported for another try. Any other
    // database error is logged and the method still returns 0, since repeating it at once would
    // not help.
    if (result == DbError::CONNECTION_FAILED) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileTimestamps")
          << "Failed to update file timespamps after recovery, error: " << Db::ErrorToString(result);
      return 1;
    }
    if (result != DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFileTimestamps")
          << "Failed to update file timestamps after recovery, error: " << Db::ErrorToString(result)
          << ", leaving it as is";
    }
  } else if (recycle_on_failure) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileTimestamps")
        << "GetStartEndTimestamps failed, start=" << start << " end=" << end
        << (failure.ProvesDamage() ? ", recycling" : ", not recycling");
    // Only the value 1, the lost connection, is passed on. A file that was kept counts as dealt
    // with.
    if (RecycleDamaged(file, failure, "RecoverFileTimestamps", recycled) == 1) return 1;
  } else {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileTimestamps")
        << "GetStartEndTimestamps failed, start=" << start << " end=" << end << ", recycle suppressed by caller";
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecoverFileTimestamps")
      << "TZR timestamp recovery done, start=" << start << " end=" << end << " file_id=" << file.file_id
      << " file=" << file.path << " Execution time: " << MillisSince(t0) << " ms";
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "RecoverFileTimestamps") << "file.id=" << file.file_id;
  return 0;
}

// Brings the end in the row into line with the last frame that can be read; the start is left
// alone. With repair set, a file that proves damaged is first repaired under the same lock. With
// recycle_unreadable set, one that still cannot be read goes to RecycleDamaged. Returns 1 for a
// lost database connection, otherwise 0.
int32_t FileManager::ReconcileFileEnd(const FileInfoEx& file, bool repair, bool recycle_unreadable, bool* recycled) {
  const std::string context;
  const char* kOperation = "ReconcileFileEnd";
  if (recycled != nullptr) *recycled = false;
  int64_t first = 0;
  int64_t last = 0;
  bool readable = false;
  bool repaired = false;
  ReadFailure failure;
  {
    IPCFileLock lock(file.path, false);
    if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
      // Another program has the file: it stays as it is until the next sync.
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "IPCFileLock timed out: " << file.path << ", leaving the row as it is";
      // The caller sees 0 and recycled as false, the same as for a file that needed no change.
      return 0;
    }
    // Read with the lock already held, hence false. The outcome in failure decides whether a
    // repair may be tried at all.
    readable = GetStartEndTimestamps(file.path, first, last, false, &failure);
    // Only a file whose content was read and found torn is repaired: a
    // repair that met a failing read would cut away what it could not read.
    if (!readable && repair && failure.ProvesDamage()) {
      // A torn tail (zeroes, or older content where the last writes never
      // reached the disk): keep the partitions that read and rebuild the last
      // one from the frames it really holds.
      kwel::mediaformats::last_partition_info_t info;
      info._offset = -1;
      info._size = -1;
      const int32_t result = kwel::mediaformats::TZRFileRecover(file.path, &info);
      // Wraps the repair code so that it can be judged by the same ProvesDamage test as a failed
      // read. The text is built only for a non-zero code.
      const ReadFailure repair_failure{result, result == 0 ? std::string() : ContainerFailureText(result)};
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "No readable range, id=" << file.file_id << ", path=" << file.path << ", recovered with result=" << result;
      repaired = result == 0;
      // After a repair that failed on damaged content the file is read again as well, and this
      // second read decides what happens to it. A repair that failed for another reason proves
      // nothing about the content, so its own failure replaces the earlier finding of damage and
      // the file is kept.
      if (repaired || repair_failure.ProvesDamage()) {
        readable = GetStartEndTimestamps(file.path, first, last, false, &failure);
      } else {
        failure = repair_failure;  // the repair could not read or write the file
      }
    }
  }
  if (!readable && !recycle_unreadable) {
    // Proven damage passes silently here, because the caller asked for such files not to be
    // recycled.
    if (!failure.ProvesDamage()) LogUnreadKept(file, failure, kOperation);
    return 0;
  }
  // RecycleDamaged tests the failure again, so a file that merely could not be read is kept even
  // with recycle_unreadable set.
  if (!readable) return RecycleDamaged(file, failure, kOperation, recycled);
  // An end the next sync would take for an invalid range must not reach the
  // row: that sync recycles a file with invalid times.
  if (last == file.end || !IsValidTimeRange(file.start, last)) return 0;
  const FileInfo row{file.path, file.file_id, file.size};
  const DbError result = db_->UpdateFileEndTs(static_cast<uint64_t>(last), row, context);
  // The file itself is already in order at this point, so another call has just the row left to
  // correct.
  if (result == DbError::CONNECTION_FAILED) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Failed to update the end, id=" << file.file_id << ", path=" << file.path
        << ", error: " << Db::ErrorToString(result);
    return 1;
  }
  if (result != DbError::SUCCESS) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Failed to update the end, id=" << file.file_id << ", path=" << file.path
        << ", error: " << Db::ErrorToString(result) << ", leaving it as is";
    return 0;
  }
  // Equal ends have returned above, so the else branch means last is smaller. A row ending at
  // 1700000005000 with a last frame at 1700000009000 is extended by 4000 ms; with a last frame at
  // 1700000003000 it moves back by 2000 ms.
  if (last > file.end) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Record ends before the file's last frame, id=" << file.file_id << ", path=" << file.path
        << ", end=" << file.end << " extended to end=" << last;
  } else {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Record ends after the file's last intact frame, id=" << file.file_id << ", path=" << file.path
        << ", end=" << file.end << " moved back to end=" << last << (repaired ? " after recovery" : "");
  }
  return 0;
}

// Completes a row in two steps: a size of 0 is taken from the file system, then an invalid time
// range is handed to RecoverFileTimestamps. A row with a size starts at the second step, and one
// with both in order is left without any access to the file.
void FileManager::RecoverFileRecord(const FileInfoEx& file) {
  const std::string context;
  if (file.size == 0) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecoverFileRecord") << "Invalid file size (size=0), recovering";
    std::error_code error;
    // The overload with an error code does not throw, so one bad path cannot break off the work on
    // other rows.
    const uintmax_t size = fs::file_size(file.path, error);
    if (error && !IsAbsent(error)) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileRecord")
          << "Could not read the size of id=" << file.file_id << ", file=" << file.path
          << ", error=" << ErrorCodeText(error) << " " << error.message() << ", keeping the file and its row";
      return;
    }
    // Other errors have returned above, so an error here means that no file exists at the path.
    if (error) {
      // The row names a path that is no file: the row goes, and the path is
      // unlinked only where a recording file may lie.
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileRecord")
          << "Invalid tzr file (unknown size): id=" << file.file_id << ", file=" << file.path
          << ", error=" << ErrorCodeText(error) << ", removing";
      // Tested before both removals: for a path on no known volume neither the unlink nor the
      // deletion of the row is carried out.
      if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path) == nullptr) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFileRecord") << "Volume not found for path=" << file.path;
        return;
      }
      UnlinkFile(file.path, true, context);
      // If this deletion fails, the row keeps its size of 0, so a later pass over it takes the
      // same branch and tries again.
      if (db_->DeleteFile(file.file_id, context) != DbError::SUCCESS) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileRecord")
            << "Failed to delete file record: id=" << file.file_id << ", file=" << file.path;
      }
      return;
    }
    // The actual length is stored: a row with size 0 for a file of 1048576 bytes gets 1048576.
    const DbError result = db_->UpdateFileSize(static_cast<uint64_t>(size), file.file_id, context);
    if (result == DbError::CONNECTION_FAILED) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileRecord")
          << "Could not update filesize in db because of connection failure, " << file.path
          << ", keeping the record as is";
    } else if (result != DbError::SUCCESS) {
      // A readable file and its row stay: the next sync tries again.
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileRecord")
          << "Could not update filesize in db (err=" << Db::ErrorToString(result) << "), " << file.path
          << ", keeping the record as is";
      return;
    }
  }
  if (IsValidTimeRange(file.start, file.end)) {
    return;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "RecoverFileRecord")
      << "Invalid file timestamps, start=" << file.start << " end=" << file.end << " , recovering";
  // The flag allows a file proven damaged to be recycled. The returned code is not used, so a lost
  // connection here leaves the row as it is.
  RecoverFileTimestamps(file, true);
}

// Row and file are removed independently: a failed deletion of the row does not keep the file from
// being unlinked. With remove_file false, or for an item not seen on disk, at most the row goes.
void FileManager::CleanupCorruptedFile(const FsDbSyncRecord& item, const std::string& path, bool remove_file) {
  const std::string context;
  if (item.has_path && db_->DeleteFile(item.file_id, context) != DbError::SUCCESS) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "CleanupCorruptedFile")
        << "Failed to remove corrupted file record in DB: " << item.file_id;
  }
  if (item.seen_on_disk && remove_file) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "CleanupCorruptedFile") << "Removing corrupt file from FS: " << path;
    UnlinkFile(path, true, context);
  }
}

// Turns a file without a usable row into an empty pool file, or removes it where that is not
// possible. Returns 0 for both outcomes and describes which one in result. It returns 4 if the
// volume or its free space cannot be determined, in which case the file is untouched, and the
// database error if the new row cannot be created. sync may be null.
int32_t FileManager::RecoverFileToPool(const std::string& path, int64_t size, FsDbSyncInfo* sync,
                                       std::string& result) {
  const std::string context;
  const auto storage = StorageManager::GetInstance();
  VolumeInfo* volume = storage->GetVolumeByPath(path);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFileToPool") << "Volume not found for path=" << path;
    return 4;
  }
  // Supplies the target path for the move and, once the file is there and cleared, the values of
  // its new row.
  FileInfo pool = MakePoolFile(volume->video_path);
  // No file is returned to the pool on an SSD volume, so the space check and the move are skipped.
  if (volume->is_ssd) {
    UnlinkFile(path, true, context);
    result = "ssd, removed";
  } else {
    int64_t space_to_recycle = 0;
    int64_t space_to_free = 0;
    if (!storage->CheckDiskSpace(*volume, 0, space_to_recycle, space_to_free)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "RecoverFileToPool")
          << "Couldn't check disk space, recover is not possible";
      return 4;
    }
    // Any positive value is enough: a volume that still has to free space gains more from losing
    // this file than from keeping it as a pool file.
    if (space_to_free > 0) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "RecoverFileToPool")
          << "Not enough disk space (space_to_free=" << space_to_free << ") to recover " << path << ", removing";
      UnlinkFile(path, true, context);
      result = "no free space, removed";
    } else if (!MoveFile(path, pool.path, context)) {
      // MoveFile does not replace an existing destination. After a failed move the file still lies
      // at its old path, so that is the one to unlink.
      UnlinkFile(path, true, context);
      result = "failed to move, removed";
    } else {
      // Cleared after the move and before the row is created, so no row ever offers a pool file
      // that still holds the former recording.
      const int32_t cleared = ClearFileContent(pool.path);
      if (cleared != 0) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverFileToPool")
            << "Failed to clear file: " << pool.path << " error: " << cleared << ", removing";
        // The move has succeeded by now, so the file has to be removed under its new path.
        UnlinkFile(pool.path, true, context);
        result = "failed to clear, removed";
      } else {
        // The size measured before clearing is still right, because clearing keeps the blocks of
        // the file.
        const DbError created = db_->CreateNewFile(pool, static_cast<uint64_t>(size), context);
        if (created != DbError::SUCCESS) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "RecoverFileToPool")
              << "Failed to create new file entry for moved file, err: " << Db::ErrorToString(created);
          return static_cast<int32_t>(created);
        }
        result = "restored to pool";
        if (sync != nullptr) ++sync->restored_to_pool;
        // Leaves before the counter below, which is meant for the branches that unlinked the file.
        return 0;
      }
    }
  }
  if (sync != nullptr) ++sync->removed_files;
  return 0;
}

// Creates the file row first, because the snapshot rows refer to its id, and then restores the
// snapshots for thumbnail types. Returns 0 on success, 1 if the times of saved thumbnails could
// not be written for lack of a connection, and otherwise the error of the step that failed. sync
// may be null.
int32_t FileManager::RecoverToRecording(const std::string& path, int64_t start, int64_t end, const std::string& mac,
                                        const std::string& camera_id, StreamChannel channel, StreamType type,
                                        int64_t size, FsDbSyncInfo* sync, std::string& result) {
  const std::string context;
  const bool saved = type == StreamType::SAVED_THUMBNAILS;
  const fs::path file_path(path);
  RecoveredFileRecord row;
  row.file_id = NewFileId();
  row.file_name = file_path.filename().string();
  row.folder = file_path.parent_path().string();
  row.camera_id = camera_id;
  row.mac = mac;
  // Saved thumbnails are locked from the start, which keeps RecycleDamaged from recycling them.
  row.locked = saved;
  row.size = static_cast<uint64_t>(size);
  row.type = type;
  row.channel = channel;
  // Saved thumbnails get placeholder times until their snapshot rows exist.
  row.start = saved ? 0 : static_cast<uint64_t>(start);
  row.end = saved ? 0 : static_cast<uint64_t>(end);
  const DbError created = db_->CreateRecoveredFile(row);
  if (created != DbError::SUCCESS) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverToRecording")
        << "Invalid tzr file (create record failed): " << path << ", removing";
    return static_cast<int32_t>(created);
  }
  int count = 0;
  if (IsSnapshotType(type)) {
    // Commits the file row before snapshot rows are restored under its id.
    db_->Commit();
    const int restored = SnapshotHelper::RestoreTableFrom(db_, path, mac, row.file_id, saved, count);
    if (restored != 0) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverToRecording")
          << "Failed to recover (recover rows failed): " << path
          << ", err=" << Db::ErrorToString(static_cast<DbError>(restored));
      return restored;
    }
    if (saved) {
      const FileInfo file{path, row.file_id, size};
      // Replaces the placeholder times now that the snapshot rows exist. If the work stops before
      // this point, the row still says 0 to 0, which shows that it is incomplete.
      const DbError updated = db_->UpdateFileTs(static_cast<uint64_t>(start), static_cast<uint64_t>(end), file);
      if (updated == DbError::SUCCESS) {
        db_->Commit();
      } else if (updated == DbError::CONNECTION_FAILED) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverToRecording")
            << "Failed to clear sentinel ts: " << path << ", retrying";
        // Tells RecoverFileToDB to return at once instead of moving a file with a valid row into
        // the pool.
        return 1;
      } else {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "RecoverToRecording")
            << "Failed to clear sentinel ts: " << path << ", err=" << Db::ErrorToString(updated)
            << ". FsDbSync will retry.";
      }
    }
  }
  result = "restored";
  if (sync != nullptr) {
    // count was filled in by RestoreTableFrom and stays 0 for ordinary recordings.
    sync->restored_snapshots += count;
    ++sync->restored_to_rec;
  }
  return 0;
}

namespace {
const char kUnreadResult[] = "unreadable, left for the next sync";
}  // namespace

// Decides by path, name and content what becomes of a file that has no row. Pool files go back to
// the pool, files with a valid name and range become recordings, if need be after a repair, and
// damaged ones are pooled. Files that cannot be read or locked stay. Returns 0 when the file is
// settled for this sync, even if it was left alone; other values come from the two recovery
// methods.
int32_t FileManager::RecoverFileToDB(const std::string& path, FsDbSyncInfo* sync, std::string& result) {
  const std::string context;
  std::error_code error;
  const uintmax_t file_size = fs::file_size(path, error);
  if (error && !IsAbsent(error)) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "RecoverFileToDB")
        << "Could not read the size of " << path << ", error=" << ErrorCodeText(error) << " " << error.message()
        << ", leaving it for the next sync";
    result = kUnreadResult;
    return 0;
  }
  if (error) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "RecoverFileToDB")
        << "Invalid tzr file (unknown size): " << path << ", error=" << ErrorCodeText(error) << ", removing";
    UnlinkFile(path, true, context);
    result = "invalid size, removed";
    if (sync != nullptr) ++sync->removed_files;
    return 0;
  }
  const auto size = static_cast<int64_t>(file_size);
  // Tested before the name, so a pool file needs no recording name. The text may stand anywhere in
  // the path, as in /mnt/a/video/pool/x.tzr.
  if (path.find("/video/pool") != std::string::npos) {
    return RecoverFileToPool(path, size, sync, result);
  }

  const std::string name = fs::path(path).filename().string();
  std::string mac;
  std::string camera_id;
  StreamChannel channel = StreamChannel::INVALID;
  StreamType type = StreamType::UNDEFINED;
  std::smatch match;
  // A name with this beginning is not tried against the recording pattern: savedthumbnails_123.tzr
  // has too few digits and is removed.
  if (name.rfind("savedthumbnails", 0) == 0) {
    if (!std::regex_search(name, match, SavedThumbnailsPattern())) {
      UnlinkFile(path, true, context);
      result = "invalid thumbnail name, removed";
      if (sync != nullptr) ++sync->removed_files;
      return 0;
    }
    // The name carries no MAC, so mac, camera_id and channel keep their initial values for these
    // files.
    type = StreamType::SAVED_THUMBNAILS;
  } else if (std::regex_search(name, match, RecordingPattern())) {
    // The stream name may spell the MAC in the other letter case: the file
    // goes back to its camera, and its row carries the camera's MAC.
    const auto [found_id, found_mac] = CameraMacMap::GetInstance().FindCamera(match[1].str());
    camera_id = found_id;
    // For an unknown camera the spelling from the file name is all there is, so the row gets that.
    mac = camera_id.empty() ? match[1].str() : found_mac;
    if (camera_id.empty()) {
      if (!Db::GetSchemaInfo().recording_files_mac) {
        // Without a MAC column the row could not name its camera at all.
        const int32_t pooled = RecoverFileToPool(path, size, sync, result);
        // Puts the reason in front of the outcome, giving for example "missing camera, restored to
        // pool". On an error the text is left alone.
        if (pooled == 0) result = "missing camera, " + result;
        return pooled;
      }
      if (sync != nullptr) {
        {
          // The mutex belongs to sync and guards lost_macs, to which other workers of the same
          // synchronisation may add.
          std::lock_guard<std::mutex> lock(sync->mutex);
          sync->lost_macs.insert(mac);
        }
        ++sync->lost_camera_files;
      }
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "RecoverFileToDB")
          << "Camera mac=" << mac << " not found, will restore " << name << " with no cameraId";
    }
    channel = ParseStreamChannel(match[2].str());
    type = StreamTypeFromName(match[3].str());
  } else {
    // All three conditions must hold to keep the file: backups are switched on, the name fits the
    // backup pattern and it contains "backup". With backups switched off the same file is removed
    // as having an invalid name.
    if (FileManagerConfig::GetInstance()->backup_before_delete != 0 && MatchesBackupPattern(name) &&
        name.find("backup") != std::string::npos) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", "RecoverFileToDB")
          << "Backup file found:" << path << ", keeping";
      return 0;
    }
    UnlinkFile(path, true, context);
    result = "invalid name, removed";
    if (sync != nullptr) ++sync->removed_files;
    return 0;
  }

  // Decided before the content is read, so that without the table a snapshot file is neither
  // repaired nor pooled, but stays on disk and is counted as ignored.
  if (IsSnapshotType(type) && !Db::GetSchemaInfo().snapshots_table) {
    result = "invalid schema, ignored";
    if (sync != nullptr) ++sync->ignored_files;
    return 0;
  }
  // A file that could not be read (a failing disk, no descriptor left, the
  // lock of another program) is neither repaired nor pooled: it stays, and
  // the next sync reads it again.
  const auto left_unread = [&](const ReadFailure& failure) {
    // LogUnreadKept expects a row, so one holding just the path is made up for the log line.
    FileInfoEx file;
    file.path = path;
    LogUnreadKept(file, failure, "RecoverFileToDB");
    result = failure.result == kwel::errors::MEDIAFORMATS_ERR_FILE_LOCKED ? "locked, left for the next sync"
                                                                           : kUnreadResult;
    return 0;
  };
  int64_t start = 0;
  int64_t end = 0;
  ReadFailure failure;
  // No lock is held yet, hence true. A range that reads but is implausible is handled like proven
  // damage and goes on to the repair.
  const bool read = GetStartEndTimestamps(path, start, end, true, &failure);
  if (!read && !failure.ProvesDamage()) return left_unread(failure);
  bool good = read && IsValidTimeRange(start, end);
  if (good) {
    const int32_t r = RecoverToRecording(path, start, end, mac, camera_id, channel, type, size, sync, result);
    // These codes end the work with the file in place. Any other code falls through to the pool at
    // the end of the method, although the file itself is good.
    if (r == 0 || r == 1 || r == 2) return r;
  } else {
    // The repair changes the file: it runs under the exclusive lock, and a
    // file another process holds is left alone (not pooled) for the next
    // sync.
    IPCFileLock lock(path, false);
    if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "RecoverFileToDB")
          << "IPCFileLock timed out: " << path << ", leaving it for the next sync";
      result = "locked, left for the next sync";
      return 0;
    }
    kwel::mediaformats::last_partition_info_t info;
    info._offset = -1;
    info._size = -1;
    const int32_t repaired = kwel::mediaformats::TZRFileRecover(path, &info);
    const ReadFailure repair_failure{repaired, repaired == 0 ? std::string() : ContainerFailureText(repaired)};
    // As in ReconcileFileEnd, a repair that failed on damaged content is followed by another read,
    // and that read decides. Both happen while the lock is still held, hence the false argument.
    if (repaired == 0 || repair_failure.ProvesDamage()) {
      // Reset so that the values of the first read cannot be mistaken for the result of the
      // repair.
      start = 0;
      end = 0;
      const bool reread = GetStartEndTimestamps(path, start, end, false, &failure);
      if (!reread && !failure.ProvesDamage()) return left_unread(failure);
      good = reread && IsValidTimeRange(start, end);
    } else {
      return left_unread(repair_failure);  // the repair could not read or write the file
    }
    // Released before the rows are created or the file is moved, since the content is not repaired
    // any further.
    lock.Unlock();
    if (good) {
      const int32_t r = RecoverToRecording(path, start, end, mac, camera_id, channel, type, size, sync, result);
      if (r == 0) {
        result = "fixed ts, " + result;
        return 0;
      }
      // The same codes as for a file that was good at once; with any other the repaired file goes
      // to the pool.
      if (r == 1 || r == 2) return r;
    }
  }
  // Reached by files without a valid range after the repair and by those whose rows could not be
  // created. Both get the same prefix, for example "invalid ts, no free space, removed".
  const int32_t pooled = RecoverFileToPool(path, size, sync, result);
  if (pooled == 0) result = "invalid ts, " + result;
  return pooled;
}

}  // namespace qv
