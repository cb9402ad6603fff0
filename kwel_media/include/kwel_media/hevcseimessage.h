// SEI messages of H.265 streams: the message record and one payload class
// per payload type the parser decodes. Field names are those of the H.265
// syntax elements; fields not read stay 0 and lists empty. HEVC::Parser
// fills them; nothing in the system consumes them yet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace HEVC {

// Models SEI messages as a small envelope, SeiMessage, that holds the coded type and size and
// points to a decoded payload. The payload classes share this empty base, whose virtual destructor
// makes dynamic casts possible. It has no type tag, so a reader takes the type from the envelope,
// checks for a null payload and then casts. Many payloads have a cancel, present or model field
// that decides which of the others were coded, so read that one first; a 0 elsewhere may just mean
// not sent.
class SeiPayload {
 public:
  virtual ~SeiPayload() = default;
};

// payloadType 0.
class BufferingPeriod : public SeiPayload {
 public:
  uint32_t bp_seq_parameter_set_id = 0;
  uint8_t irap_cpb_params_present_flag = 0;
  uint32_t cpb_delay_offset = 0;
  uint32_t dpb_delay_offset = 0;
  uint8_t concatenation_flag = 0;
  uint32_t au_cpb_removal_delay_delta_minus1 = 0;
  // The nal and vcl lists hold one entry per CPB specification of the HRD in the SPS named above.
  // Values count a 90 kHz clock, so 45000 is half a second; their bit width also comes from that
  // HRD.
  std::vector<uint32_t> nal_initial_cpb_removal_delay;
  std::vector<uint32_t> nal_initial_cpb_removal_offset;
  std::vector<uint32_t> nal_initial_alt_cpb_removal_delay;
  std::vector<uint32_t> nal_initial_alt_cpb_removal_offset;
  std::vector<uint32_t> vcl_initial_cpb_removal_delay;
  std::vector<uint32_t> vcl_initial_cpb_removal_offset;
  std::vector<uint32_t> vcl_initial_alt_cpb_removal_delay;
  std::vector<uint32_t> vcl_initial_alt_cpb_removal_offset;
};

// payloadType 1.
class PicTiming : public SeiPayload {
 public:
  // This and the next two fields are coded when the VUI sets frame_field_info_present_flag.
  // Without that, 0 is not a statement that the picture is a progressive frame.
  uint8_t pic_struct = 0;
  uint8_t source_scan_type = 0;
  uint8_t duplicate_flag = 0;
  uint32_t au_cpb_removal_delay_minus1 = 0;
  uint32_t pic_dpb_output_delay = 0;
  uint32_t pic_dpb_output_du_delay = 0;
  uint32_t num_decoding_units_minus1 = 0;
  uint8_t du_common_cpb_removal_delay_flag = 0;
  uint32_t du_common_cpb_removal_delay_increment_minus1 = 0;
  // H.265 codes one count per decoding unit but an increment for all except the last, and no
  // increments when the common flag is 1: 4 units give 4 counts and 3 increments.
  std::vector<uint32_t> num_nalus_in_du_minus1;
  std::vector<uint32_t> du_cpb_removal_delay_increment_minus1;
};

// payloadType 3; nothing of it is read.
class FillerPayload : public SeiPayload {};

// payloadType 5.
class UserDataUnregistered : public SeiPayload {
 public:
  std::array<uint8_t, 16> uuid_iso_iec_11578{};
  // What follows the 16 UUID bytes, so a payloadSize of 40 leaves 24 bytes here.
  std::vector<uint8_t> user_data_payload_byte;
};

// payloadType 6.
class RecoveryPoint : public SeiPayload {
 public:
  // Signed, because the recovery point can precede the current picture in output order.
  int32_t recovery_poc_cnt = 0;
  uint8_t exact_match_flag = 0;
  uint8_t broken_link_flag = 0;
};

// payloadType 9.
class SceneInfo : public SeiPayload {
 public:
  uint8_t scene_info_present_flag = 0;
  uint8_t prev_scene_id_valid_flag = 0;
  uint32_t scene_id = 0;
  uint32_t scene_transition_type = 0;
  // Coded for transition types above 3, those that involve two scenes.
  uint32_t second_scene_id = 0;
};

