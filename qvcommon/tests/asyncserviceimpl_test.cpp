/*
 * Runs a small echo service on AsyncServiceImpl against a real in-process gRPC server, and checks
 * acceptor counts, thread names, dispatch, exception handling and shutdown. A client call or an
 * expired alarm puts a tag on a completion queue; a poller takes it off, and a worker runs the
 * tag's callback inside the tag's strand. For client calls that callback arms a replacement
 * acceptor before it answers. Pending calls live in a map under a mutex, since the starting thread
 * and the workers both change it. Teardown must stop the server first, then the service with its
 * queues, and only then free the calls whose tags gRPC was holding.
 */
#include "qvcommon/grpc/asyncserviceimpl.h"
#include "qvcommon/grpc/connectivitystate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#include "support/logcapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Guards against a hang turning into a stuck test run; never an assertion
// about speed.
constexpr auto kGuard = 60s;

std::string CurrentThreadName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Names of this process's threads that start with prefix, sorted.
std::vector<std::string> ThreadsNamed(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread can exit between readdir and the open, in which case getline fails and the entry is
    // skipped. rfind with position 0 matches at the very start only, so it is a plain prefix test.
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order, and the tests compare against a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Echo service on the base: one acceptor group per queue; each call re-arms
// a fresh acceptor on its queue when a client call arrives, then answers.
// Request texts steer the handler: "throw" answers and then throws, "park"
// keeps the call open without answering.
class EchoServiceImpl : public AsyncServiceImpl {
 public:
  static constexpr int32_t kWeight = 8;

  EchoServiceImpl(qvtest::Echo::AsyncService* service, CompletionQueues queues, int32_t workers, int32_t scale)
      : AsyncServiceImpl(std::move(queues)), service_(service) {
    // Start belongs in this constructor's body, not in the base's: only here do virtual calls
    // reach this class's CreateAcceptors, and the members it uses are already initialised.
    Start("rs", workers, scale);
  }

  ~EchoServiceImpl() override {
    // Has to happen before this class's members go away, because running callbacks use mutex_ and
    // calls_. After an earlier explicit Shutdown this repeat does nothing harmful.
    Shutdown();
    DropCalls();
  }

  using AsyncServiceImpl::GetAcceptorCount;

  // Calls still owned by the service (armed acceptors, parked calls).
  void DropCalls() {
    // Frees the tags that gRPC and the pollers refer to by address, so call this only after
    // Shutdown has ended the threads.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  size_t armed_per_queue() const { return armed_per_queue_; }
  std::thread::id acceptors_thread() const { return acceptors_thread_; }
  size_t workers_when_arming() const { return workers_when_arming_; }

  // A promise hands out its future once, so this may be called only once per service.
  std::future<void> WhenParked() { return parked_.get_future(); }

  // Each call makes a new, independent strand; copies of one strand share its serialisation.
  IOContextStrand MakeStrand() { return IOContextStrand(io_context_.get_executor()); }
  grpc::ServerCompletionQueue* queue(size_t i) { return completion_queues_[i].get(); }
  bool stopping() const { return stopping_.load(); }
  boost::asio::io_context& io_context() { return io_context_; }

 protected:
  void CreateAcceptors(int32_t scale) override {
    acceptors_thread_ = std::this_thread::get_id();
    workers_when_arming_ = workers_.size();
    // With scale 16 the count is 16 for each queue, so a server with two queues arms 32 acceptors.
    armed_per_queue_ = static_cast<size_t>(GetAcceptorCount(kWeight, scale));
    for (size_t q = 0; q < completion_queues_.size(); ++q) {
      for (size_t n = 0; n < armed_per_queue_; ++n) Arm(q);
    }
  }

 private:
  // One RPC, from armed acceptor to sent answer. gRPC keeps raw pointers to the context, request,
  // responder and tag while an operation is pending, so a Call stays at one heap address. The same
  // tag reports both the arrival and the end of Finish; answered tells the two apart.
  struct Call {
    // context is declared before responder, which is built from its address. The callback starts
    // empty because it needs the address of the finished Call; Arm fills it in.
    Call(IOContextStrand strand) : responder(&context), tag{std::move(strand), {}} {}
    grpc::ServerContext context;
    qvtest::EchoRequest request;
    grpc::ServerAsyncResponseWriter<qvtest::EchoReply> responder;
    RpcTag tag;
    size_t queue = 0;
    bool answered = false;
  };

  void Arm(size_t q) {
    auto owned = std::make_unique<Call>(MakeStrand());
    Call* call = owned.get();
    call->queue = q;
    // Captures a raw pointer: the callback is stored inside the Call it points to, and the map is
    // the owner.
    call->tag.callback = [this, call](bool ok) { OnEvent(call, ok); };
    // The tag is published once its contents are final and before gRPC gets its address, as an
    // event may reach a poller as soon as the operation starts.
    PublishTag(call->tag);
    {
      // The Call enters the map before the request is issued, because a worker may handle its
      // event, and look it up in Forget, before RequestSay returns. The inner scope releases the
      // lock before calling into gRPC.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace(call, std::move(owned));
    }
    // The same queue serves the call and its notification, so the Finish event comes back through
    // the poller that delivered the arrival.
    service_->RequestSay(&call->context, &call->request, &call->responder, completion_queues_[q].get(),
                         completion_queues_[q].get(), &call->tag);
  }

  // Destroys the Call and the tag inside it, so OnEvent returns right afterwards without touching
  // call again.
  void Forget(Call* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.erase(call);
  }

  // Handles both events of a Call. The first, with ok true, means a client call has arrived; the
  // next one after Finish only cleans up. A parked call starts no further operation, so it stays
  // in the map until DropCalls.
  void OnEvent(Call* call, bool ok) {
    if (call->answered || !ok) {
      // Answer sent, or the acceptor was cancelled by the server's shutdown.
      Forget(call);
      return;
    }
    // Arms the replacement before anything else, so a call that parks or throws does not leave the
    // queue without an acceptor. With one acceptor per queue, the next client call depends on it.
    Arm(call->queue);
    const std::string text = call->request.text();
    if (text == "park") {
      // A promise can be set only once, so each service instance takes a single "park" call.
      parked_.set_value();
      return;
    }
    qvtest::EchoReply reply;
    reply.set_text(text);
    reply.set_thread(CurrentThreadName());
    reply.set_on_strand(call->tag.strand.running_in_this_thread());
    // The next event on this tag now means the answer is done. The strand holds that event back
    // until this handler returns, so a plain bool is enough.
    call->answered = true;
    call->responder.Finish(reply, grpc::Status::OK, &call->tag);
    // Thrown after Finish has started, so the client still gets its answer and the Finish event
    // still frees the Call.
    if (text == "throw") throw std::runtime_error("handler failure");
  }

  qvtest::Echo::AsyncService* service_;
  size_t armed_per_queue_ = 0;
  std::thread::id acceptors_thread_;
  size_t workers_when_arming_ = 0;
  std::promise<void> parked_;
  std::mutex mutex_;
  // Keyed by the raw pointer the callback carries, so Forget can find the owner from it. Guarded
  // by mutex_.
  std::map<Call*, std::unique_ptr<Call>> calls_;
};

class AsyncServiceImplTest : public testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    // Captured lines outlive a single test, so they are cleared to let the exact counts start from
    // zero.
    test::ClearCapturedLines();
  }

  void StartServer(size_t queues, int32_t workers, int32_t scale) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart stores in port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&echo_);
    AsyncServiceImpl::CompletionQueues cqs;
    // Queues can only be added before BuildAndStart; the service then takes ownership of them.
    for (size_t i = 0; i < queues; ++i) cqs.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
    service_ = std::make_unique<EchoServiceImpl>(&echo_, std::move(cqs), workers, scale);
    stub_ = qvtest::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

  // gRPC's order: the server first, then the queues, then the objects.
  void StopServer() {
    // A deadline of now cancels open calls instead of waiting for them. The null checks let
    // TearDown run again after a test has already stopped everything.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    if (service_) service_->Shutdown();
    if (service_) service_->DropCalls();
    // The server must be destroyed before the queues it was built with, and those live inside
    // service_.
    server_.reset();
    service_.reset();
  }

  void TearDown() override { StopServer(); }

  grpc::Status Say(const std::string& text, qvtest::EchoReply& reply) {
    grpc::ClientContext context;
    // A lost answer then ends in an error status, not a hang.
    context.set_deadline(std::chrono::system_clock::now() + kGuard);
    qvtest::EchoRequest request;
    request.set_text(text);
    return stub_->Say(&context, request, &reply);
  }

  // Declared first and so destroyed last, since the server and the service both keep pointers to
  // it.
  qvtest::Echo::AsyncService echo_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<EchoServiceImpl> service_;
  std::unique_ptr<qvtest::Echo::Stub> stub_;
};

