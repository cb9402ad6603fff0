// Database-layer helpers that need no server: connection-string masking and
// timeouts, stream keys, enum column conversions, the folder and retention
// helpers, and the pool's configuration rules (checked against a server
// that cannot be reached).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/connectionstring.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/dbconversions.h"
#include "qvcommon/db/streaminfo.h"
#include "support/logcapture.h"

namespace qv {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

class MaskConnectionStringTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(MaskConnectionStringTest, HidesEveryPassword) {
  EXPECT_EQ(MaskConnectionString(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MaskConnectionStringTest,
    ::testing::Values(
        TextCase{"host=/run/pg user=vdk password=secret dbname=db", "host=/run/pg user=vdk password=**** dbname=db"},
        TextCase{"password = 'se cr\\'et' host=h", "password = **** host=h"},
        TextCase{"PassWord=secret", "PassWord=****"},
        TextCase{"host=h application_name='password=x'", "host=h application_name='password=x'"},
        TextCase{"host=h user=vdk", "host=h user=vdk"},
        TextCase{"postgresql://vdk:secret@localhost:5433/db", "postgresql://vdk:****@localhost:5433/db"},
        TextCase{"postgres://vdk@localhost/db?password=secret&sslmode=disable",
                 "postgres://vdk@localhost/db?password=****&sslmode=disable"},
        TextCase{"postgresql://u:p1@h/db?connect_timeout=5&PASSWORD=p2", "postgresql://u:****@h/db?connect_timeout=5&PASSWORD=****"},
        TextCase{"postgresql://h/db", "postgresql://h/db"}));

class AddConnectTimeoutTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AddConnectTimeoutTest, AppendsFiveSecondsInTheStringsOwnForm) {
  EXPECT_EQ(AddConnectTimeout(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddConnectTimeoutTest,
    ::testing::Values(TextCase{"host=/run/pg user=x", "host=/run/pg user=x connect_timeout=5"},
                      TextCase{"", "connect_timeout=5"},
                      TextCase{"postgresql://h/db", "postgresql://h/db?connect_timeout=5"},
                      TextCase{"postgres://h/db?sslmode=disable", "postgres://h/db?sslmode=disable&connect_timeout=5"},
                      TextCase{"host=h connect_timeout=2", "host=h connect_timeout=2"},
                      TextCase{"postgresql://h/db?connect_timeout=9", "postgresql://h/db?connect_timeout=9"}));

TEST(StreamInfoTest, KeyNamesMacChannelAndTypeLetter) {
  struct Case {
    std::string mac;
    StreamChannel channel;
    StreamType type;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"AABBCCDDEEFF", StreamChannel::LQ, StreamType::TIMELAPSE, "AABBCCDDEEFF-2-t"},
      {"AABBCCDDEEFF", StreamChannel::HQ, StreamType::SAVED_THUMBNAILS, "savedsnapshots"},
      {"AABBCCDDEEFF", StreamChannel::AQ, StreamType::UNDEFINED, "AABBCCDDEEFF-1-u"},
      {"", StreamChannel::HQ, StreamType::ROTATING, "-0-r"},
  };
  for (const auto& c : cases) {
    const StreamInfo stream("cam", c.channel, c.type, "name", c.mac);
    EXPECT_EQ(stream.key, c.key);
    EXPECT_EQ(stream.codec, 0x56554E4B00000000ULL);
  }
}

TEST(DbConversionsTest, ChannelAndTypeColumnValues) {
  EXPECT_EQ(StreamChannelFromInt(3), StreamChannel::PACKAGE);
  EXPECT_EQ(StreamChannelFromInt(4), StreamChannel::INVALID);
  EXPECT_EQ(StreamChannelFromInt(-1), StreamChannel::INVALID);
  EXPECT_EQ(StreamChannelToInt(StreamChannel::LQ), 2);
  EXPECT_EQ(StreamChannelToInt(StreamChannel::INVALID), -1);
  EXPECT_EQ(ParseStreamType("savedthumbnails"), StreamType::SAVED_THUMBNAILS);
  EXPECT_EQ(ParseStreamType("Rotating"), StreamType::UNDEFINED);
  EXPECT_EQ(StreamTypeName(StreamType::THUMBNAILS), "thumbnails");
  EXPECT_EQ(StreamTypeName(static_cast<StreamType>(9)), "undefined");
}

TEST(DbConversionsTest, RecordingModeTextsBareOrQuoted) {
  EXPECT_EQ(ParseRecordingMode("always"), RecordingMode::ALWAYS);
  EXPECT_EQ(ParseRecordingMode("\"always\""), RecordingMode::ALWAYS);
  EXPECT_EQ(ParseRecordingMode("Always"), RecordingMode::UNKNOWN);
  EXPECT_EQ(ParseRecordingMode("\"smartDetect\""), RecordingMode::DETECTIONS);
  EXPECT_EQ(ParseRecordingMode("motion"), RecordingMode::DETECTIONS);
  EXPECT_EQ(ParseRecordingMode("never"), RecordingMode::NEVER);
  EXPECT_EQ(ParseRecordingMode("schedule"), RecordingMode::SCHEDULE);
  EXPECT_EQ(ParseRecordingMode("adaptive"), RecordingMode::ADAPTIVE);
  EXPECT_EQ(ParseRecordingMode("\""), RecordingMode::UNKNOWN);
}

TEST(DbHelpersTest, FoldersRetentionAndPartitionDays) {
  EXPECT_EQ(Db::WithTrailingSlash(""), "");
  EXPECT_EQ(Db::WithTrailingSlash("/srv/"), "/srv/");
  EXPECT_EQ(Db::WithTrailingSlash("/srv"), "/srv/");
  EXPECT_EQ(Db::FindVolumeOfFolder("/srv/video/2024", {"/srv", "/ssd1"}), "/srv");
  EXPECT_EQ(Db::FindVolumeOfFolder("/srvx/a", {"/srv", "/ssd1"}), "");
  EXPECT_EQ(Db::FindVolumeOfFolder("/srv", {"/srv"}), "");
  EXPECT_EQ(Db::FindVolumeOfFolder("/srv/ab/x", {"/srv/a", "/srv/ab"}), "/srv/ab");
  EXPECT_EQ(Db::ClampRetentionMs(-5), -1);
  EXPECT_EQ(Db::ClampRetentionMs(0), 0);
  EXPECT_EQ(Db::ClampRetentionMs(86313600001), 86313600000);
  EXPECT_EQ(Db::SnapshotPartitionStart(86400000ULL * 3 + 5), 86400000ULL * 3);
  EXPECT_EQ(Db::ErrorToString(DbError::UNEXPECTED_ROW_COUNT), "Unexpected number of rows affected");
  EXPECT_EQ(Db::ErrorToString(DbError::NO_PARTITION), "Unrecognized error code");
  EXPECT_EQ(Db::ErrorToString(DbError::TABLE_NOT_FOUND), "Table not found");
}

TEST(DbHelpersTest, DbWithoutPoolFailsEveryStatementAsConnectionFailure) {
  Db db(nullptr);
  EXPECT_FALSE(db.Connect());
  EXPECT_FALSE(db.IsConnected());
  bool active = true;
  EXPECT_EQ(db.IsFileActive("f", active, ""), DbError::CONNECTION_FAILED);
  EXPECT_FALSE(active);
  EXPECT_FALSE(db.MakeFileInactive("f", ""));
  EXPECT_FALSE(db.Commit());
  EXPECT_FALSE(db.Abort());
}

// A server that cannot be reached: the socket directory does not exist.
const char* kUnreachable = "host=/nonexistent/kwel-db-test port=1 user=vdk connect_timeout=1";

struct ConfigCase {
  ConnectionPool::Config given;
  uint64_t min_size;
  uint64_t max_size;
  double target;
};

TEST(ConnectionPoolConfigTest, SizesAreClampedIntoOrder) {
  test::InstallLogCapture();
  ConnectionPool::Config zero;
  zero.min_size = 0;
  zero.max_size = 0;
  zero.target_pool_size = 0;
  ConnectionPool::Config too_big;
  too_big.target_pool_size = 20;
  ConnectionPool::Config too_small;
  too_small.target_pool_size = 0.5;
  const std::vector<ConfigCase> cases = {{zero, 1, 1, 1.0}, {too_big, 2, 10, 10.0}, {too_small, 2, 10, 2.0}};
  for (const auto& c : cases) {
    ConnectionPool pool(kUnreachable, c.given, nullptr);
    const auto effective = pool.GetConfig();
    EXPECT_EQ(effective.min_size, c.min_size);
    EXPECT_EQ(effective.max_size, c.max_size);
    EXPECT_DOUBLE_EQ(effective.target_pool_size, c.target);
    EXPECT_FALSE(pool.HasConnections());
  }
  const ConnectionPool sized(kUnreachable, 5, nullptr);
  EXPECT_EQ(const_cast<ConnectionPool&>(sized).GetConfig().min_size, 2u);
}

TEST(ConnectionPoolConfigTest, UnreachableServerFailsConnectAndLogsTheAttempt) {
  test::InstallLogCapture();
  test::ClearCapturedLines();
  ConnectionPool pool(kUnreachable, ConnectionPool::Config{}, nullptr);
  EXPECT_FALSE(pool.Connect());
  EXPECT_GE(test::CountCapturedLines("ConnectionPool::TryAddConnection pool_id=" + std::to_string(pool.GetPoolId()) +
                                     " FAILED! "),
            1u);
  EXPECT_EQ(test::CountCapturedLines("Connect pool_id=" + std::to_string(pool.GetPoolId()) + " Connection attempt failed"),
            2u);  // once from the constructor, once from the call above
}

TEST(ConnectionPoolConfigTest, ConstructorLineMasksPasswords) {
  test::InstallLogCapture();
  const std::vector<TextCase> cases = {
      {std::string(kUnreachable) + " password=topsecret", "password=****"},
      {"postgresql://vdk:topsecret@/db?host=/nonexistent/kwel-db-test&connect_timeout=1&password=topsecret",
       "postgresql://vdk:****@/db?host=/nonexistent/kwel-db-test&connect_timeout=1&password=****"},
  };
  for (const auto& c : cases) {
    test::ClearCapturedLines();
    ConnectionPool pool(c.input, ConnectionPool::Config{}, nullptr);
    const std::string head = "#-> ConnectionPool::ConnectionPool pool_id=" + std::to_string(pool.GetPoolId()) + " conn_str=";
    ASSERT_EQ(test::CountCapturedLines(head), 1u);
    EXPECT_EQ(test::CountCapturedLines(c.expected), 1u);
    EXPECT_EQ(test::CountCapturedLines("topsecret"), 0u);
  }
}

TEST(ConnectionPoolConfigTest, TraceLinesNeedTheEnvironmentSwitch) {
  test::InstallLogCapture();
  for (bool traced : {false, true}) {
    if (traced) {
      setenv("QV_DB_POOL_TRACE", "", 1);  // any value, even an empty one
    } else {
      unsetenv("QV_DB_POOL_TRACE");
    }
    test::ClearCapturedLines();
    ConnectionPool pool(kUnreachable, ConnectionPool::Config{}, nullptr);
    EXPECT_EQ(test::CountCapturedLines("#-> ConnectionPool::TryAddConnection pool_id=" + std::to_string(pool.GetPoolId()) +
                                       " trying to add connection"),
              traced ? 1u : 0u);
  }
  unsetenv("QV_DB_POOL_TRACE");
}

TEST(ConnectionPoolConfigTest, MetricsAndConfigTexts) {
  ConnectionPool::Metrics metrics;
  metrics.total = 3;
  metrics.idle = 1;
  metrics.active = 2;
  metrics.waiting = 4;
  metrics.avg_wait = 12.5;
  EXPECT_EQ(ConnectionPool::MetricsToString(metrics), "pool=3, idle=1, active=2, waiting=4, avg=12.500000ms");
  EXPECT_EQ(ConnectionPool::ConfigToString(ConnectionPool::Config{}),
            "min_size=2, max_size=10, target_pool_size=2.000000, target_wait_time=50, max_wait_time=1000, "
            "optimize_interval=10000, scale_down_factor=0.950000");
}

}  // namespace
}  // namespace qv
