// FileManager: what a content deletion may remove from one recording file
// around the saved recordings, and the debug backup and check that guard
// cutting. Runs on heavy-task threads under the MAC's mutex of content
// deletion.
#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/filemanagerconfig.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace fs = std::filesystem;

namespace {

// Paths backed up by this process, so that a file cut several times is
// copied once. Never destroyed: heavy-task threads may use it to the end.
struct BackupRegister {
  // Guards paths. BackupFile holds it for the lookup and for the insertion, but not during the
  // copy.
  std::mutex mutex;
  // Only the presence of a key counts; the stored bool is not read.
  std::map<std::string, bool> paths;
};

// The static is built on the first call, and only once even when several threads arrive together.
BackupRegister& Backups() {
  static BackupRegister* backups = new BackupRegister;
  return *backups;
}

std::string Ts(int64_t millis) { return TimeMillisToString(millis, true, true); }

}  // namespace

// Starts from the requested interval clamped to the file and lets each merged saved recording
// crop, split or empty it. The merge compares neighbours only, so saved must come in ascending
// order of start. With file [0, 1000], deletion [100, 900], tolerance 10 and saved [300, 400] and
// [415, 500], the widened recordings [290, 410] and [405, 510] merge to [290, 510], and out
// becomes [100, 290] and [510, 900]. Earlier content of out is replaced.
void FileManager::CreateDeletionIntervals(const FileInfoEx& file, const std::list<SavedRecordingInfo>& saved,
                                          int64_t delete_start, int64_t delete_end, int64_t tolerance,
                                          std::vector<TimeInterval>& out, const std::string& context) {
  const char* kOperation = "CreateDeletionIntervals";
  const TimeInterval calc{std::max(delete_start, file.start), std::min(file.end, delete_end)};
  // Recordings are picked against this wider interval because they are widened by the same
  // tolerance: with a deletion from 100 and tolerance 10, a recording ending at 95 lies outside
  // calc but protects up to 105.
  const TimeInterval ext{std::max(delete_start - tolerance, file.start), std::min(file.end, delete_end + tolerance)};
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
      << "file_id=" << file.file_id << " calc=[" << Ts(calc.first) << ", " << Ts(calc.second) << "], input=["
      << Ts(delete_start) << ", " << Ts(delete_end) << "]";

  // The saved recordings near the file, widened by the tolerance, merged
  // where they meet or overlap.
  std::vector<TimeInterval> merged;
  for (const auto& recording : saved) {
    const int64_t s = static_cast<int64_t>(recording.start);
    const int64_t e = static_cast<int64_t>(recording.end);
    if (IntervalsOverlap(s, e, ext.first, ext.second)) merged.emplace_back(s - tolerance, e + tolerance);
  }
  size_t count = merged.size();
  // After a merge i stays put, as the grown interval may reach the next one too. Writing i + 1 <
  // size() also copes with an empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < merged.size();) {
    if (merged[i + 1].first <= merged[i].second) {
      // The maximum matters when the next recording lies inside this one: [10, 90] and [20, 50]
      // must stay [10, 90].
      merged[i].second = std::max(merged[i].second, merged[i + 1].second);
      merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      --count;
    } else {
      ++i;
    }
  }
  if (!merged.empty()) {
    // Widening can push the outer ends past the file. In ascending order only the first start and
    // the last end can do so.
    merged.front().first = std::max(merged.front().first, file.start);
    merged.back().second = std::min(merged.back().second, file.end);
    for (const auto& [start, end] : merged) {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "Saved recordings after merge: [" << Ts(start) << ", " << Ts(end) << "]";
    }
  }

  out.assign(1, calc);
  for (const auto& [j, m] : merged) {
    // The recordings ascend, so only the last interval can still be touched; the ones before it
    // are finished.
    TimeInterval& last = out.back();
    const int64_t n = last.first;
    const int64_t o = last.second;
    // Tested against calc, not the last piece. Any other recording near the deletion would touch
    // this one and have been merged into it, so count is expected to be 1 here.
    if (j <= calc.first && m >= calc.second) {
      if (count > 1) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation) << "Incorrect size of saved_recordings, size=" << count;
      }
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "Nothing to delete [" << Ts(calc.first) << ", " << Ts(calc.second) << "] by [" << Ts(j) << ", " << Ts(m)
          << "]";
      out.clear();
      return;
    }
    if (j <= n && m < o) {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "Crop deletion interval front [" << Ts(n) << ", " << Ts(o) << "] by [" << Ts(j) << ", " << Ts(m) << "]";
      // [100, 200] with a recording [90, 120] leaves [120, 200].
      last.first = m;
    } else if (j <= n && m >= o && j != n) {
      // Once a recording has been handled, the next one starts strictly after the start of the
      // last interval, so ordered input does not get here. The interval is left unchanged.
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
          << "Something wrong with splitting intervals, it=[" << j << ", " << m << "], last_del=[" << n << ", " << o
          << "]";
    } else if (j > n && o > m) {
      // A saved recording that reaches the file's end (its end clamped to
      // it) leaves no piece behind it: splitting at o = m would cut the
      // instant o, which the saved recording keeps.
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "Split deletion interval [" << Ts(n) << ", " << Ts(o) << "] by [" << Ts(j) << ", " << Ts(m) << "]";
      // Must come before emplace_back, which may reallocate out and invalidate last; n and o are
      // copies for the same reason. [100, 200] with [130, 150] becomes [100, 130] and [150, 200].
      last.second = j;
      out.emplace_back(m, o);
    } else {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "Crop deletion interval back [" << Ts(n) << ", " << Ts(o) << "] by [" << Ts(j) << ", " << Ts(m) << "]";
      // Here j > n and m >= o: [100, 200] with [180, 230] leaves [100, 180].
      last.second = j;
    }
    for (const auto& [start, end] : out) {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "Delete intervals: [" << Ts(start) << ", " << Ts(end) << "]";
    }
  }
}

