#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

namespace qv::vdk {

// State of the recording service as the service core keeps it: the state,
// its change counter, when it was entered and why the service is degraded.
// The housekeeper owns the one instance and calls it only from its thread,
// so nothing here locks. The numbers are the service core's own; the wire
// enum numbers them differently (see vexaron/servicestatemapping.h).
//
// Degradation reasons only move the state while the service records
// (OPERATIONAL or DEGRADED). Outside those states a reason is kept but the
// state stays, so a migration or a start-up is never cut short by a tmpfs
// check or a camera refresh; entering OPERATIONAL with reasons on record
// enters DEGRADED instead.
class ServiceState {
public:
    enum State : int32_t {
        NONE = 0,
        STARTING = 1,
        FAILED = 2,
        SYNCHRONIZING = 3,
        MIGRATING = 4,
        OPERATIONAL = 5,
        DEGRADED = 6,
    };

    // Reasons that hold the service in DEGRADED; each is cleared when its
    // cause disappears.
    enum DegradationReason : int32_t {
        INVALID_CONFIGURATION = 1,  // one or more cameras have invalid settings
        CAMERAS_DEGRADED = 2,       // tmpfs back-pressure degraded cameras
    };

    using StateCallback = std::function<void(State)>;
    using Reasons = std::unordered_set<DegradationReason>;

    // starting_timeout_ms <= 0 disables the start-up time-out. The callback
    // runs on every state change, after the new state is stored.
    ServiceState(int32_t starting_timeout_ms, StateCallback callback);

    State GetState() const { return state_; }
    void SetState(State new_state);
    // Fails a start-up that has stayed in STARTING longer than the time-out.
    void StillStarting();
    void Degrade(DegradationReason reason);
    void ClearDegradationReason(DegradationReason reason);
    void IncrementChangeId() { ++id_; }
    // The state, with its since time, a copy of the reasons and the counter.
    State GetSnapshot(uint64_t& since, Reasons& reasons, uint64_t& id) const;

    static bool IsRecordingState(State state) { return state == OPERATIONAL || state == DEGRADED; }

    // "NONE" ... "DEGRADED"; any other number as "undefined <number>".
    static std::string StateToString(State state)
    {
        switch (state) {
        case NONE: return "NONE";
        case STARTING: return "STARTING";
        case FAILED: return "FAILED";
        case SYNCHRONIZING: return "SYNCHRONIZING";
        case MIGRATING: return "MIGRATING";
        case OPERATIONAL: return "OPERATIONAL";
        case DEGRADED: return "DEGRADED";
        }
        return "undefined " + std::to_string(static_cast<int32_t>(state));
    }

private:
    State state_ = NONE;
    uint64_t id_ = 0;
    int64_t since_ = 0;  // wall-clock ms (service clock)
    int32_t starting_timeout_;
    StateCallback callback_;
    Reasons reasons_;
};

}  // namespace qv::vdk
