// The block scanner on container files written by the record writer and
// the appender: where blocks are cut, holes, the entry list, and when a
// file is rescanned.

#include "kwel_mediaformats/blockscanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/tzriofile.h"
#include "support/kwellogcapture.h"
#include "support/snapshotfiles.h"
#include "support/tzrtestsupport.h"
#include "tzriotestutil.h"

namespace kwel::mediaformats {
namespace {

using internal::BlockScanner;
using internal::record_info_t;
using internal::TzrIoFile;
using kwel::media::clock_sync_t;
using kwel::media::dts_cts_t;
using kwel::testsupport::LogContains;
using testing::Bytes;
using testing::snapshot_t;

// Wall-clock base in milliseconds: it is used as a value at clock rate 1000, and the tests reach
// later instants by adding plain offsets to it.
constexpr int64_t kWall0 = 1765000000000;

class BlockScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { kwel::testsupport::InstallLogCapture(); }

  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // Returns the path even when creation fails, because gtest's ASSERT macros only work in
  // functions returning void. A failed creation is reported here and again by the calls that use
  // the path.
  std::string Container(const std::string& name, int64_t size) {
    const std::string path = Path(name);
    EXPECT_EQ(TZRFileCreate(path, size, 0666), 0);
    return path;
  }

  // A chunk of video frames, with a clock sync before every `framesPerSync`
  // frames (0: none), appended to the container as a new partition.
  void AppendVideo(const std::string& container, int frames, size_t frameSize, int framesPerSync) {
    // The chunk is first built in memory, then written to a file of its own, and only that file is
    // handed to the appender. A failed ASSERT below leaves this helper but not the calling test,
    // which goes on to its own checks.
    testing::MemorySink sink;
    int32_t result = 0;
    auto writer = WriterKWEL::Create(0xFFFFFFFF, &sink, result);
    partition_descriptor_t descriptor;
    writer->OpenPartition(&descriptor);
    Bytes payload(frameSize);
    for (int i = 0; i < frames; ++i) {
      // One frame is 3000 ticks at 90000 Hz, about 33.3 ms, while the clock sync below counts 33
      // ms per frame. Frame 4 thus has dts 12000 (133.3 ms) and wall clock kWall0 + 132.
      const dts_cts_t ts{{int64_t{i} * 3000, 90000}, 0};
      // The test for a positive framesPerSync must come first: it keeps the modulo from dividing
      // by zero when no syncs are wanted.
      if (framesPerSync > 0 && i % framesPerSync == 0) {
        const clock_sync_t sync(ts, dts_cts_t{{kWall0 + i * 33, 1000}, 0});
        writer->WriteClockSync(&sync);
      }
      // The pattern depends on the frame index and the byte position, cut to 8 bits, so
      // neighbouring frames differ: byte 2 is 14 in frame 0 and 15 in frame 1.
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i + k * 7);
      ASSERT_GT(writer->WriteVideoData(payload.data(), payload.size(), &ts, framesPerSync > 0 && i % framesPerSync == 0),
                0);
    }
    writer->ClosePartition();
    // The counter gives each call its own chunk name, so a test can append several chunks without
    // overwriting an earlier one.
    const std::string chunk = Path("chunk" + std::to_string(chunks_++) + ".tzr");
    tzriotest::WriteFileBytes(chunk, sink.bytes);
    ASSERT_GE(TZRFileAppend(chunk, container, fixed_metadata_t{}, nullptr, 0, true), 0);
  }

