#pragma once

// Helpers of the container and export tests over the media that genmedia.sh
// generates at test time: splitting elementary streams (Annex B video, AV1
// OBUs, ADTS and Ogg Opus audio) into frames as the recorder stores them,
// running programs such as ffmpeg, and the frame hashes ffmpeg computes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"

namespace kwel::mediaformats::testing {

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
// The frames of a video stream of the codec: Annex B or OBUs.
std::vector<es_frame_t> ReadVideo(const std::string& path, kwel::media::codec_type_t codec);
// Splits an ADTS stream into its frames (headers kept).
std::vector<Bytes> ReadAdts(const std::string& path);
// Splits an Ogg Opus stream into its audio packets, as the recorder stores
// them (one packet per record).
std::vector<Bytes> ReadOpus(const std::string& path);
Bytes ReadFile(const std::string& path);
// Length-prefixed NAL units (as the recorder stores a frame) as Annex B, for
// ffmpeg; empty when a length runs past the end.
Bytes AnnexB(const Bytes& prefixed);
void WriteFile(const std::string& path, const Bytes& bytes);

struct run_result_t {
  int status = -1;  // exit status, or -1 when ended by a signal
  bool signaled = false;
  bool timed_out = false;  // still running at the limit, then killed
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, without a shell; collects both streams.
run_result_t RunProgram(const std::vector<std::string>& argv);
// The same, but a program still running after limit is killed (SIGKILL) and
// reported as timed out, so a hang fails the test instead of blocking it.
run_result_t RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Hash column of `ffmpeg -f framemd5` over the video of a file.
std::vector<std::string> VideoFrameHashes(const std::string& path);
// Hash column of a framemd5 file written by the media script.
std::vector<std::string> HashesOfFramemd5(const std::string& path);

// Directory of the generated media.
std::string MediaDir();

// Raw yuv420p of an image or video file as ffmpeg decodes it, through the
// filter when one is given (empty when ffmpeg fails, with a test failure).
Bytes DecodeRaw(const std::string& path, const std::string& filter);
// PSNR in dB of two raw pictures of one size; 99 when equal, 0 when the
// sizes differ or there is nothing to compare.
double Psnr(const Bytes& a, const Bytes& b);

}  // namespace kwel::mediaformats::testing
