#pragma once

// The list of container files the defragmenter may work on, each described
// as parts (one per partition) cut into blocks: runs of adjacent records that
// are not skip records, of bounded size, each starting where the content may
// be cut (a clock-sync or snapshot-metadata record, or any record after a
// hole). The defragmenter moves whole blocks between files.
//
// One scanner lives inside the process-wide defragmenter, which calls every
// operation under its own run mutex. AddFile, RemoveFile and ClearFiles also
// take the scanner's mutex for the list; Open, Files and Dump take none.

#include <time.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/tzrio.h"

namespace kwel::mediaformats::internal {

class TzrIoFile;

class BlockScanner {
 public:
  // One partition of a registered file: its offset (-1 once the
  // defragmenter merged it away), where its content ended when it was
  // scanned, and its content blocks in file order.
  struct part_entry_t {
    int64_t offset = -1;
    int64_t contentEnd = -1;
    std::vector<bounds_t> blocks;

    std::string ToString() const;
  };

  struct file_entry_t {
    std::vector<part_entry_t> parts;
    std::string fileId;  // chosen by the caller; the key for duplicates
    std::string path;
    struct timespec mtime {};  // of the last scan; 0/0 until the first Open
    dts_cts_t startTime;       // first record that is not a skip record; dts -1 when none

    // No part, or exactly one without blocks.
    bool IsEmpty() const { return parts.empty() || (parts.size() == 1 && parts.front().blocks.empty()); }
    std::string ToString() const;
  };

  static constexpr int64_t kDefaultMaxBlockSize = 0x100000;

  explicit BlockScanner(int64_t maxBlockSize = kDefaultMaxBlockSize) : maxBlockSize_(maxBlockSize) {}

  // True when listed afterwards (added now or already by that id); false
  // when the file cannot be opened or its first record read.
  bool AddFile(const std::string& fileId, const std::string& path);
  // Removes every entry whose id or path equals the text.
  void RemoveFile(const std::string& name);
  void ClearFiles();

  // Opens the entry's file into `file` and brings its parts and blocks up to
  // date, rescanning only when the modification time or the partition layout
  // (the partitions' offsets and where their contents end) changed. The open
  // result (>= 0) or a negative errno; failures leave the entry without
  // parts.
  int64_t Open(int64_t maxBlockSize, TzrIoFile& file, file_entry_t& entry, bool& rescanned);
  // Takes the open file's modification time and content ends as scanned,
  // for a caller that changed the file under its write lock and kept the
  // entry's blocks in step itself.
  static void Remember(const TzrIoFile& file, file_entry_t& entry);

  std::string Dump() const;

  int64_t MaxBlockSize() const { return maxBlockSize_; }
  std::vector<file_entry_t>& Files() { return files_; }
  const std::vector<file_entry_t>& Files() const { return files_; }

 private:
  static int ScanBlocks(int64_t maxBlockSize, TzrIo& io, bounds_t content, part_entry_t& part);

  mutable std::mutex mutex_;
  int64_t maxBlockSize_;
  std::vector<file_entry_t> files_;
};

}  // namespace kwel::mediaformats::internal
