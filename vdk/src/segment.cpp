#include "vdk/segment.h"

#include <exception>
#include <utility>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "qvcommon/filemanager.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;

std::string Prefix(const std::string& key) { return key.empty() ? std::string() : "[" + key + "] "; }

std::string WallClock(int64_t millis) { return TimeToString(millis, true, true); }

// Milliseconds from start to end, or "NA" when either is unset, the end
// comes first or the figure does not apply.
std::string Duration(uint64_t start, uint64_t end, bool eligible = true) {
  if (!eligible || start == 0 || end == 0 || end < start) return "NA";
  return std::to_string(end - start);
}

constexpr int64_t kMaxWallClockSkew = 3600000;  // ms a chunk may lie from now, and its longest length

}  // namespace

// Request times come from the client: no step may overflow.
bool HasValidWallClocks(int64_t start, int64_t end, int64_t now, TooOldBound too_old) {
  const int64_t earliest = now - kMaxWallClockSkew;
  const int64_t latest = now + kMaxWallClockSkew;
  if (start > latest || end > latest || end < start) return false;
  if (too_old == TooOldBound::kApply && (start < earliest || end < earliest)) return false;
  return static_cast<uint64_t>(end) - static_cast<uint64_t>(start) < static_cast<uint64_t>(kMaxWallClockSkew);
}

Segment::Segment(const qv::StreamInfo& stream_info, std::string path, uint64_t seq_num, int64_t start_ts_wc,
                 int64_t end_ts_wc, int64_t first_dts, int64_t last_dts, uint64_t received_ts,
                 std::shared_ptr<qv::FileManager> file_manager, uint64_t created_ts)
    : stream_info_(stream_info),
      start_ts_wc_(start_ts_wc),
      end_ts_wc_(end_ts_wc),
      first_dts_(first_dts),
      last_dts_(last_dts),
      seq_num_(seq_num),
      path_(std::move(path)),
      created_ts_(created_ts),
      received_ts_(received_ts),
      log_prefix_(stream_info.key),
      file_manager_(std::move(file_manager)) {
  KWEL_LOG(LOG_LEVEL_INFO) << Prefix(log_prefix_) << "Segment::Segment Created [" << WallClock(start_ts_wc_) << ", "
                           << WallClock(end_ts_wc_) << "] seq_num=" << seq_num_ << " " << path_ << " clk=["
                           << first_dts_ << ", " << last_dts_ << "]";
}

Segment::~Segment() {
  // A chunk answered OK and not settled was abandoned: it stays with its
  // marker for whoever records it next, as after a crash. Without its marker
  // nobody would.
  const bool keep = !settled_ && !marker_path_.empty() && TmpfsManager::HasMarker(path_);
  if (!keep) {
    // The chunk first: a marker left alone is dropped at the next start-up.
    qv::FileManager::UnlinkFile(path_, false, std::string());
    if (!marker_path_.empty()) qv::FileManager::UnlinkFile(marker_path_, false, std::string());
  }
  try {
    Complete(std::string(), false);
  } catch (const std::exception& e) {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_ERROR) << Prefix(log_prefix_) << "Segment::~Segment callback failed: " << e.what();
  } catch (...) {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_ERROR) << Prefix(log_prefix_) << "Segment::~Segment callback failed";
  }
  deleted_ts_ = static_cast<uint64_t>(GetTimeMillis());
  KWEL_LOG(LOG_LEVEL_INFO) << Prefix(log_prefix_) << "Segment::~Segment " << (keep ? "Kept [" : "Deleted [")
                           << WallClock(start_ts_wc_) << ", " << WallClock(end_ts_wc_) << "] " << path_
                           << " m=" << recording_mode_ << ", r=" << status_
                           << (keep ? " (kept for the next start)" : "") << ", rpc=" << Duration(created_ts_, received_ts_)
                           << " dispatch=" << Duration(received_ts_, queued_ts_)
                           << " queue=" << Duration(queued_ts_, rec_queued_ts_)
                           << " rec_queue=" << Duration(rec_queued_ts_, record_start_ts_)
                           << " record=" << Duration(record_start_ts_, record_end_ts_, record_attempted_)
                           << " transcode=" << Duration(transcode_start_ts_, transcode_end_ts_)
                           << " total=" << Duration(created_ts_, deleted_ts_);
}

void Segment::Complete(const std::string& file_id, bool recorded) {
  if (!done_callback_) return;
  // Cleared before the call, so a callback that completes again, or throws,
  // cannot answer twice.
  DoneCallback callback = std::move(done_callback_);
  done_callback_ = nullptr;
  callback(file_id, recorded);
}

}  // namespace qv::vdk