// Only logs; neither the file nor its row is changed. DeleteContentFromFile calls it after the cut
// but before UpdateFileTs, so the times read from the database do not reflect that cut yet.
void FileManager::CheckFileAfterContentDeletion(const std::string& path, const std::string& file_id,
                                                const std::string& context) {
  const char* kOperation = "CheckFileAfterContentDeletion";
  if (FileManagerConfig::GetInstance()->check_after_delete == 0 || !MatchesBackupPattern(path)) return;
  int64_t start = 0;
  int64_t end = 0;
  if (!GetStartEndTimestamps(path, start, end, false)) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_ERROR, LOG_CATEGORY_FS, context, "", kOperation)
        << "GetStartEndTimestamps for " << path << " failed";
    return;
  }
  // A zero in either timestamp counts as an empty file. Only then are the row and its saved
  // recordings queried.
  if (start != 0 && end != 0) return;
  KWEL_FM_LOG_CAT(LOG_LEVEL_ERROR, LOG_CATEGORY_FS, context, "", kOperation)
      << "File " << path << " empty after deletion: s=" << Ts(start) << " e=" << Ts(end);
  uint64_t db_start = 0;
  uint64_t db_end = 0;
  bool locked = false;
  if (db_->QueryFileStartEnd(file_id, db_start, db_end, locked, context) != DbError::SUCCESS) return;
  KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_FS, context, "", kOperation)
      << "File " << path << " according to db: s=" << Ts(static_cast<int64_t>(db_start))
      << " e=" << Ts(static_cast<int64_t>(db_end)) << " locked=" << (locked ? 1 : 0);
  std::list<SavedRecordingInfo> recordings;
  if (db_->GetSavedRecordingsForFileInterval(recordings, file_id, context) != DbError::SUCCESS) return;
  for (const auto& recording : recordings) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_FS, context, "", kOperation)
        << "Saved recordings: [" << Ts(static_cast<int64_t>(recording.start)) << ", "
        << Ts(static_cast<int64_t>(recording.end)) << "]";
  }
}

// DeleteContentFromFile calls this before the cut with the path's exclusive lock held, so the copy
// is taken from a file that no other holder of that lock is changing.
void FileManager::BackupFile(const std::string& path, const std::string& context) {
  const char* kOperation = "BackupFile";
  if (FileManagerConfig::GetInstance()->backup_before_delete == 0 || !MatchesBackupPattern(path)) return;
  BackupRegister& backups = Backups();
  {
    // Released again before the copy, so that threads working on other files do not wait for it.
    std::lock_guard<std::mutex> lock(backups.mutex);
    if (backups.paths.count(path) != 0) return;
  }
  // Only a recording path of a volume is read into the debug folder.
  VolumeInfo* volume = StorageManager::GetInstance()->GetVolumeOfRecordingPath(path);
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation) << "Volume not found for " << path;
    return;
  }
  const std::string directory = volume->video_path + "/debug";
  // The time in the name keeps backups of separate process runs apart: cam_5.tzr copied at 9
  // becomes cam_5_backup_at_9.tzr.
  const std::string backup =
      directory + "/" + fs::path(path).stem().string() + "_backup_at_" + std::to_string(GetTimeMillis()) + ".tzr";
  KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", kOperation) << "Backup file to " << backup;
  EnsureWritableDir(directory);
  std::error_code ec;
  // With copy_options::none an existing target is not overwritten. Passing ec means a failed copy
  // throws no filesystem error, so the caller's cut goes on.
  fs::copy_file(path, backup, fs::copy_options::none, ec);
  std::lock_guard<std::mutex> lock(backups.mutex);
  backups.paths[path] = true;
}

}  // namespace qv
