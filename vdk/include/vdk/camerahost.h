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
#include <cstdint>
#include <memory>
#include <string>

#include "qvcommon/db/streaminfo.h"
#include "qvcommon/fileinfo.h"
#include "qvcommon/typeutils.h"

namespace qv::vdk {

class Segment;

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
  // no database connection could be had in time: the host counts it and
  // runs the stream's recording queue again shortly. Without a host the
  // segment waits for the stream's next one.
  virtual void RetryRecordingLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type) {
    (void)camera_id;
    (void)channel;
    (void)type;
  }
  // A chunk answered OK was not recorded because its file had gone.
  virtual void CountLostChunk() = 0;
  // The front segment of a stream that no further segment may follow (the
  // thumbnails: only stores feed them) was put back for a retry or held by
  // a recovery: the host runs the stream's recording queue again shortly,
  // and so on until the segment is recorded or dropped. Without a host it
  // waits for the stream's next segment.
  virtual void RetrySegmentLater(const std::string& camera_id, qv::StreamChannel channel, qv::StreamType type) {
    (void)camera_id;
    (void)channel;
    (void)type;
  }
};

}  // namespace qv::vdk
