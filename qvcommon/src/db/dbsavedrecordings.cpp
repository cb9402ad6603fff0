// Saved-recording statements of qv::Db: a saved recording (document) keeps
// the rotating files of one camera over a time range locked through its
// "savedRecordingFiles" links. Add and remove report the bytes that changed
// lock state per stream and volume; restore re-creates missing links at
// start-up; the interval queries tell content deletion what to spare.
// Called by the file manager and the heavy-task handlers on their threads.
#include <string>

#include "common/textutils.h"
#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

namespace {

// The overlap test has three branches: with $4=1000 and $5=2000, a file 1900-2100 matches by its
// start, 900-1100 by its end and 900-2100 by spanning the range. Each match gets a link, but only
// files not yet locked are updated and summed, so bytes already locked by another document are not
// reported twice. The first CTE returns just "id", so "locked" in the second one reads the row
// being updated.
const char kAddSavedRecording[] =
    "WITH current_saved_recordings AS (  SELECT \"id\" FROM \"recordingFiles\"   WHERE \"cameraId\" = $3 AND "
    "((\"start\" >= $4 AND \"start\" <= $5)      OR (\"end\" >= $4 AND \"end\" <= $5)      OR (\"start\" <= $4 AND "
    "\"end\" >= $5)  ) AND \"type\" = 'rotating'), updated_recordings AS (  UPDATE \"recordingFiles\"   SET "
    "\"locked\" = true, \"updatedAt\" = current_timestamp   WHERE id IN (SELECT \"id\" FROM current_saved_recordings "
    "WHERE \"locked\" = false)   RETURNING \"id\", \"channel\", \"type\", \"size\", \"folder\"), saved_recording AS "
    "(  INSERT INTO \"savedRecordings\" (\"id\", \"eventId\", \"cameraId\", \"startTimestamp\",   "
    "\"endTimestamp\", \"createdAt\", \"updatedAt\")   VALUES ($1, NULLIF($2, ''), $3, $4, $5, current_timestamp, "
    "current_timestamp)   RETURNING \"id\"), saved_recording_files AS (  INSERT INTO \"savedRecordingFiles\" "
    "(\"id\", \"savedRecordingId\", \"recordingFileId\")   SELECT gen_random_uuid(), $1, \"id\"   FROM "
    "current_saved_recordings   RETURNING \"recordingFileId\")SELECT \"channel\", \"type\", \"folder\", SUM(size) "
    "FROM updated_recordings GROUP BY \"channel\", \"type\", \"folder\"";

// PostgreSQL runs all parts of this statement on one snapshot, so the links deleted here are still
// visible in "savedRecordingFiles"; the NOT IN on deleted_files filters them out. EXCEPT then
// drops files that another document still links. Example: A links f1 and f2, B links f2; removing
// A unlocks and reports f1, while f2 stays locked.
const char kRemoveSavedRecording[] =
    "WITH deleted_saved_recording AS (  DELETE FROM \"savedRecordings\"  WHERE \"id\" = $1  RETURNING \"id\"), "
    "deleted_files AS (  DELETE FROM \"savedRecordingFiles\"  WHERE \"savedRecordingId\" = $1  RETURNING "
    "\"recordingFileId\", \"id\"), unlocked_files AS (  SELECT \"recordingFileId\"  FROM deleted_files  EXCEPT  "
    "SELECT \"recordingFileId\"  FROM \"savedRecordingFiles\" srf  WHERE srf.\"id\" NOT IN (SELECT \"id\" FROM "
    "deleted_files) ), updated_recordings AS (  UPDATE \"recordingFiles\"  SET \"locked\" = false, \"updatedAt\" = "
    "current_timestamp  WHERE \"id\" IN (SELECT \"recordingFileId\" FROM unlocked_files)  RETURNING id, channel, "
    "type, size, \"cameraId\", \"folder\")SELECT \"cameraId\", \"channel\", \"type\", \"folder\", SUM(size) FROM "
    "updated_recordings GROUP BY \"cameraId\", \"channel\", \"type\", \"folder\"";

// The LEFT JOIN with "IS NULL" keeps the pairs of file and saved recording that overlap but have
// no link, so a second run finds nothing more to do. A file missing two links gives two rows to
// insert and is locked once. PostgreSQL runs the locked_files part although nothing reads its
// result.
const char kRestoreSavedRecordings[] =
    "WITH missing_saved_recordings AS (    SELECT rf.id, rf.file, rf.start AS s, rf.end AS e, rf.locked,        "
    "sr.id as saved_rec_id,        sr.\"startTimestamp\" as saved_rec_start,        sr.\"endTimestamp\" as "
    "saved_rec_end    FROM \"recordingFiles\" rf    INNER JOIN \"savedRecordings\" sr ON        sr.\"cameraId\" = "
    "rf.\"cameraId\"          AND (               (rf.start >= sr.\"startTimestamp\" AND rf.start <= "
    "sr.\"endTimestamp\")                OR (rf.end >= sr.\"startTimestamp\" AND rf.end <= sr.\"endTimestamp\")    "
    "            OR (rf.start <= sr.\"startTimestamp\" AND rf.end >= sr.\"endTimestamp\"))          AND rf.type = "
    "'rotating'    LEFT JOIN \"savedRecordingFiles\" srf ON        srf.\"savedRecordingId\" = sr.id AND "
    "srf.\"recordingFileId\" = rf.id        WHERE srf.\"savedRecordingId\" IS NULL), locked_files AS (    UPDATE "
    "\"recordingFiles\"    SET \"locked\" = true, \"updatedAt\" = current_timestamp    WHERE id IN (SELECT \"id\" "
    "FROM missing_saved_recordings)    RETURNING \"id\", \"channel\", \"type\", \"size\")INSERT INTO "
    "\"savedRecordingFiles\" (\"id\", \"savedRecordingId\", \"recordingFileId\")    SELECT gen_random_uuid(), "
    "saved_rec_id, \"id\"    FROM missing_saved_recordings    RETURNING \"recordingFileId\", \"savedRecordingId\";";

// Both ends are inclusive: with $2=1000 and $3=2000, a saved recording 500-1000 still counts and
// 500-999 does not. The last branch is needed for a recording that spans the whole interval, since
// neither of its ends lies inside.
const char kSavedRecordingsForInterval[] =
    "SELECT \"id\", \"eventId\", \"startTimestamp\", \"endTimestamp\" FROM \"savedRecordings\" WHERE \"cameraId\" = "
    "$1   AND ((\"startTimestamp\" >= $2 AND \"startTimestamp\" <= $3)    OR (\"endTimestamp\" >= $2 AND "
    "\"endTimestamp\" <= $3)    OR (\"startTimestamp\" <= $2 AND \"endTimestamp\" >= $3))   ORDER BY "
    "\"startTimestamp\" ASC";

// Selects by the camera of the file, not by the file's own times, so the result is the camera's
// full list of saved recordings. A file id without a row gives an empty result.
const char kSavedRecordingsForFile[] =
    "SELECT \"id\", \"startTimestamp\", \"endTimestamp\" FROM \"savedRecordings\" WHERE \"cameraId\" IN (select "
    "\"cameraId\" FROM \"recordingFiles\" WHERE \"id\" = $1)ORDER BY \"startTimestamp\" ASC";

// The saved recordings that keep a file: those its links name, and those of
// the camera its own row names (whatever camera id a deletion asks for).
const char kSavedRecordingsOfFile[] =
    "SELECT \"id\", \"startTimestamp\", \"endTimestamp\" FROM \"savedRecordings\" WHERE \"id\" IN (SELECT "
    "\"savedRecordingId\" FROM \"savedRecordingFiles\" WHERE \"recordingFileId\" = $1) OR \"cameraId\" IN "
    "(SELECT \"cameraId\" FROM \"recordingFiles\" WHERE \"id\" = $1) ORDER BY \"startTimestamp\" ASC";

// One row of the add or remove result: bytes of one channel, type and folder.
StreamVolumeSize ToStreamVolumeSize(const pqxx::row& row, const std::string& camera_id,
                                    const std::list<std::string>& volumes) {
  // Serves both statements, which must therefore keep returning "channel", "type", "folder" and
  // "sum". The camera id is passed in because the add statement does not return it.
  StreamVolumeSize size;
  size.camera_id = camera_id;
  size.channel = StreamChannelFromInt(FieldOr<int64_t>(DbField(row, "channel"), -1));
  size.type = ParseStreamType(FieldOr(DbField(row, "type"), std::string()));
  // "sum" is the name PostgreSQL gives an unaliased SUM(size) column; adding an alias to the SQL
  // would break this lookup.
  size.size = FieldOr<uint64_t>(DbField(row, "sum"), 0);
  // The SQL groups by folder, not by volume, so two folders on one volume give two entries with
  // the same channel, type and volume. Whoever reads the list has to add them up.
  size.volume = Db::FindVolumeOfFolder(FieldOr(DbField(row, "folder"), std::string()), volumes);
  return size;
}

// Adds to the list without clearing it. The id must not be NULL, as the conversion would throw
// into the caller's handler, while the two times have 0 as their fallback. Any query passed
// through here has to select these three columns under these names.
void AppendSavedRecordings(const pqxx::result& r, std::list<SavedRecordingInfo>& recordings) {
  for (const auto& row : r) {
    SavedRecordingInfo info;
    info.id = DbField(row, "id").as<std::string>();
    info.start = FieldOr<uint64_t>(DbField(row, "startTimestamp"), 0);
    info.end = FieldOr<uint64_t>(DbField(row, "endTimestamp"), 0);
    recordings.push_back(std::move(info));
  }
}

}  // namespace

