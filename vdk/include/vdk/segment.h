// Segment: one received chunk on its way into a container file. The chunk
// file (a small TZR file in the tmpfs) belongs to the segment from creation:
// the last owner to let go deletes it, answers a still pending completion
// callback with failure and logs how long each stage took. A chunk answered
// OK (it has a marker) whose fate was not settled, recorded or refused by a
// rule, keeps its file and marker instead: it was abandoned (an orderly stop,
// an internal restart, the service leaving the recording state), and the next
// start-up or the return to recording records it.
//
// Always held by shared pointer (make_shared). The stage members are written
// directly by the thread that owns the stage: the camera's request-handler
// thread for every stream-manager stage, the camera's transcoding thread
// for transcode_end_ts_. Nothing is locked; the reference count is the only
// state touched from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qvcommon/db/streaminfo.h"

namespace qv {
class FileManager;
}  // namespace qv

namespace qv::vdk {

// The "invalid timestamps" rule of a rotating stream, one function for the
// dispatcher (which refuses such a chunk at the answer) and the stream
// manager (which drops such a segment). Wall clocks [start, end] in
// milliseconds since the epoch are valid at now when neither lies more than
// an hour before or after now, the end is not before the start and the
// length is under an hour. kSkip leaves out the bound on how far before now
// they may lie, for a chunk that was taken earlier and is fed again.
enum class TooOldBound { kApply, kSkip };
bool HasValidWallClocks(int64_t start, int64_t end, int64_t now, TooOldBound too_old = TooOldBound::kApply);

class Segment {
 public:
  // Queue decision of the stream manager.
  enum ProcessingState : int32_t {
    NONE = 0,     // not decided yet
    KEEP = 1,     // hold in the stream queue; persist only if an event covers it
    PERSIST = 2,  // record it
    DROP = 3,     // discard it at the front of the stream queue
  };

  // (file id of the container file, recorded); "" and false from the
  // destructor.
  using DoneCallback = std::function<void(const std::string& file_id, bool recorded)>;

  // Times are milliseconds since the epoch. file_manager is the creating
  // handler thread's, held so that it outlives the segment.
  Segment(const qv::StreamInfo& stream_info, std::string path, uint64_t seq_num, int64_t start_ts_wc,
          int64_t end_ts_wc, int64_t first_dts, int64_t last_dts, uint64_t received_ts,
          std::shared_ptr<qv::FileManager> file_manager, uint64_t created_ts);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Answers the completion callback, if one is pending; later calls do
  // nothing.
  void Complete(const std::string& file_id, bool recorded);
  // Its fate is decided (recorded, or refused by a rule): the destructor
  // removes the chunk and its marker. status replaces status_.
  void Settle(const char* status) {
    status_ = status;
    settled_ = true;
  }
  // Settled, keeping the status it has.
  void Settle() { settled_ = true; }
  bool IsSettled() const { return settled_; }

  DoneCallback done_callback_;
  qv::StreamInfo stream_info_;
  int64_t start_ts_wc_;
  int64_t end_ts_wc_;
  int64_t first_dts_;
  int64_t last_dts_;
  uint64_t seq_num_;
  std::string path_;
  uint64_t created_ts_;           // chunk file's modification time
  uint64_t received_ts_;          // the front end took up the request
  uint64_t queued_ts_ = 0;        // the stream manager began processing
  uint64_t rec_queued_ts_ = 0;    // entered the recording queue
  uint64_t transcode_start_ts_ = 0;
  uint64_t transcode_end_ts_ = 0;
  uint64_t record_start_ts_ = 0;
  uint64_t record_end_ts_ = 0;
  uint64_t deleted_ts_ = 0;
  bool record_attempted_ = false;  // appended; gates the "record=" figure
  ProcessingState processing_state_ = NONE;
  int32_t recording_mode_ = 0;     // a qv::RecordingMode value, set by the camera manager
  std::string status_ = "none";
  std::string log_prefix_;         // the stream key
  std::shared_ptr<qv::FileManager> file_manager_;
  // A file that goes with the chunk file (its accepted marker), or empty.
  std::string marker_path_;
  // A chunk answered OK before a restart or a pause of the recording state,
  // fed again: the events that decided whether to keep it may be gone.
  bool replayed_ = false;

 private:
  bool settled_ = false;
};

}  // namespace qv::vdk
