/*
 * Packs media files in place and moves blocks from later recordings into earlier ones, so that
 * free space gathers and whole files can empty. A pass sorts the scanned files by start time and
 * takes them in turn as destination: the first partition is compacted, absorbs the partitions
 * behind it, then takes blocks from the files further down the list. The scanner's file entries,
 * with their partition and block lists, are shared by these steps and edited as data moves, so
 * they must keep matching what is on disk. One mutex serialises passes and changes to the file
 * set, while a stop flag, also raised when the byte budget is spent, ends a pass early. The
 * DefragFiles functions forward to one process-wide instance.
 */
#include "kwel_mediaformats/tzrdefragmenter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "kwel_abstraction/log.h"
#include "kwel_media/mediatypes.h"

namespace kwel::mediaformats {

namespace internal {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

namespace {

constexpr const char* kEnter = "#-> TzrDefragmenter::";
constexpr const char* kLeave = "<-# TzrDefragmenter::";
constexpr const char* kInside = "    TzrDefragmenter::";
// Free bytes the destination partition must have before a merge with the next partition of the
// same file is tried.
constexpr int64_t kMergeRoom = 512;
// Room kept for metadata behind an appended block. The tests compare strictly, so a 1000-byte
// block needs at least 1512 free bytes: 1000 + 511 = 1511, which must be less than the free space.
constexpr int64_t kBlockMargin = 511;
// Number of leading bytes of the first appended block that are held back until the destination's
// new footer and header are written.
constexpr int64_t kRecordHead = 12;

// Not owned. Null means that nobody is told, and the trampoline then drops the report.
std::atomic<DefragFiles::Observer*> g_observer{nullptr};

// Takes an error code of either sign. This strerror_r returns the text, which need not be in the
// buffer, so the result is built from the returned pointer.
std::string ErrnoText(int64_t negative) {
  char buffer[128];
  return std::string(::strerror_r(static_cast<int>(negative < 0 ? -negative : negative), buffer, sizeof(buffer)));
}

std::string BlockText(const bounds_t& b) { return "[" + std::to_string(b.size) + "@" + std::to_string(b.offset) + "]"; }

// The clock rate test also keeps a zero rate out of the rescaling in StartsBefore.
bool HasStamp(const dts_cts_t& ts) { return ts.dts.clockRate != 0 && ts.dts.value >= 0; }

// Files with an invalid start time first, then by start time; the values
// are compared at the other file's clock rate.
bool StartsBefore(const BlockScanner::file_entry_t& a, const BlockScanner::file_entry_t& b) {
  const bool aValid = HasStamp(a.startTime), bValid = HasStamp(b.startTime);
  if (aValid != bValid) {
    return !aValid;
  }
  // Two files without a valid start compare as equal, which keeps the ordering consistent and lets
  // the stable sort leave them in their existing order.
  if (!aValid) {
    return false;
  }
  // With a at 90000 ticks of a 90000 Hz clock and b at 2000 ticks of a 1000 Hz clock, a becomes
  // 1000 and sorts first.
  return kwel::media::RescaleTimestamp(a.startTime.dts.value, a.startTime.dts.clockRate, b.startTime.dts.clockRate) <
         b.startTime.dts.value;
}

}  // namespace

// Process-wide, constructed at program start: the trace switch is read from
// the environment the process started with.
Trampoline g_trampoline;
// Defined after the trampoline, so the observer it points to is constructed before it and
// destroyed after it.
TzrDefragmenter g_defragmenter(&g_trampoline);

void Trampoline::FileCleared(const std::string& fileId, const std::string& path) {
  // The pointer is loaded once into a local, so the null test and the call use the same observer
  // even if SetObserver runs in between.
  if (DefragFiles::Observer* o = g_observer.load(std::memory_order_acquire)) {
    o->DefragClearedFile(fileId, path);
  }
}

void Trampoline::RangeMoved(const std::string& fileId, int64_t firstMillis, int64_t lastMillis) {
  if (DefragFiles::Observer* o = g_observer.load(std::memory_order_acquire)) {
    o->DefragMovedRange(fileId, firstMillis, lastMillis);
  }
}

// Percentage of the partition's content area that no block covers: 750 bytes of blocks in 1000
// bytes of content give 25. The division rounds coverage down, so 999 of 1000 still gives 1.
// Without blocks the layout alone decides between 0 and 100.
int32_t PartitionInfo::Fragmentation() const {
  if (entry->blocks.empty()) {
    return partition->IsCompact() ? 0 : 100;
  }
  const int64_t c = partition->PartitionContent().size;
  int64_t s = 0;
  for (const auto& b : entry->blocks) {
    s += b.size;
  }
  // Guards the division below; a partition without content counts as unfragmented.
  if (c <= 0) {
    return 0;
  }
  return static_cast<int32_t>(100 - (s * 100 / c));
}

std::string PartitionInfo::ToString() const {
  std::ostringstream os;
  os << *partition << " " << entry->ToString() << " Fragmentation=" << Fragmentation();
  return os.str();
}

// Tracing depends on the variable being set at all; its value is not looked at.
TzrDefragmenter::TzrDefragmenter(Observer* observer)
    : observer_(observer), trace_(std::getenv("KWEL_MEDIAFORMATS_DEFRAG_TRACE") != nullptr), scanner_(kMaxBlockSize) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kInside << "TzrDefragmenter" << "Trace is enabled!";
  }
}

