/*
 * Copies the record content of a source file's partitions into the last partition of a destination
 * file, adding a partition first when the destination has none or the caller asks for one. Append
 * opens both files and hands them to AppendCore, which runs VerifyContent over the source before
 * it takes the destination's write lock. With the lock held it settles the target, checks that the
 * whole source fits, and passes WriteBundle to the target as the routine that moves the bytes. If
 * the source does not fit, a partition created by the same call is deleted again. Settings live in
 * one process-wide record, filled from the environment on first use.
 */
#include "kwel_mediaformats/tzrioappend.h"

#include <strings.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/platform.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/tzriofile.h"

namespace kwel::mediaformats {

using internal::bounds_t;
using internal::record_info_t;
using internal::TzrIo;
using internal::TzrIoFile;
using internal::TzrIoPartition;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
namespace err = kwel::errors;

namespace {

// Serves as both size and alignment of the staging buffer, and as the destination boundary that
// WriteBundle aligns its writes to.
constexpr size_t kStagingSize = 2097152;
// Compared with whole milliseconds by a strict greater-than: an append of 5000.9 ms truncates to
// 5000 and is not logged as slow, one of 5001 ms is.
constexpr int64_t kSlowAppendMillis = 5000;

// The atomics let SetOptions run while other threads append. Each field is loaded on its own, so a
// reader may see a mix of old and new settings.
struct options_record_t {
  std::atomic<bool> buffered{true};
  std::atomic<bool> prelocked{true};
  std::atomic<int32_t> flush{TzrIoAppend::NoFlush};
  // Can be a plain bool because it is written only in the initialiser, before any other thread can
  // reach the record.
  bool trace = false;
};

// The record is heap-allocated and not deleted, so it stays usable while other static objects are
// being destroyed at exit.
options_record_t& OptionsRecord() {
  // Created once, under the initialisation guard of a function-local static.
  static options_record_t* record = [] {
    auto* r = new options_record_t;
    r->buffered.store(TzrIoAppend::ParseBool(std::getenv("QV_APPEND_BUFFERED"), true));
    r->prelocked.store(TzrIoAppend::ParseBool(std::getenv("QV_APPEND_PRELOCKED"), true));
    r->flush.store(TzrIoAppend::ParseFlushMode(std::getenv("QV_APPEND_FLUSH"), TzrIoAppend::NoFlush));
    // Presence alone switches tracing on; a value of "0" or an empty value does so too.
    r->trace = std::getenv("ADDON_TRACE_TZR_APPEND") != nullptr;
    return r;
  }();
  return *record;
}

// Phase durations of the slow-append line.
int64_t WallClockMicros() { return static_cast<int64_t>(::getWallClockMicros()); }

int64_t Millis(int64_t micros) { return micros / 1000; }

// Expects a negative errno, as the file calls here return it. The GNU strerror_r may return the
// local buffer, so the text is copied into a string before the buffer goes out of scope.
std::string ErrnoText(int64_t negativeErrno) {
  char buffer[128];
  return std::string(::strerror_r(static_cast<int>(-negativeErrno), buffer, sizeof(buffer)));
}

// Releases the destination's write lock on every path out of the core.
class WriteLockGuard {
 public:
  // Does not lock: the caller must already hold the write lock, and io must outlive the guard.
  explicit WriteLockGuard(TzrIo& io) : io_(io) {}
  ~WriteLockGuard() { Release(); }
  // Safe to repeat. The core releases early on its normal exits, and the destructor then finds the
  // flag set and does not unlock a second time.
  void Release() {
    if (!released_) {
      released_ = true;
      io_.WriteUnlock();
    }
  }

