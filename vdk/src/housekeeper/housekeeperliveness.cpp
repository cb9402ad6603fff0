// Heavy-task completions, the heavy-task ping, the systemd keepalive, the
// tmpfs check and the test hooks of the housekeeper.
#include <signal.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <utility>

#include "common/systemutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/storagemanager.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "housekeeper/housekeeperlog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_WARNING;

}  // namespace

// ---- Completion entry points: post, count, return ----

void Housekeeper::PrepareFsDbSyncDone(qv::FileManager::ErrorCode code) {
  // PostCounted pairs with HandlerDone(): the Do handler has to call it once on every path, early
  // returns included, or the count stays off.
  PostCounted([this, code] { DoPrepareFsDbSyncDone(code); });
}

void Housekeeper::PerformFsDbSyncDone(qv::FileManager::ErrorCode code) {
  PostCounted([this, code] { DoPerformFsDbSyncDone(code); });
}

void Housekeeper::CleanTmpfsDone() {
  PostCounted([this] { DoCleanTmpfsDone(); });
}

void Housekeeper::MigrateDataSavedSnapshotsToSrvDone() {
  PostCounted([this] { DoMigrateDataSavedSnapshotsToSrvDone(); });
}

void Housekeeper::CleanupPartitionsDone(ErrorCode code) {
  PostCounted([this, code] { DoCleanupPartitionsDone(code); });
}

void Housekeeper::RestoreSavedRecDone(ErrorCode code) {
  PostCounted([this, code] { DoRestoreSavedRecDone(code); });
}

// The closure shares ownership of the stats, so they outlive the caller until the handler has run.
void Housekeeper::GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code) {
  PostCounted([this, stats = std::move(stats), code] { DoGetInitialStreamStatsDone(stats, code); });
}

void Housekeeper::DefragmentSavedSnapshotFilesDone() {
  PostCounted([this] { DoDefragmentSavedSnapshotFilesDone(); });
}

// This completion moves the migration on: in state 1 it schedules the next periodic move, in state
// 2 it can start the waiting full migration, in state 3 it leads to the final report.
void Housekeeper::MoveFilesToExternalHddDone() {
  PostCounted([this] { DoMoveFilesToExternalHddDone(); });
}

void Housekeeper::SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) {
  PostCounted([this, camera = std::move(camera), code] { DoSetupLostCameraDone(camera, code); });
}

void Housekeeper::UpdateSettings() {
  PostCounted([this] { DoUpdateSettings(); });
}

// The callback tells only whether the request was accepted, not that files have moved. It gets
// false outside the recording state or when a full migration is already requested or running, and
// it may be empty.
void Housekeeper::StartMigration(std::function<void(bool)> callback) {
  PostCounted([this, callback = std::move(callback)] { DoStartMigration(callback); });
}

void Housekeeper::SetTime(int64_t nanos, bool simulated) {
  PostCounted([this, nanos, simulated] { DoSetTime(nanos, simulated); });
}

void Housekeeper::SetDiskInfo(int64_t available, int64_t capacity) {
  PostCounted([this, available, capacity] { DoSetDiskInfo(available, capacity); });
}

// Posted without being counted, so this handler must not call HandlerDone().
void Housekeeper::OnHthPong() {
  boost::asio::post(io_context_, [this] {
    if (trace_enabled_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Housekeeper::OnHthPong HTH_PONG_RECEIVED";
    }
    // Set to zero, not decremented: one answer clears all earlier pings, so only silence since the
    // last pong counts.
    hth_pings_outstanding_ = 0;
    if (trace_enabled_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Housekeeper::OnHthPong";
    }
  });
}

// ---- Test hooks ----

void Housekeeper::DoSetTime(int64_t nanos, bool simulated) {
  ::SetTime(nanos, simulated);
  // Runs what is due at the new time and re-arms the tick.
  Tick(boost::system::error_code());
  HandlerDone();
}

void Housekeeper::DoSetDiskInfo(int64_t available, int64_t capacity) {
  StorageManager::GetInstance()->SetDiskInfo(available, capacity);
  HandlerDone();
}

// ---- Heavy-task liveness ----

