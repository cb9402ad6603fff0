#include "vdk/transcodingthread.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "common/platform.h"
#include "common/textutils.h"
#include "kwel_abstraction/log.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "vdk/segment.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

constexpr int kNoTranscoderError = 12;

}  // namespace

std::atomic<uint32_t> TranscodingThread::next_w_id_{0};

TranscodingThread::TranscodingThread(std::shared_ptr<TranscodingHost> handler, const std::string& tmpfs_path)
    : w_id(next_w_id_.fetch_add(1)),
      work_(std::make_unique<WorkGuard>(io_context_.get_executor())),
      handler_(std::move(handler)),
      tmpfs_path_(tmpfs_path) {
  thread_ = std::thread([this] { Run(); });
}

TranscodingThread::~TranscodingThread() {
  Stop();
  Join();
}

void TranscodingThread::Run() {
  setThreadName(("w_" + std::to_string(w_id)).c_str());
  if (tmpfs_path_.empty()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::Run w_id=" << w_id << " Failed to get tmpfs path";
  } else {
    io_context_.run();
  }
  handler_.reset();
  subscribers_.clear();
  KWEL_LOG(LOG_LEVEL_INFO) << "r_id=" << w_id << " ################## TRANSCODING THREAD # " << w_id
                           << " EXIT ##################";
}

void TranscodingThread::Stop() {
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::Stop w_id=" << w_id;
  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(work_mutex_);
    work_.reset();
  }
  io_context_.stop();
}

void TranscodingThread::Join() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) {
    queue_size_.store(0, std::memory_order_release);
    thread_.join();
  }
}

void TranscodingThread::TranscodeSegment(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  if (stopping_.load(std::memory_order_acquire)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::TranscodeSegment w_id=" << w_id << " exiting";
    return;
  }
  const uint32_t pending = queue_size_.load(std::memory_order_acquire);
  if (pending >= kQueueLimit) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "TranscodingThread::TranscodeSegment w_id=" << w_id
                                << " rejecting segment due to queue saturation queue_size_=" << pending
                                << " limit=" << kQueueLimit << " segment=" << segment->path_;
    return;
  }
  if (pending > 10) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::TranscodeSegment w_id=" << w_id << " queue_size_=" << pending;
  }
  if (segment->stream_info_.type != qv::StreamType::ROTATING) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "No transcoding done for stream mac=" << segment->stream_info_.mac
                              << " source_channel=" << static_cast<int>(segment->stream_info_.channel)
                              << " type=" << static_cast<int>(segment->stream_info_.type);
    return;
  }
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, segment = std::move(segment)]() mutable {
    DoTranscodeSegment(std::move(segment));
  });
}

// Interim: milestone 21 (timelapse, transcoding thread) replaces this body;
// until then a segment is released untouched.
void TranscodingThread::DoTranscodeSegment(std::shared_ptr<Segment> segment) {
  queue_size_.fetch_sub(1, std::memory_order_acq_rel);
  // Said once per thread: every segment would say it otherwise.
  if (!said_not_built_) {
    said_not_built_ = true;
    KWEL_LOG(LOG_LEVEL_ERROR) << "transcoding not built yet";
  }
  // The segment goes back untouched; without a transcoding end time it
  // shows no transcoding stage.
  segment.reset();
}

void TranscodingThread::CloseTranscoders(const std::string& camera_id) {
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::CloseTranscoders w_id=" << w_id
                           << " camera_id=" << escapeText(camera_id);
  queue_size_.fetch_add(1, std::memory_order_acq_rel);
  boost::asio::post(io_context_, [this, camera_id] { DoCloseTranscoders(camera_id); });
}

void TranscodingThread::DoCloseTranscoders(const std::string& camera_id) {
  queue_size_.fetch_sub(1, std::memory_order_acq_rel);
  auto it = subscribers_.find(camera_id);
  if (it == subscribers_.end()) return;
  auto subscriptions = std::move(it->second);
  subscribers_.erase(it);
  for (auto& [id, subscription] : subscriptions) {
    KWEL_LOG(LOG_LEVEL_INFO) << "Closing rpc_stream_id=" << id;
    if (subscription.subscriber) subscription.subscriber->OnTranscoderClose();
  }
}

void TranscodingThread::LiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber || !subscriber->GetRequest()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::LiveTimelapseSubscribe Stream or request is null";
    return;
  }
  if (stopping_.load(std::memory_order_acquire)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::LiveTimelapseSubscribe w_id=" << w_id << " exiting";
    return;
  }
  boost::asio::post(io_context_, [this, subscription_id, subscriber = std::move(subscriber)]() mutable {
    DoLiveTimelapseSubscribe(subscription_id, std::move(subscriber));
  });
}

void TranscodingThread::DoLiveTimelapseSubscribe(uint32_t subscription_id, std::shared_ptr<Subscriber> subscriber) {
  auto request = subscriber ? subscriber->GetRequest() : nullptr;
  if (!request) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscodingThread::DoLiveTimelapseSubscribe Stream or request is null";
    return;
  }
  if (stopping_.load(std::memory_order_acquire)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseSubscribe w_id=" << w_id << " exiting";
    return;
  }
  const std::string camera_id = escapeText(request->camera_id());
  const int dest_channel = static_cast<int>(qv::FromProtoStreamChannel(request->channel()));
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseSubscribe camera_id=" << camera_id
                           << " dest_channel=" << dest_channel << " r_id=" << subscription_id;
  // No camera stream has a transcoder in this build.
  KWEL_LOG(LOG_LEVEL_ERROR) << "TranscoderParams not found for camera_id=" << camera_id
                            << " dest_channel=" << dest_channel;
  subscriber->CloseWithError(kNoTranscoderError);
}

void TranscodingThread::LiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                                 qv::StreamChannel dest_channel) {
  if (stopping_.load(std::memory_order_acquire)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::LiveTimelapseUnSubscribe w_id=" << w_id << " exiting";
    return;
  }
  boost::asio::post(io_context_, [this, subscription_id, camera_id, dest_channel] {
    DoLiveTimelapseUnSubscribe(subscription_id, camera_id, dest_channel);
  });
}

void TranscodingThread::DoLiveTimelapseUnSubscribe(uint32_t subscription_id, const std::string& camera_id,
                                                   qv::StreamChannel dest_channel) {
  KWEL_LOG(LOG_LEVEL_INFO) << "TranscodingThread::DoLiveTimelapseUnSubscribe camera_id=" << escapeText(camera_id)
                           << " dest_channel=" << static_cast<int>(dest_channel);
  auto it = subscribers_.find(camera_id);
  if (it == subscribers_.end()) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "TranscoderParams not found for camera_id=" << escapeText(camera_id)
                              << " dest_channel=" << static_cast<int>(dest_channel);
    return;
  }
  it->second.erase(subscription_id);
  if (it->second.empty()) subscribers_.erase(it);
}

}  // namespace qv::vdk
