// Appends 1 MB chunk files from a tmpfs into a preallocated 1 GiB active
// container by FileManager::AppendFile, writing the row's end time and
// committing after each append as the recording pipeline does, and appends a
// second copy of each chunk by TzrIoAppend::Append into a second 1 GiB
// container on the same volume (the facade refuses a source it appended
// before, hence the copy). One run, until the first container is full.
// Prints appends/s, MB/s and p50/p99 of both, the lock / append / unlock
// split of AppendFile and the row update + commit time.
//
// Usage: storage_append_bench <container dir> <chunk dir> <connection string>
// (appendfilebench.sh starts a throwaway database cluster for it).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/tzrioappend.h"
#include "kwel_mediaformats/writerkwel.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "qvcommon/filemanager.h"

namespace {

namespace mf = kwel::mediaformats;
using Clock = std::chrono::steady_clock;

// 1,073,741,824 bytes, so with 25 * 40,000 = 1,000,000 bytes of frame data per chunk a run takes
// somewhat over a thousand appends. The file manager, the database row and the append destination
// are all given this same size.
constexpr int64_t kContainerSize = int64_t{1} << 30;
constexpr int kFrames = 25;
constexpr size_t kFrameSize = 40000;  // 25 frames: about 1 MB per chunk
// Wall clock of the first frame, in milliseconds; chunk n begins n * 1000 ms later.
constexpr int64_t kWall0 = 1700000000000;

// Collects the writer's output in memory. The pieces of each call are copied one after another, so
// bytes holds the chunk exactly as a file would.
class MemorySink : public mf::WriterKWEL::Observer {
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

// Chunk n of one stream: a clock sync one second after the last chunk's, a
// key frame and 24 other frames at 90 kHz.
std::vector<uint8_t> MakeChunk(int n) {
  // Declared before the writer, which keeps a pointer to it, and so destroyed after it.
  MemorySink sink;
  int32_t result = 0;
  auto writer = mf::WriterKWEL::Create(0, &sink, result);
  mf::partition_descriptor_t descriptor;
  writer->OpenPartition(&descriptor);
  // Stream time counts in 1/90000 s and the wall clock in ms, and the sync ties the two together:
  // for n = 2, tick 180000 is 1700000002000 ms.
  const int64_t dts0 = static_cast<int64_t>(n) * 90000;
  const kwel::media::clock_sync_t sync(kwel::media::dts_cts_t{{dts0, 90000}, 0},
                                       kwel::media::dts_cts_t{{kWall0 + n * 1000LL, 1000}, 0});
  writer->WriteClockSync(&sync);
  std::vector<uint8_t> frame(kFrameSize);
  for (int f = 0; f < kFrames; ++f) {
    // The cast keeps the low 8 bits. The start value shifts by 1 per chunk and by 17 per frame, so
    // neighbouring chunks and the frames within one differ: n = 1, f = 2 starts at 35.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(n + f * 17 + i);
    // 3600 ticks are 40 ms, so frame 24 lies 960 ms after frame 0 and the next chunk follows
    // without a gap.
    const kwel::media::dts_cts_t ts{{dts0 + f * 3600, 90000}, 0};
    writer->WriteVideoData(frame.data(), frame.size(), &ts, f == 0);
  }
  // The partition has to be closed before the bytes are copied out, as whatever closing it writes
  // belongs to the chunk.
  writer->ClosePartition();
  return sink.bytes;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write call has to take everything; a short write counts as a failure.
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Series {
  std::vector<double> micros;
  double Total() const {
    double t = 0;
    for (double v : micros) t += v;
    return t;
  }
  // Takes the sorted sample at index p * size, rounded down and capped at the last one: of 1000
  // samples p99 is index 990, of 50 it is index 49, the maximum. It sorts a copy, so micros stays
  // in append order. An empty series gives 0.
  double Percentile(double p) const {
    if (micros.empty()) return 0;
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[index];
  }
};

// The rate is based on the sum of the timed calls, not on elapsed time, so making chunks and
// updating the row do not lower it. MB means 1,000,000 bytes.
void PrintThroughput(const char* name, const Series& s, int64_t bytes) {
  const double seconds = s.Total() / 1e6;
  std::printf("%-28s %6zu appends %8.3f s %8.1f appends/s %8.1f MB/s  p50 %8.1f us  p99 %8.1f us\n", name,
              s.micros.size(), seconds, static_cast<double>(s.micros.size()) / seconds,
              static_cast<double>(bytes) / 1e6 / seconds, s.Percentile(0.5), s.Percentile(0.99));
}

// The divisor is at least 1, so an empty series prints a mean of 0.
void PrintStep(const char* name, const Series& s) {
  std::printf("  %-26s mean %8.1f us  p50 %8.1f us  p99 %8.1f us\n", name,
              s.Total() / static_cast<double>(std::max<size_t>(1, s.micros.size())), s.Percentile(0.5),
              s.Percentile(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <container dir> <chunk dir> <connection string>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string chunk_dir = argv[2];
  const std::string conn = argv[3];

  qv::ConnectionPool::Config config;
  config.min_size = 1;
  config.max_size = 2;
  auto db = std::make_shared<qv::Db>(std::make_shared<qv::ConnectionPool>(conn, config, nullptr));
  if (!db->ValidateSchema()) {
    std::fprintf(stderr, "database schema not usable at %s\n", conn.c_str());
    return 1;
  }
  qv::FileManager manager(db, kContainerSize, nullptr, nullptr);

  const std::string active_path = dir + "/AABBCCDDEEFF_0_rotating_1700000000000.tzr";
  const std::string second_path = dir + "/AABBCCDDEEFF_0_rotating_1700000000001.tzr";
  ::unlink(active_path.c_str());
  ::unlink(second_path.c_str());
  if (!manager.CreateTzrFile(active_path, "") || !manager.CreateTzrFile(second_path, "")) {
    std::fprintf(stderr, "cannot create the containers in %s\n", dir.c_str());
    return 1;
  }
  const qv::StreamInfo stream("bench-cam", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "AABBCCDDEEFF_0",
                              "AABBCCDDEEFF");
  qv::FileInfo file{active_path, "00000000-0000-4000-8000-00000000bench", kContainerSize};
  // The file id is the same in every run, so a row left by a run that stopped early is deleted
  // before the new one is inserted. The commit happens only if both steps succeeded.
  if (db->DeleteFile(file.file_id, "") != qv::DbError::SUCCESS ||
      !db->CreateNewActiveFile(file, stream, kContainerSize, kWall0, true) || !db->Commit()) {
    std::fprintf(stderr, "cannot write the file's row\n");
    return 1;
  }
  // Describes the same container as the row: path and id come from file, the camera fields from
  // stream.
  qv::FileInfoEx destination;
  destination.path = file.path;
  destination.file_id = file.file_id;
  destination.start = kWall0;
  destination.type = stream.type;
  destination.channel = stream.channel;
  destination.camera_id = stream.camera_id;
  destination.mac = stream.mac;
  destination.size = kContainerSize;

  Series append_file, lock, append, unlock, row_update, engine;
  int64_t append_file_bytes = 0;
  int64_t engine_bytes = 0;
  int64_t chunk_size = 0;
  int64_t result = 0;
  ::sync();
  // Has no end condition of its own: the loop runs until AppendFile returns a negative result,
  // normally because the next chunk no longer fits.
  for (int n = 0;; ++n) {
    const std::vector<uint8_t> bytes = MakeChunk(n);
    chunk_size = static_cast<int64_t>(bytes.size());
    const std::string chunk = chunk_dir + "/storage_bench_chunk_" + std::to_string(n) + ".tzr";
    const std::string copy = chunk_dir + "/storage_bench_copy_" + std::to_string(n) + ".tzr";
    // Both files are complete before the first clock reading, so generating and writing them is
    // not timed.
    if (!WriteFile(chunk, bytes) || !WriteFile(copy, bytes)) {
      std::fprintf(stderr, "cannot write chunk files in %s\n", chunk_dir.c_str());
      return 1;
    }

    const auto a0 = Clock::now();
    result = manager.AppendFile(chunk, destination, {}, nullptr, 0, n == 0, "");
    const auto a1 = Clock::now();
    // Leaves before the row update and the second append, so a failed append adds no sample to any
    // series. The chunk files are removed here because the break skips the removal at the end of
    // the loop.
    if (result < 0) {
      ::unlink(chunk.c_str());
      ::unlink(copy.c_str());
      break;
    }
    // Time of the chunk's last frame, 24 * 40 = 960 ms after its first: 1700000000960 for n = 0.
    const int64_t end = kWall0 + n * 1000LL + (kFrames - 1) * 40;
    const bool row_ok = db->UpdateFileEndTs(static_cast<uint64_t>(end), file, "") == qv::DbError::SUCCESS &&
                        db->Commit();
    const auto a2 = Clock::now();
    if (!row_ok) {
      std::fprintf(stderr, "row update failed after %zu appends\n", append_file.micros.size());
      return 1;
    }
    // Samples are stored only once the row is committed, so the AppendFile, row and split series
    // stay equally long and index k means the same append in each.
    append_file.micros.push_back(Micros(a1 - a0));
    row_update.micros.push_back(Micros(a2 - a1));
    // Holds the split of the latest AppendFile call, so it has to be read before the next round.
    const auto& split = manager.LastAppendTimings();
    lock.micros.push_back(static_cast<double>(split.lock_micros));
    append.micros.push_back(static_cast<double>(split.append_micros));
    unlock.micros.push_back(static_cast<double>(split.unlock_micros));
    append_file_bytes += result;

    const auto e0 = Clock::now();
    // The same bytes go straight to the engine, without the file manager or the row, with the
    // first-append flag set as for AppendFile.
    const int64_t engine_result = mf::TzrIoAppend::Append(copy, second_path, n == 0, mf::fixed_metadata_t{}, {});
    const auto e1 = Clock::now();
    // A failed engine append does not end the run; it is left out of both the times and the bytes,
    // so this series can be shorter than the others.
    if (engine_result >= 0) {
      engine.micros.push_back(Micros(e1 - e0));
      engine_bytes += engine_result;
    }
    ::unlink(chunk.c_str());
    ::unlink(copy.c_str());
  }
  // Running out of space after at least one append is the expected end. Any other error, or a
  // container that takes nothing, makes the run fail without printing figures.
  if (result != kwel::errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE || append_file.micros.empty()) {
    std::fprintf(stderr, "append failed after %zu appends: 0x%08X\n", append_file.micros.size(),
                 static_cast<uint32_t>(result));
    return 1;
  }

  // The size is that of the last chunk made, the one that no longer fitted.
  std::printf("chunk %lld bytes, containers %lld bytes, %zu appends until full\n", static_cast<long long>(chunk_size),
              static_cast<long long>(kContainerSize), append_file.micros.size());
  PrintThroughput("FileManager::AppendFile", append_file, append_file_bytes);
  PrintStep("lock wait", lock);
  PrintStep("append", append);
  PrintStep("unlock", unlock);
  // Measured after AppendFile returned, so unlike the three steps above it is not part of the
  // AppendFile total.
  PrintStep("row update + commit", row_update);
  PrintThroughput("TzrIoAppend::Append", engine, engine_bytes);

  mf::TZRFileClose(active_path);
  mf::TZRFileClose(second_path);
  // The early error returns skip this tidying, which is why the set-up removes old containers and
  // the old row first.
  db->DeleteFile(file.file_id, "");
  db->Commit();
  ::unlink(active_path.c_str());
  ::unlink(second_path.c_str());
  return 0;
}
