// Encoder stage of a transcoder graph: one encoder node and the output
// streams (their userData) that share its encoding. Before a frame is
// decoded it records whether any of its streams wants it; the picture that
// comes back is encoded only when recorded, and each packet reaches every
// stream of the stage. Between wanted frames a stream's observer may release
// the node; the next wanted picture makes a new one. Owned by its rescaler
// stage, driven on the graph caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kwel_avcodec/encoder.h"
#include "kwel_avcodec/transcoder.h"

namespace kwel::avcodec::internal {

// A picture's identity: the presentation time in its own clock, -1 without a
// decoding time. Pictures carry their source frame's timestamp.
int64_t FrameKey(const kwel::media::dts_cts_t* ts);

class TranscoderEncoder final : public EncoderObserver {
 public:
  static std::unique_ptr<TranscoderEncoder> Create(const transcoded_stream_settings_t& stream,
                                                   TranscoderObserver* observer, int* err);

  TranscoderEncoder(const transcoded_stream_settings_t& stream, TranscoderObserver* observer);
  ~TranscoderEncoder() override;

  int InitEncoder();
  int AddStream(const void* userData);
  bool ShouldEncode(const kwel::media::dts_cts_t* ts, bool forceKeyFrame);
  int Encode(Frame* frame);
  int SignalEncodedFrame(uint16_t width, uint16_t height, const void* data, uint32_t dataSize,
                         uint32_t fixedHeaderSize, const kwel::media::dts_cts_t* ts) override;

  // Null while the node is released.
  const Encoder* GetEncoder() const { return encoder_.get(); }
  Encoder* GetEncoder() { return encoder_.get(); }

 private:
  transcoded_stream_settings_t settings_;
  TranscoderObserver* observer_;
  std::unique_ptr<Encoder> encoder_;
  std::vector<const void*> _userData;
  std::map<int64_t, bool> wanted_;  // frame key -> force a key frame
};

}  // namespace kwel::avcodec::internal