void Housekeeper::ArmPingTimer() {
  // Setting a new expiry cancels a wait still pending; its handler then gets an error and returns,
  // so two ping chains never run side by side.
  hth_ping_timer_.expires_after(std::chrono::milliseconds(hth_ping_interval_ms_));
  hth_ping_timer_.async_wait([this](const boost::system::error_code& error) { HthPing(error); });
}

// A handler that stops answering is found by the third ping after the last
// answer: without a service manager the process ends, with one the
// keepalive is withheld so that the manager's watchdog ends it.
void Housekeeper::HthPing(const boost::system::error_code& error) {
  if (error) return;  // cancelled: the chain ends
  if (trace_enabled_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Housekeeper::HthPing hth_pings_outstanding_=" << hth_pings_outstanding_;
  }
  if (hth_pings_outstanding_ > 0) {
    HK_LOG(LOG_LEVEL_WARNING, "HthPing") << "HTH ping outstanding: " << hth_pings_outstanding_;
  }
  // Counts this ping before the test below. With no pong, three successive pings give 1, 2 and 3;
  // the third exceeds 2, two intervals after the first.
  ++hth_pings_outstanding_;
  if (hth_pings_outstanding_ > 2 && !is_parent_init_()) {
    HK_LOG(LOG_LEVEL_WARNING, "HthPing") << "HTH liveness check failed — no watchdog available, aborting";
    raise(SIGABRT);
  }
  // Under a service manager pings go on past the limit, so a late pong can still reset the count
  // and let the keepalive resume.
  if (dispatcher_) dispatcher_->HeavyTaskHandlerPing();
  ArmPingTimer();
  if (trace_enabled_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Housekeeper::HthPing";
  }
}

// A one-shot timer: WatchDogNotification has to arm it again each time to keep the one-second
// rhythm.
void Housekeeper::ArmKeepalive() {
  keepalive_timer_.expires_after(std::chrono::milliseconds(1000));
  keepalive_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) WatchDogNotification();  // cancelled: replaced or stopping
  });
}

void Housekeeper::WatchDogNotification() {
  if (trace_enabled_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> Housekeeper::WatchDogNotification";
  }
  // The same limit as in HthPing, where more than 2 outstanding is fatal; change both together.
  if (hth_pings_outstanding_ < 3) {
    NotifySystemdWatchdog();
  } else {
    HK_LOG(LOG_LEVEL_WARNING, "WatchDogNotification") << "HTH liveness check failed — suppressing watchdog keepalive";
  }
  // This thread is alive, whatever the heavy-task handlers do.
  WatchdogHelper::ResetCounter();
  // Armed again even when the keepalive was withheld, so that notifications restart once a pong
  // brings the count below 3.
  ArmKeepalive();
  if (trace_enabled_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# Housekeeper::WatchDogNotification";
  }
}

// ---- Tmpfs back-pressure ----

void Housekeeper::CheckTmpfs() {
  HK_LOG(LOG_LEVEL_DEBUG, "CheckTmpfs") << "#-> Housekeeper::CheckTmpfs";
  const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  if (tmpfs) {
    tmpfs->Tick();
    const bool degraded = tmpfs->HasDegradedCameras();
    // Acts only when the condition changes: a camera set that stays degraded warns and degrades
    // the service state once, not every 5000 ms.
    if (degraded != cameras_degraded_) {
      if (degraded) {
        HK_LOG(LOG_LEVEL_WARNING, "CheckTmpfs") << "One or more cameras are degraded, tmpfs="
                                                << tmpfs->GetDiskUsageString() << ", degrading the service state";
        service_state_.Degrade(ServiceState::CAMERAS_DEGRADED);
      } else {
        service_state_.ClearDegradationReason(ServiceState::CAMERAS_DEGRADED);
      }
      cameras_degraded_ = degraded;
    }
  }
  // Scheduled again even without a tmpfs manager, so one that appears later is picked up.
  ScheduleTaskIn([this] { CheckTmpfs(); }, 5000, kTaskCheckTmpfs);
  HK_LOG(LOG_LEVEL_DEBUG, "CheckTmpfs") << "<-# Housekeeper::CheckTmpfs";
}

}  // namespace qv::vdk
