/*
 * Runs the recording work of a set of cameras on one thread, so that streams, database connection
 * and file manager are used without locks between requests. Public methods count the request in
 * queue_size_ and post a body to io_context_; the body finds its CameraManager in camera_map_,
 * passes the work on and counts itself out. camera_map_mutex_ covers changes to the map and
 * lookups from other threads, while bodies read it unlocked. Streams that must wait come back
 * through timers on the same io_context_ and reduce what the queue accepts. Start launches the
 * loop, Stop ends it, and Join waits for it and then releases the cameras.
 */
#include "vdk/requesthandler.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/mediatypes.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/snapshothelper.h"
#include "vdk/cameramanager.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/segment.h"
#include "vdk/snapshottasks.h"
#include "vdk/streammanager.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
namespace rpc = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
using kwel::media::CODEC_UNKNOWN;
using kwel::media::CODEC_VIDEO_AV1;
using kwel::media::CODEC_VIDEO_H264;
using kwel::media::CODEC_VIDEO_H265;
using kwel::media::CODEC_VIDEO_UNKNOWN;

// The arrows pair entry and exit lines in the log; kInner is padded to the same width so that
// lines in between align.
constexpr const char* kEnter = "#-> RequestHandler::";
constexpr const char* kExit = "<-# RequestHandler::";
constexpr const char* kInner = "    RequestHandler::";
constexpr const char* kPlain = "RequestHandler::";

// Whole milliseconds since start, on the system clock.
int64_t ElapsedMs(std::chrono::system_clock::time_point start) {
  // The cast truncates, so 1999 microseconds give 1. The system clock can be set back in between,
  // which makes the result negative; it is used for log lines alone.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
}

// A codec without a case becomes CODEC_VIDEO_UNKNOWN, which IsKnownVideoCodec refuses, so
// DoRecordChunk drops such a chunk. A new codec therefore needs a case here before it can be
// recorded.
uint64_t MapVideoCodec(int codec) {
  switch (codec) {
    case types::CODEC_TYPE_H264:
      return CODEC_VIDEO_H264;
    case types::CODEC_TYPE_H265:
      return CODEC_VIDEO_H265;
    case types::CODEC_TYPE_AV1:
      return CODEC_VIDEO_AV1;
    default:
      return CODEC_VIDEO_UNKNOWN;
  }
}

std::string Time(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }

}  // namespace

// Shared by the handlers of the process. The atomic fetch_add gives each a distinct number,
// starting at 0, even when they are constructed at the same time.
std::atomic<uint32_t> RequestHandler::next_r_id_{0};

// The dispatcher is held as a plain pointer and is not owned, so it has to outlive the handler's
// thread.
RequestHandler::RequestHandler(RequestDispatcher* dispatcher)
    : r_id(next_r_id_.fetch_add(1)),
      dispatcher_(dispatcher),
      trace_(TraceConfig::GetInstance()->trace_request_handler) {}

// Join waits but does not end the loop. If the thread is running, Stop must have been called
// before, or the work guard keeps run() going and this waits forever.
RequestHandler::~RequestHandler() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "~RequestHandler r_id=" << r_id;
  Join();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "~RequestHandler r_id=" << r_id;
}

// The handler must already be owned by a shared_ptr, because Run calls shared_from_this. The
// thread itself holds a plain this, which is why the destructor joins it.
void RequestHandler::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Thread body: builds the transcoding thread, the database connection and the file manager, then
// serves the queue until Stop, and finally writes end times and takes everything down. Requests
// may be posted before this point; they wait in io_context_ until run() below, so bodies find db_
// and file_manager_ set.
void RequestHandler::Run() {
  setThreadName(("h_" + std::to_string(r_id)).c_str());
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Run r_id=" << r_id;
  auto service = RecordingService::GetInstance();
  const auto tmpfs_config = service->GetTmpfsConfig();
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    // Stop may have come before the thread got here. Then no transcoding thread is created that
    // nobody would stop, and without the guard run() returns instead of waiting for work.
    if (!stopped_) {
      transcoding_thread_ = std::make_shared<TranscodingThread>(shared_from_this(),
                                                                tmpfs_config ? tmpfs_config->path : std::string());
      // Keeps run() from returning whenever the queue happens to be empty.
      work_ = std::make_shared<WorkGuard>(io_context_.get_executor());
    }
  }
  const auto trace = TraceConfig::GetInstance();
  db_ = std::make_shared<qv::Db>(service->GetConnectionPool());
  db_->SetTrace(trace->trace_db != 0);
  db_->SetConnectionWait(kConnectionWaitMillis);
  // Without a dispatcher there is nobody to collect the wait figures, so the connection keeps none
  // for it.
  if (dispatcher_ != nullptr) db_->SetWaitStats(dispatcher_->GetHandlerWaitStats());
  file_manager_ = std::make_shared<qv::FileManager>(db_, static_cast<int64_t>(service->GetTzrFileSize()), dispatcher_,
                                                    dispatcher_);
  file_manager_->SetTrace(static_cast<uint32_t>(trace->trace_file_manager));
  // Blocks for the working life of the handler. What follows runs on this same thread after the
  // last body, so it needs no protection from other bodies.
  io_context_.run();
  // An orderly stop: the rows cover what the files hold. The streams'
  // segments stay unrecorded and keep their chunks for the next start.
  // Each camera is tried; a database out of reach ends it, rather than
  // holding the stop for a connection wait per stream.
  for (auto& [id, camera] : camera_map_) {
    if (!camera->FlushEndTimes()) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "Run end times not written at the stop: the database cannot be "
                                  << "reached; the next start-up sets them from the files";
      break;
    }
  }
  // Saves the end times written above before the streams and the connection go away. After a break
  // this still covers the cameras that were flushed.
  Commit();
  // Streams are cleared while file_manager_ and db_ still exist, so whatever completes during the
  // clearing can reach both.
  for (auto& [id, camera] : camera_map_) camera->ClearStreams();
  file_manager_.reset();
  db_.reset();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "Run r_id=" << r_id;
}

