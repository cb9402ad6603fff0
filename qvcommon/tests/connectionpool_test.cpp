// The connection pool, its connections and transactions against the real
// PostgreSQL server of the test fixture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/timemanager.h"
#include "db/connection.h"
#include "db/transaction.h"
#include "qvcommon/db/connectionpool.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {

// Reaches the pool's internal steps: recorded waits, the optimisation
// clock and the connection maps.
class ConnectionPoolTestPeer {
 public:
  static void RecordWaitTime(ConnectionPool& pool, int64_t millis) {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    pool.RecordWaitTime(millis);
  }
  static std::vector<int64_t> WaitHistory(ConnectionPool& pool) {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    return {pool.wait_history_.begin(), pool.wait_history_.end()};
  }
  static void SetTarget(ConnectionPool& pool, double target) {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    pool.config_.target_pool_size = target;
  }
  static std::vector<uint32_t> AllIds(ConnectionPool& pool) {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    std::vector<uint32_t> ids;
    for (const auto& entry : pool.all_) ids.push_back(entry.first);
    return ids;
  }
  static std::shared_ptr<Connection> Idle(ConnectionPool& pool, size_t index) {
    std::lock_guard<std::mutex> lock(pool.mutex_);
    auto it = pool.idle_.begin();
    std::advance(it, index);
    return it->second;
  }
};

namespace {

int BackendPid(Connection& connection) { return connection.GetPqxxConnection()->backendpid(); }

ConnectionPool::Config MakeConfig(uint64_t min_size, uint64_t max_size, double target) {
  ConnectionPool::Config config;
  config.min_size = min_size;
  config.max_size = max_size;
  config.target_pool_size = target;
  config.optimize_interval = 10000;
  return config;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    // The optimisation clock stands still unless a test moves it.
    now_ms_ = GetTimeMillis();
    SetTime(now_ms_ * 1000000, true);
  }
  void TearDown() override { SetTime(0, false); }

  void AdvanceClock(int64_t millis) {
    now_ms_ += millis;
    SetTime(now_ms_ * 1000000, true);
  }

  std::shared_ptr<ConnectionPool> MakePool(const ConnectionPool::Config& config,
                                           ConnectionPool::Observer* observer = nullptr) {
    return std::make_shared<ConnectionPool>(test::TestConnString(), config, observer);
  }

  int64_t now_ms_ = 0;
};

TEST_F(ConnectionPoolTest, OpensTargetAndLendsLowestIdFirst) {
  auto pool = MakePool(MakeConfig(2, 4, 2.85));
  EXPECT_EQ(pool->GetMetrics().total, 3u);  // a fractional target opens the next whole number
  const auto ids = ConnectionPoolTestPeer::AllIds(*pool);
  auto first = pool->GetConnection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetId(), ids[0]);
  auto second = pool->GetConnection();
  EXPECT_EQ(second->GetId(), ids[1]);
  EXPECT_EQ(pool->GetMetrics().idle, 1u);
  EXPECT_EQ(pool->GetMetrics().active, 2u);
  pool->ReleaseConnection(first);
  pool->ReleaseConnection(second);  // above the target of 2.85 with min_size idle: closed
  EXPECT_EQ(pool->GetMetrics().total, 2u);
  EXPECT_EQ(pool->GetMetrics().idle, 2u);
  EXPECT_EQ(test::CountCapturedLines("<-# ConnectionPool::GetConnection pool_id=" + std::to_string(pool->GetPoolId()) +
                                     " connection=" + std::to_string(ids[0]) + " OK. wait_time="),
            1u);
}

TEST_F(ConnectionPoolTest, FailedOpenUsesUpAnIdButIsNotCounted) {
  auto pool = MakePool(MakeConfig(1, 1, 1));
  const int64_t count = Connection::GetCount();
  const uint32_t before = ConnectionPoolTestPeer::AllIds(*pool)[0];
  EXPECT_ANY_THROW(Connection(test::WithUser(test::TestConnString(), "no_such_role")));
  EXPECT_EQ(Connection::GetCount(), count);
  Connection next(test::TestConnString());
  EXPECT_EQ(next.GetId(), before + 2);
  EXPECT_EQ(Connection::GetCount(), count + 1);
  EXPECT_EQ(test::CountCapturedLines("    Connection::Connection conn=" + std::to_string(next.GetId()) +
                                     " cnt=" + std::to_string(count + 1)),
            1u);
}

