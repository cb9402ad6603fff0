/*
 * Repairs a partitioned media file in place and reports where its last partition lies. Recover
 * scans for the last readable partition, rebuilds a footer from complete frames, hands the rest of
 * the file to AddSkipPackets, and rereads the result to fill the caller's info. The steps must run
 * in that order, because each relies on offsets the earlier ones leave in members. The object is
 * also observer for the reader and output for the writer: clock sync nodes arrive in pending_, and
 * footer bytes go out through fd_. Check runs the scan alone.
 */
#include "kwel_mediaformats/kwelfilerecover.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "readerkwelimpl.h"
#include "writerkwelimpl.h"

namespace kwel::mediaformats {
namespace internal {

namespace errors = kwel::errors;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

// __func__ expands where the macro is used, so each message names the method that logs it.
#define RECOVER_FAILED "<-# KWELFileRecover::" << __func__ << " FAILED! "
#define RECOVER_INFO "    KWELFileRecover::" << __func__ << " "

namespace {

int64_t ElapsedMillis(uint64_t startMicros) { return static_cast<int64_t>((getMonotonicMicros() - startMicros) / 1000); }

// Appends v most significant byte first: 0x0102 becomes six zero bytes, then 01 and 02.
void AppendBe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Retries only when a signal interrupts the read. A short count is still possible, so callers
// compare the result with the length they asked for. pread leaves the file position alone, so
// these checks never move the place where WriteKWELData writes next.
ssize_t PreadRetrying(int fd, void* out, size_t length, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, out, length, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// info may be null and is not owned: the destructor does not free it, so it must stay valid until
// Recover returns.
KWELFileRecover::KWELFileRecover(const std::string& path, last_partition_info_t* info) : path_(path), info_(info) {}

// The reader and writer were handed this object as their callback, so they go first, while it is
// still whole. The descriptor closes last because the writer's output passes through it.
KWELFileRecover::~KWELFileRecover() {
  reader_.reset();
  writer_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Keeps a copy of the node for RebuildPartition, which pairs it with the next suitable key frame.
// A newer node replaces one not yet used, and null changes nothing.
int32_t KWELFileRecover::SignalClockSync(const kwel::media::clock_sync_t* clockSync) {
  if (clockSync != nullptr) pending_ = *clockSync;
  return 0;
}

// writev writes at the current position of fd_, so the caller must seek before it starts the
// writer. A short write counts as failure too, and is logged with errno 0 because errno means
// something only when the call returns a negative value.
bool KWELFileRecover::WriteKWELData(const io_list_t& list) {
  const ssize_t n = ::writev(fd_, list.iov, list.count);
  if (n < 0 || static_cast<uint64_t>(n) != list.writen) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# KWELFileRecover::WriteKWELData FAILED! writev() failed for " << path_
                              << " with errno=" << (n < 0 ? errno : 0);
    return false;
  }
  return true;
}

// Replaces reader_, so the previous reader is gone after this call, along with whatever it owned.
// A length of zero or less is passed on as -1. If creation fails without giving a code, an
// invalid-content error is returned, so a result of 0 guarantees that reader_ is set.
int32_t KWELFileRecover::OpenReader(ReaderKWEL::Observer* observer, int64_t start, int64_t length) {
  reader_.reset();
  int32_t err = 0;
  reader_ = ReaderKWEL::Create(observer, std::vector<std::string>{path_}, 1, start, length > 0 ? length : -1, err);
  if (!reader_) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << "ReaderKWEL::Create for " << path_ << "  err=" << err;
    return err != 0 ? err : KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  return 0;
}

int32_t KWELFileRecover::Recover() {
  const uint64_t t0 = getMonotonicMicros();
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileRecover::Recover " << path_;
  // Read-write, because the size marker checks and the footer writes share this descriptor. The
  // readers open the file by path instead.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved before logging, since the logging itself could change errno.
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "open() failed for " << path_ << " err=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  int32_t rc = DetectIssuesOffset();
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "DetectIssuesOffset() err=" << rc;
    return rc;
  }
  rc = CorrectIssues();
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "CorrectIssues() err=" << rc;
    return rc;
  }
  // Rereads the file after the repair, so Recover fails if the partition at _lastPartitionOffset
  // cannot be read or has no seek points, even when CorrectIssues succeeded.
  rc = GetLastPartInfo();
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "GetLastPartInfo() err=" << rc;
    return rc;
  }
  int s;
  // Success is reported only once the changes have been flushed to storage.
  do {
    s = ::fsync(fd_);
  } while (s != 0 && errno == EINTR);
  if (s != 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "fsync() err=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileRecover::Recover " << path_ << " done in " << ElapsedMillis(t0) << "ms";
  return 0;
}

// Returns either the failure that stopped the scan or scanResult_, the code on which the scan
// ended. It needs no open fd_ and changes nothing in the file.
int32_t KWELFileRecover::Check() {
  const int32_t rc = DetectIssuesOffset();
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "DetectIssuesOffset() for " << path_
                                       << " returned err=" << rc;
    return rc;
  }
  return scanResult_;
}

int32_t KWELFileRecover::DetectIssuesOffset() {
  const uint64_t t0 = getMonotonicMicros();
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileRecover::DetectIssuesOffset " << path_;
  int32_t rc = OpenReader(nullptr, 0, -1);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "Can't open TZR reader for " << path_ << ". err=" << rc;
    return rc;
  }
  int32_t err = 0;
  // Each pass overwrites the offsets, so they end up describing the last partition that could be
  // read. A header at 1000 with a total size of 500 gives a lastGoodEnd_ of 1500, where the next
  // partition would begin.
  while (partition_t* p = reader_->ReadPartition(0, err)) {
    _lastPartitionOffset = p->_headerOffset;
    lastGoodOffset_ = p->_headerOffset;
    lastGoodEnd_ = p->_headerOffset + p->_totalSize;
  }
  // An error that ends the scan is normally a finding, not a failure: it is kept so that
  // CorrectIssues knows to look behind the last good partition. Only errno failures abort, because
  // they say nothing about the contents, and a repair based on them could discard whole
  // partitions.
  scanResult_ = err;
  if (errors::IsErrnoFailure(err)) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << "Could not read the partitions of " << path_
                                        << ". err=" << err;
    return err;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " OK. Last good partition in " << path_ << " found at offset "
                           << _lastPartitionOffset << ", detected err=" << err << " in " << ElapsedMillis(t0) << "ms";
  return 0;
}

