// Writes an H.264 elementary stream through WriterFMP4 with the live
// timelapse settings (one video track described from the first key frame,
// 90 kHz decode times, one-millisecond fragments, so one frame per fragment,
// per-sample durations, stream output) into a file, and prints the writer's
// cost per frame over the first and the last thousand frames (without the
// file writes, which are timed apart).
//
// Usage: fmp4_writer_bench <stream.h264> <out.mp4> [fps]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/codecinfo.h"
#include "kwel_mediaformats/writerfmp4.h"
#include "support/mediastreams.h"

namespace {

using namespace kwel::media;
using namespace kwel::mediaformats;

// Gathers the output and writes it in large blocks, as a consumer that
// batches its sends would.
class FileSink : public WriterFMP4::Observer {
 public:
  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kBlock + (1 << 20)); }
  ~FileSink() override { Flush(); }

  bool OnProgressiveStart() override { return true; }
  bool OnInitSegmentDone(uint64_t, uint64_t) override { return true; }
  bool OnFragmentStart(int64_t) override { return true; }
  bool OnFragmentEnd(int64_t) override { return buffer_.size() < kBlock || Flush(); }
  bool OnChunk(uint8_t, const uint8_t*, uint64_t) override { return false; }
  bool OnProgressiveData(uint8_t, const uint8_t* data, uint64_t size) override {
    buffer_.insert(buffer_.end(), data, data + size);
    total += size;
    return true;
  }
  bool Flush() {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = WriteOut();
    flushNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    return ok;
  }

  uint64_t total = 0;
  int64_t flushNanos = 0;  // spent in write(2)

 private:
  bool WriteOut() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return true;
  }

  static constexpr size_t kBlock = 4 << 20;
  int fd_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <stream.h264> <out.mp4> [fps]\n", argv[0]);
    return 2;
  }
  const uint32_t fps = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 25;
  constexpr uint32_t kRate = 90000;
  const auto start = std::chrono::steady_clock::now();
  const auto frames = kwel::mediaformats::testing::ReadAnnexB(argv[1], CODEC_VIDEO_H264);
  const auto read = std::chrono::steady_clock::now();
  if (frames.empty() || !frames.front().key) {
    std::fprintf(stderr, "no key frame at the start of %s\n", argv[1]);
    return 1;
  }
  int32_t error = 0;
  std::unique_ptr<codec_info_video_h264_t> info(
      codec_info_video_h264_t::GetInstance(frames[0].data.data(), frames[0].data.size(), kRate, error));
  if (!info) {
    std::fprintf(stderr, "no codec info: %d\n", error);
    return 1;
  }
  track_info_t video;
  video.codec_bytes = info->GetCodecBytes();
  video.codec_bytes_size = info->GetCodecBytesSize();
  video.sample_duration = static_cast<uint32_t>(info->GetLogicalDuration());
  video.timescale = kRate;
  video.width = info->_width;
  video.height = info->_height;
  video.fps = static_cast<uint32_t>(info->GetFPS());
  video.sample_durations = 1;
  video.codec_string = info->rfc6381Codec;
  video.codec = CODEC_VIDEO_H264;

  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  FileSink sink(fd);
  const stream_timestamp_t fragment{1, 1000};
  auto writer = WriterFMP4::Create("bench", nullptr, &video, false, &fragment, false, true, &sink, &error);
  if (!writer) {
    std::fprintf(stderr, "no writer: %d\n", error);
    return 1;
  }
  // Nanoseconds of each WriteVideoData, without the file writes it made (the
  // page cache's write-back throttling is no cost of the writer).
  std::vector<int64_t> cost(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const dts_cts_t ts{{static_cast<int64_t>(i) * kRate / fps, kRate}, 0};
    const int64_t flushed = sink.flushNanos;
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t r = writer->WriteVideoData(frames[i].data.data(), frames[i].data.size(), &ts, frames[i].key);
    cost[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count() -
              (sink.flushNanos - flushed);
    if (r != 0) {
      std::fprintf(stderr, "frame %zu: %lld\n", i, static_cast<long long>(r));
      return 1;
    }
  }
  if (!writer->CloseFragment(nullptr, nullptr) || !sink.Flush()) {
    std::fprintf(stderr, "closing failed\n");
    return 1;
  }
  writer.reset();
  ::close(fd);
  const auto done = std::chrono::steady_clock::now();

  const size_t n = std::min<size_t>(1000, frames.size());
  const auto mean = [&](size_t from) {
    int64_t sum = 0;
    for (size_t i = from; i < from + n; ++i) sum += cost[i];
    return static_cast<double>(sum) / static_cast<double>(n) / 1000.0;
  };
  int64_t writing = 0;
  for (int64_t c : cost) writing += c;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("frames %zu bytes %llu\n", frames.size(), static_cast<unsigned long long>(sink.total));
  std::printf("reading and splitting the stream %lld ms, writing %lld ms (writer %lld ms, write(2) %lld ms)\n",
              static_cast<long long>(ms(read - start)), static_cast<long long>(ms(done - read)),
              static_cast<long long>(writing / 1000000), static_cast<long long>(sink.flushNanos / 1000000));
  std::printf("writer cost per frame: first %zu %.2f us, last %zu %.2f us\n", n, mean(0), n,
              mean(frames.size() - n));
  return 0;
}
