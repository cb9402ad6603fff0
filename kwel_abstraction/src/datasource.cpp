/*
 * Implements seekable byte streams over borrowed memory, owned growable memory, one file and a
 * list of files read as one stream. Seek clamps the cursor, ReadBuffer delivers the full length or
 * an error, and the big-endian readers return 0 and record the error when bytes are lacking. The
 * file source reads through one aligned block whose fills grow while reads run forward, and it can
 * lend that memory instead of copying it. Its inner helpers ReadDirect, Fill and Transfer return a
 * negative errno, which their callers turn into library error codes. The list source maps its
 * cursor to a file and delegates to file sources it opens on demand.
 */
#include "kwel_abstraction/datasource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "datasourceinternal.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "kwel_abstraction/log.h"

namespace kwel::abstraction {

using errors::ABSTRACTION_ERR_INVALID_FILE_OFFSET;
using errors::ABSTRACTION_ERR_INVALID_PARAMETERS;
using errors::ABSTRACTION_ERR_PUT_NOT_SUPPORTED;
using errors::ABSTRACTION_ERR_RANGE_NOT_AVAILABLE;
using errors::ABSTRACTION_ERR_SHORT_READ;

namespace {

// Shifts in one byte at a time, first byte highest, so it works on a host of either byte order and
// at unaligned addresses: 0x12 0x34 gives 0x1234.
template <typename T>
T DecodeBigEndian(const uint8_t* bytes) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((value << 8) | bytes[i]);
  }
  return value;
}

// Lets Seek land at the nearest end instead of failing: in a stream of 100 bytes, -5 becomes 0 and
// 120 becomes 100. Callers that need the exact position compare the result with what they asked
// for.
int64_t Clamp(int64_t position, int64_t size) { return std::clamp<int64_t>(position, 0, size); }

// True when [offset, offset + length) lies inside 0 .. size.
bool InRange(int64_t offset, uint64_t length, int64_t size) {
  // Length is compared with what remains, since offset + length could overflow. The first two
  // tests keep size - offset from going negative. An empty range at the very end passes.
  return offset >= 0 && offset <= size && length <= static_cast<uint64_t>(size - offset);
}

}  // namespace

// ---------------------------------------------------------------- factories

DataSource* DataSource::GetInstance(const void* data, uint64_t length, int32_t&) {
  // The bytes are not copied: the caller's memory must outlive the source and the pointers its
  // PeekBuffer hands out. The error argument is left as it was.
  return new internal::DataSourceConstMemory(data, length);
}

DataSource* DataSource::CreateMemory(int64_t capacity) { return new internal::DataSourceMemory(capacity); }

DataSource* DataSource::CreateFile(const std::string& path, int32_t& error) {
  error = 0;
  DataSource* source = OpenFile(path, 0, error);
  if (source == nullptr) {
    // One retry: a file being renamed into place may be missing for a moment.
    error = 0;
    // The second attempt follows at once, whatever the first one failed with, and its error is the
    // one reported. Clearing error beforehand matters because a successful open does not write it.
    source = OpenFile(path, 0, error);
  }
  return source;
}

DataSource* DataSource::OpenFile(const std::string& path, int32_t, int32_t& error) {
  // The flag is ignored. On success error is not touched, so callers zero it first.
  return internal::DataSourceFile::Open(path, error);
}

DataSource* DataSource::CreateMultiFile(const std::vector<std::string>& paths, int32_t open_flag, int32_t& error) {
  return internal::DataSourceMultiFile::Create(paths, open_flag, error);
}

DataSource* DataSource::CreateMultiFile(const std::vector<std::string>& paths, int32_t& error) {
  return CreateMultiFile(paths, 1, error);
}

void DataSource::Release(DataSource* source) { delete source; }

namespace internal {

// ---------------------------------------------------------------- const memory

DataSourceConstMemory::DataSourceConstMemory(const void* data, uint64_t size)
    : data_(static_cast<const uint8_t*>(data)), size_(size) {}

int64_t DataSourceConstMemory::Seek(int64_t position) {
  cursor_ = Clamp(position, GetSize());
  return cursor_;
}

int64_t DataSourceConstMemory::ReadBuffer(void* destination, uint64_t length) {
  // All or nothing: a request reaching past the end copies no bytes and leaves the cursor where it
  // is, rather than returning a short count.
  if (!InRange(cursor_, length, GetSize())) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  if (length != 0) {
    std::memcpy(destination, data_ + cursor_, length);
  }
  cursor_ += static_cast<int64_t>(length);
  return static_cast<int64_t>(length);
}

const uint8_t* DataSourceConstMemory::PeekBuffer(void* destination, int64_t offset, uint64_t length,
                                                 int32_t& error) {
  error = 0;
  if (!InRange(offset, length, GetSize())) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    return nullptr;
  }
  // Without a destination the caller gets a pointer into the source's own bytes and nothing is
  // copied. The cursor does not move in either case.
  if (destination == nullptr) {
    return data_ + offset;
  }
  // An empty source may have a null data_, and memcpy must not be given null even for zero bytes.
  if (length != 0) {
    std::memcpy(destination, data_ + offset, length);
  }
  return static_cast<const uint8_t*>(destination);
}

