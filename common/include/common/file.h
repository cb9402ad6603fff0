// Buffered file over the C stream functions, with positioning checked
// against the file's size and typed reads and writes (host or big-endian
// order). Failures are logged through Logger::Log and reported as false.
// IOBuffer reads from it. No lock: one thread uses a File at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class File {
 public:
  enum OpenMode : int32_t {
    FILE_OPEN_MODE_READ = 0,      // "rb": existing file, read only
    FILE_OPEN_MODE_WRITE = 1,     // "r+b": existing file, read and write
    FILE_OPEN_MODE_TRUNCATE = 2,  // "w+b": created or emptied, read and write
    FILE_OPEN_MODE_APPEND = 3,    // "a+b": created when missing, writes go to the end
  };

  File();
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Without the failed-open line (for callers that probe for a file).
  void SuppressLogErrorsOnInit() { quiet_ = true; }
  // Closes any open stream first; on success the cursor is at the beginning.
  bool Initialize(const std::string& path, int32_t mode = FILE_OPEN_MODE_READ);
  void Close();
  bool IsOpen() const { return stream_ != nullptr; }
  const std::string& GetPath() const { return path_; }

  uint64_t Size();
  uint64_t Cursor();
  bool IsEOF();

  bool SeekBegin();
  bool SeekEnd();
  bool SeekTo(uint64_t position);
  bool SeekAhead(int64_t count);
  bool SeekBehind(int64_t count);

  // Exactly count bytes or false.
  bool ReadBuffer(uint8_t* buffer, uint64_t count);
  bool WriteBuffer(const uint8_t* buffer, uint64_t count);
  bool WriteString(const std::string& text);

  // networkOrder: big-endian in the file; otherwise host order.
  bool ReadUI8(uint8_t& value);
  bool ReadUI16(uint16_t& value, bool networkOrder = true);
  bool ReadUI24(uint32_t& value, bool networkOrder = true);
  bool ReadUI32(uint32_t& value, bool networkOrder = true);
  // Three big-endian bytes for the low 24 bits, then the top byte.
  bool ReadUI24WithTopByte(uint32_t& value);
  bool ReadUI64(uint64_t& value, bool networkOrder = true);
  // The same reads, leaving the cursor where it was.
  bool PeekUI8(uint8_t& value);
  bool PeekUI16(uint16_t& value, bool networkOrder = true);
  bool PeekUI24(uint32_t& value, bool networkOrder = true);
  bool PeekUI32(uint32_t& value, bool networkOrder = true);
  bool PeekUI24WithTopByte(uint32_t& value);
  bool PeekUI64(uint64_t& value, bool networkOrder = true);

  bool WriteUI8(uint8_t value);
  bool WriteUI16(uint16_t value, bool networkOrder = true);
  bool WriteUI24(uint32_t value, bool networkOrder = true);
  bool WriteUI32(uint32_t value, bool networkOrder = true);
  bool WriteUI24WithTopByte(uint32_t value);
  bool WriteUI64(uint64_t value, bool networkOrder = true);

  // The whole file, for files below 2^32 - 1 bytes.
  bool ReadAll(std::string& out);
  bool Flush();

 private:
  bool CheckOpen(const char* function, int32_t level = 1);
  bool ReadUnsigned(const char* function, uint8_t size, bool networkOrder, uint64_t& value);
  bool WriteUnsigned(uint8_t size, bool networkOrder, uint64_t value);
  bool PeekUnsigned(const char* function, uint8_t size, bool networkOrder, uint64_t& value);
  int64_t Measure();

  FILE* stream_ = nullptr;
  uint64_t size_ = 0;
  std::string path_;
  bool append_ = false;
  bool quiet_ = false;
  // C streams need a flush or seek between a read and a write in either order.
  enum class LastOp { kNone, kRead, kWrite } lastOp_ = LastOp::kNone;
  void SwitchTo(LastOp op);
};