TEST_F(ConnectionPoolTest, StatementIsPreparedOncePerConnection) {
  Connection connection(test::TestConnString());
  connection.Prepare("pool_test_select", "SELECT $1::int + 1");
  connection.Prepare("pool_test_select", "SELECT $1::int + 1");
  EXPECT_TRUE(connection.IsPrepared("pool_test_select"));
  pqxx::nontransaction work(*connection.GetPqxxConnection());
  EXPECT_EQ(work.exec("SELECT count(*) FROM pg_prepared_statements WHERE name = 'pool_test_select'")[0][0].as<int>(), 1);
  EXPECT_EQ(work.exec_prepared("pool_test_select", 41)[0][0].as<int>(), 42);
}

TEST_F(ConnectionPoolTest, ProbeOfKilledBackendIsFalseWithoutThrowing) {
  Connection connection(test::TestConnString());
  EXPECT_TRUE(connection.IsOpen());
  ASSERT_TRUE(test::TerminateBackend(BackendPid(connection)));
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_FALSE(connection.IsOpen());  // stays broken: no silent reconnect
}

TEST_F(ConnectionPoolTest, KilledBackendIsDetectedDroppedAndRefilled) {
  auto pool = MakePool(MakeConfig(2, 4, 2));
  auto lent = pool->GetConnection();
  auto idle = ConnectionPoolTestPeer::Idle(*pool, 0);
  const uint32_t lent_id = lent->GetId();
  const uint32_t idle_id = idle->GetId();
  ASSERT_TRUE(test::TerminateBackend(BackendPid(*lent)));
  ASSERT_TRUE(test::TerminateBackend(BackendPid(*idle)));
  idle.reset();

  const pqxx::broken_connection broken("server closed the connection");
  pool->ReportBrokenConnection(lent, broken);
  const std::string id = std::to_string(pool->GetPoolId());
  EXPECT_EQ(test::CountCapturedLines("ConnectionPool::ReportBrokenConnection ######################### DB CONNECTION pool_id=" +
                                     id + " c_id=" + std::to_string(lent_id) + " [4/2] LOST ####"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("ConnectionPool::ReportBrokenConnection server closed the connection"), 1u);
  EXPECT_EQ(test::CountCapturedLines("######################### DB CONNECTION pool_id=" + id + " c_id=" +
                                     std::to_string(idle_id) + " NOT VALID ####"),
            1u);
  const auto ids = ConnectionPoolTestPeer::AllIds(*pool);
  EXPECT_EQ(ids.size(), 2u);
  for (uint32_t kept : ids) {
    EXPECT_NE(kept, lent_id);
    EXPECT_NE(kept, idle_id);
  }
  auto fresh = pool->GetConnection();
  EXPECT_TRUE(fresh->IsOpen());
  pool->ReleaseConnection(fresh);
}

class RecordingObserver : public ConnectionPool::Observer {
 public:
  void OnAllConnectionsLost() override { Add("lost"); }
  void OnFirstConnectionAcquired() override { Add("first"); }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const char* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ConnectionPoolTest, ObserverHearsLostThenFirstAcquired) {
  // A role of its own, so that the test can refuse it new connections.
  test::AdminValue("DROP ROLE IF EXISTS pool_observer_test");
  test::AdminValue("CREATE ROLE pool_observer_test LOGIN");
  RecordingObserver observer;
  {
    auto pool = std::make_shared<ConnectionPool>(test::WithUser(test::TestConnString(), "pool_observer_test"),
                                                 MakeConfig(1, 1, 1), nullptr);
    pool->SetObserver(&observer);
    auto only = pool->GetConnection();
    ASSERT_TRUE(only);
    test::AdminValue("ALTER ROLE pool_observer_test NOLOGIN");
    ASSERT_TRUE(test::TerminateBackend(BackendPid(*only)));
    pool->ReportBrokenConnection(only, pqxx::broken_connection("gone"));
    EXPECT_FALSE(pool->HasConnections());
    EXPECT_EQ(observer.Events(), std::vector<std::string>{"lost"});

    test::AdminValue("ALTER ROLE pool_observer_test LOGIN");
    EXPECT_TRUE(pool->Connect());
    EXPECT_EQ(observer.Events(), (std::vector<std::string>{"lost", "first"}));
  }
  test::AdminValue("DROP ROLE IF EXISTS pool_observer_test");
}

TEST_F(ConnectionPoolTest, BorrowerOfFullPoolTimesOutAfterBothWaits) {
  auto config = MakeConfig(1, 1, 1);
  config.grow_wait_time = 40;
  config.max_wait_time = 80;
  auto pool = MakePool(config);
  auto only = pool->GetConnection();
  EXPECT_EQ(pool->GetConnection(), nullptr);
  // The first borrow recorded a wait; the second one both of its waits.
  const auto waits = ConnectionPoolTestPeer::WaitHistory(*pool);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_GE(waits[1], 40);
  EXPECT_GE(waits[2], 80);
  EXPECT_EQ(test::CountCapturedLines("ConnectionPool::GetConnection pool_id=" + std::to_string(pool->GetPoolId()) +
                                     " FAILED! Timed out, wait time="),
            1u);
  pool->ReleaseConnection(only);
}

TEST_F(ConnectionPoolTest, WaitingBorrowerGetsTheReleasedConnection) {
  auto config = MakeConfig(1, 1, 1);
  config.grow_wait_time = 60000;  // released long before
  auto pool = MakePool(config);
  auto only = pool->GetConnection();
  const uint32_t id = only->GetId();
  auto waiter = std::async(std::launch::async, [&] { return pool->GetConnection(); });
  // Release only once the borrower is inside its wait.
  while (pool->GetMetrics().waiting == 0) std::this_thread::yield();
  pool->ReleaseConnection(only);
  only.reset();
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetId(), id);
  pool->ReleaseConnection(got);
}

