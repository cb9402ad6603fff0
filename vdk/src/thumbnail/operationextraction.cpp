/*
 * Runs the pipeline that turns recorded video into image bytes for the concrete operations. A
 * subclass calls Extract with its settings; Extract finds and opens the file, then calls the
 * subclass's ReadAndTranscode, which calls Feed with its own limits. Feed copies each accepted
 * frame into input_ and passes it to transcoder_, which the first such frame creates. Subclasses
 * collect the results in output_ through AppendOutput, and Deliver hands them to the callback. An
 * object serves one extraction, since callback_ is spent and output_ is not emptied.
 */
#include "thumbnail/operationextraction.h"

#include <algorithm>

#include "common/platform.h"
#include "common/textutils.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/codecinfo.h"
#include "qvcommon/ipc_filelock.h"
#include "vdk/recordingservice.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::media::codec_type_t;
using kwel::media::dts_cts_t;
using kwel::media::media_frame_t;

// A recording whose picture size the service would scale to more than this
// per side is refused before the service is asked.
bool DerivedSizeWithinCap(const kwel::avcodec::rescaler_settings_t& rescaler, uint32_t source_width,
                          uint32_t source_height) {
  const uint64_t width = rescaler.targetResolution.w;
  const uint64_t height = rescaler.targetResolution.h;
  // Both sides given or both open means no side follows from the aspect ratio, so there is nothing
  // to check here.
  if ((width == 0) == (height == 0)) return true;  // nothing derived
  // A crop counts only when both its sides are set; it then replaces the source size as the aspect
  // ratio, even if the source size is unknown.
  const bool cropped = rescaler.crop.width != 0 && rescaler.crop.height != 0;
  const uint64_t reference_width = cropped ? rescaler.crop.width : source_width;
  const uint64_t reference_height = cropped ? rescaler.crop.height : source_height;
  if (reference_width == 0 || reference_height == 0) return false;
  // With height 500 and a 1366x768 reference the width is 500 * 1366 / 768 = 889, which counts as
  // 890 below. Height 8192 with 1920x1080 gives 14563, counted as 14564. The 64-bit operands leave
  // room for the product.
  const uint64_t derived =
      width == 0 ? height * reference_width / reference_height : width * reference_height / reference_width;
  return derived + (derived & 1) <= kMaxSnapshotSide;  // the service raises odd sizes
}

// Picture size from the parameter sets of a key frame; false when the
// frame carries none.
bool PictureSize(codec_type_t codec, const uint8_t* data, size_t size, uint32_t clock_rate, uint32_t& width,
                 uint32_t& height) {
  int32_t error = 0;
  kwel::media::codec_info_video_t* info = nullptr;
  if (codec == kwel::media::CODEC_VIDEO_H264) {
    info = kwel::media::codec_info_video_h264_t::GetInstance(data, size, clock_rate, error);
  } else if (codec == kwel::media::CODEC_VIDEO_H265) {
    info = kwel::media::codec_info_video_h265_t::GetInstance(data, size, clock_rate, error);
  } else if (codec == kwel::media::CODEC_VIDEO_AV1) {
    info = kwel::media::codec_info_video_av1_t::GetInstance(data, size, clock_rate, error);
  }
  // Still null for a codec outside the three above, as well as for a frame that could not be
  // parsed.
  if (info == nullptr) return false;
  width = info->_width;
  height = info->_height;
  // The size is copied out first, because info is gone after this call.
  kwel::media::codec_info_t::Destroy(info);
  return width != 0 && height != 0;
}

}  // namespace

// Name() is virtual, so lines logged from this shared code carry the name of the concrete
// operation.
#define EXTRACTION_LOG(level, method) KWEL_LOG(level) << "    " << Name() << "::" << method
#define EXTRACTION_EXIT(level, method) KWEL_LOG(level) << "<-# " << Name() << "::" << method

OperationExtraction::OperationExtraction(OperationObserver* observer, Callback callback)
    : Operation(observer), callback_(std::move(callback)), output_(std::make_shared<IOBuffer>()) {
  auto service = RecordingService::GetInstance();
  db_ = std::make_shared<qv::Db>(service ? service->GetConnectionPool() : nullptr);
  db_->SetTrace(TraceConfig::GetInstance()->trace_db != 0);
}

