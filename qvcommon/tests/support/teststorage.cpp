/*
 * Gives storage tests a controlled environment, from faked mount tables up to real mounts.
 * StorageTestRoot sets the environment variables, then replaces the file manager configuration and
 * the process-wide storage manager, and its destructor puts plain ones back. TestStorageManager
 * answers mount and space queries from data guarded by its mutex. The mount helpers report a
 * missing privilege or a refused mount through why_not, and their objects undo the mount on
 * destruction. SharedLoopVolume keeps one such volume for the whole process.
 */
#include "support/teststorage.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "qvcommon/filemanagerconfig.h"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

namespace {

std::string MakeTempDir(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  }
  return pattern;
}

// Runs a program with its arguments, no shell; the exit status, or -1.
int Run(std::vector<std::string> args) {
  // The pointers refer into args, which must stay unchanged until the spawn; the closing null
  // marks the end of the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait, and giving up then would leave the child unreaped.
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void TestStorageManager::AddMount(const std::string& device, const std::string& mount_point,
                                  const std::string& fs_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  mounts_.push_back({device, mount_point, fs_type});
}

void TestStorageManager::SetSpace(const std::string& mount_point, uint64_t capacity, uint64_t available) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces earlier figures of the mount, including an error set by FailSpace.
  figures_[mount_point] = {capacity, available, 0};
}

void TestStorageManager::FailSpace(const std::string& mount_point, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // error must be a non-zero errno value, since QuerySpace takes 0 as success and would report a
  // volume of zero bytes.
  figures_[mount_point] = {0, 0, error};
}

int TestStorageManager::ParseCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parse_calls_;
}

std::vector<MountPoint> TestStorageManager::ParseMounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++parse_calls_;
  return mounts_;
}

fs::space_info TestStorageManager::QuerySpace(const std::string& mount, std::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lookup compares plain strings, so the mount must be spelled exactly as it was in SetSpace
  // or FailSpace; a link and its target are different keys.
  const auto it = figures_.find(mount);
  const int code = it == figures_.end() ? ENOENT : it->second.error;
  if (code != 0) {
    error.assign(code, std::generic_category());
    // std::filesystem::space also sets all three figures to -1 on an error.
    return {static_cast<std::uintmax_t>(-1), static_cast<std::uintmax_t>(-1), static_cast<std::uintmax_t>(-1)};
  }
  error.clear();
  // The order is capacity, free, available; free and available get the same figure.
  return {it->second.capacity, it->second.available, it->second.available};
}

void ClearStorageEnvironment() {
  for (const char* name : {"KWEL_VDK_FS_ROOT_PATH", "KWEL_VDK_VIDEO_PATH", "KWEL_VDK_DISK_CAPACITY",
                           "KWEL_VDK_DISK_AVAILABLE", "KWEL_VDK_RECORDING_DISABLED", "KWEL_VDK_RECORDING_MOTION_ONLY"}) {
    ::unsetenv(name);
  }
}

// An empty root selects the temporary directory that this object owns.
StorageTestRoot::StorageTestRoot() : StorageTestRoot(std::string()) {}

StorageTestRoot::StorageTestRoot(const std::string& existing_root) {
  if (existing_root.empty()) {
    root_ = MakeTempDir("qvstorage");
  } else {
    root_ = existing_root;
    owned_ = false;
  }
  json_db_path_ = root_ + "/jsondb";
  fs::create_directories(json_db_path_);
  // Must precede the setenv below, because the root path is among the variables it clears.
  ClearStorageEnvironment();
  ::setenv("KWEL_VDK_FS_ROOT_PATH", root_.c_str(), 1);
  // Created after the environment is set, so whatever the constructors read there belongs to this
  // test.
  FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
  manager_ = std::make_shared<TestStorageManager>();
  StorageManager::SetInstanceForTesting(manager_);
}

StorageTestRoot::~StorageTestRoot() {
  StorageManager::SetInstanceForTesting(std::make_shared<StorageManager>());
  manager_.reset();
  ClearStorageEnvironment();
  FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
  std::error_code ec;
  if (owned_) {
    // Read-only test directories must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Changing permissions through a link would alter its target, which may lie outside the
      // root. A directory is handled before the iterator steps into it, so its contents become
      // reachable.
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  } else {
    // A given root belongs to the caller, so only the marker directory goes; links made in it stay
    // until the caller removes them.
    fs::remove_all(json_db_path_, ec);
  }
}

