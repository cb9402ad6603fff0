#pragma once

// The one implementation of WriterKWEL; created only by WriterKWEL::Create.

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/tzrformat.h"
#include "kwel_mediaformats/writerkwel.h"

namespace kwel::mediaformats::internal {

// Builds the records of one TID: the header fields of the record being built
// and its gathered output list, kept for the writer's life.
struct record_builder_t {
  uint16_t _tid = 0;
  uint16_t _seqCounter = 0;  // the first chunk ever written gets 1
  uint8_t _header[28] = {};
  uint32_t _headerSize = 0;
  uint8_t _sizeMarker[4] = {};
  std::vector<struct iovec> _list;

  void Init(uint16_t tid, size_t listRoom);
  // Fills the header for the given flags and fields; returns its size.
  uint32_t BuildHeader(uint16_t flags, uint16_t seq, const kwel::media::dts_cts_t* timestamps, uint32_t totalSize,
                       uint32_t payloadSize);
};

// State of the partition being written.
struct open_partition_t {
  fixed_metadata_t _fixedMetadata;
  std::vector<uint8_t> _dynamicMetadata;
  std::vector<uint8_t> _seekTable;  // big-endian (offset, wall clock) pairs
  kwel::media::clock_sync_t _clockSync;  // latest written in this partition
  int64_t _clockSyncStart = -1;          // output offsets of that record
  int64_t _clockSyncEnd = -1;
  int64_t _headerEnd = 0;  // totalBytesWritten after the header; 0: not written
  kwel::media::dts_cts_t _footerTimestamps;  // none: the footer carries no timing
};

class WriterKWELImpl : public WriterKWEL {
 public:
  WriterKWELImpl(uint32_t maxPayload, Observer* observer);
  ~WriterKWELImpl() override;

  // Size of a one-chunk record of a payload (16 for the empty skip record).
  static int64_t ComputeRequiredSpace(const kwel::media::dts_cts_t* timestamps, uint64_t payloadSize);

  using BaseWriter::WriteAudioData;
  using BaseWriter::WriteVideoData;
  int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                         bool keyFrame) override;
  int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps, bool keyFrame,
                         kwel::media::codec_type_t codec) override;
  int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps) override;
  int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                         kwel::media::codec_type_t codec) override;
  int64_t WriteClockSync(const kwel::media::clock_sync_t* clockSync) override;
  int64_t WriteImageJpeg(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps) override;
  int64_t WriteSnapshotMeta(const kwel::media::dts_cts_t* timestamps, uint64_t referenceTag) override;
  int64_t WriteSkipPacket(uint64_t payloadSize, const kwel::media::dts_cts_t* timestamps) override;
  int64_t OpenPartition(const partition_descriptor_t* descriptor) override;
  int64_t OnFileRotated() override;
  int64_t ClosePartition() override;
  int64_t WritePartitionDescriptorStart(const kwel::media::dts_cts_t* timestamps, uint64_t contentLength,
                                        const fixed_metadata_t* fixedMetadata, const uint8_t* dynamicMetadata,
                                        uint64_t dynamicSize) override;
  int64_t BuildSkipPacketHeader(uint32_t payloadSize, uint8_t header[TZR_SKIP_HEADER_SIZE],
                                uint32_t* sizeMarker) override;
  int64_t WritePartitionDescriptorEnd(const kwel::media::dts_cts_t* timestamps, uint64_t contentLength,
                                      const uint8_t* seekTable, uint64_t seekTableSize) override;

 private:
  enum BuilderIndex { kAac, kOpus, kH264, kH265, kAv1, kClockSync, kJpeg, kSnapshotMeta, kHeader, kFooter, kSkip };

  int64_t WritePayload(record_builder_t& builder, const uint8_t* data, uint64_t size,
                       const kwel::media::dts_cts_t* timestamps, bool keyFrame, bool notVideo);
  int64_t EnsurePartitionHeader(const kwel::media::dts_cts_t* timestamps);
  int32_t AddSeekPoint(int64_t recordOffset, const kwel::media::dts_cts_t* timestamps);
  int64_t WriteDescriptor(record_builder_t& builder, const kwel::media::dts_cts_t* timestamps, uint64_t contentLength,
                          const struct iovec* body, size_t bodyCount, uint64_t bodySize);
  bool Emit(record_builder_t& builder);

  Observer* _observer;
  uint32_t _maxPayload;
  int64_t _totalBytesWritten = 0;
  int64_t _currentFileBaseBytes = 0;
  record_builder_t _builders[11];
  std::unique_ptr<open_partition_t> _partition;
};

}  // namespace kwel::mediaformats::internal
