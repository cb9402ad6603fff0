/*
 * Splits a buffer of AV1 data into OBUs and follows the headers among them, so that frame type,
 * picture size and reference slots are known without decoding any pixels. ParseObus does the
 * splitting. State::Parse runs it and hands sequence and frame headers, in stream order, to the
 * parsers of av1syntax, while StripAV1 runs it to copy out everything but the temporal delimiters.
 * The sequence header and the reference slots stay in State from one Parse call to the next, so
 * buffers have to arrive in decoding order. FindElementInfo stands apart and measures one element
 * of an RTP payload.
 */
#include "kwel_media/av1obu.h"

#include <new>

#include "kwel_abstraction/log.h"

namespace qv::media::av1 {

using kwel::abstraction::LOG_LEVEL_ERROR;

// Appends to obus without clearing it first, yet empties it on failure, so entries from before the
// call are then lost too. The entries point into data and are valid only as long as that buffer. A
// size of 0 succeeds and adds nothing.
bool ParseObus(const uint8_t* data, uint64_t size, std::vector<ParsedObu>& obus) {
  uint64_t p = 0;
  try {
    while (p < size) {
      obu_header_info_t info;
      std::string error;
      if (!ReadObuHeader(data + p, size - p, info, error)) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "ParseObus" << " FAILED! Failed to parse OBU header: " << error;
        obus.clear();
        return false;
      }
      ParsedObu obu;
      obu.type = info.type;
      obu.start = data + p;
      obu.headerSize = info.headerSize;
      obu.payload = data + p + info.headerSize;
      obu.payloadSize = info.payloadSize;
      obu.temporalId = info.temporalId;
      obu.spatialId = info.spatialId;
      obu.hasSizeField = info.hasSizeField;
      obus.push_back(obu);
      // ReadObuHeader reports a header of at least one byte and a payload that fits in what is
      // left, so p advances on each pass and cannot run beyond size. An OBU without a size field
      // takes the whole rest and is therefore the last.
      p += info.headerSize + info.payloadSize;
    }
  } catch (const std::bad_alloc&) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "ParseObus" << " FAILED! Failed to parse OBU header: " << "out of memory";
    obus.clear();
    return false;
  }
  return true;
}

// When a header fails to parse, what the OBUs before it changed stays in place. The entries of
// obus keep pointing into data after the return.
bool State::Parse(const uint8_t* data, uint64_t size) {
  if (data == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# State::" << "Parse" << " buf is nullptr";
    return false;
  }
  if (size == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# State::" << "Parse" << " size is 0";
    return false;
  }
  obus.clear();
  if (!ParseObus(data, size, obus)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# State::" << "Parse" << " Unable to parse AV1 codec OBU-s. size=" << size;
    return false;
  }
  for (size_t i = 0; i < obus.size(); ++i) {
    const ParsedObu& obu = obus[i];
    switch (obu.type) {
      case OBU_SEQUENCE_HEADER:
        if (ParseSequenceHeader(obu.payload, obu.payloadSize, sequenceHeader, errorText) != 0) {
          KWEL_LOG(LOG_LEVEL_ERROR) << "<-# State::" << "Parse" << " obu_cnt=" << i
                                    << " Unable to parse AV1 Sequence Header obu_cnt=" << i << " " << errorText;
          return false;
        }
        sequenceHeaderSeen = 1;
        break;
      case OBU_FRAME_HEADER:
      case OBU_FRAME:
        // sequenceHeaderSeen is not reset at the start of a call, so one sequence header also
        // serves later buffers that hold only frames. Without one, the field widths of a frame
        // header are unknown.
        if (!sequenceHeaderSeen) {
          KWEL_LOG(LOG_LEVEL_ERROR) << "<-# State::" << "Parse" << " obu_cnt=" << i
                                    << " No AV1 Sequence Header found before Frame Header OBU obu_cnt=" << i;
          return false;
        }
        if (ParseFrameHeader(obu.payload, obu.payloadSize, sequenceHeader, decoderState, obu.temporalId,
                             obu.spatialId, frameHeader, frameHeaderSeen, errorText) != 0) {
          KWEL_LOG(LOG_LEVEL_ERROR) << "<-# State::" << "Parse" << " obu_cnt=" << i
                                    << " Unable to parse AV1 Frame Header obu_cnt=" << i << " " << errorText;
          return false;
        }
        if (obu.type == OBU_FRAME) {
          // A frame OBU carries its tile data: the frame ends with it.
          decoderState.seenFrameHeader = 0;
        }
        break;
      case OBU_TEMPORAL_DELIMITER:
      case OBU_TILE_GROUP:
        // Tile groups are not decoded; one is taken to end its frame.
        decoderState.seenFrameHeader = 0;
        break;
      default:
        break;
    }
  }
  return true;
}

