// The progressive MP4 writer over an in-memory output.

#include <gtest/gtest.h>

#include <algorithm>

#include "kwel_abstraction/errors.h"
#include "vdk_tzrexport/writermp4.h"

namespace kwel::mediaformats {
namespace {

using Bytes = std::vector<uint8_t>;
using kwel::media::dts_cts_t;

// A file in memory with a write position.
class MemoryFile : public WriterMP4::Observer {
 public:
  // Overwrites at the current position and grows the buffer only when the write runs past its end.
  // A rewrite of a few header bytes in the middle therefore leaves everything behind them intact,
  // as a real file would.
  bool WriteMP4Data(const void* data, uint64_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    last_data = p;
    // After a seek beyond the end, this resize fills the gap with zeros before the copy.
    if (bytes.size() < position + size) bytes.resize(position + size);
    std::copy(p, p + size, bytes.begin() + static_cast<std::ptrdiff_t>(position));
    position += size;
    return true;
  }
  bool SeekIntoMP4Data(uint64_t offset, int whence) override {
    // Offsets are taken as absolute, so any other origin is reported as a test failure; EXPECT
    // lets the call carry on and still move the position.
    EXPECT_EQ(whence, 0);
    position = offset;
    return true;
  }
  void Reserved() override {}

  Bytes bytes;
  uint64_t position = 0;
  // Kept for comparing addresses. The buffer belongs to the caller and may be gone once the write
  // returns, so don't read through it.
  const uint8_t* last_data = nullptr;  // where the last write's bytes lay
};

// Reads a big-endian 32-bit value as MP4 boxes store it. There is no bounds check: at + 3 must lie
// inside the buffer.
uint32_t Be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

uint64_t Be64(const Bytes& b, size_t at) { return (uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4); }

// Returns the offset of the first letter of the box type, which is 4 past the start of the box
// because the size field comes first. When nothing matches, it returns bytes.size(), which the
// tests use to mean "absent".
size_t Find(const Bytes& bytes, const std::string& type, size_t from = 0) {
  return std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), type.begin(), type.end()) -
         bytes.begin();
}

