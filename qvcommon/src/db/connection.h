// One open PostgreSQL connection of the pool, with the statement ids already
// prepared on it and a liveness probe.
//
// Created, probed and dropped by qv::ConnectionPool (under its main mutex);
// lent to one qv::Transaction at a time, which uses it on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include <pqxx/pqxx>

namespace qv {

class Connection {
 public:
  // Opens the connection synchronously; a failure propagates and no object
  // exists (the id is used up all the same).
  explicit Connection(const std::string& conn_str);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint32_t GetId() const { return id_; }

  // Runs "SELECT 1;" in a read-only transaction; false when the connection
  // is closed or the probe fails in any way. Never throws.
  bool IsOpen();

  // Prepares the statement once per connection. An id must always come with
  // the same SQL text. A failure of the server's prepare propagates.
  void Prepare(const std::string& id, const std::string& sql);
  bool IsPrepared(const std::string& id) const { return prepared_.count(id) != 0; }

  std::shared_ptr<pqxx::connection> GetPqxxConnection() const { return conn_; }

  // Number of Connection objects in existence.
  static int64_t GetCount();

 private:
  uint32_t id_;
  std::shared_ptr<pqxx::connection> conn_;
  std::unordered_set<std::string> prepared_;
};

}  // namespace qv
