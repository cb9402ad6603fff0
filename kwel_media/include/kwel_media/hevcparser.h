// H.265 parser: turns NAL units into parsed records and keeps the parameter
// sets by id and the slice units in arrival order. The H.265 codec-info
// factory feeds a fresh parser one VPS, SPS or PPS unit and reads the stored
// set back. A unit that runs out of data (or carries a value outside the
// codec's ranges) is caught in processNALUnit, logged, and empties every map.
// One thread uses a parser at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/hevcbitstreamreader.h"
#include "kwel_media/hevcnalunit.h"

namespace HEVC {

// Receives reports of values the parser rejected; not owned by the parser.
class ParserConsumer {
 public:
  virtual ~ParserConsumer() = default;
  // code 1: a value out of range or a size beyond the data; 2: a slice named
  // a parameter set the parser does not hold.
  virtual void onParserError(const std::string& message, const void* position, int32_t code) = 0;
};

// NumPicTotalCurr of a slice: the pictures its short-term set and its
// long-term entries mark as used by the current picture.
uint32_t numPicTotalCurr(const Slice& slice, const SPS& sps);

class Parser {
 public:
  Parser() = default;
  virtual ~Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Splits an Annex B byte stream at its start codes; each unit is handed
  // everything up to the end of the buffer.
  virtual void process(const uint8_t* data, uint64_t size, uint64_t offset);
  virtual void addConsumer(ParserConsumer* consumer);
  virtual void removeConsumer(ParserConsumer* consumer);

  // data starts at the NAL unit header (no start code or length prefix);
  // position is only handed back to consumers.
  void processNALUnit(const uint8_t* data, uint64_t size, const void* position);

  std::map<uint32_t, std::shared_ptr<VPS>> vpsMap;
  std::map<uint32_t, std::shared_ptr<SPS>> spsMap;
  std::map<uint32_t, std::shared_ptr<PPS>> ppsMap;
  std::list<std::shared_ptr<Slice>> slices;
  std::vector<ParserConsumer*> consumers;
  uint32_t traceEnabled = 0;

 private:
  friend class ParserTestPeer;

  NALUnitHeader processNALUnitHeader(BitstreamReader& br);
  void processVPS(BitstreamReader& br, VPS& vps);
  void processSPS(BitstreamReader& br, SPS& sps, const void* position);
  void processPPS(BitstreamReader& br, PPS& pps);
  void processAUD(BitstreamReader& br, AUD& aud);
  ProfileTierLevel processProfileTierLevel(BitstreamReader& br, uint32_t maxNumSubLayersMinus1);
  ScalingListData processScalingListData(BitstreamReader& br);
  HrdParameters processHrdParameters(BitstreamReader& br, uint8_t commonInfPresentFlag,
                                     uint32_t maxNumSubLayersMinus1);
  SubLayerHrdParameters processSubLayerHrdParameters(BitstreamReader& br, uint8_t sub_pic_hrd_params_present_flag,
                                                     uint32_t cpb_cnt_minus1);
  VuiParameters processVuiParameters(BitstreamReader& br, uint32_t sps_max_sub_layers_minus1);
  ShortTermRefPicSet processShortTermRefPicSet(BitstreamReader& br, uint32_t stRpsIdx,
                                               uint32_t num_short_term_ref_pic_sets,
                                               const std::vector<ShortTermRefPicSet>& refPicSets, const SPS& sps,
                                               const void* position);
  void processSEI(BitstreamReader& br, SEI& sei, const void* position);
  // Payload parse steps; each reads from the payload's first bit.
  void processBufferingPeriod(BufferingPeriod& p, BitstreamReader& br);
  void processPicTiming(PicTiming& p, BitstreamReader& br);
  void processUserDataUnregistered(UserDataUnregistered& p, BitstreamReader& br, uint64_t payloadSize);
  void processRecoveryPoint(RecoveryPoint& p, BitstreamReader& br);
  void processSceneInfo(SceneInfo& p, BitstreamReader& br);
  void processFullFrameSnapshot(FullFrameSnapshot& p, BitstreamReader& br);
  void processProgressiveRefinementSegmentStart(ProgressiveRefinementSegmentStart& p, BitstreamReader& br);
  void processProgressiveRefinementSegmentEnd(ProgressiveRefinementSegmentEnd& p, BitstreamReader& br);
  void processToneMapping(ToneMapping& p, BitstreamReader& br);
  void processFramePacking(FramePacking& p, BitstreamReader& br);
  void processDisplayOrientation(DisplayOrientation& p, BitstreamReader& br);
  void processSOPDescription(SOPDescription& p, BitstreamReader& br);
  void processActiveParameterSets(ActiveParameterSets& p, BitstreamReader& br);
  void processTemporalLevel0Index(TemporalLevel0Index& p, BitstreamReader& br);
  void processDecodedPictureHash(DecodedPictureHash& p, BitstreamReader& br);
  void processRegionRefreshInfo(RegionRefreshInfo& p, BitstreamReader& br);
  void processTimeCode(TimeCode& p, BitstreamReader& br);
  void processMasteringDisplayInfo(MasteringDisplayInfo& p, BitstreamReader& br);
  void processSegmRectFramePacking(SegmRectFramePacking& p, BitstreamReader& br);
  void processChromaResamplingFilterHint(ChromaResamplingFilterHint& p, BitstreamReader& br);
  void processKneeFunctionInfo(KneeFunctionInfo& p, BitstreamReader& br);
  void processColourRemappingInfo(ColourRemappingInfo& p, BitstreamReader& br);
  void processContentLightLevelInfo(ContentLightLevelInfo& p, BitstreamReader& br);
  void processAlternativeTransferCharacteristics(AlternativeTransferCharacteristics& p, BitstreamReader& br);
  void processSliceHeader(BitstreamReader& br, Slice& slice, const void* position);
  RefPicListModification processRefPicListModification(BitstreamReader& br, const Slice& slice);
  PredWeightTable processPredWeightTable(BitstreamReader& br, const Slice& slice);
  // The PPS a slice names and the SPS that PPS names; false, with a log line
  // naming the caller, when either is not held.
  bool findSliceParameterSets(const Slice& slice, const char* caller, const PPS*& pps, const SPS*& sps) const;
  void notifyConsumers(const std::string& message, const void* position, int32_t code);
  bool tracing() const;
  void traceEnter(const char* name) const;
  void traceExit(const char* name) const;
};

}  // namespace HEVC
