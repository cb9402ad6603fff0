// The positioned file layer: record encoding (golden bytes), header decoding,
// skip records (also beyond 4 GiB on a sparse file), range copies and the
// write lock.

#include "kwel_mediaformats/tzrio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tzriotestutil.h"

namespace kwel::mediaformats::internal {
namespace {

using tzriotest::Bytes;
using tzriotest::Hex;

class TzrIoTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // A zero-filled file opened write-locked.
  void OpenZeroFile(TzrIo& io, const std::string& name, int64_t size, bool prelocked = true) {
    const std::string path = Path(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    ASSERT_EQ(io.Open(path, prelocked), size);
    ASSERT_EQ(io.WriteLock(), 0);
  }

  testing::TempDir dir_;
};

struct golden_case_t {
  const char* name;
  record_header_t header;
  Bytes payload;
  const char* hex;
};

class GoldenRecordTest : public TzrIoTest, public ::testing::WithParamInterface<golden_case_t> {};

TEST_P(GoldenRecordTest, WriteRecordWritesTheseBytesAndReadsThemBack) {
  const golden_case_t& c = GetParam();
  const Bytes expected = Hex(c.hex);
  TzrIo io;
  OpenZeroFile(io, "golden", 0);
  ASSERT_EQ(io.WriteRecord(0, c.header, c.payload.size(), c.payload.data()), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("golden")), expected);
  EXPECT_EQ(SerializeRecord(c.header, c.payload), expected);
  EXPECT_EQ(RecordSize(c.header, c.payload.size()), static_cast<int64_t>(expected.size()));

