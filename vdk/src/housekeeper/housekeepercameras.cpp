// Camera settings refresh and the lost-camera set-up of the housekeeper;
// not built yet apart from the keepalive that follows a settings update.
// Interim: replaced by milestone 12 (camera settings refresh).
#include "housekeeper/housekeeperinterim.h"
#include "vdk/housekeeper.h"

namespace qv::vdk {

void Housekeeper::UpdateCameraSettings() { HK_NOT_BUILT("UpdateCameraSettings"); }

void Housekeeper::DoUpdateSettings() {
  UpdateCameraSettings();
  WatchDogNotification();
  HandlerDone();
}

void Housekeeper::DoSetupLostCameraDone(std::shared_ptr<qv::Camera>, ErrorCode) {
  HK_NOT_BUILT("SetupLostCameraDone");
  HandlerDone();
}

}  // namespace qv::vdk
