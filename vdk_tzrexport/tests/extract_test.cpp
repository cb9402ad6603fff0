// Extract mode, run as the real program against the test peer of the
// transcoding service on a socket in a temporary directory: the requests on
// the wire, the files written for a range, the exit statuses with their
// texts, and the Extractor class for the statuses the tool cannot reach.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "kwel_avcodec/remote/remotingmessages.h"
#include "kwel_mediaformats/readerkwel.h"
#include "peer/transcodepeer.h"
#include "support/exporttestsupport.h"
#include "vdk_tzrexport/extractor.h"

namespace kwel::tzrexport::testing {
namespace {

using namespace kwel::avcodec;
using kwel::avcodec::testpeer::CannedJpeg;
using kwel::avcodec::testpeer::peer_action_t;
using kwel::avcodec::testpeer::peer_request_t;
using kwel::avcodec::testpeer::TranscodePeer;
using kwel::media::CODEC_VIDEO_H264;

constexpr int64_t kStart = 1700000000000;  // wall clock of the first frame
constexpr int64_t kFrameMs = 40;           // 25 fps
// Wall clock of a frame by its index from 0, e.g. Wc(35) = 1700000000000 + 35 * 40 =
// 1700000001400. It holds for recordings that start at kStart and have no gap.
int64_t Wc(int frame) { return kStart + frame * kFrameMs; }

// Used for failure messages. Each byte takes two digits and a space, which with the terminator
// fills the four-character buffer; the loop stops at count or at the end of the bytes, whichever
// comes first.
std::string Hex(const std::vector<uint8_t>& bytes, size_t count) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < count && i < bytes.size(); ++i) {
    std::snprintf(b, sizeof(b), "%02X ", bytes[i]);
    out += b;
  }
  return out;
}

// Returns a sorted set, so the order in which the directory lists its entries does not matter.
// Tests compare the whole set, which makes an unexpected extra file fail as well as a missing one.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Names of the images expected for frames first to last, both included; the file name is the wall
// clock in milliseconds.
std::set<std::string> NamesOf(int first, int last) {
  std::set<std::string> names;
  for (int i = first; i <= last; ++i) names.insert(std::to_string(Wc(i)) + ".jpg");
  return names;
}

// Gives each test a fresh directory, output directory and running peer, while the H.264 recording
// is built once per suite and shared. Tests that need another recording write it into their own
// dir_, so the shared one stays unchanged.
class ExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sources_ = new TempDir();
    recording_plan_t desc;
    desc.video = ReadAnnexB(MediaDir() + "/a.h264", CODEC_VIDEO_H264);
    // Ties the recording to Wc(): without this start time the ranges and file names computed by
    // the tests would not match.
    desc.start_wall_ms = kStart;
    h264_ = new std::string(WriteRecording(desc, sources_->Path(), "h264").front());
  }
  static void TearDownTestSuite() {
    delete h264_;
    delete sources_;
  }

  void SetUp() override {
    out_ = dir_.File("out");
    std::filesystem::create_directory(out_);
    // A failed assertion here makes gtest skip the test body, so no test runs without a listening
    // peer.
    ASSERT_TRUE(peer_.Start(dir_.File("peer.sock")));
  }
  void TearDown() override {
    peer_.Stop();
    // The variable is set in the test process so that the tool inherits it. Left in place, it
    // would shorten the time-out for later tests in the same process.
    unsetenv("KWEL_AVCODEC_IO_TIMEOUT_MS");
  }

  std::string Uri() const { return "unix://" + peer_.UnixPath(); }

  // An empty uri or out stands for the fixture's own peer or output directory, so this helper
  // cannot pass an empty value to the tool.
  run_result_t Extract(const std::string& source, int64_t begin, int64_t end, const std::string& uri = "",
                       const std::string& out = "") {
    return RunProgram({ExportTool(), "-s", source, "-t", uri.empty() ? Uri() : uri, "-b", std::to_string(begin),
                       "-e", std::to_string(end), "-o", out.empty() ? out_ : out});
  }

  // Picks the recorded requests with one code and keeps their order, which the tests rely on when
  // they match the i-th decode to a frame.
  std::vector<peer_request_t> Requests(uint8_t code) const {
    std::vector<peer_request_t> out;
    for (auto& r : peer_.Requests()) {
      if (r.code == code) out.push_back(r);
    }
    return out;
  }

  static TempDir* sources_;
  static std::string* h264_;
  TempDir dir_;
  std::string out_;
  TranscodePeer peer_;
};

