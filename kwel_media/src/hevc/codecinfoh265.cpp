/*
 * Builds the description of an H.265 track from NAL units with 4-byte length prefixes: picture
 * size, frame rate, codec string and decoder configuration record. Both GetInstance overloads
 * create an object and run Init, which looks for the VPS, expects SPS and PPS right behind it and
 * then forms the codec string. ParseVpsSpsPps stores the raw and the parsed sets, and
 * ComputeISO14496 needs both, so it runs at the end. A set that is complete but cannot be parsed
 * is no error: the object comes back without size or record and with the codec string unk.
 */
#include <cstdio>

#include "codecinfoframe.h"
#include "kwel_abstraction/buffer.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/codecinfo.h"
#include "kwel_media/hevcparser.h"

namespace kwel::media {

using namespace kwel::errors;
using kwel::abstraction::byte_buffer_t;
using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

#define H265_LOG(level, op) KWEL_LOG(level) << "<-# codec_info_video_h265_t::" << op

namespace {

constexpr int kMaxUnitsBeforeVps = 10;
constexpr uint32_t kMaxNalSize = 0xFFFF;

}  // namespace

codec_info_video_h265_t::codec_info_video_h265_t(const codec_info_video_h265_t& other)
    : codec_info_video_t(other), _vps(other._vps), _sps(other._sps), _pps(other._pps) {}

// Accepts key frames only. The caller owns the returned object; a null result comes with a
// non-zero error. A result that is not null may still lack a picture size, if a parameter set
// could not be parsed.
codec_info_video_h265_t* codec_info_video_h265_t::GetInstance(const media_frame_t& frame, int32_t& error) {
  error = 0;
  if (!frame.keyFrame) {
    H265_LOG(LOG_LEVEL_ERROR, "GetInstance") << " #1 FAILED! Not a key frame or not enough data";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  internal::FramePayload payload;
  if (!payload.Open(frame)) {
    H265_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! pSrc == NULL";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  if (!payload.Position()) {
    H265_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Not enough data";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  auto* info = new codec_info_video_h265_t();
  error = info->Init(payload.source(), frame.timestamps.dts.clockRate);
  if (error != 0) {
    H265_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Init failed";
    delete info;
    return nullptr;
  }
  return info;
}

codec_info_video_h265_t* codec_info_video_h265_t::GetInstance(const uint8_t* data, uint64_t size, uint32_t clockRate,
                                                              int32_t& error) {
  error = 0;
  DataSource* source = DataSource::GetInstance(data, size, error);
  if (source == nullptr) {
    return nullptr;
  }
  auto* info = new codec_info_video_h265_t();
  error = info->Init(source, clockRate);
  // The parameter sets now live in the object's own vectors, so the source can go before the
  // result is checked. Releasing it here covers success and failure alike.
  DataSource::Release(source);
  if (error != 0) {
    H265_LOG(LOG_LEVEL_INFO, "GetInstance") << " #2 FAILED! Init failed";
    delete info;
    return nullptr;
  }
  return info;
}

int32_t codec_info_video_h265_t::Init(DataSource* source, uint32_t rate) {
  int32_t rc = JumpToVps(source);
  if (rc == 0) {
    rc = ParseVpsSpsPps(source);
  }
  if (rc != 0) {
    return rc;
  }
  clockRate = rate;
  // One of the three may be missing although rc is 0, because ParseVpsSpsPps stops quietly at a
  // set it cannot parse.
  if (vps && sps && pps) {
    const HEVC::ProfileTierLevel& ptl = vps->profile_tier_level;
    uint32_t compatibility = 0;
    for (int i = 0; i < 32; ++i) {
      if (ptl.general_profile_compatibility_flag[i]) {
        // Flag i goes to bit i, the reverse of the order in the configuration record, as the codec
        // string requires. Flags 1 and 2 give 6, so Main profile, main tier and level value 93
        // print as hev1.1.6.L93.
        compatibility |= 1u << i;
      }
    }
    char text[64];
    std::snprintf(text, sizeof(text), "hev1.%u.%x.%c%u", static_cast<unsigned>(ptl.general_profile_idc),
                  compatibility, ptl.general_tier_flag ? 'H' : 'L', static_cast<unsigned>(ptl.general_level_idc));
    rfc6381Codec = text;
  } else {
    rfc6381Codec = "unk";
  }
  return 0;
}

// Leaves the cursor on the length field of the VPS, so that ParseVpsSpsPps can read that unit from
// its start. The VPS has to be among the first kMaxUnitsBeforeVps units.
int32_t codec_info_video_h265_t::JumpToVps(DataSource* source) {
  for (int i = 0; i < kMaxUnitsBeforeVps && source->GetAvailable() > 5; ++i) {
    const int64_t pos = source->Cursor();
    const uint32_t length = source->ReadUI32();
    // The type sits in the six bits below the top bit of the header: 0x40 shifted right by one is
    // 32, the VPS.
    const uint8_t type = (source->ReadUI8() >> 1) & 0x3F;
    if (type == 32) {
      source->Seek(pos);
      return 0;
    }
    const int64_t remaining = source->GetSize() - pos;
    // remaining counts from the length field, hence the extra 4. The sum is done in 64 bits
    // because a length near the 32-bit limit would wrap.
    if (remaining >= 4 + static_cast<int64_t>(length)) {
      source->Seek(pos + 4 + length);
    } else {
      H265_LOG(LOG_LEVEL_ERROR, "JumpToVps") << " Invalid NAL size: nalu_length=" << length
                                             << ", available=" << remaining;
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
  }
  H265_LOG(LOG_LEVEL_ERROR, "JumpToVps") << " FAILED! Unable to find VPS";
  return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
}

int32_t codec_info_video_h265_t::ParseVpsSpsPps(DataSource* source) {
  struct unit_t {
    const char* name;
    std::vector<uint8_t>* bytes;
  };
  // The order is fixed and the units must be adjacent; another unit in between would be taken for
  // the expected one.
  const unit_t units[3] = {{"VPS", &_vps}, {"SPS", &_sps}, {"PPS", &_pps}};
  for (int u = 0; u < 3; ++u) {
    const char* name = units[u].name;
    if (source->GetAvailable() < 4) {
      H265_LOG(LOG_LEVEL_ERROR, "ParseVpsSpsPps") << " not enough data to read the " << name << " NALU size";
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    const uint32_t length = source->ReadUI32();
    // This limit also lets ComputeISO14496 write the size as 16 bits without losing any.
    if (length > kMaxNalSize) {
      H265_LOG(LOG_LEVEL_ERROR, "ParseVpsSpsPps") << " FAILED! Invalid " << name << " NALU size=" << length;
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    if (static_cast<int64_t>(length) > source->GetAvailable()) {
      H265_LOG(LOG_LEVEL_ERROR, "ParseVpsSpsPps") << " not enough data to read the " << name << " NALU";
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    std::vector<uint8_t>& bytes = *units[u].bytes;
    bytes.assign(length, 0);
    if (length != 0 && source->ReadBuffer(bytes.data(), length) != static_cast<int64_t>(length)) {
      H265_LOG(LOG_LEVEL_ERROR, "ParseVpsSpsPps") << " not enough data to read the " << name << " NALU";
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    // A new parser for each unit means that the first map entry can only stem from these bytes.
    HEVC::Parser parser;
    parser.processNALUnit(bytes.data(), bytes.size(), nullptr);
    bool parsed = false;
    if (u == 0 && !parser.vpsMap.empty()) {
      vps = parser.vpsMap.begin()->second;
      parsed = true;
    } else if (u == 1 && !parser.spsMap.empty()) {
      sps = parser.spsMap.begin()->second;
      parsed = true;
    } else if (u == 2 && !parser.ppsMap.empty()) {
      pps = parser.ppsMap.begin()->second;
      parsed = true;
    }
    if (!parsed) {
      // The track is still usable without a description; leave the rest unread.
      if (u == 0) {
        H265_LOG(LOG_LEVEL_ERROR, "ParseVpsSpsPps") << " Could not parse VPS";
      } else {
        KWEL_LOG(LOG_LEVEL_ERROR) << "VideoCodecInfoH265::" << "ParseVpsSpsPps" << " Could not parse " << name;
      }
      return 0;
    }
  }
  _width = sps->pic_width_in_luma_samples;
  _height = sps->pic_height_in_luma_samples;
  _frameRateNominator = vps->vps_time_scale;
  _frameRateDenominator = vps->vps_num_units_in_tick;
  // Timing in the SPS takes precedence over the VPS values set just before.
  if (sps->vui_parameters_present_flag && sps->vui.vui_timing_info_present_flag) {
    _frameRateNominator = sps->vui.vui_time_scale;
    _frameRateDenominator = sps->vui.vui_num_units_in_tick;
  }
  ComputeISO14496();
  return 0;
}

void codec_info_video_h265_t::ComputeISO14496() {
  if (!vps) {
    return;
  }
  const HEVC::ProfileTierLevel& ptl = vps->profile_tier_level;
  byte_buffer_t out;
  out.PutUI8(1);  // configurationVersion
  // Profile space 0, main tier and Main profile give 0x01; the high tier would make it 0x21.
  out.PutUI8(static_cast<uint8_t>((ptl.general_profile_space << 6) | (ptl.general_tier_flag << 5) |
                                  ptl.general_profile_idc));
  uint32_t compatibility = 0;
  for (int i = 0; i < 32; ++i) {
    if (ptl.general_profile_compatibility_flag[i]) {
      // Here flag 0 is the most significant bit, so flags 1 and 2 give 0x60000000.
      compatibility |= 1u << (31 - i);
    }
  }
  out.PutUI32(compatibility);
  // general_constraint_indicator_flags: written as all ones, as stored exports carry them.
  for (int i = 0; i < 6; ++i) {
    out.PutUI8(0xFF);
  }
  out.PutUI8(ptl.general_level_idc);
  out.PutUI16(0xF000);  // min_spatial_segmentation_idc 0
  out.PutUI8(0xFC);     // parallelismType 0
  out.PutUI8(0xFD);     // chromaFormat 1 (4:2:0), whatever the SPS says
  out.PutUI8(0xF8);     // bitDepthLumaMinus8 0
  out.PutUI8(0xF8);     // bitDepthChromaMinus8 0
  out.PutUI16(0);       // avgFrameRate
  out.PutUI8(0x03);     // constantFrameRate 0, numTemporalLayers 0, temporalIdNested 0, lengthSizeMinusOne 3
  out.PutUI8(3);        // numOfArrays
  // The order must match the NAL types, which are derived from the index below.
  const std::vector<uint8_t>* sets[3] = {&_vps, &_sps, &_pps};
  for (int i = 0; i < 3; ++i) {
    out.PutUI8(static_cast<uint8_t>(0xA0 + i));  // array_completeness 1, NAL types 32, 33, 34
    out.PutUI16(1);                               // numNalus
    out.PutUI16(static_cast<uint16_t>(sets[i]->size()));
    out.PutBytes(sets[i]->data(), sets[i]->size());
  }
  SetCodecBytes(out.ReadPointer(), out.available());
}

}  // namespace kwel::media
