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

}  // namespace
}  // namespace qv
