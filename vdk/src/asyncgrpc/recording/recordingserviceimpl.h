// RecordingServiceImpl: the asynchronous RecordingAPI service ("rs"). Its
// constructor starts the workers, arms the first acceptors of every RPC and
// starts one poller per completion queue, so it serves once constructed.
// Every live call is kept in a table by id until it is cleaned up.
//
// Threads: constructed and shut down on "vdk_gs"/the main thread; the
// observer operations run on its workers, from the calls' strands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "asyncgrpc/recording/recordingrpccall.h"
#include "qvcommon/grpc/asyncserviceimpl.h"

namespace qv::vdk {

class RecordingServiceImpl : public qv::AsyncServiceImpl, public RecordingRpcCall::Observer {
 public:
  using AsyncService = RecordingRpcCall::AsyncService;
  using CallTable = std::unordered_map<uint32_t, std::shared_ptr<RecordingRpcCall>>;

  RecordingServiceImpl(AsyncService* service, CompletionQueues queues, int32_t worker_threads, int32_t scale);
  ~RecordingServiceImpl() override;

  void OnCallCreated(std::shared_ptr<RecordingRpcCall> call) override;
  void OnCallClosed(uint32_t id, std::shared_ptr<RecordingRpcCall> call) override;
  std::shared_lock<std::shared_mutex> HoldArming() override { return qv::AsyncServiceImpl::HoldArming(); }

  // The stop, in this order, before the server shuts down:
  // BeginStop: RecordChunk calls processed from now on are answered
  // UNAVAILABLE, and the streams are cancelled (they never end by
  // themselves).
  void BeginStop();
  // Waits until deadline at most: without chunks, until every started call
  // whose answer comes from work elsewhere is answered and closed (those
  // answers are given); with chunks, until the calls answered at once during
  // the stop (RecordChunk) that are in flight now are closed.
  void WaitForAnswers(std::chrono::steady_clock::time_point deadline, bool chunks = false);
  // TryCancel on every call that has started, streaming ones first, except
  // those answered at once during the stop. Armed acceptors stay.
  void CancelActiveCalls();
  bool StopBegun() const override { return stop_begun_.load(); }

  // Copies of the tables (tests).
  CallTable UnaryCalls();
  CallTable StreamingCalls();

  using qv::AsyncServiceImpl::GetAcceptorCount;

 protected:
  void CreateAcceptors(int32_t scale) override;
  void AfterShutdown() override;

 private:
  void File(const std::shared_ptr<RecordingRpcCall>& call);
  // Files and arms one acceptor; false when arming failed.
  bool ArmFirst(const std::shared_ptr<RecordingStrategy>& strategy, const std::string& name);

  AsyncService* const service_;
  std::mutex mutex_;  // guards both tables
  CallTable unary_calls_;
  CallTable streaming_calls_;
  std::condition_variable closed_;  // with mutex_: a call left a table during the stop
  std::atomic<bool> stop_begun_{false};
  const bool trace_;
};

}  // namespace qv::vdk
