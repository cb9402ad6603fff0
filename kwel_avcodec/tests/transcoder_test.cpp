// The transcoder graph and its rescaler and encoder stages against the
// scripted test peer: sharing of nodes, the order of the observer's calls,
// which frames reach the service, releasing encoders, errors and traces.
#include "kwel_avcodec/transcoder.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "support/peerfixture.h"
#include "transcoderimpl.h"

namespace kwel::avcodec::testing {
namespace {

using namespace kwel::errors;
using kwel::media::dts_cts_t;
using testpeer::MakeReply;
using testpeer::peer_action_t;

// Writes every call as one line and answers as the test set it up.
class RecordingObserver : public TranscoderObserver {
 public:
  bool ShouldTranscode(const void* userData, const dts_cts_t* ts, bool force) override {
    const std::string& name = Name(userData);
    calls.push_back("want " + name + " " + std::to_string(ts->dts.value) + (force ? " key" : ""));
    return wants.count(name) != 0 && wants[name](ts->dts.value);
  }
  bool ShouldCloseEncoder(const void* userData, const dts_cts_t* ts, bool) override {
    const std::string& name = Name(userData);
    calls.push_back("close? " + name + " " + std::to_string(ts->dts.value));
    return closes.count(name) != 0;
  }
  int SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                            uint32_t dataSize, uint32_t, const dts_cts_t* ts) override {
    EXPECT_NE(data, nullptr);
    const std::string& name = Name(userData);
    calls.push_back("packet " + name + " " + std::to_string(ts->dts.value));
    packets.push_back({name, ts->dts.value, width, height, dataSize});
    return errors.count(name) != 0 ? errors[name] : 0;
  }

  static const std::string& Name(const void* userData) { return *static_cast<const std::string*>(userData); }
  // Only the lines that start with prefix.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  struct packet_t {
    std::string stream;
    int64_t dts;
    uint16_t width, height;
    uint32_t size;
  };
  std::map<std::string, std::function<bool(int64_t)>> wants;
  std::set<std::string> closes;
  std::map<std::string, int> errors;
  std::vector<std::string> calls;
  std::vector<packet_t> packets;
};

bool Always(int64_t) { return true; }

class TranscoderTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    Connect();
  }

  std::unique_ptr<Transcoder> Make(bool decodeAll = false) {
    transcoder_settings_t settings;
    settings.engine = ENCDEC_ENGINE_REMOTE;
    settings.remoteSession = session_.get();
    settings.decoder.codecName = "h264";
    settings.decoder.decoderFlag = 1;
    settings.decodeAllFrames = decodeAll ? 1 : 0;
    int err = -1;
    auto transcoder = Transcoder::Create(settings, &observer_, &err);
    EXPECT_EQ(err, 0);
    return transcoder;
  }

  // A jpg stream of the given width (0: source size) named name.
  transcoded_stream_settings_t Stream(const std::string& name, uint32_t width = 0) {
    names_.push_back(name);
    transcoded_stream_settings_t stream;
    stream.rescaler.targetResolution = {width, 0};
    stream.encoder.codecName = "jpg";
    stream.userData = &names_.back();
    return stream;
  }

  int Feed(Transcoder& transcoder, int64_t dts, bool force = false) {
    const uint8_t frame[] = {0, 0, 0, 1, 0x65};
    const dts_cts_t ts = Timestamp(dts);
    return transcoder.Transcode(frame, sizeof(frame), &ts, force);
  }

  RecordingObserver observer_;
  std::deque<std::string> names_;  // stable addresses for userData
};

