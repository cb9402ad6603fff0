// RequestDispatcher: the recorder's process-wide hub. It owns the three
// worker pools (request handlers, heavy-task handlers, the housekeeper),
// pins every camera to one request handler, routes the RPC strategies' and
// the housekeeper's requests to the right worker, refuses work that needs
// the recording state outside it, forwards heavy-task completions to the
// housekeeper, and fans file events, statistics, lost recordings and state
// changes out to the subscribed notification streams.
//
// It has no thread: every operation runs on its caller's thread (gRPC
// workers, "hk", "hth_<n>", "h_<n>") and only looks up, posts or copies.
//
// Locks: four mutexes, never two held at once: mutex_ (pins, both
// round-robin counters, the observer registry), stats_mutex_,
// lost_recordings_mutex_ and state_mutex_. While mutex_ is held only
// RequestHandler's camera-map lock is taken (FindCameraByMac) and handlers
// are only asked to post. Observers are called outside mutex_, on a copy of
// the registry; state records are delivered under state_mutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvcommon/db/camera.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/savedrecordinginfo.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/typeutils.h"
#include "vdk/errorcode.h"
#include "vdk/lostrecordinginfo.h"
#include "vdk/recordingservicestate.h"
#include "vdk/requestdispatcherif.h"
#include "vdk/transcodingthread.h"

namespace orvia::vexaron::recording::v1 {
class RecordChunkRequest;
class RecordChunkErrorRequest;
class RecordEventRequest;
class AddSavedRecordingRequest;
class DeleteRecordingRequest;
class RemoveSavedRecordingRequest;
class DeleteSnapshotsRequest;
class AddSavedSnapshotsRequest;
class RemoveSavedSnapshotsRequest;
class StatusRequest;
class StatusResponse;
class SetTimeRequest;
class SetDiskInfoRequest;
class SetTmpfsInfoRequest;
class SetLoggingRequest;
}  // namespace orvia::vexaron::recording::v1

namespace qv::vdk {

class HeavyTaskHandler;
class Housekeeper;
class GenerateSnapshotTask;
class RequestHandler;
class ResizeSnapshotTask;
class StoreSnapshotTask;

// One changed recording file.
struct ChangedRecordingInfo {
  std::string camera_id;
  qv::StreamChannel channel = qv::StreamChannel::INVALID;
  uint64_t start = 0;  // wall-clock ms
  uint64_t end = 0;
  qv::StreamType type = qv::StreamType::UNDEFINED;
  std::string path;
  bool is_recycled = false;  // the file was just recycled and its content is gone
};

// One deleted content interval.
struct DeletedRecordingInfo {
  std::string camera_id;
  qv::StreamChannel channel = qv::StreamChannel::INVALID;
  uint64_t start = 0;  // wall-clock ms
  uint64_t end = 0;
};

// What RecordChunk did with a request. Only kAccepted promises that the
// chunk will be recorded (or dropped by the camera's recording rules).
struct RecordChunkResult {
  enum Outcome {
    kAccepted,        // enqueued on the camera's handler
    kQueueSaturated,  // the camera's handler has 64 pending; nothing done
    kRefused,         // the request is invalid (reason); nothing touched
    kNotFound,        // the chunk file does not exist; nothing queued
    kNotRecording,    // not recording yet; the file stays for a retry
    kNoRecording,     // no camera of that id records (none, or deleted); the file was deleted
    kAreaFull,        // no room for the chunk's accepted marker; nothing queued
    kNotMarked,       // its accepted marker could not be written; nothing queued
  };
  Outcome outcome = kAccepted;
  // "invalid channel", "unknown video codec", "invalid timestamps",
  // "invalid chunk path", "invalid stream name", "chunk file not found",
  // "not recording yet", "no recording for camera " and the id, "no room
  // for the accepted marker" or "accepted marker not written".
  std::string reason;
};

class RequestDispatcher : public RequestDispatcherIf {
 public:
  using RecordChunkRequest = orvia::vexaron::recording::v1::RecordChunkRequest;
  using RecordChunkErrorRequest = orvia::vexaron::recording::v1::RecordChunkErrorRequest;
  using RecordEventRequest = orvia::vexaron::recording::v1::RecordEventRequest;
  using AddSavedRecordingRequest = orvia::vexaron::recording::v1::AddSavedRecordingRequest;
  using DeleteRecordingRequest = orvia::vexaron::recording::v1::DeleteRecordingRequest;
  using RemoveSavedRecordingRequest = orvia::vexaron::recording::v1::RemoveSavedRecordingRequest;
  using DeleteSnapshotsRequest = orvia::vexaron::recording::v1::DeleteSnapshotsRequest;
  using AddSavedSnapshotsRequest = orvia::vexaron::recording::v1::AddSavedSnapshotsRequest;
  using RemoveSavedSnapshotsRequest = orvia::vexaron::recording::v1::RemoveSavedSnapshotsRequest;

