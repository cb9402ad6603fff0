// AV1 syntax decoding: OBU headers with LEB128 sizes, the sequence header and
// the uncompressed frame header as far as frame type and frame size, with the
// reference-slot state that show-existing and inter frames need. Field names
// are those of the AV1 bitstream syntax. Every decoder checks its reads
// against the bytes it was given and fails with a text instead of reading
// past them. Used by qv::media::av1::State on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qv::media::av1 {

enum ObuType : int32_t {
  OBU_SEQUENCE_HEADER = 1,
  OBU_TEMPORAL_DELIMITER = 2,
  OBU_FRAME_HEADER = 3,
  OBU_TILE_GROUP = 4,
  OBU_METADATA = 5,
  OBU_FRAME = 6,
  OBU_REDUNDANT_FRAME_HEADER = 7,
  OBU_TILE_LIST = 8,
  OBU_PADDING = 15,
};

enum FrameType : int32_t {
  KEY_FRAME = 0,
  INTER_FRAME = 1,
  INTRA_ONLY_FRAME = 2,
  SWITCH_FRAME = 3,
};

inline constexpr int kNumRefFrames = 8;
inline constexpr int kRefsPerFrame = 7;
inline constexpr int kMaxOperatingPoints = 32;
inline constexpr uint32_t kSelectScreenContentTools = 2;
inline constexpr uint32_t kSelectIntegerMv = 2;
inline constexpr uint32_t kPrimaryRefNone = 7;

// Result of reading one OBU header and its size field.
struct obu_header_info_t {
  int32_t type = 0;
  uint64_t headerSize = 0;  // header, extension byte and size field
  uint64_t payloadSize = 0;
  int32_t temporalId = 0;
  int32_t spatialId = 0;
  uint8_t extensionFlag = 0;
  uint8_t hasSizeField = 0;
};

struct ColorConfig {
  uint8_t high_bitdepth = 0;
  uint8_t twelve_bit = 0;
  uint32_t BitDepth = 8;
  uint8_t mono_chrome = 0;
  uint8_t color_description_present_flag = 0;
  uint32_t color_primaries = 2;
  uint32_t transfer_characteristics = 2;
  uint32_t matrix_coefficients = 2;
  uint8_t color_range = 0;
  uint8_t subsampling_x = 0;
  uint8_t subsampling_y = 0;
  uint32_t chroma_sample_position = 0;
  uint8_t separate_uv_delta_q = 0;
};

struct SequenceHeader {
  uint32_t seq_profile = 0;
  uint8_t still_picture = 0;
  uint8_t reduced_still_picture_header = 0;
  uint8_t timing_info_present_flag = 0;
  uint32_t num_units_in_display_tick = 0;
  uint32_t time_scale = 0;
  uint8_t equal_picture_interval = 0;
  uint32_t num_ticks_per_picture_minus_1 = 0;
  uint8_t decoder_model_info_present_flag = 0;
  uint32_t buffer_delay_length_minus_1 = 0;
  uint32_t num_units_in_decoding_tick = 0;
  uint32_t buffer_removal_time_length_minus_1 = 0;
  uint32_t frame_presentation_time_length_minus_1 = 0;
  uint8_t initial_display_delay_present_flag = 0;
  uint32_t operating_points_cnt_minus_1 = 0;
  std::array<uint32_t, kMaxOperatingPoints> operating_point_idc{};
  std::array<uint32_t, kMaxOperatingPoints> seq_level_idx{};
  std::array<uint8_t, kMaxOperatingPoints> seq_tier{};
  std::array<uint8_t, kMaxOperatingPoints> decoder_model_present_for_this_op{};
  std::array<uint32_t, kMaxOperatingPoints> decoder_buffer_delay{};
  std::array<uint32_t, kMaxOperatingPoints> encoder_buffer_delay{};
  std::array<uint8_t, kMaxOperatingPoints> low_delay_mode_flag{};
  std::array<uint8_t, kMaxOperatingPoints> initial_display_delay_present_for_this_op{};
  std::array<uint32_t, kMaxOperatingPoints> initial_display_delay_minus_1{};
  uint32_t frame_width_bits_minus_1 = 0;
  uint32_t frame_height_bits_minus_1 = 0;
  uint32_t max_frame_width_minus_1 = 0;
  uint32_t max_frame_height_minus_1 = 0;
  uint8_t frame_id_numbers_present_flag = 0;
  uint32_t delta_frame_id_length_minus_2 = 0;
  uint32_t additional_frame_id_length_minus_1 = 0;
  uint8_t use_128x128_superblock = 0;
  uint8_t enable_filter_intra = 0;
  uint8_t enable_intra_edge_filter = 0;
  uint8_t enable_interintra_compound = 0;
  uint8_t enable_masked_compound = 0;
  uint8_t enable_warped_motion = 0;
  uint8_t enable_dual_filter = 0;
  uint8_t enable_order_hint = 0;
  uint8_t enable_jnt_comp = 0;
  uint8_t enable_ref_frame_mvs = 0;
  uint8_t seq_choose_screen_content_tools = 0;
  uint32_t seq_force_screen_content_tools = 0;
  uint8_t seq_choose_integer_mv = 0;
  uint32_t seq_force_integer_mv = 0;
  uint32_t order_hint_bits_minus_1 = 0;
  uint32_t OrderHintBits = 0;
  uint8_t enable_superres = 0;
  uint8_t enable_cdef = 0;
  uint8_t enable_restoration = 0;
  ColorConfig color_config;
  uint8_t film_grain_params_present = 0;
};

