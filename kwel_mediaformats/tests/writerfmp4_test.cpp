/*
 * Checks the fragmented MP4 writer byte by byte: box layout, track ids, sample tables, fragment
 * boundaries, timing and refusals. Each test builds a writer over a RecordingObserver, feeds it
 * samples made of fill bytes, and parses what the observer collected with the Boxes, Find and
 * Fragments helpers. The initialisation segment appears once samples are written, so even the pure
 * header tests must write a frame first. The fixture fixes the clock before a writer is created
 * and provides the observer and log capture that the checks share. Parameterised suites cover the
 * track layouts, the per-sample fields and a table of edge cases.
 */
#include "kwel_mediaformats/writerfmp4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_media/codecinfo.h"
#include "support/fmp4walk.h"
#include "support/kwellogcapture.h"
#include "support/mediastreams.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using namespace kwel::media;
using testing::box_t;
using testing::Boxes;
using testing::Bytes;
using testing::Find;
using testing::fragment_t;
using testing::Fragments;
using testing::sample_t;
using testing::traf_t;
using testing::U16;
using testing::U32;
using testing::U64;

// 2026-01-01T00:00:00Z: the creation time of every writer in these tests.
constexpr int64_t kFixedSeconds = 1767225600;

// Collects the hex digits first and pairs them afterwards, so spaces may stand anywhere, even
// inside a byte. A last digit without a partner is dropped, because the loop needs i + 1 to be a
// valid index.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Records every observer call; the stream-mode bytes concatenated.
class RecordingObserver : public WriterFMP4::Observer {
 public:
  // One recorded callback. Fields that a callback has no use for stay at zero or empty, so value
  // holds milliseconds for the fragment calls and an offset for init.
  struct call_t {
    std::string name;
    uint8_t kind = 0;
    Bytes data;
    int64_t value = 0;
  };

  bool OnProgressiveStart() override { return Record({"start", 0, {}, 0}); }
  bool OnInitSegmentDone(uint64_t offset, uint64_t reserved) override {
    initDone = {offset, reserved};
    return Record({"init", 0, {}, static_cast<int64_t>(offset)});
  }
  bool OnFragmentStart(int64_t ms) override { return Record({"fstart", 0, {}, ms}); }
  bool OnFragmentEnd(int64_t ms) override { return Record({"fend", 0, {}, ms}); }
  // Chunk calls go to the call list alone and add nothing to stream. Null data is recorded as an
  // empty buffer, since building a range from a null pointer and a nonzero size would be invalid.
  bool OnChunk(uint8_t kind, const uint8_t* data, uint64_t size) override {
    return Record({"chunk", kind, data != nullptr ? Bytes(data, data + size) : Bytes(), 0});
  }
  // A refused call is still recorded, but without its bytes, so stream holds accepted output
  // alone. The test before the push, size >= refuseFrom, agrees with the one Record makes after
  // it. Data of kind 1 also replaces init, which is how tests get the initialisation segment by
  // itself.
  bool OnProgressiveData(uint8_t kind, const uint8_t* data, uint64_t size) override {
    if (refuseFrom >= 0 && static_cast<int>(calls.size()) >= refuseFrom) return Record({"data", kind, {}, 0});
    stream.insert(stream.end(), data, data + size);
    if (kind == 1) init.assign(data, data + size);
    return Record({"data", kind, Bytes(data, data + size), 0});
  }

  // The size is compared after the push, so call number n, counted from zero, sees n + 1. With
  // refuseFrom = 1, call 0 gives 1 <= 1 and is accepted, and call 1 gives 2 <= 1 and is refused. A
  // negative refuseFrom accepts everything.
  bool Record(call_t call) {
    calls.push_back(std::move(call));
    return refuseFrom < 0 || static_cast<int>(calls.size()) <= refuseFrom;
  }
  // Keeps call order, so a comparison with a list checks both the number of such callbacks and
  // their sequence.
  std::vector<int64_t> Values(const std::string& name) const {
    std::vector<int64_t> v;
    for (const auto& c : calls)
      if (c.name == name) v.push_back(c.value);
    return v;
  }

  Bytes stream;
  Bytes init;
  // Starts at all ones, so a test that expects real offsets fails if the callback never came.
  std::pair<uint64_t, uint64_t> initDone{~0ull, ~0ull};
  std::vector<call_t> calls;
  int refuseFrom = -1;  // calls from this index on answer false
};

const Bytes kAvcC = Hex("01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 04 68 ee 3c b0");
const Bytes kAsc = {0x11, 0x90};

// The track keeps a pointer into config rather than a copy, so config must outlive the track and
// must not be a temporary. The default argument is a namespace constant and meets this.
track_info_t VideoTrack(codec_type_t codec = CODEC_VIDEO_H264, const Bytes& config = kAvcC) {
  track_info_t t;
  t.codec_bytes = config.data();
  t.codec_bytes_size = config.size();
  // 3600 ticks at 90000 per second are 40 ms, the default duration that many expected end times
  // below are built from.
  t.sample_duration = 3600;
  t.timescale = 90000;
  t.width = 320;
  t.height = 240;
  t.sample_durations = 1;
  t.codec_string = "avc1.64001f";
  t.codec = codec;
  return t;
}

// One frame is 1024 ticks at 48000 per second, about 21.3 ms, so audio and video times never share
// a clock in these tests.
track_info_t AudioTrack() {
  track_info_t t;
  t.codec_bytes = kAsc.data();
  t.codec_bytes_size = kAsc.size();
  t.sample_duration = 1024;
  t.timescale = 48000;
  t.sample_durations = 1;
  t.codec_string = "mp4a.40.2";
  t.codec = CODEC_AUDIO_AAC;
  return t;
}

// The rate defaults to the video clock, so audio callers must pass 48000 themselves. The
// composition offset counts in the same ticks as dts.
dts_cts_t Ts(int64_t dts, uint32_t rate = 90000, uint32_t cts = 0) { return dts_cts_t{{dts, rate}, cts}; }

class WriterFMP4Test : public ::testing::Test {
 protected:
  // The time is given in nanoseconds and must be set before any writer is created, because the
  // creation time ends up in the movie header that the layout test compares exactly.
  void SetUp() override {
    SetTime(kFixedSeconds * 1000000000LL, true);
    kwel::testsupport::InstallLogCapture();
  }
  void TearDown() override { SetTime(0, false); }

