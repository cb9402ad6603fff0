#pragma once

// The TZR container format: record framing, flags, track ids, clock-rate
// codes, the header-length table, skip records, partition header and footer
// payloads, clock-sync and snapshot-metadata payloads, and the record-header
// reader tzr_packet_t::Read. The one definition of these bytes, shared by the
// reader, the record writer and the in-place editing layer.
//
// All numbers in a file are big-endian; every record occupies a multiple of
// 4 bytes. A record is: marker byte, TID (u16), check byte (xor of the first
// three), flags (u16), sequence number (u16), optional fields of a first
// chunk, payload size (u32), payload, padding to 4, optional size marker.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats {

// Marker byte; readers accept 0xA0 to 0xAF, writers write 0xA0.
inline constexpr uint8_t TZR_MARKER = 0xA0;
inline constexpr uint8_t TZR_MARKER_MASK = 0xF0;

// Track ids.
inline constexpr uint16_t TZR_TID_INVALID = 0;
inline constexpr uint16_t TZR_TID_RESERVED_1 = 1;  // never written; a payload fails the read
inline constexpr uint16_t TZR_TID_RESERVED_5 = 5;  // never written; only signalled
inline constexpr uint16_t TZR_TID_SKIP = 6;
inline constexpr uint16_t TZR_TID_H264 = 7;
inline constexpr uint16_t TZR_TID_PARTITION_HEADER = 9;
inline constexpr uint16_t TZR_TID_PARTITION_FOOTER = 10;
inline constexpr uint16_t TZR_TID_AAC = 1000;
inline constexpr uint16_t TZR_TID_H264_ALT = 1001;  // never written; read as H.264
inline constexpr uint16_t TZR_TID_OPUS = 1002;
inline constexpr uint16_t TZR_TID_H265 = 1003;
inline constexpr uint16_t TZR_TID_AV1 = 1004;
inline constexpr uint16_t TZR_TID_SNAPSHOT_META = 1005;
inline constexpr uint16_t TZR_TID_JPEG = 0x4A70;
inline constexpr uint16_t TZR_TID_CLOCK_SYNC = 0xDA7E;

// Video and JPEG tracks: the records that seek tables index.
constexpr bool TzrIsKeyTrack(uint16_t tid) {
  return tid == TZR_TID_H264 || tid == TZR_TID_H264_ALT || tid == TZR_TID_H265 || tid == TZR_TID_AV1 ||
         tid == TZR_TID_JPEG;
}

// Records that end a walk over partitions: where a partition header is
// expected, one of these means unpartitioned data follows.
constexpr bool TzrIsMediaTrack(uint16_t tid) {
  return tid == TZR_TID_H264 || (tid >= TZR_TID_AAC && tid <= TZR_TID_AV1) || tid == TZR_TID_JPEG ||
         tid == TZR_TID_CLOCK_SYNC;
}

// Flags word.
inline constexpr uint16_t TZR_FLAG_FIRST = 0x8000;
inline constexpr uint16_t TZR_FLAG_LAST = 0x4000;
inline constexpr uint16_t TZR_FLAG_KEY = 0x2000;
inline constexpr uint16_t TZR_FLAG_NOT_VIDEO = 0x1000;  // set by writers on every non-video record
inline constexpr uint16_t TZR_FLAG_DTS = 0x0800;
inline constexpr uint16_t TZR_FLAG_DTS64 = 0x0400;
inline constexpr uint16_t TZR_FLAG_CTS = 0x0200;
inline constexpr uint16_t TZR_FLAG_TRAILER = 0x0100;
inline constexpr uint16_t TZR_FLAG_CLOCK_CODE_MASK = 0x000F;

// Flags of the records that the in-place editing layer writes.
inline constexpr uint16_t TZR_FLAGS_STRUCTURE = 0xF100;  // skip, partition header and footer
inline constexpr uint16_t TZR_FLAGS_KEY_RECORD = 0xE100;
inline constexpr uint16_t TZR_FLAGS_RECORD = 0xC100;

// Flag bits that writers leave 0 and readers ignore.
inline constexpr uint16_t TZR_FLAGS_RESERVED = 0x00F0;

// Clock-rate codes (low nibble of the flags).
inline constexpr uint8_t TZR_CLOCK_CODE_NONE = 0;
inline constexpr uint8_t TZR_CLOCK_CODE_EXPLICIT = 1;  // a u32 clock-rate field follows
inline constexpr uint8_t TZR_CLOCK_CODE_UNUSED = 15;   // never written

