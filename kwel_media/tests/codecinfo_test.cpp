// Codec info records built from real key frames that ffmpeg generated at
// test time, compared with what ffprobe, the header trace and ffmpeg's own
// MP4 boxes say about the same streams; plus the refusal paths.
#include "kwel_media/codecinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "support/kwellogcapture.h"
#include "support/testmedia.h"

namespace kwel::media {
namespace {

using namespace kwel::media::test;
using kwel::abstraction::DataSource;

// Codes that GetInstance hands back through its error parameter together with a null pointer;
// success sets 0.
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x800B0001);
constexpr int32_t kInvalidFrame = static_cast<int32_t>(0x800B0003);

// Records from GetInstance are released through codec_info_t::Destroy, not by delete, so an
// accepted one belongs in a Ptr. The refusal checks compare the raw pointer with null, as there is
// nothing to release then.
template <typename T>
struct Deleter {
  void operator()(T* p) const { codec_info_t::Destroy(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Deleter<T>>;

std::string Sample(const std::string& file) { return TestMediaDir() + "/" + file; }

#define REQUIRE_MEDIA()                                         \
  if (TestMediaDir().empty()) {                                 \
    GTEST_SKIP() << "KWEL_MEDIA_TESTDATA not set (run via ctest)"; \
  }

// Frame rate as ffprobe prints it, e.g. "30000/1001".
void ExpectSameRate(const codec_info_video_t& info, const std::string& rate) {
  const auto slash = rate.find('/');
  const uint64_t num = std::stoull(rate.substr(0, slash));
  const uint64_t den = std::stoull(rate.substr(slash + 1));
  // Cross-multiplying compares the values rather than the spelling: 25/1 equals 50/2. The 64-bit
  // operands give the products room.
  EXPECT_EQ(uint64_t{info._frameRateNominator} * den, uint64_t{info._frameRateDenominator} * num)
      << info._frameRateNominator << "/" << info._frameRateDenominator << " vs " << rate;
}

void ExpectProbeMatch(const codec_info_video_t& info, const std::string& name) {
  auto probe = ReadProbe(Sample(name + ".probe"));
  // A failed ASSERT leaves this helper only; the calling test goes on with its own checks.
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(std::to_string(info._width), probe["width"]);
  EXPECT_EQ(std::to_string(info._height), probe["height"]);
  ExpectSameRate(info, probe["r_frame_rate"]);
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof(b), "%02x", data[i]);
    out += b;
  }
  return out;
}

// The parameter is the base name shared by the stream, its probe output, its trace and its MP4
// file.
class H264SampleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(H264SampleTest, KeyFrameMatchesProbeTraceAndMp4) {
  REQUIRE_MEDIA();
  const std::string name = GetParam();
  const auto stream = ReadFile(Sample(name + ".h264"));
  // GetInstance takes units with four-byte lengths in front; Annex B start codes are refused, as
  // H264RefusalTest shows. The flag is false for H.264 and true for H.265.
  const auto frame = FirstPictureLengthPrefixed(stream, false);
  int32_t error = -1;
  Ptr<codec_info_video_h264_t> info(codec_info_video_h264_t::GetInstance(frame.data(), frame.size(), 90000, error));
  ASSERT_TRUE(info) << std::hex << error;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(info->codec, CODEC_VIDEO_H264);
  EXPECT_EQ(info->clockRate, 90000u);
  ExpectProbeMatch(*info, name);

  auto trace = ReadTrace(Sample(name + ".trace"));
  // The flags go back into the byte they were read from, set0 at bit 7: set0 and set1 alone give
  // 0xC0.
  const unsigned constraints = (trace["constraint_set0_flag"] << 7) | (trace["constraint_set1_flag"] << 6) |
                               (trace["constraint_set2_flag"] << 5) | (trace["constraint_set3_flag"] << 4) |
                               (trace["constraint_set4_flag"] << 3) | (trace["constraint_set5_flag"] << 2) |
                               trace["reserved_zero_2bits"];
  char expected[32];
  // Three bytes in hex: profile 66, constraints 0xC0 and level 30 give avc1.42c01e.
  std::snprintf(expected, sizeof(expected), "avc1.%02x%02x%02x", static_cast<unsigned>(trace["profile_idc"]),
                constraints, static_cast<unsigned>(trace["level_idc"]));
  EXPECT_EQ(info->rfc6381Codec, expected);

