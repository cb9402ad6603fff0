// The dispatcher as switchboard: file events of the file managers, work a
// file manager or an RPC wants done on a heavy-task thread, the
// housekeeper's jobs and their completions.
#include <chrono>
#include <utility>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "qvcommon/cameramacmap.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/housekeeper.h"
#include "vdk/requestdispatcher.h"
#include "snapshots/snapshots.h"
#include "vdk/requesthandler.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// The arrows mirror each other so that the first and last lines of a call can be paired in the
// log. A FAILED line that opens with kExit is the last line of its call; kPlain marks steps in
// between and some early returns.
constexpr const char* kEnter = "#-> RequestDispatcher::";
constexpr const char* kExit = "<-# RequestDispatcher::";
constexpr const char* kPlain = "RequestDispatcher::";

// For log text only: the jobs themselves are handed the raw millisecond values. The cast turns the
// unsigned timestamps used here into the signed count that is given to the formatter.
std::string Time(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }

// Whole milliseconds of a hand-over, on the system clock.
class HandOverTimer {
 public:
  // The cast cuts off fractions, so a call of 1999 microseconds is logged as 1ms and anything
  // shorter than a millisecond as 0ms. The system clock can be adjusted between the two readings,
  // so the figure suits a log line but not a deadline.
  int64_t Ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start_).count();
  }

 private:
  // The initialiser takes the start time when the object is constructed, so a timer has to be
  // declared before the work it measures.
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

}  // namespace

// ---- File events ----

void RequestDispatcher::OnFileCreated(const qv::FileInfoEx& row) {
  // Creation and append both end in RecordingChangedNotification with is_recycled set to false, so
  // observers cannot tell the two apart by that flag. Only a recycled file sets it to true.
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "OnFileCreated camera=" << escapeText(row.camera_id) << " start=" << row.start
                           << " end=" << row.end;
  RecordingChangedNotification(row.camera_id, row.type, row.channel, static_cast<uint64_t>(row.start),
                               static_cast<uint64_t>(row.end), row, false);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "OnFileCreated OK.";
}

// With trace_ off an append leaves no line from the dispatcher at all, because
// RecordingChangedNotification ties its own lines to the same flag.
void RequestDispatcher::OnFileAppended(const qv::FileInfoEx& row) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "OnFileAppended Camera: " << escapeText(row.camera_id)
                             << " path=" << row.path << " start=" << Time(static_cast<uint64_t>(row.start))
                             << " end=" << Time(static_cast<uint64_t>(row.end));
  }
  RecordingChangedNotification(row.camera_id, row.type, row.channel, static_cast<uint64_t>(row.start),
                               static_cast<uint64_t>(row.end), row, false);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "OnFileAppended";
  }
}

// The request handler is told first and the observers second. Both early returns come before that,
// so a file without a camera id or without a handler produces no notification.
void RequestDispatcher::OnFileRecycled(const qv::FileInfoEx& row) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "OnFileRecycled Camera: " << escapeText(row.mac);
  // A file can outlive the camera it belonged to and then carries only a mac. There is no id to
  // look a handler up by, so this counts as a normal end and is logged at debug level, not as an
  // error.
  if (row.camera_id.empty()) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kPlain << "OnFileRecycled Deleted content for " << escapeText(row.mac);
    return;
  }
  auto handler = GetRequestHandler(row.camera_id, false);
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "OnFileRecycled FAILED! Could not get request handler for camera_id="
                              << escapeText(row.camera_id) << " mac=" << escapeText(row.mac);
    return;
  }
  // This goes before the notification so that an observer which reacts to the change by asking
  // about the camera meets a handler that has already been told of the recycling.
  handler->RecycleFileDone(row);
  RecordingChangedNotification(row.camera_id, row.type, row.channel, static_cast<uint64_t>(row.start),
                               static_cast<uint64_t>(row.end), row, true);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "OnFileRecycled";
}

