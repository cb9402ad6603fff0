// File pool, recycling and listing statements of qv::Db: free pool files,
// new and recovered rows, the oldest files of a folder tree, recycling
// candidates, the paged full listing of the start-up sync with each stream's
// newest file, and the locks of saved-thumbnail files.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// QueryAllFiles uses this both as the LIMIT and as the test for a full page; the two must agree or
// the loop would stop early or run on.
constexpr uint64_t kAllFilesPageSize = 10000;

// Reading a NULL as std::string throws, so nullable text columns go through here.
std::string TextOr(const pqxx::field& field, const std::string& fallback = {}) {
  return field.is_null() ? fallback : field.as<std::string>();
}

template <typename T>
T NumberOr(const pqxx::field& field, T fallback) {
  return field.is_null() ? fallback : field.as<T>();
}

// The folder as the oldest-files statement compares it: without trailing
// slashes, so that "/ssd1" and "/ssd1/" both mean the tree below /ssd1 (and
// "/" the whole file system).
std::string FolderWithoutTrailingSlash(std::string folder) {
  // "/ssd1//" becomes "/ssd1", and "/" becomes an empty string. The statement adds its own slash,
  // so the empty string turns into the prefix "/", with which every absolute folder starts.
  while (!folder.empty() && folder.back() == '/') {
    folder.pop_back();
  }
  return folder;
}

// Leaves the ids out of a statement's rows; the statement's name tells the
// variant with the clause from the one without.
void ExcludeIds(const std::set<std::string>& excluded_ids, std::string& id, std::string& sql, DbParams& params) {
  // Without ids both the name and the text stay those of the plain variant, and no parameter is
  // added.
  if (excluded_ids.empty()) return;
  id += "_excluding";
  // The placeholder takes the next free number, so all other parameters must be added before the
  // call. With a limit and a path already in params the ids become $3; with a limit alone they
  // become $2. The clause has no leading space and relies on sql ending in one.
  sql += "AND NOT (\"id\" = ANY($" + std::to_string(params.Size() + 1) + "::text[])) ";
  // One array parameter holds all ids, so the statement text is the same for one id or a hundred
  // and a single prepared statement serves them all.
  params.AddTextArray(excluded_ids);
}

}  // namespace

// Appends up to limit free files below volume_path to the list. An error is not returned; files
// then keeps whatever was appended before it.
void Db::QueryFreeFiles(std::list<FileInfo>& files, const std::string& volume_path, uint32_t limit,
                        const std::string& log_prefix, const std::set<std::string>& excluded_ids) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", "QueryFreeFiles")
        << "volume_path=" << volume_path << " limit=" << limit;
  }
  try {
    // Whatever the schema, a console may have more than one volume: the
    // rows of the others would only be left out again by every refill.
    std::string id = "query_free_file";
    std::string sql =
        "SELECT \"file\", \"folder\", \"id\", \"size\" FROM \"recordingFiles\" WHERE \"free\" = true "
        "AND STARTS_WITH(\"folder\", $2) ";
    DbParams params;
    // The limit is added first because the text names it $1, although it stands at the end of the
    // statement.
    params.Add(limit);
    // The closing slash makes the prefix end at a folder boundary: "/ssd1/" does not match a
    // folder "/ssd10/video".
    params.Add(WithTrailingSlash(volume_path));
    ExcludeIds(excluded_ids, id, sql, params);
    // Ordered, so that the pool hands out its files in a stable order.
    sql += "ORDER BY \"id\" LIMIT $1";
    const pqxx::result r = ExecPrepared(id, sql, params, "QueryFreeFiles", log_prefix);
    for (const auto& row : r) {
      FileInfo file;
      file.path = JoinFolderAndFile(row["folder"].as<std::string>(), row["file"].as<std::string>());
      file.file_id = row["id"].as<std::string>();
      // A NULL size throws here and ends the read, so the rows after it are not delivered either.
      file.size = row["size"].as<int64_t>();
      files.push_back(std::move(file));
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "QueryFreeFiles", log_prefix);
    return;
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "QueryFreeFiles") << "files=" << files.size();
  }
}

