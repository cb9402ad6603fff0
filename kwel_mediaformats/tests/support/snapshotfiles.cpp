/*
 * Makes JPEGs with ffmpeg, packs them as snapshot records and reads them back for comparison. A
 * range of snapshots is first built as one partition in memory, then stored in a temporary chunk
 * file that the append function brings into the container. Reading back yields the wall clock and
 * MD5 of the images, so that a test can match them with what it put in.
 */
#include "snapshotfiles.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/crypto.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/writerkwel.h"
#include "tzrtestsupport.h"

extern char** environ;

namespace kwel::mediaformats::testing {

using kwel::media::clock_sync_t;
using kwel::media::dts_cts_t;

std::vector<Bytes> MakeJpegs(const std::string& dir, int count, int width, int height) {
  const std::string pattern = dir + "/snap%04d.jpg";
  const std::string source = "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source,
                                   "-frames:v", std::to_string(count), "-c:v", "mjpeg", "-q:v", "4", "-f", "image2",
                                   pattern};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // Stays -1 when the spawn fails, which does not decode as a normal exit, so that case reaches
  // the throw below as well.
  int status = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg could not make the JPEGs");
  }
  std::vector<Bytes> out;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/snap%04d.jpg", i);
    std::ifstream in(dir + name, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as zero bytes and is caught here too.
    if (out.back().size() < 4) {
      throw std::runtime_error(std::string("missing JPEG ") + name);
    }
  }
  return out;
}

std::string Md5Hex(const Bytes& bytes) {
  return md5Digest(std::string(bytes.begin(), bytes.end()), true);
}

// Expects from <= to <= snapshots.size(); equal bounds give a partition with no snapshot in it.
Bytes SnapshotChunk(const std::vector<snapshot_t>& snapshots, size_t from, size_t to) {
  MemorySink sink;
  int32_t result = 0;
  auto writer = WriterKWEL::Create(0xFFFFFFFF, &sink, result);
  partition_descriptor_t descriptor;
  writer->OpenPartition(&descriptor);
  for (size_t i = from; i < to; ++i) {
    const snapshot_t& s = snapshots[i];
    const dts_cts_t ts{{s.wallClock, 1000}, 0};
    // Stream and wall clock are the same number here, so converting the image's timestamp on
    // reading gives back s.wallClock itself.
    const clock_sync_t sync(ts, ts);
    if (writer->WriteSnapshotMeta(&ts, static_cast<uint64_t>(s.wallClock) - 1) < 0 ||
        writer->WriteClockSync(&sync) < 0 || writer->WriteImageJpeg(s.jpeg.data(), s.jpeg.size(), &ts) < 0) {
      throw std::runtime_error("snapshot not written");
    }
  }
  writer->ClosePartition();
  return sink.bytes;
}

int64_t AppendSnapshots(const std::string& container, const std::string& scratchDir,
                        const std::vector<snapshot_t>& snapshots, size_t from, size_t to, bool newPartition) {
  // Process id and counter together keep the chunk names of parallel test processes and repeated
  // calls apart.
  static std::atomic<int> counter{0};
  const std::string chunk = scratchDir + "/chunk" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".tzr";
  const Bytes bytes = SnapshotChunk(snapshots, from, to);
  {
    // The enclosing block closes the stream, so the bytes are in the file before the append opens
    // the chunk by name.
    std::ofstream out(chunk, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const int64_t r = TZRFileAppend(chunk, container, fixed_metadata_t{}, nullptr, 0, newPartition);
  ::unlink(chunk.c_str());
  return r;
}

std::vector<found_jpeg_t> ReadJpegs(const std::string& path, int32_t& failure) {
  failure = 0;
  std::vector<found_jpeg_t> out;
  auto reader = ReaderKWEL::Create(nullptr, path.c_str(), 1, 0, -1, failure);
  if (!reader) {
    return out;
  }
  for (;;) {
    const kwel::media::media_frame_t* frame = reader->ReadFrame(failure);
    // A null frame ends the loop both at the end of the file and on an error; failure then tells
    // which.
    if (frame == nullptr) {
      break;
    }
    if (frame->tid != TZR_TID_JPEG) {
      continue;
    }
    found_jpeg_t found;
    // An image without a clock sync to convert by has no wall clock and gets -1.
    found.wallClock = frame->clockSync != nullptr ? frame->clockSync->ToWallClock(frame->timestamps, 1000) : -1;
    found.md5 = Md5Hex(PayloadOf(*frame));
    out.push_back(std::move(found));
  }
  return out;
}

}  // namespace kwel::mediaformats::testing
