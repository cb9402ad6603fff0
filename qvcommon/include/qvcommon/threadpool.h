// Pool of event loops (qv::IOService): hands a loop out for one piece of work
// and takes it back afterwards. Any thread may call it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "qvcommon/ioservice.h"

namespace qv {

class ThreadPool {
 public:
  // pool_size is the limit of loops in use; 0 means the number of hardware
  // threads, resolved on first use.
  explicit ThreadPool(size_t pool_size);
  virtual ~ThreadPool() = default;

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Null when the limit is reached.
  virtual std::shared_ptr<IOService> GetIOService() = 0;
  virtual void ReleaseIOService(const std::shared_ptr<IOService>& service) = 0;

 protected:
  size_t pool_size_;
  std::mutex mutex_;  // guards the members of the derived pool
};

}  // namespace qv
