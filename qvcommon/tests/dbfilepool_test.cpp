// File pool, recycling and listing statements and the camera identity of
// recording files, against the PostgreSQL of the test harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {
namespace {

using test::AdminQuery;
using test::AdminValue;

// The names are quoted because PostgreSQL folds unquoted ones to lower case, which would break
// "cameraId", and because "end" is a reserved word.
constexpr const char* kColumns =
    "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", \"type\", "
    "\"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") ";

// Schema flags as the probe would set them for the harness's full schema.
DbSchemaInfo FullSchema() {
  DbSchemaInfo info;
  info.tables_ok = true;
  info.cameras_recording_path = true;
  info.recording_files_mac = true;
  return info;
}

// The schema flags are assigned again before each test, so a test may switch one off without
// restoring it.
class DbFilePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetTestDatabase();
    Db::GetSchemaInfo() = FullSchema();
    Open(test::TestConnString());
  }

  // Also called within a test to move to another database. The Db is released first, since it
  // shares ownership of the old pool and would keep that pool alive.
  void Open(const std::string& conn_str) {
    db_.reset();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 2;
    pool_ = std::make_shared<ConnectionPool>(conn_str, config, nullptr);
    db_ = std::make_shared<Db>(pool_);
  }

  // Rows as "(id, free, locked, active, cameraId, channel, type, file,
  // folder, size, start, end, mac)" tuples.
  static void Insert(const std::string& rows, const std::string& dbname = "") {
    AdminQuery(std::string(kColumns) + "VALUES " + rows, dbname);
  }

  // Keeps the order of the list, so that comparisons check the sorting too.
  static std::vector<std::string> Ids(const std::list<FileInfoEx>& files) {
    std::vector<std::string> ids;
    for (const auto& f : files) ids.push_back(f.file_id);
    return ids;
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<Db> db_;
};

TEST_F(DbFilePoolTest, FreeFilesComeInIdOrderFromTheVolume) {
  // Inserted out of order so that the sorting by id shows. g1 lies under /srv2, which begins with
  // the same characters as /srv but is another volume; u1 is in use. The trailing slash of f2's
  // folder must not double in its path.
  Insert(
      "('f3', true, false, false, NULL, NULL, NULL, 'c.tzr', '/srv/pool', 1000, NULL, NULL, NULL),"
      "('f1', true, false, false, NULL, NULL, NULL, 'a.tzr', '/srv/pool', 1000, NULL, NULL, NULL),"
      "('f2', true, false, false, NULL, NULL, NULL, 'b.tzr', '/srv/pool/', 1000, NULL, NULL, NULL),"
      "('g1', true, false, false, NULL, NULL, NULL, 'x.tzr', '/srv2/pool', 1000, NULL, NULL, NULL),"
      "('u1', false, false, true, 'cam', 0, 'rotating', 'u.tzr', '/srv/pool', 1000, 1, 2, 'AABBCCDDEEFF')");

  std::list<FileInfo> files;
  db_->QueryFreeFiles(files, "/srv", 10, "");
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.file_id + ":" + f.path + ":" + std::to_string(f.size));
  EXPECT_EQ(paths, (std::vector<std::string>{"f1:/srv/pool/a.tzr:1000", "f2:/srv/pool/b.tzr:1000",
                                             "f3:/srv/pool/c.tzr:1000"}));

  std::list<FileInfo> limited;
  db_->QueryFreeFiles(limited, "/srv", 2, "");
  ASSERT_EQ(limited.size(), 2u);
  // The limit applies after sorting: two of f1, f2 and f3 leave f2 as the last one.
  EXPECT_EQ(limited.back().file_id, "f2");

  std::list<FileInfo> every_folder;
  // An empty folder lifts the volume filter, so g1 joins the other three free files.
  db_->QueryFreeFiles(every_folder, "", 10, "");
  EXPECT_EQ(every_folder.size(), 4u);

  // Without per-camera recording paths a console may still have several
  // volumes: the rows stay the volume's.
  Db::GetSchemaInfo().cameras_recording_path = false;
  std::list<FileInfo> without_paths;
  db_->QueryFreeFiles(without_paths, "/srv", 10, "");
  std::vector<std::string> volume_ids;
  for (const auto& f : without_paths) volume_ids.push_back(f.file_id);
  EXPECT_EQ(volume_ids, (std::vector<std::string>{"f1", "f2", "f3"}));
}

