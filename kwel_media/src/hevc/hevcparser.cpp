/*
 * Splits an H.265 byte stream at its start codes and decodes parameter sets and other NAL units
 * into plain structures. process finds the units; processNALUnit reads the header, picks a decoder
 * by type and stores slices in a list and VPS, SPS and PPS in maps keyed by id. The decoders share
 * one BitstreamReader, so fields must be read in stream order, even those that are thrown away. A
 * standard exception from a decoder ends in processNALUnit, which empties the list and the maps.
 * Some faults in reference picture sets are reported to the consumers instead, without an
 * exception.
 */
#include "kwel_media/hevcparser.h"

#include <algorithm>
#include <stdexcept>

#include "hevc/hevcchecks.h"
#include "kwel_abstraction/log.h"

namespace HEVC {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;


// Tests traceEnabled first, so the logging library is not asked at all while tracing is switched
// off.
bool Parser::tracing() const {
  return traceEnabled != 0 && kwel::abstraction::IsLoggingEnabled() &&
         kwel::abstraction::IsLogLevelEnabled(LOG_LEVEL_INFO);
}

void Parser::traceEnter(const char* name) const {
  if (tracing()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> Parser::" << name;
  }
}

void Parser::traceExit(const char* name) const {
  if (tracing()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# Parser::" << name;
  }
}

// Looks for 00 00 01 or 00 00 00 01 and hands over the data behind it. The size passed on runs to
// the end of the buffer, not to the next start code, so a decoder ends where its syntax ends.
// Bytes before the first start code are skipped.
void Parser::process(const uint8_t* data, uint64_t size, uint64_t offset) {
  uint64_t i = 0;
  // Keeps data[i + 3] inside the buffer for the four-byte test. A buffer of three bytes or fewer
  // is never examined, and a four-byte start code at the very end yields a unit of size 0.
  while (i + 3 < size) {
    uint64_t startCode = 0;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      startCode = 3;
    } else if (size - i > 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      startCode = 4;
    } else {
      ++i;
      continue;
    }
    // The stream offset of the start code's first byte, not of the unit's header. Its address is
    // passed down as an opaque pointer to a local variable, so a consumer must read the value
    // during the callback and not keep the pointer.
    const uint64_t position = offset + i;
    processNALUnit(data + i + startCode, size - i - startCode, &position);
    // Moves past the part already matched. With 00 00 00 01 at index 10, i becomes 13, the 01
    // byte, which matches nothing, and the scan goes on at 14. A step of one would find the 00 00
    // 01 at index 11 and parse the same unit twice.
    i += 3;
  }
}

// Keeps the bare pointer without taking ownership: the consumer must stay alive until it is
// removed. One that is added twice is called twice for each error.
void Parser::addConsumer(ParserConsumer* consumer) { consumers.push_back(consumer); }

// Drops every entry for this consumer, so one call undoes repeated additions. A consumer that was
// never added changes nothing.
void Parser::removeConsumer(ParserConsumer* consumer) {
  consumers.erase(std::remove(consumers.begin(), consumers.end(), consumer), consumers.end());
}

// Calls the consumers in the order they were added, within the parsing call itself. A callback
// must not add or remove consumers, since that would change the vector while this loop walks it.
void Parser::notifyConsumers(const std::string& message, const void* position, int32_t code) {
  for (ParserConsumer* consumer : consumers) {
    consumer->onParserError(message, position, code);
  }
}

// Decodes one unit that starts at its two-byte header, behind the start code. A new object is
// filled first and stored only after its decoder returns, so a set that throws halfway never
// reaches a map. position is only passed on for error reports.
void Parser::processNALUnit(const uint8_t* data, uint64_t size, const void* position) {
  try {
    BitstreamReader br(data, size);
    const NALUnitHeader header = processNALUnitHeader(br);
    if (tracing()) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    Parser::" << "processNALUnit" << " header.type=" << header.nal_unit_type;
    }
    const uint32_t type = header.nal_unit_type;
    // Types 0 to 9 and 16 to 21 carry slice segments; the numbers between and above these ranges
    // that have no branch here are ignored after the header is read.
    if (type <= 9 || (type >= 16 && type <= 21)) {
      auto slice = std::make_shared<Slice>(header);
      processSliceHeader(br, *slice, position);
      slices.push_back(slice);
    } else if (type == 32) {
      auto vps = std::make_shared<VPS>();
      processVPS(br, *vps);
      // A set whose id is already in the map replaces the earlier one. Anyone still holding a
      // shared pointer to the old set keeps it unchanged. SPS and PPS are stored the same way.
      vpsMap[vps->vps_video_parameter_set_id] = vps;
    } else if (type == 33) {
      auto sps = std::make_shared<SPS>();
      processSPS(br, *sps, position);
      spsMap[sps->sps_seq_parameter_set_id] = sps;
    } else if (type == 34) {
      auto pps = std::make_shared<PPS>();
      processPPS(br, *pps);
      ppsMap[pps->pps_pic_parameter_set_id] = pps;
    } else if (type == 35) {
      AUD aud;
      processAUD(br, aud);
    } else if (type == 39 || type == 40) {
      SEI sei(header);
      processSEI(br, sei, position);
    }
    // AUD, SEI and every other type are dropped once parsed.
  } catch (const std::exception& e) {
    // Everything stored so far is dropped, even if the unit that failed is an AUD or SEI that
    // would not have been stored. The maps stay empty until parameter sets arrive again. The
    // exception ends here, so process goes on to the next start code.
    KWEL_LOG(LOG_LEVEL_ERROR) << "Parser::" << "processNALUnit" << " FAILED! Exception: " << e.what();
    spsMap.clear();
    ppsMap.clear();
    vpsMap.clear();
    slices.clear();
  }
}