  record_info_t info;
  ASSERT_EQ(io.ReadRecordHeader(0, info), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(info.tid, c.header.tid);
  // Header and footer records carry the key flag (flags F1).
  const bool structure = c.header.tid == TZR_TID_PARTITION_HEADER || c.header.tid == TZR_TID_PARTITION_FOOTER;
  EXPECT_EQ(info.key, c.header.key || structure);
  EXPECT_EQ(info.timestamps.dts.value, c.header.timestamps.dts.value);
  EXPECT_EQ(info.timestamps.dts.clockRate, c.header.timestamps.dts.clockRate);
  EXPECT_EQ(info.timestamps.cts, c.header.timestamps.cts);
  EXPECT_EQ(info.payloadLength, c.payload.size());
  std::vector<uint8_t> payload;
  ASSERT_EQ(io.ReadPayload(info, payload), static_cast<int64_t>(c.payload.size()));
  EXPECT_EQ(payload, c.payload);
  record_info_t back;
  EXPECT_EQ(io.ReadPreviousRecordHeader(static_cast<int64_t>(expected.size()), back), 0);
  EXPECT_EQ(back.size, info.size);
}

Bytes HeaderPayload() {
  fixed_metadata_t fixed;
  const Bytes raw = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C");
  std::memcpy(&fixed, raw.data(), raw.size());
  return EncodeHeaderPayload(0x100, fixed, {});
}

const dts_cts_t kNoStamp{{-1, 0}, 0};

INSTANTIATE_TEST_SUITE_P(
    Records, GoldenRecordTest,
    ::testing::Values(
        // Partition header without timestamps: flags F1 00, 12-byte header,
        // payload {content size 0x100, 12 fixed bytes}, trailer 32.
        golden_case_t{"HeaderNoStamp", {TZR_TID_PARTITION_HEADER, kNoStamp, false}, HeaderPayload(),
                      "A0 00 09 A9 F1 00 00 00 00 00 00 14"
                      "00 00 00 00 00 00 01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C"
                      "00 00 00 20"},
        // Partition header at 90 kHz with a 32-bit DTS: flags F9, clock code
        // 12, DTS 90000; trailer 36.
        golden_case_t{"HeaderDts32", {TZR_TID_PARTITION_HEADER, {{90000, 90000}, 0}, false}, HeaderPayload(),
                      "A0 00 09 A9 F9 0C 00 00 00 01 5F 90 00 00 00 14"
                      "00 00 00 00 00 00 01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C"
                      "00 00 00 24"},
        // Footer with a 64-bit DTS (exactly 2^32 at 1 kHz: flags FD, code 2)
        // and one seek point {0x40, 0x0102030405}; payload 28, trailer 48.
        golden_case_t{"FooterDts64",
                      {TZR_TID_PARTITION_FOOTER, {{4294967296LL, 1000}, 0}, false},
                      EncodeFooterPayload(0x20, {seek_point_t{0x40, 0x0102030405LL}}),
                      "A0 00 0A AA FD 02 00 00 00 00 00 01 00 00 00 00 00 00 00 1C"
                      "00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 40 00 00 00 01 02 03 04 05 00 00 00 10"
                      "00 00 00 30"},
        // Footer without timestamps and no seek points.
        golden_case_t{"FooterNoStamp", {TZR_TID_PARTITION_FOOTER, kNoStamp, false}, EncodeFooterPayload(0, {}),
                      "A0 00 0A AA F1 00 00 00 00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 18"},
        // DTS 2^32 - 1 still fits 32 bits.
        golden_case_t{"FooterDtsJustBelow64", {TZR_TID_PARTITION_FOOTER, {{4294967295LL, 1000}, 0}, false},
                      EncodeFooterPayload(0, {}),
                      "A0 00 0A AA F9 02 00 00 FF FF FF FF 00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00"
                      "00 00 00 1C"},
        // Key frame at an unlisted rate (25 Hz: explicit rate field, code 1)
        // with a composition offset: flags EB; 3 payload bytes, 1 padding.
        golden_case_t{"KeyFrameExplicitRateWithCts", {TZR_TID_H264, {{10, 25}, 3}, true}, Bytes{'a', 'b', 'c'},
                      "A0 00 07 A7 EB 01 00 00 00 00 00 19 00 00 00 0A 00 00 00 03 00 00 00 03"
                      "61 62 63 00 00 00 00 1C"},
        // Non-key frame: flags C9; payload of 4 bytes needs no padding.
        golden_case_t{"FrameDts32", {TZR_TID_H264, {{7, 90000}, 0}, false}, Bytes{1, 2, 3, 4},
                      "A0 00 07 A7 C9 0C 00 00 00 00 00 07 00 00 00 04 01 02 03 04 00 00 00 14"}),
    [](const ::testing::TestParamInfo<golden_case_t>& info) { return std::string(info.param.name); });

TEST_F(TzrIoTest, SkipRecordOfSixteenBytesHasEmptyPayloadAndTrailerTwelve) {
  TzrIo io;
  OpenZeroFile(io, "skip", 16);
  ASSERT_EQ(io.WriteSkip(0, 16), 16);
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("skip")), Hex("A0 00 06 A6 F1 00 00 00 00 00 00 00 00 00 00 0C"));
  EXPECT_EQ(io.WriteSkip(0, 15), -EINVAL);
  EXPECT_EQ(io.FillSkip(8, 4), -EINVAL);
  EXPECT_EQ(io.FillSkip(8, 8), 8);
}

TEST_F(TzrIoTest, SkipRecordWritesOnlyHeaderAndTrailer) {
  TzrIo io;
  OpenZeroFile(io, "skip", 64);
  Bytes ones(64, 0x11);
  ASSERT_EQ(io.WriteAt(0, 64, ones.data()), 64);
  ASSERT_EQ(io.WriteSkip(0, 64), 64);
  // Payload 48, trailer 60; the payload bytes stay as they were.
  Bytes expected = Hex("A0 00 06 A6 F1 00 00 00 00 00 00 30");
  expected.resize(60, 0x11);
  const Bytes trailer = Hex("00 00 00 3C");
  expected.insert(expected.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("skip")), expected);
}

