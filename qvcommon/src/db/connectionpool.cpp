/*
 * Keeps a self-sizing set of PostgreSQL connections and lends them out through GetConnection and
 * ReleaseConnection. all_ lists the pool's connections, lent or idle, and idle_ the ones free to
 * lend; the pool follows target_pool_size, which rises when borrowers wait and shrinks when
 * connections sit idle. The main mutex guards this state and is given up while a borrower sleeps
 * or a connection is being opened, with opening_ holding the place of the latter. Upkeep has no
 * thread of its own: it runs on callers' threads, at most once per optimize_interval. An observer
 * hears when the pool gains its first connection and when it is found empty.
 */
#include "qvcommon/db/connectionpool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "common/timemanager.h"
#include "db/connection.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/connectionstring.h"

namespace qv {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

std::atomic<uint64_t> g_next_pool_id{0};
// Number of latest wait samples that the average covers.
constexpr size_t kWaitHistorySize = 100;

int64_t ElapsedMillis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Half the size, rounded down but at least 1, becomes the minimum: 5 gives a minimum of 2 with
// maximum and target 5, and 1 gives 1 for all three.
ConnectionPool::Config ConfigFromSize(uint64_t pool_size) {
  ConnectionPool::Config config;
  config.min_size = pool_size / 2 == 0 ? 1 : pool_size / 2;
  config.max_size = pool_size;
  config.target_pool_size = static_cast<double>(pool_size);
  return config;
}

double Clamp(double value, uint64_t low, uint64_t high) {
  return std::min(std::max(value, static_cast<double>(low)), static_cast<double>(high));
}

}  // namespace

void ConnectionWaitStats::Add(uint64_t micros, bool got) {
  ++waits;
  wait_micros += micros;
  uint64_t max = max_wait_micros.load();
  // A failed exchange reloads max, so the loop ends when micros is stored or when another thread
  // has stored a value at least as large.
  while (micros > max && !max_wait_micros.compare_exchange_weak(max, micros)) {
  }
  if (!got) ++unavailable;
}

std::string ConnectionPool::MetricsToString(const Metrics& m) {
  std::ostringstream out;
  out << "pool=" << m.total << ", idle=" << m.idle << ", active=" << m.active << ", waiting=" << m.waiting
      << ", avg=" << std::to_string(m.avg_wait) << "ms";
  return out.str();
}

std::string ConnectionPool::ConfigToString(const Config& c) {
  std::ostringstream out;
  out << "min_size=" << c.min_size << ", max_size=" << c.max_size
      << ", target_pool_size=" << std::to_string(c.target_pool_size) << ", target_wait_time=" << c.target_wait_time
      << ", max_wait_time=" << c.max_wait_time << ", optimize_interval=" << c.optimize_interval
      << ", scale_down_factor=" << std::to_string(c.scale_down_factor);
  return out.str();
}

std::string ConnectionPool::LinePrefix(const char* marker, const char* operation) const {
  return std::string(marker) + "ConnectionPool::" + operation + " pool_id=" + std::to_string(pool_id_);
}

ConnectionPool::ConnectionPool(std::string conn_str, Config config, Observer* observer)
    : pool_id_(g_next_pool_id++), observer_(observer), conn_str_(std::move(conn_str)), config_(config) {
  // Masked before logging, since a connection string can carry a password.
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "ConnectionPool") << " conn_str=" << MaskConnectionString(conn_str_)
                           << " config=" << ConfigToString(config);
  // The order matters: the maximum is raised to the settled minimum before the target is clamped
  // between the two. Minimum 0, maximum 0 and target 5 become 1, 1 and 1.
  config_.min_size = std::max<uint64_t>(config_.min_size, 1);
  config_.max_size = std::max(config_.max_size, config_.min_size);
  config_.target_pool_size = Clamp(config_.target_pool_size, config_.min_size, config_.max_size);
  Initialize();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# ConnectionPool::ConnectionPool config=" << ConfigToString(config_);
}

