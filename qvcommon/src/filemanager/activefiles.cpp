// FileManager: a stream's active file (looked up or allocated), appending
// chunk files to it under the inter-process file lock, closing it, and the
// smaller per-file and per-volume operations of the recording road: a
// file's time range, the MAC in a file name, the timelapse setting, the
// files locked by saved recordings and the disk usage report.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/ipc_filelock.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

namespace qv {

namespace fs = std::filesystem;
using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Gives whole microseconds, dropping any fraction. The result is negative if to lies before from,
// so callers pass the earlier point first.
int64_t MicrosBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Stream types whose appends are reported through OnFileAppended. Appends to any other type,
// SAVED_THUMBNAILS for instance, succeed without the observer hearing of them.
bool IsAppendNotified(StreamType type) {
  return type == StreamType::ROTATING || type == StreamType::TIMELAPSE || type == StreamType::THUMBNAILS;
}

}  // namespace

// new_file works both ways: true on entry skips the lookup of the active file, and it is set to
// true once a file has been allocated. When the active file is reused, new_file stays false and
// size is not written, so the caller has to get the size elsewhere. Failure is an empty FileInfo,
// which callers must test by its path; new_file and size then keep their entry values.
FileInfo FileManager::GetRecordingTzrFile(const StreamInfo& stream, int64_t now_nanos, int64_t start, int64_t end,
                                          const std::string& volume_tag, bool& new_file, int64_t& size,
                                          int64_t* file_start) {
  const std::string& context = stream.key;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "GetRecordingTzrFile") << "newFile=" << (new_file ? 1 : 0);
  const auto storage = StorageManager::GetInstance();

  if (!new_file) {
    FileInfo active;
    uint64_t active_start = 0;
    // UNEXPECTED_ROW_COUNT is taken to mean that the stream has no usable active row, and the code
    // goes on to allocate. Any other error ends the call with an empty result instead, because
    // allocating without knowing the answer could leave the stream with a second active file
    // beside the one that could not be read.
    const DbError rc = db_->QueryActiveFile(stream, "", active, &active_start);
    if (rc != DbError::SUCCESS && rc != DbError::UNEXPECTED_ROW_COUNT) {
      db_->Abort();
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetRecordingTzrFile")
          << "Failed to query active file: " << Db::ErrorToString(rc);
      return FileInfo();
    }
    if (rc == DbError::SUCCESS && !active.path.empty() && !active.file_id.empty()) {
      // The row's path is outside input: only a recording path of a known
      // volume is used; anything else is forgotten like a row without volume.
      VolumeInfo* volume = storage->GetVolumeOfRecordingPath(active.path);
      if (volume == nullptr) {
        KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "GetRecordingTzrFile")
            << "Volume not found for active file: " << active.path << " Skipping";
      } else if (!volume->ready) {
        KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "GetRecordingTzrFile")
            << "Volume not ready for active file: " << active.path << " Skipping";
      } else {
        std::error_code error;
        // The error_code overload reports a file system failure through error instead of throwing.
        // False alone is therefore ambiguous, and the code below tests error first to tell a
        // failed check from a missing file.
        const bool exists = fs::exists(active.path, error);
        if (!error && exists) {
          if (file_start != nullptr) {
            *file_start = static_cast<int64_t>(active_start);
          }
          // The caller waits for the file's lock next (to read what it holds,
          // to append): the lookup's connection goes back first, so that no
          // connection is held across that wait. The row was read; a failed
          // commit changes nothing about it.
          db_->Commit();
          KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "GetRecordingTzrFile") << active.path;
          return active;
        }
        if (error) {
          KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetRecordingTzrFile")
              << "Failed to check existence of active file path: " << active.path << " error: " << error.message()
              << " Creating new file";
        } else {
          KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetRecordingTzrFile")
              << "Active file does not exist: " << active.path << " Creating new file";
        }
        // Reached both when the file is missing and when its existence could not be checked. The
        // row has to go, or the next lookup for this stream would find the same unusable path
        // again. A failed delete is only logged, and the recording still gets its new file.
        const DbError deleted = db_->DeleteFile(active.file_id, context);
        if (deleted != DbError::SUCCESS) {
          KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetRecordingTzrFile")
              << "Failed to delete non-existent active file DB record. id=" << active.file_id
              << " path=" << active.path << " error: " << Db::ErrorToString(deleted);
        }
        // Makes the deletion of the row final before a new file is allocated, so that a failing
        // allocation later in this call cannot bring the row back.
        db_->Commit();
      }
    }
  }

  VolumeInfo* volume = storage->GetVolume(volume_tag);
  std::string chosen_tag = volume_tag;
  // Thumbnails go to the SSD volume when there is one, whatever tag was asked for. An unknown
  // volume_tag then does no harm at first: volume is replaced before the null test below, and the
  // requested tag matters only if the SSD allocation fails.
  if (stream.type == StreamType::THUMBNAILS) {
    if (VolumeInfo* ssd = storage->GetSsdVolume()) {
      volume = ssd;
      chosen_tag = ssd->tag;
    }
  }
  if (volume == nullptr) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetRecordingTzrFile") << "Volume not found: " << std::quoted(volume_tag);
    return FileInfo();
  }
  FileInfo file = AllocateFile(stream, now_nanos, start, true, chosen_tag);
  // The tags differ only when the SSD was chosen above, so this second try falls back from the SSD
  // to the requested volume. For example, with volume_tag "A" and an SSD tagged "B", "B" is tried
  // first and then "A"; if the SSD is itself "A", one attempt is made.
  if (file.path.empty() && chosen_tag != volume_tag) {
    file = AllocateFile(stream, now_nanos, start, true, volume_tag);
  }
  if (file.path.empty()) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetRecordingTzrFile") << "FAILED! AllocateFile() returned empty file";
    return FileInfo();
  }
  // A new file of saved thumbnails must be locked from the start, since it belongs to content that
  // is to be kept. If the lock cannot be set, the call fails before new_file and size are written
  // and before the observer is told, so nobody is handed an unprotected file.
  if (stream.type == StreamType::SAVED_THUMBNAILS && !db_->MakeFileLocked(file.file_id, context)) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetRecordingTzrFile")
        << "Failed to lock new file file_id=" << file.file_id;
    return FileInfo();
  }
  size = file.size;
  new_file = true;
  if (file_start != nullptr) {
    *file_start = start;
  }
  // The observer gets a fuller record than the caller: the stream's identity and the requested
  // start and end are added to the path, id and size of the allocated file. end is the caller's
  // value, not something read from the file.
  FileInfoEx created;
  created.path = file.path;
  created.file_id = file.file_id;
  created.start = start;
  created.end = end;
  created.type = stream.type;
  created.channel = stream.channel;
  created.camera_id = stream.camera_id;
  created.mac = stream.mac;
  created.size = file.size;
  if (observer_ != nullptr) {
    observer_->OnFileCreated(created);
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "GetRecordingTzrFile") << file.path;
  return file;
}

