// Stream statistics and playback statements of qv::Db: per-stream and
// per-volume figures of the non-free files, the oldest start of a channel,
// the start of its latest continuous run, and the playback listing.
#include <map>
#include <string>
#include <tuple>

#include "db/dbstatement.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// "STARTS_WITH("folder", $k) OR STARTS_WITH("folder", $k+1) ..." with the
// volume paths, each ending in "/", as parameters: /srv never takes /srv2.
std::string VolumeCondition(size_t first, const std::list<std::string>& volumes, DbParams& params) {
  // The placeholders are numbered from first, so params must already hold exactly first - 1
  // values. With first = 3 and two volumes the text uses $3 and $4. Callers put the result in
  // parentheses, because OR binds more loosely than the AND conditions before it.
  std::string sql;
  size_t n = first;
  for (const auto& volume : volumes) {
    if (n != first) sql += " OR ";
    sql += "STARTS_WITH(\"folder\", $" + std::to_string(n++) + ")";
    params.Add(Db::WithTrailingSlash(volume));
  }
  return sql;
}

}  // namespace

// The database groups by folder, which is finer than the result: one stream can have rows for many
// folders on several volumes. The rows are therefore merged here twice, into the stream's totals
// and into its figures per volume. Results are appended to stats, and what the list held before
// stays in it.
DbError Db::QueryStreamStats(std::list<StreamStats>& stats, uint64_t file_size, const std::list<std::string>& volumes,
                             const std::string& camera_id, const std::string& log_prefix) {
  // Without volumes the condition would be an empty pair of parentheses, which is not valid SQL.
  // Returning an error also keeps the caller from taking this for a database without streams.
  if (volumes.empty()) {
    KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", "QueryStreamStats")
        << "QueryStreamStats: no active volumes yet (startup race?), will retry";
    return DbError::UNKNOWN;
  }
  try {
    // The mac column is named only when the schema has it. The same flag must steer the select
    // list, the grouping, the ordering and the reading of the rows, or the query or the lookup by
    // name fails.
    const bool with_mac = GetSchemaInfo().recording_files_mac;
    const std::string m = with_mac ? "\"mac\", " : "";
    DbParams params;
    // $1 is used twice in the SQL, for both sums. Each row counts with this full size, whatever
    // its file really holds: three files, one of them locked, at a file_size of 1000 give size
    // 3000 and locked_size 1000.
    params.Add(file_size);
    std::string c;
    if (!camera_id.empty()) {
      c = " AND \"cameraId\" = $2";
      params.Add(camera_id);
    }
    // First free placeholder for the volumes: $1 is the file size and $2 the camera id when one is
    // given.
    const size_t k = camera_id.empty() ? 2 : 3;
    // The file size is summed as bigint: files of 2 GiB and more exist.
    std::string sql = "SELECT " + m +
                      "\"cameraId\", \"channel\", \"type\", \"folder\", MIN(\"start\") AS min_start, MAX(\"end\") AS "
                      "max_end, SUM(CAST($1 AS bigint)) AS size, SUM(CASE WHEN \"locked\" = true THEN CAST($1 AS "
                      "bigint) ELSE 0 END) AS locked_size FROM \"recordingFiles\" WHERE \"free\" = false" +
                      c + " AND (";
    sql += VolumeCondition(k, volumes, params);
    sql += ") GROUP BY " + m + "\"cameraId\", \"channel\", \"type\", \"folder\" ORDER BY " + m +
           "\"cameraId\", \"channel\", \"type\", \"folder\"";
    // The text varies with the schema, the camera filter and the number of volumes, so it is run
    // without a statement id.
    const pqxx::result r = ExecUnprepared(sql, params, "QueryStreamStats", log_prefix);

    // Ordered by (MAC, camera id, channel, type text), as the callers list them.
    std::map<std::tuple<std::string, std::string, int64_t, std::string>, StreamStats> streams;
    for (const auto& row : r) {
      const auto skip_null = [&](const char* column) {
        if (!DbField(row, column).is_null()) return false;
        KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", "QueryStreamStats")
            << column << " is NULL when file is not free, ignoring";
        return true;
      };
      // MIN and MAX pass over NULLs, so min_start or max_end is NULL only when no file of the
      // group has a value. The flag is tested before mac because without it the result has no such
      // column to look up.
      if (skip_null("cameraId") || (with_mac && skip_null("mac")) || skip_null("channel") || skip_null("type") ||
          skip_null("min_start") || skip_null("max_end")) {
        continue;
      }
      const std::string row_camera = DbField(row, "cameraId").as<std::string>();
      const std::string mac = with_mac ? row["mac"].as<std::string>() : std::string();
      const int64_t channel = row["channel"].as<int64_t>();
      const std::string type = row["type"].as<std::string>();
      const uint64_t min_start = row["min_start"].as<uint64_t>();
      const uint64_t max_end = row["max_end"].as<uint64_t>();
      const uint64_t size = row["size"].as<uint64_t>();
      const uint64_t locked_size = row["locked_size"].as<uint64_t>();
      const std::string folder = row["folder"].as<std::string>();

      const std::string volume = FindVolumeOfFolder(folder, volumes);
      if (volume.empty()) {
        KWEL_DB_LOG(LOG_LEVEL_INFO, log_prefix, "", "QueryStreamStats")
            << "folder=" << folder << " belongs to a removed/disabled volume, excluded from stats";
        continue;
      }
      // The first row of a stream creates its entry and sets start and end; rows of further
      // folders only widen that range. Folders with 100 to 200 and 150 to 400 give a stream from
      // 100 to 400.
      auto [it, inserted] = streams.try_emplace(std::make_tuple(mac, row_camera, channel, type));
      StreamStats& entry = it->second;
      if (inserted) {
        entry.camera_id = row_camera;
        entry.mac = mac;
        entry.channel = StreamChannelFromInt(channel);
        entry.type = ParseStreamType(type);
        entry.start = min_start;
        entry.end = max_end;
      } else {
        if (min_start < entry.start) entry.start = min_start;
        if (max_end > entry.end) entry.end = max_end;
      }
      // Runs for new and existing entries alike, so it relies on a fresh StreamStats having its
      // sums at zero.
      entry.size += size;
      entry.locked_size += locked_size;
      VolumeStats& per_volume = entry.volumes[volume];
      // Entries made by operator[] have no start yet, and 0 stands for that. Without the test for
      // 0 no real start could ever be smaller, and the field would stay 0.
      if (per_volume.start == 0 || per_volume.start > min_start) per_volume.start = min_start;
      if (max_end > per_volume.end) per_volume.end = max_end;
      per_volume.size += size;
      per_volume.locked_size += locked_size;
    }
    // The caller's list is filled only after every row has been read, so a value that fails to
    // convert leaves it as it was. Moving the entries out does not change streams.size(), which
    // the trace line below still uses.
    for (auto& [key, entry] : streams) {
      stats.push_back(std::move(entry));
    }
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "", "QueryStreamStats")
          << "Found " << streams.size() << " streams across " << r.size() << " volume rows.";
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryStreamStats", log_prefix);
  }
  return DbError::SUCCESS;
}

