// What a codec node was given and what it produced; bytes are the compressed
// size of a decoder's input and otherwise the data size the transcoding
// service reports for a frame.
#pragma once

#include <cstdint>

namespace kwel::avcodec {

struct node_stats_t {
  uint64_t _framesCount = 0;
  uint64_t _bytesCount = 0;

  void Add(uint64_t bytes) {
    ++_framesCount;
    _bytesCount += bytes;
  }
};

}  // namespace kwel::avcodec
