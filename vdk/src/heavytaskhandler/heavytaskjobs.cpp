// The job methods of the heavy-task handler and the bodies of the jobs
// whose work is not built yet: each of those keeps the counting rule and
// delivers its completion once, with the answer of a failed job.
// Interim: milestone 12 (start-up and recording heavy jobs: recovery,
// deletion, saved recordings, lost cameras, pool, tmpfs, restore, partitions,
// initial statistics, the file-system/database sync) replaces these bodies.
#include <boost/asio/post.hpp>

#include <atomic>
#include <utility>

#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/requestdispatcherif.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;

#define HTH_ENTER(method) KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> HeavyTaskHandler::" method " "
#define HTH_EXIT(method) KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# HeavyTaskHandler::" method " "

// One error line per job name and process.
void NotBuiltYet(std::atomic<bool>& logged, const char* name) {
  if (!logged.exchange(true)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "HeavyTaskHandler::" << name << " " << name << " not built yet";
  }
}

#define HTH_NOT_BUILT(name)                 \
  do {                                      \
    static std::atomic<bool> logged{false}; \
    NotBuiltYet(logged, name);              \
  } while (0)

}  // namespace

// ---- Job methods ----

void HeavyTaskHandler::RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                                   std::shared_ptr<std::atomic<bool>> recovering) {
  HTH_ENTER("RecoverFile") << "queue_size_=" << queue_size_.load();
  Post([this, file, stream, recovering = std::move(recovering)] { DoRecoverFile(file, stream, recovering); });
  HTH_EXIT("RecoverFile") << "queue_size_=" << queue_size_.load();
}

void HeavyTaskHandler::DeleteContentForInterval(std::string camera_id, std::string mac, uint64_t start, uint64_t end,
                                                qv::StreamQuality quality, bool fill_with_zeroes, bool manual,
                                                std::string file_id, const std::string& log_prefix,
                                                std::function<void(bool)> done) {
  HTH_ENTER("DeleteContentForInterval") << "queue_size_=" << queue_size_.load();
  Post([this, camera_id = std::move(camera_id), mac = std::move(mac), start, end, quality, fill_with_zeroes, manual,
        file_id = std::move(file_id), log_prefix, done = std::move(done)] {
    DoDeleteContentForInterval(camera_id, mac, start, end, quality, fill_with_zeroes, manual, file_id, log_prefix,
                               done);
  });
  HTH_EXIT("DeleteContentForInterval") << "queue_size_=" << queue_size_.load();
}

void HeavyTaskHandler::RemoveSavedRecording(const std::string& document_id, std::function<void(ErrorCode)> done) {
  HTH_ENTER("RemoveSavedRecording") << "queue_size_=" << queue_size_.load();
  Post([this, document_id, done = std::move(done)] { DoRemoveSavedRecording(document_id, done); });
  HTH_EXIT("RemoveSavedRecording") << "queue_size_=" << queue_size_.load();
}

void HeavyTaskHandler::SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) {
  HTH_ENTER("SetupLostCamera") << "queue_size_=" << queue_size_.load();
  Post([this, camera = std::move(camera), settings = std::move(settings)] { DoSetupLostCamera(camera, settings); });
  HTH_EXIT("SetupLostCamera") << "queue_size_=" << queue_size_.load();
}

void HeavyTaskHandler::CleanupPool(const std::string& video_path) {
  HTH_ENTER("CleanupPool");
  Post([this, video_path] { DoCleanupPool(video_path); });
  HTH_EXIT("CleanupPool");
}

void HeavyTaskHandler::PrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("PrepareFsDbSync");
  Post([this, info] { DoPrepareFsDbSync(info); });
  HTH_EXIT("PrepareFsDbSync");
}

void HeavyTaskHandler::PerformFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("PerformFsDbSync");
  // Counted on the record before the post, so the housekeeper sees every
  // queued pass at once.
  info->threads.fetch_add(1);
  Post([this, info] { DoPerformFsDbSync(info); });
  HTH_EXIT("PerformFsDbSync");
}

void HeavyTaskHandler::CleanTmpfs() {
  HTH_ENTER("CleanTmpfs");
  Post([this] { DoCleanTmpfs(); });
  HTH_EXIT("CleanTmpfs");
}

void HeavyTaskHandler::RestoreSavedRec() {
  HTH_ENTER("RestoreSavedRec");
  Post([this] { DoRestoreSavedRec(); });
  HTH_EXIT("RestoreSavedRec");
}

void HeavyTaskHandler::CleanupPartitions() {
  HTH_ENTER("CleanupPartitions");
  Post([this] { DoCleanupPartitions(); });
  HTH_EXIT("CleanupPartitions");
}

void HeavyTaskHandler::GetInitialStreamStats() {
  HTH_ENTER("GetInitialStreamStats") << "queue_size_=" << queue_size_.load();
  Post([this] { DoGetInitialStreamStats(); });
  HTH_EXIT("GetInitialStreamStats") << "queue_size_=" << queue_size_.load();
}

void HeavyTaskHandler::DeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                                       std::function<void(std::vector<bool>&, ErrorCode)> done) {
  HTH_ENTER("DeleteSnapshots");
  Post([this, request = std::move(request), done = std::move(done)] { DoDeleteSnapshots(request, done); });
  HTH_EXIT("DeleteSnapshots");
}

void HeavyTaskHandler::AddSavedSnapshots(std::shared_ptr<AddSavedSnapshotsRequest> request,
                                         std::function<void(std::shared_ptr<std::vector<bool>>, ErrorCode)> done) {
  HTH_ENTER("AddSavedSnapshots");
  Post([this, request = std::move(request), done = std::move(done)] { DoAddSavedSnapshots(request, done); });
  HTH_EXIT("AddSavedSnapshots");
}

