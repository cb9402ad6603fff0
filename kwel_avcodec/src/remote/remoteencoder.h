// Client-side proxy of one encoder node of the transcoding service. The
// service node is made at the first picture; packets are pulled with
// GET_FRAME after every request and handed on with the timestamp queued for
// them, never the service's own. Used on the graph's thread.
#pragma once

#include "kwel_avcodec/encoder.h"
#include "kwel_avcodec/remote/remoteframe.h"
#include "kwel_avcodec/timestampqueue.h"

namespace kwel::avcodec::internal::remote {

class RemoteSessionImpl;

class RemoteEncoder final : public Encoder {
 public:
  RemoteEncoder(const encoder_settings_t& settings, EncoderObserver* observer);
  ~RemoteEncoder() override;
  RemoteEncoder(const RemoteEncoder&) = delete;
  RemoteEncoder& operator=(const RemoteEncoder&) = delete;

  const encoder_settings_t& GetSettings() const override { return settings_; }
  const node_stats_t& GetInputStats() const override { return _inputStats; }
  const node_stats_t& GetOutputStats() const override { return _outputStats; }
  int Encode(Frame* frame, const kwel::media::dts_cts_t* ts, bool forceKeyFrame) override;
  int Flush() override;
  int Init() override;

  int64_t NodeId() const { return _nodeId; }
  const TimestampQueue& Timestamps() const { return timestamps_; }

 private:
  int ProcessEncodedPackets();

  encoder_settings_t settings_;
  EncoderObserver* _pObserver;
  RemoteSessionImpl* session_;
  int64_t _nodeId = -1;
  node_stats_t _inputStats;
  node_stats_t _outputStats;
  TimestampQueue timestamps_;
  uint64_t emulatedFrames_ = 0;
  RemoteFrame frame_;
};

}  // namespace kwel::avcodec::internal::remote
