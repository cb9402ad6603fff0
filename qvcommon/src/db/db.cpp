/*
 * Runs SQL for the qv::Db class through a transaction that is opened on first use and kept until
 * Commit, Abort or the destructor ends it. Query methods go through ExecPrepared or
 * ExecUnprepared, or use Txn directly, and pass what they catch to HandleDbError, which turns the
 * exception into a DbError and settles what happens to the transaction. ValidateSchema probes the
 * database and fills a schema record shared by the whole process. Other statements consult that
 * record to choose their SQL, so it has to be filled before they run.
 */
#include "qvcommon/db/db.h"

#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "db/connection.h"
#include "db/dbstatement.h"
#include "db/transaction.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/connectionpool.h"

namespace qv {

using kwel::abstraction::IsLogLevelEnabled;
using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr int64_t kMaxRetentionMs = 86313600000;  // 999 days
constexpr uint64_t kMillisPerDay = 86400000;

// One record for all Db objects in the process. ValidateSchema writes it and GetSchemaInfo hands
// out a reference to this same object, not a copy.
DbSchemaInfo g_schema_info;

// Every id ever prepared with its SQL text. A connection prepares an id only
// once, so a second text under the same id would silently run the first one
// on some connections: such a call is refused instead.
std::mutex g_statements_mutex;
std::map<std::string, std::string> g_statements;

// Keyed by the part of the name the server keeps (NAMEDATALEN - 1 bytes):
// two longer names that agree there would name one statement on the server.
void CheckStatementText(const std::string& id, const std::string& sql) {
  constexpr size_t kServerNameLength = 63;
  std::lock_guard<std::mutex> lock(g_statements_mutex);
  // emplace leaves an existing entry alone, so the first text seen for an id stays the reference
  // for the life of the process. Two 70-byte ids that differ only in their last bytes share one
  // key here, and the second is refused if its SQL differs.
  auto [it, inserted] = g_statements.emplace(id.substr(0, kServerNameLength), sql);
  if (!inserted && it->second != sql) {
    throw std::logic_error("statement id " + id + " used with two SQL texts");
  }
}

std::string Quoted(const std::string& text) {
  std::ostringstream out;
  out << std::quoted(text);
  return out.str();
}

}  // namespace

Db::Db(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "Db");
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "Db");
}

// Work still open when the object goes away is committed, not rolled back. A caller that wants to
// drop it must call Abort first.
Db::~Db() {
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "~Db");
  Commit();
  KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "~Db");
}

// Needs both the switch of this object and the debug log level. Callers test it before they build
// trace text such as the parameter list.
bool Db::TraceEnabled() const { return trace_ && IsLogLevelEnabled(LOG_LEVEL_DEBUG); }

// Returns false when no transaction is open, so false alone does not mean that a commit failed.
bool Db::Commit() {
  bool result = false;
  if (transaction_) {
    result = transaction_->Commit();
  }
  // Dropped whatever the commit returned, so the next statement starts with a new Transaction
  // instead of one that has ended.
  transaction_.reset();
  return result;
}

bool Db::Abort() {
  bool result = false;
  if (transaction_) {
    result = transaction_->Abort();
  }
  transaction_.reset();
  return result;
}

bool Db::Connect() {
  KWEL_DB_LOG(LOG_LEVEL_INFO, "", "#-> ", "Connect");
  if (!pool_) {
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "<-# ", "Connect") << "No connection pool";
    return false;
  }
  const bool ok = pool_->Connect();
  KWEL_DB_LOG(LOG_LEVEL_INFO, "", "<-# ", "Connect") << (ok ? "Connected to DB OK" : "Failed to connect to DB");
  return ok;
}

bool Db::IsConnected() {
  if (!pool_) {
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "<-# ", "IsConnected") << "No connection pool";
    return false;
  }
  if (!pool_->HasConnections()) {
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "<-# ", "IsConnected") << "No connections in pool";
    return false;
  }
  return true;
}

// Creates the Transaction if none is open. Prepare and Txn share it, so a statement is prepared
// and run within the same one.
void Db::Prepare(const std::string& id, const std::string& sql) {
  if (!transaction_) {
    transaction_ = std::make_shared<Transaction>(pool_, connection_wait_ms_, wait_stats_);
  }
  transaction_->Prepare(id, sql);
  // The transaction's flag is moved into this object because the transaction may be reset before
  // the caller asks through TakeConnectionUnavailable.
  if (transaction_->TakeUnavailable()) connection_unavailable_ = true;
}

