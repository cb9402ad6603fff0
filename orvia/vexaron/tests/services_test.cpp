// The generated service bases served for real over loopback: the fully
// asynchronous RecordingAPI and StreamingAPI beside the synchronous TestAPI
// on one server, answered by trivial handlers and called by generated stubs.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"

namespace {

namespace rec = orvia::vexaron::recording::v1;
namespace live = orvia::vexaron::streaming::v1;

// One armed call on the completion queue; the queue's tag is the call.
class Call {
public:
    virtual ~Call() = default;
    // Runs on the polling thread for each completed operation that carries this call as its tag.
    // An ok of false means the operation did not take place, for example because the server shut
    // down while the call was still waiting for a client. The object may delete itself in here, so
    // the caller must not touch it afterwards.
    virtual void Proceed(bool ok) = 0;
};

// Received RecordChunk requests, read by the test after the call returned.
struct Received {
    // Guards chunks, which the polling thread appends to while the test thread reads.
    std::mutex mutex;
    std::vector<rec::RecordChunkRequest> chunks;
};

// Serves one RecordChunk call and owns itself. The constructor arms it, the first completion
// records the request and answers, and the second, from Finish, deletes it.
class RecordChunkCall : public Call {
public:
    RecordChunkCall(rec::RecordingAPI::AsyncService* service, grpc::ServerCompletionQueue* cq, Received* received)
        : service_(service), cq_(cq), received_(received), writer_(&context_)
    {
        // The library fills context_ and request_ when a client calls, long after the constructor
        // has returned, so they and the writer are members and live until the last completion.
        service_->RequestRecordChunk(&context_, &request_, &writer_, cq_, cq_, this);
    }

    void Proceed(bool ok) override
    {
        // After a failed arming, or once Finish has completed, no operation is pending on this
        // object any more, so it can free itself.
        if (!ok || answered_) {
            delete this;
            return;
        }
        // Set before Finish is started, so that the next completion with this tag is recognised as
        // the end of the call.
        answered_ = true;
        // Arm the next call before serving this one.
        new RecordChunkCall(service_, cq_, received_);
        {
            // The request is stored before Finish sends the answer, so a client whose call has
            // returned successfully finds its chunk already in the list.
            std::lock_guard<std::mutex> lock(received_->mutex);
            received_->chunks.push_back(request_);
        }
        // Passing this as the tag again brings the object back to Proceed once more, this time
        // with answered_ set.
        writer_.Finish(rec::RecordChunkResponse(), grpc::Status::OK, this);
    }

private:
    rec::RecordingAPI::AsyncService* service_;
    grpc::ServerCompletionQueue* cq_;
    Received* received_;
    grpc::ServerContext context_;
    rec::RecordChunkRequest request_;
    grpc::ServerAsyncResponseWriter<rec::RecordChunkResponse> writer_;
    bool answered_ = false;
};

// Streams one response echoing the camera id, then ends the stream.
class LiveTimelapseCall : public Call {
public:
    LiveTimelapseCall(live::StreamingAPI::AsyncService* service, grpc::ServerCompletionQueue* cq)
        : service_(service), cq_(cq), writer_(&context_)
    {
        // Arms one acceptor. The same queue delivers both the new call and its later write and
        // finish completions.
        service_->RequestLiveTimelapse(&context_, &request_, &writer_, cq_, cq_, this);
    }