// Reports in sizes the bytes that went from unlocked to locked. If a row fails to convert, entries
// added before it remain in the list, so sizes counts only when the result is true.
bool Db::AddSavedRecording(const std::string& document_id, const std::string& camera_id, const std::string& event_id,
                           uint64_t start, uint64_t end, std::list<StreamVolumeSize>& sizes,
                           const std::list<std::string>& volumes) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, camera_id, "#-> ", "AddSavedRecording")
        << "document_id=" << document_id << " event_id=" << escapeText(event_id) << " start=" << start
        << " end=" << end;
  }
  try {
    // The binding order follows $1 to $5 and differs from the parameter order of the method: the
    // event id comes before the camera id. Both are strings, so the compiler would not notice a
    // swap.
    const pqxx::result r = ExecPrepared(
        "add_saved_recording_v2", kAddSavedRecording,
        DbParams().Add(document_id).Add(event_id).Add(camera_id).Add(start).Add(end), "AddSavedRecording", camera_id);
    // Empty means that no file changed its lock state: none overlaps the range, or those that do
    // were locked before. The document row, and links to files already locked, are inserted all
    // the same, hence the success.
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_INFO, camera_id, "", "AddSavedRecording") << "No recording be locked.";
      return true;
    }
    for (const auto& row : r) {
      sizes.push_back(ToStreamVolumeSize(row, camera_id, volumes));
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "AddSavedRecording", camera_id);
    return false;
  }
  return true;
}