TzrDefragmenter& TzrDefragmenter::GetInstance() { return g_defragmenter; }

// The inverted if with an empty branch skips the evaluation of the streamed operands while tracing
// is off, and its own else keeps an else in the calling code from binding to the macro's if. It
// reads trace_, so it works only inside member functions.
#define DEFRAG_TRACE \
  if (!trace_) {        \
  } else                \
    KWEL_LOG(LOG_LEVEL_INFO) << kInside

bool TzrDefragmenter::AddFile(const std::string& fileId, const std::string& path) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "AddFile";
  // Raised before the lock is requested, so a running pass sees it, winds up and releases the
  // mutex; otherwise this call would wait for the whole pass. The flag stays up until the next
  // RunDefragmentation lowers it.
  defragStop_ = true;
  std::lock_guard<std::mutex> lock(runMutex_);
  return scanner_.AddFile(fileId, path);
}

void TzrDefragmenter::RemoveFile(const std::string& name) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RemoveFile";
  defragStop_ = true;
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    scanner_.RemoveFile(name);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "RemoveFile";
}

void TzrDefragmenter::ClearFiles() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "ClearFiles";
  defragStop_ = true;
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    scanner_.ClearFiles();
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "ClearFiles";
}

// Blocks until the running pass has let go of the mutex. FileCleared reports are sent after that
// point, so they can still arrive when this returns.
void TzrDefragmenter::StopDefragmentation() {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "StopDefragmentation";
  defragStop_ = true;
  { std::lock_guard<std::mutex> lock(runMutex_); }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "StopDefragmentation";
}

std::string TzrDefragmenter::Dump() const {
  std::ostringstream os;
  os << "*** Defragmenter ***\n";
  os << "defrag_stop_=" << (defragStop_.load() ? 1 : 0) << "\n";
  os << "defrag_size_=" << defragSize_ << "\n";
  os << "defrag_size_limit_=" << defragSizeLimit_ << "\n";
  os << scanner_.Dump();
  return os.str();
}

// Asks for budget before a block is copied. The total must stay strictly below the limit: with a
// limit of 1000 and 600 used, 399 is granted and 400 is refused. A refusal leaves the total
// unchanged and raises the stop flag, so later requests in the pass are refused too.
bool TzrDefragmenter::AddSize(uint64_t n) {
  if (defragStop_) {
    return false;
  }
  // Tests for wrap-around by subtraction, because the sum in the comparison below could itself
  // overflow.
  if (n > std::numeric_limits<uint64_t>::max() - defragSize_) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "AddSize" << "Defragmented over "
                                << std::numeric_limits<uint64_t>::max() << " bytes!";
    defragStop_ = true;
    return false;
  }
  if (defragSize_ + n < defragSizeLimit_) {
    defragSize_ += n;
    return true;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kInside << "AddSize" << " Defragment size limit reached. size=" << n
                           << " limit=" << defragSizeLimit_;
  defragStop_ = true;
  return false;
}

// Books bytes whose writing cannot be declined, such as headers, footers and skip records. The
// total may therefore pass the limit; the stop flag then makes the next AddSize refuse.
void TzrDefragmenter::ForceAddSize(uint64_t n) {
  defragSize_ += n;
  if (defragSize_ >= defragSizeLimit_) {
    KWEL_LOG(LOG_LEVEL_INFO) << kInside << "ForceAddSize" << " Defragment size limit reached. size=" << n
                             << " limit=" << defragSizeLimit_;
    defragStop_ = true;
  }
}

