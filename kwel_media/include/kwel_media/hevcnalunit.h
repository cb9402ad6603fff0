// Parsed H.265 NAL units: the unit header, the class family of which every
// parsed unit is an instance, and the records of the video, sequence and
// picture parameter sets with the structures they contain. Field names are
// those of the H.265 syntax elements; flags are bytes holding 0 or 1.
// HEVC::Parser fills them; they are plain data used on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/hevcseimessage.h"

namespace HEVC {

// Keeps the decoded form of H.265 units, so that later code can look up, compare and store them
// without reading the bits again. NALUnit carries the header, and the parameter sets, slices,
// delimiters and SEI units derive from it and add their own fields. A slice names a PPS by id and
// that PPS names an SPS, so many slice fields can be interpreted only with both at hand. Values
// stay as coded: a reader applies the bias or scale in a name such as minus1 or div2 itself.
// Nested structures are held by value, while SEI payloads sit behind shared pointers.
struct NALUnitHeader {
  uint32_t nal_unit_type = 0;
  uint8_t nuh_layer_id = 0;
  uint8_t nuh_temporal_id_plus1 = 0;
  bool operator==(const NALUnitHeader&) const = default;
};

class NALUnit {
 public:
  NALUnit() = default;
  explicit NALUnit(const NALUnitHeader& h) : header(h) {}
  // Units are held as shared_ptr to NALUnit and to derived classes, and this also allows
  // dynamic_cast on them. Declaring the destructor suppresses the implicit move operations, so
  // std::move on a unit copies its vectors.
  virtual ~NALUnit() = default;
  // Reports the header's number, not the C++ class. The clone of an AUD still returns 35 although
  // it is a plain NALUnit, so check a downcast with dynamic_cast instead of relying on this value.
  virtual uint32_t getType() const { return header.nal_unit_type; }
  // Compares header and parseFailed only. Called through two NALUnit references it ignores the
  // fields of derived classes, because the operator is not virtual.
  bool operator==(const NALUnit&) const = default;

