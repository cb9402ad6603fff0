#pragma once

// Layout constants of the fragmented MP4 boxes and the helpers that write a
// box size after its body and patch values into prebuilt boxes. The box
// builders themselves are members of WriterFMP4Impl (fmp4boxes.cpp).

#include <cstdint>

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats::internal {

// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
inline constexpr uint32_t kMp4EpochOffset = 2082844800u;

inline constexpr uint32_t kMovieTimescale = 1000;
inline constexpr uint16_t kLanguageUnd = 0x55C4;

// Box sizes that the writer's patch arithmetic relies on.
inline constexpr uint32_t kMoofHeaderSize = 24;   // moof header + mfhd
inline constexpr uint32_t kTrunHeaderSize = 20;
inline constexpr uint32_t kMdatHeaderSize = 8;

inline constexpr uint32_t kTfhdFlagsVideo = 0x020008;  // default-base-is-moof, default duration
inline constexpr uint32_t kTfhdFlagsAudio = 0x020028;  // ... and default sample flags
inline constexpr uint32_t kAudioDefaultSampleFlags = 0x02000000;

inline constexpr uint32_t kTrunDataOffset = 0x000001;
inline constexpr uint32_t kTrunSampleDuration = 0x000100;
inline constexpr uint32_t kTrunSampleSize = 0x000200;
inline constexpr uint32_t kTrunSampleFlags = 0x000400;
inline constexpr uint32_t kTrunCompositionOffset = 0x000800;

inline constexpr uint32_t kSampleFlagsKey = 0x02600000;     // depends on none, others depend on it
inline constexpr uint32_t kSampleFlagsNonKey = 0x00010000;  // not a sync sample

// Writes the number of bytes appended to out since start into the 32-bit
// size placeholder at start. False (logged "PeekBuffer() failed") when the
// field cannot be reached.
bool WriteAtomSize(kwel::abstraction::DataSource* out, int64_t start);

// Overwrite bytes already in an in-memory source, big-endian.
int32_t PatchUInt32(kwel::abstraction::DataSource* buffer, int64_t at, uint32_t value);
int32_t PatchUInt64(kwel::abstraction::DataSource* buffer, int64_t at, uint64_t value);

}  // namespace kwel::mediaformats::internal