    void Proceed(bool ok) override
    {
        // Besides the normal end after Finish, this covers an acceptor that got no call before
        // shutdown and a write that could not go out.
        if (!ok || step_ == Step::kFinishing) {
            delete this;
            return;
        }
        if (step_ == Step::kArmed) {
            step_ = Step::kWriting;
            // Replaces this acceptor before the write starts, so another client can be taken while
            // this stream is still running.
            new LiveTimelapseCall(service_, cq_);
            live::LiveTimelapseResponse response;
            response.set_tzr_data(request_.camera_id());
            response.set_complete_gop(true);
            // The response may be a local because Write does not keep a reference to it after
            // returning. One write at a time may be outstanding, so the next step waits for this
            // tag.
            writer_.Write(response, this);
            return;
        }
        // Reached when the single write has completed; Finish then sends the status that ends the
        // client's read loop.
        step_ = Step::kFinishing;
        writer_.Finish(grpc::Status::OK, this);
    }

private:
    // Names the operation whose completion is awaited: the incoming call, the write, or the
    // finish. All three arrive with the same tag, so this is what tells them apart.
    enum class Step { kArmed, kWriting, kFinishing };
    live::StreamingAPI::AsyncService* service_;
    grpc::ServerCompletionQueue* cq_;
    grpc::ServerContext context_;
    live::LiveTimelapseRequest request_;
    grpc::ServerAsyncWriter<live::LiveTimelapseResponse> writer_;
    Step step_ = Step::kArmed;
};

// Synchronous handler, run on the server's own threads instead of through cq_ and the poller.
class StatusOnlyTestService : public rec::TestAPI::Service {
public:
    grpc::Status Status(grpc::ServerContext*, const rec::StatusRequest*, rec::StatusResponse* response) override
    {
        // A non-zero value, so the client can tell a real answer from the field's default of 0.
        response->set_queue_size(5);
        return grpc::Status::OK;
    }
};

class LoopbackServer : public testing::Test {
protected:
    void SetUp() override
    {
        grpc::ServerBuilder builder;
        int port = 0;
        // Port 0 lets the system pick a free port. The number is written to port when the server
        // starts and stays 0 if binding fails, which the assertion below relies on.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        // Registered in the order the recorder registers them.
        builder.RegisterService(&recording_);
        builder.RegisterService(&test_);
        builder.RegisterService(&streaming_);
        // The queue must come from the builder before BuildAndStart, since the asynchronous
        // services need one to deliver their calls.
        cq_ = builder.AddCompletionQueue();
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(port, 0);

        // One acceptor per asynchronous method is armed after the server has started; later ones
        // are created in Proceed. Without these, client calls would wait unanswered.
        new RecordChunkCall(&recording_, cq_.get(), &received_);
        new LiveTimelapseCall(&streaming_, cq_.get());
        poller_ = std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            // Next blocks until a tag arrives and returns false once the queue is shut down and
            // drained. This single thread runs every Proceed, so the call objects need no locks of
            // their own.
            while (cq_->Next(&tag, &ok)) {
                static_cast<Call*>(tag)->Proceed(ok);
            }
        });
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    }

    void TearDown() override
    {
        // The checks matter because TearDown also runs when an assertion in SetUp failed. The
        // server goes first: its shutdown returns the armed calls with ok false, and the queue may
        // be shut down only after the server.
        if (server_) {
            server_->Shutdown();
        }
        if (cq_) {
            cq_->Shutdown();
        }
        if (poller_.joinable()) {
            // Waits until the poller has drained the queue, which lets the remaining calls delete
            // themselves. Destroying a thread that is still joinable would terminate the process.
            poller_.join();
        }
    }

    // Members are destroyed in reverse order, so server_ goes before cq_ and before the services
    // it refers to. Keep this order.
    rec::RecordingAPI::AsyncService recording_;
    StatusOnlyTestService test_;
    live::StreamingAPI::AsyncService streaming_;
    std::unique_ptr<grpc::ServerCompletionQueue> cq_;
    std::unique_ptr<grpc::Server> server_;
    std::thread poller_;
    std::shared_ptr<grpc::Channel> channel_;
    Received received_;
};

