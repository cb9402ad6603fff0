/*
 * Routes recording requests to a pool of request handlers, pinning each camera id to one handler,
 * and picks heavy task handlers by idleness and then by turn. SetupCamera makes the pin; chunks,
 * events, saved recordings and live streams look it up, while snapshots are matched by MAC
 * address. A chunk is checked, given a queue place and a marker on disk, and only then posted;
 * after a restart the markers are read back to queue what was accepted. mutex_ guards the camera
 * map and the handler lookups. The order of life is Create, Start, Stop, Join, Destroy.
 */
#include "vdk/requestdispatcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "qvcommon/db/recordingfilepath.h"
#include "qvcommon/filemanager.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requesthandler.h"
#include "vdk/segment.h"
#include "vdk/snapshottasks.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr const char* kEnter = "#-> RequestDispatcher::";
constexpr const char* kExit = "<-# RequestDispatcher::";
constexpr const char* kPlain = "RequestDispatcher::";
constexpr const char* kLookup = "\tRequestDispatcher::";

// These texts go into result.reason. RecordChunk also compares the reason with kInvalidStreamName
// to decide whether its log line shows the stream name or the path.
constexpr const char* kInvalidChannel = "invalid channel";
constexpr const char* kUnknownVideoCodec = "unknown video codec";
constexpr const char* kInvalidTimestamps = "invalid timestamps";
constexpr const char* kInvalidChunkPath = "invalid chunk path";
constexpr const char* kInvalidStreamName = "invalid stream name";
constexpr const char* kChunkNotFound = "chunk file not found";
constexpr const char* kNotRecordingYet = "not recording yet";
constexpr const char* kNoRoomForMarker = "no room for the accepted marker";
constexpr const char* kMarkerNotWritten = "accepted marker not written";

std::unique_ptr<RequestDispatcher> g_instance;
// The flag stays spent after Destroy, so the instance has one life per process: a later Create
// does nothing.
std::once_flag g_create_once;

// A chunk file name as the stream receiver makes it: one path component,
// and none that a marker takes or that leaves no room for one.
bool IsChunkName(const std::string& name) {
  // "." and ".." have no slash and no control character, so the loop below would let them through
  // although they name directories.
  if (name.empty() || !TmpfsManager::IsMarkableChunkName(name) || name == "." || name == "..") return false;
  // Unsigned, because where char is signed a byte of 0x80 or above would be negative and count as
  // less than 0x20. As it is, UTF-8 names pass and only control characters, DEL and the slash are
  // refused.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

void RequestDispatcher::Create() {
  std::call_once(g_create_once, [] { g_instance = std::make_unique<RequestDispatcher>(); });
}

// Aborts when there is no instance, so it is for callers that run between Create and Destroy.
// FindInstance is the lookup for those that can cope with null.
RequestDispatcher* RequestDispatcher::GetInstance() {
  if (!g_instance) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "GetInstance FAILED! RequestDispatcher not created. Call Create() first.";
    std::abort();
  }
  return g_instance.get();
}

RequestDispatcher* RequestDispatcher::FindInstance() { return g_instance.get(); }

// The pools were given a raw pointer to this object and the destructor only calls Stop, so Join
// belongs before Destroy.
void RequestDispatcher::Destroy() {
  if (!g_instance) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "Destroy FAILED! RequestDispatcher not created";
    return;
  }
  g_instance.reset();
}

// The trace flags are read through TraceConfig's instance pointer, so that instance must exist
// before Create is called.
RequestDispatcher::RequestDispatcher()
    : trace_(TraceConfig::GetInstance()->trace_request_dispatcher),
      trace_stats_(TraceConfig::GetInstance()->trace_camera_stats_update),
      trace_lost_(TraceConfig::GetInstance()->trace_lost_recordings_update),
      handler_waits_(std::make_shared<qv::ConnectionWaitStats>()) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RequestDispatcher";
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RequestDispatcher";
}

RequestDispatcher::~RequestDispatcher() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "~RequestDispatcher";
  Stop();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "~RequestDispatcher";
}

// The pool sizes come from RecordingService, which must therefore exist and know its handler
// counts by now.
void RequestDispatcher::Start() {
  auto service = RecordingService::GetInstance();
  StartPools(service->GetNumReqHandlers(), service->GetNumHthHandlers());
}