// Only the request handler hears of a deleted interval; nothing is sent to the observers from
// here. The bounds travel as separate arguments because row carries the start and end of its own.
void RequestDispatcher::OnFileContentIntervalDeleted(const qv::FileInfoEx& row, uint64_t start, uint64_t end) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "OnFileContentIntervalDeleted Camera: " << escapeText(row.camera_id)
                             << " mac=" << escapeText(row.mac);
  }
  if (auto handler = GetRequestHandler(row.camera_id, false)) {
    handler->ContentIntervalDeleted(row, start, end);
    return;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit
                            << "OnFileContentIntervalDeleted FAILED! Could not get request handler for camera_id="
                            << escapeText(row.camera_id);
}

// Reports the end of a deletion to the camera's request handler. A lost camera, known only by its
// mac, ends quietly, while a camera id that has no handler is logged as an error. Neither case
// notifies anyone else.
void RequestDispatcher::OnContentDeletionDone(const std::string& camera_id, const std::string& mac,
                                              qv::StreamQuality quality, uint64_t start, uint64_t end) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "OnContentDeletionDone Camera: " << escapeText(camera_id)
                           << " mac=" << escapeText(mac) << " del=[" << Time(start) << ", " << Time(end) << "]";
  if (camera_id.empty()) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kPlain << "OnContentDeletionDone Deleted content for lost camera "
                              << escapeText(mac);
    return;
  }
  if (auto handler = GetRequestHandler(camera_id, false)) {
    // The handler receives the quality as a plain number, so renumbering the StreamQuality values
    // would change what it sees.
    handler->DeleteContentDone(camera_id, static_cast<int32_t>(quality), start, end);
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "OnContentDeletionDone";
    return;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "OnContentDeletionDone FAILED! Could not get request handler for camera: "
                            << escapeText(camera_id);
}

// The argument is ignored, so the space check is not tied to the place that ran out of room.
// Without a housekeeper the event ends here.
void RequestDispatcher::OnAllocationOutOfSpace(const std::string&) {
  // The file manager has logged the refusal; the housekeeper logs the check.
  if (auto housekeeper = housekeeper_) housekeeper->RequestSpaceCheck();
}

// ---- FileManager::HeavyTaskIf ----

void RequestDispatcher::RecycleFile(const qv::FileInfoEx& row) {
  // The escaped copies exist for the log lines. The deletion below must get the raw ids from row,
  // since an id altered by escaping might no longer match the stored one.
  const std::string camera_id = escapeText(row.camera_id);
  const std::string mac = escapeText(row.mac);
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RecycleFile camera=" << camera_id << " mac=" << mac << " start=" << row.start
                           << " end=" << row.end;
  // Two outcomes only: HQ stays HQ, and any other channel is treated as UQ.
  const qv::StreamQuality quality =
      row.channel == qv::StreamChannel::HQ ? qv::StreamQuality::HQ : qv::StreamQuality::UQ;
  // The interval starts at 0, not at row.start: for a file with start=5000 and end=9000 the
  // request covers 0 to 9000, with file_id naming the file. The job is marked as not manual, asks
  // for no zero filling and passes no callback, which is one reason why the callee tests the
  // callback before it calls it.
  DeleteContentForInterval(row.camera_id, row.mac, 0, static_cast<uint64_t>(row.end), quality, false, false,
                           row.file_id, nullptr);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecycleFile OK. camera=" << camera_id << " mac=" << mac
                           << " start=" << row.start << " end=" << row.end;
}

// The method returns nothing, so a missing heavy-task handler shows up in the log but not at the
// caller.
void RequestDispatcher::CleanupPool(const std::string& volume) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "CleanupPool";
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "CleanupPool FAILED! Could not get hth handler";
    return;
  }
  hth->CleanupPool(volume);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "CleanupPool";
}

// ---- Content deletion and the RPC jobs ----