// Gives the oldest start of the channel's rotating files, on one volume if volume_path is set and
// on all of them otherwise. A start of 0 with SUCCESS means that nothing was found.
DbError Db::QueryStreamStatsStart(const std::string& camera_id, StreamChannel channel, uint64_t& start,
                                  const std::string& log_prefix, const std::string& volume_path) {
  start = 0;
  try {
    std::string id = "get_stream_stats_start";
    std::string sql =
        "SELECT MIN(\"start\") as min_start FROM \"recordingFiles\" WHERE \"cameraId\" = $1 AND \"channel\" = $2 AND "
        "\"type\" = 'rotating'";
    DbParams params;
    params.Add(camera_id).Add(channel);
    if (!volume_path.empty()) {
      // The SQL text differs with a volume, and one id must not come with two texts.
      id += "_per_volume";
      sql += " AND STARTS_WITH(\"folder\", $3) ";
      params.Add(WithTrailingSlash(volume_path));
    }
    const pqxx::result r = ExecPrepared(id, sql, params, "QueryStreamStatsStart", log_prefix);
    // MIN without GROUP BY returns one row even when no file matches, with NULL in it. The NULL
    // test is thus what detects an empty channel, and start then keeps its 0.
    if (!r.empty() && !r[0]["min_start"].is_null()) {
      start = r[0]["min_start"].as<uint64_t>();
    }
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, log_prefix, "", "QueryStreamStatsStart")
          << "Unexpected number of affected_rows=" << r.size();
    }
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "", "QueryStreamStatsStart")
          << "Found " << r.size() << " stats in range.";
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryStreamStatsStart", log_prefix);
  }
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "QueryStreamStatsStart") << "start_ts=" << start;
  return DbError::SUCCESS;
}

