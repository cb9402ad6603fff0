/*
 * Compares, trims, splits and parses text, and renders times, sizes and tags for people to read.
 * Trimming, case change and replacement edit the caller's string in place and return or leave it
 * changed, while the formatters build a new string. TimeMillisToString, TimeToString and
 * DateTimeToString break the time down through ToTm and give empty text when that fails. The
 * functions work on bytes, so lengths and bounds are byte counts, not characters.
 */
#include "common/textutils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool BytesEqual(const char* a, const char* b, size_t length, bool caseSensitive) {
  if (caseSensitive) {
    return std::memcmp(a, b, length) == 0;
  }
  for (size_t i = 0; i < length; ++i) {
    // tolower is undefined for negative values other than EOF, so bytes from 0x80 up must go
    // through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Broken-down time of millis / 1000 in UTC or local time.
bool ToTm(int64_t millis, bool utc, std::tm& out) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  return (utc ? gmtime_r(&seconds, &out) : localtime_r(&seconds, &out)) != nullptr;
}

std::string Strftime(const char* format, const std::tm& tm) {
  char buf[64];
  // strftime returns 0 when the text does not fit, which makes the result empty rather than a
  // partly filled buffer.
  const size_t n = std::strftime(buf, sizeof(buf), format, &tm);
  return std::string(buf, n);
}

std::string WithRaw(int64_t millis, const std::string& text) {
  return std::to_string(millis) + "(" + text + ")";
}

}  // namespace

// Uses up args, so a caller that needs them again must va_copy first. A failed vasprintf leaves
// buffer undefined, which is why that path returns without freeing it.
std::string formatStringV(const char* format, va_list args) {
  char* buffer = nullptr;
  const int n = vasprintf(&buffer, format, args);
  if (n < 0) {
    return std::string();
  }
  std::string result(buffer, static_cast<size_t>(n));
  std::free(buffer);
  return result;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = formatStringV(format, args);
  va_end(args);
  return result;
}

bool stringEquals(const std::string& a, const std::string& b, bool caseSensitive) {
  return a.size() == b.size() && BytesEqual(a.data(), b.data(), a.size(), caseSensitive);
}

bool stringEqualsBytes(const std::string& a, const void* bytes, size_t length, bool caseSensitive) {
  if (a.size() != length) {
    return false;
  }
  // With length 0 the pointer is not touched, so bytes may be null for an empty comparison.
  return length == 0 || BytesEqual(a.data(), static_cast<const char*>(bytes), length, caseSensitive);
}

bool stringEqualsText(const std::string& a, const char* text, bool caseSensitive) {
  return text != nullptr && stringEqualsBytes(a, text, std::strlen(text), caseSensitive);
}

bool textEqualsN(const char* a, const char* b, size_t length, bool caseSensitive) {
  // Tested before the null check, so two null pointers count as equal, and so does a null against
  // a text when length is 0.
  if (a == b || length == 0) {
    return true;
  }
  if (a == nullptr || b == nullptr) {
    return false;
  }
  return caseSensitive ? std::strncmp(a, b, length) == 0 : strncasecmp(a, b, length) == 0;
}

std::string& toLowerCase(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string& toUpperCase(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string& trimLeft(std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  text.erase(0, i);
  return text;
}

std::string& trimRight(std::string& text) {
  size_t n = text.size();
  while (n > 0 && IsSpace(text[n - 1])) --n;
  text.resize(n);
  return text;
}

std::string& trim(std::string& text) { return trimRight(trimLeft(text)); }

// Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and empty text gives one empty
// piece. text must not be an element of pieces, because clear() would destroy it before it is
// read.
void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& pieces) {
  pieces.clear();
  if (separator.empty()) {
    pieces.push_back(text);
    return;
  }
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
}

void replaceAll(std::string& text, const std::string& find, const std::string& replacement) {
  if (find.empty() || find == replacement) {
    return;
  }
  // The search resumes after the inserted text. Replacing "a" with "aa" would otherwise find its
  // own output again and not end.
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + replacement.size())) {
    text.replace(at, find.size(), replacement);
  }
}

