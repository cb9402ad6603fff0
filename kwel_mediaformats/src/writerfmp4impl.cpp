/*
 * Turns encoded audio and video samples into fragmented MP4 and hands the bytes to an observer.
 * Create runs Initialize, which fills the track contexts and prebuilds their traf boxes. Samples
 * then pass through WriteData, which opens the segment on the first one, asks ShouldCloseFragment,
 * stores or forwards the payload and adds a trun entry. CloseFragment patches the prebuilt boxes,
 * sends them and empties the tracks. In stream mode payloads wait for that close; in chunked mode
 * they leave at once, ahead of the moof that describes them. The calls share this state without a
 * lock, so they must not overlap.
 */
#include "writerfmp4impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/timemanager.h"
#include "fmp4boxes.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_media/av1obu.h"
#include "kwel_mediaformats/adts.h"
#include "kwel_mediaformats/appendbuffer.h"

namespace kwel::mediaformats {

using kwel::media::stream_timestamp_t;

std::unique_ptr<WriterFMP4> WriterFMP4::Create(const std::string& name, const track_info_t* audio,
                                               const track_info_t* video, bool chunked,
                                               const stream_timestamp_t* fragmentDuration, bool keyFrameMode,
                                               bool clockSync, Observer* observer, int32_t* error) {
  int32_t ignored = 0;
  // Binds to a local when the caller passed no error pointer, so the code below can store its
  // result without a check. Success stores 0.
  int32_t& result = error != nullptr ? *error : ignored;
  // A zero clock rate could not be rescaled. A value of 0 is accepted: outside key frame mode, the
  // fragment then closes at the next driving sample once each present track has one.
  if (fragmentDuration == nullptr || fragmentDuration->clockRate == 0 || fragmentDuration->value < 0) {
    result = KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_INVALID_FRAGMENT_DURATION);
    return nullptr;
  }
  auto writer = std::make_unique<internal::WriterFMP4Impl>(name);
  result = writer->Initialize(audio, video, chunked, *fragmentDuration, keyFrameMode, clockSync, observer);
  if (result != 0) {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_ERROR)
        << "WriterFMP4::Create() FAILED! " << name << " Initialize() error=" << result;
    return nullptr;
  }
  return writer;
}

std::string WriterFMP4::ChunkKindName(uint8_t kind) {
  switch (kind) {
    case kChunkBegin:
      return "BEGIN";
    case kChunkMoov:
      return "MOOV";
    case kChunkMoof:
      return "MOOF";
    case kChunkVideoBuffer:
      return "VIDEO_BUFFER";
    case kChunkAudioBuffer:
      return "AUDIO_BUFFER";
    case kChunkMdatHeader:
      return "HEADER_MDAT";
    case kChunkEnd:
      return "END";
    default: {
      // The longest text, such as "0xff", needs 5 bytes with its terminator. Kinds without a case
      // above, kChunkCodecs for one, come out in this form.
      char text[8];
      std::snprintf(text, sizeof(text), "0x%02x", kind);
      return text;
    }
  }
}

