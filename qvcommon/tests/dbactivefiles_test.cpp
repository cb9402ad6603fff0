// The active-recording-file statements of qv::Db against the real
// PostgreSQL server: which row is a stream's file, the inserts and updates
// with their row-count rules, and the statement variants per schema.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/dbstatement.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {

// Reads what the server knows about the Db's own session.
class DbTestPeer {
 public:
  static std::string Value(Db& db, const std::string& sql) {
    // Takes the first field of the first row, so the query must return a row. It runs in the Db's
    // own transaction and thus sees the session in which the Db's statements were prepared.
    return db.ExecUnprepared(sql, DbParams(), "TestValue", "")[0][0].c_str();
  }
};

namespace {

// Number of parameters of a statement prepared in the Db's session, or
// "none" when the id is not prepared there.
std::string PreparedParameterCount(Db& db, const std::string& id) {
  // The inner SELECT yields NULL when the id is unknown, and coalesce turns that into 'none', so
  // there is a row to read in either case. The answer holds for the current connection only, so
  // ask before Commit hands it back.
  return DbTestPeer::Value(db, "SELECT coalesce((SELECT cardinality(parameter_types)::text FROM pg_prepared_statements "
                               "WHERE name = '" + id + "'), 'none')");
}

// Matches the rows of InsertRow for camera cam1: LQ is stored as channel 2 and ROTATING as
// 'rotating'. The last argument is what ends up in the mac column.
const StreamInfo kStream("cam1", StreamChannel::LQ, StreamType::ROTATING, "lq", "AABBCCDDEEFF");

class DbActiveFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ResetTestDatabase();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 2;
    config.target_pool_size = 1;
    // Each test gets a new pool and so new sessions, which means no statement is prepared yet when
    // a test asks for parameter counts.
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
    db_ = std::make_unique<Db>(pool_);
    // Fills the shared schema flags by which Db picks its statement variants. It has to run before
    // the first statement, and tests that want another variant change a flag afterwards.
    ASSERT_TRUE(db_->ValidateSchema());
    test::ClearCapturedLines();
  }
  void TearDown() override {
    // The Db goes first: its destructor commits what is still open and returns the connection
    // while the pool exists. After that the flags are reset for the next test.
    db_.reset();
    Db::GetSchemaInfo() = DbSchemaInfo{};
  }

  // A row as the application or an earlier run left it.
  void InsertRow(const std::string& id, const std::string& camera, const std::string& folder, int64_t start,
                 bool active, const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The end is start + 10, so a row starting at 100 ends at 110; later tests rely on this. An
    // empty camera becomes SQL NULL, not an empty string. The extra texts are pasted in as they
    // are and must begin with their own comma.
    test::AdminQuery("INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", channel, type, file, "
                     "folder, size, start, \"end\"" + extra_columns + ") VALUES ('" + id + "', false, false, " +
                     (active ? "true" : "false") + ", " + (camera.empty() ? "NULL" : "'" + camera + "'") +
                     ", 2, 'rotating', '" + id + ".tzr', '" + folder + "', 1000, " + std::to_string(start) + ", " +
                     std::to_string(start + 10) + extra_values + ")");
  }

  std::string Column(const std::string& id, const std::string& column) {
    // Reads through the admin session, so the Db has to commit before its changes show up here.
    // The cast prints a boolean as true or false, while concat_ws in other tests prints t or f.
    return test::AdminValue("SELECT \"" + column + "\"::text FROM \"recordingFiles\" WHERE id = '" + id + "'");
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Db> db_;
};

TEST_F(DbActiveFilesTest, ActiveFileIsTheRowWithTheLatestStart) {
  InsertRow("old", "cam1", "/srv/v", 100, true);
  // This row is inactive but starts later than the active one. It must win, because the start
  // alone decides and the active column plays no part.
  InsertRow("new", "cam1", "/srv/v", 200, false);
  InsertRow("other_camera", "cam2", "/srv/v", 300, true);
  FileInfo file;
  file.size = 77;
  uint64_t start = 0;
  ASSERT_EQ(db_->QueryActiveFile(kStream, "", file, &start), DbError::SUCCESS);
  // The path is put together from the folder and file columns.
  EXPECT_EQ(file.path, "/srv/v/new.tzr");
  EXPECT_EQ(file.file_id, "new");
  EXPECT_EQ(file.size, 77);  // not touched
  EXPECT_EQ(start, 200u);

  FileInfo without_start;
  // The start is optional: a null pointer means the caller does not want it.
  ASSERT_EQ(db_->QueryActiveFile(kStream, "", without_start, nullptr), DbError::SUCCESS);
  EXPECT_EQ(without_start.file_id, "new");
}