// Returns the bytes booked in this pass, or a negative error code. Opening and locking problems
// with a destination file do not count as errors: the pass skips the file or ends, and still
// returns its total.
int64_t TzrDefragmenter::RunDefragmentation(uint64_t byteBudget, int32_t minFragmentationPercent) {
  KWEL_LOG(LOG_LEVEL_INFO) << kEnter << "RunDefragmentation" << " defrag_size_limit=" << byteBudget
                           << " min_fragmentation_limit=" << minFragmentationPercent;
  // Makes a pass already running on another thread finish early. The flag may be lowered only
  // under the mutex, or that pass could miss the request.
  defragStop_ = true;
  std::unique_lock<std::mutex> lock(runMutex_);
  defragSize_ = 0;
  defragStop_ = false;
  defragSizeLimit_ = byteBudget;
  minFragmentation_ = minFragmentationPercent;
  // Emptied files are collected here and reported after the mutex is released. A drained file
  // comes up again later as a destination; keying by id keeps that to one report.
  std::map<std::string, std::string> emptied;

  auto& files = scanner_.Files();
  // Blocks are appended to the destination in list order, so going from earlier to later start
  // times keeps the recording in sequence.
  std::stable_sort(files.begin(), files.end(), StartsBefore);
  for (size_t i = 0; i < files.size(); ++i) {
    BlockScanner::file_entry_t& entry = files[i];
    DEFRAG_TRACE << "Defragment" << " " << entry.ToString();
    TzrIoFile dstFile("DefragDst");
    bool scanned = false;
    int64_t r = scanner_.Open(scanner_.MaxBlockSize(), dstFile, entry, scanned);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "RunDefragmentation" << " Could not open dstfile=" << entry.path
                                  << " during_scan=" << (scanned ? 1 : 0) << " err=" << ErrnoText(r);
      // A file that has disappeared costs only itself; any other open error ends the pass.
      if (r == -ENOENT) {
        continue;
      }
      break;
    }
    if (entry.IsEmpty()) {
      KWEL_LOG(LOG_LEVEL_INFO) << kInside << "RunDefragmentation" << " File is empty.";
      emptied[entry.fileId] = entry.path;
      continue;
    }
    r = dstFile.WriteLock();
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kLeave << " Could not writelock. err=" << ErrnoText(r);
      break;
    }
    if (!entry.parts.empty()) {
      // The entry holds offsets from a scan, so the partition is looked up again in the file as it
      // is loaded now. If the two disagree, nothing in this file is touched.
      const auto first = dstFile.FindPartition(entry.parts.front().offset);
      if (first == dstFile.End()) {
        KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "RunDefragmentation"
                                    << " stale projection \xE2\x80\x94 partition at offset=" << entry.parts.front().offset
                                    << " not loaded; skipping dst file=" << entry.path;
        dstFile.WriteUnlock();
        continue;
      }
      PartitionInfo dst{&*first, &entry.parts.front(), &dstFile};
      r = DefragmentInternalPartitions(dst, entry);
      if (r < 0) {
        return r;
      }
      // Only files behind the destination give up blocks, so data moves from later entries to
      // earlier ones. Once the budget is spent AddSize refuses further blocks.
      for (size_t j = i + 1; j < files.size(); ++j) {
        r = DefragmentFromExternalFile(entry.fileId, dst, files[j]);
        if (r < 0) {
          return r;
        }
        if (files[j].IsEmpty()) {
          emptied[files[j].fileId] = files[j].path;
        }
      }
    }
    r = dstFile.Sync();
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "RunDefragmentation" << " dst Sync failed: " << ErrnoText(r);
      return r;
    }
    BlockScanner::Remember(dstFile, entry);
    r = dstFile.WriteUnlock();
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "RunDefragmentation" << " Could not unlock write. err=" << ErrnoText(r);
    }
    // Tested only after the sync and the unlock, so a stopped pass still leaves the current file
    // synced and its entry remembered.
    if (defragStop_) {
      break;
    }
  }
  // Copied while the mutex is held, since another pass may reset the counter as soon as it is
  // released.
  const int64_t result = static_cast<int64_t>(defragSize_);
  lock.unlock();
  for (const auto& [id, path] : emptied) {
    KWEL_LOG(LOG_LEVEL_INFO) << kInside << "RunDefragmentation" << " Reporing empty file. file_id=" << id
                             << " file_name=" << path;
    observer_->FileCleared(id, path);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kLeave << "RunDefragmentation" << " ret=" << result;
  return result;
}

