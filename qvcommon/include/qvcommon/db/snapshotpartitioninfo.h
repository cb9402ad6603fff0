// One partition of the "snapshots" table that the clean-up queries of
// qv::Db list for dropping.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct SnapshotPartitionInfo {
  std::string partition_name;
  uint64_t start_ts = 0;  // start of the partition's UTC day, milliseconds
};

}  // namespace qv
