// Pieces of the snapshot tests: a latch that operations wait on, an
// observer that counts completions, and the real image pool counting its
// executors out and back, so that a test can wait until the snapshot
// service has let go of every one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "qvcommon/scalablethreadpool.h"
#include "thumbnail/operation.h"

namespace qv::vdk::snapshottest {

// Opens once; every waiter goes on.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class CountingObserver : public Operation::OperationObserver {
 public:
  void OperationDone(std::shared_ptr<Operation>) override { ++calls; }
  int calls = 0;
};

// The real pool, counting executors out and back so that a test can wait
// until the service has let go of every one before it is destroyed.
class CountingPool : public qv::ThreadPool {
 public:
  explicit CountingPool(size_t size) : qv::ThreadPool(size), pool_(size) {}
  std::shared_ptr<qv::IOService> GetIOService() override {
    auto service = pool_.GetIOService();
    std::lock_guard<std::mutex> lock(countMutex_);
    if (service) ++out_;
    return service;
  }
  void ReleaseIOService(const std::shared_ptr<qv::IOService>& service) override {
    pool_.ReleaseIOService(service);
    std::lock_guard<std::mutex> lock(countMutex_);
    --out_;
    cv_.notify_all();
  }
  bool WaitAllBack() {
    std::unique_lock<std::mutex> lock(countMutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return out_ == 0; });
  }

 private:
  qv::ScalableThreadPool pool_;
  std::mutex countMutex_;
  std::condition_variable cv_;
  int out_ = 0;
};

}  // namespace qv::vdk::snapshottest
