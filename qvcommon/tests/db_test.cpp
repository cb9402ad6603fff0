// qv::Db against the real PostgreSQL server of the test fixture: the unit
// of work, the mapping of library failures to DbError, prepared statements
// per connection, the schema probe and the shared helpers that read rows.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/dbstatement.h"
#include "db/transaction.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {

// Runs arbitrary statements through a Db's own unit of work and error
// mapping.
class DbTestPeer {
 public:
  // The statement's result code, as a statement method would report it.
  static DbError Exec(Db& db, const std::string& sql) {
    try {
      // Both labels resurface in the log: a failure here is reported as "[test] Db::HandleDbError
      // Db::TestExec ...", which is the text the tests below search for.
      db.ExecUnprepared(sql, DbParams(), "TestExec", "test");
      return DbError::SUCCESS;
    } catch (const std::exception& e) {
      // HandleDbError does more than translate the exception: it also ends the open transaction,
      // so after a failed Exec the earlier statements of the same unit of work are gone.
      return db.HandleDbError(e, "TestExec", "test");
    }
  }
  static DbError ExecPrepared(Db& db, const std::string& id, const std::string& sql) {
    try {
      // Unlike Exec, this goes through the Db's registry of statement ids, so a second call with
      // the same id must bring the same SQL text.
      db.ExecPrepared(id, sql, DbParams(), "TestExec", "test");
      return DbError::SUCCESS;
    } catch (const std::exception& e) {
      return db.HandleDbError(e, "TestExec", "test");
    }
  }
  // There is no error mapping here: an exception goes straight to the test. The query must return
  // at least one row. The call opens a transaction if none is open and leaves it open, so the
  // connection stays taken until Commit, Abort or the destructor.
  static std::string Value(Db& db, const std::string& sql) { return db.ExecUnprepared(sql, DbParams(), "TestExec", "")[0][0].c_str(); }
  // The SELECT runs in the Db's current transaction, so the pid is that of the connection which
  // carries the work done so far.
  static int BackendPid(Db& db) { return std::stoi(Value(db, "SELECT pg_backend_pid()")); }
  static bool InTransaction(Db& db) { return db.transaction_ != nullptr; }
  // Dereferences the transaction without a check, so a statement must have run successfully on
  // this Db since the last Commit, Abort or error.
  static uint32_t ConnectionId(Db& db) { return db.transaction_->GetConnection()->GetId(); }
  static bool SafeInt64(Db& db, const std::string& expression, int64_t& value) {
    // The alias gives the expression a fixed column name, because GetSafeInt64 finds the value by
    // name and repeats that name in its warning.
    const pqxx::result r = db.ExecUnprepared("SELECT " + expression + " AS v", DbParams(), "TestExec", "");
    return Db::GetSafeInt64(r[0], "v", value);
  }
};

namespace {

std::shared_ptr<ConnectionPool> MakePool(const std::string& conn_str, uint64_t min_size, uint64_t max_size) {
  ConnectionPool::Config config;
  config.min_size = min_size;
  config.max_size = max_size;
  // With the target equal to the minimum, the tests can expect exact pool counts, such as 2 idle
  // connections for MakePool(conn, 2, 4).
  config.target_pool_size = static_cast<double>(min_size);
  return std::make_shared<ConnectionPool>(conn_str, config, nullptr);
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    // Lines logged while the database is reset are dropped, so the exact line counts in the tests
    // start from zero.
    test::ClearCapturedLines();
    pool_ = MakePool(test::TestConnString(), 2, 4);
  }

  std::shared_ptr<ConnectionPool> pool_;
};

TEST_F(DbTest, CommitAndAbortWithoutTransactionReturnFalse) {
  Db db(pool_);
  EXPECT_TRUE(db.IsConnected());
  EXPECT_TRUE(db.Connect());
  EXPECT_FALSE(db.Commit());
  EXPECT_FALSE(db.Abort());
  // Neither the constructor nor Connect keeps a connection out of the pool: both warm ones are
  // still idle, since a connection is taken with the first statement.
  EXPECT_EQ(pool_->GetMetrics().idle, 2u);
}