// Reads the 16 header bits, split 1, 6, 6 and 3. The bytes 0x40 0x01 give type 32, layer id 0 and
// nuh_temporal_id_plus1 of 1, so processNALUnit goes on to processVPS. The traced temporal id is
// this stored value, one above the real id.
NALUnitHeader Parser::processNALUnitHeader(BitstreamReader& br) {
  traceEnter("processNALUnitHeader");
  NALUnitHeader h;
  br.readBits(1);  // forbidden_zero_bit
  h.nal_unit_type = br.readBits(6);
  h.nuh_layer_id = static_cast<uint8_t>(br.readBits(6));
  h.nuh_temporal_id_plus1 = static_cast<uint8_t>(br.readBits(3));
  if (tracing()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    Parser::" << "processNALUnitHeader" << " type=[" << h.nal_unit_type
                             << "] layer id=[" << static_cast<unsigned>(h.nuh_layer_id) << "] temporal id=["
                             << static_cast<unsigned>(h.nuh_temporal_id_plus1) << "] ";
  }
  return h;
}

void Parser::processAUD(BitstreamReader& br, AUD& aud) {
  traceEnter("processAUD");
  aud.pic_type = static_cast<uint8_t>(br.readBits(3));
}

// Reads the general profile and level, then the optional ones of the lower sub-layers. processVPS
// and processSPS pass a three-bit count, so n is 0 to 7 for them. Both call it in the middle of
// their own fields, so a bit too many or too few here would shift everything they read next.
ProfileTierLevel Parser::processProfileTierLevel(BitstreamReader& br, uint32_t maxNumSubLayersMinus1) {
  traceEnter("processProfileTierLevel");
  ProfileTierLevel ptl;
  ptl.general_profile_space = static_cast<uint8_t>(br.readBits(2));
  ptl.general_tier_flag = static_cast<uint8_t>(br.readBits(1));
  ptl.general_profile_idc = static_cast<uint8_t>(br.readBits(5));
  for (auto& flag : ptl.general_profile_compatibility_flag) {
    flag = static_cast<uint8_t>(br.readBits(1));
  }
  ptl.general_progressive_source_flag = static_cast<uint8_t>(br.readBits(1));
  ptl.general_interlaced_source_flag = static_cast<uint8_t>(br.readBits(1));
  ptl.general_non_packed_constraint_flag = static_cast<uint8_t>(br.readBits(1));
  ptl.general_frame_only_constraint_flag = static_cast<uint8_t>(br.readBits(1));
  // These 44 bits are not kept, but they must be consumed or general_level_idc would be read from
  // the wrong place.
  br.readBits(32);
  br.readBits(12);
  ptl.general_level_idc = static_cast<uint8_t>(br.readBits(8));

  const uint32_t n = maxNumSubLayersMinus1;
  ptl.sub_layer_profile_present_flag.assign(n, 0);
  ptl.sub_layer_level_present_flag.assign(n, 0);
  // The present flags of all sub-layers come before any sub-layer data, hence this separate loop
  // ahead of the one that reads the data.
  for (uint32_t i = 0; i < n; ++i) {
    ptl.sub_layer_profile_present_flag[i] = static_cast<uint8_t>(br.readBits(1));
    ptl.sub_layer_level_present_flag[i] = static_cast<uint8_t>(br.readBits(1));
  }
  // Pads the flag pairs to eight whenever there is at least one. With n = 2, two pairs are read
  // and six skipped, 16 bits in all; with n = 0 the stream holds neither pairs nor padding.
  if (n > 0) {
    for (uint32_t i = n; i < 8; ++i) {
      br.readBits(2);  // reserved_zero_2bits
    }
  }
  ptl.sub_layer_profile_space.assign(n, 0);
  ptl.sub_layer_tier_flag.assign(n, 0);
  ptl.sub_layer_profile_idc.assign(n, 0);
  // These inner lists stay empty for a sub-layer that sends no profile, so check the present flag
  // or the size before indexing one.
  ptl.sub_layer_profile_compatibility_flag.assign(n, {});
  ptl.sub_layer_progressive_source_flag.assign(n, 0);
  ptl.sub_layer_interlaced_source_flag.assign(n, 0);
  ptl.sub_layer_non_packed_constraint_flag.assign(n, 0);
  ptl.sub_layer_frame_only_constraint_flag.assign(n, 0);
  // A sub-layer that sends no level keeps the value 1; general_level_idc is not copied into it.
  ptl.sub_layer_level_idc.assign(n, 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (ptl.sub_layer_profile_present_flag[i]) {
      ptl.sub_layer_profile_space[i] = static_cast<uint8_t>(br.readBits(2));
      ptl.sub_layer_tier_flag[i] = static_cast<uint8_t>(br.readBits(1));
      ptl.sub_layer_profile_idc[i] = static_cast<uint8_t>(br.readBits(5));
      ptl.sub_layer_profile_compatibility_flag[i].assign(32, 0);
      for (auto& flag : ptl.sub_layer_profile_compatibility_flag[i]) {
        flag = static_cast<uint8_t>(br.readBits(1));
      }
      ptl.sub_layer_progressive_source_flag[i] = static_cast<uint8_t>(br.readBits(1));
      ptl.sub_layer_interlaced_source_flag[i] = static_cast<uint8_t>(br.readBits(1));
      ptl.sub_layer_non_packed_constraint_flag[i] = static_cast<uint8_t>(br.readBits(1));
      ptl.sub_layer_frame_only_constraint_flag[i] = static_cast<uint8_t>(br.readBits(1));
      br.readBits(32);
      br.readBits(12);
    }
    if (ptl.sub_layer_level_present_flag[i]) {
      ptl.sub_layer_level_idc[i] = static_cast<uint8_t>(br.readBits(8));
    }
  }
  traceExit("processProfileTierLevel");
  return ptl;
}

// Reads the scaling lists of four block sizes, indexed by sizeId and then by matrix. The values
// are stored as coded: predicted matrices are not resolved and the coefficient deltas are not
// summed up. processSPS and processPPS both use it.
ScalingListData Parser::processScalingListData(BitstreamReader& br) {
  traceEnter("processScalingListData");
  ScalingListData sl;
  sl.scaling_list_pred_mode_flag.resize(4);
  sl.scaling_list_pred_matrix_id_delta.resize(4);
  sl.scaling_list_dc_coef_minus8.resize(2);
  sl.scaling_list_delta_coef.resize(4);
  for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
    // The largest block size has two matrices, the other three have six each.
    const size_t matrices = sizeId == 3 ? 2 : 6;
    sl.scaling_list_pred_mode_flag[sizeId].assign(matrices, 0);
    sl.scaling_list_pred_matrix_id_delta[sizeId].assign(matrices, 0);
    sl.scaling_list_delta_coef[sizeId].assign(matrices, {});
    if (sizeId >= 2) {
      sl.scaling_list_dc_coef_minus8[sizeId - 2].assign(matrices, 0);
    }
    for (size_t m = 0; m < matrices; ++m) {
      sl.scaling_list_pred_mode_flag[sizeId][m] = static_cast<uint8_t>(br.readBits(1));
      // A flag of 0 means the matrix is taken from another one, so the stream holds only the delta
      // that names it. Its coefficient list stays empty.
      if (!sl.scaling_list_pred_mode_flag[sizeId][m]) {
        sl.scaling_list_pred_matrix_id_delta[sizeId][m] = br.readUE();
      } else {
        // Gives 16 coefficients for sizeId 0 and 64 for sizeId 1. For 2 and 3 the shift yields 256
        // and 1024, which the limit cuts to 64.
        const uint32_t coefNum = std::min<uint32_t>(64, 1u << (4 + (sizeId << 1)));
        // Only sizeId 2 and 3 carry a separate DC value. The list for it therefore has two rows,
        // and sizeId - 2 maps them to 0 and 1.
        if (sizeId > 1) {
          sl.scaling_list_dc_coef_minus8[sizeId - 2][m] = br.readSE();
        }
        auto& coefs = sl.scaling_list_delta_coef[sizeId][m];
        coefs.assign(coefNum, 0);
        for (auto& c : coefs) {
          c = br.readSE();
        }
      }
    }
  }
  return sl;
}

