// A picture or packet produced by a codec node. The remote nodes read the
// engine and the timestamp directly; the virtual accessors describe what
// the transcoding service reported for the frame.
#pragma once

#include <cstdint>

#include "kwel_media/mediatypes.h"

namespace kwel::avcodec {

// Stands for "no timestamp": the encoder node then uses the frame's own.
inline constexpr kwel::media::dts_cts_t kNoTimestamp{};

class Frame {
 public:
  virtual ~Frame() = default;

  virtual uint32_t GetPixelFormat() const = 0;
  virtual uint16_t GetWidth() const = 0;
  virtual uint16_t GetHeight() const = 0;
  virtual void* GetNativeHandle() const = 0;
  virtual int GetPlaneCount() const = 0;
  virtual int GetLineSize() const = 0;
  virtual uint32_t GetFixedHeaderSize() const = 0;

  uint32_t engine = 0;                 // engine of the node that produced the frame
  kwel::media::dts_cts_t timestamp{};  // dts -1, rate 0, cts 0 until a node stamps it
};

}  // namespace kwel::avcodec
