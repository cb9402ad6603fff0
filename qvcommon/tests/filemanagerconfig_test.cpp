/*
 * Tests how the file manager settings are read from a parsed JSON object and how the keep-free
 * table turns a disk capacity into the space to leave free. The fixture builds a config from JSON
 * text, and the tests compare both the resulting fields and the log lines that Init wrote. Values
 * of the wrong JSON kind leave the current setting in place, while one bad table entry replaces
 * the whole table with the default. The table tests call the lookup directly, with interpolated,
 * extrapolated, capped and saturated results. Captured lines are process-wide state, so they are
 * cleared before each fixture test and the counts cover one test.
 */
#include "qvcommon/filemanagerconfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/logcapture.h"

namespace qv {
namespace {

using Table = KeepFreeTable;

class FileManagerConfigTest : public ::testing::Test {
 protected:
  // Clearing after the install matters: the tests expect exact line counts, and lines left by an
  // earlier test would be added to them.
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }

  // Starts from a default-constructed config, so a field the JSON does not set shows its default.
  // The parse throws on malformed text and as_object() on a top level that is not an object, which
  // fails the test before Init runs.
  static FileManagerConfig InitWith(const std::string& json) {
    FileManagerConfig config;
    config.Init(boost::json::parse(json).as_object());
    return config;
  }
};

// One table input with its outcome. The name becomes the test's suffix, so it has to be unique and
// made of characters gtest accepts. table_json is spliced in as the raw value of the key, which
// lets a case pass something that is not an array, such as 5.
struct TableCase {
  const char* name;
  const char* table_json;
  Table expected;
  const char* warning;  // nullptr: no warning
};

class KeepFreeTableParseTest : public FileManagerConfigTest, public ::testing::WithParamInterface<TableCase> {};

// Runs Init on the spliced table and checks the result together with the log. A rejected table
// gives exactly one warning, so parsing stops complaining after the first bad entry, and the table
// line still follows with the default that took its place.
TEST_P(KeepFreeTableParseTest, TableFromConfiguration) {
  const TableCase& c = GetParam();
  FileManagerConfig config =
      InitWith(std::string(R"({"file_manager": {"keep_free_hdd_gb": )") + c.table_json + "}}");
  EXPECT_EQ(config.keep_free_hdd_gb, c.expected);
  if (c.warning != nullptr) {
    EXPECT_EQ(test::CountCapturedLines(c.warning), 1u) << c.warning;
  } else {
    EXPECT_EQ(test::CountCapturedLines("using default HDD keep-free dataset"), 0u);
  }
  // The resulting table is always printed.
  EXPECT_EQ(test::CountCapturedLines("FileManagerConfig::Init keep_free_hdd_gb="), 1u);
}

// The default table written out by hand, as capacity and keep-free pairs in GiB. It is compared
// with DefaultKeepFreeTable() below, so a change of the built-in values has to be repeated here on
// purpose.
const Table kDefault = {{0, 16}, {512, 16}, {1024, 32}, {10240, 32}, {204800, 20480}};

// The index in a warning is the zero-based position in the input: in BelowFloor the valid [0, 16]
// is entry 0 and [512, 8] is entry 1. That valid entry is dropped too, since the expected result
// is the full default and not the part that parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeepFreeTableParseTest,
    ::testing::Values(
        TableCase{"SortedByCapacity", "[[2048, 64], [0, 16]]", {{0, 16}, {2048, 64}}, nullptr},
        TableCase{"FirstOfEqualCapacitiesWins", "[[0, 16], [0, 32]]", {{0, 16}}, nullptr},
        TableCase{"BelowFloor", "[[0, 16], [512, 8]]", kDefault,
                  "FileManagerConfig::Init keep_free_hdd_gb entry [1]: keep_free_gb=8 below 16 GiB floor; using "
                  "default HDD keep-free dataset"},
        TableCase{"Empty", "[]", kDefault,
                  "FileManagerConfig::Init keep_free_hdd_gb: empty array; using default HDD keep-free dataset"},
        TableCase{"NotAnArray", "5", kDefault,
                  "FileManagerConfig::Init keep_free_hdd_gb: not an array; using default HDD keep-free dataset"},
        TableCase{"Fraction", "[[0, 16.5]]", kDefault,
                  "FileManagerConfig::Init keep_free_hdd_gb entry [0]: expected integer values; using default"},
        TableCase{"Negative", "[[-1, 16]]", kDefault,
                  "FileManagerConfig::Init keep_free_hdd_gb entry [0]: negative value not allowed; using default"},
        TableCase{"NotAPair", "[[0, 16], [1, 2, 3]]", kDefault,
                  "FileManagerConfig::Init keep_free_hdd_gb entry [1]: expected [capacity_gb, keep_free_gb] pair"}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows a table from JSON to lookup. Capacity 1024 lies halfway between 0 and 2048, so the
// result is 16 + (64 - 16) * 1024 / 2048 = 40.
TEST_F(FileManagerConfigTest, ParsedTableIsUsedByTheLookup) {
  FileManagerConfig config = InitWith(R"({"file_manager": {"keep_free_hdd_gb": [[2048, 64], [0, 16]]}})");
  EXPECT_EQ(KeepFreeGb(config.keep_free_hdd_gb, 0), 16u);
  EXPECT_EQ(KeepFreeGb(config.keep_free_hdd_gb, 2048), 64u);
  EXPECT_EQ(KeepFreeGb(config.keep_free_hdd_gb, 1024), 40u);
  // Equal capacities collapse to the single point [0, 16], which leaves no segment to interpolate
  // on; the lookup then gives 16 for small and huge capacities alike.
  config = InitWith(R"({"file_manager": {"keep_free_hdd_gb": [[0, 16], [0, 32]]}})");
  for (uint64_t capacity : {uint64_t{0}, uint64_t{512}, uint64_t{100000}, uint64_t{1} << 40}) {
    EXPECT_EQ(KeepFreeGb(config.keep_free_hdd_gb, capacity), 16u) << capacity;
  }
  EXPECT_EQ(test::CountCapturedLines("FileManagerConfig::Init keep_free_hdd_gb=[0,16] [2048,64] "), 1u);
  // Two configs were initialised in this test, and each Init prints its table once.
  EXPECT_EQ(test::CountCapturedLines("FileManagerConfig::Init keep_free_hdd_gb="), 2u);
}

// With neither section present, Init logs nothing under its own name and reports the absent debug
// section once. The literals pin the built-in defaults that other cases in this file fall back to.
TEST_F(FileManagerConfigTest, NoSectionsKeepTheDefaults) {
  FileManagerConfig config = InitWith("{}");
  FileManagerConfig defaults;
  EXPECT_EQ(config.keep_free_hdd_gb, kDefault);
  EXPECT_EQ(config.large_ssd_threshold_gb, 900u);
  EXPECT_EQ(config.min_free_ssd_space_gb, 20u);
  EXPECT_EQ(config.min_free_ssd_space_large_ssd_gb, 100u);
  EXPECT_EQ(config.min_free_ssd_space_move_threshold_gb, 30u);
  EXPECT_EQ(config.min_free_ssd_space_large_ssd_move_threshold_gb, 120u);
  EXPECT_EQ(config.defragmentation_startup_percent, 10);
  EXPECT_EQ(config.defragmentation_runtime_percent, 25);
  EXPECT_EQ(config.defragmentation_startup_mb, 100);
  EXPECT_EQ(config.defragmentation_runtime_mb, 25);
  EXPECT_EQ(config.backup_before_delete, 0u);
  EXPECT_EQ(config.check_after_delete, 0u);
  EXPECT_EQ(config.backup_filename_patterns, "");
  EXPECT_EQ(defaults.keep_free_hdd_gb, kDefault);
  EXPECT_EQ(test::CountCapturedLines("FileManagerConfig::Init"), 0u);
  EXPECT_EQ(test::CountCapturedLines("kDebugKey::Init Configuration not found in json object."), 1u);
}

// A section has to be a JSON object to count. An array or a string in its place is treated like an
// absent section, with the same single log line for debug.
TEST_F(FileManagerConfigTest, SectionsOfAnotherKindAreSkipped) {
  FileManagerConfig config = InitWith(R"({"file_manager": [1], "debug": "x"})");
  EXPECT_EQ(config.keep_free_hdd_gb, kDefault);
  EXPECT_EQ(test::CountCapturedLines("FileManagerConfig::Init"), 0u);
  EXPECT_EQ(test::CountCapturedLines("kDebugKey::Init Configuration not found in json object."), 1u);
}

// Percentages are clamped to 0..100, so -3 becomes 0 and 250 becomes 100. The value
// 18446744073709551615 is above the signed 64-bit maximum, so the parser stores it as an unsigned
// number, a different kind from the one Init accepts.
TEST_F(FileManagerConfigTest, IntegerSettingsTakeOnlyTheSignedIntegerKind) {
  FileManagerConfig config = InitWith(R"({"file_manager": {
      "large_ssd_threshold_gb": 1000, "min_free_ssd_space_gb": 20.0, "min_free_ssd_space_large_ssd_gb": "50",
      "min_free_ssd_space_move_threshold_gb": 18446744073709551615,
      "min_free_ssd_space_large_ssd_move_threshold_gb": 130,
      "defragmentation_startup_percent": -3, "defragmentation_runtime_percent": 250,
      "defragmentation_startup_mb": 7, "defragmentation_runtime_mb": true, "unknown_key": 1}})");
  EXPECT_EQ(config.large_ssd_threshold_gb, 1000u);
  EXPECT_EQ(config.min_free_ssd_space_gb, 20u);                 // a double is ignored
  EXPECT_EQ(config.min_free_ssd_space_large_ssd_gb, 100u);      // a string is ignored
  EXPECT_EQ(config.min_free_ssd_space_move_threshold_gb, 30u);  // above the signed range
  EXPECT_EQ(config.min_free_ssd_space_large_ssd_move_threshold_gb, 130u);
  EXPECT_EQ(config.defragmentation_startup_percent, 0);
  EXPECT_EQ(config.defragmentation_runtime_percent, 100);
  EXPECT_EQ(config.defragmentation_startup_mb, 7);
  EXPECT_EQ(config.defragmentation_runtime_mb, 25);
  EXPECT_EQ(test::CountCapturedLines(
                "FileManagerConfig::Init Configuration for file manager found in json object."),
            1u);
  EXPECT_EQ(test::CountCapturedLines(
                "FileManagerConfig::Init large_ssd_threshold_gb=1000 min_free_ssd_space_gb=20 "
                "min_free_ssd_space_large_ssd_gb=100 min_free_ssd_space_move_threshold_gb=30 "
                "min_free_ssd_space_large_ssd_move_threshold_gb=130 min_defragmentation_startup_percent=0 "
                "min_defragmentation_runtime_percent_=100"),
            1u);
  // No table key: no table line.
  EXPECT_EQ(test::CountCapturedLines("keep_free_hdd_gb="), 0u);
}

