#pragma once

// Positioned file layer under every operation that edits a TZR container file
// in place (append engine, partition model, range utility, defragmenter, block
// scanner). One TzrIo owns one descriptor of one container file; it reads and
// writes whole records at given offsets, writes skip records over free space,
// copies byte ranges in the kernel, and holds the file's write lock.
//
// Failures are negative errno values (-5 EIO, -22 EINVAL, -28 ENOSPC, -34
// ERANGE, -37 ENOLCK, -74 EBADMSG, -114 EALREADY ...). Functions returning an
// offset return the offset just past what they read or wrote, 0 at end of file,
// or a negative errno. Nothing here logs or starts a thread; one thread uses an
// object at a time (only the write-locked flag and the size are atomic).

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::media {

// A byte range; valid when both fields are >= 0. Invalid ranges are {-1, -1}.
struct bounds_t {
  int64_t offset = -1;
  int64_t size = -1;

  bool IsValid() const { return offset >= 0 && size >= 0; }
  int64_t End() const { return IsValid() ? offset + size : -1; }
  bool operator==(const bounds_t&) const = default;
};

}  // namespace kwel::media

namespace kwel::mediaformats::internal {

using kwel::media::bounds_t;
using kwel::media::dts_cts_t;

// What the encoder needs of one record header.
struct record_header_t {
  uint16_t tid = 0;
  dts_cts_t timestamps;  // dts.value -1 / clockRate 0: no timestamp fields
  bool key = false;
};

// One decoded record header with its place in the file.
struct record_info_t : record_header_t {
  int64_t offset = 0;         // first byte of the record
  int64_t size = 0;           // header, payload, padding and trailer
  int64_t headerLength = 0;   // bytes before the payload
  uint64_t payloadLength = 0;

  void Reset() { *this = record_info_t{}; }
};

class TzrIo {
 public:
  TzrIo() = default;
  virtual ~TzrIo();
  TzrIo(const TzrIo&) = delete;
  TzrIo& operator=(const TzrIo&) = delete;

  // Opens read-write. Unless prelocked, holds a shared flock until Close, so
  // another descriptor holding the file exclusively makes this fail with -11.
  // Returns the file size or -errno; -114 when already open. With
  // follow_links false a symbolic link in the last component fails (-40),
  // and so does, once opened, what is not a regular file (-22) or a regular
  // file of more than one link (-31).
  int64_t Open(const std::string& path, bool prelocked, bool follow_links = true);
  // Creates the file (O_EXCL) with the permission mode; 0 or -errno.
  int64_t CreateExclusive(const std::string& path, mode_t mode);
  int Close();
  int Sync();

  // Write access: an exclusive flock (none when prelocked, where the caller's
  // inter-process lock already excludes other writers). -11 when someone else
  // holds the file.
  int WriteLock();
  // Back to the shared flock; on a failed downgrade stays write-locked.
  int WriteUnlock();
  bool IsWriteLocked() const { return writeLocked_.load(); }

  bool IsOpen() const { return fd_ >= 0; }
  bool IsPrelocked() const { return prelocked_; }
  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }
  // fstat size at attach, raised by every write.
  int64_t Size() const { return size_.load(); }
  bool IsSameFile(const TzrIo& other) const;
  bool Stat(struct stat& out) const;
  bool GetMtime(struct timespec& out) const;

  // Page-cache advice; length 0 means to the end of the file. -9 when closed;
  // callers ignore failures.
  int AdviseSequential(int64_t offset, int64_t length);
  int AdviseRandom(int64_t offset, int64_t length);
  int AdviseNormal(int64_t offset, int64_t length);
  int DropCacheRange(int64_t offset, int64_t length);

  int64_t ReadRecordHeader(int64_t offset, record_info_t& out) const;
  int64_t ReadRecordHeaderSkippingSkips(int64_t offset, record_info_t& out) const;
  int64_t ReadRecordHeaderOfType(int64_t offset, uint16_t tid, record_info_t& out) const;
  // Start of the record whose trailer ends at `end` (its end is not checked).
  int64_t ReadPreviousRecordHeader(int64_t end, record_info_t& out) const;
  // Payload length, -74 when the payload leaves the file, -5 on a short read.
  int64_t ReadPayload(const record_info_t& info, std::vector<uint8_t>& out) const;
  int64_t ReadRecord(int64_t offset, record_info_t& info, std::vector<uint8_t>& payload) const;
  int64_t ReadAt(int64_t offset, int64_t length, void* buffer) const;