// payloadType 15.
class FullFrameSnapshot : public SeiPayload {
 public:
  uint32_t snapshot_id = 0;
};

// payloadType 16.
class ProgressiveRefinementSegmentStart : public SeiPayload {
 public:
  uint32_t progressive_refinement_id = 0;
  uint32_t pic_order_cnt_delta = 0;
};

// payloadType 17.
class ProgressiveRefinementSegmentEnd : public SeiPayload {
 public:
  uint32_t progressive_refinement_id = 0;
};

// payloadType 23.
class ToneMapping : public SeiPayload {
 public:
  uint32_t tone_map_id = 0;
  uint8_t tone_map_cancel_flag = 0;
  uint8_t tone_map_persistence_flag = 0;
  uint8_t coded_data_bit_depth = 0;
  uint8_t target_bit_depth = 0;
  // Selects the group of fields in use: 0 the minimum and maximum, 1 the sigmoid, 2 the interval
  // starts, 3 the pivots, 4 the camera and luminance values.
  uint32_t tone_map_model_id = 0;
  uint32_t min_value = 0;
  uint32_t max_value = 0;
  uint32_t sigmoid_midpoint = 0;
  uint32_t sigmoid_width = 0;
  // One entry per target code value, so the size grows as 1 << target_bit_depth: 256 entries for 8
  // bits.
  std::vector<uint32_t> start_of_coded_interval;
  uint16_t num_pivots = 0;
  std::vector<uint32_t> coded_pivot_value;
  std::vector<uint32_t> target_pivot_value;
  uint8_t camera_iso_speed_idc = 0;
  uint32_t camera_iso_speed_value = 0;
  uint8_t exposure_index_idc = 0;
  uint32_t exposure_index_value = 0;
  uint8_t exposure_compensation_value_sign_flag = 0;
  uint16_t exposure_compensation_value_numerator = 0;
  uint16_t exposure_compensation_value_denom_idc = 0;
  uint32_t ref_screen_luminance_white = 0;
  uint32_t extended_range_white_level = 0;
  uint16_t nominal_black_level_code_value = 0;
  uint16_t nominal_white_level_code_value = 0;
  uint16_t extended_white_level_code_value = 0;
};

// payloadType 45.
class FramePacking : public SeiPayload {
 public:
  uint32_t frame_packing_arrangement_id = 0;
  // When 1, an earlier arrangement ends and the layout fields after it are not coded.
  uint8_t frame_packing_arrangement_cancel_flag = 0;
  uint8_t frame_packing_arrangement_type = 0;
  uint8_t quincunx_sampling_flag = 0;
  uint8_t content_interpretation_type = 0;
  uint8_t spatial_flipping_flag = 0;
  uint8_t frame0_flipped_flag = 0;
  uint8_t field_views_flag = 0;
  uint8_t current_frame_is_frame0_flag = 0;
  uint8_t frame0_self_contained_flag = 0;
  uint8_t frame1_self_contained_flag = 0;
  uint8_t frame0_grid_position_x = 0;
  uint8_t frame0_grid_position_y = 0;
  uint8_t frame1_grid_position_x = 0;
  uint8_t frame1_grid_position_y = 0;
  uint8_t frame_packing_arrangement_reserved_byte = 0;
  uint8_t frame_packing_arrangement_persistence_flag = 0;
  uint8_t upsampled_aspect_ratio_flag = 0;
};

// payloadType 47.
class DisplayOrientation : public SeiPayload {
 public:
  uint8_t display_orientation_cancel_flag = 0;
  uint8_t hor_flip = 0;
  uint8_t ver_flip = 0;
  // In units of 360 / 65536 degrees: 16384 is a quarter turn.
  uint16_t anticlockwise_rotation = 0;
  uint8_t display_orientation_persistence_flag = 0;
};

// payloadType 128.
class SOPDescription : public SeiPayload {
 public:
  uint32_t sop_seq_parameter_set_id = 0;
  uint32_t num_entries_in_sop_minus1 = 0;
  std::vector<uint8_t> sop_vcl_nut;
  std::vector<uint8_t> sop_temporal_id;
  std::vector<uint32_t> sop_short_term_rps_idx;
  // Each value is relative to the previous entry in decoding order, so POCs come from a running
  // sum. The first entry has no coded delta.
  std::vector<int32_t> sop_poc_delta;
};

