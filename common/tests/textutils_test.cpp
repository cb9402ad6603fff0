/*
 * Pins the exact output of the text helpers: durations, sizes, times and tags, then splitting,
 * trimming, comparing, parsing, formatting and escaping. Where a test has a table, one loop runs
 * every row through the same helper, so a new edge case is a new row. The helpers are called
 * directly and share no state here, except for the process-wide time zone, which one test changes
 * and then clears.
 */
#include "common/textutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// 2024-03-04 00:00:00 UTC in milliseconds.
constexpr int64_t kMidnightUtc = 1709510400000;

TEST(TextFormsTest, Durations) {
  const int64_t t = (3600 + 2 * 60 + 3) * 1000;
  EXPECT_EQ(DurationToString(t, true), "1h02m03s");
  EXPECT_EQ(DurationToString(t, false), "3723000(1h02m03s)");
  EXPECT_EQ(DurationToString(25 * 3600000LL, true), "25h00m00s");
  EXPECT_EQ(DurationToString(999, true), "0h00m00s");
}

TEST(TextFormsTest, Sizes) {
  // The results match rounding to one decimal and then dropping that decimal: 1536 bytes are 1.5
  // KiB and print as 1KiB, while the largest value lies just under 16 EiB, rounds to 16.0 and
  // prints as 16EiB.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0B"},           {1023, "1023B"},     {1024, "1KiB"},         {1536, "1KiB"},
      {1048576, "1MiB"},   {1047552, "1023KiB"},
      {1572864, "1MiB"},   {1153433, "1MiB"},   {5ull << 40, "5TiB"}, {~0ull, "16EiB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(SizeToString(bytes, false), text) << bytes;
  }
  EXPECT_EQ(SizeToString(1024, true), "1024(1KiB)");
  // 1023.95 KiB rounds up to 1024.0 and prints without a unit change.
  EXPECT_EQ(SizeToString(1048525, false), "1024KiB");
}

TEST(TextFormsTest, TimesInUtc) {
  EXPECT_EQ(TimeMillisToString(kMidnightUtc + 5, false, true), "00:00:00.005Z");
  // The second argument puts the raw milliseconds in front, and the third selects UTC and adds the
  // Z. 3723042 ms after midnight is 1 h, 2 min, 3 s and 42 ms.
  EXPECT_EQ(TimeMillisToString(kMidnightUtc + 3723042, true, true), "1709514123042(01:02:03.042Z)");
  EXPECT_EQ(TimeToString(kMidnightUtc + 3723042, false, true), "01:02:03Z");
  EXPECT_EQ(TimeToString(kMidnightUtc, true, true), "1709510400000(00:00:00Z)");
  EXPECT_EQ(TimeRangeToString(kMidnightUtc, kMidnightUtc + 1000, false, true), "[00:00:00Z, 00:00:01Z]");
  EXPECT_EQ(DateTimeToString(kMidnightUtc + 1042, false, true, true), "2024-03-04T00:00:01.42Z");
  EXPECT_EQ(DateTimeToString(kMidnightUtc + 5, false, true, true), "2024-03-04T00:00:00.5Z");
  EXPECT_EQ(DateTimeToString(kMidnightUtc, true, false, true), "1709510400000(2024-03-04T00:00:00Z)");
}

TEST(TextFormsTest, LocalTimesFollowTimeZone) {
  setenv("TZ", "XXX-2", 1);  // two hours east of UTC, no zone database needed
  tzset();
  EXPECT_EQ(TimeMillisToString(kMidnightUtc + 5, false, false), "02:00:00.005");
  EXPECT_EQ(DateTimeToString(kMidnightUtc, false, false, false), "2024-03-04T02:00:00");
  unsetenv("TZ");
  // tzset makes the C library read TZ again; without this call, local times in later tests could
  // still be two hours off UTC.
  tzset();
}

