#include "qvcommon/grpc/asyncserviceimpl.h"

#include <chrono>
#include <exception>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <grpc/support/time.h>

#include "common/platform.h"
#include "common/systemutils.h"
#include "kwel_abstraction/log.h"

#if defined(__SANITIZE_THREAD__)
#define QV_TSAN_TAGS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN_TAGS 1
#endif
#endif
#ifdef QV_TSAN_TAGS
#include <sanitizer/tsan_interface.h>
#endif

namespace qv {

using namespace kwel::abstraction;

namespace {

void TakeTag(const RpcTag* tag) {
#ifdef QV_TSAN_TAGS
  __tsan_acquire(const_cast<RpcTag*>(tag));
#else
  (void)tag;
#endif
}

}  // namespace

void PublishTag(const RpcTag& tag) {
#ifdef QV_TSAN_TAGS
  __tsan_release(const_cast<RpcTag*>(&tag));
#else
  (void)tag;
#endif
}

AsyncServiceImpl::AsyncServiceImpl(CompletionQueues completion_queues)
    : completion_queues_(std::move(completion_queues)) {}

AsyncServiceImpl::~AsyncServiceImpl() {
  Shutdown();
}

void AsyncServiceImpl::Start(const std::string& name, int32_t worker_threads, int32_t scale) {
  name_ = name;
  stopping_.store(false);
  StartWorkers(worker_threads);
  CreateAcceptors(scale);
  for (size_t i = 0; i < completion_queues_.size(); ++i) {
    pollers_.emplace_back(&AsyncServiceImpl::Poll, this, i);
  }
  WaitNamed(workers_.size() + pollers_.size());
}

void AsyncServiceImpl::StartWorkers(int32_t count) {
  if (!work_guard_) work_guard_.emplace(boost::asio::make_work_guard(io_context_));
  for (int32_t i = 0; i < count; ++i) {
    workers_.emplace_back(&AsyncServiceImpl::Work, this, i);
  }
  WaitNamed(workers_.size() + pollers_.size());
}

void AsyncServiceImpl::ReportNamed() {
  std::lock_guard<std::mutex> lock(named_mutex_);
  ++named_;
  named_cv_.notify_all();
}

void AsyncServiceImpl::WaitNamed(size_t count) {
  std::unique_lock<std::mutex> lock(named_mutex_);
  named_cv_.wait(lock, [&] { return named_ >= count; });
}

void AsyncServiceImpl::Work(int32_t index) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> AsyncServiceImpl::" << "operator()" << " " << name_ << " worker " << index
                           << " started";
  setThreadName((name_ + "_w_" + std::to_string(index)).c_str());
  ReportNamed();
  for (;;) {
    try {
      io_context_.run();
      break;  // stopped
    } catch (const std::exception& e) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! AsyncServiceImpl::" << name_ << " worker " << index
                                << " caught exception: " << e.what() << " - restarting run loop";
    } catch (...) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "!!! AsyncServiceImpl::" << name_ << " worker " << index
                                << " caught unknown exception - restarting run loop";
    }
    if (stopping_.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# AsyncServiceImpl::" << "operator()" << " " << name_ << " worker " << index
                           << " finished ########################";
}

void AsyncServiceImpl::Poll(size_t index) {
  setThreadName((name_ + "_poller_" + std::to_string(index)).c_str());
  ReportNamed();
  grpc::ServerCompletionQueue* queue = completion_queues_[index].get();
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    const auto status = queue->AsyncNext(&tag, &ok, gpr_inf_future(GPR_CLOCK_REALTIME));
    if (status == grpc::CompletionQueue::SHUTDOWN) break;
    // Once stopping, events are only drained: their owners may already be
    // gone, so their callbacks must not run.
    if (status != grpc::CompletionQueue::GOT_EVENT || tag == nullptr || stopping_.load()) continue;
    const auto* rpc_tag = static_cast<const RpcTag*>(tag);
    TakeTag(rpc_tag);
    if (!rpc_tag->callback) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "    AsyncServiceImpl::" << "operator()" << " " << name_ << " poller " << index
                                << " tag is nullptr or has no callback";
      continue;
    }
    // Copies: the callback may free or reuse the tag once it runs.
    IOContextStrand strand = rpc_tag->strand;
    std::function<void(bool)> callback = rpc_tag->callback;
    boost::asio::dispatch(strand, [callback = std::move(callback), ok, name = name_] {
      RunHandler(callback, ok, name);
    });
  }
  KWEL_LOG(LOG_LEVEL_WARNING) << "    AsyncServiceImpl::" << "operator()" << " " << name_ << " poller " << index
                              << " shutdown";
}

void AsyncServiceImpl::RunHandler(const std::function<void(bool)>& callback, bool ok, const std::string& name) {
  try {
    callback(ok);
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    AsyncServiceImpl::" << name << " RPC handler threw: " << e.what();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "    AsyncServiceImpl::" << name << " RPC handler threw unknown exception";
  }
}

int32_t AsyncServiceImpl::GetAcceptorCount(int32_t weight, int32_t scale) {
  const int64_t product = static_cast<int64_t>(weight) * scale;
  if (product > 8) return static_cast<int32_t>((product + 7) / 8);
  return 1;
}

std::shared_lock<std::shared_mutex> AsyncServiceImpl::HoldArming() {
  std::shared_lock<std::shared_mutex> guard(arming_mutex_);
  if (arming_closed_) guard.unlock();
  return guard;
}

void AsyncServiceImpl::ReleaseFreedMemorySoon() {
  if (stopping_.load() || release_armed_.exchange(true)) return;
  // The calls of a burst are released while the timer runs; one pass then
  // takes the memory of all of them.
  release_timer_.expires_after(kReleaseDelay);
  release_timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) ReleaseFreeHeapMemory();
    release_armed_.store(false);
  });
}

// Order: the workers are stopped and joined before the queues shut down.
// Every answer, write or arming runs on a worker, inside a call's strand;
// an operation started on a queue that is already shut ends the process, so
// none may run once the first queue goes down. What the workers left queued
// is dropped with the io_context; the pollers meanwhile drop every event.
void AsyncServiceImpl::Shutdown() {
  if (stopping_.exchange(true)) return;
  {
    // Waits for armings in progress; none starts afterwards.
    std::unique_lock<std::shared_mutex> closing(arming_mutex_);
    arming_closed_ = true;
  }
  io_context_.stop();
  StopWorkers();
  for (auto& queue : completion_queues_) queue->Shutdown();
  for (auto& poller : pollers_) {
    if (poller.joinable()) poller.join();
  }
  // A queue without a poller (Start failed part-way, or never ran) is
  // drained here: gRPC must not destroy a queue with events left in it.
  for (size_t i = pollers_.size(); i < completion_queues_.size(); ++i) {
    void* tag = nullptr;
    bool ok = false;
    while (completion_queues_[i]->Next(&tag, &ok)) {
    }
  }
  pollers_.clear();
  AfterShutdown();
}

void AsyncServiceImpl::StopWorkers() {
  if (!workers_.empty()) {
    if (work_guard_ && work_guard_->owns_work()) work_guard_->reset();
    for (size_t i = 0; i < workers_.size(); ++i) boost::asio::post(io_context_, [] {});
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }
  work_guard_.reset();
}

}  // namespace qv
