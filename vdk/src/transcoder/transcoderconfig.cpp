/*
 * Turns the transcoder section of a JSON configuration into lists of output streams, keyed by
 * source codec and source channel. init walks three levels: source codec names, channel numbers,
 * and arrays of output elements. A bad entry is logged and skipped while its neighbours are still
 * read. Two maps are filled side by side: streams_, which GetStreamParams reads, and
 * dest_to_source_, which GetSourceChannel uses to get from an output channel back to the channel
 * it is made from.
 */
#include "vdk/transcoder/transcoderconfig.h"

#include <boost/json.hpp>

#include <sstream>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

using kwel::abstraction::LOG_LEVEL_INFO;
namespace media = kwel::media;

namespace {

const std::string kTranscoderSection = "transcoder";
// The output's own channel inside an element; the source channel is the name of the member that
// holds the array.
const std::string kChannelKey = "channel";
const std::string kCodecKey = "codec";
const std::string kBitrateKey = "bitrate";
const std::string kWidthKey = "width";
const std::string kGopSizeKey = "gopSize";
const std::string kRcLookAheadKey = "rcLookAhead";
const std::string kIdrFrequencyKey = "idrFrequency";
const std::string kAlgorithmKey = "algorithm";
const std::string kProfileKey = "profile";
const std::string kPresetKey = "preset";
const std::string kLevelKey = "level";
const std::string kTuningKey = "tuning";

// Scaling algorithm flags by lower-case name.
const std::map<std::string, int32_t>& AlgorithmTable() {
  static const std::map<std::string, int32_t> table = {
      {"fastbilinear", 1}, {"bilinear", 2}, {"bicubic", 4},  {"x", 8},       {"point", 1},     {"area", 32},
      {"bicublin", 64},    {"gauss", 128},  {"sinc", 256},   {"lanczos", 512}, {"spline", 1024},
  };
  return table;
}

// Opens a log statement that the caller continues with <<; undefined again at the end of init.
#define CONFIG_LOG KWEL_LOG(LOG_LEVEL_INFO) << "TranscoderConfig::init "

// Integer keys hold a JSON number stored as a signed 64-bit integer.
bool ReadInteger(const boost::json::object& element, const std::string& key, int64_t& value) {
  const boost::json::value* v = element.if_contains(key);
  // Strict about the stored kind: 2.0 is a double and "2" a string, so both are refused, as is a
  // number too large for a signed 64-bit integer. On failure value keeps what it had.
  if (v == nullptr || !v->is_int64()) {
    CONFIG_LOG << "Skipping " << key << " as it is not a number";
    return false;
  }
  value = v->get_int64();
  return true;
}

bool ReadString(const boost::json::object& element, const std::string& key, std::string& value) {
  const boost::json::value* v = element.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    CONFIG_LOG << "Skipping " << key << " as it is not a string";
    return false;
  }
  // Built with the explicit size, so a null character inside the string does not cut it short.
  value = std::string(v->get_string().c_str(), v->get_string().size());
  return true;
}

}  // namespace

std::string stream_filter_t::ToString() const {
  std::ostringstream out;
  out << "I: [";
  // A negative bound is open and prints as N: no start and an end of 5000 give "I: [N - 5000]".
  if (intervalStart < 0) {
    out << "N";
  } else {
    out << intervalStart;
  }
  out << " - ";
  if (intervalEnd < 0) {
    out << "N";
  } else {
    out << intervalEnd;
  }
  out << "]; P: " << static_cast<uint64_t>(period) << "; Skip: " << skip << "; Next wc: " << nextWallClock
      << "; C: " << skipped;
  return out.str();
}

std::string stream_params_t::ToString() const {
  return "channel=" + std::to_string(static_cast<int32_t>(dest_channel)) + " stream=[" +
         kwel::avcodec::ToString(settings) + " filter=" + filter.ToString() + "]";
}