TEST_F(DbActiveFilesTest, StreamWithoutRowsHasNoActiveFile) {
  InsertRow("x", "cam2", "/srv/v", 100, true);
  FileInfo file;
  // Preset values show that a search without a match writes none of its outputs.
  file.path = "/keep";
  uint64_t start = 5;
  EXPECT_EQ(db_->QueryActiveFile(kStream, "", file, &start), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(file.path, "/keep");
  EXPECT_EQ(start, 5u);
}

TEST_F(DbActiveFilesTest, EmptyCameraIdMatchesRowsWithoutCamera) {
  InsertRow("orphan", "", "/srv/v", 100, true);
  // In SQL a comparison with = does not match NULL, so the statement must treat an empty camera id
  // specially to find the orphan row.
  const StreamInfo no_camera("", StreamChannel::LQ, StreamType::ROTATING, "lq", "AABBCCDDEEFF");
  FileInfo file;
  ASSERT_EQ(db_->QueryActiveFile(no_camera, "", file, nullptr), DbError::SUCCESS);
  EXPECT_EQ(file.file_id, "orphan");
}

TEST_F(DbActiveFilesTest, VolumePathLimitsTheSearchToItsOwnFolders) {
  InsertRow("on_srv", "cam1", "/srv/v", 100, true);
  // /srv is a plain string prefix of /srv2/v, and this row has the later start. A search that
  // compared bare prefixes would return it for /srv.
  InsertRow("on_srv2", "cam1", "/srv2/v", 200, true);
  ASSERT_TRUE(Db::GetSchemaInfo().cameras_recording_path);
  FileInfo file;
  ASSERT_EQ(db_->QueryActiveFile(kStream, "/srv", file, nullptr), DbError::SUCCESS);
  EXPECT_EQ(file.file_id, "on_srv");
  // The fourth parameter is the volume path. The statement has an id of its own, since an id is
  // tied to one SQL text.
  EXPECT_EQ(PreparedParameterCount(*db_, "recording_files_active_with_recording_path"), "4");
  ASSERT_EQ(db_->QueryActiveFile(kStream, "", file, nullptr), DbError::SUCCESS);
  EXPECT_EQ(file.file_id, "on_srv2");
  // An empty path selects the variant without the path condition, and the later row on the other
  // volume wins.
  EXPECT_EQ(PreparedParameterCount(*db_, "recording_files_active"), "3");
  Db::GetSchemaInfo().cameras_recording_path = false;
  ASSERT_EQ(db_->QueryActiveFile(kStream, "/srv", file, nullptr), DbError::SUCCESS);
  EXPECT_EQ(file.file_id, "on_srv2");  // without the feature the volume is ignored
  EXPECT_TRUE(db_->Commit());
}

class CreateNewActiveFileTest : public DbActiveFilesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CreateNewActiveFileTest, InsertsTheRowWithItsVariant) {
  const bool with_mac = GetParam();
  // Overrides what ValidateSchema found. The column itself exists in both runs, so the result
  // shows that the flag chooses the statement, not the table.
  Db::GetSchemaInfo().recording_files_mac = with_mac;
  FileInfo file{"/srv/v/2024/f1.tzr", "f1", 0};
  ASSERT_TRUE(db_->CreateNewActiveFile(file, kStream, 4096, 1700000000123ULL, true));
  // Checks both ids before Commit, while the Db still holds the session that prepared them. The
  // variant not chosen must not be prepared at all, since on a schema without the mac column
  // preparing it would fail.
  EXPECT_EQ(PreparedParameterCount(*db_, "create_new_active_file_with_mac"), with_mac ? "11" : "none");
  EXPECT_EQ(PreparedParameterCount(*db_, "create_new_active_file"), with_mac ? "none" : "10");
  ASSERT_TRUE(db_->Commit());
  // concat_ws skips NULL arguments, so mac is wrapped in coalesce to make a missing value visible.
  // The end equals the start because a new file has no length in time yet, and the path is split
  // at its last slash into folder and file.
  EXPECT_EQ(test::AdminValue("SELECT concat_ws(',', free, locked, active, \"cameraId\", channel, type, file, folder, "
                             "size, start, \"end\", coalesce(mac, 'NULL')) FROM \"recordingFiles\" WHERE id = 'f1'"),
            std::string("f,f,t,cam1,2,rotating,f1.tzr,/srv/v/2024,4096,1700000000123,1700000000123,") +
                (with_mac ? "AABBCCDDEEFF" : "NULL"));
}