// Leading whitespace and one sign are accepted, but trailing characters, even spaces, make the
// parse fail. value is written only on success, so a caller's default survives a false result.
bool parseInt64(const char* text, size_t length, int64_t& value) {
  if (text == nullptr) {
    return false;
  }
  size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The prefix picks the base: "0x1F" gives 31, "b101" gives 5 and "017" gives 15. A lone "0" has
  // no digit after it and stays decimal, while "09" fails because 9 is not an octal digit.
  unsigned base = 10;
  if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < length && (text[i] == 'b' || text[i] == 'B')) {
    base = 2;
    ++i;
  } else if (i + 1 < length && text[i] == '0') {
    base = 8;
    ++i;
  }
  // Reached with nothing left for empty text, a bare sign or a bare prefix such as "0x".
  if (i >= length) {
    return false;
  }
  // Magnitude up to 2^63 so that the most negative value parses too.
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // The bound is checked by division before multiplying, so magnitude cannot overflow. For
    // 9223372036854775808 without a sign, the last step has magnitude 922337203685477580 and digit
    // 8; (limit - 8) / 10 is 922337203685477579, so it is refused. A final 7 still fits.
    if (digit >= base || magnitude > (limit - digit) / base) {
      return false;
    }
    magnitude = magnitude * base + digit;
  }
  // Negating while unsigned avoids signed overflow for a magnitude of 2^63, which has no positive
  // int64_t counterpart.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool parseInt64(const std::string& text, int64_t& value) { return parseInt64(text.data(), text.size(), value); }

std::string randomAlnumString(size_t count) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string result(count, ' ');
  // sizeof counts the terminating zero of the array, so one is subtracted to keep it out of the
  // result.
  for (char& c : result) c = kAlphabet[std::rand() % (sizeof(kAlphabet) - 1)];
  return result;
}

// Adds to out without clearing it, and a later duplicate key replaces the earlier value. With ';'
// and '=', "a=1;b;;a=2" yields a as "2" and b as empty text. Only the first '=' splits an item, so
// "k=x=y" gives k the value "x=y".
void parseKeyValueList(std::map<std::string, std::string>& out, const std::string& text, char itemSeparator,
                       char keyValueSeparator, bool trimParts) {
  std::vector<std::string> items;
  splitString(text, std::string(1, itemSeparator), items);
  for (const std::string& item : items) {
    if (item.empty()) {
      continue;
    }
    const size_t at = item.find(keyValueSeparator);
    std::string key = at == std::string::npos ? item : item.substr(0, at);
    std::string value = at == std::string::npos ? std::string() : item.substr(at + 1);
    if (trimParts) {
      trim(key);
      trim(value);
    }
    out[key] = value;
  }
}

// Reads from the most significant byte down and stops at the first zero byte: 0x4142000000000000
// becomes "AB". A tag whose top byte is zero therefore gives empty text.
std::string TagToString(uint64_t tag) {
  std::string result;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((tag >> shift) & 0xFF);
    if (c == 0) {
      break;
    }
    result.push_back(c);
  }
  return result;
}

std::string tagToText(uint64_t tag) { return TagToString(tag); }

// Hours are not folded into days. For 3723000, h is 1, m is 62 - 60 = 2 and s is 3723 - 62 * 60 =
// 3, giving "1h02m03s".
std::string DurationToString(int64_t millis, bool plain) {
  const long long h = millis / 3600000;
  const long long m = millis / 60000 - h * 60;
  const long long s = millis / 1000 - (millis / 60000) * 60;
  if (plain) {
    return formatString("%lldh%02lldm%02llds", h, m, s);
  }
  return formatString("%lld(%lldh%02lldm%02llds)", static_cast<long long>(millis), h, m, s);
}

