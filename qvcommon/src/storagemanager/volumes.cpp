// Volume detection of qv::StorageManager: the mount table, link resolution,
// marker files, Initialize and CreateDirs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <sstream>

#include "common/textutils.h"
#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "storagelog.h"

// Passed to posix_spawn so that the mount program inherits this process's environment.
extern char** environ;

using namespace kwel::abstraction;

namespace qv {

namespace {

constexpr uint64_t kMinSrvCapacity = 32212254720;  // 30 GiB
// Has no leading slash, because VideoPathOf puts one between the base and this part.
constexpr char kVideoSubdir[] = "orvia-vantor/video";
constexpr char kMountProgram[] = "/bin/mount";
constexpr char kHddMarker[] = ".hdd_was_inserted";
// 32 hexadecimal digits plus 4 hyphens.
constexpr size_t kUuidLength = 36;

// 8-4-4-4-12 hexadecimal digits of either case at text[pos].
bool IsUuidAt(const std::string& text, size_t pos) {
  // Text after the UUID is allowed. A caller that needs an exact match has to check the length
  // itself, as MarkerUuid does.
  if (text.size() < pos + kUuidLength) return false;
  for (size_t i = 0; i < kUuidLength; ++i) {
    const char c = text[pos + i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at offsets 8, 13, 18 and 23: after 8
    // digits comes offset 8, four more digits fill 9 to 12, and so on.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The UUID of a ".volume_<uuid>_was_inserted" name, else "".
std::string MarkerUuid(const std::string& name) {
  static const std::string kPrefix = ".volume_";
  static const std::string kSuffix = "_was_inserted";
  // The exact length is tested first: 8 for the prefix, 36 for the UUID and 13 for the suffix, 57
  // in all. With that settled, the later compares stay inside the string and no extra text can sit
  // around the UUID.
  if (name.size() != kPrefix.size() + kUuidLength + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      name.compare(kPrefix.size() + kUuidLength, kSuffix.size(), kSuffix) != 0 || !IsUuidAt(name, kPrefix.size())) {
    return std::string();
  }
  return name.substr(kPrefix.size(), kUuidLength);
}

// A whole base-10 signed 64-bit number that is not negative.
bool ParseDiskFigure(const char* text, int64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll reports overflow only through errno and leaves errno alone on success, so an old value
  // has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  // end must have reached the terminator: "12x" stops at "x" and is refused. value is written only
  // on success, so the caller's figure is untouched by bad text.
  if (errno != 0 || end == text || *end != '\0' || parsed < 0) return false;
  value = parsed;
  return true;
}

// "/srv" becomes "/srv/orvia-vantor/video".
std::string VideoPathOf(const std::string& base) { return base + "/" + kVideoSubdir; }

}  // namespace

bool StorageManager::IsDirectory(const std::string& path) {
  // The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
  // no directory. Links are followed, so a link to a directory also passes.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

// rfind with position 0 can match only at the start, which makes this a prefix test: "/dev/md3"
// passes, "/dev/sda1" does not.
bool StorageManager::IsRaidDevice(const std::string& device) { return device.rfind("/dev/md", 0) == 0; }

bool StorageManager::IsPathOnMount(const std::string& path, const std::string& mount) {
  if (path == mount) return true;
  // An empty mount point is refused before back() is called on it. The separator test below keeps
  // "/volume10/x" from counting as being on "/volume1".
  if (mount.empty() || path.compare(0, mount.size(), mount) != 0) return false;
  // "/" (or any mount point ending in "/") holds everything that follows it.
  return mount.back() == '/' || (path.size() > mount.size() && path[mount.size()] == '/');
}

const MountPoint* StorageManager::FindMountForPath(const std::vector<MountPoint>& mounts, const std::string& path) {
  const MountPoint* best = nullptr;
  for (const auto& mount : mounts) {
    // The longest mount point that holds the path is the closest one. For "/volume/a/b" with both
    // "/" and "/volume/a" mounted, "/volume/a" wins. Between equal lengths the earlier entry
    // stays. The result points into mounts, so it is valid only as long as that vector is
    // unchanged.
    if (IsPathOnMount(path, mount.mount_point) &&
        (best == nullptr || mount.mount_point.size() > best->mount_point.size())) {
      best = &mount;
    }
  }
  return best;
}

std::string StorageManager::ExtractVolumeUuid(const std::string& mount_path) {
  static const std::string kMarker = "/volume/";
  // The search goes on after a "/volume/" that has no UUID behind it, so a later component of the
  // same path can still supply one.
  for (size_t pos = mount_path.find(kMarker); pos != std::string::npos; pos = mount_path.find(kMarker, pos + 1)) {
    if (IsUuidAt(mount_path, pos + kMarker.size())) {
      return mount_path.substr(pos + kMarker.size(), kUuidLength);
    }
  }
  return std::string();
}

bool StorageManager::HasVolumeWithDevice(const MountPoint& mount) const {
  for (const auto& volume : volumes_) {
    // Only the device name is compared. A RAID that already serves as SRV, SSD or data volume, or
    // that is mounted in several places, is thus not added again by the RAID scan.
    if (volume.device == mount.device) return true;
  }
  return false;
}

void StorageManager::LogVolumes(const char* method) {
  for (const auto& volume : volumes_) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, method)
        << "Volume: device=" << volume.device << " mount=" << volume.mount << " tag=" << volume.tag
        << " is_main=" << (volume.is_main ? 1 : 0);
  }
}

std::vector<MountPoint> StorageManager::ParseMountText(std::istream& text) {
  std::vector<MountPoint> mounts;
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    std::string device, on, mount_point, type, fs_type;
    // A usable line looks like "/dev/md3 on /volume/x type ext4 (rw)"; the options at the end are
    // not read. Fields are split at white space, so a mount point with a space in it shifts them:
    // for "/my disk" the fourth field is "disk" instead of "type", and the check below drops the
    // line.
    if (!(fields >> device >> on >> mount_point >> type >> fs_type)) {
      KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "ParseMounts") << "Unexected 'mount' line format";
      continue;
    }
    if (on != "on" || type != "type") {
      KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "ParseMounts")
          << "Unexected 'mount' line format: 'on' or 'type' not found";
      continue;
    }
    mounts.push_back({device, mount_point, fs_type});
  }
  return mounts;
}