ConnectionPool::ConnectionPool(std::string conn_str, uint64_t pool_size, Observer* observer)
    : pool_id_(g_next_pool_id++),
      observer_(observer),
      conn_str_(std::move(conn_str)),
      config_(ConfigFromSize(pool_size)) {
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "ConnectionPool") << " conn_str=" << MaskConnectionString(conn_str_)
                           << " pool_size=" << pool_size;
  Initialize();
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# ConnectionPool::ConnectionPool config=" << ConfigToString(config_);
}

void ConnectionPool::Initialize() {
  // The presence of the variable is enough, whatever its value, and it is read once per pool.
  trace_ = std::getenv("QV_DB_POOL_TRACE") != nullptr;
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "Initialize");
  next_optimize_ms_ = GetTimeMillis() + config_.optimize_interval;
  // The result is not checked: when the database cannot be reached the pool still comes into
  // being, with fewer connections or none, and later borrowing or validation tries again.
  Connect();
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "Initialize");
}

ConnectionPool::~ConnectionPool() {
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "~ConnectionPool") << " shutting down";
  // Set before the notification, so that woken borrowers find it and leave with nullptr.
  shutdown_ = true;
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This drops only the pool's references. A lent connection lives on until its borrower lets go
    // of it.
    idle_.clear();
    all_.clear();
  }
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "~ConnectionPool") << " shutdown complete";
}

bool ConnectionPool::Connect() {
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "Connect");
  Lock lock(mutex_);
  if (shutdown_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "Connect") << " Shutting down. Connected to DB FAILED!";
    return false;
  }
  // The sizes are read again on each round because the mutex is released during an open. A
  // fractional target rounds up here: 2.5 leads to 3 connections if the maximum allows, as 2 <
  // 2.5.
  while (static_cast<double>(all_.size() + opening_) < config_.target_pool_size) {
    if (!TryAddConnection(lock)) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "Connect") << " Connection attempt failed";
      return false;
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "Connect") << " Connected to DB OK";
  return true;
}

// Callbacks run under observer_mutex_, so once this returns, none to the previous observer is
// running or can start. They also run with mutex_ held, so an observer must not call SetObserver
// or the pool's locking methods from a callback. Where both mutexes are needed, mutex_ is taken
// first.
void ConnectionPool::SetObserver(Observer* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observer_ = observer;
}

// Must be called with the lock held and returns with it held, but gives it up during the open, so
// sizes and iterators read before the call are stale afterwards. False means that the pool is
// full, the open failed or shutdown has begun.
bool ConnectionPool::TryAddConnection(Lock& lock) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "TryAddConnection") << " trying to add connection";
  }
  // Connections being opened count against the maximum, so that opens
  // running side by side never exceed it.
  if (all_.size() + opening_ >= config_.max_size) {
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "TryAddConnection") << " max pool size reached";
    }
    return false;
  }
  ++opening_;
  // Connecting waits on the server; without the mutex, others can borrow and release meanwhile.
  lock.unlock();
  std::shared_ptr<Connection> connection;
  std::string failure;
  // Caught here so that opening_ is lowered after a failed open as well. A count left behind would
  // use up a place below max_size for good.
  try {
    connection = std::make_shared<Connection>(conn_str_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  lock.lock();
  --opening_;
  if (!connection) {
    KWEL_LOG(LOG_LEVEL_ERROR) << LinePrefix("", "TryAddConnection") << " FAILED! " << failure;
    return false;
  }
  // Shutdown may have begun during the open. The new connection is then dropped on return instead
  // of entering maps that were already emptied.
  if (shutdown_) {
    return false;
  }
  const uint32_t id = connection->GetId();
  all_[id] = connection;
  idle_[id] = connection;
  // One entry right after the insertion means that the pool was empty before, so the observer is
  // told again after each complete loss, not just at start-up.
  if (all_.size() == 1) {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (observer_ != nullptr) {
      observer_->OnFirstConnectionAcquired();
    }
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "TryAddConnection") << " added connection";
  }
  return true;
}

// Needs the mutex and a non-empty idle_. The map is ordered by id, so the lowest id is lent first.
std::shared_ptr<Connection> ConnectionPool::TakeIdleLocked() {
  auto it = idle_.begin();
  auto connection = it->second;
  idle_.erase(it);
  // High-water mark of lent connections since the last optimisation; it keeps
  // CalculateOptimalConnections from shrinking the target below a recent burst.
  peak_lent_ = std::max<uint64_t>(peak_lent_, all_.size() - idle_.size());
  return connection;
}

