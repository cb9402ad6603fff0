// The camera id / MAC registry: sequences of Set and what both directions
// answer afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvcommon/cameramacmap.h"

namespace qv {
namespace {

struct SetCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> sets;  // (camera id, MAC) in order
  std::vector<std::pair<std::string, std::string>> macs;  // camera id -> expected MAC
  std::vector<std::pair<std::string, std::string>> ids;   // MAC -> expected camera id
  size_t count;
};

class CameraMacMapSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(CameraMacMapSetTest, BothDirectionsAgree) {
  const SetCase& c = GetParam();
  CameraMacMap map;
  for (const auto& [id, mac] : c.sets) map.Set(id, mac);
  for (const auto& [id, mac] : c.macs) EXPECT_EQ(map.GetMac(id), mac) << "id " << id;
  for (const auto& [mac, id] : c.ids) EXPECT_EQ(map.GetCameraId(mac), id) << "mac " << mac;
  EXPECT_EQ(map.Count(), c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CameraMacMapSetTest,
    ::testing::Values(
        SetCase{"NeverSet", {}, {{"A", ""}}, {{"M", ""}}, 0},
        SetCase{"NewMacForCamera", {{"A", "M1"}, {"A", "M2"}}, {{"A", "M2"}}, {{"M1", ""}, {"M2", "A"}}, 1},
        SetCase{"MacMovesToOtherCamera", {{"A", "M"}, {"B", "M"}}, {{"A", ""}, {"B", "M"}}, {{"M", "B"}}, 1},
        SetCase{"TakingAnotherCamerasMac",
                {{"A", "M1"}, {"B", "M2"}, {"A", "M2"}},
                {{"A", "M2"}, {"B", ""}},
                {{"M1", ""}, {"M2", "A"}},
                1},
        SetCase{"SamePairTwice", {{"A", "M"}, {"A", "M"}}, {{"A", "M"}}, {{"M", "A"}}, 1},
        SetCase{"ExactStrings",
                {{"A", "AABBCCDDEEFF"}, {"a", "aabbccddeeff"}},
                {{"A", "AABBCCDDEEFF"}, {"a", "aabbccddeeff"}},
                {{"AABBCCDDEEFF", "A"}, {"aabbccddeeff", "a"}, {"AABBCCDDEEFF-2", ""}},
                2}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// A file's name may carry its camera's MAC in the other letter case: it
// finds that camera and the MAC as the camera has it; an exact match comes
// first, and a case that two cameras share names neither.
TEST(CameraMacMapTest, AMacFindsItsCameraInEitherLetterCase) {
  CameraMacMap map;
  map.Set("upper", "AABBCC000004");
  map.Set("lower", "aabbcc000003");
  map.Set("suffixed", "AABBCC000006-2");
  map.Set("twin-upper", "AABBCC000009");
  map.Set("twin-lower", "aabbcc000009");
  const struct {
    const char* mac;
    const char* id;
    const char* camera_mac;
  } cases[] = {
      {"AABBCC000004", "upper", "AABBCC000004"},
      {"aabbcc000004", "upper", "AABBCC000004"},
      {"AaBbCc000004", "upper", "AABBCC000004"},
      {"AABBCC000003", "lower", "aabbcc000003"},
      {"aabbcc000006-2", "suffixed", "AABBCC000006-2"},
      {"aabbcc000006", "", ""},
      {"AABBCC000009", "twin-upper", "AABBCC000009"},
      {"aabbcc000009", "twin-lower", "aabbcc000009"},
      {"AaBbCc000009", "", ""},
      {"AABBCC000005", "", ""},
  };
  for (const auto& c : cases) {
    const auto [id, mac] = map.FindCamera(c.mac);
    EXPECT_EQ(id, c.id) << c.mac;
    EXPECT_EQ(mac, c.camera_mac) << c.mac;
  }
  EXPECT_EQ(map.GetCameraId("aabbcc000004"), "") << "the plain lookup stays exact";
}

// Readers racing a writer that keeps moving one MAC between two cameras see
// whole updates only: the MAC's camera always has that MAC.
TEST(CameraMacMapTest, ReadersNeverSeeAHalfUpdate) {
  CameraMacMap& map = CameraMacMap::GetInstance();
  EXPECT_EQ(&map, &CameraMacMap::GetInstance());
  map.Set("race-A", "RACEMAC");
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) map.Set(i % 2 ? "race-A" : "race-B", "RACEMAC");
  });
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = map.GetCameraId("RACEMAC");
    if (id.empty()) ++mismatches;
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(map.GetMac(map.GetCameraId("RACEMAC")), "RACEMAC");
}

}  // namespace
}  // namespace qv