namespace internal {

using kwel::abstraction::DataSource;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::errors::MEDIAFORMATS_ERR_CODEC_MISMATCH;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_TRACK_INFO;
using kwel::errors::MEDIAFORMATS_ERR_INVALID_WRITER_STATE;
using kwel::errors::MEDIAFORMATS_ERR_NULL_OBSERVER;
using kwel::media::CODEC_UNKNOWN;
using kwel::media::codec_type_t;
using kwel::media::dts_cts_t;
using kwel::media::RescaleTimestamp;

namespace {

// "AUNK": an audio frame whose codec the producer did not name.
constexpr codec_type_t kCodecAudioUnknown = 0x41554E4B00000000ULL;

// The length of an AAC frame, used as the default duration of an audio sample. It is counted in
// timescale units, so it fits a timescale equal to the sample rate: 1024 at 48000 is about 21 ms.
constexpr uint32_t kAudioSamplesPerFrame = 1024;

#define INIT_FAIL KWEL_LOG(LOG_LEVEL_ERROR) << "WriterFMP4:: " << "Initialize" << " "

// An unknown codec on either side counts as a match, so a producer that does not name its codec is
// still accepted. Two different named codecs are refused.
bool CodecsMatch(codec_type_t frame, codec_type_t track, codec_type_t unknownOfKind) {
  return frame == track || frame == CODEC_UNKNOWN || track == CODEC_UNKNOWN || frame == unknownOfKind ||
         track == unknownOfKind;
}

MemoryBuffer NewBuffer() { return MemoryBuffer(DataSource::CreateMemory(0)); }

// A track's start offset in its own timescale; invalid stays invalid.
stream_timestamp_t InTimescale(const stream_timestamp_t& ts, uint32_t timescale) {
  if (!ts.IsValid()) return stream_timestamp_t{};
  return stream_timestamp_t{ts.Rescale(timescale), timescale};
}

}  // namespace

// These buffers live as long as the track. traf is built once and patched, while trunEntries and
// samples are cleared after each fragment rather than replaced.
TrackContext::TrackContext()
    : codecBytes(NewBuffer()), traf(NewBuffer()), trunEntries(NewBuffer()), samples(NewBuffer()) {}

bool TrackContext::UpdateLastTrunEntry(const dts_cts_t& t) {
  if (_id == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TrackContext::" << "UpdateLastTrunEntry" << " _id=" << _id
                              << " _isAudio=" << _isAudio << " FAILED! Track not initialized";
    return false;
  }
  if (!sampleDurations) {
    return true;
  }
  // A negative time on either side makes the distance unknown, and time running backwards gives a
  // negative one; both are written as 0. Normally, at timescale 90000, a step from 3000 to 6000
  // writes 3000.
  const int64_t d = t.GetDts(timescale);
  const int64_t delta = (d < 0 || lastSampleDecodeTime < 0) ? -1 : d - lastSampleDecodeTime;
  lastSampleDecodeTime = d;
  // The first sample of a fragment has no earlier entry to complete. Its time had to be stored
  // above even so, because the second sample measures its distance from it.
  if (sampleCount == 0) {
    return true;
  }
  // The duration is the first field of an entry, so the entry's own offset is the place to patch:
  // with 3 entries of 16 bytes, the last one starts at byte 32.
  const int64_t at = static_cast<int64_t>(sampleCount - 1) * trunEntrySize;
  const int32_t r = PatchUInt32(trunEntries.get(), at, delta < 0 ? 0 : static_cast<uint32_t>(delta));
  if (r != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << r;
    return false;
  }
  return true;
}

// Keeps its own copy of the frame, since the caller's bytes need not outlive the call. data points
// into the buffer's storage, and moving the struct moves just the owning pointer, so data stays
// valid in the queue. An empty frame leaves data null and succeeds.
int32_t BufferedAudio::Init(const uint8_t* bytes, uint64_t length, const dts_cts_t& ts) {
  buffer = NewBuffer();
  if (!buffer) {
    return KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_ALLOC_FAILED);
  }
  const int32_t r = AppendBufferBlocking(buffer.get(), bytes, length);
  if (r != 0) {
    return r;
  }
  timestamps = ts;
  size = static_cast<uint64_t>(buffer->GetSize());
  if (size > 0) {
    int32_t error = 0;
    data = buffer->PeekBuffer(nullptr, 0, size, error);
    if (data == nullptr) {
      return error != 0 ? error : KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
    }
  }
  return 0;
}

WriterFMP4Impl::WriterFMP4Impl(const std::string& name)
    : _name(name), _initSegment(NewBuffer()), _moofHeader(NewBuffer()) {
  // The tracker needs a nonzero clock rate from the start, because WriteData compares presentation
  // times in the tracker's own rate.
  _latestPresentation.dts = stream_timestamp_t{0, 1000};
  _trace = std::getenv("ADDON_WRITER_FMP4_TRACE") != nullptr;
}

// The open fragment is not emitted: its samples are dropped unless the caller
// called CloseFragment first.
WriterFMP4Impl::~WriterFMP4Impl() = default;

// Expects a freshly constructed writer, because codec bytes and codec strings are appended, not
// replaced. Video goes first so that its string leads the list and its key frame setting is known.
int32_t WriterFMP4Impl::Initialize(const track_info_t* audio, const track_info_t* video, bool chunked,
                                   const stream_timestamp_t& fragmentDuration, bool keyFrameMode, bool clockSync,
                                   Observer* observer) {
  if (observer == nullptr) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_NULL_OBSERVER);
  }
  _observer = observer;
  _chunked = chunked;
  _fragmentDuration = fragmentDuration;
  _clockSync = clockSync;
  // Stays off without video. In key frame mode audio closes a fragment just when its time goes
  // back, so an audio-only stream would otherwise grow one endless fragment.
  _keyFrameMode = false;
  _creationTime = static_cast<uint32_t>(GetTimeMillis() / 1000);
  _initSegment->Clear();
  if (audio == nullptr && video == nullptr) {
    INIT_FAIL << "FAILED! No audio, no video";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  if (video != nullptr) {
    const int32_t r = InitializeVideo(*video);
    if (r != 0) return r;
    _keyFrameMode = keyFrameMode || _video.fragmentOnKeyFrames;
  }
  if (audio != nullptr) {
    const int32_t r = InitializeAudio(*audio, video != nullptr);
    if (r != 0) return r;
  }
  // Later closes patch these buffers at positions recorded in the track, so both must exist before
  // the first sample. The builder skips an absent track, which lets both be passed
  // unconditionally.
  if (!BuildAtomTRAF(_audio.traf.get(), _audio) || !BuildAtomTRAF(_video.traf.get(), _video)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_WRITER_STATE);
  }
  return 0;
}

