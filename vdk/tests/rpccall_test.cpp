// The call state machine and the services that arm it: calls driven by hand
// through their completions, and the real services over gRPC on a Unix
// socket with the generated RecordingAPI and StreamingAPI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <grpcpp/grpcpp.h>

#include "asyncgrpc/recording/recordingrpccall.h"
#include "asyncgrpc/recording/recordingserviceimpl.h"
#include "asyncgrpc/rpccallstrategyregistry.h"
#include "asyncgrpc/rpctype.h"
#include "asyncgrpc/streaming/streamingsendrpccall.h"
#include "asyncgrpc/streaming/streamingserviceimpl.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"
#include "support/logcapture.h"
#include "common/timemanager.h"
#include "support/tempdir.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace str = orvia::vexaron::streaming::v1;
using qv::CallStatus;

// Exercises RPC calls at two levels with one scripted strategy, which notes what happened to it in
// a Script that the test reads or waits on. HandDrivenCallTest plays the completion queue itself,
// feeding Proceed and CheckRpcDone to a RecordingRpcCall, with TableObserver in the place of the
// service. ServedTest puts the same strategy into the registry and calls a real server through a
// client stub. There UseScript comes before Serve, because building the service already arms its
// acceptors. Parked answers hold their strategies, so a test that parks one clears the list before
// it ends.
constexpr auto kGuard = 60s;  // against hangs only

// What a scripted strategy did and how it behaves; shared by a strategy and
// every successor it makes.
struct Script {
  // Guards the counters, the failure countdown, logged and parked, which the served tests see
  // changed from other threads. The switches are set before a call is armed.
  std::mutex mutex;
  std::condition_variable cv;
  bool process_result = false;
  bool streaming = false;
  bool throw_in_process = false;
  bool park = false;              // Process answers nothing; Answer() does later
  bool answered_during_stop = false;
  // One failure lets the second attempt succeed; two use up both attempts.
  int new_instance_failures = 0;  // NewInstance throws this many times
  // Stays false in the hand-driven tests, whose strategies have neither a service nor a queue.
  bool post_requests = false;     // Create posts RecordEvent on the queue
  int creates = 0;
  int processes = 0;
  int finishes = 0;
  std::vector<uint64_t> logged;  // LogRequest's elapsed values
  std::vector<std::function<void()>> parked;

  // Takes the counter by reference so that one lock and one wake-up serve all of them; without the
  // notification WaitFor would not look at its condition again in time.
  void Bump(int& counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counter;
    cv.notify_all();
  }
  // The condition runs with the mutex held, so it must read the fields directly: calling Bump or
  // locking again inside it would deadlock. The result is false if the condition still fails after
  // kGuard.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kGuard, condition);
  }
};

