#pragma once

// Checks the seek table of every readable partition of a TZR file against
// the partition's frames and rewrites, in place, a table whose entries differ
// from the derived ones. The footer keeps its size: a table is rewritten only
// when as many entries are derived as are stored; otherwise the difference
// is reported and the table left as it is. One object per call.

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::mediaformats::internal {

class KWELFileReindex : public ReaderKWEL::Observer {
 public:
  explicit KWELFileReindex(const std::string& path);
  ~KWELFileReindex() override = default;
  KWELFileReindex(const KWELFileReindex&) = delete;
  KWELFileReindex& operator=(const KWELFileReindex&) = delete;

  // Every partition; with reportOnly nothing is written.
  int32_t Reindex(bool reportOnly);

  int32_t SignalClockSync(const kwel::media::clock_sync_t* clockSync) override;

 private:
  int32_t ReindexPartition(const partition_t& partition, bool reportOnly);
  int32_t UpdatePartitionSeekPoints(const partition_t& partition, const std::vector<seek_point_t>& derived,
                                    bool reportOnly);

  std::string path_;
  kwel::media::clock_sync_t pending_;
  bool trace_ = false;
};

}  // namespace kwel::mediaformats::internal
