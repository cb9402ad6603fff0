// The dispatcher's fan-out: recording changes and deletions at once,
// statistics and lost recordings from their buffers when the housekeeper
// asks, and service states in order under their own mutex.
#include <utility>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/requesthandler.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

// The four blanks of kInner are as wide as the arrow and the space in the other two prefixes, so
// the names line up in the log.
constexpr const char* kEnter = "#-> RequestDispatcher::";
constexpr const char* kExit = "<-# RequestDispatcher::";
constexpr const char* kInner = "    RequestDispatcher::";

std::string Time(uint64_t millis) { return DateTimeToString(static_cast<int64_t>(millis), true, false, true); }

// One key per camera, channel and stream type. Camera "cam1" on the channel with value 1 gives
// "cam1_1_" followed by the type's name, so two channels of one camera keep separate entries.
std::string StatsKey(const qv::StreamStats& stats) {
  return stats.camera_id + "_" + std::to_string(static_cast<int>(stats.channel)) + "_" +
         qv::StreamTypeToName(stats.type);
}

}  // namespace

// The senders below loop over this copy, so mutex_ is free while observers run and an observer may
// subscribe or unsubscribe from its callback for changes, deletions or statistics. The copied
// pointers also keep each observer alive until the loop is done.
RequestDispatcher::ObserverMap RequestDispatcher::CopyObservers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_;
}

// The inner block has to end before the two sends: both call CopyObservers, which locks mutex_
// again, and a std::mutex must not be locked twice by one thread.
void RequestDispatcher::SubscribeNotification(int call_id, std::shared_ptr<Observer> observer) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SubscribeNotification";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SubscribeNotification id=" << call_id
                             << " observers_size=" << observers_.size();
    // A second subscription under the same call_id replaces the earlier observer, so the size
    // logged below stays the same in that case.
    observers_[call_id] = std::move(observer);
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SubscribeNotification id=" << call_id
                             << " OK observers_size=" << observers_.size();
  }
  // Brings the new observer up to date with the buffered statistics and then the last service
  // state. Both go to all observers, so those already subscribed receive them again.
  SendCameraStats(false);
  SendStateChangeAgain();
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SubscribeNotification";
}

// An unknown id is harmless, as erase then removes nothing. A notification that copied the map
// before this call can still reach the observer afterwards, so the observer must cope with a late
// call.
void RequestDispatcher::UnSubscribeNotification(int call_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "UnSubscribeNotification id=" << call_id
                           << " observers_size=" << observers_.size();
  observers_.erase(call_id);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "UnSubscribeNotification id=" << call_id
                           << " OK observers_size=" << observers_.size();
}

void RequestDispatcher::RecordingChangedNotification(const std::string& camera_id, qv::StreamType type,
                                                     qv::StreamChannel channel, uint64_t start, uint64_t end,
                                                     const qv::FileInfoEx& row, bool is_recycled) {
  // Observers take changes in batches, so the single change is wrapped in a vector of one.
  std::vector<ChangedRecordingInfo> changes(1);
  changes[0] = ChangedRecordingInfo{camera_id, channel, start, end, type, row.path, is_recycled};
  const ObserverMap observers = CopyObservers();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RecordingChangedNotification camera=" << escapeText(camera_id)
                             << " start=" << Time(start) << " end=" << Time(end)
                             << " observers_size=" << observers.size();
  }
  for (const auto& [id, observer] : observers) observer->OnRecordingChanged(changes);
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecordingChangedNotification camera=" << escapeText(camera_id)
                             << " start=" << Time(start) << " end=" << Time(end) << " OK.";
  }
}