// Adds a pool row: free, neither locked nor active, and with no camera, start, end or type set.
// QueryFreeFiles can then find it by its folder.
DbError Db::CreateNewFile(const FileInfo& file, uint64_t size, const std::string& log_prefix) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", "CreateNewFile")
        << "id=" << file.file_id << " path=" << file.path << " size=" << size;
  }
  try {
    std::string folder;
    std::string name;
    // Folder and name are stored in separate columns; the queries put them together again with
    // JoinFolderAndFile.
    SplitPath(file.path, folder, name);
    const pqxx::result r = ExecPrepared(
        "create_new_file",
        "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"file\", \"folder\", \"size\", "
        "\"createdAt\", \"updatedAt\") VALUES ($1, true, false, false, $2, $3, $4, current_timestamp, "
        "current_timestamp)",
        DbParams().Add(file.file_id).Add(name).Add(folder).Add(size), "CreateNewFile", log_prefix);
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", "CreateNewFile")
          << "Unexpected number of affected_rows=" << r.affected_rows();
      return DbError::UNEXPECTED_ROW_COUNT;
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "CreateNewFile", log_prefix);
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "CreateNewFile");
  }
  return DbError::SUCCESS;
}

// Inserts a row that is in use from the start: free is false, so the pool query passes it over,
// and active is false, so GetAllActiveFiles does not list it.
DbError Db::CreateRecoveredFile(const RecoveredFileRecord& record) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "CreateRecoveredFile")
        << "id=" << record.file_id << " folder=" << record.folder << " file=" << record.file_name;
  }
  try {
    // The column list, the value list and the parameters each have a part for the mac, and all
    // three must follow this same flag.
    const bool with_mac = GetSchemaInfo().recording_files_mac;
    std::string id = "create_recording_files";
    std::string sql =
        "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"file\", \"folder\", \"size\", "
        "\"start\", \"end\", \"cameraId\", \"channel\", \"type\",";
    if (with_mac) {
      id += "_with_mac";
      sql += " \"mac\",";
    }
    sql += " \"createdAt\", \"updatedAt\") VALUES($1, false, $2, false, $3, $4, $5, $6, $7, $8, $9, $10, ";
    if (with_mac) {
      sql += " $11,";
    }
    sql += " current_timestamp, current_timestamp) ";
    DbParams params;
    // The order has to match $1 to $10 in the VALUES list, where the fixed false values for free
    // and active take no number: locked is $2 and the file name $3.
    params.Add(record.file_id)
        .Add(record.locked)
        .Add(record.file_name)
        .Add(record.folder)
        .Add(record.size)
        .Add(record.start)
        .Add(record.end)
        .AddOptional(record.camera_id)
        .Add(record.channel)
        .Add(record.type);
    // The mac comes last as $11, so the numbers before it are the same with and without the
    // column.
    if (with_mac) {
      params.Add(record.mac);
    }
    const pqxx::result r = ExecPrepared(id, sql, params, "CreateRecoveredFile", "");
    // Unlike in CreateNewFile, another row count is only logged and the call still returns
    // SUCCESS.
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "CreateRecoveredFile")
          << "Unexpected number of affected_rows=" << r.affected_rows();
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "CreateRecoveredFile", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "CreateRecoveredFile");
  }
  return DbError::SUCCESS;
}