// Alternates between compacting the first partition and merging the next one into it, because each
// merge leaves the old footer and header as holes to be closed. Every round removes an entry,
// moves on to the next or returns, so the loop ends.
int64_t TzrDefragmenter::DefragmentInternalPartitions(PartitionInfo& dst, BlockScanner::file_entry_t& file) {
  // Index 0 is the destination itself.
  size_t candidate = 1;
  for (;;) {
    int64_t r = DefragmentPartition(dst);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentInternalPartitions" << " Could not defrag:" << file.path
                                  << " " << dst.entry->ToString();
      return r;
    }
    if (defragStop_ || candidate >= file.parts.size()) {
      return 0;
    }
    BlockScanner::part_entry_t& next = file.parts[candidate];
    const auto position = dst.file->FindPartition(next.offset);
    if (position == dst.file->End()) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentInternalPartitions"
                                  << " stale projection \xE2\x80\x94 partition at offset=" << next.offset
                                  << " not loaded; skipping file=" << file.path;
      return 0;
    }
    PartitionInfo src{&*position, &next, dst.file};
    r = DefragmentFromInternalPartition(dst, src);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentInternalPartitions" << " Could not int defrag:" << file.path
                                  << " " << dst.entry->ToString() << " " << next.ToString();
      return r;
    }
    // An offset of -1 marks a partition that was absorbed or deleted. Its entry is erased and the
    // index stays, as the following partition has moved into that place; a partition that remains
    // is stepped over.
    if (next.offset == -1) {
      file.parts.erase(file.parts.begin() + static_cast<std::ptrdiff_t>(candidate));
      dst.entry = &file.parts.front();
    } else {
      ++candidate;
    }
  }
}

// Slides the blocks towards the start of the content, so the holes between them merge behind the
// last one. Returns 0 if nothing needed doing, 1 after a rewrite, or a negative error. With
// content at 100 and blocks [50@100] and [30@200], the first stays, the second moves to 150 and
// the free space starts at 180.
int64_t TzrDefragmenter::DefragmentPartition(PartitionInfo& info) {
  TzrIoPartition& p = *info.partition;
  int64_t r = p.LoadSeekpoints();
  if (r < 0) {
    return r;
  }
  if (p.IsCompact() && !IsFragmented(info)) {
    return 0;
  }
  if (!p.IsCompact()) {
    p.MarkDirtyIfNotCompact();
    KWEL_LOG(LOG_LEVEL_INFO) << kInside << "DefragmentPartition" << " Partition layout optimized.";
    // Header at the start of the slot, footer right after the content and
    // free space as single skip records, before anything moves: the holes
    // then consist of skip records only.
    r = Flush(info, "DefragmentPartition");
    if (r < 0) {
      return r;
    }
  }
  auto& blocks = info.entry->blocks;
  // End of the part already packed. Blocks must be in ascending order without overlap; one that
  // starts before this position is rejected with -EINVAL.
  int64_t b = p.PartitionContent().offset;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Copied by value, because the list entry is overwritten and the list may be reallocated
    // further down while the old bounds are still needed.
    const bounds_t block = blocks[i];
    if (block.offset == b) {
      DEFRAG_TRACE << "DefragmentPartition " << BlockText(block) << " is continuous";
      b = block.End();
      continue;
    }
    DEFRAG_TRACE << "DefragmentPartition " << BlockText(block) << " copy to " << b;
    if (block.offset < b) {
      return -EINVAL;
    }
    // A hole that cannot take the block's first record stays for a later
    // pass: copying over bytes still in use is what a kill must not meet.
    record_info_t first;
    r = info.file->ReadRecordHeader(block.offset, first);
    // A result of 0 means that no record was found where a block should start, so it is treated as
    // an I/O error.
    if (r <= 0) {
      return r < 0 ? r : -EIO;
    }
    const int64_t hole = block.offset - b;
    // The first record must either fill the hole exactly or leave room for a skip record over the
    // remainder. A record of 80 bytes fits a hole of 80, but a hole of 81 is refused if a skip
    // record needs more than one byte.
    if (first.size != hole && first.size > hole - MinSkipRecordSize()) {
      DEFRAG_TRACE << "DefragmentPartition " << BlockText(block) << " hole of " << hole << " too small, left in place";
      b = block.End();
      continue;
    }
    // Without budget the block stays where it is. The hole in front of it is written as skip data,
    // so that records can still be walked across it, and the loop ends with the final flush still
    // to come.
    if (!AddSize(static_cast<uint64_t>(block.size))) {
      KWEL_LOG(LOG_LEVEL_INFO) << kInside << "DefragmentPartition" << " Limit Reached:" << b << ":" << hole;
      const bounds_t gap{b, hole};
      info.file->BeginPatch();
      // Before the first block the gap lies ahead of the partition's content.
      r = gap.offset >= p.Content().offset ? p.DeleteRange(gap) : info.file->FillSkip(gap.offset, gap.End());
      if (r >= 0) {
        r = info.file->CommitPatch();
      } else {
        info.file->AbortPatch();
      }
      if (r < 0) {
        KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentPartition" << " Could not write skip:" << ErrnoText(r);
        return r;
      }
      ForceAddSize(static_cast<uint64_t>(hole));
      break;
    }
    r = p.MoveContentIntoHole(b, block);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kLeave << "DefragmentPartition" << " Could not move data:" << ErrnoText(r);
      return r;
    }
    // The move returns the position behind the last byte it placed. With the packed end at 100, a
    // block [60@150] and a result of 140, 40 bytes moved: the entry becomes [40@100], the rest is
    // listed as [20@190] and packing resumes at 210.
    const int64_t moved = r - b;
    blocks[i] = {b, moved};
    if (moved == block.size) {
      b = r;
    } else {
      // A record larger than the hole stopped the move: the rest stays put.
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    bounds_t{block.offset + moved, block.size - moved});
      // Steps over the entry just inserted, which is to stay in place.
      ++i;
      b = block.End();
      DEFRAG_TRACE << "DefragmentPartition " << BlockText(block) << " moved " << moved << ", rest left in place";
    }
  }
  // Blocks may have moved and holes changed, so the header, footer and free space are written to
  // match.
  r = Flush(info, "DefragmentPartition");
  if (r < 0) {
    return r;
  }
  DEFRAG_TRACE << "DefragmentPartition" << " written=" << r;
  return 1;
}

