// The program's command line: usage text, option errors, validation and the
// statuses of the modes, run as the real program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/exporttestsupport.h"
#include "vdk_tzrexport/exporter.h"

namespace kwel::tzrexport::testing {
namespace {

// Builds the expected text from the golden file: everything before " <OPTIONS>" is replaced by the
// path the tests run the tool with. The golden file must contain that marker, since substr throws
// when find returns npos.
std::string Usage() {
  const Bytes golden = ReadFile(DataDir() + "/usage.txt");
  std::string text(golden.begin(), golden.end());
  // The first line names the program as invoked.
  return "Usage: " + ExportTool() + text.substr(text.find(" <OPTIONS>"));
}

// Shares one temporary directory and one recording among the tests of a suite, because the tests
// here just read the recording. gtest calls the static set-up once for each suite, so the derived
// fixtures build their own pair, and the pointers are assigned again before their tests start.
class CommandLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    recording_plan_t desc;
    desc.video = ReadAnnexB(MediaDir() + "/a.h264", kwel::media::CODEC_VIDEO_H264);
    source_ = new std::string(WriteRecording(desc, dir_->Path(), "rec").front());
  }
  static void TearDownTestSuite() {
    delete source_;
    delete dir_;
  }

  // Replaces "{src}" and "{dir}" in the arguments.
  static run_result_t Tool(std::vector<std::string> args) {
    for (auto& a : args) {
      if (a == "{src}") a = *source_;
      if (a == "{dir}") a = dir_->Path();
    }
    // The program path goes in front as argv[0], the same path that Usage() puts into the expected
    // first line.
    args.insert(args.begin(), ExportTool());
    return RunProgram(args);
  }

  static TempDir* dir_;
  static std::string* source_;
};

TempDir* CommandLineTest::dir_ = nullptr;
std::string* CommandLineTest::source_ = nullptr;

TEST_F(CommandLineTest, HelpPrintsExactUsage) {
  const run_result_t r = Tool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Usage());
  EXPECT_EQ(r.err, "");
}

// One command line that ends early, or a harmless one that must not. An empty message matches
// whatever is on standard error, because find("") returns 0.
struct bad_case_t {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // expected in standard error
  bool usage;           // usage text on standard output
};

// The base fixture is a plain Test, so the parameter comes in through WithParamInterface rather
// than TestWithParam.
class CommandLineErrorTest : public CommandLineTest, public ::testing::WithParamInterface<bad_case_t> {};

