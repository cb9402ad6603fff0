// qv::Db: the object through which a worker thread reads and writes the
// recorder's PostgreSQL database.
//
// Each worker thread (request handler, heavy-task handler, housekeeper,
// snapshot extraction) owns one instance over the process-wide
// qv::ConnectionPool and shares it only with components of the same thread;
// it is not locked. A Db holds at most one open transaction: the first
// statement borrows a connection and opens a read-committed transaction,
// and every statement runs in it until the owner calls Commit or Abort
// (the destructor commits). Library exceptions never leave a statement
// method: Db::HandleDbError maps them to DbError (or false).
//
// Statement methods live in several source files under src/db, grouped by
// the tables they serve; each one prepares its statement by id through
// ExecPrepared, which prepares an id once per connection and checks that an
// id always comes with the same SQL text.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qvcommon/db/camera.h"
#include "qvcommon/db/filepoolrecords.h"
#include "qvcommon/db/savedrecordinginfo.h"
#include "qvcommon/db/snapshotpartitioninfo.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"

namespace pqxx {
class result;
class row;
class transaction_base;
}  // namespace pqxx

namespace qv {

class ConnectionPool;
struct ConnectionWaitStats;
class DbParams;
class Transaction;

// Result of the database layer's statement methods.
enum class DbError : int32_t {
  SUCCESS = 0,
  CONNECTION_FAILED = 1,
  QUERY_FAILED = 2,
  UNEXPECTED_ROW_COUNT = 3,
  UNKNOWN = 4,
  NO_PARTITION = 5,
  TABLE_NOT_FOUND = 6,
};

// Optional schema features that select statement variants. One process-wide
// record, filled by Db::ValidateSchema during start-up and only read after.
struct DbSchemaInfo {
  bool tables_ok = false;  // the five core tables exist and no column probe failed
  bool cameras_use_global = false;
  bool cameras_recording_path = false;
  bool cameras_auto_retention = false;     // autoRetentionMs and autoRetentionLqMs
  bool cameras_recordings_paused = false;  // isRecordingsPaused and recordingsPausedReason
  bool recording_files_mac = false;
  bool nvrs_video_signing = false;
  bool snapshots_table = false;
  std::string snapshots_owner;  // owner role of "snapshots", given to new partitions
};

// One "recordingFiles" row as the active-node query returns it; NULL texts
// are empty, NULL numbers 0 and NULL flags false.
struct RecordingFileRow {
  std::string camera_id;
  StreamType type = StreamType::UNDEFINED;
  StreamChannel channel = StreamChannel::INVALID;
  std::string file;
  std::string folder;
  int64_t start = 0;
  int64_t end = 0;
  bool active = false;
  bool locked = false;
};

class Db {
 public:
  explicit Db(std::shared_ptr<ConnectionPool> pool);
  // Commits whatever the owner left open.
  virtual ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Gates the level-4 trace lines of the statement methods.
  void SetTrace(bool trace) { trace_ = trace; }
  bool GetTrace() const { return trace_; }
  // Each statement waits at most max_wait_ms for a connection (negative:
  // the pool's own waits); set by the owner before its first statement.
  void SetConnectionWait(int64_t max_wait_ms) { connection_wait_ms_ = max_wait_ms; }
  // Every wait of this Db's statements on the pool is added there.
  void SetWaitStats(std::shared_ptr<ConnectionWaitStats> stats) { wait_stats_ = std::move(stats); }
  // A statement found no connection within its wait since the last call:
  // the pool was starved, not the database gone.
  bool TakeConnectionUnavailable();
  // A statement found the database gone since the last call: no connection
  // could be had or opened, or the one it had broke.
  bool TakeConnectionLost();

  virtual bool IsConnected();

  // Active recording files. Methods without a log prefix log with none.
  //
  // The stream's file: its row with the latest "start", limited to folders
  // under volume_path when the schema has per-camera recording paths and
  // the path is not empty. UNEXPECTED_ROW_COUNT (outputs unchanged) when the
  // stream has no row.
  virtual DbError QueryActiveFile(const StreamInfo& stream, const std::string& volume_path, FileInfo& file,
                                  uint64_t* start);
  virtual DbError QueryActiveNodeUpdatesSince(const std::string& camera_id, StreamType type, StreamChannel channel,
                                              uint64_t since, std::vector<RecordingFileRow>& rows);
  // Inserts the row of a new file ("start" = "end" = timestamp); true
  // whenever the statement ran.
  virtual bool CreateNewActiveFile(const FileInfo& file, const StreamInfo& stream, uint64_t size, uint64_t timestamp,
                                   bool active);
  // Turns a pool file's row into the stream's recording.
  virtual DbError UpdateNewFile(const FileInfo& file, const StreamInfo& stream, uint64_t start, uint64_t end,
                                bool active);
  virtual DbError IsFileActive(const std::string& file_id, bool& active, const std::string& log_prefix);
  // SUCCESS whenever the statement ran (a missing row only warns).
  virtual DbError DeleteFile(const std::string& file_id, const std::string& log_prefix);
  // false when no transaction is open or the commit failed.
  virtual bool Commit();
  virtual bool Abort();

