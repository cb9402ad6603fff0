// The process-wide instance, the volume record and the plain lookups of
// qv::StorageManager.
#include "qvcommon/storagemanager.h"

#include <sys/stat.h>

#include "qvcommon/db/recordingfilepath.h"
#include "storagelog.h"

namespace qv {

namespace {

// Created on first use (thread-safe); replaced only by tests before their
// workers start.
std::shared_ptr<StorageManager>& InstanceHolder() {
  static std::shared_ptr<StorageManager> instance = std::make_shared<StorageManager>();
  return instance;
}

// video_path holds path: a prefix that ends at the end of path or before a "/".
bool VideoPathHolds(const std::string& video_path, const std::string& path) {
  // An empty video path would be a prefix of every string, so it is made to hold nothing. The
  // character after the prefix settles the rest: "/srv/orvia-vantor/video" holds
  // "/srv/orvia-vantor/video/a" but not "/srv/orvia-vantor/video2/a".
  if (video_path.empty() || path.compare(0, video_path.size(), video_path) != 0) {
    return false;
  }
  return path.size() == video_path.size() || path[video_path.size()] == '/';
}

}  // namespace

// The tag is derived here once and does not follow later changes to is_main, so code that clears
// is_main must also reset the tag. It reads the member uuid, because uuid_ has been moved from by
// then; uuid therefore has to be declared before tag.
VolumeInfo::VolumeInfo(std::string device_, std::string mount_, std::string uuid_, std::string video_path_,
                       bool is_main_, bool is_srv_, bool is_ssd_, bool is_shadow_, bool is_disabled_)
    : device(std::move(device_)),
      mount(std::move(mount_)),
      uuid(std::move(uuid_)),
      video_path(std::move(video_path_)),
      tag(is_main_ ? "vol-main" : is_ssd_ ? "vol-ssd" : uuid),
      is_main(is_main_),
      is_srv(is_srv_),
      is_ssd(is_ssd_),
      is_shadow(is_shadow_),
      is_disabled(is_disabled_) {}

std::shared_ptr<StorageManager> StorageManager::GetInstance() { return InstanceHolder(); }

void StorageManager::SetInstanceForTesting(std::shared_ptr<StorageManager> instance) {
  InstanceHolder() = std::move(instance);
}

StorageManager::StorageManager() = default;
StorageManager::~StorageManager() = default;

VolumeInfo* StorageManager::GetMainVolume() {
  for (auto& volume : volumes_) {
    if (volume.is_main) return &volume;
  }
  return nullptr;
}

// Can return a disabled volume: Initialize clears is_main on an SRV volume that is too small but
// leaves is_srv set.
VolumeInfo* StorageManager::GetSrvVolume() {
  for (auto& volume : volumes_) {
    if (volume.is_srv) return &volume;
  }
  return nullptr;
}

VolumeInfo* StorageManager::GetSsdVolume() {
  for (auto& volume : volumes_) {
    if (volume.is_ssd) return &volume;
  }
  return nullptr;
}

std::vector<std::string> StorageManager::GetVideoPaths() const {
  std::vector<std::string> paths;
  for (const auto& volume : volumes_) {
    if (!volume.is_shadow) paths.push_back(volume.video_path);
  }
  return paths;
}

// The first match in detection order wins. Disabled volumes are passed over, while shadow volumes
// can still match.
VolumeInfo* StorageManager::GetVolumeByPath(const std::string& path) {
  for (auto& volume : volumes_) {
    if (!volume.is_disabled && VideoPathHolds(volume.video_path, path)) return &volume;
  }
  return nullptr;
}

VolumeInfo* StorageManager::GetVolumeOfRecordingPath(const std::string& path) {
  VolumeInfo* volume = GetVolumeByPath(path);
  if (volume == nullptr || !IsRecordingFilePathUnder(path, volume->video_path)) {
    return nullptr;
  }
  // A symbolic link in the place of a recording file would take every
  // write, clear and copy meant for it to wherever it points.
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A path that does not exist yet
  // fails lstat and is accepted, so a new recording file can still be placed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return nullptr;
  }
  return volume;
}

std::string StorageManager::GetPoolPath(const std::string& video_path) { return video_path + "/pool"; }

bool StorageManager::IsPoolPath(const std::string& path) { return path.find("/video/pool") != std::string::npos; }

VolumeInfo* StorageManager::GetVolume(const std::string& tag) {
  // An empty tag means the main volume. Tags are tried on all volumes before UUIDs, so the main
  // volume is found both as "vol-main" and by its UUID.
  const std::string name = tag.empty() ? std::string("vol-main") : tag;
  for (auto& volume : volumes_) {
    if (!volume.is_disabled && volume.tag == name) return &volume;
  }
  for (auto& volume : volumes_) {
    if (!volume.is_disabled && volume.uuid == name) return &volume;
  }
  return nullptr;
}

void StorageManager::ClearFileCaches() {
  std::shared_ptr<StorageManager> instance = GetInstance();
  for (auto& volume : instance->volumes_) {
    {
      // The two caches are cleared in separate scopes, so this method never holds both mutexes at
      // once and sets no lock order between them.
      std::lock_guard<std::mutex> lock(volume.free_files_mutex);
      volume.free_files.clear();
    }
    {
      std::lock_guard<std::mutex> lock(volume.recycling_candidates_mutex);
      volume.recycling_candidates.clear();
    }
  }
}

}  // namespace qv