// Plays a RecordEvent strategy whose behaviour comes from its Script. A successor gets the same
// Script, so counts add up over all calls armed from the first one.
class ScriptedStrategy : public RecordingStrategy {
 public:
  ScriptedStrategy(AsyncService* service, grpc::ServerCompletionQueue* queue, std::shared_ptr<Script> script)
      : RecordingStrategy(service, queue), script_(std::move(script)) {
    rpc_name_ = "Scripted";
  }
  void Create(grpc::ServerContext* context, std::shared_ptr<qv::ServerAsyncRpcCall> call, void* tag) override {
    // From here the strategy holds its call, until Finish releases it.
    SetCall(std::move(call));
    tag_ = tag;
    script_->Bump(script_->creates);
    // Without a posted request responder_ stays null, and Process then only counts and returns its
    // scripted result.
    if (!script_->post_requests) return;
    // Request and responder are members because gRPC uses them after Create has returned: the
    // request is filled when a client call arrives.
    request_ = std::make_shared<rec::RecordEventRequest>();
    responder_ = std::make_shared<grpc::ServerAsyncResponseWriter<rec::RecordEventResponse>>(context);
    service_->RequestRecordEvent(context, request_.get(), responder_.get(), completion_queue_, completion_queue_, tag);
  }
  bool Process() override {
    script_->Bump(script_->processes);
    // Thrown after counting, so a failed attempt still shows in processes.
    if (script_->throw_in_process) throw std::runtime_error("boom");
    if (responder_) {
      if (script_->park) {
        // Answered later from the test thread, as asynchronous work would.
        auto self = std::static_pointer_cast<ScriptedStrategy>(shared_from_this_());
        std::lock_guard<std::mutex> lock(script_->mutex);
        // The lambda keeps the strategy, and with it responder and tag, alive until the answer is
        // given. It also closes a ring, since the Script holds the lambda and the strategy holds
        // the Script; clearing parked breaks it.
        script_->parked.push_back([self] { self->responder_->Finish(rec::RecordEventResponse(), grpc::Status::OK, self->tag_); });
        // The Bump above came before the push, so a test waiting for a parked answer needs this
        // second wake-up.
        script_->cv.notify_all();
      } else {
        // Finishing with the tag given to Create brings the answer's completion back to the same
        // call.
        responder_->Finish(rec::RecordEventResponse(), grpc::Status::OK, tag_);
      }
    }
    return script_->process_result;
  }
  // False means no more work, so a call in PROCESSING goes to FINISH at its next completion.
  bool Processing() override { return false; }
  void Finish() override {
    script_->Bump(script_->finishes);
    // Strategy and call refer to each other; dropping this side lets both be destroyed.
    ReleaseCall();
  }
  std::shared_ptr<RecordingStrategy> NewInstance() override {
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      if (script_->new_instance_failures > 0) {
        // Counts down under the lock, so exactly the scripted number of attempts fail, whichever
        // call makes them.
        --script_->new_instance_failures;
        throw std::runtime_error("no memory for you");
      }
    }
    auto next = std::make_shared<ScriptedStrategy>(service_, completion_queue_, script_);
    // Must be set by whoever makes a strategy, here, in MakeScripted and in UseScript. Left empty,
    // shared_from_this_ would give null and a parked answer would have no strategy to work on.
    next->weak_self_ = next;
    return next;
  }
  bool IsStreaming() override { return script_->streaming; }
  bool AnsweredDuringStop() const override { return script_->answered_during_stop; }
  void LogRequest(uint32_t, uint64_t elapsed) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->logged.push_back(elapsed);
  }
  // Lets a test move the start into the past instead of waiting for time to go by.
  void SetStartTime(int64_t start) { start_time_ = start; }
  std::shared_ptr<qv::ServerAsyncRpcCall> Call() const { return GetCall(); }

  // Weak, since a strong pointer to itself would keep the strategy alive for good.
  std::weak_ptr<ScriptedStrategy> weak_self_;

 private:
  std::shared_ptr<ScriptedStrategy> shared_from_this_() { return weak_self_.lock(); }

  std::shared_ptr<Script> script_;
  std::shared_ptr<rec::RecordEventRequest> request_;
  std::shared_ptr<grpc::ServerAsyncResponseWriter<rec::RecordEventResponse>> responder_;
};

// Service and queue are null, which works only while post_requests is false, because Create would
// otherwise call through them.
std::shared_ptr<ScriptedStrategy> MakeScripted(std::shared_ptr<Script> script) {
  auto strategy = std::make_shared<ScriptedStrategy>(nullptr, nullptr, std::move(script));
  strategy->weak_self_ = strategy;
  return strategy;
}

// Stands where a service would: keeps the calls it is told about.
class TableObserver : public RecordingRpcCall::Observer {
 public:
  // Keeps a strong reference to each successor, which the fixture must release at the end. The
  // first call of a test is built directly and is not reported here.
  void OnCallCreated(std::shared_ptr<RecordingRpcCall> call) override { created.push_back(call); }
  void OnCallClosed(uint32_t id, std::shared_ptr<RecordingRpcCall>) override { closed.push_back(id); }
  std::shared_lock<std::shared_mutex> HoldArming() override {
    std::shared_lock<std::shared_mutex> guard(mutex);
    // A guard that owns no lock is the answer for closed arming; one that owns it keeps arming
    // open for as long as it lives.
    if (arming_closed) guard.unlock();
    return guard;
  }
  std::vector<std::shared_ptr<RecordingRpcCall>> created;
  std::vector<uint32_t> closed;
  std::shared_mutex mutex;
  bool arming_closed = false;
};

class HandDrivenCallTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InstallLogCapture(); }
  // A call armed as a service would arm it.
  std::shared_ptr<RecordingRpcCall> Armed(std::shared_ptr<Script> script) {
    auto call = std::make_shared<RecordingRpcCall>(nullptr, MakeScripted(std::move(script)), io.get_executor(),
                                                   &observer);
    // The first Proceed moves the call from CREATE to PROCESS, where it waits for a client. The
    // next Proceed in a test therefore stands for the client call's arrival.
    call->Proceed(true);
    armed_.push_back(call);
    return call;
  }
  // Calls left half-way hold themselves through their tags.
  void TearDown() override {
    for (auto& call : armed_) call->Release();
    // Successors were armed too but never got a client call, so they need the same release.
    for (auto& call : observer.created) call->Release();
  }
  // The context goes last: calls hold strands of it.
  boost::asio::io_context io;
  // Declared after io and so destroyed before it.
  std::vector<std::shared_ptr<RecordingRpcCall>> armed_;
  TableObserver observer;
};

TEST_F(HandDrivenCallTest, IdsCountFromZeroPerCallClass) {
  auto script = std::make_shared<Script>();
  auto first = std::make_shared<RecordingRpcCall>(nullptr, MakeScripted(script), io.get_executor(), &observer);
  auto second = std::make_shared<RecordingRpcCall>(nullptr, MakeScripted(script), io.get_executor(), &observer);
  // The expected ids are absolute, so the test needs counters that nothing has drawn from before
  // it.
  EXPECT_EQ(first->GetId(), 0u);
  EXPECT_EQ(second->GetId(), 1u);
  EXPECT_EQ(first->GetStatus(), CallStatus::CREATE);

  struct NoStreams : StreamingSendRpcCall::Observer {
    void OnStreamCreated(std::shared_ptr<StreamingSendRpcCall>) override {}
    void OnStreamClosed(uint32_t) override {}
    // An empty guard is enough, since the stream is only constructed and never proceeds to arming.
    std::shared_lock<std::shared_mutex> HoldArming() override { return {}; }
  } streams;
  class Idle : public StreamingStrategy {
   public:
    Idle() : StreamingStrategy(nullptr, nullptr) {}
    void Create(grpc::ServerContext*, std::shared_ptr<qv::ServerAsyncRpcCall>, void*) override {}
    bool Process() override { return false; }
    bool Processing() override { return false; }
    void Finish() override {}
    std::shared_ptr<StreamingStrategy> NewInstance() override { return std::make_shared<Idle>(); }
    const google::protobuf::Message* GetRequest() override { return nullptr; }
  };
  auto stream = std::make_shared<StreamingSendRpcCall>(nullptr, std::make_shared<Idle>(), io.get_executor(), &streams);
  // Zero again although two recording calls exist: the classes do not share a counter.
  EXPECT_EQ(stream->GetId(), 0u);
}

TEST_F(HandDrivenCallTest, CleanUpRunsOnceWhicheverCompletionComesLast) {
  // Clean-up needs two events, the done notification and the answer's completion, and gRPC may
  // deliver them in either order. Each round checks that the first one alone closes nothing.
  for (const bool done_first : {true, false}) {
    SCOPED_TRACE(done_first ? "done first" : "proceed first");
    auto script = std::make_shared<Script>();
    // The observer outlives the round, so the ids of the round before must go.
    observer.closed.clear();
    auto call = Armed(script);
    EXPECT_EQ(call->GetStatus(), CallStatus::PROCESS);
    call->Proceed(true);  // the client call arrives
    EXPECT_EQ(call->GetStatus(), CallStatus::FINISH);
    EXPECT_EQ(script->processes, 1);
    if (done_first) {
      call->CheckRpcDone(true);
      EXPECT_TRUE(observer.closed.empty());
      call->Proceed(true);  // the answer's completion
    } else {
      call->Proceed(true);
      EXPECT_TRUE(observer.closed.empty());
      call->CheckRpcDone(true);
    }
    ASSERT_EQ(observer.closed.size(), 1u);
    EXPECT_EQ(observer.closed[0], call->GetId());
    EXPECT_EQ(script->finishes, 1);
    // Late repeats change nothing.
    call->CheckRpcDone(true);
    call->Proceed(true);
    EXPECT_EQ(observer.closed.size(), 1u);
    EXPECT_EQ(script->finishes, 1);
  }
}

