// The output stream of the timelapse transcoder: key-frame detection per
// codec, GOP cutting and delivery, the feed step and the frame filter, and
// the three forms of a GOP (container records read back by the reader,
// fragmented MP4 decoded by ffprobe, GIF bytes). Real encoded frames come
// from ffmpeg; crafted packets probe the bounds.
#include "transcoder/transcoderstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kwel_mediaformats/readerkwel.h"
#include "support/fmp4walk.h"
#include "support/livetimelapsetesting.h"
#include "support/logcapture.h"
#include "support/mediastreams.h"
#include "support/tempdir.h"
#include "support/timelapsetesting.h"
#include "support/tzrtestsupport.h"
#include "transcoder/transcoder.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {

// Hands out the stream's own chunks, not copies, so tests can compare pointers and see a chunk
// move between the active and the free list. at() turns a wrong index into a test failure instead
// of undefined behaviour.
class TranscoderStreamTestPeer {
 public:
  static size_t Active(const TranscoderStream& s) { return s.active_gops_.size(); }
  static size_t Free(const TranscoderStream& s) { return s.free_gops_.size(); }
  static std::shared_ptr<gop_chunk_t> ActiveAt(const TranscoderStream& s, size_t i) { return s.active_gops_.at(i); }
  static std::shared_ptr<gop_chunk_t> FreeAt(const TranscoderStream& s, size_t i) { return s.free_gops_.at(i); }
  static bool HasFmp4Writer(const TranscoderStream& s) { return s.fmp4_writer_ != nullptr; }
};

namespace {

using Peer = TranscoderStreamTestPeer;
using Bytes = std::vector<uint8_t>;
using kwel::media::dts_cts_t;
namespace mt = kwel::mediaformats::testing;

// A time in milliseconds with a composition offset of 0, so decoding and presentation time are the
// same.
dts_cts_t Ms(int64_t ms) { return dts_cts_t{{ms, 1000}, 0}; }

// Copies the unread bytes and leaves the buffer as it was, so one buffer can be compared several
// times.
Bytes BytesOf(const IOBuffer& buffer) {
  return Bytes(buffer.GetPointer(), buffer.GetPointer() + buffer.GetAvailableBytesCount());
}

// What the callbacks received, copied as the transcoding thread would.
struct delivery_t {
  bool flush = false;
  size_t chunks = 0;
  std::vector<bool> complete;
  std::vector<uint64_t> frames;
  std::vector<std::shared_ptr<gop_chunk_t>> gops;  // the stream's own chunks
  // Copies of what the chunks held at the call.
  std::vector<Bytes> tzr;
  std::vector<Bytes> fmp4;
  std::vector<std::pair<int64_t, int64_t>> spans;
  Bytes init;
};

class TranscoderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    // The setting is shared by the whole process, so TearDown puts it back to 0 for the tests that
    // follow.
    TraceConfig::GetInstance()->trace_transcoder = 1;
  }
  void TearDown() override { TraceConfig::GetInstance()->trace_transcoder = 0; }

  // The streams belong to transcoder id 7, which the tests then expect in ids and log lines.
  // Without callbacks the three functions stay empty. With them, the lambdas write into the
  // fixture, so the stream must not outlive it.
  std::shared_ptr<TranscoderStream> MakeStream(const std::string& codec, bool callbacks = true) {
    stream_params_t params;
    params.dest_channel = qv::StreamChannel::LQ;
    params.settings.encoder.codecName = codec;
    if (callbacks) {
      params.on_stream_opened = [this](uint64_t transcoder, uint64_t stream) { opened.emplace_back(transcoder, stream); };
      params.on_frames_available = [this](uint64_t, uint64_t, std::shared_ptr<gops_transcoded> g) {
        // This callback has no flush argument, so the flag in frames_calls is false and says
        // nothing.
        frames_calls.push_back(Describe(*g, false));
      };
      params.on_gops_available = [this](uint64_t, uint64_t, bool flush, std::shared_ptr<gops_transcoded> g) {
        gops_calls.push_back(Describe(*g, flush));
        last_init = BytesOf(g->fmp4_init);
        last_gif_header = BytesOf(g->gif_header);
      };
    }
    // Starts at -1, so the check below also proves that Create writes the result.
    int32_t err = -1;
    auto stream = TranscoderStream::Create(7, params, "cam-0-t", err);
    EXPECT_EQ(err, 0);
    return stream;
  }

  // The buffers are copied because a finished chunk goes back to the stream's free list after the
  // call and is filled again for a later GOP. The pointers are kept next to the copies to test
  // which chunk was delivered; what they point to may have changed since.
  static delivery_t Describe(const gops_transcoded& g, bool flush) {
    delivery_t d;
    d.flush = flush;
    d.chunks = g.gops.size();
    for (const auto& chunk : g.gops) {
      d.complete.push_back(chunk->complete_gop_);
      d.frames.push_back(chunk->frames_count_);
      d.gops.push_back(chunk);
      d.tzr.push_back(BytesOf(chunk->tzr_buffer_));
      d.fmp4.push_back(BytesOf(chunk->fmp4_buffer_));
      d.spans.emplace_back(chunk->start_ts_, chunk->end_ts_);
    }
    d.init = BytesOf(g.fmp4_init);
    return d;
  }

  // Encodes once per test: six frames with key frames at 0 and 3, thus two GOPs of three. The
  // vector is not changed afterwards, so the references the tests hold stay valid.
  const timelapsetest::Frames& H264() {
    if (h264_.empty()) h264_ = timelapsetest::EncodeClip(dir_.Path(), "h264", 6, 3);
    return h264_;
  }

  kwel::testsupport::TempDir dir_;
  std::vector<std::pair<uint64_t, uint64_t>> opened;
  std::vector<delivery_t> frames_calls;
  std::vector<delivery_t> gops_calls;
  Bytes last_init;
  Bytes last_gif_header;
  timelapsetest::Frames h264_;
};