TEST(AsyncServiceImplAcceptorTest, CountGrowsWithWeightTimesScale) {
  struct Case {
    int32_t weight, scale, count;
  };
  // The expected counts fit weight times scale divided by eight, rounded up, with a minimum of
  // one: 1x9 = 9 gives 2, 8x16 = 128 gives 16, and 0x5 = 0 still gives 1.
  const std::vector<Case> cases = {
      {1, 1, 1}, {8, 1, 1}, {1, 9, 2}, {2, 5, 2}, {8, 2, 2}, {4, 8, 4}, {8, 8, 8}, {8, 16, 16}, {0, 5, 1}, {3, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EchoServiceImpl::GetAcceptorCount(c.weight, c.scale), c.count) << c.weight << "x" << c.scale;
  }
}

TEST(ConnectivityStateTest, Names) {
  // 5 and -1 lie outside the enum and must fall back to a name.
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "IDLE"}, {1, "CONNECTING"}, {2, "READY"}, {3, "TRANSIENT_FAILURE"}, {4, "SHUTDOWN"}, {5, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(ConnectivityStateToString(static_cast<grpc_connectivity_state>(value)), name) << value;
  }
}

TEST_F(AsyncServiceImplTest, ThreadsAreNamedForServiceAndGoneAfterShutdown) {
  StartServer(2, 2, 1);
  // One poller per queue plus the two requested workers.
  EXPECT_EQ(ThreadsNamed("rs_"), (std::vector<std::string>{"rs_poller_0", "rs_poller_1", "rs_w_0", "rs_w_1"}));
  // Acceptors are armed on the starting thread, with the workers already up.
  EXPECT_EQ(service_->acceptors_thread(), std::this_thread::get_id());
  EXPECT_EQ(service_->workers_when_arming(), 2u);
  EXPECT_EQ(service_->armed_per_queue(), 1u);

  StopServer();
  EXPECT_TRUE(ThreadsNamed("rs_").empty());
  EXPECT_EQ(test::CountCapturedLines("AsyncServiceImpl::operator() rs poller "), 2u);
  EXPECT_EQ(test::CountCapturedLines(" finished ########################"), 2u);
}

