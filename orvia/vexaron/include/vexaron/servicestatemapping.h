#pragma once

#include "orvia/vexaron/recording/v1/types.pb.h"
#include "vexaron/servicestate.h"

namespace qv::vdk {

// Conversions of the service core's state values into their wire enums,
// applied by the notification stream when it fills a ServiceStateChange.
// Numbers without a name answer the wire's unspecified value.
orvia::vexaron::recording::v1::ServiceState ToProtoServiceState(ServiceState::State state);
orvia::vexaron::recording::v1::ServiceStateReason ToProtoServiceStateReason(
    ServiceState::DegradationReason reason);

}  // namespace qv::vdk
