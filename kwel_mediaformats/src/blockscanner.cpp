/*
 * Keeps a list of TZR files and maps the records of each partition to byte ranges, called blocks,
 * that leave out skip records. AddFile registers a file with the time of its first real record;
 * Open fills in the blocks through ScanBlocks, or keeps those of an earlier scan while
 * modification time and partition layout still match. Remember refreshes these two marks without a
 * scan. AddFile, RemoveFile and ClearFiles hold mutex_ around the shared list, whereas Open and
 * Remember work on the entry they are given and take no lock.
 */
#include "kwel_mediaformats/blockscanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/tzriofile.h"

namespace kwel::mediaformats::internal {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr const char* kEnter = "#-> BlockScanner::";
constexpr const char* kLeave = "<-# BlockScanner::";
constexpr const char* kInside = "    BlockScanner::";

// Accepts an error code of either sign. The strerror_r used here returns the address of the text,
// which need not lie in buffer, so the return value is what gets copied.
std::string ErrnoText(int64_t negative) {
  char buffer[128];
  return std::string(::strerror_r(static_cast<int>(negative < 0 ? -negative : negative), buffer, sizeof(buffer)));
}

std::string RangeText(const bounds_t& b) {
  return "[" + std::to_string(b.size) + "@" + std::to_string(b.offset) + "]";
}

}  // namespace

namespace {

// Where a partition's content ends: the range that the scan walks.
int64_t ContentEnd(const TzrIoPartition& partition) {
  // Open and Remember must both take the end from here, or the comparison in Open would report a
  // change that never happened.
  return (partition.Content().IsValid() ? partition.Content() : partition.PartitionContent()).End();
}

}  // namespace

std::string BlockScanner::part_entry_t::ToString() const {
  // Runs from the first block to the end of the last, gaps included; -1 in both fields stands for
  // no blocks.
  bounds_t span{-1, -1};
  if (!blocks.empty()) {
    span = {blocks.front().offset, blocks.back().End() - blocks.front().offset};
  }
  return "Partition(offset=" + std::to_string(offset) + " content=" + RangeText(span) +
         " blocks=" + std::to_string(blocks.size()) + ")";
}

std::string BlockScanner::file_entry_t::ToString() const {
  std::ostringstream os;
  os << "File(" << path << " start_time=" << "TS(dts=" << startTime.dts.value
     << " pts=" << startTime.dts.value + static_cast<int64_t>(startTime.cts)
     << " clockrate=" << startTime.dts.clockRate << ")" << " parts=" << parts.size()
     << " Empty=" << (IsEmpty() ? 1 : 0) << ")";
  return os.str();
}

// The id alone decides what is a duplicate: a known id with another path returns true and keeps
// the old entry. A file that cannot be opened or read leaves the list as it was.
bool BlockScanner::AddFile(const std::string& fileId, const std::string& path) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "AddFile" << " file_name=" << path;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : files_) {
    if (entry.fileId == fileId) {
      KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "AddFile" << " Already in list";
      return true;
    }
  }
  TzrIo io;
  const int64_t opened = io.Open(path, false);
  if (opened < 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kLeave << "AddFile" << " Could not open '" << path
                                << "'. err=" << ErrnoText(opened);
    return false;
  }
  record_info_t first;
  const int64_t read = io.ReadRecordHeaderSkippingSkips(0, first);
  if (read < 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kLeave << "AddFile" << " Could not read '" << path
                                << "' err=" << ErrnoText(read);
    return false;
  }
  file_entry_t entry;
  entry.fileId = fileId;
  entry.path = path;
  // A file of skip records only has no start time.
  entry.startTime = read > 0 ? first.timestamps : dts_cts_t{{-1, 0}, 0};
  files_.push_back(std::move(entry));
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "AddFile" << " file_name=" << path << " items=" << files_.size();
  return true;
}

void BlockScanner::RemoveFile(const std::string& name) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RemoveFile" << " file_name=" << name;
  size_t removed = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // One name can match several entries, since the same path may be listed under different ids.
    const auto end = std::remove_if(files_.begin(), files_.end(), [&](const file_entry_t& e) {
      return e.path == name || e.fileId == name;
    });
    removed = static_cast<size_t>(files_.end() - end);
    files_.erase(end, files_.end());
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "RemoveFile" << " items=" << removed;
}

void BlockScanner::ClearFiles() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "ClearFiles";
  {
    std::lock_guard<std::mutex> guard(mutex_);
    files_.clear();
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "ClearFiles";
}

