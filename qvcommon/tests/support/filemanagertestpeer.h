// Access to the private state of a qv::FileManager for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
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

  // The ongoing-recycling map: id -> state, and an entry put in directly.
  static std::map<std::string, int32_t> OngoingRecyclingStates() {
    std::lock_guard<std::mutex> lock(FileManager::ongoing_recycling_tasks_mutex_);
    std::map<std::string, int32_t> states;
    for (const auto& [id, task] : FileManager::ongoing_recycling_tasks_) states[id] = task.state;
    return states;
  }
  static void AddOngoingRecyclingTask(const FileInfoEx& file, int32_t state) {
    std::lock_guard<std::mutex> lock(FileManager::ongoing_recycling_tasks_mutex_);
    FileManager::ongoing_recycling_tasks_[file.file_id] = FileManager::OngoingRecyclingTask{file, state};
  }

  // Called after each step of a move to the main volume that a crash could
  // end it at; empty: none.
  static void SetMoveStepHook(std::function<void(const std::string& step)> hook) {
    FileManager::move_step_hook_ = std::move(hook);
  }

 private:
  FileManager& manager_;
};

}  // namespace qv