 private:
  TzrIo& io_;
  bool released_ = false;
};

// Returns the number of bytes written, or an error code. The marks t0 to t4 split the run into
// source verification, waiting for the lock, preparing the target and copying; the log lines print
// these four durations in that order.
int64_t AppendCore(TzrIoFile& src, TzrIoFile& dst, const std::string& srcPath, const std::string& dstPath,
                   bool createNewPartition, const fixed_metadata_t& fixedMetadata,
                   std::vector<uint8_t>& dynamicMetadata, int64_t t0) {
  const options_record_t& options = OptionsRecord();
  if (src.PartitionCount() == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " src " << srcPath << " is empty";
    return KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_NOT_PARTITIONED);
  }
  int64_t total = 0;
  uint64_t seekPoints = 0;
  // The entire source is checked before the write lock is requested, so a bad record in a later
  // partition is found before any earlier one is appended, and other writers do not wait for the
  // check.
  for (auto& p : src.Partitions()) {
    int r = p.LoadSeekpoints();
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " src " << srcPath
                                << " LoadSeekpoints failed: " << ErrnoText(r);
      return KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_NOT_PARTITIONED);
    }
    internal::record_fault_t fault;
    r = p.OpenContent([&](TzrIo& io, bounds_t range) {
      return internal::VerifyContent(io.Descriptor(), range, p.SeekPoints(), fault);
    });
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " src " << srcPath
                                << " content verification failed: " << ErrnoText(r);
      return KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_NOT_PARTITIONED);
    }
    // A positive result means that a particular record was refused and fault describes it.
    // Negative results carry an errno and become the general not-partitioned error above.
    if (r > 0) {
      return internal::RefuseRecord("TzrIoAppend::Append", srcPath, fault);
    }
    total += p.Content().IsValid() ? p.Content().size : 0;
    seekPoints += p.SeekPoints().size();
  }
  // Partitions may exist and still hold no content. This ends the call before an empty source
  // could cause a partition to be created in the destination.
  if (total == 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TzrIoAppend::" << "Append" << " empty source " << srcPath;
    return KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_NOT_PARTITIONED);
  }

  const int64_t t1 = WallClockMicros();
  int r = dst.WriteLock();
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " WriteLock " << dstPath
                              << " failed: " << ErrnoText(r);
    return TzrIoAppend::MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
  }
  // Built only after WriteLock succeeded, so a failed lock attempt is not followed by an unlock.
  WriteLockGuard lock(dst);
  const int64_t t2 = WallClockMicros();

  bool created = false;
  // Moves dynamicMetadata away, so it may run only once per append; its two call sites are in
  // exclusive branches. The created flag is set on success only, which limits the rollback below
  // to a partition this call added.
  auto create = [&]() -> int {
    const int c = dst.CreatePartitionFromSource(src, fixedMetadata, std::move(dynamicMetadata));
    if (c < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " CreatePartitionFromSource failed: "
                                << ErrnoText(c);
      return c;
    }
    created = true;
    return 0;
  };
  // A destination without partitions gets one even when createNewPartition is false, since there
  // is no tail to append to.
  if (dst.PartitionCount() == 0) {
    if ((r = create()) < 0) {
      return TzrIoAppend::MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
    }
  } else if (createNewPartition) {
    // If the current tail's seek points cannot be loaded, the append stops here, before a new
    // partition is placed after it.
    r = dst.LastPartition()->LoadSeekpoints();
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " dst tail LoadSeekpoints failed: "
                                << ErrnoText(r);
      return TzrIoAppend::MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
    }
    if ((r = create()) < 0) {
      return TzrIoAppend::MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
    }
  }
  // Must be looked up after the creation step: it is the new partition if one was made, otherwise
  // the existing tail.
  TzrIoFile::Position target = dst.LastPartition();
  r = target->LoadSeekpoints();
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " target LoadSeekpoints failed: " << ErrnoText(r);
    return TzrIoAppend::MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
  }

  // Only the target partition is considered, never free space elsewhere.
  if (target->HasRoomFor(src.Partitions().back().FooterStamp(), total, seekPoints)) {
    // The room check used the sums over all source partitions, so the loop below does not start
    // unless everything fits. Two partitions of 3 MiB and 1 MiB are tested as 4 MiB, together with
    // their combined seek point count.
    const int64_t t3 = WallClockMicros();
    static std::once_flag setupLogged;
    // Logged once per process, with the settings in force at that moment; later changes through
    // SetOptions do not repeat the line.
    std::call_once(setupLogged, [&] {
      KWEL_LOG(LOG_LEVEL_INFO) << "TzrIoAppend::Append active setup: "
                               << (options.buffered.load() ? "Buffered" : "Legacy") << "."
                               << TzrIoAppend::FlushModeName(options.flush.load());
    });
    int64_t written = 0, appended = 0;
    for (auto& p : src.Partitions()) {
      int64_t w = target->AppendPartition(p, internal::WriteBundle);
      // This one errno means the bundle route is not available for the partition, so the content
      // is appended and then flushed as two steps. Both results are added: 1000 from the append
      // and 200 from the flush count as 1200.
      if (w == -EOPNOTSUPP) {
        const int64_t a = target->AppendContentOf(p);
        if (a < 0) {
          w = a;
        } else {
          const int64_t f = target->Flush(false);
          w = f < 0 ? f : a + f;
        }
      }
      if (w < 0) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " Append " << srcPath << " -> " << dstPath
                                  << " failed: " << ErrnoText(w);
        return TzrIoAppend::MapErrno(w, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
      }
      written += w;
      // Counts content only, whereas written also includes the header and trailing bytes that
      // WriteBundle reports. The cache range below needs the pure content size.
      appended += p.Content().IsValid() ? p.Content().size : 0;
    }
    const int64_t t4 = WallClockMicros();
    // The appended bytes are the last ones of the target's content. With the content ending at
    // 10000 and 3000 bytes appended, the range starts at 7000 and is 3000 long.
    if (options.flush.load() == TzrIoAppend::FullFlush) {
      dst.DropCacheRange(target->Content().End() - appended, appended);
    }
    if (options.trace || Millis(t4 - t0) > kSlowAppendMillis) {
      KWEL_LOG(LOG_LEVEL_INFO) << "<-# TzrIoAppend::" << "Append" << " in " << Millis(t4 - t0) << "ms"
                               << " (" << Millis(t1 - t0) << "/" << Millis(t2 - t1) << "/" << Millis(t3 - t2) << "/"
                               << Millis(t4 - t3) << ")" << " srcFilePath=" << srcPath << " bytes=" << written;
    }
    lock.Release();
    return written;
  }

  bool rollbackFailed = false;
  // Reached only when the source does not fit. An existing tail is left alone; a partition made by
  // this call is removed so that a failed append does not leave an empty one behind.
  if (created) {
    const int64_t d = dst.DeletePartition(target);
    if (d < 0) {
      rollbackFailed = true;
      KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " rollback DeletePartition failed: "
                                << ErrnoText(d);
    }
  }
  // Unlocks before the cache work below, so that other writers need not wait for it.
  lock.Release();
  // LateFlush acts only on this out-of-space path and covers the file from offset 0 to its current
  // size. If Stat fails, the step is skipped without changing the result.
  if (options.flush.load() == TzrIoAppend::LateFlush) {
    struct stat st {};
    if (dst.Stat(st)) {
      dst.DropCacheRange(0, st.st_size);
    }
  }
  if (options.trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# TzrIoAppend::" << "Append" << " NOT_ENOUGH_SPACE in "
                             << Millis(WallClockMicros() - t0) << "ms" << " (" << Millis(t1 - t0) << "/"
                             << Millis(t2 - t1) << "/0/0) srcFilePath=" << srcPath;
  }
  // A failed rollback changes the error, so the caller can tell a destination that is merely full
  // from one that still holds the unwanted partition.
  return KWEL_MAKE_ERROR(rollbackFailed ? err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT
                                        : err::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
}

