/*
 * Turns encoded frames into a progressive MP4 that is handed to an observer as seeks and writes.
 * WriterMp4KwelImpl keeps copies of the track descriptions and creates an Mp4Document at the first
 * frame, which sends the file type box, an optional ready-made movie box and the media data
 * header. Each frame is then filtered, written and recorded in the sample tables at write_offset_,
 * the absolute file position of the next sample. Flush closes the last chunk, settles the media
 * data size and appends the movie box unless one already stands at the start. GetFaststartMoov
 * builds such a leading movie box from the same tables.
 */
#include "writermp4kwelimpl.h"

#include <utility>

#include "common/timemanager.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/av1obu.h"
#include "kwel_mediaformats/adts.h"

namespace kwel::mediaformats {

// Nothing reaches the observer yet: headers wait for the first frame. The result code is stored on
// success and on failure, but only if the caller passed a place for it.
std::unique_ptr<WriterMP4> WriterMP4::Create(const std::string& /*name*/, const track_info_t* audio,
                                             const track_info_t* video, Observer* observer, int32_t* result) {
  auto writer = std::make_unique<internal::WriterMp4KwelImpl>();
  const int32_t r = writer->Initialize(audio, video, observer);
  if (result != nullptr) *result = r;
  if (r != 0) {
    return nullptr;
  }
  return writer;
}

namespace internal {

using namespace kwel::abstraction;
using kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO;
using kwel::media::codec_type_t;
using kwel::media::dts_cts_t;

namespace {

// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
constexpr uint64_t kMp4EpochOffset = 2082844800;

// Macros rather than functions, so that __func__ names the method that failed.
#define DOC_FAIL KWEL_LOG(LOG_LEVEL_ERROR) << "<-# Mp4Document::" << __func__
#define IMPL_FAIL KWEL_LOG(LOG_LEVEL_ERROR) << "<-# WriterMp4KwelImpl::" << __func__

// Reads a big-endian value. The bytes are widened to unsigned before the shift, since a promoted
// int shifted by 24 could run into the sign bit.
uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Keeps the length-prefixed NAL units whose type passes keep(), up to the
// first unit that runs past the frame. When the kept units lie in one piece
// of the frame (all of it, or all but leading parameter sets, most often)
// the sample is that piece and nothing is copied; else the kept units are
// copied into sample. Returns where the sample lies and its size.
template <typename Keep>
std::pair<const uint8_t*, uint64_t> FilterNalUnits(const uint8_t* data, uint64_t size, Keep keep,
                                                   std::vector<uint8_t>& sample) {
  uint64_t at = 0;
  uint64_t piece_start = 0;
  uint64_t piece_end = 0;  // the kept bytes so far are [piece_start, piece_end)
  bool one_piece = true;
  // Requires at least one byte after the 4-byte prefix, which makes the read of data[at + 4]
  // valid. The subtraction cannot wrap, because a unit is passed only when it fits in what
  // remains.
  while (size - at > 4) {
    const uint64_t length = ReadU32(data + at);
    if (length + 4 > size - at) {
      break;
    }
    if (length > 0 && keep(data[at + 4])) {
      // Equal ends mean nothing is kept yet, as a kept unit has at least 5 bytes. For units of 14,
      // 8 and 104 bytes with only the last kept, the piece becomes [22, 126) and no byte is
      // copied.
      if (piece_end == piece_start) {
        piece_start = at;
      } else if (piece_end != at) {
        // A dropped unit lies between two kept ones. Leaving at where it is lets the copying loop
        // below start with the current unit.
        one_piece = false;
        break;
      }
      piece_end = at + 4 + length;
    }
    at += 4 + length;
  }
  if (one_piece) {
    return {data + piece_start, piece_end - piece_start};
  }
  // Copy the kept piece found so far, then every kept unit from here on.
  sample.insert(sample.end(), data + piece_start, data + piece_end);
  while (size - at > 4) {
    const uint64_t length = ReadU32(data + at);
    if (length + 4 > size - at) {
      break;
    }
    if (length > 0 && keep(data[at + 4])) {
      sample.insert(sample.end(), data + at, data + at + 4 + length);
    }
    at += 4 + length;
  }
  // This returns the whole buffer, so the caller has to pass sample empty or old bytes would lead
  // the frame.
  return {sample.data(), sample.size()};
}

}  // namespace

Mp4Document::Mp4Document(track_info_t* audio, track_info_t* video, WriterMP4::Observer* observer)
    : audio_(audio), video_(video), _pObserver(observer) {
  // Audio takes precedence when both tracks exist, which changes nothing in practice since
  // Initialize stamps both with the same time.
  const track_info_t* first = audio != nullptr ? audio : video;
  _moov.mvhd.creation_time = first != nullptr ? (first->creation_time & 0xFFFFFFFFu) : 0;
  _moov.mvhd.next_track_id = 1;
}

Mp4Document::~Mp4Document() { DataSource::Release(_pRaw); }

// Builds all leading bytes in memory and sends them in one write. The order is fixed: the media
// data header must come last, because the samples follow it directly.
int32_t Mp4Document::Init() {
  _pRaw = DataSource::CreateMemory(0);
  if (_pRaw == nullptr) {
    return KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_ALLOC_FAILED);
  }
  uint64_t written = 0;
  int32_t r = _ftyp.Write(_pRaw, &written);
  if (r != 0) {
    DOC_FAIL << " FAILED! _ftyp.Write() failed err=" << r;
    return r;
  }
  if (!faststart_moov.empty()) {
    r = PutBytes(_pRaw, faststart_moov.data(), faststart_moov.size(), &written);
    if (r != 0) {
      DOC_FAIL << " FAILED! AppendBufferBlocking(faststart MOOV) err=" << r;
      return r;
    }
  }
  r = mdat_t::WriteHeader(_pRaw, _mdatSize, &written);
  if (r != 0) {
    DOC_FAIL << " FAILED! _mdat.WriteHeader() failed err=" << r;
    return r;
  }
  // The header ends with its 64-bit size. If the boxes before it take N bytes, the first sample
  // goes to N + 16 and the size field is at N + 8, where Flush may patch it.
  write_offset_ = written;
  size_field_offset_ = written - 8;

