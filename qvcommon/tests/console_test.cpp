/*
 * Checks how Console turns a version file into a console type, and how it parses and compares
 * product versions. The fixture points Console at a file in a fresh temporary directory; a test
 * writes that file, asks for the type and then counts the captured log lines, so both the answer
 * and its explanation are pinned. Version parsing and type detection run from tables of cases. The
 * file path, the command runner and the captured lines are shared by the process, so fixtures
 * reset them around each test that depends on them.
 */
#include "qvcommon/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/logcapture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class ConsoleTest : public testing::Test {
 protected:
  // The version file itself is not created here, so a test that skips WriteVersionFile runs
  // against a missing file.
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    std::string templ = (fs::temp_directory_path() / "qvconsole.XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the buffer it is given, so the string must be writable
    // and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = (dir_ / "version").string();
    Console::SetVersionFilePath(path_);
  }
  void TearDown() override {
    Console::SetVersionFilePath(Console::kDefaultVersionFilePath);
    // A runner set by a test may hold references to that test's local variables, so it must not
    // outlive the test.
    Console::SetCommandRunner(nullptr);
    fs::remove_all(dir_);
  }
  void WriteVersionFile(const std::string& content) {
    // The stream is a temporary: it truncates the old content and is closed at the end of the
    // statement, so the text is on disk before Console reads it.
    std::ofstream(path_, std::ios::binary) << content;
  }

  fs::path dir_;
  std::string path_;
};

// One version file content with the type and the log line it must lead to. The name becomes part
// of the test name, so it may hold only letters and digits.
struct DetectionCase {
  const char* name;
  const char* content;  // nullptr: no file
  Console::Type type;
  const char* log;      // text of the one line that explains the result
};

class ConsoleDetectionTest : public ConsoleTest, public testing::WithParamInterface<DetectionCase> {};