OperationExtraction::~OperationExtraction() = default;

int64_t OperationExtraction::NowMs() { return static_cast<int64_t>(getWallClockMicros() / 1000); }

ErrorCode OperationExtraction::QueryRecordingFileByChannel(const std::string& camera_id, qv::StreamChannel channel,
                                                           int64_t start, int64_t end, std::string& path,
                                                           qv::StreamType type) {
  std::vector<qv::FileInfoEx> files;
  const qv::DbError error =
      db_->GetFilesForInterval(files, camera_id, "", static_cast<uint64_t>(std::max<int64_t>(start, 0)),
                               static_cast<uint64_t>(std::max<int64_t>(end, 0)), type, channel, true, "");
  // Placed before the error check so that it runs whether the query succeeded or not.
  db_->Commit();
  if (error != qv::DbError::SUCCESS) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    OperationExtraction::" << "QueryRecordingFileByChannel"
                              << " FAILED! Query start=" << DateTimeToString(start, true, false, true)
                              << " end=" << DateTimeToString(end, true, false, true)
                              << " channel=" << static_cast<int32_t>(channel)
                              << " err=" << qv::Db::ErrorToString(error) << " id=" << id_;
    return kRecordingFileNotFound;
  }
  if (files.empty()) return kRecordingFileNotFound;
  // Only the first file is used, even when the interval spans several.
  path = files.front().path;
  return kOk;
}

std::string OperationExtraction::GetVideoCodecName(codec_type_t codec) {
  if (codec == kwel::media::CODEC_VIDEO_H264) return "h264";
  if (codec == kwel::media::CODEC_VIDEO_H265) return "h265";
  if (codec == kwel::media::CODEC_VIDEO_AV1) return "av1";
  KWEL_LOG(LOG_LEVEL_ERROR) << "<-# OperationExtraction::" << "GetVideoCodecName"
                            << " FAILED! Unsupported video codec " << tagToText(codec) << " id=" << id_;
  return "";
}

// Order: look the file up, lock it shared (held to the end, so that no
// append or recycling changes it under the reader), open, position, feed,
// flush, deliver. Every path ends in Deliver.
void OperationExtraction::Extract(GenerationParams& params, const extraction_kind_t& kind) {
  // Taken before the lookup, so the logged durations include the database query and the wait for
  // the lock.
  const int64_t started = NowMs();
  std::string path;
  ErrorCode code = QueryRecordingFileByChannel(params.camera_id, params.channel, kind.lookup_start, kind.lookup_end,
                                               path, params.stream_type);
  if (code != kOk) {
    Deliver(code);
    return;
  }
  params.file_path = path;
  path_ = path;

  // Held by this local until Extract returns, so the callback run by Deliver still executes under
  // the lock.
  qv::IPCFileLock lock(path, true);
  if (!lock.TryLockFor(qv::kIPCFileLockWaitMillis)) {
    EXTRACTION_LOG(LOG_LEVEL_ERROR, "DoWork") << " IPCFileLock timed out: " << path << " id=" << id_;
    Deliver(kIoError);
    return;
  }
  if (kind.log_long_lock && NowMs() - started > 5000) {
    EXTRACTION_LOG(LOG_LEVEL_INFO, "DoWork")
        << " long lock acquisition in " << NowMs() - started << " ms src=" << path << " id=" << id_;
  }

  int32_t error = 0;
  reader_ = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, error);
  if (!reader_) {
    LogStep(Step::kReaderNotCreated, {NowMs() - started, error});
    Deliver(kind.reader_failed);
    return;
  }
  if (reader_->ReadPartition(0, error) != nullptr) {
    // Snapping backwards starts the feed at or before the wanted time, which gives the decoder
    // earlier frames to build on.
    error = reader_->SeekToWallClock(kind.seek_time, kwel::mediaformats::SNAP_MODE_BEFORE).second;
    if (error != 0) {
      LogStep(Step::kSeekFailed, {NowMs() - started, error});
      Deliver(kSeekFailed);
      return;
    }
  } else if (kind.partition_required) {
    LogStep(Step::kPartitionNotRead, {NowMs() - started, error});
    Deliver(kSeekFailed);
    return;
  } else {
    // Records without partitions (a file as chunks are written): read it
    // from its start.
    reader_->SeekToRawOffset(0);
  }

  code = ReadAndTranscode(started);
  if (code != kOk) {
    Deliver(code);
    return;
  }
  // No transcoder exists when the feed ended without one accepted video frame; there is then
  // nothing to flush.
  if (transcoder_) {
    const int32_t flushed = transcoder_->Flush();
    // Flushing can still produce output, and an append may be refused then. This is tested before
    // the flush result so that the refusal is reported as kTranscodeFailed, whatever Flush
    // returned.
    if (output_refused_) {
      LogStep(Step::kTranscodeFailed, {NowMs() - started, flushed});
      Deliver(kTranscodeFailed);
      return;
    }
    if (flushed != 0) {
      LogStep(Step::kFlushFailed, {NowMs() - started, flushed});
      Deliver(static_cast<ErrorCode>(flushed));
      return;
    }
  }
  if (kind.output_required && output_->GetAvailableBytesCount() == 0) {
    LogStep(Step::kNoOutput, {NowMs() - started, 0});
    Deliver(kNoFrames);
    return;
  }
  const int64_t elapsed = NowMs() - started;
  if (kind.success_line && elapsed > 1000) LogStep(Step::kSuccess, {elapsed, 0});
  Deliver(kOk);
}