// Runs the mount program by its absolute path, without a shell, so that
// neither PATH nor shell parsing decides what runs.
std::vector<MountPoint> StorageManager::ParseMounts() {
  int pipe_fds[2];
  // With O_CLOEXEC, the child loses both original pipe descriptors at exec. The copy that dup2
  // makes on standard output does not carry the flag, so that one stays open for the mount
  // program.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "ParseMounts")
        << "Failed to execute mount command: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // argv takes pointers to non-const char, so the name is held in a writable array instead of
  // using the constant.
  char program[] = "/bin/mount";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, kMountProgram, &actions, nullptr, argv, environ);
  // The parent also closes its own write end right after this. While any write end is open, the
  // read loop below would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number instead of setting errno, so that value is what gets
  // logged.
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "ParseMounts")
        << "Failed to execute mount command: " << std::strerror(spawn_error);
    return {};
  }

  // The output is drained before waitpid. Waiting first could hang for good: a child whose output
  // fills the pipe blocks in write and never exits.
  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      // Reads may split a line anywhere, so the pieces are joined first and parsed only once the
      // output is complete. A read error other than EINTR ends the loop with what has arrived so
      // far.
      output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipe_fds[0]);

  std::istringstream text(output);
  std::vector<MountPoint> mounts = ParseMountText(text);

  // The child has to be reaped or it would stay behind as a zombie. A failed wait or a non-zero
  // exit status is only logged; the mounts already parsed are still returned, and Initialize fails
  // only if there are none.
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "ParseMounts")
        << "Failed to close mount command pipe: " << std::strerror(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "ParseMounts")
        << "mount command exited with status: " << WEXITSTATUS(status);
  }
  return mounts;
}

