/*
 * Serialises the boxes of an MP4 file, mainly the moov index, into a DataSource. Each box writes
 * its header and then its children through WriteContent, and box_t::Write fills in the size
 * afterwards. During recording moov_t collects timing, sizes and chunk positions per frame in
 * run-length or plain tables; nothing of these is output until moov_t is written. The expected
 * order is Init, the SaveVideoFrame and SaveAudioFrame calls, PushChunk for the last open chunk,
 * SetChunkShift if offsets move, then Write.
 */
#include "mp4boxes.h"

#include <cstring>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/appendbuffer.h"

namespace kwel::mediaformats::internal {

using namespace kwel::abstraction;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO;

const uint32_t kHandlerVideo = FourCC("vide");
const uint32_t kHandlerSound = FourCC("soun");

namespace {

// The identity transform: 0x00010000 is 1.0 in 16.16 fixed point, and the last element is 1.0 in
// 2.30.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Leaves the calling function with the error when the expression is negative, and evaluates it
// once. The do/while form makes it a single statement, so it can follow an if or for without
// braces.
#define PUT(expr)            \
  do {                       \
    const int32_t r_ = expr; \
    if (r_ < 0) return r_;   \
  } while (0)

}  // namespace

// Adds to the running count instead of setting it. The box sizes are built from these counts, so
// every byte of a box has to pass through here or be counted by hand.
int32_t PutBytes(DataSource* out, const void* data, uint64_t size, uint64_t* written) {
  PUT(AppendBufferBlocking(out, data, size));
  *written += data != nullptr ? size : 0;
  return 0;
}

int32_t PutU8(DataSource* out, uint8_t value, uint64_t* written) { return PutBytes(out, &value, 1, written); }

int32_t PutU16(DataSource* out, uint16_t value, uint64_t* written) {
  const uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return PutBytes(out, b, 2, written);
}

// MP4 integers are big-endian; shifting gives that order on any host, so 0x00010000 goes out as 00
// 01 00 00.
int32_t PutU32(DataSource* out, uint32_t value, uint64_t* written) {
  const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return PutBytes(out, b, 4, written);
}

int32_t PutU64(DataSource* out, uint64_t value, uint64_t* written) {
  PUT(PutU32(out, uint32_t(value >> 32), written));
  return PutU32(out, uint32_t(value), written);
}

// The extra byte is the terminating zero, so an empty string still writes one byte.
int32_t PutCString(DataSource* out, const std::string& text, uint64_t* written) {
  return PutBytes(out, text.c_str(), text.size() + 1, written);
}

int32_t PutU32Array(DataSource* out, const uint32_t* values, size_t count, uint64_t* written) {
  for (size_t i = 0; i < count; ++i) {
    PUT(PutU32(out, values[i], written));
  }
  return 0;
}

// The size is unknown until the content is out, so a zero is written first and patched later. The
// local counter covers this box alone, nested boxes included, and is then added to the parent's.
// For ftyp_t that is 8 header bytes plus 24 of content, giving 32. After an error, bytes already
// appended stay in the output.
int32_t box_t::Write(DataSource* out, uint64_t* written) {
  uint64_t size = 0;
  PUT(PutU32(out, 0, &size));
  PUT(PutU32(out, type_, &size));
  PUT(WriteContent(out, &size));
  PUT(AdjustHeader(out, size));
  *written += size;
  return 0;
}

// Finds the header by stepping back size bytes from the end of the output, so it must run directly
// after the content, before anything else is appended.
int32_t box_t::AdjustHeader(DataSource* out, uint64_t size) {
  // The limit is 2147483647, half of what the unsigned field could hold.
  if (size > 0x7FFFFFFF) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "AdjustHeader: box size " << size << " exceeds the 32-bit size field";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  int32_t error = 0;
  const int64_t at = out->GetSize() - static_cast<int64_t>(size);
  // The memory source hands out its own storage, which is patched in place.
  auto* p = const_cast<uint8_t*>(out->PeekBuffer(nullptr, at, 4, error));
  // A missing pointer without an error code still has to fail, otherwise the size would stay 0.
  if (p == nullptr) {
    return error != 0 ? error : KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  p[0] = uint8_t(size >> 24);
  p[1] = uint8_t(size >> 16);
  p[2] = uint8_t(size >> 8);
  p[3] = uint8_t(size);
  return 0;
}

int32_t full_box_t::WriteContent(DataSource* out, uint64_t* written) {
  // The version takes the top byte and the flags the lower 24 bits: version 1 with flags 7 gives
  // 0x01000007.
  PUT(PutU32(out, (uint32_t{version_} << 24) | (flags_ & 0xFFFFFF), written));
  return WriteFullContent(out, written);
}

int32_t ftyp_t::WriteContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, FourCC("mp42"), written));
  PUT(PutU32(out, 1, written));
  const uint32_t brands[4] = {FourCC("mp41"), FourCC("mp42"), FourCC("isom"), FourCC("av01")};
  return PutU32Array(out, brands, 4, written);
}