ErrorCode OperationExtraction::Feed(GenerationParams& params, int64_t started, const feed_kind_t& kind) {
  for (;;) {
    if (kind.obey_stop && stop_) return kOk;
    int32_t error = 0;
    const media_frame_t* frame = reader_->ReadFrame(error);
    if (frame == nullptr) {
      // A null frame without an error is the end of the file, which is a normal end of the feed.
      if (error == 0) return kOk;
      EXTRACTION_EXIT(LOG_LEVEL_ERROR, "ReadAndTranscode") << " FAILED! Can't read frame err=" << error << " id=" << id_;
      return kReadFailed;
    }
    if (kwel::media::IsAudioCodec(frame->codec)) continue;
    if (kind.key_frames_only && !frame->keyFrame) continue;
    // Without a valid clock the frame has no wall-clock time to compare with the end or to give
    // the transcoder.
    if (frame->clockSync == nullptr || !frame->clockSync->IsValid()) continue;

    dts_cts_t ts;
    // From here on times are wall-clock milliseconds, the unit in which kind.end is compared.
    ts.dts.value = frame->clockSync->ToWallClock(frame->timestamps, 1000);
    ts.dts.clockRate = 1000;
    const auto& dts = frame->timestamps.dts;
    if (dts.value < 0) {
      ts.cts = 0;
    } else if (dts.clockRate == 0) {
      // A zero clock rate cannot be divided by, so this marker value stands in for the offset.
      ts.cts = 0xFFFFFFFF;
    } else if (dts.clockRate == 1000) {
      ts.cts = frame->timestamps.cts;
    } else {
      // Rescales to milliseconds, rounding to nearest: a cts of 3050 at 90000 Hz gives (3050000 +
      // 45000) / 90000 = 34. The product is 64 bits wide so that a large cts does not wrap.
      ts.cts = static_cast<uint32_t>((uint64_t{frame->timestamps.cts} * 1000 + dts.clockRate / 2) / dts.clockRate);
    }
    if (ts.dts.value > kind.end) return kOk;

    // The payload, in memory or in the reader's source; one buffer for all
    // frames, never larger than an output buffer may grow.
    if (frame->size > IOBuffer::kMaxSize) {
      LogStep(Step::kShortRead, {NowMs() - started, 0, frame->offset, frame->size});
      return kIoError;
    }
    input_.resize(frame->size);
    if (frame->data != nullptr) {
      std::copy(frame->data + frame->offset, frame->data + frame->offset + frame->size, input_.begin());
    } else if (frame->source == nullptr) {
      LogStep(Step::kPositionFailed, {NowMs() - started, 0, frame->offset, frame->size});
      return kIoError;
    } else {
      const int64_t offset = static_cast<int64_t>(frame->offset);
      const int64_t at = frame->source->Seek(offset);
      // Anything but the exact offset means the read would pick up other bytes, so the feed stops.
      if (at != offset) {
        LogStep(Step::kPositionFailed, {NowMs() - started, at, frame->offset, frame->size});
        return kIoError;
      }
      const int64_t read = frame->source->ReadBuffer(input_.data(), frame->size);
      if (read != static_cast<int64_t>(frame->size)) {
        LogStep(Step::kShortRead, {NowMs() - started, read, frame->offset, frame->size});
        return kIoError;
      }
    }

    // Deferred to the first accepted frame because its codec and payload are needed; input_ must
    // be filled by now.
    if (!transcoder_) {
      const ErrorCode code = StartTranscoder(params, *frame, started);
      if (code != kOk) return code;
    }
    const int32_t result = transcoder_->TranscodeFrame(input_.data(), input_.size(), ts, false);
    if (result != 0) {
      LogStep(Step::kTranscodeFailed, {NowMs() - started, result});
      return kTranscodeFailed;
    }
  }
}