TEST_F(ConnectionPoolTest, BorrowerGrowsThePoolAfterGrowWaitTime) {
  auto config = MakeConfig(3, 10, 3);
  config.grow_wait_time = 20;
  auto pool = MakePool(config);
  std::vector<std::shared_ptr<Connection>> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(pool->GetConnection());
  auto grown = pool->GetConnection();
  ASSERT_TRUE(grown);
  EXPECT_EQ(pool->GetMetrics().total, 4u);
  EXPECT_DOUBLE_EQ(pool->GetConfig().target_pool_size, 4.0);
  EXPECT_EQ(test::CountCapturedLines("connection=" + std::to_string(grown->GetId()) +
                                     " OK. Created new connection after timeout. wait_time="),
            1u);
  for (auto& c : lent) pool->ReleaseConnection(c);
  pool->ReleaseConnection(grown);
}

TEST_F(ConnectionPoolTest, ReleaseAboveTargetClosesTheConnection) {
  auto pool = MakePool(MakeConfig(1, 10, 3));
  auto a = pool->GetConnection();
  auto b = pool->GetConnection();
  ConnectionPoolTestPeer::SetTarget(*pool, 2.9);
  pool->ReleaseConnection(a);  // 2 < 3 connections and one idle already
  EXPECT_EQ(pool->GetMetrics().total, 2u);
  EXPECT_EQ(test::CountCapturedLines("    ConnectionPool::ReleaseConnection pool_id=" + std::to_string(pool->GetPoolId()) +
                                     " connection size=3 is greater than target pool size=2.9. Removing connection " +
                                     std::to_string(a->GetId()) + " from pool. metrics="),
            1u);
  pool->ReleaseConnection(b);  // at the target now: kept
  EXPECT_EQ(pool->GetMetrics().total, 2u);
  EXPECT_EQ(pool->GetMetrics().idle, 2u);
}

TEST_F(ConnectionPoolTest, OptimisationRunsOnTrafficOncePerInterval) {
  // Six idle connections, nobody waiting, no waits: the target shrinks by
  // the scale-down factor and the idle connection with the lowest id goes.
  auto pool = MakePool(MakeConfig(2, 10, 6));
  const auto ids = ConnectionPoolTestPeer::AllIds(*pool);
  ASSERT_EQ(ids.size(), 6u);
  pool->ReleaseConnection(pool->GetConnection());
  EXPECT_EQ(pool->GetMetrics().total, 6u);  // not due yet

  AdvanceClock(10000);
  auto lent = pool->GetConnection();
  // Recent waits of 0 ms, whatever the machine's load did to the real ones.
  for (int i = 0; i < 100; ++i) ConnectionPoolTestPeer::RecordWaitTime(*pool, 0);
  pool->ReleaseConnection(lent);
  EXPECT_DOUBLE_EQ(pool->GetConfig().target_pool_size, 6 * 0.95);
  const auto after = ConnectionPoolTestPeer::AllIds(*pool);
  EXPECT_EQ(after, std::vector<uint32_t>(ids.begin() + 1, ids.end()));

  pool->ReleaseConnection(pool->GetConnection());
  EXPECT_EQ(pool->GetMetrics().total, 5u);  // the next run waits for the next interval
}