// Writes a 16-byte header by itself, without box_t::Write. A 32-bit size of 1 announces that the
// real size follows the type as 64 bits. That value is written unchanged, and in this format it
// includes the header.
int32_t mdat_t::WriteHeader(DataSource* out, uint64_t size, uint64_t* written) {
  int32_t r = PutU32(out, 1, written);
  if (r == 0) r = PutU32(out, FourCC("mdat"), written);
  if (r == 0) r = PutU64(out, size, written);
  if (r != 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# mdat_t::" << "WriteHeader" << " FAILED! " << r;
  }
  return r;
}

// Times and duration take 64 bits, which is the layout of a version 1 box. The creation time is
// used for the modification time as well.
int32_t mvhd_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU64(out, creation_time, written));
  PUT(PutU64(out, creation_time, written));
  // The movie clock runs in milliseconds, so the duration here and in tkhd_t must be in that unit
  // too.
  PUT(PutU32(out, 1000, written));
  PUT(PutU64(out, duration, written));
  PUT(PutU32(out, 0x00010000, written));
  PUT(PutU16(out, 0x0100, written));
  PUT(PutU16(out, 0, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU32Array(out, kMatrix, 9, written));
  for (int i = 0; i < 6; ++i) PUT(PutU32(out, 0, written));
  return PutU32(out, next_track_id, written);
}

int32_t tkhd_t::WriteFullContent(DataSource* out, uint64_t* written) {
  // A track without a width is taken as audio, the same rule trak_t::Init uses.
  const bool audio = track_->width == 0;
  PUT(PutU64(out, track_->creation_time, written));
  PUT(PutU64(out, track_->creation_time, written));
  PUT(PutU32(out, track_->track_id, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU64(out, duration, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU16(out, 0, written));
  PUT(PutU16(out, audio ? 1 : 0, written));
  // Volume is 8.8 fixed point, so 0x0100 is full volume; video gets 0.
  PUT(PutU16(out, audio ? 0x0100 : 0, written));
  PUT(PutU16(out, 0, written));
  PUT(PutU32Array(out, kMatrix, 9, written));
  // Display size is 16.16 fixed point: a width of 1920 becomes 0x07800000.
  PUT(PutU32(out, track_->width << 16, written));
  return PutU32(out, track_->height << 16, written);
}

int32_t mdhd_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU64(out, track_->creation_time, written));
  PUT(PutU64(out, track_->creation_time, written));
  PUT(PutU32(out, track_->timescale, written));
  // Counted in the track's own timescale, unlike the milliseconds in tkhd_t.
  PUT(PutU64(out, duration, written));
  // The language code "und" packed as three 5-bit letters: 21, 14 and 4 give 0x55C4.
  PUT(PutU16(out, 0x55C4, written));
  return PutU16(out, 0, written);
}

int32_t hdlr_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, 0, written));
  PUT(PutU32(out, handler_, written));
  for (int i = 0; i < 3; ++i) PUT(PutU32(out, 0, written));
  // Any handler other than video is labelled as sound.
  return PutCString(out, handler_ == kHandlerVideo ? "Video track" : "Sound track", written);
}

int32_t vmhd_t::WriteFullContent(DataSource* out, uint64_t* written) {
  for (int i = 0; i < 4; ++i) PUT(PutU16(out, 0, written));
  return 0;
}

int32_t smhd_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU16(out, 0, written));
  return PutU16(out, 0, written);
}

