#pragma once

// One partition of a TZR container file edited in place: its slot in the
// file, its content range, the stamps of its header and footer records, its
// metadata and seek points. Edits change this model; Flush (or the in-place
// append) writes back the header, the footer and the skip records around
// them, header last, so that an interrupted write leaves the old header
// pointing at where the old footer was. Not thread-safe: used by the thread
// that owns the TzrIoFile, which holds the file's write lock for every write.
// Failures are negative errno values; -30 for any edit of a legacy partition
// (a file without partitions, read-only).

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

#include "kwel_mediaformats/tzrio.h"

namespace kwel::mediaformats::internal {

class TzrIoPartition;

// Record size of a partition header with that stamp and dynamic metadata, and
// of a footer with that stamp and seek-point count.
int64_t HeaderRecordSize(const dts_cts_t& stamp, const std::vector<uint8_t>& dynamicMetadata);
int64_t FooterRecordSize(const dts_cts_t& stamp, uint64_t seekPointCount);

// Fits a record of that tid, stamp and payload into `available` bytes,
// re-expressing the stamp when the record is too large.
bool FitStampToSize(uint16_t tid, dts_cts_t& stamp, uint64_t payloadLength, int64_t available);

// Where the content of a source partition goes and what the destination looks
// like afterwards.
struct append_plan_t {
  int64_t destination = 0;
  bounds_t source;
  dts_cts_t footerStamp;
  bounds_t newContent;
  std::vector<seek_point_t> newSeekPoints;  // rebased to the destination
};

class TzrIoPartition {
 public:
  // What one in-place append writes: the source range at the content
  // destination, then trailing (footer and the header of the skip record
  // behind it), the skip record's trailer, and the partition header last.
  struct FlushBundle {
    int64_t contentDestination = 0;
    int64_t trailingOffset = 0;
    std::vector<uint8_t> trailing;
    int64_t skipEndOffset = 0;
    std::vector<uint8_t> skipEnd;
    int64_t headerOffset = 0;
    std::vector<uint8_t> header;
  };
  using BundleWriter = std::function<int64_t(const TzrIo&, bounds_t, TzrIo&, const FlushBundle&)>;
  using ContentCallback = std::function<int(TzrIo&, bounds_t)>;

  explicit TzrIoPartition(TzrIo* io);
  ~TzrIoPartition();
  TzrIoPartition(const TzrIoPartition&) = delete;
  TzrIoPartition& operator=(const TzrIoPartition&) = delete;

  bool IsValid() const { return full_.offset >= 0 && full_.size > 0; }
  bool IsLegacy() const { return IsValid() && header_.tid == 0; }
  bool IsDirty() const { return dirty_; }
  bool IsCompact() const { return compact_; }
  bool SeekPointsLoaded() const { return seekPointsLoaded_; }
  const bounds_t& Full() const { return full_; }
  const bounds_t& Content() const { return content_; }
  const dts_cts_t& HeaderStamp() const { return headerStamp_; }
  const dts_cts_t& FooterStamp() const { return footerStamp_; }
  const fixed_metadata_t& FixedMetadata() const { return fixedMetadata_; }
  const std::vector<uint8_t>& DynamicMetadata() const { return dynamicMetadata_; }
  const std::vector<seek_point_t>& SeekPoints() const { return seekPoints_; }
  const record_info_t& HeaderInfo() const { return header_; }
  const record_info_t& FooterInfo() const { return footer_; }
  TzrIo* Io() const { return io_; }

  // Where the content starts if the header is rewritten in place, to the end
  // of the content.
  bounds_t PartitionContent() const;
  // Content size written into header and footer payloads.
  int64_t ContentSizeField() const;

  // Loads this partition from the file at `start`; `lookahead` carries the
  // first record after the previous partition. The next partition's start, 0
  // at the end of the file, or the failure.
  int64_t ParseAt(int64_t start, record_info_t& lookahead);
  int64_t ParseAt(int64_t start);