// Clock rate of a code; code 1 has no table rate (0). Code 15 is never
// written and reads as 256.
uint32_t TzrClockRateFromCode(uint8_t code);
// Code of a clock rate: 2 to 14 for the table rates, 1 (explicit) for any
// other rate, 0 included.
uint8_t TzrClockCodeFromRate(uint32_t clockRate);

// Offset of the payload-size field for each flag combination, -1 where the
// layout forbids it. Index: bits 9-11 of the flags as bits 0-2 (composition,
// DTS-64, DTS), clock code 1 as bit 3, last as bit 4, first as bit 5.
constexpr size_t TzrHeaderLengthIndex(uint16_t flags) {
  return ((flags >> 9) & 7u) | (((flags >> 14) & 3u) << 4) |
         ((flags & TZR_FLAG_CLOCK_CODE_MASK) == TZR_CLOCK_CODE_EXPLICIT ? 8u : 0u);
}

namespace detail {
constexpr int8_t HeaderLengthOfIndex(size_t index) {
  const bool composition = index & 1, dts64 = index & 2, dts = index & 4, explicitRate = index & 8;
  const bool last = index & 16, first = index & 32;
  if (!first) {
    return (index & 15) == 0 ? 8 : -1;
  }
  if (!dts) {
    return (composition || dts64 || explicitRate) ? -1 : static_cast<int8_t>(last ? 8 : 12);
  }
  return static_cast<int8_t>(8 + (explicitRate ? 4 : 0) + (dts64 ? 8 : 4) + (composition ? 4 : 0) +
                             (last ? 0 : 4));
}
constexpr std::array<int8_t, 64> MakeHeaderLengths() {
  std::array<int8_t, 64> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = HeaderLengthOfIndex(i);
  }
  return table;
}
}  // namespace detail

inline constexpr std::array<int8_t, 64> kTzrHeaderLengths = detail::MakeHeaderLengths();

// Offset of the payload-size field, or -1 for a forbidden combination. The
// whole header is this plus 4.
constexpr int TzrHeaderLength(uint16_t flags) { return kTzrHeaderLengths[TzrHeaderLengthIndex(flags)]; }

constexpr uint8_t TzrCheckByte(uint8_t b0, uint8_t b1, uint8_t b2) { return b0 ^ b1 ^ b2; }

// The fixed first four bytes of a TID's records (marker, TID, check byte) as
// one number; a footer starts A0 00 0A AA, a skip record A0 00 06 A6.
constexpr uint32_t TzrHeaderWord(uint16_t tid) {
  const uint8_t hi = static_cast<uint8_t>(tid >> 8), lo = static_cast<uint8_t>(tid);
  return (uint32_t{TZR_MARKER} << 24) | (uint32_t{hi} << 16) | (uint32_t{lo} << 8) |
         TzrCheckByte(TZR_MARKER, hi, lo);
}

// True when the first four bytes of a record carry a marker byte and a
// matching check byte.
constexpr bool TzrIsValidRecordStart(const uint8_t* bytes) {
  return (bytes[0] & TZR_MARKER_MASK) == TZR_MARKER && TzrCheckByte(bytes[0], bytes[1], bytes[2]) == bytes[3];
}

constexpr uint16_t TzrTidOf(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[1] << 8) | bytes[2]); }

constexpr uint32_t TzrPadding(uint64_t payloadSize) { return static_cast<uint32_t>((4 - payloadSize % 4) % 4); }

inline constexpr uint32_t TZR_FOOTER_START_WORD = TzrHeaderWord(TZR_TID_PARTITION_FOOTER);  // A0 00 0A AA
inline constexpr uint32_t TZR_SKIP_START_WORD = TzrHeaderWord(TZR_TID_SKIP);                // A0 00 06 A6

// Free-space skip record: TID 6, flags 0xF100, sequence 0, then the payload
// size; its payload means nothing and the size marker is payload size + 12.
// A backward scan recognises free space only by these exact eight bytes.
inline constexpr std::array<uint8_t, 8> kTzrSkipHeader = {0xA0, 0x00, 0x06, 0xA6, 0xF1, 0x00, 0x00, 0x00};
inline constexpr uint32_t TZR_SKIP_HEADER_SIZE = 12;
inline constexpr int64_t TZR_EMPTY_SKIP_RECORD_SIZE = 16;
inline constexpr uint32_t TZR_MAX_SKIP_PAYLOAD = 0xFFFFFFF0u;
inline constexpr int64_t TZR_MAX_SKIP_RECORD_SIZE = int64_t{1} << 32;  // payload 0xFFFFFFF0