// payloadType 129.
class ActiveParameterSets : public SeiPayload {
 public:
  uint8_t active_video_parameter_set_id = 0;
  uint8_t self_contained_cvs_flag = 0;
  uint8_t no_parameter_set_update_flag = 0;
  uint32_t num_sps_ids_minus1 = 0;
  // Holds num_sps_ids_minus1 + 1 ids.
  std::vector<uint32_t> active_seq_parameter_set_id;
};

// payloadType 131.
class TemporalLevel0Index : public SeiPayload {
 public:
  uint8_t temporal_sub_layer_zero_idx = 0;
  uint8_t irap_pic_id = 0;
};

// payloadType 132; one entry per colour component in the list of its hash_type.
class DecodedPictureHash : public SeiPayload {
 public:
  // 0 selects MD5, 1 CRC and 2 checksum, and the other two lists stay empty. Monochrome pictures
  // have one component, others three.
  uint8_t hash_type = 0;
  std::vector<std::array<uint8_t, 16>> picture_md5;
  std::vector<uint16_t> picture_crc;
  std::vector<uint32_t> picture_checksum;
};

// payloadType 134.
class RegionRefreshInfo : public SeiPayload {
 public:
  uint8_t refreshed_region_flag = 0;
};

// payloadType 136; every list holds num_clock_ts entries.
class TimeCode : public SeiPayload {
 public:
  uint8_t num_clock_ts = 0;
  std::vector<uint8_t> clock_timestamp_flag;
  std::vector<uint8_t> units_field_based_flag;
  std::vector<uint8_t> counting_type;
  // When 1, seconds, minutes and hours are all coded and their own flags are not, so a 0 in
  // seconds_flag does not mean that seconds are missing.
  std::vector<uint8_t> full_timestamp_flag;
  std::vector<uint8_t> discontinuity_flag;
  std::vector<uint8_t> cnt_dropped_flag;
  std::vector<uint16_t> n_frames;
  std::vector<uint8_t> seconds_value;
  std::vector<uint8_t> minutes_value;
  std::vector<uint8_t> hours_value;
  std::vector<uint8_t> seconds_flag;
  std::vector<uint8_t> minutes_flag;
  std::vector<uint8_t> hours_flag;
  // Bit width of the offset that follows; 0 means none was coded.
  std::vector<uint8_t> time_offset_length;
  std::vector<uint32_t> time_offset_value;
};

// payloadType 137.
class MasteringDisplayInfo : public SeiPayload {
 public:
  // Chromaticities in steps of 0.00002, so 15635 is 0.3127. H.265 suggests the order green, blue,
  // red, so do not assume red comes first.
  std::array<uint16_t, 3> display_primaries_x{};
  std::array<uint16_t, 3> display_primaries_y{};
  uint16_t white_point_x = 0;
  uint16_t white_point_y = 0;
  // Both luminances count 0.0001 cd/m2: 10000000 is 1000 cd/m2.
  uint32_t max_display_mastering_luminance = 0;
  uint32_t min_display_mastering_luminance = 0;
};

// payloadType 138.
class SegmRectFramePacking : public SeiPayload {
 public:
  uint8_t segmented_rect_frame_packing_arrangement_cancel_flag = 0;
  uint8_t segmented_rect_content_interpretation_type = 0;
  uint8_t segmented_rect_frame_packing_arrangement_persistence_flag = 0;
};

// payloadType 140.
class ChromaResamplingFilterHint : public SeiPayload {
 public:
  uint8_t ver_chroma_filter_idc = 0;
  uint8_t hor_chroma_filter_idc = 0;
  uint8_t ver_filtering_field_processing_flag = 0;
  uint32_t target_format_idc = 0;
  uint32_t num_vertical_filters = 0;
  std::vector<uint32_t> ver_tap_length_minus1;
  // One inner list per filter, with ver_tap_length_minus1 + 1 coefficients; the horizontal lists
  // are built alike.
  std::vector<std::vector<int32_t>> ver_filter_coeff;
  uint32_t num_horizontal_filters = 0;
  std::vector<uint32_t> hor_tap_length_minus1;
  std::vector<std::vector<int32_t>> hor_filter_coeff;
};

