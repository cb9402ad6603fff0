/*
 * Derives the seek tables of a container again from its clock syncs and key frames and checks what
 * happens to the stored ones. Return codes are 0 in each case, so the tests tell the outcomes
 * apart by comparing file bytes and by counting captured log lines, which come per partition. The
 * capture is installed once for the suite and emptied before each test.
 */
#include "kwel_mediaformats/kwelfilereindex.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "support/kwellogcapture.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using internal::KWELFileReindex;
using testing::Bytes;
using testing::RecordingBuilder;
using testing::TempDir;

constexpr int64_t kWall0 = 1700000000000;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ReindexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kwel::testsupport::InstallLogCapture();
    // The counted messages have to pass the log level to be captured.
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_INFO);
  }
  void SetUp() override { kwel::testsupport::ClearCapturedLog(); }
  // A container with two partitions of three groups each.
  std::string Container() {
    const std::string path = dir_.Path() + "/c.tzr";
    EXPECT_EQ(TZRFileCreate(path, 1 << 20, 0666), 0);
    for (int p = 0; p < 2; ++p) {
      RecordingBuilder b;
      b.OpenPartition();
      // Seconds 0 to 2 go into the first partition and 10 to 12 into the second, with one clock
      // sync and one key frame each, so each table has three entries.
      for (int s = p * 10; s < p * 10 + 3; ++s) {
        b.ClockSync(kWall0 + s * 1000, s * 90000);
        b.Video(s * 90000, true, 200);
        b.Video(s * 90000 + 3000, false, 50);
      }
      b.ClosePartition();
      EXPECT_GE(TZRFileAppend(dir_.WriteFile("chunk" + std::to_string(p) + ".tzr", b.Data()), path, {}, nullptr, 0, true),
                0);
    }
    TZRFileClose(path);
    return path;
  }
  TempDir dir_;
};

TEST_F(ReindexTest, MatchingTablesAreLeftAlone) {
  const std::string path = Container();
  const Bytes before = ReadAll(path);
  EXPECT_EQ(KWELFileReindex(path).Reindex(false), 0);
  EXPECT_EQ(ReadAll(path), before);
  // One line for each of the two partitions.
  EXPECT_EQ(kwel::testsupport::CountCapturedLines(" No change, 0 seek points"), 2u);
}

TEST_F(ReindexTest, DifferingEntryReportedOnlyOrRewritten) {
  const std::string path = Container();
  const Bytes good = ReadAll(path);
  const auto walk = testing::WalkTzrFile(path);
  ASSERT_TRUE(walk.ok) << walk.error;
  // Damage the wall clock of the second entry of the first table.
  const int64_t tableEnd = walk.partitions[0].footerEnd - 8;
  // Three entries of 16 bytes end at tableEnd. Skipping the first entry and the first 8 bytes of
  // the second leads to tableEnd - 24, where its wall clock is.
  const int64_t wallClockAt = tableEnd - 3 * 16 + 16 + 8;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  const uint8_t junk[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  ASSERT_EQ(::pwrite(fd, junk, 8, wallClockAt), 8);
  ::close(fd);
  const Bytes damaged = ReadAll(path);
  // With true the difference is only reported and the file stays damaged; with false, as further
  // down, the table is rewritten.
  EXPECT_EQ(KWELFileReindex(path).Reindex(true), 0);
  EXPECT_EQ(ReadAll(path), damaged);
  EXPECT_EQ(kwel::testsupport::CountCapturedLines(" Would update 1 seek points"), 1u);
  EXPECT_EQ(KWELFileUtils::TZRFileReindex([&] {
              kwel::abstraction::file_id_t id;
              id.Init(path);
              return id;
            }(),
                                          false),
            0);
  // Equality with the original bytes shows that the derived entry is the very one the writer had
  // stored, and that nothing else was touched.
  EXPECT_EQ(ReadAll(path), good);
  EXPECT_EQ(kwel::testsupport::CountCapturedLines(" Updated 1 seek points"), 1u);
}

TEST_F(ReindexTest, TableOfAnotherLengthIsLeftAsItIs) {
  // One clock sync before two key frames: the writer indexes both, a clock
  // sync can index only one.
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(kWall0, 0);
  // This key frame uses up the clock sync, so the one at 90000 has none and gives no derived
  // entry: one derived against two stored.
  b.Video(0, true, 100);
  b.Video(90000, true, 100);
  b.ClosePartition();
  const std::string path = dir_.WriteFile("w.tzr", b.Data());
  const Bytes before = ReadAll(path);
  EXPECT_EQ(KWELFileReindex(path).Reindex(false), 0);
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(kwel::testsupport::CountCapturedLines("Count differs, 1 derived vs 2 stored"), 1u);
}

TEST_F(ReindexTest, ClockSyncOfAnEarlierPartitionIndexesNothing) {
  // The first partition ends with a clock sync that no key frame uses; the
  // second starts with a key frame before its own clock sync.
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(kWall0, 0);
  b.Video(0, true, 100);
  // Nothing in this partition follows this sync. If it were carried over, the key frame at 180000
  // would be indexed by it and the second table would come out one entry longer than stored.
  b.ClockSync(kWall0 + 1000, 90000);
  b.ClosePartition();
  b.OpenPartition();
  b.Video(180000, true, 100);
  b.ClockSync(kWall0 + 3000, 270000);
  b.Video(270000, true, 100);
  b.ClosePartition();
  Bytes data = b.Data();
  testing::CloseOpenPartitions(data, false);
  const std::string path = dir_.WriteFile("two.tzr", data);
  const Bytes before = ReadAll(path);
  EXPECT_EQ(KWELFileReindex(path).Reindex(false), 0);
  EXPECT_EQ(ReadAll(path), before);
  // Both partitions match, the second with just the key frame at 270000, which follows its own
  // clock sync.
  EXPECT_EQ(kwel::testsupport::CountCapturedLines(" No change, 0 seek points"), 2u);
  EXPECT_EQ(kwel::testsupport::CountCapturedLines("Count differs"), 0u);
}

}  // namespace
}  // namespace kwel::mediaformats
