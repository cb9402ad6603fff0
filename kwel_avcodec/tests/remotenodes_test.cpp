// The remote decoder, rescaler and encoder nodes against the scripted test
// peer: requests on the wire, timestamps re-attached to outputs, counters,
// refusals and failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_avcodec/decoder.h"
#include "kwel_avcodec/encoder.h"
#include "kwel_avcodec/rescaler.h"
#include "kwel_avcodec/timestampqueue.h"
#include "remote/remotedecoder.h"
#include "remote/remoteencoder.h"
#include "remote/remoterescaler.h"
#include "support/peerfixture.h"

namespace kwel::avcodec::testing {
namespace {

using namespace kwel::errors;
using internal::remote::RemoteDecoder;
using internal::remote::RemoteEncoder;
using internal::remote::RemoteRescaler;
using kwel::media::dts_cts_t;
using testpeer::MakeFrameReply;
using testpeer::MakeNodeIdReply;
using testpeer::MakeReply;
using testpeer::peer_action_t;

// Keeps what the nodes hand on; a test may make the next calls fail.
class Recorder : public DecoderObserver, public RescalerObserver, public EncoderObserver {
 public:
  // Returns result, not what onDecoded gave: a failing rescale or encode inside the callback is
  // kept in onDecodedResult for the test, and the decoder still sees its observer succeed.
  int SignalDecodedFrame(Frame* frame) override {
    decoded.push_back(frame->timestamp);
    // The decoder reuses its frame object: work on a picture happens here.
    if (onDecoded) onDecodedResult = onDecoded(frame);
    return result;
  }
  int SignalRescaledFrame(Frame* frame) override {
    // The pointer is kept to check which frame object was handed on, and the time is copied beside
    // it. The pointer must not be used after the node that owns the frame is destroyed.
    rescaled.push_back(frame);
    rescaledTimes.push_back(frame->timestamp);
    return result;
  }
  int SignalEncodedFrame(uint16_t, uint16_t, const void* data, uint32_t dataSize, uint32_t,
                         const dts_cts_t* ts) override {
    // ts is dereferenced without a check, so an encoder node has to pass a time with each packet.
    EXPECT_NE(data, nullptr);
    packets.push_back(*ts);
    sizes.push_back(dataSize);
    return encoderResult;
  }

  std::vector<dts_cts_t> decoded;
  // Empty except while OnPicture runs, so plain Decode and Flush calls only record timestamps.
  std::function<int(Frame*)> onDecoded;
  int onDecodedResult = 0;
  std::vector<Frame*> rescaled;
  std::vector<dts_cts_t> rescaledTimes;
  std::vector<dts_cts_t> packets;
  std::vector<uint32_t> sizes;
  // Answer to both decoded and rescaled frames; encoded packets have encoderResult, so a test can
  // fail the encoder alone.
  int result = 0;
  int encoderResult = 0;
};

class RemoteNodesTest : public PeerTest {
 protected:
  // The base set-up must run first, then Connect; the Make functions below hand session_ to the
  // nodes and need it in place.
  void SetUp() override {
    PeerTest::SetUp();
    Connect();
  }

  std::unique_ptr<Decoder> MakeDecoder() {
    decoder_settings_t settings;
    settings.codecName = "h264";
    settings.decoderFlag = 1;
    settings.remoteSession = session_.get();
    // Starts at -1 so that the check for 0 also proves the factory wrote the error code on
    // success.
    int err = -1;
    auto decoder = Decoder::Create(settings, &recorder_, &err);
    EXPECT_EQ(err, 0);
    return decoder;
  }

  std::unique_ptr<Rescaler> MakeRescaler(rescaler_settings_t settings) {
    // settings is a by-value copy, so filling in the session leaves the caller's settings as they
    // were.
    settings.remoteSession = session_.get();
    int err = -1;
    auto rescaler = Rescaler::Create(settings, &recorder_, &err);
    EXPECT_EQ(err, 0);
    return rescaler;
  }

  std::unique_ptr<Encoder> MakeEncoder(encoder_settings_t settings = {}) {
    settings.remoteSession = session_.get();
    int err = -1;
    auto encoder = Encoder::Create(settings, &recorder_, &err);
    EXPECT_EQ(err, 0);
    return encoder;
  }

