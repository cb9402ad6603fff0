// qv::CameraMacMap: the process-wide translation between camera ids and the
// MAC addresses that name a camera's files and snapshot partitions. The
// housekeeper fills it from the database; the file managers of every worker
// thread, the request dispatcher and the heavy-task handlers read it. Any
// thread may call any operation: lookups share the lock and return copies,
// Set holds it exclusively for its whole update, so the two maps are always
// inverses of each other. GetCameraId and GetMac compare exactly; only
// FindCamera, for the MACs of file names, ignores letter case.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/textutils.h"

namespace qv {

class CameraMacMap {
 public:
  static CameraMacMap& GetInstance() {
    static CameraMacMap instance;
    return instance;
  }

  CameraMacMap() = default;
  CameraMacMap(const CameraMacMap&) = delete;
  CameraMacMap& operator=(const CameraMacMap&) = delete;

  // "" when the camera id was never set (or lost its MAC to another id).
  std::string GetMac(const std::string& camera_id) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = id_to_mac_.find(camera_id);
    return it == id_to_mac_.end() ? std::string() : it->second;
  }

  // "" when the MAC was never set (or was replaced on its camera).
  std::string GetCameraId(const std::string& mac) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = mac_to_id_.find(mac);
    return it == mac_to_id_.end() ? std::string() : it->second;
  }

  // The camera of a MAC as a file name spells it, in either letter case,
  // with the MAC as the map holds it: an exact match first, else the one
  // MAC that differs only in letter case; none (empty strings) when there
  // is no such MAC or the letter case alone would have to choose between
  // two cameras.
  std::pair<std::string, std::string> FindCamera(const std::string& mac) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto exact = mac_to_id_.find(mac);
    if (exact != mac_to_id_.end()) return {exact->second, exact->first};
    std::pair<std::string, std::string> found;
    bool have = false;
    for (const auto& [known, id] : mac_to_id_) {
      if (!stringEquals(known, mac, false)) continue;
      if (have) return {};
      found = {id, known};
      have = true;
    }
    return found;
  }

  // Pairs id with mac. The camera's old MAC and the MAC's old camera are
  // dropped, so each id and each MAC stays in at most one pair.
  void Set(const std::string& camera_id, const std::string& mac) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto old_mac = id_to_mac_.find(camera_id);
    if (old_mac != id_to_mac_.end()) {
      mac_to_id_.erase(old_mac->second);
    }
    const auto old_id = mac_to_id_.find(mac);
    if (old_id != mac_to_id_.end()) {
      id_to_mac_.erase(old_id->second);
    }
    id_to_mac_[camera_id] = mac;
    mac_to_id_[mac] = camera_id;
  }

  size_t Count() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return mac_to_id_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> id_to_mac_;
  std::unordered_map<std::string, std::string> mac_to_id_;
};

}  // namespace qv
