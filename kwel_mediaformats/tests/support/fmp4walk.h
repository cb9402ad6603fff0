#pragma once

// Reading back fragmented MP4 as the fMP4 writer emits it, for tests: the
// box tree of a byte string and, per movie fragment, what its track
// fragments say about their samples.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/mediastreams.h"

namespace kwel::mediaformats::testing {

// Big-endian integers at a byte offset (the caller keeps inside the bytes).
uint16_t U16(const Bytes& b, size_t at);
uint32_t U32(const Bytes& b, size_t at);
uint64_t U64(const Bytes& b, size_t at);

// One box of a parsed file: its path ("moov/trak/mdia"), offset and size.
struct box_t {
  std::string path;
  std::string type;
  size_t offset = 0;
  size_t size = 0;
};

// The boxes of the bytes depth first, descending into the containers the
// fMP4 writer emits (and the sample entries, past their fields); a box
// whose size runs past its parent ends the walk of that parent.
std::vector<box_t> Boxes(const Bytes& b);
// The nth box with that path, null when there is none.
const box_t* Find(const std::vector<box_t>& boxes, const std::string& path, size_t nth = 0);

// One trun entry, and the traf it belongs to.
struct sample_t {
  uint32_t duration = 0;  // as written; 0 when the trun carries none
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t cts = 0;
};
struct traf_t {
  uint32_t tfhdFlags = 0;
  uint32_t trackId = 0;
  uint32_t tfhdSize = 0;
  uint32_t defaultDuration = 0;  // of the tfhd, when its flags say so
  uint64_t decodeTime = 0;
  uint32_t trunFlags = 0;
  uint32_t trunSize = 0;
  int32_t dataOffset = 0;
  std::vector<sample_t> samples;
};
struct fragment_t {
  size_t moofOffset = 0;
  uint32_t sequence = 0;
  std::vector<traf_t> trafs;
};

// The movie fragments of the bytes in order.
std::vector<fragment_t> Fragments(const Bytes& b);

}  // namespace kwel::mediaformats::testing