INSTANTIATE_TEST_SUITE_P(Mac, CreateNewActiveFileTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithMac" : "WithoutMac"; });

TEST_F(DbActiveFilesTest, PoolFileIsTakenOverByTheStream) {
  // A pool row has no camera, channel, type or times, and its folder is the pool's. The update
  // must fill all of these in.
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (id, free, locked, active, file, folder, size) VALUES ('p1', true, true, false, "
      "'p1.tzr', '/srv/pool', 8192)");
  FileInfo file{"/srv/v/2024/p1.tzr", "p1", 8192};
  ASSERT_EQ(db_->UpdateNewFile(file, kStream, 100, 200, true), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  // The row is no longer free, but locked stays true as the pool row had it: taking a file over
  // does not unlock it. A column left NULL would drop out of the list and break the comparison.
  EXPECT_EQ(test::AdminValue("SELECT concat_ws(',', free, locked, active, \"cameraId\", channel, type, file, folder, "
                             "size, start, \"end\", mac) FROM \"recordingFiles\" WHERE id = 'p1'"),
            "f,t,t,cam1,2,rotating,p1.tzr,/srv/v/2024,8192,100,200,AABBCCDDEEFF");
}

TEST_F(DbActiveFilesTest, UpdatesAdvanceTheRow) {
  InsertRow("f1", "cam1", "/srv/v", 100, true);
  const FileInfo file{"/srv/v/f1.tzr", "f1", 0};
  // Everything up to the first Commit is one unit of work. The reads in between see the updates
  // because they run in the same transaction.
  EXPECT_EQ(db_->UpdateFileEndTs(500, file, "k"), DbError::SUCCESS);
  EXPECT_EQ(db_->UpdateFileSize(2048, "f1", "k"), DbError::SUCCESS);
  bool active = false;
  EXPECT_EQ(db_->IsFileActive("f1", active, "k"), DbError::SUCCESS);
  EXPECT_TRUE(active);
  EXPECT_TRUE(db_->MakeFileInactive("f1", "k"));
  EXPECT_EQ(db_->IsFileActive("f1", active, "k"), DbError::SUCCESS);
  EXPECT_FALSE(active);
  uint64_t start = 0;
  uint64_t end = 0;
  // Starts as true so that the false expected below must come from the row.
  bool locked = true;
  EXPECT_EQ(db_->QueryFileStartEnd("f1", start, end, locked, "k"), DbError::SUCCESS);
  EXPECT_EQ(start, 100u);
  // The row was inserted with end 110; the 500 is from UpdateFileEndTs, which leaves the start at
  // 100.
  EXPECT_EQ(end, 500u);
  EXPECT_FALSE(locked);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(Column("f1", "size"), "2048");
  EXPECT_EQ(db_->DeleteFile("f1", "k"), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM \"recordingFiles\""), "0");
}

// What each statement reports for a file id without a row.
struct MissingRowCase {
  std::string name;
  // Some methods return DbError and others bool. Turning both into a number lets one table hold
  // them all.
  std::function<int(Db&)> call;  // the method's result as a number
  int expected;
  std::string warning;  // expected warning, empty for none
};

class MissingRowTest : public DbActiveFilesTest, public ::testing::WithParamInterface<MissingRowCase> {};

TEST_P(MissingRowTest, RowCountRule) {
  const MissingRowCase& c = GetParam();
  EXPECT_EQ(c.call(*db_), c.expected);
  if (c.warning.empty()) {
    // The phrase is shared by the row-count warnings, so this catches one from any method.
    EXPECT_EQ(test::CountCapturedLines("Unexpected number of"), 0u);
  } else {
    EXPECT_EQ(test::CountCapturedLines(c.warning), 1u);
  }
  EXPECT_TRUE(db_->Commit());  // a row-count result leaves the transaction usable
}

const FileInfo kMissing{"/srv/v/none.tzr", "none", 0};

// Three rules show here. The updates report 3, UNEXPECTED_ROW_COUNT, and UpdateFileEndTs and
// UpdateFileSize do so without a warning. DeleteFile and MakeFileInactive warn but still succeed,
// since a missing file is already gone or inactive. The two reads succeed silently. Success is 0
// for DbError and 1 for the bool of MakeFileInactive.
INSTANTIATE_TEST_SUITE_P(
    Statements, MissingRowTest,
    ::testing::Values(
        MissingRowCase{"UpdateNewFile",
                       [](Db& db) { return static_cast<int>(db.UpdateNewFile(kMissing, kStream, 1, 2, true)); }, 3,
                       "[AABBCCDDEEFF-2-r] Db::UpdateNewFile Unexpected number of affected_rows=0 id=none"},
        MissingRowCase{"UpdateFileEndTs",
                       [](Db& db) { return static_cast<int>(db.UpdateFileEndTs(5, kMissing, "k")); }, 3, ""},
        MissingRowCase{"UpdateFileSize", [](Db& db) { return static_cast<int>(db.UpdateFileSize(5, "none", "k")); },
                       3, ""},
        MissingRowCase{"UpdateFileTs", [](Db& db) { return static_cast<int>(db.UpdateFileTs(1, 2, kMissing)); }, 3,
                       "Db::UpdateFileTs Unexpected number of affected_rows=0 id=none"},
        MissingRowCase{"DeleteFile", [](Db& db) { return static_cast<int>(db.DeleteFile("none", "k")); }, 0,
                       "[k] Db::DeleteFile Unexpected number of affected_rows=0 id=none"},
        MissingRowCase{"MakeFileInactive", [](Db& db) { return db.MakeFileInactive("none", "k") ? 1 : 0; }, 1,
                       "[k] Db::MakeFileInactive Unexpected number of affected_rows=0 id=none"},
        MissingRowCase{"IsFileActive",
                       [](Db& db) {
                         // Starts as true because a missing file must be reported as not active.
                         // If the method left the flag alone, the case would give -1 and fail.
                         bool active = true;
                         const DbError r = db.IsFileActive("none", active, "k");
                         return active ? -1 : static_cast<int>(r);
                       },
                       0, ""},
        MissingRowCase{"QueryFileStartEnd",
                       [](Db& db) {
                         // Here the opposite holds: the outputs must keep these values when there
                         // is no row, so a caller has to preset them to recognise that case. Any
                         // change yields -1.
                         uint64_t start = 7;
                         uint64_t end = 8;
                         bool locked = true;
                         const DbError r = db.QueryFileStartEnd("none", start, end, locked, "k");
                         return start == 7 && end == 8 && locked ? static_cast<int>(r) : -1;
                       },
                       0, ""}),
    [](const ::testing::TestParamInfo<MissingRowCase>& info) { return info.param.name; });

struct TimesCase {
  std::string name;
  uint64_t start;
  uint64_t end;
  std::string expected;  // "start,end" afterwards; NULL shows as empty
};

class UpdateFileTsTest : public DbActiveFilesTest, public ::testing::WithParamInterface<TimesCase> {};

TEST_P(UpdateFileTsTest, ZeroWritesNullAllOnesKeepsTheColumn) {
  InsertRow("f1", "cam1", "/srv/v", 100, true);  // start 100, end 110
  // Taken before the call, since updatedAt must move even when both times are kept.
  const std::string before = Column("f1", "updatedAt");
  ASSERT_EQ(db_->UpdateFileTs(GetParam().start, GetParam().end, FileInfo{"/srv/v/f1.tzr", "f1", 0}), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  // Without coalesce a NULL would vanish together with its comma, and a missing start would look
  // like a missing end.
  EXPECT_EQ(test::AdminValue("SELECT concat_ws(',', coalesce(start::text, ''), coalesce(\"end\"::text, '')) FROM "
                             "\"recordingFiles\" WHERE id = 'f1'"),
            GetParam().expected);
  EXPECT_NE(Column("f1", "updatedAt"), before);
}

// Zero writes NULL and ~0ULL leaves the column as it is. From the row 100,110 the pair (0, ~0ULL)
// gives ",110" and (~0ULL, 0) gives "100,". With both at ~0ULL the times stay and just updatedAt
// changes.
INSTANTIATE_TEST_SUITE_P(Sentinels, UpdateFileTsTest,
                         ::testing::Values(TimesCase{"NullStartKeepEnd", 0, ~0ULL, ",110"},
                                           TimesCase{"BothTimes", 1700000000000ULL, 1700000005000ULL,
                                                     "1700000000000,1700000005000"},
                                           TimesCase{"OnlyUpdatedAt", ~0ULL, ~0ULL, "100,110"},
                                           TimesCase{"KeepStartNullEnd", ~0ULL, 0, "100,"}),
                         [](const ::testing::TestParamInfo<TimesCase>& info) { return info.param.name; });

TEST_F(DbActiveFilesTest, TraceShowsTheQueryWithItsParameters) {
  db_->SetTrace(true);
  // The table is empty, so the update hits no row; the trace must show the query all the same.
  EXPECT_EQ(db_->UpdateFileTs(0, 1700000000000ULL, FileInfo{"/srv/v/f1.tzr", "f1", 0}),
            DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(test::CountCapturedLines(
                "#-> Db::UpdateFileTs id=f1 start=0 end=1700000000000"),
            1u);
  // The times are written into the SQL text, which is how a zero can become the keyword NULL. Only
  // the id travels as a parameter.
  EXPECT_EQ(test::CountCapturedLines("Db::UpdateFileTs Query:UPDATE \"recordingFiles\" SET \"start\" = NULL,\"end\" = "
                                     "1700000000000, \"updatedAt\" = current_timestamp WHERE \"id\" = $1; params: f1"),
            1u);
  db_->SetTrace(false);
  // Removes the traced lines of the first half, so the count below covers DeleteFile alone.
  test::ClearCapturedLines();
  EXPECT_EQ(db_->DeleteFile("f1", "k"), DbError::SUCCESS);
  EXPECT_EQ(test::CountCapturedLines("Query:"), 0u);
}

TEST_F(DbActiveFilesTest, NullTimeFailsTheReadAndAbortsTheUnitOfWork) {
  InsertRow("f1", "cam1", "/srv/v", 100, true);
  test::AdminQuery("UPDATE \"recordingFiles\" SET start = NULL WHERE id = 'f1'");
  // An earlier change in the same unit of work, there to show that the failing read takes it down
  // too.
  ASSERT_TRUE(db_->MakeFileInactive("f1", ""));
  uint64_t start = 7;
  uint64_t end = 8;
  bool locked = true;
  // The row exists, but its NULL start cannot be read as a number. That counts as a failed query,
  // unlike a missing row, which this method reports as success.
  EXPECT_EQ(db_->QueryFileStartEnd("f1", start, end, locked, ""), DbError::QUERY_FAILED);
  EXPECT_EQ(start, 7u);
  EXPECT_FALSE(db_->Commit());  // aborted: nothing left to commit
  // The inactive mark was rolled back with the transaction, so the row is still active.
  EXPECT_EQ(Column("f1", "active"), "true");
}

TEST_F(DbActiveFilesTest, ActiveNodeUpdateIsTheLatestFileEndingAfterSince) {
  InsertRow("a", "cam1", "/srv/v", 100, false);  // ends 110
  InsertRow("b", "cam1", "/srv/v", 200, true);   // ends 210
  std::vector<RecordingFileRow> rows;
  // Both rows end after 105, at 110 and 210, yet just the one with the latest start comes back.
  ASSERT_EQ(db_->QueryActiveNodeUpdatesSince("cam1", StreamType::ROTATING, StreamChannel::LQ, 105, rows),
            DbError::SUCCESS);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file, "b.tzr");
  EXPECT_EQ(rows[0].start, 200);
  EXPECT_EQ(rows[0].end, 210);
  EXPECT_TRUE(rows[0].active);
  EXPECT_EQ(rows[0].channel, StreamChannel::LQ);
  EXPECT_EQ(rows[0].type, StreamType::ROTATING);
  rows.clear();
  // The bound is exclusive: b ends exactly at 210 and is not returned, so a caller can pass the
  // last end it saw without getting the same state again.
  ASSERT_EQ(db_->QueryActiveNodeUpdatesSince("cam1", StreamType::ROTATING, StreamChannel::LQ, 210, rows),
            DbError::SUCCESS);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(db_->Commit());
}

}  // namespace
}  // namespace qv
