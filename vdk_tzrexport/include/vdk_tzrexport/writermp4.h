#pragma once

// Progressive (non-fragmented) MP4 writer of the export tool: media data
// first, the movie box appended by Flush. The writer does no file I/O; every
// byte goes to its observer, which also moves the output position. One
// writer serves one output file on the caller's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/basewriter.h"
#include "kwel_mediaformats/trackinfo.h"

namespace kwel::mediaformats {

class WriterMP4 : public BaseWriter {
 public:
  // Output of the writer.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Appends at the current output position; false is a failure.
    virtual bool WriteMP4Data(const void* data, uint64_t size) = 0;
    // Moves the output position (the writer passes whence 0 only).
    virtual bool SeekIntoMP4Data(uint64_t offset, int whence) = 0;
    virtual void Reserved() = 0;
  };

  // Null with *result set on failure. Either track may be null, not both.
  static std::unique_ptr<WriterMP4> Create(const std::string& name, const track_info_t* audio,
                                           const track_info_t* video, Observer* observer, int32_t* result);

  ~WriterMP4() override = default;

  int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                         bool keyFrame) override {
    return WriteVideoData(data, size, timestamps, keyFrame, kwel::media::CODEC_VIDEO_H264);
  }
  int64_t WriteVideoData(const uint8_t*, uint64_t, const kwel::media::dts_cts_t*, bool,
                         kwel::media::codec_type_t) override {
    return 0;
  }
  int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps) override {
    return WriteAudioData(data, size, timestamps, kwel::media::CODEC_AUDIO_AAC);
  }
  int64_t WriteAudioData(const uint8_t*, uint64_t, const kwel::media::dts_cts_t*,
                         kwel::media::codec_type_t) override {
    return 0;
  }
  int64_t WriteClockSync(const kwel::media::clock_sync_t*) override { return 0; }
  int64_t WriteImageJpeg(const uint8_t*, uint64_t, const kwel::media::dts_cts_t*) override { return 0; }
  int64_t WriteSnapshotMeta(const kwel::media::dts_cts_t*, uint64_t) override { return 0; }
  int64_t WriteSkipPacket(uint64_t, const kwel::media::dts_cts_t*) override { return -1; }

  // Patches the media-data size and appends the movie box; 0 when no frame
  // was ever written.
  virtual int32_t Flush() = 0;
  virtual uint64_t MdatSize() { return 0; }
  // Expected media-data box size for a second, faststart pass.
  virtual void MdatSize(uint64_t) {}
  // Movie box with chunk offsets shifted for a file that carries it in front.
  virtual std::vector<uint8_t> GetFaststartMoov() { return {}; }
  virtual void SetFaststartMoov(std::vector<uint8_t>) {}
};

}  // namespace kwel::mediaformats
