// Migration scheduling of the housekeeper; not built yet: a requested
// migration is refused. Interim: replaced by milestone 14 (migration
// scheduling).
#include "housekeeper/housekeeperinterim.h"
#include "vdk/housekeeper.h"

namespace qv::vdk {

void Housekeeper::DoMoveFilesToExternalHddDone() {
  HK_NOT_BUILT("MoveFilesToExternalHddDone");
  HandlerDone();
}

void Housekeeper::DoStartMigration(std::function<void(bool)> callback) {
  HK_NOT_BUILT("StartMigration");
  if (callback) callback(false);
  HandlerDone();
}

}  // namespace qv::vdk
