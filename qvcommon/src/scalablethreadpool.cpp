/*
 * Lends out IOService objects, each with a thread of its own, up to a fixed number at a time.
 * GetIOService prefers a returned service over a new one and gives null when the limit is reached;
 * ReleaseIOService puts a service back for reuse, with its thread still running. The free list and
 * the count of lent services change together under one mutex.
 */
#include "qvcommon/scalablethreadpool.h"

#include <thread>

#include "kwel_abstraction/log.h"

namespace qv {

using namespace kwel::abstraction;

ScalableThreadPool::ScalableThreadPool(size_t pool_size) : ThreadPool(pool_size) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> ScalableThreadPool::" << "ScalableThreadPool" << " poolSize=" << pool_size_;
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# ScalableThreadPool::" << "ScalableThreadPool";
}

ScalableThreadPool::~ScalableThreadPool() {
  free_.clear();
}

std::shared_ptr<IOService> ScalableThreadPool::GetIOService() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A pool size of 0 is replaced at the first request by the number of hardware threads.
  if (pool_size_ == 0) pool_size_ = std::thread::hardware_concurrency();

  std::shared_ptr<IOService> service;
  if (!free_.empty()) {
    auto it = free_.begin();
    service = std::move(it->second);
    free_.erase(it);
    ++in_use_;
    KWEL_LOG(LOG_LEVEL_DEBUG) << "    ScalableThreadPool::" << "GetIOService" << " get service_id=" << service->GetId()
                              << " from pool";
  } else if (static_cast<size_t>(in_use_) < pool_size_) {
    // Reached only with an empty free list, so in_use_ is the number of services lent out. With a
    // pool size of 2, two calls create services and a third gets null until one is released.
    service = std::make_shared<IOService>();
    ++in_use_;
    KWEL_LOG(LOG_LEVEL_DEBUG) << "    ScalableThreadPool::" << "GetIOService" << " create service_id=" << service->GetId();
  } else {
    KWEL_LOG(LOG_LEVEL_WARNING) << "    ScalableThreadPool::" << "GetIOService"
                                << " has already up to the limitation of the thread pool, and all threads are in used.";
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# ScalableThreadPool::" << "GetIOService" << " inUsed=" << in_use_
                            << " free=" << free_.size();
  return service;
}

void ScalableThreadPool::ReleaseIOService(const std::shared_ptr<IOService>& service) {
  if (!service) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# ScalableThreadPool::" << "ReleaseIOService" << " Null pointer of service.";
    return;
  }
  KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> ScalableThreadPool::" << "ReleaseIOService" << " Release service_id="
                            << service->GetId();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto key = static_cast<int32_t>(service->GetId());
  // A second release of a service that is still free would lower in_use_ twice and let the pool
  // grow past its limit.
  if (free_.count(key) != 0) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# ScalableThreadPool::" << "ReleaseIOService" << " service_id=" << service->GetId()
                                << " is already released.";
    return;
  }
  free_.emplace(key, service);
  --in_use_;
  KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# ScalableThreadPool::" << "ReleaseIOService" << " inUsed=" << in_use_
                            << " free=" << free_.size();
}

}  // namespace qv
