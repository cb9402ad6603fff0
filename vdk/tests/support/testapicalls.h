// TestAPI calls that end-to-end tests make on a running recorder.
#pragma once

#include <cstdint>
#include <memory>

#include <grpcpp/grpcpp.h>

namespace qv::vdk::vdktest {

// SetTime FROZEN at millis (since the epoch), with a 30 s deadline.
grpc::Status FreezeServiceTime(const std::shared_ptr<grpc::Channel>& channel, int64_t millis);

}  // namespace qv::vdk::vdktest
