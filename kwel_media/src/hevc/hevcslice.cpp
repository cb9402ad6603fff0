// Slice segment headers of HEVC::Parser, read against the PPS and SPS the
// parser holds. Inconsistent headers are reported to the consumers and
// marked parseFailed; running out of data ends the unit in processNALUnit.
#include <string>

#include "hevc/hevcchecks.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/hevcparser.h"

namespace HEVC {

using kwel::abstraction::LOG_LEVEL_ERROR;

namespace {

uint8_t Flag(BitstreamReader& br) { return static_cast<uint8_t>(br.readBits(1)); }

bool IsP(const Slice& slice) { return slice.slice_type == 1; }
bool IsB(const Slice& slice) { return slice.slice_type == 0; }

// Reads one list of the weight table; entries is num_ref_idx_lX_active_minus1 + 1.
void ReadWeights(BitstreamReader& br, size_t entries, uint32_t chroma_format_idc, std::vector<uint8_t>& lumaFlags,
                 std::vector<uint8_t>& chromaFlags, std::vector<int32_t>& deltaLumaWeight,
                 std::vector<int32_t>& lumaOffset, std::vector<std::array<int32_t, 2>>& deltaChromaWeight,
                 std::vector<std::array<int32_t, 2>>& deltaChromaOffset) {
  // The stream sends the luma flags of all entries, then the chroma flags, and after that the
  // weights entry by entry, so the flags need a pass of their own. The lists are sized first; an
  // entry whose flag is 0 keeps zero weights and offsets.
  lumaFlags.assign(entries, 0);
  chromaFlags.assign(entries, 0);
  deltaLumaWeight.assign(entries, 0);
  lumaOffset.assign(entries, 0);
  deltaChromaWeight.assign(entries, {0, 0});
  deltaChromaOffset.assign(entries, {0, 0});
  for (auto& flag : lumaFlags) {
    flag = Flag(br);
  }
  // Monochrome streams carry no chroma flags. They stay 0 from the assignment above, which also
  // turns off the chroma reads in the loop below.
  if (chroma_format_idc != 0) {
    for (auto& flag : chromaFlags) {
      flag = Flag(br);
    }
  }
  for (size_t i = 0; i < entries; ++i) {
    if (lumaFlags[i]) {
      deltaLumaWeight[i] = br.readSE();
      lumaOffset[i] = br.readSE();
    }
    if (chromaFlags[i]) {
      // The two chroma components follow one another, each with its weight and then its offset.
      for (size_t j = 0; j < 2; ++j) {
        deltaChromaWeight[i][j] = br.readSE();
        deltaChromaOffset[i][j] = br.readSE();
      }
    }
  }
}

}  // namespace

// Counts the reference pictures the current picture may use. The slice header needs it twice: more
// than one picture means that list modification syntax is present, and the count sets the width of
// its entries. One long-term picture, two in s0 and one in s1, all marked used, give 4. The
// reference set fields of the slice must be filled before the call.
uint32_t numPicTotalCurr(const Slice& slice, const SPS& sps) {
  const uint64_t n = static_cast<uint64_t>(slice.num_long_term_sps) + slice.num_long_term_pics;
  // More than 16 long-term entries are not counted at all; the 0 makes the caller treat the
  // modification syntax as absent.
  if (n > 16) {
    return 0;
  }
  uint32_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // The first num_long_term_sps entries point into the SPS's candidate list, and their used flag
    // is stored there. The entries after them carry the flag in the slice itself.
    if (i < slice.num_long_term_sps) {
      // An index beyond the SPS's list (possible when the list length is no
      // power of two) names no picture: not used by the current one.
      const uint32_t idx = i < slice.lt_idx_sps.size() ? slice.lt_idx_sps[i] : 0;
      if (idx < sps.num_long_term_ref_pics_sps && idx < sps.used_by_curr_pic_lt_sps_flag.size() &&
          sps.used_by_curr_pic_lt_sps_flag[idx]) {
        ++total;
      }
    } else if (i < slice.used_by_curr_pic_lt_flag.size() && slice.used_by_curr_pic_lt_flag[i]) {
      ++total;
    }
  }
  const ShortTermRefPicSet* rps = &slice.st_ref_pic_set;
  // The short-term set is either one of the SPS's sets, named by index, or the one sent in the
  // slice header. The index is checked because its bit field can hold more values than there are
  // sets.
  if (slice.short_term_ref_pic_set_sps_flag) {
    if (slice.short_term_ref_pic_set_idx >= sps.st_ref_pic_set.size()) {
      return 0;
    }
    rps = &sps.st_ref_pic_set[slice.short_term_ref_pic_set_idx];
  }
  for (const uint8_t used : rps->used_by_curr_pic_s0_flag) {
    total += used ? 1 : 0;
  }
  for (const uint8_t used : rps->used_by_curr_pic_s1_flag) {
    total += used ? 1 : 0;
  }
  return total;
}

