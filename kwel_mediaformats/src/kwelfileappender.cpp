/*
 * Appends recorded chunks to an existing TZR file whose tail is filled with skip records.
 * Initialize() walks back from the end of the file to find where that free space starts, then
 * reads the last partition's footer and header into tail_. An append either writes a new partition
 * at freeOffset_ or extends the last one by overwriting its footer, then refills the rest with
 * skip records. freeOffset_, freeSize_ and tail_ must therefore match the file before each step.
 * AppendSource() takes one whole file, while Append() first selects a wall-clock range from
 * several files and joins it into one new partition.
 */
#include "kwel_mediaformats/kwelfileappender.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/platform.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "writerkwelimpl.h"

namespace kwel::mediaformats::internal {

namespace errors = kwel::errors;
using kwel::abstraction::file_id_t;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::media::dts_cts_t;

// Expands inside a log statement's << chain, so __func__ names the method that logs and the text
// must not end in a semicolon.
#define APPENDER_FAILED "<-# KWELFileAppender::" << __func__ << " FAILED! "

namespace {

// Writers demand this much room beyond what they need, because a smaller non-zero gap at the end
// could not be covered by a skip record.
constexpr int64_t kEmptySkip = TZR_EMPTY_SKIP_RECORD_SIZE;
// Steps slower than this log their timings even when tracing is off.
constexpr int64_t kSlowStepMillis = 5000;

int64_t NowMicros() { return static_cast<int64_t>(getMonotonicMicros()); }

int64_t MillisSince(int64_t startMicros) { return (NowMicros() - startMicros) / 1000; }

// Fills from the last byte backwards, so the lowest byte of v lands in p[7]: 0x0102 gives p[6]=1
// and p[7]=2.
void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void AppendBe64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  PutBe64(b, v);
  out.insert(out.end(), b, b + 8);
}

// The bytes are widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
// as a plain int would reach the sign bit.
uint32_t GetBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t GetBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Whole positioned read; the errno code on failure or a short read.
int32_t ReadExact(int fd, int64_t offset, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    // pread() takes its own offset and leaves the descriptor's position alone, so these reads do
    // not disturb the sequential writes that rely on it.
    const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, length - done, offset + done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      // Zero bytes means the file ended before length was reached. It is reported as EIO because
      // errno is not set in that case.
      return KWEL_MAKE_ERRNO_ERROR(EIO);
    } else if (errno != EINTR) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
  }
  return 0;
}

// Counterpart of ReadExact(): repeats after partial writes and EINTR, and does not move the
// descriptor's position. UpdatePartition() uses it to patch a header that lies behind the current
// position.
int32_t WriteExactAt(int fd, int64_t offset, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, static_cast<const uint8_t*>(buffer) + done, length - done, offset + done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return KWEL_MAKE_ERRNO_ERROR(EIO);
    } else if (errno != EINTR) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
  }
  return 0;
}

// Seek points of p from index `from` through `to` (inclusive), content from
// the first kept point to the offset of the point after `to` (or the end).
partition_t Cut(const partition_t& p, uint64_t from, uint64_t to) {
  partition_t part(p);
  const int64_t contentEnd = p._contents._offset + p._contents._size;
  const int64_t start = p._pSeekPoints[from]._offset;
  // The kept content runs up to the next seek point, not to the time asked for. With points at
  // offsets 100, 500 and 900, from=1 and to=1 give offset 500 and size 400; to=2 runs to the end
  // of the contents.
  const int64_t end = to + 1 < p._seekPointsCount ? p._pSeekPoints[to + 1]._offset : contentEnd;
  part._contents._offset = start;
  part._contents._size = end - start;
  // The count is inclusive at both ends, so from == to still keeps one point. The offsets stay
  // those of the source file; they are rebased when the table is written.
  part.SetSeekPoints(p._pSeekPoints.get() + from, to - from + 1);
  return part;
}

// Index of the last seek point stamped at most `millis`; -1 when none is.
int64_t LastAtMost(const partition_t& p, int64_t millis) {
  int64_t found = -1;
  // Looks at all the points instead of stopping at the first later stamp, so the result does not
  // depend on the stamps being sorted.
  for (uint64_t i = 0; i < p._seekPointsCount; ++i) {
    if (p._pSeekPoints[i]._wallClockMillis <= millis) found = static_cast<int64_t>(i);
  }
  return found;
}

}  // namespace

// Rounds the range outwards to seek points. With points at 0, 10000 and 20000 ms, first=12000 and
// last=15000 both resolve to index 1, so the cut holds everything from the 10000 point up to the
// 20000 point.
partition_t ExtractBody(const partition_t& p, int64_t first, int64_t last) {
  // A cut can only begin at a seek point, so a partition with one point or none is returned whole.
  if (p._seekPointsCount <= 1) return partition_t(p);
  // LastAtMost() gives -1 when the range starts before the first point; the clamp turns that into
  // index 0. Below, b is kept at or above a, so Cut() gets a valid range with at least one point.
  const int64_t a = std::max<int64_t>(LastAtMost(p, first), 0);
  const int64_t b = std::max<int64_t>(LastAtMost(p, last), a);
  return Cut(p, static_cast<uint64_t>(a), static_cast<uint64_t>(b));
}

partition_t ExtractHead(const partition_t& p, int64_t last) {
  if (p._seekPointsCount <= 1) return partition_t(p);
  const int64_t b = std::max<int64_t>(LastAtMost(p, last), 0);
  return Cut(p, 0, static_cast<uint64_t>(b));
}