int64_t DataSourceConstMemory::PutBuffer(const void*, uint64_t) {
  return KWEL_MAKE_ERROR(ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
}

int64_t DataSourceConstMemory::PutDataSource(DataSource*, int64_t) {
  return KWEL_MAKE_ERROR(ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
}

template <typename T>
T DataSourceConstMemory::ReadBigEndian() {
  if (!InRange(cursor_, sizeof(T), GetSize())) {
    // The 0 returned here is also a legal value, so a caller can tell a failure just from the
    // recorded error. The cursor stays in front of the bytes that were too few.
    SetError(KWEL_MAKE_ERRNO_ERROR(EOVERFLOW));
    return 0;
  }
  const T value = DecodeBigEndian<T>(data_ + cursor_);
  cursor_ += sizeof(T);
  return value;
}

uint8_t DataSourceConstMemory::ReadUI8() { return ReadBigEndian<uint8_t>(); }
uint16_t DataSourceConstMemory::ReadUI16() { return ReadBigEndian<uint16_t>(); }
uint32_t DataSourceConstMemory::ReadUI32() { return ReadBigEndian<uint32_t>(); }
uint64_t DataSourceConstMemory::ReadUI64() { return ReadBigEndian<uint64_t>(); }

// ---------------------------------------------------------------- owned memory

DataSourceMemory::DataSourceMemory(int64_t capacity) {
  // The source starts full of zero bytes, not empty: size_ equals the capacity. An append
  // therefore goes after them, so 10 bytes put into a new source of 64 make it 74 long; call Clear
  // first to write from the start. A failed allocation is not reported here, and the sizes are
  // then not set.
  if (capacity > 0) {
    data_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), 1));
    if (data_ != nullptr) {
      capacity_ = capacity;
      size_ = capacity;
    }
  }
}

DataSourceMemory::~DataSourceMemory() { std::free(data_); }

int64_t DataSourceMemory::Seek(int64_t position) {
  cursor_ = Clamp(position, size_);
  return cursor_;
}

void DataSourceMemory::Clear() {
  // The allocation is kept, so the next appends reuse it without growing.
  size_ = 0;
  cursor_ = 0;
}

// Moves the unread bytes to the front to free room behind them, and returns their number whether
// or not they moved. With 100 bytes and the cursor at 60, the last 40 move, size_ becomes 40 and
// the cursor 0; with the cursor at 30 nothing changes. A move shifts every offset, so positions
// and peeked pointers taken before it no longer fit.
int64_t DataSourceMemory::Compact() {
  const int64_t unread = size_ - cursor_;
  // Only move when source and destination cannot overlap.
  if (cursor_ < unread) {
    return unread;
  }
  if (unread > 0) {
    std::memcpy(data_, data_ + cursor_, static_cast<size_t>(unread));
  }
  size_ = unread;
  cursor_ = 0;
  return unread;
}

int64_t DataSourceMemory::ReadBuffer(void* destination, uint64_t length) {
  if (!InRange(cursor_, length, size_)) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  if (length != 0) {
    std::memcpy(destination, data_ + cursor_, length);
  }
  cursor_ += static_cast<int64_t>(length);
  return static_cast<int64_t>(length);
}

const uint8_t* DataSourceMemory::PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) {
  error = 0;
  if (!InRange(offset, length, size_)) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    return nullptr;
  }
  if (destination == nullptr) {
    return data_ + offset;
  }
  if (length != 0) {
    std::memcpy(destination, data_ + offset, length);
  }
  return static_cast<const uint8_t*>(destination);
}

int64_t DataSourceMemory::GrownCapacity(int64_t capacity, int64_t size, uint64_t n) {
  if (static_cast<uint64_t>(capacity - size) >= n) {
    return capacity;
  }
  // Grows by half or to what is needed, whichever is more, then goes to the next 64 KiB boundary
  // above. Capacity 65536 holding 65000 and asked for 1000 wants 98304 and gets 131072. A wanted
  // size already on a boundary gets a further 64 KiB.
  const int64_t wanted = std::max<int64_t>(capacity + capacity / 2, size + static_cast<int64_t>(n));
  return (wanted / 0x10000) * 0x10000 + 0x10000;
}

// Makes room for n bytes after size_. The new block is allocated before the old one is freed, so a
// failure leaves the contents usable. Growing invalidates pointers that PeekBuffer returned into
// the old block.
bool DataSourceMemory::Grow(uint64_t n) {
  const int64_t capacity = GrownCapacity(capacity_, size_, n);
  if (capacity == capacity_) {
    return true;
  }
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
  if (data == nullptr) {
    return false;
  }
  if (capacity_ > 0) {
    std::memcpy(data, data_, static_cast<size_t>(capacity_));
  }
  std::free(data_);
  data_ = data;
  capacity_ = capacity;
  return true;
}

int64_t DataSourceMemory::PutBuffer(const void* source, uint64_t length) {
  const uint64_t count = length & 0x7FFFFFFF;
  if (!Grow(count)) {
    return KWEL_MAKE_ERRNO_ERROR(ENOMEM);
  }
  if (count != 0) {
    // Grow may have freed the old block by now, so source must not point into this object's own
    // storage.
    std::memcpy(data_ + size_, source, count);
  }
  size_ += static_cast<int64_t>(count);
  return static_cast<int64_t>(count);
}

