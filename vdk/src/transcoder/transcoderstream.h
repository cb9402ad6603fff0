// TranscoderStream: one output stream of a live-timelapse Transcoder. It
// decides which source frames the output wants, receives the encoded
// frames, cuts them into GOPs that start at key frames and keeps each GOP as
// container records (an in-memory TZR writer; each GOP is one partition),
// fragmented MP4 (one fragment per frame) and, for GIF outputs, GIF bytes.
// At each trigger it hands the frames made since the last trigger and the
// complete GOPs to the transcoding thread through the stream's callbacks;
// a frame of an fMP4 output counts as made once the next frame has closed
// its fragment, which then says how long it lasts.
//
// Used on the owning transcoding thread only; the callbacks run inside the
// Transcoder's AddStream, Transcode and Flush. A receiver copies what it
// keeps: the frames chunk is emptied after its callback and delivered GOPs
// are reused for later ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/iobuffer.h"
#include "kwel_media/av1obu.h"
#include "kwel_media/codecinfo.h"
#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/writerfmp4.h"
#include "kwel_mediaformats/writerkwel.h"
#include "vdk/transcoder/gop_chunk.h"
#include "vdk/transcoder/transcoderconfig.h"

namespace qv::vdk {

class TranscoderFeedParams;

class TranscoderStream : public kwel::mediaformats::WriterKWEL::Observer,
                         public kwel::mediaformats::WriterFMP4::Observer {
 public:
  // A stream initialised for the owning transcoder, or null with err set to
  // the result of Init.
  static std::shared_ptr<TranscoderStream> Create(uint64_t transcoder_id, const stream_params_t& params,
                                                  const std::string& tag, int32_t& err);

  ~TranscoderStream() override;
  TranscoderStream(const TranscoderStream&) = delete;
  TranscoderStream& operator=(const TranscoderStream&) = delete;

  // Creates the TZR writer; 0 or its result.
  int32_t Init();
  // Tells the owner of on_stream_opened that the stream exists.
  void TriggerOnStreamOpened();
  // Whether the output wants the source frame with this timestamp (ms);
  // feed: the running Transcode call's parameters, null outside one.
  bool ShouldTranscode(const kwel::media::dts_cts_t& ts, const TranscoderFeedParams* feed);
  bool IsGif() const { return isGif; }
  // One encoded output frame; 0 or a failure value (6: unparsable AV1 or a
  // GIF header longer than the frame, 7: no codec info for the fMP4 writer,
  // or a writer's negative result).
  int32_t SignalTranscodedFrame(const uint8_t* data, uint32_t size, uint32_t fixedHeaderSize,
                                const kwel::media::dts_cts_t& ts);
  // Frames since the last trigger, then complete GOPs (all of them when
  // flushing).
  void TriggerGopsAndFramesAvailable(bool isFlush);
  // A copy of the GOP in progress with the initialisation segment and GIF
  // header, for a subscriber that joins mid-GOP; gopOut stays empty
  // otherwise. Always 0.
  int32_t GetPartialGop(IOBuffer& fmp4InitOut, IOBuffer& gifHeaderOut, gop_chunk_t& gopOut);
  std::string ToString() const;

  uint64_t StreamId() const { return stream_id; }
  const stream_params_t& Params() const { return params_; }

  // WriterKWEL::Observer
  bool WriteKWELData(const kwel::mediaformats::io_list_t& list) override;
  // WriterFMP4::Observer
  bool OnProgressiveStart() override;
  bool OnInitSegmentDone(uint64_t, uint64_t) override { return true; }
  bool OnFragmentStart(int64_t) override { return true; }
  bool OnFragmentEnd(int64_t) override { return true; }
  bool OnChunk(uint8_t, const uint8_t*, uint64_t) override { return true; }
  bool OnProgressiveData(uint8_t kind, const uint8_t* data, uint64_t size) override;

 private:
  friend class TranscoderStreamTestPeer;

  TranscoderStream(uint64_t transcoder_id, const stream_params_t& params, const std::string& tag);

  std::shared_ptr<gop_chunk_t> CreateGop(int64_t t);
  void EvictCompleteGops(bool isFlush);
  void TriggerOnFramesAvailable();
  void TriggerOnGopsAvailable(bool isFlush);
  int32_t InitFmp4(const uint8_t* data, uint32_t size, uint32_t clockRate);
  bool IsKeyFrame(const uint8_t* data, uint32_t size, int32_t& err);
  // Ends the open TZR partition, whose footer goes to the GOP in progress.
  int32_t CloseTzrPartition();
  // Moves the held frames to the frames of the next delivery: their
  // fragment and the first `records` bytes of the held container records
  // (the bytes after those belong to the frame being written).
  void ReleaseHeldFrames(uint32_t records);
  // The same for everything held, closing the fragment of the last frame.
  void ReleaseAllHeldFrames();
  std::string Prefix() const { return "[" + tag_ + "] "; }
  std::string FailurePrefix(uint32_t size, uint32_t fixedHeaderSize, const kwel::media::dts_cts_t& ts) const;

  const uint64_t stream_id;
  const uint64_t transcoder_id_;
  stream_params_t params_;
  stream_params_t::stream_opened_fn on_stream_opened_;
  stream_params_t::frames_available_fn on_frames_available_;
  stream_params_t::gops_available_fn on_gops_available_;
  const bool isGif;
  std::unique_ptr<kwel::mediaformats::WriterKWEL> tzr_writer_;
  std::unique_ptr<kwel::mediaformats::WriterFMP4> fmp4_writer_;
  IOBuffer gif_header_;
  std::unique_ptr<kwel::media::codec_info_video_t> codec_info_;
  IOBuffer fmp4_init_;
  std::vector<std::shared_ptr<gop_chunk_t>> active_gops_;  // oldest first; only the last may be open
  std::vector<std::shared_ptr<gop_chunk_t>> free_gops_;
  std::shared_ptr<gop_chunk_t> current_gop_;
  const std::shared_ptr<gop_chunk_t> raw_frames_buffer_;
  // Frames written whose fragment has not come out yet: the fMP4 writer
  // closes a fragment when the next frame gives the last one's duration.
  // Live subscribers get them, container records and fragment alike, only
  // then. held_gop_ is the GOP of the newest of them, which their fragment
  // goes to.
  const std::unique_ptr<gop_chunk_t> held_;
  std::shared_ptr<gop_chunk_t> held_gop_;
  int64_t last_released_ts_ = -1;  // wall-clock ms of the last frame handed out
  int64_t last_taken_ts_ = 0;
  std::string fmp4Codec;
  const kwel::media::codec_type_t output_codec_;
  int32_t trace_level_ = 0;
  std::unique_ptr<qv::media::av1::State> av1_parser_;
  bool tzr_partition_open_ = false;
  const std::string tag_;
};

}  // namespace qv::vdk
