// File lookup statements: the process-wide path cache behind FileIdToPath
// and the interval queries by quality and by type and channel, against the
// PostgreSQL of the test harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/testdatabase.h"

namespace qv {
namespace {

using test::AdminQuery;

// Ends in a blank because either VALUES or SELECT is appended. Every row must give its 13 values
// in this order.
constexpr const char* kColumns =
    "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", \"type\", "
    "\"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") ";

// Each test gets its own pool and Db, but the path cache outlives them both. The fixture therefore
// has to empty it by hand.
class DbFileLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetTestDatabase();
    // The flags are set directly instead of being read from the server. Replacing the whole struct
    // also removes whatever an earlier test left in it.
    DbSchemaInfo info;
    info.tables_ok = true;
    info.recording_files_mac = true;
    Db::GetSchemaInfo() = info;
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 2;
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
    db_ = std::make_shared<Db>(pool_);
  }

  // Path ids "p1".."pn" whose rows are then deleted, so that only cached
  // ids still resolve.
  void CacheAndDropRows(int first, int last) {
    AdminQuery(std::string(kColumns) +
               "SELECT 'p' || g, false, false, false, 'cam', 0, 'rotating', g || '.tzr', '/srv/v', 10, 0, 1, 'M' "
               "FROM generate_series(" +
               std::to_string(first) + ", " + std::to_string(last) + ") g");
    for (int i = first; i <= last; ++i) {
      std::string path;
      StreamType type = StreamType::UNDEFINED;
      ASSERT_EQ(db_->FileIdToPath("p" + std::to_string(i), path, type), DbError::SUCCESS) << i;
    }
    // Commit succeeds only if a lookup reached the server, because a cached one opens no
    // transaction. The range must therefore contain at least one id that is not cached yet.
    ASSERT_TRUE(db_->Commit());
    AdminQuery("DELETE FROM \"recordingFiles\"");
  }

  // Meant for use after the rows are deleted: then each success is a cache hit, and a miss cannot
  // refill the cache. The result of Commit is ignored, since with hits alone there is nothing to
  // commit.
  int CountResolvable(int first, int last) {
    int resolved = 0;
    for (int i = first; i <= last; ++i) {
      std::string path;
      StreamType type = StreamType::UNDEFINED;
      if (db_->FileIdToPath("p" + std::to_string(i), path, type) == DbError::SUCCESS) ++resolved;
    }
    db_->Commit();
    return resolved;
  }

  // Cached ids would otherwise answer lookups in later tests that use the same names. The range
  // has to cover all ids in use, and CacheStaysAtItsSize goes up to kFilePathCacheSize + 1.
  void TearDown() override {
    for (int i = 1; i <= 400; ++i) Db::EvictFilePathCache("p" + std::to_string(i));
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<Db> db_;
};

TEST_F(DbFileLookupTest, SecondLookupIsServedFromTheCacheUntilEvicted) {
  // One folder ends in a slash and the other does not; both paths must come out with a single
  // slash before the file name.
  AdminQuery(std::string(kColumns) +
             "VALUES ('p1', false, false, false, 'cam', 2, 'timelapse', 'f.tzr', '/srv/v/', 10, 0, 1, 'M'),"
             "       ('p2', true, false, false, NULL, NULL, 'rotating', 'g.tzr', '/srv/pool', 10, NULL, NULL, NULL)");
  std::string path;
  StreamType type = StreamType::UNDEFINED;
  ASSERT_EQ(db_->FileIdToPath("p1", path, type), DbError::SUCCESS);
  EXPECT_EQ(path, "/srv/v/f.tzr");
  EXPECT_EQ(type, StreamType::TIMELAPSE);
  ASSERT_TRUE(db_->Commit());

  // With the row gone only the cache can answer.
  AdminQuery("DELETE FROM \"recordingFiles\" WHERE id = 'p1'");
  // Both outputs are reset, so the values checked next can only come from the cached lookup.
  path.clear();
  type = StreamType::UNDEFINED;
  EXPECT_EQ(db_->FileIdToPath("p1", path, type), DbError::SUCCESS);
  EXPECT_EQ(path, "/srv/v/f.tzr");
  EXPECT_EQ(type, StreamType::TIMELAPSE);
  EXPECT_FALSE(db_->Commit()) << "a cached lookup must not open a transaction";

  Db::EvictFilePathCache("p1");
  EXPECT_EQ(db_->FileIdToPath("p1", path, type), DbError::UNEXPECTED_ROW_COUNT);

  // A free pool file is no recording and is not cached either.
  EXPECT_EQ(db_->FileIdToPath("p2", path, type), DbError::UNEXPECTED_ROW_COUNT);
  AdminQuery("UPDATE \"recordingFiles\" SET free = false WHERE id = 'p2'");
  // The failed lookup just before was not remembered: as soon as the row is no longer free, the
  // same id resolves.
  EXPECT_EQ(db_->FileIdToPath("p2", path, type), DbError::SUCCESS);
  EXPECT_EQ(path, "/srv/pool/g.tzr");
}

