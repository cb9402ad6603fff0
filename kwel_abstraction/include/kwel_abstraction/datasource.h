// Seekable byte source through which the media and container code reads:
// caller memory, owned growable memory, one file, or several files read as
// one stream. Typed reads are big-endian and set a sticky error flag on
// failure, so a parser may run a series of reads and test HasError once.
// A source belongs to one thread at a time and has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kwel::abstraction {

class DataSource {
 public:
  virtual ~DataSource() = default;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // Stream offset where the current underlying file begins.
  virtual int64_t CurrentFileStart() = 0;
  virtual int64_t Cursor() = 0;
  // Moves the cursor to position clamped to 0 .. size; returns the new cursor.
  virtual int64_t Seek(int64_t position) = 0;
  virtual int64_t GetSize() = 0;
  // Empties an in-memory source (capacity kept); nothing for the other kinds.
  virtual void Clear() = 0;
  // Moves the unread bytes of an in-memory source to the front; returns the
  // unread count.
  virtual int64_t Compact() = 0;
  // Reads exactly length bytes at the cursor and advances it; returns length
  // or a negative result code (cursor unchanged).
  virtual int64_t ReadBuffer(void* destination, uint64_t length) = 0;
  // Reads length bytes at the cursor as ReadBuffer does, but lends them
  // instead of copying: a pointer into the source's own memory, valid for as
  // long as keep is held (the source reads on into other memory meanwhile).
  // Null, cursor unchanged, where the source does not lend these bytes; the
  // caller then reads them with ReadBuffer, which gives any failure.
  virtual const uint8_t* LendBuffer(uint64_t /*length*/, std::shared_ptr<const void>& /*keep*/) { return nullptr; }
  // Bytes at an absolute offset without moving the cursor. A null destination
  // (memory kinds only) gives a pointer into the source, valid until it
  // changes. Null on failure, with error set; error is 0 on success.
  virtual const uint8_t* PeekBuffer(void* destination, int64_t offset, uint64_t length, int32_t& error) = 0;
  // Appends at the end of the stored data (owned memory only); returns the
  // count appended or a negative result code. One call takes at most 2^31 - 1
  // bytes of PutBuffer; callers loop for more.
  virtual int64_t PutBuffer(const void* source, uint64_t length) = 0;
  // Appends up to maximum unread bytes of other, advancing other's cursor.
  virtual int64_t PutDataSource(DataSource* other, int64_t maximum) = 0;
  // Big-endian reads at the cursor; 0 and the sticky error on failure.
  virtual uint8_t ReadUI8() = 0;
  virtual uint16_t ReadUI16() = 0;
  virtual uint32_t ReadUI32() = 0;
  virtual uint64_t ReadUI64() = 0;
  virtual int32_t CurrentFileIndex() { return -1; }
  // File sources: sequential advice and dropping the page cache behind reads.
  virtual void EnableSequentialReadAndCacheDrop() {}
  virtual void EnableCacheDrop(bool /*enable*/) {}

  int64_t GetAvailable() { return GetSize() - Cursor(); }
  bool HasError() const { return has_error_; }
  int32_t FirstError() const { return first_error_; }

  // Over caller-owned bytes (read-only, cursor 0); never null and error is
  // not written.
  static DataSource* GetInstance(const void* data, uint64_t length, int32_t& error);
  // Owned memory; for capacity > 0 it holds capacity zero bytes (call Clear
  // before appending), else it is empty.
  static DataSource* CreateMemory(int64_t capacity);
  // One file, read-only; opening is tried twice. Null with error on failure.
  static DataSource* CreateFile(const std::string& path, int32_t& error);
  static DataSource* OpenFile(const std::string& path, int32_t open_flag, int32_t& error);
  // Several files as one stream (empty files skipped), opened lazily with at
  // most 17 descriptors open around the current one.
  static DataSource* CreateMultiFile(const std::vector<std::string>& paths, int32_t open_flag, int32_t& error);
  static DataSource* CreateMultiFile(const std::vector<std::string>& paths, int32_t& error);
  // Destroys a source made by a factory; null is ignored.
  static void Release(DataSource* source);

 protected:
  DataSource() = default;

  // Records a failed typed read: the flag stays set, the first code is kept.
  void SetError(int32_t code) {
    has_error_ = true;
    if (first_error_ == 0) {
      first_error_ = code;
    }
  }

 private:
  bool has_error_ = false;
  int32_t first_error_ = 0;
};

}  // namespace kwel::abstraction
