/*
 * Decides whether a user may watch, play back or export a camera's video, and whether audio comes
 * with it. QueryUserPermission searches the cache first; on a miss it fetches the user's record
 * over HTTP, lets the role decide, falls back to the scopes, and caches both for later checks. A
 * timer removes expired records, an IPC event removes a user's records at once, and a generation
 * counter keeps a fetch overtaken by such an event out of the cache. Init has to run before
 * queries, as it sets the service address and creates the database object. cache_mutex_ guards
 * records and generation, timer_mutex_ the timer, query_mutex_ the MAC lookup.
 */
#include "qvcommon/accessrightmanager.h"

#include <algorithm>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/stats/stats.h"
#include "qvcommon/stats/statscenter.h"
#include "qvcommon/stats/statshandler.h"

namespace qv {

using namespace kwel::abstraction;

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Both in milliseconds; Init falls back to them when the configured interval is zero or negative.
constexpr int64_t kDefaultCheckInterval = 5000;
constexpr int64_t kDefaultRetryInterval = 3000;

// Member of the reply's "permissions" object whose array holds the roles; CheckPermission
// evaluates just the first element.
constexpr const char* kRolesKey = "vantor.management";
// The camera id is appended to form the full scope, such as "view:camera:read:12" for camera 12.
constexpr const char* kReadScope = "view:camera:read:";
constexpr const char* kSystemLogScope = "view:systemlog";

// Per rule: the prefix for ordinary cameras and the one for PTZ cameras.
constexpr const char* kGranularPrefixes[5][2] = {
    {"granular:camera:livestream:", "granular:camera-ptz:livestream:"},
    {"granular:camera:livestream:audio:", "granular:camera-ptz:livestream:audio:"},
    {"granular:camera:playback:", "granular:camera-ptz:playback:"},
    {"granular:camera:playback:audio:", "granular:camera-ptz:playback:audio:"},
    {"granular:camera:playback:download:", "granular:camera-ptz:playback:download:"},
};

// Escapes everything outside the unreserved set of RFC 3986, so that a user
// id stays one path segment whatever it holds.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as a negative char, 0xC3 would make c >> 4 a negative index into
  // kHex. '/' (0x2F) becomes "%2F", and 0xC3 becomes "%C3".
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The role's own decision, when it makes one.
struct RoleDecision {
  bool decided = false;  // false: the scopes decide
  // Meaningful only when decided is true; the default refuses.
  int64_t code = kErrNotPermitted;
  bool audio = false;
};

// Used for fresh replies and cached records alike, so both give the same answer. The order
// matters: "admin" is granted before the type is examined, while for other roles an unknown type
// is refused here and never reaches the scopes. "readonly" gets the three known types, "live-only"
// just the livestream, and each grant includes audio.
RoleDecision DecideByRole(const std::string& role, AccessType type, bool verbose) {
  const bool known_type =
      type == AccessType::kLivestream || type == AccessType::kPlayMedia || type == AccessType::kVideoExport;
  if (role == "admin") {
    if (verbose) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckPermission" << " Admin user";
    }
    return {true, 0, true};
  }
  if (!known_type) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "CheckPermission"
                              << " FAILED! Unsupported permission type: " << AccessTypeToString(type)
                              << " user permission: " << role;
    return {true, kErrNotPermitted, false};
  }
  if (role == "readonly" || (role == "live-only" && type == AccessType::kLivestream)) {
    if (verbose) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckPermission" << " " << AccessTypeToString(type)
                               << " granted for " << role << " user";
    }
    return {true, 0, true};
  }
  if (role == "live-only") {
    if (verbose) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckPermission" << " " << AccessTypeToString(type)
                               << " is not granted for " << role << " user";
    }
    return {true, kErrNotPermitted, false};
  }
  // Any other role, including the empty one of a record cached without a role, leaves the decision
  // to CheckScopes.
  return {};
}

}  // namespace

const char* AccessTypeToString(AccessType type) {
  switch (type) {
    case AccessType::kLivestream:
      return "direct/livestream";
    case AccessType::kPlayMedia:
      return "playmedia";
    case AccessType::kVideoExport:
      return "videoexport";
    default:
      return "unspecified";
  }
}

