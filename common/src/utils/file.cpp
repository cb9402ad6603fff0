/*
 * Wraps a stdio stream with checked seeking, raw reads and writes, and integers of 1 to 8 bytes in
 * either byte order. Initialize opens the stream and measures it, and the other operations refuse
 * to work until that has succeeded. The typed integer methods go through ReadUnsigned and
 * WriteUnsigned, which assemble the bytes and hand them to ReadBuffer and WriteBuffer; the peeks
 * read and then step back. The stream position is shared by reading and writing, and lastOp_
 * remembers the last direction so that a reposition can be put between them. Failures are reported
 * by a false result, mostly with a log line.
 */
#include "common/file.h"

#include <cerrno>
#include <cstring>

#include "common/logger.h"

#define FILE_LOG(...) Logger::Log(1, "", 0, __func__, __VA_ARGS__)

namespace {

// The limit itself is refused: a single transfer may have at most 2^32 - 1 bytes.
constexpr uint64_t k4GB = 0x100000000ull;

// The write mode "r+b" needs an existing file and keeps its content, while "w+b" and "a+b" create
// a missing one. An unknown mode gives null, which Initialize rejects before it opens anything.
const char* ModeText(int32_t mode) {
  switch (mode) {
    case File::FILE_OPEN_MODE_READ: return "rb";
    case File::FILE_OPEN_MODE_WRITE: return "r+b";
    case File::FILE_OPEN_MODE_TRUNCATE: return "w+b";
    case File::FILE_OPEN_MODE_APPEND: return "a+b";
    default: return nullptr;
  }
}

bool HostIsBigEndian() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

}  // namespace

File::File() = default;

File::~File() { Close(); }

bool File::CheckOpen(const char* function, int32_t level) {
  if (stream_ != nullptr) return true;
  Logger::Log(level, "", 0, function, "File not opened");
  return false;
}

bool File::Initialize(const std::string& path, int32_t mode) {
  // An object can be reused for another file: the previous stream and its state are dropped first,
  // even if the new open then fails.
  Close();
  const char* modeText = ModeText(mode);
  if (modeText == nullptr) {
    FILE_LOG("Invalid open mode");
    return false;
  }
  stream_ = std::fopen(path.c_str(), modeText);
  if (stream_ == nullptr) {
    // Saved first, because evaluating and writing the log message may change errno.
    const int err = errno;
    if (!quiet_) FILE_LOG("Unable to open file %s with mode `%s`. Error was: (%d) %s", path.c_str(), modeText, err,
                          strerror(err));
    return false;
  }
  path_ = path;
  append_ = mode == FILE_OPEN_MODE_APPEND;
  // Measure proves that the stream can seek, so a pipe, for example, is refused here. Reading then
  // starts at offset 0 in all modes, append included.
  const int64_t size = Measure();
  if (size < 0 || fseeko(stream_, 0, SEEK_SET) != 0) {
    FILE_LOG("Unable to seek to the end of file");
    Close();
    return false;
  }
  size_ = static_cast<uint64_t>(size);
  return true;
}

void File::Close() {
  if (stream_ != nullptr) {
    std::fflush(stream_);
    std::fclose(stream_);
    stream_ = nullptr;
  }
  lastOp_ = LastOp::kNone;
  size_ = 0;
  path_.clear();
  append_ = false;
}