  NALUnitHeader header;
  uint8_t parseFailed = 0;  // set when a slice header was given up
};

std::string nalUnitTypeName(uint32_t type);
inline bool isIRAP(uint32_t type) { return type >= 16 && type <= 21; }

struct ProfileTierLevel {
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  std::array<uint8_t, 32> general_profile_compatibility_flag{};
  uint8_t general_progressive_source_flag = 0;
  uint8_t general_interlaced_source_flag = 0;
  uint8_t general_non_packed_constraint_flag = 0;
  uint8_t general_frame_only_constraint_flag = 0;
  // Thirty times the level number: 123 stands for level 4.1, since 123 / 30 = 4.1.
  uint8_t general_level_idc = 0;
  // The sub_layer lists are indexed by temporal sub-layer, starting at the lowest. The highest
  // sub-layer has no entry in the H.265 syntax because the general fields describe it.
  std::vector<uint8_t> sub_layer_profile_present_flag;
  std::vector<uint8_t> sub_layer_level_present_flag;
  std::vector<uint8_t> sub_layer_profile_space;
  std::vector<uint8_t> sub_layer_tier_flag;
  std::vector<uint8_t> sub_layer_profile_idc;
  std::vector<std::vector<uint8_t>> sub_layer_profile_compatibility_flag;
  std::vector<uint8_t> sub_layer_progressive_source_flag;
  std::vector<uint8_t> sub_layer_interlaced_source_flag;
  std::vector<uint8_t> sub_layer_non_packed_constraint_flag;
  std::vector<uint8_t> sub_layer_frame_only_constraint_flag;
  std::vector<uint8_t> sub_layer_level_idc;
  bool operator==(const ProfileTierLevel&) const = default;
};

struct SubLayerHrdParameters {
  // Entry i of each list describes the same CPB specification. The rate in bit/s is
  // (bit_rate_value_minus1 + 1) << (6 + bit_rate_scale): 15624 with scale 0 gives 15625 * 64 =
  // 1000000. Widen to 64 bits before the shift, as large values do not fit in 32.
  std::vector<uint32_t> bit_rate_value_minus1;
  std::vector<uint32_t> cpb_size_value_minus1;
  std::vector<uint32_t> cpb_size_du_value_minus1;
  std::vector<uint32_t> bit_rate_du_value_minus1;
  std::vector<uint8_t> cbr_flag;
  bool operator==(const SubLayerHrdParameters&) const = default;
};

struct HrdParameters {
  uint8_t nal_hrd_parameters_present_flag = 0;
  uint8_t vcl_hrd_parameters_present_flag = 0;
  uint8_t sub_pic_hrd_params_present_flag = 0;
  uint8_t tick_divisor_minus2 = 0;
  uint8_t du_cpb_removal_delay_increment_length_minus1 = 0;
  uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
  uint8_t dpb_output_delay_du_length_minus1 = 0;
  uint8_t bit_rate_scale = 0;
  uint8_t cpb_size_scale = 0;
  uint8_t cpb_size_du_scale = 0;
  // These three lengths give the bit widths of delay fields in the buffering period and picture
  // timing SEI messages. The default 23 means 24 bits, the width H.265 infers when no HRD
  // parameters are coded; another default would misalign the reading of those messages.
  uint8_t initial_cpb_removal_delay_length_minus1 = 23;
  uint8_t au_cpb_removal_delay_length_minus1 = 23;
  uint8_t dpb_output_delay_length_minus1 = 23;
  // From here on the lists are indexed by temporal sub-layer. The count in cpb_cnt_minus1 is one
  // less than the number of CPB entries in the matching SubLayerHrdParameters.
  std::vector<uint8_t> fixed_pic_rate_general_flag;
  std::vector<uint8_t> fixed_pic_rate_within_cvs_flag;
  std::vector<uint32_t> elemental_duration_in_tc_minus1;
  std::vector<uint8_t> low_delay_hrd_flag;
  std::vector<uint32_t> cpb_cnt_minus1;
  std::vector<SubLayerHrdParameters> nal_sub_layer_hrd_parameters;
  std::vector<SubLayerHrdParameters> vcl_sub_layer_hrd_parameters;
  bool operator==(const HrdParameters&) const = default;
};

struct VuiParameters {
  uint8_t aspect_ratio_info_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  // Meaningful when aspect_ratio_idc is 255, the code for an explicitly sent ratio; other codes
  // select a ratio from the H.265 table and leave both at 0.
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  uint8_t overscan_info_present_flag = 0;
  uint8_t overscan_appropriate_flag = 0;
  uint8_t video_signal_type_present_flag = 0;
  // 5 means unspecified format, and the 2 in the three colour fields below means unspecified as
  // well. A zero default would instead be a real or reserved code.
  uint8_t video_format = 5;
  uint8_t video_full_range_flag = 0;
  uint8_t colour_description_present_flag = 0;
  uint8_t colour_primaries = 2;
  uint8_t transfer_characteristics = 2;
  uint8_t matrix_coeffs = 2;
  uint8_t chroma_loc_info_present_flag = 0;
  uint32_t chroma_sample_loc_type_top_field = 0;
  uint32_t chroma_sample_loc_type_bottom_field = 0;
  uint8_t neutral_chroma_indication_flag = 0;
  uint8_t field_seq_flag = 0;
  uint8_t frame_field_info_present_flag = 0;
  uint8_t default_display_window_flag = 0;
  uint32_t def_disp_win_left_offset = 0;
  uint32_t def_disp_win_right_offset = 0;
  uint32_t def_disp_win_top_offset = 0;
  uint32_t def_disp_win_bottom_offset = 0;
  uint8_t vui_timing_info_present_flag = 0;
  // One clock tick lasts vui_num_units_in_tick / vui_time_scale seconds: 1001 over 60000 gives
  // about 59.94 ticks per second. Both are 0 when no timing was sent, so check the present flag
  // before dividing.
  uint32_t vui_num_units_in_tick = 0;
  uint32_t vui_time_scale = 0;
  uint8_t vui_poc_proportional_to_timing_flag = 0;
  uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
  uint8_t vui_hrd_parameters_present_flag = 0;
  HrdParameters hrd_parameters;
  uint8_t bitstream_restriction_flag = 0;
  uint8_t tiles_fixed_structure_flag = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  uint8_t restricted_ref_pic_lists_flag = 0;
  uint32_t min_spatial_segmentation_idc = 0;
  // This default and the three below are the limits H.265 infers when bitstream_restriction_flag
  // is 0, so they can be used without testing the flag.
  uint32_t max_bytes_per_pic_denom = 2;
  uint32_t max_bits_per_min_cu_denom = 1;
  uint32_t log2_max_mv_length_horizontal = 15;
  uint32_t log2_max_mv_length_vertical = 15;
  bool operator==(const VuiParameters&) const = default;
};

// Indexed [sizeId 0..3][matrix]; sizeId 3 holds two matrices (matrixId 0 and 3).
struct ScalingListData {
  // A 0 here means the list is copied from a reference list and has no coefficients of its own; a
  // 1 means it is coded through the deltas below.
  std::vector<std::vector<uint8_t>> scaling_list_pred_mode_flag;
  // How far back the reference matrix lies; 0 selects the default list. For sizeId 3 one step
  // spans three matrixIds, so a delta of 1 at the second matrix (matrixId 3) refers to matrixId 0.
  std::vector<std::vector<uint32_t>> scaling_list_pred_matrix_id_delta;
  std::vector<std::vector<int32_t>> scaling_list_dc_coef_minus8;
  // Differences between successive coefficients, not the coefficients. Each is added to the
  // running value modulo 256: for a 4x4 list starting at 8, deltas 8 and 0 give 16 and 16.
  std::vector<std::vector<std::vector<int32_t>>> scaling_list_delta_coef;
  bool operator==(const ScalingListData&) const = default;
};

struct ShortTermRefPicSet {
  // Selects which fields carry the set. With 1 it is derived from an earlier set through the delta
  // fields and the two flag lists; with 0 it is spelled out by the negative and positive lists
  // further down.
  uint8_t inter_ref_pic_set_prediction_flag = 0;
  uint32_t delta_idx_minus1 = 0;
  // Sign and magnitude give the shift applied to the reference set, (1 - 2 * sign) *
  // (abs_delta_rps_minus1 + 1): sign 1 with magnitude 0 gives -1.
  uint8_t delta_rps_sign = 0;
  uint32_t abs_delta_rps_minus1 = 0;
  std::vector<uint8_t> used_by_curr_pic_flag;
  std::vector<uint8_t> use_delta_flag;
  uint32_t num_negative_pics = 0;
  uint32_t num_positive_pics = 0;
  // Each entry is the gap to the previous one, not a distance from the current picture. Values 0
  // and 1 mean POC offsets -1 and -3; the s1 list accumulates the same way upwards.
  std::vector<uint32_t> delta_poc_s0_minus1;
  std::vector<uint8_t> used_by_curr_pic_s0_flag;
  std::vector<uint32_t> delta_poc_s1_minus1;
  std::vector<uint8_t> used_by_curr_pic_s1_flag;
  bool operator==(const ShortTermRefPicSet&) const = default;
};

class VPS : public NALUnit {
 public:
  // The braces fill type, layer id and temporal id plus 1 in declaration order, so reordering
  // NALUnitHeader would change this constructor and its siblings.
  VPS() : NALUnit(NALUnitHeader{32, 0, 0}) {}
  ~VPS() override = default;
  bool operator==(const VPS&) const = default;

