/*
 * Turns media frames, clock syncs and metadata into tagged binary records and hands each to an
 * observer as a gathered list of memory pieces. Media payloads go through WritePayload, which cuts
 * them into chunks; clock syncs and partition descriptors are single records. Both paths fill a
 * header, send it with Emit and then advance _totalBytesWritten, from which seek offsets and
 * partition lengths are computed. A partition lasts from OpenPartition to ClosePartition: its
 * first record brings out the header, key frames and JPEG images after a clock sync add seek
 * points, and closing writes these into the footer.
 */
#include "writerkwelimpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::mediaformats {

// result is 0 whatever the arguments. A null observer is accepted here and reported by the writing
// calls; the writer does not own the observer, so it must outlive the writer.
std::unique_ptr<WriterKWEL> WriterKWEL::Create(uint32_t maxPayload, Observer* observer, int32_t& result) {
  result = 0;
  return std::make_unique<internal::WriterKWELImpl>(maxPayload, observer);
}

namespace internal {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using namespace kwel::media;
using namespace kwel::errors;

namespace {

// The PutBe helpers store the high byte first and return the position after the value, so fields
// of different widths can be chained.
uint8_t* PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
uint8_t* PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
  return p + 4;
}
uint8_t* PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
  return p + 8;
}

const uint8_t kZeros[4] = {0, 0, 0, 0};

struct iovec Piece(const void* base, size_t length) { return iovec{const_cast<void*>(base), length}; }

// A negative DTS counts as no timing, like a null pointer, while a DTS of 0 is real timing.
bool HasTiming(const dts_cts_t* ts) { return ts != nullptr && ts->dts.value >= 0; }

// Flags of a first chunk's timing: the DTS, its width, the composition offset
// and the clock code.
uint16_t TimingFlags(const dts_cts_t* ts) {
  if (!HasTiming(ts)) {
    return 0;
  }
  uint16_t flags = TZR_FLAG_DTS | TzrClockCodeFromRate(ts->dts.clockRate);
  // A DTS up to 4294967295 fits the 4-byte field; from 4294967296 on it takes the 8-byte one.
  if (static_cast<uint64_t>(ts->dts.value) >= (uint64_t{1} << 32)) {
    flags |= TZR_FLAG_DTS64;
  }
  if (ts->cts != 0) {
    flags |= TZR_FLAG_CTS;
  }
  return flags;
}

// For clock syncs and partition descriptors, which are one chunk each: with both FIRST and LAST
// set, BuildHeader leaves out the total size.
constexpr uint16_t kStructureFlags = TZR_FLAG_FIRST | TZR_FLAG_LAST | TZR_FLAG_KEY | TZR_FLAG_NOT_VIDEO | TZR_FLAG_TRAILER;

}  // namespace

void record_builder_t::Init(uint16_t tid, size_t listRoom) {
  _tid = tid;
  _list.reserve(listRoom);
}

// The flags alone decide which optional fields follow the fixed ones, so they must be complete
// before the call. ts is read only for a first chunk whose flags name an explicit clock or a DTS.
// An untimed one-chunk record gets 8 + 4 = 12 bytes; a 4-byte DTS without an explicit clock rate
// makes it 16.
uint32_t record_builder_t::BuildHeader(uint16_t flags, uint16_t seq, const dts_cts_t* ts, uint32_t totalSize,
                                       uint32_t payloadSize) {
  uint8_t* p = _header;
  *p++ = TZR_MARKER;
  p = PutBe16(p, _tid);
  *p++ = TzrCheckByte(TZR_MARKER, static_cast<uint8_t>(_tid >> 8), static_cast<uint8_t>(_tid));
  p = PutBe16(p, flags);
  p = PutBe16(p, seq);
  if (flags & TZR_FLAG_FIRST) {
    if ((flags & TZR_FLAG_CLOCK_CODE_MASK) == TZR_CLOCK_CODE_EXPLICIT) {
      p = PutBe32(p, ts->dts.clockRate);
    }
    if (flags & TZR_FLAG_DTS) {
      const uint64_t dts = static_cast<uint64_t>(ts->dts.value);
      p = (flags & TZR_FLAG_DTS64) ? PutBe64(p, dts) : PutBe32(p, static_cast<uint32_t>(dts));
      if (flags & TZR_FLAG_CTS) {
        p = PutBe32(p, ts->cts);
      }
    }
    // A one-chunk payload needs no total, since payloadSize already gives it.
    if (!(flags & TZR_FLAG_LAST)) {
      p = PutBe32(p, totalSize);
    }
  }
  p = PutBe32(p, payloadSize);
  _headerSize = static_cast<uint32_t>(p - _header);
  return _headerSize;
}