// One staging buffer per thread, allocated on its first use.
struct staging_buffer_t {
  uint8_t* data = nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment, which holds here because both
  // are the same constant. On failure data stays null, and WriteBundle tests for that.
  staging_buffer_t() {
    data = static_cast<uint8_t*>(std::aligned_alloc(kStagingSize, kStagingSize));
    kwel::abstraction::AdviseHugePages(data, kStagingSize);
  }
  ~staging_buffer_t() { std::free(data); }
  // A copy would make two destructors free the same buffer.
  staging_buffer_t(const staging_buffer_t&) = delete;
  staging_buffer_t& operator=(const staging_buffer_t&) = delete;
};

}  // namespace

// The fallback applies only when the variable is unset. Any set text other than "1", "true" or
// "on", in any letter case, gives false, even if the fallback is true.
bool TzrIoAppend::ParseBool(const char* value, bool fallback) {
  if (value == nullptr) {
    return fallback;
  }
  return ::strcasecmp(value, "1") == 0 || ::strcasecmp(value, "true") == 0 || ::strcasecmp(value, "on") == 0;
}

// As in ParseBool, unknown text does not select the fallback: with a fallback of FullFlush, "LATE"
// gives LateFlush and "none" gives NoFlush.
TzrIoAppend::FlushMode TzrIoAppend::ParseFlushMode(const char* value, FlushMode fallback) {
  if (value == nullptr) {
    return fallback;
  }
  if (::strcasecmp(value, "full") == 0 || ::strcasecmp(value, "1") == 0 || ::strcasecmp(value, "true") == 0 ||
      ::strcasecmp(value, "on") == 0) {
    return FullFlush;
  }
  if (::strcasecmp(value, "late") == 0) {
    return LateFlush;
  }
  return NoFlush;
}

