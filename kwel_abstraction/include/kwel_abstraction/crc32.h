// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), continuable over
// several pieces: the CRC of a first piece, continued over a second, is the
// CRC of both together. Socket addresses and stream parameter records hash
// with it. Table-driven, allocation-free, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kwel::abstraction {

// previous is 0 to start; length 0 gives previous unchanged.
uint32_t crc32Update(uint32_t previous, const void* bytes, uint64_t length);
// CRC-32 of the text's bytes, from 0.
uint32_t crc32Update(const std::string& text);

}  // namespace kwel::abstraction