// The first record at or after offset that is not a free-space skip record.
int32_t KWELFileRecover::SkipSkipRecords(int64_t& offset) const {
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  // Room for the 12 bytes read here plus the 4 that close a record.
  while (offset >= 0 && offset + 16 <= size) {
    uint8_t b[12];
    const ssize_t n = PreadRetrying(fd_, b, sizeof(b), offset);
    if (n < 0) {
      const int e = errno;
      KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "pread() failed for " << path_ << " at offset " << offset
                                << " errno=" << e;
      return KWEL_MAKE_ERRNO_ERROR(e);
    }
    // A short read or a different header ends the walk without error, leaving offset at the record
    // the caller should try.
    if (n != static_cast<ssize_t>(sizeof(b))) break;
    if (std::memcmp(b, kTzrSkipHeader.data(), kTzrSkipHeader.size()) != 0) break;
    // The payload length is big-endian: bytes 00 00 01 02 give 258. The step then covers header,
    // payload, padding and the closing 4 bytes, so offset grows on each pass and the loop ends.
    const uint32_t payload = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
    offset += TZR_SKIP_HEADER_SIZE + static_cast<int64_t>(payload) + TzrPadding(payload) + 4;
  }
  return 0;
}

int32_t KWELFileRecover::CorrectIssues() {
  // The partition to rebuild is the first one after the last readable
  // partition whose header still reads (the tail an interrupted append left
  // behind), else the last readable partition itself; either is rebuilt from
  // its complete frames, and only what follows it is chopped.
  bool rebuilt = false;
  // A clean scan skips this block but still goes on to rebuild the last readable partition.
  // Falling through after a failed attempt on the tail works because RebuildPartition has written
  // nothing when it returns 0 with rebuilt false.
  if (scanResult_ != 0 || lastGoodEnd_ < 0) {
    int64_t next = lastGoodEnd_ < 0 ? 0 : lastGoodEnd_;
    int32_t rc = SkipSkipRecords(next);
    if (rc != 0) return rc;
    rc = RebuildPartition(next, rebuilt);
    if (rc != 0) return rc;
    if (rebuilt) {
      // GetLastPartInfo opens its reader at this offset, so it must name the partition that was
      // just rebuilt.
      _lastPartitionOffset = next;
      return 0;
    }
  }
  if (lastGoodOffset_ >= 0) {
    const int32_t rc = RebuildPartition(lastGoodOffset_, rebuilt);
    if (rc != 0) return rc;
    if (rebuilt) {
      _lastPartitionOffset = lastGoodOffset_;
      return 0;
    }
    // The last readable partition has no seek points: it goes with the rest.
    KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " No seek points in partition for " << path_
                             << ". Chop off at offset _lastPartitionOffset=" << lastGoodOffset_;
    return KWELFileAppender::AddSkipPackets(fd_, lastGoodOffset_, -1, false);
  }
  const int64_t chop = lastGoodEnd_ < 0 ? 0 : lastGoodEnd_;
  KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "Can't read partition in " << path_ << ". Chop off at offset "
                            << chop;
  return KWELFileAppender::AddSkipPackets(fd_, chop, -1, false);
}