TEST_F(TranscoderTest, CreateRefusesNoObserverAndOtherEngines) {
  transcoder_settings_t settings;
  settings.remoteSession = session_.get();
  int err = 0;
  EXPECT_EQ(Transcoder::Create(settings, nullptr, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NULL_OBSERVER);
  settings.engine = 5;
  EXPECT_EQ(Transcoder::Create(settings, &observer_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_UNSUPPORTED_ENGINE);
  EXPECT_TRUE(Logged("<-# TranscoderImpl::Init Failed to create decoder: "));
  settings.engine = ENCDEC_ENGINE_DEFAULT;
  settings.remoteSession = nullptr;
  EXPECT_EQ(Transcoder::Create(settings, &observer_, &err), nullptr);
  EXPECT_EQ(err, AVCODEC_ERR_NO_SESSION);

  // Streams listed in the settings are added by Init; a failing one is
  // returned and closes what was made.
  settings.remoteSession = session_.get();
  settings.streams.push_back(Stream("listed"));
  auto made = Transcoder::Create(settings, &observer_, &err);
  ASSERT_TRUE(made);
  transcoder_stats_t stats;
  made->GetStats(&stats);
  ASSERT_EQ(stats.rescalers.size(), 1u);
  EXPECT_EQ(stats.rescalers[0].encoders.size(), 1u);
  EXPECT_EQ(stats.decoder.engine, ENCDEC_ENGINE_REMOTE);
}

TEST_F(TranscoderTest, StreamsShareRescalersAndEncodersByTheirSettings) {
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  auto a = Stream("a", 160);
  auto rotated = Stream("rotated", 160);
  rotated.rescaler.rotation_degrees = 90;
  rotated.rescaler.hflip = 1;
  auto presetOnly = Stream("preset", 160);
  presetOnly.encoder.preset = "fast";
  presetOnly.encoder.level = "3.1";
  presetOnly.encoder.referenceFramesCount = 4;
  auto other = Stream("differentiator", 160);
  other.encoder.differentiator = 7;
  auto bigger = Stream("bigger", 240);
  for (auto* s : {&a, &rotated, &presetOnly, &other, &bigger}) ASSERT_EQ(transcoder->AddStream(s), 0);
  // The record is written to: the graph's engine and session.
  EXPECT_EQ(a.rescaler.engine, ENCDEC_ENGINE_REMOTE);
  EXPECT_EQ(a.encoder.remoteSession, session_.get());

  for (const char* n : {"a", "rotated", "preset", "differentiator", "bigger"}) observer_.wants[n] = Always;
  ASSERT_EQ(Feed(*transcoder, 0), 0);
  Sync();
  const auto rescalers = Requests(REQUEST_CREATE_RES);
  ASSERT_EQ(rescalers.size(), 2u);
  EXPECT_EQ(rescalers[0].numbers.at("rotation_degrees"), 0u);  // the first stream's
  EXPECT_EQ(rescalers[0].numbers.at("hflip"), 0u);
  const auto encoders = Requests(REQUEST_CREATE_ENC);
  ASSERT_EQ(encoders.size(), 3u);
  EXPECT_EQ(encoders[0].strings.at("preset"), "medium");
  EXPECT_EQ(encoders[0].strings.at("level"), "4.0");
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 1u);
  EXPECT_EQ(CountRequests(REQUEST_RESCALE), 2u);
  EXPECT_EQ(CountRequests(REQUEST_ENCODE), 3u);
  // One packet per stream; the shared encoder's packet goes to its streams in order.
  ASSERT_EQ(observer_.Calls("packet").size(), 5u);
  EXPECT_EQ(observer_.Calls("packet")[0], "packet a 0");
  EXPECT_EQ(observer_.Calls("packet")[1], "packet rotated 0");
  EXPECT_EQ(observer_.Calls("packet")[2], "packet preset 0");

  transcoder_stats_t stats;
  transcoder->GetStats(&stats);
  EXPECT_EQ(stats.inputStats._framesCount, 1u);
  EXPECT_EQ(stats.outputStats._framesCount, 1u);
  ASSERT_EQ(stats.rescalers.size(), 2u);
  EXPECT_EQ(stats.rescalers[0].settings.targetResolution.w, 160u);
  EXPECT_EQ(stats.rescalers[0].settings.targetResolution.h, 120u);  // completed at the first picture
  EXPECT_EQ(stats.rescalers[0].settings.rotation_degrees, 0u);
  ASSERT_EQ(stats.rescalers[0].encoders.size(), 2u);
  EXPECT_EQ(stats.rescalers[0].encoders[0].settings.differentiator, 0u);
  EXPECT_EQ(stats.rescalers[0].encoders[0].settings.preset, "medium");
  EXPECT_EQ(stats.rescalers[0].encoders[1].settings.differentiator, 7u);
  EXPECT_EQ(stats.rescalers[0].encoders[0].inputStats._framesCount, 1u);
  EXPECT_EQ(stats.rescalers[0].encoders[0].outputStats._bytesCount, testpeer::CannedJpeg().size());
  EXPECT_EQ(stats.rescalers[1].encoders.size(), 1u);
  EXPECT_EQ(stats.rescalers[1].settings.targetResolution.h, 180u);

  // The completed size is what later streams are compared with.
  auto completed = Stream("completed", 160);
  completed.rescaler.targetResolution.h = 120;
  ASSERT_EQ(transcoder->AddStream(&completed), 0);
  transcoder->GetStats(&stats);
  EXPECT_EQ(stats.rescalers.size(), 2u);
  EXPECT_EQ(stats.rescalers[0].encoders.size(), 2u);
}

TEST_F(TranscoderTest, ObserverIsAskedInGraphOrderBeforeDecoding) {
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  auto a1 = Stream("a1", 160), a2 = Stream("a2", 160), b1 = Stream("b1", 160), c1 = Stream("c1", 240);
  b1.encoder.codecName = "gif";
  for (auto* s : {&a1, &a2, &b1, &c1}) ASSERT_EQ(transcoder->AddStream(s), 0);

  // Nobody wants frame 0: everybody is asked, then each encoder's streams
  // are asked whether to close it.
  ASSERT_EQ(Feed(*transcoder, 0), 0);
  const std::vector<std::string> none = {"want a1 0",   "want a2 0",   "close? a1 0", "close? a2 0",
                                         "want b1 0",   "close? b1 0", "want c1 0",   "close? c1 0"};
  EXPECT_EQ(observer_.calls, none);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 0u);  // not sent at all

  // a2 wants frame 3600 as a key frame: a1 is still asked, the shared
  // encoder is not asked to close, and both a1 and a2 get its packet.
  observer_.calls.clear();
  observer_.wants["a2"] = Always;
  ASSERT_EQ(Feed(*transcoder, 3600, true), 0);
  const std::vector<std::string> one = {"want a1 3600 key", "want a2 3600 key", "want b1 3600 key",
                                        "close? b1 3600",   "want c1 3600 key", "close? c1 3600",
                                        "packet a1 3600",   "packet a2 3600"};
  EXPECT_EQ(observer_.calls, one);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 1u);
  EXPECT_EQ(CountRequests(REQUEST_RESCALE), 1u);
  const auto encodes = Requests(REQUEST_ENCODE);
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_EQ(encodes[0].numbers.at("forceKeyFrame"), 1u);
  EXPECT_EQ(encodes[0].numbers.at("dts"), 3600u);
}

