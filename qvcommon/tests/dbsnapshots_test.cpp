// Snapshot statements of qv::Db against the real PostgreSQL server: inserts
// into day and camera partitions created on demand, the savepoint that keeps
// the caller's earlier work when an insert or a lookup fails, partition
// names only from camera MACs, concurrent creation of one day, search,
// removal, moves of saved copies, the thumbnail file of a time, and the
// clean-up of old partitions.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "db/dbstatement.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {

// Statements in a Db's own session and unit of work.
class DbTestPeer {
 public:
  static std::string Value(Db& db, const std::string& sql) {
    return db.ExecUnprepared(sql, DbParams(), "TestValue", "")[0][0].c_str();
  }
  static void Exec(Db& db, const std::string& sql) { db.ExecUnprepared(sql, DbParams(), "TestExec", ""); }
};

namespace {

constexpr uint64_t kDay = 86400000;
constexpr uint64_t kD = 1700006400000;  // start of a UTC day
const std::string kMac = "AABBCCDDEEFF";
const std::string kDs = std::to_string(kD);

std::string Partitions() {
  return test::AdminValue(
      "SELECT coalesce(string_agg(relname, ',' ORDER BY relname), '') FROM pg_class WHERE relname LIKE 'snapshots\\_%' "
      "AND relkind IN ('r', 'p')");
}

// "tsId:mac:tsIdSaved:fileId@partition" of every row, ordered.
std::string Rows() {
  return test::AdminValue(
      "SELECT coalesce(string_agg(\"tsId\" || ':' || mac || ':' || coalesce(\"tsIdSaved\"::text, '-') || ':' || "
      "\"fileId\" || '@' || tableoid::regclass::text, ',' ORDER BY \"tsId\", mac, \"tsIdSaved\"), '') FROM snapshots");
}

class DbSnapshotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 4;
    config.target_pool_size = 1;
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    test::ResetTestDatabase();
    db_ = std::make_unique<Db>(pool_);
    ASSERT_TRUE(db_->ValidateSchema());
    ASSERT_TRUE(Db::GetSchemaInfo().snapshots_table);
    test::ClearCapturedLines();
  }
  void TearDown() override {
    db_.reset();
    Db::GetSchemaInfo() = DbSchemaInfo{};
    if (HasFailure()) {
      for (const auto& line : test::CapturedLines()) {
        if (line.find("Db::") != std::string::npos) std::cerr << line << "\n";
      }
    }
  }

  void Add(const std::string& mac, uint64_t ts_id, std::optional<uint64_t> saved_key, const std::string& file_id) {
    ASSERT_EQ(db_->AddSnapshot(mac, ts_id, saved_key, file_id), DbError::SUCCESS);
    ASSERT_TRUE(db_->Commit());
  }

  static std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Db> db_;
};

std::shared_ptr<ConnectionPool> DbSnapshotsTest::pool_;

TEST_F(DbSnapshotsTest, InsertsCreateTheDayAndCameraPartitionsOnDemand) {
  Add(kMac, kD + 1000, std::nullopt, "f1");
  EXPECT_EQ(Partitions(), "snapshots_" + kDs + ",snapshots_" + kMac + "_" + kDs);
  EXPECT_EQ(test::AdminValue("SELECT string_agg(DISTINCT tableowner, ',') FROM pg_tables WHERE tablename LIKE "
                             "'snapshots\\_%'"),
            "vdk");
  // A saved copy goes to the day's saved partition, under the MAC "saved".
  Add(kMac, kD + 2000, 77, "s1");
  // The first millisecond of the next day belongs to the next day.
  Add(kMac, kD + kDay, std::nullopt, "f2");
  const std::string next = std::to_string(kD + kDay);
  EXPECT_EQ(Rows(), std::to_string(kD + 1000) + ":" + kMac + ":-:f1@\"snapshots_" + kMac + "_" + kDs + "\"," +
                        std::to_string(kD + 2000) + ":saved:77:s1@snapshots_saved_" + kDs + "," + next + ":" + kMac +
                        ":-:f2@\"snapshots_" + kMac + "_" + next + "\"");
}

