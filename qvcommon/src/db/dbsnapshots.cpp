// Snapshot statements of qv::Db: rows of the "snapshots" table, which names
// the recording file (and key) that holds each stored snapshot image, and
// the table's partitions: one per UTC day, each split by "mac" into one
// partition per camera and one for saved copies ("saved"). Partitions are
// created on the first insert that needs them and dropped by the clean-up of
// the heavy-task handlers and of content deletion. Called by the snapshot
// helper, the heavy-task handlers and the file manager on their threads.
//
// The insert and the lookup of a named partition run inside a savepoint:
// when they fail (no partition for the row, no such partition) only the
// savepoint is rolled back, and what the caller did before in the same unit
// of work stays.
#include <string>

#include "db/connection.h"
#include "db/dbstatement.h"
#include "db/transaction.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// 24 * 60 * 60 * 1000. It sets the width of a day partition and must match the day steps of
// SnapshotPartitionStart, or the ranges of neighbouring partitions would overlap or leave gaps.
constexpr uint64_t kMillisPerDay = 86400000;
// The server cuts longer identifiers silently, which would name another
// table; such names are refused instead.
constexpr size_t kMaxIdentifierBytes = 63;
// Stands in the "mac" column in place of a camera MAC. The DELETE statements of RemoveSnapshot and
// RemoveSavedSnapshot spell the same word out in their SQL, so a change has to reach them too.
constexpr char kSavedMac[] = "saved";

// SQLSTATEs of a partition that no longer needs creating.
constexpr char kCheckViolation[] = "23514";  // no partition accepts the row
// Raised when a lookup names a partition that does not exist, because it was not created or has
// been dropped.
constexpr char kUndefinedTable[] = "42P01";

// The codes are duplicate_table, duplicate_object and unique_violation. The last one belongs here
// because two sessions creating the same table at once can collide on a unique index of the system
// catalog, before either sees the other's table.
bool IsDuplicateObject(const std::string& sqlstate) {
  return sqlstate == "42P07" || sqlstate == "42710" || sqlstate == "23505";
}

// Only a camera MAC or "saved" ever becomes part of a table name.
bool IsPartitionMac(const std::string& mac) { return mac == kSavedMac || IsCameraMac(mac); }

// The number is the day's first millisecond, for example "snapshots_1700006400000".
// QuerySnapshot1LvlPartitionsToDrop matches this form and reads the start back out of it.
std::string DayPartitionName(uint64_t day) { return "snapshots_" + std::to_string(day); }

// QuerySnapshotPartitionsToDrop splits the name at its underscores: part 2 is the MAC, part 3 the
// day. A MAC containing an underscore would shift the parts. With 12 hex digits and a 13-digit day
// the name has 10 + 12 + 1 + 13 = 36 bytes.
std::string CameraPartitionName(const std::string& mac, uint64_t day) {
  return "snapshots_" + mac + "_" + std::to_string(day);
}

// size() counts bytes, as the server's limit does, so 63 passes and 64 is refused.
bool IsIdentifierLengthOk(const std::string& name) { return !name.empty() && name.size() <= kMaxIdentifierBytes; }

// A savepoint in the open transaction for one prepared or parameterised
// statement, rolled back (and released) unless Release is called. Such
// statements leave the transaction open when they fail, and this library
// version's pqxx::subtransaction sends its SAVEPOINT only with its first
// plain query, so it would not cover them.
class Savepoint {
 public:
  // If this exec throws, the object was never constructed and its destructor does not run, so no
  // rollback to a savepoint that does not exist is attempted. Callers mirror this by setting
  // in_savepoint only after the construction.
  Savepoint(pqxx::transaction_base& txn, const char* name) : txn_(txn), name_(txn.quote_name(name)) {
    txn_.exec("SAVEPOINT " + name_);
  }
  ~Savepoint() {
    if (active_) {
      try {
        // ROLLBACK TO leaves the savepoint itself in place, so it has to be released as well. An
        // exception must not leave a destructor, least of all while another one is unwinding the
        // stack, hence the catch.
        txn_.exec("ROLLBACK TO SAVEPOINT " + name_ + "; RELEASE SAVEPOINT " + name_);
      } catch (const std::exception&) {
        // The connection went; the caller's error handling finds it closed.
      }
    }
  }
  // A copy would end the same savepoint a second time.
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // active_ is cleared only after the server accepted the release; if the exec throws, the
  // destructor still tries the rollback.
  void Release() {
    txn_.exec("RELEASE SAVEPOINT " + name_);
    active_ = false;
  }

