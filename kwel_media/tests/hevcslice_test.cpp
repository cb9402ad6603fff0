// Slice segment headers of HEVC::Parser: the headers of x265-made streams
// compared field by field with ffmpeg's header trace, and hand-built
// headers against hand-set parameter sets for the checks, reports, widths
// and bounds.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kwel_media/hevcparser.h"
#include "support/kwellogcapture.h"
#include "support/testmedia.h"

namespace HEVC {
namespace {

using namespace kwel::media::test;
using Fields = std::map<std::string, std::vector<int64_t>>;

// Has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a helper it
// would only leave the helper and the test would run on without its files. It must stand directly
// in the test body, ahead of the first file access.
#define REQUIRE_MEDIA()                                            \
  if (TestMediaDir().empty()) {                                    \
    GTEST_SKIP() << "KWEL_MEDIA_TESTDATA not set (run via ctest)"; \
  }

// Appends to whatever the name already holds, while the scalar overload below replaces it. A
// std::vector argument picks this template; a plain number cannot match it and falls to the
// overload.
template <typename T>
void Put(Fields& f, const std::string& name, const std::vector<T>& values) {
  // Indexing creates the entry even when values is empty, so the comparison can tell a list the
  // slice holds as empty from a name it does not hold at all.
  auto& out = f[name];
  for (const T& v : values) {
    out.push_back(static_cast<int64_t>(v));
  }
}

// Every scalar field widens to int64_t, which keeps unsigned 32-bit values and negative ones
// apart, and is stored as a one-element list. That is the shape the trace side has as well, so
// both sides compare with a plain ==.
void Put(Fields& f, const std::string& name, int64_t value) { f[name] = {value}; }

// Flattens a set coded in the slice header itself. Both forms, inter-predicted and explicit, are
// written out; the lists of the form that was not coded are expected to be empty.
void PutShortTermSet(Fields& f, const ShortTermRefPicSet& s) {
  Put(f, "inter_ref_pic_set_prediction_flag", s.inter_ref_pic_set_prediction_flag);
  Put(f, "delta_idx_minus1", s.delta_idx_minus1);
  Put(f, "delta_rps_sign", s.delta_rps_sign);
  Put(f, "abs_delta_rps_minus1", s.abs_delta_rps_minus1);
  Put(f, "used_by_curr_pic_flag", s.used_by_curr_pic_flag);
  std::vector<uint8_t> useDelta;  // read only where the picture is not used
  // The set keeps one use_delta_flag per entry, with 1 filled in where none was coded. Those
  // filled-in values are dropped here: used {1, 0} with use_delta {1, 0} gives {0}, the single
  // flag the stream contains. The size check covers lists of unequal length.
  for (size_t j = 0; j < s.use_delta_flag.size(); ++j) {
    if (j < s.used_by_curr_pic_flag.size() && !s.used_by_curr_pic_flag[j]) {
      useDelta.push_back(s.use_delta_flag[j]);
    }
  }
  Put(f, "use_delta_flag", useDelta);
  Put(f, "num_negative_pics", s.num_negative_pics);
  Put(f, "num_positive_pics", s.num_positive_pics);
  Put(f, "delta_poc_s0_minus1", s.delta_poc_s0_minus1);
  Put(f, "used_by_curr_pic_s0_flag", s.used_by_curr_pic_s0_flag);
  Put(f, "delta_poc_s1_minus1", s.delta_poc_s1_minus1);
  Put(f, "used_by_curr_pic_s1_flag", s.used_by_curr_pic_s1_flag);
}

// Handles one reference list, with l being "l0" or "l1" to complete the field names. The slice
// keeps weights and offsets at full length, with zeros for entries whose flag is off, whereas the
// trace shows coded values only, so the lists are squeezed before they are stored. Luma flags {1,
// 0} with weights {2, 0} become just {2}.
void PutWeights(Fields& f, const std::string& l, const std::vector<uint8_t>& lumaFlags,
                const std::vector<uint8_t>& chromaFlags, const std::vector<int32_t>& lumaWeight,
                const std::vector<int32_t>& lumaOffset, const std::vector<std::array<int32_t, 2>>& chromaWeight,
                const std::vector<std::array<int32_t, 2>>& chromaOffset) {
  Put(f, "luma_weight_" + l + "_flag", lumaFlags);
  Put(f, "chroma_weight_" + l + "_flag", chromaFlags);
  std::vector<int32_t> lw, lo, cw, co;  // present only where the entry's flag is set
  // The luma flags set the number of entries. Weight and offset lists are indexed without a check
  // of their own, so they must reach at least as far as the last flag that is set.
  for (size_t i = 0; i < lumaFlags.size(); ++i) {
    if (lumaFlags[i]) {
      lw.push_back(lumaWeight[i]);
      lo.push_back(lumaOffset[i]);
    }
    if (i < chromaFlags.size() && chromaFlags[i]) {
      // j runs over the two chroma components. The stream alternates weight and offset, but
      // collecting them under two names keeps each name's own order: entry by entry, first
      // component before the second.
      for (size_t j = 0; j < 2; ++j) {
        cw.push_back(chromaWeight[i][j]);
        co.push_back(chromaOffset[i][j]);
      }
    }
  }
  Put(f, "delta_luma_weight_" + l, lw);
  Put(f, "luma_offset_" + l, lo);
  Put(f, "delta_chroma_weight_" + l, cw);
  Put(f, "delta_chroma_offset_" + l, co);
}

// Everything a slice holds, under the names of the trace.
Fields SliceFields(const Slice& s) {
  Fields f;
  Put(f, "nal_unit_type", s.header.nal_unit_type);
  Put(f, "nuh_layer_id", s.header.nuh_layer_id);
  Put(f, "nuh_temporal_id_plus1", s.header.nuh_temporal_id_plus1);
  Put(f, "first_slice_segment_in_pic_flag", s.first_slice_segment_in_pic_flag);
  Put(f, "no_output_of_prior_pics_flag", s.no_output_of_prior_pics_flag);
  Put(f, "slice_pic_parameter_set_id", s.slice_pic_parameter_set_id);
  Put(f, "dependent_slice_segment_flag", s.dependent_slice_segment_flag);
  Put(f, "slice_segment_address", s.slice_segment_address);
  Put(f, "slice_reserved_flag", s.slice_reserved_flag);
  Put(f, "slice_type", s.slice_type);
  Put(f, "pic_output_flag", s.pic_output_flag);
  Put(f, "colour_plane_id", s.colour_plane_id);
  Put(f, "slice_pic_order_cnt_lsb", s.slice_pic_order_cnt_lsb);
  Put(f, "short_term_ref_pic_set_sps_flag", s.short_term_ref_pic_set_sps_flag);
  // The set's fields describe a set written in the slice header. When the slice points to one of
  // the SPS's sets instead, the trace of this header has no such fields.
  if (!s.short_term_ref_pic_set_sps_flag) {
    PutShortTermSet(f, s.st_ref_pic_set);
  }
  Put(f, "short_term_ref_pic_set_idx", s.short_term_ref_pic_set_idx);
  Put(f, "num_long_term_sps", s.num_long_term_sps);
  Put(f, "num_long_term_pics", s.num_long_term_pics);
  Put(f, "lt_idx_sps", s.lt_idx_sps);
  Put(f, "poc_lsb_lt", s.poc_lsb_lt);
  Put(f, "used_by_curr_pic_lt_flag", s.used_by_curr_pic_lt_flag);
  Put(f, "delta_poc_msb_present_flag", s.delta_poc_msb_present_flag);
  Put(f, "delta_poc_msb_cycle_lt", s.delta_poc_msb_cycle_lt);
  Put(f, "slice_temporal_mvp_enabled_flag", s.slice_temporal_mvp_enabled_flag);
  Put(f, "slice_sao_luma_flag", s.slice_sao_luma_flag);
  Put(f, "slice_sao_chroma_flag", s.slice_sao_chroma_flag);
  Put(f, "num_ref_idx_active_override_flag", s.num_ref_idx_active_override_flag);
  Put(f, "num_ref_idx_l0_active_minus1", s.num_ref_idx_l0_active_minus1);
  Put(f, "num_ref_idx_l1_active_minus1", s.num_ref_idx_l1_active_minus1);
  const RefPicListModification& m = s.ref_pic_lists_modification;
  Put(f, "ref_pic_list_modification_flag_l0", m.ref_pic_list_modification_flag_l0);
  Put(f, "list_entry_l0", m.list_entry_l0);
  Put(f, "ref_pic_list_modification_flag_l1", m.ref_pic_list_modification_flag_l1);
  Put(f, "list_entry_l1", m.list_entry_l1);
  Put(f, "mvd_l1_zero_flag", s.mvd_l1_zero_flag);
  Put(f, "cabac_init_flag", s.cabac_init_flag);
  Put(f, "collocated_from_l0_flag", s.collocated_from_l0_flag);
  Put(f, "collocated_ref_idx", s.collocated_ref_idx);
  const PredWeightTable& w = s.pred_weight_table;
  Put(f, "luma_log2_weight_denom", w.luma_log2_weight_denom);
  Put(f, "delta_chroma_log2_weight_denom", w.delta_chroma_log2_weight_denom);
  PutWeights(f, "l0", w.luma_weight_l0_flag, w.chroma_weight_l0_flag, w.delta_luma_weight_l0, w.luma_offset_l0,
             w.delta_chroma_weight_l0, w.delta_chroma_offset_l0);
  PutWeights(f, "l1", w.luma_weight_l1_flag, w.chroma_weight_l1_flag, w.delta_luma_weight_l1, w.luma_offset_l1,
             w.delta_chroma_weight_l1, w.delta_chroma_offset_l1);
  Put(f, "five_minus_max_num_merge_cand", s.five_minus_max_num_merge_cand);
  Put(f, "slice_qp_delta", s.slice_qp_delta);
  Put(f, "slice_cb_qp_offset", s.slice_cb_qp_offset);
  Put(f, "slice_cr_qp_offset", s.slice_cr_qp_offset);
  Put(f, "deblocking_filter_override_flag", s.deblocking_filter_override_flag);
  Put(f, "slice_deblocking_filter_disabled_flag", s.slice_deblocking_filter_disabled_flag);
  Put(f, "slice_beta_offset_div2", s.slice_beta_offset_div2);
  Put(f, "slice_tc_offset_div2", s.slice_tc_offset_div2);
  Put(f, "slice_loop_filter_across_slices_enabled_flag", s.slice_loop_filter_across_slices_enabled_flag);
  Put(f, "num_entry_point_offsets", s.num_entry_point_offsets);
  Put(f, "offset_len_minus1", s.offset_len_minus1);
  Put(f, "entry_point_offset_minus1", s.entry_point_offset_minus1);
  Put(f, "slice_segment_header_extension_length", s.slice_segment_header_extension_length);
  Put(f, "slice_segment_header_extension_data_byte", s.slice_segment_header_extension_data_byte);
  return f;
}

// Single values the trace leaves out are inferred; lists we hold must all
// be in the trace.
const std::vector<std::string> kListFields = {
    "slice_reserved_flag", "used_by_curr_pic_flag", "use_delta_flag", "delta_poc_s0_minus1",
    "used_by_curr_pic_s0_flag", "delta_poc_s1_minus1", "used_by_curr_pic_s1_flag", "lt_idx_sps", "poc_lsb_lt",
    "used_by_curr_pic_lt_flag", "delta_poc_msb_present_flag", "delta_poc_msb_cycle_lt", "list_entry_l0",
    "list_entry_l1", "luma_weight_l0_flag", "chroma_weight_l0_flag", "delta_luma_weight_l0", "luma_offset_l0",
    "delta_chroma_weight_l0", "delta_chroma_offset_l0", "luma_weight_l1_flag", "chroma_weight_l1_flag",
    "delta_luma_weight_l1", "luma_offset_l1", "delta_chroma_weight_l1", "delta_chroma_offset_l1",
    "entry_point_offset_minus1", "slice_segment_header_extension_data_byte"};

// Compares in both directions. Each traced field must exist in the slice with equal values, and
// each non-empty list of the slice must appear in the trace. The ASSERT only leaves this helper,
// not the calling test, so the caller carries on with the next unit after a mismatch.
void ExpectSliceMatchesTrace(const Slice& slice, const std::vector<std::pair<std::string, int64_t>>& traced,
                             const std::string& where) {
  Fields trace;
  for (const auto& [name, value] : traced) {
    // The trace has one row per array element. Rows that share a base name are gathered into one
    // list in stream order, which turns a two-dimensional field such as the chroma weights into
    // the same flat list that PutWeights builds.
    const std::string base = TraceBaseName(name);
    // Fixed and padding bits have no counterpart in SliceFields, so they must be left out here or
    // the lookup below would fail on each header.
    if (base == "forbidden_zero_bit" || base == "alignment_bit_equal_to_one" ||
        base == "alignment_bit_equal_to_zero") {
      continue;
    }
    trace[base].push_back(value);
  }
  const Fields ours = SliceFields(slice);
  for (const auto& [name, values] : trace) {
    const auto it = ours.find(name);
    // Fatal, because the iterator is dereferenced on the next line.
    ASSERT_NE(it, ours.end()) << where << ": the trace shows " << name << ", which the slice does not hold";
    EXPECT_EQ(it->second, values) << where << ": " << name;
  }
  // Catches values the parser made up. If it filled list_entry_l0 although the modification flag
  // was off, the loop above would not notice, since it only walks names the trace has. Presence is
  // enough here: the values were compared above.
  for (const std::string& name : kListFields) {
    if (!ours.at(name).empty()) {
      EXPECT_EQ(trace.count(name), 1u) << where << ": " << name << " holds values the trace does not show";
    }
  }
}

struct stream_case_t {
  // Serves both as the stem of the .h265 and .trace files and as the suffix of the test's name, so
  // it may contain only letters, digits and underscores.
  const char* name;
  size_t minSlices;
  // Compared for equality with whether any weight table was seen, so false would demand a stream
  // without one.
  bool weightedP;
};

class SliceTraceTest : public ::testing::TestWithParam<stream_case_t> {};

// Fed unit by unit through process, as one start code and unit each.
TEST_P(SliceTraceTest, EveryHeaderFieldMatchesTheTrace) {
  REQUIRE_MEDIA();
  const stream_case_t& c = GetParam();
  const auto units = SplitAnnexB(ReadFile(TestMediaDir() + "/" + c.name + ".h265"));
  auto traced = ReadTraceUnits(TestMediaDir() + "/" + c.name + ".trace");
  // Guards the subtraction on the next line: both sizes are unsigned, so fewer traced units than
  // stream units would wrap to a huge erase length.
  ASSERT_GE(traced.size(), units.size());
  // Surplus units sit at the front of the trace. Dropping them lines up traced[i] with units[i]:
  // with 7 traced and 4 in the stream, the first 3 go.
  traced.erase(traced.begin(), traced.begin() + static_cast<long>(traced.size() - units.size()));  // extradata

  kwel::testsupport::InstallLogCapture();
  Parser p;
  RecordingConsumer consumer;
  p.addConsumer(&consumer);
  size_t slices = 0, pSlices = 0, bSlices = 0, entryPoints = 0, weightTables = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    // SplitAnnexB's units are given a start code again because process takes a byte stream.
    // Feeding one unit per call lets the slice list be checked after each unit and paired with the
    // trace entry of the same index.
    std::vector<uint8_t> annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), units[i].begin(), units[i].end());
    p.process(annexB.data(), annexB.size(), 0);
    // The type is the six bits below the top bit of the first byte: 0x26 gives 19, an IDR slice,
    // and 0x40 gives 32, a VPS.
    const uint32_t type = (units[i][0] >> 1) & 0x3F;
    // Slice segments have types up to 21; parameter sets and SEI messages start at 32. Those units
    // are still fed to the parser, since the slices depend on the parameter sets, but are not
    // compared.
    if (type > 21) {
      continue;
    }
    ++slices;
    // Each slice unit must add exactly one slice. Fatal, because back() below must be the slice of
    // this very unit and must not be called on an empty list.
    ASSERT_EQ(p.slices.size(), slices);
    const Slice& slice = *p.slices.back();
    EXPECT_EQ(slice.parseFailed, 0);
    ExpectSliceMatchesTrace(slice, traced[i], std::string(c.name) + " unit " + std::to_string(i));
    pSlices += slice.slice_type == 1;
    bSlices += slice.slice_type == 0;
    entryPoints += slice.entry_point_offset_minus1.size();
    // A filled flag list is the sign that a weight table was read, as it gets one flag per active
    // reference even if all of them are 0.
    weightTables += !slice.pred_weight_table.luma_weight_l0_flag.empty();
  }
  // The counts below keep the test from passing on too little: a stream without P or B slices or
  // entry points would leave those branches of the header unread while each comparison still
  // succeeded.
  EXPECT_GE(slices, c.minSlices);
  EXPECT_GT(pSlices, 0u);
  EXPECT_GT(bSlices, 0u);
  EXPECT_GT(entryPoints, 0u);
  EXPECT_EQ(weightTables > 0, c.weightedP);
  // The streamed message is evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(consumer.reports.empty()) << consumer.reports.front().first;
  EXPECT_FALSE(kwel::testsupport::LogContains("FAILED"));
  // A failed unit empties the parameter set maps, as SliceBoundTest shows, so one entry in each at
  // the end also says that the sets were still in place after the last slice.
  EXPECT_EQ(p.vpsMap.size(), 1u);
  EXPECT_EQ(p.spsMap.size(), 1u);
  EXPECT_EQ(p.ppsMap.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Samples, SliceTraceTest,
                         ::testing::Values(stream_case_t{"h265_sei", 8, true}, stream_case_t{"h265_sei10", 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hand-built headers

// 320x240 in 64x64 CTBs: 20 CTBs, so 5 address bits; 8 POC bits.
std::shared_ptr<SPS> MakeSps() {
  auto sps = std::make_shared<SPS>();
  // 4:2:0, so weight tables carry chroma denominators and flags. The monochrome case overrides
  // this with 0.
  sps->chroma_format_idc = 1;
  sps->pic_width_in_luma_samples = 320;
  sps->pic_height_in_luma_samples = 240;
  // The field width is this value plus 4, so 8 bits; every POC in the hand-built headers is
  // written with that width.
  sps->log2_max_pic_order_cnt_lsb_minus4 = 4;
  sps->sps_max_dec_pic_buffering_minus1 = {4};
  // The smallest block is 2^(0+3) = 8 and the CTB 2^(3+3) = 64. 320/64 gives 5 columns and 240/64
  // rounds up to 4 rows, hence 20 CTBs, and addresses 0 to 19 need 5 bits.
  sps->log2_min_luma_coding_block_size_minus3 = 0;
  sps->log2_diff_max_min_luma_coding_block_size = 3;
  return sps;
}

// Header extension on, so each case ends in one extension byte 0xA5 that
// shows the reader stayed in step.
std::shared_ptr<PPS> MakePps() {
  // Apart from the extension flag everything stays at its default, so optional header fields are
  // absent unless a case switches them on. The headers below write only what these defaults call
  // for; a changed default here would put them all out of step.
  auto pps = std::make_shared<PPS>();
  pps->slice_segment_header_extension_present_flag = 1;
  return pps;
}

// Builds an explicit set of pictures before the current one, one per element of used. A
// delta_poc_s0_minus1 of 0 throughout puts them at distances 1, 2, 3 and so on. Only elements that
// are 1 count towards numPicTotalCurr.
ShortTermRefPicSet NegativeSet(std::vector<uint8_t> used) {
  ShortTermRefPicSet s;
  s.num_negative_pics = static_cast<uint32_t>(used.size());
  s.delta_poc_s0_minus1.assign(used.size(), 0);
  // Moved from last, since the two lines above still need the size.
  s.used_by_curr_pic_s0_flag = std::move(used);
  return s;
}

// Two-byte unit header: the type sits in bits 9 to 14, the layer id is 0 and the trailing 1 is
// nuh_temporal_id_plus1. Type 19 gives 0x2601, type 1 gives 0x0201.
void Header(BitWriter& w, uint32_t type) { w.u(16, (type << 9) | 1); }

void Sentinel(BitWriter& w) {
  // Extension length of one byte. If an earlier field was read with a wrong width, the length or
  // the byte after it comes out differently, so this one check covers the width of each field
  // before it.
  w.ue(1);
  w.u(8, 0xA5);
  w.trailing();
}

struct slice_case_t {
  const char* name;
  // Changes the fresh sets of MakeSps and MakePps before the parser gets them. Called without a
  // check, so a case with nothing to change passes kNoSetup and not nullptr.
  std::function<void(SPS&, PPS&)> setup;
  std::function<void(BitWriter&)> write;
  // May be nullptr, in which case only the reports, parseFailed, the sentinel and the copy are
  // checked.
  std::function<void(const Slice&, const SPS&)> check;
  // Text and number of each expected report, compared as a whole list. The empty default therefore
  // demands that nothing is reported.
  std::vector<std::pair<std::string, int32_t>> reports = {};
  bool failed = false;   // parseFailed expected
  bool sentinel = true;  // the header was read to its end
};

class HandBuiltSliceTest : public ::testing::TestWithParam<slice_case_t> {};

// Covers headers that are kept, including those with problems: a report and parseFailed are
// allowed here, but an exception is not, and the slice must be in the list either way. Headers
// that throw belong to SliceBoundTest.
TEST_P(HandBuiltSliceTest, ReadsAsBuilt) {
  const slice_case_t& c = GetParam();
  kwel::testsupport::InstallLogCapture();
  Parser p;
  RecordingConsumer consumer;
  p.addConsumer(&consumer);
  auto sps = MakeSps();
  auto pps = MakePps();
  c.setup(*sps, *pps);
  // Stored under the ids as they stand after setup, so a case may change an id and still have its
  // set found under it.
  p.spsMap[sps->sps_seq_parameter_set_id] = sps;
  p.ppsMap[pps->pps_pic_parameter_set_id] = pps;
  BitWriter w;
  c.write(w);
  // Goes straight to the unit level, so the bytes carry no start code.
  p.processNALUnit(w.bytes().data(), w.bytes().size(), nullptr);
  // As the message is built only on failure, the log then holds at least the matching line and
  // back() is valid.
  EXPECT_FALSE(kwel::testsupport::LogContains("FAILED")) << kwel::testsupport::CapturedLines().back();
  ASSERT_EQ(p.slices.size(), 1u);
  const Slice& slice = *p.slices.back();
  EXPECT_EQ(consumer.reports, c.reports);
  EXPECT_EQ(slice.parseFailed, c.failed ? 1 : 0);
  if (c.sentinel) {
    EXPECT_EQ(slice.slice_segment_header_extension_data_byte, std::vector<uint8_t>{0xA5});
  }
  if (c.check) {
    c.check(slice, *sps);
  }
  // A copy keeps every field.
  auto copy = clone(slice);
  // Confirms that the clone is a Slice before it is dereferenced below. This runs for each case,
  // so half-read headers are copied and compared too.
  ASSERT_NE(dynamic_cast<Slice*>(copy.get()), nullptr);
  EXPECT_TRUE(*dynamic_cast<Slice*>(copy.get()) == slice);
}

// An empty callable rather than nullptr, because the tests call setup unconditionally.
const auto kNoSetup = [](SPS&, PPS&) {};

// An I slice of a non-IDR picture up to its POC and the SPS's first set.
void IntraStart(BitWriter& w, uint32_t type = 1) {
  // Fits only types that carry neither no_output_of_prior_pics_flag nor lack a POC, so not IDR:
  // that flag would come between the first-segment flag and the PPS id and is not written here.
  Header(w, type);
  w.u(1, 1);  // first_slice_segment_in_pic_flag
  w.ue(0);    // pps id
  w.ue(2);    // I
  w.u(8, 17);  // POC lsb
}

// Checks that the index of an SPS set takes ceil(log2(sets)) bits: 1 for two sets, 2 for three or
// four, 3 for five and none for a single set. Writing the highest index, sets - 1, shows that the
// full range fits, and the sentinel shows that no bit too many or too few was read.
slice_case_t IndexWidthCase(const char* name, uint32_t sets, uint32_t bits) {
  return {name,
          [sets](SPS& s, PPS&) {
            s.num_short_term_ref_pic_sets = sets;
            s.st_ref_pic_set.assign(sets, NegativeSet({1}));
          },
          [sets, bits](BitWriter& w) {
            IntraStart(w);
            w.u(1, 1);  // short_term_ref_pic_set_sps_flag
            // With one set bits is 0 and nothing is written; the index must then come out as 0.
            w.u(bits, sets - 1);
            w.se(0);
            Sentinel(w);
          },
          [sets](const Slice& s, const SPS&) { EXPECT_EQ(s.short_term_ref_pic_set_idx, sets - 1); }};
}

// The same width rule for lt_idx_sps, in a header with two long-term pictures: the first taken
// from the SPS's candidates, the second coded in the slice. This also fixes the layout of the
// parallel lists, SPS entries first and own entries after them.
slice_case_t LongTermWidthCase(const char* name, uint32_t ltSets, uint32_t bits) {
  return {name,
          [ltSets](SPS& s, PPS&) {
            s.num_short_term_ref_pic_sets = 1;
            s.st_ref_pic_set = {NegativeSet({1})};
            s.long_term_ref_pics_present_flag = 1;
            s.num_long_term_ref_pics_sps = ltSets;
            s.lt_ref_pic_poc_lsb_sps.assign(ltSets, 0);
            // All candidates count as used, so the picture total does not depend on which index is
            // picked.
            s.used_by_curr_pic_lt_sps_flag.assign(ltSets, 1);
          },
          [ltSets, bits](BitWriter& w) {
            IntraStart(w);
            w.u(1, 1);  // the SPS's only set, no index
            w.ue(1);    // num_long_term_sps
            w.ue(1);    // num_long_term_pics
            w.u(bits, ltSets - 1);  // lt_idx_sps[0]
            w.u(1, 0);              // delta_poc_msb_present_flag[0]
            w.u(8, 200), w.u(1, 1);  // poc_lsb_lt[1], used_by_curr_pic_lt_flag[1]
            w.u(1, 1), w.ue(3);      // delta_poc_msb_cycle_lt[1]
            w.se(0);
            Sentinel(w);
          },
          [ltSets](const Slice& s, const SPS& sps) {
            // The lists have one element per long-term picture, whatever its source. Entry 1 has
            // no SPS index and entry 0 no coded POC, and those places hold 0.
            EXPECT_EQ(s.lt_idx_sps, (std::vector<uint32_t>{ltSets - 1, 0}));
            EXPECT_EQ(s.poc_lsb_lt, (std::vector<uint32_t>{0, 200}));
            EXPECT_EQ(s.delta_poc_msb_cycle_lt, (std::vector<uint32_t>{0, 3}));
            EXPECT_EQ(numPicTotalCurr(s, sps), 3u);  // one short-term, two long-term
          }};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandBuiltSliceTest,
    ::testing::Values(
        slice_case_t{"MissingPps", kNoSetup,
                     [](BitWriter& w) {
                       // Only the PPS from MakePps is stored, so id 3 finds nothing. Without a PPS
                       // the layout of the rest is unknown; reading stops there, but the slice is
                       // kept with the id it asked for.
                       Header(w, 1);
                       w.u(1, 1);
                       w.ue(3);
                       w.trailing();
                     },
                     [](const Slice& s, const SPS&) { EXPECT_EQ(s.slice_pic_parameter_set_id, 3u); },
                     {{"Slice: slice_pic_parameter_set_id = 3, but PPS with this id not exists", 2}}, true, false},
        slice_case_t{"MissingSps", [](SPS&, PPS& p) { p.pps_seq_parameter_set_id = 7; },
                     [](BitWriter& w) {
                       // Here the PPS is found and the lookup fails one step later, at the SPS id
                       // 7 it refers to.
                       Header(w, 1);
                       w.u(1, 1);
                       w.ue(0);
                       w.trailing();
                     },
                     nullptr, {{"Slice: pps_seq_parameter_set_id = 7, but SPS with this id not exists", 2}}, true,
                     false},
        slice_case_t{"IdrReadsNoPocNorSets",
                     [](SPS& s, PPS&) {
                       // The SPS offers short-term sets, long-term pictures and temporal motion
                       // vectors. An IDR header must use none of it; if the parser read any of
                       // these fields, it would eat into the QP delta and lose the sentinel.
                       s.num_short_term_ref_pic_sets = 2;
                       s.st_ref_pic_set.assign(2, NegativeSet({1}));
                       s.long_term_ref_pics_present_flag = 1;
                       s.sps_temporal_mvp_enabled_flag = 1;
                     },
                     [](BitWriter& w) {
                       Header(w, 19);
                       // Types in the IDR range carry the second flag ahead of the PPS id.
                       w.u(1, 1), w.u(1, 1);  // first slice, no_output_of_prior_pics_flag
                       w.ue(0);
                       w.ue(2);
                       w.se(-3);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.no_output_of_prior_pics_flag, 1);
                       EXPECT_EQ(s.slice_pic_order_cnt_lsb, 0u);
                       EXPECT_EQ(s.slice_qp_delta, -3);
                       EXPECT_TRUE(s.lt_idx_sps.empty());
                     }},
        slice_case_t{"OwnSetMayPredictFromTheLastSpsSet",
                     [](SPS& s, PPS&) {
                       s.num_short_term_ref_pic_sets = 2;
                       // The sets differ in size on purpose: the number of flags read from the
                       // slice shows which of them was used for prediction.
                       s.st_ref_pic_set = {NegativeSet({1}), NegativeSet({1, 1})};
                     },
                     [](BitWriter& w) {
                       IntraStart(w);
                       w.u(1, 0);  // own set
                       w.u(1, 1);  // inter_ref_pic_set_prediction_flag
                       // The slice's own set counts as index 2, after SPS sets 0 and 1, so the
                       // reference is 2 - (1 + 1) = 0. Set 0 has one picture, which makes two flag
                       // entries follow, one per picture plus one. Set 1 would ask for three.
                       w.ue(1);    // delta_idx_minus1: set 0
                       w.u(1, 0), w.ue(0);
                       w.u(1, 1);            // used_by_curr_pic_flag[0]
                       // use_delta_flag follows only a used flag of 0. Entry 0 was used, so its
                       // flag is not written and is expected as 1 below.
                       w.u(1, 0), w.u(1, 0);  // [1] not used, use_delta_flag[1] 0
                       w.se(0);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.st_ref_pic_set.delta_idx_minus1, 1u);
                       EXPECT_EQ(s.st_ref_pic_set.used_by_curr_pic_flag, (std::vector<uint8_t>{1, 0}));
                       EXPECT_EQ(s.st_ref_pic_set.use_delta_flag, (std::vector<uint8_t>{1, 0}));
                     }},
        IndexWidthCase("TwoSetsOneBit", 2, 1), IndexWidthCase("ThreeSetsTwoBits", 3, 2),
        IndexWidthCase("FourSetsTwoBits", 4, 2), IndexWidthCase("FiveSetsThreeBits", 5, 3),
        IndexWidthCase("OneSetNoBits", 1, 0), LongTermWidthCase("OneLongTermSetNoBits", 1, 0),
        LongTermWidthCase("ThreeLongTermSetsTwoBits", 3, 2), LongTermWidthCase("FiveLongTermSetsThreeBits", 5, 3),
        slice_case_t{"ListModificationWithThreePictures",
                     [](SPS& s, PPS& p) {
                       s.num_short_term_ref_pic_sets = 1;
                       // Three used pictures make each list entry ceil(log2(3)) = 2 bits wide. The
                       // modification syntax is present only when there is more than one picture
                       // to choose from.
                       s.st_ref_pic_set = {NegativeSet({1, 1, 1})};
                       p.lists_modification_present_flag = 1;
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(1);  // P
                       w.u(8, 5), w.u(1, 1);          // POC, the SPS's set
                       // The value is the count minus one, so it also fixes how many list entries
                       // follow the modification flag.
                       w.u(1, 1), w.ue(1);            // override: two entries in list 0
                       w.u(1, 1), w.u(2, 2), w.u(2, 1);  // modification of list 0
                       w.ue(0), w.se(1);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS& sps) {
                       EXPECT_EQ(numPicTotalCurr(s, sps), 3u);
                       EXPECT_EQ(s.ref_pic_lists_modification.list_entry_l0, (std::vector<uint32_t>{2, 1}));
                       EXPECT_EQ(s.ref_pic_lists_modification.ref_pic_list_modification_flag_l1, 0);
                       EXPECT_EQ(s.slice_qp_delta, 1);
                     }},
        slice_case_t{"PSliceLeavesTheListOneDefaultAlone",
                     [](SPS& s, PPS& p) {
                       s.num_short_term_ref_pic_sets = 1;
                       s.st_ref_pic_set = {NegativeSet({1})};
                       p.num_ref_idx_l0_default_active_minus1 = 2;
                       // Above the permitted 14, but a P slice has no list 1, so the value is
                       // carried over without being checked. For a B slice the same default fails
                       // the unit, as PpsDefaultOfFifteenReferences shows.
                       p.num_ref_idx_l1_default_active_minus1 = 20;
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(1);  // P
                       w.u(8, 5), w.u(1, 1);
                       w.u(1, 0);            // PPS defaults
                       w.ue(2), w.se(0);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.num_ref_idx_l0_active_minus1, 2u);
                       EXPECT_EQ(s.num_ref_idx_l1_active_minus1, 20u);
                       EXPECT_EQ(s.five_minus_max_num_merge_cand, 2u);
                     }},
        slice_case_t{"OwnSetCountsOverTheSpsSets",
                     [](SPS& s, PPS&) {
                       s.num_short_term_ref_pic_sets = 1;
                       // Four used pictures in the SPS's set against two in the slice's own, so
                       // counting the wrong set would show in the total.
                       s.st_ref_pic_set = {NegativeSet({1, 1, 1, 1})};
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(1);
                       w.u(8, 5), w.u(1, 0);  // own set
                       w.u(1, 0);             // not predicted
                       w.ue(2), w.ue(1);      // two negative, one positive
                       // The first picture lies 1 before the current one and is used; the second a
                       // further 1 + 1 = 2 back, at distance 3, and is unused. With the used
                       // positive picture on the next line the total is 2.
                       w.ue(0), w.u(1, 1), w.ue(1), w.u(1, 0);
                       w.ue(0), w.u(1, 1);
                       w.u(1, 0), w.ue(0), w.se(0);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS& sps) {
                       EXPECT_EQ(s.st_ref_pic_set.delta_poc_s0_minus1, (std::vector<uint32_t>{0, 1}));
                       EXPECT_EQ(numPicTotalCurr(s, sps), 2u);
                     }},
        slice_case_t{"WeightedBipredReadsBothLists",
                     [](SPS& s, PPS& p) {
                       s.num_short_term_ref_pic_sets = 1;
                       s.st_ref_pic_set = {NegativeSet({1})};
                       p.weighted_bipred_flag = 1;
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(0);  // B
                       w.u(8, 5), w.u(1, 1);
                       // The override sets the length of the weight lists that follow: two entries
                       // for list 0 and one for list 1.
                       w.u(1, 1), w.ue(1), w.ue(0);  // two entries in list 0, one in list 1
                       w.u(1, 0);                    // mvd_l1_zero_flag
                       w.ue(6), w.se(-1);            // denominators
                       // The flags of a list come in blocks, all luma flags first and then all
                       // chroma flags. Only after them follow the values, entry by entry.
                       w.u(1, 1), w.u(1, 0);         // luma flags l0
                       w.u(1, 0), w.u(1, 1);         // chroma flags l0
                       w.se(2), w.se(-4);            // entry 0 luma
                       // Weight and offset alternate per component: 1 and -1 for the first, 3 and
                       // -3 for the second. They are stored as weights {1, 3} and offsets {-1,
                       // -3}.
                       w.se(1), w.se(-1), w.se(3), w.se(-3);  // entry 1 chroma
                       w.u(1, 0), w.u(1, 1);         // l1: luma 0, chroma 1
                       w.se(5), w.se(6), w.se(7), w.se(8);
                       w.ue(1), w.se(0);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       const PredWeightTable& t = s.pred_weight_table;
                       EXPECT_EQ(t.luma_log2_weight_denom, 6u);
                       EXPECT_EQ(t.delta_chroma_log2_weight_denom, -1);
                       // Entry 1 has no luma weight, and its place holds 0 so that list positions
                       // keep matching reference indices.
                       EXPECT_EQ(t.delta_luma_weight_l0, (std::vector<int32_t>{2, 0}));
                       EXPECT_EQ(t.luma_offset_l0, (std::vector<int32_t>{-4, 0}));
                       EXPECT_EQ(t.delta_chroma_weight_l0[1], (std::array<int32_t, 2>{1, 3}));
                       EXPECT_EQ(t.delta_chroma_offset_l0[1], (std::array<int32_t, 2>{-1, -3}));
                       EXPECT_EQ(t.chroma_weight_l1_flag, (std::vector<uint8_t>{1}));
                       EXPECT_EQ(t.delta_chroma_weight_l1[0], (std::array<int32_t, 2>{5, 7}));
                       EXPECT_EQ(t.delta_chroma_offset_l1[0], (std::array<int32_t, 2>{6, 8}));
                       EXPECT_EQ(s.five_minus_max_num_merge_cand, 1u);
                     }},
        slice_case_t{"WeightDenominatorNineIsReportedOnly",
                     [](SPS& s, PPS& p) {
                       s.chroma_format_idc = 0;
                       s.num_short_term_ref_pic_sets = 1;
                       s.st_ref_pic_set = {NegativeSet({1})};
                       p.weighted_pred_flag = 1;
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(1);  // P
                       w.u(8, 5), w.u(1, 1), w.u(1, 0);
                       // 9 lies outside the range, but the field's width does not depend on its
                       // value, so the header can still be read to its end. Hence a report without
                       // parseFailed, and the sentinel is expected as usual.
                       w.ue(9), w.u(1, 0);  // monochrome: no chroma denominator, no chroma flags
                       w.ue(0), w.se(2);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.pred_weight_table.luma_log2_weight_denom, 9u);
                       // Although no chroma flag is coded for monochrome, the list still gets one
                       // 0 per reference.
                       EXPECT_EQ(s.pred_weight_table.chroma_weight_l0_flag, (std::vector<uint8_t>{0}));
                       EXPECT_EQ(s.slice_qp_delta, 2);
                     },
                     {{"pred_weight_table.luma_log2_weight_denom = 9, but must be in range (0-7)", 1}}},
        slice_case_t{"PocLongerThan31Bits", [](SPS& s, PPS&) { s.log2_max_pic_order_cnt_lsb_minus4 = 28; },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(2);
                       // 28 + 4 makes a 32-bit POC, a width that is already refused. All 32 bits
                       // are present, so the report does not come from missing data.
                       w.u(32, 0);
                       w.trailing();
                     },
                     nullptr, {{"Slice: slice_pic_order_cnt_lsb size more then 32 bits", 1}}, true, false},
        slice_case_t{"EntryOffsetsOf33Bits", [](SPS&, PPS& p) { p.entropy_coding_sync_enabled_flag = 1; },
                     [](BitWriter& w) {
                       Header(w, 19);
                       w.u(1, 1), w.u(1, 0), w.ue(0), w.ue(2), w.se(0);
                       // Two entry points with offset_len_minus1 = 32, which means 33 bits each
                       // and no longer fits the 32-bit offsets.
                       w.ue(2), w.ue(32);
                       w.u(32, 0);
                       w.trailing();
                     },
                     nullptr, {{"offset_len_minus1 = 32, but must be in range (0-31)", 1}}, true, false},
        slice_case_t{"MoreEntryPointsThanData", [](SPS&, PPS& p) { p.tiles_enabled_flag = 1; },
                     [](BitWriter& w) {
                       Header(w, 19);
                       w.u(1, 1), w.u(1, 0), w.ue(0), w.ue(2), w.se(0);
                       // 1000 offsets of 32 bits would take 4000 bytes, and only three such words
                       // follow. The count is measured against the remaining data before offsets
                       // are stored, so the list stays empty while the count itself is kept.
                       w.ue(1000), w.ue(31);
                       w.u(32, 7), w.u(32, 8), w.u(32, 9);
                       w.trailing();
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.num_entry_point_offsets, 1000u);
                       EXPECT_TRUE(s.entry_point_offset_minus1.empty());
                     },
                     {{"num_entry_point_offsets = 1000, but exceeds available entries 3", 1}}, true, false},
        slice_case_t{"EntryPointsRead", [](SPS&, PPS& p) { p.entropy_coding_sync_enabled_flag = 1; },
                     [](BitWriter& w) {
                       Header(w, 19);
                       w.u(1, 1), w.u(1, 0), w.ue(0), w.ue(2), w.se(0);
                       w.ue(3), w.ue(31);
                       // The widest permitted offset, 32 bits. 0xFFFFFFFF must survive as it is:
                       // the list holds the coded minus-one value, and adding 1 in 32 bits would
                       // turn it into 0.
                       w.u(32, 0xFFFFFFFF), w.u(32, 0x12345678), w.u(32, 0x9ABCDEF0);
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.entry_point_offset_minus1, (std::vector<uint32_t>{0xFFFFFFFF, 0x12345678, 0x9ABCDEF0}));
                     }},
        slice_case_t{"DependentSegmentKeepsDefaults",
                     [](SPS& s, PPS& p) {
                       // These settings would change inferred fields of an independent segment:
                       // SAO, reference counts and deblocking. A dependent segment takes those
                       // from the slice it belongs to, so none of them may show up here.
                       s.sample_adaptive_offset_enabled_flag = 1;
                       p.dependent_slice_segments_enabled_flag = 1;
                       p.num_ref_idx_l0_default_active_minus1 = 3;
                       p.pps_deblocking_filter_disabled_flag = 1;
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 0);   // not the first segment
                       w.ue(0);
                       w.u(1, 1);   // dependent
                       // 19 is the last of the 20 CTBs, in the 5 bits that MakeSps's picture size
                       // calls for.
                       w.u(5, 19);  // address
                       Sentinel(w);
                     },
                     [](const Slice& s, const SPS&) {
                       EXPECT_EQ(s.dependent_slice_segment_flag, 1);
                       EXPECT_EQ(s.slice_segment_address, 19u);
                       // The expectation is a new Slice with the same unit header and only the
                       // coded fields set. Comparing whole slices catches any other field the
                       // parser touched.
                       Slice defaults(s.header);
                       defaults.dependent_slice_segment_flag = 1;
                       defaults.slice_segment_address = 19;
                       defaults.slice_segment_header_extension_length = 1;
                       defaults.slice_segment_header_extension_data_byte = {0xA5};
                       EXPECT_TRUE(s == defaults);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts out of H.265's range fail the unit as a truncated one does.
struct bound_case_t {
  const char* name;
  // No expected reports or checks beside it: each case ends the same way, with nothing left to
  // look at.
  std::function<void(SPS&, PPS&)> setup;
  std::function<void(BitWriter&)> write;
};

class SliceBoundTest : public ::testing::TestWithParam<bound_case_t> {};

// The counterpart to HandBuiltSliceTest: the header makes the parser throw. The slice is then not
// added, and the stored parameter sets are dropped with it, so later slices need new ones before
// they can be read.
TEST_P(SliceBoundTest, OutOfRangeFailsTheUnit) {
  const bound_case_t& c = GetParam();
  kwel::testsupport::InstallLogCapture();
  Parser p;
  auto sps = MakeSps();
  auto pps = MakePps();
  c.setup(*sps, *pps);
  p.spsMap[0] = sps;
  p.ppsMap[0] = pps;
  BitWriter w;
  c.write(w);
  p.processNALUnit(w.bytes().data(), w.bytes().size(), nullptr);
  EXPECT_TRUE(kwel::testsupport::LogContains("Parser::processNALUnit FAILED! Exception: "));
  EXPECT_TRUE(p.slices.empty());
  EXPECT_TRUE(p.spsMap.empty());
  EXPECT_TRUE(p.ppsMap.empty());
}

// Has the signature of a setup function and is passed as one. The SPS offers two long-term
// candidates, so num_long_term_sps may be at most 2.
void LongTermSps(SPS& s, PPS&) {
  s.num_short_term_ref_pic_sets = 1;
  s.st_ref_pic_set = {NegativeSet({1})};
  s.long_term_ref_pics_present_flag = 1;
  s.num_long_term_ref_pics_sps = 2;
  s.lt_ref_pic_poc_lsb_sps = {0, 0};
  s.used_by_curr_pic_lt_sps_flag = {1, 1};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SliceBoundTest,
    ::testing::Values(
        bound_case_t{"MoreSpsLongTermPicsThanTheSpsHolds", LongTermSps,
                     [](BitWriter& w) {
                       IntraStart(w);
                       // One more than the two candidates the SPS has. The zeros after it make
                       // sure the unit does not simply end at the bad count.
                       w.u(1, 1), w.ue(3);
                       w.u(64, 0);
                     }},
        bound_case_t{"MoreThan32LongTermPics", LongTermSps,
                     [](BitWriter& w) {
                       IntraStart(w);
                       // 2 from the SPS and 31 of its own make 33. Each count alone would stay
                       // within 32, so the check has to be on the sum.
                       w.u(1, 1), w.ue(2), w.ue(31);
                       w.u(64, 0);
                     }},
        bound_case_t{"HugeLongTermCount", LongTermSps,
                     [](BitWriter& w) {
                       IntraStart(w);
                       // 0xFFFFFFF0 still fits an unsigned 32-bit field, so it is not cut down to
                       // a small, harmless count on the way in.
                       w.u(1, 1), w.ue(0), w.ue(0xFFFFFFF0ULL);
                     }},
        bound_case_t{"FifteenActiveReferences",
                     [](SPS& s, PPS&) {
                       s.num_short_term_ref_pic_sets = 1;
                       s.st_ref_pic_set = {NegativeSet({1})};
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       w.u(1, 1), w.ue(0), w.ue(1), w.u(8, 5), w.u(1, 1);
                       // The largest permitted value is 14, so 15 is the first one out of range.
                       w.u(1, 1), w.ue(15);
                       w.u(64, 0);
                     }},
        bound_case_t{"PpsDefaultOfFifteenReferences",
                     [](SPS& s, PPS& p) {
                       s.num_short_term_ref_pic_sets = 1;
                       s.st_ref_pic_set = {NegativeSet({1})};
                       p.num_ref_idx_l1_default_active_minus1 = 15;
                     },
                     [](BitWriter& w) {
                       Header(w, 1);
                       // A B slice, so list 1 is in use and the PPS default for it applies once
                       // the override flag on the next line is 0.
                       w.u(1, 1), w.ue(0), w.ue(0), w.u(8, 5), w.u(1, 1);
                       w.u(1, 0);
                       w.u(64, 0);
                     }},
        bound_case_t{"HeaderExtensionOver256Bytes", kNoSetup,
                     [](BitWriter& w) {
                       Header(w, 19);
                       w.u(1, 1), w.u(1, 0), w.ue(0), w.ue(2), w.se(0);
                       w.ue(257);
                       // More bytes than the announced 257, so the length is refused for its size
                       // and not because data runs out.
                       for (int i = 0; i < 300; ++i) w.u(8, 0x11);
                     }},
        bound_case_t{"CtbSizeBeyondAnyShift",
                     [](SPS& s, PPS&) { s.log2_diff_max_min_luma_coding_block_size = 40; },
                     [](BitWriter& w) {
                       Header(w, 1);
                       // Not the first segment, so the parser needs the CTB size to work out the
                       // width of the address. That size would be 2^(3 + 40), beyond a 32-bit
                       // shift.
                       w.u(1, 0), w.ue(0);
                       w.u(64, 0);
                     }},
        bound_case_t{"TruncatedHeader", kNoSetup,
                     [](BitWriter& w) {
                       Header(w, 1);
                       // Ends after 16 + 5 = 21 bits, which leaves at most 3 bits of the last byte
                       // where the POC needs 8.
                       w.u(1, 1), w.ue(0), w.ue(2);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumPicTotalCurrTest, CountsUsedPictures) {
  SPS sps;
  sps.num_long_term_ref_pics_sps = 3;
  sps.used_by_curr_pic_lt_sps_flag = {1, 0, 1};
  // Set 0 has one used picture and set 1 has three, so the totals below tell the two sets apart.
  sps.st_ref_pic_set = {NegativeSet({1, 0}), NegativeSet({1, 1, 1})};
  Slice slice(NALUnitHeader{1, 0, 1});
  slice.short_term_ref_pic_set_sps_flag = 1;
  slice.short_term_ref_pic_set_idx = 1;
  EXPECT_EQ(numPicTotalCurr(slice, sps), 3u);
  // An index outside the list must count as no pictures instead of reading past its end.
  slice.short_term_ref_pic_set_idx = 2;  // past the SPS's list
  EXPECT_EQ(numPicTotalCurr(slice, sps), 0u);
  slice.short_term_ref_pic_set_idx = 0;
  slice.num_long_term_sps = 3;
  slice.num_long_term_pics = 1;
  // Index 3 is past the SPS's three entries (two bits can name it): unused.
  slice.lt_idx_sps = {0, 2, 3, 0};
  // The first three entries come from the SPS, so their own flags are left 0 and must not matter;
  // only the last, coded entry is judged by this list.
  slice.used_by_curr_pic_lt_flag = {0, 0, 0, 1};
  // One short-term picture from set 0, two SPS candidates (0 and 2) and the slice's own long-term
  // picture.
  EXPECT_EQ(numPicTotalCurr(slice, sps), 1u + 2u + 1u);
  // The counts now promise more entries than the lists above contain. The whole total becomes 0,
  // including the short-term picture that set 0 would add.
  slice.num_long_term_pics = 14;  // 17 entries: none counted
  EXPECT_EQ(numPicTotalCurr(slice, sps), 0u);
  // An inter-predicted own set has no s0 and s1 lists and adds nothing.
  slice.num_long_term_sps = 0;
  slice.num_long_term_pics = 0;
  slice.short_term_ref_pic_set_sps_flag = 0;
  slice.st_ref_pic_set.inter_ref_pic_set_prediction_flag = 1;
  // Two used flags that must not be counted: they refer to entries of the predicted set, whose
  // picture lists have not been worked out.
  slice.st_ref_pic_set.used_by_curr_pic_flag = {1, 1};
  EXPECT_EQ(numPicTotalCurr(slice, sps), 0u);
}

// The same first segment three times over must give three slices: the parser neither replaces an
// equal slice nor clears the list when a new picture starts.
TEST(SliceListTest, KeepsGrowingAndTracesItsSteps) {
  kwel::testsupport::InstallLogCapture();
  Parser p;
  // Switches on the step log, whose enter and leave marks for processSliceHeader are looked for at
  // the end. The leave mark also shows that the step was completed.
  p.traceEnabled = 1;
  p.spsMap[0] = MakeSps();
  p.ppsMap[0] = MakePps();
  BitWriter w;
  Header(w, 19);
  w.u(1, 1), w.u(1, 0), w.ue(0), w.ue(2), w.se(0);
  Sentinel(w);
  for (int i = 0; i < 3; ++i) {
    p.processNALUnit(w.bytes().data(), w.bytes().size(), nullptr);
  }
  EXPECT_EQ(p.slices.size(), 3u);
  EXPECT_TRUE(kwel::testsupport::LogContains("#-> Parser::processSliceHeader"));
  EXPECT_TRUE(kwel::testsupport::LogContains("<-# Parser::processSliceHeader"));
}

}  // namespace
}  // namespace HEVC
