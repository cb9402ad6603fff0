// FileManager: cutting one interval out of a recording file and keeping
// its row consistent with what is left. Runs on heavy-task threads under
// the MAC's mutex of content deletion.
#include <chrono>
#include <string>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/snapshothelper.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace {

// Durations of log lines only: the monotonic clock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Ts(int64_t millis) { return TimeMillisToString(millis, true, true); }

}  // namespace

// Order, and why: the exclusive file lock is held from before the backup to
// after the row update, so no reader or appender of this or another process
// sees a half-cut file or a row that does not match it; a damaged file is
// handed to recovery only after the lock is released, as recovery locks it
// itself.
bool FileManager::DeleteContentFromFile(FileInfoEx& file, int64_t a, int64_t b, bool fill_with_zeroes,
                                        const std::string& context, const std::string& kind) {
  const char* kOperation = "DeleteContentFromFile";
  const int64_t t0 = SteadyMillis();
  KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", kOperation)
      << "Delete content from file=" << file.path << " id=" << file.file_id << " deletion_type=" << kind
      << ", start=" << Ts(a) << ", end=" << Ts(b);
  // The path comes from the database: only a recording path of a volume is
  // rewritten.
  if (StorageManager::GetInstance()->GetVolumeOfRecordingPath(file.path) == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
        << "FAILED! Refused path of file id=" << file.file_id << ": " << file.path;
    return false;
  }
  IPCFileLock lock(file.path, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation) << "IPCFileLock timed out: " << file.path;
    return false;
  }
  const int64_t t1 = SteadyMillis();

  if (file.type == StreamType::THUMBNAILS) {
    if (db_->RemoveSnapshotInterval(file.file_id, static_cast<uint64_t>(a), static_cast<uint64_t>(b)) !=
        DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "FAILED! Could not delete snapshots for interval, file.id=" << file.file_id << " start=" << Ts(a)
          << " end=" << Ts(b);
    }
    if (!SnapshotHelper::RemoveSnapshotsUnderLock(file.path, a, b)) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "Could not remove saved thumbnail: file.id=" << file.file_id;
    }
  } else {
    BackupFile(file.path, context);
    const int32_t err = kwel::mediaformats::TZRFileDeleteContent(file.path, a, b, fill_with_zeroes);
    CheckFileAfterContentDeletion(file.path, file.file_id, context);
    if (err != 0) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_FS, context, "", kOperation)
          << "Failed to delete content from file=" << file.path << " id=" << file.file_id << ", start=" << Ts(a)
          << ", end=" << Ts(b) << ", err=" << err;
      lock.Unlock();
      RecoverFile(file);
      return false;
    }
  }

  int64_t new_start = file.start;
  int64_t new_end = file.end;
  if (a <= file.start && file.start <= b) {
    new_start = b;
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Update db needed for start";
  }
  if (a <= file.end && file.end <= b) {
    new_end = a;
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Update db needed for end";
  }
  const bool start_moved = new_start != file.start;
  const bool end_moved = new_end != file.end;
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "file.id=" << file.file_id << " old=[" << Ts(file.start) << ", " << Ts(file.end) << "] new=["
      << Ts(new_start) << ", " << Ts(new_end) << "], del=[" << Ts(a) << ", " << Ts(b) << "], upd="
      << (start_moved ? "S" : "-") << (end_moved ? "E" : "-");
  if (start_moved || end_moved) {
    const FileInfo row{file.path, file.file_id, file.size};
    if (db_->UpdateFileTs(static_cast<uint64_t>(new_start), static_cast<uint64_t>(new_end), row) !=
        DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "Failed to update db for file.id=" << file.file_id << " with [" << new_start << ", " << new_end
          << "], old value [" << file.start << ", " << file.end << "]";
    }
    file.start = new_start;
    file.end = new_end;
  }
  const int64_t t2 = SteadyMillis();
  lock.Unlock();
  const int64_t t3 = SteadyMillis();
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "Successfully deleted content from a file, file.id=" << file.file_id << " lock=" << t1 - t0
      << "ms, tzr=" << t2 - t0 << "ms, total=" << t3 - t0 << "ms";
  return true;
}

}  // namespace qv
