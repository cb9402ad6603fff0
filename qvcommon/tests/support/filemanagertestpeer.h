// Access to the private state of a qv::FileManager for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvcommon/filemanager.h"

namespace qv {

class FileManagerTestPeer {
 public:
  explicit FileManagerTestPeer(FileManager& manager) : manager_(manager) {}

  std::string NewFileId() { return manager_.NewFileId(); }
  const std::vector<std::string>& BackupPatterns() const { return manager_.backup_patterns_; }
  int32_t MaxCachedFreeFiles() const { return manager_.max_cached_free_files_; }
  static int64_t FileSize() { return FileManager::file_size_.load(); }

 private:
  FileManager& manager_;
};

}  // namespace qv