  int LoadSeekpoints();
  int OpenContent(const ContentCallback& callback);
  bool HasRoomFor(const dts_cts_t& footerStamp, int64_t bytes, uint64_t seekPoints) const;
  bool HasRoomFor(const TzrIoPartition& source) const;
  int64_t Flush(bool force);
  int64_t InitNew(int64_t offset, int64_t size, const fixed_metadata_t& fixed, std::vector<uint8_t> dynamic,
                  const dts_cts_t& headerStamp, const dts_cts_t& footerStamp);
  int64_t InitAfter(TzrIoPartition& previous, const fixed_metadata_t& fixed, std::vector<uint8_t> dynamic,
                    const dts_cts_t& headerStamp, const dts_cts_t& footerStamp);
  int64_t BuildAppendPlan(const TzrIoPartition& source, const dts_cts_t& footerStamp, bounds_t range,
                          append_plan_t& plan) const;
  bool ApplyPlan(const append_plan_t& plan);
  int64_t AppendRange(const TzrIoPartition& source, const dts_cts_t& footerStamp, bounds_t range);
  int64_t AppendContentOf(const TzrIoPartition& source);
  int64_t AppendPartition(const TzrIoPartition& source, const BundleWriter& writer);
  bool Merge(TzrIoPartition& other, bool absorb);
  void Reset();
  void ClearContent();
  void MarkDirtyIfNotCompact();

  // Maintenance (defragmenter, range utility).
  int64_t MoveContent(int64_t destination, bounds_t range);
  // Room after the content for appended bytes and a larger footer: the end
  // of the slot minus the content end and the current footer's size; 0 for
  // a partition without a slot.
  int64_t FreeSpace() const;
  // The defragmenter's crash-safe compaction step. Moves the whole records
  // of `range` down into the hole [destination, range.offset), which only
  // skip records may fill, a run of leading records at a time that fits the
  // hole without overlapping what it moves. Each run is copied into the
  // payload of the hole's skip record (unseen by readers), synced, made
  // visible together with the rewritten seek table in one patch, synced,
  // and only then is its old place turned into skip records. A kill at any
  // moment leaves every record readable at its old place, its new one or
  // both. Records that do not fit stay. The end of what was moved
  // (`destination` when nothing fit) or the failure.
  int64_t MoveContentIntoHole(int64_t destination, bounds_t range);
  // Moves the footer to the end of the slot in one patch, so that the room
  // after the content is one skip record into which appended records can be
  // copied unseen; the next Flush puts the footer back after the content.
  int OpenTail();
  int64_t DeleteRange(bounds_t range);
  int TrimContentFront(int64_t offset);
  bool SetHeaderTimestamp(dts_cts_t stamp);
  bool SetFooterTimestamp(dts_cts_t stamp);
  int64_t FindRecordBackwards(record_info_t& out, int64_t limit, bool timestampsRequired) const;

  friend std::ostream& operator<<(std::ostream& os, const TzrIoPartition& p);

 private:
  struct flush_plan_t {
    std::vector<uint8_t> headerPayload;
    std::vector<uint8_t> footerPayload;
    record_info_t header;
    record_info_t footer;
    bounds_t gap1;
    bounds_t gap2;
  };
  int64_t PlanFlush(const dts_cts_t& footerStamp, const bounds_t& content, const std::vector<seek_point_t>& seekPoints,
                    flush_plan_t& plan) const;
  int LegacyScan(const record_info_t& first);

  TzrIo* io_;
  bounds_t full_;
  bounds_t content_;
  dts_cts_t headerStamp_;
  dts_cts_t footerStamp_;
  fixed_metadata_t fixedMetadata_;
  std::vector<uint8_t> dynamicMetadata_;
  std::vector<seek_point_t> seekPoints_;
  bool dirty_ = false;
  bool compact_ = false;
  bool seekPointsLoaded_ = true;
  record_info_t header_;
  record_info_t footer_;
};

}  // namespace kwel::mediaformats::internal