// Keeps the seek point at or before first, so the result may begin earlier than first but does not
// miss data from the span that contains it.
partition_t ExtractTail(const partition_t& p, int64_t first) {
  if (p._seekPointsCount <= 1) return partition_t(p);
  const int64_t a = std::max<int64_t>(LastAtMost(p, first), 0);
  return Cut(p, static_cast<uint64_t>(a), p._seekPointsCount - 1);
}

// Gives one shared appender per destination by way of the cache. On success result is 0 and the
// pointer is set; on failure the pointer is null and result holds the error.
std::shared_ptr<KWELFileAppender> KWELFileAppender::Create(const file_id_t& destination, int32_t& result) {
  KWELFileAppenderCache& cache = KWELFileAppenderCache::GetInstance();
  std::shared_ptr<KWELFileAppender> appender = cache.Lookup(destination, result);
  if (result != 0) {
    return nullptr;
  }
  if (appender) {
    return appender;
  }
  appender = std::make_shared<KWELFileAppender>(destination);
  // Cached before it reads the file: while it does, it counts as in use, so
  // no other appender of the file is made or appends meanwhile, and no
  // appender made from an older state of the file can be cached after it.
  result = cache.Insert(appender);
  if (result != 0) {
    return nullptr;
  }
  result = appender->Initialize();
  if (result != 0) {
    // An appender that failed to initialize has no usable bounds or writer, so it must not stay
    // where a later Lookup() could hand it out.
    cache.Remove(appender);
    return nullptr;
  }
  return appender;
}

// Opens nothing; the object is usable only after Initialize() has returned 0. Tracing is on
// whenever the environment variable exists, whatever its value, and is read once per appender.
KWELFileAppender::KWELFileAppender(const file_id_t& destination)
    : dstId_(destination), trace_(std::getenv("ADDON_TRACE_TZR_APPEND") != nullptr) {
  Touch();
}

// The writer sends its output through this object to dstFd_, so it is released before the
// descriptor is closed.
KWELFileAppender::~KWELFileAppender() {
  ResetSource();
  writer_.reset();
  if (dstFd_ >= 0) ::close(dstFd_);
}

// Uses the cache's own clock, so that the stamp can be compared with the cache's idea of now.
void KWELFileAppender::Touch() { lastUse_.store(KWELFileAppenderCache::GetInstance().Now()); }

// Drops everything tied to one source file and can be called repeatedly. It has to run between
// sources: srcFd_ is simply overwritten by the next open(), and a stale clock sync offset would
// block the new one.
void KWELFileAppender::ResetSource() {
  reader_.reset();
  firstClockSyncOffset_ = -1;
  if (srcFd_ >= 0) {
    ::close(srcFd_);
    srcFd_ = -1;
  }
}

// Keeps the first offset signalled since ResetSource() and ignores later ones. Zero is a valid
// offset, which is why -1 marks "none yet".
int32_t KWELFileAppender::SignalClockSync(const kwel::media::clock_sync_t* clockSync) {
  if (firstClockSyncOffset_ < 0 && clockSync != nullptr) {
    firstClockSyncOffset_ = clockSync->offset;
  }
  return 0;
}

// Output callback of writer_: writes at the current position of dstFd_. Callers must seek there
// first and can read the position afterwards to learn how much was written.
bool KWELFileAppender::WriteKWELData(const io_list_t& list) {
  const ssize_t n = ::writev(dstFd_, list.iov, list.count);
  // The sign is tested before the cast, since -1 would turn into a huge unsigned number. A short
  // write counts as failure and is not resumed.
  if (n < 0 || static_cast<uint64_t>(n) != list.writen) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "writev() returned errno=" << (n < 0 ? errno : 0)
                              << " writen=" << list.writen;
    return false;
  }
  return true;
}

// Opens without O_CREAT, so the destination must already exist. Any non-zero return makes Create()
// discard the appender.
int32_t KWELFileAppender::Initialize() {
  dstFd_ = ::open(dstId_.path.c_str(), O_RDWR | O_CLOEXEC);
  if (dstFd_ < 0) {
    // errno is saved first because the logging calls below may change it.
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "open() " << dstId_.path << " failed. errno=" << err << " "
                              << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  int32_t result = 0;
  writer_ = WriterKWEL::Create(0xFFFFFFFFu, this, result);
  if (!writer_) return result;
  // The free space must be found first: GetTailPartitionBounds() takes freeOffset_ as the end of
  // the last partition.
  int32_t temp = GetFreeSpaceBounds();
  if (temp != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, temp) << APPENDER_FAILED << "GetFreeSpaceBounds() failed. temp=" << temp;
    return KWEL_CHAIN_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, temp);
  }
  temp = GetTailPartitionBounds();
  if (temp != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, temp) << APPENDER_FAILED << "GetTailPartitionBounds() failed. temp=" << temp;
    return KWEL_CHAIN_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT, temp);
  }
  return 0;
}

// Everything from the first of the trailing skip records to the end of the file counts as free. A
// file made only of skip records gives freeOffset_ 0, and a file without trailing ones gives
// freeSize_ 0.
int32_t KWELFileAppender::GetFreeSpaceBounds() {
  freeSize_ = 0;
  const off_t size = ::lseek(dstFd_, 0, SEEK_END);
  if (size < 0) return KWEL_MAKE_ERRNO_ERROR(errno);
  const int64_t start = SkipSkipPacketsBackwards(size);
  if (start < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "Could not find free space bounds";
    return static_cast<int32_t>(start);
  }
  freeOffset_ = start;
  freeSize_ = size - start;
  return 0;
}

