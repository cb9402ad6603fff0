#pragma once

// The TZR record writer: turns frames, clock syncs, JPEG images, snapshot
// metadata and partition boundaries into TZR records and hands the bytes to
// its observer, which decides where they go; the writer never touches a file.
// Calling order: Create; optionally OpenPartition; writes; ClosePartition
// (then optionally OpenPartition again); destruction, which drops an open
// partition without writing its footer. One output, one thread.

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/basewriter.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::mediaformats {

// One record (or, for a clock sync, one of its two parts) as a gathered list
// laid out as iovec, so an observer may hand it to writev unchanged. The
// pointers are valid only during the observer call.
struct io_list_t {
  const struct iovec* iov = nullptr;
  int count = 0;
  uint64_t writen = 0;  // total bytes in the list
};

// Argument of OpenPartition: the 12 fixed-metadata bytes (stored as given)
// and the dynamic metadata (null and 0 for none).
struct partition_descriptor_t {
  fixed_metadata_t _fixedMetadata;
  const uint8_t* _pDynamicMetadata = nullptr;
  uint64_t _dynamicMetadataSize = 0;
};

class WriterKWEL : public BaseWriter {
 public:
  // Output of the writer.
  class Observer {
   public:
    virtual ~Observer() = default;
    // True when all `writen` bytes were taken.
    virtual bool WriteKWELData(const io_list_t& list) = 0;
  };

  // maxPayload: the largest payload per record (larger payloads are split).
  // Always succeeds; the observer is checked when writing.
  static std::unique_ptr<WriterKWEL> Create(uint32_t maxPayload, Observer* observer, int32_t& result);

  ~WriterKWEL() override = default;

  // Starts a partition; writes nothing until its first record.
  virtual int64_t OpenPartition(const partition_descriptor_t* descriptor) = 0;
  // Marks the start of a new output file: seek-table offsets count from here.
  virtual int64_t OnFileRotated() = 0;
  // Writes the open partition's footer and ends it; the bytes written.
  virtual int64_t ClosePartition() = 0;
  // One partition header or footer record with the given timing (null: none)
  // and content length; they neither use nor change the open partition.
  virtual int64_t WritePartitionDescriptorStart(const kwel::media::dts_cts_t* timestamps, uint64_t contentLength,
                                                const fixed_metadata_t* fixedMetadata,
                                                const uint8_t* dynamicMetadata, uint64_t dynamicSize) = 0;
  // Fills the 12-byte free-space header for a payload size and gives the size
  // marker in file (big-endian) byte order; writes nothing.
  virtual int64_t BuildSkipPacketHeader(uint32_t payloadSize, uint8_t header[TZR_SKIP_HEADER_SIZE],
                                        uint32_t* sizeMarker) = 0;
  virtual int64_t WritePartitionDescriptorEnd(const kwel::media::dts_cts_t* timestamps, uint64_t contentLength,
                                              const uint8_t* seekTable, uint64_t seekTableSize) = 0;
};

}  // namespace kwel::mediaformats
