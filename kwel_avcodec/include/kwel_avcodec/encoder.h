// Encoder node: encodes pictures into packets handed to its observer (an
// encoder stage) inside Encode and Flush, each with the timestamp of the
// picture it came from.
#pragma once

#include <cstdint>
#include <memory>

#include "kwel_avcodec/frame.h"
#include "kwel_avcodec/nodestats.h"
#include "kwel_avcodec/settings.h"
#include "kwel_media/mediatypes.h"

namespace kwel::avcodec {

class EncoderObserver {
 public:
  virtual ~EncoderObserver() = default;
  // One packet; data and ts are valid during the call only. Non-zero stops
  // the node's call and is returned by it.
  virtual int SignalEncodedFrame(uint16_t width, uint16_t height, const void* data, uint32_t dataSize,
                                 uint32_t fixedHeaderSize, const kwel::media::dts_cts_t* ts) = 0;
};

class Encoder {
 public:
  static std::unique_ptr<Encoder> Create(const encoder_settings_t& settings, EncoderObserver* observer, int* err);

  virtual ~Encoder() = default;
  virtual const encoder_settings_t& GetSettings() const = 0;
  virtual const node_stats_t& GetInputStats() const = 0;
  virtual const node_stats_t& GetOutputStats() const = 0;
  // ts: the packet's timestamp; kNoTimestamp (or any invalid one) takes the
  // frame's own. A null frame is a flush.
  virtual int Encode(Frame* frame, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) = 0;
  virtual int Flush() = 0;
  virtual int Init() = 0;
};

}  // namespace kwel::avcodec
