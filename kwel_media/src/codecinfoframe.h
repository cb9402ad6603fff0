// Where a video frame factory reads a key frame from: the frame's extra
// data, its in-memory payload or its data source, in that order.
#pragma once

#include <cstdint>

#include "kwel_abstraction/datasource.h"
#include "kwel_media/mediatypes.h"

namespace kwel::media::internal {

// Releases the memory source it made, never the frame's own source.
class FramePayload {
 public:
  FramePayload() = default;
  ~FramePayload() {
    if (owned_) {
      kwel::abstraction::DataSource::Release(source_);
    }
  }
  FramePayload(const FramePayload&) = delete;
  FramePayload& operator=(const FramePayload&) = delete;

  // False when the frame has no payload at all.
  bool Open(const media_frame_t& frame) {
    int32_t error = 0;
    if (frame.extraData != nullptr) {
      source_ = kwel::abstraction::DataSource::GetInstance(frame.extraData, frame.extraSize, error);
      owned_ = true;
      start_ = 0;
    } else if (frame.data != nullptr) {
      source_ = kwel::abstraction::DataSource::GetInstance(frame.data, frame.size, error);
      owned_ = true;
      start_ = static_cast<int64_t>(frame.offset);
    } else if (frame.source != nullptr) {
      source_ = frame.source;
      start_ = static_cast<int64_t>(frame.offset);
    }
    return source_ != nullptr;
  }

  // Seeks to the start; false unless it lands there with more than 11 bytes
  // behind it.
  bool Position() {
    return source_->Seek(start_) == start_ && source_->GetAvailable() > 11;
  }

  kwel::abstraction::DataSource* source() const { return source_; }

 private:
  kwel::abstraction::DataSource* source_ = nullptr;
  bool owned_ = false;
  int64_t start_ = 0;
};

}  // namespace kwel::media::internal
