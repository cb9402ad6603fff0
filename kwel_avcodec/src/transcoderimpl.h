// The transcoder graph's only implementation: a decoder node, the rescaler
// stages below it and their encoder stages. Asks the stages which frames
// are wanted before decoding, and hands every picture the decoder returns
// down the stages that recorded it. Driven on its caller's thread.
#pragma once

#include <memory>
#include <vector>

#include "kwel_avcodec/decoder.h"
#include "kwel_avcodec/transcoder.h"
#include "transcoderrescaler.h"

namespace kwel::avcodec::internal {

// Switches the graph's trace lines on when present, with any value.
inline constexpr const char* kTraceTranscoderVariable = "ADDON_TRACE_TRANSCODER";

class TranscoderImpl final : public Transcoder, public DecoderObserver {
 public:
  TranscoderImpl(const transcoder_settings_t& settings, TranscoderObserver* observer);
  ~TranscoderImpl() override;

  void GetStats(transcoder_stats_t* stats) override;
  int AddStream(transcoded_stream_settings_t* stream) override;
  void SetDecodeAllFrames(bool decodeAll) override;
  int Transcode(const void* data, size_t size, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) override;
  int Flush() override;
  void SetTraceLevel(int level) override;
  int Init() override;
  int SignalDecodedFrame(Frame* frame) override;

  int TraceLevel() const { return trace_; }

 private:
  bool ShouldDecode(const kwel::media::dts_cts_t* ts, bool forceKeyFrame);

  transcoder_settings_t settings_;
  TranscoderObserver* observer_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<std::unique_ptr<TranscoderRescaler>> _rescalers;
  bool discard_ = false;
  int32_t trace_ = 0;
};

}  // namespace kwel::avcodec::internal
