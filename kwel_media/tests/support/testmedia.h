// Helpers of the kwel_media tests: the generated samples (see
// make_test_media.sh), splitting them into frames in the form the parsers
// take, the ffprobe/trace/MP4 facts to compare with, and a bit writer for
// hand-built parameter sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/hevcparser.h"

namespace kwel::media::test {

// Directory of the generated samples; empty when the tests run outside
// ctest (then the sample tests skip).
std::string TestMediaDir();
std::vector<uint8_t> ReadFile(const std::string& path);

// NAL units of an Annex B stream, without start codes.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream);
// The units of the first picture (everything up to and including its first
// VCL unit), each behind a 4-byte big-endian length.
std::vector<uint8_t> FirstPictureLengthPrefixed(const std::vector<uint8_t>& annexB, bool hevc);
std::vector<uint8_t> LengthPrefixed(const std::vector<std::vector<uint8_t>>& units);

// Temporal units of a low-overhead AV1 stream (each starts with its
// temporal delimiter).
std::vector<std::vector<uint8_t>> SplitTemporalUnits(const std::vector<uint8_t>& obus);

// key=value lines of an ffprobe report.
std::map<std::string, std::string> ReadProbe(const std::string& path);
// First value of each syntax element in a trace_headers log.
std::map<std::string, int64_t> ReadTrace(const std::string& path);
// Every syntax element of a trace_headers log, in order.
std::vector<std::pair<std::string, int64_t>> ReadTraceSequence(const std::string& path);
// The syntax elements of a trace_headers log split into NAL units (each
// starts at its forbidden_zero_bit), in order.
std::vector<std::vector<std::pair<std::string, int64_t>>> ReadTraceUnits(const std::string& path);
// A syntax element name without its indices: "delta_poc_s0_minus1[0]" ->
// "delta_poc_s0_minus1".
std::string TraceBaseName(const std::string& name);
// Payload of the first box of that type in an MP4 file; empty when none.
std::vector<uint8_t> FindBox(const std::vector<uint8_t>& mp4, const char* type);

class BitWriter {
 public:
  void u(uint32_t n, uint64_t value);
  void ue(uint64_t value);
  void se(int64_t value);
  void trailing();  // rbsp stop bit and alignment
  void align();     // zero bits up to the next byte
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t bit_ = 0;
};

// Records what the H.265 parser reports to its consumers.
class RecordingConsumer : public HEVC::ParserConsumer {
 public:
  void onParserError(const std::string& message, const void*, int32_t code) override {
    reports.emplace_back(message, code);
  }
  std::vector<std::pair<std::string, int32_t>> reports;
};

}  // namespace kwel::media::test
