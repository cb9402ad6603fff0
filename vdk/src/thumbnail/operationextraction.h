// Common base of the operations that cut images out of recorded container
// files (JPEG, GIF, original frame): the database lookup of the recording,
// the codec name of the recorded video, the feeding of recorded frames into
// an image transcoder, the buffers and the delivery of the result. Each
// runs once on one image-pool executor thread; the transcoder's outputs
// arrive on that thread, inside the feeding and flushing calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/iobuffer.h"
#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "qvcommon/db/db.h"
#include "snapshots/snapshotparams.h"
#include "thumbnail/operation.h"
#include "transcoder/basetranscoder.h"
#include "vdk/errorcode.h"

namespace qv::vdk {

class OperationExtraction : public Operation, public ImageTranscoder::Observer {
 public:
  // Called once, on every path: the output (possibly partly filled on a
  // failure), the result and the size of the last output frame.
  using Callback = std::function<void(std::shared_ptr<IOBuffer> bytes, ErrorCode code, uint16_t width, uint16_t height)>;

  OperationExtraction(OperationObserver* observer, Callback callback);
  ~OperationExtraction() override;

  // Path of the earliest-starting recording file of the stream that
  // overlaps [start, end]; 13 when the query fails or finds none.
  virtual ErrorCode QueryRecordingFileByChannel(const std::string& camera_id, qv::StreamChannel channel,
                                                int64_t start, int64_t end, std::string& path, qv::StreamType type);
  // "h264", "h265", "av1", or empty (logged) for any other codec.
  virtual std::string GetVideoCodecName(kwel::media::codec_type_t codec);
  // The feeding loop; started: the start of DoWork in ms.
  virtual ErrorCode ReadAndTranscode(int64_t started) = 0;

 protected:
  // The steps whose log lines differ between the three kinds.
  enum class Step {
    kReaderNotCreated,
    kPartitionNotRead,
    kSeekFailed,
    kFlushFailed,
    kPositionFailed,
    kShortRead,
    kTranscoderInitFailed,
    kTranscodeFailed,
    kNoOutput,
    kSuccess,
  };
  struct step_info_t {
    int64_t ms = 0;         // since the start of DoWork
    int64_t error = 0;      // result code of the failed call
    uint64_t offset = 0;    // payload position (kPositionFailed)
    uint64_t length = 0;    // payload length (kShortRead)
    kwel::media::codec_type_t codec = 0;  // kTranscoderInitFailed
  };
  // Writes the kind's line of a step (all at the error level but kSuccess).
  virtual void LogStep(Step step, const step_info_t& info) = 0;
  // The class name that starts the kind's log lines.
  virtual const char* Name() const = 0;

  // What differs in the course of the work.
  struct extraction_kind_t {
    int64_t lookup_start = 0;  // [t, t] or [start, end]
    int64_t lookup_end = 0;
    int64_t seek_time = 0;     // t or start
    bool log_long_lock = false;
    bool partition_required = false;  // a file without partitions fails
    ErrorCode reader_failed = kReadFailed;
    bool output_required = true;      // no output bytes end with 14
    bool success_line = true;
  };
  // The whole work of DoWork on the parameters' recording; delivers.
  void Extract(GenerationParams& params, const extraction_kind_t& kind);

  // What the feeding loop does with the frames it reads.
  struct feed_kind_t {
    bool obey_stop = false;         // return once stop_ is set
    bool key_frames_only = false;
    int64_t end = INT64_MAX;        // return at the first video frame after it
  };
  // Reads, filters and feeds frames until the end of the file, a stop or a
  // failure.
  ErrorCode Feed(GenerationParams& params, int64_t started, const feed_kind_t& kind);

  // Appends an output chunk; false (the frame is refused) when the output
  // buffer cannot take it.
  bool AppendOutput(const char* data, size_t size);
  // Wall clock in ms of an output frame's timestamp.
  static int64_t OutputTime(const kwel::media::dts_cts_t& ts);

  static int64_t NowMs();
  const std::string& Path() const { return path_; }
  std::shared_ptr<IOBuffer> Output() const { return output_; }

  Callback callback_;
  std::shared_ptr<qv::Db> db_;
  std::unique_ptr<kwel::mediaformats::ReaderKWEL> reader_;
  bool stop_ = false;
  std::vector<uint8_t> input_;  // the current frame's payload, re-used
  std::shared_ptr<IOBuffer> output_;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  std::shared_ptr<ImageTranscoder> transcoder_;

 private:
  // The first fed frame: codec name, size check, transcoder.
  ErrorCode StartTranscoder(GenerationParams& params, const kwel::media::media_frame_t& frame, int64_t started);
  ErrorCode Deliver(ErrorCode code);

  std::string path_;
  bool output_refused_ = false;  // an output chunk did not fit
};

}  // namespace qv::vdk
