// Test helper: a log location that keeps every Logger::Log line reaching it,
// so tests can check the exact texts (and that a secret never appears).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::testsupport {

struct logger_line_t {
  int32_t level;
  std::string file;
  std::string function;
  std::string message;
};

// Creates the logger when needed and adds one capturing location at the most
// verbose level; the location lives until Logger::Free. Empties the capture.
class LoggerCapture {
 public:
  LoggerCapture();
  ~LoggerCapture();
  LoggerCapture(const LoggerCapture&) = delete;
  LoggerCapture& operator=(const LoggerCapture&) = delete;

  std::vector<logger_line_t> Lines() const;
  // Messages only, in order.
  std::vector<std::string> Messages() const;
  // Every message, file and function name joined, for "contains" checks.
  std::string AllText() const;
  void Clear();
};

}  // namespace kwel::testsupport
