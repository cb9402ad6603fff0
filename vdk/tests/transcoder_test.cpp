// The segment transcoder against the project's transcoding test peer: what
// of a chunk file reaches the service (video key frames with a clock sync,
// of the transcoder's codec), the shared lock on the chunk, the failure
// values, and real timelapse GOPs through the FFmpeg peer.
#include "transcoder/transcoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kwel_avcodec/remote/remotingmessages.h"
#include "peer/transcodepeer.h"
#include "qvcommon/ipc_filelock.h"
#include "support/logcapture.h"
#include "support/recordingplan.h"
#include "support/tempdir.h"
#include "support/timelapsetesting.h"
#include "vdk/segment.h"

namespace qv::vdk {
namespace {

using kwel::avcodec::testpeer::peer_action_t;
using kwel::avcodec::testpeer::TranscodePeer;
namespace mt = kwel::mediaformats::testing;
namespace rm = kwel::avcodec;

// The recordings and the segments share this start in milliseconds, so expected GOP times can be
// written as offsets from it.
constexpr int64_t kStart = 1765850000000;

class TranscoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }

  // FFmpeg has to be enabled before the peer starts. With false, the tests look at the requests
  // the peer recorded; with true, they look at the GOPs that come back.
  void StartPeer(bool ffmpeg) {
    if (ffmpeg) peer_.EnableFfmpeg();
    ASSERT_TRUE(peer_.Start(dir_.File("peer.sock")));
  }

  // The codec argument is the source codec the transcoder is opened for; the one output is H.264
  // on LQ whatever the source. Both callbacks capture the fixture and write into its vectors, so a
  // transcoder made from these parameters must be gone before the fixture is. The tests meet this
  // by keeping the transcoder local to the test body.
  TranscoderOpenParams Params(kwel::media::codec_type_t codec = kwel::media::CODEC_VIDEO_H264) {
    TranscoderOpenParams params;
    params.uri = "unix://" + peer_.UnixPath();
    params.codecType = codec;
    params.codecName = codec == kwel::media::CODEC_VIDEO_H264 ? "h264" : "h265";
    params.clientType = 1;
    params.clientName = "AABBCCDDEEFF";
    stream_params_t stream;
    stream.dest_channel = qv::StreamChannel::LQ;
    stream.settings.encoder.codecName = "h264";
    stream.settings.encoder.gopSize = 1;
    stream.settings.rescaler.targetResolution.w = 160;
    stream.on_stream_opened = [this](uint64_t, uint64_t id) { stream_ids.push_back(id); };
    stream.on_gops_available = [this](uint64_t, uint64_t, bool flush, std::shared_ptr<gops_transcoded> g) {
      for (const auto& chunk : g->gops) {
        // A delivery can carry the GOP still in progress next to a finished one, and that GOP
        // comes again later once it is complete. Skipping it here keeps it from being counted
        // twice. On a flush it is taken as it stands, because nothing more will be added to it.
        if (!chunk->complete_gop_ && !flush) continue;
        gop_frames.push_back(chunk->frames_count_);
        gop_spans.emplace_back(chunk->start_ts_, chunk->end_ts_);
      }
    };
    params.streams.push_back(stream);
    return params;
  }

  // The segment claims two seconds from start, which matches a chunk of 50 frames at 25 fps. Tests
  // that feed several chunks must pass the start of each.
  std::shared_ptr<Segment> MakeSegment(const std::string& path, int64_t start = kStart) {
    qv::StreamInfo info("cam-1", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "s", "AABBCCDDEEFF");
    return std::make_shared<Segment>(info, path, 1, start, start + 2000, 0, 0, 1, nullptr, 1);
  }

  // Returns the first file written for the plan, which suffices for these short plans. at() throws
  // if none was written, so a broken setup does not go on with a bad path.
  std::string Chunk(const mt::recording_plan_t& plan, const std::string& name) {
    return mt::WriteRecording(plan, dir_.Path(), name).at(0);
  }

  // This is a running total over the life of the peer, not of one transcoder. A test that runs
  // several transcoders has to subtract the value it read before.
  size_t Decodes() {
    // A VERSION round trip marks the end of what was sent before it.
    return CountRequests(rm::REQUEST_DECODE);
  }
  size_t CountRequests(uint8_t code) {
    size_t n = 0;
    for (const auto& r : peer_.Requests()) n += r.code == code;
    return n;
  }

  // Members are destroyed in reverse order, so the peer goes while the directory holding its
  // socket is still there. Keep dir_ ahead of peer_.
  kwel::testsupport::TempDir dir_;
  TranscodePeer peer_;
  std::vector<uint64_t> stream_ids;
  std::vector<uint64_t> gop_frames;
  std::vector<std::pair<int64_t, int64_t>> gop_spans;
};