// Takes the file's lock, lets the engine append the chunk, unlocks, and only then reports. The
// return value is that of TZRFileAppend, where zero or more counts as success, or a code built
// from EINTR or ENOENT when the lock was not had.
int64_t FileManager::AppendFile(const std::string& source, const FileInfoEx& destination,
                                const kwel::mediaformats::fixed_metadata_t& range, const uint8_t* extra,
                                uint64_t extra_size, bool new_partition, const std::string& context) {
  // Durations only: the monotonic clock, unaffected by a simulated time.
  const auto t0 = SteadyClock::now();
  IPCFileLock lock(destination.path, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    // A lock that could not be taken has two causes which the return code must keep apart. If the
    // file is still there, another user held it for the whole wait and the caller gets EINTR; if
    // it is gone, waiting longer would not help and the caller gets ENOENT.
    if (FileExists(destination.path)) {
      const int32_t code = KWEL_MAKE_ERROR(kwel::errors::ErrnoCode(EINTR));
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "AppendFile") << "FAILED! IPCFileLock timed out: " << destination.path;
      return code;
    }
    const int32_t code = KWEL_MAKE_ERROR(kwel::errors::ErrnoCode(ENOENT));
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "AppendFile")
        << "IPCFileLock failed, file does not exist: " << destination.path;
    return code;
  }
  // The engine runs prelocked (its default): the lock above is the one that
  // orders this append with every other user of the file.
  const auto t1 = SteadyClock::now();
  const int64_t result =
      kwel::mediaformats::TZRFileAppend(source, destination.path, range, extra, extra_size, new_partition);
  const auto t2 = SteadyClock::now();
  // Unlocked by hand rather than at the end of the scope, so that the unlock itself can be timed
  // and the observer and the trace line below do not run while other processes wait for the file.
  lock.Unlock();
  const auto t3 = SteadyClock::now();
  // The three durations share the points between them, so together they cover the whole span from
  // t0 to t3. They are written after a failed append too, but not when the lock was not had:
  // last_append_ then still holds the figures of an earlier call.
  last_append_.lock_micros = MicrosBetween(t0, t1);
  last_append_.append_micros = MicrosBetween(t1, t2);
  last_append_.unlock_micros = MicrosBetween(t2, t3);

  // A negative start marks a destination that is not to be reported, and a negative result is a
  // failed append, which changed nothing the observer should count.
  if (IsAppendNotified(destination.type) && destination.start >= 0 && result >= 0 && observer_ != nullptr) {
    observer_->OnFileAppended(destination);
  }
  if (trace_) {
    // The times are printed as lock/append/unlock in whole milliseconds. The division truncates,
    // so 1999 microseconds appear as 1 and anything under 1000 as 0.
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "AppendFile")
        << "Append " << source << " to " << destination.path << " res=" << result << " "
        << last_append_.lock_micros / 1000 << "/" << last_append_.append_micros / 1000 << "/"
        << last_append_.unlock_micros / 1000;
  }
  return result;
}