void RequestDispatcher::DeleteContentForInterval(const std::string& camera_id, const std::string& mac, uint64_t start,
                                                 uint64_t end, qv::StreamQuality quality, bool fill_with_zeroes,
                                                 bool manual, const std::string& file_id,
                                                 std::function<void(bool)> callback) {
  // Recycling and DeleteRecording both come through here. The two refusals below answer
  // callback(false) directly, on the caller's thread and before the method returns, so a caller
  // must not hold a lock that its own callback needs.
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DeleteContentForInterval camera=" << escapeText(camera_id)
                           << " start=" << Time(start) << " end=" << Time(end)
                           << " quality=" << static_cast<int>(quality) << " fill_with_zeroes=" << fill_with_zeroes
                           << " manual=" << manual << " file_id=" << escapeText(file_id);
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "DeleteContentForInterval FAILED! Could not get hth handler";
    if (callback) callback(false);
    return;
  }
  // One of the two ids is enough. An empty camera_id with a mac is the lost-camera case and goes
  // ahead; with both empty there is nothing that says whose content to delete.
  if (camera_id.empty() && mac.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "FAILED! camera_id and mac are empty";
    if (callback) callback(false);
    return;
  }
  // The callback is moved away here, so nothing after this line may call it. From now on the
  // answer is up to the heavy-task handler.
  hth->DeleteContentForInterval(camera_id, mac, start, end, quality, fill_with_zeroes, manual, file_id, mac,
                                std::move(callback));
  // This check comes after the job has been handed over. A missing request handler therefore only
  // adds an error line: the deletion is not withdrawn, and the callback is not answered from here.
  if (!camera_id.empty()) {
    if (!GetRequestHandler(camera_id, false)) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit
                                << "DeleteContentForInterval FAILED! Could not get request handler for camera: "
                                << escapeText(camera_id);
    }
  } else {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kPlain << "DeleteContentForInterval Deleted content for lost camera mac="
                              << escapeText(mac);
  }
}

// The manual counterpart of RecycleFile: it passes manual=true, takes both ends of the interval
// and the zero filling from the request, and leaves file_id empty because a time range is meant
// and not one particular file.
void RequestDispatcher::DeleteRecording(std::shared_ptr<DeleteRecordingRequest> request,
                                        std::function<void(bool)> callback) {
  const std::string camera_id = escapeText(request->camera_id());
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DeleteRecording " << camera_id << " " << request->start_timestamp_wc() << " "
                           << request->end_timestamp_wc();
  // The state is checked before the mac lookup, so a request that arrives while not recording is
  // answered with false and touches nothing else.
  if (!IsRecordingState()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain
                                << "DeleteRecording Not recording! Ignoring DeleteRecordingRequest for camera: "
                                << camera_id;
    if (callback) callback(false);
    return;
  }
  // An empty mac does not end the request. DeleteContentForInterval refuses only when the camera
  // id is empty too, so with a valid id the job is still handed over.
  const std::string mac = qv::CameraMacMap::GetInstance().GetMac(request->camera_id());
  if (mac.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DeleteRecording FAILED! mac is empty!!!";
  }
  // The request's quality is not consulted: UQ is passed for each manual deletion. The callback
  // moves along, so the refusals inside the callee answer this caller as well.
  DeleteContentForInterval(request->camera_id(), mac, request->start_timestamp_wc(), request->end_timestamp_wc(),
                           qv::StreamQuality::UQ, request->fill_with_zeroes(), true, std::string(),
                           std::move(callback));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DeleteRecording " << camera_id << " " << request->start_timestamp_wc() << " "
                           << request->end_timestamp_wc();
}

// Both refusals answer with kNotRecording, so here the code alone does not tell a service that is
// not recording from a missing heavy-task handler. The snapshot methods below use a separate code
// for the second case.
void RequestDispatcher::RemoveSavedRecording(std::shared_ptr<RemoveSavedRecordingRequest> request,
                                             std::function<void(ErrorCode)> callback) {
  const std::string document_id = escapeText(request->document_id());
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RemoveSavedRecording document_id=" << document_id;
  if (!IsRecordingState()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain
                                << "RemoveSavedRecording Not recording! Ignoring RemoveSavedRecordingRequest for "
                                   "document_id: "
                                << document_id;
    if (callback) callback(kNotRecording);
    return;
  }
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "RemoveSavedRecording FAILED! Could not get hth handler";
    if (callback) callback(kNotRecording);
    return;
  }
  // The raw document id goes to the job, while the escaped copy above is only for the log. The
  // exit line that follows means that the call returned and says nothing about the outcome, which
  // travels through the callback.
  hth->RemoveSavedRecording(request->document_id(), std::move(callback));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RemoveSavedRecording";
}

