/*
 * Offers the path-based operations on TZR files: create, append, copy, close, clear, delete,
 * recover, check, reindex and range queries. Most turn the path into a file identity and go
 * through the shared KWELFileAppenderCache, so that a cached appender does not work on a file
 * being replaced or edited. Clear, delete, recover and check hold an EditFrame, which locks the
 * file's cache entry until they return. Appends first enter their source in the ExecutedAppends
 * registry, which refuses a second append of the same unchanged file and is rolled back on
 * failure. Negative append and copy results are error codes.
 */
#include "kwel_mediaformats/kwelfileutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/kwelfiledeletecontent.h"
#include "kwel_mediaformats/kwelfilereindex.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "kwel_mediaformats/tzrioutils.h"

namespace kwel::mediaformats {

namespace errors = kwel::errors;
using internal::KWELFileAppender;
using internal::KWELFileAppenderCache;
using kwel::abstraction::file_id_t;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

namespace {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Identity and cache lock of an in-place edit; the lock goes with the object.
class EditFrame {
 public:
  // The identity comes first because the cache lock is keyed by it. A constructor returns no code,
  // so callers must check Result() before they touch the file.
  EditFrame(const char* operation, const std::string& path) {
    result_ = id_.Init(path);
    if (result_ != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, result_) << operation << ": " << path << " file.Init() error: " << result_;
      return;
    }
    // If this fails, locked_ stays false and the destructor leaves alone an entry that this object
    // never locked.
    result_ = KWELFileAppenderCache::GetInstance().EvictAndLock(id_);
    if (result_ != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, result_)
          << operation << ": " << path << " KWELFileAppenderCache::EvictAndLock() error: " << result_;
      return;
    }
    locked_ = true;
  }
  ~EditFrame() {
    if (locked_) KWELFileAppenderCache::GetInstance().Remove(id_);
  }
  // A copy would remove the same cache entry a second time, perhaps while another edit holds it.
  EditFrame(const EditFrame&) = delete;
  EditFrame& operator=(const EditFrame&) = delete;

  int32_t Result() const { return result_; }

 private:
  file_id_t id_;
  int32_t result_ = 0;
  bool locked_ = false;
};

int64_t OldAppend(const std::string& source, const std::string& destination, const fixed_metadata_t& fixed,
                  const uint8_t* dynamic, uint64_t dynamicSize, bool createNewPartition) {
  file_id_t dst;
  int32_t rc = dst.Init(destination);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileAppend: " << source << " -> " << destination
                                       << " dstFile.Init() error: " << rc;
    return rc;
  }
  auto appender = KWELFileAppender::Create(dst, rc);
  if (!appender) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileAppend: " << source << " -> " << destination
                                       << " KWELFileAppender::Create() error: " << rc;
    return rc;
  }
  const int64_t result = appender->AppendSource(source, fixed, dynamic, dynamicSize, createNewPartition);
  // After a failed append the appender is taken out of the cache, so that later calls do not go on
  // with its state.
  if (result < 0) KWELFileAppenderCache::GetInstance().Remove(appender);
  return result;
}

}  // namespace

namespace internal {

ExecutedAppends& ExecutedAppends::GetInstance() {
  // Built on the first call, which C++ makes thread-safe. The registry lives in memory, so a new
  // process starts with an empty one.
  static ExecutedAppends instance;
  return instance;
}

namespace {

// Bytes of the file's export handle (inode number and generation on the file
// systems that have one), empty where the file system gives none.
std::string FileHandleOf(const std::string& path) {
  // struct file_handle ends in an array without a size of its own; the byte member of the union
  // reserves room for the largest handle.
  union {
    struct file_handle header;
    char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buffer{};
  // The kernel reads this field as the space on offer and writes the used length back, so it must
  // be set before the call.
  buffer.header.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), &buffer.header, &mountId, 0) != 0) return {};
  // The type is added because equal bytes under another handle type do not name the same file. The
  // length is given explicitly, since handle bytes may contain zeros.
  return std::string(reinterpret_cast<const char*>(buffer.header.f_handle), buffer.header.handle_bytes) +
         std::to_string(buffer.header.handle_type);
}

}  // namespace

