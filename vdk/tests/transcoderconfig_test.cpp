/*
 * Runs JSON configurations through TranscoderConfig::init and checks what was stored, what lookups
 * then answer and what was logged. Accepted outputs are found by source codec and channel, and a
 * second table leads from a codec and destination channel back to the source channel. That table
 * is filled while an element is still being read, so an element dropped later can leave a mapping
 * without an output. Lookups answer with a default for unknown pairs, so a test peer reads the two
 * tables directly to tell a default from an entry. The last tests cover the text form of the
 * stream parameters and the copying of their callbacks.
 */
#include "vdk/transcoder/transcoderconfig.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "kwel_abstraction/log.h"
#include "support/tempdir.h"

namespace qv::vdk {

// Kept outside the anonymous namespace, because a friend declaration in the config could not name
// a class inside one.
class TranscoderConfigTestPeer {
 public:
  // Zero means that no output was stored, even if elements were read and mappings recorded.
  static size_t StreamKeys(const TranscoderConfig& c) { return c.streams_.size(); }
  // The table is nested, codec first and destination channel second, so the inner sizes are
  // summed. An outer size of 1 would say nothing about how many destinations are mapped.
  static size_t Mappings(const TranscoderConfig& c) {
    size_t n = 0;
    for (const auto& [codec, table] : c.dest_to_source_) n += table.size();
    return n;
  }
  // GetSourceChannel answers HQ for an unknown pair, so its result cannot show whether an entry
  // exists. This looks for the entry itself, and find() adds none.
  static bool HasMapping(const TranscoderConfig& c, kwel::media::codec_type_t codec, StreamChannel dest) {
    const auto found = c.dest_to_source_.find(codec);
    return found != c.dest_to_source_.end() && found->second.count(dest) != 0;
  }
};

namespace {

using kwel::media::CODEC_VIDEO_AV1;
using kwel::media::CODEC_VIDEO_H264;
using kwel::media::CODEC_VIDEO_H265;
using Peer = TranscoderConfigTestPeer;

// A complete output element; edits replace or (with a null value) remove keys.
boost::json::object Element(std::initializer_list<std::pair<const char*, boost::json::value>> edits = {}) {
  boost::json::object e = {{"channel", 2},         {"codec", "h264"},  {"bitrate", 500000},  {"gopSize", 30},
                           {"rcLookAhead", 10},    {"profile", "main"}, {"preset", "fast"},  {"level", "3.1"},
                           {"tuning", "film"},     {"idrFrequency", 1000}, {"width", 640}, {"algorithm", "bicubic"}};
  for (const auto& [key, value] : edits) {
    if (value.is_null()) {
      e.erase(key);
    } else {
      e[key] = value;
    }
  }
  return e;
}

boost::json::object Root(const boost::json::value& transcoder) { return boost::json::object{{"transcoder", transcoder}}; }

// One("h264", "0", {7}) gives {"transcoder": {"h264": {"0": [7]}}}: the source codec, then the
// source channel as a string key, then the list of outputs.
boost::json::object One(const char* codec, const char* channel, boost::json::array elements) {
  return Root(boost::json::object{{codec, boost::json::object{{channel, std::move(elements)}}}});
}

// Finds the first captured line that contains the text and checks its level as well. A wrong level
// fails the test without ending the search, so the caller still gets true.
bool Logged(const std::string& needle) {
  for (const auto& r : kwel::testsupport::CapturedLog()) {
    if (r.text.find(needle) != std::string::npos) {
      EXPECT_EQ(r.level, kwel::abstraction::LOG_LEVEL_INFO) << r.text;
      return true;
    }
  }
  return false;
}

// The lines are pieces of text that must appear in the log in whatever order; extra lines are not
// noticed. An empty list means the case makes no claim about the log.
struct config_case_t {
  const char* name;
  boost::json::object root;
  std::vector<std::string> lines;
  std::function<void(const TranscoderConfig&)> check;
};

// For input refused before the channel of an element was read. Mappings are checked too, since
// they are recorded earlier than outputs.
void ExpectEmpty(const TranscoderConfig& c) {
  EXPECT_EQ(Peer::StreamKeys(c), 0u);
  EXPECT_EQ(Peer::Mappings(c), 0u);
}

// Elements dropped after their channel was read: mappings, but no outputs.
void ExpectEmptyStreams(const TranscoderConfig& c) {
  EXPECT_EQ(Peer::StreamKeys(c), 0u);
  EXPECT_TRUE(c.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::HQ).empty());
  EXPECT_GT(Peer::Mappings(c), 0u);
}

TEST(TranscoderConfig, SectionParsing) {
  const std::vector<config_case_t> cases = {
      {"no section", boost::json::object{{"tmpfs", boost::json::object{}}}, {"Transcoder configuration not found"},
       ExpectEmpty},
      {"array section", Root(boost::json::array{1, 2}), {"Transcoder configuration not found"}, ExpectEmpty},
      {"unknown codecs",
       Root(boost::json::object{{"vp8", boost::json::object{{"0", boost::json::array{Element()}}}},
                                {"mjpeg", boost::json::object{}},
                                {"H264", boost::json::object{{"0", boost::json::array{Element()}}}}}),
       {"Skipping unknown codec"}, ExpectEmpty},
      {"codec value no object", Root(boost::json::object{{"h264", 5}}), {"Skipping property as it is not an object"},
       ExpectEmpty},
      {"channel value no array", Root(boost::json::object{{"h264", boost::json::object{{"0", "x"}}}}),
       {"Source codec=VH264", "Skipping codec config property as its value is not an array"}, ExpectEmpty},
      {"channel 4", One("h264", "4", {Element()}), {"Skipping channel as it is not in the range [0, 3]"}, ExpectEmpty},
      {"channel -1", One("h264", "-1", {Element()}), {"Skipping channel as it is not in the range [0, 3]"},
       ExpectEmpty},
      {"channel abc", One("h264", "abc", {Element()}), {"Skipping channel as it is not a number"}, ExpectEmpty},
      {"channel 2x", One("h265", "2x", {Element()}), {"Source codec=VH265", "Channel=2"},
       [](const TranscoderConfig& c) {
         // "2x" is read up to the first character that is no digit and so means channel 2, LQ,
         // while "abc" has no leading number and is skipped.
         ASSERT_EQ(c.GetStreamParams(CODEC_VIDEO_H265, StreamChannel::LQ).size(), 1u);
         EXPECT_EQ(c.GetSourceChannel(CODEC_VIDEO_H265, StreamChannel::LQ), StreamChannel::LQ);
       }},
      {"element no object", One("h264", "0", {7}), {"Skipping element as it is not an object"}, ExpectEmpty},
      {"string bitrate", One("h264", "1", {Element({{"channel", 3}, {"bitrate", "500000"}})}),
       {"Skipping bitrate as it is not a number"},
       [](const TranscoderConfig& c) {
         // The source is channel 1, AQ, and the element asks for destination 3, PACKAGE. The
         // bitrate given as a string drops the whole element, not just that key.
         EXPECT_TRUE(c.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::AQ).empty());
         EXPECT_EQ(Peer::StreamKeys(c), 0u);
         // The mapping was recorded before the bad key.
         EXPECT_TRUE(Peer::HasMapping(c, CODEC_VIDEO_H264, StreamChannel::PACKAGE));
         EXPECT_EQ(c.GetSourceChannel(CODEC_VIDEO_H264, StreamChannel::PACKAGE), StreamChannel::AQ);
       }},
      {"fraction and unsigned are not integers",
       One("h264", "0", {Element({{"width", 640.5}}), Element({{"bitrate", boost::json::value(uint64_t{1} << 63)}})}),
       {"Skipping width as it is not a number", "Skipping bitrate as it is not a number"}, ExpectEmptyStreams},
      {"av1 without preset, level, tuning",
       One("av1", "0", {Element({{"codec", "av1"}, {"preset", nullptr}, {"level", nullptr}, {"tuning", nullptr}})}),
       {"Source codec=VAV1"},
       [](const TranscoderConfig& c) {
         // For AV1 the preset, level and tuning may be missing and fixed values are used. An H.264
         // element without a preset is dropped instead.
         const auto p = c.GetStreamParams(CODEC_VIDEO_AV1, StreamChannel::HQ);
         ASSERT_EQ(p.size(), 1u);
         EXPECT_EQ(p[0].settings.encoder.preset, "medium");
         EXPECT_EQ(p[0].settings.encoder.level, "4.0");
         EXPECT_EQ(p[0].settings.encoder.tuning, "");
       }},
      {"av1 ignores given preset",
       One("av1", "0", {Element({{"preset", "slow"}})}), {},
       [](const TranscoderConfig& c) {
         // The element says "slow", which is neither an error nor used.
         EXPECT_EQ(c.GetStreamParams(CODEC_VIDEO_AV1, StreamChannel::HQ).at(0).settings.encoder.preset, "medium");
       }},
      {"h264 without preset", One("h264", "0", {Element({{"preset", nullptr}})}),
       {"Skipping preset as it is not a string"}, ExpectEmptyStreams},
      {"values kept by their low bits",
       One("h264", "0", {Element({{"gopSize", 300}, {"rcLookAhead", -1}, {"bitrate", int64_t{4294967301}},
                                  {"channel", 7}, {"width", 70000}})}),
       {},
       [](const TranscoderConfig& c) {
         const auto p = c.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::HQ);
         ASSERT_EQ(p.size(), 1u);
         // 300 is 256 + 44, so 44 is what remains in 8 bits. The bitrate 4294967301 is 2^32 + 5
         // and leaves 5 in 32 bits. The width 70000 would not fit in 16 bits and is kept whole.
         EXPECT_EQ(p[0].settings.encoder.gopSize, 44);
         EXPECT_EQ(p[0].settings.encoder.rcLookAhead, -1);
         EXPECT_EQ(p[0].settings.encoder.bitrate, 5u);
         // A destination outside the known channels does not drop the element: 7 becomes INVALID
         // and the output is stored. A source channel out of range is skipped with its outputs.
         EXPECT_EQ(p[0].dest_channel, StreamChannel::INVALID);
         EXPECT_EQ(p[0].settings.rescaler.targetResolution.w, 70000u);
         EXPECT_EQ(p[0].settings.rescaler.targetResolution.h, 0u);
         // This comes from idrFrequency, which is 1000 in the base element.
         EXPECT_EQ(p[0].filter.period, 1000);
         EXPECT_EQ(p[0].settings.encoder.emulatedFps, 60);
         EXPECT_EQ(p[0].settings.encoder.profile, "main");
         EXPECT_EQ(p[0].settings.encoder.tuning, "film");
       }},
      {"algorithm names",
       One("h264", "0", {Element({{"algorithm", "Lanczos"}}), Element({{"algorithm", "nearest"}}),
                         Element({{"algorithm", "POINT"}}), Element({{"algorithm", "spline"}})}),
       {},
       [](const TranscoderConfig& c) {
         const auto p = c.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::HQ);
         ASSERT_EQ(p.size(), 4u);
         EXPECT_EQ(p[0].settings.rescaler.algorithm, 512);
         // "nearest" and "POINT" are not synonyms here: they give 2 and 1.
         EXPECT_EQ(p[1].settings.rescaler.algorithm, 2);
         EXPECT_EQ(p[2].settings.rescaler.algorithm, 1);
         EXPECT_EQ(p[3].settings.rescaler.algorithm, 1024);
       }},
      {"gif rule", One("h264", "0", {Element({{"codec", "gif"}}), Element({{"codec", "GIF"}})}), {},
       [](const TranscoderConfig& c) {
         const auto p = c.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::HQ);
         ASSERT_EQ(p.size(), 2u);
         // The codec name is compared with its case. "gif" gets the rgb8 format and no emulated
         // frame rate, while "GIF" is kept as an ordinary codec name with the usual 60.
         EXPECT_EQ(p[0].settings.rescaler.targetFormatName, "rgb8");
         EXPECT_EQ(p[0].settings.encoder.emulatedFps, 0);
         EXPECT_EQ(p[1].settings.rescaler.targetFormatName, "");
         EXPECT_EQ(p[1].settings.encoder.emulatedFps, 60);
         EXPECT_EQ(p[1].settings.encoder.codecName, "GIF");
       }},
      {"later of 1 and 01 wins",
       Root(boost::json::object{
           {"h264", boost::json::object{{"1", boost::json::array{Element({{"bitrate", 1}})}},
                                        {"01", boost::json::array{Element({{"bitrate", 2}}), Element()}},
                                        {" 1", boost::json::array{Element({{"gopSize", nullptr}})}}}}}),
       {},
       [](const TranscoderConfig& c) {
         // "1", "01" and " 1" all parse to channel 1, and a JSON object keeps the order in which
         // its keys were given. The list of "01" replaces that of "1" rather than adding to it, so
         // two outputs remain, not three.
         const auto p = c.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::AQ);
         ASSERT_EQ(p.size(), 2u);  // " 1" dropped all its elements and stored nothing
         EXPECT_EQ(p[0].settings.encoder.bitrate, 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwel::testsupport::InstallLogCapture();
    TranscoderConfig config;
    // Init returns 0 for each case, a missing section included. Bad configuration shows in the log
    // and in what is absent, not in the result.
    EXPECT_EQ(config.init(c.root), 0);
    for (const auto& line : c.lines) {
      EXPECT_TRUE(Logged(line)) << line;
    }
    c.check(config);
  }
}