std::string StorageManager::ResolveLink(const std::string& path) {
  char buffer[4096];
  // An empty result stands both for "not a link" and for a failure, and callers fall back in the
  // same way for both. readlink adds no terminator, so the target string is built from the
  // returned length.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  if (n < 0) {
    // Saved at once, because the logging that follows may change errno.
    const int error = errno;
    if (error == EINVAL) {
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_GENERAL, "ResolveLink") << path << " is not a symbolic link";
    } else {
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_GENERAL, "ResolveLink")
          << path << " readlink failed: " << std::strerror(error);
    }
    return std::string();
  }
  const std::string target(buffer, static_cast<size_t>(n));
  // An absolute target is returned as it stands, without resolving further links in it or checking
  // that it exists.
  if (target.empty() || target.front() == '/') {
    return target;
  }
  std::error_code ec;
  // A relative target counts from the directory that holds the link, not from the working
  // directory: "/srv" pointing to "volume/x" gives "/volume/x". canonical also needs the target to
  // exist, so a dangling relative link ends in the error branch.
  const std::filesystem::path resolved =
      std::filesystem::canonical(std::filesystem::path(path).parent_path() / target, ec);
  if (ec) {
    KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "ResolveLink")
        << "Failed to resolve relative path: " << target << " error: " << ec.message();
    return std::string();
  }
  return resolved.string();
}

bool StorageManager::CheckFlagFile(const std::string& name) {
  const std::string path = json_db_path_ + "/" + name;
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // A file that is merely missing is not an error here. Other failures are treated as if the
  // marker were absent.
  if (ec) {
    KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "CheckFlagFile")
        << "Error checking flag file " << path << ": " << ec.message();
    return false;
  }
  return exists;
}

std::vector<std::string> StorageManager::GetInsertedVolumeUuids() {
  std::vector<std::string> uuids;
  // An empty list is returned when the directory cannot be scanned, so Initialize then creates no
  // UUID placeholders but still succeeds.
  if (json_db_path_.empty()) {
    KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "GetInsertedVolumeUuids")
        << "json_db_path_ is empty, cannot scan for volume marker files";
    return uuids;
  }
  std::error_code ec;
  if (!std::filesystem::exists(json_db_path_, ec)) {
    KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "GetInsertedVolumeUuids")
        << "json_db_path_ does not exist: " << json_db_path_;
    return uuids;
  }
  std::filesystem::directory_iterator it(json_db_path_, ec);
  if (ec) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "GetInsertedVolumeUuids")
        << "Failed to create directory iterator for " << json_db_path_ << ": " << ec.message();
    return uuids;
  }
  for (const std::filesystem::directory_iterator end; it != end;) {
    // Each entry has its own error code, so one that cannot be examined is skipped without ending
    // the scan.
    std::error_code type_error;
    // Follows a link to its target, as the listing's own type may be "link".
    const bool regular = it->is_regular_file(type_error);
    if (type_error) {
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "GetInsertedVolumeUuids")
          << "Error checking file type for entry in " << json_db_path_ << ": " << type_error.message();
    } else if (regular) {
      const std::string name = it->path().filename().string();
      const std::string uuid = MarkerUuid(name);
      if (!uuid.empty()) {
        uuids.push_back(uuid);
        KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "GetInsertedVolumeUuids")
            << "Found volume marker file: " << name << " UUID: " << uuid;
      }
    }
    // The error_code form is used because a plain ++ would throw on a read error. When it fails,
    // the UUIDs gathered so far are still returned.
    it.increment(ec);
    if (ec) {
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "GetInsertedVolumeUuids")
          << "Error iterating directory " << json_db_path_ << ": " << ec.message();
      break;
    }
  }
  return uuids;
}

