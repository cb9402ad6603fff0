// qv::FileManager: owner of the recording container files (".tzr") on the
// storage volumes and of their "recordingFiles" rows.
//
// Not shared between threads: every worker thread that touches recording
// files (request handlers, heavy-task handlers, the housekeeper) creates its
// own instance over its own qv::Db, after the Db and before its first task.
// Instances share only process-wide state: the container file size, the
// camera mutex registry and the storage manager's volumes.
//
// The operations are grouped in blocks below, one per group of operations,
// each implemented in its own source under src/filemanager. Database changes
// stay in the calling thread's open transaction unless an operation says it
// commits.
//
// Lock order: a volume's pool_mutex and free_files_mutex are held only for
// their bookkeeping, never across file or database work or while waiting
// for anything else, so allocations and pool clean-ups of one volume run
// side by side (a free row handed out is the taker's alone until its
// transaction ends); a camera
// mutex from GetCameraMutex is taken with no volume mutex held (a volume's
// recycling_candidates_mutex may follow it); MoveFile's directory mutex is
// taken last and held only while the destination's directory is made. The
// SSD and data move-list mutexes are held across their refill query and
// take nothing else; a move takes a file lock and allocation's volume
// mutexes only after releasing them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "kwel_mediaformats/tzrformat.h"
#include "qvcommon/db/filepoolrecords.h"
#include "qvcommon/db/savedrecordinginfo.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"

namespace qv {

class Db;
struct VolumeInfo;

class FileManager {
 public:
  // Receiver of file events (the request dispatcher). Called on the thread
  // of the file manager that caused the event.
  class Observer {
   public:
    virtual ~Observer() = default;
    // A new active file was allocated and its row written.
    virtual void OnFileCreated(const FileInfoEx& file) = 0;
    // A content deletion recycled or removed a whole file.
    virtual void OnFileRecycled(const FileInfoEx& file) = 0;
    // A chunk was appended to a rotating, timelapse or thumbnails file.
    virtual void OnFileAppended(const FileInfoEx& file) = 0;
    // [start, end] (ms) of content was deleted from one file.
    virtual void OnFileContentIntervalDeleted(const FileInfoEx& file, uint64_t start, uint64_t end) = 0;
    // A content deletion request of a camera has been worked off.
    virtual void OnContentDeletionDone(const std::string& camera_id, const std::string& mac, StreamQuality quality,
                                       uint64_t start, uint64_t end) = 0;
    // An allocation on a recording volume (not the SSD) found no pool file
    // and no room for a new one: the space check refused it, or creating
    // the file ran out of space. Recycling need not wait for its period.
    virtual void OnAllocationOutOfSpace(const std::string& volume_tag) = 0;
  };

  // Scheduler of long work on a heavy-task thread (the request dispatcher).
  class HeavyTaskIf {
   public:
    virtual ~HeavyTaskIf() = default;
    // Recycle one file: a space-based content deletion of its camera.
    virtual void RecycleFile(const FileInfoEx& file) = 0;
    // Run CleanupPool for the volume with this tag.
    virtual void CleanupPool(const std::string& volume_tag) = 0;
  };

