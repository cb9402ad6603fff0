// The recorder's side of one transcoder graph in the transcoding service:
// opens the session named by the transcoder URI, creates the graph for one
// source codec, adds the requested output streams and forwards compressed
// frames. ImageTranscoder is the one-shot form the snapshot operations use,
// each on its own image-pool thread; the graph's observer calls arrive on
// that thread inside TranscodeFrame, Flush and Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_avcodec/remote/remotesession.h"
#include "kwel_avcodec/transcoder.h"
#include "kwel_media/mediatypes.h"
#include "vdk/transcoder/transcoderconfig.h"

namespace qv::vdk {

// What opens a recorder transcoder.
struct TranscoderOpenParams {
  virtual ~TranscoderOpenParams() = default;

  std::string uri;  // transcoding service: "unix:///<path>" or "tcp://<ip>:<port>"
  kwel::media::codec_type_t codecType = kwel::media::CODEC_VIDEO_UNKNOWN;
  std::string codecName = "unknown";  // name the service knows: "h264", "h265", "av1", "mjpeg"
  std::vector<stream_params_t> streams;
  uint16_t clientType = 0;
  std::string clientName;
};

// Results of Init, Flush and AddStream's err (values of ErrorCode).
inline constexpr int32_t kTranscoderGraphFailed = 6;
inline constexpr int32_t kTranscoderNoSession = 7;
inline constexpr int32_t kTranscoderNoGraph = 8;
inline constexpr int32_t kTranscoderStreamNotCreated = 9;
inline constexpr int32_t kTranscoderFlushFailed = 21;

class BaseTranscoder : public kwel::avcodec::TranscoderObserver {
 public:
  BaseTranscoder();
  ~BaseTranscoder() override;
  BaseTranscoder(const BaseTranscoder&) = delete;
  BaseTranscoder& operator=(const BaseTranscoder&) = delete;

  // Once, before anything else; 0 or a result of the table above.
  virtual int32_t Init(const TranscoderOpenParams& params, const std::string& tag);
  // >= 0 on success, negative with err set on failure.
  virtual int64_t AddStream(const stream_params_t& params, int32_t& err) = 0;
  // 0, or kTranscoderFlushFailed; pending output arrives during the call.
  virtual int32_t Flush();
  // Flushes and drops the graph; the session stays until destruction.
  virtual int32_t Close();

  // The graph's Transcode result; -1 without a graph. Output arrives
  // synchronously through SignalTranscodedFrame.
  int32_t TranscodeFrame(const void* data, size_t size, const kwel::media::dts_cts_t& ts, bool forceKeyFrame);

  uint64_t TranscoderId() const { return transcoder_id_; }
  // Builds the session settings of a transcoder URI; false with err set.
  // Public for tests of the URI forms.
  bool SessionSettingsFromUri(const std::string& uri, kwel::avcodec::remote_session_settings_t& settings,
                              int32_t& err) const;

 protected:
  std::unique_ptr<kwel::avcodec::RemoteSession> CreateRemoteSession(const std::string& uri, int32_t& err);
  std::string Prefix() const { return tag_.empty() ? std::string() : "[" + tag_ + "] "; }

  std::string tag_;
  const uint64_t transcoder_id_;
  uint32_t engine_ = kwel::avcodec::ENCDEC_ENGINE_REMOTE;
  // Declared after the session so that the graph, which uses it, goes first.
  std::unique_ptr<kwel::avcodec::RemoteSession> session_;
  std::shared_ptr<kwel::avcodec::Transcoder> transcoder_;
  TranscoderOpenParams params_;
  int32_t trace_level_ = 0;
};

// A one-shot transcoder for still images and short animations; every
// encoded output goes to the observer.
class ImageTranscoder : public BaseTranscoder {
 public:
  class Observer {
   public:
    // One encoded image or animation chunk; data is valid during the call.
    virtual int OnTranscodedFrame(uint16_t width, uint16_t height, const char* data, size_t size,
                                  const kwel::media::dts_cts_t& ts) = 0;

   protected:
    ~Observer() = default;
  };

  explicit ImageTranscoder(Observer* observer) : observer_(observer) {}
  ~ImageTranscoder() override;

  bool ShouldTranscode(const void*, const kwel::media::dts_cts_t*, bool) override { return true; }
  bool ShouldCloseEncoder(const void*, const kwel::media::dts_cts_t*, bool) override { return false; }
  int SignalTranscodedFrame(const void* userData, uint16_t width, uint16_t height, const void* data,
                            uint32_t dataSize, uint32_t fixedHeaderSize, const kwel::media::dts_cts_t* ts) override;
  int64_t AddStream(const stream_params_t& params, int32_t& err) override;

 private:
  Observer* observer_;
};

}  // namespace qv::vdk