// Size by a seek to the end and back; -1 when a seek fails.
int64_t File::Measure() {
  // The cursor is saved and restored, so measuring does not move the caller's position.
  const off_t cursor = ftello(stream_);
  if (cursor < 0 || fseeko(stream_, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(stream_);
  if (fseeko(stream_, cursor, SEEK_SET) != 0) return -1;
  return end;
}

// Outside append mode the file is measured again on each call, so growth caused by others is
// noticed. If that fails, the last known size is returned.
uint64_t File::Size() {
  if (!CheckOpen(__func__, 2)) return 0;
  // In append mode writes land at the end, so the cached size is kept up to date.
  if (append_) return size_;
  const int64_t size = Measure();
  if (size >= 0) size_ = static_cast<uint64_t>(size);
  return size_;
}

uint64_t File::Cursor() {
  if (!CheckOpen(__func__, 2)) return 0;
  const off_t cursor = ftello(stream_);
  return cursor < 0 ? 0 : static_cast<uint64_t>(cursor);
}

// Turns true after a read has tried to pass the end; merely standing at the end is not enough, and
// a successful seek clears it. A file that is not open counts as ended.
bool File::IsEOF() {
  if (!CheckOpen(__func__, 2)) return true;
  return std::feof(stream_) != 0;
}

bool File::SeekBegin() {
  if (!CheckOpen(__func__)) return false;
  if (fseeko(stream_, 0, SEEK_SET) != 0) {
    FILE_LOG("Unable to seek to the beginning of file");
    return false;
  }
  return true;
}

bool File::SeekEnd() {
  if (!CheckOpen(__func__)) return false;
  if (fseeko(stream_, 0, SEEK_END) != 0) {
    FILE_LOG("Unable to seek to the end of file");
    return false;
  }
  return true;
}

bool File::SeekTo(uint64_t position) {
  if (!CheckOpen(__func__)) return false;
  // A position equal to the size is allowed and puts the cursor at the end.
  if (position > Size()) {
    FILE_LOG("End of file will be reached");
    return false;
  }
  if (fseeko(stream_, static_cast<off_t>(position), SEEK_SET) != 0) {
    FILE_LOG("Unable to seek to position %lu", static_cast<unsigned long>(position));
    return false;
  }
  return true;
}

bool File::SeekAhead(int64_t count) {
  if (!CheckOpen(__func__)) return false;
  if (count < 0) {
    FILE_LOG("Invalid count");
    return false;
  }
  const uint64_t cursor = Cursor();
  // The cursor is clamped to the size so that the unsigned subtraction cannot wrap. With size 100
  // and cursor 90, a count of 10 passes and 11 is refused; with the cursor beyond the end just 0
  // passes.
  if (static_cast<uint64_t>(count) > Size() - (cursor < Size() ? cursor : Size())) {
    FILE_LOG("End of file will be reached");
    return false;
  }
  if (fseeko(stream_, static_cast<off_t>(count), SEEK_CUR) != 0) {
    FILE_LOG("Unable to seek ahead %ld bytes", static_cast<long>(count));
    return false;
  }
  return true;
}

bool File::SeekBehind(int64_t count) {
  if (!CheckOpen(__func__)) return false;
  if (count < 0) {
    FILE_LOG("Invalid count");
    return false;
  }
  // Stepping back exactly to offset 0 is allowed: at cursor 4 a count of 4 passes and 5 is
  // refused.
  if (static_cast<uint64_t>(count) > Cursor()) {
    FILE_LOG("End of file will be reached");
    return false;
  }
  if (fseeko(stream_, -static_cast<off_t>(count), SEEK_CUR) != 0) {
    FILE_LOG("Unable to seek behind %ld bytes", static_cast<long>(count));
    return false;
  }
  return true;
}

// C requires a reposition between reading and writing on a stream opened for both. A seek by zero
// bytes satisfies that without moving the cursor.
void File::SwitchTo(LastOp op) {
  if (lastOp_ != LastOp::kNone && lastOp_ != op) fseeko(stream_, 0, SEEK_CUR);
  lastOp_ = op;
}

// All or nothing for the result, though not for the side effects: a short read returns false, but
// the cursor has moved and part of the buffer may be filled. A count of 0 succeeds even with a
// null buffer.
bool File::ReadBuffer(uint8_t* buffer, uint64_t count) {
  if (!CheckOpen(__func__)) return false;
  if (count == 0) return true;
  if (count >= k4GB) {
    FILE_LOG("Can't read more than 4GB of data at once");
    return false;
  }
  const uint64_t cursor = Cursor();
  SwitchTo(LastOp::kRead);
  // Cleared so that a read cut short by the end of the file logs error 0 and not a leftover from
  // an earlier call.
  errno = 0;
  if (buffer == nullptr || std::fread(buffer, 1, count, stream_) != count) {
    const int err = errno;
    FILE_LOG("Unable to read %lu bytes from the file. Cursor: %lu (0x%lx); (%d) %s", static_cast<unsigned long>(count),
             static_cast<unsigned long>(cursor), static_cast<unsigned long>(cursor), err, strerror(err));
    return false;
  }
  return true;
}

bool File::WriteBuffer(const uint8_t* buffer, uint64_t count) {
  if (!CheckOpen(__func__)) return false;
  if (count == 0) return true;
  if (count >= k4GB) {
    FILE_LOG("Can't write more than 4GB of data at once");
    return false;
  }
  // In append mode the data lands at the end wherever the cursor stands, so the old size is the
  // start of the write.
  const uint64_t cursor = append_ ? size_ : Cursor();
  SwitchTo(LastOp::kWrite);
  if (buffer == nullptr || std::fwrite(buffer, 1, count, stream_) != count) {
    FILE_LOG("Unable to write %lu bytes to file", static_cast<unsigned long>(count));
    return false;
  }
  // Only a write that passes the old end grows the size: with size 100, 10 bytes at 95 give 105,
  // while 10 bytes at 20 leave it at 100.
  if (cursor + count > size_) size_ = cursor + count;
  return true;
}

bool File::WriteString(const std::string& text) {
  return WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The size must be 1 to 8, the room in the local buffer. Without networkOrder the bytes are in
// host order: 01 02 gives 0x0102 in network order and 0x0201 on a little-endian host. The value is
// left alone when the read fails.
bool File::ReadUnsigned(const char* function, uint8_t size, bool networkOrder, uint64_t& value) {
  if (!CheckOpen(function)) return false;
  uint8_t bytes[8];
  if (!ReadBuffer(bytes, size)) return false;
  value = 0;
  for (uint8_t i = 0; i < size; ++i) {
    const uint8_t b = networkOrder || HostIsBigEndian() ? bytes[i] : bytes[size - 1 - i];
    value = (value << 8) | b;
  }
  return true;
}

// Takes the bytes from the most significant down and places them from the front or from the back.
// Two bytes of 0x0102 become 01 02 in network order and 02 01 on a little-endian host.
bool File::WriteUnsigned(uint8_t size, bool networkOrder, uint64_t value) {
  uint8_t bytes[8];
  for (uint8_t i = 0; i < size; ++i) {
    const uint8_t b = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    if (networkOrder || HostIsBigEndian()) bytes[i] = b;
    else bytes[size - 1 - i] = b;
  }
  return WriteBuffer(bytes, size);
}

// The step back happens after a full read; when too few bytes are left, the cursor stays where the
// short read ended.
bool File::PeekUnsigned(const char* function, uint8_t size, bool networkOrder, uint64_t& value) {
  if (!ReadUnsigned(function, size, networkOrder, value)) return false;
  return SeekBehind(size);
}

bool File::ReadUI8(uint8_t& value) {
  uint64_t v = 0;
  if (!ReadUnsigned(__func__, 1, true, v)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

bool File::ReadUI16(uint16_t& value, bool networkOrder) {
  uint64_t v = 0;
  if (!ReadUnsigned(__func__, 2, networkOrder, v)) return false;
  value = static_cast<uint16_t>(v);
  return true;
}

bool File::ReadUI24(uint32_t& value, bool networkOrder) {
  uint64_t v = 0;
  if (!ReadUnsigned(__func__, 3, networkOrder, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool File::ReadUI32(uint32_t& value, bool networkOrder) {
  uint64_t v = 0;
  if (!ReadUnsigned(__func__, 4, networkOrder, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The fourth byte in the file is the top byte of the value: 11 22 33 44 is read as 0x11223344 and
// rearranged to 0x44112233.
bool File::ReadUI24WithTopByte(uint32_t& value) {
  uint64_t v = 0;
  if (!ReadUnsigned(__func__, 4, true, v)) return false;
  value = static_cast<uint32_t>(((v & 0xFF) << 24) | (v >> 8));
  return true;
}

bool File::ReadUI64(uint64_t& value, bool networkOrder) { return ReadUnsigned(__func__, 8, networkOrder, value); }

bool File::PeekUI8(uint8_t& value) {
  uint64_t v = 0;
  if (!PeekUnsigned(__func__, 1, true, v)) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

bool File::PeekUI16(uint16_t& value, bool networkOrder) {
  uint64_t v = 0;
  if (!PeekUnsigned(__func__, 2, networkOrder, v)) return false;
  value = static_cast<uint16_t>(v);
  return true;
}

bool File::PeekUI24(uint32_t& value, bool networkOrder) {
  uint64_t v = 0;
  if (!PeekUnsigned(__func__, 3, networkOrder, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool File::PeekUI32(uint32_t& value, bool networkOrder) {
  uint64_t v = 0;
  if (!PeekUnsigned(__func__, 4, networkOrder, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool File::PeekUI24WithTopByte(uint32_t& value) {
  if (!ReadUI24WithTopByte(value)) return false;
  return SeekBehind(4);
}

bool File::PeekUI64(uint64_t& value, bool networkOrder) { return PeekUnsigned(__func__, 8, networkOrder, value); }

bool File::WriteUI8(uint8_t value) { return WriteUnsigned(1, true, value); }
bool File::WriteUI16(uint16_t value, bool networkOrder) { return WriteUnsigned(2, networkOrder, value); }
// The top byte of the value is dropped: 0x44112233 is written as 11 22 33 in network order.
bool File::WriteUI24(uint32_t value, bool networkOrder) { return WriteUnsigned(3, networkOrder, value & 0xFFFFFF); }
bool File::WriteUI32(uint32_t value, bool networkOrder) { return WriteUnsigned(4, networkOrder, value); }
// The inverse of ReadUI24WithTopByte: 0x44112233 becomes 0x11223344 and is written as 11 22 33 44.
bool File::WriteUI24WithTopByte(uint32_t value) {
  return WriteUnsigned(4, true, (static_cast<uint64_t>(value & 0xFFFFFF) << 8) | (value >> 24));
}
bool File::WriteUI64(uint64_t value, bool networkOrder) { return WriteUnsigned(8, networkOrder, value); }

// Reads from the beginning wherever the cursor was and leaves it at the end. The string is empty
// after any failure, and an empty file succeeds with an empty string.
bool File::ReadAll(std::string& out) {
  out.clear();
  if (!CheckOpen(__func__)) return false;
  const uint64_t size = Size();
  if (size >= 0xFFFFFFFFull) {
    FILE_LOG("ReadAll can only be done on files smaller than 2^32 bytes (4GB)");
    return false;
  }
  if (fseeko(stream_, 0, SEEK_SET) != 0) {
    FILE_LOG("Unable to seek to begin");
    return false;
  }
  out.resize(size);
  if (size != 0 && std::fread(out.data(), 1, size, stream_) != size) {
    out.clear();
    FILE_LOG("Unable to read data");
    return false;
  }
  return true;
}

// The result is the stream's error flag, which also covers earlier reads and writes, not just this
// flush.
bool File::Flush() {
  if (!CheckOpen(__func__)) return false;
  std::fflush(stream_);
  return std::ferror(stream_) == 0;
}