// Takes the fingerprint that StillSameFile compares later. If stat fails, only the registration
// time is filled in and the entry is still returned.
ExecutedAppends::entry_t ExecutedAppends::IdentityOf(const std::string& path, int64_t nowSeconds) {
  entry_t entry;
  entry.registeredSeconds = nowSeconds;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    // Seconds and nanoseconds are joined in one number: 2 s and 5 ns give 2000000005.
    entry.changeNanos = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    entry.handle = FileHandleOf(path);
  }
  return entry;
}

// Device, inode, change time and handle must all agree. An inode number can be used again after a
// deletion, and the other values then tell the new file from the old. Writing to the file or
// changing its mode also moves the change time, so a chunk that was touched counts as a new one.
bool ExecutedAppends::StillSameFile(const std::string& path, const entry_t& entry) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a path that is really gone frees the entry; a passing failure of
    // another kind keeps the chunk protected.
    return errno != ENOENT;
  }
  const int64_t change = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Where the file system gives no handle, both strings are empty and equal, and the first three
  // values decide.
  return st.st_dev == entry.device && st.st_ino == entry.inode && change == entry.changeNanos &&
         FileHandleOf(path) == entry.handle;
}

// Returns false while the same unchanged file is still registered. Lookup and insertion share one
// lock, so of two threads that append one source only one gets true. The key is the path text: two
// spellings of one path are two entries.
bool ExecutedAppends::Register(const std::string& path, int64_t nowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Prune first: an entry whose chunk was deleted must not refuse a new chunk
  // written under the same path.
  PruneLocked(nowSeconds);
  if (entries_.count(path) != 0) return false;
  entries_.emplace(path, IdentityOf(path, nowSeconds));
  return true;
}

void ExecutedAppends::Unregister(const std::string& path, int64_t nowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing a path that was never registered does nothing, so callers need not know whether it
  // was.
  entries_.erase(path);
  PruneLocked(nowSeconds);
}

// The caller must hold mutex_; taking it here again would deadlock, as std::mutex is not
// recursive. Each unexpired entry costs at least one stat call while the lock is held.
void ExecutedAppends::PruneLocked(int64_t nowSeconds) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly kExpirySeconds old is still kept; one second later it goes.
    const bool expired = nowSeconds - it->second.registeredSeconds > kExpirySeconds;
    if (expired || !StillSameFile(it->first, it->second)) {
      // erase returns the next entry; stepping on from the erased one would be undefined.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ExecutedAppends::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is pruned here, so entries that have expired since the last change are still counted.
  return entries_.size();
}

}  // namespace internal