const char* TzrIoAppend::FlushModeName(int32_t mode) {
  switch (mode) {
    case FullFlush:
      return "FullFlush";
    case LateFlush:
      return "LateFlush";
    case NoFlush:
      return "NoFlush";
    default:
      return "?";
  }
}

// The environment wins over the caller's defaults: with QV_APPEND_FLUSH set to "late", a default
// of FullFlush still ends up as LateFlush. The trace flag is not touched.
void TzrIoAppend::SetOptions(const Options& defaults) {
  options_record_t& r = OptionsRecord();
  r.buffered.store(ParseBool(std::getenv("QV_APPEND_BUFFERED"), defaults.buffered));
  r.prelocked.store(ParseBool(std::getenv("QV_APPEND_PRELOCKED"), defaults.prelocked));
  r.flush.store(ParseFlushMode(std::getenv("QV_APPEND_FLUSH"), defaults.flush));
}

TzrIoAppend::Options TzrIoAppend::GetOptions() {
  const options_record_t& r = OptionsRecord();
  return Options{r.buffered.load(), r.prelocked.load(), static_cast<FlushMode>(r.flush.load())};
}

bool TzrIoAppend::TraceEnabled() { return OptionsRecord().trace; }

// Takes a negative errno, so -EAGAIN reports a locked file. The second group keeps its errno in
// the returned code; anything else becomes the fallback, which each call site picks to suit the
// file it was working on.
int32_t TzrIoAppend::MapErrno(int64_t e, int32_t fallback) {
  switch (-e) {
    case ENOLCK:
    case EAGAIN:
      return KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_FILE_LOCKED);
    case EROFS:
    case EMFILE:
    case ENFILE:
    case EACCES:
    case ENOENT:
    case EPERM:
      return KWEL_MAKE_ERRNO_ERROR(static_cast<int>(-e));
    case ENOSPC:
      return KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
    default:
      return fallback;
  }
}

int64_t TzrIoAppend::Append(const std::string& sourcePath, const std::string& destinationPath,
                            bool createNewPartition, const fixed_metadata_t& fixedMetadata,
                            std::vector<uint8_t> dynamicMetadata) {
  const options_record_t& options = OptionsRecord();
  if (options.trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> TzrIoAppend::" << "Append" << " srcFilePath=" << sourcePath
                             << " dstFilePath=" << destinationPath
                             << " create_new_partition=" << (createNewPartition ? 1 : 0);
  }
  // Declared first so that the destination is destroyed first.
  TzrIoFile src("AppendSrc");
  // A chunk replaced by a link after it was admitted must not make us read,
  // append and later delete whatever the link points to.
  int64_t r = src.Open(sourcePath, false, false);
  // Source failures fall back to the not-partitioned error and destination failures to invalid
  // file content, which shows the caller which side was at fault.
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " open src " << sourcePath
                              << " failed: " << ErrnoText(r);
    return MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_NOT_PARTITIONED));
  }
  TzrIoFile dst("AppendDst");
  r = dst.Open(destinationPath, options.prelocked.load());
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoAppend::" << "Append" << " open dst " << destinationPath
                              << " failed: " << ErrnoText(r);
    return MapErrno(r, KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT));
  }
  // Taken after both opens, so time spent opening the files is not part of the logged durations.
  const int64_t t0 = WallClockMicros();
  return AppendCore(src, dst, sourcePath, destinationPath, createNewPartition, fixedMetadata, dynamicMetadata, t0);
}