 private:
  // Held by reference, so the transaction must outlive this object. Callers declare txn before the
  // savepoint, and reverse destruction order then ends the savepoint first.
  pqxx::transaction_base& txn_;
  std::string name_;
  bool active_ = true;
};

}  // namespace

// Looks at the exception type first and then at the connection, since a lost connection may
// surface as some other exception. On a lost connection the savepoint is worthless, and callers
// pass the error to HandleDbError instead of treating it as a local failure.
bool Db::IsConnectionLost(const std::exception& e) const {
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    return true;
  }
  return transaction_ && transaction_->GetConnection() &&
         !transaction_->GetConnection()->GetPqxxConnection()->is_open();
}

// Tries the insert first and creates partitions only on NO_PARTITION, so the usual case costs a
// single insert. After creating them it tries exactly once more; a second NO_PARTITION goes back
// to the caller.
DbError Db::AddSnapshot(const std::string& mac, uint64_t ts_id, std::optional<uint64_t> saved_key,
                        const std::string& file_id) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  // A saved copy goes into the "saved" partition of its day and its row does not carry the
  // camera's MAC, so it is found by "tsId" alone.
  const std::string row_mac = saved_key ? std::string(kSavedMac) : mac;
  DbError result = TryAddSnapshot(row_mac, ts_id, saved_key, file_id);
  if (result != DbError::NO_PARTITION) {
    return result;
  }
  // Only the insert's savepoint was rolled back; creating the partitions
  // commits the statements of the unit of work so far along with them.
  const DbError created = EnsureSnapshotPartition(row_mac, ts_id);
  if (created != DbError::SUCCESS) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "AddSnapshot")
        << "Could create snapshot partition for mac=" << row_mac << " tsid=" << ts_id
        << " error=" << ErrorToString(created);
    return created;
  }
  return TryAddSnapshot(row_mac, ts_id, saved_key, file_id);
}

// One insert attempt that leaves the transaction usable if the statement itself fails.
// NO_PARTITION is the one result AddSnapshot reacts to by creating partitions.
DbError Db::TryAddSnapshot(const std::string& mac, uint64_t ts_id, std::optional<uint64_t> saved_key,
                           const std::string& file_id) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  static const std::string kId = "add_snapshot";
  static const std::string kSql =
      "INSERT INTO \"snapshots\" (\"tsId\", \"mac\", \"tsIdSaved\", \"fileId\") VALUES ($1, $2, $3, $4)";
  // Declared outside the try block so that the handler can tell a failure before the savepoint,
  // which affects the whole transaction, from one that was rolled back locally.
  bool in_savepoint = false;
  try {
    DbParams params;
    params.Add(ts_id).Add(mac);
    if (saved_key) {
      params.Add(*saved_key);
    } else {
      // NULL marks the camera's own row. Readers then use "tsId" as the key, and
      // SetNewFileIdForSnapshots passes such rows over.
      params.AddNull();
    }
    params.Add(file_id);
    // Prepared before the savepoint is set: a failure here is not covered by it and goes to
    // HandleDbError.
    Prepare(kId, kSql);
    auto txn = Txn();
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "TryAddSnapshot") << "Query:" << kSql << "; params: " << params.ToString();
    }
    Savepoint savepoint(*txn, "add_snapshot");
    in_savepoint = true;
    const pqxx::result r = txn->exec_prepared(kId, pqxx::prepare::make_dynamic_params(params.Values()));
    if (r.affected_rows() != 1) {
      return DbError::UNEXPECTED_ROW_COUNT;  // rolled back with the savepoint
    }
    savepoint.Release();
  } catch (const std::exception& e) {
    // Inside the savepoint, it has been rolled back by now (its destructor
    // ran) and the transaction is still usable.
    if (!in_savepoint || IsConnectionLost(e)) {
      return HandleDbError(e, "TryAddSnapshot", "");
    }
    // Tested ahead of the sql_error branch so that a deadlock or serialization failure is reported
    // as CONNECTION_FAILED and not as a faulty query.
    if (dynamic_cast<const pqxx::transaction_rollback*>(&e) != nullptr) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "TryAddSnapshot")
          << "Db::TryAddSnapshot transaction rolled back (transient): " << e.what();
      return DbError::CONNECTION_FAILED;
    }
    if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
      // PostgreSQL uses this code for a row without a partition, but also for an ordinary CHECK
      // constraint. In that second case AddSnapshot would find the partitions present and get the
      // same error from its second attempt.
      if (sql->sqlstate() == kCheckViolation) {
        return DbError::NO_PARTITION;
      }
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "TryAddSnapshot") << "Db::TryAddSnapshot error=" << e.what();
      return DbError::QUERY_FAILED;
    }
    return HandleDbError(e, "TryAddSnapshot", "");
  }
  return DbError::SUCCESS;
}

