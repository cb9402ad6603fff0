// First-in first-out store of the timestamps of frames that a codec node sent
// to the transcoding service and has not got back yet: the service does not
// carry them, so the n-th output of a node is stamped with the n-th queued
// entry. A fixed ring of 256 entries allocated with the node; used on the
// node's thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "kwel_media/mediatypes.h"

namespace kwel::avcodec {

class TimestampQueue {
 public:
  static constexpr uint64_t kCapacity = 256;

  TimestampQueue();
  TimestampQueue(const TimestampQueue&) = delete;
  TimestampQueue& operator=(const TimestampQueue&) = delete;

  // 0, or AVCODEC_ERR_TS_QUEUE_FULL (nothing stored) with 256 entries waiting.
  int32_t Push(const kwel::media::dts_cts_t& ts);
  // The oldest entry, or null when none waits. The entry stays valid until a
  // later push overwrites it.
  const kwel::media::dts_cts_t* Pop();
  // Takes back the newest entry, whose frame never reached the service, so
  // that later outputs are not stamped one place late. False when empty.
  bool DropNewest();

  uint64_t Size() const { return write_ - read_; }
  uint64_t WriteCount() const { return write_; }
  uint64_t ReadCount() const { return read_; }

 private:
  std::unique_ptr<kwel::media::dts_cts_t[]> entries_;
  uint64_t write_ = 0;
  uint64_t read_ = 0;
};

}  // namespace kwel::avcodec
