// TranscodingThread: the timelapse worker of one request handler, thread
// "w_<n>" with its own event loop. The handler's stream managers queue
// recorded segments for transcoding (at most 32 waiting); live-timelapse
// subscribers are attached and detached through the request dispatcher.
//
// This build transcodes nothing yet: queued segments are released unchanged
// (logged once) and a subscription finds no transcoder, so its subscriber is
// closed with error 12. The public operations are final.
//
// Public operations are called from any thread and return at once; the work
// runs on the thread "w_<n>", which also calls every observer.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvcommon/typeutils.h"

namespace orvia::vexaron::streaming::v1 {
class LiveTimelapseRequest;
}  // namespace orvia::vexaron::streaming::v1

namespace qv {
class FileManager;
}  // namespace qv

namespace qv::vdk {

class Segment;
// One delivery of transcoded output for one output channel; defined with the
// transcoder's output records.
struct gops_transcoded;

// What a transcoding thread needs of the request handler that owns it:
// finished timelapse segments go back to it, and it lends its file manager.
class TranscodingHost {
 public:
  virtual ~TranscodingHost() = default;
  // Posts the segment to the handler's thread, where it is recorded.
  virtual void ProcessSegment(std::shared_ptr<Segment> segment) = 0;
  // The handler thread's file manager; empty while the handler is not running.
  virtual std::shared_ptr<qv::FileManager> GetFileManager() = 0;
};

class TranscodingThread {
 public:
  // A live-timelapse subscriber, called on the transcoding thread.
  class Observer {
   public:
    virtual ~Observer() = default;
    // New output for the subscriber; shared with the other subscribers of
    // the channel and never changed after delivery.
    virtual void OnChunksAvailable(std::shared_ptr<gops_transcoded> gops) = 0;
    // The transcoder of the subscribed stream was closed.
    virtual void OnTranscoderClose() = 0;
  };

  // What a subscription hands over: the observer, the call's request and a
  // way to end the call with an error.
  class Subscriber : public Observer {
   public:
    // The call's request; empty when the call has none (a failed
    // subscription).
    virtual std::shared_ptr<const orvia::vexaron::streaming::v1::LiveTimelapseRequest> GetRequest() const = 0;
    virtual void CloseWithError(int code) = 0;
  };

  static constexpr uint32_t kQueueLimit = 32;

  // Starts the thread at once.
  TranscodingThread(std::shared_ptr<TranscodingHost> handler, const std::string& tmpfs_path);
  // Joins the thread.
  ~TranscodingThread();
  TranscodingThread(const TranscodingThread&) = delete;
  TranscodingThread& operator=(const TranscodingThread&) = delete;

  // Marks the thread stopping and ends its loop; queued work is abandoned.
  void Stop();
  // Marks it stopping, resets the pending count and joins the thread.
  void Join();

  // Queues a recorded segment of a rotating stream; others are not
  // transcoded. Dropped when stopping or when 32 are waiting.
  void TranscodeSegment(std::shared_ptr<Segment> segment);
  // Closes every transcoder of the camera and tells its subscribers.
  void CloseTranscoders(const std::string& camera_id);
  void LiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber);
  void LiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                qv::StreamChannel dest_channel);

  uint32_t GetId() const { return w_id; }
  // Work posted and not yet started.
  uint32_t GetQueueSize() const { return queue_size_.load(std::memory_order_acquire); }

 private:
  struct Subscription {
    qv::StreamChannel dest_channel;
    std::shared_ptr<Subscriber> subscriber;
  };

  void Run();
  void DoTranscodeSegment(std::shared_ptr<Segment> segment);
  void DoCloseTranscoders(const std::string& camera_id);
  void DoLiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber);
  void DoLiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                  qv::StreamChannel dest_channel);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  const uint32_t w_id;
  std::atomic<uint32_t> queue_size_{0};
  std::atomic<bool> stopping_{false};
  boost::asio::io_context io_context_;
  std::mutex work_mutex_;  // Stop may meet the constructor's guard
  std::unique_ptr<WorkGuard> work_;
  std::shared_ptr<TranscodingHost> handler_;  // released when the thread ends
  std::string tmpfs_path_;
  // Thread-owned: live subscribers by camera id, then subscription id.
  std::map<std::string, std::map<uint32_t, Subscription>> subscribers_;
  bool said_not_built_ = false;  // thread-owned
  std::thread thread_;

  static std::atomic<uint32_t> next_w_id_;
};

}  // namespace qv::vdk