TEST_F(TzrIoTest, SkipBeyondFourGibSplitsIntoPiecesThatEachHoldARecord) {
  // 4 GiB + 8: 2 GiB, then 2 GiB - 16 so that the 24-byte rest still holds
  // a skip record. The file is sparse: only headers and trailers hit disk.
  const int64_t size = 4294967296LL + 8;
  TzrIo io;
  OpenZeroFile(io, "big", size);
  ASSERT_EQ(io.WriteSkip(0, size), size);
  const std::vector<std::pair<int64_t, int64_t>> pieces = {
      {0, 2147483648LL}, {2147483648LL, 2147483632LL}, {4294967280LL, 24}};
  int64_t pos = 0;
  for (const auto& [offset, length] : pieces) {
    record_info_t info;
    ASSERT_EQ(io.ReadRecordHeader(pos, info), offset + length);
    EXPECT_EQ(info.offset, offset);
    EXPECT_EQ(info.tid, TZR_TID_SKIP);
    EXPECT_EQ(info.size, length);
    record_info_t back;
    EXPECT_EQ(io.ReadPreviousRecordHeader(offset + length, back), offset);
    pos = offset + length;
  }
  record_info_t end;
  EXPECT_EQ(io.ReadRecordHeader(pos, end), 0);
  struct stat st {};
  ASSERT_TRUE(io.Stat(st));
  EXPECT_LT(st.st_blocks * 512, 1024 * 1024);
}

struct decode_case_t {
  const char* name;
  const char* hex;
  int64_t result;  // next offset or -errno
  uint16_t tid;
  int64_t dts;
  uint32_t clockRate;
  int64_t headerLength;
  uint64_t payloadLength;
};

class DecodeHeaderTest : public TzrIoTest, public ::testing::WithParamInterface<decode_case_t> {};

