// Camera and NVR lookups of qv::Db: single values of the "nvrs" and
// "cameras" tables (timelapse switch, data directory of the server, NVR id
// and video signing, camera names, ids, MACs and adoption state, the stream
// of a third-party camera) and the map from camera MAC to camera id.
// Called by the file manager, the housekeeper and the snapshot lookup on
// the thread that owns the Db.
#include <string>

#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"

namespace qv {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// Three outcomes: true with a value in enabled, true with enabled reset when the column is null,
// and false when there is no row or the query failed. On false enabled keeps its old value, so
// callers must check the result before using it.
bool Db::GetTimelapseEnabled(std::optional<bool>& enabled, const std::string& log_prefix) {
  try {
    const pqxx::result r = ExecPrepared("get_timelapse_enabled", "SELECT \"timelapseEnabled\" FROM \"nvrs\" LIMIT 1",
                                        DbParams(), "GetTimelapseEnabled", log_prefix);
    if (r.empty()) {
      if (trace_) {
        KWEL_LOG(LOG_LEVEL_ERROR) << (log_prefix.empty() ? "" : "[" + log_prefix + "] ")
                                  << "No timelapseEnabled found";
      }
      return false;
    }
    const pqxx::field field = DbField(r[0], "timelapseEnabled");
    if (field.is_null()) {
      enabled.reset();
      if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "GetTimelapseEnabled") << "timelapseEnabled is null";
      }
      return true;
    }
    enabled = field.as<bool>();
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "GetTimelapseEnabled")
          << "Found timelapseEnabled=" << (*enabled ? 1 : 0);
    }
    return true;
  } catch (const std::exception& e) {
    HandleDbError(e, "GetTimelapseEnabled", log_prefix);
    return false;
  }
}

// SHOW returns a single row whose column is named after the setting, hence the lookup by
// data_directory. PostgreSQL restricts this setting to superusers and members of
// pg_read_all_settings; for other roles the statement fails and ends in HandleDbError.
DbError Db::GetDataDirectory(std::string& data_dir) {
  try {
    const pqxx::result r =
        ExecPrepared("show_data_directory", "SHOW data_directory", DbParams(), "GetDataDirectory", "");
    if (r.size() != 1) {
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    data_dir = DbField(r[0], "data_directory").as<std::string>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "GetDataDirectory", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "GetDataDirectory") << "data_dir=" << data_dir;
  }
  return DbError::SUCCESS;
}

// Works only with exactly one row in the table: none or several both give UNEXPECTED_ROW_COUNT,
// and so does a null id. nvr_id is written only on SUCCESS.
DbError Db::GetNvrId(std::string& nvr_id) {
  try {
    const pqxx::result r = ExecPrepared("get_nvr_id", "SELECT \"id\" FROM \"nvrs\"", DbParams(), "GetNvrId", "");
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "GetNvrId") << "No nvr id found";
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    const pqxx::field field = DbField(r[0], "id");
    if (field.is_null()) {
      KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "GetNvrId") << "nvr id is null";
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    nvr_id = field.as<std::string>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "GetNvrId", "");
  }
  KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "GetNvrId") << "Found nvr id=" << nvr_id;
  return DbError::SUCCESS;
}

DbError Db::QueryNvrVideoSigning(bool& enabled) {
  // Set before anything can return, so that enabled is false on every path that does not read a
  // true from the row, errors included.
  enabled = false;
  // On a schema without the column the statement would fail, so signing counts as switched off and
  // the call succeeds without a query.
  if (!GetSchemaInfo().nvrs_video_signing) {
    return DbError::SUCCESS;
  }
  try {
    const pqxx::result r = ExecPrepared("get_nvr_video_signing", "SELECT \"isVideoSigningEnabled\" FROM \"nvrs\"",
                                        DbParams(), "QueryNvrVideoSigning", "");
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "QueryNvrVideoSigning") << "No nvr row found";
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    enabled = FieldOr(DbField(r[0], "isVideoSigningEnabled"), false);
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryNvrVideoSigning", "");
  }
  return DbError::SUCCESS;
}

// An unknown camera id is no error: the call returns SUCCESS and leaves name untouched, so the
// caller's initial value tells the cases apart. A null name differs, because as<std::string>()
// throws on it and the error goes through HandleDbError.
DbError Db::QueryCameraNameById(const std::string& camera_id, std::string& name) {
  try {
    const pqxx::result r = ExecPrepared("query_camera_name_with_id", "SELECT \"name\" FROM cameras where \"id\" = $1",
                                        DbParams().Add(camera_id), "QueryCameraNameById", "");
    if (r.empty()) {
      if (trace_) {
        KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QueryCameraNameById") << "No camera name found";
      }
      return DbError::SUCCESS;
    }
    name = DbField(r[0], "name").as<std::string>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraNameById", "");
  }
  return DbError::SUCCESS;
}

// Unlike the name lookup by id, a missing camera is an error here, and so are two cameras with the
// same MAC, since there is no rule for picking one. camera_id is then left alone.
DbError Db::QueryCameraIdWithMac(const std::string& mac, std::string& camera_id) {
  try {
    const pqxx::result r = ExecPrepared("query_camera_id_with_mac", "SELECT \"id\" FROM cameras where \"mac\" = $1",
                                        DbParams().Add(mac), "QueryCameraIdWithMac", "");
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryCameraIdWithMac")
          << "Unexpected number of rows r.size()=" << r.size();
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    camera_id = DbField(r[0], "id").as<std::string>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraIdWithMac", "");
  }
  return DbError::SUCCESS;
}

