/*
 * Checks the record writer byte by byte: each test feeds frames, clock syncs or partition calls to
 * a writer whose output collects in a memory sink, then compares return values and bytes with
 * hand-computed ones. A record is a tag, flags and sequence, optional timing fields, a payload
 * size, the payload padded to four bytes, and a closing marker that counts the bytes before it.
 * Successful writes return the bytes emitted, including a partition header that the call
 * triggered. Partition tests depend on call order, because the header waits for the first record
 * and seek points build on the latest clock sync.
 */
#include "kwel_mediaformats/writerkwel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "support/tzrtestsupport.h"
#include "writerkwelimpl.h"

namespace kwel::mediaformats {
namespace {

using kwel::media::clock_sync_t;
using kwel::media::dts_cts_t;
using testing::Bytes;
using testing::MemorySink;

// The writer receives the sink's address, so tests declare the sink first and it is destroyed
// last. The default payload limit leaves the small test payloads in one record; a test that wants
// splitting passes its own limit.
std::unique_ptr<WriterKWEL> MakeWriter(MemorySink& sink, uint32_t maxPayload = 0xFFFFFFFF) {
  // Starts at a failure value, so the check for 0 also proves that Create set the result.
  int32_t result = -1;
  auto writer = WriterKWEL::Create(maxPayload, &sink, result);
  EXPECT_EQ(result, 0);
  return writer;
}

// The range from + count must lie within b, since the iterators are not bounds-checked.
Bytes Slice(const Bytes& b, size_t from, size_t count) { return Bytes(b.begin() + from, b.begin() + from + count); }

// Covers the widest timing: a DTS of 2^32 is one past the largest 32-bit value and takes eight
// bytes, and the nonzero composition offset 3000 (0x0BB8) adds four more.
TEST(WriterKWEL, KeyH264FrameGoldenHeader) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  const Bytes frame(1001, 0x42);
  const dts_cts_t ts{{int64_t{1} << 32, 90000}, 3000};
  // 24 header bytes + 1001 payload + 3 padding + 4 marker = 1032. The padding brings 1025 up to
  // 1028, the next multiple of four, yet the size field still holds 1001.
  EXPECT_EQ(writer->WriteVideoData(frame.data(), frame.size(), &ts, true), 1032);
  // Stops the test on a wrong size, because the slices below index up to byte 1032.
  ASSERT_EQ(sink.bytes.size(), 1032u);
  // Flags 0xEF0C: first, last, key, DTS, DTS-64, composition, trailer, code 12
  // (bit 12 stays clear on video); sequence 1; the payload size at offset 20.
  const Bytes header = {0xA0, 0x00, 0x07, 0xA7, 0xEF, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00, 0x03, 0xE9};
  EXPECT_EQ(Slice(sink.bytes, 0, 24), header);
  EXPECT_EQ(Slice(sink.bytes, 24 + 1001, 3), Bytes(3, 0));                          // padding
  EXPECT_EQ(Slice(sink.bytes, 1028, 4), (Bytes{0x00, 0x00, 0x04, 0x04}));            // size marker 1028
}

TEST(WriterKWEL, ClockSyncGoldenRecord) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  // Wall clock 2500 at 1000 Hz is written as 2 s + 500000000 ns.
  const clock_sync_t cs(dts_cts_t{{0, 90000}, 0}, dts_cts_t{{2500, 1000}, 0});
  // 16 header bytes, 8 for the seconds and nanoseconds, 4 for the marker. The remainder of 2500 /
  // 1000 is 500 ticks of one millisecond, hence 500000000 ns (0x1DCD6500).
  EXPECT_EQ(writer->WriteClockSync(&cs), 28);
  const Bytes golden = {0xA0, 0xDA, 0x7E, 0x04, 0xF9, 0x0C, 0x00, 0x00,  // flags 0xF90C, sequence 0
                        0x00, 0x00, 0x00, 0x00,                          // DTS 0 (code 12: 90 kHz)
                        0x00, 0x00, 0x00, 0x08,                          // payload size
                        0x00, 0x00, 0x00, 0x02, 0x1D, 0xCD, 0x65, 0x00,  // 2 s, 500000000 ns
                        0x00, 0x00, 0x00, 0x18};                         // size marker 24
  EXPECT_EQ(sink.bytes, golden);
  EXPECT_EQ(sink.calls, 2);  // the header, then payload and size marker
}