TEST(TextFormsTest, Tags) {
  // Letters are read from the highest byte down: 0x56 is V, 0x48 is H, then 0x32, 0x36 and 0x34
  // give 264, and the zero bytes end the text.
  EXPECT_EQ(TagToString(0x5648323634000000ULL), "VH264");
  EXPECT_EQ(TagToString(0x5600323634000000ULL), "V");  // stops at the first zero byte
  EXPECT_EQ(TagToString(0x4142434445464748ULL), "ABCDEFGH");
  EXPECT_EQ(tagToText(0), "");
}

TEST(StringTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
  };
  // n separators always give n + 1 pieces, so empty text yields one empty piece and a trailing
  // separator yields an empty last piece.
  const std::vector<Case> cases = {
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},
  };
  for (const Case& c : cases) {
    // The old entry must be gone afterwards, which shows that the output is replaced and not
    // appended to.
    std::vector<std::string> pieces = {"stale"};
    splitString(c.text, c.separator, pieces);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(StringTest, ReplaceAllResumesAfterReplacement) {
  struct Case {
    std::string text, find, replacement, expected;
  };
  // Searching goes on behind the inserted text, or "a" to "aa" would never end. In "xyxy" the
  // first step gives "yxxy" and the second "yxyx"; the new "xy" in the middle is left alone. An
  // empty search text changes nothing.
  const std::vector<Case> cases = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"a.b.c", ".", "", "abc"},
      {"abc", "", "x", "abc"},
      {"abc", "b", "b", "abc"},
      {"xyxy", "xy", "yx", "yxyx"},
  };
  // Each row is copied because replaceAll edits its text in place and the table is const.
  for (Case c : cases) {
    replaceAll(c.text, c.find, c.replacement);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(StringTest, TrimAndCase) {
  std::string blanks = "   ";
  EXPECT_EQ(trim(blanks), "");
  std::string padded = " \t\r\nab c\n ";
  EXPECT_EQ(trim(padded), "ab c");
  std::string vtab = "\vx";  // only blank, tab, LF and CR count as whitespace
  EXPECT_EQ(trimLeft(vtab), "\vx");
  std::string mixed = "AbC1";
  EXPECT_EQ(toLowerCase(mixed), "abc1");
  EXPECT_EQ(toUpperCase(mixed), "ABC1");
}

TEST(StringTest, Comparisons) {
  EXPECT_TRUE(stringEquals("Rotating", "rotating", false));
  EXPECT_FALSE(stringEquals("Rotating", "rotating", true));
  EXPECT_FALSE(stringEquals("abc", "abcd", false));
  EXPECT_TRUE(stringEqualsBytes("HQ", "hqx", 2, false));
  // "HQ" has only two bytes, so it cannot equal three bytes of "hqx", although the first two match
  // without regard to case.
  EXPECT_FALSE(stringEqualsBytes("HQ", "hqx", 3, false));
  EXPECT_FALSE(stringEqualsText("x", nullptr, true));
  EXPECT_TRUE(stringEqualsText("X", "x", false));
  // Two null pointers are equal, and a length of 0 makes anything equal, even with one null. One
  // null with a length above 0 is a mismatch.
  EXPECT_TRUE(textEqualsN(nullptr, nullptr, 4, true));
  EXPECT_TRUE(textEqualsN("a", nullptr, 0, true));
  EXPECT_FALSE(textEqualsN("a", nullptr, 1, true));
  EXPECT_TRUE(textEqualsN("abcX", "ABCy", 3, false));
  EXPECT_FALSE(textEqualsN("abcX", "ABCy", 3, true));
}

TEST(StringTest, ParseInt64) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // The prefix picks the base, and a sign goes before it: 0x is hexadecimal, b binary and a
  // leading 0 octal, so "017" is 15 and "08" fails because 8 is no octal digit. Leading blanks are
  // accepted, but the digits must reach the end of the text, so "5 " and "12a" fail.
  const std::vector<Case> cases = {
      {"42", true, 42},
      {"  -17", true, -17},
      {"+0x1F", true, 31},
      {"0X10", true, 16},
      {"017", true, 15},
      {"b101", true, 5},
      {"-B11", true, -3},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"  ", false, 0},
      {"0x", false, 0},
      {"12a", false, 0},
      {"08", false, 0},
      {"b102", false, 0},
      {"5 ", false, 0},
  };
  for (const Case& c : cases) {
    int64_t value = 0;
    EXPECT_EQ(parseInt64(std::string(c.text), value), c.ok) << c.text;
    // The value is compared only after success; what a failed parse leaves in it is not laid down
    // here.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(StringTest, KeyValueList) {
  std::map<std::string, std::string> out;
  // Only the first "=" splits an item, so b gets "x=y". The empty item between ";;" is skipped,
  // and "flag" without "=" gets an empty value.
  parseKeyValueList(out, " a = 1 ;b=x=y;;flag", ';', '=', true);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x=y"}, {"flag", ""}}));
  out.clear();
  // With false as the last argument, the blanks stay part of the key and the value.
  parseKeyValueList(out, " a = 1 ", ';', '=', false);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{" a ", " 1 "}}));
}

