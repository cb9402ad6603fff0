// Appends 1 MB chunk files into a preallocated 1 GiB container until it is
// full, and writes the same bytes sequentially into a plain file beside it,
// printing MB/s and appends/s of both.
//
// Usage: tzrio_append_bench [container directory] [chunk directory]
// (defaults: the current directory, and /dev/shm where chunk files live in
// a tmpfs as in the recorder, else the container directory).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/tzrio.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "kwel_mediaformats/writerkwel.h"

namespace {

using kwel::mediaformats::TzrIoAppend;
using Clock = std::chrono::steady_clock;

constexpr int64_t kContainerSize = int64_t{1} << 30;
constexpr int kFrames = 25;
constexpr size_t kFrameSize = 40000;  // 25 frames: about 1 MB per chunk

class FileSink : public kwel::mediaformats::WriterKWEL::Observer {
 public:
  bool WriteKWELData(const kwel::mediaformats::io_list_t& list) override {
    for (int i = 0; i < list.count; ++i) {
      const auto* p = static_cast<const uint8_t*>(list.iov[i].iov_base);
      bytes.insert(bytes.end(), p, p + list.iov[i].iov_len);
    }
    return true;
  }
  std::vector<uint8_t> bytes;
};

// One chunk as the stream receiver writes it: a clock sync, a key frame and
// 24 other frames at 90 kHz.
std::vector<uint8_t> MakeChunk() {
  FileSink sink;
  int32_t result = 0;
  auto writer = kwel::mediaformats::WriterKWEL::Create(0, &sink, result);
  kwel::mediaformats::partition_descriptor_t descriptor;
  writer->OpenPartition(&descriptor);
  const kwel::media::clock_sync_t sync(kwel::media::dts_cts_t{{900000, 90000}, 0},
                                       kwel::media::dts_cts_t{{1700000000000LL, 1000}, 0});
  writer->WriteClockSync(&sync);
  std::vector<uint8_t> frame(kFrameSize);
  for (int f = 0; f < kFrames; ++f) {
    for (size_t i = 0; i < frame.size(); ++i) {
      frame[i] = static_cast<uint8_t>(f * 17 + i);
    }
    const kwel::media::dts_cts_t ts{{900000 + f * 3600, 90000}, 0};
    writer->WriteVideoData(frame.data(), frame.size(), &ts, f == 0);
  }
  writer->ClosePartition();
  return sink.bytes;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// A container as the file pool makes it: allocated blocks, one skip record.
bool Preallocate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::posix_fallocate(fd, 0, kContainerSize) != 0) {
    return false;
  }
  ::close(fd);
  kwel::mediaformats::internal::TzrIo io;
  return io.Open(path, true) == kContainerSize && io.WriteLock() == 0 && io.WriteSkip(0, kContainerSize) > 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  struct stat st {};
  const std::string chunkDir = argc > 2 ? argv[2] : (::stat("/dev/shm", &st) == 0 ? "/dev/shm" : dir);
  const std::string container = dir + "/tzrio_bench_container.tzr";
  const std::string plain = dir + "/tzrio_bench_plain.bin";
  const std::string chunk = chunkDir + "/tzrio_bench_chunk.tzr";

  const std::vector<uint8_t> chunkBytes = MakeChunk();
  if (!WriteFile(chunk, chunkBytes) || !Preallocate(container)) {
    std::fprintf(stderr, "cannot create the bench files in %s and %s\n", dir.c_str(), chunkDir.c_str());
    return 1;
  }

  // Each phase starts with nothing dirty in the page cache, and is timed both
  // until its last write returns and until the data is on disk.
  ::sync();
  int appends = 0;
  int64_t written = 0;
  int64_t result = 0;
  const auto a0 = Clock::now();
  for (;;) {
    result = TzrIoAppend::Append(chunk, container, false, kwel::mediaformats::fixed_metadata_t{}, {});
    if (result < 0) {
      break;
    }
    ++appends;
    written += result;
  }
  const double appendSeconds = Seconds(Clock::now() - a0);
  {
    const int cfd = ::open(container.c_str(), O_RDWR | O_CLOEXEC);
    ::fsync(cfd);
    ::close(cfd);
  }
  const double appendSyncSeconds = Seconds(Clock::now() - a0);
  if (result != kwel::errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE || appends == 0) {
    std::fprintf(stderr, "append failed after %d appends: 0x%08X\n", appends, static_cast<uint32_t>(result));
    return 1;
  }

  // The same bytes with plain sequential writes into a file preallocated the
  // same way.
  const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::posix_fallocate(fd, 0, kContainerSize) != 0) {
    std::fprintf(stderr, "cannot create %s\n", plain.c_str());
    return 1;
  }
  ::sync();
  const auto w0 = Clock::now();
  for (int i = 0; i < appends; ++i) {
    if (::write(fd, chunkBytes.data(), chunkBytes.size()) != static_cast<ssize_t>(chunkBytes.size())) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  const double writeSeconds = Seconds(Clock::now() - w0);
  ::fsync(fd);
  const double writeSyncSeconds = Seconds(Clock::now() - w0);
  ::close(fd);

  const double mb = static_cast<double>(written) / 1e6;
  const double plainMb = static_cast<double>(chunkBytes.size()) * appends / 1e6;
  std::printf("chunk %zu bytes, container %lld bytes, %d appends until full\n", chunkBytes.size(),
              static_cast<long long>(kContainerSize), appends);
  std::printf("%-34s %8.3f s  %8.1f MB/s  %8.1f appends/s\n", "TzrIoAppend::Append", appendSeconds,
              mb / appendSeconds, appends / appendSeconds);
  std::printf("%-34s %8.3f s  %8.1f MB/s  %8.1f appends/s\n", "TzrIoAppend::Append + fsync", appendSyncSeconds,
              mb / appendSyncSeconds, appends / appendSyncSeconds);
  std::printf("%-34s %8.3f s  %8.1f MB/s  %8.1f writes/s\n", "plain sequential write", writeSeconds,
              plainMb / writeSeconds, appends / writeSeconds);
  std::printf("%-34s %8.3f s  %8.1f MB/s  %8.1f writes/s\n", "plain sequential write + fsync", writeSyncSeconds,
              plainMb / writeSyncSeconds, appends / writeSyncSeconds);
  ::unlink(container.c_str());
  ::unlink(plain.c_str());
  ::unlink(chunk.c_str());
  return 0;
}
