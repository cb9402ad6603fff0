/*
 * Keeps a context, a list of opaque handlers and one observer per event id, and passes a reported
 * event to the observer of its id. Handlers and observers have a mutex each, held only while their
 * container is changed or searched. Entries taken out are released after the lock, and observers
 * are called without it, so their code may call back into the manager. Init first drops everything
 * held, so handlers and observers have to be added after it.
 */
#include "qvcommon/ipcmanager.h"

#include <algorithm>
#include <utility>

#include "kwel_abstraction/log.h"
#include "qvcommon/servicecodes.h"

namespace qv {

using namespace kwel::abstraction;

namespace {

// Entry and exit trace lines of one operation when verbose.
class Trace {
 public:
  Trace(uint32_t verbose, const char* method) : verbose_(verbose != 0), method_(method) {
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> IPCManager::" << method_;
    }
  }
  ~Trace() {
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# IPCManager::" << method_;
    }
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  bool verbose_;
  // Only the pointer is kept, so the name must outlive the trace; the callers here pass string
  // literals.
  const char* method_;
};

}  // namespace

std::shared_ptr<IPCManager> IPCManager::GetInstance() {
  static std::shared_ptr<IPCManager> instance = std::make_shared<IPCManager>();
  return instance;
}

IPCManager::~IPCManager() { Uninit(); }

int64_t IPCManager::Init(std::shared_ptr<void> context) {
  Trace trace(verbose_, "Init");
  Uninit();
  context_ = std::move(context);
  return 0;
}

void IPCManager::Uninit() {
  Trace trace(verbose_, "Uninit");
  // Moved into a local so that the context lives until the end of the function, after the
  // observers and handlers are gone.
  std::shared_ptr<void> context = std::move(context_);
  std::map<uint64_t, std::shared_ptr<IPCEventObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    observers.swap(observers_);
  }
  RemoveAllIPCHandler();
  // The references go here, after the locks, so that their destructors may
  // call back into the manager.
}

int64_t IPCManager::AddIPCHandler(std::shared_ptr<void> handler) {
  Trace trace(verbose_, "AddIPCHandler");
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# IPCManager::" << "AddIPCHandler" << " FAILED! handler is null pointer";
    return kErrFailed;
  }
  std::lock_guard<std::mutex> lock(handler_mutex_);
  // Duplicates are not looked for: a handler added twice is held twice and needs two removals.
  handlers_.push_back(std::move(handler));
  return 0;
}

void IPCManager::RemoveIPCHandler(const std::shared_ptr<void>& handler) {
  Trace trace(verbose_, "RemoveIPCHandler");
  if (!handler) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# IPCManager::" << "RemoveIPCHandler" << " FAILED! handler is null pointer";
    return;
  }
  // Declared outside the locked block, so the last reference may go only after the mutex is free.
  std::shared_ptr<void> removed;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    const auto it = std::find_if(handlers_.begin(), handlers_.end(),
                                 [&](const std::shared_ptr<void>& entry) { return entry.get() == handler.get(); });
    if (it != handlers_.end()) {
      removed = std::move(*it);
      handlers_.erase(it);
    }
  }
}

void IPCManager::RemoveAllIPCHandler() {
  Trace trace(verbose_, "RemoveAllIPCHandler");
  std::vector<std::shared_ptr<void>> removed;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    removed.swap(handlers_);
  }
}

int64_t IPCManager::RegisterIPCEvent(uint64_t event_id, std::shared_ptr<IPCEventObserver> observer) {
  Trace trace(verbose_, "RegisterIPCEvent");
  if (!observer) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "<-# IPCManager::" << "RegisterIPCEvent" << " FAILED! handler is null pointer";
    return kErrFailed;
  }
  std::shared_ptr<IPCEventObserver> replaced;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    // A new id gets an empty slot here; for a known id the former observer is replaced, and
    // released after the lock.
    std::shared_ptr<IPCEventObserver>& slot = observers_[event_id];
    replaced = std::move(slot);
    slot = std::move(observer);
  }
  return 0;
}

void IPCManager::UnregisterIPCEvent(uint64_t event_id) {
  Trace trace(verbose_, "UnregisterIPCEvent");
  std::shared_ptr<IPCEventObserver> removed;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    const auto it = observers_.find(event_id);
    if (it != observers_.end()) {
      removed = std::move(it->second);
      observers_.erase(it);
    }
  }
  if (!removed) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "<-# IPCManager::" << "UnregisterIPCEvent"
                                << " FAILED! None existing event type: " << event_id;
  }
}

int64_t IPCManager::OnIPCEvent(void* /*source*/, uint64_t event_id, const boost::json::value* payload) {
  Trace trace(verbose_, "OnIPCEvent");
  // This own reference keeps the observer alive during the call, even if another thread
  // unregisters it meanwhile. Such an observer can therefore still be notified shortly after
  // UnregisterIPCEvent has returned.
  std::shared_ptr<IPCEventObserver> observer;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    const auto it = observers_.find(event_id);
    if (it != observers_.end()) {
      observer = it->second;
    }
  }
  if (observer) {
    observer->IPCEventNotify(event_id, nullptr, payload);
  }
  // An event without an observer is no error: it is dropped and the result is 0 as well.
  return 0;
}

}  // namespace qv
