// FileManager: the start-up synchronisation of the recording volumes with
// the "recordingFiles" table: one preparation builds the work list from the
// rows and a walk of every ready volume, then parallel passes bring each
// item's file and row into agreement. Runs on heavy-task threads.
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/defragfiles.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/snapshothelper.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace fs = std::filesystem;

namespace {

// Durations of log lines only: the monotonic clock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only a lost connection is worth a retry; any other database error becomes kFailure, which a
// repeat of the same query would not be expected to cure.
FileManager::ErrorCode TransientOr(DbError result) {
  return result == DbError::CONNECTION_FAILED ? FileManager::kTransientFailure : FileManager::kFailure;
}

// The newest files of each stream whose ends the sync checks against their
// frames: the one taken over after the start and the one closed before it.
constexpr int32_t kRecentFilesPerStream = 2;

}  // namespace

// Builds one map keyed by path from two sources: the rows come first, then the disk walk marks the
// items it finds and adds items for files without a row. The pair has_path and seen_on_disk is
// what PerformFsDbSync later decides on. The mutex is held to the end, so a pass cannot take items
// from a list that is still missing its disk half.
FileManager::ErrorCode FileManager::PrepareFsDbSync(FsDbSyncInfo* sync) {
  const std::string context;
  const char* kOperation = "PrepareFsDbSync";
  std::lock_guard<std::mutex> lock(sync->mutex);
  // A retry starts from an empty list, so items left over from a broken-off run cannot mix with
  // the fresh rows. The removed_records and removed_files counters are not reset here and add up
  // over the runs.
  sync->sync_items.clear();
  sync->lost_macs.clear();
  sync->items = 0;
  // Set on the first run only, so the start time covers the retries as well.
  if (sync->retry == 0) sync->start_time = GetTimeMillis();

  const int64_t query_started = SteadyMillis();
  std::list<std::string> invalid;
  uint64_t rows = 0;
  // Fills the map with one item per usable path. Rows that cannot have an item of their own,
  // because the path is empty or already taken, come back as ids in the invalid list.
  const DbError listed = db_->QueryAllFiles(sync->sync_items, invalid, rows);
  if (listed != DbError::SUCCESS) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Could not get list of files, " << Db::ErrorToString(listed);
    return TransientOr(listed);
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
      << "QueryAllFiles took " << SteadyMillis() - query_started << " invalid_entries=" << invalid.size();

  // These rows have no item in the list, so the passes would not reach them; they have to go here.
  for (const auto& id : invalid) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Empty file path or duplicated record, id=" << id << ", removing record";
    const DbError deleted = db_->DeleteFile(id, context);
    if (deleted != DbError::SUCCESS) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "Delete record failed" << Db::ErrorToString(deleted);
      // Any failed delete ends the preparation, a query error included. PerformFsDbSync is more
      // lenient: there, only a lost connection on a delete stops the pass.
      return TransientOr(deleted);
    }
    ++sync->removed_records;
  }
  if (!invalid.empty()) db_->Commit();

  // The files the streams take over after the start and the ones they closed
  // last: the rows whose end may not match the frames (written at intervals,
  // a close whose end write was lost with the process, a tail lost with the
  // power). Older files were closed while a later one was recording, with
  // their ends retried then: they are not read, to keep the start cheap.
  std::vector<std::pair<std::string, std::string>> recent;
  // Asked after the invalid rows are deleted, so a duplicate does not use up one of the two places
  // its stream has.
  const DbError listed_recent = db_->QueryNewestStreamFiles(recent, kRecentFilesPerStream);
  if (listed_recent != DbError::SUCCESS) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Could not get the newest files of each stream, " << Db::ErrorToString(listed_recent);
    return TransientOr(listed_recent);
  }
  for (const auto& [path, id] : recent) {
    // Path and id must both match, so an item takes the flag only from its own row. Using find
    // rather than operator[] keeps a path without an item from adding an empty one, which would
    // look like an entry with neither row nor file.
    const auto it = sync->sync_items.find(path);
    if (it != sync->sync_items.end() && it->second.file_id == id) it->second.recent = true;
  }

  uint64_t files = 0;
  // Volumes that are not ready are not walked, so the files on them keep seen_on_disk false just
  // like lost ones. PerformFsDbSync therefore looks at the volume's state before it removes a row.
  for (auto& volume : StorageManager::GetInstance()->GetVolumes()) {
    if (volume.ready) {
      // A walk that broke off leaves files unmarked that do exist. The whole preparation is given
      // up rather than handing such a half-marked list to the passes.
      if (!GetFilesOnDisk(volume.video_path, sync, files)) {
        KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
            << "Could not get list of files in " << volume.video_path << ", retrying";
        return kTransientFailure;
      }
    } else if (volume.is_shadow) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "Volume tag=" << volume.tag << " is shadow, excluding from sync";
    } else {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "Volume tag=" << volume.tag << " is not ready, excluding from sync";
    }
  }

  // A move to the main volume cut by a crash: a file set aside under
  // kMoveAsideSuffix takes back the name its row still gives it (the source
  // before the row moved, the complete copy after); one no row names is a
  // leftover, which the passes remove with the other files of no recording
  // name.
  const size_t suffix = std::char_traits<char>::length(kMoveAsideSuffix);
  // The step forward is made by hand in each branch, because a restored item is erased and erase
  // already returns the next position.
  for (auto it = sync->sync_items.begin(); it != sync->sync_items.end();) {
    const std::string& aside = it->first;
    // Candidates are files found on disk, without a row, whose name ends in the suffix. The size
    // test comes before the compare for a reason: with a shorter path the unsigned subtraction
    // would wrap, and with an equal length the name left over would be empty.
    if (!it->second.seen_on_disk || it->second.has_path || aside.size() <= suffix ||
        aside.compare(aside.size() - suffix, suffix, kMoveAsideSuffix) != 0) {
      ++it;
      continue;
    }
    const std::string named = aside.substr(0, aside.size() - suffix);
    const auto row = sync->sync_items.find(named);
    // The order of the tests matters, since MoveFile is the last of them and changes the disk. It
    // runs only when a row names the target and the walk did not find a file there, so a file
    // found under that name is not replaced. If the move fails, both items stay as they were.
    if (row == sync->sync_items.end() || !row->second.has_path || row->second.seen_on_disk ||
        !MoveFile(aside, named, context)) {
      ++it;
      continue;
    }
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Unfinished move, id=" << row->second.file_id << ": " << aside << " takes back its name " << named;
    // The row's item now counts as having its file, so a pass checks it instead of removing the
    // row. For example, a row for "x.tzr" with only "x.tzr" plus the suffix on disk ends as one
    // item with both flags set. The set-aside item must go because its path no longer exists, and
    // it goes after the log line because "aside" refers to its key.
    row->second.seen_on_disk = true;
    it = sync->sync_items.erase(it);
  }

  // The figures of the first run are kept apart, so a retry can log its own state beside the one
  // the sync started from.
  if (sync->retry == 0) {
    sync->initial_records = rows;
    sync->initial_invalid_records = invalid.size();
    sync->initial_files = files;
  }
  sync->records = rows;
  sync->invalid_records = invalid.size();
  sync->files = files;
  // Counted after the moves are undone. A path with both a row and a file is one item, so this can
  // be less than rows plus files: 10 rows and 10 files that all match give 10 items.
  sync->items = sync->sync_items.size();
  KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
      << "Initial sync state: rec=" << sync->initial_records << ", inv_rec=" << sync->initial_invalid_records
      << ", files=" << sync->initial_files << ", items=" << sync->items;
  if (sync->retry > 0) {
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << "Run " << sync->retry << "  sync state: rec=" << sync->records << ", inv_rec=" << sync->invalid_records
        << ", files=" << sync->files << ", items=" << sync->items;
  }
  return kSuccess;
}

