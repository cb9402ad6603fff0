/*
 * Keeps up to kCapacity timestamps in a first-in, first-out ring, where write_ minus read_ is the
 * fill level.
 */
#include "kwel_avcodec/timestampqueue.h"

#include "kwel_abstraction/errors.h"

namespace kwel::avcodec {

TimestampQueue::TimestampQueue() : entries_(new kwel::media::dts_cts_t[kCapacity]) {}

int32_t TimestampQueue::Push(const kwel::media::dts_cts_t& ts) {
  if (write_ > read_ && write_ - read_ >= kCapacity) {
    return KWEL_MAKE_ERROR(kwel::errors::AVCODEC_ERR_TS_QUEUE_FULL);
  }
  entries_[write_ % kCapacity] = ts;
  ++write_;
  return 0;
}

const kwel::media::dts_cts_t* TimestampQueue::Pop() {
  if (read_ >= write_) return nullptr;
  // Both counters move back together, so they never run out of range.
  if (read_ > kCapacity - 1) {
    read_ -= kCapacity;
    write_ -= kCapacity;
  }
  // Points into the ring itself: the slot now counts as free and a later Push may overwrite it, so
  // use or copy the value first.
  return &entries_[read_++];
}

bool TimestampQueue::DropNewest() {
  if (write_ <= read_) return false;
  --write_;
  return true;
}

}  // namespace kwel::avcodec
