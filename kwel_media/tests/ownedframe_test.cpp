// owned_frame_t keeps its own copy of a frame's payload and re-points it on
// every copy, assignment and swap.
#include "kwel_media/ownedframe.h"

#include <gtest/gtest.h>

#include <vector>

#include "kwel_abstraction/datasource.h"

namespace kwel::media {
namespace {

using kwel::abstraction::DataSource;

// Sets the decode time alone, in ticks of a 90 kHz clock; the tests use it as a tag that tells
// which frame a record came from.
dts_cts_t Ts(int64_t dts) {
  dts_cts_t ts;
  ts.dts.value = dts;
  ts.dts.clockRate = 90000;
  return ts;
}

TEST(OwnedFrameTest, CopiesPayloadFromMemoryOrDataSource) {
  const std::vector<uint8_t> bytes = {9, 9, 1, 2, 3, 4};
  media_frame_t inMemory;
  inMemory.tid = 7;
  inMemory.keyFrame = true;
  inMemory.data = bytes.data();
  // The payload starts offset bytes behind data: 2 skips the two nines, and 2 + 4 ends at the
  // vector's sixth and last byte.
  inMemory.offset = 2;
  inMemory.size = 4;
  owned_frame_t a(inMemory, Ts(100));
  ASSERT_EQ(a.PayloadSize(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(a.Payload(), a.Payload() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Equal bytes would also pass if the record merely pointed into the vector, so the address is
  // compared too.
  EXPECT_NE(a.Payload(), bytes.data() + 2);
  EXPECT_EQ(a.frame.tid, 7);
  EXPECT_EQ(a.Timestamps()->dts.value, 100);

  int32_t error = 0;
  DataSource* source = DataSource::GetInstance(bytes.data(), bytes.size(), error);
  media_frame_t behindSource = inMemory;
  behindSource.data = nullptr;
  behindSource.source = source;
  owned_frame_t b(behindSource, Ts(200));
  ASSERT_EQ(b.PayloadSize(), 4u);
  EXPECT_EQ(b.Payload()[0], 1);
  // The record now holds bytes that begin at the payload itself, so neither the source nor the
  // offset of 2 may survive.
  EXPECT_EQ(b.frame.source, nullptr);
  EXPECT_EQ(b.frame.offset, 0u);

  behindSource.offset = 100;  // cannot be positioned there
  owned_frame_t c(behindSource, Ts(300));
  EXPECT_EQ(c.Payload(), nullptr);
  EXPECT_EQ(c.PayloadSize(), 0u);
  DataSource::Release(source);
}

TEST(OwnedFrameTest, CopiesAndSwapsRepointPayloads) {
  const std::vector<uint8_t> one = {1, 1, 1};
  const std::vector<uint8_t> two = {2, 2, 2, 2, 2};
  media_frame_t f;
  f.data = one.data();
  f.size = one.size();
  owned_frame_t a(f, Ts(1));
  f.data = two.data();
  f.size = two.size();
  owned_frame_t b(f, Ts(2));

  owned_frame_t copy(a);
  EXPECT_NE(copy.Payload(), a.Payload());
  EXPECT_EQ(copy.PayloadSize(), 3u);

  copy = b;  // replaces, does not append
  // The copy held three bytes and b has five; appending would give eight.
  ASSERT_EQ(copy.PayloadSize(), 5u);
  EXPECT_EQ(copy.Payload()[4], 2);
  EXPECT_EQ(copy.Timestamps()->dts.value, 2);
  EXPECT_NE(copy.Payload(), b.Payload());

  a.swap(b);
  EXPECT_EQ(a.PayloadSize(), 5u);
  EXPECT_EQ(a.Payload()[0], 2);
  EXPECT_EQ(b.Payload()[0], 1);

  std::vector<owned_frame_t> list;
  for (int i = 0; i < 20; ++i) {  // growth copies every record
    list.push_back(a);
  }
  // Growth destroys the records it copied from, so a payload pointer still aimed at an old
  // record's buffer would differ from the new record's own.
  for (const auto& frame : list) {
    EXPECT_EQ(frame.Payload(), frame.payload.ReadPointer());
  }
}

}  // namespace
}  // namespace kwel::media
