/*
 * Turns a recording plan into container files. All records go through the container writer into
 * one memory buffer, and the buffer is then cut at the noted starts and written out. With
 * partitions on, a key frame closes the open partition, may begin a new file, and opens the next
 * one with its clock sync and images. Audio due by a video frame's time goes just before that
 * frame, and the rest follows the last one. A negative writer result throws, before any file is
 * written.
 */
#include "support/recordingplan.h"

#include <algorithm>
#include <stdexcept>

#include "kwel_mediaformats/tzrformat.h"
#include "kwel_mediaformats/writerkwel.h"
#include "support/tzrtestsupport.h"

namespace kwel::mediaformats::testing {

using namespace kwel::media;

std::vector<std::string> WriteRecording(const recording_plan_t& desc, const std::string& dir,
                                        const std::string& name) {
  MemorySink sink;
  int32_t result = 0;
  auto writer = WriterKWEL::Create(0xFFFFFFFF, &sink, result);
  if (!writer) throw std::runtime_error("no container writer");
  std::vector<size_t> file_starts{0};
  const partition_descriptor_t descriptor;
  size_t partition = 0;
  bool open = false;
  size_t next_audio = 0;
  int64_t audio_samples = 0;  // before the next audio frame
  const auto check = [](int64_t r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string(what) + " failed");
  };
  // Writes the audio due at or before until_ms, going on from next_audio, which lives outside the
  // lambda so that no frame is written twice. The shift moves the timestamp but not the
  // comparison: at 25 fps with a gap at frame 50, audio at 1980 ms is written in that frame's call
  // and so already carries the gap.
  const auto write_audio_until = [&](int64_t until_ms, int64_t shift_ms) {
    while (next_audio < desc.audio.size()) {
      // With a given time of 96000 at 48000 Hz and a start_dts of 90000, the video start is 48000
      // in audio units, so the frame lies at 1000 ms.
      const bool given = next_audio < desc.audio_dts.size();
      // Placed among the video frames by its time from the first of them.
      const int64_t at_ms = given ? (desc.audio_dts[next_audio] - desc.start_dts * desc.audio_rate / 90000) * 1000 /
                                        desc.audio_rate
                                  : desc.audio_start_ms + audio_samples * 1000 / desc.audio_rate;
      if (at_ms > until_ms) break;
      const Bytes& a = desc.audio[next_audio];
      const codec_type_t codec =
          next_audio < desc.audio_codecs.size() ? desc.audio_codecs[next_audio] : CODEC_AUDIO_AAC;
      const int64_t dts = given ? desc.audio_dts[next_audio] + shift_ms * desc.audio_rate / 1000
                                : audio_samples + (desc.audio_start_ms + shift_ms) * desc.audio_rate / 1000;
      const dts_cts_t ts{{dts, desc.audio_rate}, 0};
      check(writer->WriteAudioData(a.data(), a.size(), &ts, codec), "audio frame");
      // The codec of this frame sets the time of the next: after three AAC frames at 48000 Hz the
      // count is 3072, which is 64 ms.
      audio_samples += codec == CODEC_AUDIO_OPUS ? 960 : 1024;
      ++next_audio;
    }
  };
  for (size_t i = 0; i < desc.video.size(); ++i) {
    const es_frame_t& v = desc.video[i];
    const int64_t shift_ms = (desc.gap_at >= 0 && static_cast<int64_t>(i) >= desc.gap_at) ? desc.gap_ms : 0;
    const int64_t t_ms = static_cast<int64_t>(i) * 1000 / desc.fps;
    const int64_t dts = desc.start_dts + static_cast<int64_t>(i) * 90000 / desc.fps + shift_ms * 90;
    // Without partitions open stays false, and only key frames and the very first frame get in
    // here. With them, a plan that does not begin with a key frame still gets a header before its
    // first record.
    if (v.key || (i == 0 && !desc.partitions) || (!open && desc.partitions)) {
      if (open) check(writer->ClosePartition(), "partition footer");
      // The old footer is already in the buffer, so the cut falls between it and the next header.
      if (std::find(desc.new_file_at.begin(), desc.new_file_at.end(), partition) != desc.new_file_at.end()) {
        file_starts.push_back(sink.bytes.size());
        check(writer->OnFileRotated(), "file rotation");
      }
      if (desc.partitions) {
        check(writer->OpenPartition(&descriptor), "partition header");
        open = true;
      }
      const dts_cts_t ts{{dts, 90000}, 0};
      if (desc.clock_sync) {
        const clock_sync_t sync(ts, dts_cts_t{{desc.start_wall_ms + t_ms + shift_ms, 1000}, 0});
        check(writer->WriteClockSync(&sync), "clock sync");
      }
      for (size_t n = std::count(desc.jpeg_at.begin(), desc.jpeg_at.end(), partition); n > 0; --n) {
        check(writer->WriteImageJpeg(desc.jpeg.data(), desc.jpeg.size(), &ts), "image");
      }
      ++partition;
    }
    write_audio_until(t_ms, shift_ms);
    for (size_t n = std::count(desc.jpeg_before_frame.begin(), desc.jpeg_before_frame.end(), i); n > 0; --n) {
      const dts_cts_t at{{dts, 90000}, 0};
      const clock_sync_t sync(at, dts_cts_t{{desc.start_wall_ms + t_ms + shift_ms, 1000}, 0});
      check(writer->WriteClockSync(&sync), "clock sync");
      check(writer->WriteImageJpeg(desc.jpeg.data(), desc.jpeg.size(), &at), "image");
    }
    const dts_cts_t ts{{dts, 90000}, i < desc.video_cts.size() ? desc.video_cts[i] : 0};
    check(writer->WriteVideoData(v.data.data(), v.data.size(), &ts, v.key, desc.video_codec), "video frame");
  }
  // Audio alone has no key frame to open a partition, so it gets a single one here, with stream
  // time 0 tied to start_wall_ms.
  if (desc.video.empty() && !desc.audio.empty()) {
    if (desc.partitions) {
      check(writer->OpenPartition(&descriptor), "partition header");
      open = true;
    }
    if (desc.clock_sync) {
      const clock_sync_t sync(dts_cts_t{{0, desc.audio_rate}, 0}, dts_cts_t{{desc.start_wall_ms, 1000}, 0});
      check(writer->WriteClockSync(&sync), "clock sync");
    }
  }
  // The huge limit drains the remaining audio, which takes the gap shift whenever the plan has a
  // gap.
  write_audio_until(INT64_MAX / 2, desc.gap_at >= 0 ? desc.gap_ms : 0);
  if (open) check(writer->ClosePartition(), "partition footer");

  std::vector<std::string> paths;
  for (size_t f = 0; f < file_starts.size(); ++f) {
    const size_t end = f + 1 < file_starts.size() ? file_starts[f + 1] : sink.bytes.size();
    Bytes file(sink.bytes.begin() + file_starts[f], sink.bytes.begin() + end);
    // The content lengths go into the headers, as the appender writes them
    // when it closes a partition in a container file.
    CloseOpenPartitions(file, false);
    paths.push_back(dir + "/" + name + "_" + std::to_string(f) + ".tzr");
    WriteFile(paths.back(), file);
  }
  return paths;
}

}  // namespace kwel::mediaformats::testing
