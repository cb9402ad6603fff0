// FileManager: moving a file within its volume and clearing a file's content
// back to free space, the two primitives under the pool, recycling and
// recovery.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/ipc_filelock.h"
#include "storagelog.h"

namespace qv {

namespace fs = std::filesystem;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

namespace {

// Keeps two threads from racing to create one date directory.
std::mutex& DirectoryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string Quoted(const std::string& text) {
  std::ostringstream out;
  out << std::quoted(text);
  return out.str();
}

}  // namespace

bool FileManager::MoveFile(const std::string& source, const std::string& destination, const std::string& context) {
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "MoveFile") << source << " to " << destination;
  }
  const std::string parent = fs::path(destination).parent_path().string();
  {
    std::lock_guard<std::mutex> lock(DirectoryMutex());
    std::error_code error;
    if (!fs::exists(parent, error)) {
      if (!fs::create_directories(parent, error) && error) {
        KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveFile")
            << "FAILED! Failed to create dir: " << Quoted(parent) << " Error: " << error.message();
        return false;
      }
      KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFile") << "Created dir: " << Quoted(parent);
    }
  }
  // Recording names are service-clock milliseconds and may repeat: a plain
  // rename would silently replace another recording, so an existing
  // destination fails like any other rename.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "MoveFile")
        << "FAILED! Failed to move the file, error " << std::strerror(err);
    return false;
  }
  KWEL_FM_LOG(LOG_LEVEL_INFO, context, "", "MoveFile") << "Moved " << source << " to " << destination;
  if (trace_) {
    KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "MoveFile") << destination;
  }
  return true;
}

// Zero-filled: a file cleared for the pool keeps its blocks, and what a
// later recording writes there and a power cut loses reads back as what
// they held. Left as records, the former recording's frames would be taken
// into the later one when its torn tail is recovered; zeroed, the tear ends
// the later recording at its last whole frame. Where the file system has a
// zero-range operation this changes only the extents (they stay allocated
// and read as zeros); elsewhere the zeros are written.
int32_t FileManager::ClearFileContent(const std::string& path) {
  return kwel::mediaformats::TZRFileClear(path, true);
}

bool FileManager::ClearFile(const FileInfo& file, const std::string& context) {
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "#-> ", "ClearFile") << "file.id=" << file.file_id << " file.path=" << file.path;
  const int64_t t0 = GetTimeMillis();
  int32_t result;
  {
    IPCFileLock lock(file.path, false);
    if (!lock.TryLockFor(kIPCFileLockWaitMillis)) {
      KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ClearFile") << "IPCFileLock timed out: " << file.path;
      return false;
    }
    result = ClearFileContent(file.path);
  }
  const int64_t duration = GetTimeMillis() - t0;
  if (result != 0) {
    KWEL_FM_LOG(LOG_LEVEL_ERROR, context, "", "ClearFile")
        << "Failed to clear file: " << file.path << " error: " << result << " duration: " << duration << " ms";
    return false;
  }
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "", "ClearFile")
      << "Cleared tzr file " << file.path << " in  " << duration << " ms";
  KWEL_FM_LOG(LOG_LEVEL_DEBUG, context, "<-# ", "ClearFile") << file.path;
  return true;
}

}  // namespace qv