// Makes a file of a fixed size that holds nothing but skip packets, the records of free space that
// readers pass over. A cached appender of a file already at this path is removed before the
// allocation.
int32_t TZRFileCreate(const std::string& path, int64_t size, uint32_t mode) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileUtils::TZRFileCreate " << path << " size: " << size << " mode: " << mode;
  // Checked before anything is touched, so a wrong size leaves an existing file and its cached
  // appender alone.
  if (size < KWELFileUtils::kMinFileSize || size % KWELFileUtils::kBlockSize != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TZRFileCreate: Incorrect file size: " << size << " for file: " << path
                              << " min size: " << KWELFileUtils::kMinFileSize
                              << " block size: " << KWELFileUtils::kBlockSize;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE);
  }
  file_id_t id;
  int32_t rc = id.Init(path);
  const bool existed = rc == 0;
  // ENOENT is the normal case of a new file. Other failures end the call, because the cache could
  // not be asked about the file.
  if (rc != 0 && rc != static_cast<int32_t>(errors::ERR_FAILURE_BIT | ENOENT)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileUtils::TZRFileCreate " << path << " size: " << size
                             << " mode: " << mode << " error: " << rc;
    return rc;
  }
  auto& cache = KWELFileAppenderCache::GetInstance();
  if (existed) {
    rc = cache.Remove(id);
    if (rc != 0) {
      KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileUtils::TZRFileCreate " << path << " size: " << size
                               << " mode: " << mode << " error: " << rc;
      return rc;
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> TZRFileCreate: " << path << " size: " << size << " mode: " << mode;
  int32_t result = 0;
  // A negative return is the error code itself and goes to the caller unchanged.
  const int fd = kwel::abstraction::FastAllocateFile(path, static_cast<uint64_t>(size), static_cast<mode_t>(mode));
  if (fd < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TZRFileCreate: " << path << " size: " << size << " mode: " << mode
                              << " error: " << fd;
    result = fd;
  } else {
    // The skip packets cover the file from 0 to size; the last argument turns zero filling off.
    result = KWELFileAppender::AddSkipPackets(fd, 0, size, false);
    ::close(fd);
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# TZRFileCreate: " << path << " size: " << size << " mode: " << mode
                             << " error: " << result;
  }
  // Drops an appender that another thread cached under the old identity since the first Remove.
  // Its result does not change what is returned.
  if (existed) cache.Remove(id);
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileUtils::TZRFileCreate " << path << " result: " << result;
  return result;
}

// Registration comes before the append, so a second call for the same source is refused even while
// the first is still running. After success the entry stays until it expires, the file changes or
// goes, or TZRFileForgetAppend is called.
int64_t TZRFileAppend(const std::string& sourcePath, const std::string& destinationPath,
                      const fixed_metadata_t& fixedMetadata, const uint8_t* dynamicMetadata, uint64_t dynamicSize,
                      bool createNewPartition) {
  auto& registry = internal::ExecutedAppends::GetInstance();
  if (!registry.Register(sourcePath, WallSeconds())) {
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_DOUBLE_APPEND);
  }
  int64_t result = 0;
  if (TzrIoAppend::GetOptions().buffered) {
    std::vector<uint8_t> dynamic;
    // The caller's bytes are copied into a vector that is then handed over by move. A null pointer
    // or a zero size gives an empty one.
    if (dynamicMetadata != nullptr && dynamicSize > 0) dynamic.assign(dynamicMetadata, dynamicMetadata + dynamicSize);
    result = TzrIoAppend::Append(sourcePath, destinationPath, createNewPartition, fixedMetadata, std::move(dynamic));
  } else {
    result = OldAppend(sourcePath, destinationPath, fixedMetadata, dynamicMetadata, dynamicSize, createNewPartition);
  }
  // A failed append gives the source free again, so that the caller can retry; results from 0 up
  // keep the entry.
  if (result < 0) registry.Unregister(sourcePath, WallSeconds());
  return result;
}

// Lets a source be appended again after a successful append, for a caller that knows the data has
// to be written once more.
void TZRFileForgetAppend(const std::string& sourcePath) {
  internal::ExecutedAppends::GetInstance().Unregister(sourcePath, WallSeconds());
}

namespace {

// Wall clock of a frame in ms; -1 without a clock sync in force.
int64_t WallClockOf(const kwel::media::media_frame_t& frame) {
  // Both checks are needed: a frame can come without a clock sync or with one that is not valid
  // yet.
  if (frame.clockSync == nullptr || !frame.clockSync->IsValid()) return -1;
  return frame.clockSync->ToWallClock(frame.timestamps.dts, 1000);
}

// The frame's payload bytes; false (result set) when they cannot be read.
bool PayloadOf(const kwel::media::media_frame_t& frame, std::vector<uint8_t>& payload, int32_t& result) {
  // Resized first so that either way of reading has room. An empty frame then succeeds before its
  // data pointer is looked at.
  payload.resize(frame.size);
  if (frame.size == 0) return true;
  // Bytes already in memory are preferred; otherwise they are read from the frame's source at its
  // offset.
  if (frame.data != nullptr) {
    std::copy(frame.data, frame.data + frame.size, payload.begin());
    return true;
  }
  if (frame.source != nullptr &&
      frame.source->PeekBuffer(payload.data(), static_cast<int64_t>(frame.offset), frame.size, result) != nullptr) {
    return true;
  }
  // A failed read without a code still gets one, so that false never comes with a result of 0.
  if (result == 0) result = KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  return false;
}

}  // namespace