void FileManager::ForgetAppend(const std::string& source) { kwel::mediaformats::TZRFileForgetAppend(source); }

// The return value and held answer different questions: the return value says whether the file
// could be examined, held whether the chunk's first frame is in it. A caller must not read held as
// "not there" when false is returned, because a lock timeout gives the same pair of values.
bool FileManager::HoldsFirstFrameOf(const std::string& path, const std::string& chunk, bool& held,
                                    const std::string& context) {
  held = false;
  IPCFileLock lock(path, false);
  if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "HoldsFirstFrameOf") << "IPCFileLock timed out: " << path;
    return false;
  }
  const int32_t result = kwel::mediaformats::TZRFileHoldsFirstFrameOf(path, chunk, held);
  if (result != 0) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "HoldsFirstFrameOf")
        << "Could not read " << path << " for the frames of " << chunk << ", error=" << result;
    // The engine may have written held before it failed, so it is reset to keep the rule that a
    // failed call leaves it false.
    held = false;
    return false;
  }
  return true;
}

bool FileManager::CloseFile(const FileInfo& file, const std::string& context) {
  // The row and the file are independent: a failure of one does not keep
  // the other from closing.
  db_->MakeFileInactive(file.file_id, context);
  const int32_t result = kwel::mediaformats::TZRFileClose(file.path);
  if (result != 0) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "CloseFile") << "Failed to close file: " << file.path << " err=" << result;
  }
  return true;
}

bool FileManager::ReadFailure::ProvesDamage() const { return kwel::mediaformats::TZRResultProvesDamage(result); }

// Reads the first and last timestamps of a file, under its lock if lock is true. start and end are
// written only on success. failure, when given, is filled on both ways of failing, with a code and
// a text, and is left untouched on success.
bool FileManager::GetStartEndTimestamps(const std::string& path, int64_t& start, int64_t& end, bool lock,
                                        ReadFailure* failure) {
  const std::string context;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "GetStartEndTimestamps") << path;
  // The optional lets one function serve both modes: it stays empty when no lock is wanted, and
  // otherwise keeps the lock object alive until the function returns, so that the range is read
  // while the lock is held.
  std::optional<IPCFileLock> file_lock;
  if (lock) {
    file_lock.emplace(path, false);
    if (!file_lock->TryLockFor(kIPCFileLockWaitMillis)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "GetStartEndTimestamps") << "IPCFileLock timed out: " << path;
      // A busy file gets its own code, which lets a caller of ReadFailure tell "could not look"
      // from a result that the container reader itself gave.
      if (failure != nullptr) *failure = {kwel::errors::MEDIAFORMATS_ERR_FILE_LOCKED, "the file lock was not had"};
      return false;
    }
  }
  // Read into locals first, since TZRFileGetRange may write one bound and then fail. The caller's
  // start and end are then not left half changed.
  int64_t first = 0;
  int64_t last = 0;
  const int32_t result = kwel::mediaformats::TZRFileGetRange(path, first, last, 1);
  if (result != 0) {
    const std::string text = ContainerFailureText(result);
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetStartEndTimestamps")
        << "TZRFileGetRange failed with error=" << text << " file=" << path;
    if (failure != nullptr) *failure = {result, text};
    return false;
  }
  start = first;
  end = last;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "GetStartEndTimestamps") << "start=" << start << " end=" << end;
  return true;
}