  DbError UpdateFileEndTs(uint64_t end, const FileInfo& file, const std::string& log_prefix);
  DbError UpdateFileSize(uint64_t size, const std::string& file_id, const std::string& log_prefix);
  // start / end: 0 writes NULL, all ones (-1) leaves the column unchanged.
  DbError UpdateFileTs(uint64_t start, uint64_t end, const FileInfo& file);
  bool MakeFileInactive(const std::string& file_id, const std::string& log_prefix);
  DbError QueryFileStartEnd(const std::string& file_id, uint64_t& start, uint64_t& end, bool& locked,
                            const std::string& log_prefix);

  // ---- Recording-file pool, camera identity, file lookup, stream statistics
  // (dbfilepool.cpp, dbcameraidentity.cpp, dbfilelookup.cpp, dbstreamstats.cpp).
  // Out lists are appended to, never cleared.
  //
  // Free pool files in "id" order, at most limit, under volume_path (an
  // empty path takes all), leaving out the excluded ids. A failure only
  // shows as a shorter list.
  void QueryFreeFiles(std::list<FileInfo>& files, const std::string& volume_path, uint32_t limit,
                      const std::string& log_prefix, const std::set<std::string>& excluded_ids = {});
  // Enters a file into the pool as a free row.
  DbError CreateNewFile(const FileInfo& file, uint64_t size, const std::string& log_prefix);
  // Re-creates the row of a recording file found on disk; SUCCESS whenever
  // the statement ran.
  DbError CreateRecoveredFile(const RecoveredFileRecord& record);
  // The oldest non-free files of a type in folder or below it ("/a" does not
  // take "/ab"), locked or unlocked ones, by "end"; count (when given) gets
  // the number of matches before the limit. exclude_newest leaves out each
  // MAC's (camera's) latest-ending unlocked file.
  virtual DbError QueryOldestFilesInFolder(int32_t limit, StreamType type, const std::string& folder,
                                           std::list<FileInfoEx>& files, uint64_t* count, bool exclude_newest,
                                           bool locked);
  // Oldest unlocked rotating files by "end", leaving out the excluded ids;
  // rows without "file" are skipped. A failure only shows as a shorter list.
  std::list<FileInfoEx> QueryFilesForRecycling(int32_t limit, const std::string& volume_path,
                                               const std::set<std::string>& excluded_ids = {});
  // Every row, in pages of 10000 by "id": rows with a path go into files
  // (one per path, the later "end" wins), the ids of rows without a path
  // and of the losing duplicates into remove; count gets the rows read.
  DbError QueryAllFiles(FsDbSyncMap& files, std::list<std::string>& remove, uint64_t& count);
  // (path, file id) of each stream's per_stream newest non-free rows by
  // "start", as QueryActiveFile orders them: first the file the stream takes
  // over after a start, then the ones it closed last. Rows without a camera
  // id or a path belong to no stream.
  DbError QueryNewestStreamFiles(std::vector<std::pair<std::string, std::string>>& files, int32_t per_stream);
  bool MakeFileLocked(const std::string& file_id, const std::string& log_prefix);
  DbError MakeSavedThumbnailsLocked(const std::string& log_prefix);

  // MACs of rows that have a MAC but no camera id, each once.
  DbError QueryMacsForFilesWithNoCameraId(std::list<std::string>& macs);
  // Writes camera_id into every row of the MAC; SUCCESS whenever it ran.
  DbError UpdateCameraId(const std::string& mac, const std::string& camera_id);
  // A NULL "cameraId" leaves camera_id unchanged.
  DbError QueryCameraIdWithFileId(const std::string& file_id, std::string& camera_id);
  // QUERY_FAILED without a statement when the schema has no "mac" column.
  DbError UpdateFileMac(const std::string& file_id, const std::string& mac, const std::string& log_prefix);
  void QueryUniqueCameras(std::vector<std::string>& camera_ids);
  DbError QueryCameraRecordingFiles(const std::string& camera_id, std::vector<RecordingFileRow>& rows);