  // The default fragment duration is 1/1000 s. Samples 40 ms apart therefore land in separate
  // fragments unless a test asks for a longer duration or for key frame fragmentation.
  std::unique_ptr<WriterFMP4> Make(const track_info_t* audio, const track_info_t* video, bool chunked = false,
                                   stream_timestamp_t duration = {1, 1000}, bool keyFrameMode = false,
                                   bool clockSync = false) {
    // Starts at a nonzero value, so the check below also proves that Create stores 0 on success
    // instead of leaving the variable alone.
    int32_t error = 1;
    auto writer = WriterFMP4::Create("test", audio, video, chunked, &duration, keyFrameMode, clockSync, &observer,
                                     &error);
    EXPECT_EQ(error, 0);
    return writer;
  }

  // Belongs to the fixture and so outlives the writers that test bodies hold as locals and that
  // call into it.
  RecordingObserver observer;
};

// --- Boxes --------------------------------------------------------------

TEST_F(WriterFMP4Test, FtypIsTheDashBrandList) {
  const track_info_t video = VideoTrack();
  auto writer = Make(nullptr, &video);
  const Bytes frame(100, 0x11);
  const dts_cts_t ts = Ts(0);
  // One sample is enough to make the writer put out its initialisation segment.
  ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true), 0);
  // Must stop the test if it fails, because the next check builds iterators 32 bytes into the
  // buffer. The count is 8 bytes of box header, 4 of major brand, 4 of version and four compatible
  // brands of 4 bytes.
  ASSERT_GE(observer.init.size(), 32u);
  EXPECT_EQ(Bytes(observer.init.begin(), observer.init.begin() + 32),
            Hex("00000020 66747970 64617368 00000000 69736f36 68766331 61766331 6d703431"));
}

