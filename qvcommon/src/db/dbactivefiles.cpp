// qv::Db statements on the "recordingFiles" row of a stream's current
// container file: finding it, creating or taking over a row, advancing its
// times and size, clearing its active flag and deleting it.
#include "qvcommon/db/db.h"

#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// Sentinel for UpdateFileTs. As a signed number it is -1, which is how the trace line there shows
// it.
constexpr uint64_t kLeaveUnchanged = ~0ULL;

// Fragment of the per-call update text: 0 writes NULL, all ones leaves the
// column alone, anything else is written as a signed decimal number.
std::string TimeFragment(const char* column, uint64_t value) {
  if (value == 0) {
    return std::string("\"") + column + "\" = NULL,";
  }
  if (value == kLeaveUnchanged) {
    return {};
  }
  return std::string("\"") + column + "\" = " + std::to_string(static_cast<int64_t>(value)) + ",";
}

}  // namespace

// Finds the stream's row with the latest start. The statement does not test the "active" column,
// so the row may already be inactive. Like the other methods here it does not commit; that is left
// to the caller or to the destructor.
DbError Db::QueryActiveFile(const StreamInfo& stream, const std::string& volume_path, FileInfo& file,
                            uint64_t* start) {
  const char* kMethod = "QueryActiveFile";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, stream.key, "#-> ", kMethod)
        << "camera_id=" << stream.camera_id << " channel=" << StreamChannelToInt(stream.channel)
        << " type=" << StreamTypeName(stream.type) << " volume_path=" << volume_path;
  }
  try {
    // Narrowing by folder needs both a volume path and a schema that has cameras.recordingPath.
    const bool by_folder = GetSchemaInfo().cameras_recording_path && !volume_path.empty();
    std::string id = "recording_files_active";
    // IS NOT DISTINCT FROM lets a NULL camera id match rows whose "cameraId" is NULL; a plain "="
    // would match none.
    std::string sql =
        "SELECT file, folder, id, start from \"recordingFiles\" WHERE \"cameraId\" IS NOT DISTINCT FROM $1 AND "
        "\"channel\" = $2 AND \"type\" = $3 ";
    DbParams params;
    params.AddOptional(stream.camera_id).Add(stream.channel).Add(stream.type);
    if (by_folder) {
      // The longer text needs an id of its own, since ExecPrepared refuses a second text under a
      // known id.
      id += "_with_recording_path";
      sql += "AND STARTS_WITH(\"folder\", $4) ";
      // The slash keeps a volume "/mnt/a" from also matching folders below "/mnt/ab".
      params.Add(WithTrailingSlash(volume_path));
    }
    sql += "ORDER BY \"start\" DESC LIMIT 1";
    const pqxx::result r = ExecPrepared(id, sql, params, kMethod, stream.key);
    if (r.empty()) {
      if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, stream.key, "<-# ", kMethod) << "No active file";
      }
      // Here this code means that the stream has no file yet, an ordinary outcome and not logged
      // as a warning. Neither file nor start is changed.
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    const pqxx::row row = r[0];
    // Path and id are read into locals first. If a conversion throws, on a NULL column for
    // example, file and start still hold their old values.
    std::string path = JoinFolderAndFile(DbField(row, "folder").as<std::string>(), DbField(row, "file").as<std::string>());
    std::string file_id = DbField(row, "id").as<std::string>();
    if (start != nullptr) {
      *start = static_cast<uint64_t>(DbField(row, "start").as<int64_t>());
    }
    file.path = std::move(path);
    file.file_id = std::move(file_id);
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, stream.key, "<-# ", kMethod) << "path=" << file.path << " id=" << file.file_id;
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, stream.key);
  }
}

