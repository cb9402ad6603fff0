// byte_buffer_t: growth and compaction rules, big-endian puts, pops with
// marks, copies of the whole capacity.
#include "kwel_abstraction/buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kwel::abstraction {
namespace {

// A buffer with the given capacity, write offset and read offset, built
// through the public operations (bytes 0, 1, 2, ...).
byte_buffer_t MakeBuffer(uint64_t capacity, uint64_t written, uint64_t consumed) {
  // written must not exceed capacity and consumed must not exceed written. Reserving on the empty
  // buffer first fixes the capacity, so the append fits without growth.
  byte_buffer_t b;
  b.Reserve(capacity);
  std::vector<uint8_t> bytes(written);
  for (uint64_t i = 0; i < written; ++i) {
    // Values wrap at 256, so a byte equals its offset only modulo 256.
    bytes[i] = static_cast<uint8_t>(i);
  }
  b.Append(bytes.data(), bytes.size());
  b.pop(consumed);
  return b;
}

// One row: the buffer's starting state, the size passed to Reserve, and the capacity and offsets
// expected afterwards.
struct reserve_case_t {
  const char* what;
  uint64_t capacity, written, consumed, reserve;
  uint64_t newCapacity, newWrite, newRead;
};

class ReserveTest : public ::testing::TestWithParam<reserve_case_t> {};

TEST_P(ReserveTest, CompactsOrGrows) {
  const auto& c = GetParam();
  byte_buffer_t b = MakeBuffer(c.capacity, c.written, c.consumed);
  // Stops the case early if the setup did not produce the intended capacity, since the later
  // expectations would mean nothing.
  ASSERT_EQ(b.capacity(), c.capacity);
  // MakeBuffer stores each offset as its value, so the first unread byte equals the consumed
  // count, cut to 8 bits.
  const uint8_t first = static_cast<uint8_t>(c.consumed);
  b.Reserve(c.reserve);
  EXPECT_EQ(b.capacity(), c.newCapacity);
  EXPECT_EQ(b.writeOffset(), c.newWrite);
  EXPECT_EQ(b.readOffset(), c.newRead);
  if (b.available() != 0) {
    EXPECT_EQ(*b.ReadPointer(), first);  // the unread bytes moved along
  }
}

// Compaction is enough when unread plus requested bytes fit: 40 + 50 = 90 stays at 100, but 60 +
// 50 = 110 grows by half to 150. A need beyond that is taken as it is, as in 100 + 200 = 300. For
// 4096 bytes plus 1, half again would be 6144, and the expected capacity is 8192. An empty buffer
// at offset 30 has room for 70 more, while 80 fits only after rewinding to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReserveTest,
    ::testing::Values(
        reserve_case_t{"EmptyGetsExactly", 0, 0, 0, 10, 10, 0, 0},
        reserve_case_t{"RoomLeftChangesNothing", 100, 40, 0, 60, 100, 40, 0},
        reserve_case_t{"FullOf4096GrowsAndRounds", 4096, 4096, 0, 1, 8192, 4096, 0},
        reserve_case_t{"SmallUnreadCompacts", 100, 100, 60, 50, 100, 40, 0},
        reserve_case_t{"LargeUnreadGrowsByHalf", 100, 100, 40, 50, 150, 60, 0},
        reserve_case_t{"BigRequestTakesNeed", 100, 100, 0, 200, 300, 100, 0},
        reserve_case_t{"EmptyAtOffsetKeepsOffsets", 100, 30, 30, 70, 100, 30, 30},
        reserve_case_t{"EmptyAtOffsetRewinds", 100, 30, 30, 80, 100, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ByteBufferTest, PutsAreBigEndian) {
  byte_buffer_t b;
  b.PutUI16(0x1234);
  b.PutUI32(1);
  b.PutUI8(0xAB);
  const std::vector<uint8_t> bytes(b.ReadPointer(), b.ReadPointer() + b.available());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0xAB}));
}

TEST(ByteBufferTest, ReadPointerIsNullOnceAllIsPopped) {
  byte_buffer_t b = MakeBuffer(16, 8, 0);
  // Popping nothing must leave the unread data reachable.
  b.pop(0);
  EXPECT_NE(b.ReadPointer(), nullptr);
  b.pop(8);
  EXPECT_EQ(b.ReadPointer(), nullptr);
  EXPECT_EQ(b.capacity(), 16u);
}

TEST(ByteBufferTest, PopDropsPassedMarksAndShiftsTheRest) {
  byte_buffer_t b = MakeBuffer(32, 20, 0);
  b.marks = {2, 5, 9, 15};
  // Marks count from the read position. Popping 5 drops 2 and shifts 5, 9 and 15 to 0, 4 and 10,
  // so a mark exactly at the new position survives. Popping 11 then passes them all.
  b.pop(5);
  EXPECT_EQ(b.marks, (std::vector<uint64_t>{0, 4, 10}));
  b.pop(11);
  EXPECT_TRUE(b.marks.empty());
}

TEST(ByteBufferTest, CopyTakesWholeCapacityAndOffsets) {
  byte_buffer_t b = MakeBuffer(8192, 20, 10);
  b.marks = {3};
  byte_buffer_t copy(b);
  EXPECT_EQ(copy.capacity(), 8192u);
  EXPECT_EQ(copy.readOffset(), 10u);
  EXPECT_EQ(copy.writeOffset(), 20u);
  EXPECT_EQ(copy.marks, b.marks);
  // Different pointers show that the copy has its own storage. The value 10 is the byte at read
  // offset 10, so the contents came along too.
  EXPECT_NE(copy.ReadPointer(), b.ReadPointer());
  EXPECT_EQ(*copy.ReadPointer(), 10);
}

TEST(ByteBufferDeathTest, PopBeyondAvailableEndsTheProcess) {
  // The statement runs in a child process, which must exit with code 1 and print the message to
  // stderr. An empty buffer has nothing available, so popping a single byte is enough.
  EXPECT_EXIT(
      {
        byte_buffer_t b;
        b.pop(1);
      },
      ::testing::ExitedWithCode(1), "Invalid pop size.");
}

}  // namespace
}  // namespace kwel::abstraction
