/*
 * Works on raw file descriptors: allocates files, zeroes and copies ranges, and advises the kernel
 * about the page cache. Where fallocate answers EOPNOTSUPP, real zeros are written in 4 MiB pieces
 * instead. Both range copies go through PrepareCopy, which settles the length and places the
 * destination's file position; the data then goes out at that position, so nobody else may move it
 * during a copy. The two allocators return an open descriptor that the caller must close, and
 * WriteAll reports failure as -1 with errno set.
 */
#include "kwel_abstraction/fastfileoperations.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::abstraction {
namespace {

constexpr uint64_t kChunk = 0x400000;  // 4 MiB pieces for the writing and copying fallbacks

// Set at start, cleared when the warning is written: each warning once per process.
std::atomic<bool> g_zero_range_warning{true};
std::atomic<bool> g_allocate_warning{true};

// Lets unique_ptr hand a source back through DataSource::Release instead of delete, also on early
// returns.
struct DataSourceReleaser {
  void operator()(DataSource* source) const { DataSource::Release(source); }
};
using OwnedSource = std::unique_ptr<DataSource, DataSourceReleaser>;

// A 4 MiB zero-filled buffer in an owned memory source; null when it cannot
// be had.
const uint8_t* ZeroBuffer(OwnedSource& holder) {
  // The zeros belong to the source in holder, so holder must outlive every use of the returned
  // pointer.
  holder.reset(DataSource::CreateMemory(static_cast<int64_t>(kChunk)));
  if (!holder) {
    return nullptr;
  }
  int32_t error = 0;
  return holder->PeekBuffer(nullptr, 0, kChunk, error);
}

int32_t AdviseRange(int fd, uint64_t offset, uint64_t length, int advice) {
  if (fd < 0) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  // posix_fadvise returns the error number and leaves errno alone, hence rc is what gets reported.
  // It takes a length of 0 as everything from offset to the end of the file.
  const int rc = ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
  return rc == 0 ? 0 : KWEL_MAKE_ERRNO_ERROR(rc);
}

int32_t AdviseWholeFile(int fd, int advice) {
  const int rc = ::posix_fadvise(fd, 0, 0, advice);
  return rc == 0 ? 0 : KWEL_MAKE_ERRNO_ERROR(rc);
}

// Writes zeros over [offset, offset + length) where the file system has no
// zero-range operation.
int32_t WriteZeros(int fd, int64_t offset, int64_t length) {
  OwnedSource holder;
  const uint8_t* zeros = ZeroBuffer(holder);
  if (zeros == nullptr) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  while (length > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), kChunk));
    // pwrite leaves the file position alone and may write less than asked. Offset and length move
    // by n, so the next round continues there; 10 MiB normally goes out as 4, 4 and 2.
    const ssize_t n = ::pwrite(fd, zeros, piece, offset);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same piece is tried again.
      if (errno == EINTR) {
        continue;
      }
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
    if (n == 0) {
      return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_SHORT_WRITE);
    }
    offset += n;
    length -= n;
  }
  return 0;
}

// Common front of the two range copies: validates the source range and
// places the destination. Returns 0 and the length to copy, or a result code.
int32_t PrepareCopy(int dst, int64_t dstOffset, int src, int64_t srcOffset, int64_t& length) {
  if (srcOffset < 0) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_FILE_OFFSET);
  }
  // A negative length means up to the end of the source: 1000 bytes with srcOffset 300 give 700.
  // The seek moves the source's position, which the copies do not use, as they read at explicit
  // offsets.
  if (length < 0) {
    const off_t end = ::lseek(src, 0, SEEK_END);
    if (end < 0) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
    if (end < srcOffset) {
      return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_FILE_OFFSET);
    }
    length = end - srcOffset;
  }
  if (length == 0) {
    return 0;
  }
  // A negative dstOffset keeps the destination's current position. A zero length has returned
  // before this, so an empty copy moves nothing in the destination.
  if (dstOffset >= 0) {
    const off_t pos = ::lseek(dst, dstOffset, SEEK_SET);
    if (pos < 0) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
    if (pos != dstOffset) {
      return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_FILE_OFFSET);
    }
  }
  return 0;
}

}  // namespace

// Existing content is lost at open through O_TRUNC, even if the allocation then fails. On success
// the file has the full size, reads as zeros and is positioned at 0.
int FastAllocateFile(const std::string& path, uint64_t size, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "FastAllocateFile" << " FAILED! Failed to open file: " << path << " error: " << err
                              << " " << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) {
    return fd;
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // Only missing support leads to the fallback; a full disk, for instance, is reported at once
  // instead of being filled with zeros first.
  if (err != EOPNOTSUPP) {
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  // exchange returns true to a single caller, so the warning appears once even when threads get
  // here together.
  if (g_allocate_warning.exchange(false)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "fallocate not supported on the target file system: " << path;
  }
  return AllocateFileByWriting(path, size, mode);
}

int AllocateFileByWriting(const std::string& path, uint64_t size, mode_t mode) {
  // The signed view rejects 0 and also sizes of 2^63 and above, which a file offset cannot hold.
  if (static_cast<int64_t>(size) <= 0) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_FILE_SIZE);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return KWEL_MAKE_ERRNO_ERROR(errno);
  }
  OwnedSource holder;
  const uint8_t* zeros = ZeroBuffer(holder);
  if (zeros == nullptr) {
    ::close(fd);
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  for (uint64_t written = 0; written < size;) {
    const uint64_t piece = std::min(size - written, kChunk);
    // WriteAll finishes the piece or fails, so written can advance by the whole piece.
    if (WriteAll(fd, zeros, piece) < 0) {
      const int err = errno;
      ::close(fd);
      return KWEL_MAKE_ERRNO_ERROR(err);
    }
    written += piece;
  }
  // Writing left the position at the end; rewinding gives the caller the same start as the
  // fallocate path.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    ::close(fd);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  return fd;
}