WriterKWELImpl::WriterKWELImpl(uint32_t maxPayload, Observer* observer)
    // A maximum of 0 would never finish a payload; it means no limit.
    : _observer(observer), _maxPayload(maxPayload != 0 ? maxPayload : 0xFFFFFFFFu) {
  // The order must match BuilderIndex, whose values index both this table and _builders.
  const uint16_t tids[] = {TZR_TID_AAC,  TZR_TID_OPUS,          TZR_TID_H264,          TZR_TID_H265,
                           TZR_TID_AV1,  TZR_TID_CLOCK_SYNC,    TZR_TID_JPEG,          TZR_TID_SNAPSHOT_META,
                           TZR_TID_PARTITION_HEADER, TZR_TID_PARTITION_FOOTER, TZR_TID_SKIP};
  for (size_t i = 0; i < sizeof(tids) / sizeof(tids[0]); ++i) {
    const bool descriptor = i == kHeader || i == kFooter;
    _builders[i].Init(tids[i], descriptor ? 15 : 12);
  }
}

WriterKWELImpl::~WriterKWELImpl() = default;

// Counts 8 fixed bytes, timing with a nonzero clock rate, 4 bytes of payload size, the payload,
// its padding and the 4-byte size marker. With a DTS of 4294967296, a composition offset and no
// explicit clock rate, 8 + 8 + 4 + 4 = 24 bytes come before the payload.
int64_t WriterKWELImpl::ComputeRequiredSpace(const dts_cts_t* ts, uint64_t payloadSize) {
  int64_t size = 8;
  if (ts != nullptr && ts->dts.clockRate != 0 && ts->dts.value >= 0) {
    if (TzrClockCodeFromRate(ts->dts.clockRate) == TZR_CLOCK_CODE_EXPLICIT) {
      size += 4;
    }
    size += static_cast<uint64_t>(ts->dts.value) >= (uint64_t{1} << 32) ? 8 : 4;
    if (ts->cts != 0) {
      size += 4;
    }
  }
  return size + 4 + static_cast<int64_t>(payloadSize) + TzrPadding(payloadSize) + 4;
}

// The pieces point into the builder, the caller's data and stack buffers of the calling method,
// and the next record reuses the builder, so the observer must be done with them when it returns.
bool WriterKWELImpl::Emit(record_builder_t& builder) {
  io_list_t list;
  list.iov = builder._list.data();
  list.count = static_cast<int>(builder._list.size());
  for (const auto& piece : builder._list) {
    list.writen += piece.iov_len;
  }
  return _observer->WriteKWELData(list);
}

// Sends the header only with the partition's first record, so that it carries that record's
// timing. The content length is not known yet and is written as 0; ClosePartition puts the real
// one in the footer. Returns the bytes written, or 0 when there is no header to write.
int64_t WriterKWELImpl::EnsurePartitionHeader(const dts_cts_t* ts) {
  if (!_partition || _partition->_headerEnd != 0) {
    return 0;
  }
  const int64_t written =
      WritePartitionDescriptorStart(ts, 0, &_partition->_fixedMetadata, _partition->_dynamicMetadata.data(),
                                    _partition->_dynamicMetadata.size());
  if (written < 0) {
    return written;
  }
  _partition->_headerEnd = _totalBytesWritten;
  return written;
}

