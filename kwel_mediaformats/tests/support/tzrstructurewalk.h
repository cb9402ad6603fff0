#pragma once

// A structural walk over the bytes of a TZR container file that shares no
// code with the reader or the appender: record by record from offset 0, each
// record's size marker checked, partitions matched header to footer, seek
// points checked to land on a clock-sync record inside their partition, and
// the data after the last partition required to be skip records only.

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::mediaformats::testing {

struct walked_partition_t {
  int64_t headerOffset = -1;
  int64_t contentOffset = -1;
  int64_t contentSize = -1;
  int64_t footerEnd = -1;
  std::vector<std::pair<int64_t, int64_t>> seekPoints;  // {offset, wall clock ms}
  int64_t mediaRecords = 0;  // records other than skip records inside the content
};

struct walk_result_t {
  bool ok = false;
  std::string error;
  std::vector<walked_partition_t> partitions;
  int64_t freeSpaceOffset = -1;  // start of the trailing run of skip records
};

walk_result_t WalkTzrFile(const std::string& path);

}  // namespace kwel::mediaformats::testing