TEST(FormatTest, FormatsAnyLength) {
  EXPECT_EQ(formatString("%s-%u-%c", "00:11:22", 2u, 'r'), "00:11:22-2-r");
  const std::string big(10000, 'x');
  // 10000 characters plus two brackets make 10002, so long output must not be cut to a fixed
  // buffer.
  EXPECT_EQ(formatString("[%s]", big.c_str()).size(), 10002u);
  // 2.25 is exact in binary, so this is a true tie, and printf rounds it to the even digit: 2.2
  // and not 2.3.
  EXPECT_EQ(formatString("%.1f", 2.25), "2.2");
}

TEST(FormatTest, RandomAlnum) {
  const std::string s = randomAlnumString(64);
  EXPECT_EQ(s.size(), 64u);
  // The text is random, so only its length and its character set can be checked.
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

}  // namespace

TEST(StringTest, EscapeTextKeepsLinesWhole) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Control bytes and 0x7f turn into \x and two hex digits. The row with a zero byte passes its
  // length of 3, since the string would otherwise end after "x".
  const std::vector<Case> cases = {
      {"", ""},
      {"cam-1_0", "cam-1_0"},
      {"a\nb", "a\\x0ab"},
      {"\r\t", "\\x0d\\x09"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"del\x7f", "del\\x7f"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\xc3\xa9\\", "\xc3\xa9\\"},  // UTF-8 and backslash kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(escapeText(c.in), c.out) << c.out;
}

// Past 256 bytes of escaped text the rest is left out and the client's
// length given instead, so that a megabyte of text costs a short line. The
// cut never splits an escape or a UTF-8 character.
TEST(StringTest, EscapeTextIsCutAtItsBound) {
  const std::string a256(256, 'a');
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The bound of 256 counts output bytes, while the number in brackets counts input bytes; the
  // note itself comes on top. An escape takes 4 bytes, so after 254 letters it would reach 258 and
  // is left out whole. A two-byte character fits after 254 letters, but not after 255.
  const std::vector<Case> cases = {
      {"at the bound", a256, a256},
      {"one byte over", a256 + "b", a256 + "...(257 bytes)"},
      {"a megabyte", std::string(1 << 20, 'x'), std::string(256, 'x') + "...(1048576 bytes)"},
      {"escapes count as they are written", std::string(100, '\n'),
       [] {
         std::string s;
         // 256 / 4 = 64, so 64 of the 100 newlines fit.
         for (int i = 0; i < 64; ++i) s += "\\x0a";
         return s;
       }() + "...(100 bytes)"},
      {"an escape that does not fit", std::string(254, 'a') + "\n" + "z",
       std::string(254, 'a') + "...(256 bytes)"},
      {"a character that does not fit", std::string(255, 'a') + "\xc3\xa9", std::string(255, 'a') + "...(257 bytes)"},
      {"a character that fits", std::string(254, 'a') + "\xc3\xa9" + "z", std::string(254, 'a') + "\xc3\xa9...(257 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeText(c.in), c.out) << c.what;
}