  // Path and type of a non-free file, through a process-wide cache of at
  // most kFilePathCacheSize entries shared by every thread.
  DbError FileIdToPath(const std::string& file_id, std::string& path, StreamType& type);
  static void EvictFilePathCache(const std::string& file_id);
  static constexpr size_t kFilePathCacheSize = 300;
  // Files of the camera (or, with the schema's MAC column and a MAC given,
  // of the MAC) that overlap [start, end], by "start", with their locked
  // flags.
  DbError GetFilesForInterval(std::vector<FileInfoEx>& files, const std::string& camera_id, const std::string& mac,
                              uint64_t start, uint64_t end, StreamQuality quality, bool include_locked,
                              const std::string& log_prefix);
  // channel INVALID filters by type only.
  DbError GetFilesForInterval(std::vector<FileInfoEx>& files, const std::string& camera_id, const std::string& mac,
                              uint64_t start, uint64_t end, StreamType type, StreamChannel channel,
                              bool include_locked, const std::string& log_prefix);
  // (path, file id) of every active file; a failure looks like no file.
  std::vector<std::pair<std::string, std::string>> GetAllActiveFiles();

  // Per stream (MAC, camera, channel, type) and volume: oldest start, newest
  // end, total and locked size of the non-free files on the volumes.
  // UNKNOWN without a statement when volumes is empty.
  DbError QueryStreamStats(std::list<StreamStats>& stats, uint64_t file_size, const std::list<std::string>& volumes,
                           const std::string& camera_id, const std::string& log_prefix);
  // Oldest start of the channel's rotating files (0 without any), on
  // volume_path only when it is not empty.
  DbError QueryStreamStatsStart(const std::string& camera_id, StreamChannel channel, uint64_t& start,
                                const std::string& log_prefix, const std::string& volume_path);
  // Lowers starts[volume] to the oldest start of the channel's rotating
  // files on each volume.
  DbError QueryStreamStatsStartBatch(const std::string& camera_id, StreamChannel channel,
                                     const std::list<std::string>& volumes, std::map<std::string, uint64_t>& starts,
                                     const std::string& log_prefix);
  // Start of the latest continuous run of the channel's rotating files: the
  // file before the first unlocked one when it ended at most gap earlier.
  DbError QueryStreamContinuousStart(const std::string& camera_id, StreamChannel channel, uint64_t gap,
                                     const std::list<std::string>& volumes, uint64_t& continuous_start,
                                     const std::string& log_prefix);
  // At most limit files of the stream ending after start (and, with end >=
  // 0, starting before end), ordered by "start" in direction "ASC" or
  // "DESC" (anything else is refused); false on failure.
  bool GetPlaybacks(const StreamInfo& stream, uint64_t start, int64_t end, const std::string& direction,
                    bool& is_last, std::deque<PlaybackFile>& files, uint64_t limit);
  // ---- end of the recording-file queries.

  // ---- Cameras and recording settings, camera and NVR lookups, saved
  // recordings, snapshots (dbcameras.cpp, dbcameralookups.cpp,
  // dbsavedrecordings.cpp, dbsnapshots.cpp).
  //
  // Every camera with its settings, in the server's order; the list is
  // cleared first. Rows whose MAC is no camera MAC are dropped. all_valid
  // turns false when an integer setting or a schedule of a camera could not
  // be read (the camera is still listed). Leaves a 10 s statement timeout on
  // the rest of the transaction.
  DbError QueryCameraList(std::list<std::shared_ptr<Camera>>& cameras, bool& all_valid);
  // The NVR's global settings over the given ones (schedules are appended);
  // UNEXPECTED_ROW_COUNT unless "nvrs" has exactly one row.
  DbError QueryNvrSettings(RecordingSettings& settings);
  // Appends the entries of a weekly schedule JSON array; false (entries so
  // far kept) on malformed JSON, no array, an element that is no object, an
  // unknown day or a missing or non-integer time. Within QueryCameraList and
  // QueryNvrSettings an element that is no object fails the whole call.
  bool ParseSchedules(std::list<ScheduleEntry>& schedules, const std::string& text);
  // A mode text, bare or in JSON quotes; anything unknown gives NEVER.
  static RecordingMode ConvertRecordingMode(const std::string& text);
  // "mon" ... "sun" (any case) -> 0 ... 6; anything else 7.
  static int ParseDayOfWeek(const std::string& text);

