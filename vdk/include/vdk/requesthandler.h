// RequestHandler: one recording worker, thread "h_<n>". The request
// dispatcher creates a fixed number at start-up and pins every camera to one;
// from then on all work of that camera runs here, in posting order: chunks
// become segments of the camera's manager, events, chunk errors, snapshot
// stores, set-ups and deletions, statistics and lost-recording collection,
// saved-recording sizes and the file events of its streams. The camera
// managers, their stream managers and segments are touched only on this
// thread; the handler's database handle, file manager and transcoding
// thread are its own.
//
// Public operations are called from any thread; each counts itself, copies
// its arguments into a closure and posts it. The three client-driven ones
// (chunks, events, snapshot stores) are refused at once while 64 bodies are
// pending, counting with them the segments that wait in recording queues
// because no database connection could be had.
//
// Database connections: each statement of the handler waits at most
// kConnectionWaitMillis for one; a segment that could not have one (or
// found the database gone) is put back and its stream retried a moment
// later, so that one starved stream does not stall the handler's other
// cameras. Each body
// gives its connection back before it ends, and the recording step before
// it waits on a file lock.
//
// The streams' timers (a put-back segment, held segments of a stream gone
// quiet, a pending end time) run here too, on steady timers of the loop;
// at an orderly stop the loop's end writes the pending end times and leaves
// every unrecorded chunk answered OK with its marker for the next start.
//
// Lock: camera_map_mutex_ guards changes of camera_map_ against
// FindCameraByMac from other threads, and taken_cameras_; nothing is called
// while holding it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "qvcommon/db/camera.h"
#include "qvcommon/db/savedrecordinginfo.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"
#include "vdk/camerahost.h"
#include "vdk/errorcode.h"
#include "vdk/transcodingthread.h"

namespace orvia::vexaron::recording::v1 {
class RecordChunkRequest;
class RecordChunkErrorRequest;
class RecordEventRequest;
class AddSavedRecordingRequest;
}  // namespace orvia::vexaron::recording::v1

namespace qv {
class Db;
class FileManager;
}  // namespace qv