// Example: the bytes 12 00 are a temporal delimiter (type 2, size field present, size 0) and are
// dropped; other OBUs are copied unchanged with their header and size field. out is cleared first,
// so data must not point into it.
bool StripAV1(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<ParsedObu> obus;
  if (!ParseObus(data, size, obus)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << "StripAV1" << " FAILED! ParseObus() failed";
    return false;
  }
  for (const ParsedObu& obu : obus) {
    if (obu.type != OBU_TEMPORAL_DELIMITER) {
      out.insert(out.end(), obu.start, obu.start + obu.headerSize + obu.payloadSize);
    }
  }
  return true;
}

bool ParseLeb128Size(const uint8_t* data, uint64_t size, uint64_t& value, uint64_t& length) {
  return ParseLeb128(data, size, value, length);
}

// elementSize excludes the length field, so the next element starts after the sum of both. With W
// = 2 and six bytes left, a first byte of 03 gives element 0 a length field of 1 and a size of 3;
// element 1 has no length field and takes all that is left. The outs are unchanged on failure.
bool FindElementInfo(const uint8_t* data, uint64_t size, uint8_t aggregationHeader, uint32_t index,
                     uint64_t& elementSize, bool& lastElement, uint64_t& lengthFieldSize) {
  const uint32_t count = (aggregationHeader >> 4) & 0x03;  // W: 0 means every element has a length
  if (count != 0 && index + 1 == count) {
    elementSize = size;
    lastElement = true;
    lengthFieldSize = 0;
    return true;
  }
  uint64_t value = 0;
  uint64_t length = 0;
  if (!ParseLeb128Size(data, size, value, length)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << "FindElementInfo" << " ParseLeb128Size failed";
    return false;
  }
  // A successful ParseLeb128Size consumed at most size bytes, so size - length cannot wrap.
  if (value > size - length) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << "FindElementInfo" << " element_size exceeds buffer";
    return false;
  }
  // With W set, the last element has already returned above, so one that fills the buffer here
  // would leave nothing for its successor.
  if (count != 0 && value == size - length) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# " << "FindElementInfo" << " element_size leaves no room for remaining OBUs";
    return false;
  }
  elementSize = value;
  lengthFieldSize = length;
  lastElement = value == size - length;
  return true;
}

const char* ObuTypeName(int32_t type) {
  switch (type) {
    case OBU_SEQUENCE_HEADER: return "OBU_SEQUENCE_HEADER";
    case OBU_TEMPORAL_DELIMITER: return "OBU_TEMPORAL_DELIMITER";
    case OBU_FRAME_HEADER: return "OBU_FRAME_HEADER";
    case OBU_TILE_GROUP: return "OBU_TILE_GROUP";
    case OBU_METADATA: return "OBU_METADATA";
    case OBU_FRAME: return "OBU_FRAME";
    case OBU_REDUNDANT_FRAME_HEADER: return "OBU_REDUNDANT_FRAME_HEADER";
    case OBU_TILE_LIST: return "OBU_TILE_LIST";
    case OBU_PADDING: return "OBU_PADDING";
    default: return "Unknown OBPOBUType";
  }
}

const char* FrameTypeName(int32_t type) {
  switch (type) {
    case KEY_FRAME: return "KEY_FRAME";
    case INTER_FRAME: return "INTER_FRAME";
    case INTRA_ONLY_FRAME: return "INTRA_ONLY_FRAME";
    case SWITCH_FRAME: return "SWITCH_FRAME";
    default: return "Unknown OBPFrameType";
  }
}

}  // namespace qv::media::av1
