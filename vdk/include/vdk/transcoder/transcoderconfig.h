// The recorder's "transcoder" configuration section: per source codec and
// source channel, the timelapse renditions to produce, and for each output
// channel the source channel that feeds it. RecordingService::Init creates
// the object and calls init once on the start-up thread; afterwards the
// transcoding threads read both tables concurrently without a lock.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kwel_avcodec/settings.h"
#include "kwel_media/mediatypes.h"
#include "qvcommon/typeutils.h"

namespace qv::vdk {

struct gops_transcoded;

// Which decoded frames an output stream takes when no feed window applies.
// Times are wall-clock milliseconds.
struct stream_filter_t {
  int64_t intervalStart = -1;  // earlier frames refused; negative: open
  int64_t intervalEnd = -1;    // later frames refused; negative: open
  int64_t period = 0;          // minimum distance between taken frames; 0: none
  uint64_t skip = 0;           // candidates refused after each taken frame
  int64_t nextWallClock = -1;  // earliest next frame when period is set
  uint64_t skipped = 0;        // refused since the last taken frame

  // "I: [s - e]; P: p; Skip: k; Next wc: n; C: c", open bounds as "N".
  std::string ToString() const;
};

// One requested output stream of a recorder transcoder; copied member by
// member, callbacks included.
struct stream_params_t {
  using stream_opened_fn = std::function<void(uint64_t transcoderId, uint64_t streamId)>;
  using frames_available_fn =
      std::function<void(uint64_t transcoderId, uint64_t streamId, std::shared_ptr<gops_transcoded> frames)>;
  using gops_available_fn = std::function<void(uint64_t transcoderId, uint64_t streamId, bool isFlush,
                                               std::shared_ptr<gops_transcoded> gops)>;

  virtual ~stream_params_t() = default;

  // "channel=<n> stream=[<settings text> filter=<filter text>]"
  std::string ToString() const;

  qv::StreamChannel dest_channel = qv::StreamChannel::INVALID;  // set by whoever builds the record
  kwel::avcodec::transcoded_stream_settings_t settings;
  stream_filter_t filter;
  stream_opened_fn on_stream_opened;
  frames_available_fn on_frames_available;
  gops_available_fn on_gops_available;
};

class TranscoderConfig {
 public:
  TranscoderConfig() = default;
  virtual ~TranscoderConfig() = default;

  // Fills both tables from root["transcoder"]. Every problem is logged and
  // only the offending part skipped; always 0.
  int init(const boost::json::object& root);

  // Copy of the outputs configured for a source stream; empty: none.
  std::vector<stream_params_t> GetStreamParams(kwel::media::codec_type_t codec, qv::StreamChannel channel) const;
  // Source channel feeding an output channel; HQ when not configured.
  qv::StreamChannel GetSourceChannel(kwel::media::codec_type_t codec, qv::StreamChannel destChannel) const;

 private:
  friend class TranscoderConfigTestPeer;

  // Ordered by the codec tag as a signed number, then by the channel.
  struct stream_key_t {
    kwel::media::codec_type_t codec;
    qv::StreamChannel channel;
    bool operator<(const stream_key_t& other) const {
      const auto a = static_cast<int64_t>(codec), b = static_cast<int64_t>(other.codec);
      if (a != b) return a < b;
      return static_cast<int32_t>(channel) < static_cast<int32_t>(other.channel);
    }
  };

  std::map<stream_key_t, std::vector<stream_params_t>> streams_;
  std::map<kwel::media::codec_type_t, std::map<qv::StreamChannel, qv::StreamChannel>> dest_to_source_;
};

}  // namespace qv::vdk
