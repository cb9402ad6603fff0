// One unit of work of a qv::Db: borrows a connection from the pool on first
// need, opens a read-committed read-write transaction on first use, and at
// Commit or Abort gives the connection back (or reports it broken). Used by
// the one thread that owns its qv::Db.
//
// A process-wide table of open transactions lets every start and end line
// list the other open transactions with their ages.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <pqxx/pqxx>

namespace qv {

class Connection;
class ConnectionPool;
struct ConnectionWaitStats;

using PqxxWork = pqxx::transaction<pqxx::read_committed, pqxx::read_write>;

class Transaction {
 public:
  // max_wait_ms: the bound of each wait on the pool, negative for the
  // pool's own; stats, when given, receives every wait.
  explicit Transaction(std::shared_ptr<ConnectionPool> pool, int64_t max_wait_ms = -1,
                       std::shared_ptr<ConnectionWaitStats> stats = nullptr);
  // Aborts whatever is still open and gives the connection back.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  uint32_t GetId() const { return trx_; }

  void AcquireConnection();
  void Prepare(const std::string& id, const std::string& sql);
  // The open work; opens it on first use. Throws pqxx::broken_connection
  // "Failed to acquire DB connection" when no connection could be had. A
  // statement waits on the pool once: after a Prepare that got nothing,
  // Txn throws without waiting again.
  std::shared_ptr<PqxxWork> Txn();
  // A wait on the pool ended without a connection, every connection of the
  // pool being lent, since the last call.
  bool TakeUnavailable();
  // false when no work was open or the commit failed (the connection is then
  // reported broken).
  bool Commit();
  bool Abort();
  void ReleaseConnection();
  void ReportBrokenConnection(const std::exception& e);

  const std::shared_ptr<Connection>& GetConnection() const { return connection_; }

  // "trx:agems" entries in ascending id, separated by ", ".
  static std::string OpenTransactionsToString();

 private:
  uint32_t trx_;
  std::shared_ptr<ConnectionPool> pool_;
  int64_t max_wait_ms_;
  std::shared_ptr<ConnectionWaitStats> stats_;
  bool prepare_found_none_ = false;  // the current statement already waited
  bool unavailable_ = false;
  // Declared before the work, so that the work goes first.
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<PqxxWork> work_;
};

}  // namespace qv