int32_t WriterFMP4Impl::InitializeVideo(const track_info_t& video) {
  if (video.codec == CODEC_UNKNOWN) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# WriterFMP4:: " << "Initialize" << " FAILED! Video codec type is unknown";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  TrackContext& t = _video;
  t._id = 1;
  t._codecType = video.codec;
  t.sampleDurations = video.sample_durations != 0;
  t.fragmentOnKeyFrames = video.fragment_on_key_frames != 0;
  // Must agree with what AddTrunEntry appends: size, flags and composition offset are 4 bytes
  // each, 12 together, and a duration makes it 16. A mismatch would misplace the duration patch
  // and falsify the box sizes.
  t.trunEntrySize = t.sampleDurations ? 16 : 12;
  t.timescale = video.timescale;
  t.defaultSampleDuration = video.sample_duration;
  if (video.codec_bytes == nullptr) {
    INIT_FAIL << "FAILED! pVideo->_pCodecBytes is null";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  if (!t.codecBytes) {
    INIT_FAIL << "FAILED! _video._pCodecBytes is null";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  const int32_t r = AppendBufferBlocking(t.codecBytes.get(), video.codec_bytes, video.codec_bytes_size);
  if (r != 0) {
    INIT_FAIL << "FAILED! AppendBufferBlocking() err=" << r;
    return r;
  }
  t.width = video.width;
  t.height = video.height;
  // This duration fills entries until the real distance is known, and it also yields the
  // fragment's end time, so zero is refused.
  if (t.defaultSampleDuration == 0) {
    INIT_FAIL << "FAILED! _defaultSampleDuration <= 0";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_TRACK_INFO);
  }
  // With the track's own key frame setting, 0 makes every key frame a possible boundary. Otherwise
  // 2 seconds at timescale 90000 become 180000.
  t.fragmentDuration = t.fragmentOnKeyFrames ? 0 : _fragmentDuration.Rescale(t.timescale);
  t.startOffset = InTimescale(video.start, t.timescale);
  t.keyFrameTimesFlag = video.key_frame_times;
  _codecs = video.codec_string;
  return 0;
}

int32_t WriterFMP4Impl::InitializeAudio(const track_info_t& audio, bool haveVideo) {
  TrackContext& t = _audio;
  t._id = haveVideo ? 2 : 1;
  t._isAudio = true;
  t._codecType = audio.codec;
  t.sampleDurations = audio.sample_durations != 0;
  // Audio entries carry no flags and no composition offset: 4 bytes of size, plus 4 of duration
  // when the track has sample durations.
  t.trunEntrySize = t.sampleDurations ? 8 : 4;
  t.timescale = audio.timescale;
  t.defaultSampleDuration = kAudioSamplesPerFrame;
  const int32_t r = AppendBufferBlocking(t.codecBytes.get(), audio.codec_bytes, audio.codec_bytes_size);
  if (r != 0) {
    INIT_FAIL << "FAILED! AppendBufferBlocking() err=" << r;
    return r;
  }
  t.fragmentDuration = _fragmentDuration.Rescale(t.timescale);
  t.startOffset = InTimescale(audio.start, t.timescale);
  // Yields a comma-separated list with video first, or the audio string alone when there is no
  // video.
  if (!_codecs.empty()) _codecs += ",";
  _codecs += audio.codec_string;
  return 0;
}

int64_t WriterFMP4Impl::WriteVideoData(const uint8_t* data, uint64_t size, const dts_cts_t* timestamps,
                                       bool keyFrame) {
  // Frames passed without a codec are taken as H.264, so a track of another named codec needs the
  // overload below or it gets a mismatch error.
  return WriteVideoData(data, size, timestamps, keyFrame, kwel::media::CODEC_VIDEO_H264);
}

int64_t WriterFMP4Impl::WriteVideoData(const uint8_t* data, uint64_t size, const dts_cts_t* timestamps,
                                       bool keyFrame, codec_type_t codec) {
  if (_video._id == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriterFMP4:: " << "WriteVideoData"
                              << " FAILED! Received video frame while no video track _video._id == 0";
    return 0;
  }
  if (!CodecsMatch(codec, _video._codecType, kwel::media::CODEC_VIDEO_UNKNOWN)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriterFMP4:: " << "WriteVideoData" << " FAILED! Received video frame of type "
                              << kwel::media::CodecTypeToString(codec) << " but video track is of type "
                              << kwel::media::CodecTypeToString(_video._codecType);
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_CODEC_MISMATCH);
  }
  if (codec == kwel::media::CODEC_VIDEO_AV1) {
    // Temporal delimiters do not belong in an MP4 sample.
    if (!qv::media::av1::StripAV1(data, size, _strippedAv1) || _strippedAv1.empty()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "WriterFMP4::" << "WriteVideoData" << " FAILED! StripAV1() failed";
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
    }
    // The stripped copy is held in a member, so these pointers stay valid through WriteData and
    // the storage is reused for the next frame.
    data = _strippedAv1.data();
    size = _strippedAv1.size();
  }
  // A segment has to start on a key frame to be decodable, so earlier video frames are dropped.
  // The caller still gets 0, as for a written frame.
  if (_keyFrameMode && !_segmentStarted && !keyFrame) {
    return 0;
  }
  if (!WriteData(_video, data, size, *timestamps, keyFrame)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_WRITER_STATE);
  }
  return 0;
}

