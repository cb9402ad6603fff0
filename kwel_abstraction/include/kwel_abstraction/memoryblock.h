// Owning storage block of the abstraction library: a byte array and its
// capacity. A block is never shared; blocks are exchanged by swapping.
#pragma once

#include <cstdint>
#include <utility>

namespace kwel::abstraction {

class memory_block_t {
 public:
  memory_block_t() = default;
  // Allocates n bytes (none for n == 0); allocation failure throws.
  explicit memory_block_t(uint64_t n) : size(n), data(n != 0 ? new uint8_t[n] : nullptr) {}
  virtual ~memory_block_t() { delete[] data; }
  memory_block_t(const memory_block_t&) = delete;
  memory_block_t& operator=(const memory_block_t&) = delete;

  void swap(memory_block_t& other) noexcept {
    std::swap(size, other.size);
    std::swap(data, other.data);
  }

  uint64_t size = 0;
  uint8_t* data = nullptr;
};

}  // namespace kwel::abstraction
