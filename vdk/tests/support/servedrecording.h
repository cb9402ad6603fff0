// The RecordingAPI service of the recorder served in the test process over
// gRPC on a loopback TCP port, with the registered strategies in front of
// whatever dispatcher singleton the test has created, and the streams of
// the Notifications RPC read by a client thread each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/recording/recordingserviceimpl.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"

namespace qv::vdk::vdktest {

// A channel of its own to address: flow control not widened by bandwidth
// probing, so a stream that is not read stalls after a small window.
std::shared_ptr<grpc::Channel> NarrowChannel(const std::string& address);

class ServedRecording {
 public:
  // workers: recording worker threads; scale: acceptor scale.
  explicit ServedRecording(int32_t workers = 2, int32_t scale = 1);
  // Stops what is still running.
  ~ServedRecording();
  ServedRecording(const ServedRecording&) = delete;
  ServedRecording& operator=(const ServedRecording&) = delete;

  bool Ok() const { return server_ != nullptr; }
  // "127.0.0.1:<port>"
  const std::string& Address() const { return address_; }
  orvia::vexaron::recording::v1::RecordingAPI::Stub& Stub() { return *stub_; }
  RecordingServiceImpl& Impl() { return *impl_; }
  // NarrowChannel to this server.
  std::shared_ptr<grpc::Channel> NarrowChannel() const;
  // Cancels the calls, shuts the server and the service down, as the
  // recorder does.
  void Stop();

 private:
  orvia::vexaron::recording::v1::RecordingAPI::AsyncService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<RecordingServiceImpl> impl_;
  std::unique_ptr<orvia::vexaron::recording::v1::RecordingAPI::Stub> stub_;
  std::string address_;
};

// One Notifications call. Its messages are read on a thread of its own,
// from construction or from StartReading.
class NotificationClient {
 public:
  using Response = orvia::vexaron::recording::v1::NotificationsResponse;

  NotificationClient(orvia::vexaron::recording::v1::RecordingAPI::Stub& stub,
                     const orvia::vexaron::recording::v1::NotificationsRequest& request, bool read = true);
  // Cancels and joins.
  ~NotificationClient();
  NotificationClient(const NotificationClient&) = delete;
  NotificationClient& operator=(const NotificationClient&) = delete;

  void StartReading();
  void Cancel() { context_.TryCancel(); }
  // Waits until count messages arrived (false after a guard time).
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the messages received so far satisfy condition (false
  // after a guard time); condition runs under the client's lock.
  bool WaitFor(const std::function<bool(const std::vector<Response>&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the stream ended and returns its status.
  grpc::Status WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<Response> Messages();
  // The notification cases received, in order (1 changes ... 5 states).
  std::vector<int> Cases();

 private:
  void Read();

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<Response>> reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Response> messages_;
  bool ended_ = false;
  grpc::Status status_;
};

}  // namespace qv::vdk::vdktest
