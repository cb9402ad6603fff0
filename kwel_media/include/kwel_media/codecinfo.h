// Codec info records: the description of one track that a player or an MP4
// sample entry needs (codec tag, clock rate, picture size, frame rate,
// RFC 6381 codec string and the ISO/IEC 14496 decoder configuration record:
// avcC, hvcC or av1C; for AAC the sampling rate, channels and the 2-byte
// AudioSpecificConfig). Built from one key frame, either a media_frame_t as
// the container reader delivers it or a plain buffer of 4-byte
// length-prefixed NAL units (OBUs for AV1). Factories return an object the
// caller owns (release with codec_info_t::Destroy) or null with a result
// code; records are used on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/av1obu.h"
#include "kwel_media/hevcnalunit.h"
#include "kwel_media/mediatypes.h"

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::media {

class codec_info_t {
 public:
  codec_info_t() = default;
  codec_info_t(const codec_info_t&) = default;
  codec_info_t& operator=(const codec_info_t&) = delete;
  virtual ~codec_info_t() = default;

  virtual uint32_t GetClockRate() const { return clockRate; }
  // Deletes through the virtual destructor; null is ignored.
  static void Destroy(codec_info_t* info) { delete info; }

  codec_type_t codec = CODEC_UNKNOWN;
  uint32_t clockRate = 0;
};

class codec_info_video_t : public codec_info_t {
 public:
  codec_info_video_t() = default;
  // Copies everything but the decoder configuration record.
  codec_info_video_t(const codec_info_video_t& other);
  ~codec_info_video_t() override = default;

  virtual const uint8_t* GetCodecBytes() const { return _codecBytes.get(); }
  virtual uint64_t GetCodecBytesSize() const { return _codecBytesSize; }
  // Nominator / denominator, or 30 when either is 0.
  virtual double GetFPS() const;
  // Duration of one frame in ticks of clockRate.
  virtual double GetLogicalDuration() const;

  uint32_t _width = 0;
  uint32_t _height = 0;
  uint32_t _frameRateNominator = 0;
  uint32_t _frameRateDenominator = 0;
  std::unique_ptr<uint8_t[]> _codecBytes;
  uint64_t _codecBytesSize = 0;
  std::string rfc6381Codec;

 protected:
  void SetCodecBytes(const uint8_t* data, uint64_t size);
};

class codec_info_video_h264_t : public codec_info_video_t {
 public:
  codec_info_video_h264_t() { codec = CODEC_VIDEO_H264; }
  codec_info_video_h264_t(const codec_info_video_h264_t& other) = default;
  ~codec_info_video_h264_t() override = default;

  static codec_info_video_h264_t* GetInstance(const media_frame_t& frame, int32_t& error);
  static codec_info_video_h264_t* GetInstance(const uint8_t* data, uint64_t size, uint32_t clockRate,
                                              int32_t& error);
  // Reads length-prefixed NAL units from the cursor of source.
  int32_t Init(kwel::abstraction::DataSource* source, uint32_t clockRate);

  // SPS and PPS NAL units from their header byte, emulation prevention removed.
  std::vector<uint8_t> _sps;
  std::vector<uint8_t> _pps;

 private:
  int32_t DetectSPSPPSBoundsSizedNal(kwel::abstraction::DataSource* source);
  int32_t ParseSPSPPS();
  int32_t ParseSPS();
  void ComputeISO14496();
};

class codec_info_video_h265_t : public codec_info_video_t {
 public:
  codec_info_video_h265_t() { codec = CODEC_VIDEO_H265; }
  // Copies the raw parameter sets, not the parsed records.
  codec_info_video_h265_t(const codec_info_video_h265_t& other);
  ~codec_info_video_h265_t() override = default;

  static codec_info_video_h265_t* GetInstance(const media_frame_t& frame, int32_t& error);
  static codec_info_video_h265_t* GetInstance(const uint8_t* data, uint64_t size, uint32_t clockRate,
                                              int32_t& error);
  int32_t Init(kwel::abstraction::DataSource* source, uint32_t clockRate);
  // Builds the hvcC record anew from the parameter sets; without a parsed
  // VPS the record stays as it is.
  void ComputeISO14496();

  // VPS, SPS and PPS exactly as in the stream (NAL header and emulation
  // prevention included).
  std::vector<uint8_t> _vps;
  std::vector<uint8_t> _sps;
  std::vector<uint8_t> _pps;
  std::shared_ptr<HEVC::VPS> vps;
  std::shared_ptr<HEVC::SPS> sps;
  std::shared_ptr<HEVC::PPS> pps;

 private:
  int32_t JumpToVps(kwel::abstraction::DataSource* source);
  int32_t ParseVpsSpsPps(kwel::abstraction::DataSource* source);
};

class codec_info_video_av1_t : public codec_info_video_t {
 public:
  codec_info_video_av1_t() { codec = CODEC_VIDEO_AV1; }
  codec_info_video_av1_t(const codec_info_video_av1_t&) = delete;
  ~codec_info_video_av1_t() override = default;

  static codec_info_video_av1_t* GetInstance(const media_frame_t& frame, int32_t& error);
  static codec_info_video_av1_t* GetInstance(const uint8_t* data, uint64_t size, uint32_t clockRate,
                                             int32_t& error);
  int32_t Init(kwel::abstraction::DataSource* source, uint32_t clockRate, uint64_t dataSize);

  qv::media::av1::State state;

 private:
  int32_t ParseObus(kwel::abstraction::DataSource* source, uint64_t dataSize);
  void ComputeISO14496();
};

class codec_info_audio_t : public codec_info_t {
 public:
  codec_info_audio_t() = default;
  codec_info_audio_t(const codec_info_audio_t&) = default;
  ~codec_info_audio_t() override = default;

  uint8_t channels = 0;  // channel configuration
  uint8_t bitsPerSample = 0;
};

class codec_info_audio_aac_t : public codec_info_audio_t {
 public:
  codec_info_audio_aac_t() = default;
  codec_info_audio_aac_t(const codec_info_audio_aac_t&) = default;
  ~codec_info_audio_aac_t() override = default;

  // From the frame's AudioSpecificConfig (extraData) or its ADTS header.
  static codec_info_audio_aac_t* GetInstance(const media_frame_t& frame, int32_t& error);

  uint32_t samplesPerFrame = 0;
  uint8_t audioSpecificConfig[2] = {0, 0};  // stream order
  std::string rfc6381Codec;
};

}  // namespace kwel::media
