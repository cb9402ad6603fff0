// Camera list and recording settings of qv::Db: every camera with its
// settings from "cameras", the NVR's global settings from "nvrs", and the
// parsers of the weekly schedule JSON and the recording-mode texts. Called
// by the housekeeper on its own thread every settings pass.
//
// The settings are jsonb elements taken with the field operator, so they
// arrive in their JSON text form: strings with their double quotes, numbers
// as digits, a JSON null as the text null and a missing key as SQL NULL.
#include <cstring>
#include <regex>
#include <string>

#include <strings.h>

#include <boost/json.hpp>

#include "common/textutils.h"
#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/mediatypes.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// Milliseconds, the unit PostgreSQL assumes for statement_timeout when none is given; 10000 is 10
// seconds.
constexpr int kStatementTimeoutMs = 10000;

// Ends with a comma after the MAC so that optional columns and the tail can be appended. For
// third-party cameras the HQ and LQ flags come from a non-empty URL and AQ is false. For other
// cameras they come from the channels array, where an enabled element with id 0 means HQ, 1 AQ and
// 2 LQ; a null array counts as empty. A missing URL makes IS NOT NULL false, so these flags are
// never null.
const char kCameraListHead[] =
    "SELECT \"recordingSettings\"->'prePaddingSecs' AS \"prePaddingSecs\", "
    "\"recordingSettings\"->'smartDetectPrePaddingSecs' AS \"smartDetectPrePaddingSecs\", "
    "\"recordingSettings\"->'minMotionEventTrigger' AS \"minMotionEventTrigger\", "
    "\"recordingSettings\"->'mode' AS \"mode\", "
    "\"recordingSettings\"->'inScheduleMode' AS \"inScheduleMode\", "
    "\"recordingSettings\"->'outScheduleMode' AS \"outScheduleMode\", "
    "\"recordingSettings\"->'_recordingEventOnly' AS \"_recordingEventOnly\", "
    "\"recordingSettings\"->'_inScheduleMode' AS \"_inScheduleMode\", "
    "\"recordingSettings\"->'_outScheduleMode' AS \"_outScheduleMode\", "
    "\"recordingSettings\"->'retentionDurationMs' AS \"retentionDurationMs\", "
    "\"recordingSettings\"->'retentionDurationLQMs' AS \"retentionDurationLQMs\", "
    "CASE   WHEN COALESCE(\"isThirdPartyCamera\", false) = true     THEN (\"thirdPartyCameraInfo\"->>'rtspUrl') IS "
    "NOT NULL          AND (\"thirdPartyCameraInfo\"->>'rtspUrl') != ''   ELSE EXISTS (     SELECT 1 FROM "
    "jsonb_array_elements(COALESCE(channels::jsonb, '[]'::jsonb)) AS ch     WHERE (ch->>'id')::int = 0 AND "
    "(ch->>'enabled')::boolean = true   ) END AS \"hasChannelHq\", "
    "CASE   WHEN COALESCE(\"isThirdPartyCamera\", false) = true     THEN (\"thirdPartyCameraInfo\"->>'rtspUrlLQ') "
    "IS NOT NULL          AND (\"thirdPartyCameraInfo\"->>'rtspUrlLQ') != ''   ELSE EXISTS (     SELECT 1 FROM "
    "jsonb_array_elements(COALESCE(channels::jsonb, '[]'::jsonb)) AS ch     WHERE (ch->>'id')::int = 2 AND "
    "(ch->>'enabled')::boolean = true   ) END AS \"hasChannelLq\", "
    "CASE   WHEN COALESCE(\"isThirdPartyCamera\", false) = true THEN false   ELSE EXISTS (     SELECT 1 FROM "
    "jsonb_array_elements(COALESCE(channels::jsonb, '[]'::jsonb)) AS ch     WHERE (ch->>'id')::int = 1 AND "
    "(ch->>'enabled')::boolean = true   ) END AS \"hasChannelAq\", \"id\", \"mac\", ";

// Holds the last columns without a leading comma, because the head and each optional piece before
// it end with one.
const char kCameraListTail[] = "\"videoCodec\", \"recordingSchedulesV2\" FROM cameras";