int64_t WriterFMP4Impl::WriteAudioData(const uint8_t* data, uint64_t size, const dts_cts_t* timestamps) {
  return WriteAudioData(data, size, timestamps, kwel::media::CODEC_AUDIO_AAC);
}

int64_t WriterFMP4Impl::WriteAudioData(const uint8_t* data, uint64_t size, const dts_cts_t* timestamps,
                                       codec_type_t codec) {
  if (_audio._id == 0) {
    return 0;
  }
  if (!CodecsMatch(codec, _audio._codecType, kCodecAudioUnknown)) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "WriterFMP4:: " << "WriteAudioData" << " FAILED! Received audio frame of type "
                              << codec << " but audio track is of type " << _audio._codecType;
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_CODEC_MISMATCH);
  }
  int32_t r = 0;
  // The size goes in by address so that it can be adjusted together with the returned pointer. On
  // null the frame is not written and r becomes the return value.
  const uint8_t* raw = StripAdtsHeader(data, &size, &r);
  if (raw == nullptr) {
    return r;
  }
  // With video, audio waits until a video sample has started the segment.
  if (_video._id != 0 && !_segmentStarted) {
    BufferedAudio buffered;
    r = buffered.Init(raw, size, *timestamps);
    if (r != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "BufferedAudio::Init() failed";
      return r;
    }
    _bufferedAudio.push_back(std::move(buffered));
    return 0;
  }
  // Held frames go out before the current one to keep audio in decode order. The flush is driven
  // by the first audio frame after the segment has started, not by the video sample that started
  // it.
  while (!_bufferedAudio.empty()) {
    // Taking ownership before the pop keeps the bytes behind buffered.data alive until WriteData
    // has returned.
    const BufferedAudio buffered = std::move(_bufferedAudio.front());
    _bufferedAudio.pop_front();
    if (!WriteData(_audio, buffered.data, buffered.size, buffered.timestamps, true)) {
      return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_WRITER_STATE);
    }
  }
  if (!WriteData(_audio, raw, size, *timestamps, true)) {
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_WRITER_STATE);
  }
  return 0;
}

int64_t WriterFMP4Impl::WriteClockSync(const kwel::media::clock_sync_t* clockSync) {
  if (clockSync == nullptr) {
    return 0;
  }
  _latestClockSync = *clockSync;
  // The first sync takes effect at once. Later ones just wait in _latestClockSync until time goes
  // back, so a continuous run of timestamps keeps one mapping and its decode times do not jump.
  if (!_currentClockSync.IsValid()) {
    _currentClockSync = *clockSync;
  }
  return 0;
}

bool WriterFMP4Impl::CloseFragment(stream_timestamp_t* audioEnd, stream_timestamp_t* videoEnd) {
  // Ends the fragment at the latest presentation seen in it and opens no new one; the next sample
  // does that in WriteData.
  return CloseFragment(_latestPresentation, audioEnd, videoEnd);
}

