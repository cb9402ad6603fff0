/*
 * Decodes the body of a GET_FRAME reply into a frame that refers to a picture or packet by its
 * service id. Parse clears the previous result, checks the code byte and then has Take read the
 * big-endian fields in wire order.
 */
#include "kwel_avcodec/remote/remoteframe.h"

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::avcodec::internal::remote {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::errors::AVCODEC_ERR_REMOTE_IO;

RemoteFrame::RemoteFrame() : response_t(kResponseFlag | REQUEST_GET_FRAME) { engine = ENCDEC_ENGINE_REMOTE; }

namespace {

// Reads one big-endian field when it fits in what is left of the body.
bool Take(const uint8_t*& at, uint32_t& left, uint32_t width, uint64_t& value) {
  if (left < width) return false;
  value = 0;
  // The bytes 0x01 0x40 read as a two-byte field give 320.
  for (uint32_t i = 0; i < width; ++i) value = (value << 8) | at[i];
  at += width;
  left -= width;
  return true;
}

}  // namespace

// Returns 0 both for a frame and for none ready; callers tell them apart by dataSize, which stays
// 0 in the second case.
int32_t RemoteFrame::Parse(const uint8_t* body, uint32_t length) {
  frameNodeId = UINT64_MAX;
  width = 0;
  height = 0;
  fixedHeaderSize = 0;
  dataSize = 0;
  data = nullptr;

  if (body == nullptr || length == 0 || body[0] != expectedCode) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "RemoteFrame::" << "Parse" << " Invalid response size: " << length;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  if (length == 1) {
    return 0;  // no frame ready
  }
  const uint8_t* at = body + 1;
  uint32_t left = length - 1;
  uint64_t id = 0, w = 0, h = 0, fixedHeader = 0, size = 0;
  // The fields take 8 + 2 + 2 + 4 + 4 = 20 bytes, so a body of 2 to 20 bytes, code included, fails
  // here with the members still cleared.
  if (!Take(at, left, 8, id) || !Take(at, left, 2, w) || !Take(at, left, 2, h) || !Take(at, left, 4, fixedHeader) ||
      !Take(at, left, 4, size)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "RemoteFrame::" << "Parse" << " FAILED! Failed to read response fields err: " << -1;
    return KWEL_MAKE_ERROR(AVCODEC_ERR_REMOTE_IO);
  }
  frameNodeId = id;
  width = static_cast<uint16_t>(w);
  height = static_cast<uint16_t>(h);
  fixedHeaderSize = static_cast<uint32_t>(fixedHeader);
  dataSize = static_cast<uint32_t>(size);
  // Without all announced bytes the frame is known by its id and size alone.
  if (left >= dataSize) {
    // Borrowed from the body, not copied: it is valid until the caller's buffer is refilled or
    // replaced.
    data = at;
  }
  return 0;
}

}  // namespace kwel::avcodec::internal::remote
