// The start-up state machine of the housekeeper and its completions. Only
// the first state is built so far: the other steps answer as a start-up
// that has not finished. Interim: replaced by milestone 12 (start-up
// sequence and internal restart).
#include "housekeeper/housekeeperinterim.h"
#include "vdk/housekeeper.h"

namespace qv::vdk {

void Housekeeper::ConductStartup() {
  HK_NOT_BUILT("ConductStartup");
  service_state_.SetState(ServiceState::STARTING);
}

void Housekeeper::CheckDbDataDir() { HK_NOT_BUILT("CheckDbDataDir"); }

void Housekeeper::DoPrepareFsDbSyncDone(qv::FileManager::ErrorCode) { HK_NOT_BUILT("PrepareFsDbSyncDone"); }

void Housekeeper::DoPerformFsDbSyncDone(qv::FileManager::ErrorCode) { HK_NOT_BUILT("PerformFsDbSyncDone"); }

void Housekeeper::DoCleanTmpfsDone() {
  HK_NOT_BUILT("CleanTmpfsDone");
  HandlerDone();
}

void Housekeeper::DoMigrateDataSavedSnapshotsToSrvDone() {
  HK_NOT_BUILT("MigrateDataSavedSnapshotsToSrvDone");
  HandlerDone();
}

void Housekeeper::DoCleanupPartitionsDone(ErrorCode) {
  HK_NOT_BUILT("CleanupPartitionsDone");
  HandlerDone();
}

void Housekeeper::DoRestoreSavedRecDone(ErrorCode) {
  HK_NOT_BUILT("RestoreSavedRecDone");
  HandlerDone();
}

void Housekeeper::DoGetInitialStreamStatsDone(std::shared_ptr<std::vector<qv::StreamStats>>, ErrorCode) {
  HK_NOT_BUILT("GetInitialStreamStatsDone");
  HandlerDone();
}

void Housekeeper::DoDefragmentSavedSnapshotFilesDone() {
  if (startup_phase_ != 14) {
    defrag_state_ = 2;
    if (startup_phase_ == 10) ConductStartup();
    StartDeferredMigration();
  }
  HandlerDone();
}

}  // namespace qv::vdk
