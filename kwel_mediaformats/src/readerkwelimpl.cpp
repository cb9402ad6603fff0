/*
 * Reads TZR data, from files or from memory that is fed piece by piece, as single media frames or
 * as whole partitions with their seek points. ReadFrame hands each record to the track object of
 * its TID, which collects packets until a frame is complete, while the tracks share one clock
 * sync. ReadPartition goes from header to footer and loads the seek table; the range and fragment
 * queries are built on these two. Each keeps its own cursor over the one source and seeks there
 * before reading. Returned pointers lead into the reader and hold only until it reads again. Null
 * with result 0 means no more data, not failure.
 */
#include "readerkwelimpl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::mediaformats {

using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
using namespace kwel::media;
using namespace kwel::errors;

// Readers that cannot walk backwards inherit these defaults, so that callers get a clear code and
// not a bare null that looks like the end.
partition_t* BaseReader::ReadLastPartition(int32_t& result) {
  result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NOT_IMPLEMENTED);
  return nullptr;
}

partition_t* BaseReader::ReadPreviousPartition(int32_t& result) {
  result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NOT_IMPLEMENTED);
  return nullptr;
}

int32_t BaseReader::GetWallClockRange(int64_t& firstMillis, int64_t& lastMillis) {
  firstMillis = -1;
  lastMillis = -1;
  return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NOT_IMPLEMENTED);
}

std::pair<bool, int32_t> ReaderKWEL::HasPartitionHeaderAtMinCursor() {
  const int32_t code = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NOT_IMPLEMENTED);
  return {false, code};
}

// The reader is handed out only when fully initialized. On failure it is destroyed here, and
// result says why null came back.
std::unique_ptr<ReaderKWEL> ReaderKWEL::Create(Observer* observer, const std::vector<std::string>& paths, int32_t mode,
                                               int64_t start, int64_t length, bool stopAtFooter, int32_t& result) {
  auto reader = std::make_unique<internal::ReaderKWELImpl>();
  result = reader->Initialize(observer, paths, mode, start, length, stopAtFooter);
  if (result != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, result) << "ReaderKWEL::Create() FAILED! Initialize() errorCode=" << result;
    return nullptr;
  }
  return reader;
}

std::unique_ptr<ReaderKWEL> ReaderKWEL::Create(Observer* observer, const std::vector<std::string>& paths, int32_t mode,
                                               int64_t start, int64_t length, int32_t& result) {
  return Create(observer, paths, mode, start, length, false, result);
}

std::unique_ptr<ReaderKWEL> ReaderKWEL::Create(Observer* observer, const char* path, int32_t mode, int64_t start,
                                               int64_t length, int32_t& result) {
  // Building a std::string needs a real C string, so path must not be null.
  const std::vector<std::string> paths{std::string(path)};
  return Create(observer, paths, mode, start, length, false, result);
}

// Makes a reader without a file: its data comes through FeedData and its output goes to the
// observer.
std::unique_ptr<ReaderKWEL> ReaderKWEL::Create(Observer* observer, int32_t& result) {
  auto reader = std::make_unique<internal::ReaderKWELImpl>();
  result = reader->InitializeFed(observer);
  if (result != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, result) << "ReaderKWEL::Create() FAILED! Initialize() errorCode=" << result;
    return nullptr;
  }
  return reader;
}

