// The append engine end to end: chunk files written by the record writer
// appended into preallocated containers and read back with the reader; no
// room, unusable sources, foreign locks, options, and crash safety under
// SIGKILL.

#include "kwel_mediaformats/tzrioappend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzriofile.h"
#include "tzriotestutil.h"
#include "support/kwellogcapture.h"
#include "support/mediastreams.h"
#include "support/recordingplan.h"

namespace kwel::mediaformats {
namespace {

using internal::record_header_t;
using internal::record_info_t;
using internal::TzrIoFile;
using tzriotest::Bytes;
using tzriotest::frame_t;

constexpr int32_t kNotPartitioned = static_cast<int32_t>(0x800C0007);
constexpr int32_t kNotEnoughSpace = static_cast<int32_t>(0x800C0006);
constexpr int32_t kLocked = static_cast<int32_t>(0x800C0021);
constexpr int32_t kRecordRefused = static_cast<int32_t>(0x800C0029);

// Every frame the reader gives back, or as many as it reads before failing.
std::vector<frame_t> ReadFrames(const std::string& path, int32_t& failure) {
  std::vector<frame_t> frames;
  int32_t result = 0;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
  failure = result;
  if (!reader) {
    return frames;
  }
  for (;;) {
    kwel::media::media_frame_t* f = reader->ReadFrame(result);
    if (f == nullptr) {
      failure = result;
      break;
    }
    frame_t frame;
    frame.tid = f->tid;
    frame.payload = testing::PayloadOf(*f);
    frame.dts = f->timestamps.dts.value;
    frame.key = f->keyFrame;
    frame.wallClock = f->clockSync != nullptr ? f->clockSync->ToWallClock(f->timestamps, 1000) : -1;
    frames.push_back(std::move(frame));
  }
  return frames;
}

bool SameFrame(const frame_t& a, const frame_t& b) {
  return a.tid == b.tid && a.payload == b.payload && a.dts == b.dts && a.key == b.key && a.wallClock == b.wallClock;
}

bool SameFrames(const std::vector<frame_t>& got, const std::vector<frame_t>& want, size_t count) {
  if (got.size() < count || want.size() < count) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!SameFrame(got[i], want[i])) {
      return false;
    }
  }
  return true;
}

class TzrIoAppendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kwel::testsupport::InstallLogCapture(); }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // A chunk file; its frames are added to the writer's list.
  std::string Chunk(const std::string& name, int gops, int framesPerGop, size_t frameSize) {
    const Bytes bytes = writer_.Chunk(1700000000000LL + dts_ / 90, dts_, gops, framesPerGop, frameSize);
    dts_ += int64_t{gops} * framesPerGop * 3000;
    tzriotest::WriteFileBytes(Path(name), bytes);
    return Path(name);
  }

  int64_t Append(const std::string& src, const std::string& dst, bool createNew) {
    return TzrIoAppend::Append(src, dst, createNew, fixed_metadata_t{0x1122334455667788ULL, 0x99AABBCC}, {5, 6});
  }

  testing::TempDir dir_;
  // Records of at most 4096 bytes: larger frames are split into chunks.
  tzriotest::ChunkWriter writer_{4096};
  int64_t dts_ = 900000;
};