TEST_F(DbFilePoolTest, NewAndRecoveredFilesGetTheirRows) {
  // The size in the struct is 0 and differs from the 4096 passed to the call; the row must have
  // the latter. The path is split at its last slash into folder and file name.
  FileInfo file{"/srv/pool/n1.tzr", "n1", 0};
  EXPECT_EQ(db_->CreateNewFile(file, 4096, ""), DbError::SUCCESS);
  RecoveredFileRecord record;
  record.file_id = "r1";
  record.file_name = "r1.tzr";
  record.folder = "/srv/rotating";
  record.mac = "AABBCCDDEEFF";
  record.locked = true;
  record.size = 8192;
  record.type = StreamType::ROTATING;
  record.channel = StreamChannel::LQ;
  record.start = 100;
  record.end = 200;
  EXPECT_EQ(db_->CreateRecoveredFile(record), DbError::SUCCESS);
  // The values are read back through the harness and not through db_, so they have to be committed
  // first.
  ASSERT_TRUE(db_->Commit());

  EXPECT_EQ(AdminValue("SELECT concat_ws('|', free, locked, active, folder, file, size) FROM \"recordingFiles\" "
                       "WHERE id = 'n1'"),
            "t|f|f|/srv/pool|n1.tzr|4096");
  // concat_ws leaves out NULL arguments, which would shift the result without notice. The camera
  // id, expected to be NULL here, is therefore turned into a boolean. The channel LQ is stored as
  // 2.
  EXPECT_EQ(AdminValue("SELECT concat_ws('|', free, locked, active, folder, file, size, start, \"end\", "
                       "\"cameraId\" IS NULL, channel, type, mac) FROM \"recordingFiles\" WHERE id = 'r1'"),
            "f|t|f|/srv/rotating|r1.tzr|8192|100|200|t|2|rotating|AABBCCDDEEFF");

  // A second row under the same id is a statement error, not a success.
  EXPECT_EQ(db_->CreateNewFile(file, 4096, ""), DbError::QUERY_FAILED);
}

// One oldest-files query with its options and the ids it must return.
struct OldestCase {
  const char* name;
  std::string folder;
  // Leaves out the file with the latest end of each camera, told apart by MAC or by camera id
  // depending on with_mac.
  bool exclude_newest;
  bool locked;
  bool with_mac;
  // All matching ids, oldest first, even those beyond the page limit; the test cuts the page out
  // of them itself.
  std::vector<std::string> ids;
};

class DbOldestFilesTest : public DbFilePoolTest, public ::testing::WithParamInterface<OldestCase> {};

