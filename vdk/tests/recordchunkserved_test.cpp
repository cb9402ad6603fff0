// RecordChunk over gRPC into the recording pipeline, in one process: the
// recording service on a Unix socket in front of the real dispatcher with
// its pools, a scratch database, the loop-mounted ext4 test volume and a
// chunk area in /dev/shm; chunks are ffmpeg-made H.264 written by the chunk
// feeder. The camera is set up and the service state set as the start-up
// sequence would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/recording/recordingserviceimpl.h"
#include "common/timemanager.h"
#include "kwel_mediaformats/readerkwel.h"
#include "orvia/vexaron/recording/v1/test.grpc.pb.h"
#include "support/chunkfeeder.h"
#include "support/filemanagertesting.h"
#include "support/foreignlock.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/storagetestenv.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "support/tzrtestsupport.h"
#include "testserviceimpl.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/requesthandler.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rec = orvia::vexaron::recording::v1;
namespace mf = kwel::mediaformats;
using feeder::ChunkWriter;
using feeder::FedChunk;
using feeder::MakeRequest;

// One address for the camera object, the chunk writer and the hand-made link name in the path
// test, so that all three mean the same camera.
constexpr const char* kMac = "AABBCCDDEE01";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits for a condition that another thread makes true; false after the
// guard (a hang, never a speed assertion).
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  // The condition is tried before the clock is read, so it runs at least once even with a zero
  // guard, and a change during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RecordChunkServedTest : public ::testing::Test {
 protected:
  // Builds the pipeline from the storage upwards: volume, database, pool, chunk area, dispatcher,
  // camera, then the gRPC server and its clients. Later steps use what earlier ones made, so the
  // order matters. A skip or a failed assertion leaves early with the later members still null,
  // and TearDown runs all the same.
  void SetUp() override {
    // Has to come before the dispatcher starts, because the wait for the start-up line further
    // down reads the captured log.
    test::InstallLogCapture();
    // End times reach the database with every one-second chunk.
    ::setenv("KWEL_VDK_END_TS_UPDATE_INTERVAL", "1", 1);
    pipelinetest::InitRecordingServiceOnce();
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    qv::test::StorageTestEnv::Options options;
    // 4 MiB, or 4194304 bytes. The first test expects its 51 chunks to leave a single row, so they
    // have to fit into one container of this size.
    options.file_size = 4 * 1048576;
    env_ = std::make_unique<qv::test::StorageTestEnv>(options);
    if (env_->Unavailable()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount): " << env_->WhyNot();
    ASSERT_TRUE(env_->Ok());
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_served");
    // The NVR row, as on a console: the start-up's camera refresh reads it, and
    // takes chunks only after a read of the camera list.
    qv::test::AdminQuery("INSERT INTO nvrs (id, \"recordingRetentionDurationMs\") VALUES ('nvr', 604800000)",
                         scratch_->Name());
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    // The path is replaced before the manager is built on this config, so that the manager starts
    // with this test's chunk area and not with the configured directory.
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    config->path = chunks_->Path();
    RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), pool_);
    source_ = std::make_unique<feeder::H264Source>(work_.Path(), 10, 10);
    ASSERT_TRUE(source_->Ok()) << source_->Error();

    RequestDispatcher::Create();
    dispatcher_ = RequestDispatcher::GetInstance();
    dispatcher_->StartPools(1, 1);
    ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*dispatcher_->GetHousekeeper(), [] {}));
    ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(*dispatcher_->GetHousekeeper(), ServiceState::OPERATIONAL));
    // The housekeeper's own start-up runs on; chunks are taken once it ends.
    ASSERT_TRUE(test::WaitForCapturedLine("Startup is successful", 60s));
    auto camera = std::make_shared<qv::Camera>();
    camera->id = "A";
    camera->mac = kMac;
    camera->has_channel_hq = true;
    camera->has_channel_lq = true;
    camera->recording_path = env_->Main().video_path;
    dispatcher_->SetupCamera(camera, *camera, {});

    const std::string address = "unix:" + work_.File("rs.sock");
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&recording_);
    test_service_ = std::make_unique<TestServiceImpl>(dispatcher_);
    builder.RegisterService(test_service_.get());
    // gRPC takes completion queues from the builder only before BuildAndStart, and wants them shut
    // down after the server. They move into rs_, which is why TearDown shuts rs_ down after
    // server_.
    qv::AsyncServiceImpl::CompletionQueues queues;
    queues.push_back(builder.AddCompletionQueue());
    queues.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    rs_ = std::make_unique<RecordingServiceImpl>(&recording_, std::move(queues), 2, 8);
    feeder_ = std::make_unique<feeder::Feeder>(address);
    test_stub_ = rec::TestAPI::NewStub(feeder_->Channel());
    writer_ = std::make_unique<ChunkWriter>(*source_, chunks_->Path(), kMac, 0, GetTimeMillis() - 120000);
  }

  // Goes against the direction of setup: open calls, server, service with its queues, dispatcher,
  // and last the storage. server_ and dispatcher_ are null when SetUp stopped early, hence the two
  // guards; the resets do nothing on an empty pointer.
  void TearDown() override {
    if (server_) {
      rs_->CancelActiveCalls();
      // Calls still open after 3 s are cancelled by gRPC, so a stuck one cannot hold up the
      // shutdown without end.
      server_->Shutdown(std::chrono::system_clock::now() + 3s);
      rs_->Shutdown();
    }
    server_.reset();
    rs_.reset();
    if (dispatcher_) {
      dispatcher_->Stop();
      dispatcher_->Join();
      RequestDispatcher::Destroy();
    }
    // The service is a singleton that outlives the fixture. Clearing what SetUp gave it keeps one
    // test's objects out of the next and lets the pool go before the scratch database it connects
    // to.
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    writer_.reset();
    chunks_.reset();
    pool_.reset();
    scratch_.reset();
    env_.reset();
  }

  // The number is taken before the answer is known, so a refused chunk uses one up as well.
  grpc::Status Send(const FedChunk& chunk, const std::string& camera = "A") {
    return feeder_->Send(MakeRequest(camera, 0, chunk, sequence_++));
  }
  // Each row is path, start and end. The times are cast to text so that tests can compare them
  // with std::to_string, and a NULL "free" counts as in use.
  std::vector<qv::test::SqlRow> Rows() {
    return qv::test::AdminQuery(
        "SELECT \"folder\" || '/' || \"file\", \"start\"::text, \"end\"::text FROM \"recordingFiles\" "
        "WHERE \"cameraId\" = 'A' AND \"channel\" = 0 AND COALESCE(\"free\", false) = false",
        scratch_->Name());
  }
  int QueueSize() {
    grpc::ClientContext context;
    rec::StatusResponse response;
    EXPECT_TRUE(test_stub_->Status(&context, rec::StatusRequest(), &response).ok());
    return response.queue_size();
  }
  // Work pending on the camera's request handler. (Status adds the
  // housekeeper's start-up, which holds one unit until it ends.)
  int HandlerQueue() {
    // A missing handler gives -1, so a wait for 0 cannot succeed just because the camera has no
    // handler.
    auto handler = dispatcher_->GetRequestHandler("A", false);
    return handler ? handler->GetQueueSize() : -1;
  }
  // The dispatcher's account of the last Status.
  static std::string QueueSizeLines() {
    std::string text;
    const auto lines = test::CapturedLines();
    // Looks at the last 12 lines only: with 40 captured it starts at index 28. The size check
    // keeps the unsigned subtraction from wrapping when there are fewer than 12.
    for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) {
      if (lines[i].find("total_queue_size") != std::string::npos) text += lines[i] + "\n";
    }
    return text;
  }
  // Every frame of the container file, in order.
  std::vector<mf::testing::Bytes> Payloads(const std::string& path) {
    // A file that does not open fails the test through EXPECT, as ASSERT cannot be used in a
    // function that returns a value, and gives an empty list.
    std::vector<mf::testing::Bytes> payloads;
    int32_t result = 0;
    auto reader = mf::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
    EXPECT_TRUE(reader) << path;
    if (!reader) return payloads;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      payloads.push_back(mf::testing::PayloadOf(*frame));
    }
    return payloads;
  }
  static void Append(std::vector<mf::testing::Bytes>& to, const FedChunk& chunk) {
    for (const auto& frame : chunk.frames) to.push_back(frame.data);
  }

  // Declared first and so destroyed last: the socket and the H.264 source live in this directory.
  kwel::testsupport::TempDir work_;
  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::unique_ptr<feeder::H264Source> source_;
  // Not owned: Create and Destroy manage the instance. Null tells TearDown that there is nothing
  // to stop.
  RequestDispatcher* dispatcher_ = nullptr;
  // The server and rs_ both refer to this service, so it is declared before them and outlives
  // them.
  rec::RecordingAPI::AsyncService recording_;
  std::unique_ptr<TestServiceImpl> test_service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<RecordingServiceImpl> rs_;
  std::unique_ptr<feeder::Feeder> feeder_;
  std::unique_ptr<rec::TestAPI::Stub> test_stub_;
  std::unique_ptr<ChunkWriter> writer_;
  uint64_t sequence_ = 0;
};