namespace internal {

namespace {

#define READER_FAILED "<-# ReaderKWELImpl::" << __func__ << " FAILED! "
#define READER_TRACE(text)                                  \
  if (_trace) {                                             \
    KWEL_LOG(LOG_LEVEL_INFO) << "    ReaderKWELImpl::" << __func__ << text; \
  }

// Entry i of the table sets up _tracks[i], so its length must equal kTrackCount and the catch-all
// must stay last.
struct track_entry_t {
  uint16_t tid;
  uint32_t kind;
};

// The track table; the last entry is the catch-all of unknown TIDs.
constexpr track_entry_t kTrackTable[] = {
    {TZR_TID_RESERVED_1, TRACK_KIND_RESERVED_1},
    {TZR_TID_RESERVED_5, TRACK_KIND_RESERVED_5},
    {TZR_TID_SKIP, TRACK_KIND_SKIP},
    {TZR_TID_H264, TRACK_KIND_VIDEO_H264},
    {TZR_TID_PARTITION_HEADER, TRACK_KIND_PARTITION_HEADER},
    {TZR_TID_PARTITION_FOOTER, TRACK_KIND_PARTITION_FOOTER},
    {TZR_TID_AAC, TRACK_KIND_AUDIO_AAC},
    {TZR_TID_H264_ALT, TRACK_KIND_VIDEO_H264_ALT},
    {TZR_TID_OPUS, TRACK_KIND_AUDIO_OPUS},
    {TZR_TID_H265, TRACK_KIND_VIDEO_H265},
    {TZR_TID_AV1, TRACK_KIND_VIDEO_AV1},
    {TZR_TID_SNAPSHOT_META, TRACK_KIND_SNAPSHOT_META},
    {TZR_TID_JPEG, TRACK_KIND_IMAGE_JPEG},
    {TZR_TID_CLOCK_SYNC, TRACK_KIND_CLOCK_SYNC},
    {TZR_TID_INVALID, TRACK_KIND_UNKNOWN},
};

// Each byte is widened to unsigned before the shift, since moving a high byte by 24 would overflow
// a signed int. The bytes 00 00 01 10 give 272.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// The first four bytes of a record as "%02x %02x %02x %02x".
std::string formatHex4(const uint8_t* bytes) {
  // The text takes 11 characters and a terminating zero, so 16 bytes are enough.
  char text[16];
  std::snprintf(text, sizeof(text), "%02x %02x %02x %02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

}  // namespace

// Only the presence of the variable counts; setting it to 0 turns tracing on as well.
ReaderKWELImpl::ReaderKWELImpl() : _trace(std::getenv("QV_READ_KWEL_TRACE") != nullptr) {}

// The source is given back here alone, so the early returns of Initialize need no release of their
// own.
ReaderKWELImpl::~ReaderKWELImpl() { DataSource::Release(_source); }

int32_t ReaderKWELImpl::Initialize(Observer* observer, const std::vector<std::string>& paths, int32_t mode,
                                   int64_t start, int64_t length, bool stopAtFooter) {
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> ReaderKWELImpl::" << "Initialize";
  }
  _stopAtFooter = stopAtFooter;
  if (paths.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " filePaths.size() is 0";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  _observer = observer;
  // The loop below indexes table and tracks alike; a new TID without a matching kTrackCount stops
  // the build.
  static_assert(sizeof(kTrackTable) / sizeof(kTrackTable[0]) == kTrackCount);
  for (size_t i = 0; i < kTrackCount; ++i) {
    // Each track points to the reader's one _clockSync, so a reset there is seen by all of them.
    _tracks[i].Init(kTrackTable[i].tid, kTrackTable[i].kind, observer, &_clockSync);
  }
  _partHeader = TrackFor(TZR_TID_PARTITION_HEADER);
  _partFooter = TrackFor(TZR_TID_PARTITION_FOOTER);
  _skipTrack = TrackFor(TZR_TID_SKIP);
  _catchAll = &_tracks[kTrackCount - 1];

  int32_t error = 0;
  // The mode matters only for several files, which are joined into one source with continuous
  // offsets.
  _source = paths.size() == 1 ? DataSource::CreateFile(paths[0], error)
                              : DataSource::CreateMultiFile(paths, mode, error);
  if (_source == nullptr) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, error) << READER_FAILED << " Could not create data source";
    return error != 0 ? error : KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_ALLOC_FAILED);
  }
  const int64_t size = _source->GetSize();
  // A negative start counts as the beginning.
  _minCursor = std::max<int64_t>(start, 0);
  // At least the six bytes of a record header must follow the start: with start 0, a size of 5 is
  // refused and 6 is accepted.
  if (_minCursor + 5 >= size) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid offset";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_OFFSET);
  }
  // A length of 0 or less means up to the end, and a longer one is cut. With size 1000, start 200
  // and length 900 the limit 1100 becomes 1000.
  _maxCursor = length > 0 ? _minCursor + length : size;
  _maxCursor = std::min(_maxCursor, size);
  _cursor = _partitionReadCursor = _minCursor;
  READER_TRACE(" OK");
  return 0;
}

int32_t ReaderKWELImpl::InitializeFed(Observer* observer) {
  // FeedData drops the frames it reads, so without an observer nothing would come out of this
  // reader.
  if (observer == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NULL_OBSERVER);
  }
  _observer = observer;
  for (size_t i = 0; i < kTrackCount; ++i) {
    _tracks[i].Init(kTrackTable[i].tid, kTrackTable[i].kind, observer, &_clockSync);
  }
  _partHeader = TrackFor(TZR_TID_PARTITION_HEADER);
  _partFooter = TrackFor(TZR_TID_PARTITION_FOOTER);
  _skipTrack = TrackFor(TZR_TID_SKIP);
  _catchAll = &_tracks[kTrackCount - 1];
  _source = DataSource::CreateMemory(0);
  if (_source == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_ALLOC_FAILED);
  }
  _fed = true;
  _minCursor = 0;
  _maxCursor = -1;  // no end: the data grows
  _cursor = _partitionReadCursor = 0;
  return 0;
}

tzr_track_t* ReaderKWELImpl::TrackFor(uint16_t tid) {
  // The loop leaves out the last entry, so an unknown TID gives null and the caller can log it
  // before it falls back on the catch-all.
  for (size_t i = 0; i + 1 < kTrackCount; ++i) {
    if (_tracks[i].Tid() == tid) {
      return &_tracks[i];
    }
  }
  return nullptr;
}

// Only these TIDs make ReadFrame return. Records of other tracks, such as clock syncs, partition
// records and free space, are taken in and passed.
bool ReaderKWELImpl::IsFrameTrack(uint16_t tid) {
  switch (tid) {
    case TZR_TID_H264:
    case TZR_TID_AAC:
    case TZR_TID_H264_ALT:
    case TZR_TID_OPUS:
    case TZR_TID_H265:
    case TZR_TID_AV1:
    case TZR_TID_JPEG:
      return true;
    default:
      return false;
  }
}

// Moves only the frame cursor; the source follows at the next ReadFrame. The limit itself is a
// valid offset, where reading ends at once. A fed reader has no limit and refuses each seek.
int32_t ReaderKWELImpl::SeekToRawOffset(int64_t offset) {
  if (_minCursor >= 0 && _maxCursor >= 0 && _minCursor <= offset && offset <= _maxCursor) {
    _cursor = offset;
    return 0;
  }
  KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid offset provided " << offset << " minCursor=" << _minCursor
                            << " maxCursor=" << _maxCursor;
  return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_OFFSET);
}