// Creates the day partition and, below it, the one for the MAC, then commits. The commit covers
// the whole open transaction, so a caller cannot roll back its earlier statements after a
// successful call.
DbError Db::EnsureSnapshotPartition(const std::string& mac, uint64_t ts_id) {
  const uint64_t day = SnapshotPartitionStart(ts_id);
  const std::string day_name = DayPartitionName(day);
  const std::string camera_name = CameraPartitionName(mac, day);
  // Must come before the SQL is built, since the name and the MAC become part of its text.
  // Checking the longer camera name is enough: the day name is the same without the MAC part.
  if (!IsPartitionMac(mac) || !IsIdentifierLengthOk(camera_name)) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "EnsureSnapshotPartition")
        << "Refused partition name " << camera_name << " for mac=" << mac << " tsid=" << ts_id;
    return DbError::QUERY_FAILED;
  }
  try {
    auto txn = Txn();
    const std::string day_table = txn->quote_name(day_name);
    const std::string camera_table = txn->quote_name(camera_name);
    const std::string owner = txn->quote_name(GetSchemaInfo().snapshots_owner);
    // CREATE TABLE takes no bound parameters, so values are written into the text. The day table
    // comes first because the camera table is its partition. The upper bound is exclusive: day
    // 1700006400000 ends at 1700092800000, and that millisecond belongs to the next partition. The
    // OWNER statements also run for tables that existed before.
    const std::string sql = "CREATE TABLE IF NOT EXISTS " + day_table + " PARTITION OF snapshots FOR VALUES FROM (" +
                            std::to_string(day) + ") TO (" + std::to_string(day + kMillisPerDay) +
                            ") PARTITION BY LIST (\"mac\"); ALTER TABLE " + day_table + " OWNER TO " + owner +
                            "; CREATE TABLE IF NOT EXISTS " + camera_table + " PARTITION OF " + day_table +
                            " FOR VALUES IN (" + txn->quote(mac) + "); ALTER TABLE " + camera_table + " OWNER TO " +
                            owner;
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "EnsureSnapshotPartition") << "Query:" << sql;
    }
    // Another thread may create the same partition at the same moment: its
    // table appears between our existence check and our insert into the
    // catalog. Once that thread has committed, "IF NOT EXISTS" sees it.
    for (int attempt = 0;; ++attempt) {
      try {
        // A failing plain query ends the transaction it runs in: run the
        // text in a subtransaction, whose failure rolls back only itself.
        pqxx::subtransaction savepoint(dynamic_cast<pqxx::dbtransaction&>(*txn), "ensure_snapshot_partition");
        savepoint.exec(sql);
        // This releases the subtransaction only; other sessions see the new tables after the
        // Commit() below.
        savepoint.commit();
        break;
      } catch (const pqxx::sql_error& e) {
        // Retries once, and only for a duplicate on a live connection. The second failure, or any
        // other error, goes to the outer handler.
        if (attempt > 0 || !IsDuplicateObject(e.sqlstate()) || IsConnectionLost(e)) {
          throw;
        }
        KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "EnsureSnapshotPartition")
            << "Partition created concurrently, retrying: mac=" << mac << " tsid=" << ts_id;
      }
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "EnsureSnapshotPartition", "");
  }
  // A failed commit loses the partitions (and the caller's work with them).
  if (!Commit()) {
    return DbError::CONNECTION_FAILED;
  }
  return DbError::SUCCESS;
}