TEST_F(RecordChunkServedTest, ThirtyChunksBecomeOneReadableRecording) {
  std::vector<FedChunk> sent;
  std::vector<mf::testing::Bytes> expected;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(writer_->Next());
    ASSERT_TRUE(Send(sent.back()).ok()) << i;
    Append(expected, sent.back());
  }
  EXPECT_TRUE(Eventually([&] {
    for (const auto& c : sent) {
      if (Exists(c.path)) return false;
    }
    return true;
  }, 5s)) << "every chunk file is gone within 5 s";
  // Chunk files vanish on their own schedule, so the end time of the single row is waited for
  // separately. Once it equals the last chunk's end, the container can be compared frame by frame.
  ASSERT_TRUE(Eventually([&] {
    const auto rows = Rows();
    return rows.size() == 1 && rows[0][2] == std::to_string(sent.back().end);
  }, 30s));
  const auto rows = Rows();
  EXPECT_EQ(rows[0][1], std::to_string(sent.front().start));
  EXPECT_EQ(Payloads(*rows[0][0]), expected);

  // A chunk of random bytes between good ones is dropped alone.
  for (int i = 0; i < 21; ++i) {
    // The garbage chunk is accepted by the call like any other and dropped later in the pipeline,
    // so Send must succeed for it too. It goes into sent but not into expected.
    const FedChunk chunk = i == 10 ? writer_->Garbage() : writer_->Next();
    ASSERT_TRUE(Send(chunk).ok()) << i;
    if (i != 10) Append(expected, chunk);
    sent.push_back(chunk);
  }
  ASSERT_TRUE(Eventually([&] {
    const auto rows = Rows();
    return rows.size() == 1 && rows[0][2] == std::to_string(sent.back().end);
  }, 30s));
  // sent now holds 30 + 21 = 51 chunks, so size() - 11 is index 40, which is 30 + 10: the garbage
  // chunk. Its file has to go as well, although nothing of it is recorded.
  EXPECT_TRUE(Eventually([&] { return !Exists(sent.back().path) && !Exists(sent[sent.size() - 11].path); }, 30s));
  EXPECT_EQ(Payloads(*Rows()[0][0]), expected);
  EXPECT_TRUE(Eventually([&] { return HandlerQueue() == 0; }, 30s));
}