// Walks back over skip records that end at end and returns the offset where the run starts, or a
// negative error. It relies on each record being followed by a 4-byte big-endian marker holding
// the record's length without the marker. With end=1000 and a marker of 96, the record starts at
// 900.
int64_t KWELFileAppender::SkipSkipPacketsBackwards(int64_t end) {
  for (;;) {
    if (end % 4 != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "current offset=" << end << " not multiple of 4 bytes";
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    }
    // end is a multiple of 4 here, so this means the start of the file has been reached.
    if (end < 4) return end;
    uint8_t b[8];
    int32_t rc = ReadExact(dstFd_, end - 4, b, 4);
    if (rc != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "read() fd=" << dstFd_ << " offset=" << (end - 4);
      return rc;
    }
    const uint32_t marker = GetBe32(b);
    // A marker of at least 8 also ensures that each turn moves back by 12 bytes or more, so the
    // loop ends.
    if (marker % 4 != 0 || marker <= 7) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "packet_size=" << marker << " not multiple of 4 bytes";
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
    }
    const int64_t start = end - static_cast<int64_t>(marker) - 4;
    // A length reaching before the start of the file cannot belong to a skip record, so the run is
    // taken to end here and no error is raised.
    if (start < 0) return end;
    rc = ReadExact(dstFd_, start, b, 8);
    if (rc != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "read() fd=" << dstFd_ << " offset=" << start;
      return rc;
    }
    // Only the leading header bytes identify a skip record. kTzrSkipHeader must not be longer than
    // the 8 bytes just read.
    if (std::memcmp(b, kTzrSkipHeader.data(), kTzrSkipHeader.size()) != 0) return end;
    end = start;
  }
}