// Asks both threads to end and returns without waiting; Join does the waiting. Stopping before
// Start has taken effect is allowed, since stopped_ tells Run to set up no transcoding and no
// guard.
void RequestHandler::Stop() {
  std::shared_ptr<TranscodingThread> transcoding;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    stopped_ = true;
    // Copied so that the call to Stop on it happens after the lock is released. The handler thread
    // takes work_mutex_ in GetTranscodingThread and would otherwise be blocked for as long as that
    // call lasts.
    transcoding = transcoding_thread_;
    work_.reset();
  }
  if (transcoding) transcoding->Stop();
  // Releasing the guard alone would let run() work off the whole queue first. With stop() it
  // returns after the body in progress, and bodies still queued are not executed.
  io_context_.stop();
}

// Waits for the transcoding thread and then for the handler thread. It can be called again, as an
// already joined thread is no longer joinable.
void RequestHandler::Join() {
  std::shared_ptr<TranscodingThread> transcoding;
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    transcoding = transcoding_thread_;
  }
  if (transcoding) transcoding->Join();
  // A thread cannot join itself, so a call from the handler's own thread skips the join and, since
  // the thread then remains joinable, the release of the cameras too.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    queue_size_.store(0, std::memory_order_release);
    thread_.join();
  }
  // Also true when Start was never called, so a handler that never ran lets go of its cameras as
  // well.
  if (!thread_.joinable()) {
    // The camera managers hold this handler as their host: released here,
    // once the thread is gone, or the two would keep each other alive.
    std::map<std::string, std::shared_ptr<CameraManager>> cameras;
    {
      std::lock_guard<std::mutex> lock(camera_map_mutex_);
      cameras.swap(camera_map_);
      taken_cameras_.clear();
    }
    // Destroyed after the lock is released, so the managers' destructors do not run with
    // camera_map_mutex_ held.
    cameras.clear();
  }
  std::lock_guard<std::mutex> lock(work_mutex_);
  // Goes last: the managers destroyed above call CloseTranscoders, which finds the transcoding
  // thread through this pointer and answers false once it is gone.
  transcoding_thread_.reset();
}

// Counts requests from their acceptance until their body is finished, so the one in progress is
// included. Held back segments are not part of it. An idle handler logs nothing, which keeps
// regular polling out of the log.
int32_t RequestHandler::GetQueueSize() {
  const int32_t size = queue_size_.load(std::memory_order_acquire);
  if (size != 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << kInner << "GetQueueSize queue_size_=" << size;
  }
  return size;
}

// The map is keyed by camera id, so a MAC needs a scan; the first match in id order wins. The
// returned shared_ptr keeps the manager alive after the lock is gone, even if the camera is
// deleted meanwhile.
std::shared_ptr<CameraManager> RequestHandler::FindCameraByMac(const std::string& mac) {
  std::lock_guard<std::mutex> lock(camera_map_mutex_);
  for (const auto& [id, camera] : camera_map_) {
    if (camera->GetMac() == mac) return camera;
  }
  return nullptr;
}

// Answers from what SetupCamera has accepted, so a camera is known here while its DoSetupCamera is
// still queued and FindCameraByMac does not find it yet. For an unknown id mac is left unchanged.
bool RequestHandler::GetTakenCameraMac(const std::string& camera_id, std::string& mac) {
  std::lock_guard<std::mutex> lock(camera_map_mutex_);
  const auto it = taken_cameras_.find(camera_id);
  if (it == taken_cameras_.end()) return false;
  mac = it->second;
  return true;
}

// Collects the times and codec of the chunk's video track. With several video tracks the last one
// wins, as each overwrites the fields. Without one the codec stays unknown and the chunk is not
// recorded.
RequestHandler::ChunkVideo RequestHandler::VideoOf(const RecordChunkRequest& request) {
  ChunkVideo video{CODEC_VIDEO_UNKNOWN};
  for (const auto& track : request.track()) {
    if (track.type() != types::TRACK_TYPE_VIDEO) continue;
    // Unsigned on the wire: beyond INT64_MAX reads negative, which no
    // wall-clock window takes.
    video.start_wc = static_cast<int64_t>(track.start_timestamp_wc());
    video.end_wc = static_cast<int64_t>(track.end_timestamp_wc());
    video.first_dts = track.start_timestamp().dts().value();
    video.last_dts = track.end_timestamp().dts().value();
    video.codec = MapVideoCodec(track.codec());
  }
  return video;
}

// There are two unknown values, a general one and one for video, and both have to be refused.
bool RequestHandler::IsKnownVideoCodec(uint64_t codec) { return codec != CODEC_UNKNOWN && codec != CODEC_VIDEO_UNKNOWN; }

// Hands out a shared reference, so the caller can go on using the thread object after the lock is
// released even if Join resets the member. Null until Run has created it and again after Join.
std::shared_ptr<TranscodingThread> RequestHandler::GetTranscodingThread() {
  std::lock_guard<std::mutex> lock(work_mutex_);
  return transcoding_thread_;
}

// Null until Run has built it and again once Run has finished.
std::shared_ptr<qv::FileManager> RequestHandler::GetFileManager() { return file_manager_; }

