// One unit of image work of the snapshot service: started once on an
// executor of the image thread pool, it does its work there in one go and
// tells its observer (Snapshots) once that it has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "qvcommon/ioservice.h"

namespace qv::vdk {

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  class OperationObserver {
   public:
    // Once per operation, on the operation's executor thread (or on the
    // caller's when a start failed).
    virtual void OperationDone(std::shared_ptr<Operation> operation) = 0;
    virtual ~OperationObserver() = default;
  };

  explicit Operation(OperationObserver* observer);
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Posts DoWork and then NotifyDone onto the executor; a failure to post
  // throws to the caller.
  virtual void Start(std::shared_ptr<qv::IOService> executor);
  virtual void DoWork() = 0;

  // Tells the observer, on the first call only; safe from any thread.
  void NotifyDone();

  uint64_t Id() const { return id_; }
  std::shared_ptr<qv::IOService> Executor() const { return executor_; }

 protected:
  const uint64_t id_;
  std::atomic<bool> done_{false};
  OperationObserver* observer_;
  std::shared_ptr<qv::IOService> executor_;
};

// Runs one step of the snapshot service itself on the pool.
class OperationCallback : public Operation {
 public:
  OperationCallback(OperationObserver* observer, std::function<void()> work)
      : Operation(observer), work_(std::move(work)) {}
  void DoWork() override {
    if (work_) work_();
  }

 private:
  std::function<void()> work_;
};

}  // namespace qv::vdk