  // Writers fail with -37 unless write-locked.
  int64_t WriteAt(int64_t offset, int64_t length, const void* bytes);
  int64_t WriteRecord(int64_t offset, const record_header_t& header, uint64_t payloadLength, const void* payload);
  // Covers exactly `size` bytes (>= 16, a multiple of 4) with skip records,
  // writing only their headers and trailers.
  int64_t WriteSkip(int64_t offset, int64_t size);
  int64_t FillSkip(int64_t start, int64_t end);
  // Copies a range to a lower offset, or to a higher one that does not overlap.
  int64_t MoveWithin(int64_t destination, bounds_t source);
  int64_t CopyFrom(int64_t destination, const TzrIo& source, bounds_t range);

  // Structural edits that must land together (headers, footers, skip
  // records, the first bytes of records made visible): between BeginPatch
  // and CommitPatch the writers above collect their bytes instead of writing
  // them, and CommitPatch stores them all through a shared mapping with no
  // system call or page fault in between, so a killed process leaves either
  // none or all of them. Bulk copies are refused meanwhile (-22); reads see
  // the file as it was. The pieces must lie inside the file. After a power
  // cut the patch may be torn: callers sync before and after it.
  void BeginPatch();
  int CommitPatch();
  void AbortPatch();
  bool IsPatching() const { return patching_; }

 private:
  int64_t Attach(int fd, bool prelocked);
  int64_t WriteOneSkip(int64_t offset, int64_t size);
  void RaiseSize(int64_t end);

  int fd_ = -1;
  bool prelocked_ = false;
  std::string path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::mutex writeMutex_;  // the write-locked flag and its flock change together
  std::atomic<bool> writeLocked_{false};
  std::atomic<int64_t> size_{0};
  bool patching_ = false;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> patch_;
};

// Decodes the header of the record at `offset` from its first `available`
// bytes (32 hold the largest header): the offset of the next record, -74 for
// a bad marker or flags, -9 for a bad check byte, -34 for a header cut off.
// TzrIo::ReadRecordHeader is one pread and this.
int64_t DecodeRecordHeader(const uint8_t* bytes, size_t available, int64_t offset, record_info_t& out);

// Clock code of a rate: 2 to 14 for the table rates, 1 for any other (0 too).
inline uint8_t ClockCodeFor(uint32_t clockRate) { return TzrClockCodeFromRate(clockRate); }
inline bool IsKeyTrackTid(uint16_t tid) { return TzrIsKeyTrack(tid); }

// High byte of the flags word for a header, and the clock code (low byte).
uint8_t RecordHeaderFlags(const record_header_t& header, uint8_t& clockCode);
int64_t RecordHeaderSize(const record_header_t& header);
// Whole record size; tail (when given) gets padding plus trailer.
int64_t RecordSize(const record_header_t& header, uint64_t payloadLength, int64_t* tail = nullptr);
int64_t EncodeRecordHeader(size_t capacity, uint8_t* buffer, const record_header_t& header, uint64_t payloadLength);
// Padding of `length` (header + payload) and the trailer; padding + 4 or -34.
int64_t EncodeTrailer(size_t capacity, uint8_t* buffer, uint64_t length);
std::vector<uint8_t> SerializeRecord(const record_header_t& header, const std::vector<uint8_t>& payload);
// 12 header and 4 trailer bytes of a skip record of total size S; S - 16 or -22.
int64_t BuildSkipRecord(std::vector<uint8_t>& header, std::vector<uint8_t>& trailer, int64_t totalSize);
int64_t MinSkipRecordSize();

std::vector<uint8_t> EncodeHeaderPayload(uint64_t contentSize, const fixed_metadata_t& fixed,
                                         const std::vector<uint8_t>& dynamic);
bool DecodeHeaderPayload(const std::vector<uint8_t>& payload, uint64_t& contentSize, fixed_metadata_t& fixed,
                         std::vector<uint8_t>& dynamic);
std::vector<uint8_t> EncodeFooterPayload(uint64_t contentSize, const std::vector<seek_point_t>& seekPoints);
bool DecodeFooterPayload(const std::vector<uint8_t>& payload, uint64_t& contentSize,
                         std::vector<seek_point_t>& seekPoints);
bool DecodeClockSyncPayload(const std::vector<uint8_t>& payload, int64_t& wallClockMillis);
std::vector<uint8_t> EncodeClockSyncPayload(int64_t wallClockMillis);
inline uint64_t HeaderPayloadSize(uint64_t dynamicLength) { return 20 + dynamicLength; }
inline uint64_t FooterPayloadSize(uint64_t seekPointCount) { return 12 + 16 * seekPointCount; }

// The timestamps re-expressed at a new clock rate (rounded half up).
void RescaleStamp(const dts_cts_t& in, dts_cts_t& out, uint32_t clockRate);
// Re-expresses the header's timestamps so that the record of that payload is
// exactly `targetSize` bytes; false when no expression has that size.
bool FitRecordSize(const record_header_t& in, record_header_t& out, int64_t targetSize, uint64_t payloadLength);

}  // namespace kwel::mediaformats::internal
