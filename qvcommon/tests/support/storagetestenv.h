// Storage of one file-manager test: the main HDD volume ("vol-main") on the
// test binary's loop-mounted ext4 volume and, when asked, an SSD volume
// ("vol-ssd") whose directory links into a /dev/shm subfolder, so that its
// files lie on tmpfs. The volumes are detected by the real
// StorageManager::Initialize and CreateDirs over the test mount table of
// teststorage.h; the space figures of each volume are the test's to set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvcommon/filemanager.h"
#include "qvcommon/storagemanager.h"
#include "support/teststorage.h"

namespace qv::test {

class StorageTestEnv {
 public:
  struct Options {
    bool ssd = false;
    // A data volume ("vol-data", not main) in a directory of the loop volume.
    bool data = false;
    // Volumes once inserted and now missing (their marker files): shadow
    // placeholders under "<root>/volume/<uuid>".
    std::vector<std::string> shadow_uuids;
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
  // Removes what the test left on both volumes and restores a plain
  // storage manager.
  ~StorageTestEnv();
  StorageTestEnv(const StorageTestEnv&) = delete;
  StorageTestEnv& operator=(const StorageTestEnv&) = delete;

  // The loop volume cannot be made here (WhyNot says why): skip the test.
  bool Unavailable() const { return loop_ == nullptr; }
  const std::string& WhyNot() const { return why_not_; }
  // Initialize and CreateDirs succeeded.
  bool Ok() const { return ok_; }
  const std::string& Root() const { return root_->Root(); }
  TestStorageManager& Storage() { return root_->Manager(); }
  VolumeInfo& Main() { return *Storage().GetMainVolume(); }
  VolumeInfo* Ssd() { return Storage().GetSsdVolume(); }
  VolumeInfo* Data() { return Storage().GetVolume("vol-data"); }
  // Space figures that later space checks of the volume see.
  void SetHddSpace(uint64_t capacity, uint64_t available) { Storage().SetSpace(loop_->mount_point, capacity, available); }
  void SetSsdSpace(uint64_t capacity, uint64_t available) { Storage().SetSpace(root_->Path("ssd1"), capacity, available); }

  // Puts n empty container files into the main volume's pool with their
  // free rows (committed through db); returns their ids.
  std::vector<std::string> AddPoolFiles(FileManager& manager, Db& db, int n);

 private:
  void RemoveLeftovers();

  const LoopVolume* loop_ = nullptr;
  std::string why_not_;
  std::unique_ptr<StorageTestRoot> root_;
  std::string shm_dir_;
  int64_t file_size_;
  bool ok_ = false;
};

// The regular files below a directory, as sorted paths.
std::vector<std::string> ListFiles(const std::string& directory);

}  // namespace qv::test
