// The four data source kinds behind the DataSource factories.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/datasource.h"

namespace kwel::abstraction::internal {

// Caller-owned bytes, read-only.
class DataSourceConstMemory final : public DataSource {
 public:
  DataSourceConstMemory(const void* data, uint64_t size);

  int64_t CurrentFileStart() override { return 0; }
  int64_t Cursor() override { return cursor_; }
  int64_t Seek(int64_t position) override;
  int64_t GetSize() override { return static_cast<int64_t>(size_); }
  void Clear() override {}
  int64_t Compact() override { return GetAvailable(); }
  int64_t ReadBuffer(void* destination, uint64_t length) override;
  const uint8_t* PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) override;
  int64_t PutBuffer(const void* source, uint64_t length) override;
  int64_t PutDataSource(DataSource* other, int64_t maximum) override;
  uint8_t ReadUI8() override;
  uint16_t ReadUI16() override;
  uint32_t ReadUI32() override;
  uint64_t ReadUI64() override;

 private:
  template <typename T>
  T ReadBigEndian();

  const uint8_t* data_;
  uint64_t size_;
  int64_t cursor_ = 0;
};

// Owned bytes that grow in 64 KiB steps, at least by half each time.
class DataSourceMemory final : public DataSource {
 public:
  explicit DataSourceMemory(int64_t capacity);
  ~DataSourceMemory() override;

  int64_t CurrentFileStart() override { return 0; }
  int64_t Cursor() override { return cursor_; }
  int64_t Seek(int64_t position) override;
  int64_t GetSize() override { return size_; }
  void Clear() override;
  int64_t Compact() override;
  int64_t ReadBuffer(void* destination, uint64_t length) override;
  const uint8_t* PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) override;
  int64_t PutBuffer(const void* source, uint64_t length) override;
  int64_t PutDataSource(DataSource* other, int64_t maximum) override;
  uint8_t ReadUI8() override;
  uint16_t ReadUI16() override;
  uint32_t ReadUI32() override;
  uint64_t ReadUI64() override;

  int64_t Capacity() const { return capacity_; }

  // Capacity after growing for n more bytes (unchanged when they fit).
  static int64_t GrownCapacity(int64_t capacity, int64_t size, uint64_t n);

 private:
  template <typename T>
  T ReadBigEndian();
  // Makes room for n more bytes; false when memory cannot be had.
  bool Grow(uint64_t n);

  uint8_t* data_ = nullptr;
  int64_t capacity_ = 0;
  int64_t size_ = 0;
  int64_t cursor_ = 0;
};

// One file, read-only. Every read names its offset, so peeks never disturb
// the cursor. Small reads are served from a read-ahead block: it holds only
// bytes that a system read returned (a file being appended is read afresh
// past them). A fill is one page after a jump or after a block of which
// less than half was read (a walk over record headers or partitions), and
// doubles while reads run forward through most of each block (payloads read
// in order). A seek further than one block's reach drops the block. Reads of
// half a block or more go straight into the caller's memory. Smaller reads
// may be lent from the block; a fill then goes to another block until the
// borrowers give the lent one back, and blocks given back are reused. A
// lent read of half a block or more goes straight into a buffer of its own,
// reused in the same way.
class DataSourceFile final : public DataSource {
 public:
  ~DataSourceFile() override;

  // Null with error on failure. The block capacity is a power of two of at
  // least 64 bytes; tests pass small ones.
  static DataSourceFile* Open(const std::string& path, int32_t& error, size_t block_capacity = kReadBlockSize);