  // Runs work on the picture the scripted peer decodes from one frame
  // stamped ts, inside the decoder's callback; work's result.
  int OnPicture(Decoder& decoder, const dts_cts_t& ts, std::function<int(Frame*)> work, bool sessionLost = false) {
    // One byte is enough input: the scripted decoder answers each input with a frame whatever it
    // holds.
    const uint8_t byte = 0x65;
    recorder_.onDecoded = std::move(work);
    // Stays -1 if no picture arrives, so a test expecting 0 or a particular error fails when work
    // never ran.
    recorder_.onDecodedResult = -1;
    // work runs inside this call. After the callback the decoder asks for the next picture, so if
    // work lost the connection the Decode itself ends with AVCODEC_ERR_SESSION_CLOSED; otherwise
    // it must return 0.
    EXPECT_EQ(decoder.Decode(&byte, 1, &ts), sessionLost ? AVCODEC_ERR_SESSION_CLOSED : 0);
    // work often captures locals of the calling test by reference, so it must not stay behind for
    // a later picture.
    recorder_.onDecoded = nullptr;
    return recorder_.onDecodedResult;
  }

  // The nodes are given a pointer to this member. Tests hold their nodes in local variables, which
  // are destroyed before the fixture and its recorder.
  Recorder recorder_;
};

TEST(TimestampQueueTest, FirstInFirstOutAcrossManyWraps) {
  TimestampQueue queue;
  EXPECT_EQ(queue.Pop(), nullptr);
  for (int64_t i = 0; i < 256; ++i) ASSERT_EQ(queue.Push(Timestamp(i)), 0);
  // The refused 999 must leave no trace: if it had been stored, the order check below would meet
  // it after 255.
  EXPECT_EQ(queue.Push(Timestamp(999)), AVCODEC_ERR_TS_QUEUE_FULL);
  int64_t next = 0;
  // Each round takes one entry and adds one, so the queue is full again after each of the 1744
  // rounds. At the end next is 1744 and the queue holds 1744 to 1999.
  for (int64_t i = 256; i < 2000; ++i) {
    // Pop gives a pointer, not a copy, so the value is read before the next Push.
    const dts_cts_t* ts = queue.Pop();
    ASSERT_NE(ts, nullptr);
    ASSERT_EQ(ts->dts.value, next++);
    ASSERT_EQ(queue.Push(Timestamp(i)), 0);
  }
  EXPECT_EQ(queue.Size(), 256u);
  EXPECT_LT(queue.WriteCount(), 600u);  // counters are brought back, not left to grow
  EXPECT_TRUE(queue.DropNewest());
  EXPECT_EQ(queue.Size(), 255u);
  while (const dts_cts_t* ts = queue.Pop()) EXPECT_EQ(ts->dts.value, next++);
  EXPECT_EQ(next, 1999);  // the dropped newest entry (1999) never comes out
  EXPECT_FALSE(queue.DropNewest());
}

// Each refusal is reached with the other settings valid or with two faults at once, which fixes
// the order of the checks: a null observer and an unsupported engine are both reported ahead of a
// missing session.
TEST_F(RemoteNodesTest, FactoriesRefuseMissingObserverEngineAndSession) {
  int err = 0;
  decoder_settings_t decoder;
  decoder.remoteSession = session_.get();
  EXPECT_EQ(Decoder::Create(decoder, nullptr, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NULL_OBSERVER);
  decoder.engine = 1;
  EXPECT_EQ(Decoder::Create(decoder, &recorder_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_UNSUPPORTED_ENGINE);
  decoder.engine = ENCDEC_ENGINE_DEFAULT;
  decoder.remoteSession = nullptr;
  EXPECT_EQ(Decoder::Create(decoder, &recorder_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NO_SESSION);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::Init FAILED! Remote session not provided"));

  rescaler_settings_t rescaler;
  EXPECT_EQ(Rescaler::Create(rescaler, &recorder_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NO_SESSION);
  // The session is still missing here, yet the engine error is the one reported.
  rescaler.engine = 7;
  EXPECT_EQ(Rescaler::Create(rescaler, &recorder_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_UNSUPPORTED_ENGINE);
  encoder_settings_t encoder;
  EXPECT_EQ(Encoder::Create(encoder, nullptr, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NULL_OBSERVER);
  EXPECT_EQ(Encoder::Create(encoder, &recorder_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NO_SESSION);

  // Default engine makes a remote node, which keeps engine 3.
  auto made = MakeDecoder();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetSettings().engine, ENCDEC_ENGINE_REMOTE);
  EXPECT_EQ(made->SetExtraData(nullptr, 0), AVCODEC_ERR_NOT_SUPPORTED);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_CREATE_DEC), 1u);  // only the working decoder was made
}

// Each Decode sends the frame and then asks for pictures until the peer answers 0x87, which means
// none is ready. One scripted 0x87 per Decode therefore keeps all 256 pictures in the peer and
// their 256 times in the queue.
TEST_F(RemoteNodesTest, DecoderQueueFullRefusesWithoutSendingAndRecovers) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  // The service keeps every picture: 256 timestamps wait.
  for (int i = 0; i < 256; ++i) peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  const uint8_t byte = 0x65;
  int64_t dts = 0;
  for (int i = 0; i < 256; ++i, dts += 3600) {
    const dts_cts_t ts = Timestamp(dts);
    ASSERT_EQ(decoder->Decode(&byte, 1, &ts), 0);
  }
  // 999999 is not a multiple of 3600, so it would break the sequence check at the end if the
  // refused frame's time had been queued.
  const dts_cts_t refused = Timestamp(999999);
  EXPECT_EQ(decoder->Decode(&byte, 1, &refused), AVCODEC_ERR_TS_QUEUE_FULL);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::Decode FAILED! Failed to insert timestamp into the queue: dtsCts="));
  // The peer records requests on its own thread, so its counts are read after a Sync.
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 256u);
  EXPECT_EQ(decoder->GetInputStats()._framesCount, 256u);

  // The pictures come back, each with its own time; from here the peer
  // hands every picture back at once, and the counters run far past 512
  // pushes.
  ASSERT_EQ(decoder->Flush(), 0);
  ASSERT_EQ(recorder_.decoded.size(), 256u);
  // dts carries on from 256 * 3600 = 921600, so the 656 recorded times form one unbroken series, i
  // * 3600, across the refusal and the flush.
  for (int i = 0; i < 400; ++i, dts += 3600) {
    const dts_cts_t ts = Timestamp(dts);
    ASSERT_EQ(decoder->Decode(&byte, 1, &ts), 0) << i;
  }
  ASSERT_EQ(recorder_.decoded.size(), 656u);
  for (size_t i = 0; i < recorder_.decoded.size(); ++i) {
    ASSERT_EQ(recorder_.decoded[i].dts.value, static_cast<int64_t>(i) * 3600) << i;
    ASSERT_EQ(recorder_.decoded[i].dts.clockRate, 90000u);
  }
  EXPECT_EQ(decoder->GetInputStats()._framesCount, 656u);
  EXPECT_EQ(decoder->GetInputStats()._bytesCount, 656u);
  EXPECT_EQ(decoder->GetOutputStats()._framesCount, 656u);
  // A 320x240 picture counts as 320 * 240 * 3 / 2 = 115200 bytes, the size its header announces,
  // though the scripted peer sends no picture data.
  EXPECT_EQ(decoder->GetOutputStats()._bytesCount, 656u * 320 * 240 * 3 / 2);
}

// Scripted answers are used up in order, one per GET_FRAME, so this test decides exactly which
// request gets a picture and which gets the empty 0x87.
TEST_F(RemoteNodesTest, DecoderFullQueueTakesOneFrameAgainAfterOnePictureReturns) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  for (int i = 0; i < 256; ++i) peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  const uint8_t byte = 0x65;
  for (int i = 0; i < 256; ++i) {
    const dts_cts_t ts = Timestamp(i);
    ASSERT_EQ(decoder->Decode(&byte, 1, &ts), 0);
  }
  // Exactly one picture comes back.
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeFrameReply(900, 320, 240, 0, 115200, {}));
  // Ends the drain after one picture. Without it the flush would go on to collect the 256 pictures
  // the peer still holds and empty the queue.
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  ASSERT_EQ(decoder->Flush(), 0);
  ASSERT_EQ(recorder_.decoded.size(), 1u);
  // The returned picture takes the oldest waiting time, 0, whatever its frame id.
  EXPECT_EQ(recorder_.decoded[0].dts.value, 0);
  // Keeps the drain inside the next Decode from fetching a picture, so that one accepted frame
  // fills the queue again: 255 + 1 = 256.
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  const dts_cts_t next = Timestamp(256);
  EXPECT_EQ(decoder->Decode(&byte, 1, &next), 0);
  const dts_cts_t refused = Timestamp(257);
  EXPECT_EQ(decoder->Decode(&byte, 1, &refused), AVCODEC_ERR_TS_QUEUE_FULL);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 257u);
  EXPECT_EQ(static_cast<RemoteDecoder*>(decoder.get())->Timestamps().Size(), 256u);
}

// Nothing was decoded, so no time is waiting when the scripted picture arrives. The output
// counters are raised before the time is looked up, which is why the refused picture still shows
// as one frame of 115200 bytes.
TEST_F(RemoteNodesTest, DecoderFrameWithoutTimestampIsCountedAndRefused) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeFrameReply(77, 320, 240, 0, 115200, {}));
  EXPECT_EQ(decoder->Flush(), AVCODEC_ERR_TS_QUEUE_EMPTY);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::ProcessDecodedFrames FAILED! Failed to get timestamp from the queue"));
  EXPECT_TRUE(Logged("<-# RemoteDecoder::Flush FAILED! ProcessDecodedFrames failed for flush: err="));
  EXPECT_TRUE(recorder_.decoded.empty());
  EXPECT_EQ(decoder->GetOutputStats()._framesCount, 1u);
  EXPECT_EQ(decoder->GetOutputStats()._bytesCount, 115200u);
}

