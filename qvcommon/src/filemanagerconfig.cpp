/*
 * Loads storage settings from a JSON object and works out how much space an HDD of a given
 * capacity must keep free. FileManagerConfig starts with a built-in table of capacity and
 * keep-free points, and Init overwrites just the settings whose JSON values are usable. A
 * configured table passes through ParseKeepFreeTable, then NormalizeKeepFreeTable, whose strictly
 * ascending order the lookup depends on. KeepFreeBytes converts to whole GiB, asks KeepFreeGb for
 * an interpolated value and converts back.
 */
#include "qvcommon/filemanagerconfig.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>

#include <boost/json.hpp>

#include "kwel_abstraction/log.h"

using namespace kwel::abstraction;

namespace qv {

const std::string kFileManagerConfigSection = "file_manager";
const std::string kDebugConfigSection = "debug";
// This key and the next two are read from the debug section; the remaining ones below come from
// the file_manager section.
const std::string kBackupBeforeDeleteKey = "backup_before_delete";
const std::string kCheckAfterDeleteKey = "check_after_delete";
const std::string kBackupFilenamePatternsKey = "backup_filename_patterns";
const std::string kLargeSsdThresholdGbKey = "large_ssd_threshold_gb";
const std::string kMinFreeSsdSpaceGbKey = "min_free_ssd_space_gb";
const std::string kMinFreeSsdSpaceLargeSsdGbKey = "min_free_ssd_space_large_ssd_gb";
const std::string kMinFreeSsdSpaceMoveThresholdGbKey = "min_free_ssd_space_move_threshold_gb";
const std::string kMinFreeSsdSpaceLargeSsdMoveThresholdGbKey = "min_free_ssd_space_large_ssd_move_threshold_gb";
const std::string kDefragmentationStartupPercentKey = "defragmentation_startup_percent";
const std::string kDefragmentationRuntimePercentKey = "defragmentation_runtime_percent";
const std::string kDefragmentationStartupMbKey = "defragmentation_startup_mb";
const std::string kDefragmentationRuntimeMbKey = "defragmentation_runtime_mb";
const std::string kKeepFreeHddGbKey = "keep_free_hdd_gb";

namespace {

// Enforced twice: the parser rejects points below it, and KeepFreeGb raises its result to it,
// since extending a line past the table's ends can still fall lower.
constexpr uint64_t kKeepFreeFloorGb = 16;
// Limits how far the last segment is extended; with two or more points, a larger capacity gets the
// same answer as one of exactly this size.
constexpr uint64_t kLookupCapGb = 1048576;  // 1 PiB
constexpr int kGbShift = 30;

using u128 = unsigned __int128;

// The value of key when it has the signed 64-bit integer kind.
std::optional<int64_t> IntegerOf(const boost::json::object& section, const std::string& key) {
  const boost::json::value* value = section.if_contains(key);
  if (value == nullptr || !value->is_int64()) {
    return std::nullopt;
  }
  return value->get_int64();
}

struct TableParseError {
  std::string where;  // " entry [i]" or empty
  std::string reason;
};

// Returns nullopt on success and otherwise the first problem found. After an error, points may
// already hold the earlier entries, so the caller must discard it. Order and duplicate capacities
// are not checked here; NormalizeKeepFreeTable settles both.
std::optional<TableParseError> ParseKeepFreeTable(const boost::json::value& value,
                                                  std::vector<KeepFreePointGb>& points) {
  if (!value.is_array()) {
    return TableParseError{"", "not an array"};
  }
  const boost::json::array& array = value.get_array();
  for (size_t i = 0; i < array.size(); ++i) {
    const std::string where = " entry [" + std::to_string(i) + "]";
    const boost::json::value& element = array[i];
    if (!element.is_array() || element.get_array().size() != 2) {
      return TableParseError{where, "expected [capacity_gb, keep_free_gb] pair"};
    }
    const boost::json::array& pair = element.get_array();
    if (!pair[0].is_int64() || !pair[1].is_int64()) {
      return TableParseError{where, "expected integer values"};
    }
    const int64_t capacity = pair[0].get_int64();
    const int64_t keep = pair[1].get_int64();
    if (capacity < 0 || keep < 0) {
      return TableParseError{where, "negative value not allowed"};
    }
    // The comparison is signed, and negatives have already been turned away with their own
    // message. A keep value of 15 is rejected, 16 is accepted.
    if (keep < static_cast<int64_t>(kKeepFreeFloorGb)) {
      return TableParseError{where, "keep_free_gb=" + std::to_string(keep) + " below 16 GiB floor"};
    }
    points.push_back({static_cast<uint64_t>(capacity), static_cast<uint64_t>(keep)});
  }
  // An empty array counts as an error, so Init logs a warning for it before using the defaults.
  if (points.empty()) {
    return TableParseError{"", "empty array"};
  }
  return std::nullopt;
}

// y0 + (c - x0) * (y1 - y0) / (x1 - x0), truncated toward zero, with a
// negative result as 0 and a result beyond 64 bits as the largest value.
// Table values may be anywhere in the unsigned 64-bit range, so the product
// is formed from magnitudes in 128 bits, where it always fits.
uint64_t Interpolate(uint64_t c, const KeepFreePointGb& p0, const KeepFreePointGb& p1) {
  const uint64_t x0 = p0.capacity_gb;
  const uint64_t x1 = p1.capacity_gb;
  const uint64_t y0 = p0.keep_free_gb;
  const uint64_t y1 = p1.keep_free_gb;
  // Avoids a division by zero. Normalized tables have no equal capacities, but KeepFreeGb accepts
  // whatever table it is handed.
  if (x1 == x0) {
    return y0;
  }
  const bool dx_negative = c < x0;
  const u128 dx = dx_negative ? u128(x0 - c) : u128(c - x0);
  const bool dy_negative = y1 < y0;
  const u128 dy = dy_negative ? u128(y0 - y1) : u128(y1 - y0);
  const bool span_negative = x1 < x0;
  const u128 span = span_negative ? u128(x0 - x1) : u128(x1 - x0);
  // Multiplying before dividing keeps the fraction: for c=768 between [512,16] and [1024,32], 256
  // * 16 / 512 gives 8, so the result is 24. Dividing first would give 0.
  const u128 step = dx * dy / span;
  // The step is negative when an odd number of the three differences is negative. With [100,40]
  // and [200,60], c=50 has only dx negative: the step is 50 * 20 / 100 = 10, and the result is 30.
  const bool step_negative = (dx_negative != dy_negative) != span_negative;
  if (step_negative) {
    return step >= y0 ? 0 : static_cast<uint64_t>(u128(y0) - step);
  }
  const u128 sum = u128(y0) + step;  // step < 2^128 - 2^64 because dy < 2^64
  return sum > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(sum);
}

std::string TableText(const KeepFreeTable& table) {
  std::ostringstream text;
  for (const auto& point : table) {
    text << "[" << point.capacity_gb << "," << point.keep_free_gb << "] ";
  }
  return text.str();
}

}  // namespace

// The requirement is flat at 16 up to 512, climbs to 32 at 1024, stays there to 10240, then rises
// steeply. For example, 16384 gives 32 + 6144 * 20448 / 194560 = 677 after truncation.
KeepFreeTable DefaultKeepFreeTable() { return {{0, 16}, {512, 16}, {1024, 32}, {10240, 32}, {204800, 20480}}; }

// Returns points in strictly ascending capacity, or the default table if there are none. The sort
// must be stable because the first of several equal capacities is kept: [512,20] followed by
// [512,40] leaves 20.
KeepFreeTable NormalizeKeepFreeTable(std::vector<KeepFreePointGb> points) {
  if (points.empty()) {
    return DefaultKeepFreeTable();
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const KeepFreePointGb& a, const KeepFreePointGb& b) { return a.capacity_gb < b.capacity_gb; });
  KeepFreeTable table;
  for (const auto& point : points) {
    if (!table.empty() && table.back().capacity_gb == point.capacity_gb) {
      continue;
    }
    table.push_back(point);
  }
  return table;
}

