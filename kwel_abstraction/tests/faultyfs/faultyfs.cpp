// A passthrough file system over a backing directory that answers chosen
// operations on chosen files with an error number, as a failing disk (EIO on
// reads of bad sectors), a volume remounted read-only (EROFS) or a process
// out of descriptors (EMFILE) answers them. For tests only.
//
//   kwel_abstraction_faultyfs <backing directory> <mount point>
//
// Prints "ready" on its standard output once the kernel has connected, and
// unmounts on SIGTERM, SIGINT or the death of its parent. The control file
// "/.faults" at the root takes one command per write:
//   "<op> <errno> <path>"  op: "read", "write" (also fallocate and
//                          truncate), "open", or "ropen" (the opens that
//                          read, not the write-only ones); path relative to the root, or
//                          "*" for every file
//   "read <errno> <path> <offset> <length>"
//                          only the reads that touch those bytes (a bad
//                          sector)
//   "clear"                drops every rule
// and reads back "answered <n>": how many operations were failed so far.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kControl = "/.faults";
constexpr uint64_t kControlHandle = UINT64_MAX;

struct Rule {
  std::string op;
  int error = 0;
  std::string path;  // "/..." or "*"
  // The bytes whose reads fail; the whole file when length is negative.
  off_t offset = 0;
  off_t length = -1;
};

std::string g_backing;
std::mutex g_mutex;
std::vector<Rule> g_rules;
std::atomic<uint64_t> g_answered{0};

std::string Backing(const char* path) { return g_backing + path; }
bool IsControl(const char* path) { return std::strcmp(path, kControl) == 0; }

// The error number of the first rule for op and path, or 0; an operation
// on bytes (a read) meets a ranged rule only where it touches its range.
int FaultOf(const char* op, const char* path, off_t offset = 0, size_t size = 0) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const Rule& rule : g_rules) {
    const bool touched = rule.length < 0 || (size > 0 && offset < rule.offset + rule.length &&
                                             rule.offset < offset + static_cast<off_t>(size));
    if (rule.op == op && (rule.path == "*" || rule.path == path) && touched) {
      ++g_answered;
      return rule.error;
    }
  }
  return 0;
}

bool HasFaults(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const Rule& rule : g_rules) {
    if (rule.path == "*" || rule.path == path) return true;
  }
  return false;
}

int Command(const std::string& text) {
  std::istringstream in(text);
  std::string op;
  in >> op;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (op == "clear") {
    g_rules.clear();
    return 0;
  }
  Rule rule;
  rule.op = op;
  in >> rule.error >> rule.path;
  const bool known = op == "read" || op == "write" || op == "open" || op == "ropen";
  if (!known || rule.error <= 0 || rule.path.empty()) return -EINVAL;
  if (long long offset = 0, length = 0; in >> offset >> length) {
    if (op != "read" || offset < 0 || length <= 0) return -EINVAL;
    rule.offset = static_cast<off_t>(offset);
    rule.length = static_cast<off_t>(length);
  }
  if (rule.path != "*" && rule.path[0] != '/') rule.path = "/" + rule.path;
  g_rules.push_back(rule);
  return 0;
}

int Errno(int result) { return result < 0 ? -errno : result; }

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  // Every lookup and attribute comes from the backing files, and an unlinked
  // open file leaves no hidden name behind in its directory.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (IsControl(path)) {
    std::memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
  }
  if (fi != nullptr && fi->fh != kControlHandle) return Errno(::fstat(static_cast<int>(fi->fh), st));
  return Errno(::lstat(Backing(path).c_str(), st));
}

int Access(const char* path, int mask) {
  if (IsControl(path)) return 0;
  return Errno(::access(Backing(path).c_str(), mask));
}

