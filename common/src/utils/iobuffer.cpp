/*
 * Queues bytes in one heap block, where the unread part lies between consumed_ and published_ and
 * new bytes go in at published_. The ReadFrom methods take bytes from memory, descriptors, files
 * or a BIO: they get room from EnsureSize, copy, and then advance published_. WriteToTCPFd,
 * WriteToStdio and Ignore take bytes from the front through Consume. EnsureSize may shift or
 * replace the block, so a pointer into the buffer holds only until the next call that adds bytes.
 * sendLimit_ caps what WriteToTCPFd sends, with -1 for no cap.
 */
#include "common/iobuffer.h"

#include <openssl/bio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/file.h"
#include "common/logger.h"
#include "common/textutils.h"

#define IOBUFFER_LOG(level, ...) Logger::Log((level), "", 0, __func__, __VA_ARGS__)

namespace {

// Larger than any UDP datagram, since recvfrom drops the part of a datagram that does not fit.
constexpr uint32_t kUdpRoom = 0x10000;
constexpr int32_t kErrorConnectionReset = 104;

// Takes bytes from the low end of value and pushes them into out from the right, so the first one
// taken ends up highest: for the 16-bit 0x1234, out is 0x34 and then 0x3412.
template <typename T>
T Swapped(T value) {
  T out = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    out = static_cast<T>((out << 8) | ((value >> (8 * i)) & 0xFF));
  }
  return out;
}

}  // namespace

IOBuffer::IOBuffer() = default;

IOBuffer::~IOBuffer() { delete[] storage_; }

// Must come before any call that allocates: a buffer with storage or a nonzero offset ends the
// process here.
bool IOBuffer::Initialize(uint32_t n) {
  if (storage_ != nullptr || size_ != 0 || published_ != 0 || consumed_ != 0) {
    IOBUFFER_LOG(0, "This buffer was used before. Please initialize it before using");
    std::abort();
  }
  return EnsureSize(n);
}

// Makes room for n bytes after published_ by the cheapest means that works: the free tail, a move
// of the unread bytes to the front, or a new block. Unread bytes keep their order but may change
// address. When it returns false, nothing has changed.
bool IOBuffer::EnsureSize(uint32_t n) {
  if (n > kMaxSize) {
    IOBUFFER_LOG(1, "IOBuffer::EnsureSize rejecting oversized request: expected=%u (max=%u)", n, kMaxSize);
    return false;
  }
  const uint32_t unread = published_ - consumed_;
  if (static_cast<uint64_t>(unread) + n > kMaxSize) {
    IOBUFFER_LOG(1, "IOBuffer::EnsureSize rejecting: OUTSTANDING=%u + expected=%u exceeds cap=%u", unread, n,
                 kMaxSize);
    return false;
  }
  if (size_ - published_ >= n) return true;
  // Counts the free space at both ends. With size_ 1000, consumed_ 600 and published_ 900, the
  // tail has 100 bytes; a request for 500 moves the 300 unread bytes to the front, which leaves
  // 700 free.
  if (static_cast<uint64_t>(consumed_) + size_ - published_ >= n) {
    // Only a non-overlapping move: otherwise growing is as cheap.
    if (consumed_ >= unread) {
      if (unread != 0) std::memcpy(storage_, storage_ + consumed_, unread);
      published_ = unread;
      consumed_ = 0;
    }
    if (size_ - published_ >= n) return true;
  }
  // Growing by 30 percent keeps a run of small appends from reallocating each time. With size_
  // 1000, 900 unread and n 200, the need is 1100 and the grown size 1300, so 1300 is used unless
  // minimumChunk_ is larger. The final cap cannot cut into the request, because unread + n was
  // checked above.
  uint32_t newSize = unread + n;
  const auto grown = static_cast<uint64_t>(1.3 * static_cast<double>(size_));
  if (newSize < grown) newSize = static_cast<uint32_t>(grown);
  if (newSize < minimumChunk_) newSize = minimumChunk_;
  if (newSize > kMaxSize) newSize = kMaxSize;
  auto* bigger = new uint8_t[newSize];
  if (unread != 0) std::memcpy(bigger, storage_ + consumed_, unread);
  delete[] storage_;
  storage_ = bigger;
  size_ = newSize;
  published_ = unread;
  consumed_ = 0;
  return true;
}

