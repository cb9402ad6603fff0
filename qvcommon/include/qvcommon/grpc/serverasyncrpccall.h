// The call side of one asynchronous RPC: the object that owns the gRPC server
// context of a call and runs its state machine from completion-queue events.
// Concrete calls (one per service) derive from it; their strategies read the
// strand to post their own completions onto the call and may end a call early
// through MarkFinished, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "qvcommon/grpc/asyncserviceimpl.h"

namespace qv {

// Always held in an atomic with sequentially consistent loads and stores.
enum class CallStatus : int32_t {
  CREATE = 0,      // constructed, request not yet posted
  PROCESS = 1,     // request posted; the next completion is a client call
  PROCESSING = 2,  // a streaming call between operations
  FINISH = 3,      // final operation issued; the next completion ends the call
  CANCELLED = 4,   // failed, cancelled, or a completion came back with ok false
};

class ServerAsyncRpcCall {
 public:
  explicit ServerAsyncRpcCall(boost::asio::io_context::executor_type executor) : strand_(executor) {}
  virtual ~ServerAsyncRpcCall() = default;
  ServerAsyncRpcCall(const ServerAsyncRpcCall&) = delete;
  ServerAsyncRpcCall& operator=(const ServerAsyncRpcCall&) = delete;

  virtual uint32_t GetId() const = 0;
  virtual CallStatus GetStatus() const = 0;
  virtual void Proceed(bool ok) = 0;
  virtual void CheckRpcDone(bool ok) = 0;
  virtual void MarkFinished() { status_.store(CallStatus::FINISH); }
  // The service has begun to stop; any thread.
  virtual bool StopBegun() const { return false; }

  const IOContextStrand& GetStrand() const { return strand_; }
  // Milliseconds since the epoch when the client call arrived; 0 before.
  // Written and read on the call's strand.
  int64_t GetStartTime() const { return start_time_; }

 protected:
  IOContextStrand strand_;
  std::atomic<CallStatus> status_{CallStatus::CREATE};
  std::atomic<bool> started_{false};  // a client call has arrived
  int64_t start_time_ = 0;
};

}  // namespace qv