TEST_F(DbSnapshotsTest, FailedInsertAndLookupKeepTheEarlierWorkOfTheUnit) {
  Add(kMac, kD + 1000, std::nullopt, "f1");
  const std::string pending = "SELECT count(*) FROM snapshots WHERE \"tsId\" = " + std::to_string(kD + 2000);

  // Pending in the unit of work: a row of an existing partition.
  ASSERT_EQ(db_->AddSnapshot(kMac, kD + 2000, std::nullopt, "f2"), DbError::SUCCESS);
  // An insert that no partition takes, and lookups of partitions that do
  // not exist, roll back only their savepoints.
  EXPECT_EQ(db_->TryAddSnapshot(kMac, kD + kDay + 5, std::nullopt, "f3"), DbError::NO_PARTITION);
  uint64_t key = 0;
  std::string file_id;
  EXPECT_EQ(db_->SearchSnapshot("AABBCCDDEE00", kD + 1000, key, file_id), DbError::TABLE_NOT_FOUND);
  EXPECT_EQ(DbTestPeer::Value(*db_, pending), "1");
  // Nothing was committed on the way: the unit can still be thrown away.
  ASSERT_TRUE(db_->Abort());
  EXPECT_EQ(test::AdminValue(pending), "0");

  // Creating the partitions that an insert needs commits the earlier work
  // with them instead of discarding it.
  ASSERT_EQ(db_->AddSnapshot(kMac, kD + 2000, std::nullopt, "f2"), DbError::SUCCESS);
  ASSERT_EQ(db_->AddSnapshot(kMac, kD + kDay + 5, std::nullopt, "f3"), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(test::AdminValue("SELECT string_agg(\"fileId\", ',' ORDER BY \"tsId\") FROM snapshots"), "f1,f2,f3");
}

TEST_F(DbSnapshotsTest, PartitionNamesOnlyFromCameraMacsAndWithinTheIdentifierLimit) {
  const std::vector<std::string> refused = {
      "AA:BB:CC:DD:EE:FF",
      "x\"; DROP TABLE snapshots; --",
      "AABBCCDDEEFF-" + std::string(40, '1'),  // the name would pass 63 bytes
  };
  for (const auto& mac : refused) {
    EXPECT_EQ(db_->AddSnapshot(mac, kD, std::nullopt, "f1"), DbError::QUERY_FAILED) << mac;
    EXPECT_EQ(db_->EnsureSnapshotPartition(mac, kD), DbError::QUERY_FAILED) << mac;
    db_->Abort();
  }
  EXPECT_EQ(Partitions(), "");
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM snapshots"), "0");  // the table is still there

  // A camera MAC with a suffix keeps its case in the quoted name.
  Add("AABBCCDDEEFF-2", kD, std::nullopt, "f1");
  EXPECT_EQ(Partitions(), "snapshots_" + kDs + ",snapshots_AABBCCDDEEFF-2_" + kDs);
}

TEST_F(DbSnapshotsTest, TwoThreadsCreatingTheSameDayBothSucceed) {
  // A row lock held on the table keeps both creations waiting until it
  // goes, after each has found the day's partition missing.
  Db holder(pool_);
  DbTestPeer::Exec(holder, "LOCK TABLE snapshots IN ROW EXCLUSIVE MODE");
  auto create = [](const std::string& mac) {
    Db db(pool_);
    return db.EnsureSnapshotPartition(mac, kD + 10);
  };
  auto first = std::async(std::launch::async, create, "AABBCCDDEE01");
  auto second = std::async(std::launch::async, create, "AABBCCDDEE02");
  test::AdminQuery(
      "DO $$ BEGIN FOR i IN 1..6000 LOOP EXIT WHEN (SELECT count(*) FROM pg_locks WHERE relation = "
      "'snapshots'::regclass AND NOT granted) = 2; PERFORM pg_sleep(0.01); END LOOP; END $$");
  ASSERT_TRUE(holder.Commit());
  EXPECT_EQ(first.get(), DbError::SUCCESS);
  EXPECT_EQ(second.get(), DbError::SUCCESS);
  EXPECT_EQ(Partitions(), "snapshots_" + kDs + ",snapshots_AABBCCDDEE01_" + kDs + ",snapshots_AABBCCDDEE02_" + kDs);
  EXPECT_EQ(test::CountCapturedLines("Partition created concurrently, retrying"), 1u);
}

TEST_F(DbSnapshotsTest, SearchLooksInTheCameraPartitionThenInTheSavedOne) {
  const uint64_t own = kD + 100;
  const uint64_t saved_only = kD + 200;
  const uint64_t null_key = kD + 300;
  Add(kMac, own, std::nullopt, "thumbs");
  Add(kMac, saved_only, 5, "s5");
  Add(kMac, saved_only, 3, "s3");
  test::AdminQuery("INSERT INTO snapshots VALUES (" + std::to_string(saved_only) + ", 'saved', NULL, 'snull'), (" +
                   std::to_string(null_key) + ", 'saved', NULL, 'n')");

  struct Case {
    std::string mac;
    uint64_t ts_id;
    DbError result;
    uint64_t key;
    std::string file_id;
  };
  const std::vector<Case> cases = {
      {kMac, own, DbError::SUCCESS, own, "thumbs"},
      // Smallest saved key first, NULL keys last.
      {kMac, saved_only, DbError::SUCCESS, 3, "s3"},
      {"saved", saved_only, DbError::SUCCESS, 3, "s3"},
      {"AABBCCDDEE00", saved_only, DbError::SUCCESS, 3, "s3"},       // no partition of its own
      {"AA:BB:CC:DD:EE:FF", saved_only, DbError::SUCCESS, 3, "s3"},  // no partition name from it
      {"saved", null_key, DbError::SUCCESS, null_key, "n"},
      {"saved", own, DbError::UNEXPECTED_ROW_COUNT, 0, ""},
      {kMac, kD + 10 * kDay, DbError::TABLE_NOT_FOUND, 0, ""},
  };
  for (const auto& c : cases) {
    uint64_t key = 0;
    std::string file_id;
    EXPECT_EQ(db_->SearchSnapshot(c.mac, c.ts_id, key, file_id), c.result) << c.mac << " " << c.ts_id;
    EXPECT_EQ(key, c.key) << c.mac << " " << c.ts_id;
    EXPECT_EQ(file_id, c.file_id) << c.mac << " " << c.ts_id;
  }
  EXPECT_TRUE(db_->Commit());  // every failed lookup left the transaction usable
}

TEST_F(DbSnapshotsTest, RemovalRecordsEveryDeletedRowForCleanUp) {
  const uint64_t t = kD + 100;
  Add(kMac, t, std::nullopt, "thumbs");
  Add(kMac, t, 42, "savedfile");
  std::map<std::string, uint64_t> files = {{"earlier", 1}};
  ASSERT_EQ(db_->RemoveSnapshot(kMac, t, files), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(files, (std::map<std::string, uint64_t>{{"earlier", 1}, {"thumbs", t}, {"savedfile", 42}}));
  EXPECT_EQ(Rows(), "");
  test::ClearCapturedLines();
  EXPECT_EQ(db_->RemoveSnapshot(kMac, t, files), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(test::CountCapturedLines("RemoveSnapshot"), 0u);

  Add(kMac, t + 1, 9, "sf");
  uint64_t key = 0;
  std::string file_id;
  ASSERT_EQ(db_->RemoveSavedSnapshot(kMac, t + 1, key, file_id), DbError::SUCCESS);
  EXPECT_EQ(key, 9u);
  EXPECT_EQ(file_id, "sf");
  EXPECT_EQ(db_->RemoveSavedSnapshot(kMac, t + 1, key, file_id), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(test::CountCapturedLines("Could not remove saved snapshot: mac=" + kMac + " tsid=" + std::to_string(t + 1) +
                                     " result size=0"),
            1u);
  db_->Commit();
}

TEST_F(DbSnapshotsTest, IntervalRemovalAndMoveOfSavedCopies) {
  for (uint64_t offset : {100, 200, 300}) {
    Add(kMac, kD + offset, std::nullopt, "fA");
  }
  Add(kMac, kD + 400, std::nullopt, "fB");
  for (uint64_t saved_key : {10, 20, 30}) {
    Add(kMac, kD + 500 + saved_key, saved_key, "s1");
  }
  // End excluded; other files untouched.
  ASSERT_EQ(db_->RemoveSnapshotInterval("fA", kD + 100, kD + 300), DbError::SUCCESS);
  // Both bounds included; only saved copies have a key to move by.
  ASSERT_EQ(db_->SetNewFileIdForSnapshots("s2", 10, 20), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(test::AdminValue("SELECT string_agg((\"tsId\" - " + kDs + ") || ':' || \"fileId\", ',' ORDER BY "
                             "\"tsId\") FROM snapshots"),
            "300:fA,400:fB,510:s2,520:s2,530:s1");
}

TEST_F(DbSnapshotsTest, OldPartitionsAreListedDetachedAndDropped) {
  const uint64_t old_day = kD - 3 * kDay;
  const uint64_t yesterday = kD - kDay;
  Add(kMac, old_day + 1, std::nullopt, "f");
  Add(kMac, old_day + 2, 7, "s");
  Add("AABBCCDDEE01", old_day + 3, std::nullopt, "g");
  Add(kMac, yesterday + 1, std::nullopt, "f");
  Add(kMac, kD + 1, std::nullopt, "f");
  const std::string old_name = "snapshots_" + std::to_string(old_day);
  const std::string old_camera = "snapshots_" + kMac + "_" + std::to_string(old_day);

  std::list<SnapshotPartitionInfo> days;
  ASSERT_EQ(db_->QuerySnapshot1LvlPartitionsToDrop(kD, days), DbError::SUCCESS);
  std::map<std::string, uint64_t> listed;
  for (const auto& p : days) listed[p.partition_name] = p.start_ts;
  EXPECT_EQ(listed, (std::map<std::string, uint64_t>{{old_name, old_day},
                                                     {"snapshots_" + std::to_string(yesterday), yesterday}}));

  // Only partitions whose day ended a full day before the cut-off; never
  // the saved ones, never another camera's.
  std::list<SnapshotPartitionInfo> cameras;
  ASSERT_EQ(db_->QuerySnapshotPartitionsToDrop(kMac, kD, cameras), DbError::SUCCESS);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras.front().partition_name, old_camera);
  EXPECT_EQ(cameras.front().start_ts, old_day);

  ASSERT_EQ(db_->DropSnapshotPartition(old_name, old_camera), DbError::SUCCESS);
  bool empty = true;
  ASSERT_EQ(db_->CheckIfTableIsEmpty(old_name, empty), DbError::SUCCESS);
  EXPECT_FALSE(empty);  // the saved copy and the other camera are still there
  ASSERT_EQ(db_->DropSnapshotPartition("snapshots", old_name), DbError::SUCCESS);
  ASSERT_TRUE(db_->Commit());
  const std::string y = std::to_string(yesterday);
  EXPECT_EQ(Partitions(), "snapshots_" + y + ",snapshots_" + kDs + ",snapshots_" + kMac + "_" + y + ",snapshots_" +
                              kMac + "_" + kDs);
  EXPECT_EQ(test::AdminValue("SELECT count(*) FROM snapshots"), "2");

  EXPECT_EQ(db_->DropSnapshotPartition("snapshots", "snapshots_" + std::string(60, '1')), DbError::QUERY_FAILED);
}

class FindSnapshotFileTest : public DbSnapshotsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FindSnapshotFileTest, FindsTheThumbnailsFileOfATime) {
  Db::GetSchemaInfo().recording_files_mac = GetParam();
  test::AdminQuery("INSERT INTO cameras (id, mac) VALUES ('cam1', '" + kMac + "')");
  test::AdminQuery(
      "INSERT INTO \"recordingFiles\" (id, free, locked, active, \"cameraId\", mac, channel, type, file, folder, "
      "size, start, \"end\") VALUES "
      "('t1', false, false, false, 'cam1', '" + kMac + "', 2, 'thumbnails', 't1.tzr', '/srv/v/thumbs', 1, 1000, 2000), "
      "('t2', false, false, false, 'cam1', '" + kMac + "', 2, 'thumbnails', 't2.tzr', '/srv/v/thumbs', 1, 3000, 4000), "
      "('r1', false, false, false, 'cam1', '" + kMac + "', 2, 'rotating', 'r1.tzr', '/srv/v/rot', 1, 0, 9000)");
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {1500, "/srv/v/thumbs/t1.tzr"}, {3000, "/srv/v/thumbs/t2.tzr"},
      {9000, "/srv/v/thumbs/t2.tzr"},  // after the newest file's end
      {2500, ""}, {500, ""}};
  for (const auto& [time, expected] : cases) {
    std::string path;
    EXPECT_EQ(db_->FindSnapshotFile(kMac, time, path),
              expected.empty() ? DbError::UNEXPECTED_ROW_COUNT : DbError::SUCCESS)
        << time;
    EXPECT_EQ(path, expected) << time;
  }
  std::string path;
  EXPECT_EQ(db_->FindSnapshotFile("AABBCCDDEE00", 3000, path), DbError::UNEXPECTED_ROW_COUNT);
  db_->Commit();
}

INSTANTIATE_TEST_SUITE_P(Variant, FindSnapshotFileTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ByMac" : "ByCameraId"; });

TEST_F(DbSnapshotsTest, WithoutTheSnapshotsTableNothingIsTouched) {
  Db::GetSchemaInfo().snapshots_table = false;
  uint64_t key = 0;
  std::string file_id;
  std::map<std::string, uint64_t> files;
  std::list<SnapshotPartitionInfo> partitions;
  EXPECT_EQ(db_->AddSnapshot(kMac, kD, std::nullopt, "f"), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->TryAddSnapshot(kMac, kD, std::nullopt, "f"), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->SearchSnapshot(kMac, kD, key, file_id), DbError::TABLE_NOT_FOUND);
  EXPECT_EQ(db_->RemoveSnapshot(kMac, kD, files), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->RemoveSavedSnapshot(kMac, kD, key, file_id), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->RemoveSnapshotInterval("f", 0, kD), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->SetNewFileIdForSnapshots("f", 0, 1), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->QuerySnapshot1LvlPartitionsToDrop(kD, partitions), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->QuerySnapshotPartitionsToDrop(kMac, kD, partitions), DbError::QUERY_FAILED);
  EXPECT_EQ(db_->DropSnapshotPartition("snapshots", "snapshots_1"), DbError::QUERY_FAILED);
  EXPECT_FALSE(db_->Commit());  // no transaction was opened
}

}  // namespace
}  // namespace qv
