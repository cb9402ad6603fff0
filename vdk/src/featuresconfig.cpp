/*
 * Loads on/off switches from the "feature" object of a parsed JSON configuration into atomic flags
 * on one process-wide instance. init runs each key through TakeFlag, then logs the state as the
 * getters report it. The flags are stored one by one, so a concurrent reader may see a mix of old
 * and new settings.
 */
#include "vdk/featuresconfig.h"

#include "jsonvalues.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;

const std::string kFeatureKey = "feature";
const std::string kCaseManagerKey = "case_manager";
const std::string kSnapshotGenerationKey = "snapshot_generation";
const std::string kSnapshotStoreKey = "snapshot_store";
const std::string kSnapshotRemoveKey = "snapshot_remove";
const std::string kHddMigrationKey = "hdd_migration";
const std::string kMultipathKey = "multipath";

// Reads into a plain bool first, because an atomic cannot be bound to a bool reference. The flag
// is stored only on success, so a key that is not taken keeps its current value, also when init
// runs again. Relaxed order is enough while each flag stands alone and publishes no other data.
void TakeFlag(const boost::json::object& section, const std::string& key, std::atomic<bool>& flag) {
  bool value = false;
  if (json::TakeBool(section, key.c_str(), value)) flag.store(value, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<FeaturesConfig> FeaturesConfig::GetInstance() {
  static std::shared_ptr<FeaturesConfig> instance = std::make_shared<FeaturesConfig>();
  return instance;
}

void FeaturesConfig::init(const boost::json::object& root) {
  const boost::json::object* found = json::Section(root, kFeatureKey.c_str());
  if (found == nullptr) {
    KWEL_LOG(LOG_LEVEL_INFO) << "FeaturesConfig::init Configuration not found in json object.";
    return;
  }
  const boost::json::object section = *found;
  TakeFlag(section, kCaseManagerKey, case_manager_);
  TakeFlag(section, kSnapshotGenerationKey, snapshot_generation_);
  TakeFlag(section, kSnapshotStoreKey, snapshot_store_);
  TakeFlag(section, kSnapshotRemoveKey, snapshot_remove_);
  TakeFlag(section, kHddMigrationKey, hdd_migration_);
  TakeFlag(section, kMultipathKey, multipath_);
  KWEL_LOG(LOG_LEVEL_INFO) << "FeaturesConfig::init feature_case_manager=" << IsCaseManagerEnabled()
                           << " feature_snapshot_generation=" << IsSnapshotGenerationEnabled()
                           << " feature_snapshot_store=" << IsSnapshotStoreEnabled()
                           << " feature_snapshot_remove=" << IsSnapshotRemoveEnabled()
                           << " feature_hdd_migration=" << IsHddMigrationEnabled()
                           << " feature_multipath=" << IsMultipathEnabled();
}

}  // namespace qv::vdk