int ReadLink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlink(Backing(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  DIR* dir = ::opendir(Backing(path).c_str());
  if (dir == nullptr) return -errno;
  while (struct dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
    if (fill(buffer, entry->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int MkDir(const char* path, mode_t mode) { return Errno(::mkdir(Backing(path).c_str(), mode)); }
int Unlink(const char* path) { return Errno(::unlink(Backing(path).c_str())); }
int RmDir(const char* path) { return Errno(::rmdir(Backing(path).c_str())); }
int SymLink(const char* target, const char* path) { return Errno(::symlink(target, Backing(path).c_str())); }
int Link(const char* from, const char* to) { return Errno(::link(Backing(from).c_str(), Backing(to).c_str())); }

int Rename(const char* from, const char* to, unsigned int flags) {
  return Errno(::renameat2(AT_FDCWD, Backing(from).c_str(), AT_FDCWD, Backing(to).c_str(), flags));
}

int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != nullptr) return Errno(::fchmod(static_cast<int>(fi->fh), mode));
  return Errno(::chmod(Backing(path).c_str(), mode));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != nullptr) return Errno(::fchown(static_cast<int>(fi->fh), uid, gid));
  return Errno(::lchown(Backing(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  if (const int error = FaultOf("write", path)) return -error;
  if (fi != nullptr && fi->fh != kControlHandle) return Errno(::ftruncate(static_cast<int>(fi->fh), size));
  return Errno(::truncate(Backing(path).c_str(), size));
}

int UTimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  if (fi != nullptr) return Errno(::futimens(static_cast<int>(fi->fh), tv));
  return Errno(::utimensat(AT_FDCWD, Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

// A file with rules is read and written past the page cache, so that every
// read of it meets them.
void Opened(const char* path, struct fuse_file_info* fi, int fd) {
  fi->fh = static_cast<uint64_t>(fd);
  if (HasFaults(path)) fi->direct_io = 1;
}

int Open(const char* path, struct fuse_file_info* fi) {
  if (IsControl(path)) {
    fi->fh = kControlHandle;
    fi->direct_io = 1;
    return 0;
  }
  if (const int error = FaultOf("open", path)) return -error;
  if ((fi->flags & O_ACCMODE) != O_WRONLY) {
    if (const int error = FaultOf("ropen", path)) return -error;
  }
  const int fd = ::open(Backing(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  Opened(path, fi, fd);
  return 0;
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (IsControl(path)) return Open(path, fi);
  if (const int error = FaultOf("open", path)) return -error;
  const int fd = ::open(Backing(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  Opened(path, fi, fd);
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (fi->fh == kControlHandle) {
    const std::string text = "answered " + std::to_string(g_answered.load()) + "\n";
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, n);
    return static_cast<int>(n);
  }
  if (const int error = FaultOf("read", path, offset, size)) return -error;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (fi->fh == kControlHandle) {
    const int result = Command(std::string(buffer, size));
    return result < 0 ? result : static_cast<int>(size);
  }
  if (const int error = FaultOf("write", path)) return -error;
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int StatFs(const char* path, struct statvfs* st) { return Errno(::statvfs(Backing(path).c_str(), st)); }

int Flush(const char*, struct fuse_file_info* fi) {
  if (fi->fh == kControlHandle) return 0;
  // Errors of a close show up here, as on the backing file system.
  return Errno(::close(::dup(static_cast<int>(fi->fh))));
}

int Release(const char*, struct fuse_file_info* fi) {
  if (fi->fh != kControlHandle) ::close(static_cast<int>(fi->fh));
  return 0;
}

int FSync(const char*, int datasync, struct fuse_file_info* fi) {
  if (fi->fh == kControlHandle) return 0;
  const int fd = static_cast<int>(fi->fh);
  return Errno(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int FAllocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  if (const int error = FaultOf("write", path)) return -error;
  return Errno(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <backing directory> <mount point>\n", argv[0]);
    return 2;
  }
  // A test process that dies leaves no mount without its server behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The test may stop reading the output once the mount is up.
  ::signal(SIGPIPE, SIG_IGN);
  char* backing = ::realpath(argv[1], nullptr);
  if (backing == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  g_backing = backing;
  std::free(backing);

  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.readlink = ReadLink;
  ops.readdir = ReadDir;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.link = Link;
  ops.rename = Rename;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.utimens = UTimens;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.fallocate = FAllocate;

  std::string fsname = "fsname=faultyfs";
  std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"), fsname.data()};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
