/*
 * Checks how log lines are gated, formatted and handed to a sink, and how byte dumps are laid out.
 * The LogTest cases log through the macros into CaptureSink, which appends to g_lines, and then
 * compare a copy of that list with the expected text, level and category. The level and the sink
 * belong to the whole process, so the fixture registers the sink once, sets the level again around
 * each case and empties the list beforehand. The cases outside the fixture exercise the stderr
 * writer, the assertion path without a sink, and the dump and memory helpers directly.
 */
#include "kwel_abstraction/log.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "kwel_abstraction/errors.h"

namespace kwel::abstraction {
namespace {

struct captured_line_t {
  int32_t level;
  uint32_t category;
  std::string text;
  bool is_assert;
};

// Guards g_lines, because OnThread makes lines arrive from threads other than the one that reads
// them.
std::mutex g_lines_mutex;
std::vector<captured_line_t> g_lines;

// Copies exactly length characters, so the record does not depend on the caller's buffer after the
// call.
void CaptureSink(int32_t level, uint32_t category, const char* text, size_t length, bool is_assert) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back({level, category, std::string(text, length), is_assert});
}

// The sink can be set once per process and only here, so the death test
// (which re-runs the binary for itself alone) starts without one.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static registers the sink once; later cases reuse the stored 0. A second
    // call would be refused with an error code and stop the case here.
    static const int32_t installed = SetLogCallback(&CaptureSink);
    ASSERT_EQ(installed, 0);
    SetLogLevel(LOG_LEVEL_DEBUG);
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.clear();
  }
  // Runs even when a case stops early at an ASSERT, so a lowered level does not leak into the
  // tests outside the fixture.
  void TearDown() override { SetLogLevel(LOG_LEVEL_DEBUG); }

  // Returns a copy made under the lock, so the checks can walk it without holding the mutex.
  static std::vector<captured_line_t> Lines() {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    return g_lines;
  }

  // Runs body on a thread with the given name (and a fresh error trace).
  template <typename F>
  static void OnThread(const char* name, F body) {
    std::thread t([&] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
    // Joining before the return keeps the captured references valid and makes sure the thread's
    // lines are in g_lines when the caller reads them.
    t.join();
  }
};

// Ends in a space, so the level letter can follow directly in the patterns built from it.
const char* const kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )";

TEST_F(LogTest, InfoLinePrefixHasStampLetterThreadAndDash) {
  OnThread("h_0", [] { KWEL_LOG(LOG_LEVEL_INFO) << "appended " << 42 << " bytes"; });
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_INFO);
  EXPECT_EQ(lines[0].category, LOG_CATEGORY_GENERAL);
  EXPECT_FALSE(lines[0].is_assert);
  // regex_match must cover the whole line, so stray text at either end fails the case. The thread
  // name is followed by one space and then " - ", which gives the two spaces before the dash.
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(std::string("^") + kStamp + "I h_0  - appended 42 bytes$")))
      << lines[0].text;
}

TEST_F(LogTest, EveryLevelPrintsItsLetter) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {LOG_LEVEL_FATAL, "F "}, {LOG_LEVEL_ERROR, "E "}, {LOG_LEVEL_WARNING, "W "},
      {LOG_LEVEL_INFO, "I "},  {LOG_LEVEL_DEBUG, "D "},
  };
  OnThread("lv", [&] {
    for (const auto& c : cases) KWEL_LOG(c.first) << "x";
  });
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i].text, std::regex(std::string("^") + kStamp + cases[i].second + "lv  - x$")))
        << lines[i].text;
  }
}

// The streamed operands must not be evaluated when the level is off; count() would show it by
// raising evaluated. A threshold of -1 shuts out even LOG_LEVEL_FATAL, which is 0.
TEST_F(LogTest, DisabledLevelFormatsNothing) {
  int evaluated = 0;
  auto count = [&] {
    ++evaluated;
    return "built";
  };
  SetLogLevel(LOG_LEVEL_INFO);
  EXPECT_FALSE(IsLogLevelEnabled(LOG_LEVEL_DEBUG));
  KWEL_LOG(LOG_LEVEL_DEBUG) << count();
  KWEL_LOG_CAT(LOG_LEVEL_DEBUG, LOG_CATEGORY_STARTUP) << count();
  KWEL_LOG_CODE(LOG_LEVEL_DEBUG, errors::ABSTRACTION_ERR_SHORT_READ) << count();
  SetLogLevel(-1);
  KWEL_LOG(LOG_LEVEL_FATAL) << count();
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(Lines().empty());
}

// With the threshold at 0, level -1 still passes. It has no letter, so the thread name comes
// straight after the stamp.
TEST_F(LogTest, NegativeLevelPassesGateAsFatalWithoutLetter) {
  SetLogLevel(LOG_LEVEL_FATAL);
  EXPECT_TRUE(IsLogLevelEnabled(-1));
  OnThread("neg", [] { KWEL_LOG(-1) << "odd"; });
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(std::string("^") + kStamp + "neg  - odd$"))) << lines[0].text;
}

TEST_F(LogTest, CategoryReachesSink) {
  KWEL_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_FS) << "moved";
  KWEL_LOG_CAT(LOG_LEVEL_INFO, LOG_CATEGORY_STARTUP | LOG_CATEGORY_FS) << "both";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The categories are bits: FS is 4, and combined with STARTUP it gives 5, so the sink receives
  // the mask unchanged.
  EXPECT_EQ(lines[0].category, 4u);
  EXPECT_EQ(lines[1].category, 5u);
}

