// Stream statistics, start and continuous-start queries and the playback
// listing, against the PostgreSQL of the test harness.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/testdatabase.h"

namespace qv {
namespace {

using test::AdminQuery;

constexpr uint64_t kTwoGiB = 2147483648ULL;

constexpr const char* kColumns =
    "INSERT INTO \"recordingFiles\" (\"id\", \"free\", \"locked\", \"active\", \"cameraId\", \"channel\", \"type\", "
    "\"file\", \"folder\", \"size\", \"start\", \"end\", \"mac\") ";

class DbStreamStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetTestDatabase();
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

  static void Insert(const std::string& values) { AdminQuery(std::string(kColumns) + "VALUES " + values); }

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<Db> db_;
};

TEST_F(DbStreamStatsTest, NoVolumeRunsNoStatement) {
  std::list<StreamStats> stats;
  EXPECT_EQ(db_->QueryStreamStats(stats, kTwoGiB, {}, "", ""), DbError::UNKNOWN);
  std::map<std::string, uint64_t> starts{{"/srv", 7}};
  EXPECT_EQ(db_->QueryStreamStatsStartBatch("cam", StreamChannel::HQ, {}, starts, ""), DbError::SUCCESS);
  EXPECT_EQ(starts, (std::map<std::string, uint64_t>{{"/srv", 7}}));
  uint64_t continuous = 5;
  EXPECT_EQ(db_->QueryStreamContinuousStart("cam", StreamChannel::HQ, 1000, {}, continuous, ""), DbError::SUCCESS);
  EXPECT_EQ(continuous, 0u);
  EXPECT_TRUE(stats.empty());
  EXPECT_FALSE(db_->Commit()) << "no transaction was opened";
}

TEST_F(DbStreamStatsTest, FoldersMergeIntoStreamsAndVolumesWithLargeFiles) {
  Insert(
      // One stream over two days on /srv and one folder on /ssd.
      "('a', false, true, false, 'cam', 0, 'rotating', 'a.tzr', '/srv/rotating/d1', 0, 100, 150, 'MAC2'),"
      "('b', false, false, false, 'cam', 0, 'rotating', 'b.tzr', '/srv/rotating/d1', 0, 200, 300, 'MAC2'),"
      "('c', false, false, false, 'cam', 0, 'rotating', 'c.tzr', '/srv/rotating/d2', 0, 50, 400, 'MAC2'),"
      "('d', false, false, false, 'cam', 0, 'rotating', 'd.tzr', '/ssd/rotating', 0, 10, 20, 'MAC2'),"
      // Excluded: a volume not asked for, a look-alike volume, a free file,
      // a row without camera.
      "('e', false, false, false, 'cam', 0, 'rotating', 'e.tzr', '/gone/rotating', 0, 1, 9000, 'MAC2'),"
      "('f', false, false, false, 'cam', 0, 'rotating', 'f.tzr', '/srv2/rotating', 0, 1, 9000, 'MAC2'),"
      "('g', true, false, false, 'cam', 0, 'rotating', 'g.tzr', '/srv/pool', 0, 1, 9000, 'MAC2'),"
      "('h', false, false, false, NULL, 0, 'rotating', 'h.tzr', '/srv/rotating', 0, 1, 9000, 'MAC2'),"
      // Two more streams: another channel of the camera, and a camera whose
      // MAC sorts first although its id sorts last.
      "('i', false, false, false, 'cam', 2, 'rotating', 'i.tzr', '/srv/rotating', 0, 500, 600, 'MAC2'),"
      "('j', false, false, false, 'zcam', 0, 'timelapse', 'j.tzr', '/srv/timelapse', 0, 700, 800, 'MAC1')");

  std::list<StreamStats> stats;
  ASSERT_EQ(db_->QueryStreamStats(stats, kTwoGiB, {"/srv", "/ssd"}, "", ""), DbError::SUCCESS);
  ASSERT_EQ(stats.size(), 3u);
  auto it = stats.begin();
  EXPECT_EQ(it->camera_id, "zcam");
  EXPECT_EQ(it->mac, "MAC1");
  EXPECT_EQ(it->type, StreamType::TIMELAPSE);
  ++it;
  const StreamStats& hq = *it;
  EXPECT_EQ(hq.camera_id, "cam");
  EXPECT_EQ(hq.mac, "MAC2");
  EXPECT_EQ(hq.channel, StreamChannel::HQ);
  EXPECT_EQ(hq.type, StreamType::ROTATING);
  EXPECT_EQ(hq.start, 10u);
  EXPECT_EQ(hq.end, 400u);
  EXPECT_EQ(hq.size, 4 * kTwoGiB);
  EXPECT_EQ(hq.locked_size, kTwoGiB);
  EXPECT_EQ(hq.continuous_start, 0u);
  EXPECT_FALSE(hq.dirty);
  ASSERT_EQ(hq.volumes.size(), 2u);
  const VolumeStats& srv = hq.volumes.at("/srv");
  EXPECT_EQ(srv.start, 50u);
  EXPECT_EQ(srv.end, 400u);
  EXPECT_EQ(srv.size, 3 * kTwoGiB);
  EXPECT_EQ(srv.locked_size, kTwoGiB);
  const VolumeStats& ssd = hq.volumes.at("/ssd");
  EXPECT_EQ(ssd.start, 10u);
  EXPECT_EQ(ssd.end, 20u);
  EXPECT_EQ(ssd.size, kTwoGiB);
  EXPECT_EQ(ssd.locked_size, 0u);
  ++it;
  EXPECT_EQ(it->channel, StreamChannel::LQ);
  EXPECT_EQ(it->size, kTwoGiB);

  // One camera only, in a schema without MACs: ordered by camera, channel, type.
  Db::GetSchemaInfo().recording_files_mac = false;
  std::list<StreamStats> one;
  ASSERT_EQ(db_->QueryStreamStats(one, 1073741824, {"/srv"}, "cam", ""), DbError::SUCCESS);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one.front().mac, "");
  EXPECT_EQ(one.front().channel, StreamChannel::HQ);
  EXPECT_EQ(one.front().size, 3221225472u);
  EXPECT_EQ(one.front().locked_size, 1073741824u);
  EXPECT_EQ(one.back().channel, StreamChannel::LQ);
}