TempDir* ExtractTest::sources_ = nullptr;
std::string* ExtractTest::h264_ = nullptr;

TEST_F(ExtractTest, MidGopRangeWritesOneCannedImagePerFrameAndStopsAfterTheEnd) {
  // Frames 35..84: the reader starts at the key frame 25, frame 85 is the
  // first image past the end and stops the reading.
  const run_result_t r = Extract(*h264_, Wc(35), Wc(84) + 20);
  ASSERT_EQ(r.status, 0) << r.err;
  // The end lies 20 ms after frame 84 and 20 ms before frame 85, so 84 - 35 + 1 = 50 images are
  // inside.
  EXPECT_EQ(r.out, "Extracted 50 frame(s) in [" + std::to_string(Wc(35)) + ", " + std::to_string(Wc(84) + 20) +
                       "]\n");
  EXPECT_EQ(FilesIn(out_), NamesOf(35, 84));
  for (const auto& name : FilesIn(out_)) {
    EXPECT_EQ(ReadFile(out_ + "/" + name), CannedJpeg()) << name;
    struct stat st {};
    ASSERT_EQ(stat((out_ + "/" + name).c_str(), &st), 0);
    // Octal 0137 covers execute for the owner, write and execute for the group, and everything for
    // others. A mode of 0640 or 0600 gives 0, while 0644 would leave 4.
    EXPECT_EQ(st.st_mode & 0137, 0u);  // at most 0640
  }

  const auto requests = peer_.Requests();
  // Must be fatal, because requests[0] is read below.
  ASSERT_FALSE(requests.empty());
  // Opening request: client type 2 and the tool's name.
  std::vector<uint8_t> init = {0x00, 0x00, 0x00, 0x19, 0x0B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0E};
  // The size word 0x19 = 25 counts itself: 4 + 1 + 2 + 4 bytes of fields and 14 characters of
  // name. The name's length 0x0E stands before it, and no terminator follows.
  for (char c : std::string("vdk_tzrextract")) init.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(requests[0].raw, init) << Hex(requests[0].raw, 32);
  const auto dec = Requests(REQUEST_CREATE_DEC);
  // One decoder serves the whole run; a second request would mean that it was created again
  // between frames.
  ASSERT_EQ(dec.size(), 1u);
  // Size 0x0E = 14: the size word (4), the code (1), the length of the name (4), "h264" (4) and
  // one last byte.
  EXPECT_EQ(dec[0].raw, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x04, 'h', '2', '6',
                                              '4', 0x01}));
  const auto enc = Requests(REQUEST_CREATE_ENC);
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].rawSize, 62u);
  EXPECT_EQ(enc[0].strings.at("codecName"), "jpg");

  const auto decodes = Requests(REQUEST_DECODE);
  // 85 - 25 + 1 = 61. Frames 25 to 34 lie before the range and give no file, but they are decoded
  // because the later frames of the group depend on them.
  ASSERT_EQ(decodes.size(), 61u);  // frames 25..85
  for (size_t i = 0; i < decodes.size(); ++i) {
    EXPECT_EQ(decodes[i].numbers.at("clockRate"), 1000u);
    // The time stamp sent for decoding is the wall clock itself in milliseconds, which is why the
    // clock rate is 1000.
    EXPECT_EQ(decodes[i].numbers.at("dts"), static_cast<uint64_t>(Wc(25 + static_cast<int>(i))));
  }
  // gtest evaluates the streamed message just on failure, so element 0 is read when the list is
  // not empty.
  EXPECT_TRUE(peer_.Violations().empty()) << peer_.Violations()[0];
}