TEST_F(TranscoderTest, DecodeAllSendsUnwantedFramesAndDropsTheirPictures) {
  auto transcoder = Make(true);
  ASSERT_TRUE(transcoder);
  auto a = Stream("a", 160);
  ASSERT_EQ(transcoder->AddStream(&a), 0);
  ASSERT_EQ(Feed(*transcoder, 0), 0);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 1u);
  EXPECT_EQ(CountRequests(REQUEST_RESCALE), 0u);
  EXPECT_EQ(CountRequests(REQUEST_CREATE_RES), 0u);
  transcoder->SetDecodeAllFrames(false);
  ASSERT_EQ(Feed(*transcoder, 3600), 0);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_DECODE), 1u);
  EXPECT_TRUE(observer_.packets.empty());
  transcoder_stats_t stats;
  transcoder->GetStats(&stats);
  EXPECT_EQ(stats.outputStats._framesCount, 1u);
  EXPECT_EQ(stats.rescalers[0].inputStats._framesCount, 0u);
}

TEST_F(TranscoderTest, KeyFrameAskedAgainBeforeThePictureIsEncodedForced) {
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  auto a = Stream("a", 160);
  ASSERT_EQ(transcoder->AddStream(&a), 0);
  observer_.wants["a"] = Always;
  // The service holds the first picture back.
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  ASSERT_EQ(Feed(*transcoder, 7200, false), 0);
  EXPECT_TRUE(observer_.packets.empty());
  // The same frame time asked again, now as a key frame; both pictures come
  // back, the first is encoded forced and the second is not wanted any more.
  ASSERT_EQ(Feed(*transcoder, 7200, true), 0);
  Sync();
  const auto encodes = Requests(REQUEST_ENCODE);
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_EQ(encodes[0].numbers.at("forceKeyFrame"), 1u);
  EXPECT_EQ(CountRequests(REQUEST_RESCALE), 1u);
  ASSERT_EQ(observer_.packets.size(), 1u);
}