TEST_F(DbStreamStatsTest, OldestStartOverallPerVolumeAndInBatch) {
  Insert(
      "('a', false, false, false, 'cam', 0, 'rotating', 'a.tzr', '/srv/d1', 0, 100, 150, 'M'),"
      "('b', false, false, false, 'cam', 0, 'rotating', 'b.tzr', '/srv/d2', 0, 50, 150, 'M'),"
      "('c', false, false, false, 'cam', 0, 'rotating', 'c.tzr', '/srv2/d1', 0, 10, 150, 'M'),"
      "('d', false, false, false, 'cam', 0, 'timelapse', 'd.tzr', '/srv/t', 0, 1, 150, 'M'),"
      "('e', true, false, false, 'cam', 0, 'rotating', 'e.tzr', '/srv/pool', 0, 2, 150, 'M')");
  uint64_t start = 99;
  ASSERT_EQ(db_->QueryStreamStatsStart("cam", StreamChannel::LQ, start, "", ""), DbError::SUCCESS);
  EXPECT_EQ(start, 0u);
  ASSERT_EQ(db_->QueryStreamStatsStart("cam", StreamChannel::HQ, start, "", "/srv"), DbError::SUCCESS);
  EXPECT_EQ(start, 2u) << "the single-start query does not look at the free flag";
  ASSERT_EQ(db_->QueryStreamStatsStart("cam", StreamChannel::HQ, start, "", "/srv2"), DbError::SUCCESS);
  EXPECT_EQ(start, 10u);

  std::map<std::string, uint64_t> starts{{"/srv", 70}, {"/srv2", 5}};
  ASSERT_EQ(db_->QueryStreamStatsStartBatch("cam", StreamChannel::HQ, {"/srv", "/srv2"}, starts, ""), DbError::SUCCESS);
  EXPECT_EQ(starts, (std::map<std::string, uint64_t>{{"/srv", 50}, {"/srv2", 5}}));
}

