/*
 * Builds, inspects and alters container bytes for tests. The record functions work on raw bytes:
 * one composes a record from a description, another lists the records of a buffer, and the editing
 * ones use the offsets from that list to patch it. The builder goes through the real writer
 * instead, collects its output in a memory sink and keeps the expected frames beside it, which a
 * test can compare with what a reader returns. Its clock sync has to be written before the frames
 * whose expected wall clock depends on it.
 */
#include "support/tzrtestsupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "kwel_abstraction/datasource.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"
#include "support/mediastreams.h"

namespace kwel::mediaformats::testing {

// Joins the pieces of one call to the end of bytes. With refuseFrom at 2 the first two calls are
// taken and the third is refused; refused calls are not counted, so later ones fail too while
// refuseFrom stays as it is.
bool MemorySink::WriteKWELData(const io_list_t& list) {
  if (refuseFrom >= 0 && calls >= refuseFrom) {
    return false;
  }
  ++calls;
  for (int i = 0; i < list.count; ++i) {
    const auto* base = static_cast<const uint8_t*>(list.iov[i].iov_base);
    bytes.insert(bytes.end(), base, base + list.iov[i].iov_len);
  }
  return true;
}

namespace {

// These helpers write the high byte first, and the wider ones build on the narrower.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

// Follows the flags as given and does not check that they fit together, so a test can also compose
// records a reader should reject. Rate, timestamp and total size appear only when the 0x8000 bit
// is set.
Bytes MakeRecord(const record_desc_t& desc) {
  Bytes b;
  b.push_back(desc.marker);
  Put16(b, desc.tid);
  uint8_t check = static_cast<uint8_t>(desc.marker ^ (desc.tid >> 8) ^ (desc.tid & 0xFF));
  // Flipping one bit is enough to make the check byte differ from the XOR of the first three
  // bytes.
  b.push_back(desc.badCheckByte ? static_cast<uint8_t>(check ^ 1) : check);
  Put16(b, desc.flags);
  Put16(b, desc.seq);
  if (desc.flags & 0x8000) {
    if ((desc.flags & 0xF) == 1) Put32(b, desc.clockRate);
    if (desc.flags & 0x0800) {
      if (desc.flags & 0x0400) {
        Put64(b, desc.dts);
      } else {
        Put32(b, static_cast<uint32_t>(desc.dts));
      }
      if (desc.flags & 0x0200) Put32(b, desc.cts);
    }
    if (!(desc.flags & 0x4000)) Put32(b, desc.totalSize);
  }
  Put32(b, static_cast<uint32_t>(desc.payload.size()));
  Append(b, desc.payload);
  while (b.size() % 4 != 0) b.push_back(0);
  // The trailer counts everything before itself, padding included. Flags 0xC100 with 5 payload
  // bytes give 8 + 4 + 5 + 3 = 20 in the trailer and a record of 24 bytes.
  if (desc.flags & 0x0100) Put32(b, static_cast<uint32_t>(b.size()));
  return b;
}

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Steps from record to record by the computed size. Fewer than 8 bytes at the end are ignored,
// while flags without a valid header length, or a header cut off by the end, throw.
std::vector<found_record_t> RecordsOf(const Bytes& data) {
  std::vector<found_record_t> records;
  for (size_t at = 0; at + 8 <= data.size();) {
    found_record_t r;
    r.offset = at;
    r.tid = static_cast<uint16_t>((data[at + 1] << 8) | data[at + 2]);
    r.flags = static_cast<uint16_t>((data[at + 4] << 8) | data[at + 5]);
    const int h = TzrHeaderLength(r.flags);
    if (h < 0 || at + static_cast<size_t>(h) + 4 > data.size()) {
      throw std::runtime_error("bad record in test data");
    }
    // TzrHeaderLength gives the position of the payload size field, so the 4 bytes of that field
    // are added to reach the payload.
    r.headerLength = static_cast<size_t>(h) + 4;
    r.payloadSize = Get32(data, at + static_cast<size_t>(h));
    r.size = r.headerLength + r.payloadSize + TzrPadding(r.payloadSize) + ((r.flags & TZR_FLAG_TRAILER) ? 4 : 0);
    records.push_back(r);
    at += r.size;
  }
  return records;
}

// The check byte covers the track id and must be renewed with it, or the record would be rejected
// for its marker instead. The size does not change, so offsets listed earlier remain valid.
void SetTrackId(Bytes& data, const found_record_t& record, uint16_t tid) {
  uint8_t* b = data.data() + record.offset;
  b[1] = static_cast<uint8_t>(tid >> 8);
  b[2] = static_cast<uint8_t>(tid);
  b[3] = TzrCheckByte(b[0], b[1], b[2]);
}

// Keeps the header fields up to the payload size and rebuilds the rest. A payload of another
// padded length moves the records behind it, so their listed offsets go stale; content lengths and
// seek tables elsewhere in the data are not adjusted.
void ReplacePayload(Bytes& data, const found_record_t& record, const Bytes& payload) {
  const auto at = data.begin() + static_cast<std::ptrdiff_t>(record.offset);
  Bytes replaced(at, at + static_cast<std::ptrdiff_t>(record.headerLength - 4));
  Put32(replaced, static_cast<uint32_t>(payload.size()));
  Append(replaced, payload);
  replaced.resize(replaced.size() + TzrPadding(static_cast<uint32_t>(payload.size())), 0);
  if (record.flags & TZR_FLAG_TRAILER) Put32(replaced, static_cast<uint32_t>(replaced.size()));
  data.erase(at, at + static_cast<std::ptrdiff_t>(record.size));
  // The position is taken anew from begin(), because the erase has invalidated the iterator.
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(record.offset), replaced.begin(), replaced.end());
}

// Changes the second H.264 record, so one intact video record still comes before it. The file is
// rewritten only when that record exists.
void GiveAVideoRecordTrackIdZero(const std::string& path) {
  Bytes bytes = ReadFile(path);
  size_t video = 0;
  for (const found_record_t& record : RecordsOf(bytes)) {
    if (record.tid == TZR_TID_H264 && ++video == 2) {
      SetTrackId(bytes, record, 0);
      WriteFile(path, bytes);
      return;
    }
  }
  throw std::runtime_error("no second video record in " + path);
}

// Copies the 8-byte content length that begins each footer's payload over the same field of its
// header. A header without a footer is left alone, and keepLastOpen leaves out the last complete
// pair, which then looks like a partition still being written.
void CloseOpenPartitions(Bytes& data, bool keepLastOpen) {
  std::vector<std::pair<size_t, size_t>> patches;  // header content field, footer content field
  size_t pendingHeader = 0;
  bool havePending = false;
  for (const found_record_t& r : RecordsOf(data)) {
    if (r.tid == TZR_TID_PARTITION_HEADER) {
      pendingHeader = r.offset + r.headerLength;
      havePending = true;
    } else if (r.tid == TZR_TID_PARTITION_FOOTER && havePending) {
      patches.emplace_back(pendingHeader, r.offset + r.headerLength);
      havePending = false;
    }
  }
  if (keepLastOpen && !patches.empty()) {
    patches.pop_back();
  }
  for (const auto& [header, footer] : patches) {
    std::copy(data.begin() + footer, data.begin() + footer + 8, data.begin() + header);
  }
}

RecordingBuilder::RecordingBuilder(uint32_t maxPayload) {
  int32_t result = 0;
  writer_ = WriterKWEL::Create(maxPayload, &sink_, result);
}

void RecordingBuilder::OpenPartition() {
  partition_descriptor_t descriptor;
  writer_->OpenPartition(&descriptor);
  clock_ = kwel::media::clock_sync_t();  // a reader resets it at the header
}

void RecordingBuilder::ClosePartition() { writer_->ClosePartition(); }

void RecordingBuilder::NewFile() {
  writer_->OnFileRotated();
  fileStarts_.push_back(sink_.bytes.size());
}

// The sync is also kept in clock_, from which NextFrame works out the wall clock expected of later
// frames.
void RecordingBuilder::ClockSync(int64_t wallMillis, int64_t dts90k) {
  clock_ = kwel::media::clock_sync_t(kwel::media::dts_cts_t{{dts90k, 90000}, 0},
                                     kwel::media::dts_cts_t{{wallMillis, 1000}, 0});
  if (writer_->WriteClockSync(&clock_) < 0) {
    throw std::runtime_error("clock sync not written");
  }
}

// Gives each frame a recognisable payload: the first call starts at 31 and counts up by one per
// byte, the second starts at 62. Values wrap at 256.
Bytes RecordingBuilder::NextPayload(size_t size) {
  Bytes payload(size);
  ++counter_;
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(counter_ * 31 + i);
  return payload;
}

expected_frame_t RecordingBuilder::NextFrame(uint16_t tid, int64_t dts, uint32_t clockRate, bool key, size_t size) {
  expected_frame_t frame;
  frame.tid = tid;
  frame.payload = NextPayload(size);
  frame.dts = dts;
  frame.clockRate = clockRate;
  frame.key = key;
  frame.wallClock = clock_.ToWallClock(dts, clockRate, 1000);
  return frame;
}

void RecordingBuilder::Video(int64_t dts90k, bool key, size_t size) {
  expected_frame_t frame = NextFrame(TZR_TID_H264, dts90k, 90000, key, size);
  // Frames other than key frames get a composition offset of 3000, about 33 ms at 90 kHz. The
  // expected wall clock is taken from the decoding time alone.
  const kwel::media::dts_cts_t ts{{dts90k, 90000}, key ? 0u : 3000u};
  if (writer_->WriteVideoData(frame.payload.data(), frame.payload.size(), &ts, key) < 0) {
    throw std::runtime_error("video frame not written");
  }
  // Added only after the write succeeded, so frames lists what the sink received, in writing
  // order.
  frames.push_back(std::move(frame));
}

void RecordingBuilder::Audio(int64_t dts48k, size_t size) {
  expected_frame_t frame = NextFrame(TZR_TID_AAC, dts48k, 48000, true, size);
  const kwel::media::dts_cts_t ts{{dts48k, 48000}, 0};
  if (writer_->WriteAudioData(frame.payload.data(), frame.payload.size(), &ts) < 0) {
    throw std::runtime_error("audio frame not written");
  }
  frames.push_back(std::move(frame));
}

void RecordingBuilder::Image(int64_t dts90k, size_t size) {
  expected_frame_t frame = NextFrame(TZR_TID_JPEG, dts90k, 90000, true, size);
  const uint8_t start[] = {0xFF, 0xD8, 0xFF};
  // Puts the JPEG start bytes over the pattern, as many as fit when size is below three. The
  // expected payload is changed before the write, so both sides agree.
  std::copy_n(start, std::min(size, sizeof(start)), frame.payload.begin());
  const kwel::media::dts_cts_t ts{{dts90k, 90000}, 0};
  if (writer_->WriteImageJpeg(frame.payload.data(), frame.payload.size(), &ts) < 0) {
    throw std::runtime_error("image not written");
  }
  frames.push_back(std::move(frame));
}

// Cuts the sink at the recorded starts, the last file running to the end of the buffer. Header
// content lengths are as the writer left them; CloseOpenPartitions can fill them in.
std::vector<Bytes> RecordingBuilder::Files() const {
  std::vector<Bytes> files;
  for (size_t i = 0; i < fileStarts_.size(); ++i) {
    const size_t end = i + 1 < fileStarts_.size() ? fileStarts_[i + 1] : sink_.bytes.size();
    files.emplace_back(sink_.bytes.begin() + fileStarts_[i], sink_.bytes.begin() + end);
  }
  return files;
}

// A frame either carries its bytes in memory or names a range of its source, which is read here.
// An empty payload skips the read, so a null result there always means a failure.
Bytes PayloadOf(const kwel::media::media_frame_t& frame) {
  if (frame.data != nullptr) {
    return Bytes(frame.data, frame.data + frame.size);
  }
  Bytes payload(frame.size);
  int32_t error = 0;
  if (frame.size > 0 &&
      frame.source->PeekBuffer(payload.data(), static_cast<int64_t>(frame.offset), frame.size, error) == nullptr) {
    throw std::runtime_error("payload not readable");
  }
  return payload;
}

// A file that cannot be opened gives an empty list, and a read error ends the list early; the
// result code is not passed on.
std::vector<Bytes> FramePayloads(const std::string& path) {
  std::vector<Bytes> payloads;
  int32_t result = 0;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
  if (!reader) return payloads;
  while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) payloads.push_back(PayloadOf(*frame));
  return payloads;
}

}  // namespace kwel::mediaformats::testing
