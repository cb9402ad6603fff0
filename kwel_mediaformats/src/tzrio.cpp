/*
 * Reads, writes and moves records in a container file through one descriptor. The free functions
 * turn headers, trailers and payloads into bytes and back, and TzrIo carries those bytes to and
 * from file offsets. Writing needs WriteLock first, or the call returns -ENOLCK. ReadRecordHeader,
 * WriteAt and WriteRecord return the offset behind what they handled and hand a negative offset
 * back unchanged, so an error passes through a chain of calls. Between BeginPatch and CommitPatch,
 * writes are queued in memory and then stored through a mapping, while reads still see the file.
 */
#include "kwel_mediaformats/tzrio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "kwel_abstraction/fastfileoperations.h"

namespace kwel::mediaformats::internal {

namespace {

constexpr int64_t kFourGiB = int64_t{1} << 32;
constexpr int64_t kSkipPiece = int64_t{1} << 31;
constexpr size_t kHeaderReadSize = 32;  // the largest header is 28 bytes
constexpr size_t kCopyBufferSize = 32768;

// Big-endian cursor over a caller buffer; a put or get that does not fit does
// nothing and fails, so a sequence stops at the first one.
class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  // Higher bytes of value are dropped: Put(0x12345, 2) stores 23 45. bytes may be 0, which writes
  // nothing, and at most 8, the width of the shifted value.
  bool Put(uint64_t value, size_t bytes) {
    if (capacity_ - pos_ < bytes || pos_ > capacity_) {
      return false;
    }
    for (size_t i = 0; i < bytes; ++i) {
      data_[pos_ + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
    pos_ += bytes;
    return true;
  }
  bool PutBytes(const void* bytes, size_t length) {
    if (capacity_ - pos_ < length) {
      return false;
    }
    if (length != 0) {
      std::memcpy(data_ + pos_, bytes, length);
    }
    pos_ += length;
    return true;
  }
  size_t Position() const { return pos_; }

 private:
  uint8_t* data_;
  size_t capacity_;
  size_t pos_ = 0;
};

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
  // On failure value keeps what it held, so callers that ignore the result set it first or check
  // the size beforehand.
  bool Get(uint64_t& value, size_t bytes) {
    if (capacity_ - pos_ < bytes) {
      return false;
    }
    value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      value = (value << 8) | data_[pos_ + i];
    }
    pos_ += bytes;
    return true;
  }
  bool GetBytes(void* out, size_t length) {
    if (capacity_ - pos_ < length) {
      return false;
    }
    if (length != 0) {
      std::memcpy(out, data_ + pos_, length);
    }
    pos_ += length;
    return true;
  }
  size_t Remaining() const { return capacity_ - pos_; }
  size_t Position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t capacity_;
  size_t pos_ = 0;
};

bool HasTimestampFields(const record_header_t& header) {
  return header.tid != TZR_TID_SKIP && header.timestamps.dts.clockRate != 0 && header.timestamps.dts.value >= 0;
}

// Copies n bytes between descriptors in steps of at most `chunk`, in the
// kernel where it can.
int64_t CopyFdRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t n, int64_t chunk) {
  const int64_t total = n;
  while (n > 0) {
    const int64_t step = std::min(n, chunk);
    loff_t inPos = inOffset, outPos = outOffset;
    ssize_t copied = ::copy_file_range(in, &inPos, out, &outPos, static_cast<size_t>(step), 0);
    if (copied < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EXDEV)) {
      // No in-kernel copy here (EXDEV: newer kernels refuse it between file
      // systems, which is the tmpfs chunk to disk container case).
      errno = 0;
      uint8_t buffer[kCopyBufferSize];
      copied = 0;
      while (copied < step) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(step - copied, kCopyBufferSize));
        const ssize_t got = ::pread(in, buffer, want, inOffset + copied);
        if (got < 0) {
          return -errno;
        }
        if (got == 0) {
          break;
        }
        ssize_t done = 0;
        while (done < got) {
          const ssize_t w = ::pwrite(out, buffer + done, static_cast<size_t>(got - done), outOffset + copied + done);
          if (w < 0) {
            return -errno;
          }
          if (w == 0) {
            return -EIO;
          }
          done += w;
        }
        copied += got;
      }
    } else if (copied < 0) {
      return -errno;
    }
    // Nothing copied although bytes are due means the source ended early; going on would loop
    // forever.
    if (copied == 0) {
      return -EIO;
    }
    n -= copied;
    inOffset += copied;
    outOffset += copied;
  }
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