// No data and size 0 is a flush only when the timestamp is absent or invalid, meaning clock rate 0
// or a negative dts. With a valid timestamp, or with just one of data and size missing, the call
// is an error and sends nothing.
TEST_F(RemoteNodesTest, DecoderEmptyInputsFlushOrFail) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  const dts_cts_t noRate = Timestamp(100, 0);
  const dts_cts_t noDts = Timestamp(-1, 90000);
  const dts_cts_t valid = Timestamp(100);
  const uint8_t byte = 1;
  EXPECT_EQ(decoder->Decode(nullptr, 0, &noRate), 0);
  EXPECT_EQ(decoder->Decode(nullptr, 0, &noDts), 0);
  EXPECT_EQ(decoder->Decode(nullptr, 0, nullptr), 0);
  EXPECT_EQ(decoder->Decode(nullptr, 0, &valid), AVCODEC_ERR_INVALID_FRAME);
  EXPECT_EQ(decoder->Decode(&byte, 0, &valid), AVCODEC_ERR_INVALID_FRAME);
  EXPECT_EQ(decoder->Decode(nullptr, 5, &noRate), AVCODEC_ERR_INVALID_FRAME);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::Decode FAILED! Invalid frame provided: dtsCts="));
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_FLUSH), 3u);
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 0u);
  EXPECT_EQ(decoder->GetInputStats()._framesCount, 0u);
}