// The leading part of the uncompressed header, up to the frame size.
struct FrameHeader {
  uint8_t show_existing_frame = 0;
  uint32_t frame_to_show_map_idx = 0;
  int32_t frame_type = KEY_FRAME;
  uint8_t show_frame = 0;
  uint8_t showable_frame = 0;
  uint8_t error_resilient_mode = 0;
  uint8_t disable_cdf_update = 0;
  uint32_t allow_screen_content_tools = 0;
  uint32_t force_integer_mv = 0;
  uint32_t current_frame_id = 0;
  uint8_t frame_size_override_flag = 0;
  uint32_t order_hint = 0;
  uint32_t primary_ref_frame = kPrimaryRefNone;
  uint32_t refresh_frame_flags = 0;
  uint8_t frame_refs_short_signaling = 0;
  std::array<int32_t, kRefsPerFrame> ref_frame_idx{};
  // Set only when the header carries an explicit frame size.
  uint32_t frame_width_minus_1 = 0;
  uint32_t frame_height_minus_1 = 0;
  uint8_t use_superres = 0;
  uint32_t SuperresDenom = 8;
  uint32_t UpscaledWidth = 0;
  uint32_t FrameWidth = 0;
  uint32_t FrameHeight = 0;
  uint8_t render_and_frame_size_different = 0;
  uint32_t RenderWidth = 0;
  uint32_t RenderHeight = 0;
  uint8_t allow_intrabc = 0;
};

// Tile groups are not decoded; the record exists so that callers can reset
// it together with the frame header.
struct TileGroup {
  uint32_t tg_start = 0;
  uint32_t tg_end = 0;
};

// Reference slots kept between frame headers.
struct DecoderState {
  std::array<uint8_t, kNumRefFrames> RefValid{};
  std::array<uint32_t, kNumRefFrames> RefFrameId{};
  std::array<int32_t, kNumRefFrames> RefFrameType{};
  std::array<uint32_t, kNumRefFrames> RefOrderHint{};
  std::array<uint32_t, kNumRefFrames> RefUpscaledWidth{};
  std::array<uint32_t, kNumRefFrames> RefFrameWidth{};
  std::array<uint32_t, kNumRefFrames> RefFrameHeight{};
  std::array<uint32_t, kNumRefFrames> RefRenderWidth{};
  std::array<uint32_t, kNumRefFrames> RefRenderHeight{};
  // A frame header is in force until its tile data ended; a further frame
  // header OBU meanwhile is a copy of it.
  uint8_t seenFrameHeader = 0;
};

// LEB128 of at most 8 bytes; false when the bytes end first or 8 bytes pass
// without a final byte.
bool ParseLeb128(const uint8_t* data, uint64_t size, uint64_t& value, uint64_t& length);

// One OBU header with its size field at data; without a size field the
// payload runs to the end of the buffer. False with a text for a type
// outside 1-8 and 15, an unreadable size field or a payload beyond size.
bool ReadObuHeader(const uint8_t* data, uint64_t size, obu_header_info_t& info, std::string& error);

// 0 on success, else -1 with a text.
int32_t ParseSequenceHeader(const uint8_t* payload, uint64_t size, SequenceHeader& seq, std::string& error);

// Parses a frame header OBU payload (or the header part of a frame OBU) in
// the context of seq and the reference slots; sets frameHeaderSeen. The
// slots are updated only when the header parsed.
int32_t ParseFrameHeader(const uint8_t* payload, uint64_t size, const SequenceHeader& seq, DecoderState& state,
                         int32_t temporalId, int32_t spatialId, FrameHeader& header, int32_t& frameHeaderSeen,
                         std::string& error);

}  // namespace qv::media::av1