// Reads the header at offset, walks the frames behind it to measure the contents and collect seek
// points, then has SavePartitionFooter write the result. A return of 0 does not mean success:
// rebuilt stays false when no partition header starts exactly at offset or no seek point was
// found, so callers must test both.
int32_t KWELFileRecover::RebuildPartition(int64_t offset, bool& rebuilt) {
  const uint64_t t0 = getMonotonicMicros();
  rebuilt = false;
  int32_t rc = OpenReader(nullptr, 0, -1);
  if (rc != 0) return rc;
  int32_t err = 0;
  const partition_header_info_t* header =
      static_cast<ReaderKWELImpl*>(reader_.get())->ReadPartitionHeader(offset, err);
  if (header == nullptr && errors::IsErrnoFailure(err)) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << "Can't read the partition header of " << path_
                                        << " at offset " << offset << ". err=" << err;
    return err;
  }
  if (header == nullptr || header->_recordOffset != offset) {
    return 0;
  }
  // Copied now because the next OpenReader destroys the reader that returned header.
  headerOffset_ = header->_recordOffset;
  headerSize_ = header->_recordSize;
  contentLength_ = header->_contentSize;
  contentLengthOffset_ = header->_payloadOffset;
  KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " recover partition offset=" << headerOffset_ << " size=" << headerSize_
                           << " contentLength=" << contentLength_ << " contentLengthOffset=" << contentLengthOffset_
                           << " metadataBounds=" << header->_dynamicMetadataOffset << "/"
                           << header->_dynamicMetadataSize;
  const off_t fileSize = ::lseek(fd_, 0, SEEK_END);
  int64_t length = contentLength_;
  // The recorded length limits the reader only if it is positive and fits in the file. With a
  // header at 1000 of size 200 and a length of 5000, a 4000-byte file is too short for 6200, so
  // length becomes -1 and the frames decide where the contents end.
  if (length <= 0 || headerOffset_ + headerSize_ + length > fileSize) length = -1;
  rc = OpenReader(this, headerOffset_ + headerSize_, length);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_INFO, rc) << RECOVER_FAILED << "Can't open TZR reader for " << path_ << ". err=" << rc;
    return rc;
  }
  // CorrectIssues can call this method twice on one object, so nothing measured for one partition
  // may carry over to the next.
  seekTable_.clear();
  pending_ = kwel::media::clock_sync_t();
  lastTimestamp_ = kwel::media::dts_cts_t{};
  contentsStart_ = reader_->GetCursor();
  measuredLength_ = 0;
  // A damaged or incomplete record simply ends the partition. The reader
  // does not look at size markers, so a frame whose tail was never written
  // (zeros or old free space) is caught here by its size marker. A read
  // that failed ends nothing: what follows it may be whole.
  for (;;) {
    const int64_t before = reader_->GetCursor();
    kwel::media::media_frame_t* frame = reader_->ReadFrame(err);
    if (frame == nullptr && errors::IsErrnoFailure(err)) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << "Can't read the records of " << path_
                                          << " at offset " << before << ". err=" << err;
      return err;
    }
    int32_t failure = 0;
    // A null frame never reaches IsCompleteRecord, so failure can be nonzero only when frame is
    // set, which the log message below relies on.
    if (frame == nullptr || !IsCompleteRecord(before, reader_->GetCursor(), *frame, failure)) {
      if (failure != 0) {
        KWEL_LOG_CODE(LOG_LEVEL_ERROR, failure) << RECOVER_FAILED << "Can't read the size marker of the frame of "
                                                << path_ << " at offset " << frame->offset << ". err=" << failure;
        return failure;
      }
      break;
    }
    // Updated only after the completeness check, so a damaged last record counts in neither value.
    // With contents starting at 1200 and the cursor at 4700, measuredLength_ is 3500.
    lastTimestamp_ = frame->timestamps;
    measuredLength_ = reader_->GetCursor() - contentsStart_;
    const char kind = kwel::media::CodecKind(frame->codec);
    // A seek point is 16 bytes: the offset of the clock sync node, then the key frame's wall clock
    // in milliseconds. The node's offset is stored instead of the frame's because GetLastPartInfo
    // starts reading there and needs a clock sync for its frames.
    if ((kind == 'V' || kind == 'I') && frame->keyFrame && pending_.offset >= 0 && frame->clockSync != nullptr) {
      AppendBe64(seekTable_, static_cast<uint64_t>(pending_.offset));
      AppendBe64(seekTable_, static_cast<uint64_t>(frame->clockSync->ToWallClock(frame->timestamps, 1000)));
      pending_ = kwel::media::clock_sync_t();
    }
  }
  if (seekTable_.empty()) return 0;
  rc = SavePartitionFooter();
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "Can't save partition footer for " << path_
                                       << ". err=" << rc;
    return rc;
  }
  rebuilt = true;
  KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " OK. Done " << path_ << " in " << ElapsedMillis(t0) << "ms";
  return 0;
}