TEST_F(DbTest, StatementsShareOneTransactionUntilCommit) {
  Db db(pool_);
  ASSERT_EQ(DbTestPeer::Exec(db, "INSERT INTO nvrs (id) VALUES ('n1')"), DbError::SUCCESS);
  // The connection stays with the Db between statements, because the transaction lives on it until
  // Commit or Abort.
  EXPECT_EQ(pool_->GetMetrics().active, 1u);
  // AdminValue reads through a session of its own, so it sees committed rows only. That is how
  // these tests tell committed work from pending work.
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM nvrs"), "0");  // not committed yet
  EXPECT_TRUE(db.Commit());
  EXPECT_FALSE(DbTestPeer::InTransaction(db));
  EXPECT_EQ(pool_->GetMetrics().active, 0u);
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM nvrs"), "1");

  ASSERT_EQ(DbTestPeer::Exec(db, "DELETE FROM nvrs"), DbError::SUCCESS);
  // The abort undoes the DELETE, not the INSERT committed before it, so the count is still 1.
  EXPECT_TRUE(db.Abort());
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM nvrs"), "1");
}

// The inner block ends the Db's life before the checks. The row must then be visible to the admin
// session and the connection back in the pool.
TEST_F(DbTest, DestructorCommitsWhatTheOwnerLeftOpen) {
  {
    Db db(pool_);
    ASSERT_EQ(DbTestPeer::Exec(db, "INSERT INTO nvrs (id) VALUES ('n1')"), DbError::SUCCESS);
  }
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM nvrs"), "1");
  EXPECT_EQ(pool_->GetMetrics().idle, 2u);
}

TEST_F(DbTest, SyntaxErrorIsQueryFailedAndAbortsTheUnitOfWork) {
  Db db(pool_);
  // This insert succeeds and stays uncommitted, so the test can show that a later error takes it
  // down too.
  ASSERT_EQ(DbTestPeer::Exec(db, "INSERT INTO nvrs (id) VALUES ('n1')"), DbError::SUCCESS);
  EXPECT_EQ(DbTestPeer::Exec(db, "SELEC 1"), DbError::QUERY_FAILED);
  EXPECT_FALSE(DbTestPeer::InTransaction(db));
  // 42601 is PostgreSQL's SQLSTATE for a syntax error. The mapping must log it once as a failed
  // query and not as a transient error.
  EXPECT_EQ(test::CountCapturedLines("[test] Db::HandleDbError Db::TestExec query failed: sqlstate=42601 "), 1u);
  // The next statement opens a new unit of work; the insert before the error is lost.
  EXPECT_EQ(DbTestPeer::Value(db, "SELECT count(*) FROM nvrs"), "0");
  EXPECT_TRUE(db.Commit());
}

