// HEVC::Parser over the units of a generated H.265 sample and over
// hand-built SPSs: storage by id, replacement, the reset after a failed
// unit, and the bounds on counts read from the stream.
#include "kwel_media/hevcparser.h"

#include <gtest/gtest.h>

#include <map>

#include "support/kwellogcapture.h"
#include "support/testmedia.h"

namespace HEVC {
namespace {

using namespace kwel::media::test;

// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in the test body. It must come before the first read from the media directory, whose name is
// empty when the variable is not set.
#define REQUIRE_MEDIA()                                            \
  if (TestMediaDir().empty()) {                                    \
    GTEST_SKIP() << "KWEL_MEDIA_TESTDATA not set (run via ctest)"; \
  }

// Tests pick units by position and rely on this order in the sample: 0 is the VPS, 1 the SPS, 2
// the PPS and 4 a slice. A regenerated sample has to keep it.
std::vector<std::vector<uint8_t>> SampleUnits() {
  return SplitAnnexB(ReadFile(TestMediaDir() + "/h265_main.h265"));
}

// Goes straight to processNALUnit, so the bytes start at the NAL header and carry no start code.
void Feed(Parser& p, const std::vector<uint8_t>& unit) { p.processNALUnit(unit.data(), unit.size(), nullptr); }

TEST(HevcParserTest, SpsAloneIsStoredUnderItsId) {
  REQUIRE_MEDIA();
  const auto units = SampleUnits();
  Parser p;
  Feed(p, units[1]);
  ASSERT_EQ(p.spsMap.size(), 1u);
  EXPECT_EQ(p.spsMap.begin()->first, p.spsMap.begin()->second->sps_seq_parameter_set_id);
  EXPECT_EQ(p.spsMap.begin()->second->pic_width_in_luma_samples, 320u);
  EXPECT_EQ(p.spsMap.begin()->second->vui.vui_time_scale, 25u);
  // No VPS was fed, so an SPS has to be accepted without the VPS it refers to.
  EXPECT_TRUE(p.vpsMap.empty());
  EXPECT_TRUE(p.ppsMap.empty());
}

TEST(HevcParserTest, SecondPpsWithSameIdReplacesFirst) {
  REQUIRE_MEDIA();
  const auto units = SampleUnits();
  Parser p;
  Feed(p, units[2]);
  // Copies the shared pointer, which keeps the first PPS alive. Its address cannot be reused for
  // the second one, so the pointer comparison below really tells two objects apart.
  const auto first = p.ppsMap.begin()->second;
  Feed(p, units[2]);
  ASSERT_EQ(p.ppsMap.size(), 1u);
  EXPECT_NE(p.ppsMap.begin()->second, first);
  EXPECT_TRUE(*p.ppsMap.begin()->second == *first);
}

TEST(HevcParserTest, FailedUnitClearsEverythingWithLogLine) {
  REQUIRE_MEDIA();
  const auto units = SampleUnits();
  // Three bytes are the two-byte NAL header plus one byte of payload. One byte is only half a
  // header, so that round fails before the unit's type is complete.
  for (size_t cut : {size_t{3}, size_t{1}}) {  // a PPS cut in the middle; a lone header byte
    kwel::testsupport::InstallLogCapture();
    Parser p;
    Feed(p, units[0]);
    Feed(p, units[1]);
    Feed(p, units[4]);  // a slice
    // The maps must be filled at this point, or the checks for empty ones below would pass without
    // any reset.
    ASSERT_EQ(p.vpsMap.size(), 1u);
    ASSERT_EQ(p.slices.size(), 1u);
    std::vector<uint8_t> truncated(units[2].begin(), units[2].begin() + cut);
    Feed(p, truncated);
    EXPECT_TRUE(p.vpsMap.empty());
    EXPECT_TRUE(p.spsMap.empty());
    EXPECT_TRUE(p.ppsMap.empty());
    EXPECT_TRUE(p.slices.empty());
    EXPECT_TRUE(kwel::testsupport::LogContains("Parser::processNALUnit FAILED! Exception: BitstreamReader: not enough data"));
  }
}

TEST(HevcParserTest, ProcessSplitsAnnexBStream) {
  REQUIRE_MEDIA();
  const auto stream = ReadFile(TestMediaDir() + "/h265_main.h265");
  Parser p;
  p.process(stream.data(), stream.size(), 0);
  EXPECT_EQ(p.vpsMap.size(), 1u);
  EXPECT_EQ(p.spsMap.size(), 1u);
  EXPECT_EQ(p.ppsMap.size(), 1u);
  // Slices pile up over the whole stream: nothing drops them when a new picture starts, so three
  // frames leave three entries.
  EXPECT_EQ(p.slices.size(), 3u);  // one slice per frame
  EXPECT_TRUE(isIRAP(p.slices.front()->getType())) << nalUnitTypeName(p.slices.front()->getType());
}

class Recorder : public ParserConsumer {
 public:
  void onParserError(const std::string& message, const void*, int32_t code) override {
    // Text and code are joined by a space, so a test can compare both at once: "text" with code 1
    // is kept as "text 1".
    messages.push_back(message + " " + std::to_string(code));
  }
  std::vector<std::string> messages;
};

// A 320x240 SPS with three sub-layers, ordering info for the top one only,
// and the given short-term reference picture sets.
struct sps_spec_t {
  const char* what;
  // Written as given, while BuildSps codes at most two sets; a larger number announces sets that
  // are not in the data.
  uint64_t numShortTermSets;
  // Values above 4 exceed the sps_max_dec_pic_buffering_minus1 that BuildSps writes.
  uint64_t negativePics;  // of set 0
  bool stored;
};

std::vector<uint8_t> BuildSps(const sps_spec_t& s) {
  BitWriter w;
  w.u(16, 0x4201);  // NAL header: type 33
  w.u(4, 0);
  // The value 2 means three sub-layers. Two of them lie below the top one, which is why the flag
  // bits and the padding further down are needed.
  w.u(3, 2);  // sps_max_sub_layers_minus1
  w.u(1, 1);
  w.u(2, 0), w.u(1, 0), w.u(5, 1);  // Main profile
  w.u(32, 0x60000000);
  // The 4 + 32 + 12 bits make up the 48 bits between the compatibility flags and the level.
  w.u(4, 0x9), w.u(32, 0), w.u(12, 0);
  w.u(8, 60);
  // Two lower sub-layers with two flags each give 4 bits. All are zero, so no sub-layer profile or
  // level data follows.
  w.u(4, 0);   // sub-layer profile/level present flags
  w.u(12, 0);  // reserved_zero_2bits for i = 2..7
  w.ue(0);     // sps_seq_parameter_set_id
  w.ue(1);
  w.ue(320);
  w.ue(240);
  w.u(1, 0);
  w.ue(0), w.ue(0);
  w.ue(4);    // log2_max_pic_order_cnt_lsb_minus4
  w.u(1, 0);  // ordering info for the top sub-layer only
  // One triple only, since the flag before it is 0: buffering 4, reordering 2, latency 0. The
  // parser puts the 4 in the top entry and leaves the lower ones at 0, hence the expected {0, 0,
  // 4}.
  w.ue(4), w.ue(2), w.ue(0);
  w.ue(0), w.ue(1), w.ue(0), w.ue(3), w.ue(0), w.ue(0);
  w.u(1, 0), w.u(1, 0), w.u(1, 0), w.u(1, 0);  // scaling, amp, sao, pcm
  w.ue(s.numShortTermSets);
  // The cap keeps the unit small when the count itself is under test; 0xFFFFFFF0 sets could not be
  // written out.
  for (uint64_t i = 0; i < std::min<uint64_t>(s.numShortTermSets, 2); ++i) {
    if (i > 0) {
      // Set 0 has no earlier set to predict from, so the syntax carries this flag from set 1 on.
      w.u(1, 0);  // not inter-predicted
    }
    const uint64_t negative = i == 0 ? s.negativePics : 1;
    w.ue(negative);
    w.ue(0);
    // With 5 pictures no entries are written, because the parser keeps the counts of such a set
    // and reads none of its entries. Entries written here would be taken for the fields that
    // follow.
    for (uint64_t j = 0; j < negative && negative <= 4; ++j) {
      w.ue(0), w.u(1, 1);
    }
  }
  w.u(1, 0), w.u(1, 0), w.u(1, 0), w.u(1, 0), w.u(1, 0);
  w.trailing();
  return w.bytes();
}

class HandBuiltSpsTest : public ::testing::TestWithParam<sps_spec_t> {};

TEST_P(HandBuiltSpsTest, CountsAreBounded) {
  const auto& s = GetParam();
  kwel::testsupport::InstallLogCapture();
  Parser p;
  Recorder recorder;
  p.addConsumer(&recorder);
  Feed(p, BuildSps(s));
  ASSERT_EQ(p.spsMap.size(), s.stored ? 1u : 0u);
  if (!s.stored) {
    EXPECT_TRUE(kwel::testsupport::LogContains("Parser::processNALUnit FAILED! Exception: "));
    // A refused SPS is not in the map, so there is nothing to dereference below.
    return;
  }
  const SPS& sps = *p.spsMap.begin()->second;
  EXPECT_EQ(sps.sps_max_dec_pic_buffering_minus1, (std::vector<uint32_t>{0, 0, 4}));
  EXPECT_EQ(sps.pic_height_in_luma_samples, 240u);
  ASSERT_EQ(sps.st_ref_pic_set.size(), s.numShortTermSets);
  // Too many negative pictures is reported but not fatal: the SPS is stored, the set keeps its
  // count of 5, and its list stays empty.
  if (s.negativePics > 4) {
    EXPECT_EQ(sps.st_ref_pic_set[0].num_negative_pics, s.negativePics);
    EXPECT_TRUE(sps.st_ref_pic_set[0].delta_poc_s0_minus1.empty());
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0], "ShortTermRefPicSet: num_negative_pics > sps_max_dec_pic_buffering_minus1 1");
  } else {
    EXPECT_EQ(sps.st_ref_pic_set[0].delta_poc_s0_minus1.size(), s.negativePics);
    EXPECT_EQ(sps.vui_parameters_present_flag, 0);
  }
}