TEST_P(DecodeHeaderTest, ReadRecordHeaderDecodes) {
  const decode_case_t& c = GetParam();
  tzriotest::WriteFileBytes(Path("rec"), Hex(c.hex));
  TzrIo io;
  ASSERT_GE(io.Open(Path("rec"), true), 0);
  record_info_t info;
  EXPECT_EQ(io.ReadRecordHeader(0, info), c.result);
  if (c.result > 0) {
    EXPECT_EQ(info.tid, c.tid);
    EXPECT_EQ(info.timestamps.dts.value, c.dts);
    EXPECT_EQ(info.timestamps.dts.clockRate, c.clockRate);
    EXPECT_EQ(info.headerLength, c.headerLength);
    EXPECT_EQ(info.payloadLength, c.payloadLength);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DecodeHeaderTest,
    ::testing::Values(
        // Marker A7 with its check byte (A7^00^07 = A0) reads like A0.
        decode_case_t{"MarkerLowNibbleIgnored", "A7 00 07 A0 C1 00 00 00 00 00 00 00 00 00 00 0C", 16, 7, -1, 0, 12, 0},
        decode_case_t{"MarkerB0Refused", "B0 00 07 B7 C1 00 00 00 00 00 00 00 00 00 00 0C", -EBADMSG, 7, 0, 0, 0, 0},
        decode_case_t{"CheckByteMismatch", "A0 00 07 A6 C1 00 00 00 00 00 00 00 00 00 00 0C", -EBADF, 7, 0, 0, 0, 0},
        decode_case_t{"ShortHeader", "A0 00 07 A7 C1 00 00 00 00", -ERANGE, 7, 0, 0, 0, 0},
        // Clock code 15 reads as 256 Hz.
        decode_case_t{"ClockCode15", "A0 00 07 A7 C9 0F 00 00 00 00 00 05 00 00 00 00 00 00 00 10", 20, 7, 5, 256, 16,
                      0},
        // A clock code without the DTS flag: no timestamp.
        decode_case_t{"RateWithoutDts", "A0 00 07 A7 C1 0C 00 00 00 00 00 00 00 00 00 0C", 16, 7, -1, 0, 12, 0},
        // First chunk of a split payload: the total size (0x10) precedes the
        // chunk length (4), so the length sits at 16, not 12.
        decode_case_t{"FirstChunkOfSplitPayload",
                      "A0 00 07 A7 A9 0C 00 01 00 00 00 07 00 00 00 10 00 00 00 04 01 02 03 04 00 00 00 14", 28, 7, 7,
                      90000, 20, 4},
        // Continuation chunk: only the sequence number before the length.
        decode_case_t{"ContinuationChunk", "A0 00 07 A7 41 00 00 02 00 00 00 04 05 06 07 08 00 00 00 10", 20, 7, -1, 0,
                      12, 4},
        // A DTS flag on a continuation chunk has no layout.
        decode_case_t{"ContinuationWithDtsRefused", "A0 00 07 A7 49 0C 00 02 00 00 00 04 05 06 07 08 00 00 00 10",
                      -EBADMSG, 7, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<decode_case_t>& info) { return std::string(info.param.name); });

// A patch collects the writers' bytes and lands them together; until then
// the file and its reads are unchanged, and bulk copies are refused.
TEST_F(TzrIoTest, PatchLandsItsPiecesTogetherOnCommit) {
  TzrIo io;
  OpenZeroFile(io, "patch", 3 * 4096 + 100);
  io.BeginPatch();
  EXPECT_EQ(io.WriteSkip(4090, 8000), 12090);  // header and trailer on different pages
  const record_header_t header{TZR_TID_JPEG, dts_cts_t{{1000, 1000}, 0}, true};
  const Bytes payload = {0xFF, 0xD8, 0xFF, 0x01};
  const int64_t recordEnd = io.WriteRecord(0, header, payload.size(), payload.data());
  ASSERT_GT(recordEnd, 0);
  EXPECT_EQ(io.MoveWithin(0, bounds_t{8192, 16}), -EINVAL);
  record_info_t rec;
  EXPECT_EQ(io.ReadRecordHeader(4090, rec), -EBADMSG);  // still zeros
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("patch")), Bytes(3 * 4096 + 100, 0));
  ASSERT_EQ(io.CommitPatch(), 0);
  EXPECT_FALSE(io.IsPatching());
  ASSERT_EQ(io.ReadRecordHeader(4090, rec), 12090);
  EXPECT_EQ(rec.tid, TZR_TID_SKIP);
  ASSERT_EQ(io.ReadRecordHeader(0, rec), recordEnd);
  EXPECT_EQ(rec.tid, TZR_TID_JPEG);
  EXPECT_EQ(io.ReadPreviousRecordHeader(12090, rec), 4090);

  // Pieces beyond the end of the file are refused whole.
  io.BeginPatch();
  EXPECT_EQ(io.WriteSkip(0, 16), 16);
  const Bytes tail(8, 0xEE);
  EXPECT_EQ(io.WriteAt(3 * 4096 + 96, 8, tail.data()), 3 * 4096 + 104);
  EXPECT_EQ(io.CommitPatch(), -EINVAL);
  ASSERT_EQ(io.ReadRecordHeader(0, rec), recordEnd);
  EXPECT_EQ(rec.tid, TZR_TID_JPEG);
  // Abandoned patches write nothing.
  io.BeginPatch();
  EXPECT_EQ(io.WriteSkip(0, 16), 16);
  io.AbortPatch();
  ASSERT_EQ(io.ReadRecordHeader(0, rec), recordEnd);
  EXPECT_EQ(rec.tid, TZR_TID_JPEG);
}

TEST_F(TzrIoTest, ReadPreviousRecordHeaderRefusesImpossibleTrailers) {
  tzriotest::WriteFileBytes(Path("rec"), Hex("A0 00 06 A6 F1 00 00 00 00 00 00 00 00 00 00 02"));
  TzrIo io;
  ASSERT_GE(io.Open(Path("rec"), true), 0);
  record_info_t info;
  EXPECT_EQ(io.ReadPreviousRecordHeader(3, info), -EINVAL);
  EXPECT_EQ(io.ReadPreviousRecordHeader(16, info), -EBADMSG);
}