TEST(WriterKWEL, FooterWithTwoSeekPointsGolden) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  const Bytes table = {0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0x13, 0x88,   // offset 64, 5000 ms
                       0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x17, 0x70};  // offset 512, 6000 ms
  // With null timing the header shrinks to 12 bytes and the payload size follows the sequence
  // directly. Adding the 44-byte payload gives the marker value 56, and the marker itself makes
  // 60. The table is passed in already serialized and must come out unchanged.
  EXPECT_EQ(writer->WritePartitionDescriptorEnd(nullptr, 1000, table.data(), table.size()), 60);
  Bytes golden = {0xA0, 0x00, 0x0A, 0xAA, 0xF1, 0x00, 0x00, 0x00,  // footer, flags 0xF100, no timing
                  0x00, 0x00, 0x00, 0x2C,                          // payload 8 + 32 + 4
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8}; // content length 1000
  testing::Append(golden, table);
  testing::Append(golden, {0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x38});  // table size 32, marker 56
  EXPECT_EQ(sink.bytes, golden);
}

// Opening a partition only arms it: the header is held back until a record arrives, so closing
// without one returns 0 and leaves no header or footer. The second open fails while the first is
// still pending.
TEST(WriterKWEL, EmptyPartitionEmitsNothing) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  partition_descriptor_t descriptor;
  EXPECT_EQ(writer->OpenPartition(&descriptor), 0);
  EXPECT_EQ(writer->OpenPartition(&descriptor), kwel::errors::MEDIAFORMATS_ERR_PARTITION_ALREADY_OPEN);
  EXPECT_EQ(writer->ClosePartition(), 0);
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_EQ(writer->OpenPartition(nullptr), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
}

// An empty payload counts as success with 0 bytes, not as an error. It must not trigger the
// pending header either, otherwise the partition would no longer be empty at close.
TEST(WriterKWEL, ZeroLengthPayloadWritesNothing) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  partition_descriptor_t descriptor;
  writer->OpenPartition(&descriptor);
  const uint8_t byte = 0;
  const dts_cts_t ts{{0, 90000}, 0};
  EXPECT_EQ(writer->WriteAudioData(&byte, 0, &ts), 0);
  EXPECT_EQ(writer->WriteVideoData(&byte, 0, &ts, true), 0);
  EXPECT_EQ(writer->ClosePartition(), 0);
  EXPECT_TRUE(sink.bytes.empty());
}

// Big-endian u64 at an offset.
uint64_t Be64At(const Bytes& b, size_t at) {
  uint64_t v = 0;
  // Shifts earlier bytes up and adds the next one: trailing bytes 0x03, 0xE8 give 0x03, then 0x3E8
  // = 1000.
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Of three key frames and one non-key frame, just the two key frames after the clock sync get seek
// points. The record order matters: one of them directly follows the clock sync and the other does
// not, which changes the offset that is stored.
TEST(WriterKWEL, SeekPointsFollowTheClockSync) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  partition_descriptor_t descriptor;
  descriptor._fixedMetadata._u64 = 0x1122334455667788ULL;
  descriptor._fixedMetadata._u32 = 0x99AABBCC;
  ASSERT_EQ(writer->OpenPartition(&descriptor), 0);
  const Bytes frame(100, 1);
  const dts_cts_t t0{{0, 90000}, 0};
  // A key frame before any clock sync gets no seek point, but opens the header.
  const int64_t first = writer->WriteVideoData(frame.data(), frame.size(), &t0, true);
  ASSERT_GT(first, 0);
  const int64_t headerSize = 40;  // 16-byte header with a 32-bit DTS, payload 8 + 12, size marker
  // Ties DTS 90000, one second at 90 kHz, to wall clock 1000000 ms; the seek point times below are
  // derived from this pair.
  const clock_sync_t cs(dts_cts_t{{90000, 90000}, 0}, dts_cts_t{{1000000, 1000}, 0});
  const int64_t csStart = static_cast<int64_t>(sink.bytes.size());
  ASSERT_EQ(writer->WriteClockSync(&cs), 28);
  const dts_cts_t t1{{90000, 90000}, 0};
  writer->WriteVideoData(frame.data(), frame.size(), &t1, true);  // directly after the clock sync
  const dts_cts_t t2{{93000, 90000}, 0};
  writer->WriteVideoData(frame.data(), frame.size(), &t2, false);
  const int64_t thirdStart = static_cast<int64_t>(sink.bytes.size());
  const dts_cts_t t3{{180000, 90000}, 0};
  writer->WriteVideoData(frame.data(), frame.size(), &t3, true);  // after a non-key frame
  const int64_t contentEnd = static_cast<int64_t>(sink.bytes.size());
  const int64_t footer = writer->ClosePartition();
  // 60 bytes is the footer size for exactly two 16-byte entries, so this also proves that the
  // first key frame and the non-key frame added none.
  ASSERT_EQ(footer, 60);

  // Header: timing of the first record, content length 0, the fixed metadata as given.
  EXPECT_EQ(sink.bytes[1], 0x00);
  EXPECT_EQ(sink.bytes[2], 0x09);
  // The length is not known when the header goes out, so it stays 0 here and the footer carries
  // the real value.
  EXPECT_EQ(Be64At(sink.bytes, 16), 0u);
  // Offset 24 is the 16-byte record header plus the 8-byte content length. The metadata is
  // compared as it lies in memory, not as big-endian numbers like the other fields.
  EXPECT_EQ(0, memcmp(&sink.bytes[24], &descriptor._fixedMetadata, 12));
  // 40 header bytes plus a 120-byte frame record (16 + 100 + 4) give 160, the position where the
  // clock sync starts.
  EXPECT_EQ(first, csStart);  // the frame call also wrote the header

  const size_t f = static_cast<size_t>(contentEnd);
  // The content length leaves out the partition header, and the footer as well.
  EXPECT_EQ(Be64At(sink.bytes, f + 12), static_cast<uint64_t>(contentEnd - headerSize));
  // The key frame right after the clock sync is entered at the clock sync's offset, not its own,
  // so reading from there meets the wall clock first.
  EXPECT_EQ(Be64At(sink.bytes, f + 20), static_cast<uint64_t>(csStart));
  EXPECT_EQ(Be64At(sink.bytes, f + 28), 1000000u);
  EXPECT_EQ(Be64At(sink.bytes, f + 36), static_cast<uint64_t>(thirdStart));
  // DTS 180000 is 90000 ticks, or 1000 ms, past the clock sync: 1000000 + 1000. This key frame
  // follows a non-key frame, so its entry holds its own offset.
  EXPECT_EQ(Be64At(sink.bytes, f + 44), 1001000u);
}

