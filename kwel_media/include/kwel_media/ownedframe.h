// A media frame that owns a copy of its payload, for code that keeps frames
// beyond the producer's next read (the timelapse transcoder keeps a group of
// pictures this way). frame.data always points at the first unread byte of
// payload (or is null), frame.source is null and frame.offset 0; every copy
// or swap re-points it, since a list that grows copies its records.
#pragma once

#include <cstdint>

#include "kwel_abstraction/buffer.h"
#include "kwel_media/mediatypes.h"

namespace kwel::media {

struct owned_frame_t {
  owned_frame_t() = default;
  // Copies source's payload (from memory or through its data source) and
  // takes the given timestamps. A payload that cannot be positioned or read
  // leaves a null payload pointer and size 0.
  owned_frame_t(const media_frame_t& source, const dts_cts_t& timestamps);
  owned_frame_t(const owned_frame_t& other);
  // Replaces this frame's fields and payload with a copy of other's.
  owned_frame_t& operator=(const owned_frame_t& other);
  owned_frame_t& operator=(owned_frame_t&& other) noexcept;
  ~owned_frame_t() = default;

  void swap(owned_frame_t& other) noexcept;
  const uint8_t* Payload() const { return frame.data; }
  uint64_t PayloadSize() const { return frame.size; }
  const dts_cts_t* Timestamps() const { return &frame.timestamps; }

  media_frame_t frame;
  kwel::abstraction::byte_buffer_t payload;
};

}  // namespace kwel::media
