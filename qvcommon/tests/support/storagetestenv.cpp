/*
 * Builds the volumes of one storage test from links, marker files and a faked mount table, then
 * runs the storage manager's Initialize and CreateDirs over them. The loop volume is shared by the
 * whole process, so leftovers are removed both before the set-up and in the destructor.
 * AddPoolFiles and ListFiles then fill the pool and inspect the result.
 */
#include "support/storagetestenv.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "qvcommon/db/db.h"

namespace qv::test {

namespace fs = std::filesystem;

StorageTestEnv::StorageTestEnv(const Options& options) : file_size_(options.file_size) {
  loop_ = SharedLoopVolume(why_not_);
  if (loop_ == nullptr) return;
  root_ = std::make_unique<StorageTestRoot>(loop_->root);
  // Has to come before the links are made, since creating a symbolic link over an existing name
  // throws.
  RemoveLeftovers();
  root_->MakeLink("srv", loop_->mount_point);
  Storage().AddMount("/dev/loop-test", loop_->mount_point, "ext4");
  SetHddSpace(options.hdd_capacity, options.hdd_available);
  for (const auto& uuid : options.shadow_uuids) root_->TouchMarker(".volume_" + uuid + "_was_inserted");
  if (options.data) {
    fs::create_directories(loop_->mount_point + "/datavol");
    root_->MakeLink("data", loop_->mount_point + "/datavol");
  }
  if (options.ssd) {
    char shm_pattern[] = "/dev/shm/storagetestXXXXXX";
    // mkdtemp writes the final name into the array. On failure the constructor ends with ok_ still
    // false.
    if (::mkdtemp(shm_pattern) == nullptr) return;
    shm_dir_ = shm_pattern;
    root_->MakeLink("ssd1", shm_dir_);
    // Registered under the link's path, not shm_dir_, because SetSsdSpace files its figures under
    // that same string.
    Storage().AddMount("tmpfs", root_->Path("ssd1"), "tmpfs");
    SetSsdSpace(options.ssd_capacity, options.ssd_available);
  }
  ok_ = Storage().Initialize(root_->JsonDbPath(), options.num_recycle_files, static_cast<uint64_t>(options.file_size)) &&
        Storage().CreateDirs();
}

StorageTestEnv::~StorageTestEnv() {
  // Without a loop volume root_ was never created, and RemoveLeftovers dereferences both.
  if (loop_ == nullptr) return;
  RemoveLeftovers();
  root_.reset();
}

// The loop volume serves every test of the binary: each one starts with an
// empty volume and its own links.
void StorageTestEnv::RemoveLeftovers() {
  std::error_code ec;
  fs::remove_all(loop_->mount_point + "/orvia-vantor", ec);
  // Removing a symbolic link leaves its target alone, so the mounted volume survives this.
  fs::remove(root_->Path("srv"), ec);
  fs::remove(root_->Path("ssd1"), ec);
  fs::remove(root_->Path("data"), ec);
  for (auto it = fs::directory_iterator(root_->JsonDbPath(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(".volume_", 0) == 0) fs::remove(it->path(), ec);
  }
  fs::remove_all(loop_->mount_point + "/datavol", ec);
  if (!shm_dir_.empty()) fs::remove_all(shm_dir_, ec);
}

std::vector<std::string> StorageTestEnv::AddPoolFiles(FileManager& manager, Db& db, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    const FileInfo file = manager.MakePoolFile(Main().video_path);
    if (!manager.CreateTzrFile(file.path, "")) break;
    // A failure ends the loop, so fewer than n ids may come back; the rows made before it are
    // still committed.
    if (db.CreateNewFile(file, static_cast<uint64_t>(file_size_), "") != DbError::SUCCESS) break;
    ids.push_back(file.file_id);
  }
  db.Commit();
  return ids;
}

std::vector<std::string> ListFiles(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code overload a missing directory gives an empty list instead of an exception.
  for (auto it = fs::recursive_directory_iterator(directory, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qv::test