TEST_F(WriterFMP4Test, VideoOnlyInitSegmentLayout) {
  const track_info_t video = VideoTrack();
  auto writer = Make(nullptr, &video);
  const Bytes frame(100, 0x11);
  const dts_cts_t ts = Ts(0);
  ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true), 0);
  const Bytes& b = observer.init;
  const auto boxes = Boxes(b);

  // The whole path list is compared, so a missing, extra or reordered box fails. Note that mvex
  // comes before trak here.
  std::vector<std::string> paths;
  for (const auto& box : boxes) paths.push_back(box.path);
  const std::vector<std::string> expected = {
      "ftyp", "moov", "moov/mvhd", "moov/mvex", "moov/mvex/trex", "moov/trak", "moov/trak/tkhd", "moov/trak/edts",
      "moov/trak/edts/elst", "moov/trak/mdia", "moov/trak/mdia/mdhd", "moov/trak/mdia/hdlr", "moov/trak/mdia/minf",
      "moov/trak/mdia/minf/vmhd", "moov/trak/mdia/minf/dinf", "moov/trak/mdia/minf/dinf/dref",
      "moov/trak/mdia/minf/dinf/dref/url ", "moov/trak/mdia/minf/stbl", "moov/trak/mdia/minf/stbl/stsd",
      "moov/trak/mdia/minf/stbl/stsd/avc1", "moov/trak/mdia/minf/stbl/stsd/avc1/avcC", "moov/trak/mdia/minf/stbl/stts",
      "moov/trak/mdia/minf/stbl/stsc", "moov/trak/mdia/minf/stbl/stsz", "moov/trak/mdia/minf/stbl/stco"};
  EXPECT_EQ(paths, expected);
  // Ends the test when the layout differs, since the lines below index boxes and dereference Find
  // results without a null check.
  ASSERT_EQ(boxes.size(), expected.size());
  EXPECT_EQ(boxes[1].offset + boxes[1].size, b.size());

  // Looked up by type; types without an entry are skipped. The avc1 size is an 8-byte header plus
  // 78 bytes of fixed fields, then the nested avcC box with its own header: with the 19
  // configuration bytes, avcC is 27 and avc1 is 113.
  const std::map<std::string, size_t> sizes = {{"mvhd", 108}, {"trex", 32}, {"tkhd", 92}, {"elst", 28},
                                               {"mdhd", 32},  {"hdlr", 45}, {"vmhd", 20}, {"url ", 12},
                                               {"stts", 16},  {"stsc", 16}, {"stco", 16}, {"stsz", 20},
                                               {"avcC", 8 + kAvcC.size()},  {"avc1", 86 + 8 + kAvcC.size()}};
  for (const auto& box : boxes) {
    const auto size = sizes.find(box.type);
    if (size != sizes.end()) {
      EXPECT_EQ(box.size, size->second) << box.type;
    }
  }
  // MP4 counts seconds from 1904, which is 2082844800 seconds before the Unix epoch. The sum,
  // 3850070400, fits an unsigned 32-bit field but not a signed one.
  const uint32_t mp4Time = static_cast<uint32_t>(kFixedSeconds + 2082844800LL);
  const box_t& mvhd = *Find(boxes, "moov/mvhd");
  EXPECT_EQ(U32(b, mvhd.offset + 12), mp4Time);
  EXPECT_EQ(U32(b, mvhd.offset + 16), mp4Time);
  EXPECT_EQ(U32(b, mvhd.offset + 20), 1000u);
  EXPECT_EQ(U32(b, mvhd.offset + 104), 2u);  // next_track_ID
  // The duration field the observer is told about, and still zero.
  EXPECT_EQ(observer.initDone, (std::pair<uint64_t, uint64_t>{64, 0}));
  EXPECT_EQ(U32(b, 64), 0u);
  // Ties the reported offset to the box: ftyp takes 32 bytes and the moov header 8, so mvhd starts
  // at 40, and its duration lies 24 bytes in, at 64.
  EXPECT_EQ(mvhd.offset + 24, 64u);

  // After track id and description index come the defaults: duration 0xe10, which is the track's
  // 3600, size 0, and flags that mark a sample as not being a sync sample.
  const box_t& trex = *Find(boxes, "moov/mvex/trex");
  EXPECT_EQ(Bytes(b.begin() + trex.offset + 12, b.begin() + trex.offset + 32),
            Hex("00000001 00000001 00000e10 00000000 00010000"));
  const box_t& tkhd = *Find(boxes, "moov/trak/tkhd");
  // The word at offset 8 holds version and flags; 7 sets enabled, in movie and in preview
  // together.
  EXPECT_EQ(U32(b, tkhd.offset + 8), 7u);
  EXPECT_EQ(U32(b, tkhd.offset + 20), 1u);        // track_ID
  EXPECT_EQ(U16(b, tkhd.offset + 44), 0u);        // volume of video
  // Width and height are 16.16 fixed point, hence the shift by 16.
  EXPECT_EQ(U32(b, tkhd.offset + 84), 320u << 16);
  EXPECT_EQ(U32(b, tkhd.offset + 88), 240u << 16);
  // One entry with duration 0, media time 0 and rate 1.0, so the edit list shifts nothing.
  const box_t& elst = *Find(boxes, "moov/trak/edts/elst");
  EXPECT_EQ(Bytes(b.begin() + elst.offset + 12, b.begin() + elst.offset + 28),
            Hex("00000001 00000000 00000000 0001 0000"));
  const box_t& mdhd = *Find(boxes, "moov/trak/mdia/mdhd");
  EXPECT_EQ(U32(b, mdhd.offset + 20), 90000u);
  // The language code packs three letters of five bits, each less 0x60. For und that is 21, 14 and
  // 4: 21 * 1024 + 14 * 32 + 4 = 21956 = 0x55C4.
  EXPECT_EQ(U16(b, mdhd.offset + 28), 0x55C4u);
  const box_t& hdlr = *Find(boxes, "moov/trak/mdia/hdlr");
  EXPECT_EQ(std::string(b.begin() + hdlr.offset + 16, b.begin() + hdlr.offset + 20), "vide");
  // The handler name fills the rest of the 45-byte box: 13 bytes, with the terminating zero
  // included.
  EXPECT_EQ(Bytes(b.begin() + hdlr.offset + 32, b.begin() + hdlr.offset + 45),
            Bytes({'V', 'i', 'd', 'e', 'o', 'H', 'a', 'n', 'd', 'l', 'e', 'r', 0}));
  EXPECT_EQ(U32(b, Find(boxes, "moov/trak/mdia/minf/vmhd")->offset + 8), 1u);
  EXPECT_EQ(U32(b, Find(boxes, "moov/trak/mdia/minf/dinf/dref/url ")->offset + 8), 1u);

  const box_t& avc1 = *Find(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1");
  // Takes the 78 fixed bytes between the box header and the nested configuration box, so they can
  // be compared as one block.
  const Bytes entry(b.begin() + avc1.offset + 8, b.begin() + avc1.offset + 86);
  Bytes compressor(32, 0);
  const std::string name = "Quorvane Vexaron ";
  // The compressor name is a 32-byte field whose first byte is the length. 0x11 is 17, which
  // counts the trailing space of the name; the rest stays zero.
  compressor[0] = 0x11;
  std::memcpy(compressor.data() + 1, name.data(), name.size());
  // The sizes appear as plain 16-bit numbers here, 0x0140 = 320 and 0x00f0 = 240, unlike the
  // fixed-point ones in tkhd. 0x00480000 is 72 dpi in 16.16.
  Bytes expectedEntry = Hex("000000000000 0001 0000 0000 000000000000000000000000 0140 00f0 00480000 00480000 "
                            "00000000 0001");
  expectedEntry.insert(expectedEntry.end(), compressor.begin(), compressor.end());
  const Bytes tail = Hex("0018 ffff");
  expectedEntry.insert(expectedEntry.end(), tail.begin(), tail.end());
  EXPECT_EQ(entry, expectedEntry);
  const box_t& avcC = *Find(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  EXPECT_EQ(Bytes(b.begin() + avcC.offset + 8, b.begin() + avcC.offset + avcC.size), kAvcC);
}

// Expected track numbering for one choice of tracks. Ids run from 1 without gaps, so nextTrackId
// is the number of tracks plus one.
struct layout_case_t {
  const char* name;
  bool audio;
  bool video;
  uint32_t nextTrackId;
  std::vector<std::pair<std::string, uint32_t>> traks;  // handler and track id, in order
};

class WriterFMP4LayoutTest : public WriterFMP4Test, public ::testing::WithParamInterface<layout_case_t> {};

// Gives each present track one sample before reading the initialisation segment, video first, then
// compares handlers and ids in file order.
TEST_P(WriterFMP4LayoutTest, TrackIdsAndOrder) {
  const layout_case_t& c = GetParam();
  const track_info_t audio = AudioTrack();
  const track_info_t video = VideoTrack();
  auto writer = Make(c.audio ? &audio : nullptr, c.video ? &video : nullptr);
  const Bytes frame(50, 0x22);
  const dts_cts_t vts = Ts(0);
  const dts_cts_t ats = Ts(0, 48000);
  if (c.video) {
    ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &vts, true), 0);
  }
  if (c.audio) {
    ASSERT_EQ(writer->WriteAudioData(frame.data(), frame.size(), &ats), 0);
  }
  const Bytes& b = observer.init;
  const auto boxes = Boxes(b);
  EXPECT_EQ(U32(b, Find(boxes, "moov/mvhd")->offset + 104), c.nextTrackId);
  std::vector<std::pair<std::string, uint32_t>> traks;
  // Find returns the i-th match and null past the last one, which ends the loop. The i-th hdlr and
  // the i-th tkhd belong to the same track because each trak holds one of both.
  for (size_t i = 0; const box_t* hdlr = Find(boxes, "moov/trak/mdia/hdlr", i); ++i) {
    const box_t* tkhd = Find(boxes, "moov/trak/tkhd", i);
    traks.emplace_back(std::string(b.begin() + hdlr->offset + 16, b.begin() + hdlr->offset + 20),
                       U32(b, tkhd->offset + 20));
  }
  EXPECT_EQ(traks, c.traks);
  // Each track needs its own trex entry, so the count must equal the number of traks.
  size_t trex = 0;
  for (const auto& box : boxes) trex += box.type == "trex";
  EXPECT_EQ(trex, c.traks.size());
  if (c.audio) {
    const box_t* esds = Find(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_NE(esds, nullptr);
    // A 12-byte full box header plus 27 descriptor bytes. The outer descriptor's length, 0x19 =
    // 25, is those 27 less its own tag and length bytes.
    EXPECT_EQ(esds->size, 39u);
    const uint32_t audioId = c.video ? 2 : 1;
    Bytes expected = Hex("03 19 0000 00 04 11 40 15 000000 00000000 00000000 05 02 1190 06 01 02");
    // Byte 3 is the low half of the 16-bit stream id, which must equal the track id: 1 for audio
    // alone, 2 behind a video track.
    expected[3] = static_cast<uint8_t>(audioId);
    EXPECT_EQ(Bytes(b.begin() + esds->offset + 12, b.begin() + esds->offset + 39), expected);
    const box_t* mp4a = Find(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a");
    EXPECT_EQ(mp4a->size, 36u + 39u);
    EXPECT_EQ(U16(b, mp4a->offset + 24), 2u);  // channel count
    // The sample rate is 16.16 fixed point too. 48000 << 16 is 3145728000, which needs the
    // unsigned literal.
    EXPECT_EQ(U32(b, mp4a->offset + 32), 48000u << 16);
    const box_t* smhd = Find(boxes, "moov/trak/mdia/minf/smhd");
    ASSERT_NE(smhd, nullptr);
    EXPECT_EQ(smhd->size, 16u);
  }
}

// Video takes id 1 and comes first when both tracks exist, while a lone audio track also gets id
// 1. The names become test name suffixes, so they must consist of characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Tracks, WriterFMP4LayoutTest,
    ::testing::Values(layout_case_t{"VideoOnly", false, true, 2, {{"vide", 1}}},
                      layout_case_t{"AudioOnly", true, false, 2, {{"soun", 1}}},
                      layout_case_t{"Both", true, true, 3, {{"vide", 1}, {"soun", 2}}}),
    [](const ::testing::TestParamInfo<layout_case_t>& info) { return std::string(info.param.name); });