std::shared_ptr<pqxx::transaction_base> Db::Txn() {
  if (!transaction_) {
    transaction_ = std::make_shared<Transaction>(pool_, connection_wait_ms_, wait_stats_);
  }
  try {
    return transaction_->Txn();
  } catch (...) {
    // Record the reason before rethrowing: the caller's catch block usually goes on to
    // HandleDbError, which may drop the transaction together with its flag.
    if (transaction_->TakeUnavailable()) connection_unavailable_ = true;
    throw;
  }
}

// Reading clears the flag, so one failure is reported once; a second call returns false until the
// next failure.
bool Db::TakeConnectionUnavailable() {
  const bool unavailable = connection_unavailable_;
  connection_unavailable_ = false;
  return unavailable;
}

// Read-and-clear like TakeConnectionUnavailable, but set by HandleDbError when an established
// connection has gone.
bool Db::TakeConnectionLost() {
  const bool lost = connection_lost_;
  connection_lost_ = false;
  return lost;
}

void Db::ReportBrokenConnection(const std::exception& e) {
  if (transaction_) {
    transaction_->ReportBrokenConnection(e);
  }
}

// Meant to be called from a catch block. The order of the tests matters: a lost connection is
// looked for first, then errors worth a retry, then plain SQL errors, then the rest. The last
// three cases abort the transaction, because PostgreSQL refuses further statements in a failed
// one.
DbError Db::HandleDbError(const std::exception& e, const std::string& method, const std::string& prefix) {
  if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr) {
    ReportBrokenConnection(e);
    connection_lost_ = true;
    return DbError::CONNECTION_FAILED;
  }
  // A backend that the server ended (terminated, crashed, shut down) can
  // surface as an SQL error; the connection is gone all the same.
  if (transaction_ && transaction_->GetConnection() &&
      !transaction_->GetConnection()->GetPqxxConnection()->is_open()) {
    ReportBrokenConnection(e);
    connection_lost_ = true;
    return DbError::CONNECTION_FAILED;
  }
  // transaction_rollback derives from sql_error, so it has to be tested before it; otherwise a
  // deadlock or serialization failure would come back as QUERY_FAILED. CONNECTION_FAILED is
  // returned here without setting connection_lost_, since the connection itself still stands.
  if (dynamic_cast<const pqxx::transaction_rollback*>(&e) != nullptr ||
      dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr) {
    KWEL_DB_LOG(LOG_LEVEL_WARNING, prefix, "", "HandleDbError")
        << "Db::" << method << " transient error (will retry): " << e.what();
    Abort();
    return DbError::CONNECTION_FAILED;
  }
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    KWEL_DB_LOG(LOG_LEVEL_ERROR, prefix, "", "HandleDbError")
        << "Db::" << method << " query failed: sqlstate=" << sql->sqlstate() << " " << e.what();
    Abort();
    return DbError::QUERY_FAILED;
  }
  KWEL_DB_LOG(LOG_LEVEL_ERROR, prefix, "", "HandleDbError") << "Db::" << method << " query failed: " << e.what();
  Abort();
  return DbError::QUERY_FAILED;
}

// Exceptions, including the logic_error from CheckStatementText, pass through to the caller's
// catch block. The text is checked before anything reaches the server, and the statement is
// prepared before it is run by its id.
pqxx::result Db::ExecPrepared(const std::string& id, const std::string& sql, const DbParams& params,
                              const char* method, const std::string& prefix) {
  CheckStatementText(id, sql);
  Prepare(id, sql);
  auto txn = Txn();
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, prefix, "", method) << "Query:" << sql << "; params: " << params.ToString();
  }
  return txn->exec_prepared(id, pqxx::prepare::make_dynamic_params(params.Values()));
}

// For SQL whose text varies from call to call or that runs rarely. No id is registered, so the
// rule of one text per id does not apply.
pqxx::result Db::ExecUnprepared(const std::string& sql, const DbParams& params, const char* method,
                                const std::string& prefix) {
  auto txn = Txn();
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, prefix, "", method) << "Query:" << sql << "; params: " << params.ToString();
  }
  return txn->exec_params(sql, pqxx::prepare::make_dynamic_params(params.Values()));
}