// Takes a place in the queue, or returns false and leaves the count as it was. Every true must be
// matched by one CountOut when the work is done.
bool RequestHandler::TryEnqueue(const char* name) {
  // Adding first and judging by the old value keeps two concurrent callers from both taking the
  // last place: each sees a different old value.
  const int32_t old = queue_size_.fetch_add(1, std::memory_order_acq_rel);
  // Segments waiting for a retry use up the limit too. With 3 requests queued and 4 segments held
  // back, 7 is compared with kQueueLimit, so a stalled database slows intake although the queue
  // itself is short.
  if (old + held_back_.load(std::memory_order_acquire) < kQueueLimit) {
    if (old > 5) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << name << " queue_size_=" << old + 1;
    }
    return true;
  }
  queue_size_.fetch_sub(1, std::memory_order_acq_rel);
  KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << name << " rejecting request due to queue saturation queue_size_=" << old
                              << " limit=" << kQueueLimit;
  return false;
}

// For work that must not be refused: it counts without looking at the limit. The size logged is
// the one before this request, so with 6 waiting it logs 6, where TryEnqueue would log 7.
void RequestHandler::CountIn(const char* name) {
  const int32_t size = queue_size_.load(std::memory_order_acquire);
  if (size > 5) {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << name << " queue_size_=" << size;
  }
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
}

// Gives back the place taken by TryEnqueue, CountIn or a direct increment; it belongs at every end
// of a body.
void RequestHandler::CountOut() { queue_size_.fetch_sub(1, std::memory_order_acq_rel); }

// Reads the map without a lock and is therefore meant for the handler thread, which is the one
// that changes the map while it runs. Other threads use FindCameraByMac.
std::shared_ptr<CameraManager> RequestHandler::FindCamera(const std::string& camera_id) {
  auto it = camera_map_.find(camera_id);
  return it == camera_map_.end() ? nullptr : it->second;
}

// Bodies share one connection and with it one transaction, so this also writes what earlier bodies
// left uncommitted.
void RequestHandler::Commit() {
  if (db_) db_->Commit();
}

// Called when a stream's segment could not be recorded for want of a connection. The held back
// figure is refreshed at once, so TryEnqueue takes the waiting segments into account before the
// timer fires.
void RequestHandler::RetryRecordingLater(const std::string& camera_id, qv::StreamChannel channel,
                                         qv::StreamType type, std::chrono::milliseconds delay) {
  if (dispatcher_ != nullptr) dispatcher_->CountPutBackForConnection();
  RetryQueueLater(StreamKey{camera_id, channel, type}, delay);
  RefreshHeldBack();
}

// Carries the stream's key rather than a pointer and looks the stream up when the timer fires. If
// the camera was deleted in the meantime, the work is skipped.
void RequestHandler::RunForStreamLater(const std::string& camera_id, qv::StreamChannel channel,
                                       qv::StreamType type, std::chrono::milliseconds delay,
                                       std::function<void(StreamManager&)> work) {
  RunLater(delay, [this, key = StreamKey{camera_id, channel, type}, work = std::move(work)] {
    if (auto stream = FindStream(key)) work(*stream);
  });
}

void RequestHandler::RunLater(std::chrono::milliseconds delay, std::function<void()> work) {
  // Monotonic: a frozen service clock must not hold a stream.
  auto timer = std::make_shared<boost::asio::steady_timer>(io_context_, delay);
  // The handler captures its own timer to keep it alive. Without that, the last reference would go
  // when this method returns, and destroying the timer cancels the wait. Cancelled waits arrive
  // with an error and do nothing.
  timer->async_wait([this, timer, work = std::move(work)](const boost::system::error_code& error) {
    if (error) return;
    work();
    // Timer work does not pass through a Do body, so it has to commit for itself. It may also have
    // shortened or lengthened a stream's queue, hence the refresh after it.
    Commit();
    RefreshHeldBack();
  });
}

// Adjusts held_segments_ by a signed amount. This is a different figure from held_back_, which
// RefreshHeldBack recomputes and TryEnqueue checks.
void RequestHandler::CountHeldBack(int32_t delta) { held_segments_.fetch_add(delta, std::memory_order_acq_rel); }

// Null when the camera is gone; the timers treat that as nothing left to do.
std::shared_ptr<StreamManager> RequestHandler::FindStream(const StreamKey& key) {
  auto camera = FindCamera(key.camera_id);
  return camera ? camera->GetStreamManager(key.channel, key.type, nullptr, false) : nullptr;
}

// Keeps at most one timer per stream. While one is armed a further request is ignored together
// with its delay: armed for 500 ms, a second call asking for 100 ms changes nothing.
void RequestHandler::RetryQueueLater(const StreamKey& key, std::chrono::milliseconds delay) {
  if (!retry_armed_.insert(key).second) return;
  RunLater(delay, [this, key] {
    // Erased before the queue is processed, because the processing may need to arm the next retry.
    // With the key still in the set that insert would fail and the stream would be left without a
    // timer.
    retry_armed_.erase(key);
    if (auto stream = FindStream(key)) stream->ProcessRecordedSegmentQueue();
  });
}

// Recomputes the sum from the streams with an armed retry instead of tracking changes, so a
// deleted camera drops out by itself. Two such streams with 3 and 4 queued segments give 7. The
// result is atomic because TryEnqueue may read it from another thread.
void RequestHandler::RefreshHeldBack() {
  int32_t held = 0;
  for (const auto& key : retry_armed_) {
    if (auto stream = FindStream(key)) held += static_cast<int32_t>(stream->GetRecordingQueueSize());
  }
  held_back_.store(held, std::memory_order_release);
}

// ---- Posting operations ----

bool RequestHandler::RecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time) {
  // False means the queue is full and nothing was posted, so the chunk is still the caller's to
  // deal with.
  if (!ReserveRecordChunk()) return false;
  PostRecordChunk(std::move(request), receipt_time);
  return true;
}