// Fills the 12-byte free-space header for a payload size; returns the size
// marker that closes the record (payload size + 12).
uint32_t TzrBuildSkipHeader(uint32_t payloadSize, uint8_t header[TZR_SKIP_HEADER_SIZE]);

// Payload size of the next skip record that covers `remaining` bytes of free
// space (a multiple of 4, at least 16): one record up to 4 GiB; just above
// 4 GiB one that leaves 16 bytes for a final empty record; else the largest.
constexpr uint32_t TzrSkipPayloadFor(uint64_t remaining) {
  constexpr uint64_t max = static_cast<uint64_t>(TZR_MAX_SKIP_RECORD_SIZE);
  if (remaining <= max) {
    return static_cast<uint32_t>(remaining - 16);
  }
  if (remaining - max < 16) {
    return static_cast<uint32_t>(remaining - 32);
  }
  return TZR_MAX_SKIP_PAYLOAD;
}

// Partition header payload (TID 9): u64 content size (0: not known, the
// footer ends the data), 12 bytes fixed metadata, dynamic metadata to the end.
inline constexpr uint32_t TZR_PARTITION_FIXED_METADATA_OFFSET = 8;
inline constexpr uint32_t TZR_PARTITION_FIXED_METADATA_SIZE = 12;
inline constexpr uint32_t TZR_PARTITION_DYNAMIC_METADATA_OFFSET = 20;
inline constexpr uint32_t TZR_PARTITION_HEADER_MIN_PAYLOAD = 20;
// Header or footer payloads above this are corrupt.
inline constexpr uint32_t TZR_PARTITION_MAX_PAYLOAD = 16u * 1024u * 1024u;

// Partition footer payload (TID 10): u64 content size, the seek table of
// 16-byte entries {u64 offset in the file, u64 wall clock ms}, u32 table size.
inline constexpr uint32_t TZR_SEEK_POINT_SIZE = 16;
inline constexpr uint32_t TZR_FOOTER_FIXED_PAYLOAD = 12;
inline constexpr uint32_t TZR_FOOTER_SEEK_TABLE_OFFSET = 8;

// Clock-sync payload (TID 0xDA7E): u32 seconds, u32 nanoseconds of the wall
// clock at the record's decoding time.
inline constexpr uint32_t TZR_CLOCK_SYNC_PAYLOAD_SIZE = 8;

// Splits a wall-clock value at its rate into the payload's seconds and
// nanoseconds (rounded half up).
void TzrClockSyncToPayload(int64_t wallClock, uint32_t clockRate, uint32_t& seconds, uint32_t& nanos);
// Wall clock of a payload in the record's clock rate; -1 for rate 0.
int64_t TzrClockSyncWallClock(uint32_t seconds, uint32_t nanos, uint32_t clockRate);

inline constexpr uint32_t TZR_NANOS_PER_SECOND = 1000000000;

