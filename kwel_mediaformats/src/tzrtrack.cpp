/*
 * Turns the records of one track into observer calls. ReadPacket parses a record, reports it,
 * checks its sequence number, and then passes a whole payload straight from the source or collects
 * chunks in _buffer until the last one arrives. SignalPayload receives the result in either form
 * and acts on the track kind: media fills the reused _frame, clock sync updates the object those
 * frames point to, and partition headers and footers leave their layout in _headerInfo and
 * _footerInfo. Init must come first, because clock-sync payloads are written through the pointer
 * it stores. A nonzero answer from the observer ends the call with an error.
 */
#include "tzrtrack.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::mediaformats {

using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;
using namespace kwel::media;
using namespace kwel::errors;

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The first byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or more
// would be shifted into the sign bit. Bytes 00 00 01 02 give 258.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

// Copies the first bytes of a payload, wherever it lies, into a zeroed
// buffer; a payload shorter than its fixed layout reads as zeros instead of
// reaching into the next record. 0, or the code of a read that failed.
int64_t CopyHead(DataSource* source, const uint8_t* bytes, uint64_t size, uint8_t* out, size_t want) {
  std::memset(out, 0, want);
  // With size 3 and want 8, three bytes are copied and the other five stay zero.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, want));
  if (bytes != nullptr) {
    std::memcpy(out, bytes, n);
  } else if (source != nullptr && n > 0) {
    // Reads at the source's cursor, so the source must already stand at the payload, as it does
    // when ReadPacket calls SignalPayload.
    const int64_t got = source->ReadBuffer(out, n);
    if (got != static_cast<int64_t>(n)) return got < 0 ? got : -1;
  }
  return 0;
}

// Both H264 kinds share one codec; the observer can still tell them apart because SignalPayload
// calls a different method for each.
codec_type_t CodecOfKind(uint32_t kind) {
  switch (kind) {
    case TRACK_KIND_AUDIO_AAC:
      return CODEC_AUDIO_AAC;
    case TRACK_KIND_AUDIO_OPUS:
      return CODEC_AUDIO_OPUS;
    case TRACK_KIND_VIDEO_H264:
    case TRACK_KIND_VIDEO_H264_ALT:
      return CODEC_VIDEO_H264;
    case TRACK_KIND_VIDEO_H265:
      return CODEC_VIDEO_H265;
    case TRACK_KIND_VIDEO_AV1:
      return CODEC_VIDEO_AV1;
    case TRACK_KIND_IMAGE_JPEG:
      return CODEC_IMAGE_JPEG;
    default:
      return CODEC_UNKNOWN;
  }
}

int32_t ObserverFailed() { return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_READER_OBSERVER_FAILED); }

}  // namespace

int32_t TzrRecordFailure(int64_t result) {
  // The bound is tested before narrowing, since a cast would drop the high bits: -4294967301 would
  // become -5 and could pass for a system error.
  if (result >= std::numeric_limits<int32_t>::min() && IsErrnoFailure(static_cast<int32_t>(result))) {
    return static_cast<int32_t>(result);
  }
  return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
}

// The buffer is created once and kept until the destructor releases it; DropPartial only empties
// it, so it serves one split payload after another.
tzr_track_t::tzr_track_t() : _buffer(DataSource::CreateMemory(0)) {}

tzr_track_t::~tzr_track_t() { DataSource::Release(_buffer); }

// The observer and clock-sync pointers are stored but not owned, so both must stay valid while the
// track is in use. The observer may be null; the track then still parses and assembles.
void tzr_track_t::Init(uint16_t tid, uint32_t kind, ReaderKWEL::Observer* observer, clock_sync_t* clockSync) {
  _tid = tid;
  _kind = kind;
  _observer = observer;
  _clockSync = clockSync;
}

// Both must change together: a set flag over an emptied buffer would let later chunks join a
// payload whose start is gone.
void tzr_track_t::DropPartial() {
  _buffer->Clear();
  _assembling = false;
}

// Header and footer info from earlier records is kept.
void tzr_track_t::Reset() {
  _lastSeqNumber = 0;
  DropPartial();
  _complete = false;
}

int32_t tzr_track_t::AppendPayload(DataSource* source, uint32_t length) {
  int64_t left = length;
  while (left > 0) {
    // One call may move fewer bytes than asked, hence the loop. A result of 0 with bytes still due
    // means the data ended early, and is treated as an error because the loop would otherwise
    // never finish.
    const int64_t moved = _buffer->PutDataSource(source, left);
    if (moved <= 0) {
      DropPartial();
      return moved < 0 ? static_cast<int32_t>(moved) : KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    }
    left -= moved;
  }
  return 0;
}

