// SEI messages of HEVC::Parser: the sei_message( ) loop and the payload
// parse steps. A payload is parsed from a copy of the unit's reader and the
// reader then skips the payload's size, so a payload whose syntax is shorter
// or longer than its size does not put the loop out of step. Payload parses
// only look the parameter sets up; they never change the maps.
#include <string>

#include "hevc/hevcchecks.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/hevcparser.h"

namespace HEVC {

using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

// The one-bit, byte and 16-bit readers used by the parse steps below. Each advances the reader it
// is given, so the order of statements in a parse step is the order of the syntax; swapping two
// reads shifts what follows them. The casts lose nothing, as the width read matches the result
// type.
uint8_t Flag(BitstreamReader& br) { return static_cast<uint8_t>(br.readBits(1)); }
uint8_t Byte(BitstreamReader& br) { return static_cast<uint8_t>(br.readBits(8)); }
uint16_t Word(BitstreamReader& br) { return static_cast<uint16_t>(br.readBits(16)); }

// Width of a sample value coded in whole bytes: ((depth + 7) >> 3) << 3. A
// width no 32-bit field can hold fails the unit.
uint32_t ByteAlignedWidth(uint32_t depth, const char* name) {
  // Rounds the depth up to whole bytes: 8 stays 8, 10 becomes (17 >> 3) << 3 = 16, and 33 becomes
  // 40, which the check refuses. A depth of 0 gives a width of 0.
  const uint32_t width = ((depth + 7) >> 3) << 3;
  CheckRange(width, 32, name);
  return width;
}

// Counts of ff_byte values and the last byte, of the payload type or size.
void ReadSeiNumber(BitstreamReader& br, uint32_t& ffCount, uint8_t& lastByte) {
  // The count is added to, not reset, so the caller passes a field that still holds 0, as in a
  // freshly made SeiMessage. The bytes FF FF 05 leave ffCount = 2 and lastByte = 5, which H.265
  // reads as 2 * 255 + 5 = 515. The byte that ends the run is itself part of the value and may be
  // 0.
  uint8_t byte = Byte(br);
  while (byte == 0xFF) {
    ++ffCount;
    byte = Byte(br);
  }
  lastByte = byte;
}

}  // namespace