// A count of zero leaves that pool empty, and lookups in it then return null.
void RequestDispatcher::StartPools(int32_t handlers, int32_t hth_handlers) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Start";
  for (int32_t i = 0; i < handlers; ++i) {
    auto handler = std::make_shared<RequestHandler>(this);
    handler->Start();
    request_handlers_.push_back(std::move(handler));
  }
  for (int32_t i = 0; i < hth_handlers; ++i) {
    auto handler = std::make_shared<HeavyTaskHandler>(this);
    handler->Start();
    hth_handlers_.push_back(std::move(handler));
  }
  // Started last, so both pools are complete when the housekeeper begins to work with the
  // dispatcher.
  housekeeper_ = std::make_shared<Housekeeper>(this);
  housekeeper_->Start();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Start";
}

// Only asks the threads to end. The pools and the camera map stay filled until Join, so lookups
// still find handlers. A second call after Join, as from the destructor, finds empty pools and no
// housekeeper and does nothing.
void RequestDispatcher::Stop() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Stop";
  if (housekeeper_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Stop Stopping housekeeper";
    housekeeper_->Stop();
  }
  for (size_t i = 0; i < request_handlers_.size(); ++i) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Stop Stopping request handlers # " << i;
    if (request_handlers_[i]) request_handlers_[i]->Stop();
  }
  for (size_t i = 0; i < hth_handlers_.size(); ++i) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Stop Stopping hth handler # " << i;
    if (hth_handlers_[i]) hth_handlers_[i]->Stop();
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Stop";
}

void RequestDispatcher::Join() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Join";
  if (housekeeper_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Join Join housekeeper";
    housekeeper_->Join();
  }
  // The joins run without mutex_: a handler thread that is finishing a lookup in the dispatcher
  // needs that lock, and waiting for the thread while holding it would deadlock.
  for (size_t i = 0; i < request_handlers_.size(); ++i) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Join Join request handler # " << i;
    if (request_handlers_[i]) {
      request_handlers_[i]->Join();
      // Leaves a null slot while the vector keeps its size, which is why the loops over the pools
      // test each pointer.
      request_handlers_[i].reset();
    }
  }
  for (size_t i = 0; i < hth_handlers_.size(); ++i) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Join Join hth handler # " << i;
    if (hth_handlers_[i]) {
      hth_handlers_[i]->Join();
      hth_handlers_[i].reset();
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "Join Clearing request handler map";
  housekeeper_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_handlers_.clear();
    hth_handlers_.clear();
    // The map holds shared pointers too, so a handler would outlive the cleared pool as long as a
    // camera was still pinned to it.
    request_handler_map_.clear();
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Join";
}

// ---- Pools and routing ----

std::shared_ptr<RequestHandler> RequestDispatcher::GetRequestHandler(const std::string& camera_id, bool create) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested first because the turn-taking below divides by the pool size.
  if (request_handlers_.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kLookup << "GetRequestHandler FAILED! No request handlers available";
    return nullptr;
  }
  auto it = request_handler_map_.find(camera_id);
  if (it != request_handler_map_.end()) return it->second;
  // Without create, a camera that was never set up gets null instead of a handler that knows
  // nothing about it.
  if (!create) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kLookup << "GetRequestHandler FAILED! No request handlers for camera: "
                              << escapeText(camera_id);
    return nullptr;
  }
  // New cameras take the handlers in turn, and the counter moves before it is used: with 3
  // handlers and the counter at 0, the next three cameras get handlers 1, 2 and 0.
  request_handler_counter_ = (request_handler_counter_ + 1) % request_handlers_.size();
  auto handler = request_handlers_[request_handler_counter_];
  // The pin outlasts DeleteCamera, which leaves the map alone. A camera set up again under the
  // same id returns to the same handler; only DeleteAllCameras and Join clear the pins.
  request_handler_map_[camera_id] = handler;
  return handler;
}

// Asks each handler in turn, as the map is keyed by camera id and not by MAC. The handler is
// called with mutex_ held, so FindCameraByMac must not call back into a method here that takes the
// lock.
std::shared_ptr<RequestHandler> RequestDispatcher::GetRequestHandlerByMac(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& handler : request_handlers_) {
    if (handler && handler->FindCameraByMac(mac)) return handler;
  }
  return nullptr;
}