// Reads records from _cursor until one completes a media frame. The cursor moves on after each
// whole record, so a null return leaves it at the first record not taken in. The frame belongs to
// its track and is overwritten by later reads.
media_frame_t* ReaderKWELImpl::ReadFrame(int32_t& result) {
  result = 0;
  if (_source->Seek(_cursor) != _cursor) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Unable to seek to cursor " << _cursor;
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
    return nullptr;
  }
  int32_t res = 0;
  int64_t recordStart = _cursor;
  for (;;) {
    res = 0;
    recordStart = _source->Cursor();
    // Six header bytes and at least one more are needed to begin a record.
    if (_source->GetAvailable() < 7) {
      // With _stopAtFooter, running dry after a footer goes back to that footer and asks for more
      // data, so a footer that moves as the file grows is read anew. Clearing the offset is no
      // loss: reading the footer again sets it.
      if (_stopAtFooter && _lastFooterOffset > 0) {
        _source->Seek(_lastFooterOffset);
        _cursor = _lastFooterOffset;
        _lastFooterOffset = -1;
        result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NEED_MORE_DATA);
        return nullptr;
      }
      break;
    }
    // Only the start of a record is held against the limit; one that begins before it is read
    // whole.
    if (_maxCursor >= 0 && recordStart >= _maxCursor) {
      break;
    }
    uint8_t header[6];
    const int64_t got = _source->ReadBuffer(header, sizeof(header));
    if (got <= 0) {
      // Zero bytes end the reading without error; a negative count is the error code.
      res = static_cast<int32_t>(got);
      break;
    }
    if (!TzrIsValidRecordStart(header)) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid TZR header detected "
                                << formatHex4(header);
      res = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      break;
    }
    const uint16_t tid = TzrTidOf(header);
    if (tid == TZR_TID_INVALID) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid undefined TZR track detected " << formatHex4(header);
      res = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      break;
    }
    tzr_track_t* track = TrackFor(tid);
    if (track == nullptr) {
      KWEL_LOG(LOG_LEVEL_WARNING) << "    ReaderKWELImpl::" << "ReadFrame" << " Unknown track ID " << tid
                                  << " at offset " << recordStart << " " << formatHex4(header);
      // The catch-all consumes the record, so that the reader arrives at the next one. As
      // IsFrameTrack refuses the TID, it is not returned as a frame.
      track = _catchAll;
    }
    if (tid == TZR_TID_PARTITION_HEADER) {
      // A partition starts afresh: its clock sync and chunk state are its own.
      // JPEG and snapshot metadata tracks keep their state across partitions.
      _clockSync.Reset();
      for (auto& t : _tracks) {
        if (t.Tid() != TZR_TID_JPEG && t.Tid() != TZR_TID_SNAPSHOT_META) {
          t.Reset();
        }
      }
    } else if (tid == TZR_TID_PARTITION_FOOTER && _stopAtFooter) {
      _lastFooterOffset = recordStart;
    }
    const bool errorBefore = _source->HasError();
    const int32_t read = track->ReadPacket(_source, header);
    // Zero means that the record is not complete yet, a negative value is an error; in both cases
    // _cursor stays before it.
    if (read <= 0) {
      res = read;
      break;
    }
    // The sticky flag never clears; only an error raised by this record counts.
    if (!errorBefore && _source->HasError()) {
      res = TzrRecordFailure(_source->FirstError());
      break;
    }
    _cursor = _source->Cursor();
    // A frame may be spread over several records; until its track is complete the loop goes on,
    // also through records of other tracks.
    if (track->IsComplete() && IsFrameTrack(tid)) {
      // ScanLastFrame uses this offset to tell whether the frame still belongs to its partition.
      _lastFrameRecordOffset = track->Packet()._recordOffset;
      return track->Frame();
    }
  }
  // Leave the failing or incomplete record to be read again.
  _source->Seek(recordStart);
  _cursor = recordStart;
  // An incomplete record gives null with result 0, just like the end. FeedData relies on this to
  // wait for the remaining bytes.
  result = res < 0 ? res : 0;
  return nullptr;
}

// Passes at most one skip packet at the source's position; further ones are passed by
// ReadPartitionPacket. If another record stands there, the source goes back to its start and the
// call succeeds.
int32_t ReaderKWELImpl::IgnoreSkipPackets() {
  if (_source->GetAvailable() <= 0) {
    return 0;
  }
  const int64_t position = _source->Cursor();
  uint8_t header[6];
  // Fewer than six bytes cannot hold a record header; they count as nothing read and take the
  // failure path below.
  const int64_t got = _source->GetAvailable() < 6 ? 0 : _source->ReadBuffer(header, sizeof(header));
  // The fourth byte must equal the check value worked out from the first three.
  if (got != 6 || TzrCheckByte(header[0], header[1], header[2]) != header[3]) {
    _source->Seek(position);
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Failed to read skip packet header at cursor=" << position;
    return TzrRecordFailure(got);
  }
  if (TzrTidOf(header) != TZR_TID_SKIP) {
    _source->Seek(position);
    return 0;
  }
  const bool errorBefore = _source->HasError();
  int32_t read = _skipTrack->ReadPacket(_source, header);
  if (read > 0 && !errorBefore && _source->HasError()) read = _source->FirstError();
  if (read < 1) {
    _source->Seek(position);
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Failed to read skip packet at cursor=" << position;
    return TzrRecordFailure(read);
  }
  return 0;
}