// One bounded wait: up to grow_wait_time for an idle connection, then one
// attempt to grow the pool (the open runs without the mutex), then the rest
// of the bound. The deadlines are absolute, so early wake-ups do not
// lengthen the wait.
std::shared_ptr<Connection> ConnectionPool::GetConnection(int64_t max_wait_ms) {
  Lock lock(mutex_);
  // Counts this borrower too, so waiting_ - 1 below is the number of others.
  ++waiting_;
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "GetConnection")
                             << " waiting for connection. metrics=" << MetricsToString(MetricsLocked());
  }
  // Borrowers queueing behind one another each get a connection within
  // grow_wait_time when its holders are quick, so that wait alone never
  // grows the pool, and they take turns for as long as the demand lasts
  // (every request handler allocating at once). A borrower that finds
  // others already waiting, and fewer connections being opened than
  // waiters before it, opens one at once.
  if (idle_.empty() && !shutdown_ && waiting_ > 1 && static_cast<int64_t>(opening_) < waiting_ - 1 &&
      all_.size() + opening_ < config_.max_size) {
    // With waiting_ 3 and opening_ 1 this borrower opens a connection, as 1 < 2; with opening_ 2
    // it would just wait. The target rises along with the pool, since ReleaseConnection would
    // otherwise treat the addition as surplus.
    config_.target_pool_size = std::min(config_.target_pool_size + 1, static_cast<double>(config_.max_size));
    TryAddConnection(lock);
  }
  // A negative argument selects the configured bound. With grow_wait_time 100, a bound of 250
  // splits into waits of 100 and 150, while a bound of 30 leaves 30 and 0.
  const int64_t bound = max_wait_ms < 0 ? config_.grow_wait_time + config_.max_wait_time : max_wait_ms;
  const int64_t first_wait = std::min(config_.grow_wait_time, bound);
  const auto ready = [this] { return !idle_.empty() || shutdown_; };
  const auto start = std::chrono::steady_clock::now();
  // The predicate is tested before sleeping, so an idle connection is taken without any wait.
  if (!cv_.wait_until(lock, start + std::chrono::milliseconds(first_wait), ready)) {
    // A first wait that runs out is a sample of its own, so one slow borrowing adds two values to
    // the average.
    RecordWaitTime(ElapsedMillis(start));
    if (all_.size() + opening_ < config_.max_size) {
      config_.target_pool_size = std::min(config_.target_pool_size + 1, static_cast<double>(config_.max_size));
      // On success the mutex has been held since the insertion, so no other borrower can empty
      // idle_ before the take below.
      if (TryAddConnection(lock) && !idle_.empty()) {
        auto connection = TakeIdleLocked();
        const int64_t wait = ElapsedMillis(start);
        RecordWaitTime(wait);
        KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "GetConnection") << " connection=" << connection->GetId()
                                 << " OK. Created new connection after timeout. wait_time=" << wait
                                 << "ms. metrics=" << MetricsToString(MetricsLocked());
        NoteSlowWait(wait, true);
        // The connection has already left idle_, so the validation neither probes nor drops it.
        // waiting_ is lowered only afterwards: this borrower still counts as waiting at the start,
        // which rules out a scale-down.
        OptimizePool(lock);
        --waiting_;
        return connection;
      }
    }
    // A fresh start time, so the time spent on the open is not charged to the remaining wait. Even
    // with a rest of 0 the predicate is tested, and a connection returned during the open is
    // found.
    const auto start2 = std::chrono::steady_clock::now();
    const int64_t rest = std::max<int64_t>(0, bound - first_wait);
    if (!cv_.wait_until(lock, start2 + std::chrono::milliseconds(rest), ready)) {
      const int64_t wait = ElapsedMillis(start2);
      RecordWaitTime(wait);
      --waiting_;
      KWEL_LOG(LOG_LEVEL_WARNING) << LinePrefix("", "GetConnection") << " FAILED! Timed out, wait time=" << wait
                                  << "ms. metrics=" << MetricsToString(MetricsLocked());
      // Measured from the first start, so that both waits and the open between them count.
      NoteSlowWait(ElapsedMillis(start), false);
      return nullptr;
    }
  }
  // The predicate also holds on shutdown, when idle_ may be empty, so this test must come before
  // TakeIdleLocked.
  if (shutdown_) {
    --waiting_;
    KWEL_LOG(LOG_LEVEL_WARNING) << LinePrefix("<-# ", "GetConnection") << " FAILED! Shutting down. Returning nullptr";
    return nullptr;
  }
  auto connection = TakeIdleLocked();
  const int64_t wait = ElapsedMillis(start);
  RecordWaitTime(wait);
  --waiting_;
  KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "GetConnection") << " connection=" << connection->GetId()
                           << " OK. wait_time=" << wait << "ms. metrics=" << MetricsToString(MetricsLocked());
  NoteSlowWait(wait, true);
  return connection;
}