// One sample of one track: rebase and rescale its timestamps, decide whether
// it closes the open fragment, then add its payload and trun entry.
bool WriterFMP4Impl::WriteData(TrackContext& track, const uint8_t* data, uint64_t size, const dts_cts_t& ts,
                               bool keyFrame) {
  if (track._id == 0) {
    return true;
  }
  dts_cts_t t;
  t.dts = stream_timestamp_t{ts.GetDts(track.timescale), track.timescale};
  t.cts = ts.GetCts(track.timescale);
  // Moves the track so that its first sample lands on the start offset. With an offset of 500 and
  // a first decode time of 9000, a sample at 12000 becomes 12000 - 9000 + 500 = 3500. The
  // composition offset is left alone.
  if (track.startOffset.IsValid()) {
    if (!track.firstDecodeTime.IsValid()) {
      track.firstDecodeTime = t.dts;
    }
    t.dts.value = t.dts.value - track.firstDecodeTime.value + track.startOffset.value;
  }
  // Keeps the sample with the highest presentation time, which with B-frames need not be the one
  // written last. It is called again after each OpenFragment because that resets the tracker.
  const auto trackLatest = [this, &t] {
    const uint32_t rate = _latestPresentation.dts.clockRate;
    if (t.GetPts(rate) > _latestPresentation.GetPts(rate)) {
      _latestPresentation = t;
    }
  };
  trackLatest();

  if (!_segmentStarted) {
    if (!OpenSegment()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to open segment";
      return false;
    }
    _segmentStarted = true;
    // Opening the first fragment reset the tracker; this sample is in it.
    trackLatest();
  } else if (!_fragmentOpen) {
    // A CloseFragment between samples ended the last fragment: this sample
    // opens the next one instead of landing in no fragment at all.
    if (!OpenFragment()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to create a new fragment";
      return false;
    }
    trackLatest();
  }

  // Has to be asked before lastDecodeTime is updated below, since it detects time going back by
  // comparing with the previous sample.
  const bool close = ShouldCloseFragment(track, t, ts, keyFrame);

  const int64_t m = ts.GetDts(track.timescale);
  const bool wentBack = track.lastDecodeTime > m;
  // Both tracks forget their last time, because the other one will usually jump back as well and
  // would otherwise force a second close. The current track gets its new time right after.
  if (wentBack) {
    _audio.lastDecodeTime = -1;
    _video.lastDecodeTime = -1;
  }
  track.lastDecodeTime = m;

  if (close) {
    if (!CloseFragment(t, nullptr, nullptr) || !OpenFragment()) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to create a new fragment";
      return false;
    }
    // The new fragment's tracker starts with the sample that opened it, so
    // that a closing CloseFragment ends at it.
    trackLatest();
    // Switched after the close, so the finished fragment was still stamped with the old mapping
    // and the new one starts with the latest.
    if (wentBack) {
      _currentClockSync = _latestClockSync;
    }
    // In key frame mode, audio or a non-key frame gets here just when time went back. That sample
    // closes the old fragment but is itself dropped.
    if (_keyFrameMode && _video._id != 0 && (track._isAudio || !keyFrame)) {
      return true;
    }
  }

  // Must follow the close above, which resets firstSample. A negative decode time marks it as
  // unset.
  if (track.firstSample.dts.value < 0) {
    track.firstSample = t;
  }

  if (!_chunked) {
    const int32_t r = AppendBufferBlocking(track.samples.get(), data, size);
    if (r != 0) {
      _lastError = r;
      KWEL_LOG(LOG_LEVEL_ERROR) << "AppendBufferBlocking() failed";
      return false;
    }
  } else {
    // The payload leaves now, so its length is counted here; the mdat size and the audio data
    // offset are computed from these counters at the close.
    if (!_observer->OnChunk(track._isAudio ? kChunkAudioBuffer : kChunkVideoBuffer, data, size)) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to write progressive buffer";
      return false;
    }
    (track._isAudio ? _audioChunkBytes : _videoChunkBytes) += size;
  }
  return AddTrunEntry(track, t, size, keyFrame, close);
}

// Asked before every sample is added; the sample that triggers the close
// becomes the first sample of the next fragment.
bool WriterFMP4Impl::ShouldCloseFragment(const TrackContext& track, const dts_cts_t& t, const dts_cts_t& ts,
                                         bool keyFrame) const {
  // A fragment never closes before every existing track has a sample in it.
  if (_audio._id != 0 && _audio.sampleCount == 0) return false;
  if (_video._id != 0 && _video.sampleCount == 0) return false;
  if (track.lastDecodeTime > ts.GetDts(track.timescale)) {
    return true;  // time went back
  }
  // The checks above ensure that this track already has a first sample in the fragment. Both times
  // are rebased, so the start offset cancels out.
  const int64_t elapsed = t.dts.value - track.firstSample.dts.value;
  if (_keyFrameMode) {
    if (track._isAudio || !keyFrame) return false;
    // The duration is a minimum here: with 2 seconds asked for and a key frame every 1.5, the
    // fragment closes at 3 seconds.
    return track.fragmentDuration == 0 || elapsed >= track.fragmentDuration;
  }
  // Video drives the fragments when there is video.
  if (track._isAudio && _video._id != 0) return false;
  // Without key frame mode the close may fall on any sample of the driving track: at 90000 and 2
  // seconds, a first sample at 0 makes the one at 180000 close the fragment.
  return elapsed >= track.fragmentDuration;
}

