/*
 * Models one partition as a slot in the file holding a header record, content, a footer record
 * with the seek points, and skip records as free space. ParseAt, InitNew or InitAfter fills the
 * model. Edits then change bounds, stamps and seek points and set dirty_, and Flush writes header
 * and footer to match. Seek points may stay on disk after parsing, so code that needs them calls
 * LoadSeekpoints or refuses to run. Appends first compute a plan without touching the model and
 * apply it once the data is written. Legacy partitions, which have no header record, can be read
 * but not changed.
 */
#include "kwel_mediaformats/tzriopartition.h"

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "kwel_abstraction/log.h"

namespace kwel::mediaformats::internal {

using kwel::abstraction::LOG_LEVEL_ERROR;

namespace {

constexpr int64_t kOneGiB = int64_t{1} << 30;
constexpr int64_t kGapRecords = 2 * 16;  // room for the skip records before the header and after the footer
constexpr uint64_t kMaxStructurePayload = TZR_PARTITION_MAX_PAYLOAD;
constexpr size_t kMaxLegacySeekPoints = 2097151;

// Covers both forms of no gap: the invalid {-1, -1} and a valid range of size 0.
bool NonEmpty(const bounds_t& b) { return b.IsValid() && b.size > 0; }

// A clock rate of 0 or a negative value counts as no timestamp.
bool HasStamp(const dts_cts_t& ts) { return ts.dts.clockRate != 0 && ts.dts.value >= 0; }

// Same instant expressed at possibly different clock rates.
bool SameInstant(const dts_cts_t& a, const dts_cts_t& b) {
  if (a.dts.clockRate == b.dts.clockRate) {
    return a.dts.value == b.dts.value;
  }
  // Cross multiplication avoids the rounding of a division: 1000 at rate 1000 equals 90000 at rate
  // 90000, since both products are 90000000.
  return static_cast<uint64_t>(a.dts.value) * b.dts.clockRate == static_cast<uint64_t>(b.dts.value) * a.dts.clockRate;
}

void SeekPointsNotLoaded(const char* method, const TzrIo* io, bool self, bool source) {
  KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoPartition::" << method << " " << (io != nullptr ? io->Path() : std::string())
                            << " \xE2\x80\x94 caller did not LoadSeekpoints first (this=" << (self ? 1 : 0)
                            << " src=" << (source ? 1 : 0) << ")";
}

}  // namespace

// The stamp goes into the size as well as the metadata, so changing either can shift the place
// where content may begin.
int64_t HeaderRecordSize(const dts_cts_t& stamp, const std::vector<uint8_t>& dynamicMetadata) {
  return RecordSize(record_header_t{TZR_TID_PARTITION_HEADER, stamp, false}, HeaderPayloadSize(dynamicMetadata.size()));
}

// The footer grows with its seek points, so space checks pass the count expected after the change,
// not the current one.
int64_t FooterRecordSize(const dts_cts_t& stamp, uint64_t seekPointCount) {
  return RecordSize(record_header_t{TZR_TID_PARTITION_FOOTER, stamp, false}, FooterPayloadSize(seekPointCount));
}

// Tries the stamp as it is and asks for a different form only when the record would be too large.
// The caller's stamp is replaced only on success, so a false result leaves it as it was.
bool FitStampToSize(uint16_t tid, dts_cts_t& stamp, uint64_t payloadLength, int64_t available) {
  const record_header_t header{tid, stamp, false};
  if (RecordSize(header, payloadLength) <= available) {
    return true;
  }
  record_header_t fitted;
  if (!FitRecordSize(header, fitted, available, payloadLength)) {
    return false;
  }
  stamp = fitted.timestamps;
  return true;
}

TzrIoPartition::TzrIoPartition(TzrIo* io) : io_(io) {}

TzrIoPartition::~TzrIoPartition() {
  // Nothing is written here; unflushed changes are reported and lost.
  if (dirty_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TzrIoPartition::~TzrIoPartition: dropped while dirty \xE2\x80\x94 pending mutations lost"
                              << " file=" << (io_ != nullptr ? io_->Path() : std::string())
                              << " partition_offset=" << full_.offset;
  }
}

bounds_t TzrIoPartition::PartitionContent() const {
  if (!full_.IsValid()) {
    return {-1, -1};
  }
  // Starts right behind the header even when the records begin later, so a leading gap is counted.
  // With the slot at 0, a header of 64 bytes and content {100, 200}, the result is {64, 236}.
  const int64_t start = full_.offset + HeaderRecordSize(headerStamp_, dynamicMetadata_);
  const int64_t end = content_.IsValid() ? content_.End() : start;
  return {start, end - start};
}

int64_t TzrIoPartition::ContentSizeField() const {
  const int64_t size = content_.End() - (full_.offset + HeaderRecordSize(headerStamp_, dynamicMetadata_));
  // Content that starts before the computed header end, or is missing, gives 0 instead of a
  // negative size.
  return size > 0 ? size : 0;
}

// ---------------------------------------------------------------------------
// Loading

int64_t TzrIoPartition::ParseAt(int64_t start) {
  // The lookahead is discarded, so a caller walking several partitions uses the other overload to
  // save the repeated read.
  record_info_t lookahead;
  return ParseAt(start, lookahead);
}

// Finds the header, then the footer, then the next record that ends the slot, and last trims free
// space from the content. Returns the offset of the next partition, 0 when this one is the last or
// nothing was found, or a negative error.
int64_t TzrIoPartition::ParseAt(int64_t start, record_info_t& lookahead) {
  // An object is parsed once; a filled one has to be replaced, not parsed again.
  if (IsValid()) {
    return -EBUSY;
  }
  record_info_t head;
  // The lookahead is used only if it begins exactly at start; a tid of 0 marks it as empty.
  if (lookahead.tid != 0 && lookahead.offset == start) {
    head = lookahead;
  } else {
    const int64_t r = io_->ReadRecordHeaderSkippingSkips(start, head);
    // A result of 0 means that no record follows. The partition then stays invalid, which
    // LoadPartitions checks for.
    if (r <= 0) {
      lookahead.Reset();
      return r;
    }
  }
  if (head.tid != TZR_TID_PARTITION_HEADER) {
    lookahead.Reset();
    // Only at the start of the file may the header be missing; the file is then scanned as one
    // legacy partition. Further on, another record type is damage.
    if (start != 0) {
      return -EBADMSG;
    }
    const int r = LegacyScan(head);
    return r < 0 ? r : 0;
  }

  // The declared length is checked before the payload is read, so a damaged record cannot demand a
  // huge buffer.
  if (head.payloadLength > kMaxStructurePayload) {
    return -EBADMSG;
  }
  std::vector<uint8_t> payload;
  // A payload past the end of the file is damage (-EBADMSG); a failed read
  // says nothing about the content and keeps its own error.
  if (const int64_t got = io_->ReadPayload(head, payload); got < 0) {
    return got;
  }
  uint64_t contentSize = 0;
  if (!DecodeHeaderPayload(payload, contentSize, fixedMetadata_, dynamicMetadata_)) {
    return -EBADMSG;
  }
  headerStamp_ = head.timestamps;
  // First byte behind the header. It can lie well after start, because skip records may come
  // before the header.
  const int64_t h = head.offset + head.size;
  const int64_t fileSize = io_->Size();

  record_info_t foot;
  if (contentSize == 0) {
    // Written as a stream: the footer is found by walking the records.
    if (fileSize > h) {
      io_->AdviseSequential(h, fileSize - h);
    }
    int64_t pos = h;
    int64_t r;
    // Ends at the footer, at the end of the file (r is 0, so the footer is missing) or on a read
    // error.
    for (;;) {
      r = io_->ReadRecordHeaderSkippingSkips(pos, foot);
      if (r <= 0 || foot.tid == TZR_TID_PARTITION_FOOTER) {
        break;
      }
      pos = r;
    }
    if (fileSize > h) {
      io_->AdviseRandom(h, fileSize - h);
    }
    if (r == 0) {
      return -EBADMSG;
    }
    if (r < 0) {
      return r;
    }
    if (foot.payloadLength > kMaxStructurePayload) {
      return -EBADMSG;
    }
    if (const int64_t got = io_->ReadPayload(foot, payload); got < 0) {
      return got;
    }
    uint64_t footerContentSize = 0;
    std::vector<seek_point_t> points;
    // The size in the footer must match the distance walked: with h at 64 and the footer at 1064
    // it has to be 1000.
    if (!DecodeFooterPayload(payload, footerContentSize, points) ||
        static_cast<int64_t>(footerContentSize) != foot.offset - h) {
      return -EBADMSG;
    }
    // The footer payload had to be read anyway, so its seek points are kept. The branch below
    // leaves them for LoadSeekpoints.
    seekPoints_ = std::move(points);
    seekPointsLoaded_ = true;
  } else {
    // Subtracting from the file size, after h is known to be within it, keeps a huge contentSize
    // from overflowing the sum used for the read.
    if (h < 0 || h > fileSize || contentSize > static_cast<uint64_t>(fileSize - h)) {
      return -EBADMSG;
    }
    const int64_t r = io_->ReadRecordHeader(h + static_cast<int64_t>(contentSize), foot);
    if (r == 0) {
      return -EBADMSG;
    }
    if (r < 0) {
      return r;
    }
    if (foot.tid != TZR_TID_PARTITION_FOOTER) {
      return -EBADMSG;
    }
    // Only the footer's record header is read here; the seek points stay on disk until
    // LoadSeekpoints.
    seekPoints_.clear();
    seekPointsLoaded_ = false;
  }
  footerStamp_ = foot.timestamps;
  // Without this check the content size computed below could be negative.
  if (h > foot.offset) {
    return -EBADMSG;
  }

  record_info_t next;
  // Skip records behind the footer belong to this slot. If the footer ends at 5000 and the next
  // record other than a skip starts at 8000, the slot ends at 8000; with no such record it ends
  // with the file.
  const int64_t n = io_->ReadRecordHeaderSkippingSkips(foot.offset + foot.size, next);
  if (n < 0) {
    lookahead.Reset();
    return n;
  }
  int64_t end;
  if (n > 0) {
    lookahead = next;
    end = next.offset;
  } else {
    lookahead.Reset();
    end = fileSize;
  }

  // The slot begins at start, not at the header, so skip records in front of the header count as
  // its free space.
  full_ = {start, end - start};
  content_ = {h, foot.offset - h};
  header_ = head;
  footer_ = foot;

  // Skip records at either end of the content are free space, not content.
  record_info_t rec;
  int64_t r = io_->ReadRecordHeaderSkippingSkips(content_.offset, rec);
  if (r < 0) {
    return r;
  }
  // If the content holds nothing but skip records, the first other record is the footer at
  // content_.End(), and the content is empty.
  if (r > 0 && rec.offset < content_.End()) {
    content_ = {rec.offset, content_.End() - rec.offset};
  } else {
    content_.size = 0;
  }
  int64_t pos = content_.End();
  // Walks back from the footer over skip records. For content from 100 to 1000 with a skip record
  // from 900, pos drops to 900, the next record back is a real one, and the size becomes 800.
  while (content_.size > 0) {
    if (pos <= content_.offset) {
      content_.size = 0;
      break;
    }
    r = io_->ReadPreviousRecordHeader(pos, rec);
    if (r < 0) {
      return r;
    }
    // The content is known to hold a real record, so running out of records on the way back means
    // damage.
    if (r == 0) {
      return -EBADMSG;
    }
    if (rec.tid != TZR_TID_SKIP) {
      content_.size = pos - content_.offset;
      break;
    }
    pos = r;
  }

  // Compact means the header sits at the start of the slot and the footer directly behind the
  // content; a gap between header and content does not count against it.
  compact_ = header_.offset == full_.offset && content_.End() == footer_.offset;
  dirty_ = false;
  return n > 0 ? end : 0;
}

// Builds the model in one forward pass: seek points from the clock sync records, stamps from the
// first and last stamped key track record. Members are set only after the pass succeeds, so an
// error leaves the partition invalid.
int TzrIoPartition::LegacyScan(const record_info_t& first) {
  const int64_t fileSize = io_->Size();
  if (fileSize > 0) {
    io_->AdviseSequential(0, fileSize);
  }
  // From here on each return goes through done, which sets the access hint back to random.
  auto done = [&](int result) {
    io_->AdviseRandom(0, fileSize);
    return result;
  };
  std::vector<seek_point_t> points;
  std::vector<uint8_t> payload;
  int64_t lastEnd = first.offset;
  bool haveKey = false;
  dts_cts_t firstKey, lastKey;
  int64_t pos = first.offset;
  while (pos < fileSize) {
    record_info_t rec;
    const int64_t r = io_->ReadRecordHeader(pos, rec);
    if (r == 0) {
      break;
    }
    if (r < 0) {
      return done(static_cast<int>(r));
    }
    if (rec.offset + rec.size > fileSize) {
      return done(-EBADMSG);
    }
    if (rec.tid == TZR_TID_CLOCK_SYNC) {
      // Bounds the memory a damaged or endless list of seek points can take.
      if (points.size() > kMaxLegacySeekPoints) {
        return done(-EBADMSG);
      }
      const int64_t p = io_->ReadPayload(rec, payload);
      if (p < 0) {
        return done(static_cast<int>(p));
      }
      int64_t wc = 0;
      if (!DecodeClockSyncPayload(payload, wc)) {
        return done(-EBADMSG);
      }
      points.push_back(seek_point_t{rec.offset, wc});
    }
    // Skip records do not move lastEnd, so trailing free space stays outside the content.
    if (rec.tid != TZR_TID_SKIP) {
      lastEnd = rec.offset + rec.size;
    }
    if (IsKeyTrackTid(rec.tid) && HasStamp(rec.timestamps)) {
      if (!haveKey) {
        firstKey = rec.timestamps;
        haveKey = true;
      }
      lastKey = rec.timestamps;
    }
    pos = r;
  }
  // At least one clock sync record is required; without it the file is rejected and not taken for
  // a legacy recording.
  if (points.empty()) {
    return done(-EBADMSG);
  }
  full_ = {0, fileSize};
  headerStamp_ = firstKey;
  footerStamp_ = lastKey;
  content_ = {first.offset, lastEnd - first.offset};
  seekPoints_ = std::move(points);
  seekPointsLoaded_ = true;
  header_.Reset();
  footer_.Reset();
  dirty_ = false;
  compact_ = false;
  return done(0);
}

// Reads the seek points that ParseAt left in the footer. Does nothing for an invalid partition or
// once they are loaded, so callers may repeat it freely.
int TzrIoPartition::LoadSeekpoints() {
  if (!IsValid() || seekPointsLoaded_) {
    return 0;
  }
  if (footer_.tid != TZR_TID_PARTITION_FOOTER) {
    return -EINVAL;
  }
  if (footer_.payloadLength > kMaxStructurePayload) {
    return -EBADMSG;
  }
  std::vector<uint8_t> payload;
  if (const int64_t got = io_->ReadPayload(footer_, payload); got < 0) {
    return static_cast<int>(got);
  }
  uint64_t contentSize = 0;
  std::vector<seek_point_t> points;
  if (!DecodeFooterPayload(payload, contentSize, points)) {
    return -EBADMSG;
  }
  // The footer repeats the distance from the end of the header to itself; a mismatch means that
  // the two records do not belong together.
  if (static_cast<int64_t>(contentSize) != footer_.offset - (header_.offset + header_.size)) {
    return -EBADMSG;
  }
  // Assigned after the last check, so a failed load keeps the old state and can be tried again.
  seekPoints_ = std::move(points);
  seekPointsLoaded_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Model

int TzrIoPartition::OpenContent(const ContentCallback& callback) {
  if (!IsValid()) {
    return -EINVAL;
  }
  // Without valid content the callback gets the empty range right behind the header.
  return callback(*io_, content_.IsValid() ? content_ : PartitionContent());
}

bool TzrIoPartition::HasRoomFor(const dts_cts_t& footerStamp, int64_t bytes, uint64_t seekPoints) const {
  if (!IsValid()) {
    return false;
  }
  // Counts the new bytes, a footer grown by the new seek points, and 32 bytes for two skip
  // records. With content ending at 1000, 500 new bytes and a footer of 100, the slot must reach
  // at least 1632.
  return PartitionContent().End() + bytes + FooterRecordSize(footerStamp, seekPoints_.size() + seekPoints) +
             kGapRecords <=
         full_.End();
}

bool TzrIoPartition::HasRoomFor(const TzrIoPartition& source) const {
  const int64_t bytes = source.content_.IsValid() ? source.content_.size : 0;
  // The source's footer stamp is used because appending its whole content takes that stamp over.
  return HasRoomFor(source.footerStamp_, bytes, source.seekPoints_.size());
}

// Works out header, footer and gaps without writing or changing the model. Stamp, content and seek
// points are parameters so that AppendPartition can plan for a state that does not exist yet.
// Returns the number of bytes to write, counting 16 for each gap.
int64_t TzrIoPartition::PlanFlush(const dts_cts_t& footerStamp, const bounds_t& content,
                                  const std::vector<seek_point_t>& seekPoints, flush_plan_t& plan) const {
  plan = flush_plan_t{};
  if (!content.IsValid() || content.size == 0) {
    // Nothing left: the whole slot becomes free space.
    if (full_.size < MinSkipRecordSize()) {
      return -ENOSPC;
    }
    // Negative offsets tell Flush that there is no header or footer to write.
    for (record_info_t* info : {&plan.header, &plan.footer}) {
      info->offset = info->size = info->headerLength = -1;
      info->payloadLength = static_cast<uint64_t>(-1);
    }
    plan.gap1 = {-1, -1};
    plan.gap2 = full_;
    return MinSkipRecordSize();
  }
  plan.header = header_;
  plan.header.tid = TZR_TID_PARTITION_HEADER;
  plan.header.timestamps = headerStamp_;
  plan.header.key = false;
  plan.footer = footer_;
  plan.footer.tid = TZR_TID_PARTITION_FOOTER;
  plan.footer.timestamps = footerStamp;
  plan.footer.key = false;

  // Measured from the end of the header, so that a reader adding it to that position lands on the
  // footer even when a gap precedes the content.
  int64_t contentSize = content.End() - (full_.offset + HeaderRecordSize(headerStamp_, dynamicMetadata_));
  if (contentSize < 0) {
    contentSize = 0;
  }
  plan.headerPayload = EncodeHeaderPayload(static_cast<uint64_t>(contentSize), fixedMetadata_, dynamicMetadata_);
  plan.footerPayload = EncodeFooterPayload(static_cast<uint64_t>(contentSize), seekPoints);
  // An empty payload means that encoding failed.
  if (plan.headerPayload.empty() || plan.footerPayload.empty()) {
    return -EINVAL;
  }
  const int64_t sh = RecordSize(plan.header, plan.headerPayload.size());
  const int64_t sf = RecordSize(plan.footer, plan.footerPayload.size());
  // The footer goes directly behind the content, and what remains of the slot becomes gap2.
  const int64_t ef = content.End() + sf;
  if (ef > full_.End()) {
    return -ENOSPC;
  }
  // A header that would reach into the content would overwrite records.
  if (full_.offset + sh > content.offset) {
    return -EINVAL;
  }
  plan.header.offset = full_.offset;
  plan.header.size = sh;
  plan.header.headerLength = RecordHeaderSize(plan.header);
  plan.header.payloadLength = plan.headerPayload.size();
  plan.footer.offset = content.End();
  plan.footer.size = sf;
  plan.footer.headerLength = RecordHeaderSize(plan.footer);
  plan.footer.payloadLength = plan.footerPayload.size();

  const int64_t headerEnd = full_.offset + sh;
  // For slot {0, 1000}, a header of 64, content {100, 500} and a footer of 80, gap1 is {64, 36},
  // gap2 is {680, 320} and the result is 64 + 80 + 16 + 16 = 176.
  plan.gap1 = headerEnd < content.offset ? bounds_t{headerEnd, content.offset - headerEnd} : bounds_t{-1, -1};
  plan.gap2 = ef < full_.End() ? bounds_t{ef, full_.End() - ef} : bounds_t{-1, -1};
  return sh + sf + (NonEmpty(plan.gap1) ? 16 : 0) + (NonEmpty(plan.gap2) ? 16 : 0);
}

// Writes the gaps, the footer and finally the header. Returns the planned byte count, or 0 when
// there is nothing to write; the model is marked clean only after the last write.
int64_t TzrIoPartition::Flush(bool force) {
  if (!IsValid() || IsLegacy()) {
    return 0;
  }
  // The footer is written from seekPoints_, so flushing without loading would drop the table on
  // disk. This runs before the dirty check, and AddPartition relies on the points being loaded
  // even when nothing is written.
  if (!seekPointsLoaded_) {
    const int r = LoadSeekpoints();
    if (r < 0) {
      return r;
    }
  }
  if (!dirty_ && !force) {
    return 0;
  }
  if (!content_.IsValid()) {
    return -EINVAL;
  }
  flush_plan_t plan;
  const int64_t planned = PlanFlush(footerStamp_, content_, seekPoints_, plan);
  if (planned < 0) {
    return planned;
  }
  int64_t w;
  if (NonEmpty(plan.gap1) && (w = io_->FillSkip(plan.gap1.offset, plan.gap1.End())) < 0) {
    return w;
  }
  if (plan.footer.offset >= 0 &&
      (w = io_->WriteRecord(plan.footer.offset, plan.footer, plan.footerPayload.size(), plan.footerPayload.data())) <
          0) {
    return w;
  }
  if (NonEmpty(plan.gap2) && (w = io_->FillSkip(plan.gap2.offset, plan.gap2.End())) < 0) {
    return w;
  }
  // Last: the header's content size is what leads a reader to the footer.
  if (plan.header.offset >= 0 &&
      (w = io_->WriteRecord(plan.header.offset, plan.header, plan.headerPayload.size(), plan.headerPayload.data())) <
          0) {
    return w;
  }
  // An empty partition has just been written as free space, even one that is new and never got
  // content. Reset then shrinks it to size 0 in the model.
  if (content_.size == 0) {
    Reset();
  } else {
    header_ = plan.header;
    footer_ = plan.footer;
    dirty_ = false;
    compact_ = true;
  }
  return planned;
}

// Sets up the model only; nothing reaches the file until data is appended or the partition is
// flushed.
int64_t TzrIoPartition::InitNew(int64_t offset, int64_t size, const fixed_metadata_t& fixed,
                                std::vector<uint8_t> dynamic, const dts_cts_t& headerStamp,
                                const dts_cts_t& footerStamp) {
  if (IsValid()) {
    return -EBUSY;
  }
  fixedMetadata_ = fixed;
  dynamicMetadata_ = std::move(dynamic);
  headerStamp_ = headerStamp;
  footerStamp_ = footerStamp;
  const int64_t headerSize = HeaderRecordSize(headerStamp_, dynamicMetadata_);
  // Room for an empty partition: a header of 64 and a footer of 48 give 64 + 48 + 32 = 144. A size
  // of -1 asks for exactly this.
  const int64_t minimum = headerSize + FooterRecordSize(footerStamp_, 0) + kGapRecords;
  if (size == -1) {
    size = minimum;
  } else if (static_cast<uint64_t>(size) < static_cast<uint64_t>(minimum)) {
    return -ENOSPC;
  }
  header_.Reset();
  header_.tid = TZR_TID_PARTITION_HEADER;
  footer_.Reset();
  footer_.tid = TZR_TID_PARTITION_FOOTER;
  seekPoints_.clear();
  // A new partition has no table to read; if this were false, Flush would look for a footer that
  // was never written.
  seekPointsLoaded_ = true;
  full_ = {offset, size};
  // Empty, but placed behind the header, so that the first append lands there.
  content_ = {offset + headerSize, 0};
  dirty_ = true;
  compact_ = true;
  return size;
}

int64_t TzrIoPartition::InitAfter(TzrIoPartition& previous, const fixed_metadata_t& fixed,
                                  std::vector<uint8_t> dynamic, const dts_cts_t& headerStamp,
                                  const dts_cts_t& footerStamp) {
  // Splits the slot of previous behind its footer and takes the rest. The seek points of previous
  // must be loaded, since their count determines where that footer ends.
  if (!previous.IsValid()) {
    return -EINVAL;
  }
  if (previous.IsLegacy()) {
    return -EROFS;
  }
  // The end of the previous footer when that partition is written compactly.
  const int64_t a = previous.PartitionContent().End() +
                    FooterRecordSize(previous.footerStamp_, previous.seekPoints_.size());
  // If previous has its content end at 4000, a footer of 200 and a slot end at 10000, the new slot
  // is {4200, 5800}.
  const int64_t b = previous.full_.End();
  if (b - a <= 0) {
    return -ENOSPC;
  }
  const int64_t r = InitNew(a, b - a, fixed, std::move(dynamic), headerStamp, footerStamp);
  if (r < 0) {
    return r;
  }
  // previous shrinks only after InitNew succeeded. It becomes dirty because the skip record behind
  // its footer still reaches into the new slot until it is flushed.
  previous.full_.size = a - previous.full_.offset;
  previous.dirty_ = true;
  return r;
}

// Checks an append and computes its outcome without changing anything, so the caller can drop the
// plan if the copy fails.
int64_t TzrIoPartition::BuildAppendPlan(const TzrIoPartition& source, const dts_cts_t& footerStamp, bounds_t range,
                                        append_plan_t& plan) const {
  plan = append_plan_t{};
  if (!IsValid()) {
    return -EINVAL;
  }
  if (IsLegacy()) {
    return -EROFS;
  }
  if (&source == this || !source.IsValid()) {
    return -EINVAL;
  }
  // The seek points of both sides are needed: these set the footer size, those of the source have
  // to be carried over.
  if (!seekPointsLoaded_ || !source.seekPointsLoaded_) {
    SeekPointsNotLoaded("BuildAppendPlan", io_, seekPointsLoaded_, source.seekPointsLoaded_);
    return -EINVAL;
  }
  const bounds_t& sc = source.content_;
  // The range must lie fully inside the source content, so header, footer or free space of the
  // source cannot be copied as content.
  if (range.size <= 0 || range.offset < 0 || !sc.IsValid() || range.offset < sc.offset || range.End() > sc.End() ||
      !content_.IsValid()) {
    return -EINVAL;
  }
  const int64_t x = content_.End();
  uint64_t k = 0;
  // Counted first, because the number of carried seek points decides the footer size and with it
  // whether the append fits.
  for (const auto& sp : source.seekPoints_) {
    if (sp._offset >= range.offset && sp._offset < range.End()) {
      ++k;
    }
  }
  if (full_.End() < x + range.size + FooterRecordSize(footerStamp, k + seekPoints_.size()) + kGapRecords) {
    return -ENOSPC;
  }
  plan.destination = x;
  plan.source = range;
  plan.footerStamp = footerStamp;
  plan.newContent = {content_.offset, content_.size + range.size};
  plan.newSeekPoints.reserve(k);
  for (const auto& sp : source.seekPoints_) {
    if (sp._offset >= range.offset && sp._offset < range.End()) {
      // Offsets are absolute in the file and move with the data: with the range at 500 and the
      // destination at 2000, a point at 620 becomes 2120.
      plan.newSeekPoints.push_back(seek_point_t{sp._offset + (x - range.offset), sp._wallClockMillis});
    }
  }
  return range.size;
}

// Called once the bytes are in the file. The new points lie behind the old content, so adding them
// at the end keeps the table sorted by offset.
bool TzrIoPartition::ApplyPlan(const append_plan_t& plan) {
  seekPoints_.insert(seekPoints_.end(), plan.newSeekPoints.begin(), plan.newSeekPoints.end());
  footerStamp_ = plan.footerStamp;
  content_ = plan.newContent;
  dirty_ = true;
  return true;
}

int64_t TzrIoPartition::AppendRange(const TzrIoPartition& source, const dts_cts_t& footerStamp, bounds_t range) {
  if (range.size == 0) {
    return 0;
  }
  append_plan_t plan;
  const int64_t r = BuildAppendPlan(source, footerStamp, range, plan);
  if (r < 0) {
    return r;
  }
  // The copy goes into space behind the known content, so a failed or short copy leaves the model
  // valid. Header and footer on disk follow with the next Flush.
  const int64_t end = io_->CopyFrom(plan.destination, *source.io_, range);
  if (end < 0) {
    return end;
  }
  if (end != plan.destination + range.size) {
    return -EIO;
  }
  ApplyPlan(plan);
  return range.size;
}

int64_t TzrIoPartition::AppendContentOf(const TzrIoPartition& source) {
  return AppendRange(source, source.footerStamp_, source.content_);
}

// Appends the whole source and brings header and footer up to date through a single writer call,
// in place of AppendRange followed by Flush. -EOPNOTSUPP means that the layout does not suit this
// path, and nothing has been written.
int64_t TzrIoPartition::AppendPartition(const TzrIoPartition& source, const BundleWriter& writer) {
  if (&source == this) {
    return -EINVAL;
  }
  if (IsLegacy()) {
    return -EROFS;
  }
  const int64_t headerEnd = full_.offset + HeaderRecordSize(headerStamp_, dynamicMetadata_);
  // The bundle has no place for a skip record between header and content, so a gap there rules
  // this path out.
  if ((content_.IsValid() && content_.offset > headerEnd) || !HasRoomFor(source)) {
    return -EOPNOTSUPP;
  }
  const int64_t n = source.content_.IsValid() ? source.content_.size : 0;
  if (n == 0) {
    return 0;
  }
  const int64_t y = content_.IsValid() ? content_.End() : headerEnd;
  // The trailing free space must stay small enough for one skip record.
  if (full_.End() - (FooterRecordSize(source.footerStamp_, source.seekPoints_.size() + seekPoints_.size()) + n + y) >
      kOneGiB) {
    return -EOPNOTSUPP;
  }
  append_plan_t plan;
  int64_t r = BuildAppendPlan(source, source.footerStamp_, source.content_, plan);
  if (r < 0) {
    return r;
  }
  // A copy, because the members must stay as they are until the writer has succeeded.
  std::vector<seek_point_t> points = seekPoints_;
  points.insert(points.end(), plan.newSeekPoints.begin(), plan.newSeekPoints.end());
  flush_plan_t fp;
  r = PlanFlush(plan.footerStamp, plan.newContent, points, fp);
  if (r < 0) {
    return r;
  }
  if (NonEmpty(fp.gap1)) {
    return -EOPNOTSUPP;
  }
  FlushBundle bundle;
  bundle.header = SerializeRecord(fp.header, fp.headerPayload);
  std::vector<uint8_t> footer = SerializeRecord(fp.footer, fp.footerPayload);
  if (bundle.header.empty() || footer.empty()) {
    return -EINVAL;
  }
  // Equals the old content end: the n new bytes are the last ones of the new content.
  bundle.contentDestination = plan.newContent.End() - n;
  bundle.trailingOffset = plan.newContent.End();
  bundle.trailing = std::move(footer);
  bundle.headerOffset = full_.offset;
  if (NonEmpty(fp.gap2)) {
    std::vector<uint8_t> skipHeader, skipTrailer;
    // The skip record behind the footer is written as two pieces: its header joins the footer
    // bytes, its trailer goes to the end of the slot. With the slot ending at 1000 and a trailer
    // of 4 bytes, skipEndOffset is 996.
    if (BuildSkipRecord(skipHeader, skipTrailer, fp.gap2.size) < 0) {
      return -EINVAL;
    }
    bundle.trailing.insert(bundle.trailing.end(), skipHeader.begin(), skipHeader.end());
    bundle.skipEndOffset = full_.End() - static_cast<int64_t>(skipTrailer.size());
    bundle.skipEnd = std::move(skipTrailer);
  }
  const int64_t written = writer(*source.io_, source.content_, *io_, bundle);
  // Header and footer are already on disk, so the partition ends up clean. A negative result
  // leaves the model unchanged.
  if (written >= 0) {
    ApplyPlan(plan);
    header_ = fp.header;
    footer_ = fp.footer;
    dirty_ = false;
    compact_ = true;
  }
  return written;
}

// Takes over the slot of the partition directly behind this one. With absorb the other's content
// is given up and becomes free space; without it the content is joined to this one. The footer
// stamp of this partition stays in either case, and nothing is written until Flush.
bool TzrIoPartition::Merge(TzrIoPartition& other, bool absorb) {
  if (!IsValid() || !other.IsValid() || IsLegacy() || other.IsLegacy() || other.full_.offset != full_.End()) {
    return false;
  }
  if (NonEmpty(other.content_) && !absorb) {
    if (!seekPointsLoaded_ || !other.seekPointsLoaded_) {
      SeekPointsNotLoaded("Merge", io_, seekPointsLoaded_, other.seekPointsLoaded_);
      return false;
    }
    // Whatever lies between (this footer, the other header) becomes content.
    if (other.content_.End() > content_.End()) {
      // With content {100, 400} here and {800, 300} in the other, the result is {100, 1000}.
      content_.size = other.content_.End() - content_.offset;
    }
    seekPoints_.insert(seekPoints_.end(), other.seekPoints_.begin(), other.seekPoints_.end());
  }
  full_.size = other.full_.End() - full_.offset;
  // Leaves the other partition empty and clean, so dropping it logs no lost changes.
  other.Reset();
  dirty_ = true;
  compact_ = false;
  return true;
}

// Forgets the slot in memory and marks the partition clean; the file is not touched. ClearContent
// is the variant that leads to a write.
void TzrIoPartition::Reset() {
  if (IsLegacy()) {
    return;
  }
  seekPoints_.clear();
  full_.size = 0;
  content_ = {full_.offset, 0};
  dirty_ = false;
  compact_ = false;
}

// Keeps the slot and marks it dirty, so the next Flush turns all of it into skip records.
void TzrIoPartition::ClearContent() {
  if (IsLegacy()) {
    return;
  }
  seekPoints_.clear();
  content_.size = 0;
  dirty_ = true;
  compact_ = false;
  // The old seek points are unwanted; marking them as loaded keeps Flush from reading them back.
  seekPointsLoaded_ = true;
}

void TzrIoPartition::MarkDirtyIfNotCompact() {
  // Forces the next Flush to rewrite a layout with free space in front of the header or footer,
  // even if nothing else changed.
  if (IsValid() && !IsLegacy() && !compact_) {
    dirty_ = true;
  }
}

// ---------------------------------------------------------------------------
// Maintenance

int64_t TzrIoPartition::MoveContent(int64_t destination, bounds_t range) {
  if (IsLegacy()) {
    return -EROFS;
  }
  if (!range.IsValid() || range.size <= 0) {
    return -EINVAL;
  }
  if (!seekPointsLoaded_) {
    const int r = LoadSeekpoints();
    if (r < 0) {
      return r;
    }
  }
  // A destination inside the range would overwrite records before they are copied. Moving towards
  // the front is allowed even when the two places overlap.
  if (range.offset < destination && destination < range.End()) {
    return -EINVAL;
  }
  const int64_t end = io_->MoveWithin(destination, range);
  if (end < 0) {
    return end;
  }
  for (auto& sp : seekPoints_) {
    // The points are sorted by offset, so none after this one can lie in the range.
    if (sp._offset >= range.End()) {
      break;
    }
    if (sp._offset >= range.offset) {
      sp._offset += destination - range.offset;
    }
  }
  if (!content_.IsValid()) {
    content_ = {destination, end - destination};
  } else {
    const int64_t start = std::min(destination, content_.offset);
    const int64_t oldEnd = content_.End();
    // Moving the tail shortens the content, moving a middle part does not. With content {100,
    // 900}, moving {400, 600} to 100 ends it at 700, while moving {400, 200} to 100 keeps the end
    // at 1000.
    const int64_t newEnd = (range.End() != oldEnd && end < oldEnd) ? oldEnd : end;
    content_ = {start, newEnd - start};
  }
  dirty_ = true;
  compact_ = false;
  return end;
}

int64_t TzrIoPartition::FreeSpace() const {
  if (!full_.IsValid() || full_.size <= 0) {
    return 0;
  }
  const int64_t contentEnd = content_.IsValid() ? content_.End() : PartitionContent().offset;
  // Counts what is left behind a footer placed directly after the content, wherever the footer is
  // on disk now.
  return full_.End() - contentEnd - FooterRecordSize(footerStamp_, seekPoints_.size());
}

namespace {

std::vector<uint8_t> SkipHeader(int64_t size) {
  std::vector<uint8_t> header, trailer;
  if (BuildSkipRecord(header, trailer, size) < 0) {
    // An empty result tells the caller that no skip record of this size can be built.
    header.clear();
  }
  return header;
}

constexpr int64_t kRecordHead = 12;  // bytes of a skip header; also what a visibility patch writes of a record

}  // namespace

// Moves records forward into the free space before them, one run at a time. A run is copied while
// a skip record still hides it, then exposed by a patch, and only afterwards is the old place
// freed. Returns the end of the moved records, which may fall short of the full range when the
// next record does not fit the hole.
int64_t TzrIoPartition::MoveContentIntoHole(int64_t destination, bounds_t range) {
  if (IsLegacy()) {
    return -EROFS;
  }
  if (!range.IsValid() || range.size <= 0 || destination < 0 || destination >= range.offset) {
    return -EINVAL;
  }
  if (!seekPointsLoaded_) {
    const int r = LoadSeekpoints();
    if (r < 0) {
      return r;
    }
  }
  // The seek table is rewritten in place, so the footer on disk must hold
  // exactly the seek points of the model.
  if (footer_.tid != TZR_TID_PARTITION_FOOTER || footer_.payloadLength != FooterPayloadSize(seekPoints_.size())) {
    return -EINVAL;
  }
  record_info_t rec;
  // The space between destination and range must consist of skip records that end exactly at the
  // range; anything else would be overwritten.
  for (int64_t pos = destination; pos < range.offset;) {
    const int64_t r = io_->ReadRecordHeader(pos, rec);
    if (r <= 0) {
      return r < 0 ? r : -EIO;
    }
    if (rec.tid != TZR_TID_SKIP || r > range.offset) {
      return -EINVAL;
    }
    pos = r;
  }
  // The first 8 payload bytes hold the content size, which does not change here, so the table is
  // patched from behind them.
  const int64_t tableOffset = footer_.offset + footer_.headerLength + 8;
  int64_t dst = destination;
  int64_t src = range.offset;
  while (src < range.End()) {
    // One skip record over the whole hole, so that its payload takes the copy.
    int64_t r = io_->ReadRecordHeader(dst, rec);
    if (r <= 0) {
      return r < 0 ? r : -EIO;
    }
    // Earlier passes leave several skip records in a row; they are joined into one before the next
    // copy.
    if (rec.tid != TZR_TID_SKIP || rec.offset + rec.size != src) {
      io_->BeginPatch();
      r = io_->WriteSkip(dst, src - dst);
      if (r < 0 || (r = io_->CommitPatch()) < 0) {
        io_->AbortPatch();
        return r;
      }
      if ((r = io_->ReadRecordHeader(dst, rec)) <= 0) {
        return r < 0 ? r : -EIO;
      }
    }
    const int64_t hole = rec.size;  // the first skip record when the hole needs several
    // The longest run of whole records that leaves a skip record behind it
    // (16 bytes at least) or fills the hole exactly.
    int64_t run = 0;
    // With a hole of 100 and records of 40, 40 and 30, the run is 80 and leaves 20. Records of 60
    // and 40 fill it exactly. Records of 60 and 30 stop at 60, because the 10 bytes left could not
    // hold a skip record.
    for (int64_t pos = src; pos < range.End();) {
      record_info_t next;
      r = io_->ReadRecordHeader(pos, next);
      if (r <= 0) {
        return r < 0 ? r : -EIO;
      }
      if (run + next.size != hole && run + next.size > hole - MinSkipRecordSize()) {
        break;
      }
      run += next.size;
      pos = r;
      if (run == hole) {
        break;
      }
    }
    // The next record does not fit, so the remaining ones stay where they are.
    if (run == 0) {
      break;
    }
    const bool exact = run == hole;
    // Unseen: everything but the first bytes (and, for an exact fit, the last
    // four, where the hole's size marker sits), and the header of the skip
    // record that keeps the rest of the hole.
    std::vector<uint8_t> head(kRecordHead), tail(4);
    if ((r = io_->ReadAt(src, kRecordHead, head.data())) < 0 || (r = io_->ReadAt(src + run - 4, 4, tail.data())) < 0) {
      return r;
    }
    // A run of 80 in a hole of 100 hides 68 bytes; an exact run of 100 hides 84. As a run is never
    // longer than the hole, the copy does not touch its source.
    const int64_t hidden = run - kRecordHead - (exact ? 4 : 0);
    if (hidden > 0 && (r = io_->MoveWithin(dst + kRecordHead, bounds_t{src + kRecordHead, hidden})) < 0) {
      return r;
    }
    std::vector<uint8_t> restHeader, restTrailer;
    if (!exact) {
      if (BuildSkipRecord(restHeader, restTrailer, hole - run) < 0) {
        return -EINVAL;
      }
      // Still invisible: these bytes lie inside the payload of the skip record that covers the
      // hole.
      if ((r = io_->WriteAt(dst + run, static_cast<int64_t>(restHeader.size()), restHeader.data())) < 0) {
        return r;
      }
    }
    // The copied bytes have to be stored before the patch that makes them visible; otherwise an
    // interruption could expose a record without its data.
    if ((r = io_->Sync()) < 0) {
      return r;
    }
    // Visible: the copy, the rest of the hole and the seek points of the copy.
    std::vector<seek_point_t> points = seekPoints_;
    bool moved = false;
    for (auto& sp : points) {
      if (sp._offset >= src && sp._offset < src + run) {
        sp._offset -= src - dst;
        moved = true;
      }
    }
    // Replacing the first bytes turns the skip record into the copied records. The size marker at
    // the end has to change with it, to that of the last copied record or of the smaller skip
    // record, or reading backwards would go wrong.
    io_->BeginPatch();
    io_->WriteAt(dst, kRecordHead, head.data());
    if (exact) {
      io_->WriteAt(dst + run - 4, 4, tail.data());
    } else {
      io_->WriteAt(dst + hole - 4, 4, restTrailer.data());
    }
    if (moved) {
      // The number of points is unchanged, so the table keeps its length. The first 8 and last 4
      // bytes are left out, and the 0 passed as content size does not reach the file.
      std::vector<uint8_t> table = EncodeFooterPayload(0, points);
      io_->WriteAt(tableOffset, static_cast<int64_t>(table.size()) - 12, table.data() + 8);
    }
    if ((r = io_->CommitPatch()) < 0) {
      return r;
    }
    seekPoints_ = std::move(points);
    // The new copy has to be stored before the old one is given up below.
    if ((r = io_->Sync()) < 0) {
      return r;
    }
    // The old place becomes free space, record by record: each record turns
    // into a skip record of its own size, whose size marker it already has.
    io_->BeginPatch();
    for (int64_t pos = src; pos < src + run;) {
      record_info_t old;
      r = io_->ReadRecordHeader(pos, old);
      if (r <= 0) {
        io_->AbortPatch();
        return r < 0 ? r : -EIO;
      }
      const std::vector<uint8_t> skip = SkipHeader(old.size);
      if (skip.empty()) {
        io_->AbortPatch();
        return -EINVAL;
      }
      io_->WriteAt(pos, static_cast<int64_t>(skip.size()), skip.data());
      pos = r;
    }
    if ((r = io_->CommitPatch()) < 0) {
      return r;
    }
    const int64_t oldEnd = content_.IsValid() ? content_.End() : src + run;
    const int64_t start = content_.IsValid() ? std::min(dst, content_.offset) : dst;
    // If the run was the last part of the content, the content now ends with the copy; otherwise
    // its end stays.
    const int64_t newEnd = src + run == oldEnd ? dst + run : oldEnd;
    content_ = {start, newEnd - start};
    dirty_ = true;
    compact_ = false;
    // The hole keeps its size: with a hole of 100 and a run of 80, the 20 bytes left and the 80
    // freed form the next one.
    dst += run;
    src += run;
  }
  return dst;
}

// Moves the footer to the very end of the slot and fills the space between content and footer with
// skip records, so that the free space lies within the content size given in the header.
int TzrIoPartition::OpenTail() {
  if (IsLegacy()) {
    return -EROFS;
  }
  if (!IsValid() || header_.tid != TZR_TID_PARTITION_HEADER) {
    return -EINVAL;
  }
  if (!seekPointsLoaded_) {
    const int r = LoadSeekpoints();
    if (r < 0) {
      return r;
    }
  }
  const int64_t headerSize = HeaderRecordSize(headerStamp_, dynamicMetadata_);
  // The header is rewritten in place: it must keep its size.
  if (headerSize != header_.size) {
    return -EINVAL;
  }
  const int64_t contentEnd = content_.IsValid() ? content_.End() : full_.offset + headerSize;
  const int64_t footerSize = FooterRecordSize(footerStamp_, seekPoints_.size());
  const int64_t footerOffset = full_.End() - footerSize;
  // The space in between must hold at least one skip record.
  if (footerOffset - contentEnd < MinSkipRecordSize()) {
    return -ENOSPC;
  }
  // For slot {0, 10000}, a header of 64 and a footer of 200, the footer goes to 9800 and the
  // content size is 9736.
  const uint64_t contentSize = static_cast<uint64_t>(footerOffset - (full_.offset + headerSize));
  const std::vector<uint8_t> headerPayload = EncodeHeaderPayload(contentSize, fixedMetadata_, dynamicMetadata_);
  const std::vector<uint8_t> footerPayload = EncodeFooterPayload(contentSize, seekPoints_);
  const record_header_t header{TZR_TID_PARTITION_HEADER, headerStamp_, false};
  const record_header_t footer{TZR_TID_PARTITION_FOOTER, footerStamp_, false};
  // The three writes depend on each other, so they form one patch. If any of them fails, the patch
  // is aborted and the model keeps the old footer position.
  io_->BeginPatch();
  int64_t r = io_->WriteRecord(full_.offset, header, headerPayload.size(), headerPayload.data());
  if (r >= 0) {
    r = io_->WriteSkip(contentEnd, footerOffset - contentEnd);
  }
  if (r >= 0) {
    r = io_->WriteRecord(footerOffset, footer, footerPayload.size(), footerPayload.data());
  }
  if (r < 0) {
    io_->AbortPatch();
    return static_cast<int>(r);
  }
  if ((r = io_->CommitPatch()) < 0) {
    return static_cast<int>(r);
  }
  header_.payloadLength = headerPayload.size();
  footer_.offset = footerOffset;
  footer_.size = footerSize;
  footer_.timestamps = footerStamp_;
  footer_.headerLength = RecordHeaderSize(footer);
  footer_.payloadLength = footerPayload.size();
  // Stays dirty on purpose of layout: a later Flush puts the footer back directly behind the
  // content.
  dirty_ = true;
  compact_ = false;
  return 0;
}

int64_t TzrIoPartition::DeleteRange(bounds_t range) {
  if (IsLegacy()) {
    return -EROFS;
  }
  if (!range.IsValid() || range.size <= 0 || !content_.IsValid() || range.offset < content_.offset ||
      range.End() > content_.End()) {
    return -EINVAL;
  }
  // The records are overwritten with skip records at once. The content bounds stay, even if the
  // range touches an edge.
  const int64_t w = io_->FillSkip(range.offset, range.End());
  if (w < 0) {
    return w;
  }
  // The binary search needs the points sorted by offset. For range {500, 200} the points from 500
  // up to 699 are removed, and one at 700 stays.
  auto lower = std::lower_bound(seekPoints_.begin(), seekPoints_.end(), range.offset,
                                [](const seek_point_t& sp, int64_t v) { return sp._offset < v; });
  auto upper = std::lower_bound(lower, seekPoints_.end(), range.End(),
                                [](const seek_point_t& sp, int64_t v) { return sp._offset < v; });
  seekPoints_.erase(lower, upper);
  dirty_ = true;
  return range.End();
}

int TzrIoPartition::TrimContentFront(int64_t offset) {
  if (IsLegacy()) {
    return -EROFS;
  }
  // An offset equal to the content end is allowed and leaves the content empty, so the next Flush
  // frees the whole slot.
  if (!IsValid() || !content_.IsValid() || offset < content_.offset || offset > content_.End()) {
    return -EINVAL;
  }
  auto first = std::find_if(seekPoints_.begin(), seekPoints_.end(),
                            [offset](const seek_point_t& sp) { return sp._offset >= offset; });
  seekPoints_.erase(seekPoints_.begin(), first);
  // Changes only the model; the space in front of the new start becomes a skip record at the next
  // Flush.
  content_ = {offset, content_.End() - offset};
  dirty_ = true;
  return 0;
}

bool TzrIoPartition::SetHeaderTimestamp(dts_cts_t stamp) {
  if (IsLegacy()) {
    return false;
  }
  // The header has to fit between the start of the slot and the first record, so the stamp may be
  // changed to a form that fits, or refused.
  const int64_t space = content_.IsValid() ? content_.offset - full_.offset : 0;
  if (space > 0 && !FitStampToSize(TZR_TID_PARTITION_HEADER, stamp, HeaderPayloadSize(dynamicMetadata_.size()), space)) {
    return false;
  }
  // Compared as instants, so the same time at another clock rate does not make the partition
  // dirty.
  if (!SameInstant(stamp, headerStamp_) || stamp.cts != headerStamp_.cts) {
    headerStamp_ = stamp;
    dirty_ = true;
    compact_ = false;
  }
  return true;
}

bool TzrIoPartition::SetFooterTimestamp(dts_cts_t stamp) {
  if (IsLegacy()) {
    return false;
  }
  // The footer may use all the space from the content end to the slot end, including what is free
  // now.
  const int64_t from =
      content_.IsValid() ? content_.End() : full_.offset + HeaderRecordSize(headerStamp_, dynamicMetadata_);
  const int64_t space = full_.End() - from;
  if (space > 0 &&
      !FitStampToSize(TZR_TID_PARTITION_FOOTER, stamp, FooterPayloadSize(seekPoints_.size()), space)) {
    return false;
  }
  if (!SameInstant(stamp, footerStamp_) || stamp.cts != footerStamp_.cts) {
    footerStamp_ = stamp;
    dirty_ = true;
    compact_ = false;
  }
  return true;
}

// Walks back from the content end to the nearest key track record, with a usable stamp if
// required. Returns its offset, 0 if there is none after limit, or an error. out is overwritten at
// each step, so it is meaningful only with a positive result.
int64_t TzrIoPartition::FindRecordBackwards(record_info_t& out, int64_t limit, bool timestampsRequired) const {
  if (!IsValid() || !content_.IsValid()) {
    return -EINVAL;
  }
  int64_t pos = content_.End();
  while (pos > limit && pos > content_.offset) {
    const int64_t r = io_->ReadPreviousRecordHeader(pos, out);
    if (r <= 0) {
      return r;
    }
    // Only records that start after the limit count.
    if (r <= limit) {
      return 0;
    }
    if (IsKeyTrackTid(out.tid) && (!timestampsRequired || HasStamp(out.timestamps))) {
      return r;
    }
    pos = r;
  }
  return 0;
}

std::ostream& operator<<(std::ostream& os, const TzrIoPartition& p) {
  const bounds_t pc = p.PartitionContent();
  os << "Partition{full[" << p.full_.offset << '@' << p.full_.size << " pcontent[" << pc.offset << '@' << pc.size;
  if (p.content_.IsValid()) {
    // S(n) shows n free bytes, here between header and content and further down behind the footer.
    const int64_t gap = p.content_.offset - pc.offset;
    if (gap > 0) {
      os << " S(" << gap << ")";
    }
    os << " content[" << p.content_.offset << '@' << p.content_.size << "]";
  }
  os << "]";
  if (p.IsValid()) {
    const int64_t footerEnd = pc.End() + FooterRecordSize(p.footerStamp_, p.seekPoints_.size());
    os << " S(" << (p.full_.End() - footerEnd) << ")";
  }
  os << "] cs=" << pc.size << " sps=" << p.seekPoints_.size() << " hts=" << p.headerStamp_.dts.value
     << " fts=" << p.footerStamp_.dts.value;
  if (p.dirty_) {
    os << " dirty";
  }
  if (p.content_.size == 0) {
    os << " deleted";
  }
  os << "}";
  return os;
}

}  // namespace kwel::mediaformats::internal
