// The LiveTimelapse stream end to end with the vdk program on the recorder
// fixture: the chunk feeder records camera A's HQ H.264, the transcoding
// test peer program makes its channel 2 timelapse with FFmpeg behind the
// recorder's transcoder URI, and clients follow that output over the
// recorder's socket, as a web viewer would play it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/livetimelapsetesting.h"
#include "support/mseplayback.h"
#include "support/recorderfixture.h"
#include "support/testdatabase.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using feeder::FedChunk;
using livetest::LiveClient;

class VdkLiveTimelapseTest : public vdktest::RecorderFixture {
 protected:
  // Records the next chunks up to index last (0 the first).
  void SendUpTo(size_t last) {
    while (sent_.size() <= last) {
      sent_.push_back(writer_->Next());
      ASSERT_TRUE(SendAsTaken(sent_.back()).ok()) << sent_.size() - 1;
    }
  }
  // The transcoding thread has attached count subscriptions of camera A.
  bool Subscribed(size_t count) {
    return vdktest::Eventually(
        [&] { return CountInLogs("DoLiveTimelapseSubscribe camera_id=A stream id=") >= count; }, kGuard);
  }

  std::vector<FedChunk> sent_;
};

struct viewer_t {
  const char* name;
  LiveClient* client;
  std::vector<int> frames;  // which timelapse frames (0 the first) the messages carry
  std::vector<bool> complete;
};

// The timelapse takes a frame per 5 s of recording, two frames a GOP. A
// frame is sent once the next one is known, so that its fragment can say
// how long it lasts: the fragments of a stream then meet back to back, and
// the stream plays in one piece from its first key frame on. Three viewers:
// A joins before the first frame is out, B between GOPs (its first message
// is a complete_gop one), C in the middle of a GOP (it first gets that GOP
// so far, complete_gop false). The recorder's shutdown ends every stream
// CANCELLED.
TEST_F(VdkLiveTimelapseTest, ViewersJoiningAtTheStartAndMidStreamPlayTheTimelapseBackToBack) {
  std::string why;
  auto peer = StartFfmpegPeer(why);
  ASSERT_NE(peer, nullptr) << why;
  std::ofstream(dir_.File("vdk.json"), std::ios::trunc)
      << R"({"transcoder": {"h264": {"0": [{"channel": 2, "codec": "h264", "bitrate": 200000, "gopSize": 2,
        "rcLookAhead": 0, "profile": "main", "preset": "ultrafast", "level": "3.1", "tuning": "zerolatency",
        "idrFrequency": 2, "width": 320, "algorithm": "bicubic"}]}}})";
  qv::test::AdminQuery("UPDATE nvrs SET \"timelapseEnabled\" = true", scratch_->Name());
  Start(scratch_->ConnString());
  ASSERT_TRUE(Operational()) << Tail();

  SendUpTo(0);  // frame 0
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), " found. Set stream_id=", kGuard)) << Tail();
  LiveClient a(address_, "A");
  ASSERT_TRUE(Subscribed(1)) << Tail();
  SendUpTo(10);  // frames 1 and 2
  ASSERT_TRUE(a.WaitForCount(2)) << Tail();
  LiveClient b(address_, "A");
  ASSERT_TRUE(Subscribed(2)) << Tail();
  SendUpTo(15);  // frame 3
  ASSERT_TRUE(a.WaitForCount(3)) << Tail();
  LiveClient c(address_, "A");
  ASSERT_TRUE(c.WaitForCount(1)) << Tail();
  SendUpTo(30);  // frames 4 to 6; frame 6 waits for its successor
  ASSERT_TRUE(a.WaitForCount(6)) << Tail();
  ASSERT_TRUE(b.WaitForCount(4)) << Tail();
  ASSERT_TRUE(c.WaitForCount(4)) << Tail();

  const std::vector<viewer_t> viewers = {
      {"A", &a, {0, 1, 2, 3, 4, 5}, {true, false, true, false, true, false}},
      {"B", &b, {2, 3, 4, 5}, {true, false, true, false}},
      {"C", &c, {2, 3, 4, 5}, {false, false, true, false}},
  };
  const int64_t first = sent_.front().start;
  std::vector<msetest::mse_stream_t> streams;
  for (const auto& v : viewers) {
    SCOPED_TRACE(v.name);
    const auto messages = v.client->Messages();
    std::vector<bool> complete;
    for (const auto& message : messages) complete.push_back(message.complete_gop());
    EXPECT_EQ(complete, v.complete);
    std::vector<int64_t> times;
    for (int frame : v.frames) times.push_back(first + 5000 * frame);
    const std::string dir = dir_.File(std::string("viewer-") + v.name);
    ::mkdir(dir.c_str(), 0700);
    const livetest::played_t played = livetest::Play(messages, dir);
    EXPECT_EQ(played.probe, "h264,320," + std::to_string(v.frames.size()));
    EXPECT_EQ(played.times, times);
    // The fragments keep the wall clock (90 kHz) as their decode times; the
    // last one lasts until the frame that is still held back.
    ASSERT_EQ(played.samples.size(), v.frames.size());
    EXPECT_EQ(played.samples.front().decode, static_cast<uint64_t>(times.front() * 90));
    EXPECT_EQ(played.samples.back().duration, 450000u);
    streams.push_back(livetest::MseStream(messages));
  }

  ExpectOrderlyStop(0);
  for (const auto& v : viewers) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.client->WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(v.client->Messages().size(), v.frames.size());
  }
  peer->Signal(SIGTERM);
  EXPECT_EQ(peer->Wait(), 0);

  const std::string chromium = msetest::FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "no chromium (KWEL_TEST_CHROMIUM or PATH): the streams were checked box by box and decoded "
                    "with ffmpeg, but not played in a browser through Media Source Extensions";
  }
  const std::string dir = dir_.File("browser");
  ::mkdir(dir.c_str(), 0700);
  const auto played = msetest::PlayThroughMse(chromium, streams, dir);
  ASSERT_EQ(played.size(), viewers.size());
  for (size_t i = 0; i < viewers.size(); ++i) {
    const viewer_t& v = viewers[i];
    SCOPED_TRACE(v.name);
    EXPECT_EQ(played[i].error, "");
    // One range from the first frame to the end of the last one, which
    // lasts until the frame after it.
    ASSERT_EQ(played[i].buffered.size(), 1u);
    EXPECT_NEAR(played[i].buffered[0].first, (first + 5000 * v.frames.front()) / 1000.0, 0.001);
    EXPECT_NEAR(played[i].buffered[0].second, (first + 5000 * (v.frames.back() + 1)) / 1000.0, 0.001);
    EXPECT_TRUE(played[i].ended);
    EXPECT_NEAR(played[i].position, played[i].buffered[0].second, 0.001);
    EXPECT_EQ(played[i].frames, static_cast<int>(v.frames.size()));
  }
}

}  // namespace
}  // namespace qv::vdk
