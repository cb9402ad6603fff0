// The JSON configuration setting: loading, refusals with their messages on
// the standard streams, and the initialised flag.
#include "qvcommon/configsetting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvcommon/servicecodes.h"
#include "support/tempdir.h"

namespace qv {
namespace {

class ConfigSettingTest : public testing::Test {
 protected:
  // The configuration is a process-wide singleton, so it is emptied on both sides of each test to
  // keep one test's values and flag out of the next.
  void SetUp() override { ConfigSetting::GetInstance()->Uninit(); }
  void TearDown() override { ConfigSetting::GetInstance()->Uninit(); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }

  // Removed with its contents after each test, parameterised ones too.
  kwel::testsupport::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::filesystem::path dir_{tmp_.Path()};
};

TEST_F(ConfigSettingTest, InitLoadsObjectAndSetsFlag) {
  ConfigSetting* config = ConfigSetting::GetInstance();
  EXPECT_EQ(config, ConfigSetting::GetInstance());
  ASSERT_EQ(config->Init(Write("ok.json", R"({"stats_upload_cycle_time": 250, "name": "x"})")), 0);
  EXPECT_TRUE(config->IsInitialized());
  // at and as_int64 throw on a missing key or another type, so a wrongly loaded value fails the
  // test.
  EXPECT_EQ(config->GetConfig().at("stats_upload_cycle_time").as_int64(), 250);
  EXPECT_EQ(config->GetConfig().size(), 2u);
}

// One rejected file: the test name suffix, the file's content, and text that must occur in the
// error output. For parse errors this is only the fixed beginning, as details may follow.
struct Refusal {
  std::string name;
  std::string text;
  std::string message;
};

class ConfigSettingRefusalTest : public ConfigSettingTest, public testing::WithParamInterface<Refusal> {};

TEST_P(ConfigSettingRefusalTest, RefusedFileEmptiesConfigAndClearsFlag) {
  ConfigSetting* config = ConfigSetting::GetInstance();
  // Starts from a loaded configuration, so the empty object and the cleared flag below can only
  // come from the refusal.
  ASSERT_EQ(config->Init(Write("ok.json", R"({"a": 1})")), 0);
  ASSERT_TRUE(config->IsInitialized());

  testing::internal::CaptureStderr();
  EXPECT_EQ(config->Reload(Write("bad.json", GetParam().text)), kErrFailed);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  EXPECT_TRUE(config->GetConfig().empty());
  EXPECT_FALSE(config->IsInitialized());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigSettingRefusalTest,
    testing::Values(Refusal{"Array", "[1, 2]", "Configuration file is not a valid JSON object\n"},
                    Refusal{"Number", "42", "Configuration file is not a valid JSON object\n"},
                    Refusal{"Broken", "{\"a\": ", "Failed to parse configuration file: "},
                    Refusal{"TrailingComma", "{\"a\": 1,}", "Failed to parse configuration file: "},
                    Refusal{"Comment", "{\"a\": 1 /* no */}", "Failed to parse configuration file: "},
                    Refusal{"TooDeep", std::string(33, '['), "Failed to parse configuration file: "}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST_F(ConfigSettingTest, NestingOf32IsAccepted) {
  // The outer object is one level and the 31 arrays inside it make 32, the deepest nesting this
  // test expects to load.
  const std::string text = "{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}";
  EXPECT_EQ(ConfigSetting::GetInstance()->Reload(Write("deep.json", text)), 0);
}

TEST_F(ConfigSettingTest, MissingFileGoesToStdoutAndDropsEarlierConfig) {
  ConfigSetting* config = ConfigSetting::GetInstance();
  ASSERT_EQ(config->Init(Write("ok.json", R"({"a": 1})")), 0);
  const std::string missing = (dir_ / "missing.json").string();

  // A file that cannot be opened is reported on standard output, while the refused contents above
  // are reported on standard error.
  testing::internal::CaptureStdout();
  EXPECT_EQ(config->Init(missing), kErrFailed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open configuration file: " + missing + "\n");
  // The failed Init also discards the values loaded before it, so callers cannot go on using the
  // old configuration.
  EXPECT_TRUE(config->GetConfig().empty());
  EXPECT_FALSE(config->IsInitialized());
}

TEST_F(ConfigSettingTest, ReloadAloneDoesNotSetFlag) {
  ConfigSetting* config = ConfigSetting::GetInstance();
  EXPECT_EQ(config->Reload(Write("ok.json", R"({"a": 1})")), 0);
  // Reload fills the configuration but leaves raising the flag to Init, although a failing Reload
  // does clear it, as the refusal test shows.
  EXPECT_FALSE(config->IsInitialized());
  EXPECT_EQ(config->GetConfig().size(), 1u);
}

}  // namespace
}  // namespace qv
