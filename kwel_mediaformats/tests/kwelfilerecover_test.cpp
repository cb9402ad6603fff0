/*
 * Rebuilds the states a container can be left in when writing stops halfway, runs the repair on
 * them and checks that no earlier frame is lost. The fixture appends chunks a and b, and a test
 * then appends c; splicing bytes from before and after that append gives each interrupted state.
 * ExpectRecovered writes such a state to a file of its own, repairs it, and compares structure,
 * reported partition and frames. The last test repeats repairs on a volume that fails chosen
 * reads, to show that a failed repair changes nothing.
 */
#include "kwel_mediaformats/kwelfilerecover.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"
#include "support/faultyvolume.h"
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

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  // Truncation matters because ExpectRecovered uses one path for all its states: a shorter one
  // must not keep the tail of the longer one before it.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A read error just ends the list here, so it shows up in the callers as missing frames.
std::vector<Bytes> ReadPayloads(const std::string& path) {
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, err);
  std::vector<Bytes> out;
  while (reader) {
    auto* f = reader->ReadFrame(err);
    if (f == nullptr) break;
    out.push_back(testing::PayloadOf(*f));
  }
  return out;
}

// Chunk of `gops` groups from `second` on; payload bytes differ per chunk.
struct chunk_t {
  std::string path;
  // In the order the frames were written, which is also the order in which they are compared with
  // what the reader returns.
  std::vector<Bytes> payloads;
};

chunk_t MakeChunk(const TempDir& dir, const std::string& name, int64_t second, int gops, size_t keySize) {
  RecordingBuilder b;
  b.OpenPartition();
  for (int g = 0; g < gops; ++g) {
    const int64_t s = second + g;
    b.ClockSync(kWall0 + s * 1000, s * 90000);
    // Adding the start second makes sizes differ between chunks: with keySize 500 the chunk at
    // second 0 has key frames of 500 bytes and the one at second 2 has 502. Frames of a and b thus
    // cannot be mistaken for each other.
    b.Video(s * 90000, true, keySize + static_cast<size_t>(second));
    b.Video(s * 90000 + 3000, false, 60 + static_cast<size_t>(second));
    b.Audio(s * 48000 + 480, 20 + static_cast<size_t>(second));
  }
  b.ClosePartition();
  chunk_t c{dir.WriteFile(name, b.Data()), {}};
  for (const auto& f : b.frames) c.payloads.push_back(f.payload);
  return c;
}

// A failed ASSERT leaves only this function, not the calling test, which goes on with the file as
// it is. Each call takes an appender and gives it up again, so the bytes can be read or replaced
// afterwards.
void Append(const std::string& dst, const chunk_t& chunk, bool createNew) {
  kwel::abstraction::file_id_t id;
  ASSERT_EQ(id.Init(dst), 0);
  int32_t result = 0;
  auto appender = KWELFileAppender::Create(id, result);
  ASSERT_NE(appender, nullptr) << result;
  // With createNew false the chunk extends the last partition of dst, with true it gets a
  // partition of its own.
  ASSERT_GT(appender->AppendSource(chunk.path, {}, nullptr, 0, createNew), 0);
  appender.reset();
  KWELFileAppenderCache::GetInstance().Remove(id);
}

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dst_ = dir_.Path() + "/dst.tzr";
    ASSERT_EQ(TZRFileCreate(dst_, 1 << 20, 0666), 0);
    a_ = MakeChunk(dir_, "a.tzr", 0, 2, 500);
    b_ = MakeChunk(dir_, "b.tzr", 2, 2, 500);
    c_ = MakeChunk(dir_, "c.tzr", 4, 2, 6000);
    // a opens the partition and b extends it, so dst_ holds one partition with the groups of
    // seconds 0 to 3.
    Append(dst_, a_, true);
    Append(dst_, b_, false);
    before_ = ReadAll(dst_);
    // a before b, as in the file, since the comparison goes by position. That makes 12 frames: two
    // chunks of two groups of three.
    for (const auto* c : {&a_, &b_}) kept_.insert(kept_.end(), c->payloads.begin(), c->payloads.end());
  }

  // Recovers `bytes` and checks that every frame of a and b is there,
  // followed by nothing or by the first frames of c.
  void ExpectRecovered(const Bytes& bytes, const std::string& what) {
    SCOPED_TRACE(what);
    const std::string path = dir_.Path() + "/state.tzr";
    WriteAll(path, bytes);
    last_partition_info_t info;
    ASSERT_EQ(TZRFileRecover(path, &info), 0);
    const auto walk = WalkTzrFile(path);
    ASSERT_TRUE(walk.ok) << walk.error;
    ASSERT_FALSE(walk.partitions.empty());
    // The reported place and size must span the last partition from its header to the end of its
    // footer, as found by the independent walk of the repaired file.
    EXPECT_EQ(info._offset, walk.partitions.back().headerOffset);
    EXPECT_EQ(info._size, walk.partitions.back().footerEnd - walk.partitions.back().headerOffset);
    const auto frames = ReadPayloads(path);
    ASSERT_GE(frames.size(), kept_.size());
    EXPECT_TRUE(std::equal(kept_.begin(), kept_.end(), frames.begin()));
    const size_t extra = frames.size() - kept_.size();
    // Has to come before the comparison below, which reads as many entries of c_.payloads as there
    // are extra frames. c has 6, so a repaired file returns between 12 and 18 frames.
    ASSERT_LE(extra, c_.payloads.size());
    EXPECT_TRUE(std::equal(frames.begin() + static_cast<std::ptrdiff_t>(kept_.size()), frames.end(),
                           c_.payloads.begin()));
  }

  TempDir dir_;
  std::string dst_;
  chunk_t a_, b_, c_;
  Bytes before_;
  std::vector<Bytes> kept_;
};