// First half of RecordChunk, for callers with something to do between the acceptance and the
// posting. A true must be followed by one PostRecordChunk, whose body counts out, or by one
// CancelRecordChunk; otherwise the place stays taken.
bool RequestHandler::ReserveRecordChunk() {
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "RecordChunk r_id=" << r_id << " queue_size_=" << queue_size_.load();
  return TryEnqueue("RecordChunk");
}

// Does not count the request; the place must come from ReserveRecordChunk.
void RequestHandler::PostRecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time) {
  boost::asio::post(io_context_, [this, request = std::move(request), receipt_time] {
    DoRecordChunk(request, receipt_time, false);
  });
}

void RequestHandler::CancelRecordChunk() { CountOut(); }

// Feeds in a chunk that was accepted earlier, so a full queue cannot refuse it. The body gets
// replayed set to true and passes that on to the segment.
void RequestHandler::RecordAcceptedChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time) {
  CountIn("RecordAcceptedChunk");
  boost::asio::post(io_context_, [this, request = std::move(request), receipt_time] {
    DoRecordChunk(request, receipt_time, true);
  });
}

bool RequestHandler::RecordEvent(std::shared_ptr<RecordEventRequest> request) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "RecordEvent r_id=" << r_id << " queue_size_=" << queue_size_.load();
  if (!TryEnqueue("RecordEvent")) return false;
  boost::asio::post(io_context_, [this, request = std::move(request)] {
    DoRecordEvent(request);
  });
  return true;
}

// On false the task is neither failed nor called back here; the caller has to answer it. On true
// the place is given back by an early exit of DoStoreSnapshots or by DoStoreSnapshotsDone.
bool RequestHandler::StoreSnapshots(std::shared_ptr<StoreSnapshotTask> task) {
  if (!TryEnqueue("StoreSnapshots")) return false;
  boost::asio::post(io_context_, [this, task = std::move(task)] { DoStoreSnapshots(task); });
  return true;
}

void RequestHandler::RecordChunkError(std::shared_ptr<RecordChunkErrorRequest> request) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "RecordChunkError r_id=" << r_id << " queue_size_=" << queue_size_.load();
  CountIn("RecordChunkError");
  boost::asio::post(io_context_, [this, request = std::move(request)] {
    DoRecordChunkError(request);
  });
}

void RequestHandler::ProcessSegment(std::shared_ptr<Segment> segment) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "ProcessSegment r_id=" << r_id << " queue_size_=" << queue_size_.load();
  CountIn("ProcessSegment");
  // Mutable so that the segment can be moved into the body. The queued lambda then keeps no
  // reference, and DoProcessSegment decides when its own is released.
  boost::asio::post(io_context_, [this, segment = std::move(segment)]() mutable {
    DoProcessSegment(std::move(segment));
  });
}

// Returns nothing to the caller: the body gathers the figures on the handler thread and reports
// them through the dispatcher.
void RequestHandler::GetCameraStats() {
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "GetCameraStats r_id=" << r_id << " queue_size_=" << queue_size_.load();
  CountIn("GetCameraStats");
  boost::asio::post(io_context_, [this] { DoGetCameraStats(); });
}

void RequestHandler::GetLostRecordings() {
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "GetLostRecordings r_id=" << r_id << " queue_size_=" << queue_size_.load();
  CountIn("GetLostRecordings");
  boost::asio::post(io_context_, [this] { DoGetLostRecordings(); });
}

void RequestHandler::SetupCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings,
                                 std::list<qv::StreamStats> initial_stats) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SetupCamera " << escapeText(camera ? camera->id : std::string())
                             << " queue_size_=" << queue_size_.load();
  }
  if (camera) {
    std::lock_guard<std::mutex> lock(camera_map_mutex_);
    // Entered before the body is posted, so GetTakenCameraMac knows the camera as soon as this
    // call returns. A repeated setup replaces the MAC.
    taken_cameras_[camera->id] = camera->mac;
  }
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, camera = std::move(camera), settings = std::move(settings),
                                  initial_stats = std::move(initial_stats)] {
    DoSetupCamera(camera, settings, initial_stats);
  });
}

// The id is forgotten for GetTakenCameraMac at once, while the manager stays in camera_map_ until
// its turn comes. Requests posted before this one still find the camera.
void RequestHandler::DeleteCamera(const std::string& camera_id) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DeleteCamera " << escapeText(camera_id)
                             << " queue_size_=" << queue_size_.load();
  }
  {
    std::lock_guard<std::mutex> lock(camera_map_mutex_);
    taken_cameras_.erase(camera_id);
  }
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, camera_id] { DoDeleteCamera(camera_id); });
}

void RequestHandler::DeleteAllCameras() {
  {
    std::lock_guard<std::mutex> lock(camera_map_mutex_);
    taken_cameras_.clear();
  }
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this] { DoDeleteAllCameras(); });
}

void RequestHandler::UpdateSchedules() {
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this] { DoUpdateSchedules(); });
}

// The callback runs on the handler thread, at the end of the body, and not inside this call.
void RequestHandler::AddSavedRecording(const std::string& document_id,
                                       std::shared_ptr<AddSavedRecordingRequest> request,
                                       AddSavedRecordingCallback callback) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "AddSavedRecording " << escapeText(document_id)
                             << " queue_size_=" << queue_size_.load();
  }
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, document_id, request = std::move(request),
                                  callback = std::move(callback)] {
    DoAddSavedRecording(document_id, request, callback);
  });
}

void RequestHandler::UpdateSavedRecordingStats(const std::string& camera_id, std::list<qv::StreamVolumeSize> records) {
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, camera_id, records = std::move(records)] {
    DoUpdateSavedRecordingStats(camera_id, records);
  });
}

