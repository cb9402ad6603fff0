// Transcoder: the live-timelapse transcoder of one camera stream. The
// transcoding thread opens one per camera stream with the configured output
// streams and hands it the stream's recorded segments one at a time; the
// key frames of each segment's chunk file go through the remote graph, the
// encoded output reaches the TranscoderStreams (one per output stream), and
// at the end of a segment every stream delivers its frames and complete
// GOPs through its callbacks. Used on the owning transcoding thread only;
// every callback runs inside Init, Transcode or Flush on that thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/iobuffer.h"
#include "kwel_media/ownedframe.h"
#include "transcoder/basetranscoder.h"
#include "transcoder/transcoderstream.h"
#include "vdk/transcoder/gop_chunk.h"

namespace qv::vdk {

class Segment;

// What one Transcode call feeds: with a start (wall-clock ms, not negative)
// and a step other than 0, an output takes a frame only when it lies at
// least |step| ms after the last one it took.
class TranscoderFeedParams {
 public:
  virtual ~TranscoderFeedParams() = default;

  int64_t start = -1;  // -1: not set
  int64_t end = -1;    // -1: not set
  int64_t step = 0;    // 0: not set
};

// One recorded frame copied out of the reader, with the timestamp it is fed
// with. A frame whose payload cannot be read has size 0.
class gop_frame_t {
 public:
  gop_frame_t(const kwel::media::media_frame_t& frame, const kwel::media::dts_cts_t& timestamp)
      : frame_(frame, timestamp), timestamp_(timestamp) {}

  const uint8_t* Payload() const { return frame_.Payload(); }
  uint64_t PayloadSize() const { return frame_.PayloadSize(); }
  const kwel::media::dts_cts_t& Timestamp() const { return timestamp_; }

 private:
  kwel::media::owned_frame_t frame_;
  kwel::media::dts_cts_t timestamp_;
};

// Results of Transcode besides 0 and the reader's or graph's result codes.
inline constexpr uint32_t kTranscodeNoSegment = 0xFFFFFFFF;
inline constexpr uint32_t kTranscodeCodecMismatch = 4;
inline constexpr uint32_t kTranscodeEmptyFrame = 5;
inline constexpr uint32_t kTranscodeNoGraph = 6;

class Transcoder : public BaseTranscoder {
 public:
  Transcoder();
  ~Transcoder() override;

  // The new stream's id, or negative with err set (9: no stream object,
  // 6: the graph refused it). Called by Init for each configured output.
  int64_t AddStream(const stream_params_t& params, int32_t& err) override;
  // Reads the segment's chunk file under a shared lock and feeds its video
  // key frames; 0 once the whole file was fed and the streams triggered.
  uint32_t Transcode(const std::shared_ptr<Segment>& segment, const TranscoderFeedParams& feed);
  // The graph's flush; when it succeeds every stream delivers what it holds,
  // incomplete GOPs included.
  int32_t Flush() override;
  void TriggerGopsAndFramesAvailable(bool isFlush);
  // The GOP in progress of a stream; 9 when no stream has the id (the
  // outputs then stay untouched).
  int32_t GetPartialGop(uint64_t stream_id, IOBuffer& fmp4InitOut, IOBuffer& gifHeaderOut, gop_chunk_t& gopOut);

  bool ShouldTranscode(const void* userData, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) override;
  bool ShouldCloseEncoder(const void* userData, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) override;
  int SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                            uint32_t dataSize, uint32_t fixedHeaderSize, const kwel::media::dts_cts_t* ts) override;

 private:
  std::map<int64_t, std::shared_ptr<TranscoderStream>> streams_;
  const TranscoderFeedParams* feed_ = nullptr;  // only during Transcode
  std::shared_ptr<gop_frame_t> current_frame_;
};

}  // namespace qv::vdk