TEST_F(ExtractTest, PointQueryWritesOnlyTheImageOfThatWallClock) {
  // Begin equals end, and both bounds belong to the range, so a frame exactly on that wall clock
  // is still found.
  const run_result_t r = Extract(*h264_, Wc(40), Wc(40));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Note: -b == -e is a point query; a frame is returned only if a decoded frame lands "
                       "exactly on wallclock " +
                       std::to_string(Wc(40)) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(FilesIn(out_), NamesOf(40, 40));
  EXPECT_EQ(r.out, "Extracted 1 frame(s) in [" + std::to_string(Wc(40)) + ", " + std::to_string(Wc(40)) + "]\n");
}

TEST_F(ExtractTest, DotWritesIntoTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The tool inherits the working directory of the test process, so "." means out_ for this run.
  std::filesystem::current_path(out_);
  const run_result_t r = Extract(*h264_, Wc(10), Wc(12), "", ".");
  // Restored before the first fatal assertion; an early return would leave later tests in a
  // directory that is removed with dir_.
  std::filesystem::current_path(before);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FilesIn(out_), NamesOf(10, 12));
}

TEST_F(ExtractTest, RangePastTheEndWarnsWithTheLastWallClock) {
  // Frame 149 is the last one of the recording, so the end lies 10 seconds behind it. Such a range
  // is not an error: the status stays 0, the images 140 to 149 are kept, and the warning tells how
  // far the file reached.
  const int64_t end = Wc(149) + 10000;
  const run_result_t r = Extract(*h264_, Wc(140), end);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: EOF reached before end of range; output may be partial. last_wc=" +
                       std::to_string(Wc(149)) + " requested_end=" + std::to_string(end) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(FilesIn(out_), NamesOf(140, 149));
}