// A borrower that waits more than a second is starved: said once per 10 s
// with the number of such waits since the last line (the mutex is held).
void ConnectionPool::NoteSlowWait(int64_t millis, bool got) {
  constexpr int64_t kSlowWaitMillis = 1000;
  constexpr auto kSlowLogInterval = std::chrono::seconds(10);
  if (millis <= kSlowWaitMillis) {
    return;
  }
  ++slow_waits_unlogged_;
  const auto now = std::chrono::steady_clock::now();
  // Waits inside the interval are still counted: after a report at 0 s, slow waits at 4 s and 12 s
  // produce one line at 12 s that says 2.
  if (now < next_slow_log_) {
    return;
  }
  next_slow_log_ = now + kSlowLogInterval;
  KWEL_LOG(LOG_LEVEL_WARNING) << LinePrefix("", "GetConnection") << " waited " << millis << "ms for a connection"
                              << (got ? "" : " and got none") << ", " << slow_waits_unlogged_
                              << " wait(s) over " << kSlowWaitMillis << "ms since the last report. metrics="
                              << MetricsToString(MetricsLocked());
  slow_waits_unlogged_ = 0;
}

void ConnectionPool::ReleaseConnection(const std::shared_ptr<Connection>& connection) {
  if (!connection) {
    return;
  }
  Lock lock(mutex_);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "ReleaseConnection") << " releasing connection waiting="
                             << waiting_.load() << " metrics=" << MetricsToString(MetricsLocked());
  }
  const uint32_t id = connection->GetId();
  // A connection the pool no longer lists (dropped by the destructor) is
  // not taken back.
  if (all_.count(id) != 0) {
    // The cast drops the fraction: with target 4.8 and 5 connections listed, 4 < 5, so the
    // returned one is removed unless fewer than min_size are idle. This is how a lowered target
    // reaches connections that were lent out at the time.
    if (static_cast<uint64_t>(config_.target_pool_size) >= all_.size() || idle_.size() < config_.min_size) {
      idle_[id] = connection;
    } else {
      std::ostringstream target;
      target << config_.target_pool_size;
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "ReleaseConnection") << " connection size=" << all_.size()
                               << " is greater than target pool size=" << target.str() << ". Removing connection "
                               << id << " from pool. metrics=" << MetricsToString(MetricsLocked());
      // Only the pool's reference goes; the object lasts until the caller drops its own.
      all_.erase(id);
    }
  }
  // The waiter goes first: the optimisation may open connections.
  cv_.notify_one();
  OptimizePool(lock);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "ReleaseConnection") << " released connection waiting="
                             << waiting_.load() << " metrics=" << MetricsToString(MetricsLocked());
  }
}

// Delists the connection at once, so a later ReleaseConnection does not take it back, then probes
// the idle ones without waiting for the next interval. A null connection is logged with id 0 and
// still triggers the probing.
void ConnectionPool::ReportBrokenConnection(const std::shared_ptr<Connection>& connection, const std::exception& e) {
  Lock lock(mutex_);
  const uint32_t id = connection ? connection->GetId() : 0;
  KWEL_LOG(LOG_LEVEL_WARNING) << "ConnectionPool::ReportBrokenConnection ######################### DB CONNECTION pool_id="
                              << pool_id_ << " c_id=" << id << " [" << config_.max_size << "/" << config_.min_size
                              << "] LOST #################################";
  KWEL_LOG(LOG_LEVEL_WARNING) << "ConnectionPool::ReportBrokenConnection " << e.what();
  if (connection) {
    all_.erase(id);
    idle_.erase(id);
  }
  ValidateConnections(lock);
  if (all_.size() + opening_ < config_.min_size) {
    TryAddConnection(lock);
  }
}

