#pragma once

// The boxes of a progressive MP4 file and their serialisation into a growable
// in-memory DataSource. Each box writes a size placeholder and its type,
// serialises its content, then patches the size in place. Container boxes own
// their children. The sample tables are filled frame by frame by the MP4
// writer (writermp4kwelimpl.cpp) and finalised when the movie box is written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_media/mediatypes.h"
#include "vdk_tzrexport/writermp4.h"

namespace kwel::mediaformats::internal {

using kwel::abstraction::DataSource;

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

extern const uint32_t kHandlerVideo;  // "vide"
extern const uint32_t kHandlerSound;  // "soun"

// Field writers: append the whole value and add its length to *written;
// the first negative result of the source is returned unchanged.
int32_t PutU8(DataSource* out, uint8_t value, uint64_t* written);
int32_t PutU16(DataSource* out, uint16_t value, uint64_t* written);
int32_t PutU32(DataSource* out, uint32_t value, uint64_t* written);
int32_t PutU64(DataSource* out, uint64_t value, uint64_t* written);
int32_t PutBytes(DataSource* out, const void* data, uint64_t size, uint64_t* written);
int32_t PutCString(DataSource* out, const std::string& text, uint64_t* written);
int32_t PutU32Array(DataSource* out, const uint32_t* values, size_t count, uint64_t* written);

class box_t {
 public:
  explicit box_t(uint32_t type) : type_(type) {}
  virtual ~box_t() = default;
  box_t(const box_t&) = delete;
  box_t& operator=(const box_t&) = delete;

  // Appends the whole box to out and adds its size to *written.
  int32_t Write(DataSource* out, uint64_t* written);
  uint32_t Type() const { return type_; }

 protected:
  virtual int32_t WriteContent(DataSource* out, uint64_t* written) = 0;

 private:
  static int32_t AdjustHeader(DataSource* out, uint64_t size);

  uint32_t type_;
};

class full_box_t : public box_t {
 public:
  full_box_t(uint32_t type, uint8_t version, uint32_t flags) : box_t(type), version_(version), flags_(flags) {}

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) final;
  virtual int32_t WriteFullContent(DataSource* out, uint64_t* written) = 0;

  uint8_t version_;
  uint32_t flags_;
};

class ftyp_t : public box_t {
 public:
  ftyp_t() : box_t(FourCC("ftyp")) {}

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;
};

// Only the 16-byte header of the media-data box: 32-bit size 1, "mdat",
// then the 64-bit size.
struct mdat_t {
  static int32_t WriteHeader(DataSource* out, uint64_t size, uint64_t* written);
};

class mvhd_t : public full_box_t {
 public:
  mvhd_t() : full_box_t(FourCC("mvhd"), 1, 0) {}

  uint64_t creation_time = 0;
  uint64_t duration = UINT64_MAX;
  uint32_t next_track_id = 1;

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;
};

class tkhd_t : public full_box_t {
 public:
  explicit tkhd_t(const track_info_t* track) : full_box_t(FourCC("tkhd"), 1, 1), track_(track) {}

  uint64_t duration = 0;  // milliseconds

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  const track_info_t* track_;
};

class mdhd_t : public full_box_t {
 public:
  explicit mdhd_t(const track_info_t* track) : full_box_t(FourCC("mdhd"), 1, 0), track_(track) {}

  uint64_t duration = 0;  // in the track timescale

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  const track_info_t* track_;
};

class hdlr_t : public full_box_t {
 public:
  explicit hdlr_t(uint32_t handler) : full_box_t(FourCC("hdlr"), 0, 0), handler_(handler) {}

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  uint32_t handler_;
};

class vmhd_t : public full_box_t {
 public:
  vmhd_t() : full_box_t(FourCC("vmhd"), 0, 1) {}

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;
};

class smhd_t : public full_box_t {
 public:
  smhd_t() : full_box_t(FourCC("smhd"), 0, 0) {}

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;
};

class url_t : public full_box_t {
 public:
  url_t() : full_box_t(FourCC("url "), 0, 1) {}

  std::string location;  // written only with flags 0

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;
};

class dref_t : public full_box_t {
 public:
  dref_t() : full_box_t(FourCC("dref"), 0, 0) {}

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  url_t url_;
};

class dinf_t : public box_t {
 public:
  dinf_t() : box_t(FourCC("dinf")) {}

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;

 private:
  dref_t dref_;
};

// Box whose content is a byte string as given (avcC, hvcC, av1C).
class raw_box_t : public box_t {
 public:
  raw_box_t(uint32_t type, const uint8_t* data, uint64_t size) : box_t(type), bytes_(data, data + size) {}

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;

 private:
  std::vector<uint8_t> bytes_;
};