// Makes one blocking call with a fresh stub and context; a ClientContext must not be reused for
// another call.
grpc::Status RecordChunk(const std::shared_ptr<grpc::Channel>& channel, const std::string& camera_id)
{
    auto stub = rec::RecordingAPI::NewStub(channel);
    grpc::ClientContext context;
    rec::RecordChunkRequest request;
    request.set_camera_id(camera_id);
    request.set_channel(orvia::vexaron::types::v1::STREAM_CHANNEL_HQ);
    rec::RecordChunkResponse response;
    return stub->RecordChunk(&context, request, &response);
}

TEST_F(LoopbackServer, AsyncRecordingCallIsServed)
{
    const grpc::Status status = RecordChunk(channel_, "cam-1");
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::lock_guard<std::mutex> lock(received_.mutex);
    ASSERT_EQ(received_.chunks.size(), 1U);
    EXPECT_EQ(received_.chunks[0].camera_id(), "cam-1");
    EXPECT_EQ(received_.chunks[0].channel(), orvia::vexaron::types::v1::STREAM_CHANNEL_HQ);
}

TEST_F(LoopbackServer, AsyncStreamingCallStreamsUntilFinished)
{
    auto stub = live::StreamingAPI::NewStub(channel_);
    grpc::ClientContext context;
    live::LiveTimelapseRequest request;
    request.set_camera_id("cam-2");
    auto reader = stub->LiveTimelapse(&context, request);
    live::LiveTimelapseResponse response;
    ASSERT_TRUE(reader->Read(&response));
    EXPECT_EQ(response.tzr_data(), "cam-2");
    EXPECT_TRUE(response.complete_gop());
    // A false Read marks the end of the stream; the status is then collected with Finish.
    EXPECT_FALSE(reader->Read(&response));
    const grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST_F(LoopbackServer, SyncTestServiceAnswersBesideTheAsyncOnes)
{
    auto stub = rec::TestAPI::NewStub(channel_);
    grpc::ClientContext context;
    rec::StatusResponse response;
    const grpc::Status status = stub->Status(&context, rec::StatusRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.queue_size(), 5);
}

TEST_F(LoopbackServer, MalformedRequestIsRejectedAndTheNextOneServed)
{
    // RecordChunkRequest.camera_id (field 2) holding the invalid UTF-8 byte FF,
    // sent raw to the method's full path.
    const std::string malformed("\x12\x01\xff", 3);
    // The explicit length of 3 above sets the size without relying on a terminator. 12 is field 2
    // with wire type 2 (2 * 8 + 2 = 18), 01 the length and FF the content.
    grpc::Slice slice(malformed);
    grpc::ByteBuffer request(&slice, 1);
    // The generic stub sends a ByteBuffer as it is, so the bytes reach the server without passing
    // through a generated message.
    grpc::GenericStub generic(channel_);
    grpc::ClientContext context;
    grpc::CompletionQueue client_cq;
    auto call = generic.PrepareUnaryCall(&context, "/orvia.vexaron.recording.v1.RecordingAPI/RecordChunk",
                                         request, &client_cq);
    // PrepareUnaryCall only sets the call up; nothing is sent until StartCall.
    call->StartCall();
    grpc::ByteBuffer response;
    grpc::Status status;
    // The address of status serves both as the place for the result and as the tag checked below.
    call->Finish(&response, &status, &status);
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(client_cq.Next(&tag, &ok));
    EXPECT_EQ(tag, &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Unable to parse request");
    // A completion queue has to be shut down and drained before it is destroyed.
    client_cq.Shutdown();
    while (client_cq.Next(&tag, &ok)) {
    }

    // The handler never saw the malformed call; the library re-armed the
    // acceptor, so the next valid call is still served.
    const grpc::Status next = RecordChunk(channel_, "cam-3");
    EXPECT_TRUE(next.ok()) << next.error_message();
    std::lock_guard<std::mutex> lock(received_.mutex);
    // A count of 1 after two calls shows that the malformed one left no entry.
    ASSERT_EQ(received_.chunks.size(), 1U);
    EXPECT_EQ(received_.chunks[0].camera_id(), "cam-3");
}

}  // namespace