// The configuration bytes are arbitrary, because the writer is expected to copy them into the
// configuration box unchanged. Their 9 bytes make the entry 86 + 8 + 9 = 103 long.
TEST_F(WriterFMP4Test, SampleEntryFollowsTheCodec) {
  const Bytes config = Hex("01 02 03 04 05 06 07 08 09");
  for (const auto& [codec, entry, box] : std::vector<std::tuple<codec_type_t, std::string, std::string>>{
           {CODEC_VIDEO_H265, "hvc1", "hvcC"}, {CODEC_VIDEO_AV1, "av01", "av1C"}}) {
    // A fresh observer for each codec keeps the two writers' initialisation segments apart.
    RecordingObserver local;
    const track_info_t video = VideoTrack(codec, config);
    const stream_timestamp_t duration{1, 1000};
    int32_t error = 0;
    auto writer = WriterFMP4::Create("t", nullptr, &video, false, &duration, false, false, &local, &error);
    ASSERT_NE(writer, nullptr);
    // An AV1 sample must survive the OBU strip: one padding OBU.
    const Bytes frame = codec == CODEC_VIDEO_AV1 ? Hex("7a 02 00 00") : Bytes(20, 0x33);
    const dts_cts_t ts = Ts(0);
    ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true, codec), 0) << entry;
    const auto boxes = Boxes(local.init);
    const box_t* e = Find(boxes, "moov/trak/mdia/minf/stbl/stsd/" + entry);
    ASSERT_NE(e, nullptr) << entry;
    EXPECT_EQ(e->size, 86u + 8 + config.size());
    const box_t* c = Find(boxes, "moov/trak/mdia/minf/stbl/stsd/" + entry + "/" + box);
    ASSERT_NE(c, nullptr) << box;
    EXPECT_EQ(Bytes(local.init.begin() + c->offset + 8, local.init.begin() + c->offset + c->size), config);
    EXPECT_EQ(Bytes(local.init.begin() + 8, local.init.begin() + 12), Hex("64617368"));  // brands unchanged
  }
}

// Creating the writer succeeds, as Make checks; the error shows when the first sample asks for the
// initialisation segment. The frame carries the track's own codec, so the failure is not a
// mismatch, and no bytes may reach the observer.
TEST_F(WriterFMP4Test, UnknownVideoCodecFailsTheInitSegment) {
  const track_info_t video = VideoTrack(CODEC_VIDEO_VP8);
  auto writer = Make(nullptr, &video);
  const Bytes frame(20, 0x33);
  const dts_cts_t ts = Ts(0);
  EXPECT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true, CODEC_VIDEO_VP8),
            kwel::errors::MEDIAFORMATS_ERR_INVALID_WRITER_STATE);
  EXPECT_TRUE(kwel::testsupport::LogContains(" Unknown codec type: " + std::to_string(CODEC_VIDEO_VP8)));
  EXPECT_TRUE(observer.stream.empty());
}

// Expected fragment header for one kind of track. The tfhd flags 0x020008 mean offsets relative to
// the moof plus a default duration, 20 bytes in all; adding 0x20 for default sample flags makes it
// 24. entrySize is the number of bytes each sample takes in the trun.
struct trun_case_t {
  const char* name;
  bool audio;
  bool durations;
  uint32_t tfhdFlags;
  uint32_t tfhdSize;
  uint32_t trunFlags;
  uint32_t entrySize;
};

class WriterFMP4TrunTest : public WriterFMP4Test, public ::testing::WithParamInterface<trun_case_t> {};

// The trun size is 20 fixed bytes, made of header, version and flags, sample count and data
// offset, plus three entries. Video with durations thus gives 20 + 16 * 3 = 68.
TEST_P(WriterFMP4TrunTest, HeaderFlagsAndSizes) {
  const trun_case_t& c = GetParam();
  track_info_t track = c.audio ? AudioTrack() : VideoTrack();
  track.sample_durations = c.durations ? 1 : 0;
  // One fragment of three samples: a long fragment duration, closed at the end.
  auto writer = c.audio ? Make(&track, nullptr, false, {1, 1}) : Make(nullptr, &track, false, {1, 1});
  const Bytes frame(30, 0x44);
  const uint32_t rate = c.audio ? 48000 : 90000;
  const uint32_t step = c.audio ? 1024 : 3600;
  for (int i = 0; i < 3; ++i) {
    const dts_cts_t ts = Ts(i * step, rate);
    if (c.audio) {
      ASSERT_EQ(writer->WriteAudioData(frame.data(), frame.size(), &ts), 0);
    } else {
      ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, i == 0), 0);
    }
  }
  ASSERT_TRUE(writer->CloseFragment(nullptr, nullptr));
  const auto fragments = Fragments(observer.stream);
  ASSERT_EQ(fragments.size(), 1u);
  ASSERT_EQ(fragments[0].trafs.size(), 1u);
  const traf_t& t = fragments[0].trafs[0];
  EXPECT_EQ(t.tfhdFlags, c.tfhdFlags);
  EXPECT_EQ(t.tfhdSize, c.tfhdSize);
  EXPECT_EQ(t.trunFlags, c.trunFlags);
  EXPECT_EQ(t.trunSize, 20 + c.entrySize * 3);
  ASSERT_EQ(t.samples.size(), 3u);
  if (c.durations) {
    // The duration is the distance to the following sample, not a value the caller passes in.
    EXPECT_EQ(t.samples[0].duration, step);
    EXPECT_EQ(t.samples[2].duration, 0u);  // closed at the latest presentation: itself
  }
  if (!c.audio) {
    // The key frame has the non-sync bit 0x00010000 clear, and the sample after it has that bit
    // set.
    EXPECT_EQ(t.samples[0].flags, 0x02600000u);
    EXPECT_EQ(t.samples[1].flags, 0x00010000u);
  }
  if (c.audio) {
    const auto boxes = Boxes(observer.stream);
    const box_t* tfhd = Find(boxes, "moof/traf/tfhd");
    // Audio entries carry no flags of their own, so the shared value sits in the tfhd, after the
    // header, version word, track id and default duration: 8 + 4 + 4 + 4 = 20.
    EXPECT_EQ(U32(observer.stream, tfhd->offset + 20), 0x02000000u);
  }
}

