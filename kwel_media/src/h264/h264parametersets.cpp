/*
 * Decodes H.264 sequence and picture parameter sets from raw NAL units into plain records, derives
 * the picture size, and renders the records as text. Both parse functions step over the one-byte
 * NAL header and then pull the coded fields through a single BitsReaderState cursor, so reads must
 * keep exactly to bitstream order; one field missed shifts what follows. The first failure stays
 * in rc, and KWEL_RD turns later reads into no-ops until rc is checked. ParseSPS lends its cursor
 * to ParseSPSVUI, which lends it to ParseHRD. Records are filled in place, so after an error they
 * hold a partial result.
 */
#include "kwel_media/h264parametersets.h"

#include <sstream>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::media {

using namespace kwel::errors;
using kwel::abstraction::LOG_LEVEL_ERROR;

namespace {

// Empty buffer; the code has no entry of its own in the media text table.
constexpr int32_t kErrEmptyBuffer = ErrorCode(ERR_MODULE_MEDIA, 0x0008);

// Runs the next read only while the previous ones succeeded.
#define KWEL_RD(expr)  \
  if (rc == 0) {       \
    rc = (expr);       \
  }

// Expands to an unfinished stream expression, so a use appends its own text and the closing
// semicolon.
#define SPS_FAIL_LOG KWEL_LOG(LOG_LEVEL_ERROR) << "<-# codec_info_video_h264_t::" << "ParseSPS"

// Tells whether the SPS carries chroma format, bit depths and scaling matrix fields after its id.
// For a profile missing from this list ParseSPS would take chroma_format_idc for
// log2_max_frame_num_minus4 and misread the rest, so a new profile with these fields must be added
// here. For example, 100 gives true, while 66 and 77 give false.
bool HasHighProfileFields(uint8_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118:
    case 122: case 128: case 134: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

// Reads and checks one scaling list; the values are not kept.
int32_t SkipScalingList(BitsReaderState& r, int entries, bool log) {
  // The running value starts at 8, so the first delta is relative to 8 and not to 0.
  int64_t lastScale = 8;
  int64_t nextScale = 8;
  for (int j = 0; j < entries; ++j) {
    // Once nextScale is 0 the list has no more coded deltas. The loop goes on counting but must
    // not read, or it would eat bits of the next field.
    if (nextScale != 0) {
      int64_t delta_scale = 0;
      const int32_t rc = r.ReadSE(delta_scale);
      if (rc != 0) {
        if (log) {
          SPS_FAIL_LOG << " FAILED! Cannot read delta_scale errorCode=" << rc;
        }
        return rc;
      }
      // A delta outside the signed byte range is refused instead of wrapped, and the caller then
      // gives up on the whole parameter set.
      if (delta_scale < -128 || delta_scale > 127) {
        if (log) {
          SPS_FAIL_LOG << " FAILED! Invalid delta_scale value " << delta_scale << " at index " << j
                       << " delta=" << delta_scale;
        }
        return KWEL_MAKE_ERROR(MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS);
      }
      // The mask gives the sum modulo 256 for negative sums too: 8 with a delta of -10 is -2 and
      // becomes 254. A delta of -8 gives 0 and ends the coded part of the list.
      nextScale = (lastScale + delta_scale) & 0xFF;
    }
    // Zero is a stop marker and not a scale, so lastScale holds on to the last real value.
    lastScale = nextScale == 0 ? lastScale : nextScale;
  }
  return 0;
}

// True when RBSP data other than the trailing stop bit follows the cursor.
bool MoreRbspData(const BitsReaderState& r) {
  // Stays equal to r.size when no bit is set anywhere; the return statement uses that as the sign
  // for no stop bit found.
  uint64_t last = r.size;
  // Walks back over trailing zero bytes. The test comes before the decrement, so the unsigned
  // index ends after byte 0 without wrapping.
  for (uint64_t byte = r.size / 8; byte-- > 0;) {
    if (r.data[byte] != 0) {
      // The lowest set bit of the last non-zero byte is the stop bit. Positions count from the
      // most significant bit, hence 7 - bit: 0x68 in byte 5 has its lowest set bit at bit 3, so
      // last is 5 * 8 + 4 = 44.
      for (int bit = 0; bit < 8; ++bit) {
        if ((r.data[byte] >> bit) & 1) {
          last = byte * 8 + (7 - bit);
          break;
        }
      }
      break;
    }
  }
  // In that example a cursor at 44 has only the stop bit ahead and gives false, while a cursor at
  // 40 still has four data bits and gives true.
  return last != r.size && r.position < last;
}

}  // namespace

// Reads one HRD block; ParseSPSVUI uses it for both the NAL and the VCL variant. The count is
// checked before the vectors are sized, so a corrupt count cannot ask for a huge allocation. If a
// later read fails, the vectors still have their full length and the entries not reached are zero.
int32_t ParseHRD(BitsReaderState& r, h264_hrd_t& hrd) {
  int32_t rc = r.ReadUE(hrd.cpb_cnt_minus1);
  if (rc != 0) {
    return rc;
  }
  if (hrd.cpb_cnt_minus1 > kMaxCpbCntMinus1) {
    return KWEL_MAKE_ERROR(MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS);
  }
  KWEL_RD(r.ReadU8(4, hrd.bit_rate_scale));
  KWEL_RD(r.ReadU8(4, hrd.cpb_size_scale));
  // The stream stores the count less one, so a coded 0 means one entry and the lists are never
  // empty after this point.
  const size_t count = hrd.cpb_cnt_minus1 + 1;
  hrd.bit_rate_value_minus1.assign(count, 0);
  hrd.cpb_size_value_minus1.assign(count, 0);
  hrd.cbr_flag.assign(count, 0);
  // The three values of one entry lie side by side in the stream, so reading goes entry by entry
  // and not list by list.
  for (size_t i = 0; i < count && rc == 0; ++i) {
    KWEL_RD(r.ReadUE(hrd.bit_rate_value_minus1[i]));
    KWEL_RD(r.ReadUE(hrd.cpb_size_value_minus1[i]));
    KWEL_RD(r.ReadFlag(1, hrd.cbr_flag[i]));
  }
  KWEL_RD(r.ReadU8(5, hrd.initial_cpb_removal_delay_length_minus1));
  KWEL_RD(r.ReadU8(5, hrd.cpb_removal_delay_length_minus1));
  KWEL_RD(r.ReadU8(5, hrd.dpb_output_delay_length_minus1));
  KWEL_RD(r.ReadU8(5, hrd.time_offset_length));
  return rc;
}

// Clears the record first, so groups that are not coded read as zero even when the caller reuses
// the struct. A group is entered only if its flag was read without error and is set. An error
// counts only up to the end of the timing block.
int32_t ParseSPSVUI(BitsReaderState& r, h264_vui_t& vui) {
  vui = h264_vui_t{};
  int32_t rc = r.ReadFlag(1, vui.aspect_ratio_info_present_flag);
  if (rc == 0 && vui.aspect_ratio_info_present_flag) {
    KWEL_RD(r.ReadU8(8, vui.aspect_ratio_idc));
    // 255 is the escape value for an explicit sample aspect ratio, with width and height
    // following. Other values index a standard table and carry no extra bits. No rc test is needed
    // here, since both reads go through KWEL_RD.
    if (vui.aspect_ratio_idc == 255) {
      KWEL_RD(r.ReadU16(16, vui.sar_width));
      KWEL_RD(r.ReadU16(16, vui.sar_height));
    }
  }
  KWEL_RD(r.ReadFlag(1, vui.overscan_info_present_flag));
  if (rc == 0 && vui.overscan_info_present_flag) {
    KWEL_RD(r.ReadFlag(1, vui.overscan_appropriate_flag));
  }
  KWEL_RD(r.ReadFlag(1, vui.video_signal_type_present_flag));
  if (rc == 0 && vui.video_signal_type_present_flag) {
    KWEL_RD(r.ReadU8(3, vui.video_format));
    KWEL_RD(r.ReadFlag(1, vui.video_full_range_flag));
    KWEL_RD(r.ReadFlag(1, vui.colour_description_present_flag));
    if (rc == 0 && vui.colour_description_present_flag) {
      KWEL_RD(r.ReadU8(8, vui.colour_primaries));
      KWEL_RD(r.ReadU8(8, vui.transfer_characteristics));
      KWEL_RD(r.ReadU8(8, vui.matrix_coefficients));
    }
  }
  KWEL_RD(r.ReadFlag(1, vui.chroma_loc_info_present_flag));
  if (rc == 0 && vui.chroma_loc_info_present_flag) {
    KWEL_RD(r.ReadUE(vui.chroma_sample_loc_type_top_field));
    KWEL_RD(r.ReadUE(vui.chroma_sample_loc_type_bottom_field));
  }
  KWEL_RD(r.ReadFlag(1, vui.timing_info_present_flag));
  if (rc == 0 && vui.timing_info_present_flag) {
    // The pair is stored as coded. In H.264 a tick normally lasts one field, so a frame takes two
    // ticks: time_scale 50 with num_units_in_tick 1 means 25 frames per second.
    KWEL_RD(r.ReadU32(32, vui.num_units_in_tick));
    KWEL_RD(r.ReadU32(32, vui.time_scale));
    KWEL_RD(r.ReadFlag(1, vui.fixed_frame_rate_flag));
  }
  // An error up to here fails the whole SPS, and ParseSPS then returns before width and height are
  // computed. Further down rc only decides whether the next read runs.
  if (rc != 0) {
    return rc;
  }

  // Everything after the timing information is optional for our callers: a
  // VUI cut off here keeps what was read and succeeds.
  KWEL_RD(r.ReadFlag(1, vui.nal_hrd_parameters_present_flag));
  if (rc == 0 && vui.nal_hrd_parameters_present_flag) {
    KWEL_RD(ParseHRD(r, vui.nal_hrd));
  }
  KWEL_RD(r.ReadFlag(1, vui.vcl_hrd_parameters_present_flag));
  if (rc == 0 && vui.vcl_hrd_parameters_present_flag) {
    KWEL_RD(ParseHRD(r, vui.vcl_hrd));
  }
  // This flag is coded once, after both HRD blocks, and only if at least one of them was present.
  // Reading it unconditionally would take the bit that belongs to pic_struct_present_flag.
  if (rc == 0 && (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag)) {
    KWEL_RD(r.ReadFlag(1, vui.low_delay_hrd_flag));
  }
  KWEL_RD(r.ReadFlag(1, vui.pic_struct_present_flag));
  KWEL_RD(r.ReadFlag(1, vui.bitstream_restriction_flag));
  // Without this block the limits stay at the zeros set on entry. Users of max_num_reorder_frames
  // or max_dec_frame_buffering must therefore check the flag first, because zero can also mean not
  // coded.
  if (rc == 0 && vui.bitstream_restriction_flag) {
    KWEL_RD(r.ReadFlag(1, vui.motion_vectors_over_pic_boundaries_flag));
    KWEL_RD(r.ReadUE(vui.max_bytes_per_pic_denom));
    KWEL_RD(r.ReadUE(vui.max_bits_per_mb_denom));
    KWEL_RD(r.ReadUE(vui.log2_max_mv_length_horizontal));
    KWEL_RD(r.ReadUE(vui.log2_max_mv_length_vertical));
    KWEL_RD(r.ReadUE(vui.max_num_reorder_frames));
    KWEL_RD(r.ReadUE(vui.max_dec_frame_buffering));
  }
  // Returns 0 and not rc, which may still hold an ignored error, including the one ParseHRD
  // reports for a cpb count that is too large.
  return 0;
}

// Turns macroblock counts and the cropping window into the displayed size. A 1080-line progressive
// 4:2:0 stream codes a width of 119, a height of 67 and a bottom crop of 4: the width is 120 * 16
// = 1920 and the height is 68 * 16 - 2 * 4 = 1080.
void ComputeResolution(h264_sps_t& sps) {
  // Separately coded colour planes are cropped like monochrome pictures, in plain luma samples.
  const uint64_t chromaArrayType = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  // Is 1 for frame-only streams and 2 when field coding is allowed, since a map unit then spans
  // two macroblock rows. A coded height of 33 with the flag at 0 gives 34 * 2 * 16 = 1088 lines.
  const uint64_t fieldFactor = 2 - sps.frame_mbs_only_flag;
  uint64_t cropUnitX = 1;
  uint64_t cropUnitY = 1;
  // Crop offsets count in units set by the chroma subsampling, and vertically by the field factor
  // as well. With 4:2:0 and field coding allowed, one vertical step is 4 lines, so an offset of 2
  // takes the 1088 lines above down to 1080.
  switch (chromaArrayType) {
    case 0: cropUnitX = 1; cropUnitY = fieldFactor; break;
    case 1: cropUnitX = 2; cropUnitY = 2 * fieldFactor; break;
    case 2: cropUnitX = 2; cropUnitY = fieldFactor; break;
    case 3: cropUnitX = 1; cropUnitY = fieldFactor; break;
    // Values above 3 keep the units of 1 set above.
    default: break;
  }
  uint64_t cropX = 0;
  uint64_t cropY = 0;
  if (sps.frame_cropping_flag) {
    cropX = sps.frame_crop_left_offset + sps.frame_crop_right_offset;
    cropY = sps.frame_crop_top_offset + sps.frame_crop_bottom_offset;
  }
  // Unsigned wrap-around on absurd values is intended: only the low 32 bits are kept.
  const uint64_t w = (sps.pic_width_in_mbs_minus1 + 1) * 16 - cropUnitX * cropX;
  const uint64_t h = (sps.pic_height_in_map_units_minus1 + 1) * fieldFactor * 16 - cropUnitY * cropY;
  sps.width = static_cast<uint32_t>(w);
  sps.height = static_cast<uint32_t>(h);
}

// Takes the NAL unit with its header byte and the size in bytes. On success bits, if not null,
// receives the cursor position in bits, counted from just after the header byte. The record is not
// cleared first: a conditional field such as separate_colour_plane_flag keeps the caller's value
// when the stream does not code it, so start from a freshly initialised record.
int32_t ParseSPS(const uint8_t* data, uint64_t size, h264_sps_t& sps, uint64_t* bits) {
  if (size == 0 || data == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# ParseSPS FAILED! size is 0";
    return KWEL_MAKE_ERROR(kErrEmptyBuffer);
  }
  // The size is at least 1 here, so the subtraction cannot wrap; a unit made of the header alone
  // gives a reader of 0 bits.
  BitsReaderState r(data + 1, (size - 1) * 8);
  int32_t rc = 0;

  KWEL_RD(r.ReadU8(8, sps.profile_idc));
  KWEL_RD(r.ReadFlag(1, sps.constraint_set0_flag));
  KWEL_RD(r.ReadFlag(1, sps.constraint_set1_flag));
  KWEL_RD(r.ReadFlag(1, sps.constraint_set2_flag));
  KWEL_RD(r.ReadFlag(1, sps.constraint_set3_flag));
  KWEL_RD(r.ReadFlag(1, sps.constraint_set4_flag));
  KWEL_RD(r.ReadFlag(1, sps.constraint_set5_flag));
  KWEL_RD(r.ReadU8(2, sps.reserved_zero_2bits));
  KWEL_RD(r.ReadU8(8, sps.level_idc));
  KWEL_RD(r.ReadUE(sps.seq_parameter_set_id));
  if (rc != 0) {
    SPS_FAIL_LOG << " FAILED! Cannot read profile_idc to seq_parameter_set_id errorCode=" << rc;
    return rc;
  }

  // Profiles without the field are 4:2:0; left at 0 the crop units of a
  // Baseline or Main stream would come out as for monochrome.
  sps.chroma_format_idc = 1;
  if (HasHighProfileFields(sps.profile_idc)) {
    rc = r.ReadUE(sps.chroma_format_idc);
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! Cannot read chroma_format_idc errorCode=" << rc;
      return rc;
    }
    // Only 4:4:4 codes this bit. When it is set, ComputeResolution switches to the monochrome crop
    // units.
    if (sps.chroma_format_idc == 3) {
      rc = r.ReadFlag(1, sps.separate_colour_plane_flag);
      if (rc != 0) {
        SPS_FAIL_LOG << " FAILED! Cannot read separate_colour_plane_flag errorCode=" << rc;
        return rc;
      }
    }
    KWEL_RD(r.ReadUE(sps.bit_depth_luma_minus8));
    KWEL_RD(r.ReadUE(sps.bit_depth_chroma_minus8));
    KWEL_RD(r.ReadFlag(1, sps.qpprime_y_zero_transform_bypass_flag));
    KWEL_RD(r.ReadFlag(1, sps.seq_scaling_matrix_present_flag));
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! Cannot read bit_depth_luma_minus8 to seq_scaling_matrix_present_flag errorCode="
                   << rc;
      return rc;
    }
    if (sps.seq_scaling_matrix_present_flag) {
      // There are six 4x4 lists plus two 8x8 lists, or six 8x8 lists for 4:4:4, where Cb and Cr
      // have their own. With the wrong number the cursor would not end up on
      // log2_max_frame_num_minus4.
      const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        rc = r.ReadFlag(1, sps.seq_scaling_list_present_flag[i]);
        if (rc != 0) {
          SPS_FAIL_LOG << " FAILED! Cannot read seq_scaling_list_present_flags[" << i << "] errorCode=" << rc;
          return rc;
        }
        if (sps.seq_scaling_list_present_flag[i]) {
          // The first six lists have 16 entries and the later ones 64. A list that is not present
          // takes up only its flag bit, so there is nothing to step over.
          rc = SkipScalingList(r, i < 6 ? 16 : 64, true);
          if (rc != 0) {
            return rc;
          }
        }
      }
    }
  }

  KWEL_RD(r.ReadUE(sps.log2_max_frame_num_minus4));
  KWEL_RD(r.ReadUE(sps.pic_order_cnt_type));
  if (rc != 0) {
    SPS_FAIL_LOG << " FAILED! Cannot read log2_max_frame_num_minus4 to pic_order_cnt_type errorCode=" << rc;
    return rc;
  }
  // Slice headers code frame_num with this value plus 4 bits, so a coded 0 means 4 bits and 16
  // distinct numbers. The bound keeps that width within what the standard allows.
  if (sps.log2_max_frame_num_minus4 > kMaxLog2Minus4) {
    SPS_FAIL_LOG << " FAILED! log2_max_frame_num_minus4 > kMaxLog2Minus4" << sps.log2_max_frame_num_minus4 << " > "
                 << kMaxLog2Minus4;
    return KWEL_MAKE_ERROR(MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS);
  }

  // The type decides which fields follow. Type 0 has one field and type 1 a list of offsets; for
  // other values nothing is read here.
  if (sps.pic_order_cnt_type == 0) {
    rc = r.ReadUE(sps.log2_max_pic_order_cnt_lsb_minus4);
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! Cannot read log2_max_pic_order_cnt_lsb_minus4 errorCode=" << rc;
      return rc;
    }
    if (sps.log2_max_pic_order_cnt_lsb_minus4 > kMaxLog2Minus4) {
      SPS_FAIL_LOG << " FAILED! log2_max_pic_order_cnt_lsb_minus4 > kMaxLog2Minus4"
                   << sps.log2_max_pic_order_cnt_lsb_minus4 << " > " << kMaxLog2Minus4;
      return KWEL_MAKE_ERROR(MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS);
    }
  } else if (sps.pic_order_cnt_type == 1) {
    KWEL_RD(r.ReadFlag(1, sps.delta_pic_order_always_zero_flag));
    KWEL_RD(r.ReadSE(sps.offset_for_non_ref_pic));
    KWEL_RD(r.ReadSE(sps.offset_for_top_to_bottom_field));
    KWEL_RD(r.ReadUE(sps.num_ref_frames_in_pic_order_cnt_cycle));
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! Cannot read delta_pic_order_always_zero_flag to "
                      "num_ref_frames_in_pic_order_cnt_cycle errorCode="
                   << rc;
      return rc;
    }
    // Each entry takes at least one bit, so the loop ends with the data.
    for (uint64_t i = 0; i < sps.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      // The offsets are read only to bring the cursor to max_num_ref_frames; their values are
      // dropped.
      int64_t offset_for_ref_frame = 0;
      rc = r.ReadSE(offset_for_ref_frame);
      if (rc != 0) {
        SPS_FAIL_LOG << " FAILED! Cannot read offset_for_ref_frame[" << i << "] errorCode=" << rc;
        return rc;
      }
    }
  }

  KWEL_RD(r.ReadUE(sps.max_num_ref_frames));
  KWEL_RD(r.ReadFlag(1, sps.gaps_in_frame_num_value_allowed_flag));
  KWEL_RD(r.ReadUE(sps.pic_width_in_mbs_minus1));
  KWEL_RD(r.ReadUE(sps.pic_height_in_map_units_minus1));
  KWEL_RD(r.ReadFlag(1, sps.frame_mbs_only_flag));
  if (rc != 0) {
    SPS_FAIL_LOG << " FAILED! Cannot read max_num_ref_frames to frame_mbs_only_flag errorCode=" << rc;
    return rc;
  }
  // Frame-only streams do not code this bit, so reading it for them would shift the cropping and
  // VUI fields.
  if (!sps.frame_mbs_only_flag) {
    rc = r.ReadFlag(1, sps.mb_adaptive_frame_field_flag);
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! Cannot read mb_adaptive_frame_field_flag errorCode=" << rc;
      return rc;
    }
  }
  KWEL_RD(r.ReadFlag(1, sps.direct_8x8_inference_flag));
  KWEL_RD(r.ReadFlag(1, sps.frame_cropping_flag));
  if (rc != 0) {
    SPS_FAIL_LOG << " FAILED! Cannot read direct_8x8_inference_flag or frame_cropping_flag errorCode=" << rc;
    return rc;
  }
  // The offsets are stored as coded, in crop units and not in pixels; ComputeResolution does the
  // scaling.
  if (sps.frame_cropping_flag) {
    KWEL_RD(r.ReadUE(sps.frame_crop_left_offset));
    KWEL_RD(r.ReadUE(sps.frame_crop_right_offset));
    KWEL_RD(r.ReadUE(sps.frame_crop_top_offset));
    KWEL_RD(r.ReadUE(sps.frame_crop_bottom_offset));
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! Cannot read frame_crop_{left, right, top, bottom}_offset errorCode=" << rc;
      return rc;
    }
  }
  rc = r.ReadFlag(1, sps.vui_parameters_present_flag);
  if (rc != 0) {
    SPS_FAIL_LOG << " FAILED! Cannot read vui_parameters_present_flag errorCode=" << rc;
    return rc;
  }
  // Without a VUI the nested record is left as the caller passed it, because the clearing happens
  // inside ParseSPSVUI.
  if (sps.vui_parameters_present_flag) {
    rc = ParseSPSVUI(r, sps.vui);
    if (rc != 0) {
      SPS_FAIL_LOG << " FAILED! ParseSPSVUI() FAILED! errorCode=" << rc;
      return rc;
    }
  }
  // Comes last because it needs the chroma format, the frame_mbs_only_flag and the crop offsets.
  // After a failed parse width and height are therefore not updated.
  ComputeResolution(sps);
  if (bits != nullptr) {
    *bits = r.position;
  }
  return 0;
}

