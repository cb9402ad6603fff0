// Reaches the SEI step of HEVC::Parser, whose units processNALUnit parses
// and drops, so tests can look at the messages of one unit.
#pragma once

#include <memory>
#include <vector>

#include "kwel_media/hevcparser.h"

namespace HEVC {

class ParserTestPeer {
 public:
  // Header and messages of one SEI unit; exceptions of the reader reach the
  // caller. The parser's maps are read as processNALUnit would read them.
  static std::shared_ptr<SEI> ParseSEI(Parser& parser, const std::vector<uint8_t>& unit,
                                       const void* position = nullptr) {
    BitstreamReader br(unit.data(), unit.size());
    auto sei = std::make_shared<SEI>(parser.processNALUnitHeader(br));
    parser.processSEI(br, *sei, position);
    return sei;
  }
};

}  // namespace HEVC
