// H.264 SPS parsing on hand-built parameter sets: picture size with
// cropping per chroma format and field coding, the value limits, and a VUI
// cut off inside its HRD part.
#include "kwel_media/h264parametersets.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/testmedia.h"

namespace kwel::media {
namespace {

using kwel::media::test::BitWriter;

constexpr int32_t kUnsupported = static_cast<int32_t>(0x800B0005);

struct sps_spec_t {
  const char* what;
  uint8_t profile = 100;
  uint64_t chroma = 1;
  uint64_t log2MaxFrameNumMinus4 = 0;
  int scalingDelta = 0;  // 0: no scaling matrix; else first delta of list 0
  uint64_t widthMbsMinus1 = 119;
  uint64_t heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  uint64_t cropRight = 0, cropBottom = 0;
  bool vuiTiming = false;
  bool vuiCutInHrd = false;
  // expectations
  int32_t code = 0;
  uint64_t width = 0, height = 0;
};

std::vector<uint8_t> Build(const sps_spec_t& s) {
  BitWriter w;
  w.u(8, 0x67);
  w.u(8, s.profile);
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);
  if (s.profile == 100) {
    w.ue(s.chroma);
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, s.scalingDelta != 0);
    if (s.scalingDelta != 0) {
      w.u(1, 1);  // list 0 present
      w.se(s.scalingDelta);
      for (int i = 1; i < 16; ++i) {
        w.se(0);
      }
      for (int i = 1; i < 8; ++i) {
        w.u(1, 0);
      }
    }
  }
  w.ue(s.log2MaxFrameNumMinus4);
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);
  w.u(1, 0);
  w.ue(s.widthMbsMinus1);
  w.ue(s.heightMapUnitsMinus1);
  w.u(1, s.frameMbsOnly);
  if (!s.frameMbsOnly) {
    w.u(1, 0);
  }
  w.u(1, 1);
  const bool crop = s.cropRight != 0 || s.cropBottom != 0;
  w.u(1, crop);
  if (crop) {
    w.ue(0);
    w.ue(s.cropRight);
    w.ue(0);
    w.ue(s.cropBottom);
  }
  const bool vui = s.vuiTiming || s.vuiCutInHrd;
  w.u(1, vui);
  if (vui) {
    w.u(1, 0);  // aspect ratio
    w.u(1, 0);  // overscan
    w.u(1, 0);  // video signal type
    w.u(1, 0);  // chroma loc
    w.u(1, 1);  // timing_info_present_flag
    w.u(32, 1001);
    w.u(32, 60000);
    w.u(1, 1);
    if (s.vuiCutInHrd) {
      w.u(1, 1);  // nal_hrd_parameters_present_flag
      w.ue(0);    // cpb_cnt_minus1, then the data ends
      return w.bytes();
    }
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
  }
  w.trailing();
  return w.bytes();
}

class ParseSpsTest : public ::testing::TestWithParam<sps_spec_t> {};

TEST_P(ParseSpsTest, SizeAndLimits) {
  const auto& s = GetParam();
  const auto bytes = Build(s);
  h264_sps_t sps;
  EXPECT_EQ(ParseSPS(bytes.data(), bytes.size(), sps), s.code);
  if (s.code == 0) {
    EXPECT_EQ(sps.width, s.width);
    EXPECT_EQ(sps.height, s.height);
    if (s.vuiTiming || s.vuiCutInHrd) {
      EXPECT_EQ(sps.vui.num_units_in_tick, 1001u);
      EXPECT_EQ(sps.vui.time_scale, 60000u);
    }
  }
}

sps_spec_t Case(const char* what) {
  sps_spec_t s;
  s.what = what;
  return s;
}

