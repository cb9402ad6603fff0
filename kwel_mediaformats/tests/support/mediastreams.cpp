/*
 * Loads elementary streams as frames or packets, runs external programs, and hashes or compares
 * decoded pictures. The stream readers load a whole file and cut it by the codec's own framing.
 * H.264 and H.265 frames come out with 4-byte length prefixes in place of start codes, and AnnexB
 * turns them back. The ffmpeg helpers go through RunProgram, which waits for the child to end and
 * then returns its captured output and exit state.
 */
#include "support/mediastreams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kwel::mediaformats::testing {

using namespace kwel::media;

Bytes ReadFile(const std::string& path) {
  // Opening at the end makes tellg report the file size, so the buffer is allocated once.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  // One read of the whole file: the benchmark streams are hundreds of MB.
  Bytes bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// NAL units of an Annex B stream, start codes and trailing zeros removed.
std::vector<std::pair<size_t, size_t>> SplitNalUnits(const Bytes& s) {
  std::vector<size_t> starts;
  // Records the offset just behind each 00 00 01. The extra step of 2 and the loop's own increment
  // move past the start code.
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::pair<size_t, size_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Backs up over the next unit's 3-byte start code; trimming zeros then also removes the extra
    // zero of a 4-byte one. In 00 00 00 01 67 42 00 00 00 01 68 the units are (4, 2) and (10, 1).
    // Empty units are dropped, so a caller can read the first byte of each.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;
    if (end > starts[k]) units.emplace_back(starts[k], end - starts[k]);
  }
  return units;
}

void Put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

// Groups NAL units into access units. `current` collects units until one that opens a new picture
// arrives after slice data, so parameter sets stay with the picture they precede: SPS, PPS, IDR,
// SPS gives one frame of three units and starts a second. Units at the end with no slice among
// them are dropped.
std::vector<es_frame_t> ReadAnnexB(const std::string& path, codec_type_t codec) {
  const Bytes s = ReadFile(path);
  const bool hevc = codec == CODEC_VIDEO_H265;
  std::vector<es_frame_t> frames;
  es_frame_t current;
  bool has_vcl = false;
  for (const auto& [at, size] : SplitNalUnits(s)) {
    const uint8_t h = s[at];
    bool vcl = false;
    bool first_slice = false;
    bool starts_au = false;
    bool key = false;
    if (hevc) {
      // The type is in bits 1 to 6 of a two-byte header: 0x26 gives 19, an IDR picture. Types
      // below 32 are slices, and the top bit of the third byte marks the first slice of a picture.
      const int t = (h >> 1) & 0x3F;
      vcl = t < 32;
      first_slice = vcl && size > 2 && (s[at + 2] & 0x80) != 0;
      // Parameter sets, the access unit delimiter, prefix SEI and reserved types 41 to 44 can open
      // an access unit. Suffix SEI (40) is left out because it follows the slices of its own
      // picture.
      starts_au = t == 35 || t == 32 || t == 33 || t == 34 || t == 39 || (t >= 41 && t <= 44);
      key = t >= 16 && t <= 23;
    } else {
      const int t = h & 0x1F;
      vcl = t >= 1 && t <= 5;
      // The slice header begins with first_mb_in_slice in Exp-Golomb code, where a leading 1 bit
      // means 0. A slice starting at macroblock 0 begins a new picture; further slices of that
      // picture have the bit clear.
      first_slice = vcl && size > 1 && (s[at + 1] & 0x80) != 0;
      starts_au = t == 9 || t == 7 || t == 8 || t == 6 || (t >= 14 && t <= 18);
      key = t == 5;
    }
    if (has_vcl && (starts_au || first_slice)) {
      frames.push_back(std::move(current));
      current = es_frame_t();
      has_vcl = false;
    }
    Put32(current.data, static_cast<uint32_t>(size));
    current.data.insert(current.data.end(), s.begin() + at, s.begin() + at + size);
    current.key = current.key || key;
    has_vcl = has_vcl || vcl;
  }
  if (has_vcl) frames.push_back(std::move(current));
  return frames;
}

