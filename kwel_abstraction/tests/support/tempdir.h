// Test helpers: a scratch directory removed with its contents at the end of
// the test, and a log sink that keeps the lines for inspection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::testsupport {

class TempDir {
 public:
  // A fresh directory below base ("/tmp", "/dev/shm", ...).
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to a new file in the directory and returns its path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

struct log_record_t {
  int32_t level;
  uint32_t category;
  std::string text;
};

// Installs the capturing sink (once per process) and empties it.
void InstallLogCapture();
std::vector<log_record_t> CapturedLog();
// Every line since the process started, whatever was cleared.
std::vector<log_record_t> AllCapturedLog();
void ClearCapturedLog();

// Whole contents of a file.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

}  // namespace kwel::testsupport