  uint8_t vps_video_parameter_set_id = 0;
  uint8_t vps_max_layers_minus1 = 0;
  uint8_t vps_max_sub_layers_minus1 = 0;
  uint8_t vps_temporal_id_nesting_flag = 0;
  ProfileTierLevel profile_tier_level;
  uint8_t vps_sub_layer_ordering_info_present_flag = 0;
  std::vector<uint32_t> vps_max_dec_pic_buffering_minus1;
  std::vector<uint32_t> vps_max_num_reorder_pics;
  // 0 means that no latency limit is expressed. Otherwise the limit in pictures is the reorder
  // count plus this value minus 1, so do not subtract 1 from an unchecked 0.
  std::vector<uint32_t> vps_max_latency_increase_plus1;
  uint8_t vps_max_layer_id = 0;
  uint32_t vps_num_layer_sets_minus1 = 0;
  std::vector<std::vector<uint8_t>> layer_id_included_flag;
  uint8_t vps_timing_info_present_flag = 0;
  uint32_t vps_num_units_in_tick = 0;
  uint32_t vps_time_scale = 0;
  uint8_t vps_poc_proportional_to_timing_flag = 0;
  uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
  uint32_t vps_num_hrd_parameters = 0;
  // Runs in parallel with the next two lists: entry i of each belongs to the same HRD structure.
  std::vector<uint32_t> hrd_layer_set_idx;
  std::vector<uint8_t> cprms_present_flag;
  std::vector<HrdParameters> hrd_parameters;
  uint8_t vps_extension_flag = 0;
};

class SPS : public NALUnit {
 public:
  SPS() : NALUnit(NALUnitHeader{33, 0, 0}) {}
  ~SPS() override = default;
  bool operator==(const SPS&) const = default;

