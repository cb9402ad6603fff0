/*
 * Keeps the partitions of one file as a list in file order and runs the operations that span
 * several of them. Open parses from offset 0, and each parsed partition yields the start of the
 * next. Adding, merging and deleting keep neighbouring slots adjoining, because one partition
 * gains or gives up exactly the space the other loses. Many edits stay in memory as dirty
 * partitions until a flush, so FlushAll has to run before the object goes away. Errors are
 * negative errno values.
 */
#include "kwel_mediaformats/tzriofile.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "kwel_abstraction/log.h"

namespace kwel::mediaformats::internal {

using kwel::abstraction::LOG_LEVEL_ERROR;

TzrIoFile::TzrIoFile(std::string name) : name_(std::move(name)) {}

TzrIoFile::~TzrIoFile() {
  if (IsDirty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoFile[" << name_
                              << "]::~TzrIoFile: dropped while dirty \xE2\x80\x94 pending mutations lost"
                              << " file=" << Path();
  }
  // The partitions log with this file's path, so they go before the base.
  partitions_.clear();
}

int64_t TzrIoFile::Open(const std::string& path, bool prelocked, bool follow_links) {
  // Partitions of an earlier Open are dropped unflushed; a dirty one only logs its loss.
  partitions_.clear();
  const int64_t size = TzrIo::Open(path, prelocked, follow_links);
  if (size < 0) {
    return size;
  }
  // A file whose partitions cannot be parsed is closed again, so a failed Open leaves neither
  // partitions nor an open file.
  const int loaded = LoadPartitions();
  if (loaded < 0) {
    partitions_.clear();
    Close();
    return loaded;
  }
  return size;
}

int TzrIoFile::LoadPartitions() {
  record_info_t lookahead;
  partitions_.emplace_back(this);
  // ParseAt returns the start of the next partition, 0 after the last one, or an error. The shared
  // lookahead hands over the header record that ended one partition, so it is not read twice.
  int64_t r = partitions_.back().ParseAt(0, lookahead);
  while (r > 0) {
    partitions_.emplace_back(this);
    r = partitions_.back().ParseAt(r, lookahead);
  }
  // One damaged partition rejects the whole file; the good ones before it are not kept.
  if (r < 0) {
    partitions_.pop_back();
    partitions_.clear();
    return static_cast<int>(r);
  }
  // With no record to read, ParseAt returns 0 and leaves the partition invalid. It is removed
  // here, and the result is a count of 0.
  if (!partitions_.front().IsValid()) {
    partitions_.pop_front();
  }
  return static_cast<int>(partitions_.size());
}

int TzrIoFile::Create(const std::string& path, int64_t size, mode_t mode) {
  partitions_.clear();
  int64_t r = CreateExclusive(path, mode);
  if (r < 0) {
    return static_cast<int>(r);
  }
  if (::ftruncate(Descriptor(), size) != 0) {
    // errno is saved first because unlink and Close may overwrite it.
    const int err = errno;
    ::unlink(path.c_str());
    Close();
    return -err;
  }
  r = WriteLock();
  if (r < 0) {
    ::unlink(path.c_str());
    Close();
    return static_cast<int>(r);
  }
  return 0;
}

TzrIoFile::Position TzrIoFile::LastPartition() {
  // Stepping back from end() of an empty list would be undefined, so end() is returned.
  return partitions_.empty() ? partitions_.end() : std::prev(partitions_.end());
}

TzrIoFile::Position TzrIoFile::Next(Position p) { return p == partitions_.end() ? p : std::next(p); }

TzrIoFile::Position TzrIoFile::FindPartition(int64_t offset) {
  for (auto it = partitions_.begin(); it != partitions_.end(); ++it) {
    // Only the exact start of a slot matches, not an offset inside it.
    if (it->Full().offset == offset) {
      return it;
    }
  }
  return partitions_.end();
}

bool TzrIoFile::IsDirty() const {
  for (const auto& p : partitions_) {
    if (p.IsDirty()) {
      return true;
    }
  }
  return false;
}

int TzrIoFile::AddPartition(const fixed_metadata_t& fixed, std::vector<uint8_t> dynamic,
                            const dts_cts_t& headerStamp, const dts_cts_t& footerStamp) {
  // The first partition takes the whole file. Later ones are cut from the free space at the end of
  // the last.
  if (partitions_.empty()) {
    partitions_.emplace_back(this);
    struct stat st {};
    if (!Stat(st)) {
      partitions_.pop_back();
      return -EIO;
    }
    const int64_t r = partitions_.back().InitNew(0, st.st_size, fixed, std::move(dynamic), headerStamp, footerStamp);
    if (r < 0) {
      partitions_.pop_back();
      return static_cast<int>(r);
    }
    return 0;
  }
  TzrIoPartition& last = partitions_.back();
  if (last.IsLegacy()) {
    return -EROFS;
  }
  // InitAfter splits the slot at the end of a compactly written footer, so the last partition is
  // brought into that layout first. The flush also loads its seek points, whose count determines
  // the footer size.
  last.MarkDirtyIfNotCompact();
  int64_t r = last.Flush(false);
  if (r < 0) {
    return static_cast<int>(r);
  }
  partitions_.emplace_back(this);
  r = partitions_.back().InitAfter(last, fixed, std::move(dynamic), headerStamp, footerStamp);
  if (r < 0) {
    partitions_.pop_back();
    return static_cast<int>(r);
  }
  // The previous partition's slot now ends at its footer; the new one stays
  // unwritten until its first append or flush.
  r = last.Flush(false);
  return r < 0 ? static_cast<int>(r) : 0;
}

int TzrIoFile::AddPartition(const fixed_metadata_t& fixed, std::vector<uint8_t> dynamic) {
  return AddPartition(fixed, std::move(dynamic), dts_cts_t{{-1, 0}, 0}, dts_cts_t{{-1, 0}, 0});
}

int TzrIoFile::CreatePartitionFromSource(const TzrIoFile& source, const fixed_metadata_t& fixed,
                                         std::vector<uint8_t> dynamic) {
  if (source.partitions_.empty()) {
    return -EINVAL;
  }
  // Only the outer timestamps of the source are taken over; no content is copied.
  return AddPartition(fixed, std::move(dynamic), source.partitions_.front().HeaderStamp(),
                      source.partitions_.back().FooterStamp());
}

bool TzrIoFile::MergePartition(Position a, Position b, bool absorb) {
  // Merge refuses unless b starts exactly where a ends. On success b is erased and its iterator is
  // no longer valid.
  const bool merged = a->Merge(*b, absorb);
  if (merged) {
    partitions_.erase(b);
  }
  return merged;
}

int64_t TzrIoFile::DeletePartition(Position d) {
  bool found = false;
  for (auto it = partitions_.begin(); it != partitions_.end(); ++it) {
    if (it == d) {
      found = true;
      break;
    }
  }
  if (!found) {
    return -EINVAL;
  }
  if (d->IsLegacy()) {
    return -EROFS;
  }
  int64_t r;
  // The first partition has no predecessor to take its space, so its slot is rewritten as skip
  // records. Any other slot is absorbed by the partition before it.
  if (d == partitions_.begin()) {
    d->ClearContent();
    r = d->Flush(false);
  } else {
    TzrIoPartition& previous = *std::prev(d);
    // Loading comes before the merge so that a read error returns with the model unchanged.
    r = previous.LoadSeekpoints();
    if (r < 0) {
      return r;
    }
    if (!previous.Merge(*d, true)) {
      return -EINVAL;
    }
    r = previous.Flush(false);
  }
  if (r >= 0) {
    partitions_.erase(d);
  }
  return r;
}

int64_t TzrIoFile::FlushAll() {
  for (auto& p : partitions_) {
    if (p.IsDirty()) {
      // Stops at the first error. Partitions already flushed are clean, so a repeated call
      // continues with the rest.
      const int64_t r = p.Flush(false);
      if (r < 0) {
        return r;
      }
    }
  }
  return 0;
}

}  // namespace kwel::mediaformats::internal