// Each line gets its own thread, so the error made on h_2 cannot show up in the trace of h_1.
// Without a recorded error the "Errors:" part is missing altogether, while "Stack:" is printed in
// both lines.
TEST_F(LogTest, ErrorCodeLinePrintsTraceBeforeMessage) {
  OnThread("h_1", [] { KWEL_LOG_CODE(LOG_LEVEL_ERROR, errors::ABSTRACTION_ERR_SHORT_READ) << "no trace"; });
  OnThread("h_2", [] {
    const int32_t r = errors::MakeError(errors::ABSTRACTION_ERR_SHORT_READ, "src/multi.cpp", 31);
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, r) << "read FAILED! ";
  });
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(std::string("^") + kStamp + "E h_1 \nStack:\n\nno trace$")))
      << lines[0].text;
  // Module 1 is not registered in this binary, hence the unknown text.
  EXPECT_TRUE(std::regex_match(
      lines[1].text, std::regex(std::string("^") + kStamp +
                                "E h_2 \nErrors:\n   0x80010006 at src/multi\\.cpp:31: ### UNKNOWN ERROR CODE ###\n"
                                "Stack:\n\nread FAILED! $")))
      << lines[1].text;
}

// Neither another function nor null can replace the registered sink, and the refused calls leave
// it working.
TEST_F(LogTest, SecondCallbackIsRefusedAndFirstKept) {
  EXPECT_TRUE(IsLoggingEnabled());
  EXPECT_EQ(SetLogCallback(&WriteLogToStderr), static_cast<int32_t>(0x80000016u));
  EXPECT_EQ(SetLogCallback(nullptr), static_cast<int32_t>(0x80000016u));
  KWEL_LOG(LOG_LEVEL_INFO) << "still captured";
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, DumpLogsAtErrorOrDebugLevel) {
  const uint8_t bytes[] = {0x41, 0x42};
  SetLogLevel(LOG_LEVEL_INFO);
  // At the INFO threshold the dump with false is dropped and the one with true arrives as an
  // error, so one line remains.
  dump(bytes, 2, false);
  dump(bytes, 2, true);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
  EXPECT_NE(lines[0].text.find(" - 000| 41 42 "), std::string::npos) << lines[0].text;
}

// If the macro expanded to a bare if, the else below would bind to that one. The false round would
// then do nothing and took_else would stay false.
TEST_F(LogTest, UnbracedIfElseKeepsItsMeaning) {
  bool took_else = false;
  for (bool flag : {true, false}) {
    if (flag)
      KWEL_LOG(LOG_LEVEL_INFO) << "then";
    else
      took_else = true;
  }
  EXPECT_TRUE(took_else);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST(WriteLogToStderrTest, ThresholdOneLetsOnlyErrorAndFatalThrough) {
  SetStderrLogLevel(LOG_LEVEL_ERROR);
  ::testing::internal::CaptureStderr();
  // Levels count up from FATAL at 0, so a threshold of ERROR, which is 1, passes level0 and level1
  // only. The writer adds the newline itself.
  for (int32_t level = LOG_LEVEL_FATAL; level <= LOG_LEVEL_DEBUG; ++level) {
    const std::string text = "level" + std::to_string(level);
    WriteLogToStderr(level, 0, text.data(), text.size(), false);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "level0\nlevel1\n");
  SetStderrLogLevel(LOG_LEVEL_DEBUG);
}

TEST(AssertDeathTest, WithoutSinkOrdinaryLineIsLostAndAssertionReachesStderr) {
  // The threadsafe style starts the binary afresh for this test alone, so LogTest::SetUp never
  // registers a sink in the child. It has to be set before EXPECT_EXIT. The pattern is anchored at
  // the start, so "lost" appearing on stderr before the assertion line would fail the match.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogLine(LOG_LEVEL_ERROR, 0, nullptr, 0, __FILE__, __LINE__, __func__).Stream() << "lost";
        pthread_setname_np(pthread_self(), "main_t");
        const int frames = 0;
        KWEL_ASSERT(frames > 0) << "no frames";
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z - assert failed: `frames > 0` F main_t  - no frames\n$");
}

struct HexCase {
  std::vector<uint8_t> bytes;
  std::string expected;
};

TEST(HexDumpTest, Rows) {
  std::vector<uint8_t> seventeen(17);
  for (size_t i = 0; i < seventeen.size(); ++i) seventeen[i] = static_cast<uint8_t>(0x30 + i);
  const std::vector<HexCase> cases = {
      {{}, ""},
      // 0xC1 prints as 'A' (low seven bits), 0x00 as '.'.
      {{0x41, 0x00, 0xC1}, "000| 41 00 C1 " + std::string(39, ' ') + " A.A" + std::string(13, ' ') + "\n"},
      {seventeen,
       "000| 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?\n"
       "010| 40 " +
           std::string(45, ' ') + " @" + std::string(15, ' ') + "\n"},
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(HexDump(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
  }
}

// There is no result to compare, so the case fails only if a call crashes. It covers a null start,
// a start one byte off alignment and a length of zero.
TEST(AdviseHugePagesTest, AcceptsNullAndUnalignedRanges) {
  AdviseHugePages(nullptr, 4096);
  std::vector<uint8_t> buffer(3 << 20);
  AdviseHugePages(buffer.data() + 1, buffer.size() - 1);
  AdviseHugePages(buffer.data(), 0);
  SUCCEED();
}

}  // namespace
}  // namespace kwel::abstraction
