#pragma once

// The process-wide defragmenter behind DefragFiles: its run mutex, stop
// flag, budget and block scanner, and the steps of a pass. A pass runs on
// the thread that calls RunDefragmentation; each file is write-locked only
// while it is the destination or a source.
//
// Every move is ordered so that a killed process loses nothing: content is
// copied into free space unseen by readers, synced, made visible in one
// patch (TzrIo::CommitPatch) and synced again before its old place is
// released; in a move between files the destination is flushed and synced
// before the source partition is trimmed or deleted. A kill leaves each
// moved snapshot in its old place, its new one, or both; the database still
// points at the old copy until the range is reported, and a later pass moves
// it again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kwel_mediaformats/blockscanner.h"
#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/tzriofile.h"

namespace kwel::mediaformats::internal {

// One partition under work: the partition, its entry in the block scanner
// and the open file it belongs to.
struct PartitionInfo {
  PartitionInfo(TzrIoPartition* p, BlockScanner::part_entry_t* e, TzrIoFile* f) : partition(p), entry(e), file(f) {}

  TzrIoPartition* partition = nullptr;
  BlockScanner::part_entry_t* entry = nullptr;
  TzrIoFile* file = nullptr;
  // First bytes of a record appended after OpenTail, made visible with the
  // next flush of the partition; offset -1 when none.
  int64_t pendingHeadOffset = -1;
  std::vector<uint8_t> pendingHead;

  // Share of the content span not covered by blocks, in percent.
  int32_t Fragmentation() const;
  std::string ToString() const;
};

// The wall-clock span moved into a destination during one external file pass.
struct Range {
  int64_t first = 0;
  int64_t last = 0;
};

class TzrDefragmenter {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void FileCleared(const std::string& fileId, const std::string& path) = 0;
    virtual void RangeMoved(const std::string& fileId, int64_t firstMillis, int64_t lastMillis) = 0;
  };

  static constexpr int64_t kMaxBlockSize = 0x100000;

  explicit TzrDefragmenter(Observer* observer);
  static TzrDefragmenter& GetInstance();

  bool AddFile(const std::string& fileId, const std::string& path);
  void RemoveFile(const std::string& name);
  void ClearFiles();
  void StopDefragmentation();
  int64_t RunDefragmentation(uint64_t byteBudget, int32_t minFragmentationPercent);
  std::string Dump() const;

  // Test seam: called before each partition of a source file is looked up,
  // with the open source file; null in production.
  using SourceLookupHook = std::function<void(TzrIoFile&)>;
  void SetSourceLookupHook(SourceLookupHook hook) { sourceLookupHook_ = std::move(hook); }

 private:
  bool AddSize(uint64_t n);
  void ForceAddSize(uint64_t n);
  bool IsFragmented(const PartitionInfo& info) const { return minFragmentation_ < info.Fragmentation(); }

  int64_t DefragmentInternalPartitions(PartitionInfo& dst, BlockScanner::file_entry_t& file);
  int64_t DefragmentPartition(PartitionInfo& info);
  int64_t DefragmentFromInternalPartition(PartitionInfo& dst, PartitionInfo& src);
  int64_t Consume(PartitionInfo& dst, PartitionInfo& src);
  int64_t DefragmentFromExternalFile(const std::string& dstId, PartitionInfo& dst,
                                     BlockScanner::file_entry_t& srcFile);
  int64_t DefragmentFromExternalPartition(PartitionInfo& dst, PartitionInfo& src, Range& range);
  int64_t MoveBlocks(PartitionInfo& dst, PartitionInfo& src, Range& range, bool sameFile);
  int64_t ReleaseSource(PartitionInfo& src);
  int64_t Flush(PartitionInfo& info, const char* caller);

  Observer* observer_;
  bool trace_ = false;
  std::mutex runMutex_;
  BlockScanner scanner_;
  std::atomic<bool> defragStop_{false};
  uint64_t defragSize_ = 0;
  uint64_t defragSizeLimit_ = ~uint64_t{0};
  int32_t minFragmentation_ = 0;
  SourceLookupHook sourceLookupHook_;
};

// Forwards the defragmenter's reports to the registered DefragFiles::Observer.
class Trampoline : public TzrDefragmenter::Observer {
 public:
  void FileCleared(const std::string& fileId, const std::string& path) override;
  void RangeMoved(const std::string& fileId, int64_t firstMillis, int64_t lastMillis) override;
};

}  // namespace kwel::mediaformats::internal
