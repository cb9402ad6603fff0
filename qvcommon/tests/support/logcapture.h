// Captures the process's log lines for tests that check what was logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::test {

// Registers the capturing sink (once per process; later calls do nothing).
void InstallLogCapture();
void ClearCapturedLines();
std::vector<std::string> CapturedLines();
// Number of captured lines that contain needle.
size_t CountCapturedLines(const std::string& needle);

}  // namespace qv::test
