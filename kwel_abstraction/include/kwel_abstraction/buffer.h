// Growable byte queue over one memory_block_t: bytes are appended at the
// write offset and consumed from the read offset; when the end runs out of
// room the buffer compacts (when that is a non-overlapping copy) or
// reallocates 1.5x, rounded to 4096 bytes. PutUI16/PutUI32 write big-endian
// (network order). No lock: the owner serialises access.
#pragma once

#include <cstdint>
#include <vector>

#include "kwel_abstraction/memoryblock.h"

namespace kwel::abstraction {

class byte_buffer_t {
 public:
  byte_buffer_t() = default;
  // Copies the whole capacity, not only the unread bytes.
  byte_buffer_t(const byte_buffer_t& other);
  byte_buffer_t& operator=(const byte_buffer_t&) = delete;
  ~byte_buffer_t() = default;

  uint64_t available() const { return write_ - read_; }
  uint64_t capacity() const { return storage_.size; }
  uint64_t readOffset() const { return read_; }
  uint64_t writeOffset() const { return write_; }
  // First unread byte; null when nothing is unread.
  uint8_t* ReadPointer() const { return read_ == write_ ? nullptr : storage_.data + read_; }

  // Guarantees at least n free bytes after the write offset.
  void Reserve(uint64_t n);
  void Append(const void* data, uint64_t length);
  void PutBytes(const void* data, uint64_t length) { Append(data, length); }
  void PutUI8(uint8_t value);
  void PutUI16(uint16_t value);
  void PutUI32(uint32_t value);
  // Consumes n unread bytes; more than available() ends the process.
  void pop(uint64_t n);
  // Marks the next n reserved bytes as written (their content as it stands).
  void Advance(uint64_t n) { write_ += n; }
  uint8_t* WritePointer() const { return storage_.data + write_; }

  // Exchanges storage, marks, offsets and byte order.
  void swap(byte_buffer_t& other) noexcept;

  std::vector<uint64_t> marks;  // positions counted from the read offset
  int32_t byte_order = 'n';      // 'n': big-endian puts; anything else host order

 private:
  memory_block_t storage_;
  uint64_t write_ = 0;
  uint64_t read_ = 0;
};

}  // namespace kwel::abstraction