// Reads one entry for each of the cpb_cnt_minus1 + 1 buffer specifications. All five lists get the
// same length, so one index fits them all.
SubLayerHrdParameters Parser::processSubLayerHrdParameters(BitstreamReader& br,
                                                           uint8_t sub_pic_hrd_params_present_flag,
                                                           uint32_t cpb_cnt_minus1) {
  traceEnter("processSubLayerHrdParameters");
  // Must come before the addition below, which is done in 32 bits: 0xFFFFFFFF would wrap to a
  // count of 0. The limit of 31 also caps each list at 32 entries.
  CheckRange(cpb_cnt_minus1, 31, "cpb_cnt_minus1");
  const size_t count = cpb_cnt_minus1 + 1;
  SubLayerHrdParameters p;
  p.bit_rate_value_minus1.assign(count, 0);
  p.cpb_size_value_minus1.assign(count, 0);
  p.cpb_size_du_value_minus1.assign(count, 0);
  p.bit_rate_du_value_minus1.assign(count, 0);
  p.cbr_flag.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    p.bit_rate_value_minus1[i] = br.readUE();
    p.cpb_size_value_minus1[i] = br.readUE();
    // Without sub-picture parameters the two du lists hold zeros rather than being empty.
    if (sub_pic_hrd_params_present_flag) {
      p.cpb_size_du_value_minus1[i] = br.readUE();
      p.bit_rate_du_value_minus1[i] = br.readUE();
    }
    p.cbr_flag[i] = static_cast<uint8_t>(br.readBits(1));
  }
  traceExit("processSubLayerHrdParameters");
  return p;
}

