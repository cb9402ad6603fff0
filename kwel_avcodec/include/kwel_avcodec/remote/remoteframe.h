// The frame a GET_FRAME reply describes. Decoder and rescaler outputs stay
// in the transcoding service and are named by frameNodeId alone; only an
// encoder's output carries data, which points into the session's receive
// buffer and is valid until that session reads its next reply.
#pragma once

#include <cstdint>

#include "kwel_avcodec/frame.h"
#include "kwel_avcodec/remote/remotingmessages.h"

namespace kwel::avcodec::internal::remote {

class RemoteFrame : public Frame, public response_t {
 public:
  RemoteFrame();

  uint32_t GetPixelFormat() const override { return pixelFormat; }
  uint16_t GetWidth() const override { return width; }
  uint16_t GetHeight() const override { return height; }
  void* GetNativeHandle() const override { return nativeHandle; }
  int GetPlaneCount() const override { return 0; }
  int GetLineSize() const override { return 0; }
  uint32_t GetFixedHeaderSize() const override { return fixedHeaderSize; }
  uint32_t GetRawDataSize() const { return dataSize; }

  // Fills the fields from a reply body (code byte first). A body of the code
  // alone means no frame; data is taken only when all of it is present.
  int32_t Parse(const uint8_t* body, uint32_t length);

  uint64_t frameNodeId = UINT64_MAX;
  uint32_t pixelFormat = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t fixedHeaderSize = 0;
  void* nativeHandle = nullptr;
  uint32_t dataSize = 0;
  const uint8_t* data = nullptr;
};

}  // namespace kwel::avcodec::internal::remote