TEST_F(TranscoderStreamTest, StreamIdsCountFromOneAndOpeningIsTold) {
  auto first = MakeStream("h264");
  auto second = MakeStream("h264");
  // The counter is shared by the streams of the process, so earlier tests may have moved it on.
  // The first id is therefore checked as a lower bound and the second relative to it.
  EXPECT_GE(first->StreamId(), 1u);
  EXPECT_EQ(second->StreamId(), first->StreamId() + 1);
  // Creating a stream tells nobody. Only the stream that is triggered reports, which is why one
  // entry is expected for two streams.
  second->TriggerOnStreamOpened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair(uint64_t{7}, second->StreamId()));
  EXPECT_EQ(second->ToString(), "transcoder id=7 stream id: " + std::to_string(second->StreamId()) + " gops: 0");
}

TEST_F(TranscoderStreamTest, H264FramesBeforeTheFirstKeyFrameAreDroppedAndTheSpsOpensTheGop) {
  const auto& f = H264();
  ASSERT_EQ(f.size(), 6u);
  ASSERT_TRUE(f[0].key && f[3].key && !f[1].key);
  auto stream = MakeStream("h264");
  // A P frame with no GOP to join is dropped and still returns 0, since a stream may well start
  // between key frames. The MP4 writer is not created for it.
  EXPECT_EQ(stream->SignalTranscodedFrame(f[1].data.data(), f[1].data.size(), 0, Ms(1000)), 0);
  EXPECT_EQ(test::CountCapturedLines(" current_gop_ == NULL"), 1u);
  EXPECT_FALSE(Peer::HasFmp4Writer(*stream));
  EXPECT_EQ(Peer::Active(*stream), 0u);

  // The first four bytes precede the NAL unit, so byte 4 is its header. The low five bits are the
  // type, and 7 is an SPS.
  EXPECT_EQ(f[0].data[4] & 0x1F, 7);  // the encoder leads key frames with the SPS
  ASSERT_EQ(stream->SignalTranscodedFrame(f[0].data.data(), f[0].data.size(), 0, Ms(2000)), 0);
  EXPECT_TRUE(Peer::HasFmp4Writer(*stream));
  ASSERT_EQ(Peer::Active(*stream), 1u);
  const auto gop = Peer::ActiveAt(*stream, 0);
  EXPECT_EQ(gop->start_ts_, 2000);
  EXPECT_EQ(gop->end_ts_, 2000);
  EXPECT_EQ(gop->frames_count_, 1u);
  // rfind with position 0 tests for a prefix; the rest of the codec string depends on the
  // encoder's profile and level.
  EXPECT_EQ(gop->fmp4Codec.rfind("avc1.", 0), 0u) << gop->fmp4Codec;
  // The container record is larger than the bare frame because it holds more than the payload.
  EXPECT_GT(gop->tzr_buffer_.GetAvailableBytesCount(), f[0].data.size());
  // The frame's fragment waits for the next frame, which gives its duration.
  EXPECT_EQ(gop->fmp4_buffer_.GetAvailableBytesCount(), 0u);
  ASSERT_EQ(stream->SignalTranscodedFrame(f[1].data.data(), f[1].data.size(), 0, Ms(7000)), 0);
  EXPECT_GT(gop->fmp4_buffer_.GetAvailableBytesCount(), f[0].data.size());
}

