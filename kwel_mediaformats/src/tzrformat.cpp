/*
 * Checks, builds and parses the headers of single records and converts their clocks.
 * TzrCheckRecord judges a record from its leading bytes and returns the first fault it meets,
 * asking CheckPayload once the header has passed. tzr_packet_t::Read takes the same layout from a
 * DataSource and leaves the cursor at the payload. One clock table serves both directions, code to
 * rate and rate to code. The partition_t methods copy, size and print a partition description that
 * owns its seek point table.
 */
#include "kwel_mediaformats/tzrformat.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "common/textutils.h"
#include "kwel_mediaformats/adts.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::mediaformats {

using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;

namespace {

// Rates of the codes 0 to 15; code 1 takes the explicit field.
constexpr uint32_t kClockRates[16] = {0,     0,     1000,  8000,  11025,   12000,      16000, 22050,
                                      24000, 32000, 44100, 48000, 90000,   1000000, 1000000000, 256};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// The payload rules of TzrCheckRecord, given at most the payload's first
// TZR_CLOCK_SYNC_PAYLOAD_SIZE bytes (zeros where the first chunk ends) and
// the size of the whole payload.
TzrRecordFault CheckPayload(uint16_t tid, const uint8_t* head, uint64_t payloadSize, uint64_t totalSize) {
  switch (tid) {
    case TZR_TID_CLOCK_SYNC:
      // Readers take the first 8 bytes of one record and build the wall
      // clock from them; more nanoseconds than a second holds is no time.
      if (payloadSize != TZR_CLOCK_SYNC_PAYLOAD_SIZE || totalSize != payloadSize ||
          Be32(head + 4) >= TZR_NANOS_PER_SECOND) {
        return TzrRecordFault::kClockSync;
      }
      return TzrRecordFault::kNone;
    case TZR_TID_JPEG:
      return TzrIsJpegPayload(head, totalSize) ? TzrRecordFault::kNone : TzrRecordFault::kJpeg;
    case TZR_TID_AAC:
      // Readers do not judge the ADTS version or layer: an MPEG-2 frame,
      // which the MP4 writers refuse, is the export's to leave out.
      return AdtsFrameHeaderSize(head, totalSize) < 0 ? TzrRecordFault::kAdts : TzrRecordFault::kNone;
    default:
      return TzrRecordFault::kNone;
  }
}

}  // namespace

const char* TzrRecordFaultText(TzrRecordFault fault) {
  switch (fault) {
    case TzrRecordFault::kNone:
      return "no fault";
    case TzrRecordFault::kHeader:
      return "bad record header";
    case TzrRecordFault::kTrackId:
      return "invalid track id";
    case TzrRecordFault::kFlags:
      return "flags without a header layout";
    case TzrRecordFault::kClockCode:
      return "DTS on the unused clock code";
    case TzrRecordFault::kSizeMarker:
      return "size marker missing or wrong";
    case TzrRecordFault::kDts:
      return "DTS beyond the signed range";
    case TzrRecordFault::kClockSync:
      return "bad clock sync";
    case TzrRecordFault::kJpeg:
      return "JPEG image without FF D8 FF";
    case TzrRecordFault::kAdts:
      return "broken ADTS header";
    case TzrRecordFault::kSeekPoint:
      return "seek point inside a record";
  }
  return "unknown fault";
}