// payloadType 141.
class KneeFunctionInfo : public SeiPayload {
 public:
  uint32_t knee_function_id = 0;
  uint8_t knee_function_cancel_flag = 0;
  uint8_t knee_function_persistence_flag = 0;
  uint32_t input_d_range = 0;
  uint32_t input_disp_luminance = 0;
  uint32_t output_d_range = 0;
  uint32_t output_disp_luminance = 0;
  uint32_t num_knee_points_minus1 = 0;
  // Pairs by index with output_knee_point; both have num_knee_points_minus1 + 1 entries.
  std::vector<uint16_t> input_knee_point;
  std::vector<uint16_t> output_knee_point;
};

// payloadType 142.
class ColourRemappingInfo : public SeiPayload {
 public:
  uint32_t colour_remap_id = 0;
  uint8_t colour_remap_cancel_flag = 0;
  uint8_t colour_remap_persistence_flag = 0;
  uint8_t colour_remap_video_signal_info_present_flag = 0;
  uint8_t colour_remap_full_range_flag = 0;
  uint8_t colour_remap_primaries = 0;
  uint8_t colour_remap_transfer_function = 0;
  uint8_t colour_remap_matrix_coefficients = 0;
  uint8_t colour_remap_input_bit_depth = 0;
  uint8_t colour_remap_bit_depth = 0;
  std::array<uint8_t, 3> pre_lut_num_val_minus1{};
  // The outer index is the colour component. Entry i maps a coded value to the target value at the
  // same index, and a component whose num_val_minus1 is 0 has no table.
  std::array<std::vector<uint32_t>, 3> pre_lut_coded_value;
  std::array<std::vector<uint32_t>, 3> pre_lut_target_value;
  uint8_t colour_remap_matrix_present_flag = 0;
  uint8_t log2_matrix_denom = 0;
  // Fixed point: divide by 1 << log2_matrix_denom, so 1024 with a denominator of 10 is 1.0. Test
  // the matrix flag first, since the zero default is not an identity matrix.
  std::array<std::array<int32_t, 3>, 3> colour_remap_coeffs{};
  std::array<uint8_t, 3> post_lut_num_val_minus1{};
  std::array<std::vector<uint32_t>, 3> post_lut_coded_value;
  std::array<std::vector<uint32_t>, 3> post_lut_target_value;
};

// payloadType 144.
class ContentLightLevelInfo : public SeiPayload {
 public:
  // Both levels are in whole cd/m2, unlike the finer steps of MasteringDisplayInfo, and 0 means
  // that no limit is given.
  uint16_t max_content_light_level = 0;
  uint16_t max_pic_average_light_level = 0;
};

// payloadType 147.
class AlternativeTransferCharacteristics : public SeiPayload {
 public:
  // Uses the code points of transfer_characteristics in the VUI; a stream can declare a widely
  // supported curve there and name the preferred one, such as 18 for HLG, here.
  uint8_t preferred_transfer_characteristics = 0;
};

// One sei_message( ); copies share the payload. The payload is null for a
// payload type without a class above.
class SeiMessage {
 public:
  virtual ~SeiMessage() = default;
  // Zeroes the two counts and the two last bytes.
  virtual void reset() {
    num_payload_type_ff_bytes = 0;
    num_payload_size_ff_bytes = 0;
    last_payload_type_byte = 0;
    last_payload_size_byte = 0;
  }

  // Each 0xFF byte adds 255 and the first other byte ends the number. A size of 300 is coded as
  // 0xFF, 45: one ff byte gives 255 * 1 + 45. A value of 255 needs a closing 0 byte.
  uint32_t payloadType() const { return 255 * num_payload_type_ff_bytes + last_payload_type_byte; }
  uint32_t payloadSize() const { return 255 * num_payload_size_ff_bytes + last_payload_size_byte; }

  uint32_t num_payload_type_ff_bytes = 0;
  uint32_t num_payload_size_ff_bytes = 0;
  uint8_t last_payload_type_byte = 0;
  uint8_t last_payload_size_byte = 0;
  std::shared_ptr<SeiPayload> payload;
};

}  // namespace HEVC