TEST_F(TranscoderTest, ClosingAnEncoderReleasesItsNodeUntilWantedAgain) {
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  auto a = Stream("a", 160);
  ASSERT_EQ(transcoder->AddStream(&a), 0);
  bool want = true;
  observer_.wants["a"] = [&](int64_t) { return want; };
  observer_.closes.insert("a");
  ASSERT_EQ(Feed(*transcoder, 0), 0);
  want = false;
  ASSERT_EQ(Feed(*transcoder, 3600), 0);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_CREATE_ENC), 1u);
  EXPECT_EQ(CountRequests(REQUEST_CLOSE), 1u);  // at once, on the unwanted frame
  ASSERT_EQ(Feed(*transcoder, 7200), 0);        // released already: nothing more
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_CLOSE), 1u);

  // A matching stream added now gets its own stage beside the released one.
  auto b = Stream("b", 160);
  b.rescaler.targetResolution.h = 120;  // as the rescaler completed its size
  ASSERT_EQ(transcoder->AddStream(&b), 0);
  transcoder_stats_t stats;
  transcoder->GetStats(&stats);
  EXPECT_EQ(stats.rescalers[0].encoders.size(), 2u);
  EXPECT_EQ(stats.rescalers[0].encoders[0].inputStats._framesCount, 0u);  // released: left as it was

  want = true;
  ASSERT_EQ(Feed(*transcoder, 10800), 0);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_CREATE_ENC), 2u);  // a new node for stage a; b's has not seen a frame
  ASSERT_EQ(observer_.Calls("packet").size(), 2u);
  EXPECT_EQ(observer_.Calls("packet")[1], "packet a 10800");
  // A flush skips nothing it should not: stage a has a node again.
  EXPECT_EQ(transcoder->Flush(), 0);
}

TEST_F(TranscoderTest, ObserverErrorStopsThePacketAndIsReturned) {
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  auto first = Stream("first", 160), second = Stream("second", 160);
  ASSERT_EQ(transcoder->AddStream(&first), 0);
  ASSERT_EQ(transcoder->AddStream(&second), 0);
  observer_.wants["first"] = Always;
  observer_.errors["first"] = 0x4711;
  EXPECT_EQ(Feed(*transcoder, 0), 0x4711);
  EXPECT_TRUE(Logged("<-# TranscoderImpl::SignalDecodedFrame Failed to rescale frame: "));
  EXPECT_TRUE(Logged("<-# TranscoderImpl::Transcode Failed to decode frame: "));
  EXPECT_EQ(observer_.Calls("packet"), std::vector<std::string>{"packet first 0"});
  // The graph goes on.
  observer_.errors.clear();
  EXPECT_EQ(Feed(*transcoder, 3600), 0);
  EXPECT_EQ(observer_.Calls("packet").size(), 3u);
}

TEST_F(TranscoderTest, FlushDeliversWhatTheServiceHoldsAndCanBeRepeated) {
  auto transcoder = Make();
  ASSERT_TRUE(transcoder);
  auto a = Stream("a", 160);
  ASSERT_EQ(transcoder->AddStream(&a), 0);
  EXPECT_EQ(transcoder->Flush(), 0);  // nothing made yet: only the decoder is flushed
  observer_.wants["a"] = Always;
  // The service holds the picture back until the flush.
  peer_.ScriptReply(REQUEST_GET_FRAME, MakeReply({0x87}));
  ASSERT_EQ(Feed(*transcoder, 0), 0);
  EXPECT_TRUE(observer_.packets.empty());
  EXPECT_EQ(transcoder->Flush(), 0);
  EXPECT_EQ(observer_.Calls("packet"), std::vector<std::string>{"packet a 0"});
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_FLUSH), 3u);  // decoder twice, encoder once
  EXPECT_EQ(transcoder->Flush(), 0);
  Sync();
  EXPECT_EQ(CountRequests(REQUEST_FLUSH), 5u);
  EXPECT_EQ(observer_.packets.size(), 1u);
  // Frames may follow a flush.
  ASSERT_EQ(Feed(*transcoder, 3600), 0);
  EXPECT_EQ(observer_.packets.size(), 2u);
}