TEST_F(DbStreamStatsTest, FailedBatchStartEndsItsTransaction) {
  // A schema whose table lacks "free" makes the batch statement fail.
  test::ScratchDatabase scratch("vdk_dbstreamstats_nofree");
  AdminQuery("ALTER TABLE \"recordingFiles\" DROP COLUMN free", scratch.Name());
  AdminQuery(
      "INSERT INTO \"recordingFiles\" (id, locked, \"cameraId\", channel, type, file, folder, start, \"end\") "
      "VALUES ('a', false, 'cam', 0, 'rotating', 'a.tzr', '/srv/r', 40, 50)",
      scratch.Name());
  ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 1;
  auto pool = std::make_shared<ConnectionPool>(scratch.ConnString(), config, nullptr);
  auto db = std::make_shared<Db>(pool);

  std::map<std::string, uint64_t> starts;
  EXPECT_EQ(db->QueryStreamStatsStartBatch("cam", StreamChannel::HQ, {"/srv"}, starts, ""), DbError::QUERY_FAILED);
  EXPECT_TRUE(starts.empty());
  // The next statement of the same Db runs in a fresh transaction.
  uint64_t start = 0;
  EXPECT_EQ(db->QueryStreamStatsStart("cam", StreamChannel::HQ, start, "", "/srv"), DbError::SUCCESS);
  EXPECT_EQ(start, 40u);
}

struct ContinuousCase {
  const char* name;
  std::string rows;  // VALUES of the channel's files, empty for none
  uint64_t gap;
  uint64_t expected;
};

class DbContinuousStartTest : public DbStreamStatsTest, public ::testing::WithParamInterface<ContinuousCase> {};

TEST_P(DbContinuousStartTest, FindsWhereTheLatestRunBegins) {
  const ContinuousCase& c = GetParam();
  // Files of other streams and volumes never count.
  Insert(
      "('x1', false, false, false, 'cam', 2, 'rotating', 'x1.tzr', '/srv/r', 0, 1, 2, 'M'),"
      "('x2', false, false, false, 'cam', 0, 'rotating', 'x2.tzr', '/other/r', 0, 1, 2, 'M'),"
      "('x3', true, false, false, 'cam', 0, 'rotating', 'x3.tzr', '/srv/pool', 0, 1, 2, 'M')");
  if (!c.rows.empty()) Insert(c.rows);
  uint64_t continuous = 7;
  ASSERT_EQ(db_->QueryStreamContinuousStart("cam", StreamChannel::HQ, c.gap, {"/srv", "/ssd"}, continuous, ""),
            DbError::SUCCESS);
  EXPECT_EQ(continuous, c.expected);
}

const std::string kLockedThenUnlocked =
    "('l', false, true, false, 'cam', 0, 'rotating', 'l.tzr', '/srv/r', 0, 100000, 160000, 'M'),"
    "('u', false, false, false, 'cam', 0, 'rotating', 'u.tzr', '/ssd/r', 0, 200000, 300000, 'M')";