// In the trun flags, 0x001 is the data offset, 0x100 duration, 0x200 size, 0x400 flags and 0x800
// composition offset. Each of the last four adds 4 bytes per sample: 0xF01 gives 16, 0xE01 gives
// 12, 0x301 gives 8 and 0x201 gives 4.
INSTANTIATE_TEST_SUITE_P(
    Tracks, WriterFMP4TrunTest,
    ::testing::Values(trun_case_t{"VideoWithDurations", false, true, 0x020008, 20, 0x000F01, 16},
                      trun_case_t{"VideoWithoutDurations", false, false, 0x020008, 20, 0x000E01, 12},
                      trun_case_t{"AudioWithDurations", true, true, 0x020028, 24, 0x000301, 8},
                      trun_case_t{"AudioWithoutDurations", true, false, 0x020028, 24, 0x000201, 4}),
    [](const ::testing::TestParamInfo<trun_case_t>& info) { return std::string(info.param.name); });

// --- Behaviour ----------------------------------------------------------

// One scenario of the writer's edge behaviour: it builds its writer over the
// observer and checks what came out.
struct edge_case_t {
  const char* name;
  // Returns nothing, so ASSERT macros may be used inside; a failing one leaves the scenario early.
  std::function<void(RecordingObserver&)> run;
};

class WriterFMP4EdgeTest : public WriterFMP4Test, public ::testing::WithParamInterface<edge_case_t> {};

// gtest builds a new fixture for each case, so the scenario starts with an empty observer.
TEST_P(WriterFMP4EdgeTest, Behaves) { GetParam().run(observer); }

// Does for the scenarios what Make does for fixture tests, with chunked output left off. The
// writer calls into the observer, so the observer passed in must outlive it.
std::unique_ptr<WriterFMP4> New(RecordingObserver& o, const track_info_t* audio, const track_info_t* video,
                                stream_timestamp_t duration = {1, 1000}, bool keyFrameMode = false,
                                bool clockSync = false) {
  int32_t error = 1;
  auto writer = WriterFMP4::Create("edge", audio, video, false, &duration, keyFrameMode, clockSync, &o, &error);
  EXPECT_EQ(error, 0);
  return writer;
}

// Writes 16 equal bytes, so a payload shows by its fill which frame it came from. The frame counts
// as a key frame unless the caller says otherwise.
int64_t Video(WriterFMP4& w, int64_t dts, bool key = true, uint8_t fill = 0x55, uint32_t cts = 0,
              codec_type_t codec = CODEC_VIDEO_H264) {
  const Bytes frame(16, fill);
  const dts_cts_t ts = Ts(dts, 90000, cts);
  return w.WriteVideoData(frame.data(), frame.size(), &ts, key, codec);
}

// The time is in 48000 Hz ticks, unlike that of Video: 2048 here is about 43 ms, and 3600 there is
// 40 ms.
int64_t Audio(WriterFMP4& w, int64_t dts, const Bytes& frame = Bytes(10, 0x66)) {
  const dts_cts_t ts = Ts(dts, 48000);
  return w.WriteAudioData(frame.data(), frame.size(), &ts);
}

// The mdat payload of a fragment.
Bytes Payload(const Bytes& b, const fragment_t& f) {
  // Picks the first top-level mdat behind the fragment's moof, which relies on Boxes returning
  // file order. Without one the result is empty and comparisons fail.
  const auto boxes = Boxes(b);
  for (const auto& box : boxes) {
    if (box.path == "mdat" && box.offset > f.moofOffset) {
      return Bytes(b.begin() + box.offset + 8, b.begin() + box.offset + box.size);
    }
  }
  return {};
}