int32_t tzr_track_t::ReadPacket(DataSource* source, const uint8_t header[6]) {
  // The flag speaks for this call alone, so it is cleared before anything can return.
  _complete = false;
  const int32_t read = _packet.Read(source, header);
  if (read == 0) {
    // An incomplete record leaves the collected chunks and the last sequence number untouched.
    return 0;
  }
  if (read < 0) {
    DropPartial();
    return read;
  }
  const bool first = _packet.IsFirst();
  const bool last = _packet.IsLast();

  if (_observer != nullptr) {
    // The observer is handed the source itself and may move its cursor, while the payload below is
    // read from where the cursor stands now.
    const int64_t position = source->Cursor();
    if (_observer->SignalPacket(_tid, _kind, source, _packet._recordOffset, _packet._recordSize, first, last) != 0) {
      return ObserverFailed();
    }
    source->Seek(position);
  }

  const uint16_t seq = _packet._seqNumber;
  // The cast makes the number wrap, so 65535 is correctly followed by 0. A gap may mean a lost
  // chunk, so the partial payload is dropped, but the current record is still processed and may
  // start a new one.
  if (_lastSeqNumber != 0 && seq != static_cast<uint16_t>(_lastSeqNumber + 1)) {
    DropPartial();
    if (_observer != nullptr &&
        _observer->SignalSequenceGap(_tid, _kind, _packet._recordOffset, _lastSeqNumber, uint32_t{_lastSeqNumber} + 1,
                                     seq) != 0) {
      return ObserverFailed();
    }
  }
  _lastSeqNumber = seq;

  int32_t result = 0;
  if (first && !last) {
    DropPartial();
    // Taken from the first chunk and kept until the last, when the frame is filled in.
    _keyFrame = _packet.IsKey();
    result = AppendPayload(source, _packet._payloadSize);
    _assembling = result == 0;
  } else if (first && last) {
    DropPartial();
    _keyFrame = _packet.IsKey();
    _complete = true;
    result = SignalPayload(source, source->Cursor(), nullptr, _packet._payloadSize);
  } else if (last) {
    // Only a payload whose first chunk was seen is delivered: a lone last
    // chunk whose length happens to match a stale total is not a frame.
    if (_assembling && _buffer->GetSize() + _packet._payloadSize == _packet._totalSize) {
      result = AppendPayload(source, _packet._payloadSize);
      if (result == 0) {
        _assembling = false;
        _complete = true;
        int32_t error = 0;
        const uint64_t size = static_cast<uint64_t>(_buffer->GetSize());
        const uint8_t* bytes = size > 0 ? _buffer->PeekBuffer(nullptr, 0, size, error) : nullptr;
        if (error != 0) {
          return error;
        }
        static const uint8_t kEmpty = 0;
        // A null source marks the payload as lying in memory. An empty one gets the address of a
        // dummy byte, because null bytes would mean it lies in the source.
        result = SignalPayload(nullptr, 0, bytes != nullptr ? bytes : &kEmpty, size);
      }
    } else {
      // Reached when the first chunk was not seen or the lengths disagree; the observer learns of
      // the loss and reading goes on after this record.
      DropPartial();
      if (_observer != nullptr && _observer->SignalPayloadDropped(_tid, _kind) != 0) {
        return ObserverFailed();
      }
    }
  } else if (_assembling) {
    result = AppendPayload(source, _packet._payloadSize);
  }
  // A middle chunk without a first one is passed over silently.
  if (result < 0) {
    return result;
  }
  // Moves to the record's end however much of the payload was read: a record at 500 of size 120
  // leaves the source at 620.
  source->Seek(_packet._recordOffset + _packet._recordSize);
  return 1;
}