ErrorCode OperationExtraction::StartTranscoder(GenerationParams& params, const media_frame_t& frame,
                                               int64_t started) {
  const std::string name = GetVideoCodecName(frame.codec);
  if (name.empty()) {
    EXTRACTION_EXIT(LOG_LEVEL_ERROR, "ReadAndTranscode") << " FAILED! Cant get video codec name for file " << path_
                                                         << " video codec " << tagToText(frame.codec) << " id=" << id_;
    return kUnsupportedCodec;
  }
  params.codecName = name;
  params.codecType = kwel::media::CodecTypeFromString(name);

  // A target with one open side gets it from the recording's aspect ratio
  // in the service; that side is capped like the ones the client gave, and
  // a recording whose picture size is unknown cannot be checked.
  if (params.streams.size() == 1) {
    uint32_t width = 0, height = 0;
    // The result can be ignored: a failure leaves a zero side, and DerivedSizeWithinCap refuses
    // that when it needs the source size.
    PictureSize(frame.codec, input_.data(), input_.size(), frame.timestamps.dts.clockRate, width, height);
    if (!DerivedSizeWithinCap(params.streams[0].settings.rescaler, width, height)) {
      EXTRACTION_EXIT(LOG_LEVEL_ERROR, "ReadAndTranscode")
          << " FAILED! Requested size exceeds 8192 pixels per side id=" << id_;
      return kTranscodeFailed;
    }
  }

  transcoder_ = std::make_shared<ImageTranscoder>(this);
  const int32_t result = transcoder_->Init(params, "");
  if (result != 0) {
    step_info_t info{NowMs() - started, result};
    info.codec = frame.codec;
    LogStep(Step::kTranscoderInitFailed, info);
    // The transcoder's own code is passed on as it is; transcoder_ stays set and is closed by
    // Deliver.
    return static_cast<ErrorCode>(result);
  }
  return kOk;
}

bool OperationExtraction::AppendOutput(const char* data, size_t size) {
  // The size is compared before it is narrowed to 32 bits, since a larger value would be cut to a
  // small one and pass.
  if (size > IOBuffer::kMaxSize || !output_->ReadFromBytes(data, static_cast<uint32_t>(size))) {
    output_refused_ = true;
    return false;
  }
  return true;
}

int64_t OperationExtraction::OutputTime(const dts_cts_t& ts) {
  return kwel::media::RescaleTimestamp(ts.dts.value, ts.dts.clockRate, 1000);
}

ErrorCode OperationExtraction::Deliver(ErrorCode code) {
  if (transcoder_) {
    // Closed before the callback runs, so the transcoder is already released when the receiver
    // gets the output.
    transcoder_->Close();
    transcoder_.reset();
  }
  if (callback_) {
    // Moved out and cleared before the call, so a second Deliver could not report twice. On
    // failure the callback still gets output_, with whatever was appended so far.
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    callback(output_, code, width_, height_);
  }
  // The task posted by Start calls this again after DoWork; the second call has no effect.
  NotifyDone();
  return code;
}

}  // namespace qv::vdk