TEST_F(TzrIoAppendTest, AppendedChunksReadBackFrameByFrameWithSeekPointsForEveryKeyFrame) {
  const std::string dst = Path("container.tzr");
  tzriotest::MakePreallocated(dst, 4 << 20);
  std::mt19937 rng(7);
  const int chunks = 36;
  for (int i = 0; i < chunks; ++i) {
    const std::string src = Chunk("chunk" + std::to_string(i), 1 + i % 2, 3 + i % 4, 500 + (rng() % 6000));
    const bool createNew = i % 9 == 5;
    ASSERT_GT(Append(src, dst, createNew), 0) << "chunk " << i;
  }
  // The options in force, once per process.
  EXPECT_TRUE(kwel::testsupport::LogContains("TzrIoAppend::Append active setup: Buffered.NoFlush"));

  int32_t failure = 0;
  const std::vector<frame_t> frames = ReadFrames(dst, failure);
  EXPECT_EQ(failure, 0);
  ASSERT_EQ(frames.size(), writer_.frames.size());
  EXPECT_TRUE(SameFrames(frames, writer_.frames, frames.size()));

  TzrIoFile file("check");
  ASSERT_EQ(file.Open(dst, true), 4 << 20);
  EXPECT_EQ(file.PartitionCount(), 5u);  // the first and one per new request
  size_t keys = 0;
  for (const auto& f : writer_.frames) {
    keys += f.key ? 1 : 0;
  }
  size_t seekPoints = 0;
  int64_t previousWallClock = -1;
  for (auto& p : file.Partitions()) {
    ASSERT_EQ(p.LoadSeekpoints(), 0);
    EXPECT_EQ(p.FixedMetadata()._u64, 0x1122334455667788ULL);
    EXPECT_EQ(p.DynamicMetadata(), (Bytes{5, 6}));
    for (const auto& sp : p.SeekPoints()) {
      // A seek point names the clock sync right before its key frame.
      record_info_t rec;
      const int64_t next = file.ReadRecordHeader(sp._offset, rec);
      ASSERT_EQ(rec.tid, TZR_TID_CLOCK_SYNC);
      file.ReadRecordHeader(next, rec);
      EXPECT_EQ(rec.tid, TZR_TID_H264);
      EXPECT_TRUE(rec.key);
      EXPECT_GT(sp._wallClockMillis, previousWallClock);
      previousWallClock = sp._wallClockMillis;
      ++seekPoints;
    }
  }
  EXPECT_EQ(seekPoints, keys);
  // Behind the last footer only free space.
  const auto& last = file.Partitions().back();
  int64_t pos = last.FooterInfo().offset + last.FooterInfo().size;
  while (pos > 0) {
    record_info_t rec;
    pos = file.ReadRecordHeader(pos, rec);
    ASSERT_GE(pos, 0);
    if (pos > 0) {
      EXPECT_EQ(rec.tid, TZR_TID_SKIP);
    }
  }
}

class NoRoomTest : public TzrIoAppendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoRoomTest, AppendRefusedWhenNoRoomLeavesTheDestinationByteIdentical) {
  const bool createNew = GetParam();
  const std::string dst = Path("small.tzr");
  tzriotest::MakePreallocated(dst, 256 << 10);
  int64_t r = 0;
  int appended = 0;
  for (int i = 0; i < 64; ++i) {
    const std::string src = Chunk("c" + std::to_string(i), 1, 5, 6000);
    const uint64_t before = tzriotest::FileHash(dst);
    r = Append(src, dst, createNew && i > 0);
    if (r < 0) {
      EXPECT_EQ(tzriotest::FileHash(dst), before);
      break;
    }
    ++appended;
  }
  EXPECT_EQ(r, kNotEnoughSpace);
  EXPECT_GT(appended, 3);
  // What is there still reads back.
  int32_t failure = 0;
  const auto frames = ReadFrames(dst, failure);
  EXPECT_EQ(failure, 0);
  EXPECT_EQ(frames.size(), static_cast<size_t>(appended) * 5);
}

INSTANTIATE_TEST_SUITE_P(IntoLastOrNewPartition, NoRoomTest, ::testing::Bool());

TEST_F(TzrIoAppendTest, RoomIsCheckedOnlyInTheTargetPartition) {
  const std::string c1 = Chunk("c1", 1, 2, 100), c2 = Chunk("c2", 1, 2, 100);
  // An empty file has no room even for an empty partition.
  tzriotest::MakePreallocated(Path("empty"), 0);
  EXPECT_EQ(Append(c1, Path("empty"), false), kNotEnoughSpace);
  // A fresh container gets one partition over the whole file either way.
  tzriotest::MakePreallocated(Path("d"), 4096);
  ASSERT_GT(Append(c1, Path("d"), true), 0);
  {
    TzrIoFile file("t");
    ASSERT_EQ(file.Open(Path("d"), true), 4096);
    ASSERT_EQ(file.PartitionCount(), 1u);
    EXPECT_EQ(file.Partitions().front().Full(), (internal::bounds_t{0, 4096}));
  }
  // No room for the content in the last partition, nor in a new partition
  // made from its free tail: the new partition is rolled back.
  const uint64_t before = tzriotest::FileHash(Path("d"));
  const std::string big = Chunk("big", 1, 3, 1500);
  EXPECT_EQ(Append(big, Path("d"), false), kNotEnoughSpace);
  EXPECT_EQ(Append(big, Path("d"), true), kNotEnoughSpace);
  EXPECT_EQ(tzriotest::FileHash(Path("d")), before);
  ASSERT_GT(Append(c2, Path("d"), true), 0);

  // A tail too short for even an empty partition.
  int64_t footerEnd = 0;
  {
    TzrIoFile file("t");
    ASSERT_EQ(file.Open(Path("d"), true), 4096);
    const auto& first = file.Partitions().front();
    footerEnd = first.FooterInfo().offset + first.FooterInfo().size;
  }
  tzriotest::MakePreallocated(Path("tight"), footerEnd + 64);
  ASSERT_GT(Append(c1, Path("tight"), false), 0);
  const uint64_t tight = tzriotest::FileHash(Path("tight"));
  EXPECT_EQ(Append(c2, Path("tight"), true), kNotEnoughSpace);
  EXPECT_TRUE(kwel::testsupport::LogContains(" CreatePartitionFromSource failed: No space left on device"));
  EXPECT_EQ(tzriotest::FileHash(Path("tight")), tight);
}

