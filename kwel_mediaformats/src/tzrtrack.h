#pragma once

// Per-track state of the container reader: reads one record of its track,
// reports it to the observer, checks sequence numbers, joins payloads split
// over several records and hands each complete payload on by the track's
// kind. Owned and driven by ReaderKWELImpl only, on the reader's thread.

#include <cstdint>
#include <memory>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats {

// What the track keeps of the last partition header record.
struct partition_header_info_t {
  int64_t _recordOffset = -1;
  int64_t _recordSize = -1;
  int64_t _contentSize = -1;  // 0: the footer was not yet written with the header
  int64_t _payloadOffset = -1;
  fixed_metadata_t _fixedMetadata;
  int64_t _dynamicMetadataOffset = -1;
  int64_t _dynamicMetadataSize = -1;
};

struct partition_footer_info_t {
  int64_t _recordOffset = -1;
  int64_t _recordSize = -1;
  int64_t _seekTableOffset = -1;
  int64_t _seekTableSize = -1;
};

// The result of a record read that failed: a read the system failed (EIO,
// ENOMEM...) keeps its code, as it says nothing of what the file holds;
// every other failure is damaged content.
int32_t TzrRecordFailure(int64_t result);

class tzr_track_t {
 public:
  tzr_track_t();
  ~tzr_track_t();
  tzr_track_t(const tzr_track_t&) = delete;
  tzr_track_t& operator=(const tzr_track_t&) = delete;

  void Init(uint16_t tid, uint32_t kind, ReaderKWEL::Observer* observer, kwel::media::clock_sync_t* clockSync);

  // Forgets the sequence number and any partial payload.
  void Reset();

  // Reads the record whose first six bytes were just read from the source:
  // 1 when it was consumed (the source stands at its end), 0 when it is not
  // complete in the data, a negative result code on failure.
  int32_t ReadPacket(kwel::abstraction::DataSource* source, const uint8_t header[6]);

  // Hands one complete payload on: in the source (source, offset, size) or in
  // memory (bytes, size).
  int32_t SignalPayload(kwel::abstraction::DataSource* source, int64_t offset, const uint8_t* bytes, uint64_t size);

  uint16_t Tid() const { return _tid; }
  uint32_t Kind() const { return _kind; }
  bool IsComplete() const { return _complete; }
  const tzr_packet_t& Packet() const { return _packet; }
  kwel::media::media_frame_t* Frame() { return &_frame; }
  const partition_header_info_t* HeaderInfo() const { return _headerInfo.get(); }
  const partition_footer_info_t* FooterInfo() const { return _footerInfo.get(); }

 private:
  int32_t AppendPayload(kwel::abstraction::DataSource* source, uint32_t length);
  void DropPartial();

  ReaderKWEL::Observer* _observer = nullptr;
  tzr_packet_t _packet;
  kwel::abstraction::DataSource* _buffer = nullptr;  // reassembly of split payloads, owned
  bool _keyFrame = false;
  uint16_t _lastSeqNumber = 0;  // 0: none yet
  uint16_t _tid = 0;
  uint32_t _kind = TRACK_KIND_UNKNOWN;
  kwel::media::media_frame_t _frame;
  bool _complete = false;
  // A first chunk was taken and its payload is still being collected; a last
  // chunk without it is never delivered.
  bool _assembling = false;
  kwel::media::clock_sync_t* _clockSync = nullptr;
  std::unique_ptr<partition_header_info_t> _headerInfo;
  std::unique_ptr<partition_footer_info_t> _footerInfo;
};

}  // namespace kwel::mediaformats