TEST_P(DbOldestFilesTest, SelectsTheFolderTreeOldestFirst) {
  const OldestCase& c = GetParam();
  // Two cameras under /ssd1, look-alike folders beside it, and rows of
  // other kinds that never qualify.
  Insert(
      "('a1', false, false, false, 'camA', 0, 'rotating', 'a1.tzr', '/ssd1/rotating', 10, 0, 100, 'MACA'),"
      "('a2', false, false, false, 'camA', 0, 'rotating', 'a2.tzr', '/ssd1', 10, 100, 300, 'MACA'),"
      "('a3', false, false, true, 'camA', 0, 'rotating', 'a3.tzr', '/ssd1/rotating/d', 10, 300, 500, 'MACA'),"
      "('b1', false, false, false, 'camB', 2, 'rotating', 'b1.tzr', '/ssd1/rotating', 10, 0, 200, 'MACB'),"
      "('b2', false, false, false, 'camB', 2, 'rotating', 'b2.tzr', '/ssd1/rotating', 10, 200, 400, 'MACB'),"
      "('l1', false, true, false, 'camA', 0, 'rotating', 'l1.tzr', '/ssd1/rotating', 10, 0, 50, 'MACA'),"
      "('l2', false, true, false, 'camB', 2, 'rotating', 'l2.tzr', '/ssd1/rotating', 10, 0, 450, 'MACB'),"
      "('n1', false, false, false, NULL, 0, 'rotating', 'n1.tzr', '/ssd1/rotating', 10, 0, 10, NULL),"
      "('x1', false, false, false, 'camA', 0, 'rotating', 'x1.tzr', '/ssd10/rotating', 10, 0, 1, 'MACA'),"
      "('x2', false, false, false, 'camA', 0, 'rotating', 'x2.tzr', '/ssdX', 10, 0, 2, 'MACA'),"
      "('t1', false, false, false, 'camA', 0, 'timelapse', 't1.tzr', '/ssd1/timelapse', 10, 0, 3, 'MACA'),"
      "('p1', true, false, false, NULL, NULL, 'rotating', 'p1.tzr', '/ssd1/pool', 10, 0, 4, NULL),"
      "('w1', false, false, false, 'camW', 0, 'rotating', 'w1.tzr', '/s_d%', 10, 0, 5, 'MACW'),"
      "('w2', false, false, false, 'camW', 0, 'rotating', 'w2.tzr', '/s_d%/x', 10, 0, 6, 'MACW')");
  // Decides whether the query may use the mac column. If not, the files are grouped by camera id.
  Db::GetSchemaInfo().recording_files_mac = c.with_mac;

  std::list<FileInfoEx> files;
  // Starts at a value that no case expects, so the call has to write the count even when nothing
  // matches.
  uint64_t count = 99;
  ASSERT_EQ(db_->QueryOldestFilesInFolder(3, StreamType::ROTATING, c.folder, files, &count, c.exclude_newest, c.locked),
            DbError::SUCCESS);
  // The page is limited to 3 while the count covers all matches: WholeTree returns n1, a1 and b1
  // but counts 6.
  std::vector<std::string> expected_page(c.ids.begin(), c.ids.begin() + std::min<size_t>(3, c.ids.size()));
  EXPECT_EQ(Ids(files), expected_page);
  EXPECT_EQ(count, c.ids.size());
  for (const auto& f : files) EXPECT_EQ(f.type, StreamType::ROTATING);
}