// Reads the common part if commonInfPresentFlag is set, then one block for each sub-layer. Without
// the common part its fields keep the defaults of HrdParameters; nothing is copied from an earlier
// set. The common flags decide what the loop below reads, so they must be known first.
HrdParameters Parser::processHrdParameters(BitstreamReader& br, uint8_t commonInfPresentFlag,
                                           uint32_t maxNumSubLayersMinus1) {
  traceEnter("processHrdParameters");
  HrdParameters h;
  if (commonInfPresentFlag) {
    h.nal_hrd_parameters_present_flag = static_cast<uint8_t>(br.readBits(1));
    h.vcl_hrd_parameters_present_flag = static_cast<uint8_t>(br.readBits(1));
    if (h.nal_hrd_parameters_present_flag || h.vcl_hrd_parameters_present_flag) {
      h.sub_pic_hrd_params_present_flag = static_cast<uint8_t>(br.readBits(1));
      if (h.sub_pic_hrd_params_present_flag) {
        h.tick_divisor_minus2 = static_cast<uint8_t>(br.readBits(8));
        h.du_cpb_removal_delay_increment_length_minus1 = static_cast<uint8_t>(br.readBits(5));
        h.sub_pic_cpb_params_in_pic_timing_sei_flag = static_cast<uint8_t>(br.readBits(1));
        h.dpb_output_delay_du_length_minus1 = static_cast<uint8_t>(br.readBits(5));
      }
      h.bit_rate_scale = static_cast<uint8_t>(br.readBits(4));
      h.cpb_size_scale = static_cast<uint8_t>(br.readBits(4));
      // The same flag is tested a second time because this scale follows bit_rate_scale and
      // cpb_size_scale in the stream and cannot be read with the first group.
      if (h.sub_pic_hrd_params_present_flag) {
        h.cpb_size_du_scale = static_cast<uint8_t>(br.readBits(4));
      }
      h.initial_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(br.readBits(5));
      h.au_cpb_removal_delay_length_minus1 = static_cast<uint8_t>(br.readBits(5));
      h.dpb_output_delay_length_minus1 = static_cast<uint8_t>(br.readBits(5));
    }
  }
  const size_t layers = static_cast<size_t>(maxNumSubLayersMinus1) + 1;
  h.fixed_pic_rate_general_flag.assign(layers, 0);
  h.fixed_pic_rate_within_cvs_flag.assign(layers, 0);
  h.elemental_duration_in_tc_minus1.assign(layers, 0);
  h.low_delay_hrd_flag.assign(layers, 0);
  h.cpb_cnt_minus1.assign(layers, 0);
  // Sized only when the matching flag is set, so an empty list means that kind of parameters was
  // not sent.
  if (h.nal_hrd_parameters_present_flag) {
    h.nal_sub_layer_hrd_parameters.resize(layers);
  }
  if (h.vcl_hrd_parameters_present_flag) {
    h.vcl_sub_layer_hrd_parameters.resize(layers);
  }
  // A general flag of 1 implies the within-CVS flag, which is then set without being read. That
  // leads to a duration and leaves low_delay_hrd_flag at 0, so a count follows. If both flags are
  // 0, low_delay_hrd_flag is read, and a 1 there leaves cpb_cnt_minus1 at 0, meaning one entry.
  for (size_t i = 0; i < layers; ++i) {
    h.fixed_pic_rate_general_flag[i] = static_cast<uint8_t>(br.readBits(1));
    if (!h.fixed_pic_rate_general_flag[i]) {
      h.fixed_pic_rate_within_cvs_flag[i] = static_cast<uint8_t>(br.readBits(1));
    } else {
      h.fixed_pic_rate_within_cvs_flag[i] = 1;
    }
    if (h.fixed_pic_rate_within_cvs_flag[i]) {
      h.elemental_duration_in_tc_minus1[i] = br.readUE();
    } else {
      h.low_delay_hrd_flag[i] = static_cast<uint8_t>(br.readBits(1));
    }
    if (!h.low_delay_hrd_flag[i]) {
      h.cpb_cnt_minus1[i] = br.readUE();
      // Checked as soon as it is read, so a failure happens before either kind of sub-layer list
      // is built from it.
      CheckRange(h.cpb_cnt_minus1[i], 31, "cpb_cnt_minus1");
    }
    // NAL parameters precede VCL parameters within each sub-layer, and both use the same count.
    if (h.nal_hrd_parameters_present_flag) {
      h.nal_sub_layer_hrd_parameters[i] =
          processSubLayerHrdParameters(br, h.sub_pic_hrd_params_present_flag, h.cpb_cnt_minus1[i]);
    }
    if (h.vcl_hrd_parameters_present_flag) {
      h.vcl_sub_layer_hrd_parameters[i] =
          processSubLayerHrdParameters(br, h.sub_pic_hrd_params_present_flag, h.cpb_cnt_minus1[i]);
    }
  }
  traceExit("processHrdParameters");
  return h;
}

// Reads the display and timing hints at the end of an SPS. Most groups sit behind a present flag,
// and a group that is absent leaves its fields at the defaults of VuiParameters. The sub-layer
// count is needed only for the nested HRD parameters.
VuiParameters Parser::processVuiParameters(BitstreamReader& br, uint32_t sps_max_sub_layers_minus1) {
  traceEnter("processVuiParameters");
  VuiParameters v;
  v.aspect_ratio_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.aspect_ratio_info_present_flag) {
    v.aspect_ratio_idc = static_cast<uint8_t>(br.readBits(8));
    if (v.aspect_ratio_idc == 255) {  // EXTENDED_SAR
      v.sar_width = static_cast<uint16_t>(br.readBits(16));
      v.sar_height = static_cast<uint16_t>(br.readBits(16));
    }
  }
  v.overscan_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.overscan_info_present_flag) {
    v.overscan_appropriate_flag = static_cast<uint8_t>(br.readBits(1));
  }
  v.video_signal_type_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.video_signal_type_present_flag) {
    v.video_format = static_cast<uint8_t>(br.readBits(3));
    v.video_full_range_flag = static_cast<uint8_t>(br.readBits(1));
    v.colour_description_present_flag = static_cast<uint8_t>(br.readBits(1));
    if (v.colour_description_present_flag) {
      v.colour_primaries = static_cast<uint8_t>(br.readBits(8));
      v.transfer_characteristics = static_cast<uint8_t>(br.readBits(8));
      v.matrix_coeffs = static_cast<uint8_t>(br.readBits(8));
    }
  }
  v.chroma_loc_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.chroma_loc_info_present_flag) {
    v.chroma_sample_loc_type_top_field = br.readUE();
    v.chroma_sample_loc_type_bottom_field = br.readUE();
  }
  v.neutral_chroma_indication_flag = static_cast<uint8_t>(br.readBits(1));
  v.field_seq_flag = static_cast<uint8_t>(br.readBits(1));
  v.frame_field_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  v.default_display_window_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.default_display_window_flag) {
    v.def_disp_win_left_offset = br.readUE();
    v.def_disp_win_right_offset = br.readUE();
    v.def_disp_win_top_offset = br.readUE();
    v.def_disp_win_bottom_offset = br.readUE();
  }
  v.vui_timing_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.vui_timing_info_present_flag) {
    v.vui_num_units_in_tick = br.readBits(32);
    v.vui_time_scale = br.readBits(32);
    v.vui_poc_proportional_to_timing_flag = static_cast<uint8_t>(br.readBits(1));
    if (v.vui_poc_proportional_to_timing_flag) {
      v.vui_num_ticks_poc_diff_one_minus1 = br.readUE();
    }
    // This flag lies inside the timing block, so a VUI without timing information cannot carry HRD
    // parameters.
    v.vui_hrd_parameters_present_flag = static_cast<uint8_t>(br.readBits(1));
    if (v.vui_hrd_parameters_present_flag) {
      // The 1 asks for the common part: unlike the list in a VPS, the VUI has no flag in the
      // stream for it.
      v.hrd_parameters = processHrdParameters(br, 1, sps_max_sub_layers_minus1);
    }
  }
  v.bitstream_restriction_flag = static_cast<uint8_t>(br.readBits(1));
  if (v.bitstream_restriction_flag) {
    v.tiles_fixed_structure_flag = static_cast<uint8_t>(br.readBits(1));
    v.motion_vectors_over_pic_boundaries_flag = static_cast<uint8_t>(br.readBits(1));
    v.restricted_ref_pic_lists_flag = static_cast<uint8_t>(br.readBits(1));
    v.min_spatial_segmentation_idc = br.readUE();
    v.max_bytes_per_pic_denom = br.readUE();
    v.max_bits_per_min_cu_denom = br.readUE();
    v.log2_max_mv_length_horizontal = br.readUE();
    v.log2_max_mv_length_vertical = br.readUE();
  }
  return v;
}

