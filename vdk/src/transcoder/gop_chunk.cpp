/*
 * Holds encoded output as three parallel byte buffers with a codec string, a time range and a
 * frame count. A copy replaces the target as a whole or leaves it empty, and a process-wide atomic
 * counter tracks how many chunks exist.
 */
#include "vdk/transcoder/gop_chunk.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "kwel_abstraction/log.h"

namespace qv::vdk {
namespace {

std::atomic<int64_t> g_live_chunks{0};

// Replaces to's bytes by a copy of from's unread ones.
bool CopyBuffer(IOBuffer& to, const IOBuffer& from) {
  // The read below appends, so the old bytes must go first.
  to.IgnoreAll();
  return to.ReadFromInputBuffer(from, from.GetAvailableBytesCount());
}

}  // namespace

gop_chunk_t::gop_chunk_t() {
  const int64_t count = g_live_chunks.fetch_add(1) + 1;
  KWEL_LOG(kwel::abstraction::LOG_LEVEL_INFO) << "gop_chunk_t::gop_chunk_t cnt=" << count;
}

gop_chunk_t::~gop_chunk_t() {
  const int64_t count = g_live_chunks.fetch_sub(1) - 1;
  KWEL_LOG(kwel::abstraction::LOG_LEVEL_INFO) << "gop_chunk_t::~gop_chunk_t cnt=" << count;
}

int64_t gop_chunk_t::LiveCount() { return g_live_chunks.load(); }

void gop_chunk_t::Reset() {
  tzr_buffer_.IgnoreAll();
  gif_buffer_.IgnoreAll();
  fmp4_buffer_.IgnoreAll();
  fmp4Codec.clear();
  // -1 means no frame yet; TranscoderStream tests for it to take the first frame's time.
  start_ts_ = -1;
  end_ts_ = -1;
  frames_count_ = 0;
  complete_gop_ = false;
}

bool gop_chunk_t::CopyFrom(const gop_chunk_t& other) {
  // Without this check the first IgnoreAll would empty the source itself.
  if (&other == this) return true;
  if (!CopyBuffer(tzr_buffer_, other.tzr_buffer_) || !CopyBuffer(gif_buffer_, other.gif_buffer_) ||
      !CopyBuffer(fmp4_buffer_, other.fmp4_buffer_)) {
    // A failure after one or two buffers must not leave a mix of both chunks.
    Reset();
    return false;
  }
  fmp4Codec = other.fmp4Codec;
  start_ts_ = other.start_ts_;
  end_ts_ = other.end_ts_;
  frames_count_ = other.frames_count_;
  complete_gop_ = other.complete_gop_;
  return true;
}

bool gop_chunk_t::IsEmpty() const {
  return tzr_buffer_.GetAvailableBytesCount() == 0 && gif_buffer_.GetAvailableBytesCount() == 0 &&
         fmp4_buffer_.GetAvailableBytesCount() == 0;
}

std::string gop_chunk_t::ToString() const {
  // The formatted part needs at most 139 characters and the null; the codec string is appended
  // outside the array.
  char text[160];
  std::snprintf(text, sizeof(text), "[%" PRId64 "-%" PRId64 "]; %" PRIu64 " frames; TZR=%u GIF=%u FMP4=%u bytes; %s [",
                start_ts_, end_ts_, frames_count_, tzr_buffer_.GetAvailableBytesCount(),
                gif_buffer_.GetAvailableBytesCount(), fmp4_buffer_.GetAvailableBytesCount(),
                complete_gop_ ? "complete" : "incomplete");
  return text + fmp4Codec + "]";
}

}  // namespace qv::vdk
