#include "kwel_mediaformats/tzrformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using kwel::abstraction::DataSource;
using Bytes = std::vector<uint8_t>;

struct SourceDeleter {
  void operator()(DataSource* source) const { DataSource::Release(source); }
};
using SourcePtr = std::unique_ptr<DataSource, SourceDeleter>;

SourcePtr Over(const Bytes& bytes) {
  int32_t error = 0;
  return SourcePtr(DataSource::GetInstance(bytes.data(), bytes.size(), error));
}

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}

// Reads the record at offset 0 the way the reader does: six bytes, then Read.
int32_t ReadAt0(const Bytes& bytes, tzr_packet_t& packet) {
  auto source = Over(bytes);
  uint8_t first[6];
  EXPECT_EQ(source->ReadBuffer(first, 6), 6);
  return packet.Read(source.get(), first);
}

// Index bits: 0 composition, 1 DTS-64, 2 DTS, 3 explicit clock, 4 last, 5 first.
// Rows of the layout: -1 marks a combination that has no header length.
constexpr int8_t kExpectedLengths[64] = {
    // not first, not last
    8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // last only
    8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // first only: table clock, then explicit clock
    12, -1, -1, -1, 16, 20, 20, 24, -1, -1, -1, -1, 20, 24, 24, 28,
    // first and last: table clock, then explicit clock
    8, -1, -1, -1, 12, 16, 16, 20, -1, -1, -1, -1, 16, 20, 20, 24,
};

TEST(TzrHeaderLength, TableMatchesTheLayout) {
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(kTzrHeaderLengths[i], kExpectedLengths[i]) << "index " << i;
  }
}

// Flags for a table index; the DTS cases use the 90 kHz code unless the
// index asks for the explicit clock-rate field.
uint16_t FlagsOfIndex(size_t index) {
  uint16_t flags = TZR_FLAG_TRAILER;
  if (index & 1) flags |= TZR_FLAG_CTS;
  if (index & 2) flags |= TZR_FLAG_DTS64;
  if (index & 4) flags |= TZR_FLAG_DTS;
  if (index & 8) {
    flags |= 1;
  } else if (index & 4) {
    flags |= 12;
  }
  if (index & 16) flags |= TZR_FLAG_LAST;
  if (index & 32) flags |= TZR_FLAG_FIRST;
  return flags;
}

// One record of TID 7 with a 5-byte payload, fields as the flags call for.
Bytes RecordOfIndex(size_t index) {
  const uint16_t flags = FlagsOfIndex(index);
  Bytes b = {0xA0, 0x00, 0x07, 0xA7};
  Put16(b, flags);
  Put16(b, 42);
  if (flags & TZR_FLAG_FIRST) {
    if ((flags & 0xF) == 1) Put32(b, 30000);
    if (flags & TZR_FLAG_DTS) {
      if (flags & TZR_FLAG_DTS64) {
        Put64(b, 0x100000000ULL);
      } else {
        Put32(b, 123456);
      }
      if (flags & TZR_FLAG_CTS) Put32(b, 3000);
    }
    if (!(flags & TZR_FLAG_LAST)) Put32(b, 77);  // total payload size
  }
  Put32(b, 5);
  const uint32_t headerSize = static_cast<uint32_t>(b.size());
  b.insert(b.end(), {1, 2, 3, 4, 5, 0, 0, 0});
  Put32(b, headerSize + 8);
  return b;
}