  // Done before the observer is called, so tracks that cannot be described leave the output
  // untouched.
  r = _moov.Init(audio_, video_);
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.Init() failed err=" << r;
    return r;
  }

  int32_t error = 0;
  const uint8_t* bytes = _pRaw->PeekBuffer(nullptr, 0, written, error);
  if (bytes == nullptr) {
    r = error != 0 ? error : KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
    DOC_FAIL << " FAILED! _pRaw->PeekBuffer() failed err=" << r;
    return r;
  }
  if (!_pObserver->SeekIntoMP4Data(0, 0)) {
    DOC_FAIL << " FAILED! _pObserver->SeekIntoMP4Data() failed";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  if (!_pObserver->WriteMP4Data(bytes, written)) {
    DOC_FAIL << " FAILED! _pObserver->WriteMP4Data() while writing FTYPE and MDAT header";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  _pRaw->Clear();
  return 0;
}

// The argument what must be the caller's method name: its sixth character, V or not, picks the
// word in the log text.
int32_t Mp4Document::WriteSample(const uint8_t* data, uint64_t size, const char* what) {
  if (!_pObserver->WriteMP4Data(data, size)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# Mp4Document::" << what
                              << " FAILED! _pObserver->WriteMP4Data() failed while writing "
                              << (what[5] == 'V' ? "video" : "audio") << " frame";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  return 0;
}

int32_t Mp4Document::WriteVideoData(const uint8_t* data, uint64_t size, const dts_cts_t& timestamps, bool key,
                                    codec_type_t codec) {
  // The sample buffer is kept from frame to frame.
  sample_.clear();
  std::pair<const uint8_t*, uint64_t> kept{nullptr, 0};
  const char* empty_text = nullptr;
  switch (codec) {
    case kwel::media::CODEC_VIDEO_H264:
      // The type is in the low 5 bits of the first byte. 0x65 gives 5, an IDR slice, and is kept;
      // 0x67 gives 7, a sequence parameter set, and is dropped.
      kept = FilterNalUnits(data, size, [](uint8_t h) { const int t = h & 0x1F; return t == 1 || t == 5; }, sample_);
      empty_text = " No frame NALU in the H264 video frame dtsCts=";
      break;
    case kwel::media::CODEC_VIDEO_H265:
      // Here the type is in the 6 bits above the lowest one. 0x26 gives 19, an IDR slice, and is
      // kept; 0x40 gives 32, a video parameter set, and is dropped.
      kept = FilterNalUnits(data, size, [](uint8_t h) { const int t = (h >> 1) & 0x3F; return t <= 9 || (t >= 16 && t <= 21); },
                            sample_);
      empty_text = " No frame NALU in the H265 video frame dtsCts=";
      break;
    case kwel::media::CODEC_VIDEO_AV1:
      if (!qv::media::av1::StripAV1(data, size, sample_)) {
        // A frame that fails to parse may leave partial output; clearing it sends the frame down
        // the skip path below instead of failing the export.
        sample_.clear();
      }
      kept = {sample_.data(), sample_.size()};
      empty_text = " No frame OBU-s in the AV1 video frame dtsCts=";
      break;
    default:
      DOC_FAIL << " FAILED! Unsupported video codec type " << codec;
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  const uint8_t* sample = kept.first;
  const uint64_t sample_size = kept.second;
  // A skipped frame counts as success and gets no table entry, so sample numbers and offsets still
  // match the bytes written.
  if (sample_size == 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# Mp4Document::" << __func__ << empty_text << timestamps.GetDts(1000)
                             << " size=" << size << ". Skipping the frame.";
    return 0;
  }
  // The bytes go out before the tables learn of them, so a failed write leaves no entry for a
  // sample that is not there.
  int32_t r = WriteSample(sample, sample_size, "WriteVideoData");
  if (r != 0) return r;
  r = _moov.SaveVideoFrame(timestamps, key, static_cast<uint32_t>(sample_size), write_offset_);
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.SaveVideoFrame() failed err=" << r;
    return r;
  }
  write_offset_ += sample_size;
  return 0;
}

int32_t Mp4Document::WriteAudioData(const uint8_t* data, uint64_t size, const dts_cts_t& timestamps,
                                    codec_type_t codec) {
  if (codec != kwel::media::CODEC_AUDIO_AAC) {
    DOC_FAIL << " FAILED! Unsupported audio codec type " << codec;
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  int32_t r = 0;
  // The size is passed by address, and the value left in it serves for the write, the table entry
  // and the offset alike.
  const uint8_t* raw = StripAdtsHeader(data, &size, &r);
  if (raw == nullptr) {
    DOC_FAIL << " FAILED! StripAdts() failed err=" << r;
    return r;
  }
  r = WriteSample(raw, size, "WriteAudioData");
  if (r != 0) return r;
  r = _moov.SaveAudioFrame(timestamps, static_cast<uint32_t>(size), write_offset_);
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.SaveAudioFrame() failed err=" << r;
    return r;
  }
  write_offset_ += size;
  return 0;
}

int32_t Mp4Document::Flush() {
  // A chunk enters the tables only when closed, so without this the last run of samples would be
  // absent from the movie box.
  int32_t r = _moov.PushChunk();
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.PushChunk() failed err=" << r;
    return r;
  }
  // The box starts 8 bytes before its size field, and its size counts the header. With 1000 bytes
  // of samples the result is 1016.
  const uint64_t actual = write_offset_ - size_field_offset_ + 8;
  // Zero means the size was not known when the header went out. It is now written big-endian into
  // the placeholder, and the last seek returns to the end of the samples so that the movie box
  // lands there.
  if (_mdatSize == 0) {
    const uint8_t be[8] = {uint8_t(actual >> 56), uint8_t(actual >> 48), uint8_t(actual >> 40), uint8_t(actual >> 32),
                           uint8_t(actual >> 24), uint8_t(actual >> 16), uint8_t(actual >> 8),  uint8_t(actual)};
    if (!_pObserver->SeekIntoMP4Data(size_field_offset_, 0) || !_pObserver->WriteMP4Data(be, 8) ||
        !_pObserver->SeekIntoMP4Data(write_offset_, 0)) {
      DOC_FAIL << " FAILED! _pObserver->WriteMP4Data() failed while writing MDAT size";
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
    }
    _mdatSize = actual;
  } else if (_mdatSize != actual) {
    DOC_FAIL << " FAILED! _mdatSize " << _mdatSize << " is not equal to MDAT actual size " << actual;
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  if (moov_at_start) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-#  Mp4Document::Flush SUCCESS! (faststart, MOOV already at start)";
    return 0;
  }
  _pRaw->Clear();
  uint64_t written = 0;
  r = _moov.Write(_pRaw, &written);
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.Write() failed err=" << r;
    return r;
  }
  int32_t error = 0;
  const uint8_t* bytes = _pRaw->PeekBuffer(nullptr, 0, written, error);
  if (bytes == nullptr) {
    // A null buffer without an error code still has to yield a nonzero result, or the caller would
    // take the file as complete.
    r = error != 0 ? error : KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
    DOC_FAIL << " FAILED! _pRaw->PeekBuffer() failed err=" << r;
    return r;
  }
  if (!_pObserver->WriteMP4Data(bytes, written)) {
    DOC_FAIL << " FAILED! _pObserver->WriteMP4Data() failed while writing MOOV";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_DATA_SOURCE_IO);
  }
  _pRaw->Clear();
  return 0;
}

