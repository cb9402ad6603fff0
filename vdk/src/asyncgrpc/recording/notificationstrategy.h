// NotificationStrategy: serves one Notifications call, the server stream of
// recording changes, deletions, lost recordings, camera statistics and
// service states. From Process to Finish it is a subscriber of the request
// dispatcher under the call id.
//
// Threads: the observer operations run on whatever thread reports to the
// dispatcher (request handlers, heavy-task handlers, the housekeeper, the
// recording workers); they only check the type filter and post a copy of
// the payload onto the call's strand. Everything that touches the writer,
// the queue or a response runs on that strand. mutex_ guards the members
// below it; it is held only for short steps and never while calling out
// (dispatcher, writer, logging of a message), so nothing nests in it.
//
// A client that does not read makes responses wait in the queue. The queue
// is bounded (kMaxQueuedMessages responses or kMaxQueuedBytes encoded): a
// response that would exceed it drops what is queued and cancels the call,
// so the client re-subscribes and is sent the full statistics and the last
// state again; nothing else of the recorder waits for a subscriber. What the
// stream holds (its queue and the write in flight) also counts against the
// process-wide SubscriberBudget, which ends the stream the same way when it
// holds the most of all subscribers and their sum is over the budget. Lock
// order: mutex_, then the budget's.
//
// Always made with make_shared: the dispatcher and every posted closure hold
// the strategy, so it outlives all work aimed at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/async_stream.h>

#include "asyncgrpc/recording/recordingstrategy.h"
#include "asyncgrpc/subscriberbudget.h"
#include "vdk/requestdispatcher.h"

namespace qv::vdk {

class NotificationStrategy : public RecordingStrategy,
                             public std::enable_shared_from_this<NotificationStrategy>,
                             public RequestDispatcher::Observer,
                             public SubscriberBudget::Member {
 public:
  using Request = orvia::vexaron::recording::v1::NotificationsRequest;
  using Response = orvia::vexaron::recording::v1::NotificationsResponse;

  static constexpr size_t kMaxQueuedMessages = 1024;
  static constexpr size_t kMaxQueuedBytes = 32u << 20;

  NotificationStrategy(AsyncService* service, grpc::ServerCompletionQueue* completion_queue);
  ~NotificationStrategy() override;

  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override;
  bool Process() override;
  bool Processing() override;
  void Finish() override;
  std::shared_ptr<RecordingStrategy> NewInstance() override;
  bool IsStreaming() override { return true; }
  // Ends an idle cancelled call at once; with a write in flight its
  // completion ends it.
  void OnCancelled() override;

  void OnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes) override;
  void OnRecordingDeleted(const std::vector<DeletedRecordingInfo>& deletions) override;
  void OnCameraStats(const std::vector<qv::StreamStats>& stats) override;
  void OnLostRecordings(const std::list<LostRecordingInfo>& lost) override;
  void OnServiceStateChange(const RecordingServiceStateToSend& state) override;

  // Posts the end of the stream onto the call's strand.
  void EndForBudget(size_t held, size_t total, size_t limit) override;

 private:
  enum class Kind { kChanges, kDeletions, kStats, kLost, kState };
  // What the first steps of a DoOn operation found.
  struct Admission {
    bool go = false;  // build and queue the response
    std::string camera_filter;
  };

  // The observer side: filter, then post onto the strand.
  template <class Payload, class DoOn>
  void Observe(Kind kind, const char* op, const Payload& payload, DoOn do_on);
  // The first steps of every DoOn operation, on the strand; state_id only
  // for a state.
  Admission Admit(Kind kind, const char* op, int64_t state_id);
  // The last step: queue the response and start writing.
  void Enqueue(const char* op, std::shared_ptr<Response> response, bool is_state, int64_t state_id);

  void DoOnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes);
  void DoOnRecordingDeleted(const std::vector<DeletedRecordingInfo>& deletions);
  void DoOnCameraStats(const std::vector<qv::StreamStats>& stats);
  void DoOnLostRecordings(const std::list<LostRecordingInfo>& lost);
  void DoOnServiceStateChange(const RecordingServiceStateToSend& state);
  void SendNotification();
  // Issues Finish(CANCELLED) on the writer.
  void FinishStream(const char* op);
  void DoEndForBudget(size_t held, size_t total, size_t limit);
  // Under mutex_: drops the queue and marks the stream ended by the
  // recorder; false when it has ended already.
  bool TakeOverflowLocked();
  // After TakeOverflowLocked, without the lock: cancels the call and, with
  // no write in flight, writes the end.
  void EndOverflowed(const std::shared_ptr<qv::ServerAsyncRpcCall>& call, bool in_flight,
                     grpc::ServerAsyncWriter<Response>* writer, grpc::ServerContext* context, void* tag);
  // Under mutex_: tells the budget what the stream holds now.
  void ReportHeldLocked();

  struct Queued {
    std::shared_ptr<Response> response;
    size_t encoded;  // for this stream's bound
    size_t space;    // in memory, for the budget
  };

  bool Traced(Kind kind) const;

  std::mutex mutex_;
  std::shared_ptr<Request> request_;
  std::unique_ptr<grpc::ServerAsyncWriter<Response>> writer_;
  grpc::ServerContext* context_ = nullptr;  // the call's, valid while the call is held
  std::deque<Queued> queue_;
  size_t queued_bytes_ = 0;  // encoded
  size_t queued_space_ = 0;
  size_t in_flight_bytes_ = 0;  // the encoded write that gRPC holds
  SubscriberBudget::Id budget_id_ = 0;  // 0 until Process joins
  bool write_in_flight_ = false;
  bool finish_issued_ = false;
  // The queue overflowed; the strategy itself ends the call.
  bool overflowed_ = false;
  bool finish_written_ = false;
  int64_t last_state_id_ = -1;
  bool finished_ = false;
  bool subscribed_ = false;  // Process subscribed; Finish unsubscribes

  const bool trace_;
  const bool trace_stats_;
  const bool trace_lost_;
  const bool trace_notification_;
};

}  // namespace qv::vdk