TEST_F(HandDrivenCallTest, OkFalseWhileWaitingCancelsWithoutTheStrategy) {
  auto script = std::make_shared<Script>();
  auto call = Armed(script);
  // A false ok while waiting means that no request came, so Process must not run; Finish still
  // runs once, at clean-up, to release the call.
  call->Proceed(false);
  EXPECT_EQ(call->GetStatus(), CallStatus::CANCELLED);
  EXPECT_EQ(script->processes, 0);
  EXPECT_TRUE(observer.closed.empty());  // not before the done notification
  call->CheckRpcDone(true);
  EXPECT_EQ(observer.closed.size(), 1u);
  EXPECT_EQ(script->finishes, 1);
  // No client call ever arrived: no elapsed time, nothing to cancel.
  ASSERT_EQ(script->logged.size(), 1u);
  EXPECT_EQ(script->logged[0], 0u);
  // There is no expectation to check: the call passes by returning normally on a call that no
  // client ever reached and that is already cleaned up.
  call->TryCancel();
}

TEST_F(HandDrivenCallTest, StatusFollowsProcessAndIsStreaming) {
  struct Case {
    bool process_result;
    bool streaming;
    CallStatus after;
  };
  // Only a strategy that is streaming and returns true from Process has more to do. Either one
  // alone goes straight to FINISH.
  for (const Case& c : std::vector<Case>{{true, false, CallStatus::FINISH},
                                         {false, true, CallStatus::FINISH},
                                         {true, true, CallStatus::PROCESSING}}) {
    auto script = std::make_shared<Script>();
    script->process_result = c.process_result;
    script->streaming = c.streaming;
    auto call = Armed(script);
    call->Proceed(true);
    EXPECT_EQ(call->GetStatus(), c.after) << c.process_result << c.streaming;
    if (c.after == CallStatus::PROCESSING) {
      call->Proceed(true);  // Processing answers false
      EXPECT_EQ(call->GetStatus(), CallStatus::FINISH);
    }
  }
}

TEST_F(HandDrivenCallTest, ArmingFailuresAreRetriedOnceThenDegradeCapacity) {
  struct Case {
    int failures;
    size_t failed_lines;
    size_t degraded_lines;
    size_t successors;
  };
  // With one failure the first attempt logs a line and the retry arms a successor. With two, both
  // attempts log, the degraded line follows and no successor appears.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 1}, {1, 1, 0, 1}, {2, 2, 1, 0}}) {
    SCOPED_TRACE(c.failures);
    test::ClearCapturedLines();
    auto script = std::make_shared<Script>();
    script->new_instance_failures = c.failures;
    // The observer collects successors over all the cases, so each case counts only its own
    // growth.
    const size_t before = observer.created.size();
    auto call = Armed(script);
    call->Proceed(true);
    EXPECT_EQ(script->processes, 1);  // the request is processed either way
    EXPECT_EQ(test::CountCapturedLines("!!! RecordingRpcCall::SpawnAcceptor r_id=" + std::to_string(call->GetId()) +
                                       " failed: no memory for you"),
              c.failed_lines);
    EXPECT_EQ(test::CountCapturedLines("!!! RecordingRpcCall::SpawnAcceptor r_id=" + std::to_string(call->GetId()) +
                                       " acceptor not re-armed - capacity degraded"),
              c.degraded_lines);
    ASSERT_EQ(observer.created.size() - before, c.successors);
    if (c.successors == 1) {
      // The successor is not just created but already armed, waiting for the next client.
      EXPECT_EQ(observer.created.back()->GetStatus(), CallStatus::PROCESS);
    }
  }
}

TEST_F(HandDrivenCallTest, NoSuccessorOnceArmingIsClosed) {
  auto script = std::make_shared<Script>();
  auto call = Armed(script);
  // Closed only after the first call was armed, so the refusal hits the successor alone; the
  // request in hand is still processed.
  observer.arming_closed = true;
  call->Proceed(true);
  EXPECT_TRUE(observer.created.empty());
  EXPECT_EQ(script->processes, 1);
}