TEST_F(RemoteNodesTest, DecoderSizeLimitIsTenMebibytes) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  // One byte above the limit of 10 * 1024 * 1024 = 10485760. The same buffer less its last byte is
  // then accepted, so the limit itself is still allowed.
  std::vector<uint8_t> frame(10485761, 0x41);
  const dts_cts_t ts = Timestamp(0);
  kwel::testsupport::ClearCapturedLog();
  EXPECT_EQ(decoder->Decode(frame.data(), frame.size(), &ts), AVCODEC_ERR_INVALID_FRAME);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::Decode dtsCts=", kwel::abstraction::LOG_LEVEL_WARNING));
  EXPECT_TRUE(Logged(", size=10485761 is larger than the threshold (10485760)", kwel::abstraction::LOG_LEVEL_WARNING));
  ASSERT_EQ(decoder->Decode(frame.data(), frame.size() - 1, &ts), 0);
  Sync();
  const auto decodes = Requests(REQUEST_DECODE);
  ASSERT_EQ(decodes.size(), 1u);
  // The decoded field is measured, not raw, because the peer keeps only the first
  // kMaxRecordedBytes (1 MiB) of a request's raw bytes.
  EXPECT_EQ(decodes[0].strings.at("frame").size(), 10485760u);
  EXPECT_EQ(recorder_.decoded.size(), 1u);
}

// The two failures are treated differently. A time stays queued once its frame has been sent, even
// if fetching the picture fails, but it is removed when the frame could not be sent. Otherwise the
// times of later pictures would shift by one.
TEST_F(RemoteNodesTest, DecoderFailedSendTakesItsTimestampBack) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  auto* remote = static_cast<RemoteDecoder*>(decoder.get());
  // The peer ends the connection on the next GET_FRAME: the session closes,
  // and the next decode cannot be sent.
  peer_.Script(REQUEST_GET_FRAME, Action(peer_action_t::CLOSE));
  const uint8_t byte = 1;
  const dts_cts_t first = Timestamp(0);
  EXPECT_NE(decoder->Decode(&byte, 1, &first), 0);
  EXPECT_EQ(remote->Timestamps().Size(), 1u);  // sent; its picture may still come
  const dts_cts_t second = Timestamp(3600);
  EXPECT_EQ(decoder->Decode(&byte, 1, &second), AVCODEC_ERR_SESSION_CLOSED);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::Decode FAILED! Remote session decode failed for frame: dtsCts="));
  EXPECT_EQ(remote->Timestamps().Size(), 1u);  // the unsent frame's entry is gone
}

TEST_F(RemoteNodesTest, DecoderObserverErrorLeavesPicturesForTheNextDrain) {
  auto decoder = MakeDecoder();
  ASSERT_TRUE(decoder);
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  const uint8_t byte = 1;
  for (int i = 0; i < 2; ++i) {
    const dts_cts_t ts = Timestamp(i * 10);
    ASSERT_EQ(decoder->Decode(&byte, 1, &ts), 0);
  }
  // The first flush hands over picture 0, gets this error and stops, returning the code unchanged.
  // Picture 1 stays in the peer, and the second flush delivers it with its own time 10; picture 0
  // is not delivered again.
  recorder_.result = 0x12345;
  EXPECT_EQ(decoder->Flush(), 0x12345);
  EXPECT_TRUE(Logged("<-# RemoteDecoder::ProcessDecodedFrames FAILED! Failed to signal decoded frame to the observer: err="));
  recorder_.result = 0;
  EXPECT_EQ(decoder->Flush(), 0);
  ASSERT_EQ(recorder_.decoded.size(), 2u);
  EXPECT_EQ(recorder_.decoded[0].dts.value, 0);
  EXPECT_EQ(recorder_.decoded[1].dts.value, 10);
}

