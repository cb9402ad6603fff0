// File lookup statements of qv::Db: file id to path through the one
// process-wide path cache, the files of a camera overlapping an interval,
// and the list of active files.
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/textutils.h"
#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// Shared by the Db handles of every thread; each access holds the mutex
// for the map operation only.
std::mutex g_path_cache_mutex;
// Keyed by file id. An entry answers lookups without a query until EvictFilePathCache or a lack of
// room removes it, so a row whose path or type changes needs its entry evicted.
std::unordered_map<std::string, std::pair<std::string, StreamType>> g_path_cache;

// Copies the entry out while the lock is held, since a reference into the map would dangle once
// another thread erased the entry. On a miss path and type keep their old values.
bool LookupFilePathCache(const std::string& file_id, std::string& path, StreamType& type) {
  std::lock_guard<std::mutex> lock(g_path_cache_mutex);
  const auto it = g_path_cache.find(file_id);
  if (it == g_path_cache.end()) {
    return false;
  }
  path = it->second.first;
  type = it->second.second;
  return true;
}

void InsertFilePathCache(const std::string& file_id, const std::string& path, StreamType type) {
  std::lock_guard<std::mutex> lock(g_path_cache_mutex);
  // Room is made by dropping an arbitrary entry: resolutions of one id come
  // in bursts, so no use order is worth keeping.
  if (g_path_cache.size() >= Db::kFilePathCacheSize) {
    // Dropping one entry before adding at most one keeps the map from growing past
    // kFilePathCacheSize.
    g_path_cache.erase(g_path_cache.begin());
  }
  g_path_cache[file_id] = {path, type};
}

// as<uint64_t>() throws on NULL. The interval condition can select a row by its start alone, so a
// NULL end would otherwise abort the whole read.
uint64_t UnsignedOrZero(const pqxx::field& field) { return field.is_null() ? 0 : field.as<uint64_t>(); }

// Shared head and tail of the two interval statements.
std::string IntervalHead(bool by_mac, bool include_locked) {
  std::string sql =
      "SELECT \"start\", \"end\", \"type\", \"channel\", \"file\", \"folder\", \"id\", \"size\", \"locked\" FROM "
      "\"recordingFiles\" WHERE ";
  // The caller has to bind to $1 the value that matches by_mac, and to give the two forms
  // different statement names.
  sql += by_mac ? "\"mac\"" : "\"cameraId\"";
  sql += " = $1 ";
  if (!include_locked) {
    sql += "AND \"locked\" = 'false'";
  }
  return sql;
}

// Selects files that touch the closed interval from $2 to $3. For 100 to 200, a file 150-250
// matches by its start, 50-150 by its end, and 50-300 only by the third test, because both its
// ends lie outside. The outer parentheses keep the ORs from escaping the filters put before them.
const char kIntervalTail[] =
    " AND ((\"start\" >= $2 AND \"start\" <= $3) OR (\"end\" >= $2 AND \"end\" <= $3) OR (\"start\" <= $2 AND "
    "\"end\" >= $3)) ORDER BY \"start\" ASC";

}  // namespace

// Asks the cache first and the database only on a miss, then stores the answer for the next call.
DbError Db::FileIdToPath(const std::string& file_id, std::string& path, StreamType& type) {
  if (LookupFilePathCache(file_id, path, type)) {
    return DbError::SUCCESS;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "get_path_from_id", "SELECT folder, file, type from \"recordingFiles\" WHERE \"free\" = false AND \"id\" = $1",
        DbParams().Add(file_id), "FileIdToPath", "");
    // No row means that the id is unknown or its file is free. Neither outcome is cached, so the
    // next call queries again.
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "FileIdToPath")
          << "Could not get path and type for file_id=" << file_id << " result size=" << r.size();
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    path = JoinFolderAndFile(r[0]["folder"].as<std::string>(), r[0]["file"].as<std::string>());
    type = ParseStreamType(r[0]["type"].as<std::string>());
    InsertFilePathCache(file_id, path, type);
  } catch (const std::exception& e) {
    return HandleDbError(e, "FileIdToPath", "");
  }
  return DbError::SUCCESS;
}

// An id that is not cached is no error; erase then does nothing.
void Db::EvictFilePathCache(const std::string& file_id) {
  std::lock_guard<std::mutex> lock(g_path_cache_mutex);
  g_path_cache.erase(file_id);
}

namespace {

// Reads the rows of an interval statement into files.
void ReadIntervalRows(const pqxx::result& r, const std::string& camera_id, const std::string& mac,
                      std::vector<FileInfoEx>& files, const std::string& log_prefix) {
  // Appends to files without clearing it. A NULL in a column read with plain as throws, and the
  // rows appended before it stay in the list.
  for (const auto& row : r) {
    FileInfoEx file;
    file.path = JoinFolderAndFile(row["folder"].as<std::string>(), row["file"].as<std::string>());
    file.file_id = row["id"].as<std::string>();
    file.start = static_cast<int64_t>(UnsignedOrZero(row["start"]));
    file.end = static_cast<int64_t>(UnsignedOrZero(row["end"]));
    file.type = ParseStreamType(row["type"].as<std::string>());
    file.channel = StreamChannelFromInt(row["channel"].as<int64_t>());
    // The camera id and mac are the caller's arguments, not columns of the row: the statement
    // selects neither.
    file.camera_id = camera_id;
    file.mac = mac;
    file.size = static_cast<int64_t>(UnsignedOrZero(row["size"]));
    // Content deletion looks up what keeps a locked file through the file.
    file.locked = FieldOr<bool>(row["locked"], false);
    KWEL_DB_LOG(LOG_LEVEL_INFO, log_prefix, "", "GetFilesForInterval")
        << "Found file: " << file.file_id << " path=" << file.path << " start=" << file.start << " end=" << file.end
        << " size=" << file.size;
    files.push_back(std::move(file));
  }
}

}  // namespace

