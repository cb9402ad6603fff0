// The request dispatcher as the housekeeper and the heavy-task handlers see
// it: the operations they call on it (job forwarders, completion
// forwarders, the ping, the state fan-out) and the file-event and
// heavy-task interfaces that their file managers report to.
// RequestDispatcher implements it; tests put a recording double in its place.
//
// Thread rules: job forwarders and SendStateChange are called on the
// housekeeper thread "hk"; completion forwarders and HthPong on the
// heavy-task thread that finished the job.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "qvcommon/db/camera.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/filemanager.h"
#include "vdk/errorcode.h"
#include "vdk/recordingservicestate.h"

namespace qv::vdk {

class RequestDispatcherIf : public qv::FileManager::Observer, public qv::FileManager::HeavyTaskIf {
 public:
  ~RequestDispatcherIf() override = default;

  // ---- Housekeeper to dispatcher ----

  // Stores the state as the last one and sends it to every subscriber.
  virtual void SendStateChange(const RecordingServiceStateToSend& state) = 0;
  // Asks one heavy-task handler to answer a ping (answered through HthPong).
  virtual void HeavyTaskHandlerPing() = 0;
  // Camera set-up on the camera's request handler (pinned on first use)
  // with its initial statistics; also called by the lost-camera job.
  virtual void SetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                           const std::list<qv::StreamStats>& initial_stats) = 0;
  virtual void DeleteCamera(const std::string& camera_id) = 0;
  virtual void DeleteAllCameras() = 0;
  // The chunks answered OK before a restart that the start-up found
  // unrecorded go to their cameras' handlers; called once the cameras are
  // set up and before any new chunk is taken.
  virtual void RecordAcceptedChunks() = 0;
  // Work queued on every worker of the recorder, the housekeeper included.
  virtual int GetTotalQueueSize() = 0;
  virtual void UpdateSchedules() = 0;
  virtual void SendCameraStats(bool only_changed) = 0;
  virtual void SendRecordingsLost() = 0;
  // Locked sizes changed by a saved-recording removal (heavy-task thread).
  virtual void UpdateSavedRecordingStats(const std::string& camera_id, std::list<qv::StreamVolumeSize> changes) = 0;
  // Start-up jobs, each run on a heavy-task handler picked by the dispatcher.
  virtual void PrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) = 0;
  virtual void PerformFsDbSync(qv::FileManager::FsDbSyncInfo* info) = 0;
  virtual void CleanTmpfs() = 0;
  virtual void RestoreSavedRec() = 0;
  virtual void CleanupPartitions() = 0;
  virtual void GetInitialStreamStats() = 0;
  virtual void DefragmentSavedSnapshotFiles(bool startup) = 0;
  virtual void SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) = 0;
  // Content deletion of a camera on a heavy-task handler; start and end in
  // ms since the epoch; callback may be empty.
  virtual void DeleteContentForInterval(const std::string& camera_id, const std::string& mac, uint64_t start,
                                        uint64_t end, qv::StreamQuality quality, bool fill_with_zeroes, bool manual,
                                        const std::string& file_id, std::function<void(bool)> callback) = 0;
  // info: the progress record, null for a periodic move.
  virtual void MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) = 0;
  virtual void MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info) = 0;

  // ---- Heavy-task handler to dispatcher: completions, each forwarded to
  // the housekeeper's entry point of the same name ----

  virtual void HthPong() = 0;
  virtual void PrepareFsDbSyncDone(qv::FileManager::ErrorCode code) = 0;
  virtual void PerformFsDbSyncDone(qv::FileManager::ErrorCode code) = 0;
  virtual void CleanTmpfsDone() = 0;
  virtual void RestoreSavedRecDone(ErrorCode code) = 0;
  virtual void CleanupPartitionsDone(ErrorCode code) = 0;
  virtual void GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats, ErrorCode code) = 0;
  virtual void SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) = 0;
  virtual void DefragmentSavedSnapshotFilesDone() = 0;
  virtual void MoveFilesToExternalHddDone() = 0;
  virtual void MigrateDataSavedSnapshotsToSrvDone() = 0;
};

}  // namespace qv::vdk