int64_t DataSourceMemory::PutDataSource(DataSource* other, int64_t maximum) {
  if (other == nullptr) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  // Takes what the other source has left, up to maximum; nothing left or a maximum of zero or less
  // is a plain 0, not an error.
  const int64_t count = std::min(other->GetAvailable(), maximum);
  if (count <= 0) {
    return 0;
  }
  // Room for the whole count: the read below writes all of it.
  if (!Grow(static_cast<uint64_t>(count))) {
    return KWEL_MAKE_ERRNO_ERROR(ENOMEM);
  }
  // Reads straight into the free tail, without a buffer in between. size_ moves afterwards, so
  // bytes of a failed read never become part of the contents. The other source's cursor advances
  // as with an ordinary read.
  const int64_t read = other->ReadBuffer(data_ + size_, static_cast<uint64_t>(count));
  if (read < 0) {
    return read;
  }
  size_ += read;
  return read;
}

template <typename T>
T DataSourceMemory::ReadBigEndian() {
  if (!InRange(cursor_, sizeof(T), size_)) {
    SetError(KWEL_MAKE_ERRNO_ERROR(EOVERFLOW));
    return 0;
  }
  const T value = DecodeBigEndian<T>(data_ + cursor_);
  cursor_ += sizeof(T);
  return value;
}

uint8_t DataSourceMemory::ReadUI8() { return ReadBigEndian<uint8_t>(); }
uint16_t DataSourceMemory::ReadUI16() { return ReadBigEndian<uint16_t>(); }
uint32_t DataSourceMemory::ReadUI32() { return ReadBigEndian<uint32_t>(); }
uint64_t DataSourceMemory::ReadUI64() { return ReadBigEndian<uint64_t>(); }

// ---------------------------------------------------------------- one file

DataSourceFile::DataSourceFile(size_t block_capacity)
    : block_capacity_(block_capacity),
      block_align_(std::min<size_t>(4096, block_capacity / 16)),
      min_fill_(block_align_),
      fill_target_(block_align_) {}

// Opens the file read-only and measures it once by seeking to its end, which also turns away
// things that cannot seek, such as pipes, as pread could not serve them. A file that shrinks later
// shows up as a short read. error is written on failure only.
DataSourceFile* DataSourceFile::Open(const std::string& path, int32_t& error, size_t block_capacity) {
  if (path.empty()) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = KWEL_MAKE_ERRNO_ERROR(errno);
    return nullptr;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    // errno has to be taken before close, which may overwrite it.
    error = KWEL_MAKE_ERRNO_ERROR(errno);
    ::close(fd);
    return nullptr;
  }
  auto* source = new DataSourceFile(block_capacity);
  source->fd_ = fd;
  source->size_ = size;
  return source;
}

DataSourceFile::~DataSourceFile() {
  if (fd_ >= 0) {
    // Pages still cached go when the sequential mode is on to the end. Blocks that are lent out
    // live on through the shared pointers of their borrowers.
    if (sequential_) {
      DropFileCache(fd_);
    }
    ::close(fd_);
  }
}

int64_t DataSourceFile::Seek(int64_t position) {
  cursor_ = Clamp(position, GetSize());
  // Moving within the reach of the block keeps it: the container reader
  // steps past a payload that its caller then comes back to read. A jump
  // further away drops it, so what is read after it comes fresh from the
  // file.
  if (cursor_ < block_start_ || cursor_ > block_start_ + static_cast<int64_t>(block_capacity_)) {
    // Emptying the block by its size keeps the memory for the next fill, while Transfer finds
    // nothing in it and Fill carries nothing over.
    block_size_ = 0;
  }
  return cursor_;
}

