// HeavyTaskHandler: one worker thread "hth_<n>" for the recorder's long
// jobs (file-system scans, recovery, content deletion, snapshot copies),
// with its own event loop, database handle and file manager. Jobs are
// posted from any thread and run one at a time in posting order; every job
// delivers exactly one completion (a dispatcher forward or the caller's
// callback) on this thread, then stops counting in the queue size.
//
// Created, started, stopped and joined by the request dispatcher, which
// picks the first idle handler for each job.
//
// While one of its defragmentation passes runs, the handler is the
// defragmenter's process-wide observer; defrag_mutex_ makes that pass the
// only one in the process, so every report reaches the handler that runs it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvcommon/db/camera.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/filemanager.h"
#include "kwel_mediaformats/defragfiles.h"
#include "qvcommon/typeutils.h"
#include "vdk/errorcode.h"

namespace orvia::vexaron::recording::v1 {
class DeleteSnapshotsRequest;
class AddSavedSnapshotsRequest;
class RemoveSavedSnapshotsRequest;
}  // namespace orvia::vexaron::recording::v1


namespace qv {
class Db;
}  // namespace qv

namespace qv::vdk {

class RequestDispatcherIf;
class TmpfsManager;

class HeavyTaskHandler : public kwel::mediaformats::DefragFiles::Observer {
 public:
  using DeleteSnapshotsRequest = orvia::vexaron::recording::v1::DeleteSnapshotsRequest;
  using AddSavedSnapshotsRequest = orvia::vexaron::recording::v1::AddSavedSnapshotsRequest;
  using RemoveSavedSnapshotsRequest = orvia::vexaron::recording::v1::RemoveSavedSnapshotsRequest;

  explicit HeavyTaskHandler(RequestDispatcherIf* dispatcher);
  // Joins; jobs that never ran are dropped without a completion.
  ~HeavyTaskHandler() override;
  HeavyTaskHandler(const HeavyTaskHandler&) = delete;
  HeavyTaskHandler& operator=(const HeavyTaskHandler&) = delete;

  void Start();
  // The loop ends after the job in progress; queued jobs never run.
  void Stop();
  void Join();

  // Jobs posted and not finished (waiting or running).
  int GetQueueSize();
  bool IsIdle() { return GetQueueSize() == 0; }
  uint32_t GetId() const { return r_id; }

  // ---- Jobs: return at once; the completion follows on this thread ----

