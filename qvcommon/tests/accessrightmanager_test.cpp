// The access-right manager against a local HTTP peer and the real
// PostgreSQL server: the request it sends, the endpoint it takes from the
// configuration, the permission rules by role, scopes, granular rules and
// camera MACs, the cache with its eviction timer and permission-change
// events, failures and time-outs of the exchange, and concurrent use.
#include "qvcommon/accessrightmanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "common/timemanager.h"
#include "qvcommon/configsetting.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/ioservice.h"
#include "qvcommon/stats/statscenter.h"
#include "support/httppeer.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {

// Reaches into the manager's internals for the tests. It stands in qv itself because a class in
// the unnamed namespace below would be local to this file, and a friend declaration elsewhere
// could not name it.
class AccessRightManagerTestPeer {
 public:
  static void SetHttpTimeout(AccessRightManager& manager, std::chrono::milliseconds timeout) {
    manager.http_timeout_ = timeout;
  }
  static std::pair<std::string, std::string> Endpoint(AccessRightManager& manager) {
    return {manager.host_, manager.port_};
  }
  // Takes effect when the manager next reads the interval; a wait already armed keeps its old
  // length.
  static void SetCheckInterval(AccessRightManager& manager, int64_t millis) { manager.check_interval_ = millis; }
  static std::pair<int64_t, int64_t> Intervals(AccessRightManager& manager) {
    return {manager.check_interval_.load(), manager.retry_interval_.load()};
  }
  static std::vector<std::string> CachedUsers(AccessRightManager& manager) {
    // The eviction timer and event handling can change the cache while a test looks, so the ids
    // are copied out under the shared lock.
    std::shared_lock<std::shared_mutex> lock(manager.cache_mutex_);
    std::vector<std::string> users;
    for (const auto& node : manager.cache_) {
      users.push_back(node->user_id);
    }
    return users;
  }
};

namespace {

using namespace std::chrono_literals;
using Peer = AccessRightManagerTestPeer;
using test::HttpPeer;

constexpr const char* kNvrId = "nvr-1";

// A reply of the permission service: roles (none: an empty permissions
// object) and scopes (none: no "scopes" member).
std::string Record(const std::optional<std::string>& role, const std::optional<std::vector<std::string>>& scopes) {
  boost::json::object permissions;
  if (role) {
    permissions["vantor.management"] = boost::json::array{boost::json::string(*role)};
  }
  boost::json::object data{{"permissions", permissions}, {"id", "ignored"}};
  // An empty list still writes "scopes":[], which the manager treats differently from a missing
  // member: live-only with an empty list may still view live, while operator without the member is
  // refused as a bad record.
  if (scopes) {
    boost::json::array list;
    for (const auto& scope : *scopes) {
      list.emplace_back(boost::json::string(scope));
    }
    data["scopes"] = list;
  }
  return boost::json::serialize(boost::json::object{{"data", data}});
}

// The event payload of a permission change.
boost::json::value Event(const std::string& action, const std::string& user, const std::string& role = "admin") {
  // The strings are pasted in without escaping, so the arguments must not contain quotes or
  // backslashes.
  return boost::json::parse(R"({"action":")" + action + R"(","user":{"id":")" + user +
                            R"(","permissions":{"vantor.management":[")" + role +
                            R"("]},"scopes":["view:systemlog"]}})");
}