void RequestDispatcher::DeleteSnapshots(std::shared_ptr<DeleteSnapshotsRequest> request,
                                        std::function<void(std::vector<bool>&, ErrorCode)> callback) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DeleteSnapshots";
  // The callback takes its vector by non-const reference, which a temporary cannot bind to, so the
  // refusals need this named empty vector. It holds no per-snapshot results, so callers must look
  // at the error code before they index into it.
  std::vector<bool> none;
  if (!IsRecordingState()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "DeleteSnapshots Not recording! Ignoring DeleteSnapshotsRequest";
    if (callback) callback(none, kNotRecording);
    return;
  }
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_WARNING) << " Could not find heavy task handler";
    if (callback) callback(none, kNoHeavyTaskHandler);
    return;
  }
  // Request and callback are both moved, so neither may be used after this line.
  hth->DeleteSnapshots(std::move(request), std::move(callback));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DeleteSnapshots";
}

// Follows the same steps as DeleteSnapshots: recording state first, then the heavy-task handler,
// then the hand-over. The callback's result type differs, and with it the form of a refusal.
void RequestDispatcher::AddSavedSnapshots(std::shared_ptr<AddSavedSnapshotsRequest> request,
                                          std::function<void(std::shared_ptr<std::vector<bool>>, ErrorCode)> callback) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "AddSavedSnapshots";
  if (!IsRecordingState()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "AddSavedSnapshots Not recording! Ignoring AddSavedSnapshotsRequest";
    // A refusal passes a null pointer in place of a result vector, here and below, so the callback
    // has to check the error code or the pointer before it dereferences.
    if (callback) callback(nullptr, kNotRecording);
    return;
  }
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Could not find heavy task handler";
    if (callback) callback(nullptr, kNoHeavyTaskHandler);
    return;
  }
  hth->AddSavedSnapshots(std::move(request), std::move(callback));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "AddSavedSnapshots";
}

void RequestDispatcher::RemoveSavedSnapshots(std::shared_ptr<RemoveSavedSnapshotsRequest> request,
                                             std::function<void(const std::vector<bool>&, ErrorCode)> callback) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RemoveSavedSnapshots";
  // This callback takes a const reference, so the empty vector can be const. A refusal thus gives
  // an empty vector, not the null pointer that AddSavedSnapshots uses.
  const std::vector<bool> none;
  if (!IsRecordingState()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RemoveSavedSnapshots Not recording! Ignoring RemoveSavedSnapshots";
    if (callback) callback(none, kNotRecording);
    return;
  }
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Could not find heavy task handler";
    if (callback) callback(none, kNoHeavyTaskHandler);
    return;
  }
  hth->RemoveSavedSnapshots(std::move(request), std::move(callback));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RemoveSavedSnapshots";
}

// ---- Heavy-task forwards ----

#define VDK_FORWARD_TO_HTH(Method, timed, ...)                                                        \
  do {                                                                                                \
    HandOverTimer timer;                                                                              \
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << #Method;                                                    \
    auto hth = GetHeavyTaskHandler();                                                                 \
    if (!hth) {                                                                                       \
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit << #Method " FAILED! Could not get hth handler";             \
      return;                                                                                         \
    }                                                                                                 \
    hth->Method(__VA_ARGS__);                                                                         \
    if (timed) {                                                                                      \
      KWEL_LOG(LOG_LEVEL_INFO) << kExit << #Method " done in " << timer.Ms() << "ms";                 \
    } else {                                                                                          \
      KWEL_LOG(LOG_LEVEL_INFO) << kExit << #Method;                                                   \
    }                                                                                                 \
  } while (false)