// Follows the calling rules of ParseSPS for the header byte, bits and an uncleared record, but
// reports errors only through the return code and logs nothing. The SPS named by
// seq_parameter_set_id is not looked up; just its id is stored.
int32_t ParsePPS(const uint8_t* data, uint64_t size, h264_pps_t& pps, uint64_t* bits) {
  if (size == 0 || data == nullptr) {
    return KWEL_MAKE_ERROR(kErrEmptyBuffer);
  }
  BitsReaderState r(data + 1, (size - 1) * 8);
  int32_t rc = 0;
  KWEL_RD(r.ReadUE(pps.pic_parameter_set_id));
  KWEL_RD(r.ReadUE(pps.seq_parameter_set_id));
  KWEL_RD(r.ReadFlag(1, pps.entropy_coding_mode_flag));
  KWEL_RD(r.ReadFlag(1, pps.bottom_field_pic_order_in_frame_present_flag));
  KWEL_RD(r.ReadUE(pps.num_slice_groups_minus1));
  if (rc != 0) {
    return rc;
  }
  // At most eight slice groups are accepted. This bounds the vectors sized from the count and
  // keeps idBits at 3 or less.
  if (pps.num_slice_groups_minus1 > 7) {
    return KWEL_MAKE_ERROR(MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS);
  }
  // The map type selects the fields: 0 has run lengths, 2 rectangles, 3 to 5 a direction and a
  // rate, and 6 an explicit list. Type 1 has no fields of its own, and values above 6 pass through
  // here in the same way.
  if (pps.num_slice_groups_minus1 > 0) {
    KWEL_RD(r.ReadUE(pps.slice_group_map_type));
    if (rc == 0 && pps.slice_group_map_type == 0) {
      pps.run_length_minus1.assign(pps.num_slice_groups_minus1 + 1, 0);
      for (auto& v : pps.run_length_minus1) {
        KWEL_RD(r.ReadUE(v));
      }
    } else if (rc == 0 && pps.slice_group_map_type == 2) {
      // There is one rectangle fewer than there are groups, because the last group takes what the
      // rectangles leave uncovered.
      pps.top_left.assign(pps.num_slice_groups_minus1, 0);
      pps.bottom_right.assign(pps.num_slice_groups_minus1, 0);
      for (uint64_t i = 0; i < pps.num_slice_groups_minus1; ++i) {
        KWEL_RD(r.ReadUE(pps.top_left[i]));
        KWEL_RD(r.ReadUE(pps.bottom_right[i]));
      }
    } else if (rc == 0 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5) {
      KWEL_RD(r.ReadFlag(1, pps.slice_group_change_direction_flag));
      KWEL_RD(r.ReadUE(pps.slice_group_change_rate_minus1));
    } else if (rc == 0 && pps.slice_group_map_type == 6) {
      KWEL_RD(r.ReadUE(pps.pic_size_in_map_units_minus1));
      uint32_t idBits = 0;
      // Finds the smallest width that holds the ids 0 to num_slice_groups_minus1. Three groups
      // pass 1 < 3 and 2 < 3, stop at 4 and give 2 bits; eight groups give 3.
      while ((1ULL << idBits) < pps.num_slice_groups_minus1 + 1) {
        ++idBits;
      }
      // The list cannot be longer than the bits that would hold it. The
      // count is hostile input: divide instead of multiplying, so that no
      // value can wrap the check into passing.
      if (rc == 0 && pps.pic_size_in_map_units_minus1 >= r.BitsLeft() / (idBits == 0 ? 1 : idBits)) {
        rc = KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
      }
      if (rc == 0) {
        // The check above ties this allocation to the amount of input that is really there.
        pps.slice_group_id.assign(pps.pic_size_in_map_units_minus1 + 1, 0);
        for (auto& v : pps.slice_group_id) {
          KWEL_RD(r.ReadU32(idBits, v));
        }
      }
    }
  }
  KWEL_RD(r.ReadUE(pps.num_ref_idx_l0_default_active_minus1));
  KWEL_RD(r.ReadUE(pps.num_ref_idx_l1_default_active_minus1));
  KWEL_RD(r.ReadFlag(1, pps.weighted_pred_flag));
  KWEL_RD(r.ReadU8(2, pps.weighted_bipred_idc));
  KWEL_RD(r.ReadSE(pps.pic_init_qp_minus26));
  KWEL_RD(r.ReadSE(pps.pic_init_qs_minus26));
  KWEL_RD(r.ReadSE(pps.chroma_qp_index_offset));
  KWEL_RD(r.ReadFlag(1, pps.deblocking_filter_control_present_flag));
  KWEL_RD(r.ReadFlag(1, pps.constrained_intra_pred_flag));
  KWEL_RD(r.ReadFlag(1, pps.redundant_pic_cnt_present_flag));
  // The remaining fields have no flag that announces them; data left before the stop bit is the
  // only sign. The test works only if the cursor stands right behind
  // redundant_pic_cnt_present_flag.
  if (rc == 0 && MoreRbspData(r)) {
    KWEL_RD(r.ReadFlag(1, pps.transform_8x8_mode_flag));
    KWEL_RD(r.ReadFlag(1, pps.pic_scaling_matrix_present_flag));
    if (rc == 0 && pps.pic_scaling_matrix_present_flag) {
      const int lists = 6 + 2 * pps.transform_8x8_mode_flag;
      for (int i = 0; i < lists && rc == 0; ++i) {
        KWEL_RD(r.ReadFlag(1, pps.pic_scaling_list_present_flag[i]));
        if (rc == 0 && pps.pic_scaling_list_present_flag[i]) {
          // rc is known to be 0 here, so a plain assignment is enough. Passing false keeps the
          // helper as silent as the rest of this function.
          rc = SkipScalingList(r, i < 6 ? 16 : 64, false);
        }
      }
    }
    KWEL_RD(r.ReadSE(pps.second_chroma_qp_index_offset));
  } else if (rc == 0) {
    // When the tail is not coded, the standard makes the second chroma offset equal to the first.
    pps.second_chroma_qp_index_offset = pps.chroma_qp_index_offset;
  }
  if (rc == 0 && bits != nullptr) {
    *bits = r.position;
  }
  return rc;
}