// Recording borrows in bursts: the handlers all take a connection at once,
// then one task runs now and then until the next burst. An optimisation
// that falls on such a quiet moment must not close what the burst before
// it used, or the next burst waits grow_wait_time for every connection it
// lacks.
TEST_F(ConnectionPoolTest, QuietMomentKeepsWhatTheLastBurstUsed) {
  auto config = MakeConfig(1, 10, 4);
  config.grow_wait_time = 20;
  auto pool = MakePool(config);
  ASSERT_EQ(pool->GetMetrics().total, 4u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<Connection>> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(pool->GetConnection());
    for (auto& c : burst) pool->ReleaseConnection(c);
    AdvanceClock(10000);
    auto quiet = pool->GetConnection();
    // Recent waits of 0 ms, whatever the machine's load did to the real ones.
    for (int i = 0; i < 100; ++i) ConnectionPoolTestPeer::RecordWaitTime(*pool, 0);
    pool->ReleaseConnection(quiet);
    EXPECT_EQ(pool->GetMetrics().total, 4u);
  }
  EXPECT_EQ(test::CountCapturedLines("Created new connection after timeout"), 0u);

  // A quiet interval with no burst in it lets the pool shrink as before.
  AdvanceClock(10000);
  auto lone = pool->GetConnection();
  for (int i = 0; i < 100; ++i) ConnectionPoolTestPeer::RecordWaitTime(*pool, 0);
  pool->ReleaseConnection(lone);
  EXPECT_EQ(pool->GetMetrics().total, 3u);
}

// Borrowers that queue behind one another each get the connection within
// grow_wait_time when its holders are quick, so that wait alone never
// grows the pool and they take turns for good (the request handlers all
// allocating their streams' first files at start-up). A borrower that
// finds others already waiting opens a connection at once.
TEST_F(ConnectionPoolTest, QueueOfBorrowersGrowsThePoolAtOnce) {
  auto config = MakeConfig(1, 4, 1);
  config.grow_wait_time = 30000;  // a lone borrower would wait this long before the pool grows
  ::setenv("QV_DB_POOL_TRACE", "1", 1);
  auto pool = MakePool(config);
  ::unsetenv("QV_DB_POOL_TRACE");
  auto held = pool->GetConnection();
  ASSERT_TRUE(held);
  const std::string waiting_line = "#-> ConnectionPool::GetConnection pool_id=" + std::to_string(pool->GetPoolId()) +
                                   " waiting for connection. metrics=pool=1, idle=0, active=1, waiting=1,";
  auto first = std::async(std::launch::async, [&] { return pool->GetConnection(); });
  ASSERT_TRUE(test::WaitForCapturedLine(waiting_line, std::chrono::seconds(60)));
  auto second = std::async(std::launch::async, [&] { return pool->GetConnection(); });
  // Bounded only so that a pool that makes the queue wait fails the test
  // instead of hanging it.
  const bool second_served = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  pool->ReleaseConnection(held);
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(second_served) << "the second borrower waited for the first's grow wait";
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(pool->GetMetrics().total, 2u);
  EXPECT_DOUBLE_EQ(pool->GetConfig().target_pool_size, 2.0);
  pool->ReleaseConnection(a);
  pool->ReleaseConnection(b);
  EXPECT_EQ(pool->GetMetrics().total, 2u);  // kept: the target counts it
}

TEST_F(ConnectionPoolTest, HighAverageWaitScalesTheTargetUp) {
  auto pool = MakePool(MakeConfig(2, 10, 5));
  auto lent = pool->GetConnection();
  for (int i = 0; i < 100; ++i) ConnectionPoolTestPeer::RecordWaitTime(*pool, 60);
  AdvanceClock(10000);
  pool->ReleaseConnection(lent);
  // overload 60 / (50 * 0.75) = 1.6: target 5 becomes 8, opened at once.
  EXPECT_DOUBLE_EQ(pool->GetConfig().target_pool_size, 8.0);
  EXPECT_EQ(pool->GetMetrics().total, 8u);
}