Bytes Rec(uint16_t tid, int64_t dts, bool key, const Bytes& payload) {
  return internal::SerializeRecord(record_header_t{tid, {{dts, 90000}, 0}, key}, payload);
}

// A chunk by hand: header (content size 0), the records, a footer whose
// content size matches.
Bytes HandChunk(const std::vector<Bytes>& records) {
  Bytes b = internal::SerializeRecord(record_header_t{TZR_TID_PARTITION_HEADER, {{-1, 0}, 0}, false},
                                      internal::EncodeHeaderPayload(0, fixed_metadata_t{}, {}));
  const size_t h = b.size();
  for (const auto& r : records) {
    b.insert(b.end(), r.begin(), r.end());
  }
  const Bytes footer = internal::SerializeRecord(record_header_t{TZR_TID_PARTITION_FOOTER, {{-1, 0}, 0}, false},
                                                 internal::EncodeFooterPayload(b.size() - h, {}));
  b.insert(b.end(), footer.begin(), footer.end());
  return b;
}

struct bad_source_t {
  const char* name;
  Bytes bytes;
  int32_t result;
  const char* line;
};

class BadSourceTest : public TzrIoAppendTest, public ::testing::WithParamInterface<bad_source_t> {};

TEST_P(BadSourceTest, UnusableSourceIsRefusedWithoutTouchingTheDestination) {
  const bad_source_t& c = GetParam();
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 1 << 20);
  ASSERT_GT(Append(Chunk("good", 1, 3, 500), dst, false), 0);
  const uint64_t before = tzriotest::FileHash(dst);
  std::string src = Path("missing");
  if (!c.bytes.empty() || std::string(c.name) != "Missing") {
    src = Path("bad");
    tzriotest::WriteFileBytes(src, c.bytes);
  }
  EXPECT_EQ(Append(src, dst, false), c.result);
  EXPECT_EQ(tzriotest::FileHash(dst), before);
  EXPECT_TRUE(kwel::testsupport::LogContains(c.line)) << c.line;
}

const Bytes kPayload(40, 9);

INSTANTIATE_TEST_SUITE_P(
    Sources, BadSourceTest,
    ::testing::Values(
        bad_source_t{"HeaderInsideContent",
                     HandChunk({Rec(TZR_TID_H264, 100, true, kPayload),
                                internal::SerializeRecord(
                                    record_header_t{TZR_TID_PARTITION_HEADER, {{-1, 0}, 0}, false},
                                    internal::EncodeHeaderPayload(0, fixed_metadata_t{}, {}))}),
                     kNotPartitioned, " content verification failed: Bad message"},
        bad_source_t{"DecreasingDtsOnOneTrack",
                     HandChunk({Rec(TZR_TID_H264, 100, true, kPayload), Rec(TZR_TID_AAC, 50, true, kPayload),
                                Rec(TZR_TID_H264, 90, false, kPayload)}),
                     kNotPartitioned, " content verification failed: Bad message"},
        bad_source_t{"EmptyContent", HandChunk({}), kNotPartitioned, " empty source "},
        bad_source_t{"NoPartition", Bytes(Rec(TZR_TID_SKIP, -1, false, Bytes(48, 0))), kNotPartitioned, " is empty"},
        bad_source_t{"Corrupt", Bytes(64, 0xEE), kNotPartitioned, " failed: Bad message"},
        bad_source_t{"Missing", {}, static_cast<int32_t>(0x80000002), " failed: No such file or directory"}),
    [](const ::testing::TestParamInfo<bad_source_t>& info) { return std::string(info.param.name); });

