/*
 * Runs the housekeeper on one thread, "hk", which creates and releases its database handle and
 * file manager there, conducts the start-up and then serves an io_context until Stop. Work arrives
 * in two ways: closures posted through PostCounted, each counted until it calls HandlerDone, and
 * timed tasks that a tick about once a second takes from scheduled_timers_. Other threads read the
 * service state, the queue size and the chunk gate through atomics. Stop must come before Join or
 * the destructor, because the work guard keeps the loop alive even when it is idle.
 */
#include "vdk/housekeeper.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/platform.h"
#include "common/systemutils.h"
#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "vdk/debugconfig.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/traceconfig.h"
#include "housekeeper/housekeeperlog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// A missing trace configuration counts as trace off, so the constructor can call this without a
// check of its own.
bool HousekeeperTrace() {
  const auto trace = TraceConfig::GetInstance();
  return trace && trace->trace_housekeeper != 0;
}

// A debug override in seconds as milliseconds of a 32-bit field; a value
// that does not fit is clamped (a wrapped delay would run the task every
// tick).
int32_t OverrideToMillis(int32_t seconds, const char* field) {
  // Widened before the multiplication, which would overflow 32 bits. 2147483 s gives 2147483000 ms
  // and still fits; 2147484 s gives 2147484000 ms, above 2147483647, and is clamped.
  const int64_t millis = static_cast<int64_t>(seconds) * 1000;
  if (millis > std::numeric_limits<int32_t>::max()) {
    HK_LOG(LOG_LEVEL_WARNING, "Housekeeper") << "Override of " << field << " (" << seconds
                                             << " s) is out of range, using "
                                             << std::numeric_limits<int32_t>::max() << " ms";
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(millis);
}

}  // namespace