std::shared_ptr<HeavyTaskHandler> RequestDispatcher::GetHeavyTaskHandler() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hth_handlers_.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kLookup << "GetHeavyTaskHandler FAILED! No request hth_handlers available";
    return nullptr;
  }
  // An idle handler is preferred, and the first one in the pool wins. Only when none is idle does
  // the counter share the load: with 3 handlers and the counter at 1, the next calls get 2, then
  // 0.
  for (const auto& handler : hth_handlers_) {
    if (handler && handler->IsIdle()) return handler;
  }
  hth_counter_ = (hth_counter_ + 1) % hth_handlers_.size();
  return hth_handlers_[hth_counter_];
}

bool RequestDispatcher::IsRecordingState() {
  // The local copy keeps the housekeeper alive between the null test and the call.
  auto housekeeper = housekeeper_;
  return housekeeper && housekeeper->IsInRecordingState();
}

uint64_t RequestDispatcher::GetHeldBackSegments() {
  int64_t total = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& handler : request_handlers_) {
    if (handler) total += handler->GetHeldBackCount();
  }
  // The sum is signed, so a passing negative total is reported as 0. Cast directly, -2 would
  // become a huge unsigned number.
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

// The logged figures are running totals across all pools, not the size of one queue: queues of 3
// and 4 are logged as 3 and then 7.
int RequestDispatcher::GetTotalQueueSize() {
  int total = 0;
  for (const auto& handler : request_handlers_) {
    if (!handler) continue;
    total += handler->GetQueueSize();
    KWEL_LOG(LOG_LEVEL_INFO) << "request_handlers_ total_queue_size=" << total;
  }
  for (const auto& handler : hth_handlers_) {
    if (!handler) continue;
    total += handler->GetQueueSize();
    KWEL_LOG(LOG_LEVEL_INFO) << "hth_handlers_ total_queue_size=" << total;
  }
  if (housekeeper_) {
    total += housekeeper_->GetQueueSize();
    KWEL_LOG(LOG_LEVEL_INFO) << "housekeeper_ total_queue_size=" << total;
  }
  return total;
}

// ---- Camera-routed entry points ----

RecordChunkResult RequestDispatcher::CheckChunkRequest(RecordChunkRequest& request, bool& exists, bool& answered) {
  // A default result stands for acceptance: nothing here sets kAccepted, and RecordChunk returns
  // the untouched result as its OK. The checks go from path to marker to request contents to the
  // file itself, and each relies on the ones before it.
  RecordChunkResult result;
  exists = false;
  answered = false;
  auto refuse = [&](const char* reason) {
    result.outcome = RecordChunkResult::kRefused;
    result.reason = reason;
    return result;
  };
  // The path names a file the recorder will read, append and delete: it must
  // be a plain file directly inside the chunk area. The receiver builds its
  // paths from the same setting as the area, so "<area>//<name>" names the
  // chunk too; from here on the path has the one spelling that markers and
  // the start-up compare.
  auto config = RecordingService::GetInstance()->GetTmpfsConfig();
  // Without a configured area there is nothing to hold the path against, so no path can pass.
  if (!config) return refuse(kInvalidChunkPath);
  const std::string area = TmpfsConfig::NormalPath(config->path);
  const std::string path = TmpfsConfig::NormalPath(request.path());
  const std::string prefix = area + "/";
  // The slash in the prefix keeps a sibling out: with area "/a/b", the path "/a/bc/x" does not
  // match "/a/b/". An empty area would shrink the prefix to "/" and admit every absolute path, so
  // it is refused first.
  if (area.empty() || path.compare(0, prefix.size(), prefix) != 0) return refuse(kInvalidChunkPath);
  // What follows the prefix must be a bare name. A path into a subdirectory leaves something like
  // "sub/x" here, and its slash fails the check.
  if (!IsChunkName(path.substr(prefix.size()))) return refuse(kInvalidChunkPath);
  // Answered OK before (the answer was lost, or the recorder restarted): OK
  // again, whatever the request says now and whatever the clock. What gets
  // recorded is the request in the marker, judged when it was answered; a
  // refusal now would make the receiver take back a chunk that is ours.
  // Only the marker beside a path checked above is read.
  if (WasAccepted(path)) {
    // Leaves before the request is touched, so its path keeps the spelling the caller used.
    answered = true;
    return result;
  }
  // The stream name becomes part of container file names.
  if (!qv::IsValidStreamName(request.stream_name())) return refuse(kInvalidStreamName);
  // What the handler would drop for what the request says is refused here,
  // while the receiver can still act on it: OK promises a recording.
  if (qv::FromProtoStreamChannel(request.channel()) == qv::StreamChannel::INVALID) return refuse(kInvalidChannel);
  const RequestHandler::ChunkVideo video = RequestHandler::VideoOf(request);
  if (!RequestHandler::IsKnownVideoCodec(video.codec)) return refuse(kUnknownVideoCodec);
  if (!HasValidWallClocks(video.start_wc, video.end_wc, GetTimeMillis())) return refuse(kInvalidTimestamps);
  // From here the request itself carries the normal spelling, so the marker, the kept-file lookups
  // and the handler all see the same path.
  if (path != request.path()) request.set_path(path);
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the regular-file test instead of
  // being judged by its target.
  if (::lstat(path.c_str(), &st) == 0) {
    // A second link may be a hard link to a file elsewhere: the chunk is
    // read, appended and then deleted.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return refuse(kInvalidChunkPath);
    exists = true;
  } else if (errno != ENOENT) {
    exists = true;  // there, as far as can be told: the handler will see
  }
  // A missing file is no refusal yet. The caller decides, because a chunk accepted before a
  // restart may already be recorded and gone.
  return result;
}