  // A notification subscriber. Arguments are valid only during the call; an
  // observer copies what it keeps, must not block and must not call back
  // into the notification operations.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes) = 0;
    virtual void OnRecordingDeleted(const std::vector<DeletedRecordingInfo>& deletions) = 0;
    virtual void OnCameraStats(const std::vector<qv::StreamStats>& stats) = 0;
    virtual void OnLostRecordings(const std::list<LostRecordingInfo>& lost) = 0;
    virtual void OnServiceStateChange(const RecordingServiceStateToSend& state) = 0;
  };

  // ---- Singleton ----

  // Builds the dispatcher once per process; later calls do nothing.
  static void Create();
  // Ends the process when there is none.
  static RequestDispatcher* GetInstance();
  // Null when there is none (a call finished after the dispatcher went at
  // shutdown).
  static RequestDispatcher* FindInstance();
  static void Destroy();

  RequestDispatcher();
  // Stops the pools.
  ~RequestDispatcher() override;
  RequestDispatcher(const RequestDispatcher&) = delete;
  RequestDispatcher& operator=(const RequestDispatcher&) = delete;

  // ---- Life cycle (RecordingService::Run) ----

  // Request handlers, heavy-task handlers, then the housekeeper, in the
  // configured numbers.
  void Start();
  // The same with the pool sizes given (tests).
  void StartPools(int32_t num_req_handlers, int32_t num_hth_handlers);
  void Stop();
  void Join();

  // ---- Pools and routing ----

  // create pins a camera that has no handler yet (only set-ups do).
  std::shared_ptr<RequestHandler> GetRequestHandler(const std::string& camera_id, bool create);
  std::shared_ptr<RequestHandler> GetRequestHandlerByMac(const std::string& mac);
  // The first idle one, else round robin; empty when the pool is empty.
  std::shared_ptr<HeavyTaskHandler> GetHeavyTaskHandler();
  bool IsRecordingState();
  int GetTotalQueueSize() override;
  // Chunks answered OK whose file had gone when their handler came to them.
  void CountLostChunk() { chunks_lost_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t LostChunks() const { return chunks_lost_.load(std::memory_order_relaxed); }
  // Segments the request handlers' streams hold back in their recording
  // queues now.
  uint64_t GetHeldBackSegments();

  // ---- Request handlers starved of database connections (any thread) ----

  // Every request handler's Db adds its waits for a connection here.
  const std::shared_ptr<qv::ConnectionWaitStats>& GetHandlerWaitStats() const { return handler_waits_; }
  // A segment was put back because no connection could be had in time.
  void CountPutBackForConnection() { puts_back_for_connection_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t GetPutsBackForConnection() const { return puts_back_for_connection_.load(std::memory_order_relaxed); }

  // ---- Camera-routed entry points ----

  // receipt_time in ms since the epoch.
  RecordChunkResult RecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time);
  void RecordChunkError(std::shared_ptr<RecordChunkErrorRequest> request);
  // False when no handler or its queue is saturated.
  bool RecordEvent(std::shared_ptr<RecordEventRequest> request);
  void SetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                   const std::list<qv::StreamStats>& initial_stats) override;
  // The pin stays.
  void DeleteCamera(const std::string& camera_id) override;
  void DeleteAllCameras() override;
  void RecordAcceptedChunks() override;
  void UpdateSchedules() override;
  void AddSavedRecording(const std::string& document_id, std::shared_ptr<AddSavedRecordingRequest> request,
                         std::function<void(const std::string&, ErrorCode)> callback);
  void UpdateSavedRecordingStats(const std::string& camera_id, std::list<qv::StreamVolumeSize> changes) override;
  // Every task is enqueued or failed before this returns.
  void StoreSnapshots(const std::vector<std::shared_ptr<StoreSnapshotTask>>& tasks);
  bool BindRpcSendStream(int call_id, std::shared_ptr<TranscodingThread::Subscriber> stream);
  void UnbindRpcSendStream(int call_id, const std::string& camera_id, qv::StreamChannel dest_channel);