// One row of the table below: the first picture's size, the settings given, and the target the
// rescaler must settle on. passThrough rows expect no remote node at all.
struct rescale_case_t {
  const char* name;
  uint16_t frameWidth, frameHeight;
  uint32_t targetWidth, targetHeight;
  crop_t crop;
  bool passThrough;
  uint32_t wantWidth, wantHeight;  // sent in CREATE_RES
};

TEST_F(RemoteNodesTest, RescalerCompletesTheTargetFromTheFirstPicture) {
  // A missing side follows the shape of the source, or of the crop if there is one: 640 * 1080 /
  // 1920 = 360. A computed width is made even, so 361 * 1920 / 1080 = 641.8 gives 642 and 100 *
  // 400 / 300 = 133.3 gives 134. Sizes that are given, or taken from the crop, may stay odd, as
  // 361 and 101x51 do.
  const rescale_case_t cases[] = {
      {"no target, no crop", 1920, 1080, 0, 0, {}, true, 1920, 1080},
      {"width only", 1920, 1080, 640, 0, {}, false, 640, 360},
      {"height only, odd width raised", 1920, 1080, 0, 361, {}, false, 642, 361},
      {"source size with a crop", 1920, 1080, 1920, 1080, {0, 0, 960, 540}, false, 1920, 1080},
      {"crop size kept odd", 1920, 1080, 0, 0, {10, 20, 101, 51}, false, 101, 51},
      {"width from the crop", 1920, 1080, 0, 100, {0, 0, 400, 300}, false, 134, 100},
      {"same size given", 320, 240, 320, 240, {}, true, 320, 240},
      {"crop without height is no crop", 320, 240, 0, 0, {0, 0, 100, 0}, true, 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetScriptedPictureSize(c.frameWidth, c.frameHeight);
    // Assigned in place, so the address handed to the nodes stays the same; the previous round's
    // nodes are already gone by now.
    recorder_ = Recorder{};
    auto decoder = MakeDecoder();
    rescaler_settings_t settings;
    settings.targetResolution = {c.targetWidth, c.targetHeight};
    settings.crop = c.crop;
    // Rotation does not swap the expected width and height, and it does not by itself prevent
    // pass-through.
    settings.rotation_degrees = 90;
    auto rescaler = MakeRescaler(settings);
    ASSERT_TRUE(decoder && rescaler);
    Sync();
    // The peer's records pile up over the rounds, so each round compares against the counts taken
    // before its picture.
    const size_t creates = CountRequests(REQUEST_CREATE_RES);
    const size_t rescales = CountRequests(REQUEST_RESCALE);
    Frame* picture = nullptr;
    ASSERT_EQ(OnPicture(*decoder, Timestamp(1234, 90000, 50),
                        [&](Frame* frame) {
                          picture = frame;
                          return rescaler->Rescale(frame);
                        }),
              0);
    ASSERT_EQ(recorder_.rescaled.size(), 1u);
    EXPECT_EQ(recorder_.rescaledTimes[0].dts.value, 1234);
    EXPECT_EQ(recorder_.rescaledTimes[0].cts, 50u);
    EXPECT_EQ(rescaler->GetSettings().targetResolution.w, c.wantWidth);
    EXPECT_EQ(rescaler->GetSettings().targetResolution.h, c.wantHeight);
    auto* remote = static_cast<RemoteRescaler*>(rescaler.get());
    Sync();
    const auto sent = Requests(REQUEST_CREATE_RES);
    if (c.passThrough) {
      EXPECT_EQ(remote->GetState(), RemoteRescaler::kPassThrough);
      EXPECT_EQ(recorder_.rescaled[0], picture);  // the decoder's own frame object
      EXPECT_EQ(sent.size(), creates);
      EXPECT_EQ(CountRequests(REQUEST_RESCALE), rescales);
    } else {
      EXPECT_EQ(remote->GetState(), RemoteRescaler::kRemote);
      // A remote rescaler hands on a frame object of its own, while pass-through hands on the
      // decoder's.
      EXPECT_NE(recorder_.rescaled[0], picture);
      ASSERT_EQ(sent.size(), creates + 1);
      EXPECT_EQ(sent.back().numbers.at("targetWidth"), c.wantWidth);
      EXPECT_EQ(sent.back().numbers.at("targetHeight"), c.wantHeight);
      EXPECT_EQ(sent.back().numbers.at("cropWidth"), c.crop.width);
      EXPECT_EQ(sent.back().numbers.at("rotation_degrees"), 90u);
      EXPECT_EQ(recorder_.rescaled[0]->GetWidth(), c.wantWidth);
    }
    EXPECT_EQ(rescaler->GetInputStats()._framesCount, 1u);
    EXPECT_EQ(rescaler->GetOutputStats()._framesCount, 1u);
    if (c.passThrough) {
      EXPECT_EQ(rescaler->GetOutputStats()._bytesCount, rescaler->GetInputStats()._bytesCount);
    }
    // Both nodes are closed before the Sync so that their CLOSE requests are recorded within this
    // round. The frame pointers in recorder_ must not be used from here on.
    rescaler.reset();
    decoder.reset();
    Sync();
  }
  // Each remote rescaler's node was closed with it.
  EXPECT_EQ(CountRequests(REQUEST_CLOSE), std::size(cases) + 5);
}

// The remote node is created on the first picture, not by the factory. A failed creation leaves
// the rescaler uninitialised, so the next picture tries again; the bad reply is scripted once and
// the second attempt gets the peer's normal answer.
TEST_F(RemoteNodesTest, RescalerRetriesAFailedCreationAndRefusesOtherEngines) {
  auto decoder = MakeDecoder();
  rescaler_settings_t settings;
  settings.targetResolution = {160, 0};
  auto rescaler = MakeRescaler(settings);
  ASSERT_TRUE(decoder && rescaler);
  auto rescale = [&](Frame* frame) { return rescaler->Rescale(frame); };
  // A refusal in step with the stream: a node id the session cannot use.
  peer_.ScriptReply(REQUEST_CREATE_RES, MakeNodeIdReply(0x82, 0x8000000000000000ull));
  EXPECT_EQ(OnPicture(*decoder, Timestamp(0), rescale), AVCODEC_ERR_UNEXPECTED_RESPONSE);
  EXPECT_TRUE(Logged("<-# RemoteRescaler::Init FAILED! CreateRescaler() failed: "));
  EXPECT_EQ(static_cast<RemoteRescaler*>(rescaler.get())->GetState(), RemoteRescaler::kUninitialised);
  EXPECT_EQ(OnPicture(*decoder, Timestamp(3600), rescale), 0);
  EXPECT_EQ(recorder_.rescaled.size(), 1u);
  EXPECT_EQ(rescaler->Rescale(nullptr), 0);
  EXPECT_EQ(OnPicture(*decoder, Timestamp(3700),
                      [&](Frame* frame) {
                        const uint32_t engine = frame->engine;
                        frame->engine = 1;
                        const int result = rescaler->Rescale(frame);
                        // The decoder reuses this frame object, so its engine must be restored
                        // before the callback returns.
                        frame->engine = engine;
                        return result;
                      }),
            AVCODEC_ERR_UNSUPPORTED_ENGINE);
  // An empty answer to the rescale gives no callback.
  EXPECT_EQ(OnPicture(*decoder, Timestamp(7200),
                      [&](Frame* frame) {
                        // Scripted inside the callback, after the decoder's own GET_FRAME has been
                        // answered. Set any earlier, the empty reply would go to the decoder and
                        // no picture would reach the rescaler.
                        peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
                        return rescaler->Rescale(frame);
                      }),
            0);
  // Still the one frame from the successful retry: the null frame, the refused engine and the
  // empty answer added none.
  EXPECT_EQ(recorder_.rescaled.size(), 1u);
}

// At 25 frames per second and a clock rate of 90000, one frame lasts 90000 / 25 = 3600 ticks. The
// service is sent 0, 3600, 7200 and 10800, while the packets come back with the caller's uneven
// times. cts passes through unchanged.
TEST_F(RemoteNodesTest, EncoderEmulatedRateRetimesTheServiceOnly) {
  auto decoder = MakeDecoder();
  encoder_settings_t settings;
  settings.emulatedFps = 25;
  auto encoder = MakeEncoder(settings);
  ASSERT_TRUE(decoder && encoder);
  // Caller times at an uneven pace.
  const int64_t times[] = {1000, 1500, 9000, 9100};
  for (int64_t t : times) {
    const dts_cts_t ts = Timestamp(t, 90000, 7);
    ASSERT_EQ(OnPicture(*decoder, Timestamp(t), [&](Frame* frame) { return encoder->Encode(frame, &ts, false); }), 0);
  }
  Sync();
  const auto encodes = Requests(REQUEST_ENCODE);
  ASSERT_EQ(encodes.size(), 4u);
  for (size_t i = 0; i < encodes.size(); ++i) {
    EXPECT_EQ(encodes[i].numbers.at("dts"), i * 3600);
    EXPECT_EQ(encodes[i].numbers.at("clockRate"), 90000u);
    EXPECT_EQ(encodes[i].numbers.at("cts"), 7u);
  }
  // ENCODE bytes: node, source frame, then rate 90000 and dts 7200 for the third.
  EXPECT_EQ(std::vector<uint8_t>(encodes[2].raw.begin() + 21, encodes[2].raw.begin() + 33),
            (std::vector<uint8_t>{0x00, 0x01, 0x5F, 0x90, 0, 0, 0, 0, 0, 0, 0x1C, 0x20}));
  ASSERT_EQ(recorder_.packets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(recorder_.packets[i].dts.value, times[i]);
  EXPECT_EQ(encoder->GetInputStats()._framesCount, 4u);
  EXPECT_EQ(encoder->GetOutputStats()._framesCount, 4u);
  EXPECT_EQ(encoder->GetOutputStats()._bytesCount, 4 * testpeer::CannedJpeg().size());
}

TEST_F(RemoteNodesTest, EncoderTakesTheFrameTimeWithoutAValidTimestamp) {
  auto decoder = MakeDecoder();
  auto encoder = MakeEncoder();
  ASSERT_TRUE(decoder && encoder);
  // Clock rate 0 makes this timestamp invalid, so its dts of 5 must appear nowhere. The frame's
  // own dts, clock rate and cts are used together, both in the request and for the packet.
  const dts_cts_t noRate = Timestamp(5, 0);
  ASSERT_EQ(OnPicture(*decoder, Timestamp(4321, 1000, 3),
                      [&](Frame* frame) { return encoder->Encode(frame, &noRate, true); }),
            0);
  ASSERT_EQ(OnPicture(*decoder, Timestamp(4400, 1000),
                      [&](Frame* frame) { return encoder->Encode(frame, &kNoTimestamp, false); }),
            0);
  ASSERT_EQ(recorder_.packets.size(), 2u);
  EXPECT_EQ(recorder_.packets[0].dts.value, 4321);
  EXPECT_EQ(recorder_.packets[0].dts.clockRate, 1000u);
  EXPECT_EQ(recorder_.packets[0].cts, 3u);
  EXPECT_EQ(recorder_.packets[1].dts.value, 4400);
  Sync();
  const auto encodes = Requests(REQUEST_ENCODE);
  ASSERT_EQ(encodes.size(), 2u);
  EXPECT_EQ(encodes[0].numbers.at("dts"), 4321u);
  EXPECT_EQ(encodes[0].numbers.at("forceKeyFrame"), 1u);
  EXPECT_EQ(encodes[1].numbers.at("forceKeyFrame"), 0u);
}

TEST_F(RemoteNodesTest, EncoderBeforeItsFirstFrameSendsNothing) {
  {
    // The inner scope destroys this encoder before the counts are read, which shows that closing
    // an encoder without a node sends no CLOSE either.
    auto encoder = MakeEncoder();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->Flush(), 0);
    EXPECT_EQ(encoder->Encode(nullptr, nullptr, false), 0);  // a flush too
  }
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_CREATE_ENC), 0u);
  EXPECT_EQ(CountRequests(REQUEST_FLUSH), 0u);
  EXPECT_EQ(CountRequests(REQUEST_CLOSE), 0u);

  auto decoder = MakeDecoder();
  auto encoder = MakeEncoder();
  ASSERT_EQ(OnPicture(*decoder, Timestamp(0), [&](Frame* frame) { return encoder->Encode(frame, nullptr, false); }),
            0);
  EXPECT_EQ(encoder->Flush(), 0);
  // The decoder is still alive when the requests are counted, so the single CLOSE is the
  // encoder's.
  encoder.reset();
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_CREATE_ENC), 1u);
  EXPECT_EQ(CountRequests(REQUEST_FLUSH), 1u);
  EXPECT_EQ(CountRequests(REQUEST_CLOSE), 1u);
}

