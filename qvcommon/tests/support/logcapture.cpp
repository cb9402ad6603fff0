#include "support/logcapture.h"

#include <mutex>

#include "kwel_abstraction/log.h"

namespace qv::test {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void Capture(int32_t, uint32_t, const char* text, size_t length, bool) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(text, length);
}

}  // namespace

void InstallLogCapture() {
  static const bool installed = [] {
    kwel::abstraction::SetLogCallback(&Capture);
    kwel::abstraction::SetLogLevel(kwel::abstraction::LOG_LEVEL_DEBUG);
    return true;
  }();
  (void)installed;
}

void ClearCapturedLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

std::vector<std::string> CapturedLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

size_t CountCapturedLines(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& line : g_lines) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qv::test