// Call it after Flush, since the last chunk is not closed here. An empty vector means failure.
std::vector<uint8_t> Mp4Document::GetFaststartMoov() {
  std::vector<uint8_t> out;
  _pRaw->Clear();
  uint64_t size = 0;
  int32_t r = _moov.Write(_pRaw, &size);
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.Write() (size pass) err=" << r;
    _pRaw->Clear();
    return out;
  }
  _pRaw->Clear();
  // Putting the movie box ahead of the media data moves each sample by that box's own size, which
  // the first pass measured. With a box of 1000 bytes, a chunk recorded at 48 is written as 1048.
  // The chunk offsets are 64-bit fields, so larger values do not change the size.
  _moov.SetChunkShift(size);
  uint64_t written = 0;
  r = _moov.Write(_pRaw, &written);
  // Reset before the result is checked, so that a later write of the tables uses the recorded
  // offsets even after a failure here.
  _moov.SetChunkShift(0);
  if (r != 0) {
    DOC_FAIL << " FAILED! _moov.Write() (adjusted pass) err=" << r;
    _pRaw->Clear();
    return out;
  }
  int32_t error = 0;
  const uint8_t* bytes = _pRaw->PeekBuffer(nullptr, 0, written, error);
  if (bytes == nullptr) {
    DOC_FAIL << " FAILED! PeekBuffer() err=" << error;
  } else {
    out.assign(bytes, bytes + written);
  }
  _pRaw->Clear();
  return out;
}