// Picks the segment around the capacity, or the nearest end segment if it lies outside the table,
// and interpolates along it. The table must be sorted by capacity. An empty table yields the
// floor.
uint64_t KeepFreeGb(const KeepFreeTable& table, uint64_t capacity_gb) {
  uint64_t y = 0;
  // A single point has no segment to interpolate, so its value applies to every capacity. Handling
  // it here also keeps size() - 2 below from wrapping around.
  if (table.size() == 1) {
    y = table.front().keep_free_gb;
  } else if (!table.empty()) {
    const uint64_t c = std::min(capacity_gb, kLookupCapGb);
    size_t p = 0;
    if (c <= table.front().capacity_gb) {
      p = 0;
    } else if (c >= table.back().capacity_gb) {
      // Extends the last segment's slope beyond the table. A capacity equal to the last point
      // belongs here too, because the loop below needs a later point greater than c to stop.
      p = table.size() - 2;
    } else {
      while (table[p + 1].capacity_gb <= c) {
        ++p;
      }
    }
    y = Interpolate(c, table[p], table[p + 1]);
  }
  // Extending the first segment downwards can reach 0: with [1000,100] and [2000,1100], capacity
  // 500 interpolates to 0 and is raised to 16 here.
  return std::max(y, kKeepFreeFloorGb);
}