// Symbolic links are not followed: a link is no file on disk, so nothing
// the sync removes, pools or rewrites is reached through one.
bool FileManager::GetFilesOnDisk(const std::string& directory, FsDbSyncInfo* sync, uint64_t& files) {
  const std::string context;
  const char* kOperation = "GetFilesOnDisk";
  std::error_code ec;
  // Directories without permission are passed over and raise no error, so true from this method
  // does not prove that each file was seen. PerformFsDbSync asks for a missing path again before
  // it drops the row.
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
        << "Failed to initialize directory_iterator " << directory << " error=" << ec.message();
    return false;
  }
  // Written without a range-for, whose increment would throw on a read error; increment(ec)
  // reports it instead.
  for (; it != fs::recursive_directory_iterator();) {
    const std::string path = it->path().string();
    // Kept separate from ec, so that one unreadable entry is skipped with a warning and does not
    // end the walk.
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "is_regular_file failed, path=" << path << ", error=" << status_error.message();
    } else if (fs::is_symlink(status)) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "Symbolic link is no file on disk, path=" << path << ", skipping";
    } else if (fs::is_regular_file(status)) {
      // try_emplace leaves the row of a known path as it is and adds an
      // empty item (no row) for an unknown one.
      sync->sync_items.try_emplace(path).first->second.seen_on_disk = true;
      // Counts regular files whether or not a row names them; links, directories and entries
      // without a status are left out.
      ++files;
    }
    it.increment(ec);
    // A failed increment leaves the iterator at the end, which the loop condition would take for a
    // finished walk. The error code is the only thing that tells the two apart, so it is tested
    // before the loop goes round.
    if (ec) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "Couldn't increment for " << directory << ", error=" << ec.message();
      return false;
    }
  }
  return true;
}