TEST_F(AsyncServiceImplTest, CallsRunOnWorkersInsideTheirStrand) {
  StartServer(2, 2, 16);
  EXPECT_EQ(service_->armed_per_queue(), 16u);
  for (int i = 0; i < 20; ++i) {
    qvtest::EchoReply reply;
    const auto status = Say("hello " + std::to_string(i), reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.text(), "hello " + std::to_string(i));
    // Either worker may take the call, so only the prefix is fixed.
    EXPECT_EQ(reply.thread().rfind("rs_w_", 0), 0u) << reply.thread();
    EXPECT_TRUE(reply.on_strand());
  }
}

TEST_F(AsyncServiceImplTest, ThrowingHandlerIsLoggedAndNextCallIsServed) {
  // With one queue, one worker and one acceptor, the second call succeeds only if the worker
  // survived the exception and the acceptor was replaced.
  StartServer(1, 1, 1);
  qvtest::EchoReply reply;
  ASSERT_TRUE(Say("throw", reply).ok());
  ASSERT_TRUE(Say("after", reply).ok());
  EXPECT_EQ(reply.text(), "after");
  // No wait is needed: the only worker had to finish with the exception before it could serve
  // "after".
  EXPECT_EQ(test::CountCapturedLines("    AsyncServiceImpl::rs RPC handler threw: handler failure"), 1u);
}