// Rebuilds tail_ from the file by reading backwards: footer marker, footer, content length, seek
// table, then the header in front of the contents. UpdatePartition() depends on these values to
// extend the partition in place.
int32_t KWELFileAppender::GetTailPartitionBounds() {
  tail_ = tail_partition_t{};
  // Nothing lies before the free space, so there is no partition; tail_ stays empty and
  // AppendInternal() will create the first one.
  if (freeOffset_ == 0) return 0;
  const int64_t f = freeOffset_;
  // 16 bytes are the fixed end of a footer: 8 for the content length, 4 for the table size and 4
  // for the marker.
  if (f < 16) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "packetSize=" << f << " not multiple of 4 bytes";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  uint8_t b[8];
  int32_t rc = ReadExact(dstFd_, f - 8, b, 8);
  if (rc != 0) return rc;
  const uint32_t s = GetBe32(b);
  const uint32_t m = GetBe32(b + 4);
  // s is the seek table size in bytes and m the footer's length. The upper limit on s bounds the
  // buffer allocated further down from a number read off the disk.
  if (m < 8 || m % 4 != 0 || s % 8 != 0 || s > 0x3FFFFFF) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "packetSize=" << m << " not multiple of 4 bytes";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  tail_.footerOffset = f - m - 4;
  if (tail_.footerOffset < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "_dstPartitionInfo._footerOffset=" << tail_.footerOffset;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  uint8_t h[5];
  rc = ReadExact(dstFd_, tail_.footerOffset, h, 5);
  if (rc != 0) return rc;
  if (!TzrIsValidRecordStart(h) || TzrTidOf(h) != TZR_TID_PARTITION_FOOTER || (h[4] & 0xF1) != 0xF1) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "R123x or TID " << TzrTidOf(h) << " not correct "
                              << kwel::abstraction::HexDump(h, 5);
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  // Makes sure the table and the length in front of it lie inside the footer record before they
  // are read.
  if (f - static_cast<int64_t>(s) - 16 < tail_.footerOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "packetSize=" << m << " not multiple of 4 bytes";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  // The offsets count back from the end of the footer. With f=1000 and s=32, the content length is
  // at 952, the table at 960 to 991, the table size at 992 and the marker at 996.
  rc = ReadExact(dstFd_, f - s - 16, b, 8);
  if (rc != 0) return rc;
  const uint64_t contentLength = GetBe64(b);
  tail_.seekTable.resize(s);
  if (s > 0) {
    rc = ReadExact(dstFd_, f - s - 8, tail_.seekTable.data(), s);
    if (rc != 0) return rc;
  }
  tail_.contentsOffset = tail_.footerOffset - static_cast<int64_t>(contentLength);
  // The length is compared unsigned, so a value too large for int64_t is caught as well. At least
  // 4 bytes must remain in front of the contents for the header's marker.
  if (contentLength > static_cast<uint64_t>(tail_.footerOffset) || tail_.contentsOffset < 4) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "_dstPartitionInfo._contentsOffset=" << tail_.contentsOffset;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  rc = ReadExact(dstFd_, tail_.contentsOffset - 4, b, 4);
  if (rc != 0) return rc;
  const uint32_t hm = GetBe32(b);
  // The last test keeps headerOffset from going below zero.
  if (hm % 4 != 0 || hm < 8 || static_cast<int64_t>(hm) + 4 > tail_.contentsOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "header packetSize=" << hm << " not multiple of 4 bytes";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  tail_.headerOffset = tail_.contentsOffset - hm - 4;
  uint8_t hdr[6];
  rc = ReadExact(dstFd_, tail_.headerOffset, hdr, 6);
  if (rc != 0) return rc;
  // The header length varies with the two bytes at offset 4; a negative result means they describe
  // no acceptable header. The payload size is read right behind that many bytes.
  const int hl = TzrHeaderLength(static_cast<uint16_t>((hdr[4] << 8) | hdr[5]));
  if (hl < 0 || !TzrIsValidRecordStart(hdr) || TzrTidOf(hdr) != TZR_TID_PARTITION_HEADER) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "invalid partition header at " << tail_.headerOffset;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  rc = ReadExact(dstFd_, tail_.headerOffset + hl, b, 4);
  if (rc != 0) return rc;
  const int64_t payload = GetBe32(b);
  if (payload < TZR_PARTITION_HEADER_MIN_PAYLOAD) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "header payload=" << payload;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  // Whatever exceeds the fixed payload is dynamic metadata. Its size is kept because
  // UpdatePartition() needs it to find the content length field in the header.
  tail_.dynamicSize = payload - TZR_PARTITION_HEADER_MIN_PAYLOAD;
  tail_.totalSize = f - tail_.headerOffset;
  return 0;
}

// Adds up one header record, the contents and one footer record whose payload grows with the seek
// points. The skip record that must follow is not included; callers add kEmptySkip themselves.
int64_t KWELFileAppender::SpaceForPartition(const dts_cts_t& stamp, int64_t contentSize, uint64_t seekPoints,
                                            uint64_t dynamicSize) {
  return contentSize + WriterKWELImpl::ComputeRequiredSpace(&stamp, dynamicSize + TZR_PARTITION_HEADER_MIN_PAYLOAD) +
         WriterKWELImpl::ComputeRequiredSpace(&stamp, seekPoints * TZR_SEEK_POINT_SIZE + TZR_FOOTER_FIXED_PAYLOAD);
}

// Writes header, contents, footer and fresh skip records in file order, starting at freeOffset_.
// The range to copy comes from srcFd_, which must be open. Returns the partition's size in bytes
// or a negative error.
int64_t KWELFileAppender::CreatePartition(const dts_cts_t& stamp, const partition_t& source,
                                          const fixed_metadata_t& fixedMetadata, const uint8_t* dynamicMetadata,
                                          uint64_t dynamicSize) {
  const int64_t t0 = NowMicros();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileAppender::" << __func__ << " dtsCts=" << stamp.ToString();
  }
  const int64_t required = SpaceForPartition(stamp, source._contents._size, source._seekPointsCount, dynamicSize);
  if (required < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "Destination partition information problem. _totalSize="
                              << required;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  // Nothing has been written or changed yet, so a refusal leaves the file, the bounds and tail_ as
  // they were.
  if (freeSize_ < required + kEmptySkip) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__
                             << " Not enough space in TZR file to fit the partition. _freeSpaceBounds._size="
                             << freeSize_ << " _dstPartitionInfo._totalSize=" << required
                             << " WriterKWELImpl::ComputeRequiredSpace(NULL, 0)=" << kEmptySkip;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  }
  // The writer and the copy both work at the descriptor's position, which earlier calls may have
  // left at the end of the file.
  if (::lseek(dstFd_, freeOffset_, SEEK_SET) < 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "lseek() failed. _freeSpaceBounds._offset=" << freeOffset_;
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  tail_ = tail_partition_t{};
  tail_.headerOffset = freeOffset_;
  tail_.dynamicSize = static_cast<int64_t>(dynamicSize);
  tail_.totalSize = required;
  const int64_t t1 = NowMicros();
  int64_t temp = writer_->WritePartitionDescriptorStart(&stamp, static_cast<uint64_t>(source._contents._size),
                                                        &fixedMetadata, dynamicMetadata, dynamicSize);
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "WritePartitionDescriptorStart() failed. temp=" << temp;
    return temp;
  }
  const int64_t t2 = NowMicros();
  // The header's size is taken from the file position after writing it, not computed again.
  tail_.contentsOffset = ::lseek(dstFd_, 0, SEEK_CUR);
  temp = kwel::abstraction::SendFileRange(dstFd_, -1, srcFd_, source._contents._offset, source._contents._size);
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "copy failed temp=" << temp;
    return temp;
  }
  const int64_t t3 = NowMicros();
  tail_.footerOffset = ::lseek(dstFd_, 0, SEEK_CUR);
  for (uint64_t i = 0; i < source._seekPointsCount; ++i) {
    const seek_point_t& sp = source._pSeekPoints[i];
    // Seek points hold absolute file offsets, so they are moved from source to destination. With
    // contents at 1000 in the source and 5000 here, a point at 1600 becomes 5600.
    AppendBe64(tail_.seekTable, static_cast<uint64_t>(tail_.contentsOffset + sp._offset - source._contents._offset));
    AppendBe64(tail_.seekTable, static_cast<uint64_t>(sp._wallClockMillis));
  }
  temp = writer_->WritePartitionDescriptorEnd(&stamp, static_cast<uint64_t>(source._contents._size),
                                              tail_.seekTable.data(), tail_.seekTable.size());
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "WritePartitionDescriptorEnd() failed. temp=" << temp;
    return temp;
  }
  const int64_t t4 = NowMicros();
  const int64_t position = ::lseek(dstFd_, 0, SEEK_CUR);
  // freeSize_ must be reduced while freeOffset_ still has its old value. With offset 1000, size
  // 5000 and position 1800 this gives size 4200, then offset 1800.
  freeSize_ -= position - freeOffset_;
  freeOffset_ = position;
  tail_.totalSize = position - tail_.headerOffset;
  // The new data has overwritten the start of the old skip records. The remainder needs an
  // unbroken chain again, or the backward walk from the end of the file would not arrive at this
  // footer.
  temp = AddSkipPackets(dstFd_, position, -1, false);
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "ADD_SKIP_PACKETS_WRAPPER() failed. temp=" << temp;
    return temp;
  }
  const int64_t t5 = NowMicros();
  const int64_t total = (t5 - t0) / 1000;
  // The five times are preparation, header, copy, seek table with footer, and skip records.
  if (trace_ || total > kSlowStepMillis) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__ << " in " << total << "ms ("
                             << (t1 - t0) / 1000 << "/" << (t2 - t1) / 1000 << "/" << (t3 - t2) / 1000 << "/"
                             << (t4 - t3) / 1000 << "/" << (t5 - t4) / 1000 << ")  dtsCts=" << stamp.ToString();
  }
  return tail_.totalSize;
}