// Returns the files with the lowest end first, from one folder tree and of one type. The SQL is
// put together from the schema flags and the arguments, and files is appended to, not cleared.
DbError Db::QueryOldestFilesInFolder(int32_t limit, StreamType type, const std::string& folder,
                                     std::list<FileInfoEx>& files, uint64_t* count, bool exclude_newest, bool locked) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "QueryOldestFilesInFolder")
        << "limit=" << limit << " type=" << StreamTypeName(type) << " folder=" << folder
        << " exclude_newest=" << exclude_newest << " locked=" << locked;
  }
  try {
    const DbSchemaInfo& schema = GetSchemaInfo();
    const bool with_path = schema.cameras_recording_path;
    const bool with_mac = schema.recording_files_mac;
    // The folder itself or anything below it: a plain prefix match would
    // take /ssd10 for /ssd1, and LIKE would read "_" and "%" in a folder
    // name as wildcards.
    const std::string in_folder = "(rf.\"folder\" = $3 OR STARTS_WITH(rf.\"folder\", $3 || '/'))";
    // The same test for the inner query of exclude_newest: a newer file in another folder tree
    // must not make the newest one here eligible.
    const std::string in_folder2 = "(rf2.\"folder\" = $3 OR STARTS_WITH(rf2.\"folder\", $3 || '/'))";

    // The server cuts statement names at 63 bytes: every variant's name
    // must differ within them.
    std::string id = "oldest_files_in_folder";
    // Each suffix stands for one switch in the text below. The longest combination, with path,
    // locked, mac, count and the mac form of exclude_newest, comes to 60 bytes.
    if (with_path) id += "_path";
    if (locked) id += "_locked";
    if (with_mac) id += "_mac";
    if (count != nullptr) id += "_count";
    if (exclude_newest) id += with_mac ? "_excl_newest_mac" : "_excl_newest_camera";

    std::string sql =
        "SELECT rf.\"cameraId\", rf.\"id\", rf.\"start\", rf.\"end\", rf.\"file\", rf.\"folder\", rf.\"size\", "
        "rf.\"channel\", rf.\"active\", rf.\"locked\"";
    if (with_mac) sql += ", rf.\"mac\"";
    if (with_path) sql += ", c.\"recordingPath\"";
    sql += " ";
    // The window count is taken before LIMIT applies: with 500 matching files and a limit of 10,
    // ten rows come back and each carries 500.
    if (count != nullptr) sql += ", COUNT(*) OVER() AS \"count\" ";
    sql += "FROM \"recordingFiles\" rf ";
    // A left join keeps files whose camera row is gone or whose cameraId is NULL; their
    // recordingPath is then NULL and is read as empty text.
    if (with_path) sql += "LEFT JOIN \"cameras\" c ON rf.\"cameraId\" = c.\"id\" ";
    sql += "WHERE rf.\"locked\" = ";
    sql += locked ? "true" : "false";
    sql += " AND rf.\"free\" = false AND rf.\"type\" = $2 AND " + in_folder + " ";
    // Keeps a file only if an unlocked, used file of the same type and the same mac or camera ends
    // later. With ends 100, 200 and 300 the last one is left out; if two files share the highest
    // end, both are. Channels are not told apart. A row whose key is NULL equals no other, so it
    // is left out too.
    if (exclude_newest) {
      const char* key = with_mac ? "\"mac\"" : "\"cameraId\"";
      sql +=
          "AND EXISTS (SELECT 1 FROM \"recordingFiles\" rf2 WHERE rf2.\"locked\" = false AND rf2.\"free\" = false "
          "AND rf2.\"type\" = $2 AND " +
          in_folder2 + " AND rf2." + key + " = rf." + key + " AND rf2.\"end\" > rf.\"end\") ";
    }
    sql += "ORDER BY rf.\"end\" ASC LIMIT $1";

    // $1 is the limit, $2 the type and $3 the folder. $2 and $3 are each used several times in the
    // text but bound once.
    const pqxx::result r =
        ExecPrepared(id, sql, DbParams().Add(limit).Add(type).Add(FolderWithoutTrailingSlash(folder)),
                     "QueryOldestFilesInFolder", "");
    if (r.empty()) {
      // The total travels in the rows themselves, so an empty result has none to read and zero is
      // set by hand. After an exception before this point count is left untouched.
      if (count != nullptr) *count = 0;
    } else {
      if (count != nullptr) *count = static_cast<uint64_t>(r[0]["count"].as<int64_t>());
      for (const auto& row : r) {
        FileInfoEx file;
        file.path = JoinFolderAndFile(row["folder"].as<std::string>(), row["file"].as<std::string>());
        file.file_id = row["id"].as<std::string>();
        file.camera_id = TextOr(DbField(row, "cameraId"));
        file.size = row["size"].as<int64_t>();
        file.start = row["start"].as<int64_t>();
        file.end = row["end"].as<int64_t>();
        file.channel = StreamChannelFromInt(row["channel"].as<int64_t>());
        // The statement filters on this type, so the column is neither selected nor parsed.
        file.type = type;
        file.active = row["active"].as<bool>();
        file.locked = row["locked"].as<bool>();
        if (with_mac) file.mac = TextOr(row["mac"]);
        if (with_path) file.recording_path = TextOr(DbField(row, "recordingPath"));
        files.push_back(std::move(file));
      }
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryOldestFilesInFolder", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryOldestFilesInFolder") << "files=" << files.size();
  }
  return DbError::SUCCESS;
}