void RequestHandler::RecycleFileDone(const qv::FileInfoEx& file) {
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  // The file is captured by copy, as the caller's reference may be gone by the time the body runs.
  boost::asio::post(io_context_, [this, file] { DoRecycleFileDone(file); });
}

void RequestHandler::ContentIntervalDeleted(const qv::FileInfoEx& file, uint64_t start, uint64_t end) {
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, file, start, end] {
    DoContentIntervalDeleted(file, start, end);
  });
}

// Queued behind the ContentIntervalDeleted calls made before it, so the camera has applied those
// intervals when it learns that the deletion is complete.
void RequestHandler::DeleteContentDone(const std::string& camera_id, int32_t quality, uint64_t start, uint64_t end) {
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, camera_id, quality, start, end] {
    DoDeleteContentDone(camera_id, quality, start, end);
  });
}

// ---- CameraHost ----

bool RequestHandler::TranscodeSegment(const std::shared_ptr<Segment>& segment) {
  // False when there is no transcoding thread, which is the case if Stop preceded Run's setup or
  // after Join. The segment has then been handed to nobody.
  auto transcoding = GetTranscodingThread();
  if (!transcoding) return false;
  transcoding->TranscodeSegment(segment);
  return true;
}

bool RequestHandler::CloseTranscoders(const std::string& camera_id) {
  auto transcoding = GetTranscodingThread();
  if (!transcoding) return false;
  transcoding->CloseTranscoders(camera_id);
  return true;
}

void RequestHandler::RecordingDeletedNotification(const std::string& camera_id, qv::StreamType type,
                                                  qv::StreamChannel channel, uint64_t start, uint64_t end) {
  dispatcher_->RecordingDeletedNotification(camera_id, type, channel, start, end);
}

void RequestHandler::RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                                 std::shared_ptr<std::atomic<bool>> recovery_ongoing) {
  dispatcher_->RecoverFile(file, stream, std::move(recovery_ongoing));
}

void RequestHandler::CountLostChunk() { dispatcher_->CountLostChunk(); }

// ---- Bodies (handler thread) ----

void RequestHandler::DoRecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time,
                                   bool replayed) {
  // A chunk ends in one of three ways: held for later when the service is not recording, dropped
  // together with its marker, or passed as a segment to its camera. Commit and CountOut are
  // reached in each case.
  const auto started = std::chrono::system_clock::now();
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "DoRecordChunk r_id=" << r_id << " queue_size_=" << queue_size_.load();
  const std::string& camera_id = request->camera_id();
  const std::string& path = request->path();
  // The chunk and its accepted marker go together, whatever becomes of it.
  const std::string marker = TmpfsManager::AcceptedMarker(path);
  auto drop = [&](bool verbose) {
    qv::FileManager::UnlinkFile(path, verbose, std::string());
    qv::FileManager::UnlinkFile(marker, false, std::string());
  };
  auto camera = FindCamera(camera_id);
  // Tested before the missing camera, and the order matters: while the service restarts the
  // cameras are gone, and a chunk already answered OK would be deleted as one of an unknown camera
  // instead of being held.
  if (!dispatcher_->IsRecordingState()) {
    // Answered OK, and the service left the recording state since (a
    // migration, an internal restart that drops the cameras): the chunk
    // stays with its marker and is fed again when recording resumes, or at
    // the next start.
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "DoRecordChunk Not in recording state, " << escapeText(path)
                             << (TmpfsManager::HasMarker(path) ? " kept for the next start"
                                                               : " held until recording resumes, without a marker");
    auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
    // The whole request is stored in serialised form, since the path alone does not carry the
    // camera, stream and track data needed to feed the chunk again.
    if (tmpfs) tmpfs->HoldAccepted(path, request->SerializeAsString());
  } else if (!camera) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInner << "DoRecordChunk FAILED! Camera not found for id=" << escapeText(camera_id);
    drop(true);
  } else {
    const qv::StreamChannel channel = qv::FromProtoStreamChannel(request->channel());
    qv::StreamInfo stream(camera_id, channel, qv::StreamType::ROTATING, request->stream_name(), camera->GetMac());
    const ChunkVideo video = VideoOf(*request);
    const uint64_t codec = video.codec;
    const int64_t start_wc = video.start_wc;
    const int64_t end_wc = video.end_wc;
    stream.codec = codec;
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "stream=" << escapeText(request->stream_name()) << " camera=" << escapeText(camera_id)
                               << " ch=" << request->channel() << " path=" << escapeText(path)
                               << " video codec=" << TagToString(codec) << " track_size=" << request->track_size();
    }
    bool lost = false;
    auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
    // A degraded camera loses its HQ chunks and no others; chunks of its other channels go on to
    // the codec check.
    if (channel == qv::StreamChannel::HQ && tmpfs && tmpfs->IsCameraDegraded(camera_id)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "DoRecordChunk FAILED! Camera " << escapeText(camera_id)
                                  << " is degraded." << escapeText(path);
      drop(false);
      lost = true;
    } else if (!IsKnownVideoCodec(codec)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "DoRecordChunk FAILED! Unknown video codec for stream="
                                  << escapeText(request->stream_name()) << " camera=" << escapeText(camera_id)
                                  << " ch=" << request->channel();
      drop(false);
      lost = true;
    } else {
      std::string error;
      const int64_t mtime = qv::FileManager::GetModificationTime(path, error);
      // A modification time of 0 is how the failure is reported, with the reason in error. The
      // file cannot be used then, and of the drops in this body this is the one counted by
      // CountLostChunk.
      if (mtime == 0) {
        KWEL_LOG(LOG_LEVEL_WARNING) << kPlain << "DoRecordChunk FAILED!Failed to get creation time (" << error
                                    << "), dropping the segment " << escapeText(path);
        drop(false);
        lost = true;
        CountLostChunk();
      } else {
        // The file's modification time stands in for the time the chunk was created, apart from
        // receipt_time, which says when the request came in.
        auto segment = std::make_shared<Segment>(stream, path, request->sequence_number(), start_wc, end_wc,
                                                 video.first_dts, video.last_dts, receipt_time, file_manager_,
                                                 static_cast<uint64_t>(mtime));
        // From here on drop is no longer used: the segment carries the marker's path along with
        // the chunk's.
        segment->marker_path_ = marker;
        segment->replayed_ = replayed;
        camera->ProcessSegment(segment);
      }
    }
    // The camera is told which wall-clock span is missing. Chunks that were held, or whose camera
    // is unknown, do not get here.
    if (lost) camera->AddLostRecording(channel, qv::StreamType::ROTATING, start_wc, end_wc);
  }
  Commit();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "DoRecordChunk r_id=" << r_id << " OK. Execution time: " << ElapsedMs(started)
                              << " ms queue_size_=" << queue_size_.load();
  }
  CountOut();
}