// Follows the slice's PPS id to the PPS and from there to the SPS. On failure it logs, returns
// false and leaves both pointers as they were. On success they point into objects owned by the
// parser's maps, so they must not be kept beyond a change to those maps.
bool Parser::findSliceParameterSets(const Slice& slice, const char* caller, const PPS*& pps,
                                    const SPS*& sps) const {
  const auto p = ppsMap.find(slice.slice_pic_parameter_set_id);
  if (p == ppsMap.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Parser::" << caller << " PPS id=" << slice.slice_pic_parameter_set_id
                              << " not found";
    return false;
  }
  const auto s = spsMap.find(p->second->pps_seq_parameter_set_id);
  if (s == spsMap.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    Parser::" << caller << " SPS id=" << p->second->pps_seq_parameter_set_id
                              << " not found";
    return false;
  }
  pps = p->second.get();
  sps = s->second.get();
  return true;
}

// Reads the header up to its extension bytes and stops before the alignment and the slice data.
// Whether a field is present depends on the PPS, the SPS and fields read earlier, so the order of
// the steps is fixed. Where the function sets parseFailed and returns, the fields not reached keep
// their initial values.
void Parser::processSliceHeader(BitstreamReader& br, Slice& slice, const void* position) {
  traceEnter("processSliceHeader");
  const uint32_t type = slice.header.nal_unit_type;
  slice.first_slice_segment_in_pic_flag = Flag(br);
  // 16 to 23 is the range H.265 gives to random access pictures, and this flag exists in their
  // slices alone.
  if (type >= 16 && type <= 23) {
    slice.no_output_of_prior_pics_flag = Flag(br);
  }
  slice.slice_pic_parameter_set_id = br.readUE();

  // The parameter sets decide the layout of what follows, so without them parsing cannot go on.
  // The lookup is done here rather than through findSliceParameterSets because the consumers are
  // to be notified.
  const auto ppsIt = ppsMap.find(slice.slice_pic_parameter_set_id);
  if (ppsIt == ppsMap.end()) {
    notifyConsumers("Slice: slice_pic_parameter_set_id = " + std::to_string(slice.slice_pic_parameter_set_id) +
                        ", but PPS with this id not exists",
                    position, 2);
    slice.parseFailed = 1;
    return;
  }
  const PPS& pps = *ppsIt->second;
  const auto spsIt = spsMap.find(pps.pps_seq_parameter_set_id);
  if (spsIt == spsMap.end()) {
    notifyConsumers("Slice: pps_seq_parameter_set_id = " + std::to_string(pps.pps_seq_parameter_set_id) +
                        ", but SPS with this id not exists",
                    position, 2);
    slice.parseFailed = 1;
    return;
  }
  const SPS& sps = *spsIt->second;

  slice.dependent_slice_segment_flag = 0;
  // The first segment of a picture starts at address 0 and cannot be dependent, so neither field
  // is sent for it.
  if (!slice.first_slice_segment_in_pic_flag) {
    if (pps.dependent_slice_segments_enabled_flag) {
      slice.dependent_slice_segment_flag = Flag(br);
    }
    // The SPS keeps its block sizes as read; a size no shift can hold fails
    // the unit instead of being computed.
    const uint64_t ctbLog2SizeY = static_cast<uint64_t>(sps.log2_min_luma_coding_block_size_minus3) + 3 +
                                  sps.log2_diff_max_min_luma_coding_block_size;
    // The sum is the log2 of the coding tree block size: 0 + 3 with a difference of 3 gives 6, a
    // block of 64 samples. It is made in 64 bits, so large fields cannot wrap back into range.
    CheckRange(ctbLog2SizeY, 31, "CtbLog2SizeY");
    const uint64_t ctbSizeY = uint64_t{1} << ctbLog2SizeY;
    // Both divisions round up, as blocks cut off by the picture edge count too. For 1920x1080 and
    // 64 this is 30 * 17 = 510 blocks, so the address below takes 9 bits.
    const uint64_t picSizeInCtbsY = ((sps.pic_width_in_luma_samples + ctbSizeY - 1) / ctbSizeY) *
                                    ((sps.pic_height_in_luma_samples + ctbSizeY - 1) / ctbSizeY);
    slice.slice_segment_address = br.readBits(CeilLog2(picSizeInCtbsY));
  }

  // A dependent segment omits everything in this block and goes straight to the entry points. Its
  // fields are not copied here from the segment before it.
  if (!slice.dependent_slice_segment_flag) {
    slice.slice_reserved_flag.assign(pps.num_extra_slice_header_bits, 0);
    for (auto& flag : slice.slice_reserved_flag) {
      flag = Flag(br);
    }
    slice.slice_type = br.readUE();
    if (pps.output_flag_present_flag) {
      slice.pic_output_flag = Flag(br);
    }
    if (sps.separate_colour_plane_flag) {
      slice.colour_plane_id = static_cast<uint8_t>(br.readBits(2));
    }

    if (type != 19 && type != 20) {  // IDR pictures carry no POC and no reference sets
      // The width of the POC field, a stored 4 meaning 8 bits. It is used again for the long-term
      // pictures below.
      const uint64_t pocBits = static_cast<uint64_t>(sps.log2_max_pic_order_cnt_lsb_minus4) + 4;
      if (pocBits > 31) {
        notifyConsumers("Slice: slice_pic_order_cnt_lsb size more then 32 bits", position, 1);
        slice.parseFailed = 1;
        return;
      }
      slice.slice_pic_order_cnt_lsb = br.readBits(static_cast<uint32_t>(pocBits));
      slice.short_term_ref_pic_set_sps_flag = Flag(br);
      // The set is sent in the slice itself. Passing the number of SPS sets as the index too marks
      // it as the set that comes after the SPS's own, so it may be predicted from one of them.
      if (!slice.short_term_ref_pic_set_sps_flag) {
        slice.st_ref_pic_set = processShortTermRefPicSet(br, sps.num_short_term_ref_pic_sets,
                                                         sps.num_short_term_ref_pic_sets, sps.st_ref_pic_set, sps,
                                                         position);
      } else if (sps.num_short_term_ref_pic_sets > 1) {
        slice.short_term_ref_pic_set_idx =
            static_cast<uint8_t>(br.readBits(CeilLog2(sps.num_short_term_ref_pic_sets)));
      }
      if (sps.long_term_ref_pics_present_flag) {
        if (sps.num_long_term_ref_pics_sps > 0) {
          slice.num_long_term_sps = br.readUE();
          CheckRange(slice.num_long_term_sps, sps.num_long_term_ref_pics_sps, "num_long_term_sps");
        }
        slice.num_long_term_pics = br.readUE();
        // Added in 64 bits, so two large counts cannot wrap to a small sum and pass the limit. The
        // limit must come before the five lists are sized.
        const uint64_t entries = static_cast<uint64_t>(slice.num_long_term_sps) + slice.num_long_term_pics;
        CheckRange(entries, 32, "num_long_term_pics");
        // The lists have the same length and share the index, SPS-based entries first. A field
        // that does not apply to an entry's kind stays 0.
        slice.lt_idx_sps.assign(entries, 0);
        slice.poc_lsb_lt.assign(entries, 0);
        slice.used_by_curr_pic_lt_flag.assign(entries, 0);
        slice.delta_poc_msb_present_flag.assign(entries, 0);
        slice.delta_poc_msb_cycle_lt.assign(entries, 0);
        const uint32_t ltIdxBits = CeilLog2(sps.num_long_term_ref_pics_sps);
        for (uint64_t i = 0; i < entries; ++i) {
          if (i < slice.num_long_term_sps) {
            // With one candidate in the SPS there is nothing to choose: no bits are sent and index
            // 0 stands.
            if (sps.num_long_term_ref_pics_sps > 1) {
              slice.lt_idx_sps[i] = br.readBits(ltIdxBits);
            }
          } else {
            slice.poc_lsb_lt[i] = br.readBits(static_cast<uint32_t>(pocBits));
            slice.used_by_curr_pic_lt_flag[i] = Flag(br);
          }
          slice.delta_poc_msb_present_flag[i] = Flag(br);
          // The value is kept as coded and is not added up over the entries.
          if (slice.delta_poc_msb_present_flag[i]) {
            slice.delta_poc_msb_cycle_lt[i] = br.readUE();
          }
        }
      }
      if (sps.sps_temporal_mvp_enabled_flag) {
        slice.slice_temporal_mvp_enabled_flag = Flag(br);
      }
    }

    if (sps.sample_adaptive_offset_enabled_flag) {
      slice.slice_sao_luma_flag = Flag(br);
      slice.slice_sao_chroma_flag = Flag(br);
    }

    // The PPS defaults go in first, and the override below replaces them if it is sent.
    slice.num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
    slice.num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
    if (IsP(slice) || IsB(slice)) {
      slice.num_ref_idx_active_override_flag = Flag(br);
      if (slice.num_ref_idx_active_override_flag) {
        slice.num_ref_idx_l0_active_minus1 = br.readUE();
        if (IsB(slice)) {
          slice.num_ref_idx_l1_active_minus1 = br.readUE();
        }
      }
      // The counts size lists below, whether read here or taken from the PPS.
      CheckRange(slice.num_ref_idx_l0_active_minus1, 14, "num_ref_idx_l0_active_minus1");
      if (IsB(slice)) {
        CheckRange(slice.num_ref_idx_l1_active_minus1, 14, "num_ref_idx_l1_active_minus1");
      }
      // Depends on the reference set fields read above and on the active counts just fixed, since
      // those size the modification lists.
      if (pps.lists_modification_present_flag && numPicTotalCurr(slice, sps) > 1) {
        slice.ref_pic_lists_modification = processRefPicListModification(br, slice);
      }
      if (IsB(slice)) {
        slice.mvd_l1_zero_flag = Flag(br);
      }
      if (pps.cabac_init_present_flag) {
        slice.cabac_init_flag = Flag(br);
      }
      if (slice.slice_temporal_mvp_enabled_flag) {
        if (IsB(slice)) {
          slice.collocated_from_l0_flag = Flag(br);
        }
        const uint32_t activeMinus1 = slice.collocated_from_l0_flag ? slice.num_ref_idx_l0_active_minus1
                                                                    : slice.num_ref_idx_l1_active_minus1;
        // An index is sent only if the list holding the collocated picture has more than one
        // entry.
        if (activeMinus1 != 0) {
          slice.collocated_ref_idx = br.readUE();
        }
      }
      // P and B slices have separate switches in the PPS, so a stream may weight one kind and not
      // the other.
      if ((pps.weighted_pred_flag && IsP(slice)) || (pps.weighted_bipred_flag && IsB(slice))) {
        slice.pred_weight_table = processPredWeightTable(br, slice);
        // This case is reported and the header is read on; parseFailed is not set, unlike for a
        // missing parameter set.
        if (slice.pred_weight_table.luma_log2_weight_denom > 7) {
          notifyConsumers("pred_weight_table.luma_log2_weight_denom = " +
                              std::to_string(slice.pred_weight_table.luma_log2_weight_denom) +
                              ", but must be in range (0-7)",
                          position, 1);
        }
      }
      slice.five_minus_max_num_merge_cand = br.readUE();
    }

    slice.slice_qp_delta = br.readSE();
    if (pps.pps_slice_chroma_qp_offsets_present_flag) {
      slice.slice_cb_qp_offset = br.readSE();
      slice.slice_cr_qp_offset = br.readSE();
    }
    if (pps.deblocking_filter_override_enabled_flag) {
      slice.deblocking_filter_override_flag = Flag(br);
    }
    // The disabled flag gets its value on both paths, from the slice or from the PPS. This must be
    // done before the loop filter test below, which uses it to decide whether another bit is
    // present.
    if (slice.deblocking_filter_override_flag) {
      slice.slice_deblocking_filter_disabled_flag = Flag(br);
      if (!slice.slice_deblocking_filter_disabled_flag) {
        slice.slice_beta_offset_div2 = br.readSE();
        slice.slice_tc_offset_div2 = br.readSE();
      }
    } else {
      slice.slice_deblocking_filter_disabled_flag = pps.pps_deblocking_filter_disabled_flag;
    }
    // The flag is sent only if SAO or deblocking is active for this slice, since otherwise there
    // is no filter that could cross its edges.
    if (pps.pps_loop_filter_across_slices_enabled_flag &&
        (slice.slice_sao_luma_flag || slice.slice_sao_chroma_flag || !slice.slice_deblocking_filter_disabled_flag)) {
      slice.slice_loop_filter_across_slices_enabled_flag = br.readBits(1);
    }
  }

  // Both tiles and wavefronts split the slice data into substreams, whose sizes are listed here.
  // This applies to dependent segments as well, hence its place outside the block above.
  if (pps.tiles_enabled_flag || pps.entropy_coding_sync_enabled_flag) {
    slice.num_entry_point_offsets = br.readUE();
    if (slice.num_entry_point_offsets != 0) {
      slice.offset_len_minus1 = br.readUE();
    }
    // A length above 32 bits cannot be read into an offset. The test also keeps the divisor below
    // between 1 and 32.
    if (slice.offset_len_minus1 > 31) {
      notifyConsumers("offset_len_minus1 = " + std::to_string(slice.offset_len_minus1) +
                          ", but must be in range (0-31)",
                      position, 1);
      slice.parseFailed = 1;
      return;
    }
    // How many offsets the remaining data can hold: 800 bits at 16 bits each make 50. The count is
    // tested before the list is sized, so the allocation is bounded by the unit's length.
    const uint64_t available = br.bitsLeft() / (slice.offset_len_minus1 + 1);
    if (slice.num_entry_point_offsets > available) {
      notifyConsumers("num_entry_point_offsets = " + std::to_string(slice.num_entry_point_offsets) +
                          ", but exceeds available entries " + std::to_string(available),
                      position, 1);
      slice.parseFailed = 1;
      return;
    }
    slice.entry_point_offset_minus1.assign(slice.num_entry_point_offsets, 0);
    for (auto& offset : slice.entry_point_offset_minus1) {
      offset = br.readBits(slice.offset_len_minus1 + 1);
    }
  }

  if (pps.slice_segment_header_extension_present_flag) {
    slice.slice_segment_header_extension_length = br.readUE();
    // The length sizes the byte list below, so it is limited first.
    CheckRange(slice.slice_segment_header_extension_length, 256, "slice_segment_header_extension_length");
    slice.slice_segment_header_extension_data_byte.assign(slice.slice_segment_header_extension_length, 0);
    for (auto& byte : slice.slice_segment_header_extension_data_byte) {
      byte = static_cast<uint8_t>(br.readBits(8));
    }
  }
  traceExit("processSliceHeader");
}