// Runs each test with a fresh database, HTTP peer and event loop, sharing one connection pool
// across the suite. A test adjusts config_ and the database rows first, then calls Start, sets
// bodies with Reply and asks through Query. Changes to config_ after Start do not reach the
// manager that is already running.
class AccessRightManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 2;
    config.target_pool_size = 1;
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    test::ResetTestDatabase();
    test::AdminQuery(std::string("INSERT INTO nvrs (id) VALUES ('") + kNvrId + "')");
    // cam-nomac has a row but an empty MAC, while cam-9 in the rule table has no row at all; the
    // two reach the MAC lookup by different ways.
    test::AdminQuery(
        "INSERT INTO cameras (id, mac) VALUES ('cam-1', 'AABBCCDDEEFF'), ('cam-2', '112233445566'), "
        "('cam-nomac', '')");
    test::ClearCapturedLines();
    peer_ = std::make_unique<HttpPeer>();
    peer_->SetScript([this](const HttpPeer::Request& request) { return Answer(request); });
    loop_ = std::make_shared<IOService>();
    config_.server = peer_->Address();
  }

  // The order matters: the manager is shut down and released first, then the loop that runs its
  // timer, then the peer whose script points back at this fixture.
  void TearDown() override {
    // Null in tests that build a manager of their own and never call Start.
    if (manager_) {
      manager_->Uninit();
      manager_.reset();
    }
    loop_.reset();
    peer_.reset();
    // Undoes the clock set by the eviction test, so that later tests do not inherit it.
    SetTime(0, false);
  }

  // Not owning: TearDown's release of the loop then joins its thread, so a
  // manager whose last reference a timer completion held is gone before the
  // test's pool and log capture are.
  std::shared_ptr<boost::asio::io_context> IoContext() {
    // Aliasing an empty shared_ptr gives a pointer without a control block: use_count() is 0, and
    // no copy the manager keeps can prolong the loop's life.
    return std::shared_ptr<boost::asio::io_context>(std::shared_ptr<void>(), &loop_->GetIOContext());
  }

  // May be called again in one test, which replaces the manager. A failed ASSERT_EQ leaves only
  // this helper, not the test body that called it.
  void Start() {
    manager_ = std::make_shared<AccessRightManager>();
    ASSERT_EQ(manager_->Init(IoContext(), pool_, config_), 0);
  }

  // The peer answers each user with the body set for it.
  HttpPeer::Reply Answer(const HttpPeer::Request& request) {
    // Requests are answered while the test body may be calling Reply, so both take the lock around
    // the map.
    std::lock_guard<std::mutex> lock(replies_mutex_);
    const std::string prefix = "/api/v2/user/";
    // The key is the target as sent, still percent-encoded, so Reply needs the encoded form of a
    // user id with special characters. A target shorter than the prefix would make substr throw.
    const auto it = replies_.find(request.target.substr(prefix.size()));
    if (it == replies_.end()) {
      // A user without a set body gets 404, which the manager turns into kErrFailed.
      return {404, "{}", HttpPeer::Mode::kAnswer};
    }
    return it->second;
  }
  // Replaces an earlier body for the user. A record the manager has already cached is not affected
  // until it is evicted.
  void Reply(const std::string& user, const std::string& body, unsigned status = 200,
             HttpPeer::Mode mode = HttpPeer::Mode::kAnswer) {
    std::lock_guard<std::mutex> lock(replies_mutex_);
    replies_[user] = {status, body, mode};
  }

  PermissionResult Query(const std::string& user, const std::string& camera, AccessType type) {
    PermissionResult result;
    // Starts from values no rule produces together, so a path that forgets to write the result
    // shows up as 12345 or as audio wrongly enabled. Tests that expect an exception call the
    // manager directly, since this helper only checks calls that return.
    result.code = 12345;
    result.audio_enabled = true;
    const int64_t code = manager_->QueryUserPermission(user, camera, type, &result);
    EXPECT_EQ(code, result.code);
    return result;
  }

  int64_t Fire(const boost::json::value* payload) {
    // Goes through IPCManager instead of calling the manager, so the manager's registration for
    // the event is tested too.
    return IPCManager::GetInstance()->OnIPCEvent(nullptr, kIPCEventUserPermissionChanged, payload);
  }

  static std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<HttpPeer> peer_;
  std::shared_ptr<IOService> loop_;
  AccessRightConfig config_;
  std::shared_ptr<AccessRightManager> manager_;
  std::mutex replies_mutex_;
  std::map<std::string, HttpPeer::Reply> replies_;
};

std::shared_ptr<ConnectionPool> AccessRightManagerTest::pool_;