// The object has to be owned by a shared_ptr: registering for IPC events uses shared_from_this()
// and arming the timer uses weak_from_this(). Initialisation of the local static is thread-safe by
// the language.
std::shared_ptr<AccessRightManager> AccessRightManager::GetInstance() {
  static std::shared_ptr<AccessRightManager> instance = std::make_shared<AccessRightManager>();
  return instance;
}

AccessRightManager::~AccessRightManager() {
  Uninit();
  // Ends the timer for good: its completions hold only a weak reference,
  // which no longer locks once destruction has begun, so nothing re-arms.
  std::lock_guard<std::mutex> lock(timer_mutex_);
  timer_.reset();
}

// May be called again, since Uninit first drops the earlier registration and stats handler. The
// intervals are set before the timer is armed because arming reads them. Returns kErrFailed when a
// timer is needed but there is no io_context, or the error of a failed event registration; a
// failed NVR id lookup is only logged.
int64_t AccessRightManager::Init(std::shared_ptr<boost::asio::io_context> io_context,
                                 std::shared_ptr<ConnectionPool> pool, const AccessRightConfig& config) {
  if (verbose_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> AccessRightManager::" << "Init";
  }
  Uninit();
  io_context_ = std::move(io_context);

  // "host:port"; without a colon the port stays what it was.
  const std::string line = config.server.substr(0, config.server.find('\n'));
  // "nvr:8080" gives host "nvr" and port "8080". For plain "nvr" find() returns npos, so substr()
  // takes the whole line as the host and port_ is not touched.
  const size_t colon = line.find(':');
  host_ = line.substr(0, colon);
  if (colon != std::string::npos) {
    port_ = line.substr(colon + 1);
  }

  // A non-positive interval would complete the timer at once, for ever.
  if (config.check_cache_interval <= 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    AccessRightManager::" << "Init" << " check_cache_interval "
                              << config.check_cache_interval << " is not positive; using " << kDefaultCheckInterval;
    check_interval_ = kDefaultCheckInterval;
  } else {
    check_interval_ = config.check_cache_interval;
  }
  if (config.retry_interval <= 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    AccessRightManager::" << "Init" << " retry_interval " << config.retry_interval
                              << " is not positive; using " << kDefaultRetryInterval;
    retry_interval_ = kDefaultRetryInterval;
  } else {
    retry_interval_ = config.retry_interval;
  }
  // Lifetime of a cached record in milliseconds, as it is added to GetTimeMillis().
  cache_expire_time_ = config.cache_expire_time;
  cache_capacity_ = config.cache_capacity;
  disable_permission_check_ = config.disable_permission_check;

  // Host and port are replaced together: ":8080" leaves the host empty, so the given port is
  // dropped as well.
  if (host_.empty() || port_.empty()) {
    host_ = kDefaultHost;
    port_ = kDefaultPort;
  }

  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    // After an earlier Init the timer still exists, and the wait that Uninit cancelled arms itself
    // again in OnCheckCache. Arming here too would make the two waits cancel each other.
    if (!timer_) {
      if (!io_context_) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "Init" << " Failed to create timer ";
        return kErrFailed;
      }
      timer_ = std::make_shared<TimerImpl>(io_context_);
      ArmTimerLocked(std::chrono::steady_clock::now() + std::chrono::milliseconds(check_interval_.load()));
    }
  }

  {
    std::unique_lock<std::shared_mutex> lock(cache_mutex_);
    // Only reserves room ahead; InsertCacheNode does not treat the capacity as a limit.
    cache_.reserve(static_cast<size_t>(cache_capacity_));
  }

  db_ = std::make_shared<Db>(std::move(pool));
  if (verbose_) {
    db_->SetTrace(true);
  }
  // The id lets HasAnyGranular accept scopes granted for the whole recorder. If it stays empty,
  // that match is skipped and only scopes naming the camera count.
  if (db_->GetNvrId(nvr_id_) != DbError::SUCCESS) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "Init" << " FAILED! Failed to get nvr id";
    db_->Abort();
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "Init" << " Found nvr id=" << nvr_id_;
    db_->Commit();
  }

  // Without this event a changed permission would go unnoticed until the cached record expires, so
  // a failure is passed to the caller.
  const int64_t registered = RegisterUserPermissionChanged();
  if (registered != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "Init"
                              << " Failed to register permission changed event";
    return registered;
  }

  // Without a stats center stats_handler_ stays null, and queries skip reporting their timing.
  if (const auto center = StatsCenter::GetInstance()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "Init" << " Add stats handler";
    stats_handler_ = std::make_shared<StatsHandler>();
    stats_handler_->SetName("AccessRightManager");
    center->AddHandler(stats_handler_);
  }
  if (verbose_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# AccessRightManager::" << "Init";
  }
  return 0;
}

