#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/readerkwel.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats {
namespace {

using kwel::media::media_frame_t;
using testing::Bytes;
using testing::RecordingBuilder;
using testing::TempDir;
namespace err = kwel::errors;

constexpr int64_t kW0 = 1797292800000;

// Key frames at +0 s and +60 s in the first partition, +200 s and +260 s in
// the second (a gap between them); one non-key frame per second and audio.
void WriteGop(RecordingBuilder& b, int64_t second, int frames) {
  b.ClockSync(kW0 + second * 1000, second * 90000);
  b.Video(second * 90000, true, 500);
  for (int f = 1; f < frames; ++f) {
    b.Audio((second + f) * 48000, 30);
    b.Video((second + f) * 90000, false, 80);
  }
}

RecordingBuilder TwoPartitionsWithGap(bool twoFiles) {
  RecordingBuilder b;
  b.OpenPartition();
  WriteGop(b, 0, 60);
  WriteGop(b, 60, 60);
  b.ClosePartition();
  if (twoFiles) {
    b.NewFile();
  }
  b.OpenPartition();
  WriteGop(b, 200, 60);
  WriteGop(b, 260, 10);
  b.ClosePartition();
  return b;
}

std::vector<std::string> WriteFiles(const TempDir& dir, RecordingBuilder& b) {
  std::vector<Bytes> files = b.Files();
  std::vector<std::string> paths;
  if (files.size() == 1) {
    testing::CloseOpenPartitions(files[0], true);
  } else {
    for (size_t i = 0; i < files.size(); ++i) testing::CloseOpenPartitions(files[i], i + 1 == files.size());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    paths.push_back(dir.WriteFile("seek" + std::to_string(i) + ".tzr", files[i]));
  }
  return paths;
}

struct seek_case_t {
  const char* name;
  int64_t target;  // ms after kW0
  int64_t before;  // expected key frame per snap mode, ms after kW0
  int64_t after;
  int64_t closest;
};

const std::vector<seek_case_t> kSeekCases = {
    {"before the first frame", -5000, 0, 0, 0},
    {"on a key frame", 60000, 60000, 60000, 60000},
    {"just after a key frame", 1, 0, 60000, 0},
    {"29999 ms after the key before", 29999, 0, 60000, 0},
    {"30000 ms after the key before", 30000, 0, 60000, 60000},
    {"in the gap between partitions", 100000, 60000, 200000, 200000},
    {"in the gap, near the earlier key", 80000, 60000, 200000, 60000},
    {"in the second partition", 220000, 200000, 260000, 200000},
    {"30 s into the second partition", 230000, 200000, 260000, 260000},
    {"after the last frame", 999999, 260000, 260000, 260000},
};

class WallClockSeek : public ::testing::TestWithParam<bool> {};

TEST_P(WallClockSeek, SnapModesAroundKeyFrames) {
  RecordingBuilder b = TwoPartitionsWithGap(GetParam());
  TempDir dir;
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(nullptr, WriteFiles(dir, b), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr) << std::hex << result;
  for (const auto& c : kSeekCases) {
    SCOPED_TRACE(c.name);
    const int64_t expected[3] = {c.before, c.after, c.closest};
    for (uint32_t mode = SNAP_MODE_BEFORE; mode <= SNAP_MODE_CLOSEST; ++mode) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode);
      const auto [wallClock, code] = reader->SeekToWallClock(kW0 + c.target, mode);
      ASSERT_EQ(code, 0) << std::hex << code;
      EXPECT_EQ(wallClock, kW0 + expected[mode]);
      // Reading goes on at the chosen key frame, with its clock sync in force.
      media_frame_t* frame = reader->ReadFrame(result);
      ASSERT_NE(frame, nullptr);
      EXPECT_TRUE(frame->keyFrame);
      EXPECT_EQ(frame->tid, TZR_TID_H264);
      EXPECT_EQ(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000), kW0 + expected[mode]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OneFileAndTwoFiles, WallClockSeek, ::testing::Bool());

TEST(WallClockSeek, UnpartitionedDataIsSearchedFromTheStart) {
  RecordingBuilder b;
  WriteGop(b, 0, 5);
  WriteGop(b, 60, 5);
  TempDir dir;
  const std::string path = dir.WriteFile("bare.tzr", b.Data());
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->SeekToWallClock(kW0 + 61000, SNAP_MODE_BEFORE), (std::pair<int64_t, int32_t>{kW0 + 60000, 0}));
  EXPECT_EQ(reader->SeekToWallClock(kW0 + 1000, SNAP_MODE_AFTER), (std::pair<int64_t, int32_t>{kW0 + 60000, 0}));
}