uint8_t RecordHeaderFlags(const record_header_t& header, uint8_t& clockCode) {
  // The two flag bytes come back separately: the upper one as the result, the lower one in
  // clockCode. The DTS takes 8 bytes only from 4294967296 on, and a CTS of 0 is left out, so the
  // header length depends on the timestamp values.
  clockCode = TZR_CLOCK_CODE_NONE;
  if (header.tid == TZR_TID_SKIP) {
    return TZR_FLAGS_STRUCTURE >> 8;
  }
  uint16_t flags;
  if (header.tid == TZR_TID_PARTITION_HEADER || header.tid == TZR_TID_PARTITION_FOOTER) {
    flags = TZR_FLAGS_STRUCTURE;
  } else {
    flags = header.key ? TZR_FLAGS_KEY_RECORD : TZR_FLAGS_RECORD;
  }
  if (HasTimestampFields(header)) {
    clockCode = ClockCodeFor(header.timestamps.dts.clockRate);
    flags |= TZR_FLAG_DTS;
    if (header.timestamps.dts.value >= kFourGiB) {
      flags |= TZR_FLAG_DTS64;
    }
    if (header.timestamps.cts != 0) {
      flags |= TZR_FLAG_CTS;
    }
  }
  return static_cast<uint8_t>(flags >> 8);
}

int64_t RecordHeaderSize(const record_header_t& header) {
  uint8_t code = 0;
  const uint16_t flags = static_cast<uint16_t>((RecordHeaderFlags(header, code) << 8) | code);
  return TzrHeaderLength(flags) + 4;
}

int64_t RecordSize(const record_header_t& header, uint64_t payloadLength, int64_t* tail) {
  const int64_t s = RecordHeaderSize(header) + static_cast<int64_t>(payloadLength);
  // Header and payload are padded to a multiple of 4 and followed by 4 bytes of trailer. A 12-byte
  // header with 5 payload bytes makes 17, so 7 bytes follow and the record takes 24.
  const int64_t after = (s % 4 != 0) ? 8 - s % 4 : 4;
  if (tail != nullptr) {
    *tail = after;
  }
  return s + after;
}

// Returns the header size, or -ERANGE if buffer is too small; that is checked up front, so the
// results of Put can be ignored. The length field has 32 bits, so payloadLength has to stay below
// 4 GiB.
int64_t EncodeRecordHeader(size_t capacity, uint8_t* buffer, const record_header_t& header, uint64_t payloadLength) {
  const int64_t size = RecordHeaderSize(header);
  if (capacity < static_cast<size_t>(size)) {
    return -ERANGE;
  }
  uint8_t code = 0;
  const uint8_t flags = RecordHeaderFlags(header, code);
  ByteWriter w(buffer, capacity);
  const uint8_t hi = static_cast<uint8_t>(header.tid >> 8), lo = static_cast<uint8_t>(header.tid);
  w.Put(TZR_MARKER, 1);
  w.Put(header.tid, 2);
  w.Put(TzrCheckByte(TZR_MARKER, hi, lo), 1);
  w.Put(flags, 1);
  w.Put(code, 1);
  w.Put(0, 2);
  if (flags & (TZR_FLAG_DTS >> 8)) {
    const auto& ts = header.timestamps;
    if (code == TZR_CLOCK_CODE_EXPLICIT) {
      w.Put(ts.dts.value < 0 ? 0 : ts.dts.clockRate, 4);
    }
    w.Put(static_cast<uint64_t>(ts.dts.value), (flags & (TZR_FLAG_DTS64 >> 8)) ? 8 : 4);
    if (flags & (TZR_FLAG_CTS >> 8)) {
      w.Put(ts.cts, 4);
    }
  }
  w.Put(static_cast<uint32_t>(payloadLength), 4);
  return static_cast<int64_t>(w.Position());
}

// length counts header and payload. For 17 it writes 3 zero bytes and then the value 20, the
// padded length without the trailer's own 4 bytes, which is how far ReadPreviousRecordHeader steps
// back from the trailer.
int64_t EncodeTrailer(size_t capacity, uint8_t* buffer, uint64_t length) {
  const uint64_t padding = (length % 4 != 0) ? 4 - length % 4 : 0;
  if (capacity < padding + 4) {
    return -ERANGE;
  }
  ByteWriter w(buffer, capacity);
  w.Put(0, static_cast<size_t>(padding));
  w.Put(static_cast<uint32_t>(length + padding), 4);
  return static_cast<int64_t>(padding + 4);
}

std::vector<uint8_t> SerializeRecord(const record_header_t& header, const std::vector<uint8_t>& payload) {
  int64_t tail = 0;
  const int64_t size = RecordSize(header, payload.size(), &tail);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  const int64_t h = EncodeRecordHeader(out.size(), out.data(), header, payload.size());
  if (h < 0) {
    return {};
  }
  if (!payload.empty()) {
    std::memcpy(out.data() + h, payload.data(), payload.size());
  }
  const size_t at = static_cast<size_t>(h) + payload.size();
  if (EncodeTrailer(out.size() - at, out.data() + at, at) < 0) {
    return {};
  }
  return out;
}

