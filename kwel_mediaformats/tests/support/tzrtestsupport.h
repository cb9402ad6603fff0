#pragma once

// Helpers of the container tests: an in-memory writer output, a hand encoder for records the writer never produces, and the
// content-length patch that closes partitions as the appender does.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/writerkwel.h"
#include "support/tempdir.h"

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats::testing {

using Bytes = std::vector<uint8_t>;

// Collects every record the writer emits; refuses from call `refuseFrom` on.
class MemorySink : public WriterKWEL::Observer {
 public:
  bool WriteKWELData(const io_list_t& list) override;

  Bytes bytes;
  int calls = 0;
  int refuseFrom = -1;
};

// The shared scratch directory, under the name the container tests know.
using kwel::testsupport::TempDir;

// Fields of a hand-made record; the flags decide which optional fields go in.
struct record_desc_t {
  uint16_t tid = 7;
  uint16_t flags = 0xC100;
  uint16_t seq = 0;
  uint32_t clockRate = 0;  // written when the clock code is 1
  uint64_t dts = 0;
  uint32_t cts = 0;
  uint32_t totalSize = 0;  // written in a first chunk that is not last
  Bytes payload;
  uint8_t marker = 0xA0;
  bool badCheckByte = false;
};

Bytes MakeRecord(const record_desc_t& desc);

void Append(Bytes& to, const Bytes& from);

// One record of TZR bytes, found by walking the records' size fields from
// the start.
struct found_record_t {
  size_t offset = 0;
  uint16_t tid = 0;
  uint16_t flags = 0;
  size_t headerLength = 0;  // bytes before the payload
  uint32_t payloadSize = 0;
  size_t size = 0;  // header, payload, padding and size marker
};

// Every record of the bytes in order; throws at bytes that are no record.
std::vector<found_record_t> RecordsOf(const Bytes& data);
// Gives a record another track id, its check byte kept right.
void SetTrackId(Bytes& data, const found_record_t& record, uint16_t tid);
// Gives a one-piece record another payload, its size field, padding and
// size marker made to fit. Records after it move: for record streams without
// partitions, whose offsets nothing indexes.
void ReplacePayload(Bytes& data, const found_record_t& record, const Bytes& payload);
// Gives the second video record of the TZR file at the path track id 0, its
// check byte kept right and every other byte as the writer wrote it; throws
// when the file holds fewer than two video records.
void GiveAVideoRecordTrackIdZero(const std::string& path);

// Writes into each partition header the content length that its footer
// holds, as the appender does once a partition is closed in a container
// file. With keepLastOpen the last partition keeps content length 0.
void CloseOpenPartitions(Bytes& data, bool keepLastOpen);

// A frame as a recording scenario wrote it, with the wall clock a reader
// must give it (-1 when no clock sync is in force).
struct expected_frame_t {
  uint16_t tid = 0;
  Bytes payload;
  int64_t dts = -1;
  uint32_t clockRate = 0;
  bool key = false;
  int64_t wallClock = -1;
};

// Writes a recording through WriterKWEL: 90 kHz H.264 video, 48 kHz AAC,
// clock syncs and partitions, optionally spread over several files, and
// keeps what a reader must give back.
class RecordingBuilder {
 public:
  explicit RecordingBuilder(uint32_t maxPayload = 0xFFFFFFFF);

  void OpenPartition();
  void ClosePartition();
  // The following bytes go to a new file.
  void NewFile();
  void ClockSync(int64_t wallMillis, int64_t dts90k);
  void Video(int64_t dts90k, bool key, size_t size);
  void Audio(int64_t dts48k, size_t size);
  // A JPEG image record (FF D8 FF and filler) stamped in the video clock.
  void Image(int64_t dts90k, size_t size);

  // The files written so far (one unless NewFile was called).
  std::vector<Bytes> Files() const;
  const Bytes& Data() const { return sink_.bytes; }

  std::vector<expected_frame_t> frames;

 private:
  Bytes NextPayload(size_t size);
  // A frame of the next payload, stamped in the clock of the last sync.
  expected_frame_t NextFrame(uint16_t tid, int64_t dts, uint32_t clockRate, bool key, size_t size);

  MemorySink sink_;
  std::unique_ptr<WriterKWEL> writer_;
  kwel::media::clock_sync_t clock_;
  std::vector<size_t> fileStarts_{0};
  uint32_t counter_ = 0;
};

// The payload of a frame handed out by a reader, wherever it lies.
Bytes PayloadOf(const kwel::media::media_frame_t& frame);
// The payloads of every frame of a container file a reader gives, in order;
// none when the file does not open.
std::vector<Bytes> FramePayloads(const std::string& path);

}  // namespace kwel::mediaformats::testing
