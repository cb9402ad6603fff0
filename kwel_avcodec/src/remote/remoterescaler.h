// Client-side proxy of one rescaler node of the transcoding service. Its
// first picture completes the target size and decides for the node's life
// whether it passes pictures through untouched or has the service scale
// them; the service node is made then. One output per input, so it needs no
// timestamp queue.
#pragma once

#include "kwel_avcodec/remote/remoteframe.h"
#include "kwel_avcodec/rescaler.h"

namespace kwel::avcodec::internal::remote {

class RemoteSessionImpl;

class RemoteRescaler final : public Rescaler {
 public:
  enum State { kUninitialised = 0, kPassThrough = 1, kRemote = 2 };

  RemoteRescaler(const rescaler_settings_t& settings, RescalerObserver* observer);
  ~RemoteRescaler() override;
  RemoteRescaler(const RemoteRescaler&) = delete;
  RemoteRescaler& operator=(const RemoteRescaler&) = delete;

  const rescaler_settings_t& GetSettings() const override { return settings_; }
  const node_stats_t& GetInputStats() const override { return _inputStats; }
  const node_stats_t& GetOutputStats() const override { return _outputStats; }
  int Rescale(Frame* frame) override;
  int Init() override;

  State GetState() const { return state_; }
  int64_t NodeId() const { return _nodeId; }

 private:
  // Completes the target size from the first picture and makes the node.
  int Init(Frame* first);

  rescaler_settings_t settings_;
  RescalerObserver* observer_;
  RemoteSessionImpl* session_;
  node_stats_t _inputStats;
  node_stats_t _outputStats;
  State state_ = kUninitialised;
  int64_t _nodeId = -1;
  RemoteFrame frame_;
};

}  // namespace kwel::avcodec::internal::remote