int64_t MinSkipRecordSize() {
  // The time given here has no effect, as a skip record carries no DTS. The size is that of header
  // and trailer alone and is worked out once.
  static const int64_t size = RecordSize(record_header_t{TZR_TID_SKIP, dts_cts_t{{0, 1000}, 0}, false}, 0);
  return size;
}

// Builds only the two ends and returns the payload length between them: 100 bytes make a payload
// of 84 and a trailer value of 96. totalSize has to be a multiple of 4, because no padding is
// written and a reader would otherwise compute a later end.
int64_t BuildSkipRecord(std::vector<uint8_t>& header, std::vector<uint8_t>& trailer, int64_t totalSize) {
  if (totalSize < MinSkipRecordSize()) {
    return -EINVAL;
  }
  const record_header_t skip{TZR_TID_SKIP, dts_cts_t{{0, 1000}, 0}, false};
  header.resize(TZR_SKIP_HEADER_SIZE);
  EncodeRecordHeader(header.size(), header.data(), skip, static_cast<uint64_t>(totalSize - 16));
  trailer.resize(4);
  ByteWriter(trailer.data(), 4).Put(static_cast<uint64_t>(totalSize - 4), 4);
  return totalSize - 16;
}

// fixed is stored as its memory image, so a change to the layout of fixed_metadata_t changes the
// file format.
std::vector<uint8_t> EncodeHeaderPayload(uint64_t contentSize, const fixed_metadata_t& fixed,
                                         const std::vector<uint8_t>& dynamic) {
  std::vector<uint8_t> out(HeaderPayloadSize(dynamic.size()));
  ByteWriter w(out.data(), out.size());
  w.Put(contentSize, 8);
  w.PutBytes(&fixed, sizeof(fixed));
  w.PutBytes(dynamic.data(), dynamic.size());
  return out;
}

bool DecodeHeaderPayload(const std::vector<uint8_t>& payload, uint64_t& contentSize, fixed_metadata_t& fixed,
                         std::vector<uint8_t>& dynamic) {
  // This one test covers both reads below, and a shorter payload leaves the outputs untouched.
  // What follows the fixed part is dynamic metadata, possibly nothing.
  if (payload.size() < TZR_PARTITION_HEADER_MIN_PAYLOAD) {
    return false;
  }
  ByteReader r(payload.data(), payload.size());
  r.Get(contentSize, 8);
  r.GetBytes(&fixed, sizeof(fixed));
  dynamic.assign(payload.begin() + TZR_PARTITION_DYNAMIC_METADATA_OFFSET, payload.end());
  return true;
}

// Two seek points take 8 + 32 + 4 = 44 bytes. The table's byte length, here 32, comes last, so it
// can be found from the end of the payload.
std::vector<uint8_t> EncodeFooterPayload(uint64_t contentSize, const std::vector<seek_point_t>& seekPoints) {
  std::vector<uint8_t> out(FooterPayloadSize(seekPoints.size()));
  ByteWriter w(out.data(), out.size());
  w.Put(contentSize, 8);
  for (const auto& sp : seekPoints) {
    w.Put(static_cast<uint64_t>(sp._offset), 8);
    w.Put(static_cast<uint64_t>(sp._wallClockMillis), 8);
  }
  w.Put(static_cast<uint32_t>(16 * seekPoints.size()), 4);
  return out;
}

bool DecodeFooterPayload(const std::vector<uint8_t>& payload, uint64_t& contentSize,
                         std::vector<seek_point_t>& seekPoints) {
  seekPoints.clear();
  if (payload.size() < TZR_FOOTER_FIXED_PAYLOAD || (payload.size() - TZR_FOOTER_FIXED_PAYLOAD) % 16 != 0) {
    return false;
  }
  const size_t count = (payload.size() - TZR_FOOTER_FIXED_PAYLOAD) / 16;
  ByteReader r(payload.data(), payload.size());
  r.Get(contentSize, 8);
  std::vector<seek_point_t> points(count);
  for (auto& sp : points) {
    uint64_t offset = 0, wc = 0;
    r.Get(offset, 8);
    r.Get(wc, 8);
    sp._offset = static_cast<int64_t>(offset);
    sp._wallClockMillis = static_cast<int64_t>(wc);
  }
  uint64_t tableSize = 0;
  if (!r.Get(tableSize, 4)) {
    return false;
  }
  // The table is handed over only when complete, so after a failure seekPoints is empty, never
  // half filled.
  seekPoints = std::move(points);
  return true;
}

bool DecodeClockSyncPayload(const std::vector<uint8_t>& payload, int64_t& wallClockMillis) {
  if (payload.size() < TZR_CLOCK_SYNC_PAYLOAD_SIZE) {
    return false;
  }
  ByteReader r(payload.data(), payload.size());
  uint64_t seconds = 0, nanos = 0;
  r.Get(seconds, 4);
  r.Get(nanos, 4);
  wallClockMillis = static_cast<int64_t>(seconds * 1000 + nanos / 1000000);
  return true;
}