// Opens with a comma as it follows a finished column list, and ends with a space because FROM is
// appended directly. The mode aliases equal those of the camera list, which lets ReadModes serve
// both statements.
const char kNvrGlobalColumns[] =
    ", \"globalCameraSettings\"->'recordingSettings'->'prePaddingSecs' AS \"prePaddingSecs\", "
    "\"globalCameraSettings\"->'recordingSettings'->'smartDetectPrePaddingSecs' AS \"smartDetectPrePaddingSecs\", "
    "\"globalCameraSettings\"->'recordingSettings'->'minMotionEventTrigger' AS \"minMotionEventTrigger\", "
    "\"globalCameraSettings\"->'recordingSettings'->'mode' AS mode, "
    "\"globalCameraSettings\"->'recordingSettings'->'inScheduleMode' AS \"inScheduleMode\", "
    "\"globalCameraSettings\"->'recordingSettings'->'outScheduleMode' AS \"outScheduleMode\", "
    "\"globalCameraSettings\"->'recordingSettings'->'_recordingEventOnly' AS \"_recordingEventOnly\", "
    "\"globalCameraSettings\"->'recordingSettings'->'_inScheduleMode' AS \"_inScheduleMode\", "
    "\"globalCameraSettings\"->'recordingSettings'->'_outScheduleMode' AS \"_outScheduleMode\", "
    "\"globalCameraSettings\"->'recordingSchedulesV2' AS \"recordingSchedulesV2\" ";

// The six mode columns and the settings field each one fills.
struct ModeColumn {
  const char* column;
  RecordingMode RecordingSettings::*field;
};
constexpr ModeColumn kModeColumns[] = {
    {"mode", &RecordingSettings::mode},
    {"inScheduleMode", &RecordingSettings::in_schedule_mode},
    {"outScheduleMode", &RecordingSettings::out_schedule_mode},
    {"_recordingEventOnly", &RecordingSettings::event_only_mode},
    {"_inScheduleMode", &RecordingSettings::event_only_in_schedule_mode},
    {"_outScheduleMode", &RecordingSettings::event_only_out_schedule_mode},
};

// A null column leaves the mode as it was, which keeps the default of the settings object. A text
// that is present but unknown is different: ConvertRecordingMode turns it into NEVER.
void ReadModes(const pqxx::row& row, RecordingSettings& settings) {
  for (const auto& mode : kModeColumns) {
    const pqxx::field field = DbField(row, mode.column);
    if (!field.is_null()) {
      // The member access binds tighter than .*, so this reads as settings.*(mode.field). The text
      // is passed on with its JSON quotes still in place.
      settings.*mode.field = Db::ConvertRecordingMode(field.c_str());
    }
  }
}

// An integer setting: like Db::GetSafeInt64, and the empty JSON string
// (which the jsonb field operator delivers as two double quotes) counts as
// empty too.
bool ReadSettingInt64(const pqxx::row& row, const char* column, int64_t& value) {
  const pqxx::field field = DbField(row, column);
  // Compares with two literal quote characters. Returning true with value unchanged keeps an empty
  // setting at its default without clearing the caller's all_valid flag.
  if (!field.is_null() && std::strcmp(field.c_str(), "\"\"") == 0) {
    return true;
  }
  return Db::GetSafeInt64(row, column, value);
}

bool ReadFlag(const pqxx::row& row, const char* column, bool& value) {
  const pqxx::field field = DbField(row, column);
  if (field.is_null()) {
    return false;
  }
  value = field.as<bool>();
  return true;
}

void ReadText(const pqxx::row& row, const char* column, std::string& value) {
  const pqxx::field field = DbField(row, column);
  if (!field.is_null()) {
    value = field.as<std::string>();
  }
}

// "startHour" and its siblings: present and a signed 64-bit JSON integer.
bool ReadScheduleInt(const boost::json::object& object, const char* key, int32_t& value) {
  const auto* item = object.if_contains(key);
  // The test is for the JSON type, not for something convertible: 8 is accepted, while 8.0 and "8"
  // are refused, and the refusal makes the caller give up on the schedule.
  if (item == nullptr || !item->is_int64()) {
    return false;
  }
  value = static_cast<int32_t>(item->get_int64());
  return true;
}