// Only an answer OK promises that the chunk will be recorded, so OK is given
// only for a chunk queued on its camera's handler, with a marker beside it
// that lets a restarted recorder finish what this one accepted.
RecordChunkResult RequestDispatcher::RecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time) {
  // Two duties build up on the way down. Once a spared file is claimed, every exit that leaves the
  // chunk with the receiver must return it; once a queue place is reserved, every exit must either
  // post the chunk or cancel the place.
  bool exists = false;
  bool answered = false;
  RecordChunkResult result = CheckChunkRequest(*request, exists, answered);
  if (answered) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecordChunk accepted before, answered so again: "
                             << escapeText(request->path());
    return result;
  }
  if (result.outcome != RecordChunkResult::kAccepted) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RecordChunk refused: " << result.reason << " "
                                << escapeText(result.reason == kInvalidStreamName ? request->stream_name()
                                                                                  : request->path());
    return result;
  }
  // The escaped copies are for log lines and the status text. Lookups and file calls use the raw
  // values in the request.
  const std::string camera_id = escapeText(request->camera_id());
  const std::string path = escapeText(request->path());
  const int channel = static_cast<int>(qv::FromProtoStreamChannel(request->channel()));
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "RecordChunk chunk:" << camera_id << " " << channel << " " << path;
  }
  auto not_found = [&] {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RecordChunk refused: " << kChunkNotFound << " " << path;
    result.outcome = RecordChunkResult::kNotFound;
    result.reason = kChunkNotFound;
    return result;
  };
  // Before the recording state (and while the start-up's cameras are being
  // set up) the chunk stays where it is: the receiver sends it again.
  auto housekeeper = housekeeper_;
  if (!housekeeper || !housekeeper->IsTakingChunks()) {
    // A missing file is reported even before the recording state, so the receiver is not told to
    // send again a chunk that does not exist.
    if (!exists) return not_found();
    // One that no call names again within the retry window was given up by
    // the receiver: the sweep removes it, as the area is RAM.
    if (const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager()) tmpfs->SpareNamedFile(request->path());
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "RecordChunk Not in recording state, kept chunk " << path;
    result.outcome = RecordChunkResult::kNotRecording;
    result.reason = kNotRecordingYet;
    return result;
  }
  const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  // The claim comes with the time in remove_at, which goes back with the file if the chunk is not
  // taken after all. The code below uses tmpfs without a test when the kind is kSpared, so a
  // default KeptFile must not be of that kind.
  const TmpfsManager::KeptFile kept = tmpfs ? tmpfs->ClaimKeptFile(request->path()) : TmpfsManager::KeptFile();
  if (kept.kind == TmpfsManager::KeptFile::kAccepted) {
    // Accepted before a restart whose answer the receiver did not get; the
    // start-up handed it to its handler (it may be recorded and gone).
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecordChunk accepted before the restart: " << path;
    return result;
  }
  // Tested only after the kept-file answer: a chunk accepted earlier may have no file left and
  // still deserves its OK.
  if (!exists) return not_found();
  // A chunk never pins a camera: only an existing pin counts, and without one the chunk ends in
  // the deletion at the bottom.
  auto handler = GetRequestHandler(request->camera_id(), false);
  std::string mac;
  if (handler && !handler->GetTakenCameraMac(request->camera_id(), mac)) {
    // Deleted behind its pin: no recording is left for the camera's chunks.
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "RecordChunk FAILED! Camera " << camera_id
                                << " is deleted, dropped chunk " << path;
    // Dropping the pointer sends a deleted camera down the same path as an unknown one.
    handler.reset();
  } else if (!handler) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "RecordChunk FAILED! Could not get request handler for camera: "
                                << camera_id << " for " << path;
  }
  if (handler) {
    // A name of the recovery's form must name this camera and channel, or
    // a lost row gives the files to another camera.
    if (!qv::StreamNameFitsCamera(request->stream_name(), mac, qv::FromProtoStreamChannel(request->channel()),
                                  qv::StreamType::ROTATING)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RecordChunk refused: " << kInvalidStreamName << " "
                                  << escapeText(request->stream_name()) << " for camera " << camera_id << " mac "
                                  << escapeText(mac);
      if (kept.kind == TmpfsManager::KeptFile::kSpared) tmpfs->ReturnSparedFile(request->path(), kept.remove_at);
      result.outcome = RecordChunkResult::kRefused;
      result.reason = kInvalidStreamName;
      return result;
    }
    // The place is reserved before the marker is written, so a full queue is found out while
    // nothing on disk promises a recording yet.
    if (!handler->ReserveRecordChunk()) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "RecordChunk queue saturated for camera: " << camera_id;
      if (kept.kind == TmpfsManager::KeptFile::kSpared) tmpfs->ReturnSparedFile(request->path(), kept.remove_at);
      result.outcome = RecordChunkResult::kQueueSaturated;
      return result;
    }
    // The marker goes before the post: the handler may be done with the
    // chunk before this call returns. Only a chunk with its marker is
    // answered OK: without one a stop would lose it.
    std::string existing;
    // The marker holds the whole serialized request, which is what RecordAcceptedChunks parses
    // after a restart. With no tmpfs manager no marker can be written, so the chunk ends as
    // kNotMarked.
    const TmpfsManager::Marking marking =
        tmpfs ? tmpfs->MarkAccepted(request->path(), request->SerializeAsString(), &existing)
              : TmpfsManager::Marking::kFailed;
    // The marker found must name this very path. One that cannot be parsed or names another chunk
    // falls to the next branch and is answered kNotMarked, not OK.
    if (marking == TmpfsManager::Marking::kAlreadyMarked && IsMarkerOf(existing, request->path())) {
      // Answered OK before and not done yet (its answer was lost, or the
      // receiver repeats itself): it is queued once.
      handler->CancelRecordChunk();
      KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecordChunk already accepted, not queued again: " << path;
      return result;
    }
    if (marking != TmpfsManager::Marking::kMarked) {
      // The chunk stays the receiver's, which asks again.
      handler->CancelRecordChunk();
      if (kept.kind == TmpfsManager::KeptFile::kSpared) tmpfs->ReturnSparedFile(request->path(), kept.remove_at);
      const bool no_room = marking == TmpfsManager::Marking::kNoRoom;
      result.outcome = no_room ? RecordChunkResult::kAreaFull : RecordChunkResult::kNotMarked;
      result.reason = no_room ? kNoRoomForMarker : kMarkerNotWritten;
      WarnUnmarked(path, result.reason);
      return result;
    }
    // Uses up the place reserved above. The result is still the default one, which the caller
    // reads as accepted.
    handler->PostRecordChunk(request, receipt_time);
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "RecordChunk";
    }
    return result;
  }
  // Reached only without a handler, as the block above returns on every path. No camera will take
  // the chunk, so its file is removed from the area and the receiver is told that there is no
  // recording.
  qv::FileManager::UnlinkFile(request->path(), true, std::string());
  result.outcome = RecordChunkResult::kNoRecording;
  // The client's id as the log lines carry it: escaped and cut, so a hostile
  // id cannot swell the status beyond what a client accepts.
  result.reason = "no recording for camera " + camera_id;
  return result;
}