// Undoes DecodeClockSyncPayload for whole milliseconds: 1500 becomes 1 and 500000000. The time
// must not be negative, as the remainder would then be negative too and wrap in the cast.
std::vector<uint8_t> EncodeClockSyncPayload(int64_t wallClockMillis) {
  std::vector<uint8_t> out(TZR_CLOCK_SYNC_PAYLOAD_SIZE);
  ByteWriter w(out.data(), out.size());
  w.Put(static_cast<uint64_t>(wallClockMillis / 1000), 4);
  w.Put(static_cast<uint64_t>(wallClockMillis % 1000) * 1000000, 4);
  return out;
}

// result is built apart and assigned last, so in and out may be the same object, as in
// FitRecordSize. A missing time becomes DTS -1, and a zero rate on either side also sets cts to
// 0xFFFFFFFF. CTS is rounded to nearest: 3003 at 90000 Hz becomes 33 at 1000 Hz.
void RescaleStamp(const dts_cts_t& in, dts_cts_t& out, uint32_t clockRate) {
  const uint32_t q = in.dts.clockRate;
  dts_cts_t result;
  if (clockRate == 0 || q == 0 || in.dts.value < 0) {
    result.dts.value = -1;
  } else if (clockRate == q) {
    result.dts.value = in.dts.value;
  } else {
    result.dts.value = kwel::media::RescaleTimestamp(in.dts.value, q, clockRate);
  }
  if (clockRate == 0 || q == 0) {
    result.cts = 0xFFFFFFFFu;
  } else if (clockRate == q) {
    result.cts = in.cts;
  } else {
    result.cts = static_cast<uint32_t>((static_cast<uint64_t>(in.cts) * clockRate + q / 2) / q);
  }
  result.dts.clockRate = clockRate;
  out = result;
}