// Reads at a given offset without touching the block or the cursor. pread may return less than
// asked, so the loop goes on until length is reached or the file ends. The result is the byte
// count, short at the end of the file, or a negative errno; after an error the bytes already read
// are not reported.
int64_t DataSourceFile::ReadDirect(uint8_t* destination, int64_t offset, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    ++system_reads_;
    const ssize_t n = ::pread(fd_, destination + done, static_cast<size_t>(length - done),
                              offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<uint64_t>(n);
    bytes_fetched_ += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Leaves in block_ a block that nobody else holds, so that Fill may overwrite it. A use count of 1
// means that only this source refers to it. The order is the current block, then a lent one that
// has come back, then a new allocation. On failure block_ is null, and the caller must not use it.
bool DataSourceFile::TakeFreeBlock() {
  if (block_ && block_.use_count() == 1) {
    return true;
  }
  // The current block is lent: its borrowers keep it until they give it back.
  if (block_) {
    lent_blocks_.push_back(std::move(block_));
  }
  for (size_t i = 0; i < lent_blocks_.size(); ++i) {
    if (lent_blocks_[i].use_count() == 1) {
      block_ = std::move(lent_blocks_[i]);
      // The emptied slot goes to the back and is removed there; the order of lent blocks has no
      // meaning.
      std::swap(lent_blocks_[i], lent_blocks_.back());
      lent_blocks_.pop_back();
      return true;
    }
  }
  uint8_t* bytes = new (std::nothrow) uint8_t[block_capacity_];
  if (bytes == nullptr) {
    return false;
  }
  block_.reset(bytes);
  ++blocks_allocated_;
  return true;
}

// Loads the block so that it covers want bytes from at, as far as the file has them. It returns 0
// or a negative errno, and 0 also when the file ends early, so callers must check what the block
// holds afterwards.
int64_t DataSourceFile::Fill(int64_t at, uint64_t want) {
  // The last block stays readable here even when it is lent and the fill
  // goes elsewhere: its borrowers keep it.
  const uint8_t* last = block_ ? block_.get() : nullptr;
  const int64_t last_start = block_start_;
  const int64_t last_end = block_start_ + block_size_;
  if (!TakeFreeBlock()) {
    block_size_ = 0;
    return -ENOMEM;
  }
  // Reads that run forward through most of the last block earn a longer
  // fill; a jump, or a block mostly skipped, starts small again.
  const bool forward =
      fill_start_ >= 0 && at >= fill_start_ && at <= fetched_end_ + static_cast<int64_t>(fill_target_);
  // Dense means that at least half of the last fill was used. After a fill of 16384 with 8192 or
  // more delivered, a read going forward asks for 32768, up to the block's capacity; with less
  // delivered the target falls back to min_fill_.
  const bool dense = last_fill_ > 0 && delivered_ * 2 >= last_fill_;
  fill_target_ = forward && dense ? std::min(fill_target_ * 2, block_capacity_) : min_fill_;
  // The mask rounds down to the alignment and needs block_align_ to be a power of two. With 4096,
  // a read at 10000 starts at 8192, and the 1808 bytes in front of it count towards need.
  const int64_t start = at & ~static_cast<int64_t>(block_align_ - 1);
  // Callers bypass the block for anything of half its size or more, so the
  // needed bytes always fit.
  const uint64_t need = static_cast<uint64_t>(at - start) + want;
  const uint64_t length = std::min<uint64_t>(std::max<uint64_t>(fill_target_, need), block_capacity_);
  // What the last block holds from start on moves over instead of being
  // read again (a payload that began in it, the page before the fill).
  int64_t carried = 0;
  if (last != nullptr && start >= last_start && start < last_end) {
    // For example, the last block holds 0 to 16384 and 1000 bytes are wanted at 16000. The fill
    // starts at 12288, so 4096 bytes are carried and the file is read from 16384 on.
    carried = std::min<int64_t>(last_end - start, static_cast<int64_t>(length));
    // memmove is needed because source and target are the same memory whenever the block was not
    // lent.
    std::memmove(block_.get(), last + (start - last_start), static_cast<size_t>(carried));
  }
  block_start_ = start;
  block_size_ = carried;
  fill_start_ = start;
  int error = 0;
  // Each call asks for all the room left, but the loop stops once need is met. A short read beyond
  // that point is accepted, not retried.
  while (static_cast<uint64_t>(block_size_) < need) {
    ++system_reads_;
    const size_t room = static_cast<size_t>(length - static_cast<uint64_t>(block_size_));
    const ssize_t n = ::pread(fd_, block_.get() + block_size_, room, start + block_size_);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      break;  // the end of the file as it is now
    }
    block_size_ += n;
    bytes_fetched_ += static_cast<uint64_t>(n);
  }
  // What the block holds stays usable even when the fill failed part way.
  fetched_end_ = start + block_size_;
  // Starts the count by which the next Fill judges whether this one was worth its size.
  last_fill_ = block_size_;
  delivered_ = 0;
  return -error;
}

// Serves a read from the block first, then fetches the rest: directly into the destination when it
// is at least half a block, otherwise through Fill. With a block of 65536 and 40000 bytes wanted,
// 5000 of them in the block leave 35000 to read directly, while 10000 leave 30000 for a fill.
// Returns the count, short at the end of the file, or a negative errno. The cursor is the caller's
// business.
int64_t DataSourceFile::Transfer(void* destination, int64_t offset, uint64_t length) {
  auto* out = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  if (offset >= block_start_ && offset < block_start_ + block_size_) {
    done = std::min<uint64_t>(length, static_cast<uint64_t>(block_start_ + block_size_ - offset));
    std::memcpy(out, block_.get() + (offset - block_start_), done);
    delivered_ += static_cast<int64_t>(done);
  }
  if (done == length) {
    return static_cast<int64_t>(length);
  }
  const int64_t at = offset + static_cast<int64_t>(done);
  const uint64_t left = length - done;
  if (left >= block_capacity_ / 2) {
    const int64_t n = ReadDirect(out + done, at, left);
    if (n < 0) {
      return n;
    }
    // Counts as a block read through, so the reads after it stay long.
    fill_start_ = at;
    fetched_end_ = at + n;
    last_fill_ = n;
    delivered_ = n;
    return static_cast<int64_t>(done) + n;
  }
  const int64_t rc = Fill(at, left);
  if (rc < 0) {
    return rc;
  }
  const int64_t in_block = block_start_ + block_size_ - at;
  // The fill starts at an aligned position before at, so a file that ends in between gives a block
  // that does not reach at; the difference is then zero or negative and must not become an
  // unsigned count.
  const uint64_t have = in_block > 0 ? std::min<uint64_t>(left, static_cast<uint64_t>(in_block)) : 0;
  if (have > 0) {
    std::memcpy(out + done, block_.get() + (at - block_start_), have);
    delivered_ += static_cast<int64_t>(have);
  }
  return static_cast<int64_t>(done + have);
}

// Makes Transfer all or nothing: a short count becomes an error here, and 0 means that every byte
// arrived.
int32_t DataSourceFile::ReadAt(void* destination, int64_t offset, uint64_t length) {
  const int64_t n = Transfer(destination, offset, length);
  if (n < 0) {
    return KWEL_MAKE_ERRNO_ERROR(static_cast<int>(-n));
  }
  if (static_cast<uint64_t>(n) < length) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  return 0;
}

// Drops the cached pages behind a forward reader each time kCacheDropStep bytes have been read. It
// does nothing unless cache dropping is on. Each read path calls it after success, with the offset
// the read began at, before moving the cursor.
void DataSourceFile::AfterRead(int64_t offset, uint64_t length) {
  if (!cache_drop_) {
    return;
  }
  if (last_read_end_ >= 0 && offset < last_read_end_) {
    // Reading backwards: the reader may come back to these pages.
    read_since_drop_ = 0;
    undropped_start_ = offset;
  }
  if (undropped_start_ < 0) {
    undropped_start_ = offset;
  }
  read_since_drop_ += static_cast<int64_t>(length);
  last_read_end_ = offset + static_cast<int64_t>(length);
  if (read_since_drop_ < kCacheDropStep) {
    return;
  }
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) {
    page = 4096;
  }
  // Both ends are rounded down to whole pages, so the page the reader is still in stays cached.
  // With pages of 4096, a span from 0 to 10000 drops 0 to 8192, and the next span begins at 8192.
  const int64_t begin = undropped_start_ & ~static_cast<int64_t>(page - 1);
  const int64_t end = last_read_end_ & ~static_cast<int64_t>(page - 1);
  if (end > begin) {
    DropCacheRange(fd_, static_cast<uint64_t>(begin), static_cast<uint64_t>(end - begin));
    undropped_start_ = end;
  }
  read_since_drop_ = 0;
}

