// The service state as the recorder reports it to its subscribers:
// ServiceState plus the progress of a synchronisation or migration, the
// recycling flag and the volume states. Every change becomes one
// RecordingServiceStateToSend handed to the send callback.
//
// The housekeeper owns the one instance and calls it only on its thread
// "hk"; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexaron/servicestate.h"

namespace qv::vdk {

// One recording volume in a state record; maps onto the wire VolumeState.
struct VolumeStateToSend {
  std::string path;
  uint64_t keep_free_bytes = 0;
  uint64_t recycle_limit_bytes = 0;
  bool is_recycling = false;

  bool operator==(const VolumeStateToSend&) const = default;
};

// The record sent to subscribers.
struct RecordingServiceStateToSend {
  uint64_t id = 1;
  ServiceState::State state = ServiceState::NONE;
  uint64_t in_state_since = 0;  // wall-clock ms
  ServiceState::Reasons reasons;
  std::optional<uint32_t> progress;     // only in SYNCHRONIZING and MIGRATING
  std::optional<bool> is_recycling;     // only in OPERATIONAL and DEGRADED
  std::vector<VolumeStateToSend> volume_states;  // only in OPERATIONAL and DEGRADED
};

class RecordingServiceState : public ServiceState {
 public:
  using SendCallback = std::function<void(RecordingServiceStateToSend&)>;

  // The housekeeper passes a starting time-out of 60000 ms.
  RecordingServiceState(int32_t starting_timeout_ms, SendCallback send_callback);
  // The state callback is bound to this object.
  RecordingServiceState(const RecordingServiceState&) = delete;
  RecordingServiceState& operator=(const RecordingServiceState&) = delete;

  // Percent of the running synchronisation or migration; sent when changed.
  void SetProgress(uint32_t percent);
  // Sent when the flag or any volume's figures changed.
  void SetRecycling(bool is_recycling, std::vector<VolumeStateToSend> volumes);
  // Stored only; the next change sends them.
  void SetVolumeStates(std::vector<VolumeStateToSend> volumes) { volume_states_ = std::move(volumes); }
  void SendState();
  // The state callback of the ServiceState part.
  void OnStateChange(State new_state);

  uint32_t GetProgress() const { return progress_; }

 private:
  SendCallback send_callback_;
  uint32_t progress_ = 0;
  bool is_recycling_ = false;
  std::vector<VolumeStateToSend> volume_states_;
};

}  // namespace qv::vdk
