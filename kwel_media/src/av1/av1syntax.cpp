/*
 * Reads the bit-level headers of AV1: the OBU header with its size field, the sequence header, and
 * the frame header as far as references and frame size. ReadObuHeader finds where a payload lies,
 * ParseSequenceHeader turns one into field widths and feature flags, and ParseFrameHeader needs
 * that result to know which bits are present at all. DecoderState carries the reference slots from
 * frame to frame, so frame headers have to be parsed in stream order. Both payload parsers fill
 * local copies and hand them over only on success, so a header that fails leaves the caller's
 * headers and slots as they were.
 */
#include "kwel_media/av1syntax.h"

namespace qv::media::av1 {

namespace {

// MSB-first reader with a sticky overrun flag: a read past the end gives 0
// and marks the reader, which the caller tests once per structure.
class BitReader {
 public:
  BitReader(const uint8_t* data, uint64_t size) : data_(data), bits_(size * 8) {}

  // Takes widths up to 32; a width of 0 consumes nothing and gives 0. A read that crosses the end
  // drops the bits it had gathered, and as pos_ then stays at the end, later reads give 0 as well.
  // Parsers can therefore run on through a truncated header and test for it afterwards.
  uint32_t f(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && i < 32; ++i) {
      if (pos_ >= bits_) {
        overrun_ = true;
        return 0;
      }
      v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
      ++pos_;
    }
    return v;
  }

  // Counts the zeros before the first 1 bit, then reads that many bits: 00101 has two zeros
  // followed, after the 1, by 01, which gives 1 + 4 - 1 = 4. The loop has to watch overrun_,
  // because past the end f gives 0 without end.
  uint32_t uvlc() {
    uint32_t leadingZeros = 0;
    while (!overrun_) {
      if (f(1)) {
        break;
      }
      ++leadingZeros;
    }
    if (overrun_) {
      return 0;
    }
    // So many zeros stand for the largest value, with no bits after them. The early return also
    // keeps the width passed to f below 32.
    if (leadingZeros >= 32) {
      return 0xFFFFFFFFu;
    }
    const uint32_t value = f(leadingZeros);
    return static_cast<uint32_t>(value + (1ULL << leadingZeros) - 1);
  }

  bool overrun() const { return overrun_; }

