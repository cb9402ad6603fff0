/*
 * Loads sample streams and tool logs and cuts them into pieces that tests can compare, and packs
 * bits for hand-built headers. SplitAnnexB cuts a stream into units, from which
 * FirstPictureLengthPrefixed picks the leading ones and hands them to LengthPrefixed.
 * ReadTraceSequence parses a log line by line; ReadTrace and ReadTraceUnits only regroup its
 * result. A file that cannot be opened gives an empty result, not an error. Only BitWriter keeps
 * state between calls.
 */
#include "support/testmedia.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kwel::media::test {

std::string TestMediaDir() {
  const char* dir = std::getenv("KWEL_MEDIA_TESTDATA");
  return dir != nullptr ? dir : "";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> units;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    // Stepping back 3 drops the next 00 00 01. In 00 00 00 01 67 00 00 00 01 68 the starts are 4
    // and 9, so end is 6, and the loop below trims it to 5, leaving just 67.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) {
      --end;  // zero byte of a four-byte start code (or trailing zeros)
    }
    units.emplace_back(s.begin() + starts[k], s.begin() + end);
  }
  return units;
}

std::vector<uint8_t> LengthPrefixed(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    const uint32_t n = static_cast<uint32_t>(u.size());
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::vector<uint8_t> FirstPictureLengthPrefixed(const std::vector<uint8_t>& annexB, bool hevc) {
  std::vector<std::vector<uint8_t>> picture;
  for (auto& unit : SplitAnnexB(annexB)) {
    // H.265 keeps the type in bits 1 to 6 of the first byte, H.264 in the low five: 0x40 gives 32,
    // a parameter set, and 0x65 gives 5, a slice.
    const uint32_t type = hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
    picture.push_back(unit);
    if (vcl) {
      break;
    }
  }
  return LengthPrefixed(picture);
}

std::vector<std::vector<uint8_t>> SplitTemporalUnits(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> units;
  size_t p = 0;
  while (p < s.size()) {
    const uint8_t header = s[p];
    const int type = (header >> 3) & 0x0F;
    // Bit 2 of the header announces an extension byte, which sits before the size field.
    size_t q = p + 1 + ((header >> 2) & 1);
    uint64_t size = 0;
    // The size is LEB128, low seven bits first, with the high bit set while more bytes follow: 96
    // 01 is 22 + (1 << 7) = 150.
    for (int shift = 0; q < s.size(); shift += 7) {
      const uint8_t b = s[q++];
      size |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        break;
      }
    }
    // Type 2 is the temporal delimiter; the empty check gives a stream that lacks a leading one a
    // unit to go into.
    if (type == 2 || units.empty()) {
      units.emplace_back();
    }
    const size_t end = std::min(s.size(), static_cast<size_t>(q + size));
    units.back().insert(units.back().end(), s.begin() + p, s.begin() + end);
    p = end;
  }
  return units;
}

std::map<std::string, std::string> ReadProbe(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

std::vector<std::pair<std::string, int64_t>> ReadTraceSequence(const std::string& path) {
  // Lines look like "[trace_headers @ 0x..] <bit position> <name> <bits> = <value>".
  std::vector<std::pair<std::string, int64_t>> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto bracket = line.find("] ");
    // The bit count before the equals sign stays in the cut-out text but is never extracted.
    const auto eq = line.rfind(" = ");
    if (bracket == std::string::npos || eq == std::string::npos || eq < bracket) {
      continue;
    }
    std::istringstream fields(line.substr(bracket + 2, eq - bracket - 2));
    uint64_t position = 0;
    std::string name;
    if (!(fields >> position >> name)) {
      continue;
    }
    try {
      values.emplace_back(name, std::stoll(line.substr(eq + 3)));
    } catch (const std::exception&) {
      // not a numeric element
    }
  }
  return values;
}

std::vector<std::vector<std::pair<std::string, int64_t>>> ReadTraceUnits(const std::string& path) {
  std::vector<std::vector<std::pair<std::string, int64_t>>> units;
  for (auto& element : ReadTraceSequence(path)) {
    if (element.first == "forbidden_zero_bit" || units.empty()) {
      units.emplace_back();
    }
    units.back().push_back(std::move(element));
  }
  return units;
}

std::string TraceBaseName(const std::string& name) { return name.substr(0, name.find('[')); }

std::map<std::string, int64_t> ReadTrace(const std::string& path) {
  std::map<std::string, int64_t> values;
  for (auto& [name, value] : ReadTraceSequence(path)) {
    // emplace leaves an existing key alone, which is what keeps the first value; ReadProbe's
    // assignment keeps the last.
    values.emplace(name, value);
  }
  return values;
}

std::vector<uint8_t> FindBox(const std::vector<uint8_t>& mp4, const char* type) {
  // Scans every byte position instead of walking the box tree, so nested boxes are found too. The
  // size in front of the type includes the 8 header bytes: size 20 yields 12 bytes of payload. A
  // match with an impossible size is passed over.
  for (size_t i = 4; i + 4 <= mp4.size(); ++i) {
    if (std::equal(type, type + 4, mp4.begin() + i)) {
      const uint32_t size = (uint32_t{mp4[i - 4]} << 24) | (uint32_t{mp4[i - 3]} << 16) |
                            (uint32_t{mp4[i - 2]} << 8) | mp4[i - 1];
      if (size >= 8 && i - 4 + size <= mp4.size()) {
        return std::vector<uint8_t>(mp4.begin() + i + 4, mp4.begin() + (i - 4 + size));
      }
    }
  }
  return {};
}

void BitWriter::u(uint32_t n, uint64_t value) {
  for (uint32_t i = n; i-- > 0;) {
    // A byte is added only when a bit is about to go into it, so bit_ 0 means the last byte is
    // full or there is none.
    if (bit_ == 0) {
      bytes_.push_back(0);
    }
    if ((value >> i) & 1) {
      bytes_.back() |= static_cast<uint8_t>(0x80 >> bit_);
    }
    bit_ = (bit_ + 1) & 7;
  }
}

// Exp-Golomb: value + 1 in binary behind one zero fewer than its digits. For 4, v is 5 and bits is
// 2, giving 00101.
void BitWriter::ue(uint64_t value) {
  const uint64_t v = value + 1;
  uint32_t bits = 0;
  while ((v >> bits) > 1) {
    ++bits;
  }
  u(bits, 0);
  u(bits + 1, v);
}

void BitWriter::se(int64_t value) {
  // Positive values take the odd codes and the others the even ones: 0, 1, -1, 2, -2 become 0, 1,
  // 2, 3, 4.
  ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
}

void BitWriter::trailing() {
  // The stop bit is written even when already aligned, which then adds a whole byte 0x80.
  u(1, 1);
  while (bit_ != 0) {
    u(1, 0);
  }
}

void BitWriter::align() {
  while (bit_ != 0) {
    u(1, 0);
  }
}

}  // namespace kwel::media::test
