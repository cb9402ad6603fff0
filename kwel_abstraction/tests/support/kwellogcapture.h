// Test helper: the one capturing sink of the kwel log for every library's
// tests, so that a test process never has two sinks competing for the one
// registration the log allows. Any thread may log while a test reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwel::testsupport {

struct log_record_t {
  int32_t level;
  uint32_t category;
  std::string text;
};

// Registers the capturing sink (once per process, which also sets the level
// to debug) and empties the capture.
void InstallLogCapture();
void ClearCapturedLog();
std::vector<log_record_t> CapturedLog();
// Every line since the sink was registered, whatever was cleared.
std::vector<log_record_t> AllCapturedLog();

// The texts of the captured lines.
std::vector<std::string> CapturedLines();
// Number of captured lines that contain needle.
size_t CountCapturedLines(const std::string& needle);
// The same, counting only lines logged with exactly this category mask.
size_t CountCapturedLinesInCategory(const std::string& needle, uint32_t category);
bool LogContains(const std::string& needle);
// Waits until a line containing needle has been captured, at most timeout
// (a guard against hangs); false when none came.
bool WaitForCapturedLine(const std::string& needle, std::chrono::milliseconds timeout);
// Waits until at least count captured lines contain needle, at most timeout.
bool WaitForCapturedLines(const std::string& needle, size_t count, std::chrono::milliseconds timeout);

}  // namespace kwel::testsupport