// Follows the size marker in the last 4 bytes back to the record's start and checks that a
// matching record begins there. For a record from 1000 to 1520 the marker sits at 1516 and holds
// 516, giving start 1000. A marker of zeros gives 1516, which lies behind the payload and is
// rejected. The start may be later than from, since the reader can pass other records first.
// Damage returns false with failure untouched; only a failed read sets it.
bool KWELFileRecover::IsCompleteRecord(int64_t from, int64_t end, const kwel::media::media_frame_t& frame,
                                       int32_t& failure) const {
  // A short read is the end of the file: the record is not whole.
  const auto read4 = [&](uint8_t* out, int64_t at) {
    const ssize_t n = PreadRetrying(fd_, out, 4, at);
    if (n < 0) failure = KWEL_MAKE_ERRNO_ERROR(errno);
    return n == 4;
  };
  uint8_t b[4];
  if (end < 16 || !read4(b, end - 4)) return false;
  const int64_t marker = (int64_t{b[0]} << 24) | (int64_t{b[1]} << 16) | (int64_t{b[2]} << 8) | b[3];
  const int64_t start = end - 4 - marker;
  // A payload reassembled in memory has no position in the file to check.
  const bool inSource = frame.data == nullptr;
  if (marker % 4 != 0 || start < from || (inSource && start >= static_cast<int64_t>(frame.offset))) return false;
  uint8_t h[4];
  if (!read4(h, start)) return false;
  return TzrIsValidRecordStart(h) && TzrTidOf(h) == frame.tid &&
         (!inSource || static_cast<int64_t>(frame.offset + frame.size) <= end - 4);
}

// Writes the measured length into the header, the footer behind the last complete frame, and skip
// space after that. Both space checks come before the first write, so a file without enough room
// is left as it was.
int32_t KWELFileRecover::SavePartitionFooter() {
  const off_t fileSize = ::lseek(fd_, 0, SEEK_END);
  if (fileSize < 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "Could not seek to file " << path_ << " start " << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  const int64_t contentsEnd = contentsStart_ + measuredLength_;
  const int64_t available = fileSize - contentsEnd;
  const int64_t needed = WriterKWELImpl::ComputeRequiredSpace(&lastTimestamp_, seekTable_.size() + 12);
  if (available < needed) {
    KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " Not enough space in TZR file " << path_
                             << " for seekpoint table. Needed " << needed << " bytes but only " << available
                             << " bytes available";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  }
  // The leftover must be either nothing or large enough for an empty skip record, as anything in
  // between could not be covered by one.
  if (available != needed && available - needed < TZR_EMPTY_SKIP_RECORD_SIZE) {
    KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " Not enough space in TZR file " << path_
                             << " for skip packet. Needed " << needed << " bytes but only " << available
                             << " bytes available";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  }
  uint8_t be[8];
  // Big-endian: a length of 1000 is stored as six zero bytes, then 03 and E8.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(measuredLength_) >> (56 - 8 * i));
  if (::pwrite(fd_, be, sizeof(be), contentLengthOffset_) != static_cast<ssize_t>(sizeof(be))) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "Could not update file " << path_
                              << " content length in partition header at " << contentLengthOffset_
                              << " errno=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  int32_t err = 0;
  writer_ = WriterKWEL::Create(0xFFFFFFFFu, this, err);
  if (!writer_) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << path_ << " WriterKWEL::Create err=" << err;
    return err;
  }
  // The writer's output arrives in WriteKWELData, which writes at the current position, so this
  // seek decides where the footer lands.
  if (::lseek(fd_, contentsEnd, SEEK_SET) != contentsEnd) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << path_ << "  Could not seek to file start " << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  const int64_t written = writer_->WritePartitionDescriptorEnd(&lastTimestamp_, static_cast<uint64_t>(measuredLength_),
                                                               seekTable_.data(), seekTable_.size());
  if (written < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << path_ << " Could not WritePartitionDescriptorEnd() err=" << written;
    return static_cast<int32_t>(written);
  }
  // The skip space below starts at contentsEnd + needed. A footer of another size would be partly
  // overwritten or leave a gap before the next record.
  if (written != needed) {
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << " Not enough space in TZR file " << path_
                              << " Could not WritePartitionDescriptorEnd() bytesWritten=" << written
                              << " but neededSpace=" << needed;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  }
  const int32_t rc = KWELFileAppender::AddSkipPackets(fd_, contentsEnd + needed, -1, false);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << path_ << " Could not chop TZR file at offset "
                                       << (contentsEnd + needed) << " err=" << rc;
    return rc;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " OK. " << path_;
  return 0;
}

