// Settings of the file manager and the storage manager taken from the
// recorder's configuration file: the HDD keep-free table, the SSD space
// thresholds, the defragmentation passes and three debugging switches of
// content deletion.
//
// One process-wide object. The recorder's start-up calls Init once on the
// main thread, before any worker thread exists; afterwards every thread reads
// it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace qv {

// One point of the keep-free table, both values in GiB.
struct KeepFreePointGb {
  uint64_t capacity_gb = 0;
  uint64_t keep_free_gb = 0;

  bool operator==(const KeepFreePointGb&) const = default;
};

// Piecewise-linear map from a disk's capacity to the space that must stay
// free on it: sorted by capacity, no two equal capacities, never empty.
using KeepFreeTable = std::vector<KeepFreePointGb>;

// The built-in table: 0 -> 16, 512 -> 16, 1024 -> 32, 10240 -> 32, 204800 -> 20480.
KeepFreeTable DefaultKeepFreeTable();
// Stable sort by capacity, the first of several equal capacities kept; no
// points give the default table.
KeepFreeTable NormalizeKeepFreeTable(std::vector<KeepFreePointGb> points);
// GiB to keep free on a disk of capacity_gb (looked up at most at 1 PiB,
// extrapolated beyond the table's ends); never below 16.
uint64_t KeepFreeGb(const KeepFreeTable& table, uint64_t capacity_gb);
// KeepFreeGb of the whole GiB of capacity_bytes, in bytes; saturates at the
// largest unsigned value.
uint64_t KeepFreeBytes(const KeepFreeTable& table, uint64_t capacity_bytes);

// Section and key names of the configuration file.
extern const std::string kFileManagerConfigSection;  // "file_manager"
extern const std::string kDebugConfigSection;        // "debug"
extern const std::string kBackupBeforeDeleteKey;
extern const std::string kCheckAfterDeleteKey;
extern const std::string kBackupFilenamePatternsKey;
extern const std::string kLargeSsdThresholdGbKey;
extern const std::string kMinFreeSsdSpaceGbKey;
extern const std::string kMinFreeSsdSpaceLargeSsdGbKey;
extern const std::string kMinFreeSsdSpaceMoveThresholdGbKey;
extern const std::string kMinFreeSsdSpaceLargeSsdMoveThresholdGbKey;
extern const std::string kDefragmentationStartupPercentKey;
extern const std::string kDefragmentationRuntimePercentKey;
extern const std::string kDefragmentationStartupMbKey;
extern const std::string kDefragmentationRuntimeMbKey;
extern const std::string kKeepFreeHddGbKey;

class FileManagerConfig {
 public:
  // The process-wide holder, created on the first call without a lock: the
  // first call must come from the main thread before workers start. Tests
  // reset it by assigning a fresh object.
  static std::shared_ptr<FileManagerConfig>& GetInstance();

  FileManagerConfig();

  // Reads the "file_manager" and "debug" sections of the configuration
  // file's root object. Never fails: missing keys and values of another kind
  // than a signed 64-bit integer (or a string for the patterns) keep the
  // current value; only a malformed keep-free table is reported, and then
  // replaced by the default table.
  void Init(const boost::json::object& root);

  uint32_t backup_before_delete = 0;
  uint32_t check_after_delete = 0;
  std::string backup_filename_patterns;
  uint64_t large_ssd_threshold_gb = 900;
  uint64_t min_free_ssd_space_gb = 20;
  uint64_t min_free_ssd_space_large_ssd_gb = 100;
  uint64_t min_free_ssd_space_move_threshold_gb = 30;
  uint64_t min_free_ssd_space_large_ssd_move_threshold_gb = 120;
  int32_t defragmentation_startup_percent = 10;  // 0 to 100
  int32_t defragmentation_runtime_percent = 25;  // 0 to 100
  int64_t defragmentation_startup_mb = 100;
  int64_t defragmentation_runtime_mb = 25;
  KeepFreeTable keep_free_hdd_gb;
};

}  // namespace qv