  uint8_t sps_video_parameter_set_id = 0;
  uint8_t sps_max_sub_layers_minus1 = 0;
  uint8_t sps_temporal_id_nesting_flag = 0;
  ProfileTierLevel profile_tier_level;
  uint32_t sps_seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 0;
  // Coded for chroma_format_idc 3. When 1, the three planes are coded like separate monochrome
  // pictures, and slices then carry colour_plane_id.
  uint8_t separate_colour_plane_flag = 0;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  uint8_t conformance_window_flag = 0;
  // The window offsets count chroma units, not luma samples. In 4:2:0 a height of 1088 with a
  // bottom offset of 4 leaves 1088 - 2 * 4 = 1080 rows.
  uint32_t conf_win_left_offset = 0;
  uint32_t conf_win_right_offset = 0;
  uint32_t conf_win_top_offset = 0;
  uint32_t conf_win_bottom_offset = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  // Adding 4 gives the bit width of slice_pic_order_cnt_lsb, so slice headers cannot be read
  // without the right SPS.
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t sps_sub_layer_ordering_info_present_flag = 0;
  std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;
  std::vector<uint32_t> sps_max_num_reorder_pics;
  std::vector<uint32_t> sps_max_latency_increase_plus1;
  // The minimum coding block is 1 << (value + 3), and the next field raises that exponent to the
  // coding tree block: 0 and 3 give 8 and 64 samples.
  uint32_t log2_min_luma_coding_block_size_minus3 = 0;
  uint32_t log2_diff_max_min_luma_coding_block_size = 0;
  uint32_t log2_min_luma_transform_block_size_minus2 = 0;
  uint32_t log2_diff_max_min_luma_transform_block_size = 0;
  uint32_t max_transform_hierarchy_depth_inter = 0;
  uint32_t max_transform_hierarchy_depth_intra = 0;
  uint8_t scaling_list_enabled_flag = 0;
  uint8_t sps_scaling_list_data_present_flag = 0;
  ScalingListData scaling_list_data;
  uint8_t amp_enabled_flag = 0;
  uint8_t sample_adaptive_offset_enabled_flag = 0;
  uint8_t pcm_enabled_flag = 0;
  uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
  uint8_t pcm_sample_bit_depth_chroma_minus1 = 0;
  uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  uint8_t pcm_loop_filter_disabled_flag = 0;
  uint32_t num_short_term_ref_pic_sets = 0;
  // Order matters: slices select a set by its index here, and a set can be predicted from one
  // before it.
  std::vector<ShortTermRefPicSet> st_ref_pic_set;
  uint8_t long_term_ref_pics_present_flag = 0;
  uint32_t num_long_term_ref_pics_sps = 0;
  std::vector<uint32_t> lt_ref_pic_poc_lsb_sps;
  std::vector<uint8_t> used_by_curr_pic_lt_sps_flag;
  uint8_t sps_temporal_mvp_enabled_flag = 0;
  uint8_t strong_intra_smoothing_enabled_flag = 0;
  uint8_t vui_parameters_present_flag = 0;
  VuiParameters vui;
  uint8_t sps_extension_present_flag = 0;
};

class PPS : public NALUnit {
 public:
  PPS() : NALUnit(NALUnitHeader{34, 0, 0}) {}
  ~PPS() override = default;
  bool operator==(const PPS&) const = default;

