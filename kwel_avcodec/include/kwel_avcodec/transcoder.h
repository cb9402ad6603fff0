// The transcoder graph: one source of compressed video frames decoded once
// and fanned out to any number of scaled and encoded output streams, every
// node living in the transcoding service. Streams that want the same size,
// algorithm, format and crop share a rescaler; streams with matching
// encodings share an encoder. The users (the recorder's transcoders and the
// export tool's extract mode) implement TranscoderObserver.
//
// Nothing here locks or owns a thread: a graph and its session are driven by
// one thread at a time, and every observer call runs on that thread inside
// Transcode or Flush. A non-zero observer result ends the call and is its
// result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kwel_avcodec/nodestats.h"
#include "kwel_avcodec/settings.h"
#include "kwel_media/mediatypes.h"

namespace kwel::avcodec {

struct encoder_stats_t {
  encoder_settings_t settings;
  node_stats_t inputStats;
  node_stats_t outputStats;
};

struct rescaled_encoders_stats_t {
  rescaler_settings_t settings;  // target size as completed at the first picture
  node_stats_t inputStats;
  node_stats_t outputStats;
  std::vector<encoder_stats_t> encoders;  // one per encoder stage, in order
};

struct transcoder_stats_t {
  decoder_settings_t decoder;
  node_stats_t inputStats;
  node_stats_t outputStats;
  std::vector<rescaled_encoders_stats_t> rescalers;  // one per rescaler stage, in order
};

class TranscoderObserver {
 public:
  virtual ~TranscoderObserver() = default;
  // Does the stream userData want the source frame with this timestamp.
  // Every stream is asked, before anything is decoded.
  virtual bool ShouldTranscode(const void* userData, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) = 0;
  // Asked only when no stream of an encoder wants the frame: true releases
  // that encoder's service node until it is wanted again.
  virtual bool ShouldCloseEncoder(const void* userData, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) = 0;
  // One packet of the stream userData; data is valid during the call only,
  // ts is the source frame's timestamp.
  virtual int SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                                    uint32_t dataSize, uint32_t fixedHeaderSize,
                                    const kwel::media::dts_cts_t* ts) = 0;
};

class Transcoder {
 public:
  // An initialised graph (decoder node made, the settings' streams added), or
  // null with the result code in err.
  static std::unique_ptr<Transcoder> Create(const transcoder_settings_t& settings, TranscoderObserver* observer,
                                            int* err);

  // Closes every service node of the graph.
  virtual ~Transcoder() = default;
  virtual void GetStats(transcoder_stats_t* stats) = 0;
  // The stream's engine and session are replaced by the graph's.
  virtual int AddStream(transcoded_stream_settings_t* stream) = 0;
  // Sends frames that no stream wants to the decoder too (their pictures
  // are dropped), keeping the decoder's reference chain whole.
  virtual void SetDecodeAllFrames(bool decodeAll) = 0;
  virtual int Transcode(const void* data, size_t size, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) = 0;
  // Drains decoder and encoders; the graph stays usable.
  virtual int Flush() = 0;
  virtual void SetTraceLevel(int level) = 0;
  virtual int Init() = 0;
};

}  // namespace kwel::avcodec