 private:
  const uint8_t* data_;
  uint64_t bits_;
  uint64_t pos_ = 0;
  bool overrun_ = false;
};

bool IsKnownObuType(int32_t type) { return (type >= 1 && type <= 8) || type == 15; }

// A bit is consumed only where the profile and the earlier fields call for it, so a wrong branch
// here would shift what follows, beginning with film_grain_params_present in the sequence header.
// BitDepth and the subsampling are set on every path, coded or not.
void ParseColorConfig(BitReader& r, SequenceHeader& seq) {
  ColorConfig& c = seq.color_config;
  c.high_bitdepth = static_cast<uint8_t>(r.f(1));
  if (seq.seq_profile == 2 && c.high_bitdepth) {
    c.twelve_bit = static_cast<uint8_t>(r.f(1));
    c.BitDepth = c.twelve_bit ? 12 : 10;
  } else {
    c.BitDepth = c.high_bitdepth ? 10 : 8;
  }
  c.mono_chrome = seq.seq_profile == 1 ? 0 : static_cast<uint8_t>(r.f(1));
  c.color_description_present_flag = static_cast<uint8_t>(r.f(1));
  if (c.color_description_present_flag) {
    c.color_primaries = r.f(8);
    c.transfer_characteristics = r.f(8);
    c.matrix_coefficients = r.f(8);
  } else {
    // 2 is the code for "unspecified" in all three fields.
    c.color_primaries = 2;
    c.transfer_characteristics = 2;
    c.matrix_coefficients = 2;
  }
  if (c.mono_chrome) {
    c.color_range = static_cast<uint8_t>(r.f(1));
    c.subsampling_x = 1;
    c.subsampling_y = 1;
    c.chroma_sample_position = 0;
    c.separate_uv_delta_q = 0;
    return;
  }
  // BT.709 primaries with sRGB transfer and identity matrix: 4:4:4 full range.
  if (c.color_primaries == 1 && c.transfer_characteristics == 13 && c.matrix_coefficients == 0) {
    c.color_range = 1;
    c.subsampling_x = 0;
    c.subsampling_y = 0;
  } else {
    c.color_range = static_cast<uint8_t>(r.f(1));
    if (seq.seq_profile == 0) {
      c.subsampling_x = 1;
      c.subsampling_y = 1;
    } else if (seq.seq_profile == 1) {
      c.subsampling_x = 0;
      c.subsampling_y = 0;
    } else if (c.BitDepth == 12) {
      c.subsampling_x = static_cast<uint8_t>(r.f(1));
      c.subsampling_y = c.subsampling_x ? static_cast<uint8_t>(r.f(1)) : 0;
    } else {
      // Profile 2 at 8 or 10 bits is fixed at 4:2:2; only its 12-bit form codes the subsampling.
      c.subsampling_x = 1;
      c.subsampling_y = 0;
    }
    if (c.subsampling_x && c.subsampling_y) {
      c.chroma_sample_position = r.f(2);
    }
  }
  c.separate_uv_delta_q = static_cast<uint8_t>(r.f(1));
}

// Signed distance from b to a on a counter that wraps at OrderHintBits bits, found by
// sign-extending the difference. With 4 bits, a = 1 and b = 15 give diff = -14 and 2 - 0 = 2, so a
// comes two after b; swapped, the result is 6 - 8 = -2. The shift needs at least one hint bit,
// which ParseSequenceHeader ensures when order hints are enabled.
int32_t RelativeDist(const SequenceHeader& seq, uint32_t a, uint32_t b) {
  if (!seq.enable_order_hint) {
    return 0;
  }
  const int32_t diff = static_cast<int32_t>(a) - static_cast<int32_t>(b);
  const int32_t m = 1 << (seq.OrderHintBits - 1);
  return (diff & (m - 1)) - (diff & m);
}

// Reference selection of short-signalled frame references.
void SetFrameRefs(const SequenceHeader& seq, const DecoderState& st, FrameHeader& fh, uint32_t last_frame_idx,
                  uint32_t gold_frame_idx) {
  // Entry i belongs to reference i + 1, so LAST_FRAME is entry 0 and ALTREF_FRAME entry 6. -1
  // marks an entry still to be found.
  for (auto& idx : fh.ref_frame_idx) {
    idx = -1;
  }
  fh.ref_frame_idx[0] = static_cast<int32_t>(last_frame_idx);  // LAST_FRAME
  fh.ref_frame_idx[3] = static_cast<int32_t>(gold_frame_idx);  // GOLDEN_FRAME
  std::array<bool, kNumRefFrames> used{};
  used[last_frame_idx] = true;
  used[gold_frame_idx] = true;
  // The distances are moved so that the current frame sits at curFrameHint. With 7 hint bits that
  // is 64: for order_hint 10, a slot with hint 12 becomes 66 (displayed later, backward) and one
  // with hint 8 becomes 62 (forward).
  const int32_t curFrameHint = 1 << (seq.OrderHintBits - 1);
  std::array<int32_t, kNumRefFrames> shifted{};
  for (int i = 0; i < kNumRefFrames; ++i) {
    shifted[i] = curFrameHint + RelativeDist(seq, st.RefOrderHint[i], fh.order_hint);
  }
  // On equal hints, >= here and in findLatestForward picks the highest slot, and < in
  // findEarliestBackward the lowest. The encoder counts on exactly this choice, so the comparisons
  // are not interchangeable.
  auto findLatestBackward = [&]() {
    int32_t ref = -1;
    int32_t latest = 0;
    for (int i = 0; i < kNumRefFrames; ++i) {
      if (!used[i] && shifted[i] >= curFrameHint && (ref < 0 || shifted[i] >= latest)) {
        ref = i;
        latest = shifted[i];
      }
    }
    return ref;
  };
  auto findEarliestBackward = [&]() {
    int32_t ref = -1;
    int32_t earliest = 0;
    for (int i = 0; i < kNumRefFrames; ++i) {
      if (!used[i] && shifted[i] >= curFrameHint && (ref < 0 || shifted[i] < earliest)) {
        ref = i;
        earliest = shifted[i];
      }
    }
    return ref;
  };
  auto findLatestForward = [&]() {
    int32_t ref = -1;
    int32_t latest = 0;
    for (int i = 0; i < kNumRefFrames; ++i) {
      if (!used[i] && shifted[i] < curFrameHint && (ref < 0 || shifted[i] >= latest)) {
        ref = i;
        latest = shifted[i];
      }
    }
    return ref;
  };
  // Backward slots are given out first: the furthest to ALTREF, then the two nearest to BWDREF and
  // ALTREF2. Each pick is marked used before the next search, or the second nearest would come out
  // the same as the nearest.
  int32_t ref = findLatestBackward();
  if (ref >= 0) {
    fh.ref_frame_idx[6] = ref;  // ALTREF_FRAME
    used[ref] = true;
  }
  ref = findEarliestBackward();
  if (ref >= 0) {
    fh.ref_frame_idx[4] = ref;  // BWDREF_FRAME
    used[ref] = true;
  }
  ref = findEarliestBackward();
  if (ref >= 0) {
    fh.ref_frame_idx[5] = ref;  // ALTREF2_FRAME
    used[ref] = true;
  }
  // Open entries take the remaining forward slots, the nearest first. In a stream without backward
  // references the last three entries are filled here too, after LAST2 and LAST3.
  for (int refFrame : {1, 2, 4, 5, 6}) {  // LAST2, LAST3, BWDREF, ALTREF2, ALTREF
    if (fh.ref_frame_idx[refFrame] < 0) {
      ref = findLatestForward();
      if (ref >= 0) {
        fh.ref_frame_idx[refFrame] = ref;
        used[ref] = true;
      }
    }
  }
  // The last resort ignores used and takes the slot with the lowest hint of all, so it finds one
  // in every case. No entry stays -1, which matters because ParseFrameHeader indexes the slots
  // with these values.
  ref = -1;
  int32_t earliest = 0;
  for (int i = 0; i < kNumRefFrames; ++i) {
    if (ref < 0 || shifted[i] < earliest) {
      ref = i;
      earliest = shifted[i];
    }
  }
  for (auto& idx : fh.ref_frame_idx) {
    if (idx < 0) {
      idx = ref;
    }
  }
}

// Expects the full width in FrameWidth, moves it to UpscaledWidth and leaves the coded width,
// rounded to nearest. 1920 with denominator 16 gives 15368 / 16 = 960, and with denominator 9
// gives 15364 / 9 = 1707. Without super-resolution the denominator 8 returns the width unchanged.
void SuperresParams(BitReader& r, const SequenceHeader& seq, FrameHeader& fh) {
  fh.use_superres = seq.enable_superres ? static_cast<uint8_t>(r.f(1)) : 0;
  fh.SuperresDenom = fh.use_superres ? r.f(3) + 9 : 8;
  fh.UpscaledWidth = fh.FrameWidth;
  fh.FrameWidth = (fh.UpscaledWidth * 8 + fh.SuperresDenom / 2) / fh.SuperresDenom;
}

// Explicit sizes are read with the bit counts of the sequence header, otherwise its maximum size
// applies. SuperresParams comes last because it reduces the width set here, and its bits follow
// the size in the stream.
void FrameSize(BitReader& r, const SequenceHeader& seq, FrameHeader& fh) {
  if (fh.frame_size_override_flag) {
    fh.frame_width_minus_1 = r.f(seq.frame_width_bits_minus_1 + 1);
    fh.frame_height_minus_1 = r.f(seq.frame_height_bits_minus_1 + 1);
    fh.FrameWidth = fh.frame_width_minus_1 + 1;
    fh.FrameHeight = fh.frame_height_minus_1 + 1;
  } else {
    fh.FrameWidth = seq.max_frame_width_minus_1 + 1;
    fh.FrameHeight = seq.max_frame_height_minus_1 + 1;
  }
  SuperresParams(r, seq, fh);
}

// Has to run after FrameSize: a render size that is not coded defaults to the width before
// super-resolution, not to the coded width.
void RenderSize(BitReader& r, FrameHeader& fh) {
  fh.render_and_frame_size_different = static_cast<uint8_t>(r.f(1));
  if (fh.render_and_frame_size_different) {
    fh.RenderWidth = r.f(16) + 1;
    fh.RenderHeight = r.f(16) + 1;
  } else {
    fh.RenderWidth = fh.UpscaledWidth;
    fh.RenderHeight = fh.FrameHeight;
  }
}

// Empties the slots whose frame id is too far behind the current one to be reached by a delta of
// diffLen bits. With diffLen 4 the window is 16: for current id 40, ids 24 to 40 stay. Near the
// wrap the test turns round: with 6-bit ids and current id 5, ids 6 to 52 are dropped, while 53 to
// 63 count as recent ids from before the wrap.
void MarkRefFrames(const SequenceHeader& seq, DecoderState& st, uint32_t currentFrameId, uint32_t idLen) {
  const uint32_t diffLen = seq.delta_frame_id_length_minus_2 + 2;
  const int64_t cur = currentFrameId;
  const int64_t window = int64_t{1} << diffLen;
  for (int i = 0; i < kNumRefFrames; ++i) {
    const int64_t id = st.RefFrameId[i];
    if (cur > window) {
      if (id > cur || id < cur - window) {
        st.RefValid[i] = 0;
      }
    } else if (id > cur && id < (int64_t{1} << idLen) + cur - window) {
      st.RefValid[i] = 0;
    }
  }
}

}  // namespace

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: AC 02
// gives 44 + 2 * 128 = 300 with length 2. Fails when the data ends first or the eighth byte still
// has its top bit set; value and length are then unchanged.
bool ParseLeb128(const uint8_t* data, uint64_t size, uint64_t& value, uint64_t& length) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < 8; ++i) {
    if (i >= size) {
      return false;
    }
    v |= static_cast<uint64_t>(data[i] & 0x7F) << (i * 7);
    if (!(data[i] & 0x80)) {
      value = v;
      length = i + 1;
      return true;
    }
  }
  return false;
}