// Lists unlocked rotating files in use, those with the lowest end first. Nothing is changed in the
// table, so a repeated call can return the same files unless their ids are passed in excluded_ids.
std::list<FileInfoEx> Db::QueryFilesForRecycling(int32_t limit, const std::string& volume_path,
                                                 const std::set<std::string>& excluded_ids) {
  std::list<FileInfoEx> files;
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "QueryFilesForRecycling")
        << "limit=" << limit << " volume_path=" << volume_path;
  }
  try {
    const DbSchemaInfo& schema = GetSchemaInfo();
    const bool with_path = schema.cameras_recording_path;
    const bool with_mac = schema.recording_files_mac;
    std::string id = "query_files_for_recycling";
    if (with_mac) id += "_with_mac";
    if (with_path) id += "_with_recording_path";
    std::string sql =
        "SELECT \"cameraId\", \"id\", \"start\", \"end\", \"file\", \"folder\", \"size\", \"channel\", \"type\" ";
    if (with_mac) sql += ", \"mac\" ";
    sql += "FROM \"recordingFiles\" WHERE \"locked\" = false AND \"free\" = false AND \"type\" = 'rotating' ";
    DbParams params;
    params.Add(limit);
    // Without the recording path in the schema volume_path is not used, and files of every folder
    // are candidates.
    if (with_path) {
      sql += "AND STARTS_WITH(\"folder\", $2) ";
      params.Add(WithTrailingSlash(volume_path));
    }
    // Has to follow the optional path parameter: the ids become $3 with it and $2 without it.
    ExcludeIds(excluded_ids, id, sql, params);
    sql += "ORDER BY \"end\" ASC LIMIT $1";

    const pqxx::result r = ExecPrepared(id, sql, params, "QueryFilesForRecycling", "");
    for (const auto& row : r) {
      const std::string file_id = row["id"].as<std::string>();
      if (row["file"].is_null()) {
        KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QueryFilesForRecycling")
            << "'file' is null during recycling query, file.id=" << file_id;
        // A row without a file name gives no path to recycle. It still counted towards LIMIT, so
        // fewer than limit files can come back even when more candidates exist.
        continue;
      }
      FileInfoEx file;
      file.path = JoinFolderAndFile(row["folder"].as<std::string>(), row["file"].as<std::string>());
      file.file_id = file_id;
      if (!DbField(row, "cameraId").is_null()) {
        file.camera_id = DbField(row, "cameraId").as<std::string>();
      } else if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QueryFilesForRecycling")
            << "'cameraId' is null during recycling query, file.id=" << file_id;
      }
      if (with_mac) {
        if (!row["mac"].is_null()) {
          file.mac = row["mac"].as<std::string>();
        } else if (TraceEnabled()) {
          KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QueryFilesForRecycling")
              << "'mac' is null during recycling query, file.id=" << file_id;
        }
      }
      file.size = row["size"].as<int64_t>();
      file.start = row["start"].as<int64_t>();
      file.end = row["end"].as<int64_t>();
      file.channel = StreamChannelFromInt(row["channel"].as<int64_t>());
      file.type = ParseStreamType(row["type"].as<std::string>());
      // Taken from the argument, not from the camera's row: the folder filter has already tied the
      // file to this volume.
      if (with_path) file.recording_path = volume_path;
      files.push_back(std::move(file));
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "QueryFilesForRecycling", "");
    // The caller gets the rows read so far and cannot tell a failure from a short or empty result
    // by the return value.
    return files;
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryFilesForRecycling") << "files=" << files.size();
  }
  return files;
}

