// AV1 frames as sequences of OBUs: splitting a buffer into OBUs, the parse
// state of one stream (last sequence header, last frame header, reference
// slots), and removal of temporal delimiters before a frame goes into an MP4
// sample. Users: the AV1 codec info, the fragmented-MP4 writer, the export
// tool and the timelapse transcoder, each on its own thread; a State belongs
// to one stream and one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/av1syntax.h"

namespace qv::media::av1 {

// One OBU inside a caller's buffer; owns nothing.
struct ParsedObu {
  int32_t type = 0;
  const uint8_t* start = nullptr;  // first byte of the OBU header
  uint64_t headerSize = 0;         // header, extension byte and size field
  const uint8_t* payload = nullptr;
  uint64_t payloadSize = 0;
  int32_t temporalId = 0;
  int32_t spatialId = 0;
  uint8_t hasSizeField = 0;
};

class State {
 public:
  // Parses the OBUs of one buffer: sequence headers replace the last one,
  // frame headers (and frame OBUs) are decoded against it. Callers reset
  // frameHeader, tileGroup and frameHeaderSeen before each call; the
  // sequence header and the reference slots carry over.
  bool Parse(const uint8_t* data, uint64_t size);

  std::string errorText;  // failure text of the last decoder call
  DecoderState decoderState;
  int32_t sequenceHeaderSeen = 0;
  int32_t frameHeaderSeen = 0;
  SequenceHeader sequenceHeader;
  FrameHeader frameHeader;
  TileGroup tileGroup;
  std::vector<ParsedObu> obus;  // OBUs of the last buffer
};

// Every OBU of the buffer in order; on failure the list is emptied.
bool ParseObus(const uint8_t* data, uint64_t size, std::vector<ParsedObu>& obus);

// Copies every OBU except temporal delimiters, each whole, into out.
bool StripAV1(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out);

// Size of element index of an aggregated payload whose aggregation header
// is given: the rest of the bytes for the last element of a counted
// aggregation, else its LEB128 length field.
bool FindElementInfo(const uint8_t* data, uint64_t size, uint8_t aggregationHeader, uint32_t index,
                     uint64_t& elementSize, bool& lastElement, uint64_t& lengthFieldSize);

// LEB128 value of at most 8 bytes.
bool ParseLeb128Size(const uint8_t* data, uint64_t size, uint64_t& value, uint64_t& length);

const char* ObuTypeName(int32_t type);
const char* FrameTypeName(int32_t type);

}  // namespace qv::media::av1
