/*
 * Runs the state machine of the recording service: SetState is the one place that stores a new
 * state and its entry time, and it then runs the callback. Degrade and ClearDegradationReason edit
 * the set of reasons and go through SetState when the first reason arrives or the last one leaves
 * while recording. StillStarting also goes through it to fail a slow start-up, and has to be
 * called repeatedly since no timer is set here. GetSnapshot copies the shared fields out.
 */
#include "vexaron/servicestate.h"

#include <algorithm>
#include <utility>

#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

#define SS_LOG(level, method) KWEL_LOG(level) << "ServiceState::" method " "

}  // namespace

ServiceState::ServiceState(int32_t starting_timeout_ms, StateCallback callback)
    : starting_timeout_(starting_timeout_ms), callback_(std::move(callback))
{
}

void ServiceState::SetState(State new_state)
{
    // A service with degradation reasons on record cannot be operational:
    // the reasons that arrived outside the recording states take effect now.
    const bool degrade_instead = new_state == OPERATIONAL && !reasons_.empty();
    if (degrade_instead) {
        new_state = DEGRADED;
    }
    // Compared after the swap above, so SetState(OPERATIONAL) on a DEGRADED service with reasons
    // left changes nothing: the counter and since_ stay and no callback runs.
    if (new_state == state_) {
        SS_LOG(LOG_LEVEL_DEBUG, "SetState") << "State remains the same: " << StateToString(state_);
        return;
    }
    ++id_;
    SS_LOG(LOG_LEVEL_INFO, "SetState") << "State change: " << StateToString(state_) << " -> "
                                       << StateToString(new_state) << ", id=" << id_;
    state_ = new_state;
    since_ = GetTimeMillis();
    if (degrade_instead) {
        SS_LOG(LOG_LEVEL_INFO, "SetState")
            << "Degraded because of the reason: " << static_cast<int32_t>(*std::min_element(reasons_.begin(), reasons_.end()));
    }
    // Runs last so that a callback reading the state or a snapshot finds the new values. callback_
    // must hold a function, as calling an empty std::function throws.
    callback_(new_state);
}

void ServiceState::StillStarting()
{
    const int64_t now = GetTimeMillis();
    // The limit itself still passes: with a time-out of 5000 and since_ at 1000, a call at 6000
    // returns and one at 6001 fails the start-up.
    if (state_ != STARTING || starting_timeout_ <= 0 || now - since_ <= starting_timeout_) {
        return;
    }
    SS_LOG(LOG_LEVEL_INFO, "StillStarting") << "VDK is in " << StateToString(state_) << " since "
                                            << DateTimeToString(since_, true, false, true)
                                            << " now=" << DateTimeToString(now, true, false, true)
                                            << ". Too long, fail!";
    SetState(FAILED);
}

void ServiceState::Degrade(DegradationReason reason)
{
    const size_t before = reasons_.size();
    const bool recording = IsRecordingState(state_);
    if (!recording) {
        SS_LOG(LOG_LEVEL_ERROR, "Degrade") << "Degradation reason is set in a wrong state, " << StateToString(state_);
    }
    reasons_.insert(reason);
    // An unchanged size means the reason was already on record, so repeating it neither changes
    // the state nor runs the callback.
    if (reasons_.size() == before) {
        return;
    }
    SS_LOG(LOG_LEVEL_INFO, "Degrade") << "Degradation reason added: " << static_cast<int32_t>(reason);
    // Outside the recording states the reason is only kept; SetState
    // (OPERATIONAL) applies it when the service starts recording.
    if (before == 0 && recording) {
        SS_LOG(LOG_LEVEL_INFO, "Degrade") << "Degraded because of the reason: " << static_cast<int32_t>(reason);
        SetState(DEGRADED);
    }
}

void ServiceState::ClearDegradationReason(DegradationReason reason)
{
    const size_t before = reasons_.size();
    const bool recording = IsRecordingState(state_);
    if (!recording) {
        SS_LOG(LOG_LEVEL_ERROR, "ClearDegradationReason")
            << "Degradation reason is cleared in a wrong state, " << StateToString(state_);
    }
    reasons_.erase(reason);
    if (reasons_.size() == before) {
        return;
    }
    SS_LOG(LOG_LEVEL_INFO, "ClearDegradationReason") << "Degradation reason removed: " << static_cast<int32_t>(reason);
    // Only a recording service is promoted; a migration or a start-up keeps
    // its state.
    if (reasons_.empty() && recording) {
        SS_LOG(LOG_LEVEL_INFO, "ClearDegradationReason")
            << "Promoted because of the reason=" << static_cast<int32_t>(reason) << " disappeared";
        // The reason has to be erased before this call; with it still on record SetState would
        // turn OPERATIONAL into DEGRADED.
        SetState(OPERATIONAL);
    }
}

ServiceState::State ServiceState::GetSnapshot(uint64_t& since, Reasons& reasons, uint64_t& id) const
{
    since = static_cast<uint64_t>(since_);
    reasons = reasons_;
    id = id_;
    return state_;
}

}  // namespace qv::vdk
