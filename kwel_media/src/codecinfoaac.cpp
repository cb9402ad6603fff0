/*
 * Builds an AAC stream description from an AudioSpecificConfig in the frame's extra data or,
 * without extra data, from the ADTS header at the start of the payload. Both readers fill the same
 * aac_config_t, so the rest of GetInstance does not depend on where the values came from. It then
 * packs them into a fresh two-byte AudioSpecificConfig and a codec string.
 */
#include <cstdio>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/bitsreaderstate.h"
#include "kwel_media/codecinfo.h"

namespace kwel::media {

using namespace kwel::errors;
using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;

namespace {

// Sized for every value of a 4-bit index, so a lookup cannot run past the end. A zero marks an
// index without a frequency in this table.
constexpr uint32_t kSamplingFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                               16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// The frequency is kept beside its index because index 15 has no table entry and is followed by an
// explicit value in the stream.
struct aac_config_t {
  uint32_t objectType = 0;
  uint32_t frequencyIndex = 0;
  uint32_t frequency = 0;
  uint32_t channels = 0;
};

int32_t ReadAudioSpecificConfig(const uint8_t* data, uint64_t size, aac_config_t& cfg) {
  BitsReaderState r(data, size * 8);
  uint8_t objectType = 0;
  int32_t rc = r.ReadU8(5, objectType);
  cfg.objectType = objectType;
  // 31 is an escape value: six more bits follow and count from 32, so an extension of 2 means
  // object type 34.
  if (rc == 0 && objectType == 31) {
    uint8_t ext = 0;
    rc = r.ReadU8(6, ext);
    cfg.objectType = 32 + ext;
  }
  uint8_t index = 0;
  if (rc == 0) {
    rc = r.ReadU8(4, index);
  }
  cfg.frequencyIndex = index;
  if (rc == 0) {
    // Index 15 announces a 24-bit frequency in Hz in place of a table lookup.
    if (index == 15) {
      rc = r.ReadU32(24, cfg.frequency);
    } else {
      cfg.frequency = kSamplingFrequencies[index];
    }
  }
  uint8_t channels = 0;
  if (rc == 0) {
    rc = r.ReadU8(4, channels);
  }
  cfg.channels = channels;
  return rc;
}

int32_t ReadAdtsHeader(const uint8_t* header, aac_config_t& cfg) {
  BitsReaderState r(header, 9 * 8);
  uint16_t syncword = 0;
  uint8_t id = 0, layer = 0, protectionAbsent = 0, profile = 0, index = 0, privateBit = 0, channels = 0;
  uint8_t original = 0, home = 0;
  // The reader only moves forward, so fields that are not used afterwards still have to be read in
  // order to reach the ones behind them.
  int32_t rc = r.ReadU16(12, syncword);  // not checked
  if (rc == 0) rc = r.ReadU8(1, id);
  if (rc == 0) rc = r.ReadU8(2, layer);
  if (rc == 0) rc = r.ReadU8(1, protectionAbsent);
  if (rc == 0) rc = r.ReadU8(2, profile);
  if (rc == 0) rc = r.ReadU8(4, index);
  if (rc == 0) rc = r.ReadU8(1, privateBit);
  if (rc == 0) rc = r.ReadU8(3, channels);
  if (rc == 0) rc = r.ReadU8(1, original);
  if (rc == 0) rc = r.ReadU8(1, home);
  if (rc != 0) {
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  if (index == 15) {
    return KWEL_MAKE_ERROR(MEDIA_ERR_NOT_IMPLEMENTED);
  }
  if (index == 13 || index == 14) {
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  // Every profile an MPEG-4 header names (Main, LC, SSR, LTP) is an object
  // type of its own that an AudioSpecificConfig describes; MPEG-2 (ID 1)
  // names no fourth one.
  cfg.objectType = profile + 1u;
  cfg.frequencyIndex = index;
  cfg.frequency = kSamplingFrequencies[index];
  cfg.channels = channels;
  if (id == 1 && profile == 3) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "codec_info_audio_aac_t::" << "GetInstance"
                              << " FAILED! Unsupported AudioObjectType: " << cfg.objectType;
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  return 0;
}

}  // namespace

codec_info_audio_aac_t* codec_info_audio_aac_t::GetInstance(const media_frame_t& frame, int32_t& error) {
  error = 0;
  // More than 8 bytes are required because the header read below takes 9.
  if (frame.codec != CODEC_AUDIO_AAC || frame.size <= 8 ||
      (frame.source == nullptr && frame.data == nullptr && frame.extraData == nullptr)) {
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  aac_config_t cfg;
  if (frame.extraData != nullptr) {
    error = ReadAudioSpecificConfig(frame.extraData, frame.extraSize, cfg);
  } else {
    uint8_t header[9];
    if (frame.data != nullptr) {
      // The offset is compared first because the unsigned subtraction would wrap if it were larger
      // than the size.
      if (frame.offset > frame.size || frame.size - frame.offset < sizeof(header)) {
        error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
        return nullptr;
      }
      std::copy(frame.data + frame.offset, frame.data + frame.offset + sizeof(header), header);
    } else {
      // This moves the cursor of the frame's own source and leaves it just behind the header.
      const int64_t offset = static_cast<int64_t>(frame.offset);
      if (frame.source->Seek(offset) != offset ||
          frame.source->ReadBuffer(header, sizeof(header)) != static_cast<int64_t>(sizeof(header))) {
        error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
        return nullptr;
      }
    }
    error = ReadAdtsHeader(header, cfg);
  }
  if (error != 0) {
    return nullptr;
  }
  auto* info = new codec_info_audio_aac_t();
  info->codec = CODEC_AUDIO_AAC;
  // Ticks are samples here, so one frame of 1024 samples lasts 1024 ticks.
  info->clockRate = cfg.frequency;
  info->channels = static_cast<uint8_t>(cfg.channels);
  info->bitsPerSample = 16;
  info->samplesPerFrame = 1024;
  // Layout is 5 bits object type, 4 bits frequency index, 4 bits channels and 3 zero bits. Type 2,
  // index 4 and 2 channels give 0x242, shifted left by 3 to 0x1210, stored as the bytes 0x12 0x10.
  const uint16_t asc =
      static_cast<uint16_t>(((((cfg.objectType << 4) | cfg.frequencyIndex) << 4 | cfg.channels) & 0x1FFF) << 3);
  info->audioSpecificConfig[0] = static_cast<uint8_t>(asc >> 8);
  info->audioSpecificConfig[1] = static_cast<uint8_t>(asc);
  char text[32];
  std::snprintf(text, sizeof(text), "mp4a.40.%u", cfg.objectType & 0x1F);
  info->rfc6381Codec = text;
  return info;
}

}  // namespace kwel::media