TEST(TzrPacketRead, WholeHeaderLengthTable) {
  for (size_t i = 0; i < 64; ++i) {
    SCOPED_TRACE(::testing::Message() << "index " << i);
    Bytes record = RecordOfIndex(i);
    tzr_packet_t packet;
    if (kExpectedLengths[i] < 0) {
      EXPECT_EQ(ReadAt0(record, packet), kwel::errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
      continue;
    }
    // Exactly at the end of the data: the record is there.
    ASSERT_EQ(ReadAt0(record, packet), 1);
    EXPECT_EQ(packet._recordOffset, 0);
    EXPECT_EQ(packet._recordSize, static_cast<int64_t>(record.size()));
    EXPECT_EQ(packet._recordSize, kExpectedLengths[i] + 4 + 5 + 3 + 4);
    EXPECT_EQ(packet._payloadSize, 5u);
    EXPECT_EQ(packet._afterPayload, 7u);
    EXPECT_EQ(packet._seqNumber, 42);
    EXPECT_EQ(packet.Tid(), TZR_TID_H264);
    if (i & 32) {
      EXPECT_EQ(packet._totalSize, (i & 16) ? 5u : 77u);
    }
    if ((i & 32) && (i & 4)) {
      EXPECT_EQ(packet._clockRate, (i & 8) ? 30000u : 90000u);
      EXPECT_EQ(packet._dts, (i & 2) ? int64_t{0x100000000} : 123456);
      EXPECT_EQ(packet._cts, (i & 1) ? 3000u : 0u);
    }
    // One byte short: not a failure, the record is not complete yet.
    record.pop_back();
    tzr_packet_t shortPacket;
    EXPECT_EQ(ReadAt0(record, shortPacket), 0);
  }
}

TEST(TzrPacketRead, SourceStandsAtThePayloadOrBackAfterTheSixBytes) {
  Bytes record = RecordOfIndex(48);  // first and last, no timing
  {
    auto source = Over(record);
    uint8_t first[6];
    source->ReadBuffer(first, 6);
    tzr_packet_t packet;
    ASSERT_EQ(packet.Read(source.get(), first), 1);
    EXPECT_EQ(source->Cursor(), 12);
  }
  record.resize(record.size() - 2);
  auto source = Over(record);
  uint8_t first[6];
  source->ReadBuffer(first, 6);
  tzr_packet_t packet;
  EXPECT_EQ(packet.Read(source.get(), first), 0);
  EXPECT_EQ(source->Cursor(), 6);
}

TEST(TzrPacketRead, HeaderCutBeforeThePayloadSizeGivesZero) {
  Bytes record = RecordOfIndex(52);  // first and last with 32-bit DTS: size field at 12
  record.resize(15);
  tzr_packet_t packet;
  EXPECT_EQ(ReadAt0(record, packet), 0);
}

TEST(TzrPacketRead, RecordStartingBeforeOffsetZeroIsRefused) {
  const Bytes record = RecordOfIndex(48);
  auto source = Over(record);
  source->Seek(3);
  tzr_packet_t packet;
  EXPECT_EQ(packet.Read(source.get(), record.data()), kwel::errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
}

TEST(TzrPacketRead, ContinuationKeepsTheTimingOfTheFirstChunk) {
  tzr_packet_t packet;
  ASSERT_EQ(ReadAt0(RecordOfIndex(36), packet), 1);  // first only, DTS 123456 at 90 kHz
  ASSERT_EQ(ReadAt0(RecordOfIndex(16), packet), 1);  // last only
  EXPECT_EQ(packet._dts, 123456);
  EXPECT_EQ(packet._clockRate, 90000u);
  EXPECT_EQ(packet._totalSize, 77u);
  EXPECT_EQ(packet._payloadSize, 5u);
}

TEST(TzrPacketRead, EmptySkipRecordIsSixteenBytes) {
  // Free-space header with payload 0, then the size marker 12.
  const Bytes golden = {0xA0, 0x00, 0x06, 0xA6, 0xF1, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C};
  uint8_t header[TZR_SKIP_HEADER_SIZE];
  const uint32_t marker = TzrBuildSkipHeader(0, header);
  Bytes built(header, header + TZR_SKIP_HEADER_SIZE);
  Put32(built, marker);
  EXPECT_EQ(built, golden);

  tzr_packet_t packet;
  ASSERT_EQ(ReadAt0(golden, packet), 1);
  EXPECT_EQ(packet._recordSize, TZR_EMPTY_SKIP_RECORD_SIZE);
  EXPECT_EQ(packet.Tid(), TZR_TID_SKIP);
  EXPECT_EQ(packet._headerWord, TZR_SKIP_START_WORD);
}

TEST(TzrPacketRead, KeyH264FrameWithDts64AndComposition) {
  // 1001 bytes at 90 kHz, DTS 2^32, composition 3000: flags 0xEF0C, the
  // payload size at offset 20, header 24 bytes, padding 3, record 1032.
  const Bytes header = {0xA0, 0x00, 0x07, 0xA7, 0xEF, 0x0C, 0x00, 0x01,  // marker, TID 7, flags, seq 1
                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // DTS 2^32
                        0x00, 0x00, 0x0B, 0xB8,                          // composition 3000
                        0x00, 0x00, 0x03, 0xE9};                         // payload 1001
  Bytes record = header;
  record.resize(24 + 1001 + 3, 0x55);
  Put32(record, 1028);
  tzr_packet_t packet;
  ASSERT_EQ(ReadAt0(record, packet), 1);
  EXPECT_EQ(TzrHeaderLength(0xEF0C), 20);
  EXPECT_EQ(packet._flags, 0xEF0C);
  EXPECT_EQ(packet._recordSize, 1032);
  EXPECT_EQ(packet._dts, int64_t{1} << 32);
  EXPECT_EQ(packet._cts, 3000u);
  EXPECT_EQ(packet._clockRate, 90000u);
  EXPECT_TRUE(packet.IsKey());
}

TEST(TzrClockCode, TableRatesAndExplicitRates) {
  const uint32_t rates[] = {1000, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 90000, 1000000,
                            1000000000};
  for (uint8_t code = 2; code <= 14; ++code) {
    EXPECT_EQ(TzrClockRateFromCode(code), rates[code - 2]);
    EXPECT_EQ(TzrClockCodeFromRate(rates[code - 2]), code);
  }
  EXPECT_EQ(TzrClockCodeFromRate(0), 1);
  EXPECT_EQ(TzrClockCodeFromRate(30000), 1);
  EXPECT_EQ(TzrClockCodeFromRate(256), 1);  // code 15 is never written
  EXPECT_EQ(TzrClockRateFromCode(15), 256u);
  EXPECT_EQ(TzrClockRateFromCode(0), 0u);
}

TEST(TzrClockSyncPayload, SplitAndRebuild) {
  uint32_t seconds = 0, nanos = 0;
  TzrClockSyncToPayload(2500, 1000, seconds, nanos);
  EXPECT_EQ(seconds, 2u);
  EXPECT_EQ(nanos, 500000000u);
  EXPECT_EQ(TzrClockSyncWallClock(seconds, nanos, 90000), 225000);
  EXPECT_EQ(TzrClockSyncWallClock(1, 500000000, 90000), 135000);
  EXPECT_EQ(TzrClockSyncWallClock(1, 123456789, 1000000000), 1123456789);
  EXPECT_EQ(TzrClockSyncWallClock(1, 0, 0), -1);
}

TEST(TzrSkipRecords, PayloadForRemainingSpace) {
  constexpr uint64_t k4G = uint64_t{1} << 32;
  EXPECT_EQ(TzrSkipPayloadFor(16), 0u);
  EXPECT_EQ(TzrSkipPayloadFor(4096), 4080u);
  EXPECT_EQ(TzrSkipPayloadFor(k4G), 0xFFFFFFF0u);
  // 2^32 + 8: one record of 2^32 - 8 leaves an empty 16-byte one.
  EXPECT_EQ(TzrSkipPayloadFor(k4G + 8), k4G - 24);
  EXPECT_EQ(TzrSkipPayloadFor(k4G + 16), 0xFFFFFFF0u);
}

TEST(TzrRecordStart, CheckByteAndMarkerNibble) {
  const uint8_t footer[4] = {0xA0, 0x00, 0x0A, 0xAA};
  const uint8_t marker = {0xA7};
  const uint8_t otherMarker[4] = {marker, 0x00, 0x0A, static_cast<uint8_t>(marker ^ 0x0A)};
  const uint8_t badCheck[4] = {0xA0, 0x00, 0x0A, 0xAB};
  const uint8_t badMarker[4] = {0xB0, 0x00, 0x0A, 0xBA};
  EXPECT_TRUE(TzrIsValidRecordStart(footer));
  EXPECT_TRUE(TzrIsValidRecordStart(otherMarker));
  EXPECT_FALSE(TzrIsValidRecordStart(badCheck));
  EXPECT_FALSE(TzrIsValidRecordStart(badMarker));
  EXPECT_EQ(TZR_FOOTER_START_WORD, 0xA0000AAAu);
  EXPECT_EQ(TzrHeaderWord(TZR_TID_CLOCK_SYNC), 0xA0DA7E04u);
}

// Records judged by their first bytes: what the writers produce passes,
// and each rule refuses its own breach. Payload rules look at a payload's
// first chunk and its total size only.
struct check_case_t {
  const char* name;
  testing::record_desc_t desc;
  TzrRecordFault want;
};

class TzrCheckRecordTest : public ::testing::TestWithParam<check_case_t> {};

TEST_P(TzrCheckRecordTest, FirstBytesOfTheRecord) {
  const Bytes record = testing::MakeRecord(GetParam().desc);
  EXPECT_EQ(TzrCheckRecord(record.data(), std::min(record.size(), TZR_RECORD_CHECK_SIZE)), GetParam().want);
}

constexpr uint16_t kWhole = 0xF100;  // first, last, key, bit 12, trailer; no timing
const Bytes kJpegStart = {0xFF, 0xD8, 0xFF};
const Bytes kSync = {0, 0, 0, 9, 0x3B, 0x9A, 0xC9, 0xFF};  // 9 s + 999999999 ns

// An AAC record's payload of `size` bytes opening with an ADTS header whose
// second byte is `second` (sync nibble, version, layer, CRC absent) and
// whose frame length is `length`.
Bytes Adts(uint8_t second, uint32_t length, size_t size) {
  Bytes b(size, 0x5A);
  const uint8_t header[7] = {0xFF,
                             second,
                             0x4C,
                             static_cast<uint8_t>(0x80 | ((length >> 11) & 0x03)),
                             static_cast<uint8_t>(length >> 3),
                             static_cast<uint8_t>(((length & 0x07) << 5) | 0x1F),
                             0xFC};
  std::copy(header, header + sizeof(header), b.begin());
  return b;
}

check_case_t AacCase(const char* name, const Bytes& payload, TzrRecordFault want) {
  return check_case_t{name, {TZR_TID_AAC, 0xF90B, 1, 0, 1024, 0, 0, payload}, want};
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TzrCheckRecordTest,
    ::testing::Values(
        check_case_t{"JpegOfThreeBytes", {TZR_TID_JPEG, kWhole, 0, 0, 0, 0, 0, kJpegStart}, TzrRecordFault::kNone},
        check_case_t{"JpegFirstChunkOfASplitImage",
                     {TZR_TID_JPEG, 0xB90C, 1, 0, 4500, 0, 900, {0xFF, 0xD8, 0xFF, 0xE0}},
                     TzrRecordFault::kNone},
        check_case_t{"MiddleChunkIsNotAnImageStart", {TZR_TID_JPEG, 0x0100, 2, 0, 0, 0, 0, {0, 0, 0, 0}},
                     TzrRecordFault::kNone},
        check_case_t{"JpegWithoutThirdByte", {TZR_TID_JPEG, kWhole, 0, 0, 0, 0, 0, {0xFF, 0xD8, 0x00}},
                     TzrRecordFault::kJpeg},
        check_case_t{"RawAac", {TZR_TID_AAC, 0xF90B, 1, 0, 1024, 0, 0, {0x21, 0x10, 0x05, 0x00, 0x00, 0x00, 0x00}},
                     TzrRecordFault::kNone},
        // Readers take version and layer as they come and need only the
        // syncword and a frame length within the record; the MP4 writers'
        // rule on version and layer is the export's business.
        AacCase("Mpeg4Adts", Adts(0xF1, 40, 40), TzrRecordFault::kNone),
        AacCase("Mpeg4AdtsWithCrc", Adts(0xF0, 40, 40), TzrRecordFault::kNone),
        AacCase("Mpeg2Adts", Adts(0xF9, 40, 40), TzrRecordFault::kNone),
        AacCase("Mpeg2AdtsWithCrc", Adts(0xF8, 40, 40), TzrRecordFault::kNone),
        AacCase("SeveralAdtsFramesInOneRecord", Adts(0xF9, 20, 40), TzrRecordFault::kNone),
        AacCase("AdtsOtherLayer", Adts(0xF3, 40, 40), TzrRecordFault::kNone),
        AacCase("AdtsWithoutSyncword", Adts(0xE1, 40, 40), TzrRecordFault::kAdts),
        AacCase("AdtsLengthBeyondTheRecord", Adts(0xF9, 41, 40), TzrRecordFault::kAdts),
        AacCase("AdtsCrcBeyondTheRecord", Adts(0xF8, 7, 8), TzrRecordFault::kAdts),
        check_case_t{"ClockSyncJustBelowASecond", {TZR_TID_CLOCK_SYNC, 0xF90C, 0, 0, 90000, 0, 0, kSync},
                     TzrRecordFault::kNone},
        check_case_t{"ClockSyncOfTwelveBytes",
                     {TZR_TID_CLOCK_SYNC, 0xF90C, 0, 0, 90000, 0, 0, {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}},
                     TzrRecordFault::kClockSync},
        check_case_t{"Dts64BelowTheSignBitWithAnExplicitRate",
                     {TZR_TID_H264, 0xED01, 1, 30000, uint64_t{1} << 62, 0, 0, {1, 2, 3, 4}}, TzrRecordFault::kNone},
        check_case_t{"Dts64WithTheSignBitAfterAnExplicitRate",
                     {TZR_TID_H264, 0xED01, 1, 30000, uint64_t{1} << 63, 0, 0, {1, 2, 3, 4}}, TzrRecordFault::kDts},
        check_case_t{"ReservedTrackOne", {TZR_TID_RESERVED_1, kWhole, 0, 0, 0, 0, 0, {1, 2, 3, 4}},
                     TzrRecordFault::kTrackId},
        check_case_t{"DtsOnTheUnusedClockCode", {TZR_TID_H264, 0xE90F, 1, 0, 7, 0, 0, {1, 2, 3, 4}},
                     TzrRecordFault::kClockCode},
        // Readers take no clock from the code of a record without a DTS, and
        // pass over the bits 0x00F0.
        check_case_t{"UnusedClockCodeWithoutDts", {TZR_TID_H264, 0xE10F, 0, 0, 0, 0, 0, {1, 2, 3, 4}},
                     TzrRecordFault::kNone},
        check_case_t{"BitsReadersIgnore", {TZR_TID_H264, 0xE9FC, 1, 0, 7, 0, 0, {1, 2, 3, 4}},
                     TzrRecordFault::kNone},
        check_case_t{"NoSizeMarker", {TZR_TID_H264, 0xE80C, 1, 0, 7, 0, 0, {1, 2, 3, 4}},
                     TzrRecordFault::kSizeMarker},
        check_case_t{"BadCheckByte", {TZR_TID_H264, 0xE90C, 1, 0, 7, 0, 0, {1, 2, 3, 4}, 0xA0, true},
                     TzrRecordFault::kHeader}),
    [](const ::testing::TestParamInfo<check_case_t>& info) { return std::string(info.param.name); });

TEST(PartitionT, CopyDuplicatesTheSeekTable) {
  partition_t a;
  const seek_point_t points[2] = {{100, 5000}, {200, 6000}};
  a.SetSeekPoints(points, 2);
  a._fixedMetadata._u64 = 7;
  partition_t b = a;
  a._pSeekPoints[0]._offset = 1;
  ASSERT_EQ(b._seekPointsCount, 2u);
  EXPECT_EQ(b._pSeekPoints[0]._offset, 100);
  EXPECT_EQ(b._pSeekPoints[1]._wallClockMillis, 6000);
  EXPECT_EQ(b._fixedMetadata._u64, 7u);
  b = partition_t();
  EXPECT_EQ(b._seekPointsCount, 0u);
  EXPECT_EQ(b._pSeekPoints, nullptr);
}

TEST(PartitionT, TextForm) {
  partition_t p;
  p._dynamicMetadata = {56, 0};
  p._contents = {56, 1000};
  const seek_point_t points[1] = {{60, 1797292800005}};
  p.SetSeekPoints(points, 1);
  p._lastFrameWallClockMillis = 1797292801000;
  const std::string text = p.ToString(false);
  EXPECT_NE(text.find("\n  fixed metadata: 000| 00 00 00 00"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndynamic metadata: 56/0\n        contents: 56/1000\n     seek points: 1"
                      "\n       0. OFF: 60; WC: 1797292800005\n     END. OFF: 1056; WC: 1797292801000"),
            std::string::npos)
      << text;
  EXPECT_NE(p.ToString(true).find("       0. OFF: 60; WC: 1797292800005(00:00:00.005Z)"), std::string::npos)
      << p.ToString(true);
}

}  // namespace
}  // namespace kwel::mediaformats
