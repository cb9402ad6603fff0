// The heavy-task handler's jobs on recordings: recovery of a damaged
// container file, deletion of a content interval, removal of a saved
// recording, the set-up of a returning (lost) camera and the pool clean-up.
// They run on "hth_<n>" with the thread's own database handle and file
// manager; each delivers its one completion, then stops counting.
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/cameramacmap.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "qvcommon/typeutils.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcherif.h"
#include "heavytaskhandler/heavytasklog.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_CATEGORY_STARTUP;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

std::string Time(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }

// Copies the storage manager's paths into a std::list, the form in which both database calls below
// are given them.
std::list<std::string> VideoPaths() {
  const auto paths = StorageManager::GetInstance()->GetVideoPaths();
  return std::list<std::string>(paths.begin(), paths.end());
}

}  // namespace

// Recovers one file, commits, and only then clears the shared flag. The clearing store has release
// order, so a thread that reads false with acquire order also sees everything done here before it.
// The flag pointer may be null, in which case nobody is told but JobDone.
void HeavyTaskHandler::DoRecoverFile(qv::FileInfo file, qv::StreamInfo stream,
                                     std::shared_ptr<std::atomic<bool>> recovering) {
  HTH_ENTER("DoRecoverFile") << "queue_size_=" << queue_size_.load();
  const std::string& prefix = stream.key;
  HTH_LOG(LOG_LEVEL_INFO, "DoRecoverFile") << prefix << " file_id=" << file.file_id << " path=" << file.path
                                           << " queue_size_=" << queue_size_.load();
  // The target takes its path, id and size from the file, and its camera, channel and type from
  // the stream the file belongs to.
  qv::FileInfoEx target;
  target.path = file.path;
  target.file_id = file.file_id;
  target.size = file.size;
  target.camera_id = stream.camera_id;
  target.mac = stream.mac;
  target.channel = stream.channel;
  target.type = stream.type;
  // Its failures are the file manager's to log; the stream may ask again.
  file_manager_->RecoverFile(target);
  db_->Commit();
  HTH_LOG(LOG_LEVEL_INFO, "DoRecoverFile") << prefix << " Recovery done! file_id=" << file.file_id
                                           << " path=" << file.path << " queue_size_=" << queue_size_.load();
  if (recovering) recovering->store(false, std::memory_order_release);
  JobDone("DoRecoverFile");
}

// Deletes the interval through the file manager and hands the plain success value to done. The raw
// camera_id goes to the file manager, while the log lines use shown_id, the escaped copy.
void HeavyTaskHandler::DoDeleteContentForInterval(std::string camera_id, std::string mac, uint64_t start,
                                                  uint64_t end, qv::StreamQuality quality, bool fill_with_zeroes,
                                                  bool manual, std::string file_id, std::string log_prefix,
                                                  std::function<void(bool)> done) {
  // A DeleteRecording brings the client's camera id here, whether or not
  // such a camera exists.
  const std::string shown_id = escapeText(camera_id);
  HTH_ENTER("DoDeleteContentForInterval") << log_prefix << " camera_id=" << shown_id << " start=" << Time(start)
                                          << " end=" << Time(end) << " queue_size_=" << queue_size_.load();
  const auto started = std::chrono::system_clock::now();
  HTH_LOG(LOG_LEVEL_INFO, "DoDeleteContentForInterval")
      << log_prefix << " interval=[" << Time(start) << ", " << Time(end) << "] "
      << " quality=" << static_cast<int>(quality) << " zero=" << fill_with_zeroes
      << " queue_size_=" << queue_size_.load();
  const bool ok = file_manager_->DeleteContent(camera_id, mac, start, end, quality, fill_with_zeroes, manual,
                                               file_id, log_prefix);
  // A failure is logged here with its parameters because done receives only false, without a
  // reason.
  if (!ok) {
    HTH_LOG(LOG_LEVEL_ERROR, "DoDeleteContentForInterval")
        << log_prefix << " FAILED! Could not delete content for interval, camera_id=" << shown_id
        << " start=" << Time(start) << " end=" << Time(end) << " quality=" << static_cast<int>(quality)
        << " zero=" << fill_with_zeroes << " manual=" << manual;
  }
  if (done) done(ok);
  // The count is lowered directly, where the other jobs here end with JobDone. It drops after done
  // has run, so the job still counts while its completion executes, and before the exit line,
  // which therefore prints the lowered value.
  queue_size_.fetch_sub(1);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started).count();
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# HeavyTaskHandler::DoDeleteContentForInterval " << log_prefix
                            << " Execution time: " << elapsed << " ms, queue_size_=" << queue_size_.load()
                            << " camera_id=" << shown_id << " start=" << Time(start) << " end=" << Time(end)
                            << " quality=" << static_cast<int>(quality) << " zero=" << fill_with_zeroes
                            << " manual=" << manual << " ret=" << ok;
}

