#pragma once

// Extract mode of vdk_tzrexport: the video frames of a wall-clock range are
// read from the stitched TZR stream, decoded and encoded as JPEG by the
// transcoding service through a one-stream transcoder graph, and each image
// is written as <out_dir>/<wall clock ms>.jpg. The session and the graph are
// made from the first usable video frame, so a range without video never
// contacts the service. Created and run once by main, on its only thread;
// the graph calls back into this object inside Transcode and Flush.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_avcodec/remote/remotesession.h"
#include "kwel_avcodec/transcoder.h"
#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"

namespace kwel::tzrexport {

// Exit statuses of extract mode.
inline constexpr int kExtractOk = 0;
inline constexpr int kExtractBadArguments = 2;
inline constexpr int kExtractCannotPosition = 4;
inline constexpr int kExtractNoVideo = 5;
inline constexpr int kExtractUnsupportedCodec = 6;
inline constexpr int kExtractNoSession = 7;
inline constexpr int kExtractNoTranscoder = 8;
inline constexpr int kExtractTranscodeFailed = 9;
inline constexpr int kExtractNoFramesInRange = 10;
inline constexpr int kExtractOutputFailed = 11;

class Extractor : public kwel::avcodec::TranscoderObserver {
 public:
  // The reader stays owned by the caller and must outlive the extractor.
  Extractor(kwel::mediaformats::ReaderKWEL* reader, std::string transcoder_uri, int64_t begin_wc, int64_t end_wc,
            std::string out_dir);
  // Closes the graph's service nodes before the session they live on.
  ~Extractor() override;
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // One of the exit statuses above; every failure has printed its line.
  int Run();
  int64_t FilesWritten() const { return files_written_; }

  bool ShouldTranscode(const void* userData, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) override;
  bool ShouldCloseEncoder(const void* userData, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) override;
  // Writes an image of the range as a file; -1 after a failed write, whose
  // code is kept for Run.
  int SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                            uint32_t dataSize, uint32_t fixedHeaderSize, const kwel::media::dts_cts_t* ts) override;

 private:
  int CheckOutputDir() const;
  int Position();
  int Connect();
  int CreateTranscoder(kwel::media::codec_type_t codec);
  // Payload of the frame, read from its data source when it is not in memory.
  int Payload(const kwel::media::media_frame_t& frame, const uint8_t** data);
  std::string PathOf(int64_t wc) const;

  kwel::mediaformats::ReaderKWEL* reader_;
  std::string transcoder_uri_;
  int64_t begin_wc_;
  int64_t end_wc_;
  std::string out_dir_;
  std::unique_ptr<kwel::avcodec::RemoteSession> session_;
  std::unique_ptr<kwel::avcodec::Transcoder> transcoder_;
  int64_t files_written_ = 0;
  int64_t last_wc_ = -1;
  bool past_end_ = false;
  int32_t write_error_ = 0;
  std::vector<uint8_t> payload_;
};

}  // namespace kwel::tzrexport