TEST(TranscoderConfig, LogsEachStoredOutput) {
  kwel::testsupport::InstallLogCapture();
  TranscoderConfig config;
  config.init(One("h264", "0", {Element({{"channel", 1}})}));
  const auto p = config.GetStreamParams(CODEC_VIDEO_H264, StreamChannel::HQ);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(Logged("TranscoderConfig::init Source codec=VH264"));
  EXPECT_TRUE(Logged("TranscoderConfig::init Channel=0"));
  // The logged line holds the text form of the stored output, so a change to ToString changes the
  // log as well.
  EXPECT_TRUE(Logged("TranscoderConfig::init     " + p[0].ToString()));
}

TEST(TranscoderConfig, LookupsOfUnknownPairsInsertNothing) {
  TranscoderConfig config;
  config.init(One("h264", "2", {Element({{"channel", 3}})}));
  ASSERT_EQ(Peer::Mappings(config), 1u);
  EXPECT_EQ(config.GetSourceChannel(CODEC_VIDEO_H264, StreamChannel::PACKAGE), StreamChannel::LQ);
  // HQ is the answer for an unknown pair, both for a known codec with an unmapped destination and,
  // on the next line, for a codec that has no table.
  EXPECT_EQ(config.GetSourceChannel(CODEC_VIDEO_H264, StreamChannel::AQ), StreamChannel::HQ);
  EXPECT_EQ(config.GetSourceChannel(CODEC_VIDEO_H265, StreamChannel::PACKAGE), StreamChannel::HQ);
  EXPECT_TRUE(config.GetStreamParams(CODEC_VIDEO_H265, StreamChannel::LQ).empty());
  // The counts are read again because a lookup through operator[] of a map would have added an
  // entry for each unknown pair.
  EXPECT_EQ(Peer::Mappings(config), 1u);
  EXPECT_EQ(Peer::StreamKeys(config), 1u);
}

