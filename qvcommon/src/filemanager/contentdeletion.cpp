// FileManager: deletion of a camera's content by interval and quality
// (retention, space recycling, user deletions): whole files are recycled or
// removed, partly covered ones cut around the saved recordings, and whole
// days of snapshot partitions dropped. Runs on heavy-task threads.
#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/snapshotpartitioninfo.h"
#include "qvcommon/filemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace {

// Margin of 15 seconds on each side of a saved recording. It is used for finding the recordings,
// for deciding whether one reaches a file and for computing the intervals to delete; the three
// must agree, or a recording found by one step could be ignored by the next.
constexpr int64_t kSavedRecordingToleranceMs = 15000;
// 24 * 60 * 60 * 1000, the span of one snapshot partition.
constexpr uint64_t kMillisPerDay = 86400000;

// Durations of log lines only: the monotonic clock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Two helpers for two kinds of time: Dt formats the unsigned bounds of a request or recording, Ts
// the signed bounds of a computed deletion interval.
std::string Dt(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, true, true); }
std::string Ts(int64_t millis) { return TimeMillisToString(millis, true, true); }

}  // namespace

// Entry point of a deletion: settles which MAC is meant, runs the deletion under that camera's
// mutex and ends the transaction. False means that content may be left and the deletion can be
// asked for again.
bool FileManager::DeleteContent(const std::string& camera_id, const std::string& mac, uint64_t delete_start,
                                uint64_t delete_end, StreamQuality quality, bool fill_with_zeroes, bool manual,
                                const std::string& file_id, const std::string& context) {
  std::string camera_mac = mac;
  if (camera_mac.empty()) {
    // A user's deletion names the camera by the client's text, which may
    // name no camera at all.
    const std::string shown_id = escapeText(camera_id);
    // Files are chosen by MAC, so a deletion without one has to be resolved from the camera id
    // first. If the map knows no MAC either, the call gives up before touching any file.
    camera_mac = CameraMacMap::GetInstance().GetMac(camera_id);
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "DeleteContent")
        << "mac was empty for camera_id=" << shown_id << " file_id=" << file_id << " replaced with " << camera_mac;
    if (camera_mac.empty()) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "DeleteContent")
          << "FAILED! mac is empty!!! camera_id=" << shown_id << " file_id=" << file_id;
      // Every early exit takes the target file off the ongoing list. If it stayed there, the file
      // would count as being worked on and could not be scheduled again.
      EraseOngoingRecyclingTask(file_id, true, "Mac", context);
      return false;
    }
  }
  // Taken only once the MAC is settled, because the MAC selects the mutex. It is held through the
  // whole deletion and the final commit, so two deletions for the same MAC do not work on the same
  // files at once.
  std::lock_guard<std::mutex> lock(GetCameraMutex(camera_mac));
  const bool result = DeleteContentForInterval(camera_id, camera_mac, delete_start, delete_end, quality,
                                               fill_with_zeroes, manual, file_id, context);
  // Ends whatever transaction is still open on any path out of the deletion, including the early
  // returns after a plain read, so that the connection goes back to the pool.
  db_->Commit();
  return result;
}