std::string Db::ErrorToString(DbError error) {
  switch (error) {
    case DbError::SUCCESS:
      return "Success";
    case DbError::CONNECTION_FAILED:
      return "Connection failed";
    case DbError::QUERY_FAILED:
      return "Query failed";
    case DbError::UNEXPECTED_ROW_COUNT:
      return "Unexpected number of rows affected";
    case DbError::UNKNOWN:
      return "Unknown error";
    case DbError::TABLE_NOT_FOUND:
      return "Table not found";
    default:
      return "Unrecognized error code";
  }
}

// An empty folder stays empty; adding a slash would turn it into the root directory.
std::string Db::WithTrailingSlash(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') {
    return folder;
  }
  return folder + "/";
}

// Returns the first match in list order, or an empty string. The slash test stops "/mnt/a" from
// claiming "/mnt/ab/x". A folder equal to the volume does not match, and volumes must be given
// without a trailing slash.
std::string Db::FindVolumeOfFolder(const std::string& folder, const std::list<std::string>& volumes) {
  for (const auto& volume : volumes) {
    if (folder.size() > volume.size() && folder.compare(0, volume.size(), volume) == 0 &&
        folder[volume.size()] == '/') {
      return volume;
    }
  }
  return {};
}

// Every negative value becomes -1, zero stays zero, and 90000000000 is cut to 86313600000.
int64_t Db::ClampRetentionMs(int64_t millis) {
  if (millis < 0) return -1;
  if (millis > kMaxRetentionMs) return kMaxRetentionMs;
  return millis;
}

// Rounds down to a whole day: 100000000 leaves a remainder of 13600000 and gives 86400000.
uint64_t Db::SnapshotPartitionStart(uint64_t millis) { return millis - millis % kMillisPerDay; }

// Returns true and leaves value untouched for a NULL, an empty text or the word "null", so the
// caller must set its default beforehand. False means that reading or converting the column threw.
bool Db::GetSafeInt64(const pqxx::row& row, const char* column, int64_t& value) {
  // Declared outside the try block so that the warning can show the text that failed to convert.
  std::string text;
  try {
    const pqxx::field field = DbField(row, column);
    if (field.is_null()) {
      return true;
    }
    text = field.c_str();
    if (text.empty() || text == "null") {
      return true;
    }
    int64_t parsed = 0;
    if (!field.to(parsed)) {
      return true;
    }
    value = parsed;
    return true;
  } catch (const std::exception& e) {
    KWEL_DB_LOG(LOG_LEVEL_WARNING, "", "", "GetSafeInt64")
        << "Invalid int64 value for column " << column << ": " << text << " (" << e.what() << ")";
    return false;
  }
}

DbSchemaInfo& Db::GetSchemaInfo() { return g_schema_info; }

// False stands for a missing table as well as for a failed query. An empty list gives true. The
// transaction is left open on success.
bool Db::CheckIfTablesExist(const std::vector<std::string>& names) {
  static const std::string kSql =
      "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = $1)";
  bool result = true;
  for (const auto& name : names) {
    try {
      const pqxx::result r = ExecUnprepared(kSql, DbParams().Add(name), "CheckIfTablesExist", "");
      result = result && r.at(0).at(0).as<bool>();
    } catch (const std::exception& e) {
      HandleDbError(e, "CheckIfTablesExist", "");
      return false;
    }
  }
  return result;
}

DbError Db::CheckIfColumnExists(const std::string& table, const std::string& column, bool& exists) {
  exists = false;
  try {
    const pqxx::result r = ExecPrepared(
        "check_column_exists",
        "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = $1 AND column_name = $2)",
        DbParams().Add(table).Add(column), "CheckIfColumnExists", "");
    if (!r.empty() && r[0][0].as<bool>()) {
      exists = true;
    }
  } catch (const std::exception& e) {
    return HandleDbError(e, "CheckIfColumnExists", "");
  }
  // Ends the whole open transaction, including work that the caller started earlier on this
  // object.
  Commit();
  return DbError::SUCCESS;
}

