// SEI messages of HEVC::Parser: the messages of x265-made streams compared
// field by field with ffmpeg's header trace, and hand-built units for the
// payload classes x265 does not write, the message loop's edges and the
// bounds on values read from payloads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "kwel_media/hevcparser.h"
#include "support/hevctestpeer.h"
#include "support/kwellogcapture.h"
#include "support/testmedia.h"

namespace HEVC {
namespace {

using namespace kwel::media::test;
using Fields = std::map<std::string, std::vector<int64_t>>;

// Expands to a return from the test body, so it has to stand there, ahead of the first file
// access.
#define REQUIRE_MEDIA()                                            \
  if (TestMediaDir().empty()) {                                    \
    GTEST_SKIP() << "KWEL_MEDIA_TESTDATA not set (run via ctest)"; \
  }

// The lookup creates the entry even when the list is empty. A name can therefore be present with
// no values, and the reverse check in SeiTraceTest has to allow for that.
template <typename C>
void AddList(Fields& f, const std::string& name, const C& values) {
  auto& out = f[name];
  for (const auto& v : values) {
    out.push_back(static_cast<int64_t>(v));
  }
}

// Appends and never overwrites, so a field that occurs in several messages of a unit becomes a
// list in message order, just as the trace is grouped.
void Add(Fields& f, const std::string& name, int64_t value) { f[name].push_back(value); }

// What our records hold, under the names of the trace, appended message by
// message.
void AddMessage(Fields& f, const SeiMessage& m) {
  // The trace uses the name ff_byte for the extension bytes of the type and of the size alike, so
  // both counts go under one key.
  for (uint32_t i = 0; i < m.num_payload_type_ff_bytes + m.num_payload_size_ff_bytes; ++i) {
    Add(f, "ff_byte", 255);
  }
  Add(f, "last_payload_type_byte", m.last_payload_type_byte);
  Add(f, "last_payload_size_byte", m.last_payload_size_byte);
  // Null for a payload type without a class. Each cast below then yields null too, and only the
  // type and size bytes are recorded.
  const SeiPayload* payload = m.payload.get();
  // The payload's dynamic type picks the branch. A class without a branch adds no fields, and
  // SeiTraceTest then fails on the first traced name it cannot find.
  if (auto* p = dynamic_cast<const BufferingPeriod*>(payload)) {
    Add(f, "bp_seq_parameter_set_id", p->bp_seq_parameter_set_id);
    Add(f, "irap_cpb_params_present_flag", p->irap_cpb_params_present_flag);
    Add(f, "cpb_delay_offset", p->cpb_delay_offset);
    Add(f, "dpb_delay_offset", p->dpb_delay_offset);
    Add(f, "concatenation_flag", p->concatenation_flag);
    Add(f, "au_cpb_removal_delay_delta_minus1", p->au_cpb_removal_delay_delta_minus1);
    AddList(f, "nal_initial_cpb_removal_delay", p->nal_initial_cpb_removal_delay);
    AddList(f, "nal_initial_cpb_removal_offset", p->nal_initial_cpb_removal_offset);
    AddList(f, "nal_initial_alt_cpb_removal_delay", p->nal_initial_alt_cpb_removal_delay);
    AddList(f, "nal_initial_alt_cpb_removal_offset", p->nal_initial_alt_cpb_removal_offset);
    AddList(f, "vcl_initial_cpb_removal_delay", p->vcl_initial_cpb_removal_delay);
    AddList(f, "vcl_initial_cpb_removal_offset", p->vcl_initial_cpb_removal_offset);
    AddList(f, "vcl_initial_alt_cpb_removal_delay", p->vcl_initial_alt_cpb_removal_delay);
    AddList(f, "vcl_initial_alt_cpb_removal_offset", p->vcl_initial_alt_cpb_removal_offset);
  } else if (auto* p = dynamic_cast<const PicTiming*>(payload)) {
    // Single values are added even if the parser never read them and they still have their
    // defaults. That is why SeiTraceTest does not demand that the trace shows each of them.
    Add(f, "pic_struct", p->pic_struct);
    Add(f, "source_scan_type", p->source_scan_type);
    Add(f, "duplicate_flag", p->duplicate_flag);
    Add(f, "au_cpb_removal_delay_minus1", p->au_cpb_removal_delay_minus1);
    Add(f, "pic_dpb_output_delay", p->pic_dpb_output_delay);
    Add(f, "pic_dpb_output_du_delay", p->pic_dpb_output_du_delay);
    Add(f, "num_decoding_units_minus1", p->num_decoding_units_minus1);
    Add(f, "du_common_cpb_removal_delay_flag", p->du_common_cpb_removal_delay_flag);
    Add(f, "du_common_cpb_removal_delay_increment_minus1", p->du_common_cpb_removal_delay_increment_minus1);
    AddList(f, "num_nalus_in_du_minus1", p->num_nalus_in_du_minus1);
    AddList(f, "du_cpb_removal_delay_increment_minus1", p->du_cpb_removal_delay_increment_minus1);
  } else if (auto* p = dynamic_cast<const UserDataUnregistered*>(payload)) {
    // Below 16 bytes the uuid is not in the stream and the array is only zeros. Adding it would
    // put 16 values into a list field that the trace does not show.
    if (m.payloadSize() >= 16) {
      AddList(f, "uuid_iso_iec_11578", p->uuid_iso_iec_11578);
    }
    AddList(f, "user_data_payload_byte", p->user_data_payload_byte);
  } else if (auto* p = dynamic_cast<const ActiveParameterSets*>(payload)) {
    Add(f, "active_video_parameter_set_id", p->active_video_parameter_set_id);
    Add(f, "self_contained_cvs_flag", p->self_contained_cvs_flag);
    Add(f, "no_parameter_set_update_flag", p->no_parameter_set_update_flag);
    Add(f, "num_sps_ids_minus1", p->num_sps_ids_minus1);
    AddList(f, "active_seq_parameter_set_id", p->active_seq_parameter_set_id);
  } else if (auto* p = dynamic_cast<const DecodedPictureHash*>(payload)) {
    Add(f, "hash_type", p->hash_type);
    // One 16-byte digest per colour component, flattened into a single list: three components give
    // 48 values under one name.
    for (const auto& md5 : p->picture_md5) {
      AddList(f, "picture_md5", md5);
    }
    AddList(f, "picture_crc", p->picture_crc);
    AddList(f, "picture_checksum", p->picture_checksum);
  } else if (auto* p = dynamic_cast<const MasteringDisplayInfo*>(payload)) {
    // Each of the two names receives three values in component order. Interleaving x and y does
    // not matter, as they are kept under separate keys.
    for (size_t c = 0; c < 3; ++c) {
      Add(f, "display_primaries_x", p->display_primaries_x[c]);
      Add(f, "display_primaries_y", p->display_primaries_y[c]);
    }
    Add(f, "white_point_x", p->white_point_x);
    Add(f, "white_point_y", p->white_point_y);
    Add(f, "max_display_mastering_luminance", p->max_display_mastering_luminance);
    Add(f, "min_display_mastering_luminance", p->min_display_mastering_luminance);
  } else if (auto* p = dynamic_cast<const ContentLightLevelInfo*>(payload)) {
    Add(f, "max_content_light_level", p->max_content_light_level);
    Add(f, "max_pic_average_light_level", p->max_pic_average_light_level);
  } else if (auto* p = dynamic_cast<const AlternativeTransferCharacteristics*>(payload)) {
    Add(f, "preferred_transfer_characteristics", p->preferred_transfer_characteristics);
  }
}

// Lists, unlike single values, are never inferred by the trace: what we
// hold of them must be shown.
const std::set<std::string> kListFields = {
    "ff_byte", "nal_initial_cpb_removal_delay", "nal_initial_cpb_removal_offset",
    "nal_initial_alt_cpb_removal_delay", "nal_initial_alt_cpb_removal_offset", "vcl_initial_cpb_removal_delay",
    "vcl_initial_cpb_removal_offset", "vcl_initial_alt_cpb_removal_delay", "vcl_initial_alt_cpb_removal_offset",
    "num_nalus_in_du_minus1", "du_cpb_removal_delay_increment_minus1", "uuid_iso_iec_11578",
    "user_data_payload_byte", "active_seq_parameter_set_id", "picture_md5", "picture_crc", "picture_checksum",
    "last_payload_type_byte", "last_payload_size_byte"};

// Framing bits that our records do not store. They are dropped from the trace before the
// comparison, where every remaining name must be found on our side.
const std::set<std::string> kSyntaxOnly = {"forbidden_zero_bit", "bit_equal_to_one", "bit_equal_to_zero",
                                           "rbsp_stop_one_bit", "rbsp_alignment_zero_bit"};

struct stream_case_t {
  const char* name;
  // Compared for equality at the end, so a type that never turns up fails the test, and so does
  // one not listed here.
  std::set<uint32_t> payloadTypes;
  size_t hashComponents;  // per picture hash, in the list of its type
};

class SeiTraceTest : public ::testing::TestWithParam<stream_case_t> {};

TEST_P(SeiTraceTest, EveryMessageMatchesTheTrace) {
  REQUIRE_MEDIA();
  const stream_case_t& c = GetParam();
  const auto units = SplitAnnexB(ReadFile(TestMediaDir() + "/" + c.name + ".h265"));
  auto traced = ReadTraceUnits(TestMediaDir() + "/" + c.name + ".trace");
  // The trace may list more units than the stream has, never fewer; the subtraction below relies
  // on that.
  ASSERT_GE(traced.size(), units.size());
  // Units are paired from the end. With 40 units in the stream and 43 in the trace, the first 3
  // traced ones go, and index i then means the same unit on both sides.
  traced.erase(traced.begin(), traced.begin() + static_cast<long>(traced.size() - units.size()));  // extradata

  kwel::testsupport::InstallLogCapture();
  Parser p;
  RecordingConsumer consumer;
  p.addConsumer(&consumer);
  std::set<uint32_t> seen;
  size_t hashes = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    // SplitAnnexB hands out bare units, while process looks for start codes, so one is put back.
    // Feeding unit by unit means the parser knows exactly the units up to i when message i is
    // examined.
    std::vector<uint8_t> annexB = {0, 0, 1};
    annexB.insert(annexB.end(), units[i].begin(), units[i].end());
    p.process(annexB.data(), annexB.size(), 0);
    // The type is the six bits after the leading zero bit: 0x4E >> 1 is 39, a prefix SEI. 40 is a
    // suffix SEI.
    const uint32_t type = (units[i][0] >> 1) & 0x3F;
    if (type != 39 && type != 40) {
      continue;
    }
    const std::string where = std::string(c.name) + " unit " + std::to_string(i);
    // A second parse of the same unit, this time to get hold of the records. It comes after
    // process, so it sees the parameter sets and slices that came earlier in the stream, which
    // several payloads need to be read at all.
    const auto sei = ParserTestPeer::ParseSEI(p, units[i]);
    ASSERT_FALSE(sei->messages.empty()) << where;
    Fields ours;
    Add(ours, "nal_unit_type", sei->header.nal_unit_type);
    Add(ours, "nuh_layer_id", sei->header.nuh_layer_id);
    Add(ours, "nuh_temporal_id_plus1", sei->header.nuh_temporal_id_plus1);
    for (const SeiMessage& m : sei->messages) {
      seen.insert(m.payloadType());
      // Every type in the samples has a class, so a null payload here means the parser did not
      // recognise a message it should.
      ASSERT_NE(m.payload, nullptr) << where << " type " << m.payloadType();
      AddMessage(ours, m);
      if (auto* hash = dynamic_cast<const DecodedPictureHash*>(m.payload.get())) {
        ++hashes;
        // A hash fills only the list of its own type, so the sum of the three sizes is the number
        // of components, whichever type the stream uses.
        EXPECT_EQ(hash->picture_md5.size() + hash->picture_crc.size() + hash->picture_checksum.size(),
                  c.hashComponents)
            << where;
      }
    }
    Fields trace;
    for (const auto& [name, value] : traced[i]) {
      // Elements of one list have to land under one key, in the order traced, to be comparable
      // with what AddList collects.
      const std::string base = TraceBaseName(name);
      if (kSyntaxOnly.count(base) == 0) {
        trace[base].push_back(value);
      }
    }
    for (const auto& [name, values] : trace) {
      const auto it = ours.find(name);
      // Fatal, because the next line dereferences the iterator.
      ASSERT_NE(it, ours.end()) << where << ": the trace shows " << name << ", which our records do not hold";
      EXPECT_EQ(it->second, values) << where << ": " << name;
    }
    for (const auto& [name, values] : ours) {
      // The reverse direction covers lists only. Empty ones are skipped, since AddList leaves a
      // key for them as well.
      if (kListFields.count(name) != 0 && !values.empty()) {
        EXPECT_EQ(trace.count(name), 1u) << where << ": " << name << " holds values the trace does not show";
      }
    }
  }
  EXPECT_EQ(seen, c.payloadTypes);
  // Without a lower bound the component check above would pass on a stream with no picture hash at
  // all.
  EXPECT_GE(hashes, 8u);
  // The streamed part is evaluated only when the expectation fails, that is, when there is a first
  // report to show.
  EXPECT_TRUE(consumer.reports.empty()) << consumer.reports.front().first;
  EXPECT_FALSE(kwel::testsupport::LogContains("FAILED"));
  // A failed unit would have emptied the maps, so one set of each kind at the end also shows that
  // no unit failed after they were stored.
  EXPECT_EQ(p.vpsMap.size(), 1u);
  EXPECT_EQ(p.spsMap.size(), 1u);
  EXPECT_EQ(p.ppsMap.size(), 1u);
  EXPECT_GE(p.slices.size(), 8u);
}

// Each name needs both a .h265 and a .trace file in the media directory. The 3 is the component
// count of a picture with two chroma planes.
INSTANTIATE_TEST_SUITE_P(Samples, SeiTraceTest,
                         ::testing::Values(stream_case_t{"h265_sei", {0, 1, 5, 129, 132, 137, 144, 147}, 3},
                                           stream_case_t{"h265_sei10", {5, 132}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hand-built units

struct message_t {
  std::vector<uint8_t> typeBytes;  // as coded, ff_byte values included
  std::vector<uint8_t> payload;    // RBSP bytes; the coded size is their count unless sizeBytes is set
  // Lets the announced size disagree with the payload: {{6}, {0x84}, {200}} claims 200 bytes and
  // supplies one.
  std::vector<uint8_t> sizeBytes = {};
};

// Codes a number the SEI way: a 0xFF for each full 255, then the rest. 316 becomes FF 3D, and 255
// becomes FF 00. The test is >= because a single FF would tell the reader that more bytes follow;
// the last byte is always written, even when it is 0.
void PutSeiNumber(std::vector<uint8_t>& out, uint64_t value) {
  for (; value >= 255; value -= 255) {
    out.push_back(0xFF);
  }
  out.push_back(static_cast<uint8_t>(value));
}

// A prefix SEI unit, emulation prevention applied after the NAL header.
std::vector<uint8_t> BuildSei(const std::vector<message_t>& messages, bool trailing = true) {
  std::vector<uint8_t> rbsp;
  for (const message_t& m : messages) {
    rbsp.insert(rbsp.end(), m.typeBytes.begin(), m.typeBytes.end());
    // An empty sizeBytes means the true size is coded.
    if (m.sizeBytes.empty()) {
      PutSeiNumber(rbsp, m.payload.size());
    } else {
      rbsp.insert(rbsp.end(), m.sizeBytes.begin(), m.sizeBytes.end());
    }
    rbsp.insert(rbsp.end(), m.payload.begin(), m.payload.end());
  }
  if (trailing) {
    // The stop bit followed by seven zero bits, which close the RBSP at a byte boundary.
    rbsp.push_back(0x80);
  }
  std::vector<uint8_t> unit = {0x4E, 0x01};  // type 39, temporal id 1
  int zeros = 0;
  for (const uint8_t b : rbsp) {
    // After two zero bytes, a byte of 3 or less would look like a start code or an escape, so a 03
    // goes in front: 00 00 01 is sent as 00 00 03 01. Type and size bytes are covered as well,
    // since the loop runs over the whole RBSP.
    if (zeros >= 2 && b <= 3) {
      unit.push_back(0x03);
      zeros = 0;
    }
    unit.push_back(b);
    // The count restarts after an inserted 03, so the byte just written may itself be the first
    // zero of a new run: four zeros become 00 00 03 00 00.
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return unit;
}

std::vector<uint8_t> Payload(const std::function<void(BitWriter&)>& write) {
  BitWriter w;
  write(w);
  // Payload sizes count whole bytes, so the last partial byte has to be filled up.
  w.align();
  return w.bytes();
}

// Shows the message loop stayed in step after the message before it.
const message_t kSentinel = {{147}, {0x5A}};

// The message at index must be type 147 with value 0x5A. Had the loop skipped too few or too many
// bytes of the message before it, type or value would be wrong. A fatal assertion in here leaves
// only this helper, not the calling test.
void ExpectSentinel(const SEI& sei, size_t index) {
  ASSERT_GT(sei.messages.size(), index);
  auto* atc = dynamic_cast<const AlternativeTransferCharacteristics*>(sei.messages[index].payload.get());
  ASSERT_NE(atc, nullptr);
  EXPECT_EQ(atc->preferred_transfer_characteristics, 0x5A);
}

// Looks at the first message only. The reference points into the payload held by the SEI, so the
// caller must keep the SEI in a variable. A payload of another class throws, which gtest reports
// as a failure of the test instead of a null dereference.
template <typename T>
const T& PayloadAs(const SEI& sei) {
  const T* p = dynamic_cast<const T*>(sei.messages.at(0).payload.get());
  if (p == nullptr) {
    throw std::runtime_error("payload of another class");
  }
  return *p;
}

// 4:2:0 SPS 0 without VUI and PPS 0.
void PrimeSets(Parser& p) {
  auto sps = std::make_shared<SPS>();
  // 4:2:0 has three components, which sets how many digests a picture hash is expected to carry.
  sps->chroma_format_idc = 1;
  p.spsMap[0] = sps;
  p.ppsMap[0] = std::make_shared<PPS>();
  // The VPS is there as a witness: all three maps are emptied when a unit fails, so tests use
  // their sizes to tell whether a unit failed.
  p.vpsMap[0] = std::make_shared<VPS>();
}

struct payload_case_t {
  const char* name;
  // Written as a single type byte, so it must stay below 255; larger types need the FF form, which
  // message_t can give directly.
  uint32_t type;
  std::function<void(BitWriter&)> write;
  std::function<void(const SEI&)> check;
};

class PayloadClassTest : public ::testing::TestWithParam<payload_case_t> {};

// Each case is written bit by bit, parsed, and followed by the sentinel. A payload class that
// reads too little or too much must not disturb the next message.
TEST_P(PayloadClassTest, ParsedAsWritten) {
  const payload_case_t& c = GetParam();
  kwel::testsupport::InstallLogCapture();
  Parser p;
  PrimeSets(p);
  const auto unit =
      BuildSei({{std::vector<uint8_t>{static_cast<uint8_t>(c.type)}, Payload(c.write)}, kSentinel});
  const auto sei = ParserTestPeer::ParseSEI(p, unit);
  ASSERT_EQ(sei->messages.size(), 2u);
  EXPECT_EQ(sei->messages[0].payloadType(), c.type);
  ASSERT_NE(sei->messages[0].payload, nullptr);
  // Runs after the null check, as the check functions use the payload.
  c.check(*sei);
  ExpectSentinel(*sei, 1);
  // Through the parser's own path the unit leaves the sets alone.
  p.processNALUnit(unit.data(), unit.size(), nullptr);
  // Covers the second parse, done by processNALUnit. That path turns an exception into a log line
  // and cleared sets, so both are looked at.
  EXPECT_FALSE(kwel::testsupport::LogContains("FAILED"));
  EXPECT_EQ(p.spsMap.size(), 1u);
  EXPECT_EQ(p.ppsMap.size(), 1u);
  EXPECT_EQ(p.vpsMap.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, PayloadClassTest,
    ::testing::Values(
        payload_case_t{"Filler", 3, [](BitWriter& w) { w.u(24, 0xFFFFFF); },
                       [](const SEI& s) { EXPECT_NE(dynamic_cast<const FillerPayload*>(s.messages[0].payload.get()), nullptr); }},
        payload_case_t{"RecoveryPoint", 6, [](BitWriter& w) { w.se(-5), w.u(1, 1), w.u(1, 0); },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<RecoveryPoint>(s);
                         EXPECT_EQ(p.recovery_poc_cnt, -5);
                         EXPECT_EQ(p.exact_match_flag, 1);
                         EXPECT_EQ(p.broken_link_flag, 0);
                       }},
        payload_case_t{"SceneInfoWithSecondScene", 9,
                       [](BitWriter& w) { w.u(1, 1), w.u(1, 1), w.ue(7), w.ue(4), w.ue(9); },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<SceneInfo>(s);
                         EXPECT_EQ(p.scene_id, 7u);
                         EXPECT_EQ(p.scene_transition_type, 4u);
                         // The second id is coded only for transition types above 3. This case
                         // uses 4; the next one uses 3 with the same 9 behind it, and there the
                         // field has to stay 0.
                         EXPECT_EQ(p.second_scene_id, 9u);
                       }},
        payload_case_t{"SceneInfoWithoutSecondScene", 9,
                       [](BitWriter& w) { w.u(1, 1), w.u(1, 0), w.ue(7), w.ue(3), w.ue(9); },
                       [](const SEI& s) { EXPECT_EQ(PayloadAs<SceneInfo>(s).second_scene_id, 0u); }},
        payload_case_t{"FullFrameSnapshot", 15, [](BitWriter& w) { w.ue(300); },
                       [](const SEI& s) { EXPECT_EQ(PayloadAs<FullFrameSnapshot>(s).snapshot_id, 300u); }},
        payload_case_t{"RefinementStart", 16, [](BitWriter& w) { w.ue(2), w.ue(11); },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<ProgressiveRefinementSegmentStart>(s).progressive_refinement_id, 2u);
                         EXPECT_EQ(PayloadAs<ProgressiveRefinementSegmentStart>(s).pic_order_cnt_delta, 11u);
                       }},
        payload_case_t{"RefinementEnd", 17, [](BitWriter& w) { w.ue(6); },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<ProgressiveRefinementSegmentEnd>(s).progressive_refinement_id, 6u);
                       }},
        payload_case_t{"ToneMappingModel0", 23,
                       [](BitWriter& w) {
                         // The fields in order are id 1, not cancelled, persistent, coded depth
                         // 10, target depth 8, and model 0, which is followed by a 32-bit minimum
                         // and maximum.
                         w.ue(1), w.u(1, 0), w.u(1, 1), w.u(8, 10), w.u(8, 8), w.ue(0);
                         w.u(32, 0x11223344), w.u(32, 0x55667788);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<ToneMapping>(s);
                         EXPECT_EQ(p.tone_map_persistence_flag, 1);
                         EXPECT_EQ(p.min_value, 0x11223344u);
                         EXPECT_EQ(p.max_value, 0x55667788u);
                       }},
        payload_case_t{"ToneMappingModel1", 23,
                       [](BitWriter& w) {
                         w.ue(1), w.u(1, 0), w.u(1, 0), w.u(8, 10), w.u(8, 8), w.ue(1);
                         w.u(32, 512), w.u(32, 64);
                       },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<ToneMapping>(s).sigmoid_midpoint, 512u);
                         EXPECT_EQ(PayloadAs<ToneMapping>(s).sigmoid_width, 64u);
                       }},
        payload_case_t{"ToneMappingModel2", 23,
                       [](BitWriter& w) {
                         // A target depth of 2 makes the number of intervals 1 << 2 = 4. Each is
                         // stored in whole bytes of the coded depth, so 10 bits take 16.
                         w.ue(1), w.u(1, 0), w.u(1, 0), w.u(8, 10), w.u(8, 2), w.ue(2);
                         w.u(16, 0x0101), w.u(16, 0x0202), w.u(16, 0x0303), w.u(16, 0x0404);
                       },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<ToneMapping>(s).start_of_coded_interval,
                                   (std::vector<uint32_t>{0x0101, 0x0202, 0x0303, 0x0404}));
                       }},
        payload_case_t{"ToneMappingModel3Depths10And8", 23,
                       [](BitWriter& w) {
                         w.ue(1), w.u(1, 0), w.u(1, 0), w.u(8, 10), w.u(8, 8), w.ue(3);
                         // Two pivots follow. The coded side uses 16 bits, for depth 10 rounded up
                         // to bytes, and the target side 8 bits, so a reader using one width for
                         // both would get the second pair wrong.
                         w.u(16, 2);
                         w.u(16, 0x1234), w.u(8, 0x56);
                         w.u(16, 0x789A), w.u(8, 0xBC);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<ToneMapping>(s);
                         EXPECT_EQ(p.num_pivots, 2);
                         EXPECT_EQ(p.coded_pivot_value, (std::vector<uint32_t>{0x1234, 0x789A}));
                         EXPECT_EQ(p.target_pivot_value, (std::vector<uint32_t>{0x56, 0xBC}));
                       }},
        payload_case_t{"ToneMappingModel4", 23,
                       [](BitWriter& w) {
                         w.ue(1), w.u(1, 0), w.u(1, 0), w.u(8, 10), w.u(8, 8), w.ue(4);
                         // 255 is the escape value that says an explicit 32-bit speed follows,
                         // here 1600.
                         w.u(8, 255), w.u(32, 1600);
                         // 7 is not the escape value, so no exposure value is coded and the record
                         // keeps 0. The sign bit comes right after it.
                         w.u(8, 7);
                         w.u(1, 1), w.u(16, 3), w.u(16, 2);
                         w.u(32, 100), w.u(32, 800);
                         w.u(16, 16), w.u(16, 235), w.u(16, 1019);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<ToneMapping>(s);
                         EXPECT_EQ(p.camera_iso_speed_value, 1600u);
                         EXPECT_EQ(p.exposure_index_idc, 7);
                         EXPECT_EQ(p.exposure_index_value, 0u);
                         EXPECT_EQ(p.exposure_compensation_value_denom_idc, 2);
                         EXPECT_EQ(p.extended_range_white_level, 800u);
                         EXPECT_EQ(p.extended_white_level_code_value, 1019);
                       }},
        payload_case_t{"ToneMappingCancelled", 23, [](BitWriter& w) { w.ue(3), w.u(1, 1), w.u(16, 0xFFFF); },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<ToneMapping>(s).tone_map_id, 3u);
                         // The cancel flag ends the message. The sixteen one bits behind it are
                         // there to show up in this field if the parser went on reading.
                         EXPECT_EQ(PayloadAs<ToneMapping>(s).coded_data_bit_depth, 0);
                       }},
        payload_case_t{"FramePackingWithGrid", 45,
                       [](BitWriter& w) {
                         w.ue(1), w.u(1, 0), w.u(7, 3), w.u(1, 0), w.u(6, 1);
                         // Six flags in a row, of which the check looks at both ends: the first is
                         // spatial flipping, 1, and the last is frame 1 self-contained, 0.
                         w.u(6, 0b101010);
                         // The grid is present because the type is not 5 and the quincunx flag
                         // before it is 0.
                         w.u(4, 1), w.u(4, 2), w.u(4, 3), w.u(4, 4);
                         w.u(8, 0x77), w.u(1, 1), w.u(1, 1);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<FramePacking>(s);
                         EXPECT_EQ(p.frame_packing_arrangement_type, 3);
                         EXPECT_EQ(p.spatial_flipping_flag, 1);
                         EXPECT_EQ(p.frame1_self_contained_flag, 0);
                         EXPECT_EQ(p.frame1_grid_position_y, 4);
                         EXPECT_EQ(p.frame_packing_arrangement_reserved_byte, 0x77);
                         EXPECT_EQ(p.upsampled_aspect_ratio_flag, 1);
                       }},
        payload_case_t{"FramePackingType5HasNoGrid", 45,
                       [](BitWriter& w) {
                         // Type 5 carries no grid positions, so the reserved byte follows the
                         // flags at once. If the parser took it for grid data, the 0x66 check
                         // would fail.
                         w.ue(1), w.u(1, 0), w.u(7, 5), w.u(1, 0), w.u(6, 1), w.u(6, 0);
                         w.u(8, 0x66), w.u(1, 0), w.u(1, 1);
                       },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<FramePacking>(s).frame0_grid_position_x, 0);
                         EXPECT_EQ(PayloadAs<FramePacking>(s).frame_packing_arrangement_reserved_byte, 0x66);
                         EXPECT_EQ(PayloadAs<FramePacking>(s).upsampled_aspect_ratio_flag, 1);
                       }},
        payload_case_t{"FramePackingCancelled", 45, [](BitWriter& w) { w.ue(2), w.u(1, 1), w.u(1, 1); },
                       [](const SEI& s) { EXPECT_EQ(PayloadAs<FramePacking>(s).upsampled_aspect_ratio_flag, 1); }},
        payload_case_t{"DisplayOrientation", 47,
                       [](BitWriter& w) { w.u(1, 0), w.u(1, 1), w.u(1, 0), w.u(16, 0x4000), w.u(1, 1); },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<DisplayOrientation>(s);
                         EXPECT_EQ(p.hor_flip, 1);
                         // The unit is 1/65536 of a full turn, so 0x4000 is a quarter turn.
                         EXPECT_EQ(p.anticlockwise_rotation, 0x4000);
                         EXPECT_EQ(p.display_orientation_persistence_flag, 1);
                       }},
        payload_case_t{"SopDescription", 128,
                       [](BitWriter& w) {
                         // The count is coded minus one: 2 stands for three entries.
                         w.ue(0), w.ue(2);
                         w.u(6, 19), w.u(3, 0);             // IDR: no rps index
                         // Every entry after the first ends with a signed picture order
                         // difference, here -2. The rps index 4 comes before it, as the type is
                         // not IDR.
                         w.u(6, 1), w.u(3, 1), w.ue(4), w.se(-2);
                         w.u(6, 0), w.u(3, 2), w.ue(5), w.se(3);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<SOPDescription>(s);
                         EXPECT_EQ(p.sop_vcl_nut, (std::vector<uint8_t>{19, 1, 0}));
                         EXPECT_EQ(p.sop_temporal_id, (std::vector<uint8_t>{0, 1, 2}));
                         // The IDR entry gets a 0 although nothing was coded for it. This keeps
                         // the lists the same length, so one index means one picture in all of
                         // them.
                         EXPECT_EQ(p.sop_short_term_rps_idx, (std::vector<uint32_t>{0, 4, 5}));
                         EXPECT_EQ(p.sop_poc_delta, (std::vector<int32_t>{0, -2, 3}));
                       }},
        payload_case_t{"TemporalLevel0Index", 131, [](BitWriter& w) { w.u(8, 9), w.u(8, 200); },
                       [](const SEI& s) {
                         EXPECT_EQ(PayloadAs<TemporalLevel0Index>(s).temporal_sub_layer_zero_idx, 9);
                         EXPECT_EQ(PayloadAs<TemporalLevel0Index>(s).irap_pic_id, 200);
                       }},
        payload_case_t{"RegionRefreshInfo", 134, [](BitWriter& w) { w.u(1, 1); },
                       [](const SEI& s) { EXPECT_EQ(PayloadAs<RegionRefreshInfo>(s).refreshed_region_flag, 1); }},
        payload_case_t{"TimeCode", 136,
                       [](BitWriter& w) {
                         w.u(2, 3);
                         // full timestamp
                         w.u(1, 1), w.u(1, 0), w.u(5, 4), w.u(1, 1), w.u(1, 0), w.u(1, 1), w.u(9, 24);
                         // A full timestamp holds seconds, minutes and hours without flags of
                         // their own. The 5 that follows in bits is the offset's length, here 8,
                         // and so the offset takes the next 8 bits.
                         w.u(6, 59), w.u(6, 30), w.u(5, 23), w.u(5, 8), w.u(8, 0xAB);
                         // no timestamp
                         w.u(1, 0);
                         // seconds and minutes only, no offset
                         w.u(1, 1), w.u(1, 1), w.u(5, 0), w.u(1, 0), w.u(1, 1), w.u(1, 0), w.u(9, 1);
                         // Here each part has its own flag: seconds 12 and minutes 34 are present,
                         // hours are not. An offset length of 0 means no offset bits follow.
                         w.u(1, 1), w.u(6, 12), w.u(1, 1), w.u(6, 34), w.u(1, 0), w.u(5, 0);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<TimeCode>(s);
                         EXPECT_EQ(p.num_clock_ts, 3);
                         // The lists have one entry per timestamp, including the second one, which
                         // carries no data and shows up as zeros.
                         EXPECT_EQ(p.clock_timestamp_flag, (std::vector<uint8_t>{1, 0, 1}));
                         EXPECT_EQ(p.n_frames, (std::vector<uint16_t>{24, 0, 1}));
                         EXPECT_EQ(p.hours_value, (std::vector<uint8_t>{23, 0, 0}));
                         EXPECT_EQ(p.seconds_value, (std::vector<uint8_t>{59, 0, 12}));
                         EXPECT_EQ(p.minutes_value, (std::vector<uint8_t>{30, 0, 34}));
                         // Zero even for the first timestamp, whose hours value is 23: in a full
                         // timestamp the hours are implied and this flag is not coded.
                         EXPECT_EQ(p.hours_flag, (std::vector<uint8_t>{0, 0, 0}));
                         EXPECT_EQ(p.time_offset_value, (std::vector<uint32_t>{0xAB, 0, 0}));
                       }},
        payload_case_t{"SegmentedRectFramePacking", 138, [](BitWriter& w) { w.u(1, 0), w.u(2, 2), w.u(1, 1); },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<SegmRectFramePacking>(s);
                         EXPECT_EQ(p.segmented_rect_content_interpretation_type, 2);
                         EXPECT_EQ(p.segmented_rect_frame_packing_arrangement_persistence_flag, 1);
                       }},
        payload_case_t{"ChromaResamplingFilterHint", 140,
                       [](BitWriter& w) {
                         w.u(8, 1), w.u(8, 1), w.u(1, 0), w.ue(1);
                         w.ue(1), w.ue(2), w.se(1), w.se(-2), w.se(3);  // one vertical filter of 3 taps
                         // Two horizontal filters of different length: one tap with 4, then two
                         // taps with -5 and 6. Lengths are coded minus one, and each comes
                         // directly before its own coefficients.
                         w.ue(2), w.ue(0), w.se(4), w.ue(1), w.se(-5), w.se(6);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<ChromaResamplingFilterHint>(s);
                         EXPECT_EQ(p.target_format_idc, 1u);
                         EXPECT_EQ(p.ver_filter_coeff, (std::vector<std::vector<int32_t>>{{1, -2, 3}}));
                         EXPECT_EQ(p.num_horizontal_filters, 2u);
                         EXPECT_EQ(p.hor_tap_length_minus1, (std::vector<uint32_t>{0, 1}));
                         EXPECT_EQ(p.hor_filter_coeff, (std::vector<std::vector<int32_t>>{{4}, {-5, 6}}));
                       }},
        payload_case_t{"ChromaResamplingHintWithoutFilters", 140,
                       [](BitWriter& w) { w.u(8, 2), w.u(8, 0), w.u(1, 1), w.ue(5); },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<ChromaResamplingFilterHint>(s);
                         EXPECT_EQ(p.ver_filtering_field_processing_flag, 1);
                         // The target format is coded only if one of the two filter types is 1.
                         // With 2 and 0 the written 5 stays unread.
                         EXPECT_EQ(p.target_format_idc, 0u);
                       }},
        payload_case_t{"KneeFunctionInfo", 141,
                       [](BitWriter& w) {
                         w.ue(0), w.u(1, 0), w.u(1, 1);
                         w.u(32, 1000), w.u(32, 100), w.u(32, 2000), w.u(32, 200);
                         // Two points, coded minus one, as 10-bit pairs of input and output. The
                         // parser splits the pairs into two parallel lists.
                         w.ue(1), w.u(10, 100), w.u(10, 200), w.u(10, 900), w.u(10, 1000);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<KneeFunctionInfo>(s);
                         EXPECT_EQ(p.output_disp_luminance, 200u);
                         EXPECT_EQ(p.input_knee_point, (std::vector<uint16_t>{100, 900}));
                         EXPECT_EQ(p.output_knee_point, (std::vector<uint16_t>{200, 1000}));
                       }},
        payload_case_t{"ColourRemappingInfo", 142,
                       [](BitWriter& w) {
                         w.ue(4), w.u(1, 0), w.u(1, 1), w.u(1, 1);
                         w.u(1, 1), w.u(8, 9), w.u(8, 16), w.u(8, 9);
                         w.u(8, 10), w.u(8, 8);          // input 10 bits, output 8 bits
                         // The count byte 1 means two pairs. Coded values take 16 bits, for 10-bit
                         // input, and target values 8 bits, for 8-bit output.
                         w.u(8, 1), w.u(16, 0x0100), w.u(8, 0x10), w.u(16, 0x03FF), w.u(8, 0xF0);
                         // A count of 0 is not one pair but none: the second and third tables
                         // carry no values and their lists stay empty.
                         w.u(8, 0), w.u(8, 0);
                         w.u(1, 1), w.u(4, 6);
                         // Writes 1, -2, 3, -4 up to 9, row by row. Position [0][1] is therefore
                         // -2 and [2][2] is 9; swapping rows and columns would move the -2.
                         for (int i = 1; i <= 9; ++i) w.se(i % 2 ? i : -i);
                         // Tables after the matrix use the output depth for both sides, so every
                         // value here is 8 bits wide. Only the third table has entries.
                         w.u(8, 0), w.u(8, 0), w.u(8, 1), w.u(8, 0x20), w.u(8, 0x30), w.u(8, 0xE0), w.u(8, 0xD0);
                       },
                       [](const SEI& s) {
                         const auto& p = PayloadAs<ColourRemappingInfo>(s);
                         EXPECT_EQ(p.colour_remap_transfer_function, 16);
                         EXPECT_EQ(p.pre_lut_coded_value[0], (std::vector<uint32_t>{0x0100, 0x03FF}));
                         EXPECT_EQ(p.pre_lut_target_value[0], (std::vector<uint32_t>{0x10, 0xF0}));
                         EXPECT_TRUE(p.pre_lut_coded_value[1].empty());
                         EXPECT_EQ(p.log2_matrix_denom, 6);
                         EXPECT_EQ(p.colour_remap_coeffs[2][2], 9);
                         EXPECT_EQ(p.colour_remap_coeffs[0][1], -2);
                         EXPECT_EQ(p.post_lut_coded_value[2], (std::vector<uint32_t>{0x20, 0xE0}));
                         EXPECT_EQ(p.post_lut_target_value[2], (std::vector<uint32_t>{0x30, 0xD0}));
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the message loop and the lookups of the parameter sets

TEST(SeiEdgeTest, ShortUserDataKeepsAZeroUuid) {
  Parser p;
  const auto sei = ParserTestPeer::ParseSEI(p, BuildSei({{{5}, {0x11, 0x22, 0x33, 0x44}}}));
  ASSERT_EQ(sei->messages.size(), 1u);
  const auto& u = PayloadAs<UserDataUnregistered>(*sei);
  EXPECT_EQ(u.uuid_iso_iec_11578, (std::array<uint8_t, 16>{}));
  // The four bytes are too few for a uuid and are not passed off as user data either.
  EXPECT_TRUE(u.user_data_payload_byte.empty());
}

TEST(SeiEdgeTest, UserDataOverSeveralSizeBytes) {
  Parser p;
  std::vector<uint8_t> data(16 + 300);
  // Byte i holds i + 1 modulo 256, so the uuid ends with 16 and the last of the 316 bytes is 316 -
  // 256 = 60.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  const auto sei = ParserTestPeer::ParseSEI(p, BuildSei({{{5}, data}, kSentinel}));
  ASSERT_EQ(sei->messages.size(), 2u);
  // 316 is coded as FF 3D, that is 255 + 61, hence one extension byte.
  EXPECT_EQ(sei->messages[0].num_payload_size_ff_bytes, 1u);
  EXPECT_EQ(sei->messages[0].payloadSize(), 316u);
  const auto& u = PayloadAs<UserDataUnregistered>(*sei);
  EXPECT_EQ(u.uuid_iso_iec_11578[15], 16);
  ASSERT_EQ(u.user_data_payload_byte.size(), 300u);
  EXPECT_EQ(u.user_data_payload_byte.back(), static_cast<uint8_t>(316));
  ExpectSentinel(*sei, 1);
}

TEST(SeiEdgeTest, TypeWithoutClassIsKeptAndSkipped) {
  Parser p;
  // The type is 255 + 255 + 5 = 515. The parser has no class for it, so its six payload bytes must
  // be stepped over by size alone for the sentinel to be found.
  const auto sei = ParserTestPeer::ParseSEI(p, BuildSei({{{0xFF, 0xFF, 0x05}, {1, 2, 3, 4, 5, 6}}, kSentinel}));
  ASSERT_EQ(sei->messages.size(), 2u);
  EXPECT_EQ(sei->messages[0].payloadType(), 515u);
  EXPECT_EQ(typeid(*clone(*sei)), typeid(NALUnit));  // a copy keeps only the header
  EXPECT_EQ(sei->messages[0].num_payload_type_ff_bytes, 2u);
  EXPECT_EQ(sei->messages[0].last_payload_type_byte, 5);
  EXPECT_EQ(sei->messages[0].payload, nullptr);
  ExpectSentinel(*sei, 1);
  SeiMessage copy = sei->messages[1];
  EXPECT_EQ(copy.payload, sei->messages[1].payload);  // copies share the payload
  copy.reset();
  EXPECT_EQ(copy.payloadType(), 0u);
}

TEST(SeiEdgeTest, PayloadBeyondTheUnitStopsWithoutFailing) {
  kwel::testsupport::InstallLogCapture();
  Parser p;
  PrimeSets(p);
  RecordingConsumer consumer;
  p.addConsumer(&consumer);
  // The second message announces 200 bytes, while only its single payload byte and the trailing
  // byte are left.
  const auto unit = BuildSei({kSentinel, {{6}, {0x84}, {200}}});
  const auto sei = ParserTestPeer::ParseSEI(p, unit);
  ASSERT_EQ(sei->messages.size(), 1u);  // the message before stays
  ExpectSentinel(*sei, 0);
  const std::string text = "SEI: sei message payload size more then nal unit size (payloadSize=200)";
  EXPECT_TRUE(kwel::testsupport::LogContains("<-# Parser::processSEI " + text));
  // Counted before the unit goes through processNALUnit, which parses it once more.
  ASSERT_EQ(consumer.reports.size(), 1u);
  EXPECT_EQ(consumer.reports[0], (std::pair<std::string, int32_t>{text, 1}));
  p.processNALUnit(unit.data(), unit.size(), nullptr);
  // An oversized payload is reported but does not count as a failed unit, so the sets survive.
  // Compare SeiBoundTest, where the maps are cleared.
  EXPECT_FALSE(kwel::testsupport::LogContains("FAILED"));
  EXPECT_EQ(p.spsMap.size(), 1u);
  EXPECT_EQ(p.vpsMap.size(), 1u);
  EXPECT_EQ(p.ppsMap.size(), 1u);
}

TEST(SeiEdgeTest, BufferingPeriodOfAnUnknownSpsReadsOnlyItsId) {
  Parser p;
  PrimeSets(p);
  const auto sei = ParserTestPeer::ParseSEI(
      p, BuildSei({{{0}, Payload([](BitWriter& w) { w.ue(3), w.u(24, 0xFFFFFF); })}, kSentinel}));
  const auto& bp = PayloadAs<BufferingPeriod>(*sei);
  EXPECT_EQ(bp.bp_seq_parameter_set_id, 3u);
  // The id is followed by 24 one bits. If the parser read on without knowing the SPS, this flag
  // and the delta below would not be zero.
  EXPECT_EQ(bp.concatenation_flag, 0);
  EXPECT_EQ(bp.au_cpb_removal_delay_delta_minus1, 0u);
  EXPECT_EQ(p.spsMap.size(), 1u);
  // The lookup must not use operator[] on the map, as that would leave an empty entry for id 3
  // behind.
  EXPECT_EQ(p.spsMap.count(3), 0u);
  ExpectSentinel(*sei, 1);
}

TEST(SeiEdgeTest, BufferingPeriodWithSubPictureHrdReadsAltDelays) {
  Parser p;
  auto sps = std::make_shared<SPS>();
  HrdParameters& hrd = sps->vui.hrd_parameters;
  hrd.nal_hrd_parameters_present_flag = 1;
  hrd.vcl_hrd_parameters_present_flag = 1;
  hrd.sub_pic_hrd_params_present_flag = 1;
  // Lengths are stored minus one: 9 makes each initial delay and offset 10 bits wide, and the 4
  // below makes the delta 5 bits wide.
  hrd.initial_cpb_removal_delay_length_minus1 = 9;
  hrd.au_cpb_removal_delay_length_minus1 = 4;
  // One sub-layer with two CPBs, as the count is also stored minus one.
  hrd.cpb_cnt_minus1 = {1};
  p.spsMap[2] = sps;
  const auto sei = ParserTestPeer::ParseSEI(p, BuildSei({{{0}, Payload([](BitWriter& w) {
                                                            w.ue(2);
                                                            w.u(1, 1), w.u(5, 17);  // no irap flag read
                                                            // Sixteen values are two HRD kinds times two CPBs
                                                            // times four: delay, offset, alternative delay,
                                                            // alternative offset.
                                                            for (int i = 1; i <= 16; ++i) w.u(10, i);
                                                          })},
                                                         kSentinel}));
  const auto& bp = PayloadAs<BufferingPeriod>(*sei);
  EXPECT_EQ(bp.irap_cpb_params_present_flag, 0);
  EXPECT_EQ(bp.concatenation_flag, 1);
  EXPECT_EQ(bp.au_cpb_removal_delay_delta_minus1, 17u);
  // NAL comes first and goes CPB by CPB: 1 to 4 belong to CPB 0 and 5 to 8 to CPB 1, so the delays
  // are 1 and 5. VCL follows in the same way from 9.
  EXPECT_EQ(bp.nal_initial_cpb_removal_delay, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(bp.nal_initial_alt_cpb_removal_offset, (std::vector<uint32_t>{4, 8}));
  EXPECT_EQ(bp.vcl_initial_cpb_removal_offset, (std::vector<uint32_t>{10, 14}));
  EXPECT_EQ(bp.vcl_initial_alt_cpb_removal_offset, (std::vector<uint32_t>{12, 16}));
  ExpectSentinel(*sei, 1);
}

TEST(SeiEdgeTest, PictureHashNeedsTheLastSlice) {
  Parser p;
  PrimeSets(p);
  std::vector<uint8_t> md5s(1 + 48);
  md5s[0] = 0;  // MD5
  // From index 1 on, each byte holds its own index. The first digest thus starts with 1, and the
  // third one ends with 48.
  for (size_t i = 1; i < md5s.size(); ++i) md5s[i] = static_cast<uint8_t>(i);
  const auto unit = BuildSei({{{132}, md5s}, kSentinel});
  const auto before = ParserTestPeer::ParseSEI(p, unit);
  const auto& none = PayloadAs<DecodedPictureHash>(*before);
  EXPECT_EQ(none.hash_type, 0);
  // The sets are present, but without a slice the parser does not know which of them applies, and
  // so not how many components to read. It keeps the type and leaves the digests out; the sentinel
  // shows that the message was still skipped in full.
  EXPECT_TRUE(none.picture_md5.empty());
  ExpectSentinel(*before, 1);

  // The way to the chroma format leads from the last slice over its PPS to the SPS, and all primed
  // sets sit under id 0.
  p.slices.push_back(std::make_shared<Slice>(NALUnitHeader{1, 0, 1}));
  const auto after = ParserTestPeer::ParseSEI(p, unit);
  const auto& hash = PayloadAs<DecodedPictureHash>(*after);
  ASSERT_EQ(hash.picture_md5.size(), 3u);
  EXPECT_EQ(hash.picture_md5[0][0], 1);
  EXPECT_EQ(hash.picture_md5[2][15], 48);
  ExpectSentinel(*after, 1);

  // Monochrome: one component; CRC.
  p.spsMap[0]->chroma_format_idc = 0;
  const auto crc = ParserTestPeer::ParseSEI(p, BuildSei({{{132}, {1, 0xBE, 0xEF}}, kSentinel}));
  // Hash type 1 has 16 bits per component, high byte first, and monochrome leaves just one
  // component.
  EXPECT_EQ(PayloadAs<DecodedPictureHash>(*crc).picture_crc, (std::vector<uint16_t>{0xBEEF}));
}

TEST(SeiEdgeTest, PictureTimingUsesTheSmallestSpsId) {
  Parser p;
  auto sps0 = std::make_shared<SPS>();
  sps0->vui.frame_field_info_present_flag = 1;
  auto sps5 = std::make_shared<SPS>();
  sps5->vui.hrd_parameters.nal_hrd_parameters_present_flag = 1;
  // Id 5 goes in before id 0, so the result cannot come from the order of insertion.
  p.spsMap[5] = sps5;
  p.spsMap[0] = sps0;
  const auto sei = ParserTestPeer::ParseSEI(
      p, BuildSei({{{1}, Payload([](BitWriter& w) { w.u(4, 9), w.u(2, 2), w.u(1, 1), w.u(24, 0xFFFFFF); })},
                   kSentinel}));
  const auto& pt = PayloadAs<PicTiming>(*sei);
  EXPECT_EQ(pt.pic_struct, 9);
  EXPECT_EQ(pt.source_scan_type, 2);
  EXPECT_EQ(pt.duplicate_flag, 1);
  // With SPS 5, which has an HRD, the 24 one bits after the flags would have been read as this
  // delay.
  EXPECT_EQ(pt.au_cpb_removal_delay_minus1, 0u);  // SPS 0 has no HRD
  ExpectSentinel(*sei, 1);
}

TEST(SeiEdgeTest, PictureTimingWithDecodingUnits) {
  Parser p;
  auto sps = std::make_shared<SPS>();
  HrdParameters& hrd = sps->vui.hrd_parameters;
  // Only the VCL flag is set: either kind of HRD is enough for the delays to be coded.
  hrd.vcl_hrd_parameters_present_flag = 1;
  hrd.sub_pic_hrd_params_present_flag = 1;
  hrd.sub_pic_cpb_params_in_pic_timing_sei_flag = 1;
  // The four lengths are stored minus one, which gives fields of 8, 4, 6 and 3 bits; the payload
  // below is written with these widths.
  hrd.au_cpb_removal_delay_length_minus1 = 7;
  hrd.dpb_output_delay_length_minus1 = 3;
  hrd.dpb_output_delay_du_length_minus1 = 5;
  hrd.du_cpb_removal_delay_increment_length_minus1 = 2;
  p.spsMap[1] = sps;
  const auto sei = ParserTestPeer::ParseSEI(p, BuildSei({{{1}, Payload([](BitWriter& w) {
                                                            w.u(8, 200), w.u(4, 9), w.u(6, 33);
                                                            // Three decoding units, coded minus one. The 0 after
                                                            // it says there is no common delay, so increments
                                                            // follow for each unit.
                                                            w.ue(2), w.u(1, 0);
                                                            // Pairs of NAL unit count and increment. The last
                                                            // unit has a count only, which is why five numbers
                                                            // make lists of three and two.
                                                            w.ue(4), w.u(3, 5), w.ue(6), w.u(3, 7), w.ue(8);
                                                          })},
                                                         kSentinel}));
  const auto& pt = PayloadAs<PicTiming>(*sei);
  EXPECT_EQ(pt.au_cpb_removal_delay_minus1, 200u);
  EXPECT_EQ(pt.pic_dpb_output_delay, 9u);
  EXPECT_EQ(pt.pic_dpb_output_du_delay, 33u);
  EXPECT_EQ(pt.num_nalus_in_du_minus1, (std::vector<uint32_t>{4, 6, 8}));
  EXPECT_EQ(pt.du_cpb_removal_delay_increment_minus1, (std::vector<uint32_t>{5, 7}));
  ExpectSentinel(*sei, 1);
}

TEST(SeiEdgeTest, MoreDecodingUnitsThanDataFailsTheUnit) {
  kwel::testsupport::InstallLogCapture();
  Parser p;
  auto sps = std::make_shared<SPS>();
  sps->vui.hrd_parameters.nal_hrd_parameters_present_flag = 1;
  sps->vui.hrd_parameters.sub_pic_hrd_params_present_flag = 1;
  sps->vui.hrd_parameters.sub_pic_cpb_params_in_pic_timing_sei_flag = 1;
  p.spsMap[0] = sps;
  const auto unit = BuildSei({{{1}, Payload([](BitWriter& w) {
                                 w.u(24, 0), w.u(24, 0), w.u(1, 1);
                                 // Nearly 2^32 decoding units are announced with hardly any data
                                 // behind them. The parse has to end with the reader's exception,
                                 // not with memory set aside for that many entries.
                                 w.ue(0xFFFFFFF0ULL), w.u(1, 1), w.u(1, 1);
                               })}});
  p.processNALUnit(unit.data(), unit.size(), nullptr);
  EXPECT_TRUE(kwel::testsupport::LogContains("Parser::processNALUnit FAILED! Exception: BitstreamReader: not enough data"));
  EXPECT_TRUE(p.spsMap.empty());
}

TEST(SeiEdgeTest, TrailingByteEndsTheLoop) {
  Parser p;
  // The trailing byte 0x80 equals 128, itself a valid payload type, so the loop must recognise it
  // as the end and not start a third message from it.
  const auto one = ParserTestPeer::ParseSEI(p, BuildSei({kSentinel}));
  EXPECT_EQ(one->messages.size(), 1u);
  // Without the trailing byte the loop ends just as well at the end of the data.
  const auto bare = ParserTestPeer::ParseSEI(p, BuildSei({kSentinel, kSentinel}, false));
  EXPECT_EQ(bare->messages.size(), 2u);
}

TEST(SeiEdgeTest, TracesItsSteps) {
  kwel::testsupport::InstallLogCapture();
  Parser p;
  // The entry and exit lines looked for below are written in trace mode, which is switched on for
  // each parser.
  p.traceEnabled = 1;
  const auto unit = BuildSei({kSentinel});
  p.processNALUnit(unit.data(), unit.size(), nullptr);
  EXPECT_TRUE(kwel::testsupport::LogContains("#-> Parser::processSEI"));
  EXPECT_TRUE(kwel::testsupport::LogContains("#-> Parser::processAlternativeTransferCharacteristics"));
  EXPECT_TRUE(kwel::testsupport::LogContains("<-# Parser::processSEI"));
}

// Values no list or field can hold fail the unit, as a truncated unit does.
struct bound_case_t {
  const char* name;
  // The whole unit with its two header bytes, since it goes to the parser as it stands.
  std::vector<uint8_t> unit;
};

class SeiBoundTest : public ::testing::TestWithParam<bound_case_t> {};

TEST_P(SeiBoundTest, FailsTheUnit) {
  kwel::testsupport::InstallLogCapture();
  Parser p;
  PrimeSets(p);
  const auto& unit = GetParam().unit;
  p.processNALUnit(unit.data(), unit.size(), nullptr);
  // Only the common prefix is compared, as the cases fail for different reasons and with different
  // texts.
  EXPECT_TRUE(kwel::testsupport::LogContains("Parser::processNALUnit FAILED! Exception: "));
  // PrimeSets filled the three maps, so finding them empty proves the reset.
  EXPECT_TRUE(p.spsMap.empty());
  EXPECT_TRUE(p.ppsMap.empty());
  EXPECT_TRUE(p.vpsMap.empty());
}

// The 64 extra bytes count towards the payload size. The value under test is thus read with data
// still behind it and is not simply the last thing in the unit.
std::vector<uint8_t> Padded(uint32_t type, const std::function<void(BitWriter&)>& write) {
  auto payload = Payload(write);
  payload.resize(payload.size() + 64, 0x55);
  return BuildSei({{{static_cast<uint8_t>(type)}, payload}});
}

// Most cases sit just past a limit: a target depth of 17 would mean 1 << 17 = 131072 intervals, a
// coded depth of 33 rounds up to 40 bits, and counts coded minus one turn 16 into 17 ids and 1024
// into 1025 entries. The last two units simply end too early, in the payload and in the size
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeiBoundTest,
    ::testing::Values(
        bound_case_t{"TargetBitDepth17",
                     Padded(23, [](BitWriter& w) { w.ue(0), w.u(1, 0), w.u(1, 0), w.u(8, 8), w.u(8, 17), w.ue(2); })},
        bound_case_t{"CodedPivotsWiderThan32Bits",
                     Padded(23, [](BitWriter& w) { w.ue(0), w.u(1, 0), w.u(1, 0), w.u(8, 33), w.u(8, 8), w.ue(3); })},
        bound_case_t{"ColourRemapLutWiderThan32Bits", Padded(142,
                                                             [](BitWriter& w) {
                                                               w.ue(0), w.u(1, 0), w.u(1, 0), w.u(1, 0);
                                                               // An input depth of 40 does not fit the 32-bit
                                                               // entries of the table. The count byte 1 matters,
                                                               // because with 0 no value of that width would be
                                                               // read.
                                                               w.u(8, 40), w.u(8, 8), w.u(8, 1);
                                                             })},
        bound_case_t{"SeventeenActiveSpsIds",
                     Padded(129, [](BitWriter& w) { w.u(4, 0), w.u(1, 0), w.u(1, 0), w.ue(16); })},
        bound_case_t{"SopOf1025Entries", Padded(128, [](BitWriter& w) { w.ue(0), w.ue(1024); })},
        bound_case_t{"ThousandKneePoints", Padded(141,
                                                  [](BitWriter& w) {
                                                    w.ue(0), w.u(1, 0), w.u(1, 0);
                                                    // 999 is coded minus one and stands for 1000 points,
                                                    // one more than the standard allows.
                                                    w.u(32, 1), w.u(32, 1), w.u(32, 1), w.u(32, 1), w.ue(999);
                                                  })},
        bound_case_t{"MoreChromaFiltersThanData",
                     Padded(140, [](BitWriter& w) { w.u(8, 1), w.u(8, 0), w.u(1, 0), w.ue(0), w.ue(100000); })},
        bound_case_t{"LongerFilterThanData", Padded(140,
                                                    [](BitWriter& w) {
                                                      w.u(8, 0), w.u(8, 1), w.u(1, 0), w.ue(0), w.ue(1);
                                                      // Coded minus one, this asks for 16777216
                                                      // coefficients in a single filter, far more than the
                                                      // padding can supply.
                                                      w.ue(0xFFFFFF);
                                                    })},
        bound_case_t{"TruncatedPayload", BuildSei({{{137}, {1, 2, 3}}}, false)},
        bound_case_t{"TruncatedSizeBytes", {0x4E, 0x01, 0x05, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace HEVC
