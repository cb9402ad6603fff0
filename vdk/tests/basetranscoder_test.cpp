// The recorder's transcoders against the project's transcoding test peer:
// the transcoder URI forms, the failures of Init, and a recorded H.264 key
// frame turned into a JPEG by the peer's FFmpeg mode.
#include "transcoder/basetranscoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwel_media/jpegutils.h"
#include "peer/transcodepeer.h"
#include "support/mediastreams.h"
#include "support/tempdir.h"

namespace qv::vdk {
namespace {

using kwel::avcodec::remote_session_settings_t;
using kwel::avcodec::testpeer::TranscodePeer;
using kwel::mediaformats::testing::ReadAnnexB;

// Counts captured log lines, not occurrences: the comparison adds 0 or 1 per line, so a line that
// holds the text twice still counts once. The search is by substring, so callers can pass just the
// part of a line that matters.
size_t CountLogged(const std::string& text) {
  size_t n = 0;
  for (const auto& line : kwel::testsupport::CapturedLog()) n += line.text.find(text) != std::string::npos;
  return n;
}

struct image_t {
  uint16_t width = 0, height = 0;
  std::string bytes;
};

// Copies every image into a string of its own, because the key frame test reads the images after
// the transcoder that delivered them has been destroyed. Returning 0 tells the transcoder that the
// image was taken.
class Collector : public ImageTranscoder::Observer {
 public:
  int OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                        const kwel::media::dts_cts_t&) override {
    images.push_back({width, height, std::string(data, size)});
    return 0;
  }
  std::vector<image_t> images;
};

// Describes H.264 input and a single output stream whose codec name "jpg" asks for still images.
// The tests vary only the URI, so a differing result of Init comes from the connection.
TranscoderOpenParams JpegParams(const std::string& uri) {
  TranscoderOpenParams params;
  params.uri = uri;
  params.codecType = kwel::media::CODEC_VIDEO_H264;
  params.codecName = "h264";
  params.clientType = 2;
  params.clientName = "cam-1";
  stream_params_t stream;
  stream.settings.encoder.codecName = "jpg";
  params.streams.push_back(stream);
  return params;
}

class TranscoderTest : public ::testing::Test {
 protected:
  // The capture has to be in place before a test creates its transcoder, since CountLogged sees
  // only captured lines. The fixture is built anew for every test and outlives the test's local
  // transcoders, which hold a pointer to collector_.
  void SetUp() override { kwel::testsupport::InstallLogCapture(); }
  kwel::testsupport::TempDir dir_;
  Collector collector_;
};

// The ids come from a counter shared by the whole process, so this test needs to run before any
// other that creates an ImageTranscoder. The inner scope destroys the first transcoder before the
// second is made; getting 1 and not 0 shows that a freed id is not handed out again.
TEST_F(TranscoderTest, FirstTranscoderOfTheProcessHasIdZeroAndIdsAreNotReused) {
  { ImageTranscoder first(&collector_); EXPECT_EQ(first.TranscoderId(), 0u); }
  ImageTranscoder second(&collector_);
  EXPECT_EQ(second.TranscoderId(), 1u);
}

TEST_F(TranscoderTest, UriFormsGiveTheirSessionSettings) {
  struct uri_case_t {
    std::string uri;
    bool ok;
    std::string ip;
    uint16_t port;
    std::string socket;
    std::string line;  // logged on failure
  };
  // A Unix URI fills only the socket path, a TCP URI only the address and port. The brackets
  // around an IPv6 host belong to the URI syntax and are gone from settings.ip. Both failing forms
  // lack a port, but they fail at different steps and so log different lines.
  const std::vector<uri_case_t> cases = {
      {"unix:///var/run/qdm/qdm", true, "", 0, "/var/run/qdm/qdm", ""},
      {"tcp://127.0.0.1:7000", true, "127.0.0.1", 7000, "", ""},
      {"tcp://[::1]:7000", true, "::1", 7000, "", ""},
      {"http://127.0.0.1", false, "", 0, "", "BaseTranscoder::CreateRemoteSession Port not specified in uri=http://127.0.0.1"},
      {"tcp://127.0.0.1", false, "", 0, "", " FAILED! URI::FromString failed for uri=tcp://127.0.0.1"},
  };
  ImageTranscoder transcoder(&collector_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Emptied per case, so that the count of one below belongs to the current URI alone.
    kwel::testsupport::ClearCapturedLog();
    remote_session_settings_t settings;
    int32_t err = 0;
    ASSERT_EQ(transcoder.SessionSettingsFromUri(c.uri, settings, err), c.ok);
    if (c.ok) {
      EXPECT_EQ(settings.ip, c.ip);
      EXPECT_EQ(settings.port, c.port);
      EXPECT_EQ(settings.unixSocketPath, c.socket);
    } else {
      EXPECT_EQ(err, 7);
      EXPECT_EQ(CountLogged(c.line), 1u);
    }
  }
  EXPECT_EQ(CountLogged("is not a loopback address"), 0u);
}

// The warning is given once per process, so no earlier test may have used a remote host. The first
// URI uses it up and the second, although it names another host, still parses but adds no line.
TEST_F(TranscoderTest, RemoteHostIsWarnedAboutOncePerProcess) {
  ImageTranscoder transcoder(&collector_);
  remote_session_settings_t settings;
  int32_t err = 0;
  ASSERT_TRUE(transcoder.SessionSettingsFromUri("tcp://192.0.2.7:7000", settings, err));
  ASSERT_TRUE(transcoder.SessionSettingsFromUri("tcp://[2001:db8::1]:7000", settings, err));
  EXPECT_EQ(settings.ip, "2001:db8::1");
  EXPECT_EQ(CountLogged("transcoder URI tcp://192.0.2.7:7000 is not a loopback address; recorded video is sent to "
                        "it unencrypted"),
            1u);
  // Searches for the part of the text common to all hosts: a second warning would make this 2
  // while the count above stayed at 1.
  EXPECT_EQ(CountLogged("is not a loopback address"), 1u);
}

TEST_F(TranscoderTest, InitOpensUnixAndTcpSessions) {
  for (const std::string& listen : std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    TranscodePeer peer;
    // Port 0 lets the system pick a free port, which TcpPort() then reports. The length of the
    // listen string keeps the socket names apart: 11 characters give peer11.sock, 7 give
    // peer7.sock.
    ASSERT_TRUE(peer.Start(dir_.File("peer" + std::to_string(listen.size()) + ".sock"), listen));
    // Cuts at the last colon, since an IPv6 host has colons of its own: "[::1]:0" becomes "[::1]",
    // with the brackets the URI needs.
    const std::string host = listen.substr(0, listen.rfind(':'));
    for (const std::string& uri : std::vector<std::string>{"unix://" + peer.UnixPath(),
                                                           "tcp://" + host + ":" + std::to_string(peer.TcpPort())}) {
      SCOPED_TRACE(uri);
      ImageTranscoder transcoder(&collector_);
      EXPECT_EQ(transcoder.Init(JpegParams(uri), ""), 0);
    }
    // One connection for each of the two URIs. Over both listen addresses that makes the four
    // successful Inits looked for below.
    EXPECT_EQ(peer.ConnectionsAccepted(), 2);
  }
  EXPECT_GE(CountLogged("<-# BaseTranscoder::Init OK "), 4u);
}

TEST_F(TranscoderTest, NoServiceGivesSevenAndFramesAreRefused) {
  TranscodePeer peer;  // started only to see that nothing reaches it
  ASSERT_TRUE(peer.Start(dir_.File("peer.sock")));
  const std::string uri = "unix://" + dir_.File("nobody.sock");
  ImageTranscoder transcoder(&collector_);
  EXPECT_EQ(transcoder.Init(JpegParams(uri), "snap"), 7);
  EXPECT_EQ(CountLogged("[snap] BaseTranscoder::Init FAILED! CreateRemoteSession failed with err=7 for uri=" + uri),
            1u);
  // The content is of no interest here: after a failed Init the frame is refused with -1, while
  // Flush and Close still return 0, so a caller's usual shutdown works without a session.
  const uint8_t frame[4] = {0, 0, 0, 0};
  EXPECT_EQ(transcoder.TranscodeFrame(frame, sizeof(frame), kwel::media::dts_cts_t{}, false), -1);
  EXPECT_EQ(transcoder.Flush(), 0);
  EXPECT_EQ(transcoder.Close(), 0);
  EXPECT_EQ(peer.ConnectionsAccepted(), 0);
  EXPECT_TRUE(peer.Requests().empty());
  EXPECT_TRUE(collector_.images.empty());
}

TEST_F(TranscoderTest, RecordedH264KeyFrameBecomesAJpeg) {
  TranscodePeer peer;
  peer.EnableFfmpeg();
  ASSERT_TRUE(peer.Start(dir_.File("peer.sock")));
  const std::string source = dir_.File("key.h264");
  // Two frames are encoded but only the first is sent. It must be a key frame, as it has to decode
  // without any other, and "-bf 0" keeps B-frames out of the stream.
  const auto made = kwel::mediaformats::testing::RunProgram(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
       "-frames:v", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-f", "h264", source});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto frames = ReadAnnexB(source, kwel::media::CODEC_VIDEO_H264);
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].key);
  {
    ImageTranscoder transcoder(&collector_);
    ASSERT_EQ(transcoder.Init(JpegParams("unix://" + peer.UnixPath()), ""), 0);
    kwel::media::dts_cts_t ts{};
    // 1000 ticks of a 1000 Hz clock, that is one second.
    ts.dts.value = 1000;
    ts.dts.clockRate = 1000;
    ASSERT_EQ(transcoder.TranscodeFrame(frames[0].data.data(), frames[0].data.size(), ts, false), 0);
  }  // closing flushes whatever the service still holds
  ASSERT_EQ(collector_.images.size(), 1u);
  const image_t& image = collector_.images[0];
  // The size is read from the JPEG data itself and compared separately from the size passed to the
  // observer, so a wrong value in either one shows.
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(image.bytes.data()), image.bytes.size(),
                                             w, h));
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 240);
  EXPECT_TRUE(peer.Violations().empty());
}

}  // namespace
}  // namespace qv::vdk
