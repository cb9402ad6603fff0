// Value records that describe transcoding work: how one output stream is
// rescaled and encoded, which decoder feeds a graph, and the graph itself.
// They are copied by value wherever they are stored and own their strings;
// the session pointer and userData point at objects the caller keeps alive.
// The remote session sends a fixed subset of their fields to the
// transcoding service; every stream record has a one-line text for logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::avcodec {

class RemoteSession;

// Codec engines a node may run on; both make a node in the transcoding service.
inline constexpr int32_t ENCDEC_ENGINE_DEFAULT = 0;
inline constexpr int32_t ENCDEC_ENGINE_REMOTE = 3;

struct resolution_t {
  uint32_t w = 0;
  uint32_t h = 0;
};

struct crop_t {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct rescaler_settings_t {
  int32_t engine = ENCDEC_ENGINE_DEFAULT;
  RemoteSession* remoteSession = nullptr;  // not owned
  uint64_t gpuIndex = 0;                   // carried and printed only
  int32_t algorithm = 2;                   // scaling algorithm flag
  std::string targetFormatName;            // pixel format of the output frames
  resolution_t targetResolution;           // zero values come from the first frame
  crop_t crop;                             // no crop when width or height is 0
  uint8_t vflip = 0;
  uint8_t hflip = 0;
  uint8_t scale_to_fit = 0;
  uint16_t rotation_degrees = 0;
};

struct encoder_settings_t {
  uint64_t differentiator = 0;  // tells apart streams that would share one encoder
  int32_t engine = ENCDEC_ENGINE_DEFAULT;
  RemoteSession* remoteSession = nullptr;  // not owned
  uint64_t gpuIndex = 0;
  std::string codecName = "h264";
  uint32_t bitrate = 1000000;
  uint32_t qualityCoefficient = 0;
  int8_t rcLookAhead = -1;
  int8_t referenceFramesCount = 1;
  uint8_t gopSize = 60;
  uint64_t maxBFramesInSequence = 0;  // only the low 8 bits reach the service
  uint8_t annexB = 0;                 // only tells encoders apart
  uint8_t emulatedFps = 0;            // not 0: the input is re-timed at this rate
  double gifSpeedupFactor = 1.0;
  std::string profile = "high";
  std::string level = "4.0";
  std::string preset = "medium";
  std::string tuning;
  uint8_t disableInternalCache = 0;
  std::string witnessFiles;  // only printed
};

// One output stream of a transcoder graph.
struct transcoded_stream_settings_t {
  rescaler_settings_t rescaler;
  encoder_settings_t encoder;
  void* userData = nullptr;  // handed back to the graph's observer, never read here
};

struct decoder_settings_t {
  int32_t engine = ENCDEC_ENGINE_DEFAULT;  // replaced by the graph's engine
  RemoteSession* remoteSession = nullptr;  // replaced by the graph's session
  uint64_t gpuIndex = 0;
  std::string codecName;   // codec of the compressed input, "h264", "h265", ...
  uint8_t decoderFlag = 0; // every caller sets 1
};

// What a transcoder graph is created from.
struct transcoder_settings_t {
  int32_t engine = ENCDEC_ENGINE_DEFAULT;
  RemoteSession* remoteSession = nullptr;  // used by every node of the graph
  decoder_settings_t decoder;
  uint8_t decodeAllFrames = 0;
  std::vector<transcoded_stream_settings_t> streams;
};

std::string ToString(const rescaler_settings_t& settings);
std::string ToString(const encoder_settings_t& settings);
// "rescale=[<rescaler text>] encoding=[<encoder text>]"
std::string ToString(const transcoded_stream_settings_t& settings);

}  // namespace kwel::avcodec