// Can be called repeatedly; a second call finds nothing left to unregister. The timer object is
// kept: its cancelled wait arms itself again after the retry interval, and only the destructor
// drops it. Cached records and the database object stay as well.
void AccessRightManager::Uninit() {
  if (verbose_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> AccessRightManager::" << "Uninit";
  }
  CancelTimer();
  UnregisterUserPermissionChanged();
  if (stats_handler_) {
    if (const auto center = StatsCenter::GetInstance()) {
      center->RemoveHandler(stats_handler_);
    }
    stats_handler_.reset();
  }
  if (verbose_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# AccessRightManager::" << "Uninit";
  }
}

// shared_from_this() throws std::bad_weak_ptr unless a shared_ptr owns the object. ipc_manager_ is
// set only after success, so a later unregister does nothing when registration failed.
int64_t AccessRightManager::RegisterUserPermissionChanged() {
  const std::shared_ptr<IPCManager> ipc = IPCManager::GetInstance();
  const int64_t result = ipc->RegisterIPCEvent(kIPCEventUserPermissionChanged, shared_from_this());
  if (result != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "RegisterUserPermissionChanged"
                              << " Failed to Register IPC Handler";
    return result;
  }
  ipc_manager_ = ipc;
  return 0;
}

// Identifies the registration by event id alone, because the destructor also comes through here
// and shared_from_this() would throw at that point.
void AccessRightManager::UnregisterUserPermissionChanged() {
  // Through the manager it registered with, while that still exists: at
  // process exit the IPC manager's holder may be gone before this object.
  if (const std::shared_ptr<IPCManager> ipc = ipc_manager_.lock()) {
    ipc->UnregisterIPCEvent(kIPCEventUserPermissionChanged);
  }
  ipc_manager_.reset();
}

