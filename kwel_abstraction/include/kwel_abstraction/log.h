// Log front end of the kwel libraries: a level gate tested before anything is
// built, LogLine which collects one line on the stack and hands it to the
// process-wide sink when it goes out of scope, assertions and hex dumps.
//
// Usage:
//   KWEL_LOG(LOG_LEVEL_INFO) << "opened " << path;
//   KWEL_LOG_CODE(LOG_LEVEL_ERROR, result) << "append FAILED! " << path;  // prints the error trace
//   KWEL_ASSERT(size > 0) << "empty buffer";                              // exits with status 1
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace kwel::abstraction {

enum LogLevel : int32_t {
  LOG_LEVEL_FATAL = 0,
  LOG_LEVEL_ERROR = 1,
  LOG_LEVEL_WARNING = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
};

// Bit mask that travels with each line; the sink copies lines to extra files by it.
enum LogCategory : uint32_t {
  LOG_CATEGORY_GENERAL = 0,
  LOG_CATEGORY_STARTUP = 1,
  LOG_CATEGORY_FS = 4,
};

// Sink of finished lines: (level, category, text, length, is-assertion).
// Called on the logging thread; it must be thread-safe.
using LogCallback = void (*)(int32_t level, uint32_t category, const char* text, size_t length, bool is_assert);

namespace detail {
extern std::atomic<LogCallback> g_log_callback;
extern std::atomic<int32_t> g_log_level;
}  // namespace detail

// Stores the sink once per process. 0, or 0x80000016 (EINVAL) for a null
// function or a second registration, which leaves the first sink in place.
int32_t SetLogCallback(LogCallback callback);

inline bool IsLoggingEnabled() { return detail::g_log_callback.load(std::memory_order_acquire) != nullptr; }

// True when the gate lets level through; a negative level counts as 0.
inline bool IsLogLevelEnabled(int32_t level) {
  return detail::g_log_level.load(std::memory_order_relaxed) >= (level < 0 ? 0 : level);
}

// Most verbose level that is formatted at all; -1 turns everything off.
void SetLogLevel(int32_t level);
int32_t GetLogLevel();

// Most verbose level that WriteLogToStderr writes (initially 4).
void SetStderrLogLevel(int32_t level);

// One line under construction. The constructor writes the prefix
// (timestamp, level letter, thread name, and the thread's error trace when
// error_code is not 0); the destructor dispatches the line and, for an
// assertion, ends the process with status 1.
class LogLine {
 public:
  LogLine(int32_t level, uint32_t category, const char* assert_expression, int32_t error_code, const char* file,
          int line, const char* function);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& Stream() { return text_; }

 private:
  int32_t level_;
  uint32_t category_;
  const char* assert_expression_;
  std::ostringstream text_;
};

// Hands a finished line to the sink; without a sink, assertion lines go to
// the standard error stream and other lines are dropped.
void DispatchLogLine(int32_t level, uint32_t category, const char* text, size_t length, bool is_assert);

// Sink for programs that log to the standard error stream: one write of the
// text and a newline when the stderr threshold admits the level.
void WriteLogToStderr(int32_t level, uint32_t category, const char* text, size_t length, bool is_assert);

// Rows of 16 bytes: "%03X| " offset, hexadecimal column, character column.
std::string HexDump(const void* data, uint32_t length);

// Asks the kernel to back the range with huge pages (the pages fully inside
// it); nothing for a null address or zero length.
void AdviseHugePages(void* address, size_t length);

// Logs HexDump of the bytes as one line, at error level when error is set,
// else at debug level.
void dump(const void* data, int32_t length, bool error);

}  // namespace kwel::abstraction

// The switch keeps a caller's unbraced if/else unambiguous; the gate is
// tested before the LogLine exists, so a disabled level formats nothing.
#define KWEL_LOG_IMPL_(level, category, code)                                                                   \
  switch (0)                                                                                                    \
  case 0:                                                                                                       \
  default:                                                                                                      \
    if (!::kwel::abstraction::IsLoggingEnabled() || !::kwel::abstraction::IsLogLevelEnabled(level)) {          \
    } else                                                                                                      \
      ::kwel::abstraction::LogLine((level), (category), nullptr, (code), __FILE__, __LINE__, __func__).Stream()

#define KWEL_LOG(level) KWEL_LOG_IMPL_(level, ::kwel::abstraction::LOG_CATEGORY_GENERAL, 0)
#define KWEL_LOG_CAT(level, category) KWEL_LOG_IMPL_(level, category, 0)
#define KWEL_LOG_CODE(level, code) KWEL_LOG_IMPL_(level, ::kwel::abstraction::LOG_CATEGORY_GENERAL, code)

#define KWEL_ASSERT(cond)                                                                                      \
  switch (0)                                                                                                    \
  case 0:                                                                                                       \
  default:                                                                                                      \
    if (cond) {                                                                                                 \
    } else                                                                                                      \
      ::kwel::abstraction::LogLine(::kwel::abstraction::LOG_LEVEL_FATAL, ::kwel::abstraction::LOG_CATEGORY_GENERAL, \
                                   #cond, 0, __FILE__, __LINE__, __func__)                                      \
          .Stream()