// Returns 0 even when the section is absent or entries were skipped; the log is where that shows.
// The maps are not cleared first, so a second call adds to or overwrites what the first one read.
int TranscoderConfig::init(const boost::json::object& root) {
  const boost::json::value* section = root.if_contains(kTranscoderSection);
  if (section == nullptr || !section->is_object()) {
    CONFIG_LOG << "Transcoder configuration not found";
    return 0;
  }
  for (const auto& codecMember : section->get_object()) {
    if (!codecMember.value().is_object()) {
      CONFIG_LOG << "Skipping property as it is not an object";
      continue;
    }
    const media::codec_type_t codec = media::CodecTypeFromString(std::string(codecMember.key()));
    // Limits the source codec. The output codec is a free string inside each element, which is how
    // "gif" gets in.
    if (codec != media::CODEC_VIDEO_H264 && codec != media::CODEC_VIDEO_H265 && codec != media::CODEC_VIDEO_AV1) {
      CONFIG_LOG << "Skipping unknown codec";
      continue;
    }
    CONFIG_LOG << "Source codec=" << TagToString(codec);

    for (const auto& channelMember : codecMember.value().get_object()) {
      if (!channelMember.value().is_array()) {
        CONFIG_LOG << "Skipping codec config property as its value is not an array";
        continue;
      }
      // Read as a stream extraction does: blanks and a sign first, then
      // digits up to the first other character ("2x" is channel 2).
      std::istringstream keyText{std::string(channelMember.key())};
      int number = 0;
      // Fails for text such as "abc" and for a number too large for int, and both skip the
      // channel.
      if (!(keyText >> number)) {
        CONFIG_LOG << "Skipping channel as it is not a number";
        continue;
      }
      if (number < 0 || number > 3) {
        CONFIG_LOG << "Skipping channel as it is not in the range [0, 3]";
        continue;
      }
      CONFIG_LOG << "Channel=" << number;
      const qv::StreamChannel sourceChannel = qv::StreamChannelFromIndex(static_cast<uint64_t>(number));

      std::vector<stream_params_t> outputs;
      for (const boost::json::value& item : channelMember.value().get_array()) {
        if (!item.is_object()) {
          CONFIG_LOG << "Skipping element as it is not an object";
          continue;
        }
        const boost::json::object& element = item.get_object();
        stream_params_t params;
        auto& rescaler = params.settings.rescaler;
        auto& encoder = params.settings.encoder;
        int64_t value = 0;
        std::string text;

        // Each key read from here on is required: a missing or mistyped one drops the whole
        // element. params belongs to this one pass, so a half-filled entry does not reach the
        // list.
        if (!ReadInteger(element, kChannelKey, value)) continue;
        params.dest_channel = qv::StreamChannelFromIndex(static_cast<uint64_t>(value));
        // Recorded at once: a later bad key drops the element, not the mapping.
        dest_to_source_[codec][params.dest_channel] = sourceChannel;

        if (!ReadString(element, kCodecKey, encoder.codecName)) continue;
        if (!ReadInteger(element, kBitrateKey, value)) continue;
        encoder.bitrate = static_cast<uint32_t>(value);
        if (!ReadInteger(element, kGopSizeKey, value)) continue;
        encoder.gopSize = static_cast<uint8_t>(value);
        if (!ReadInteger(element, kRcLookAheadKey, value)) continue;
        encoder.rcLookAhead = static_cast<int8_t>(value);
        if (!ReadString(element, kProfileKey, encoder.profile)) continue;
        // Looks at the source codec of the section, not at the element's output codec. In an AV1
        // section these three keys are not read and keep their defaults.
        if (codec != media::CODEC_VIDEO_AV1) {
          if (!ReadString(element, kPresetKey, encoder.preset)) continue;
          if (!ReadString(element, kLevelKey, encoder.level)) continue;
          if (!ReadString(element, kTuningKey, encoder.tuning)) continue;
        }
        if (!ReadInteger(element, kIdrFrequencyKey, value)) continue;
        // TranscoderStream adds this to a millisecond time, so 10000 lets through at most one
        // frame in ten seconds; 0 switches the limit off.
        params.filter.period = value;
        if (!ReadInteger(element, kWidthKey, value)) continue;
        rescaler.targetResolution.w = static_cast<uint32_t>(value);
        if (!ReadString(element, kAlgorithmKey, text)) continue;
        // Case does not matter: "Bicubic" finds 4. An unknown name is no error; the element stays
        // and keeps the default algorithm.
        const auto algorithm = AlgorithmTable().find(toLowerCase(text));
        if (algorithm != AlgorithmTable().end()) rescaler.algorithm = algorithm->second;

        // Compared exactly, as in TranscoderStream's constructor; the two tests must agree on what
        // a GIF output is.
        if (encoder.codecName == "gif") {
          encoder.emulatedFps = 0;
          rescaler.targetFormatName = "rgb8";
        } else {
          encoder.emulatedFps = 60;
        }
        CONFIG_LOG << "    " << params.ToString();
        outputs.push_back(std::move(params));
      }
      // "1" and "01" name one channel: the later non-empty list wins.
      if (!outputs.empty()) {
        streams_[stream_key_t{codec, sourceChannel}] = std::move(outputs);
      }
    }
  }
  return 0;
}

#undef CONFIG_LOG

std::vector<stream_params_t> TranscoderConfig::GetStreamParams(media::codec_type_t codec,
                                                               qv::StreamChannel channel) const {
  // Returns a copy, so callers can add their callbacks to it without changing the configuration. A
  // pair that is not configured gives an empty list.
  const auto found = streams_.find(stream_key_t{codec, channel});
  return found == streams_.end() ? std::vector<stream_params_t>{} : found->second;
}

// Falls back to HQ for an unknown codec or output channel, so HQ alone does not prove that a
// mapping exists. When two source channels name the same output channel, the one read last wins.
qv::StreamChannel TranscoderConfig::GetSourceChannel(media::codec_type_t codec, qv::StreamChannel destChannel) const {
  const auto perCodec = dest_to_source_.find(codec);
  if (perCodec == dest_to_source_.end()) return qv::StreamChannel::HQ;
  const auto found = perCodec->second.find(destChannel);
  return found == perCodec->second.end() ? qv::StreamChannel::HQ : found->second;
}

}  // namespace qv::vdk