// Probes the idle connections and refills the pool up to min_size. Lent connections are left
// alone, since their borrowers are using them on other threads. The lock may be released during
// the refill.
void ConnectionPool::ValidateConnections(Lock& lock) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "ValidateConnections");
  }
  std::map<uint32_t, std::shared_ptr<Connection>> open;
  auto probed = std::move(idle_);
  // A moved-from map has an unspecified content, hence the explicit clear.
  idle_.clear();
  for (auto& [id, connection] : probed) {
    // The probe runs a query with the mutex held, so borrowing and releasing stand still until the
    // loop is done.
    if (connection->IsOpen()) {
      open.emplace(id, connection);
    } else {
      KWEL_LOG(LOG_LEVEL_WARNING) << "######################### DB CONNECTION pool_id=" << pool_id_ << " c_id=" << id
                                  << " NOT VALID #################################";
      all_.erase(id);
    }
  }
  // Must be in place before the opens below, which release the mutex and let other threads lend
  // from idle_ and return to it.
  idle_ = std::move(open);
  const uint64_t present = all_.size() + opening_;
  // With min_size 5, 2 listed and 1 being opened, 2 attempts are made. The test before the
  // subtraction keeps the unsigned value from wrapping.
  const uint64_t missing = present < config_.min_size ? config_.min_size - present : 0;
  for (uint64_t i = 0; i < missing; ++i) {
    TryAddConnection(lock);
  }
  // Comes after the refill, so a loss that was made good at once is not reported.
  NotifyAllConnectionsLostLocked();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "ValidateConnections");
  }
}

// Reports a state, not a change: the observer is called on each check that finds the pool empty,
// which can be twice in one optimisation.
void ConnectionPool::NotifyAllConnectionsLostLocked() {
  if (!all_.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(observer_mutex_);
  if (observer_ != nullptr) {
    observer_->OnAllConnectionsLost();
  }
}

void ConnectionPool::OptimizePool(Lock& lock) {
  const int64_t now = GetTimeMillis();
  if (now < next_optimize_ms_) {
    return;
  }
  // Set before the validation, which may release the mutex to open
  // connections: another thread arriving meanwhile does not run a second
  // optimisation.
  next_optimize_ms_ = now + config_.optimize_interval;
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("#-> ", "OptimizePool") << " optimizing pool";
  }
  ValidateConnections(lock);
  // Computed after the validation, so that dead connections no longer count as idle.
  config_.target_pool_size = CalculateOptimalConnections();
  // The next interval's peak starts from what is lent now.
  peak_lent_ = all_.size() - idle_.size();
  const double target = config_.target_pool_size;
  const auto whole = static_cast<uint64_t>(target);
  const uint64_t total = all_.size() + opening_;
  if (whole > total) {
    // Target 7.5 with 5 present gives 2.5, and the loop runs for i = 1, 2 and 3, as 0, 1 and 2 are
    // below 2.5. With 7 present nothing is added, since the whole part does not exceed 7.
    const double to_add = target - static_cast<double>(total);
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "OptimizePool") << " adding connections to pool. current_size="
                               << total << " target_pool_size=" << target;
    }
    for (uint64_t i = 1; static_cast<double>(i - 1) < to_add; ++i) {
      if (trace_) {
        KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "OptimizePool") << " adding connection " << i << " of "
                                 << to_add << " to pool.";
      }
      // A failure does not end the loop; the remaining attempts are still made.
      if (!TryAddConnection(lock)) {
        KWEL_LOG(LOG_LEVEL_WARNING) << LinePrefix("    ", "OptimizePool") << " failed to add connection " << i
                                    << " of " << to_add << " to pool.";
      }
    }
  } else if (static_cast<double>(total) > target && idle_.size() > config_.min_size) {
    // Only idle connections can go: with 10 present, target 6.4 and 3 idle, the surplus is 4 but 3
    // are removed. The rest leave when they are returned.
    const uint64_t remove = std::min<uint64_t>(idle_.size(), total - whole);
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "OptimizePool") << " removing " << remove
                               << " connections. current_size=" << total << " target_pool_size=" << target;
    }
    for (uint64_t k = 0; k < remove; ++k) {
      auto it = idle_.begin();
      all_.erase(it->first);
      idle_.erase(it);
    }
  }
  NotifyAllConnectionsLostLocked();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("<-# ", "OptimizePool") << " optimized pool";
  }
}