TEST_F(DbTest, DeadlockIsTransientAndLosesTheVictimsWork) {
  test::AdminValue("INSERT INTO nvrs (id, \"recordingRetentionDurationMs\") VALUES ('a', 0), ('b', 0)");
  // Two Db objects mean two transactions on two connections. First locks row a and second locks
  // row b, which sets up the cycle.
  Db first(pool_);
  Db second(pool_);
  ASSERT_EQ(DbTestPeer::Exec(first, "UPDATE nvrs SET \"recordingRetentionDurationMs\" = 1 WHERE id = 'a'"),
            DbError::SUCCESS);
  ASSERT_EQ(DbTestPeer::Exec(second, "UPDATE nvrs SET \"recordingRetentionDurationMs\" = 2 WHERE id = 'b'"),
            DbError::SUCCESS);
  // Each now waits for the other's row: the server ends one of them.
  auto crossed = std::async(std::launch::async, [&] {
    return DbTestPeer::Exec(first, "UPDATE nvrs SET \"recordingRetentionDurationMs\" = 1 WHERE id = 'b'");
  });
  const DbError second_result =
      DbTestPeer::Exec(second, "UPDATE nvrs SET \"recordingRetentionDurationMs\" = 2 WHERE id = 'a'");
  // This cannot hang once the other update has returned: a victim's rollback releases its row
  // lock, which lets the survivor's update go on.
  const DbError first_result = crossed.get();
  ASSERT_NE(first_result, second_result);
  // Which session the server ends is not predictable, so the roles are taken from the results and
  // the checks below hold for either outcome.
  Db& survivor = first_result == DbError::SUCCESS ? first : second;
  Db& victim = first_result == DbError::SUCCESS ? second : first;
  EXPECT_EQ(first_result == DbError::SUCCESS ? second_result : first_result, DbError::CONNECTION_FAILED);
  EXPECT_FALSE(DbTestPeer::InTransaction(victim));
  EXPECT_EQ(test::CountCapturedLines("Db::HandleDbError Db::TestExec transient error (will retry): "), 1u);
  EXPECT_TRUE(survivor.Commit());
  // The survivor has updated both rows to its own number and the victim's update was rolled back,
  // so the result is "1,1" or "2,2", never a mix.
  const std::string expected = &survivor == &first ? "1" : "2";
  EXPECT_EQ(test::AdminValue("SELECT string_agg(\"recordingRetentionDurationMs\"::text, ',' ORDER BY id) FROM nvrs"),
            expected + "," + expected);
}

TEST_F(DbTest, KilledBackendIsConnectionFailedAndTheNextStatementRunsElsewhere) {
  Db db(pool_);
  ASSERT_EQ(DbTestPeer::Exec(db, "INSERT INTO nvrs (id) VALUES ('n1')"), DbError::SUCCESS);
  // Read before the kill, because the transaction that knows the id is gone once the error has
  // been handled.
  const uint32_t connection = DbTestPeer::ConnectionId(db);
  ASSERT_TRUE(test::TerminateBackend(DbTestPeer::BackendPid(db)));
  EXPECT_EQ(DbTestPeer::Exec(db, "SELECT 1"), DbError::CONNECTION_FAILED);
  EXPECT_EQ(test::CountCapturedLines(" c_id=" + std::to_string(connection) + " [4/2] LOST"), 1u);
  // No explicit Abort: the same Db goes on in a new transaction.
  EXPECT_EQ(DbTestPeer::Value(db, "SELECT count(*) FROM nvrs"), "0");
  EXPECT_NE(DbTestPeer::ConnectionId(db), connection);
  EXPECT_TRUE(db.Commit());
  // The dead connection must not stay in the count: the pool is back at its minimum of two.
  EXPECT_EQ(pool_->GetMetrics().total, 2u);
}

TEST_F(DbTest, NoConnectionWithinThePoolsWaitsIsConnectionFailed) {
  // A pool of one connection that cannot grow, with short waits, so that the second Db gives up
  // quickly instead of stalling the test.
  ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 1;
  config.target_pool_size = 1;
  config.grow_wait_time = 10;
  config.max_wait_time = 10;
  auto pool = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  Db holder(pool);
  // The SELECT leaves its transaction open, so holder keeps the only connection until its Commit
  // at the end.
  ASSERT_EQ(DbTestPeer::Exec(holder, "SELECT 1"), DbError::SUCCESS);
  Db starved(pool);
  bool active = true;
  // A real statement method is used here: failing to get a connection must come back as a result
  // code, not as an exception.
  EXPECT_EQ(starved.IsFileActive("f", active, ""), DbError::CONNECTION_FAILED);
  EXPECT_TRUE(holder.Commit());
}

