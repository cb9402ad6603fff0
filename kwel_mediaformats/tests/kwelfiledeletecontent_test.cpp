/*
 * Cuts wall-clock intervals out of recordings and checks what is left from three sides: the
 * structure walk, the frames a reader returns and, where it matters, the raw bytes. Recording
 * appends generated chunks and remembers the time and payload of each frame, so the expected
 * result comes from the same list the file was made from. It lets go of its appender before a test
 * deletes anything, because an appender in use makes the deletion fail with
 * MEDIAFORMATS_ERR_FILE_LOCKED. The remaining tests cover intervals without media, snapshot
 * metadata and a file emptied completely.
 */
#include "kwel_mediaformats/kwelfiledeletecontent.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileappender.h"
#include "kwel_mediaformats/kwelfileappendercache.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "support/snapshotfiles.h"
#include "support/tzrstructurewalk.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using internal::KWELFileAppender;
using internal::KWELFileAppenderCache;
using internal::KWELFileDeleteContent;
using testing::Bytes;
using testing::RecordingBuilder;
using testing::WalkTzrFile;

// Milliseconds. Second s of a recording lies at kWall0 + s * 1000, and the intervals below are
// written as offsets from it.
constexpr int64_t kWall0 = 1700000000000;

// A directory under a chosen base (ext4 /tmp or tmpfs /dev/shm).
class BaseDir {
 public:
  // mkdtemp fills in the X characters in place, so the pattern has to be a writable string. On
  // failure path_ stays empty, which is how a test learns that the base cannot be used.
  explicit BaseDir(const std::string& base) {
    std::string pattern = base + "/tzrdelete.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BaseDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct recorded_t {
  int64_t wallClock;
  Bytes payload;
};

// A container of one partition per entry of `seconds`: each second one group
// of clock sync, key frame, a delta frame 33 ms later and an audio frame 10 ms
// after the key frame; a group marked key-only has just the key frame.
class Recording {
 public:
  // The default of -1 matches no second, since the recordings here start at 0. Checks are EXPECT
  // because the ASSERT macros return from the function, which a constructor does not allow.
  Recording(const std::string& dir, const std::vector<std::vector<int64_t>>& partitions, int64_t keyOnlySecond = -1)
      : path(dir + "/rec.tzr") {
    EXPECT_EQ(TZRFileCreate(path, 1 << 20, 0666), 0);
    kwel::abstraction::file_id_t id;
    EXPECT_EQ(id.Init(path), 0);
    int32_t result = 0;
    auto appender = KWELFileAppender::Create(id, result);
    for (size_t p = 0; p < partitions.size(); ++p) {
      RecordingBuilder b;
      b.OpenPartition();
      for (int64_t s : partitions[p]) {
        // Ties wall-clock milliseconds to media ticks: second 5 is kWall0 + 5000 and tick 450000.
        b.ClockSync(kWall0 + s * 1000, s * 90000);
        b.Video(s * 90000, true, 240);
        if (s != keyOnlySecond) {
          // 3000 of 90000 ticks are 33 ms, 480 of 48000 are 10 ms. The audio frame is therefore
          // written after the delta frame although its time is earlier.
          b.Video(s * 90000 + 3000, false, 120);
          b.Audio(s * 48000 + 480, 40);
        }
      }
      b.ClosePartition();
      for (const auto& f : b.frames) frames.push_back({f.wallClock, f.payload});
      const std::string chunk = dir + "/chunk" + std::to_string(p) + ".tzr";
      // The temporary stream is closed at the end of this statement, so the chunk is complete on
      // disk before AppendSource opens it.
      std::ofstream(chunk, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.Data().data()), static_cast<std::streamsize>(b.Data().size()));
      // The final true starts a new partition for each chunk; with false the chunk would extend
      // the one before.
      EXPECT_GT(appender->AppendSource(chunk, {}, nullptr, 0, true), 0);
    }
    // The order matters: first give up this reference, then drop the cached appender, so that
    // nothing keeps the file in use when a test calls the deletion.
    appender.reset();
    KWELFileAppenderCache::GetInstance().Remove(id);
  }

  // Both ends count as inside. With 2500 to 4000 a key frame at 3000 is inside and a delta frame
  // at 2033 is outside; `inside` picks which of the two groups is returned, in recording order.
  std::vector<Bytes> Payloads(int64_t from, int64_t to, bool inside) const {
    std::vector<Bytes> out;
    for (const auto& f : frames) {
      if ((f.wallClock >= from && f.wallClock <= to) == inside) out.push_back(f.payload);
    }
    return out;
  }

  std::string path;
  std::vector<recorded_t> frames;
};

