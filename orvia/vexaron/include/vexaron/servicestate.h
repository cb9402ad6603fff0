#pragma once

#include <cstdint>
#include <string>

namespace qv::vdk {

// State of the recording service as the service core keeps it. The numbers
// are the service core's own; the wire enum numbers them differently (see
// vexaron/servicestatemapping.h).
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
};

}  // namespace qv::vdk
