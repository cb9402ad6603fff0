// Feature flags of the "feature" configuration section, reported to the
// clients by SupportedFeatures. Filled once by RecordingService::Init; the
// housekeeper's start-up may switch the two snapshot flags off on its own
// thread while RPC threads read them, so every flag is atomic.
#pragma once

#include <boost/json/object.hpp>

#include <atomic>
#include <memory>

namespace qv::vdk {

class FeaturesConfig {
 public:
  static std::shared_ptr<FeaturesConfig> GetInstance();

  // Reads root["feature"]; each flag is taken only from a JSON boolean.
  void init(const boost::json::object& root);

  bool IsCaseManagerEnabled() const { return case_manager_.load(std::memory_order_relaxed); }
  bool IsSnapshotGenerationEnabled() const { return snapshot_generation_.load(std::memory_order_relaxed); }
  bool IsSnapshotStoreEnabled() const { return snapshot_store_.load(std::memory_order_relaxed); }
  bool IsSnapshotRemoveEnabled() const { return snapshot_remove_.load(std::memory_order_relaxed); }
  bool IsHddMigrationEnabled() const { return hdd_migration_.load(std::memory_order_relaxed); }
  bool IsMultipathEnabled() const { return multipath_.load(std::memory_order_relaxed); }

  // Used by the housekeeper when the database has no snapshot table.
  void SetSnapshotStoreEnabled(bool enabled) { snapshot_store_.store(enabled, std::memory_order_relaxed); }
  void SetSnapshotRemoveEnabled(bool enabled) { snapshot_remove_.store(enabled, std::memory_order_relaxed); }

 private:
  std::atomic<bool> case_manager_{false};
  std::atomic<bool> snapshot_generation_{false};
  std::atomic<bool> snapshot_store_{false};
  std::atomic<bool> snapshot_remove_{false};
  std::atomic<bool> hdd_migration_{false};
  std::atomic<bool> multipath_{false};
};

}  // namespace qv::vdk