// The shift drops any partial GiB, so 1.5 GiB is looked up as 1. A result too large to express in
// bytes saturates at the largest 64-bit value; without that check the left shift would lose its
// high bits.
uint64_t KeepFreeBytes(const KeepFreeTable& table, uint64_t capacity_bytes) {
  const uint64_t gb = KeepFreeGb(table, capacity_bytes >> kGbShift);
  if (gb > (std::numeric_limits<uint64_t>::max() >> kGbShift)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return gb << kGbShift;
}

// Creates the object on first use. The reference is to the stored pointer itself, so a caller can
// replace or reset it for everyone; after a reset, the next call builds a new object with default
// settings.
std::shared_ptr<FileManagerConfig>& FileManagerConfig::GetInstance() {
  static std::shared_ptr<FileManagerConfig> instance;
  if (!instance) {
    instance = std::make_shared<FileManagerConfig>();
  }
  return instance;
}

// Fills the table up front so that lookups work before Init runs, or when the JSON has no table.
FileManagerConfig::FileManagerConfig() : keep_free_hdd_gb(NormalizeKeepFreeTable(DefaultKeepFreeTable())) {}

// Each section is optional and handled independently. Absent or wrongly typed scalar settings keep
// their current values, so a second call layers over the first.
void FileManagerConfig::Init(const boost::json::object& root) {
  const boost::json::value* file_manager = root.if_contains(kFileManagerConfigSection);
  if (file_manager != nullptr && file_manager->is_object()) {
    const boost::json::object& section = file_manager->get_object();
    KWEL_LOG(LOG_LEVEL_INFO) << "FileManagerConfig::Init Configuration for file manager found in json object.";

    // Stored as given: the signed value reinterpreted, no range check.
    auto take_unsigned = [&](const std::string& key, uint64_t& field) {
      if (auto v = IntegerOf(section, key)) field = static_cast<uint64_t>(*v);
    };
    take_unsigned(kLargeSsdThresholdGbKey, large_ssd_threshold_gb);
    take_unsigned(kMinFreeSsdSpaceGbKey, min_free_ssd_space_gb);
    take_unsigned(kMinFreeSsdSpaceLargeSsdGbKey, min_free_ssd_space_large_ssd_gb);
    take_unsigned(kMinFreeSsdSpaceMoveThresholdGbKey, min_free_ssd_space_move_threshold_gb);
    take_unsigned(kMinFreeSsdSpaceLargeSsdMoveThresholdGbKey, min_free_ssd_space_large_ssd_move_threshold_gb);

    if (const boost::json::value* table = section.if_contains(kKeepFreeHddGbKey)) {
      std::vector<KeepFreePointGb> points;
      if (auto error = ParseKeepFreeTable(*table, points)) {
        KWEL_LOG(LOG_LEVEL_WARNING) << "FileManagerConfig::Init keep_free_hdd_gb" << error->where << ": "
                                    << error->reason << "; using default HDD keep-free dataset";
        // One bad entry discards the whole configured table, including valid points already
        // parsed, and any table from an earlier Init is replaced by the defaults as well.
        keep_free_hdd_gb = NormalizeKeepFreeTable(DefaultKeepFreeTable());
      } else {
        keep_free_hdd_gb = NormalizeKeepFreeTable(std::move(points));
      }
      KWEL_LOG(LOG_LEVEL_INFO) << "FileManagerConfig::Init keep_free_hdd_gb=" << TableText(keep_free_hdd_gb);
    }

    auto take_percent = [&](const std::string& key, int32_t& field) {
      // Clamping happens in 64 bits before narrowing, so huge inputs cannot wrap into range: 150
      // becomes 100 and -5 becomes 0.
      if (auto v = IntegerOf(section, key)) field = static_cast<int32_t>(std::clamp<int64_t>(*v, 0, 100));
    };
    take_percent(kDefragmentationStartupPercentKey, defragmentation_startup_percent);
    take_percent(kDefragmentationRuntimePercentKey, defragmentation_runtime_percent);
    if (auto v = IntegerOf(section, kDefragmentationStartupMbKey)) defragmentation_startup_mb = *v;
    if (auto v = IntegerOf(section, kDefragmentationRuntimeMbKey)) defragmentation_runtime_mb = *v;

    KWEL_LOG(LOG_LEVEL_INFO) << "FileManagerConfig::Init large_ssd_threshold_gb=" << large_ssd_threshold_gb
                             << " min_free_ssd_space_gb=" << min_free_ssd_space_gb
                             << " min_free_ssd_space_large_ssd_gb=" << min_free_ssd_space_large_ssd_gb
                             << " min_free_ssd_space_move_threshold_gb=" << min_free_ssd_space_move_threshold_gb
                             << " min_free_ssd_space_large_ssd_move_threshold_gb="
                             << min_free_ssd_space_large_ssd_move_threshold_gb
                             << " min_defragmentation_startup_percent=" << defragmentation_startup_percent
                             << " min_defragmentation_runtime_percent_=" << defragmentation_runtime_percent;
  }

  const boost::json::value* debug = root.if_contains(kDebugConfigSection);
  if (debug != nullptr && debug->is_object()) {
    const boost::json::object& section = debug->get_object();
    if (auto v = IntegerOf(section, kBackupBeforeDeleteKey)) backup_before_delete = static_cast<uint32_t>(*v);
    if (auto v = IntegerOf(section, kCheckAfterDeleteKey)) check_after_delete = static_cast<uint32_t>(*v);
    if (const boost::json::value* patterns = section.if_contains(kBackupFilenamePatternsKey);
        patterns != nullptr && patterns->is_string()) {
      backup_filename_patterns = std::string(patterns->get_string());
    }
    KWEL_LOG(LOG_LEVEL_INFO) << "FileManagerConfig::Init backup_before_delete=" << backup_before_delete
                             << " check_after_delete=" << check_after_delete << " backup_filename_patterns='"
                             << backup_filename_patterns << "'";
  } else {
    KWEL_LOG(LOG_LEVEL_INFO) << "kDebugKey::Init Configuration not found in json object.";
  }
}

}  // namespace qv
