/*
 * Stores the requested pool size and logs it between entry and exit lines; the constructor body
 * starts no thread.
 */
#include "qvcommon/threadpool.h"

#include "kwel_abstraction/log.h"

namespace qv {

using namespace kwel::abstraction;

ThreadPool::ThreadPool(size_t pool_size) : pool_size_(pool_size) {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> ThreadPool::" << "ThreadPool" << " poolSize=" << pool_size_;
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# ThreadPool::" << "ThreadPool";
}

}  // namespace qv
