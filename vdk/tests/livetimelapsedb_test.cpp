// The LiveTimelapse stream in front of the dispatcher singleton with real
// pools on a scratch database: a camera on a request handler whose
// transcoding thread has no transcoder for it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/streaming/livetimelapsestrategy.h"
#include "asyncgrpc/streaming/streamingserviceimpl.h"
#include "common/timemanager.h"
#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"
#include "qvcommon/db/db.h"
#include "support/filemanagertesting.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/storagetestenv.h"
#include "support/testdatabase.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/requesthandler.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace str = orvia::vexaron::streaming::v1;

constexpr int64_t kNow = 1700000000000;
constexpr char kMac[] = "AABBCCDDEE01";
// The configured timelapse output, channel 2.
constexpr auto kWireLq = orvia::vexaron::types::v1::STREAM_CHANNEL_LQ;

class LiveTimelapseDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    RequestDispatcher::Create();
  }
  static void TearDownTestSuite() { RequestDispatcher::Destroy(); }

  void SetUp() override {
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    SetTime(kNow * 1000000, true);
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_livetimelapse");
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    saved_path_ = config->path;
    config->path = chunks_->Path();
    RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), pool_);
    qv::test::StorageTestEnv::Options options;
    options.file_size = 2 * 1048576;
    env_ = std::make_unique<qv::test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no loop device for the ext4 test volume";
    ASSERT_TRUE(env_->Ok());

    RequestDispatcher::GetInstance()->StartPools(1, 1);
    started_ = true;
    auto housekeeper = RequestDispatcher::GetInstance()->GetHousekeeper();
    ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*housekeeper, [] {}));
    ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(*housekeeper, ServiceState::OPERATIONAL));
    auto camera = std::make_shared<qv::Camera>();
    camera->id = "A";
    camera->mac = kMac;
    camera->has_channel_hq = true;
    camera->recording_path = env_->Main().video_path;
    RequestDispatcher::GetInstance()->SetupCamera(camera, *camera, {});
    handler_ = RequestDispatcher::GetInstance()->GetRequestHandler("A", false);
    ASSERT_TRUE(handler_);

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    qv::AsyncServiceImpl::CompletionQueues queues;
    queues.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port != 0);
    address_ = "127.0.0.1:" + std::to_string(port);
    impl_ = std::make_unique<StreamingServiceImpl>(&service_, std::move(queues));
    test::ClearCapturedLines();
  }
  void TearDown() override {
    if (server_) {
      impl_->CancelActiveCalls();
      server_->Shutdown(std::chrono::system_clock::now() + 3s);
      impl_->Shutdown();
    }
    server_.reset();
    impl_.reset();
    handler_.reset();
    if (started_) {
      RequestDispatcher::GetInstance()->Stop();
      RequestDispatcher::GetInstance()->Join();
    }
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
    env_.reset();
    chunks_.reset();
    pool_.reset();
    scratch_.reset();
    SetTime(0, false);
  }

  // A channel of its own whose flow control is not widened, so that a
  // client that does not read stalls the writes after a small window.
  std::unique_ptr<str::StreamingAPI::Stub> Stub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return str::StreamingAPI::NewStub(
        grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args));
  }
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::string saved_path_;
  bool started_ = false;
  std::shared_ptr<RequestHandler> handler_;
  str::StreamingAPI::AsyncService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<StreamingServiceImpl> impl_;
  std::string address_;
};

TEST_F(LiveTimelapseDbTest, WithoutTranscoderForTheCameraTheStreamEndsCancelled) {
  auto stub = Stub();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  str::LiveTimelapseRequest request;
  request.set_camera_id("A");
  request.set_channel(kWireLq);
  auto reader = stub->LiveTimelapse(&context, request);
  str::LiveTimelapseResponse message;
  EXPECT_FALSE(reader->Read(&message));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(test::CountCapturedLines("#-> LiveTimelapseStrategy::CloseWithError err=12"), 1u);
}

}  // namespace
}  // namespace qv::vdk