TEST_F(ConnectionPoolTest, WaitHistoryKeepsTheLastHundred) {
  auto pool = MakePool(MakeConfig(1, 1, 1));
  for (int i = 0; i < 150; ++i) ConnectionPoolTestPeer::RecordWaitTime(*pool, i < 50 ? 1000 : 10);
  EXPECT_DOUBLE_EQ(pool->GetMetrics().avg_wait, 10.0);
}

TEST_F(ConnectionPoolTest, CallersBoundEndsTheWaitAndSlowWaitsAreLoggedOncePerTenSeconds) {
  auto config = MakeConfig(1, 1, 1);
  config.grow_wait_time = 200;
  config.max_wait_time = 1000;
  auto pool = MakePool(config);
  auto only = pool->GetConnection();
  // A bound below the grow wait: one wait of the bound, no second one.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool->GetConnection(30), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Two borrowers starved past a second: one line says so.
  EXPECT_EQ(pool->GetConnection(), nullptr);
  EXPECT_EQ(pool->GetConnection(), nullptr);
  const std::string slow = "ConnectionPool::GetConnection pool_id=" + std::to_string(pool->GetPoolId()) + " waited ";
  EXPECT_EQ(test::CountCapturedLines(slow), 1u);
  EXPECT_EQ(test::CountCapturedLines("ms for a connection and got none, 1 wait(s) over 1000ms since the last report."),
            1u);
  pool->ReleaseConnection(only);
}

// A new connection is opened without the pool's mutex: while a borrower's
// open hangs on a server that never answers, the pool still serves others.
TEST_F(ConnectionPoolTest, ConnectionIsOpenedWithoutThePoolsMutex) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                             " dbname=none user=none connect_timeout=10";
  auto config = MakeConfig(1, 1, 1);
  config.grow_wait_time = 0;
  config.max_wait_time = 0;
  // The constructor's own open: answered by closing at once.
  std::thread refuse([&] { ::close(::accept(listener, nullptr, nullptr)); });
  auto pool = std::make_shared<ConnectionPool>(silent, config, nullptr);
  refuse.join();
  ASSERT_FALSE(pool->HasConnections());

  auto borrower = std::async(std::launch::async, [&] { return pool->GetConnection(); });
  // The borrower's open has reached the server, which keeps silent.
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const auto start = std::chrono::steady_clock::now();
  const ConnectionPool::Metrics metrics = pool->GetMetrics();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(metrics.waiting, 1);
  EXPECT_FALSE(pool->HasConnections());
  // Under the mutex this would have waited for the connect time-out.
  EXPECT_LT(took, std::chrono::seconds(5));
  ::close(accepted);  // the open fails now
  EXPECT_EQ(borrower.get(), nullptr);
  ::close(listener);
}

class TransactionTest : public ConnectionPoolTest {};

// A statement waits on a starved pool once: Prepare finds nothing, and Txn
// fails at once instead of waiting a second time.
TEST_F(TransactionTest, StatementWaitsOnTheStarvedPoolOnce) {
  auto config = MakeConfig(1, 1, 1);
  config.grow_wait_time = 30;
  config.max_wait_time = 30;
  auto pool = MakePool(config);
  auto only = pool->GetConnection();
  auto stats = std::make_shared<ConnectionWaitStats>();
  Transaction trx(pool, -1, stats);
  trx.Prepare("trx_test_starved", "SELECT 1");
  EXPECT_THROW(trx.Txn(), pqxx::broken_connection);
  EXPECT_EQ(stats->waits.load(), 1u);
  EXPECT_EQ(stats->unavailable.load(), 1u);
  EXPECT_TRUE(trx.TakeUnavailable());
  EXPECT_FALSE(trx.TakeUnavailable());
  // One borrow before, one starved borrow with its two waits.
  EXPECT_EQ(ConnectionPoolTestPeer::WaitHistory(*pool).size(), 3u);
  pool->ReleaseConnection(only);
  // The next statement borrows again.
  trx.Prepare("trx_test_starved", "SELECT 1");
  EXPECT_EQ(trx.Txn()->exec_prepared("trx_test_starved")[0][0].as<int>(), 1);
  EXPECT_EQ(stats->waits.load(), 2u);
  EXPECT_EQ(stats->unavailable.load(), 1u);
  EXPECT_TRUE(trx.Commit());
}