  // ffmpeg's avcC may add the High-profile extension; the part up to the PPS is common.
  const auto avcc = FindBox(ReadFile(Sample(name + ".mp4")), "avcC");
  ASSERT_FALSE(avcc.empty());
  // Our record may be the shorter one, so its length bounds the comparison. Without this check Hex
  // could read past the end of avcc.
  ASSERT_LE(info->GetCodecBytesSize(), avcc.size());
  EXPECT_EQ(Hex(info->GetCodecBytes(), info->GetCodecBytesSize()), Hex(avcc.data(), info->GetCodecBytesSize()));
}

INSTANTIATE_TEST_SUITE_P(Samples, H264SampleTest,
                         ::testing::Values("h264_baseline_p25", "h264_high_p30000", "h264_high_i25",
                                           "h264_main_i30000"));

class H265SampleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(H265SampleTest, KeyFrameMatchesProbeTraceAndMp4) {
  REQUIRE_MEDIA();
  const std::string name = GetParam();
  const auto stream = ReadFile(Sample(name + ".h265"));
  const auto units = SplitAnnexB(stream);
  const auto frame = FirstPictureLengthPrefixed(stream, true);
  int32_t error = -1;
  Ptr<codec_info_video_h265_t> info(codec_info_video_h265_t::GetInstance(frame.data(), frame.size(), 90000, error));
  ASSERT_TRUE(info) << std::hex << error;
  EXPECT_EQ(info->codec, CODEC_VIDEO_H265);
  ExpectProbeMatch(*info, name);

  auto trace = ReadTrace(Sample(name + ".trace"));
  // Flag j goes to bit j although flag 0 comes first in the stream, so the number is the reverse
  // of the coded order: flags 1 and 2 alone give 6.
  uint32_t compatibility = 0;
  for (int j = 0; j < 32; ++j) {
    compatibility |= static_cast<uint32_t>(trace["general_profile_compatibility_flag[" + std::to_string(j) + "]"])
                     << j;
  }
  char expected[64];
  std::snprintf(expected, sizeof(expected), "hev1.%u.%x.%c%u", static_cast<unsigned>(trace["general_profile_idc"]),
                compatibility, trace["general_tier_flag"] ? 'H' : 'L',
                static_cast<unsigned>(trace["general_level_idc"]));
  EXPECT_EQ(info->rfc6381Codec, expected);

  // Layout: fixed fields, then the three arrays holding the stream's own units.
  ASSERT_EQ(units[0][0] >> 1, 32);
  const std::vector<uint8_t>& v = units[0];
  const std::vector<uint8_t>& s = units[1];
  const std::vector<uint8_t>& p = units[2];
  // 23 fixed bytes and, for each of the three arrays, 5 bytes in front of the unit: type 1, unit
  // count 2, unit length 2. 23 + 15 = 38.
  ASSERT_EQ(info->GetCodecBytesSize(), 38 + v.size() + s.size() + p.size());
  const uint8_t* c = info->GetCodecBytes();
  EXPECT_EQ(Hex(c + 6, 6), "ffffffffffff");  // constraint flags, all ones
  // min_spatial_segmentation f000, parallelism fc, 4:2:0 fd, 8-bit f8 f8,
  // avgFrameRate 0000, lengthSizeMinusOne 03, three arrays
  EXPECT_EQ(Hex(c + 13, 10), "f000fcfdf8f800000303");
  // 0xa0 is the completeness bit 0x80 with type 32 (0x20), followed by a 16-bit count of 1.
  EXPECT_EQ(Hex(c + 23, 3), "a00001");  // complete array of one VPS
  EXPECT_EQ(std::vector<uint8_t>(c + 28, c + 28 + v.size()), v);
  EXPECT_EQ(std::vector<uint8_t>(c + 33 + v.size(), c + 33 + v.size() + s.size()), s);
  EXPECT_EQ(std::vector<uint8_t>(c + 38 + v.size() + s.size(), c + info->GetCodecBytesSize()), p);

