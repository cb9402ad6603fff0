/*
 * Records which file a path or descriptor refers to: device, inode, size and filesystem type,
 * taken from a stat call followed by a statfs call. Both Init overloads clear the object first and
 * assign fields only once both calls succeed, so a failure returns an error code and leaves the
 * object cleared. file_handle_t pairs such an identity with a descriptor that it closes on
 * destruction.
 */
#include "kwel_abstraction/fileid.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::abstraction {

void file_id_t::Clear() {
  device = 0;
  inode = 0;
  size = 0;
  path.clear();
  fsType = 0;
}

int32_t file_id_t::Init(const std::string& file_path) {
  Clear();
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    // Saved at once, because the logging below may change errno before the return value is built
    // from it.
    const int err = errno;
    if (err == ENOENT) {
      KWEL_LOG(LOG_LEVEL_INFO) << "file_id_t::" << "Init" << " file not found: " << file_path;
    } else {
      KWEL_LOG(LOG_LEVEL_ERROR) << "file_id_t::" << "Init" << " FAILED! stat() for " << file_path
                                << " failed with errno=" << err << " " << std::strerror(err);
    }
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  struct statfs fs {};
  if (::statfs(file_path.c_str(), &fs) != 0) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << "file_id_t::" << "Init" << " FAILED! statfs() for " << file_path
                              << " failed with errno=" << err << " " << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  device = st.st_dev;
  inode = st.st_ino;
  size = st.st_size;
  path = file_path;
  fsType = static_cast<int64_t>(fs.f_type);
  return 0;
}

// Unlike the path overload, this one leaves path empty and reports a failure through the return
// value alone, without a log line.
int32_t file_id_t::Init(int fd) {
  Clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return KWEL_MAKE_ERRNO_ERROR(errno);
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) {
    return KWEL_MAKE_ERRNO_ERROR(errno);
  }
  device = st.st_dev;
  inode = st.st_ino;
  size = st.st_size;
  fsType = static_cast<int64_t>(fs.f_type);
  return 0;
}

// Takes ownership of the descriptor. If it cannot be queried, id stays cleared while fd keeps its
// value.
file_handle_t::file_handle_t(int descriptor) : fd(descriptor) { id.Init(fd); }

file_handle_t::~file_handle_t() {
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace kwel::abstraction