// Asks for all volumes in one query instead of one query per volume. Volumes without a matching
// file get no entry in starts. The map is not cleared, and an entry already in it is replaced only
// by a smaller start.
DbError Db::QueryStreamStatsStartBatch(const std::string& camera_id, StreamChannel channel,
                                       const std::list<std::string>& volumes, std::map<std::string, uint64_t>& starts,
                                       const std::string& log_prefix) {
  if (volumes.empty()) {
    return DbError::SUCCESS;
  }
  try {
    DbParams params;
    params.Add(camera_id).Add(channel);
    const std::string sql =
        "SELECT \"folder\", MIN(\"start\") AS min_start FROM \"recordingFiles\" WHERE \"cameraId\" = $1 AND "
        "\"channel\" = $2 AND \"type\" = 'rotating' AND \"free\" = false AND (" +
        VolumeCondition(3, volumes, params) + ") GROUP BY \"folder\"";
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "", "QueryStreamStatsStartBatch")
          << "Query:" << sql << " camera_id=" << camera_id << " channel=" << StreamChannelToInt(channel);
    }
    // The dynamic parameter object only refers to the vector inside params, so params has to live
    // until the call returns.
    const pqxx::result r = Txn()->exec_params(sql, pqxx::prepare::make_dynamic_params(params.Values()));
    for (const auto& row : r) {
      if (row["min_start"].is_null()) continue;
      const std::string volume = FindVolumeOfFolder(row["folder"].as<std::string>(), volumes);
      if (volume.empty()) continue;
      const uint64_t min_start = row["min_start"].as<uint64_t>();
      // A volume can have several folders in the result, and emplace leaves an existing entry
      // alone. Folders of one volume starting at 500 and 300 therefore end with 300, in whichever
      // order they arrive.
      auto [it, inserted] = starts.emplace(volume, min_start);
      if (!inserted && min_start < it->second) it->second = min_start;
    }
  } catch (const pqxx::broken_connection& e) {
    // This handler must come before the general one, which would also catch a broken connection
    // and then try to abort on it.
    ReportBrokenConnection(e);
    return DbError::CONNECTION_FAILED;
  } catch (const std::exception& e) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, log_prefix, "", "QueryStreamStatsStartBatch") << "query failed: " << e.what();
    // The server has aborted the transaction: end it here, or every later
    // statement of the caller's unit of work would fail as well.
    Abort();
    return DbError::QUERY_FAILED;
  }
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "QueryStreamStatsStartBatch") << "volumes=" << starts.size();
  return DbError::SUCCESS;
}

// Takes the earliest unlocked rotating file and looks at the file just before it, which is a
// locked one if it exists. When the pause between the two is at most gap, the result is the start
// of that earlier file, otherwise the start of the unlocked one. With a locked file from 100 to
// 200 and an unlocked one from 205 to 300, a gap of 10 gives 100 and a gap of 3 gives 205.
DbError Db::QueryStreamContinuousStart(const std::string& camera_id, StreamChannel channel, uint64_t gap,
                                       const std::list<std::string>& volumes, uint64_t& continuous_start,
                                       const std::string& log_prefix) {
  continuous_start = 0;
  if (volumes.empty()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "QueryStreamContinuousStart")
        << "no active volumes, continuous_start=0";
    return DbError::SUCCESS;
  }
  try {
    DbParams params;
    params.Add(camera_id).Add(channel).Add(gap);
    // The paths are parameters, so the text changes only with the number of placeholders. The
    // count in the id gives each such text an id of its own.
    const std::string id = "get_stream_continuous_start_" + std::to_string(volumes.size());
    // LAG runs in its own step before the filter on locked; filtered together, the locked
    // neighbour would be gone before LAG could see it. If all files are locked, edge is empty and
    // COALESCE falls back to the oldest start.
    const std::string sql =
        "WITH scoped AS (  SELECT \"start\", \"end\", locked FROM \"recordingFiles\"   WHERE \"cameraId\" = $1 AND "
        "\"channel\" = $2 AND \"type\" = 'rotating' AND \"free\" = false     AND (" +
        VolumeCondition(4, volumes, params) +
        ")), ordered AS (  SELECT \"start\", \"end\", locked,          LAG(\"end\") OVER w AS prev_end, "
        "LAG(\"start\") OVER w AS prev_start   FROM scoped WINDOW w AS (ORDER BY \"start\")), edge AS (  SELECT "
        "\"start\" AS n_start, prev_start, prev_end   FROM ordered WHERE locked = false ORDER BY \"start\" LIMIT 1) "
        "SELECT COALESCE(  (SELECT CASE WHEN prev_end IS NOT NULL AND n_start - prev_end <= $3 THEN prev_start     "
        "           ELSE n_start END FROM edge),   (SELECT MIN(\"start\") FROM scoped)) AS continuous_start";
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "", "QueryStreamContinuousStart")
          << "Query:" << sql << " camera_id=" << camera_id << " channel=" << StreamChannelToInt(channel);
    }
    const pqxx::result r = ExecPrepared(id, sql, params, "QueryStreamContinuousStart", log_prefix);
    // NULL means that no file matched at all, and the result stays 0.
    if (!r.empty() && !r[0]["continuous_start"].is_null()) {
      continuous_start = r[0]["continuous_start"].as<uint64_t>();
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QueryStreamContinuousStart", log_prefix);
  }
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, log_prefix, "<-# ", "QueryStreamContinuousStart")
      << "continuous_start=" << continuous_start;
  return DbError::SUCCESS;
}