void StorageManager::ApplyDiskEnvironment() {
  const char* capacity_text = std::getenv("KWEL_VDK_DISK_CAPACITY");
  const char* available_text = std::getenv("KWEL_VDK_DISK_AVAILABLE");
  if (capacity_text == nullptr && available_text == nullptr) {
    return;
  }
  // One figure without the other would not describe a disk, so a lone variable is ignored. With
  // neither set, the method has already returned without logging.
  if (capacity_text == nullptr || available_text == nullptr) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
        << "KWEL_VDK_DISK_CAPACITY and KWEL_VDK_DISK_AVAILABLE must be set together; ignoring";
    return;
  }
  int64_t capacity = 0;
  int64_t available = 0;
  if (!ParseDiskFigure(capacity_text, capacity) || !ParseDiskFigure(available_text, available)) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
        << "Invalid KWEL_VDK_DISK_CAPACITY/AVAILABLE values ('" << capacity_text << "', '" << available_text
        << "'); ignoring";
    return;
  }
  // SetDiskInfo takes the available space first, the reverse of the order used in the log text.
  SetDiskInfo(available, capacity);
  KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
      << "Overriding initial disk info from env: capacity=" << SizeToString(static_cast<uint64_t>(capacity), true)
      << " available=" << SizeToString(static_cast<uint64_t>(available), true);
}