// On success headerSize covers the extension byte and the size field, and headerSize + payloadSize
// is at most size; ParseObus relies on this to step through its buffer. Example: 0A 0B is type 1
// with a size field and no extension, so headerSize is 2 and payloadSize 11. On failure info may
// be partly filled.
bool ReadObuHeader(const uint8_t* data, uint64_t size, obu_header_info_t& info, std::string& error) {
  info = obu_header_info_t{};
  if (size < 1) {
    error = "buffer too short for an OBU header";
    return false;
  }
  info.type = (data[0] >> 3) & 0x0F;
  info.extensionFlag = (data[0] >> 2) & 1;
  info.hasSizeField = (data[0] >> 1) & 1;
  if (!IsKnownObuType(info.type)) {
    error = "unknown OBU type " + std::to_string(info.type);
    return false;
  }
  uint64_t pos = 1;
  if (info.extensionFlag) {
    if (size < 2) {
      error = "buffer too short for the OBU extension header";
      return false;
    }
    info.temporalId = data[1] >> 5;
    info.spatialId = (data[1] >> 3) & 3;
    pos = 2;
  }
  if (info.hasSizeField) {
    uint64_t value = 0;
    uint64_t length = 0;
    if (!ParseLeb128(data + pos, size - pos, value, length)) {
      error = "cannot read the OBU size field";
      return false;
    }
    pos += length;
    // ParseLeb128 stayed within the bytes it was given, so pos is at most size and the subtraction
    // cannot wrap.
    if (value > size - pos) {
      error = "OBU size " + std::to_string(value) + " exceeds the " + std::to_string(size - pos) + " bytes left";
      return false;
    }
    info.payloadSize = value;
  } else {
    info.payloadSize = size - pos;
  }
  info.headerSize = pos;
  return true;
}

