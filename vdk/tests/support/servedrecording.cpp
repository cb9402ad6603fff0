/*
 * Serves the RecordingAPI on a loopback port inside the test process and reads Notifications
 * streams from it. The ServedRecording constructor binds a port, starts the server and passes its
 * completion queue to the service implementation, and Stop takes both down again. In a
 * NotificationClient one reader thread appends to messages_ and at last sets ended_, under mutex_,
 * while the waiting methods sleep on cv_ until their condition holds or the time runs out.
 */
#include "support/servedrecording.h"

namespace qv::vdk::vdktest {

namespace {

namespace rec = orvia::vexaron::recording::v1;
using namespace std::chrono_literals;

}  // namespace

ServedRecording::ServedRecording(int32_t workers, int32_t scale) {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port; gRPC fills in port during BuildAndStart, so it is
  // read only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service_);
  qv::AsyncServiceImpl::CompletionQueues queues;
  // A completion queue can only be added before BuildAndStart.
  queues.push_back(builder.AddCompletionQueue());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    // With server_ null, Ok() is false and Stop returns at once; impl_ and stub_ stay null, so
    // Impl() and Stub() need Ok().
    server_.reset();
    return;
  }
  address_ = "127.0.0.1:" + std::to_string(port);
  impl_ = std::make_unique<RecordingServiceImpl>(&service_, std::move(queues), workers, scale);
  stub_ = rec::RecordingAPI::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
}

ServedRecording::~ServedRecording() { Stop(); }

std::shared_ptr<grpc::Channel> NarrowChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  // A channel of its own, not shared with the other stubs' connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<grpc::Channel> ServedRecording::NarrowChannel() const { return vdktest::NarrowChannel(address_); }

void ServedRecording::Stop() {
  if (!server_) return;
  impl_->CancelActiveCalls();
  // Calls still open after three seconds are cancelled by gRPC. The server goes first because its
  // completion queues, which impl_ was given, may be shut down only after it.
  server_->Shutdown(std::chrono::system_clock::now() + 3s);
  impl_->Shutdown();
  server_.reset();
  impl_.reset();
}

NotificationClient::NotificationClient(rec::RecordingAPI::Stub& stub, const rec::NotificationsRequest& request,
                                       bool read)
    : reader_(stub.Notifications(&context_, request)) {
  if (read) StartReading();
}

NotificationClient::~NotificationClient() {
  // Without the cancel, Read could wait forever on a stream the server keeps open, and the join
  // with it.
  context_.TryCancel();
  if (!thread_.joinable()) StartReading();  // the stream must be finished
  thread_.join();
}

void NotificationClient::StartReading() {
  thread_ = std::thread([this] { Read(); });
}

void NotificationClient::Read() {
  Response message;
  while (reader_->Read(&message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    cv_.notify_all();
  }
  // Finish may block, so it runs before the lock is taken; status_ and ended_ then change
  // together, and WaitForEnd sees both or neither.
  grpc::Status status = reader_->Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  ended_ = true;
  cv_.notify_all();
}

bool NotificationClient::WaitForCount(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

bool NotificationClient::WaitFor(const std::function<bool(const std::vector<Response>&)>& condition,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return condition(messages_); });
}

grpc::Status NotificationClient::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "stream did not end");
  }
  return status_;
}

std::vector<NotificationClient::Response> NotificationClient::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<int> NotificationClient::Cases() {
  std::vector<int> cases;
  // Messages() returns a copy, so the loop runs without the lock.
  for (const Response& message : Messages()) cases.push_back(static_cast<int>(message.notification_type_case()));
  return cases;
}

}  // namespace qv::vdk::vdktest