// The checks build on each other: the flags mean something only behind a good marker, and the
// length field can be read only once the flags have told where it sits. available should cover the
// header and the first 8 payload bytes where the record has them, as missing payload bytes are
// judged as zeros. kNone speaks for the header and the payload's start, not for the rest.
TzrRecordFault TzrCheckRecord(const uint8_t* bytes, size_t available) {
  // The shortest header: marker to sequence number, then the payload size.
  if (available < 12 || !TzrIsValidRecordStart(bytes)) {
    return TzrRecordFault::kHeader;
  }
  const uint16_t tid = TzrTidOf(bytes);
  if (tid == TZR_TID_INVALID || tid == TZR_TID_RESERVED_1) {
    return TzrRecordFault::kTrackId;
  }
  const uint16_t flags = Be16(bytes + 4);
  const int lengthOffset = TzrHeaderLength(flags);
  if (lengthOffset < 0) {
    return TzrRecordFault::kFlags;
  }
  if (available < static_cast<size_t>(lengthOffset) + 4) {
    return TzrRecordFault::kHeader;
  }
  // Backward walks (free space, recovery, deletion) step over records by it.
  if ((flags & TZR_FLAG_TRAILER) == 0) {
    return TzrRecordFault::kSizeMarker;
  }
  const bool first = (flags & TZR_FLAG_FIRST) != 0;
  // A continuation record has neither clock nor DTS, and its payload starts midway, so the rules
  // below have nothing to look at.
  if (!first) {
    return TzrRecordFault::kNone;
  }
  // Readers pass over the bits 0x00F0, and take a clock from the code only
  // with a DTS: code 15 would time the record in a rate no writer means.
  const uint8_t code = flags & TZR_FLAG_CLOCK_CODE_MASK;
  if ((flags & TZR_FLAG_DTS) != 0 && code == TZR_CLOCK_CODE_UNUSED) {
    return TzrRecordFault::kClockCode;
  }
  // Readers hold the DTS as a signed 64-bit value.
  const size_t dtsAt = code == TZR_CLOCK_CODE_EXPLICIT ? 12 : 8;
  // An explicit clock rate takes bytes 8 to 11 and moves the DTS to byte 12. The top bit of the
  // first DTS byte is the sign bit of the 64-bit value; a 32-bit DTS needs no test.
  if ((flags & TZR_FLAG_DTS) != 0 && (flags & TZR_FLAG_DTS64) != 0 && (bytes[dtsAt] & 0x80) != 0) {
    return TzrRecordFault::kDts;
  }
  const uint32_t payloadSize = Be32(bytes + lengthOffset);
  // A first record that is also the last leaves out the total size, because it equals the payload
  // size; otherwise the total stands in the 4 bytes before the payload size.
  const uint32_t totalSize = (flags & TZR_FLAG_LAST) != 0 ? payloadSize : Be32(bytes + lengthOffset - 4);
  uint8_t head[TZR_CLOCK_SYNC_PAYLOAD_SIZE] = {};
  const size_t inData = available - static_cast<size_t>(lengthOffset) - 4;
  // With 20 bytes available and the length field at 12, inData is 4, and the other 4 bytes of head
  // stay zero.
  std::memcpy(head, bytes + lengthOffset + 4, std::min<size_t>({sizeof(head), payloadSize, inData}));
  return CheckPayload(tid, head, payloadSize, totalSize);
}

// The mask keeps the index within the 16 entries. Code 1 yields 0 here, so a caller has to take
// the explicit field itself.
uint32_t TzrClockRateFromCode(uint8_t code) { return kClockRates[code & TZR_FLAG_CLOCK_CODE_MASK]; }

// 90000 gives code 12. A rate outside entries 2 to 14, 0 and 256 included, gives the explicit
// code, and the header then has to carry the rate itself.
uint8_t TzrClockCodeFromRate(uint32_t clockRate) {
  // Code 15 is never written.
  for (uint8_t code = 2; code <= 14; ++code) {
    if (kClockRates[code] == clockRate) {
      return code;
    }
  }
  return TZR_CLOCK_CODE_EXPLICIT;
}

// Returns header plus payload, the same count BuildSkipRecord puts in a trailer. The sum has to
// fit 32 bits, and writing the trailer is left to the caller.
uint32_t TzrBuildSkipHeader(uint32_t payloadSize, uint8_t header[TZR_SKIP_HEADER_SIZE]) {
  std::memcpy(header, kTzrSkipHeader.data(), kTzrSkipHeader.size());
  header[8] = static_cast<uint8_t>(payloadSize >> 24);
  header[9] = static_cast<uint8_t>(payloadSize >> 16);
  header[10] = static_cast<uint8_t>(payloadSize >> 8);
  header[11] = static_cast<uint8_t>(payloadSize);
  return payloadSize + TZR_SKIP_HEADER_SIZE;
}

