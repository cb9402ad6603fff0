// Test access to a TranscodingThread: a closure run on its loop and, from
// inside one, the live subscribers of a camera's output channel and the
// thread's own hand-out of a frames batch to them, as the transcoder's
// frames callback makes it. Test code only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vdk/transcodingthread.h"

namespace qv::vdk {

class TranscodingThreadTestPeer {
 public:
  // Posts f to the thread's loop and waits until it has run; false when it
  // did not run within the timeout.
  static bool RunOnLoop(TranscodingThread& thread, std::function<void()> f,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // On the loop only. The subscribers of the camera's output channel, in
  // ascending subscription id.
  static std::vector<std::shared_ptr<TranscodingThread::Observer>> Subscribers(TranscodingThread& thread,
                                                                              const std::string& camera_id,
                                                                              qv::StreamChannel dest_channel);
  // On the loop only. Hands gops to the channel's subscribers through the
  // thread's frames callback; false when the camera has no transcoder with
  // an opened output on that channel.
  static bool DeliverFrames(TranscodingThread& thread, const std::string& camera_id, qv::StreamChannel dest_channel,
                            std::shared_ptr<gops_transcoded> gops);
};

}  // namespace qv::vdk
