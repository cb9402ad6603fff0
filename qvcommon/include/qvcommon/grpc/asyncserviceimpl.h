// Base of the asynchronous gRPC services. It owns the server completion
// queues of one service, a group of worker threads that all run one
// io_context, and one poller thread per queue. A poller only takes events
// off its queue and hands each tag's callback to the strand the tag carries;
// the workers run the callbacks, so all completions of one call run one at a
// time on that call's strand and never on a poller.
//
// The derived service moves its queues in, calls Start at the end of its
// constructor and arms its acceptors in CreateAcceptors. Whoever owns the
// grpc::Server shuts it down before calling Shutdown here (gRPC requires the
// server to be shut down before its completion queues); Shutdown then drains
// every queue so that no event is left behind. A derived class whose
// callbacks reach its own members calls Shutdown in its own destructor, before
// those members go away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <grpcpp/completion_queue.h>

namespace qv {

using IOContextStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The record a completion-queue tag points to. It must stay valid until its
// event has been taken off the queue; the poller copies both fields before
// handing them on, so the callback may free or reuse the record. Its strand
// belongs to the service's io_context and must be destroyed before the
// service is.
struct RpcTag {
  IOContextStrand strand;
  std::function<void(bool ok)> callback;
};

// gRPC orders the start of an operation before the queue event of its tag
// with locks of its own, which ThreadSanitizer cannot see in the system
// library. Publishing a record once it is filled, before the first operation
// that carries it starts, pairs with the poller taking its events and makes
// that order visible; it does nothing in other builds.
void PublishTag(const RpcTag& tag);

class AsyncServiceImpl {
 public:
  using CompletionQueues = std::vector<std::unique_ptr<grpc::ServerCompletionQueue>>;

  virtual ~AsyncServiceImpl();

  AsyncServiceImpl(const AsyncServiceImpl&) = delete;
  AsyncServiceImpl& operator=(const AsyncServiceImpl&) = delete;

  // Stops the io_context and joins the workers (handlers still queued are
  // dropped), then shuts the queues down and drains them (events that arrive
  // now are dropped, their callbacks never run) and joins the pollers. Runs
  // once; later calls return at once. Never call it from a worker or a
  // poller of the same service.
  void Shutdown();

  // Posting a request on a queue that is shut down ends the process, so every
  // arming of an acceptor holds this shared guard while it posts, and
  // Shutdown takes it exclusively and closes arming before the queues go
  // down. The guard does not own its lock once arming is closed: the caller
  // then arms nothing.
  std::shared_lock<std::shared_mutex> HoldArming();

  // A stream has been cleaned up: the memory its client held (its queue,
  // gRPC's buffers) is free but stays resident in the allocator. Once the
  // calls that close together are gone, kReleaseDelay later, the free pages
  // go back to the system; one pass per burst. Any thread.
  void ReleaseFreedMemorySoon();
  static constexpr std::chrono::milliseconds kReleaseDelay{1000};

 protected:
  explicit AsyncServiceImpl(CompletionQueues completion_queues);

  // Starts workers, arms the acceptors on this thread, then starts one poller
  // per queue (queue i is served by poller i); returns once every thread runs
  // under its name. Not called after Shutdown.
  void Start(const std::string& name, int32_t worker_threads, int32_t scale);
  void StartWorkers(int32_t count);
  void StopWorkers();

  // Registers the initial acceptors of every RPC on the queues.
  virtual void CreateAcceptors(int32_t scale) = 0;

  // Acceptors to pre-arm for one RPC of the given weight: the ceiling of
  // weight * scale / 8, at least 1.
  static int32_t GetAcceptorCount(int32_t weight, int32_t scale);

  // Runs at the end of the first Shutdown, once no poller or worker runs:
  // a derived service drops what no completion will ever release.
  virtual void AfterShutdown() {}

  CompletionQueues completion_queues_;
  std::vector<std::thread> pollers_;
  boost::asio::io_context io_context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guard_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::string name_;
  // Of io_context_ (an interval of the monotonic clock); touched only by
  // whoever set release_armed_.
  boost::asio::steady_timer release_timer_{io_context_};
  std::atomic<bool> release_armed_{false};

 private:
  void Poll(size_t index);
  void Work(int32_t index);
  // Start-up handshake: each new thread reports once it carries its name.
  void ReportNamed();
  void WaitNamed(size_t count);
  static void RunHandler(const std::function<void(bool)>& callback, bool ok, const std::string& name);

  std::shared_mutex arming_mutex_;
  bool arming_closed_ = false;  // guarded by arming_mutex_
  std::mutex named_mutex_;
  std::condition_variable named_cv_;
  size_t named_ = 0;  // threads started so far that have named themselves
};

}  // namespace qv