// The weekly schedule parser behind Db::ParseSchedules. An element that is
// no object, or a day that is no string, throws: the statement methods let
// that fail the whole call.
bool ParseScheduleJson(std::list<ScheduleEntry>& schedules, const std::string& text, bool trace) {
  boost::json::parse_options options;
  options.max_depth = 32;
  boost::system::error_code ec;
  // This overload reports bad syntax through ec instead of throwing, so broken JSON gives false,
  // whereas a wrongly typed element below throws.
  const boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Failed to parse schedule" << ec.message();
    return false;
  }
  if (!value.is_array()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Schedule is not an array";
    return false;
  }
  for (const auto& element : value.get_array()) {
    const boost::json::object& object = element.as_object();
    ScheduleEntry entry;
    // A missing or non-array day list is accepted: the entry is still added, with no day set here.
    const auto* days = object.if_contains("startDaysOfWeek");
    if (days != nullptr && days->is_array()) {
      for (const auto& day : days->get_array()) {
        const boost::json::string& name = day.as_string();
        const int index = Db::ParseDayOfWeek(std::string(name.data(), name.size()));
        // 7 is what ParseDayOfWeek returns for an unknown name. The check must come before the
        // assignment so that only 0 to 6 are used as an index.
        if (index == 7) {
          return false;
        }
        entry.days[index] = true;
      }
    }
    // All three numbers are required. A false here or above leaves the entries of earlier elements
    // in schedules, so the list is not necessarily empty after a failure.
    if (!ReadScheduleInt(object, "startHour", entry.start_hour) ||
        !ReadScheduleInt(object, "startMinute", entry.start_minute) ||
        !ReadScheduleInt(object, "durationMinutes", entry.duration_minutes)) {
      return false;
    }
    // For example, days mon and wed with startHour 8, startMinute 30 and durationMinutes 90 give
    // an entry with days[0] and days[2] set, start 8:30 and length 90.
    schedules.push_back(entry);
    if (trace) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "Schedule entry added: h=" << entry.start_hour << " m=" << entry.start_minute
                                << " l=" << entry.duration_minutes;
    }
  }
  return true;
}

}  // namespace

// Accepts twelve hex digits without separators, optionally followed by a hyphen and a decimal
// number: 0123456789ab and 0123456789AB-2 pass, 01:23:45:67:89:ab and 0123456789ab- do not. The
// camera queries use it to drop records whose MAC has another form. The pattern is static because
// compiling a regex is costly and the queries call this for each row with a MAC.
bool IsCameraMac(const std::string& mac) {
  static const std::regex kCameraMacPattern("^[0-9a-fA-F]{12}(?:-[0-9]+)?$", std::regex::ECMAScript);
  return std::regex_match(mac, kCameraMacPattern);
}

// Index of the day counted from Monday as 0, or 7 for no match. The schedule parser uses it
// directly as an index into the days of an entry, so the order of the names matters. Case is
// ignored: Wed gives 2.
int Db::ParseDayOfWeek(const std::string& text) {
  static const char* const kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  for (int i = 0; i < 7; ++i) {
    // The length check makes the comparison exact; without it monday would match mon, since only
    // three characters are compared.
    if (text.size() == 3 && strncasecmp(text.c_str(), kDays[i], 3) == 0) {
      return i;
    }
  }
  return 7;
}

// UNKNOWN never leaves this method: a text that ParseRecordingMode does not recognise is logged
// and becomes NEVER.
RecordingMode Db::ConvertRecordingMode(const std::string& text) {
  const RecordingMode mode = ParseRecordingMode(text);
  if (mode != RecordingMode::UNKNOWN) {
    return mode;
  }
  KWEL_LOG(LOG_LEVEL_WARNING) << "    Db::ConvertRecordingMode Unknown recoding mode '" << text << "'";
  return RecordingMode::NEVER;
}