TEST_F(TranscoderTest, SlowTranscodeIsLoggedAndTracesFollowTheSwitch) {
  ::setenv(internal::kTraceTranscoderVariable, "", 1);
  auto traced = Make();
  ::unsetenv(internal::kTraceTranscoderVariable);
  ASSERT_TRUE(traced);
  EXPECT_NE(static_cast<internal::TranscoderImpl*>(traced.get())->TraceLevel(), 0);
  auto a = Stream("a", 160);
  ASSERT_EQ(traced->AddStream(&a), 0);
  observer_.wants["a"] = Always;
  kwel::testsupport::ClearCapturedLog();
  ASSERT_EQ(Feed(*traced, 0), 0);
  EXPECT_TRUE(Logged("#-> TranscoderImpl::Transcode size: 5 dts: 0 forceKeyFrame: 0", kwel::abstraction::LOG_LEVEL_INFO));
  EXPECT_TRUE(Logged("<-# TranscoderImpl::ShouldDecode result: 1"));
  EXPECT_TRUE(Logged("#-> TranscoderImpl::SignalDecodedFrame dts: 0"));
  EXPECT_TRUE(Logged("<-# TranscoderImpl::Transcode ret: 0"));
  EXPECT_FALSE(Logged("ms to decode frame with dts="));
  traced->SetTraceLevel(0);
  kwel::testsupport::ClearCapturedLog();
  observer_.wants.clear();
  ASSERT_EQ(Feed(*traced, 3600), 0);
  EXPECT_FALSE(Logged("TranscoderImpl::"));
  traced->SetTraceLevel(2);
  ASSERT_EQ(Feed(*traced, 7200), 0);
  EXPECT_TRUE(Logged("<-# TranscoderImpl::Transcode Discarding frame"));

  auto plain = Make();
  EXPECT_EQ(static_cast<internal::TranscoderImpl*>(plain.get())->TraceLevel(), 0);
  auto b = Stream("b", 160);
  ASSERT_EQ(plain->AddStream(&b), 0);
  observer_.wants["b"] = Always;
  peer_action_t slow;
  slow.kind = peer_action_t::DELAY;
  slow.delay = std::chrono::milliseconds(1100);
  peer_.Script(REQUEST_GET_FRAME, slow);
  kwel::testsupport::ClearCapturedLog();
  ASSERT_EQ(Feed(*plain, 90000), 0);
  EXPECT_TRUE(Logged("TranscoderImpl::Transcode took ", kwel::abstraction::LOG_LEVEL_WARNING));
  EXPECT_TRUE(Logged("ms to decode frame with dts=90000"));
  EXPECT_FALSE(Logged("#-> TranscoderImpl::"));
}

TEST_F(TranscoderTest, DestroyingTheGraphClosesEveryNode) {
  {
    auto transcoder = Make();
    ASSERT_TRUE(transcoder);
    auto a = Stream("a", 160), b = Stream("b", 240), c = Stream("c", 0);
    for (auto* s : {&a, &b, &c}) ASSERT_EQ(transcoder->AddStream(s), 0);
    for (const char* n : {"a", "b", "c"}) observer_.wants[n] = Always;
    ASSERT_EQ(Feed(*transcoder, 0), 0);
  }
  Sync();
  // Decoder, two remote rescalers (c passes through) and three encoders.
  const auto closes = Requests(REQUEST_CLOSE);
  ASSERT_EQ(closes.size(), 6u);
  EXPECT_EQ(closes.back().numbers.at("nodeId"), 1u);  // the decoder last
}

}  // namespace
}  // namespace kwel::avcodec::testing