void RequestHandler::DoRecordEvent(std::shared_ptr<RecordEventRequest> request) {
  const auto started = std::chrono::system_clock::now();
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "DoRecordEvent " << escapeText(request->camera_id())
                            << " queue_size_=" << queue_size_.load();
  RecordingEvent event;
  // Absent fields become 0 or an empty id. An event sent with a start but no end reaches the
  // camera with end 0.
  event.start = request->has_start_timestamp_wc() ? request->start_timestamp_wc() : 0;
  event.end = request->has_end_timestamp_wc() ? request->end_timestamp_wc() : 0;
  event.id = request->has_interval_id() ? request->interval_id() : std::string();
  if (auto camera = FindCamera(request->camera_id())) {
    camera->RecordEvent(event);
    Commit();
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DoRecordEvent FAILED! Camera not found for id="
                              << escapeText(request->camera_id());
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "DoRecordEvent OK. Execution time: " << ElapsedMs(started)
                            << " qv. queue_size_=" << queue_size_.load();
  CountOut();
}

// Passes a chunk failure reported by the sender on to the camera. There is no file to remove, and
// the stream is described without a MAC.
void RequestHandler::DoRecordChunkError(std::shared_ptr<RecordChunkErrorRequest> request) {
  const auto started = std::chrono::system_clock::now();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoRecordChunkError " << escapeText(request->camera_id());
  }
  if (auto camera = FindCamera(request->camera_id())) {
    qv::StreamInfo stream(request->camera_id(), qv::FromProtoStreamChannel(request->channel()),
                          qv::StreamType::ROTATING, request->stream_name(), std::string());
    camera->HandleRecordChunkError(stream);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kInner << "DoRecordChunkError FAILED! Camera not found for id="
                              << escapeText(request->camera_id());
  }
  Commit();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoRecordChunkError OK. Execution time: " << ElapsedMs(started) << " qv";
  }
  CountOut();
}

void RequestHandler::DoProcessSegment(std::shared_ptr<Segment> segment) {
  const auto started = std::chrono::system_clock::now();
  KWEL_LOG(LOG_LEVEL_DEBUG) << kEnter << "DoProcessSegment Processing segment for "
                            << escapeText(segment->stream_info_.stream_name) << " queue_size_=" << queue_size_.load();
  if (auto camera = FindCamera(segment->stream_info_.camera_id)) {
    camera->ProcessSegment(segment);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kInner << "DoProcessSegment FAILED! Camera not found for id="
                              << escapeText(segment->stream_info_.camera_id);
  }
  // Released before the commit: if this was the last reference, the segment completes in its
  // destructor here, and what that writes is still covered by the commit below.
  segment.reset();
  Commit();
  KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "DoProcessSegment OK. Execution time: " << ElapsedMs(started)
                            << " qv. queue_size_=" << queue_size_.load();
  CountOut();
}

void RequestHandler::DoGetCameraStats() {
  std::vector<qv::StreamStats> stats;
  for (auto& [id, camera] : camera_map_) camera->GetCameraStats(stats);
  // The dispatcher is not bothered with an empty list, for instance when the handler has no
  // cameras.
  if (!stats.empty()) dispatcher_->UpdateCameraStats(stats);
  CountOut();
}

// Collects the lost spans of the handler's cameras into one list, so the dispatcher gets a single
// call instead of one per camera.
void RequestHandler::DoGetLostRecordings() {
  std::list<LostRecordingInfo> lost;
  for (auto& [id, camera] : camera_map_) camera->GetLostRecordings(lost);
  if (!lost.empty()) dispatcher_->UpdateLostRecordings(lost);
  CountOut();
}

void RequestHandler::DoSetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                                   const std::list<qv::StreamStats>& initial_stats) {
  const auto started = std::chrono::system_clock::now();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoSetupCamera cameraId=" << escapeText(camera->id)
                             << " camera_map_.size()=" << camera_map_.size() << " queue_size_=" << queue_size_.load();
  }
  if (auto known = FindCamera(camera->id)) {
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "DoSetupCamera Camera found for id=" << escapeText(camera->id)
                               << " mac=" << escapeText(camera->mac);
    }
    // A known camera keeps its manager and gets the new settings; the initial stats are for a new
    // manager, so nullptr is passed in their place.
    known->SetupCamera(settings, nullptr);
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << kPlain << "DoSetupCamera Camera not found for id=" << escapeText(camera->id)
                             << " mac=" << escapeText(camera->mac) << " Adding new camera";
    // Built before the lock is taken, so FindCameraByMac on another thread does not wait for the
    // constructor. The lock covers the insertion alone.
    auto manager = std::make_shared<CameraManager>(camera, settings, &initial_stats, file_manager_, db_,
                                                   shared_from_this());
    std::lock_guard<std::mutex> lock(camera_map_mutex_);
    camera_map_[camera->id] = std::move(manager);
  }
  Commit();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoSetupCamera OK. Execution time: " << ElapsedMs(started)
                             << " qv. queue_size_=" << queue_size_.load();
  }
  CountOut();
}

