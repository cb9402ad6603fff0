/*
 * Runs one rescaler and fans each picture it produces out to the encoder stages below it.
 * AddStream comes first and puts streams with equal encoder settings on one stage. For each frame,
 * ShouldRescale then polls the encoders and records the frame's key in wanted_. Rescale later
 * takes that key out and runs the node, whose pictures come back through SignalRescaledFrame and
 * go to every encoder in turn. Errors are plain ints with 0 for success, and the loops that encode
 * or flush stop at the first failure.
 */
#include "transcoderrescaler.h"

#include "common/platform.h"
#include "kwel_abstraction/log.h"

namespace kwel::avcodec::internal {

using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_WARNING;
using kwel::media::dts_cts_t;

namespace {

constexpr uint64_t kSlowRescaleMs = 500;

// Fields that make two encodings one. Level, preset, reference frames and
// the carried-only fields do not: such a stream takes the existing
// encoder's values.
bool SameEncoding(const encoder_settings_t& a, const encoder_settings_t& b) {
  return a.differentiator == b.differentiator && a.codecName == b.codecName && a.bitrate == b.bitrate &&
         a.qualityCoefficient == b.qualityCoefficient && a.rcLookAhead == b.rcLookAhead && a.gopSize == b.gopSize &&
         a.maxBFramesInSequence == b.maxBFramesInSequence && a.annexB == b.annexB &&
         a.emulatedFps == b.emulatedFps && a.gifSpeedupFactor == b.gifSpeedupFactor && a.profile == b.profile &&
         a.tuning == b.tuning;
}

}  // namespace

// Builds the stage and its node in one step, so a caller gets either a stage whose rescaler exists
// or null. The err pointer is optional; when given, it is written on success too, with 0.
std::unique_ptr<TranscoderRescaler> TranscoderRescaler::Create(const transcoded_stream_settings_t& stream, int* err) {
  auto stage = std::make_unique<TranscoderRescaler>(stream);
  const int result = stage->Init();
  if (result != 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderRescaler::" << "Create" << " FAILED! Init() errorCode=" << result;
    if (err != nullptr) *err = result;
    return nullptr;
  }
  if (err != nullptr) *err = 0;
  return stage;
}

TranscoderRescaler::TranscoderRescaler(const transcoded_stream_settings_t& stream) : settings_(stream.rescaler) {}

TranscoderRescaler::~TranscoderRescaler() {
  // Encoders first, in order, then the rescaler node.
  for (auto& encoder : encoders_) encoder.reset();
  encoders_.clear();
  rescaler_.reset();
}

int TranscoderRescaler::Init() {
  int err = 0;
  rescaler_ = Rescaler::Create(settings_, this, &err);
  if (!rescaler_) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderRescaler::" << "Init" << " Failed to create rescaler: " << err;
    return err;
  }
  return 0;
}

int TranscoderRescaler::AddStream(const transcoded_stream_settings_t& stream, TranscoderObserver* observer) {
  TranscoderEncoder* stage = nullptr;
  for (auto& encoder : encoders_) {
    // A released encoder has no settings to share; a new stage takes its place.
    if (encoder->GetEncoder() != nullptr && SameEncoding(encoder->GetEncoder()->GetSettings(), stream.encoder)) {
      stage = encoder.get();
      break;
    }
  }
  if (stage == nullptr) {
    int err = 0;
    auto created = TranscoderEncoder::Create(stream, observer, &err);
    if (!created) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderRescaler::" << "AddStream" << " Failed to create encoder: " << err;
      return err;
    }
    stage = created.get();
    // Only a stage that was created gets stored, so a failed creation leaves the list as it was.
    encoders_.push_back(std::move(created));
  }
  return stage->AddStream(stream.userData);
}

bool TranscoderRescaler::ShouldRescale(const dts_cts_t* ts, bool forceKeyFrame) {
  bool wanted = false;
  for (auto& encoder : encoders_) {
    // ShouldEncode stands left of the || so that it runs for every encoder. With the operands
    // swapped, the first yes would short-circuit the rest and they would never be asked about this
    // frame.
    wanted = encoder->ShouldEncode(ts, forceKeyFrame) || wanted;
  }
  if (wanted) wanted_.insert(FrameKey(ts));
  return wanted;
}

int TranscoderRescaler::Rescale(Frame* frame) {
  const uint64_t start = getWallClockMicros();
  const auto key = wanted_.find(FrameKey(&frame->timestamp));
  // A picture that no encoder wanted is dropped here, and that counts as success.
  if (key == wanted_.end()) return 0;
  // Erased before scaling, so one recording serves one picture even when scaling fails.
  wanted_.erase(key);
  const int result = rescaler_->Rescale(frame);
  // Both readings are cut to milliseconds before the subtraction, so the result can be up to one
  // millisecond off; that hardly matters against a limit of 500.
  const uint64_t elapsed = getWallClockMicros() / 1000 - start / 1000;
  if (elapsed > kSlowRescaleMs) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscoderRescaler::" << "Rescale" << " took " << elapsed
                                << "ms to rescale frame dts=" << frame->timestamp.dts.value;
  }
  return result;
}

int TranscoderRescaler::SignalRescaledFrame(Frame* frame) {
  for (auto& encoder : encoders_) {
    const int result = encoder->Encode(frame);
    // Encoders later in the list do not see this picture once an earlier one has failed.
    if (result != 0) return result;
  }
  return 0;
}

int TranscoderRescaler::Flush() {
  for (auto& encoder : encoders_) {
    if (encoder->GetEncoder() == nullptr) continue;
    const int result = encoder->GetEncoder()->Flush();
    if (result != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# TranscoderRescaler::" << "Flush" << " Failed to flush encoder: " << result;
      return result;
    }
  }
  return 0;
}

void TranscoderRescaler::GetEncoderStats(std::vector<encoder_stats_t>& stats) const {
  // Resizing keeps the entries already in the caller's vector, which is what lets a released
  // encoder show its last figures when the same vector is passed again.
  stats.resize(encoders_.size());
  for (size_t i = 0; i < encoders_.size(); ++i) {
    const Encoder* node = encoders_[i]->GetEncoder();
    if (node == nullptr) continue;  // a released encoder keeps what its entry held
    stats[i].settings = node->GetSettings();
    stats[i].inputStats = node->GetInputStats();
    stats[i].outputStats = node->GetOutputStats();
  }
}

}  // namespace kwel::avcodec::internal
