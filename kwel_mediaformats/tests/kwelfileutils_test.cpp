/*
 * Runs the path-based container functions against small files: creating, appending, clearing,
 * copying, reading the time range and looking up a chunk's first frame. Chunks are made of
 * one-second groups, so expected times and seek point counts follow directly from the start second
 * and the number of groups. The append tests depend on a memory of sources already appended, which
 * outlasts a single call. Containers made through the fixture are closed in TearDown, before their
 * directory goes away.
 */
#include "kwel_mediaformats/kwelfileutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "support/mediastreams.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using internal::KWELFileAppender;
using testing::RecordingBuilder;
using testing::TempDir;
using testing::WalkTzrFile;

constexpr int64_t kWall0 = 1700000000000;

// Each group is one seek point and ends, by time, with the delta frame at 33 ms. Two groups from
// second 0 therefore span kWall0 to kWall0 + 1033. Calling it again with the same name replaces
// the file, which several tests use.
std::string MakeChunk(const TempDir& dir, const std::string& name, int64_t second, int gops, size_t keySize = 200) {
  RecordingBuilder b;
  b.OpenPartition();
  for (int g = 0; g < gops; ++g) {
    const int64_t s = second + g;
    b.ClockSync(kWall0 + s * 1000, s * 90000);
    b.Video(s * 90000, true, keySize);
    b.Video(s * 90000 + 3000, false, 50);  // 33 ms after the key frame
    b.Audio(s * 48000 + 480, 20);
  }
  b.ClosePartition();
  return dir.WriteFile(name, b.Data());
}

struct create_case_t {
  const char* name;
  int64_t size;
  int32_t result;
};

class CreateSizeTest : public ::testing::TestWithParam<create_case_t> {};