TEST_F(RecoverTest, HealthyFileKeepsEverythingAndDescribesTheLastPartition) {
  last_partition_info_t info;
  ASSERT_EQ(TZRFileRecover(dst_, &info), 0);
  EXPECT_EQ(ReadPayloads(dst_), kept_);
  // There is just one partition, and it starts at the beginning of the file.
  EXPECT_EQ(info._offset, 0);
  EXPECT_EQ(info._firstWallClockMillis, kWall0);
  // The last frame of the last group is the audio frame 10 ms after 3 s.
  EXPECT_EQ(info._videoWallClockEndMillis, kWall0 + 3010);
  EXPECT_EQ(TZRFileCheckPartitions(dst_), 0);
}

TEST_F(RecoverTest, KilledExtensionKeepsEveryEarlierChunk) {
  Append(dst_, c_, false);
  const Bytes after = ReadAll(dst_);
  const auto walkBefore = WalkTzrFile(dir_.WriteFile("before.tzr", before_));
  const auto walkAfter = WalkTzrFile(dst_);
  ASSERT_TRUE(walkBefore.ok && walkAfter.ok);
  // The extension writes content and footer from the old footer on, then
  // patches the header's content length, then rewrites the free space.
  const int64_t lo = walkBefore.partitions[0].contentOffset + walkBefore.partitions[0].contentSize;
  // End of the new footer. Between lo and hi lies all that the append writes in its first step.
  const int64_t hi = walkAfter.partitions[0].footerEnd;
  // Builds the file as it stands after the first upTo - lo bytes of that step, optionally with the
  // later steps done as well. `header` takes over everything before lo, `rest` the complete new
  // file.
  auto state = [&](int64_t upTo, bool header, bool rest) {
    Bytes s = before_;
    std::copy(after.begin() + lo, after.begin() + upTo, s.begin() + lo);
    if (header) std::copy(after.begin(), after.begin() + lo, s.begin());
    if (rest) s = after;
    return s;
  };
  // Nine evenly spaced stops. i = 0 gives the untouched file, i = 8 gives exactly hi because the
  // multiplication comes before the division.
  for (int i = 0; i <= 8; ++i) {
    const int64_t upTo = lo + (hi - lo) * i / 8;
    // The header still has the old length here, so the place where it puts the footer already
    // holds content of c.
    ExpectRecovered(state(upTo, false, false), "content and footer written up to " + std::to_string(upTo));
  }
  // Only the start of the old footer is overwritten and the rest of it is still there.
  ExpectRecovered(state(lo + 3, false, false), "three bytes written");
  ExpectRecovered(state(hi, true, false), "header patched, free space not rewritten");
  ExpectRecovered(state(hi, true, true), "complete");
}

