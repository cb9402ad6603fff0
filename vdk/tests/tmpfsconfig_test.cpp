/*
 * Checks how the tmpfs settings are taken from a parsed JSON text: which values are accepted,
 * which fall back to the defaults, and how the path is normalised. The tests pass their text
 * through Read and compare fields of the config it returns. The path variable of the environment
 * takes precedence over the file, so the fixture starts with it unset, and a test that wants it
 * sets it before calling Read.
 */
#include "vdk/tmpfsmanager/tmpfsconfig.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

// The text must be valid JSON with an object at the top: parse and as_object throw otherwise, and
// the test fails there.
TmpfsConfig Read(const std::string& text) {
  TmpfsConfig config;
  config.Init(boost::json::parse(text).as_object());
  return config;
}

class TmpfsConfigTest : public ::testing::Test {
 protected:
  // A value set in the shell that runs the tests would otherwise replace the paths expected from
  // the file.
  vdktest::ScopedEnv env{std::map<std::string, std::optional<std::string>>{{"KWEL_VDK_TMPFS_PATH", std::nullopt}}};
};

TEST_F(TmpfsConfigTest, DefaultsWithoutSection) {
  // The second text has the key but with a number under it, which counts as no section and must
  // not throw.
  for (const char* text : {"{}", R"({"tmpfs": 5})"}) {
    const TmpfsConfig c = Read(text);
    EXPECT_EQ(c.path, "/var/opt/qv/tmp");
    EXPECT_EQ(c.upper_limit, 90);
    EXPECT_EQ(c.lower_limit, 80);
    EXPECT_EQ(c.degrade_cameras_percent, 20u);
    EXPECT_EQ(c.degrade_cameras_interval, 30000u);
    EXPECT_EQ(c.reset_cameras_interval, 10000u);
    EXPECT_EQ(c.chunk_retry_window, 60000u);
  }
}

TEST_F(TmpfsConfigTest, ValuesOfTheirKindAreTaken) {
  // The negative limit and the zero interval show that values of the right kind are stored without
  // a range check.
  const TmpfsConfig c = Read(R"({"tmpfs": {"path": "/run/chunks", "upperLimitPercent": -3, "lowerLimitPercent": 70,
      "degradeCamerasPercent": 30, "degrdeCamerasInterval": 45000, "resetCamerasInterval": 0,
      "chunkRetryWindow": 120000}})");
  EXPECT_EQ(c.path, "/run/chunks");
  EXPECT_EQ(c.upper_limit, -3);
  EXPECT_EQ(c.lower_limit, 70);
  EXPECT_EQ(c.degrade_cameras_percent, 30u);
  EXPECT_EQ(c.degrade_cameras_interval, 45000u);
  EXPECT_EQ(c.reset_cameras_interval, 0u);
  EXPECT_EQ(c.chunk_retry_window, 120000u);
}

TEST_F(TmpfsConfigTest, WrongKindsKeepTheDefaults) {
  // A fraction is no integer, and a negative number does not fit the unsigned fields: -60000 must
  // not wrap round to a huge retry window.
  const TmpfsConfig c = Read(R"({"tmpfs": {"path": 1, "upperLimitPercent": "95", "lowerLimitPercent": 7.5,
      "degradeCamerasPercent": -1, "degradeCamerasInterval": 1, "resetCamerasInterval": "5",
      "chunkRetryWindow": -60000}})");
  EXPECT_EQ(c.path, "/var/opt/qv/tmp");
  EXPECT_EQ(c.upper_limit, 90);
  EXPECT_EQ(c.lower_limit, 80);
  EXPECT_EQ(c.degrade_cameras_percent, 20u);
  EXPECT_EQ(c.degrade_cameras_interval, 30000u);  // the correctly spelled key is not read
  EXPECT_EQ(c.reset_cameras_interval, 10000u);
  EXPECT_EQ(c.chunk_retry_window, 60000u);
  EXPECT_EQ(Read(R"({"tmpfs": {"degradeCamerasPercent": "30"}})").degrade_cameras_percent, 20u);
}

TEST_F(TmpfsConfigTest, EnvironmentPathWinsWithOrWithoutSection) {
  env.Set("KWEL_VDK_TMPFS_PATH", "/dev/shm/vdk");
  EXPECT_EQ(Read(R"({"tmpfs": {"path": "/run/chunks"}})").path, "/dev/shm/vdk");
  EXPECT_EQ(Read("{}").path, "/dev/shm/vdk");
}

// The area has one spelling, whichever way the file or the environment
// writes it: chunk paths and markers are compared in it.
TEST_F(TmpfsConfigTest, PathIsKeptInOneSpelling) {
  struct Case {
    std::string configured;
    std::string path;
  };
  // Runs of slashes shrink to one and trailing slashes go, but the root keeps its single slash and
  // a relative path stays relative.
  const std::vector<Case> cases = {
      {"/var/opt/qv/tmp/", "/var/opt/qv/tmp"}, {"/var/opt/qv/tmp//", "/var/opt/qv/tmp"},
      {"//var//opt/qv///tmp", "/var/opt/qv/tmp"}, {"/var/opt/qv/tmp", "/var/opt/qv/tmp"},
      {"/", "/"}, {"///", "/"}, {"run/chunks/", "run/chunks"}, {"", ""},
  };
  for (const auto& c : cases) {
    // The previous round left its own spelling in the variable, which would win over the file's
    // path.
    env.Set("KWEL_VDK_TMPFS_PATH", std::nullopt);
    EXPECT_EQ(Read(R"({"tmpfs": {"path": ")" + c.configured + R"("}})").path, c.path) << "file: " << c.configured;
    env.Set("KWEL_VDK_TMPFS_PATH", c.configured);
    EXPECT_EQ(Read("{}").path, c.path) << "environment: " << c.configured;
  }
}

}  // namespace
}  // namespace qv::vdk