// Differs from the internal parser in catching its exceptions, so an element of the wrong type
// gives false here, while in QueryCameraList and QueryNvrSettings it fails the whole statement
// method. Entries are appended to schedules.
bool Db::ParseSchedules(std::list<ScheduleEntry>& schedules, const std::string& text) {
  try {
    return ParseScheduleJson(schedules, text, TraceEnabled());
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Failed to parse schedule" << e.what();
    return false;
  }
}

// Two levels of failure: an error code means that the list may be incomplete, while SUCCESS with
// all_valid false means that the cameras were read but some number or schedule was unreadable. A
// camera with a null MAC is listed with its default mac; one whose MAC fails IsCameraMac is left
// out.
DbError Db::QueryCameraList(std::list<std::shared_ptr<Camera>>& cameras, bool& all_valid) {
  cameras.clear();
  all_valid = true;
  const DbSchemaInfo& schema = GetSchemaInfo();
  try {
    // The id grows together with the text, because a prepared statement is found by its name and
    // each set of columns needs its own. With only the useGlobal and auto retention columns
    // present the id is query_camera_list_with_global_with_auto_retention.
    std::string id = "query_camera_list";
    std::string sql = kCameraListHead;
    if (schema.cameras_use_global) {
      id += "_with_global";
      sql += "\"useGlobal\", ";
    }
    if (schema.cameras_recording_path) {
      id += "_with_recording_path";
      sql += "\"recordingPath\", ";
    }
    if (schema.cameras_auto_retention) {
      id += "_with_auto_retention";
      sql += "\"autoRetentionMs\", \"autoRetentionLqMs\", ";
    }
    if (schema.cameras_recordings_paused) {
      id += "_with_recordings_paused";
      sql += "\"isRecordingsPaused\", \"recordingsPausedReason\", ";
    }
    sql += kCameraListTail;

    Prepare(id, sql);
    // A limit for every statement of the rest of this transaction, so that a
    // stuck settings pass cannot hold the housekeeper.
    ExecUnprepared("SET LOCAL statement_timeout = " + std::to_string(kStatementTimeoutMs) + ";", DbParams(),
                   "QueryCameraList", "");
    const pqxx::result r = ExecPrepared(id, sql, DbParams(), "QueryCameraList", "");
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryCameraList") << "Unexpected number of rows r.size=" << r.size();
      return DbError::SUCCESS;
    }

    for (const auto& row : r) {
      auto camera = std::make_shared<Camera>();
      camera->id = DbField(row, "id").as<std::string>();
      const pqxx::field mac = DbField(row, "mac");
      if (!mac.is_null()) {
        camera->mac = mac.as<std::string>();
        if (!IsCameraMac(camera->mac)) {
          if (TraceEnabled()) {
            KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QueryCameraList")
                << "Re-adopted camera record, mac=" << camera->mac << " id=" << camera->id << ", ignoring";
          }
          // Skipped before any setting is read, so unreadable values of such a record do not
          // affect all_valid.
          continue;
        }
      }
      // The same schema flags that added the columns guard their reading; a column that was not
      // selected cannot be looked up in the row.
      if (schema.cameras_use_global) {
        ReadFlag(row, "useGlobal", camera->use_global);
      }
      if (schema.cameras_recording_path) {
        ReadText(row, "recordingPath", camera->recording_path);
      }
      ReadModes(row, *camera);

      // The read stands to the left of && so that it always runs. With all_valid first, one bad
      // value would short-circuit every later read written this way, for this camera and the
      // following ones, leaving their settings at the defaults.
      all_valid = ReadSettingInt64(row, "retentionDurationMs", camera->retention_duration) && all_valid;
      camera->retention_duration = ClampRetentionMs(camera->retention_duration);
      all_valid = ReadSettingInt64(row, "retentionDurationLQMs", camera->retention_duration_lq) && all_valid;
      camera->retention_duration_lq = ClampRetentionMs(camera->retention_duration_lq);
      if (schema.cameras_auto_retention) {
        all_valid = GetSafeInt64(row, "autoRetentionMs", camera->auto_retention) && all_valid;
        camera->auto_retention = ClampRetentionMs(camera->auto_retention);
        all_valid = GetSafeInt64(row, "autoRetentionLqMs", camera->auto_retention_lq) && all_valid;
        camera->auto_retention_lq = ClampRetentionMs(camera->auto_retention_lq);
      }

      ReadFlag(row, "hasChannelHq", camera->has_channel_hq);
      ReadFlag(row, "hasChannelLq", camera->has_channel_lq);
      ReadFlag(row, "hasChannelAq", camera->has_channel_aq);
      if (schema.cameras_recordings_paused) {
        ReadFlag(row, "isRecordingsPaused", camera->recordings_paused);
        ReadText(row, "recordingsPausedReason", camera->recordings_paused_reason);
      }

      all_valid = ReadSettingInt64(row, "prePaddingSecs", camera->pre_padding_secs) && all_valid;
      all_valid = ReadSettingInt64(row, "smartDetectPrePaddingSecs", camera->smart_detect_pre_padding_secs) &&
                  all_valid;
      all_valid = ReadSettingInt64(row, "minMotionEventTrigger", camera->min_motion_event_trigger) && all_valid;

      const pqxx::field codec = DbField(row, "videoCodec");
      if (!codec.is_null()) {
        const std::string name = codec.as<std::string>();
        camera->video_codec = kwel::media::CodecTypeFromString(name);
        if (trace_) {
          KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QueryCameraList")
              << "mac=" << camera->mac << " video_codec=" << name << " -> " << TagToString(camera->video_codec);
        }
      }

      const pqxx::field schedules = DbField(row, "recordingSchedulesV2");
      // An unreadable schedule costs only all_valid; the camera stays in the list.
      if (!schedules.is_null() && !ParseScheduleJson(camera->schedules, schedules.c_str(), TraceEnabled())) {
        KWEL_LOG(LOG_LEVEL_WARNING) << "Could not read schedule for camera_id=" << camera->id;
        all_valid = false;
      }
      cameras.push_back(std::move(camera));
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryCameraList", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryCameraList")
        << "cameras=" << cameras.size() << " all_valid=" << all_valid;
  }
  return DbError::SUCCESS;
}