double ConnectionPool::CalculateOptimalConnections() {
  const Metrics metrics = MetricsLocked();
  const double target = config_.target_pool_size;
  // Growth starts once the average wait passes three quarters of target_wait_time. With
  // target_wait_time 100 and an average of 150 the factor is 150 / 75 = 2, so a target of 8
  // becomes 16 if the maximum allows.
  const double overload = metrics.avg_wait / (static_cast<double>(config_.target_wait_time) * 0.75);
  double result;
  if (overload > 1) {
    result = Clamp(overload * target, config_.min_size, config_.max_size);
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "CalculateOptimalConnections")
                               << " high wait times. Scaling up from target_pool_size=" << target << " to " << result
                               << ". overload_factor=" << overload << " metrics=" << MetricsToString(metrics);
    }
  } else if (metrics.idle <= config_.min_size || metrics.waiting > 0) {
    // With no more than min_size idle, or with someone waiting, there is nothing to spare.
    result = target;
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "CalculateOptimalConnections")
                               << " no adjustment needed. target_pool_size=" << target
                               << ". metrics=" << MetricsToString(metrics);
    }
  } else {
    // Idle now need not mean idle all interval: borrowers come in bursts
    // (every request handler at once), and a burst that finds connections
    // missing waits grow_wait_time for each. The target shrinks, but not
    // below the most connections lent at once since the last optimisation.
    const double peak = std::min(static_cast<double>(peak_lent_), target);
    // With target 20, factor 0.8 and peak 18 the result is 18; with peak 5 it is 16. The peak is
    // capped at the target so that this branch does not raise it.
    result = Clamp(std::max(target * config_.scale_down_factor, peak), config_.min_size, config_.max_size);
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << LinePrefix("    ", "CalculateOptimalConnections")
                               << " excess idle connections. Scaling down from target_pool_size=" << target << " to "
                               << result << ". metrics=" << MetricsToString(metrics);
    }
  }
  return result;
}

void ConnectionPool::RecordWaitTime(int64_t millis) {
  wait_history_.push_back(millis);
  // The running sum changes together with the history, so the average needs no loop. The 101st
  // sample pushes out the oldest.
  wait_sum_ += millis;
  if (wait_history_.size() > kWaitHistorySize) {
    wait_sum_ -= wait_history_.front();
    wait_history_.pop_front();
  }
}

// The caller holds mutex_. Connections still being opened are not part of total.
ConnectionPool::Metrics ConnectionPool::MetricsLocked() const {
  Metrics metrics;
  metrics.total = all_.size();
  metrics.idle = idle_.size();
  metrics.active = metrics.total - metrics.idle;
  metrics.waiting = waiting_.load();
  // Without samples the average is 0, which avoids a division by zero and leaves the target
  // unraised.
  metrics.avg_wait = wait_history_.empty()
                         ? 0.0
                         : static_cast<double>(wait_sum_) / static_cast<double>(wait_history_.size());
  return metrics;
}

// Lent connections count too, so true does not mean that one is free.
bool ConnectionPool::HasConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !all_.empty();
}

ConnectionPool::Metrics ConnectionPool::GetMetrics() {
  std::lock_guard<std::mutex> lock(mutex_);
  return MetricsLocked();
}

// The copy holds the present target_pool_size, which the pool adjusts, not the value it was built
// with.
ConnectionPool::Config ConnectionPool::GetConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

}  // namespace qv