TEST_F(HandDrivenCallTest, TracedCleanUpSaysFinishForACancelledCall) {
  TraceConfig::GetInstance()->trace_recording_service = 1;
  auto script = std::make_shared<Script>();
  auto call = Armed(script);
  // Switched off before the call ends, yet the clean-up line below is still expected: the call
  // keeps the setting it took up while it was made and armed. Switching it back also keeps the
  // other tests untraced.
  TraceConfig::GetInstance()->trace_recording_service = 0;
  const std::string id = std::to_string(call->GetId());
  // The numbers are the status values, 0 for CREATE and 1 for PROCESS.
  EXPECT_EQ(test::CountCapturedLines("<-# RecordingRpcCall::Proceed r_id=" + id + " Wait for client request status:[0->1]"), 1u);
  call->Proceed(false);
  call->CheckRpcDone(false);
  // Proceed(false) made the status CANCELLED, but the line reads FINISH all the same, so this
  // trace text cannot tell the two endings apart.
  EXPECT_EQ(test::CountCapturedLines("<-# RecordingRpcCall::CleanUp r_id=" + id + " status has been FINISH"), 1u);
}

TEST_F(HandDrivenCallTest, ElapsedTimeComesFromTheStrategysStartTime) {
  auto script = std::make_shared<Script>();
  // Built by hand instead of through Armed, since the test needs the strategy itself to set its
  // start and to look at its call.
  auto strategy = MakeScripted(script);
  auto call = std::make_shared<RecordingRpcCall>(nullptr, strategy, io.get_executor(), &observer);
  armed_.push_back(call);
  call->Proceed(true);
  call->Proceed(true);
  // Set before the last two completions because the elapsed time is worked out at clean-up. The
  // result is then at least 10000 ms, and the upper bound allows a slow machine another 60000.
  strategy->SetStartTime(GetTimeMillis() - 10000);
  call->Proceed(true);
  call->CheckRpcDone(true);
  ASSERT_EQ(script->logged.size(), 1u);
  EXPECT_GE(script->logged[0], 10000u);
  EXPECT_LT(script->logged[0], 10000u + 60000u);
  // Finish dropped the strategy's reference to its call.
  EXPECT_EQ(strategy->Call(), nullptr);
}

// ---- The real services over gRPC ----

