/*
 * Runs tables of strings through the checks that guard recording paths and stream names. A path
 * must lie below its root in normal form and end in .tzr; a stream name must be usable inside one
 * file name and, where it carries a camera and channel, must agree with those of its stream. The
 * tests create no files, so the expected verdicts rest on the text alone.
 */
#include "qvcommon/db/recordingfilepath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// path and root are std::string, not C strings, so that a case can carry an embedded NUL.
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

// A shared prefix is not enough: /srv1/a.tzr starts with /srv, but the next character is not a
// slash. Paths that are not in normal form are refused even when they resolve to a place below the
// root, as /srv/x/../a.tzr does. The NUL case needs its explicit length of 13, or the string would
// end at /srv/a.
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
  // The longest accepted name has 128 characters. A single dot is fine, but two in a row are
  // refused anywhere in the name, as are slashes and control characters, DEL included. An empty
  // name is valid.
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

// A name is refused only when it contains a camera and channel that contradict the stream; names
// without that form pass, whatever the camera.
TEST(StreamNameTest, ANameOfTheRecoverysFormNamesTheCameraAndChannelOfItsStream) {
  struct Case {
    std::string name;
    std::string mac;  // the camera's
    StreamChannel channel;
    bool fits;
  };
  const std::string mac = "AABBCCDDEE02";
  // Channel digits 0, 2 and 3 stand for HQ, LQ and PACKAGE. So AABBCCDDEE02_2 on an HQ stream
  // fails although the camera matches. A suffix such as -1 is part of the camera's identity, so it
  // must be on both sides or on neither.
  const std::vector<Case> cases = {
      {"", mac, StreamChannel::HQ, true},
      {"s0", mac, StreamChannel::HQ, true},
      {"AABBCCDDEE02_0", mac, StreamChannel::HQ, true},
      {"AABBCCDDEE02_2", mac, StreamChannel::LQ, true},
      {"AABBCCDDEE02_3", mac, StreamChannel::PACKAGE, true},
      {"AABBCCDDEE02_1", mac, StreamChannel::AQ, true},  // channel 1 is not of the form
      // Either letter case names the same camera, as the recovery finds it.
      {"aabbccddee02_0", mac, StreamChannel::HQ, true},
      {"AaBbCcDdEe02_2", mac, StreamChannel::LQ, true},
      {"AABBCCDDEE02_0", "aabbccddee02", StreamChannel::HQ, true},
      {"aabbccddee02-1_0", "AABBCCDDEE02-1", StreamChannel::HQ, true},
      // A camera without a MAC has no name to be held to.
      {"AABBCCDDEE03_0", "", StreamChannel::HQ, true},
      {"aabbccddee03_2", "", StreamChannel::HQ, true},
      {"s0", "", StreamChannel::HQ, true},
      {"AABBCCDDEE03_0", mac, StreamChannel::HQ, false},
      {"aabbccddee03_0", mac, StreamChannel::HQ, false},
      {"AABBCCDDEE03_0", "aabbccddee02", StreamChannel::HQ, false},
      {"AABBCCDDEE02-1_0", mac, StreamChannel::HQ, false},
      {"AABBCCDDEE02_0", "AABBCCDDEE02-1", StreamChannel::HQ, false},
      {"AABBCCDDEE02_2", mac, StreamChannel::HQ, false},
      {"AABBCCDDEE02_0", mac, StreamChannel::LQ, false},
      {"aabbccddee02_0", mac, StreamChannel::LQ, false},
      {"cam_AABBCCDDEE03_0", mac, StreamChannel::HQ, false},  // found anywhere in the name
      {"AABBCCDDEE03_0_rotating_1765000000000.tzr", mac, StreamChannel::HQ, false},
      {"AABBCCDDEE03", mac, StreamChannel::HQ, true},  // no channel follows: not of the form
      {"AABBCCDDEE02-1_0", "AABBCCDDEE02-1", StreamChannel::HQ, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamNameFitsCamera(c.name, c.mac, c.channel, StreamType::ROTATING), c.fits)
        << c.name << " of camera " << c.mac;
  }
}

}  // namespace
}  // namespace qv