// Builds the volume list in a fixed order: SRV, SSD, data, other RAIDs, then placeholders. The
// order matters, because has_srv_ decides whether the data volume becomes main, and the RAID scan
// skips devices that are already taken. The method succeeds only with exactly one main volume, and
// after a failure it can be called again.
bool StorageManager::Initialize(const std::string& json_db_path, int num_recycle_files, uint64_t file_size) {
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> StorageManager::Initialize ";
  if (json_db_path.empty()) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "Initialize") << "Initialize failed: json_db_path is empty";
    return false;
  }
  if (file_size == 0) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "Initialize") << "Initialize failed: file_size cannot be zero";
    return false;
  }
  if (num_recycle_files <= 0) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_GENERAL, "Initialize")
        << "Initialize failed: num_recycle_files must be positive, got " << num_recycle_files;
    return false;
  }
  // The arguments have been checked by now, so bad ones fail even on an initialized manager. Good
  // ones are ignored in that case: the existing settings and volumes stay.
  if (initialized_.load()) {
    KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_GENERAL, "Initialize")
        << "Initialize called on already-initialized StorageManager";
    return true;
  }

  // Discards anything left by an earlier failed call. Pointers handed out by the lookup methods
  // before this become invalid.
  volumes_.clear();
  json_db_path_ = json_db_path;
  file_size_ = file_size;
  num_recycle_files_ = num_recycle_files;
  has_srv_ = false;
  has_ssd_ = false;
  // A retry after a failed call starts from the console paths again, so the
  // root override is not applied twice.
  fs_root_ = "/";
  srv_path_ = "/srv";
  ssd_path_ = "/ssd1";
  data_path_ = "/data";

  if (const char* root = std::getenv("KWEL_VDK_FS_ROOT_PATH")) {
    // The root is put in front of the defaults: "/tmp/r" turns "/srv" into "/tmp/r/srv".
    fs_root_ = root;
    srv_path_ = fs_root_ + srv_path_;
    ssd_path_ = fs_root_ + ssd_path_;
    data_path_ = fs_root_ + data_path_;
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Overriding fs_root_ with KWEL_VDK_FS_ROOT_PATH=" << root;
  }
  // Read after the root override, so this path replaces the SRV path as given and gets no root
  // prefix.
  const char* video_override = std::getenv("KWEL_VDK_VIDEO_PATH");
  if (video_override != nullptr) {
    srv_path_ = video_override;
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Overriding srv_path_ with KWEL_VDK_VIDEO_PATH=" << video_override;
  }
  ApplyDiskEnvironment();

  const std::vector<MountPoint> mounts = ParseMounts();
  if (mounts.empty()) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
        << "Initialize failed: Failed to parse mounts (no mount points found)";
    return false;
  }
  KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "Parsed " << mounts.size() << " mount points";

  // The main HDD.
  KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "Detecting SRV (" << srv_path_ << ")";
  // The override path is used directly as the video path, without the usual subdirectory, mount
  // lookup or capacity check. The mount table must still have been read successfully above.
  if (video_override != nullptr) {
    volumes_.emplace_back("test-device", "/", "", video_override, true, true, false, false, false);
    has_srv_ = true;
    KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize")
        << "Override volume: device=test-device mount=/ uuid='' video_path=" << video_override << " is_main=1";
  } else {
    std::string target = ResolveLink(srv_path_);
    KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize")
        << "SRV resolves to: " << (target.empty() ? std::string("not a symlink") : target);
    // An empty target may just mean that the path is an ordinary directory rather than a link, in
    // which case the path itself is looked up in the mount table.
    if (target.empty() && IsDirectory(srv_path_)) {
      KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "SRV is a directory";
      target = srv_path_;
    }
    const MountPoint* mount = target.empty() ? nullptr : FindMountForPath(mounts, target);
    if (mount != nullptr) {
      // Added as main before its size is known, because GetCapacity works on a volume record. The
      // branch for small volumes below takes that back.
      VolumeInfo& volume = volumes_.emplace_back(mount->device, mount->mount_point, ExtractVolumeUuid(mount->mount_point),
                                                 VideoPathOf(srv_path_), true, true, false, false, false);
      // The limit is 32212254720 bytes, so a 16 GiB volume (17179869184) is disabled while one of
      // exactly 30 GiB is kept.
      const uint64_t capacity = GetCapacity(volume);
      // A failed space query (0) keeps the volume main rather than disabling it.
      if (capacity == 0 || capacity >= kMinSrvCapacity) {
        has_srv_ = true;
        KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize")
            << "Detected volume: device=" << volume.device << " mount=" << volume.mount << " uuid=" << volume.uuid
            << " video_path=" << volume.video_path << " is_main=1";
      } else {
        // The constructor has already set the tag to "vol-main", so it is replaced here; otherwise
        // the data volume, which becomes main when has_srv_ is false, would share it. is_srv stays
        // set, so GetSrvVolume still finds this record and no SRV placeholder is made for a disk
        // that is present.
        volume.is_disabled = true;
        volume.is_main = false;
        volume.tag = volume.uuid.empty() ? std::string("srv-disabled") : volume.uuid;
        KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
            << "SRV volume disabled: " << volume.mount << " total capacity " << SizeToString(capacity, true)
            << " is < " << SizeToString(kMinSrvCapacity, true);
      }
    }
  }
  KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "After detecting SRV";
  LogVolumes("Initialize");

  // The internal SSD.
  KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "Detecting SSD (" << ssd_path_ << ")";
  {
    std::string target;
    if (IsDirectory(ssd_path_)) {
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize") << "SSD is a directory";
      target = ssd_path_;
    } else {
      target = ResolveLink(ssd_path_);
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
          << "SSD resolves to: " << (target.empty() ? std::string("not found") : target);
    }
    const MountPoint* mount = target.empty() ? nullptr : FindMountForPath(mounts, target);
    if (mount != nullptr) {
      // The SSD gets the fixed UUID "ssd" in place of one from its mount path, and it is never
      // main. Its tag comes out as "vol-ssd", so GetVolume finds it under either name.
      const VolumeInfo& volume = volumes_.emplace_back(mount->device, mount->mount_point, "ssd",
                                                       VideoPathOf(ssd_path_), false, false, true, false, false);
      has_ssd_ = true;
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
          << "Detected volume: device=" << volume.device << " mount=" << volume.mount
          << " uuid=ssd video_path=" << volume.video_path << " is_main=0";
    }
  }
  KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "After detecting SSD";
  LogVolumes("Initialize");

  // The data volume.
  if (IsDirectory(data_path_)) {
    KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "Detecting DATA (" << data_path_ << ")";
    // The application directory may itself be a link to another file system, so it is tried first,
    // then the data path, and finally the data path as it stands. The target only serves to find
    // the mount; the video path is still built from data_path_.
    std::string target = ResolveLink(data_path_ + "/orvia-vantor");
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "DATA resolves to: " << (target.empty() ? std::string("not a symlink") : target);
    if (target.empty()) {
      target = ResolveLink(data_path_);
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
          << "DATA resolves to: " << (target.empty() ? std::string("not a symlink") : target);
      if (target.empty()) target = data_path_;
    }
    if (const MountPoint* mount = FindMountForPath(mounts, target)) {
      // Becomes main only when no usable SRV volume was found. Its tag is then "vol-main" instead
      // of "vol-data", while the UUID stays "vol-data" in both cases.
      const VolumeInfo& volume = volumes_.emplace_back(mount->device, mount->mount_point, "vol-data",
                                                       VideoPathOf(data_path_), !has_srv_, false, false, false, false);
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
          << "Detected volume: device=" << volume.device << " mount=" << volume.mount
          << " uuid=vol-data video_path=" << volume.video_path << " is_main=" << (volume.is_main ? 1 : 0);
    }
    KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "After detecting /data";
    LogVolumes("Initialize");
  }

  // Every other RAID that carries a UUID in its mount path.
  KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize") << "Detecting other RAIDS";
  for (const auto& mount : mounts) {
    // A disabled SRV volume is still in the list, so its RAID is not brought back here as an
    // ordinary volume.
    if (!IsRaidDevice(mount.device) || HasVolumeWithDevice(mount)) {
      continue;
    }
    const std::string uuid = ExtractVolumeUuid(mount.mount_point);
    if (uuid.empty()) {
      KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize")
          << "Detected RAID with no UUID: device=" << mount.device << " mount=" << mount.mount_point;
      continue;
    }
    // These volumes are never main, so their tag equals their UUID, and the video path lies
    // directly under the mount point.
    const VolumeInfo& volume = volumes_.emplace_back(mount.device, mount.mount_point, uuid,
                                                     VideoPathOf(mount.mount_point), false, false, false, false, false);
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Detected volume: device=" << volume.device << " mount=" << volume.mount << " uuid=" << volume.uuid
        << " video_path=" << volume.video_path << " is_main=0";
  }

  if (volumes_.empty()) {
    KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize") << "Initialize failed: No volumes detected";
    return false;
  }
  // has_srv_ is set only together with a main SRV volume, and the data volume is main only without
  // it. This count guards that pairing, and it also catches the case where only an SSD, other
  // RAIDs or a disabled SRV were found.
  size_t mains = 0;
  for (const auto& volume : volumes_) {
    if (volume.is_main) ++mains;
  }
  if (mains != 1) {
    if (mains == 0) {
      KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
          << "Initialize failed: No main volume detected (no volume pointed by /srv or /data)";
    } else {
      KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
          << "Initialize failed: Multiple main volumes detected - configuration error";
      for (const auto& volume : volumes_) {
        KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
            << "Volume: device=" << volume.device << " mount=" << volume.mount << " tag=" << volume.tag
            << " is_main=" << (volume.is_main ? 1 : 0);
      }
    }
    volumes_.clear();
    initialized_.store(false);
    return false;
  }

  for (auto& volume : volumes_) {
    if (volume.is_disabled) continue;
    // Runs before the placeholders are added, so it sees only volumes found as mounted or set by
    // the video override. One failure on any enabled volume makes the whole call fail and empties
    // the list.
    if (!ConfigureLimits(volume, 0)) {
      KWEL_SM_LOG(LOG_LEVEL_ERROR, LOG_CATEGORY_STARTUP, "Initialize")
          << "Initialize failed: ConfigureLimits failed for volume " << volume.tag;
      volumes_.clear();
      initialized_.store(false);
      return false;
    }
  }

  // Placeholders for volumes that were inserted before but are not mounted.
  if (CheckFlagFile(kHddMarker) && GetSrvVolume() == nullptr) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Lock file '" << kHddMarker << "' has no matching mounted volume - creating placeholder";
    // is_srv is false here on purpose of the checks elsewhere: GetSrvVolume still returns null, so
    // CreateDirs keeps reporting that it is waiting for the HDD. The tag becomes "shadow-srv",
    // taken from the UUID argument.
    const VolumeInfo& volume =
        volumes_.emplace_back("unknown", srv_path_, "shadow-srv", VideoPathOf(srv_path_), false, false, false, true,
                              false);
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Created placeholder srv volume: device=unknown mount=" << srv_path_
        << " uuid='' video_path=" << volume.video_path;
  }
  const std::vector<std::string> uuids = GetInsertedVolumeUuids();
  if (!uuids.empty()) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Found " << uuids.size() << " volume flag file(s)";
  }
  // With the default root "/", an empty prefix gives "/volume/<uuid>" rather than
  // "//volume/<uuid>".
  const std::string root = fs_root_ == "/" ? std::string() : fs_root_;
  for (const auto& uuid : uuids) {
    const VolumeInfo* match = nullptr;
    for (const auto& volume : volumes_) {
      // The tag alone is not enough: a main volume is tagged "vol-main" and can be recognized only
      // by its UUID. Disabled volumes count as a match too, so a disk that is present gets no
      // placeholder.
      if (volume.tag == uuid || volume.uuid == uuid) {
        match = &volume;
        break;
      }
    }
    if (match != nullptr) {
      KWEL_SM_LOG(LOG_LEVEL_DEBUG, LOG_CATEGORY_GENERAL, "Initialize")
          << "Lock file uuid=" << uuid << " matches volume " << match->tag;
      continue;
    }
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Lock file UUID " << uuid << " has no matching mounted volume - creating placeholder";
    const std::string mount = root + "/volume/" + uuid;
    const VolumeInfo& volume =
        volumes_.emplace_back("unknown", mount, uuid, VideoPathOf(mount), false, false, false, true, false);
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "Created placeholder volume: device=unknown mount=" << volume.mount << " uuid=" << uuid
        << " video_path=" << volume.video_path;
  }

  // Set only after the list is complete, so no failure path leaves the manager marked as
  // initialized.
  initialized_.store(true);
  KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
      << "StorageManager initialized successfully with " << volumes_.size() << " volume(s)";
  for (const auto& volume : volumes_) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "Initialize")
        << "  Volume " << volume.tag << ": device=" << volume.device << " mount=" << volume.mount
        << " is_main=" << (volume.is_main ? 1 : 0) << " is_ssd=" << (volume.is_ssd ? 1 : 0)
        << " is_shadow=" << (volume.is_shadow ? 1 : 0) << " is_disabled=" << (volume.is_disabled ? 1 : 0);
  }
  return true;
}

