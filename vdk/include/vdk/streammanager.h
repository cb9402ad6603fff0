// StreamManager: one stream of one camera (one channel and one stream type).
//
// The camera manager creates one per (channel, type) on first use and hands
// it every segment of that stream. The front half admits a segment (storage,
// timestamps, pause, recording mode), orders it in the stream queue by start
// time and decides with the event intervals whether a kept segment is
// persisted; the back half appends persisted segments, in order, to the
// stream's active container file through the file manager and keeps the
// file's end time in the database; alongside it keeps the stream's
// statistics and the intervals that were lost.
//
// Owned by its camera manager and used only on the camera's request-handler
// thread, so nothing is locked. The one shared piece is the recovery flag,
// which a heavy-task thread clears when the recovery of the active file ends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kwel_mediaformats/tzrformat.h"
#include "qvcommon/db/camera.h"
#include "qvcommon/db/streaminfo.h"
#include "qvcommon/db/streamstats.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"
#include "vdk/lostrecordinginfo.h"
#include "vdk/retrypacer.h"

namespace qv {
class Db;
class FileManager;
}  // namespace qv

namespace qv::vdk {

class CameraHost;
class CameraManager;
class Segment;

// An event of the camera as RecordEvent receives it; 0 means not given.
struct RecordingEvent {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string id;
};

class StreamManager {
 public:
  // How long an event interval lives after its last update, ms.
  static constexpr uint64_t kEventExpiry = 300000;
  // How far a segment may start before the stream's known end and still be
  // taken, ms: by the stream queue and by the append path's held-end guard
  // alike.
  static constexpr int64_t kLateTolerance = 1000;
  // One open or recent event interval; end 0 while it is open.
  struct EventInterval {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t expires = 0;  // last update + 5 minutes
    // A later update of the same id at now (ms): the earlier start, the
    // later end, open again with an end of 0.
    void Merge(uint64_t new_start, uint64_t new_end, uint64_t now) {
      if (start == 0 || new_start < start) start = new_start;
      if (end == 0 || new_end == 0 || end < new_end) end = new_end;
      expires = now + kEventExpiry;
    }
  };

  // How a chunk is appended to the active file: (chunk path, file row, new
  // partition) -> the append result. FileManager::AppendFile unless a test
  // replaces it.
  using AppendFunction =
      std::function<int64_t(const std::string& chunk, const qv::FileInfoEx& destination, bool new_partition)>;

  // initial_stats: the stream's statistics read at start-up, or null.
  // retention: ms, 0 or negative for none.
  StreamManager(std::shared_ptr<qv::Camera> camera, qv::StreamChannel channel, qv::StreamType type,
                const qv::StreamStats* initial_stats, int64_t retention, std::shared_ptr<qv::FileManager> file_manager,
                std::shared_ptr<qv::Db> db, CameraManager* camera_manager);
  // Releases the members only; the active file stays as it is.
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // ---- Segment queue and recording rules ----

  // Admission of one new segment; keep_window (ms) is the camera's window
  // within which an event can still reach back.
  void ProcessSegment(const std::shared_ptr<Segment>& segment, int32_t keep_window);
  void RecordEvent(const RecordingEvent& event, int32_t keep_window);
  void ProcessSegmentQueue(int32_t keep_window);
  void InsertIntoQueue(const std::shared_ptr<Segment>& segment, int32_t processing_state);
  void RemoveFrontFromQueue();
  void TranscodeSegmentMaybe(const std::shared_ptr<Segment>& segment);
  void TranscodeSegment(const std::shared_ptr<Segment>& segment);

  const std::string& GetName() const { return name_; }
  qv::StreamChannel GetChannel() const { return channel_; }
  qv::StreamType GetType() const { return type_; }
  // HQ (1) for channel 0, LQ (2) for every other channel.
  qv::StreamQuality GetQuality() const;

  // ---- Recording into the container file ----

  void PersistSegment(const std::shared_ptr<Segment>& segment);
  void QueueSegmentForRecording(const std::shared_ptr<Segment>& segment);
  void ProcessRecordedSegmentQueue();
  void RecordSegment(const std::shared_ptr<Segment>& segment, bool& recorded, bool& should_retry);
  // Closes the active file allocated in the current step and deletes it
  // with its row: it holds nothing yet. The active file is cleared.
  void RemoveFreshActiveFile();
  // What the active file, as this stream took it over, says of a segment:
  // nothing (kNo: append it), it holds the segment's frames (kHeld), the
  // segment starts well before the file's last frame and is not in it
  // (kLate), or the file could not be read (kUnknown: retry).
  enum class HeldBefore { kNo, kHeld, kLate, kUnknown };
  HeldBefore CheckHeldBefore(const std::shared_ptr<Segment>& segment);
  // Writes the end of the last append when it is due (force: at once);
  // false only when the file's row is gone; where gets "cache" or "db".
  bool UpdateRecordingFileEndTs(bool force, std::string& where);
  // The camera's recording path changed: the next append allocates a file.
  void CloseActiveFile();
  // The stream receiver reported an error: both queues are emptied.
  void RecordChunkError();
  // Writes the ends still owed: of files closed before their end was
  // written, and the active file's last append. paced (the end-time
  // timer): only those whose back-off is over, and the active file's once
  // its interval since the last write is over. Unpaced (the stop): each
  // once. false only when the database could not be reached.
  bool FlushEndTime(bool paced);
  // Every queued segment is settled with status: its chunk goes with it.
  void SettleQueued(const char* status);