// Frames 0 to 2 form the first GOP, at 10000, 15000 and 20000, and frames 3 and 4 open the second.
// One trigger serves both callbacks: the frames callback gets what is new, and the GOP callback
// gets the chunks themselves.
TEST_F(TranscoderStreamTest, TwoKeyFramesAndATriggerDeliverTheCompleteGopAndKeepTheOpenOne) {
  const auto& f = H264();
  auto stream = MakeStream("h264");
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(10000 + 5000 * i)), 0) << i;
  }
  stream->TriggerGopsAndFramesAvailable(false);
  ASSERT_EQ(frames_calls.size(), 1u);
  EXPECT_EQ(frames_calls[0].chunks, 1u);
  EXPECT_EQ(frames_calls[0].frames, std::vector<uint64_t>{4});  // the fifth waits for its successor
  EXPECT_EQ(frames_calls[0].complete, std::vector<bool>{true});  // a key frame was added

  ASSERT_EQ(gops_calls.size(), 1u);
  EXPECT_FALSE(gops_calls[0].flush);
  // The finished GOP brings the open one along, but only the finished one leaves the active list.
  // The open chunk stays and goes on growing.
  EXPECT_EQ(gops_calls[0].complete, (std::vector<bool>{true, false}));
  EXPECT_EQ(gops_calls[0].frames, (std::vector<uint64_t>{3, 2}));
  EXPECT_FALSE(last_init.empty());
  ASSERT_EQ(Peer::Active(*stream), 1u);
  ASSERT_EQ(Peer::Free(*stream), 1u);
  EXPECT_EQ(Peer::ActiveAt(*stream, 0), gops_calls[0].gops[1]);
  EXPECT_EQ(Peer::FreeAt(*stream, 0), gops_calls[0].gops[0]);
  EXPECT_EQ(gops_calls[0].gops[0]->start_ts_, 10000);
  // The end is the time of the last frame in the GOP, 20000, not the start of the next GOP at
  // 25000.
  EXPECT_EQ(gops_calls[0].gops[0]->end_ts_, 20000);

  // A trigger with nothing new: no frames callback; the open GOP waits.
  stream->TriggerGopsAndFramesAvailable(false);
  EXPECT_EQ(frames_calls.size(), 1u);
  EXPECT_EQ(gops_calls.size(), 1u);
  EXPECT_EQ(test::CountCapturedLines(" no frames..."), 1u);

  // The next key frame reuses the evicted chunk.
  ASSERT_EQ(stream->SignalTranscodedFrame(f[3].data.data(), f[3].data.size(), 0, Ms(40000)), 0);
  EXPECT_EQ(Peer::Free(*stream), 0u);
  // The key frame completes the GOP at index 0 and opens a new one at index 1 in the chunk that
  // was on the free list. A frame count of 1 shows that the chunk was reset before its reuse.
  EXPECT_EQ(Peer::ActiveAt(*stream, 1), gops_calls[0].gops[0]);
  EXPECT_EQ(Peer::ActiveAt(*stream, 1)->frames_count_, 1u);
}

TEST_F(TranscoderStreamTest, AGopInProgressIsDeliveredOnlyWithFlush) {
  const auto& f = H264();
  auto stream = MakeStream("h264");
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(1000 + i)), 0);
  }
  // Two frames without a second key frame leave the GOP open, so there is no finished GOP to
  // deliver.
  stream->TriggerGopsAndFramesAvailable(false);
  EXPECT_TRUE(gops_calls.empty());
  stream->TriggerGopsAndFramesAvailable(true);
  ASSERT_EQ(gops_calls.size(), 1u);
  EXPECT_TRUE(gops_calls[0].flush);
  // A flush delivers the GOP but does not mark it complete. Receivers have to look at the flush
  // argument to know that nothing more will follow for it.
  EXPECT_EQ(gops_calls[0].complete, std::vector<bool>{false});
  EXPECT_EQ(Peer::Active(*stream), 0u);
  EXPECT_EQ(Peer::Free(*stream), 1u);
}

TEST_F(TranscoderStreamTest, WithoutCallbacksGopsAreDroppedAndNothingIsDelivered) {
  const auto& f = H264();
  auto stream = MakeStream("h264", false);
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(1000 + i)), 0);
  }
  stream->TriggerGopsAndFramesAvailable(false);
  // With nobody to deliver to, the finished GOP still moves to the free list. Otherwise the active
  // list would grow with each key frame.
  EXPECT_EQ(Peer::Active(*stream), 1u);
  EXPECT_EQ(Peer::Free(*stream), 1u);
  EXPECT_EQ(test::CountCapturedLines(" on_gops_available_ empty. Drop gops"), 1u);
}