TEST_P(ConsoleDetectionTest, TypeFromFirstLineToken) {
  const auto& c = GetParam();
  if (c.content) WriteVersionFile(c.content);
  EXPECT_EQ(Console::DetectConsoleType(), c.type);
  std::string expected = c.log;
  // The table is built before the temporary directory exists, so its entries carry @PATH@ and the
  // real path is put in here; 6 is the length of that marker.
  const auto at = expected.find("@PATH@");
  if (at != std::string::npos) expected.replace(at, 6, path_);
  EXPECT_EQ(test::CountCapturedLines(expected), 1u) << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleDetectionTest,
    testing::Values(
        DetectionCase{"UpperCasedBeforeLookup", "model_k01.anything\n", Console::CONSOLE_T01,
                      "Console::GetConsoleType Parsed model token: MODEL_K01"},
        DetectionCase{"OnlyFirstLineCounts", "MODEL_K20.4.1\nMODEL_K01.1\n", Console::CONSOLE_T12,
                      "Parsed model token: MODEL_K20"},
        DetectionCase{"UnknownToken", "x.y", Console::UNKNOWN, "Console::GetConsoleType Unknown model token: X"},
        DetectionCase{"NoDelimiter", "MODEL_K01\n", Console::UNKNOWN,
                      "Console::GetConsoleType Failed to find model token delimiter in version line: MODEL_K01"},
        DetectionCase{"EmptyToken", ".5.1\n", Console::UNKNOWN,
                      "Console::GetConsoleType Failed to parse model token from version line: .5.1"},
        DetectionCase{"EmptyFirstLine", "\nMODEL_K01.1\n", Console::UNKNOWN,
                      "Console::GetConsoleType Failed to read version line from @PATH@"},
        DetectionCase{"EmptyFile", "", Console::UNKNOWN,
                      "Console::GetConsoleType Failed to read version line from @PATH@"},
        DetectionCase{"MissingFile", nullptr, Console::UNKNOWN, "Console::GetConsoleType Failed to open @PATH@"}),
    [](const testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

TEST_F(ConsoleTest, EveryModelTokenMapsToItsType) {
  // Tokens may share a type: MODEL_K13 and MODEL_K14 both give 13, CONSOLE_T06 and MODEL_K06 both
  // give 6.
  const std::vector<std::pair<std::string, int>> table = {
      {"MODEL_K01", 1},   {"MODEL_K02", 2},   {"MODEL_K03", 3},   {"CONSOLE_T04", 4}, {"CONSOLE_T06", 6},
      {"MODEL_K06", 6},   {"MODEL_K07", 7},   {"MODEL_K08", 15},  {"MODEL_K09", 16},  {"MODEL_K10", 17},
      {"MODEL_K11", 18},  {"MODEL_K12", 14},  {"MODEL_K13", 13},  {"MODEL_K14", 13},  {"CONSOLE_T08", 8},
      {"CONSOLE_T09", 9}, {"CONSOLE_T10", 10}, {"CONSOLE_T11", 11}, {"CONSOLE_T05", 5}, {"MODEL_K20", 12},
      {"MODEL_K21", 19},  {"MODEL_K22", 20},  {"MODEL_K23", 0},   {"MODEL_K24", 0},
  };
  for (const auto& [token, code] : table) {
    WriteVersionFile(token + ".1.2.3\n");
    EXPECT_EQ(Console::DetectConsoleType(), code) << token;
  }
  // The type alone would not show that a token was looked up successfully; the absence of this
  // line does, also for the two that map to 0.
  EXPECT_EQ(test::CountCapturedLines("Unknown model token"), 0u);
}

// The console type is cached once per process, so these cases run in a
// child process each (the test process itself never asks for it).
void ExpectInChild(const std::function<bool()>& body) {
  // The result travels back only as the exit code, so log lines and sizes must be checked inside
  // the body. _Exit skips static destructors and the fixture's TearDown, which leaves the
  // temporary directory to the parent.
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(ConsoleTest, TypeIsDetectedOnceAndCached) {
  WriteVersionFile("MODEL_K20.1\n");
  ExpectInChild([&] {
    bool ok = Console::GetConsoleType() == Console::CONSOLE_T12;
    // The file now names another model. GetConsoleType must still give the first answer, while
    // DetectConsoleType reads the file again and sees CONSOLE_T01.
    WriteVersionFile("MODEL_K01.1\n");
    ok = ok && Console::GetConsoleType() == Console::CONSOLE_T12;
    ok = ok && Console::DetectConsoleType() == Console::CONSOLE_T01;
    // Console type 12 has fixed sizes and the smaller socket buffers.
    ok = ok && Console::DefaultThreadCount() == 64 && Console::DefaultWorkerCount() == 16;
    // Follows the cached type, not the file as it is now: the log line names CONSOLE_T12.
    Console::InitSocketBufferSize();
    return ok && getMaxSocketBufferSize() == 1048576 &&
           test::CountCapturedLines("Console::InitSocketBufferSize TCP socket buffer size set to 1048576 bytes for "
                                    "console type CONSOLE_T12") == 1;
  });
}

TEST_F(ConsoleTest, UnknownConsoleGetsTwoMegabyteSocketBuffers) {
  ExpectInChild([&] {
    Console::InitSocketBufferSize();  // no version file
    return Console::GetConsoleType() == Console::UNKNOWN && getMaxSocketBufferSize() == 2097152 &&
           test::CountCapturedLines("bytes for console type UNKNOWN") == 1;
  });
}

TEST(ConsoleTypeNameTest, NamesAndUnknown) {
  EXPECT_EQ(Console::TypeToString(Console::CONSOLE_T00), "CONSOLE_T00");
  EXPECT_EQ(Console::TypeToString(Console::CONSOLE_T12), "CONSOLE_T12");
  EXPECT_EQ(Console::TypeToString(Console::CONSOLE_T20), "CONSOLE_T20");
  EXPECT_EQ(Console::TypeToString(Console::UNKNOWN), "UNKNOWN");
  // Values outside the enumeration, above and below, must fall back to the name UNKNOWN.
  EXPECT_EQ(Console::TypeToString(static_cast<Console::Type>(99)), "UNKNOWN");
  EXPECT_EQ(Console::TypeToString(static_cast<Console::Type>(-1)), "UNKNOWN");
}

struct ParseCase {
  const char* text;
  bool ok;
  Console::Version version;  // what is stored (unchanged from {-1,-1,-1} when nothing is)
  const char* log;           // nullptr: no line expected
};

class ConsoleParseVersionTest : public testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
};

TEST_P(ConsoleParseVersionTest, Parses) {
  const auto& c = GetParam();
  // Starting from -1, which no case parses to, shows whether a failed parse left the output alone.
  Console::Version v{-1, -1, -1};
  EXPECT_EQ(Console::ParseVersion(c.text, v), c.ok);
  EXPECT_EQ(v.major, c.version.major);
  EXPECT_EQ(v.minor, c.version.minor);
  EXPECT_EQ(v.patch, c.version.patch);
  if (c.log) {
    EXPECT_EQ(test::CountCapturedLines(std::string("Console::ParseVersion") + c.log), 1u) << c.log;
  } else {
    // Silence is expected for a successful parse and also for the empty string, which fails
    // without a line.
    EXPECT_EQ(test::CountCapturedLines("Console::ParseVersion"), 0u);
  }
}

// Each component may go up to 99999. 100000.1.1 is stored before the bounds are checked, so that
// call returns false with the output changed, whereas the other failures leave it at -1. A missing
// patch counts as 0, and anything after the third number is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleParseVersionTest,
    testing::Values(
        ParseCase{"6.2.85", true, {6, 2, 85}, nullptr}, ParseCase{"6.2", true, {6, 2, 0}, nullptr},
        ParseCase{"6.2.85-1+b2", true, {6, 2, 85}, nullptr}, ParseCase{"1.2.3.4", true, {1, 2, 3}, nullptr},
        ParseCase{"99999.99999.99999", true, {99999, 99999, 99999}, nullptr},
        ParseCase{"", false, {-1, -1, -1}, nullptr},
        ParseCase{"6", false, {-1, -1, -1}, " Failed to parse version: 6"},
        ParseCase{"6.", false, {-1, -1, -1}, " Failed to parse version: 6."},
        ParseCase{"v6.2.85", false, {-1, -1, -1}, " Failed to parse version: v6.2.85"},
        ParseCase{".5.1", false, {-1, -1, -1}, " Empty version component in: .5.1 (major='', minor='5')"},
        ParseCase{"1.2..", false, {-1, -1, -1},
                  " Invalid version format: 1.2.. (major='1', minor='2', patch='.') - stoi"},
        ParseCase{"1.99999999999.0", false, {-1, -1, -1},
                  " Version component out of integer range: 1.99999999999.0 (major='1', minor='99999999999', "
                  "patch='0') - stoi"},
        ParseCase{"100000.1.1", false, {100000, 1, 1},
                  " Version components out of bounds: 100000.1.1 (100000.1.1)"}));

TEST(ConsoleVersionTest, LessThanComparesAndIsRestrictiveOnBadInput) {
  // The first differing component decides: 6.1.99 is less than 6.2.85 although 99 is above 85, and
  // an equal version is not less. Text that cannot be parsed counts as less, so a caller treats it
  // like an old version.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"6.2.84", true}, {"6.1.99", true}, {"6.2.85", false}, {"7.0", false},
      {"6.3.0", false}, {"", true},       {"garbage", true},
  };
  for (const auto& [text, less] : cases) {
    EXPECT_EQ(Console::IsVersionLessThan(text, 6, 2, 85), less) << text;
  }
}