// A size must be at least 1048576 and a multiple of 4096: 1052672 is the minimum plus one block
// and passes, 1052673 is one byte over and is refused.
TEST_P(CreateSizeTest, SizeRules) {
  TempDir dir;
  const std::string path = dir.Path() + "/f.tzr";
  EXPECT_EQ(TZRFileCreate(path, GetParam().size, 0666), GetParam().result);
  // A refused size leaves no container to look at.
  if (GetParam().result != 0) return;
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), GetParam().size);
  const auto walk = WalkTzrFile(path);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.partitions.empty());
  EXPECT_EQ(walk.freeSpaceOffset, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CreateSizeTest,
    ::testing::Values(create_case_t{"BelowMinimum", 1048575, errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE},
                      create_case_t{"NotBlockMultiple", 1052673, errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE},
                      create_case_t{"Minimum", 1048576, 0}, create_case_t{"MinimumPlusBlock", 1052672, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class FileUtilsTest : public ::testing::Test {
 protected:
  std::string Container(const std::string& name) {
    const std::string path = dir_.Path() + "/" + name;
    EXPECT_EQ(TZRFileCreate(path, 1 << 20, 0666), 0);
    // Remembered so that TearDown can close it.
    files_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& f : files_) TZRFileClose(f);
  }
  TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(FileUtilsTest, RepeatedAppendOfASourceIsRefused) {
  const std::string dst = Container("dst.tzr");
  const std::string chunk = MakeChunk(dir_, "chunk.tzr", 0, 1);
  ASSERT_GE(TZRFileAppend(chunk, dst, {}, nullptr, 0, true), 0);
  EXPECT_EQ(TZRFileAppend(chunk, dst, {}, nullptr, 0, false), errors::MEDIAFORMATS_ERR_DOUBLE_APPEND);
  // The refusal itself does not clear the memory, so a third try fails in the same way.
  EXPECT_EQ(TZRFileAppend(chunk, dst, {}, nullptr, 0, false), errors::MEDIAFORMATS_ERR_DOUBLE_APPEND);
  // A caller that gave the destination up sends the chunk elsewhere, once.
  TZRFileForgetAppend(chunk);
  const std::string other = Container("other.tzr");
  // Accepted because the chunk was forgotten; this append is remembered in turn, and the next one
  // is refused.
  EXPECT_GE(TZRFileAppend(chunk, other, {}, nullptr, 0, true), 0);
  EXPECT_EQ(TZRFileAppend(chunk, other, {}, nullptr, 0, false), errors::MEDIAFORMATS_ERR_DOUBLE_APPEND);
}

TEST_F(FileUtilsTest, NewChunkReusingThePathOfADeletedOneIsAccepted) {
  const std::string dst = Container("dst.tzr");
  const std::string chunk = MakeChunk(dir_, "chunk.tzr", 0, 1);
  ASSERT_GE(TZRFileAppend(chunk, dst, {}, nullptr, 0, true), 0);
  // Deleted and written anew before any other append: its first request is
  // taken, and a repeat of that one is refused again.
  std::filesystem::remove(chunk);
  MakeChunk(dir_, "chunk.tzr", 2, 1);
  // The path is the same but the file is a new one, with media from second 2, so it does not count
  // as a repeat.
  EXPECT_GE(TZRFileAppend(chunk, dst, {}, nullptr, 0, false), 0);
  EXPECT_EQ(TZRFileAppend(chunk, dst, {}, nullptr, 0, false), errors::MEDIAFORMATS_ERR_DOUBLE_APPEND);
  // Deleted, other sources appended meanwhile, then written anew.
  std::filesystem::remove(chunk);
  ASSERT_GE(TZRFileAppend(MakeChunk(dir_, "other.tzr", 3, 1), dst, {}, nullptr, 0, false), 0);
  MakeChunk(dir_, "chunk.tzr", 4, 1);
  EXPECT_GE(TZRFileAppend(chunk, dst, {}, nullptr, 0, false), 0);
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 1u);
  // Seconds 0, 2, 3 and 4, one group each. The refused repeat added nothing.
  EXPECT_EQ(walk.partitions[0].seekPoints.size(), 4u);
}

TEST_F(FileUtilsTest, FailedAppendCanBeRepeated) {
  const std::string dst = Container("dst.tzr");
  // The key frame alone is 64 bytes larger than the entire 1 MiB container, so it cannot fit.
  const std::string big = MakeChunk(dir_, "big.tzr", 0, 1, (1 << 20) + 64);
  EXPECT_EQ(TZRFileAppend(big, dst, {}, nullptr, 0, true), errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
  // The same error again, not MEDIAFORMATS_ERR_DOUBLE_APPEND: only a successful append is
  // remembered.
  EXPECT_EQ(TZRFileAppend(big, dst, {}, nullptr, 0, true), errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE);
}

TEST_F(FileUtilsTest, UnbufferedOptionAppendsThroughTheAppender) {
  // The options are shared by all appends, so they are put back further down, before the first
  // ASSERT that could leave the test early.
  const TzrIoAppend::Options saved = TzrIoAppend::GetOptions();
  TzrIoAppend::Options legacy = saved;
  legacy.buffered = false;
  TzrIoAppend::SetOptions(legacy);
  const std::string dst = Container("dst.tzr");
  const std::string a = MakeChunk(dir_, "a.tzr", 0, 2), b = MakeChunk(dir_, "b.tzr", 2, 1);
  EXPECT_GT(TZRFileAppend(a, dst, {}, nullptr, 0, true), 0);
  EXPECT_GT(TZRFileAppend(b, dst, {}, nullptr, 0, false), 0);
  EXPECT_EQ(TZRFileAppend(b, dst, {}, nullptr, 0, false), errors::MEDIAFORMATS_ERR_DOUBLE_APPEND);
  TzrIoAppend::SetOptions(saved);
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 1u);
  // Two groups from a and one from b in a single partition, the same outcome as with buffering.
  EXPECT_EQ(walk.partitions[0].seekPoints.size(), 3u);
}

TEST_F(FileUtilsTest, ClearRefusedWhileAnAppenderIsHeld) {
  const std::string dst = Container("dst.tzr");
  ASSERT_GE(TZRFileAppend(MakeChunk(dir_, "c.tzr", 0, 2), dst, {}, nullptr, 0, true), 0);
  kwel::abstraction::file_id_t id;
  ASSERT_EQ(id.Init(dst), 0);
  int32_t result = 0;
  auto held = KWELFileAppender::Create(id, result);
  ASSERT_NE(held, nullptr) << result;
  EXPECT_EQ(TZRFileClear(dst, false), errors::MEDIAFORMATS_ERR_FILE_LOCKED);
  // The clear only succeeds once this reference is gone.
  held.reset();
  EXPECT_EQ(TZRFileClear(dst, true), 0);
  const auto walk = WalkTzrFile(dst);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.partitions.empty());
  // The lock is gone with the clear.
  held = KWELFileAppender::Create(id, result);
  EXPECT_NE(held, nullptr) << result;
}

TEST_F(FileUtilsTest, CopyOfASelectionIntoAnotherFile) {
  const std::string src = Container("src.tzr");
  ASSERT_GE(TZRFileAppend(MakeChunk(dir_, "c.tzr", 0, 5), src, {}, nullptr, 0, true), 0);
  const std::string dst = Container("dst.tzr");
  ASSERT_GT(TZRFileCopy({src}, kWall0 + 1000, kWall0 + 3000, dst), 0);
  int64_t first = -1, last = -1;
  ASSERT_EQ(TZRFileGetRange(dst, first, last, 1), 0);
  EXPECT_EQ(first, kWall0 + 1000);
  // The end of the selection is the key frame at 3000, yet its group is copied to the end, up to
  // the delta frame at 3033.
  EXPECT_EQ(last, kWall0 + 3033);
}

TEST_F(FileUtilsTest, RangeOfAListReadsOnlyTheFirstAndLastFile) {
  const std::string a = Container("a.tzr");
  const std::string c = Container("c.tzr");
  ASSERT_GE(TZRFileAppend(MakeChunk(dir_, "ca.tzr", 0, 2), a, {}, nullptr, 0, true), 0);
  ASSERT_GE(TZRFileAppend(MakeChunk(dir_, "cc.tzr", 10, 3), c, {}, nullptr, 0, true), 0);
  int64_t first = -1, last = -1;
  ASSERT_EQ(TZRFileGetRange(a, first, last, 1), 0);
  EXPECT_EQ(first, kWall0);
  EXPECT_EQ(last, kWall0 + 1033);
  // The middle path does not exist: reading it would fail.
  ASSERT_EQ(TZRFileGetRange({a, dir_.Path() + "/missing.tzr", c}, first, last, 1), 0);
  EXPECT_EQ(first, kWall0);
  // c starts at second 10 and has three groups, so its last frame is at 12000 + 33.
  EXPECT_EQ(last, kWall0 + 12033);
  // The type is spelled out because bare braces could also stand for an empty path.
  EXPECT_EQ(TZRFileGetRange(std::vector<std::string>{}, first, last, 1), errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  // An existing container without media and a path that does not exist give different errors.
  EXPECT_EQ(TZRFileGetRange(Container("empty.tzr"), first, last, 1), errors::MEDIAFORMATS_ERR_NOT_PARTITIONED);
  EXPECT_EQ(TZRFileGetRange(dir_.Path() + "/missing.tzr", first, last, 1), errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
}

// A chunk sent again is told from a new one by its first frame: track, wall
// clock, size and bytes, wherever in the file it lies.
TEST_F(FileUtilsTest, FileHoldsTheFirstFrameOfAChunkAppendedBefore) {
  const std::string dst = Container("dst.tzr");
  for (int second = 0; second < 3; ++second) {
    // Only the first chunk opens a partition; the others extend it, so the file covers seconds 0
    // to 2 without a break.
    ASSERT_GE(TZRFileAppend(MakeChunk(dir_, "c" + std::to_string(second) + ".tzr", second, 1), dst, {}, nullptr, 0,
                            second == 0),
              0);
  }
  struct Case {
    const char* name;
    int64_t second;
    size_t keySize;
    bool otherBytes;  // one byte of the key frame changed
    bool held;
  } cases[] = {
      {"the last chunk again", 2, 200, false, true},
      {"an earlier chunk again", 1, 200, false, true},
      {"its time, another size", 1, 201, false, false},
      {"its time and size, other bytes", 1, 200, true, false},
      {"before the file", -5, 200, false, false},
      {"after the file", 3, 200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chunk = MakeChunk(dir_, "again.tzr", c.second, 1, c.keySize);
    if (c.otherBytes) {
      testing::Bytes bytes = testing::ReadFile(chunk);
      for (const auto& record : testing::RecordsOf(bytes)) {
        if (record.tid != TZR_TID_H264) continue;
        // Flips the first payload byte of the first video record. XOR with 0xFF changes any value,
        // and size and time stay as they were, so only a comparison of the bytes can tell the
        // frames apart.
        bytes[record.offset + record.headerLength] ^= 0xFF;
        break;
      }
      testing::WriteFile(chunk, bytes);
    }
    // Preset to the opposite of the expected answer, so a call that does not set it fails the
    // check.
    bool held = !c.held;
    EXPECT_EQ(TZRFileHoldsFirstFrameOf(dst, chunk, held), 0);
    EXPECT_EQ(held, c.held);
  }
  bool held = true;
  // No frame in the source is not an error: the call returns 0 and must turn the preset true into
  // false.
  EXPECT_EQ(TZRFileHoldsFirstFrameOf(dst, dir_.WriteFile("garbage.tzr", testing::Bytes(4096, 'x')), held), 0);
  EXPECT_FALSE(held) << "a source without a frame is held by no file";
  // A container that cannot be opened is an error, unlike a source without frames.
  EXPECT_LT(TZRFileHoldsFirstFrameOf(dir_.Path() + "/missing.tzr", MakeChunk(dir_, "c.tzr", 1, 1), held), 0);
}

}  // namespace
}  // namespace kwel::mediaformats