// Looks in the camera's partition of the day first and then in the day's "saved" partition. The
// outputs come from the first hit, and when both fail the caller gets the error of the second
// lookup.
DbError Db::SearchSnapshot(const std::string& mac, uint64_t ts_id, uint64_t& key, std::string& file_id) {
  if (!GetSchemaInfo().snapshots_table) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "SearchSnapshot")
        << "FAILED! mac=" << mac << " tsid=" << ts_id << " Snapshot table does not exist!";
    return DbError::TABLE_NOT_FOUND;
  }
  const uint64_t day = SnapshotPartitionStart(ts_id);
  // Stays QUERY_FAILED when the MAC is refused below; the search still goes on to the "saved"
  // partition.
  DbError result = DbError::QUERY_FAILED;
  if (IsPartitionMac(mac)) {
    result = QuerySnapshotTable(CameraPartitionName(mac, day), ts_id, key, file_id);
  } else {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "SearchSnapshot") << "Refused partition name for mac=" << mac;
  }
  // For "saved" itself the second lookup would repeat the first. For a camera, any failure leads
  // on, including a missing partition.
  if (mac == kSavedMac || result == DbError::SUCCESS) {
    return result;
  }
  const DbError saved = QuerySnapshotTable(CameraPartitionName(kSavedMac, day), ts_id, key, file_id);
  if (saved != DbError::SUCCESS) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "SearchSnapshot")
        << "Snapshot not found, mac=" << mac << " tsid=" << ts_id << " error=" << ErrorToString(saved);
    return saved;
  }
  return DbError::SUCCESS;
}

// Queries a partition by name, so a missing one shows as TABLE_NOT_FOUND and an existing one
// without the row as UNEXPECTED_ROW_COUNT. key and file_id are meaningful on SUCCESS only: key is
// assigned before the file id is converted, which throws on NULL.
DbError Db::QuerySnapshotTable(const std::string& table, uint64_t ts_id, uint64_t& key, std::string& file_id) {
  if (!IsIdentifierLengthOk(table)) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "QuerySnapshotTable") << "Refused table name " << table;
    return DbError::QUERY_FAILED;
  }
  bool in_savepoint = false;
  try {
    auto txn = Txn();
    // A table name cannot be a bound parameter, so it is quoted into the text. If several rows
    // share the "tsId", the lowest saved key wins and NULL comes last: from NULL, 700 and 500 the
    // query picks 500.
    const std::string sql = "SELECT \"fileId\", \"tsIdSaved\" FROM " + txn->quote_name(table) +
                            " WHERE \"tsId\" = $1 ORDER BY \"tsIdSaved\" ASC NULLS LAST LIMIT 1";
    const DbParams params = DbParams().Add(ts_id);
    if (TraceEnabled()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QuerySnapshotTable") << "Query:" << sql << "; params: " << params.ToString();
    }
    Savepoint savepoint(*txn, "query_snapshot_table");
    in_savepoint = true;
    const pqxx::result r = txn->exec_params(sql, pqxx::prepare::make_dynamic_params(params.Values()));
    // The result is already held on the client, so the savepoint can end before the rows are read.
    savepoint.Release();
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QuerySnapshotTable")
          << "Snapshot not found in table " << table << " for tsid=" << ts_id;
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    // A row without a saved key is stored under its own time, so ts_id becomes the key.
    key = FieldOr(DbField(r[0], "tsIdSaved"), ts_id);
    file_id = DbField(r[0], "fileId").as<std::string>();
  } catch (const std::exception& e) {
    if (!in_savepoint || IsConnectionLost(e)) {
      return HandleDbError(e, "QuerySnapshotTable", "");
    }
    if (dynamic_cast<const pqxx::transaction_rollback*>(&e) != nullptr) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "QuerySnapshotTable")
          << "Db::QuerySnapshotTable transaction rolled back (transient): " << e.what();
      return DbError::CONNECTION_FAILED;
    }
    if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
      // An expected outcome for days without snapshots of this camera, hence the debug level and a
      // code of its own.
      if (sql->sqlstate() == kUndefinedTable) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QuerySnapshotTable")
            << "Table not found: " << table << " tsid=" << ts_id;
        return DbError::TABLE_NOT_FOUND;
      }
      KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "QuerySnapshotTable")
          << "Query failed for table=" << table << " tsid=" << ts_id << " error=" << e.what();
      return DbError::QUERY_FAILED;
    }
    return HandleDbError(e, "QuerySnapshotTable", "");
  }
  return DbError::SUCCESS;
}