// The sizes are positive amounts here too, although they describe bytes that became unlocked; the
// caller has to know the direction. An unknown document id is no error and yields an empty list.
bool Db::RemoveSavedRecording(const std::string& document_id, std::list<StreamVolumeSize>& sizes,
                              const std::list<std::string>& volumes) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "RemoveSavedRecording") << "document_id=" << document_id;
  }
  try {
    const pqxx::result r = ExecPrepared("remove_saved_recording_v2", kRemoveSavedRecording,
                                        DbParams().Add(document_id), "RemoveSavedRecording", "");
    // No rows come back when the document does not exist, has no links, or shares all its files
    // with other documents.
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "RemoveSavedRecording") << "No recording be unlocked.";
      return true;
    }
    for (const auto& row : r) {
      // The caller names just the document, so the camera comes from the unlocked files
      // themselves.
      sizes.push_back(ToStreamVolumeSize(row, FieldOr(DbField(row, "cameraId"), std::string()), volumes));
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "RemoveSavedRecording", "");
    return false;
  }
  return true;
}

// Reads the row that RemoveSavedRecording deletes, so a caller needing both must ask for the
// camera first. Unlike the removal, it treats an unknown document as a failure, and camera_id then
// keeps its old value.
bool Db::QueryCameraIdByDocument(const std::string& document_id, std::string& camera_id) {
  try {
    const pqxx::result r =
        ExecPrepared("get_camera_id_from_saved_recordings", "SELECT \"cameraId\" FROM \"savedRecordings\" WHERE \"id\" = $1;",
                     DbParams().Add(document_id), "QueryCameraIdByDocument", "");
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "QueryCameraIdByDocument") << "Unexpected empty result from query.";
      return false;
    }
    camera_id = DbField(r[0], "cameraId").as<std::string>();
  } catch (const std::exception& e) {
    HandleDbError(e, "QueryCameraIdByDocument", "");
    return false;
  }
  return true;
}

