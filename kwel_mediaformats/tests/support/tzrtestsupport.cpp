#include "support/tzrtestsupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "kwel_mediaformats/tzrformat.h"

namespace kwel::mediaformats::testing {

bool MemorySink::WriteKWELData(const io_list_t& list) {
  if (refuseFrom >= 0 && calls >= refuseFrom) {
    return false;
  }
  ++calls;
  for (int i = 0; i < list.count; ++i) {
    const auto* base = static_cast<const uint8_t*>(list.iov[i].iov_base);
    bytes.insert(bytes.end(), base, base + list.iov[i].iov_len);
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tzrtest.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const Bytes& bytes) const {
  const std::string path = path_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

namespace {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

Bytes MakeRecord(const record_spec_t& spec) {
  Bytes b;
  b.push_back(spec.marker);
  Put16(b, spec.tid);
  uint8_t check = static_cast<uint8_t>(spec.marker ^ (spec.tid >> 8) ^ (spec.tid & 0xFF));
  b.push_back(spec.badCheckByte ? static_cast<uint8_t>(check ^ 1) : check);
  Put16(b, spec.flags);
  Put16(b, spec.seq);
  if (spec.flags & 0x8000) {
    if ((spec.flags & 0xF) == 1) Put32(b, spec.clockRate);
    if (spec.flags & 0x0800) {
      if (spec.flags & 0x0400) {
        Put64(b, spec.dts);
      } else {
        Put32(b, static_cast<uint32_t>(spec.dts));
      }
      if (spec.flags & 0x0200) Put32(b, spec.cts);
    }
    if (!(spec.flags & 0x4000)) Put32(b, spec.totalSize);
  }
  Put32(b, static_cast<uint32_t>(spec.payload.size()));
  Append(b, spec.payload);
  while (b.size() % 4 != 0) b.push_back(0);
  if (spec.flags & 0x0100) Put32(b, static_cast<uint32_t>(b.size()));
  return b;
}

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

void CloseOpenPartitions(Bytes& data, bool keepLastOpen) {
  std::vector<std::pair<size_t, size_t>> patches;  // header content field, footer content field
  size_t pendingHeader = 0;
  bool havePending = false;
  for (size_t at = 0; at + 8 <= data.size();) {
    const uint16_t tid = static_cast<uint16_t>((data[at + 1] << 8) | data[at + 2]);
    const uint16_t flags = static_cast<uint16_t>((data[at + 4] << 8) | data[at + 5]);
    const int h = TzrHeaderLength(flags);
    if (h < 0) {
      throw std::runtime_error("bad record in test data");
    }
    const uint32_t payload = Get32(data, at + h);
    if (tid == TZR_TID_PARTITION_HEADER) {
      pendingHeader = at + h + 4;
      havePending = true;
    } else if (tid == TZR_TID_PARTITION_FOOTER && havePending) {
      patches.emplace_back(pendingHeader, at + h + 4);
      havePending = false;
    }
    at += h + 4 + payload + TzrPadding(payload) + ((flags & TZR_FLAG_TRAILER) ? 4 : 0);
  }
  if (keepLastOpen && !patches.empty()) {
    patches.pop_back();
  }
  for (const auto& [header, footer] : patches) {
    std::copy(data.begin() + footer, data.begin() + footer + 8, data.begin() + header);
  }
}

}  // namespace kwel::mediaformats::testing