// Runs behind the requests posted for the camera before the deletion. Later ones find no camera
// and end with a log line.
void RequestHandler::DoDeleteCamera(const std::string& camera_id) {
  std::shared_ptr<CameraManager> removed;
  {
    std::lock_guard<std::mutex> lock(camera_map_mutex_);
    auto it = camera_map_.find(camera_id);
    if (it != camera_map_.end()) {
      // Moved out under the lock, so other threads stop finding the camera at once, while the
      // slower settling of its streams happens unlocked.
      removed = std::move(it->second);
      camera_map_.erase(it);
    }
  }
  if (!removed) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kInner << "DoDeleteCamera FAILED! Camera not found for id=" << escapeText(camera_id);
  } else {
    // No recording is left for its chunks, as for a chunk of a camera
    // without handler.
    removed->SettleStreams("dropped/camera-deleted");
  }
  // The manager goes outside the lock: its destructor closes the camera's transcoders.
  removed.reset();
  // After the manager is destroyed, so that writes from the settling and from the destructor are
  // included.
  Commit();
  CountOut();
}

// Swapping the map out empties it in one step under the lock and leaves the destructors to run
// outside it. Unlike DoDeleteCamera it does not call SettleStreams.
void RequestHandler::DoDeleteAllCameras() {
  std::map<std::string, std::shared_ptr<CameraManager>> removed;
  {
    std::lock_guard<std::mutex> lock(camera_map_mutex_);
    removed.swap(camera_map_);
  }
  removed.clear();
  Commit();
  CountOut();
}

void RequestHandler::DoUpdateSchedules() {
  // Needs no lock, as this thread is the one that changes the map.
  for (auto& [id, camera] : camera_map_) camera->UpdateSchedules();
  Commit();
  CountOut();
}

void RequestHandler::DoAddSavedRecording(const std::string& document_id,
                                         std::shared_ptr<AddSavedRecordingRequest> request,
                                         const AddSavedRecordingCallback& callback) {
  // Stays kNotRecording both for an unknown camera and for one that refuses the recording; the
  // caller cannot tell the two apart by the code.
  ErrorCode answer = kNotRecording;
  if (auto camera = FindCamera(request->camera_id())) {
    const std::string event_id = request->has_event_id() ? request->event_id() : std::string();
    if (camera->AddSavedRecording(document_id, event_id, static_cast<int64_t>(request->start_timestamp()),
                                  static_cast<int64_t>(request->end_timestamp()))) {
      answer = kOk;
    }
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DoAddSavedRecording FAILED! Camera not found for id="
                              << escapeText(request->camera_id());
  }
  // Called once on either outcome, so a caller waiting for the answer is not left hanging.
  if (callback) callback(document_id, answer);
  CountOut();
}

void RequestHandler::DoUpdateSavedRecordingStats(const std::string& camera_id,
                                                 const std::list<qv::StreamVolumeSize>& records) {
  // The camera may have been deleted while the request was queued. The sizes are then dropped with
  // a log line, as nobody is left to keep them.
  if (auto camera = FindCamera(camera_id)) {
    camera->ApplyUnlockedSizes(records);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DoUpdateSavedRecordingStats FAILED! Camera not found for id="
                              << escapeText(camera_id);
  }
  CountOut();
}

void RequestHandler::DoRecycleFileDone(const qv::FileInfoEx& file) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoRecycleFileDone " << escapeText(file.camera_id)
                             << " channel=" << static_cast<int>(file.channel) << " type=" << static_cast<int>(file.type)
                             << " size=" << file.size << " path=" << file.path;
  }
  // Looked up anew by the id in the file record, because recycling finishes some time after it was
  // asked for and the manager may have changed since.
  if (auto camera = FindCamera(file.camera_id)) {
    camera->RecycleFileDone(file);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DoRecycleFileDone FAILED! Camera not found for id="
                              << escapeText(file.camera_id);
  }
  CountOut();
}

void RequestHandler::DoContentIntervalDeleted(const qv::FileInfoEx& file, uint64_t start, uint64_t end) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoContentIntervalDeleted " << escapeText(file.camera_id) << " path="
                             << file.path << " del=[" << start << ", " << end << "]";
  }
  // The start and end come from the deletion itself and are passed on unchanged; the camera
  // matches them to its stream by channel and type.
  if (auto camera = FindCamera(file.camera_id)) {
    camera->ApplyContentIntervalDeletion(file.channel, file.type, file, start, end);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DoContentIntervalDeleted FAILED! Camera not found for id="
                              << escapeText(file.camera_id);
  }
  CountOut();
}

void RequestHandler::DoDeleteContentDone(const std::string& camera_id, int32_t quality, uint64_t start,
                                         uint64_t end) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoDeleteContentDone " << escapeText(camera_id) << " quality=" << quality
                             << " start=" << start << " end=" << end;
  }
  if (auto camera = FindCamera(camera_id)) {
    camera->OnContentDeletionDone(static_cast<qv::StreamQuality>(quality), start, end);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << kPlain << "DoDeleteContentDone FAILED! Camera not found for id="
                              << escapeText(camera_id);
  }
  CountOut();
}

