// A recording stand-in for the request dispatcher in tests of the
// housekeeper and the heavy-task handlers: it lists every call it receives
// (job requests from the housekeeper, completions from the handlers, state
// records), and forwards completions to a housekeeper when one is attached,
// so a test can also deliver completions itself, with any code, in any
// order. Thread-safe; Wait* block until a call arrives (with a guard time).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vdk/requestdispatcherif.h"

namespace qv::vdk {

class Housekeeper;

namespace vdktest {

class RecordingDispatcher : public RequestDispatcherIf {
 public:
  // Completions and pongs go on to this housekeeper (null: recorded only).
  void SetHousekeeper(Housekeeper* housekeeper) { housekeeper_.store(housekeeper); }
  // HeavyTaskHandlerPing answers at once with HthPong when set.
  void SetAnswerPings(bool answer) { answer_pings_.store(answer); }
  // Runs inside every recorded call, after it is listed (e.g. to look at a
  // handler while its completion runs).
  void SetOnCall(std::function<void(const std::string&)> on_call);

  // Calls in arrival order, as "Name" or "Name(code)".
  std::vector<std::string> Calls();
  size_t Count(const std::string& call);
  // Waits until call has arrived at least n times.
  bool WaitFor(const std::string& call, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<RecordingServiceStateToSend> States();
  // The content deletions asked for, in order.
  struct Deletion {
    std::string camera_id;
    std::string mac;
    uint64_t start;
    uint64_t end;
    qv::StreamQuality quality;
  };
  std::vector<Deletion> Deletions();
  void Clear();
  // What GetTotalQueueSize answers (0 at first).
  void SetTotalQueueSize(int size) { total_queue_size_.store(size); }
  // Cameras set up, in call order, with their settings and statistics.
  struct Setup {
    std::shared_ptr<qv::Camera> camera;
    qv::RecordingSettings settings;
    std::list<qv::StreamStats> stats;
  };
  std::vector<Setup> Setups();

  // RequestDispatcherIf
  void SendStateChange(const RecordingServiceStateToSend& state) override;
  void HeavyTaskHandlerPing() override;
  // Recorded as "SetupCamera(<id>)", "DeleteCamera(<id>)", ...
  void SetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                   const std::list<qv::StreamStats>& initial_stats) override;
  void DeleteCamera(const std::string& camera_id) override { Record("DeleteCamera(" + camera_id + ")"); }
  void DeleteAllCameras() override { Record("DeleteAllCameras"); }
  int GetTotalQueueSize() override { return total_queue_size_.load(); }
  void UpdateSchedules() override { Record("UpdateSchedules"); }
  void RecordAcceptedChunks() override { Record("RecordAcceptedChunks"); }
  void SendCameraStats(bool only_changed) override {
    Record(only_changed ? "SendCameraStats(changed)" : "SendCameraStats(all)");
  }
  void SendRecordingsLost() override { Record("SendRecordingsLost"); }
  void UpdateSavedRecordingStats(const std::string& camera_id, std::list<qv::StreamVolumeSize>) override {
    Record("UpdateSavedRecordingStats(" + camera_id + ")");
  }
  void PrepareFsDbSync(qv::FileManager::FsDbSyncInfo*) override { Record("PrepareFsDbSync"); }
  void PerformFsDbSync(qv::FileManager::FsDbSyncInfo*) override { Record("PerformFsDbSync"); }
  void CleanTmpfs() override { Record("CleanTmpfs"); }
  void RestoreSavedRec() override { Record("RestoreSavedRec"); }
  void CleanupPartitions() override { Record("CleanupPartitions"); }
  void GetInitialStreamStats() override { Record("GetInitialStreamStats"); }
  void DefragmentSavedSnapshotFiles(bool startup) override;
  void SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) override;
  void DeleteContentForInterval(const std::string& camera_id, const std::string& mac, uint64_t start, uint64_t end,
                                qv::StreamQuality quality, bool fill_with_zeroes, bool manual,
                                const std::string& file_id, std::function<void(bool)> callback) override;
  void MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) override {
    Record(info ? "MoveFilesToExternalHdd(user)" : "MoveFilesToExternalHdd(periodic)");
  }
  void MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo*) override {
    Record("MigrateDataSavedSnapshotsToSrv");
  }
  void HthPong() override;
  void PrepareFsDbSyncDone(qv::FileManager::ErrorCode code) override;
  void PerformFsDbSyncDone(qv::FileManager::ErrorCode code) override;
  void CleanTmpfsDone() override;
  void RestoreSavedRecDone(ErrorCode code) override;
  void CleanupPartitionsDone(ErrorCode code) override;
  void GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code) override;
  void SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) override;
  void DefragmentSavedSnapshotFilesDone() override;
  void MoveFilesToExternalHddDone() override;
  void MigrateDataSavedSnapshotsToSrvDone() override;

  // FileManager::Observer and HeavyTaskIf
  void OnFileCreated(const qv::FileInfoEx&) override { Record("OnFileCreated"); }
  void OnFileRecycled(const qv::FileInfoEx&) override { Record("OnFileRecycled"); }
  void OnFileAppended(const qv::FileInfoEx&) override { Record("OnFileAppended"); }
  void OnFileContentIntervalDeleted(const qv::FileInfoEx&, uint64_t, uint64_t) override {
    Record("OnFileContentIntervalDeleted");
  }
  void OnContentDeletionDone(const std::string&, const std::string&, qv::StreamQuality, uint64_t, uint64_t) override {
    Record("OnContentDeletionDone");
  }
  void OnAllocationOutOfSpace(const std::string& volume_tag) override {
    Record("OnAllocationOutOfSpace(" + volume_tag + ")");
  }
  void RecycleFile(const qv::FileInfoEx&) override { Record("RecycleFile"); }
  void CleanupPool(const std::string&) override { Record("CleanupPool"); }

 private:
  void Record(const std::string& call);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<RecordingServiceStateToSend> states_;
  std::vector<Deletion> deletions_;
  std::vector<Setup> setups_;
  std::atomic<int> total_queue_size_{0};
  std::function<void(const std::string&)> on_call_;
  std::atomic<Housekeeper*> housekeeper_{nullptr};
  std::atomic<bool> answer_pings_{false};
};

}  // namespace vdktest
}  // namespace qv::vdk