class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    // A socket in the test's own temporary directory keeps servers of different tests apart.
    address_ = "unix:" + dir_.File("rs.sock");
  }
  void TearDown() override { Stop(); }

  // Builds the server with both generated services, then the service
  // implementations, as the recorder does.
  void Serve(int32_t queues, int32_t scale) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&recording_);
    builder.RegisterService(&streaming_);
    qv::AsyncServiceImpl::CompletionQueues recording_queues;
    // gRPC takes completion queues only from the builder, so they must all be added before
    // BuildAndStart.
    for (int32_t i = 0; i < queues; ++i) recording_queues.push_back(builder.AddCompletionQueue());
    qv::AsyncServiceImpl::CompletionQueues streaming_queues;
    streaming_queues.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // Comes after the start because the constructor arms acceptors, and calls can be requested
    // only from a running server.
    rs_ = std::make_unique<RecordingServiceImpl>(&recording_, std::move(recording_queues), 2, scale);
    ss_ = std::make_unique<StreamingServiceImpl>(&streaming_, std::move(streaming_queues));
    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    stub_ = rec::RecordingAPI::NewStub(channel_);
  }
  void Stop() {
    // Lets a test call Stop itself; the second call from TearDown then does nothing, as it does if
    // the server was never built.
    if (!server_) return;
    rs_->CancelActiveCalls();
    ss_->CancelActiveCalls();
    // The order matters from here on: gRPC wants the server shut down before its completion
    // queues, which the services were given. Calls still open after three seconds are cancelled by
    // the server.
    server_->Shutdown(std::chrono::system_clock::now() + 3s);
    rs_->Shutdown();
    ss_->Shutdown();
    // The server goes before the services that hold its queues.
    server_.reset();
    rs_.reset();
    ss_.reset();
  }
  // One way through the stop. The code follows from the two flags: CANCELLED only if both are
  // false.
  struct StopCase {
    bool answered_during_stop;   // the strategy's AnsweredDuringStop
    bool answered_while_waiting;  // else answered after CancelActiveCalls
    grpc::StatusCode code;        // what the client gets
  };
  // A parked RecordEvent call through the stop's steps before the server
  // goes: BeginStop, WaitForAnswers, CancelActiveCalls.
  void StopWithAnAnswerInFlight(const StopCase& c) {
    auto script = std::make_shared<Script>();
    script->park = true;
    script->answered_during_stop = c.answered_during_stop;
    UseScript(script);
    Serve(1, 1);
    grpc::Status status;
    // The stub call blocks until it is answered, so it needs its own thread while the test goes
    // through the stop.
    std::thread client([&] { status = RecordEvent(); });
    ASSERT_TRUE(script->WaitFor([&] { return !script->parked.empty(); }));
    std::shared_ptr<RecordingRpcCall> parked;
    for (const auto& [id, call] : rs_->UnaryCalls()) {
      // The table also holds idle acceptors; Started picks out the one call that a client has
      // reached.
      if (call->Started()) parked = call;
    }
    ASSERT_NE(parked, nullptr);
    // Given on the call's strand, as a strategy's late answer is.
    std::function<void()> finish;
    {
      std::lock_guard<std::mutex> lock(script->mutex);
      finish = script->parked.front();
    }
    const auto answer = [&] { boost::asio::post(parked->GetStrand(), finish); };
    rs_->BeginStop();
    EXPECT_TRUE(rs_->StopBegun());
    if (c.answered_while_waiting) {
      answer();
      rs_->WaitForAnswers(std::chrono::steady_clock::now() + kGuard);  // returns once the call is closed
    } else {
      // A deadline of now ends the wait at once, with the answer still missing.
      rs_->WaitForAnswers(std::chrono::steady_clock::now());  // nothing more is waited for
    }
    rs_->CancelActiveCalls();
    // Here the answer comes after the cancelling. It reaches the client only if CancelActiveCalls
    // passed over the call because of AnsweredDuringStop.
    if (!c.answered_while_waiting) answer();
    // The client thread writes status, so it may be read only after the join.
    client.join();
    parked.reset();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    std::lock_guard<std::mutex> lock(script->mutex);
    script->parked.clear();  // they hold their strategies
  }
  // Replaces the RecordEvent strategy by the scripted one.
  void UseScript(const std::shared_ptr<Script>& script) {
    // Against a real server Create has to post its request, or no client call would ever reach the
    // strategy.
    script->post_requests = true;
    // The factory keeps its own reference to the script, and nothing here puts the former strategy
    // back.
    RpcCallStrategyRegistry::RegisterRecordingStrategy(
        RpcType::RecordEvent, [script](RecordingStrategy::AsyncService* service, grpc::ServerCompletionQueue* queue) {
          auto strategy = std::make_shared<ScriptedStrategy>(service, queue, script);
          strategy->weak_self_ = strategy;
          return strategy;
        });
  }
  grpc::Status RecordEvent(std::chrono::milliseconds deadline = 30s) {
    grpc::ClientContext context;
    // The default of 30 s only keeps a lost call from blocking the test; a caller that expects no
    // answer passes a short one.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    rec::RecordEventRequest request;
    rec::RecordEventResponse response;
    return stub_->RecordEvent(&context, request, &response);
  }

  kwel::testsupport::TempDir dir_;
  std::string address_;
  // The generated services are declared before the server and so destroyed after it, as gRPC needs
  // them for the server's whole life.
  rec::RecordingAPI::AsyncService recording_;
  str::StreamingAPI::AsyncService streaming_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<RecordingServiceImpl> rs_;
  std::unique_ptr<StreamingServiceImpl> ss_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rec::RecordingAPI::Stub> stub_;
};

