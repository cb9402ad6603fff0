#include "vexaron/servicestatemapping.h"

#include <array>

namespace qv::vdk {

namespace pb = orvia::vexaron::recording::v1;

pb::ServiceState ToProtoServiceState(ServiceState::State state)
{
    // Indexed by the core state minus one: STARTING, FAILED, SYNCHRONIZING,
    // MIGRATING, OPERATIONAL, DEGRADED. The unsigned view sends NONE and
    // negative numbers out of range as well.
    static constexpr std::array<pb::ServiceState, 6> kWire = {
        pb::SERVICE_STATE_STARTING,    pb::SERVICE_STATE_FAILED,
        pb::SERVICE_STATE_SYNCHRONIZING, pb::SERVICE_STATE_MIGRATING,
        pb::SERVICE_STATE_OPERATIONAL, pb::SERVICE_STATE_DEGRADED,
    };
    const uint32_t index = static_cast<uint32_t>(state) - 1U;
    if (index >= kWire.size()) {
        return pb::SERVICE_STATE_UNSPECIFIED;
    }
    return kWire[index];
}

pb::ServiceStateReason ToProtoServiceStateReason(ServiceState::DegradationReason reason)
{
    switch (reason) {
    case ServiceState::INVALID_CONFIGURATION: return pb::SERVICE_STATE_REASON_INVALID_CONFIGURATION;
    case ServiceState::CAMERAS_DEGRADED: return pb::SERVICE_STATE_REASON_CAMERAS_DEGRADED;
    }
    return pb::SERVICE_STATE_REASON_UNSPECIFIED;
}

}  // namespace qv::vdk