// Takes the MAC from the part of the file name before the first underscore, which must be at least
// 12 characters long. "0011AABBCCDD_1.tzr" has its underscore at index 12 and gives
// "0011AABBCCDD"; "0011_1.tzr" has it at 4 and gives an empty string. Only the length is checked,
// not that the characters are hexadecimal, and of a longer prefix the first 12 characters are
// returned.
std::string FileManager::GetFileMacAddress(const std::string& path) {
  constexpr size_t kMacLength = 12;
  const std::string name = fs::path(path).filename().string();
  const size_t underscore = name.find('_');
  if (underscore != std::string::npos && underscore >= kMacLength) {
    return name.substr(0, kMacLength);
  }
  KWEL_FM_LOG(LOG_LEVEL_ERROR, std::string(), "", "GetFileMacAddress") << "Invalid filename format: " << path;
  return std::string();
}

bool FileManager::IsTimelapseEnabled(const std::string& context) {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "IsTimelapseEnabled");
  }
  // Left without a value if the setting could not be loaded, which a plain bool could not tell
  // from "off". Both lead to false, but only the missing value is logged as an error.
  std::optional<bool> enabled;
  db_->GetTimelapseEnabled(enabled, context);
  // Commits whether or not the read worked: nothing was changed, and ending the transaction is
  // what gives the connection back to the pool.
  db_->Commit();
  if (!enabled) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "IsTimelapseEnabled") << "TimelapseEnabled could not be loaded from DB";
    return false;
  }
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "IsTimelapseEnabled") << "TimelapseEnabled=" << (*enabled ? 1 : 0);
  }
  return *enabled;
}

bool FileManager::AddSavedRecording(const std::string& id, const std::string& camera_id, const std::string& event_id,
                                    int64_t start, int64_t end, std::list<StreamVolumeSize>& result,
                                    const std::string& context) {
  return ChangeSavedRecording(true, id, camera_id, event_id, start, end, result, context);
}

bool FileManager::RemoveSavedRecording(const std::string& id, const std::string& camera_id,
                                       std::list<StreamVolumeSize>& result, const std::string& context) {
  // A removal is found by its id alone, so the event and the time range are passed as fillers,
  // which the removing branch never reads.
  return ChangeSavedRecording(false, id, camera_id, std::string(), 0, 0, result, context);
}

// Common body of adding and removing a saved recording. The database call appends the affected
// files to result, and the return value is true only if that change was also committed. On failure
// result may still hold entries, so callers must go by the return value.
bool FileManager::ChangeSavedRecording(bool add, const std::string& id, const std::string& camera_id,
                                       const std::string& event_id, int64_t start, int64_t end,
                                       std::list<StreamVolumeSize>& result, const std::string& context) {
  const char* operation = add ? "AddSavedRecording" : "RemoveSavedRecording";
  std::lock_guard<std::mutex> camera_lock(GetCameraMutex(camera_id));
  const auto storage = StorageManager::GetInstance();
  std::list<std::string> video_paths;
  for (const VolumeInfo& volume : storage->GetVolumes()) {
    // Only the video paths of volumes that are not shadow volumes are handed to the database call.
    // Volumes that are not ready are included, as the change concerns rows and not the files
    // themselves.
    if (!volume.is_shadow) {
      video_paths.push_back(volume.video_path);
    }
  }
  const int64_t t0 = GetTimeMillis();
  // result may arrive with entries from earlier calls, so only its growth is counted. With 3
  // entries before and 5 after, changed is 2.
  const size_t before = result.size();
  bool ok = add ? db_->AddSavedRecording(id, camera_id, event_id, static_cast<uint64_t>(start),
                                         static_cast<uint64_t>(end), result, video_paths)
                : db_->RemoveSavedRecording(id, result, video_paths);
  size_t changed = 0;
  if (ok) {
    // A change that did not commit locked or unlocked nothing.
    ok = db_->Commit();
    changed = ok ? result.size() - before : 0;
  } else {
    db_->Abort();
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", operation)
      << "Execution time: " << GetTimeMillis() - t0 << " ms" << " result=" << (ok ? 1 : 0)
      << (add ? " num of locked file=" : " num of unlocked file=") << changed;
  if (changed > 0) {
    // The set of files that recycling may take has changed.
    for (VolumeInfo& volume : storage->GetVolumes()) {
      // Each list of candidates was built while other files were locked, and could now offer a
      // file that has just been saved or miss one that has just been freed. Clearing the list
      // drops that stale choice, under the mutex that guards it.
      if (volume.ready) {
        std::lock_guard<std::mutex> lock(volume.recycling_candidates_mutex);
        volume.recycling_candidates.clear();
      }
    }
  }
  return ok;
}

// Adds to bytes and count instead of setting them, so the caller must zero them first. On a false
// return they may already hold the part that was walked before the failure.
bool FileManager::GetDirSize(const std::string& directory, int64_t& bytes, int64_t& count) {
  const std::string context;
  std::error_code error;
  if (!fs::exists(directory, error) || error) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "GetDirSize") << "path=" << directory << " doesn't exist";
    return false;
  }
  // Directories that may not be read are passed over instead of ending the walk, so their content
  // is missing from the totals without a failure. Links to directories are not followed by
  // default, which also keeps the walk from running in circles.
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
  if (error) {
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetDirSize")
        << "Failed to initialize directory_iterator " << directory << " error=" << error.message();
    return false;
  }
  // Files are recycled and moved while the walk runs: one that is gone by
  // the time it is looked at is skipped.
  for (const fs::recursive_directory_iterator end; it != end;) {
    std::error_code entry_error;
    const bool regular = it->is_regular_file(entry_error);
    if (entry_error && entry_error != std::errc::no_such_file_or_directory) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetDirSize")
          << "is_regular_file failed, path=" << it->path().string() << ", error=" << entry_error.message();
      return false;
    }
    if (!entry_error && regular) {
      // The size is asked for separately from the type, and the file can vanish between the two
      // calls. That is why a missing file is tolerated here a second time, while any other error
      // ends the walk.
      const uintmax_t size = fs::file_size(it->path(), entry_error);
      if (!entry_error) {
        bytes += static_cast<int64_t>(size);
        count += 1;
      } else if (entry_error != std::errc::no_such_file_or_directory) {
        KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetDirSize")
            << "Could not get the size of " << it->path().string() << ", error=" << entry_error.message();
        return false;
      }
    }
    // The loop header has no increment because ++ would throw on a file system error. This form
    // reports through error instead, and it is also reached for entries that were skipped, without
    // which the loop would not end.
    it.increment(error);
    if (error) {
      KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "GetDirSize")
          << "Couldn't increment for " << directory << ", error=" << error.message();
      return false;
    }
  }
  return true;
}