TEST_F(AsyncServiceImplTest, WorkerSurvivesExceptionEscapingRun) {
  StartServer(1, 1, 1);
  // Posted straight to the io_context, bypassing the handler wrapper.
  boost::asio::post(service_->io_context(), [] { throw std::runtime_error("escaped"); });
  std::promise<std::string> ran;
  // Runs on the same lone worker, so its completion shows that the run loop was entered again.
  boost::asio::post(service_->io_context(), [&] { ran.set_value(CurrentThreadName()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), "rs_w_0");
  EXPECT_EQ(test::CountCapturedLines("!!! AsyncServiceImpl::rs worker 0 caught exception: escaped - restarting run loop"),
            1u);
}

TEST_F(AsyncServiceImplTest, CallbacksOfOneStrandNeverOverlap) {
  StartServer(2, 2, 1);
  const IOContextStrand strand = service_->MakeStrand();
  constexpr int kEvents = 200;
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};

  std::vector<std::unique_ptr<RpcTag>> tags;
  // Tags and alarms sit behind pointers because gRPC holds their addresses, which a growing vector
  // would otherwise change.
  std::vector<std::unique_ptr<grpc::Alarm>> alarms;
  for (int i = 0; i < kEvents; ++i) {
    tags.push_back(std::make_unique<RpcTag>(RpcTag{strand, [&](bool) {
                                                     const int now = ++inside;
                                                     int seen = max_inside.load();
                                                     // Raises max_inside to the highest overlap seen. If
                                                     // two callbacks overlapped, the second would get now
                                                     // = 2 and lift the maximum from 1 to 2; a failed
                                                     // exchange reloads seen and tries again.
                                                     while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                                                     }
                                                     // Gives another worker a chance to enter while this
                                                     // callback is still counted as inside.
                                                     std::this_thread::yield();
                                                     --inside;
                                                     std::lock_guard<std::mutex> lock(mutex);
                                                     ++done;
                                                     cv.notify_all();
                                                   }}));
    PublishTag(*tags.back());
    alarms.push_back(std::make_unique<grpc::Alarm>());
    // Both queues, so both pollers and both workers take part.
    alarms.back()->Set(service_->queue(i % 2), gpr_now(GPR_CLOCK_REALTIME), tags.back().get());
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return done == kEvents; }));
  }
  EXPECT_EQ(max_inside.load(), 1);
}

TEST_F(AsyncServiceImplTest, CallbacksOfDifferentStrandsRunInParallel) {
  StartServer(2, 2, 1);
  // Each callback waits for the other: this only completes when the two
  // strands run at the same time on the two workers.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool both = true;
  auto meet = [&](bool) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex so the other callback can arrive. The wait stands before "&&
    // both" so that it is always carried out, and an earlier timeout is not overwritten.
    both = cv.wait_for(lock, kGuard, [&] { return arrived == 2; }) && both;
  };
  RpcTag first{service_->MakeStrand(), meet};
  RpcTag second{service_->MakeStrand(), meet};
  PublishTag(first);
  PublishTag(second);
  grpc::Alarm a1;
  grpc::Alarm a2;
  a1.Set(service_->queue(0), gpr_now(GPR_CLOCK_REALTIME), &first);
  a2.Set(service_->queue(1), gpr_now(GPR_CLOCK_REALTIME), &second);
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return arrived == 2; }));
  // The callbacks need this mutex to return from their wait; holding it while Shutdown joins the
  // workers would deadlock.
  lock.unlock();
  server_->Shutdown(std::chrono::system_clock::now());
  service_->Shutdown();  // joins the workers, so both callbacks have returned
  EXPECT_TRUE(both);
}

