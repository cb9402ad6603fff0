// Self-sizing pool of the recorder's PostgreSQL connections.
//
// One pool serves the whole process (created by the service core); every
// qv::Db and qv::Transaction holds it by shared pointer and borrows
// connections through GetConnection / ReleaseConnection /
// ReportBrokenConnection. The pool stays between min_size and max_size: it
// grows when a borrower waited grow_wait_time, or at once for a borrower
// that finds others already waiting, and at most once per
// optimize_interval it probes its idle connections and moves its target
// size by the recent wait times, never shrinking below what was lent at
// once during the interval before. Optimisation is driven by traffic (every
// release and growth); an unused pool is neither probed nor resized.
//
// Thread-safe. Lock order: main mutex, then observer mutex. Every public
// operation but SetObserver holds the main mutex for its whole run except
// while it opens a new connection: an open may take the whole connect
// time-out, and borrowers and releasers must not queue behind it, so the
// slot is reserved under the mutex, the connection opened without it and
// entered under it again. Liveness probes of idle connections run under
// the mutex. The observer is called with both mutexes held, so it must
// neither block nor call into the pool.
#pragma once

#include <atomic>
#include <chrono>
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

// Waits of a group of borrowers (the request handlers) for a connection,
// summed across their threads; any thread may read it.
struct ConnectionWaitStats {
  std::atomic<uint64_t> waits{0};
  std::atomic<uint64_t> wait_micros{0};
  std::atomic<uint64_t> max_wait_micros{0};
  std::atomic<uint64_t> unavailable{0};  // waits that ended without a connection

  void Add(uint64_t micros, bool got);
};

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

  // An idle connection, waiting up to grow_wait_time + max_wait_time, or up
  // to max_wait_ms in all when that is not negative (the pool still grows
  // once grow_wait_time has passed within it); null on time-out or
  // shutdown. A wait of more than 1 s is logged, at most once per 10 s.
  std::shared_ptr<Connection> GetConnection(int64_t max_wait_ms = -1);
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

  using Lock = std::unique_lock<std::mutex>;

  void Initialize();
  // The steps below run with the main mutex held by their caller (the three
  // that may open a connection release and retake it around the open).
  bool TryAddConnection(Lock& lock);
  void ValidateConnections(Lock& lock);
  void OptimizePool(Lock& lock);
  void NoteSlowWait(int64_t millis, bool got);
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
  uint64_t opening_ = 0;  // connections being opened outside the mutex
  std::atomic<int64_t> waiting_{0};
  // Most connections lent at once since the last optimisation: the floor
  // of its scale-down.
  uint64_t peak_lent_ = 0;
  bool trace_ = false;
  std::deque<int64_t> wait_history_;
  int64_t wait_sum_ = 0;
  // Waits over 1 s: the next time one may be logged (steady clock) and how
  // many went unlogged since the last line.
  std::chrono::steady_clock::time_point next_slow_log_{};
  uint64_t slow_waits_unlogged_ = 0;
};

}  // namespace qv