// Sends one GET request and returns the reply's body. Any HTTP status counts as an answer and is
// left to the caller to judge through *status, which must not be null. Network errors and expired
// time-outs leave as boost::system::system_error, which QueryUserPermission does not catch.
std::string AccessRightManager::FetchUserRecord(const std::string& user_id, unsigned* status) {
  // The exchange runs on a loop of its own, driven by the calling thread: the
  // query stays synchronous while each stage gets its time-out, and the
  // manager's event loop (which may be this very thread) is not needed.
  boost::asio::io_context io_context;
  beast::error_code ec;
  // Drives the loop until the one operation just started has completed, then turns its error into
  // an exception. run() leaves the loop stopped once it is out of work; without restart() the next
  // run() would return at once, before its operation had finished.
  auto run = [&] {
    io_context.restart();
    io_context.run();
    if (ec) {
      throw boost::system::system_error(ec);
    }
  };

  tcp::resolver resolver(io_context);
  const tcp::resolver::results_type endpoints = resolver.resolve(host_, port_);

  beast::tcp_stream stream(io_context);
  stream.expires_after(http_timeout_);
  stream.async_connect(endpoints, [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
  run();

  // The 11 stands for HTTP/1.1, which requires the Host field set below.
  http::request<http::empty_body> request(http::verb::get, "/api/v2/user/" + PercentEncode(user_id), 11);
  request.set(http::field::host, host_);
  // Set again before each stage, so that the write gets the full time-out and not what the connect
  // left of it; the read does the same.
  stream.expires_after(http_timeout_);
  http::async_write(stream, request, [&](const beast::error_code& e, size_t) { ec = e; });
  run();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  stream.expires_after(http_timeout_);
  http::async_read(stream, buffer, parser, [&](const beast::error_code& e, size_t) { ec = e; });
  run();

  // The reply is complete by now. If the peer has already closed the connection, shutdown reports
  // not_connected, which is therefore not treated as a failure.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  if (ec && ec != boost::asio::error::not_connected) {
    throw boost::system::system_error(ec);
  }
  stream.socket().close();

  *status = parser.get().result_int();
  // The body is a member of the parser's message, not a local variable, so without std::move it
  // would be copied.
  return std::move(parser.get().body());
}

// Returns the same value it stores in result->code: 0 when granted, kErrNotPermitted when refused,
// kErrFailed when no decision could be reached. Runs concurrently on several threads, and the
// calling thread blocks for the HTTP exchange on a cache miss.
int64_t AccessRightManager::QueryUserPermission(const std::string& user_id, const std::string& camera_id,
                                                AccessType type, PermissionResult* result) {
  if (result == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "QueryUserPermission" << " FAILED! result is null";
    return kErrFailed;
  }
  // The flag changes nothing but the log: the first query to see it writes one message per
  // process, and the check below runs as usual.
  if (disable_permission_check_) {
    static std::atomic<bool> written{false};
    if (!written.exchange(true)) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "    AccessRightManager::" << "QueryUserPermission"
                                << " disable_permission_check is set but the insecure bypass is compiled out of "
                                   "this build; enforcing real permission checks";
    }
  }
  // Refuse before anything that can throw: the fetch, the JSON parser and as_object() all may, and
  // the caller's result then still reads as not permitted.
  result->code = kErrNotPermitted;
  result->audio_enabled = false;
  // A record of this query's own: queries run concurrently.
  Stats stats;
  stats.Start();

  uint64_t generation = 0;
  std::shared_ptr<AccessRightNode> cached;
  std::shared_ptr<AccessRightNode> copy;
  {
    std::shared_lock<std::shared_mutex> lock(cache_mutex_);
    // Has to be read before the fetch starts. If it is 7 here and an event raises it to 8 during
    // the fetch, InsertCacheNode sees the difference and keeps the outdated reply out of the
    // cache.
    generation = generation_;
    if (!cache_.empty()) {
      if (verbose_) {
        KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "QueryUserPermission" << " Check cache";
      }
      for (const auto& node : cache_) {
        if (node && node->user_id == user_id) {
          cached = node;
          // Copied while the lock is held, because the evaluation writes to mac_by_camera and
          // expire_time, which other queries may be copying from the shared record. The original
          // pointer is kept to find the record again afterwards.
          copy = std::make_shared<AccessRightNode>(*node);
          break;
        }
      }
    }
  }

  if (cached) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "QueryUserPermission" << " Hit cache";
    // The copy is evaluated without the cache lock (the MAC lookup may wait
    // on the database); what it learnt goes back only while the record is
    // still cached.
    const uint64_t expire_time = copy->expire_time;
    const int64_t code = CheckPermissionWithCacheNode(camera_id, type, copy, &result->audio_enabled);
    // CheckScopes receives the map slot by reference, so an entry exists even when no MAC was
    // looked up; such empty entries are not written back.
    const auto mac = copy->mac_by_camera.find(camera_id);
    const bool found_mac = mac != copy->mac_by_camera.end() && !mac->second.empty();
    // A changed time means that the scopes granted access and the record's life was extended.
    const bool refreshed = copy->expire_time != expire_time;
    if (found_mac || refreshed) {
      std::unique_lock<std::shared_mutex> lock(cache_mutex_);
      // Compares pointers, not user ids, so a newer record of the same user does not receive what
      // was learnt from the old one.
      if (std::find(cache_.begin(), cache_.end(), cached) != cache_.end()) {
        if (found_mac) {
          cached->mac_by_camera[camera_id] = mac->second;
        }
        if (refreshed) {
          cached->expire_time = copy->expire_time;
        }
      }
    }
    result->code = code;
    return code;
  }

  unsigned status = 0;
  const std::string body = FetchUserRecord(user_id, &status);
  // Remains for a status outside 200 to 299 and for an empty JSON object. Nothing is cached in
  // those cases, so the next query asks the service again.
  int64_t code = kErrFailed;
  if (status < 200 || status > 299) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "QueryUserPermission"
                              << " FAILED! Permission service answered status " << status << " for user "
                              << user_id;
  } else {
    const boost::json::value reply = boost::json::parse(body);
    const boost::json::object& root = reply.as_object();
    if (root.empty()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "\tAccessRightManager::" << "QueryUserPermission"
                                << " FAILED! Parse permission failed";
    } else {
      auto node = std::make_shared<AccessRightNode>();
      node->user_id = user_id;
      // With a lifetime of 60000, a record created at 1000000 expires at 1060000; the first timer
      // pass at or after that time removes it.
      node->expire_time = static_cast<uint64_t>(GetTimeMillis() + cache_expire_time_);
      code = CheckPermission(root, camera_id, type, node, &result->audio_enabled, generation);
    }
  }

  // Cache hits have returned earlier, so only queries that went to the service are reported; an
  // exception on the way skips this too.
  stats.Stop();
  if (stats_handler_) {
    stats_handler_->Push(stats);
  }
  result->code = code;
  return code;
}