// Called by processSliceHeader once the reference sets and active counts are in the slice. If the
// parameter sets cannot be found, it returns an empty result without reading a bit.
RefPicListModification Parser::processRefPicListModification(BitstreamReader& br, const Slice& slice) {
  traceEnter("processRefPicListModification");
  RefPicListModification m;
  const PPS* pps = nullptr;
  const SPS* sps = nullptr;
  if (!findSliceParameterSets(slice, "processRefPicListModification", pps, sps)) {
    return m;
  }
  // Each entry picks one of the countable pictures: 4 need 2 bits, 5 need 3. The caller has made
  // sure that there is more than one, so the width is at least 1.
  const uint32_t entryBits = CeilLog2(numPicTotalCurr(slice, *sps));
  m.ref_pic_list_modification_flag_l0 = Flag(br);
  if (m.ref_pic_list_modification_flag_l0) {
    // One entry per active reference. The caller has limited the count to 15, so the list needs no
    // check of its own.
    m.list_entry_l0.assign(static_cast<size_t>(slice.num_ref_idx_l0_active_minus1) + 1, 0);
    for (auto& entry : m.list_entry_l0) {
      entry = br.readBits(entryBits);
    }
  }
  if (IsB(slice)) {
    m.ref_pic_list_modification_flag_l1 = Flag(br);
    if (m.ref_pic_list_modification_flag_l1) {
      m.list_entry_l1.assign(static_cast<size_t>(slice.num_ref_idx_l1_active_minus1) + 1, 0);
      for (auto& entry : m.list_entry_l1) {
        entry = br.readBits(entryBits);
      }
    }
  }
  return m;
}