  // ---- Timers: what must not wait for the next segment ----

  enum class Timer : int {
    kRecordingQueue = 0,  // a put-back front, a recovery hold
    kQuiet = 1,           // segments held for the event window or at a gap
    kEndTime = 2,         // an end time not written yet
  };
  // The host's call when a timer asked for falls due; generation tells a
  // superseded timer from the one armed.
  void OnTimer(Timer timer, uint64_t generation);
  // Events the camera received before this stream existed.
  void AdoptEvent(const std::string& id, const EventInterval& interval);

  // ---- Statistics and lost recordings ----

  qv::StreamStats TakeStats();
  void SetStatsStart(uint64_t start, uint64_t allocated_bytes, const qv::FileInfo& file);
  void UpdateStatsStart(uint64_t hint);
  void UpdateStatsEnd(uint64_t end, const qv::FileInfo& file);
  void UpdateStreamSize(int64_t delta_size, int64_t delta_locked, const qv::FileInfo& file, uint64_t start);
  void UpdateRetention(int64_t retention);
  void RefreshContinuousStart();
  void RecycleFileDone(const qv::FileInfoEx& file);
  void ApplyContentIntervalDeletion(const qv::FileInfoEx& file, uint64_t del_start, uint64_t del_end);
  // Any two wall clocks (ms): the interval is kept within what the
  // nanosecond clock can hold, and an end before the start is taken as the
  // start.
  void AddLostRecording(int64_t start, int64_t end);
  // A chunk that was answered OK and will not be recorded: its own range,
  // cut to a chunk's longest span, is lost.
  void AddLostChunk(int64_t start, int64_t end);
  // The part of a chunk's range that AddLostChunk reports.
  static qv::Interval LostChunkSpan(int64_t start, int64_t end);
  void TakeLostRecordings(std::list<LostRecordingInfo>& out);

  // ---- Read-only views, for the camera manager and tests ----

  uint64_t GetStatsStart() const { return stats_start_; }
  size_t GetQueueSize() const { return segment_queue_.size(); }
  size_t GetRecordingQueueSize() const { return segment_recording_queue_.size(); }
  // Segments waiting in the recording queue for a retry, a recovery or a
  // connection.
  size_t GetHeldBackCount() const { return held_reported_; }
  int64_t GetLastEndWrittenForTesting() const { return last_end_ts_db_update_; }
  size_t GetEventIntervalCount() const { return event_intervals_.size(); }
  uint32_t GetInvalidSegmentCount() const { return invalid_seg_count_; }
  const qv::FileInfo& GetActiveFile() const { return active_file_; }
  const qv::IntervalList& GetLostRecordings() const { return lost_recordings_; }
  bool IsRecoveryOngoing() const { return recovery_ongoing_->load(std::memory_order_acquire); }

  void SetAppendFunctionForTesting(AppendFunction append) { append_ = std::move(append); }
  // The monotonic clock the timers are measured with.
  void SetSteadyClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
    steady_clock_ = std::move(clock);
  }

 private:
  // Event table steps.
  void UpdateEvent(const std::string& id, uint64_t start, uint64_t end, uint64_t now);
  void PurgeEvents(uint64_t segment_start);
  // Purges for the earliest start a segment still to be decided can have.
  void PurgeUnreachableEvents();
  bool Overlaps(uint64_t segment_start, uint64_t segment_end);
  void EventSpan(uint64_t& start, uint64_t& end) const;
  bool AllEventsClosed() const;

  void RecomputeTotals();
  int64_t ExpiryBoundary() const;
  std::string StatsText() const;
  void WarnIfInconsistent(const char* when);
  // The video paths of the volume entries, in key order.
  std::list<std::string> VolumeKeys() const;

