/*
 * Checks the conversion of service states and degradation reasons to their protobuf enums, and the
 * text form of the states. Both tests walk a table of raw integers, cast each to the enum and
 * compare the result, including numbers that must fall back to the unspecified value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vexaron/servicestatemapping.h"

namespace {

using qv::vdk::ServiceState;
namespace pb = orvia::vexaron::recording::v1;

// The state is held as a plain integer so that the table can also list numbers without an
// enumerator.
struct StateCase {
    int32_t state;
    pb::ServiceState wire;
    const char* text;
};

TEST(ServiceStateMapping, CoreStatesMapOntoTheWireNumbering)
{
    // The last three rows expect the unspecified wire value and a text carrying the signed decimal
    // number; INT32_MIN is the extreme, as its magnitude does not fit in an int32_t.
    const std::vector<StateCase> cases = {
        {ServiceState::NONE, pb::SERVICE_STATE_UNSPECIFIED, "NONE"},
        {ServiceState::STARTING, pb::SERVICE_STATE_STARTING, "STARTING"},
        {ServiceState::FAILED, pb::SERVICE_STATE_FAILED, "FAILED"},
        {ServiceState::SYNCHRONIZING, pb::SERVICE_STATE_SYNCHRONIZING, "SYNCHRONIZING"},
        {ServiceState::MIGRATING, pb::SERVICE_STATE_MIGRATING, "MIGRATING"},
        {ServiceState::OPERATIONAL, pb::SERVICE_STATE_OPERATIONAL, "OPERATIONAL"},
        {ServiceState::DEGRADED, pb::SERVICE_STATE_DEGRADED, "DEGRADED"},
        {7, pb::SERVICE_STATE_UNSPECIFIED, "undefined 7"},
        {-1, pb::SERVICE_STATE_UNSPECIFIED, "undefined -1"},
        {INT32_MIN, pb::SERVICE_STATE_UNSPECIFIED, "undefined -2147483648"},
    };
    for (const StateCase& c : cases) {
        const auto state = static_cast<ServiceState::State>(c.state);
        EXPECT_EQ(qv::vdk::ToProtoServiceState(state), c.wire) << c.state;
        EXPECT_EQ(ServiceState::StateToString(state), c.text) << c.state;
    }
}

TEST(ServiceStateMapping, DegradationReasonsMapOntoTheWireNumbering)
{
    // Here 3 and -1 stand for input outside the mapped reasons and must give the same result as 0.
    const std::vector<std::pair<int32_t, pb::ServiceStateReason>> cases = {
        {0, pb::SERVICE_STATE_REASON_UNSPECIFIED},
        {ServiceState::INVALID_CONFIGURATION, pb::SERVICE_STATE_REASON_INVALID_CONFIGURATION},
        {ServiceState::CAMERAS_DEGRADED, pb::SERVICE_STATE_REASON_CAMERAS_DEGRADED},
        {3, pb::SERVICE_STATE_REASON_UNSPECIFIED},
        {-1, pb::SERVICE_STATE_REASON_UNSPECIFIED},
    };
    for (const auto& [reason, wire] : cases) {
        EXPECT_EQ(qv::vdk::ToProtoServiceStateReason(static_cast<ServiceState::DegradationReason>(reason)), wire)
            << reason;
    }
}

}  // namespace
