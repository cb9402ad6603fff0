/*
 * Declares the two layers behind the MP4 writer: an adapter that overrides the WriterMP4
 * interface, and a document that holds the boxes and the file offsets. The adapter takes
 * timestamps by pointer, the document by reference. The mdat size and the faststart movie bytes
 * have a field in both classes, and the adapter's setters fill just its own fields.
 */
#pragma once

// Implementation of WriterMP4: WriterMp4KwelImpl keeps the track copies and
// creates the Mp4Document at the first frame; the document owns the boxes,
// writes each sample straight to the observer and keeps the sample tables
// until Flush appends the movie box.

#include <cstdint>
#include <memory>
#include <vector>

#include "mp4boxes.h"
#include "vdk_tzrexport/writermp4.h"

namespace kwel::mediaformats::internal {

class Mp4Document {
 public:
  Mp4Document(track_info_t* audio, track_info_t* video, WriterMP4::Observer* observer);
  ~Mp4Document();
  // A copy would share _pRaw, the track pointers and the write offsets' target with the first
  // document, so copying is ruled out.
  Mp4Document(const Mp4Document&) = delete;
  Mp4Document& operator=(const Mp4Document&) = delete;

  int32_t Init();
  int32_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t& timestamps, bool key,
                         kwel::media::codec_type_t codec);
  int32_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t& timestamps,
                         kwel::media::codec_type_t codec);
  int32_t Flush();
  std::vector<uint8_t> GetFaststartMoov();

  uint64_t _mdatSize = 0;
  std::vector<uint8_t> faststart_moov;
  bool moov_at_start = false;

 private:
  int32_t WriteSample(const uint8_t* data, uint64_t size, const char* what);

  track_info_t* audio_;
  track_info_t* video_;
  ftyp_t _ftyp;
  moov_t _moov;
  uint64_t size_field_offset_ = 0;
  uint64_t write_offset_ = 0;
  DataSource* _pRaw = nullptr;
  WriterMP4::Observer* _pObserver;
  std::vector<uint8_t> sample_;  // a video sample built from its frame
};

class WriterMp4KwelImpl : public WriterMP4 {
 public:
  WriterMp4KwelImpl() = default;
  ~WriterMp4KwelImpl() override = default;

  int32_t Initialize(const track_info_t* audio, const track_info_t* video, Observer* observer);

  using WriterMP4::WriteAudioData;
  using WriterMP4::WriteVideoData;
  int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps, bool keyFrame,
                         kwel::media::codec_type_t codec) override;
  int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                         kwel::media::codec_type_t codec) override;
  int32_t Flush() override;
  uint64_t MdatSize() override;
  // Stores the value in the adapter alone; a document that already exists does not see it through
  // this call.
  void MdatSize(uint64_t size) override { _mdatSize = size; }
  std::vector<uint8_t> GetFaststartMoov() override;
  void SetFaststartMoov(std::vector<uint8_t> bytes) override { faststart_moov_ = std::move(bytes); }

 private:
  int32_t InitDocument();

  Observer* observer_ = nullptr;
  track_info_t audio_;
  track_info_t video_;
  // Declared after audio_ and video_, so it is destroyed before them. Keep this order, because the
  // document works on raw track pointers.
  std::shared_ptr<Mp4Document> _pDocument;
  uint64_t _mdatSize = 0;
  std::vector<uint8_t> faststart_moov_;
};

}  // namespace kwel::mediaformats::internal
