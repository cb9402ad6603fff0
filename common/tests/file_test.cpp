/*
 * Exercises File on real files in a temporary directory: open modes, typed values in both byte
 * orders, seeking and reading to the end. A failing call is checked twice, by its false return and
 * by the exact line it logs, which LoggerCapture collects. Most checks depend on the cursor left
 * by the calls before them, so the order of the statements matters. One File object may be
 * initialized again and again, and what one mode wrote is checked through the next.
 */
#include "common/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/tempdir.h"

namespace {

using kwel::testsupport::LoggerCapture;
using kwel::testsupport::ReadWholeFile;
using kwel::testsupport::TempDir;

TEST(FileTest, OpenModes) {
  TempDir dir;
  LoggerCapture log;
  const std::string path = dir.File("f.bin");
  File file;
  // Read and read-write need an existing file.
  EXPECT_FALSE(file.Initialize(path, File::FILE_OPEN_MODE_READ));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].message, "Unable to open file " + path + " with mode `rb`. Error was: (2) No such file or directory");
  EXPECT_FALSE(file.Initialize(path, File::FILE_OPEN_MODE_WRITE));
  log.Clear();
  // A value that is no mode at all has its own message, distinct from a failed open.
  EXPECT_FALSE(file.Initialize(path, 7));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Invalid open mode"});

  // Truncate mode creates the file, which the two modes tried above would not do.
  ASSERT_TRUE(file.Initialize(path, File::FILE_OPEN_MODE_TRUNCATE));
  ASSERT_TRUE(file.WriteString("hello"));
  EXPECT_EQ(file.Size(), 5u);
  file.Close();
  EXPECT_FALSE(file.IsOpen());

  ASSERT_TRUE(file.Initialize(path, File::FILE_OPEN_MODE_APPEND));
  EXPECT_EQ(file.Size(), 5u);
  // Append mode reports cursor 0 after opening, yet the write below lands at the end: 5 bytes
  // become 11.
  EXPECT_EQ(file.Cursor(), 0u);
  ASSERT_TRUE(file.WriteString(" world"));
  EXPECT_EQ(file.Size(), 11u);
  file.Close();

  // This mode keeps the content and starts at 0, so the single byte replaces the "h" of "hello".
  ASSERT_TRUE(file.Initialize(path, File::FILE_OPEN_MODE_WRITE));
  EXPECT_EQ(file.Cursor(), 0u);
  ASSERT_TRUE(file.WriteString("J"));
  file.Close();

  ASSERT_TRUE(file.Initialize(path, File::FILE_OPEN_MODE_READ));
  std::string all;
  ASSERT_TRUE(file.ReadAll(all));
  EXPECT_EQ(all, "Jello world");
  // A read-only stream refuses writes.
  log.Clear();
  EXPECT_FALSE(file.WriteString("x"));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Unable to write 1 bytes to file"});

  // Truncate mode empties an existing file.
  ASSERT_TRUE(file.Initialize(path, File::FILE_OPEN_MODE_TRUNCATE));
  EXPECT_EQ(file.Size(), 0u);

  File quiet;
  // Has to come before Initialize, as it is the failing open that would log.
  quiet.SuppressLogErrorsOnInit();
  log.Clear();
  EXPECT_FALSE(quiet.Initialize(dir.File("missing"), File::FILE_OPEN_MODE_READ));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(FileTest, TypedValuesRoundTripInBothOrders) {
  TempDir dir;
  const std::string path = dir.File("typed.bin");
  File file;
  ASSERT_TRUE(file.Initialize(path, File::FILE_OPEN_MODE_TRUNCATE));
  ASSERT_TRUE(file.WriteUI8(0x01));
  ASSERT_TRUE(file.WriteUI16(0x0203));
  ASSERT_TRUE(file.WriteUI24(0x040506));
  ASSERT_TRUE(file.WriteUI32(0x0708090A));
  ASSERT_TRUE(file.WriteUI64(0x0B0C0D0E0F101112ull));
  // The low 24 bits are written first in big-endian order and the top byte last: 11 22 33 AA.
  ASSERT_TRUE(file.WriteUI24WithTopByte(0xAA112233));
  ASSERT_TRUE(file.WriteUI16(0x0203, false));
  ASSERT_TRUE(file.WriteUI24(0x040506, false));
  ASSERT_TRUE(file.WriteUI32(0x0708090A, false));
  ASSERT_TRUE(file.WriteUI64(0x0B0C0D0E0F101112ull, false));
  // The file is read below by a separate reader, which sees only what has left this object's
  // buffer.
  ASSERT_TRUE(file.Flush());
  // 18 bytes for the five big-endian values, 4 for the one with the top byte, 17 for the four in
  // host order.
  EXPECT_EQ(file.Size(), 39u);

  const std::vector<uint8_t> expected = {
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,  // big-endian 8, 16, 24, 32 bits
      0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12,              // big-endian 64 bits
      0x11, 0x22, 0x33, 0xAA,                                      // 24-bit value, then the top byte
      0x03, 0x02, 0x06, 0x05, 0x04, 0x0A, 0x09, 0x08, 0x07,        // host (little-endian) order
      0x12, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B,
  };
  ASSERT_EQ(ReadWholeFile(path), expected);

  ASSERT_TRUE(file.SeekBegin());
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // A peek returns the value without moving the cursor, so the read after it must deliver the same
  // bytes.
  ASSERT_TRUE(file.PeekUI8(u8));
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(file.Cursor(), 0u);
  ASSERT_TRUE(file.ReadUI8(u8));
  ASSERT_TRUE(file.ReadUI16(u16));
  EXPECT_EQ(u16, 0x0203);
  ASSERT_TRUE(file.PeekUI24(u32));
  EXPECT_EQ(u32, 0x040506u);
  ASSERT_TRUE(file.ReadUI24(u32));
  ASSERT_TRUE(file.ReadUI32(u32));
  EXPECT_EQ(u32, 0x0708090Au);
  ASSERT_TRUE(file.PeekUI64(u64));
  ASSERT_TRUE(file.ReadUI64(u64));
  EXPECT_EQ(u64, 0x0B0C0D0E0F101112ull);
  ASSERT_TRUE(file.PeekUI24WithTopByte(u32));
  EXPECT_EQ(u32, 0xAA112233u);
  ASSERT_TRUE(file.ReadUI24WithTopByte(u32));
  EXPECT_EQ(u32, 0xAA112233u);
  ASSERT_TRUE(file.ReadUI16(u16, false));
  EXPECT_EQ(u16, 0x0203);
  ASSERT_TRUE(file.ReadUI24(u32, false));
  EXPECT_EQ(u32, 0x040506u);
  ASSERT_TRUE(file.ReadUI32(u32, false));
  EXPECT_EQ(u32, 0x0708090Au);
  ASSERT_TRUE(file.ReadUI64(u64, false));
  EXPECT_EQ(u64, 0x0B0C0D0E0F101112ull);
  EXPECT_EQ(file.Cursor(), 39u);
}