// Finds the next record of the given track, a partition header or footer, passing free space on
// the way. When there is none, end is set together with a non-zero code, so callers that accept
// the end must test it before the result.
int32_t ReaderKWELImpl::ReadPartitionPacket(tzr_track_t* track, bool& end) {
  // Cleared so that the details of an earlier partition cannot pass for the ones read now.
  track->Reset();
  end = false;
  for (;;) {
    const int64_t position = _source->Cursor();
    const int64_t available = _source->GetAvailable();
    READER_TRACE(" ReadPartitionPacket" << " Read partition header at cursor=" << position
                                        << " Available:" << available);
    if (available <= 0) {
      end = true;
      return MEDIAFORMATS_ERR_NO_MORE_PARTITIONS;
    }
    uint8_t header[6];
    bool checkFailed = false;
    const int64_t got = available >= 6 ? _source->ReadBuffer(header, sizeof(header)) : 0;
    bool ok = got == 6;
    if (ok) {
      checkFailed = TzrCheckByte(header[0], header[1], header[2]) != header[3];
      // The TID is looked at only after the check byte agrees; before that its bits mean nothing.
      ok = !checkFailed && TzrTidOf(header) != TZR_TID_INVALID;
    }
    if (!ok) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Could not read partition header at cursor=" << position
                                << " avail=" << available << " R123x=" << (checkFailed ? 1 : 0);
      return TzrRecordFailure(got);
    }
    const uint16_t tid = TzrTidOf(header);
    if (TzrIsMediaTrack(tid)) {
      // Unpartitioned data: the walk over partitions ends here.
      _source->Seek(position);
      end = true;
      return MEDIAFORMATS_ERR_NO_MORE_PARTITIONS;
    }
    if (tid == TZR_TID_SKIP) {
      const bool errorBefore = _source->HasError();
      const int32_t read = _skipTrack->ReadPacket(_source, header);
      if (read < 0) {
        return read;
      }
      if (!errorBefore && _source->HasError()) {
        return TzrRecordFailure(_source->FirstError());
      }
      // Zero is no error here, unlike for the header or footer record itself further down.
      if (read == 0) {
        // Free space cut off by the end of the data: nothing follows.
        _source->Seek(position);
        end = true;
        return MEDIAFORMATS_ERR_NO_MORE_PARTITIONS;
      }
      continue;
    }
    // Nothing but free space may stand before the wanted record, so a footer met while looking for
    // a header means broken content.
    if (tid != track->Tid()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid partition header at cursor=" << position;
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    }
    const bool errorBefore = _source->HasError();
    const int32_t read = track->ReadPacket(_source, header);
    if (!errorBefore && _source->HasError()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Read error parsing partition header at cursor=" << position;
      return TzrRecordFailure(_source->FirstError());
    }
    // A frame may span records, but a partition header or footer has to be complete after one.
    if (read <= 0 || !track->IsComplete()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid partition header at cursor=" << position;
      return TzrRecordFailure(read);
    }
    return 0;
  }
}