// Returns 0, or -1 with error set when the payload ends early. Fields the stream leaves out keep
// the defaults of SequenceHeader, and out is replaced as a whole, so nothing of an earlier
// sequence header lingers. Bits after film_grain_params_present are not looked at.
int32_t ParseSequenceHeader(const uint8_t* payload, uint64_t size, SequenceHeader& out, std::string& error) {
  BitReader r(payload, size);
  SequenceHeader seq;
  seq.seq_profile = r.f(3);
  seq.still_picture = static_cast<uint8_t>(r.f(1));
  seq.reduced_still_picture_header = static_cast<uint8_t>(r.f(1));
  if (seq.reduced_still_picture_header) {
    seq.seq_level_idx[0] = r.f(5);
  } else {
    seq.timing_info_present_flag = static_cast<uint8_t>(r.f(1));
    if (seq.timing_info_present_flag) {
      seq.num_units_in_display_tick = r.f(32);
      seq.time_scale = r.f(32);
      seq.equal_picture_interval = static_cast<uint8_t>(r.f(1));
      if (seq.equal_picture_interval) {
        seq.num_ticks_per_picture_minus_1 = r.uvlc();
      }
      seq.decoder_model_info_present_flag = static_cast<uint8_t>(r.f(1));
      if (seq.decoder_model_info_present_flag) {
        seq.buffer_delay_length_minus_1 = r.f(5);
        seq.num_units_in_decoding_tick = r.f(32);
        seq.buffer_removal_time_length_minus_1 = r.f(5);
        seq.frame_presentation_time_length_minus_1 = r.f(5);
      }
    }
    seq.initial_display_delay_present_flag = static_cast<uint8_t>(r.f(1));
    // Five bits allow 1 to 32 operating points, so the arrays indexed by i need 32 entries.
    seq.operating_points_cnt_minus_1 = r.f(5);
    for (uint32_t i = 0; i <= seq.operating_points_cnt_minus_1; ++i) {
      seq.operating_point_idc[i] = r.f(12);
      seq.seq_level_idx[i] = r.f(5);
      seq.seq_tier[i] = seq.seq_level_idx[i] > 7 ? static_cast<uint8_t>(r.f(1)) : 0;
      if (seq.decoder_model_info_present_flag) {
        seq.decoder_model_present_for_this_op[i] = static_cast<uint8_t>(r.f(1));
        if (seq.decoder_model_present_for_this_op[i]) {
          const uint32_t n = seq.buffer_delay_length_minus_1 + 1;
          seq.decoder_buffer_delay[i] = r.f(n);
          seq.encoder_buffer_delay[i] = r.f(n);
          seq.low_delay_mode_flag[i] = static_cast<uint8_t>(r.f(1));
        }
      }
      if (seq.initial_display_delay_present_flag) {
        seq.initial_display_delay_present_for_this_op[i] = static_cast<uint8_t>(r.f(1));
        if (seq.initial_display_delay_present_for_this_op[i]) {
          seq.initial_display_delay_minus_1[i] = r.f(4);
        }
      }
    }
  }
  seq.frame_width_bits_minus_1 = r.f(4);
  seq.frame_height_bits_minus_1 = r.f(4);
  seq.max_frame_width_minus_1 = r.f(seq.frame_width_bits_minus_1 + 1);
  seq.max_frame_height_minus_1 = r.f(seq.frame_height_bits_minus_1 + 1);
  if (!seq.reduced_still_picture_header) {
    seq.frame_id_numbers_present_flag = static_cast<uint8_t>(r.f(1));
  }
  if (seq.frame_id_numbers_present_flag) {
    seq.delta_frame_id_length_minus_2 = r.f(4);
    seq.additional_frame_id_length_minus_1 = r.f(3);
  }
  seq.use_128x128_superblock = static_cast<uint8_t>(r.f(1));
  seq.enable_filter_intra = static_cast<uint8_t>(r.f(1));
  seq.enable_intra_edge_filter = static_cast<uint8_t>(r.f(1));
  if (seq.reduced_still_picture_header) {
    seq.seq_force_screen_content_tools = kSelectScreenContentTools;
    seq.seq_force_integer_mv = kSelectIntegerMv;
  } else {
    seq.enable_interintra_compound = static_cast<uint8_t>(r.f(1));
    seq.enable_masked_compound = static_cast<uint8_t>(r.f(1));
    seq.enable_warped_motion = static_cast<uint8_t>(r.f(1));
    seq.enable_dual_filter = static_cast<uint8_t>(r.f(1));
    seq.enable_order_hint = static_cast<uint8_t>(r.f(1));
    if (seq.enable_order_hint) {
      seq.enable_jnt_comp = static_cast<uint8_t>(r.f(1));
      seq.enable_ref_frame_mvs = static_cast<uint8_t>(r.f(1));
    }
    seq.seq_choose_screen_content_tools = static_cast<uint8_t>(r.f(1));
    seq.seq_force_screen_content_tools =
        seq.seq_choose_screen_content_tools ? kSelectScreenContentTools : r.f(1);
    if (seq.seq_force_screen_content_tools > 0) {
      seq.seq_choose_integer_mv = static_cast<uint8_t>(r.f(1));
      seq.seq_force_integer_mv = seq.seq_choose_integer_mv ? kSelectIntegerMv : r.f(1);
    } else {
      // With screen content tools forced off, ParseFrameHeader does not reach its integer-mv bit,
      // so the select value causes no read there.
      seq.seq_force_integer_mv = kSelectIntegerMv;
    }
    // The hint width is coded after the screen content fields, although enable_order_hint came
    // before them. Joining the two blocks would misread both.
    if (seq.enable_order_hint) {
      seq.order_hint_bits_minus_1 = r.f(3);
      seq.OrderHintBits = seq.order_hint_bits_minus_1 + 1;
    }
  }
  seq.enable_superres = static_cast<uint8_t>(r.f(1));
  seq.enable_cdef = static_cast<uint8_t>(r.f(1));
  seq.enable_restoration = static_cast<uint8_t>(r.f(1));
  ParseColorConfig(r, seq);
  seq.film_grain_params_present = static_cast<uint8_t>(r.f(1));
  if (r.overrun()) {
    error = "sequence header truncated (" + std::to_string(size) + " bytes)";
    return -1;
  }
  out = seq;
  return 0;
}

