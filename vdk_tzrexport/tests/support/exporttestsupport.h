#pragma once

// Helpers of the export tests and of the benchmark: reading generated
// elementary streams (Annex B video, ADTS audio), turning them into TZR files
// with the container writer, running programs, and temporary directories.

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"

namespace kwel::tzrexport::testing {

using Bytes = std::vector<uint8_t>;

// One access unit as the recorder stores it: NAL units each preceded by a
// 4-byte big-endian length.
struct es_frame_t {
  Bytes data;
  bool key = false;
};

// Splits an Annex B H.264 or H.265 stream into access units.
std::vector<es_frame_t> ReadAnnexB(const std::string& path, kwel::media::codec_type_t codec);
// Splits a low-overhead AV1 OBU stream into temporal units; a unit whose
// first frame header is a shown key frame is a key frame.
std::vector<es_frame_t> ReadObus(const std::string& path);
// Splits an ADTS stream into its frames (headers kept).
std::vector<Bytes> ReadAdts(const std::string& path);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

// What goes into a recording.
struct recording_plan_t {
  kwel::media::codec_type_t video_codec = kwel::media::CODEC_VIDEO_H264;
  std::vector<es_frame_t> video;
  std::vector<Bytes> audio;        // 48 kHz AAC, 1024 samples per frame
  int64_t audio_start_ms = 0;      // time of the first audio frame
  uint32_t fps = 25;
  int64_t start_wall_ms = 1700000000000;
  // Frames from this video index on (a key frame) are shifted by gap_ms in
  // both stream and wall clock; -1: no gap.
  int64_t gap_at = -1;
  int64_t gap_ms = 0;
  // Partition indexes (one partition per key frame, from 0) at which a new
  // file starts.
  std::vector<size_t> new_file_at;
  // JPEG images written after the clock sync of these partition indexes.
  std::vector<size_t> jpeg_at;
  Bytes jpeg;
  bool clock_sync = true;
};

// Writes the recording as TZR files dir/<name>_<n>.tzr and returns their
// paths in order.
std::vector<std::string> WriteRecording(const recording_plan_t& desc, const std::string& dir,
                                        const std::string& name);

struct run_result_t {
  int status = -1;  // exit status, or -1 when ended by a signal
  bool signaled = false;
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, without a shell; collects both streams.
run_result_t RunProgram(const std::vector<std::string>& argv);

// Hash column of `ffmpeg -f framemd5` over the video of a file.
std::vector<std::string> VideoFrameHashes(const std::string& path);
// Hash column of a framemd5 file written by the media script.
std::vector<std::string> HashesOfFramemd5(const std::string& path);

std::string MediaDir();
std::string ExportTool();
std::string DataDir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kwel::tzrexport::testing
