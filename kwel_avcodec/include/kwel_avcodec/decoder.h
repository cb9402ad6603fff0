// Decoder node: turns compressed frames of one source into pictures, which
// it hands to its observer (the graph) inside Decode and Flush. Made by the
// factory from the settings' engine; the only engine is the transcoding
// service, so the pictures stay there and are named by their frame id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kwel_avcodec/frame.h"
#include "kwel_avcodec/nodestats.h"
#include "kwel_avcodec/settings.h"
#include "kwel_media/mediatypes.h"

namespace kwel::avcodec {

class DecoderObserver {
 public:
  virtual ~DecoderObserver() = default;
  // One picture, stamped with its source frame's timestamp; valid during the
  // call only. Non-zero stops the node's call and is returned by it.
  virtual int SignalDecodedFrame(Frame* frame) = 0;
};

class Decoder {
 public:
  // The node, or null with the result code in err (AVCODEC_ERR_NULL_OBSERVER,
  // AVCODEC_ERR_UNSUPPORTED_ENGINE, or Init's failure).
  static std::unique_ptr<Decoder> Create(const decoder_settings_t& settings, DecoderObserver* observer, int* err);

  virtual ~Decoder() = default;
  virtual const decoder_settings_t& GetSettings() const = 0;
  virtual const node_stats_t& GetInputStats() const = 0;
  virtual const node_stats_t& GetOutputStats() const = 0;
  // Out-of-band codec configuration; the remote decoder takes it in band and
  // answers AVCODEC_ERR_NOT_SUPPORTED.
  virtual int SetExtraData(const void* data, size_t size) = 0;
  // One compressed frame and its timestamp; no data, size 0 and an invalid
  // timestamp is a flush.
  virtual int Decode(const void* data, size_t size, const kwel::media::dts_cts_t* ts) = 0;
  // Hands on every picture the codec still holds; the node stays usable.
  virtual int Flush() = 0;
  virtual int Init() = 0;
};

}  // namespace kwel::avcodec
