/*
 * Builds log lines and hands them to one process-wide sink. A LogLine writes its prefix on
 * construction, collects streamed text, and on destruction passes the whole line to
 * DispatchLogLine, which calls the installed callback or, for assertions without one, writes to
 * stderr. Levels and the callback live in atomics, so they can be read and set from different
 * threads. The rest is helpers: a hex dump and a huge-page hint for memory ranges.
 */
#include "kwel_abstraction/log.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kwel_abstraction/errors.h"

namespace kwel::abstraction {

namespace detail {
// Constant-initialised, so lines logged from static initialisers see them.
std::atomic<LogCallback> g_log_callback{nullptr};
std::atomic<int32_t> g_log_level{LOG_LEVEL_DEBUG};
}  // namespace detail

namespace {

// Separate from g_log_level: it limits WriteLogToStderr alone and does not affect what the
// callback receives.
std::atomic<int32_t> g_stderr_level{LOG_LEVEL_DEBUG};

// Indexed directly by level in LogLine, so the letters must stay in the order of the level
// constants.
constexpr char kLevelLetters[] = "FEWID";

// Writes UTC time with milliseconds cut, not rounded: 123999 microseconds print as .123. If the
// clock or the conversion fails, the line simply has no timestamp.
void WriteTimestamp(std::ostream& out) {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    return;
  }
  tm utc{};
  const time_t seconds = tv.tv_sec;
  if (gmtime_r(&seconds, &utc) == nullptr) {
    return;
  }
  char buf[64];
  const int n = std::snprintf(buf, sizeof(buf), "%d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                              static_cast<int>(tv.tv_usec / 1000));
  if (n > 0) {
    out.write(buf, n);
  }
}

}  // namespace

// Only the first non-null callback is accepted. The compare-exchange succeeds just while the slot
// is null, so later calls get EINVAL and an installed callback is never replaced or removed.
int32_t SetLogCallback(LogCallback callback) {
  LogCallback expected = nullptr;
  if (callback == nullptr ||
      !detail::g_log_callback.compare_exchange_strong(expected, callback, std::memory_order_acq_rel)) {
    return KWEL_MAKE_ERRNO_ERROR(EINVAL);
  }
  return 0;
}

void SetLogLevel(int32_t level) { detail::g_log_level.store(level, std::memory_order_relaxed); }

int32_t GetLogLevel() { return detail::g_log_level.load(std::memory_order_relaxed); }

void SetStderrLogLevel(int32_t level) { g_stderr_level.store(level, std::memory_order_relaxed); }

LogLine::LogLine(int32_t level, uint32_t category, const char* assert_expression, int32_t error_code, const char*,
                 int, const char*)
    : level_(level), category_(category), assert_expression_(assert_expression) {
  WriteTimestamp(text_);
  if (assert_expression_ != nullptr) {
    text_ << "- assert failed: `" << assert_expression_ << "` ";
  }
  // The range check guards the array index; a level outside it gets no letter.
  if (level_ >= LOG_LEVEL_FATAL && level_ <= LOG_LEVEL_DEBUG) {
    text_ << kLevelLetters[level_] << ' ';
  }
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
    name[0] = '\0';
  }
  text_ << name << ' ';
  // A non-zero code puts the error trace on lines of its own in place of the " - " separator.
  // Without a current error context, a default-constructed one is formatted instead.
  if (error_code != 0) {
    text_ << '\n';
    if (const errors::error_context_t* context = errors::GetErrorContext()) {
      text_ << errors::FormatErrorTrace(*context);
    } else {
      text_ << errors::FormatErrorTrace(errors::error_context_t{});
    }
    text_ << '\n';
  } else {
    text_ << " - ";
  }
}

// The line is delivered before the exit, so the sink sees an assertion's text. std::exit still
// runs atexit handlers and static destructors.
LogLine::~LogLine() {
  const std::string text = text_.str();
  const bool is_assert = assert_expression_ != nullptr;
  DispatchLogLine(level_, category_, text.data(), text.size(), is_assert);
  if (is_assert) {
    std::exit(1);
  }
}

void DispatchLogLine(int32_t level, uint32_t category, const char* text, size_t length, bool is_assert) {
  // The acquire load pairs with the exchange in SetLogCallback, so data the installing thread
  // prepared beforehand is visible when the callback runs. No level is checked here.
  const LogCallback callback = detail::g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr) {
    callback(level, category, text, length, is_assert);
  } else if (is_assert) {
    // Without a sink an assertion must still be seen before the process ends.
    WriteLogToStderr(level, category, text, length, is_assert);
  }
}

void WriteLogToStderr(int32_t level, uint32_t, const char* text, size_t length, bool) {
  // Higher numbers are more verbose, so a line is dropped when its level exceeds the limit. This
  // holds for assertions too.
  if (g_stderr_level.load(std::memory_order_relaxed) < level) {
    return;
  }
  // Text and newline go out in one writev call, which avoids copying the text just to append a
  // byte.
  iovec parts[2] = {{const_cast<char*>(text), length}, {const_cast<char*>("\n"), 1}};
  (void)::writev(STDERR_FILENO, parts, 2);
}

std::string HexDump(const void* data, uint32_t length) {
  std::string out;
  if (data == nullptr || length == 0) {
    return out;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  char row[128];
  for (uint32_t offset = 0; offset < length; offset += 16) {
    // Sixteen bytes at three characters each make 48, plus the terminator. Short last rows are
    // padded to the same width so the character column lines up.
    char hex[49];
    char chars[17];
    size_t h = 0;
    size_t c = 0;
    for (uint32_t i = offset; i < offset + 16 && i < length; ++i) {
      h += static_cast<size_t>(std::snprintf(hex + h, sizeof(hex) - h, "%02X ", bytes[i]));
      // The high bit is dropped before the printable test, so 0xC1 appears as 'A' in the character
      // column, while the hex column keeps the full value.
      const uint8_t low = bytes[i] & 0x7F;
      chars[c++] = (low >= 0x20 && low <= 0x7E) ? static_cast<char>(low) : '.';
    }
    while (h < 48) hex[h++] = ' ';
    hex[48] = '\0';
    while (c < 16) chars[c++] = ' ';
    chars[16] = '\0';
    const int n = std::snprintf(row, sizeof(row), "%03X| %s %s\n", offset, hex, chars);
    out.append(row, static_cast<size_t>(n));
  }
  return out;
}

void AdviseHugePages(void* address, size_t length) {
  if (address == nullptr || length == 0) {
    return;
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) {
    return;
  }
  const uintptr_t page = static_cast<uintptr_t>(page_size);
  // madvise needs a page-aligned start, so the range shrinks inward to whole pages. With 4096-byte
  // pages, address 0x1001 and length 0x3000 give 0x2000 to 0x4000. A range that holds no whole
  // page is skipped.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(address) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length) & ~(page - 1);
  if (end > begin) {
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

void dump(const void* data, int32_t length, bool error) {
  const int32_t level = error ? LOG_LEVEL_ERROR : LOG_LEVEL_DEBUG;
  // A negative length counts as zero and yields an empty dump.
  KWEL_LOG(level) << HexDump(data, length > 0 ? static_cast<uint32_t>(length) : 0);
}

}  // namespace kwel::abstraction
