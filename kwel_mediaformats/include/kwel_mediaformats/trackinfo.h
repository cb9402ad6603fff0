#pragma once

// Description of one media track, filled by the caller and handed to a
// container writer: the export tool's MP4 writer and the fragmented MP4
// writer take the same record. The writer copies what it needs.

#include <cstdint>
#include <string>

#include "kwel_media/mediatypes.h"

namespace kwel::mediaformats {

struct track_info_t {
  // Decoder configuration record (avcC, hvcC or av1C body; for AAC the
  // 2-byte AudioSpecificConfig). Not owned; valid until the writer copied it.
  const uint8_t* codec_bytes = nullptr;
  uint64_t codec_bytes_size = 0;
  uint32_t sample_duration = 0;  // default sample duration in the timescale
  uint32_t timescale = 0;        // clock rate of the track
  // When valid, the fragmented writer rebases the track's decode times so
  // that its first frame starts here.
  kwel::media::stream_timestamp_t start;
  uint32_t width = 0;  // nonzero: a video track (progressive writer)
  uint32_t height = 0;
  uint32_t fps = 0;
  uint8_t channels = 0;
  // The flags below only matter to the fragmented writer, which tests them
  // for non-zero.
  uint8_t sample_durations = 0;        // every trun entry carries its duration
  uint8_t fragment_on_key_frames = 0;  // video: a fragment per key frame
  std::string codec_string;            // RFC 6381
  uint8_t key_frame_times = 0;         // video: report key-frame times per fragment
  uint32_t track_id = 0;               // assigned by the progressive writer
  uint64_t creation_time = 0;          // assigned by the progressive writer: seconds since 1904
  kwel::media::codec_type_t codec = kwel::media::CODEC_UNKNOWN;
};

}  // namespace kwel::mediaformats
