/*
 * Tests the removal of ADTS headers from AAC frames and the helpers that append bytes to a data
 * source. The header tests build frames with a chosen second byte and a length field that may
 * disagree with the real size, then check the returned pointer, the size, the error code and the
 * recorded error details. The append tests use a sink that takes only a few bytes per call, to
 * show that the helpers go on after a partial write and give up when nothing is taken.
 */
#include "kwel_mediaformats/adts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/appendbuffer.h"

namespace kwel::mediaformats {
namespace {

using Bytes = std::vector<uint8_t>;

// An ADTS header for a frame of `length` bytes; protectionAbsent 1: no CRC.
Bytes AdtsFrame(uint8_t second, uint32_t length, size_t actualSize) {
  // actualSize must be at least 7, as seven header bytes are set. The 13-bit length is spread over
  // bytes 3 to 5 as 2, 8 and 3 bits: 300 gives 0x80, 0x25 and 0x9F, that is 37 * 8 + 4.
  Bytes b(actualSize, 0xAB);
  b[0] = 0xFF;
  b[1] = second;
  b[2] = 0x50;
  b[3] = static_cast<uint8_t>(0x80 | ((length >> 11) & 0x03));
  b[4] = static_cast<uint8_t>(length >> 3);
  b[5] = static_cast<uint8_t>(((length & 0x07) << 5) | 0x1F);
  b[6] = 0xFC;
  return b;
}

struct strip_case_t {
  const char* name;
  Bytes frame;
  size_t removed;  // header bytes taken off; frame.size() + 1: refused
};

class StripAdtsTest : public ::testing::TestWithParam<strip_case_t> {};

TEST_P(StripAdtsTest, RemovesTheHeaderOrRefusesIt) {
  const strip_case_t& c = GetParam();
  uint64_t size = c.frame.size();
  // Starts nonzero, so success has to set it to 0 explicitly.
  int32_t error = 1;
  const uint8_t* raw = StripAdtsHeader(c.frame.data(), &size, &error);
  if (c.removed > c.frame.size()) {
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(error, kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
    // A refusal must leave the caller's size as it was.
    EXPECT_EQ(size, c.frame.size());
    return;
  }
  EXPECT_EQ(error, 0);
  EXPECT_EQ(raw, c.frame.data() + c.removed);
  EXPECT_EQ(size, c.frame.size() - c.removed);
}

// A value of 0 means the data passes through whole, as for raw AAC or input too short for a
// header. The refused cases use the frame size plus one: 21 for 20 bytes, 9 for 8. In
// CrcBeyondTheFrame the stated length of 7 fits into 8 bytes, but a header with CRC needs 9.
INSTANTIATE_TEST_SUITE_P(
    Frames, StripAdtsTest,
    ::testing::Values(strip_case_t{"WithoutCrc", AdtsFrame(0xF1, 20, 20), 7},
                      strip_case_t{"WithCrc", AdtsFrame(0xF0, 20, 20), 9},
                      strip_case_t{"SeveralFramesNotSplit", AdtsFrame(0xF1, 20, 40), 7},
                      strip_case_t{"ShorterThanAHeader", Bytes{0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F}, 0},
                      strip_case_t{"RawAac", Bytes{0x21, 0x10, 0x05, 0x00, 0xA0, 0x19, 0x33, 0x40}, 0},
                      strip_case_t{"Mpeg2", AdtsFrame(0xF9, 20, 20), 21},
                      strip_case_t{"Layer1", AdtsFrame(0xF3, 20, 20), 21},
                      strip_case_t{"NoSyncNibble", AdtsFrame(0xE1, 20, 20), 21},
                      strip_case_t{"LengthBeyondTheFrame", AdtsFrame(0xF1, 21, 20), 21},
                      strip_case_t{"CrcBeyondTheFrame", AdtsFrame(0xF0, 7, 8), 9}),
    [](const ::testing::TestParamInfo<strip_case_t>& info) { return std::string(info.param.name); });

TEST(StripAdtsInfoTest, RefusalCarriesTheFrameDescription) {
  const Bytes mpeg2 = AdtsFrame(0xF9, 20, 20);
  uint64_t size = mpeg2.size();
  int32_t error = 0;
  ASSERT_EQ(StripAdtsHeader(mpeg2.data(), &size, &error), nullptr);
  auto info = kwel::errors::GetErrorContext()->extra_info;
  EXPECT_EQ(info["size"], "20");
  // The length is reported only when it is the reason for the refusal, as with the 300 bytes
  // claimed below.
  EXPECT_EQ(info.count("adtsSize"), 0u);
  EXPECT_FALSE(info["pData"].empty());
  EXPECT_EQ(info["first10BytesOfData"], "fff95080029ffcababab");

  const Bytes longer = AdtsFrame(0xF1, 300, 12);
  // The size is both input and output, so it is set anew for the second frame.
  size = longer.size();
  ASSERT_EQ(StripAdtsHeader(longer.data(), &size, &error), nullptr);
  info = kwel::errors::GetErrorContext()->extra_info;
  EXPECT_EQ(info["size"], "12");
  EXPECT_EQ(info["adtsSize"], "300");
  EXPECT_EQ(info["first10BytesOfData"].size(), 20u);
}

// A destination that takes at most `step` bytes per PutBuffer call.
class TrickleSink : public kwel::abstraction::DataSource {
 public:
  explicit TrickleSink(uint64_t step) : step_(step) {}
  // Returns how many bytes it took, which may be fewer than offered; a step of 0 takes none and
  // returns 0. The overrides below are minimal stubs.
  int64_t PutBuffer(const void* source, uint64_t length) override {
    ++calls;
    const uint64_t n = std::min(length, step_);
    const auto* p = static_cast<const uint8_t*>(source);
    bytes.insert(bytes.end(), p, p + n);
    return static_cast<int64_t>(n);
  }
  int64_t CurrentFileStart() override { return 0; }
  int64_t Cursor() override { return 0; }
  int64_t Seek(int64_t) override { return 0; }
  int64_t GetSize() override { return static_cast<int64_t>(bytes.size()); }
  void Clear() override {}
  int64_t Compact() override { return 0; }
  int64_t ReadBuffer(void*, uint64_t) override { return -1; }
  const uint8_t* PeekBuffer(void*, int64_t, uint64_t, int32_t&) override { return nullptr; }
  int64_t PutDataSource(DataSource*, int64_t) override { return -1; }
  uint8_t ReadUI8() override { return 0; }
  uint16_t ReadUI16() override { return 0; }
  uint32_t ReadUI32() override { return 0; }
  uint64_t ReadUI64() override { return 0; }

  Bytes bytes;
  int calls = 0;

 private:
  uint64_t step_;
};

TEST(AppendBufferTest, LoopsUntilEveryByteIsIn) {
  TrickleSink out(3);
  const Bytes bytes{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(AppendBufferBlocking(&out, bytes.data(), bytes.size()), 0);
  // Seven bytes at three per call go in as 3, 3 and 1.
  EXPECT_EQ(out.calls, 3);
  EXPECT_EQ(AppendUInt32(&out, 0x11223344), 0);
  EXPECT_EQ(AppendUInt16(&out, 0xA1B2), 0);
  // A null source or a zero length succeeds and adds nothing, which the comparison of all bytes
  // below confirms.
  EXPECT_EQ(AppendBufferBlocking(&out, nullptr, 5), 0);
  EXPECT_EQ(AppendBufferBlocking(&out, bytes.data(), 0), 0);
  EXPECT_EQ(out.bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 0x11, 0x22, 0x33, 0x44, 0xA1, 0xB2}));
}

TEST(AppendBufferTest, DestinationThatStopsTakingFails) {
  TrickleSink out(0);
  const Bytes bytes{1, 2, 3};
  EXPECT_EQ(AppendBufferBlocking(&out, bytes.data(), bytes.size()), kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  // One call without progress is enough to fail, so the loop cannot spin forever on a full
  // destination.
  EXPECT_EQ(out.calls, 1);
}

}  // namespace
}  // namespace kwel::mediaformats