TEST_F(RecoverTest, KilledNewPartitionKeepsEveryEarlierChunk) {
  Append(dst_, c_, true);
  const Bytes after = ReadAll(dst_);
  const auto walkBefore = WalkTzrFile(dir_.WriteFile("before.tzr", before_));
  const auto walkAfter = WalkTzrFile(dst_);
  ASSERT_TRUE(walkBefore.ok && walkAfter.ok);
  ASSERT_EQ(walkAfter.partitions.size(), 2u);
  // A new partition begins where free space began, so everything before lo, including the footer
  // of the first partition, is the same in both files.
  const int64_t lo = walkBefore.freeSpaceOffset;
  const int64_t hi = walkAfter.partitions[1].footerEnd;
  for (int i = 0; i <= 8; ++i) {
    const int64_t upTo = lo + (hi - lo) * i / 8;
    Bytes s = before_;
    // Bytes past upTo are still those of the old file, as on a disk where the write got no
    // further.
    std::copy(after.begin() + lo, after.begin() + upTo, s.begin() + lo);
    ExpectRecovered(s, "new partition written up to " + std::to_string(upTo));
  }
}

TEST_F(RecoverTest, TruncatedAndZeroFilledTails) {
  Append(dst_, c_, false);
  const Bytes after = ReadAll(dst_);
  const auto walkBefore = WalkTzrFile(dir_.WriteFile("before.tzr", before_));
  // Cut inside the first big key frame of c.
  const int64_t cut = walkBefore.partitions[0].contentOffset + walkBefore.partitions[0].contentSize + 3000;
  // The header already counts all of c, but the file ends 3000 bytes into it, so neither the
  // promised content nor the footer is there.
  ExpectRecovered(Bytes(after.begin(), after.begin() + cut), "truncated");
  Bytes zeroed = after;
  // The file keeps its full size this time; the missing part reads as zeros instead of ending
  // early.
  std::fill(zeroed.begin() + cut, zeroed.end(), 0);
  ExpectRecovered(zeroed, "zero-filled tail");
}

TEST_F(RecoverTest, FileWithoutReadablePartitionBecomesFreeSpace) {
  Bytes s = before_;
  std::fill(s.begin(), s.begin() + 64, 0xEE);  // header destroyed
  const std::string path = dir_.WriteFile("broken.tzr", s);
  last_partition_info_t info;
  // The repair reports an error because it found no partition, and still leaves a well-formed
  // container without any.
  EXPECT_NE(TZRFileRecover(path, &info), 0);
  const auto walk = WalkTzrFile(path);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.partitions.empty());
}