// Either sign is enough: a marker beside the chunk that names it, or the tmpfs manager's own note
// that the path was accepted. The marker is read by a static call, so it counts even when there is
// no manager.
bool RequestDispatcher::WasAccepted(const std::string& path) {
  std::string marker;
  if (TmpfsManager::ReadMarker(path, marker) && IsMarkerOf(marker, path)) return true;
  const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  return tmpfs != nullptr && tmpfs->IsKeptAccepted(path);
}

// Parsing alone proves little, since protobuf also accepts empty input when no field is required.
// The path ties the marker to its chunk, and both sides are normalised so that a different
// spelling of the same path still matches.
bool RequestDispatcher::IsMarkerOf(const std::string& marker, const std::string& path) {
  RecordChunkRequest request;
  return request.ParseFromString(marker) && TmpfsConfig::NormalPath(request.path()) == TmpfsConfig::NormalPath(path);
}

void RequestDispatcher::WarnUnmarked(const std::string& path, const std::string& reason) {
  // Monotonic: a rate limit must not freeze with the service clock.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = marker_warned_.load();
  // The exchange lets just one of several threads arriving together write the line. With the last
  // warning at 50000, a call at 55000 stays silent and one at 60000 logs. The limit is shared by
  // all cameras and both reasons, so a silent refusal may be for another chunk than the one
  // logged.
  if (now - last < 10000 || !marker_warned_.compare_exchange_strong(last, now)) return;
  KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RecordChunk refused: " << reason << " " << path
                              << ", the receiver asks again (at most one such line per 10 s)";
}