void HeavyTaskHandler::RemoveSavedSnapshots(std::shared_ptr<RemoveSavedSnapshotsRequest> request,
                                            std::function<void(const std::vector<bool>&, ErrorCode)> done) {
  HTH_ENTER("RemoveSavedSnapshots");
  Post([this, request = std::move(request), done = std::move(done)] { DoRemoveSavedSnapshots(request, done); });
  HTH_EXIT("RemoveSavedSnapshots");
}

void HeavyTaskHandler::DefragmentSavedSnapshotFiles(bool startup) {
  HTH_ENTER("DefragmentSavedSnapshotFiles");
  Post([this, startup] { DoDefragmentSavedSnapshotFiles(startup); });
  HTH_EXIT("DefragmentSavedSnapshotFiles");
}

void HeavyTaskHandler::MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info) {
  HTH_ENTER("MigrateDataSavedSnapshotsToSrv");
  Post([this, info] { DoMigrateDataSavedSnapshotsToSrv(info); });
  HTH_EXIT("MigrateDataSavedSnapshotsToSrv");
}

void HeavyTaskHandler::MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) {
  HTH_ENTER("MoveFilesToExternalHdd");
  Post([this, info] { DoMoveFilesToExternalHdd(info); });
  HTH_EXIT("MoveFilesToExternalHdd");
}

// ---- Job bodies not built yet ----

void HeavyTaskHandler::DoRecoverFile(qv::FileInfo, qv::StreamInfo, std::shared_ptr<std::atomic<bool>> recovering) {
  HTH_ENTER("DoRecoverFile") << "queue_size_=" << queue_size_.load();
  HTH_NOT_BUILT("RecoverFile");
  if (recovering) recovering->store(false);
  JobDone("DoRecoverFile");
}

void HeavyTaskHandler::DoDeleteContentForInterval(std::string, std::string, uint64_t, uint64_t, qv::StreamQuality,
                                                  bool, bool, std::string, std::string,
                                                  std::function<void(bool)> done) {
  HTH_ENTER("DoDeleteContentForInterval") << "queue_size_=" << queue_size_.load();
  HTH_NOT_BUILT("DeleteContentForInterval");
  if (done) done(false);
  JobDone("DoDeleteContentForInterval");
}

void HeavyTaskHandler::DoRemoveSavedRecording(std::string, std::function<void(ErrorCode)> done) {
  HTH_ENTER("DoRemoveSavedRecording") << "queue_size_=" << queue_size_.load();
  HTH_NOT_BUILT("RemoveSavedRecording");
  if (done) done(kNoHeavyTaskHandler);
  JobDone("DoRemoveSavedRecording");
}

void HeavyTaskHandler::DoSetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings) {
  HTH_ENTER("DoSetupLostCamera") << "queue_size_=" << queue_size_.load();
  HTH_NOT_BUILT("SetupLostCamera");
  dispatcher_->SetupLostCameraDone(camera, kNoHeavyTaskHandler);
  JobDone("DoSetupLostCamera");
}

void HeavyTaskHandler::DoCleanupPool(std::string) {
  HTH_ENTER("DoCleanupPool");
  HTH_NOT_BUILT("CleanupPool");
  JobDone("DoCleanupPool");
}

void HeavyTaskHandler::DoPrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("DoPrepareFsDbSync");
  HTH_NOT_BUILT("PrepareFsDbSync");
  dispatcher_->PrepareFsDbSyncDone(qv::FileManager::kFailure);
  JobDone("DoPrepareFsDbSync");
  (void)info;
}

void HeavyTaskHandler::DoPerformFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("DoPerformFsDbSync");
  HTH_NOT_BUILT("PerformFsDbSync");
  info->threads.fetch_sub(1);
  dispatcher_->PerformFsDbSyncDone(qv::FileManager::kFailure);
  JobDone("DoPerformFsDbSync");
}

void HeavyTaskHandler::DoCleanTmpfs() {
  HTH_ENTER("DoCleanTmpfs");
  HTH_NOT_BUILT("CleanTmpfs");
  dispatcher_->CleanTmpfsDone();
  JobDone("DoCleanTmpfs");
}

void HeavyTaskHandler::DoRestoreSavedRec() {
  HTH_ENTER("DoRestoreSavedRec");
  HTH_NOT_BUILT("RestoreSavedRec");
  dispatcher_->RestoreSavedRecDone(kNoHeavyTaskHandler);
  JobDone("DoRestoreSavedRec");
}

void HeavyTaskHandler::DoCleanupPartitions() {
  HTH_ENTER("DoCleanupPartitions");
  HTH_NOT_BUILT("CleanupPartitions");
  dispatcher_->CleanupPartitionsDone(kNoHeavyTaskHandler);
  JobDone("DoCleanupPartitions");
}

void HeavyTaskHandler::DoGetInitialStreamStats() {
  HTH_ENTER("DoGetInitialStreamStats") << "queue_size_=" << queue_size_.load();
  HTH_NOT_BUILT("GetInitialStreamStats");
  dispatcher_->GetInitialStreamStatsDone(std::make_shared<std::vector<qv::StreamStats>>(), kNoHeavyTaskHandler);
  JobDone("DoGetInitialStreamStats");
}

void HeavyTaskHandler::DoMigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo*) {
  HTH_ENTER("DoMigrateDataSavedSnapshotsToSrv");
  HTH_NOT_BUILT("MigrateDataSavedSnapshotsToSrv");
  dispatcher_->MigrateDataSavedSnapshotsToSrvDone();
  JobDone("DoMigrateDataSavedSnapshotsToSrv");
}

}  // namespace qv::vdk