// Reads one set, either predicted from an earlier set or listed picture by picture. processSPS
// passes indexes below num_short_term_ref_pic_sets; an index equal to it marks a set outside the
// SPS list. A bad reference or a picture count above the SPS limit goes to the consumers, and the
// set is returned as far as it was filled. Running out of data throws instead.
ShortTermRefPicSet Parser::processShortTermRefPicSet(BitstreamReader& br, uint32_t stRpsIdx,
                                                     uint32_t num_short_term_ref_pic_sets,
                                                     const std::vector<ShortTermRefPicSet>& refPicSets,
                                                     const SPS& sps, const void* position) {
  traceEnter("processShortTermRefPicSet");
  ShortTermRefPicSet rps;
  // The first set has no earlier one to be predicted from, so the stream carries no flag for it.
  if (stRpsIdx != 0) {
    rps.inter_ref_pic_set_prediction_flag = static_cast<uint8_t>(br.readBits(1));
  }
  if (rps.inter_ref_pic_set_prediction_flag) {
    // Sets inside the SPS list do not send the distance and keep the default of delta_idx_minus1;
    // with 0 there, the reference is the set just before.
    if (stRpsIdx == num_short_term_ref_pic_sets) {
      rps.delta_idx_minus1 = br.readUE();
    }
    rps.delta_rps_sign = static_cast<uint8_t>(br.readBits(1));
    rps.abs_delta_rps_minus1 = br.readUE();
    // The reference must be one of the sets already read.
    if (static_cast<uint64_t>(rps.delta_idx_minus1) + 1 > stRpsIdx ||
        stRpsIdx - (rps.delta_idx_minus1 + 1) >= refPicSets.size()) {
      notifyConsumers("ShortTermRefPicSet: delta_idx_minus1 names no earlier set", position, 1);
      return rps;
    }
    // With stRpsIdx 3, a delta_idx_minus1 of 0 picks set 2 and a value of 2 picks set 0. A value
    // of 3 has been turned away above, because 3 + 1 is more than 3 and the subtraction would
    // wrap.
    const ShortTermRefPicSet& ref = refPicSets[stRpsIdx - (rps.delta_idx_minus1 + 1)];
    uint64_t numDeltaPocs = 0;
    // A predicted reference has no picture counts of its own, so its entries are counted from the
    // flags. An entry counts if it is used by the current picture or kept through use_delta_flag.
    // Flags 1, 0, 0 with use_delta_flag 1, 1, 0 give 2.
    if (ref.inter_ref_pic_set_prediction_flag) {
      for (size_t j = 0; j < ref.used_by_curr_pic_flag.size(); ++j) {
        if (ref.used_by_curr_pic_flag[j] || (j < ref.use_delta_flag.size() && ref.use_delta_flag[j])) {
          ++numDeltaPocs;
        }
      }
    } else {
      numDeltaPocs = static_cast<uint64_t>(ref.num_negative_pics) + ref.num_positive_pics;
    }
    // One more flag than the reference has entries is read, since the reference's own picture can
    // join the set. Each takes at least one bit, and the check comes before the lists are
    // allocated.
    CheckFits(br, numDeltaPocs + 1, 1);
    rps.used_by_curr_pic_flag.assign(numDeltaPocs + 1, 0);
    // Starts at 1 because the stream sends this flag only for entries whose used flag is 0.
    rps.use_delta_flag.assign(numDeltaPocs + 1, 1);
    for (uint64_t j = 0; j <= numDeltaPocs; ++j) {
      rps.used_by_curr_pic_flag[j] = static_cast<uint8_t>(br.readBits(1));
      if (!rps.used_by_curr_pic_flag[j]) {
        rps.use_delta_flag[j] = static_cast<uint8_t>(br.readBits(1));
      }
    }
  } else {
    rps.num_negative_pics = br.readUE();
    rps.num_positive_pics = br.readUE();
    // The limit comes from the highest sub-layer, the entry that processSPS fills even when the
    // ordering info is sent just once. The SPS must have read that list before its sets. An empty
    // list gives a limit of 0, so any picture count above 0 is reported.
    const uint32_t maxDec = sps.sps_max_dec_pic_buffering_minus1.empty()
                                ? 0
                                : sps.sps_max_dec_pic_buffering_minus1[sps.sps_max_sub_layers_minus1];
    if (rps.num_negative_pics > maxDec) {
      notifyConsumers("ShortTermRefPicSet: num_negative_pics > sps_max_dec_pic_buffering_minus1", position, 1);
      return rps;
    }
    if (rps.num_positive_pics > maxDec) {
      notifyConsumers("ShortTermRefPicSet: num_positive_pics > sps_max_dec_pic_buffering_minus1", position, 1);
      return rps;
    }
    // Each entry takes at least two bits: the shortest Exp-Golomb code is one bit and the flag is
    // another.
    CheckFits(br, static_cast<uint64_t>(rps.num_negative_pics) + rps.num_positive_pics, 2);
    rps.delta_poc_s0_minus1.assign(rps.num_negative_pics, 0);
    rps.used_by_curr_pic_s0_flag.assign(rps.num_negative_pics, 0);
    // The distances stay as coded, each minus one and relative to the entry before it; no picture
    // order counts are worked out here.
    for (uint32_t i = 0; i < rps.num_negative_pics; ++i) {
      rps.delta_poc_s0_minus1[i] = br.readUE();
      rps.used_by_curr_pic_s0_flag[i] = static_cast<uint8_t>(br.readBits(1));
    }
    rps.delta_poc_s1_minus1.assign(rps.num_positive_pics, 0);
    rps.used_by_curr_pic_s1_flag.assign(rps.num_positive_pics, 0);
    for (uint32_t i = 0; i < rps.num_positive_pics; ++i) {
      rps.delta_poc_s1_minus1[i] = br.readUE();
      rps.used_by_curr_pic_s1_flag[i] = static_cast<uint8_t>(br.readBits(1));
    }
  }
  traceExit("processShortTermRefPicSet");
  return rps;
}