  // false when "nvrs" has no row or on failure; a NULL leaves enabled empty.
  bool GetTimelapseEnabled(std::optional<bool>& enabled, const std::string& log_prefix);
  DbError GetDataDirectory(std::string& data_dir);
  DbError GetNvrId(std::string& nvr_id);
  // SUCCESS with false, without a statement, when the schema has no
  // video-signing column.
  DbError QueryNvrVideoSigning(bool& enabled);
  // No row: SUCCESS with the outputs unchanged.
  DbError QueryCameraNameById(const std::string& camera_id, std::string& name);
  // UNEXPECTED_ROW_COUNT unless exactly one camera has the MAC.
  DbError QueryCameraIdWithMac(const std::string& mac, std::string& camera_id);
  DbError QueryCameraNameAndType(const std::string& camera_id, std::string& name, std::string& type,
                                 bool& is_adopted, bool& is_adopted_by_other);
  // Moves an LQ (HQ) request to HQ (LQ) when only that address exists.
  DbError GetThirdPartyStreamChannel(const std::string& camera_id, StreamChannel& channel);
  // MAC -> camera id of every camera with a camera MAC; not cleared first.
  DbError QueryCameraMacs(std::map<std::string, std::string>& macs);
  DbError QueryCameraMacWithId(const std::string& camera_id, std::string& mac);

  // Saved recordings. Add and Remove append, per stream and volume, the
  // bytes that became locked or unlocked; true when the statement ran.
  bool AddSavedRecording(const std::string& document_id, const std::string& camera_id, const std::string& event_id,
                         uint64_t start, uint64_t end, std::list<StreamVolumeSize>& sizes,
                         const std::list<std::string>& volumes);
  bool RemoveSavedRecording(const std::string& document_id, std::list<StreamVolumeSize>& sizes,
                            const std::list<std::string>& volumes);
  bool QueryCameraIdByDocument(const std::string& document_id, std::string& camera_id);
  // Re-creates missing links (and locks) of overlapping rotating files;
  // appends (saved recording id, recording file id) per link made.
  DbError RestoreSavedRecordings(std::list<std::pair<std::string, std::string>>& restored);
  DbError GetSavedRecordingsForInterval(std::list<SavedRecordingInfo>& recordings, const std::string& camera_id,
                                        uint64_t start, uint64_t end, const std::string& log_prefix);
  // Every saved recording of the camera that owns the file.
  DbError GetSavedRecordingsForFileInterval(std::list<SavedRecordingInfo>& recordings, const std::string& file_id,
                                            const std::string& log_prefix);
  // The saved recordings linked to the file, and those of the camera its
  // own row names, ordered by start.
  DbError GetSavedRecordingsOfFile(std::list<SavedRecordingInfo>& recordings, const std::string& file_id,
                                   const std::string& log_prefix);

  // Snapshots. Without the snapshots table these return QUERY_FAILED
  // (SearchSnapshot TABLE_NOT_FOUND) without touching the database.
  //
  // Inserts a row (with a saved key: a saved copy, MAC "saved"). When no
  // partition takes it, creates the day's partitions, which commits the unit
  // of work so far, and inserts once more in a new transaction.
  DbError AddSnapshot(const std::string& mac, uint64_t ts_id, std::optional<uint64_t> saved_key,
                      const std::string& file_id);
  // The insert alone, inside a savepoint: NO_PARTITION when no partition
  // takes the row; a failure rolls back only the savepoint.
  DbError TryAddSnapshot(const std::string& mac, uint64_t ts_id, std::optional<uint64_t> saved_key,
                         const std::string& file_id);
  // Creates the day partition of ts_id and its partition for mac (a camera
  // MAC or "saved") when missing, then commits the transaction.
  DbError EnsureSnapshotPartition(const std::string& mac, uint64_t ts_id);
  // Detaches partition from parent and drops it, in the open transaction.
  DbError DropSnapshotPartition(const std::string& parent, const std::string& partition);
  // Day partitions whose day starts before cutoff.
  DbError QuerySnapshot1LvlPartitionsToDrop(uint64_t cutoff, std::list<SnapshotPartitionInfo>& partitions);
  // Partitions of the MAC whose day starts before cutoff minus one day.
  DbError QuerySnapshotPartitionsToDrop(const std::string& mac, uint64_t cutoff,
                                        std::list<SnapshotPartitionInfo>& partitions);
  // File id and key of a snapshot: the camera's partition of the day, then
  // the day's saved partition.
  DbError SearchSnapshot(const std::string& mac, uint64_t ts_id, uint64_t& key, std::string& file_id);
  // One partition, inside a savepoint: TABLE_NOT_FOUND when it does not
  // exist, UNEXPECTED_ROW_COUNT without a row.
  DbError QuerySnapshotTable(const std::string& table, uint64_t ts_id, uint64_t& key, std::string& file_id);
  // Path of the camera's thumbnails file that covers time (or its newest).
  DbError FindSnapshotFile(const std::string& mac, uint64_t time, std::string& path);
  // Deletes the camera's row and the saved copy of ts_id; files gets
  // file id -> key of every deleted row.
  DbError RemoveSnapshot(const std::string& mac, uint64_t ts_id, std::map<std::string, uint64_t>& files);
  DbError RemoveSavedSnapshot(const std::string& mac, uint64_t ts_id, uint64_t& key, std::string& file_id);
  // Rows of the file with start <= time id < end.
  DbError RemoveSnapshotInterval(const std::string& file_id, uint64_t start, uint64_t end);
  // Saved copies with first <= key <= last move to new_file_id.
  DbError SetNewFileIdForSnapshots(const std::string& new_file_id, uint64_t first, uint64_t last);
  // ---- end of the camera and evidence queries.

