#include "support/storagetestenv.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "kwel_mediaformats/kwelfileutils.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanagerconfig.h"

namespace qv::test {

namespace fs = std::filesystem;

void FakeStorageManager::AddMount(const std::string& device, const std::string& mount_point,
                                  const std::string& fs_type) {
  mounts_.push_back(MountPoint{device, mount_point, fs_type});
}

void FakeStorageManager::SetSpace(const std::string& mount_point, uint64_t capacity, uint64_t available) {
  std::lock_guard<std::mutex> lock(mutex_);
  spaces_[mount_point] = fs::space_info{capacity, available, available};
}

fs::space_info FakeStorageManager::QuerySpace(const std::string& mount, std::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = spaces_.find(mount);
  if (it == spaces_.end()) {
    error = std::make_error_code(std::errc::no_such_device);
    return fs::space_info{};
  }
  error.clear();
  return it->second;
}

StorageTestEnv::StorageTestEnv(const Options& options)
    : file_size_(options.file_size), storage_(std::make_shared<FakeStorageManager>()) {
  FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
  StorageManager::SetInstanceForTesting(storage_);
  char pattern[] = "/tmp/storagetestXXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  root_ = pattern;
  std::error_code ec;
  fs::create_directories(root_ + "/srv", ec);
  fs::create_directories(root_ + "/jsondb", ec);
  storage_->AddMount("/dev/test-hdd", HddMount(), "ext4");
  SetHddSpace(options.hdd_capacity, options.hdd_available);
  if (options.ssd) {
    char shm_pattern[] = "/dev/shm/storagetestXXXXXX";
    if (::mkdtemp(shm_pattern) == nullptr) return;
    shm_dir_ = shm_pattern;
    fs::create_directory_symlink(shm_dir_, SsdMount(), ec);
    storage_->AddMount("tmpfs", SsdMount(), "tmpfs");
    SetSsdSpace(options.ssd_capacity, options.ssd_available);
  }
  ::setenv("KWEL_VDK_FS_ROOT_PATH", root_.c_str(), 1);
  ::unsetenv("KWEL_VDK_VIDEO_PATH");
  ok_ = storage_->Initialize(root_ + "/jsondb", options.num_recycle_files, static_cast<uint64_t>(options.file_size)) &&
        storage_->CreateDirs();
}

StorageTestEnv::~StorageTestEnv() {
  StorageManager::SetInstanceForTesting(std::make_shared<StorageManager>());
  ::unsetenv("KWEL_VDK_FS_ROOT_PATH");
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  if (!shm_dir_.empty()) fs::remove_all(shm_dir_, ec);
}

std::vector<std::string> StorageTestEnv::AddPoolFiles(FileManager& manager, Db& db, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    const FileInfo file = manager.MakePoolFile(Main().video_path);
    if (!manager.CreateTzrFile(file.path, "")) break;
    if (db.CreateNewFile(file, static_cast<uint64_t>(file_size_), "") != DbError::SUCCESS) break;
    ids.push_back(file.file_id);
  }
  db.Commit();
  return ids;
}

std::vector<std::string> ListFiles(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(directory, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qv::test