TEST_P(CommandLineErrorTest, PrintsMessageAndExitsWithStatus) {
  const run_result_t r = Tool(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // Comparing the two booleans checks both directions: a row with usage set needs exactly the
  // usage text, and a row without it fails if that text is the output.
  EXPECT_EQ(r.out == Usage(), GetParam().usage) << r.out;
}

const std::string kExtractRange = "--transcoder-uri requires --begin-wallclock and --end-wallclock";

// The first two rows pin that options are handled from left to right: a bad -b before -h ends with
// 1, while -h first prints the usage and ends with 0. Errors in the options themselves give 1;
// combinations refused after parsing give 255, some with the usage text and some without.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrorTest,
    ::testing::Values(
        bad_case_t{"HelpAfterBadBegin", {"-b", "12x", "-h"}, 1, "Invalid value for -b: 12x\n", false},
        bad_case_t{"HelpBeforeBadBegin", {"-h", "-b", "12x"}, 0, "", true},
        bad_case_t{"BadEnd", {"-s", "{src}", "-e", "1e3"}, 1, "Invalid value for -e: 1e3\n", false},
        bad_case_t{"UnknownOption", {"-x"}, 1, "", true},
        bad_case_t{"MissingArgument", {"-s"}, 1, "", true},
        bad_case_t{"NoSource", {"-d", "{dir}/out"}, 255, "At least one file path is mandatory\n", true},
        bad_case_t{"NoDestination", {"-s", "{src}"}, 255, "Destination file base path is mandatory\n", true},
        bad_case_t{"ExtractWithoutOutDir", {"-s", "{src}", "-t", "unix:/run/t.sock"}, 255,
                   "--transcoder-uri requires --out-dir\n", true},
        bad_case_t{"ExtractWithDestination",
                   {"-s", "{src}", "-t", "unix:/run/t.sock", "-o", "{dir}", "-d", "{dir}/out"},
                   255,
                   "--transcoder-uri is not compatible with --dst-file-base or --dst-jpeg-dir\n",
                   true},
        bad_case_t{"ExtractEndBeforeBegin",
                   {"-s", "{src}", "-t", "unix:/run/t.sock", "-o", "{dir}", "-b", "10", "-e", "5"},
                   255,
                   "end wallclock must be >= begin wallclock\n",
                   false},
        bad_case_t{"ExtractWithoutEnd", {"-s", "{src}", "-t", "unix:/run/t.sock", "-o", "{dir}", "-b", "10"}, 255,
                   kExtractRange + "\n", true},
        bad_case_t{"UnreadableSource", {"-s", "{dir}/missing.tzr", "-d", "{dir}/out"}, 255,
                   "Unable to open TZR reader", false},
        bad_case_t{"BeginWithoutEnd", {"-s", "{src}", "-D", "{dir}", "-b", "5"}, 255,
                   "Invalid begin or end wallclock\n", false},
        bad_case_t{"EmptyRangeValuesReadAsZero", {"-s", "{src}", "-D", "{dir}", "-b", "", "-e", ""}, 0, "",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the NoDestination arguments again to check the log record. The two searches are
// independent, so they do not prove that both texts stand on one line.
TEST_F(CommandLineTest, ValidationFailureLogsInvalidParameters) {
  const run_result_t r = Tool({"-s", "{src}"});
  EXPECT_NE(r.err.find(" E "), std::string::npos);
  EXPECT_NE(r.err.find("Invalid parameters"), std::string::npos);
}

TEST_F(CommandLineTest, ErrorRecordsPrintRegisteredTexts) {
  // The missing file's errno text comes from the module 0 table.
  const run_result_t r = Tool({"-s", "{dir}/missing.tzr", "-d", "{dir}/out"});
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

struct source_case_t {
  const char* name;
  const char* path;  // "{dir}" is the suite's directory
  bool fifo;         // made as a FIFO by the test
};

class NonRegularSourceTest : public CommandLineTest, public ::testing::WithParamInterface<source_case_t> {};

// Reading a FIFO would wait for a writer for ever, a directory or a device
// is no recording: the tool refuses them before it reads, in both modes.
TEST_P(NonRegularSourceTest, IsRefusedAtOnce) {
  std::string path = GetParam().path;
  // rfind with position 0 is a "starts with" test, and substr(5) drops the five characters of
  // "{dir}". So "{dir}/fifo.tzr" becomes a path in the suite's directory, and "/dev/null" stays as
  // it is.
  if (path.rfind("{dir}", 0) == 0) path = dir_->Path() + path.substr(5);
  if (GetParam().fifo) {
    // Must succeed, otherwise the runs below would meet a missing file instead of a FIFO.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  }
  // The limit only keeps a hang from blocking the suite.
  const auto limit = std::chrono::seconds(60);
  // The first mode writes an MP4, the second extracts images; both have complete arguments, so the
  // refusal comes from the source and not from the option checks.
  for (const auto& mode : {std::vector<std::string>{"-d", dir_->File("nonregular")},
                           std::vector<std::string>{"-t", "unix:/run/t.sock", "-o", dir_->Path(), "-b", "0", "-e",
                                                    "1"}}) {
    // Calls the program directly because this test needs its own time limit.
    std::vector<std::string> argv{ExportTool(), "-s", path};
    argv.insert(argv.end(), mode.begin(), mode.end());
    const run_result_t r = RunProgram(argv, limit);
    EXPECT_FALSE(r.timed_out) << mode[0];
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Source is not a regular file: " + path + "\n"), std::string::npos) << r.err;
  }
  // The refusal must also come before the first mode creates its output file.
  EXPECT_FALSE(std::filesystem::exists(dir_->File("nonregular_0.mp4")));
  // The FIFO lies in the directory shared by the suite, and mkfifo fails if the name exists
  // already.
  if (GetParam().fifo) std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonRegularSourceTest,
                         ::testing::Values(source_case_t{"Fifo", "{dir}/fifo.tzr", true},
                                           source_case_t{"Directory", "{dir}", false},
                                           source_case_t{"Device", "/dev/null", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Extract mode reaches the codecs through the transcoding service only.
TEST(ProgramTest, LinksNoCodecDatabaseOrRpcLibrary) {
  // The dynamic section names the libraries the program links directly. Libraries pulled in by
  // those, or loaded at run time, do not show up here.
  const run_result_t r = RunProgram({"/usr/bin/readelf", "-d", ExportTool()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Guards the loop below: with no NEEDED entry in the output, each search for a library would
  // pass without proving anything.
  ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  for (const char* library : {"libavcodec", "libavformat", "libavutil", "libswscale", "libswresample", "libpq",
                              "libgrpc", "libprotobuf"}) {
    // Searches by the bare name, so any version suffix after it is matched too.
    EXPECT_EQ(r.out.find(library), std::string::npos) << library << "\n" << r.out;
  }
}

struct prefix_case_t {
  const char* name;
  std::string path;
  std::string prefix;
};

class PrefixTest : public ::testing::TestWithParam<prefix_case_t> {};

TEST_P(PrefixTest, MacAndChannelFromFileName) { EXPECT_EQ(PrefixFromFileName(GetParam().path), GetParam().prefix); }

// In the first row "_2" is kept and "_17" is dropped; in the second the single number after the
// MAC is not taken over, and the letters keep their case. A head of 11 characters or one with a
// "g" gives an empty prefix, not an error.
INSTANTIATE_TEST_SUITE_P(Names, PrefixTest,
                         ::testing::Values(prefix_case_t{"MacAndChannel", "/v/0123456789ab_2_17.tzr", "0123456789ab_2"},
                                           prefix_case_t{"UpperCaseMac", "0123456789AB_0.tzr", "0123456789AB"},
                                           prefix_case_t{"MacOnly", "/v/0123456789ab", "0123456789ab"},
                                           prefix_case_t{"ChannelNotNumeric", "0123456789ab_x_1.tzr", "0123456789ab"},
                                           prefix_case_t{"ShortHead", "0123456789a_2.tzr", ""},
                                           prefix_case_t{"NotHex", "0123456789ag_2.tzr", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kwel::tzrexport::testing