TEST_F(TransactionTest, CommitAndAbortWithoutWorkGiveTheConnectionBack) {
  auto pool = MakePool(MakeConfig(1, 1, 1));
  for (bool commit : {true, false}) {
    Transaction trx(pool);
    trx.Prepare("trx_test_select", "SELECT 1");
    EXPECT_TRUE(trx.GetConnection());
    EXPECT_EQ(pool->GetMetrics().idle, 0u);
    EXPECT_FALSE(commit ? trx.Commit() : trx.Abort());
    EXPECT_FALSE(trx.GetConnection());
    EXPECT_EQ(pool->GetMetrics().idle, 1u);
  }
}

TEST_F(TransactionTest, FailedCommitReportsTheConnectionBroken) {
  test::AdminValue("DROP TABLE IF EXISTS trx_deferred");
  test::AdminValue("CREATE TABLE trx_deferred (id int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  test::AdminValue("GRANT ALL ON trx_deferred TO vdk");
  auto pool = MakePool(MakeConfig(1, 2, 1));
  Transaction trx(pool);
  trx.Txn()->exec("INSERT INTO trx_deferred VALUES (1), (1)");
  const uint32_t id = trx.GetConnection()->GetId();
  EXPECT_FALSE(trx.Commit());
  EXPECT_EQ(test::CountCapturedLines("    Transaction::Commit trx=" + std::to_string(trx.GetId()) + " exception: "), 1u);
  EXPECT_EQ(test::CountCapturedLines(" c_id=" + std::to_string(id) + " [2/1] LOST"), 1u);
  const auto ids = ConnectionPoolTestPeer::AllIds(*pool);
  ASSERT_EQ(ids.size(), 1u);  // refilled to the minimum
  EXPECT_NE(ids[0], id);
  // The transaction object stays usable on a fresh connection.
  EXPECT_EQ(trx.Txn()->exec("SELECT count(*) FROM trx_deferred")[0][0].as<int>(), 0);
  EXPECT_TRUE(trx.Commit());
  test::AdminValue("DROP TABLE trx_deferred");
}

TEST_F(TransactionTest, WorkIsOpenedOnANewConnectionAfterABrokenOne) {
  auto pool = MakePool(MakeConfig(1, 2, 1));
  Transaction trx(pool);
  trx.Txn()->exec("SELECT 1");
  const uint32_t first = trx.GetConnection()->GetId();
  ASSERT_TRUE(test::TerminateBackend(BackendPid(*trx.GetConnection())));
  trx.ReportBrokenConnection(pqxx::broken_connection("gone"));
  EXPECT_FALSE(trx.GetConnection());
  EXPECT_EQ(trx.Txn()->exec("SELECT 2")[0][0].as<int>(), 2);
  EXPECT_NE(trx.GetConnection()->GetId(), first);
  EXPECT_TRUE(trx.Commit());
}

TEST_F(TransactionTest, StartLineListsTheOpenTransactionsWithTheirAges) {
  auto pool = MakePool(MakeConfig(1, 1, 1));
  auto older = std::make_unique<Transaction>(pool);
  AdvanceClock(90);
  auto newer = std::make_unique<Transaction>(pool);
  AdvanceClock(30);
  Transaction third(pool);
  EXPECT_EQ(test::CountCapturedLines("Transaction::Transaction trx=" + std::to_string(third.GetId()) + " start (" +
                                     std::to_string(older->GetId()) + ":120ms, " + std::to_string(newer->GetId()) +
                                     ":30ms)"),
            1u);
  AdvanceClock(5);
  const uint32_t older_id = older->GetId();
  older.reset();
  EXPECT_EQ(test::CountCapturedLines("Transaction::~Transaction trx=" + std::to_string(older_id) + " end in 125ms (" +
                                     std::to_string(newer->GetId()) + ":35ms, " + std::to_string(third.GetId()) +
                                     ":5ms)"),
            1u);
}

}  // namespace
}  // namespace qv