bool WriterFMP4Impl::AddTrunEntry(TrackContext& track, const dts_cts_t& t, uint64_t size, bool keyFrame,
                                  bool closed) {
  // A close already completed the previous entry with this sample's time.
  if (!closed && !track.UpdateLastTrunEntry(t)) {
    return false;
  }
  // A key frame at 1000, a plain frame at 1040 and a key frame at 1080 give {1000, 1080, 1000,
  // 1080}: start, latest, then both key frames.
  if (track.keyFrameTimesFlag != 0) {
    const int64_t v = t.GetPts(1000);
    if (track.keyFrameTimes.empty()) {
      track.keyFrameTimes = {v, v};
    } else {
      track.keyFrameTimes[1] = v;
    }
    if (keyFrame) track.keyFrameTimes.push_back(v);
  }
  DataSource* out = track.trunEntries.get();
  int32_t r = 0;
  if (track.sampleDurations) {
    // Overwritten with the distance to the next sample once it is known.
    r = AppendUInt32(out, track.defaultSampleDuration);
  }
  if (r == 0) r = AppendUInt32(out, static_cast<uint32_t>(size));
  if (r == 0 && !track._isAudio) {
    r = AppendUInt32(out, keyFrame ? kSampleFlagsKey : kSampleFlagsNonKey);
    const uint32_t cts = (t.dts.value < 0 || track.timescale == 0) ? 0 : t.GetCts(track.timescale);
    if (r == 0) r = AppendUInt32(out, cts);
  }
  if (r != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "AppendUInt32() failed err=" << r;
    return false;
  }
  // Counted after the whole entry is in, because UpdateLastTrunEntry finds the last entry from
  // this number.
  ++track.sampleCount;
  return true;
}

bool WriterFMP4Impl::OpenSegment() {
  // A failed opening is tried again with the next sample, so leftovers of the earlier attempt must
  // go or the boxes would appear twice.
  _initSegment->Clear();
  if (!BuildAtomFTYP(_initSegment.get()) || !BuildAtomMOOV(_initSegment.get())) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to build MOOV/FTYP";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(_initSegment->GetSize());
  int32_t error = 0;
  const uint8_t* bytes = _initSegment->PeekBuffer(nullptr, 0, size, error);
  if (bytes == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << error;
    return false;
  }
  if (!_chunked) {
    if (!_observer->OnProgressiveStart() || !_observer->OnProgressiveData(kProgressiveInitSegment, bytes, size) ||
        !_observer->OnInitSegmentDone(_mvhdDurationPosition, 0)) {
      return false;
    }
  } else {
    // The codec string goes ahead of the moov, so a receiver can set up its decoder before the
    // first MP4 bytes arrive.
    if (!_codecs.empty() &&
        !_observer->OnChunk(kChunkCodecs, reinterpret_cast<const uint8_t*>(_codecs.data()), _codecs.size())) {
      return false;
    }
    if (!_observer->OnChunk(kChunkMoov, bytes, size)) {
      return false;
    }
  }
  return OpenFragment();
}

bool WriterFMP4Impl::OpenFragment() {
  _latestPresentation = dts_cts_t{};
  _latestPresentation.dts = stream_timestamp_t{0, 1000};
  // Counts from 0 before use, so the first fragment is number 1. The number reaches the moof at
  // the close.
  ++_sequenceNumber;
  // The builder appends, so it runs just while the buffer is empty; later fragments reuse the same
  // box.
  if (_moofHeader->GetSize() == 0 && !BuildAtomMOOF(_moofHeader.get())) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Writing MOOF atom failed";
    return false;
  }
  _fragmentOpen = true;
  if (_chunked) {
    return _observer->OnChunk(kChunkBegin, nullptr, 0);
  }
  return true;
}

uint64_t WriterFMP4Impl::PayloadBytes(const TrackContext& track) const {
  if (track._id == 0) return 0;
  // Chunked payloads have already left and were not stored, so their running totals stand in for a
  // buffer size.
  if (_chunked) return track._isAudio ? _audioChunkBytes : _videoChunkBytes;
  return static_cast<uint64_t>(track.samples->GetSize());
}