// The four output arguments also serve as defaults: an unknown camera leaves them all alone, and a
// null column leaves its own one alone. Callers must initialise them, above all the two flags.
DbError Db::QueryCameraNameAndType(const std::string& camera_id, std::string& name, std::string& type,
                                   bool& is_adopted, bool& is_adopted_by_other) {
  try {
    // Its own id: the name-only lookup of the same table must never share
    // a prepared statement with it.
    const pqxx::result r = ExecPrepared(
        "query_camera_name_and_type_with_id",
        "SELECT \"name\", \"type\", \"isAdopted\", \"isAdoptedByOther\" FROM cameras WHERE \"id\" = $1",
        DbParams().Add(camera_id), "QueryCameraNameAndType", "");
    if (r.empty()) {
      if (trace_) {
        KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QueryCameraNameAndType") << "No camera found";
      }
      return DbError::SUCCESS;
    }
    const pqxx::row row = r[0];
    // Passing the current value as the fallback makes the assignment change nothing for a null
    // column. With name set to "cam" and a null in the row, name stays "cam".
    name = FieldOr(DbField(row, "name"), name);
    type = FieldOr(DbField(row, "type"), type);
    is_adopted = FieldOr(DbField(row, "isAdopted"), is_adopted);
    is_adopted_by_other = FieldOr(DbField(row, "isAdoptedByOther"), is_adopted_by_other);
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraNameAndType", "");
  }
  return DbError::SUCCESS;
}

// channel is both input and output: it holds the wanted stream and is changed only if that stream
// has no URL but the other one has. Asking for LQ on a camera with only rtspUrl gives HQ, and the
// reverse holds for HQ. Any other channel value passes through unchanged.
DbError Db::GetThirdPartyStreamChannel(const std::string& camera_id, StreamChannel& channel) {
  std::string hq;
  std::string lq;
  try {
    const pqxx::result r = ExecPrepared(
        "get_thirdparty_camera_channel_with_id",
        "SELECT   \"thirdPartyCameraInfo\"->>'rtspUrl' AS rtsp_url,   \"thirdPartyCameraInfo\"->>'rtspUrlLQ' AS "
        "rtsp_url_lq FROM cameras WHERE id = $1 AND \"isThirdPartyCamera\" = true",
        DbParams().Add(camera_id), "GetThirdPartyStreamChannel", "");
    if (r.empty()) {
      if (trace_) {
        KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "GetThirdPartyStreamChannel")
            << "No camera name found or not an thirdparty camera";
      }
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    // The ->> operator yields SQL NULL for a missing key, so absent and empty URLs both end up as
    // an empty string and are treated alike below.
    hq = FieldOr(DbField(r[0], "rtsp_url"), std::string());
    lq = FieldOr(DbField(r[0], "rtsp_url_lq"), std::string());
  } catch (const std::exception& e) {
    return HandleDbError(e, "GetThirdPartyStreamChannel", "");
  }
  // Past this check at least one URL is set, so the switch below always lands on a stream that has
  // one.
  if (hq.empty() && lq.empty()) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "GetThirdPartyStreamChannel")
        << "No streams available for thirdparty camera " << camera_id;
    return DbError::QUERY_FAILED;
  }
  if (channel == StreamChannel::LQ && lq.empty()) {
    channel = StreamChannel::HQ;
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "GetThirdPartyStreamChannel")
        << "Thirdparty camera " << camera_id << " has hq stream, using it";
  } else if (channel == StreamChannel::HQ && hq.empty()) {
    channel = StreamChannel::LQ;
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "GetThirdPartyStreamChannel")
        << "Thirdparty camera " << camera_id << " has lq stream, using it";
  }
  return DbError::SUCCESS;
}

// Adds to macs without clearing it. The MAC is the key, so of several cameras with one MAC the row
// read last wins, and without ORDER BY the database does not fix which that is.
DbError Db::QueryCameraMacs(std::map<std::string, std::string>& macs) {
  try {
    const pqxx::result r = ExecPrepared("query_camera_macs", "SELECT \"id\", \"mac\" FROM cameras where \"mac\" IS NOT NULL",
                                        DbParams(), "QueryCameraMacs", "");
    if (r.empty()) {
      if (trace_) {
        KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QueryCameraMacs") << "No cameras found";
      }
      return DbError::SUCCESS;
    }
    for (const auto& row : r) {
      const std::string id = DbField(row, "id").as<std::string>();
      const std::string mac = DbField(row, "mac").as<std::string>();
      // Records whose MAC does not have the camera form are left out with a warning; one such
      // record neither ends the loop nor fails the call.
      if (IsCameraMac(mac)) {
        macs[mac] = id;
      } else {
        KWEL_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP)
            << DbLineHead("", "", "QueryCameraMacs") << "Re-adopted camera record found, mac=" << mac << " id=" << id
            << ", ignoring";
      }
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraMacs", "");
  }
  return DbError::SUCCESS;
}

// SUCCESS does not mean that mac was written: it stays as passed in when the camera is unknown or
// its stored MAC fails IsCameraMac. A null MAC throws in the conversion and returns an error.
DbError Db::QueryCameraMacWithId(const std::string& camera_id, std::string& mac) {
  try {
    const pqxx::result r = ExecPrepared("query_camera_mac_with_id", "SELECT \"mac\" FROM cameras where \"id\" = $1",
                                        DbParams().Add(camera_id), "QueryCameraMacWithId", "");
    if (r.empty()) {
      if (trace_) {
        KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QueryCameraMacWithId") << "No camera found";
      }
      return DbError::SUCCESS;
    }
    const std::string value = DbField(r[0], "mac").as<std::string>();
    if (IsCameraMac(value)) {
      mac = value;
    } else {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryCameraMacWithId")
          << "Re-adopted camera mac requested, mac=" << value << " camera_id=" << camera_id << ", ignoring";
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraMacWithId", "");
  }
  return DbError::SUCCESS;
}

}  // namespace qv