// Chunks of one stream go in the order of their times, as the receiver sent
// them: the stream refuses a segment far older than one it has taken.
void RequestDispatcher::RecordAcceptedChunks() {
  // Cameras must be set up before this runs: the lookup below does not create pins, and a chunk
  // whose camera has none is deleted.
  const auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  if (!tmpfs) return;
  std::vector<std::shared_ptr<RecordChunkRequest>> requests;
  for (auto& [path, bytes] : tmpfs->TakeAcceptedChunks()) {
    auto request = std::make_shared<RecordChunkRequest>();
    // The marker's chunk path may be spelled as the area was configured.
    if (!request->ParseFromString(bytes) || TmpfsConfig::NormalPath(request->path()) != TmpfsConfig::NormalPath(path)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RecordAcceptedChunks FAILED! Unreadable marker of "
                                  << escapeText(path) << ", dropping the chunk";
      // The request cannot be recovered from such a marker, so nothing says whose chunk this is;
      // chunk and marker both go.
      qv::FileManager::UnlinkFile(path, true, std::string());
      qv::FileManager::UnlinkFile(TmpfsManager::AcceptedMarker(path), false, std::string());
      continue;
    }
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return;
  // The sort key is the wall-clock start of the video track. A request without one yields 0 and
  // comes first within its camera and channel; with several video tracks the last one counts.
  auto start_of = [](const RecordChunkRequest& r) {
    uint64_t start = 0;
    for (const auto& track : r.track()) {
      if (track.type() == orvia::vexaron::types::v1::TRACK_TYPE_VIDEO) start = track.start_timestamp_wc();
    }
    return start;
  };
  // Camera and channel lead the key so that each stream's chunks stand together in time order:
  // a/2000, b/500, a/1000 on one channel become a/1000, a/2000, b/500. The stable sort keeps equal
  // keys in the order they were taken.
  std::stable_sort(requests.begin(), requests.end(), [&](const auto& a, const auto& b) {
    return std::make_tuple(a->camera_id(), static_cast<int>(a->channel()), start_of(*a)) <
           std::make_tuple(b->camera_id(), static_cast<int>(b->channel()), start_of(*b));
  });
  KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "RecordAcceptedChunks Recording " << requests.size()
                           << " chunk(s) answered OK before the restart";
  // The markers carry the request but no receipt time, so all these chunks share the present one.
  const uint64_t now = static_cast<uint64_t>(GetTimeMillis());
  for (auto& request : requests) {
    if (auto handler = GetRequestHandler(request->camera_id(), false)) {
      // Nothing is reserved or marked here, unlike in RecordChunk: the marker is already on disk
      // and the promise already given.
      handler->RecordAcceptedChunk(request, now);
      continue;
    }
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "RecordAcceptedChunks FAILED! No recording for camera "
                                << escapeText(request->camera_id()) << ", dropping " << escapeText(request->path());
    qv::FileManager::UnlinkFile(request->path(), true, std::string());
    // The marker has to go with its chunk. Left behind, it would make WasAccepted answer OK for
    // any later chunk of the same path, which would then never be queued.
    qv::FileManager::UnlinkFile(TmpfsManager::AcceptedMarker(request->path()), false, std::string());
  }
}

// Nothing is returned to the caller: a report for a camera without a handler is logged and
// dropped.
void RequestDispatcher::RecordChunkError(std::shared_ptr<RecordChunkErrorRequest> request) {
  const std::string camera_id = escapeText(request->camera_id());
  const int channel = static_cast<int>(qv::FromProtoStreamChannel(request->channel()));
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RecordChunkError " << camera_id << " " << channel << " "
                           << escapeText(request->stream_name()) << " " << escapeText(request->path());
  if (auto handler = GetRequestHandler(request->camera_id(), false)) {
    handler->RecordChunkError(request);
    return;
  }
  KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "RecordChunkError FAILED! Could not get request handler for camera: "
                              << camera_id << ", stream: " << escapeText(request->stream_name())
                              << ", channel: " << channel << ", for path: " << escapeText(request->path());
}

// False covers both an unknown camera and a full queue; only the log tells them apart.
bool RequestDispatcher::RecordEvent(std::shared_ptr<RecordEventRequest> request) {
  const std::string camera_id = escapeText(request->camera_id());
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "RecordEvent " << camera_id;
  }
  auto handler = GetRequestHandler(request->camera_id(), false);
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "RecordEvent FAILED! Could not get request handler for camera: "
                              << camera_id;
    return false;
  }
  if (!handler->RecordEvent(request)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kExit << "RecordEvent queue saturated for camera: " << camera_id;
    return false;
  }
  return true;
}

