// TranscodingThread: the timelapse worker of one request handler, thread
// "w_<n>" with its own event loop. The handler's stream managers queue
// recorded segments of rotating streams (at most 32 items waiting, close
// requests included); per camera stream with configured outputs the thread
// keeps one segment transcoder, writes every complete GOP as a timelapse
// file into the tmpfs chunk area and hands it back to the handler as a
// TIMELAPSE segment, and passes the frames of each output channel to its
// live-timelapse subscribers, which the request dispatcher attaches and
// detaches.
//
// Public operations are called from any thread and return at once; the work
// runs on the thread "w_<n>", which also calls every observer. Everything
// behind them (both stream maps, the transcoders, the subscribers) belongs
// to that thread and takes no lock.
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

#include "kwel_media/mediatypes.h"
#include "qvcommon/typeutils.h"

namespace orvia::vexaron::streaming::v1 {
class LiveTimelapseRequest;
}  // namespace orvia::vexaron::streaming::v1

namespace qv {
class FileManager;
}  // namespace qv

namespace qv::vdk {

class Segment;
class Transcoder;
class TranscoderConfig;
// One delivery of transcoded output for one output channel; defined with the
// transcoder's output records (vdk/transcoder/gop_chunk.h).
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

struct TranscoderParams;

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
  friend class TranscodingThreadTestPeer;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  using TranscoderParamsPtr = std::shared_ptr<TranscoderParams>;

  void Run();
  void DoTranscodeSegment(std::shared_ptr<Segment> segment);
  // Makes the stream's entry anew (telling the previous one's observers)
  // and, when outputs are configured, its transcoder.
  TranscoderParamsPtr InitTranscoder(const std::shared_ptr<Segment>& segment);
  // Closes (flushes) the entry's transcoder while it is still registered, so
  // that its last GOPs are stored, then unregisters and drops it.
  void CloseTranscoder(TranscoderParams& entry);
  // OnTranscoderClose to every observer of the entry, which then has none.
  void TellObserversClosed(TranscoderParams& entry, const char* caller);
  void DoCloseTranscoders(const std::string& camera_id);
  void DoLiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber);
  void DoLiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                  qv::StreamChannel dest_channel);
  TranscoderParamsPtr FindForSubscription(const std::string& camera_id, qv::StreamChannel dest_channel) const;

  // The transcoders' callbacks, bound to an output channel.
  void OnStreamOpened(qv::StreamChannel dest_channel, uint64_t transcoder_id, uint64_t stream_id);
  void OnFramesAvailable(qv::StreamChannel dest_channel, uint64_t transcoder_id, uint64_t stream_id,
                         std::shared_ptr<gops_transcoded> gops);
  void OnGopsAvailable(qv::StreamChannel dest_channel, uint64_t transcoder_id, uint64_t stream_id, bool flush,
                       std::shared_ptr<gops_transcoded> gops);

  const uint32_t w_id;
  std::atomic<uint32_t> queue_size_{0};
  std::atomic<bool> stopping_{false};
  boost::asio::io_context io_context_;
  std::mutex work_mutex_;  // Stop may meet the constructor's guard
  std::unique_ptr<WorkGuard> work_;
  std::shared_ptr<TranscodingHost> handler_;  // released when the thread ends
  std::string tmpfs_path_;
  const int32_t trace_;  // the "transcoder" trace switch, fixed for the process
  // Thread-owned from here on.
  std::shared_ptr<TranscoderConfig> config_;
  std::string transcoder_uri_;
  std::map<std::string, TranscoderParamsPtr> streams_;        // by "<MAC>_<source channel>"
  std::map<uint64_t, TranscoderParamsPtr> transcoder_params_;  // by transcoder id, while it exists
  std::thread thread_;

  static std::atomic<uint32_t> next_w_id_;
};

// One camera stream of a transcoding thread, shared by its two maps; used
// on the thread only.
struct TranscoderParams {
  struct ObserverEntry {
    qv::StreamChannel dest_channel = qv::StreamChannel::INVALID;
    std::shared_ptr<TranscodingThread::Observer> observer;
  };

  std::string name;  // "<MAC>_<source channel>"
  std::string camera_id;
  std::string mac;
  kwel::media::codec_type_t codec = 0;
  qv::StreamChannel source_channel = qv::StreamChannel::INVALID;
  bool enabled = true;  // the configuration lists outputs for the codec and channel
  std::shared_ptr<Transcoder> transcoder;  // none when disabled or after a failure
  int64_t creation_time = 0;  // wall-clock ms of the last attempt to make a transcoder
  std::map<uint32_t, ObserverEntry> observers;  // by subscription id
  std::map<qv::StreamChannel, uint64_t> stream_ids;  // output stream of each destination channel
};

}  // namespace qv::vdk