// The part below one second is rounded to the nearest nanosecond: 135000 at 90000 Hz leaves 45000,
// so seconds is 1 and nanos 500000000. The product fits 64 bits because the remainder is under
// 2^32. A negative clock or a zero rate gives 0 and 0.
void TzrClockSyncToPayload(int64_t wallClock, uint32_t clockRate, uint32_t& seconds, uint32_t& nanos) {
  if (wallClock < 0 || clockRate == 0) {
    seconds = 0;
    nanos = 0;
    return;
  }
  const uint64_t value = static_cast<uint64_t>(wallClock);
  seconds = static_cast<uint32_t>(value / clockRate);
  const uint64_t remainder = value % clockRate;
  nanos = static_cast<uint32_t>((remainder * 1000000000ULL + clockRate / 2) / clockRate);
}

// The way back, also rounded: 1 and 500000000 at 90000 Hz give 135000. A zero rate yields -1.
int64_t TzrClockSyncWallClock(uint32_t seconds, uint32_t nanos, uint32_t clockRate) {
  if (clockRate == 0) {
    return -1;
  }
  const uint64_t rate = clockRate;
  const uint64_t fraction =
      rate == 1000000000ULL ? nanos : (static_cast<uint64_t>(nanos) * rate + 500000000ULL) / 1000000000ULL;
  return static_cast<int64_t>(seconds * rate + fraction);
}

partition_t::partition_t(const partition_t& other)
    : _headerOffset(other._headerOffset),
      _totalSize(other._totalSize),
      _fixedMetadata(other._fixedMetadata),
      _dynamicMetadata(other._dynamicMetadata),
      _contents(other._contents),
      _lastFrameWallClockMillis(other._lastFrameWallClockMillis) {
  SetSeekPoints(other._pSeekPoints.get(), other._seekPointsCount);
}

// Self-assignment has to be left out, because SetSeekPoints frees the old table before it copies
// from the source.
partition_t& partition_t::operator=(const partition_t& other) {
  if (this != &other) {
    _headerOffset = other._headerOffset;
    _totalSize = other._totalSize;
    _fixedMetadata = other._fixedMetadata;
    _dynamicMetadata = other._dynamicMetadata;
    _contents = other._contents;
    _lastFrameWallClockMillis = other._lastFrameWallClockMillis;
    SetSeekPoints(other._pSeekPoints.get(), other._seekPointsCount);
  }
  return *this;
}

// The count is set only after the allocation, so a throwing new leaves an empty table instead of a
// count without memory. Without zeroFill the caller has to fill the points.
void partition_t::AllocSeekPoints(uint64_t count, bool zeroFill) {
  _pSeekPoints.reset();
  _seekPointsCount = 0;
  if (count == 0) {
    return;
  }
  _pSeekPoints.reset(new seek_point_t[count]);
  _seekPointsCount = count;
  if (zeroFill) {
    for (uint64_t i = 0; i < count; ++i) {
      _pSeekPoints[i] = seek_point_t{0, 0};
    }
  }
}

// points must not lie in this object's own table, which is released before the copy. A null
// pointer counts as an empty table.
void partition_t::SetSeekPoints(const seek_point_t* points, uint64_t count) {
  if (points == nullptr) {
    count = 0;
  }
  AllocSeekPoints(count, false);
  for (uint64_t i = 0; i < count; ++i) {
    _pSeekPoints[i] = points[i];
  }
}