// The one call in this class that asks for a pin to be created, so it has to come before the other
// requests for a camera. The camera pointer must not be null, as its id is read at once.
void RequestDispatcher::SetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                                    const std::list<qv::StreamStats>& initial_stats) {
  const std::string camera_id = escapeText(camera->id);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SetupCamera Camera: " << camera_id << " " << settings.pre_padding_secs
                             << ", " << settings.retention_duration << ", " << settings.retention_duration_lq;
  }
  auto handler = GetRequestHandler(camera->id, true);
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "SetupCamera FAILED! Could not get request handler for camera: "
                              << camera_id;
    return;
  }
  handler->SetupCamera(std::move(camera), settings, initial_stats);
}

void RequestDispatcher::DeleteCamera(const std::string& camera_id) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DeleteCamera Camera: " << escapeText(camera_id);
  if (auto handler = GetRequestHandler(camera_id, false)) {
    // The handler forgets the camera but the pin stays. A later chunk still finds this handler,
    // fails at GetTakenCameraMac and is answered kNoRecording.
    handler->DeleteCamera(camera_id);
    return;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "DeleteCamera FAILED! Could not get request handler for camera: "
                            << escapeText(camera_id);
}

void RequestDispatcher::DeleteAllCameras() {
  // The lock spans both the deletion and the clearing of the map, so no camera can be pinned in
  // between and then lose its pin while its handler keeps it. The handlers must not take mutex_
  // from inside DeleteAllCameras.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& handler : request_handlers_) {
    if (handler) handler->DeleteAllCameras();
  }
  request_handler_map_.clear();
}

void RequestDispatcher::UpdateSchedules() {
  // Held across the calls, so a handler must not look anything up in the dispatcher from within
  // UpdateSchedules.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& handler : request_handlers_) {
    if (handler) handler->UpdateSchedules();
  }
}

void RequestDispatcher::AddSavedRecording(const std::string& document_id,
                                          std::shared_ptr<AddSavedRecordingRequest> request,
                                          std::function<void(const std::string&, ErrorCode)> callback) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "AddSavedRecording camera_id=" << escapeText(request->camera_id())
                           << " document_id=" << escapeText(document_id);
  if (auto handler = GetRequestHandler(request->camera_id(), false)) {
    handler->AddSavedRecording(document_id, std::move(request), std::move(callback));
    return;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "AddSavedRecording FAILED! Could not get request handler for camera: "
                            << escapeText(request->camera_id());
  // The callback is either passed on to the handler or called here, on the caller's own thread and
  // before this method returns.
  if (callback) callback(document_id, kNoRequestHandler);
}

