/*
 * Lets a test work on a TranscodingThread's own loop. RunOnLoop posts a closure and blocks the
 * test until it has run; the closure may then call Subscribers and DeliverFrames, which take no
 * lock themselves and look up the same subscription entry.
 */
#include "support/transcodingthreadtestpeer.h"

#include <boost/asio/post.hpp>

#include <future>
#include <utility>

#include "transcoder/transcoder.h"

namespace qv::vdk {

bool TranscodingThreadTestPeer::RunOnLoop(TranscodingThread& thread, std::function<void()> f,
                                          std::chrono::milliseconds timeout) {
  // The closure shares ownership of the promise, so one that runs after the timeout still has a
  // live promise to set. Whatever f refers to must live that long too.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(thread.io_context_, [f = std::move(f), done] {
    f();
    done->set_value();
  });
  return future.wait_for(timeout) == std::future_status::ready;
}

std::vector<std::shared_ptr<TranscodingThread::Observer>> TranscodingThreadTestPeer::Subscribers(
    TranscodingThread& thread, const std::string& camera_id, qv::StreamChannel dest_channel) {
  std::vector<std::shared_ptr<TranscodingThread::Observer>> subscribers;
  const auto entry = thread.FindForSubscription(camera_id, dest_channel);
  if (!entry) return subscribers;
  for (const auto& [id, observer] : entry->observers) {
    // One entry can hold observers of several output channels, so the channel is compared for
    // each.
    if (observer.dest_channel == dest_channel && observer.observer) subscribers.push_back(observer.observer);
  }
  return subscribers;
}

bool TranscodingThreadTestPeer::DeliverFrames(TranscodingThread& thread, const std::string& camera_id,
                                              qv::StreamChannel dest_channel, std::shared_ptr<gops_transcoded> gops) {
  const auto entry = thread.FindForSubscription(camera_id, dest_channel);
  if (!entry || !entry->transcoder) return false;
  const auto stream = entry->stream_ids.find(dest_channel);
  if (stream == entry->stream_ids.end()) return false;
  // True means that the callback was made, not that a subscriber took the frames.
  thread.OnFramesAvailable(dest_channel, entry->transcoder->TranscoderId(), stream->second, std::move(gops));
  return true;
}

}  // namespace qv::vdk