  // Profile, compatibility and level bytes agree with ffmpeg's hvcC.
  const auto hvcc = FindBox(ReadFile(Sample(name + ".mp4")), "hvcC");
  ASSERT_GE(hvcc.size(), 23u);
  EXPECT_EQ(Hex(c, 6), Hex(hvcc.data(), 6));
  // Byte 12 is the level. Bytes 6 to 11 are left out, as the record fills them with ones instead
  // of the stream's constraint flags.
  EXPECT_EQ(c[12], hvcc[12]);
}

INSTANTIATE_TEST_SUITE_P(Samples, H265SampleTest, ::testing::Values("h265_main", "h265_main10"));

class Av1SampleTest : public ::testing::TestWithParam<const char*> {};

TEST_P(Av1SampleTest, KeyFrameMatchesProbeTraceAndMp4) {
  REQUIRE_MEDIA();
  const std::string name = GetParam();
  const auto units = SplitTemporalUnits(ReadFile(Sample(name + ".obu")));
  ASSERT_FALSE(units.empty());
  int32_t error = -1;
  Ptr<codec_info_video_av1_t> info(
      codec_info_video_av1_t::GetInstance(units[0].data(), units[0].size(), 90000, error));
  ASSERT_TRUE(info) << std::hex << error;
  EXPECT_EQ(info->codec, CODEC_VIDEO_AV1);
  EXPECT_EQ(info->state.frameHeader.frame_type, qv::media::av1::KEY_FRAME);
  ExpectProbeMatch(*info, name);

  auto trace = ReadTrace(Sample(name + ".trace"));
  // twelve_bit counts only with high_bitdepth set; otherwise the depth is 8.
  const unsigned bitDepth = trace["high_bitdepth"] ? (trace["twelve_bit"] ? 12 : 10) : 8;
  char expected[64];
  std::snprintf(expected, sizeof(expected), "av01.%u.%02u%c.%02u", static_cast<unsigned>(trace["seq_profile"]),
                static_cast<unsigned>(trace["seq_level_idx[0]"]), trace["seq_tier[0]"] ? 'H' : 'M', bitDepth);
  EXPECT_EQ(info->rfc6381Codec, expected);

  const auto av1c = FindBox(ReadFile(Sample(name + ".mp4")), "av1C");
  ASSERT_GE(av1c.size(), 4u);
  ASSERT_EQ(info->GetCodecBytesSize(), 4u);
  EXPECT_EQ(Hex(info->GetCodecBytes(), 3), Hex(av1c.data(), 3));
  // ffmpeg leaves the initial presentation delay out; ours comes from the sequence header.
  const uint8_t delay = static_cast<uint8_t>((trace["initial_display_delay_present_flag"] << 4) |
                                             (trace["initial_display_delay_minus_1[0]"] & 0x0F));
  // The flag is in bit 4, the value in the low four: present with a minus-one value of 9 gives
  // 0x19.
  EXPECT_EQ(info->GetCodecBytes()[3], delay);
}

INSTANTIATE_TEST_SUITE_P(Samples, Av1SampleTest, ::testing::Values("av1_8bit", "av1_10bit"));

TEST(Av1CodecInfoTest, LaterTemporalUnitsParseOnTheSameState) {
  REQUIRE_MEDIA();
  const auto units = SplitTemporalUnits(ReadFile(Sample("av1_8bit.obu")));
  ASSERT_GE(units.size(), 3u);
  // One State for the stream, since a later unit may come without a sequence header and then needs
  // the one kept from before.
  qv::media::av1::State state;
  for (const auto& tu : units) {
    state.frameHeader = {};
    // Cleared for each unit, so that the 1 checked below comes from this unit's header.
    state.frameHeaderSeen = 0;
    ASSERT_TRUE(state.Parse(tu.data(), tu.size()));
    EXPECT_EQ(state.frameHeaderSeen, 1);
    EXPECT_EQ(state.frameHeader.FrameWidth, 320u);
    EXPECT_EQ(state.frameHeader.FrameHeight, 240u);
  }
}

struct aac_case_t {
  const char* name;
  // 5 bits of type, 4 of index, 4 of channels and 3 zero bits: 2, 3, 2 is 00010 0011 0010 000 =
  // 0x11 0x90.
  uint8_t asc0, asc1;  // AudioSpecificConfig: object type 2, frequency index, channels
};

class AacSampleTest : public ::testing::TestWithParam<aac_case_t> {};

TEST_P(AacSampleTest, AdtsHeaderGivesConfig) {
  REQUIRE_MEDIA();
  const std::string name = GetParam().name;
  const auto adts = ReadFile(Sample(name + ".aac"));
  // No extraData is set, so the config has to be derived from the ADTS header in the data.
  media_frame_t frame;
  frame.codec = CODEC_AUDIO_AAC;
  frame.data = adts.data();
  frame.size = adts.size();
  int32_t error = -1;
  Ptr<codec_info_audio_aac_t> info(codec_info_audio_aac_t::GetInstance(frame, error));
  ASSERT_TRUE(info) << std::hex << error;
  auto probe = ReadProbe(Sample(name + ".probe"));
  EXPECT_EQ(std::to_string(info->clockRate), probe["sample_rate"]);
  EXPECT_EQ(std::to_string(info->channels), probe["channels"]);
  EXPECT_EQ(info->rfc6381Codec, "mp4a.40.2");
  EXPECT_EQ(info->audioSpecificConfig[0], GetParam().asc0);
  EXPECT_EQ(info->audioSpecificConfig[1], GetParam().asc1);
  EXPECT_EQ(info->samplesPerFrame, 1024u);
}

INSTANTIATE_TEST_SUITE_P(Samples, AacSampleTest,
                         ::testing::Values(aac_case_t{"aac_48k_stereo", 0x11, 0x90},   // 2, 3, 2
                                           aac_case_t{"aac_44k_mono", 0x12, 0x08}));  // 2, 4, 1

TEST(AacCodecInfoTest, AudioSpecificConfigAcceptsOtherObjectTypes) {
  // object type 5 (SBR), index 3 (48000), 2 channels: 00101 0011 0010 000
  const uint8_t asc[] = {0x29, 0x90};
  // No ADTS syncword here: the description must come from extraData.
  const uint8_t payload[16] = {};
  media_frame_t frame;
  frame.codec = CODEC_AUDIO_AAC;
  frame.data = payload;
  frame.size = sizeof(payload);
  frame.extraData = asc;
  frame.extraSize = sizeof(asc);
  int32_t error = -1;
  Ptr<codec_info_audio_aac_t> info(codec_info_audio_aac_t::GetInstance(frame, error));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rfc6381Codec, "mp4a.40.5");
  EXPECT_EQ(info->clockRate, 48000u);
}

// Each profile of an MPEG-4 ADTS header is its object type; MPEG-2 headers
// name three.
TEST(AacCodecInfoTest, AdtsProfilesGiveTheirObjectTypes) {
  struct profile_case_t {
    uint8_t idByte;        // byte 1: syncword end, ID, layer, no CRC
    uint8_t profileByte;   // byte 2: profile (2 bits), index 3, private 0, channel bit 0
    const char* codec;     // empty: refused
    uint8_t asc0;
  };
  // asc0 is (type << 3) | (index >> 1) with type = profile + 1. LC with index 3 gives (2 << 3) | 1
  // = 0x11. The low bit of the index and the channels make up the second byte, 0x80 | (2 << 3) =
  // 0x90.
  const profile_case_t cases[] = {
      {0xF1, 0x0C, "mp4a.40.1", 0x09},  // Main
      {0xF1, 0x4C, "mp4a.40.2", 0x11},  // LC
      {0xF1, 0x8C, "mp4a.40.3", 0x19},  // SSR
      {0xF1, 0xCC, "mp4a.40.4", 0x21},  // LTP
      {0xF9, 0x4C, "mp4a.40.2", 0x11},  // MPEG-2 LC
      {0xF9, 0xCC, "", 0},              // MPEG-2, reserved profile
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.idByte) << " " << int(c.profileByte));
    // The channel count is split over bytes 2 and 3: a 0 bit in front, then the two top bits of
    // 0x80, 10, give 2. The remaining bytes, frame length field included, are zero and do not stop
    // the parser.
    uint8_t adts[16] = {0xFF, c.idByte, c.profileByte, 0x80};  // 2 channels
    media_frame_t frame;
    frame.codec = CODEC_AUDIO_AAC;
    frame.data = adts;
    frame.size = sizeof(adts);
    int32_t error = 0;
    Ptr<codec_info_audio_aac_t> info(codec_info_audio_aac_t::GetInstance(frame, error));
    if (*c.codec == '\0') {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(error, kInvalidFrame);
      continue;
    }
    ASSERT_TRUE(info) << std::hex << error;
    EXPECT_EQ(info->rfc6381Codec, c.codec);
    EXPECT_EQ(info->audioSpecificConfig[0], c.asc0);
    EXPECT_EQ(info->audioSpecificConfig[1], 0x90);
    EXPECT_EQ(info->clockRate, 48000u);
  }
}