TEST_F(ServedTest, AcceptorCountsFollowWeightAndScale) {
  struct Case {
    int32_t weight, scale, count;
  };
  // Every row equals weight times scale divided by 8, rounded up: 1x9 is 9/8 and gives 2, 2x20 is
  // 40/8 and gives 5, and 8x1 gives 1. Weight 8 thus gets as many acceptors as the scale.
  for (const Case& c : std::vector<Case>{{1, 1, 1}, {8, 1, 1}, {1, 8, 1}, {2, 8, 2}, {4, 8, 4}, {8, 8, 8},
                                         {1, 9, 2}, {3, 3, 2}, {1, 16, 2}, {2, 20, 5}, {4, 20, 10}, {8, 32, 32},
                                         {1, 256, 32}, {8, 256, 256}}) {
    EXPECT_EQ(RecordingServiceImpl::GetAcceptorCount(c.weight, c.scale), c.count) << c.weight << "x" << c.scale;
  }
  EXPECT_EQ(RpcTypeToString(static_cast<RpcType>(19)), "Unknown");
  EXPECT_EQ(RpcTypeToString(static_cast<RpcType>(-1)), "Unknown");
  EXPECT_EQ(RpcTypeToString(RpcType::SaveSnapshots), "SaveSnapshots");
  // A value outside the enum still gets a weight, 2, and its name is Unknown.
  EXPECT_EQ(RpcTypeWeight(static_cast<RpcType>(40)), 2);

  // At scale 8 the division cancels out, so each method's count below is its weight. The three
  // queues do not multiply it: RecordChunk has 8 in all.
  Serve(3, 8);
  // RecordChunk 8, RecordChunkError 2, RecordEvent 4, SupportedFeatures 1,
  // DeleteRecording 2, UpdateSettings 1, AddSavedRecording 2,
  // RemoveSavedRecording 2, MigrateTzrFiles 2, GenerateSnapshots 4,
  // StoreSnapshots 4, DeleteSnapshots 2, RemoveSavedSnapshots 2,
  // AddSavedSnapshots 4, ResizeSnapshots 4, and one acceptor for each of the
  // 2 methods no strategy serves; Notifications 2.
  EXPECT_EQ(rs_->UnaryCalls().size(),
            8u + 2u + 4u + 1u + 2u + 1u + 2u + 2u + 2u + 4u + 4u + 2u + 2u + 4u + 4u + 2u);
  EXPECT_EQ(rs_->StreamingCalls().size(), 2u);
  EXPECT_EQ(test::CountCapturedLines("    RecordingServiceImpl::CreateAcceptors type=RecordChunk num_acceptors=8"), 1u);
  EXPECT_EQ(test::CountCapturedLines("    RecordingServiceImpl::CreateAcceptors type=RecordEvent num_acceptors=4"), 1u);
  EXPECT_EQ(test::CountCapturedLines("    RecordingServiceImpl::CreateAcceptors type=RecordChunkError num_acceptors=2"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("RecordingServiceImpl::CreateAcceptors method=ReserveSpace not implemented"), 1u);
  EXPECT_EQ(ss_->Calls().size(), 1u);
  // Nobody has called: nothing to cancel.
  rs_->CancelActiveCalls();
  // The same 46 as the sum above: idle acceptors stay in the table and keep waiting.
  EXPECT_EQ(rs_->UnaryCalls().size(), 46u);
}

TEST_F(ServedTest, MethodsWithoutStrategyAnswerUnimplementedAtOnce) {
  Serve(2, 1);
  // Scale 1 leaves a single acceptor for each method, so the second and third rounds get an answer
  // only if the one before armed a successor.
  for (int round = 0; round < 3; ++round) {  // re-armed like any other
    {
      // A ClientContext serves one call only, hence a new one each time.
      grpc::ClientContext context;
      rec::ReserveSpaceResponse response;
      const grpc::Status status = stub_->ReserveSpace(&context, rec::ReserveSpaceRequest(), &response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(status.error_message(), "method not implemented");
    }
    {
      grpc::ClientContext context;
      rec::LoadSnapshotsResponse response;
      EXPECT_EQ(stub_->LoadSnapshots(&context, rec::LoadSnapshotsRequest(), &response).error_code(),
                grpc::StatusCode::UNIMPLEMENTED);
    }
  }
}

TEST_F(ServedTest, EveryCallIsAnsweredAndReArmed) {
  auto script = std::make_shared<Script>();
  UseScript(script);
  Serve(2, 1);
  // RecordEvent has one acceptor at this scale, so twenty calls in a row need it re-armed after
  // each.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(RecordEvent().ok()) << i;
  // The client can have its answer before the server has cleaned up, so the last finishes are
  // waited for.
  EXPECT_TRUE(script->WaitFor([&] { return script->finishes >= 20; }));
  EXPECT_EQ(script->processes, 20);
}

TEST_F(ServedTest, AnArmingFailureTwiceCostsTheRpcItsAcceptor) {
  auto script = std::make_shared<Script>();
  script->new_instance_failures = 2;
  UseScript(script);
  Serve(1, 1);
  EXPECT_TRUE(RecordEvent().ok());  // still served
  // Waiting for the line makes sure that both attempts have failed before the next call is tried.
  EXPECT_TRUE(test::WaitForCapturedLine("acceptor not re-armed - capacity degraded", kGuard));
  // The only acceptor is gone: nobody takes the next call.
  EXPECT_EQ(RecordEvent(300ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(ServedTest, AThrowingStrategyCancelsTheCall) {
  auto script = std::make_shared<Script>();
  script->throw_in_process = true;
  UseScript(script);
  Serve(1, 1);
  // The exception must end the call for the client too; otherwise it would wait until its
  // deadline.
  EXPECT_EQ(RecordEvent().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(test::WaitForCapturedLine(" handler threw: boom", kGuard));
  EXPECT_TRUE(script->WaitFor([&] { return script->finishes >= 1; }));
}

TEST_F(ServedTest, AClientCancelEndsTheCallCancelled) {
  auto script = std::make_shared<Script>();
  script->park = true;
  UseScript(script);
  Serve(1, 1);
  grpc::ClientContext context;
  rec::RecordEventResponse response;
  grpc::Status status;
  std::thread client([&] { status = stub_->RecordEvent(&context, rec::RecordEventRequest(), &response); });
  // Cancelling before the strategy has the request would test another path, so the test first
  // waits for the parked answer.
  ASSERT_TRUE(script->WaitFor([&] { return !script->parked.empty(); }));
  context.TryCancel();
  client.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  // The late answer completes the call, which is then cleaned up.
  std::function<void()> answer;
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    // Copied out under the lock and run without it, so that the clean-up it sets off can take the
    // same mutex in Bump.
    answer = script->parked.front();
  }
  answer();
  // The cancel supplied only the done notification; Finish runs once the answer's completion has
  // come as well.
  EXPECT_TRUE(script->WaitFor([&] { return script->finishes >= 1; }));
  std::lock_guard<std::mutex> lock(script->mutex);
  script->parked.clear();  // they hold their strategies, which hold the script
}

TEST_F(ServedTest, ShutdownWithCallsInFlightReleasesEveryCall) {
  auto script = std::make_shared<Script>();
  script->park = true;
  UseScript(script);
  Serve(2, 8);
  // Weak pointers watch the calls without keeping them alive.
  std::vector<std::weak_ptr<RecordingRpcCall>> calls;
  grpc::ClientContext context;
  rec::RecordEventResponse response;
  grpc::Status status;
  std::thread client([&] { status = stub_->RecordEvent(&context, rec::RecordEventRequest(), &response); });
  ASSERT_TRUE(script->WaitFor([&] { return !script->parked.empty(); }));
  // Takes in the idle acceptors as well as the parked call, since the stop has to let go of both
  // kinds.
  for (auto& [id, call] : rs_->UnaryCalls()) calls.push_back(call);
  Stop();  // the parked call is never answered
  client.join();
  EXPECT_FALSE(status.ok());
  {
    std::lock_guard<std::mutex> lock(script->mutex);
    // Must come before the check below: a parked lambda holds its strategy, which may still hold
    // its call, and that call would then not expire.
    script->parked.clear();  // they hold their strategies
  }
  for (const auto& call : calls) EXPECT_TRUE(call.expired());
}

// The stop with a call in flight whose answer comes from elsewhere: given
// while the stop waits for answers, it reaches the client; still missing when
// the wait ends, the call is cancelled, unless its strategy answers at once
// during the stop (RecordChunk), whose answer is then still given. One case
// per test: a generated service is served by one server only.
TEST_F(ServedTest, AnAnswerGivenWhileTheStopWaitsReachesTheClient) {
  // The answer is posted while WaitForAnswers still has time, so the call is closed before the
  // cancelling starts.
  StopWithAnAnswerInFlight({false, true, grpc::StatusCode::OK});
}

TEST_F(ServedTest, ACallUnansweredWhenTheStopsWaitEndsIsCancelled) {
  // The wait ends at once and the strategy does not claim to answer during a stop, so the later
  // answer is too late.
  StopWithAnAnswerInFlight({false, false, grpc::StatusCode::CANCELLED});
}

TEST_F(ServedTest, ACallAnsweredAtOnceDuringTheStopIsNotCancelled) {
  // Same timing as the case before; only AnsweredDuringStop differs, and it alone turns CANCELLED
  // into OK.
  StopWithAnAnswerInFlight({true, false, grpc::StatusCode::OK});
}

}  // namespace
}  // namespace qv::vdk
