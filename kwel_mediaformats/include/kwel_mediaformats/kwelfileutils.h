#pragma once

// The operations that the storage layer runs on whole TZR container files:
// create a preallocated file, append a chunk file, copy a wall-clock
// selection, close, clear, delete the content of an interval, recover, check,
// reindex and read the recorded range. Each operation identifies the file,
// coordinates with the process-wide appender cache (in-place edits lock the
// file's entry for their duration) and hands the work to the engine that
// does it. Callable from several threads at once; callers hold the
// inter-process file lock around operations that change a file.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kwel_abstraction/fileid.h"
#include "kwel_mediaformats/kwelfilerecover.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::mediaformats {

namespace internal {

// Sources already appended, so a repeated request for the same chunk file is
// refused. An entry names the file that was appended (device, inode, status
// change time and, where the file system exports one, its file handle, which
// carries the inode generation and so tells a reused inode number apart):
// once its path is gone or names another file, the entry is
// pruned before any lookup, so a new chunk reusing the path of an appended and
// deleted one is accepted. Entries also expire after an hour.
class ExecutedAppends {
 public:
  static constexpr int64_t kExpirySeconds = 3600;

  virtual ~ExecutedAppends() = default;
  static ExecutedAppends& GetInstance();

  // True and registered when the path was not registered.
  bool Register(const std::string& path, int64_t nowSeconds);
  void Unregister(const std::string& path, int64_t nowSeconds);
  size_t Size();

 private:
  struct entry_t {
    int64_t registeredSeconds = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changeNanos = 0;
    std::string handle;
  };
  // False when the path no longer exists or names another file.
  static bool StillSameFile(const std::string& path, const entry_t& entry);
  static entry_t IdentityOf(const std::string& path, int64_t nowSeconds);
  void PruneLocked(int64_t nowSeconds);

  std::mutex mutex_;
  std::map<std::string, entry_t> entries_;
};

}  // namespace internal

class KWELFileUtils {
 public:
  static constexpr int64_t kMinFileSize = 1048576;
  static constexpr int64_t kBlockSize = 4096;

  KWELFileUtils() = default;
  virtual ~KWELFileUtils() = default;

  // Reindex alone, without the appender-cache lock.
  static int32_t TZRFileReindex(const kwel::abstraction::file_id_t& file, bool reportOnly);
};

// A file of `size` bytes (at least 1 MiB, a multiple of 4096) holding only
// skip records.
int32_t TZRFileCreate(const std::string& path, int64_t size, uint32_t mode);
// Not negative on success, else a result code; 0x800C001E for a source that
// was already appended.
int64_t TZRFileAppend(const std::string& sourcePath, const std::string& destinationPath,
                      const fixed_metadata_t& fixedMetadata, const uint8_t* dynamicMetadata, uint64_t dynamicSize,
                      bool createNewPartition);
// Clears the source's record of a successful append, so that it may be
// appended again: for a caller that gave up the destination after the
// append (its row went, the file was recycled) and sends the source to
// another file.
void TZRFileForgetAppend(const std::string& sourcePath);
// Whether the file at path holds the first frame of the source (a chunk
// file): a frame of the same track and wall clock with the same payload
// bytes, so the source was appended to it before, whole or torn after that
// frame. 0 with held set; a source without a readable frame is held by no
// file (0, false); a negative code when the file could not be read. Reads
// the source's first frame and, through the file's seek tables, the frames
// from the key frame before that wall clock up to it.
int32_t TZRFileHoldsFirstFrameOf(const std::string& path, const std::string& sourcePath, bool& held);
int64_t TZRFileCopy(const std::vector<std::string>& sourcePaths, int64_t firstMillis, int64_t lastMillis,
                    const std::string& destinationPath);
int32_t TZRFileClose(const std::string& path);
int32_t TZRFileClear(const std::string& path, bool zeroFill);
// Deletes the media of [first, last] (inclusive, epoch ms); 0 when it is gone
// and the file is synced.
int32_t TZRFileDeleteContent(const std::string& path, int64_t firstMillis, int64_t lastMillis, bool zeroFill);
// Reindexes (failures only logged), then recovers the file and describes its
// last partition.
int32_t TZRFileRecover(const std::string& path, last_partition_info_t* info);
// Checks the file for damage without changing it.
int32_t TZRFileCheckPartitions(const std::string& path);
// 0x800C0011 when the file could not be read (the system's error is the
// last row of the thread's error trace).
int32_t TZRFileGetRange(const std::string& path, int64_t& firstMillis, int64_t& lastMillis, int32_t flag);
// First wall clock of the first file and last of the last; the files in
// between are not read.
int32_t TZRFileGetRange(const std::vector<std::string>& paths, int64_t& firstMillis, int64_t& lastMillis,
                        int32_t flag);

// True when a failure of these operations says that the file's content was
// read and is unusable: no partition, a damaged record, nothing that gives
// a range, no room to rebuild it. An I/O or resource error (EIO, EROFS,
// EACCES, EMFILE, ENOMEM...), a lock not had, and every other failure say
// nothing about the content: the file may read whole at the next try.
bool TZRResultProvesDamage(int32_t result);

}  // namespace kwel::mediaformats
