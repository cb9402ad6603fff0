/*
 * Keeps the progress, recycling flag and volume list beside the state held by the ServiceState
 * base, and hands a complete record of them to one send callback. A state change in the base, or a
 * setter that finds a new value, ends in SendState. The setters raise the change id before
 * sending, so the snapshot is taken after it.
 */
#include "vdk/recordingservicestate.h"

#include <utility>

#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

#define RSS_LOG(level, method) KWEL_LOG(level) << "RecordingServiceState::" method " "
#define RSS_ENTER(method) KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> RecordingServiceState::" method " "
#define RSS_EXIT(method) KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# RecordingServiceState::" method " "

}  // namespace

// The base is built before send_callback_, so the lambda must not run until this constructor has
// finished.
RecordingServiceState::RecordingServiceState(int32_t starting_timeout_ms, SendCallback send_callback)
    : ServiceState(starting_timeout_ms, [this](State state) { OnStateChange(state); }),
      send_callback_(std::move(send_callback)) {}

void RecordingServiceState::SetProgress(uint32_t percent) {
  RSS_ENTER("SetProgress");
  const State state = GetState();
  // A wrong state is logged but does not stop the update: the value is still stored and sent,
  // though SendState then leaves progress out of the record.
  if (state != SYNCHRONIZING && state != MIGRATING) {
    RSS_LOG(LOG_LEVEL_ERROR, "SetProgress")
        << "Progress reported in a wrong state=" << StateToString(state) << ", progress=" << progress_;
  }
  if (percent != progress_) {
    RSS_LOG(LOG_LEVEL_INFO, "SetProgress") << "Service State progress updated: " << progress_ << " -> " << percent;
    progress_ = percent;
    IncrementChangeId();
    SendState();
  }
  RSS_EXIT("SetProgress");
}

void RecordingServiceState::SetRecycling(bool is_recycling, std::vector<VolumeStateToSend> volumes) {
  RSS_ENTER("SetRecycling");
  // Repeating the same flag and volumes sends nothing. A change in either one, such as a volume's
  // entry while the flag stays true, sends both.
  if (is_recycling != is_recycling_ || volumes != volume_states_) {
    const State state = GetState();
    if (!IsRecordingState(state)) {
      RSS_LOG(LOG_LEVEL_ERROR, "SetRecycling") << "Recycling flag is updated in a wrong state="
                                               << StateToString(state) << ", is_recycling=" << is_recycling;
    }
    RSS_LOG(LOG_LEVEL_INFO, "SetRecycling") << "Recycling flag is updated: " << is_recycling_ << " -> "
                                            << is_recycling << ", volumes=" << volumes.size();
    is_recycling_ = is_recycling;
    volume_states_ = std::move(volumes);
    IncrementChangeId();
    SendState();
  }
  RSS_EXIT("SetRecycling");
}

void RecordingServiceState::SendState() {
  RSS_ENTER("SendState");
  RecordingServiceStateToSend record;
  // State, start time, reasons and id come from one call, and the branches below test that copy
  // rather than asking for the state again.
  record.state = GetSnapshot(record.in_state_since, record.reasons, record.id);
  if (record.state == SYNCHRONIZING || record.state == MIGRATING) {
    record.progress = progress_;
  } else if (IsRecordingState(record.state)) {
    record.is_recycling = is_recycling_;
    record.volume_states = volume_states_;
  }
  send_callback_(record);
  RSS_EXIT("SendState");
}

void RecordingServiceState::OnStateChange(State new_state) {
  // A recording service has no progress to report; DEGRADED counts too,
  // since entering OPERATIONAL with reasons on record lands there.
  if (IsRecordingState(new_state)) progress_ = 0;
  SendState();
}

}  // namespace qv::vdk