// Scenarios that pass no duration run with fragments of 1 ms, so a later sample normally closes
// the one before it.
const std::vector<edge_case_t> kEdgeCases = {
    {"SecondSampleClosesTheFirstFragment",
     [](RecordingObserver& o) {
       const track_info_t video = VideoTrack();
       auto w = New(o, nullptr, &video);
       ASSERT_EQ(Video(*w, 0), 0);
       EXPECT_TRUE(Fragments(o.stream).empty());
       ASSERT_EQ(Video(*w, 90, false), 0);  // one millisecond later
       auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       ASSERT_EQ(f[0].trafs[0].samples.size(), 1u);
       // Measured from the step to the second sample, 90 ticks, and not the track's default of
       // 3600.
       EXPECT_EQ(f[0].trafs[0].samples[0].duration, 90u);
       EXPECT_EQ(f[0].trafs[0].decodeTime, 0u);
       ASSERT_TRUE(w->CloseFragment(nullptr, nullptr));
       f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 2u);
       EXPECT_EQ(f[1].sequence, 2u);
       EXPECT_EQ(f[1].trafs[0].decodeTime, 90u);  // fragment 2 starts with the second sample
       EXPECT_EQ(o.Values("fstart"), (std::vector<int64_t>{0, 1}));
     }},
    {"CloseFragmentEndsAtTheLastSampleWritten",
     [](RecordingObserver& o) {
       const track_info_t video = VideoTrack();
       auto w = New(o, nullptr, &video);
       // The times are 9000, 12600 and 16200. The second and third samples each close the fragment
       // before them, and CloseFragment ends the last, which makes three.
       for (int i = 0; i < 3; ++i) ASSERT_EQ(Video(*w, 9000 + i * 3600, i == 0), 0);
       stream_timestamp_t videoEnd;
       ASSERT_TRUE(w->CloseFragment(nullptr, &videoEnd));
       const auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 3u);
       // The sample that opened the last fragment is its latest presentation:
       // it gets duration 0, and the fragment ends one default duration later.
       EXPECT_EQ(f[2].trafs[0].samples[0].duration, 0u);
       // The last sample starts at 16200, so the end is 16200 + 3600 = 19800, although its stored
       // duration is 0.
       EXPECT_EQ(videoEnd.value, 9000 + 2 * 3600 + 3600);
       EXPECT_EQ(videoEnd.clockRate, 90000u);
       // Nothing open: a warning, success, and no output.
       const size_t before = o.stream.size();
       EXPECT_TRUE(w->CloseFragment(nullptr, nullptr));
       EXPECT_TRUE(kwel::testsupport::LogContains("<-# WriterFMP4Impl::CloseFragment No fragment opened first"));
       EXPECT_EQ(o.stream.size(), before);
     }},
    {"SampleAfterCloseFragmentOpensTheNextFragment",
     [](RecordingObserver& o) {
       const track_info_t video = VideoTrack();
       auto w = New(o, nullptr, &video);
       // Closed after every sample, as a live output hands out each frame at once.
       for (int i = 0; i < 3; ++i) {
         // Steps of 441000 ticks are 4.9 s, far beyond the fragment duration. An explicitly closed
         // fragment must not leave state that makes the late sample produce an extra or empty one.
         ASSERT_EQ(Video(*w, 9000 + i * 441000, i == 0, static_cast<uint8_t>(0x10 + i)), 0);
         ASSERT_TRUE(w->CloseFragment(nullptr, nullptr));
         ASSERT_EQ(Fragments(o.stream).size(), static_cast<size_t>(i + 1));
       }
       const auto f = Fragments(o.stream);
       for (int i = 0; i < 3; ++i) {
         SCOPED_TRACE(i);
         EXPECT_EQ(f[i].sequence, static_cast<uint32_t>(i + 1));
         ASSERT_EQ(f[i].trafs[0].samples.size(), 1u);
         EXPECT_EQ(f[i].trafs[0].decodeTime, static_cast<uint64_t>(9000 + i * 441000));
         EXPECT_EQ(Payload(o.stream, f[i]), Bytes(16, static_cast<uint8_t>(0x10 + i)));
       }
       EXPECT_FALSE(kwel::testsupport::LogContains("No fragment opened first"));
     }},
    {"TimeGoingBackClosesEarlyAndResetsBothTracks",
     [](RecordingObserver& o) {
       const track_info_t audio = AudioTrack();
       const track_info_t video = VideoTrack();
       auto w = New(o, &audio, &video, {10, 1});  // ten-second fragments
       // All times up to the step back lie within about 43 ms, so the ten-second limit cannot be
       // what closes this fragment.
       ASSERT_EQ(Video(*w, 0), 0);
       ASSERT_EQ(Audio(*w, 0), 0);
       ASSERT_EQ(Video(*w, 3600, false), 0);
       ASSERT_EQ(Audio(*w, 1024), 0);
       ASSERT_EQ(Audio(*w, 2048), 0);
       EXPECT_TRUE(Fragments(o.stream).empty());
       ASSERT_EQ(Video(*w, 0), 0);  // back in time: closes at once
       auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       EXPECT_EQ(f[0].trafs[0].samples.size(), 2u);
       EXPECT_EQ(f[0].trafs[1].samples.size(), 3u);
       // The audio's last time was reset with the video's: going back to 0
       // no longer counts as a step back.
       ASSERT_EQ(Audio(*w, 0), 0);
       EXPECT_EQ(Fragments(o.stream).size(), 1u);
     }},
    {"WithoutDurationsTheEndComesFromTheDefault",
     [](RecordingObserver& o) {
       track_info_t video = VideoTrack();
       video.sample_durations = 0;
       auto w = New(o, nullptr, &video, {1, 1});
       ASSERT_EQ(Video(*w, 9000), 0);
       // The samples are 1000 ticks apart while the default is 3600, so an end computed from the
       // real times would differ: 11000 + 3600 = 14600 against the expected 9000 + 3 * 3600 =
       // 19800.
       ASSERT_EQ(Video(*w, 9000 + 1000, false), 0);
       ASSERT_EQ(Video(*w, 9000 + 2000, false), 0);
       stream_timestamp_t videoEnd;
       stream_timestamp_t audioEnd;
       ASSERT_TRUE(w->CloseFragment(&audioEnd, &videoEnd));
       const auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       EXPECT_EQ(f[0].trafs[0].trunFlags, 0x000E01u);
       EXPECT_EQ(o.Values("fstart"), (std::vector<int64_t>{100}));
       // 9000 ticks are 100 ms and three default durations are 120 ms, so the fragment ends at 220
       // ms.
       EXPECT_EQ(o.Values("fend"), (std::vector<int64_t>{100 + 3 * 40}));
       EXPECT_EQ(videoEnd.value, 9000 + 3 * 3600);
       EXPECT_EQ(videoEnd.clockRate, 90000u);
       EXPECT_FALSE(audioEnd.IsValid());  // no audio track
     }},
    {"KeyFrameModeFragmentsOnKeyFrames",
     [](RecordingObserver& o) {
       track_info_t video = VideoTrack();
       // Key frame fragmentation is switched on through the track here; the keyFrameMode argument
       // of Create stays false.
       video.fragment_on_key_frames = 1;
       auto w = New(o, nullptr, &video);
       EXPECT_EQ(Video(*w, 0, false, 0x01), 0);  // before the first key frame: dropped
       EXPECT_EQ(Video(*w, 3600, false, 0x02), 0);
       EXPECT_TRUE(o.calls.empty());
       // Key frames are at 2 and 5. Frames 2, 3 and 4 form the first fragment although they are 40
       // ms apart, and frames 5 and 6 remain open.
       for (int i = 2; i <= 6; ++i) {
         ASSERT_EQ(Video(*w, i * 3600, i == 2 || i == 5, static_cast<uint8_t>(i)), 0);
       }
       auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       EXPECT_EQ(f[0].trafs[0].samples.size(), 3u);
       EXPECT_EQ(Payload(o.stream, f[0]).front(), 0x02 + 0);  // starts with the key frame at index 2
       // Time falls from 6 * 3600 to 3 * 3600, which closes the fragment of frames 5 and 6. The
       // frame itself is no key frame and cannot open the next fragment, yet the call returns 0.
       EXPECT_EQ(Video(*w, 3 * 3600, false, 0x07), 0);  // went back: closes, and is dropped
       f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 2u);
       EXPECT_EQ(f[1].trafs[0].samples.size(), 2u);
       const Bytes payload = Payload(o.stream, f[1]);
       EXPECT_EQ(std::count(payload.begin(), payload.end(), 0x07), 0);
       EXPECT_EQ(f[1].trafs[0].samples[0].flags, 0x02600000u);
     }},
    {"EarlyAudioWaitsForTheNextAudioFrame",
     [](RecordingObserver& o) {
       const track_info_t audio = AudioTrack();
       const track_info_t video = VideoTrack();
       auto w = New(o, &audio, &video);
       // Audio that arrives before any video is accepted but produces no observer call. It must
       // turn up later in the first fragment, in order and ahead of the audio frame written after
       // the video.
       ASSERT_EQ(Audio(*w, 0, Bytes(10, 0xA0)), 0);
       ASSERT_EQ(Audio(*w, 1024, Bytes(10, 0xA1)), 0);
       EXPECT_TRUE(o.calls.empty());
       ASSERT_EQ(Video(*w, 0, true, 0x10), 0);
       ASSERT_EQ(Audio(*w, 2048, Bytes(10, 0xA2)), 0);
       ASSERT_EQ(Video(*w, 3600, false, 0x11), 0);
       const auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       ASSERT_EQ(f[0].trafs.size(), 2u);
       EXPECT_EQ(f[0].trafs[0].trackId, 1u);
       EXPECT_EQ(f[0].trafs[1].trackId, 2u);
       EXPECT_EQ(f[0].trafs[1].samples.size(), 3u);
       Bytes expected(16, 0x10);
       for (uint8_t fill : {0xA0, 0xA1, 0xA2}) expected.insert(expected.end(), 10, fill);
       EXPECT_EQ(Payload(o.stream, f[0]), expected);
       // The audio data offset lies past the video payload.
       EXPECT_EQ(f[0].trafs[1].dataOffset, f[0].trafs[0].dataOffset + 16);
       // Data offsets count from the start of the moof, so adding moofOffset must land on the
       // first audio byte.
       EXPECT_EQ(o.stream[f[0].moofOffset + f[0].trafs[1].dataOffset], 0xA0);
     }},
    {"AdtsHeadersAreStripped",
     [](RecordingObserver& o) {
       // With one-second fragments the four frames, spanning 64 ms, stay together and their sizes
       // can be compared in one list.
       const track_info_t audio = AudioTrack();
       auto w = New(o, &audio, nullptr, {1, 1});
       Bytes noCrc = Hex("fff15080019ffc");  // frame length 12
       noCrc.insert(noCrc.end(), {1, 2, 3, 4, 5});
       // This header announces a checksum and so is 9 bytes long instead of 7. Both ADTS frames
       // are 12 bytes in total, leaving 3 bytes of audio here and 5 in the one above.
       Bytes crc = Hex("fff05080019ffc 0000");
       crc.insert(crc.end(), {6, 7, 8});
       // Starts like an ADTS header but is too short to hold one, so it must pass through whole,
       // as must the raw frame without a sync pattern.
       const Bytes shortFrame = {0xFF, 0xF1, 0x50};
       const Bytes raw = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
       ASSERT_EQ(Audio(*w, 0, noCrc), 0);
       ASSERT_EQ(Audio(*w, 1024, crc), 0);
       ASSERT_EQ(Audio(*w, 2048, shortFrame), 0);
       ASSERT_EQ(Audio(*w, 3072, raw), 0);
       // The same frame with the MPEG-2 bit set is refused. The error context keeps its size and
       // first ten bytes, and the frame must not appear among the four samples below.
       const Bytes mpeg2 = Hex("fff95080019ffc 0102030405");
       EXPECT_EQ(Audio(*w, 4096, mpeg2), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
       auto info = kwel::errors::GetErrorContext()->extra_info;
       EXPECT_EQ(info["size"], "12");
       EXPECT_EQ(info["first10BytesOfData"], "fff95080019ffc010203");
       // Checks that the entry exists and leaves its text open.
       EXPECT_EQ(info.count("pData"), 1u);
       ASSERT_TRUE(w->CloseFragment(nullptr, nullptr));
       const auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       std::vector<uint32_t> sizes;
       for (const auto& sample : f[0].trafs[0].samples) sizes.push_back(sample.size);
       EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 3, 3, 8}));
       Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8};
       expected.insert(expected.end(), shortFrame.begin(), shortFrame.end());
       expected.insert(expected.end(), raw.begin(), raw.end());
       EXPECT_EQ(Payload(o.stream, f[0]), expected);
     }},
    {"CodecOfTheFrameMustFitTheTrack",
     [](RecordingObserver& o) {
       const track_info_t video = VideoTrack();
       auto w = New(o, nullptr, &video);
       // Both unknown values mean that the caller states no codec, and the frame is taken as
       // fitting the track. A known but different codec is an error.
       EXPECT_EQ(Video(*w, 0, true, 0x55, 0, CODEC_UNKNOWN), 0);
       EXPECT_EQ(Video(*w, 3600, false, 0x55, 0, CODEC_VIDEO_UNKNOWN), 0);
       EXPECT_EQ(Video(*w, 7200, false, 0x55, 0, CODEC_VIDEO_H265), kwel::errors::MEDIAFORMATS_ERR_CODEC_MISMATCH);
       EXPECT_TRUE(kwel::testsupport::LogContains(
           "WriterFMP4:: WriteVideoData FAILED! Received video frame of type h265 but video track is of type h264"));
       const track_info_t audio = AudioTrack();
       // The audio writer gets its own observer, so its output does not mix with that of the video
       // writer.
       RecordingObserver other;
       auto a = New(other, &audio, nullptr);
       const Bytes frame(8, 0x21);
       const dts_cts_t ts = Ts(0, 48000);
       EXPECT_EQ(a->WriteAudioData(frame.data(), frame.size(), &ts, 0x41554E4B00000000ULL), 0);
       EXPECT_EQ(a->WriteAudioData(frame.data(), frame.size(), &ts, CODEC_AUDIO_OPUS),
                 kwel::errors::MEDIAFORMATS_ERR_CODEC_MISMATCH);
       EXPECT_TRUE(kwel::testsupport::LogContains(" FAILED! Received audio frame of type " +
                                                  std::to_string(CODEC_AUDIO_OPUS) + " but audio track is of type " +
                                                  std::to_string(CODEC_AUDIO_AAC)));
     }},
    {"VideoWithoutVideoTrackIsIgnored",
     [](RecordingObserver& o) {
       const track_info_t audio = AudioTrack();
       auto w = New(o, &audio, nullptr);
       // A frame for a track that does not exist is success with a log line, not an error, and
       // nothing may be sent to the observer.
       EXPECT_EQ(Video(*w, 0), 0);
       EXPECT_TRUE(o.calls.empty());
       EXPECT_TRUE(kwel::testsupport::LogContains("no video track _video._id == 0"));
     }},
    {"RebasingMovesTheFirstSampleToTheStartOffset",
     [](RecordingObserver& o) {
       track_info_t video = VideoTrack();
       // The first sample has time 5000 and offset 200, and comes out with decode time 1000 + 200
       // = 1200. Using the clock sync instead would give a value near 1.5e14. The duration stays
       // 8600 - 5000 = 3600.
       video.start = stream_timestamp_t{1000, 90000};
       auto w = New(o, nullptr, &video, {1, 1000}, false, true);
       const kwel::media::clock_sync_t sync(Ts(0), dts_cts_t{{1700000000000, 1000}, 0});
       ASSERT_EQ(w->WriteClockSync(&sync), 0);  // a rebased track keeps its own times
       ASSERT_EQ(Video(*w, 5000, true, 0x55, 200), 0);
       ASSERT_EQ(Video(*w, 8600, false), 0);
       const auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       EXPECT_EQ(f[0].trafs[0].decodeTime, 1000u + 200u);
       EXPECT_EQ(f[0].trafs[0].samples[0].cts, 200u);
       EXPECT_EQ(f[0].trafs[0].samples[0].duration, 3600u);
     }},
    {"ClockSyncMakesTheDecodeTimeTheWallClock",
     [](RecordingObserver& o) {
       const track_info_t video = VideoTrack();
       auto w = New(o, nullptr, &video, {1, 1000}, false, true);
       const kwel::media::clock_sync_t sync(Ts(0), dts_cts_t{{1700000000000, 1000}, 0});
       ASSERT_EQ(w->WriteClockSync(&sync), 0);
       ASSERT_EQ(Video(*w, 45000), 0);
       ASSERT_EQ(Video(*w, 48600, false), 0);
       const auto f = Fragments(o.stream);
       ASSERT_EQ(f.size(), 1u);
       EXPECT_EQ(f[0].trafs[0].decodeTime, static_cast<uint64_t>(sync.ToWallClock(45000, 90000, 90000)));
       // Works the value out without ToWallClock: one millisecond is 90 ticks, so tick 0 is
       // 1700000000000 * 90 and the sample lies 45000 ticks, or 500 ms, later. The result needs a
       // 64-bit decode time.
       EXPECT_EQ(f[0].trafs[0].decodeTime, 1700000000000ull * 90 + 45000);
     }},
    {"RefusalsAndInvalidDescriptions",
     [](RecordingObserver& o) {
       const track_info_t video = VideoTrack();
       int32_t error = 0;
       const stream_timestamp_t good{1, 1000};
       // A duration with clock rate 0 cannot be turned into time. It is refused with the same
       // error as a negative duration.
       const stream_timestamp_t noClock{1, 0};
       EXPECT_EQ(WriterFMP4::Create("e", nullptr, &video, false, &noClock, false, false, &o, &error), nullptr);
       EXPECT_EQ(error, kwel::errors::MEDIAFORMATS_ERR_INVALID_FRAGMENT_DURATION);
       const stream_timestamp_t negative{-1, 1000};
       EXPECT_EQ(WriterFMP4::Create("e", nullptr, &video, false, &negative, false, false, &o, &error), nullptr);
       EXPECT_EQ(error, kwel::errors::MEDIAFORMATS_ERR_INVALID_FRAGMENT_DURATION);
       EXPECT_EQ(WriterFMP4::Create("e", nullptr, &video, false, &good, false, false, nullptr, &error), nullptr);
       EXPECT_EQ(error, kwel::errors::MEDIAFORMATS_ERR_NULL_OBSERVER);

       track_info_t unknown = VideoTrack(CODEC_UNKNOWN);
       track_info_t noBytes = VideoTrack();
       noBytes.codec_bytes = nullptr;
       track_info_t noDuration = VideoTrack();
       noDuration.sample_duration = 0;
       // Each entry breaks one thing in an otherwise valid video track, or passes no track at all.
       // They share one error code, so the log text is what tells the reasons apart.
       const std::vector<std::pair<const track_info_t*, std::string>> invalid = {
           {nullptr, "WriterFMP4:: Initialize FAILED! No audio, no video"},
           {&unknown, "<-# WriterFMP4:: Initialize FAILED! Video codec type is unknown"},
           {&noBytes, "WriterFMP4:: Initialize FAILED! pVideo->_pCodecBytes is null"},
           {&noDuration, "WriterFMP4:: Initialize FAILED! _defaultSampleDuration <= 0"}};
       for (const auto& [track, text] : invalid) {
         EXPECT_EQ(WriterFMP4::Create("bad", nullptr, track, false, &good, false, false, &o, &error), nullptr);
         EXPECT_EQ(error, kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO) << text;
         EXPECT_TRUE(kwel::testsupport::LogContains(text)) << text;
       }
       EXPECT_TRUE(kwel::testsupport::LogContains("WriterFMP4::Create() FAILED! bad Initialize() error=" +
                                                  std::to_string(kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO)));

       // The observer refuses the initialisation segment.
       o.refuseFrom = 1;
       // Creation still succeeds, as New checks; the refusal takes effect while the first sample
       // is being written and comes back as that call's error.
       auto w = New(o, nullptr, &video);
       EXPECT_EQ(Video(*w, 0), kwel::errors::MEDIAFORMATS_ERR_INVALID_WRITER_STATE);
       EXPECT_TRUE(kwel::testsupport::LogContains("Unable to open segment"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriterFMP4EdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<edge_case_t>& info) { return std::string(info.param.name); });

// The check for missing trace lines must come first, because once the second writer has logged
// them they are in the captured log.
TEST_F(WriterFMP4Test, TraceVariableAddsBuilderLines) {
  const track_info_t video = VideoTrack();
  const Bytes frame(16, 0x55);
  const dts_cts_t ts = Ts(0);
  {
    auto writer = Make(nullptr, &video);
    ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true), 0);
    EXPECT_FALSE(kwel::testsupport::LogContains("BuildAtomSTSD"));
  }
  setenv("ADDON_WRITER_FMP4_TRACE", "", 1);
  auto writer = Make(nullptr, &video);
  // Removed before the first sample is written, yet the trace lines must appear, so the writer has
  // to read the variable when it is created.
  unsetenv("ADDON_WRITER_FMP4_TRACE");
  ASSERT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true), 0);
  for (const char* text : {"#-> WriterFMP4Impl::BuildAtomSTSD", "<-# WriterFMP4Impl::BuildAtomSTSD",
                           "#-> WriterFMP4Impl::BuildAtomAVC1", "#-> WriterFMP4Impl::BuildAtomAVCC", "avcC codec bytes"}) {
    EXPECT_TRUE(kwel::testsupport::LogContains(text)) << text;
  }
}

// Names exist for 249 to 255; other kinds print as two lowercase hex digits with a leading zero,
// as 3 does in 0x03. The checks at 247 and 248 guard the lower edge of the named range.
TEST_F(WriterFMP4Test, ChunkKindNames) {
  EXPECT_EQ(WriterFMP4::ChunkKindName(247), "0xf7");
  EXPECT_EQ(WriterFMP4::ChunkKindName(248), "0xf8");
  EXPECT_EQ(WriterFMP4::ChunkKindName(249), "BEGIN");
  EXPECT_EQ(WriterFMP4::ChunkKindName(250), "MOOV");
  EXPECT_EQ(WriterFMP4::ChunkKindName(251), "MOOF");
  EXPECT_EQ(WriterFMP4::ChunkKindName(252), "VIDEO_BUFFER");
  EXPECT_EQ(WriterFMP4::ChunkKindName(253), "AUDIO_BUFFER");
  EXPECT_EQ(WriterFMP4::ChunkKindName(254), "HEADER_MDAT");
  EXPECT_EQ(WriterFMP4::ChunkKindName(255), "END");
  EXPECT_EQ(WriterFMP4::ChunkKindName(3), "0x03");
}

}  // namespace
}  // namespace kwel::mediaformats