// Fetches at most one row, the one with the latest start among those whose end lies strictly after
// since. Rows with a NULL end never match. Finding nothing is SUCCESS with rows unchanged, so the
// caller has to look at the vector to tell.
DbError Db::QueryActiveNodeUpdatesSince(const std::string& camera_id, StreamType type, StreamChannel channel,
                                        uint64_t since, std::vector<RecordingFileRow>& rows) {
  const char* kMethod = "QueryActiveNodeUpdatesSince";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", kMethod)
        << "camera_id=" << camera_id << " type=" << StreamTypeName(type) << " since=" << since;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "query_active_node_updates_since",
        "SELECT \"cameraId\", type, channel, file, folder, start, \"end\", active, locked FROM \"recordingFiles\" "
        "WHERE \"cameraId\" = $1 AND type = $2 AND channel = $3 AND \"end\" > $4 ORDER BY \"start\" DESC LIMIT 1",
        DbParams().Add(camera_id).Add(type).Add(channel).Add(since), kMethod, "");
    for (const auto& row : r) {
      RecordingFileRow out;
      // The fallbacks stand in for missing values, so that one NULL column does not fail the whole
      // query. Fallback type and channel go through the same parsers as real values.
      out.camera_id = FieldOr<std::string>(DbField(row, "cameraId"), "");
      out.type = ParseStreamType(FieldOr<std::string>(DbField(row, "type"), ""));
      out.channel = StreamChannelFromInt(FieldOr<int64_t>(DbField(row, "channel"), -1));
      out.file = FieldOr<std::string>(DbField(row, "file"), "");
      out.folder = FieldOr<std::string>(DbField(row, "folder"), "");
      out.start = FieldOr<int64_t>(DbField(row, "start"), 0);
      out.end = FieldOr<int64_t>(DbField(row, "end"), 0);
      out.active = FieldOr<bool>(DbField(row, "active"), false);
      out.locked = FieldOr<bool>(DbField(row, "locked"), false);
      // Appended only once every column has been converted; entries that the caller already had
      // are kept.
      rows.push_back(std::move(out));
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, "");
  }
}

// Inserts a row that is neither free nor locked. False is returned only when an exception was
// caught; an odd row count is logged and still gives true.
bool Db::CreateNewActiveFile(const FileInfo& file, const StreamInfo& stream, uint64_t size, uint64_t timestamp,
                             bool active) {
  const char* kMethod = "CreateNewActiveFile";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, stream.key, "#-> ", kMethod)
        << "id=" << file.file_id << " path=" << file.path << " size=" << size << " ts=" << timestamp
        << " active=" << active;
  }
  try {
    // Older or smaller schemas may have no "mac" column, and naming it there would make the
    // statement fail. ValidateSchema must have run for this flag to be right.
    const bool with_mac = GetSchemaInfo().recording_files_mac;
    std::string folder;
    std::string name;
    SplitPath(file.path, folder, name);
    DbParams params;
    params.Add(file.file_id).Add(active).AddOptional(stream.camera_id).Add(stream.channel).Add(stream.type);
    // The timestamp is added twice, as $9 for "start" and $10 for "end": a new file begins with
    // zero length in time.
    params.Add(name).Add(folder).Add(size).Add(timestamp).Add(timestamp);
    std::string sql =
        "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", "
        "\"type\", \"file\", \"folder\", \"size\", \"start\", \"end\", ";
    if (with_mac) sql += " \"mac\",";
    sql += "\"createdAt\", \"updatedAt\") VALUES ($1, false, false, $2, $3, $4, $5, $6, $7, $8, $9, $10,";
    if (with_mac) {
      sql += " $11,";
      // Has to be the eleventh Add to match $11. The column name and the placeholder both stand
      // right after those of "end", which keeps the two lists aligned.
      params.Add(stream.mac);
    }
    sql += " current_timestamp, current_timestamp)";
    // Two texts, two ids: the choice follows with_mac just as the SQL does.
    const pqxx::result r =
        ExecPrepared(with_mac ? "create_new_active_file_with_mac" : "create_new_active_file", sql, params, kMethod,
                     stream.key);
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, stream.key, "", kMethod) << "Unexpected number of affected_rows=" << r.affected_rows();
    }
    return true;
  } catch (const std::exception& e) {
    HandleDbError(e, kMethod, stream.key);
    return false;
  }
}