TEST_F(AccessRightManagerTest, RequestIsOneGetWithTheHostFieldOnly) {
  Start();
  // Mixes characters that must be escaped with ones that must not: space becomes %20, the slash
  // %2F and the two UTF-8 bytes of the accented letter %C3%A9, while ~ _ . and - stay as they are.
  const std::string user = "a b/c?d%\xC3\xA9~x_y.z-1";
  Reply("a%20b%2Fc%3Fd%25%C3%A9~x_y.z-1", Record("admin", std::nullopt));
  EXPECT_EQ(Query(user, "cam-1", AccessType::kLivestream).code, 0);
  const auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v2/user/a%20b%2Fc%3Fd%25%C3%A9~x_y.z-1");
  EXPECT_EQ(requests[0].version, 11u);
  // Compares the whole field list, so any extra header fails the test. The Host value carries no
  // port.
  EXPECT_EQ(requests[0].fields, (std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1"}}));
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(AccessRightManagerTest, EndpointTakenFromServerSetting) {
  struct Case {
    std::string server;
    std::string host;
    std::string port;
  };
  const std::vector<Case> first_init = {
      {"", "localhost", "9080"},
      {"127.0.0.1:", "localhost", "9080"},
      {"permhost", "localhost", "9080"},
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"10.0.0.2:8443\nrest", "10.0.0.2", "8443"},
  };
  for (const Case& c : first_init) {
    auto manager = std::make_shared<AccessRightManager>();
    AccessRightConfig config;
    config.server = c.server;
    ASSERT_EQ(manager->Init(IoContext(), pool_, config), 0) << c.server;
    EXPECT_EQ(Peer::Endpoint(*manager), std::make_pair(c.host, c.port)) << c.server;
    // A later setting without a colon keeps the port with the new host.
    config.server = "otherhost";
    // Runs Init a second time on the same object, so the port left by the first Init is what a
    // setting without a colon keeps.
    ASSERT_EQ(manager->Init(IoContext(), pool_, config), 0);
    EXPECT_EQ(Peer::Endpoint(*manager), std::make_pair(std::string("otherhost"), c.port)) << c.server;
    manager->Uninit();
  }
}

TEST_F(AccessRightManagerTest, NonPositiveIntervalsTakeTheDefaults) {
  config_.check_cache_interval = 0;
  config_.retry_interval = -5;
  Start();
  // Both zero and a negative value are replaced, and each replacement is logged with the rejected
  // number.
  EXPECT_EQ(Peer::Intervals(*manager_), std::make_pair(int64_t{5000}, int64_t{3000}));
  EXPECT_EQ(test::CountCapturedLines("check_cache_interval 0 is not positive; using 5000"), 1u);
  EXPECT_EQ(test::CountCapturedLines("retry_interval -5 is not positive; using 3000"), 1u);
}

// One row of the rule table. A missing role gives an empty permissions object and missing scopes
// leave the member out. The name becomes part of the test name, so it must be unique and hold only
// letters, digits and underscores.
struct RuleCase {
  std::string name;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> scopes;
  std::string camera;
  AccessType type;
  int64_t code;
  bool audio;
};

class PermissionRuleTest : public AccessRightManagerTest, public testing::WithParamInterface<RuleCase> {};

// Asks twice where the reply was cached, so each such rule is checked on a fresh record and then
// on the stored one. Replies that are not cached, such as operator without scopes, skip the second
// half.
TEST_P(PermissionRuleTest, FreshReplyDecides) {
  Start();
  const RuleCase& c = GetParam();
  Reply("user", Record(c.role, c.scopes));
  const PermissionResult result = Query("user", c.camera, c.type);
  EXPECT_EQ(result.code, c.code);
  EXPECT_EQ(result.audio_enabled, c.audio);
  // The cache gives the same answer without asking again.
  if (!Peer::CachedUsers(*manager_).empty()) {
    const PermissionResult again = Query("user", c.camera, c.type);
    EXPECT_EQ(peer_->RequestCount(), 1u);
    // For an unspecified access type only the request count is checked on the second call; the
    // repeated answer is not compared.
    if (c.type != AccessType::kUnspecified) {
      EXPECT_EQ(again.code, c.code);
      EXPECT_EQ(again.audio_enabled, c.audio);
    }
  }
}

// Scope prefixes, completed by a camera id or, for the granular ones, also by the NVR id. The
// audio forms are separate scopes: they add sound to an access that another scope grants.
const std::string kRead = "view:camera:read:";
const std::string kLive = "granular:camera:livestream:";
const std::string kLiveAudioPtz = "granular:camera-ptz:livestream:audio:";
const std::string kPlayPtz = "granular:camera-ptz:playback:";
const std::string kPlayAudio = "granular:camera:playback:audio:";
const std::string kDownload = "granular:camera:playback:download:";
using Scopes = std::vector<std::string>;
constexpr auto kNone = AccessType::kUnspecified;
constexpr auto kLiveT = AccessType::kLivestream;
constexpr auto kPlayT = AccessType::kPlayMedia;
constexpr auto kExportT = AccessType::kVideoExport;

// Rows to keep in mind when changing the rules: a granular live scope alone gives code 0 without
// audio, and the matching audio scope, even in its ptz form, turns audio on.
// "view:camera:AABBCCDDEEFF" matches by the MAC after its second colon, whatever the middle word,
// but a third colon stops the match. A live-only role refuses playback even with a read scope that
// would grant it to a user without a role. An unspecified access type can end in kErrFailed
// instead of kErrNotPermitted.
INSTANTIATE_TEST_SUITE_P(
    Rules, PermissionRuleTest,
    testing::Values(
        RuleCase{"ReadScopeUnspecified", std::nullopt, Scopes{kRead + "cam-1"}, "cam-1", kNone, 0, true},
        RuleCase{"ReadScopeLive", std::nullopt, Scopes{kRead + "cam-1"}, "cam-1", kLiveT, 0, true},
        RuleCase{"ReadScopePlay", std::nullopt, Scopes{kRead + "cam-1"}, "cam-1", kPlayT, 0, true},
        RuleCase{"ReadScopeExport", std::nullopt, Scopes{kRead + "cam-1"}, "cam-1", kExportT, 0, true},
        RuleCase{"ReadScopeOtherCamera", std::nullopt, Scopes{kRead + "cam-1"}, "cam-2", kLiveT, kErrNotPermitted,
                 false},
        RuleCase{"GranularLiveNoAudio", std::nullopt, Scopes{kLive + "cam-1"}, "cam-1", kLiveT, 0, false},
        RuleCase{"GranularLiveWithPtzAudio", std::nullopt, Scopes{kLive + "cam-1", kLiveAudioPtz + "cam-1"}, "cam-1",
                 kLiveT, 0, true},
        RuleCase{"GranularLiveDoesNotGrantPlay", std::nullopt, Scopes{kLive + "cam-1"}, "cam-1", kPlayT,
                 kErrNotPermitted, false},
        RuleCase{"GranularPtzPlay", std::nullopt, Scopes{kPlayPtz + "cam-1"}, "cam-1", kPlayT, 0, false},
        RuleCase{"DownloadForNvrAnyCamera", std::nullopt, Scopes{kDownload + kNvrId}, "cam-2", kExportT, 0, false},
        RuleCase{"DownloadWithPlaybackAudio", std::nullopt, Scopes{kDownload + kNvrId, kPlayAudio + "cam-2"},
                 "cam-2", kExportT, 0, true},
        RuleCase{"MacTailLive", "viewer", Scopes{"view:camera:AABBCCDDEEFF"}, "cam-1", kLiveT, 0, true},
        RuleCase{"MacTailPlay", std::nullopt, Scopes{"view:camera:AABBCCDDEEFF"}, "cam-1", kPlayT, 0, true},
        RuleCase{"MacTailExport", std::nullopt, Scopes{"view:camera:AABBCCDDEEFF"}, "cam-1", kExportT, 0, true},
        RuleCase{"MacTailAnyWord", std::nullopt, Scopes{"view:anything:AABBCCDDEEFF"}, "cam-1", kExportT, 0, true},
        RuleCase{"MacTailOtherCamera", std::nullopt, Scopes{"view:camera:AABBCCDDEEFF"}, "cam-2", kExportT,
                 kErrNotPermitted, false},
        RuleCase{"ThreeColonsGiveNoTail", std::nullopt, Scopes{"view:camera:x:AABBCCDDEEFF"}, "cam-1", kLiveT,
                 kErrNotPermitted, false},
        RuleCase{"SystemLogLive", std::nullopt, Scopes{"view:systemlog"}, "cam-2", kLiveT, 0, true},
        RuleCase{"SystemLogPlay", std::nullopt, Scopes{"view:systemlog"}, "cam-2", kPlayT, 0, true},
        RuleCase{"SystemLogRefusesExport", std::nullopt, Scopes{"view:systemlog"}, "cam-2", kExportT,
                 kErrNotPermitted, false},
        RuleCase{"LiveOnlyRefusesPlay", "live-only", Scopes{kRead + "cam-1"}, "cam-1", kPlayT, kErrNotPermitted,
                 false},
        RuleCase{"LiveOnlyGrantsLive", "live-only", Scopes{}, "cam-1", kLiveT, 0, true},
        RuleCase{"ReadonlyGrantsExport", "readonly", Scopes{}, "cam-1", kExportT, 0, true},
        RuleCase{"ReadonlyUnspecified", "readonly", Scopes{kRead + "cam-1"}, "cam-1", kNone, kErrNotPermitted,
                 false},
        RuleCase{"AdminWithoutScopes", "admin", std::nullopt, "cam-2", kExportT, 0, true},
        RuleCase{"AdminUnspecified", "admin", std::nullopt, "cam-2", kNone, 0, true},
        RuleCase{"OtherRoleWithoutScopes", "operator", std::nullopt, "cam-1", kLiveT, kErrNotPermitted, false},
        RuleCase{"NoRoleUnspecifiedWithoutReadScope", std::nullopt, Scopes{"view:systemlog"}, "cam-1", kNone,
                 kErrFailed, false},
        RuleCase{"UnknownCameraRefusedWithoutFallback", std::nullopt, Scopes{"view:systemlog"}, "cam-9", kLiveT,
                 kErrNotPermitted, false}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST_F(AccessRightManagerTest, OtherRoleWithoutScopesIsNotCached) {
  Start();
  Reply("u", Record("operator", std::nullopt));
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, kErrNotPermitted);
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, kErrNotPermitted);
  // Two requests for two queries: this refusal comes from a record judged unusable, so it is not
  // stored, unlike refusals reached by evaluating the scopes.
  EXPECT_EQ(peer_->RequestCount(), 2u);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Something wrong with HNX, scopes is empty or not an array"), 2u);
}

TEST_F(AccessRightManagerTest, CameraWithoutMacIsLookedUpAgainNextTime) {
  Start();
  // view:systemlog grants live viewing for a camera with a MAC, so the first refusal shows that a
  // missing MAC stops the evaluation before that rule.
  Reply("u", Record(std::nullopt, Scopes{"view:systemlog", "view:camera:0A0B0C0D0E0F"}));
  EXPECT_EQ(Query("u", "cam-nomac", kLiveT).code, kErrNotPermitted);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! No camera mac for id=cam-nomac"), 1u);

  // Fills in the MAC behind the manager's back. The next query must use the cached permissions yet
  // go to the database again, because an empty lookup is not remembered.
  test::AdminQuery("UPDATE cameras SET mac = '0A0B0C0D0E0F' WHERE id = 'cam-nomac'");
  const PermissionResult result = Query("u", "cam-nomac", kLiveT);
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(result.audio_enabled);
  EXPECT_EQ(peer_->RequestCount(), 1u);  // from the cache
  EXPECT_EQ(test::CountCapturedLines(" Query camera_mac=0A0B0C0D0E0F"), 1u);
}

TEST_F(AccessRightManagerTest, LookedUpMacStaysWithTheCachedRecord) {
  Start();
  Reply("u", Record(std::nullopt, Scopes{"view:camera:AABBCCDDEEFF"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Query("u", "cam-1", kPlayT).code, 0);
  }
  EXPECT_EQ(peer_->RequestCount(), 1u);
  // One miss and two hits need a single database lookup: the MAC found by the first query is kept
  // with the cached record.
  EXPECT_EQ(test::CountCapturedLines(" Query camera_mac=AABBCCDDEEFF"), 1u);
  EXPECT_EQ(test::CountCapturedLines(" Hit cache"), 2u);
}

TEST_F(AccessRightManagerTest, RefusalFromTheCacheDoesNotHideOtherCamerasScopes) {
  Start();
  // The record grants only cam-2, so the refusal for cam-1 must cache the scopes themselves, not
  // the verdict. The second query is then granted with no further request.
  Reply("u", Record(std::nullopt, Scopes{kLive + "cam-2"}));
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, kErrNotPermitted);
  EXPECT_EQ(Query("u", "cam-2", kLiveT).code, 0);
  EXPECT_EQ(peer_->RequestCount(), 1u);
}

// Covers three outcomes: an object without the needed members returns kErrFailed, an empty role
// list is logged but the scopes still count, and a body of the wrong kind makes the call throw.
TEST_F(AccessRightManagerTest, MalformedRepliesFailOrThrow) {
  Start();
  Reply("empty", "{}");
  EXPECT_EQ(Query("empty", "cam-1", kLiveT).code, kErrFailed);
  EXPECT_EQ(test::CountCapturedLines("\tAccessRightManager::QueryUserPermission FAILED! Parse permission failed"), 1u);

  Reply("nodata", R"({"other":1})");
  EXPECT_EQ(Query("nodata", "cam-1", kLiveT).code, kErrFailed);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Invalid json root"), 1u);
  Reply("nopermissions", R"({"data":{"scopes":[]}})");
  EXPECT_EQ(Query("nopermissions", "cam-1", kLiveT).code, kErrFailed);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Target key does not exist"), 1u);

  Reply("emptyroles", R"({"data":{"permissions":{"vantor.management":[]},"scopes":["view:systemlog"]}})");
  EXPECT_EQ(Query("emptyroles", "cam-1", kLiveT).code, 0);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Empty vantor management"), 1u);

  PermissionResult result;
  Reply("text", "not json");
  EXPECT_THROW(manager_->QueryUserPermission("text", "cam-1", kLiveT, &result), boost::system::system_error);
  // The caller's result must hold a refusal even when the call throws, so code that catches the
  // exception and reads it does not see a grant.
  EXPECT_EQ(result.code, kErrNotPermitted);
  Reply("array", "[1]");
  EXPECT_THROW(manager_->QueryUserPermission("array", "cam-1", kLiveT, &result), std::invalid_argument);
  Reply("rolenumber", R"({"data":{"permissions":{"vantor.management":[5]},"scopes":[]}})");
  EXPECT_THROW(manager_->QueryUserPermission("rolenumber", "cam-1", kLiveT, &result), std::exception);
  EXPECT_EQ(result.code, kErrNotPermitted);
  EXPECT_FALSE(result.audio_enabled);
  // Only the record that could be evaluated was stored; neither the failed nor the throwing
  // replies left an entry.
  EXPECT_EQ(Peer::CachedUsers(*manager_), std::vector<std::string>{"emptyroles"});
}

TEST_F(AccessRightManagerTest, StatusOtherThan2xxIsNotEvaluated) {
  Start();
  // The body would grant everything if it were read, so kErrFailed proves that the status is
  // checked first. The failure is not cached, and the second query asks again.
  Reply("u", Record("admin", std::nullopt), 403);
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, kErrFailed);
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, kErrFailed);
  EXPECT_EQ(peer_->RequestCount(), 2u);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Permission service answered status 403"), 2u);
  EXPECT_TRUE(Peer::CachedUsers(*manager_).empty());
}

TEST_F(AccessRightManagerTest, StalledPeerEndsWithinTheTimeout) {
  // The first mode never answers and the second stops inside the body, so the limit has to cover
  // both the wait for a reply and the reading of it.
  for (const HttpPeer::Mode mode : {HttpPeer::Mode::kSilent, HttpPeer::Mode::kStopMidBody}) {
    Start();
    // Set on the manager after Start, because each round builds a new one that begins with its own
    // default.
    Peer::SetHttpTimeout(*manager_, 300ms);
    Reply("u", R"({"data":)", 200, mode);
    PermissionResult result;
    const auto start = std::chrono::steady_clock::now();
    try {
      manager_->QueryUserPermission("u", "cam-1", kLiveT, &result);
      ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::beast::error::timeout) << e.what();
    }
    // The lower bound shows that the error came from the full wait and not from an early
    // disconnect.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(result.code, kErrNotPermitted);
    EXPECT_TRUE(Peer::CachedUsers(*manager_).empty());
    manager_->Uninit();
  }
}

TEST_F(AccessRightManagerTest, UnreachableServiceRaisesTheNetworkError) {
  uint16_t closed_port = 0;
  {
    // Borrows a port that was just free: the peer is destroyed at the end of the block, so nothing
    // listens there and the connection is refused.
    HttpPeer gone;
    closed_port = gone.Port();
  }
  config_.server = "127.0.0.1:" + std::to_string(closed_port);
  Start();
  PermissionResult result;
  EXPECT_THROW(manager_->QueryUserPermission("u", "cam-1", kLiveT, &result), boost::system::system_error);
  EXPECT_EQ(result.code, kErrNotPermitted);
}

// The setting must not loosen any rule: a live-only user is still refused playback and an unknown
// user still fails. Three queries write the notice only once.
TEST_F(AccessRightManagerTest, DisablePermissionCheckOnlyWritesItsLineOnce) {
  config_.disable_permission_check = true;
  Start();
  Reply("u", Record("live-only", Scopes{}));
  EXPECT_EQ(Query("u", "cam-1", kPlayT).code, kErrNotPermitted);
  EXPECT_EQ(Query("u", "cam-1", kPlayT).code, kErrNotPermitted);
  EXPECT_EQ(Query("v", "cam-1", kPlayT).code, kErrFailed);  // the peer does not know v
  // One request for u, whose second query is a hit, and one for v.
  EXPECT_EQ(peer_->RequestCount(), 2u);
  EXPECT_EQ(test::CountCapturedLines(
                "    AccessRightManager::QueryUserPermission disable_permission_check is set but the insecure bypass is "
                "compiled out of this build; enforcing real permission checks"),
            1u);
}

TEST_F(AccessRightManagerTest, WithoutNvrIdGranularRulesMatchCameraIdsOnly) {
  // Must come before Start, because Init is where the NVR id is read.
  test::AdminQuery("DELETE FROM nvrs");
  Start();
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Failed to get nvr id"), 1u);
  // The bare prefix would match "prefix + empty NVR id".
  Reply("u", Record(std::nullopt, Scopes{kLive, kLive + kNvrId, kLive + "cam-2"}));
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, kErrNotPermitted);
  EXPECT_EQ(Query("u", "cam-2", kLiveT).code, 0);
}

// Holds the peer's answer back while an event arrives, to show that a fetch begun before a
// permission change may answer its caller but must not fill the cache with a record that could be
// stale.
TEST_F(AccessRightManagerTest, EventDuringFetchKeepsTheRecordOutOfTheCache) {
  Start();
  std::promise<void> arrived;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  peer_->SetScript([&](const HttpPeer::Request&) {
    // A promise can be set only once, so this script allows exactly one request; a second would
    // throw inside it.
    arrived.set_value();
    release_future.wait();
    return HttpPeer::Reply{200, Record("readonly", Scopes{}), HttpPeer::Mode::kAnswer};
  });
  auto query = std::async(std::launch::async, [&] { return Query("u", "cam-1", kLiveT); });
  // Waits until the request has reached the peer, so the event is certain to fall between the
  // start and the end of the fetch.
  arrived.get_future().wait();
  // Names another user on purpose: any event during the fetch keeps the record out, not just one
  // for the user being fetched.
  const boost::json::value payload = Event("update", "somebody-else");
  EXPECT_EQ(Fire(&payload), 0);  // with an empty cache
  release.set_value();
  const PermissionResult result = query.get();
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(result.audio_enabled);
  EXPECT_EQ(test::CountCapturedLines(" skip cache insert, invalidated during fetch, user=u"), 1u);
  EXPECT_TRUE(Peer::CachedUsers(*manager_).empty());
}

// Each round caches both users, fires one event for ro and checks that only ro is fetched again.
// The last, empty action stands for a payload without an action member, which must evict as well.
TEST_F(AccessRightManagerTest, EveryEventForTheUserEvictsAndNothingIsTakenFromIt) {
  Start();
  Reply("ro", Record("live-only", Scopes{}));
  Reply("other", Record("readonly", Scopes{}));
  for (const std::string action : {"grant_permission", "revoke_permission", "update", ""}) {
    EXPECT_EQ(Query("ro", "cam-1", kPlayT).code, kErrNotPermitted);
    EXPECT_EQ(Query("other", "cam-1", kPlayT).code, 0);
    // Taken after both records are in the cache, so exactly one more request, the new one for ro,
    // is expected by the end of the round.
    const size_t before = peer_->RequestCount();
    // The event claims admin; only a fresh record counts.
    const boost::json::value payload = action.empty()
                                           ? boost::json::parse(R"({"user":{"id":"ro","permissions":{}}})")
                                           : Event(action, "ro", "admin");
    EXPECT_EQ(Fire(&payload), 0);
    EXPECT_EQ(Peer::CachedUsers(*manager_), std::vector<std::string>{"other"}) << action;
    EXPECT_EQ(Query("ro", "cam-1", kPlayT).code, kErrNotPermitted) << action;
    EXPECT_EQ(Query("other", "cam-1", kPlayT).code, 0);
    EXPECT_EQ(peer_->RequestCount(), before + 1) << action;
    // Evicts both users again so that the next action starts from an empty cache.
    const boost::json::value clear_other = Event("revoke_permission", "other");
    Fire(&clear_other);
    const boost::json::value clear_ro = Event("revoke_permission", "ro");
    Fire(&clear_ro);
  }
}

TEST_F(AccessRightManagerTest, MalformedEventsChangeNothing) {
  Start();
  Reply("u", Record("readonly", Scopes{}));
  ASSERT_EQ(Query("u", "cam-1", kLiveT).code, 0);
  struct Case {
    std::optional<std::string> payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, " FAILED! Pass nullptr parameter"},
      {R"([1])", " FAILED! Invalid root object"},
      {R"({})", " FAILED! No user in object"},
      {R"({"user":"u"})", " FAILED! No user in object"},
      {R"({"user":{}})", " FAILED! Invalid id in user object"},
      {R"({"user":{"id":5}})", " FAILED! Invalid id in user object"},
  };
  for (const Case& c : cases) {
    // Two cases expect the same text, so the log is emptied each time for the count of one to
    // hold.
    test::ClearCapturedLines();
    // A named value keeps the payload alive during Fire; the case without a payload passes a null
    // pointer instead.
    const boost::json::value payload = c.payload ? boost::json::parse(*c.payload) : boost::json::value();
    EXPECT_EQ(Fire(c.payload ? &payload : nullptr), 0);
    EXPECT_EQ(test::CountCapturedLines("<-# AccessRightManager::OnUpdateCache" + c.text), 1u) << c.text;
    EXPECT_EQ(Peer::CachedUsers(*manager_), std::vector<std::string>{"u"}) << c.text;
  }
  // The record survived all the bad events: the answer is still right and no second request was
  // made.
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, 0);
  EXPECT_EQ(peer_->RequestCount(), 1u);
}

TEST_F(AccessRightManagerTest, EvictionAtExactlyTheExpireTime) {
  // The clock is set by hand in nanoseconds, so the age of the record is exact and does not depend
  // on how fast the test runs.
  const int64_t t0 = SecondsToNanos(1900000000);
  SetTime(t0, true);
  config_.check_cache_interval = 10;
  config_.cache_expire_time = 1000;
  Start();
  manager_->SetVerbose(1);
  Reply("u", Record("readonly", Scopes{}));
  ASSERT_EQ(Query("u", "cam-1", kLiveT).code, 0);

  // Two passes that both began after the clock moved.
  auto two_passes = [] {
    // The first pass seen after clearing may have begun before the clock was moved; the second
    // began after the first had logged, so it must have used the new time.
    test::ClearCapturedLines();
    ASSERT_TRUE(test::WaitForCapturedLine(" cache count ", 30s));
    test::ClearCapturedLines();
    ASSERT_TRUE(test::WaitForCapturedLine(" cache count ", 30s));
  };
  // 999 ms after the query, with a limit of 1000 ms, the record must still be there after two full
  // passes.
  SetTime(t0 + 999 * 1000000, true);
  two_passes();
  EXPECT_EQ(Peer::CachedUsers(*manager_), std::vector<std::string>{"u"});
  // At exactly 1000 ms it must go, so the comparison includes the limit itself.
  SetTime(t0 + 1000 * 1000000, true);
  ASSERT_TRUE(test::WaitForCapturedLine(" timeout remove cache item, user id : u", 30s));
  EXPECT_TRUE(Peer::CachedUsers(*manager_).empty());
}

TEST_F(AccessRightManagerTest, EventWithCachedRecordsRetriesSoonThenKeepsTheRate) {
  // The first wait is an hour long, so only the retry after the cancelled
  // wait can bring the next pass; the passes after it follow the (then
  // shortened) check interval. No periodic pass can race with the event.
  config_.check_cache_interval = 3600000;
  config_.retry_interval = 50;
  Start();
  manager_->SetVerbose(1);
  Reply("u", Record("readonly", Scopes{}));
  ASSERT_EQ(Query("u", "cam-1", kLiveT).code, 0);
  // Changed only after Start, so the hour-long wait is already armed and the 200 ms apply from the
  // pass after the retry.
  Peer::SetCheckInterval(*manager_, 200);
  test::ClearCapturedLines();
  const auto t0 = std::chrono::steady_clock::now();
  // Nobody with this id is cached, yet the event still cancels the pending wait, because the cache
  // is not empty.
  const boost::json::value payload = Event("update", "nobody");
  Fire(&payload);
  ASSERT_TRUE(test::WaitForCapturedLine("<-# AccessRightManager::OnCheckCache cancel timer : ", 30s));
  ASSERT_TRUE(test::WaitForCapturedLine(" cache count 1", 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  test::ClearCapturedLines();
  ASSERT_TRUE(test::WaitForCapturedLine(" cache count 1", 30s));
  // 50 ms for the retry plus 200 ms for the next regular wait, both measured from before the
  // event.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  // The log was cleared after the retry, so any cancel line here would mean a second cancelled
  // wait.
  EXPECT_EQ(test::CountCapturedLines(" cancel timer : "), 0u);
}

TEST_F(AccessRightManagerTest, UninitKeepsEvictingAndDestructionEndsTheTimer) {
  // A loop of the test's own: run() returns only once no wait is pending.
  auto io_context = std::make_shared<boost::asio::io_context>();
  // An hour-long wait that Uninit surely finds pending; the pass after it
  // can only come from the re-armed retry.
  config_.check_cache_interval = 3600000;
  config_.retry_interval = 5;
  auto manager = std::make_shared<AccessRightManager>();
  ASSERT_EQ(manager->Init(io_context, pool_, config_), 0);
  manager->SetVerbose(1);
  // Cancels the wait before any thread runs the loop, so its completion is only queued and is
  // handled once the runner starts.
  manager->Uninit();
  test::ClearCapturedLines();
  std::thread runner([&] { io_context->run(); });
  EXPECT_TRUE(test::WaitForCapturedLine(" cancel timer : ", 30s));
  // No clearing in between: the one retried pass may already have logged.
  EXPECT_TRUE(test::WaitForCapturedLine(" cache count ", 30s));
  // The manager keeps re-arming its timer after Uninit, so run() would not return by itself while
  // the manager lives.
  io_context->stop();
  runner.join();

  manager.reset();
  // A stopped io_context returns from run() at once until it is restarted.
  io_context->restart();
  auto done = std::async(std::launch::async, [&] { io_context->run(); });
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  // The future of std::async blocks in its destructor until the task ends, so on a failure the
  // loop is stopped to keep the test from hanging.
  if (done.wait_for(0s) != std::future_status::ready) {
    io_context->stop();
  }
}

// Keeps the first report that reaches it.
class FirstReportSink : public StatsServer {
 public:
  int IsConnected() override { return 1; }
  int64_t Reconnect(const boost::json::object&) override { return 0; }
  // Later reports are accepted but dropped, so the test looks at the first one however many upload
  // cycles pass.
  int64_t Upload(const boost::json::object& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) {
      first_ = report;
      cv_.notify_all();
    }
    return 0;
  }
  boost::json::object Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a report that arrived before Wait was called. There is no time
    // limit: without a report this blocks for good.
    cv_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<boost::json::object> first_;
};

TEST_F(AccessRightManagerTest, FetchesAreTimedIntoTheStatisticsCentre) {
  const std::string config_path =
      (std::filesystem::temp_directory_path() / ("arm_stats_" + std::to_string(::getpid()) + ".json")).string();
  // The temporary stream closes at the end of the statement, so the file is complete before Init
  // reads it.
  std::ofstream(config_path) << R"({"stats_upload_cycle_time": 1})";
  ASSERT_EQ(ConfigSetting::GetInstance()->Init(config_path), 0);
  // Created before Start, because the manager adds its statistics handler during Init.
  const auto center = StatsCenter::Create();
  auto sink = std::make_shared<FirstReportSink>();
  center->RegisterServer(sink);

  Start();
  EXPECT_EQ(test::CountCapturedLines("    AccessRightManager::Init Add stats handler"), 1u);
  Reply("u", Record("admin", std::nullopt));
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, 0);
  EXPECT_EQ(Query("u", "cam-1", kLiveT).code, 0);  // a hit is not timed

  auto upload_loop = std::make_shared<IOService>();  // the upload task keeps its loop busy
  // Uploading starts only after both queries, so the first report already holds the one timed
  // fetch and cannot catch the manager with no samples.
  ASSERT_EQ(center->Init(upload_loop), 0);
  const boost::json::object report = sink->Wait();
  const boost::json::array& entries = report.at("stats report").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("name").as_string(), "AccessRightManager");
  // Two queries but one sample, since the second was answered from the cache.
  EXPECT_EQ(entries[0].at("raw_data").as_array().size(), 1u);

  // The manager is shut down before the centre it reports to is destroyed. TearDown calls Uninit
  // again, so a second call has to be harmless.
  manager_->Uninit();
  StatsCenter::Destroy();
  ConfigSetting::GetInstance()->Uninit();
  std::filesystem::remove(config_path);
}

TEST_F(AccessRightManagerTest, GetInstanceIsOneObject) {
  EXPECT_EQ(AccessRightManager::GetInstance(), AccessRightManager::GetInstance());
  EXPECT_STREQ(AccessTypeToString(AccessType::kLivestream), "direct/livestream");
  EXPECT_STREQ(AccessTypeToString(AccessType::kPlayMedia), "playmedia");
  EXPECT_STREQ(AccessTypeToString(AccessType::kVideoExport), "videoexport");
  EXPECT_STREQ(AccessTypeToString(AccessType::kUnspecified), "unspecified");
  // A value outside the enum must give the fallback text.
  EXPECT_STREQ(AccessTypeToString(static_cast<AccessType>(9)), "unspecified");
}

TEST_F(AccessRightManagerTest, ConcurrentQueriesEventsAndEviction) {
  // Mostly hits that refresh their records and write back MACs, with
  // misses, events and eviction passes in between; meant for
  // ThreadSanitizer as much as for the answers.
  config_.check_cache_interval = 2;
  config_.retry_interval = 1;
  // Short enough for records to expire during the run, so that eviction passes do real work.
  config_.cache_expire_time = 200;
  Start();
  constexpr int kUsers = 12;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "user" + std::to_string(u);
    // Every third user is readonly, the others hold a MAC scope for cam-1 and a live scope for
    // cam-2. Both kinds are allowed the two accesses asked below, so any non-zero code is an error
    // whatever the cache is doing.
    Reply(user, u % 3 == 0 ? Record("readonly", Scopes{})
                           : Record(std::nullopt, Scopes{"view:camera:AABBCCDDEEFF", kLive + "cam-2"}));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // The user changes every ten rounds and the threads start one apart, so at a given moment
        // several threads tend to work on the same records.
        const std::string user = "user" + std::to_string((t + i / 10) % kUsers);
        // True for i = 24, 49, 74, 99, 124 and 149, which makes 6 events and 144 queries per
        // thread.
        if (i % 25 == 24) {
          const boost::json::value payload = Event(i % 2 ? "update" : "grant_permission", user);
          Fire(&payload);
          continue;
        }
        PermissionResult result;
        const bool odd = i % 2 != 0;
        if (manager_->QueryUserPermission(user, odd ? "cam-1" : "cam-2", odd ? kPlayT : kLiveT, &result) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 144 queries each make 1152; fewer requests than that means the cache answered
  // some of them.
  EXPECT_LT(peer_->RequestCount(), 8u * 144u);  // some queries were hits
}

}  // namespace
}  // namespace qv