// Both seek point tables must be loaded first, since Consume sizes the merged footer by their
// combined count. A return of 0 leaves both partitions as separate entries.
int64_t TzrDefragmenter::DefragmentFromInternalPartition(PartitionInfo& dst, PartitionInfo& src) {
  int64_t r = dst.partition->LoadSeekpoints();
  if (r < 0) {
    return r;
  }
  if ((r = src.partition->LoadSeekpoints()) < 0) {
    return r;
  }
  if (dst.partition->FreeSpace() >= kMergeRoom) {
    return Consume(dst, src);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kInside << "DefragmentFromInternalPartition" << " Not enough space in dst partition";
  return 0;
}

// Merges the next partition of the same file into the destination. When the
// merged footer fits behind the source's content, the merge is one patch:
// the destination's footer and the source's header become skip records and
// the destination's header and footer span both contents; the compaction
// that follows then packs the source's blocks down. Otherwise the source's
// blocks are appended to the destination as from another file, and a source
// left without blocks is absorbed by the destination's slot.
int64_t TzrDefragmenter::Consume(PartitionInfo& dst, PartitionInfo& src) {
  TzrIoPartition& d = *dst.partition;
  TzrIoPartition& s = *src.partition;
  // A merged partition is one contiguous slot, so the source must begin exactly where the
  // destination ends.
  if (s.Full().offset != d.Full().End()) {
    KWEL_LOG(LOG_LEVEL_INFO) << kInside << "PartitionInfo::Consume" << " partitions not adjacent; left intact";
    return 0;
  }
  // Evaluated afresh at each call, as packing the source can move the end of its content. Besides
  // the footer, the space of two minimal skip records must remain free.
  auto mergedFooterFits = [&] {
    const int64_t footer = FooterRecordSize(s.FooterStamp(), d.SeekPoints().size() + s.SeekPoints().size());
    const int64_t end = s.Content().IsValid() ? s.Content().End() : s.PartitionContent().End();
    return end + footer + 2 * MinSkipRecordSize() <= s.Full().End();
  };
  // The merged footer goes behind the source's content: packing the source
  // first frees the room its holes hold.
  if (!mergedFooterFits()) {
    const int64_t r = DefragmentPartition(src);
    if (r < 0) {
      return r;
    }
  }
  if (mergedFooterFits()) {
    // Both records are noted before the merge, after which the two partitions no longer have
    // separate bounds.
    const record_info_t dstFooter = d.FooterInfo();
    const record_info_t srcHeader = s.HeaderInfo();
    const auto dpos = dst.file->FindPartition(d.Full().offset);
    const auto spos = dst.file->FindPartition(s.Full().offset);
    if (!dst.file->MergePartition(dpos, spos, false)) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "PartitionInfo::Consume MergePartition failed (adjacency miss?)";
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "PartitionInfo::Consume" << " Consume failed; partitions left intact";
      return -EIO;
    }
    std::vector<uint8_t> header, trailer;
    dst.file->BeginPatch();
    for (const record_info_t& old : {dstFooter, srcHeader}) {
      // Each skip record gets exactly the size of the record it replaces, so a walk through the
      // file still lands on the record that follows.
      if (BuildSkipRecord(header, trailer, old.size) < 0) {
        dst.file->AbortPatch();
        return -EINVAL;
      }
      dst.file->WriteAt(old.offset, static_cast<int64_t>(header.size()), header.data());
    }
    // Joins the patch opened above, so the skip records and the new header and footer are
    // committed together. Being the owner of the patch, this method has to abort it on failure.
    int64_t r = Flush(dst, "PartitionInfo::Consume");
    if (r < 0) {
      dst.file->AbortPatch();
      return r;
    }
    if ((r = dst.file->CommitPatch()) < 0) {
      return r;
    }
    auto& blocks = dst.entry->blocks;
    // No media bytes moved, so the source's offsets stay valid, and as its slot lies behind the
    // destination's the combined list remains in ascending order.
    blocks.insert(blocks.end(), src.entry->blocks.begin(), src.entry->blocks.end());
    src.entry->blocks.clear();
    src.entry->offset = -1;
    return 1;
  }
  KWEL_LOG(LOG_LEVEL_INFO) << kInside << "PartitionInfo::Consume"
                           << " no room for a merged footer; appending the partition's blocks";
  // Moves within one file are not reported as a time range, so the result is dropped.
  Range unused;
  const int64_t r = MoveBlocks(dst, src, unused, true);
  if (r < 0) {
    return r;
  }
  return src.entry->offset == -1 ? 1 : 0;
}