TEST_F(RemoteNodesTest, EncoderRefusedCreationDoesNotShiftLaterTimes) {
  auto decoder = MakeDecoder();
  auto encoder = MakeEncoder();
  ASSERT_TRUE(decoder && encoder);
  // Creation happens on the first frame, so this refusal strikes the first Encode. That frame's
  // time must not stay queued, and the frame is not counted as input.
  peer_.ScriptReply(REQUEST_CREATE_ENC, MakeNodeIdReply(0x83, 0x8000000000000000ull));
  auto encode = [&](Frame* frame) { return encoder->Encode(frame, nullptr, false); };
  EXPECT_EQ(OnPicture(*decoder, Timestamp(1000), encode), AVCODEC_ERR_UNEXPECTED_RESPONSE);
  EXPECT_EQ(static_cast<RemoteEncoder*>(encoder.get())->Timestamps().Size(), 0u);
  ASSERT_EQ(OnPicture(*decoder, Timestamp(2000), encode), 0);
  ASSERT_EQ(recorder_.packets.size(), 1u);
  EXPECT_EQ(recorder_.packets[0].dts.value, 2000);  // its own time, not the refused frame's
  EXPECT_EQ(encoder->GetInputStats()._framesCount, 1u);
}

// The replies are well formed as messages; only the announced dataSize disagrees with the bytes
// carried or with the header size. The session therefore stays usable, each Decode still returns
// 0, and the next case runs on the same connection.
TEST_F(RemoteNodesTest, EncoderMalformedPacketsAreRefusedWithoutCallback) {
  struct bad_t {
    const char* name;
    uint32_t fixedHeaderSize, dataSize;
    std::vector<uint8_t> data;
  };
  const bad_t cases[] = {
      {"size without bytes", 0, 100, {}},
      {"some bytes missing", 0, 100, std::vector<uint8_t>(99, 1)},
      {"header above size", 11, 10, std::vector<uint8_t>(10, 1)},
  };
  auto decoder = MakeDecoder();
  auto encoder = MakeEncoder();
  ASSERT_TRUE(decoder && encoder);
  int64_t t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases expect the same text, dataSize=100, and the third expects dataSize=10,
    // which is a part of it. Without clearing, a message from an earlier case could satisfy a
    // later one.
    kwel::testsupport::ClearCapturedLog();
    EXPECT_EQ(OnPicture(*decoder, Timestamp(t += 100),
                        [&](Frame* frame) {
                          // Scripted after the decoder has its picture, so the next GET_FRAME is
                          // the encoder's.
                          peer_.ScriptReply(REQUEST_GET_FRAME, MakeFrameReply(900, 16, 16, c.fixedHeaderSize,
                                                                              c.dataSize, c.data));
                          return encoder->Encode(frame, nullptr, false);
                        }),
              AVCODEC_ERR_REMOTE_IO);
    EXPECT_TRUE(Logged("<-# RemoteEncoder::ProcessEncodedPackets FAILED! Invalid encoded packet: dataSize=" +
                       std::to_string(c.dataSize)));
    EXPECT_TRUE(recorder_.packets.empty());
    EXPECT_EQ(static_cast<RemoteEncoder*>(encoder.get())->Timestamps().Size(), 0u);
  }
  // The peer still holds its own packet of each picture; their entries went
  // with the malformed replies.
  EXPECT_EQ(encoder->Flush(), AVCODEC_ERR_TS_QUEUE_EMPTY);
}

