#pragma once

// In-place appender of a preallocated TZR container file: finds the file's
// free space (the trailing run of skip records) and its last partition, and
// copies partitions of other TZR files into the free space, either as a new
// partition or by extending the last one; the rest of the free space is
// rewritten as skip records. Content is copied in the kernel; only headers,
// footers and seek tables pass through the record writer. Also the
// skip-record helpers that turn byte ranges into free space.
//
// One appender per file, kept in KWELFileAppenderCache; one thread uses an
// appender at a time (the cache hands it out only then). After any negative
// result other than "no room" the in-memory bounds may not match the file, so
// callers drop the appender from the cache.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/fileid.h"
#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"
#include "kwel_mediaformats/writerkwel.h"

namespace kwel::mediaformats::internal {

class KWELFileAppender : public ReaderKWEL::Observer, public WriterKWEL::Observer {
 public:
  // The cached appender of the destination when it is idle, else a new one,
  // opened and registered in the cache. Null with the cache's codes
  // (0x800C001F busy, 0x800C0020 other path, 0x800C0021 locked) or those of
  // the destination's initialisation.
  static std::shared_ptr<KWELFileAppender> Create(const kwel::abstraction::file_id_t& destination, int32_t& result);

  explicit KWELFileAppender(const kwel::abstraction::file_id_t& destination);
  ~KWELFileAppender() override;
  KWELFileAppender(const KWELFileAppender&) = delete;
  KWELFileAppender& operator=(const KWELFileAppender&) = delete;

  // Opens the destination and reads its free space and last partition.
  int32_t Initialize();

  // Appends the partitions of a chunk file (or its bare records as one
  // partition). Bytes added by the last partition step, or a negative code;
  // 0x800C0006 when the destination has no room.
  int64_t AppendSource(const std::string& sourcePath, const fixed_metadata_t& fixedMetadata,
                       const uint8_t* dynamicMetadata, uint64_t dynamicSize, bool createNewPartition);

  // Copies the wall-clock selection [first, last] (ms) of the listed files
  // into one new partition. The size the selection needed, or a negative code.
  int64_t Append(const std::vector<std::string>& sourcePaths, int64_t firstMillis, int64_t lastMillis);

  // Covers [offset, offset + length) with free-space skip records (offset -1:
  // the current position; length -1: to the end of the file), zeroing the
  // range first when asked. 0x800C0010 for a range outside the file or not
  // 4-aligned.
  static int32_t AddSkipPackets(int fd, int64_t offset, int64_t length, bool zeroFirst);
  // Payload size of the next skip record for `remaining` bytes, or 0x800C0002.
  static int64_t GetSkipPacketPayloadLength(int64_t remaining);

  const kwel::abstraction::file_id_t& FileId() const { return dstId_; }
  // Monotonic seconds (cache clock) of the last append or copy.
  int64_t LastUseSeconds() const { return lastUse_.load(); }
  void Touch();

  // Free space and last partition as the appender knows them (for tests and
  // diagnostics).
  int64_t FreeSpaceOffset() const { return freeOffset_; }
  int64_t FreeSpaceSize() const { return freeSize_; }
  int64_t TailHeaderOffset() const { return tail_.headerOffset; }
  int64_t TailFooterOffset() const { return tail_.footerOffset; }

  // ReaderKWEL::Observer
  int32_t SignalClockSync(const kwel::media::clock_sync_t* clockSync) override;
  // WriterKWEL::Observer
  bool WriteKWELData(const io_list_t& list) override;

 private:
  struct tail_partition_t {
    int64_t headerOffset = -1;
    int64_t dynamicSize = -1;
    int64_t contentsOffset = -1;
    int64_t footerOffset = -1;
    int64_t totalSize = -1;      // header start to the start of the free space
    std::vector<uint8_t> seekTable;  // as stored: big-endian offset/wall-clock pairs
  };
  struct selection_t {
    std::string path;
    std::vector<partition_t> parts;
  };

  int32_t GetFreeSpaceBounds();
  int64_t SkipSkipPacketsBackwards(int64_t end);
  int32_t GetTailPartitionBounds();
  int64_t CreatePartition(const kwel::media::dts_cts_t& stamp, const partition_t& source,
                          const fixed_metadata_t& fixedMetadata, const uint8_t* dynamicMetadata,
                          uint64_t dynamicSize);
  int64_t UpdatePartition(const kwel::media::dts_cts_t& stamp, const partition_t& source);
  int64_t AppendInternal(const std::string& sourcePath, const fixed_metadata_t& fixedMetadata,
                         const uint8_t* dynamicMetadata, uint64_t dynamicSize, bool createNewPartition);
  int64_t AppendInternal(const selection_t& selection, bool firstFile);
  int32_t ScanFiles(const std::vector<std::string>& paths, int64_t first, int64_t last,
                    std::vector<selection_t>& out);
  int32_t ScanFile(const std::string& path, int64_t first, int64_t last, selection_t& out);
  void ResetSource();

  static int64_t SpaceForPartition(const kwel::media::dts_cts_t& stamp, int64_t contentSize,
                                   uint64_t seekPoints, uint64_t dynamicSize);

  kwel::abstraction::file_id_t dstId_;
  std::atomic<int64_t> lastUse_{0};
  std::unique_ptr<ReaderKWEL> reader_;
  std::unique_ptr<WriterKWEL> writer_;
  int dstFd_ = -1;
  int srcFd_ = -1;
  tail_partition_t tail_;
  int64_t freeOffset_ = -1;
  int64_t freeSize_ = 0;
  int64_t firstClockSyncOffset_ = -1;
  bool trace_ = false;
};

// Parts of a partition cut at seek points for a wall-clock selection; every
// part starts at a seek point and ends before one or at the content's end. A
// partition with one seek point is always taken whole.
partition_t ExtractBody(const partition_t& p, int64_t first, int64_t last);
partition_t ExtractHead(const partition_t& p, int64_t last);
partition_t ExtractTail(const partition_t& p, int64_t first);

}  // namespace kwel::mediaformats::internal