// Finds the thumbnail file that should hold the given time, without using the "snapshots" table.
// Depending on the schema, files are matched by MAC or by a camera id that is resolved first.
DbError Db::FindSnapshotFile(const std::string& mac, uint64_t time, std::string& path) {
  const bool by_mac = GetSchemaInfo().recording_files_mac;
  std::string owner = mac;
  if (!by_mac) {
    const DbError error = QueryCameraIdWithMac(mac, owner);
    if (error != DbError::SUCCESS) {
      KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "FindSnapshotFile")
          << "FindSnapshotFile: Could not resolve mac=" << mac << " to camera_id, recording_files_mac="
          << (by_mac ? 1 : 0) << " ec=" << ErrorToString(error);
      Abort();
      return error;
    }
  }
  const std::string column = by_mac ? "\"mac\"" : "\"cameraId\"";
  // Takes the latest file that started by $3 and either reaches it or is the newest of its kind,
  // whose end may lag behind. With files 100-200 and 300-350, time 400 gives the second file,
  // while 250 gives none: the first ended and is not the newest.
  const std::string sql = "SELECT \"folder\", \"file\" FROM \"recordingFiles\" WHERE " + column +
                          " = $1 AND \"type\" = $2 AND \"start\" <= $3 AND (\"end\" >= $3      OR \"start\" = (SELECT "
                          "MAX(\"start\") FROM \"recordingFiles\"                      WHERE " +
                          column + " = $1 AND \"type\" = $2)) ORDER BY \"start\" DESC LIMIT 1";
  try {
    // The two column variants are different SQL texts and therefore need different statement
    // names.
    const pqxx::result r =
        ExecPrepared(by_mac ? "find_snapshot_file_mac" : "find_snapshot_file_cameraid", sql,
                     DbParams().Add(owner).Add(StreamType::THUMBNAILS).Add(time), "FindSnapshotFile", "");
    if (r.empty()) {
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "FindSnapshotFile")
          << "FindSnapshotFile: No thumbnail file found for mac=" << mac << " tsid=" << time;
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    path = JoinFolderAndFile(DbField(r[0], "folder").as<std::string>(), DbField(r[0], "file").as<std::string>());
  } catch (const std::exception& e) {
    return HandleDbError(e, "FindSnapshotFile", "");
  }
  return DbError::SUCCESS;
}

// Deletes the camera's row and the saved copy in one statement and adds the images they name to
// files, as file id to key. Existing entries of the map are kept unless the file id is the same.
DbError Db::RemoveSnapshot(const std::string& mac, uint64_t ts_id, std::map<std::string, uint64_t>& files) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "remove_snapshots",
        "DELETE FROM \"snapshots\" WHERE \"tsId\" = $1 AND ( \"mac\" = $2 OR \"mac\" = 'saved' ) RETURNING "
        "\"tsIdSaved\", \"fileId\"",
        DbParams().Add(ts_id).Add(mac), "RemoveSnapshot", "");
    // At most one row per partition is expected, so two in total. Finding none is reported as an
    // error, unlike in RemoveSnapshotInterval.
    if (r.empty() || r.size() > 2) {
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    // Both the camera's row and its saved copy name an image to clean up.
    for (const auto& row : r) {
      const pqxx::field file = DbField(row, "fileId");
      if (!file.is_null()) {
        // The map holds one key per file: if both rows name the same file, the row read last sets
        // the key.
        files[file.as<std::string>()] = FieldOr(DbField(row, "tsIdSaved"), ts_id);
      }
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "RemoveSnapshot", "");
  }
  return DbError::SUCCESS;
}