// Finds the content size of a partition whose header still says 0. The footer at the end of the
// data is read backwards by its size words, then checked by its start word and by the sum of the
// parts. contentSize is set only when all of this agrees.
int32_t ReaderKWELImpl::OpenPartitionContentSize(int64_t contentStart, int64_t& contentSize) {
  const int64_t position = _source->Cursor();
  const int64_t end = _source->GetSize();
  const bool errorBefore = _source->HasError();
  // The footer's fixed tail takes 16 bytes and its start word 4, so fewer than 20 cannot hold one;
  // the seeks below would go negative.
  if (end <= 19) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  if (_source->Seek(end - 4) != end - 4) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  const int64_t trailer = _source->ReadUI32();
  if (_source->Seek(end - 8) != end - 8) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  const int64_t tableSize = _source->ReadUI32();
  if (end < tableSize + 16) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  // The content size lies just before the table. With end 1000 and a 48-byte table it is at 936,
  // the table at 944, the table size at 992 and the trailer at 996.
  if (_source->Seek(end - tableSize - 16) != end - tableSize - 16) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  const int64_t content = static_cast<int64_t>(_source->ReadUI64());
  // ReadUI32 and ReadUI64 return no status, so a failed read shows only in the source's error
  // flag.
  if (!errorBefore && _source->HasError()) {
    return TzrRecordFailure(_source->FirstError());
  }
  if (content < 0 || end < trailer + 4) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  uint8_t start[4];
  int32_t error = 0;
  // The trailer counts the record without its own four bytes: a trailer of 96 puts the footer's
  // start at 1000 - 96 - 4 = 900.
  if (_source->PeekBuffer(start, end - trailer - 4, 4, error) == nullptr) {
    return TzrRecordFailure(error);
  }
  if (Be32(start) != TZR_FOOTER_START_WORD) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  // The footer must be the last record, right behind this partition's content.
  if (content > end || end != content + contentStart + trailer + 4) {
    // With content starting at 100, a size of 800 and a trailer of 96 the sum is 1000 and matches
    // the end. A size of 796 gives 996 and lands here. Testing content against end first keeps the
    // sum from overflowing.
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  if (_source->Seek(position) != position) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  contentSize = content;
  return 0;
}

// Reads the partition at _partitionReadCursor into the reader's one _partition, which the next
// call overwrites. The cursor moves on once the seek table is loaded, so a failure before that
// leaves it at the same partition. Mode 0 stops there; other modes also look for the last frame's
// time.
partition_t* ReaderKWELImpl::ReadPartition(int32_t mode, int32_t& result) {
  result = 0;
  if (_source->Seek(_partitionReadCursor) != _partitionReadCursor) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Unable to seek to partition read cursor=" << _partitionReadCursor;
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
    return nullptr;
  }
  int32_t res = IgnoreSkipPackets();
  if (res < 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, res) << READER_FAILED << " Failed to ignore skip packets res=" << res;
    result = res;
    return nullptr;
  }
  bool end = false;
  res = ReadPartitionPacket(_partHeader, end);
  // Must come before the test of res, because the end carries a non-zero code too; result stays 0
  // for the caller.
  if (end) {
    return nullptr;
  }
  if (res != 0) {
    result = res;
    return nullptr;
  }
  // Taken while the source still stands in the header's file; the seek to the footer may move it.
  // The stored seek offsets count from this start.
  const int64_t fileStart = _source->CurrentFileStart();
  const int64_t contentStart = _source->Cursor();
  const partition_header_info_t* header = _partHeader->HeaderInfo();
  int64_t contentSize = header->_contentSize;
  // A size of 0 marks a partition that was not closed in its header; the footer has to supply it.
  if (contentSize == 0) {
    res = OpenPartitionContentSize(contentStart, contentSize);
    if (res != 0) {
      result = res;
      return nullptr;
    }
  }
  const int64_t dataSize = _source->GetSize();
  // The content size comes from the file: range-check it before any sum.
  const int64_t footerOffset =
      (contentSize < 0 || contentSize > dataSize) ? -1 : header->_recordOffset + header->_recordSize + contentSize;
  // The value -1 marks a size out of range and is refused before the source is asked to seek.
  if (footerOffset < 0 || _source->Seek(footerOffset) != footerOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Unable to seek to partition footer at offset " << footerOffset;
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
    return nullptr;
  }
  // Running out of data here is an error, not the end of the walk: a header without its footer is
  // broken. So only res is tested.
  res = ReadPartitionPacket(_partFooter, end);
  if (res != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, res) << READER_FAILED
                                        << " Failed to read partition footer for partition header at offset "
                                        << header->_recordOffset;
    result = res;
    return nullptr;
  }
  const partition_footer_info_t* footer = _partFooter->FooterInfo();
  _partition._headerOffset = header->_recordOffset;
  // From the first byte of the header to the last of the footer: header at 0, footer at 900 with
  // 100 bytes gives 1000.
  _partition._totalSize = footer->_recordOffset + footer->_recordSize - header->_recordOffset;
  _partition._fixedMetadata = header->_fixedMetadata;
  _partition._dynamicMetadata = byte_range_t{header->_dynamicMetadataOffset, header->_dynamicMetadataSize};
  _partition._contents = byte_range_t{contentStart, contentSize};
  _partition._lastFrameWallClockMillis = -1;

  const int64_t tableOffset = footer->_seekTableOffset;
  const int64_t tableSize = footer->_seekTableSize;
  // These values come from the file, so the table must lie inside the data and hold whole points
  // before memory is set aside for it.
  if (tableOffset < 0 || tableSize < 0 || tableSize % TZR_SEEK_POINT_SIZE != 0 || tableOffset + tableSize > dataSize) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Invalid seek-point table bounds: offset=" << tableOffset
                              << " size=" << tableSize << " fileSize=" << dataSize;
    // Empties the table, so that points of the partition read before do not remain under the new
    // offsets.
    _partition.AllocSeekPoints(0, false);
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  const uint64_t count = static_cast<uint64_t>(tableSize / TZR_SEEK_POINT_SIZE);
  _partition.AllocSeekPoints(count, false);
  const bool errorBefore = _source->HasError();
  if (_source->Seek(tableOffset) != tableOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Unable to seek to seek points table at offset " << tableOffset;
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (_source->GetAvailable() < TZR_SEEK_POINT_SIZE) {
      KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Not enough data " << _source->GetAvailable()
                                << " bytes to read seek point " << i << " of " << count << " at offset "
                                << _source->Cursor();
      result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      return nullptr;
    }
    // Stored offsets count from the start of their own file: with the file at 5000, a stored 120
    // becomes 5120. The sum is unsigned because an extreme stored value would overflow a signed
    // one.
    _partition._pSeekPoints[i]._offset =
        static_cast<int64_t>(static_cast<uint64_t>(fileStart) + _source->ReadUI64());
    _partition._pSeekPoints[i]._wallClockMillis = static_cast<int64_t>(_source->ReadUI64());
  }
  // Checked once after the loop, as the flag stays set. Points read after a failure would be made
  // up, so the whole table is dropped.
  if (!errorBefore && _source->HasError()) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, _source->FirstError())
        << READER_FAILED << " Could not read the seek points at offset " << tableOffset;
    _partition.AllocSeekPoints(0, false);
    result = TzrRecordFailure(_source->FirstError());
    return nullptr;
  }
  // The next partition is looked for right behind this footer.
  _partitionReadCursor = footer->_recordOffset + footer->_recordSize;
  if (mode == 0) {
    return &_partition;
  }
  res = ScanLastFrame(mode);
  if (res != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, res) << READER_FAILED << " Could not get last frame timestamp for partition at offset "
                                        << _partition._headerOffset;
    result = res;
    return nullptr;
  }
  return &_partition;
}