  int64_t CurrentFileStart() override { return 0; }
  int64_t Cursor() override { return fd_ >= 0 ? cursor_ : 0; }
  int64_t Seek(int64_t position) override;
  int64_t GetSize() override { return fd_ >= 0 ? size_ : 0; }
  void Clear() override {}
  int64_t Compact() override { return GetAvailable(); }
  int64_t ReadBuffer(void* destination, uint64_t length) override;
  const uint8_t* LendBuffer(uint64_t length, std::shared_ptr<const void>& keep) override;
  const uint8_t* PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) override;
  int64_t PutBuffer(const void* source, uint64_t length) override;
  int64_t PutDataSource(DataSource* other, int64_t maximum) override;
  uint8_t ReadUI8() override;
  uint16_t ReadUI16() override;
  uint32_t ReadUI32() override;
  uint64_t ReadUI64() override;
  int32_t CurrentFileIndex() override { return 0; }
  void EnableSequentialReadAndCacheDrop() override;
  void EnableCacheDrop(bool enable) override;

  // Reads up to length bytes at the cursor and advances past them; fewer
  // only where the file ends. The count, or a negative result code.
  int64_t ReadUpTo(void* destination, uint64_t length);

  // System reads made so far (block fills and direct reads), and the bytes
  // they returned.
  uint64_t SystemReads() const { return system_reads_; }
  uint64_t BytesFetched() const { return bytes_fetched_; }
  // Blocks allocated so far (the current one, lent ones, ones given back).
  size_t BlocksAllocated() const { return blocks_allocated_; }

  static constexpr int64_t kCacheDropStep = 0x1000000;  // 16 MiB of forward reads per drop
  static constexpr size_t kReadBlockSize = 0x40000;     // 256 KiB

 private:
  explicit DataSourceFile(size_t block_capacity);

  template <typename T>
  T ReadBigEndian();
  // Reads exactly length bytes at offset: 0, or the failure code.
  int32_t ReadAt(void* destination, int64_t offset, uint64_t length);
  // Copies [offset, offset + length) into destination through the block;
  // the count (short only at the end of the file) or -errno, not raised.
  int64_t Transfer(void* destination, int64_t offset, uint64_t length);
  // System reads of [offset, offset + length) into destination, bypassing
  // the block; the count or -errno.
  int64_t ReadDirect(uint8_t* destination, int64_t offset, uint64_t length);
  // Refills the block so that it holds [at, at + want) unless the file ends
  // first: 0 or -errno.
  int64_t Fill(int64_t at, uint64_t want);
  // Makes block_ a block that nobody borrows; false without memory.
  bool TakeFreeBlock();
  // LendBuffer of half a block or more.
  const uint8_t* LendLarge(uint64_t length, std::shared_ptr<const void>& keep);
  bool InBlock(int64_t offset, uint64_t length) const {
    const int64_t end = block_start_ + block_size_;
    return offset >= block_start_ && offset <= end && length <= static_cast<uint64_t>(end - offset);
  }
  // Page-cache bookkeeping after a successful read at the cursor.
  void AfterRead(int64_t offset, uint64_t length);

  int fd_ = -1;
  int64_t cursor_ = 0;
  int64_t size_ = 0;
  int64_t read_since_drop_ = 0;
  bool cache_drop_ = false;
  bool sequential_ = false;
  int64_t last_read_end_ = -1;
  int64_t undropped_start_ = -1;

  std::shared_ptr<uint8_t[]> block_;  // allocated at the first fill
  // Blocks replaced while lent; one that only this list holds is free.
  std::vector<std::shared_ptr<uint8_t[]>> lent_blocks_;
  size_t blocks_allocated_ = 0;
  // Buffers of large lent reads; one that only this list holds is free.
  struct large_buffer_t {
    std::shared_ptr<uint8_t[]> bytes;
    uint64_t capacity = 0;
  };
  std::vector<large_buffer_t> large_buffers_;
  size_t block_capacity_;
  size_t block_align_;  // fills start on a multiple of this
  size_t min_fill_;     // fill after a jump or a sparsely read block
  size_t fill_target_;  // length of the next fill
  int64_t block_start_ = 0;
  int64_t block_size_ = 0;    // valid bytes from block_start_
  int64_t last_fill_ = 0;     // what the last fill returned, kept across drops
  int64_t delivered_ = 0;     // bytes read from the block since that fill
  int64_t fill_start_ = -1;   // where the last fill began, kept across drops
  int64_t fetched_end_ = -1;  // end of the last bytes the file gave
  uint64_t system_reads_ = 0;
  uint64_t bytes_fetched_ = 0;
};

// Several files as one stream. Files are opened on demand and only the 17
// around the current one stay open.
class DataSourceMultiFile final : public DataSource {
 public:
  ~DataSourceMultiFile() override;

  // Null with error on failure.
  static DataSourceMultiFile* Create(const std::vector<std::string>& paths, int32_t open_flag, int32_t& error);

  int64_t CurrentFileStart() override;
  int64_t Cursor() override { return cursor_; }
  int64_t Seek(int64_t position) override;
  int64_t GetSize() override { return total_; }
  void Clear() override {}
  int64_t Compact() override { return GetAvailable(); }
  int64_t ReadBuffer(void* destination, uint64_t length) override;
  const uint8_t* LendBuffer(uint64_t length, std::shared_ptr<const void>& keep) override;
  const uint8_t* PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) override;
  int64_t PutBuffer(const void* source, uint64_t length) override;
  int64_t PutDataSource(DataSource* other, int64_t maximum) override;
  uint8_t ReadUI8() override;
  uint16_t ReadUI16() override;
  uint32_t ReadUI32() override;
  uint64_t ReadUI64() override;
  int32_t CurrentFileIndex() override { return current_; }

  static constexpr int32_t kOpenAround = 8;

  // Kept files and which of them hold an open source.
  size_t KeptCount() const { return paths_.size(); }
  bool IsOpen(size_t index) const { return index < files_.size() && files_[index] != nullptr; }
  int64_t FileStart(size_t index) const { return starts_[index]; }

 private:
  DataSourceMultiFile() = default;

  template <typename T>
  T ReadBigEndian();
  // The source of kept file i, opened if needed; null when it cannot be had.
  DataSourceFile* GetFile(int32_t index);
  // Makes the next kept file current, open and at its start.
  bool SwitchToNext();

  std::vector<DataSourceFile*> files_;
  std::vector<std::string> paths_;
  std::vector<int64_t> sizes_;
  std::vector<int64_t> starts_;
  int32_t open_flag_ = 0;
  int32_t current_ = 0;
  int64_t cursor_ = 0;
  int64_t total_ = 0;
};

}  // namespace kwel::abstraction::internal
