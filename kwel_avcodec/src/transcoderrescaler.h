// Rescaler stage of a transcoder graph: one rescaler node and the encoder
// stages of every stream that shares its size, algorithm, format and crop.
// It records the frames its encoders want before decoding and scales only
// those pictures. Owned by the graph, driven on its caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "kwel_avcodec/rescaler.h"
#include "kwel_avcodec/transcoder.h"
#include "transcoderencoder.h"

namespace kwel::avcodec::internal {

class TranscoderRescaler final : public RescalerObserver {
 public:
  static std::unique_ptr<TranscoderRescaler> Create(const transcoded_stream_settings_t& stream, int* err);

  explicit TranscoderRescaler(const transcoded_stream_settings_t& stream);
  ~TranscoderRescaler() override;

  int Init();
  int AddStream(const transcoded_stream_settings_t& stream, TranscoderObserver* observer);
  bool ShouldRescale(const kwel::media::dts_cts_t* ts, bool forceKeyFrame);
  int Rescale(Frame* frame);
  int SignalRescaledFrame(Frame* frame) override;
  int Flush();
  void GetEncoderStats(std::vector<encoder_stats_t>& stats) const;

  const Rescaler& GetRescaler() const { return *rescaler_; }

 private:
  rescaler_settings_t settings_;
  std::unique_ptr<Rescaler> rescaler_;
  std::vector<std::unique_ptr<TranscoderEncoder>> encoders_;
  std::set<int64_t> wanted_;
};

}  // namespace kwel::avcodec::internal
