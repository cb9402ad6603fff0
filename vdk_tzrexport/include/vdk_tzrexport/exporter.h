#pragma once

// Export mode of vdk_tzrexport: one Exporter writes one MP4 part from the
// stitched TZR stream and dumps the embedded JPEG images; a part ends at a
// codec configuration change, a timestamp jump, the end wall clock or the end
// of the data. RunExportParts, called by main, creates one exporter per part,
// each resuming where the previous one stopped. Runs on the caller's thread;
// the MP4 bytes reach the file through an output thread of its own.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kwel_abstraction/buffer.h"
#include "kwel_abstraction/fileid.h"
#include "kwel_media/codecinfo.h"
#include "kwel_mediaformats/readerkwel.h"
#include "vdk_tzrexport/writermp4.h"

namespace kwel::tzrexport {

class OutputWriter;

// Exit status of an export that left out frames the MP4 cannot hold (each
// named by a warning) and wrote all the others; a failure of the tool never
// ends with it (result codes and errno values stay far below).
inline constexpr int kExitFramesSkipped = 200;

// What the parts of one run share.
struct export_run_t {
  // Audio codecs the MP4 cannot carry whose frames were named by a warning.
  std::set<kwel::media::codec_type_t> uncarried_warned;
  // First suffix to try per JPEG base name, so that the images of one wall
  // clock do not try every name taken before; at most kJpegNamesKept names.
  std::unordered_map<std::string, int> jpeg_next;
  static constexpr size_t kJpegNamesKept = 4096;
};

class Exporter : public kwel::mediaformats::WriterMP4::Observer {
 public:
  Exporter(kwel::mediaformats::ReaderKWEL* reader, int64_t start_offset, int64_t begin_wc, int64_t end_wc);
  ~Exporter() override;
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Learns the part's tracks, opens the MP4 file (empty path: none) and
  // positions the reader. 0, -1 without any track, or a result code.
  int32_t Init(const std::string& mp4_path, const std::string& jpeg_dir, const std::string& prefix);
  // The run this part belongs to (default: one of its own).
  void ShareRun(export_run_t* run) { run_ = run; }
  // Video frames and images whose records start before the offset are in
  // the previous part already: it went on to the next key frame after an
  // audio change whose audio starts this part.
  void SkipVideoBefore(int64_t offset) { skip_video_before_ = offset; }
  // What SkipVideoBefore of the next part takes.
  int64_t VideoWrittenUpTo() const { return video_written_up_to_; }
  // 0 when the part ended at a split, MEDIAFORMATS_ERR_NEED_MORE_DATA at the
  // end of the data or of the range, else the failing code. *count: frames
  // handled (images included).
  int32_t Export(int64_t* count);
  int32_t Flush();
  // Reader offset at which the next part starts.
  int64_t ResumeOffset() const { return resume_offset_; }
  // Audio and video frames the part's MP4 took, and those it left out.
  int64_t Mp4Frames() const { return mp4_frames_; }
  int64_t SkippedFrames() const { return skipped_; }

  // The writer's samples are gathered and go to the file in pieces of
  // kOutputBlock; the end of Export, a seek, Flush and the destructor write
  // what is pending. Bytes of the payload that the data source lent are
  // gathered where they lie, others are copied. False when this call's
  // bytes could not be taken (earlier pending bytes stay pending, so a retry
  // continues where the file stands). Gathered bytes start on their way to
  // the file every kSubmitStep on the output thread, but a failure shows
  // only where the whole block is written, with the file as a single write
  // of the block would leave it; with images to dump nothing starts early.
  bool WriteMP4Data(const void* data, uint64_t size) override;
  bool SeekIntoMP4Data(uint64_t offset, int whence) override;
  void Reserved() override {}

  static constexpr size_t kOutputBlock = 0x100000;  // 1 MiB
  static constexpr size_t kSubmitStep = 0x20000;    // 128 KiB

 private:
  struct track_state_t {
    kwel::mediaformats::track_info_t info;
    kwel::abstraction::byte_buffer_t config;  // parameter sets as they lead a key frame
    kwel::media::dts_cts_t last_dts;
    kwel::media::stream_timestamp_t last_wc;
    std::unique_ptr<kwel::media::codec_info_t> codec_info;
  };

