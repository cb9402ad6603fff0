// The housekeeper as observer of the real connection pool on the test
// database: losing every connection and getting the first one back.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "qvcommon/db/connectionpool.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/recordingdispatcher.h"
#include "support/testdatabase.h"
#include "support/teststorage.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;

constexpr char kRole[] = "hk_observer_test";

class HousekeeperDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    test::AdminValue(std::string("DROP ROLE IF EXISTS ") + kRole);
    test::AdminValue(std::string("CREATE ROLE ") + kRole + " LOGIN");
    // Reads the server's data directory, as the recorder's role may.
    test::AdminValue(std::string("GRANT pg_read_all_settings TO ") + kRole);
    root_ = std::make_unique<test::StorageTestRoot>();
    // The pool's one connection is the test's to take.
    HousekeeperTestPeer::HoldStartup(true);
  }
  void TearDown() override {
    HousekeeperTestPeer::HoldStartup(false);
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    root_.reset();
    test::AdminValue(std::string("DROP ROLE IF EXISTS ") + kRole);
  }
  std::unique_ptr<test::StorageTestRoot> root_;
};

TEST_F(HousekeeperDbTest, LostAndRegainedConnectionsAreReportedOnTheLoop) {
  ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 1;
  config.target_pool_size = 1;
  auto pool = std::make_shared<ConnectionPool>(test::WithUser(test::TestConnString(), kRole), config, nullptr);
  RecordingService::GetInstance()->SetRuntimeObjects(nullptr, pool);
  vdktest::RecordingDispatcher dispatcher;
  {
    Housekeeper hk(&dispatcher);
    HousekeeperTestPeer::SetParentInit(hk, [] { return false; });
    hk.Start();
    ASSERT_TRUE(dispatcher.WaitFor("SendStateChange(STARTING)"));

    // The role may no longer log in and its sessions end: the pool has
    // nothing left after it drops the broken one.
    auto only = pool->GetConnection();
    ASSERT_TRUE(only);
    test::AdminValue(std::string("ALTER ROLE ") + kRole + " NOLOGIN");
    test::AdminValue(std::string("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '") +
                     kRole + "'");
    pool->ReportBrokenConnection(only, std::runtime_error("terminated"));
    ASSERT_TRUE(test::WaitForCapturedLine("All connections lost, data_dir=", 30s));
    EXPECT_EQ(test::CountCapturedLinesInCategory("Housekeeper::DoOnAllConnectionsLost All connections lost, data_dir=",
                                                 1),
              1u);

    test::AdminValue(std::string("ALTER ROLE ") + kRole + " LOGIN");
    EXPECT_TRUE(pool->Connect());
    ASSERT_TRUE(test::WaitForCapturedLine("First connection acquired", 30s));
    // Its start-up is held, so this is the first read of the server's data
    // directory: never a restart.
    EXPECT_TRUE(test::WaitForCapturedLine("Connected first time to data_dir=", 30s));
    EXPECT_EQ(test::CountCapturedLines("data_dir changed"), 0u);
    hk.Stop();
    hk.Join();
  }
  // Unregistered at the end of Run: the pool no longer reaches it.
  test::ClearCapturedLines();
  auto again = pool->GetConnection();
  ASSERT_TRUE(again);
  test::AdminValue(std::string("ALTER ROLE ") + kRole + " NOLOGIN");
  pool->ReportBrokenConnection(again, std::runtime_error("gone"));
  EXPECT_FALSE(pool->HasConnections());
  EXPECT_EQ(test::CountCapturedLines("All connections lost"), 0u);
}

}  // namespace
}  // namespace qv::vdk