  // file_size: bytes of every container file created or pooled (the
  // configured "tzr_file_size"); all owners pass the same value.
  FileManager(std::shared_ptr<Db> db, int64_t file_size, Observer* observer, HeavyTaskIf* heavy_task);
  // Commits nothing and closes no file.
  ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Trace switch ("file_manager" of the configuration's "trace" section):
  // nonzero makes traced operations write their entry and exit lines. The
  // owner sets it right after construction.
  void SetTrace(uint32_t trace) { trace_ = trace; }

  // ---- Core: utilities and naming ----

  // Removes a file. A missing file is silent unless verbose; other failures
  // are logged; the caller is not told.
  static void UnlinkFile(const std::string& path, bool verbose, const std::string& context);
  // Modification time in ms since the epoch, or 0 with error set to the
  // system's message.
  static int64_t GetModificationTime(const std::string& path, std::string& error);
  // Creates the directory with its parents and checks that the process's
  // real user may write to it.
  static bool EnsureWritableDir(const std::string& path);
  // The process-wide mutex of key (a camera id or a MAC), created on first
  // use and kept until the process ends.
  static std::mutex& GetCameraMutex(const std::string& key);

  // Any kind of entry at path.
  bool FileExists(const std::string& path);
  // ts (ms) within 25 years (788400000000 ms) of the service clock, bounds
  // included.
  bool IsValidTimestamp(int64_t ts);
  // Both valid, start <= end, and shorter than 365 days.
  bool IsValidTimeRange(int64_t start, int64_t end);
  // [s1, e1] and [s2, e2] share a point (bounds included).
  bool IntervalsOverlap(int64_t s1, int64_t e1, int64_t s2, int64_t e2);
  // The path contains one of the configured debug backup patterns.
  bool MatchesBackupPattern(const std::string& path);
  // "<video path>/<YYYY>/<MM>/<DD>/[<stream name>_]<type name>_<ms>.tzr" for
  // a file created at now_nanos (local calendar date); "" with an error line
  // when the stream name cannot be part of a file name.
  std::string MakeRecordingFilePath(const std::string& video_path, const StreamInfo& stream, int64_t now_nanos);

  // ---- File allocation and the pool ----

  // The stream's new recording file on the volume of volume_tag: a pool
  // file moved to its recording path, or a newly created one, with its row
  // written and committed (together with whatever the caller left open)
  // before the pool row and the name are given up to other allocations.
  // An empty path when nothing was allocated. The log context is the
  // stream key.
  FileInfo AllocateFile(const StreamInfo& stream, int64_t now_nanos, int64_t start, bool active,
                        const std::string& volume_tag);
  // The next free pool file of the volume from its free-file cache (refilled
  // from the database when empty, leaving out rows found outside the pool
  // and rows already handed out); an empty path when there is none. The row
  // is the caller's until it calls ReleaseFreeFile, once the transaction
  // that changed (or left) the row has ended.
  FileInfo GetFreeFile(const std::string& volume_tag, const std::string& context);
  // Gives a row from GetFreeFile up; its transaction has ended.
  void ReleaseFreeFile(const std::string& volume_tag, const std::string& file_id);
  // A new preallocated container file of the configured size; never
  // overwrites an existing file. out_of_space (when given) tells whether it
  // failed for want of space on the volume (ENOSPC).
  bool CreateTzrFile(const std::string& path, const std::string& context, bool* out_of_space = nullptr);
  // A fresh id and "<video path>/pool/<id>.tzr"; touches neither disk nor
  // database.
  FileInfo MakePoolFile(const std::string& video_path);
  // Turns a file that is no longer needed into a cleared pool file of its
  // volume with a new free row (the old row deleted); commits.
  bool ReturnFileToPool(const FileInfo& file, const std::string& context);
  // Deletes pool files (and their rows) of the volume while space is
  // missing, at most num_recycle_files of them; commits.
  void CleanupPool(const std::string& volume_tag);
  // Bytes of the regular files in "<video path>/pool".
  int64_t GetPoolSize(const std::string& video_path);

  // Renames a file within its file system, creating the destination's
  // directories; an existing destination is never replaced.
  bool MoveFile(const std::string& source, const std::string& destination, const std::string& context);
  // Rewrites the whole file as free space (it keeps its size and its
  // allocation), under the exclusive file lock; nothing it held before
  // reads back.
  bool ClearFile(const FileInfo& file, const std::string& context);
  // The clearing of ClearFile without the lock (TZRFileClear's result).
  static int32_t ClearFileContent(const std::string& path);

  // ---- Active files and appending ----

  // Durations of the last AppendFile's steps, in microseconds: waiting for
  // the file lock, the append itself, and the unlock.
  struct AppendTimings {
    int64_t lock_micros = 0;
    int64_t append_micros = 0;
    int64_t unlock_micros = 0;
  };

  // The stream's active file: its newest row when that file still exists on
  // a ready volume (unless new_file asks for a new one), else a newly
  // allocated file (thumbnails on the SSD when there is one), announced to
  // the observer; then new_file is set, size gets the file's size and
  // file_start (when given) the start passed in. An empty path on failure.
  // A file found by its row is returned with the transaction committed
  // (with whatever the caller left open), as an allocated one is: the
  // caller's next step waits for the file lock.
  FileInfo GetRecordingTzrFile(const StreamInfo& stream, int64_t now_nanos, int64_t start, int64_t end,
                               const std::string& volume_tag, bool& new_file, int64_t& size,
                               int64_t* file_start = nullptr);
  // Appends a chunk file to the destination under its exclusive file lock
  // (waiting kIPCFileLockWaitMillis). Not negative on success; 0x80000004
  // when the lock was not obtained, 0x80000002 when the destination does not
  // exist (both raised in the thread's error trace), else the append
  // engine's code.
  int64_t AppendFile(const std::string& source, const FileInfoEx& destination,
                     const kwel::mediaformats::fixed_metadata_t& range, const uint8_t* extra, uint64_t extra_size,
                     bool new_partition, const std::string& context);
  const AppendTimings& LastAppendTimings() const { return last_append_; }
  // Forgets that the chunk file was appended, so that it can be appended
  // again: the caller gave up the file that took it (its row went after the
  // append) and sends the chunk to another one.
  void ForgetAppend(const std::string& source);
  // Whether the container file holds the chunk's first frame (the same
  // track, wall clock and bytes): the chunk was appended to it before. Under
  // the exclusive file lock; false when the file could not be locked or
  // read (held is then false too).
  bool HoldsFirstFrameOf(const std::string& path, const std::string& chunk, bool& held,
                         const std::string& context);
  // Makes the row inactive and drops the file's cached appender; always true.
  bool CloseFile(const FileInfo& file, const std::string& context);
  // Why a file's range was not read: the container library's result
  // (0x800C0021 for a file lock not had) and its text for log lines.
  struct ReadFailure {
    int32_t result = 0;
    std::string text;
    // The content was read and is unusable (kwel::mediaformats::
    // TZRResultProvesDamage); an I/O or resource error proves nothing.
    bool ProvesDamage() const;
  };
  // Wall clock (ms) of the file's first and last content; with lock, under
  // the exclusive file lock. On failure, failure (when given) says why.
  bool GetStartEndTimestamps(const std::string& path, int64_t& start, int64_t& end, bool lock,
                             ReadFailure* failure = nullptr);
  // The 12 characters of the MAC at the start of a recording file name, or
  // "" (logged) when the name has none.
  std::string GetFileMacAddress(const std::string& path);
  // The console's timelapse setting; false (logged) when it cannot be read.
  bool IsTimelapseEnabled(const std::string& context);
  // Register and remove a saved recording, under the camera's mutex, and
  // commit. result gets, per channel, type and volume, the bytes locked or
  // unlocked; when files changed, every ready volume's recycling candidates
  // are dropped.
  bool AddSavedRecording(const std::string& id, const std::string& camera_id, const std::string& event_id,
                         int64_t start, int64_t end, std::list<StreamVolumeSize>& result, const std::string& context);
  bool RemoveSavedRecording(const std::string& id, const std::string& camera_id, std::list<StreamVolumeSize>& result,
                            const std::string& context);
  // Adds the sizes and the number of the regular files below directory.
  bool GetDirSize(const std::string& directory, int64_t& bytes, int64_t& count);
  // One line per volume: space, and size and file count of the recordings
  // and of the pool.
  void LogDiskUsageStats();

  // ---- Snapshots in container files, recycling and recovery ----
  // (Snapshots themselves: qvcommon/snapshothelper.h.)

  // State of a file in the ongoing-recycling map; the numbers are logged.
  enum RecyclingTaskState : int32_t {
    kRemovalScheduled = 1,    // RecycleFiles while space must be freed: unlink it
    kRecyclingScheduled = 2,  // while only space to recycle is missing: pool it
    kRemoving = 3,            // the content deletion runs RecycleDeleteFile
    kRecycling = 4,           // the content deletion runs RecycleFile
  };
  struct OngoingRecyclingTask {
    FileInfoEx file;  // the row as it was scheduled
    int32_t state = 0;
  };

  // State of one start-up file-system/database synchronisation: the work
  // list and the outcome counters. One per process, owned by the
  // housekeeper and shared with the heavy-task threads that work it off;
  // sync_items and lost_macs under mutex, the counters atomic.
  struct FsDbSyncInfo {
    FsDbSyncMap sync_items;                   // path -> row and disk state
    std::unordered_set<std::string> lost_macs;  // MACs restored without camera id
    std::mutex mutex;
    std::atomic<int32_t> threads{0};  // passes queued or running
    uint64_t items = 0;               // sync_items after the last preparation
    int32_t retry = 0;                // number of the current run
    int64_t start_time = 0;           // service clock when run 0 was prepared
    uint64_t initial_records = 0;
    uint64_t initial_invalid_records = 0;
    uint64_t initial_files = 0;
    uint64_t records = 0;
    uint64_t invalid_records = 0;
    uint64_t files = 0;
    std::atomic<int32_t> restored_to_pool{0};
    std::atomic<int32_t> restored_to_rec{0};
    std::atomic<int32_t> restored_snapshots{0};
    std::atomic<int32_t> removed_files{0};
    std::atomic<int32_t> removed_records{0};
    std::atomic<int32_t> ignored_files{0};
    std::atomic<int32_t> lost_camera_files{0};
    std::atomic<int32_t> not_ready_volume_files{0};
    std::atomic<int32_t> shadow_volume_files{0};
  };

  // Recycling (housekeeper thread): schedules, through HeavyTaskIf, the
  // oldest unlocked rotating files of the volume (tag or uuid) for removal
  // while space_to_free is positive, then for recycling while the space to
  // recycle exceeds the pool; without a candidate, a pool clean-up when
  // space must be freed. At most num_recycle_files per call. Returns how
  // many recycles, removals and pool clean-ups of a non-empty pool it
  // scheduled (files already scheduled are not counted).
  size_t RecycleFiles(const std::string& volume_tag, int64_t space_to_recycle, int64_t space_to_free,
                      const std::string& tmpfs_usage);
  // The volume's next candidate (oldest end first) from its cache, which is
  // refilled from the database (and committed) when empty. A row whose path
  // the storage guard refuses is skipped and left out of the volume's later
  // refills.
  bool GetFileForRecycling(const std::string& volume_tag, FileInfoEx& file, const std::string& context);
  // Drops the row and pools the file (cleared, with a new free row and a
  // free-file cache entry once that row is committed); on the SSD and data
  // volumes the file is unlinked. Commits the row's deletion (with whatever
  // the caller left open) before the file moves, and the free row. False
  // only while file and row are untouched (a path outside the video paths,
  // the file lock not obtained, a failed activity check, row deletion or
  // commit).
  bool RecycleFile(const FileInfoEx& file, const std::string& context);
  // Unlinks the file and drops its row; false when the row is left for a
  // retry (or the path is outside the video paths).
  bool RecycleDeleteFile(const FileInfoEx& file, const std::string& context);
  // After a lock time-out: drops the row when the file is gone.
  void CleanupFailedRecycle(const FileInfoEx& file, const std::string& context);
  // Takes a candidate that content deletion handled out of its volume's cache.
  void RemoveFileFromRecyclingCache(const FileInfoEx& file, const std::string& context);
  // Erases the file's entry from the ongoing-recycling map (an empty id does
  // nothing); logged only when an entry went.
  void EraseOngoingRecyclingTask(const std::string& file_id, bool warn, const std::string& reason,
                                 const std::string& context);
  // Empties the ongoing-recycling map (the housekeeper's internal restart).
  static void ClearOngoingRecyclingTasks();
  // Recycles and removals scheduled and not done yet, on every volume.
  static size_t OngoingRecyclingTaskCount();

  // Recovery of files that have a row. None of them commits.
  //
  // Everywhere below, a file is recycled or removed for what it reads only
  // when its content was read and is unusable, and never while a saved
  // recording holds its row: a read or write that failed (EIO, EROFS,
  // EMFILE...) or a lock not had leaves the file and its row as they are,
  // with a warning, for the next try.
  //
  // Repairs the container under the exclusive file lock and writes the
  // recovered end to the row; a file that cannot be repaired is recycled.
  void RecoverFile(const FileInfoEx& file);
  // Re-reads the file's first and last times into the row; 1 only when the
  // connection failed. Unusable times recycle the file when asked;
  // recycled (when given) tells whether its row went.
  int32_t RecoverFileTimestamps(const FileInfoEx& file, bool recycle_on_failure, bool* recycled = nullptr);
  // Repairs a row with size 0 (from the file system) or with invalid times.
  void RecoverFileRecord(const FileInfoEx& file);
  // Brings the row's end to the file's last intact frame, forward or back
  // (the end is written at intervals, so a kill leaves it behind the frames;
  // a power cut can take the unsynced tail the end already covers). With
  // repair, a file whose range cannot be read is first recovered to its last
  // intact frame. With recycle_unreadable, a file that still has no
  // readable range is recycled, so no row names frames nobody can read;
  // without, its row stays as it is. 1 only when the connection failed;
  // recycled (when given) tells whether the row went.
  int32_t ReconcileFileEnd(const FileInfoEx& file, bool repair, bool recycle_unreadable, bool* recycled = nullptr);

  // Recovery of files without a row, during the start-up synchronisation
  // (several heavy-task threads at once, each item on one of them). result
  // gets a short text of what was done.
  //
  // Gives a ".tzr" file found on disk a fate by its name and content: a
  // recording row, the pool, kept, ignored or removed. 0 when dealt with; 1
  // or 2 when creating its row failed so (the caller repeats the sync); else
  // a RecoverFileToPool result.
  int32_t RecoverFileToDB(const std::string& path, FsDbSyncInfo* sync, std::string& result);
  // Creates the file's row (saved thumbnails locked, with times 0 until
  // their snapshot rows are rebuilt).
  int32_t RecoverToRecording(const std::string& path, int64_t start, int64_t end, const std::string& mac,
                             const std::string& camera_id, StreamChannel channel, StreamType type, int64_t size,
                             FsDbSyncInfo* sync, std::string& result);
  // Turns a file without row into a cleared free pool file of its volume,
  // or removes it (SSD, no free space, failed move or clear). 0 pooled or
  // removed; 4 volume unknown or space unknown; else the pool row's result.
  int32_t RecoverFileToPool(const std::string& path, int64_t size, FsDbSyncInfo* sync, std::string& result);
  // Drops the item's row and, when asked, the file.
  void CleanupCorruptedFile(const FsDbSyncRecord& item, const std::string& path, bool remove_file);

  // ---- Content deletion, synchronisation and moves ----

  // [start, end] in wall-clock ms, both ends included.
  using TimeInterval = std::pair<int64_t, int64_t>;

  // The parts of [delete_start, delete_end] inside the file that no saved
  // recording (widened by tolerance on both sides) covers, in order.
  void CreateDeletionIntervals(const FileInfoEx& file, const std::list<SavedRecordingInfo>& saved,
                               int64_t delete_start, int64_t delete_end, int64_t tolerance,
                               std::vector<TimeInterval>& out, const std::string& context);
  // Cuts [a, b] out of the file under its exclusive lock (a thumbnails file
  // loses its snapshots and their rows in [a, b)) and moves the row's start
  // or end, and file's, when the cut covers it; a file the cut damaged is
  // recovered after the lock is released. Nothing is committed.
  bool DeleteContentFromFile(FileInfoEx& file, int64_t a, int64_t b, bool fill_with_zeroes,
                             const std::string& context, const std::string& kind);
  // With the "check_after_delete" switch, for a matching path: reports a
  // file left without content (the caller holds its lock).
  void CheckFileAfterContentDeletion(const std::string& path, const std::string& file_id,
                                     const std::string& context);
  // With the "backup_before_delete" switch, for a matching path: copies the
  // file once per process into "<video path>/debug".
  void BackupFile(const std::string& path, const std::string& context);

  // Deletes the camera's content in [delete_start, delete_end] (ms) of the
  // quality, except what its saved recordings keep: whole files are
  // recycled or removed, partly covered ones cut, whole days of snapshot
  // partitions dropped (not for HQ); the observer hears of every cut and
  // recycled file and of the end. file_id names a recycling target (a
  // space-based deletion). The saved recordings that keep a locked file are
  // found through the file; a locked file whose saved recordings cannot be
  // determined is left alone. Runs under the MAC's mutex (an empty MAC comes
  // from the camera map); every change is committed. False when the
  // deletion was not performed, or left content that it was to delete (a
  // file another process holds): a later call deletes what is left.
  bool DeleteContent(const std::string& camera_id, const std::string& mac, uint64_t delete_start,
                     uint64_t delete_end, StreamQuality quality, bool fill_with_zeroes, bool manual,
                     const std::string& file_id, const std::string& context);

  // Result of the start-up synchronisation's phases for the housekeeper.
  enum ErrorCode : int32_t {
    kSuccess = 0,
    kTransientFailure = 1,  // repeat the synchronisation soon
    kFailure = 2,
  };
  // The synchronisation's work list: every row (invalid and duplicate rows
  // deleted) and every regular file of the ready volumes. Holds the sync's
  // mutex throughout.
  ErrorCode PrepareFsDbSync(FsDbSyncInfo* sync);
  // Adds the regular files below directory to the work list; symbolic
  // links are skipped. False when the walk could not start or go on.
  bool GetFilesOnDisk(const std::string& directory, FsDbSyncInfo* sync, uint64_t& files);
  // One pass: takes items until the work list is empty or stop is set and
  // brings each file and row into agreement, committing after each.
  ErrorCode PerformFsDbSync(FsDbSyncInfo* sync, const std::atomic<bool>* stop);

  // Progress of one user-triggered migration, owned by the housekeeper,
  // which reads it from its own thread while a heavy-task thread moves.
  struct MigrationInfo {
    std::atomic<int64_t> total{0};   // files the migration covers
    std::atomic<int64_t> moved{0};   // files moved, plus files skipped for good
    std::atomic<bool> failed{false};  // stopped by a problem: start it again
    std::atomic<bool> counted{false};  // total was set from CountFilesForMigration
  };

  // Files a user-triggered migration covers: unlocked thumbnails files of
  // the SSD and locked rotating and saved-thumbnails files of the data
  // volume; -1 when a count failed. Commits.
  int64_t CountFilesForMigration();
  // Moves files of the type from the SSD to the main volume, oldest first.
  // Without info (the periodic move) only while the SSD needs space, and
  // never the newest file of a camera; with info every file. stop (may be
  // null) is read between files.
  void MoveFilesFromSsdToHdd(StreamType type, MigrationInfo* info, const std::atomic<bool>* stop);
  // Moves the locked rotating, then saved-thumbnails files of the data
  // volume to the main volume.
  void MoveFilesFromDataToHdd(MigrationInfo* info, const std::atomic<bool>* stop);
  // The next file of the process-wide SSD (data) move list, refilled from
  // the database when empty; error is set when the query failed. Ids in
  // given_up (files the caller gave up in this call) are never produced.
  bool GetSsdFileForMoveToHdd(FileInfoEx& file, StreamType type, uint64_t* count, bool& error,
                              const std::string& context, bool exclude_newest,
                              const std::set<std::string>* given_up = nullptr);
  bool GetDataFileForMoveToHdd(FileInfoEx& file, StreamType type, uint64_t* count, bool& error,
                               const std::string& context, bool locked,
                               const std::set<std::string>* given_up = nullptr);
  // Copies one file into a new file on the main volume (or the camera's
  // recording volume) and points its row, which keeps its id, at the copy;
  // file.path then names the copy. True when the whole move must stop (no
  // destination, or the source could not be locked). Commits.
  bool MoveOneFileToHdd(FileInfoEx& file, MigrationInfo* info);

  // Start-up move of the saved-snapshot files of the data volume to the
  // main "/srv" volume; a failure sets info's failed flag.
  void MigrateDataSavedSnapshotsToSrv(MigrationInfo* info);
  // One defragmentation pass over the registered saved-snapshot files with
  // the start-up or the run-time budget: bytes changed, or a negative code.
  int64_t DefragmentSavedSnapshotFiles(bool startup);

 private:
  friend class FileManagerTestPeer;

  // A fresh version 4 id in lowercase 8-4-4-4-12 form.
  std::string NewFileId();

  // Recycles a file that recovery or the start-up judged by what it reads,
  // only when failure proves the content unusable and no saved recording
  // holds the row; else the file and its row stay, with a warning naming
  // the file and why. 1 when the database connection failed, else 0;
  // recycled (when given) tells whether the row went.
  int32_t RecycleDamaged(const FileInfoEx& file, const ReadFailure& failure, const char* operation, bool* recycled);
  // Whether a saved recording holds the row (its locked flag; a row that is
  // gone holds nothing). False only when the connection failed; another
  // database failure counts as saved, so that nothing goes on a guess.
  bool IsRowSaved(const std::string& file_id, bool& saved, const char* operation);
  // The warning of a file left as it is because it could not be read.
  static void LogUnreadKept(const FileInfoEx& file, const ReadFailure& failure, const char* operation);

  // Free rows entering the volume's cache (a refill's rows, a recycled
  // file): the intake begins before the rows are read or committed, and
  // its end caches those that are neither cached nor handed out nor given
  // back meanwhile, at most up to limit entries (no limit when negative).
  // Returns how many it cached.
  static void BeginFreeRowIntake(VolumeInfo& volume);
  static size_t EndFreeRowIntake(VolumeInfo& volume, std::list<FileInfo>& rows, int64_t limit);
  // A recording path on the volume that no file and no allocation in
  // progress has, from now_nanos on in steps of a millisecond; "" when the
  // stream name is refused.
  std::string ReserveRecordingPath(VolumeInfo& volume, const StreamInfo& stream, int64_t now_nanos);

  // DeleteContent under the MAC's mutex, and its snapshot-partition step.
  bool DeleteContentForInterval(const std::string& camera_id, const std::string& mac, uint64_t delete_start,
                                uint64_t delete_end, StreamQuality quality, bool fill_with_zeroes, bool manual,
                                const std::string& file_id, const std::string& context);
  void DropSnapshotPartitions(const std::string& mac, uint64_t delete_start, uint64_t delete_end,
                              const std::string& context);
  // The saved recordings that keep a locked file: saved (the deletion's
  // camera's) with those linked to the file or of its row's camera, by
  // start. False when the file is to be left alone: the lookup failed
  // (failed is set) or none of them reaches the file (logged).
  bool SavedRecordingsKeepingFile(const FileInfoEx& file, const std::list<SavedRecordingInfo>& saved,
                                  std::list<SavedRecordingInfo>& keeping, bool& failed, const std::string& context);

  // What a move to the main volume names a file while no row names it by
  // that path: the copy until it is complete, the source once its row has
  // begun to leave it. The start-up sync puts such a file back under the
  // name a row still gives it and removes any other.
  static constexpr const char* kMoveAsideSuffix = ".part";
  // Called after each step of MoveOneFileToHdd that a crash could end it
  // at (a test stops the move there); empty in the service.
  static std::function<void(const std::string& step)> move_step_hook_;
  // fsync of a file or of a directory; false (logged) when it failed.
  static bool SyncPath(const std::string& path, bool directory, const std::string& context);

  // Empties the process-wide data-volume move list.
  static void ClearDataMoveList();
  // Removes the ids a move loop gave up from a refill of its move list.
  static void DropGivenUp(std::list<FileInfoEx>& files, const std::set<std::string>* given_up);

  // Add or remove a saved recording (AddSavedRecording, RemoveSavedRecording).
  bool ChangeSavedRecording(bool add, const std::string& id, const std::string& camera_id,
                            const std::string& event_id, int64_t start, int64_t end,
                            std::list<StreamVolumeSize>& result, const std::string& context);

  // The ongoing-recycling map: process-wide, file id -> task, guarded by
  // its mutex, which is held only for one lookup, change or listing, never
  // across a database, file or heavy-task call.
  static std::map<std::string, OngoingRecyclingTask> ongoing_recycling_tasks_;
  static std::mutex ongoing_recycling_tasks_mutex_;

  // Size of every container file; written by each constructor (always the
  // same configured value) and read on every worker thread.
  static std::atomic<int64_t> file_size_;

  std::shared_ptr<Db> db_;
  // Seeded from the operating system's random source at construction; one
  // per instance, so ids are drawn without a lock.
  boost::uuids::random_generator_mt19937 uuid_generator_;
  std::vector<std::string> backup_patterns_;
  uint32_t trace_ = 0;
  int32_t max_cached_free_files_ = 40;
  Observer* observer_ = nullptr;       // not owned
  HeavyTaskIf* heavy_task_ = nullptr;  // not owned
  AppendTimings last_append_;
};

}  // namespace qv