// bytes must not point into this buffer's own storage, because EnsureSize may move or free that
// block before the copy.
bool IOBuffer::ReadFromBytes(const void* bytes, uint32_t length) {
  if (length == 0) return true;
  if (bytes == nullptr || length > UINT32_MAX - published_) return false;
  if (!EnsureSize(length)) return false;
  std::memcpy(storage_ + published_, bytes, length);
  published_ += length;
  return true;
}

bool IOBuffer::ReadFromInputBuffer(const IOBuffer& other, uint32_t length) {
  if (length > other.GetAvailableBytesCount()) return false;
  if (&other == this) {
    // Growing may move the bytes being copied: take a copy first.
    const std::string copy(reinterpret_cast<const char*>(GetPointer()), length);
    return ReadFromBytes(copy.data(), length);
  }
  return ReadFromBytes(other.GetPointer(), length);
}

bool IOBuffer::ReadFromBufferRange(const IOBuffer& other, uint32_t offset, uint32_t n) {
  const uint32_t available = other.GetAvailableBytesCount();
  // offset counts from the first unread byte. Comparing n with available - offset avoids a sum
  // that could wrap: with 10 bytes available, offset 4 allows n up to 6.
  if (offset > available || n > available - offset) return false;
  if (n == 0) return true;
  if (&other == this) {
    const std::string copy(reinterpret_cast<const char*>(GetPointer() + offset), n);
    return ReadFromBytes(copy.data(), n);
  }
  return ReadFromBytes(other.GetPointer() + offset, n);
}

bool IOBuffer::ReadFromInputBufferWithIgnore(IOBuffer& other) {
  if (&other == this) return true;
  // An empty destination trades blocks with other instead of copying. A send limit on either side
  // rules this out, because the limits are not swapped and would then apply to the wrong bytes.
  if (sendLimit_ == -1 && other.sendLimit_ == -1 && GetAvailableBytesCount() == 0) {
    std::swap(storage_, other.storage_);
    std::swap(size_, other.size_);
    std::swap(published_, other.published_);
    std::swap(consumed_, other.consumed_);
    other.Recycle();
    return true;
  }
  uint32_t n = other.GetAvailableBytesCount();
  // A send limit on other also bounds what leaves it here: 100 unread bytes with a limit of 40
  // move 40, and Ignore then lowers the limit to 0.
  if (other.sendLimit_ >= 0 && static_cast<uint32_t>(other.sendLimit_) < n) n = static_cast<uint32_t>(other.sendLimit_);
  if (!ReadFromInputBuffer(other, n)) {
    IOBUFFER_LOG(1, "Unable to copy data");
    return false;
  }
  if (!other.Ignore(n)) {
    IOBUFFER_LOG(1, "Unable to ignore data");
    return false;
  }
  return true;
}

bool IOBuffer::ReadFromRepeat(uint8_t byte, uint32_t count) {
  if (count == 0) return true;
  if (count > UINT32_MAX - published_ || !EnsureSize(count)) return false;
  std::memset(storage_ + published_, byte, count);
  published_ += count;
  return true;
}

bool IOBuffer::ReadFromString(const std::string& text) {
  if (text.size() > UINT32_MAX) return false;
  return ReadFromBytes(text.data(), static_cast<uint32_t>(text.size()));
}

bool IOBuffer::ReadFromUI8(uint8_t value) { return ReadFromBytes(&value, 1); }

// Stored in the host's byte order unless swap is set; on a little-endian host, swap gives network
// order.
bool IOBuffer::ReadFromUI16(uint16_t value, bool swap) {
  if (swap) value = Swapped(value);
  return ReadFromBytes(&value, sizeof(value));
}

bool IOBuffer::ReadFromUI32(uint32_t value, bool swap) {
  if (swap) value = Swapped(value);
  return ReadFromBytes(&value, sizeof(value));
}

bool IOBuffer::ReadFromUI64(uint64_t value, bool swap) {
  if (swap) value = Swapped(value);
  return ReadFromBytes(&value, sizeof(value));
}