// Compares and appends under the same exclusive lock under which IPCEventNotify raises the
// generation, so no event can fall between the two steps. It does not look for an existing record:
// two queries that missed at the same time may each add one for the same user.
bool AccessRightManager::InsertCacheNode(const std::shared_ptr<AccessRightNode>& node, uint64_t generation) {
  std::unique_lock<std::shared_mutex> lock(cache_mutex_);
  if (!node || generation_ != generation) {
    return false;
  }
  cache_.push_back(node);
  return true;
}

// Returns 0 even for a malformed payload. CancelTimer takes timer_mutex_ while cache_mutex_ is
// held here, so no code may take the two in the opposite order; OnCheckCache releases cache_mutex_
// before it locks timer_mutex_.
int64_t AccessRightManager::IPCEventNotify(uint64_t /*event_id*/, void* /*arg*/, const boost::json::value* payload) {
  std::unique_lock<std::shared_mutex> lock(cache_mutex_);
  // Whatever follows, a query still fetching must not cache what it got.
  ++generation_;
  if (cache_.empty()) {
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "IPCEventNotify"
                               << " skip update cache, currently no any user permissions";
    }
    return 0;
  }
  // This moves the expiry pass rather than stopping it: the cancelled wait is armed again,
  // retry_interval_ from then.
  CancelTimer();
  OnUpdateCache(payload);
  return 0;
}

// The caller must hold cache_mutex_ exclusively; it is not recursive, so it can't be locked again
// here. Expects {"user": {"id": "..."}, "action": "..."}, where the action is optional and only
// logged. Without a usable user id the cache stays as it is.
void AccessRightManager::OnUpdateCache(const boost::json::value* payload) {
  static constexpr const char* kPrefix = "<-# AccessRightManager::OnUpdateCache";
  if (payload == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Pass nullptr parameter";
    return;
  }
  if (!payload->is_object()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Invalid root object";
    return;
  }
  const boost::json::object& root = payload->get_object();
  const boost::json::value* user = root.empty() ? nullptr : root.if_contains("user");
  if (user == nullptr || !user->is_object()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! No user in object";
    return;
  }
  const boost::json::object& user_object = user->get_object();
  const boost::json::value* id = user_object.empty() ? nullptr : user_object.if_contains("id");
  if (id == nullptr || !id->is_string()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Invalid id in user object";
    return;
  }
  const std::string user_id(id->get_string());
  std::string action;
  if (const boost::json::value* value = root.if_contains("action"); value != nullptr && value->is_string()) {
    action = value->get_string();
  }

  // The sender of an event is not known, so its roles and scopes are never
  // taken over: every record of the user goes, and the next query fetches a
  // fresh one from the permission service.
  size_t evicted = 0;
  // Goes on after a match because a user may have several records. erase() returns the next
  // position, so the iterator advances only when nothing was removed.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (!*it) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Null node found in the cache";
      ++it;
    } else if ((*it)->user_id == user_id) {
      it = cache_.erase(it);
      ++evicted;
    } else {
      ++it;
    }
  }
  if (verbose_) {
    if (evicted > 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "OnUpdateCache" << " evict " << evicted
                               << " cache node(s) for user " << user_id << " action=" << action;
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! The updated user " << user_id << " can't be found in cache";
    }
  }
}

// Must not be called with timer_mutex_ held. cancel() only queues the aborted completion and does
// not run it inside the call, so OnCheckCache can take the mutex later.
void AccessRightManager::CancelTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  if (timer_) {
    timer_->Timer().cancel();
  }
}

// Needs timer_mutex_ held, timer_ set and no wait pending. expires_at() cancels a pending wait,
// whose aborted completion would arm the timer again and cancel this wait in turn. The handler
// holds a weak reference so that a waiting timer does not keep the manager alive.
void AccessRightManager::ArmTimerLocked(std::chrono::steady_clock::time_point expiry) {
  timer_->Timer().expires_at(expiry);
  timer_->Timer().async_wait(
      [weak = weak_from_this()](const boost::system::error_code& ec) { OnCheckCache(weak, ec); });
}