// The observer is kept by pointer and called up to the last Flush, so it has to outlive that use.
int32_t WriterMp4KwelImpl::Initialize(const track_info_t* audio, const track_info_t* video, Observer* observer) {
  if ((audio == nullptr && video == nullptr) || observer == nullptr) {
    IMPL_FAIL << " FAILED! MEDIAFORMATS_ERR_INVALID_TRACK_INFO";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  const uint64_t creation = static_cast<uint64_t>(GetTimeMillis() / 1000) + kMp4EpochOffset;
  if (audio != nullptr) {
    audio_ = *audio;
    // A nonzero creation time also marks the track as present: InitDocument passes on only tracks
    // that have one.
    audio_.creation_time = creation;
  }
  if (video != nullptr) {
    video_ = *video;
    video_.creation_time = creation;
  }
  observer_ = observer;
  KWEL_LOG(LOG_LEVEL_INFO) << "<-#  WriterMp4KwelImpl::" << __func__ << " ret=0";
  return 0;
}

// Runs at the start of each frame write and does its work once. The document gets pointers to
// audio_ and video_, so it relies on this object staying in place.
int32_t WriterMp4KwelImpl::InitDocument() {
  if (_pDocument) {
    return 0;
  }
  auto document = std::make_shared<Mp4Document>(audio_.creation_time != 0 ? &audio_ : nullptr,
                                                video_.creation_time != 0 ? &video_ : nullptr, observer_);
  // Both values are read only here, so they have to be set before the first frame.
  document->_mdatSize = _mdatSize;
  if (!faststart_moov_.empty()) {
    document->faststart_moov = std::move(faststart_moov_);
    document->moov_at_start = true;
  }
  const int32_t r = document->Init();
  if (r != 0) {
    IMPL_FAIL << " FAILED! _pDocument->Init() failed err=" << r;
    // Keep the faststart bytes for the next attempt.
    faststart_moov_ = std::move(document->faststart_moov);
    return r;
  }
  // Stored only after Init succeeded, so a failed attempt is repeated from file position 0 by the
  // next frame.
  _pDocument = std::move(document);
  return 0;
}

int64_t WriterMp4KwelImpl::WriteVideoData(const uint8_t* data, uint64_t size, const dts_cts_t* timestamps,
                                          bool keyFrame, codec_type_t codec) {
  int32_t r = InitDocument();
  if (r != 0) {
    IMPL_FAIL << " FAILED! InitDocument() failed err=" << r;
    return r;
  }
  if (data == nullptr || timestamps == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  r = _pDocument->WriteVideoData(data, size, *timestamps, keyFrame, codec);
  // Success reports the input size, not the bytes stored, so a frame that was trimmed or skipped
  // still looks fully consumed.
  return r != 0 ? r : static_cast<int64_t>(size);
}

int64_t WriterMp4KwelImpl::WriteAudioData(const uint8_t* data, uint64_t size, const dts_cts_t* timestamps,
                                          codec_type_t codec) {
  int32_t r = InitDocument();
  if (r != 0) {
    IMPL_FAIL << " FAILED! InitDocument() failed err=" << r;
    return r;
  }
  if (data == nullptr || timestamps == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
  }
  r = _pDocument->WriteAudioData(data, size, *timestamps, codec);
  return r != 0 ? r : static_cast<int64_t>(size);
}

int32_t WriterMp4KwelImpl::Flush() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#->  WriterMp4KwelImpl::" << __func__;
  // Without a document no frame has started the file, so there is nothing to finish and the result
  // is 0.
  const int32_t r = _pDocument ? _pDocument->Flush() : 0;
  KWEL_LOG(LOG_LEVEL_INFO) << "<-#  WriterMp4KwelImpl::" << __func__ << " _mdatSize=" << (_pDocument ? _pDocument->_mdatSize : 0)
                           << " ret=" << r;
  return r;
}

// The value includes the 16-byte header. Unless it was given in advance, it stays 0 until Flush
// has computed it.
uint64_t WriterMp4KwelImpl::MdatSize() {
  if (!_pDocument) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    WriterMp4KwelImpl::" << __func__ << " FAILED! _pDocument == NULL";
    return 0;
  }
  return _pDocument->_mdatSize;
}

std::vector<uint8_t> WriterMp4KwelImpl::GetFaststartMoov() {
  if (!_pDocument) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    WriterMp4KwelImpl::" << __func__ << " FAILED! _pDocument == NULL";
    return {};
  }
  return _pDocument->GetFaststartMoov();
}

}  // namespace internal
}  // namespace kwel::mediaformats
