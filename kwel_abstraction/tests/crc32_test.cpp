/*
 * Checks crc32Update against known CRC-32 results, for whole buffers, for data fed in pieces and
 * for calls from several threads at once. The first argument is the CRC so far, with 0 as the
 * start, so each result can be passed back in to continue.
 */
#include "kwel_abstraction/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kwel::abstraction::crc32Update;

TEST(Crc32Test, CheckValueAndContinuation) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32Update(0, digits.data(), digits.size()), 0xCBF43926u);
  // "1234" followed by "56789" must give the same value as all nine digits in one call.
  const uint32_t first = crc32Update(0, digits.data(), 4);
  EXPECT_EQ(crc32Update(first, digits.data() + 4, 5), 0xCBF43926u);
  EXPECT_EQ(crc32Update(digits), 0xCBF43926u);
  // Length 0 (or no bytes) leaves the previous value as it is.
  EXPECT_EQ(crc32Update(first, digits.data(), 0), first);
  // A null pointer returns the previous value even with a non-zero length.
  EXPECT_EQ(crc32Update(0x12345678u, nullptr, 5), 0x12345678u);
  EXPECT_EQ(crc32Update(std::string()), 0u);
}

TEST(Crc32Test, KnownValuesAcrossEveryByte) {
  // Published values of the IEEE CRC-32.
  EXPECT_EQ(crc32Update(std::string("a")), 0xE8B7BE43u);
  EXPECT_EQ(crc32Update(std::string("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(crc32Update(0, zeros.data(), zeros.size()), 0x190A55ADu);
  std::vector<uint8_t> ones(32, 0xFF);
  EXPECT_EQ(crc32Update(0, ones.data(), ones.size()), 0xFF6CAB0Bu);
}

TEST(Crc32Test, FirstCallsFromManyThreadsAgree) {
  std::vector<uint32_t> results(8, 0);
  std::vector<std::thread> threads;
  const std::string text(1000, 'x');
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own element of a vector sized beforehand, and text is only read,
    // so no lock is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = crc32Update(text); });
  }
  // All threads must be joined before the results are read.
  for (auto& t : threads) t.join();
  for (uint32_t r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0], crc32Update(0, text.data(), text.size()));
}

}  // namespace