// For example, 45296007 in UTC gives "12:34:56.007Z", and withRaw turns that into
// "45296007(12:34:56.007Z)".
std::string TimeMillisToString(int64_t millis, bool withRaw, bool utc) {
  std::tm tm{};
  if (!ToTm(millis, utc, tm)) {
    return std::string();
  }
  const std::string text = formatString("%02d:%02d:%02d.%03d%s", tm.tm_hour, tm.tm_min, tm.tm_sec,
                                        static_cast<int>(millis % 1000), utc ? "Z" : "");
  return withRaw ? WithRaw(millis, text) : text;
}

std::string TimeToString(int64_t millis, bool withRaw, bool utc) {
  std::tm tm{};
  if (!ToTm(millis, utc, tm)) {
    return std::string();
  }
  std::string text = Strftime("%H:%M:%S", tm);
  if (utc) {
    text += "Z";
  }
  return withRaw ? WithRaw(millis, text) : text;
}

std::string TimeRangeToString(int64_t beginMillis, int64_t endMillis, bool withRaw, bool utc) {
  return "[" + TimeToString(beginMillis, withRaw, utc) + ", " + TimeToString(endMillis, withRaw, utc) + "]";
}

std::string DateTimeToString(int64_t millis, bool withRaw, bool withMillis, bool utc) {
  std::tm tm{};
  if (!ToTm(millis, utc, tm)) {
    return std::string();
  }
  std::string text = Strftime("%Y-%m-%dT%H:%M:%S", tm);
  if (withMillis) {
    text += "." + std::to_string(millis % 1000);
  }
  if (utc) {
    text += "Z";
  }
  return withRaw ? WithRaw(millis, text) : text;
}

std::string SizeToString(uint64_t bytes, bool withRaw) {
  static const char kUnits[] = "BKMGTPE";
  double d = static_cast<double>(bytes);
  size_t k = 0;
  // The array size less its terminator is 7, so k stops at 6, the letter E, and cannot select the
  // terminating zero.
  while (d >= 1024 && k + 1 < sizeof(kUnits) - 1) {
    d /= 1024;
    ++k;
  }
  const long long v = static_cast<long long>(std::ceil(d * 10) / 10);
  std::string text = std::to_string(v) + kUnits[k] + (k > 0 ? "iB" : "");
  return withRaw ? std::to_string(bytes) + "(" + text + ")" : text;
}

namespace {

// Bytes of escaped client text a log line takes; beyond it the text's
// length stands for the rest.
constexpr size_t kEscapedTextBound = 256;

// Drops a UTF-8 sequence left incomplete at the end of text.
void DropPartialCharacter(std::string& text) {
  // Counts trailing continuation bytes, at most three because a UTF-8 character has no more, to
  // find the byte that starts the last character.
  size_t continuation = 0;
  while (continuation < 3 && continuation < text.size() &&
         (static_cast<unsigned char>(text[text.size() - 1 - continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  // Covers empty text and text made only of continuation bytes; without it the index below would
  // wrap around.
  if (continuation == text.size()) return;
  const auto lead = static_cast<unsigned char>(text[text.size() - 1 - continuation]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Cuts only if the lead byte promises more bytes than are there. A tail of E2 82 needs 3 and has
  // 2, so both go; E2 82 AC is complete and stays.
  if (length > continuation + 1) text.resize(text.size() - 1 - continuation);
}

}  // namespace

std::string escapeText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), kEscapedTextBound) + 24);
  for (unsigned char c : text) {
    const bool escaped = c < 0x20 || c == 0x7f;
    // Checked before appending, so an escape of four characters is not split. The bound counts
    // escaped output, not input: 300 plain letters give 256 letters followed by "...(300 bytes)",
    // while exactly 256 come back whole. The suffix is added on top of the bound.
    if (out.size() + (escaped ? 4 : 1) > kEscapedTextBound) {
      DropPartialCharacter(out);
      out += "...(" + std::to_string(text.size()) + " bytes)";
      return out;
    }
    if (escaped) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
