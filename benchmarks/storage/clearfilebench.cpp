// What clearing a container file for the pool costs, as the file manager
// clears one: a preallocated file of the given size written over in full and
// synced (a recording that filled it), its cache dropped, then TZRFileClear
// with and without zero-fill. For each: the time of the clear (its fsync
// included), the bytes the process wrote for it (/proc/self/io), whether
// bytes of the former content still read back, and the time of writing the
// whole file again afterwards and syncing it (the next recording into it).
// Prints the median of each over the runs.
//
// Usage: storage_clear_bench <dir> [size in MiB, default 1024] [runs, default 3]
// (clearfile_vs_fallocate.sh runs it beside fallocate and dd).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kwel_mediaformats/kwelfileutils.h"

namespace {

namespace mf = kwel::mediaformats;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = size_t{4} << 20;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes this process caused to be sent to storage so far.
int64_t WriteBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

// Writes the whole file over with byte value and syncs it; false on a failure.
bool WriteOver(const std::string& path, int64_t size, uint8_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::vector<uint8_t> piece(kPiece, value);
  bool ok = true;
  for (int64_t at = 0; ok && at < size; at += static_cast<int64_t>(kPiece)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(kPiece)));
    ok = ::pwrite(fd, piece.data(), n, at) == static_cast<ssize_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return ok;
}

// Bytes other than zero in one 4 KiB block of every MiB, the skip record's
// header and size marker left out.
int64_t FormerBytes(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> block(4096);
  int64_t found = 0;
  for (int64_t at = 0; at < size; at += int64_t{1} << 20) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    for (ssize_t i = 0; i < n; ++i) {
      const int64_t offset = at + i;
      if (offset < 12 || offset >= size - 4) continue;
      found += block[static_cast<size_t>(i)] != 0;
    }
  }
  ::close(fd);
  return found;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [size MiB] [runs]\n", argv[0]);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/clearbench.tzr";
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) << 20;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::printf("%-24s %12s %14s %14s %16s\n", "clear", "clear ms", "written KiB", "former bytes", "rewrite ms");
  for (const bool zero : {false, true}) {
    std::vector<double> clear_ms, written_kib, former, rewrite_ms;
    for (int run = 0; run < runs; ++run) {
      ::unlink(path.c_str());
      if (mf::TZRFileCreate(path, size, 0660) != 0 || !WriteOver(path, size, 0xA5)) {
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        return 1;
      }
      const int64_t before = WriteBytes();
      const auto start = Clock::now();
      const int32_t rc = mf::TZRFileClear(path, zero);
      clear_ms.push_back(MillisSince(start));
      written_kib.push_back(static_cast<double>(WriteBytes() - before) / 1024);
      if (rc != 0) {
        std::fprintf(stderr, "TZRFileClear failed: %d\n", rc);
        return 1;
      }
      former.push_back(static_cast<double>(FormerBytes(path, size)));
      const auto again = Clock::now();
      if (!WriteOver(path, size, 0x5A)) return 1;
      rewrite_ms.push_back(MillisSince(again));
    }
    std::printf("%-24s %12.1f %14.0f %14.0f %16.1f\n", zero ? "TZRFileClear zero-fill" : "TZRFileClear",
                Median(clear_ms), Median(written_kib), Median(former), Median(rewrite_ms));
  }
  ::unlink(path.c_str());
  return 0;
}
