// Retention and space recycling of the housekeeper, and the volume states
// it reports in the service state.
#include <algorithm>
#include <vector>

#include "qvcommon/storagemanager.h"
#include "vdk/housekeeper.h"

namespace qv::vdk {

std::vector<VolumeStateToSend> Housekeeper::GetVolumeStates() {
  std::vector<VolumeStateToSend> states;
  for (const auto& volume : StorageManager::GetInstance()->GetVolumes()) {
    if (volume.is_shadow || volume.is_disabled) continue;
    VolumeStateToSend state;
    state.path = volume.video_path;
    state.keep_free_bytes = static_cast<uint64_t>(std::max<int64_t>(0, volume.keep_free_limit.load()));
    state.recycle_limit_bytes = static_cast<uint64_t>(std::max<int64_t>(0, volume.recycle_limit.load()));
    state.is_recycling = false;
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace qv::vdk