  // Completion: RequestDispatcherIf::HthPong.
  void Ping();
  // Completion: false stored into *recovering.
  void RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                   std::shared_ptr<std::atomic<bool>> recovering);
  // start and end in ms since the epoch. Completion: done(result) when set.
  void DeleteContentForInterval(std::string camera_id, std::string mac, uint64_t start, uint64_t end,
                                qv::StreamQuality quality, bool fill_with_zeroes, bool manual, std::string file_id,
                                const std::string& log_prefix, std::function<void(bool)> done);
  void RemoveSavedRecording(const std::string& document_id, std::function<void(ErrorCode)> done);
  // Completion: RequestDispatcherIf::SetupLostCameraDone.
  void SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings);
  // No completion.
  void CleanupPool(const std::string& video_path);
  // Start-up file-system/database synchronisation on the housekeeper's
  // record (not owned): phase 1, and one worker of phase 2 (several
  // handlers may run it on one record). Completions: the dispatcher's
  // ...Done of the same name with the file manager's result.
  void PrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info);
  void PerformFsDbSync(qv::FileManager::FsDbSyncInfo* info);
  // Completions: the dispatcher's ...Done of the same name.
  void CleanTmpfs();
  void RestoreSavedRec();
  void CleanupPartitions();
  void GetInitialStreamStats();
  void DeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                       std::function<void(std::vector<bool>&, ErrorCode)> done);
  void AddSavedSnapshots(std::shared_ptr<AddSavedSnapshotsRequest> request,
                         std::function<void(std::shared_ptr<std::vector<bool>>, ErrorCode)> done);
  void RemoveSavedSnapshots(std::shared_ptr<RemoveSavedSnapshotsRequest> request,
                            std::function<void(const std::vector<bool>&, ErrorCode)> done);
  void DefragmentSavedSnapshotFiles(bool startup);
  // info: the progress record of the move (not owned), null for a periodic
  // move. Completions: the dispatcher's ...Done of the same name.
  void MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info);
  void MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info);

  // ---- DefragFiles::Observer: on this thread, during its own pass only ----

  // An emptied saved-snapshot file other than the active one goes back to
  // its volume and leaves the defragmenter's list.
  void DefragClearedFile(const std::string& file_id, const std::string& path) override;
  // The saved snapshots of [first, last] (ms) now lie in new_file_id.
  void DefragMovedRange(const std::string& new_file_id, int64_t first, int64_t last) override;

  // ---- Start-up statistics lines (start-up log category) ----

  // "Initial stats: camera_id=<camera> <stream> size=... locked_size=...
  // start=... end=... duration=..." and " <suffix>" when not empty.
  static void LogStats(const std::string& camera, const std::string& stream, const std::string& suffix,
                       uint64_t size, uint64_t locked_size, uint64_t start, uint64_t end, uint64_t duration);
  // For a stream on several volumes: the totals ("total"), then one line
  // per volume ("v=" and its name) in key order.
  static void LogStatsByVolume(const std::string& camera, const std::string& stream, const qv::StreamStats& stats,
                               uint64_t duration);
  // The name of the volume with this video path in those lines: its uuid,
  // else its tag, else the path itself.
  static std::string VolumeName(const std::string& video_path);

 private:
  void Run();
  // Counts the job, then posts it; never runs it inline.
  void Post(std::function<void()> body);

  void DoPing();
  void DoRecoverFile(qv::FileInfo file, qv::StreamInfo stream, std::shared_ptr<std::atomic<bool>> recovering);
  void DoDeleteContentForInterval(std::string camera_id, std::string mac, uint64_t start, uint64_t end,
                                  qv::StreamQuality quality, bool fill_with_zeroes, bool manual, std::string file_id,
                                  std::string log_prefix, std::function<void(bool)> done);
  void DoRemoveSavedRecording(std::string document_id, std::function<void(ErrorCode)> done);
  void DoSetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings);
  void DoCleanupPool(std::string video_path);
  void DoPrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info);
  void DoPerformFsDbSync(qv::FileManager::FsDbSyncInfo* info);
  void DoCleanTmpfs();
  void DoRestoreSavedRec();
  void DoCleanupPartitions();
  void DoGetInitialStreamStats();
  void DoDeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                         std::function<void(std::vector<bool>&, ErrorCode)> done);
  void DoAddSavedSnapshots(std::shared_ptr<AddSavedSnapshotsRequest> request,
                           std::function<void(std::shared_ptr<std::vector<bool>>, ErrorCode)> done);
  void DoRemoveSavedSnapshots(std::shared_ptr<RemoveSavedSnapshotsRequest> request,
                              std::function<void(const std::vector<bool>&, ErrorCode)> done);
  void DoDefragmentSavedSnapshotFiles(bool startup);
  void DoMigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info);
  void DoMoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info);
  // The last step of every job body, after its completion.
  void JobDone(const char* method);
  // A container path read from the database is used only when it is a
  // recording path of a volume; otherwise a warning naming what it was for.
  static bool IsRecordingPath(const std::string& path, const char* method, const std::string& what);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  const uint32_t r_id;
  boost::asio::io_context io_context_;
  std::thread thread_;
  std::shared_ptr<qv::FileManager> file_manager_;  // thread's own; null outside Run
  std::shared_ptr<TmpfsManager> tmpfs_manager_;    // null outside Run
  std::shared_ptr<qv::Db> db_;                     // thread's own; null outside Run
  RequestDispatcherIf* dispatcher_;                // not owned
  std::mutex work_guard_mutex_;                    // Run and Stop meet on the guard
  std::shared_ptr<WorkGuard> work_guard_;
  std::atomic<int32_t> queue_size_{0};
  const bool trace_;

  static std::atomic<uint32_t> next_r_id_;
  // Storing saved snapshots is exclusive across all handlers.
  static std::mutex saved_snapshots_mutex_;
  // One defragmentation pass in the process at a time, with its observer
  // set and cleared under the same lock.
  static std::mutex defrag_mutex_;
};

}  // namespace qv::vdk