// Returns false when the caller has to try again later: either a known HDD is absent or the main
// volume is not writable yet. Trouble on any other volume does not change the result.
bool StorageManager::CreateDirs() {
  if (CheckFlagFile(kHddMarker) && GetSrvVolume() == nullptr) {
    KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "CreateDirs")
        << srv_path_ << " is not present, but main unit HDD was inserted before - waiting ...";
    return false;
  }
  for (auto& volume : volumes_) {
    // A placeholder has no file system mounted at its path, so creating directories there would
    // put them on whatever file system lies beneath.
    if (volume.is_shadow || volume.is_disabled) continue;
    bool ok = FileManager::EnsureWritableDir(volume.video_path);
    if (!ok) {
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, "CreateDirs")
          << "Failed to create writable directory: " << volume.video_path;
    }
    // The SSD and the data volume only hold files on their way to the HDD:
    // they have no pool.
    if (!volume.is_ssd && volume.tag != "vol-data" && !FileManager::EnsureWritableDir(GetPoolPath(volume.video_path))) {
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, "CreateDirs")
          << "Failed to create writable directory: " << volume.video_path << "/pool";
      ok = false;
    }
    // Stored on each call, so a later call can turn a volume ready once its directories can be
    // created.
    volume.ready.store(ok);
    if (ok) {
      KWEL_SM_LOG(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP, "CreateDirs")
          << "Volume " << volume.tag << " path=" << volume.video_path << " is ready";
    } else if (volume.is_main) {
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, "CreateDirs")
          << "Failed to create directories on main volume, path=" << volume.video_path << " - retrying...";
      // Stops at once, so volumes later in the list are not handled in this call and keep their
      // earlier ready state.
      return false;
    } else {
      // For an additional volume only ready is false; is_disabled does not change, so the next
      // call tries it again.
      KWEL_SM_LOG(LOG_LEVEL_WARNING, LOG_CATEGORY_STARTUP, "CreateDirs")
          << "Failed to create directories on additional volume, path=" << volume.video_path << " - volume disabled";
    }
  }
  return true;
}

}  // namespace qv