// Drains one later file, partition by partition, into the destination. The result counts the
// partitions for which a move was carried through, not bytes; RunDefragmentation looks only at its
// sign.
int64_t TzrDefragmenter::DefragmentFromExternalFile(const std::string& dstId, PartitionInfo& dst,
                                                    BlockScanner::file_entry_t& srcFile) {
  // The same file under another id: its shared lock would collide with the
  // destination's write lock, so it is recognised before it is opened.
  struct stat dstStat {}, srcStat {};
  if (dst.file->Stat(dstStat) && ::stat(srcFile.path.c_str(), &srcStat) == 0 && dstStat.st_dev == srcStat.st_dev &&
      dstStat.st_ino == srcStat.st_ino) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalPartition"
                                << " Source and destination is the same file.";
    return -EIO;
  }
  TzrIoFile file("DefragExternalSrc");
  bool scanned = false;
  int64_t r = scanner_.Open(scanner_.MaxBlockSize(), file, srcFile, scanned);
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalFile" << " Could not open. err=" << ErrnoText(r);
    return r;
  }
  r = file.WriteLock();
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalFile" << " Could not writelock. err="
                                << ErrnoText(r);
    return r;
  }
  Range range;
  int64_t sum = 0;
  for (auto& part : srcFile.parts) {
    if (sourceLookupHook_) {
      sourceLookupHook_(file);
    }
    const auto position = file.FindPartition(part.offset);
    if (position == file.End()) {
      // What moved so far is synced and reported before the file is left.
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalFile"
                                  << " stale projection \xE2\x80\x94 partition at offset=" << part.offset
                                  << " not loaded; skipping src file=" << srcFile.path;
      break;
    }
    PartitionInfo src{&*position, &part, &file};
    r = DefragmentFromExternalPartition(dst, src, range);
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kLeave << "DefragmentFromExternalFile"
                                  << " Could not defragment between files. err=" << ErrnoText(r);
      return r;
    }
    sum += r;
  }
  // Partitions deleted from the source leave the entry too.
  srcFile.parts.erase(std::remove_if(srcFile.parts.begin(), srcFile.parts.end(),
                                     [](const BlockScanner::part_entry_t& p) { return p.offset == -1; }),
                      srcFile.parts.end());
  // The destination is synced before the observer hears of the move, so a reported range is
  // already stored in its new file.
  r = dst.file->Sync();
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "DefragmentFromExternalFile" << " dst Sync: " << ErrnoText(r);
    return r;
  }
  BlockScanner::Remember(file, srcFile);
  // Stays 0 unless a block was moved and the destination has seek points. The report is sent with
  // runMutex_ held, so an observer must not call back into a function that takes this mutex.
  if (range.last != 0) {
    observer_->RangeMoved(dstId, range.first, range.last);
  }
  r = file.Sync();
  if (r < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "DefragmentFromExternalFile" << " src Sync: " << ErrnoText(r);
    return r;
  }
  return sum;
}

int64_t TzrDefragmenter::DefragmentFromExternalPartition(PartitionInfo& dst, PartitionInfo& src, Range& range) {
  int64_t r = dst.partition->LoadSeekpoints();
  if (r < 0) {
    return r;
  }
  if ((r = src.partition->LoadSeekpoints()) < 0) {
    return r;
  }
  // A destination that still has too many holes takes nothing from other files.
  if (IsFragmented(dst)) {
    return 0;
  }
  // Looks at the first block only, since blocks move strictly in order and a later, smaller one
  // may not overtake it.
  if (src.entry->blocks.empty() ||
      src.entry->blocks.front().size + kBlockMargin >= dst.partition->FreeSpace()) {
    return 0;
  }
  if (dst.file->IsSameFile(*src.file)) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalPartition"
                                << " Source and destination is the same file.";
    return -EIO;
  }
  // Read before the move, which trims the source's front. Zero means not yet set, so the first
  // source partition with seek points fixes the start for the whole file.
  if (range.first == 0 && !src.partition->SeekPoints().empty()) {
    range.first = src.partition->SeekPoints().front()._wallClockMillis;
  }
  r = MoveBlocks(dst, src, range, false);
  return r < 0 ? r : 1;
}