// Looks for timestamps that make the record exactly targetSize bytes long with the same payload.
// The DTS, CTS and explicit clock fields come and go with their values, so the search changes the
// values and measures again with RecordSize. If it gives up, the result is false and out is
// untouched.
bool FitRecordSize(const record_header_t& in, record_header_t& out, int64_t targetSize, uint64_t payloadLength) {
  if (in.tid == TZR_TID_SKIP) {
    return false;
  }
  record_header_t h = in;
  // Every step moves the size by 4 bytes or leaves it; the bound only guards
  // against a step that changes nothing.
  for (int guard = 0; guard < 64; ++guard) {
    const int64_t s = RecordSize(h, payloadLength);
    if (s == targetSize) {
      out = h;
      return true;
    }
    dts_cts_t& ts = h.timestamps;
    if (s > targetSize) {
      // Adding the CTS to the DTS keeps the presentation time and saves the CTS field, at the
      // price of a later decoding time.
      if (ts.cts != 0) {
        ts.dts.value += ts.cts;
        ts.cts = 0;
        continue;
      }
      const uint8_t code = ts.dts.value < 0 ? ClockCodeFor(0) : ClockCodeFor(ts.dts.clockRate);
      if (ts.dts.value < 0 || ts.dts.clockRate == 0 || code == 2) {
        return false;
      }
      // An explicit rate goes to 1000, which has a code and saves the rate field. Otherwise the
      // next coarser rate shrinks the DTS until 32 bits hold it: 4294967296 at 90000 Hz is about
      // 2.29 billion at 48000 Hz. Code 2 is the coarsest, so the search ends there.
      const uint32_t rate = code == TZR_CLOCK_CODE_EXPLICIT ? 1000 : TzrClockRateFromCode(code - 1);
      RescaleStamp(ts, ts, rate);
    } else {
      if (ts.dts.value < 0 || ts.dts.clockRate == 0) {
        ts = dts_cts_t{{0, 1000}, 0};
        continue;
      }
      if (ts.cts != 0) {
        const uint8_t code = ClockCodeFor(ts.dts.clockRate);
        if (code == TZR_CLOCK_CODE_EXPLICIT) {
          return false;
        }
        // A finer rate enlarges the DTS until it needs 64 bits. Past code 14 the table has no
        // finer entry, so 1000001000 is used, which no code stands for and which therefore brings
        // in the explicit rate field.
        const uint32_t rate = code == 14 ? ts.dts.clockRate + 1000 : TzrClockRateFromCode(code + 1);
        RescaleStamp(ts, ts, rate);
      } else {
        ts.cts = 1;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// TzrIo

TzrIo::~TzrIo() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Takes over fd and closes it on failure, with errno saved first because close may change it.
// Unless prelocked, the file gets a shared lock without waiting, so this fails at once while
// someone else holds it exclusively. The result is the file size.
int64_t TzrIo::Attach(int fd, bool prelocked) {
  prelocked_ = prelocked;
  if (!prelocked && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  size_.store(st.st_size);
  return st.st_size;
}

int64_t TzrIo::Open(const std::string& path, bool prelocked, bool follow_links) {
  if (fd_ >= 0) {
    return -EALREADY;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return -errno;
  }
  if (!follow_links) {
    // Judged on what was opened, before anything is read: a path swapped
    // for a hard link to another file, or for something not a file, is not
    // the file the caller accepted.
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      err = EINVAL;
    } else if (st.st_nlink != 1) {
      err = EMLINK;
    }
    if (err != 0) {
      ::close(fd);
      return -err;
    }
  }
  path_ = path;
  return Attach(fd, prelocked);
}

int64_t TzrIo::CreateExclusive(const std::string& path, mode_t mode) {
  if (fd_ >= 0) {
    return -EALREADY;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return -errno;
  }
  path_ = path;
  return Attach(fd, false);
}

int TzrIo::Close() {
  if (fd_ < 0) {
    return 0;
  }
  const int fd = fd_;
  // Cleared before close, because Linux releases the descriptor even when close reports an error,
  // and closing again could hit a number already reused.
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : -errno;
}

int TzrIo::Sync() {
  if (fd_ < 0) {
    return 0;
  }
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) {
      return -errno;
    }
  }
  return 0;
}

// Turns the shared lock into an exclusive one without waiting, and fails while another open of the
// file holds a lock. With prelocked_ set, flock is left to the caller and only the flag is raised,
// which the writing calls check.
int TzrIo::WriteLock() {
  std::lock_guard<std::mutex> guard(writeMutex_);
  if (prelocked_ || ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    writeLocked_.store(true);
    return 0;
  }
  return -errno;
}

int TzrIo::WriteUnlock() {
  std::lock_guard<std::mutex> guard(writeMutex_);
  // The flag falls first, so that writes are refused before the lock is weakened; if the downgrade
  // fails, it is raised again.
  writeLocked_.store(false);
  if (!prelocked_ && ::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    const int err = errno;
    writeLocked_.store(true);
    return -err;
  }
  return 0;
}

bool TzrIo::IsSameFile(const TzrIo& other) const {
  return IsOpen() && other.IsOpen() && device_ == other.device_ && inode_ == other.inode_;
}

bool TzrIo::Stat(struct stat& out) const { return ::fstat(fd_, &out) == 0; }

bool TzrIo::GetMtime(struct timespec& out) const {
  struct stat st {};
  if (!Stat(st)) {
    return false;
  }
  out = st.st_mtim;
  return true;
}

int TzrIo::AdviseSequential(int64_t offset, int64_t length) {
  if (fd_ < 0) {
    return -EBADF;
  }
  return kwel::abstraction::AdviseSequential(fd_, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

int TzrIo::AdviseRandom(int64_t offset, int64_t length) {
  if (fd_ < 0) {
    return -EBADF;
  }
  return kwel::abstraction::AdviseRandom(fd_, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

int TzrIo::AdviseNormal(int64_t offset, int64_t length) {
  if (fd_ < 0) {
    return -EBADF;
  }
  return kwel::abstraction::AdviseNormal(fd_, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

int TzrIo::DropCacheRange(int64_t offset, int64_t length) {
  if (fd_ < 0) {
    return -EBADF;
  }
  // A negative length would turn into a huge unsigned one in the cast below.
  if (length <= 0) {
    return 0;
  }
  return kwel::abstraction::DropCacheRange(fd_, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

// Returns the offset of the next record. Too few bytes give -ERANGE, a wrong marker or illegal
// flags -EBADMSG, a wrong check byte -EBADF. out.tid is set before those last tests and may thus
// change on failure. Whether the payload lies within the file is not looked at here; ReadPayload
// does that.
int64_t DecodeRecordHeader(const uint8_t* b, size_t available, int64_t offset, record_info_t& out) {
  const ssize_t got = static_cast<ssize_t>(std::min(available, kHeaderReadSize));
  if (got < 12) {
    return -ERANGE;
  }
  out.tid = TzrTidOf(b);
  if ((b[0] & TZR_MARKER_MASK) != TZR_MARKER) {
    return -EBADMSG;
  }
  if (TzrCheckByte(b[0], b[1], b[2]) != b[3]) {
    return -EBADF;
  }
  const uint16_t flags = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // The table knows where the length field sits for every legal combination,
  // continuation records and first records of split payloads included.
  const int lengthOffset = TzrHeaderLength(flags);
  if (lengthOffset < 0) {
    return -EBADMSG;
  }
  if (static_cast<ssize_t>(lengthOffset) + 4 > got) {
    return -ERANGE;
  }
  ByteReader r(b, static_cast<size_t>(got));
  uint64_t skip = 0;
  r.Get(skip, 8);
  out.key = (flags & TZR_FLAG_KEY) != 0;
  uint32_t clockRate = 0;
  int64_t dts = -1;
  uint32_t cts = 0;
  bool hasDts = false;
  if (flags & TZR_FLAG_FIRST) {
    const uint8_t code = flags & TZR_FLAG_CLOCK_CODE_MASK;
    uint64_t v = 0;
    if (code == TZR_CLOCK_CODE_EXPLICIT) {
      r.Get(v, 4);
      clockRate = static_cast<uint32_t>(v);
    } else {
      clockRate = TzrClockRateFromCode(code);
    }
    if (flags & TZR_FLAG_DTS) {
      hasDts = true;
      r.Get(v, (flags & TZR_FLAG_DTS64) ? 8 : 4);
      dts = static_cast<int64_t>(v);
      if (flags & TZR_FLAG_CTS) {
        r.Get(v, 4);
        cts = static_cast<uint32_t>(v);
      }
    }
  }
  if (clockRate != 0 && hasDts) {
    out.timestamps = dts_cts_t{{dts, clockRate}, cts};
  } else {
    out.timestamps = dts_cts_t{{-1, 0}, 0};
  }
  // Read at its own offset rather than after the DTS fields, as the first record of a split
  // payload has its total size in between.
  ByteReader lr(b + lengthOffset, 4);
  uint64_t length = 0;
  lr.Get(length, 4);
  const int64_t headerLength = lengthOffset + 4;
  // Padding to 4 always; the trailer only with its flag.
  const int64_t after = TzrPadding(length) + ((flags & TZR_FLAG_TRAILER) ? 4 : 0);
  out.offset = offset;
  out.size = headerLength + static_cast<int64_t>(length) + after;
  out.headerLength = headerLength;
  out.payloadLength = length;
  return offset + out.size;
}

int64_t TzrIo::ReadRecordHeader(int64_t offset, record_info_t& out) const {
  if (offset < 0) {
    return offset;
  }
  uint8_t b[kHeaderReadSize];
  const ssize_t got = ::pread(fd_, b, sizeof(b), offset);
  if (got < 0) {
    return -errno;
  }
  if (got == 0) {
    return 0;
  }
  return DecodeRecordHeader(b, static_cast<size_t>(got), offset, out);
}

int64_t TzrIo::ReadRecordHeaderSkippingSkips(int64_t offset, record_info_t& out) const {
  int64_t r = ReadRecordHeader(offset, out);
  // A decoded record is never empty, so r grows with each turn and the walk ends at another
  // record, the end of the file or an error.
  while (r > 0 && out.tid == TZR_TID_SKIP) {
    r = ReadRecordHeader(r, out);
  }
  return r;
}

int64_t TzrIo::ReadRecordHeaderOfType(int64_t offset, uint16_t tid, record_info_t& out) const {
  const int64_t r = ReadRecordHeaderSkippingSkips(offset, out);
  if (r > 0 && out.tid != tid) {
    return -EBADMSG;
  }
  return r;
}

// Returns the start of the record that stops at end, not the offset behind it as the forward reads
// do. With end at 1024 and a trailer value of 20 the record starts at 1000.
int64_t TzrIo::ReadPreviousRecordHeader(int64_t end, record_info_t& out) const {
  if (end < 0) {
    return end;
  }
  if (end < 4) {
    return -EINVAL;
  }
  uint8_t b[4];
  const ssize_t got = ::pread(fd_, b, 4, end - 4);
  if (got < 0) {
    return -errno;
  }
  if (got == 0) {
    return 0;
  }
  if (got < 4) {
    return -EIO;
  }
  const int64_t t = (int64_t{b[0]} << 24) | (int64_t{b[1]} << 16) | (int64_t{b[2]} << 8) | b[3];
  if (t < 4 || t > end - 4) {
    return -EBADMSG;
  }
  const int64_t start = end - 4 - t;
  const int64_t r = ReadRecordHeader(start, out);
  return r > 0 ? start : r;
}

int64_t TzrIo::ReadPayload(const record_info_t& info, std::vector<uint8_t>& out) const {
  const int64_t start = info.offset + info.headerLength;
  // The subtraction comes first because start plus a damaged length could overflow. Both tests
  // precede resize, so a length beyond the file never leads to an allocation.
  if (start < 0 || info.payloadLength > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - start) ||
      start + static_cast<int64_t>(info.payloadLength) > Size()) {
    return -EBADMSG;
  }
  out.resize(info.payloadLength);
  if (info.payloadLength == 0) {
    return 0;
  }
  const ssize_t got = ::pread(fd_, out.data(), out.size(), start);
  if (got < 0) {
    return -errno;
  }
  if (static_cast<uint64_t>(got) < info.payloadLength) {
    return -EIO;
  }
  return static_cast<int64_t>(info.payloadLength);
}

int64_t TzrIo::ReadRecord(int64_t offset, record_info_t& info, std::vector<uint8_t>& payload) const {
  const int64_t next = ReadRecordHeader(offset, info);
  if (next <= 0) {
    return next;
  }
  const int64_t r = ReadPayload(info, payload);
  return r < 0 ? r : next;
}

int64_t TzrIo::ReadAt(int64_t offset, int64_t length, void* buffer) const {
  if (offset < 0 || length == 0) {
    return offset;
  }
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  // pread may return less than asked, so the loop goes on from there; an end of file before length
  // is -EIO, not a short result.
  while (done < length) {
    const ssize_t got = ::pread(fd_, p + done, static_cast<size_t>(length - done), offset + done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    if (got == 0) {
      return -EIO;
    }
    done += got;
  }
  return offset + length;
}

void TzrIo::RaiseSize(int64_t end) {
  int64_t current = size_.load();
  // A failed exchange reloads current, and the loop ends as soon as another thread has stored an
  // equal or larger size, so the size never falls here.
  while (end > current && !size_.compare_exchange_weak(current, end)) {
  }
}

int64_t TzrIo::WriteAt(int64_t offset, int64_t length, const void* bytes) {
  if (offset < 0 || length == 0) {
    return offset;
  }
  if (!writeLocked_.load()) {
    return -ENOLCK;
  }
  if (patching_) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // The bytes are copied, so the caller's buffer may go after the call. The returned offset
    // looks like that of a real write, but size_ is not raised, and a range beyond the file is
    // refused only by CommitPatch.
    patch_.emplace_back(offset, std::vector<uint8_t>(p, p + length));
    return offset + length;
  }
  int64_t done = 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (done < length) {
    const ssize_t w = ::pwrite(fd_, p + done, static_cast<size_t>(length - done), offset + done);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    if (w == 0) {
      return -EIO;
    }
    done += w;
  }
  RaiseSize(offset + length);
  return offset + length;
}

int64_t TzrIo::WriteRecord(int64_t offset, const record_header_t& header, uint64_t payloadLength,
                           const void* payload) {
  if (offset < 0) {
    return offset;
  }
  if (!writeLocked_.load()) {
    return -ENOLCK;
  }
  uint8_t head[32];
  uint8_t tail[8];
  const int64_t h = EncodeRecordHeader(sizeof(head), head, header, payloadLength);
  if (h < 0) {
    return h;
  }
  const int64_t t = EncodeTrailer(sizeof(tail), tail, static_cast<uint64_t>(h) + payloadLength);
  if (t < 0) {
    return t;
  }
  struct iovec parts[3] = {{head, static_cast<size_t>(h)},
                           {const_cast<void*>(payload), static_cast<size_t>(payloadLength)},
                           {tail, static_cast<size_t>(t)}};
  const int64_t total = h + static_cast<int64_t>(payloadLength) + t;
  if (patching_) {
    std::vector<uint8_t> record;
    record.reserve(static_cast<size_t>(total));
    for (const auto& part : parts) {
      const auto* p = static_cast<const uint8_t*>(part.iov_base);
      record.insert(record.end(), p, p + part.iov_len);
    }
    patch_.emplace_back(offset, std::move(record));
    return offset + total;
  }
  // One gathered call puts out header, payload and trailer together. A short write is reported as
  // -EIO rather than continued, and size_ then stays as it was.
  const ssize_t w = ::pwritev(fd_, parts, 3, offset);
  if (w < 0) {
    return -errno;
  }
  if (w < total) {
    return -EIO;
  }
  RaiseSize(offset + total);
  return offset + total;
}

int64_t TzrIo::WriteOneSkip(int64_t offset, int64_t size) {
  std::vector<uint8_t> header, trailer;
  const int64_t r = BuildSkipRecord(header, trailer, size);
  if (r < 0) {
    return r;
  }
  // The payload between header and trailer is left as the file holds it.
  int64_t w = WriteAt(offset, static_cast<int64_t>(header.size()), header.data());
  if (w < 0) {
    return w;
  }
  w = WriteAt(offset + size - 4, 4, trailer.data());
  if (w < 0) {
    return w;
  }
  return offset + size;
}

int64_t TzrIo::WriteSkip(int64_t offset, int64_t size) {
  if (size < MinSkipRecordSize()) {
    return -EINVAL;
  }
  if (!writeLocked_.load()) {
    return -ENOLCK;
  }
  // The header's length field has 32 bits, so a larger range is laid out as several skip records
  // in a row.
  if (size < kFourGiB) {
    return WriteOneSkip(offset, size);
  }
  int64_t at = offset, remaining = size;
  while (remaining > 0) {
    int64_t piece = remaining;
    if (remaining > kSkipPiece) {
      // A last piece under 16 bytes could not be a record. At 4 GiB + 8 the first piece takes 2
      // GiB, the second 2 GiB - 16, and 24 bytes remain for the third.
      piece = remaining - kSkipPiece < 16 ? kSkipPiece - 16 : kSkipPiece;
    }
    const int64_t r = WriteOneSkip(at, piece);
    if (r < 0) {
      return r;
    }
    at += piece;
    remaining -= piece;
  }
  return at;
}

// Returns end once the gap is covered. A gap of 1 to 15 bytes is too small for a skip record and
// fails in WriteSkip with -EINVAL.
int64_t TzrIo::FillSkip(int64_t start, int64_t end) {
  if (end < start) {
    return -EINVAL;
  }
  if (end == start) {
    return end;
  }
  return WriteSkip(start, end - start);
}

int64_t TzrIo::MoveWithin(int64_t destination, bounds_t source) {
  if (destination < 0) {
    return destination;
  }
  if (source.offset < 0) {
    return -EINVAL;
  }
  if (source.size == 0) {
    return destination;
  }
  if (!writeLocked_.load()) {
    return -ENOLCK;
  }
  // The copy goes straight to the file and would overtake queued writes.
  if (patching_) {
    return -EINVAL;
  }
  // Copying upwards over an overlapping range would read bytes it already
  // overwrote.
  if (destination > source.offset && destination < source.offset + source.size) {
    return -EINVAL;
  }
  const int64_t distance = destination > source.offset ? destination - source.offset : source.offset - destination;
  if (distance == 0) {
    return -EIO;
  }
  // distance bounds each step so that its two ranges never overlap: 300 bytes from 1000 to 900
  // move in steps of at most 100, and each overwrites only bytes already moved or below the
  // source.
  const int64_t r = CopyFdRange(fd_, source.offset, fd_, destination, source.size, distance);
  if (r < 0) {
    return r;
  }
  RaiseSize(destination + r);
  return destination + r;
}

int64_t TzrIo::CopyFrom(int64_t destination, const TzrIo& source, bounds_t range) {
  if (destination < 0) {
    return destination;
  }
  if (!source.IsOpen()) {
    return -EINVAL;
  }
  if (!writeLocked_.load()) {
    return -ENOLCK;
  }
  if (patching_) {
    return -EINVAL;
  }
  // Two TzrIo objects may have the same file open, and MoveWithin is the one that deals with
  // overlap.
  if (IsSameFile(source)) {
    return MoveWithin(destination, range);
  }
  if (range.offset < 0 || range.size < 0) {
    return -EINVAL;
  }
  if (range.size == 0) {
    return destination;
  }
  const int64_t r = CopyFdRange(source.fd_, range.offset, fd_, destination, range.size, range.size);
  if (r < 0) {
    return r;
  }
  RaiseSize(destination + r);
  return destination + r;
}

void TzrIo::BeginPatch() {
  patch_.clear();
  patching_ = true;
}

void TzrIo::AbortPatch() {
  patch_.clear();
  patching_ = false;
}

int TzrIo::CommitPatch() {
  if (!patching_) {
    return 0;
  }
  patching_ = false;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> pieces;
  // The queue is emptied before anything can fail, so after an error the patch is gone and has to
  // be built again from BeginPatch.
  pieces.swap(patch_);
  if (pieces.empty()) {
    return 0;
  }
  if (!writeLocked_.load()) {
    return -ENOLCK;
  }
  struct stat st {};
  if (!Stat(st)) {
    return -errno;
  }
  int64_t low = pieces.front().first, high = 0;
  for (const auto& [offset, bytes] : pieces) {
    low = std::min(low, offset);
    high = std::max(high, offset + static_cast<int64_t>(bytes.size()));
  }
  // A mapping cannot extend the file.
  if (high > st.st_size) {
    return -EINVAL;
  }
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  // mmap takes only page-aligned offsets: with 4096-byte pages a low of 5000 gives base 4096, and
  // that piece lands 904 bytes into the mapping.
  const int64_t base = low / page * page;
  const size_t length = static_cast<size_t>(high - base);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, base);
  if (mapping == MAP_FAILED) {
    return -errno;
  }
  auto* bytesAt = static_cast<uint8_t*>(mapping);
  // Every page a piece lands on is faulted in writable first (a byte stored
  // with its own value), so that the copies below run as plain stores.
  for (const auto& [offset, bytes] : pieces) {
    // Starting at the page boundary catches a piece that crosses into another page: 4000 bytes at
    // 904 touch the pages at 0 and 4096.
    for (int64_t at = (offset - base) / page * page; at < offset - base + static_cast<int64_t>(bytes.size());
         at += page) {
      volatile uint8_t* touch = bytesAt + at;
      *touch = *touch;
    }
  }
  // Copied in the order queued, so where pieces overlap the later one wins. The stores land in the
  // page cache; it takes Sync to wait for the disk.
  for (const auto& [offset, bytes] : pieces) {
    std::memcpy(bytesAt + (offset - base), bytes.data(), bytes.size());
  }
  ::munmap(mapping, length);
  return 0;
}

}  // namespace kwel::mediaformats::internal