// Overwrites only what the row provides, so settings should come in with its defaults. Without the
// useGlobal column in the schema just the retention is read. Schedule entries are appended, not
// replaced.
DbError Db::QueryNvrSettings(RecordingSettings& settings) {
  const bool with_global = GetSchemaInfo().cameras_use_global;
  try {
    std::string id = "query_nvr_settings";
    std::string sql = "SELECT \"recordingRetentionDurationMs\"";
    if (with_global) {
      id += "_with_global";
      sql += kNvrGlobalColumns;
    }
    sql += "FROM \"nvrs\" ";
    const pqxx::result r = ExecPrepared(id, sql, DbParams(), "QueryNvrSettings", "");
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryNvrSettings") << "Unexpected number of rows r.size()=" << r.size();
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    const pqxx::row row = r[0];
    if (with_global) {
      ReadModes(row, settings);
      // Converted strictly: a value that is no integer fails the method.
      settings.pre_padding_secs = FieldOr(DbField(row, "prePaddingSecs"), settings.pre_padding_secs);
      settings.smart_detect_pre_padding_secs =
          FieldOr(DbField(row, "smartDetectPrePaddingSecs"), settings.smart_detect_pre_padding_secs);
      settings.min_motion_event_trigger =
          FieldOr(DbField(row, "minMotionEventTrigger"), settings.min_motion_event_trigger);
      const pqxx::field schedules = DbField(row, "recordingSchedulesV2");
      // A bad global schedule is only logged; the remaining settings are still used and all_valid
      // has no counterpart here to report it.
      if (!schedules.is_null() && !ParseScheduleJson(settings.schedules, schedules.c_str(), TraceEnabled())) {
        KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryNvrSettings") << "Could not read global schedule";
      }
    }
    // Lies outside the with_global block because this column is selected in both forms of the
    // query.
    const pqxx::field retention = DbField(row, "recordingRetentionDurationMs");
    if (!retention.is_null()) {
      settings.retention_duration = ClampRetentionMs(retention.as<int64_t>());
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryNvrSettings", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryNvrSettings")
        << "retention_duration=" << settings.retention_duration << " schedules=" << settings.schedules.size();
  }
  return DbError::SUCCESS;
}

}  // namespace qv