// The first Init moves the value off its default of 25. The second one meets 30.0, a double, and
// must leave 30 in place and not go back to 25.
TEST_F(FileManagerConfigTest, FractionalPercentKeepsTheCurrentValue) {
  FileManagerConfig config = InitWith(R"({"file_manager": {"defragmentation_runtime_percent": 30}})");
  config.Init(boost::json::parse(R"({"file_manager": {"defragmentation_runtime_percent": 30.0}})").as_object());
  EXPECT_EQ(config.defragmentation_runtime_percent, 30);
}

// The integer 4294967297 is 2^32 + 1, so keeping the low 32 bits gives 1. The second Init runs on
// the same object and shows that a pattern value of the wrong kind keeps the text read before.
TEST_F(FileManagerConfigTest, DebugSection) {
  FileManagerConfig config = InitWith(R"({"debug": {"backup_before_delete": true, "check_after_delete": 4294967297,
      "backup_filename_patterns": "AABB,_rotating_"}})");
  EXPECT_EQ(config.backup_before_delete, 0u);  // a boolean is not an integer
  EXPECT_EQ(config.check_after_delete, 1u);    // truncated to 32 bits
  EXPECT_EQ(config.backup_filename_patterns, "AABB,_rotating_");
  EXPECT_EQ(test::CountCapturedLines("FileManagerConfig::Init backup_before_delete=0 check_after_delete=1 "
                                     "backup_filename_patterns='AABB,_rotating_'"),
            1u);
  config.Init(boost::json::parse(R"({"debug": {"backup_before_delete": 1, "backup_filename_patterns": 5}})").as_object());
  EXPECT_EQ(config.backup_before_delete, 1u);
  EXPECT_EQ(config.backup_filename_patterns, "AABB,_rotating_");
}

