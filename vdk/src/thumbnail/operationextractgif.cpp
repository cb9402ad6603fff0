/*
 * Builds one animation from an interval of a recording. DoWork looks up the whole interval but
 * seeks to its start, and Extract then calls ReadAndTranscode, which lets Feed run up to the end
 * time. The output chunks are joined in arrival order by OnTranscodedFrame, and LogStep words the
 * messages for the steps that Extract and Feed report.
 */
#include "thumbnail/operationextractgif.h"

#include "common/textutils.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

#define GIF_WORK_LOG(level) KWEL_LOG(level) << "    OperationExtractGif::DoWork"
#define GIF_FEED_LOG(level) KWEL_LOG(level) << "<-# OperationExtractGif::ReadAndTranscode"

void OperationExtractGif::DoWork() {
  extraction_kind_t kind;
  kind.lookup_start = params_.start;
  kind.lookup_end = params_.end;
  kind.seek_time = params_.start;
  kind.log_long_lock = true;
  // A reader that cannot be created is delivered as kReadFailed here, where the single-frame
  // operation delivers kReaderCreateFailed.
  kind.reader_failed = kReadFailed;
  Extract(params_, kind);
}

ErrorCode OperationExtractGif::ReadAndTranscode(int64_t started) {
  // No lower bound: the frames from the seek point before start are fed
  // too, so that the first image decodes.
  feed_kind_t kind;
  kind.key_frames_only = params_.key_frames_only;
  // Inclusive: a frame stamped exactly at the end is still fed, and the first later one ends the
  // feed with kOk.
  kind.end = params_.end;
  return Feed(params_, started, kind);
}

int OperationExtractGif::OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                                           const kwel::media::dts_cts_t&) {
  // Overwritten by each chunk, so the callback receives the size that came with the last one.
  width_ = width;
  height_ = height;
  // A refusal is also kept in output_refused_, so Extract fails the job even when it happens
  // during the final flush.
  return AppendOutput(data, size) ? 0 : -1;
}

void OperationExtractGif::LogStep(Step step, const step_info_t& info) {
  switch (step) {
    case Step::kReaderNotCreated:
      GIF_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Unable to create reader err=" << info.error << " id=" << id_;
      break;
    case Step::kPartitionNotRead:
      break;  // read from the start instead
    case Step::kSeekFailed:
      GIF_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant seek to wc in " << info.ms << " ms err=" << info.error
                                    << " id=" << id_;
      break;
    case Step::kFlushFailed:
      GIF_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant Flush() in " << info.ms << " ms err=" << info.error
                                    << " id=" << id_;
      break;
    case Step::kPositionFailed:
      GIF_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Can't position data source offset=" << info.offset << " id=" << id_;
      break;
    case Step::kShortRead:
      GIF_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Can't read buffer length=" << info.length << " id=" << id_;
      break;
    case Step::kTranscoderInitFailed:
      GIF_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant CreateTranscoder() for video codec " << tagToText(info.codec)
                                    << " in " << info.ms << " ms err = " << info.error << " id=" << id_;
      break;
    case Step::kTranscodeFailed:
      GIF_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Can't transcode err=" << info.error << " id=" << id_;
      break;
    // Reached after the flush, when not one byte was appended; the job then ends with kNoFrames.
    case Step::kNoOutput:
      GIF_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! No frames found in " << info.ms << " ms id=" << id_;
      break;
    // Extract reports success only for jobs that took more than 1000 ms, so quick ones leave no
    // line.
    case Step::kSuccess:
      GIF_WORK_LOG(LOG_LEVEL_INFO) << " OK " << Path() << " in " << info.ms << " ms id=" << id_;
      break;
  }
}

}  // namespace qv::vdk
