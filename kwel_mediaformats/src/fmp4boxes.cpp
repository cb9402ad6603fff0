// The boxes of the fragmented MP4 writer, byte for byte. Every builder
// appends a size placeholder and its type, the body and its children, and
// ends with WriteAtomSize. Values patched at every fragment close (sizes,
// counts, offsets, decode times, sequence numbers) start as 0 and their
// positions are recorded here.

#include "fmp4boxes.h"

#include <cstring>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/appendbuffer.h"
#include "writerfmp4impl.h"

namespace kwel::mediaformats::internal {

using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::media::CODEC_VIDEO_AV1;
using kwel::media::CODEC_VIDEO_H264;
using kwel::media::CODEC_VIDEO_H265;

namespace {

const uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// Stored as a length byte plus text in a field of 32 bytes, so at most 31 characters fit; these 17
// leave 14 zero bytes.
const char kCompressorName[] = "Quorvane Vexaron ";
constexpr size_t kCompressorFieldSize = 32;

// Appends fields one after the other; after the first failure it appends
// nothing more and ok() stays false.
class FieldWriter {
 public:
  explicit FieldWriter(DataSource* out) : out_(out) {}

  // Each call returns the writer, so a box reads as one chain in file order. A chain only records
  // a failure: the caller must test ok() at its end.
  FieldWriter& u16(uint16_t v) {
    if (ok_) ok_ = AppendUInt16(out_, v) == 0;
    return *this;
  }
  FieldWriter& u32(uint32_t v) {
    if (ok_) ok_ = AppendUInt32(out_, v) == 0;
    return *this;
  }
  FieldWriter& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  FieldWriter& bytes(const void* data, uint64_t size) {
    if (ok_) ok_ = AppendBufferBlocking(out_, data, size) == 0;
    return *this;
  }
  // The parameter takes only arrays of five, that is four characters plus the terminator, which is
  // not written. BuildCodecConfiguration has a plain pointer and therefore calls bytes() instead.
  FieldWriter& type(const char (&fourcc)[5]) { return bytes(fourcc, 4); }
  FieldWriter& zeros(size_t n) {
    static const uint8_t kZeros[36] = {};
    while (ok_ && n > 0) {
      const size_t step = n < sizeof(kZeros) ? n : sizeof(kZeros);
      bytes(kZeros, step);
      n -= step;
    }
    return *this;
  }
  // Size placeholder and type.
  FieldWriter& box(const char (&fourcc)[5]) { return u32(0).type(fourcc); }
  // ... plus the version and flags word of a full box.
  FieldWriter& fullBox(const char (&fourcc)[5], uint8_t version, uint32_t flags) {
    // The version takes the top 8 bits and the flags the lower 24: version 1 with flags 0 gives
    // 0x01000000.
    return box(fourcc).u32((uint32_t{version} << 24) | (flags & 0xFFFFFF));
  }
  FieldWriter& matrix() {
    for (uint32_t v : kUnityMatrix) u32(v);
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  DataSource* out_;
  bool ok_ = true;
};

// Returns false so that a builder can log and give up in one statement; what was appended before
// stays in the buffer.
bool AtomFailed(const char* atom) {
  KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to write atom " << atom;
  return false;
}

bool StsdFailed(const char* what) {
  KWEL_LOG(LOG_LEVEL_ERROR) << " Unable to write atom STSD " << what;
  return false;
}

// The codec bytes of a track, whole; null (logged) when they cannot be read.
const uint8_t* PeekCodecBytes(const TrackContext& track, uint64_t length) {
  int32_t error = 0;
  const uint8_t* p = track.codecBytes->PeekBuffer(nullptr, 0, length, error);
  if (p == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << error;
  }
  return p;
}

}  // namespace

// start is the offset of the size placeholder, and the size runs from there to the current end of
// the buffer. The call must therefore come after the last child and before any sibling: a box
// begun at 100 in a buffer now 132 bytes long gets 32.
bool WriteAtomSize(DataSource* out, int64_t start) {
  const int64_t size = out->GetSize() - start;
  if (PatchUInt32(out, start, static_cast<uint32_t>(size)) != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed";
    return false;
  }
  return true;
}

// Overwrites four bytes that already exist, most significant first, and does not lengthen the
// buffer. A peek that fails without giving a reason is reported as an I/O error, so 0 means that
// the patch was made.
int32_t PatchUInt32(DataSource* buffer, int64_t at, uint32_t value) {
  int32_t error = 0;
  // An in-memory source hands out its own storage, which is patched in place.
  auto* p = const_cast<uint8_t*>(buffer->PeekBuffer(nullptr, at, 4, error));
  if (p == nullptr) {
    return error != 0 ? error : KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
  return 0;
}

// The high half goes to the lower offset: 0x0000000100000002 is stored as the words 1 and 2.
int32_t PatchUInt64(DataSource* buffer, int64_t at, uint64_t value) {
  const int32_t r = PatchUInt32(buffer, at, static_cast<uint32_t>(value >> 32));
  return r != 0 ? r : PatchUInt32(buffer, at + 4, static_cast<uint32_t>(value));
}

// MP4 boxes count seconds from 1904, so the offset is added wherever a creation or modification
// time is written.
uint32_t WriterFMP4Impl::Mp4Time() const { return _creationTime + kMp4EpochOffset; }

// Major brand, minor version 0 and four compatible brands make 32 bytes: 8 for the box header, 8
// for the first two fields and 16 for the list.
bool WriterFMP4Impl::BuildAtomFTYP(DataSource* out) {
  const int64_t start = out->GetSize();
  // No "av01" brand even for AV1 tracks; players accept the file anyway.
  FieldWriter w(out);
  w.box("ftyp").type("dash").u32(0).type("iso6").type("hvc1").type("avc1").type("mp41");
  if (!w.ok()) return AtomFailed("FTYP");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomMOOV(DataSource* out) {
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("moov").ok()) return AtomFailed("MOOV");
  // Both tracks are passed even if one is absent, as the builders then write nothing. A failure
  // has been logged further down, so it is just handed on.
  if (!BuildAtomMVHD(out) || !BuildAtomMVEX(out) || !BuildAtomTRAK(out, _video) || !BuildAtomTRAK(out, _audio)) {
    return false;
  }
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomMVHD(DataSource* out) {
  const int64_t start = out->GetSize();
  const uint32_t tracks = (_video._id != 0 ? 1 : 0) + (_audio._id != 0 ? 1 : 0);
  FieldWriter w(out);
  w.fullBox("mvhd", 0, 0).u32(Mp4Time()).u32(Mp4Time()).u32(kMovieTimescale);
  // Must be taken between the two chains, when the buffer ends just where the duration goes, 24
  // bytes after the start of mvhd. The value is an offset in the whole buffer, not in the box.
  _mvhdDurationPosition = static_cast<uint32_t>(out->GetSize());
  // After rate 1.0 and volume 1.0, the last field is the next free track id: with video and audio
  // it is 3, which is free as long as the ids are numbered from 1 without gaps.
  w.u32(0).u32(0x00010000).u16(0x0100).u16(0).zeros(8).matrix().zeros(24).u32(tracks + 1);
  if (!w.ok()) return AtomFailed("MVHD");
  return WriteAtomSize(out, start);
}

// Its presence tells a player that movie fragments follow; without it the empty sample tables
// would describe an empty movie.
bool WriterFMP4Impl::BuildAtomMVEX(DataSource* out) {
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("mvex").ok()) return AtomFailed("MVEX");
  if (!BuildAtomTREX(out, _video) || !BuildAtomTREX(out, _audio)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomTREX(DataSource* out, const TrackContext& track) {
  // An id of 0 means an absent track, which counts as success with nothing written. The other
  // BuildAtom methods that take a track open with the same test, so parents can call them
  // unconditionally.
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // Sample description 1 is the single entry of stsd. The default size is 0 because trun gives the
  // size of each sample.
  w.fullBox("trex", 0, 0).u32(track._id).u32(1).u32(track.defaultSampleDuration).u32(0);
  w.u32(track._isAudio ? 0 : kSampleFlagsNonKey);
  if (!w.ok()) return AtomFailed("TREX");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomTRAK(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("trak").ok()) return AtomFailed("TRAK");
  if (!BuildAtomTKHD(out, track) || !BuildAtomEDTS(out, track) || !BuildAtomMDIA(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomTKHD(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // Flags 7: enabled, in movie, in preview.
  w.fullBox("tkhd", 0, 7).u32(Mp4Time()).u32(Mp4Time()).u32(track._id).u32(0).u32(0).zeros(8);
  // Layer and group are 0, then comes the volume: 0x0100 is 1.0 in 8.8 fixed point, and a video
  // track has none.
  w.u16(0).u16(0).u16(track._isAudio ? 0x0100 : 0).u16(0).matrix();
  // Width and height are 16.16 fixed point: 1920 becomes 0x07800000.
  w.u32(track._isAudio ? 0 : track.width << 16).u32(track._isAudio ? 0 : track.height << 16);
  if (!w.ok()) return AtomFailed("TKHD");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomEDTS(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("edts").ok()) return AtomFailed("EDTS");
  if (!BuildAtomELST(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomELST(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // A single edit starts the presentation at media time 0 and at normal speed, so it does not
  // shift the samples.
  w.fullBox("elst", 0, 0).u32(1).u32(0).u32(0).u16(1).u16(0);
  if (!w.ok()) return AtomFailed("ELST");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomMDIA(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("mdia").ok()) return AtomFailed("MDIA");
  if (!BuildAtomMDHD(out, track) || !BuildAtomHDLR(out, track) || !BuildAtomMINF(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomMDHD(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // The track's own timescale, separate from the one in mvhd, is the unit of its decode times and
  // sample durations. The duration of 0 leaves the length open, since the samples come in
  // fragments.
  w.fullBox("mdhd", 0, 0).u32(Mp4Time()).u32(Mp4Time()).u32(track.timescale).u32(0).u16(kLanguageUnd).u16(0);
  if (!w.ok()) return AtomFailed("MDHD");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomHDLR(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  w.fullBox("hdlr", 0, 0).u32(0);
  // The 13 bytes are the 12 letters of the name and the zero that ends the string.
  if (track._isAudio) {
    w.type("soun").zeros(12).bytes("SoundHandler", 13);
  } else {
    w.type("vide").zeros(12).bytes("VideoHandler", 13);
  }
  if (!w.ok()) return AtomFailed("HDLR");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomMINF(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("minf").ok()) return AtomFailed("MINF");
  // A track carries one media header, and its kind decides which.
  const bool header = track._isAudio ? BuildAtomSMHD(out, track) : BuildAtomVMHD(out, track);
  if (!header || !BuildAtomDINF(out, track) || !BuildAtomSTBL(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomVMHD(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  w.fullBox("vmhd", 0, 1).u16(0).zeros(6);
  if (!w.ok()) return AtomFailed("VMHD");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomSMHD(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  w.fullBox("smhd", 0, 0).u16(0).u16(0);
  if (!w.ok()) return AtomFailed("SMHD");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomDINF(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("dinf").ok()) return AtomFailed("DINF");
  if (!BuildAtomDREF(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomDREF(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  // The count of 1 has to match the single url box that follows.
  if (!FieldWriter(out).fullBox("dref", 0, 0).u32(1).ok()) return AtomFailed("DREF");
  if (!BuildAtomURL(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomURL(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  // Flags 1: the media is in this file; no location text.
  if (!FieldWriter(out).fullBox("url ", 0, 1).ok()) return AtomFailed("URL");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomSTBL(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("stbl").ok()) return AtomFailed("STBL");
  // A fragmented file describes its samples in the fragments: the tables
  // stay empty.
  if (!BuildAtomSTSD(out, track) || !BuildAtomSTTS(out, track) || !BuildAtomSTSC(out, track) ||
      !BuildAtomSTSZ(out, track) || !BuildAtomSTCO(out, track)) {
    return false;
  }
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomSTSD(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> WriterFMP4Impl::BuildAtomSTSD _id=" << track._id << " _isAudio=" << track._isAudio
                             << " codec=" << kwel::media::CodecTypeToString(track._codecType);
  }
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("stsd").ok()) return StsdFailed("header");
  // Version, flags and count are written one by one so that the log names the field that failed;
  // the bytes equal those of a full box with version 0 and flags 0.
  if (!FieldWriter(out).u32(0).ok()) return StsdFailed("version/flags");
  if (!FieldWriter(out).u32(1).ok()) return StsdFailed("entry_count");
  // The audio test comes first, so the codec type of an audio track does not matter here. A video
  // codec without a branch below makes the whole moov fail.
  if (track._isAudio) {
    if (!BuildAtomMP4A(out, track)) return StsdFailed("MP4A");
  } else if (track._codecType == CODEC_VIDEO_H264) {
    if (!BuildAtomAVC1(out, track)) return StsdFailed("AVC1");
  } else if (track._codecType == CODEC_VIDEO_AV1) {
    if (!BuildAtomAV01(out, track)) return StsdFailed("AV01");
  } else if (track._codecType == CODEC_VIDEO_H265) {
    if (!BuildAtomHVC1(out, track)) return StsdFailed("HVC1");
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << " Unknown codec type: " << track._codecType;
    return false;
  }
  if (!WriteAtomSize(out, start)) return false;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# WriterFMP4Impl::BuildAtomSTSD size=" << (out->GetSize() - start);
  }
  return true;
}

bool WriterFMP4Impl::BuildAtomSTTS(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  // An entry count of 0 makes the box 16 bytes long.
  if (!FieldWriter(out).fullBox("stts", 0, 0).u32(0).ok()) return AtomFailed("STTS");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomSTSC(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).fullBox("stsc", 0, 0).u32(0).ok()) return AtomFailed("STSC");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomSTSZ(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  // The first zero means that the samples have no common size, the second is the sample count, so
  // this box takes 20 bytes.
  if (!FieldWriter(out).fullBox("stsz", 0, 0).u32(0).u32(0).ok()) return AtomFailed("STSZ");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomSTCO(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).fullBox("stco", 0, 0).u32(0).ok()) return AtomFailed("STCO");
  return WriteAtomSize(out, start);
}

// Appends the 78 bytes shared by avc1, hvc1 and av01, between the box header and the codec
// configuration. The caller must have opened the box and has to write its size afterwards.
bool WriterFMP4Impl::AppendVisualSampleEntry(DataSource* out, const TrackContext& track) {
  uint8_t compressor[kCompressorFieldSize] = {};
  compressor[0] = static_cast<uint8_t>(sizeof(kCompressorName) - 1);
  std::memcpy(compressor + 1, kCompressorName, sizeof(kCompressorName) - 1);
  FieldWriter w(out);
  // Data reference index 1 points at the url entry of dref.
  w.zeros(6).u16(1).u16(0).u16(0).zeros(12);
  w.u16(static_cast<uint16_t>(track.width)).u16(static_cast<uint16_t>(track.height));
  // 0x00480000 is 72 dpi in 16.16 fixed point, and the 1 is the number of frames per sample.
  w.u32(0x00480000).u32(0x00480000).u32(0).u16(1).bytes(compressor, sizeof(compressor));
  w.u16(0x0018).u16(0xFFFF);
  return w.ok();
}

// The codec bytes are copied unchanged, so they must already form a complete configuration record
// for the given type. An empty source yields a bare 8-byte box, since bytes() accepts a null
// pointer with length 0.
bool WriterFMP4Impl::BuildCodecConfiguration(DataSource* out, const TrackContext& track, const char* type) {
  const int64_t start = out->GetSize();
  const uint64_t length = static_cast<uint64_t>(track.codecBytes->GetSize());
  const uint8_t* bytes = nullptr;
  if (length > 0) {
    bytes = PeekCodecBytes(track, length);
    if (bytes == nullptr) return false;
  }
  // True for hvcC and av1C, whose bytes are dumped to the log each time; avcC is dumped only when
  // tracing.
  const bool always = std::strcmp(type, "avcC") != 0;
  if (length > 0 && (always || _trace)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "WriterFMP4Impl " << type << " codec bytes:\n"
                             << kwel::abstraction::HexDump(bytes, static_cast<uint32_t>(length));
  }
  FieldWriter w(out);
  w.u32(0).bytes(type, 4).bytes(bytes, length);
  if (!w.ok()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to write atom " << type;
    return false;
  }
  return WriteAtomSize(out, start);
}

// The configuration box is nested in the entry and counts towards its size: 40 codec bytes give an
// avcC of 48 and an avc1 of 8 + 78 + 48 = 134.
bool WriterFMP4Impl::BuildAtomAVC1(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> WriterFMP4Impl::BuildAtomAVC1 width=" << track.width
                             << " height=" << track.height;
  }
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("avc1").ok() || !AppendVisualSampleEntry(out, track)) return AtomFailed("AVC1");
  if (!BuildAtomAVCC(out, track) || !WriteAtomSize(out, start)) return false;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# WriterFMP4Impl::BuildAtomAVC1 size=" << (out->GetSize() - start);
  }
  return true;
}

bool WriterFMP4Impl::BuildAtomAVCC(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> WriterFMP4Impl::BuildAtomAVCC size=" << track.codecBytes->GetSize();
  }
  if (!BuildCodecConfiguration(out, track, "avcC")) return false;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# WriterFMP4Impl::BuildAtomAVCC";
  }
  return true;
}

// The hvc1 name promises that the parameter sets stand in hvcC and not in the samples, so the
// codec bytes have to contain them.
bool WriterFMP4Impl::BuildAtomHVC1(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("hvc1").ok() || !AppendVisualSampleEntry(out, track)) return AtomFailed("HVC1");
  if (!BuildAtomHVCC(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomHVCC(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> WriterFMP4Impl::BuildAtomHVCC size=" << track.codecBytes->GetSize();
  }
  if (!BuildCodecConfiguration(out, track, "hvcC")) return false;
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# WriterFMP4Impl::BuildAtomHVCC";
  }
  return true;
}

bool WriterFMP4Impl::BuildAtomAV01(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("av01").ok() || !AppendVisualSampleEntry(out, track)) return AtomFailed("AV01");
  if (!BuildAtomAV1C(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomAV1C(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  return BuildCodecConfiguration(out, track, "av1C");
}

// The track's timescale doubles as the sampling rate, in 16.16 fixed point: 48000 becomes
// 0xBB800000. It therefore has to be the real rate, and at most 65535.
bool WriterFMP4Impl::BuildAtomMP4A(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // Always announced as stereo; the AudioSpecificConfig in esds carries the
  // real channel configuration.
  w.box("mp4a").zeros(6).u16(1).zeros(8).u16(2).u16(16).u16(0).u16(0).u32(track.timescale << 16);
  if (!w.ok()) return AtomFailed("MP4A");
  if (!BuildAtomESDS(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomESDS(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const uint8_t* config = nullptr;
  // Two configuration bytes are needed for the array below. The check comes before the box is
  // opened, so a failure here appends nothing.
  if (track.codecBytes->GetSize() >= 2) {
    config = PeekCodecBytes(track, 2);
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed";
  }
  if (config == nullptr) return false;
  const int64_t start = out->GetSize();
  // The descriptors are nested, so their lengths depend on each other: 0x11 is 13 bytes of decoder
  // fields plus 4 for the specific info, and 0x19 is 3 bytes of its own plus 19 and 3 for the two
  // inner descriptors. A longer configuration would change 0x02, 0x11 and 0x19.
  const uint8_t descriptors[27] = {
      0x03, 0x19, static_cast<uint8_t>(track._id >> 8), static_cast<uint8_t>(track._id), 0x00,  // ES_Descriptor
      0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // DecoderConfigDescriptor: MPEG-4 audio
      0x05, 0x02, config[0], config[1],                            // DecoderSpecificInfo
      0x06, 0x01, 0x02};                                           // SLConfigDescriptor
  if (!FieldWriter(out).fullBox("esds", 0, 0).bytes(descriptors, sizeof(descriptors)).ok()) {
    return AtomFailed("ESDS");
  }
  return WriteAtomSize(out, start);
}

// Holds just the box header and mfhd, 24 bytes. The traf boxes are not added here, so the size
// must be patched again once they follow.
bool WriterFMP4Impl::BuildAtomMOOF(DataSource* out) {
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("moof").ok()) return AtomFailed("MOOF");
  if (!BuildAtomMFHD(out)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomMFHD(DataSource* out) {
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  w.fullBox("mfhd", 0, 0);
  // Taken after the version word, so it marks the sequence number itself, 20 bytes after the start
  // of moof.
  _mfhdSequencePosition = static_cast<uint32_t>(out->GetSize());
  w.u32(0);
  if (!w.ok()) return AtomFailed("MFHD");
  return WriteAtomSize(out, start);
}

// The track is not const because tfdt and trun store their offsets in it. The offsets hold only
// for this buffer, and only while nothing is inserted before them.
bool WriterFMP4Impl::BuildAtomTRAF(DataSource* out, TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  if (!FieldWriter(out).box("traf").ok()) return AtomFailed("TRAF");
  if (!BuildAtomTFHD(out, track) || !BuildAtomTFDT(out, track) || !BuildAtomTRUN(out, track)) return false;
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomTFHD(DataSource* out, const TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // A reader finds the optional fields by the flag bits, so the constants and these writes must
  // change together: a default duration for both kinds of track, default sample flags for audio
  // only.
  w.fullBox("tfhd", 0, track._isAudio ? kTfhdFlagsAudio : kTfhdFlagsVideo).u32(track._id);
  w.u32(track.defaultSampleDuration);
  if (track._isAudio) w.u32(kAudioDefaultSampleFlags);
  if (!w.ok()) return AtomFailed("TFHD");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomTFDT(DataSource* out, TrackContext& track) {
  if (track._id == 0) return true;
  const int64_t start = out->GetSize();
  FieldWriter w(out);
  // Version 1 makes the decode time 64 bits wide, which matches the u64 below and a later
  // PatchUInt64.
  w.fullBox("tfdt", 1, 0);
  track.tfdtPosition = static_cast<uint32_t>(out->GetSize());
  w.u64(0);
  if (!w.ok()) return AtomFailed("TFDT");
  return WriteAtomSize(out, start);
}

bool WriterFMP4Impl::BuildAtomTRUN(DataSource* out, TrackContext& track) {
  if (track._id == 0) return true;
  // The flags decide which fields a sample entry has, and the code that fills the entries must
  // write just those: the size, the duration when sampleDurations is set, and flags and
  // composition offset for video. A video entry takes 16 bytes with durations and 12 without, an
  // audio entry 8 or 4.
  uint32_t flags = kTrunDataOffset | kTrunSampleSize;
  if (track.sampleDurations) flags |= kTrunSampleDuration;
  if (!track._isAudio) flags |= kTrunSampleFlags | kTrunCompositionOffset;
  const int64_t start = out->GetSize();
  // Marks the start of the box, unlike tfdtPosition, which marks the field: the sample count lies
  // at +12 and the data offset at +16.
  track.trunPosition = static_cast<uint32_t>(start);
  // sample_count and data_offset are filled at every close; the entries
  // follow in their own buffer.
  if (!FieldWriter(out).fullBox("trun", 0, flags).u32(0).u32(0).ok()) return AtomFailed("TRUN");
  // Gives 20 bytes, the box without entries; the final size has to include them.
  return WriteAtomSize(out, start);
}

}  // namespace kwel::mediaformats::internal