// The methods from here to MigrateDataSavedSnapshotsToSrv consist of the macro above. It builds
// the log text and the call from the same name, so the dispatcher's method and the heavy-task
// handler's method must be named alike. Its return leaves the enclosing method, so without a
// handler the job ends with an error line. The info pointer is passed through as it is, neither
// copied nor freed here.
void RequestDispatcher::PrepareFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  VDK_FORWARD_TO_HTH(PrepareFsDbSync, true, info);
}
// Like the other jobs of this group, it has a counterpart ending in Done further down, through
// which the completion goes to the housekeeper. That is why the method itself returns no result.
void RequestDispatcher::PerformFsDbSync(qv::FileManager::FsDbSyncInfo* info) {
  VDK_FORWARD_TO_HTH(PerformFsDbSync, true, info);
}
// With the second macro argument true, the exit line carries the time since entry, which covers
// both the lookup of the handler and the call to it.
void RequestDispatcher::CleanTmpfs() { VDK_FORWARD_TO_HTH(CleanTmpfs, true); }
void RequestDispatcher::RestoreSavedRec() { VDK_FORWARD_TO_HTH(RestoreSavedRec, true); }
void RequestDispatcher::CleanupPartitions() { VDK_FORWARD_TO_HTH(CleanupPartitions, true); }
// With false the exit line carries no duration, although the timer is constructed in either case.
void RequestDispatcher::GetInitialStreamStats() { VDK_FORWARD_TO_HTH(GetInitialStreamStats, false); }
void RequestDispatcher::DefragmentSavedSnapshotFiles(bool startup) {
  VDK_FORWARD_TO_HTH(DefragmentSavedSnapshotFiles, false, startup);
}
void RequestDispatcher::MoveFilesToExternalHdd(qv::FileManager::MigrationInfo* info) {
  VDK_FORWARD_TO_HTH(MoveFilesToExternalHdd, false, info);
}
void RequestDispatcher::MigrateDataSavedSnapshotsToSrv(qv::FileManager::MigrationInfo* info) {
  VDK_FORWARD_TO_HTH(MigrateDataSavedSnapshotsToSrv, false, info);
}

#undef VDK_FORWARD_TO_HTH

// The settings arrive by value, so they can be moved on without a further copy. They must be
// logged before that move, as their content cannot be relied on afterwards.
void RequestDispatcher::SetupLostCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings) {
  // The camera pointer may be null at this point: the log then shows an empty id where a plain
  // camera->id would dereference null. The pointer itself is forwarded without a check.
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SetupLostCamera Camera: " << escapeText(camera ? camera->id : std::string())
                           << " " << settings.pre_padding_secs << ", " << settings.retention_duration << ", "
                           << settings.retention_duration_lq;
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "SetupLostCamera FAILED! Could not get hth handler";
    return;
  }
  hth->SetupLostCamera(std::move(camera), std::move(settings));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SetupLostCamera";
}

// The first half of a liveness check. The answer comes back through HthPong, which passes it to
// the housekeeper; without a heavy-task handler no ping goes out, and the caller learns of that
// only from the log.
void RequestDispatcher::HeavyTaskHandlerPing() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "HeavyTaskHandlerPing";
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "HeavyTaskHandlerPing FAILED! No HTH available";
    return;
  }
  hth->Ping();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "HeavyTaskHandlerPing";
}

// The shared flag tells others that a recovery is running, and whoever ends the recovery has to
// clear it. If no heavy-task handler takes the job, that duty falls to this method; a null flag is
// accepted and skipped.
void RequestDispatcher::RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                                    std::shared_ptr<std::atomic<bool>> recovery_ongoing) {
  HandOverTimer timer;
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RecoverFile file=" << file.file_id << " path=" << file.path;
  auto hth = GetHeavyTaskHandler();
  if (!hth) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "RecoverFile FAILED! Could not get hth handler";
    // Nobody will end the recovery: let the stream append again.
    if (recovery_ongoing) recovery_ongoing->store(false, std::memory_order_release);
    return;
  }
  // The duty to clear the flag goes with the job. Clearing it here as well would let the stream
  // append to a file that may still be under recovery.
  hth->RecoverFile(file, stream, std::move(recovery_ongoing));
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecoverFile file=" << file.file_id << " path=" << file.path << " done in "
                           << timer.Ms() << "ms";
}

// ---- Completions to the housekeeper ----

#define VDK_FORWARD_TO_HK(Method, ...)                           \
  do {                                                           \
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << #Method;               \
    if (auto housekeeper = housekeeper_) housekeeper->Method(__VA_ARGS__); \
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << #Method;                \
  } while (false)