// Reads the whole table page by page. Rows with a usable path go into files, keyed by that path;
// ids of rows without one, and of the losers where two rows share a path, go into remove. On an
// error both can be partly filled and count is not set, so the return value has to be checked
// first.
DbError Db::QueryAllFiles(FsDbSyncMap& files, std::list<std::string>& remove, uint64_t& count) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "QueryAllFiles");
  }
  uint64_t offset = 0;
  try {
    const bool with_mac = GetSchemaInfo().recording_files_mac;
    std::string id = "query_all_files";
    std::string sql = "SELECT \"id\", \"folder\", \"file\", \"start\", \"end\", \"size\", free ";
    if (with_mac) {
      id += "_with_mac";
      sql += ", \"mac\" ";
    }
    // Pages in "id" order: without an order the server may hand out a row
    // on two pages and another on none.
    sql += "FROM \"recordingFiles\" ORDER BY \"id\" LIMIT $1 OFFSET $2;";

    // A row that shifts between pages while the table changes can still be
    // read twice; its second copy must not list its own id for removal.
    std::unordered_set<std::string> seen;
    size_t page_rows = 0;
    do {
      const pqxx::result r = ExecPrepared(id, sql, DbParams().Add(kAllFilesPageSize).Add(offset), "QueryAllFiles", "");
      page_rows = r.size();
      // Advances by the rows received, before any are skipped, since OFFSET counts table rows and
      // not the entries kept.
      offset += page_rows;
      for (const auto& row : r) {
        FsDbSyncRecord record;
        record.file_id = row["id"].as<std::string>();
        // Without this check a repeated row would find its own path in the map, lose the
        // comparison of equal ends below and put its id up for removal.
        if (!seen.insert(record.file_id).second) {
          continue;
        }
        // NULL numbers become zero, so a row without an end loses to a row for the same path that
        // has a later one.
        record.start = NumberOr<uint64_t>(row["start"], 0);
        record.end = NumberOr<uint64_t>(row["end"], 0);
        record.size = NumberOr<uint64_t>(row["size"], 0);
        record.free = NumberOr<bool>(row["free"], false);
        if (with_mac) {
          if (row["mac"].is_null()) {
            KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QueryAllFiles") << "Mac is null during " << id;
          } else {
            record.mac = row["mac"].as<std::string>();
          }
        }
        const std::string folder = TextOr(row["folder"]);
        const std::string name = TextOr(row["file"]);
        // Without both parts there is no path to compare with the disk, so the id is listed for
        // removal and the row stays out of the map.
        if (folder.empty() || name.empty()) {
          remove.push_back(record.file_id);
          continue;
        }
        record.has_path = true;
        const std::string path = JoinFolderAndFile(folder, name);
        auto it = files.find(path);
        if (it == files.end()) {
          files.emplace(path, std::move(record));
        } else if (record.end > it->second.end) {
          // Two rows claim one path and the later end wins: if the map holds end 500 and this row
          // has 700, the first id is listed and its record replaced. The id must be saved before
          // the assignment overwrites it.
          remove.push_back(it->second.file_id);
          it->second = std::move(record);
        } else {
          // An equal end also lands here, so the row read first is kept.
          remove.push_back(record.file_id);
        }
      }
    } while (page_rows == kAllFilesPageSize);
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryAllFiles", "");
  }
  // Counts every row read, including repeated rows and those listed for removal, so it can be
  // larger than files.size().
  count = offset;
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "QueryAllFiles")
        << "count=" << count << " files=" << files.size() << " remove=" << remove.size();
  }
  return DbError::SUCCESS;
}