// A chunk as the stream receiver writes it, from the media ffmpeg made:
// second `s` of the H.264 sample on a stream clock above 2^32 (so that its
// DTS fields are 64 bits wide), the AAC of a second in ADTS frames, and the
// JPEG image after the clock sync.
Bytes MediaChunk(const std::string& dir, int s, const std::string& aac = "a.aac") {
  static const std::vector<testing::es_frame_t> video =
      testing::ReadAnnexB(testing::MediaDir() + "/a.h264", kwel::media::CODEC_VIDEO_H264);
  const std::vector<Bytes> audio = testing::ReadAdts(testing::MediaDir() + "/" + aac);
  testing::recording_plan_t plan;
  plan.video.assign(video.begin() + 25 * s, video.begin() + 25 * (s + 1));
  const size_t firstAudio = static_cast<size_t>(s) * 47;
  plan.audio.assign(audio.begin() + static_cast<std::ptrdiff_t>(firstAudio),
                    audio.begin() + static_cast<std::ptrdiff_t>(firstAudio + 47));
  plan.start_dts = (int64_t{1} << 32) + int64_t{s} * 90000;
  plan.start_wall_ms = 1700000000000 + int64_t{s} * 1000;
  plan.jpeg_at = {0};
  plan.jpeg = testing::ReadFile(testing::MediaDir() + "/image.jpg");
  const std::vector<std::string> files = testing::WriteRecording(plan, dir, "second" + std::to_string(s));
  if (files.size() != 1) {
    throw std::runtime_error("one chunk file expected");
  }
  return tzriotest::ReadFileBytes(files[0]);
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}

// One field of one record of a real chunk broken.
struct bad_record_t {
  const char* name;
  uint16_t tid;
  size_t nth;  // which record of the track
  void (*breakIt)(Bytes&, const testing::found_record_t&);
  const char* why;  // the fault named in the log line
};

// A record of a chunk as a case has it, through the buffered engine and
// the older appender.
template <class Case>
class RecordCaseTest : public TzrIoAppendTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
 protected:
  void SetUp() override {
    defaults_ = TzrIoAppend::GetOptions();
    TzrIoAppend::SetOptions(TzrIoAppend::Options{std::get<1>(this->GetParam()), true, TzrIoAppend::NoFlush});
  }
  void TearDown() override { TzrIoAppend::SetOptions(defaults_); }

  int64_t FileAppend(const std::string& src, const std::string& dst) {
    const fixed_metadata_t fixed{};
    return TZRFileAppend(src, dst, fixed, nullptr, 0, false);
  }

  // Changes the nth record of the track.
  static void ChangeRecord(Bytes& chunk, uint16_t tid, size_t nth,
                           void (*change)(Bytes&, const testing::found_record_t&)) {
    std::vector<testing::found_record_t> ofTrack;
    for (const auto& r : testing::RecordsOf(chunk)) {
      if (r.tid == tid) {
        ofTrack.push_back(r);
      }
    }
    ASSERT_GT(ofTrack.size(), nth);
    change(chunk, ofTrack[nth]);
  }

  // The container holds these frames and no others.
  static void ExpectFrames(const std::string& dst, const std::vector<frame_t>& want) {
    int32_t failure = 0;
    const std::vector<frame_t> got = ReadFrames(dst, failure);
    EXPECT_EQ(failure, 0);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(SameFrames(got, want, want.size()));
  }

  TzrIoAppend::Options defaults_;
};

using BadRecordTest = RecordCaseTest<bad_record_t>;