// Fills the VPS field by field. Counts are checked against the codec's range and the data left
// before a list is sized from them, and a failed check leaves through an exception, so the caller
// does not store the set.
void Parser::processVPS(BitstreamReader& br, VPS& vps) {
  traceEnter("processVPS");
  vps.vps_video_parameter_set_id = static_cast<uint8_t>(br.readBits(4));
  br.readBits(2);  // vps_base_layer_internal_flag, vps_base_layer_available_flag
  vps.vps_max_layers_minus1 = static_cast<uint8_t>(br.readBits(6));
  vps.vps_max_sub_layers_minus1 = static_cast<uint8_t>(br.readBits(3));
  vps.vps_temporal_id_nesting_flag = static_cast<uint8_t>(br.readBits(1));
  br.readBits(16);  // vps_reserved_0xffff_16bits
  vps.profile_tier_level = processProfileTierLevel(br, vps.vps_max_sub_layers_minus1);
  vps.vps_sub_layer_ordering_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  const size_t layers = static_cast<size_t>(vps.vps_max_sub_layers_minus1) + 1;
  vps.vps_max_dec_pic_buffering_minus1.assign(layers, 0);
  vps.vps_max_num_reorder_pics.assign(layers, 0);
  vps.vps_max_latency_increase_plus1.assign(layers, 0);
  // Without the flag only the values of the highest sub-layer are sent. For
  // vps_max_sub_layers_minus1 of 2 that is index 2 alone; indexes 0 and 1 stay 0 and do not take
  // over its values.
  for (size_t i = vps.vps_sub_layer_ordering_info_present_flag ? 0 : layers - 1; i < layers; ++i) {
    vps.vps_max_dec_pic_buffering_minus1[i] = br.readUE();
    vps.vps_max_num_reorder_pics[i] = br.readUE();
    vps.vps_max_latency_increase_plus1[i] = br.readUE();
  }
  vps.vps_max_layer_id = static_cast<uint8_t>(br.readBits(6));
  vps.vps_num_layer_sets_minus1 = br.readUE();
  CheckRange(vps.vps_num_layer_sets_minus1, 1023, "vps_num_layer_sets_minus1");
  const uint64_t flagsPerSet = static_cast<uint64_t>(vps.vps_max_layer_id) + 1;
  // The product is done in 64 bits and stays small after the range check: at most 1023 sets of 64
  // flags, or 65472 bits. With vps_max_layer_id 1 and three sets to read, six bits must be left.
  CheckFits(br, vps.vps_num_layer_sets_minus1 * flagsPerSet, 1);
  vps.layer_id_included_flag.assign(static_cast<size_t>(vps.vps_num_layer_sets_minus1) + 1, {});
  // Starts at 1 because layer set 0 is not sent. Its entry stays empty, which keeps the index
  // equal to the set number.
  for (uint32_t i = 1; i <= vps.vps_num_layer_sets_minus1; ++i) {
    vps.layer_id_included_flag[i].assign(flagsPerSet, 0);
    for (auto& flag : vps.layer_id_included_flag[i]) {
      flag = static_cast<uint8_t>(br.readBits(1));
    }
  }
  vps.vps_timing_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (vps.vps_timing_info_present_flag) {
    vps.vps_num_units_in_tick = br.readBits(32);
    vps.vps_time_scale = br.readBits(32);
    vps.vps_poc_proportional_to_timing_flag = static_cast<uint8_t>(br.readBits(1));
    if (vps.vps_poc_proportional_to_timing_flag) {
      vps.vps_num_ticks_poc_diff_one_minus1 = br.readUE();
    }
    vps.vps_num_hrd_parameters = br.readUE();
    CheckRange(vps.vps_num_hrd_parameters, static_cast<uint64_t>(vps.vps_num_layer_sets_minus1) + 1,
               "vps_num_hrd_parameters");
    // An entry needs at least two bits: one for the shortest hrd_layer_set_idx and more for what
    // follows it.
    CheckFits(br, vps.vps_num_hrd_parameters, 2);
    vps.hrd_layer_set_idx.assign(vps.vps_num_hrd_parameters, 0);
    vps.cprms_present_flag.assign(vps.vps_num_hrd_parameters, 0);
    if (vps.vps_num_hrd_parameters > 0) {
      // The first entry has no flag in the stream and must bring the common part, as there is no
      // earlier entry to share one with.
      vps.cprms_present_flag[0] = 1;
    }
    for (uint32_t i = 0; i < vps.vps_num_hrd_parameters; ++i) {
      vps.hrd_layer_set_idx[i] = br.readUE();
      if (i > 0) {
        vps.cprms_present_flag[i] = static_cast<uint8_t>(br.readBits(1));
      }
      // Appended once per pass, so hrd_parameters keeps the same index as the two lists above.
      vps.hrd_parameters.push_back(
          processHrdParameters(br, vps.cprms_present_flag[i], vps.vps_max_sub_layers_minus1));
    }
  }
  // Only the flag is read; any extension data behind it is left alone.
  vps.vps_extension_flag = static_cast<uint8_t>(br.readBits(1));
  traceExit("processVPS");
}

