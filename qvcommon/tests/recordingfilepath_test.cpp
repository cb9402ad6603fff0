#include "qvcommon/db/recordingfilepath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct PathCase {
  const char* name;
  std::string path;
  std::string root;
  bool accepted;
};

class RecordingFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RecordingFilePathTest, AcceptsOnlyNormalTzrPathsBelowRoot) {
  const PathCase& c = GetParam();
  EXPECT_EQ(IsRecordingFilePathUnder(c.path, c.root), c.accepted) << c.path << " under " << c.root;
}

const std::vector<PathCase> kCases = {
    {"PlainFile", "/srv/video/rotating/a.tzr", "/srv/video", true},
    {"DirectlyBelowRoot", "/srv/a.tzr", "/srv", true},
    {"RootWithTrailingSlash", "/srv/a.tzr", "/srv/", true},
    {"FilesystemRoot", "/a/b.tzr", "/", true},
    {"SiblingWithSamePrefix", "/srv1/a.tzr", "/srv", false},
    {"DotDotEscapes", "/srv/../etc/a.tzr", "/srv", false},
    {"DotDotInsideRoot", "/srv/x/../a.tzr", "/srv", false},
    {"DotElement", "/srv/./a.tzr", "/srv", false},
    {"DoubleSlash", "/srv//a.tzr", "/srv", false},
    {"TrailingSlash", "/srv/a.tzr/", "/srv", false},
    {"RelativePath", "srv/a.tzr", "/srv", false},
    {"RelativeRoot", "/srv/a.tzr", "srv", false},
    {"EmptyRoot", "/srv/a.tzr", "", false},
    {"OtherExtension", "/srv/a.tzr.tmp", "/srv", false},
    {"NoStem", "/srv/.tzr", "/srv", false},
    {"UpperCaseExtension", "/srv/a.TZR", "/srv", false},
    {"RootItself", "/srv", "/srv", false},
    {"EmptyPath", "", "/srv", false},
    {"EmbeddedNul", std::string("/srv/a\0/b.tzr", 13), "/srv", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordingFilePathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(StreamNameTest, OnlyNamesThatStayInsideOneFileName) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"AABBCCDDEEFF_0", true},
      {"AABBCCDDEEFF-12_3", true},
      {"a.b", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"a/b", false},
      {"/", false},
      {"..", false},
      {"x..y", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidStreamName(c.name), c.valid) << c.name;
  }
}

TEST(StreamNameTest, ANameOfTheRecoverysFormNamesTheCameraAndChannelOfItsStream) {
  struct Case {
    std::string name;
    StreamChannel channel;
    bool fits;
  };
  const std::string mac = "AABBCCDDEE02";
  const std::vector<Case> cases = {
      {"", StreamChannel::HQ, true},
      {"s0", StreamChannel::HQ, true},
      {"AABBCCDDEE02_0", StreamChannel::HQ, true},
      {"AABBCCDDEE02_2", StreamChannel::LQ, true},
      {"AABBCCDDEE02_1", StreamChannel::AQ, true},  // channel 1 is not of the form
      {"AABBCCDDEE03_0", StreamChannel::HQ, false},
      {"aabbccddee02_0", StreamChannel::HQ, false},  // looked up exactly
      {"AABBCCDDEE02-1_0", StreamChannel::HQ, false},
      {"AABBCCDDEE02_2", StreamChannel::HQ, false},
      {"AABBCCDDEE02_0", StreamChannel::LQ, false},
      {"cam_AABBCCDDEE03_0", StreamChannel::HQ, false},  // found anywhere in the name
      {"AABBCCDDEE03_0_rotating_1765000000000.tzr", StreamChannel::HQ, false},
      {"AABBCCDDEE03", StreamChannel::HQ, true},  // no channel follows: not of the form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamNameFitsCamera(c.name, mac, c.channel, StreamType::ROTATING), c.fits) << c.name;
  }
  EXPECT_TRUE(StreamNameFitsCamera("AABBCCDDEE02-1_0", "AABBCCDDEE02-1", StreamChannel::HQ, StreamType::ROTATING));
}

}  // namespace
}  // namespace qv