// Through the facade the recorder calls, with the buffered engine and with
// the older appender: the chunk is refused as a whole, the container stays
// byte for byte as it was, and what follows is appended and read as usual.
TEST_P(BadRecordTest, ARecordTheReaderRefusesKeepsTheWholeChunkOut) {
  const bad_record_t& c = std::get<0>(GetParam());
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 4 << 20);
  const std::string before = Path("before.tzr"), bad = Path("bad.tzr"), after = Path("after.tzr");
  tzriotest::WriteFileBytes(before, MediaChunk(dir_.Path(), 0));
  tzriotest::WriteFileBytes(after, MediaChunk(dir_.Path(), 2));
  Bytes broken = MediaChunk(dir_.Path(), 1);
  ASSERT_NO_FATAL_FAILURE(ChangeRecord(broken, c.tid, c.nth, c.breakIt));
  tzriotest::WriteFileBytes(bad, broken);

  ASSERT_GT(FileAppend(before, dst), 0);
  const uint64_t hash = tzriotest::FileHash(dst);
  EXPECT_EQ(FileAppend(bad, dst), kRecordRefused);
  EXPECT_EQ(tzriotest::FileHash(dst), hash);
  EXPECT_TRUE(kwel::testsupport::LogContains(std::string(" refused: ") + c.why)) << c.why;
  ASSERT_GT(FileAppend(after, dst), 0);

  int32_t failure = 0;
  std::vector<frame_t> want = ReadFrames(before, failure);
  const std::vector<frame_t> more = ReadFrames(after, failure);
  want.insert(want.end(), more.begin(), more.end());
  ASSERT_EQ(want.size(), 2u * (25 + 47 + 1));
  ExpectFrames(dst, want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, BadRecordTest,
    ::testing::Combine(
        ::testing::Values(
            bad_record_t{"TrackIdZero", TZR_TID_H264, 2,
                         [](Bytes& b, const testing::found_record_t& r) { testing::SetTrackId(b, r, 0); },
                         "invalid track id"},
            bad_record_t{"SizeMarkerDisagrees", TZR_TID_H264, 2,
                         [](Bytes& b, const testing::found_record_t& r) {
                           PutBe32(b, r.offset + r.size - 4, static_cast<uint32_t>(r.size));
                         },
                         "size marker missing or wrong"},
            bad_record_t{"DtsOnTheUnusedClockCode", TZR_TID_H264, 2,
                         [](Bytes& b, const testing::found_record_t& r) { b[r.offset + 5] |= 0x0F; },
                         "DTS on the unused clock code"},
            bad_record_t{"ClockSyncNanosOfASecond", TZR_TID_CLOCK_SYNC, 0,
                         [](Bytes& b, const testing::found_record_t& r) {
                           PutBe32(b, r.offset + r.headerLength + 4, 1000000000);
                         },
                         "bad clock sync"},
            bad_record_t{"JpegWithoutStartOfImage", TZR_TID_JPEG, 0,
                         [](Bytes& b, const testing::found_record_t& r) { b[r.offset + r.headerLength + 1] = 0xD9; },
                         "JPEG image without FF D8 FF"},
            bad_record_t{"NegativeDts", TZR_TID_H264, 2,
                         [](Bytes& b, const testing::found_record_t& r) {
                           // 64-bit DTS right after the sequence number.
                           ASSERT_EQ(r.flags & (TZR_FLAG_DTS | TZR_FLAG_DTS64 | TZR_FLAG_CLOCK_CODE_MASK), 0x0C0C);
                           b[r.offset + 8] |= 0x80;
                         },
                         "DTS beyond the signed range"},
            bad_record_t{"AdtsLengthBeyondTheRecord", TZR_TID_AAC, 4,
                         [](Bytes& b, const testing::found_record_t& r) {
                           // The 13-bit frame length across bytes 3 to 5 of the ADTS header.
                           uint8_t* adts = b.data() + r.offset + r.headerLength;
                           ASSERT_EQ(adts[0], 0xFF);
                           const uint32_t length = r.payloadSize + 1;
                           adts[3] = static_cast<uint8_t>((adts[3] & 0xFC) | (length >> 11));
                           adts[4] = static_cast<uint8_t>(length >> 3);
                           adts[5] = static_cast<uint8_t>((adts[5] & 0x1F) | ((length & 7) << 5));
                         },
                         "broken ADTS header"},
            bad_record_t{"SeekPointInsideARecord", TZR_TID_PARTITION_FOOTER, 0,
                         [](Bytes& b, const testing::found_record_t& r) {
                           // The first seek-table entry's offset, after the content length.
                           uint8_t* low = b.data() + r.offset + r.headerLength + 8 + 7;
                           ASSERT_LT(*low, 0xFC);
                           *low += 4;
                         },
                         "seek point inside a record"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<bad_record_t, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Buffered" : "Legacy");
    });

// What readers take though the MP4 writers or this format's writer would not
// make it: the chunk goes in whole with the chunks around it.
struct taken_record_t {
  const char* name;
  const char* aac;  // the chunk's audio, of the generated media
  uint16_t tid;
  size_t nth;  // which record of the track
  void (*change)(Bytes&, const testing::found_record_t&);
};

using TakenRecordTest = RecordCaseTest<taken_record_t>;

TEST_P(TakenRecordTest, ARecordTheReaderTakesGoesInWithItsChunk) {
  const taken_record_t& c = std::get<0>(GetParam());
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 4 << 20);
  const std::string paths[] = {Path("before.tzr"), Path("taken.tzr"), Path("after.tzr")};
  std::vector<frame_t> want;
  for (int s = 0; s < 3; ++s) {
    Bytes chunk = MediaChunk(dir_.Path(), s, s == 1 ? c.aac : "a.aac");
    if (s == 1 && c.change != nullptr) {
      ASSERT_NO_FATAL_FAILURE(ChangeRecord(chunk, c.tid, c.nth, c.change));
    }
    tzriotest::WriteFileBytes(paths[s], chunk);
    ASSERT_GT(FileAppend(paths[s], dst), 0) << s;
    int32_t failure = 0;
    const std::vector<frame_t> frames = ReadFrames(paths[s], failure);
    want.insert(want.end(), frames.begin(), frames.end());
  }
  ASSERT_EQ(want.size(), 3u * (25 + 47 + 1));
  ExpectFrames(dst, want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, TakenRecordTest,
    ::testing::Combine(
        ::testing::Values(taken_record_t{"Mpeg2Adts", "a2.aac", TZR_TID_AAC, 0, nullptr},
                          taken_record_t{"FlagBitsReadersIgnore", "a.aac", TZR_TID_H264, 2,
                                         [](Bytes& b, const testing::found_record_t& r) { b[r.offset + 5] |= 0x40; }}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<taken_record_t, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Buffered" : "Legacy");
    });

// Another process holding the file exclusively until told to let go.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
      (void)!::write(ready_[1], &ok, 1);
      char go;
      (void)!::read(release_[0], &go, 1);
      ::_exit(0);
    }
    char ok = 0;
    locked_ = ::read(ready_[0], &ok, 1) == 1 && ok == 1;
  }
  ~ForeignLock() {
    (void)!::write(release_[1], "x", 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      ::close(fd);
    }
  }
  bool Locked() const { return locked_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(TzrIoAppendTest, SourceThatIsASymlinkIsRefusedAndNotRead) {
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 1 << 20);
  ASSERT_GT(Append(Chunk("good", 1, 3, 500), dst, false), 0);
  const uint64_t before = tzriotest::FileHash(dst);
  const std::string target = Chunk("target", 4, 3, 500);
  const uint64_t target_before = tzriotest::FileHash(target);
  const std::string link = Path("link.tzr");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(Append(link, dst, false), kNotPartitioned);
  EXPECT_EQ(tzriotest::FileHash(dst), before);
  EXPECT_EQ(tzriotest::FileHash(target), target_before);
}

// The source is judged by what was opened: a regular file of one link.
// A chunk that had a second name once (written under another and linked
// into place) is one; a hard link to another file, or a FIFO, is not, and
// nothing of the file behind it is read.
struct source_kind_t {
  const char* name;
  const char* line;  // nullptr: appended
};

class SourceKindTest : public TzrIoAppendTest, public ::testing::WithParamInterface<source_kind_t> {};

TEST_P(SourceKindTest, OnlyARegularFileOfOneLinkIsAppended) {
  const source_kind_t& c = GetParam();
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 1 << 20);
  ASSERT_GT(Append(Chunk("good", 1, 3, 500), dst, false), 0);
  const uint64_t before = tzriotest::FileHash(dst);
  const std::string other = Chunk("other", 4, 3, 500);
  const uint64_t other_before = tzriotest::FileHash(other);
  const std::string src = Path("chunk.tzr");
  const std::string kind = c.name;
  if (kind == "LinkedIntoPlace") {
    ASSERT_EQ(::link(other.c_str(), src.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(other.c_str()), 0);
  } else if (kind == "HardLinkToAnotherFile") {
    ASSERT_EQ(::link(other.c_str(), src.c_str()), 0) << std::strerror(errno);
  } else {
    ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0) << std::strerror(errno);
  }
  const int64_t r = Append(src, dst, false);
  if (c.line == nullptr) {
    EXPECT_GT(r, 0);
    EXPECT_NE(tzriotest::FileHash(dst), before);
    return;
  }
  EXPECT_EQ(r, kNotPartitioned);
  EXPECT_EQ(tzriotest::FileHash(dst), before);
  EXPECT_EQ(tzriotest::FileHash(other), other_before);
  EXPECT_TRUE(kwel::testsupport::LogContains(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceKindTest,
                         ::testing::Values(source_kind_t{"LinkedIntoPlace", nullptr},
                                           source_kind_t{"HardLinkToAnotherFile", " failed: Too many links"},
                                           source_kind_t{"Fifo", " failed: Invalid argument"}),
                         [](const ::testing::TestParamInfo<source_kind_t>& info) { return std::string(info.param.name); });

TEST_F(TzrIoAppendTest, FileLockedByAnotherProcessIsRefused) {
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 1 << 20);
  const std::string src = Chunk("c", 1, 3, 500);
  const TzrIoAppend::Options defaults = TzrIoAppend::GetOptions();
  ASSERT_TRUE(defaults.prelocked);
  {
    // The chunk is always opened with a shared lock of its own.
    ForeignLock lock(src);
    ASSERT_TRUE(lock.Locked());
    EXPECT_EQ(Append(src, dst, false), kLocked);
  }
  {
    ForeignLock lock(dst);
    ASSERT_TRUE(lock.Locked());
    // Prelocked: the caller's lock is trusted, no flock is taken.
    EXPECT_GT(Append(src, dst, false), 0);
    TzrIoAppend::SetOptions(TzrIoAppend::Options{true, false, TzrIoAppend::NoFlush});
    const uint64_t before = tzriotest::FileHash(dst);
    EXPECT_EQ(Append(src, dst, false), kLocked);
    EXPECT_EQ(tzriotest::FileHash(dst), before);
    TzrIoAppend::SetOptions(defaults);
  }
  EXPECT_GT(Append(src, dst, false), 0);
}

TEST(TzrIoAppendOptions, EnvironmentValuesAreParsedIgnoringCase) {
  using M = TzrIoAppend;
  EXPECT_TRUE(M::ParseBool("On", false));
  EXPECT_TRUE(M::ParseBool("TRUE", false));
  EXPECT_TRUE(M::ParseBool("1", false));
  EXPECT_FALSE(M::ParseBool("yes", true));
  EXPECT_TRUE(M::ParseBool(nullptr, true));
  EXPECT_EQ(M::ParseFlushMode("LATE", M::NoFlush), M::LateFlush);
  EXPECT_EQ(M::ParseFlushMode("Full", M::NoFlush), M::FullFlush);
  EXPECT_EQ(M::ParseFlushMode("on", M::NoFlush), M::FullFlush);
  EXPECT_EQ(M::ParseFlushMode("yes", M::LateFlush), M::NoFlush);
  EXPECT_EQ(M::ParseFlushMode(nullptr, M::LateFlush), M::LateFlush);
  EXPECT_STREQ(M::FlushModeName(7), "?");

  const M::Options defaults = M::GetOptions();
  ::setenv("QV_APPEND_FLUSH", "late", 1);
  ::setenv("QV_APPEND_BUFFERED", "off", 1);
  M::SetOptions(M::Options{true, true, M::NoFlush});
  EXPECT_EQ(M::GetOptions().flush, M::LateFlush);
  EXPECT_FALSE(M::GetOptions().buffered);
  EXPECT_TRUE(M::GetOptions().prelocked);
  ::unsetenv("QV_APPEND_FLUSH");
  ::unsetenv("QV_APPEND_BUFFERED");
  M::SetOptions(defaults);
  EXPECT_EQ(M::GetOptions().flush, defaults.flush);
}

TEST_F(TzrIoAppendTest, FlushModesStillAppend) {
  const std::string dst = Path("d.tzr");
  tzriotest::MakePreallocated(dst, 1 << 20);
  const TzrIoAppend::Options defaults = TzrIoAppend::GetOptions();
  TzrIoAppend::SetOptions(TzrIoAppend::Options{true, true, TzrIoAppend::FullFlush});
  EXPECT_GT(Append(Chunk("a", 1, 3, 500), dst, false), 0);
  TzrIoAppend::SetOptions(TzrIoAppend::Options{true, true, TzrIoAppend::LateFlush});
  EXPECT_EQ(Append(Chunk("b", 4, 30, 9000), dst, false), kNotEnoughSpace);
  TzrIoAppend::SetOptions(defaults);
  int32_t failure = 0;
  EXPECT_EQ(ReadFrames(dst, failure).size(), 3u);
  EXPECT_EQ(failure, 0);
}

// Crash safety: a child appends chunk after chunk (reporting each finished
// append on a pipe) and is killed at a random moment. Partitions before the
// one being extended always read fully; the extended one reads with or
// without the chunk in flight, or is left for the recovery to repair.
TEST_F(TzrIoAppendTest, KilledAppendLeavesEarlierPartitionsReadable) {
  // The same base partitions in every round, then chunks of ~5 MB, so that
  // a good share of the kills lands while bytes are being written.
  std::vector<std::string> baseChunks;
  for (int i = 0; i < 3; ++i) {
    baseChunks.push_back(Chunk("base" + std::to_string(i), 2, 10, 3000));
  }
  const std::vector<frame_t> baseFrames = writer_.frames;
  const int64_t containerSize = 40 << 20;
  auto makeBase = [&](const std::string& path) {
    tzriotest::MakePreallocated(path, containerSize);
    for (int i = 0; i < 3; ++i) {
      ASSERT_GT(Append(baseChunks[i], path, i == 2), 0);
    }
  };
  const size_t chunkCount = 6;
  std::vector<std::string> chunks;
  std::vector<size_t> framesAfter;  // expected frame count after chunk i
  for (size_t i = 0; i < chunkCount; ++i) {
    chunks.push_back(Chunk("k" + std::to_string(i), 4, 20, 60000));
    framesAfter.push_back(writer_.frames.size());
  }
  const std::vector<frame_t>& all = writer_.frames;

  // How long one append takes here (the quickest of a few), to spread the
  // kill moments over it.
  int64_t appendMicros = 0;
  {
    const std::string scratch = Path("scratch.tzr");
    makeBase(scratch);
    for (size_t i = 1; i < chunkCount; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_GT(Append(chunks[i], scratch, false), 0);
      const int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      appendMicros = appendMicros == 0 ? us : std::min(appendMicros, us);
    }
  }

  std::mt19937 rng(20261215);
  int with = 0, without = 0, recovery = 0, late = 0;
  const int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    const std::string dst = Path("crash.tzr");
    makeBase(dst);
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      ::close(done[0]);
      char byte;
      for (size_t i = 0; i < chunkCount && ::read(go[0], &byte, 1) == 1; ++i) {
        // New partitions at some chunks, so both kinds of append are hit.
        if (TzrIoAppend::Append(chunks[i], dst, i % 3 == 0, fixed_metadata_t{}, {}) < 0) {
          ::_exit(2);
        }
        (void)!::write(done[1], "x", 1);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    // The kill moment: a random number of finished appends, then a random
    // point in (or just after) the next one. The checks below hold at any
    // moment; the delay only spreads the moments.
    const size_t waitFor = rng() % (chunkCount - 1);
    char byte;
    size_t finished = 0;
    while (finished < waitFor && ::write(go[1], "g", 1) == 1 && ::read(done[0], &byte, 1) == 1) {
      ++finished;
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (appendMicros + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "append failed in the child";
    while (::read(done[0], &byte, 1) == 1) {
      ++finished;
    }
    ::close(done[0]);
    ::close(go[1]);
    // The kill came after the append in flight had finished and reported.
    late += finished > waitFor ? 1 : 0;

    const size_t before = baseFrames.size() + (finished == 0 ? 0 : framesAfter[finished - 1] - baseFrames.size());
    const size_t after = finished < chunkCount ? framesAfter[finished] : before;
    int32_t failure = 0;
    const std::vector<frame_t> frames = ReadFrames(dst, failure);
    TzrIoFile file("check");
    const int64_t open = file.Open(dst, true);
    if (open > 0 && failure == 0 && frames.size() == after && SameFrames(frames, all, after) && after != before) {
      ++with;
    } else if (open > 0 && failure == 0 && frames.size() == before && SameFrames(frames, all, before)) {
      ++without;
    } else {
      ++recovery;
      EXPECT_EQ(open, -EBADMSG) << "round " << round;
      // Everything before the partition being extended still reads: the
      // last partition started at the latest chunk appended with a new
      // partition request.
      size_t lastNew = 0;
      for (size_t i = 0; i <= std::min(finished, chunkCount - 1); ++i) {
        if (i % 3 == 0) {
          lastNew = i;
        }
      }
      const size_t safe = lastNew == 0 ? baseFrames.size() : framesAfter[lastNew - 1];
      EXPECT_TRUE(SameFrames(frames, all, safe)) << "round " << round << " read " << frames.size() << " of " << safe;
    }
  }
  std::printf(
      "crash loop: %d rounds (one append ~%lld us): with chunk %d, without chunk %d, left for recovery %d "
      "(killed after the append had finished: %d of the rounds without)\n",
      rounds, static_cast<long long>(appendMicros), with, without, recovery, late);
  EXPECT_EQ(with + without + recovery, rounds);
}

}  // namespace
}  // namespace kwel::mediaformats