std::vector<sps_spec_t> Cases() {
  std::vector<sps_spec_t> v;
  auto s = Case("HighProgressive1080");
  s.cropBottom = 4, s.width = 1920, s.height = 1080;
  v.push_back(s);
  s = Case("HighInterlaced1080");
  s.frameMbsOnly = false, s.heightMapUnitsMinus1 = 33, s.cropBottom = 2, s.width = 1920, s.height = 1080;
  v.push_back(s);
  s = Case("MonochromeCropsColumns");
  s.chroma = 0, s.cropRight = 4, s.width = 1916, s.height = 1088;
  v.push_back(s);
  // Baseline carries no chroma_format_idc: 4:2:0 is implied, so the crop unit is 2.
  s = Case("BaselineInfers420");
  s.profile = 66, s.cropBottom = 4, s.width = 1920, s.height = 1080;
  v.push_back(s);
  s = Case("ScalingDeltaMinus128Accepted");
  s.scalingDelta = -128, s.cropBottom = 4, s.width = 1920, s.height = 1080;
  v.push_back(s);
  s = Case("ScalingDelta128Refused");
  s.scalingDelta = 128, s.code = kUnsupported;
  v.push_back(s);
  s = Case("FrameNum12Accepted");
  s.log2MaxFrameNumMinus4 = 12, s.width = 1920, s.height = 1088;
  v.push_back(s);
  s = Case("FrameNum13Refused");
  s.log2MaxFrameNumMinus4 = 13, s.code = kUnsupported;
  v.push_back(s);
  s = Case("VuiTiming");
  s.vuiTiming = true, s.width = 1920, s.height = 1088;
  v.push_back(s);
  s = Case("VuiCutInsideHrdKeepsTiming");
  s.vuiCutInHrd = true, s.width = 1920, s.height = 1088;
  v.push_back(s);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseSpsTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ParseSpsTest, EmptyBufferRefused) {
  h264_sps_t sps;
  const uint8_t byte = 0x67;
  EXPECT_EQ(ParseSPS(&byte, 0, sps), static_cast<int32_t>(0x800B0008));
}

TEST(ParsePpsTest, ReadsBaseFieldsAndExtension) {
  BitWriter w;
  w.u(8, 0x68);
  w.ue(3);    // pic_parameter_set_id
  w.ue(0);    // seq_parameter_set_id
  w.u(1, 1);  // entropy_coding_mode_flag
  w.u(1, 0);
  w.ue(0);    // num_slice_groups_minus1
  w.ue(2);
  w.ue(0);
  w.u(1, 0);
  w.u(2, 0);
  w.se(-3);   // pic_init_qp_minus26
  w.se(0);
  w.se(-2);   // chroma_qp_index_offset
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 1);  // transform_8x8_mode_flag
  w.u(1, 0);
  w.se(-2);   // second_chroma_qp_index_offset
  w.trailing();
  h264_pps_t pps;
  const auto& b = w.bytes();
  ASSERT_EQ(ParsePPS(b.data(), b.size(), pps), 0);
  EXPECT_EQ(pps.pic_parameter_set_id, 3u);
  EXPECT_EQ(pps.entropy_coding_mode_flag, 1);
  EXPECT_EQ(pps.pic_init_qp_minus26, -3);
  EXPECT_EQ(pps.transform_8x8_mode_flag, 1);
  EXPECT_EQ(pps.second_chroma_qp_index_offset, -2);
  EXPECT_EQ(H264NalUnitTypeName(5), "IDR Slice");
  EXPECT_EQ(H264NalUnitTypeName(17), "17");
}

// Slice-group map type 6 with a hostile map size: the list of ids it
// announces is far longer than the unit, and the bits it would need wrap
// around in 64-bit arithmetic for these counts. Each parse fails cleanly
// with "range not available" instead of trying to allocate the list.
struct crafted_pps_t {
  const char* what;
  uint64_t numSliceGroupsMinus1;
  uint64_t picSizeInMapUnitsMinus1;
};

class CraftedPpsTest : public ::testing::TestWithParam<crafted_pps_t> {};