// Extends the last partition: the new content overwrites the old footer, a footer with the merged
// seek table follows, and the content length in the header is patched. Needs tail_ to describe an
// existing partition. Returns by how much the partition grew, or a negative error.
int64_t KWELFileAppender::UpdatePartition(const dts_cts_t& stamp, const partition_t& source) {
  const int64_t t0 = NowMicros();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileAppender::" << __func__ << " dtsCts=" << stamp.ToString();
  }
  const int64_t initialSize = tail_.totalSize;
  // The new footer carries the old table plus the new points. The header is not part of the
  // required space, since it stays where it is.
  const uint64_t tableBytes = tail_.seekTable.size() + source._seekPointsCount * TZR_SEEK_POINT_SIZE;
  const int64_t required =
      source._contents._size + WriterKWELImpl::ComputeRequiredSpace(&stamp, tableBytes + TZR_FOOTER_FIXED_PAYLOAD);
  if (required < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "ComputeRequiredSpace() failed. requiredSpace=" << required;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  // The old footer and free-space skip records just before it go back into
  // the free space.
  const int64_t end = freeOffset_ + freeSize_;
  const int64_t reclaimed = SkipSkipPacketsBackwards(tail_.footerOffset);
  if (reclaimed < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "Could not find first non-skip packet before partition footer.";
    return reclaimed;
  }
  // If the contents consist of skip records alone, the walk could run up to or past their start;
  // the limit keeps the new data behind the header.
  const int64_t offset = std::max(reclaimed, tail_.contentsOffset);
  // Only reads have been done so far, so a refusal for lack of space changes neither the file nor
  // the members.
  if (end - offset < required + kEmptySkip) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__
                             << " Not enough space in TZR file to update partition. requiredSpace=" << required
                             << " _freeSpaceBounds._size=" << (end - offset);
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  }
  // From here on the old footer counts as free space and the copy writes over it.
  freeOffset_ = offset;
  freeSize_ = end - offset;
  if (::lseek(dstFd_, offset, SEEK_SET) < 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "lseek() failed. _freeSpaceBounds._offset=" << offset;
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  const int64_t t1 = NowMicros();
  int64_t temp = kwel::abstraction::SendFileRange(dstFd_, -1, srcFd_, source._contents._offset, source._contents._size);
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "FAST_COPY_FILE_WRAPPER() failed. temp=" << temp;
    return temp;
  }
  const int64_t t2 = NowMicros();
  tail_.footerOffset = ::lseek(dstFd_, 0, SEEK_CUR);
  for (uint64_t i = 0; i < source._seekPointsCount; ++i) {
    const seek_point_t& sp = source._pSeekPoints[i];
    AppendBe64(tail_.seekTable, static_cast<uint64_t>(offset + sp._offset - source._contents._offset));
    AppendBe64(tail_.seekTable, static_cast<uint64_t>(sp._wallClockMillis));
  }
  const int64_t t3 = NowMicros();
  // Measured from the start of the contents, so dropped skip records are left out. With contents
  // at 200, offset 1000 and 400 new bytes, the length is 1200.
  const uint64_t contentLength = static_cast<uint64_t>(offset + source._contents._size - tail_.contentsOffset);
  temp = writer_->WritePartitionDescriptorEnd(&stamp, contentLength, tail_.seekTable.data(), tail_.seekTable.size());
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "WritePartitionDescriptorEnd() failed. temp=" << temp;
    return temp;
  }
  const int64_t position = ::lseek(dstFd_, 0, SEEK_CUR);
  freeSize_ = end - position;
  freeOffset_ = position;
  tail_.totalSize = position - tail_.headerOffset;
  // Steps back from the contents over the header's marker, the padding, the dynamic metadata and
  // the fixed payload, reaching the payload's first 8 bytes. For contents at 1000, padding 2 and
  // dynamic size 10, that is 984 minus the fixed payload size.
  const int64_t lengthField = tail_.contentsOffset - 4 - TzrPadding(static_cast<uint64_t>(tail_.dynamicSize)) -
                              tail_.dynamicSize - TZR_PARTITION_HEADER_MIN_PAYLOAD;
  uint8_t be[8];
  PutBe64(be, contentLength);
  // The header and the footer both store the content length, so they have to be changed together.
  int32_t rc = WriteExactAt(dstFd_, lengthField, be, sizeof(be));
  if (rc != 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "lseek() or write() failed. temp=" << lengthField
                              << " errno=" << err << " " << std::strerror(err);
    return rc;
  }
  const int64_t t4 = NowMicros();
  temp = AddSkipPackets(dstFd_, position, -1, false);
  if (temp < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "ADD_SKIP_PACKETS_WRAPPER() failed. temp=" << temp;
    return temp;
  }
  const int64_t t5 = NowMicros();
  const int64_t total = (t5 - t0) / 1000;
  // The order differs from CreatePartition(): preparation, copy, seek table, footer with header
  // patch, and skip records.
  if (trace_ || total > kSlowStepMillis) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__ << " in " << total << "ms ("
                             << (t1 - t0) / 1000 << "/" << (t2 - t1) / 1000 << "/" << (t3 - t2) / 1000 << "/"
                             << (t4 - t3) / 1000 << "/" << (t5 - t4) / 1000 << ")  dtsCts=" << stamp.ToString();
  }
  // Can happen when more skip bytes were reclaimed than content and seek points added. Zero is
  // returned because a negative number would read as an error.
  if (tail_.totalSize < initialSize) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# KWELFileAppender::" << __func__
                                << " Partition size reduced. initialPartitionSize=" << initialSize
                                << " _dstPartitionInfo._totalSize=" << tail_.totalSize;
    return 0;
  }
  return tail_.totalSize - initialSize;
}

