// The chunk and event strategies over gRPC on a Unix socket, in front of a
// dispatcher without request handlers (no camera is set up).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/recording/recordchunkstrategy.h"
#include "asyncgrpc/recording/recordingserviceimpl.h"
#include "common/timemanager.h"
#include "orvia/vexaron/recording/v1/api.grpc.pb.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/tempdir.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

class RecordStrategiesTest : public ::testing::Test {
 protected:
  // The tmpfs config is read-only once service threads run: it is set up and
  // pointed at the chunk area before Serve, and put back only in TearDown,
  // after the workers are joined.
  void SetUp() override {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    test::ClearCapturedLines();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    saved_path_ = config->path;
    config->path = area_.Path();
    RequestDispatcher::Create();
  }
  void Serve() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + dir_.File("rs.sock"), grpc::InsecureServerCredentials());
    builder.RegisterService(&recording_);
    qv::AsyncServiceImpl::CompletionQueues queues;
    queues.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    rs_ = std::make_unique<RecordingServiceImpl>(&recording_, std::move(queues), 1, 1);
    stub_ = rec::RecordingAPI::NewStub(
        grpc::CreateChannel("unix:" + dir_.File("rs.sock"), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + 3s);
      rs_->Shutdown();
    }
    server_.reset();
    rs_.reset();
    // Before static destruction takes the log capture away.
    RequestDispatcher::Destroy();
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
  }
  grpc::Status RecordChunk(const rec::RecordChunkRequest& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    rec::RecordChunkResponse response;
    return stub_->RecordChunk(&context, request, &response);
  }

  kwel::testsupport::TempDir dir_;  // the socket, and files outside the chunk area
  pipelinetest::ChunkArea area_;
  std::string saved_path_;
  rec::RecordingAPI::AsyncService recording_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<RecordingServiceImpl> rs_;
  std::unique_ptr<rec::RecordingAPI::Stub> stub_;
};

TEST_F(RecordStrategiesTest, AnswersFollowTheDispatchersResult) {
  Serve();
  {
    // Empty path: answered OK without reaching the dispatcher.
    rec::RecordChunkRequest request;
    request.set_camera_id("cam");
    EXPECT_TRUE(RecordChunk(request).ok());
    EXPECT_EQ(test::CountCapturedLines("RecordChunkStrategy::recordChunk FAILED! Recording request path is empty. "
                                       "Ignoring."),
              1u);
    EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::RecordChunk"), 0u);
  }
  {
    // A file outside the chunk area is refused and left alone.
    const std::string outside = dir_.File("sentinel.tzr");
    std::ofstream(outside) << "keep me";
    rec::RecordChunkRequest request;
    request.set_camera_id("cam");
    request.set_path(outside);
    const grpc::Status status = RecordChunk(request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "invalid chunk path");
    std::ifstream in(outside);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
  }
  {
    // In the chunk area: a missing file is not found; an existing one, with
    // nothing recording yet, is left for the receiver to send again.
    const std::string chunk = area_.Path() + "/AABBCCDDEEFF_0_1_2.tzr";
    std::ofstream(chunk) << "chunk";
    struct Case {
      std::string path;
      grpc::StatusCode code;
      std::string message;
    };
    for (const Case& c : {Case{area_.Path() + "/gone.tzr", grpc::StatusCode::NOT_FOUND, "chunk file not found"},
                          Case{chunk, grpc::StatusCode::UNAVAILABLE, "not recording yet"}}) {
      rec::RecordChunkRequest request;
      request.set_camera_id("cam");
      request.set_channel(types::STREAM_CHANNEL_HQ);
      request.set_stream_name("s");
      request.set_path(c.path);
      rec::Track* track = request.add_track();
      track->set_type(types::TRACK_TYPE_VIDEO);
      track->set_codec(types::CODEC_TYPE_H264);
      track->set_start_timestamp_wc(static_cast<uint64_t>(GetTimeMillis() - 1000));
      track->set_end_timestamp_wc(static_cast<uint64_t>(GetTimeMillis() - 1));
      const grpc::Status status = RecordChunk(request);
      EXPECT_EQ(status.error_code(), c.code) << c.path;
      EXPECT_EQ(status.error_message(), c.message) << c.path;
    }
    EXPECT_TRUE(std::filesystem::exists(chunk));
  }
  {
    grpc::ClientContext context;
    rec::RecordEventRequest request;
    request.set_camera_id("nobody");
    rec::RecordEventResponse response;
    const grpc::Status status = stub_->RecordEvent(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "record event request failed");
  }
  {
    grpc::ClientContext context;
    rec::RecordChunkErrorRequest request;
    request.set_camera_id("nobody");
    rec::RecordChunkErrorResponse response;
    EXPECT_TRUE(stub_->RecordChunkError(&context, request, &response).ok());
  }
}