// Does one read of up to n bytes. True with count 0 means that nothing was ready (EAGAIN) and the
// caller can try again. End of file gives false with the connection reset error, as do the sizes 0
// and 0xFFFFFFFF.
bool IOBuffer::ReadFromFd(int fd, uint32_t n, int32_t& count, int32_t& error) {
  count = 0;
  error = 0;
  if (n == 0 || n == 0xFFFFFFFF) {
    error = kErrorConnectionReset;
    return false;
  }
  if (!EnsureSize(n)) {
    error = ENOMEM;
    return false;
  }
  const ssize_t got = ::read(fd, storage_ + published_, n);
  if (got < 0) {
    const int err = errno;
    if (err == EAGAIN) return true;
    error = err;
    return false;
  }
  if (got == 0) {
    error = kErrorConnectionReset;
    return false;
  }
  count = static_cast<int32_t>(got);
  published_ += static_cast<uint32_t>(got);
  return true;
}

// Gives no error code: end of file, an empty non-blocking descriptor and a real failure all return
// false with count 0.
bool IOBuffer::ReadFromFdOnce(int fd, uint32_t n, int32_t& count) {
  count = 0;
  if (n == 0 || !EnsureSize(n)) return false;
  const ssize_t got = ::read(fd, storage_ + published_, n);
  if (got <= 0) return false;
  count = static_cast<int32_t>(got);
  published_ += static_cast<uint32_t>(got);
  return true;
}

bool IOBuffer::ReadFromTCPFd(int fd, uint32_t n, int32_t& count, int32_t& error) {
  count = 0;
  error = 0;
  if (n == 0) {
    error = kErrorConnectionReset;
    return false;
  }
  if (!EnsureSize(n)) {
    error = ENOMEM;
    return false;
  }
  const ssize_t got = ::recv(fd, storage_ + published_, n, MSG_NOSIGNAL);
  if (got < 0) {
    error = errno;
    // Not connected yet or no data yet counts as success with count 0, though error keeps the
    // code.
    return error == EINPROGRESS || error == EAGAIN;
  }
  if (got == 0) {
    error = kErrorConnectionReset;
    return false;
  }
  count = static_cast<int32_t>(got);
  published_ += static_cast<uint32_t>(got);
  return true;
}

// Takes at most one datagram. When none is waiting it returns true with count 0 and peer holds no
// sender, so check count before using peer.
bool IOBuffer::ReadFromUDPFd(int fd, int32_t& count, sockaddr_storage& peer) {
  count = 0;
  if (!EnsureSize(kUdpRoom)) return false;
  socklen_t peerLength = sizeof(peer);
  const ssize_t got = ::recvfrom(fd, storage_ + published_, kUdpRoom, 0, reinterpret_cast<sockaddr*>(&peer),
                                 &peerLength);
  if (got < 0) {
    const int err = errno;
    if (err == EINPROGRESS || err == EAGAIN) return true;
    IOBUFFER_LOG(1, "Unable to read data from UDP socket. Error was: %d", err);
    return false;
  }
  count = static_cast<int32_t>(got);
  published_ += static_cast<uint32_t>(got);
  return true;
}

bool IOBuffer::ReadFromFile(File& file, uint32_t n) {
  if (n == 0) return true;
  if (n > UINT32_MAX - published_ || !EnsureSize(n)) return false;
  // published_ moves after the whole read succeeds, so a failed read leaves no partial data
  // visible.
  if (!file.ReadBuffer(storage_ + published_, n)) return false;
  published_ += n;
  return true;
}

bool IOBuffer::ReadFromBIO(bio_st* bio) {
  if (bio == nullptr) return true;
  const int pending = BIO_pending(bio);
  if (pending < 0) {
    IOBUFFER_LOG(1, "BIO_pending failed");
    return false;
  }
  if (pending == 0) return true;
  const auto n = static_cast<uint32_t>(pending);
  if (n > UINT32_MAX - published_ || !EnsureSize(n)) return false;
  const int got = BIO_read(bio, storage_ + published_, pending);
  if (got < 0) {
    IOBUFFER_LOG(1, "BIO_read failed");
    return false;
  }
  published_ += static_cast<uint32_t>(got);
  return true;
}

void IOBuffer::Recycle() {
  if (consumed_ == published_) {
    consumed_ = 0;
    published_ = 0;
  }
}

// Does not check n. A caller must pass no more than the unread count, or consumed_ would pass
// published_ and their unsigned difference would wrap.
void IOBuffer::Consume(uint32_t n) {
  consumed_ += n;
  Recycle();
}