DbError Db::GetFilesForInterval(std::vector<FileInfoEx>& files, const std::string& camera_id, const std::string& mac,
                                uint64_t start, uint64_t end, StreamQuality quality, bool include_locked,
                                const std::string& log_prefix) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", "GetFilesForInterval")
        << "camera_id=" << escapeText(camera_id) << " mac=" << mac << " start=" << start << " end=" << end
        << " quality=" << static_cast<int>(quality) << " include_locked=" << include_locked;
  }
  try {
    // The mac is used only if the schema has the column and the caller passed one; otherwise the
    // camera id selects the rows.
    const bool by_mac = GetSchemaInfo().recording_files_mac && !mac.empty();
    std::string id = "get_recording_files_interval";
    std::string sql = IntervalHead(by_mac, include_locked);
    // Every choice that alters the SQL text also alters the name, so that one prepared name never
    // stands for two texts. This suffix marks the form that leaves locked files out.
    if (!include_locked) id += "_locked";
    // UQ adds no condition and so returns every type and channel. HQ narrows to rotating files of
    // channel 0, LQ to channels 2 and 3 plus thumbnails of any channel.
    switch (quality) {
      case StreamQuality::UQ:
        id += "_uq";
        break;
      case StreamQuality::HQ:
        id += "_hq";
        sql += " AND  (\"channel\" = 0) AND \"type\" = 'rotating' ";
        break;
      case StreamQuality::LQ:
        id += "_lq";
        // AND binds tighter than OR, so without the parentheses thumbnails of other cameras and
        // times would match.
        sql += " AND  (\"channel\" = 2 OR \"channel\" = 3 OR \"type\" = 'thumbnails')";
        break;
    }
    if (by_mac) id += "_mac";
    sql += kIntervalTail;
    const pqxx::result r = ExecPrepared(id, sql, DbParams().Add(by_mac ? mac : camera_id).Add(start).Add(end),
                                        "GetFilesForInterval", log_prefix);
    ReadIntervalRows(r, camera_id, mac, files, log_prefix);
  } catch (const std::exception& e) {
    return HandleDbError(e, "GetFilesForInterval", log_prefix);
  }
  return DbError::SUCCESS;
}

DbError Db::GetFilesForInterval(std::vector<FileInfoEx>& files, const std::string& camera_id, const std::string& mac,
                                uint64_t start, uint64_t end, StreamType type, StreamChannel channel,
                                bool include_locked, const std::string& log_prefix) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", "GetFilesForInterval")
        << "camera_id=" << escapeText(camera_id) << " mac=" << mac << " start=" << start << " end=" << end
        << " type=" << StreamTypeName(type) << " channel=" << StreamChannelToInt(channel)
        << " include_locked=" << include_locked;
  }
  try {
    const bool by_mac = GetSchemaInfo().recording_files_mac && !mac.empty();
    // INVALID stands for any channel: the condition and its parameter are then left out together.
    const bool with_channel = channel != StreamChannel::INVALID;
    std::string id = "get_recording_files_interval_by_channel";
    std::string sql = IntervalHead(by_mac, include_locked);
    DbParams params;
    // The order fixes the placeholders: $1 to $3 are shared with the head and tail, $4 is the
    // type, and the optional channel must come last as $5.
    params.Add(by_mac ? mac : camera_id).Add(start).Add(end).Add(type);
    if (!include_locked) id += "_locked";
    sql += " AND \"type\" = $4";
    if (with_channel) {
      id += "_channel";
      sql += " AND \"channel\" = $5";
      params.Add(channel);
    }
    if (by_mac) id += "_mac";
    sql += kIntervalTail;
    const pqxx::result r = ExecPrepared(id, sql, params, "GetFilesForInterval", log_prefix);
    ReadIntervalRows(r, camera_id, mac, files, log_prefix);
  } catch (const std::exception& e) {
    return HandleDbError(e, "GetFilesForInterval", log_prefix);
  }
  return DbError::SUCCESS;
}

// Failures are not reported to the caller: the list then holds just the rows read before the
// error, possibly none.
std::vector<std::pair<std::string, std::string>> Db::GetAllActiveFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  try {
    const pqxx::result r =
        ExecPrepared("get_recording_files", "SELECT file, folder, id from \"recordingFiles\" WHERE \"active\" = true",
                     DbParams(), "GetAllActiveFiles", "");
    for (const auto& row : r) {
      files.emplace_back(JoinFolderAndFile(row["folder"].as<std::string>(), row["file"].as<std::string>()),
                         row["id"].as<std::string>());
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "GetAllActiveFiles", "");
  }
  return files;
}

}  // namespace qv
