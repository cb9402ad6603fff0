/*
 * Gathers the transcoded output around one recorded moment. DoWork describes the job and hands it
 * to Extract in the base class, which calls back ReadAndTranscode, and that starts the feed loop.
 * Output arrives in OnTranscodedFrame, which appends it and sets stop_ once the moment has passed;
 * Feed reads that flag before its next frame.
 */
#include "thumbnail/operationextractframe.h"

#include "common/textutils.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_ERROR;

#define FRAME_WORK_LOG(level) KWEL_LOG(level) << "    OperationExtractFrame::DoWork"
#define FRAME_FEED_LOG(level) KWEL_LOG(level) << "<-# OperationExtractFrame::ReadAndTranscode"

void OperationExtractFrame::DoWork() {
  extraction_kind_t kind;
  // Both ends of the lookup are the same instant, and the seek goes to that instant too.
  kind.lookup_start = params_.time;
  kind.lookup_end = params_.time;
  kind.seek_time = params_.time;
  kind.log_long_lock = true;
  // Without a readable partition there is no seek, and reading from the file start could yield the
  // wrong moment, so Extract fails with kSeekFailed.
  kind.partition_required = true;
  kind.reader_failed = kReaderCreateFailed;
  // An empty output reaches the snapshot service, which fails the task.
  kind.output_required = false;
  kind.success_line = false;
  Extract(params_, kind);
}

ErrorCode OperationExtractFrame::ReadAndTranscode(int64_t started) {
  feed_kind_t kind;
  // The feed has no end time set here; the flag from OnTranscodedFrame is what ends it before the
  // file does.
  kind.obey_stop = true;
  kind.key_frames_only = params_.key_frames_only;
  return Feed(params_, started, kind);
}

int OperationExtractFrame::OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                                             const kwel::media::dts_cts_t& ts) {
  width_ = width;
  height_ = height;
  // A refused append leaves stop_ as it was; the -1 and output_refused_ carry the failure.
  if (!AppendOutput(data, size)) return -1;
  // Strictly later: for a time of 5000, outputs at 4960 and 5000 keep the feed going, and one at
  // 5040 ends it after its own bytes were appended.
  stop_ = OutputTime(ts) > params_.time;
  return 0;
}

void OperationExtractFrame::LogStep(Step step, const step_info_t& info) {
  switch (step) {
    case Step::kReaderNotCreated:
      FRAME_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant create reader for file " << Path() << " in " << info.ms
                                      << " ms err=" << info.error << " id=" << id_;
      break;
    case Step::kPartitionNotRead:
      FRAME_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant read partition in " << info.ms << " ms err=" << info.error
                                      << " id=" << id_;
      break;
    case Step::kSeekFailed:
      FRAME_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant SeekToWallClock() for file " << Path() << " in " << info.ms
                                      << " ms err=" << info.error << " id=" << id_;
      break;
    case Step::kFlushFailed:
      FRAME_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant Flush() in " << info.ms << " ms err=" << info.error
                                      << " id=" << id_;
      break;
    case Step::kPositionFailed:
      FRAME_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Can't position data source offset=" << info.offset
                                      << " id=" << id_;
      break;
    case Step::kShortRead:
      FRAME_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Can't read buffer length=" << info.length << " id=" << id_;
      break;
    case Step::kTranscoderInitFailed:
      FRAME_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant CreateTranscoder() for file " << Path() << " video codec "
                                      << tagToText(info.codec) << " in " << info.ms << " ms err = " << info.error
                                      << " id=" << id_;
      break;
    case Step::kTranscodeFailed:
      FRAME_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Can't transcode err=" << info.error << " id=" << id_;
      break;
    // DoWork clears output_required and success_line, so Extract reports neither of these steps
    // for this class.
    case Step::kNoOutput:
    case Step::kSuccess:
      break;  // an empty output is delivered as it is
  }
}

}  // namespace qv::vdk