// Adds one pair for each link created, so a file covered by two documents can appear twice. Having
// nothing to restore is a success with the list unchanged.
DbError Db::RestoreSavedRecordings(std::list<std::pair<std::string, std::string>>& restored) {
  try {
    const pqxx::result r =
        ExecPrepared("restore_saved_recordings", kRestoreSavedRecordings, DbParams(), "RestoreSavedRecordings", "");
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "RestoreSavedRecordings") << "No saved recordings restored";
      return DbError::SUCCESS;
    }
    for (const auto& row : r) {
      // The pair is saved recording first, file second, the reverse of the RETURNING list; access
      // by column name makes that harmless.
      restored.emplace_back(DbField(row, "savedRecordingId").as<std::string>(),
                            DbField(row, "recordingFileId").as<std::string>());
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "RestoreSavedRecordings", "");
  }
  return DbError::SUCCESS;
}

// Common body of the three list queries below. An empty result is SUCCESS, so callers must look at
// the error code: a failed query also leaves the list without new entries, and taking that for
// "nothing to spare" would let locked content be deleted.
DbError Db::QuerySavedRecordings(const std::string& id, const std::string& sql, const DbParams& params,
                                 const char* method, const std::string& prefix,
                                 std::list<SavedRecordingInfo>& recordings) {
  try {
    AppendSavedRecordings(ExecPrepared(id, sql, params, method, prefix), recordings);
  } catch (const std::exception& e) {
    return HandleDbError(e, method, prefix);
  }
  return DbError::SUCCESS;
}

// Start and end bind to $2 and $3 and are both part of the interval; a saved recording touching
// either end is returned.
DbError Db::GetSavedRecordingsForInterval(std::list<SavedRecordingInfo>& recordings, const std::string& camera_id,
                                          uint64_t start, uint64_t end, const std::string& log_prefix) {
  return QuerySavedRecordings("get_saved_recordings_interval", kSavedRecordingsForInterval,
                              DbParams().Add(camera_id).Add(start).Add(end), "GetSavedRecordingsForInterval",
                              log_prefix, recordings);
}

// Needs the row in "recordingFiles" to find the camera; once that row is gone the list comes back
// empty, so ask before deleting it.
DbError Db::GetSavedRecordingsForFileInterval(std::list<SavedRecordingInfo>& recordings, const std::string& file_id,
                                              const std::string& log_prefix) {
  return QuerySavedRecordings("get_saved_recordings_file_interval", kSavedRecordingsForFile, DbParams().Add(file_id),
                              "GetSavedRecordingsForFileInterval", log_prefix, recordings);
}

// Finds more than GetSavedRecordingsForFileInterval when a link names a document of another
// camera. A document that matches both by link and by camera is listed once, because the two tests
// are joined by OR on a single table.
DbError Db::GetSavedRecordingsOfFile(std::list<SavedRecordingInfo>& recordings, const std::string& file_id,
                                     const std::string& log_prefix) {
  return QuerySavedRecordings("get_saved_recordings_of_file", kSavedRecordingsOfFile, DbParams().Add(file_id),
                              "GetSavedRecordingsOfFile", log_prefix, recordings);
}

}  // namespace qv