// The completions use the macro above, which copies housekeeper_ into a local so that the test and
// the call use the same pointer. Without a housekeeper the completion is dropped, yet the enter
// and exit lines still appear, so they do not prove delivery.
void RequestDispatcher::PrepareFsDbSyncDone(qv::FileManager::ErrorCode code) {
  VDK_FORWARD_TO_HK(PrepareFsDbSyncDone, code);
}
void RequestDispatcher::PerformFsDbSyncDone(qv::FileManager::ErrorCode code) {
  VDK_FORWARD_TO_HK(PerformFsDbSyncDone, code);
}
void RequestDispatcher::CleanTmpfsDone() { VDK_FORWARD_TO_HK(CleanTmpfsDone); }
void RequestDispatcher::RestoreSavedRecDone(ErrorCode code) { VDK_FORWARD_TO_HK(RestoreSavedRecDone, code); }
void RequestDispatcher::CleanupPartitionsDone(ErrorCode code) { VDK_FORWARD_TO_HK(CleanupPartitionsDone, code); }
// The vector is shared and not copied. The move is evaluated only when a housekeeper is there to
// take it, since it sits in the call's argument list behind the macro's test.
void RequestDispatcher::GetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>> stats,
                                                  ErrorCode code) {
  VDK_FORWARD_TO_HK(GetInitialStreamStatsDone, std::move(stats), code);
}
void RequestDispatcher::DefragmentSavedSnapshotFilesDone() { VDK_FORWARD_TO_HK(DefragmentSavedSnapshotFilesDone); }
void RequestDispatcher::MoveFilesToExternalHddDone() { VDK_FORWARD_TO_HK(MoveFilesToExternalHddDone); }
void RequestDispatcher::MigrateDataSavedSnapshotsToSrvDone() {
  VDK_FORWARD_TO_HK(MigrateDataSavedSnapshotsToSrvDone);
}
void RequestDispatcher::SetupLostCameraDone(std::shared_ptr<qv::Camera> camera, ErrorCode code) {
  VDK_FORWARD_TO_HK(SetupLostCameraDone, std::move(camera), code);
}
// Not the completion of a job, but it takes the same route: a notice for the housekeeper that is
// dropped when there is none.
void RequestDispatcher::UpdateSettings() { VDK_FORWARD_TO_HK(UpdateSettings); }

#undef VDK_FORWARD_TO_HK

// The callback is moved only in the branch that has a housekeeper, so the other branch still holds
// it and can answer. Unlike the completions above, a missing housekeeper is thus reported to the
// caller.
void RequestDispatcher::StartMigration(std::function<void(bool)> callback) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "StartMigration";
  if (auto housekeeper = housekeeper_) {
    housekeeper->StartMigration(std::move(callback));
  } else if (callback) {
    callback(false);  // no housekeeper, no migration
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "StartMigration";
}

// The second half of HeavyTaskHandlerPing. The fixed marker in the log line makes the answers easy
// to search for, and it is written even when there is no housekeeper to pass the pong to.
void RequestDispatcher::HthPong() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "HthPong HTH_PONG_RECEIVED";
  if (auto housekeeper = housekeeper_) housekeeper->OnHthPong();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "HthPong";
}

// ---- Forwards to the snapshot service ----

void RequestDispatcher::GenerateSnapshots(const std::vector<std::shared_ptr<GenerateSnapshotTask>>& tasks) {
  // Snapshot generation and resizing go straight to the snapshot service. They depend neither on
  // the recording state nor on a heavy-task handler, in contrast to deleting or saving snapshots
  // above.
  Snapshots::GetInstance().GenerateSnapshots(tasks);
}

// Same route as GenerateSnapshots, with enter and exit lines only while trace_ is on.
void RequestDispatcher::ResizeSnapshots(const std::vector<std::shared_ptr<ResizeSnapshotTask>>& tasks) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "ResizeSnapshots";
  }
  Snapshots::GetInstance().ResizeSnapshots(tasks);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "ResizeSnapshots";
  }
}

}  // namespace qv::vdk