std::vector<es_frame_t> ReadObus(const std::string& path) {
  const Bytes s = ReadFile(path);
  std::vector<es_frame_t> frames;
  bool header_seen = false;
  for (size_t at = 0; at < s.size();) {
    const uint8_t h = s[at];
    const int type = (h >> 3) & 0x0F;
    // The size field follows one header byte, or two when the extension flag is set.
    size_t p = at + 1 + ((h >> 2) & 1);
    if ((h & 0x02) == 0) throw std::runtime_error("OBU without size field");
    uint64_t size = 0;
    // The size is LEB128, seven bits per byte with the lowest first: 0xAC 0x02 is 44 + 256 = 300.
    for (int shift = 0; p < s.size(); shift += 7) {
      const uint8_t b = s[p++];
      size |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    // An OBU cut off by the end of the file stops the read; the unit it belongs to keeps the OBUs
    // already added.
    if (p + size > s.size()) break;
    if (type == 2) {  // temporal delimiter: a new unit
      frames.emplace_back();
      header_seen = false;
    }
    if (frames.empty()) throw std::runtime_error("OBU stream without temporal delimiter");
    // Only the first frame header (3) or frame (6) of a unit decides whether it is a key frame.
    if ((type == 3 || type == 6) && !header_seen && size > 0) {
      // show_existing_frame 0 and frame_type KEY_FRAME (0)
      frames.back().key = (s[p] & 0xE0) == 0;
      header_seen = true;
    }
    // Copied from the OBU header on, so the data keeps the size fields and the temporal delimiter.
    frames.back().data.insert(frames.back().data.end(), s.begin() + at, s.begin() + p + size);
    at = p + size;
  }
  return frames;
}

std::vector<es_frame_t> ReadVideo(const std::string& path, kwel::media::codec_type_t codec) {
  // ReadAnnexB parses any codec other than H.265 as H.264.
  return codec == kwel::media::CODEC_VIDEO_AV1 ? ReadObus(path) : ReadAnnexB(path, codec);
}

std::vector<Bytes> ReadAdts(const std::string& path) {
  const Bytes s = ReadFile(path);
  std::vector<Bytes> frames;
  for (size_t at = 0; at + 7 <= s.size();) {
    // The 13-bit length spans three bytes and includes the header: 0x2E and 0x60 in bytes 4 and 5,
    // with the low bits of byte 3 clear, give 368 + 3 = 371. The returned frames keep their ADTS
    // headers.
    const size_t length = ((s[at + 3] & 0x03) << 11) | (s[at + 4] << 3) | (s[at + 5] >> 5);
    if (s[at] != 0xFF || length < 7 || at + length > s.size()) break;
    frames.emplace_back(s.begin() + at, s.begin() + at + length);
    at += length;
  }
  return frames;
}

std::vector<Bytes> ReadOpus(const std::string& path) {
  const Bytes s = ReadFile(path);
  std::vector<Bytes> packets;
  Bytes packet;
  // Ogg pages: "OggS", 22 more header bytes, the segment count and table;
  // a packet ends with a segment shorter than 255 bytes and may go on in
  // the next page.
  for (size_t at = 0; at + 27 <= s.size();) {
    if (s[at] != 'O' || s[at + 1] != 'g' || s[at + 2] != 'g' || s[at + 3] != 'S') break;
    const size_t segments = s[at + 26];
    size_t body = at + 27 + segments;
    if (body > s.size()) break;
    for (size_t i = 0; i < segments; ++i) {
      const size_t length = s[at + 27 + i];
      if (body + length > s.size()) return packets;
      packet.insert(packet.end(), s.begin() + body, s.begin() + body + length);
      body += length;
      // A 600-byte packet has segments 255, 255 and 90, and a 255-byte one has 255 and 0. `packet`
      // lives outside the page loop, so one without a short segment yet continues on the next
      // page.
      if (length < 255) {
        packets.push_back(std::move(packet));
        packet.clear();
      }
    }
    at = body;
  }
  // The identification and comment headers carry no sound.
  if (packets.size() >= 2) packets.erase(packets.begin(), packets.begin() + 2);
  return packets;
}

namespace {

// Waits for the child, killing it first when it is still running at the
// limit (a negative limit waits without one). The wait is on a process file
// descriptor, which the child's exit wakes.
void WaitForChild(pid_t pid, std::chrono::milliseconds limit, run_result_t& result) {
  if (limit.count() >= 0) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
    pollfd exited{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&exited, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready == 0) {
      result.timed_out = true;
      // The killed child is still reaped by waitpid below, which then reports it as signaled.
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.signaled = WIFSIGNALED(status);
  // A child ended by a signal gets -1, so a check for a nonzero status catches it as well.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

run_result_t RunProgram(const std::vector<std::string>& argv) {
  return RunProgram(argv, std::chrono::milliseconds(-1));
}

// Output goes to temporary files, not pipes, so a child can write any amount while this process
// only waits for it to end. posix_spawn does not search PATH, so argv[0] has to be a path to the
// program.
run_result_t RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  char out_name[] = "/tmp/tzrexport_out.XXXXXX";
  char err_name[] = "/tmp/tzrexport_err.XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // With /dev/null as stdin the child reads end of file at once and cannot wait for input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which therefore have to stay unchanged until the
  // spawn. The list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  run_result_t result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    WaitForChild(pid, limit, result);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  // Opened again by name because the child's writes moved the file offset it shares with out_fd.
  // The names can be unlinked only after both reads.
  const Bytes out = ReadFile(out_name);
  const Bytes err = ReadFile(err_name);
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  unlink(out_name);
  unlink(err_name);
  return result;
}

namespace {

std::vector<std::string> HashColumn(const std::string& text) {
  std::vector<std::string> hashes;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    // The hash is the last column, and the + 2 skips the comma and the space after it: "0, 0, 0,
    // 1, 38016, abc" gives "abc". Header lines start with # and are passed over above.
    hashes.push_back(line.substr(comma + 2));
  }
  return hashes;
}

}  // namespace

Bytes AnnexB(const Bytes& prefixed) {
  Bytes out;
  for (size_t at = 0; at + 4 <= prefixed.size();) {
    const uint32_t n = (uint32_t{prefixed[at]} << 24) | (uint32_t{prefixed[at + 1]} << 16) |
                       (uint32_t{prefixed[at + 2]} << 8) | prefixed[at + 3];
    at += 4;
    // Compared with what remains after the prefix, so a huge length cannot overflow the sum. A
    // length past the end gives an empty result, not a partial stream. 00 00 00 02 AA BB becomes
    // 00 00 00 01 AA BB.
    if (n > prefixed.size() - at) return {};
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), prefixed.begin() + static_cast<std::ptrdiff_t>(at),
               prefixed.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

std::vector<std::string> VideoFrameHashes(const std::string& path) {
  // The passthrough mode keeps ffmpeg from repeating or dropping frames to fit a rate, so the
  // hashes match the decoded frames one to one.
  const run_result_t r = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode",
                              "passthrough", "-f", "framemd5", "-"});
  if (r.status != 0) throw std::runtime_error("ffmpeg failed on " + path + ": " + r.err);
  return HashColumn(r.out);
}

std::vector<std::string> HashesOfFramemd5(const std::string& path) {
  const Bytes b = ReadFile(path);
  return HashColumn(std::string(b.begin(), b.end()));
}

std::string MediaDir() { return KWEL_MEDIAFORMATS_MEDIA_DIR; }

Bytes DecodeRaw(const std::string& path, const std::string& filter) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path};
  if (!filter.empty()) argv.insert(argv.end(), {"-vf", filter});
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
  const auto r = RunProgram(argv);
  // A failed decode is recorded as a test failure and does not throw; the caller still gets
  // whatever was written. The bytes are 8-bit planar 4:2:0 pictures back to back, with no header
  // between them.
  EXPECT_EQ(r.status, 0) << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

double Psnr(const Bytes& a, const Bytes& b) {
  // Buffers of different size, or empty ones, score 0, so a test asking for a minimum quality
  // fails on them.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  // Identical buffers would divide by zero, so they score a fixed 99. A mean squared error of 1
  // gives about 48.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kwel::mediaformats::testing