// Order, and why: every recycle, removal and cut is committed right after
// it. The file operation cannot be undone, so a later abort in the same
// deletion (a failed activity check, a failed partition drop) must not
// bring back the row of a file already moved, cleared, unlinked or cut.
bool FileManager::DeleteContentForInterval(const std::string& camera_id, const std::string& mac,
                                           uint64_t delete_start, uint64_t delete_end, StreamQuality quality,
                                           bool fill_with_zeroes, bool manual, const std::string& file_id,
                                           const std::string& context) {
  const char* kOperation = "DeleteContentForInterval";
  const int64_t started = SteadyMillis();
  const int32_t q = static_cast<int32_t>(quality);
  // The camera id of a user's deletion is the client's text.
  const std::string shown_id = escapeText(camera_id);
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "camera_id=" << shown_id << " camera_mac=" << mac << " delete_start=" << Dt(delete_start)
      << " delete_end=" << Dt(delete_end) << " quality=" << q << " fill_with_zeroes=" << (fill_with_zeroes ? 1 : 0)
      << " manual=" << (manual ? 1 : 0) << " file_id=" << file_id;

  std::string kind;
  bool user_initiated = false;
  // The kind follows from three inputs. A file id without a start is recycling for space; neither
  // of them is retention by age; manual with both bounds is a user's deletion; manual with only an
  // end is the removal of a camera. It is mostly text for the log, but user_initiated also decides
  // below whether thumbnail files may be cut.
  if (!file_id.empty() && delete_start == 0 && !manual) {
    kind = "space-based, file_id=" + file_id;
  } else if (file_id.empty() && delete_start == 0 && !manual) {
    kind = "time-based";
  } else if (delete_start != 0 && delete_end != 0 && manual) {
    kind = "user initiated";
    user_initiated = true;
  } else if (delete_start == 0 && delete_end != 0 && manual) {
    kind = "camera unmanage";
  }
  // Equal bounds are not inverted and pass. Only an end before the start stops the deletion.
  const bool inverted = delete_end < delete_start;
  if (kind.empty() || inverted) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
        << "Inconsistent delete parameters, delete=[" << Dt(delete_start) << ", " << Dt(delete_end)
        << "], file_id=" << file_id << ", manual=" << (manual ? 1 : 0);
  }
  // Inverted bounds would make every interval of every file come out
  // inverted: nothing is deleted.
  if (inverted) {
    EraseOngoingRecyclingTask(file_id, true, "Nothing deleted", context);
    return false;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "camera_id=" << shown_id << ", delete=[" << Dt(delete_start) << ", " << Dt(delete_end)
      << "], file_id=" << file_id << ", q=" << q << " zeroes=" << (fill_with_zeroes ? 1 : 0)
      << ", manual=" << (manual ? 1 : 0) << ", type=" << kind;

  std::vector<FileInfoEx> files;
  DbError result = db_->GetFilesForInterval(files, camera_id, mac, delete_start, delete_end, quality, true, context);
  // Without the list nothing has been touched yet, so giving up is harmless. A lost connection is
  // logged as a warning and any other database error as an error; both end the call in the same
  // way.
  if (result != DbError::SUCCESS) {
    if (result == DbError::CONNECTION_FAILED) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "Content deletion is not performed, failed to get list of files (Connection failed)";
    } else {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
          << "GetFilesForInterval failed with err=" << static_cast<int32_t>(result);
    }
    EraseOngoingRecyclingTask(file_id, true, "Db error", context);
    return false;
  }
  // An empty list counts as success. For recycling by space it is worth a warning, since the
  // target file was expected in the range; for the other kinds it is an ordinary outcome. The
  // function returns here, before the snapshot partitions and the observer's final call.
  if (files.empty()) {
    if (!file_id.empty() && delete_start == 0 && !manual) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "No files found during recycling for range [" << Dt(delete_start) << "-" << Dt(delete_end)
          << "], file_id=" << file_id << " camera_id=" << shown_id;
    } else {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
          << "No files found for range [" << Dt(delete_start) << "-" << Dt(delete_end) << "], camera_id=" << shown_id;
    }
    EraseOngoingRecyclingTask(file_id, false, "No files found", context);
    return true;
  }

  size_t restored = 0;
  for (const auto& file : files) {
    // A zero start, end or size marks a row that was never completed. Its bounds cannot be used:
    // with end 0, the test b < file.end further down could never be true, and a file covered only
    // in part could pass for one covered whole.
    if (file.start == 0 || file.end == 0 || file.size == 0) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "Restoring record for file_id=" << file.file_id << ", path=" << file.path << ", start=" << file.start
          << ", end=" << file.end << ", size=" << file.size;
      RecoverFileRecord(file);
      ++restored;
    }
  }
  // All incomplete rows are repaired before stopping, not just the first. The files vector still
  // holds the old values, so the deletion does not go on with it; the next attempt reads the
  // repaired rows.
  if (restored > 0) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Content deletion is not performed (Records restored)";
    EraseOngoingRecyclingTask(file_id, true, "Records restored", context);
    return false;
  }

  std::list<SavedRecordingInfo> saved;
  const uint64_t tolerance = static_cast<uint64_t>(kSavedRecordingToleranceMs);
  // Widens the search by the tolerance without going below zero. With delete_start 20000 the
  // search begins at 5000; with 10000 max() gives 15000 and the search begins at 0. A plain
  // unsigned subtraction would wrap to a huge number, the recordings would not be found and their
  // content would be open to deletion.
  result = db_->GetSavedRecordingsForInterval(saved, camera_id, std::max(delete_start, tolerance) - tolerance,
                                              delete_end + tolerance, context);
  // The deletion must not go on without this list, because an unread list would look the same as
  // one with no recordings and saved content would be deleted.
  if (result != DbError::SUCCESS) {
    if (result == DbError::CONNECTION_FAILED) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "Content deletion is not performed, failed to get list of saved recordings (Connection failed)";
    } else {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
          << "GetSavedRecordingsForInterval failed with err=" << static_cast<int32_t>(result);
    }
    EraseOngoingRecyclingTask(file_id, true, "Db error", context);
    return false;
  }
  for (const auto& recording : saved) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Saved recordings: [" << Dt(recording.start) << ", " << Dt(recording.end) << "]";
  }

  // Set when some content of the interval could not be deleted (a file
  // locked by another process, a failed recycle or lookup): the deletion
  // goes on with the other files and then reports the failure, so that the
  // caller can ask again.
  bool incomplete = false;
  for (auto& listed : files) {
    // The observer is told about the row as it was listed; cuts move the
    // bounds of this copy.
    FileInfoEx file = listed;
    std::list<SavedRecordingInfo> keeping;
    // Files that are not locked use the list of the whole interval. A locked file gets its own,
    // possibly longer list, so the pointer saves copying the common one for each file.
    const std::list<SavedRecordingInfo>* kept_by = &saved;
    if (file.locked) {
      // False leaves the file untouched. incomplete is set inside only if the lookup failed; a
      // locked file whose keepers are unknown is left on purpose and does not make the deletion
      // report failure.
      if (!SavedRecordingsKeepingFile(file, saved, keeping, incomplete, context)) continue;
      kept_by = &keeping;
    }
    std::vector<TimeInterval> intervals;
    CreateDeletionIntervals(file, *kept_by, static_cast<int64_t>(delete_start), static_cast<int64_t>(delete_end),
                            kSavedRecordingToleranceMs, intervals, context);
    if (intervals.empty()) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
          << "Delete intervals: nothing to delete for file_id=" << file.file_id;
    }
    for (const auto& [a, b] : intervals) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Delete intervals: [" << Ts(a) << ", " << Ts(b) << "]";
    }
    for (const auto& [a, b] : intervals) {
      // The interval covers the whole file only if it reaches both ends. For a file [1000, 9000],
      // [1000, 5000] is a cut because 5000 < 9000, while [1000, 9000] takes the file whole. The
      // bounds compared are those of the copy, which an earlier cut in this loop may have moved.
      if (a > file.start || b < file.end) {
        KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", kOperation)
            << "Recycling/partial file, id=" << file.file_id << " path=" << file.path << " del=[" << Ts(a) << ", "
            << Ts(b) << "], type=" << kind;
        // Thumbnail files are cut only when a user asked for it. In the other kinds a partly
        // covered one is left as it is, without marking the deletion incomplete, and is taken once
        // an interval covers it whole.
        if (file.type != StreamType::THUMBNAILS || user_initiated) {
          const bool cut = DeleteContentFromFile(file, a, b, fill_with_zeroes, context, kind);
          db_->Commit();
          if (!cut) {
            // The remaining intervals of the file are still tried after a failed cut. The observer
            // hears only of cuts that worked.
            incomplete = true;
          } else if (observer_ != nullptr) {
            observer_->OnFileContentIntervalDeleted(listed, static_cast<uint64_t>(a), static_cast<uint64_t>(b));
          }
        } else {
          KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
              << "Partial snapshot deletion is not performed for type=" << kind;
        }
        continue;
      }

      // Used as it stands for a file without an entry in the list, which makes recycling the
      // default and removal something that must have been scheduled beforehand.
      int32_t state = kRecyclingScheduled;
      {
        std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
        auto it = ongoing_recycling_tasks_.find(file.file_id);
        if (it == ongoing_recycling_tasks_.end()) {
          KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
              << "File id=" << file.file_id << " not found in ongoing list, probably file of other quality";
          OngoingRecyclingTask task;
          task.file.file_id = file.file_id;
          task.state = kRecyclingScheduled;
          // A file that was not scheduled, such as one of another quality in the same range, is
          // entered now, so that others who consult the list see that it is taken while the work
          // runs.
          ongoing_recycling_tasks_.emplace(file.file_id, task);
        } else {
          state = it->second.state;
        }
      }
      KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS, context, "", kOperation)
          << "Recycling/deleting the whole file, state=" << state << " file id=" << file.file_id
          << " path=" << file.path << " del=[" << Ts(a) << ", " << Ts(b) << "], type=" << kind;
      // Only a scheduled removal deletes the file; with any other state it is recycled.
      const bool remove = state == kRemovalScheduled;
      {
        // The mutex was released after the state was read, so the entry is looked up again instead
        // of keeping the old iterator, which could have become invalid meanwhile. It is not held
        // across the file operation below, which may be slow.
        std::lock_guard<std::mutex> lock(ongoing_recycling_tasks_mutex_);
        auto it = ongoing_recycling_tasks_.find(file.file_id);
        if (it != ongoing_recycling_tasks_.end()) it->second.state = remove ? kRemoving : kRecycling;
      }
      const bool done = remove ? RecycleDeleteFile(file, context) : RecycleFile(file, context);
      db_->Commit();
      const std::string reason = remove ? "RecycleDeleteFile" : "RecycleFile";
      EraseOngoingRecyclingTask(file.file_id, false, reason, context);
      if (!done) {
        // Only this file's entry goes: the target, if it is another file,
        // is still to come in this loop with the state it was scheduled
        // with, and must stay listed against a second scheduling meanwhile.
        incomplete = true;
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
            << reason << " failed, remove " << file.file_id
            << " from ongoing list and leave it to be recycled next time";
        continue;
      }
      // Reached only after success: the observer and the recycling cache must not lose a file that
      // is still there.
      if (observer_ != nullptr) observer_->OnFileRecycled(listed);
      RemoveFileFromRecyclingCache(file, std::string());
      // The file is gone: no later interval of it is left to cut.
      break;
    }
  }

  // Snapshot partitions do not belong to the HQ stream, so a deletion limited to HQ leaves them
  // alone. Every other quality goes on to drop them.
  if (quality == StreamQuality::HQ) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Snapshot partition are not deleted for HQ quality, quality=1 type=" << kind;
  } else {
    DropSnapshotPartitions(mac, delete_start, delete_end, context);
  }

  // Sent even if some files were left, so it marks the end of the run and not its success; the
  // return value tells that.
  if (observer_ != nullptr) observer_->OnContentDeletionDone(camera_id, mac, quality, delete_start, delete_end);
  // The loop takes off the list only files it handled whole. A target that was cut, kept by saved
  // recordings or not found in the range is still listed here and must be freed for a later
  // attempt.
  EraseOngoingRecyclingTask(file_id, true, "Nothing deleted", context);
  if (incomplete) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
        << "Content deletion is not complete, camera_id=" << shown_id << " delete_start=" << Dt(delete_start)
        << " delete_end=" << Dt(delete_end) << ": content of a file is left, in " << SteadyMillis() - started
        << "ms";
    return false;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "Successfully deleted content for interval, camera_id=" << shown_id
      << " delete_start=" << Dt(delete_start) << " delete_end=" << Dt(delete_end) << " in "
      << SteadyMillis() - started << "ms";
  return true;
}