  int64_t Append(const std::string& chunk, const qv::FileInfoEx& destination, bool new_partition);
  // The camera's host, or null.
  std::shared_ptr<CameraHost> Host() const;
  // A receiver's chunk (rotating streams only) answered OK and not
  // recorded: counted with the host.
  void CountLostChunk();
  // Segments of this mode are kept only where an event covers them (detections,
  // and adaptive on the HQ channel).
  bool IsEventDriven(qv::RecordingMode mode) const;

  // Asks the host for the timer; an armed one falls due at the earlier of
  // the two times, or, with postpone, at the later.
  void ArmTimer(Timer timer, std::chrono::milliseconds delay, bool postpone);
  // The put-back front's next step: 1 s, then twice as long each time.
  static std::chrono::milliseconds RetryDelay(int32_t retry);
  // Tells the host how many segments are held back now.
  void ReportHeldBack();
  // The queue after the stream has been quiet for the keep window: every
  // queued segment counts as expired.
  void ProcessQuietQueue();

  // An end a file's row is owed, with the back-off of its failed writes.
  struct OwedEnd {
    qv::FileInfo file;
    int64_t end = 0;  // 0: nothing owed
    RetryPacer pacer;
  };
  enum class EndWrite { kWritten, kRowGone, kFailed, kUnreachable };
  // The end of the append just made into the active file is owed.
  void OweEnd(int64_t end);
  bool ActiveEndOwed() const;
  // One end written into its row and committed; the back-offs learn the
  // outcome.
  EndWrite WriteEnd(OwedEnd& owed);
  // A retry (or a write kept back) may go now: its own back-off is over,
  // and the handler's, when it knows the database unreachable.
  bool MayRetry(const RetryPacer& pacer, std::chrono::steady_clock::time_point now);
  RetryPacer* DatabasePacer() const;
  // The active file is being closed: its owed end is written now, or kept
  // with the file for the end-time timer; where gets "cache" or "db".
  void SettleEndOfClosingFile(std::string& where);
  // Arms the end-time timer for the first owed end that may be written.
  void ArmEndTimer();

  std::string log_prefix_;
  std::shared_ptr<qv::Camera> camera_;
  qv::StreamChannel channel_;
  qv::StreamType type_;
  std::string name_;
  std::shared_ptr<qv::FileManager> file_manager_;
  std::shared_ptr<qv::Db> db_;
  CameraManager* camera_manager_;  // the owner
  std::list<std::shared_ptr<Segment>> segment_queue_;
  std::list<std::shared_ptr<Segment>> segment_recording_queue_;
  std::unordered_map<std::string, EventInterval> event_intervals_;
  int32_t trace_ = 0;
  int32_t stats_trace_ = 0;
  int32_t lost_trace_ = 0;
  int64_t newest_end_ = 0;
  int64_t known_end_ = 0;
  uint32_t invalid_seg_count_ = 0;
  int64_t min_gap_to_report_ = 20000;
  int32_t keep_window_ = 0;  // ms, the camera's as last given
  bool quiet_ = false;       // ProcessQuietQueue is running
  struct TimerState {
    bool armed = false;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point due{};
  };
  std::array<TimerState, 3> timers_{};
  size_t held_reported_ = 0;  // last count given to the host
  std::function<std::chrono::steady_clock::time_point()> steady_clock_ = [] {
    return std::chrono::steady_clock::now();
  };

  // Recording.
  std::shared_ptr<std::atomic<bool>> recovery_ongoing_;
  std::string last_recovery_file_;
  int32_t retry_ = 0;
  qv::FileInfo active_file_;
  int64_t active_file_start_ = 0;
  int64_t last_end_ts_db_update_ = 0;
  int64_t last_rec_segment_end_wc_ = 0;
  int64_t end_ts_update_interval_ = 30;  // s
  OwedEnd active_end_;                   // the active file's
  std::vector<OwedEnd> closed_ends_;     // files closed with their end not written
  std::chrono::steady_clock::time_point last_end_write_{};  // of the active file's end
  bool need_new_file_ = false;  // the last file was kept for recovery
  // Wall clock up to which the active file held frames when this stream
  // took it over from the database: a chunk starting before it may have
  // been recorded before (a restart forgets which chunks were appended). 0
  // for a file allocated here or appended to since, -1 while it is still to
  // be read.
  int64_t held_end_ = 0;
  AppendFunction append_;

  // Statistics.
  uint64_t stats_start_ = 0;
  uint64_t stats_end_ = 0;
  uint64_t stats_size_ = 0;
  uint64_t stats_locked_size_ = 0;
  uint64_t continuous_start_ = 0;
  bool stats_dirty_ = true;
  std::map<std::string, qv::VolumeStats> volume_stats_;
  int64_t init_start_ = 0;
  int64_t retention_ = 0;
  qv::IntervalList lost_recordings_;
};

}  // namespace qv::vdk