TEST_F(AsyncServiceImplTest, TagWithoutCallbackIsLoggedAndDropped) {
  StartServer(1, 1, 1);
  RpcTag empty{service_->MakeStrand(), {}};
  PublishTag(empty);
  grpc::Alarm alarm;
  alarm.Set(service_->queue(0), gpr_now(GPR_CLOCK_REALTIME), &empty);
  EXPECT_TRUE(test::WaitForCapturedLine("    AsyncServiceImpl::operator() rs poller 0 tag is nullptr or has no callback",
                                        kGuard));
  // The poller goes on serving.
  qvtest::EchoReply reply;
  EXPECT_TRUE(Say("still there", reply).ok());
}

TEST_F(AsyncServiceImplTest, EventAfterShutdownBeganNeverReachesCallback) {
  StartServer(1, 1, 1);
  std::atomic<int> ran{0};
  RpcTag tag{service_->MakeStrand(), [&](bool) { ++ran; }};
  PublishTag(tag);
  grpc::Alarm alarm;
  // This alarm never expires by itself, so its event comes only from the Cancel below.
  alarm.Set(service_->queue(0), gpr_inf_future(GPR_CLOCK_REALTIME), &tag);

  // The server goes first, as gRPC requires; the pending alarm then holds the
  // queue open until it is cancelled below.
  server_->Shutdown(std::chrono::system_clock::now());
  // Needs its own thread, as it blocks until the alarm's event has been drained.
  std::thread stopper([&] { service_->Shutdown(); });
  while (!service_->stopping()) std::this_thread::yield();
  alarm.Cancel();  // its event arrives while the service is stopping
  stopper.join();

  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(ThreadsNamed("rs_").empty());
}

// A handler that is running when Shutdown begins, as the answer of a job
// that comes back during the stop, still starts its operation on an open
// queue: the workers are joined before the queues go down.
TEST_F(AsyncServiceImplTest, AHandlerRunningWhenShutdownBeginsFindsItsQueueOpen) {
  StartServer(1, 1, 1);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RpcTag answered{service_->MakeStrand(), [](bool) {}};
  PublishTag(answered);
  grpc::Alarm alarm;
  std::atomic<bool> started{false};
  // Occupies the only worker until the test releases it.
  boost::asio::post(service_->MakeStrand(), [&] {
    entered.set_value();
    released.wait();
    alarm.Set(service_->queue(0), gpr_now(GPR_CLOCK_REALTIME), &answered);
    started = true;
  });
  ASSERT_EQ(entered.get_future().wait_for(kGuard), std::future_status::ready);

  server_->Shutdown(std::chrono::system_clock::now());
  std::thread stopper([&] { service_->Shutdown(); });
  while (!service_->io_context().stopped()) std::this_thread::yield();
  // Released only once the io_context reports stopped, so alarm.Set runs while Shutdown is waiting
  // for this handler.
  release.set_value();
  stopper.join();
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(ThreadsNamed("rs_").empty());
}

TEST_F(AsyncServiceImplTest, OrderlyShutdownWithCallInFlightAndArmedAcceptors) {
  StartServer(2, 2, 8);
  auto parked = service_->WhenParked();
  // Say blocks until the parked call is cancelled, so it runs on another thread.
  auto client = std::async(std::launch::async, [&] {
    qvtest::EchoReply reply;
    return Say("park", reply);
  });
  ASSERT_EQ(parked.wait_for(kGuard), std::future_status::ready);

  server_->Shutdown(std::chrono::system_clock::now());  // cancels the parked call
  const grpc::Status status = client.get();
  EXPECT_FALSE(status.ok());

  service_->Shutdown();
  service_->Shutdown();  // harmless
  EXPECT_TRUE(ThreadsNamed("rs_").empty());
  // What the calls still own is released here; the sanitizer build checks
  // that nothing is left.
  service_->DropCalls();
  server_.reset();
  service_.reset();
}

}  // namespace
}  // namespace qv