const std::vector<ContinuousCase> kContinuousCases = {
    {"GapWithinLimitJoinsThePreviousFile", kLockedThenUnlocked, 60000, 100000},
    {"GapTooLongStartsAtTheEdge", kLockedThenUnlocked, 20000, 200000},
    {"AllLockedGivesTheOldestStart",
     "('l', false, true, false, 'cam', 0, 'rotating', 'l.tzr', '/srv/r', 0, 100000, 160000, 'M'),"
     "('u', false, true, false, 'cam', 0, 'rotating', 'u.tzr', '/srv/r', 0, 200000, 300000, 'M')",
     60000, 100000},
    {"FirstFileUnlocked",
     "('u', false, false, false, 'cam', 0, 'rotating', 'u.tzr', '/srv/r', 0, 100000, 160000, 'M'),"
     "('v', false, false, false, 'cam', 0, 'rotating', 'v.tzr', '/srv/r', 0, 160000, 300000, 'M')",
     60000, 100000},
    {"NoFile", "", 60000, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DbContinuousStartTest, ::testing::ValuesIn(kContinuousCases),
                         [](const ::testing::TestParamInfo<ContinuousCase>& info) {
                           return std::string(info.param.name);
                         });

struct PlaybackCase {
  const char* name;
  uint64_t start;
  int64_t end;
  std::string direction;
  uint64_t limit;
  std::vector<int64_t> starts;  // of the files returned, in order
  bool is_last;
};

class DbPlaybacksTest : public DbStreamStatsTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(DbPlaybacksTest, ListsTheWindowAndTellsWhetherItIsTheLastPage) {
  const PlaybackCase& c = GetParam();
  // Ten files: [1000, 1999], [2000, 2999], ... [10000, 10999], and one of
  // another channel.
  AdminQuery(std::string(kColumns) +
             "SELECT 'f' || g, false, false, g = 10, 'cam', 0, 'rotating', g || '.tzr', '/srv/r', 0, g * 1000, "
             "g * 1000 + 999, 'M' FROM generate_series(1, 10) g");
  Insert("('o', false, false, false, 'cam', 2, 'rotating', 'o.tzr', '/srv/r', 0, 1000, 1999, 'M')");
  const StreamInfo stream("cam", StreamChannel::HQ, StreamType::ROTATING, "stream", "M");
  std::deque<PlaybackFile> files;
  bool is_last = !c.is_last;
  ASSERT_TRUE(db_->GetPlaybacks(stream, c.start, c.end, c.direction, is_last, files, c.limit));
  std::vector<int64_t> starts;
  for (const auto& f : files) starts.push_back(f.start);
  EXPECT_EQ(starts, c.starts);
  EXPECT_EQ(is_last, c.is_last);
}

const std::vector<PlaybackCase> kPlaybackCases = {
    {"OpenEndFullPage", 0, -1, "ASC", 10, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}, false},
    {"OpenEndShortPage", 0, -1, "ASC", 11, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}, true},
    {"OpenEndFromTheMiddle", 5500, -1, "ASC", 3, {5000, 6000, 7000}, false},
    {"OpenEndNewestFirst", 0, -1, "DESC", 2, {10000, 9000}, false},
    {"WindowNotReachedAscending", 0, 8000, "ASC", 3, {1000, 2000, 3000}, false},
    {"WindowReachedAscending", 0, 3500, "ASC", 3, {1000, 2000, 3000}, true},
    {"WindowNotReachedDescending", 0, 8000, "DESC", 3, {7000, 6000, 5000}, false},
    {"WindowReachedDescending", 0, 7500, "DESC", 3, {7000, 6000, 5000}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DbPlaybacksTest, ::testing::ValuesIn(kPlaybackCases),
                         [](const ::testing::TestParamInfo<PlaybackCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DbStreamStatsTest, PlaybacksRefuseAnyOtherDirection) {
  Insert("('a', false, false, true, 'cam', 0, 'rotating', 'a.tzr', '/srv/r', 0, 1000, 1999, 'M')");
  const StreamInfo stream("cam", StreamChannel::HQ, StreamType::ROTATING, "stream", "M");
  std::deque<PlaybackFile> files;
  bool is_last = false;
  EXPECT_FALSE(db_->GetPlaybacks(stream, 0, -1, "asc", is_last, files, 5));
  EXPECT_FALSE(db_->GetPlaybacks(stream, 0, -1, "ASC, \"id\"", is_last, files, 5));
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(db_->Commit()) << "a refused direction runs no statement";

  // Both directions on one connection, each with its own statement.
  ASSERT_TRUE(db_->GetPlaybacks(stream, 0, -1, "ASC", is_last, files, 5));
  ASSERT_TRUE(db_->GetPlaybacks(stream, 0, -1, "DESC", is_last, files, 5));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.back().path, "/srv/r/a.tzr");
  EXPECT_EQ(files.back().file_id, "a");
  EXPECT_EQ(files.back().end, 1999);
  EXPECT_TRUE(files.back().active);
  EXPECT_EQ(files.back().type, StreamType::UNDEFINED);
  EXPECT_EQ(files.back().channel, StreamChannel::INVALID);
}

}  // namespace
}  // namespace qv