TEST_F(RecordChunkServedTest, ChunkPathsOutsideTheAreaOrThroughLinksAreRefused) {
  // The sentinel is a copy of a good chunk outside the area. Only its place can be the reason for
  // a refusal, and the link gives it a second path with a chunk-like name inside the area.
  const std::string sentinel = work_.File("sentinel.tzr");
  const FedChunk model = writer_->Next();
  std::filesystem::copy_file(model.path, sentinel);
  const auto before = std::filesystem::file_size(sentinel);
  const std::string link = chunks_->Path() + "/" + kMac + "_0_1_2.tzr";
  ASSERT_EQ(::symlink(sentinel.c_str(), link.c_str()), 0);
  // The unknown camera must get the same answer as the known one, so a bad path is reported
  // whether or not the camera exists.
  for (const std::string camera : {"A", "unknown"}) {
    for (const std::string& path : {sentinel, link}) {
      FedChunk chunk = model;
      chunk.path = path;
      const grpc::Status status = Send(chunk, camera);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << camera << " " << path;
      EXPECT_EQ(status.error_message(), "invalid chunk path");
    }
  }
  // A refusal must leave the target and the link as they were: neither cut short nor removed.
  EXPECT_EQ(std::filesystem::file_size(sentinel), before);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The good chunk still records, and no container file holds the sentinel.
  ASSERT_TRUE(Send(model).ok());
  ASSERT_TRUE(Eventually([&] { return Rows().size() == 1 && Rows()[0][2] == std::to_string(model.end); }, 30s));
  std::vector<mf::testing::Bytes> expected;
  Append(expected, model);
  EXPECT_EQ(Payloads(*Rows()[0][0]), expected);
}

TEST_F(RecordChunkServedTest, AStalledContainerSaturatesTheQueueUntilReleased) {
  const FedChunk first = writer_->Next();
  ASSERT_TRUE(Send(first).ok());
  ASSERT_TRUE(Eventually([&] { return Rows().size() == 1; }, 30s));
  // Waits until the first chunk is done with before the lock is taken, so that the stall begins
  // with the chunks sent below.
  ASSERT_TRUE(Eventually([&] { return !Exists(first.path); }, 30s));
  auto lock = std::make_unique<qv::test::ForeignLock>(*Rows()[0][0], false, 60);
  ASSERT_TRUE(lock->Held());

  // How many chunks get through before the queue is full depends on timing, so only some refusal
  // is required. Each refusal must carry this one status and message.
  int refused = 0;
  std::vector<std::string> refused_paths;
  for (int i = 0; i < 300; ++i) {
    const FedChunk chunk = writer_->Next();
    const grpc::Status status = Send(chunk);
    if (status.ok()) continue;
    ASSERT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << i;
    ASSERT_EQ(status.error_message(), "recording queue saturated");
    ++refused;
    refused_paths.push_back(chunk.path);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GE(QueueSize(), 64);
  // A refused chunk still belongs to the sender, so its file has to stay where it is.
  for (const auto& path : refused_paths) EXPECT_TRUE(Exists(path)) << path;
  lock->Release();
  // The accepted chunks must drain once the container is free again, and after that a new chunk is
  // taken.
  EXPECT_TRUE(Eventually([&] { return HandlerQueue() == 0; }, 120s)) << QueueSizeLines();
  EXPECT_TRUE(Send(writer_->Next()).ok());
}

}  // namespace
}  // namespace qv::vdk