TEST(StreamParams, TextForm) {
  stream_params_t params;
  params.dest_channel = StreamChannel::HQ;
  // In a default filter the ends of the interval print as N, whereas the next wall clock prints as
  // -1.
  EXPECT_EQ(params.ToString(),
            "channel=0 stream=[" + kwel::avcodec::ToString(kwel::avcodec::transcoded_stream_settings_t{}) +
                " filter=I: [N - N]; P: 0; Skip: 0; Next wc: -1; C: 0]");
  params.dest_channel = StreamChannel::INVALID;
  // Filled by position, so this depends on the order of the fields in the filter. Six different
  // values make a swap of two fields show in the text.
  params.filter = {1000, 2000, 500, 3, 1500, 2};
  const std::string text = params.ToString();
  EXPECT_EQ(text.substr(0, 19), "channel=100 stream=");
  EXPECT_EQ(text.substr(text.find(" filter=")), " filter=I: [1000 - 2000]; P: 500; Skip: 3; Next wc: 1500; C: 2]");
}

TEST(StreamParams, CopiesCarryTheCallbacks) {
  int opened = 0;
  stream_params_t params;
  // The closure holds a reference to the local variable, and a copy of the parameters copies that
  // reference. Calling the copy's callback therefore changes the same variable.
  params.on_stream_opened = [&opened](uint64_t, uint64_t stream) { opened = static_cast<int>(stream); };
  const stream_params_t copy = params;
  copy.on_stream_opened(1, 7);
  EXPECT_EQ(opened, 7);
}

}  // namespace
}  // namespace qv::vdk