// Each case gets a new transcoder against the one shared peer, and the number of decode requests
// is taken as a difference around the case. A chunk with nothing suitable to send is a success
// with result 0; a key frame of another codec is an error.
TEST_F(TranscoderTest, OnlyVideoKeyFramesWithAClockSyncOfTheTranscodersCodecAreSent) {
  StartPeer(false);
  const auto h264 = timelapsetest::EncodeClip(dir_.Path(), "h264", 50, 25);
  const auto h265 = timelapsetest::EncodeClip(dir_.Path(), "h265", 2, 1);
  const auto audio_path = dir_.File("a.aac");
  const auto made = mt::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac", "-f", "adts",
                                    audio_path});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(h264.size(), 50u);

  mt::recording_plan_t two_keys;  // 2 s at 25 fps with a key frame each second
  two_keys.video = h264;
  two_keys.start_wall_ms = kStart;
  mt::recording_plan_t audio_only;
  audio_only.audio = mt::ReadAdts(audio_path);
  mt::recording_plan_t late_key;  // starts with P frames of the first second
  // Dropping the first 5 of 50 frames removes the key frame at 0 and leaves the one at 25. The 20
  // P frames before it must not be sent, so one decode is expected.
  late_key.video.assign(h264.begin() + 5, h264.end());
  mt::recording_plan_t no_clock = two_keys;
  // The same two key frames as in two_keys, but with no clock sync to place them in time. The case
  // expects no decode and still result 0.
  no_clock.clock_sync = false;
  mt::recording_plan_t other_codec;
  other_codec.video_codec = kwel::media::CODEC_VIDEO_H265;
  other_codec.video = h265;

  struct case_t {
    const char* name;
    const mt::recording_plan_t* plan;
    uint32_t result;
    size_t decodes;
  };
  // The columns are the name, the plan, the result of Transcode and the number of decode requests.
  // The name is also the name of the recording, so the cases must keep distinct names.
  const std::vector<case_t> cases = {
      {"two_keys", &two_keys, 0, 2},   {"audio_only", &audio_only, 0, 0}, {"late_key", &late_key, 0, 1},
      {"no_clock", &no_clock, 0, 0},   {"other_codec", &other_codec, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transcoder transcoder;
    ASSERT_EQ(transcoder.Init(Params(), "AABBCCDDEEFF-0-t"), 0);
    const size_t before = Decodes();
    TranscoderFeedParams no_feed;
    EXPECT_EQ(transcoder.Transcode(MakeSegment(Chunk(*c.plan, c.name)), no_feed), c.result);
    ASSERT_EQ(transcoder.Close(), 0);  // the flush is a round trip: everything before it arrived
    EXPECT_EQ(Decodes() - before, c.decodes);
  }
  // The H265 chunk was encoded with a key frame at each of its two frames, yet the failure and its
  // reason are logged once: the mismatch is reported per call, not per frame.
  EXPECT_EQ(test::CountCapturedLines("[AABBCCDDEEFF-0-t] Transcoder::Transcode FAILED!  transcoder_id="), 1u);
  EXPECT_EQ(test::CountCapturedLines(" video frame type VH265 but transcoder video type VH264 for file "), 1u);
  EXPECT_TRUE(peer_.Violations().empty());
}

// The first two calls come before Init, which shows that the checks of the segment and of its lock
// need no graph.
TEST_F(TranscoderTest, FailuresOfTheSegmentAndTheGraph) {
  StartPeer(false);
  Transcoder transcoder;
  TranscoderFeedParams no_feed;
  // Without a segment or its file: ~0.
  EXPECT_EQ(transcoder.Transcode(nullptr, no_feed), 0xFFFFFFFFu);
  EXPECT_EQ(test::CountCapturedLines("Transcoder::Transcode segment is null"), 1u);
  EXPECT_EQ(transcoder.Transcode(MakeSegment(dir_.File("missing.tzr")), no_feed), 0xFFFFFFFFu);
  EXPECT_EQ(test::CountCapturedLines(" Cant lock file " + dir_.File("missing.tzr") + " in "), 1u);

  ASSERT_EQ(transcoder.Init(Params(), "t"), 0);
  // The id is already here when Init returns, so the opening callback has run by then.
  ASSERT_EQ(stream_ids.size(), 1u);
  IOBuffer init, gif;
  gop_chunk_t gop;
  // A marker value that tells the two outcomes apart. An unknown stream id returns 9 and leaves
  // the chunk alone, while a known stream without frames returns 0 and resets the start to -1.
  gop.start_ts_ = 77;
  EXPECT_EQ(transcoder.GetPartialGop(stream_ids[0] + 100, init, gif, gop), 9);
  EXPECT_EQ(gop.start_ts_, 77);  // untouched
  EXPECT_EQ(transcoder.GetPartialGop(stream_ids[0], init, gif, gop), 0);
  EXPECT_EQ(gop.start_ts_, -1);

  // A graph whose flush fails: 21, and nothing is triggered.
  peer_action_t close;
  close.kind = peer_action_t::CLOSE;
  // The script must be in place before Flush sends its request, since it decides how the peer
  // answers that request.
  peer_.Script(rm::REQUEST_FLUSH, close);
  EXPECT_EQ(transcoder.Flush(), 21);
  EXPECT_TRUE(gop_frames.empty());
  // Closed, the transcoder has no graph: a key frame to feed fails with 6.
  transcoder.Close();
  mt::recording_plan_t plan;
  plan.video = timelapsetest::EncodeClip(dir_.Path(), "h264", 2, 1);
  EXPECT_EQ(transcoder.Transcode(MakeSegment(Chunk(plan, "nograph")), no_feed), 6u);
  EXPECT_EQ(test::CountCapturedLines(" Transcoder is null for file "), 1u);
}