namespace internal {

// Walks the records of the range and returns 0 if all pass, 1 if a record is refused with fault
// filled in, or a negative errno for read errors and broken structure. It uses pread, so the
// descriptor's file position does not move. An empty range returns 0.
int VerifyContent(int fd, bounds_t range, const std::vector<seek_point_t>& seekPoints, record_fault_t& fault) {
  fault = record_fault_t{};
  const int64_t end = range.End();
  std::vector<int64_t> points;
  for (const seek_point_t& point : seekPoints) {
    // Points outside the range are ignored; one exactly at the end is outside too.
    if (point._offset >= range.offset && point._offset < end) {
      points.push_back(point._offset);
    }
  }
  std::sort(points.begin(), points.end());
  // Only moves forward. As the points are sorted and the records are visited in rising order, one
  // pass matches them all.
  size_t nextPoint = 0;
  const auto refuse = [&](int64_t offset, TzrRecordFault why) {
    fault = record_fault_t{offset, why};
    return 1;
  };
  // Each seek point must be where a record starts: reading from it begins
  // with that record's header.
  const auto pointsBefore = [&](int64_t pos) {
    // Uses up the points at or before pos and reports one that lies strictly before it, because
    // such a point matched no record start. With records at 0, 100 and 250, a point at 100 is
    // consumed at 100, while one at 120 is found at 250. Duplicates are consumed together.
    for (; nextPoint < points.size() && points[nextPoint] <= pos; ++nextPoint) {
      if (points[nextPoint] < pos) {
        return true;
      }
    }
    return false;
  };

  std::unordered_map<uint16_t, int64_t> lastDts;
  record_info_t previous;  // offset -1: no record before this one in the range
  previous.offset = -1;
  // The size marker of a record is read with the next record's header.
  const auto checkMarker = [&](const uint8_t* marker) {
    // The marker is a big-endian 32-bit number: the bytes 00 00 01 2C read as 300.
    const uint32_t value = (uint32_t{marker[0]} << 24) | (uint32_t{marker[1]} << 16) | (uint32_t{marker[2]} << 8) |
                           marker[3];
    return TzrIsSizeMarkerOf(value, previous.size);
  };
  int64_t pos = range.offset;
  while (pos < end) {
    // One read per record: the marker of the record before, then its header
    // and first payload bytes.
    uint8_t window[4 + TZR_RECORD_CHECK_SIZE];
    // From the second record on, the read starts 4 bytes early to pick up the previous record's
    // marker. The first record has no predecessor in the range, so nothing is skipped.
    const size_t skip = previous.offset >= 0 ? 4 : 0;
    const ssize_t got = ::pread(fd, window, skip + TZR_RECORD_CHECK_SIZE, pos - static_cast<int64_t>(skip));
    if (got < 0) {
      return -errno;
    }
    // Not one byte of the header was read, so the file ends before the range does.
    if (static_cast<size_t>(got) <= skip) {
      return -EIO;
    }
    // The marker belongs to the record before, so that record's offset is reported and not pos.
    if (skip != 0 && !checkMarker(window)) {
      return refuse(previous.offset, TzrRecordFault::kSizeMarker);
    }
    const uint8_t* head = window + skip;
    const size_t available = static_cast<size_t>(got) - skip;
    record_info_t rec;
    const int64_t next = DecodeRecordHeader(head, available, pos, rec);
    if (next < 0) {
      return static_cast<int>(next);
    }
    // A record must end within the range; one that crosses the end is a structural error, not a
    // refused record.
    if (next > end) {
      return -EBADMSG;
    }
    // Partition headers and footers frame the content and must not occur inside it.
    if (rec.tid == TZR_TID_PARTITION_HEADER || rec.tid == TZR_TID_PARTITION_FOOTER) {
      return -EBADMSG;
    }
    if (pointsBefore(pos)) {
      return refuse(pos, TzrRecordFault::kSeekPoint);
    }
    const TzrRecordFault why = TzrCheckRecord(head, available);
    if (why != TzrRecordFault::kNone) {
      return refuse(pos, why);
    }
    // Decoding timestamps must not go backwards within one tid; equal values pass. For 100, 100,
    // 90 the third record fails. Skip records, records without a clock rate and negative values
    // take no part in the comparison.
    if (rec.tid != TZR_TID_SKIP && rec.timestamps.dts.clockRate != 0 && rec.timestamps.dts.value >= 0) {
      const int64_t dts = rec.timestamps.dts.value;
      auto it = lastDts.find(rec.tid);
      if (it != lastDts.end() && it->second > dts) {
        return -EBADMSG;
      }
      lastDts[rec.tid] = dts;
    }
    previous = rec;
    pos = next;
  }
  // Here pos equals end, so this catches a point inside the last record, which had no following
  // record to expose it.
  if (pointsBefore(end)) {
    return refuse(end, TzrRecordFault::kSeekPoint);
  }
  // The last record has no successor whose read would include its marker, so the final 4 bytes of
  // the range are read separately. With no records at all, previous.offset is still -1 and nothing
  // is read.
  if (previous.offset >= 0) {
    uint8_t marker[4];
    const ssize_t got = ::pread(fd, marker, sizeof(marker), end - 4);
    if (got < 0) {
      return -errno;
    }
    if (static_cast<size_t>(got) != sizeof(marker)) {
      return -EIO;
    }
    if (!checkMarker(marker)) {
      return refuse(previous.offset, TzrRecordFault::kSizeMarker);
    }
  }
  return 0;
}

// Logs the refusal and attaches the offset and fault text as error info, so a caller can name the
// record and not just the file.
int32_t RefuseRecord(const char* who, const std::string& sourcePath, const record_fault_t& fault) {
  KWEL_LOG(LOG_LEVEL_ERROR) << who << " src " << sourcePath << " record at offset " << fault.offset
                            << " refused: " << TzrRecordFaultText(fault.fault);
  const int32_t code = KWEL_MAKE_ERROR(err::MEDIAFORMATS_ERR_RECORD_REFUSED);
  kwel::errors::AddErrorInfo("recordOffset", std::to_string(fault.offset));
  kwel::errors::AddErrorInfo("recordFault", TzrRecordFaultText(fault.fault));
  return code;
}

// Writes content, trailing bytes, skip end and header, in that order, and returns their total size
// or a negative errno. The layout checks come first, so overlapping regions are rejected before
// anything is written.
int64_t WriteBundle(const TzrIo& source, bounds_t range, TzrIo& destination,
                    const TzrIoPartition::FlushBundle& bundle) {
  const int64_t headerEnd = bundle.headerOffset + static_cast<int64_t>(bundle.header.size());
  // The header may touch the content but not overlap it: a 4096-byte header at offset 0 allows
  // content at 4096, not at 4095.
  if (headerEnd > bundle.contentDestination) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriteBundle: header end=" << headerEnd
                              << " past content_dst_off=" << bundle.contentDestination;
    return -EINVAL;
  }
  const int64_t contentEnd = bundle.contentDestination + range.size;
  if (contentEnd > bundle.trailingOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriteBundle: content end=" << contentEnd
                              << " past trailing.offset=" << bundle.trailingOffset;
    return -EINVAL;
  }
  const int64_t trailingEnd = bundle.trailingOffset + static_cast<int64_t>(bundle.trailing.size());
  if (!bundle.skipEnd.empty() && trailingEnd > bundle.skipEndOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriteBundle: skipend.offset=" << bundle.skipEndOffset
                              << " before trailing end=" << trailingEnd;
    return -EINVAL;
  }