TEST_F(TzrIoTest, WritesNeedTheWriteLock) {
  tzriotest::WriteFileBytes(Path("f"), Bytes(64, 0));
  TzrIo io;
  ASSERT_EQ(io.Open(Path("f"), false), 64);
  const Bytes data(4, 1);
  EXPECT_EQ(io.WriteAt(0, 4, data.data()), -ENOLCK);
  EXPECT_EQ(io.WriteSkip(0, 16), -ENOLCK);
  EXPECT_EQ(io.WriteRecord(0, record_header_t{7, {{0, 1000}, 0}, true}, 4, data.data()), -ENOLCK);
  EXPECT_EQ(io.MoveWithin(32, bounds_t{0, 16}), -ENOLCK);
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("f")), Bytes(64, 0));
  EXPECT_EQ(io.Open(Path("f"), false), -EALREADY);
}

TEST_F(TzrIoTest, ExclusiveLockTurnsAwayOtherDescriptors) {
  tzriotest::WriteFileBytes(Path("f"), Bytes(64, 0));
  TzrIo a, b;
  ASSERT_EQ(a.Open(Path("f"), false), 64);
  ASSERT_EQ(b.Open(Path("f"), false), 64);
  // Both hold the shared lock: neither can upgrade while the other holds it.
  EXPECT_EQ(a.WriteLock(), -EAGAIN);
  ASSERT_EQ(b.Close(), 0);
  ASSERT_EQ(a.WriteLock(), 0);
  TzrIo c;
  EXPECT_EQ(c.Open(Path("f"), false), -EAGAIN);
  ASSERT_EQ(a.WriteUnlock(), 0);
  EXPECT_FALSE(a.IsWriteLocked());
  EXPECT_EQ(c.Open(Path("f"), false), 64);
  // Prelocked: no flock at all, so the lock and unlock always succeed.
  TzrIo d;
  ASSERT_EQ(d.Open(Path("f"), true), 64);
  EXPECT_EQ(d.WriteLock(), 0);
  EXPECT_EQ(d.WriteUnlock(), 0);
  EXPECT_TRUE(d.IsSameFile(a));
}

struct move_case_t {
  const char* name;
  int64_t destination;
  bounds_t source;
  int64_t result;
};

class MoveWithinTest : public TzrIoTest, public ::testing::WithParamInterface<move_case_t> {};

TEST_P(MoveWithinTest, MovesOrRefuses) {
  const move_case_t& c = GetParam();
  Bytes data(256);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i);
  }
  tzriotest::WriteFileBytes(Path("m"), data);
  TzrIo io;
  ASSERT_EQ(io.Open(Path("m"), true), 256);
  ASSERT_EQ(io.WriteLock(), 0);
  EXPECT_EQ(io.MoveWithin(c.destination, c.source), c.result);
  Bytes expected = data;
  if (c.result > 0) {
    std::copy(data.begin() + c.source.offset, data.begin() + c.source.End(), expected.begin() + c.destination);
  }
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("m")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MoveWithinTest,
    ::testing::Values(move_case_t{"DownOverlapping", 16, {40, 100}, 116},
                      move_case_t{"DownAdjacent", 0, {64, 64}, 64}, move_case_t{"UpDisjoint", 200, {0, 56}, 256},
                      move_case_t{"SameOffset", 40, {40, 16}, -EIO},
                      move_case_t{"UpOverlappingRefused", 48, {40, 100}, -EINVAL},
                      move_case_t{"NegativeSource", 0, {-4, 16}, -EINVAL}, move_case_t{"EmptyRange", 12, {40, 0}, 12}),
    [](const ::testing::TestParamInfo<move_case_t>& info) { return std::string(info.param.name); });