// A read that fails while a torn file is repaired (a bad sector, a disk that
// stopped answering) says nothing of the bytes it could not read: the repair
// stops before it writes anything and hands back the system's error. Once
// the bytes read again, it makes of the file what it makes of the same torn
// file on a disk that never failed.
TEST_F(RecoverTest, AFailedReadStopsTheRepairBeforeItWrites) {
  std::string why;
  const auto volume = kwel::testsupport::FaultyVolume::Make(dir_.Path() + "/backing", dir_.Path() + "/mnt", why);
  if (!volume) GTEST_SKIP() << "no faulty file system: " << why;
  // The record size also counts header and size marker, so even the key frames with 60000 bytes of
  // payload exceed the limit, while the small frames are far below it.
  const auto largeKeys = [](const Bytes& bytes) {
    std::vector<testing::found_record_t> keys;
    for (const auto& r : testing::RecordsOf(bytes)) {
      if (r.tid == TZR_TID_H264 && r.size > 60000) keys.push_back(r);
    }
    return keys;
  };
  // A container of one partition of three groups with large key frames,
  // then a second one appended up to the middle of its last key frame, as a
  // power cut leaves it.
  const std::string written = dir_.Path() + "/written.tzr";
  ASSERT_EQ(TZRFileCreate(written, 1 << 20, 0666), 0);
  Append(written, MakeChunk(dir_, "e.tzr", 0, 3, 60000), true);
  const Bytes before = ReadAll(written);
  const chunk_t d = MakeChunk(dir_, "d.tzr", 4, 3, 60000);
  Append(written, d, true);
  const Bytes after = ReadAll(written);
  const auto walk = WalkTzrFile(written);
  ASSERT_TRUE(walk.ok);
  ASSERT_EQ(walk.partitions.size(), 2u);
  const auto keys = largeKeys(after);
  // Three key frames per partition in file order: keys 0 to 2 belong to the first, 3 to 5 to the
  // second.
  ASSERT_EQ(keys.size(), 6u);
  const int64_t lo = walk.partitions[1].headerOffset;
  // Starts from the file before the second append and lays the new partition over it, from its
  // header to the middle of keys[5]. What follows is still the old free space.
  Bytes container = before;
  std::copy(after.begin() + lo, after.begin() + static_cast<std::ptrdiff_t>(keys[5].offset + keys[5].size / 2),
            container.begin() + lo);
  // The recorder's own file, whose header gets its length only when it is
  // closed, cut short in the middle of its last key frame.
  const Bytes chunk = ReadAll(d.path);
  const auto chunkKeys = largeKeys(chunk);
  ASSERT_EQ(chunkKeys.size(), 3u);
  const Bytes cut(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(chunkKeys[2].offset + chunkKeys[2].size / 2));

  // `bytes` is the damaged input; `repaired` and `end` are filled in from a repair without read
  // errors and serve as the expected result.
  struct torn_t {
    const char* what;
    Bytes bytes;
    Bytes repaired;
    int64_t end = 0;
  };
  std::vector<torn_t> torn = {{"a torn appended partition", container, {}, 0}, {"a writer's file cut short", cut, {}, 0}};
  // Counts on through both loops, so each file gets a name of its own.
  int n = 0;
  for (auto& t : torn) {
    const std::string reference = dir_.WriteFile("reference" + std::to_string(n++) + ".tzr", t.bytes);
    last_partition_info_t expected;
    ASSERT_EQ(TZRFileRecover(reference, &expected), 0) << t.what;
    t.repaired = ReadAll(reference);
    t.end = expected._videoWallClockEndMillis;
    // If the repair changed nothing, the later check that a failed run leaves the bytes alone
    // would prove nothing.
    ASSERT_FALSE(t.repaired == t.bytes) << t.what;
  }

  const auto& whole = walk.partitions[0];
  const int64_t footer = whole.contentOffset + whole.contentSize;
  // `file` is an index into torn; offset and length give the range whose reads fail.
  struct unreadable_t {
    size_t file;
    const char* bytes;
    int64_t offset;
    int64_t length;
  };
  // keys[3] and keys[4] are the first two key frames of the torn partition and complete, since the
  // cut is in keys[5]. A size marker is the last four bytes of its record, hence offset + size -
  // 4.
  const std::vector<unreadable_t> cases = {
      {0, "the header of the partition that reads", whole.headerOffset, 6},
      {0, "its footer", footer, whole.footerEnd - footer},
      {0, "where the footer of the torn partition would be", walk.partitions[1].contentOffset +
                                                                 walk.partitions[1].contentSize, 6},
      {0, "a frame header of the torn partition", static_cast<int64_t>(keys[4].offset), 6},
      {0, "a size marker of the torn partition", static_cast<int64_t>(keys[3].offset + keys[3].size) - 4, 4},
      // Where the footer of a partition whose header has no length is looked for.
      {1, "the end of the file", static_cast<int64_t>(cut.size()) - 16, 16},
      {1, "a size marker of the file", static_cast<int64_t>(chunkKeys[1].offset + chunkKeys[1].size) - 4, 4},
  };
  for (const auto& c : cases) {
    const torn_t& t = torn[c.file];
    SCOPED_TRACE(std::string(t.what) + ": " + c.bytes);
    const std::string path = volume->MountPoint() + "/torn" + std::to_string(n++) + ".tzr";
    WriteAll(path, t.bytes);
    // Taken after the file is written, so a higher count after the repair shows that it really ran
    // into the unreadable range. Without that check a case whose range is never read would go
    // unnoticed.
    const uint64_t answered = volume->Answered();
    ASSERT_TRUE(volume->FailReads(EIO, path, c.offset, c.length));
    last_partition_info_t info;
    EXPECT_EQ(TZRFileRecover(path, &info), errors::ErrnoCode(EIO));
    EXPECT_GT(volume->Answered(), answered) << "the fault was met";
    // The fault must be lifted before the file is compared, or ReadAll would hit it too.
    ASSERT_TRUE(volume->Clear());
    EXPECT_TRUE(ReadAll(path) == t.bytes);
    last_partition_info_t again;
    // The second run starts from the same unchanged bytes and must match the reference in both
    // content and reported end time.
    EXPECT_EQ(TZRFileRecover(path, &again), 0);
    EXPECT_TRUE(ReadAll(path) == t.repaired);
    EXPECT_EQ(again._videoWallClockEndMillis, t.end);
  }
}

}  // namespace
}  // namespace kwel::mediaformats