  // Each thread has its own buffer, so parallel appends do not share staging memory. The
  // constructor runs once per thread; after a failed allocation, later calls on that thread return
  // -ENOMEM as well.
  thread_local staging_buffer_t staging;
  if (staging.data == nullptr) {
    return -ENOMEM;
  }
  uint8_t* const buffer = staging.data;
  int64_t dstOffset = bundle.contentDestination;
  // The first flush of the buffer ends on a 2 MiB boundary of the destination.
  const int64_t misalignment = dstOffset % static_cast<int64_t>(kStagingSize);
  // With content starting at 5 MiB the misalignment is 1 MiB, so the first write is 1 MiB long and
  // ends at 6 MiB. After that flushIfFull sets the capacity to the full 2 MiB, and the writes stay
  // aligned.
  int64_t capacity = misalignment == 0 ? static_cast<int64_t>(kStagingSize) : static_cast<int64_t>(kStagingSize) - misalignment;
  int64_t fill = 0;
  auto flushIfFull = [&]() -> int64_t {
    if (fill < capacity) {
      return 0;
    }
    const int64_t w = destination.WriteAt(dstOffset, capacity, buffer);
    if (w < 0) {
      return w;
    }
    dstOffset += capacity;
    fill = 0;
    capacity = static_cast<int64_t>(kStagingSize);
    return 0;
  };

