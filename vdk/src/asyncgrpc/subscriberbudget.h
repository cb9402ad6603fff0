// SubscriberBudget: one budget, for the whole process, of the bytes that the
// server streams hold for their clients (the Notifications and
// LiveTimelapse subscribers): what waits in their queues and the write in
// flight. Each stream bounds its own queue; this bounds their sum, so the
// recorder's memory does not grow with the number of clients that stop
// reading. When the sum passes the limit, the stream that holds the most is
// told to end (as its own bound would end it) and its bytes leave the sum
// at once.
//
// A stream joins when its call starts, reports what it holds whenever that
// changes, and leaves when its call is cleaned up.
//
// Threads: any. mutex_ may be taken inside a stream's own lock and nothing
// is called while it is held; a stream chosen to end is told afterwards, on
// the reporting thread, and must only post its end onto its call's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv::vdk {

class SubscriberBudget {
 public:
  // A stream under the budget.
  class Member {
   public:
    // The budget chose this stream (it held held bytes of total, over the
    // limit): post the end of the stream, do nothing else here.
    virtual void EndForBudget(size_t held, size_t total, size_t limit) = 0;

   protected:
    ~Member() = default;
  };

  using Id = uint64_t;
  static constexpr size_t kDefaultLimit = size_t{64} << 20;

  explicit SubscriberBudget(size_t limit = kDefaultLimit);
  SubscriberBudget(const SubscriberBudget&) = delete;
  SubscriberBudget& operator=(const SubscriberBudget&) = delete;

  // The recorder's budget; its limit is set from the configuration at start.
  static SubscriberBudget& Process();
  // What a stream chosen to end logs: the sum, the limit and its own bytes.
  static std::string EndText(size_t held, size_t total, size_t limit);

  void SetLimit(size_t limit);
  size_t Limit() const;
  // Bytes held by the streams that have not been chosen to end.
  size_t Total() const;
  // Streams joined and not yet left.
  size_t Members() const;

  // Joins a stream holding nothing; never 0.
  Id Join(std::weak_ptr<Member> member);
  // The stream now holds held bytes. Over the limit the streams holding the
  // most are chosen until the sum fits again (this one among them). A stream
  // once chosen counts for nothing more; false for it (and for an id that
  // has left).
  bool Set(Id id, size_t held);
  void Leave(Id id);

 private:
  struct Entry {
    std::weak_ptr<Member> member;
    size_t held = 0;
    bool ended = false;
  };

  mutable std::mutex mutex_;
  size_t limit_;
  size_t total_ = 0;
  Id next_id_ = 1;
  std::unordered_map<Id, Entry> entries_;
};

}  // namespace qv::vdk
