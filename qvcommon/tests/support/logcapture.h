// Captures the process's log lines for tests that check what was logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// Registers the capturing sink (once per process; later calls do nothing).
void InstallLogCapture();
void ClearCapturedLines();
std::vector<std::string> CapturedLines();
// Number of captured lines that contain needle.
size_t CountCapturedLines(const std::string& needle);
// The same, counting only lines logged with exactly this category mask.
size_t CountCapturedLinesInCategory(const std::string& needle, uint32_t category);
// Waits until a line containing needle has been captured, at most timeout
// (a guard against hangs); false when none came.
bool WaitForCapturedLine(const std::string& needle, std::chrono::milliseconds timeout);

}  // namespace qv::test