TEST_F(RemoteNodesTest, EncoderFailedSendAndObserverErrors) {
  auto decoder = MakeDecoder();
  auto encoder = MakeEncoder();
  ASSERT_TRUE(decoder && encoder);
  recorder_.encoderResult = 0x4242;
  auto encode = [&](Frame* frame) { return encoder->Encode(frame, nullptr, false); };
  EXPECT_EQ(OnPicture(*decoder, Timestamp(0), encode), 0x4242);
  EXPECT_TRUE(Logged("<-# RemoteEncoder::ProcessEncodedPackets FAILED! _pObserver->SignalEncodedFrame err="));
  // Node ids count from 1 in order of creation: the decoder is 1, and the encoder, created on its
  // first frame, is 2.
  EXPECT_TRUE(Logged(" _nodeId=2 _outputStats._bytesCount="));
  recorder_.encoderResult = 0;
  // The connection drops during the rescale in the service: the encode
  // cannot be sent, and its entry goes.
  EXPECT_EQ(OnPicture(*decoder, Timestamp(100),
                      [&](Frame* frame) {
                        peer_.Script(REQUEST_VERSION, Action(peer_action_t::CLOSE));
                        // Writes to the socket past the session, so the session does not notice
                        // the close. The encode then really tries to send and fails with EPIPE
                        // instead of being refused as AVCODEC_ERR_SESSION_CLOSED.
                        internal::remote::request_sender_t sender;
                        EXPECT_GT(sender.Version(session_->Descriptor()), 0);
                        // The close must have happened before the encode starts; a write made
                        // earlier could still succeed.
                        EXPECT_TRUE(peer_.WaitForClosed(1));
                        return encoder->Encode(frame, nullptr, false);
                      },
                      true),
            kwel::errors::ErrnoCode(EPIPE));
  // The first entry went out with its packet, although the observer returned an error, and the
  // second was removed when its send failed.
  EXPECT_EQ(static_cast<RemoteEncoder*>(encoder.get())->Timestamps().Size(), 0u);
}

}  // namespace
}  // namespace kwel::avcodec::testing
