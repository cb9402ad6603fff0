/*
 * Flattens the bytes of a fragmented MP4 into a depth-first list of boxes with slash-joined paths,
 * then reads the movie fragments off that list. The order matters: a parent is listed before its
 * children, so each field goes to the fragment or track fragment opened last. Integers are read
 * big-endian at offsets counted from the start of the box.
 */
#include "support/fmp4walk.h"

#include <map>
#include <string>
#include <vector>

namespace kwel::mediaformats::testing {
namespace {

// Appends a box before descending into it, which gives the parent-first order. A size below 8 or
// past `end` stops this level only, and the caller goes on with the parent's next sibling. Sizes 0
// and 1, which MP4 reserves for special forms, stop it too.
void WalkBoxes(const Bytes& b, size_t begin, size_t end, const std::string& parent, std::vector<box_t>& out) {
  // Distance from the start of a box to its first child. Plain containers have just the 8-byte
  // header, dref and stsd add version, flags and an entry count (8 + 4 + 4), and sample entries
  // have their fixed fields first.
  static const std::map<std::string, size_t> kChildrenAt = {
      {"moov", 8}, {"trak", 8}, {"mdia", 8}, {"minf", 8}, {"dinf", 8}, {"stbl", 8}, {"mvex", 8}, {"edts", 8},
      {"moof", 8}, {"traf", 8}, {"dref", 16}, {"stsd", 16}, {"avc1", 86}, {"hvc1", 86}, {"av01", 86}, {"mp4a", 36}};
  for (size_t at = begin; at + 8 <= end;) {
    const size_t size = U32(b, at);
    if (size < 8 || at + size > end) break;
    box_t box{parent.empty() ? std::string(b.begin() + at + 4, b.begin() + at + 8)
                             : parent + "/" + std::string(b.begin() + at + 4, b.begin() + at + 8),
              std::string(b.begin() + at + 4, b.begin() + at + 8), at, size};
    out.push_back(box);
    const auto child = kChildrenAt.find(box.type);
    if (child != kChildrenAt.end()) WalkBoxes(b, at + child->second, at + size, box.path, out);
    at += size;
  }
}

}  // namespace

uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t U32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint64_t U64(const Bytes& b, size_t at) { return (uint64_t{U32(b, at)} << 32) | U32(b, at + 4); }

std::vector<box_t> Boxes(const Bytes& b) {
  std::vector<box_t> out;
  WalkBoxes(b, 0, b.size(), "", out);
  return out;
}

const box_t* Find(const std::vector<box_t>& boxes, const std::string& path, size_t nth) {
  for (const auto& box : boxes) {
    // The count drops only on a matching path, because && skips the decrement otherwise. The
    // result points into `boxes` and is valid only as long as that vector is.
    if (box.path == path && nth-- == 0) return &box;
  }
  return nullptr;
}

std::vector<fragment_t> Fragments(const Bytes& b) {
  std::vector<fragment_t> out;
  const auto boxes = Boxes(b);
  for (const auto& box : boxes) {
    if (box.path == "moof") {
      out.push_back({box.offset, 0, {}});
    } else if (box.path == "moof/mfhd") {
      out.back().sequence = U32(b, box.offset + 12);
    } else if (box.path == "moof/traf") {
      out.back().trafs.emplace_back();
    } else if (box.path == "moof/traf/tfhd") {
      traf_t& t = out.back().trafs.back();
      // The word after the box header is a version byte above 24 flag bits; the mask drops the
      // version.
      t.tfhdFlags = U32(b, box.offset + 8) & 0xFFFFFF;
      t.trackId = U32(b, box.offset + 12);
      t.tfhdSize = static_cast<uint32_t>(box.size);
      // After the track id: base data offset (0x01), description index
      // (0x02), then the default duration (0x08).
      const size_t duration = box.offset + 16 + ((t.tfhdFlags & 0x01) ? 8 : 0) + ((t.tfhdFlags & 0x02) ? 4 : 0);
      // Flags 0x0A put the duration at byte 20 of the box, after the description index. A box that
      // ends before byte 24 leaves the default 0.
      if ((t.tfhdFlags & 0x08) && duration + 4 <= box.offset + box.size) t.defaultDuration = U32(b, duration);
    } else if (box.path == "moof/traf/tfdt") {
      out.back().trafs.back().decodeTime = U64(b, box.offset + 12);
    } else if (box.path == "moof/traf/trun") {
      traf_t& t = out.back().trafs.back();
      // A second trun in the same traf adds its samples but replaces the flags, size and data
      // offset of the first.
      t.trunFlags = U32(b, box.offset + 8) & 0xFFFFFF;
      t.trunSize = static_cast<uint32_t>(box.size);
      const uint32_t count = U32(b, box.offset + 12);
      t.dataOffset = static_cast<int32_t>(U32(b, box.offset + 16));
      size_t at = box.offset + 20;
      // The flags set the length of an entry, and the order of its fields is fixed. Size is read
      // for each entry and the others when flagged, so 0x100 alone gives 8 bytes per entry and all
      // three flags give 16.
      for (uint32_t i = 0; i < count; ++i) {
        sample_t s;
        if (t.trunFlags & 0x100) { s.duration = U32(b, at); at += 4; }
        s.size = U32(b, at);
        at += 4;
        if (t.trunFlags & 0x400) { s.flags = U32(b, at); at += 4; }
        if (t.trunFlags & 0x800) { s.cts = U32(b, at); at += 4; }
        t.samples.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace kwel::mediaformats::testing
