/*
 * Reaches the test PostgreSQL server through connection strings that its fixture leaves in state
 * files. Every statement here goes through AdminQuery, which opens a superuser connection of its
 * own and closes it on return. The reset, backend termination and scratch databases are built on
 * that, and differ mainly in the database they connect to.
 */
#include "support/testdatabase.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <pqxx/pqxx>

namespace qv::test {

namespace {

constexpr const char* kTemplateDb = "vdk_template";

std::string ReadStateFile(const char* name) {
  const char* dir = std::getenv("KWEL_TEST_PG_DIR");
  if (dir == nullptr) {
    throw std::runtime_error(
        "KWEL_TEST_PG_DIR is not set: run the database tests through ctest, which starts the PostgreSQL fixture");
  }
  std::ifstream in(std::string(dir) + "/" + name);
  std::string line;
  // An empty file fails like a missing one; otherwise only the first line is used.
  if (!in || !std::getline(in, line)) {
    throw std::runtime_error(std::string("no ") + name + " in " + dir + ": did the postgres_start fixture run?");
  }
  return line;
}

std::string ReplaceKeyword(const std::string& conn_str, const std::string& key, const std::string& value) {
  // The key must stand at the start or after white space, and $1 puts that white space back. With
  // key dbname and value x, "host=h dbname=a user=b" becomes "host=h dbname=x user=b". A string
  // without the key comes back unchanged, and a quoted value containing spaces is not supported.
  const std::regex pattern("(^|\\s)" + key + "=\\S*");
  return std::regex_replace(conn_str, pattern, "$1" + key + "=" + value);
}

}  // namespace

std::string TestConnString() { return ReadStateFile("conninfo"); }

std::string AdminConnString() { return ReadStateFile("admin_conninfo"); }

std::string WithDatabase(const std::string& conn_str, const std::string& dbname) {
  return ReplaceKeyword(conn_str, "dbname", dbname);
}

std::string WithUser(const std::string& conn_str, const std::string& user) {
  return ReplaceKeyword(conn_str, "user", user);
}

std::vector<SqlRow> AdminQuery(const std::string& sql, const std::string& dbname) {
  static const std::string kTestDb = "orvia-vantor";
  pqxx::connection conn(WithDatabase(AdminConnString(), dbname.empty() ? kTestDb : dbname));
  // No transaction block is opened, because PostgreSQL refuses CREATE DATABASE and DROP DATABASE
  // inside one.
  pqxx::nontransaction work(conn);
  const pqxx::result r = work.exec(sql);
  std::vector<SqlRow> rows;
  for (const auto& row : r) {
    SqlRow out;
    for (const auto& field : row) {
      // SQL null stays distinct from an empty text.
      out.push_back(field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str()));
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

std::string AdminValue(const std::string& sql, const std::string& dbname) {
  const auto rows = AdminQuery(sql, dbname);
  // No row, no column and a null field all give "NULL", so a field holding that very text looks
  // the same.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    return "NULL";
  }
  return *rows[0][0];
}

bool TerminateBackend(int pid) {
  // With a time-out the server waits for the process itself to exit. A loop
  // over pg_stat_activity would not do: within one statement the view is a
  // snapshot taken at its first read, so it could wait for ever.
  return AdminValue("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 60000)") == "t";
}

void ResetTestDatabase() {
  AdminQuery(
      "DO $$ DECLARE p record; BEGIN "
      "FOR p IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent = 'snapshots'::regclass LOOP "
      "EXECUTE format('DROP TABLE IF EXISTS %I CASCADE', p.relname); END LOOP; END $$");
  // Naming the tables in one statement lets TRUNCATE accept foreign keys among them.
  AdminQuery(
      "TRUNCATE \"recordingFiles\", \"savedRecordings\", \"savedRecordingFiles\", \"cameras\", \"nvrs\", "
      "\"snapshots\"");
}

ScratchDatabase::ScratchDatabase(const std::string& name) : name_(name) {
  // Clears a database left by an interrupted run. The connection goes to "postgres" because a
  // session cannot drop the database it is connected to. The name is quoted but not escaped, so it
  // must not contain a double quote.
  AdminQuery("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", "postgres");
  AdminQuery("CREATE DATABASE \"" + name_ + "\" TEMPLATE " + kTemplateDb + " OWNER vdk", "postgres");
}

ScratchDatabase::~ScratchDatabase() {
  // AdminQuery throws when the server cannot be reached, and an exception leaving a destructor
  // would end the process.
  try {
    AdminQuery("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)", "postgres");
  } catch (...) {
  }
}

}  // namespace qv::test