// Takes over an existing row by id: stream, path, times and active flag are overwritten and "free"
// is cleared. "size" and "locked" keep what they held, so a caller that reuses a row must set the
// size separately through UpdateFileSize.
DbError Db::UpdateNewFile(const FileInfo& file, const StreamInfo& stream, uint64_t start, uint64_t end, bool active) {
  const char* kMethod = "UpdateNewFile";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, stream.key, "#-> ", kMethod)
        << "id=" << file.file_id << " path=" << file.path << " start=" << start << " end=" << end
        << " active=" << active;
  }
  try {
    const bool with_mac = GetSchemaInfo().recording_files_mac;
    std::string folder;
    std::string name;
    SplitPath(file.path, folder, name);
    DbParams params;
    // The order of the Add calls fixes the numbers: camera is $1, folder $5, active $6, and the id
    // comes last as $9.
    params.AddOptional(stream.camera_id).Add(stream.channel).Add(stream.type).Add(name).Add(folder).Add(active);
    params.Add(start).Add(end).Add(file.file_id);
    std::string sql = "UPDATE \"recordingFiles\" SET \"cameraId\" = $1,";
    if (with_mac) {
      // Numbered $10 although it stands early in the text. That way $1 to $9 mean the same with
      // and without the column.
      sql += " \"mac\" = $10,";
      params.Add(stream.mac);
    }
    sql +=
        " \"channel\" = $2, \"type\" = $3, \"file\" = $4, \"folder\" = $5, \"active\" = $6, \"free\" = false, "
        "\"start\" = $7, \"end\" = $8, \"updatedAt\" = current_timestamp WHERE \"id\" = $9";
    const pqxx::result r =
        ExecPrepared(with_mac ? "update_new_file_with_mac" : "update_new_file", sql, params, kMethod, stream.key);
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, stream.key, "", kMethod)
          << "Unexpected number of affected_rows=" << r.affected_rows() << " id=" << file.file_id;
      // Unlike CreateNewActiveFile, a row count other than one is an error here: the id to take
      // over was not found.
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, stream.key);
  }
}

// An unknown id gives SUCCESS with active false, so callers cannot tell a deleted row from an
// inactive one. On an error active is false as well, and only the return code shows the
// difference.
DbError Db::IsFileActive(const std::string& file_id, bool& active, const std::string& log_prefix) {
  const char* kMethod = "IsFileActive";
  active = false;
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", kMethod) << "file_id=" << file_id;
  }
  try {
    const pqxx::result r = ExecPrepared("is_file_active", "SELECT active FROM \"recordingFiles\" WHERE \"id\" = $1",
                                        DbParams().Add(file_id), kMethod, log_prefix);
    if (r.empty()) {
      if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", kMethod) << "No record found for file_id=" << file_id;
      }
      return DbError::SUCCESS;
    }
    if (r.size() > 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", kMethod)
          << "Unexpected number of records=" << r.size() << " for file_id=" << file_id;
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    // A NULL flag makes the conversion throw and ends in HandleDbError, which aborts the
    // transaction.
    active = r[0]["active"].as<bool>();
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", kMethod) << "active=" << active;
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, log_prefix);
  }
}

// Deleting a row that is already gone is logged but counts as SUCCESS, so the call can be
// repeated.
DbError Db::DeleteFile(const std::string& file_id, const std::string& log_prefix) {
  const char* kMethod = "DeleteFile";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", kMethod) << "id=" << file_id;
  }
  try {
    const pqxx::result r = ExecPrepared("delete_file", "DELETE FROM \"recordingFiles\" WHERE \"id\" = $1",
                                        DbParams().Add(file_id), kMethod, log_prefix);
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", kMethod)
          << "Unexpected number of affected_rows=" << r.affected_rows() << " id=" << file_id;
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, log_prefix);
  }
}

// Moves only the end of the file forward or back; the value is not compared with the stored one.
// An unknown id gives UNEXPECTED_ROW_COUNT without a log line, so reporting it is up to the
// caller.
DbError Db::UpdateFileEndTs(uint64_t end, const FileInfo& file, const std::string& log_prefix) {
  const char* kMethod = "UpdateFileEndTs";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", kMethod) << "id=" << file.file_id << " end=" << end;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "recording_files_update_end_ts",
        "UPDATE \"recordingFiles\" SET \"end\" = $2, \"updatedAt\" = current_timestamp WHERE \"id\" = $1",
        DbParams().Add(file.file_id).Add(end), kMethod, log_prefix);
    return r.affected_rows() == 1 ? DbError::SUCCESS : DbError::UNEXPECTED_ROW_COUNT;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, log_prefix);
  }
}