  // The frame loop of Export.
  int32_t ExportFrames(int64_t* count);
  int32_t ScanTracks();
  // Whether the frame gave the part its track.
  bool ScanAudio(const kwel::media::media_frame_t& frame);
  bool ScanVideo(const kwel::media::media_frame_t& frame, bool* unexpected);
  int32_t Position();
  // Payload of the frame, lent or read by its data source when it is not in
  // memory.
  int32_t Payload(const kwel::media::media_frame_t& frame, const uint8_t** data);
  // Why the MP4 writer would refuse this audio or video frame (data null
  // without a payload; aac: the codec information of an AAC frame's ADTS
  // header), or null.
  const char* FrameFault(const track_state_t& track, const kwel::media::media_frame_t& frame, const uint8_t* data,
                         const kwel::media::codec_info_audio_aac_t* aac) const;
  // Leaves the frame out with a warning; the frames of an audio codec the
  // MP4 cannot carry are named once for the run.
  void Skip(const kwel::media::media_frame_t& frame, const char* fault);
  static void WarnSkipped(const kwel::media::media_frame_t& frame, const char* fault);
  bool AudioSettingsChanged(const kwel::media::codec_info_audio_aac_t& aac) const;
  static bool VideoSettingsChanged(const track_state_t& track, const kwel::media::media_frame_t& frame,
                                   const uint8_t* data);
  // Ends the part before the frame whose record starts at `at` (0, the
  // result of a split).
  int32_t EndPart(int64_t at);
  static bool TimestampJumped(const track_state_t& track, const kwel::media::media_frame_t& frame);
  void DumpJpeg(int64_t millis, bool synced, const uint8_t* data, uint64_t size);
  // Writes bytes at the file position; *written: how many reached the file.
  bool WriteRaw(const uint8_t* data, uint64_t size, uint64_t* written);
  // Writes the pending output; what reached the file leaves it.
  bool WriteOutput();
  // Hands the pending pieces not yet submitted to the output thread.
  void SubmitPending();
  // Adds bytes that stay where they are until written.
  void AddPiece(const uint8_t* data, uint64_t size);
  // After a failed write: the pieces from first on, copied into a new
  // staging buffer, are what is pending.
  void KeepUnwritten(size_t first);
  bool IsLent(const uint8_t* data, uint64_t size) const;

  kwel::mediaformats::ReaderKWEL* reader_;
  int64_t start_offset_;
  int64_t begin_wc_;
  int64_t end_wc_;
  int64_t resume_offset_;
  int fd_ = -1;
  kwel::abstraction::file_id_t file_id_;
  std::string mp4_path_;
  std::string jpeg_dir_;
  std::string prefix_;
  std::unique_ptr<kwel::mediaformats::WriterMP4> writer_;
  track_state_t audio_;
  track_state_t video_;
  bool announced_ = false;
  bool audio_skip_warned_ = false;
  export_run_t own_run_;
  export_run_t* run_ = &own_run_;
  // The codec of the part's audio: that of its track, else of the first
  // audio frame the track scan met (CODEC_UNKNOWN: none).
  kwel::media::codec_type_t part_audio_codec_ = kwel::media::CODEC_UNKNOWN;
  // A video key frame that can start the part has been written.
  bool video_started_ = false;
  // Where the audio of changed settings starts while the video goes on to
  // its next key frame (-1: no change); that audio starts the next part.
  int64_t audio_split_at_ = -1;
  int64_t skip_video_before_ = -1;
  int64_t video_written_up_to_ = -1;
  int64_t mp4_frames_ = 0;
  int64_t skipped_ = 0;
  std::vector<uint8_t> payload_;
  // The payload of the current frame as its data source lent it.
  const uint8_t* lent_ = nullptr;
  uint64_t lent_size_ = 0;
  std::shared_ptr<const void> lent_keep_;

  // MP4 bytes not yet in the file, in file order: pieces in staging_ (bytes
  // copied) or in lent payloads, which holds_ keeps from being reused. The
  // first submitted_ pieces (submitted_bytes_) are with output_ and do not
  // change until WriteOutput has collected them.
  struct piece_t {
    const uint8_t* data;
    uint64_t size;
  };
  std::vector<piece_t> pending_;
  uint64_t pending_bytes_ = 0;
  std::unique_ptr<uint8_t[]> staging_;  // kOutputBlock bytes
  uint64_t staged_ = 0;
  std::vector<std::shared_ptr<const void>> holds_;
  size_t submitted_ = 0;
  uint64_t submitted_bytes_ = 0;
  std::unique_ptr<OutputWriter> output_;
  bool after_seek_ = false;  // the last output call was a seek
};

// MAC and channel prefix of a TZR file name ("0123456789ab_2_..." gives
// "0123456789ab_2"); empty when the name does not start with 12 hex digits.
std::string PrefixFromFileName(const std::string& path);

// Name of a JPEG image without directory and suffix.
std::string JpegBaseName(const std::string& prefix, int64_t millis, bool synced);

// The part sequence of export mode; returns the exit status
// (kExitFramesSkipped when it went through but left frames out).
int RunExportParts(kwel::mediaformats::ReaderKWEL* reader, const std::string& dst_file_base,
                   const std::string& dst_jpeg_dir, const std::string& prefix, int64_t begin_wc, int64_t end_wc);

}  // namespace kwel::tzrexport