// 65 is one above the 64 sets the standard allows. The count of 5 pictures is one above the
// buffering value of 4.
INSTANTIATE_TEST_SUITE_P(Cases, HandBuiltSpsTest,
                         ::testing::Values(sps_spec_t{"Plain", 2, 2, true},
                                           sps_spec_t{"TooManyNegativePicsKeptWithCounts", 1, 5, true},
                                           sps_spec_t{"SixtyFiveSetsRefused", 65, 1, false},
                                           sps_spec_t{"HugeSetCountRefused", 0xFFFFFFF0ULL, 1, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(HevcParserTest, CloneKeepsClassAndFields) {
  SPS sps;
  sps.pic_width_in_luma_samples = 640;
  auto copy = clone(sps);
  auto* asSps = dynamic_cast<SPS*>(copy.get());
  ASSERT_NE(asSps, nullptr);
  EXPECT_TRUE(*asSps == sps);
  AUD aud;
  // An AUD comes back from clone as a plain NALUnit, unlike the SPS above. typeid looks at the
  // object's dynamic type here, as the class is polymorphic.
  EXPECT_EQ(typeid(*clone(aud)), typeid(NALUnit));
}

// The parameter sets of each H.265 sample compared field by field with
// ffmpeg's header trace; the fields after the VUI and its HRD part show the
// reader stayed in step.
class HevcTraceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HevcTraceTest, ParsedFieldsMatchHeaderTrace) {
  REQUIRE_MEDIA();
  const std::string name = GetParam();
  const auto stream = ReadFile(TestMediaDir() + "/" + name + ".h265");
  auto trace = ReadTrace(TestMediaDir() + "/" + name + ".trace");
  Parser p;
  p.process(stream.data(), stream.size(), 0);
  ASSERT_EQ(p.vpsMap.size(), 1u);
  ASSERT_EQ(p.spsMap.size(), 1u);
  ASSERT_EQ(p.ppsMap.size(), 1u);
  const VPS& vps = *p.vpsMap.begin()->second;
  const SPS& sps = *p.spsMap.begin()->second;
  const PPS& pps = *p.ppsMap.begin()->second;
  // Signed 64-bit values hold both the unsigned fields and the negative offsets, so one comparison
  // serves them all.
  const std::map<std::string, int64_t> ours = {
      {"vps_max_sub_layers_minus1", vps.vps_max_sub_layers_minus1},
      {"vps_timing_info_present_flag", vps.vps_timing_info_present_flag},
      {"vps_num_hrd_parameters", vps.vps_num_hrd_parameters},
      {"vps_extension_flag", vps.vps_extension_flag},
      {"general_profile_idc", sps.profile_tier_level.general_profile_idc},
      {"general_level_idc", sps.profile_tier_level.general_level_idc},
      {"chroma_format_idc", sps.chroma_format_idc},
      {"pic_width_in_luma_samples", sps.pic_width_in_luma_samples},
      {"pic_height_in_luma_samples", sps.pic_height_in_luma_samples},
      {"bit_depth_luma_minus8", sps.bit_depth_luma_minus8},
      {"log2_max_pic_order_cnt_lsb_minus4", sps.log2_max_pic_order_cnt_lsb_minus4},
      {"log2_min_luma_coding_block_size_minus3", sps.log2_min_luma_coding_block_size_minus3},
      {"log2_diff_max_min_luma_coding_block_size", sps.log2_diff_max_min_luma_coding_block_size},
      {"max_transform_hierarchy_depth_intra", sps.max_transform_hierarchy_depth_intra},
      {"amp_enabled_flag", sps.amp_enabled_flag},
      {"sample_adaptive_offset_enabled_flag", sps.sample_adaptive_offset_enabled_flag},
      {"num_short_term_ref_pic_sets", sps.num_short_term_ref_pic_sets},
      {"sps_temporal_mvp_enabled_flag", sps.sps_temporal_mvp_enabled_flag},
      {"strong_intra_smoothing_enabled_flag", sps.strong_intra_smoothing_enabled_flag},
      {"vui_parameters_present_flag", sps.vui_parameters_present_flag},
      {"vui_time_scale", sps.vui.vui_time_scale},
      {"vui_hrd_parameters_present_flag", sps.vui.vui_hrd_parameters_present_flag},
      {"nal_hrd_parameters_present_flag", sps.vui.hrd_parameters.nal_hrd_parameters_present_flag},
      {"bitstream_restriction_flag", sps.vui.bitstream_restriction_flag},
      {"log2_max_mv_length_vertical", sps.vui.log2_max_mv_length_vertical},
      {"sps_extension_present_flag", sps.sps_extension_present_flag},
      {"init_qp_minus26", pps.init_qp_minus26},
      {"cu_qp_delta_enabled_flag", pps.cu_qp_delta_enabled_flag},
      {"pps_cb_qp_offset", pps.pps_cb_qp_offset},
      {"tiles_enabled_flag", pps.tiles_enabled_flag},
      {"deblocking_filter_control_present_flag", pps.deblocking_filter_control_present_flag},
      {"log2_parallel_merge_level_minus2", pps.log2_parallel_merge_level_minus2},
      {"pps_extension_present_flag", pps.pps_extension_present_flag},
  };
  for (const auto& [field, value] : ours) {
    // A field the trace does not show is skipped, as not every stream codes every field.
    if (trace.count(field) != 0) {
      EXPECT_EQ(value, trace[field]) << field;
    }
  }
  // Guards against an empty or unread trace, with which the loop above would skip every field and
  // still pass.
  EXPECT_EQ(trace.count("sps_extension_present_flag"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Samples, HevcTraceTest, ::testing::Values("h265_main", "h265_main10", "h265_hrd"));

}  // namespace
}  // namespace HEVC
