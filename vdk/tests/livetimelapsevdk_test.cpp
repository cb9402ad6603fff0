// The LiveTimelapse stream end to end with the vdk program on the recorder
// fixture: the chunk feeder records camera A's HQ H.264, the transcoding
// test peer program makes its channel 2 timelapse with FFmpeg behind the
// recorder's transcoder URI, and a client follows that output over the
// recorder's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/livetimelapsetesting.h"
#include "support/recorderfixture.h"
#include "support/testdatabase.h"
#include "support/vdktestsupport.h"

namespace qv::vdk {
namespace {

using feeder::FedChunk;
using livetest::LiveClient;

class VdkLiveTimelapseTest : public vdktest::RecorderFixture {};

// A subscriber that joins once the timelapse has its first frame gets the
// GOP in progress first (complete_gop false), then each new frame (one per
// 5 s of recording); the messages play: records, fragments that decode
// after the initialisation segment, container records at the frames'
// times. The recorder's shutdown ends the stream CANCELLED.
TEST_F(VdkLiveTimelapseTest, ASubscriberFollowsTheCamerasTimelapseUntilTheRecorderStops) {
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

  std::vector<FedChunk> sent;
  sent.push_back(writer_->Next());
  ASSERT_TRUE(SendAsTaken(sent.back()).ok());
  // The first frame is out and nobody watches yet.
  ASSERT_TRUE(vdktest::WaitForFileText(Log(), "OnFramesAvailable No observers for transcoder_id=", kGuard)) << Tail();
  LiveClient client(address_, "A");
  ASSERT_TRUE(client.WaitForCount(1)) << Tail();
  for (int i = 1; i <= 10; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(SendAsTaken(sent.back()).ok()) << i;
  }
  ASSERT_TRUE(client.WaitForCount(3)) << Tail();
  const auto messages = client.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_FALSE(messages[0].complete_gop());
  const livetest::played_t played = livetest::Play(messages, dir_.Path());
  EXPECT_EQ(played.probe, "h264,320,3");
  const int64_t first = sent.front().start;
  EXPECT_EQ(played.times, (std::vector<int64_t>{first, first + 5000, first + 10000}));

  ExpectOrderlyStop(0);
  EXPECT_EQ(client.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(client.Messages().size(), 3u);
  peer->Signal(SIGTERM);
  EXPECT_EQ(peer->Wait(), 0);
}

}  // namespace
}  // namespace qv::vdk