void AccessRightManager::OnCheckCache(const std::weak_ptr<AccessRightManager>& weak,
                                      const boost::system::error_code& ec) {
  // Keeps the manager alive for the whole call. If this is the last reference, the destructor runs
  // on return and locks timer_mutex_; the lock guards are declared after self and so are released
  // before that happens.
  const std::shared_ptr<AccessRightManager> self = weak.lock();
  if (!self) {
    return;  // destroyed, or being destroyed: the timer ends here
  }
  // Cancelled by Uninit or by an event: this run leaves the cache alone and only schedules the
  // next one.
  if (ec == boost::asio::error::operation_aborted) {
    if (self->verbose_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "<-# AccessRightManager::" << "OnCheckCache" << " cancel timer : " << ec.message();
    }
    std::lock_guard<std::mutex> lock(self->timer_mutex_);
    if (self->timer_) {
      self->ArmTimerLocked(std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(self->retry_interval_.load()));
    }
    return;
  }
  {
    std::unique_lock<std::shared_mutex> lock(self->cache_mutex_);
    if (self->verbose_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "    AccessRightManager::" << "OnCheckCache" << " cache count "
                                << self->cache_.size();
    }
    const int64_t now = GetTimeMillis();
    auto& cache = self->cache_;
    for (auto it = cache.begin(); it != cache.end();) {
      // The cast keeps the comparison signed; otherwise now would be converted to unsigned. Null
      // entries are passed over and stay in the list.
      if (*it && static_cast<int64_t>((*it)->expire_time) <= now) {
        if (self->verbose_) {
          KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "OnCheckCache"
                                   << " timeout remove cache item, user id : " << (*it)->user_id;
        }
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A fixed rate: the next pass does not drift with this one's run time.
  std::lock_guard<std::mutex> lock(self->timer_mutex_);
  if (self->timer_) {
    // With an interval of 5000, a pass due at 10000 that ends at 10040 is followed by one at
    // 15000, not 15040.
    self->ArmTimerLocked(self->timer_->Timer().expiry() + std::chrono::milliseconds(self->check_interval_.load()));
  }
}

// Prepares the two lookups CheckScopes makes: scopes holds each string as it is, scope_tails the
// last part of three-part "view:" scopes, to be matched against a camera's MAC. "view:abc:123"
// yields the tail "123"; "view:camera:read:12" has a fourth part and "view:systemlog" no third, so
// neither yields one. Elements that are not strings are skipped.
ScopeSets AccessRightManager::BuildScopeSets(const boost::json::array& scopes) {
  ScopeSets sets;
  sets.scopes.reserve(scopes.size());
  sets.scope_tails.reserve(scopes.size());
  for (const boost::json::value& element : scopes) {
    if (!element.is_string()) {
      continue;
    }
    const std::string scope(element.get_string());
    sets.scopes.insert(scope);
    if (scope.size() > 4 && scope.compare(0, 5, "view:") == 0) {
      const size_t first = scope.find(':');
      const size_t second = scope.find(':', first + 1);
      // npos must be tested first, since npos + 1 wraps to 0 and the search would start from the
      // beginning. The last condition drops scopes such as "view:abc:" whose tail would be empty.
      if (second != std::string::npos && scope.find(':', second + 1) == std::string::npos &&
          second + 1 < scope.size()) {
        sets.scope_tails.insert(scope.substr(second + 1));
      }
    }
  }
  return sets;
}

// rule is a row of kGranularPrefixes, 0 to 4. The ordinary and the PTZ prefix are both tried,
// without finding out which kind the camera is. Rule 2 and camera 12 match
// "granular:camera:playback:12" or "granular:camera-ptz:playback:12".
bool AccessRightManager::HasAnyGranular(const std::unordered_set<std::string>& scopes, int rule,
                                        const std::string& camera_id) {
  if (rule < 0 || rule > 4) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "HasAnyGranular" << " FAILED! Invalid rule: " << rule;
    return false;
  }
  const std::string camera_prefix = kGranularPrefixes[rule][0];
  const std::string ptz_prefix = kGranularPrefixes[rule][1];
  // With an empty id the bare prefix itself would be looked up, and a scope ending in the colon
  // would count as a grant for the whole recorder.
  if (!nvr_id_.empty() && (scopes.count(camera_prefix + nvr_id_) != 0 || scopes.count(ptz_prefix + nvr_id_) != 0)) {
    return true;
  }
  return scopes.count(camera_prefix + camera_id) != 0 || scopes.count(ptz_prefix + camera_id) != 0;
}

// Tries the rules in turn and stops at the first grant, returning 0: read scope, granular scopes,
// MAC, system log. mac is input and output: when empty it is filled from the database, and since
// callers pass a slot of the record's map, later checks of that camera need no lookup.
int64_t AccessRightManager::CheckScopes(const std::string& camera_id, std::string& mac, const ScopeSets& scope_sets,
                                        AccessType type, bool* audio) {
  *audio = false;
  if (scope_sets.scopes.count(kReadScope + camera_id) != 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "    AccessRightManager::" << "CheckScopes" << " Standard user";
    *audio = true;
    return 0;
  }

  int access_rule = 0;
  int audio_rule = 0;
  switch (type) {
    case AccessType::kLivestream:
      access_rule = 0;
      audio_rule = 1;
      break;
    case AccessType::kPlayMedia:
      access_rule = 2;
      audio_rule = 3;
      break;
    // Export has its own access row but no audio row, so it shares row 3 with playback.
    case AccessType::kVideoExport:
      access_rule = 4;
      audio_rule = 3;
      break;
    default:
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "CheckScopes"
                                << " FAILED! Unsupported request type: " << AccessTypeToString(type);
      return kErrFailed;
  }

  // Audio is a separate grant here: with only "granular:camera:livestream:12" the livestream of
  // camera 12 is permitted with audio off. The MAC rule below, which would switch audio on, is
  // then not consulted.
  if (HasAnyGranular(scope_sets.scopes, access_rule, camera_id)) {
    *audio = HasAnyGranular(scope_sets.scopes, audio_rule, camera_id);
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckScopes" << " " << AccessTypeToString(type)
                               << " granted for " << camera_id << " with audio enabled: " << (*audio ? 1 : 0);
    }
    return 0;
  }

  if (mac.empty()) {
    // Concurrent queries share the one db_ object, so lookups take turns. Each path ends with
    // Commit or Abort before the mutex is released.
    std::lock_guard<std::mutex> lock(query_mutex_);
    const DbError error = db_->QueryCameraMacWithId(camera_id, mac);
    if (error != DbError::SUCCESS) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "CheckScopes" << " FAILED! Query error="
                                << static_cast<int>(error) << " camera_id=" << camera_id;
      db_->Abort();
      return kErrNotPermitted;
    }
    // A camera without a known MAC is refused here, before the system log scope is considered.
    if (mac.empty()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "CheckScopes" << " FAILED! No camera mac for id="
                                << camera_id;
      db_->Commit();
      return kErrNotPermitted;
    }
    KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckScopes" << " Query camera_mac=" << mac;
    db_->Commit();
  }

  if (scope_sets.scope_tails.count(mac) != 0) {
    *audio = true;
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckScopes" << " " << AccessTypeToString(type)
                               << " granted for " << mac << " with audio enabled: 1";
    }
    return 0;
  }

  // Export stops here, so the system log scope opens livestream and playback only.
  if (type == AccessType::kVideoExport) {
    return kErrNotPermitted;
  }
  if (scope_sets.scopes.count(kSystemLogScope) != 0) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "    AccessRightManager::" << "CheckScopes" << " Access user";
    *audio = true;
    return 0;
  }
  return kErrNotPermitted;
}