// One NAL unit with its 4-byte length.
Bytes Nal(uint8_t header, size_t size) {
  // The size counts the header byte but not the length prefix, so Nal(0x65, 20) is 24 bytes long.
  // Only the lowest length byte is filled in, so size must stay between 1 and 255.
  Bytes b{0, 0, 0, static_cast<uint8_t>(size), header};
  // Counting payload bytes make a shifted or truncated copy show up in the comparisons.
  for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

track_info_t Video() {
  // Static, because the returned track info refers to these bytes after the function has ended.
  static const uint8_t avcc[4] = {1, 0x42, 0, 0x1e};
  track_info_t t;
  t.codec_bytes = avcc;
  t.codec_bytes_size = 4;
  // 3600 ticks at 90000 per second is 40 ms, or 25 frames a second.
  t.sample_duration = 3600;
  t.timescale = 90000;
  t.width = 320;
  t.height = 240;
  t.codec = kwel::media::CODEC_VIDEO_H264;
  return t;
}

track_info_t Audio() {
  static const uint8_t asc[2] = {0x11, 0x90};
  track_info_t t;
  t.codec_bytes = asc;
  t.codec_bytes_size = 2;
  t.sample_duration = 1024;
  t.timescale = 48000;
  t.channels = 1;
  t.codec = kwel::media::CODEC_AUDIO_AAC;
  return t;
}

std::unique_ptr<WriterMP4> Make(const track_info_t* audio, const track_info_t* video, MemoryFile& file) {
  // Starts at a value other than success, so the check below also proves that Create set it.
  int32_t result = -1;
  auto writer = WriterMP4::Create("mp4", audio, video, &file, &result);
  EXPECT_EQ(result, 0);
  return writer;
}

// Decoding time, its timescale, then the composition offset: here exactly one second in, with no
// offset.
const dts_cts_t kVideoTs{{0, 90000}, 0};
const dts_cts_t kAudioTs{{0, 48000}, 0};

TEST(WriterMP4Test, CreateRefusesNoTrackOrNoObserver) {
  MemoryFile file;
  const track_info_t video = Video();
  int32_t result = 0;
  EXPECT_EQ(WriterMP4::Create("mp4", nullptr, nullptr, &file, &result), nullptr);
  EXPECT_EQ(result, kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  EXPECT_EQ(WriterMP4::Create("mp4", nullptr, &video, nullptr, &result), nullptr);
  EXPECT_EQ(result, kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
}

TEST(WriterMP4Test, FlushWithoutFramesWritesNothing) {
  MemoryFile file;
  const track_info_t video = Video();
  auto writer = Make(nullptr, &video, file);
  // An empty recording is a success, and not even the file header appears: it is held back until
  // there is a sample to write.
  EXPECT_EQ(writer->Flush(), 0);
  EXPECT_TRUE(file.bytes.empty());
}

TEST(WriterMP4Test, SlicesGoToMediaDataAndParameterSetsAreDropped) {
  MemoryFile file;
  const track_info_t video = Video();
  auto writer = Make(nullptr, &video, file);
  const Bytes idr = Nal(0x65, 20);
  // In H.264 the low five bits of the header are the unit type: 9 is a delimiter, 7 and 8 are
  // parameter sets, 6 is SEI and 5 is an IDR slice. Only the last should be kept.
  const Bytes frame = Concat({Nal(0x09, 2), Nal(0x67, 8), Nal(0x68, 4), Nal(0x06, 5), idr});
  // The return value is the number of input bytes consumed, 59 here, and not the 24 bytes that
  // reach the file.
  EXPECT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &kVideoTs, true), static_cast<int64_t>(frame.size()));
  // Only parameter sets and SEI: no sample, no error.
  const Bytes headers = Concat({Nal(0x67, 8), Nal(0x06, 5)});
  EXPECT_EQ(writer->WriteVideoData(headers.data(), headers.size(), &kVideoTs, false),
            static_cast<int64_t>(headers.size()));
  ASSERT_EQ(writer->Flush(), 0);

  // ftyp (32) and the 16-byte media-data header put the first sample at 48.
  ASSERT_GT(file.bytes.size(), 48 + idr.size());
  EXPECT_EQ(Bytes(file.bytes.begin() + 48, file.bytes.begin() + 48 + static_cast<std::ptrdiff_t>(idr.size())), idr);
  // The media-data box starts at 32 with a 4-byte size and the type, so its 64-bit size sits at
  // 40. It counts its own 16-byte header: 16 + 24 = 40.
  EXPECT_EQ(Be64(file.bytes, 40), 16 + idr.size()) << "patched media-data size";
  EXPECT_EQ(Find(file.bytes, "moov"), 48 + idr.size() + 4) << "movie box right after the media data";
  const size_t stsz = Find(file.bytes, "stsz");
  // From the type letters, 4 bytes of version and flags and 4 of common sample size come before
  // the count. One sample shows that the header-only call added no entry.
  EXPECT_EQ(Be32(file.bytes, stsz + 12), 1u) << "one sample";
}

struct sample_case_t {
  const char* name;
  kwel::media::codec_type_t codec;
  Bytes frame;
  Bytes sample;  // what must reach the media data
};

// Frames made only of slices pass as they are; anything else is rebuilt
// from the slices alone.
TEST(WriterMP4Test, SampleIsTheFrameWhenEverythingIsSliceElseTheSlices) {
  // Types 1 and 5 are both slices, whatever the upper header bits say: 0x41 and 0x01 are each type
  // 1.
  const Bytes p1 = Nal(0x41, 9), p2 = Nal(0x01, 30), idr = Nal(0x65, 12);
  // H.265 keeps the type in the six bits above the lowest one: 0x02 gives 1, 0x26 gives 19 (an IDR
  // slice) and 0x40 gives 32 (a parameter set).
  const Bytes h265_slice = Nal(0x02, 10), h265_idr = Nal(0x26, 7), vps = Nal(0x40, 6);
  // A length prefix of zero with no unit behind it.
  const Bytes zero{0, 0, 0, 0};
  // Three bytes are too few even for a length prefix.
  const Bytes trailing{0, 0, 7};
  const std::vector<sample_case_t> cases = {
      {"one slice", kwel::media::CODEC_VIDEO_H264, p1, p1},
      {"two slices", kwel::media::CODEC_VIDEO_H264, Concat({p1, p2}), Concat({p1, p2})},
      {"SEI between slices", kwel::media::CODEC_VIDEO_H264, Concat({p1, Nal(0x06, 4), p2}), Concat({p1, p2})},
      {"parameter sets first", kwel::media::CODEC_VIDEO_H264, Concat({Nal(0x67, 8), Nal(0x68, 4), idr}), idr},
      {"empty unit", kwel::media::CODEC_VIDEO_H264, Concat({p1, zero, p2}), Concat({p1, p2})},
      {"bytes after the last unit", kwel::media::CODEC_VIDEO_H264, Concat({p1, trailing}), p1},
      {"unit longer than the frame", kwel::media::CODEC_VIDEO_H264, Concat({p1, Bytes{0, 0, 1, 0, 0x41, 1}}), p1},
      {"H.265 slices", kwel::media::CODEC_VIDEO_H265, Concat({h265_idr, h265_slice}), Concat({h265_idr, h265_slice})},
      {"H.265 parameter set", kwel::media::CODEC_VIDEO_H265, Concat({vps, h265_idr}), h265_idr},
  };
  for (const auto& c : cases) {
    MemoryFile file;
    track_info_t video = Video();
    video.codec = c.codec;
    auto writer = Make(nullptr, &video, file);
    // Dropped or malformed bytes still count as consumed, so the result is the full frame size in
    // every case.
    ASSERT_EQ(writer->WriteVideoData(c.frame.data(), c.frame.size(), &kVideoTs, true, c.codec),
              static_cast<int64_t>(c.frame.size()))
        << c.name;
    // Must come before Flush: until then the sample is the last thing in the file, and afterwards
    // the movie box follows it.
    EXPECT_EQ(Bytes(file.bytes.begin() + 48, file.bytes.end()), c.sample) << c.name;
    ASSERT_EQ(writer->Flush(), 0) << c.name;
    EXPECT_EQ(Be64(file.bytes, 40), 16 + c.sample.size()) << c.name;
  }
}

// The observer gets the sample where it lies in the frame when the kept
// units are one piece of it, so a caller may pass lent bytes on uncopied;
// kept units with others between them are copied together.
TEST(WriterMP4Test, KeptUnitsInOnePieceAreWrittenFromTheFrameItself) {
  const Bytes p1 = Nal(0x41, 9), p2 = Nal(0x01, 30), idr = Nal(0x65, 12), sei = Nal(0x06, 4);
  // 12 + 8 = 20 bytes, so the IDR slice behind them is expected at offset 20 of the frame.
  const Bytes params = Concat({Nal(0x67, 8), Nal(0x68, 4)});
  struct case_t {
    const char* name;
    Bytes frame;
    int64_t at;  // where the sample starts in the frame; -1: copied
    Bytes sample;
  };
  const std::vector<case_t> cases = {
      {"whole frame", Concat({p1, p2}), 0, Concat({p1, p2})},
      {"parameter sets first", Concat({params, idr}), static_cast<int64_t>(params.size()), idr},
      {"SEI last", Concat({p1, p2, sei}), 0, Concat({p1, p2})},
      {"SEI between slices", Concat({p1, sei, p2}), -1, Concat({p1, p2})},
      {"empty unit between slices", Concat({p1, Bytes{0, 0, 0, 0}, p2}), -1, Concat({p1, p2})},
  };
  for (const auto& c : cases) {
    MemoryFile file;
    track_info_t video = Video();
    auto writer = Make(nullptr, &video, file);
    ASSERT_EQ(writer->WriteVideoData(c.frame.data(), c.frame.size(), &kVideoTs, true, kwel::media::CODEC_VIDEO_H264),
              static_cast<int64_t>(c.frame.size()))
        << c.name;
    EXPECT_EQ(Bytes(file.bytes.begin() + 48, file.bytes.end()), c.sample) << c.name;
    // Relies on the sample being the latest write, which holds as Flush has not been called.
    const bool in_frame = file.last_data >= c.frame.data() && file.last_data < c.frame.data() + c.frame.size();
    if (c.at >= 0) {
      EXPECT_EQ(file.last_data, c.frame.data() + c.at) << c.name;
    } else {
      EXPECT_FALSE(in_frame) << c.name;
    }
  }
}

TEST(WriterMP4Test, AudioFrameWithoutAudioTrackIsWrittenThenFails) {
  MemoryFile file;
  const track_info_t video = Video();
  auto writer = Make(nullptr, &video, file);
  const Bytes aac(10, 0x21);
  // The error comes late: the file header and the frame are already in the output, as the size
  // check below shows with 48 + 10 = 58 bytes.
  EXPECT_EQ(writer->WriteAudioData(aac.data(), aac.size(), &kAudioTs), kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  EXPECT_EQ(file.bytes.size(), 48 + aac.size());
}

TEST(WriterMP4Test, AdtsHeaderIsStripped) {
  MemoryFile file;
  const track_info_t audio = Audio();
  auto writer = Make(&audio, nullptr, file);
  // Protection absent (F1): 7 header bytes; frame length 12.
  const Bytes adts{0xFF, 0xF1, 0x50, 0x40, 0x01, 0x9F, 0xFC, 1, 2, 3, 4, 5};
  // The 13-bit frame length spans bytes 3 to 5: 0x01 << 3 is 8, plus 0x9F >> 5, which is 4, makes
  // 12. The result counts the header too, although only 5 bytes are stored.
  ASSERT_EQ(writer->WriteAudioData(adts.data(), adts.size(), &kAudioTs), static_cast<int64_t>(adts.size()));
  EXPECT_EQ(Bytes(file.bytes.begin() + 48, file.bytes.end()), (Bytes{1, 2, 3, 4, 5}));
  // A header whose length runs past the frame is refused.
  const Bytes bad{0xFF, 0xF1, 0x50, 0x40, 0x7F, 0xFF, 0xFC, 1};
  // The length here decodes to 0x7F << 3 plus 7, or 1023, against a frame of 8 bytes.
  EXPECT_EQ(writer->WriteAudioData(bad.data(), bad.size(), &kAudioTs), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
}

TEST(WriterMP4Test, InterleavedTracksGiveOneChunkPerRun) {
  MemoryFile file;
  const track_info_t audio = Audio();
  const track_info_t video = Video();
  auto writer = Make(&audio, &video, file);
  const Bytes a(10, 0x21);
  const Bytes v = Nal(0x41, 30);
  int64_t t = 0;
  // Consecutive samples of one track share a chunk, so this order gives audio two chunks and video
  // one.
  for (char kind : std::string("aavva")) {
    if (kind == 'a') {
      const dts_cts_t ts{{t * 1024, 48000}, 0};
      ASSERT_GT(writer->WriteAudioData(a.data(), a.size(), &ts), 0);
    } else {
      const dts_cts_t ts{{t * 3600, 90000}, 0};
      ASSERT_GT(writer->WriteVideoData(v.data(), v.size(), &ts, true), 0);
    }
    ++t;
  }
  ASSERT_EQ(writer->Flush(), 0);
  // Audio is track 1 and comes first in the movie box.
  const size_t audio_co64 = Find(file.bytes, "co64");
  // Starts past the first match, which would otherwise be found again.
  const size_t video_co64 = Find(file.bytes, "co64", audio_co64 + 4);
  // The entry count is 8 bytes after the type letters and the 64-bit offsets start at 12.
  ASSERT_EQ(Be32(file.bytes, audio_co64 + 8), 2u);
  EXPECT_EQ(Be64(file.bytes, audio_co64 + 12), 48u);
  // Two audio frames of 10 bytes and two video units of 34 come before the last audio frame: 48 +
  // 20 + 68 = 136.
  EXPECT_EQ(Be64(file.bytes, audio_co64 + 20), 48u + 2 * a.size() + 2 * v.size());
  ASSERT_EQ(Be32(file.bytes, video_co64 + 8), 1u);
  EXPECT_EQ(Be64(file.bytes, video_co64 + 12), 48u + 2 * a.size());
}

TEST(WriterMP4Test, PresetMediaDataSizeMismatchFailsFlush) {
  MemoryFile file;
  const track_info_t video = Video();
  auto writer = Make(nullptr, &video, file);
  // Announces a size that the single 34-byte sample cannot match, so Flush has to refuse.
  writer->MdatSize(1000);
  const Bytes v = Nal(0x65, 30);
  ASSERT_GT(writer->WriteVideoData(v.data(), v.size(), &kVideoTs, true), 0);
  EXPECT_EQ(writer->Flush(), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(Find(file.bytes, "moov"), file.bytes.size()) << "no movie box";
}

TEST(WriterMP4Test, FaststartPassPutsMovieBoxInFront) {
  const track_info_t video = Video();
  const Bytes v = Nal(0x65, 30);
  MemoryFile first;
  auto writer = Make(nullptr, &video, first);
  ASSERT_GT(writer->WriteVideoData(v.data(), v.size(), &kVideoTs, true), 0);
  ASSERT_EQ(writer->Flush(), 0);
  // Taken after Flush, when the sample sizes and chunk offsets of the first pass are known.
  const std::vector<uint8_t> moov = writer->GetFaststartMoov();
  ASSERT_FALSE(moov.empty());

  MemoryFile second;
  auto again = Make(nullptr, &video, second);
  // The movie box and the media-data size both go in ahead of the samples, so they are set before
  // the first write. The second pass must then repeat the same frames, since the box already
  // describes them.
  again->SetFaststartMoov(moov);
  again->MdatSize(writer->MdatSize());
  ASSERT_GT(again->WriteVideoData(v.data(), v.size(), &kVideoTs, true), 0);
  ASSERT_EQ(again->Flush(), 0);
  EXPECT_EQ(Find(second.bytes, "moov"), 36u);
  const size_t mdat = Find(second.bytes, "mdat");
  EXPECT_EQ(mdat, 32u + moov.size() + 4);
  const size_t co64 = Find(second.bytes, "co64");
  // 4 type letters and the 8-byte size lie between mdat and the sample. The offset was 48 in the
  // first file and is larger here by the size of the movie box.
  EXPECT_EQ(Be64(second.bytes, co64 + 12), mdat + 12) << "chunk offset points at the sample";
  // The file ends with the sample: this Flush adds no second movie box.
  EXPECT_EQ(second.bytes.size(), mdat + 12 + v.size());
}

// Presentation order differs from decoding order with B-frames: each video
// sample's offset goes into a composition-offset box right after stts.
TEST(WriterMP4Test, CompositionOffsetsGoIntoCttsAfterStts) {
  MemoryFile file;
  const track_info_t video = Video();
  auto writer = Make(nullptr, &video, file);
  const Bytes idr = Nal(0x65, 20);
  const Bytes slice = Nal(0x41, 12);
  // Millisecond timestamps: 80 ms is 7200 in the track's 90 kHz.
  const uint32_t offsets[] = {80, 0, 0, 80};
  for (int i = 0; i < 4; ++i) {
    const dts_cts_t ts{{i * 40, 1000}, offsets[i]};
    const Bytes& f = i == 0 ? idr : slice;
    ASSERT_EQ(writer->WriteVideoData(f.data(), f.size(), &ts, i == 0), static_cast<int64_t>(f.size()));
  }
  ASSERT_EQ(writer->Flush(), 0);

  const size_t ctts = Find(file.bytes, "ctts");
  // Stops here if the box is absent, since Find would then return the file size and the ranges
  // below would run past the end.
  ASSERT_LT(ctts, file.bytes.size());
  const Bytes golden = {
      0x00, 0x00, 0x00, 0x28, 'c',  't',  't',  's',   // size 40
      0x00, 0x00, 0x00, 0x00,                          // version 0, flags 0
      0x00, 0x00, 0x00, 0x03,                          // three runs
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1C, 0x20,  // 1 sample at 7200
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // 2 samples at 0
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1C, 0x20,  // 1 sample at 7200
  };
  EXPECT_EQ(Bytes(file.bytes.begin() + static_cast<std::ptrdiff_t>(ctts - 4),
                  file.bytes.begin() + static_cast<std::ptrdiff_t>(ctts - 4 + golden.size())),
            golden);
  const size_t stts = Find(file.bytes, "stts");
  // The start of stts plus its own size must land on the start of ctts.
  EXPECT_EQ(stts - 4 + Be32(file.bytes, stts - 4), ctts - 4) << "ctts follows stts";
  const size_t next = ctts - 4 + golden.size();
  EXPECT_EQ(std::string(file.bytes.begin() + static_cast<std::ptrdiff_t>(next + 4),
                        file.bytes.begin() + static_cast<std::ptrdiff_t>(next + 8)),
            "stss");
}

TEST(WriterMP4Test, NoCttsWithoutCompositionOffsets) {
  MemoryFile with_zero;
  const track_info_t video = Video();
  auto writer = Make(nullptr, &video, with_zero);
  const Bytes idr = Nal(0x65, 20);
  for (int i = 0; i < 3; ++i) {
    // Decoding times advance but every offset is zero, so the box would carry no information and
    // is left out.
    const dts_cts_t ts{{i * 3600, 90000}, 0};
    ASSERT_EQ(writer->WriteVideoData(idr.data(), idr.size(), &ts, true), static_cast<int64_t>(idr.size()));
  }
  ASSERT_EQ(writer->Flush(), 0);
  EXPECT_EQ(Find(with_zero.bytes, "ctts"), with_zero.bytes.size());
}

}  // namespace
}  // namespace kwel::mediaformats