class avcC_t : public raw_box_t {
 public:
  avcC_t(const uint8_t* data, uint64_t size) : raw_box_t(FourCC("avcC"), data, size) {}
};
class hvcC_t : public raw_box_t {
 public:
  hvcC_t(const uint8_t* data, uint64_t size) : raw_box_t(FourCC("hvcC"), data, size) {}
};
class av1C_t : public raw_box_t {
 public:
  av1C_t(const uint8_t* data, uint64_t size) : raw_box_t(FourCC("av1C"), data, size) {}
};

class colr_t : public box_t {
 public:
  colr_t() : box_t(FourCC("colr")) {}

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;
};

class esds_t : public full_box_t {
 public:
  esds_t(uint32_t track_id, const uint8_t config[2])
      : full_box_t(FourCC("esds"), 0, 0), track_id_(track_id), config_{config[0], config[1]} {}

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  uint32_t track_id_;
  uint8_t config_[2];
};

class sample_entry_t : public box_t {
 public:
  using box_t::box_t;

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) final;
  virtual int32_t WriteEntryFields(DataSource* out, uint64_t* written) = 0;
  virtual int32_t WriteChildren(DataSource* out, uint64_t* written) = 0;
};

class audio_sample_entry_t : public sample_entry_t {
 public:
  audio_sample_entry_t(uint32_t type, const track_info_t* track) : sample_entry_t(type), track_(track) {}

 protected:
  int32_t WriteEntryFields(DataSource* out, uint64_t* written) override;

  const track_info_t* track_;
};

class mp4a_t : public audio_sample_entry_t {
 public:
  explicit mp4a_t(const track_info_t* track)
      : audio_sample_entry_t(FourCC("mp4a"), track), esds_(track->track_id, track->codec_bytes) {}

 protected:
  int32_t WriteChildren(DataSource* out, uint64_t* written) override;

 private:
  esds_t esds_;
};

class visual_sample_entry_t : public sample_entry_t {
 public:
  visual_sample_entry_t(uint32_t type, const track_info_t* track) : sample_entry_t(type), track_(track) {}

 protected:
  int32_t WriteEntryFields(DataSource* out, uint64_t* written) override;

  const track_info_t* track_;
};

class avc1_t : public visual_sample_entry_t {
 public:
  explicit avc1_t(const track_info_t* track)
      : visual_sample_entry_t(FourCC("avc1"), track), avcC_(track->codec_bytes, track->codec_bytes_size) {}

 protected:
  int32_t WriteChildren(DataSource* out, uint64_t* written) override { return avcC_.Write(out, written); }

 private:
  avcC_t avcC_;
};

class hvc1_t : public visual_sample_entry_t {
 public:
  explicit hvc1_t(const track_info_t* track)
      : visual_sample_entry_t(FourCC("hvc1"), track), hvcC_(track->codec_bytes, track->codec_bytes_size) {}

 protected:
  int32_t WriteChildren(DataSource* out, uint64_t* written) override { return hvcC_.Write(out, written); }

 private:
  hvcC_t hvcC_;
};

class av01_t : public visual_sample_entry_t {
 public:
  explicit av01_t(const track_info_t* track)
      : visual_sample_entry_t(FourCC("av01"), track), av1C_(track->codec_bytes, track->codec_bytes_size) {}

 protected:
  int32_t WriteChildren(DataSource* out, uint64_t* written) override;

 private:
  av1C_t av1C_;
  colr_t colr_;
};

class stsd_t : public full_box_t {
 public:
  stsd_t() : full_box_t(FourCC("stsd"), 0, 0) {}

  // Builds the one sample entry from the track; 0x800c000c when the track
  // cannot be described.
  int32_t Init(const track_info_t* track, bool video);

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  std::unique_ptr<sample_entry_t> entry_;
};

// Decoding-time table: run-length coded sample deltas.
class stts_t : public full_box_t {
 public:
  stts_t() : full_box_t(FourCC("stts"), 0, 0) {}

  void Init(uint32_t timescale, uint32_t default_delta) {
    timescale_ = timescale;
    default_delta_ = default_delta;
    max_delta_ = uint64_t{default_delta} * 5;
  }
  int32_t SaveFrame(const kwel::media::dts_cts_t& timestamps);
  // Appends the pending delta of the last sample, once.
  void Finalize();
  uint64_t Total() const { return total_; }
  uint32_t Timescale() const { return timescale_; }

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  void Append(uint32_t delta);

  uint32_t timescale_ = 0;
  uint32_t default_delta_ = 0;
  uint64_t max_delta_ = 0;
  int64_t previous_ = 0;
  bool has_previous_ = false;
  bool finalized_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> runs_;  // (count, delta)
  uint64_t total_ = 0;
};