std::vector<Bytes> ReadPayloads(const std::string& path) {
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, err);
  std::vector<Bytes> out;
  while (reader) {
    auto* f = reader->ReadFrame(err);
    // A null frame ends the loop both at the end of the file and on failure; only the check of err
    // after the loop tells them apart.
    if (f == nullptr) break;
    out.push_back(testing::PayloadOf(*f));
  }
  EXPECT_EQ(err, 0);
  return out;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// `base` selects the file system and `zero` is handed to the deletion, so each file system runs
// with and without overwriting of the deleted bytes.
struct fs_case_t {
  const char* name;
  const char* base;
  bool zero;
};

class DeleteAcrossPartitionsTest : public ::testing::TestWithParam<fs_case_t> {};

TEST_P(DeleteAcrossPartitionsTest, FramesInsideGoneOutsideKept) {
  BaseDir dir(GetParam().base);
  if (dir.Path().empty()) GTEST_SKIP() << GetParam().base << " not writable";
  Recording rec(dir.Path(), {{0, 1, 2, 3}, {5, 6, 7, 8}, {10, 11, 12, 13}});
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(rec.path));
  // Tail of the first partition (from its first video frame at or after the
  // start), the whole second, the head of the third up to its seek point at
  // or after the end.
  const int64_t from = kWall0 + 1500, to = kWall0 + 11500;
  // From 1500 the next video frame is the key frame at 2000, so the first partition keeps seconds
  // 0 and 1. Seconds 5 to 8 go entirely. The end 11500 moves on to the seek point at 12000, which
  // leaves 12 and 13 in the third: two partitions of two seek points.
  ASSERT_EQ(TZRFileDeleteContent(rec.path, from, to, GetParam().zero), 0);
  // Deletion works within the container and must neither shrink nor grow it.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(rec.path)), size);
  const auto walk = WalkTzrFile(rec.path);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 2u);
  ASSERT_EQ(walk.partitions[0].seekPoints.size(), 2u);
  ASSERT_EQ(walk.partitions[1].seekPoints.size(), 2u);
  EXPECT_EQ(walk.partitions[1].seekPoints[0].second, kWall0 + 12000);
  // The head of the end partition goes up to the seek point at 12 s, so the
  // group of 11 s goes as a whole.
  EXPECT_EQ(ReadPayloads(rec.path), rec.Payloads(from, kWall0 + 11999, false));
  // Deleted payloads stay in the skip records' bytes unless zeroed (payloads
  // that equal a kept one are not telling).
  const Bytes bytes = ReadAll(rec.path);
  // 11999 takes in the whole group of 11 s, whose last frame is at 11033, and stops short of the
  // key frame at 12000.
  const auto kept = rec.Payloads(from, kWall0 + 11999, false);
  for (const auto& gone : rec.Payloads(from, kWall0 + 11999, true)) {
    if (std::find(kept.begin(), kept.end(), gone) != kept.end()) continue;
    EXPECT_EQ(Contains(bytes, gone), !GetParam().zero);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DeleteAcrossPartitionsTest,
                         ::testing::Values(fs_case_t{"Ext4", "/tmp", false}, fs_case_t{"Ext4Zeroed", "/tmp", true},
                                           fs_case_t{"Tmpfs", "/dev/shm", false},
                                           fs_case_t{"TmpfsZeroed", "/dev/shm", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offsets in milliseconds from kWall0.
struct noop_case_t {
  const char* name;
  int64_t from, to;
};

class DeleteNothingTest : public ::testing::TestWithParam<noop_case_t> {};

TEST_P(DeleteNothingTest, FileUnchanged) {
  BaseDir dir("/tmp");
  // Media lies at 0 to 1033 and 5000 to 6033, so none of the three intervals touches a frame.
  // Finding nothing to delete counts as success.
  Recording rec(dir.Path(), {{0, 1}, {5, 6}});
  const Bytes before = ReadAll(rec.path);
  EXPECT_EQ(TZRFileDeleteContent(rec.path, kWall0 + GetParam().from, kWall0 + GetParam().to, false), 0);
  EXPECT_EQ(ReadAll(rec.path), before);
}

INSTANTIATE_TEST_SUITE_P(Intervals, DeleteNothingTest,
                         ::testing::Values(noop_case_t{"BeforeFirst", -5000, -1},
                                           noop_case_t{"AfterLast", 7000, 9000},
                                           noop_case_t{"InGap", 2000, 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeleteContentTest, EndInGapTakesMediaStampedAtThePartitionsEnd) {
  BaseDir dir("/tmp");
  // The first partition ends with a lone key frame at 3 s.
  Recording rec(dir.Path(), {{0, 1, 2, 3}, {6, 7}}, 3);
  // The end falls between the partitions, after the key frame at 3000 and before 6000. That key
  // frame is also the last moment of its partition, so a cut that stopped short of the partition's
  // end time would leave it behind. Seconds 0, 1 and 2 remain as three seek points.
  const int64_t from = kWall0 + 2500, to = kWall0 + 4000;
  ASSERT_EQ(TZRFileDeleteContent(rec.path, from, to, false), 0);
  const auto walk = WalkTzrFile(rec.path);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.partitions.size(), 2u);
  EXPECT_EQ(walk.partitions[0].seekPoints.size(), 3u);
  EXPECT_EQ(ReadPayloads(rec.path), rec.Payloads(from, to, false));
}

// Saved snapshots are written as metadata, clock sync, JPEG. Cutting one out
// must leave the next one whole: its metadata record sits right before the
// first kept seek point and carries the reference of that snapshot.
TEST(DeleteContentTest, CuttingOneSnapshotKeepsTheNextOnesMetadata) {
  // Collects the reference time of each metadata record the reader meets while frames are pulled.
  // A record without timestamps is noted as -1, which matches no snapshot and so fails the
  // comparison.
  struct meta_reader_t : ReaderKWEL::Observer {
    int32_t SignalSnapshotMeta(uint16_t, const kwel::media::dts_cts_t* timestamps, uint64_t) override {
      stamps.push_back(timestamps != nullptr ? timestamps->dts.value : -1);
      return 0;
    }
    std::vector<int64_t> stamps;
  };
  BaseDir dir("/tmp");
  const std::string path = dir.Path() + "/snap.tzr";
  ASSERT_EQ(TZRFileCreate(path, 1 << 20, 0666), 0);
  std::vector<testing::snapshot_t> snapshots(5);
  for (size_t i = 0; i < snapshots.size(); ++i) {
    snapshots[i].wallClock = kWall0 + static_cast<int64_t>(i) * 1000;
    // The fill byte differs per snapshot, and the first three bytes are then set to the way a JPEG
    // stream begins.
    snapshots[i].jpeg.assign(600, static_cast<uint8_t>(i));
    snapshots[i].jpeg[0] = 0xFF;
    snapshots[i].jpeg[1] = 0xD8;
    snapshots[i].jpeg[2] = 0xFF;
  }
  ASSERT_GE(testing::AppendSnapshots(path, dir.Path(), snapshots, 0, snapshots.size()), 0);

  // The snapshots are 1000 ms apart, so these 500 ms hold only the second one.
  ASSERT_EQ(TZRFileDeleteContent(path, snapshots[1].wallClock, snapshots[1].wallClock + 500, false), 0);
  meta_reader_t observer;
  int32_t result = 0;
  auto reader = ReaderKWEL::Create(&observer, path.c_str(), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr) << result;
  std::vector<int64_t> jpegs;
  while (const kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
    if (frame->tid == TZR_TID_JPEG) jpegs.push_back(frame->clockSync->ToWallClock(frame->timestamps, 1000));
  }
  const std::vector<int64_t> kept = {snapshots[0].wallClock, snapshots[2].wallClock, snapshots[3].wallClock,
                                     snapshots[4].wallClock};
  EXPECT_EQ(jpegs, kept);
  // The same list must come out of the metadata as out of the images. Had the cut taken the
  // metadata of snapshot 2 along, stamps would lack that entry while jpegs stayed complete.
  EXPECT_EQ(observer.stamps, kept);
}

TEST(DeleteContentTest, WholeFileBecomesSkipRecords) {
  BaseDir dir("/tmp");
  Recording rec(dir.Path(), {{0, 1}, {5, 6}});
  ASSERT_EQ(TZRFileDeleteContent(rec.path, kWall0 - 1000, kWall0 + 100000, true), 0);
  const auto walk = WalkTzrFile(rec.path);
  ASSERT_TRUE(walk.ok) << walk.error;
  EXPECT_TRUE(walk.partitions.empty());
  // With no partition left, free space begins at the very start of the file.
  EXPECT_EQ(walk.freeSpaceOffset, 0);
}

TEST(DeleteContentTest, RefusedWhileTheFileHasAnAppenderInUse) {
  BaseDir dir("/tmp");
  Recording rec(dir.Path(), {{0, 1}});
  kwel::abstraction::file_id_t id;
  ASSERT_EQ(id.Init(rec.path), 0);
  int32_t result = 0;
  // While this reference lives the file counts as in use, and the deletion has to refuse it.
  auto held = KWELFileAppender::Create(id, result);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(TZRFileDeleteContent(rec.path, kWall0, kWall0 + 500, false), errors::MEDIAFORMATS_ERR_FILE_LOCKED);
  held.reset();
  KWELFileAppenderCache::GetInstance().Remove(id);
}

}  // namespace
}  // namespace kwel::mediaformats
