/*
 * Runs a graph of one decoder feeding rescaler stages, which in turn feed encoders. Transcode asks
 * the stages through ShouldDecode whether they need the frame and then calls the decoder, whose
 * SignalDecodedFrame callback hands each picture to every stage until one fails. discard_ carries
 * the decision from Transcode to that callback. Init has to succeed before Transcode or GetStats,
 * since both use decoder_ without a check.
 */
#include "transcoderimpl.h"

#include <cstdlib>

#include "common/platform.h"
#include "kwel_abstraction/log.h"

namespace kwel::avcodec::internal {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::media::dts_cts_t;

#define IMPL_FAILED(method) KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderImpl::" << method
// Trace lines; the switch keeps the caller's streaming free of a dangling else.
#define IMPL_TRACE(prefix, method) \
  switch (0)                       \
  case 0:                          \
  default:                         \
    if (trace_ == 0) {             \
    } else                         \
      KWEL_LOG(LOG_LEVEL_INFO) << prefix "TranscoderImpl::" << method
// Anything streamed after these macros is evaluated only while trace_ is nonzero, so it must have
// no side effects.
#define IMPL_ENTER(method) IMPL_TRACE("#-> ", method)
#define IMPL_EXIT(method) IMPL_TRACE("<-# ", method)

namespace {

constexpr uint64_t kSlowDecodeMs = 1000;

int64_t RawDts(const dts_cts_t* ts) { return ts != nullptr ? ts->dts.value : -1; }

}  // namespace

TranscoderImpl::TranscoderImpl(const transcoder_settings_t& settings, TranscoderObserver* observer)
    : settings_(settings), observer_(observer) {
  // Present with any value, the empty one included; getEnvironmentVariable
  // cannot tell an empty value from none.
  trace_ = std::getenv(kTraceTranscoderVariable) != nullptr ? 1 : 0;
  IMPL_ENTER("TranscoderImpl");
  IMPL_EXIT("TranscoderImpl");
}

TranscoderImpl::~TranscoderImpl() {
  IMPL_ENTER("~TranscoderImpl");
  // Rescaler stages in order (each closes its encoders, then its rescaler),
  // then the decoder.
  for (auto& rescaler : _rescalers) rescaler.reset();
  // Only null pointers are left by now. The loop fixes the order of destruction, which the
  // standard does not specify for a vector's own clear.
  _rescalers.clear();
  decoder_.reset();
  IMPL_EXIT("~TranscoderImpl");
}

int TranscoderImpl::Init() {
  IMPL_ENTER("Init");
  // The graph's engine and session replace whatever the decoder settings held; AddStream does the
  // same for each stream.
  settings_.decoder.engine = settings_.engine;
  settings_.decoder.remoteSession = settings_.remoteSession;
  int err = 0;
  decoder_.reset();
  decoder_ = Decoder::Create(settings_.decoder, this, &err);
  if (!decoder_) {
    IMPL_FAILED("Init") << " Failed to create decoder: " << err;
    return err;
  }
  // Stops at the first stream that fails. Stages already built stay in _rescalers until the graph
  // is destroyed.
  for (auto& stream : settings_.streams) {
    const int result = AddStream(&stream);
    if (result != 0) {
      IMPL_FAILED("Init") << " Failed to add stream: " << result;
      return result;
    }
  }
  IMPL_EXIT("Init") << " OK";
  return 0;
}

// Attaches a stream to the first stage with matching scaling settings, or to a new one. Two
// streams that differ only in bitrate thus share one rescaler, and the picture is scaled once for
// both. The engine and session are written into the passed settings first, so the stage sees the
// graph's values.
int TranscoderImpl::AddStream(transcoded_stream_settings_t* stream) {
  IMPL_ENTER("AddStream") << " _rescalers.size(): " << _rescalers.size();
  stream->rescaler.engine = settings_.engine;
  stream->rescaler.remoteSession = settings_.remoteSession;
  stream->encoder.engine = settings_.engine;
  stream->encoder.remoteSession = settings_.remoteSession;

  TranscoderRescaler* stage = nullptr;
  for (auto& rescaler : _rescalers) {
    // Flips, fit and rotation do not count: such a stream takes the
    // existing rescaler's values.
    const rescaler_settings_t& have = rescaler->GetRescaler().GetSettings();
    const rescaler_settings_t& want = stream->rescaler;
    // Every field compared here must be equal. A new setting that changes the scaled picture has
    // to be added, or streams that differ in it will share a stage.
    if (have.targetResolution.w == want.targetResolution.w && have.targetResolution.h == want.targetResolution.h &&
        have.algorithm == want.algorithm && have.targetFormatName == want.targetFormatName &&
        have.crop.left == want.crop.left && have.crop.top == want.crop.top && have.crop.width == want.crop.width &&
        have.crop.height == want.crop.height) {
      stage = rescaler.get();
      break;
    }
  }
  if (stage == nullptr) {
    int err = 0;
    auto created = TranscoderRescaler::Create(*stream, &err);
    if (!created) {
      IMPL_FAILED("AddStream") << " Failed to create rescaler: " << err;
      return err;
    }
    // Taken before the move, which empties created; the stage itself stays at the same address.
    stage = created.get();
    _rescalers.push_back(std::move(created));
  }
  const int result = stage->AddStream(*stream, observer_);
  IMPL_EXIT("AddStream") << " ret: " << result << " _rescalers.size(): " << _rescalers.size();
  return result;
}

// Takes effect with the next Transcode call.
void TranscoderImpl::SetDecodeAllFrames(bool decodeAll) { settings_.decodeAllFrames = decodeAll ? 1 : 0; }

// Replaces the level taken from the environment; any nonzero value turns tracing on.
void TranscoderImpl::SetTraceLevel(int level) { trace_ = level; }

// More than a query: asking makes the stages note the frame, and Transcode already calls this for
// its own frame.
bool TranscoderImpl::ShouldDecode(const dts_cts_t* ts, bool forceKeyFrame) {
  IMPL_ENTER("ShouldDecode") << " dts: " << RawDts(ts) << " forceKeyFrame: " << forceKeyFrame
                             << " _rescalers.size(): " << _rescalers.size();
  bool wanted = false;
  for (auto& rescaler : _rescalers) {
    // Every stage is asked: each records the frames it will need.
    wanted = rescaler->ShouldRescale(ts, forceKeyFrame) || wanted;
  }
  IMPL_EXIT("ShouldDecode") << " result: " << wanted;
  return wanted;
}

int TranscoderImpl::Transcode(const void* data, size_t size, const dts_cts_t* ts, bool forceKeyFrame) {
  IMPL_ENTER("Transcode") << " size: " << size << " dts: " << RawDts(ts) << " forceKeyFrame: " << forceKeyFrame;
  const uint64_t start = getWallClockMicros();
  const bool wanted = ShouldDecode(ts, forceKeyFrame);
  // Must be set before Decode, because SignalDecodedFrame reads it.
  discard_ = !wanted;
  // With decodeAllFrames set, an unwanted frame still goes through the decoder, so later frames
  // that refer to it can be decoded; its picture is then dropped in SignalDecodedFrame.
  if (!wanted && settings_.decodeAllFrames == 0) {
    IMPL_EXIT("Transcode") << " Discarding frame";
    return 0;
  }
  const int result = decoder_->Decode(data, size, ts);
  if (result != 0) {
    IMPL_FAILED("Transcode") << " Failed to decode frame: " << result;
    return result;
  }
  // The whole call counts: scaling, encoding and the observer's work.
  const uint64_t elapsed = getWallClockMicros() / 1000 - start / 1000;
  // Exactly 1000 ms passes silently, 1001 ms warns. A slow call is still a successful one.
  if (elapsed > kSlowDecodeMs) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscoderImpl::" << "Transcode" << " took " << elapsed
                                << "ms to decode frame with dts=" << RawDts(ts);
  }
  IMPL_EXIT("Transcode") << " ret: " << 0;
  return 0;
}