// Appends pairs of path and id, up to per_stream for each combination of camera, channel and type.
// Rows are numbered within their stream from the latest start: with starts 10, 20 and 30 and
// per_stream 2, the files starting at 30 and 20 are returned.
DbError Db::QueryNewestStreamFiles(std::vector<std::pair<std::string, std::string>>& files, int32_t per_stream) {
  const char* kMethod = "QueryNewestStreamFiles";
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", kMethod) << "per_stream=" << per_stream;
  }
  try {
    // "start" DESC puts a NULL start first, as QueryActiveFile's order does.
    const pqxx::result r = ExecPrepared(
        "query_newest_stream_files",
        "SELECT \"id\", \"folder\", \"file\" FROM (SELECT \"id\", \"folder\", \"file\", row_number() OVER "
        "(PARTITION BY \"cameraId\", \"channel\", \"type\" ORDER BY \"start\" DESC) AS \"rank\" "
        "FROM \"recordingFiles\" WHERE \"free\" IS NOT TRUE AND \"cameraId\" IS NOT NULL) AS \"ranked\" "
        "WHERE \"rank\" <= $1",
        DbParams().Add(per_stream), kMethod, "");
    for (const auto& row : r) {
      const std::string folder = TextOr(row["folder"]);
      const std::string name = TextOr(row["file"]);
      // Skipped after the ranking, so a row without a path still uses up a place and its stream
      // yields fewer files.
      if (folder.empty() || name.empty()) continue;
      files.emplace_back(JoinFolderAndFile(folder, name), row["id"].as<std::string>());
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, kMethod, "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", kMethod) << "files=" << files.size();
  }
  return DbError::SUCCESS;
}

// False means that the statement failed. An id that matches no row is only logged and still gives
// true.
bool Db::MakeFileLocked(const std::string& file_id, const std::string& log_prefix) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "#-> ", "MakeFileLocked") << "id=" << file_id;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "make_file_locked",
        "UPDATE \"recordingFiles\" SET \"locked\" = true, \"updatedAt\" = current_timestamp WHERE \"id\" = $1",
        DbParams().Add(file_id), "MakeFileLocked", log_prefix);
    // The UPDATE does not look at the old lock, so a file that is already locked counts as one row
    // and causes no warning.
    if (r.affected_rows() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", "MakeFileLocked")
          << "Unexpected number of affected_rows=" << r.affected_rows() << " id=" << file_id;
    }
  } catch (const std::exception& e) {
    HandleDbError(e, "MakeFileLocked", log_prefix);
    return false;
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "MakeFileLocked");
  }
  return true;
}

// Sets the lock on all rows of this type in one statement, whether they were locked before or not,
// and so can be repeated. Each run also renews updatedAt on all of them.
DbError Db::MakeSavedThumbnailsLocked(const std::string& log_prefix) {
  try {
    const pqxx::result r = ExecPrepared(
        "make_savedthumbnails_locked",
        "UPDATE \"recordingFiles\" SET \"locked\" = true, \"updatedAt\" = current_timestamp WHERE \"type\" = $1",
        DbParams().Add(StreamType::SAVED_THUMBNAILS), "MakeSavedThumbnailsLocked", log_prefix);
    // The number takes in rows that were already locked, because the statement selects by type
    // alone.
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "", "MakeSavedThumbnailsLocked")
        << "Unlocked savedthumbnails files fixed:" << r.affected_rows();
  } catch (const std::exception& e) {
    return HandleDbError(e, "MakeSavedThumbnailsLocked", log_prefix);
  }
  return DbError::SUCCESS;
}

}  // namespace qv