// Finds the latest wall clock in the partition by reading frames from its last seek point to its
// end. Mode 1 counts codecs of kind V and I, mode 2 all but kind A, other modes every kind. The
// value stays -1 when no frame with a clock qualifies.
int32_t ReaderKWELImpl::ScanLastFrame(int32_t mode) {
  // Each partition's scan starts from "none": the value of an earlier
  // partition must not leak into this one.
  _partition._lastFrameWallClockMillis = -1;
  if (_partition._seekPointsCount == 0) {
    // Without a seek point there is nowhere to start from; this is success with no time.
    return 0;
  }
  const int64_t saved = _cursor;
  int32_t res = SeekToRawOffset(_partition._pSeekPoints[_partition._seekPointsCount - 1]._offset);
  if (res != 0) {
    return res;
  }
  const int64_t end = _partition._headerOffset + _partition._totalSize;
  int64_t last = -1;
  for (;;) {
    media_frame_t* frame = ReadFrame(res);
    if (frame == nullptr) {
      if (res != 0) {
        _cursor = saved;
        return res;
      }
      break;
    }
    // ReadFrame does not stop at partition borders, so a frame whose record starts at or past the
    // end belongs to the next partition.
    if (_lastFrameRecordOffset >= end) {
      break;
    }
    if (frame->clockSync == nullptr || !frame->clockSync->IsValid()) {
      continue;
    }
    const char kind = CodecKind(frame->codec);
    if (mode == 1 && kind != 'V' && kind != 'I') {
      continue;
    }
    if (mode == 2 && kind == 'A') {
      continue;
    }
    // Tracks are interleaved and their times need not rise from frame to frame: after 5000, a
    // frame at 4980 leaves 5000 in place.
    last = std::max(last, frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
  }
  _partition._lastFrameWallClockMillis = last;
  return 0;
}

// Reads a single header at a given offset without moving the partition cursor. The details belong
// to the header track, and the next partition read replaces them.
const partition_header_info_t* ReaderKWELImpl::ReadPartitionHeader(int64_t offset, int32_t& result) {
  result = 0;
  const int64_t position = _source->Cursor();
  if (_source->Seek(offset) != offset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Unable to seek to cursor " << offset;
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
    return nullptr;
  }
  bool end = false;
  const int32_t res = ReadPartitionPacket(_partHeader, end);
  // The source goes back before the outcome is looked at, so this happens on failure too.
  if (_source->Seek(position) != position) {
    KWEL_LOG(LOG_LEVEL_ERROR) << READER_FAILED << " Unable to seek to cursor " << position;
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
    return nullptr;
  }
  if (res != 0) {
    // The end of the data also comes through here as its non-zero code, so null is not returned
    // with result 0.
    result = res;
    return nullptr;
  }
  return _partHeader->HeaderInfo();
}

// Works back from _maxCursor to the start of the last header by the size words at the end of
// footer and header, then lets ReadPartition read forward from there. ReadPreviousPartition lowers
// _maxCursor to use the same steps for earlier partitions.
partition_t* ReaderKWELImpl::ReadLastPartition(int32_t& result) {
  result = 0;
  const int64_t end = _maxCursor;
  uint8_t bytes[8];
  int32_t error = 0;
  if (end - _minCursor < 32 || _source->PeekBuffer(bytes, end - 8, 8, error) == nullptr) {
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  const int64_t tableSize = Be32(bytes);
  const int64_t trailer = Be32(bytes + 4);
  // Worked numbers: end 1000, trailer 96 gives footer start 900; content size 800 gives header end
  // 100; the word at 96 holds 96, so the header starts at 100 - 4 - 96 = 0.
  const int64_t footerStart = end - trailer - 4;
  uint8_t start[4];
  uint8_t content[8];
  // The lower bounds are tested before the peeks, so that a wild size word does not lead to a read
  // before the start.
  if (footerStart < _minCursor || end - tableSize - 16 < _minCursor ||
      _source->PeekBuffer(start, footerStart, 4, error) == nullptr || Be32(start) != TZR_FOOTER_START_WORD ||
      _source->PeekBuffer(content, end - tableSize - 16, 8, error) == nullptr) {
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  const int64_t contentSize = static_cast<int64_t>((uint64_t{Be32(content)} << 32) | Be32(content + 4));
  // Refused before the subtraction below, which then cannot go negative.
  if (contentSize < 0 || contentSize > footerStart) {
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  const int64_t headerEnd = footerStart - contentSize;
  if (headerEnd - 4 < _minCursor || _source->PeekBuffer(start, headerEnd - 4, 4, error) == nullptr) {
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  const int64_t headerStart = headerEnd - 4 - Be32(start);
  if (headerStart < _minCursor) {
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    return nullptr;
  }
  // The cursor is only borrowed: a forward walk in progress goes on where it was.
  const int64_t saved = _partitionReadCursor;
  _partitionReadCursor = headerStart;
  partition_t* partition = ReadPartition(0, result);
  _partitionReadCursor = saved;
  // From ReadPartition this would mean the end, but a footer was found, so a missing header is an
  // error.
  if (partition == nullptr && result == 0) {
    result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  return partition;
}

// Steps back from the partition read last, by whatever method, passing free space until it meets a
// footer. Null with result 0 means that the start is reached or that the record before is no
// footer.
partition_t* ReaderKWELImpl::ReadPreviousPartition(int32_t& result) {
  result = 0;
  int64_t position = _partition._headerOffset;
  if (position < 0) {
    return nullptr;
  }
  int32_t error = 0;
  while (position - _minCursor >= 16) {
    uint8_t bytes[4];
    if (_source->PeekBuffer(bytes, position - 4, 4, error) == nullptr) {
      result = error;
      return nullptr;
    }
    // Each record ends in a word with its size less four: at position 900 a word of 96 gives start
    // 800. It must be a multiple of 4 and at least 8, so each step goes back 12 bytes or more and
    // the loop ends.
    const int64_t trailer = Be32(bytes);
    const int64_t start = position - 4 - trailer;
    if (trailer % 4 != 0 || trailer < 8 || start < _minCursor ||
        _source->PeekBuffer(bytes, start, 4, error) == nullptr || !TzrIsValidRecordStart(bytes)) {
      result = KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      return nullptr;
    }
    const uint16_t tid = TzrTidOf(bytes);
    if (tid == TZR_TID_SKIP) {
      position = start;
      continue;
    }
    if (tid != TZR_TID_PARTITION_FOOTER) {
      return nullptr;
    }
    // Read the partition that this footer closes, as if the data ended here.
    const int64_t savedMax = _maxCursor;
    // ReadLastPartition takes _maxCursor as the end, so it is lowered to just behind the footer
    // and put back whatever the outcome.
    _maxCursor = position;
    partition_t* partition = ReadLastPartition(result);
    _maxCursor = savedMax;
    return partition;
  }
  return nullptr;
}

// Uses the seek points alone and reads no frames: the first point of the first partition that has
// any, and the last point of the last such partition. It replaces _partition, so a later
// ReadPreviousPartition starts from the last partition walked.
int32_t ReaderKWELImpl::GetWallClockRange(int64_t& firstMillis, int64_t& lastMillis) {
  firstMillis = -1;
  lastMillis = -1;
  const int64_t saved = _partitionReadCursor;
  _partitionReadCursor = _minCursor;
  int32_t res = 0;
  while (partition_t* partition = ReadPartition(0, res)) {
    if (partition->_seekPointsCount == 0) {
      continue;
    }
    // A negative value means that no start was found yet, so later partitions do not replace it.
    if (firstMillis < 0) {
      firstMillis = partition->_pSeekPoints[0]._wallClockMillis;
    }
    lastMillis = partition->_pSeekPoints[partition->_seekPointsCount - 1]._wallClockMillis;
  }
  _partitionReadCursor = saved;
  if (res != 0) {
    // After a read error the two values may already hold what was found so far; only the code
    // counts.
    return res;
  }
  return firstMillis < 0 ? KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND) : 0;
}

// Goes further than GetWallClockRange by reading the frames behind the last seek point. If the
// range is 1000 to 9000 and a later frame has 9040, the end becomes 9040. Without seek points, all
// frames from _minCursor are read.
int32_t ReaderKWELImpl::GetStartEndTimestamps(int64_t& startMillis, int64_t& endMillis) {
  startMillis = -1;
  endMillis = -1;
  const int64_t savedCursor = _cursor;
  int64_t scanFrom = _minCursor;
  int32_t res = GetWallClockRange(startMillis, endMillis);
  if (res == 0) {
    // Frames after the last seek point extend the end.
    const int64_t savedPartitionCursor = _partitionReadCursor;
    _partitionReadCursor = _minCursor;
    while (partition_t* partition = ReadPartition(0, res)) {
      if (partition->_seekPointsCount > 0) {
        // Overwritten by each partition that has seek points, so the scan starts at the very last
        // one.
        scanFrom = partition->_pSeekPoints[partition->_seekPointsCount - 1]._offset;
      }
    }
    _partitionReadCursor = savedPartitionCursor;
    if (res != 0) {
      return res;
    }
  } else if (res != MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND) {
    // A missing seek point is the one result that does not return here; scanFrom is then still
    // _minCursor.
    return res;
  }
  res = SeekToRawOffset(scanFrom);
  while (res == 0) {
    media_frame_t* frame = ReadFrame(res);
    if (frame == nullptr) {
      break;
    }
    if (frame->clockSync == nullptr || !frame->clockSync->IsValid()) {
      continue;
    }
    const int64_t wc = frame->clockSync->ToWallClock(frame->timestamps.dts, 1000);
    // Negative times are passed over because -1 stands for no value in both results.
    if (wc < 0) {
      continue;
    }
    if (startMillis < 0 || wc < startMillis) {
      startMillis = wc;
    }
    endMillis = std::max(endMillis, wc);
  }
  // Put back before the error test, so the caller's place among the frames is kept on failure too.
  _cursor = savedCursor;
  if (res != 0) {
    return res;
  }
  return startMillis < 0 ? KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND) : 0;
}

namespace {

// Groups increasing wall clocks into fragments split at gaps above maxGap.
void AddToFragments(std::vector<ReaderKWEL::fragment_t>& fragments, int64_t wc, int64_t maxGap) {
  // Unsigned difference: wall clocks come from the file and may be extreme.
  if (!fragments.empty() && wc >= fragments.back()._lastMillis &&
      static_cast<uint64_t>(wc) - static_cast<uint64_t>(fragments.back()._lastMillis) <= static_cast<uint64_t>(maxGap)) {
    // With maxGap 2000, the times 1000, 2500 and 6000 give the fragments 1000 to 2500 and 6000 to
    // 6000.
    fragments.back()._lastMillis = wc;
    return;
  }
  // A time earlier than the last one also opens a new fragment, so fragments are in reading order
  // and may overlap.
  fragments.push_back(ReaderKWEL::fragment_t{wc, wc});
}

// A bound of 0 or less is open, and both bounds are inclusive.
bool InRange(int64_t wc, int64_t fromMillis, int64_t toMillis) {
  return (fromMillis <= 0 || wc >= fromMillis) && (toMillis <= 0 || wc <= toMillis);
}

}  // namespace

// Lists stretches of recording in the time range. Partitioned data is answered from the seek
// tables, which is quick; other data has to be read frame by frame in ListFragmentsFull.
int32_t ReaderKWELImpl::ListFragments(int64_t fromMillis, int64_t toMillis, std::vector<fragment_t>& fragments) {
  fragments.clear();
  const auto probe = HasPartitionHeaderAtMinCursor();
  if (probe.second != 0) {
    return probe.second;
  }
  // The first record alone decides between the two ways.
  if (!probe.first) {
    return ListFragmentsFull(fromMillis, toMillis, fragments);
  }
  const int64_t saved = _partitionReadCursor;
  _partitionReadCursor = _minCursor;
  int32_t res = 0;
  while (partition_t* partition = ReadPartition(0, res)) {
    for (uint64_t i = 0; i < partition->_seekPointsCount; ++i) {
      const int64_t wc = partition->_pSeekPoints[i]._wallClockMillis;
      if (InRange(wc, fromMillis, toMillis)) {
        // Seek points lie further apart than frames, so a gap of 20 seconds is allowed here,
        // against 2 seconds between frames in ListFragmentsFull.
        AddToFragments(fragments, wc, 20000);
      }
    }
  }
  _partitionReadCursor = saved;
  // When the walk fails, the fragments found up to then stay in the list beside the error code.
  return res;
}

int32_t ReaderKWELImpl::ListFragmentsFull(int64_t fromMillis, int64_t toMillis, std::vector<fragment_t>& fragments) {
  const int64_t saved = _cursor;
  int32_t res = SeekToRawOffset(_minCursor);
  while (res == 0) {
    media_frame_t* frame = ReadFrame(res);
    if (frame == nullptr) {
      break;
    }
    // Audio does not count, so a stretch with sound but no picture splits a fragment. Frames
    // without a valid clock cannot be placed in time.
    if (!IsVideoCodec(frame->codec) || frame->clockSync == nullptr || !frame->clockSync->IsValid()) {
      continue;
    }
    const int64_t wc = frame->clockSync->ToWallClock(frame->timestamps.dts, 1000);
    if (wc >= 0 && InRange(wc, fromMillis, toMillis)) {
      AddToFragments(fragments, wc, 2000);
    }
  }
  _cursor = saved;
  return res;
}

int64_t ReaderKWELImpl::GetCurrentFileIndex() { return _source != nullptr ? _source->CurrentFileIndex() : -1; }

int64_t ReaderKWELImpl::GetRemainingSize() {
  // A fed reader has _maxCursor -1 and so no known end; -1 says that the size is unknown, not that
  // nothing is left.
  if (_minCursor < 0 || _maxCursor < 0) {
    return -1;
  }
  return _maxCursor - _cursor;
}

int64_t ReaderKWELImpl::GetCursor() {
  if (_minCursor < 0 || _maxCursor < 0) {
    return -1;
  }
  return _cursor;
}

// Adds the bytes to the memory source, reads all complete records so that the tracks report to the
// observer, then drops what was used. A record cut off at the end of one call is finished by the
// next.
int64_t ReaderKWELImpl::FeedData(const uint8_t* bytes, uint64_t count) {
  if (!_fed) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NOT_IMPLEMENTED);
  }
  uint64_t taken = 0;
  while (taken < count) {
    const int64_t put = _source->PutBuffer(bytes + taken, count - taken);
    if (put <= 0) {
      // A put of 0 bytes would repeat the loop for ever, so it is returned as an error.
      return put < 0 ? put : KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
    }
    taken += static_cast<uint64_t>(put);
  }
  // Every complete record reaches the observer; the incomplete rest waits.
  int32_t res = 0;
  while (ReadFrame(res) != nullptr) {
  }
  if (res != 0) {
    // The bytes are already in the source at this point; feeding the same block again after this
    // error would add it twice.
    return res;
  }
  // The source must stand at the first unread record before Compact. The cursor is read back
  // afterwards, because dropping used bytes may change the offsets.
  _source->Seek(_cursor);
  _source->Compact();
  _cursor = _source->Cursor();
  return static_cast<int64_t>(count);
}

// Only peeks at the first four bytes, so neither the frame cursor nor the partition cursor moves.
// A failed read gives its code as the second value; with 0 there, the first value is the answer.
std::pair<bool, int32_t> ReaderKWELImpl::HasPartitionHeaderAtMinCursor() {
  uint8_t bytes[4];
  int32_t error = 0;
  if (_source->PeekBuffer(bytes, _minCursor, 4, error) == nullptr) {
    return {false, error};
  }
  return {TzrIsValidRecordStart(bytes) && TzrTidOf(bytes) == TZR_TID_PARTITION_HEADER, 0};
}

}  // namespace internal
}  // namespace kwel::mediaformats