// Fills the SPS in stream order. Several later steps depend on earlier fields: the sub-layer count
// shapes the profile, ordering and VUI parts, the buffering list limits the reference picture
// sets, and the order count length sets the width of the long-term entries.
void Parser::processSPS(BitstreamReader& br, SPS& sps, const void* position) {
  traceEnter("processSPS");
  sps.sps_video_parameter_set_id = static_cast<uint8_t>(br.readBits(4));
  sps.sps_max_sub_layers_minus1 = static_cast<uint8_t>(br.readBits(3));
  sps.sps_temporal_id_nesting_flag = static_cast<uint8_t>(br.readBits(1));
  sps.profile_tier_level = processProfileTierLevel(br, sps.sps_max_sub_layers_minus1);
  sps.sps_seq_parameter_set_id = br.readUE();
  sps.chroma_format_idc = br.readUE();
  // Only a chroma_format_idc of 3, which is 4:4:4, has this flag in the stream.
  if (sps.chroma_format_idc == 3) {
    sps.separate_colour_plane_flag = static_cast<uint8_t>(br.readBits(1));
  }
  sps.pic_width_in_luma_samples = br.readUE();
  sps.pic_height_in_luma_samples = br.readUE();
  sps.conformance_window_flag = static_cast<uint8_t>(br.readBits(1));
  // The window offsets are stored as coded and not subtracted from the picture size. They count in
  // chroma units, so a user of the SPS has to scale them before cropping.
  if (sps.conformance_window_flag) {
    sps.conf_win_left_offset = br.readUE();
    sps.conf_win_right_offset = br.readUE();
    sps.conf_win_top_offset = br.readUE();
    sps.conf_win_bottom_offset = br.readUE();
  }
  sps.bit_depth_luma_minus8 = br.readUE();
  sps.bit_depth_chroma_minus8 = br.readUE();
  sps.log2_max_pic_order_cnt_lsb_minus4 = br.readUE();
  // Sizes lt_ref_pic_poc_lsb_sps below, so it must stay a valid bit count.
  CheckRange(sps.log2_max_pic_order_cnt_lsb_minus4, 12, "log2_max_pic_order_cnt_lsb_minus4");
  sps.sps_sub_layer_ordering_info_present_flag = static_cast<uint8_t>(br.readBits(1));
  const size_t layers = static_cast<size_t>(sps.sps_max_sub_layers_minus1) + 1;
  sps.sps_max_dec_pic_buffering_minus1.assign(layers, 0);
  sps.sps_max_num_reorder_pics.assign(layers, 0);
  sps.sps_max_latency_increase_plus1.assign(layers, 0);
  // The last entry is read in either case, and processShortTermRefPicSet relies on it for its
  // limit. Entries skipped here stay 0.
  for (size_t i = sps.sps_sub_layer_ordering_info_present_flag ? 0 : layers - 1; i < layers; ++i) {
    sps.sps_max_dec_pic_buffering_minus1[i] = br.readUE();
    sps.sps_max_num_reorder_pics[i] = br.readUE();
    sps.sps_max_latency_increase_plus1[i] = br.readUE();
  }
  sps.log2_min_luma_coding_block_size_minus3 = br.readUE();
  sps.log2_diff_max_min_luma_coding_block_size = br.readUE();
  sps.log2_min_luma_transform_block_size_minus2 = br.readUE();
  sps.log2_diff_max_min_luma_transform_block_size = br.readUE();
  sps.max_transform_hierarchy_depth_inter = br.readUE();
  sps.max_transform_hierarchy_depth_intra = br.readUE();
  sps.scaling_list_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  if (sps.scaling_list_enabled_flag) {
    // Scaling can be enabled without lists in the SPS; scaling_list_data then stays as
    // default-constructed.
    sps.sps_scaling_list_data_present_flag = static_cast<uint8_t>(br.readBits(1));
    if (sps.sps_scaling_list_data_present_flag) {
      sps.scaling_list_data = processScalingListData(br);
    }
  }
  sps.amp_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  sps.sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  sps.pcm_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  if (sps.pcm_enabled_flag) {
    sps.pcm_sample_bit_depth_luma_minus1 = static_cast<uint8_t>(br.readBits(4));
    sps.pcm_sample_bit_depth_chroma_minus1 = static_cast<uint8_t>(br.readBits(4));
    sps.log2_min_pcm_luma_coding_block_size_minus3 = br.readUE();
    sps.log2_diff_max_min_pcm_luma_coding_block_size = br.readUE();
    sps.pcm_loop_filter_disabled_flag = static_cast<uint8_t>(br.readBits(1));
  }
  sps.num_short_term_ref_pic_sets = br.readUE();
  CheckRange(sps.num_short_term_ref_pic_sets, 64, "num_short_term_ref_pic_sets");
  // Sized in full before the loop, because each call gets this vector as the list of earlier sets
  // and holds a reference into it. Growing it during a call would leave that reference dangling.
  // Element i is written only after its call has returned.
  sps.st_ref_pic_set.assign(sps.num_short_term_ref_pic_sets, {});
  for (uint32_t i = 0; i < sps.num_short_term_ref_pic_sets; ++i) {
    sps.st_ref_pic_set[i] =
        processShortTermRefPicSet(br, i, sps.num_short_term_ref_pic_sets, sps.st_ref_pic_set, sps, position);
  }
  sps.long_term_ref_pics_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (sps.long_term_ref_pics_present_flag) {
    sps.num_long_term_ref_pics_sps = br.readUE();
    CheckRange(sps.num_long_term_ref_pics_sps, 32, "num_long_term_ref_pics_sps");
    sps.lt_ref_pic_poc_lsb_sps.assign(sps.num_long_term_ref_pics_sps, 0);
    sps.used_by_curr_pic_lt_sps_flag.assign(sps.num_long_term_ref_pics_sps, 0);
    for (uint32_t i = 0; i < sps.num_long_term_ref_pics_sps; ++i) {
      // The width is 4 to 16 bits after the range check above; a log2_max_pic_order_cnt_lsb_minus4
      // of 4 means 8 bits for each entry.
      sps.lt_ref_pic_poc_lsb_sps[i] = br.readBits(sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
      sps.used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(br.readBits(1));
    }
  }
  sps.sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  sps.strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  sps.vui_parameters_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (sps.vui_parameters_present_flag) {
    sps.vui = processVuiParameters(br, sps.sps_max_sub_layers_minus1);
  }
  sps.sps_extension_present_flag = static_cast<uint8_t>(br.readBits(1));
  traceExit("processSPS");
}

// Fills the PPS. It stores the id of its SPS without looking it up, so it can be parsed before
// that SPS has arrived; whoever uses the PPS must find the SPS later.
void Parser::processPPS(BitstreamReader& br, PPS& pps) {
  traceEnter("processPPS");
  pps.pps_pic_parameter_set_id = br.readUE();
  pps.pps_seq_parameter_set_id = br.readUE();
  pps.dependent_slice_segments_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  pps.output_flag_present_flag = static_cast<uint8_t>(br.readBits(1));
  pps.num_extra_slice_header_bits = static_cast<uint8_t>(br.readBits(3));
  pps.sign_data_hiding_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  pps.cabac_init_present_flag = static_cast<uint8_t>(br.readBits(1));
  pps.num_ref_idx_l0_default_active_minus1 = br.readUE();
  pps.num_ref_idx_l1_default_active_minus1 = br.readUE();
  // The QP values and offsets here can be negative, so they are read as signed codes, unlike the
  // counts around them.
  pps.init_qp_minus26 = br.readSE();
  pps.constrained_intra_pred_flag = static_cast<uint8_t>(br.readBits(1));
  pps.transform_skip_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  pps.cu_qp_delta_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  if (pps.cu_qp_delta_enabled_flag) {
    pps.diff_cu_qp_delta_depth = br.readUE();
  }
  pps.pps_cb_qp_offset = br.readSE();
  pps.pps_cr_qp_offset = br.readSE();
  pps.pps_slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(br.readBits(1));
  pps.weighted_pred_flag = static_cast<uint8_t>(br.readBits(1));
  pps.weighted_bipred_flag = static_cast<uint8_t>(br.readBits(1));
  pps.transquant_bypass_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  pps.tiles_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  pps.entropy_coding_sync_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  if (pps.tiles_enabled_flag) {
    pps.num_tile_columns_minus1 = br.readUE();
    pps.num_tile_rows_minus1 = br.readUE();
    pps.uniform_spacing_flag = static_cast<uint8_t>(br.readBits(1));
    // With uniform spacing the width and height lists stay empty, although there may be several
    // tiles.
    if (!pps.uniform_spacing_flag) {
      // The cast keeps the sum of two 32-bit counts from wrapping and slipping past the check.
      // Each size takes at least one bit.
      CheckFits(br, static_cast<uint64_t>(pps.num_tile_columns_minus1) + pps.num_tile_rows_minus1, 1);
      // The last column and the last row are not sent, as they take what is left of the picture. A
      // num_tile_columns_minus1 of 3 gives three widths for four columns.
      pps.column_width_minus1.assign(pps.num_tile_columns_minus1, 0);
      for (auto& v : pps.column_width_minus1) {
        v = br.readUE();
      }
      pps.row_height_minus1.assign(pps.num_tile_rows_minus1, 0);
      for (auto& v : pps.row_height_minus1) {
        v = br.readUE();
      }
    }
    pps.loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  }
  pps.pps_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(br.readBits(1));
  pps.deblocking_filter_control_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (pps.deblocking_filter_control_present_flag) {
    pps.deblocking_filter_override_enabled_flag = static_cast<uint8_t>(br.readBits(1));
    pps.pps_deblocking_filter_disabled_flag = static_cast<uint8_t>(br.readBits(1));
    // The two offsets are sent only while the filter is on; otherwise they keep their defaults.
    if (!pps.pps_deblocking_filter_disabled_flag) {
      pps.pps_beta_offset_div2 = br.readSE();
      pps.pps_tc_offset_div2 = br.readSE();
    }
  }
  pps.pps_scaling_list_data_present_flag = static_cast<uint8_t>(br.readBits(1));
  if (pps.pps_scaling_list_data_present_flag) {
    // Uses the same layout and decoder as the lists in the SPS. The two are stored apart, and no
    // choice between them is made here.
    pps.scaling_list_data = processScalingListData(br);
  }
  pps.lists_modification_present_flag = static_cast<uint8_t>(br.readBits(1));
  pps.log2_parallel_merge_level_minus2 = br.readUE();
  pps.slice_segment_header_extension_present_flag = static_cast<uint8_t>(br.readBits(1));
  // As in the SPS, parsing ends with the flag, and extension data is not read.
  pps.pps_extension_present_flag = static_cast<uint8_t>(br.readBits(1));
  traceExit("processPPS");
}

}  // namespace HEVC