// Packs the images of a task into one temporary file and sends it through the camera as a
// thumbnail segment, the same way as a video chunk. Each early exit fails the task and counts out.
// On the normal path neither happens here: the segment's completion does it in
// DoStoreSnapshotsDone.
void RequestHandler::DoStoreSnapshots(std::shared_ptr<StoreSnapshotTask> task) {
  const std::string mac = escapeText(task->mac);
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoStoreSnapshots mac=" << mac << " size=" << task->images.size();
  auto camera = FindCameraByMac(task->mac);
  if (!camera) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoStoreSnapshots Could not find camera manager. mac=" << mac;
    task->Fail();
    CountOut();
    return;
  }
  if (task->images.empty()) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoStoreSnapshots Request to store zero snapshots";
    task->Fail();
    CountOut();
    return;
  }
  std::vector<qv::SnapshotHelper::SnapshotData> records;
  records.reserve(task->images.size());
  // An image without data still gets a record, so that records[i] and task->images[i] stay paired
  // when the timestamps are copied back below.
  for (const auto& image : task->images) {
    qv::SnapshotHelper::SnapshotData record;
    record.mac = camera->GetMac();
    if (image.image) {
      record.image = image.image->data;
    } else {
      KWEL_LOG(LOG_LEVEL_INFO) << "   " << kPlain << "DoStoreSnapshots Image not found";
    }
    records.push_back(std::move(record));
  }
  auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  std::string path;
  // Without a tmpfs manager fd is -1 too, so both failures take the same exit.
  const int fd = tmpfs ? tmpfs->CreateTmpFile(path) : -1;
  if (fd < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "DoStoreSnapshots FAILED! Could not create tmpfile";
    task->Fail();
    CountOut();
    return;
  }
  const bool stored = qv::SnapshotHelper::StoreSnapshots(fd, records);
  ::close(fd);
  if (!stored) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kExit << "DoStoreSnapshots FAILED! Could not store snapshots in tmpfile " << path
                              << " fd=" << -1;
    // No segment has taken over the file yet, so it has to be removed here or it would stay in the
    // tmpfs.
    qv::FileManager::UnlinkFile(path, false, std::string());
    task->Fail();
    CountOut();
    return;
  }
  uint64_t start = 0;
  uint64_t last = 0;
  bool any = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const uint64_t tsid = records[i].tsid;
    // A record with 0 got no timestamp and must not pull the start down to 0. Timestamps of 0,
    // 1500 and 1200 give start 1200 and last 1500.
    if (tsid == 0) continue;
    if (i < task->images.size()) task->images[i].tsid = tsid;
    if (!any || tsid < start) start = tsid;
    if (!any || tsid > last) last = tsid;
    any = true;
  }
  if (!any) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoStoreSnapshots Was not able to get any timestamps";
    task->Fail();
    qv::FileManager::UnlinkFile(path, false, std::string());
    CountOut();
    return;
  }
  // Keeps the span from being empty. A single image at 1200 has start and last equal and gets end
  // 1201; with images at 1200 and 1500 the end stays 1500.
  const uint64_t end = std::max(start + 1, last);
  KWEL_LOG(LOG_LEVEL_INFO) << "  " << kPlain << "DoStoreSnapshots Store: start_ts=" << Time(start)
                           << " end_ts=" << Time(end);
  qv::StreamInfo stream(camera->GetCamera()->id, qv::StreamChannel::HQ, qv::StreamType::THUMBNAILS,
                        camera->GetMac() + "_0", camera->GetMac());
  // Used both as receipt time and as modification time, since the file was written just now.
  const uint64_t now = static_cast<uint64_t>(GetTimeMillis());
  auto segment = std::make_shared<Segment>(stream, path, 0, static_cast<int64_t>(start), static_cast<int64_t>(end),
                                           static_cast<int64_t>(start), static_cast<int64_t>(end), now, file_manager_,
                                           now);
  // The segment may outlive the handler (it completes from its destructor);
  // a weak reference keeps the two from holding each other.
  std::weak_ptr<RequestHandler> weak = shared_from_this();
  // Holds the task until the segment is done. If the handler is gone by then, the task is failed,
  // so its sender still gets an end.
  segment->done_callback_ = [weak, task](const std::string& file_id, bool recorded) {
    if (auto self = weak.lock()) {
      self->DoStoreSnapshotsDone(task, file_id, recorded);
    } else {
      task->Fail();
    }
  };
  // The callback may run during this call or much later, so the count is left to it; counting out
  // here as well would release the place twice.
  camera->ProcessSegment(segment);
  // What the recording step wrote is kept whatever becomes of the segment
  // (its completion commits again); the connection is not kept idle.
  Commit();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoStoreSnapshots mac=" << mac << " size=" << task->images.size();
}

void RequestHandler::DoStoreSnapshotsDone(std::shared_ptr<StoreSnapshotTask> task, const std::string& /*file_id*/,
                                          bool recorded) {
  // Ends a snapshot task once its segment is finished, and gives back the place StoreSnapshots
  // took, whether or not the segment was recorded.
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "DoStoreSnapshotsDone";
  if (!recorded) {
    // Other bodies' work already sits in this transaction; a lost snapshot
    // segment must not roll it back, so nothing is aborted here.
    task->Fail();
    CountOut();
    return;
  }
  // Committed before the callback, so whoever is told about the stored images can already find
  // them in the database.
  if (db_) db_->Commit();
  // The callback is made when Complete() returns true and a callback is set; the images carry the
  // timestamps filled in by DoStoreSnapshots.
  if (task->Complete() && task->callback) task->callback(task->images);
  CountOut();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "DoStoreSnapshotsDone";
}

}  // namespace qv::vdk
