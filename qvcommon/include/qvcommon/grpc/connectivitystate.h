// Text form of a gRPC channel's connectivity state, for log lines.
#pragma once

#include <string>

#include <grpc/grpc.h>

namespace qv {

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN"; "UNKNOWN"
// for anything else.
std::string ConnectivityStateToString(grpc_connectivity_state state);

}  // namespace qv