TEST_P(CraftedPpsTest, HostileSliceGroupMapFailsCleanly) {
  const crafted_pps_t& c = GetParam();
  BitWriter w;
  w.u(8, 0x68);
  w.ue(0);
  w.ue(0);
  w.u(1, 0);
  w.u(1, 0);
  w.ue(c.numSliceGroupsMinus1);
  w.ue(6);  // slice_group_map_type: explicit ids
  w.ue(c.picSizeInMapUnitsMinus1);
  for (int i = 0; i < 8; ++i) {
    w.u(8, 0xA5);  // a few bytes of "ids"
  }
  w.trailing();
  h264_pps_t pps;
  const auto& b = w.bytes();
  int32_t rc = 0;
  ASSERT_NO_THROW(rc = ParsePPS(b.data(), b.size(), pps)) << c.what;
  EXPECT_EQ(rc, static_cast<int32_t>(0x80010003)) << c.what;
  EXPECT_TRUE(pps.slice_group_id.empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    MapSizes, CraftedPpsTest,
    ::testing::Values(
        // 2^63 ids of 2 bits: 2^64 bits, which wraps to 0.
        crafted_pps_t{"two-bit ids, 2^63 of them", 3, (uint64_t{1} << 63) - 1},
        // 0x5555555555555556 ids of 3 bits: wraps to 2 bits.
        crafted_pps_t{"three-bit ids, wrap to 2 bits", 7, 0x5555555555555555u},
        // The largest ue(v) value: the count itself must not wrap.
        crafted_pps_t{"largest map size", 1, ~uint64_t{0} - 1},
        // Not hostile arithmetic, just more ids than bits left.
        crafted_pps_t{"one-bit ids, more than the unit holds", 1, 1000}),
    [](const ::testing::TestParamInfo<crafted_pps_t>& info) { return "Case" + std::to_string(info.index); });

// Every H.264 sample's SPS and PPS, parsed and compared field by field with
// ffmpeg's header trace; the last VUI fields show that the reader stayed in
// step through the HRD parameters.
class H264TraceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(H264TraceTest, ParsedFieldsMatchHeaderTrace) {
  using namespace kwel::media::test;
  if (TestMediaDir().empty()) {
    GTEST_SKIP() << "KWEL_MEDIA_TESTDATA not set (run via ctest)";
  }
  const std::string name = GetParam();
  const auto units = SplitAnnexB(ReadFile(TestMediaDir() + "/" + name + ".h264"));
  auto trace = ReadTrace(TestMediaDir() + "/" + name + ".trace");
  h264_sps_t sps;
  h264_pps_t pps;
  bool haveSps = false, havePps = false;
  for (const auto& unit : units) {
    std::vector<uint8_t> rbsp;  // the parsers take RBSP bytes
    for (size_t i = 0; i < unit.size(); ++i) {
      if (i >= 2 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0) {
        continue;
      }
      rbsp.push_back(unit[i]);
    }
    if ((unit[0] & 0x1F) == 7 && !haveSps) {
      ASSERT_EQ(ParseSPS(rbsp.data(), rbsp.size(), sps), 0);
      haveSps = true;
    } else if ((unit[0] & 0x1F) == 8 && !havePps) {
      ASSERT_EQ(ParsePPS(rbsp.data(), rbsp.size(), pps), 0);
      havePps = true;
    }
  }
  ASSERT_TRUE(haveSps && havePps);
  const std::map<std::string, int64_t> ours = {
      {"profile_idc", sps.profile_idc},
      {"level_idc", sps.level_idc},
      {"log2_max_frame_num_minus4", static_cast<int64_t>(sps.log2_max_frame_num_minus4)},
      {"pic_order_cnt_type", static_cast<int64_t>(sps.pic_order_cnt_type)},
      {"max_num_ref_frames", static_cast<int64_t>(sps.max_num_ref_frames)},
      {"pic_width_in_mbs_minus1", static_cast<int64_t>(sps.pic_width_in_mbs_minus1)},
      {"pic_height_in_map_units_minus1", static_cast<int64_t>(sps.pic_height_in_map_units_minus1)},
      {"frame_mbs_only_flag", sps.frame_mbs_only_flag},
      {"frame_cropping_flag", sps.frame_cropping_flag},
      {"vui_parameters_present_flag", sps.vui_parameters_present_flag},
      {"num_units_in_tick", sps.vui.num_units_in_tick},
      {"time_scale", sps.vui.time_scale},
      {"nal_hrd_parameters_present_flag", sps.vui.nal_hrd_parameters_present_flag},
      {"pic_struct_present_flag", sps.vui.pic_struct_present_flag},
      {"bitstream_restriction_flag", sps.vui.bitstream_restriction_flag},
      {"max_num_reorder_frames", static_cast<int64_t>(sps.vui.max_num_reorder_frames)},
      {"max_dec_frame_buffering", static_cast<int64_t>(sps.vui.max_dec_frame_buffering)},
      {"entropy_coding_mode_flag", pps.entropy_coding_mode_flag},
      {"weighted_bipred_idc", pps.weighted_bipred_idc},
      {"pic_init_qp_minus26", pps.pic_init_qp_minus26},
      {"chroma_qp_index_offset", pps.chroma_qp_index_offset},
      {"deblocking_filter_control_present_flag", pps.deblocking_filter_control_present_flag},
  };
  for (const auto& [field, value] : ours) {
    if (trace.count(field) != 0) {
      EXPECT_EQ(value, trace[field]) << field;
    }
  }
  EXPECT_EQ(trace.count("pic_width_in_mbs_minus1"), 1u);
  if (sps.vui.nal_hrd_parameters_present_flag) {
    EXPECT_EQ(static_cast<int64_t>(sps.vui.nal_hrd.cpb_cnt_minus1), trace["cpb_cnt_minus1"]);
    EXPECT_EQ(sps.vui.nal_hrd.bit_rate_scale, trace["bit_rate_scale"]);
    EXPECT_EQ(sps.vui.nal_hrd.time_offset_length, trace["time_offset_length"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, H264TraceTest,
                         ::testing::Values("h264_baseline_p25", "h264_high_p30000", "h264_high_i25",
                                           "h264_main_i30000", "h264_hrd_p25"));

}  // namespace
}  // namespace kwel::media