// Tells whether the first clocked frame of the source is already in the file, as after an append
// whose outcome is unknown. It notes the frame's track, wall clock and bytes, seeks in the file to
// that time and compares. A return of 0 with held false also covers a source that cannot be read
// or has no clocked frame.
int32_t TZRFileHoldsFirstFrameOf(const std::string& path, const std::string& sourcePath, bool& held) {
  held = false;
  int32_t result = 0;
  uint16_t tid = 0;
  int64_t wallClock = -1;
  std::vector<uint8_t> payload;
  {
    // A source the reader cannot read was appended nowhere: its append
    // tells the caller what is wrong with it.
    auto source = ReaderKWEL::Create(nullptr, sourcePath.c_str(), 0, 0, -1, result);
    if (source == nullptr) return 0;
    while (kwel::media::media_frame_t* frame = source->ReadFrame(result)) {
      wallClock = WallClockOf(*frame);
      // Frames ahead of the first valid clock sync cannot be looked up by time, so the first frame
      // with a clock is used.
      if (wallClock < 0) continue;
      tid = frame->tid;
      if (!PayloadOf(*frame, payload, result)) return 0;
      break;
    }
    if (wallClock < 0) return 0;
  }
  // Cleared so that a code left by the source is not taken for one of the file.
  result = 0;
  auto file = ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
  if (file == nullptr) return result != 0 ? result : KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  const int32_t seek = file->SeekToWallClock(wallClock, SNAP_MODE_BEFORE).second;
  // No key frame at all before or after it: the file holds no frame of it.
  if (seek == errors::MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND) return 0;
  if (seek != 0) return seek;
  // From the key frame before it, the track's frames up to its wall clock;
  // bytes are compared only where track, time and size agree.
  std::vector<uint8_t> candidate;
  while (kwel::media::media_frame_t* frame = file->ReadFrame(result)) {
    if (frame->tid != tid) continue;
    const int64_t at = WallClockOf(*frame);
    // A later frame ends the search, as the track's times are taken to rise. Looking for 5000
    // among 4960, 5000 and 5040, the first is passed, the second compared and the third stops the
    // loop. A frame without a clock gives -1 and is passed too.
    if (at > wallClock) break;
    if (at != wallClock || frame->size != payload.size()) continue;
    if (!PayloadOf(*frame, candidate, result)) return result;
    if (candidate == payload) {
      held = true;
      return 0;
    }
  }
  return result < 0 ? result : 0;
}

// Copies the frames of a time range through the destination's appender. Unlike TZRFileAppend it
// does not enter the sources in the registry, so they can be copied again.
int64_t TZRFileCopy(const std::vector<std::string>& sourcePaths, int64_t firstMillis, int64_t lastMillis,
                    const std::string& destinationPath) {
  file_id_t dst;
  int32_t rc = dst.Init(destinationPath);
  if (rc != 0) return rc;
  auto appender = KWELFileAppender::Create(dst, rc);
  if (!appender) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileCopy: " << destinationPath
                                       << " KWELFileAppender::Create() error: " << rc;
    return rc;
  }
  const int64_t result = appender->Append(sourcePaths, firstMillis, lastMillis);
  if (result < 0) KWELFileAppenderCache::GetInstance().Remove(appender);
  return result;
}

// Takes the file's appender out of the cache. The identity needs the file itself, so a path
// without one returns the error of Init.
int32_t TZRFileClose(const std::string& path) {
  file_id_t id;
  const int32_t rc = id.Init(path);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileClose: " << path << " file.Init() error: " << rc;
    return rc;
  }
  return KWELFileAppenderCache::GetInstance().Remove(id);
}

// Turns the whole content into free space and keeps the file size. The frame is declared first and
// so destroyed last, which holds the lock past the flush and the close.
int32_t TZRFileClear(const std::string& path, bool zeroFill) {
  EditFrame frame("TZRFileClear", path);
  if (frame.Result() != 0) return frame.Result();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "TZRFileClear: " << path << " open() error: " << fd;
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  int32_t result = 0;
  // Seeking to the end gives the size. The moved position does not matter, since AddSkipPackets is
  // given its range.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "TZRFileClear: " << path << " lseek() error: " << size;
    result = KWEL_MAKE_ERRNO_ERROR(err);
  } else if (size < KWELFileUtils::kMinFileSize || size % KWELFileUtils::kBlockSize != 0) {
    // The size rule is that of TZRFileCreate; a file that breaks it is left unwritten.
    KWEL_LOG(LOG_LEVEL_ERROR) << "TZRFileClear: " << path << " incorrect file size: " << size;
    result = KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE);
  } else {
    result = KWELFileAppender::AddSkipPackets(fd, 0, size, zeroFill);
    // The flush is only worth doing for a complete rewrite; after a failure the first error is
    // what the caller gets.
    if (result == 0) {
      int rc;
      do {
        rc = ::fsync(fd);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        const int err = errno;
        KWEL_LOG(LOG_LEVEL_ERROR) << "TZRFileClear: " << path << " fsync() error: " << err;
        result = KWEL_MAKE_ERRNO_ERROR(err);
      }
    }
  }
  ::close(fd);
  return result;
}

