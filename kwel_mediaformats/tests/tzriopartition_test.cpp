// The partition model of a container edited in place: loading partitions
// from disk, room checks and append plans, flushes, partition creation and
// deletion, and the maintenance edits of the defragmenter.

#include "kwel_mediaformats/tzriopartition.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "kwel_mediaformats/tzriofile.h"
#include "tzriotestutil.h"
#include "support/kwellogcapture.h"

namespace kwel::mediaformats::internal {
namespace {

using tzriotest::Bytes;

// Marks the header and footer records built by hand here as having no time: a dts of -1 with clock
// rate 0, so no conversion to seconds is possible.
const dts_cts_t kNoStamp{{-1, 0}, 0};

// Wraps a payload in a complete record with the serializer from the library, so the tests' byte
// images follow the same framing as real files.
Bytes Record(uint16_t tid, const dts_cts_t& ts, bool key, const Bytes& payload) {
  return SerializeRecord(record_header_t{tid, ts, key}, payload);
}

// Builds a skip record of exactly size bytes: the record header, zeros up to size - 4, then the
// 4-byte trailer. Skip(64) is thus 60 bytes plus 4. The size has to cover header and trailer,
// since a smaller value would make the resize cut into the header.
Bytes Skip(int64_t size) {
  std::vector<uint8_t> header, trailer;
  BuildSkipRecord(header, trailer, size);
  Bytes out = header;
  out.resize(static_cast<size_t>(size - 4), 0);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Appends from to to, which must be two different objects, because inserting a vector's own range
// into itself is undefined.
void Add(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Gives each test its own directory, chunk writer and running clock. Containers are built through
// the real edit calls, closed, and then reopened by the tests, so what a test loads comes from
// disk and not from the state of the object that wrote it.
class TzrIoPartitionTest : public ::testing::Test {
 protected:
  // Runs once per suite, before its first test; the LogContains check on the append plan relies on
  // the capture being in place by then.
  static void SetUpTestSuite() { kwel::testsupport::InstallLogCapture(); }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // A chunk file of the record writer: one partition, a clock sync before
  // each key frame.
  std::string Chunk(const std::string& name, int gops, int framesPerGop, size_t frameSize = 1000) {
    // The wall clock follows the media clock: 90 ticks of dts_ are one millisecond, so the first
    // chunk, at dts_ 900000, starts 10000 ms after the base time.
    const Bytes bytes = writer_.Chunk(1700000000000LL + dts_ / 90, dts_, gops, framesPerGop, frameSize);
    // Moves the clock past this chunk, 3000 ticks per frame, so that the next chunk in the same
    // test continues behind it. One GOP of 3 frames adds 9000 ticks, or 100 ms.
    dts_ += int64_t{gops} * framesPerGop * 3000;
    tzriotest::WriteFileBytes(Path(name), bytes);
    return Path(name);
  }

  // Appends the chunk's partition into the destination's last partition.
  // Appends the chunk's partition into the destination's last partition,
  // through the range copy and a flush where the bundle path does not apply.
  void AppendChunk(TzrIoFile& dst, const std::string& chunk) {
    // The function returns void because the ASSERT macros need that. A failed ASSERT leaves only
    // this helper, not the calling test.
    TzrIoFile src("src");
    ASSERT_GT(src.Open(chunk, true), 0);
    ASSERT_EQ(src.PartitionCount(), 1u);
    TzrIoPartition& target = *dst.LastPartition();
    // Has to come before the append: a plan against a destination whose seek points are not loaded
    // is refused with -EINVAL. The chunk needs no such call, as its seek points are there after
    // Open.
    ASSERT_EQ(target.LoadSeekpoints(), 0);
    const int64_t r = target.AppendPartition(src.Partitions().front(), WriteBundle);
    // Only this code means that the bundle path does not apply, and then content and metadata go
    // out in two steps: the range copy, then a flush for header and footer. Any other negative
    // result is a failure.
    if (r == -EOPNOTSUPP) {
      ASSERT_GT(target.AppendContentOf(src.Partitions().front()), 0);
      ASSERT_GT(target.Flush(false), 0);
    } else {
      ASSERT_GT(r, 0);
    }
  }

  // A preallocated container with one partition holding the chunks.
  void MakeContainer(const std::string& name, int64_t size, const std::vector<std::string>& chunks) {
    tzriotest::MakePreallocated(Path(name), size);
    TzrIoFile dst("dst");
    ASSERT_EQ(dst.Open(Path(name), true), size);
    // The lock is taken before the first edit, and the new partition starts empty with the dynamic
    // metadata {1, 2, 3}, which the flush test expects to read back.
    ASSERT_EQ(dst.WriteLock(), 0);
    ASSERT_EQ(dst.AddPartition(fixed_metadata_t{}, {1, 2, 3}), 0);
    for (const auto& chunk : chunks) {
      AppendChunk(dst, chunk);
    }
    // Nothing may be pending when dst goes out of scope, because the tests go on with what is on
    // disk.
    ASSERT_FALSE(dst.IsDirty());
  }

  testing::TempDir dir_;
  tzriotest::ChunkWriter writer_;
  // In 90 kHz ticks; advanced by Chunk, so the order of Chunk calls in a test decides the times of
  // the chunks.
  int64_t dts_ = 900000;
};

// One file image with what Open must make of it: result is the file size on success or a negative
// errno, and partitions is the count afterwards, which is 0 for each refused image.
struct open_case_t {
  const char* name;
  Bytes bytes;
  int64_t result;
  size_t partitions;
};

// Adds the parameter to the common fixture through WithParamInterface, so the cases share Path and
// the log capture with the other tests.
class OpenTest : public TzrIoPartitionTest, public ::testing::WithParamInterface<open_case_t> {};

TEST_P(OpenTest, OpenLoadsPartitionsOrRefuses) {
  const open_case_t& c = GetParam();
  tzriotest::WriteFileBytes(Path("f"), c.bytes);
  TzrIoFile file("t");
  EXPECT_EQ(file.Open(Path("f"), true), c.result);
  EXPECT_EQ(file.PartitionCount(), c.partitions);
  // Zero counts as success here: an empty file opens with result 0 and stays open without
  // partitions.
  EXPECT_EQ(file.IsOpen(), c.result >= 0);
}

// Builds a partition whose header carries size 0, with skip records on both sides of the content.
// The positions count from the start of this byte block: header 0 to 36, skip to 52, clock sync to
// 80, frame to 112, skip to 144, footer to 188. Several tests assert these numbers, so a change to
// any record here shifts their expectations.
Bytes StreamedPartition(bool footerContentSizeRight) {
  // header (size 0) | skip | clock sync | key frame | skip | footer
  Bytes b = Record(TZR_TID_PARTITION_HEADER, kNoStamp, false, EncodeHeaderPayload(0, fixed_metadata_t{}, {}));
  const int64_t h = static_cast<int64_t>(b.size());
  Add(b, Skip(16));
  const int64_t sync = static_cast<int64_t>(b.size());
  Add(b, Record(TZR_TID_CLOCK_SYNC, {{90000, 90000}, 0}, false, EncodeClockSyncPayload(1700000000000LL)));
  Add(b, Record(TZR_TID_H264, {{90000, 90000}, 0}, true, Bytes(10, 7)));
  Add(b, Skip(32));
  const int64_t footer = static_cast<int64_t>(b.size());
  // The footer states the distance from the end of the header to itself, 144 - 36 = 108, which
  // includes both skips. Its one seek point names the clock sync at 52, not the key frame behind
  // it. With the flag false the size is 0 and loading must fail.
  Add(b, Record(TZR_TID_PARTITION_FOOTER, kNoStamp, false,
                EncodeFooterPayload(footerContentSizeRight ? static_cast<uint64_t>(footer - h) : 0,
                                    {seek_point_t{sync, 1700000000000LL}})));
  return b;
}

// Records without any partition header or footer: skip 16, clock sync 28 and a key frame of 28,
// together 72 bytes.
Bytes LegacyFile() {
  Bytes b = Skip(16);
  Add(b, Record(TZR_TID_CLOCK_SYNC, {{0, 90000}, 0}, false, EncodeClockSyncPayload(1700000000000LL)));
  Add(b, Record(TZR_TID_H264, {{0, 90000}, 0}, true, Bytes(5, 1)));
  return b;
}

// The expected results are the sizes of the images: 16 + 28 + 28 = 72 for the legacy file, 188 for
// the streamed partition. Test names come from the name field, so it must be unique and hold only
// letters and digits or gtest rejects it.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenTest,
    ::testing::Values(open_case_t{"Empty", {}, 0, 0}, open_case_t{"SkipsOnly", Skip(64), 64, 0},
                      open_case_t{"Legacy", LegacyFile(), 72, 1},
                      open_case_t{"Streamed", StreamedPartition(true), 188, 1},
                      // The footer's content size must match where it stands.
                      open_case_t{"StreamedFooterSizeWrong", StreamedPartition(false), -EBADMSG, 0},
                      // Records that are no partition after the first partition.
                      open_case_t{"RecordsAfterPartition",
                                  [] {
                                    // A single stray frame behind a valid partition makes the
                                    // whole open fail, and the valid one is not kept either. Skip
                                    // records in the same place are accepted, as the test with two
                                    // partitions shows.
                                    Bytes b = StreamedPartition(true);
                                    Add(b, Record(TZR_TID_H264, {{0, 90000}, 0}, true, Bytes(4, 1)));
                                    return b;
                                  }(),
                                  -EBADMSG, 0}),
    [](const ::testing::TestParamInfo<open_case_t>& info) { return std::string(info.param.name); });

TEST_F(TzrIoPartitionTest, StreamedPartitionLoadsSeekPointsAndTrimsSkipRecords) {
  tzriotest::WriteFileBytes(Path("f"), StreamedPartition(true));
  TzrIoFile file("t");
  ASSERT_EQ(file.Open(Path("f"), true), 188);
  const TzrIoPartition& p = file.Partitions().front();
  EXPECT_TRUE(p.SeekPointsLoaded());
  ASSERT_EQ(p.SeekPoints().size(), 1u);
  // header 36 | skip 16 | clock sync 28 at 52 | frame 32 | skip 32 | footer
  EXPECT_EQ(p.SeekPoints()[0]._offset, 52);
  // Content runs from the clock sync to the end of the frame, 28 + 32 = 60 bytes. The skips before
  // and behind it belong to the full bounds only.
  EXPECT_EQ(p.Content(), (bounds_t{52, 60}));
  EXPECT_EQ(p.Full(), (bounds_t{0, 188}));
  EXPECT_EQ(p.FooterInfo().offset, 144);
  // The content starts at 52 although the header ends at 36, so the partition is not compact.
  EXPECT_FALSE(p.IsCompact());
  EXPECT_FALSE(p.IsLegacy());
}

TEST_F(TzrIoPartitionTest, LegacyFileIsOneReadOnlyPartition) {
  tzriotest::WriteFileBytes(Path("f"), LegacyFile());
  const std::string chunk = Chunk("c", 1, 2);
  TzrIoFile file("t");
  ASSERT_EQ(file.Open(Path("f"), true), 72);
  // The lock succeeds, so the -EROFS results below come from the legacy layout and not from a lock
  // that is not held.
  ASSERT_EQ(file.WriteLock(), 0);
  TzrIoPartition& p = file.Partitions().front();
  EXPECT_TRUE(p.IsLegacy());
  EXPECT_EQ(p.Full(), (bounds_t{0, 72}));
  EXPECT_EQ(p.Content(), (bounds_t{16, 56}));
  ASSERT_EQ(p.SeekPoints().size(), 1u);
  EXPECT_EQ(p.SeekPoints()[0]._offset, 16);
  EXPECT_EQ(p.SeekPoints()[0]._wallClockMillis, 1700000000000LL);
  TzrIoFile src("src");
  ASSERT_GT(src.Open(chunk, true), 0);
  EXPECT_EQ(p.AppendPartition(src.Partitions().front(), WriteBundle), -EROFS);
  EXPECT_EQ(p.AppendContentOf(src.Partitions().front()), -EROFS);
  EXPECT_EQ(p.DeleteRange(p.Content()), -EROFS);
  EXPECT_EQ(file.AddPartition(fixed_metadata_t{}, {}), -EROFS);
  // Even a flush with true is a successful no-op on a legacy partition; the byte comparison that
  // follows shows that neither it nor the refused edits touched the file.
  EXPECT_EQ(p.Flush(true), 0);
  EXPECT_EQ(tzriotest::ReadFileBytes(Path("f")), LegacyFile());
}

TEST_F(TzrIoPartitionTest, PartitionsSeparatedBySkipsEachEndWhereTheNextHeaderStarts) {
  {
    Bytes b = StreamedPartition(true);
    Add(b, Skip(64));
    Add(b, StreamedPartition(true));
    tzriotest::WriteFileBytes(Path("two"), b);
    TzrIoFile file("t");
    ASSERT_EQ(file.Open(Path("two"), true), 188 * 2 + 64);
    ASSERT_EQ(file.PartitionCount(), 2u);
    // The 64 skip bytes between the two count towards the first partition: it covers 0 to 252, and
    // the second starts at 252 with its content at 252 + 52 = 304.
    EXPECT_EQ(file.Partitions().front().Full(), (bounds_t{0, 188 + 64}));
    EXPECT_EQ(file.Partitions().back().Full(), (bounds_t{188 + 64, 188}));
    EXPECT_EQ(file.Partitions().back().Content(), (bounds_t{188 + 64 + 52, 60}));
  }
  const std::string c1 = Chunk("c1", 1, 3), c2 = Chunk("c2", 2, 3);
  tzriotest::MakePreallocated(Path("d"), 65536);
  int64_t secondHeader = 0;
  {
    TzrIoFile dst("dst");
    ASSERT_EQ(dst.Open(Path("d"), true), 65536);
    ASSERT_EQ(dst.WriteLock(), 0);
    ASSERT_EQ(dst.AddPartition(fixed_metadata_t{}, {}), 0);
    AppendChunk(dst, c1);
    ASSERT_EQ(dst.AddPartition(fixed_metadata_t{}, {}), 0);
    // Read directly after AddPartition, when the last partition is the new one. The reopened file
    // must show the first partition ending exactly here and the second taking the rest of the
    // 65536 bytes.
    secondHeader = dst.LastPartition()->Full().offset;
    AppendChunk(dst, c2);
  }
  TzrIoFile file("t");
  ASSERT_EQ(file.Open(Path("d"), true), 65536);
  ASSERT_EQ(file.PartitionCount(), 2u);
  const TzrIoPartition& a = file.Partitions().front();
  const TzrIoPartition& b = file.Partitions().back();
  EXPECT_EQ(a.Full(), (bounds_t{0, secondHeader}));
  EXPECT_EQ(b.Full(), (bounds_t{secondHeader, 65536 - secondHeader}));
  // Sized headers: the seek tables wait for LoadSeekpoints.
  EXPECT_FALSE(b.SeekPointsLoaded());
  EXPECT_TRUE(a.IsCompact() && b.IsCompact());
  for (TzrIoPartition& p : file.Partitions()) {
    ASSERT_EQ(p.LoadSeekpoints(), 0);
  }
  EXPECT_EQ(a.SeekPoints().size(), 1u);
  EXPECT_EQ(b.SeekPoints().size(), 2u);
  EXPECT_EQ(b.DynamicMetadata(), Bytes{});
}

TEST_F(TzrIoPartitionTest, FlushWritesHeaderFooterAndTrailingSkipThatReloadTheSame) {
  const std::string c1 = Chunk("c1", 2, 4), c2 = Chunk("c2", 1, 4);
  MakeContainer("d", 65536, {c1});
  TzrIoFile dst("dst");
  ASSERT_EQ(dst.Open(Path("d"), true), 65536);
  ASSERT_EQ(dst.WriteLock(), 0);
  TzrIoPartition& p = *dst.LastPartition();
  ASSERT_EQ(p.LoadSeekpoints(), 0);
  ASSERT_EQ(p.DynamicMetadata(), (Bytes{1, 2, 3}));
  TzrIoFile src("src");
  ASSERT_GT(src.Open(c2, true), 0);
  // The range-copy path: content first, header and footer with the flush.
  const int64_t n = src.Partitions().front().Content().size;
  ASSERT_EQ(p.AppendContentOf(src.Partitions().front()), n);
  EXPECT_TRUE(p.IsDirty());
  // Copies of the state after the append but before the flush. The reloaded partition is compared
  // with them, so the flush may neither move the content nor change a seek point.
  const std::vector<seek_point_t> points = p.SeekPoints();
  const bounds_t content = p.Content();
  ASSERT_GT(p.Flush(false), 0);
  EXPECT_EQ(p.Flush(false), 0);  // clean: nothing to write

  TzrIoFile again("t");
  ASSERT_EQ(again.Open(Path("d"), true), 65536);
  ASSERT_EQ(again.PartitionCount(), 1u);
  TzrIoPartition& q = again.Partitions().front();
  ASSERT_EQ(q.LoadSeekpoints(), 0);
  EXPECT_EQ(q.Content(), content);
  ASSERT_EQ(q.SeekPoints().size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(q.SeekPoints()[i]._offset, points[i]._offset);
    EXPECT_EQ(q.SeekPoints()[i]._wallClockMillis, points[i]._wallClockMillis);
  }
  EXPECT_TRUE(q.IsCompact());
  // Behind the footer one skip record reaches the end of the file.
  record_info_t skip;
  const int64_t footerEnd = q.FooterInfo().offset + q.FooterInfo().size;
  // ReadRecordHeader returns the position of the following record, so 65536 means that this one
  // skip covers all the space left in the file.
  EXPECT_EQ(again.ReadRecordHeader(footerEnd, skip), 65536);
  EXPECT_EQ(skip.tid, TZR_TID_SKIP);
  // Every seek point names a clock sync followed by a key frame.
  for (const auto& sp : q.SeekPoints()) {
    record_info_t rec;
    const int64_t next = again.ReadRecordHeader(sp._offset, rec);
    EXPECT_EQ(rec.tid, TZR_TID_CLOCK_SYNC);
    again.ReadRecordHeader(next, rec);
    EXPECT_EQ(rec.tid, TZR_TID_H264);
    EXPECT_TRUE(rec.key);
  }
}

TEST_F(TzrIoPartitionTest, InitNewChecksTheMinimumSize) {
  tzriotest::MakePreallocated(Path("d"), 4096);
  TzrIoFile file("t");
  ASSERT_EQ(file.Open(Path("d"), true), 4096);
  // Belongs to no partition list; it is set up directly to test InitNew alone, on a file that is
  // not write-locked.
  TzrIoPartition p(&file);
  const dts_cts_t stamp{{90000, 90000}, 0};
  // The smallest partition holds a header without dynamic metadata, a footer with no seek points
  // and 32 more bytes. Four bytes less gives -ENOSPC, while a size of -1 selects just this
  // minimum.
  const int64_t minimum = HeaderRecordSize(stamp, {}) + FooterRecordSize(stamp, 0) + 32;
  EXPECT_EQ(p.InitNew(0, minimum - 4, fixed_metadata_t{}, {}, stamp, stamp), -ENOSPC);
  EXPECT_EQ(p.InitNew(0, -1, fixed_metadata_t{}, {}, stamp, stamp), minimum);
  EXPECT_EQ(p.Full(), (bounds_t{0, minimum}));
  // A partition that is already set up refuses a second InitNew instead of losing its state.
  EXPECT_EQ(p.InitNew(0, -1, fixed_metadata_t{}, {}, stamp, stamp), -EBUSY);
  p.Reset();
  p.ClearContent();
  // Validity and dirtiness are separate: after Reset and ClearContent the partition is no longer
  // valid but still counts as dirty.
  EXPECT_FALSE(p.IsValid());
  EXPECT_TRUE(p.IsDirty());
  p.Reset();
}

TEST_F(TzrIoPartitionTest, AppendPlanNeedsLoadedSeekPoints) {
  const std::string c1 = Chunk("c1", 1, 2), c2 = Chunk("c2", 1, 2);
  MakeContainer("d", 65536, {c1});
  TzrIoFile dst("dst");
  ASSERT_EQ(dst.Open(Path("d"), true), 65536);
  TzrIoFile src("src");
  ASSERT_GT(src.Open(c2, true), 0);
  const TzrIoPartition& s = src.Partitions().front();
  append_plan_t plan;
  // The chunk is loaded and the container is not, which the log line reports as this=0 src=1. The
  // same call succeeds after LoadSeekpoints, and planning works without a write lock.
  EXPECT_EQ(dst.LastPartition()->BuildAppendPlan(s, s.FooterStamp(), s.Content(), plan), -EINVAL);
  EXPECT_TRUE(kwel::testsupport::LogContains("TzrIoPartition::BuildAppendPlan " + Path("d") +
                          " \xE2\x80\x94 caller did not LoadSeekpoints first (this=0 src=1)"));
  ASSERT_EQ(dst.LastPartition()->LoadSeekpoints(), 0);
  EXPECT_EQ(dst.LastPartition()->BuildAppendPlan(s, s.FooterStamp(), s.Content(), plan), s.Content().size);
  EXPECT_EQ(plan.destination, dst.LastPartition()->Content().End());
  ASSERT_EQ(plan.newSeekPoints.size(), 1u);
  // Seek points are shifted by the distance the content travels. With source content at 52 and a
  // destination of 1000, a point at 52 becomes 1000.
  EXPECT_EQ(plan.newSeekPoints[0]._offset, s.SeekPoints()[0]._offset + plan.destination - s.Content().offset);
  // A range outside the source's content.
  EXPECT_EQ(dst.LastPartition()->BuildAppendPlan(s, s.FooterStamp(), bounds_t{0, 8}, plan), -EINVAL);
}

TEST_F(TzrIoPartitionTest, AppendPartitionRefusesTheBundlePathWhereItDoesNotApply) {
  // About 4 x 10 x 4000 = 160000 bytes of frames: far too much for the 8192-byte container, but
  // small enough to fit the other two.
  const std::string c1 = Chunk("c1", 1, 2), big = Chunk("big", 4, 10, 4000);
  TzrIoFile src("src");
  ASSERT_GT(src.Open(big, true), 0);
  const TzrIoPartition& s = src.Partitions().front();

  // No room: the bundle path gives way (-95), the plan itself says -28.
  MakeContainer("small", 8192, {c1});
  {
    TzrIoFile dst("dst");
    ASSERT_EQ(dst.Open(Path("small"), true), 8192);
    ASSERT_EQ(dst.WriteLock(), 0);
    TzrIoPartition& p = *dst.LastPartition();
    ASSERT_EQ(p.LoadSeekpoints(), 0);
    EXPECT_FALSE(p.HasRoomFor(s));
    EXPECT_EQ(p.AppendPartition(s, WriteBundle), -EOPNOTSUPP);
    append_plan_t plan;
    EXPECT_EQ(p.BuildAppendPlan(s, s.FooterStamp(), s.Content(), plan), -ENOSPC);
  }
  // More than 1 GiB would stay free behind the footer (sparse file).
  MakeContainer("huge", (int64_t{1} << 30) + 65536 * 4, {c1});
  {
    TzrIoFile dst("dst");
    ASSERT_GT(dst.Open(Path("huge"), true), 0);
    ASSERT_EQ(dst.WriteLock(), 0);
    TzrIoPartition& p = *dst.LastPartition();
    ASSERT_EQ(p.LoadSeekpoints(), 0);
    EXPECT_EQ(p.AppendPartition(s, WriteBundle), -EOPNOTSUPP);
  }
  // Content that does not start right behind the header.
  tzriotest::WriteFileBytes(Path("gap"), [] {
    Bytes b = StreamedPartition(true);
    Add(b, Skip(1 << 20));
    return b;
  }());
  {
    TzrIoFile dst("dst");
    ASSERT_GT(dst.Open(Path("gap"), true), 0);
    ASSERT_EQ(dst.WriteLock(), 0);
    TzrIoPartition& p = *dst.LastPartition();
    EXPECT_TRUE(p.HasRoomFor(s));
    EXPECT_EQ(p.AppendPartition(s, WriteBundle), -EOPNOTSUPP);
    // The range copy and flush still work there; the flush makes it compact.
    EXPECT_EQ(p.AppendContentOf(s), s.Content().size);
    EXPECT_GT(p.Flush(false), 0);
  }
  TzrIoFile check("t");
  ASSERT_GT(check.Open(Path("gap"), true), 0);
  ASSERT_EQ(check.PartitionCount(), 1u);
  ASSERT_EQ(check.Partitions().front().LoadSeekpoints(), 0);
  // The partition's own seek point is kept and the chunk adds one per GOP, 1 + 4 = 5.
  EXPECT_EQ(check.Partitions().front().SeekPoints().size(), 1u + s.SeekPoints().size());
}

TEST_F(TzrIoPartitionTest, DeletingTheOnlyPartitionLeavesSkipRecordsOnly) {
  MakeContainer("d", 16384, {Chunk("c1", 1, 2)});
  {
    TzrIoFile dst("dst");
    ASSERT_EQ(dst.Open(Path("d"), true), 16384);
    ASSERT_EQ(dst.WriteLock(), 0);
    // The end iterator names no partition and is refused before anything changes.
    EXPECT_EQ(dst.DeletePartition(dst.End()), -EINVAL);
    ASSERT_EQ(dst.DeletePartition(dst.LastPartition()), 16);
    EXPECT_EQ(dst.PartitionCount(), 0u);
  }
  TzrIoFile file("t");
  ASSERT_EQ(file.Open(Path("d"), true), 16384);
  EXPECT_EQ(file.PartitionCount(), 0u);
  record_info_t rec;
  // The whole file reads as one skip record: the record after position 0 would start at 16384, the
  // file's end.
  EXPECT_EQ(file.ReadRecordHeader(0, rec), 16384);
  EXPECT_EQ(rec.tid, TZR_TID_SKIP);
}

TEST_F(TzrIoPartitionTest, DeletingTheSecondPartitionExtendsTheFirstOverIt) {
  const std::string c1 = Chunk("c1", 1, 2), c2 = Chunk("c2", 1, 2);
  MakeContainer("d", 16384, {c1});
  bounds_t firstContent;
  {
    TzrIoFile dst("dst");
    ASSERT_EQ(dst.Open(Path("d"), true), 16384);
    ASSERT_EQ(dst.WriteLock(), 0);
    ASSERT_EQ(dst.AddPartition(fixed_metadata_t{}, {}), 0);
    AppendChunk(dst, c2);
    ASSERT_EQ(dst.PartitionCount(), 2u);
    // Taken before the deletion, to show that the first partition takes over the space of the
    // second without its own content moving.
    firstContent = dst.Partitions().front().Content();
    TzrIoPartition& a = dst.Partitions().front();
    TzrIoPartition& b = dst.Partitions().back();
    // Not adjacent in this order: nothing changes.
    EXPECT_FALSE(b.Merge(a, false));
    EXPECT_FALSE(b.IsDirty());
    ASSERT_GT(dst.DeletePartition(dst.LastPartition()), 0);
    EXPECT_EQ(dst.Partitions().front().Full(), (bounds_t{0, 16384}));
  }
  TzrIoFile file("t");
  ASSERT_EQ(file.Open(Path("d"), true), 16384);
  ASSERT_EQ(file.PartitionCount(), 1u);
  EXPECT_EQ(file.Partitions().front().Full(), (bounds_t{0, 16384}));
  EXPECT_EQ(file.Partitions().front().Content(), firstContent);
}

// Record layout of a one-GOP container: the records of its content in order.
std::vector<record_info_t> ContentRecords(const TzrIoFile& file, const TzrIoPartition& p) {
  std::vector<record_info_t> records;
  // Each header read gives the position of the next record. A result of 0 or below ends the walk
  // without storing that record, so damage shows up as a short list, and callers check the count
  // first.
  for (int64_t pos = p.Content().offset; pos < p.Content().End();) {
    record_info_t rec;
    pos = file.ReadRecordHeader(pos, rec);
    if (pos <= 0) {
      break;
    }
    records.push_back(rec);
  }
  return records;
}

TEST_F(TzrIoPartitionTest, MoveContentClosesAGapAndMovesItsSeekPoints) {
  const std::string c1 = Chunk("c1", 1, 3), c2 = Chunk("c2", 1, 3);
  MakeContainer("d", 65536, {c1, c2});
  TzrIoFile dst("dst");
  ASSERT_EQ(dst.Open(Path("d"), true), 65536);
  ASSERT_EQ(dst.WriteLock(), 0);
  TzrIoPartition& p = *dst.LastPartition();
  ASSERT_EQ(p.LoadSeekpoints(), 0);
  // Indexes 0 to 3 are the first clock sync and its three frames, 4 to 7 the second group. The
  // hole is record 3 and the moved block starts at record 4, so the two touch.
  const auto records = ContentRecords(dst, p);
  ASSERT_EQ(records.size(), 8u);  // (clock sync + 3 frames) x 2
  const Bytes before = tzriotest::ReadFileBytes(Path("d"));
  // Free the first GOP's last frame, then move the second GOP down over it.
  const bounds_t hole{records[3].offset, records[3].size};
  // The refused calls come first and must leave the partition as it was, since the offsets used
  // further down are from before them. This range ends 4 bytes behind the content.
  EXPECT_EQ(p.DeleteRange(bounds_t{p.Content().offset, p.Content().size + 4}), -EINVAL);
  EXPECT_EQ(p.DeleteRange(bounds_t{hole.offset, 8}), -EINVAL);  // below one skip record
  ASSERT_EQ(p.DeleteRange(hole), hole.End());
  const bounds_t block{records[4].offset, p.Content().End() - records[4].offset};
  // Content moves only downwards: the block's own position gives -EIO, a higher one -EINVAL.
  EXPECT_EQ(p.MoveContent(block.offset, block), -EIO);
  EXPECT_EQ(p.MoveContent(block.offset + 4, block), -EINVAL);
  // The block of a clock sync and three frames is longer than the one-frame hole, so source and
  // target overlap. The result is the end of the moved block, which becomes the end of the
  // content.
  ASSERT_EQ(p.MoveContent(hole.offset, block), hole.offset + block.size);
  EXPECT_EQ(p.Content().End(), hole.offset + block.size);
  ASSERT_EQ(p.SeekPoints().size(), 2u);
  EXPECT_EQ(p.SeekPoints()[1]._offset, hole.offset);
  EXPECT_TRUE(p.IsDirty());
  ASSERT_GT(p.Flush(false), 0);

  TzrIoFile again("t");
  ASSERT_EQ(again.Open(Path("d"), true), 65536);
  TzrIoPartition& q = again.Partitions().front();
  ASSERT_EQ(q.LoadSeekpoints(), 0);
  const auto moved = ContentRecords(again, q);
  ASSERT_EQ(moved.size(), 7u);
  EXPECT_EQ(moved[3].offset, hole.offset);
  EXPECT_EQ(moved[3].tid, TZR_TID_CLOCK_SYNC);
  const Bytes after = tzriotest::ReadFileBytes(Path("d"));
  // Compares the old bytes of the block with the new bytes at the hole, so the overlapping move
  // must have kept every byte.
  EXPECT_TRUE(std::equal(before.begin() + block.offset, before.begin() + block.End(), after.begin() + hole.offset));
}

TEST_F(TzrIoPartitionTest, TrimFindAndTimestampEdits) {
  MakeContainer("d", 65536, {Chunk("c1", 2, 3)});
  TzrIoFile dst("dst");
  ASSERT_EQ(dst.Open(Path("d"), true), 65536);
  ASSERT_EQ(dst.WriteLock(), 0);
  TzrIoPartition& p = *dst.LastPartition();
  ASSERT_EQ(p.LoadSeekpoints(), 0);
  const auto records = ContentRecords(dst, p);
  ASSERT_EQ(records.size(), 8u);

  // The last video record is records[7]; a limit at its start excludes it.
  record_info_t found;
  // The limit is an exclusive lower bound on a search that runs from the end of the content. With
  // 0 it finds record 7, with record 7's own offset it finds nothing and returns 0, and with
  // record 6's offset it finds record 7 again.
  EXPECT_EQ(p.FindRecordBackwards(found, 0, true), records[7].offset);
  EXPECT_EQ(p.FindRecordBackwards(found, records[7].offset, true), 0);
  EXPECT_EQ(p.FindRecordBackwards(found, records[6].offset, true), records[7].offset);

  // The same instant at another rate changes nothing.
  ASSERT_TRUE(p.SetFooterTimestamp(dts_cts_t{{900000, 90000}, 0}));
  EXPECT_TRUE(p.IsDirty());
  // Clears the dirty state, without which the later check for a clean partition would prove
  // nothing. 900000 / 90000 and 10000 / 1000 are both 10 seconds, so the second call succeeds but
  // keeps the stored rate of 90000.
  ASSERT_GT(p.Flush(false), 0);
  EXPECT_TRUE(p.SetFooterTimestamp(dts_cts_t{{10000, 1000}, 0}));
  EXPECT_FALSE(p.IsDirty());
  EXPECT_EQ(p.FooterStamp().dts.clockRate, 90000u);

  EXPECT_EQ(p.TrimContentFront(p.Content().End() + 4), -EINVAL);
  // Record 4 is the second clock sync, so the first GOP goes together with its seek point and one
  // point is left.
  EXPECT_EQ(p.TrimContentFront(records[4].offset), 0);
  EXPECT_EQ(p.SeekPoints().size(), 1u);
  // Trimming up to the end is allowed and empties the partition. It is then printed as deleted,
  // and the next flush turns it into skip space and makes it invalid.
  EXPECT_EQ(p.TrimContentFront(p.Content().End()), 0);
  EXPECT_EQ(p.Content().size, 0);
  EXPECT_TRUE(p.SeekPoints().empty());
  std::ostringstream text;
  text << p;
  EXPECT_NE(text.str().find(" dirty deleted}"), std::string::npos) << text.str();
  // An empty partition flushes into free space.
  EXPECT_EQ(p.Flush(false), 16);
  EXPECT_FALSE(p.IsValid());
}

TEST_F(TzrIoPartitionTest, DamagedContainersOpenOrFailButNeverReachOutsideTheFile) {
  // Loading trusts no length it read: bytes of a real container are damaged
  // at random places and every open must end with partitions inside the
  // file, or with a failure.
  MakeContainer("d", 32768, {Chunk("c1", 2, 3, 700), Chunk("c2", 1, 4, 300)});
  const Bytes good = tzriotest::ReadFileBytes(Path("d"));
  int64_t used = 0;
  {
    TzrIoFile file("t");
    ASSERT_EQ(file.Open(Path("d"), true), 32768);
    // Limits the damage to the bytes up to the footer and the first 16 behind it. The rest of the
    // 32768 bytes is free space, where most hits would have no effect.
    used = file.Partitions().front().FooterInfo().offset + file.Partitions().front().FooterInfo().size + 16;
  }
  // The fixed seed makes the rounds repeatable, so the round number in a failure message leads
  // back to the same damaged bytes.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      // The new byte can equal the old one, so a round may leave the file intact. That is why a
      // successful open is accepted as well as a failure.
      bad[rng() % static_cast<size_t>(used)] = static_cast<uint8_t>(rng());
    }
    tzriotest::WriteFileBytes(Path("bad"), bad);
    TzrIoFile file("t");
    const int64_t r = file.Open(Path("bad"), true);
    if (r < 0) {
      // A failed open may not leave partitions behind that were loaded before the damage was
      // found.
      EXPECT_EQ(file.PartitionCount(), 0u);
      continue;
    }
    for (TzrIoPartition& p : file.Partitions()) {
      EXPECT_LE(p.Full().End(), 32768) << "round " << round;
      EXPECT_LE(p.Content().End(), p.Full().End()) << "round " << round;
      // Loading the seek points may fail on damaged data. If it succeeds, their number must stay
      // within 1048576, whatever count the file claims.
      if (p.LoadSeekpoints() == 0) {
        EXPECT_LE(p.SeekPoints().size(), 1u << 20);
      }
    }
  }
}

}  // namespace
}  // namespace kwel::mediaformats::internal