DbError Db::LoadTableOwner(const std::string& table, std::string& owner) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "LoadTableOwner") << "table=" << table;
  }
  try {
    const pqxx::result r = ExecPrepared("get_table_owner", "SELECT tableowner FROM pg_tables WHERE tablename = $1",
                                        DbParams().Add(table), "LoadTableOwner", "");
    // No such table: owner keeps its old value.
    if (r.empty()) {
      return DbError::UNEXPECTED_ROW_COUNT;
    }
    owner = r[0][0].as<std::string>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "LoadTableOwner", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "LoadTableOwner") << "owner=" << owner;
  }
  return DbError::SUCCESS;
}

DbError Db::CheckIfTableIsEmpty(const std::string& table, bool& empty) {
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "#-> ", "CheckIfTableIsEmpty") << "table=" << table;
  }
  // Depends on ValidateSchema having found the snapshots table; without that flag no query is
  // sent, whatever table is named.
  if (!g_schema_info.snapshots_table) {
    return DbError::QUERY_FAILED;
  }
  try {
    auto txn = Txn();
    // A table name cannot be a bound parameter, so it goes into the text, quoted as an identifier.
    const std::string sql = "SELECT EXISTS (SELECT 1 FROM " + txn->quote_name(table) + " LIMIT 1)";
    KWEL_DB_LOG(LOG_LEVEL_INFO, "", "", "CheckIfTableIsEmpty") << "Query: " << sql;
    const pqxx::result r = txn->exec(sql);
    empty = !r.at(0).at(0).as<bool>();
  } catch (const std::exception& e) {
    return HandleDbError(e, "CheckIfTableIsEmpty", "");
  }
  if (TraceEnabled()) {
    KWEL_DB_LOG(LOG_LEVEL_DEBUG, "", "<-# ", "CheckIfTableIsEmpty") << "empty=" << empty;
  }
  return DbError::SUCCESS;
}

bool Db::ValidateSchema() {
  DbSchemaInfo& info = g_schema_info;
  const auto warn = [](const std::string& what, DbError error) {
    KWEL_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP)
        << DbLineHead("", "", "ValidateSchema") << what << Quoted(ErrorToString(error));
  };
  // A missing column only leaves its flag false. tables_ok is cleared only when the check itself
  // failed.
  const auto probe = [&](const char* table, const char* column, bool& flag) {
    const DbError error = CheckIfColumnExists(table, column, flag);
    if (error != DbError::SUCCESS) {
      info.tables_ok = false;
      warn(std::string("Could not check if ") + table + "." + column + " exists, error=", error);
    }
  };

  // Must come before the probes: they can only turn tables_ok to false, and a later assignment
  // would overwrite that.
  info.tables_ok = CheckIfTablesExist({"recordingFiles", "cameras", "nvrs", "savedRecordings", "savedRecordingFiles"});
  probe("cameras", "useGlobal", info.cameras_use_global);
  probe("cameras", "recordingPath", info.cameras_recording_path);
  bool auto_retention = false;
  bool auto_retention_lq = false;
  probe("cameras", "autoRetentionMs", auto_retention);
  probe("cameras", "autoRetentionLqMs", auto_retention_lq);
  // The two columns are used as a pair, so one without the other counts as absent.
  info.cameras_auto_retention = auto_retention && auto_retention_lq;
  bool paused = false;
  bool paused_reason = false;
  probe("cameras", "isRecordingsPaused", paused);
  probe("cameras", "recordingsPausedReason", paused_reason);
  info.cameras_recordings_paused = paused && paused_reason;
  probe("recordingFiles", "mac", info.recording_files_mac);
  probe("nvrs", "isVideoSigningEnabled", info.nvrs_video_signing);
  // This table is optional: its absence does not clear tables_ok, but failing to read its owner
  // does.
  info.snapshots_table = CheckIfTablesExist({"snapshots"});
  if (info.snapshots_table) {
    const DbError error = LoadTableOwner("snapshots", info.snapshots_owner);
    if (error != DbError::SUCCESS) {
      info.tables_ok = false;
      warn("Could not check snapshots table owner user. error=", error);
    }
  }
  // Ends the transaction left open by the snapshots checks; the column probes commit their own.
  Commit();
  return info.tables_ok;
}

}  // namespace qv