// With a _maxPayload of 1000, 2500 bytes become chunks of 1000, 1000 and 500: the first carries
// the timing and the total of 2500, the last has the LAST flag. The result includes a partition
// header sent on the way. If the observer fails midway, earlier chunks stay sent and counted.
int64_t WriterKWELImpl::WritePayload(record_builder_t& builder, const uint8_t* data, uint64_t size,
                                     const dts_cts_t* ts, bool keyFrame, bool notVideo) {
  // Checked first, so an empty payload neither starts the partition nor uses up a sequence number.
  if (size == 0) {
    return 0;
  }
  const int64_t header = EnsurePartitionHeader(ts);
  if (header < 0) {
    return header;
  }
  if (_observer == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NULL_OBSERVER);
  }
  int64_t added = header;
  for (uint64_t offset = 0; offset < size;) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(_maxPayload, size - offset));
    const bool first = offset == 0;
    const bool last = offset + chunk == size;
    // Each builder counts its own chunks across payloads; after 65535 the number wraps to 0.
    const uint16_t seq = ++builder._seqCounter;
    uint16_t flags = TZR_FLAG_TRAILER;
    if (first) {
      flags |= TZR_FLAG_FIRST | TimingFlags(ts);
      if (keyFrame) {
        flags |= TZR_FLAG_KEY;
      }
      if (notVideo) {
        flags |= TZR_FLAG_NOT_VIDEO;
      }
    }
    if (last) {
      flags |= TZR_FLAG_LAST;
    }
    const uint32_t headerSize =
        builder.BuildHeader(flags, seq, ts, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)), chunk);
    const uint32_t padding = TzrPadding(chunk);
    // The marker covers header, payload and padding but not its own 4 bytes, which recordSize
    // adds.
    PutBe32(builder._sizeMarker, headerSize + chunk + padding);
    builder._list.clear();
    builder._list.push_back(Piece(builder._header, headerSize));
    builder._list.push_back(Piece(data + offset, chunk));
    if (padding != 0) {
      builder._list.push_back(Piece(kZeros, padding));
    }
    builder._list.push_back(Piece(builder._sizeMarker, 4));
    if (!Emit(builder)) {
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WRITER_OBSERVER_FAILED);
    }
    const int64_t recordSize = int64_t{headerSize} + chunk + padding + 4;
    _totalBytesWritten += recordSize;
    added += recordSize;
    offset += chunk;
  }
  return added;
}

// Appends the record's offset and its wall clock in milliseconds to the seek table. Without a
// written partition header, a valid clock sync or a timestamp it adds nothing and still returns 0,
// so the frame stays written but has no seek point.
int32_t WriterKWELImpl::AddSeekPoint(int64_t recordOffset, const dts_cts_t* ts) {
  if (!_partition || _partition->_headerEnd == 0 || !_partition->_clockSync.IsValid() || ts == nullptr) {
    return 0;
  }
  // A frame with no wall clock would break the table's wall-clock order.
  const int64_t wallClock = _partition->_clockSync.ToWallClock(ts->dts, 1000);
  if (wallClock < 0) {
    return 0;
  }
  // Reading from the seek point must start with the clock sync just before.
  if (recordOffset == _partition->_clockSyncEnd) {
    // If the clock sync took bytes 1000 to 1028 and the key frame starts at 1028, the entry points
    // to 1000. A key frame further on keeps its own offset.
    recordOffset = _partition->_clockSyncStart;
  }
  uint8_t entry[TZR_SEEK_POINT_SIZE];
  // Offsets count from the current file's base: with a base of 5000, a record at 5200 is stored as
  // 200.
  PutBe64(entry, static_cast<uint64_t>(recordOffset - _currentFileBaseBytes));
  PutBe64(entry + 8, static_cast<uint64_t>(wallClock));
  _partition->_seekTable.insert(_partition->_seekTable.end(), entry, entry + sizeof(entry));
  return 0;
}

int64_t WriterKWELImpl::WriteVideoData(const uint8_t* data, uint64_t size, const dts_cts_t* ts, bool keyFrame) {
  return WriteVideoData(data, size, ts, keyFrame, CODEC_VIDEO_H264);
}