// Patches the prebuilt boxes for the samples of the fragment, hands the
// fragment out and empties the tracks for the next one. On failure the
// tracks keep their entries and payloads.
bool WriterFMP4Impl::CloseFragment(const dts_cts_t& closing, stream_timestamp_t* audioEnd,
                                   stream_timestamp_t* videoEnd) {
  // Closing twice is allowed: the second call succeeds, sends nothing and leaves the end times
  // untouched.
  if (!_fragmentOpen) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# WriterFMP4Impl::" << "CloseFragment" << " No fragment opened first";
    return true;
  }
  int32_t r = PatchUInt32(_moofHeader.get(), _mfhdSequencePosition, _sequenceNumber);
  if (r != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << r;
    return false;
  }
  for (TrackContext* track : {&_video, &_audio}) {
    if (track->_id == 0) {
      track->trunSize = track->trafSize = 0;
      continue;
    }
    // The sizes are settled for both tracks before any track is patched, because each data offset
    // depends on the full moof size. The trun is the last box in the traf, so its position plus
    // its size is the traf size.
    track->trunSize = track->trunEntrySize * track->sampleCount + kTrunHeaderSize;
    track->trafSize = track->trunPosition + track->trunSize;
  }
  const uint32_t moofSize = static_cast<uint32_t>(_moofHeader->GetSize()) + _video.trafSize + _audio.trafSize;
  r = PatchUInt32(_moofHeader.get(), 0, moofSize);
  if (r != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << r;
    return false;
  }
  const uint64_t videoPayload = PayloadBytes(_video);
  // Written big-endian in 32 bits. With 1000 bytes of video, 200 of audio and the 8-byte header,
  // the size is 1208, stored as 00 00 04 B8.
  const uint32_t mdatSize = static_cast<uint32_t>(videoPayload + PayloadBytes(_audio) + kMdatHeaderSize);
  _mdatHeader[0] = static_cast<uint8_t>(mdatSize >> 24);
  _mdatHeader[1] = static_cast<uint8_t>(mdatSize >> 16);
  _mdatHeader[2] = static_cast<uint8_t>(mdatSize >> 8);
  _mdatHeader[3] = static_cast<uint8_t>(mdatSize);
  _mdatHeader[4] = 'm';
  _mdatHeader[5] = 'd';
  _mdatHeader[6] = 'a';
  _mdatHeader[7] = 't';

  if (!CloseFragmentTrack(_video, closing, moofSize, 0) ||
      !CloseFragmentTrack(_audio, closing, moofSize, videoPayload)) {
    return false;
  }
  _fragmentOpen = false;

  int64_t start = -1;
  int64_t end = -1;
  for (const TrackContext* track : {&_video, &_audio}) {
    if (track->_id == 0) continue;
    const int64_t first = track->firstSample.GetPts(1000);
    // The length is count times default duration, even with per-sample durations: 30 samples of
    // 3000 at 90000 make 1000 ms. The fragment spans from the earliest track start to the latest
    // track end.
    const int64_t length = RescaleTimestamp(static_cast<int64_t>(track->sampleCount) * track->defaultSampleDuration,
                                            track->timescale, 1000);
    start = start < 0 ? first : std::min(start, first);
    end = std::max(end, first + length);
  }

  bool ok = true;
  if (!_chunked) {
    // This order is the file layout and must match the patched sizes and offsets: moof header,
    // video traf, audio traf, mdat header, video payload, audio payload. The first failure stops
    // the rest.
    ok = _observer->OnFragmentStart(start) && Emit(kChunkMoof, _moofHeader.get()) && WriteTrackBuffers(_video) &&
         WriteTrackBuffers(_audio) && Emit(kChunkMdatHeader, _mdatHeader, sizeof(_mdatHeader)) &&
         Emit(kChunkVideoBuffer, _video._id != 0 ? _video.samples.get() : nullptr) &&
         Emit(kChunkAudioBuffer, _audio._id != 0 ? _audio.samples.get() : nullptr) && _observer->OnFragmentEnd(end);
  } else {
    // The payloads went out earlier as their own chunks, so a receiver has to place them behind
    // this mdat header, video before audio, for the data offsets to hold.
    ok = Emit(kChunkMoof, _moofHeader.get()) && WriteTrackBuffers(_video) && WriteTrackBuffers(_audio) &&
         _observer->OnChunk(kChunkMdatHeader, _mdatHeader, sizeof(_mdatHeader)) &&
         _observer->OnChunk(kChunkEnd, nullptr, 0);
    _audioChunkBytes = 0;
    _videoChunkBytes = 0;
  }
  if (!ok) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Unable to close tracks";
    return false;
  }

  // With sample durations, lastSampleDecodeTime is by now the closing time, stored by
  // CloseFragmentTrack. Without them, a first sample at 90000 and 30 samples of 3000 end at
  // 180000.
  const auto trackEnd = [](const TrackContext& track) {
    const int64_t value = track.sampleDurations
                              ? track.lastSampleDecodeTime + track.defaultSampleDuration
                              : track.firstSample.dts.value +
                                    static_cast<int64_t>(track.sampleCount) * track.defaultSampleDuration;
    return stream_timestamp_t{value, track.timescale};
  };
  if (audioEnd != nullptr && _audio._id != 0) *audioEnd = trackEnd(_audio);
  if (videoEnd != nullptr && _video._id != 0) *videoEnd = trackEnd(_video);

  for (TrackContext* track : {&_video, &_audio}) {
    track->firstSample = dts_cts_t{};
    track->sampleCount = 0;
    track->trunEntries->Clear();
    track->samples->Clear();
    track->keyFrameTimes.clear();
  }
  return true;
}