  int64_t srcOffset = range.offset;
  int64_t remaining = range.size;
  while (remaining > 0) {
    // A full buffer is flushed at the end of each pass, so capacity - fill is above zero here and
    // the loop makes progress. Offsets advance by n, so ReadAt has to deliver the full request or
    // return a negative value.
    const int64_t n = std::min(remaining, capacity - fill);
    const int64_t r = source.ReadAt(srcOffset, n, buffer + fill);
    if (r < 0) {
      return r;
    }
    fill += n;
    srcOffset += n;
    remaining -= n;
    const int64_t f = flushIfFull();
    if (f < 0) {
      return f;
    }
  }
  // The trailing bytes follow the content in the same buffer, so there can be no gap between them.
  // The earlier check caught only an overrun; this one requires an exact match.
  if (dstOffset + fill != bundle.trailingOffset) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriteBundle: content end=" << (dstOffset + fill)
                              << " != trailing.offset=" << bundle.trailingOffset;
    return -EINVAL;
  }
  size_t done = 0;
  while (done < bundle.trailing.size()) {
    const size_t n = std::min(bundle.trailing.size() - done, static_cast<size_t>(capacity - fill));
    std::memcpy(buffer + fill, bundle.trailing.data() + done, n);
    fill += static_cast<int64_t>(n);
    done += n;
    const int64_t f = flushIfFull();
    if (f < 0) {
      return f;
    }
  }
  // Writes the partly filled remainder; fill is zero when the data ended exactly on a buffer
  // boundary.
  if (fill > 0) {
    const int64_t w = destination.WriteAt(dstOffset, fill, buffer);
    if (w < 0) {
      return w;
    }
  }
  // Written separately because its offset may lie beyond the end of the trailing bytes.
  if (!bundle.skipEnd.empty()) {
    const int64_t w =
        destination.WriteAt(bundle.skipEndOffset, static_cast<int64_t>(bundle.skipEnd.size()), bundle.skipEnd.data());
    if (w < 0) {
      return w;
    }
  }
  // Last: the header makes the new content and footer visible.
  const int64_t w =
      destination.WriteAt(bundle.headerOffset, static_cast<int64_t>(bundle.header.size()), bundle.header.data());
  if (w < 0) {
    return w;
  }
  // More than the content alone: 1000 content, 200 trailing, 50 skip end and 64 header bytes
  // return 1314.
  return range.size + static_cast<int64_t>(bundle.trailing.size() + bundle.skipEnd.size() + bundle.header.size());
}

}  // namespace internal

}  // namespace kwel::mediaformats
