#pragma once

// Abstract base of the container writers (TZR records, fragmented MP4, the
// export tool's MP4). Every operation returns a signed result: 0 or more on
// success (the TZR writer: bytes added to its output), a negative result code
// on failure. A writer serves one output and one thread.

#include <cstdint>

#include "kwel_media/mediatypes.h"

namespace kwel::mediaformats {

class BaseWriter {
 public:
  virtual ~BaseWriter() = default;

  // H.264 shorthand of the codec form.
  virtual int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                                 bool keyFrame) = 0;
  virtual int64_t WriteVideoData(const uint8_t* /*data*/, uint64_t /*size*/,
                                 const kwel::media::dts_cts_t* /*timestamps*/, bool /*keyFrame*/,
                                 kwel::media::codec_type_t /*codec*/) {
    return 0;
  }
  // AAC shorthand of the codec form.
  virtual int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps) = 0;
  virtual int64_t WriteAudioData(const uint8_t* /*data*/, uint64_t /*size*/,
                                 const kwel::media::dts_cts_t* /*timestamps*/, kwel::media::codec_type_t /*codec*/) {
    return 0;
  }
  virtual int64_t WriteClockSync(const kwel::media::clock_sync_t* clockSync) = 0;
  virtual int64_t WriteImageJpeg(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps) = 0;
  virtual int64_t WriteSnapshotMeta(const kwel::media::dts_cts_t* timestamps, uint64_t referenceTag) = 0;
  virtual int64_t WriteSkipPacket(uint64_t /*payloadSize*/, const kwel::media::dts_cts_t* /*timestamps*/) { return -1; }
};

}  // namespace kwel::mediaformats