int64_t DataSourceFile::ReadBuffer(void* destination, uint64_t length) {
  // Bytes may have reached the destination even when this fails, but the cursor has not moved, so
  // the same read can be repeated.
  const int32_t rc = ReadAt(destination, cursor_, length);
  if (rc != 0) {
    return rc;
  }
  AfterRead(cursor_, length);
  cursor_ += static_cast<int64_t>(length);
  return static_cast<int64_t>(length);
}

// Lends a range too large for the block from a separate buffer. A free buffer of sufficient size
// is taken first, then a smaller free one is replaced, and only then is another added to the list.
// Returning null leaves keep and the cursor unchanged, so the caller can fall back to ReadBuffer.
const uint8_t* DataSourceFile::LendLarge(uint64_t length, std::shared_ptr<const void>& keep) {
  large_buffer_t* buffer = nullptr;
  for (large_buffer_t& b : large_buffers_) {
    if (b.bytes.use_count() == 1 && b.capacity >= length) {
      buffer = &b;
      break;
    }
  }
  if (buffer == nullptr) {
    // A free buffer that is too small gives way to a larger one.
    for (large_buffer_t& b : large_buffers_) {
      if (b.bytes.use_count() == 1) {
        buffer = &b;
        break;
      }
    }
    if (buffer == nullptr) {
      large_buffers_.emplace_back();
      buffer = &large_buffers_.back();
    }
    // Rounded up to 64 KiB so that somewhat larger requests can reuse the buffer: 100000 bytes
    // allocate 131072.
    const uint64_t capacity = (length + 0xFFFF) & ~uint64_t{0xFFFF};
    uint8_t* bytes = new (std::nothrow) uint8_t[capacity];
    if (bytes == nullptr) {
      buffer->bytes.reset();
      buffer->capacity = 0;
      return nullptr;
    }
    buffer->bytes.reset(bytes);
    buffer->capacity = capacity;
  }
  // As Transfer reads it: what the block holds, then straight from the file.
  uint8_t* out = buffer->bytes.get();
  uint64_t done = 0;
  if (cursor_ >= block_start_ && cursor_ < block_start_ + block_size_) {
    done = std::min<uint64_t>(length, static_cast<uint64_t>(block_start_ + block_size_ - cursor_));
    std::memcpy(out, block_.get() + (cursor_ - block_start_), done);
    delivered_ += static_cast<int64_t>(done);
  }
  const int64_t at = cursor_ + static_cast<int64_t>(done);
  const int64_t n = ReadDirect(out + done, at, length - done);
  if (n < 0 || done + static_cast<uint64_t>(n) < length) {
    return nullptr;
  }
  fill_start_ = at;
  fetched_end_ = at + n;
  last_fill_ = n;
  delivered_ = n;
  // The second reference marks the buffer as taken. It becomes free again when the borrower lets
  // go of keep.
  keep = buffer->bytes;
  AfterRead(cursor_, length);
  cursor_ += static_cast<int64_t>(length);
  return out;
}