TEST_F(DbTest, EachStatementIsPreparedOncePerConnection) {
  // With a single connection each Commit hands back the same session that the next round takes, so
  // all three rounds meet the statement prepared in the first.
  auto pool = MakePool(test::TestConnString(), 1, 1);
  Db db(pool);
  bool active = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(db.IsFileActive("f", active, ""), DbError::SUCCESS);
    ASSERT_TRUE(db.Commit());
  }
  // pg_prepared_statements lists the current session only, which the one-connection pool makes the
  // right one. PostgreSQL rejects preparing a name twice, so the loop's success already shows that
  // rounds two and three reused it.
  EXPECT_EQ(DbTestPeer::Value(db, "SELECT count(*) FROM pg_prepared_statements WHERE name = 'is_file_active'"), "1");
  EXPECT_TRUE(db.Commit());
}

TEST_F(DbTest, AnIdComesWithOneSqlTextOnly) {
  Db db(pool_);
  EXPECT_EQ(DbTestPeer::ExecPrepared(db, "db_test_one_text", "SELECT 1"), DbError::SUCCESS);
  // The second text must be refused. Otherwise the id would silently run the statement prepared
  // first, and the caller would get 1 instead of 2.
  EXPECT_EQ(DbTestPeer::ExecPrepared(db, "db_test_one_text", "SELECT 2"), DbError::QUERY_FAILED);
  EXPECT_EQ(test::CountCapturedLines("statement id db_test_one_text used with two SQL texts"), 1u);
}

TEST_F(DbTest, SafeInt64LeavesNullAndEmptyValuesAlone) {
  Db db(pool_);
  struct Case {
    std::string expression;
    bool ok;
    int64_t value;
  };
  // Every case starts with 7 in the output. SQL NULL, the text null and the empty string count as
  // success and keep the 7; '42' and -5 replace it; '12x' fails as a whole, so its leading 12 is
  // not stored.
  const std::vector<Case> cases = {
      {"NULL::text", true, 7}, {"'null'", true, 7}, {"''", true, 7}, {"'42'", true, 42}, {"-5::bigint", true, -5},
      {"'12x'", false, 7},
  };
  for (const auto& c : cases) {
    int64_t value = 7;
    EXPECT_EQ(DbTestPeer::SafeInt64(db, c.expression, value), c.ok) << c.expression;
    EXPECT_EQ(value, c.value) << c.expression;
  }
  // Only the malformed value may be logged; the three empty forms are ordinary data.
  EXPECT_EQ(test::CountCapturedLines("Db::GetSafeInt64 Invalid int64 value for column v: 12x ("), 1u);
}

TEST_F(DbTest, TableEmptinessNeedsTheSnapshotsTable) {
  // The flag is process-wide state shared by all Db objects, so the test can set it by hand
  // without running ValidateSchema.
  Db::GetSchemaInfo().snapshots_table = false;
  Db offline(nullptr);  // would fail with CONNECTION_FAILED if it touched the database
  bool empty = false;
  EXPECT_EQ(offline.CheckIfTableIsEmpty("snapshots", empty), DbError::QUERY_FAILED);
  EXPECT_FALSE(empty);

  Db::GetSchemaInfo().snapshots_table = true;
  // The range includes its lower bound and excludes its upper one. The row inserted below with
  // 86400001 is therefore routed from snapshots into this partition.
  test::AdminValue(
      "CREATE TABLE \"snapshots_86400000\" PARTITION OF snapshots FOR VALUES FROM (86400000) TO (172800000)");
  // A new table belongs to the role that created it, here the admin session's, so ownership is
  // moved to vdk.
  test::AdminValue("ALTER TABLE \"snapshots_86400000\" OWNER TO vdk");
  Db db(pool_);
  ASSERT_EQ(db.CheckIfTableIsEmpty("snapshots_86400000", empty), DbError::SUCCESS);
  EXPECT_TRUE(empty);
  test::AdminValue("INSERT INTO snapshots VALUES (86400001, 'saved', NULL, 'f')");
  // Ends the unit of work of the first check, so the second check starts a new transaction, which
  // sees the admin's insert under any isolation level.
  db.Commit();
  ASSERT_EQ(db.CheckIfTableIsEmpty("snapshots_86400000", empty), DbError::SUCCESS);
  EXPECT_FALSE(empty);
  // A name is quoted, never spliced: this one is simply a table that does not exist.
  EXPECT_EQ(db.CheckIfTableIsEmpty("snapshots\" ; DROP TABLE cameras; --", empty), DbError::QUERY_FAILED);
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM pg_tables WHERE tablename = 'cameras'"), "1");
}

