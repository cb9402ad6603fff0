/*
 * Runs a unit of work on a pooled connection that is borrowed only when first needed. Prepare or
 * Txn acquires the connection, Txn opens the database transaction on it, and Commit or Abort ends
 * both, after which the object can start again. The destructor aborts what was not committed. A
 * table shared by all transactions, guarded by a mutex, records the open ones and their start
 * times for the log.
 */
#include "db/transaction.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "common/timemanager.h"
#include "db/connection.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/connectionpool.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

namespace {

std::atomic<uint32_t> g_next_trx{0};
std::mutex g_open_mutex;
std::map<uint32_t, int64_t> g_open_transactions;  // trx -> start, service clock ms

// The caller must hold g_open_mutex. It is not locked here because the mutex is not recursive and
// the callers already own it.
std::string OpenTransactionsLocked() {
  const int64_t now = GetTimeMillis();
  std::string text;
  for (const auto& [trx, start] : g_open_transactions) {
    if (!text.empty()) text += ", ";
    text += std::to_string(trx) + ":" + std::to_string(now - start) + "ms";
  }
  return text;
}

}  // namespace

std::string Transaction::OpenTransactionsToString() {
  std::lock_guard<std::mutex> lock(g_open_mutex);
  return OpenTransactionsLocked();
}

Transaction::Transaction(std::shared_ptr<ConnectionPool> pool, int64_t max_wait_ms,
                         std::shared_ptr<ConnectionWaitStats> stats)
    : trx_(g_next_trx++), pool_(std::move(pool)), max_wait_ms_(max_wait_ms), stats_(std::move(stats)) {
  std::lock_guard<std::mutex> lock(g_open_mutex);
  // Logged before the own entry is added, so the list shows only the other open transactions.
  KWEL_LOG(LOG_LEVEL_INFO) << "Transaction::Transaction trx=" << trx_ << " start (" << OpenTransactionsLocked() << ")";
  g_open_transactions[trx_] = GetTimeMillis();
}

Transaction::~Transaction() {
  try {
    // Does nothing after a Commit, which leaves neither work nor connection. It runs before the
    // mutex is taken, so a slow rollback does not hold up other transactions.
    Abort();
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::~Transaction trx=" << trx_ << " exception: " << e.what();
  }
  std::lock_guard<std::mutex> lock(g_open_mutex);
  const int64_t now = GetTimeMillis();
  int64_t start = now;
  auto it = g_open_transactions.find(trx_);
  if (it != g_open_transactions.end()) {
    start = it->second;
    g_open_transactions.erase(it);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "Transaction::~Transaction trx=" << trx_ << " end in " << (now - start) << "ms ("
                           << OpenTransactionsLocked() << ")";
}

void Transaction::AcquireConnection() {
  if (connection_) {
    return;
  }
  if (!pool_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::AcquireConnection trx=" << trx_ << " no connection pool";
    return;
  }
  // The wait is measured on the monotonic clock: a frozen service clock
  // must not hide it.
  const auto start = std::chrono::steady_clock::now();
  connection_ = pool_->GetConnection(max_wait_ms_);
  // Starved: the pool holds connections, all of them lent. A pool without
  // any has lost the database, which is not a matter of waiting.
  if (!connection_ && pool_->HasConnections()) unavailable_ = true;
  if (stats_) {
    const auto waited = std::chrono::steady_clock::now() - start;
    stats_->Add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()),
                connection_ != nullptr);
  }
}

// Reading clears the flag, so a starved wait is reported once. A later successful acquisition does
// not clear it.
bool Transaction::TakeUnavailable() {
  const bool unavailable = unavailable_;
  unavailable_ = false;
  return unavailable;
}

void Transaction::Prepare(const std::string& id, const std::string& sql) {
  prepare_found_none_ = false;
  AcquireConnection();
  if (!connection_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::Prepare trx=" << trx_ << " connection is not acquired";
    // Tells the Txn call that follows not to wait for the pool again. With a limit of 5000 ms one
    // failed statement would otherwise block for up to 10000 ms.
    prepare_found_none_ = true;
    return;
  }
  connection_->Prepare(id, sql);
}

std::shared_ptr<PqxxWork> Transaction::Txn() {
  if (!prepare_found_none_) AcquireConnection();
  // Cleared even when this call throws, so the next Txn tries the pool again.
  prepare_found_none_ = false;
  if (!connection_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::Txn trx=" << trx_ << " connection is not acquired";
    throw pqxx::broken_connection("Failed to acquire DB connection");
  }
  if (!work_) {
    // The work refers to the connection, so callers must not keep the returned pointer beyond
    // Commit or Abort.
    work_ = std::make_shared<PqxxWork>(*connection_->GetPqxxConnection());
  }
  return work_;
}

// Returns false also when no work was open. The connection is given up in every case, and after a
// failure there is nothing left for ReleaseConnection to do.
bool Transaction::Commit() {
  bool result = false;
  if (work_) {
    try {
      work_->commit();
      result = true;
    } catch (const pqxx::broken_connection& e) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::Commit trx=" << trx_ << " broken connection: " << e.what();
      ReportBrokenConnection(e);
    } catch (const std::exception& e) {
      // Whatever failed at commit, the connection's state is not known:
      // it leaves the pool.
      KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::Commit trx=" << trx_ << " exception: " << e.what();
      ReportBrokenConnection(e);
    }
  }
  work_.reset();
  ReleaseConnection();
  return result;
}

bool Transaction::Abort() {
  bool result = false;
  if (work_) {
    try {
      work_->abort();
      result = true;
    } catch (const pqxx::broken_connection& e) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::Abort trx=" << trx_ << " broken connection: " << e.what();
      ReportBrokenConnection(e);
    }
  }
  // The work goes before the connection it runs on, which may be lent to another transaction as
  // soon as it is released.
  work_.reset();
  ReleaseConnection();
  return result;
}

void Transaction::ReleaseConnection() {
  if (connection_) {
    pool_->ReleaseConnection(connection_);
    connection_.reset();
  }
}

// Hands the connection to the pool as broken instead of releasing it, and clears connection_ so
// that it cannot be returned a second time.
void Transaction::ReportBrokenConnection(const std::exception& e) {
  work_.reset();
  if (connection_) {
    pool_->ReportBrokenConnection(connection_, e);
    connection_.reset();
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Transaction::ReportBrokenConnection trx=" << trx_ << " connection is not acquired";
  }
}

}  // namespace qv