TEST_F(ExtractTest, SameWallClockTwiceOverwritesWithAWarningAndCountsBoth) {
  // From frame 50 on the recording's clock goes back one frame, so frames 49
  // and 50 carry the same wall clock.
  recording_plan_t desc;
  desc.video = ReadAnnexB(MediaDir() + "/a.h264", CODEC_VIDEO_H264);
  desc.start_wall_ms = kStart;
  desc.gap_at = 50;
  // A negative gap moves the clock back by 40 ms: frame 50 gets Wc(49), frame 51 gets Wc(50), and
  // so on.
  desc.gap_ms = -kFrameMs;
  const std::string source = WriteRecording(desc, dir_.Path(), "twice").front();
  const run_result_t r = Extract(source, Wc(48), Wc(50));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = out_ + "/" + std::to_string(Wc(49)) + ".jpg";
  EXPECT_NE(r.err.find("Warning: overwriting " + path + " (another decoded frame has the same wallclock)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(FilesIn(out_), NamesOf(48, 50));
  // Frames 48, 49, 50 and 51 carry Wc(48), Wc(49), Wc(49) and Wc(50). Four images are counted but
  // three files remain, because the second Wc(49) replaces the first.
  EXPECT_EQ(r.out, "Extracted 4 frame(s) in [" + std::to_string(Wc(48)) + ", " + std::to_string(Wc(50)) + "]\n");
}

TEST_F(ExtractTest, BracketedIpv6HostConnectsWithoutWarning) {
  peer_.Stop();
  TranscodePeer tcp;
  // Port 0 lets the system choose a free port, which TcpPort() reports. A machine without IPv6
  // skips the test instead of failing it.
  if (!tcp.Start(dir_.File("tcp.sock"), "[::1]:0")) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The brackets separate the colons of the address from the one before the port.
  const run_result_t r = Extract(*h264_, Wc(0), Wc(2), "tcp://[::1]:" + std::to_string(tcp.TcpPort()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning: transcoder host"), std::string::npos) << r.err;
  EXPECT_EQ(FilesIn(out_), NamesOf(0, 2));
  tcp.Stop();
}

TEST_F(ExtractTest, HostOffTheMachineIsWarnedAboutAndBoundedByTheTimeOut) {
  // Set in the test process and inherited by the tool; TearDown removes it again.
  setenv("KWEL_AVCODEC_IO_TIMEOUT_MS", "500", 1);
  const auto started = std::chrono::steady_clock::now();
  // A documentation address: nothing answers there.
  const run_result_t r = Extract(*h264_, Wc(0), Wc(2), "tcp://192.0.2.1:7000");
  // Far above the 500 ms set here, so a slow machine does not fail the test, but a connect that
  // waits for the system's own time-out would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("Warning: transcoder host 192.0.2.1 is not a loopback address; video frames are sent to "
                       "it unencrypted\n"),
            std::string::npos)
      << r.err;
  // The reason after the colon is left open: depending on the network, the connect may run into
  // the time-out or be refused at once as unreachable.
  EXPECT_NE(r.err.find("Cannot connect to QDM at tcp://192.0.2.1:7000: "), std::string::npos) << r.err;
}

// One row of the status table: how the run is set up, what it must end with.
struct status_case_t {
  const char* name;
  int status;
  std::vector<std::string> texts;  // each expected in standard error
  // Receives the default run by reference and changes what the row needs. It takes the base
  // fixture because ExtractStatusTest is declared later and itself needs this struct as its
  // parameter type.
  std::function<void(ExtractTest& t, std::string& source, int64_t& begin, int64_t& end, std::string& uri,
                     std::string& out)>
      setup;
  // With true the test checks nothing about connections; false asserts that the error was found
  // before the peer was reached.
  bool connects = true;  // false: the peer must see no connection
  std::vector<std::string> absent = {};  // texts that must not appear
};

// Opens the protected members of the fixture to the set-up functions of the table, which are free
// lambdas and could not reach them otherwise.
class ExtractStatusTest : public ExtractTest, public ::testing::WithParamInterface<status_case_t> {
 public:
  TranscodePeer& Peer() { return peer_; }
  const TempDir& Dir() const { return dir_; }
  const std::string& Out() const { return out_; }
  static const std::string& H264() { return *h264_; }
};

TEST_P(ExtractStatusTest, EndsWithItsStatusAndText) {
  const status_case_t& c = GetParam();
  std::string source = *h264_;
  int64_t begin = Wc(30);
  int64_t end = Wc(40);
  std::string uri = Uri();
  std::string out = out_;
  // Runs after the defaults are in place and before the tool starts. The defaults are frames 30 to
  // 40 of the shared recording, sent to the fixture's peer.
  c.setup(*this, source, begin, end, uri, out);
  const auto started = std::chrono::steady_clock::now();
  const run_result_t r = Extract(source, begin, end, uri, out);
  // Every failure ends within seconds, however the service behaves.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Checked apart from the status, so that a crash is reported as one and not as a wrong number.
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& text : c.texts) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  for (const auto& text : c.absent) EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  // The "Extracted" line belongs to successful runs, so standard output must stay empty in each
  // row.
  EXPECT_EQ(r.out, "");
  if (!c.connects) {
    // The peer is listening during these runs, so a count of 0 means the tool did not try it.
    EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
    EXPECT_TRUE(peer_.Requests().empty());
  }
}

using Setup = decltype(status_case_t::setup);
const Setup kAsIs = [](ExtractTest&, std::string&, int64_t&, int64_t&, std::string&, std::string&) {};

// Captures the value by copy, because the returned function runs long after this call has ended.
Setup WithUri(std::string value) {
  return [value](ExtractTest&, std::string&, int64_t&, int64_t&, std::string& uri, std::string&) { uri = value; };
}

// Makes the peer answer one kind of request with the given raw bytes. The rows send {0, 0, 0, 4}:
// a size word counts its own four bytes, so 4 leaves no room for any content. The downcast holds
// because EndsWithItsStatusAndText passes itself.
Setup Scripted(uint8_t code, std::vector<uint8_t> reply) {
  return [code, reply](ExtractTest& t, std::string&, int64_t&, int64_t&, std::string&, std::string&) {
    static_cast<ExtractStatusTest&>(t).Peer().ScriptReply(code, reply);
  };
}

// The statuses follow the stage that failed: 4 positioning, 5 no video in the range, 6 codec, 7
// URI or connection, 8 creating the transcoder, 9 reading or transcoding, 10 no image inside the
// range, 11 output. Keep a row for each when the tool's order of checks changes.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractStatusTest,
    ::testing::Values(
        // No seek point of an audio-only file has a wall clock to seek to.
        status_case_t{"AudioOnlyFileCannotBePositioned", 4, {"SeekToWallClock failed: "},
                      [](ExtractTest& t, std::string& source, int64_t& begin, int64_t& end, std::string&,
                         std::string&) {
                        recording_plan_t desc;
                        desc.audio = ReadAdts(MediaDir() + "/a.aac");
                        desc.start_wall_ms = kStart;
                        source = WriteRecording(desc, static_cast<ExtractStatusTest&>(t).Dir().Path(), "audio")
                                     .front();
                        begin = kStart;
                        end = kStart + 2000;
                      },
                      false},
        // Without partitions the reader reads from the start.
        status_case_t{"AudioOnlyRangeNeverConnects", 5,
                      {"No video frame found for wallclock range [" + std::to_string(kStart) + ", " +
                       std::to_string(Wc(40)) + "]\n"},
                      [](ExtractTest& t, std::string& source, int64_t& begin, int64_t&, std::string&,
                         std::string&) {
                        recording_plan_t desc;
                        desc.audio = ReadAdts(MediaDir() + "/a.aac");
                        desc.start_wall_ms = kStart;
                        // The one difference in the recording from the row above: now the tool
                        // gets past positioning, reads the audio and ends with 5 instead of 4.
                        desc.partitions = false;
                        source =
                            WriteRecording(desc, static_cast<ExtractStatusTest&>(t).Dir().Path(), "bare").front();
                        // The end keeps its default Wc(40), which the expected text names.
                        begin = kStart;
                      },
                      false},
        status_case_t{"ImageFirstIsAnUnsupportedCodec", 6, {"Unsupported video codec: IJPEG\n"},
                      [](ExtractTest& t, std::string& source, int64_t& begin, int64_t&, std::string&,
                         std::string&) {
                        recording_plan_t desc;
                        desc.video = ReadAnnexB(MediaDir() + "/a.h264", CODEC_VIDEO_H264);
                        desc.start_wall_ms = kStart;
                        desc.jpeg = ReadFile(MediaDir() + "/image.jpg");
                        // The file also holds H.264 frames, but the image at index 0 comes first
                        // and decides the result.
                        desc.jpeg_at = {0};
                        source =
                            WriteRecording(desc, static_cast<ExtractStatusTest&>(t).Dir().Path(), "image").front();
                        begin = kStart;
                      }},
        status_case_t{"NobodyListens", 7, {"Cannot connect to QDM at unix://"},
                      [](ExtractTest& t, std::string&, int64_t&, int64_t&, std::string& uri, std::string&) {
                        // The test's directory is new and nothing binds this name, so the connect
                        // fails at once.
                        uri = "unix://" + static_cast<ExtractStatusTest&>(t).Dir().File("nobody.sock");
                      },
                      false},
        status_case_t{"NoPort", 7, {"Port not specified in transcoder URI: http://127.0.0.1\n"},
                      WithUri("http://127.0.0.1"), false},
        status_case_t{"InvalidUri", 7, {"Invalid transcoder URI: unix:/x\n"}, WithUri("unix:/x"), false},
        status_case_t{"CreateDecoderAnsweredWithSizeWordFour", 8,
                      {"Transcoder::Create failed: ", "Invalid message size: size=4"},
                      Scripted(REQUEST_CREATE_DEC, {0, 0, 0, 4})},
        status_case_t{"GetFrameAnsweredWithSizeWordFour", 9, {"Transcode failed: ", "Invalid message size: size=4"},
                      Scripted(REQUEST_GET_FRAME, {0, 0, 0, 4})},
        status_case_t{"SilentServiceIsBoundedByTheTimeOut", 9, {"Transcode failed: "},
                      [](ExtractTest& t, std::string&, int64_t&, int64_t&, std::string&, std::string&) {
                        // Here the connection works and the answer is missing, so this covers the
                        // time-out for reading a reply, not the one for connecting.
                        setenv("KWEL_AVCODEC_IO_TIMEOUT_MS", "500", 1);
                        peer_action_t silent;
                        silent.kind = peer_action_t::NO_ANSWER;
                        static_cast<ExtractStatusTest&>(t).Peer().Script(REQUEST_GET_FRAME, silent);
                      }},
        status_case_t{"DamagedFile", 9, {"ReadFrame failed: "},
                      [](ExtractTest& t, std::string& source, int64_t& begin, int64_t& end, std::string&,
                         std::string&) {
                        // The damage goes into a copy in the test's own directory, because other
                        // tests read the shared recording.
                        source = static_cast<ExtractStatusTest&>(t).Dir().File("damaged.tzr");
                        // The start word of an H.264 record in the middle is overwritten.
                        Bytes bytes = ReadFile(ExtractStatusTest::H264());
                        const Bytes word = {0xA0, 0x00, 0x07};
                        // Starts at the middle of the file, so good frames come before the damaged
                        // record and the error appears while reading is under way.
                        auto at = std::search(bytes.begin() + bytes.size() / 2, bytes.end(), word.begin(), word.end());
                        // Fails the row if the pattern is missing, and returns before fill could
                        // write past the end.
                        ASSERT_NE(at, bytes.end());
                        std::fill(at, at + 4, 0xFF);
                        WriteFile(source, bytes);
                        begin = kStart;
                        // The range covers the whole recording, so the reader has to pass the
                        // damaged record.
                        end = Wc(149);
                      }},
        status_case_t{"RangeBetweenTwoFrames", 10, {"] found in file\n"},
                      [](ExtractTest&, std::string&, int64_t& begin, int64_t& end, std::string&, std::string&) {
                        // From 1201 to 1239 ms after the start, while the frames lie at 1200 and
                        // 1240. The range is valid and images are decoded, but none falls inside,
                        // which gives 10 and not 5.
                        begin = Wc(30) + 1;
                        end = Wc(31) - 1;
                      }},
        status_case_t{"MissingOutputDirectory", 11,
                      {"Output directory does not exist: ", " (No such file or directory)\n"},
                      [](ExtractTest& t, std::string&, int64_t&, int64_t&, std::string&, std::string& out) {
                        // The path is named but not created; the tool must report it and not make
                        // the directory itself.
                        out = static_cast<ExtractStatusTest&>(t).Dir().File("missing");
                      },
                      false},
        status_case_t{"FileAsOutputDirectory", 11, {"Output path is not a directory: "},
                      [](ExtractTest& t, std::string&, int64_t&, int64_t&, std::string&, std::string& out) {
                        out = static_cast<ExtractStatusTest&>(t).Dir().File("plain");
                        // The path exists, so this row tells a wrong type from a missing entry.
                        WriteFile(out, {1, 2, 3});
                      },
                      false},
        // A failed write ends with its own line and status, not as a failed
        // transcode.
        status_case_t{"SymbolicLinkAtTheTargetName", 11,
                      {"Cannot open ", "Too many levels of symbolic links"},
                      [](ExtractTest& t, std::string&, int64_t& begin, int64_t&, std::string&, std::string& out) {
                        const std::string target = static_cast<ExtractStatusTest&>(t).Dir().File("target");
                        WriteFile(target, {7, 7, 7});
                        // The link takes the name of the image for frame 32. Frames 30 and 31 come
                        // before it, so the failure happens in the middle of a run, with the peer
                        // connected.
                        std::filesystem::create_symlink(target, out + "/" + std::to_string(Wc(32)) + ".jpg");
                        begin = Wc(30);
                      },
                      true,
                      {"Transcode failed", "Flush failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtractTest, SymbolicLinkTargetStaysUntouched) {
  const std::string target = dir_.File("target");
  WriteFile(target, {7, 7, 7});
  // Frame 31 lies inside the range, so the tool must meet the link at a name it wants to write.
  std::filesystem::create_symlink(target, out_ + "/" + std::to_string(Wc(31)) + ".jpg");
  const run_result_t r = Extract(*h264_, Wc(30), Wc(33));
  EXPECT_EQ(r.status, 11) << r.err;
  // Writing through the link would have replaced these three bytes with a JPEG.
  EXPECT_EQ(ReadFile(target), (Bytes{7, 7, 7}));
  // The link must also survive: removing it and creating a regular file in its place would fail
  // here.
  EXPECT_TRUE(std::filesystem::is_symlink(out_ + "/" + std::to_string(Wc(31)) + ".jpg"));
}

// Luma planes of the pictures ffmpeg decodes from a file.
std::vector<Bytes> LumaPlanes(const std::vector<std::string>& input, size_t plane) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  // The input options go before the output options, because ffmpeg applies options to the file
  // named after them.
  argv.insert(argv.end(), input.begin(), input.end());
  // Raw gray video has one byte per pixel and no headers, so the output can be cut into pictures
  // by size alone.
  argv.insert(argv.end(), {"-pix_fmt", "gray", "-f", "rawvideo", "-"});
  const run_result_t r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Bytes> planes;
  // A plane is width * height bytes, 320 * 240 = 76800 for the test media, and must not be 0 or
  // the loop would not advance. A shorter rest at the end is dropped; callers notice it by
  // comparing the number of pictures.
  for (size_t at = 0; at + plane <= r.out.size(); at += plane) {
    planes.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                        r.out.begin() + static_cast<std::ptrdiff_t>(at + plane));
  }
  return planes;
}

// Sum of squared differences over the shorter length, e.g. {10, 20} and {13, 16} give 9 + 16 = 25.
// It is not divided by the length, so compare sums of equally large planes.
double SquaredError(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return sum;
}

struct decode_case_t {
  const char* name;
  kwel::media::codec_type_t codec;
  const char* stream;
  std::vector<uint8_t> create_dec;  // the CREATE_DEC request for its codec
};

class ExtractDecodeTest : public ExtractTest, public ::testing::WithParamInterface<decode_case_t> {
 protected:
  // Replaces the base SetUp instead of calling it, because that one starts the peer and here
  // EnableFfmpeg comes before Start.
  void SetUp() override {
    out_ = dir_.File("out");
    std::filesystem::create_directory(out_);
    peer_.EnableFfmpeg();
    ASSERT_TRUE(peer_.Start(dir_.File("peer.sock")));
  }
};

// A 2-second range that starts mid-GOP, decoded and encoded for real: one
// 320x240 JPEG per frame of the range, each closest to its own source frame.
TEST_P(ExtractDecodeTest, EveryFrameOfTheRangeBecomesItsOwnPicture) {
  const decode_case_t& c = GetParam();
  recording_plan_t desc;
  desc.video_codec = c.codec;
  const std::string stream = MediaDir() + "/" + c.stream;
  desc.video = ReadVideo(stream, c.codec);
  desc.start_wall_ms = kStart;
  const std::string source = WriteRecording(desc, dir_.Path(), "rec").front();

  const int64_t begin = Wc(35);
  // Frame 84 lies 49 * 40 = 1960 ms after the begin and is inside; frame 85 at 2000 ms misses the
  // end by 1 ms. That makes 50 frames.
  const int64_t end = begin + 1999;
  const run_result_t r = Extract(source, begin, end);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted 50 frame(s) in [" + std::to_string(begin) + ", " + std::to_string(end) + "]\n");
  ASSERT_EQ(FilesIn(out_), NamesOf(35, 84));

  // The frames from the key frame 25 on are decoded, 85 ends the reading.
  const auto decodes = Requests(REQUEST_DECODE);
  ASSERT_EQ(decodes.size(), 61u);
  // Decoding starts at the key frame, ten frames before the range, for each of the codecs.
  EXPECT_EQ(decodes.front().numbers.at("dts"), static_cast<uint64_t>(Wc(25)));
  EXPECT_EQ(Requests(REQUEST_CREATE_DEC).at(0).raw, c.create_dec);

  // Back to back the images make one MJPEG stream (names sort by time).
  Bytes all;
  // The set sorts names as text. This equals the order in time because the wall clocks here have
  // the same number of digits.
  for (const auto& name : FilesIn(out_)) {
    const Bytes jpeg = ReadFile(out_ + "/" + name);
    all.insert(all.end(), jpeg.begin(), jpeg.end());
  }
  const std::string mjpeg = dir_.File("all.mjpeg");
  WriteFile(mjpeg, all);
  // With -count_frames ffprobe decodes the stream and counts the frames it gets, so a broken image
  // shows up as a lower number.
  const run_result_t probe =
      RunProgram({"/usr/bin/ffprobe", "-v", "error", "-f", "mjpeg", "-count_frames", "-show_entries",
                  "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", mjpeg});
  EXPECT_EQ(probe.out, "mjpeg,320,240,50\n") << probe.err;

  const size_t plane = 320 * 240;
  // Decodes the whole source stream, not the range, so the index of a reference picture is the
  // frame number in the recording.
  const auto reference = LumaPlanes({"-i", stream}, plane);
  // Checks that index rule: each stored frame must give exactly one picture, or the comparison
  // below would be shifted.
  ASSERT_EQ(reference.size(), desc.video.size());
  const auto pictures = LumaPlanes({"-f", "mjpeg", "-i", mjpeg}, plane);
  ASSERT_EQ(pictures.size(), 50u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    // JPEG loses detail, so the images cannot equal their source exactly. Each one is compared
    // with all reference pictures and the nearest is taken; on a tie the lower index stays.
    size_t best = 0;
    double best_error = SquaredError(pictures[i], reference[0]);
    for (size_t k = 1; k < reference.size(); ++k) {
      const double e = SquaredError(pictures[i], reference[k]);
      if (e < best_error) {
        best = k;
        best_error = e;
      }
    }
    // Picture 0 must be nearest to frame 35, picture 49 to frame 84. A repeated, skipped or
    // shifted image fails here even when the file names and the count are right.
    EXPECT_EQ(best, 35 + i) << "picture " << i;
  }
  EXPECT_TRUE(peer_.Violations().empty()) << peer_.Violations()[0];
}

// The requests differ in the codec name and its length: "av1" is one letter shorter, so the size
// word is 0x0D = 4 + 1 + 4 + 3 + 1 = 13 instead of 14.
INSTANTIATE_TEST_SUITE_P(
    Codecs, ExtractDecodeTest,
    ::testing::Values(
        decode_case_t{"H264", kwel::media::CODEC_VIDEO_H264, "a.h264",
                      {0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x04, 'h', '2', '6', '4', 0x01}},
        decode_case_t{"H265", kwel::media::CODEC_VIDEO_H265, "a.h265",
                      {0x00, 0x00, 0x00, 0x0E, 0x01, 0x00, 0x00, 0x00, 0x04, 'h', '2', '6', '5', 0x01}},
        decode_case_t{"Av1", kwel::media::CODEC_VIDEO_AV1, "a.av1",
                      {0x00, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x03, 'a', 'v', '1', 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

struct class_case_t {
  const char* name;
  // False passes a null reader to the Extractor.
  bool reader;
  int64_t begin;
  int64_t end;
  int status;
};

class ExtractorClassTest : public ExtractTest, public ::testing::WithParamInterface<class_case_t> {};

// The tool refuses these ranges before an Extractor exists.
TEST_P(ExtractorClassTest, RefusesArgumentsWithoutConnecting) {
  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, std::vector<std::string>{*h264_}, 1, 0, -1, result);
  // The reader is opened in the NoReader row too, so the rows differ just in what the Extractor
  // receives.
  ASSERT_TRUE(reader);
  // Gets a raw pointer; the reader is declared earlier and therefore outlives the extractor.
  Extractor extractor(GetParam().reader ? reader.get() : nullptr, Uri(), GetParam().begin, GetParam().end, out_);
  EXPECT_EQ(extractor.Run(), GetParam().status);
  EXPECT_EQ(extractor.FilesWritten(), 0);
  // The peer is listening at this URI, so 0 shows that the arguments are checked before
  // connecting.
  EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
}

// Each row breaks one argument and leaves the others valid. The first uses a point range, which is
// allowed, and the last has an end just 1 ms too early.
INSTANTIATE_TEST_SUITE_P(Arguments, ExtractorClassTest,
                         ::testing::Values(class_case_t{"NoReader", false, kStart, kStart, 2},
                                           class_case_t{"NegativeBegin", true, -1, kStart, 2},
                                           class_case_t{"EndBeforeBegin", true, kStart, kStart - 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kwel::tzrexport::testing
