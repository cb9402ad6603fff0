/*
 * Checks the structure of a container file by decoding its bytes directly. The file is loaded
 * whole, then parsed record by record, the size of one giving the start of the next. The walk
 * keeps at most one partition open, along with the clock-sync offsets seen in it, and the footer
 * is checked against both. The first violation stops the walk with its message, leaving ok false
 * and the partitions found so far in the result.
 */
#include "tzrstructurewalk.h"

#include <fstream>
#include <iterator>

namespace kwel::mediaformats::testing {

namespace {

uint32_t Be32(const std::vector<uint8_t>& d, int64_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

uint64_t Be64(const std::vector<uint8_t>& d, int64_t at) {
  return (uint64_t{Be32(d, at)} << 32) | Be32(d, at + 4);
}

struct rec_t {
  int64_t offset = 0;
  int64_t size = 0;
  uint16_t tid = 0;
  int64_t payloadOffset = 0;
  uint32_t payloadSize = 0;
};

// Payload-size field offset from the flags, computed from the layout rules.
int FieldOffset(uint16_t flags) {
  // Optional fields count only in a first record that has a timestamp; their bits without that
  // base give -1. Flags 0xCD00 (first, last, 64-bit timestamp) give 8 + 8 = 16.
  const bool first = flags & 0x8000, last = flags & 0x4000, dts = flags & 0x0800, dts64 = flags & 0x0400,
             cts = flags & 0x0200;
  const bool explicitRate = (flags & 0xF) == 1;
  if (!first) return (dts || dts64 || cts || explicitRate) ? -1 : 8;
  if (!dts) return (dts64 || cts || explicitRate) ? -1 : (last ? 8 : 12);
  return 8 + (explicitRate ? 4 : 0) + (dts64 ? 8 : 4) + (cts ? 4 : 0) + (last ? 0 : 4);
}

bool ParseRecord(const std::vector<uint8_t>& d, int64_t at, rec_t& r, std::string& error) {
  const int64_t n = static_cast<int64_t>(d.size());
  if (at + 16 > n) {
    error = "record header beyond the end at " + std::to_string(at);
    return false;
  }
  // The check byte is the XOR of the three bytes before it: A0 00 09 must be followed by A9.
  if ((d[at] & 0xF0) != 0xA0 || (d[at] ^ d[at + 1] ^ d[at + 2]) != d[at + 3]) {
    error = "bad marker or check byte at " + std::to_string(at);
    return false;
  }
  const uint16_t flags = static_cast<uint16_t>((d[at + 4] << 8) | d[at + 5]);
  const int field = FieldOffset(flags);
  if (field < 0 || !(flags & 0x0100)) {
    error = "bad flags at " + std::to_string(at);
    return false;
  }
  r.offset = at;
  r.tid = static_cast<uint16_t>((d[at + 1] << 8) | d[at + 2]);
  r.payloadSize = Be32(d, at + field);
  r.payloadOffset = at + field + 4;
  // A payload of 5 bytes is padded to 8. With the size field at 8 the record takes 8 + 4 + 8 + 4 =
  // 24 bytes, and its size marker, which leaves itself out, holds 20.
  const int64_t padded = (static_cast<int64_t>(r.payloadSize) + 3) / 4 * 4;
  r.size = field + 4 + padded + 4;
  if (at + r.size > n) {
    error = "record beyond the end at " + std::to_string(at);
    return false;
  }
  if (Be32(d, at + r.size - 4) != static_cast<uint32_t>(r.size - 4)) {
    error = "size marker mismatch at " + std::to_string(at);
    return false;
  }
  return true;
}

}  // namespace

walk_result_t WalkTzrFile(const std::string& path) {
  walk_result_t out;
  // One read of the whole file: byte-wise stream iterators are slow in
  // sanitizer builds.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> d(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(d.size()));
  const int64_t n = static_cast<int64_t>(d.size());
  int64_t at = 0;
  // Points into out.partitions. It stays valid because the vector grows only while this is null.
  walked_partition_t* open = nullptr;
  int64_t lastNonSkipEnd = 0;
  std::vector<int64_t> clockSyncs;
  while (at < n) {
    rec_t r;
    if (!ParseRecord(d, at, r, out.error)) return out;
    if (r.tid == 9) {
      if (open != nullptr) {
        out.error = "header inside a partition at " + std::to_string(at);
        return out;
      }
      out.partitions.emplace_back();
      open = &out.partitions.back();
      open->headerOffset = at;
      open->contentOffset = at + r.size;
      const uint64_t length = Be64(d, r.payloadOffset);
      open->contentSize = static_cast<int64_t>(length);
      // Seek points may name only clock syncs of their own partition, so the earlier ones are
      // dropped.
      clockSyncs.clear();
    } else if (r.tid == 10) {
      if (open == nullptr) {
        out.error = "footer without header at " + std::to_string(at);
        return out;
      }
      const int64_t length = static_cast<int64_t>(Be64(d, r.payloadOffset));
      // The footer must give the exact distance from the end of the header record to its own
      // start. The header may still hold 0, meaning not filled in; any other value has to agree.
      if (length != at - open->contentOffset || (open->contentSize != 0 && open->contentSize != length)) {
        out.error = "content length does not match the footer position at " + std::to_string(at);
        return out;
      }
      open->contentSize = length;
      // The footer payload is an 8-byte length, the table of 16-byte entries and the 4-byte table
      // size, hence the 12. Two entries make a table of 32 and a payload of 44.
      const uint32_t table = Be32(d, r.payloadOffset + r.payloadSize - 4);
      if (table % 16 != 0 || table + 12 != r.payloadSize) {
        out.error = "bad seek table size at " + std::to_string(at);
        return out;
      }
      for (uint32_t i = 0; i < table; i += 16) {
        // Entry offsets count from the start of the file, like the offsets kept in clockSyncs.
        const int64_t off = static_cast<int64_t>(Be64(d, r.payloadOffset + 8 + i));
        const int64_t wc = static_cast<int64_t>(Be64(d, r.payloadOffset + 16 + i));
        bool found = false;
        for (int64_t cs : clockSyncs) found = found || cs == off;
        if (!found) {
          out.error = "seek point " + std::to_string(off) + " is not a clock-sync record of its partition";
          return out;
        }
        // Offsets must rise strictly, so a repeated seek point fails as well.
        if (!open->seekPoints.empty() && open->seekPoints.back().first >= off) {
          out.error = "seek points out of order";
          return out;
        }
        open->seekPoints.emplace_back(off, wc);
      }
      open->footerEnd = at + r.size;
      open = nullptr;
    } else if (r.tid != 6) {
      if (open == nullptr) {
        out.error = "media record outside a partition at " + std::to_string(at);
        return out;
      }
      if (r.tid == 0xDA7E) clockSyncs.push_back(at);
      ++open->mediaRecords;
    }
    // Skip records may stand anywhere and do not move this mark. In a walk that succeeds, the last
    // other record is a footer, so the mark ends up at its end, or at 0 when there are no
    // partitions.
    if (r.tid != 6) lastNonSkipEnd = at + r.size;
    at += r.size;
  }
  if (open != nullptr) {
    out.error = "partition without footer";
    return out;
  }
  out.freeSpaceOffset = lastNonSkipEnd;
  out.ok = true;
  return out;
}

}  // namespace kwel::mediaformats::testing
