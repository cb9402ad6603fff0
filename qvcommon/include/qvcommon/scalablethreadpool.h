// The thread pool of the service: creates event loops on demand up to the
// limit and reuses released ones. Released loops keep their idle threads
// until the pool is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "qvcommon/threadpool.h"

namespace qv {

class ScalableThreadPool : public ThreadPool {
 public:
  explicit ScalableThreadPool(size_t pool_size);
  ~ScalableThreadPool() override;

  std::shared_ptr<IOService> GetIOService() override;
  void ReleaseIOService(const std::shared_ptr<IOService>& service) override;

 private:
  int32_t in_use_ = 0;
  std::unordered_map<int32_t, std::shared_ptr<IOService>> free_;
};

}  // namespace qv
