// The export's output thread: pieces reach the descriptor in the order they
// were submitted, and after a failed write nothing more is written until
// Finish has reported it; the same when Finish writes the rounds itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "outputwriter.h"

namespace kwel::tzrexport {
namespace {

std::vector<uint8_t> Counting(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Everything the non-blocking read end holds now.
std::vector<uint8_t> Drain(int fd) {
  std::vector<uint8_t> all;
  uint8_t buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    all.insert(all.end(), buffer, buffer + n);
  }
  return all;
}

// The parameter: whether the writer may use its thread.
class OutputWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    capacity_ = static_cast<size_t>(::fcntl(fds_[1], F_GETPIPE_SZ));
    ASSERT_GT(capacity_, 0u);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  int fds_[2] = {-1, -1};
  size_t capacity_ = 0;
};

TEST_P(OutputWriterTest, PiecesReachTheFileInSubmitOrder) {
  const auto a = Counting(1000, 0);
  const auto b = Counting(300, 7);
  const auto c = Counting(2500, 99);
  OutputWriter writer(fds_[1], GetParam());
  EXPECT_EQ(writer.Finish().written, 0u) << "nothing submitted";

  const iovec first[] = {{const_cast<uint8_t*>(a.data()), a.size()}, {const_cast<uint8_t*>(b.data()), 100}};
  writer.Submit(first, 2);
  const iovec second[] = {{const_cast<uint8_t*>(b.data()) + 100, 200}, {const_cast<uint8_t*>(c.data()), c.size()}};
  writer.Submit(second, 2);
  const OutputWriter::result_t r = writer.Finish();
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.written, a.size() + b.size() + c.size());

  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(Drain(fds_[0]), expected);

  // The next round starts from nothing.
  const iovec third[] = {{const_cast<uint8_t*>(a.data()), 10}};
  writer.Submit(third, 1);
  EXPECT_EQ(writer.Finish().written, 10u);
  EXPECT_EQ(Drain(fds_[0]), std::vector<uint8_t>(a.begin(), a.begin() + 10));
}

// A full pipe takes part of a write and then refuses: what was taken is
// counted, later pieces of the same round are not written at all, and the
// round after the report writes again.
TEST_P(OutputWriterTest, AFailedWriteStopsTheRoundWhereItFailed) {
  const auto big = Counting(capacity_ + 5000, 3);
  const auto later = Counting(100, 200);
  OutputWriter writer(fds_[1], GetParam());
  const iovec first[] = {{const_cast<uint8_t*>(big.data()), big.size()}};
  writer.Submit(first, 1);
  const iovec second[] = {{const_cast<uint8_t*>(later.data()), later.size()}};
  writer.Submit(second, 1);
  const OutputWriter::result_t r = writer.Finish();
  EXPECT_EQ(r.error, EAGAIN);
  EXPECT_EQ(r.written, capacity_);
  EXPECT_EQ(Drain(fds_[0]), std::vector<uint8_t>(big.begin(), big.begin() + static_cast<long>(capacity_)));

  const iovec retry[] = {{const_cast<uint8_t*>(big.data()) + capacity_, big.size() - capacity_},
                         {const_cast<uint8_t*>(later.data()), later.size()}};
  writer.Submit(retry, 2);
  const OutputWriter::result_t again = writer.Finish();
  EXPECT_EQ(again.error, 0);
  EXPECT_EQ(again.written, big.size() - capacity_ + later.size());
  std::vector<uint8_t> expected(big.begin() + static_cast<long>(capacity_), big.end());
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(Drain(fds_[0]), expected);
}

// A reader slower than the writer: waits outlast the spin, so later rounds
// may be written by Finish itself; every round still arrives whole and in
// order.
TEST_P(OutputWriterTest, RoundsArriveInOrderWhateverWritesThem) {
  const int flags = ::fcntl(fds_[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, flags & ~O_NONBLOCK), 0);
  constexpr size_t kRounds = 12;
  constexpr size_t kRound = 3 * 65536 + 123;
  std::vector<uint8_t> received;
  std::thread reader([&] {
    const int read_flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, read_flags & ~O_NONBLOCK);
    uint8_t buffer[16384];
    while (received.size() < kRounds * kRound) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      const ssize_t n = ::read(fds_[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  std::vector<uint8_t> expected;
  {
    OutputWriter writer(fds_[1], GetParam());
    for (size_t round = 0; round < kRounds; ++round) {
      const auto bytes = Counting(kRound, static_cast<uint8_t>(round));
      // In three submits, as the exporter hands over an output block.
      for (size_t at = 0; at < kRound; at += 65536) {
        const iovec piece{const_cast<uint8_t*>(bytes.data()) + at, std::min<size_t>(65536, kRound - at)};
        writer.Submit(&piece, 1);
      }
      const OutputWriter::result_t r = writer.Finish();
      EXPECT_EQ(r.error, 0);
      EXPECT_EQ(r.written, kRound);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
  }
  reader.join();
  EXPECT_EQ(received, expected);
}

INSTANTIATE_TEST_SUITE_P(ThreadOrNot, OutputWriterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Thread") : std::string("Finish"); });

}  // namespace
}  // namespace kwel::tzrexport