// Appends the source's blocks, in order, to the destination partition, then
// releases them from the source. The order is what keeps every snapshot:
// the blocks are copied into the skip record that OpenTail leaves behind the
// destination's content (their first bytes held back), the destination is
// synced, the held-back bytes, the new footer and header are written in one
// patch and synced, and only then is the source partition trimmed or
// deleted, again in one patch.
int64_t TzrDefragmenter::MoveBlocks(PartitionInfo& dst, PartitionInfo& src, Range& range, bool sameFile) {
  TzrIoPartition& d = *dst.partition;
  bool moved = false;
  int64_t r = 0;
  while (!src.entry->blocks.empty()) {
    const bounds_t block = src.entry->blocks.front();
    if (!(block.size + kBlockMargin < d.FreeSpace())) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "DefragmentFromExternalPartition" << " dst full at src=" << BlockText(block);
      break;
    }
    // The source's footer stamp is taken over only with its last block; until then the destination
    // keeps its own.
    const dts_cts_t stamp = src.entry->blocks.size() == 1 ? src.partition->FooterStamp() : d.FooterStamp();
    append_plan_t plan;
    r = d.BuildAppendPlan(*src.partition, stamp, block, plan);
    // The block's seek points can outgrow the margin: the footer would not
    // fit behind it, so the destination is full for this block.
    if (r == -ENOSPC) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "DefragmentFromExternalPartition" << " dst full at src=" << BlockText(block);
      break;
    }
    // Leaves the loop without an error, so the blocks already copied are still published and
    // released from the source below.
    if (r >= 0 && !AddSize(static_cast<uint64_t>(block.size))) {
      KWEL_LOG(LOG_LEVEL_ERROR) << kInside << "DefragmentFromExternalPartition" << " size limit";
      break;
    }
    // Runs for the first block of a batch only: a negative offset means that nothing is held back
    // yet. The tail is opened once and later blocks follow directly behind.
    if (r >= 0 && dst.pendingHeadOffset < 0) {
      r = d.OpenTail();
      if (r >= 0) {
        dst.pendingHeadOffset = plan.destination;
        dst.pendingHead.resize(kRecordHead);
        r = src.file->ReadAt(block.offset, kRecordHead, dst.pendingHead.data());
      }
    }
    if (r >= 0) {
      // Only the block at the held-back position is copied without its first bytes. For 300 bytes
      // going to 5000, 288 are written from 5012 and the copy must end at 5300; any other end is a
      // short copy and becomes -EIO.
      const int64_t skip = dst.pendingHeadOffset == plan.destination ? kRecordHead : 0;
      const int64_t end =
          dst.file->CopyFrom(plan.destination + skip, *src.file, bounds_t{block.offset + skip, block.size - skip});
      r = end < 0 ? end : (end != block.End() - block.offset + plan.destination ? -EIO : 0);
    }
    if (r < 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalPartition" << " AppendRange: " << ErrnoText(r);
      return r;
    }
    // The partition's state advances only after the copy succeeded; the next free space test and
    // append plan build on it.
    d.ApplyPlan(plan);
    dst.entry->blocks.push_back(bounds_t{plan.destination, block.size});
    if (!d.SeekPoints().empty()) {
      range.last = d.SeekPoints().back()._wallClockMillis;
    }
    src.entry->blocks.erase(src.entry->blocks.begin());
    moved = true;
  }
  // The destination first: synced with the moved bytes visible before the
  // source lets go of them.
  if (moved && (r = dst.file->Sync()) < 0) {
    return r;
  }
  // Also runs when no block moved, but then the method returns before the source is touched.
  if ((r = Flush(dst, "DefragmentFromExternalPartition")) < 0) {
    return r;
  }
  if (!moved) {
    return 0;
  }
  if ((r = dst.file->Sync()) < 0) {
    return r;
  }
  r = ReleaseSource(src);
  (void)sameFile;
  return r;
}