TEST_F(DbFileLookupTest, CacheStaysAtItsSize) {
  const int size = static_cast<int>(Db::kFilePathCacheSize);
  CacheAndDropRows(1, size);
  EXPECT_EQ(CountResolvable(1, size), size);

  // One more id makes room by dropping one entry.
  CacheAndDropRows(size + 1, size + 1);
  // Of size + 1 ids exactly size still resolve. Which entry was dropped is left open, so the check
  // does not depend on the eviction order.
  EXPECT_EQ(CountResolvable(1, size + 1), size);
}

struct IntervalCase {
  const char* name;
  // With these rows UQ takes every type and channel, HQ only rotating files of channel 0, and LQ
  // the rotating files of channels 2 and 3 plus thumbnails. The channel 1 file appears under UQ
  // alone.
  StreamQuality quality;
  bool include_locked;
  bool by_mac;
  // Expected ids in the order of the result, not as a set.
  std::vector<std::string> ids;
};

class DbIntervalTest : public DbFileLookupTest, public ::testing::WithParamInterface<IntervalCase> {
 protected:
  // Both ends of the interval are inclusive: hq ends at 1000 and th starts at 2000, so both count,
  // while ol ends at 999 and nw starts at 2001, so neither does. pk spans the whole interval. ot
  // has the MAC but another camera id, om the camera id but another MAC.
  void InsertRows() {
    // Interval asked for below: [1000, 2000].
    AdminQuery(std::string(kColumns) +
               "VALUES ('hq', false, false, false, 'cam', 0, 'rotating', 'hq.tzr', '/v/r', 5, 500, 1000, 'MAC'),"
               "       ('aq', false, false, false, 'cam', 1, 'rotating', 'aq.tzr', '/v/r', 5, 1500, 1600, 'MAC'),"
               "       ('lq', false, false, false, 'cam', 2, 'rotating', 'lq.tzr', '/v/r', 5, 1800, 2500, 'MAC'),"
               "       ('pk', false, false, false, 'cam', 3, 'rotating', 'pk.tzr', '/v/r', 5, 900, 2100, 'MAC'),"
               "       ('th', false, false, false, 'cam', 0, 'thumbnails', 'th.tzr', '/v/j', 5, 2000, 2200, 'MAC'),"
               "       ('tl', false, false, false, 'cam', 0, 'timelapse', 'tl.tzr', '/v/t', 5, 1100, 1200, 'MAC'),"
               "       ('lk', false, true, false, 'cam', 0, 'rotating', 'lk.tzr', '/v/r', 5, 1200, 1300, 'MAC'),"
               "       ('ol', false, false, false, 'cam', 0, 'rotating', 'ol.tzr', '/v/r', 5, 100, 999, 'MAC'),"
               "       ('nw', false, false, false, 'cam', 0, 'rotating', 'nw.tzr', '/v/r', 5, 2001, 3000, 'MAC'),"
               "       ('ot', false, false, false, 'other', 0, 'rotating', 'ot.tzr', '/v/r', 5, 1000, 2000, 'MAC'),"
               "       ('om', false, false, false, 'cam', 0, 'rotating', 'om.tzr', '/v/r', 5, 1000, 2000, 'OTHER')");
  }

  static std::vector<std::string> Ids(const std::vector<FileInfoEx>& files) {
    std::vector<std::string> ids;
    for (const auto& f : files) ids.push_back(f.file_id);
    return ids;
  }
};