// The payload lies either in the source or in memory, and the other pointer is null. Kinds that
// need only the first few bytes accept both forms, while partition headers and footers insist on
// the source.
int32_t tzr_track_t::SignalPayload(DataSource* source, int64_t offset, const uint8_t* bytes, uint64_t size) {
  switch (_kind) {
    case TRACK_KIND_AUDIO_AAC:
    case TRACK_KIND_VIDEO_H264_ALT:
    case TRACK_KIND_VIDEO_H264:
    case TRACK_KIND_AUDIO_OPUS:
    case TRACK_KIND_VIDEO_H265:
    case TRACK_KIND_IMAGE_JPEG:
    case TRACK_KIND_VIDEO_AV1: {
      _frame.tid = _tid;
      _frame.codec = CodecOfKind(_kind);
      // Audio frames are marked as key frames whatever the record's flag says.
      _frame.keyFrame = (_kind == TRACK_KIND_AUDIO_AAC || _kind == TRACK_KIND_AUDIO_OPUS) ? true : _keyFrame;
      // Frames share this object by pointer, so a later clock-sync record changes what an earlier
      // frame shows.
      _frame.clockSync = _clockSync;
      _frame.timestamps.dts = stream_timestamp_t{_packet._dts, _packet._clockRate};
      _frame.timestamps.cts = _packet._cts;
      _frame.data = bytes;
      _frame.source = source;
      _frame.offset = static_cast<uint64_t>(offset);
      _frame.size = size;
      _frame.extraData = nullptr;
      _frame.extraSize = 0;
      // Checked only after the frame is filled, so Frame() is up to date without an observer too.
      if (_observer == nullptr) {
        return 0;
      }
      int32_t answer = 0;
      switch (_kind) {
        case TRACK_KIND_AUDIO_AAC:
          answer = _observer->SignalPayloadAudioAac(_tid, &_frame);
          break;
        case TRACK_KIND_AUDIO_OPUS:
          answer = _observer->SignalPayloadAudioOpus(_tid, &_frame);
          break;
        case TRACK_KIND_VIDEO_H264_ALT:
          answer = _observer->SignalPayloadVideoH264Alt(_tid, &_frame);
          break;
        case TRACK_KIND_VIDEO_H264:
          answer = _observer->SignalPayloadVideoH264(_tid, &_frame);
          break;
        case TRACK_KIND_VIDEO_H265:
          answer = _observer->SignalPayloadVideoH265(_tid, &_frame);
          break;
        case TRACK_KIND_VIDEO_AV1:
          answer = _observer->SignalPayloadVideoAv1(_tid, &_frame);
          break;
        default:
          answer = _observer->SignalPayloadImageJpeg(_tid, &_frame);
          break;
      }
      return answer != 0 ? ObserverFailed() : 0;
    }

    case TRACK_KIND_CLOCK_SYNC: {
      uint8_t payload[TZR_CLOCK_SYNC_PAYLOAD_SIZE];
      if (const int64_t got = CopyHead(source, bytes, size, payload, sizeof(payload)); got < 0) {
        return TzrRecordFailure(got);
      }
      const uint32_t rate = _packet._clockRate;
      _clockSync->offset = _packet._recordOffset;
      _clockSync->sc = stream_timestamp_t{_packet._dts, rate};
      const bool valid = _packet._dts >= 0 && rate != 0;
      // A negative dts or a zero rate stores -1 as the wall clock, and the observer is still told.
      _clockSync->wc = stream_timestamp_t{valid ? TzrClockSyncWallClock(Be32(payload), Be32(payload + 4), rate) : -1,
                                          rate};
      if (_observer != nullptr && _observer->SignalClockSync(_clockSync) != 0) {
        return ObserverFailed();
      }
      return 0;
    }

    case TRACK_KIND_PARTITION_HEADER: {
      // Allocated on the first header and then overwritten, so a pointer from HeaderInfo() stays
      // valid but shows the latest header.
      if (!_headerInfo) {
        _headerInfo = std::make_unique<partition_header_info_t>();
      }
      _headerInfo->_recordOffset = _packet._recordOffset;
      _headerInfo->_recordSize = _packet._recordSize;
      // A header is always one record in the data; its fixed layout needs 20
      // bytes and anything above 16 MiB is corrupt.
      if (source == nullptr || size < TZR_PARTITION_HEADER_MIN_PAYLOAD || size > TZR_PARTITION_MAX_PAYLOAD) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "<-# tzr_track_t::" << "SignalPayload"
                                  << " FAILED! Invalid partition header payload size=" << size
                                  << " at offset=" << _packet._recordOffset;
        return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      }
      // The content size read next takes eight bytes, so at least that many must be available.
      if (source->Seek(offset) != offset || source->GetAvailable() <= 7) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "<-# tzr_track_t::" << "SignalPayload"
                                  << " FAILED! Could not read partition header at cursor=" << source->Cursor()
                                  << " available=" << source->GetAvailable();
        return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
      }
      _headerInfo->_payloadOffset = offset;
      _headerInfo->_contentSize = static_cast<int64_t>(source->ReadUI64());
      // Too little data yields 0, which fails the size test below in the same way as a short read.
      const int64_t got = source->GetAvailable() <= 11 ? 0
                          : source->ReadBuffer(&_headerInfo->_fixedMetadata, TZR_PARTITION_FIXED_METADATA_SIZE);
      if (got != TZR_PARTITION_FIXED_METADATA_SIZE) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "<-# tzr_track_t::" << "SignalPayload"
                                  << " FAILED! Could not read partition header at cursor=" << source->Cursor()
                                  << " available=" << source->GetAvailable();
        return TzrRecordFailure(got);
      }
      _headerInfo->_dynamicMetadataOffset = source->Cursor();
      // What remains after the fixed part: a payload at 100 of size 50 with the cursor now at 120
      // leaves 100 + 50 - 120 = 30 bytes.
      _headerInfo->_dynamicMetadataSize = offset + static_cast<int64_t>(size) - _headerInfo->_dynamicMetadataOffset;
      if (_observer != nullptr && _observer->SignalPartitionHeader(_tid) != 0) {
        return ObserverFailed();
      }
      return 0;
    }

    case TRACK_KIND_PARTITION_FOOTER: {
      if (!_footerInfo) {
        _footerInfo = std::make_unique<partition_footer_info_t>();
      }
      _footerInfo->_recordOffset = _packet._recordOffset;
      _footerInfo->_recordSize = _packet._recordSize;
      // The seek table is addressed in the data, so a footer split over
      // records (its payload in memory) has no usable table.
      if (source == nullptr || size < TZR_FOOTER_FIXED_PAYLOAD || size > TZR_PARTITION_MAX_PAYLOAD) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "<-# tzr_track_t::" << "SignalPayload"
                                  << " FAILED! Invalid partition footer payload size=" << size
                                  << " at offset=" << _packet._recordOffset;
        return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      }
      _footerInfo->_seekTableOffset = offset + TZR_FOOTER_SEEK_TABLE_OFFSET;
      // The size check above keeps this from going negative; a footer with only its fixed part
      // gives 0. The table is located here, not read.
      _footerInfo->_seekTableSize = static_cast<int64_t>(size) - TZR_FOOTER_FIXED_PAYLOAD;
      if (_observer != nullptr && _observer->SignalPartitionFooter(_tid) != 0) {
        return ObserverFailed();
      }
      return 0;
    }

    case TRACK_KIND_RESERVED_5:
      return (_observer != nullptr && _observer->SignalTrack5(_tid) != 0) ? ObserverFailed() : 0;

    case TRACK_KIND_SKIP:
      return (_observer != nullptr && _observer->SignalSkipPacket(_tid) != 0) ? ObserverFailed() : 0;

    case TRACK_KIND_SNAPSHOT_META: {
      uint8_t payload[TZR_SNAPSHOT_META_PAYLOAD_SIZE];
      if (const int64_t got = CopyHead(source, bytes, size, payload, sizeof(payload)); got < 0) {
        return TzrRecordFailure(got);
      }
      const uint16_t type = Be16(payload);
      const uint16_t length = Be16(payload + 2);
      // A mismatch is logged and passed over without failing the read, so the records after it are
      // still reached.
      if (type != TZR_SNAPSHOT_META_TYPE || length != TZR_SNAPSHOT_META_LENGTH) {
        KWEL_LOG(LOG_LEVEL_WARNING) << "tzr_track_t::" << "SignalPayload"
                                    << " Type or Len mismatch in snapshot meta type=" << type << " len=" << length;
        return 0;
      }
      const dts_cts_t timestamps{{_packet._dts, _packet._clockRate}, _packet._cts};
      // The value follows the two 16-bit fields, hence the offset of 4.
      if (_observer != nullptr && _observer->SignalSnapshotMeta(_tid, &timestamps, Be64(payload + 4)) != 0) {
        return ObserverFailed();
      }
      return 0;
    }

    case TRACK_KIND_RESERVED_1:
      // The error makes ReadPacket fail before it moves the source to the record's end.
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NOT_IMPLEMENTED);

    default:
      // Source and memory form are both passed on, so the observer has to check which pointer is
      // set.
      if (_observer != nullptr && _observer->SignalPayloadUnknown(_tid, _kind, source, offset, bytes, size) != 0) {
        return ObserverFailed();
      }
      return 0;
  }
}

}  // namespace kwel::mediaformats