// Reads the denominators and then the weights of list 0 and, for B slices, of list 1; for a P
// slice the l1 lists stay empty. The active counts in the slice must be final and in range, as
// they size the lists.
PredWeightTable Parser::processPredWeightTable(BitstreamReader& br, const Slice& slice) {
  traceEnter("processPredWeightTable");
  PredWeightTable t;
  const PPS* pps = nullptr;
  const SPS* sps = nullptr;
  if (!findSliceParameterSets(slice, "processPredWeightTable", pps, sps)) {
    return t;
  }
  t.luma_log2_weight_denom = br.readUE();
  if (sps->chroma_format_idc != 0) {
    // Coded as a difference from the luma value: luma 6 and delta -1 mean a chroma denominator of
    // 5. The difference itself is stored.
    t.delta_chroma_log2_weight_denom = br.readSE();
  }
  ReadWeights(br, static_cast<size_t>(slice.num_ref_idx_l0_active_minus1) + 1, sps->chroma_format_idc,
              t.luma_weight_l0_flag, t.chroma_weight_l0_flag, t.delta_luma_weight_l0, t.luma_offset_l0,
              t.delta_chroma_weight_l0, t.delta_chroma_offset_l0);
  if (IsB(slice)) {
    ReadWeights(br, static_cast<size_t>(slice.num_ref_idx_l1_active_minus1) + 1, sps->chroma_format_idc,
                t.luma_weight_l1_flag, t.chroma_weight_l1_flag, t.delta_luma_weight_l1, t.luma_offset_l1,
                t.delta_chroma_weight_l1, t.delta_chroma_offset_l1);
  }
  return t;
}

}  // namespace HEVC
