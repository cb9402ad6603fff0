#pragma once

// The defragmenter of saved-snapshot container files, as the rest of the
// recorder reaches it: a process-wide list of registered files and passes
// over them within a byte budget. A pass packs each file's first partition,
// merges the partitions behind it into it, and moves content from later
// files into earlier ones, so that later files empty and can be recycled.
// Every function may be called from any thread; passes and list changes are
// serialized by the defragmenter's run mutex, and a list change or a stop
// request makes a running pass end early.

#include <cstdint>
#include <string>

namespace kwel::mediaformats::DefragFiles {

// Receives the reports of a pass (implemented by the heavy-task handler).
class Observer {
 public:
  virtual ~Observer() = default;
  // The file holds no content any more. Called after the pass released the
  // run mutex: the observer may remove the file from the list here.
  virtual void DefragClearedFile(const std::string& fileId, const std::string& path) = 0;
  // The content with wall clock from first to last (epoch ms) now lives in
  // the file with this id. Called on the pass's thread under the run mutex:
  // the observer must not call any DefragFiles function here.
  virtual void DefragMovedRange(const std::string& fileId, int64_t firstMillis, int64_t lastMillis) = 0;
};

// Registers the observer of the reports (null: none). Read at every report,
// so it may change while a pass runs.
void SetObserver(Observer* observer);
// True when the file is listed afterwards. The path is used as given:
// checking it is the registering caller's job.
bool AddFile(const std::string& fileId, const std::string& path);
// Removes every listed file whose id or path equals the text.
void RemoveFile(const std::string& name);
void ClearFiles();
// Returns once no pass runs; a running pass ends at its next check.
void StopDefragmentation();
// One pass: the bytes accounted (moved, appended, written by flushes and
// deletions), or a negative errno value.
int64_t RunDefragmentation(uint64_t byteBudget, int32_t minFragmentationPercent);

}  // namespace kwel::mediaformats::DefragFiles
