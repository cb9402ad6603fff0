/*
 * Picks one JPEG for a wanted moment on top of the steps shared through OperationExtraction.
 * DoWork sets the lookup and the seek to params_.time for Extract, and ReadAndTranscode sets the
 * frame filter for Feed. Transcoded frames come back through OnTranscodedFrame, which holds one
 * candidate in output_ and raises stop_ to end the feeding.
 */
#include "thumbnail/operationextractjpg.h"

#include "common/textutils.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

#define JPG_WORK_LOG(level) KWEL_LOG(level) << "    OperationExtractJpg::DoWork"
#define JPG_FEED_LOG(level) KWEL_LOG(level) << "<-# OperationExtractJpg::ReadAndTranscode"

void OperationExtractJpg::DoWork() {
  extraction_kind_t kind;
  // Both bounds are the same moment, so only a recording that covers it matches.
  kind.lookup_start = params_.time;
  kind.lookup_end = params_.time;
  kind.seek_time = params_.time;
  kind.reader_failed = kReadFailed;
  Extract(params_, kind);
}

ErrorCode OperationExtractJpg::ReadAndTranscode(int64_t started) {
  feed_kind_t kind;
  // The kind's end stays at INT64_MAX, so stop_ is what ends a successful feed before the end of
  // the file.
  kind.obey_stop = true;
  kind.key_frames_only = params_.key_frames_only;
  return Feed(params_, started, kind);
}

int OperationExtractJpg::OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                                           const kwel::media::dts_cts_t& ts) {
  width_ = width;
  height_ = height;
  // Equality is not later. For a wanted 5000, outputs at 4900, 4960 and 5020 store the first,
  // replace it with the second, then keep the second and stop. A first output at 5020 is stored
  // and stops at once.
  const bool later = OutputTime(ts) > params_.time;
  if (output_->GetAvailableBytesCount() == 0 || !later) {
    // AppendOutput adds to the buffer, so the older candidate must go first.
    output_->IgnoreAll();
    if (!AppendOutput(data, size)) return -1;
  }
  stop_ = later;
  return 0;
}

// The offset and length in info are not logged for this kind.
void OperationExtractJpg::LogStep(Step step, const step_info_t& info) {
  switch (step) {
    case Step::kReaderNotCreated:
      JPG_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant Create ReaderKWEL() in " << info.ms << " ms err = " << info.error
                                    << " Id=" << id_;
      break;
    case Step::kPartitionNotRead:
      break;  // read from the start instead
    case Step::kSeekFailed:
      JPG_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant SeekToWallClock() in " << info.ms << " ms err = " << info.error
                                    << " id=" << id_;
      break;
    case Step::kFlushFailed:
      JPG_WORK_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant Flush() in " << info.ms << " ms err = " << info.error
                                    << " id=" << id_;
      break;
    case Step::kPositionFailed:
      JPG_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant Cursor() in " << info.ms << " ms err = " << info.error;
      break;
    case Step::kShortRead:
      JPG_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant read " << Path() << " data source ReadBuffer() err="
                                    << info.error << " id=" << id_;
      break;
    case Step::kTranscoderInitFailed:
      JPG_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Cant CreateTranscoder() for video codec " << tagToText(info.codec)
                                    << " in " << info.ms << " ms err = " << info.error << " id=" << id_;
      break;
    case Step::kTranscodeFailed:
      JPG_FEED_LOG(LOG_LEVEL_ERROR) << " FAILED! Transcode err=" << info.error << " id=" << id_;
      break;
    case Step::kNoOutput:
      JPG_WORK_LOG(LOG_LEVEL_ERROR) << " id=" << id_ << " FAILED! Extract JPG from " << " Resulted in 0 bytes";
      break;
    case Step::kSuccess:
      JPG_WORK_LOG(LOG_LEVEL_INFO) << " OK " << " in " << info.ms << " ms, id=" << id_;
      break;
  }
}

}  // namespace qv::vdk
