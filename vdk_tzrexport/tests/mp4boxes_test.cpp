// Byte layout of the MP4 boxes and the sample-table rules.

#include <gtest/gtest.h>

#include <functional>

#include "kwel_abstraction/errors.h"
#include "mp4boxes.h"

namespace kwel::mediaformats::internal {
namespace {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped, so the expected strings can be spaced by field.
// Digits are then taken in pairs, and an odd last digit is dropped.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Runs the writer on an empty memory source and returns what it wrote. The checks don't stop the
// caller: a nonzero result or a byte count that differs from the source's size marks the test
// failed, but the bytes still come back for comparison.
Bytes Serialise(const std::function<int32_t(DataSource*, uint64_t*)>& write) {
  DataSource* out = DataSource::CreateMemory(0);
  uint64_t written = 0;
  EXPECT_EQ(write(out, &written), 0);
  int32_t error = 0;
  const uint8_t* p = written ? out->PeekBuffer(nullptr, 0, written, error) : nullptr;
  // Copied before Release gives up the source that p came from. With nothing written p is null and
  // the vector is empty.
  Bytes bytes(p, p + (p ? written : 0));
  EXPECT_EQ(static_cast<uint64_t>(out->GetSize()), written);
  DataSource::Release(out);
  return bytes;
}

Bytes Serialise(box_t& box) {
  return Serialise([&](DataSource* out, uint64_t* written) { return box.Write(out, written); });
}

// The box is built inside the running test, not when the table is set up, so a failed check in
// Serialise counts against the right case.
struct golden_case_t {
  const char* name;
  std::function<Bytes()> build;
  const char* hex;
};

class BoxGoldenTest : public ::testing::TestWithParam<golden_case_t> {};

TEST_P(BoxGoldenTest, SerialisesToGoldenBytes) { EXPECT_EQ(GetParam().build(), FromHex(GetParam().hex)); }

// Each string covers the whole box, and its first word is the box size in bytes. The name becomes
// part of the test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Boxes, BoxGoldenTest,
    ::testing::Values(
        // 32 bytes: major brand mp42, minor version 1, brands mp41 mp42 isom av01.
        golden_case_t{"Ftyp", [] { ftyp_t b; return Serialise(b); },
                      "00000020 66747970 6d703432 00000001 6d703431 6d703432 69736f6d 61763031"},
        // Size 1 announces the 64-bit size that follows; 0 until Flush patches it.
        golden_case_t{"MdatHeader",
                      [] {
                        return Serialise([](DataSource* o, uint64_t* w) { return mdat_t::WriteHeader(o, 0, w); });
                      },
                      "00000001 6d646174 00000000 00000000"},
        // Flags 1, graphics mode and colour 0: 20 bytes.
        golden_case_t{"Vmhd", [] { vmhd_t b; return Serialise(b); }, "00000014 766d6864 00000001 0000 000000000000"},
        golden_case_t{"Smhd", [] { smhd_t b; return Serialise(b); }, "00000010 736d6864 00000000 0000 0000"},
        // dref with one url entry, flags 1: media in this file, no location.
        golden_case_t{"Dinf", [] { dinf_t b; return Serialise(b); },
                      "00000024 64696e66 0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"},
        // nclx with primaries, transfer and matrix 1, full-range flag 0: 19 bytes.
        golden_case_t{"Colr", [] { colr_t b; return Serialise(b); }, "00000013 636f6c72 6e636c78 0001 0001 0001 00"},
        // ES id 2, MPEG-4 audio, AudioSpecificConfig 11 90, SL predefined 2.
        golden_case_t{"Esds",
                      [] {
                        const uint8_t asc[2] = {0x11, 0x90};
                        // The nested lengths depend on these two bytes: the decoder config is 13 +
                        // 2 + 2 = 17 (0x11), the ES descriptor 3 + 19 + 3 = 25 (0x19), the box 12
                        // + 27 = 39 (0x27).
                        esds_t b(2, asc);
                        return Serialise(b);
                      },
                      "00000027 65736473 00000000 03190002 00 0411 40 15 000000 00000000 00000000 0502 1190 060102"},
        // Chunks of 3, 3, 2, 2, 5 samples: an entry wherever the count changes.
        golden_case_t{"Stsc",
                      [] {
                        // Entries hold first chunk, samples per chunk and description index, with
                        // chunks numbered from 1. The five counts give (1, 3, 1), (3, 2, 1) and
                        // (5, 5, 1), so the size is 16 + 3 * 12 = 52.
                        stsc_t b;
                        for (uint32_t n : {3, 3, 2, 2, 5}) b.chunks.push_back([n] { mp4_chunk_t c; c.count = n; return c; }());
                        return Serialise(b);
                      },
                      "00000034 73747363 00000000 00000003 00000001 00000003 00000001 00000003 00000002 00000001"
                      " 00000005 00000005 00000001"},
        // 64-bit chunk offsets plus the faststart shift.
        golden_case_t{"Co64Shifted",
                      [] {
                        co64_t b;
                        mp4_chunk_t c;
                        c.offset = 48;
                        b.chunks.push_back(c);
                        // The shift is added on writing: 48 + 0x100000000 gives 0x100000030, which
                        // appears as the words 1 and 0x30. The sum no longer fits in 32 bits, so
                        // this also checks the high word.
                        b.shift = 0x100000000ULL;
                        return Serialise(b);
                      },
                      "00000018 636f3634 00000000 00000001 00000001 00000030"}),
    [](const auto& info) { return std::string(info.param.name); });

struct stts_case_t {
  const char* name;
  uint32_t rate;  // of the input timestamps
  std::vector<int64_t> dts;
  const char* hex;  // entry count and (count, delta) runs
};

class SttsTest : public ::testing::TestWithParam<stts_case_t> {};

TEST_P(SttsTest, DeltasFollowTimestampsWithinBounds) {
  stts_t stts;
  // The track clock, then the default sample duration in its ticks: 3600 / 90000 is 40 ms.
  stts.Init(90000, 3600);
  for (int64_t dts : GetParam().dts) {
    ASSERT_EQ(stts.SaveFrame(kwel::media::dts_cts_t{{dts, GetParam().rate}, 0}), 0);
  }
  // The last sample has no successor to measure against, so it takes the default duration. That is
  // why {0, 18000} ends in two runs, one of 18000 (0x4650) and one of 3600 (0xe10).
  stts.Finalize();
  stts.Finalize();  // the last delta goes in once
  const Bytes bytes = Serialise(stts);
  // Skips size, type and version with flags, 4 bytes each, so the comparison starts at the entry
  // count.
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.end()), FromHex(GetParam().hex));
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, SttsTest,
    ::testing::Values(
        stts_case_t{"Regular", 90000, {0, 3600, 7200}, "00000001 00000003 00000e10"},
        // A step back gives the previous sample the default duration.
        stts_case_t{"StepBack", 90000, {0, 3600, 1800, 5400}, "00000001 00000004 00000e10"},
        // Five default durations are accepted, one tick more is not.
        stts_case_t{"FiveTimesDefault", 90000, {0, 18000}, "00000002 00000001 00004650 00000001 00000e10"},
        stts_case_t{"AboveFiveTimesDefault", 90000, {0, 18001}, "00000001 00000002 00000e10"},
        // Millisecond input is rescaled to the 90 kHz track clock.
        stts_case_t{"RescaledInput", 1000, {0, 40, 80}, "00000001 00000003 00000e10"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rate of 0 is refused as well, even with timestamp 0: it gives no time base to rescale from.
TEST(SttsTest, NegativeTimestampRefused) {
  stts_t stts;
  stts.Init(90000, 3600);
  EXPECT_EQ(stts.SaveFrame(kwel::media::dts_cts_t{{-1, 90000}, 0}), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(stts.SaveFrame(kwel::media::dts_cts_t{{0, 0}, 0}), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
}

// The config array is static because the returned track keeps only its address. Width is not set
// here, and SampleEntryTest relies on that to tell audio from video.
track_info_t AudioTrack(uint32_t timescale) {
  static const uint8_t asc[2] = {0x11, 0x90};
  track_info_t t;
  t.codec_bytes = asc;
  t.codec_bytes_size = 2;
  t.sample_duration = 1024;
  t.timescale = timescale;
  t.channels = 1;
  t.codec = kwel::media::CODEC_AUDIO_AAC;
  t.creation_time = 1;
  return t;
}

// All codecs get the same four config bytes, which is enough here because the tests look for box
// types and not for the config contents.
track_info_t VideoTrack(kwel::media::codec_type_t codec) {
  static const uint8_t config[4] = {1, 2, 3, 4};
  track_info_t t;
  t.codec_bytes = config;
  t.codec_bytes_size = 4;
  t.sample_duration = 3600;
  t.timescale = 90000;
  t.width = 320;
  t.height = 240;
  t.codec = codec;
  t.creation_time = 1;
  return t;
}

bool Contains(const Bytes& bytes, const std::string& type) {
  return std::search(bytes.begin(), bytes.end(), type.begin(), type.end()) != bytes.end();
}

// Gives the position of the type field, which is 4 bytes after the start of the box, so offsets
// added to it count from the type. A missing type gives bytes.size().
size_t Find(const Bytes& bytes, const std::string& type) {
  return std::search(bytes.begin(), bytes.end(), type.begin(), type.end()) - bytes.begin();
}

// Reads b[at] to b[at + 3] without a bounds check. Each byte is widened before shifting, since a
// high byte moved up by 24 bits could overflow a signed int.
uint32_t Be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(MoovTest, AudioOnlyMovieHasOneSoundTrackWithoutSyncSamples) {
  track_info_t audio = AudioTrack(48000);
  moov_t moov;
  ASSERT_EQ(moov.Init(&audio, nullptr), 0);
  ASSERT_EQ(moov.SaveAudioFrame(kwel::media::dts_cts_t{{0, 48000}, 0}, 10, 48), 0);
  ASSERT_EQ(moov.PushChunk(), 0);
  const Bytes bytes = Serialise(moov);

  EXPECT_EQ(audio.track_id, 1u);
  const size_t mvhd = Find(bytes, "mvhd");
  // In a version 1 mvhd, with 64-bit times, the box is 120 bytes and the next track id is its last
  // field, at byte 116. Counted from the type at byte 4, that is 112.
  EXPECT_EQ(Be32(bytes, mvhd + 112), 2u) << "next track id";
  const size_t tkhd = Find(bytes, "tkhd");
  EXPECT_EQ(Be32(bytes, tkhd + 24), 1u) << "track id";
  // Alternate group 1 and volume 0x0100 for sound.
  EXPECT_EQ(Be32(bytes, tkhd + 50), 0x00010100u);
  EXPECT_TRUE(Contains(bytes, "smhd"));
  EXPECT_TRUE(Contains(bytes, "mp4a"));
  EXPECT_TRUE(Contains(bytes, "soun"));
  // In MP4 a track without stss has only sync samples, which suits this audio track.
  EXPECT_FALSE(Contains(bytes, "stss"));
  EXPECT_FALSE(Contains(bytes, "vmhd"));
}

TEST(MoovTest, TracksTakeIdsAudioFirst) {
  track_info_t audio = AudioTrack(48000);
  track_info_t video = VideoTrack(kwel::media::CODEC_VIDEO_H264);
  moov_t moov;
  ASSERT_EQ(moov.Init(&audio, &video), 0);
  EXPECT_EQ(audio.track_id, 1u);
  EXPECT_EQ(video.track_id, 2u);
  EXPECT_EQ(moov.mvhd.next_track_id, 3u);
  // A chunk of an unknown track cannot be placed.
  EXPECT_EQ(moov.SaveVideoFrame(kwel::media::dts_cts_t{{0, 90000}, 0}, true, 5, 48), 0);
  // Init wrote the ids into the caller's tracks, and changing one here still affects PushChunk.
  // The movie therefore refers to these objects after Init, and they must outlive its use.
  video.track_id = 7;
  EXPECT_EQ(moov.PushChunk(), kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
}

// The result is the one expected from moov.Init. For the cases that succeed, entry names the codec
// configuration box to look for, such as avcC or esds.
struct entry_case_t {
  const char* name;
  track_info_t track;
  int32_t result;
  const char* entry;  // sample entry type, when created
  bool colr;
};

class SampleEntryTest : public ::testing::TestWithParam<entry_case_t> {};

TEST_P(SampleEntryTest, EntryFollowsCodec) {
  // A copy, because Init stores the track id in the track and the parameter is const.
  track_info_t track = GetParam().track;
  moov_t moov;
  ASSERT_EQ(moov.Init(track.width ? nullptr : &track, track.width ? &track : nullptr), GetParam().result);
  if (GetParam().result != 0) return;
  const Bytes bytes = Serialise(moov);
  EXPECT_TRUE(Contains(bytes, GetParam().entry));
  EXPECT_EQ(Contains(bytes, "colr"), GetParam().colr);
  if (GetParam().colr) {
    EXPECT_LT(Find(bytes, "av1C"), Find(bytes, "colr"));
  }
  if (track.width) {
    const size_t tkhd = Find(bytes, "tkhd");
    EXPECT_EQ(Be32(bytes, tkhd + 50), 0u) << "alternate group and volume 0 for video";
    // No frame was saved in this test, so a video track writes stss even when it has no samples.
    EXPECT_TRUE(Contains(bytes, "stss"));
  }
}

// An audio sample entry has 16 bits for the whole part of the sample rate: 48000 fits, 90000
// exceeds 65535 and makes Init fail.
INSTANTIATE_TEST_SUITE_P(
    Codecs, SampleEntryTest,
    ::testing::Values(
        entry_case_t{"H264", VideoTrack(kwel::media::CODEC_VIDEO_H264), 0, "avcC", false},
        entry_case_t{"H265", VideoTrack(kwel::media::CODEC_VIDEO_H265), 0, "hvcC", false},
        entry_case_t{"Av1", VideoTrack(kwel::media::CODEC_VIDEO_AV1), 0, "av1C", true},
        entry_case_t{"OtherVideo", VideoTrack(kwel::media::CODEC_VIDEO_MJPEG),
                     kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO, "", false},
        entry_case_t{"AudioAt48k", AudioTrack(48000), 0, "esds", false},
        entry_case_t{"AudioTimescaleAbove16Bits", AudioTrack(90000),
                     kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kwel::mediaformats::internal
