// Camera identity statements of qv::Db: rows of lost cameras (a MAC but no
// camera id) get their camera id back when the camera returns, and rows
// without a MAC get the MAC of their camera during the start-up sync.
#include <string>

#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// Appends one entry per distinct MAC to macs, which is not cleared first. DISTINCT lets a camera
// with thousands of lost files show up once, and the IS NOT NULL condition on the MAC guarantees
// that as<std::string>() below never meets a null, on which it would throw.
DbError Db::QueryMacsForFilesWithNoCameraId(std::list<std::string>& macs) {
  try {
    const pqxx::result r = ExecPrepared(
        "query_unique_cameras_from_rec_files",
        "SELECT DISTINCT \"mac\" FROM \"recordingFiles\" WHERE \"cameraId\" IS NULL AND \"mac\" IS NOT NULL",
        DbParams(), "QueryMacsForFilesWithNoCameraId", "");
    for (const auto& row : r) {
      macs.push_back(row["mac"].as<std::string>());
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryMacsForFilesWithNoCameraId", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryMacsForFilesWithNoCameraId") << "macs=" << macs.size();
  }
  return DbError::SUCCESS;
}

// Matches on the MAC alone, so every row with this MAC gets camera_id, including rows that already
// carry one. Finding no row is only logged and still returns SUCCESS.
DbError Db::UpdateCameraId(const std::string& mac, const std::string& camera_id) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "UpdateCameraId") << "mac=" << mac << " camera_id=" << camera_id;
  }
  try {
    // The values are bound by position: camera_id is $1 and mac is $2, the reverse of the method's
    // parameter order. Both are strings, so a swap would compile and go unnoticed.
    const pqxx::result r =
        ExecPrepared("update_camera_id", "UPDATE \"recordingFiles\" SET \"cameraId\" = $1 WHERE \"mac\" = $2",
                     DbParams().Add(camera_id).Add(mac), "UpdateCameraId", "");
    if (r.affected_rows() == 0) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "UpdateCameraId") << "No camera_id to update found, mac=" << mac;
    } else if (trace_) {
      KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "UpdateCameraId")
          << "Updated camera_id in " << r.affected_rows() << " rows, mac=" << mac;
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "UpdateCameraId", "");
  }
  return DbError::SUCCESS;
}

// The id must match exactly one row. A row whose cameraId is null also returns SUCCESS but leaves
// camera_id as the caller passed it, so a caller that needs to recognise a lost camera should pass
// an empty string.
DbError Db::QueryCameraIdWithFileId(const std::string& file_id, std::string& camera_id) {
  try {
    const pqxx::result r =
        ExecPrepared("query_camera_id_with_file_id", "SELECT \"cameraId\" FROM \"recordingFiles\" where \"id\" = $1",
                     DbParams().Add(file_id), "QueryCameraIdWithFileId", "");
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryCameraIdWithFileId")
          << "Unexpected number of rows r.size()=" << r.size();
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    if (!DbField(r[0], "cameraId").is_null()) {
      camera_id = DbField(r[0], "cameraId").as<std::string>();
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraIdWithFileId", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryCameraIdWithFileId")
        << "id=" << file_id << " camera_id=" << camera_id;
  }
  return DbError::SUCCESS;
}

DbError Db::UpdateFileMac(const std::string& file_id, const std::string& mac, const std::string& log_prefix) {
  if (!GetSchemaInfo().recording_files_mac) {
    // Without the column the statement could only fail, and its failure
    // would abort the caller's whole unit of work.
    KWEL_DB_LOG(LOG_LEVEL_ERROR, log_prefix, "", "UpdateFileMac")
        << "Should never be called for the old schema, id=" << file_id << ", mac=" << mac;
    return DbError::QUERY_FAILED;
  }
  try {
    // The numbering follows the Add calls, not the text: $1 is the file id in the WHERE clause
    // although $2, the MAC, appears first.
    const pqxx::result r =
        ExecPrepared("recording_files_update_mac",
                     "UPDATE \"recordingFiles\" SET \"mac\" = $2, \"updatedAt\" = current_timestamp WHERE \"id\" = $1",
                     DbParams().Add(file_id).Add(mac), "UpdateFileMac", log_prefix);
    // Zero rows means that the file id is unknown. This is reported by the return code alone,
    // without a log line.
    if (r.affected_rows() != 1) {
      return DbError::UNEXPECTED_ROW_COUNT;
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "UpdateFileMac", log_prefix);
  }
  return DbError::SUCCESS;
}

// Has no return code: after an error the vector keeps what was appended up to then, and only
// HandleDbError sees the failure. A null isAdopted counts as not adopted through COALESCE.
void Db::QueryUniqueCameras(std::vector<std::string>& camera_ids) {
  try {
    const pqxx::result r = ExecPrepared("query_unique_cameras",
                                        "SELECT \"id\" FROM \"cameras\" WHERE COALESCE(\"isAdopted\", false) = true",
                                        DbParams(), "QueryUniqueCameras", "");
    for (const auto& row : r) {
      camera_ids.push_back(row["id"].as<std::string>());
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "QueryUniqueCameras", "");
  }
}

// Appends the camera's files with the latest start first. PostgreSQL puts nulls first in a
// descending order, so a row with a null start leads the list and is given start 0. The end column
// is quoted in the statement because the word is reserved in SQL.
DbError Db::QueryCameraRecordingFiles(const std::string& camera_id, std::vector<RecordingFileRow>& rows) {
  try {
    const pqxx::result r = ExecPrepared(
        "query_camera_recordings",
        "SELECT \"cameraId\", type, channel, file, folder, start, \"end\", active, locked FROM \"recordingFiles\" "
        "WHERE \"cameraId\" = $1 ORDER BY \"start\" DESC",
        DbParams().Add(camera_id), "QueryCameraRecordingFiles", "");
    for (const auto& row : r) {
      // Nullable columns get a fixed substitute, so one incomplete row does not throw and end the
      // whole query. An end of 0 therefore stands for a null end as well, and INVALID for a null
      // channel.
      RecordingFileRow out;
      out.camera_id = FieldOr<std::string>(DbField(row, "cameraId"), "");
      out.type = ParseStreamType(FieldOr<std::string>(row["type"], ""));
      out.channel =
          row["channel"].is_null() ? StreamChannel::INVALID : StreamChannelFromInt(row["channel"].as<int64_t>());
      out.file = FieldOr<std::string>(row["file"], "");
      out.folder = FieldOr<std::string>(row["folder"], "");
      out.start = FieldOr<int64_t>(row["start"], 0);
      out.end = FieldOr<int64_t>(row["end"], 0);
      out.active = FieldOr<bool>(row["active"], false);
      out.locked = FieldOr<bool>(row["locked"], false);
      rows.push_back(std::move(out));
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraRecordingFiles", "");
  }
  return DbError::SUCCESS;
}

}  // namespace qv
