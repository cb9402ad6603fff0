#pragma once

// Fixtures of the in-place editing tests: file bytes and hashes, preallocated
// containers, and chunk files written by the record writer with the frames a
// reader must give back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/tzrio.h"
#include "kwel_mediaformats/writerkwel.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats::tzriotest {

using Bytes = std::vector<uint8_t>;
using kwel::media::clock_sync_t;
using kwel::media::dts_cts_t;

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// FNV-1a over the whole file: enough to tell "byte-identical" apart.
inline uint64_t FileHash(const std::string& path) {
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : ReadFileBytes(path)) {
    h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}

inline Bytes Hex(const std::string& text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A container as the file pool preallocates it: one skip record over the
// whole (sparse) file.
inline void MakePreallocated(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    throw std::runtime_error("cannot create " + path);
  }
  ::close(fd);
  if (size == 0) {
    return;
  }
  internal::TzrIo io;
  if (io.Open(path, true) < 0 || io.WriteLock() < 0 || io.WriteSkip(0, size) != size) {
    throw std::runtime_error("cannot preallocate " + path);
  }
}

struct frame_t {
  uint16_t tid = 0;
  Bytes payload;
  int64_t dts = -1;
  bool key = false;
  int64_t wallClock = -1;
};

// Chunk files as the stream receiver writes them: one partition with a clock
// sync before every key frame and 90 kHz H.264-like frames.
class ChunkWriter {
 public:
  explicit ChunkWriter(uint32_t maxPayload = 0xFFFFFFFF) : maxPayload_(maxPayload) {}

  // One chunk of `gops` GOPs of `framesPerGop` frames (the first one key)
  // starting at dts; returns the file bytes and appends the frames to
  // `frames`. Frames are 3000 ticks apart.
  Bytes Chunk(int64_t wallMillis, int64_t dts, int gops, int framesPerGop, size_t frameSize) {
    testing::MemorySink sink;
    int32_t result = 0;
    auto writer = WriterKWEL::Create(maxPayload_, &sink, result);
    partition_descriptor_t descriptor;
    writer->OpenPartition(&descriptor);
    const int64_t startDts = dts;
    for (int g = 0; g < gops; ++g) {
      const clock_sync_t sync(dts_cts_t{{dts, 90000}, 0}, dts_cts_t{{wallMillis + (dts - startDts) / 90, 1000}, 0});
      writer->WriteClockSync(&sync);
      for (int f = 0; f < framesPerGop; ++f) {
        frame_t frame;
        frame.tid = TZR_TID_H264;
        frame.key = f == 0;
        frame.dts = dts;
        frame.payload.resize(frameSize + static_cast<size_t>(counter_ % 7));
        for (size_t i = 0; i < frame.payload.size(); ++i) {
          frame.payload[i] = static_cast<uint8_t>(counter_ * 131 + i);
        }
        ++counter_;
        frame.wallClock = sync.ToWallClock(dts, 90000, 1000);
        const dts_cts_t ts{{dts, 90000}, frame.key ? 0u : 3000u};
        if (writer->WriteVideoData(frame.payload.data(), frame.payload.size(), &ts, frame.key) < 0) {
          throw std::runtime_error("frame not written");
        }
        frames.push_back(std::move(frame));
        dts += 3000;
      }
    }
    writer->ClosePartition();
    return sink.bytes;
  }

  std::vector<frame_t> frames;

 private:
  uint32_t maxPayload_;
  uint32_t counter_ = 0;
};

}  // namespace kwel::mediaformats::tzriotest