// Removes just the saved copy. The row is chosen by ts_id alone; mac appears only in the log
// message.
DbError Db::RemoveSavedSnapshot(const std::string& mac, uint64_t ts_id, uint64_t& key, std::string& file_id) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "remove_saved_snapshot",
        "DELETE FROM \"snapshots\" WHERE \"tsId\" = $1 AND \"mac\" = 'saved' RETURNING \"tsIdSaved\", \"fileId\"",
        DbParams().Add(ts_id), "RemoveSavedSnapshot", "");
    if (r.size() != 1) {
      KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "RemoveSavedSnapshot")
          << "Could not remove saved snapshot: mac=" << mac << " tsid=" << ts_id << " result size=" << r.size();
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    // The fallback is the value key came in with, so the caller has to set it before the call.
    key = FieldOr(DbField(r[0], "tsIdSaved"), key);
    file_id = DbField(r[0], "fileId").as<std::string>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "RemoveSavedSnapshot", "");
  }
  return DbError::SUCCESS;
}

// The interval is half-open: start 1000 and end 2000 remove 1999 but not 2000, so adjoining
// intervals share no row. Deleting nothing is a success.
DbError Db::RemoveSnapshotInterval(const std::string& file_id, uint64_t start, uint64_t end) {
  KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "RemoveSnapshotInterval")
      << "RemoveSnapshotInterval: file_id=" << file_id << " start=" << start << " end=" << end;
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  try {
    ExecPrepared("remove_snapshots_range",
                 "DELETE FROM \"snapshots\" WHERE ( \"tsId\" >= $2 AND \"tsId\" < $3 AND \"fileId\" = $1 ) ",
                 DbParams().Add(file_id).Add(start).Add(end), "RemoveSnapshotInterval", "");
  } catch (const std::exception& e) {
    return HandleDbError(e, "RemoveSnapshotInterval", "");
  }
  return DbError::SUCCESS;
}

// Both ends are inclusive here, unlike in RemoveSnapshotInterval, and the range applies to
// "tsIdSaved". Rows where it is NULL match no comparison and keep their file. The number of
// changed rows is logged, not returned.
DbError Db::SetNewFileIdForSnapshots(const std::string& new_file_id, uint64_t first, uint64_t last) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "set_new_file_id_for_snapshots",
        "UPDATE \"snapshots\" SET \"fileId\" = $1 WHERE \"tsIdSaved\" >= $2 AND \"tsIdSaved\" <= $3",
        DbParams().Add(new_file_id).Add(first).Add(last), "SetNewFileIdForSnapshots", "");
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "SetNewFileIdForSnapshots") << "r.affected_rows()==" << r.affected_rows();
  } catch (const std::exception& e) {
    return HandleDbError(e, "SetNewFileIdForSnapshots", "");
  }
  return DbError::SUCCESS;
}

// Lists the day partitions, read from pg_inherits as direct children of "snapshots". The day's
// start is compared with the cutoff as given; no day is subtracted as in
// QuerySnapshotPartitionsToDrop.
DbError Db::QuerySnapshot1LvlPartitionsToDrop(uint64_t cutoff, std::list<SnapshotPartitionInfo>& partitions) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  try {
    const pqxx::result r = ExecPrepared(
        "query_snapshot_partitions_1_lvl",
        "SELECT c.relname AS partition_name, split_part(relname, '_', 2)::bigint AS start_ts FROM pg_inherits i "
        "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'snapshots'::regclass AND c.relname ~ "
        "'^snapshots_[0-9]+$' AND split_part(c.relname, '_', 2)::bigint < $1",
        DbParams().Add(cutoff), "QuerySnapshot1LvlPartitionsToDrop", "");
    for (const auto& row : r) {
      SnapshotPartitionInfo info;
      info.partition_name = DbField(row, "partition_name").as<std::string>();
      info.start_ts = DbField(row, "start_ts").as<uint64_t>();
      KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "QuerySnapshot1LvlPartitionsToDrop")
          << "Found partition name=" << info.partition_name;
      partitions.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QuerySnapshot1LvlPartitionsToDrop", "");
  }
  return DbError::SUCCESS;
}