// Decides whether a locked file may be worked on and collects in keeping the recordings to cut
// around. False means hands off. failed is set only when the lookup failed, and is never cleared,
// so the caller can gather it over many files.
bool FileManager::SavedRecordingsKeepingFile(const FileInfoEx& file, const std::list<SavedRecordingInfo>& saved,
                                             std::list<SavedRecordingInfo>& keeping, bool& failed,
                                             const std::string& context) {
  const char* kOperation = "DeleteContentForInterval";
  // The deletion names a camera id, the files were chosen by MAC: a camera
  // re-added under a new id, or a lost one whose rows carry none, has its
  // saved recordings under another id than the one asked for.
  std::list<SavedRecordingInfo> found;
  const DbError result = db_->GetSavedRecordingsOfFile(found, file.file_id, context);
  if (result != DbError::SUCCESS) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
        << "Locked file id=" << file.file_id << " path=" << file.path
        << " left alone: its saved recordings could not be read, err=" << Db::ErrorToString(result);
    failed = true;
    return false;
  }
  // Joins both sources, since either can know a recording the other lacks: saved was searched by
  // camera id, found by file. Comparing ids keeps a recording known to both from being listed
  // twice.
  keeping = saved;
  for (const auto& recording : found) {
    const bool listed = std::any_of(keeping.begin(), keeping.end(),
                                    [&recording](const SavedRecordingInfo& r) { return r.id == recording.id; });
    if (!listed) keeping.push_back(recording);
  }
  // The recordings looked up by file were appended at the end, so the list is put back in order of
  // start time.
  keeping.sort([](const SavedRecordingInfo& a, const SavedRecordingInfo& b) { return a.start < b.start; });
  // Checks that at least one recording really reaches the file, widened by the tolerance. For a
  // file [100000, 200000] the range tested is [85000, 215000], so a recording [60000, 90000] still
  // counts, while one ending at 80000 does not.
  const bool reached = std::any_of(keeping.begin(), keeping.end(), [&](const SavedRecordingInfo& r) {
    return IntervalsOverlap(static_cast<int64_t>(r.start), static_cast<int64_t>(r.end),
                            file.start - kSavedRecordingToleranceMs, file.end + kSavedRecordingToleranceMs);
  });
  if (!reached) {
    // Locked, yet nothing known keeps it: what it holds was saved by
    // someone, so it stays.
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
        << "Locked file id=" << file.file_id << " path=" << file.path
        << " left alone: the saved recordings that keep it cannot be determined";
    return false;
  }
  return true;
}

