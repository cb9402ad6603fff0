/*
 * Keeps log lines in process-wide vectors so that tests can copy, count or await them.
 * InstallLogCapture registers Capture as the log callback, which stores each line it receives
 * under g_mutex and wakes the waiters. The query functions take the same mutex, so they may run
 * while other threads log.
 */
#include "support/logcapture.h"

#include <condition_variable>
#include <mutex>

#include "kwel_abstraction/log.h"

namespace qv::test {

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<std::string> g_lines;
// Entry i belongs to g_lines[i], so both vectors must grow and be cleared under one lock.
std::vector<uint32_t> g_categories;  // one per line

void Capture(int32_t, uint32_t category, const char* text, size_t length, bool) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(text, length);
  g_categories.push_back(category);
  g_cv.notify_all();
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
  g_categories.clear();
}

std::vector<std::string> CapturedLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

namespace {

// The caller must hold g_mutex, which is not recursive. A line counts once however often it
// contains needle.
size_t CountLocked(const std::string& needle) {
  size_t n = 0;
  for (const auto& line : g_lines) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

size_t CountCapturedLines(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked(needle);
}

size_t CountCapturedLinesInCategory(const std::string& needle, uint32_t category) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (size_t i = 0; i < g_lines.size(); ++i) {
    if (g_categories[i] == category && g_lines[i].find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool WaitForCapturedLine(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate is tested before the first wait, so a line captured earlier succeeds at once.
  return g_cv.wait_for(lock, timeout, [&] { return CountLocked(needle) > 0; });
}

}  // namespace qv::test