// A limit of 8 splits 20 bytes into 8 + 8 + 4. DTS and total size appear in the first chunk alone,
// so its header takes 20 bytes and the later ones 12, while the sequence number rises with each
// chunk.
TEST(WriterKWEL, ChunksCarrySequenceAndTotal) {
  MemorySink sink;
  auto writer = MakeWriter(sink, 8);
  Bytes payload(20);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const dts_cts_t ts{{1000, 1000}, 0};
  // Each chunk closes with its own marker: 20 + 8 + 4 = 32, 12 + 8 + 4 = 24 and 12 + 4 + 4 = 20.
  EXPECT_EQ(writer->WriteAudioData(payload.data(), payload.size(), &ts), 32 + 24 + 20);
  // First: flags F100 | DTS | code 2, sequence 1, DTS, total 20, size 8.
  const Bytes first = {0xA0, 0x03, 0xE8, 0x4B, 0xB9, 0x02, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE8,
                       0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x08, 0,    1,    2,    3,
                       4,    5,    6,    7,    0x00, 0x00, 0x00, 0x1C};
  // Middle: trailer only, sequence 2; last: last and trailer, sequence 3.
  const Bytes middle = {0xA0, 0x03, 0xE8, 0x4B, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00,
                        0x00, 0x08, 8,    9,    10,   11,   12,   13,   14,   15, 0x00, 0x00, 0x00, 0x14};
  const Bytes last = {0xA0, 0x03, 0xE8, 0x4B, 0x41, 0x00, 0x00, 0x03, 0x00, 0x00,
                      0x00, 0x04, 16,   17,   18,   19,   0x00, 0x00, 0x00, 0x10};
  EXPECT_EQ(Slice(sink.bytes, 0, 32), first);
  EXPECT_EQ(Slice(sink.bytes, 32, 24), middle);
  EXPECT_EQ(Slice(sink.bytes, 56, 20), last);
}