// Drops the camera's day partitions that lie wholly inside the interval, then each day's parent
// partition that this has left empty. Each drop is a transaction of its own, so one failure costs
// only that partition. Failures are logged and not returned, and the deletion's result does not
// depend on them.
void FileManager::DropSnapshotPartitions(const std::string& mac, uint64_t delete_start, uint64_t delete_end,
                                         const std::string& context) {
  const char* kOperation = "DeleteContentForInterval";
  std::list<SnapshotPartitionInfo> partitions;
  const DbError result = db_->QuerySnapshotPartitionsToDrop(mac, delete_end, partitions);
  if (result != DbError::SUCCESS) {
    if (result == DbError::CONNECTION_FAILED) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "Snapshot partition (mac=" << mac << " delete_end=" << delete_end
          << ") are not deleted, failed to get list of partitions (Connection failed)";
    } else {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", kOperation)
          << "QuerySnapshotPartitionsToDrop(mac=" << mac << " delete_end=" << delete_end
          << ") failed with err=" << Db::ErrorToString(result);
    }
    return;
  }
  // Closes the reading transaction, so that the first drop starts a new one and an abort there
  // undoes nothing else.
  db_->Commit();
  std::set<std::string> parents;
  for (const auto& partition : partitions) {
    const int64_t found = SteadyMillis();
    const uint64_t p = partition.start_ts;
    const uint64_t p_end = p + kMillisPerDay;
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Found snapshot partiton: [" << p << ", " << p_end << "]";
    // A day is dropped only if the interval covers all of it, because a partition cannot be
    // dropped in part. For a partition [86400000, 172800000], a delete_end of 172799999 is one
    // millisecond short and the day stays until a later deletion.
    if (delete_start > p || delete_end < p_end) continue;
    // The parent's name is built from the day's start, so the partitions of all cameras for the
    // same day share one parent.
    const std::string parent = "snapshots_" + std::to_string(p);
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Dropping snapshot partiton: [" << p << ", " << p_end << "] mac=" << mac << " parent=" << parent
        << " partition=" << partition.partition_name;
    const DbError dropped = db_->DropSnapshotPartition(parent, partition.partition_name);
    if (dropped != DbError::SUCCESS) {
      // PostgreSQL refuses further statements in a transaction after an error. The abort clears
      // it, and the next partition gets a fresh one.
      db_->Abort();
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "DropSnapshotPartition failed with err=" << Db::ErrorToString(dropped) << " [" << p << ", " << p_end
          << "] mac=" << mac << " parent=" << parent << " partition=" << partition.partition_name
          << " duration=" << SteadyMillis() - found << "ms";
      continue;
    }
    db_->Commit();
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
        << "Dropped snapshot partiton: [" << p << ", " << p_end << "] mac=" << mac << " parent=" << parent
        << " partition=" << partition.partition_name << " duration=" << SteadyMillis() - found << "ms";
    // Only parents that have just lost a partition are worth checking, and the set keeps each of
    // them once.
    parents.insert(parent);
  }
  const int64_t parents_started = SteadyMillis();
  // A second pass, after the day partitions are gone and committed, so that the emptiness check
  // sees the final state of each parent.
  for (const auto& parent : parents) {
    bool empty = false;
    const DbError checked = db_->CheckIfTableIsEmpty(parent, empty);
    if (checked != DbError::SUCCESS) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "CheckIfTableIsEmpty failed with err=" << Db::ErrorToString(checked) << " partition=" << parent;
      continue;
    }
    // Other cameras may still have snapshots of that day under the same parent, and dropping it
    // would take theirs along.
    if (!empty) {
      KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation) << "1st level snapshot partition " << parent << " not empty";
      continue;
    }
    // Same call one level higher: here the parent is itself the partition, detached from the top
    // table "snapshots".
    const DbError dropped = db_->DropSnapshotPartition("snapshots", parent);
    if (dropped != DbError::SUCCESS) {
      db_->Abort();
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
          << "DropSnapshotPartition failed for 1st level with err=" << Db::ErrorToString(dropped)
          << " parent=snapshots partition=" << parent;
      continue;
    }
    db_->Commit();
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation) << "Dropped snapshot partiton: " << parent;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
      << "Dropped " << parents.size() << " 1st level snapshot partitons in " << SteadyMillis() - parents_started
      << "ms";
}

}  // namespace qv