// Composition-offset table: run-length coded offsets of presentation from
// decoding time, in the track timescale. A track whose samples all have
// offset 0 gets no box, so such files stay as they were without it.
class ctts_t : public full_box_t {
 public:
  ctts_t() : full_box_t(FourCC("ctts"), 0, 0) {}

  void Init(uint32_t timescale) { timescale_ = timescale; }
  // The offset is rescaled (half up) from the DTS clock to the timescale.
  void SaveFrame(const kwel::media::dts_cts_t& timestamps);
  bool Needed() const { return nonzero_; }

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  uint32_t timescale_ = 0;
  bool nonzero_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> runs_;  // (count, offset)
};

class stss_t : public full_box_t {
 public:
  stss_t() : full_box_t(FourCC("stss"), 0, 0) {}

  void SaveFrame(bool key) {
    ++counter_;
    if (key) samples_.push_back(counter_);
  }

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  uint32_t counter_ = 0;
  std::vector<uint32_t> samples_;
};

class stsz_t : public full_box_t {
 public:
  stsz_t() : full_box_t(FourCC("stsz"), 0, 0) {}

  void SaveFrame(uint32_t size) { sizes_.push_back(size); }
  size_t Count() const { return sizes_.size(); }

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;

 private:
  std::vector<uint32_t> sizes_;
};

// A run of consecutive samples of one track in the media data.
class mp4_chunk_t {
 public:
  virtual ~mp4_chunk_t() = default;

  uint32_t track_id = 0;
  uint64_t offset = 0;
  uint32_t count = 0;
};

class stsc_t : public full_box_t {
 public:
  stsc_t() : full_box_t(FourCC("stsc"), 0, 0) {}

  std::vector<mp4_chunk_t> chunks;

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;
};

class co64_t : public full_box_t {
 public:
  co64_t() : full_box_t(FourCC("co64"), 0, 0) {}

  std::vector<mp4_chunk_t> chunks;
  uint64_t shift = 0;  // added to every offset while a faststart movie box is built

 protected:
  int32_t WriteFullContent(DataSource* out, uint64_t* written) override;
};

class stbl_t : public box_t {
 public:
  explicit stbl_t(bool video) : box_t(FourCC("stbl")), stss(video ? std::make_unique<stss_t>() : nullptr) {}

  stsd_t stsd;
  stts_t stts;
  ctts_t ctts;  // video samples only
  std::unique_ptr<stss_t> stss;
  stsc_t stsc;
  stsz_t stsz;
  co64_t co64;

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;
};

class minf_t : public box_t {
 public:
  explicit minf_t(bool video)
      : box_t(FourCC("minf")),
        vmhd(video ? std::make_unique<vmhd_t>() : nullptr),
        smhd(video ? nullptr : std::make_unique<smhd_t>()),
        stbl(video) {}

  std::unique_ptr<vmhd_t> vmhd;
  std::unique_ptr<smhd_t> smhd;
  dinf_t dinf;
  stbl_t stbl;

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;
};

class mdia_t : public box_t {
 public:
  mdia_t(const track_info_t* track, bool video)
      : box_t(FourCC("mdia")), mdhd(track), hdlr(video ? kHandlerVideo : kHandlerSound), minf(video) {}

  mdhd_t mdhd;
  hdlr_t hdlr;
  minf_t minf;

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;
};

class trak_t : public box_t {
 public:
  explicit trak_t(const track_info_t* track)
      : box_t(FourCC("trak")), track(track), tkhd(track), mdia(track, track->width != 0) {}

  // Builds the sample description and the decoding-time table.
  int32_t Init();
  // Appends the pending last delta and fills the durations.
  void Finalize();

  const track_info_t* track;
  tkhd_t tkhd;
  mdia_t mdia;

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;
};

class moov_t : public box_t {
 public:
  moov_t() : box_t(FourCC("moov")) {}

  // Creates the track boxes: audio first, then video, each taking the next
  // track id.
  int32_t Init(track_info_t* audio, track_info_t* video);
  int32_t SaveVideoFrame(const kwel::media::dts_cts_t& timestamps, bool key, uint32_t size, uint64_t offset);
  int32_t SaveAudioFrame(const kwel::media::dts_cts_t& timestamps, uint32_t size, uint64_t offset);
  // Closes the open chunk into the chunk lists of its track.
  int32_t PushChunk();
  void SetChunkShift(uint64_t shift);

  mvhd_t mvhd;
  std::unique_ptr<trak_t> audio;
  std::unique_ptr<trak_t> video;

 protected:
  int32_t WriteContent(DataSource* out, uint64_t* written) override;

 private:
  int32_t SaveChunk(uint32_t track_id, uint64_t offset);

  std::optional<mp4_chunk_t> open_chunk_;  // held in place: one opens for every run of samples
};

}  // namespace kwel::mediaformats::internal