int64_t WriterKWELImpl::WriteVideoData(const uint8_t* data, uint64_t size, const dts_cts_t* ts, bool keyFrame,
                                       codec_type_t codec) {
  // Any codec other than H265 and AV1 goes to the H264 builder.
  record_builder_t& builder =
      _builders[codec == CODEC_VIDEO_H265 ? kH265 : codec == CODEC_VIDEO_AV1 ? kAv1 : kH264];
  // Noted before WritePayload moves the count. A seek point needs a clock sync, and WriteClockSync
  // sends the partition header first, so an offset that gets stored is never that of the header.
  const int64_t before = _totalBytesWritten;
  const int64_t written = WritePayload(builder, data, size, ts, keyFrame, false);
  if (written > 0 && keyFrame) {
    const int32_t res = AddSeekPoint(before, ts);
    if (res != 0) {
      return res;
    }
  }
  return written;
}

int64_t WriterKWELImpl::WriteAudioData(const uint8_t* data, uint64_t size, const dts_cts_t* ts) {
  return WritePayload(_builders[kAac], data, size, ts, true, true);
}

int64_t WriterKWELImpl::WriteAudioData(const uint8_t* data, uint64_t size, const dts_cts_t* ts, codec_type_t codec) {
  return WritePayload(_builders[codec == CODEC_AUDIO_OPUS ? kOpus : kAac], data, size, ts, true, true);
}

// Keeps a copy of the sync and the offsets of its record, which AddSeekPoint uses to turn later
// DTS values into wall clock and to point back to the sync. Header and payload reach the observer
// in two calls, so one call is not always one whole record.
int64_t WriterKWELImpl::WriteClockSync(const clock_sync_t* clockSync) {
  if (_observer == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NULL_OBSERVER);
  }
  if (clockSync == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  const dts_cts_t ts{clockSync->sc, 0};
  const int64_t header = EnsurePartitionHeader(&ts);
  if (header < 0) {
    return header;
  }
  if (_partition) {
    // Read only after EnsurePartitionHeader, which may have moved the count past a new header.
    _partition->_clockSyncStart = _totalBytesWritten;
    _partition->_clockSync = *clockSync;
  }
  record_builder_t& builder = _builders[kClockSync];
  const uint32_t headerSize =
      builder.BuildHeader(kStructureFlags | TimingFlags(&ts), 0, &ts, TZR_CLOCK_SYNC_PAYLOAD_SIZE,
                          TZR_CLOCK_SYNC_PAYLOAD_SIZE);
  uint32_t seconds = 0;
  uint32_t nanos = 0;
  TzrClockSyncToPayload(clockSync->wc.value, clockSync->wc.clockRate, seconds, nanos);
  // The 4 extra bytes hold the size marker, so that it goes out in one piece with the payload.
  uint8_t payload[TZR_CLOCK_SYNC_PAYLOAD_SIZE + 4];
  PutBe32(payload, seconds);
  PutBe32(payload + 4, nanos);
  PutBe32(payload + 8, headerSize + TZR_CLOCK_SYNC_PAYLOAD_SIZE);

  builder._list.clear();
  builder._list.push_back(Piece(builder._header, headerSize));
  if (!Emit(builder)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WRITER_OBSERVER_FAILED);
  }
  builder._list.clear();
  builder._list.push_back(Piece(payload, sizeof(payload)));
  if (!Emit(builder)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WRITER_OBSERVER_FAILED);
  }
  _totalBytesWritten += headerSize + sizeof(payload);
  if (_partition) {
    _partition->_clockSyncEnd = _totalBytesWritten;
  }
  return header + headerSize + static_cast<int64_t>(sizeof(payload));
}