// Hands out a pointer into the block instead of copying, and advances the cursor as a read would.
// The bytes stay unchanged as long as keep is held, because TakeFreeBlock passes over a block with
// other owners. Null means that the caller has to use ReadBuffer; it is not an error in itself.
const uint8_t* DataSourceFile::LendBuffer(uint64_t length, std::shared_ptr<const void>& keep) {
  // What the file cannot give now is not lent (ReadBuffer then says why).
  if (fd_ < 0 || length == 0) {
    return nullptr;
  }
  if (length >= block_capacity_ / 2) {
    return LendLarge(length, keep);
  }
  if (!InBlock(cursor_, length)) {
    // The block is read through to its end: the fill keeps its pace.
    const int64_t end = block_start_ + block_size_;
    if (cursor_ >= block_start_ && cursor_ < end) {
      delivered_ += end - cursor_;
    }
    // Fill also reports success when the file ends early, hence the second test of the range.
    if (Fill(cursor_, length) < 0 || !InBlock(cursor_, length)) {
      return nullptr;
    }
  }
  const uint8_t* bytes = block_.get() + (cursor_ - block_start_);
  keep = block_;
  delivered_ += static_cast<int64_t>(length);
  AfterRead(cursor_, length);
  cursor_ += static_cast<int64_t>(length);
  return bytes;
}

// Unlike ReadBuffer, accepts the end of the file: it returns the bytes there were and moves the
// cursor by that many. The list source uses it to notice a file that has become shorter.
int64_t DataSourceFile::ReadUpTo(void* destination, uint64_t length) {
  const int64_t n = Transfer(destination, cursor_, length);
  if (n < 0) {
    return KWEL_MAKE_ERRNO_ERROR(static_cast<int>(-n));
  }
  if (n > 0) {
    AfterRead(cursor_, static_cast<uint64_t>(n));
    cursor_ += n;
  }
  return n;
}

const uint8_t* DataSourceFile::PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) {
  error = 0;
  // A null destination is refused, since no memory holds the whole file to point into, unlike in
  // the memory sources.
  if (destination == nullptr || !InRange(offset, length, GetSize())) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    return nullptr;
  }
  // A peek leaves the block where the reads keep it.
  if (InBlock(offset, length)) {
    if (length != 0) {
      std::memcpy(destination, block_.get() + (offset - block_start_), length);
    }
    return static_cast<const uint8_t*>(destination);
  }
  const int64_t n = ReadDirect(static_cast<uint8_t*>(destination), offset, length);
  if (n < 0) {
    error = KWEL_MAKE_ERRNO_ERROR(static_cast<int>(-n));
    return nullptr;
  }
  if (static_cast<uint64_t>(n) < length) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
    return nullptr;
  }
  return static_cast<const uint8_t*>(destination);
}

int64_t DataSourceFile::PutBuffer(const void*, uint64_t) { return KWEL_MAKE_ERROR(ABSTRACTION_ERR_PUT_NOT_SUPPORTED); }

int64_t DataSourceFile::PutDataSource(DataSource*, int64_t) {
  return KWEL_MAKE_ERROR(ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
}

// Values inside the block are decoded in place. Others, including those that straddle its end, go
// through ReadAt, which normally refills the block so that the small reads after it find their
// bytes there. On failure the cursor stays, the error is recorded and 0 is returned.
template <typename T>
T DataSourceFile::ReadBigEndian() {
  T value = 0;
  if (InBlock(cursor_, sizeof(T))) {
    value = DecodeBigEndian<T>(block_.get() + (cursor_ - block_start_));
    delivered_ += static_cast<int64_t>(sizeof(T));
  } else {
    uint8_t bytes[sizeof(T)];
    const int32_t rc = ReadAt(bytes, cursor_, sizeof(T));
    if (rc != 0) {
      SetError(rc);
      return 0;
    }
    value = DecodeBigEndian<T>(bytes);
  }
  AfterRead(cursor_, sizeof(T));
  cursor_ += sizeof(T);
  return value;
}

uint8_t DataSourceFile::ReadUI8() { return ReadBigEndian<uint8_t>(); }
uint16_t DataSourceFile::ReadUI16() { return ReadBigEndian<uint16_t>(); }
uint32_t DataSourceFile::ReadUI32() { return ReadBigEndian<uint32_t>(); }
uint64_t DataSourceFile::ReadUI64() { return ReadBigEndian<uint64_t>(); }

void DataSourceFile::EnableSequentialReadAndCacheDrop() {
  if (fd_ < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "DataSourceFile::" << "EnableSequentialReadAndCacheDrop"
                              << " FAILED! File is not opened";
    return;
  }
  AdviseSequential(fd_, 0, 0);
  cache_drop_ = true;
  // Makes the destructor drop the file's cache as well, beyond the pages AfterRead drops on the
  // way.
  sequential_ = true;
}

// Switching on gives only the dropping behind the reader. Switching off after it was on also ends
// the sequential mode, so the destructor then leaves the cache alone.
void DataSourceFile::EnableCacheDrop(bool enable) {
  const bool was_enabled = cache_drop_;
  cache_drop_ = enable;
  if (was_enabled && !enable) {
    AdviseNormal(fd_, 0, 0);
    sequential_ = false;
  }
}

// ---------------------------------------------------------------- several files

DataSourceMultiFile* DataSourceMultiFile::Create(const std::vector<std::string>& paths, int32_t open_flag,
                                                 int32_t& error) {
  error = 0;
  if (paths.empty()) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    return nullptr;
  }
  // Records where each file starts in the joined stream; the files themselves are opened on first
  // use. Sizes 100, 0 and 50 give starts 0 and 100 and a total of 150. Skipping empty files keeps
  // the starts strictly ascending, so that the searches by position find exactly one file. One
  // path that cannot be examined fails the whole list.
  auto* source = new DataSourceMultiFile();
  source->open_flag_ = open_flag;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      error = KWEL_MAKE_ERRNO_ERROR(errno);
      delete source;
      return nullptr;
    }
    if (st.st_size == 0) {
      continue;
    }
    source->paths_.push_back(path);
    source->sizes_.push_back(st.st_size);
    source->starts_.push_back(source->total_);
    source->total_ += st.st_size;
  }
  source->files_.assign(source->paths_.size(), nullptr);
  return source;
}