TEST_F(TranscoderStreamTest, KeyFramesOfLengthPrefixedPacketsAreFoundAtByteFour) {
  struct key_case_t {
    std::string codec;
    Bytes packet;
    bool key;
  };
  // Each packet is a four-byte length of 2 and a two-byte NAL unit. H.265 keeps the type in the
  // six bits above the lowest one, hence the shift: 19 << 1 is read back as 19. H.264 keeps it in
  // the low five bits: 0x67 is 7, 0x65 is 5 and 0x41 is 1.
  const std::vector<key_case_t> cases = {
      {"h265", {0, 0, 0, 2, 19 << 1, 1}, true},  // IDR_W_RADL
      {"h265", {0, 0, 0, 2, 20 << 1, 1}, true},  // IDR_N_LP
      {"h265", {0, 0, 0, 2, 32 << 1, 1}, true},  // VPS
      {"h265", {0, 0, 0, 2, 21 << 1, 1}, false},  // CRA
      {"h265", {0, 0, 0, 2, 1 << 1, 1}, false},
      {"h264", {0, 0, 0, 2, 0x67, 0}, true},  // SPS
      {"h264", {0, 0, 0, 2, 0x65, 0}, false},  // IDR slice without SPS
      {"h264", {0, 0, 0, 2, 0x41, 0}, false},
      {"mjpeg", {0, 0, 0, 2, 0x67, 0}, false},  // other outputs never key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.packet[4]));
    // A new stream per case, so that an active GOP can only come from this packet.
    auto stream = MakeStream(c.codec);
    const int32_t r = stream->SignalTranscodedFrame(c.packet.data(), c.packet.size(), 0, Ms(1000));
    EXPECT_EQ(Peer::Active(*stream), c.key ? 1u : 0u);
    // A crafted key frame opens its GOP; its codec info cannot be built.
    if (c.key) EXPECT_NE(r, 0); else EXPECT_EQ(r, 0);
  }
  // Packets too short to hold a NAL header are not key frames, whatever
  // lies beyond them.
  for (const std::string codec : {"h264", "h265"}) {
    // Byte 4 exists from a size of 5 on, so the sizes 0 to 4 cover the packets without a NAL
    // header.
    for (uint32_t size = 0; size <= 4; ++size) {
      SCOPED_TRACE(codec + " size " + std::to_string(size));
      auto stream = MakeStream(codec);
      // The block is as long as the packet, so a read of byte 4 would leave it and a memory
      // checker would notice. Size 0 gets one byte, as there must be something to point to.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]());
      EXPECT_EQ(stream->SignalTranscodedFrame(exact.get(), size, 0, Ms(1000)), 0);
      EXPECT_EQ(Peer::Active(*stream), 0u);
    }
  }
}

TEST_F(TranscoderStreamTest, Av1KeyFramesComeFromTheParserAndGarbageFails) {
  const auto f = timelapsetest::EncodeClip(dir_.Path(), "av1", 4, 2, 160, 120);
  ASSERT_EQ(f.size(), 4u);
  ASSERT_TRUE(f[0].key && !f[1].key && f[2].key);
  auto stream = MakeStream("av1");
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(1000 * (i + 1))), 0) << i;
  }
  // Nothing was triggered, so the finished first GOP is still active beside the second, with two
  // frames each.
  ASSERT_EQ(Peer::Active(*stream), 2u);
  EXPECT_EQ(Peer::ActiveAt(*stream, 0)->frames_count_, 2u);
  EXPECT_EQ(Peer::ActiveAt(*stream, 0)->fmp4Codec.rfind("av01.", 0), 0u);

  // One byte is left where 127 are claimed, so parsing must stop at the end of the packet.
  const Bytes garbage = {0x12, 0x00, 0x0A, 0x7F, 0xFF};  // a sequence header OBU claiming 127 bytes
  EXPECT_EQ(stream->SignalTranscodedFrame(garbage.data(), garbage.size(), 0, Ms(9000)), 6);
  EXPECT_EQ(test::CountCapturedLines("TranscoderStream::SignalTranscodedFrame FAILED! transcoder_id_=7 stream_id=" + std::to_string(stream->StreamId()) + " isGif=0 dts=9000 data_size=5 fixedHeaderSize=0 Unable to parse AV1 codec OBU-s"), 1u);
  // The refused packet leaves both GOPs as they were.
  EXPECT_EQ(Peer::Active(*stream), 2u);
}