// Lists the files that overlap the range, not just those that lie inside it. For 1000 to 2000 a
// file from 900 to 1100 is included, while one that starts at 2000 is not. Rows are appended to
// files. Unlike the other queries here it reports failure as false, without an error code.
bool Db::GetPlaybacks(const StreamInfo& stream, uint64_t start, int64_t end, const std::string& direction,
                      bool& is_last, std::deque<PlaybackFile>& files, uint64_t limit) {
  const std::string& prefix = stream.key;
  // The direction is the one caller value that enters the SQL text.
  const bool ascending = direction == "ASC";
  if (!ascending && direction != "DESC") {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, prefix, "", "GetPlaybacks") << "invalid direction=" << direction;
    return false;
  }
  try {
    std::string sql =
        "SELECT \"id\", \"file\", \"folder\", \"start\", \"end\", \"active\" FROM \"recordingFiles\" WHERE "
        "\"cameraId\" = $1 AND \"channel\" = $2 AND \"type\" = $3 AND \"end\" > $4";
    std::string id;
    DbParams params;
    params.Add(stream.camera_id).Add(stream.channel).Add(stream.type).Add(start);
    // A negative end means no upper bound. The limit is then $5; with a bound it moves to $6, so
    // end has to be added to params before limit.
    if (end < 0) {
      id = "get_playbacks_without_end";
      sql += " ORDER BY \"start\" " + direction + " LIMIT $5";
    } else {
      id = "get_playbacks_with_end";
      sql += " AND \"start\" < $5 ORDER BY \"start\" " + direction + " LIMIT $6";
      params.Add(end);
    }
    // Bound and direction both change the SQL text, which makes four statements with four ids.
    id += ascending ? "_asc" : "_desc";
    params.Add(limit);
    const pqxx::result r = ExecPrepared(id, sql, params, "GetPlaybacks", prefix);
    if (r.empty() && trace_) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, prefix, "", "GetPlaybacks") << "No record found";
    }
    size_t index = 0;
    for (const auto& row : r) {
      PlaybackFile file;
      file.path = JoinFolderAndFile(row["folder"].as<std::string>(), row["file"].as<std::string>());
      file.file_id = row["id"].as<std::string>();
      file.start = row["start"].as<int64_t>();
      file.end = row["end"].as<int64_t>();
      file.active = row["active"].as<bool>();
      if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, prefix, "", "GetPlaybacks")
            << "Record found (" << index << ") file_id=" << file.file_id << " path=" << file.path
            << " start_ts=" << file.start << " end_ts=" << file.end;
      }
      ++index;
      files.push_back(std::move(file));
    }
    // Fewer files than the limit means the query ran out of rows: 4 files at a limit of 10 are the
    // last page. The count covers the whole deque, including entries it held before the call.
    if (files.size() < limit) {
      is_last = true;
    } else if (end > 0) {
      const PlaybackFile& edge = ascending ? files.back() : files.front();
      is_last = edge.end >= end;
    } else {
      is_last = false;
    }
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, prefix, "", "GetPlaybacks")
          << "is_last=" << (is_last ? 1 : 0) << " size=" << files.size();
    }
  } catch (const std::exception& e) {
    // is_last has not been set at this point if the query or a row failed, and files may already
    // hold the rows read before the failure.
    HandleDbError(e, "GetPlaybacks", prefix);
    return false;
  }
  return true;
}

}  // namespace qv
