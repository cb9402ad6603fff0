#pragma once

// A TZR container file opened for in-place editing: a TzrIo with the list of
// its partitions in file order. Used for one operation by one thread (the
// append engine, the range utility, the defragmenter and block scanner);
// writing operations expect the caller to hold the write lock.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kwel_mediaformats/tzrio.h"
#include "kwel_mediaformats/tzriopartition.h"

namespace kwel::mediaformats::internal {

class TzrIoFile : public TzrIo {
 public:
  // List nodes are stable: a partition reference stays valid until its own
  // removal.
  using PartitionList = std::list<TzrIoPartition>;
  using Position = PartitionList::iterator;

  explicit TzrIoFile(std::string name);
  ~TzrIoFile() override;

  // Opens and loads the partitions; the file size, or the failure (then the
  // descriptor is closed and the list empty).
  int64_t Open(const std::string& path, bool prelocked, bool follow_links = true);
  // Creates a file of that size, write-locked, with no partition.
  int Create(const std::string& path, int64_t size, mode_t mode);

  const std::string& Name() const { return name_; }
  PartitionList& Partitions() { return partitions_; }
  const PartitionList& Partitions() const { return partitions_; }
  size_t PartitionCount() const { return partitions_.size(); }
  Position End() { return partitions_.end(); }
  Position LastPartition();
  Position Next(Position p);
  Position FindPartition(int64_t offset);
  bool IsDirty() const;

  int AddPartition(const fixed_metadata_t& fixed, std::vector<uint8_t> dynamic, const dts_cts_t& headerStamp,
                   const dts_cts_t& footerStamp);
  int AddPartition(const fixed_metadata_t& fixed, std::vector<uint8_t> dynamic);
  int CreatePartitionFromSource(const TzrIoFile& source, const fixed_metadata_t& fixed,
                                std::vector<uint8_t> dynamic);
  bool MergePartition(Position a, Position b, bool absorb);
  int64_t DeletePartition(Position p);
  int64_t FlushAll();

 private:
  int LoadPartitions();

  PartitionList partitions_;
  std::string name_;
};

}  // namespace kwel::mediaformats::internal