int64_t KWELFileAppender::AppendSource(const std::string& sourcePath, const fixed_metadata_t& fixedMetadata,
                                       const uint8_t* dynamicMetadata, uint64_t dynamicSize,
                                       bool createNewPartition) {
  Touch();
  ResetSource();
  // AppendInternal() returns early from many places with the reader and srcFd_ still open; the
  // reset after it closes them on every path.
  const int64_t result = AppendInternal(sourcePath, fixedMetadata, dynamicMetadata, dynamicSize, createNewPartition);
  ResetSource();
  return result;
}

int64_t KWELFileAppender::AppendInternal(const std::string& sourcePath, const fixed_metadata_t& fixedMetadata,
                                         const uint8_t* dynamicMetadata, uint64_t dynamicSize,
                                         bool createNewPartition) {
  const int64_t t0 = NowMicros();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileAppender::" << __func__ << " srcFilePath=" << sourcePath
                             << " createNewPartition=" << createNewPartition;
  }
  int32_t err = 0;
  // This object is passed to the reader so that SignalClockSync() can record where the first clock
  // sync lies in the source.
  reader_ = ReaderKWEL::Create(this, sourcePath.c_str(), 1, -1, -1, err);
  if (!reader_) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << "ReaderKWEL::Create for " << sourcePath
                                        << " failed. err=" << err;
    return err;
  }
  const int64_t dataSize = reader_->GetRemainingSize();
  if (dataSize < 1) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "GetAvailableDataSize failed. err=" << dataSize;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  dts_cts_t stamp;
  kwel::media::clock_sync_t sync;
  // Reads until a frame carries a valid clock sync. Its timestamps become the stamp of the
  // partition records, and both values are copied out because the reader is moved again below. A
  // source without one is refused.
  for (;;) {
    kwel::media::media_frame_t* frame = reader_->ReadFrame(err);
    if (frame == nullptr) {
      if (err != 0) return err;
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << MillisSince(t0)
                                << "ms. Sync node not found in the source file " << sourcePath;
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NO_SYNC_NODE);
    }
    if (frame->clockSync != nullptr && frame->clockSync->IsValid()) {
      stamp = frame->timestamps;
      sync = *frame->clockSync;
      break;
    }
  }
  srcFd_ = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (srcFd_ < 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << MillisSince(t0) << "ms. ReaderKWEL::Create for " << sourcePath
                              << " failed. errno=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  // The search above has consumed frames, so the reader goes back to the start before partitions
  // are listed.
  err = reader_->SeekToRawOffset(0);
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << MillisSince(t0) << "ms.  SeekToRawOffset for "
                                        << sourcePath;
    return err;
  }
  // An empty or skip-only destination has no last partition to extend, whatever the caller asked
  // for.
  if (freeOffset_ == 0) createNewPartition = true;
  int64_t result = 0;
  auto step = [&](const partition_t& part) -> int64_t {
    result = createNewPartition ? CreatePartition(stamp, part, fixedMetadata, dynamicMetadata, dynamicSize)
                                : UpdatePartition(stamp, part);
    // Only the first part may open a partition; the following parts of the same source extend it.
    createNewPartition = false;
    if (result < 0 && result != errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << MillisSince(t0)
                                << "ms. CreatePartition/UpdatePartition for " << sourcePath
                                << " failed. result=" << result;
    }
    return result;
  };
  std::vector<partition_t> parts;
  for (;;) {
    partition_t* part = reader_->ReadPartition(0, err);
    if (part == nullptr) break;
    parts.push_back(*part);
  }
  // A null partition means either the end of the source or a failure, and err tells the two apart.
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << MillisSince(t0) << "ms. ReadPartition for "
                                        << sourcePath << " failed. err=" << err;
    return err;
  }
  if (parts.empty()) {
    // Bare records: one partition over the whole source, indexed at its
    // first clock sync so that reading from the seek point starts with one.
    partition_t whole;
    whole._contents._offset = 0;
    whole._contents._size = dataSize;
    seek_point_t point;
    point._offset = firstClockSyncOffset_ > 0 ? firstClockSyncOffset_ : 0;
    point._wallClockMillis = sync.ToWallClock(stamp, 1000);
    whole.SetSeekPoints(&point, 1);
    parts.push_back(std::move(whole));
  }
  // Every record is judged before the first byte is copied: a chunk goes in
  // whole or not at all.
  for (const partition_t& part : parts) {
    internal::record_fault_t fault;
    // A negative result is a negated errno from reading, a positive one means that fault describes
    // a refused record, and zero lets the loop go on.
    const int checked = internal::VerifyContent(
        srcFd_, {part._contents._offset, part._contents._size},
        std::vector<seek_point_t>(part._pSeekPoints.get(), part._pSeekPoints.get() + part._seekPointsCount), fault);
    if (checked < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << MillisSince(t0) << "ms. content of " << sourcePath
                                << " failed verification. errno=" << -checked;
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_PARTITIONED);
    }
    if (checked > 0) {
      return internal::RefuseRecord("KWELFileAppender::AppendInternal", sourcePath, fault);
    }
  }
  for (const partition_t& part : parts) {
    if (step(part) < 0) return result;
  }
  const int64_t elapsed = MillisSince(t0);
  if (trace_ || elapsed > kSlowStepMillis) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__ << " in " << elapsed
                             << "ms. srcFilePath=" << sourcePath << " createNewPartition=" << createNewPartition;
  }
  return result;
}