// Normalising sorts by capacity and keeps the earliest of equal capacities, which needs a stable
// order: (5, 16) wins over (5, 40) and (100, 20) over (100, 30). An empty table becomes the
// default.
TEST(KeepFreeTableTest, NormalizeIsStableAndFallsBackToTheDefault) {
  EXPECT_EQ(NormalizeKeepFreeTable({}), kDefault);
  EXPECT_EQ(NormalizeKeepFreeTable({{100, 20}, {5, 16}, {100, 30}, {5, 40}}), (Table{{5, 16}, {100, 20}}));
  EXPECT_EQ(DefaultKeepFreeTable(), kDefault);
}

// Results are rounded down: 600 gives 16 + 88 * 16 / 512 = 18.75, so 18. Beyond the last point the
// last segment is extended, so 409600 gives 42004, until the capacity is capped at 1048576; the
// largest capacity therefore still gives 109159.
TEST(KeepFreeTableTest, DefaultTableValues) {
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 16},         {512, 16},       {600, 18},       {768, 24},       {1024, 32},      {10240, 32},
      {16384, 677},    {65536, 5843},   {204800, 20480}, {409600, 42004}, {1048576, 109159},
      {1048577, 109159}, {std::numeric_limits<uint64_t>::max(), 109159}};
  for (const auto& [capacity, keep] : cases) {
    EXPECT_EQ(KeepFreeGb(kDefault, capacity), keep) << capacity;
  }
}