int32_t url_t::WriteFullContent(DataSource* out, uint64_t* written) {
  // Flag bit 0 says the media is in this same file, and then no location may follow.
  if ((flags_ & 1) == 0) {
    return PutCString(out, location, written);
  }
  return 0;
}

int32_t dref_t::WriteFullContent(DataSource* out, uint64_t* written) {
  // The single entry is the one that the index 1 in sample_entry_t refers to.
  PUT(PutU32(out, 1, written));
  return url_.Write(out, written);
}

int32_t dinf_t::WriteContent(DataSource* out, uint64_t* written) { return dref_.Write(out, written); }

int32_t raw_box_t::WriteContent(DataSource* out, uint64_t* written) {
  return PutBytes(out, bytes_.data(), bytes_.size(), written);
}

// The colour description is constant and not taken from the track: the three codes of 1 stand for
// BT.709 and the final 0 for limited range.
int32_t colr_t::WriteContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, FourCC("nclx"), written));
  PUT(PutU16(out, 1, written));
  PUT(PutU16(out, 1, written));
  PUT(PutU16(out, 1, written));
  return PutU8(out, 0, written);
}

int32_t esds_t::WriteFullContent(DataSource* out, uint64_t* written) {
  // The lengths are fixed and depend on each other. The decoder configuration holds 13 bytes plus
  // the 4 of the nested AudioSpecificConfig, so 17 (0x11). The outer one holds 3 + 19 + 3 = 25
  // (0x19). Changing the size of config_ means changing both.
  const uint8_t bytes[27] = {
      0x03, 0x19, uint8_t(track_id_ >> 8), uint8_t(track_id_), 0x00,  // ES descriptor
      0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,        // decoder configuration
      0x05, 0x02, config_[0], config_[1],                              // AudioSpecificConfig
      0x06, 0x01, 0x02,                                                // SL configuration
  };
  return PutBytes(out, bytes, sizeof(bytes), written);
}

int32_t sample_entry_t::WriteContent(DataSource* out, uint64_t* written) {
  const uint8_t reserved[6] = {};
  PUT(PutBytes(out, reserved, 6, written));
  // Data reference index, counted from 1 and pointing at the only entry in dref_t.
  PUT(PutU16(out, 1, written));
  return WriteEntryFields(out, written);
}

int32_t audio_sample_entry_t::WriteEntryFields(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, 0, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU16(out, track_->channels, written));
  PUT(PutU16(out, 16, written));
  PUT(PutU16(out, 0, written));
  PUT(PutU16(out, 0, written));
  // The track's timescale doubles as the sample rate in 16.16 fixed point: 48000 becomes
  // 0xBB800000. A value above 65535 would lose its upper bits, which is why stsd_t::Init rejects
  // it.
  PUT(PutU32(out, track_->timescale << 16, written));
  return WriteChildren(out, written);
}

int32_t mp4a_t::WriteChildren(DataSource* out, uint64_t* written) { return esds_.Write(out, written); }

int32_t visual_sample_entry_t::WriteEntryFields(DataSource* out, uint64_t* written) {
  PUT(PutU16(out, 0, written));
  PUT(PutU16(out, 0, written));
  for (int i = 0; i < 3; ++i) PUT(PutU32(out, 0, written));
  PUT(PutU16(out, uint16_t(track_->width), written));
  PUT(PutU16(out, uint16_t(track_->height), written));
  // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
  PUT(PutU32(out, 0x00480000, written));
  PUT(PutU32(out, 0x00480000, written));
  PUT(PutU32(out, 0, written));
  PUT(PutU16(out, 1, written));
  const uint8_t compressor[32] = {};
  PUT(PutBytes(out, compressor, 32, written));
  PUT(PutU16(out, 0x0018, written));
  PUT(PutU16(out, 0xFFFF, written));
  return WriteChildren(out, written);
}

int32_t av01_t::WriteChildren(DataSource* out, uint64_t* written) {
  PUT(av1C_.Write(out, written));
  return colr_.Write(out, written);
}