TEST(WriterKWEL, JpegAndSkipPayloadChecks) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  const uint8_t good[3] = {0xFF, 0xD8, 0xFF};
  const uint8_t bad[3] = {0xFF, 0xD8, 0x00};
  const dts_cts_t ts{{0, 1000}, 0};
  EXPECT_GT(writer->WriteImageJpeg(good, 3, &ts), 0);
  EXPECT_EQ(writer->WriteImageJpeg(bad, 3, &ts), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  // The bytes are a valid start, but a length of 2 is too short to hold the three-byte prefix.
  EXPECT_EQ(writer->WriteImageJpeg(good, 2, &ts), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(writer->WriteImageJpeg(nullptr, 3, &ts), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(writer->WriteSkipPacket(11, nullptr), kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  // Drops the accepted JPEG record so that the slice below starts at the skip packet.
  sink.bytes.clear();
  // 20-byte header with the explicit clock-rate field 0 and DTS 0.
  EXPECT_EQ(writer->WriteSkipPacket(12, nullptr), 36);
  EXPECT_EQ(Slice(sink.bytes, 0, 8), (Bytes{0xA0, 0x00, 0x06, 0xA6, 0xF9, 0x01, 0x00, 0x01}));
}

TEST(WriterKWEL, ObserverRefusalAndMissingObserver) {
  MemorySink sink;
  sink.refuseFrom = 0;
  auto writer = MakeWriter(sink);
  const uint8_t data[4] = {1, 2, 3, 4};
  const dts_cts_t ts{{0, 1000}, 0};
  EXPECT_EQ(writer->WriteAudioData(data, 4, &ts), kwel::errors::MEDIAFORMATS_ERR_WRITER_OBSERVER_FAILED);

  int32_t result = -1;
  // Create accepts a null observer and still returns a writer; the error surfaces at the first
  // write instead.
  auto orphan = WriterKWEL::Create(0xFFFFFFFF, nullptr, result);
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(orphan->WriteAudioData(data, 4, &ts), kwel::errors::MEDIAFORMATS_ERR_NULL_OBSERVER);
  const clock_sync_t cs;
  EXPECT_EQ(orphan->WriteClockSync(&cs), kwel::errors::MEDIAFORMATS_ERR_NULL_OBSERVER);
}

// The sink keeps both files in one buffer, so the second file's offsets are found by subtracting
// the position where it begins.
TEST(WriterKWEL, FileRotationRebasesSeekOffsetsOnlyBetweenPartitions) {
  MemorySink sink;
  auto writer = MakeWriter(sink);
  const Bytes frame(16, 7);
  const clock_sync_t cs(dts_cts_t{{0, 90000}, 0}, dts_cts_t{{5000, 1000}, 0});
  const dts_cts_t ts{{0, 90000}, 0};
  partition_descriptor_t descriptor;

  writer->OpenPartition(&descriptor);
  writer->WriteClockSync(&cs);
  writer->WriteVideoData(frame.data(), frame.size(), &ts, true);
  // Returns 0 like an effective call, but offsets within an open partition keep their base.
  EXPECT_EQ(writer->OnFileRotated(), 0);  // mid-partition: ignored
  writer->ClosePartition();
  const size_t secondFile = sink.bytes.size();
  EXPECT_EQ(writer->OnFileRotated(), 0);

  writer->OpenPartition(&descriptor);
  writer->WriteClockSync(&cs);
  const size_t headerEnd = secondFile + 40;  // header with the clock-sync timing
  writer->WriteVideoData(frame.data(), frame.size(), &ts, true);
  const size_t footer = sink.bytes.size();
  writer->ClosePartition();
  // The seek point names the clock sync at its offset in the second file.
  EXPECT_EQ(Be64At(sink.bytes, footer + 20), headerEnd - secondFile);
}

TEST(WriterKWEL, ComputeRequiredSpaceMatchesWrittenRecords) {
  // The minimum record without timing: 8 bytes of tag, flags and sequence, 4 of size and 4 of
  // marker.
  EXPECT_EQ(internal::WriterKWELImpl::ComputeRequiredSpace(nullptr, 0), 16);
  const dts_cts_t wide{{int64_t{1} << 32, 90000}, 3000};
  EXPECT_EQ(internal::WriterKWELImpl::ComputeRequiredSpace(&wide, 1001), 1032);
  const dts_cts_t odd{{5, 30000}, 0};
  // 30000 Hz is written as an explicit four-byte clock rate after the DTS, and the payload of 5 is
  // padded to 8, giving 32. The write below must return the same number.
  EXPECT_EQ(internal::WriterKWELImpl::ComputeRequiredSpace(&odd, 5), 8 + 4 + 4 + 4 + 8 + 4);
  MemorySink sink;
  auto writer = MakeWriter(sink);
  const Bytes payload(5, 1);
  EXPECT_EQ(writer->WriteVideoData(payload.data(), payload.size(), &odd, false), 32);
}

}  // namespace
}  // namespace kwel::mediaformats
