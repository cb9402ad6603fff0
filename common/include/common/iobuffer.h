// Growable byte buffer with a hard cap of 256 MiB: bytes are appended at the
// published end and consumed from the front. The snapshot and timelapse code
// collects images and stream bytes in it and reads the unread bytes in place
// (GetPointer(), GetAvailableBytesCount() bytes); it also carries descriptor,
// socket, File and BIO readers, socket writers and a text dump.
//
// No lock: one thread uses a buffer at a time.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

class File;
struct bio_st;

class IOBuffer {
 public:
  // Told how many bytes each send moved (0 on failure).
  class SendObserver {
   public:
    virtual ~SendObserver() = default;
    virtual void OnBytesSent(uint32_t count) = 0;
  };

  static constexpr uint32_t kMaxSize = 0x10000000;  // 256 MiB
  static constexpr uint32_t kDefaultMinimumChunk = 4096;

  IOBuffer();
  virtual ~IOBuffer();
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  // Unread bytes: GetAvailableBytesCount() of them from GetPointer().
  const uint8_t* GetPointer() const { return storage_ + consumed_; }
  uint32_t GetAvailableBytesCount() const { return published_ - consumed_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetPublished() const { return published_; }
  uint32_t GetConsumed() const { return consumed_; }
  // -1 when unlimited.
  int32_t GetSendLimit() const { return sendLimit_; }
  void SetSendLimit(int32_t limit) { sendLimit_ = limit; }

  // Smallest capacity of a new storage; tests shrink it to reach the
  // compaction cases with small buffers.
  void SetMinimumChunkForTest(uint32_t size) { minimumChunk_ = size; }

  // On a fresh buffer: EnsureSize(n). On a used one: a misuse that ends the process.
  bool Initialize(uint32_t n);
  // True when n more bytes fit after the published end, growing or
  // compacting as needed; false (logged, buffer unchanged) past the cap.
  bool EnsureSize(uint32_t n);

  // ---- appending ----
  // Length 0 is true even for null; null or an overflowing length is false.
  bool ReadFromBytes(const void* bytes, uint32_t length);
  // The first length unread bytes of other, left unread there; false (and
  // nothing appended) when other has fewer.
  bool ReadFromInputBuffer(const IOBuffer& other, uint32_t length);
  // n bytes starting offset bytes after other's first unread byte; false
  // (nothing appended) past other's unread bytes.
  bool ReadFromBufferRange(const IOBuffer& other, uint32_t offset, uint32_t n);
  // Moves other's unread bytes here (the storages are exchanged when both
  // are unlimited and this one is empty; else up to other's send limit is
  // copied and consumed there).
  bool ReadFromInputBufferWithIgnore(IOBuffer& other);
  bool ReadFromRepeat(uint8_t byte, uint32_t count);
  bool ReadFromString(const std::string& text);
  bool ReadFromUI8(uint8_t value);
  // Host order, byte-swapped when swap is set.
  bool ReadFromUI16(uint16_t value, bool swap);
  bool ReadFromUI32(uint32_t value, bool swap);
  bool ReadFromUI64(uint64_t value, bool swap);

  // ---- descriptors, sockets, files ----
  // One read of exactly-requested n (1 to 0xFFFFFFFE) bytes; EAGAIN gives
  // count 0, error 0 and true; end of data gives error 104 and false.
  bool ReadFromFd(int fd, uint32_t n, int32_t& count, int32_t& error);
  // One read of up to n bytes; true only when bytes arrived.
  bool ReadFromFdOnce(int fd, uint32_t n, int32_t& count);
  // One receive; n of 0 or a closed peer gives error 104; true when bytes
  // arrived or the error is EINPROGRESS or EAGAIN (count 0).
  bool ReadFromTCPFd(int fd, uint32_t n, int32_t& count, int32_t& error);
  // One datagram (room for 64 KiB is made first) with its sender.
  bool ReadFromUDPFd(int fd, int32_t& count, sockaddr_storage& peer);
  bool ReadFromFile(File& file, uint32_t n);
  // Everything pending in the BIO; null is true.
  bool ReadFromBIO(bio_st* bio);

  // ---- consuming ----
  // Consumes n bytes (at most the unread count) and takes them off a limited send limit.
  bool Ignore(uint32_t n);
  bool IgnoreAll();

  // ---- writers ----
  // One send of at most the send limit and maximum; the sent bytes are
  // consumed and reported to the observer. EINPROGRESS or EAGAIN gives count 0 and true.
  bool WriteToTCPFd(int fd, uint32_t maximum, int32_t& count, int32_t& error);
  // One write of all unread bytes; the written bytes are consumed and reported.
  bool WriteToStdio(int fd, uint32_t maximum, int32_t& count);
  void SetObserver(SendObserver* observer) { observer_ = observer; }

  // ---- dump ----
  // Counters, then a hex dump of limit bytes from offset start of the
  // storage (limit 0: up to the published end).
  std::string ToString(uint32_t start = 0, uint32_t limit = 0) const;
  static std::string HexDump(const void* bytes, uint32_t length);

 private:
  // Consumes n (<= unread) and resets both counts once everything is read.
  void Consume(uint32_t n);
  void Recycle();

  uint8_t* storage_ = nullptr;
  uint32_t size_ = 0;
  uint32_t published_ = 0;
  uint32_t consumed_ = 0;
  uint32_t minimumChunk_ = kDefaultMinimumChunk;
  int32_t sendLimit_ = -1;
  SendObserver* observer_ = nullptr;
};
