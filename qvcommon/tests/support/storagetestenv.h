// Storage of one file-manager test: a main HDD volume ("vol-main") in a
// directory of the test root and, when asked, an SSD volume ("vol-ssd")
// whose directory links into a /dev/shm subfolder, so that its files lie on
// tmpfs. The volumes are detected by the real StorageManager::Initialize and
// CreateDirs over a fixed mount table; the space figures of each volume are
// the test's to set. The object is installed as the process's storage
// manager for the life of the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"

namespace qv::test {

// StorageManager over a fixed mount table and per-mount space figures.
class FakeStorageManager : public StorageManager {
 public:
  std::vector<MountPoint> ParseMounts() override { return mounts_; }

  void AddMount(const std::string& device, const std::string& mount_point, const std::string& fs_type);
  void SetSpace(const std::string& mount_point, uint64_t capacity, uint64_t available);

 protected:
  std::filesystem::space_info QuerySpace(const std::string& mount, std::error_code& error) override;

 private:
  std::vector<MountPoint> mounts_;
  std::mutex mutex_;
  std::map<std::string, std::filesystem::space_info> spaces_;
};

class StorageTestEnv {
 public:
  struct Options {
    bool ssd = false;
    int num_recycle_files = 40;
    int64_t file_size = 1048576;
    // Large figures keep both volumes clear of their keep-free limits.
    uint64_t hdd_capacity = 4000000000000;
    uint64_t hdd_available = 2000000000000;
    uint64_t ssd_capacity = 1000000000000;
    uint64_t ssd_available = 500000000000;
  };

  explicit StorageTestEnv(const Options& options);
  StorageTestEnv() : StorageTestEnv(Options()) {}
  // Removes both directories and installs a fresh storage manager.
  ~StorageTestEnv();
  StorageTestEnv(const StorageTestEnv&) = delete;
  StorageTestEnv& operator=(const StorageTestEnv&) = delete;

  // Initialize and CreateDirs succeeded.
  bool Ok() const { return ok_; }
  const std::string& Root() const { return root_; }
  FakeStorageManager& Storage() { return *storage_; }
  VolumeInfo& Main() { return *storage_->GetMainVolume(); }
  VolumeInfo* Ssd() { return storage_->GetSsdVolume(); }
  std::string HddMount() const { return root_ + "/srv"; }
  std::string SsdMount() const { return root_ + "/ssd1"; }
  // Space figures that later space checks of the volume see.
  void SetHddSpace(uint64_t capacity, uint64_t available) { storage_->SetSpace(HddMount(), capacity, available); }
  void SetSsdSpace(uint64_t capacity, uint64_t available) { storage_->SetSpace(SsdMount(), capacity, available); }

  // Puts n cleared container files into the main volume's pool with their
  // free rows (committed through db); returns their ids.
  std::vector<std::string> AddPoolFiles(FileManager& manager, Db& db, int n);

 private:
  std::string root_;
  std::string shm_dir_;
  int64_t file_size_;
  std::shared_ptr<FakeStorageManager> storage_;
  bool ok_ = false;
};

// The regular files below a directory, as sorted paths.
std::vector<std::string> ListFiles(const std::string& directory);

}  // namespace qv::test
