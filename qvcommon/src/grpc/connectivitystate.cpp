/*
 * Turns a gRPC channel connectivity state into its upper-case name without the enum's prefix; a
 * value outside the five handled ones gives "UNKNOWN".
 */
#include "qvcommon/grpc/connectivitystate.h"

namespace qv {

std::string ConnectivityStateToString(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
    default:
      return "UNKNOWN";
  }
}

}  // namespace qv