TEST_P(DbIntervalTest, ListsOverlappingFilesOfTheQualityByStart) {
  const IntervalCase& c = GetParam();
  InsertRows();
  std::vector<FileInfoEx> files;
  // A MAC takes precedence over the camera id, although "cam" is passed as well: with "MAC" the
  // file ot is found and om is not. With an empty MAC the id decides, and it is the other way
  // round.
  ASSERT_EQ(db_->GetFilesForInterval(files, "cam", c.by_mac ? "MAC" : "", 1000, 2000, c.quality, c.include_locked, ""),
            DbError::SUCCESS);
  EXPECT_EQ(Ids(files), c.ids);
}

// Ordered by "start": hq 500, pk 900, (ot/om 1000), tl 1100, lk 1200, aq 1500, lq 1800, th 2000.
const std::vector<IntervalCase> kIntervalCases = {
    {"AllQualities", StreamQuality::UQ, false, false, {"hq", "pk", "om", "tl", "aq", "lq", "th"}},
    {"AllQualitiesByMac", StreamQuality::UQ, false, true, {"hq", "pk", "ot", "tl", "aq", "lq", "th"}},
    {"WithLocked", StreamQuality::UQ, true, false, {"hq", "pk", "om", "tl", "lk", "aq", "lq", "th"}},
    {"HighQualityRotatingOnly", StreamQuality::HQ, true, false, {"hq", "om", "lk"}},
    {"LowQualityAndThumbnails", StreamQuality::LQ, false, false, {"pk", "lq", "th"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DbIntervalTest, ::testing::ValuesIn(kIntervalCases),
                         [](const ::testing::TestParamInfo<IntervalCase>& info) {
                           return std::string(info.param.name);
                         });

// Runs once, without a parameter, although the fixture has a parameter interface, so GetParam()
// must not be called here.
TEST_F(DbIntervalTest, ByTypeAndChannelFillsTheRecord) {
  InsertRows();
  // A NULL start must not remove the row from the interval, although a plain SQL comparison with
  // NULL would. Both NULL columns read as 0.
  AdminQuery("UPDATE \"recordingFiles\" SET size = NULL, start = NULL WHERE id = 'pk'");
  std::vector<FileInfoEx> files;
  ASSERT_EQ(
      db_->GetFilesForInterval(files, "cam", "MAC", 0, 5000, StreamType::ROTATING, StreamChannel::PACKAGE, false, ""),
      DbError::SUCCESS);
  ASSERT_EQ(Ids(files), (std::vector<std::string>{"pk"}));
  const FileInfoEx& f = files.front();
  EXPECT_EQ(f.path, "/v/r/pk.tzr");
  EXPECT_EQ(f.start, 0);
  EXPECT_EQ(f.end, 2100);
  EXPECT_EQ(f.size, 0);
  EXPECT_EQ(f.type, StreamType::ROTATING);
  EXPECT_EQ(f.channel, StreamChannel::PACKAGE);
  EXPECT_EQ(f.camera_id, "cam");
  EXPECT_EQ(f.mac, "MAC");

  // Without a channel only the type filters: the appended list grows.
  ASSERT_EQ(
      db_->GetFilesForInterval(files, "cam", "", 1000, 2000, StreamType::TIMELAPSE, StreamChannel::INVALID, true, ""),
      DbError::SUCCESS);
  // pk is left over from the first call, because the vector is not cleared. INVALID lifts the
  // channel filter, and only tl has the type asked for.
  EXPECT_EQ(Ids(files), (std::vector<std::string>{"pk", "tl"}));
}

TEST_F(DbFileLookupTest, ActiveFilesWithTheirPaths) {
  AdminQuery(std::string(kColumns) +
             "VALUES ('a1', false, false, true, 'cam', 0, 'rotating', 'a1.tzr', '/v/r', 5, 0, 1, 'M'),"
             "       ('a2', false, false, false, 'cam', 0, 'rotating', 'a2.tzr', '/v/r', 5, 0, 1, 'M')");
  // Pairs of path and file id, in that order; a2 is missing because it is not active.
  const auto files = db_->GetAllActiveFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, "/v/r/a1.tzr");
  EXPECT_EQ(files[0].second, "a1");
}

}  // namespace
}  // namespace qv
