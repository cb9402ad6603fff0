/*
 * Holds what the video descriptions share: storage for the codec configuration bytes and the
 * timing derived from the frame rate fraction and the clock rate. GetLogicalDuration builds on
 * GetFPS, and both fall back to 30 fps when the stored values give no usable rate.
 */
#include "kwel_media/codecinfo.h"

#include <cstring>

#include "kwel_abstraction/log.h"

namespace kwel::media {

using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {
constexpr double kDefaultFps = 30;
constexpr double kMinReasonableFps = 1;
}  // namespace

codec_info_video_t::codec_info_video_t(const codec_info_video_t& other)
    : codec_info_t(other),
      _width(other._width),
      _height(other._height),
      _frameRateNominator(other._frameRateNominator),
      _frameRateDenominator(other._frameRateDenominator),
      rfc6381Codec(other.rfc6381Codec) {}

void codec_info_video_t::SetCodecBytes(const uint8_t* data, uint64_t size) {
  // The copy is finished before the old bytes are replaced, so data may point into the current
  // block, and a failed allocation leaves the old contents in place.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  std::memcpy(bytes.get(), data, size);
  _codecBytes = std::move(bytes);
  _codecBytesSize = size;
}

double codec_info_video_t::GetFPS() const {
  if (_frameRateNominator != 0 && _frameRateDenominator != 0) {
    return static_cast<double>(_frameRateNominator) / static_cast<double>(_frameRateDenominator);
  }
  KWEL_LOG(LOG_LEVEL_WARNING) << "codec_info_video_t::" << "GetFPS" << " Invalid _frameRateNominator="
                              << _frameRateNominator << " or _frameRateDenominator=" << _frameRateDenominator
                              << " values, using default frame rate " << kDefaultFps;
  return kDefaultFps;
}

double codec_info_video_t::GetLogicalDuration() const {
  const double fps = GetFPS();
  if (fps >= kMinReasonableFps) {
    // Duration of one frame in clock ticks: 90000 at 25 fps gives 3600.
    return static_cast<double>(clockRate) / fps;
  }
  // Also taken for NaN.
  KWEL_LOG(LOG_LEVEL_WARNING) << "codec_info_video_t::" << "GetLogicalDuration" << " SPS-derived fps=" << fps
                              << " below kMinReasonableFps=" << kMinReasonableFps << "; clamped to " << kDefaultFps;
  // This is an integer division, so the fallback is a whole number of ticks: a clock rate of 1000
  // gives 33.
  return static_cast<double>(clockRate / static_cast<uint32_t>(kDefaultFps));
}

}  // namespace kwel::media