namespace qv::vdk {

class CameraManager;
class RequestDispatcher;
class Segment;
class StoreSnapshotTask;
class StreamManager;

class RequestHandler : public std::enable_shared_from_this<RequestHandler>,
                       public CameraHost,
                       public TranscodingHost {
 public:
  using RecordChunkRequest = orvia::vexaron::recording::v1::RecordChunkRequest;
  using RecordChunkErrorRequest = orvia::vexaron::recording::v1::RecordChunkErrorRequest;
  using RecordEventRequest = orvia::vexaron::recording::v1::RecordEventRequest;
  using AddSavedRecordingRequest = orvia::vexaron::recording::v1::AddSavedRecordingRequest;
  using AddSavedRecordingCallback = std::function<void(const std::string& document_id, ErrorCode code)>;

  // Bodies pending from which the client-driven operations are refused.
  static constexpr int32_t kQueueLimit = 64;
  static constexpr int64_t kConnectionWaitMillis = 250;

  explicit RequestHandler(RequestDispatcher* dispatcher);
  // Joins.
  ~RequestHandler() override;
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // ---- Life cycle (request dispatcher, service thread) ----

  void Start();
  // Ends the loop and the transcoding thread; queued bodies never run.
  void Stop();
  // Joins both threads and resets the pending count.
  void Join();

  // ---- Queries, any thread ----

  uint32_t GetId() const { return r_id; }
  int32_t GetQueueSize();
  // Segments its streams hold back in their recording queues.
  int32_t GetHeldBackCount() const { return held_segments_.load(std::memory_order_acquire); }
  // The camera manager of a camera with exactly this MAC, empty when none.
  std::shared_ptr<CameraManager> FindCameraByMac(const std::string& mac);
  std::shared_ptr<TranscodingThread> GetTranscodingThread();
  // A camera whose set-up was posted here and no deletion since (its body
  // need not have run): its MAC. False for a camera being deleted or gone.
  bool GetTakenCameraMac(const std::string& camera_id, std::string& mac);

  // What a chunk request says of its video: the last video track's codec
  // (a kwel::media tag, CODEC_VIDEO_UNKNOWN without one), wall clocks and
  // DTS. The dispatcher judges a chunk by it at the answer, the body
  // builds the segment from it.
  struct ChunkVideo {
    uint64_t codec;
    int64_t start_wc = 0;
    int64_t end_wc = 0;
    int64_t first_dts = 0;
    int64_t last_dts = 0;
  };
  static ChunkVideo VideoOf(const RecordChunkRequest& request);
  static bool IsKnownVideoCodec(uint64_t codec);

  // ---- Bounded: false when refused (nothing posted) ----

  bool RecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time);
  // RecordChunk in two steps, for a caller with work between the admission
  // and the post: a slot taken (false: refused, nothing taken), then either
  // the chunk posted into it or the slot given back.
  bool ReserveRecordChunk();
  void PostRecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time);
  void CancelRecordChunk();
  bool RecordEvent(std::shared_ptr<RecordEventRequest> request);
  bool StoreSnapshots(std::shared_ptr<StoreSnapshotTask> task);

  // ---- Always admitted ----

  void RecordChunkError(std::shared_ptr<RecordChunkErrorRequest> request);
  // A chunk answered OK before a restart (the start-up's, not a client's).
  void RecordAcceptedChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time);
  void ProcessSegment(std::shared_ptr<Segment> segment) override;
  void GetCameraStats();
  void GetLostRecordings();
  void SetupCamera(std::shared_ptr<qv::Camera> camera, qv::RecordingSettings settings,
                   std::list<qv::StreamStats> initial_stats);
  void DeleteCamera(const std::string& camera_id);
  void DeleteAllCameras();
  void UpdateSchedules();
  void AddSavedRecording(const std::string& document_id, std::shared_ptr<AddSavedRecordingRequest> request,
                         AddSavedRecordingCallback callback);
  void UpdateSavedRecordingStats(const std::string& camera_id, std::list<qv::StreamVolumeSize> records);
  void RecycleFileDone(const qv::FileInfoEx& file);
  void ContentIntervalDeleted(const qv::FileInfoEx& file, uint64_t start, uint64_t end);
  // quality: 0 every stream, 1 HQ, 2 LQ.
  void DeleteContentDone(const std::string& camera_id, int32_t quality, uint64_t start, uint64_t end);

  // ---- CameraHost (the camera managers, on this thread) ----

  bool TranscodeSegment(const std::shared_ptr<Segment>& segment) override;
  bool CloseTranscoders(const std::string& camera_id) override;
  void RecordingDeletedNotification(const std::string& camera_id, qv::StreamType type, qv::StreamChannel channel,
                                    uint64_t start, uint64_t end) override;
  void RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                   std::shared_ptr<std::atomic<bool>> recovery_ongoing) override;
  void RetryRecordingLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type,
                           std::chrono::milliseconds delay) override;
  void CountLostChunk() override;
  void RunForStreamLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type,
                         std::chrono::milliseconds delay, std::function<void(StreamManager&)> work) override;
  void CountHeldBack(int32_t delta) override;
  RetryPacer* GetDatabasePacer() override { return &database_pacer_; }

  // ---- TranscodingHost ----

  std::shared_ptr<qv::FileManager> GetFileManager() override;

 private:
  void Run();
  // Counts a bounded operation in; false (and uncounted) at the limit.
  bool TryEnqueue(const char* name);
  // Counts an unbounded operation in, warning above 5 pending.
  void CountIn(const char* name);
  void CountOut();
  std::shared_ptr<CameraManager> FindCamera(const std::string& camera_id);
  void Commit();
  // Sums the recording queues of the streams waiting for a connection.
  void RefreshHeldBack();

  // replayed: a chunk answered OK before a restart or a pause of the
  // recording state.
  void DoRecordChunk(std::shared_ptr<RecordChunkRequest> request, uint64_t receipt_time, bool replayed);
  void DoRecordEvent(std::shared_ptr<RecordEventRequest> request);
  void DoStoreSnapshots(std::shared_ptr<StoreSnapshotTask> task);
  void DoStoreSnapshotsDone(std::shared_ptr<StoreSnapshotTask> task, const std::string& file_id, bool recorded);
  void DoRecordChunkError(std::shared_ptr<RecordChunkErrorRequest> request);
  void DoProcessSegment(std::shared_ptr<Segment> segment);
  void DoGetCameraStats();
  void DoGetLostRecordings();
  void DoSetupCamera(std::shared_ptr<qv::Camera> camera, const qv::RecordingSettings& settings,
                     const std::list<qv::StreamStats>& initial_stats);
  void DoDeleteCamera(const std::string& camera_id);
  void DoDeleteAllCameras();
  void DoUpdateSchedules();
  void DoAddSavedRecording(const std::string& document_id, std::shared_ptr<AddSavedRecordingRequest> request,
                           const AddSavedRecordingCallback& callback);
  void DoUpdateSavedRecordingStats(const std::string& camera_id, const std::list<qv::StreamVolumeSize>& records);
  void DoRecycleFileDone(const qv::FileInfoEx& file);
  void DoContentIntervalDeleted(const qv::FileInfoEx& file, uint64_t start, uint64_t end);
  void DoDeleteContentDone(const std::string& camera_id, int32_t quality, uint64_t start, uint64_t end);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  const uint32_t r_id;
  std::atomic<int32_t> queue_size_{0};
  std::atomic<int32_t> held_back_{0};  // segments waiting for a connection
  std::atomic<int32_t> held_segments_{0};  // segments held back for any cause
  // Streams with a retry armed, by camera, channel and type (this thread).
  struct StreamKey {
    std::string camera_id;
    qv::StreamChannel channel;
    qv::StreamType type;
    bool operator<(const StreamKey& other) const {
      return std::tie(camera_id, channel, type) < std::tie(other.camera_id, other.channel, other.type);
    }
  };
  std::set<StreamKey> retry_armed_;  // waiting for a connection
  RetryPacer database_pacer_;  // the streams' end-time writes (this thread)
  // Runs the stream's recording queue delay from now, once however often it
  // is asked meanwhile (retry_armed_ holds the streams waiting).
  void RetryQueueLater(const StreamKey& key, std::chrono::milliseconds delay);
  // Runs work on this thread delay from now (monotonic clock), then commits
  // and counts the held segments again.
  void RunLater(std::chrono::milliseconds delay, std::function<void()> work);
  // The stream's, when it still exists; null otherwise.
  std::shared_ptr<StreamManager> FindStream(const StreamKey& key);
  boost::asio::io_context io_context_;
  std::thread thread_;
  std::mutex work_mutex_;  // Run and Stop meet on the guard and the transcoding thread
  std::shared_ptr<WorkGuard> work_;
  bool stopped_ = false;  // under work_mutex_: Stop came before Run set up
  std::shared_ptr<qv::FileManager> file_manager_;  // thread-owned; null outside Run
  std::shared_ptr<qv::Db> db_;                     // thread-owned; null outside Run
  std::mutex camera_map_mutex_;
  std::map<std::string, std::shared_ptr<CameraManager>> camera_map_;
  // Camera id to MAC, as set-ups and deletions are posted (under
  // camera_map_mutex_): a chunk of a camera deleted is refused from the
  // deletion on, not queued behind it.
  std::map<std::string, std::string> taken_cameras_;
  std::shared_ptr<TranscodingThread> transcoding_thread_;  // under work_mutex_
  RequestDispatcher* dispatcher_;  // not owned
  const int32_t trace_;

  static std::atomic<uint32_t> next_r_id_;
};

}  // namespace qv::vdk