TEST(FileTest, ShortReadsAndSeeksPastTheEndFail) {
  TempDir dir;
  const std::string path = dir.WriteFile("ten.bin", std::vector<uint8_t>(10, 0x5A));
  File file;
  ASSERT_TRUE(file.Initialize(path));
  LoggerCapture log;
  ASSERT_TRUE(file.SeekTo(6));
  uint8_t buffer[8];
  // Only 4 of the 8 bytes are left behind offset 6, and a partial read counts as a failure.
  EXPECT_FALSE(file.ReadBuffer(buffer, 8));
  ASSERT_EQ(log.Lines().size(), 1u);
  // A search backwards from position 0 can match only there, so this tests the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(log.Lines()[0].message.rfind("Unable to read 8 bytes from the file. Cursor: 6 (0x6); ", 0), 0u)
      << log.Lines()[0].message;
  EXPECT_EQ(log.Lines()[0].function, "ReadBuffer");
  EXPECT_TRUE(file.ReadBuffer(buffer, 0));

  struct Case {
    const char* name;
    bool (*seek)(File&);
    const char* line;
  };
  // The cases share one file and its cursor, so those that need a known position go to the
  // beginning first. Moving back past the start gives the same message as running past the end,
  // while a negative count is refused by a different one.
  const std::vector<Case> cases = {
      {"to 11", [](File& f) { return f.SeekTo(11); }, "End of file will be reached"},
      {"ahead 11", [](File& f) { return f.SeekBegin() && f.SeekAhead(11); }, "End of file will be reached"},
      {"ahead -1", [](File& f) { return f.SeekAhead(-1); }, "Invalid count"},
      {"behind 1 at 0", [](File& f) { return f.SeekBegin() && f.SeekBehind(1); }, "End of file will be reached"},
      {"behind -1", [](File& f) { return f.SeekBehind(-1); }, "Invalid count"},
  };
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_FALSE(c.seek(file)) << c.name;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.line}) << c.name;
  }
  ASSERT_TRUE(file.SeekTo(10));  // the end itself is reachable
  ASSERT_TRUE(file.SeekBehind(4));
  EXPECT_EQ(file.Cursor(), 6u);
  ASSERT_TRUE(file.SeekAhead(4));
  ASSERT_TRUE(file.SeekEnd());
  EXPECT_EQ(file.Cursor(), 10u);

  std::string all;
  // The cursor stands at the end, yet all ten bytes come back: ReadAll does not depend on the
  // position.
  ASSERT_TRUE(file.ReadAll(all));
  EXPECT_EQ(all, std::string(10, 'Z'));

  File unopened;
  log.Clear();
  // Without an open file the size is 0, and the call still logs, at level 2, where the failed read
  // logs at level 1.
  EXPECT_EQ(unopened.Size(), 0u);
  EXPECT_FALSE(unopened.ReadBuffer(buffer, 1));
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].message, "File not opened");
  EXPECT_EQ(log.Lines()[0].level, 2);
  EXPECT_EQ(log.Lines()[1].level, 1);
}

TEST(FileTest, ReadAllOfAnEmptyFile) {
  TempDir dir;
  const std::string path = dir.WriteFile("empty.bin", {});
  File file;
  ASSERT_TRUE(file.Initialize(path));
  // Earlier content must be replaced even when the file has nothing to put in its place.
  std::string all = "stale";
  ASSERT_TRUE(file.ReadAll(all));
  EXPECT_EQ(all, "");
}

}  // namespace