  // Connection and schema.
  bool Connect();
  // Fills the process-wide DbSchemaInfo and returns its tables_ok; commits.
  bool ValidateSchema();
  static DbSchemaInfo& GetSchemaInfo();
  bool CheckIfTablesExist(const std::vector<std::string>& names);
  // Commits on success.
  DbError CheckIfColumnExists(const std::string& table, const std::string& column, bool& exists);
  DbError LoadTableOwner(const std::string& table, std::string& owner);
  // Serves the snapshot partition tables only: QUERY_FAILED without the
  // snapshots table.
  DbError CheckIfTableIsEmpty(const std::string& table, bool& empty);

  static std::string ErrorToString(DbError error);
  // The folder with one "/" appended unless it is empty or ends in "/".
  static std::string WithTrailingSlash(const std::string& folder);
  // The first volume path that the folder continues with "/"; empty when none.
  static std::string FindVolumeOfFolder(const std::string& folder, const std::list<std::string>& volumes);
  // Negative -> -1; above 999 days -> 999 days.
  static int64_t ClampRetentionMs(int64_t millis);
  // Start of the UTC day of the time id.
  static uint64_t SnapshotPartitionStart(uint64_t millis);
  // A null field, an empty text or "null" leave value unchanged (true); a
  // field that is no integer logs a warning and gives false.
  static bool GetSafeInt64(const pqxx::row& row, const char* column, int64_t& value);

 private:
  friend class DbTestPeer;

  // The statement pattern's steps, used by the statement methods.
  void Prepare(const std::string& id, const std::string& sql);
  std::shared_ptr<pqxx::transaction_base> Txn();
  void ReportBrokenConnection(const std::exception& e);
  DbError HandleDbError(const std::exception& e, const std::string& method, const std::string& prefix);
  // Prepares id (once per connection) and runs it with params in the open
  // transaction, writing the "Query:" trace line when trace_ is set.
  pqxx::result ExecPrepared(const std::string& id, const std::string& sql, const DbParams& params,
                            const char* method, const std::string& prefix);
  // Runs a prepared query of savedRecordings rows ("id", "startTimestamp",
  // "endTimestamp") and appends them to recordings.
  DbError QuerySavedRecordings(const std::string& id, const std::string& sql, const DbParams& params,
                               const char* method, const std::string& prefix,
                               std::list<SavedRecordingInfo>& recordings);
  // Runs a text assembled per call, unprepared, with numbered parameters.
  pqxx::result ExecUnprepared(const std::string& sql, const DbParams& params, const char* method,
                              const std::string& prefix);
  bool TraceEnabled() const;
  // The failure e shows the connection gone (broken, or closed by the server).
  bool IsConnectionLost(const std::exception& e) const;

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<Transaction> transaction_;
  bool trace_ = false;
  int64_t connection_wait_ms_ = -1;
  std::shared_ptr<ConnectionWaitStats> wait_stats_;
  bool connection_unavailable_ = false;
  bool connection_lost_ = false;
};

}  // namespace qv