// Prepares the object without starting the thread. The callback given to service_state_ forwards
// every reported change to OnServiceStateChanged. Debug overrides of 0 or less leave the default
// intervals in place.
Housekeeper::Housekeeper(RequestDispatcherIf* dispatcher)
    : service_state_(60000, [this](RecordingServiceStateToSend& state) { OnServiceStateChanged(state); }),
      work_guard_(io_context_.get_executor()),
      tick_timer_(io_context_),
      hth_ping_timer_(io_context_),
      keepalive_timer_(io_context_),
      dispatcher_(dispatcher),
      trace_enabled_(HousekeeperTrace()),
      is_parent_init_([] { return IsParentInit(); }) {
  HK_LOG(LOG_LEVEL_DEBUG, "Housekeeper") << "#-> Housekeeper::Housekeeper";
  const auto debug = DebugConfig::GetInstance();
  const std::string& cameras = debug->retention_override_cameras;
  // Splits at each comma without trimming or dropping empty parts: "a,b" gives "a" and "b", "a, b"
  // gives "a" and " b", and "a," gives "a" and an empty name.
  if (!cameras.empty()) {
    size_t begin = 0;
    while (true) {
      const size_t comma = cameras.find(',', begin);
      retention_override_cameras_.push_back(
          cameras.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
      HK_LOG(LOG_LEVEL_INFO, "Housekeeper") << "Cameras with overriden retention: "
                                            << retention_override_cameras_.back();
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  if (debug->retention_period_override > 0) {
    retention_check_periodic_timer_ms_ =
        OverrideToMillis(debug->retention_period_override, "retention_check_periodic_timer_ms_");
    HK_LOG(LOG_LEVEL_INFO, "Housekeeper") << "Overriding retention_check_periodic_timer_ms_ with "
                                          << retention_check_periodic_timer_ms_;
  }
  if (debug->hth_ping_interval_override > 0) {
    hth_ping_interval_ms_ = OverrideToMillis(debug->hth_ping_interval_override, "hth_ping_interval_ms_");
    HK_LOG(LOG_LEVEL_INFO, "Housekeeper") << "Overriding hth_ping_interval_ms_ with " << hth_ping_interval_ms_;
  }
  ResetMigrationInfo(migration_info_);
  HK_LOG(LOG_LEVEL_DEBUG, "Housekeeper") << "<-# Housekeeper::Housekeeper";
}

Housekeeper::~Housekeeper() { Join(); }

// May not be called while an earlier thread is still joinable: assigning to a joinable std::thread
// terminates the process.
void Housekeeper::Start() { thread_ = std::thread([this] { Run(); }); }

// Makes run() return without serving the closures still queued, and does not wait for the thread.
// The flag is set under the mutex, so a Run that has not yet published its watchdog helper finds
// it and stops the helper itself.
void Housekeeper::Stop() {
  HK_LOG(LOG_LEVEL_DEBUG, "Stop") << "#-> Housekeeper::Stop";
  io_context_.stop();
  std::lock_guard<std::mutex> lock(watchdog_mutex_);
  stop_requested_ = true;
  if (watchdog_helper_) watchdog_helper_->Stop();
  HK_LOG(LOG_LEVEL_DEBUG, "Stop") << "<-# Housekeeper::Stop";
}

void Housekeeper::Join() {
  // A second Join, or one without a Start, ends here; that also lets the destructor call Join
  // unconditionally.
  if (!thread_.joinable()) return;
  // "wk" signals "hk" by its handle: it ends first.
  std::shared_ptr<WatchdogHelper> helper;
  {
    // The pointer is copied and the mutex released before the join, because Run needs the same
    // mutex to publish its helper and would otherwise be blocked while this thread waits.
    std::lock_guard<std::mutex> lock(watchdog_mutex_);
    helper = watchdog_helper_;
  }
  if (helper) helper->Join();
  thread_.join();
  // After the join: a closure still running at Stop, or a Run that had not
  // begun, would change the count afterwards.
  queue_size_.store(0);
  // A helper made after Join looked (Run raced with Stop) is stopped and
  // ends now that "hk" has.
  std::lock_guard<std::mutex> lock(watchdog_mutex_);
  if (watchdog_helper_) watchdog_helper_->Join();
}

// Counts closures posted but not finished, plus one unit while the start-up is under way, so 0
// means idle.
int Housekeeper::GetQueueSize() {
  const int32_t size = queue_size_.load();
  if (size != 0) {
    HK_LOG(LOG_LEVEL_INFO, "GetQueueSize") << "queue_size=" << size;
  }
  return size;
}

// Reads the atomic copy that OnServiceStateChanged keeps, so a caller on another thread need not
// touch service_state_.
bool Housekeeper::IsInRecordingState() {
  return ServiceState::IsRecordingState(static_cast<ServiceState::State>(last_service_state_.load()));
}

// Both conditions must hold: a recording state alone is not enough until CamerasSetUp has cleared
// cameras_pending_.
bool Housekeeper::IsTakingChunks() { return IsInRecordingState() && !cameras_pending_.load(); }

void Housekeeper::OnServiceStateChanged(RecordingServiceStateToSend& state) {
  // Stored before the dispatcher is told, so code that reacts to the notice and asks
  // IsInRecordingState gets the new state.
  last_service_state_.store(state.state);
  const RecordingServiceStateToSend copy = state;
  if (dispatcher_) dispatcher_->SendStateChange(copy);
}

// Counts before posting. The other way round, the handler could run and call HandlerDone first,
// and the size would briefly read -1. Every handler posted here must call HandlerDone exactly
// once, on its early returns too.
void Housekeeper::PostCounted(std::function<void()> handler) {
  queue_size_.fetch_add(1);
  boost::asio::post(io_context_, std::move(handler));
}

void Housekeeper::HandlerDone() { queue_size_.fetch_sub(1); }

// Run registers this object as the observer of the connection pool. The notice is posted, so the
// handling takes place on the housekeeper thread whichever thread reports it.
void Housekeeper::OnAllConnectionsLost() {
  PostCounted([this] { DoOnAllConnectionsLost(); });
}

void Housekeeper::OnFirstConnectionAcquired() {
  PostCounted([this] { DoOnFirstConnectionAcquired(); });
}

void Housekeeper::DoOnAllConnectionsLost() {
  HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoOnAllConnectionsLost") << "All connections lost, data_dir=" << data_dir_;
  HandlerDone();
}

void Housekeeper::DoOnFirstConnectionAcquired() {
  HK_LOG_STARTUP(LOG_LEVEL_WARNING, "DoOnFirstConnectionAcquired") << "First connection acquired";
  CheckDbDataDir();
  HandlerDone();
}

void Housekeeper::Run() {
  setThreadName("hk");
  queue_size_.fetch_add(1);  // the start-up unit, given back when the start-up finishes

  {
    auto settings = watchdog_settings_;
    settings.is_watched = is_parent_init_;
    // The handle read here, on the thread itself, is the one to signal.
    auto helper = std::make_shared<WatchdogHelper>(pthread_self(), settings);
    std::lock_guard<std::mutex> lock(watchdog_mutex_);
    watchdog_helper_ = helper;
    // Covers a Stop that came before the helper existed: that Stop found no helper to stop, so the
    // flag it left is acted on here, before the helper starts.
    if (stop_requested_) helper->Stop();
    helper->Start();
  }

  const auto service = RecordingService::GetInstance();
  const auto trace = TraceConfig::GetInstance();
  const auto pool = service->GetConnectionPool();
  db_ = std::make_shared<qv::Db>(pool);
  db_->SetTrace(trace->trace_db != 0);
  db_->Connect();  // start-up phase 2 checks the connection

  const auto storage = StorageManager::GetInstance();
  LogStorageVolumes(storage->Initialize(service->GetJsonDbPath(), service->GetNumRecycleFiles(),
                                        service->GetTzrFileSize()));
  storage->GetRecordingModeModifiers(recording_disabled_, motion_only_);

  file_manager_ = std::make_shared<qv::FileManager>(db_, static_cast<int64_t>(service->GetTzrFileSize()),
                                                    dispatcher_, dispatcher_);
  file_manager_->SetTrace(static_cast<uint32_t>(trace->trace_file_manager));
  // Registered after the handle and the file manager exist, since a notice leads to work on this
  // thread that may need them.
  if (pool) pool->SetObserver(this);

  ConductStartup();
  // Readiness and keepalive messages go to systemd, so they are sent just when the parent process
  // is init.
  if (is_parent_init_()) {
    NotifySystemdReady();
    ArmKeepalive();
  }
  ArmPingTimer();
  HK_LOG(LOG_LEVEL_DEBUG, "Run") << "Scheduling timer";
  ArmTick();

  io_context_.run();

  // Detached first, so the pool posts no more notices to a loop that has ended. The file manager
  // is released before the handle because it holds a reference to it; both go on the thread that
  // made them.
  if (pool) pool->SetObserver(nullptr);
  file_manager_.reset();
  db_.reset();
  HK_LOG(LOG_LEVEL_INFO, "Run") << "################## HOUSEKEEPER THREAD EXIT ##################";
}

void Housekeeper::LogStorageVolumes(bool initialized) {
  if (!initialized) {
    HK_LOG_STARTUP(LOG_LEVEL_WARNING, "Run") << "Failed to initialize StorageManager - no RAID volumes detected";
    return;
  }
  const auto storage = StorageManager::GetInstance();
  auto& volumes = storage->GetVolumes();
  HK_LOG_STARTUP(LOG_LEVEL_INFO, "Run") << "Detected " << volumes.size() << " storage volume(s)";
  for (const auto& volume : volumes) {
    HK_LOG_STARTUP(LOG_LEVEL_INFO, "Run")
        << "Volume: device=" << volume.device << " mount=" << volume.mount
        << " uuid=" << (volume.uuid.empty() ? std::string("N/A") : volume.uuid) << " video_path=" << volume.video_path
        << " is_main=" << (volume.is_main ? 1 : 0) << " is_disabled=" << (volume.is_disabled ? 1 : 0)
        << " keep_free_limit=" << SizeToString(static_cast<uint64_t>(volume.keep_free_limit.load()), true)
        << " num_recycle_files=" << volume.num_recycle_files.load();
  }
  // A missing main volume is merely logged here, but UpdateCameraSettings sets up no camera until
  // there is one.
  if (const VolumeInfo* main = storage->GetMainVolume()) {
    HK_LOG_STARTUP(LOG_LEVEL_INFO, "Run") << "Main volume: " << main->video_path;
  } else {
    HK_LOG_STARTUP(LOG_LEVEL_WARNING, "Run") << "No main volume detected - /srv does not point to any RAID volume";
  }
}

// ---- Scheduler ----

void Housekeeper::ScheduleTaskIn(std::function<void()> task, int delay_ms, int id) {
  const int64_t now = GetTimeNanos();
  // A clock set near its end must not wrap a due time round to the past.
  const int64_t delay = static_cast<int64_t>(std::max(delay_ms, 0)) * 1000000;
  constexpr int64_t kLatest = std::numeric_limits<int64_t>::max();
  const int64_t due = now > kLatest - delay ? kLatest : now + delay;
  scheduled_timers_.Schedule(std::move(task), due, id);
  if (trace_enabled_) {
    HK_LOG(LOG_LEVEL_DEBUG, "ScheduleTaskIn") << "Time now: " << NanosToMillis(now) << " Scheduling task at "
                                              << NanosToMillis(due) << " (in " << delay_ms << "ms)";
  }
}

void Housekeeper::CancelTask(int id) { scheduled_timers_.Cancel(id); }

void Housekeeper::ArmTick() {
  tick_timer_.expires_after(std::chrono::seconds(1));
  tick_timer_.async_wait([this](const boost::system::error_code& error) { Tick(error); });
}

void Housekeeper::Tick(const boost::system::error_code& error) {
  // Read once for the whole tick. A task that schedules itself again with no delay normally falls
  // due after this moment and waits for the next tick, so it cannot keep the loop below spinning.
  const int64_t now = GetTimeNanos();
  if (trace_enabled_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Housekeeper::Tick now=" << NanosToMillis(now)
                              << " scheduled_timers_=" << scheduled_timers_.Size();
  }
  if (error == boost::asio::error::operation_aborted) {
    if (trace_enabled_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Housekeeper::Tick Aborted timer";
    }
    // An aborted wait does not arm the timer again; otherwise each cancelled wait would start a
    // further chain of ticks.
    return;
  }
  // Tasks that a task schedules join the list and run here too when due.
  std::function<void()> task;
  while (scheduled_timers_.PopDue(now, task)) task();
  tick_timer_.cancel();
  // Armed after the tasks have run, so ticks never overlap and the period is one second plus the
  // time the tasks took.
  ArmTick();
  if (trace_enabled_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Housekeeper::Tick";
  }
}

}  // namespace qv::vdk