// Zeroes a range inside the existing file and never extends it. With 1000 bytes and the position
// at 400, offset -1 and length -1 select [400, 1000).
int32_t TryFastZeroFile(int fd, int64_t offset, int64_t length) {
  if (length == 0) {
    return 0;
  }
  if (offset < 0) {
    // The current position has to be read before the seek to the end below, which moves it; the
    // descriptor stays at the end afterwards.
    offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    return KWEL_MAKE_ERRNO_ERROR(errno);
  }
  if (length < 0) {
    length = end - offset;
    if (length < 0) {
      return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
    }
  }
  // Comparing with end - offset avoids the overflow that offset + length could cause; testing
  // offset first keeps the difference from being negative.
  if (offset > end || length > end - offset) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  if (::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) {
    return 0;
  }
  const int err = errno;
  if (err != EOPNOTSUPP) {
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  if (g_zero_range_warning.exchange(false)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "fallocate with FALLOC_FL_ZERO_RANGE not supported on the target file system";
  }
  // Callers rely on the range reading back as zeros, so write them.
  return WriteZeros(fd, offset, length);
}

int32_t SendFileRange(int dst, int64_t dstOffset, int src, int64_t srcOffset, int64_t length) {
  const int32_t rc = PrepareCopy(dst, dstOffset, src, srcOffset, length);
  if (rc != 0 || length == 0) {
    return rc;
  }
  // sendfile reads at this variable and advances it, so only length needs updating in the loop.
  // The source's own file position does not change.
  off_t position = srcOffset;
  while (length > 0) {
    // Pieces of at most 1 GiB stay below what one sendfile call can move on Linux, just under 2
    // GiB.
    const size_t piece = static_cast<size_t>(std::min<int64_t>(length, 0x40000000));
    const ssize_t n = ::sendfile(dst, src, &position, piece);
    if (n > 0) {
      length -= n;
    } else if (n == 0) {
      // The source ended before length was reached; without this exit the loop would never finish.
      return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_SHORT_WRITE);
    } else if (errno != EINTR) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
  }
  return 0;
}

int32_t CopyFileRange(int dst, int64_t dstOffset, int src, int64_t srcOffset, int64_t length) {
  if (dst < 0 || src < 0 || srcOffset < 0) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  // fstat rather than seeking, so the source position stays untouched.
  struct stat st {};
  if (::fstat(src, &st) != 0) {
    return KWEL_MAKE_ERRNO_ERROR(errno);
  }
  const int64_t end = st.st_size;
  if (srcOffset > end || (length >= 0 && length > end - srcOffset)) {
    return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  if (length < 0) {
    // Settled here from fstat, so PrepareCopy sees a length that is not negative and skips its own
    // seek on the source.
    length = end - srcOffset;
  }
  const int32_t rc = PrepareCopy(dst, dstOffset, src, srcOffset, length);
  if (rc != 0 || length == 0) {
    return rc;
  }
  // Small copies allocate only what they need: 10 KiB takes a 10 KiB buffer, while anything above
  // 4 MiB reuses one of 4 MiB.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(kChunk))));
  int64_t position = srcOffset;
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buffer.size())));
    const ssize_t n = ::pread(src, buffer.data(), want, position);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
    if (n == 0) {
      return KWEL_MAKE_ERROR(errors::ABSTRACTION_ERR_SHORT_READ);
    }
    // Writes n bytes, not want, because pread may return fewer; position then moves by the same n.
    if (WriteAll(dst, buffer.data(), static_cast<uint64_t>(n)) < 0) {
      return KWEL_MAKE_ERRNO_ERROR(errno);
    }
    position += n;
    length -= n;
  }
  return 0;
}

// Writes at the descriptor's current position and returns length only when everything went out.
// After -1 some bytes may already be written, and their count is not reported.
int64_t WriteAll(int fd, const void* data, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(length - done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      // write sets no errno when it returns 0, so EIO gives callers that read errno a definite
      // cause.
      errno = EIO;
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(length);
}

int32_t AdviseSequential(int fd, uint64_t offset, uint64_t length) {
  return AdviseRange(fd, offset, length, POSIX_FADV_SEQUENTIAL);
}

int32_t AdviseNormal(int fd, uint64_t offset, uint64_t length) {
  return AdviseRange(fd, offset, length, POSIX_FADV_NORMAL);
}

int32_t AdviseRandom(int fd, uint64_t offset, uint64_t length) {
  return AdviseRange(fd, offset, length, POSIX_FADV_RANDOM);
}

int32_t DropCacheRange(int fd, uint64_t offset, uint64_t length) {
  // An empty range must stop here, since posix_fadvise would take length 0 as the whole rest of
  // the file and drop its cache.
  if (length == 0) {
    return 0;
  }
  return AdviseRange(fd, offset, length, POSIX_FADV_DONTNEED);
}

int32_t DropFileCache(int fd) {
  // Linux drops only clean pages, so freshly written data stays cached until it has been synced.
  const int32_t rc = AdviseWholeFile(fd, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    return rc;
  }
  return AdviseWholeFile(fd, POSIX_FADV_NOREUSE);
}

// The signal is sent to one thread, but the default action of SIGABRT ends the whole process; an
// installed handler runs on that thread. The result is pthread_kill's plain error number, not a
// result code.
int AbortThread(pthread_t thread) { return ::pthread_kill(thread, SIGABRT); }

}  // namespace kwel::abstraction