TEST_F(TranscoderStreamTest, GifStreamEndsItsAnimationAtTheFirstRefusedFrame) {
  auto stream = MakeStream("gif");
  EXPECT_TRUE(stream->IsGif());
  // These 13 bytes are passed as the fixed header size of the first packet. They are delivered
  // apart from the frames, as gif_header, so that receivers can put them in front of the frame
  // data themselves.
  const Bytes header = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  Bytes first = header;
  first.insert(first.end(), {0x2C, 1, 2, 3});
  const Bytes second = {0x2C, 4, 5};
  ASSERT_EQ(stream->SignalTranscodedFrame(first.data(), first.size(), header.size(), Ms(1000)), 0);
  // Later frames pass 0 as their header size, and the whole packet is appended.
  ASSERT_EQ(stream->SignalTranscodedFrame(second.data(), second.size(), 0, Ms(2000)), 0);
  ASSERT_EQ(Peer::Active(*stream), 1u);
  const auto gop = Peer::ActiveAt(*stream, 0);
  // The 17 bytes of the first packet less its 13-byte header leave 4, and the second adds 3. A GIF
  // stream writes no container records.
  EXPECT_EQ(BytesOf(gop->gif_buffer_), (Bytes{0x2C, 1, 2, 3, 0x2C, 4, 5}));
  EXPECT_EQ(gop->tzr_buffer_.GetAvailableBytesCount(), 0u);
  stream->TriggerGopsAndFramesAvailable(false);
  EXPECT_TRUE(gops_calls.empty());  // the animation goes on

  // The refusal itself ends the animation: ShouldTranscode marks the chunk complete although no
  // key frame came. The call therefore changes state and is more than a query. The next trigger
  // then delivers the chunk without a flush.
  EXPECT_FALSE(stream->ShouldTranscode(Ms(3000), nullptr));
  EXPECT_TRUE(gop->complete_gop_);
  stream->TriggerGopsAndFramesAvailable(false);
  ASSERT_EQ(gops_calls.size(), 1u);
  EXPECT_EQ(gops_calls[0].complete, std::vector<bool>{true});
  EXPECT_EQ(last_gif_header, header);

  // A header longer than its packet is refused.
  EXPECT_EQ(stream->SignalTranscodedFrame(second.data(), second.size(), 4, Ms(4000)), 6);
  EXPECT_EQ(test::CountCapturedLines(" fixedHeaderSize=4 fixedHeaderSize exceeds the frame size"), 1u);
  EXPECT_EQ(stream->SignalTranscodedFrame(second.data(), 0, 1, Ms(4000)), 6);
}

TEST_F(TranscoderStreamTest, FeedStepTakesOneFrameIn4900Ms) {
  auto stream = MakeStream("h264");
  TranscoderFeedParams feed;
  // A start other than -1 switches the stream to feed mode, where the step decides and not the
  // filter.
  feed.start = 1;
  feed.step = -4900;
  const int64_t t = 1765850000000;
  EXPECT_TRUE(stream->ShouldTranscode(Ms(t), &feed));
  // The distance is measured from the last frame taken, and refused frames do not move that point.
  // 3000 is too soon, 4900 just enough, and 9000 lies 4100 after the last one. With the offset of
  // 800 the same decoding time counts as 9800, again 4900 later, and is taken.
  EXPECT_FALSE(stream->ShouldTranscode(Ms(t + 3000), &feed));
  EXPECT_TRUE(stream->ShouldTranscode(Ms(t + 4900), &feed));
  EXPECT_FALSE(stream->ShouldTranscode(Ms(t + 9000), &feed));
  // The presentation time decides: a composition offset counts.
  EXPECT_TRUE(stream->ShouldTranscode(dts_cts_t{{t + 9000, 1000}, 800}, &feed));
  // A GIF output in feed mode takes frames too.
  auto gif = MakeStream("gif");
  EXPECT_TRUE(gif->ShouldTranscode(Ms(t), &feed));
}