// Returns the result of opening the file, or a negative error with entry.parts empty, so a
// half-finished scan is never taken for a complete one. rescanned tells whether a scan was
// started.
int64_t BlockScanner::Open(int64_t maxBlockSize, TzrIoFile& file, file_entry_t& entry, bool& rescanned) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "Open" << " file=" << entry.ToString() << " parts=" << entry.parts.size();
  rescanned = false;
  const int64_t opened = file.Open(entry.path, false);
  if (opened < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kLeave << "Open" << " Could not open '" << entry.path
                              << " err=" << ErrnoText(opened);
    entry.parts.clear();
    return opened;
  }
  struct timespec mtime {};
  if (!file.GetMtime(mtime)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kLeave << "Open" << " Could not stat '" << entry.path;
    entry.parts.clear();
    return -EIO;
  }
  // A difference in either direction counts, so a file replaced by an older copy is scanned again
  // too.
  if (mtime.tv_sec != entry.mtime.tv_sec || mtime.tv_nsec != entry.mtime.tv_nsec) {
    entry.mtime = mtime;
    KWEL_LOG(LOG_LEVEL_INFO) << kInside << "Open" << " ModificationTime updated";
    entry.parts.clear();
  }
  const auto& partitions = file.Partitions();
  if (!entry.parts.empty()) {
    // Comparing the counts first keeps the iterator in the loop below from running past the last
    // partition.
    bool same = entry.parts.size() == partitions.size();
    auto it = partitions.begin();
    // An append within one tick of the file system's clock keeps the
    // modification time; the content end it moved tells it.
    for (size_t i = 0; same && i < entry.parts.size(); ++i, ++it) {
      same = entry.parts[i].offset == it->Full().offset && entry.parts[i].contentEnd == ContentEnd(*it);
    }
    if (same) {
      KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "Open" << " no scan needed";
      return opened;
    }
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "Open" << " partition layout drift, forcing rescan";
    entry.parts.clear();
  }
  rescanned = true;
  for (auto& partition : file.Partitions()) {
    part_entry_t part;
    part.offset = partition.Full().offset;
    part.contentEnd = ContentEnd(partition);
    const int r = partition.OpenContent(
        [&](TzrIo& io, bounds_t content) { return ScanBlocks(maxBlockSize, io, content, part); });
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kLeave << "Open" << " Scanning failed: " << ErrnoText(r);
      entry.parts.clear();
      return r;
    }
    entry.parts.push_back(std::move(part));
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "Open" << " Partition scanned: " << entry.ToString();
  return opened;
}

// Marks the blocks in entry as current for the file as it now stands, so that the next Open can
// skip the scan. The blocks are neither checked nor adjusted here; the caller must have them right
// beforehand.
void BlockScanner::Remember(const TzrIoFile& file, file_entry_t& entry) {
  struct timespec mtime {};
  if (file.GetMtime(mtime)) {
    entry.mtime = mtime;
  }
  for (auto& part : entry.parts) {
    for (const auto& partition : file.Partitions()) {
      if (partition.Full().offset == part.offset) {
        part.contentEnd = ContentEnd(partition);
        break;
      }
    }
  }
}

int BlockScanner::ScanBlocks(int64_t maxBlockSize, TzrIo& io, bounds_t content, part_entry_t& part) {
  if (!content.IsValid()) {
    return 0;
  }
  const int64_t end = content.End();
  int64_t pos = content.offset;
  while (pos < end) {
    record_info_t rec;
    const int64_t next = io.ReadRecordHeader(pos, rec);
    if (next == 0) {
      return -EIO;
    }
    if (next < 0) {
      return static_cast<int>(next);
    }
    if (rec.tid != TZR_TID_SKIP) {
      const bool cutPoint = rec.tid == TZR_TID_SNAPSHOT_META || rec.tid == TZR_TID_CLOCK_SYNC;
      // A gap left by skip records starts a new block. So does the size limit, but only at a
      // snapshot or clock sync record, so a block can outgrow it: with a limit of 1000 and a block
      // of 900, a 200-byte clock sync opens a new block, while another record extends the old one
      // to 1100. The empty test must come first, as back() needs an element.
      if (part.blocks.empty() || part.blocks.back().End() != rec.offset ||
          (part.blocks.back().size + rec.size > maxBlockSize && cutPoint)) {
        part.blocks.push_back(bounds_t{rec.offset, rec.size});
      } else {
        part.blocks.back().size = rec.offset + rec.size - part.blocks.back().offset;
      }
    }
    pos = next;
  }
  return 0;
}

std::string BlockScanner::Dump() const {
  std::ostringstream os;
  os << "*** BLOCKSCANNER ***\n";
  os << "Config:" << " max_block_size=" << maxBlockSize_ << "\n";
  os << "Files: (" << files_.size() << ")\n";
  for (const auto& entry : files_) {
    os << " * " << entry.ToString() << "\n";
    for (const auto& part : entry.parts) {
      os << " * = " << part.ToString() << "\n";
      int64_t previousEnd = -1;
      for (const auto& block : part.blocks) {
        // Blocks of 100 bytes at 0 and 50 bytes at 160 print a skip from @100 to @160.
        if (previousEnd >= 0 && block.offset != previousEnd) {
          os << " * skip from @" << previousEnd << " to @" << block.offset << "\n";
        }
        os << " * = - " << RangeText(block) << "\n";
        previousEnd = block.End();
      }
    }
  }
  os << "---------------\n";
  return os.str();
}

}  // namespace kwel::mediaformats::internal
