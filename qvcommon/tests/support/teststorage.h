// Storage set-ups for tests of the storage code: a storage manager over a
// mount table and space figures the test gives, a temporary console root
// installed through the environment, and real mounts (a read-only tmpfs, a
// loop-mounted ext4 image) for the cases that need a file system of their
// own. Mounting needs root; the helpers say why when they cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "qvcommon/storagemanager.h"

namespace qv::test {

// A qv::StorageManager whose mount table and per-mount space figures come
// from the test instead of /bin/mount and statvfs. Space queries of a mount
// without figures fail with ENOENT.
class TestStorageManager : public StorageManager {
 public:
  void AddMount(const std::string& device, const std::string& mount_point, const std::string& fs_type = "ext4");
  void SetSpace(const std::string& mount_point, uint64_t capacity, uint64_t available);
  void FailSpace(const std::string& mount_point, int error);
  int ParseCalls() const;

  std::vector<MountPoint> ParseMounts() override;

 protected:
  std::filesystem::space_info QuerySpace(const std::string& mount, std::error_code& error) override;

 private:
  struct Figures {
    uint64_t capacity = 0;
    uint64_t available = 0;
    int error = 0;
  };
  mutable std::mutex mutex_;
  std::vector<MountPoint> mounts_;
  std::map<std::string, Figures> figures_;
  int parse_calls_ = 0;
};

// A temporary console root for one test: KWEL_VDK_FS_ROOT_PATH names it, the
// other storage variables of the environment are cleared, the file manager
// configuration is fresh, and a TestStorageManager is the process-wide
// storage manager. The destructor restores a plain storage manager, clears
// the variables and removes the root (unless the root was given).
class StorageTestRoot {
 public:
  StorageTestRoot();
  explicit StorageTestRoot(const std::string& existing_root);
  ~StorageTestRoot();
  StorageTestRoot(const StorageTestRoot&) = delete;
  StorageTestRoot& operator=(const StorageTestRoot&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // The marker directory, passed to Initialize as json_db_path.
  const std::string& JsonDbPath() const { return json_db_path_; }
  TestStorageManager& Manager() { return *manager_; }
  std::shared_ptr<TestStorageManager> SharedManager() { return manager_; }

  // Creates the directory with its parents, or a symbolic link to target.
  void MakeDir(const std::string& relative) const;
  void MakeLink(const std::string& relative, const std::string& target) const;
  void TouchMarker(const std::string& name) const;

 private:
  std::string root_;
  bool owned_ = true;
  std::string json_db_path_;
  std::shared_ptr<TestStorageManager> manager_;
};

// Clears the storage variables of the environment (root, video path, disk
// figures, recording overrides).
void ClearStorageEnvironment();

// A mount made by a test, unmounted (lazily) when the object goes.
class ScopedMount {
 public:
  explicit ScopedMount(std::string mount_point) : mount_point_(std::move(mount_point)) {}
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  const std::string& MountPoint() const { return mount_point_; }

 private:
  std::string mount_point_;
};

// A tmpfs at path (created when missing) with the mount flags and options
// ("size=1m,nr_inodes=8"); null with the reason when not root or the mount
// is refused.
std::unique_ptr<ScopedMount> MountTmpfs(const std::string& path, unsigned long flags, const std::string& options,
                                        std::string& why_not);
// A read-only tmpfs of 1 MiB at path.
std::unique_ptr<ScopedMount> MountReadOnlyTmpfs(const std::string& path, std::string& why_not);

// A sparse ext4 image of 40 GiB loop-mounted at "<root>/volume/<uuid>",
// made on first use and removed when the test binary ends.
struct LoopVolume {
  std::string root;         // a temporary directory of its own
  std::string uuid;         // lowercase
  std::string mount_point;  // root + "/volume/" + uuid
  std::string image;
};
// The binary's loop volume, or null with the reason when it cannot be made.
const LoopVolume* SharedLoopVolume(std::string& why_not);

// A sparse ext4 image of a test's own, loop-mounted at a directory the test
// chooses (created when missing). The image lies in a temporary directory
// of its own; the destructor unmounts (lazily, so that a file still open
// cannot keep it) and removes the image, whatever the test did.
class OwnLoopVolume {
 public:
  // Null with the reason when not root, or mkfs or the mount fail.
  static std::unique_ptr<OwnLoopVolume> Make(uint64_t bytes, const std::string& mount_point, std::string& why_not);
  ~OwnLoopVolume();
  OwnLoopVolume(const OwnLoopVolume&) = delete;
  OwnLoopVolume& operator=(const OwnLoopVolume&) = delete;

  const std::string& MountPoint() const { return mount_point_; }
  const std::string& Image() const { return image_; }

 private:
  OwnLoopVolume() = default;

  std::string dir_;  // holds the image
  std::string image_;
  std::string mount_point_;
  bool mounted_ = false;
};

}  // namespace qv::test