TEST(AacCodecInfoTest, AdtsRefusals) {
  struct refusal_t {
    uint8_t profileIndexByte;  // byte 2: profile (2 bits), index (4), private, channel bit
    int32_t code;
  };
  // 0x7C is 01 1111 0 0 and 0x74 is 01 1101 0 0. Index 15 is the escape for an explicit rate and
  // has its own code; 13 names no rate and makes the frame invalid.
  const refusal_t cases[] = {
      {0x7C, kNotImplemented},   // profile 1, index 15
      {0x74, kInvalidFrame},     // profile 1, index 13
  };
  for (const auto& c : cases) {
    uint8_t adts[16] = {0xFF, 0xF1, c.profileIndexByte, 0x80};
    media_frame_t frame;
    frame.codec = CODEC_AUDIO_AAC;
    frame.data = adts;
    frame.size = sizeof(adts);
    int32_t error = 0;
    EXPECT_EQ(codec_info_audio_aac_t::GetInstance(frame, error), nullptr);
    EXPECT_EQ(error, c.code) << std::hex << int(c.profileIndexByte);
  }
}

// Hand-made H.264 units: a Baseline 320x240 SPS (from the generated sample's
// layout would also do, but these keep the cases self-contained).
std::vector<uint8_t> MakeSps() {
  BitWriter w;
  w.u(8, 0x67);  // NAL header: SPS
  // Profile 66 has no chroma format or bit depth fields, so the frame number field follows the id
  // at once.
  w.u(8, 66);    // profile_idc
  w.u(8, 0xC0);  // constraint flags
  w.u(8, 30);    // level_idc
  w.ue(0);       // seq_parameter_set_id
  w.ue(0);       // log2_max_frame_num_minus4
  // Type 2 needs no further order count fields; types 0 and 1 would add some here.
  w.ue(2);       // pic_order_cnt_type
  w.ue(1);       // max_num_ref_frames
  w.u(1, 0);     // gaps
  // In macroblocks of 16: (19 + 1) * 16 = 320, and (14 + 1) * 16 = 240 as long as
  // frame_mbs_only_flag is 1.
  w.ue(19);      // pic_width_in_mbs_minus1 -> 320
  w.ue(14);      // pic_height_in_map_units_minus1 -> 240
  w.u(1, 1);     // frame_mbs_only_flag
  w.u(1, 1);     // direct_8x8_inference_flag
  w.u(1, 0);     // frame_cropping_flag
  // Without VUI there is no timing, which ParameterSetOrderRules uses to check the 30 fps default.
  w.u(1, 0);     // vui_parameters_present_flag
  w.trailing();
  return w.bytes();
}