// The lookup also accepts tables that were not normalised. An empty one gives the 16 GiB floor,
// and a single point gives its own value for a capacity away from it.
TEST(KeepFreeTableTest, LookupEdges) {
  EXPECT_EQ(KeepFreeGb({}, 1000), 16u);
  EXPECT_EQ(KeepFreeGb({{0, 500}}, 1000), 500u);
  // Extrapolation below the first point, and a negative result held at the floor.
  EXPECT_EQ(KeepFreeGb({{100, 100}, {200, 200}}, 50), 50u);
  // The segment falls by 984 over 100 GiB, so at 1000 the line would reach 1000 - 8856, far below
  // zero; unsigned arithmetic would wrap there.
  EXPECT_EQ(KeepFreeGb({{100, 1000}, {200, 16}}, 1000), 16u);
  // A point beyond the lookup cap only serves as segment end.
  EXPECT_EQ(KeepFreeGb({{0, 16}, {2097152, 2097168}}, 4194304), 1048592u);
}

// The tables put values near the 64-bit limits on either side of rising and falling segments. The
// loop asks only for the floor, because a wrapped intermediate would typically show as a result
// that is too small.
TEST(KeepFreeTableTest, HugeTableValuesDoNotOverflow) {
  const uint64_t big = 1ULL << 63;
  const std::vector<Table> tables = {
      {{0, 16}, {1, big}},
      {{0, big}, {1, 16}},
      {{big - 2, 16}, {big - 1, big}},
      {{0, std::numeric_limits<uint64_t>::max()}, {1, 16}},
      {{0, 16}, {1, std::numeric_limits<uint64_t>::max()}},
      {{big, 16}, {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()}},
  };
  for (const auto& table : tables) {
    for (uint64_t capacity : {uint64_t{0}, uint64_t{1}, uint64_t{1048576}, std::numeric_limits<uint64_t>::max()}) {
      EXPECT_GE(KeepFreeGb(table, capacity), 16u);
    }
  }
  // The exact results saturate at the largest 64-bit value. 1ULL << 50 bytes are 1048576 GiB, so
  // the byte version looks up the same capacity and must also hold when the result is multiplied
  // by 2^30.
  EXPECT_EQ(KeepFreeGb({{0, 16}, {1, std::numeric_limits<uint64_t>::max()}}, 1048576),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(KeepFreeBytes({{0, 16}, {1, std::numeric_limits<uint64_t>::max()}}, 1ULL << 50),
            std::numeric_limits<uint64_t>::max());
}

// Bytes are cut to whole GiB before the lookup: 4000000000000 is 3725 GiB, on the flat stretch at
// 32. One byte short of 601 GiB counts as 600 and gives 18 whole GiB.
TEST(KeepFreeTableTest, BytesUseWholeGibibytes) {
  const uint64_t gib = 1ULL << 30;
  EXPECT_EQ(KeepFreeBytes(kDefault, 4000000000000ULL), 32 * gib);
  EXPECT_EQ(KeepFreeBytes(kDefault, 600 * gib + gib - 1), 18 * gib);
  EXPECT_EQ(KeepFreeBytes(kDefault, 0), 16 * gib);
}

// GetInstance returns a reference to the holder itself, so assigning a new object through it
// resets the configuration for the whole process. The replacement also undoes the 5 written here,
// which would otherwise reach later tests.
TEST(FileManagerConfigSingletonTest, GetInstanceIsOneResettableObject) {
  std::shared_ptr<FileManagerConfig>& holder = FileManagerConfig::GetInstance();
  EXPECT_EQ(&holder, &FileManagerConfig::GetInstance());
  holder->defragmentation_startup_mb = 5;
  FileManagerConfig::GetInstance() = std::make_shared<FileManagerConfig>();
  EXPECT_EQ(FileManagerConfig::GetInstance()->defragmentation_startup_mb, 100);
}

}  // namespace
}  // namespace qv