  // ---- Notifications, statistics, lost recordings, state ----

  void SubscribeNotification(int call_id, std::shared_ptr<Observer> observer);
  void UnSubscribeNotification(int call_id);
  void RecordingChangedNotification(const std::string& camera_id, qv::StreamType type, qv::StreamChannel channel,
                                    uint64_t start, uint64_t end, const qv::FileInfoEx& row, bool is_recycled);
  void RecordingDeletedNotification(const std::string& camera_id, qv::StreamType type, qv::StreamChannel channel,
                                    uint64_t start, uint64_t end);
  void SendCameraStats(bool only_changed) override;
  void UpdateCameraStats(const std::vector<qv::StreamStats>& stats);
  void SendRecordingsLost() override;
  void UpdateLostRecordings(const std::list<LostRecordingInfo>& lost);
  void SendStateChange(const RecordingServiceStateToSend& state) override;
  void SendStateChangeAgain();

  // ---- FileManager::Observer (the file manager's thread) ----

  void OnFileCreated(const qv::FileInfoEx& row) override;
  void OnFileRecycled(const qv::FileInfoEx& row) override;
  void OnFileAppended(const qv::FileInfoEx& row) override;
  void OnFileContentIntervalDeleted(const qv::FileInfoEx& row, uint64_t start, uint64_t end) override;
  void OnContentDeletionDone(const std::string& camera_id, const std::string& mac, qv::StreamQuality quality,
                             uint64_t start, uint64_t end) override;
  // Asks the housekeeper for the space check at once.
  void OnAllocationOutOfSpace(const std::string& volume_tag) override;

  // ---- FileManager::HeavyTaskIf ----

  void RecycleFile(const qv::FileInfoEx& row) override;
  void CleanupPool(const std::string& volume) override;

  // ---- RPC jobs run on a heavy-task handler ----