// Every image is flagged as a key frame and offered as a seek point. Data that fails the JPEG
// check is refused before even the partition header is sent.
int64_t WriterKWELImpl::WriteImageJpeg(const uint8_t* data, uint64_t size, const dts_cts_t* ts) {
  if (!TzrIsJpegPayload(data, size)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  const int64_t before = _totalBytesWritten;
  const int64_t written = WritePayload(_builders[kJpeg], data, size, ts, true, true);
  if (written > 0) {
    const int32_t res = AddSeekPoint(before, ts);
    if (res != 0) {
      return res;
    }
  }
  return written;
}

int64_t WriterKWELImpl::WriteSnapshotMeta(const dts_cts_t* ts, uint64_t referenceTag) {
  uint8_t payload[TZR_SNAPSHOT_META_PAYLOAD_SIZE];
  PutBe16(payload, TZR_SNAPSHOT_META_TYPE);
  PutBe16(payload + 2, TZR_SNAPSHOT_META_LENGTH);
  PutBe64(payload + 4, referenceTag);
  if (kwel::abstraction::IsLoggingEnabled() && kwel::abstraction::IsLogLevelEnabled(LOG_LEVEL_INFO)) {
    std::string hex;
    char byte[4];
    for (uint8_t b : payload) {
      std::snprintf(byte, sizeof(byte), "%02x", b);
      hex += byte;
    }
    KWEL_LOG(LOG_LEVEL_INFO) << "WriterKWELImpl::WriteSnapshotMeta" << " dtsCts="
                             << (ts != nullptr ? ts->ToString() : dts_cts_t{}.ToString()) << " reftag=" << referenceTag
                             << " size=" << sizeof(payload) << " " << hex;
  }
  const int64_t written = WritePayload(_builders[kSnapshotMeta], payload, sizeof(payload), ts, true, true);
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# WriterKWELImpl::WriteSnapshotMeta" << " ret=" << written;
  return written;
}

// The caller's timestamps are ignored. The zeros are allocated in full, and a size above
// _maxPayload is split into several records like any other payload.
int64_t WriterKWELImpl::WriteSkipPacket(uint64_t payloadSize, const dts_cts_t* /*timestamps*/) {
  if (payloadSize < 12 || payloadSize > 0xFFFFFFFFu) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  // Zero payload with timing DTS 0 at no clock: a record, not free space.
  const std::vector<uint8_t> zeros(payloadSize, 0);
  const dts_cts_t ts{{0, 0}, 0};
  return WritePayload(_builders[kSkip], zeros.data(), zeros.size(), &ts, true, true);
}

// Sends nothing; the header follows with the first record. The dynamic metadata is copied, so the
// caller's buffer is not needed after the call.
int64_t WriterKWELImpl::OpenPartition(const partition_descriptor_t* descriptor) {
  if (descriptor == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  if (_partition) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_PARTITION_ALREADY_OPEN);
  }
  auto partition = std::make_unique<open_partition_t>();
  partition->_fixedMetadata = descriptor->_fixedMetadata;
  if (descriptor->_pDynamicMetadata != nullptr && descriptor->_dynamicMetadataSize != 0) {
    partition->_dynamicMetadata.assign(descriptor->_pDynamicMetadata,
                                       descriptor->_pDynamicMetadata + descriptor->_dynamicMetadataSize);
  }
  _partition = std::move(partition);
  return 0;
}

// Makes the current position the zero point for seek offsets. Once a partition's header is out the
// base stays, because one table would otherwise mix offsets from two bases; the call still returns
// 0. A partition that is open but has no header yet does not prevent the move.
int64_t WriterKWELImpl::OnFileRotated() {
  if (!_partition || _partition->_headerEnd == 0) {
    _currentFileBaseBytes = _totalBytesWritten;
    return 0;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << "WriterKWELImpl::OnFileRotated"
                            << " called mid-partition; ignoring to avoid corrupting in-progress seekpoints"
                            << " (totalBytesWritten=" << _totalBytesWritten
                            << " currentFileBaseBytes=" << _currentFileBaseBytes << ")";
  return 0;
}

int64_t WriterKWELImpl::ClosePartition() {
  if (!_partition) {
    return 0;
  }
  // Taken out first, so the writer has no open partition afterwards even if the footer fails; a
  // second call then returns 0.
  std::unique_ptr<open_partition_t> partition = std::move(_partition);
  // No header means no record was sent, so the partition leaves nothing in the output.
  if (partition->_headerEnd == 0) {
    return 0;
  }
  const uint64_t tableSize = partition->_seekTable.size();
  if (tableSize > 0x7FFFFFFEu) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_PARTITION_TABLE_FULL);
  }
  return WritePartitionDescriptorEnd(&partition->_footerTimestamps,
                                     static_cast<uint64_t>(_totalBytesWritten - partition->_headerEnd),
                                     partition->_seekTable.data(), tableSize);
}