TEST_F(TzrIoTest, CopyFromAnotherFileSystemFallsBackToBufferedCopy) {
  // The chunk files live in a tmpfs and the containers on disk; newer kernels
  // refuse the in-kernel copy between file systems.
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.Path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system for the copy";
  }
  char name[] = "/dev/shm/tzrio-copy-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 7);
  }
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  TzrIo src, dst;
  ASSERT_GE(src.Open(name, true), 0);
  OpenZeroFile(dst, "dst", 0);
  EXPECT_EQ(dst.CopyFrom(8, src, bounds_t{0, 100000}), 100008);
  ::unlink(name);
  const Bytes copied = tzriotest::ReadFileBytes(Path("dst"));
  ASSERT_EQ(copied.size(), 100008u);
  EXPECT_EQ(Bytes(copied.begin() + 8, copied.end()), data);
  EXPECT_EQ(dst.Size(), 100008);
}

TEST(TzrIoCodecs, FitRecordSizeReExpressesTimestamps) {
  // 5e9 at 90 kHz needs a 64-bit DTS; at 48 kHz it fits 32 bits.
  const record_header_t big{TZR_TID_PARTITION_FOOTER, {{5000000000LL, 90000}, 0}, false};
  record_header_t out;
  const int64_t size = RecordSize(big, 12);
  ASSERT_TRUE(FitRecordSize(big, out, size - 4, 12));
  EXPECT_EQ(out.timestamps.dts.clockRate, 48000u);
  EXPECT_EQ(out.timestamps.dts.value, 2666666667LL);
  EXPECT_EQ(RecordSize(out, 12), size - 4);
  // A small DTS has nothing to shed: down to 1 kHz, then false.
  const record_header_t small{TZR_TID_PARTITION_FOOTER, {{100, 90000}, 0}, false};
  EXPECT_FALSE(FitRecordSize(small, out, RecordSize(small, 12) - 4, 12));
  // Growing: a composition offset of 1 adds 4 bytes.
  ASSERT_TRUE(FitRecordSize(small, out, RecordSize(small, 12) + 4, 12));
  EXPECT_EQ(out.timestamps.cts, 1u);
  // Skip records carry no timestamps to re-express.
  EXPECT_FALSE(FitRecordSize(record_header_t{TZR_TID_SKIP, {}, false}, out, 20, 0));
}

TEST(TzrIoCodecs, PayloadCodecsRoundTripAndRefuseShortInput) {
  uint64_t contentSize = 0;
  std::vector<seek_point_t> points;
  const std::vector<seek_point_t> in = {{100, 1700000000000LL}, {200, 1700000001000LL}};
  ASSERT_TRUE(DecodeFooterPayload(EncodeFooterPayload(77, in), contentSize, points));
  EXPECT_EQ(contentSize, 77u);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1]._offset, 200);
  EXPECT_EQ(points[1]._wallClockMillis, 1700000001000LL);
  EXPECT_FALSE(DecodeFooterPayload(Bytes(20, 0), contentSize, points));
  EXPECT_TRUE(points.empty());

  fixed_metadata_t fixed{};
  std::vector<uint8_t> dynamic;
  EXPECT_FALSE(DecodeHeaderPayload(Bytes(19, 0), contentSize, fixed, dynamic));
  ASSERT_TRUE(DecodeHeaderPayload(EncodeHeaderPayload(5, fixed, {9, 8, 7}), contentSize, fixed, dynamic));
  EXPECT_EQ(dynamic, (Bytes{9, 8, 7}));

  int64_t millis = 0;
  // 1700000000 s and 999999999 ns: integer division drops the fraction.
  ASSERT_TRUE(DecodeClockSyncPayload(Hex("65 53 F1 00 3B 9A C9 FF"), millis));
  EXPECT_EQ(millis, 1700000000999LL);
  EXPECT_FALSE(DecodeClockSyncPayload(Bytes(7, 0), millis));
  EXPECT_EQ(EncodeClockSyncPayload(1700000000999LL), Hex("65 53 F1 00 3B 8B 87 C0"));
}

}  // namespace
}  // namespace kwel::mediaformats::internal
