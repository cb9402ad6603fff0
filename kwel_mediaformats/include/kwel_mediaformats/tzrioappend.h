#pragma once

// Append engine: copies the media records of a chunk file (a small TZR file)
// into the free space of a preallocated container file, in place, rewriting
// only the destination partition's header, footer and the skip records around
// them, header last. Runs on the caller's thread (the recorder's request
// handlers, one destination per call); appends to one destination are
// serialised by the destination's lock (the caller's inter-process lock when
// prelocked, else the engine's own exclusive flock).
//
// Process-wide options come from QV_APPEND_BUFFERED, QV_APPEND_PRELOCKED and
// QV_APPEND_FLUSH; ADDON_TRACE_TZR_APPEND turns the trace lines on.

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_mediaformats/tzrformat.h"
#include "kwel_mediaformats/tzrio.h"
#include "kwel_mediaformats/tzriopartition.h"

namespace kwel::mediaformats {

class TzrIoAppend {
 public:
  enum FlushMode : int32_t {
    NoFlush = 0,    // leave the page cache alone
    FullFlush = 1,  // drop the appended range after every append
    LateFlush = 2,  // drop the whole destination when an append does not fit
  };

  struct Options {
    bool buffered = true;
    bool prelocked = true;
    FlushMode flush = NoFlush;
  };

  // Appends every partition of the source into the destination's last
  // partition, or into a new one (always when the destination has none).
  // Metadata is used only for a new partition. Bytes written (>= 0) or a
  // module-12 / module-0 result code (raised in the thread's error trace):
  // 0x800C0007 unusable source, 0x800C0029 a record that readers refuse
  // (destination untouched in both), 0x800C0006 no room
  // (destination as before), 0x800C0021 locked, 0x800C0005 other failures.
  static int64_t Append(const std::string& sourcePath, const std::string& destinationPath, bool createNewPartition,
                        const fixed_metadata_t& fixedMetadata, std::vector<uint8_t> dynamicMetadata);

  // Stores the environment's values, each falling back to the given default.
  static void SetOptions(const Options& defaults);
  static Options GetOptions();
  static bool TraceEnabled();

  // Result code of a failed step's negative errno; `fallback` (already
  // raised) for errnos without a code of their own.
  static int32_t MapErrno(int64_t err, int32_t fallback);

  // Environment parsing, exposed for the service core and tests.
  static bool ParseBool(const char* value, bool fallback);
  static FlushMode ParseFlushMode(const char* value, FlushMode fallback);
  static const char* FlushModeName(int32_t mode);
};

namespace internal {

// The record a content check refused and why.
struct record_fault_t {
  int64_t offset = -1;
  TzrRecordFault fault = TzrRecordFault::kNone;
};

// Checks the records of one source partition's content (range of the file
// open as fd) in one read per record. Negative errno for content that is
// no sequence of records, holds partition records, or whose decoding times
// go back on a track; 1 with `fault` set for a record that readers refuse
// (TzrCheckRecord), a size marker that is not its record's size, or a seek
// point inside a record; 0 when every record may be appended. Shared by
// both chunk appenders.
int VerifyContent(int fd, bounds_t range, const std::vector<seek_point_t>& seekPoints, record_fault_t& fault);

// Logs the refused record and raises MEDIAFORMATS_ERR_RECORD_REFUSED with
// its offset and fault as error information; returns the code.
int32_t RefuseRecord(const char* who, const std::string& sourcePath, const record_fault_t& fault);

// The bundle writer of TzrIoPartition::AppendPartition: streams the source
// range and the trailing bytes through a per-thread 2 MiB buffer aligned to
// 2 MiB boundaries of the destination, then writes the skip trailer and the
// header. Bytes written or a negative errno.
int64_t WriteBundle(const TzrIo& source, bounds_t range, TzrIo& destination,
                    const TzrIoPartition::FlushBundle& bundle);

}  // namespace internal

}  // namespace kwel::mediaformats