// Stops after the references and the frame size; the rest of the header is neither read nor
// checked. Until State::Parse clears seenFrameHeader at a tile group, a temporal delimiter or the
// end of a frame OBU, a further header counts as a repeat and leaves out alone. Returns 0, or -1
// with error set, in which case state and out have not changed.
int32_t ParseFrameHeader(const uint8_t* payload, uint64_t size, const SequenceHeader& seq, DecoderState& state,
                         int32_t temporalId, int32_t spatialId, FrameHeader& out, int32_t& frameHeaderSeen,
                         std::string& error) {
  if (state.seenFrameHeader) {
    // A copy of the header in force: it carries nothing new.
    frameHeaderSeen = 1;
    return 0;
  }
  BitReader r(payload, size);
  DecoderState st = state;  // committed only when the header parsed
  FrameHeader fh;
  // A frame id is additional_frame_id_length_minus_1 + 1 bits longer than a delta: field values 0
  // and 2 give a delta of 4 bits and an id of 5.
  const uint32_t idLen =
      seq.frame_id_numbers_present_flag ? seq.additional_frame_id_length_minus_1 + seq.delta_frame_id_length_minus_2 + 3
                                        : 0;
  const uint32_t allFrames = (1u << kNumRefFrames) - 1;
  // Decides whether a presentation time is coded, both for a shown existing frame and for a new
  // one. It is not used further, but its bits have to be consumed.
  const bool timePoint = seq.decoder_model_info_present_flag && !seq.equal_picture_interval;

  if (seq.reduced_still_picture_header) {
    fh.frame_type = KEY_FRAME;
    fh.show_frame = 1;
    fh.error_resilient_mode = 1;
  } else {
    fh.show_existing_frame = static_cast<uint8_t>(r.f(1));
    if (fh.show_existing_frame) {
      fh.frame_to_show_map_idx = r.f(3);
      if (timePoint) {
        r.f(seq.frame_presentation_time_length_minus_1 + 1);  // frame_presentation_time
      }
      if (seq.frame_id_numbers_present_flag) {
        r.f(idLen);  // display_frame_id
      }
      // Tested before the slot lookup, because a truncated index reads as 0 and would pass for
      // slot 0.
      if (r.overrun()) {
        error = "frame header truncated (" + std::to_string(size) + " bytes)";
        return -1;
      }
      const uint32_t idx = fh.frame_to_show_map_idx;
      if (!st.RefValid[idx]) {
        error = "show_existing_frame names empty slot " + std::to_string(idx);
        return -1;
      }
      fh.frame_type = st.RefFrameType[idx];
      fh.show_frame = 1;
      fh.UpscaledWidth = st.RefUpscaledWidth[idx];
      fh.FrameWidth = st.RefFrameWidth[idx];
      fh.FrameHeight = st.RefFrameHeight[idx];
      fh.RenderWidth = st.RefRenderWidth[idx];
      fh.RenderHeight = st.RefRenderHeight[idx];
      fh.order_hint = st.RefOrderHint[idx];
      fh.current_frame_id = st.RefFrameId[idx];
      if (fh.frame_type == KEY_FRAME) {
        // A shown key frame refreshes every slot with itself.
        fh.refresh_frame_flags = allFrames;
        // The loop also meets idx itself, where the copy changes nothing, so the source values
        // stay intact for the slots after it.
        for (int i = 0; i < kNumRefFrames; ++i) {
          st.RefValid[i] = 1;
          st.RefFrameId[i] = st.RefFrameId[idx];
          st.RefFrameType[i] = st.RefFrameType[idx];
          st.RefOrderHint[i] = st.RefOrderHint[idx];
          st.RefUpscaledWidth[i] = st.RefUpscaledWidth[idx];
          st.RefFrameWidth[i] = st.RefFrameWidth[idx];
          st.RefFrameHeight[i] = st.RefFrameHeight[idx];
          st.RefRenderWidth[i] = st.RefRenderWidth[idx];
          st.RefRenderHeight[i] = st.RefRenderHeight[idx];
        }
      }
      // No tile data follows a shown existing frame, so the next header must be parsed as a new
      // one instead of being passed over as a repeat.
      st.seenFrameHeader = 0;
      state = st;
      out = fh;
      frameHeaderSeen = 1;
      return 0;
    }
    fh.frame_type = static_cast<int32_t>(r.f(2));
    fh.show_frame = static_cast<uint8_t>(r.f(1));
    if (fh.show_frame && timePoint) {
      r.f(seq.frame_presentation_time_length_minus_1 + 1);
    }
    if (fh.show_frame) {
      fh.showable_frame = fh.frame_type != KEY_FRAME;
    } else {
      fh.showable_frame = static_cast<uint8_t>(r.f(1));
    }
    if (fh.frame_type == SWITCH_FRAME || (fh.frame_type == KEY_FRAME && fh.show_frame)) {
      fh.error_resilient_mode = 1;
    } else {
      fh.error_resilient_mode = static_cast<uint8_t>(r.f(1));
    }
  }
  const bool frameIsIntra = fh.frame_type == INTRA_ONLY_FRAME || fh.frame_type == KEY_FRAME;
  // A shown key frame depends on nothing before it, so all slots are emptied. The change is made
  // in st, so the old slots survive if the rest of the header fails.
  if (fh.frame_type == KEY_FRAME && fh.show_frame) {
    for (int i = 0; i < kNumRefFrames; ++i) {
      st.RefValid[i] = 0;
      st.RefOrderHint[i] = 0;
    }
  }
  fh.disable_cdf_update = static_cast<uint8_t>(r.f(1));
  fh.allow_screen_content_tools = seq.seq_force_screen_content_tools == kSelectScreenContentTools
                                      ? r.f(1)
                                      : seq.seq_force_screen_content_tools;
  if (fh.allow_screen_content_tools) {
    fh.force_integer_mv = seq.seq_force_integer_mv == kSelectIntegerMv ? r.f(1) : seq.seq_force_integer_mv;
  }
  // The bit above is read for intra frames as well, although its value is replaced here; leaving
  // out the read would shift the fields that follow.
  if (frameIsIntra) {
    fh.force_integer_mv = 1;
  }
  if (seq.frame_id_numbers_present_flag) {
    fh.current_frame_id = r.f(idLen);
    // Has to precede the size lookup further down, so that a slot with an outdated id already
    // counts as empty there.
    MarkRefFrames(seq, st, fh.current_frame_id, idLen);
  }
  if (fh.frame_type == SWITCH_FRAME) {
    fh.frame_size_override_flag = 1;
  } else if (!seq.reduced_still_picture_header) {
    fh.frame_size_override_flag = static_cast<uint8_t>(r.f(1));
  }
  fh.order_hint = r.f(seq.OrderHintBits);
  fh.primary_ref_frame = (frameIsIntra || fh.error_resilient_mode) ? kPrimaryRefNone : r.f(3);
  if (seq.decoder_model_info_present_flag) {
    const uint32_t buffer_removal_time_present_flag = r.f(1);
    if (buffer_removal_time_present_flag) {
      // The times are discarded, but how many are coded depends on the layers of this OBU. Bits 0
      // to 7 of idc name temporal layers and bits from 8 up spatial ones: with idc 0x103,
      // temporalId 1 and spatialId 0 match and a time is read, while temporalId 2 does not match.
      // An idc of 0 applies to all layers.
      for (uint32_t op = 0; op <= seq.operating_points_cnt_minus_1; ++op) {
        if (seq.decoder_model_present_for_this_op[op]) {
          const uint32_t idc = seq.operating_point_idc[op];
          const bool inTemporal = (idc >> temporalId) & 1;
          const bool inSpatial = (idc >> (spatialId + 8)) & 1;
          if (idc == 0 || (inTemporal && inSpatial)) {
            r.f(seq.buffer_removal_time_length_minus_1 + 1);  // buffer_removal_time
          }
        }
      }
    }
  }
  if (fh.frame_type == SWITCH_FRAME || (fh.frame_type == KEY_FRAME && fh.show_frame)) {
    fh.refresh_frame_flags = allFrames;
  } else {
    fh.refresh_frame_flags = r.f(8);
  }
  // An error-resilient frame states the order hint it expects in each slot. On a mismatch the slot
  // holds some other frame, so it is marked empty, yet it takes the expected hint: SetFrameRefs
  // orders the slots by hint without looking at RefValid.
  if ((!frameIsIntra || fh.refresh_frame_flags != allFrames) && fh.error_resilient_mode && seq.enable_order_hint) {
    for (int i = 0; i < kNumRefFrames; ++i) {
      const uint32_t ref_order_hint = r.f(seq.OrderHintBits);
      if (ref_order_hint != st.RefOrderHint[i]) {
        st.RefValid[i] = 0;
        st.RefOrderHint[i] = ref_order_hint;
      }
    }
  }
  if (frameIsIntra) {
    FrameSize(r, seq, fh);
    RenderSize(r, fh);
    // Equal widths mean that super-resolution did not shrink the frame; the bit is coded only
    // then, so the test has to follow FrameSize.
    if (fh.allow_screen_content_tools && fh.UpscaledWidth == fh.FrameWidth) {
      fh.allow_intrabc = static_cast<uint8_t>(r.f(1));
    }
  } else {
    fh.frame_refs_short_signaling = seq.enable_order_hint ? static_cast<uint8_t>(r.f(1)) : 0;
    if (fh.frame_refs_short_signaling) {
      const uint32_t last_frame_idx = r.f(3);
      const uint32_t gold_frame_idx = r.f(3);
      SetFrameRefs(seq, st, fh, last_frame_idx, gold_frame_idx);
    }
    // Under short signaling the indices are already set, but the id deltas are still coded for
    // each reference and must be consumed.
    for (int i = 0; i < kRefsPerFrame; ++i) {
      if (!fh.frame_refs_short_signaling) {
        fh.ref_frame_idx[i] = static_cast<int32_t>(r.f(3));
      }
      if (seq.frame_id_numbers_present_flag) {
        r.f(seq.delta_frame_id_length_minus_2 + 2);  // delta_frame_id_minus_1
      }
    }
    bool foundRef = false;
    // One bit per reference asks whether to take over its size, and the first 1 ends the list. If
    // all are 0, the size follows explicitly, and FrameSize reads it because the override flag is
    // set.
    if (fh.frame_size_override_flag && !fh.error_resilient_mode) {
      for (int i = 0; i < kRefsPerFrame && !foundRef; ++i) {
        if (r.f(1)) {
          const int32_t idx = fh.ref_frame_idx[i];
          if (!st.RefValid[idx]) {
            error = "frame size taken from empty slot " + std::to_string(idx);
            return -1;
          }
          fh.UpscaledWidth = st.RefUpscaledWidth[idx];
          // The width restarts from the full width of the reference, since SuperresParams reads a
          // new denominator for this frame. The reduced width stored in the slot does not carry
          // over.
          fh.FrameWidth = fh.UpscaledWidth;
          fh.FrameHeight = st.RefFrameHeight[idx];
          fh.RenderWidth = st.RefRenderWidth[idx];
          fh.RenderHeight = st.RefRenderHeight[idx];
          foundRef = true;
        }
      }
    }
    if (foundRef) {
      SuperresParams(r, seq, fh);
    } else {
      FrameSize(r, seq, fh);
      RenderSize(r, fh);
    }
  }
  // The single overrun test for a newly coded frame has to stay ahead of the commit below, or
  // zeros read past the end would enter the slots.
  if (r.overrun()) {
    error = "frame header truncated (" + std::to_string(size) + " bytes)";
    return -1;
  }
  // The frame goes into the slots it refreshes once decoded; only the fields
  // later headers look up are kept.
  for (int i = 0; i < kNumRefFrames; ++i) {
    // Bit i stands for slot i: flags of 0x05 fill slots 0 and 2, and flags of 0 leave all slots as
    // they are.
    if ((fh.refresh_frame_flags >> i) & 1) {
      st.RefValid[i] = 1;
      st.RefFrameId[i] = fh.current_frame_id;
      st.RefFrameType[i] = fh.frame_type;
      st.RefOrderHint[i] = fh.order_hint;
      st.RefUpscaledWidth[i] = fh.UpscaledWidth;
      st.RefFrameWidth[i] = fh.FrameWidth;
      st.RefFrameHeight[i] = fh.FrameHeight;
      st.RefRenderWidth[i] = fh.RenderWidth;
      st.RefRenderHeight[i] = fh.RenderHeight;
    }
  }
  st.seenFrameHeader = 1;
  state = st;
  out = fh;
  frameHeaderSeen = 1;
  return 0;
}

}  // namespace qv::media::av1