// The table is indexed directly by the NAL unit type, so the order of its entries matters. Type 5
// gives IDR Slice and 7 gives SPS; a type beyond the table, such as 20, comes back as its number
// in text.
std::string H264NalUnitTypeName(uint32_t type) {
  static const char* const kNames[] = {
      "Unspecified", "Slice", "DPA", "DPB", "DPC", "IDR Slice", "SEI", "SPS", "PPS",
      "AUD", "End of Sequence", "End of Stream", "Filler Data", "SPS Extension",
      "Prefix NAL Unit", "Subset SPS", "Depth SPS"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) {
    return kNames[type];
  }
  return std::to_string(type);
}

namespace {

// Byte-sized fields print as numbers, not characters.
template <typename T>
auto Num(T v) {
  // Streams treat a one-byte integer as a character, so a profile_idc of 100 would otherwise print
  // as the letter d.
  if constexpr (sizeof(T) == 1) {
    return static_cast<unsigned>(v);
  } else {
    return v;
  }
}

}  // namespace

// Writes one line such as sps: level_idc=31 to a local stream that must be named out. The label is
// made from the member name, so renaming a member also changes the dump.
#define KWEL_FIELD(prefix, rec, name) out << prefix << #name "=" << Num(rec.name) << "\n"

// Prints in bitstream order without looking at the present flags, so groups that were not coded
// still appear with their stored values. The contents of the two HRD blocks are left out; only
// their flags show.
std::string ToString(const h264_vui_t& v) {
  std::ostringstream out;
  const char* p = "sps_vui: ";
  KWEL_FIELD(p, v, aspect_ratio_info_present_flag);
  KWEL_FIELD(p, v, aspect_ratio_idc);
  KWEL_FIELD(p, v, sar_width);
  KWEL_FIELD(p, v, sar_height);
  KWEL_FIELD(p, v, overscan_info_present_flag);
  KWEL_FIELD(p, v, overscan_appropriate_flag);
  KWEL_FIELD(p, v, video_signal_type_present_flag);
  KWEL_FIELD(p, v, video_format);
  KWEL_FIELD(p, v, video_full_range_flag);
  KWEL_FIELD(p, v, colour_description_present_flag);
  KWEL_FIELD(p, v, colour_primaries);
  KWEL_FIELD(p, v, transfer_characteristics);
  KWEL_FIELD(p, v, matrix_coefficients);
  KWEL_FIELD(p, v, chroma_loc_info_present_flag);
  KWEL_FIELD(p, v, chroma_sample_loc_type_top_field);
  KWEL_FIELD(p, v, chroma_sample_loc_type_bottom_field);
  KWEL_FIELD(p, v, timing_info_present_flag);
  KWEL_FIELD(p, v, num_units_in_tick);
  KWEL_FIELD(p, v, time_scale);
  KWEL_FIELD(p, v, fixed_frame_rate_flag);
  KWEL_FIELD(p, v, nal_hrd_parameters_present_flag);
  KWEL_FIELD(p, v, vcl_hrd_parameters_present_flag);
  KWEL_FIELD(p, v, low_delay_hrd_flag);
  KWEL_FIELD(p, v, pic_struct_present_flag);
  KWEL_FIELD(p, v, bitstream_restriction_flag);
  KWEL_FIELD(p, v, motion_vectors_over_pic_boundaries_flag);
  KWEL_FIELD(p, v, max_bytes_per_pic_denom);
  KWEL_FIELD(p, v, max_bits_per_mb_denom);
  KWEL_FIELD(p, v, log2_max_mv_length_horizontal);
  KWEL_FIELD(p, v, log2_max_mv_length_vertical);
  KWEL_FIELD(p, v, max_num_reorder_frames);
  KWEL_FIELD(p, v, max_dec_frame_buffering);
  return out.str();
}