TEST_F(TranscoderStreamTest, FilterDecidesOutsideFeedMode) {
  struct filter_case_t {
    const char* name;
    stream_filter_t filter;
    std::vector<int64_t> times;
    std::vector<bool> taken;
  };
  stream_filter_t interval;
  // Both ends belong to the interval: 1000 and 3000 are taken, 500 and 3001 are not.
  interval.intervalStart = 1000;
  interval.intervalEnd = 3000;
  stream_filter_t period;
  // Counted from the last frame taken, not on a fixed grid. After 1000 the next is 3000, as 2999
  // is one short, and then 5500 is 2500 later.
  period.period = 2000;
  stream_filter_t skip;
  skip.skip = 2;
  // The counter starts as if two frames had just been skipped, so frame 1 is taken. Then two are
  // skipped for each one taken, which gives 1, 4 and 7.
  skip.skipped = 2;  // the first candidate is taken
  const std::vector<filter_case_t> cases = {
      {"open", {}, {0, 1, 2}, {true, true, true}},
      {"interval", interval, {500, 1000, 3000, 3001}, {false, true, true, false}},
      {"period", period, {1000, 2000, 2999, 3000, 5500}, {true, false, false, true, true}},
      {"skip", skip, {1, 2, 3, 4, 5, 6, 7}, {true, false, false, true, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream_params_t params;
    params.settings.encoder.codecName = "h264";
    params.filter = c.filter;
    int32_t err = 0;
    // The filter keeps state from call to call, such as the last time taken and the number
    // skipped, so each case needs a stream of its own.
    auto stream = TranscoderStream::Create(1, params, "f", err);
    TranscoderFeedParams no_feed;  // start -1: not a feed
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(stream->ShouldTranscode(Ms(c.times[i]), &no_feed), c.taken[i]) << c.times[i];
    }
  }
}

// The GOP's record bytes are written to a file as they are and read by the ordinary reader. This
// proves that a delivered GOP is a valid recording without further wrapping.
TEST_F(TranscoderStreamTest, GopRecordsReadBackAsAPartitionWithTheGopTimes) {
  const auto& f = H264();
  auto stream = MakeStream("h264");
  const int64_t t0 = 1765850000000;
  // The fourth frame is a key frame. It is there to complete the GOP of the first three and is not
  // part of the file.
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(t0 + 4900 * i)), 0);
  }
  stream->TriggerGopsAndFramesAvailable(false);
  ASSERT_EQ(gops_calls.size(), 1u);
  const auto gop = gops_calls[0].gops[0];
  ASSERT_TRUE(gop->complete_gop_);
  const std::string path = dir_.Path() + "/gop.tzr";
  mt::WriteFile(path, BytesOf(gop->tzr_buffer_));

  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, result);
  ASSERT_TRUE(reader) << result;
  std::vector<int64_t> times;
  std::vector<bool> keys;
  // A null frame means either the end or an error, and result tells them apart, hence the check
  // for 0 after the loop.
  while (auto* frame = reader->ReadFrame(result)) {
    ASSERT_NE(frame->clockSync, nullptr);
    EXPECT_EQ(frame->codec, kwel::media::CODEC_VIDEO_H264);
    // The clock sync turns the record's own timestamp back into wall-clock milliseconds, which
    // must be the time the frame was signalled with.
    times.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
    keys.push_back(frame->keyFrame);
    // Must follow the push_back above, since the number of times read so far gives the index of
    // the current frame.
    EXPECT_EQ(mt::PayloadOf(*frame), f[times.size() - 1].data);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(times, (std::vector<int64_t>{t0, t0 + 4900, t0 + 9800}));
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false}));
  // One partition whose footer closes it, as a chunk file has.
  reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, result);
  ASSERT_TRUE(reader);
  ASSERT_NE(reader->ReadPartition(0, result), nullptr) << result;
  EXPECT_EQ(reader->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, 0);
}

TEST_F(TranscoderStreamTest, InitSegmentAndFragmentsDecodeWithEveryFrame) {
  const auto& f = H264();
  auto stream = MakeStream("h264");
  for (size_t i = 0; i < f.size(); ++i) {
    // Six frames make two GOPs of three. The flush below releases the last frame, which has no
    // successor to give its duration; without it the second GOP would lack a fragment.
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(1000 + 4900 * i)), 0);
  }
  stream->TriggerGopsAndFramesAvailable(true);
  ASSERT_EQ(gops_calls.size(), 1u);
  ASSERT_EQ(gops_calls[0].chunks, 2u);
  for (size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    // The init segment in front of the fragments of a single GOP must be a playable file. The
    // second GOP is decoded without the first, which shows that a viewer can start at any of the
    // two.
    Bytes file = last_init;
    // Reads the stream's own chunk rather than the copy. This works because no frame is signalled
    // after the delivery, so the chunk has not been reused.
    const Bytes fragments = BytesOf(gops_calls[0].gops[g]->fmp4_buffer_);
    file.insert(file.end(), fragments.begin(), fragments.end());
    const std::string path = dir_.Path() + "/gop" + std::to_string(g) + ".mp4";
    mt::WriteFile(path, file);
    const auto probe = mt::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0",
                                       path});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    // Width, height and the number of frames ffprobe actually decoded. A missing or broken
    // fragment would lower the count or leave a message in the error output.
    EXPECT_EQ(probe.out, "320,240,3\n");
  }
}

