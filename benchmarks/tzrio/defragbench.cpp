// One unlimited defragmentation pass over three preallocated 256 MiB
// saved-snapshot container files with holes (every third run of snapshots
// deleted), beside a plain copy_file_range of the same number of bytes on
// the same file system, both timed to their last fsync in the same run.
//
// Usage: tzrio_defrag_bench [directory on the file system to measure]
// (default: the current directory).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kwel_mediaformats/defragfiles.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/writerkwel.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mf = kwel::mediaformats;

// Widened to 64 bits before the shift; 256 << 20 is 268435456 bytes, so the four partitions of one
// file, about 80 MB, fill less than a third of it.
constexpr int64_t kFileSize = int64_t{256} << 20;
constexpr int kPartitions = 4;
constexpr int kSnapshotsPerPartition = 400;
constexpr size_t kJpegSize = 50000;  // about 80 MB of snapshots per file
constexpr int64_t kWall0 = 1765400000000;

// Collects the writer's output in memory, so that a whole partition can go to its chunk file in a
// single write.
class Sink : public mf::WriterKWEL::Observer {
 public:
  bool WriteKWELData(const mf::io_list_t& list) override {
    for (int i = 0; i < list.count; ++i) {
      const auto* p = static_cast<const uint8_t*>(list.iov[i].iov_base);
      bytes.insert(bytes.end(), p, p + list.iov[i].iov_len);
    }
    return true;
  }
  std::vector<uint8_t> bytes;
};

// Wall time in milliseconds, one second per snapshot, numbered straight through partitions and
// files so that no two snapshots share a time. File 1, partition 2, snapshot 5 gives (6 * 400 + 5)
// * 1000 = 2405000 ms after kWall0. MakeFile relies on this to find the same snapshots again when
// it deletes by time.
int64_t WallClock(int file, int partition, int i) {
  return kWall0 + ((int64_t{file} * kPartitions + partition) * kSnapshotsPerPartition + i) * 1000;
}