// Joins the selected ranges into one new partition at the end of the destination. Returns 0 when
// nothing falls into the range, and otherwise the required size computed beforehand, not the sum
// of the steps, which is only traced.
int64_t KWELFileAppender::Append(const std::vector<std::string>& sourcePaths, int64_t firstMillis,
                                 int64_t lastMillis) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileAppender::" << __func__ << " startSelectionMillis=" << firstMillis
                             << " endSelectionMillis=" << lastMillis;
  }
  Touch();
  ResetSource();
  std::vector<selection_t> selections;
  int32_t err = ScanFiles(sourcePaths, firstMillis, lastMillis, selections);
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << "ScanFiles() for startSelectionMillis=" << firstMillis
                                        << " endSelectionMillis=" << lastMillis << " returned err=" << err;
    return err;
  }
  if (selections.empty()) return 0;
  int64_t contentSize = 0;
  uint64_t seekPoints = 0;
  for (const auto& selection : selections) {
    for (const auto& part : selection.parts) {
      contentSize += part._contents._size;
      seekPoints += part._seekPointsCount;
    }
  }
  // Indexing is valid here: ScanFiles() drops selections without parts, and ScanFile() skips
  // partitions without seek points. The wall-clock milliseconds serve as a timestamp with
  // timescale 1000.
  const dts_cts_t stamp{{selections.front().parts.front()._pSeekPoints[0]._wallClockMillis, 1000}, 0};
  // Counts a single header and a single footer for all files together, matching how
  // AppendInternal() builds the partition.
  const int64_t required = SpaceForPartition(stamp, contentSize, seekPoints, 0);
  if (required < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "ComputeRequiredSpace() returned err=" << required;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  // Checked against the free space up front, so a copy that cannot fit
  // leaves the destination untouched.
  if (freeSize_ < required + kEmptySkip) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__
                             << " Not enough space in TZR file requiredSize=" << required
                             << " _freeSpaceBounds._size=" << freeSize_
                             << " WriterKWELImpl::ComputeRequiredSpace(NULL, 0)=" << kEmptySkip;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  }
  int64_t accumulated = 0;
  for (size_t i = 0; i < selections.size(); ++i) {
    // Only the first file opens the partition. srcFd_ is closed after each file, before the result
    // is examined, so a failure does not leave it open.
    const int64_t r = AppendInternal(selections[i], i == 0);
    ResetSource();
    if (r < 0) return r;
    accumulated += r;
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__ << " requiredSize=" << required
                             << " accumulatedSize=" << accumulated;
  }
  return required;
}

// Copies the selected parts of one file. The first part of the first file creates the partition
// and any other part extends it, so sum is the partition size plus later growth.
int64_t KWELFileAppender::AppendInternal(const selection_t& selection, bool firstFile) {
  const int64_t t0 = NowMicros();
  srcFd_ = ::open(selection.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (srcFd_ < 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "open file=" << selection.path << " failed. errno=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  int64_t sum = 0;
  const fixed_metadata_t noMetadata;
  for (size_t i = 0; i < selection.parts.size(); ++i) {
    const partition_t& part = selection.parts[i];
    const dts_cts_t stamp{{part._pSeekPoints[0]._wallClockMillis, 1000}, 0};
    const int64_t r = (firstFile && i == 0) ? CreatePartition(stamp, part, noMetadata, nullptr, 0)
                                            : UpdatePartition(stamp, part);
    if (r < 0) return r;
    sum += r;
  }
  const int64_t elapsed = MillisSince(t0);
  if (trace_ || elapsed > 1000) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileAppender::" << __func__ << " in " << elapsed
                             << "ms. isFirstFile=" << firstFile << " filePartitions=" << selection.parts.size()
                             << " accumulated=" << sum;
  }
  return sum;
}

int32_t KWELFileAppender::ScanFiles(const std::vector<std::string>& paths, int64_t first, int64_t last,
                                    std::vector<selection_t>& out) {
  for (const auto& path : paths) {
    selection_t selection;
    const int32_t err = ScanFile(path, first, last, selection);
    if (err != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << "ScanFile() failed. err=" << err;
      return err;
    }
    // Files with nothing in the range are dropped here, which lets Append() take the front
    // selection's first part without a check.
    if (!selection.parts.empty()) out.push_back(std::move(selection));
  }
  return 0;
}

// Collects the partitions of one file that overlap the range, cut to seek points where they stick
// out. It works with a reader of its own and does not touch the members that describe the current
// source.
int32_t KWELFileAppender::ScanFile(const std::string& path, int64_t first, int64_t last, selection_t& out) {
  int32_t err = 0;
  std::unique_ptr<ReaderKWEL> reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, err);
  if (!reader) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << "ReaderKWEL::Create() failed. err=" << err;
    return err;
  }
  out.path = path;
  for (;;) {
    partition_t* p = reader->ReadPartition(1, err);
    if (p == nullptr) break;
    // Without a seek point there is no start time to compare and no place to cut.
    if (p->_seekPointsCount == 0) continue;
    const int64_t start = p->_pSeekPoints[0]._wallClockMillis;
    const int64_t end = p->_lastFrameWallClockMillis;
    if (start > last || end < first) continue;
    // For a range of 1000 to 2000, a partition spanning 1200 to 1800 is taken whole, 500 to 3000
    // is cut at both ends, 500 to 1500 keeps its tail, and 1500 to 3000 keeps its head.
    if (first <= start && end <= last) {
      out.parts.push_back(*p);
    } else if (start <= first && last <= end) {
      out.parts.push_back(ExtractBody(*p, first, last));
    } else if (start < first) {
      out.parts.push_back(ExtractTail(*p, first));
    } else {
      out.parts.push_back(ExtractHead(*p, last));
    }
  }
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << APPENDER_FAILED << "ReadPartition() failed. err=" << err;
    return err;
  }
  return 0;
}