  uint32_t pps_pic_parameter_set_id = 0;
  uint32_t pps_seq_parameter_set_id = 0;
  uint8_t dependent_slice_segments_enabled_flag = 0;
  uint8_t output_flag_present_flag = 0;
  // The number of slice_reserved_flag bits that each independent slice segment header carries.
  uint8_t num_extra_slice_header_bits = 0;
  uint8_t sign_data_hiding_enabled_flag = 0;
  uint8_t cabac_init_present_flag = 0;
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  // The slice's luma QP is 26 plus this plus slice_qp_delta; with -4 and 2 it starts at 24.
  int32_t init_qp_minus26 = 0;
  uint8_t constrained_intra_pred_flag = 0;
  uint8_t transform_skip_enabled_flag = 0;
  uint8_t cu_qp_delta_enabled_flag = 0;
  uint32_t diff_cu_qp_delta_depth = 0;
  int32_t pps_cb_qp_offset = 0;
  int32_t pps_cr_qp_offset = 0;
  uint8_t pps_slice_chroma_qp_offsets_present_flag = 0;
  uint8_t weighted_pred_flag = 0;
  uint8_t weighted_bipred_flag = 0;
  uint8_t transquant_bypass_enabled_flag = 0;
  uint8_t tiles_enabled_flag = 0;
  uint8_t entropy_coding_sync_enabled_flag = 0;
  uint32_t num_tile_columns_minus1 = 0;
  uint32_t num_tile_rows_minus1 = 0;
  uint8_t uniform_spacing_flag = 1;
  // Used when uniform_spacing_flag is 0. The last column is not coded and takes what remains:
  // widths 9 and 9 in a picture 30 blocks wide give columns of 10, 10 and 10. Rows follow the same
  // rule.
  std::vector<uint32_t> column_width_minus1;
  std::vector<uint32_t> row_height_minus1;
  uint8_t loop_filter_across_tiles_enabled_flag = 1;
  uint8_t pps_loop_filter_across_slices_enabled_flag = 0;
  uint8_t deblocking_filter_control_present_flag = 0;
  uint8_t deblocking_filter_override_enabled_flag = 0;
  uint8_t pps_deblocking_filter_disabled_flag = 0;
  int32_t pps_beta_offset_div2 = 0;
  int32_t pps_tc_offset_div2 = 0;
  // When 1, the lists of this PPS replace those of the SPS for pictures that refer to it.
  uint8_t pps_scaling_list_data_present_flag = 0;
  ScalingListData scaling_list_data;
  uint8_t lists_modification_present_flag = 0;
  uint32_t log2_parallel_merge_level_minus2 = 0;
  uint8_t slice_segment_header_extension_present_flag = 0;
  uint8_t pps_extension_present_flag = 0;
};

class AUD : public NALUnit {
 public:
  AUD() : NALUnit(NALUnitHeader{35, 0, 0}) {}
  ~AUD() override = default;
  // Leaves header and parseFailed as they are, so the unit is still a delimiter afterwards.
  void reset() { pic_type = 0; }

  uint8_t pic_type = 0;
};

// A prefix or suffix SEI unit with its messages in stream order.
class SEI : public NALUnit {
 public:
  // Takes the header from the caller because two unit types, 39 for prefix and 40 for suffix,
  // share this class.
  explicit SEI(const NALUnitHeader& h) : NALUnit(h) {}
  ~SEI() override = default;

  std::vector<SeiMessage> messages;
};

struct RefPicListModification {
  uint8_t ref_pic_list_modification_flag_l0 = 0;
  // Indices into the initial reference list, each coded in just enough bits for NumPicTotalCurr: 3
  // bits for 5 pictures. Without the flag the initial order stands.
  std::vector<uint32_t> list_entry_l0;
  uint8_t ref_pic_list_modification_flag_l1 = 0;
  std::vector<uint32_t> list_entry_l1;
  bool operator==(const RefPicListModification&) const = default;
};

// Chroma lists hold one pair per entry: [0] Cb, [1] Cr.
struct PredWeightTable {
  uint32_t luma_log2_weight_denom = 0;
  int32_t delta_chroma_log2_weight_denom = 0;
  std::vector<uint8_t> luma_weight_l0_flag;
  std::vector<uint8_t> chroma_weight_l0_flag;
  // Difference from the neutral weight 1 << luma_log2_weight_denom: with denominator 6, a delta of
  // -4 means 64 - 4 = 60.
  std::vector<int32_t> delta_luma_weight_l0;
  std::vector<int32_t> luma_offset_l0;
  std::vector<std::array<int32_t, 2>> delta_chroma_weight_l0;
  std::vector<std::array<int32_t, 2>> delta_chroma_offset_l0;
  std::vector<uint8_t> luma_weight_l1_flag;
  std::vector<uint8_t> chroma_weight_l1_flag;
  std::vector<int32_t> delta_luma_weight_l1;
  std::vector<int32_t> luma_offset_l1;
  std::vector<std::array<int32_t, 2>> delta_chroma_weight_l1;
  std::vector<std::array<int32_t, 2>> delta_chroma_offset_l1;
  bool operator==(const PredWeightTable&) const = default;
};

// A slice segment unit with its header, read against the PPS and SPS the
// parser held when the unit came. A header that could not be completed has
// parseFailed set and keeps what was read before the stop.
class Slice : public NALUnit {
 public:
  explicit Slice(const NALUnitHeader& h) : NALUnit(h) {}
  ~Slice() override = default;
  bool operator==(const Slice&) const = default;

