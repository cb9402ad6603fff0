/*
 * Implements a growable byte queue: bytes are appended at write_ and consumed from read_, both
 * indexes into one owned block. The Put methods encode a number and go through Append, which asks
 * Reserve for room first. Reserve may move the unread bytes or replace the block, so pointers into
 * the buffer may not survive an append. Marks are distances from read_, which is why pop has to
 * adjust them.
 */
#include "kwel_abstraction/buffer.h"

#include <cstring>

#include "kwel_abstraction/log.h"

namespace kwel::abstraction {

byte_buffer_t::byte_buffer_t(const byte_buffer_t& other)
    : marks(other.marks), byte_order(other.byte_order), storage_(other.storage_.size), write_(other.write_),
      read_(other.read_) {
  if (storage_.size != 0) {
    std::memcpy(storage_.data, other.storage_.data, storage_.size);
  }
}

void byte_buffer_t::Reserve(uint64_t n) {
  const uint64_t capacity = storage_.size;
  if (capacity - write_ >= n) {
    return;
  }
  const uint64_t unread = write_ - read_;
  if (capacity - write_ + read_ >= n) {
    if (unread == 0) {
      write_ = 0;
      read_ = 0;
      return;
    }
    if (unread < read_) {
      // The ranges cannot overlap, so a plain copy compacts.
      std::memcpy(storage_.data, storage_.data + read_, unread);
      write_ = unread;
      read_ = 0;
      return;
    }
  }
  // Either the block is too small, or the unread bytes would overlap their new place. When need
  // exceeds the capacity, growth is at least by half: a full block of 4000 asked for 1000 more
  // needs 5000, takes 6000 and is rounded up to 8192.
  const uint64_t need = n + unread;
  uint64_t grown = capacity + capacity / 2;
  uint64_t newCapacity = (capacity < need && need < grown) ? grown : need;
  if (newCapacity > 4096) {
    newCapacity = (newCapacity + 4095) / 4096 * 4096;
  }
  memory_block_t block(newCapacity);
  if (unread != 0) {
    std::memcpy(block.data, storage_.data + read_, unread);
  }
  storage_.swap(block);
  write_ = unread;
  read_ = 0;
}

void byte_buffer_t::Append(const void* data, uint64_t length) {
  if (length == 0 || data == nullptr) {
    return;
  }
  Reserve(length);
  std::memcpy(storage_.data + write_, data, length);
  write_ += length;
}

void byte_buffer_t::PutUI8(uint8_t value) { Append(&value, 1); }

void byte_buffer_t::PutUI16(uint16_t value) {
  uint8_t bytes[2];
  if (byte_order == 'n') {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
  } else {
    std::memcpy(bytes, &value, 2);
  }
  Append(bytes, 2);
}

void byte_buffer_t::PutUI32(uint32_t value) {
  uint8_t bytes[4];
  if (byte_order == 'n') {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
  } else {
    std::memcpy(bytes, &value, 4);
  }
  Append(bytes, 4);
}

void byte_buffer_t::pop(uint64_t size) {
  if (size == 0) {
    return;
  }
  KWEL_ASSERT(available() >= size) << "Invalid pop size." << " available(): " << available()
                                << "; requested pop size: " << size;
  read_ += size;
  // Just the front mark is compared, so marks must be in ascending order. Popping 5 with marks 3
  // and 10 drops the 3 and turns the 10 into 5.
  while (!marks.empty()) {
    if (marks.front() < size) {
      marks.erase(marks.begin());
      continue;
    }
    for (auto& mark : marks) {
      mark -= size;
    }
    break;
  }
}

void byte_buffer_t::swap(byte_buffer_t& other) noexcept {
  storage_.swap(other.storage_);
  marks.swap(other.marks);
  std::swap(write_, other.write_);
  std::swap(read_, other.read_);
  std::swap(byte_order, other.byte_order);
}

}  // namespace kwel::abstraction