// Called once the destination is synced. An emptied partition is deleted and marked with -1;
// otherwise the front is cut up to the first remaining block. Either change is a single patch,
// aborted as a whole if a step fails.
int64_t TzrDefragmenter::ReleaseSource(PartitionInfo& src) {
  TzrIoPartition& s = *src.partition;
  TzrIoFile& file = *src.file;
  int64_t r;
  if (src.entry->blocks.empty()) {
    const auto position = file.FindPartition(s.Full().offset);
    file.BeginPatch();
    r = file.DeletePartition(position);
    if (r < 0) {
      file.AbortPatch();
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalPartition" << " src Delete: " << ErrnoText(r);
      return r;
    }
    const int c = file.CommitPatch();
    if (c < 0) {
      return c;
    }
    // The deletion's result is booked against the budget although it was not asked for beforehand.
    ForceAddSize(static_cast<uint64_t>(r));
    src.entry->offset = -1;
    return 0;
  }
  file.BeginPatch();
  r = s.TrimContentFront(src.entry->blocks.front().offset);
  if (r < 0) {
    file.AbortPatch();
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalPartition" << " TrimContentFront: "
                                << ErrnoText(r);
    return r;
  }
  // The header's stamp: the first record of what is left that has one.
  const int found = s.OpenContent([&](TzrIo& io, bounds_t content) {
    for (int64_t pos = content.offset; pos < content.End();) {
      record_info_t rec;
      const int64_t next = io.ReadRecordHeader(pos, rec);
      if (next <= 0) {
        return next < 0 ? static_cast<int>(next) : -ENOENT;
      }
      if (HasStamp(rec.timestamps)) {
        if (!s.SetHeaderTimestamp(rec.timestamps)) {
          KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "SetHeaderTimestamp coercion failed; src PHDR ts unchanged";
        }
        return 0;
      }
      pos = next;
    }
    return -ENOENT;
  });
  // Finding no stamped record is acceptable and leaves the header's stamp as it was. Other read
  // errors are logged, and the trim still goes ahead.
  if (found < 0 && found != -ENOENT) {
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << "DefragmentFromExternalPartition" << " OpenContent: " << ErrnoText(found);
  }
  r = Flush(src, "DefragmentFromExternalPartition");
  if (r < 0) {
    file.AbortPatch();
    return r;
  }
  return file.CommitPatch();
}

// Writes a partition's header, footer and holes back in one patch (joining
// the caller's patch when one is open), with the footer stamped by the last
// media record that has a timestamp.
int64_t TzrDefragmenter::Flush(PartitionInfo& info, const char* caller) {
  TzrIoPartition& p = *info.partition;
  TzrIo& io = *info.file;
  if (p.Content().IsValid() && p.Content().size > 0) {
    record_info_t last;
    const int64_t found = p.FindRecordBackwards(last, p.Content().offset - 1, true);
    if (found > 0 && !p.SetFooterTimestamp(last.timestamps)) {
      KWEL_LOG(LOG_LEVEL_WARNING) << kInside << caller << " SetFooterTimestamp coercion failed; PFTR ts unchanged";
    }
  }
  // Only the one who opened the patch may commit or abort it. With a caller's patch open, an error
  // is passed up and the caller aborts.
  const bool own = !io.IsPatching();
  if (own) {
    io.BeginPatch();
  }
  // The held-back bytes go into the same patch as the footer and header, so the appended blocks
  // and the metadata describing them appear together.
  if (info.pendingHeadOffset >= 0) {
    io.WriteAt(info.pendingHeadOffset, static_cast<int64_t>(info.pendingHead.size()), info.pendingHead.data());
  }
  const int64_t written = p.Flush(false);
  if (written < 0) {
    if (own) {
      io.AbortPatch();
    }
    KWEL_LOG(LOG_LEVEL_WARNING) << kInside << caller << " Flush: " << ErrnoText(written);
    return written;
  }
  if (own) {
    const int c = io.CommitPatch();
    if (c < 0) {
      return c;
    }
  }
  // Cleared only on success; after an error return the held-back bytes stay pending.
  info.pendingHeadOffset = -1;
  ForceAddSize(static_cast<uint64_t>(written));
  return written;
}

}  // namespace internal

namespace DefragFiles {

using internal::TzrDefragmenter;

// The release store pairs with the acquire loads in the trampoline, so a thread that sees the
// pointer also sees the observer fully set up. It does not wait for a call in progress, so the
// previous observer must outlive that call.
void SetObserver(Observer* observer) { internal::g_observer.store(observer, std::memory_order_release); }

bool AddFile(const std::string& fileId, const std::string& path) {
  return TzrDefragmenter::GetInstance().AddFile(fileId, path);
}

void RemoveFile(const std::string& name) { TzrDefragmenter::GetInstance().RemoveFile(name); }

void ClearFiles() { TzrDefragmenter::GetInstance().ClearFiles(); }

void StopDefragmentation() { TzrDefragmenter::GetInstance().StopDefragmentation(); }

int64_t RunDefragmentation(uint64_t byteBudget, int32_t minFragmentationPercent) {
  return TzrDefragmenter::GetInstance().RunDefragmentation(byteBudget, minFragmentationPercent);
}

}  // namespace DefragFiles

}  // namespace kwel::mediaformats
