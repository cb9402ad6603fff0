/*
 * Builds small recordings in memory, appends them to preallocated container files and checks the
 * result in two independent ways: a structure walk over partitions, seek points and free space,
 * and a reader that returns the frames for comparison with what was built. Appenders come from a
 * process-wide cache keyed by file id, so the fixture notes each path it opens and removes those
 * entries afterwards. Other tests cover the cases where an append must be refused, and the rules
 * for filling a byte range with skip records.
 */
#include "kwel_mediaformats/kwelfileappender.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/readerkwel.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using internal::KWELFileAppender;
using internal::KWELFileAppenderCache;
using testing::Bytes;
using testing::RecordingBuilder;
using testing::TempDir;
using testing::WalkTzrFile;

constexpr int64_t kWall0 = 1700000000000;

// A file that cannot be opened gives an empty result and not an error, so callers compare against
// content they know.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A preallocated container file of skip records only.
std::string MakeContainer(const TempDir& dir, const std::string& name, int64_t size) {
  // The file is emptied and then extended, so it reads as zeros until AddSkipPackets lays skip
  // records over it. Offset 0 with length -1 covers the whole file.
  const std::string path = dir.Path() + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  EXPECT_EQ(KWELFileAppender::AddSkipPackets(fd, 0, -1, false), 0);
  ::close(fd);
  return path;
}

kwel::abstraction::file_id_t IdOf(const std::string& path) {
  kwel::abstraction::file_id_t id;
  EXPECT_EQ(id.Init(path), 0);
  return id;
}

// What a read-back frame is compared by: record type and payload, in order. Timestamps are not
// part of it; the tests check time through the seek points instead.
struct frame_t {
  uint16_t tid;
  Bytes payload;
  bool operator==(const frame_t&) const = default;
  // gtest prints values through this operator, so a mismatch shows type and size rather than
  // kilobytes of payload.
  friend std::ostream& operator<<(std::ostream& os, const frame_t& f) {
    return os << "{tid " << f.tid << ", " << f.payload.size() << " bytes}";
  }
};

// Selects the half-open range [from, to) of the builder's frames. `to` is clamped to the number of
// frames, so the default means up to the end. Clock syncs are not among these frames.
std::vector<frame_t> Expected(const RecordingBuilder& b, size_t from = 0, size_t to = SIZE_MAX) {
  std::vector<frame_t> out;
  for (size_t i = from; i < std::min(to, b.frames.size()); ++i) out.push_back({b.frames[i].tid, b.frames[i].payload});
  return out;
}

std::vector<frame_t> ReadFrames(const std::string& path) {
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, err);
  EXPECT_NE(reader, nullptr) << err;
  std::vector<frame_t> out;
  if (!reader) return out;
  while (auto* f = reader->ReadFrame(err)) out.push_back({f->tid, testing::PayloadOf(*f)});
  // A null frame ends the loop both at the end of the file and on failure; the error code tells
  // them apart.
  EXPECT_EQ(err, 0);
  return out;
}

// One chunk: `gops` groups of a clock sync, a key frame, a delta frame and an
// audio frame, 1 s apart, in one partition (or bare records).
void WriteChunk(RecordingBuilder& b, int64_t second, int gops, bool partition) {
  if (partition) b.OpenPartition();
  for (int g = 0; g < gops; ++g) {
    const int64_t s = second + g;
    // The same instant on two clocks: for s = 2 the wall clock is kWall0 + 2000 ms and the media
    // time 180000 ticks at 90 kHz. The delta frame follows 3000 ticks (33 ms) later, and the audio
    // frame counts at 48000 per second.
    b.ClockSync(kWall0 + s * 1000, s * 90000);
    // The size grows with the group, so swapped or lost groups within a chunk show up in the frame
    // comparison.
    b.Video(s * 90000, true, 300 + g);
    b.Video(s * 90000 + 3000, false, 101);
    b.Audio(s * 48000 + 10, 33);
  }
  if (partition) b.ClosePartition();
}