// Several threads may run this on the same sync object: each takes one item at a time until the
// list is empty. A row without a file, a file without a row, and both together are the three
// cases. On kTransientFailure the item in hand has already left the list, so PrepareFsDbSync has
// to rebuild the list before that item gets another turn.
FileManager::ErrorCode FileManager::PerformFsDbSync(FsDbSyncInfo* sync, const std::atomic<bool>* stop) {
  const std::string context;
  const char* kOperation = "PerformFsDbSync";
  const auto storage = StorageManager::GetInstance();
  while (true) {
    // Asked between items only, so an item already begun is brought to its end. The return is
    // kSuccess although items may remain in the list.
    if (stop != nullptr && stop->load()) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
          << "The program is shut down, sync is not finished";
      return kSuccess;
    }
    std::string path;
    FsDbSyncRecord item;
    {
      // The lock covers only taking the item, so the slow disk and database work of the passes can
      // overlap. Path and record are copied out before the erase destroys them, and the erase
      // ensures that no other pass gets the same item.
      std::lock_guard<std::mutex> lock(sync->mutex);
      if (sync->sync_items.empty()) return kSuccess;
      auto first = sync->sync_items.begin();
      path = first->first;
      item = first->second;
      sync->sync_items.erase(first);
    }
    const int64_t started = SteadyMillis();
    const bool in_db = item.has_path;
    const bool on_disk = item.seen_on_disk;

    // Time has passed since the walk, and the file may have been removed or replaced meanwhile.
    // What is at the path now decides, not the flag alone.
    if (on_disk) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      // A missing file is let through here and falls to the test for a regular file below, without
      // a warning. Its row is not touched in this run; a later preparation will see it as a row
      // without a file.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
            << "Could not check file type for " << path << ", error=" << ec.message() << ", skipping";
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
    }

    const std::string description = (item.file_id.empty() ? std::string() : "id=" + item.file_id + ", ") + "path=" + path;
    std::string action;
    std::string result = "ok";

    if (in_db && !on_disk) {
      std::error_code ec;
      // The walk can miss files in directories it passes over, so the path is asked for directly.
      // Anything found there keeps the row, even a symbolic link. When the status cannot be read,
      // exists() is false as well, which is why ec is examined next.
      if (fs::exists(fs::symlink_status(path, ec))) {
        KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
            << "recursive_directory_iterator didn't find this file: path=" << path << ", keeping it";
        continue;
      }
      // Only a file known to be gone loses its row: a directory that cannot
      // be entered or read (EACCES, EIO) hides a file that may be whole.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
            << "Could not check for the file of id=" << item.file_id << ", path=" << path
            << ", error=" << ec.message() << ", keeping its row for the next sync";
        continue;
      }
      VolumeInfo* volume = nullptr;
      for (auto& candidate : storage->GetVolumes()) {
        if (path.compare(0, candidate.video_path.size(), candidate.video_path) == 0) {
          volume = &candidate;
          break;
        }
      }
      if (volume != nullptr && trace_) {
        KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", kOperation)
            << "Missing path=" << path << " is on volume tag=" << volume->tag << " is_ready=" << (volume->ready ? 1 : 0)
            << " is_shadow=" << (volume->is_shadow ? 1 : 0);
      }
      // The shadow test comes first, so a shadow volume that is also not ready counts as shadow. A
      // ready shadow volume is walked in the preparation, yet rows of files missing from it are
      // kept too. A path under no known volume leaves the pointer null and is treated like a file
      // lost from a ready volume.
      if (volume != nullptr && volume->is_shadow) {
        ++sync->shadow_volume_files;
        action = "skip (shadow volume)";
      } else if (volume != nullptr && !volume->ready) {
        ++sync->not_ready_volume_files;
        action = "skip (volume not ready)";
      } else if (bool saved = false; !IsRowSaved(item.file_id, saved, kOperation)) {
        // Without an answer on whether a saved recording needs the row, the row must not be
        // deleted; the sync is tried again instead.
        return kTransientFailure;
      } else if (saved) {
        // A saved recording keeps its row: the file may come back (a
        // volume mounted late), and the recording names it either way.
        KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
            << "The file of a saved recording is missing, id=" << item.file_id << ", path=" << path
            << ", keeping its row";
        action = "keep (saved recording)";
      } else {
        action = "remove record";
        const DbError deleted = db_->DeleteFile(item.file_id, context);
        // A lost connection would fail the following items too, so the pass ends. Any other error
        // concerns this row alone: it is noted in the result and the pass goes on.
        if (deleted == DbError::CONNECTION_FAILED) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Delete DB record failed, error=" << Db::ErrorToString(deleted) << ", retrying";
          return kTransientFailure;
        }
        if (deleted != DbError::SUCCESS) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Delete DB record failed, error=" << Db::ErrorToString(deleted) << ", continuing";
          result = "failed, continuing";
        } else {
          ++sync->removed_records;
        }
      }
    } else if (!in_db && on_disk) {
      // Only the last extension counts, and case matters: "a.tzr" goes to recovery, while
      // "a.tzr.bak" and "a.TZR" are removed. This is also where a set-aside file that no row
      // claimed ends up.
      if (fs::path(path).extension() != ".tzr") {
        action = "invalid ext, remove file";
        CleanupCorruptedFile(item, path, true);
        ++sync->removed_files;
      } else {
        action = "restore record";
        const int32_t r = RecoverFileToDB(path, sync, result);
        // Codes 1 and 2 are told apart only for the log; both end the pass with a retry. Any other
        // value goes on to the commit and the log line, and the file is done for this run.
        if (r == 1) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Could not recover file to db because of connection failure, " << path << ", retrying";
          return kTransientFailure;
        }
        if (r == 2) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Could not recover file to db because of query failure, " << path << ", retrying";
          return kTransientFailure;
        }
      }
    } else {
      action = "check";
      // A size of 0 in the row is taken as not yet filled in and replaced by the size on disk: a
      // file of 4096 bytes gets 4096 in its row. A size other than 0 is not compared with the
      // disk.
      if (item.size == 0) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        if (ec) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Could not get filesize for " << path << ", error=" << ec.category().name() << ":" << ec.value()
              << ", skipping";
          continue;
        }
        const DbError updated = db_->UpdateFileSize(static_cast<uint64_t>(size), item.file_id, context);
        if (updated == DbError::CONNECTION_FAILED) {
          KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Could not update filesize in db because of connection failure, " << path << ", retrying";
          return kTransientFailure;
        }
        // A failed update that is no connection loss does not stop the item: its times and MAC are
        // still checked below.
        result = updated == DbError::SUCCESS ? "invalid size, fixed" : "invalid size, continue";
      }
      // Times and MAC are checked only for rows in use; for a free row the size is all that
      // matters here.
      if (!item.free) {
        FileInfoEx file;
        file.path = path;
        file.file_id = item.file_id;
        file.start = static_cast<int64_t>(item.start);
        file.end = static_cast<int64_t>(item.end);
        file.mac = item.mac;
        file.size = static_cast<int64_t>(item.size);
        const bool valid_times = IsValidTimeRange(file.start, file.end);
        bool recycled = false;
        // The kind of stream is read from the path, by the stream's name appearing in it. Saved
        // snapshot files take a way of their own below, because their contents are also listed in
        // snapshot rows.
        if (path.find(StreamTypeToName(StreamType::SAVED_THUMBNAILS)) == std::string::npos) {
          if (!valid_times) {
            KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
                << "Inconsistent file record (!free and start=" << item.start << ", end=" << item.end
                << ") path=" << path << ", trying to restore";
            // Only the value 1 asks for a retry. Otherwise the recycled flag tells whether the
            // range could be restored or the file was given up, and the MAC step below depends on
            // it.
            if (RecoverFileTimestamps(file, true, &recycled) == 1) {
              KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                  << "Failed to recover timestamps, path=" << path << ", retrying";
              return kTransientFailure;
            }
            result = recycled ? "invalid attr, recycled" : "invalid attr, fixed";
          } else if (item.recent || file.start == file.end) {
            // start == end is also what a file allocated and never completed
            // holds (a copy cut by a crash): its range is read, not assumed.
            // Snapshot files are only read: their rows name the snapshots
            // they hold, which a recycle would lose.
            const bool recording = path.find(StreamTypeToName(StreamType::THUMBNAILS)) == std::string::npos;
            // For a snapshot file both flags are false, whatever item.recent says. For a
            // recording, the first is true only if it is among the newest of its stream, so an
            // older one that got here through start == end passes false and true.
            if (ReconcileFileEnd(file, item.recent && recording, recording, &recycled) == 1) {
              KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                  << "Failed to bring the end to the last frame, path=" << path << ", retrying";
              return kTransientFailure;
            }
            if (recycled) result = "no readable range, recycled";
          }
          // A recycled item has no row left whose MAC could be fixed.
          if (!recycled && item.mac.empty() && Db::GetSchemaInfo().recording_files_mac) {
            // The MAC is found in two steps: the row's id leads to a camera id, and the camera map
            // gives the MAC for it. A failed query must not pass for "no camera", so it leads to a
            // retry.
            std::string camera_id;
            if (db_->QueryCameraIdWithFileId(item.file_id, camera_id) != DbError::SUCCESS) {
              KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                  << "Could not query camera_id because of failure, " << path << ", retrying";
              return kTransientFailure;
            }
            // The query worked but names no camera, so there is nothing to look up. The file and
            // its row stay as they are.
            if (camera_id.empty()) {
              KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                  << "Could not get camera_id for file_id=" << item.file_id << " path=" << path << " free=" << 0
                  << ", skipping";
              continue;
            }
            std::string mac = CameraMacMap::GetInstance().GetMac(camera_id);
            if (!mac.empty()) {
              // Any failure is retried here, not only a lost connection as with the size update
              // above.
              if (db_->UpdateFileMac(item.file_id, mac, context) != DbError::SUCCESS) {
                KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                    << "Could not update file's mac because of db failure, " << path << ", retrying";
                return kTransientFailure;
              }
              result = "no mac, fixed";
            } else if (bool saved = false; !IsRowSaved(item.file_id, saved, kOperation)) {
              // Recycling would destroy a saved recording, so an unanswered question stops the
              // pass before RecycleFile can be reached.
              return kTransientFailure;
            } else if (saved) {
              KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                  << "No MAC for the camera of a saved recording's file, id=" << item.file_id << ", path=" << path
                  << ", keeping it";
              result = "no mac, kept (saved recording)";
            } else {
              // Reached only when the camera is known by id but has no MAC in the map, and no
              // saved recording holds the file.
              RecycleFile(file, std::string());
              result = "no mac, recycled";
            }
            KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
                << "Fixed mac=" << mac << " far file_id=" << item.file_id;
          }
        } else if (valid_times) {
          KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", kOperation)
              << "Add saved snapshot to defragmentation file.id=" << item.file_id << " path=" << path;
          // A refusal is only logged: the snapshots are already in order, the result stays "ok"
          // and the sync does not wait for the defragmentation.
          if (!kwel::mediaformats::DefragFiles::AddFile(item.file_id, path)) {
            KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", kOperation)
                << "Could not add file to defragment. file.id=" << item.file_id << " path=" << path;
          }
        } else {
          KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
              << "Saved snapshot sentinel ts (start=" << item.start << ", end=" << item.end
              << "), re-running restoration: " << path;
          int count = 0;
          // The snapshot rows are restored first and the file's times last. The invalid range is
          // what brings a file into this branch, so it is replaced only after the rows have been
          // restored without error.
          const int r = SnapshotHelper::RestoreTableFrom(db_, path, item.mac, item.file_id, true, count);
          // Codes 1 and 2 count as passing trouble and end the pass for a retry. Any other value
          // but 0 is permanent: the times are not touched, and the pass moves on to the next item.
          if (r == 1 || r == 2) {
            KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                << "Re-restore snapshot rows transient failure, path=" << path << ", err=" << r << ", retrying";
            return kTransientFailure;
          }
          if (r != 0) {
            KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                << "Re-restore snapshot rows permanent failure, path=" << path << ", err=" << r;
            result = "re-restore failed";
          } else if (RecoverFileTimestamps(file, false) == 1) {
            KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", kOperation)
                << "Re-restore ts update transient failure, path=" << path << ", retrying";
            return kTransientFailure;
          } else {
            result = "re-restored snapshots and ts";
          }
        }
      }
    }

    // Committed item by item, not once at the end of the pass, so finished work does not wait for
    // the items still to come.
    db_->Commit();
    // Files that needed nothing are logged only when tracing. On a consistent store that is the
    // usual outcome, and the log would otherwise get a line for each file.
    if (action == "check" && result == "ok" && !trace_) continue;
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", kOperation)
        << description << ", action='" << action << "' done in " << SteadyMillis() - started << " ms, result='"
        << result << "'";
  }
}

}  // namespace qv
