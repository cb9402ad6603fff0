// The job methods of the heavy-task handler: each counts its job and posts
// the body, which runs on the handler's thread (the bodies live beside this
// file, grouped by what they work on).
#include <boost/asio/post.hpp>

#include <atomic>
#include <utility>

#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/requestdispatcherif.h"
#include "heavytaskhandler/heavytasklog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;

}  // namespace

// ---- Job methods ----

void HeavyTaskHandler::RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                                   std::shared_ptr<std::atomic<bool>> recovering) {
  HTH_ENTER("RecoverFile") << "queue_size_=" << queue_size_.load();
  // file and stream are references that may be gone when the body runs, so the closure keeps
  // copies. The recovering flag is different: the shared_ptr keeps the caller's own flag alive,
  // and both sides see the same value.
  Post([this, file, stream, recovering = std::move(recovering)] { DoRecoverFile(file, stream, recovering); });
  // The count read here may already be lower than after the post, because the handler's thread can
  // finish the job before this line runs.
  HTH_EXIT("RecoverFile") << "queue_size_=" << queue_size_.load();
}

// The strings taken by value are moved into the closure, and log_prefix, a const reference, is
// copied. Nothing is deleted on the caller's thread, and done is passed on to the body, so
// returning from this method says nothing about the outcome.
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
  // document_id is copied because the caller's string need not outlive this call. The ErrorCode
  // goes to done, not to a return value.
  Post([this, document_id, done = std::move(done)] { DoRemoveSavedRecording(document_id, done); });
  HTH_EXIT("RemoveSavedRecording") << "queue_size_=" << queue_size_.load();
}

// The closure shares ownership of the camera, so it stays alive until the job is gone even if the
// caller drops it. The settings are a private copy, fixed at the time of the call.
void HeavyTaskHandler::SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) {
  HTH_ENTER("SetupLostCamera") << "queue_size_=" << queue_size_.load();
  Post([this, camera = std::move(camera), settings = std::move(settings)] { DoSetupLostCamera(camera, settings); });
  HTH_EXIT("SetupLostCamera") << "queue_size_=" << queue_size_.load();
}

void HeavyTaskHandler::CleanupPool(const std::string& video_path) {
  HTH_ENTER("CleanupPool");
  // Post counts this job like the others, although the queue size is not logged here.
  Post([this, video_path] { DoCleanupPool(video_path); });
  HTH_EXIT("CleanupPool");
}

// info is a raw pointer and the closure does not own it. The record has to stay valid until the
// body has finished, not just until this method returns.
void HeavyTaskHandler::PrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  HTH_ENTER("PrepareFsDbSync");
  Post([this, info] { DoPrepareFsDbSync(info); });
  HTH_EXIT("PrepareFsDbSync");
}

// The same record may be handed to several handlers. Starting from 0, two calls bring threads to 2
// even if neither body has begun; counting inside the bodies would miss a pass still waiting in a
// queue. The record must outlive each of those passes.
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
  // Capturing this is enough for a job without arguments. The destructor joins the thread before
  // the members are destroyed, so a running body still finds them in place.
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

// The request is shared, not copied: a caller that keeps its pointer and changes the request after
// this call changes what the body will read. done receives its results by reference, so a callback
// that needs them later should copy them.
void HeavyTaskHandler::DeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                                       std::function<void(std::vector<bool>&, ErrorCode)> done) {
  HTH_ENTER("DeleteSnapshots");
  Post([this, request = std::move(request), done = std::move(done)] { DoDeleteSnapshots(request, done); });
  HTH_EXIT("DeleteSnapshots");
}

// Unlike the two removal jobs, this one gives done a shared_ptr to the results, so the callback
// can hold on to them after it returns without copying. The pointer is a separate argument from
// the ErrorCode and can be empty, so check it before use.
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
  // startup is captured by value, so the body sees the choice made at the call.
  Post([this, startup] { DoDefragmentSavedSnapshotFiles(startup); });
  HTH_EXIT("DefragmentSavedSnapshotFiles");
}

// As with the sync records, info is borrowed: the caller keeps the record alive until the body
// ends. No counter on the record is raised here, so queueing the job leaves no mark on it.
void HeavyTaskHandler::MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info) {
  HTH_ENTER("MigrateDataSavedSnapshotsToSrv");
  Post([this, info] { DoMigrateDataSavedSnapshotsToSrv(info); });
  HTH_EXIT("MigrateDataSavedSnapshotsToSrv");
}

void HeavyTaskHandler::MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) {
  HTH_ENTER("MoveFilesToExternalHdd");
  // Jobs on one handler run in the order posted, so a long move holds back whatever is queued
  // behind it, including a Ping.
  Post([this, info] { DoMoveFilesToExternalHdd(info); });
  HTH_EXIT("MoveFilesToExternalHdd");
}

}  // namespace qv::vdk
