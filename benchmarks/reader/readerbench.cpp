// Reads every frame of a container file (or of a list read as one stream)
// through the container reader, the way recovery, reindex and range queries
// walk their files, and prints the rate in MB/s of the file size. With
// --payloads each frame's payload is also read from its data source into a
// buffer, as the snapshot operations do; with --lend it is lent by the data
// source where it can be (else read), as the export tool takes it.
//
// Usage: tzr_reader_bench [--payloads | --lend] [--runs N] <file.tzr>...
// Prints one line per run and the median.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_mediaformats/readerkwel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct run_result_t {
  int64_t frames = 0;
  int64_t payload_bytes = 0;
  double seconds = 0;
  int32_t error = 0;
};

enum class payloads_t { kNone, kRead, kLent };

run_result_t ReadAll(const std::vector<std::string>& paths, payloads_t payloads) {
  run_result_t r;
  std::vector<uint8_t> payload;
  std::shared_ptr<const void> keep;
  const auto t0 = Clock::now();
  int32_t error = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, paths, 1, 0, -1, error);
  if (!reader) {
    r.error = error;
    return r;
  }
  while (kwel::media::media_frame_t* frame = reader->ReadFrame(error)) {
    ++r.frames;
    if (payloads != payloads_t::kNone && frame->data == nullptr && frame->source != nullptr) {
      const int64_t offset = static_cast<int64_t>(frame->offset);
      if (frame->source->Seek(offset) != offset) {
        r.error = -1;
        break;
      }
      if (payloads == payloads_t::kLent && frame->source->LendBuffer(frame->size, keep) != nullptr) {
        r.payload_bytes += static_cast<int64_t>(frame->size);
        continue;
      }
      if (payload.size() < frame->size) payload.resize(frame->size);
      if (frame->source->ReadBuffer(payload.data(), frame->size) < 0) {
        r.error = -1;
        break;
      }
      r.payload_bytes += static_cast<int64_t>(frame->size);
    }
  }
  if (r.error == 0) r.error = error;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  payloads_t payloads = payloads_t::kNone;
  int runs = 5;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--payloads") == 0) {
      payloads = payloads_t::kRead;
    } else if (std::strcmp(argv[i], "--lend") == 0) {
      payloads = payloads_t::kLent;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: %s [--payloads | --lend] [--runs N] <file.tzr>...\n", argv[0]);
    return 2;
  }
  int64_t bytes = 0;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      std::perror(path.c_str());
      return 2;
    }
    bytes += st.st_size;
  }
  std::vector<double> rates;
  for (int run = 0; run < runs; ++run) {
    const run_result_t r = ReadAll(paths, payloads);
    if (r.error != 0) {
      std::fprintf(stderr, "reading failed: 0x%08x\n", static_cast<unsigned>(r.error));
      return 1;
    }
    const double rate = static_cast<double>(bytes) / 1e6 / r.seconds;
    rates.push_back(rate);
    std::printf("run %d: %" PRId64 " frames, %" PRId64 " payload bytes, %.3f s, %.0f MB/s\n", run + 1, r.frames,
                r.payload_bytes, r.seconds, rate);
  }
  std::sort(rates.begin(), rates.end());
  const char* what = payloads == payloads_t::kRead   ? " with payloads"
                     : payloads == payloads_t::kLent ? " with lent payloads"
                                                     : "";
  std::printf("reader%s: median %.0f MB/s over %zu runs of %" PRId64 " bytes\n", what, rates[rates.size() / 2],
              rates.size(), bytes);
  return 0;
}