// Chooses the sample entry for the track and rejects settings the entry could not express. On an
// error entry_ is left untouched.
int32_t stsd_t::Init(const track_info_t* track, bool video) {
  if (!video) {
    // Exactly two codec bytes are required because esds_t has room for just those two.
    if (track->timescale > 65535 || track->codec_bytes_size != 2 || track->codec_bytes == nullptr) {
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
    }
    entry_ = std::make_unique<mp4a_t>(track);
    return 0;
  }
  // Missing codec bytes are accepted for video only if their size is 0 as well.
  if (track->width == 0 || track->height == 0 ||
      (track->codec_bytes == nullptr && track->codec_bytes_size != 0)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  switch (track->codec) {
    case kwel::media::CODEC_VIDEO_H264:
      entry_ = std::make_unique<avc1_t>(track);
      return 0;
    case kwel::media::CODEC_VIDEO_H265:
      entry_ = std::make_unique<hvc1_t>(track);
      return 0;
    case kwel::media::CODEC_VIDEO_AV1:
      entry_ = std::make_unique<av01_t>(track);
      return 0;
    default:
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
}

int32_t stsd_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, 1, written));
  // Fails instead of leaving a table that announces one entry and contains none.
  if (!entry_) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  return entry_->Write(out, written);
}

// A sample's duration is known only when the next one arrives, so each call records the duration
// of the frame before it. The last frame gets its duration from Finalize.
int32_t stts_t::SaveFrame(const kwel::media::dts_cts_t& timestamps) {
  const auto& dts = timestamps.dts;
  if (dts.value >= 0 && dts.clockRate != 0 && timescale_ != 0 && dts.clockRate != timescale_) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "stts_t::" << "SaveFrame" << " clock rate mismatch input=" << dts.clockRate
                                << " track=" << timescale_ << ". Converting DTS to track timescale.";
  }
  if (dts.value < 0 || dts.clockRate == 0 || timescale_ == 0) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  const int64_t value = kwel::media::RescaleTimestamp(dts.value, dts.clockRate, timescale_);
  if (value < 0) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  if (has_previous_) {
    // The default duration replaces a step that goes backwards, exceeds max_delta_ or does not fit
    // 32 bits; a max_delta_ of 0 turns that limit off. With a default of 3000 and no limit, times
    // 0, 3000, 6000, 5000 give 3000 three times, and Finalize extends this to one run of 4.
    uint64_t delta = default_delta_;
    if (value >= previous_) {
      const uint64_t measured = static_cast<uint64_t>(value - previous_);
      if ((max_delta_ == 0 || measured <= max_delta_) && measured <= 0xFFFFFFFFu) {
        delta = measured;
      }
    }
    Append(static_cast<uint32_t>(delta));
  }
  // Moves on even when the measured step was replaced, so the next step is taken from the real
  // time of this frame.
  previous_ = value;
  has_previous_ = true;
  return 0;
}

// Equal neighbours share one (count, duration) pair, which keeps the table small at a steady frame
// rate.
void stts_t::Append(uint32_t delta) {
  total_ += delta;
  if (!runs_.empty() && runs_.back().second == delta) {
    ++runs_.back().first;
  } else {
    runs_.emplace_back(1, delta);
  }
}

void stts_t::Finalize() {
  // Without any frame there is nothing to close. The finalized_ flag lets the box be written
  // repeatedly without adding a further sample.
  if (has_previous_ && !finalized_) {
    Append(default_delta_);
    finalized_ = true;
  }
}

int32_t stts_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, static_cast<uint32_t>(runs_.size()), written));
  for (const auto& [count, delta] : runs_) {
    PUT(PutU32(out, count, written));
    PUT(PutU32(out, delta, written));
  }
  return 0;
}

// Takes cts as the offset from the decode time. Results that are negative or beyond 32 bits are
// stored as 0, so that each frame still gets an entry.
void ctts_t::SaveFrame(const kwel::media::dts_cts_t& timestamps) {
  int64_t offset = 0;
  if (timestamps.cts != 0) {
    offset = kwel::media::RescaleTimestamp(timestamps.cts, timestamps.dts.clockRate, timescale_);
    if (offset < 0 || offset > 0xFFFFFFFF) offset = 0;
  }
  const auto value = static_cast<uint32_t>(offset);
  if (value != 0) nonzero_ = true;
  if (!runs_.empty() && runs_.back().second == value) {
    ++runs_.back().first;
  } else {
    runs_.emplace_back(1, value);
  }
}