// Lists the partitions of one camera whose whole day lies before the cutoff. Those named "saved"
// cannot appear, because the pattern requires 12 hex digits.
DbError Db::QuerySnapshotPartitionsToDrop(const std::string& mac, uint64_t cutoff,
                                          std::list<SnapshotPartitionInfo>& partitions) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QuerySnapshotPartitionsToDrop")
      << "QuerySnapshotPartitionsToDrop: mac=" << mac << " delete_ts=" << cutoff;
  try {
    // Signed, so that a cut-off within the first day cannot wrap around.
    const int64_t day_before = static_cast<int64_t>(cutoff) - static_cast<int64_t>(kMillisPerDay);
    // Start below cutoff minus one day means the day ended before the cutoff. With cutoff
    // 1700100000000 the limit is 1700013600000, so the day starting at 1700006400000 is listed. A
    // day ending exactly at the cutoff is kept, as the comparison is strict.
    const pqxx::result r = ExecPrepared(
        "query_snapshot_partitions",
        "SELECT relname AS partition_name, split_part(relname, '_', 3)::bigint AS start_ts, split_part(relname, "
        "'_', 2) AS mac FROM pg_class WHERE relname ~ '^snapshots_[0-9a-fA-F]{12}(-[0-9]+)?_[0-9]+$'  AND "
        "split_part(relname, '_', 2) = $1 AND split_part(relname, '_', 3)::bigint < $2",
        DbParams().Add(mac).Add(day_before), "QuerySnapshotPartitionsToDrop", "");
    for (const auto& row : r) {
      SnapshotPartitionInfo info;
      info.partition_name = DbField(row, "partition_name").as<std::string>();
      info.start_ts = DbField(row, "start_ts").as<uint64_t>();
      KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "QuerySnapshotPartitionsToDrop")
          << "Found partition for mac=" << mac << "name=" << info.partition_name << " start_ts=" << info.start_ts;
      partitions.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "QuerySnapshotPartitionsToDrop", "");
  }
  return DbError::SUCCESS;
}

// Works for both levels: the parent is "snapshots" for a day partition and the day partition for a
// camera's. Dropping a day partition takes the partitions below it along. There is no savepoint
// here, so a failing statement also costs the caller's earlier work in the transaction.
DbError Db::DropSnapshotPartition(const std::string& parent, const std::string& partition) {
  if (!GetSchemaInfo().snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  if (!IsIdentifierLengthOk(parent) || !IsIdentifierLengthOk(partition)) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, "", "", "DropSnapshotPartition")
        << "Refused table name parent=" << parent << " partition=" << partition;
    return DbError::QUERY_FAILED;
  }
  try {
    auto txn = Txn();
    // Detaching comes first, while the partition still exists. It fails if the table is missing or
    // has another parent, and the DROP is then not reached.
    const std::string detach =
        "ALTER TABLE ONLY " + txn->quote_name(parent) + " DETACH PARTITION " + txn->quote_name(partition);
    const std::string drop = "DROP TABLE IF EXISTS " + txn->quote_name(partition);
    for (const std::string* sql : {&detach, &drop}) {
      if (TraceEnabled()) {
        KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "", "DropSnapshotPartition") << "Query:" << *sql;
      }
      const pqxx::result r = txn->exec(*sql);
      // Neither statement returns rows; if one does, the exception takes the same path as a
      // database error.
      if (!r.empty()) {
        throw pqxx::unexpected_rows("Expected no rows from: " + *sql);
      }
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "DropSnapshotPartition", "");
  }
  return DbError::SUCCESS;
}

}  // namespace qv
