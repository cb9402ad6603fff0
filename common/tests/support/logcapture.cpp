/*
 * Keeps log lines in memory for tests: the Logger passes them to a CaptureLocation, which appends
 * them to one global list, and LoggerCapture hands out copies of it. A mutex guards the list, so
 * threads may log while a test reads. The list is shared by every LoggerCapture, not owned by one.
 */
#include "support/logcapture.h"

#include <mutex>

#include "common/logger.h"

namespace kwel::testsupport {

namespace {

std::mutex g_mutex;
std::vector<logger_line_t> g_lines;

class CaptureLocation : public BaseLogLocation {
 public:
  CaptureLocation() : BaseLogLocation(Variant()) { SetLevel(4); }
  void Log(int32_t level, const char* file, uint32_t, const char* function, const std::string& message) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A std::string cannot be built from a null pointer, so missing names are stored as empty
    // text.
    g_lines.push_back({level, file != nullptr ? file : "", function != nullptr ? function : "", message});
  }
  void LogPreformatted(int32_t level, const char* text, size_t length) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({level, "", "", std::string(text, length)});
  }
  void SetFileIndex(uint32_t) override {}
};

}  // namespace

LoggerCapture::LoggerCapture() {
  Logger::Free(true);
  Logger::Init();
  Logger::AddLogLocation(new CaptureLocation());
  // Comes last, so that lines from an earlier capture or from the setup itself are dropped.
  Clear();
}

LoggerCapture::~LoggerCapture() { Logger::Free(true); }

std::vector<logger_line_t> LoggerCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> LoggerCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) out.push_back(line.message);
  return out;
}

std::string LoggerCapture::AllText() const {
  std::string out;
  for (const auto& line : Lines()) out += line.file + "|" + line.function + "|" + line.message + "\n";
  return out;
}

void LoggerCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace kwel::testsupport