int32_t KWELFileRecover::GetLastPartInfo() {
  const uint64_t t0 = getMonotonicMicros();
  int32_t rc = OpenReader(this, _lastPartitionOffset, -1);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "Can't open TZR reader for " << path_ << ". err=" << rc;
    return rc;
  }
  int32_t err = 0;
  partition_t* p = reader_->ReadPartition(0, err);
  if (p == nullptr) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << "Can't read partition at offset " << _lastPartitionOffset
                                        << " for " << path_ << ". err=" << err;
    return err != 0 ? err : KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_DELETE_PARTITION);
  }
  // The first and last seek points are indexed below, so there must be at least one.
  if (p->_seekPointsCount == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "Partition at offset " << _lastPartitionOffset << " for for "
                              << path_ << " does not have seek points";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_DELETE_PARTITION);
  }
  if (info_ != nullptr) {
    info_->_offset = p->_headerOffset;
    info_->_size = p->_totalSize;
    info_->_fixedMetadata = p->_fixedMetadata;
    info_->_firstWallClockMillis = p->_pSeekPoints[0]._wallClockMillis;
  }
  // Worked out before OpenReader replaces the reader that p came from. With contents from 1200 to
  // 4700 and the last seek point at 3200, only the final 1500 bytes are read to find the last
  // frame's time.
  const int64_t d = p->_pSeekPoints[p->_seekPointsCount - 1]._offset;
  const int64_t contentsEnd = p->_contents._offset + p->_contents._size;
  rc = OpenReader(this, d, contentsEnd - d);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << RECOVER_FAILED << "Can't open TZR reader for " << path_
                                       << " for GOP at offset " << d << ". err=" << rc;
    return rc;
  }
  int64_t end = -1;
  // end is overwritten for each frame, so it holds the time of the last one read, not the highest,
  // and stays -1 if there are no frames.
  while (kwel::media::media_frame_t* frame = reader_->ReadFrame(err)) {
    if (frame->clockSync == nullptr) {
      KWEL_LOG(LOG_LEVEL_ERROR) << RECOVER_FAILED << "Clock sync absent for " << path_ << " GOP at offset " << d;
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NO_SYNC_NODE);
    }
    end = frame->clockSync->ToWallClock(frame->timestamps, 1000);
  }
  // A null frame with err 0 is the normal end of the range.
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << RECOVER_FAILED << "Can't read frame from " << path_ << " GOP at offset "
                                        << d << ". err=" << err;
    return err;
  }
  // Set last, after the other fields were filled above, so the caller should use info_ only when
  // Recover returned 0.
  if (info_ != nullptr) info_->_videoWallClockEndMillis = end;
  KWEL_LOG(LOG_LEVEL_INFO) << RECOVER_INFO << " OK. Done in " << ElapsedMillis(t0) << "ms " << path_
                           << " _videoWallClockEndMillis=" << end;
  return 0;
}

}  // namespace internal
}  // namespace kwel::mediaformats
