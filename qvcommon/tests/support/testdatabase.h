// Access to the throwaway PostgreSQL cluster that the ctest fixture
// "postgres" starts (scripts/testpg): connection strings of the recorder's
// role and of the superuser, statements run as the superuser, and scratch
// databases cloned from the schema template.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::test {

using SqlRow = std::vector<std::optional<std::string>>;

// The recorder's role on the database with the schema ("orvia-vantor").
// Fails the calling test (throws) when the fixture did not run.
std::string TestConnString();
std::string AdminConnString();
// The keyword connection string with its dbname / user replaced.
std::string WithDatabase(const std::string& conn_str, const std::string& dbname);
std::string WithUser(const std::string& conn_str, const std::string& user);

// Runs one statement as the superuser on dbname (the test database when
// empty) and returns its rows as texts.
std::vector<SqlRow> AdminQuery(const std::string& sql, const std::string& dbname = "");
// The first field of the first row, or "NULL".
std::string AdminValue(const std::string& sql, const std::string& dbname = "");

// Ends the server process of a session and returns once the process has
// exited, so the session's client sees the broken connection next; false
// when the process is no backend or still runs after a minute.
bool TerminateBackend(int pid);

// Empties the tables of the test database and drops the snapshot partitions.
void ResetTestDatabase();

// A database of its own, cloned from the schema template; dropped (with its
// sessions ended) when the object goes.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& name);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& Name() const { return name_; }
  std::string ConnString() const { return WithDatabase(TestConnString(), name_); }

 private:
  std::string name_;
};

}  // namespace qv::test