// Called by the decoder with a finished picture. The first stage that fails ends the loop, so
// later stages miss this picture, and the error goes back to the decoder.
int TranscoderImpl::SignalDecodedFrame(Frame* frame) {
  IMPL_ENTER("SignalDecodedFrame") << " dts: " << frame->timestamp.dts.value;
  if (discard_) {
    IMPL_EXIT("SignalDecodedFrame");
    return 0;
  }
  for (auto& rescaler : _rescalers) {
    const int result = rescaler->Rescale(frame);
    if (result != 0) {
      IMPL_FAILED("SignalDecodedFrame") << " Failed to rescale frame: " << result;
      return result;
    }
  }
  IMPL_EXIT("SignalDecodedFrame");
  return 0;
}

int TranscoderImpl::Flush() {
  IMPL_ENTER("Flush");
  if (!decoder_) return 0;
  // The decoder goes first, so that pictures it still holds can reach the stages before those are
  // flushed in turn.
  int result = decoder_->Flush();
  if (result != 0) {
    IMPL_FAILED("Flush") << " Failed to flush decoder: " << result;
    return result;
  }
  for (auto& rescaler : _rescalers) {
    result = rescaler->Flush();
    if (result != 0) {
      IMPL_FAILED("Flush") << " Failed to flush rescaler: " << result;
      return result;
    }
  }
  IMPL_EXIT("Flush");
  return 0;
}

// Fills the caller's structure, which must not be null. Entry i describes stage i, in the order
// the stages were created.
void TranscoderImpl::GetStats(transcoder_stats_t* stats) {
  stats->decoder = decoder_->GetSettings();
  stats->inputStats = decoder_->GetInputStats();
  stats->outputStats = decoder_->GetOutputStats();
  stats->rescalers.resize(_rescalers.size());
  for (size_t i = 0; i < _rescalers.size(); ++i) {
    const Rescaler& node = _rescalers[i]->GetRescaler();
    stats->rescalers[i].settings = node.GetSettings();
    stats->rescalers[i].inputStats = node.GetInputStats();
    stats->rescalers[i].outputStats = node.GetOutputStats();
    _rescalers[i]->GetEncoderStats(stats->rescalers[i].encoders);
  }
}

#undef IMPL_FAILED
#undef IMPL_ENTER
#undef IMPL_EXIT
#undef IMPL_TRACE

}  // namespace kwel::avcodec::internal