// The nested VUI is not included and needs its own ToString call; the flags of the single scaling
// lists are left out too. The last two lines, width and height, are derived values and not coded
// fields.
std::string ToString(const h264_sps_t& s) {
  std::ostringstream out;
  const char* p = "sps: ";
  KWEL_FIELD(p, s, profile_idc);
  KWEL_FIELD(p, s, constraint_set0_flag);
  KWEL_FIELD(p, s, constraint_set1_flag);
  KWEL_FIELD(p, s, constraint_set2_flag);
  KWEL_FIELD(p, s, constraint_set3_flag);
  KWEL_FIELD(p, s, constraint_set4_flag);
  KWEL_FIELD(p, s, constraint_set5_flag);
  KWEL_FIELD(p, s, reserved_zero_2bits);
  KWEL_FIELD(p, s, level_idc);
  KWEL_FIELD(p, s, seq_parameter_set_id);
  KWEL_FIELD(p, s, chroma_format_idc);
  KWEL_FIELD(p, s, separate_colour_plane_flag);
  KWEL_FIELD(p, s, bit_depth_luma_minus8);
  KWEL_FIELD(p, s, bit_depth_chroma_minus8);
  KWEL_FIELD(p, s, qpprime_y_zero_transform_bypass_flag);
  KWEL_FIELD(p, s, seq_scaling_matrix_present_flag);
  KWEL_FIELD(p, s, log2_max_frame_num_minus4);
  KWEL_FIELD(p, s, pic_order_cnt_type);
  KWEL_FIELD(p, s, log2_max_pic_order_cnt_lsb_minus4);
  KWEL_FIELD(p, s, delta_pic_order_always_zero_flag);
  KWEL_FIELD(p, s, offset_for_non_ref_pic);
  KWEL_FIELD(p, s, offset_for_top_to_bottom_field);
  KWEL_FIELD(p, s, num_ref_frames_in_pic_order_cnt_cycle);
  KWEL_FIELD(p, s, max_num_ref_frames);
  KWEL_FIELD(p, s, gaps_in_frame_num_value_allowed_flag);
  KWEL_FIELD(p, s, pic_width_in_mbs_minus1);
  KWEL_FIELD(p, s, pic_height_in_map_units_minus1);
  KWEL_FIELD(p, s, frame_mbs_only_flag);
  KWEL_FIELD(p, s, mb_adaptive_frame_field_flag);
  KWEL_FIELD(p, s, direct_8x8_inference_flag);
  KWEL_FIELD(p, s, frame_cropping_flag);
  KWEL_FIELD(p, s, frame_crop_left_offset);
  KWEL_FIELD(p, s, frame_crop_right_offset);
  KWEL_FIELD(p, s, frame_crop_top_offset);
  KWEL_FIELD(p, s, frame_crop_bottom_offset);
  KWEL_FIELD(p, s, vui_parameters_present_flag);
  KWEL_FIELD(p, s, width);
  KWEL_FIELD(p, s, height);
  return out.str();
}