bool WriterFMP4Impl::CloseFragmentTrack(TrackContext& track, const dts_cts_t& closing, uint32_t moofSize,
                                        uint64_t videoPayloadBytes) {
  if (track._id == 0) {
    return true;
  }
  // Runs for both tracks, so the last sample of each is stretched to the same closing time. Audio
  // last seen at 1990 ms with a close at 2000 ms gets 10 ms.
  if (!track.UpdateLastTrunEntry(closing)) {
    return false;
  }
  // A present track without samples makes the close fail, and the fragment stays open.
  // ShouldCloseFragment avoids this, but an explicit CloseFragment can meet it when one track has
  // not delivered yet.
  if (track.sampleCount == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "Fragment is empty for " << (track._isAudio ? "audio" : "video") << " track";
    return false;
  }
  // The first sample's presentation time, not its decode time: with B-frames
  // every time comes out shifted by the first composition offset, which
  // stored fragments and live clients rely on.
  const dts_cts_t& first = track.firstSample;
  const int64_t presentation = first.dts.value + first.cts;
  int64_t decodeTime = presentation;
  // Wall clock mapping applies to original times; a start offset has already moved them off the
  // source clock, so such tracks keep their rebased time.
  if (_clockSync && _currentClockSync.IsValid() && !track.startOffset.IsValid()) {
    decodeTime = _currentClockSync.ToWallClock(presentation, first.dts.clockRate, first.dts.clockRate);
  }
  DataSource* traf = track.traf.get();
  int32_t r = PatchUInt64(traf, track.tfdtPosition, static_cast<uint64_t>(decodeTime));
  if (r == 0) r = PatchUInt32(traf, track.trunPosition, track.trunSize);
  // A trun starts with size, type and version with flags, 4 bytes each, so the sample count sits
  // at 12 and the data offset at 16.
  if (r == 0) r = PatchUInt32(traf, track.trunPosition + 12, track.sampleCount);
  if (r == 0) {
    // Counted from the start of moof; video payloads precede audio in mdat.
    r = PatchUInt32(traf, track.trunPosition + 16,
                    static_cast<uint32_t>(moofSize + kMdatHeaderSize + (track._isAudio ? videoPayloadBytes : 0)));
  }
  if (r == 0) r = PatchUInt32(traf, 0, track.trafSize);
  if (r != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << r;
    return false;
  }
  return true;
}

bool WriterFMP4Impl::WriteTrackBuffers(TrackContext& track) {
  if (track._id == 0) {
    return true;
  }
  // The traf buffer ends with the trun header, so the entries must follow it directly to complete
  // the box. Both count as moof bytes.
  if (!Emit(kChunkMoof, track.traf.get()) || !Emit(kChunkMoof, track.trunEntries.get())) {
    return false;
  }
  // Sent under a chunk kind of its own because it is not part of the MP4 data. Each time takes 8
  // bytes, highest first, so four values make 32 bytes.
  if (_chunked && track.keyFrameTimesFlag != 0 && !track.keyFrameTimes.empty()) {
    std::vector<uint8_t> bytes;
    bytes.reserve(track.keyFrameTimes.size() * 8);
    for (int64_t v : track.keyFrameTimes) {
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
    }
    return _observer->OnChunk(kChunkKeyFrameTimes, bytes.data(), bytes.size());
  }
  return true;
}

bool WriterFMP4Impl::Emit(uint8_t chunkKind, DataSource* buffer) {
  // An absent track's null buffer and an empty payload count as success, so the chains in
  // CloseFragment go on past them.
  if (buffer == nullptr || buffer->GetSize() == 0) {
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(buffer->GetSize());
  int32_t error = 0;
  const uint8_t* bytes = buffer->PeekBuffer(nullptr, 0, size, error);
  if (bytes == nullptr) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "PeekBuffer() failed err=" << error;
    return false;
  }
  return Emit(chunkKind, bytes, size);
}

bool WriterFMP4Impl::Emit(uint8_t chunkKind, const uint8_t* data, uint64_t size) {
  if (!_chunked) {
    // Stream mode drops the chunk kind: the observer gets the pieces of a fragment as one run of
    // bytes, in which the order of calls is all that places them.
    return _observer->OnProgressiveData(kProgressiveFragment, data, size);
  }
  return _observer->OnChunk(chunkKind, data, size);
}

}  // namespace internal
}  // namespace kwel::mediaformats