class AppenderTest : public ::testing::Test {
 protected:
  // The cache outlives the test, so entries for these files would stay in it. This runs before
  // dir_ is destroyed, while the files still exist to make their ids from.
  void TearDown() override {
    for (const auto& p : cached_) KWELFileAppenderCache::GetInstance().Remove(IdOf(p));
  }
  std::shared_ptr<KWELFileAppender> Appender(const std::string& path) {
    int32_t result = 0;
    auto a = KWELFileAppender::Create(IdOf(path), result);
    EXPECT_EQ(result, 0);
    // The path is noted even if creation failed or the file was opened before, since removing an
    // id without an entry does no harm.
    cached_.push_back(path);
    return a;
  }
  TempDir dir_;
  std::vector<std::string> cached_;
};

TEST_F(AppenderTest, ChunksExtendOnePartitionWithRebasedSeekTable) {
  const std::string dst = MakeContainer(dir_, "dst.tzr", 1 << 20);
  std::vector<frame_t> expected;
  std::vector<std::string> chunks;
  for (int c = 0; c < 3; ++c) {
    RecordingBuilder b;
    WriteChunk(b, c * 2, 2, true);
    for (const auto& f : Expected(b)) expected.push_back(f);
    chunks.push_back(dir_.WriteFile("c" + std::to_string(c) + ".tzr", b.Data()));
  }
  auto appender = Appender(dst);
  ASSERT_NE(appender, nullptr);
  // There is no partition in a fresh container, which the appender reports as -1; offset 0 would
  // be a real header position.
  EXPECT_EQ(appender->TailHeaderOffset(), -1);
  const fixed_metadata_t fixed{0x1122334455667788ULL, 0x99AABBCC};
  for (size_t c = 0; c < chunks.size(); ++c) {
    // The first append creates a partition even without the flag.
    EXPECT_GT(appender->AppendSource(chunks[c], fixed, nullptr, 0, false), 0) << c;
  }
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 1u);
  const auto& p = walk.partitions[0];
  // Three chunks of two groups give six clock syncs, one second apart, and each must be found
  // again in the merged table.
  ASSERT_EQ(p.seekPoints.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p.seekPoints[i].second, kWall0 + static_cast<int64_t>(i) * 1000);
  EXPECT_EQ(walk.freeSpaceOffset, appender->FreeSpaceOffset());
  EXPECT_EQ(p.footerEnd, appender->FreeSpaceOffset());
  EXPECT_EQ(ReadFrames(dst), expected);

  // A fresh appender finds the same bounds in the file.
  KWELFileAppenderCache::GetInstance().Remove(appender);
  // Both steps are needed: removing the cache entry makes the next Create build a new appender
  // from the file, and the reset lets go of the old one.
  appender.reset();
  auto again = Appender(dst);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TailHeaderOffset(), 0);
  EXPECT_EQ(again->FreeSpaceOffset(), walk.freeSpaceOffset);
}

TEST_F(AppenderTest, NewPartitionFlagStartsASecondPartition) {
  const std::string dst = MakeContainer(dir_, "dst.tzr", 1 << 20);
  RecordingBuilder a, b;
  WriteChunk(a, 0, 1, true);
  WriteChunk(b, 1, 1, true);
  auto appender = Appender(dst);
  ASSERT_GT(appender->AppendSource(dir_.WriteFile("a.tzr", a.Data()), {}, nullptr, 0, true), 0);
  const uint8_t dynamic[5] = {1, 2, 3, 4, 5};
  // The flag is what separates the two chunks, as without it the second would extend the first
  // one's partition. The five metadata bytes also give the new partition a length that is no
  // multiple of 4 to deal with.
  ASSERT_GT(appender->AppendSource(dir_.WriteFile("b.tzr", b.Data()), {}, dynamic, sizeof(dynamic), true), 0);
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_EQ(walk.partitions.size(), 2u);
}