// Replaces the stored size with the given total; it does not add to it. A missing row is reported
// as in UpdateFileEndTs.
DbError Db::UpdateFileSize(uint64_t size, const std::string& file_id, const std::string& log_prefix) {
  const char* kMethod = "UpdateFileSize";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", kMethod) << "id=" << file_id << " size=" << size;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "recording_files_update_size",
        "UPDATE \"recordingFiles\" SET \"size\" = $2, \"updatedAt\" = current_timestamp WHERE \"id\" = $1",
        DbParams().Add(file_id).Add(size), kMethod, log_prefix);
    return r.affected_rows() == 1 ? DbError::SUCCESS : DbError::UNEXPECTED_ROW_COUNT;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, log_prefix);
  }
}

// Sets start and end independently: 0 clears a column to NULL and all ones leaves it as it is.
// With both left alone, only "updatedAt" changes.
DbError Db::UpdateFileTs(uint64_t start, uint64_t end, const FileInfo& file) {
  const char* kMethod = "UpdateFileTs";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", kMethod)
        << "id=" << file.file_id << " start=" << static_cast<int64_t>(start) << " end=" << static_cast<int64_t>(end);
  }
  try {
    // Only numbers formatted here enter the text; the id is a parameter.
    const std::string sql = "UPDATE \"recordingFiles\" SET " + TimeFragment("start", start) +
                            TimeFragment("end", end) + " \"updatedAt\" = current_timestamp WHERE \"id\" = $1";
    // Run unprepared because the numbers are part of the text. Under a fixed id, the second call
    // with other times would be refused by CheckStatementText.
    const pqxx::result r = ExecUnprepared(sql, DbParams().Add(file.file_id), kMethod, "");
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", kMethod)
          << "Unexpected number of affected_rows=" << r.affected_rows() << " id=" << file.file_id;
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, "");
  }
}

// True means that no exception was caught, not that a row was changed; a missing id is only
// logged. A row that is already inactive still counts as affected, since PostgreSQL counts matched
// rows, so repeating the call raises no warning.
bool Db::MakeFileInactive(const std::string& file_id, const std::string& log_prefix) {
  const char* kMethod = "MakeFileInactive";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", kMethod) << "id=" << file_id;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "make_file_inactive",
        "UPDATE \"recordingFiles\" SET \"active\" = false, \"updatedAt\" = current_timestamp WHERE \"id\" = $1",
        DbParams().Add(file_id), kMethod, log_prefix);
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", kMethod)
          << "Unexpected number of affected_rows=" << r.affected_rows() << " id=" << file_id;
    }
    return true;
  } catch (const std::exception& e) {
    HandleDbError(e, kMethod, log_prefix);
    return false;
  }
}

// When the id is unknown the result is SUCCESS and start, end and locked are left untouched.
// Callers must therefore give them values before the call and recognise those afterwards.
DbError Db::QueryFileStartEnd(const std::string& file_id, uint64_t& start, uint64_t& end, bool& locked,
                              const std::string& log_prefix) {
  const char* kMethod = "QueryFileStartEnd";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", kMethod) << "id=" << file_id;
  }
  try {
    const pqxx::result r =
        ExecPrepared("recording_file_start_end", "SELECT \"start\", \"end\", \"locked\" from \"recordingFiles\" WHERE \"id\" = $1",
                     DbParams().Add(file_id), kMethod, log_prefix);
    if (r.empty()) {
      if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", kMethod) << "No record found";
      }
      return DbError::SUCCESS;
    }
    const pqxx::row row = r[0];
    // All three columns are converted before the first output is written. A NULL in any of them
    // throws, and the caller then never sees a new start next to an old end.
    const auto row_start = DbField(row, "start").as<int64_t>();
    const auto row_end = DbField(row, "end").as<int64_t>();
    const bool row_locked = DbField(row, "locked").as<bool>();
    start = static_cast<uint64_t>(row_start);
    end = static_cast<uint64_t>(row_end);
    locked = row_locked;
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", kMethod)
          << "start=" << row_start << " end=" << row_end << " locked=" << row_locked;
    }
    return DbError::SUCCESS;
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, log_prefix);
  }
}

}  // namespace qv
