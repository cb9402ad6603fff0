// Groups of pictures of a live-timelapse output. A gop_chunk_t holds one
// GOP (or the frames produced since the last delivery) in the three forms a
// consumer may want: container records, fragmented-MP4 fragments and GIF
// bytes. gops_transcoded is what a transcoder stream hands to the
// transcoding thread, and the thread to its live subscribers.
//
// Chunks are made, filled and reused on one transcoding thread; a delivered
// gops_transcoded is shared read-only with the subscribers, which hand it to
// their own strands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/iobuffer.h"

namespace qv::vdk {

struct gop_chunk_t {
  gop_chunk_t();
  ~gop_chunk_t();
  gop_chunk_t(const gop_chunk_t&) = delete;
  gop_chunk_t& operator=(const gop_chunk_t&) = delete;

  // Back to a fresh chunk: buffers and codec text empty, no times, no frames.
  void Reset();
  // Replaces everything by a copy of other's unread bytes and values; false
  // when a buffer could not take the bytes (this chunk is then reset).
  bool CopyFrom(const gop_chunk_t& other);
  // True when none of the three buffers holds an unread byte.
  bool IsEmpty() const;
  // "[start-end]; n frames; TZR=a GIF=b FMP4=c bytes; complete [codec]"
  std::string ToString() const;

  // Live chunks of the process.
  static int64_t LiveCount();

  IOBuffer tzr_buffer_;   // container records, clock syncs included
  IOBuffer gif_buffer_;   // GIF bytes after the fixed header
  IOBuffer fmp4_buffer_;  // fragments, one per frame
  std::string fmp4Codec;  // RFC 6381 codec string of the output
  int64_t start_ts_ = -1;  // wall-clock ms of the first frame; -1 none
  int64_t end_ts_ = -1;    // wall-clock ms of the last frame; -1 none
  uint64_t frames_count_ = 0;
  bool complete_gop_ = false;  // closed: no frame will be added
};

// One delivery of an output stream.
struct gops_transcoded {
  IOBuffer gif_header;  // the stream's GIF fixed header
  IOBuffer fmp4_init;   // the stream's fragmented-MP4 initialisation segment
  std::vector<std::shared_ptr<gop_chunk_t>> gops;
};

}  // namespace qv::vdk