// Files are ordered by end: n1 10, a1 100, b1 200, a2 300, b2 400, a3 500. Leaving out the newest
// drops a3 and b2, and also n1, which has neither MAC nor camera. For the locked files, l1 with 50
// is older than a3 with 500 and stays, but l2 with 450 is newer than b2 with 400 and goes. As a
// LIKE pattern "/s_d%" would also match /ssd1, so its wildcard characters must be taken literally.
const std::vector<OldestCase> kOldestCases = {
    {"WholeTree", "/ssd1", false, false, true, {"n1", "a1", "b1", "a2", "b2", "a3"}},
    {"TrailingSlashSameTree", "/ssd1/", false, false, true, {"n1", "a1", "b1", "a2", "b2", "a3"}},
    {"SubfolderOnly", "/ssd1/rotating/d", false, false, true, {"a3"}},
    {"WildcardsAreLiteral", "/s_d%", false, false, true, {"w1", "w2"}},
    {"NoMatch", "/ssd", false, false, true, {}},
    {"LockedFiles", "/ssd1", false, true, true, {"l1", "l2"}},
    {"ExcludeNewestPerMac", "/ssd1", true, false, true, {"a1", "b1", "a2"}},
    {"ExcludeNewestPerCamera", "/ssd1", true, false, false, {"a1", "b1", "a2"}},
    // Locked files are measured against the newest unlocked file.
    {"ExcludeNewestLocked", "/ssd1", true, true, true, {"l1"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DbOldestFilesTest, ::testing::ValuesIn(kOldestCases),
                         [](const ::testing::TestParamInfo<OldestCase>& info) { return std::string(info.param.name); });

TEST_F(DbFilePoolTest, OldestFilesCarryTheRowAndTheCamerasRecordingPath) {
  AdminQuery("INSERT INTO cameras (id, mac, \"recordingPath\") VALUES ('camA', 'MACA', '/ssd1')");
  Insert("('a1', false, false, true, 'camA', 2, 'rotating', 'a1.tzr', '/ssd1/rotating', 77, 5, 100, 'MACA')");
  std::list<FileInfoEx> files;
  // The count pointer may be null when the total is not wanted. An active file is listed like any
  // other, so callers that must not touch it have to look at f.active.
  ASSERT_EQ(db_->QueryOldestFilesInFolder(10, StreamType::ROTATING, "/ssd1", files, nullptr, false, false),
            DbError::SUCCESS);
  ASSERT_EQ(files.size(), 1u);
  const FileInfoEx& f = files.front();
  EXPECT_EQ(f.path, "/ssd1/rotating/a1.tzr");
  EXPECT_EQ(f.camera_id, "camA");
  EXPECT_EQ(f.mac, "MACA");
  // Comes from the camera's row, not from the file's folder, which is /ssd1/rotating.
  EXPECT_EQ(f.recording_path, "/ssd1");
  EXPECT_EQ(f.channel, StreamChannel::LQ);
  EXPECT_EQ(f.size, 77);
  EXPECT_EQ(f.start, 5);
  EXPECT_EQ(f.end, 100);
  EXPECT_TRUE(f.active);
  EXPECT_FALSE(f.locked);
}

TEST_F(DbFilePoolTest, RecyclingSkipsRowsWithoutFileAndTakesOldestRotatingFirst) {
  test::InstallLogCapture();
  test::ClearCapturedLines();
  // Only r1 and r3 qualify. k1 is locked, p1 is free, t1 is no rotating file and o1 lies on
  // another volume, although each of them ends earlier than r1 does. r2 fits except for its
  // missing file name.
  Insert(
      "('r3', false, false, false, 'cam', 0, 'rotating', 'r3.tzr', '/srv/rotating', 10, 0, 30, 'M'),"
      "('r1', false, false, false, NULL, 1, 'rotating', 'r1.tzr', '/srv/rotating', 10, 0, 10, NULL),"
      "('r2', false, false, false, 'cam', 0, 'rotating', NULL, '/srv/rotating', 10, 0, 20, 'M'),"
      "('k1', false, true, false, 'cam', 0, 'rotating', 'k1.tzr', '/srv/rotating', 10, 0, 1, 'M'),"
      "('p1', true, false, false, NULL, NULL, 'rotating', 'p1.tzr', '/srv/pool', 10, 0, 2, NULL),"
      "('t1', false, false, false, 'cam', 0, 'timelapse', 't1.tzr', '/srv/timelapse', 10, 0, 3, 'M'),"
      "('o1', false, false, false, 'cam', 0, 'rotating', 'o1.tzr', '/srv2/rotating', 10, 0, 4, 'M')");
  const std::list<FileInfoEx> files = db_->QueryFilesForRecycling(10, "/srv");
  EXPECT_EQ(Ids(files), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(test::CountCapturedLines("'file' is null during recycling query, file.id=r2"), 1u);
  ASSERT_EQ(files.size(), 2u);
  // A NULL camera id reads as an empty string, and the file is still offered for recycling.
  EXPECT_EQ(files.front().camera_id, "");
  EXPECT_EQ(files.front().channel, StreamChannel::AQ);
  EXPECT_EQ(files.back().mac, "M");
  EXPECT_EQ(files.back().recording_path, "/srv");
  EXPECT_EQ(files.back().type, StreamType::ROTATING);

  // Without per-camera recording paths every volume takes part.
  Db::GetSchemaInfo().cameras_recording_path = false;
  // o1 ends at 4 and therefore comes before r1 at 10. QueryFreeFiles differs here: with the same
  // flag off it still keeps to the volume.
  EXPECT_EQ(Ids(db_->QueryFilesForRecycling(10, "/srv")), (std::vector<std::string>{"o1", "r1", "r3"}));
}

struct PagingCase {
  const char* name;
  // The two sizes lie on either side of a page boundary. With exactly 10000 rows the end must be
  // found without losing or repeating a row; with 10001 a single row is left for the second page.
  int rows;
};

class DbAllFilesPagingTest : public DbFilePoolTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(DbAllFilesPagingTest, ReadsEveryRowOnce) {
  const int rows = GetParam().rows;
  // lpad gives ids of equal length, such as id000042, so their text order is also their numeric
  // order. Each row has its own file name, so no two rows share a path and nothing may land in the
  // remove list.
  AdminQuery(std::string(kColumns) +
             "SELECT 'id' || lpad(g::text, 6, '0'), false, false, false, 'cam', 0, 'rotating', 'f' || g || '.tzr', "
             "'/srv/rotating', 10, g, g + 1, 'M' FROM generate_series(1, " +
             std::to_string(rows) + ") g");
  FsDbSyncMap files;
  std::list<std::string> remove;
  uint64_t count = 0;
  ASSERT_EQ(db_->QueryAllFiles(files, remove, count), DbError::SUCCESS);
  EXPECT_EQ(count, static_cast<uint64_t>(rows));
  EXPECT_EQ(files.size(), static_cast<size_t>(rows));
  EXPECT_TRUE(remove.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DbAllFilesPagingTest,
                         ::testing::Values(PagingCase{"OnePageExactly", 10000}, PagingCase{"OneRowMore", 10001}),
                         [](const ::testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.name); });

TEST_F(DbFilePoolTest, AllFilesKeepTheLatestRowOfAPathAndListTheRest) {
  // d1 and d2 give the same path in spite of the trailing slash; d2 ends later, at 9 against 5,
  // and wins. e1 and e2 both end at 7, and e1 stays. nf has no file name and nd no folder, so
  // neither has a usable path. A NULL in locked does not rule a row out.
  Insert(
      "('d1', false, false, false, 'cam', 0, 'rotating', 'x.tzr', '/srv/r', 10, 1, 5, 'M'),"
      "('d2', false, false, false, 'cam', 0, 'rotating', 'x.tzr', '/srv/r/', 10, 2, 9, NULL),"
      "('e1', false, false, false, 'cam', 0, 'rotating', 'y.tzr', '/srv/r', 10, 1, 7, 'M'),"
      "('e2', false, false, false, 'cam', 0, 'rotating', 'y.tzr', '/srv/r', 10, 1, 7, 'M'),"
      "('nf', true, false, false, NULL, NULL, NULL, NULL, '/srv/pool', NULL, NULL, NULL, NULL),"
      "('nd', true, false, false, NULL, NULL, NULL, 'z.tzr', '', NULL, NULL, NULL, NULL),"
      "('ok', true, NULL, false, NULL, NULL, NULL, 'p.tzr', '/srv/pool', NULL, NULL, NULL, NULL)");
  FsDbSyncMap files;
  std::list<std::string> remove;
  uint64_t count = 0;
  ASSERT_EQ(db_->QueryAllFiles(files, remove, count), DbError::SUCCESS);
  // The count covers all rows read: three kept plus four to remove.
  EXPECT_EQ(count, 7u);
  // Sorted because the order of this list is not part of the check.
  remove.sort();
  EXPECT_EQ(remove, (std::list<std::string>{"d1", "e2", "nd", "nf"}));
  ASSERT_EQ(files.size(), 3u);
  // at() throws for a missing path, whereas operator[] would add an empty record.
  const FsDbSyncRecord& x = files.at("/srv/r/x.tzr");
  EXPECT_EQ(x.file_id, "d2");
  EXPECT_EQ(x.end, 9u);
  EXPECT_EQ(x.mac, "");
  EXPECT_TRUE(x.has_path);
  EXPECT_EQ(files.at("/srv/r/y.tzr").file_id, "e1");
  const FsDbSyncRecord& pool = files.at("/srv/pool/p.tzr");
  EXPECT_TRUE(pool.free);
  EXPECT_EQ(pool.size, 0u);
  EXPECT_FALSE(pool.seen_on_disk);
}

// The files each stream takes over after a start and closed last, in
// QueryActiveFile's order (a NULL start first), as many per stream as asked;
// free rows, rows of no camera and rows without a path are nobody's.
TEST_F(DbFilePoolTest, NewestStreamFilesAreTheNewestPerCameraChannelAndType) {
  // For camA's channel 0 the starts 6, 1 and 0 rank a-new, a-old and a-oldest, so the last one is
  // missing even with two per stream. b-new has a NULL in free, which counts as not free. The same
  // camera and channel with another type, as in a-lq and a-tl, is a stream of its own.
  Insert(
      "('a-oldest', false, false, false, 'camA', 0, 'rotating', 'a0.tzr', '/srv/r', 10, 0, 1, 'M'),"
      "('a-old', false, false, false, 'camA', 0, 'rotating', 'a1.tzr', '/srv/r', 10, 1, 5, 'M'),"
      "('a-new', false, false, true, 'camA', 0, 'rotating', 'a2.tzr', '/srv/r', 10, 6, 9, 'M'),"
      "('a-lq', false, false, true, 'camA', 2, 'rotating', 'a3.tzr', '/srv/r', 10, 1, 5, 'M'),"
      "('a-tl', false, false, true, 'camA', 2, 'timelapse', 'a4.tzr', '/srv/t', 10, 1, 5, 'M'),"
      "('b-new', NULL, false, false, 'camB', 0, 'rotating', 'b1.tzr', '/srv/r', 10, NULL, NULL, 'N'),"
      "('b-old', false, false, false, 'camB', 0, 'rotating', 'b2.tzr', '/srv/r', 10, 7, 8, 'N'),"
      "('c-free', true, false, false, 'camC', 0, 'rotating', 'c1.tzr', '/srv/pool', 10, 9, 9, NULL),"
      "('c-path', false, false, false, 'camC', 2, 'rotating', NULL, '/srv/r', 10, 1, 5, 'O'),"
      "('lost', false, false, false, NULL, 0, 'rotating', 'l1.tzr', '/srv/r', 10, 1, 5, 'L')");
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    int32_t per_stream;
    Files expected;
  };
  const std::vector<Case> cases = {
      {1, {{"/srv/r/a2.tzr", "a-new"}, {"/srv/r/a3.tzr", "a-lq"}, {"/srv/r/b1.tzr", "b-new"},
           {"/srv/t/a4.tzr", "a-tl"}}},
      {2, {{"/srv/r/a1.tzr", "a-old"}, {"/srv/r/a2.tzr", "a-new"}, {"/srv/r/a3.tzr", "a-lq"},
           {"/srv/r/b1.tzr", "b-new"}, {"/srv/r/b2.tzr", "b-old"}, {"/srv/t/a4.tzr", "a-tl"}}},
  };
  for (const Case& c : cases) {
    // Adds per_stream to failure messages, since both cases run through the same lines.
    SCOPED_TRACE(c.per_stream);
    Files files;
    ASSERT_EQ(db_->QueryNewestStreamFiles(files, c.per_stream), DbError::SUCCESS);
    // Sorts by path and then id, the order in which the expected pairs are written. The order of
    // the query itself is not checked.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.expected);
  }
}

TEST_F(DbFilePoolTest, LocksOneFileOrEverySavedThumbnailFile) {
  // Nothing to lock is a success, so the call may run on an empty table.
  EXPECT_EQ(db_->MakeSavedThumbnailsLocked(""), DbError::SUCCESS);
  Insert(
      "('s1', false, false, false, 'cam', 0, 'savedthumbnails', 's1.tzr', '/srv/s', 10, 0, 1, 'M'),"
      "('s2', false, false, false, 'cam', 0, 'savedthumbnails', 's2.tzr', '/srv/s', 10, 0, 1, 'M'),"
      "('r1', false, false, false, 'cam', 0, 'rotating', 'r1.tzr', '/srv/r', 10, 0, 1, 'M'),"
      "('r2', false, false, false, 'cam', 0, 'rotating', 'r2.tzr', '/srv/r', 10, 0, 1, 'M')");
  EXPECT_EQ(db_->MakeSavedThumbnailsLocked(""), DbError::SUCCESS);
  EXPECT_TRUE(db_->MakeFileLocked("r2", ""));
  // An id without a row also returns true: the result tells that the statement ran, not that a
  // file was locked.
  EXPECT_TRUE(db_->MakeFileLocked("missing", ""));
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(AdminValue("SELECT string_agg(id, ',' ORDER BY id) FROM \"recordingFiles\" WHERE locked"), "r2,s1,s2");
}

TEST_F(DbFilePoolTest, LostCamerasGetTheirIdBackByMac) {
  test::InstallLogCapture();
  test::ClearCapturedLines();
  // m1 and m2 have lost their camera, and their common MAC must be listed once. o1 has no MAC to
  // search by. m3 still has the id 'old', so it does not cause a listing, but the update goes by
  // MAC and therefore changes it as well.
  Insert(
      "('m1', false, false, false, NULL, 0, 'rotating', 'm1.tzr', '/srv/r', 10, 0, 1, 'MACL'),"
      "('m2', false, false, false, NULL, 2, 'rotating', 'm2.tzr', '/srv/r', 10, 0, 1, 'MACL'),"
      "('m3', false, false, false, 'old', 0, 'timelapse', 'm3.tzr', '/srv/t', 10, 0, 1, 'MACL'),"
      "('o1', false, false, false, NULL, 0, 'rotating', 'o1.tzr', '/srv/r', 10, 0, 1, NULL),"
      "('k1', false, false, false, 'camK', 0, 'rotating', 'k1.tzr', '/srv/r', 10, 0, 1, 'MACK')");
  std::list<std::string> macs;
  ASSERT_EQ(db_->QueryMacsForFilesWithNoCameraId(macs), DbError::SUCCESS);
  EXPECT_EQ(macs, (std::list<std::string>{"MACL"}));

  EXPECT_EQ(db_->UpdateCameraId("MACL", "camL"), DbError::SUCCESS);
  // A MAC without rows is logged but is no error, so a caller cannot tell it from the return
  // value.
  EXPECT_EQ(db_->UpdateCameraId("NOSUCHMAC", "camX"), DbError::SUCCESS);
  EXPECT_EQ(test::CountCapturedLines("No camera_id to update found, mac=NOSUCHMAC"), 1u);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(AdminValue("SELECT string_agg(id, ',' ORDER BY id) FROM \"recordingFiles\" WHERE \"cameraId\" = 'camL'"),
            "m1,m2,m3");

  std::string camera_id = "unchanged";
  // A row whose camera id is NULL gives SUCCESS and leaves the output alone, while a missing row
  // is an error. A caller therefore has to check the string as well.
  EXPECT_EQ(db_->QueryCameraIdWithFileId("o1", camera_id), DbError::SUCCESS);
  EXPECT_EQ(camera_id, "unchanged");
  EXPECT_EQ(db_->QueryCameraIdWithFileId("k1", camera_id), DbError::SUCCESS);
  EXPECT_EQ(camera_id, "camK");
  EXPECT_EQ(db_->QueryCameraIdWithFileId("missing", camera_id), DbError::UNEXPECTED_ROW_COUNT);

  std::vector<RecordingFileRow> rows;
  ASSERT_EQ(db_->QueryCameraRecordingFiles("camL", rows), DbError::SUCCESS);
  EXPECT_EQ(rows.size(), 3u);
}

TEST_F(DbFilePoolTest, FileMacAndSizeUpdatesTouchTheirOwnColumns) {
  Insert("('f1', false, false, false, 'cam', 0, 'rotating', 'f1.tzr', '/srv/r', 10, 0, 1, NULL)");
  // The MAC is written twice with a size update in between. The final row must have the second MAC
  // and still the size 4096, so neither update writes back the other's column.
  EXPECT_EQ(db_->UpdateFileMac("f1", "AABBCCDDEEFF", ""), DbError::SUCCESS);
  EXPECT_EQ(db_->UpdateFileSize(4096, "f1", ""), DbError::SUCCESS);
  EXPECT_EQ(db_->UpdateFileMac("f1", "112233445566", ""), DbError::SUCCESS);
  // Unlike MakeFileLocked, this update reports an id that has no row.
  EXPECT_EQ(db_->UpdateFileMac("missing", "112233445566", ""), DbError::UNEXPECTED_ROW_COUNT);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(AdminValue("SELECT concat_ws('|', mac, size) FROM \"recordingFiles\" WHERE id = 'f1'"),
            "112233445566|4096");
}

TEST_F(DbFilePoolTest, FileMacWithoutTheColumnFailsWithoutSpoilingTheTransaction) {
  // Dropping the column in a database of its own leaves the shared tables intact for the other
  // tests.
  test::ScratchDatabase scratch("vdk_dbfilepool_nomac");
  AdminQuery("ALTER TABLE \"recordingFiles\" DROP COLUMN mac", scratch.Name());
  AdminQuery(
      "INSERT INTO \"recordingFiles\" (id, free, locked, active, file, folder, size) VALUES "
      "('f1', false, false, false, 'f1.tzr', '/srv/r', 10)",
      scratch.Name());
  // The flag has to match the changed table before Open creates the new Db.
  Db::GetSchemaInfo().recording_files_mac = false;
  Open(scratch.ConnString());

  EXPECT_EQ(db_->UpdateFileSize(4096, "f1", ""), DbError::SUCCESS);
  // PostgreSQL refuses all further work in a transaction once a statement has failed in it. The
  // error must therefore come back without leaving the transaction in that state, or the size
  // update before it would be lost.
  EXPECT_EQ(db_->UpdateFileMac("f1", "AABBCCDDEEFF", ""), DbError::QUERY_FAILED);
  // The unit of work goes on: the size written before is committed.
  ASSERT_TRUE(db_->Commit());
  // Closes the sessions to the scratch database before the object leaves its scope; PostgreSQL
  // does not drop a database that still has connections.
  db_.reset();
  pool_.reset();
  EXPECT_EQ(AdminValue("SELECT size FROM \"recordingFiles\" WHERE id = 'f1'", scratch.Name()), "4096");
}

TEST_F(DbFilePoolTest, AdoptedCamerasAreThoseMarkedSo) {
  // A NULL in isAdopted counts as not adopted, so c3 is left out just like c2.
  AdminQuery("INSERT INTO cameras (id, \"isAdopted\") VALUES ('c1', true), ('c2', false), ('c3', NULL), ('c4', true)");
  std::vector<std::string> ids;
  db_->QueryUniqueCameras(ids);
  // The ids are sorted first because the query's order is not part of the check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c4"}));
}

}  // namespace
}  // namespace qv