  uint8_t first_slice_segment_in_pic_flag = 0;
  uint8_t no_output_of_prior_pics_flag = 0;
  uint32_t slice_pic_parameter_set_id = 0;
  // When 1, most of the header is not coded, and the fields left at their defaults must be taken
  // from the preceding independent slice segment.
  uint8_t dependent_slice_segment_flag = 0;
  uint32_t slice_segment_address = 0;
  std::vector<uint8_t> slice_reserved_flag;
  // The default 0 is also the code for B, so test parseFailed and the dependent flag before
  // trusting it.
  uint32_t slice_type = 0;  // 0 B, 1 P, 2 I
  uint8_t pic_output_flag = 1;
  uint8_t colour_plane_id = 0;
  uint32_t slice_pic_order_cnt_lsb = 0;
  // Chooses the source of the short-term set: 1 selects an SPS set through
  // short_term_ref_pic_set_idx, 0 the set coded in this header.
  uint8_t short_term_ref_pic_set_sps_flag = 0;
  ShortTermRefPicSet st_ref_pic_set;  // the slice's own set
  uint8_t short_term_ref_pic_set_idx = 0;
  uint32_t num_long_term_sps = 0;
  uint32_t num_long_term_pics = 0;
  std::vector<uint32_t> lt_idx_sps;
  std::vector<uint32_t> poc_lsb_lt;
  std::vector<uint8_t> used_by_curr_pic_lt_flag;
  std::vector<uint8_t> delta_poc_msb_present_flag;
  std::vector<uint32_t> delta_poc_msb_cycle_lt;
  uint8_t slice_temporal_mvp_enabled_flag = 0;
  uint8_t slice_sao_luma_flag = 0;
  uint8_t slice_sao_chroma_flag = 0;
  uint8_t num_ref_idx_active_override_flag = 0;
  uint32_t num_ref_idx_l0_active_minus1 = 0;
  uint32_t num_ref_idx_l1_active_minus1 = 0;
  RefPicListModification ref_pic_lists_modification;
  uint8_t mvd_l1_zero_flag = 0;
  uint8_t cabac_init_flag = 0;
  uint8_t collocated_from_l0_flag = 1;
  uint32_t collocated_ref_idx = 0;
  PredWeightTable pred_weight_table;
  // The merge candidate count is 5 minus this value, so 0 means the full five.
  uint32_t five_minus_max_num_merge_cand = 0;
  int32_t slice_qp_delta = 0;
  int32_t slice_cb_qp_offset = 0;
  int32_t slice_cr_qp_offset = 0;
  uint8_t deblocking_filter_override_flag = 0;
  uint8_t slice_deblocking_filter_disabled_flag = 0;
  int32_t slice_beta_offset_div2 = 0;
  int32_t slice_tc_offset_div2 = 0;
  uint32_t slice_loop_filter_across_slices_enabled_flag = 0;
  uint32_t num_entry_point_offsets = 0;
  uint32_t offset_len_minus1 = 0;
  // Sizes in bytes, less one, of the slice data substreams used with tiles or wavefront coding.
  // The last substream has no entry: 3 offsets mean 4 substreams.
  std::vector<uint32_t> entry_point_offset_minus1;
  uint32_t slice_segment_header_extension_length = 0;
  std::vector<uint8_t> slice_segment_header_extension_data_byte;
};

// Deep copy: slices, VPS, SPS and PPS keep their class and fields, any other
// unit becomes a plain NALUnit with the same header.
std::shared_ptr<NALUnit> clone(const NALUnit& unit);

}  // namespace HEVC