// Sends one record whatever _maxPayload is. Its payload is the 8-byte content length plus the
// body: a footer with 32 bytes of seek table has 8 + 32 + 4 = 44. bodySize must equal the sum of
// the piece lengths, since the header and the size marker are computed from it.
int64_t WriterKWELImpl::WriteDescriptor(record_builder_t& builder, const dts_cts_t* ts, uint64_t contentLength,
                                        const struct iovec* body, size_t bodyCount, uint64_t bodySize) {
  if (_observer == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NULL_OBSERVER);
  }
  const uint64_t payloadSize = 8 + bodySize;
  if (payloadSize > 0xFFFFFFFFu) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  const uint32_t headerSize = builder.BuildHeader(kStructureFlags | TimingFlags(ts), 0, ts,
                                                  static_cast<uint32_t>(payloadSize), static_cast<uint32_t>(payloadSize));
  uint8_t content[8];
  PutBe64(content, contentLength);
  const uint32_t padding = TzrPadding(payloadSize);
  PutBe32(builder._sizeMarker, static_cast<uint32_t>(headerSize + payloadSize + padding));
  builder._list.clear();
  builder._list.push_back(Piece(builder._header, headerSize));
  builder._list.push_back(Piece(content, sizeof(content)));
  for (size_t i = 0; i < bodyCount; ++i) {
    if (body[i].iov_len != 0) {
      builder._list.push_back(body[i]);
    }
  }
  if (padding != 0) {
    builder._list.push_back(Piece(kZeros, padding));
  }
  builder._list.push_back(Piece(builder._sizeMarker, 4));
  if (!Emit(builder)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WRITER_OBSERVER_FAILED);
  }
  const int64_t recordSize = int64_t{headerSize} + static_cast<int64_t>(payloadSize) + padding + 4;
  _totalBytesWritten += recordSize;
  return recordSize;
}

int64_t WriterKWELImpl::WritePartitionDescriptorStart(const dts_cts_t* ts, uint64_t contentLength,
                                                      const fixed_metadata_t* fixedMetadata,
                                                      const uint8_t* dynamicMetadata, uint64_t dynamicSize) {
  // Used when the caller passes no fixed metadata; it must live until WriteDescriptor returns,
  // because body points to it.
  const fixed_metadata_t none;
  const struct iovec body[2] = {
      Piece(fixedMetadata != nullptr ? fixedMetadata : &none, TZR_PARTITION_FIXED_METADATA_SIZE),
      Piece(dynamicMetadata, dynamicMetadata != nullptr ? dynamicSize : 0)};
  return WriteDescriptor(_builders[kHeader], ts, contentLength, body, 2,
                         TZR_PARTITION_FIXED_METADATA_SIZE + body[1].iov_len);
}

int64_t WriterKWELImpl::WritePartitionDescriptorEnd(const dts_cts_t* ts, uint64_t contentLength,
                                                    const uint8_t* seekTable, uint64_t seekTableSize) {
  if (seekTable == nullptr) {
    seekTableSize = 0;
  }
  uint8_t tableSize[4];
  // The table's length ends the payload, after the table itself, so the table can be located from
  // the payload's end.
  PutBe32(tableSize, static_cast<uint32_t>(seekTableSize));
  const struct iovec body[2] = {Piece(seekTable, seekTableSize), Piece(tableSize, sizeof(tableSize))};
  return WriteDescriptor(_builders[kFooter], ts, contentLength, body, 2, seekTableSize + sizeof(tableSize));
}

// Only fills the caller's buffers: nothing is sent or added to _totalBytesWritten.
int64_t WriterKWELImpl::BuildSkipPacketHeader(uint32_t payloadSize, uint8_t header[TZR_SKIP_HEADER_SIZE],
                                              uint32_t* sizeMarker) {
  // Added in 64 bits, because 0xFFFFFFFF + 16 would wrap to 15 in 32 bits. A _maxPayload of 1000
  // allows sizes up to 984.
  if (uint64_t{payloadSize} + 16 > _maxPayload) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  const uint32_t marker = TzrBuildSkipHeader(payloadSize, header);
  if (sizeMarker != nullptr) {
    // Stored as big-endian bytes ready for output, not as a number to calculate with.
    PutBe32(reinterpret_cast<uint8_t*>(sizeMarker), marker);
  }
  return 0;
}

}  // namespace internal
}  // namespace kwel::mediaformats