// Snapshot metadata, clock sync and JPEG per snapshot, one partition.
bool WriteChunk(const std::string& path, int file, int partition) {
  // Declared before the writer that is given its address, so it is destroyed after it.
  Sink sink;
  int32_t result = 0;
  auto writer = mf::WriterKWEL::Create(0xFFFFFFFF, &sink, result);
  mf::partition_descriptor_t descriptor;
  writer->OpenPartition(&descriptor);
  std::vector<uint8_t> jpeg(kJpegSize);
  for (int i = 0; i < kSnapshotsPerPartition; ++i) {
    const int64_t wc = WallClock(file, partition, i);
    // The fill starts one value higher for each following snapshot, so neighbours differ in
    // content.
    for (size_t k = 0; k < jpeg.size(); ++k) jpeg[k] = static_cast<uint8_t>(wc / 1000 + k);
    // Starts the buffer with the JPEG start-of-image marker; the rest is filler, not a decodable
    // picture.
    jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
    const kwel::media::dts_cts_t ts{{wc, 1000}, 0};
    const kwel::media::clock_sync_t sync(ts, ts);
    if (writer->WriteSnapshotMeta(&ts, static_cast<uint64_t>(wc)) < 0 || writer->WriteClockSync(&sync) < 0 ||
        writer->WriteImageJpeg(jpeg.data(), jpeg.size(), &ts) < 0) {
      return false;
    }
  }
  // Closed before the sink is written out, so that anything the writer emits on closing reaches
  // the chunk file too.
  writer->ClosePartition();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure.
  const bool ok = fd >= 0 && ::write(fd, sink.bytes.data(), sink.bytes.size()) ==
                                 static_cast<ssize_t>(sink.bytes.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

bool MakeFile(const std::string& dir, int file) {
  const std::string path = dir + "/defrag_bench_" + std::to_string(file) + ".tzr";
  ::unlink(path.c_str());
  if (mf::TZRFileCreate(path, kFileSize, 0644) != 0) return false;
  for (int p = 0; p < kPartitions; ++p) {
    const std::string chunk = dir + "/defrag_bench_chunk_" + std::to_string(file) + "_" + std::to_string(p) + ".tzr";
    // The append is skipped when the chunk could not be written; the chunk file is removed in both
    // cases.
    const bool ok = WriteChunk(chunk, file, p) && mf::TZRFileAppend(chunk, path, {}, nullptr, 0, true) >= 0;
    ::unlink(chunk.c_str());
    if (!ok) return false;
  }
  // Every third run of 20 snapshots goes.
  for (int p = 0; p < kPartitions; ++p) {
    // 400 snapshots make 20 runs, and k = 0, 3, ... 18 are deleted: 7 runs or 140 snapshots per
    // partition, about 28 MB per file. The first hole spans snapshots 0 to 19, the next 60 to 79.
    for (int i = 0, k = 0; i + 20 <= kSnapshotsPerPartition; i += 20, ++k) {
      if (k % 3 == 0 &&
          mf::TZRFileDeleteContent(path, WallClock(file, p, i), WallClock(file, p, i + 19), false) != 0) {
        return false;
      }
    }
  }
  return true;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// copy_file_range of `bytes` between two files of the directory, synced.
double CopyFileRange(const std::string& dir, int64_t bytes) {
  const std::string a = dir + "/defrag_bench_copy_src", b = dir + "/defrag_bench_copy_dst";
  const int src = ::open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int dst = ::open(b.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<uint8_t> block(1 << 20, 0x5A);
  // Writes whole 1 MiB blocks, so the source is rounded up: 1.5 MiB asked for gives 2 MiB.
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size())) {
    if (::write(src, block.data(), block.size()) < 0) break;
  }
  ::fsync(src);
  // The clock starts after the source is synced, so writing it back is not charged to the copy.
  const auto t0 = Clock::now();
  loff_t in = 0, out = 0;
  int64_t left = bytes;
  while (left > 0) {
    // One call may copy less than asked. It advances both offsets itself, so only the remainder is
    // tracked here; 0 or an error ends the loop.
    const ssize_t n = ::copy_file_range(src, &in, dst, &out, static_cast<size_t>(left), 0);
    if (n <= 0) break;
    left -= n;
  }
  ::fsync(dst);
  // Read after the destination's fsync but before the files are closed and removed.
  const double s = Seconds(t0);
  ::close(src);
  ::close(dst);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  std::printf("building 3 files of %lld MiB in %s ...\n", static_cast<long long>(kFileSize >> 20), dir.c_str());
  for (int f = 0; f < 3; ++f) {
    if (!MakeFile(dir, f)) {
      std::fprintf(stderr, "could not build the files\n");
      return 1;
    }
    mf::DefragFiles::AddFile(std::to_string(f), dir + "/defrag_bench_" + std::to_string(f) + ".tzr");
  }
  const auto t0 = Clock::now();
  const int64_t bytes = mf::DefragFiles::RunDefragmentation(~uint64_t{0}, 10);
  const double pass = Seconds(t0);
  // Also keeps a zero or negative count out of the copy and the rates below.
  if (bytes <= 0) {
    std::fprintf(stderr, "pass failed: %lld\n", static_cast<long long>(bytes));
    return 1;
  }
  // Has to follow the pass, whose result sets the number of bytes to copy.
  const double copy = CopyFileRange(dir, bytes);
  std::printf("defragmentation: %lld bytes accounted in %.3f s, %.1f MB/s\n", static_cast<long long>(bytes), pass,
              bytes / pass / 1e6);
  std::printf("copy_file_range: %lld bytes in %.3f s, %.1f MB/s\n", static_cast<long long>(bytes), copy,
              bytes / copy / 1e6);
  for (int f = 0; f < 3; ++f) ::unlink((dir + "/defrag_bench_" + std::to_string(f) + ".tzr").c_str());
  return 0;
}