void StorageTestRoot::MakeDir(const std::string& relative) const { fs::create_directories(Path(relative)); }

void StorageTestRoot::MakeLink(const std::string& relative, const std::string& target) const {
  fs::create_directories(fs::path(Path(relative)).parent_path());
  // Throws when the name is already taken; the target need not exist.
  fs::create_symlink(target, Path(relative));
}

void StorageTestRoot::TouchMarker(const std::string& name) const { std::ofstream(json_db_path_ + "/" + name) << ""; }

// MNT_DETACH takes the mount out of the tree at once, even while files on it are open.
ScopedMount::~ScopedMount() { ::umount2(mount_point_.c_str(), MNT_DETACH); }

std::unique_ptr<ScopedMount> MountTmpfs(const std::string& path, unsigned long flags, const std::string& options,
                                        std::string& why_not) {
  // Checked before the directory is created, so a run without root leaves nothing behind.
  if (::geteuid() != 0) {
    why_not = "mounting needs root";
    return nullptr;
  }
  fs::create_directories(path);
  if (::mount("tmpfs", path.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not = "tmpfs mount (" + options + ") refused: " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<ScopedMount>(path);
}

std::unique_ptr<ScopedMount> MountReadOnlyTmpfs(const std::string& path, std::string& why_not) {
  return MountTmpfs(path, MS_RDONLY, "size=1m", why_not);
}

// Few inodes and no background table initialisation, so that the sparse
// image stays small.
std::unique_ptr<OwnLoopVolume> OwnLoopVolume::Make(uint64_t bytes, const std::string& mount_point,
                                                   std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "loop-mounting an ext4 image needs root";
    return nullptr;
  }
  // The constructor is private, out of reach of make_unique. From here on an early return destroys
  // volume, which removes the image directory but unmounts nothing while mounted_ is false.
  std::unique_ptr<OwnLoopVolume> volume(new OwnLoopVolume());
  volume->dir_ = MakeTempDir("qvloopimg");
  volume->image_ = volume->dir_ + "/ext4.img";
  volume->mount_point_ = mount_point;
  fs::create_directories(mount_point);
  {
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream image(volume->image_);
  }
  fs::resize_file(volume->image_, bytes);  // sparse
  if (Run({"/sbin/mkfs.ext4", "-q", "-F", "-m", "0", "-N", "4096", "-E", "lazy_itable_init=1,lazy_journal_init=1",
           volume->image_}) != 0) {
    why_not = "mkfs.ext4 failed";
    return nullptr;
  }
  if (Run({"/bin/mount", "-o", "loop,noinit_itable", volume->image_, mount_point}) != 0) {
    why_not = "loop mount refused";
    return nullptr;
  }
  volume->mounted_ = true;
  return volume;
}

OwnLoopVolume::~OwnLoopVolume() {
  // The mount goes before the image that backs it.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

namespace {

// Owner of the binary's loop volume; unmounts and removes it at exit.
struct LoopVolumeHolder {
  LoopVolume volume;
  std::unique_ptr<OwnLoopVolume> mounted;
  std::string why_not;

  LoopVolumeHolder() {
    // Without root no directory is made; the mount point built from the empty string is never
    // used, as Make then returns before creating anything.
    volume.root = ::geteuid() == 0 ? MakeTempDir("qvloop") : std::string();
    volume.uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    volume.mount_point = volume.root + "/volume/" + volume.uuid;
    // 40 << 30 is 42949672960 bytes, too large for a 32-bit int, hence the uint64_t.
    mounted = OwnLoopVolume::Make(uint64_t{40} << 30, volume.mount_point, why_not);
    if (mounted) volume.image = mounted->Image();
  }

  ~LoopVolumeHolder() {
    // Unmounting comes first, otherwise remove_all would descend into the mounted volume.
    mounted.reset();
    std::error_code ec;
    if (!volume.root.empty()) fs::remove_all(volume.root, ec);
  }
};

}  // namespace

const LoopVolume* SharedLoopVolume(std::string& why_not) {
  // Built on the first call and destroyed at exit. A failed attempt is kept too, so later calls
  // return the same reason without trying again.
  static LoopVolumeHolder holder;
  if (holder.mounted == nullptr) {
    why_not = holder.why_not;
    return nullptr;
  }
  return &holder.volume;
}

}  // namespace qv::test
