// Client-side proxy of one decoder node of the transcoding service. Sends
// compressed frames, pulls the pictures with GET_FRAME until the service has
// none left and stamps each with the timestamp queued for it. Used by the
// graph on its caller's thread; the session is the settings' and not owned.
#pragma once

#include "kwel_avcodec/decoder.h"
#include "kwel_avcodec/remote/remoteframe.h"
#include "kwel_avcodec/timestampqueue.h"

namespace kwel::avcodec::internal::remote {

class RemoteSessionImpl;

class RemoteDecoder final : public Decoder {
 public:
  RemoteDecoder(const decoder_settings_t& settings, DecoderObserver* observer);
  ~RemoteDecoder() override;
  RemoteDecoder(const RemoteDecoder&) = delete;
  RemoteDecoder& operator=(const RemoteDecoder&) = delete;

  const decoder_settings_t& GetSettings() const override { return settings_; }
  const node_stats_t& GetInputStats() const override { return _inputStats; }
  const node_stats_t& GetOutputStats() const override { return _outputStats; }
  int SetExtraData(const void* data, size_t size) override;
  int Decode(const void* data, size_t size, const kwel::media::dts_cts_t* ts) override;
  int Flush() override;
  int Init() override;

  int64_t NodeId() const { return _nodeId; }
  const TimestampQueue& Timestamps() const { return timestamps_; }

 private:
  int ProcessDecodedFrames();

  decoder_settings_t settings_;
  DecoderObserver* observer_;
  RemoteSessionImpl* session_;
  node_stats_t _inputStats;
  node_stats_t _outputStats;
  TimestampQueue timestamps_;
  int64_t _nodeId = -1;
  RemoteFrame frame_;
};

}  // namespace kwel::avcodec::internal::remote