// Fills sei with the messages of one unit, in stream order. For each, it reads type and size,
// picks the parse step by type, then moves br past the payload. A message is appended once its
// parse has returned and br has moved on, so after the early return below, sei keeps the messages
// completed before the oversized one.
void Parser::processSEI(BitstreamReader& br, SEI& sei, const void* position) {
  traceEnter("processSEI");
  // The object may hold messages of an earlier parse; without this they would be mixed with those
  // of this unit.
  sei.messages.clear();
  // The test stands at the end because an SEI unit carries at least one message.
  do {
    // Made anew in each pass, so the two ff_byte counts start again and a payload of the previous
    // message cannot stay attached.
    SeiMessage message;
    ReadSeiNumber(br, message.num_payload_type_ff_bytes, message.last_payload_type_byte);
    ReadSeiNumber(br, message.num_payload_size_ff_bytes, message.last_payload_size_byte);
    const uint32_t payloadType = message.payloadType();
    const uint64_t payloadSize = message.payloadSize();
    // Compared in bits and in 64 bits: the size comes from a 32-bit count of 255s plus one byte,
    // so multiplying by 8 cannot overflow. A payloadSize of 100 needs 800 bits left. This must
    // come before the dispatch, as processUserDataUnregistered allocates by payloadSize and relies
    // on it being backed by data.
    if (br.bitsLeft() < payloadSize * 8) {
      const std::string text =
          "SEI: sei message payload size more then nal unit size (payloadSize=" + std::to_string(payloadSize) + ")";
      KWEL_LOG(LOG_LEVEL_WARNING) << "<-# Parser::" << "processSEI" << " " << text;
      // With a size that cannot be met there is no way to find the next message, so the consumers
      // are told and the rest of the unit is given up.
      notifyConsumers(text, position, 1);
      return;
    }
    BitstreamReader payloadReader = br;  // not cut to payloadSize
    // Each case makes the payload object for its type, fills it from payloadReader and stores it
    // in the message. A parse step that returns early still leaves its object attached, with the
    // fields it did not reach at their initial values. To add a type, add a case here; br needs no
    // extra care.
    switch (payloadType) {
      case 0: {
        auto p = std::make_shared<BufferingPeriod>();
        processBufferingPeriod(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 1: {
        auto p = std::make_shared<PicTiming>();
        processPicTiming(*p, payloadReader);
        message.payload = p;
        break;
      }
      // Filler has no fields to keep, so nothing is read and the object just marks the type.
      case 3:
        message.payload = std::make_shared<FillerPayload>();
        break;
      // The one parse step that is given payloadSize: its syntax has no length field, and the
      // number of user bytes follows from the size alone.
      case 5: {
        auto p = std::make_shared<UserDataUnregistered>();
        processUserDataUnregistered(*p, payloadReader, payloadSize);
        message.payload = p;
        break;
      }
      case 6: {
        auto p = std::make_shared<RecoveryPoint>();
        processRecoveryPoint(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 9: {
        auto p = std::make_shared<SceneInfo>();
        processSceneInfo(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 15: {
        auto p = std::make_shared<FullFrameSnapshot>();
        processFullFrameSnapshot(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 16: {
        auto p = std::make_shared<ProgressiveRefinementSegmentStart>();
        processProgressiveRefinementSegmentStart(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 17: {
        auto p = std::make_shared<ProgressiveRefinementSegmentEnd>();
        processProgressiveRefinementSegmentEnd(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 23: {
        auto p = std::make_shared<ToneMapping>();
        processToneMapping(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 45: {
        auto p = std::make_shared<FramePacking>();
        processFramePacking(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 47: {
        auto p = std::make_shared<DisplayOrientation>();
        processDisplayOrientation(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 128: {
        auto p = std::make_shared<SOPDescription>();
        processSOPDescription(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 129: {
        auto p = std::make_shared<ActiveParameterSets>();
        processActiveParameterSets(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 131: {
        auto p = std::make_shared<TemporalLevel0Index>();
        processTemporalLevel0Index(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 132: {
        auto p = std::make_shared<DecodedPictureHash>();
        processDecodedPictureHash(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 134: {
        auto p = std::make_shared<RegionRefreshInfo>();
        processRegionRefreshInfo(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 136: {
        auto p = std::make_shared<TimeCode>();
        processTimeCode(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 137: {
        auto p = std::make_shared<MasteringDisplayInfo>();
        processMasteringDisplayInfo(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 138: {
        auto p = std::make_shared<SegmRectFramePacking>();
        processSegmRectFramePacking(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 140: {
        auto p = std::make_shared<ChromaResamplingFilterHint>();
        processChromaResamplingFilterHint(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 141: {
        auto p = std::make_shared<KneeFunctionInfo>();
        processKneeFunctionInfo(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 142: {
        auto p = std::make_shared<ColourRemappingInfo>();
        processColourRemappingInfo(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 144: {
        auto p = std::make_shared<ContentLightLevelInfo>();
        processContentLightLevelInfo(*p, payloadReader);
        message.payload = p;
        break;
      }
      case 147: {
        auto p = std::make_shared<AlternativeTransferCharacteristics>();
        processAlternativeTransferCharacteristics(*p, payloadReader);
        message.payload = p;
        break;
      }
      // An unlisted type is no error. Type and size stay in the message, and the skip below
      // carries the loop over the content.
      default:
        break;  // kept with a null payload
    }
    // Moves by the declared size from the payload's first bit, whatever the parse step consumed:
    // with a size of 4, br advances 32 bits even if the step read 20 or stopped at once. The early
    // returns in the parse steps depend on this.
    br.skipBits(payloadSize * 8);
    sei.messages.push_back(message);
  } while (br.bitsLeft() > 8);  // what remains is at most the trailing bits
  traceExit("processSEI");
}

// The widths of the delay fields are not in the message; they come from the HRD parameters of the
// SPS it names. The id is therefore read first, and the rest can be read only if that SPS has
// already arrived.
void Parser::processBufferingPeriod(BufferingPeriod& p, BitstreamReader& br) {
  traceEnter("processBufferingPeriod");
  p.bp_seq_parameter_set_id = br.readUE();
  const auto it = spsMap.find(p.bp_seq_parameter_set_id);
  // With an unknown SPS the field widths are unknown too, so the payload keeps its id and nothing
  // more. The parser goes on with the next message.
  if (it == spsMap.end()) {
    return;
  }
  const HrdParameters& hrd = it->second->vui.hrd_parameters;
  // With sub-picture parameters the flag is not in the stream and keeps its initial value; the
  // alternative delays are then switched on by the sub-picture flag itself, see alt below.
  if (!hrd.sub_pic_hrd_params_present_flag) {
    p.irap_cpb_params_present_flag = Flag(br);
  }
  if (p.irap_cpb_params_present_flag) {
    // The SPS stores lengths less one: a stored 23 means a field of 24 bits. The same holds for
    // the other lengths used here.
    p.cpb_delay_offset = br.readBits(hrd.au_cpb_removal_delay_length_minus1 + 1u);
    p.dpb_delay_offset = br.readBits(hrd.dpb_output_delay_length_minus1 + 1u);
  }
  p.concatenation_flag = Flag(br);
  p.au_cpb_removal_delay_delta_minus1 = br.readBits(hrd.au_cpb_removal_delay_length_minus1 + 1u);
  // An empty list counts as one buffer, and a stored 3 means four. The sum is made in 64 bits so
  // that the largest 32-bit count cannot wrap to 0.
  const uint64_t cpbCnt = (hrd.cpb_cnt_minus1.empty() ? 0 : static_cast<uint64_t>(hrd.cpb_cnt_minus1[0])) + 1;
  const uint32_t bits = hrd.initial_cpb_removal_delay_length_minus1 + 1u;
  const bool alt = hrd.sub_pic_hrd_params_present_flag || p.irap_cpb_params_present_flag;
  // Reads one group of delay and offset pairs, the same way for the NAL and the VCL buffers;
  // cpbCnt, bits and alt are shared by both calls.
  const auto readDelays = [&](std::vector<uint32_t>& delay, std::vector<uint32_t>& offset,
                              std::vector<uint32_t>& altDelay, std::vector<uint32_t>& altOffset) {
    // Tested before the lists grow, so a large count without data behind it is refused early. It
    // asks for the part that is there in both forms: two buffers with 24-bit fields need 2 * 48 =
    // 96 bits. With alt set, twice that is read, and the reader's own end of data covers the
    // second half.
    CheckFits(br, cpbCnt, 2 * bits);
    for (uint64_t i = 0; i < cpbCnt; ++i) {
      delay.push_back(br.readBits(bits));
      offset.push_back(br.readBits(bits));
      // The alternative pair follows its normal pair directly, buffer by buffer, so the four lists
      // cannot be read one after the other.
      if (alt) {
        altDelay.push_back(br.readBits(bits));
        altOffset.push_back(br.readBits(bits));
      }
    }
  };
  // The NAL group precedes the VCL group in the stream. Either may be missing, in which case its
  // lists stay empty.
  if (hrd.nal_hrd_parameters_present_flag) {
    readDelays(p.nal_initial_cpb_removal_delay, p.nal_initial_cpb_removal_offset,
               p.nal_initial_alt_cpb_removal_delay, p.nal_initial_alt_cpb_removal_offset);
  }
  if (hrd.vcl_hrd_parameters_present_flag) {
    readDelays(p.vcl_initial_cpb_removal_delay, p.vcl_initial_cpb_removal_offset,
               p.vcl_initial_alt_cpb_removal_delay, p.vcl_initial_alt_cpb_removal_offset);
  }
}

// What the message holds depends on the SPS: the picture structure on a VUI flag, the delays on
// the HRD flags and lengths. The syntax names no parameter set, so the first SPS of the map is
// used; with none received, the payload stays as constructed.
void Parser::processPicTiming(PicTiming& p, BitstreamReader& br) {
  traceEnter("processPicTiming");
  if (spsMap.empty()) {
    return;
  }
  const SPS& sps = *spsMap.begin()->second;  // the smallest id
  // Without this VUI flag the seven bits are missing from the stream, and the delays come first.
  if (sps.vui.frame_field_info_present_flag) {
    p.pic_struct = static_cast<uint8_t>(br.readBits(4));
    p.source_scan_type = static_cast<uint8_t>(br.readBits(2));
    p.duplicate_flag = Flag(br);
  }
  const HrdParameters& hrd = sps.vui.hrd_parameters;
  // Delays are sent if at least one of the NAL and VCL buffer models is described; otherwise the
  // message ends here.
  if (!hrd.nal_hrd_parameters_present_flag && !hrd.vcl_hrd_parameters_present_flag) {
    return;
  }
  p.au_cpb_removal_delay_minus1 = br.readBits(hrd.au_cpb_removal_delay_length_minus1 + 1u);
  p.pic_dpb_output_delay = br.readBits(hrd.dpb_output_delay_length_minus1 + 1u);
  if (hrd.sub_pic_hrd_params_present_flag) {
    p.pic_dpb_output_du_delay = br.readBits(hrd.dpb_output_delay_du_length_minus1 + 1u);
  }
  // Both flags are needed: the SPS can use sub-picture timing and yet send it in other SEI
  // messages, in which case no decoding units are listed here.
  if (hrd.sub_pic_hrd_params_present_flag && hrd.sub_pic_cpb_params_in_pic_timing_sei_flag) {
    p.num_decoding_units_minus1 = br.readUE();
    p.du_common_cpb_removal_delay_flag = Flag(br);
    const uint32_t incrementBits = hrd.du_cpb_removal_delay_increment_length_minus1 + 1u;
    // One common increment replaces the increments per unit, so in this case
    // du_cpb_removal_delay_increment_minus1 stays empty.
    if (p.du_common_cpb_removal_delay_flag) {
      p.du_common_cpb_removal_delay_increment_minus1 = br.readBits(incrementBits);
    }
    // Widened before adding one, so the largest count cannot wrap to zero units.
    const uint64_t units = static_cast<uint64_t>(p.num_decoding_units_minus1) + 1;
    // An Exp-Golomb code takes at least one bit, so a unit count above the number of bits left
    // cannot be genuine and is refused before the lists grow.
    CheckFits(br, units, 1);
    for (uint64_t i = 0; i < units; ++i) {
      p.num_nalus_in_du_minus1.push_back(br.readUE());
      // The last unit carries no increment. Four units give four entries in num_nalus_in_du_minus1
      // but three increments, so the two lists must not be walked with one shared bound.
      if (!p.du_common_cpb_removal_delay_flag && i < p.num_decoding_units_minus1) {
        p.du_cpb_removal_delay_increment_minus1.push_back(br.readBits(incrementBits));
      }
    }
  }
}

void Parser::processUserDataUnregistered(UserDataUnregistered& p, BitstreamReader& br, uint64_t payloadSize) {
  traceEnter("processUserDataUnregistered");
  // Too short for the 16-byte UUID. The return also protects the unsigned payloadSize - 16 further
  // down, which would wrap to a huge length. A size of exactly 16 passes and gives an empty byte
  // list; 20 gives four bytes.
  if (payloadSize < 16) {
    return;
  }
  for (auto& byte : p.uuid_iso_iec_11578) {
    byte = Byte(br);
  }
  // payloadSize was checked against the data left before the parse.
  p.user_data_payload_byte.resize(payloadSize - 16);
  for (auto& byte : p.user_data_payload_byte) {
    byte = Byte(br);
  }
}

// recovery_poc_cnt is read as a signed code because the recovery point may precede this picture in
// output order.
void Parser::processRecoveryPoint(RecoveryPoint& p, BitstreamReader& br) {
  traceEnter("processRecoveryPoint");
  p.recovery_poc_cnt = br.readSE();
  p.exact_match_flag = Flag(br);
  p.broken_link_flag = Flag(br);
}

void Parser::processSceneInfo(SceneInfo& p, BitstreamReader& br) {
  traceEnter("processSceneInfo");
  p.scene_info_present_flag = Flag(br);
  // A cleared flag ends the message, and the ids and the transition type keep their initial
  // values.
  if (p.scene_info_present_flag) {
    p.prev_scene_id_valid_flag = Flag(br);
    p.scene_id = br.readUE();
    p.scene_transition_type = br.readUE();
    // In H.265 the transition types above 3, such as dissolve and wipe, involve two scenes, so the
    // id of the second one follows.
    if (p.scene_transition_type > 3) {
      p.second_scene_id = br.readUE();
    }
  }
}

void Parser::processFullFrameSnapshot(FullFrameSnapshot& p, BitstreamReader& br) {
  traceEnter("processFullFrameSnapshot");
  p.snapshot_id = br.readUE();
}

// The id ties this start to a later segment end message. No state is kept here; pairing the two is
// up to whoever reads the messages.
void Parser::processProgressiveRefinementSegmentStart(ProgressiveRefinementSegmentStart& p, BitstreamReader& br) {
  traceEnter("processProgressiveRefinementSegmentStart");
  p.progressive_refinement_id = br.readUE();
  p.pic_order_cnt_delta = br.readUE();
}

void Parser::processProgressiveRefinementSegmentEnd(ProgressiveRefinementSegmentEnd& p, BitstreamReader& br) {
  traceEnter("processProgressiveRefinementSegmentEnd");
  p.progressive_refinement_id = br.readUE();
}

// The persistence flag, the depths and the model follow only if the message does not cancel an
// earlier mapping. The depths must be read before the model, because models 2 and 3 take their
// field widths from them.
void Parser::processToneMapping(ToneMapping& p, BitstreamReader& br) {
  traceEnter("processToneMapping");
  p.tone_map_id = br.readUE();
  p.tone_map_cancel_flag = Flag(br);
  if (p.tone_map_cancel_flag) {
    return;
  }
  p.tone_map_persistence_flag = Flag(br);
  p.coded_data_bit_depth = Byte(br);
  p.target_bit_depth = Byte(br);
  // Model 2 sizes a list of 1 << target_bit_depth entries; H.265 allows 1 to 16.
  CheckRange(p.target_bit_depth, 16, "target_bit_depth");
  p.tone_map_model_id = br.readUE();
  // The fields that follow depend on the model. For an unlisted model nothing more is read and the
  // payload keeps the id it was given.
  switch (p.tone_map_model_id) {
    case 0:
      p.min_value = br.readBits(32);
      p.max_value = br.readBits(32);
      break;
    case 1:
      p.sigmoid_midpoint = br.readBits(32);
      p.sigmoid_width = br.readBits(32);
      break;
    case 2: {
      // The interval starts are values of the coded side, so their width comes from
      // coded_data_bit_depth: 10 bits are stored in 16.
      const uint32_t width = ByteAlignedWidth(p.coded_data_bit_depth, "coded_data_bit_depth");
      // One start per target value: a target depth of 8 gives 256 entries. The range check above
      // caps the shift, so the list ends at 65536 entries.
      const uint64_t count = uint64_t{1} << p.target_bit_depth;
      CheckFits(br, count, width);
      p.start_of_coded_interval.resize(count);
      for (auto& value : p.start_of_coded_interval) {
        value = br.readBits(width);
      }
      break;
    }
    case 3: {
      // A pivot pairs a coded value with a target value and the two may differ in width. Depths of
      // 10 and 8 give 16 + 8 = 24 bits per pivot, the figure the data check below works with.
      const uint32_t codedWidth = ByteAlignedWidth(p.coded_data_bit_depth, "coded_data_bit_depth");
      const uint32_t targetWidth = ByteAlignedWidth(p.target_bit_depth, "target_bit_depth");
      p.num_pivots = Word(br);
      CheckFits(br, p.num_pivots, codedWidth + targetWidth);
      // Both lists grow together, so index i names the same pivot in each.
      for (uint32_t i = 0; i < p.num_pivots; ++i) {
        p.coded_pivot_value.push_back(br.readBits(codedWidth));
        p.target_pivot_value.push_back(br.readBits(targetWidth));
      }
      break;
    }
    case 4:
      p.camera_iso_speed_idc = Byte(br);
      // 255 is the escape value that says the speed is sent as an explicit 32-bit number; for
      // other codes that number is missing from the stream. The exposure index below works the
      // same way.
      if (p.camera_iso_speed_idc == 255) {  // EXTENDED_ISO
        p.camera_iso_speed_value = br.readBits(32);
      }
      p.exposure_index_idc = Byte(br);
      if (p.exposure_index_idc == 255) {
        p.exposure_index_value = br.readBits(32);
      }
      p.exposure_compensation_value_sign_flag = Flag(br);
      p.exposure_compensation_value_numerator = Word(br);
      p.exposure_compensation_value_denom_idc = Word(br);
      p.ref_screen_luminance_white = br.readBits(32);
      p.extended_range_white_level = br.readBits(32);
      p.nominal_black_level_code_value = Word(br);
      p.nominal_white_level_code_value = Word(br);
      p.extended_white_level_code_value = Word(br);
      break;
    default:
      break;
  }
}

void Parser::processFramePacking(FramePacking& p, BitstreamReader& br) {
  traceEnter("processFramePacking");
  p.frame_packing_arrangement_id = br.readUE();
  p.frame_packing_arrangement_cancel_flag = Flag(br);
  // A cancelling message leaves out the whole arrangement but not the aspect ratio flag, which is
  // why that read stands after this block.
  if (!p.frame_packing_arrangement_cancel_flag) {
    p.frame_packing_arrangement_type = static_cast<uint8_t>(br.readBits(7));
    p.quincunx_sampling_flag = Flag(br);
    p.content_interpretation_type = static_cast<uint8_t>(br.readBits(6));
    p.spatial_flipping_flag = Flag(br);
    p.frame0_flipped_flag = Flag(br);
    p.field_views_flag = Flag(br);
    p.current_frame_is_frame0_flag = Flag(br);
    p.frame0_self_contained_flag = Flag(br);
    p.frame1_self_contained_flag = Flag(br);
    // Grid positions are not sent for quincunx sampling, nor for type 5, where H.265 interleaves
    // the two views in time rather than within a frame.
    if (!p.quincunx_sampling_flag && p.frame_packing_arrangement_type != 5) {
      p.frame0_grid_position_x = static_cast<uint8_t>(br.readBits(4));
      p.frame0_grid_position_y = static_cast<uint8_t>(br.readBits(4));
      p.frame1_grid_position_x = static_cast<uint8_t>(br.readBits(4));
      p.frame1_grid_position_y = static_cast<uint8_t>(br.readBits(4));
    }
    p.frame_packing_arrangement_reserved_byte = Byte(br);
    p.frame_packing_arrangement_persistence_flag = Flag(br);
  }
  p.upsampled_aspect_ratio_flag = Flag(br);
}

void Parser::processDisplayOrientation(DisplayOrientation& p, BitstreamReader& br) {
  traceEnter("processDisplayOrientation");
  p.display_orientation_cancel_flag = Flag(br);
  if (!p.display_orientation_cancel_flag) {
    p.hor_flip = Flag(br);
    p.ver_flip = Flag(br);
    // In H.265 the 16 bits span a full turn, so 0x4000 stands for 90 degrees. The raw number is
    // kept.
    p.anticlockwise_rotation = Word(br);
    p.display_orientation_persistence_flag = Flag(br);
  }
}

void Parser::processSOPDescription(SOPDescription& p, BitstreamReader& br) {
  traceEnter("processSOPDescription");
  p.sop_seq_parameter_set_id = br.readUE();
  p.num_entries_in_sop_minus1 = br.readUE();
  // Caps the lists at 1024 entries and keeps the + 1 below from wrapping.
  CheckRange(p.num_entries_in_sop_minus1, 1023, "num_entries_in_sop_minus1");
  const uint32_t entries = p.num_entries_in_sop_minus1 + 1;
  // 9 bits is the fixed part of an entry, 6 for the unit type and 3 for the temporal id. The
  // variable-length codes come on top and are left to the reader's end of data.
  CheckFits(br, entries, 9);
  p.sop_vcl_nut.assign(entries, 0);
  p.sop_temporal_id.assign(entries, 0);
  p.sop_short_term_rps_idx.assign(entries, 0);
  p.sop_poc_delta.assign(entries, 0);
  for (uint32_t i = 0; i < entries; ++i) {
    p.sop_vcl_nut[i] = static_cast<uint8_t>(br.readBits(6));
    p.sop_temporal_id[i] = static_cast<uint8_t>(br.readBits(3));
    // 19 and 20 are the IDR unit types; such pictures have no reference picture set, so no index
    // is sent and the entry stays 0.
    if (p.sop_vcl_nut[i] != 19 && p.sop_vcl_nut[i] != 20) {
      p.sop_short_term_rps_idx[i] = br.readUE();
    }
    // The first entry has no picture before it in the structure, so its delta is not in the stream
    // and stays 0.
    if (i > 0) {
      p.sop_poc_delta[i] = br.readSE();
    }
  }
}

void Parser::processActiveParameterSets(ActiveParameterSets& p, BitstreamReader& br) {
  traceEnter("processActiveParameterSets");
  p.active_video_parameter_set_id = static_cast<uint8_t>(br.readBits(4));
  p.self_contained_cvs_flag = Flag(br);
  p.no_parameter_set_update_flag = Flag(br);
  p.num_sps_ids_minus1 = br.readUE();
  // SPS ids run from 0 to 15, so 16 entries are enough. With the count this small, no check
  // against the data left is made before the list is sized.
  CheckRange(p.num_sps_ids_minus1, 15, "num_sps_ids_minus1");
  p.active_seq_parameter_set_id.assign(p.num_sps_ids_minus1 + 1, 0);
  for (auto& id : p.active_seq_parameter_set_id) {
    id = br.readUE();
  }
}

void Parser::processTemporalLevel0Index(TemporalLevel0Index& p, BitstreamReader& br) {
  traceEnter("processTemporalLevel0Index");
  p.temporal_sub_layer_zero_idx = Byte(br);
  p.irap_pic_id = Byte(br);
}

// The number of hashes depends on the chroma format, which is reached from the last slice through
// its PPS to the SPS. The slice must have been recorded before this message is parsed. If a link
// of that chain is missing, even hash_type is left unread.
void Parser::processDecodedPictureHash(DecodedPictureHash& p, BitstreamReader& br) {
  traceEnter("processDecodedPictureHash");
  // The hash covers the picture of the last slice; its sets give the
  // component count.
  if (slices.empty()) {
    return;
  }
  const auto ppsIt = ppsMap.find(slices.back()->slice_pic_parameter_set_id);
  if (ppsIt == ppsMap.end()) {
    return;
  }
  const auto spsIt = spsMap.find(ppsIt->second->pps_seq_parameter_set_id);
  if (spsIt == spsMap.end()) {
    return;
  }
  p.hash_type = Byte(br);
  // A monochrome picture has luma alone; the other formats carry one hash for each of three
  // components.
  const int components = spsIt->second->chroma_format_idc == 0 ? 1 : 3;
  for (int c = 0; c < components; ++c) {
    // The hash size follows the type: 16 bytes for MD5, 2 for CRC, 4 for the checksum. With three
    // components an MD5 message thus takes 1 + 3 * 16 = 49 bytes. One list is filled, according to
    // the type; for an unknown type all three stay empty.
    switch (p.hash_type) {
      case 0: {
        std::array<uint8_t, 16> md5{};
        for (auto& byte : md5) {
          byte = Byte(br);
        }
        p.picture_md5.push_back(md5);
        break;
      }
      case 1:
        p.picture_crc.push_back(Word(br));
        break;
      case 2:
        p.picture_checksum.push_back(br.readBits(32));
        break;
      default:
        break;
    }
  }
}

void Parser::processRegionRefreshInfo(RegionRefreshInfo& p, BitstreamReader& br) {
  traceEnter("processRegionRefreshInfo");
  p.refreshed_region_flag = Flag(br);
}

void Parser::processTimeCode(TimeCode& p, BitstreamReader& br) {
  traceEnter("processTimeCode");
  // Two bits, so at most three timestamps, and 0 leaves the lists empty.
  p.num_clock_ts = static_cast<uint8_t>(br.readBits(2));
  const size_t n = p.num_clock_ts;
  // The lists are sized in advance, so index i means the same timestamp in each of them and a
  // field missing from the stream reads as 0. The loop needs pointers of one type; the two wider
  // lists are therefore assigned separately below.
  for (auto* list : {&p.clock_timestamp_flag, &p.units_field_based_flag, &p.counting_type, &p.full_timestamp_flag,
                     &p.discontinuity_flag, &p.cnt_dropped_flag, &p.seconds_value, &p.minutes_value,
                     &p.hours_value, &p.seconds_flag, &p.minutes_flag, &p.hours_flag, &p.time_offset_length}) {
    list->assign(n, 0);
  }
  p.n_frames.assign(n, 0);
  p.time_offset_value.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    p.clock_timestamp_flag[i] = Flag(br);
    // A cleared flag means that nothing else is sent for this timestamp; its entries stay 0 and
    // the next flag follows directly.
    if (!p.clock_timestamp_flag[i]) {
      continue;
    }
    p.units_field_based_flag[i] = Flag(br);
    p.counting_type[i] = static_cast<uint8_t>(br.readBits(5));
    p.full_timestamp_flag[i] = Flag(br);
    p.discontinuity_flag[i] = Flag(br);
    p.cnt_dropped_flag[i] = Flag(br);
    p.n_frames[i] = static_cast<uint16_t>(br.readBits(9));
    // A full timestamp sends the three values without presence flags. seconds_flag, minutes_flag
    // and hours_flag then stay 0 although the values are there, so a user of the lists has to look
    // at full_timestamp_flag first.
    if (p.full_timestamp_flag[i]) {
      p.seconds_value[i] = static_cast<uint8_t>(br.readBits(6));
      p.minutes_value[i] = static_cast<uint8_t>(br.readBits(6));
      p.hours_value[i] = static_cast<uint8_t>(br.readBits(5));
    } else {
      // The short form is nested: minutes can be sent only with seconds, and hours only with
      // minutes. The first cleared flag ends the chain.
      p.seconds_flag[i] = Flag(br);
      if (p.seconds_flag[i]) {
        p.seconds_value[i] = static_cast<uint8_t>(br.readBits(6));
        p.minutes_flag[i] = Flag(br);
        if (p.minutes_flag[i]) {
          p.minutes_value[i] = static_cast<uint8_t>(br.readBits(6));
          p.hours_flag[i] = Flag(br);
          if (p.hours_flag[i]) {
            p.hours_value[i] = static_cast<uint8_t>(br.readBits(5));
          }
        }
      }
    }
    p.time_offset_length[i] = static_cast<uint8_t>(br.readBits(5));
    // A length of 0 means that no offset is sent, and the value stays 0.
    if (p.time_offset_length[i] > 0) {
      p.time_offset_value[i] = br.readBits(p.time_offset_length[i]);
    }
  }
}

void Parser::processMasteringDisplayInfo(MasteringDisplayInfo& p, BitstreamReader& br) {
  traceEnter("processMasteringDisplayInfo");
  // x and y alternate in the stream, so both arrays are filled in one pass and keep the stream's
  // order of the primaries.
  for (size_t c = 0; c < 3; ++c) {
    p.display_primaries_x[c] = Word(br);
    p.display_primaries_y[c] = Word(br);
  }
  p.white_point_x = Word(br);
  p.white_point_y = Word(br);
  // H.265 counts these in steps of 0.0001 candela per square metre, so 10000000 means 1000. The
  // maximum comes before the minimum.
  p.max_display_mastering_luminance = br.readBits(32);
  p.min_display_mastering_luminance = br.readBits(32);
}

void Parser::processSegmRectFramePacking(SegmRectFramePacking& p, BitstreamReader& br) {
  traceEnter("processSegmRectFramePacking");
  p.segmented_rect_frame_packing_arrangement_cancel_flag = Flag(br);
  if (!p.segmented_rect_frame_packing_arrangement_cancel_flag) {
    p.segmented_rect_content_interpretation_type = static_cast<uint8_t>(br.readBits(2));
    p.segmented_rect_frame_packing_arrangement_persistence_flag = Flag(br);
  }
}

void Parser::processChromaResamplingFilterHint(ChromaResamplingFilterHint& p, BitstreamReader& br) {
  traceEnter("processChromaResamplingFilterHint");
  p.ver_chroma_filter_idc = Byte(br);
  p.hor_chroma_filter_idc = Byte(br);
  p.ver_filtering_field_processing_flag = Flag(br);
  // The value 1 says that the filter is sent in the message. If neither direction uses it, the
  // target format and the filter lists are missing from the stream.
  if (p.ver_chroma_filter_idc != 1 && p.hor_chroma_filter_idc != 1) {
    return;
  }
  p.target_format_idc = br.readUE();
  // Each filter takes at least its tap length and one coefficient.
  const auto readFilters = [&br](uint32_t& count, std::vector<uint32_t>& tapLengthMinus1,
                                 std::vector<std::vector<int32_t>>& coeffs) {
    count = br.readUE();
    // The count is held against the bits left before the loop appends; the minimum of 2 bits is
    // one for each of the two codes.
    CheckFits(br, count, 2);
    for (uint32_t i = 0; i < count; ++i) {
      tapLengthMinus1.push_back(br.readUE());
      // Widened before adding one, so the largest coded length cannot wrap to zero taps. A coded 3
      // gives four coefficients.
      const uint64_t taps = static_cast<uint64_t>(tapLengthMinus1.back()) + 1;
      CheckFits(br, taps, 1);
      coeffs.emplace_back(taps, 0);
      for (auto& c : coeffs.back()) {
        c = br.readSE();
      }
    }
  };
  // The vertical filters come first in the stream. Each direction is read on its own condition, so
  // one may be filled while the other stays empty.
  if (p.ver_chroma_filter_idc == 1) {
    readFilters(p.num_vertical_filters, p.ver_tap_length_minus1, p.ver_filter_coeff);
  }
  if (p.hor_chroma_filter_idc == 1) {
    readFilters(p.num_horizontal_filters, p.hor_tap_length_minus1, p.hor_filter_coeff);
  }
}

void Parser::processKneeFunctionInfo(KneeFunctionInfo& p, BitstreamReader& br) {
  traceEnter("processKneeFunctionInfo");
  p.knee_function_id = br.readUE();
  p.knee_function_cancel_flag = Flag(br);
  if (p.knee_function_cancel_flag) {
    return;
  }
  p.knee_function_persistence_flag = Flag(br);
  p.input_d_range = br.readBits(32);
  p.input_disp_luminance = br.readBits(32);
  p.output_d_range = br.readBits(32);
  p.output_disp_luminance = br.readBits(32);
  p.num_knee_points_minus1 = br.readUE();
  // Allows up to 999 points and keeps the + 1 below from wrapping.
  CheckRange(p.num_knee_points_minus1, 998, "num_knee_points_minus1");
  const uint32_t points = p.num_knee_points_minus1 + 1;
  // A point takes two 10-bit values, so 999 points need 19980 bits. The size is exact here, so the
  // loop below cannot run out of data.
  CheckFits(br, points, 20);
  p.input_knee_point.assign(points, 0);
  p.output_knee_point.assign(points, 0);
  for (uint32_t i = 0; i < points; ++i) {
    p.input_knee_point[i] = static_cast<uint16_t>(br.readBits(10));
    p.output_knee_point[i] = static_cast<uint16_t>(br.readBits(10));
  }
}

// The fields come in the order in which the remapping is applied: a table per component, a 3x3
// matrix, and a second table per component. The two bit depths ahead of them set the widths of the
// table entries.
void Parser::processColourRemappingInfo(ColourRemappingInfo& p, BitstreamReader& br) {
  traceEnter("processColourRemappingInfo");
  p.colour_remap_id = br.readUE();
  p.colour_remap_cancel_flag = Flag(br);
  if (p.colour_remap_cancel_flag) {
    return;
  }
  p.colour_remap_persistence_flag = Flag(br);
  p.colour_remap_video_signal_info_present_flag = Flag(br);
  if (p.colour_remap_video_signal_info_present_flag) {
    p.colour_remap_full_range_flag = Flag(br);
    p.colour_remap_primaries = Byte(br);
    p.colour_remap_transfer_function = Byte(br);
    p.colour_remap_matrix_coefficients = Byte(br);
  }
  p.colour_remap_input_bit_depth = Byte(br);
  p.colour_remap_bit_depth = Byte(br);
  const auto readLut = [&br](uint8_t numValMinus1, uint32_t codedWidth, uint32_t targetWidth,
                             std::vector<uint32_t>& coded, std::vector<uint32_t>& target) {
    // The counter is wider than numValMinus1, so the loop ends even for 255, which gives 256
    // entries. That small bound is why no data check precedes the tables.
    for (uint32_t i = 0; i <= numValMinus1; ++i) {
      coded.push_back(br.readBits(codedWidth));
      target.push_back(br.readBits(targetWidth));
    }
  };
  for (size_t c = 0; c < 3; ++c) {
    p.pre_lut_num_val_minus1[c] = Byte(br);
    // 0 means that no table is sent for this component, not a table with one entry. The widths are
    // computed inside this branch, so a depth too large for a table does not fail a message that
    // has none. Entries map input depth to remapped depth: 8 and 10 give fields of 8 and 16 bits.
    if (p.pre_lut_num_val_minus1[c] > 0) {
      readLut(p.pre_lut_num_val_minus1[c],
              ByteAlignedWidth(p.colour_remap_input_bit_depth, "colour_remap_input_bit_depth"),
              ByteAlignedWidth(p.colour_remap_bit_depth, "colour_remap_bit_depth"), p.pre_lut_coded_value[c],
              p.pre_lut_target_value[c]);
    }
  }
  p.colour_remap_matrix_present_flag = Flag(br);
  // The coefficients are kept as coded; log2_matrix_denom is the scale to apply to them. Without
  // the matrix both keep their initial values.
  if (p.colour_remap_matrix_present_flag) {
    p.log2_matrix_denom = static_cast<uint8_t>(br.readBits(4));
    for (auto& row : p.colour_remap_coeffs) {
      for (auto& coeff : row) {
        coeff = br.readSE();
      }
    }
  }
  for (size_t c = 0; c < 3; ++c) {
    p.post_lut_num_val_minus1[c] = Byte(br);
    if (p.post_lut_num_val_minus1[c] > 0) {
      // Both sides of the second table are in the remapped depth, since its input is the result of
      // the earlier stages; hence one width for both.
      const uint32_t width = ByteAlignedWidth(p.colour_remap_bit_depth, "colour_remap_bit_depth");
      readLut(p.post_lut_num_val_minus1[c], width, width, p.post_lut_coded_value[c], p.post_lut_target_value[c]);
    }
  }
}

void Parser::processContentLightLevelInfo(ContentLightLevelInfo& p, BitstreamReader& br) {
  traceEnter("processContentLightLevelInfo");
  p.max_content_light_level = Word(br);
  p.max_pic_average_light_level = Word(br);
}

// Stores the value in the payload alone; the transfer characteristics held in the SPS's VUI are
// not replaced.
void Parser::processAlternativeTransferCharacteristics(AlternativeTransferCharacteristics& p,
                                                       BitstreamReader& br) {
  traceEnter("processAlternativeTransferCharacteristics");
  p.preferred_transfer_characteristics = Byte(br);
}

}  // namespace HEVC