// Removes a saved recording along one of two routes. With a known camera the file manager does the
// work; without one the database does it alone. Either way done gets kOk or kNotRecording, so the
// caller cannot tell one kind of failure from another.
void HeavyTaskHandler::DoRemoveSavedRecording(std::string document_id, std::function<void(ErrorCode)> done) {
  HTH_ENTER("DoRemoveSavedRecording") << "queue_size_=" << queue_size_.load()
                                      << " document_id=" << escapeText(document_id);
  const int64_t started = GetTimeMillis();
  std::string camera_id;
  // The lookup's transaction is ended on both outcomes before the removal starts. The route is
  // then chosen by camera_id being empty, not by this return value, so a failed lookup that leaves
  // it empty takes the database route.
  if (db_->QueryCameraIdByDocument(document_id, camera_id)) {
    db_->Commit();
  } else {
    db_->Abort();
  }
  std::list<qv::StreamVolumeSize> changes;
  bool result = false;
  if (!camera_id.empty()) {
    result = file_manager_->RemoveSavedRecording(document_id, camera_id, changes,
                                                 CameraMacMap::GetInstance().GetMac(camera_id));
  } else {
    // No camera owns it (any more): the database unlinks it and unlocks the
    // files nothing else keeps.
    result = db_->RemoveSavedRecording(document_id, changes, VideoPaths());
    if (result) {
      db_->Commit();
      // On this route the list of changes only feeds the warning: there is no camera whose
      // statistics could be updated with it.
      if (!changes.empty()) {
        HTH_LOG(LOG_LEVEL_WARNING, "DoRemoveSavedRecording")
            << "Unlocked files during cleanup of document_id=" << escapeText(document_id)
            << " num_files=" << changes.size();
      }
    } else {
      db_->Abort();
    }
  }
  if (result) {
    // The statistics are passed on before done runs, so a caller that reacts to kOk does so after
    // the dispatcher has been given the new sizes.
    if (!camera_id.empty()) dispatcher_->UpdateSavedRecordingStats(camera_id, changes);
    if (done) done(kOk);
  } else if (done) {
    done(kNotRecording);
  }
  HTH_LOG(LOG_LEVEL_INFO, "DoRemoveSavedRecording")
      << "Execution time: " << GetTimeMillis() - started << " ms" << " result=" << result;
  JobDone("DoRemoveSavedRecording");
}

// Moves the stored data of a returning camera to its new id, reads the stream statistics under
// that id and has the dispatcher set the camera up with them. Each way out calls
// SetupLostCameraDone once and then JobDone; a new early return must do both, or the dispatcher
// would not hear of the outcome.
void HeavyTaskHandler::DoSetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) {
  HTH_ENTER("DoSetupLostCamera") << "queue_size_=" << queue_size_.load();
  // Even a null camera is answered. The null pointer is passed on, so the receiver has to test it
  // before use. All three failures in this job share the code kNoHeavyTaskHandler.
  if (!camera) {
    dispatcher_->SetupLostCameraDone(camera, kNoHeavyTaskHandler);
    JobDone("DoSetupLostCamera");
    return;
  }
  HTH_LOG_STARTUP(LOG_LEVEL_INFO, "DoSetupLostCamera")
      << "Lost camera " << camera->mac << " is back, updating camera_id to " << camera->id;
  // Looks up by MAC, which stays the same when the camera returns under another id. This must come
  // before the statistics query, which selects by camera->id.
  DbError error = db_->UpdateCameraId(camera->mac, camera->id);
  if (error != DbError::SUCCESS) {
    HTH_LOG_STARTUP(LOG_LEVEL_WARNING, "DoSetupLostCamera")
        << "FAILED! Could not update camera with mac=" << camera->mac << " to camera_id=" << camera->id
        << ", error:" << qv::Db::ErrorToString(error);
    db_->Commit();
    dispatcher_->SetupLostCameraDone(camera, kNoHeavyTaskHandler);
    JobDone("DoSetupLostCamera");
    return;
  }
  db_->Commit();
  std::list<qv::StreamStats> stats;
  error = db_->QueryStreamStats(stats, RecordingService::GetInstance()->GetTzrFileSize(), VideoPaths(), camera->id,
                                "");
  // The new id has already been committed at this point, so a failure here leaves the id change in
  // place and skips only the set-up.
  if (error != DbError::SUCCESS) {
    HTH_LOG(LOG_LEVEL_WARNING, "DoSetupLostCamera")
        << "Failed to read stream size stats," << " queue_size_=" << queue_size_.load();
    db_->Commit();
    dispatcher_->SetupLostCameraDone(camera, kNoHeavyTaskHandler);
    JobDone("DoSetupLostCamera");
    return;
  }
  // This loop only writes log lines; the rows reach SetupCamera unchanged.
  for (const auto& row : stats) {
    const std::string stream = formatString("[%s-%u-%c]", camera->mac.c_str(), static_cast<unsigned>(row.channel),
                                            qv::StreamTypeToLetter(row.type));
    const uint64_t duration = row.end - row.start;
    // With one volume or none a single line is enough. The empty case is tested before begin() is
    // dereferenced, and then gives an empty suffix.
    if (row.volumes.size() < 2) {
      const std::string suffix = row.volumes.empty() ? std::string() : "v=" + VolumeName(row.volumes.begin()->first);
      LogStats(row.camera_id, stream, suffix, row.size, row.locked_size, row.start, row.end, duration);
    } else {
      LogStatsByVolume(row.camera_id, stream, row, duration);
    }
  }
  // The set-up comes before the completion with kOk, so the dispatcher gets the camera and its
  // statistics before it hears that the job succeeded.
  dispatcher_->SetupCamera(camera, settings, stats);
  db_->Commit();
  dispatcher_->SetupLostCameraDone(camera, kOk);
  JobDone("DoSetupLostCamera");
}

// This job has no callback and no result: after the clean-up, JobDone is the only thing that
// follows.
void HeavyTaskHandler::DoCleanupPool(std::string video_path) {
  HTH_ENTER("DoCleanupPool");
  file_manager_->CleanupPool(video_path);
  JobDone("DoCleanupPool");
}

}  // namespace qv::vdk
