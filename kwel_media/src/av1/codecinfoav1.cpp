/*
 * Builds an AV1 stream description from a key frame or a memory block: picture size, frame rate,
 * codec string and a four-byte configuration record. Both GetInstance overloads create the object,
 * hand a data source to Init and delete the object again if Init reports an error. Init runs
 * ParseObus, which copies the input into a buffer, lets state parse it, derives size and rate from
 * the parsed headers and ends with ComputeISO14496. The codec string is formatted last because it
 * needs the parsed sequence header.
 */
#include <cstdio>
#include <vector>

#include "codecinfoframe.h"
#include "kwel_abstraction/buffer.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/codecinfo.h"

namespace kwel::media {

using namespace kwel::errors;
using kwel::abstraction::byte_buffer_t;
using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;

#define AV1_LOG(level, op) KWEL_LOG(level) << "<-# codec_info_video_av1_t::" << op

// On success the caller owns the returned object; on failure the result is null and error is
// non-zero. payload must outlive the Init call, because its destructor releases a source it made
// itself.
codec_info_video_av1_t* codec_info_video_av1_t::GetInstance(const media_frame_t& frame, int32_t& error) {
  error = 0;
  // Only the key frame flag is tested here; the amount of data is tested by Position once a source
  // is open.
  if (!frame.keyFrame) {
    AV1_LOG(LOG_LEVEL_ERROR, "GetInstance") << " #1 FAILED! Not a key frame or not enough data";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  internal::FramePayload payload;
  if (!payload.Open(frame)) {
    AV1_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! data_source == NULL";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  if (!payload.Position()) {
    AV1_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Not enough data";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  auto* info = new codec_info_video_av1_t();
  error = info->Init(payload.source(), frame.timestamps.dts.clockRate, frame.size);
  if (error != 0) {
    AV1_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Init failed";
    delete info;
    return nullptr;
  }
  return info;
}

codec_info_video_av1_t* codec_info_video_av1_t::GetInstance(const uint8_t* data, uint64_t size, uint32_t clockRate,
                                                            int32_t& error) {
  error = 0;
  DataSource* source = DataSource::GetInstance(data, size, error);
  if (source == nullptr) {
    return nullptr;
  }
  auto* info = new codec_info_video_av1_t();
  error = info->Init(source, clockRate, size);
  // Init has read its bytes into a buffer by now, so one release before the error test serves both
  // outcomes.
  DataSource::Release(source);
  if (error != 0) {
    delete info;
    return nullptr;
  }
  return info;
}

int32_t codec_info_video_av1_t::Init(DataSource* source, uint32_t rate, uint64_t dataSize) {
  rfc6381Codec = "unk";
  clockRate = rate;
  const int32_t rc = ParseObus(source, dataSize);
  if (rc != 0) {
    AV1_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! ParseObu failed";
    return rc;
  }
  const qv::media::av1::SequenceHeader& seq = state.sequenceHeader;
  char text[64];
  // Profile 0, level index 8, tier 0 and 10-bit samples give "av01.0.08M.10".
  std::snprintf(text, sizeof(text), "av01.%u.%02u%c.%02u", seq.seq_profile, seq.seq_level_idx[0],
                seq.seq_tier[0] ? 'H' : 'M', seq.color_config.BitDepth);
  rfc6381Codec = text;
  return 0;
}

int32_t codec_info_video_av1_t::ParseObus(DataSource* source, uint64_t dataSize) {
  const int64_t available = source->GetAvailable();
  // The sign is tested before the cast; otherwise -1 would turn into a huge unsigned number and
  // pass the size test.
  if (available < 0 || static_cast<uint64_t>(available) < dataSize) {
    AV1_LOG(LOG_LEVEL_ERROR, "ParseObus") << " not enough data to read frame. data_size=" << dataSize
                                          << " available=" << available;
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  std::vector<uint8_t> buffer(dataSize, 0);
  if (dataSize != 0 && source->ReadBuffer(buffer.data(), dataSize) != static_cast<int64_t>(dataSize)) {
    AV1_LOG(LOG_LEVEL_ERROR, "ParseObus") << " not enough data to read frame. data_size=" << dataSize
                                          << " available=" << available;
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  // Clears what belongs to a single frame, so a size from an earlier frame cannot be picked up
  // below. The sequence header is not reset here.
  state.frameHeader = qv::media::av1::FrameHeader{};
  state.tileGroup = qv::media::av1::TileGroup{};
  state.frameHeaderSeen = 0;
  if (!state.Parse(buffer.data(), buffer.size())) {
    AV1_LOG(LOG_LEVEL_ERROR, "ParseObus") << " Unable to parse AV1 codec OBU-s. data_size=" << dataSize;
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  const qv::media::av1::SequenceHeader& seq = state.sequenceHeader;
  const qv::media::av1::FrameHeader& fh = state.frameHeader;
  // The frame's own size wins over the sequence maximum. Fields hold the size minus one, so 1919
  // means 1920, and a stored 0 counts as not given and falls through to the sequence header.
  // Height makes the same choice independently.
  if (state.frameHeaderSeen && fh.frame_width_minus_1 != 0) {
    _width = fh.frame_width_minus_1 + 1;
  } else if (state.sequenceHeaderSeen) {
    _width = seq.max_frame_width_minus_1 + 1;
  } else {
    AV1_LOG(LOG_LEVEL_ERROR, "ParseObus") << " FAILED! Width not found";
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  if (state.frameHeaderSeen && fh.frame_height_minus_1 != 0) {
    _height = fh.frame_height_minus_1 + 1;
  } else if (state.sequenceHeaderSeen) {
    _height = seq.max_frame_height_minus_1 + 1;
  } else {
    AV1_LOG(LOG_LEVEL_ERROR, "ParseObus") << " FAILED! Height not found";
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  // The rate is kept as a fraction, for example 60000/1001 for about 59.94 fps. Zero values are
  // stored as they are; GetFPS replaces such a fraction with its default.
  if (seq.timing_info_present_flag) {
    _frameRateNominator = seq.time_scale;
    _frameRateDenominator = seq.num_units_in_display_tick;
  } else {
    _frameRateNominator = 30;
    _frameRateDenominator = 1;
    KWEL_LOG(LOG_LEVEL_DEBUG) << "   codec_info_video_av1_t::" << "ParseObus"
                              << " FrameRateNominator or FrameRateDenominator not found. Using default values "
                                 "nominator="
                              << 30 << " denominator=" << 1;
  }
  ComputeISO14496();
  return 0;
}

void codec_info_video_av1_t::ComputeISO14496() {
  const qv::media::av1::SequenceHeader& seq = state.sequenceHeader;
  const qv::media::av1::ColorConfig& cc = seq.color_config;
  byte_buffer_t out;
  out.PutUI8(0x81);  // marker 1, version 1
  // The profile takes the top three bits and the level index the low five: profile 1 with level
  // index 8 gives 0x28.
  out.PutUI8(static_cast<uint8_t>((seq.seq_profile << 5) | (seq.seq_level_idx[0] & 0x1F)));
  // Flags are packed from the top bit down. Main tier, 10-bit, subsampled both ways with chroma
  // position 0 gives 0x40 | 0x08 | 0x04 = 0x4C.
  uint8_t b2 = 0;
  if (seq.seq_tier[0]) b2 |= 0x80;
  if (cc.high_bitdepth) b2 |= 0x40;
  if (cc.twelve_bit) b2 |= 0x20;
  if (cc.mono_chrome) {
    b2 |= 0x10;
  } else {
    if (cc.subsampling_x) b2 |= 0x08;
    if (cc.subsampling_y) b2 |= 0x04;
    b2 |= static_cast<uint8_t>(cc.chroma_sample_position & 0x03);
  }
  out.PutUI8(b2);
  uint8_t b3 = static_cast<uint8_t>(seq.initial_display_delay_minus_1[0] & 0x0F);
  if (seq.initial_display_delay_present_flag) b3 |= 0x10;
  out.PutUI8(b3);
  SetCodecBytes(out.ReadPointer(), out.available());
}

}  // namespace kwel::media