// Two threads compete for one file: the test holds the exclusive lock while the reader sits in
// Transcode. The call has to wait and then succeed, rather than fail as it does for a missing
// file.
TEST_F(TranscoderTest, AChunkHeldExclusivelyIsReadOnceReleased) {
  StartPeer(false);
  mt::recording_plan_t plan;
  plan.video = timelapsetest::EncodeClip(dir_.Path(), "h264", 2, 1);
  const std::string path = Chunk(plan, "held");
  Transcoder transcoder;
  ASSERT_EQ(transcoder.Init(Params(), "t"), 0);
  // Held through a pointer so that the lock can be released in the middle of the test by
  // destroying its object.
  auto writer = std::make_unique<qv::IPCFileLock>(path, false);
  ASSERT_TRUE(writer->Lock());
  std::atomic<bool> done{false};
  // Starts at 1 so that the 0 expected below must come from Transcode. It can be a plain integer
  // because it is read after join(), whereas done is read while the thread runs and has to be
  // atomic.
  uint32_t result = 1;
  std::thread reading([&] {
    TranscoderFeedParams no_feed;
    result = transcoder.Transcode(MakeSegment(path), no_feed);
    done = true;
  });
  // While the lock is held nothing can finish, however long this waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(Decodes(), 0u);
  // The release must come before join(), or the reader would wait for the lock and the test for
  // the reader.
  writer.reset();
  reading.join();
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(transcoder.Close(), 0);
  EXPECT_EQ(Decodes(), 2u);
}

TEST_F(TranscoderTest, FfmpegPeerMakesTimelapseGopsOneFrameIn4900Ms) {
  StartPeer(true);
  // 12 s at 25 fps, a key frame each second, in 2-second chunks.
  const auto frames = timelapsetest::EncodeClip(dir_.Path(), "h264", 300, 25);
  ASSERT_EQ(frames.size(), 300u);
  const auto chunks =
      timelapsetest::WriteChunks(frames, kwel::media::CODEC_VIDEO_H264, 25, kStart, 50, dir_.Path(), "rec");
  ASSERT_EQ(chunks.size(), 6u);
  {
    Transcoder transcoder;
    ASSERT_EQ(transcoder.Init(Params(), "t"), 0);
    for (size_t i = 0; i < chunks.size(); ++i) {
      TranscoderFeedParams feed;
      // The feed start moves with the chunk, but the 4900 ms are counted from the last frame
      // taken, even if that was in an earlier chunk. Key frames lie at 0, 1, 2 s and so on: 0 is
      // taken, 4 s is too early, 5 s is taken, 9 s is 4000 ms later and refused, and 10 s is
      // taken. The last key frame, at 11 s, is too early again.
      feed.start = kStart + 2000 * static_cast<int64_t>(i);
      feed.step = -4900;
      ASSERT_EQ(transcoder.Transcode(MakeSegment(chunks[i], feed.start), feed), 0u) << i;
    }
  }  // closing flushes the GOP in progress
  // gopSize 1: every frame is its own GOP; frames at 0, 5 and 10 s.
  ASSERT_EQ(gop_spans.size(), 3u);
  EXPECT_EQ(gop_frames, (std::vector<uint64_t>{1, 1, 1}));
  EXPECT_EQ(gop_spans[0].first, kStart);
  EXPECT_EQ(gop_spans[1].first, kStart + 5000);
  EXPECT_EQ(gop_spans[2].first, kStart + 10000);
  EXPECT_TRUE(peer_.Violations().empty());
}

}  // namespace
}  // namespace qv::vdk
