// Construction, naming of recording files and the small utilities of
// qv::FileManager.
#include "qvcommon/filemanager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <boost/uuid/uuid_io.hpp>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "qvcommon/db/db.h"
#include "qvcommon/db/recordingfilepath.h"
#include "qvcommon/filemanagerconfig.h"
#include "storagelog.h"

using namespace kwel::abstraction;

namespace qv {

namespace {

constexpr int64_t kMaxTimestampDistanceMs = 788400000000;  // 25 years of 365 days
constexpr int64_t kMaxTimeRangeMs = 31536000000;           // 365 days
// Initial max_cached_free_files_, which GetFreeFile passes as the row limit of each refill query.
constexpr int32_t kMaxCachedFreeFiles = 40;

// The registry outlives every thread that may still hold one of its
// mutexes, so it is never destroyed.
struct CameraMutexRegistry {
  // Guards the map only; the mutexes stored in it are locked by the callers of GetCameraMutex.
  std::mutex mutex;
  std::map<std::string, std::mutex> mutexes;
};

CameraMutexRegistry& Registry() {
  static CameraMutexRegistry* registry = new CameraMutexRegistry;
  return *registry;
}

// Text in double quotes with a backslash before embedded quotes and backslashes.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The text a"b\c comes out as "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Shared by all instances: each constructor overwrites it, and the allocation code reads it
// without a lock, hence the atomic.
std::atomic<int64_t> FileManager::file_size_{0};

FileManager::FileManager(std::shared_ptr<Db> db, int64_t file_size, Observer* observer, HeavyTaskIf* heavy_task)
    : db_(std::move(db)), observer_(observer), heavy_task_(heavy_task) {
  file_size_.store(file_size);
  max_cached_free_files_ = kMaxCachedFreeFiles;
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, std::string(), "#-> ", "FileManager");
  const std::string& patterns = FileManagerConfig::GetInstance()->backup_filename_patterns;
  // Splitting an empty setting would yield one empty pattern, and find() of an empty pattern
  // matches every path. Skipping it leaves the list empty, so nothing matches.
  if (!patterns.empty()) {
    size_t begin = 0;
    while (true) {
      const size_t comma = patterns.find(',', begin);
      // Pieces are not trimmed: "a, b" gives "a" and " b".
      backup_patterns_.push_back(patterns.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
    for (const auto& pattern : backup_patterns_) {
      KWEL_FM_LOG(LOG_LEVEL_INFO, std::string(), "", "FileManager") << "Filename pattern for debugging: " << pattern;
    }
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, std::string(), "<-# ", "FileManager");
}

FileManager::~FileManager() {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, std::string(), "#-> ", "~FileManager");
  }
  backup_patterns_.clear();
  db_.reset();
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, std::string(), "<-# ", "~FileManager");
  }
}

std::string FileManager::NewFileId() { return boost::uuids::to_string(uuid_generator_()); }

// Without verbose, a file that is already gone passes silently and a success is not logged. Other
// failures are logged either way, and the caller gets no result.
void FileManager::UnlinkFile(const std::string& path, bool verbose, const std::string& context) {
  if (::unlink(path.c_str()) != 0) {
    // Saved at once, since later calls such as the logging may change errno.
    const int error = errno;
    if (!verbose && error == ENOENT) {
      return;
    }
    KWEL_FM_LOG(LOG_LEVEL_WARNING, context, "", "UnlinkFile")
        << "FAILED! Could not remove " << path << ", errno=" << error;
    return;
  }
  if (verbose) {
    KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "UnlinkFile") << "Removed " << path;
  }
}

// Returns milliseconds since the epoch, cut down from nanoseconds: 12 s and 345678901 ns give
// 12345. On failure it returns 0 and fills error; on success error is left untouched.
int64_t FileManager::GetModificationTime(const std::string& path, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
  }
  const int code = errno;
  error = std::strerror(code);
  const int32_t level = code == ENOENT ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARNING;
  KWEL_FM_LOG(level, std::string(), "", "GetModificationTime")
      << "Failed to get modification time for path=" << path << " error=" << Quoted(error);
  return 0;
}