int32_t TZRFileDeleteContent(const std::string& path, int64_t firstMillis, int64_t lastMillis, bool zeroFill) {
  EditFrame frame("TZRFileDeleteContent", path);
  if (frame.Result() != 0) return frame.Result();
  internal::KWELFileDeleteContent deletion(path, firstMillis, lastMillis, zeroFill ? 1 : 0);
  // Runs while frame still holds the cache lock, which is released only after the result is known.
  return deletion.Work();
}

int32_t TZRFileRecover(const std::string& path, last_partition_info_t* info) {
  EditFrame frame("TZRFileRecover", path);
  if (frame.Result() != 0) return frame.Result();
  internal::KWELFileReindex reindex(path);
  // The seek tables are rebuilt first, and written, as false turns report-only off. A failure is
  // only logged: recovery has to run on damaged files, where reindexing may well fail.
  const int32_t rc = reindex.Reindex(false);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileRecover: " << path << " reindex failed err=" << rc
                                       << "; continuing with recovery";
  }
  internal::KWELFileRecover recover(path, info);
  return recover.Recover();
}

int32_t TZRFileCheckPartitions(const std::string& path) {
  EditFrame frame("TZRFileCheckPartitions", path);
  if (frame.Result() != 0) return frame.Result();
  // KWELFileRecover takes a place for the partition details; the caller of a check gets the result
  // code alone, so they are dropped here.
  last_partition_info_t info;
  internal::KWELFileRecover recover(path, &info);
  return recover.Check();
}

int32_t KWELFileUtils::TZRFileReindex(const file_id_t& file, bool reportOnly) {
  internal::KWELFileReindex reindex(file.path);
  // With reportOnly set, differences are logged and nothing is written. The return is the first
  // partition's failure, or else the error that ended the walk.
  return reindex.Reindex(reportOnly);
}

// Separates results that speak against the file's content from those that may pass. Codes outside
// the list give false, among them 0 and MEDIAFORMATS_ERR_DATA_SOURCE_IO, so a read failure alone
// is not taken as proof of damage.
bool TZRResultProvesDamage(int32_t result) {
  switch (result) {
    case errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT:
    case errors::MEDIAFORMATS_ERR_NOT_PARTITIONED:
    case errors::MEDIAFORMATS_ERR_NO_SYNC_NODE:
    case errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE:
    case errors::MEDIAFORMATS_ERR_INVALID_DELETE_PARTITION:
    case errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE:
      return true;
    default:
      return false;
  }
}

int32_t TZRFileGetRange(const std::string& path, int64_t& firstMillis, int64_t& lastMillis, int32_t flag) {
  return TZRFileGetRange(std::vector<std::string>{path}, firstMillis, lastMillis, flag);
}

// The start comes from the first path and the end from the last, so the paths must be in time
// order. Of three files the middle one is not opened.
int32_t TZRFileGetRange(const std::vector<std::string>& paths, int64_t& firstMillis, int64_t& lastMillis,
                        int32_t flag) {
  if (paths.empty()) return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  int64_t first = -1, last = -1;
  int32_t rc = TzrIoUtils::GetRange(paths.front(), first, last, flag != 0);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileGetRange: TzrIoUtils::GetRange(" << paths.front()
                                       << ") failed, err=" << rc;
    return rc;
  }
  if (paths.size() > 1) {
    int64_t unused = -1;
    // Overwrites the end found in the first file; the last file's own start is not needed.
    rc = TzrIoUtils::GetRange(paths.back(), unused, last, flag != 0);
    if (rc != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << "TZRFileGetRange: TzrIoUtils::GetRange(" << paths.back()
                                         << ") failed, err=" << rc;
      return rc;
    }
  }
  // Set only when both reads succeeded; on failure the caller's values stay as they were.
  firstMillis = first;
  lastMillis = last;
  return 0;
}

}  // namespace kwel::mediaformats