// Logs one line for each usable volume: available and total space, then size and number of files
// in the video directory and in the pool. A volume that cannot be reported is logged and skipped,
// so one bad disk does not hide the others.
void FileManager::LogDiskUsageStats() {
  const std::string context;
  const auto storage = StorageManager::GetInstance();
  for (VolumeInfo& volume : storage->GetVolumes()) {
    // Tested before ready, so a shadow volume is reported as such whatever its state, and neither
    // its space nor its directories are looked at.
    if (volume.is_shadow) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", "LogDiskUsageStats")
          << "Volume: " << volume.tag << " is shadow volume";
      continue;
    }
    if (!volume.ready) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", "LogDiskUsageStats")
          << "Volume: " << volume.tag << " not ready";
      continue;
    }
    fs::space_info space{};
    if (!storage->Space(volume, space)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "LogDiskUsageStats") << "FAILED! Could not get free space for "
                                                                     << volume.tag;
      continue;
    }
    int64_t video_bytes = 0;
    int64_t video_files = 0;
    // A failed walk does not skip the volume. The summary line still appears, with whatever was
    // added up before the failure, and the warning above it tells the reader not to rely on the
    // figures.
    if (!GetDirSize(volume.video_path, video_bytes, video_files)) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "LogDiskUsageStats")
          << "Could not get list of files in " << volume.video_path;
    }
    const std::string pool_path = StorageManager::GetPoolPath(volume.video_path);
    int64_t pool_bytes = 0;
    int64_t pool_files = 0;
    if (!GetDirSize(pool_path, pool_bytes, pool_files)) {
      KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, context, "", "LogDiskUsageStats")
          << "Could not get list of files in " << pool_path;
    }
    // available is the space an unprivileged process can use, which can be less than all the free
    // space of the file system. It is therefore normal that used and available do not add up to
    // capacity.
    KWEL_FM_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, context, "", "LogDiskUsageStats")
        << "Volume: " << volume.tag << " " << SizeToString(space.available, false) << "/"
        << SizeToString(space.capacity, false) << ", video " << SizeToString(static_cast<uint64_t>(video_bytes), false)
        << ", " << video_files << " file(s)" << ", pool " << SizeToString(static_cast<uint64_t>(pool_bytes), false)
        << ", " << pool_files << " file(s)";
  }
}

}  // namespace qv