TEST(ConsoleVersionTest, RestrictiveAnswersAreLogged) {
  test::InstallLogCapture();
  test::ClearCapturedLines();
  Console::IsVersionLessThan("", 1, 0, 0);
  Console::IsVersionLessThan("x", 1, 0, 0);
  // A version that parses is logged too, first as given and then as the parsed numbers.
  Console::IsVersionLessThan("6.2.85", 1, 0, 0);
  EXPECT_EQ(test::CountCapturedLines(
                "Console::IsVersionLessThan Empty version string provided. Defaulting to restrictive behavior."),
            1u);
  EXPECT_EQ(test::CountCapturedLines(
                "Console::IsVersionLessThan Failed to parse version: x. Defaulting to restrictive behavior."),
            1u);
  EXPECT_EQ(test::CountCapturedLines("Console::IsVersionLessThan Orvia Vantor version: 6.2.85 (6.2.85)"), 1u);
}

TEST_F(ConsoleTest, ProductVersionTrimsTrailingSpaceOnly) {
  std::vector<std::string> commands;
  std::string output;
  // The runner returns whatever output holds at the time of the call, so changing that variable
  // changes what the next query sees; a cached version would fail the cases below.
  Console::SetCommandRunner([&](const std::string& command) {
    commands.push_back(command);
    return output;
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"6.2.85\n", "6.2.85"}, {"6.2.85 \t\n", "6.2.85"}, {"  6.2\n", "  6.2"}, {"", ""}, {" \n", ""},
  };
  for (const auto& [out, version] : cases) {
    output = out;
    EXPECT_EQ(Console::GetProductVersion(), version) << out;
  }
  output = "6.2.84\n";
  EXPECT_TRUE(Console::IsProductVersionLessThan(6, 2, 85));
  output = "";  // package not installed
  EXPECT_TRUE(Console::IsProductVersionLessThan(6, 2, 85));
  // Read as 6.3.0, so the minor number 3 against 2 settles it before the patch is compared.
  output = "6.3\n";
  EXPECT_FALSE(Console::IsProductVersionLessThan(6, 2, 85));

  for (const auto& command : commands) EXPECT_EQ(command, Console::kProductVersionCommand);
}

TEST(ConsoleRunCommandTest, ReturnsOutputOrEmptyOnFailure) {
  EXPECT_EQ(Console::RunCommand("printf 'a b\\n'"), "a b\n");
  // A non-zero exit status discards what the command had already printed.
  EXPECT_EQ(Console::RunCommand("printf partial; exit 3"), "");
  // tr turns the 1000 zero bytes into letters, which shows that longer output without a newline
  // comes back whole.
  EXPECT_EQ(Console::RunCommand("head -c 1000 /dev/zero | tr '\\000' y"), std::string(1000, 'y'));
}

}  // namespace
}  // namespace qv