// The types of the top-level boxes of fragmented-MP4 bytes.
std::vector<std::string> TopLevelBoxes(const Bytes& mp4) {
  std::vector<std::string> types;
  for (const auto& box : mt::Boxes(mp4)) {
    // The path of a nested box includes its parents, so it equals the box's own type at the top
    // level alone.
    if (box.path == box.type) types.push_back(box.type);
  }
  return types;
}

// A frame goes out to live subscribers once the next one is known: only
// then does its fragment know how long the frame lasts, the distance to the
// next frame, whatever the spacing (a recording gap included), so that the
// fragments play back to back on the wall clock. Each delivery holds the
// same frame as container records and as its fragment. A flush hands out
// the frame held back.
TEST_F(TranscoderStreamTest, LiveFramesGoOutOnceTheNextFrameGivesTheirDuration) {
  const auto& f = H264();
  auto stream = MakeStream("h264");
  const int64_t t0 = 1765850000000;
  // The gaps are 5000, 5000, 6000, 4900 and 26100 ms, the last one standing for a hole in the
  // recording.
  const std::vector<int64_t> times = {t0, t0 + 5000, t0 + 10000, t0 + 16000, t0 + 20900, t0 + 47000};
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(stream->SignalTranscodedFrame(f[i].data.data(), f[i].data.size(), 0, Ms(times[i])), 0);
    stream->TriggerGopsAndFramesAvailable(false);
    EXPECT_EQ(frames_calls.size(), i);  // frame i waits for frame i + 1
  }
  stream->TriggerGopsAndFramesAvailable(true);
  EXPECT_EQ(frames_calls.size(), times.size());
  // The loop below indexes frames_calls by frame, so the test has to stop here if a delivery is
  // missing.
  ASSERT_GE(frames_calls.size(), times.size());

  // The init segment is taken once, from the first delivery, and the fragments of both GOPs follow
  // it. The one file therefore also checks that the second key frame needs no new init segment.
  Bytes mp4 = frames_calls[0].init;
  std::string fragments;
  Bytes tzr;
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    const delivery_t& d = frames_calls[i];
    ASSERT_EQ(d.chunks, 1u);
    EXPECT_EQ(d.frames, std::vector<uint64_t>{1});
    EXPECT_EQ(d.spans[0], std::make_pair(times[i], times[i]));
    // In a frames delivery the flag says that a key frame is among the frames, not that a GOP has
    // ended. It is true here for frames 0 and 3.
    EXPECT_EQ(d.complete, std::vector<bool>{f[i].key});
    EXPECT_EQ(TopLevelBoxes(d.fmp4[0]), (std::vector<std::string>{"moof", "mdat"}));
    mp4.insert(mp4.end(), d.fmp4[0].begin(), d.fmp4[0].end());
    fragments.append(d.fmp4[0].begin(), d.fmp4[0].end());
    tzr.insert(tzr.end(), d.tzr[0].begin(), d.tzr[0].end());
  }
  const std::string mp4_path = dir_.Path() + "/live.mp4";
  mt::WriteFile(mp4_path, mp4);
  const auto decoded = mt::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", mp4_path, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "");
  const auto samples = livetest::SampleTimes(fragments);
  ASSERT_EQ(samples.size(), times.size());
  // The fragments carry wall-clock time in units of 90 per millisecond, not time since the stream
  // began. A gap of 5000 ms is 450000 units.
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].decode, static_cast<uint64_t>(times[i] * 90)) << i;
  livetest::ExpectSamplesMeet(samples);

  const std::string tzr_path = dir_.Path() + "/live.tzr";
  // The record pieces of the deliveries are joined across both GOPs, so they must also read as one
  // continuous recording.
  mt::WriteFile(tzr_path, tzr);
  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, tzr_path.c_str(), 1, 0, -1, result);
  ASSERT_TRUE(reader) << result;
  std::vector<int64_t> read;
  while (auto* frame = reader->ReadFrame(result)) read.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
  EXPECT_EQ(read, times);
}

