/*
 * Builds an H.264 stream description from data in which each NAL unit follows a four-byte length.
 * Init refuses start codes, then DetectSPSPPSBoundsSizedNal walks the units until it has an SPS
 * and a PPS after it, stores both and has ComputeISO14496 write the configuration record. Only
 * then are the emulation prevention bytes removed, and ParseSPSPPS reads size and frame rate from
 * the cleaned SPS. Both GetInstance overloads delete the object if any of these steps fails.
 */
#include <cstdio>

#include "codecinfoframe.h"
#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/codecinfo.h"
#include "kwel_media/h264parametersets.h"

namespace kwel::media {

using namespace kwel::errors;
using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;

#define H264_LOG(level, op) KWEL_LOG(level) << "<-# codec_info_video_h264_t::" << op

namespace {

// The configuration record stores each set's length in 16 bits, so a longer one could not be
// described. The limit applies to every unit walked, not just to parameter sets.
constexpr uint32_t kMaxNalSize = 0xFFFF;

// Drops the 03 of every 00 00 03 and resumes right after the two zeros.
void RemoveEmulationPrevention(std::vector<uint8_t>& nal) {
  // Compacts in place: out never gets ahead of in, so no unread byte is overwritten.
  size_t out = 0;
  size_t zeros = 0;
  for (size_t in = 0; in < nal.size(); ++in) {
    const uint8_t b = nal[in];
    if (zeros >= 2 && b == 0x03) {
      // Counting starts afresh after a dropped byte, so 00 00 03 00 00 03 loses both 03 bytes and
      // becomes four zeros.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    nal[out++] = b;
  }
  nal.resize(out);
}

}  // namespace

// On success the caller owns the returned object; on failure the result is null and error is set.
codec_info_video_h264_t* codec_info_video_h264_t::GetInstance(const media_frame_t& frame, int32_t& error) {
  error = 0;
  if (!frame.keyFrame || frame.size <= 11) {
    H264_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Invalid H264 frame data";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  // Kept in scope until Init has returned, because its destructor may release the source that Init
  // reads.
  internal::FramePayload payload;
  if (!payload.Open(frame) || !payload.Position()) {
    H264_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Invalid frame. Not enough data to read the size or marker ";
    error = KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    return nullptr;
  }
  auto* info = new codec_info_video_h264_t();
  error = info->Init(payload.source(), frame.timestamps.dts.clockRate);
  if (error != 0) {
    H264_LOG(LOG_LEVEL_ERROR, "GetInstance") << " FAILED! Init() FAILED! errorCode=" << error;
    delete info;
    return nullptr;
  }
  return info;
}

codec_info_video_h264_t* codec_info_video_h264_t::GetInstance(const uint8_t* data, uint64_t size, uint32_t clockRate,
                                                              int32_t& error) {
  error = 0;
  DataSource* source = DataSource::GetInstance(data, size, error);
  if (source == nullptr) {
    return nullptr;
  }
  auto* info = new codec_info_video_h264_t();
  error = info->Init(source, clockRate);
  // Init copies the parameter sets into the object, so the source is not needed past this point.
  DataSource::Release(source);
  if (error != 0) {
    delete info;
    return nullptr;
  }
  return info;
}

int32_t codec_info_video_h264_t::Init(DataSource* source, uint32_t rate) {
  if (source->GetAvailable() < 4) {
    H264_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! Not enough data to read the size or marker";
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  uint8_t marker[4];
  int32_t peekError = 0;
  // Peeks at the cursor instead of reading, because the walk below has to start at this same
  // position.
  if (source->PeekBuffer(marker, source->Cursor(), sizeof(marker), peekError) == nullptr) {
    H264_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! Not enough data to read the size or marker";
    return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
  }
  // Taken as a length, these bytes would announce a one-byte unit, so the test has to come before
  // the walk.
  if (marker[0] == 0 && marker[1] == 0 && marker[2] == 0 && marker[3] == 1) {
    // Start-code (Annex B) payloads are not taken; only length prefixes.
    return KWEL_MAKE_ERROR(MEDIA_ERR_NOT_IMPLEMENTED);
  }
  int32_t rc = DetectSPSPPSBoundsSizedNal(source);
  if (rc != 0) {
    H264_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! DetectSPSPPSBoundsSizedNal() FAILED! errorCode=" << rc;
    return rc;
  }
  rc = ParseSPSPPS();
  if (rc != 0) {
    H264_LOG(LOG_LEVEL_ERROR, "Init") << " FAILED! Failed to parse SPS/PPS errorCode=" << rc;
    return rc;
  }
  clockRate = rate;
  char text[32];
  // Profile, compatibility flags and level follow the NAL header byte: an SPS starting 67 64 00 1f
  // gives "avc1.64001f". The detection step guarantees that these indexes exist.
  std::snprintf(text, sizeof(text), "avc1.%02x%02x%02x", _sps[1], _sps[2], _sps[3]);
  rfc6381Codec = text;
  return 0;
}

// Expects the cursor on a length prefix. Positions are remembered during the walk and the sets are
// copied only once a pair is complete, so other units are skipped without being read in full.
int32_t codec_info_video_h264_t::DetectSPSPPSBoundsSizedNal(DataSource* source) {
  bool haveSps = false;
  bool havePps = false;
  int64_t spsPos = 0, ppsPos = 0;
  uint32_t spsLen = 0, ppsLen = 0;
  for (;;) {
    // Four bytes for the length and at least one for the type byte must be present, even when the
    // length turns out to be 0.
    if (source->GetAvailable() < 6) {
      H264_LOG(LOG_LEVEL_ERROR, "DetectSPSPPSBoundsSizedNal") << " FAILED! No SPS/PPS encountered #1";
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    const int64_t pos = source->Cursor();
    const uint32_t length = source->ReadUI32();
    if (length > kMaxNalSize) {
      H264_LOG(LOG_LEVEL_ERROR, "DetectSPSPPSBoundsSizedNal") << " FAILED! Invalid NALU size=" << length;
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    if (length > source->GetAvailable()) {
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
    const uint8_t type = source->ReadUI8() & 0x1F;
    // Type 7 is an SPS and type 8 a PPS. A newer SPS replaces the earlier one, and a PPS ahead of
    // any SPS is ignored. The first PPS after an SPS ends the walk.
    if (type == 7) {
      haveSps = true;
      havePps = false;
      spsPos = pos;
      spsLen = length;
    } else if (type == 8 && haveSps) {
      havePps = true;
      ppsPos = pos;
      ppsLen = length;
    }
    if (haveSps && havePps) {
      _sps.assign(spsLen, 0);
      _pps.assign(ppsLen, 0);
      // Saved positions point at the length prefix, hence the 4 added to reach the unit itself.
      if (source->Seek(spsPos + 4) != spsPos + 4 ||
          (spsLen != 0 && source->ReadBuffer(_sps.data(), spsLen) != spsLen) ||
          source->Seek(ppsPos + 4) != ppsPos + 4 ||
          (ppsLen != 0 && source->ReadBuffer(_pps.data(), ppsLen) != ppsLen)) {
        return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
      }
      // ComputeISO14496 reads bytes 1 to 3 of the SPS.
      if (_sps.size() <= 3) {
        H264_LOG(LOG_LEVEL_ERROR, "DetectSPSPPSBoundsSizedNal") << " FAILED! SPS too short: " << _sps.size();
        return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
      }
      // The record carries the sets as they stand in the stream.
      ComputeISO14496();
      RemoveEmulationPrevention(_sps);
      RemoveEmulationPrevention(_pps);
      // Checked again because removal can shorten the set: 67 00 00 03 passes the first test but
      // shrinks to three bytes, and Init still reads index 3.
      if (_sps.size() <= 3) {
        H264_LOG(LOG_LEVEL_ERROR, "DetectSPSPPSBoundsSizedNal")
            << " FAILED! SPS too short after EP3B: " << _sps.size();
        return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
      }
      return 0;
    }
    // Counted from the saved position because the type byte has already been consumed: a unit at 0
    // with length 10 puts the next prefix at 14.
    const int64_t next = pos + 4 + length;
    if (source->Seek(next) != next) {
      H264_LOG(LOG_LEVEL_ERROR, "DetectSPSPPSBoundsSizedNal") << " FAILED! No SPS/PPS encountered";
      return KWEL_MAKE_ERROR(MEDIA_ERR_INVALID_FRAME);
    }
  }
}

void codec_info_video_h264_t::ComputeISO14496() {
  const uint64_t n = _sps.size();
  const uint64_t m = _pps.size();
  std::vector<uint8_t> avcc;
  // 11 is the fixed part: 6 leading bytes, a 2-byte SPS length, the PPS count and a 2-byte PPS
  // length.
  avcc.reserve(n + m + 11);
  avcc.push_back(1);        // configurationVersion
  avcc.push_back(_sps[1]);  // AVCProfileIndication
  avcc.push_back(_sps[2]);  // profile_compatibility
  avcc.push_back(_sps[3]);  // AVCLevelIndication
  // The low two bits hold 3, meaning 4-byte length prefixes, which matches the prefixes walked
  // above; the upper six bits are reserved ones.
  avcc.push_back(0xFF);     // lengthSizeMinusOne 3
  // Three reserved one bits followed by the count 1 in the low five bits.
  avcc.push_back(0xE1);     // one sequence parameter set
  avcc.push_back(static_cast<uint8_t>(n >> 8));
  avcc.push_back(static_cast<uint8_t>(n));
  avcc.insert(avcc.end(), _sps.begin(), _sps.end());
  avcc.push_back(1);  // one picture parameter set
  avcc.push_back(static_cast<uint8_t>(m >> 8));
  avcc.push_back(static_cast<uint8_t>(m));
  avcc.insert(avcc.end(), _pps.begin(), _pps.end());
  SetCodecBytes(avcc.data(), avcc.size());
}

// Only the SPS is parsed; the PPS is just stored and copied into the record. The dump on failure
// shows the SPS after emulation prevention removal, not as it stood in the stream.
int32_t codec_info_video_h264_t::ParseSPSPPS() {
  const int32_t rc = ParseSPS();
  if (rc != 0) {
    H264_LOG(LOG_LEVEL_ERROR, "ParseSPSPPS") << " FAILED! ParseSPS() FAILED! errorCode=" << rc;
    KWEL_LOG(LOG_LEVEL_ERROR) << kwel::abstraction::HexDump(_sps.data(), static_cast<uint32_t>(_sps.size()));
  }
  return rc;
}

int32_t codec_info_video_h264_t::ParseSPS() {
  h264_sps_t sps;
  // The qualified name is required: inside this method a plain ParseSPS would find the member, not
  // the free function.
  const int32_t rc = kwel::media::ParseSPS(_sps.data(), _sps.size(), sps);
  if (rc != 0) {
    H264_LOG(LOG_LEVEL_ERROR, "ParseSPS") << " FAILED! ParseSPS() FAILED! errorCode=" << rc;
    return rc;
  }
  _width = static_cast<uint32_t>(sps.width);
  _height = static_cast<uint32_t>(sps.height);
  const h264_vui_t& vui = sps.vui;
  // A tick stands for one field, so a frame takes two: time_scale 50 with 1 unit per tick gives
  // 50/2 = 25 fps. The bound of 2^31 keeps the doubled value within 32 bits.
  if (sps.vui_parameters_present_flag && vui.timing_info_present_flag && vui.num_units_in_tick != 0 &&
      vui.num_units_in_tick < (1u << 31) && vui.time_scale != 0) {
    _frameRateNominator = vui.time_scale;
    _frameRateDenominator = 2 * vui.num_units_in_tick;
  } else {
    _frameRateNominator = 30;
    _frameRateDenominator = 1;
    KWEL_LOG(LOG_LEVEL_WARNING) << "    codec_info_video_h264_t::" << "ParseSPS"
                                << " VUI timing missing or zero (num_units_in_tick=" << vui.num_units_in_tick
                                << ", time_scale=" << vui.time_scale << "). FPS defaulted to " << 30;
  }
  // Tested on the stored fields, so a zero produced by the narrowing casts is refused as well.
  if (_width == 0 || _height == 0) {
    H264_LOG(LOG_LEVEL_ERROR, "ParseSPS") << " FAILED! Invalid resolution width=" << _width
                                          << " height=" << _height;
    return KWEL_MAKE_ERROR(MEDIA_ERR_UNSUPPORTED_CODEC_PARAMETERS);
  }
  return 0;
}

}  // namespace kwel::media