// KWEL_FIELD suits scalar members, so the run lengths, rectangles and slice group ids are not
// printed. slice_group_map_type shows which of them the stream carried.
std::string ToString(const h264_pps_t& s) {
  std::ostringstream out;
  const char* p = "pps: ";
  KWEL_FIELD(p, s, pic_parameter_set_id);
  KWEL_FIELD(p, s, seq_parameter_set_id);
  KWEL_FIELD(p, s, entropy_coding_mode_flag);
  KWEL_FIELD(p, s, bottom_field_pic_order_in_frame_present_flag);
  KWEL_FIELD(p, s, num_slice_groups_minus1);
  KWEL_FIELD(p, s, slice_group_map_type);
  KWEL_FIELD(p, s, slice_group_change_direction_flag);
  KWEL_FIELD(p, s, slice_group_change_rate_minus1);
  KWEL_FIELD(p, s, pic_size_in_map_units_minus1);
  KWEL_FIELD(p, s, num_ref_idx_l0_default_active_minus1);
  KWEL_FIELD(p, s, num_ref_idx_l1_default_active_minus1);
  KWEL_FIELD(p, s, weighted_pred_flag);
  KWEL_FIELD(p, s, weighted_bipred_idc);
  KWEL_FIELD(p, s, pic_init_qp_minus26);
  KWEL_FIELD(p, s, pic_init_qs_minus26);
  KWEL_FIELD(p, s, chroma_qp_index_offset);
  KWEL_FIELD(p, s, deblocking_filter_control_present_flag);
  KWEL_FIELD(p, s, constrained_intra_pred_flag);
  KWEL_FIELD(p, s, redundant_pic_cnt_present_flag);
  KWEL_FIELD(p, s, transform_8x8_mode_flag);
  KWEL_FIELD(p, s, pic_scaling_matrix_present_flag);
  KWEL_FIELD(p, s, second_chroma_qp_index_offset);
  return out.str();
}

}  // namespace kwel::media
