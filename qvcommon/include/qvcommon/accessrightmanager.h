// qv::AccessRightManager: decides whether a console user may watch a camera
// live, play its recordings back or export them, and whether the camera's
// audio comes with it. It fetches the user's permission record from the
// console's user-permission service over HTTP, evaluates it against the
// camera, caches the evaluated record for a limited time, evicts expired
// records on a timer that runs on the event loop given to Init, and drops a
// user's records when a permission-change IPC event names the user.
//
// Any thread may query, several at once; permission-change events arrive on
// the IPC transport's thread; eviction runs on the event loop's thread.
// Lock order: cache_mutex_ before timer_mutex_; query_mutex_ is never held
// with either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qvcommon/ipcmanager.h"
#include "qvcommon/servicecodes.h"

namespace qv {

class ConnectionPool;
class Db;
class StatsHandler;

// What the user wants to do with the camera.
enum class AccessType : uint8_t {
  kUnspecified = 0,
  kLivestream = 1,
  kPlayMedia = 2,
  kVideoExport = 3,
};

// "direct/livestream", "playmedia", "videoexport"; anything else "unspecified".
const char* AccessTypeToString(AccessType type);

// The caller's out-record of a query: the result code (0 granted) and, when
// granted, whether audio is included.
struct PermissionResult {
  int64_t code = kErrNotPermitted;
  bool audio_enabled = false;
};

// The user's scope strings, and the last component of every "view:" scope
// with exactly two colons (compared with camera MACs).
struct ScopeSets {
  std::unordered_set<std::string> scopes;
  std::unordered_set<std::string> scope_tails;
};

// The cached, evaluated permission record of one user.
struct AccessRightNode {
  uint64_t expire_time = 0;  // milliseconds since the epoch (service clock)
  std::string user_id;
  // camera id -> MAC, filled by per-camera checks; empty until looked up.
  std::map<std::string, std::string> mac_by_camera;
  std::string permission;  // the role, empty when unknown
  ScopeSets scope_sets;
};

struct AccessRightConfig {
  std::string server;  // "host:port" of the user-permission service
  int32_t check_cache_interval = 5000;  // milliseconds
  int32_t retry_interval = 3000;        // milliseconds
  int32_t cache_expire_time = 300000;   // milliseconds
  int32_t cache_capacity = 100;
  bool disable_permission_check = false;
};

// The eviction timer: a steady timer on the manager's event loop. It keeps
// its loop alive, also when a later Init hands the manager another one.
class TimerImpl {
 public:
  explicit TimerImpl(std::shared_ptr<boost::asio::io_context> io_context)
      : io_context_(std::move(io_context)), timer_(*io_context_) {}
  boost::asio::steady_timer& Timer() { return timer_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_context_;
  boost::asio::steady_timer timer_;
};

class AccessRightManager : public IPCEventObserver, public std::enable_shared_from_this<AccessRightManager> {
 public:
  static constexpr const char* kDefaultHost = "localhost";
  static constexpr const char* kDefaultPort = "9080";
  // Limit of each stage of the HTTP exchange: connect, request, response.
  static constexpr std::chrono::milliseconds kHttpTimeout{5000};

  // The process-wide instance; the first call must complete before other
  // threads call.
  static std::shared_ptr<AccessRightManager> GetInstance();

  AccessRightManager() = default;
  ~AccessRightManager() override;
  AccessRightManager(const AccessRightManager&) = delete;
  AccessRightManager& operator=(const AccessRightManager&) = delete;

  // Must be called on an object held by a shared pointer; may be called again.
  int64_t Init(std::shared_ptr<boost::asio::io_context> io_context, std::shared_ptr<ConnectionPool> pool,
               const AccessRightConfig& config);
  // Cancels the timer's wait (it re-arms), stops observing permission
  // changes and leaves the statistics centre; cache and database stay.
  void Uninit();

  int64_t RegisterUserPermissionChanged();
  void UnregisterUserPermissionChanged();

  // 0 granted, kErrNotPermitted refused or undecidable, kErrFailed malformed
  // reply or unsupported request; also stored in result->code. Failures of
  // the network exchange and of JSON parsing are thrown to the caller.
  int64_t QueryUserPermission(const std::string& user_id, const std::string& camera_id, AccessType type,
                              PermissionResult* result);

  // A permission-change event: every cached record of the named user goes.
  int64_t IPCEventNotify(uint64_t event_id, void* arg, const boost::json::value* payload) override;

  void SetVerbose(uint32_t verbose) { verbose_ = verbose; }

  // Permission evaluation.
  ScopeSets BuildScopeSets(const boost::json::array& scopes);
  bool HasAnyGranular(const std::unordered_set<std::string>& scopes, int rule, const std::string& camera_id);
  int64_t CheckScopes(const std::string& camera_id, std::string& mac, const ScopeSets& scope_sets, AccessType type,
                      bool* audio);
  int64_t CheckPermission(const boost::json::object& root, const std::string& camera_id, AccessType type,
                          const std::shared_ptr<AccessRightNode>& node, bool* audio, uint64_t generation);
  int64_t CheckPermissionWithCacheNode(const std::string& camera_id, AccessType type,
                                       const std::shared_ptr<AccessRightNode>& node, bool* audio);
  bool InsertCacheNode(const std::shared_ptr<AccessRightNode>& node, uint64_t generation);

 private:
  friend class AccessRightManagerTestPeer;

  // One GET of the user's record; the response body. Throws the networking
  // library's error on failure or time-out; status gets the HTTP status.
  std::string FetchUserRecord(const std::string& user_id, unsigned* status);
  void OnUpdateCache(const boost::json::value* payload);
  void ArmTimerLocked(std::chrono::steady_clock::time_point expiry);
  static void OnCheckCache(const std::weak_ptr<AccessRightManager>& weak, const boost::system::error_code& ec);
  void CancelTimer();

  uint32_t verbose_ = 0;
  std::shared_ptr<boost::asio::io_context> io_context_;
  std::mutex timer_mutex_;  // timer_ and its waits
  std::shared_ptr<TimerImpl> timer_;
  std::string host_;
  std::string port_;
  std::atomic<int64_t> check_interval_{5000};
  std::atomic<int64_t> retry_interval_{3000};
  int64_t cache_capacity_ = 100;
  std::vector<std::shared_ptr<AccessRightNode>> cache_;
  uint64_t generation_ = 0;
  std::shared_mutex cache_mutex_;  // cache_, generation_ and the cached records
  int64_t cache_expire_time_ = 300000;
  std::shared_ptr<StatsHandler> stats_handler_;
  std::weak_ptr<IPCManager> ipc_manager_;  // the one registered with
  std::mutex query_mutex_;  // every use of db_ by a query
  std::shared_ptr<Db> db_;
  std::string nvr_id_;
  bool disable_permission_check_ = false;
  std::chrono::milliseconds http_timeout_ = kHttpTimeout;
};

}  // namespace qv
