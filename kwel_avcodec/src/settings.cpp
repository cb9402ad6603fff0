/*
 * Renders settings structures as single lines of key=value text, with the stream version nesting
 * the rescaler and encoder lines in brackets. Strings are inserted unescaped, so the text suits
 * reading rather than parsing, and remoteSession is not printed.
 */
#include "kwel_avcodec/settings.h"

#include <cstdio>
#include <sstream>

namespace kwel::avcodec {

// Nested structures repeat the equals sign: a 1280 by 720 target prints as
// "targetResolution=w=1280 h=720".
std::string ToString(const rescaler_settings_t& s) {
  std::ostringstream out;
  out << "engine=" << s.engine << " gpuIndex=" << s.gpuIndex << " algorithm=" << s.algorithm
      << " targetFormatName=" << s.targetFormatName << " targetResolution=w=" << s.targetResolution.w
      << " h=" << s.targetResolution.h << " crop=left=" << s.crop.left << " top=" << s.crop.top
      << " width=" << s.crop.width << " height=" << s.crop.height << " vflip=" << (s.vflip ? 1 : 0)
      << " hflip=" << (s.hflip ? 1 : 0) << " scale_to_fit=" << (s.scale_to_fit ? 1 : 0)
      << " rotation_degrees=" << s.rotation_degrees;
  return out.str();
}

std::string ToString(const encoder_settings_t& s) {
  char speedup[64];
  // "%f" fixes six decimals, so 1.5 prints as 1.500000 where the stream's default format would
  // give 1.5. snprintf cuts a very large value to 63 characters instead of overrunning the buffer.
  std::snprintf(speedup, sizeof(speedup), "%f", s.gifSpeedupFactor);
  std::ostringstream out;
  // The 8-bit fields are widened so that they print as numbers, not characters.
  out << "differentiator=" << s.differentiator << " engine=" << s.engine << " gpuIndex=" << s.gpuIndex
      << " codecName=" << s.codecName << " bitrate=" << s.bitrate << " qualityCoefficient=" << s.qualityCoefficient
      << " rcLookAhead=" << static_cast<int>(s.rcLookAhead)
      << " referenceFramesCount=" << static_cast<int>(s.referenceFramesCount)
      << " gopSize=" << static_cast<unsigned>(s.gopSize) << " maxBFramesInSequence=" << s.maxBFramesInSequence
      << " annexB=" << (s.annexB ? 1 : 0) << " emulatedFps=" << static_cast<unsigned>(s.emulatedFps)
      << " gifSpeedupFactor=" << speedup << " profile=" << s.profile << " level=" << s.level
      << " preset=" << s.preset << " tuning=" << s.tuning
      << " disableInternalCache=" << (s.disableInternalCache ? 1 : 0) << " witnessFiles=" << s.witnessFiles;
  return out.str();
}

std::string ToString(const transcoded_stream_settings_t& s) {
  return "rescale=[" + ToString(s.rescaler) + "] encoding=[" + ToString(s.encoder) + "]";
}

}  // namespace kwel::avcodec
