// qv::IPCManager: the process-wide switchboard between the transport
// handlers that receive events from other processes of the console and the
// in-process observers of those events, one observer per event id. Any
// thread may call any operation; observers run on the delivering handler's
// thread without a manager lock held, so they may (un)register from inside
// IPCEventNotify. event_mutex_ and handler_mutex_ are never held together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/json/value.hpp>

namespace qv {

// What a transport handler calls for each event it receives.
class IBaseIPCHandlerObserver {
 public:
  virtual ~IBaseIPCHandlerObserver() = default;
  // The payload is borrowed for the duration of the call.
  virtual int64_t OnIPCEvent(void* source, uint64_t event_id, const boost::json::value* payload) = 0;
};

// A receiver of the events of one id.
class IPCEventObserver {
 public:
  virtual ~IPCEventObserver() = default;
  // arg is always null; the payload is borrowed for the duration of the call.
  virtual int64_t IPCEventNotify(uint64_t event_id, void* arg, const boost::json::value* payload) = 0;
};

class IPCManager : public IBaseIPCHandlerObserver, public std::enable_shared_from_this<IPCManager> {
 public:
  // Created on the first call, which must complete before other threads call.
  static std::shared_ptr<IPCManager> GetInstance();

  IPCManager() = default;
  ~IPCManager() override;
  IPCManager(const IPCManager&) = delete;
  IPCManager& operator=(const IPCManager&) = delete;

  // Uninit, then keeps the context until the next Uninit.
  int64_t Init(std::shared_ptr<void> context);
  // Drops the context, every observer and every handler.
  void Uninit();

  // Transport handlers are only kept alive here; the same one may be added
  // twice.
  int64_t AddIPCHandler(std::shared_ptr<void> handler);
  // Removes the first entry holding the same object.
  void RemoveIPCHandler(const std::shared_ptr<void>& handler);
  void RemoveAllIPCHandler();

  // Replaces an earlier observer of the id.
  int64_t RegisterIPCEvent(uint64_t event_id, std::shared_ptr<IPCEventObserver> observer);
  void UnregisterIPCEvent(uint64_t event_id);

  // Hands the event to the id's observer, if any; always 0.
  int64_t OnIPCEvent(void* source, uint64_t event_id, const boost::json::value* payload) override;

  void SetVerbose(uint32_t verbose) { verbose_ = verbose; }

 private:
  std::shared_ptr<void> context_;
  uint32_t verbose_ = 0;
  std::mutex event_mutex_;
  std::map<uint64_t, std::shared_ptr<IPCEventObserver>> observers_;
  std::mutex handler_mutex_;
  std::vector<std::shared_ptr<void>> handlers_;
};

}  // namespace qv