// The low five bits of the first byte are the unit type: 0x67 is SPS 7, 0x68 PPS 8, 0x06 SEI 6.
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x38, 0x80};
const std::vector<uint8_t> kSei = {0x06, 0x05, 0x01, 0x00, 0x80};

struct h264_refusal_t {
  const char* what;
  std::vector<uint8_t> payload;
  int32_t code;
};

class H264RefusalTest : public ::testing::TestWithParam<h264_refusal_t> {};

TEST_P(H264RefusalTest, FailsWithCode) {
  int32_t error = 0;
  const auto& p = GetParam().payload;
  EXPECT_EQ(codec_info_video_h264_t::GetInstance(p.data(), p.size(), 90000, error), nullptr);
  EXPECT_EQ(error, GetParam().code) << std::hex << error;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> v, size_t n) {
  // n has to stay within v.size(): resize would otherwise append zeros instead of cutting.
  v.resize(n);
  return v;
}

// The length 00 01 00 00 is 65536, and 0x40 claims 64 bytes, more than the SPS behind it has. Cut
// to 5 bytes, the SPS ends after the ue(v) codes 1, 1, 011 and 010, so the next read runs out of
// bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, H264RefusalTest,
    ::testing::Values(
        h264_refusal_t{"AnnexB", Concat({{0, 0, 0, 1}, MakeSps(), {0, 0, 0, 1}, kPps}), kNotImplemented},
        h264_refusal_t{"NalLengthAbove64K", Concat({{0, 1, 0, 0, 0x67}, MakeSps()}), kInvalidFrame},
        h264_refusal_t{"NalLengthBeyondData", Concat({{0, 0, 0, 0x40}, MakeSps()}), kInvalidFrame},
        h264_refusal_t{"PpsOnly", LengthPrefixed({kPps, kPps, kSei}), kInvalidFrame},
        h264_refusal_t{"SpsTooShort", LengthPrefixed({{0x67, 66, 0xC0}, kPps, kSei}), kInvalidFrame},
        // Cut inside the ue(v) fields: the bit reader's range code comes through.
        h264_refusal_t{"SpsTruncated", LengthPrefixed({Truncated(MakeSps(), 5), kPps, kSei}),
                       static_cast<int32_t>(0x80010003)}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(H264CodecInfoTest, ParameterSetOrderRules) {
  const auto sps = MakeSps();
  // Differs from kPps in the last byte, so the check on _pps tells which of the two was kept.
  const std::vector<uint8_t> pps2 = {0x68, 0xCE, 0x38, 0x81};
  // Slice-group map type 6 announcing 2^63 ids of 2 bits.
  const std::vector<uint8_t> kCraftedPps = {0x68, 0xC2, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x2D,
                                            0x2D, 0x2C};
  struct order_t {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> pps;
  };
  // A pair is complete at the first PPS after an SPS. In {sps, kPps, sps, pps2} the second unit
  // completes it, so pps2 is not taken.
  const order_t cases[] = {
      {{kPps, sps, pps2}, pps2},       // a PPS before the SPS is forgotten
      {{sps, kPps, sps, pps2}, kPps},  // the walk stops at the first pair
      {{sps, kSei, kPps}, kPps},       // other units in between are skipped
      // A PPS is carried as it stands and never parsed: one whose
      // slice-group id list could not be read does not stop the key frame.
      {{sps, kCraftedPps}, kCraftedPps},
  };
  for (const auto& c : cases) {
    const auto payload = LengthPrefixed(c.units);
    int32_t error = -1;
    Ptr<codec_info_video_h264_t> info(codec_info_video_h264_t::GetInstance(payload.data(), payload.size(), 90000, error));
    ASSERT_TRUE(info) << std::hex << error;
    EXPECT_EQ(info->_pps, c.pps);
    EXPECT_EQ(info->_width, 320u);
    EXPECT_EQ(info->_height, 240u);
    // No VUI timing: 30 fps, 3000 ticks of 90 kHz per frame.
    EXPECT_EQ(info->_frameRateNominator, 30u);
    EXPECT_EQ(info->_frameRateDenominator, 1u);
    EXPECT_DOUBLE_EQ(info->GetLogicalDuration(), 3000.0);
    EXPECT_EQ(info->rfc6381Codec, "avc1.42c01e");
    // avcC of a 10-byte SPS and 4-byte PPS.
    ASSERT_EQ(info->GetCodecBytesSize(), 11 + sps.size() + c.pps.size());
    // 01 is the version, 42c01e the profile bytes, ff stands for four-byte lengths, e1 for one
    // SPS, then comes its 16-bit size. These 8 bytes and 3 more for PPS count and size make up the
    // 11.
    char header[32];
    std::snprintf(header, sizeof(header), "0142c01effe1%04zx", sps.size());
    EXPECT_EQ(Hex(info->GetCodecBytes(), 8), header);
  }
}

TEST(H264CodecInfoTest, FrameFormReadsFromDataSourceAtOffset) {
  const auto payload = LengthPrefixed({MakeSps(), kPps, kSei});
  // Were the offset ignored, these bytes would be read as a unit length of 0xAAAAAAAA and the call
  // would fail.
  std::vector<uint8_t> file(7, 0xAA);  // bytes before the payload
  file.insert(file.end(), payload.begin(), payload.end());
  int32_t error = 0;
  DataSource* source = DataSource::GetInstance(file.data(), file.size(), error);
  media_frame_t frame;
  frame.keyFrame = true;
  frame.source = source;
  frame.offset = 7;
  frame.size = payload.size();
  // This form has no clock rate parameter; the record takes the rate from the dts.
  frame.timestamps.dts.clockRate = 90000;
  Ptr<codec_info_video_h264_t> info(codec_info_video_h264_t::GetInstance(frame, error));
  ASSERT_TRUE(info) << std::hex << error;
  EXPECT_EQ(info->_width, 320u);
  EXPECT_EQ(info->clockRate, 90000u);

  // The payload is unchanged and still holds SPS and PPS; the flag alone makes the call refuse.
  frame.keyFrame = false;
  EXPECT_EQ(codec_info_video_h264_t::GetInstance(frame, error), nullptr);
  EXPECT_EQ(error, kInvalidFrame);
  DataSource::Release(source);
}

TEST(H265CodecInfoTest, AcceptsUnitsBeforeVpsButNotTen) {
  REQUIRE_MEDIA();
  const auto units = SplitAnnexB(ReadFile(Sample("h265_main.h265")));
  const std::vector<uint8_t> aud = {0x46, 0x01, 0x50};
  // Two units in front of the VPS are skipped; ten are too many. Where between them the limit lies
  // is not pinned down here.
  std::vector<std::vector<uint8_t>> accepted = {aud, aud};
  accepted.insert(accepted.end(), units.begin(), units.begin() + 3);
  std::vector<std::vector<uint8_t>> refused(10, aud);
  refused.insert(refused.end(), units.begin(), units.begin() + 3);

  int32_t error = -1;
  auto payload = LengthPrefixed(accepted);
  Ptr<codec_info_video_h265_t> info(codec_info_video_h265_t::GetInstance(payload.data(), payload.size(), 90000, error));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->_width, 320u);
  payload = LengthPrefixed(refused);
  EXPECT_EQ(codec_info_video_h265_t::GetInstance(payload.data(), payload.size(), 90000, error), nullptr);
  EXPECT_EQ(error, kInvalidFrame);
}