bool FileManager::EnsureWritableDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The return value of create_directories is no test: it is false for a directory that already
  // exists. Only ec tells a failure.
  if (ec) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "Failed to create dir=" << path << " error=" << ec.category().name() << ":"
                                << ec.value() << " " << ec.message();
    return false;
  }
  // An existing directory passes the step above even when it is read-only, so write access is
  // checked separately.
  if (::access(path.c_str(), W_OK) == 0) {
    return true;
  }
  const int code = errno;
  KWEL_FM_LOG_CAT(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, std::string(), "", "EnsureWritableDir")
      << "no access to " << path << " error=" << code << " " << std::strerror(code);
  return false;
}

// The first call for a key creates its mutex. The registry lock ends with this call, so a camera
// mutex held for long does not block lookups of other cameras.
std::mutex& FileManager::GetCameraMutex(const std::string& key) {
  CameraMutexRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // try_emplace constructs the mutex in place; map nodes never move.
  return registry.mutexes.try_emplace(key).first->second;
}

// A lookup error, such as a denied directory, gives false just like an absent file.
bool FileManager::FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Both limits are inclusive and move with the clock: at 1000000000000 the range is 211600000000 to
// 1788400000000, so 0 is refused.
bool FileManager::IsValidTimestamp(int64_t ts) {
  const int64_t now = GetTimeMillis();
  return ts >= now - kMaxTimestampDistanceMs && ts <= now + kMaxTimestampDistanceMs;
}

// An empty range (start equal to end) is valid, one of exactly 365 days is not. Both ends are
// checked first, which keeps the subtraction from overflowing.
bool FileManager::IsValidTimeRange(int64_t start, int64_t end) {
  return IsValidTimestamp(start) && IsValidTimestamp(end) && start <= end && end - start < kMaxTimeRangeMs;
}

// Intervals are closed, so touching counts: [1, 5] and [5, 9] overlap. The last term covers the
// first interval enclosing the second, as [1, 9] does [3, 4], where neither s1 nor e1 lies inside.
bool FileManager::IntervalsOverlap(int64_t s1, int64_t e1, int64_t s2, int64_t e2) {
  return (s1 >= s2 && s1 <= e2) || (e1 >= s2 && e1 <= e2) || (s1 < s2 && e2 < e1);
}

// Plain, case-sensitive substring search in the whole path, so a pattern can also match a
// directory name. The backup and the check after deletion both use it and thus pick the same
// files.
bool FileManager::MatchesBackupPattern(const std::string& path) {
  for (const auto& pattern : backup_patterns_) {
    if (path.find(pattern) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The day folder and the number in the name both come from now_nanos, so when ReserveRecordingPath
// steps the time past midnight the folder follows.
std::string FileManager::MakeRecordingFilePath(const std::string& video_path, const StreamInfo& stream,
                                               int64_t now_nanos) {
  // The stream name comes from the recording request; it becomes part of a
  // file name, so a name that could leave the day folder is refused.
  if (!IsValidStreamName(stream.stream_name)) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, stream.key, "", "MakeRecordingFilePath")
        << "FAILED! Refused stream name '" << escapeText(stream.stream_name) << "'";
    // The empty path signals the refusal: ReserveRecordingPath reserves nothing for it and
    // AllocateFile gives up.
    return std::string();
  }
  const std::string prefix = stream.stream_name.empty() ? std::string() : stream.stream_name + "_";
  std::string year;
  std::string month;
  std::string day;
  GetLocalDateParts(now_nanos, year, month, day);
  // Nanoseconds are cut to milliseconds: 1700000000123456789 becomes 1700000000123. Two calls
  // within one millisecond for the same stream therefore give the same name, which
  // ReserveRecordingPath resolves.
  const std::string name =
      prefix + StreamTypeToName(stream.type) + "_" + std::to_string(now_nanos / 1000000) + ".tzr";
  return (std::filesystem::path(video_path) / year / month / day / name).generic_string();
}

}  // namespace qv