// The stream type appears only in the log line. DeletedRecordingInfo is filled with camera,
// channel and interval, so observers do not learn the type.
void RequestDispatcher::RecordingDeletedNotification(const std::string& camera_id, qv::StreamType type,
                                                     qv::StreamChannel channel, uint64_t start, uint64_t end) {
  std::vector<DeletedRecordingInfo> deletions(1);
  deletions[0] = DeletedRecordingInfo{camera_id, channel, start, end};
  const ObserverMap observers = CopyObservers();
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RecordingDeletedNotification camera=" << escapeText(camera_id)
                           << " type=" << static_cast<int>(type) << " channel=" << static_cast<int>(channel)
                           << " start=" << Time(start) << " end=" << Time(end)
                           << " observers_size=" << observers.size();
  for (const auto& [id, observer] : observers) observer->OnRecordingDeleted(deletions);
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "RecordingDeletedNotification camera=" << escapeText(camera_id)
                           << " start=" << Time(start) << " end=" << Time(end) << " OK.";
}

// Only stores the figures; SendCameraStats delivers them. A newer record for the same key
// overwrites the older one, so if a stream reports size 100 and then 150 before the next send,
// observers get 150 once.
void RequestDispatcher::UpdateCameraStats(const std::vector<qv::StreamStats>& stats) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "UpdateCameraStats stream_stats_size=" << stats.size();
  }
  for (const auto& record : stats) {
    const std::string key = StatsKey(record);
    // The subscript creates an empty entry when a stream is seen for the first time, and the
    // assignments below fill it.
    qv::StreamStats& entry = stats_to_report_[key];
    entry.camera_id = record.camera_id;
    entry.mac = record.mac;
    entry.channel = record.channel;
    entry.type = record.type;
    entry.start = record.start;
    entry.end = record.end;
    entry.size = record.size;
    entry.locked_size = record.locked_size;
    entry.continuous_start = record.continuous_start;
    entry.dirty = record.dirty;
    entry.volumes = record.volumes;
    if (trace_stats_) {
      KWEL_LOG(LOG_LEVEL_INFO) << kInner << "UpdateCameraStats key=" << escapeText(key) << " start=" << record.start
                               << " end=" << record.end << " size=" << record.size
                               << " locked_size=" << record.locked_size << " dirty=" << record.dirty;
    }
  }
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "UpdateCameraStats stream_stats_size=" << stats.size()
                             << " stats_to_report_size=" << stats_to_report_.size();
  }
}

// With only_changed, entries whose dirty flag is set are sent, otherwise all of them. If A is
// dirty and B is not, a call with true sends A, a repeat without new figures sends nothing, and a
// call with false sends both.
void RequestDispatcher::SendCameraStats(bool only_changed) {
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SendCameraStats only_changed=" << only_changed;
  }
  // The periodic statistics line: how the request handlers fare with the
  // database connections (since the start), the pool as it stands, the
  // chunks answered OK that were lost, and the segments held back now.
  {
    // The waits are counted in microseconds and cut to whole milliseconds by the division, so 2999
    // is logged as 2. The pool may be null, in which case its part of the line is left out.
    const qv::ConnectionWaitStats& waits = *handler_waits_;
    auto pool = RecordingService::GetInstance()->GetConnectionPool();
    KWEL_LOG(LOG_LEVEL_INFO) << "RequestDispatcher::SendCameraStats statistics: db_connection_waits=" << waits.waits.load()
                             << " db_connection_wait_ms=" << waits.wait_micros.load() / 1000
                             << " db_connection_wait_max_ms=" << waits.max_wait_micros.load() / 1000
                             << " db_connection_unavailable=" << waits.unavailable.load()
                             << " puts_back_no_db_connection=" << GetPutsBackForConnection()
                             << " lost_chunks=" << LostChunks() << " held_back_segments=" << GetHeldBackSegments()
                             << (pool ? " " + qv::ConnectionPool::MetricsToString(pool->GetMetrics()) : std::string());
  }
  std::vector<qv::StreamStats> to_send;
  {
    // The lock covers only the copying. Observers are called after it is released, so a slow one
    // does not block UpdateCameraStats.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    for (auto& [key, entry] : stats_to_report_) {
      // The entry is copied before its flag is cleared, so observers still see the dirty value
      // that led to the sending. Entries stay in the map, which lets a later full send repeat
      // them.
      if (!only_changed || entry.dirty) to_send.push_back(entry);
      entry.dirty = false;
    }
  }
  if (!to_send.empty()) {
    const ObserverMap observers = CopyObservers();
    if (trace_stats_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "Sending stats for " << to_send.size() << " streams to " << observers.size()
                                << " observers";
    }
    for (const auto& [id, observer] : observers) observer->OnCameraStats(to_send);
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "No camera stats to send";
  }
  // The handlers are asked after the sending, so whatever they report in response is not part of
  // this batch and waits in the buffer for a later call. Empty slots are skipped.
  for (const auto& handler : request_handlers_) {
    if (handler) handler->GetCameraStats();
  }
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SendCameraStats only_changed=" << only_changed;
  }
}

