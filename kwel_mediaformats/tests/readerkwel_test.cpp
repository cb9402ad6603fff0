/*
 * Builds small recordings in memory, writes them to a temporary directory and reads them back
 * through ReaderKWEL, checking frames, partitions, seek points, observer events and error codes.
 * RecordingBuilder supplies both the bytes and the list of expected frames, so ExpectFrames can
 * compare a whole read against what was put in. Tests about damaged or split records build the
 * bytes one record at a time with MakeRecord and collect the reader's callbacks in an EventLog.
 * Calls on one reader depend on order, since ReadFrame, ReadPartition and the seeks continue from
 * where earlier calls left it. A null frame or partition means end of data when the result is 0,
 * and a refusal otherwise.
 */
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/writerkwel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using kwel::media::clock_sync_t;
using kwel::media::dts_cts_t;
using kwel::media::media_frame_t;
using testing::Bytes;
using testing::expected_frame_t;
using testing::MakeRecord;
using testing::record_desc_t;
using testing::RecordingBuilder;
using testing::TempDir;
namespace err = kwel::errors;

constexpr int64_t kW0 = 1797292800000;  // 2026-12-15T00:00:00Z

// Three partitions of two GOPs each; every GOP starts with a clock sync and a
// key frame, then non-key frames interleaved with AAC frames.
RecordingBuilder ThreePartitions(bool oneFilePerPartition) {
  RecordingBuilder b;
  for (int p = 0; p < 3; ++p) {
    // The builder starts with a file of its own, so a new one is begun only before the second and
    // third partitions.
    if (oneFilePerPartition && p > 0) {
      b.NewFile();
    }
    b.OpenPartition();
    for (int g = 0; g < 2; ++g) {
      // The key frames fall at 0, 4, 10, 14, 20 and 24 s. Later tests derive their expected wall
      // clocks from these, for example kW0 + 24000 for the last one.
      const int64_t second = p * 10 + g * 4;
      b.ClockSync(kW0 + second * 1000, second * 90000);
      // Sizes run from 1000 to 1015 and differ for each key frame, so a frame returned out of
      // order shows up in the payload comparison.
      b.Video(second * 90000, true, 1000 + p * 7 + g);
      for (int f = 1; f < 4; ++f) {
        // Audio counts in 48 kHz ticks and video in 90 kHz ticks, so the same second is scaled
        // differently for the two tracks.
        b.Audio(second * 48000 + f * 1024, 37 + f);
        b.Video(second * 90000 + f * 3000, false, 200 + f);
      }
    }
    b.ClosePartition();
  }
  return b;
}

std::unique_ptr<ReaderKWEL> Open(const std::vector<std::string>& paths, int32_t& result,
                                 ReaderKWEL::Observer* observer = nullptr) {
  return ReaderKWEL::Create(observer, paths, 1, 0, -1, result);
}

// A failed Create is recorded here but does not stop the test, so a caller that may get null has
// to check the pointer itself.
std::unique_ptr<ReaderKWEL> Open(const std::string& path, ReaderKWEL::Observer* observer = nullptr) {
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(observer, path.c_str(), 1, 0, -1, result);
  EXPECT_EQ(result, 0);
  return reader;
}

// Reads from the reader's current position and demands that the data end right after the last
// expected frame. The ASSERT macros leave just this helper, so the calling test continues after a
// fatal mismatch.
void ExpectFrames(ReaderKWEL& reader, const std::vector<expected_frame_t>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    // Starting from -1 makes the later comparison with 0 prove that ReadFrame really set the
    // result.
    int32_t result = -1;
    media_frame_t* frame = reader.ReadFrame(result);
    ASSERT_NE(frame, nullptr) << std::hex << result;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(frame->tid, expected[i].tid);
    EXPECT_EQ(testing::PayloadOf(*frame), expected[i].payload);
    EXPECT_EQ(frame->timestamps.dts.value, expected[i].dts);
    EXPECT_EQ(frame->timestamps.dts.clockRate, expected[i].clockRate);
    EXPECT_EQ(frame->keyFrame, expected[i].key);
    ASSERT_NE(frame->clockSync, nullptr);
    // Converts the frame's DTS through the clock sync in force to milliseconds, so a frame paired
    // with the wrong clock sync fails even when its DTS is right.
    EXPECT_EQ(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000), expected[i].wallClock);
  }
  int32_t result = -1;
  EXPECT_EQ(reader.ReadFrame(result), nullptr);
  EXPECT_EQ(result, 0);
}