int32_t ctts_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, static_cast<uint32_t>(runs_.size()), written));
  for (const auto& [count, offset] : runs_) {
    PUT(PutU32(out, count, written));
    PUT(PutU32(out, offset, written));
  }
  return 0;
}

int32_t stss_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, static_cast<uint32_t>(samples_.size()), written));
  return PutU32Array(out, samples_.data(), samples_.size(), written);
}

int32_t stsz_t::WriteFullContent(DataSource* out, uint64_t* written) {
  // A common sample size of 0 means that sizes differ and a table with one entry per sample
  // follows.
  PUT(PutU32(out, 0, written));
  PUT(PutU32(out, static_cast<uint32_t>(sizes_.size()), written));
  return PutU32Array(out, sizes_.data(), sizes_.size(), written);
}

// Lists a chunk only where the samples per chunk change. Chunks holding 10, 10 and 4 samples give
// the entries (1, 10) and (3, 4), with chunks numbered from 1.
int32_t stsc_t::WriteFullContent(DataSource* out, uint64_t* written) {
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (first chunk, samples per chunk)
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i == 0 || chunks[i].count != chunks[i - 1].count) {
      entries.emplace_back(static_cast<uint32_t>(i + 1), chunks[i].count);
    }
  }
  PUT(PutU32(out, static_cast<uint32_t>(entries.size()), written));
  for (const auto& [first, count] : entries) {
    PUT(PutU32(out, first, written));
    PUT(PutU32(out, count, written));
    // Index of the sample description; stsd_t writes just one.
    PUT(PutU32(out, 1, written));
  }
  return 0;
}

int32_t co64_t::WriteFullContent(DataSource* out, uint64_t* written) {
  PUT(PutU32(out, static_cast<uint32_t>(chunks.size()), written));
  for (const auto& chunk : chunks) {
    // The shift is applied on output and the stored offsets stay as recorded. Entries are 8 bytes
    // whatever the value, so changing the shift does not alter the size of the moov box.
    PUT(PutU64(out, chunk.offset + shift, written));
  }
  return 0;
}

int32_t stbl_t::WriteContent(DataSource* out, uint64_t* written) {
  PUT(stsd.Write(out, written));
  PUT(stts.Write(out, written));
  // Both tables are optional: without ctts, composition and decode times are equal, and without
  // stss every sample counts as a key frame.
  if (ctts.Needed()) PUT(ctts.Write(out, written));
  if (stss) PUT(stss->Write(out, written));
  PUT(stsc.Write(out, written));
  PUT(stsz.Write(out, written));
  return co64.Write(out, written);
}

int32_t minf_t::WriteContent(DataSource* out, uint64_t* written) {
  if (vmhd) PUT(vmhd->Write(out, written));
  if (smhd) PUT(smhd->Write(out, written));
  PUT(dinf.Write(out, written));
  return stbl.Write(out, written);
}

int32_t mdia_t::WriteContent(DataSource* out, uint64_t* written) {
  PUT(mdhd.Write(out, written));
  PUT(hdlr.Write(out, written));
  return minf.Write(out, written);
}

int32_t trak_t::Init() {
  auto& stbl = mdia.minf.stbl;
  PUT(stbl.stsd.Init(track, track->width != 0));
  stbl.stts.Init(track->timescale, track->sample_duration);
  stbl.ctts.Init(track->timescale);
  return 0;
}

// Derives both durations from the summed sample durations, so it must run before the headers are
// written. A total of 270000 at timescale 90000 stays 270000 in mdhd and becomes 3000 ms in tkhd.
void trak_t::Finalize() {
  auto& stts = mdia.minf.stbl.stts;
  stts.Finalize();
  const int64_t media = kwel::media::RescaleTimestamp(static_cast<int64_t>(stts.Total()), stts.Timescale(),
                                                      track->timescale);
  mdia.mdhd.duration = media < 0 ? 0 : static_cast<uint64_t>(media);
  const int64_t millis = kwel::media::RescaleTimestamp(static_cast<int64_t>(mdia.mdhd.duration), track->timescale, 1000);
  tkhd.duration = millis < 0 ? 0 : static_cast<uint64_t>(millis);
}

int32_t trak_t::WriteContent(DataSource* out, uint64_t* written) {
  PUT(tkhd.Write(out, written));
  return mdia.Write(out, written);
}