// JPEG payload (TID 0x4A70): one complete image, more than 2 bytes starting
// FF D8 FF.
constexpr bool TzrIsJpegPayload(const uint8_t* bytes, uint64_t size) {
  return bytes != nullptr && size > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Snapshot-metadata payload (TID 1005): u16 type, u16 length, u64 value;
// only type 1 with length 8 is meaningful.
inline constexpr uint16_t TZR_SNAPSHOT_META_TYPE = 1;
inline constexpr uint16_t TZR_SNAPSHOT_META_LENGTH = 8;
inline constexpr uint32_t TZR_SNAPSHOT_META_PAYLOAD_SIZE = 12;

// Why a record may not go into a container file: what the readers of the
// format refuse or cannot take. Records are judged one by one
// (TzrCheckRecord); a size marker or seek point by the walk over a
// partition's content that knows where each record ends.
enum class TzrRecordFault : uint8_t {
  kNone = 0,
  kHeader,        // marker byte or check byte wrong, or the header cut off
  kTrackId,       // TID 0, or the reserved TID 1 whose payload fails a read
  kFlags,         // a flag combination without a header layout
  kClockCode,     // a DTS on the unused clock code 15
  kSizeMarker,    // no size marker, or one that is not the record's size
  kDts,           // a 64-bit DTS beyond the signed range
  kClockSync,     // not one record of 8 bytes, or nanoseconds of 10^9 or more
  kJpeg,          // an image that does not start FF D8 FF
  kAdts,          // ADTS (opening 0xFF) without the syncword, or longer than its record
  kSeekPoint,     // a seek point inside a record
};

const char* TzrRecordFaultText(TzrRecordFault fault);

// Bytes from a record's start that TzrCheckRecord looks at: the longest
// header (28) and the payload bytes its rules read (a clock sync's 8).
inline constexpr size_t TZR_RECORD_CHECK_SIZE = 36;

// Checks one record from its first `available` bytes (TZR_RECORD_CHECK_SIZE,
// fewer only where the data ends): header, track id, flags, timing and the
// payload rules of clock syncs, JPEG images and AAC frames. Payload rules
// are judged at a payload's first chunk, against its total size. The size
// marker is left to the caller, which knows where the record ends.
TzrRecordFault TzrCheckRecord(const uint8_t* bytes, size_t available);

// A size marker holds the record's size without the marker itself.
constexpr bool TzrIsSizeMarkerOf(uint32_t marker, int64_t recordSize) { return int64_t{marker} + 4 == recordSize; }

// Opaque 12 bytes of a partition header chosen by the partition's creator: a
// 64-bit and a 32-bit value, kept exactly as stored in the file.
struct __attribute__((packed)) fixed_metadata_t {
  uint64_t _u64 = 0;
  uint32_t _u32 = 0;
};
static_assert(sizeof(fixed_metadata_t) == TZR_PARTITION_FIXED_METADATA_SIZE);

// One seek-table entry: where reading starts for an indexed key frame or JPEG
// image, and its wall clock. In a partition_t the offset is a stream offset
// (file offset plus the start of the file that holds the partition).
struct seek_point_t {
  int64_t _offset = -1;
  int64_t _wallClockMillis = -1;
};

// A byte range of the data {offset, size}; -1 when unknown.
struct byte_range_t {
  int64_t _offset = -1;
  int64_t _size = -1;
};

// One partition as a reader returns it. Owns its seek table.
struct partition_t {
  int64_t _headerOffset = -1;  // stream offset of the header record
  int64_t _totalSize = -1;     // first byte of the header to last byte of the footer
  fixed_metadata_t _fixedMetadata;
  byte_range_t _dynamicMetadata;  // header payload after the fixed metadata
  byte_range_t _contents;         // from the end of the header record, the header's content size
  uint64_t _seekPointsCount = 0;
  std::unique_ptr<seek_point_t[]> _pSeekPoints;
  int64_t _lastFrameWallClockMillis = -1;

  partition_t() = default;
  partition_t(const partition_t& other);
  partition_t& operator=(const partition_t& other);
  partition_t(partition_t&&) noexcept = default;
  partition_t& operator=(partition_t&&) noexcept = default;

  // Replaces the seek table by one of `count` entries (zeroed when asked).
  void AllocSeekPoints(uint64_t count, bool zeroFill);
  // Replaces the seek table by a copy of `count` entries.
  void SetSeekPoints(const seek_point_t* points, uint64_t count);
  // Multi-line description; wall clocks as UTC text when utcText is set.
  std::string ToString(bool utcText) const;
};

// Header of one record as tzr_packet_t::Read fills it. Decoding time, clock
// rate and total size come only from first chunks; a continuation record
// keeps the values of its track's previous first chunk.
struct tzr_packet_t {
  uint32_t _headerWord = 0;  // bytes 0-3: marker, TID, check byte
  uint16_t _flags = 0;
  uint16_t _seqNumber = 0;
  int64_t _dts = -1;
  uint32_t _clockRate = 0;
  uint32_t _cts = 0;
  uint32_t _totalSize = 0;     // whole payload across the chunks of this payload
  uint32_t _payloadSize = 0;   // payload bytes of this record
  uint32_t _afterPayload = 0;  // padding plus size marker
  int64_t _recordSize = 0;
  int64_t _recordOffset = -1;  // stream offset of byte 0 of the record

  uint16_t Tid() const { return static_cast<uint16_t>(_headerWord >> 8); }
  bool IsFirst() const { return (_flags & TZR_FLAG_FIRST) != 0; }
  bool IsLast() const { return (_flags & TZR_FLAG_LAST) != 0; }
  bool IsKey() const { return (_flags & TZR_FLAG_KEY) != 0; }

  // Parses a record header. The source stands just after the record's first
  // six bytes, which the caller has read into `header` (and whose check byte
  // it has checked). Returns 1 when the whole record lies in the source (the
  // source then stands at the payload), 0 when it extends beyond the data
  // (the source stands again just after the six bytes), or
  // MEDIAFORMATS_ERR_INVALID_FILE_CONTENT when the record would start before
  // offset 0 or its flags have no header length.
  int32_t Read(kwel::abstraction::DataSource* source, const uint8_t header[6]);
};

}  // namespace kwel::mediaformats