bool IOBuffer::Ignore(uint32_t n) {
  // Consuming past the published end would expose bytes never written.
  const uint32_t unread = GetAvailableBytesCount();
  if (n > unread) n = unread;
  Consume(n);
  // The limit shrinks with the skipped bytes but stops at 0, so it cannot turn into the -1 that
  // means unlimited: from 10, skipping 4 leaves 6 and skipping 15 leaves 0.
  if (sendLimit_ >= 0) sendLimit_ = static_cast<uint32_t>(sendLimit_) > n ? sendLimit_ - static_cast<int32_t>(n) : 0;
  return true;
}

bool IOBuffer::IgnoreAll() {
  consumed_ = published_;
  sendLimit_ = -1;
  Recycle();
  return true;
}

// Offers the smallest of the unread count, the send limit and maximum: 500 unread, a limit of 300
// and a maximum of 1000 give 300. After a short send the remainder stays queued for the next call.
bool IOBuffer::WriteToTCPFd(int fd, uint32_t maximum, int32_t& count, int32_t& error) {
  count = 0;
  error = 0;
  uint32_t chunk = GetAvailableBytesCount();
  if (sendLimit_ >= 0 && static_cast<uint32_t>(sendLimit_) < chunk) chunk = static_cast<uint32_t>(sendLimit_);
  if (maximum < chunk) chunk = maximum;
  if (chunk == 0) return true;
  const ssize_t sent = ::send(fd, GetPointer(), chunk, MSG_NOSIGNAL);
  if (sent < 0) {
    error = errno;
    if (error == EINPROGRESS || error == EAGAIN) return true;
    IOBUFFER_LOG(1,
                 "Unable to send %u bytes of data data. Size advertised by network layer was %u. Permanent error "
                 "(%d): %s",
                 chunk, maximum, error, strerror(error));
    // The observer hears 0 for a permanent failure; a retryable one has already returned without
    // telling it.
    if (observer_ != nullptr) observer_->OnBytesSent(0);
    return false;
  }
  count = static_cast<int32_t>(sent);
  Consume(static_cast<uint32_t>(sent));
  if (sendLimit_ >= 0) sendLimit_ -= static_cast<int32_t>(sent);
  if (observer_ != nullptr) observer_->OnBytesSent(static_cast<uint32_t>(sent));
  return true;
}

bool IOBuffer::WriteToStdio(int fd, uint32_t maximum, int32_t& count) {
  count = 0;
  const uint32_t unread = GetAvailableBytesCount();
  if (unread == 0) return true;
  const ssize_t written = ::write(fd, GetPointer(), unread);
  if (written < 0) {
    const int err = errno;
    IOBUFFER_LOG(1,
                 "Unable to send %u bytes of data data. Size advertised by network layer was %u. Permanent error: "
                 "(%d) %s",
                 unread, maximum, err, strerror(err));
    if (observer_ != nullptr) observer_->OnBytesSent(0);
    return false;
  }
  count = static_cast<int32_t>(written);
  Consume(static_cast<uint32_t>(written));
  if (observer_ != nullptr) observer_->OnBytesSent(static_cast<uint32_t>(written));
  return true;
}

std::string IOBuffer::ToString(uint32_t start, uint32_t limit) const {
  std::string out = formatString("Size: %u\nPublished: %u\nConsumed: %u\n", size_, published_, consumed_);
  out += sendLimit_ < 0 ? std::string("Send limit: unlimited\n") : formatString("Send limit: %d\n", sendLimit_);
  out += formatString("Address: %p\n", static_cast<const void*>(storage_));
  if (limit != 0) out += formatString("Limited to %u bytes\n", limit);
  uint32_t end = published_;
  // start counts from the beginning of the block, not from consumed_. With published_ 100, start
  // 16 and limit 8, end is 24, which prints one row of 8 bytes padded with blanks.
  if (limit != 0 && start < end && limit < end - start) end = start + limit;
  for (uint32_t line = start; line < end; line += 16) {
    std::string hex;
    std::string text;
    for (uint32_t i = 0; i < 16; ++i) {
      if (i == 8) hex += ' ';
      if (line + i < end) {
        const uint8_t b = storage_[line + i];
        hex += formatString("%02hhx ", b);
        text += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
      } else {
        hex += "   ";
        text += ' ';
      }
    }
    out += formatString("%08u  ", line) + hex + " " + text + "\n";
  }
  return out;
}

std::string IOBuffer::HexDump(const void* bytes, uint32_t length) {
  IOBuffer buffer;
  buffer.ReadFromBytes(bytes, length);
  return buffer.ToString(0, 0);
}
