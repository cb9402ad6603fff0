/*
 * Stands in for the dispatcher by turning each recorded call into a text entry and, for some
 * calls, keeping the arguments as well. Calls may come from several threads; one mutex guards the
 * lists and the callback, while the housekeeper pointer, the ping switch and the queue size are
 * atomics. Record is the common path: it lists the call, wakes waiters, then runs the test's
 * callback. Completions are recorded first and then handed to the attached housekeeper on the
 * calling thread, so whatever it requests in response is listed after them.
 */
#include "support/recordingdispatcher.h"

#include <algorithm>
#include <utility>

#include "vdk/housekeeper.h"

namespace qv::vdk::vdktest {

namespace {

// Builds the exact text a test has to look for, such as "CleanupPartitionsDone(0)" for code 0.
std::string WithCode(const char* name, int code) { return std::string(name) + "(" + std::to_string(code) + ")"; }

}  // namespace

void RecordingDispatcher::SetOnCall(std::function<void(const std::string&)> on_call) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_call_ = std::move(on_call);
}

void RecordingDispatcher::Record(const std::string& call) {
  std::function<void(const std::string&)> on_call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    // The callback is copied so that it can run after the lock is released. It may then call
    // Calls, Count or SetOnCall, which would deadlock on the non-recursive mutex if it were still
    // held.
    on_call = on_call_;
  }
  // Waiters are woken before the callback runs, so WaitFor can return while the callback is still
  // busy.
  cv_.notify_all();
  if (on_call) on_call(call);
}

std::vector<std::string> RecordingDispatcher::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t RecordingDispatcher::Count(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matches the whole text: "SetupCamera(A)" isn't counted when asked for "SetupCamera".
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

bool RecordingDispatcher::WaitFor(const std::string& call, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Entries already listed count too, so a call that arrived before the wait began isn't missed.
  // To wait for a fresh one, Clear first or ask for a higher n.
  return cv_.wait_for(lock, timeout,
                      [&] { return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n; });
}

std::vector<RecordingServiceStateToSend> RecordingDispatcher::States() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

std::vector<RecordingDispatcher::Deletion> RecordingDispatcher::Deletions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deletions_;
}

void RecordingDispatcher::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the records are emptied; the callback, the housekeeper, the ping answer and the queue
  // size stay as set.
  calls_.clear();
  states_.clear();
  deletions_.clear();
  setups_.clear();
}

void RecordingDispatcher::DeleteContentForInterval(const std::string& camera_id, const std::string& mac,
                                                   uint64_t start, uint64_t end, qv::StreamQuality quality, bool,
                                                   bool, const std::string&, std::function<void(bool)>) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before Record, so a test woken by the call's entry already finds the details in
    // Deletions. The completion callback is not invoked here.
    deletions_.push_back({camera_id, mac, start, end, quality});
  }
  Record("DeleteContentForInterval(" + camera_id + ")");
}

std::vector<RecordingDispatcher::Setup> RecordingDispatcher::Setups() {
  std::lock_guard<std::mutex> lock(mutex_);
  return setups_;
}

void RecordingDispatcher::SetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                                      const std::list<qv::StreamStats>& initial_stats) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry shares ownership of the camera, keeping it alive until Clear or destruction. A
    // null camera is listed as "SetupCamera()".
    setups_.push_back({camera, settings, initial_stats});
  }
  Record("SetupCamera(" + (camera ? camera->id : std::string()) + ")");
}

void RecordingDispatcher::SendStateChange(const RecordingServiceStateToSend& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // States come before the call entry here too, so WaitFor followed by States sees the new
    // state.
    states_.push_back(state);
  }
  Record("SendStateChange(" + ServiceState::StateToString(state.state) + ")");
}

void RecordingDispatcher::HeavyTaskHandlerPing() {
  Record("HeavyTaskHandlerPing");
  // The pong is delivered inside the ping, on the same thread, so the housekeeper gets OnHthPong
  // before its ping request returns.
  if (answer_pings_.load()) HthPong();
}

void RecordingDispatcher::DefragmentSavedSnapshotFiles(bool startup) {
  Record(std::string("DefragmentSavedSnapshotFiles(") + (startup ? "startup" : "runtime") + ")");
}

void RecordingDispatcher::SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings) {
  Record("SetupLostCamera(" + (camera ? camera->id : std::string()) + ")");
}

void RecordingDispatcher::HthPong() {
  Record("HthPong");
  // The pointer is loaded once, so the null test and the call see the same housekeeper even if
  // SetHousekeeper runs in between. It isn't owned here and must outlive the calls forwarded to
  // it.
  if (auto* hk = housekeeper_.load()) hk->OnHthPong();
}

void RecordingDispatcher::PrepareFsDbSyncDone(qv::FileManager::ErrorCode code) {
  // The entry appears before the housekeeper has handled the completion, so WaitFor on it doesn't
  // prove that the housekeeper has acted.
  Record(WithCode("PrepareFsDbSyncDone", code));
  if (auto* hk = housekeeper_.load()) hk->PrepareFsDbSyncDone(code);
}

void RecordingDispatcher::PerformFsDbSyncDone(qv::FileManager::ErrorCode code) {
  Record(WithCode("PerformFsDbSyncDone", code));
  if (auto* hk = housekeeper_.load()) hk->PerformFsDbSyncDone(code);
}

void RecordingDispatcher::CleanTmpfsDone() {
  Record("CleanTmpfsDone");
  if (auto* hk = housekeeper_.load()) hk->CleanTmpfsDone();
}

void RecordingDispatcher::RestoreSavedRecDone(ErrorCode code) {
  Record(WithCode("RestoreSavedRecDone", code));
  if (auto* hk = housekeeper_.load()) hk->RestoreSavedRecDone(code);
}

void RecordingDispatcher::CleanupPartitionsDone(ErrorCode code) {
  Record(WithCode("CleanupPartitionsDone", code));
  if (auto* hk = housekeeper_.load()) hk->CleanupPartitionsDone(code);
}

void RecordingDispatcher::GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats,
                                                    ErrorCode code) {
  // Only the code is recorded; the statistics go to the housekeeper and aren't kept when none is
  // attached.
  Record(WithCode("GetInitialStreamStatsDone", code));
  if (auto* hk = housekeeper_.load()) hk->GetInitialStreamStatsDone(std::move(stats), code);
}

void RecordingDispatcher::SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) {
  // The text carries the code but not the camera; the id is found in the matching SetupLostCamera
  // entry.
  Record(WithCode("SetupLostCameraDone", code));
  if (auto* hk = housekeeper_.load()) hk->SetupLostCameraDone(std::move(camera), code);
}

void RecordingDispatcher::DefragmentSavedSnapshotFilesDone() {
  Record("DefragmentSavedSnapshotFilesDone");
  if (auto* hk = housekeeper_.load()) hk->DefragmentSavedSnapshotFilesDone();
}

void RecordingDispatcher::MoveFilesToExternalHddDone() {
  Record("MoveFilesToExternalHddDone");
  if (auto* hk = housekeeper_.load()) hk->MoveFilesToExternalHddDone();
}

void RecordingDispatcher::MigrateDataSavedSnapshotsToSrvDone() {
  Record("MigrateDataSavedSnapshotsToSrvDone");
  if (auto* hk = housekeeper_.load()) hk->MigrateDataSavedSnapshotsToSrvDone();
}

}  // namespace qv::vdk::vdktest