  // Snapshots are 1000 ms apart and start with the bytes FF D8 FF that open a JPEG file; the rest
  // is filler. `size` must be at least 3. The content depends only on index and size, so a longer
  // list made with the same size begins with the same snapshots as a shorter one.
  std::vector<snapshot_t> FakeSnapshots(int count, size_t size) {
    std::vector<snapshot_t> out;
    for (int i = 0; i < count; ++i) {
      snapshot_t s;
      s.wallClock = kWall0 + i * 1000;
      s.jpeg.assign(size, static_cast<uint8_t>(i));
      s.jpeg[0] = 0xFF;
      s.jpeg[1] = 0xD8;
      s.jpeg[2] = 0xFF;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Hands out the entry just added, relying on AddFile putting it at the back of the list. Tests
  // keep this reference over several Open calls and add no other file to that scanner meanwhile.
  BlockScanner::file_entry_t& Entry(BlockScanner& scanner, const std::string& path) {
    EXPECT_TRUE(scanner.AddFile("id-" + path, path));
    return scanner.Files().back();
  }

  testing::TempDir dir_;
  int chunks_ = 0;
};

// The maximum is 1 MiB (1024 KiB) and a group is 400 KiB. After two groups the run is at 800 KiB,
// still below it; after three it is at 1200 KiB, so the next clock sync starts a new block. The
// eight groups therefore split 3 + 3 + 2.
TEST_F(BlockScannerTest, LongRunIsCutAtClockSyncsOncePastTheMaximum) {
  const std::string path = Container("run.tzr", 8 << 20);
  // 3 MiB: a clock sync before every 4 frames of 100 KiB.
  AppendVideo(path, 32, 100 << 10, 4);
  BlockScanner scanner;
  auto& entry = Entry(scanner, path);
  TzrIoFile file("scan");
  bool rescanned = false;
  ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
  EXPECT_TRUE(rescanned);
  ASSERT_EQ(entry.parts.size(), 1u);
  const auto& blocks = entry.parts[0].blocks;
  ASSERT_EQ(blocks.size(), 3u);
  // The first block starting at the content's offset and the last one ending at its end, together
  // with the adjacency check in the loop, prove that the blocks cover the content without gap or
  // overlap.
  const auto content = file.Partitions().front().Content();
  EXPECT_EQ(blocks.front().offset, content.offset);
  EXPECT_EQ(blocks.back().End(), content.End());
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Three groups of 400 KiB each but the last, which holds two.
    EXPECT_GT(blocks[i].size, (i + 1 < blocks.size() ? 1200 : 800) << 10) << i;
    // The frame payloads alone make 1200 or 800 KiB. The 10 KiB of slack is for the record
    // overhead and the clock syncs, and is far too small to hide a frame in the wrong block.
    EXPECT_LT(blocks[i].size, (i + 1 < blocks.size() ? 1210 : 810) << 10) << i;
    if (i > 0) {
      EXPECT_EQ(blocks[i].offset, blocks[i - 1].End());
      // Reading the record at the cut shows that the clock sync opens the new block instead of
      // ending the previous one.
      record_info_t first;
      ASSERT_GT(file.ReadRecordHeader(blocks[i].offset, first), 0);
      EXPECT_EQ(first.tid, TZR_TID_CLOCK_SYNC) << i;
    }
  }
}

// The maximum is a threshold for cutting at the next clock sync, not a hard limit. With no sync in
// 30 frames of 100 KiB, the block grows to almost three times the maximum.
TEST_F(BlockScannerTest, RunWithoutCutPointsIsOneBlock) {
  const std::string path = Container("nosync.tzr", 8 << 20);
  AppendVideo(path, 30, 100 << 10, 0);
  BlockScanner scanner;
  auto& entry = Entry(scanner, path);
  TzrIoFile file("scan");
  bool rescanned = false;
  ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
  ASSERT_EQ(entry.parts.size(), 1u);
  ASSERT_EQ(entry.parts[0].blocks.size(), 1u);
  EXPECT_EQ(entry.parts[0].blocks[0], file.Partitions().front().Content());
  EXPECT_GT(entry.parts[0].blocks[0].size, 3000 << 10);
}

// Each snapshot is 1092 bytes: metadata 36, clock sync 32, JPEG record 1024,
// behind a 44-byte partition header. Deleting the third snapshot frees its
// 1092 bytes (the fourth keeps its metadata record), which splits the content
// into two blocks with a gap line between them.
TEST_F(BlockScannerTest, SkipRecordInTheContentBreaksTheBlockAndShowsInTheDump) {
  const std::string path = Container("snap.tzr", 1 << 20);
  const auto snapshots = FakeSnapshots(6, 1000);
  ASSERT_GE(testing::AppendSnapshots(path, dir_.Path(), snapshots, 0, 6), 0);
  // The range runs from 2000 to 2500 ms after kWall0. The neighbours lie at 1000 and 3000, so only
  // the third snapshot falls inside it.
  ASSERT_EQ(TZRFileDeleteContent(path, snapshots[2].wallClock, snapshots[2].wallClock + 500, false), 0);
  BlockScanner scanner;
  auto& entry = Entry(scanner, path);
  TzrIoFile file("scan");
  bool rescanned = false;
  ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
  // The numbers follow from 1092 bytes per snapshot: the content is 6 * 1092 = 6552 bytes at 44,
  // the first block 2 * 1092 = 2184 and ends at 2228. The hole runs to 2228 + 1092 = 3320, and the
  // last three snapshots take 3276 bytes from there.
  const std::string expected =
      "*** BLOCKSCANNER ***\n"
      "Config: max_block_size=1048576\n"
      "Files: (1)\n"
      " * File(" + path + " start_time=TS(dts=" + std::to_string(kWall0) + " pts=" + std::to_string(kWall0) +
      " clockrate=1000) parts=1 Empty=0)\n"
      " * = Partition(offset=0 content=[6552@44] blocks=2)\n"
      " * = - [2184@44]\n"
      " * skip from @2228 to @3320\n"
      " * = - [3276@3320]\n"
      "---------------\n";
  EXPECT_EQ(scanner.Dump(), expected);
}

TEST_F(BlockScannerTest, EntryListKeepsOneEntryPerIdAndRemovesByIdOrPath) {
  const std::string a = Container("a.tzr", 1 << 20);
  const std::string b = Container("b.tzr", 1 << 20);
  ASSERT_GE(testing::AppendSnapshots(a, dir_.Path(), FakeSnapshots(2, 200), 0, 2), 0);
  BlockScanner scanner;
  EXPECT_TRUE(scanner.AddFile("1", a));
  // Adding a known id counts as success but adds no second entry; only the log line tells the two
  // cases apart.
  EXPECT_TRUE(scanner.AddFile("1", a));
  EXPECT_TRUE(LogContains("<-# BlockScanner::AddFile Already in list"));
  ASSERT_EQ(scanner.Files().size(), 1u);
  EXPECT_EQ(scanner.Files()[0].startTime.dts.value, kWall0);
  EXPECT_EQ(scanner.Files()[0].startTime.dts.clockRate, 1000u);
  // A preallocated file holds skip records only: no start time.
  EXPECT_TRUE(scanner.AddFile("2", b));
  ASSERT_EQ(scanner.Files().size(), 2u);
  EXPECT_EQ(scanner.Files()[1].startTime.dts.value, -1);

  // A file that cannot be opened is refused and leaves the list as it was.
  EXPECT_FALSE(scanner.AddFile("3", Path("missing.tzr")));
  EXPECT_TRUE(LogContains(" Could not open '" + Path("missing.tzr") + "'. err=No such file or directory"));
  EXPECT_EQ(scanner.Files().size(), 2u);

  scanner.RemoveFile("nothing");
  EXPECT_TRUE(LogContains("<-# BlockScanner::RemoveFile items=0"));
  EXPECT_EQ(scanner.Files().size(), 2u);
  scanner.RemoveFile(a);  // by path, though listed under id "1"
  ASSERT_EQ(scanner.Files().size(), 1u);
  // Checking the id that is left proves that the right entry went, which the count alone would
  // not.
  EXPECT_EQ(scanner.Files()[0].fileId, "2");
  scanner.RemoveFile("2");
  EXPECT_TRUE(scanner.Files().empty());
  EXPECT_TRUE(scanner.AddFile("1", a));
  scanner.ClearFiles();
  EXPECT_TRUE(scanner.Files().empty());
}

TEST_F(BlockScannerTest, RescansOnlyWhenTheFileOrItsPartitionsChanged) {
  const std::string path = Container("r.tzr", 1 << 20);
  const auto snapshots = FakeSnapshots(6, 500);
  ASSERT_GE(testing::AppendSnapshots(path, dir_.Path(), snapshots, 0, 3), 0);
  BlockScanner scanner;
  auto& entry = Entry(scanner, path);
  bool rescanned = false;
  {
    // Each step opens the path through a new TzrIoFile, so what carries over from one scan to the
    // next is the entry and the scanner.
    TzrIoFile file("scan");
    ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
    EXPECT_TRUE(rescanned);
    EXPECT_TRUE(LogContains("    BlockScanner::Open ModificationTime updated"));
  }
  {
    TzrIoFile file("scan");
    ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
    EXPECT_FALSE(rescanned);
    EXPECT_TRUE(LogContains("<-# BlockScanner::Open no scan needed"));
  }
  // A touched modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {entry.mtime.tv_sec + 5, 0}};
  // UTIME_OMIT leaves the access time alone. Moving the modification time a full 5 seconds makes
  // it differ from the recorded one however coarse the file system's clock is.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  {
    // The previous step logged "no scan needed", so the check for its absence is only meaningful
    // on a fresh capture.
    kwel::testsupport::InstallLogCapture();
    TzrIoFile file("scan");
    ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
    EXPECT_TRUE(rescanned);
    EXPECT_FALSE(LogContains(" no scan needed"));
  }
  // A partition added by the appender, the modification time set back.
  const struct timespec before = entry.mtime;
  // Writing to the file moves its modification time. Setting it back to the recorded value hides
  // the change from the time comparison, so only the partition layout can reveal it.
  ASSERT_GE(testing::AppendSnapshots(path, dir_.Path(), snapshots, 3, 6), 0);
  struct timespec back[2] = {{0, UTIME_OMIT}, before};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), back, 0), 0);
  {
    TzrIoFile file("scan");
    ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
    EXPECT_TRUE(rescanned);
    EXPECT_TRUE(LogContains("    BlockScanner::Open partition layout drift, forcing rescan"));
    EXPECT_EQ(entry.parts.size(), 2u);
  }
  // The tail partition extended within the same tick of the file system's
  // clock: the same partitions at the same offsets, the same modification
  // time, but more content than was scanned.
  const struct timespec same = entry.mtime;
  // The last argument, false, extends the tail partition. The list of 8 repeats the first six
  // snapshots, so items 6 and 7 continue the same timeline.
  ASSERT_GE(testing::AppendSnapshots(path, dir_.Path(), FakeSnapshots(8, 500), 6, 8, false), 0);
  struct timespec restore[2] = {{0, UTIME_OMIT}, same};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), restore, 0), 0);
  {
    // The drift message was already logged by the step before, so the capture starts anew to prove
    // that this Open logs it too.
    kwel::testsupport::InstallLogCapture();
    TzrIoFile file("scan");
    ASSERT_GE(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), 0);
    EXPECT_TRUE(rescanned);
    EXPECT_TRUE(LogContains("    BlockScanner::Open partition layout drift, forcing rescan"));
    ASSERT_EQ(entry.parts.size(), 2u);
    ASSERT_FALSE(entry.parts.back().blocks.empty());
    // The last block must reach the end of the grown partition; blocks kept from the previous scan
    // would stop short of the two new snapshots.
    EXPECT_EQ(entry.parts.back().blocks.back().End(), file.Partitions().back().Content().End());
  }
  // A file that went away leaves the entry without parts.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  TzrIoFile file("scan");
  EXPECT_EQ(scanner.Open(scanner.MaxBlockSize(), file, entry, rescanned), -ENOENT);
  // The old blocks must go as well, since they describe offsets in a file that no longer exists.
  EXPECT_TRUE(entry.parts.empty());
  EXPECT_TRUE(LogContains("<-# BlockScanner::Open Could not open '" + path + " err=No such file or directory"));
}

}  // namespace
}  // namespace kwel::mediaformats
