/*
 * Maps H.265 NAL unit type numbers to names and copies parsed units that are held through their
 * base class.
 */
#include "kwel_media/hevcnalunit.h"

namespace HEVC {

std::string nalUnitTypeName(uint32_t type) {
  switch (type) {
    case 0: return "TRAIL_N";
    case 1: return "TRAIL_R";
    case 2: return "TSA_N";
    case 3: return "TSA_R";
    case 4: return "STSA_N";
    case 5: return "STSA_R";
    case 6: return "RADL_N";
    case 7: return "RADL_R";
    case 8: return "RASL_N";
    case 9: return "RASL_R";
    case 16: return "BLA_W_LP";
    case 17: return "BLA_W_RADL";
    case 18: return "BLA_N_LP";
    case 19: return "IDR_W_RADL";
    case 20: return "IDR_N_LP";
    case 21: return "CRA_NUT";
    case 23: return "IRAP_VCL23";
    case 32: return "VPS";
    case 33: return "SPS";
    case 34: return "PPS";
    case 35: return "AUD";
    case 36: return "EOS_NUT";
    case 37: return "EOB_NUT";
    case 38: return "FD_NUT";
    case 39: return "SEI_PREFIX";
    case 40: return "SEI_SUFFIX";
    case 48: return "AP";
    case 49: return "FU";
    default: return "Unknown";
  }
}

// Tries the derived types in turn, so the copy keeps the unit's real type and its decoded fields.
// Copying through the base reference alone would cut those fields off.
std::shared_ptr<NALUnit> clone(const NALUnit& unit) {
  if (auto* vps = dynamic_cast<const VPS*>(&unit)) {
    return std::make_shared<VPS>(*vps);
  }
  if (auto* sps = dynamic_cast<const SPS*>(&unit)) {
    return std::make_shared<SPS>(*sps);
  }
  if (auto* pps = dynamic_cast<const PPS*>(&unit)) {
    return std::make_shared<PPS>(*pps);
  }
  if (auto* slice = dynamic_cast<const Slice*>(&unit)) {
    return std::make_shared<Slice>(*slice);
  }
  // A unit that is none of the four types above comes back as a plain NALUnit, with only its
  // header and parseFailed carried over.
  auto plain = std::make_shared<NALUnit>(unit.header);
  plain->parseFailed = unit.parseFailed;
  return plain;
}

}  // namespace HEVC