TEST_F(AppenderTest, BareRecordsBecomeOnePartitionIndexedAtItsStart) {
  const std::string dst = MakeContainer(dir_, "dst.tzr", 1 << 20);
  RecordingBuilder b;
  b.Audio(5, 20);  // before any clock sync
  WriteChunk(b, 0, 2, false);
  auto appender = Appender(dst);
  ASSERT_GT(appender->AppendSource(dir_.WriteFile("bare.tzr", b.Data()), {}, nullptr, 0, false), 0);
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 1u);
  // The source holds two clock syncs but has no partition of its own, so only the first sync
  // becomes a seek point.
  ASSERT_EQ(walk.partitions[0].seekPoints.size(), 1u);
  // The audio record before the first clock sync is kept but not indexed.
  EXPECT_GT(walk.partitions[0].seekPoints[0].first, walk.partitions[0].contentOffset);
  EXPECT_EQ(ReadFrames(dst), Expected(b));
  EXPECT_EQ(walk.partitions[0].seekPoints[0].second, kWall0);
}

TEST_F(AppenderTest, SourceWithoutClockSyncOrRoomLeavesDestinationUnchanged) {
  const std::string dst = MakeContainer(dir_, "dst.tzr", 1 << 20);
  // Taken before the appender exists, so the final comparison also covers its creation and both
  // refused appends.
  const Bytes before = ReadAll(dst);
  RecordingBuilder noSync;
  noSync.OpenPartition();
  noSync.Video(0, true, 100);
  noSync.ClosePartition();
  auto appender = Appender(dst);
  EXPECT_EQ(appender->AppendSource(dir_.WriteFile("nosync.tzr", noSync.Data()), {}, nullptr, 0, true),
            errors::MEDIAFORMATS_ERR_NO_SYNC_NODE);
  RecordingBuilder big;
  big.OpenPartition();
  big.ClockSync(kWall0, 0);
  // The payload alone is 100 bytes larger than the whole container, so the append cannot fit
  // whatever the overhead is.
  big.Video(0, true, (1 << 20) + 100);
  big.ClosePartition();
  EXPECT_EQ(appender->AppendSource(dir_.WriteFile("big.tzr", big.Data()), {}, nullptr, 0, true),
            errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  EXPECT_EQ(ReadAll(dst), before);
}

TEST_F(AppenderTest, NeedsRoomForAnEmptySkipRecordAfterThePartition) {
  RecordingBuilder b;
  WriteChunk(b, 0, 1, true);
  const std::string chunk = dir_.WriteFile("c.tzr", b.Data());
  // Learn the partition's size in a roomy file, then give exactly that much.
  const std::string probe = MakeContainer(dir_, "probe.tzr", 1 << 20);
  // A successful append returns the bytes the partition takes in the file. The appender is a
  // temporary and is released at the end of the statement.
  const int64_t needed = Appender(probe)->AppendSource(chunk, {}, nullptr, 0, true);
  ASSERT_GT(needed, 0);
  // 16 bytes is the size of an empty skip record. Without them the space left would be exactly the
  // partition, and the append is refused although the data itself would fit.
  for (const int64_t extra : {int64_t{0}, int64_t{16}}) {
    const std::string dst = dir_.Path() + "/exact" + std::to_string(extra) + ".tzr";
    const int fd = ::open(dst.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::ftruncate(fd, needed + extra), 0);
    ASSERT_EQ(KWELFileAppender::AddSkipPackets(fd, 0, -1, false), 0);
    ::close(fd);
    const int64_t r = Appender(dst)->AppendSource(chunk, {}, nullptr, 0, true);
    if (extra == 0) {
      EXPECT_EQ(r, errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
    } else {
      EXPECT_EQ(r, needed);
      const auto walk = WalkTzrFile(dst);
      ASSERT_TRUE(walk.ok) << walk.error;
      // Free space begins right behind the partition, where the 16 bytes for the skip record
      // remain.
      EXPECT_EQ(walk.freeSpaceOffset, needed);
    }
  }
}

TEST_F(AppenderTest, CopiesASelectionAcrossThreePartitionsOfTwoFiles) {
  // File 1: partitions of seconds 0-3 and 4-7; file 2: seconds 8-11. The
  // selection 2500..9500 keeps the groups of seconds 2-9.
  RecordingBuilder src;
  WriteChunk(src, 0, 4, true);
  WriteChunk(src, 4, 4, true);
  src.NewFile();
  WriteChunk(src, 8, 4, true);
  std::vector<Bytes> files = src.Files();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    testing::CloseOpenPartitions(files[i], false);
    paths.push_back(dir_.WriteFile("src" + std::to_string(i) + ".tzr", files[i]));
  }
  const std::string dst = MakeContainer(dir_, "dst.tzr", 1 << 20);
  // The start, 2500, lies inside the group that begins at 2000, and that group is kept whole
  // because its frames need the clock sync and key frame at its start. The end, 9500, likewise
  // keeps the group of second 9.
  const int64_t r = Appender(dst)->Append(paths, kWall0 + 2500, kWall0 + 9500);
  ASSERT_GT(r, 0);
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 1u);
  const auto& sp = walk.partitions[0].seekPoints;
  ASSERT_EQ(sp.size(), 8u);
  for (size_t i = 0; i < sp.size(); ++i) EXPECT_EQ(sp[i].second, kWall0 + (2 + static_cast<int64_t>(i)) * 1000);
  // The return value spans the partition from header to footer end, not just the copied records.
  EXPECT_EQ(walk.partitions[0].footerEnd - walk.partitions[0].headerOffset, r);
  // Three frames per group: seconds 2..9 are frames 6..29.
  EXPECT_EQ(ReadFrames(dst), Expected(src, 6, 30));
}