// Every seek point starts at the clock sync of a key frame (the writer puts
// it right before), and reading from it gives that key frame first.
void ExpectSeekTablesPointAtKeyFrames(ReaderKWEL& reader, const std::vector<Bytes>& files, size_t partitions) {
  // Seek point offsets count through the listed files as if they were joined, so each file's start
  // is the sum of the sizes before it. Files of 100 and 80 bytes start at 0 and 100.
  std::vector<int64_t> starts;
  int64_t start = 0;
  for (const auto& f : files) {
    starts.push_back(start);
    start += static_cast<int64_t>(f.size());
  }
  for (size_t p = 0; p < partitions; ++p) {
    int32_t result = -1;
    // The partition walk keeps a position of its own. The seeks and frame reads in the loop below
    // do not disturb it, and the next call here still returns the following partition.
    partition_t* read = reader.ReadPartition(0, result);
    ASSERT_NE(read, nullptr) << std::hex << result;
    const partition_t partition = *read;
    // One seek point per GOP, and ThreePartitions writes two GOPs in a partition.
    ASSERT_EQ(partition._seekPointsCount, 2u);
    for (uint64_t i = 0; i < partition._seekPointsCount; ++i) {
      const seek_point_t point = partition._pSeekPoints[i];
      // Which file holds it, and what stands there.
      size_t file = 0;
      while (file + 1 < starts.size() && starts[file + 1] <= point._offset) ++file;
      // The search moves on when an offset equals the next file's start, so with starts 0 and 100,
      // offset 100 is byte 0 of the second file and offset 99 is the last byte of the first.
      const Bytes& bytes = files[file];
      const size_t at = static_cast<size_t>(point._offset - starts[file]);
      EXPECT_EQ(Bytes(bytes.begin() + at, bytes.begin() + at + 4), (Bytes{0xA0, 0xDA, 0x7E, 0x04}));
      ASSERT_EQ(reader.SeekToRawOffset(point._offset), 0);
      media_frame_t* frame = reader.ReadFrame(result);
      ASSERT_NE(frame, nullptr);
      EXPECT_TRUE(frame->keyFrame);
      EXPECT_EQ(frame->tid, TZR_TID_H264);
      // The time stored in the table has to be that of the key frame itself, because wall clock
      // seeks choose among seek points by this value.
      EXPECT_EQ(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000), point._wallClockMillis);
    }
  }
  int32_t result = -1;
  EXPECT_EQ(reader.ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, 0);
}

TEST(ReaderKWEL, WriterOutputReadsBackFrameForFrame) {
  RecordingBuilder b = ThreePartitions(false);
  Bytes data = b.Data();
  // Closed as in a container file, the last one still open at the end.
  testing::CloseOpenPartitions(data, true);
  TempDir dir;
  const std::string path = dir.WriteFile("rec.tzr", data);

  auto reader = Open(path);
  ASSERT_NE(reader, nullptr);
  ExpectFrames(*reader, b.frames);
  ExpectSeekTablesPointAtKeyFrames(*reader, {data}, 3);
}

TEST(ReaderKWEL, ListOfFilesReadsAsOneStream) {
  RecordingBuilder b = ThreePartitions(true);
  std::vector<Bytes> files = b.Files();
  ASSERT_EQ(files.size(), 3u);
  // Only the last file may keep its partition open. An open partition is accepted when its footer
  // ends the data, and for an earlier file the data goes on in the next one.
  for (size_t i = 0; i < files.size(); ++i) {
    testing::CloseOpenPartitions(files[i], i + 1 == files.size());
  }
  TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    paths.push_back(dir.WriteFile("part" + std::to_string(i) + ".tzr", files[i]));
  }
  int32_t result = -1;
  auto reader = Open(paths, result);
  ASSERT_NE(reader, nullptr) << std::hex << result;
  ExpectFrames(*reader, b.frames);
  ExpectSeekTablesPointAtKeyFrames(*reader, files, 3);
}

