// H.264 sequence and picture parameter sets (clauses 7.3.2.1.1, 7.3.2.2 and
// Annex E) and the displayed picture size. Free functions without state; the
// codec-info factory calls ParseSPS on the SPS of a key frame, after the
// emulation-prevention bytes were removed. Field names are those of the
// standard; flags are bytes holding 0 or 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/bitsreaderstate.h"

namespace kwel::media {

// Upper limit of log2_max_frame_num_minus4 and log2_max_pic_order_cnt_lsb_minus4.
inline constexpr uint64_t kMaxLog2Minus4 = 12;
// Upper limit of cpb_cnt_minus1.
inline constexpr uint64_t kMaxCpbCntMinus1 = 31;

struct h264_hrd_t {
  uint64_t cpb_cnt_minus1 = 0;
  uint8_t bit_rate_scale = 0;
  uint8_t cpb_size_scale = 0;
  std::vector<uint64_t> bit_rate_value_minus1;
  std::vector<uint64_t> cpb_size_value_minus1;
  std::vector<uint8_t> cbr_flag;
  uint8_t initial_cpb_removal_delay_length_minus1 = 0;
  uint8_t cpb_removal_delay_length_minus1 = 0;
  uint8_t dpb_output_delay_length_minus1 = 0;
  uint8_t time_offset_length = 0;
};

struct h264_vui_t {
  uint8_t aspect_ratio_info_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  uint8_t overscan_info_present_flag = 0;
  uint8_t overscan_appropriate_flag = 0;
  uint8_t video_signal_type_present_flag = 0;
  uint8_t video_format = 0;
  uint8_t video_full_range_flag = 0;
  uint8_t colour_description_present_flag = 0;
  uint8_t colour_primaries = 0;
  uint8_t transfer_characteristics = 0;
  uint8_t matrix_coefficients = 0;
  uint8_t chroma_loc_info_present_flag = 0;
  uint64_t chroma_sample_loc_type_top_field = 0;
  uint64_t chroma_sample_loc_type_bottom_field = 0;
  uint8_t timing_info_present_flag = 0;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  uint8_t fixed_frame_rate_flag = 0;
  uint8_t nal_hrd_parameters_present_flag = 0;
  h264_hrd_t nal_hrd;
  uint8_t vcl_hrd_parameters_present_flag = 0;
  h264_hrd_t vcl_hrd;
  uint8_t low_delay_hrd_flag = 0;
  uint8_t pic_struct_present_flag = 0;
  uint8_t bitstream_restriction_flag = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  uint64_t max_bytes_per_pic_denom = 0;
  uint64_t max_bits_per_mb_denom = 0;
  uint64_t log2_max_mv_length_horizontal = 0;
  uint64_t log2_max_mv_length_vertical = 0;
  uint64_t max_num_reorder_frames = 0;
  uint64_t max_dec_frame_buffering = 0;
};

struct h264_sps_t {
  uint8_t profile_idc = 0;
  uint8_t constraint_set0_flag = 0;
  uint8_t constraint_set1_flag = 0;
  uint8_t constraint_set2_flag = 0;
  uint8_t constraint_set3_flag = 0;
  uint8_t constraint_set4_flag = 0;
  uint8_t constraint_set5_flag = 0;
  uint8_t reserved_zero_2bits = 0;
  uint8_t level_idc = 0;
  uint64_t seq_parameter_set_id = 0;
  uint64_t chroma_format_idc = 0;
  uint8_t separate_colour_plane_flag = 0;
  uint64_t bit_depth_luma_minus8 = 0;
  uint64_t bit_depth_chroma_minus8 = 0;
  uint8_t qpprime_y_zero_transform_bypass_flag = 0;
  uint8_t seq_scaling_matrix_present_flag = 0;
  uint8_t seq_scaling_list_present_flag[12] = {};
  uint64_t log2_max_frame_num_minus4 = 0;
  uint64_t pic_order_cnt_type = 0;
  uint64_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t delta_pic_order_always_zero_flag = 0;
  int64_t offset_for_non_ref_pic = 0;
  int64_t offset_for_top_to_bottom_field = 0;
  uint64_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  uint64_t max_num_ref_frames = 0;
  uint8_t gaps_in_frame_num_value_allowed_flag = 0;
  uint64_t pic_width_in_mbs_minus1 = 0;
  uint64_t pic_height_in_map_units_minus1 = 0;
  uint8_t frame_mbs_only_flag = 0;
  uint8_t mb_adaptive_frame_field_flag = 0;
  uint8_t direct_8x8_inference_flag = 0;
  uint8_t frame_cropping_flag = 0;
  uint64_t frame_crop_left_offset = 0;
  uint64_t frame_crop_right_offset = 0;
  uint64_t frame_crop_top_offset = 0;
  uint64_t frame_crop_bottom_offset = 0;
  uint8_t vui_parameters_present_flag = 0;
  h264_vui_t vui;
  uint64_t width = 0;   // luma samples after cropping
  uint64_t height = 0;
};

struct h264_pps_t {
  uint64_t pic_parameter_set_id = 0;
  uint64_t seq_parameter_set_id = 0;
  uint8_t entropy_coding_mode_flag = 0;
  uint8_t bottom_field_pic_order_in_frame_present_flag = 0;
  uint64_t num_slice_groups_minus1 = 0;
  uint64_t slice_group_map_type = 0;
  std::vector<uint64_t> run_length_minus1;
  std::vector<uint64_t> top_left;
  std::vector<uint64_t> bottom_right;
  uint8_t slice_group_change_direction_flag = 0;
  uint64_t slice_group_change_rate_minus1 = 0;
  uint64_t pic_size_in_map_units_minus1 = 0;
  std::vector<uint32_t> slice_group_id;
  uint64_t num_ref_idx_l0_default_active_minus1 = 0;
  uint64_t num_ref_idx_l1_default_active_minus1 = 0;
  uint8_t weighted_pred_flag = 0;
  uint8_t weighted_bipred_idc = 0;
  int64_t pic_init_qp_minus26 = 0;
  int64_t pic_init_qs_minus26 = 0;
  int64_t chroma_qp_index_offset = 0;
  uint8_t deblocking_filter_control_present_flag = 0;
  uint8_t constrained_intra_pred_flag = 0;
  uint8_t redundant_pic_cnt_present_flag = 0;
  uint8_t transform_8x8_mode_flag = 0;
  uint8_t pic_scaling_matrix_present_flag = 0;
  uint8_t pic_scaling_list_present_flag[12] = {};
  int64_t second_chroma_qp_index_offset = 0;
};

// SPS NAL unit from its header byte; the header byte is skipped. bits, when
// given, receives the bit position after the last element read.
int32_t ParseSPS(const uint8_t* data, uint64_t size, h264_sps_t& sps, uint64_t* bits = nullptr);
int32_t ParseSPSVUI(BitsReaderState& reader, h264_vui_t& vui);
int32_t ParseHRD(BitsReaderState& reader, h264_hrd_t& hrd);
void ComputeResolution(h264_sps_t& sps);

// PPS NAL unit from its header byte. The scaling-list count of the extension
// assumes a chroma format other than 4:4:4 (no SPS is at hand).
int32_t ParsePPS(const uint8_t* data, uint64_t size, h264_pps_t& pps, uint64_t* bits = nullptr);

std::string H264NalUnitTypeName(uint32_t type);
inline bool IsH264IdrNalUnit(uint32_t type) { return type == 5; }

std::string ToString(const h264_sps_t& sps);
std::string ToString(const h264_vui_t& vui);
std::string ToString(const h264_pps_t& pps);

}  // namespace kwel::media
