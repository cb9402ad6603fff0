/*
 * Collects the lines of the process-wide log in memory, so tests can search them or wait for them.
 * Sink stores each line in two lists and wakes the waiters; the query functions read under the
 * same mutex and return copies or counts. Nothing is captured until InstallLogCapture has
 * registered the sink.
 */
#include "support/kwellogcapture.h"

#include <condition_variable>
#include <mutex>

#include "kwel_abstraction/log.h"

namespace kwel::testsupport {

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<log_record_t> g_records;
// Never cleared, unlike g_records.
std::vector<log_record_t> g_all_records;

void Sink(int32_t level, uint32_t category, const char* text, size_t length, bool) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.push_back({level, category, std::string(text, length)});
  g_all_records.push_back(g_records.back());
  g_cv.notify_all();
}

// The caller must hold g_mutex; locking it again here would deadlock, as std::mutex is not
// recursive.
size_t CountLocked(const std::string& needle) {
  size_t n = 0;
  for (const auto& record : g_records) {
    if (record.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

void InstallLogCapture() {
  // The static initialiser runs once even if several threads call this together; later calls only
  // clear the capture.
  static const bool installed = [] {
    abstraction::SetLogCallback(&Sink);
    abstraction::SetLogLevel(abstraction::LOG_LEVEL_DEBUG);
    return true;
  }();
  (void)installed;
  ClearCapturedLog();
}

void ClearCapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.clear();
}

std::vector<log_record_t> CapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_records;
}

std::vector<log_record_t> AllCapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_all_records;
}

std::vector<std::string> CapturedLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> lines;
  lines.reserve(g_records.size());
  for (const auto& record : g_records) lines.push_back(record.text);
  return lines;
}

size_t CountCapturedLines(const std::string& needle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked(needle);
}

size_t CountCapturedLinesInCategory(const std::string& needle, uint32_t category) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& record : g_records) {
    if (record.category == category && record.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool LogContains(const std::string& needle) { return CountCapturedLines(needle) > 0; }

bool WaitForCapturedLine(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The condition is tested before the first wait, so a line captured earlier counts at once.
  // Waiting releases the mutex, which lets Sink add lines.
  return g_cv.wait_for(lock, timeout, [&] { return CountLocked(needle) > 0; });
}

bool WaitForCapturedLines(const std::string& needle, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, timeout, [&] { return CountLocked(needle) >= count; });
}

}  // namespace kwel::testsupport