TEST(ReaderKWEL, OpenPartitionOnlyWhenItsFooterEndsTheData) {
  RecordingBuilder b = ThreePartitions(false);
  TempDir dir;
  // As written: every header says content length 0, so the first partition's
  // footer is not at the end of the data.
  auto reader = Open(dir.WriteFile("open.tzr", b.Data()));
  int32_t result = -1;
  // The refusal is an error and not an end of data: a partition header was found, but its extent
  // cannot be told from a content length of 0.
  EXPECT_EQ(reader->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  // Frames do not depend on the partition walk.
  ExpectFrames(*reader, b.frames);

  // Free space after an open partition: its footer no longer ends the data.
  RecordingBuilder one;
  one.OpenPartition();
  one.ClockSync(kW0, 0);
  one.Video(0, true, 100);
  one.ClosePartition();
  Bytes data = one.Data();
  auto single = Open(dir.WriteFile("single.tzr", data));
  // The same kind of open partition is accepted here, because nothing follows its footer. This is
  // the control for the padded file below, which differs by one skip record.
  ASSERT_NE(single->ReadPartition(0, result), nullptr) << std::hex << result;
  uint8_t skip[TZR_SKIP_HEADER_SIZE];
  const uint32_t marker = TzrBuildSkipHeader(0, skip);
  data.insert(data.end(), skip, skip + sizeof(skip));
  // A skip record ends with its marker repeated as four big-endian bytes. This one has no body,
  // and the upper three bytes are written as zero.
  testing::Append(data, {0, 0, 0, static_cast<uint8_t>(marker)});
  auto padded = Open(dir.WriteFile("padded.tzr", data));
  EXPECT_EQ(padded->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
}

TEST(ReaderKWEL, FileWithoutPartitionsIsReadFromItsFirstRecord) {
  RecordingBuilder b;
  b.ClockSync(kW0, 0);
  b.Video(0, true, 300);
  b.Audio(1024, 40);
  b.Video(3000, false, 120);
  TempDir dir;
  auto reader = Open(dir.WriteFile("bare.tzr", b.Data()));
  int32_t result = -1;
  // With no partition header at the start, the walk reports a normal end with result 0. The call
  // also leaves the frame position alone, as ExpectFrames then starts at the first record.
  EXPECT_EQ(reader->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(reader->HasPartitionHeaderAtMinCursor().first);
  ExpectFrames(*reader, b.frames);
}

TEST(ReaderKWEL, SkipRecordsAroundPartitionsArePassed) {
  RecordingBuilder b = ThreePartitions(false);
  Bytes data = b.Data();
  // The last partition is closed too, because free space follows it and its footer will not end
  // the data.
  testing::CloseOpenPartitions(data, false);
  // Free space before the first partition and a preallocated tail.
  auto freeSpace = [](uint32_t size) {
    Bytes record(TZR_SKIP_HEADER_SIZE);
    // The size covers the whole record. For 64 bytes the header is told 48, the record is filled
    // up to 60 and the trailing marker takes the last 4. The smallest record is 16 bytes, with no
    // body.
    const uint32_t marker = TzrBuildSkipHeader(size - 16, record.data());
    // The filler 0xEE lies outside the A0-AF range of record markers, so a reader that looked
    // inside the free space instead of passing over it would not find a record there.
    record.resize(size - 4, 0xEE);
    testing::Append(record, {static_cast<uint8_t>(marker >> 24), static_cast<uint8_t>(marker >> 16),
                             static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker)});
    return record;
  };
  Bytes file = freeSpace(64);
  testing::Append(file, data);
  testing::Append(file, freeSpace(4096));
  testing::Append(file, freeSpace(16));
  TempDir dir;
  auto reader = Open(dir.WriteFile("prealloc.tzr", file));
  ExpectFrames(*reader, b.frames);
  int32_t result = -1;
  for (int p = 0; p < 3; ++p) {
    ASSERT_NE(reader->ReadPartition(0, result), nullptr) << p << " " << std::hex << result;
  }
  EXPECT_EQ(reader->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, 0);
}

TEST(ReaderKWEL, LastFrameScanIsPerPartition) {
  // The second partition's clock went backwards: its last frame is earlier
  // than the first partition's and must not inherit that value.
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(kW0 + 50000, 0);
  b.Video(0, true, 100);
  b.Video(90000, false, 100);
  b.ClosePartition();
  b.OpenPartition();
  b.ClockSync(kW0 + 10000, 0);
  b.Video(0, true, 100);
  b.Audio(96000, 20);  // audio is not counted in mode 1
  b.ClosePartition();
  Bytes data = b.Data();
  testing::CloseOpenPartitions(data, true);
  TempDir dir;
  auto reader = Open(dir.WriteFile("scan.tzr", data));
  int32_t result = -1;
  partition_t* first = reader->ReadPartition(1, result);
  ASSERT_NE(first, nullptr) << std::hex << result;
  // The clock sync puts DTS 0 at +50000 ms, and 90000 ticks at 90 kHz add 1000 ms.
  EXPECT_EQ(first->_lastFrameWallClockMillis, kW0 + 51000);
  partition_t* second = reader->ReadPartition(1, result);
  ASSERT_NE(second, nullptr) << std::hex << result;
  // Just the key frame at DTS 0 counts here. The audio frame at 96000 ticks is 2 s later and would
  // have given +12000, the value expected in mode 3 below.
  EXPECT_EQ(second->_lastFrameWallClockMillis, kW0 + 10000);
  // Mode 3 counts every frame, audio included.
  auto all = Open(dir.Path() + "/scan.tzr");
  // This result is dropped on purpose: the call moves the walk past the first partition so that
  // the next one returns the second.
  all->ReadPartition(3, result);
  EXPECT_EQ(all->ReadPartition(3, result)->_lastFrameWallClockMillis, kW0 + 12000);
}

// Records an observer sees.
class EventLog : public ReaderKWEL::Observer {
 public:
  int32_t SignalPacket(uint16_t, uint32_t, kwel::abstraction::DataSource*, int64_t, int64_t, bool, bool) override {
    ++packets;
    // A nonzero return makes the reader give up the current read, which
    // ObserverRefusalFailsTheRead relies on.
    return failPackets ? 1 : 0;
  }
  int32_t SignalSequenceGap(uint16_t, uint32_t, int64_t, uint32_t previous, uint32_t expected,
                            uint32_t found) override {
    gaps.push_back({previous, expected, found});
    return 0;
  }
  int32_t SignalPayloadDropped(uint16_t, uint32_t) override {
    ++dropped;
    return 0;
  }
  int32_t SignalClockSync(const clock_sync_t* cs) override {
    // Stores a copy, so the values can be checked after the reader has moved on to later clock
    // syncs.
    clockSyncs.push_back(*cs);
    return 0;
  }
  int32_t SignalSnapshotMeta(uint16_t, const dts_cts_t* ts, uint64_t value) override {
    metas.push_back({ts->dts.value, value});
    return 0;
  }
  int32_t SignalPayloadVideoH264(uint16_t, const media_frame_t*) override {
    ++videoFrames;
    return 0;
  }

  bool failPackets = false;
  int packets = 0;
  int dropped = 0;
  int videoFrames = 0;
  std::vector<std::vector<uint32_t>> gaps;
  std::vector<clock_sync_t> clockSyncs;
  std::vector<std::pair<int64_t, uint64_t>> metas;
};

// H.264 chunks of a 12-byte payload split 4 + 4 + 4, key, DTS 9000 at 90 kHz.
Bytes Chunk(int part, uint16_t seq) {
  record_desc_t desc;
  desc.tid = TZR_TID_H264;
  desc.seq = seq;
  // The first byte is the part number, so the joined payload 0 1 2 3, 1 1 2 3, 2 1 2 3 shows both
  // that no chunk is lost and that the order is kept.
  desc.payload = Bytes{static_cast<uint8_t>(part), 1, 2, 3};
  // The first chunk has bit 0x8000 set, the last has 0x4000 and the middle one has neither.
  // WholeFrame sets both, since it is first and last at once.
  desc.flags = part == 0 ? 0xA90C : part == 2 ? 0x4100 : 0x0100;
  desc.dts = 9000;
  desc.totalSize = 12;
  return MakeRecord(desc);
}

// A complete frame so files are never shorter than the reader's minimum.
Bytes WholeFrame(uint16_t seq, uint8_t fill) {
  record_desc_t desc;
  desc.tid = TZR_TID_H264;
  desc.seq = seq;
  desc.flags = 0xE90C;
  desc.dts = 18000;
  // Five payload bytes make a 28-byte record, a size the feed, seek and truncation tests count on.
  // The fill value tells which frame came back.
  desc.payload = Bytes(5, fill);
  return MakeRecord(desc);
}

// One row of the reassembly table. The two counts are the SignalPayloadDropped and
// SignalSequenceGap calls expected over the whole file.
struct reassembly_case_t {
  const char* name;
  std::vector<Bytes> records;
  std::vector<Bytes> framePayloads;  // frames returned, in order
  int dropped;
  size_t gaps;
};

TEST(ReaderKWEL, ReassemblyOfSplitPayloads) {
  // With the middle missing, 8 of the announced 12 bytes arrive, which gives one drop and one gap.
  // A middle chunk with no first is passed without a drop, while a lone last chunk counts as one.
  // In the wrap case 65535 to 0 is in order, and the step from 0 to 5 is not reported either: no
  // gap is signalled after a sequence number of 0.
  const std::vector<reassembly_case_t> cases = {
      {"three chunks", {Chunk(0, 7), Chunk(1, 8), Chunk(2, 9)}, {{0, 1, 2, 3, 1, 1, 2, 3, 2, 1, 2, 3}}, 0, 0},
      {"middle missing", {Chunk(0, 7), Chunk(2, 9), WholeFrame(10, 5)}, {Bytes(5, 5)}, 1, 1},
      {"middle without first", {Chunk(1, 1), WholeFrame(2, 6)}, {Bytes(5, 6)}, 0, 0},
      // A stale total of 12 from the earlier payload: a lone last chunk of
      // 12 bytes must not pass for a frame.
      {"lone last matching a stale total",
       {Chunk(0, 1), Chunk(1, 2), Chunk(2, 3),
        MakeRecord({TZR_TID_H264, 0x4100, 4, 0, 0, 0, 0, Bytes(12, 9)}), WholeFrame(5, 4)},
       {{0, 1, 2, 3, 1, 1, 2, 3, 2, 1, 2, 3}, Bytes(5, 4)},
       1,
       0},
      {"sequence wraps without a gap", {WholeFrame(65535, 1), WholeFrame(0, 2), WholeFrame(5, 3)},
       {Bytes(5, 1), Bytes(5, 2), Bytes(5, 3)}, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    for (const auto& r : c.records) testing::Append(data, r);
    // A fresh log per case keeps the counts apart. It is declared before the reader, so it
    // outlives the reader that holds a plain pointer to it.
    EventLog events;
    auto reader = Open(dir.WriteFile("chunks.tzr", data), &events);
    ASSERT_NE(reader, nullptr);
    for (const auto& payload : c.framePayloads) {
      int32_t result = -1;
      media_frame_t* frame = reader->ReadFrame(result);
      ASSERT_NE(frame, nullptr) << std::hex << result;
      EXPECT_EQ(testing::PayloadOf(*frame), payload);
      EXPECT_TRUE(frame->keyFrame);
    }
    int32_t result = -1;
    EXPECT_EQ(reader->ReadFrame(result), nullptr);
    EXPECT_EQ(result, 0);
    // The counters are compared after the end of data has been reached, so events from trailing
    // records are included.
    EXPECT_EQ(events.dropped, c.dropped);
    EXPECT_EQ(events.gaps.size(), c.gaps);
  }
}

TEST(ReaderKWEL, SequenceGapReportsPreviousExpectedAndFound) {
  Bytes data = WholeFrame(65535, 1);
  testing::Append(data, WholeFrame(2, 2));
  TempDir dir;
  EventLog events;
  auto reader = Open(dir.WriteFile("gap.tzr", data), &events);
  int32_t result = -1;
  ASSERT_NE(reader->ReadFrame(result), nullptr);
  ASSERT_NE(reader->ReadFrame(result), nullptr);  // a gap is informational
  ASSERT_EQ(events.gaps.size(), 1u);
  // The expected number is reported as previous + 1 without wrapping, hence 65536 and not 0,
  // although a following record numbered 0 would be accepted.
  EXPECT_EQ(events.gaps[0], (std::vector<uint32_t>{65535, 65536, 2}));
}

TEST(ReaderKWEL, SplitPayloadKeepsTheFirstChunksTiming) {
  TempDir dir;
  Bytes data = Chunk(0, 1);
  testing::Append(data, Chunk(1, 2));
  testing::Append(data, Chunk(2, 3));
  auto reader = Open(dir.WriteFile("split.tzr", data));
  int32_t result = -1;
  media_frame_t* frame = reader->ReadFrame(result);
  ASSERT_NE(frame, nullptr);
  EXPECT_NE(frame->data, nullptr);  // joined in memory
  EXPECT_EQ(frame->source, nullptr);
  EXPECT_EQ(frame->timestamps.dts.value, 9000);
  EXPECT_EQ(frame->timestamps.dts.clockRate, 90000u);
}

TEST(ReaderKWEL, ClockSyncAndSnapshotMetadataPayloads) {
  record_desc_t cs;
  cs.tid = TZR_TID_CLOCK_SYNC;
  cs.flags = 0xF90C;  // 90 kHz
  cs.dts = 450000;
  cs.payload = {0, 0, 0, 1, 0x1D, 0xCD, 0x65, 0x00};  // 1 s + 500000000 ns
  // Copies the first record, so both carry DTS 450000 and differ in the rate selected by the flags
  // and in the time sent.
  record_desc_t ns = cs;
  ns.flags = 0xF90E;  // 1 GHz: nanoseconds taken as they are
  ns.payload = {0, 0, 0, 1, 0x07, 0x5B, 0xCD, 0x15};  // 1 s + 123456789 ns
  record_desc_t meta;
  meta.tid = TZR_TID_SNAPSHOT_META;
  meta.flags = 0xF902;
  meta.dts = 777;
  meta.payload = {0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0x30, 0x39};  // type 1, length 8, tag 12345
  // Type and length are 16-bit big-endian fields, so index 1 and index 3 are their low bytes. Each
  // of the two copies breaks one field and leaves the other valid.
  record_desc_t wrongType = meta;
  wrongType.payload[1] = 2;
  record_desc_t wrongLength = meta;
  wrongLength.payload[3] = 4;

  Bytes data = MakeRecord(cs);
  testing::Append(data, MakeRecord(ns));
  testing::Append(data, MakeRecord(wrongType));
  testing::Append(data, MakeRecord(wrongLength));
  testing::Append(data, MakeRecord(meta));
  TempDir dir;
  EventLog events;
  auto reader = Open(dir.WriteFile("meta.tzr", data), &events);
  int32_t result = -1;
  // Neither clock syncs nor snapshot metadata are returned as frames, so a single call runs
  // through all five records to the end of the data.
  EXPECT_EQ(reader->ReadFrame(result), nullptr);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(events.clockSyncs.size(), 2u);
  // 1.5 s at the record's 90 kHz is 135000 ticks. At 1 GHz the second record gives 1000000000 +
  // 123456789.
  EXPECT_EQ(events.clockSyncs[0].wc.value, 135000);
  EXPECT_EQ(events.clockSyncs[0].wc.clockRate, 90000u);
  EXPECT_EQ(events.clockSyncs[0].sc.value, 450000);
  EXPECT_EQ(events.clockSyncs[0].offset, 0);
  EXPECT_EQ(events.clockSyncs[1].wc.value, 1123456789);
  // The two malformed metadata records are passed without a signal and without failing the read.
  ASSERT_EQ(events.metas.size(), 1u);
  EXPECT_EQ(events.metas[0], (std::pair<int64_t, uint64_t>{777, 12345}));
}

TEST(ReaderKWEL, WrittenClockSyncReadsBackInTheRecordsRate) {
  // 2500 ms at 1000 Hz goes out as 2 s + 500000000 ns; the record's stream
  // clock is 90 kHz, so the wall clock comes back as 225000 at 90 kHz.
  testing::MemorySink sink;
  int32_t result = -1;
  auto writer = WriterKWEL::Create(0xFFFFFFFF, &sink, result);
  const clock_sync_t cs(dts_cts_t{{0, 90000}, 0}, dts_cts_t{{2500, 1000}, 0});
  ASSERT_EQ(writer->WriteClockSync(&cs), 28);
  TempDir dir;
  EventLog events;
  auto reader = Open(dir.WriteFile("cs.tzr", sink.bytes), &events);
  EXPECT_EQ(reader->ReadFrame(result), nullptr);
  ASSERT_EQ(events.clockSyncs.size(), 1u);
  EXPECT_EQ(events.clockSyncs[0].wc.value, 225000);
  EXPECT_EQ(events.clockSyncs[0].wc.clockRate, 90000u);
  // DTS 90000 is 1 s after the sync point at 0, so 2500 ms becomes 3500 ms.
  EXPECT_EQ(events.clockSyncs[0].ToWallClock(int64_t{90000}, 90000, 1000), 3500);
}

TEST(ReaderKWEL, ObserverRefusalFailsTheRead) {
  TempDir dir;
  EventLog events;
  events.failPackets = true;
  auto reader = Open(dir.WriteFile("obs.tzr", WholeFrame(1, 1)), &events);
  int32_t result = -1;
  EXPECT_EQ(reader->ReadFrame(result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_READER_OBSERVER_FAILED);
  // The refused record is not consumed: the cursor still stands at its first byte.
  EXPECT_EQ(reader->GetCursor(), 0);
}

struct bad_input_t {
  const char* name;
  Bytes data;
  // A truncated record expects 0, as an incomplete tail counts as end of data, while malformed
  // records expect an error code.
  int32_t frameResult;  // of the first ReadFrame after the good frame
};

TEST(ReaderKWEL, BadInputIsRefused) {
  record_desc_t badCheck;
  badCheck.flags = 0xE100;
  badCheck.payload = Bytes(4, 1);
  badCheck.badCheckByte = true;
  // Each descriptor is copied from the one before and first undoes that one's fault, so every
  // record carries a single defect. Changing one of them affects those derived from it.
  record_desc_t tidZero = badCheck;
  tidZero.badCheckByte = false;
  tidZero.tid = 0;
  record_desc_t badMarker = tidZero;
  badMarker.tid = 7;
  badMarker.marker = 0xB0;
  record_desc_t badFlags = badMarker;
  badFlags.marker = 0xA0;
  badFlags.flags = 0x4500;  // DTS-64 on a continuation chunk
  Bytes truncated = WholeFrame(2, 2);
  // Cuts the 28-byte record to 25 bytes, so its header is whole but its end is missing.
  truncated.resize(truncated.size() - 3);

  const std::vector<bad_input_t> cases = {
      {"bad check byte", MakeRecord(badCheck), err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT},
      {"TID 0", MakeRecord(tidZero), err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT},
      {"marker outside A0-AF", MakeRecord(badMarker), err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT},
      {"flags without header length", MakeRecord(badFlags), err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT},
      {"truncated record", truncated, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = WholeFrame(1, 1);
    const int64_t badAt = static_cast<int64_t>(data.size());
    testing::Append(data, c.data);
    auto reader = Open(dir.WriteFile("bad.tzr", data));
    int32_t result = -1;
    ASSERT_NE(reader->ReadFrame(result), nullptr);
    EXPECT_EQ(reader->ReadFrame(result), nullptr);
    EXPECT_EQ(result, c.frameResult);
    // The reader stays at the bad record and can be used again.
    EXPECT_EQ(reader->GetCursor(), badAt);
    EXPECT_EQ(reader->SeekToRawOffset(0), 0);
    EXPECT_NE(reader->ReadFrame(result), nullptr);
  }
}

TEST(ReaderKWEL, UnknownTrackIsPassed) {
  record_desc_t unknown;
  unknown.tid = 0x1234;
  unknown.flags = 0xF100;
  unknown.payload = Bytes(9, 3);
  Bytes data = MakeRecord(unknown);
  testing::Append(data, WholeFrame(1, 8));
  // Unlike TID 0, an unknown track number is not an error. The record is passed over and the first
  // call already returns the H.264 frame behind it.
  TempDir dir;
  auto reader = Open(dir.WriteFile("unknown.tzr", data));
  int32_t result = -1;
  media_frame_t* frame = reader->ReadFrame(result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(testing::PayloadOf(*frame), Bytes(5, 8));
}

TEST(ReaderKWEL, ShortFilesAndBadRangesAreRefused) {
  TempDir dir;
  int32_t result = 0;
  EXPECT_EQ(ReaderKWEL::Create(nullptr, dir.WriteFile("five.tzr", Bytes(5, 0xA0)).c_str(), 1, 0, -1, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_INVALID_OFFSET);
  const std::string path = dir.WriteFile("frame.tzr", WholeFrame(1, 1));
  // The file has 28 bytes, so a start at 23 leaves 5, the same amount that is refused above for a
  // whole file.
  EXPECT_EQ(ReaderKWEL::Create(nullptr, path.c_str(), 1, 23, -1, result), nullptr);  // start within 5 of the end
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_INVALID_OFFSET);
  EXPECT_EQ(ReaderKWEL::Create(nullptr, std::vector<std::string>{}, 1, 0, -1, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(ReaderKWEL::Create(nullptr, (dir.Path() + "/missing.tzr").c_str(), 1, 0, -1, result), nullptr);
  EXPECT_NE(result, 0);

  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->SeekToRawOffset(-1), err::MEDIAFORMATS_ERR_INVALID_OFFSET);
  EXPECT_EQ(reader->SeekToRawOffset(1000), err::MEDIAFORMATS_ERR_INVALID_OFFSET);
  // Both refused seeks left the cursor at 0, so all 28 bytes are still to be read.
  EXPECT_EQ(reader->GetRemainingSize(), 28);
}

TEST(ReaderKWEL, SeekTableOutsideTheFileIsRefused) {
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(kW0, 0);
  b.Video(0, true, 64);
  b.ClosePartition();
  Bytes data = b.Data();
  // The footer's one seek point: move its offset far beyond the data.
  const size_t entry = data.size() - 4 - 4 - 16;
  data[entry] = 0x7F;
  TempDir dir;
  auto reader = Open(dir.WriteFile("farpoint.tzr", data));
  int32_t result = -1;
  partition_t* partition = reader->ReadPartition(0, result);
  ASSERT_NE(partition, nullptr);
  // ReadPartition hands out the table as stored. The bad offset is refused when a seek tries to
  // use it.
  EXPECT_EQ(reader->SeekToRawOffset(partition->_pSeekPoints[0]._offset), err::MEDIAFORMATS_ERR_INVALID_OFFSET);
  EXPECT_EQ(reader->SeekToWallClock(kW0, SNAP_MODE_BEFORE).second, err::MEDIAFORMATS_ERR_INVALID_PARAMETERS);

  // A footer payload whose table is not whole entries.
  record_desc_t header;
  header.tid = TZR_TID_PARTITION_HEADER;
  header.flags = 0xF100;
  header.payload = Bytes(20, 0);
  header.payload[7] = 20;  // content length: one 20-byte frame record
  record_desc_t frame;
  frame.flags = 0xE100;
  frame.payload = Bytes(4, 1);
  record_desc_t footer;
  footer.tid = TZR_TID_PARTITION_FOOTER;
  footer.flags = 0xF100;
  // The payload is 8 bytes of content length, the table and 4 closing bytes. A 20-byte table is
  // one 16-byte entry and a quarter of another. The length matches the header's, so the table is
  // the one thing wrong.
  footer.payload = Bytes(8 + 20 + 4, 0);
  footer.payload[7] = 20;
  Bytes broken = MakeRecord(header);
  testing::Append(broken, MakeRecord(frame));
  testing::Append(broken, MakeRecord(footer));
  auto brokenReader = Open(dir.WriteFile("badtable.tzr", broken));
  EXPECT_EQ(brokenReader->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);

  // A content length near 2^63 points the footer far outside the data.
  header.payload[0] = 0x7F;
  header.payload[7] = 0xF0;
  // No footer record is needed, as the reader fails while moving to where it should be. That is
  // why the code differs from the one for bad content.
  Bytes far = MakeRecord(header);
  testing::Append(far, MakeRecord(frame));
  auto farReader = Open(dir.WriteFile("farfooter.tzr", far));
  EXPECT_EQ(farReader->ReadPartition(0, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_SEEK_FAILED);
}

TEST(ReaderKWEL, TruncatedPartitionIsRefusedAndFramesStopBeforeTheCut) {
  RecordingBuilder b = ThreePartitions(false);
  Bytes data = b.Data();
  data.resize(data.size() / 2);
  TempDir dir;
  auto reader = Open(dir.WriteFile("cut.tzr", data));
  int32_t result = -1;
  EXPECT_EQ(reader->ReadPartition(0, result), nullptr);
  EXPECT_NE(result, 0);
  size_t frames = 0;
  while (reader->ReadFrame(result) != nullptr) ++frames;
  EXPECT_EQ(result, 0);
  EXPECT_GT(frames, 0u);
  EXPECT_LT(frames, b.frames.size());
  // The cut record stays unread behind the cursor's position, so some bytes remain even though the
  // last result was 0.
  EXPECT_GT(reader->GetRemainingSize(), 0);
}

TEST(ReaderKWEL, FedReaderSignalsRecordsAsTheyComplete) {
  Bytes data = WholeFrame(1, 1);
  testing::Append(data, WholeFrame(2, 2));
  EventLog events;
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(&events, result);
  ASSERT_NE(reader, nullptr);
  // 30 bytes hold the first 28-byte record and 2 bytes of the second. All 30 are taken, and the
  // partial record is kept until the next call completes it.
  EXPECT_EQ(reader->FeedData(data.data(), 30), 30);
  EXPECT_EQ(events.videoFrames, 1);
  EXPECT_EQ(reader->FeedData(data.data() + 30, data.size() - 30), static_cast<int64_t>(data.size() - 30));
  EXPECT_EQ(events.videoFrames, 2);
  // A fed reader delivers its records through the observer, so creating one without an observer is
  // refused.
  EXPECT_EQ(ReaderKWEL::Create(nullptr, result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_NULL_OBSERVER);
}

TEST(ReaderKWEL, StopAtFooterRepositionsAtTheLastFooter) {
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(kW0, 0);
  b.Video(0, true, 100);
  b.Video(3000, false, 50);
  b.ClosePartition();
  TempDir dir;
  const std::string path = dir.WriteFile("growing.tzr", b.Data());
  int32_t result = -1;
  // The extra true argument turns on stopping at the footer. The Open helpers use the forms
  // without it, where running out of records gives result 0.
  auto reader = ReaderKWEL::Create(nullptr, std::vector<std::string>{path}, 1, 0, -1, true, result);
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(reader->ReadFrame(result), nullptr);
  EXPECT_NE(reader->ReadFrame(result), nullptr);
  EXPECT_EQ(reader->ReadFrame(result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_NEED_MORE_DATA);
  // The footer is 16 bytes of record overhead, 8 of content length, one 16-byte seek point and 4
  // closing bytes, 44 in all.
  const int64_t footer = static_cast<int64_t>(b.Data().size()) - 44;  // footer with one seek point
  EXPECT_EQ(reader->GetCursor(), footer);
  // Until the file grows, every read ends at that footer again.
  EXPECT_EQ(reader->ReadFrame(result), nullptr);
  EXPECT_EQ(result, err::MEDIAFORMATS_ERR_NEED_MORE_DATA);
  EXPECT_EQ(reader->GetCursor(), footer);
}

TEST(ReaderKWEL, WallClockRangeAndLastPartition) {
  RecordingBuilder b = ThreePartitions(false);
  Bytes data = b.Data();
  testing::CloseOpenPartitions(data, false);
  TempDir dir;
  auto reader = Open(dir.WriteFile("range.tzr", data));
  int64_t first = 0, last = 0;
  EXPECT_EQ(reader->GetWallClockRange(first, last), 0);
  EXPECT_EQ(first, kW0);
  // The range ends at the last seek point, the key frame at 2 * 10 + 4 = 24 s, and not at the last
  // frame. GetStartEndTimestamps below goes on to the last video frame.
  EXPECT_EQ(last, kW0 + 24000);
  EXPECT_EQ(reader->GetStartEndTimestamps(first, last), 0);
  EXPECT_EQ(first, kW0);
  EXPECT_EQ(last, kW0 + 24000 + 100);  // the last video frame, 9000 ticks after the key
  int32_t result = -1;
  partition_t* lastPartition = reader->ReadLastPartition(result);
  ASSERT_NE(lastPartition, nullptr) << std::hex << result;
  EXPECT_EQ(lastPartition->_pSeekPoints[0]._wallClockMillis, kW0 + 20000);
  // Steps back from the partition that ReadLastPartition has just made current, so the order of
  // these two calls matters.
  partition_t* previous = reader->ReadPreviousPartition(result);
  ASSERT_NE(previous, nullptr) << std::hex << result;
  EXPECT_EQ(previous->_pSeekPoints[0]._wallClockMillis, kW0 + 10000);
  std::vector<ReaderKWEL::fragment_t> fragments;
  EXPECT_EQ(reader->ListFragments(0, 0, fragments), 0);
  // The three partitions are reported as one fragment, although their key frames leave steps of 6
  // s between them. Its end is again the last seek point.
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0]._lastMillis, kW0 + 24000);
}

}  // namespace
}  // namespace kwel::mediaformats