std::string partition_t::ToString(bool utcText) const {
  std::string text = "\n  fixed metadata: ";
  text += kwel::abstraction::HexDump(&_fixedMetadata, sizeof(_fixedMetadata));
  text += formatString("\ndynamic metadata: %" PRId64 "/%" PRId64, _dynamicMetadata._offset, _dynamicMetadata._size);
  text += formatString("\n        contents: %" PRId64 "/%" PRId64, _contents._offset, _contents._size);
  text += formatString("\n     seek points: %zu", static_cast<size_t>(_seekPointsCount));
  for (uint64_t i = 0; i < _seekPointsCount; ++i) {
    const seek_point_t& point = _pSeekPoints[i];
    if (utcText) {
      text += formatString("\n    %4zu. OFF: %" PRId64 "; WC: %s", static_cast<size_t>(i), point._offset,
                           TimeMillisToString(point._wallClockMillis, true, true).c_str());
    } else {
      text += formatString("\n    %4zu. OFF: %" PRId64 "; WC: %" PRId64, static_cast<size_t>(i), point._offset,
                           point._wallClockMillis);
    }
  }
  // The END line gives the offset where the contents stop, and is left out when the last frame has
  // no time above 0.
  if (_lastFrameWallClockMillis > 0) {
    const int64_t end = _contents._offset + _contents._size;
    if (utcText) {
      text += formatString("\n     END. OFF: %" PRId64 "; WC: %s", end,
                           TimeMillisToString(_lastFrameWallClockMillis, true, true).c_str());
    } else {
      text += formatString("\n     END. OFF: %" PRId64 "; WC: %" PRId64, end, _lastFrameWallClockMillis);
    }
  }
  return text;
}

// header holds the 6 bytes just read, so the record starts 6 bytes before the cursor. The result
// is 1 for a parsed header, with the cursor on the first payload byte, 0 if the source does not
// hold the whole record, and an error code for illegal flags. On 0 the cursor is where it was and
// the members are untouched, so the caller can try again later.
int32_t tzr_packet_t::Read(DataSource* source, const uint8_t header[6]) {
  const int64_t cursor = source->Cursor();
  const int64_t start = cursor - 6;
  if (start < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# tzr_packet_t::" << "Read" << " FAILED! Could not read packet at cursor=" << cursor;
    return KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  const uint16_t flags = static_cast<uint16_t>((header[4] << 8) | header[5]);
  const int headerLength = TzrHeaderLength(flags);
  if (headerLength < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# tzr_packet_t::" << "Read"
                              << " FAILED! Could not read payload size at cursor=" << cursor;
    return KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  const int64_t size = source->GetSize();
  if (start + headerLength + 4 > size) {
    return 0;
  }
  source->Seek(start + headerLength);
  const uint32_t payloadSize = source->ReadUI32();
  // A payload of 5 bytes takes 3 bytes of padding and, with its flag, 4 of trailer, so 7 follow
  // it.
  const uint32_t after = TzrPadding(payloadSize) + ((flags & TZR_FLAG_TRAILER) ? 4 : 0);
  const int64_t recordSize = int64_t{headerLength} + 4 + payloadSize + after;
  if (start + recordSize > size) {
    source->Seek(cursor);
    return 0;
  }

  _headerWord = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  _flags = flags;
  _payloadSize = payloadSize;
  _afterPayload = after;
  _recordSize = recordSize;
  _recordOffset = start;
  source->Seek(start + 6);
  _seqNumber = source->ReadUI16();
  // Continuation records do not enter this branch, so they keep the clock, DTS and total size of
  // the record that opened the payload.
  if (flags & TZR_FLAG_FIRST) {
    const uint8_t code = flags & TZR_FLAG_CLOCK_CODE_MASK;
    if (code == TZR_CLOCK_CODE_EXPLICIT) {
      _clockRate = source->ReadUI32();
    } else if (flags & TZR_FLAG_DTS) {
      _clockRate = TzrClockRateFromCode(code);
    }
    if (flags & TZR_FLAG_DTS) {
      _dts = (flags & TZR_FLAG_DTS64) ? static_cast<int64_t>(source->ReadUI64()) : int64_t{source->ReadUI32()};
      // Writers leave the field out when the offset is 0; a stale offset of
      // an earlier payload would shift this one's presentation time.
      _cts = (flags & TZR_FLAG_CTS) ? source->ReadUI32() : 0;
    }
    _totalSize = source->ReadUI32();
    if (!(flags & TZR_FLAG_LAST)) {
      source->ReadUI32();  // the payload size, already taken above
    }
  } else {
    source->ReadUI32();
  }
  return 1;
}

}  // namespace kwel::mediaformats
