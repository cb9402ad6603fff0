// Test helpers of every library's tests: a scratch directory removed with
// its contents at the end of the test, and whole-file reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Tests that reach the log capture through this header keep doing so.
#include "support/kwellogcapture.h"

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

// Whole contents of a file.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

}  // namespace kwel::testsupport