DataSourceMultiFile::~DataSourceMultiFile() {
  for (DataSource* file : files_) {
    Release(file);
  }
}

int64_t DataSourceMultiFile::CurrentFileStart() {
  // With every listed file empty nothing is kept; the stream then starts at 0.
  return paths_.empty() ? 0 : starts_[static_cast<size_t>(current_)];
}

// Returns the file source at index, opening it if needed, or null. Opening one closes those more
// than kOpenAround places away, which bounds the open descriptors, so a pointer from an earlier
// call may be dead afterwards. The cause of a failed open is not passed on; callers report their
// own error.
DataSourceFile* DataSourceMultiFile::GetFile(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) {
    return nullptr;
  }
  DataSourceFile*& slot = files_[static_cast<size_t>(index)];
  if (slot != nullptr) {
    return slot;
  }
  // What DataSource::OpenFile gives (the open flag has no effect there),
  // kept as the file kind for its counted reads.
  int32_t error = 0;
  slot = DataSourceFile::Open(paths_[static_cast<size_t>(index)], error);
  if (slot == nullptr) {
    return nullptr;
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    const int64_t distance = static_cast<int64_t>(i) - index;
    if (files_[i] != nullptr && (distance < -kOpenAround || distance > kOpenAround)) {
      Release(files_[i]);
      files_[i] = nullptr;
    }
  }
  return slot;
}

// Moves current_ before opening, so after a failure it is ahead of the cursor. The file may still
// be open from earlier use with its own cursor anywhere, hence the seek to 0.
bool DataSourceMultiFile::SwitchToNext() {
  ++current_;
  DataSource* file = GetFile(current_);
  return file != nullptr && file->Seek(0) == 0;
}

int64_t DataSourceMultiFile::Seek(int64_t position) {
  cursor_ = Clamp(position, total_);
  // The last file whose start is at or before the cursor holds it, unless the
  // cursor is the end of the stream.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), cursor_);
  // With starts 0 and 100 and a total of 150, position 100 is offset 0 of the second file and 120
  // is its offset 20; at 150 current_ stays as it was. A file that cannot be opened is not
  // reported here but by the next read.
  if (it != starts_.begin() && cursor_ < total_) {
    current_ = static_cast<int32_t>(std::distance(starts_.begin(), it) - 1);
    if (DataSource* file = GetFile(current_)) {
      file->Seek(cursor_ - starts_[static_cast<size_t>(current_)]);
    }
  }
  return cursor_;
}