// The partial GOP holds what live subscribers have had of the GOP in
// progress: its frames but the last, which waits for its successor and
// reaches every subscriber with the next delivery.
TEST_F(TranscoderStreamTest, PartialGopIsACopyOfTheGopInProgressSoFarHandedOut) {
  const auto& f = H264();
  auto stream = MakeStream("h264");
  IOBuffer init, gif;
  gop_chunk_t out;
  // A stream without frames is no error: the call returns 0, and the caller has to ask IsEmpty.
  EXPECT_EQ(stream->GetPartialGop(init, gif, out), 0);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(test::CountCapturedLines(" No active GOPs"), 1u);

  // The key frame alone is held back: nothing of the GOP is out yet.
  ASSERT_EQ(stream->SignalTranscodedFrame(f[0].data.data(), f[0].data.size(), 0, Ms(1000)), 0);
  EXPECT_EQ(stream->GetPartialGop(init, gif, out), 0);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(test::CountCapturedLines(" complete_gop_=0 frames_count_=1 held=1"), 1u);

  ASSERT_EQ(stream->SignalTranscodedFrame(f[1].data.data(), f[1].data.size(), 0, Ms(1001)), 0);
  ASSERT_EQ(stream->SignalTranscodedFrame(f[2].data.data(), f[2].data.size(), 0, Ms(1002)), 0);
  stream->TriggerGopsAndFramesAvailable(false);
  ASSERT_EQ(frames_calls.size(), 1u);
  EXPECT_EQ(stream->GetPartialGop(init, gif, out), 0);
  const auto open = Peer::ActiveAt(*stream, 0);
  EXPECT_EQ(open->frames_count_, 3u);
  EXPECT_EQ(out.frames_count_, 2u);
  EXPECT_EQ(out.start_ts_, 1000);
  // The end is that of the last frame handed out, 1001. The frame at 1002 is in the stream's chunk
  // but is held back, so it counts neither here nor in the number of frames.
  EXPECT_EQ(out.end_ts_, 1001);
  EXPECT_FALSE(out.complete_gop_);
  // The GOP's records up to the held frame, and the fragments that are out:
  // together with the next delivery, the subscriber has every byte once.
  const Bytes records = BytesOf(open->tzr_buffer_);
  const Bytes handed = BytesOf(out.tzr_buffer_);
  ASSERT_LT(handed.size(), records.size());
  // The copy must be a plain prefix of the GOP's records, because the next delivery is appended to
  // it byte for byte.
  EXPECT_TRUE(std::equal(handed.begin(), handed.end(), records.begin()));
  EXPECT_EQ(BytesOf(out.fmp4_buffer_), BytesOf(open->fmp4_buffer_));
  EXPECT_EQ(BytesOf(out.fmp4_buffer_), frames_calls[0].fmp4[0]);
  EXPECT_GT(init.GetAvailableBytesCount(), 0u);
  EXPECT_EQ(out.fmp4Codec, open->fmp4Codec);
  stream->TriggerGopsAndFramesAvailable(true);
  ASSERT_EQ(frames_calls.size(), 2u);
  Bytes joined = handed;
  joined.insert(joined.end(), frames_calls[1].tzr[0].begin(), frames_calls[1].tzr[0].end());
  // What a late subscriber got, plus the delivery of the held frame, equals the whole GOP: nothing
  // is missing and nothing comes twice. The GOP is the first in gops_calls because the earlier
  // trigger had no finished one to deliver.
  EXPECT_EQ(joined, BytesOf(gops_calls.at(0).gops.at(0)->tzr_buffer_));

  // A later frame changes the stream's GOP, not the copy.
  ASSERT_EQ(stream->SignalTranscodedFrame(f[3].data.data(), f[3].data.size(), 0, Ms(1004)), 0);
  EXPECT_EQ(out.frames_count_, 2u);
  // Once complete there is no GOP in progress to hand out.
  stream->TriggerGopsAndFramesAvailable(true);
  EXPECT_EQ(stream->GetPartialGop(init, gif, out), 0);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(GopChunkTest, CopyResetAndText) {
  gop_chunk_t a;
  a.tzr_buffer_.ReadFromBytes("abcd", 4);
  a.tzr_buffer_.Ignore(1);  // only unread bytes are copied
  a.fmp4_buffer_.ReadFromBytes("xy", 2);
  a.fmp4Codec = "avc1.4d401f";
  a.start_ts_ = 5;
  a.end_ts_ = 9;
  a.frames_count_ = 3;
  a.complete_gop_ = true;
  gop_chunk_t b;
  EXPECT_TRUE(b.CopyFrom(a));
  // Four bytes less the one ignored make 3 for TZR. The copy takes over the times, the count, the
  // codec string and the complete flag along with the data.
  EXPECT_EQ(b.ToString(), "[5-9]; 3 frames; TZR=3 GIF=0 FMP4=2 bytes; complete [avc1.4d401f]");
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  // The reset times are -1, which is why the text has a double minus between them.
  EXPECT_EQ(b.ToString(), "[-1--1]; 0 frames; TZR=0 GIF=0 FMP4=0 bytes; incomplete []");
  // The copy owns its bytes, so resetting it leaves the source intact.
  EXPECT_FALSE(a.IsEmpty());
}

}  // namespace
}  // namespace qv::vdk