// The caller learns nothing of a missing handler: the changes are dropped with a warning.
void RequestDispatcher::UpdateSavedRecordingStats(const std::string& camera_id,
                                                  std::list<qv::StreamVolumeSize> changes) {
  if (auto handler = GetRequestHandler(camera_id, false)) {
    handler->UpdateSavedRecordingStats(camera_id, std::move(changes));
    return;
  }
  KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "UpdateSavedRecordingStats No request handler for camera: "
                              << escapeText(camera_id) << " \u2014 stats not updated";
}

void RequestDispatcher::StoreSnapshots(const std::vector<std::shared_ptr<StoreSnapshotTask>>& tasks) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "StoreSnapshots";
  }
  if (!IsRecordingState()) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "StoreSnapshots Not recording! Ignoring StoreSnapshotsRequest";
    // Each task that no handler takes is failed, here and in the loop below, so that its outcome
    // does not stay open.
    for (const auto& task : tasks) {
      if (task) task->Fail();
    }
    return;
  }
  for (const auto& task : tasks) {
    if (!task) continue;
    const std::string mac = escapeText(task->mac);
    auto handler = GetRequestHandlerByMac(task->mac);
    if (!handler) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "StoreSnapshots FAILED! Could not get request handler for mac: " << mac;
      task->Fail();
      // One unknown MAC or full queue does not hold up the rest of the batch.
      continue;
    }
    if (!handler->StoreSnapshots(task)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "StoreSnapshots queue saturated for mac: " << mac;
      task->Fail();
    }
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "StoreSnapshots";
  }
}

// False means that the stream was not subscribed. It is moved only in the last step, after the
// handler and its transcoding thread have been found, so the earlier exits leave no subscription
// to undo.
bool RequestDispatcher::BindRpcSendStream(int call_id, std::shared_ptr<TranscodingThread::Subscriber> stream) {
  // A missing stream and a stream without a request are treated alike, as camera and channel are
  // read from the request.
  auto request = stream ? stream->GetRequest() : nullptr;
  if (!request) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "BindRpcSendStream Stream nullptr.";
    return false;
  }
  const std::string camera_id = escapeText(request->camera_id());
  const int channel = static_cast<int>(qv::FromProtoStreamChannel(request->channel()));
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "BindRpcSendStream camera_id=" << camera_id << " dest_channel=" << channel;
  auto handler = GetRequestHandler(request->camera_id(), false);
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "BindRpcSendStream FAILED! Could not get request handler for camera_id="
                              << camera_id << "dest_channel=" << channel;
    return false;
  }
  auto transcoding = handler->GetTranscodingThread();
  if (!transcoding) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "BindRpcSendStream FAILED! Could not get transcoding thread for camera_id="
                              << camera_id << " dest_channel=" << channel;
    return false;
  }
  transcoding->LiveTimelapseSubscribe(static_cast<uint32_t>(call_id), std::move(stream));
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "BindRpcSendStream camera_id=" << camera_id << " dest_channel=" << channel;
  return true;
}

// Finds the transcoding thread through the camera's pin, as the binding did. Without a handler or
// thread there is nothing to take the call, so it is logged and ignored.
void RequestDispatcher::UnbindRpcSendStream(int call_id, const std::string& camera_id,
                                            qv::StreamChannel dest_channel) {
  const std::string id = escapeText(camera_id);
  const int channel = static_cast<int>(dest_channel);
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "UnbindRpcSendStream camera_id=" << id << " dest_channel=" << channel;
  auto handler = GetRequestHandler(camera_id, false);
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "UnbindRpcSendStream FAILED! Could not get request handler for camera_id="
                              << id << " dest_channel=" << channel;
    return;
  }
  auto transcoding = handler->GetTranscodingThread();
  if (!transcoding) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit
                              << "UnbindRpcSendStream FAILED! Could not get transcoding thread for camera_id=" << id
                              << " dest_channel=" << channel;
    return;
  }
  // The call id gets the same cast as when subscribing, so both sides name the call by the same
  // number.
  transcoding->LiveTimelapseUnSubscribe(static_cast<uint32_t>(call_id), camera_id, dest_channel);
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "UnbindRpcSendStream camera_id=" << id << " dest_channel=" << channel;
}

}  // namespace qv::vdk
