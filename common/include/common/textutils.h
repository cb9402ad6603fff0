// Stateless text helpers used all over the system for log and error texts:
// printf-style formatting into strings, byte-string comparison, trimming,
// splitting and replacing, number parsing, and the text forms of codec tags,
// durations, times, dates and sizes. All run on the caller's thread; the
// local-time forms follow the process's time zone.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Formatted text of any length; empty when formatting fails.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Whitespace below means blank, tab, line feed and carriage return only;
// case-insensitive comparisons ignore ASCII case.
bool stringEquals(const std::string& a, const std::string& b, bool caseSensitive);
bool stringEqualsBytes(const std::string& a, const void* bytes, size_t length, bool caseSensitive);
// False for a null text.
bool stringEqualsText(const std::string& a, const char* text, bool caseSensitive);
// True for equal pointers or length 0, false when one is null; else the
// first length characters compared.
bool textEqualsN(const char* a, const char* b, size_t length, bool caseSensitive);

std::string& toLowerCase(std::string& text);
std::string& toUpperCase(std::string& text);
std::string& trimLeft(std::string& text);
std::string& trimRight(std::string& text);
std::string& trim(std::string& text);

// Pieces between separators, empty pieces included; a text without the
// separator (or an empty separator) gives one piece.
void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& pieces);
// Every occurrence from left to right, resuming after each replacement.
void replaceAll(std::string& text, const std::string& find, const std::string& replacement);

// Whole number after optional whitespace and sign: "0x"/"0X" hexadecimal,
// leading "0" octal, leading "b"/"B" binary, else decimal. False for an
// empty text, a stray character or overflow.
bool parseInt64(const char* text, size_t length, int64_t& value);
bool parseInt64(const std::string& text, int64_t& value);

// count characters from [A-Za-z0-9], drawn with the C library's rand().
// Predictable: never use it for a secret, key, token, password or file name.
std::string randomAlnumString(size_t count);

// Splits at itemSeparator; each non-empty item gives key and value around
// its first keyValueSeparator (no separator: empty value).
void parseKeyValueList(std::map<std::string, std::string>& out, const std::string& text, char itemSeparator,
                       char keyValueSeparator, bool trimParts);

// Letters of a codec tag from the most significant byte down, up to the
// first zero byte.
std::string TagToString(uint64_t tag);
std::string tagToText(uint64_t tag);

// "1h02m03s" when plain, else "3723000(1h02m03s)"; hours do not wrap.
std::string DurationToString(int64_t millis, bool plain);
// "HH:MM:SS.mmm" with "Z" in UTC; withRaw puts the number in front.
std::string TimeMillisToString(int64_t millis, bool withRaw, bool utc);
// "HH:MM:SS" with "Z" in UTC.
std::string TimeToString(int64_t millis, bool withRaw, bool utc);
std::string TimeRangeToString(int64_t beginMillis, int64_t endMillis, bool withRaw, bool utc);
// "YYYY-MM-DDTHH:MM:SS", then "." and the milliseconds unpadded, then "Z" in UTC.
std::string DateTimeToString(int64_t millis, bool withRaw, bool withMillis, bool utc);
// "1KiB", "1023B", ...: the value rounded up to a tenth, printed whole.
std::string SizeToString(uint64_t bytes, bool withRaw);

// A client's text as it may go into a log line: every control character
// (below 0x20) and DEL become "\\xNN" (two lower-case hex digits), so that
// a client cannot split a line or forge one; everything else is kept byte
// for byte. At most 256 bytes of the escaped text are kept, then
// "...(<n> bytes)" with the text's own length, so that a client cannot
// flood the log files either; the cut never splits an escape or a UTF-8
// character.
std::string escapeText(const std::string& text);
