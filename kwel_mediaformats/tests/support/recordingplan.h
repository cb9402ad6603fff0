#pragma once

// Recordings for tests and benchmarks: elementary-stream frames written as
// TZR files by the container writer, one partition per key frame, with
// clock syncs, audio, gaps, images and file splits as a plan asks.

#include <cstdint>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "support/mediastreams.h"

namespace kwel::mediaformats::testing {

// What goes into a recording.
struct recording_plan_t {
  kwel::media::codec_type_t video_codec = kwel::media::CODEC_VIDEO_H264;
  std::vector<es_frame_t> video;
  // Composition offset of each video frame in the 90 kHz stream clock, by
  // index; missing entries are 0.
  std::vector<uint32_t> video_cts;
  // AAC frames of 1024 samples or Opus packets of 960 (20 ms), in the
  // stream clock of audio_rate.
  std::vector<Bytes> audio;
  // Codec of each audio frame by index; missing entries are AAC.
  std::vector<kwel::media::codec_type_t> audio_codecs;
  uint32_t audio_rate = 48000;
  int64_t audio_start_ms = 0;      // time of the first audio frame
  // Decoding time of each audio record in audio_rate, by index, on the stream
  // clock of the video (a record may hold several frames); when empty, the
  // frames follow one another from audio_start_ms.
  std::vector<int64_t> audio_dts;
  uint32_t fps = 25;
  int64_t start_wall_ms = 1700000000000;
  // Stream clock (90 kHz) of the first video frame, so that recordings
  // written piece by piece continue one another.
  int64_t start_dts = 0;
  // Frames from this video index on (a key frame) are shifted by gap_ms in
  // both stream and wall clock; -1: no gap.
  int64_t gap_at = -1;
  int64_t gap_ms = 0;
  // Partition indexes (one partition per key frame, from 0) at which a new
  // file starts.
  std::vector<size_t> new_file_at;
  // JPEG images written after the clock sync of these partition indexes.
  std::vector<size_t> jpeg_at;
  // JPEG images written before these video frames (by index), each after a
  // clock sync of its own, as a snapshot is stored among the frames.
  std::vector<size_t> jpeg_before_frame;
  Bytes jpeg;
  bool clock_sync = true;
  // False writes the frames without partition records, as a bare record
  // stream (as chunks are written); video keeps a clock sync per key frame.
  bool partitions = true;
};

// Writes the recording as TZR files dir/<name>_<n>.tzr and returns their
// paths in order.
std::vector<std::string> WriteRecording(const recording_plan_t& desc, const std::string& dir,
                                        const std::string& name);

}  // namespace kwel::mediaformats::testing