int64_t DataSourceMultiFile::ReadBuffer(void* destination, uint64_t length) {
  if (!InRange(cursor_, length, total_)) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  if (length == 0) {
    return 0;
  }
  // A read that failed after switching files leaves the cursor behind the
  // current file; find the file of the cursor again.
  const auto holds_cursor = [this](int32_t i) {
    const size_t k = static_cast<size_t>(i);
    return cursor_ >= starts_[k] && cursor_ < starts_[k] + sizes_[k];
  };
  // The checks above leave the cursor before total_, so there is at least one file and the search
  // finds the one holding it.
  if (!holds_cursor(current_)) {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), cursor_);
    current_ = static_cast<int32_t>(std::distance(starts_.begin(), it) - 1);
  }
  DataSourceFile* file = GetFile(current_);
  if (file == nullptr) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  int64_t in_file = cursor_ - starts_[static_cast<size_t>(current_)];
  if (file->Seek(in_file) != in_file) {
    // The file is shorter now than when the list was made.
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  const bool has_next = static_cast<size_t>(current_) + 1 < files_.size();
  // Bytes of the current file in the stream, by the sizes taken at creation.
  uint64_t left_in_file = static_cast<uint64_t>(sizes_[static_cast<size_t>(current_)] - in_file);
  if (left_in_file >= length) {
    const int64_t read = file->ReadBuffer(destination, length);
    if (read < 0) {
      return read;
    }
    // A read ending exactly at the end of a file moves on at once. If the next file does not open,
    // the read fails and the cursor stays where it was.
    if (left_in_file == length && has_next && !SwitchToNext()) {
      return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
    }
    cursor_ += static_cast<int64_t>(length);
    return static_cast<int64_t>(length);
  }

  auto* out = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  // Collects the pieces file by file. With files of 100 and 50 bytes, 30 bytes from position 90
  // are 10 from the first and 20 from the second. The stream's cursor moves once, after the last
  // piece, so a failure half way leaves it at the start of the read.
  while (done < length) {
    if (left_in_file == 0) {
      if (static_cast<size_t>(current_) + 1 >= files_.size()) {
        return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
      }
      if (!SwitchToNext()) {
        return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
      }
      file = files_[static_cast<size_t>(current_)];
      left_in_file = static_cast<uint64_t>(sizes_[static_cast<size_t>(current_)]);
      continue;
    }
    const uint64_t piece = std::min(left_in_file, length - done);
    const int64_t read = file->ReadUpTo(out + done, piece);
    if (read < 0) {
      return read;
    }
    if (static_cast<uint64_t>(read) < piece) {
      // The file holds fewer bytes than when the list was made.
      return KWEL_MAKE_ERROR(ABSTRACTION_ERR_SHORT_READ);
    }
    done += piece;
    left_in_file -= piece;
    if (left_in_file == 0 && static_cast<size_t>(current_) + 1 < files_.size()) {
      if (!SwitchToNext()) {
        return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
      }
      // Must be fetched again: the switch may have closed the file that the old pointer refers to.
      file = files_[static_cast<size_t>(current_)];
      left_in_file = static_cast<uint64_t>(sizes_[static_cast<size_t>(current_)]);
    }
  }
  cursor_ += static_cast<int64_t>(length);
  return static_cast<int64_t>(length);
}

const uint8_t* DataSourceMultiFile::LendBuffer(uint64_t length, std::shared_ptr<const void>& keep) {
  // Passing this test with a length above 0 means that the list is not empty, so the arrays can be
  // indexed below.
  if (length == 0 || !InRange(cursor_, length, total_)) {
    return nullptr;
  }
  // Only bytes of the current file short of its end: reaching the end of a
  // file moves on to the next one, which ReadBuffer does.
  const size_t k = static_cast<size_t>(current_);
  if (cursor_ < starts_[k] || cursor_ >= starts_[k] + sizes_[k]) {
    return nullptr;
  }
  const int64_t in_file = cursor_ - starts_[k];
  if (length >= static_cast<uint64_t>(sizes_[k] - in_file)) {
    return nullptr;
  }
  DataSourceFile* file = GetFile(current_);
  // The file has its own cursor, which must be brought to the stream's position before lending. If
  // the file has shrunk, the seek is clamped and nothing is lent.
  if (file == nullptr || file->Seek(in_file) != in_file) {
    return nullptr;
  }
  const uint8_t* bytes = file->LendBuffer(length, keep);
  if (bytes != nullptr) {
    cursor_ += static_cast<int64_t>(length);
  }
  return bytes;
}

const uint8_t* DataSourceMultiFile::PeekBuffer(void* destination, int64_t offset, uint64_t length,
                                               int32_t& error) {
  error = 0;
  if (destination == nullptr || !InRange(offset, length, total_)) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    return nullptr;
  }
  // Peeks by moving the real cursor, reading and moving it back, so unlike the peek of a single
  // file it may switch, open and close files on the way. The cursor is restored on failure too.
  const int64_t saved = cursor_;
  if (Seek(offset) != offset) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_FILE_OFFSET);
    Seek(saved);
    return nullptr;
  }
  const int64_t read = ReadBuffer(destination, length);
  Seek(saved);
  if (read < 0) {
    error = static_cast<int32_t>(read);
    return nullptr;
  }
  if (static_cast<uint64_t>(read) < length) {
    error = KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
    return nullptr;
  }
  return static_cast<const uint8_t*>(destination);
}

int64_t DataSourceMultiFile::PutBuffer(const void*, uint64_t) {
  return KWEL_MAKE_ERROR(ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
}

int64_t DataSourceMultiFile::PutDataSource(DataSource*, int64_t) {
  return KWEL_MAKE_ERROR(ABSTRACTION_ERR_PUT_NOT_SUPPORTED);
}

// Going through ReadBuffer lets a value span two files, such as one byte at the end of the first
// and three at the start of the next.
template <typename T>
T DataSourceMultiFile::ReadBigEndian() {
  uint8_t bytes[sizeof(T)];
  const int64_t read = ReadBuffer(bytes, sizeof(T));
  if (read < 0) {
    SetError(static_cast<int32_t>(read));
    return 0;
  }
  if (read != static_cast<int64_t>(sizeof(T))) {
    SetError(KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE));
    return 0;
  }
  return DecodeBigEndian<T>(bytes);
}

uint8_t DataSourceMultiFile::ReadUI8() { return ReadBigEndian<uint8_t>(); }
uint16_t DataSourceMultiFile::ReadUI16() { return ReadBigEndian<uint16_t>(); }
uint32_t DataSourceMultiFile::ReadUI32() { return ReadBigEndian<uint32_t>(); }
uint64_t DataSourceMultiFile::ReadUI64() { return ReadBigEndian<uint64_t>(); }

}  // namespace internal
}  // namespace kwel::abstraction