TEST_F(DbTest, FailingProbesMarkTheSchemaInvalidAndTheRestStillRun) {
  // Without access to information_schema every probe of that view fails.
  test::ScratchDatabase scratch("vdk_schema_no_access");
  // PostgreSQL grants this access to PUBLIC by default, and the revoke touches only the scratch
  // database. It has an effect only if the pool's role is not a superuser, since those skip
  // privilege checks.
  test::AdminQuery("REVOKE USAGE ON SCHEMA information_schema FROM PUBLIC", scratch.Name());
  // The flags may still hold what an earlier test found, so they go back to their defaults;
  // otherwise a probe that fails without writing its flag could look like a success.
  Db::GetSchemaInfo() = DbSchemaInfo{};
  {
    // Pool and Db live in an inner block, so their sessions close before scratch is destroyed.
    // PostgreSQL refuses to drop a database that still has sessions.
    auto pool = MakePool(scratch.ConnString(), 1, 1);
    Db db(pool);
    EXPECT_FALSE(db.ValidateSchema());
  }
  EXPECT_FALSE(Db::GetSchemaInfo().tables_ok);
  EXPECT_FALSE(Db::GetSchemaInfo().snapshots_table);
  // One warning per column proves that each probe ran, although the one before it failed and a
  // failed statement ends the transaction.
  for (const char* column : {"cameras.useGlobal", "cameras.recordingPath", "cameras.autoRetentionMs",
                             "cameras.autoRetentionLqMs", "cameras.isRecordingsPaused", "cameras.recordingsPausedReason",
                             "recordingFiles.mac", "nvrs.isVideoSigningEnabled"}) {
    EXPECT_EQ(test::CountCapturedLines(std::string("Db::ValidateSchema Could not check if ") + column +
                                       " exists, error=\"Query failed\""),
              1u)
        << column;
  }
  Db::GetSchemaInfo() = DbSchemaInfo{};
}

struct SchemaCase {
  std::string name;
  std::string alteration;  // run on the scratch copy before the probe
  DbSchemaInfo expected;
};

// The expected result for the unaltered scratch schema. A flag added to DbSchemaInfo has to be set
// here and compared in FlagsFollowTheColumnsPresent, or the suite will not cover it.
DbSchemaInfo FullSchema() {
  DbSchemaInfo info;
  info.tables_ok = true;
  info.cameras_use_global = true;
  info.cameras_recording_path = true;
  info.cameras_auto_retention = true;
  info.cameras_recordings_paused = true;
  info.recording_files_mac = true;
  info.nvrs_video_signing = true;
  info.snapshots_table = true;
  info.snapshots_owner = "vdk";
  return info;
}

template <typename F>
SchemaCase Without(const std::string& name, const std::string& alteration, F change) {
  // The change works on a fresh copy of the full result, so each case states just what its
  // alteration costs and implicitly asserts that the other flags stay set.
  DbSchemaInfo expected = FullSchema();
  change(expected);
  return {name, alteration, expected};
}