// Either track may be null. Audio is handled first and gets the lower id when both exist.
int32_t moov_t::Init(track_info_t* audio_track, track_info_t* video_track) {
  for (track_info_t* track : {audio_track, video_track}) {
    if (track == nullptr) continue;
    // The id goes into the caller's track before Init builds the sample entry from it. The counter
    // advances only after success, so it always names the next free id.
    track->track_id = mvhd.next_track_id;
    auto box = std::make_unique<trak_t>(track);
    const int32_t r = box->Init();
    if (r != 0) {
      return r;
    }
    ++mvhd.next_track_id;
    (track == audio_track ? audio : video) = std::move(box);
  }
  return 0;
}

// Successive frames of one track form a chunk, of which only the first offset is kept, so their
// data must lie back to back in the file. Video at 0 and 500, audio at 900 and video at 1000 make
// three chunks with 2, 1 and 1 samples.
int32_t moov_t::SaveChunk(uint32_t track_id, uint64_t offset) {
  if (open_chunk_ && open_chunk_->track_id == track_id) {
    ++open_chunk_->count;
    return 0;
  }
  PUT(PushChunk());
  open_chunk_.emplace();
  open_chunk_->track_id = track_id;
  open_chunk_->offset = offset;
  open_chunk_->count = 1;
  return 0;
}

// Closes the open chunk, and does nothing if there is none. It is also needed once after the last
// frame, because WriteContent does not close the chunk itself.
int32_t moov_t::PushChunk() {
  if (!open_chunk_) {
    return 0;
  }
  trak_t* owner = nullptr;
  for (trak_t* t : {audio.get(), video.get()}) {
    if (t != nullptr && t->track->track_id == open_chunk_->track_id) owner = t;
  }
  if (owner == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  // Both tables receive the same chunk, as the chunk numbers in stsc are positions in the co64
  // list.
  owner->mdia.minf.stbl.stsc.chunks.push_back(*open_chunk_);
  owner->mdia.minf.stbl.co64.chunks.push_back(*open_chunk_);
  open_chunk_.reset();
  return 0;
}

int32_t moov_t::SaveVideoFrame(const kwel::media::dts_cts_t& timestamps, bool key, uint32_t size, uint64_t offset) {
  if (!video) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  auto& stbl = video->mdia.minf.stbl;
  // Comes first because it rejects bad timestamps, including a clock rate of 0, before ctts
  // rescales with it. A rejected frame then leaves no trace in the other tables, which must agree
  // on the number of samples.
  PUT(stbl.stts.SaveFrame(timestamps));
  stbl.ctts.SaveFrame(timestamps);
  if (stbl.stss) stbl.stss->SaveFrame(key);
  stbl.stsz.SaveFrame(size);
  return SaveChunk(video->track->track_id, offset);
}

// Same steps as for video, but without composition offsets and key frames.
int32_t moov_t::SaveAudioFrame(const kwel::media::dts_cts_t& timestamps, uint32_t size, uint64_t offset) {
  if (!audio) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  auto& stbl = audio->mdia.minf.stbl;
  PUT(stbl.stts.SaveFrame(timestamps));
  stbl.stsz.SaveFrame(size);
  return SaveChunk(audio->track->track_id, offset);
}

void moov_t::SetChunkShift(uint64_t shift) {
  for (trak_t* t : {audio.get(), video.get()}) {
    if (t != nullptr) t->mdia.minf.stbl.co64.shift = shift;
  }
}

int32_t moov_t::WriteContent(DataSource* out, uint64_t* written) {
  uint64_t longest = 0;
  bool any = false;
  // Every track is finalised before any output, since mvhd precedes the tracks yet needs the
  // longest of their durations. Both sides are in milliseconds, so they compare directly.
  for (trak_t* t : {audio.get(), video.get()}) {
    if (t == nullptr) continue;
    t->Finalize();
    longest = std::max(longest, t->tkhd.duration);
    any = true;
  }
  // Without tracks the duration already set in mvhd is kept.
  if (any) mvhd.duration = longest;
  PUT(mvhd.Write(out, written));
  if (audio) PUT(audio->Write(out, written));
  if (video) PUT(video->Write(out, written));
  return 0;
}

}  // namespace kwel::mediaformats::internal
