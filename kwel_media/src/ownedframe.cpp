/*
 * Keeps a media frame together with its own copy of the frame's bytes, taken from memory or read
 * from a data source. The frame's data pointer refers to the payload buffer, so copying and
 * swapping must take it again from the payload that now belongs to the object.
 */
#include "kwel_media/ownedframe.h"

#include <cstring>

#include "kwel_abstraction/datasource.h"

namespace kwel::media {

owned_frame_t::owned_frame_t(const media_frame_t& source, const dts_cts_t& timestamps) {
  if ((source.data == nullptr && source.source == nullptr) || source.size == 0) {
    return;
  }
  frame = source;
  frame.timestamps = timestamps;
  // Cleared until the bytes have arrived: a failed seek or short read leaves the metadata with
  // null data and size 0.
  frame.data = nullptr;
  frame.source = nullptr;
  frame.offset = 0;
  frame.size = 0;
  if (source.data != nullptr) {
    payload.Append(source.data + source.offset, source.size);
  } else {
    kwel::abstraction::DataSource* ds = source.source;
    const int64_t offset = static_cast<int64_t>(source.offset);
    if (ds->Seek(offset) != offset) {
      return;
    }
    payload.Reserve(source.size);
    uint8_t* target = payload.WritePointer();
    std::memset(target, 0, source.size);
    payload.Advance(source.size);
    if (ds->ReadBuffer(target, source.size) != static_cast<int64_t>(source.size)) {
      return;
    }
  }
  frame.data = payload.ReadPointer();
  frame.size = payload.available();
}

owned_frame_t::owned_frame_t(const owned_frame_t& other) : frame(other.frame), payload(other.payload) {
  frame.data = payload.ReadPointer();
}

owned_frame_t& owned_frame_t::operator=(const owned_frame_t& other) {
  if (this != &other) {
    // Copying first leaves this object unchanged if the copy throws.
    owned_frame_t copy(other);
    swap(copy);
  }
  return *this;
}

owned_frame_t& owned_frame_t::operator=(owned_frame_t&& other) noexcept {
  if (this != &other) {
    // The old content moves to other and lives until other releases it.
    swap(other);
  }
  return *this;
}

void owned_frame_t::swap(owned_frame_t& other) noexcept {
  std::swap(frame, other.frame);
  payload.swap(other.payload);
  frame.data = payload.ReadPointer();
  other.frame.data = other.payload.ReadPointer();
}

}  // namespace kwel::media