TEST(H265CodecInfoTest, TruncatedSpsGivesUndescribedRecord) {
  REQUIRE_MEDIA();
  auto units = SplitAnnexB(ReadFile(Sample("h265_main.h265")));
  // Two header bytes and six of payload: the SPS ends before its level, and so before the picture
  // size.
  units[1].resize(8);
  const auto payload = LengthPrefixed({units[0], units[1], units[2]});
  int32_t error = -1;
  Ptr<codec_info_video_h265_t> info(codec_info_video_h265_t::GetInstance(payload.data(), payload.size(), 90000, error));
  // Unlike a broken H.264 SPS, this gives a record and error 0. A caller has to look at the codec
  // string, the width or the codec bytes to tell that nothing was described.
  ASSERT_TRUE(info);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(info->rfc6381Codec, "unk");
  EXPECT_EQ(info->_width, 0u);
  EXPECT_EQ(info->GetCodecBytes(), nullptr);
}

TEST(H265CodecInfoTest, SpsAbove64KRefusedWithLogLine) {
  REQUIRE_MEDIA();
  const auto units = SplitAnnexB(ReadFile(Sample("h265_main.h265")));
  auto payload = LengthPrefixed({units[0]});
  // Length 65536, one more than the 16-bit length field of an hvcC array can hold.
  const uint8_t length[] = {0x00, 0x01, 0x00, 0x00};
  payload.insert(payload.end(), length, length + 4);
  // The announced bytes are really there, so the refusal comes from the size and not from missing
  // data. The filler 0x42 also reads as an SPS header byte, 33 << 1.
  payload.resize(payload.size() + 0x10000, 0x42);
  kwel::testsupport::InstallLogCapture();
  int32_t error = 0;
  EXPECT_EQ(codec_info_video_h265_t::GetInstance(payload.data(), payload.size(), 90000, error), nullptr);
  EXPECT_EQ(error, kInvalidFrame);
  EXPECT_TRUE(kwel::testsupport::LogContains("<-# codec_info_video_h265_t::ParseVpsSpsPps FAILED! Invalid SPS NALU size=65536"));
}

TEST(Av1CodecInfoTest, FrameWithoutSequenceHeaderFails) {
  REQUIRE_MEDIA();
  const auto units = SplitTemporalUnits(ReadFile(Sample("av1_8bit.obu")));
  std::vector<qv::media::av1::ParsedObu> obus;
  ASSERT_TRUE(qv::media::av1::ParseObus(units[0].data(), units[0].size(), obus));
  std::vector<uint8_t> frameOnly;
  for (const auto& obu : obus) {
    if (obu.type == qv::media::av1::OBU_FRAME) {
      // Takes the whole OBU with its header and size field, so it can still be parsed by itself.
      frameOnly.assign(obu.start, obu.start + obu.headerSize + obu.payloadSize);
    }
  }
  // Without a frame OBU the call would get empty input and fail for another reason.
  ASSERT_FALSE(frameOnly.empty());
  int32_t error = 0;
  EXPECT_EQ(codec_info_video_av1_t::GetInstance(frameOnly.data(), frameOnly.size(), 90000, error), nullptr);
  EXPECT_EQ(error, kInvalidFrame);
}

}  // namespace
}  // namespace kwel::media
