// CameraHost: what the camera and stream managers need of the request
// handler that owns them: its transcoding thread and the dispatcher behind
// it. The request handler implements it; a camera manager holds it by shared
// pointer and may hold none (a camera manager used on its own), in which case
// transcoding is skipped, deletions are not announced and recoveries are not
// started.
//
// Called on the camera's request-handler thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qvcommon/db/streaminfo.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"
#include "vdk/retrypacer.h"

namespace qv::vdk {

class Segment;
class StreamManager;

class CameraHost {
 public:
  virtual ~CameraHost() = default;

  // Hands a segment to the handler's transcoding thread; false when the
  // handler has none.
  virtual bool TranscodeSegment(const std::shared_ptr<Segment>& segment) = 0;
  // Closes every transcoder of the camera; false when the handler has no
  // transcoding thread.
  virtual bool CloseTranscoders(const std::string& camera_id) = 0;
  // Announces that [start, end] (ms) of the camera's recordings was deleted.
  virtual void RecordingDeletedNotification(const std::string& camera_id, qv::StreamType type,
                                            qv::StreamChannel channel, uint64_t start, uint64_t end) = 0;
  // Starts the recovery of a container file on a heavy-task thread. Whoever
  // runs it, or finds it cannot be started, stores false into
  // recovery_ongoing (release store).
  virtual void RecoverFile(const qv::FileInfo& file, const qv::StreamInfo& stream,
                           std::shared_ptr<std::atomic<bool>> recovery_ongoing) = 0;
  // The front segment of the stream's recording queue was put back because
  // no database connection could be had in time, or none at all: the host
  // counts it against its admission and runs the stream's recording queue
  // again after delay (an interval of the monotonic clock). Without a host
  // the segment waits for the stream's next one.
  virtual void RetryRecordingLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type,
                                   std::chrono::milliseconds delay) {
    (void)camera_id;
    (void)channel;
    (void)type;
    (void)delay;
  }
  // A chunk answered OK was not recorded: its file had gone, or its
  // recording steps ran out.
  virtual void CountLostChunk() = 0;
  // Runs work on this thread after delay (an interval of the monotonic
  // clock), on the stream (camera, channel, type) if it still exists then.
  // The streams use it for what must not wait for their next segment, which
  // a camera that went silent never sends: a put-back front segment, a queue
  // held for an event window or a gap, a pending end time of the active
  // file. Without a host nothing runs: the stream waits for its next
  // segment.
  virtual void RunForStreamLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type,
                                 std::chrono::milliseconds delay, std::function<void(StreamManager&)> work) {
    (void)camera_id;
    (void)channel;
    (void)type;
    (void)delay;
    (void)work;
  }
  // The segments a stream holds back in its recording queue (put back for a
  // retry, held by a recovery or for a connection) changed by delta.
  virtual void CountHeldBack(int32_t delta) { (void)delta; }
  // What the handler knows of the database's reach, shared by its streams:
  // once one stream's end-time write found the database gone, the others'
  // retries wait for the handler's next try instead of each waiting out a
  // connection of their own. Null without a host: each stream paces only
  // itself.
  virtual RetryPacer* GetDatabasePacer() { return nullptr; }
};

}  // namespace qv::vdk