// Evaluates a fresh reply and fills node on the way. Expects "data" with a "permissions" object,
// and a "scopes" array when the role does not decide. Refusals are cached like grants, but
// malformed replies return early and are not. Must be called without cache_mutex_, because
// InsertCacheNode locks it.
int64_t AccessRightManager::CheckPermission(const boost::json::object& root, const std::string& camera_id,
                                            AccessType type, const std::shared_ptr<AccessRightNode>& node,
                                            bool* audio, uint64_t generation) {
  static constexpr const char* kPrefix = "<-# AccessRightManager::CheckPermission";
  *audio = false;
  const boost::json::value* data = root.empty() ? nullptr : root.if_contains("data");
  if (data == nullptr || !data->is_object()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Invalid json root";
    return kErrFailed;
  }
  const boost::json::object& data_object = data->get_object();
  const boost::json::value* permissions = data_object.empty() ? nullptr : data_object.if_contains("permissions");
  if (permissions == nullptr || !permissions->is_object()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Target key does not exist";
    return kErrFailed;
  }

  // The reply's scopes are kept with the record whatever decides this check,
  // so that later checks from the cache (other cameras, other access types)
  // see the same scopes a fresh reply would give them.
  const boost::json::value* scopes = data_object.if_contains("scopes");
  const bool have_scopes = scopes != nullptr && scopes->is_array();
  ScopeSets sets;
  if (have_scopes) {
    sets = BuildScopeSets(scopes->get_array());
  }

  bool decided = false;
  int64_t code = kErrNotPermitted;
  const boost::json::object& permission_object = permissions->get_object();
  const boost::json::value* roles = permission_object.empty() ? nullptr : permission_object.if_contains(kRolesKey);
  if (roles != nullptr && roles->is_array()) {
    const boost::json::array& role_array = roles->get_array();
    if (!role_array.empty()) {
      // as_string() throws if the element is not a string, before anything is cached. The role is
      // stored in the node so that CheckPermissionWithCacheNode can put it through DecideByRole
      // again.
      const std::string role(role_array.front().as_string());
      if (node) {
        node->permission = role;
      }
      const RoleDecision decision = DecideByRole(role, type, verbose_ != 0);
      if (decision.decided) {
        decided = true;
        code = decision.code;
        *audio = decision.audio;
      }
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Empty vantor management";
    }
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "    AccessRightManager::" << "CheckPermission"
                             << " Empty permissions, check the scope for each camera";
  }

  if (!decided) {
    // Missing scopes matter only when the role left the decision open: an "admin" reply without
    // them is still granted and cached with empty sets.
    if (!have_scopes) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! Something wrong with HNX, scopes is empty or not an array";
      return kErrNotPermitted;
    }
    if (node) {
      // operator[] creates an empty slot for the camera, and CheckScopes writes the MAC it finds
      // straight into it, so the MAC enters the cache with the record.
      code = CheckScopes(camera_id, node->mac_by_camera[camera_id], sets, type, audio);
    } else {
      std::string mac;
      code = CheckScopes(camera_id, mac, sets, type, audio);
      KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! No access right node, checked with camera_mac=" << mac
                                << " camera_id=" << camera_id;
    }
    if (code != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kPrefix << " FAILED! No camera_id=" << camera_id << " permission rule";
    }
  }

  if (node) {
    // sets is moved only after CheckScopes has read it, and before the insert: once cached, the
    // node is visible to other threads and may be changed only under cache_mutex_. A refused
    // insert does not alter the answer to this query.
    node->scope_sets = std::move(sets);
    if (!InsertCacheNode(node, generation)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "    AccessRightManager::" << "CheckPermission"
                                  << " skip cache insert, invalidated during fetch, user=" << node->user_id;
    }
  }
  return code;
}

// Writes the looked-up MAC and a new expiry time into node without locking, so it has to be given
// a private copy, as QueryUserPermission does.
int64_t AccessRightManager::CheckPermissionWithCacheNode(const std::string& camera_id, AccessType type,
                                                         const std::shared_ptr<AccessRightNode>& node, bool* audio) {
  *audio = false;
  if (!node) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# AccessRightManager::" << "CheckPermissionWithCacheNode"
                              << " FAILED! Cache node nullptr pointer";
    return kErrNotPermitted;
  }
  const RoleDecision decision = DecideByRole(node->permission, type, verbose_ != 0);
  if (decision.decided) {
    *audio = decision.audio;
    return decision.code;
  }
  const int64_t code = CheckScopes(camera_id, node->mac_by_camera[camera_id], node->scope_sets, type, audio);
  // Use prolongs the record: with a lifetime of 60000, a grant at 1050000 moves the expiry to
  // 1110000. Refusals and decisions by role return without extending it, so those records run out
  // at their original time.
  if (code == 0) {
    node->expire_time = static_cast<uint64_t>(GetTimeMillis() + cache_expire_time_);
  }
  return code;
}

}  // namespace qv