// Records are appended and not merged by camera, unlike the statistics, because each loss has to
// be reported and a later one must not replace it.
void RequestDispatcher::UpdateLostRecordings(const std::list<LostRecordingInfo>& lost) {
  std::lock_guard<std::mutex> lock(lost_recordings_mutex_);
  lost_recordings_to_report_.insert(lost_recordings_to_report_.end(), lost.begin(), lost.end());
  if (trace_lost_) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << kExit << "UpdateLostRecordings lost_recordings.size=" << lost.size()
                              << " lost_recordings_to_report.size=" << lost_recordings_to_report_.size();
  }
}

void RequestDispatcher::SendRecordingsLost() {
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SendRecordingsLost";
  }
  std::list<LostRecordingInfo> to_send;
  {
    std::lock_guard<std::mutex> lock(lost_recordings_mutex_);
    // The swap takes the whole batch and leaves the buffer empty in one step under the lock. No
    // record is sent twice, and one that arrives during the sending waits for the next call.
    to_send.swap(lost_recordings_to_report_);
  }
  if (!to_send.empty()) {
    int64_t total = 0;
    for (const auto& record : to_send) {
      for (const auto& interval : record.intervals) {
        // Each bound is cast before the subtraction so that the difference is signed. The interval
        // 1000 to 4000 adds 3000; one with its ends reversed would subtract 3000, where unsigned
        // arithmetic would wrap to a huge number.
        total += static_cast<int64_t>(interval.second) - static_cast<int64_t>(interval.first);
      }
    }
    if (total > 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "RequestDispatcher::SendRecordingsLost Lost recordings: total duration="
                                  << DurationToString(total, true);
    }
    const ObserverMap observers = CopyObservers();
    if (trace_stats_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "Sending lost recordings size=" << to_send.size() << " to " << observers.size()
                                << " observers";
    }
    for (const auto& [id, observer] : observers) observer->OnLostRecordings(to_send);
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "No lost recordings to send";
  }
  // As with the statistics, the handlers are asked last, so their answers belong to a later batch.
  for (const auto& handler : request_handlers_) {
    if (handler) handler->GetLostRecordings();
  }
  if (trace_stats_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SendRecordingsLost";
  }
}

// The observer map is copied before state_mutex_ is taken, so the two mutexes are never held
// together here. Since observers run under state_mutex_, an observer must not send a state or
// subscribe from this callback: both would lock the same mutex again on the same thread.
void RequestDispatcher::SendStateChange(const RecordingServiceStateToSend& state) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SendStateChange";
  const ObserverMap observers = CopyObservers();
  {
    // Delivered under the lock: two states sent at once reach every
    // observer whole and in the order they were stored.
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The state is stored even when nobody is subscribed, so that SubscribeNotification can hand
    // it to a later observer.
    last_state_ = state;
    for (const auto& [id, observer] : observers) observer->OnServiceStateChange(last_state_);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SendStateChange";
}

// Repeats the stored state without changing it. Taking the same mutex as SendStateChange keeps the
// repeat from slipping into a delivery in progress, where an observer could get an old state after
// a newer one.
void RequestDispatcher::SendStateChangeAgain() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "SendStateChangeAgain";
  const ObserverMap observers = CopyObservers();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (const auto& [id, observer] : observers) observer->OnServiceStateChange(last_state_);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kExit << "SendStateChangeAgain";
}

}  // namespace qv::vdk