  void DeleteRecording(std::shared_ptr<DeleteRecordingRequest> request, std::function<void(bool)> callback);
  void RemoveSavedRecording(std::shared_ptr<RemoveSavedRecordingRequest> request,
                            std::function<void(ErrorCode)> callback);
  void DeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                       std::function<void(std::vector<bool>&, ErrorCode)> callback);
  void AddSavedSnapshots(std::shared_ptr<AddSavedSnapshotsRequest> request,
                         std::function<void(std::shared_ptr<std::vector<bool>>, ErrorCode)> callback);
  void RemoveSavedSnapshots(std::shared_ptr<RemoveSavedSnapshotsRequest> request,
                            std::function<void(const std::vector<bool>&, ErrorCode)> callback);
  // start and end in ms since the epoch; callback may be empty.
  void DeleteContentForInterval(const std::string& camera_id, const std::string& mac, uint64_t start, uint64_t end,
                                qv::StreamQuality quality, bool fill_with_zeroes, bool manual,
                                const std::string& file_id, std::function<void(bool)> callback) override;

  // ---- Heavy-task forwards (housekeeper, stream managers) ----

  void PrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) override;
  void PerformFsDbSync(qv::FileManager::FsDbSyncInfo* info) override;
  void CleanTmpfs() override;
  void RestoreSavedRec() override;
  void CleanupPartitions() override;
  void GetInitialStreamStats() override;
  void DefragmentSavedSnapshotFiles(bool startup) override;
  void SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) override;
  void HeavyTaskHandlerPing() override;
  void MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) override;
  void MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info) override;
  // Without a heavy-task handler the flag is cleared at once.
  void RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                   std::shared_ptr<std::atomic<bool>> recovery_ongoing);

  // ---- Completions to the housekeeper (heavy-task threads) ----

  void PrepareFsDbSyncDone(qv::FileManager::ErrorCode code) override;
  void PerformFsDbSyncDone(qv::FileManager::ErrorCode code) override;
  void CleanTmpfsDone() override;
  void RestoreSavedRecDone(ErrorCode code) override;
  void CleanupPartitionsDone(ErrorCode code) override;
  void GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code) override;
  void DefragmentSavedSnapshotFilesDone() override;
  void MoveFilesToExternalHddDone() override;
  void MigrateDataSavedSnapshotsToSrvDone() override;
  void SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) override;
  void HthPong() override;

  // ---- Other forwards to the housekeeper ----

  void UpdateSettings();
  void StartMigration(std::function<void(bool)> callback);

  // ---- Test service (gRPC's threads for synchronous services) ----

  // queue_size: the pending work of every worker.
  void Status(const orvia::vexaron::recording::v1::StatusRequest& request,
              orvia::vexaron::recording::v1::StatusResponse* response);
  // Frozen or free service clock, posted to the housekeeper; false, and
  // nothing changed, for an instant the service clock cannot hold.
  bool SetTime(const orvia::vexaron::recording::v1::SetTimeRequest& request);
  // Simulated volume figures (available < 0: the file system's again).
  void SetDiskInfo(const orvia::vexaron::recording::v1::SetDiskInfoRequest& request);
  void SetTmpfsInfo(const orvia::vexaron::recording::v1::SetTmpfsInfoRequest& request);
  // Level of every log location; a text that is no number changes nothing.
  void SetLogging(const orvia::vexaron::recording::v1::SetLoggingRequest& request);

  // ---- Forwards to the snapshot service (image pool) ----

  // Every task is completed once, possibly before these return; no state
  // is checked.
  void GenerateSnapshots(const std::vector<std::shared_ptr<GenerateSnapshotTask>>& tasks);
  void ResizeSnapshots(const std::vector<std::shared_ptr<ResizeSnapshotTask>>& tasks);

  // The housekeeper, for tests that drive its state; empty outside
  // Start..Join.
  std::shared_ptr<Housekeeper> GetHousekeeper() const { return housekeeper_; }

 private:
  using ObserverMap = std::unordered_map<int, std::shared_ptr<Observer>>;

  // kAccepted when the request names a chunk file that may be queued, else
  // the refusal (invalid path or stream name); exists tells whether the file
  // is there. An accepted path is set to its one spelling
  // (TmpfsConfig::NormalPath). answered: the chunk in the area that the
  // path names was answered OK before (WasAccepted), and nothing else of
  // the request was judged.
  RecordChunkResult CheckChunkRequest(RecordChunkRequest& request, bool& exists, bool& answered);
  // The chunk at path (directly in the area, in its one spelling) was
  // answered OK: its marker holds its request, or the start-up kept it as
  // answered OK.
  static bool WasAccepted(const std::string& path);
  // The marker's request names the chunk at path: the marker is this
  // recorder's, of an answer OK given for the chunk.
  static bool IsMarkerOf(const std::string& marker, const std::string& path);
  // At most one line per 10 s: a full chunk area would fill the log.
  void WarnUnmarked(const std::string& path, const std::string& reason);
  ObserverMap CopyObservers();

  std::mutex mutex_;
  std::mutex stats_mutex_;
  std::mutex lost_recordings_mutex_;
  std::mutex state_mutex_;
  std::shared_ptr<Housekeeper> housekeeper_;
  std::vector<std::shared_ptr<HeavyTaskHandler>> hth_handlers_;
  std::vector<std::shared_ptr<RequestHandler>> request_handlers_;
  std::map<std::string, std::shared_ptr<RequestHandler>> request_handler_map_;
  uint32_t request_handler_counter_ = 0;
  uint32_t hth_counter_ = 0;
  ObserverMap observers_;
  std::map<std::string, qv::StreamStats> stats_to_report_;
  RecordingServiceStateToSend last_state_;
  std::list<LostRecordingInfo> lost_recordings_to_report_;
  const int32_t trace_;
  const int32_t trace_stats_;
  const int32_t trace_lost_;
  const std::shared_ptr<qv::ConnectionWaitStats> handler_waits_;
  std::atomic<uint64_t> puts_back_for_connection_{0};
  std::atomic<uint64_t> chunks_lost_{0};
  std::atomic<int64_t> marker_warned_{0};  // steady ms of the last unmarked-chunk warning
};

}  // namespace qv::vdk