TEST(AddSkipPacketsTest, RangeRules) {
  TempDir dir;
  const std::string path = dir.Path() + "/f.tzr";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  // 8 bytes cannot hold even an empty skip record, which takes 16.
  EXPECT_EQ(KWELFileAppender::AddSkipPackets(fd, 4096, 8, false), errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE);
  // The range ends exactly at the file's end, but neither 8190 nor 2 is a multiple of 4.
  EXPECT_EQ(KWELFileAppender::AddSkipPackets(fd, 8190, 2, false), errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  // 4096 + 8192 = 12288 lies past the end of the 8192-byte file.
  EXPECT_EQ(KWELFileAppender::AddSkipPackets(fd, 4096, 8192, false), errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  // An empty range is no error, unlike one that is too short for a record.
  EXPECT_EQ(KWELFileAppender::AddSkipPackets(fd, 4096, 0, false), 0);
  ASSERT_EQ(KWELFileAppender::AddSkipPackets(fd, 4096, 16, false), 0);
  ::close(fd);
  const Bytes bytes = ReadAll(path);
  // An empty skip record: header A0 00 06 A6 F1 00 00 00, payload size 0,
  // size marker 12.
  const Bytes expected = {0xA0, 0x00, 0x06, 0xA6, 0xF1, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x0C};
  EXPECT_EQ(Bytes(bytes.begin() + 4096, bytes.begin() + 4112), expected);
  // A record costs 16 bytes besides its payload, so a range of 2^32 bytes is filled by one record
  // with payload 2^32 - 16.
  EXPECT_EQ(KWELFileAppender::GetSkipPacketPayloadLength(int64_t{1} << 32), 0xFFFFFFF0);
  // One record of that largest payload would leave 8 bytes, too few for another. The first record
  // is shortened to 2^32 - 24, taking 2^32 - 8 bytes in all, which leaves 16 for an empty one.
  EXPECT_EQ(KWELFileAppender::GetSkipPacketPayloadLength((int64_t{1} << 32) + 8), (int64_t{1} << 32) - 24);
  EXPECT_EQ(KWELFileAppender::GetSkipPacketPayloadLength(20), 4);
}

}  // namespace
}  // namespace kwel::mediaformats