class ValidateSchemaTest : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(ValidateSchemaTest, FlagsFollowTheColumnsPresent) {
  test::InstallLogCapture();
  const SchemaCase& c = GetParam();
  // The case name becomes part of the database name and, further down, of the test name, so it
  // must be unique and consist of letters, digits and underscores.
  test::ScratchDatabase scratch("vdk_schema_" + c.name);
  if (!c.alteration.empty()) {
    test::AdminQuery(c.alteration, scratch.Name());
  }
  Db::GetSchemaInfo() = DbSchemaInfo{};
  {
    auto pool = MakePool(scratch.ConnString(), 1, 1);
    Db db(pool);
    EXPECT_EQ(db.ValidateSchema(), c.expected.tables_ok);
    EXPECT_FALSE(DbTestPeer::InTransaction(db));  // the probe commits
  }
  const DbSchemaInfo& info = Db::GetSchemaInfo();
  EXPECT_EQ(info.tables_ok, c.expected.tables_ok);
  EXPECT_EQ(info.cameras_use_global, c.expected.cameras_use_global);
  EXPECT_EQ(info.cameras_recording_path, c.expected.cameras_recording_path);
  EXPECT_EQ(info.cameras_auto_retention, c.expected.cameras_auto_retention);
  EXPECT_EQ(info.cameras_recordings_paused, c.expected.cameras_recordings_paused);
  EXPECT_EQ(info.recording_files_mac, c.expected.recording_files_mac);
  EXPECT_EQ(info.nvrs_video_signing, c.expected.nvrs_video_signing);
  EXPECT_EQ(info.snapshots_table, c.expected.snapshots_table);
  EXPECT_EQ(info.snapshots_owner, c.expected.snapshots_owner);
  // Resets the shared flags so that this case's schema does not choose the statements of a later
  // test.
  Db::GetSchemaInfo() = DbSchemaInfo{};
}

// Two flags each stand for a pair of columns: cameras_auto_retention falls when either
// autoRetentionMs or autoRetentionLqMs is missing, cameras_recordings_paused when either the pause
// column or its reason is. Both halves therefore have a case. Missing snapshots are tolerated,
// with tables_ok still true, while a missing savedRecordings clears tables_ok and leaves the
// column flags as probed.
INSTANTIATE_TEST_SUITE_P(
    Columns, ValidateSchemaTest,
    ::testing::Values(
        SchemaCase{"full", "", FullSchema()},
        Without("use_global", "ALTER TABLE cameras DROP COLUMN \"useGlobal\"",
                [](DbSchemaInfo& i) { i.cameras_use_global = false; }),
        Without("recording_path", "ALTER TABLE cameras DROP COLUMN \"recordingPath\"",
                [](DbSchemaInfo& i) { i.cameras_recording_path = false; }),
        Without("auto_retention_lq", "ALTER TABLE cameras DROP COLUMN \"autoRetentionLqMs\"",
                [](DbSchemaInfo& i) { i.cameras_auto_retention = false; }),
        Without("auto_retention", "ALTER TABLE cameras DROP COLUMN \"autoRetentionMs\"",
                [](DbSchemaInfo& i) { i.cameras_auto_retention = false; }),
        Without("paused", "ALTER TABLE cameras DROP COLUMN \"isRecordingsPaused\"",
                [](DbSchemaInfo& i) { i.cameras_recordings_paused = false; }),
        Without("paused_reason", "ALTER TABLE cameras DROP COLUMN \"recordingsPausedReason\"",
                [](DbSchemaInfo& i) { i.cameras_recordings_paused = false; }),
        Without("mac", "ALTER TABLE \"recordingFiles\" DROP COLUMN \"mac\"",
                [](DbSchemaInfo& i) { i.recording_files_mac = false; }),
        Without("video_signing", "ALTER TABLE nvrs DROP COLUMN \"isVideoSigningEnabled\"",
                [](DbSchemaInfo& i) { i.nvrs_video_signing = false; }),
        Without("snapshots", "DROP TABLE snapshots",
                [](DbSchemaInfo& i) {
                  // The owner is read from the table itself, so without the table it is expected
                  // to be empty as well.
                  i.snapshots_table = false;
                  i.snapshots_owner.clear();
                }),
        Without("saved_recordings", "DROP TABLE \"savedRecordings\"", [](DbSchemaInfo& i) { i.tables_ok = false; })),
    [](const ::testing::TestParamInfo<SchemaCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv
