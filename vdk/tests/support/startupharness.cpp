/*
 * Builds the surroundings of a recorder start for a test: a scratch database, a connection pool,
 * storage and a chunk area, hooked into the RecordingService singleton, with a RequestDispatcher
 * on top. InitServiceOnce prepares the singleton, which the constructor then uses. Rows are
 * inserted as a test needs them, Start runs the dispatcher, and the StateObserver collects the
 * states it is sent. The destructor stops the dispatcher and undoes the hooks.
 */
#include "support/startupharness.h"

#include <cstdlib>
#include <utility>

#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"

namespace qv::vdk::vdktest {

void StateObserver::OnServiceStateChange(const RecordingServiceStateToSend& state) {
  {
    // The inner scope frees the lock before the notify, so a woken waiter can take it at once.
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  cv_.notify_all();
}

std::vector<RecordingServiceStateToSend> StateObserver::States() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

// Drops repeats in a row only: A, A, B, A gives A, B, A.
std::vector<ServiceState::State> StateObserver::Road() {
  std::vector<ServiceState::State> road;
  for (const auto& state : States()) {
    if (road.empty() || road.back() != state.state) road.push_back(state.state);
  }
  return road;
}

// after is an index into states_: passing the size of an earlier States() skips what was seen by
// then, while a match already there returns at once.
bool StateObserver::WaitFor(ServiceState::State state, size_t after, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (size_t i = after; i < states_.size(); ++i) {
      if (states_[i].state == state) return true;
    }
    return false;
  });
}

void StartupHarness::InitServiceOnce() {
  ::setenv("KWEL_VDK_NUM_DB_RESTORE_THREADS", "3", 1);
  ::setenv("KWEL_VDK_NUM_HTH_HANDLERS", "3", 1);
  ::setenv("KWEL_VDK_FILE_SIZE", "1048576", 1);
  pipelinetest::InitRecordingServiceOnce();
}

StartupHarness::StartupHarness(const std::string& database_name, const std::string& pool_conn_str) {
  database_ = std::make_unique<qv::test::ScratchDatabase>(database_name);
  qv::ConnectionPool::Config config;
  config.min_size = 2;
  config.max_size = 10;
  config.target_pool_size = 2;
  // With a pool_conn_str of its own the pool may point elsewhere, while Query still goes to the
  // scratch database.
  pool_ = std::make_shared<qv::ConnectionPool>(pool_conn_str.empty() ? database_->ConnString() : pool_conn_str,
                                               config, nullptr);
  storage_ = std::make_unique<qv::test::StorageTestEnv>();
  // After the storage root, which clears the storage variables.
  ::setenv("KWEL_VDK_RECORDING_DISABLED", "false", 1);
  ::setenv("KWEL_VDK_RECORDING_MOTION_ONLY", "false", 1);
  chunks_ = std::make_unique<pipelinetest::ChunkArea>();
  auto tmpfs_config = RecordingService::GetInstance()->GetTmpfsConfig();
  // The configuration object is shared with the singleton, so the old path is kept for the
  // destructor to put back.
  saved_tmpfs_path_ = tmpfs_config->path;
  tmpfs_config->path = chunks_->Path();
  tmpfs_ = std::make_shared<TmpfsManager>(tmpfs_config);
  RecordingService::GetInstance()->SetRuntimeObjects(tmpfs_, pool_);
  observer_ = std::make_shared<StateObserver>();
  dispatcher_ = std::make_unique<RequestDispatcher>();
}

StartupHarness::~StartupHarness() {
  Stop();
  dispatcher_.reset();
  // The singleton is detached once the dispatcher has gone and before the harness drops tmpfs_ and
  // pool_.
  RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
  RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_tmpfs_path_;
  ::unsetenv("KWEL_VDK_RECORDING_DISABLED");
  ::unsetenv("KWEL_VDK_RECORDING_MOTION_ONLY");
  tmpfs_.reset();
  chunks_.reset();
  storage_.reset();
  pool_.reset();
  database_.reset();
}

void StartupHarness::Start(const StartupOptions& options) {
  // Subscribed before the pools start, so that states sent during the start are not missed.
  dispatcher_->SubscribeNotification(1, observer_);
  dispatcher_->StartPools(options.request_handlers, options.heavy_task_handlers);
  started_ = true;
}

void StartupHarness::Stop() {
  // A test may call Stop itself; the destructor's call then does nothing.
  if (!started_) return;
  started_ = false;
  dispatcher_->Stop();
  dispatcher_->Join();
}

void StartupHarness::InsertNvr(const std::string& global_settings) {
  // Dollar quoting takes the JSON with its quotes unescaped; the text must not contain $j$.
  Query("INSERT INTO nvrs (id, \"globalCameraSettings\", \"timelapseEnabled\") VALUES ('nvr-1', $j$" +
        global_settings + "$j$, false)");
}

void StartupHarness::InsertCamera(const std::string& id, const std::string& mac, const std::string& recording_settings,
                                  const std::string& recording_path) {
  // id, mac and a path stand in plain SQL quotes and must hold no single quote; an empty path is
  // stored as NULL.
  Query("INSERT INTO cameras (id, mac, channels, \"recordingSettings\", \"useGlobal\", \"recordingPath\") VALUES ('" +
        id + "', '" + mac + "', '[{\"id\": 0, \"enabled\": true}]', $j$" + recording_settings + "$j$, false, " +
        (recording_path.empty() ? std::string("NULL") : "'" + recording_path + "'") + ")");
}

std::vector<qv::test::SqlRow> StartupHarness::Query(const std::string& sql) {
  return qv::test::AdminQuery(sql, database_->Name());
}

}  // namespace qv::vdk::vdktest