// Once the stop has begun a chunk is answered UNAVAILABLE, which the
// receiver sends again, never CANCELLED; it is not handed on and its file
// stays for the next recorder.
TEST_F(RecordStrategiesTest, AChunkArrivingOnceTheStopHasBegunIsAnsweredUnavailable) {
  Serve();
  const std::string chunk = area_.Path() + "/AABBCCDDEEFF_0_1_2.tzr";
  std::ofstream(chunk) << "chunk";
  rs_->BeginStop();
  rec::RecordChunkRequest request;
  request.set_camera_id("cam");
  request.set_stream_name("s");
  request.set_path(chunk);
  for (int i = 0; i < 3; ++i) {  // each re-armed acceptor answers the same
    const grpc::Status status = RecordChunk(request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << i;
    EXPECT_EQ(status.error_message(), "recorder stopping") << i;
  }
  EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::RecordChunk"), 0u);
  EXPECT_TRUE(std::filesystem::exists(chunk));
}

TEST_F(RecordStrategiesTest, TracedRequestDumpEscapesClientText) {
  TraceConfig::GetInstance()->trace_recording_service = 1;
  Serve();
  rec::RecordChunkRequest request;
  request.set_camera_id("cam\nE forged line");
  request.set_path("/nowhere/x.tzr");
  request.set_stream_name("s");
  request.set_channel(types::STREAM_CHANNEL_HQ);
  for (int i = 0; i < 3; ++i) {
    rec::Track* track = request.add_track();
    track->set_type(types::TRACK_TYPE_VIDEO);
    track->set_codec(types::CODEC_TYPE_H265);
    track->set_frame_count(30 + i);
  }
  EXPECT_FALSE(RecordChunk(request).ok());
  EXPECT_EQ(test::CountCapturedLines("RecordChunkStrategy::LogRequestInternal Processing request path: /nowhere/x.tzr "
                                     "Config ID: 0 Camera: cam\\x0aE forged line Channel: 1 Stream Name: s"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("  Track:"), 3u);
  EXPECT_EQ(test::CountCapturedLines("    Type: TRACK_TYPE_VIDEO"), 3u);
  EXPECT_EQ(test::CountCapturedLines("    Codec: CODEC_TYPE_H265"), 3u);
  EXPECT_EQ(test::CountCapturedLines("      Clock Rate: 0"), 6u);
  EXPECT_EQ(test::CountCapturedLines("    Frames Count: 32"), 1u);
}

TEST_F(RecordStrategiesTest, SlowRequestsAreLoggedFromTheThresholdOn) {
  RecordChunkStrategy strategy(nullptr, nullptr);
  strategy.LogRequest(7, 499);
  EXPECT_EQ(test::CountCapturedLines("LogRequest"), 0u);
  strategy.LogRequest(7, 500);
  EXPECT_EQ(test::CountCapturedLines("    RecordChunkStrategy::LogRequest FAILED! r_id=7 RecordChunk spent 500 ms - "
                                     "exceeds threshold. "),
            1u);
  EXPECT_EQ(test::CountCapturedLines("<-# RecordChunkStrategy::LogRequestInternal Request is null"), 1u);
}

}  // namespace
}  // namespace qv::vdk