// Returns the payload size for the next skip record or a negative error when remaining cannot be
// filled. TzrSkipPayloadFor() has to leave either nothing or at least kEmptySkip bytes, otherwise
// the next turn in AddSkipPackets() fails here.
int64_t KWELFileAppender::GetSkipPacketPayloadLength(int64_t remaining) {
  if (remaining % 4 != 0 || remaining < kEmptySkip) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "totalAvailable=" << remaining
                              << " _emptySkipPacketSize=" << kEmptySkip;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE);
  }
  return TzrSkipPayloadFor(static_cast<uint64_t>(remaining));
}

// Fills a range of an open file with skip records. An offset of -1 means the current position and
// a length of -1 means up to the end of the file. The descriptor's position ends up behind the
// last record, so callers must seek before writing again.
int32_t KWELFileAppender::AddSkipPackets(int fd, int64_t offset, int64_t length, bool zeroFirst) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "     KWELFileAppender::" << __func__ << " offset=" << offset << " length=" << length;
  if (length == 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << "     KWELFileAppender::" << __func__ << " length is 0, nothing to do";
    return 0;
  }
  if (offset == -1) {
    // Has to be read before the file size is determined, since that seek moves the position to the
    // end.
    offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) {
      const int e = errno;
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "lseek() to TZR file start returned errno=" << e;
      return KWEL_MAKE_ERRNO_ERROR(e);
    }
  }
  const int64_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "lseek() to TZR file end returned errno=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  if (length == -1) {
    length = size - offset;
    if (length < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "length is=" << length << " but file size is=" << size;
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
    }
    if (length == 0) return 0;
  }
  // The range must lie within the existing file: this function fills space but does not extend the
  // file.
  if (offset < 0 || length < 0 || offset % 4 != 0 || length % 4 != 0 || offset + length > size) {
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "length is=" << length << " offset is=" << offset
                              << " but file size is=" << size;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  if (zeroFirst) {
    // Optional, because the loop below writes just the header and the marker of a record; without
    // zeroing, the old bytes stay in its payload.
    const int32_t rc = kwel::abstraction::TryFastZeroFile(fd, offset, length);
    if (rc != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << APPENDER_FAILED << "TryFastZeroFile() returned err=" << rc;
      return rc;
    }
  }
  if (::lseek(fd, offset, SEEK_SET) != offset) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "lseek() to offset=" << offset << " returned errno=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  int64_t position = offset;
  const int64_t end = offset + length;
  // A range too large for one record is covered by several, placed back to back.
  while (position < end) {
    const int64_t payload = GetSkipPacketPayloadLength(end - position);
    if (payload < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "GetSkipPacketPayloadLength() skipPacketPayloadLength="
                                << payload;
      return static_cast<int32_t>(payload);
    }
    uint8_t header[TZR_SKIP_HEADER_SIZE];
    const uint32_t marker = TzrBuildSkipHeader(static_cast<uint32_t>(payload), header);
    // Stored big-endian because SkipSkipPacketsBackwards() reads it with GetBe32() to find the
    // start of the record. It must equal header plus payload, without these 4 bytes.
    uint8_t trailer[4] = {static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
                          static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker)};
    const int64_t trailerAt = position + TZR_SKIP_HEADER_SIZE + payload;
    if (::write(fd, header, sizeof(header)) != static_cast<ssize_t>(sizeof(header)) ||
        ::lseek(fd, trailerAt, SEEK_SET) != trailerAt ||
        ::write(fd, trailer, sizeof(trailer)) != static_cast<ssize_t>(sizeof(trailer))) {
      const int e = errno;
      KWEL_LOG(LOG_LEVEL_ERROR) << APPENDER_FAILED << "write() errno=" << e;
      // A short write may leave errno at zero, so EIO stands in to keep the failure from looking
      // like success.
      return KWEL_MAKE_ERRNO_ERROR(e != 0 ? e : EIO);
    }
    position = trailerAt + 4;
  }
  return 0;
}

}  // namespace kwel::mediaformats::internal
