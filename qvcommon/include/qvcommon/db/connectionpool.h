// Self-sizing pool of the recorder's PostgreSQL connections.
//
// One pool serves the whole process (created by the service core); every
// qv::Db and qv::Transaction holds it by shared pointer and borrows
// connections through GetConnection / ReleaseConnection /
// ReportBrokenConnection. The pool stays between min_size and max_size: it
// grows when a borrower waited grow_wait_time, and at most once per
// optimize_interval it probes its idle connections and moves its target
// size by the recent wait times. Optimisation is driven by traffic (every
// release and growth); an unused pool is neither probed nor resized.
//
// Thread-safe. Lock order: main mutex, then observer mutex. Every public
// operation but SetObserver holds the main mutex for its whole run,
// including while it opens or probes connections. The observer is called
// with both mutexes held, so it must neither block nor call into the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

class Connection;

class ConnectionPool {
 public:
  struct Config {
    uint64_t min_size = 2;           // 0 is raised to 1
    uint64_t max_size = 10;          // raised to min_size when below it
    double target_pool_size = 2.0;   // kept within [min_size, max_size]; changes at run time
    int64_t target_wait_time = 50;   // ms the optimisation considers acceptable
    int64_t grow_wait_time = 200;    // ms a borrower waits before the pool grows
    int64_t max_wait_time = 1000;    // ms a borrower waits after that before it gets nothing
    int64_t optimize_interval = 10000;  // least ms between two optimisations
    double scale_down_factor = 0.95;    // applied to the target when connections sit idle
  };

  struct Metrics {
    uint64_t total = 0;
    uint64_t idle = 0;
    uint64_t active = 0;
    int64_t waiting = 0;
    double avg_wait = 0.0;  // ms, over the last 100 waits
  };

  class Observer {
   public:
    virtual ~Observer() = default;
    // After a validation or an optimisation the pool holds no connection.
    virtual void OnAllConnectionsLost() = 0;
    // A connection was added and it is the only one in the pool.
    virtual void OnFirstConnectionAcquired() = 0;
  };

  // Returns after trying to open target_pool_size connections. The observer
  // is not owned and may be null.
  ConnectionPool(std::string conn_str, Config config, Observer* observer);
  // min_size pool_size / 2 (at least 1), max_size and target pool_size.
  ConnectionPool(std::string conn_str, uint64_t pool_size, Observer* observer);
  // Connections that transactions still hold close when those let go.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Opens connections until the total reaches the target; false at the
  // first failure or when shutting down.
  bool Connect();
  void SetObserver(Observer* observer);

  // An idle connection, waiting up to grow_wait_time + max_wait_time; null
  // on time-out or shutdown.
  std::shared_ptr<Connection> GetConnection();
  void ReleaseConnection(const std::shared_ptr<Connection>& connection);
  // Drops the connection, probes the idle ones and refills to min_size.
  void ReportBrokenConnection(const std::shared_ptr<Connection>& connection, const std::exception& e);

  bool HasConnections();
  Metrics GetMetrics();
  // The effective configuration, with the current target.
  Config GetConfig();
  uint64_t GetPoolId() const { return pool_id_; }

  static std::string MetricsToString(const Metrics& metrics);
  static std::string ConfigToString(const Config& config);

 private:
  friend class ConnectionPoolTestPeer;

  void Initialize();
  // The steps below run with the main mutex held by their caller.
  bool TryAddConnection();
  void ValidateConnections();
  void OptimizePool();
  double CalculateOptimalConnections();
  void RecordWaitTime(int64_t millis);
  Metrics MetricsLocked() const;
  std::shared_ptr<Connection> TakeIdleLocked();
  void NotifyAllConnectionsLostLocked();
  std::string LinePrefix(const char* marker, const char* operation) const;

  const uint64_t pool_id_;
  std::mutex mutex_;
  std::mutex observer_mutex_;
  Observer* observer_;
  std::condition_variable cv_;
  const std::string conn_str_;
  Config config_;
  std::atomic<bool> shutdown_{false};
  int64_t next_optimize_ms_ = 0;  // service clock
  std::map<uint32_t, std::shared_ptr<Connection>> all_;
  std::map<uint32_t, std::shared_ptr<Connection>> idle_;
  std::atomic<int64_t> waiting_{0};
  bool trace_ = false;
  std::deque<int64_t> wait_history_;
  int64_t wait_sum_ = 0;
};

}  // namespace qv