TEST(WallClockSeek, RefusedTargets) {
  RecordingBuilder b = TwoPartitionsWithGap(false);
  TempDir dir;
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(nullptr, WriteFiles(dir, b), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->SeekToWallClock(-1, SNAP_MODE_BEFORE).second, err::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(reader->SeekToWallClockFromOffset(0, -1, SNAP_MODE_BEFORE).second,
            err::MEDIAFORMATS_ERR_INVALID_PARAMETERS);

  // Partitions without seek points: nothing to start from.
  RecordingBuilder unindexed;
  unindexed.OpenPartition();
  unindexed.Video(0, true, 100);  // no clock sync: no seek point
  unindexed.ClosePartition();
  const std::string path = dir.WriteFile("unindexed.tzr", unindexed.Data());
  auto plain = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, result);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->SeekToWallClock(kW0, SNAP_MODE_BEFORE).second, err::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(plain->SeekToWallClockFromOffset(0, kW0, SNAP_MODE_BEFORE).second,
            err::MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND);
}

TEST(WallClockSeek, OtherSnapModePositionsWithoutChoosing) {
  RecordingBuilder b = TwoPartitionsWithGap(false);
  TempDir dir;
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(nullptr, WriteFiles(dir, b), 1, 0, -1, result);
  const auto [wallClock, code] = reader->SeekToWallClock(kW0 + 30000, 7);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(wallClock, -1);
}

// An image stored inside a GOP with a clock sync of its own, as a snapshot
// is, has a seek point: the general seek may start there, the video seek
// starts only at video key frames. The first key frame follows an audio
// frame, so its seek point is its own record, read with the clock sync
// before the audio.
TEST(WallClockSeek, VideoSeekStartsOnlyAtVideoKeyFrames) {
  RecordingBuilder b;
  b.OpenPartition();
  b.ClockSync(kW0, 0);
  b.Audio(0, 30);
  b.Video(0, true, 500);
  for (int second = 1; second < 60; ++second) {
    if (second == 10) {
      b.ClockSync(kW0 + 10000, 10 * 90000);
      b.Image(10 * 90000, 300);
    }
    b.Audio(second * 48000, 30);
    b.Video(second * 90000, false, 80);
  }
  WriteGop(b, 60, 10);
  b.ClosePartition();
  TempDir dir;
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(nullptr, WriteFiles(dir, b), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr) << std::hex << result;

  EXPECT_EQ(reader->SeekToWallClock(kW0 + 11000, SNAP_MODE_BEFORE), (std::pair<int64_t, int32_t>{kW0 + 10000, 0}));
  media_frame_t* frame = reader->ReadFrame(result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->tid, TZR_TID_JPEG);
  // The image's clock sync, in force now, is no place to start reading for
  // the key frame before it.
  EXPECT_EQ(reader->SeekToWallClock(kW0 + 5000, SNAP_MODE_BEFORE), (std::pair<int64_t, int32_t>{kW0, 0}));
  frame = reader->ReadFrame(result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->tid, TZR_TID_H264);
  ASSERT_NE(reader->SeekToWallClock(kW0 + 11000, SNAP_MODE_BEFORE).second, -1);
  ASSERT_NE(reader->ReadFrame(result), nullptr);

  const int64_t expected[3] = {0, 60000, 0};  // BEFORE, AFTER, CLOSEST
  for (uint32_t mode = SNAP_MODE_BEFORE; mode <= SNAP_MODE_CLOSEST; ++mode) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    EXPECT_EQ(reader->SeekToVideoWallClock(kW0 + 11000, mode),
              (std::pair<int64_t, int32_t>{kW0 + expected[mode], 0}));
    frame = reader->ReadFrame(result);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->tid, TZR_TID_H264);
    EXPECT_TRUE(frame->keyFrame);
    EXPECT_EQ(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000), kW0 + expected[mode]);
  }
}

TEST(SeekToWc, ExactHitAndMiss) {
  RecordingBuilder b = TwoPartitionsWithGap(false);
  TempDir dir;
  int32_t result = -1;
  auto reader = ReaderKWEL::Create(nullptr, WriteFiles(dir, b), 1, 0, -1, result);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->SeekToWc(kW0), err::MEDIAFORMATS_ERR_SEEK_FAILED);  // no partition read yet
  ASSERT_NE(reader->ReadPartition(0, result), nullptr);
  ASSERT_NE(reader->ReadPartition(0, result), nullptr);  // the current partition: the second
  EXPECT_EQ(reader->SeekToWc(kW0 + 260000), 0);
  media_frame_t* frame = reader->ReadFrame(result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000), kW0 + 260000);
  EXPECT_EQ(reader->SeekToWc(kW0 + 260001), err::MEDIAFORMATS_ERR_SEEK_FAILED);
  EXPECT_EQ(reader->SeekToWc(kW0 + 60000), err::MEDIAFORMATS_ERR_SEEK_FAILED);  // in the other partition
  EXPECT_EQ(static_cast<uint32_t>(err::MEDIAFORMATS_ERR_SEEK_FAILED), 0x800C0004u);
}

}  // namespace
}  // namespace kwel::mediaformats
