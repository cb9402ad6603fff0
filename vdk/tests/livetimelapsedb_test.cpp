// The LiveTimelapse stream in front of the dispatcher singleton with real
// pools on a scratch database, over gRPC on loopback: a camera on a request
// handler whose transcoding thread has no transcoder for it, or whose HQ
// H.264 segments the thread transcodes through the project's transcoding
// test peer (FFmpeg-backed where the output must be real; scripted, giving
// no output, where the test hands the subscribers chunk lists of its own
// on the transcoding thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "asyncgrpc/streaming/livetimelapsestrategy.h"
#include "asyncgrpc/streaming/streamingserviceimpl.h"
#include "asyncgrpc/subscriberbudget.h"
#include "common/timemanager.h"
#include "orvia/vexaron/streaming/v1/api.grpc.pb.h"
#include "peer/transcodepeer.h"
#include "qvcommon/db/db.h"
#include "support/filemanagertesting.h"
#include "support/housekeepertestpeer.h"
#include "support/livetimelapsetesting.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/storagetestenv.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "support/timelapsetesting.h"
#include "support/transcodingthreadtestpeer.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/requesthandler.h"
#include "vdk/segment.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"
#include "vdk/transcoder/gop_chunk.h"
#include "vdk/transcodingthread.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace str = orvia::vexaron::streaming::v1;
using kwel::avcodec::testpeer::TranscodePeer;
using Peer = TranscodingThreadTestPeer;
using livetest::LiveClient;
using livetest::Records;

constexpr int64_t kNow = 1700000000000;
constexpr char kMac[] = "AABBCCDDEE01";
// The configured timelapse output, channel 2.
constexpr auto kWireLq = orvia::vexaron::types::v1::STREAM_CHANNEL_LQ;
constexpr qv::StreamChannel kLq = qv::StreamChannel::LQ;
// Wall clock of the first recorded frame: a minute before the frozen now.
constexpr int64_t kStart = kNow - 60000;
constexpr auto kGuard = LiveClient::kGuard;
// The thread has attached a subscriber of camera "A".
const char kSubscribed[] = "DoLiveTimelapseSubscribe camera_id=A stream id=";

// A chunk of a test's own list.
std::shared_ptr<gop_chunk_t> Chunk(const std::string& tzr, const std::string& fmp4, bool complete = false) {
  auto chunk = std::make_shared<gop_chunk_t>();
  if (!tzr.empty()) {
    EXPECT_TRUE(chunk->tzr_buffer_.ReadFromBytes(tzr.data(), static_cast<uint32_t>(tzr.size())));
  }
  if (!fmp4.empty()) {
    EXPECT_TRUE(chunk->fmp4_buffer_.ReadFromBytes(fmp4.data(), static_cast<uint32_t>(fmp4.size())));
  }
  chunk->fmp4Codec = "avc1.42c01e";
  chunk->frames_count_ = 1;
  chunk->complete_gop_ = complete;
  return chunk;
}

std::shared_ptr<gops_transcoded> List(std::vector<std::shared_ptr<gop_chunk_t>> chunks) {
  auto list = std::make_shared<gops_transcoded>();
  const std::string init = "init-segment";
  EXPECT_TRUE(list->fmp4_init.ReadFromBytes(init.data(), static_cast<uint32_t>(init.size())));
  list->gops = std::move(chunks);
  return list;
}

// size bytes that begin with "<n>:".
std::string Numbered(size_t n, size_t size) {
  std::string bytes = std::to_string(n) + ":";
  bytes.resize(std::max(size, bytes.size()), 'x');
  return bytes;
}

size_t NumberOf(const std::string& bytes) { return std::stoul(bytes.substr(0, bytes.find(':'))); }

class LiveTimelapseDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    RequestDispatcher::Create();
  }
  static void TearDownTestSuite() {
    if (RequestDispatcher::FindInstance()) RequestDispatcher::Destroy();
  }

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
    SetupCamera("A", kMac);
    handler_ = RequestDispatcher::GetInstance()->GetRequestHandler("A", false);
    ASSERT_TRUE(handler_);
    ASSERT_TRUE(handler_->GetTranscodingThread());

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
    peer_.Stop();
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
    env_.reset();
    chunks_.reset();
    pool_.reset();
    scratch_.reset();
    SetTime(0, false);
  }

  // The camera recording HQ H.264, with its timelapse on or off (a change
  // to off closes its transcoders).
  void SetupCamera(const std::string& id, const std::string& mac, bool timelapse = true) {
    auto camera = std::make_shared<qv::Camera>();
    camera->id = id;
    camera->mac = mac;
    camera->has_channel_hq = true;
    camera->video_codec = kwel::media::CODEC_VIDEO_H264;
    camera->timelapse_enabled = timelapse;
    camera->recording_path = env_->Main().video_path;
    RequestDispatcher::GetInstance()->SetupCamera(camera, *camera, {});
  }
  // The transcoding test peer behind the recorder's transcoder URI.
  void StartPeer(bool ffmpeg) {
    if (ffmpeg) peer_.EnableFfmpeg();
    ASSERT_TRUE(peer_.Start(pipelinetest::TranscoderSocketPath()));
  }
  TranscodingThread& Thread() { return *handler_->GetTranscodingThread(); }
  // Work handed to the transcoding thread before this has run.
  void Sync() { ASSERT_TRUE(Peer::RunOnLoop(Thread(), [] {})); }

  static const timelapsetest::Frames& Clip() {
    static const timelapsetest::Frames frames = [] {
      kwel::testsupport::TempDir dir;
      return timelapsetest::EncodeClip(dir.Path(), "h264", 300, 25);  // 12 s, a key frame each second
    }();
    return frames;
  }
  // The 2-second HQ segments of a camera's recording of the clip from
  // kStart on, as its stream manager hands them to the transcoding thread.
  std::vector<std::shared_ptr<Segment>> Segments(const std::string& camera_id = "A", const std::string& mac = kMac) {
    const auto paths = timelapsetest::WriteChunks(Clip(), kwel::media::CODEC_VIDEO_H264, 25, kStart, 50,
                                                  clips_.Path(), camera_id + std::to_string(chunk_sets_++));
    std::vector<std::shared_ptr<Segment>> segments;
    for (size_t i = 0; i < paths.size(); ++i) {
      qv::StreamInfo info(camera_id, qv::StreamChannel::HQ, qv::StreamType::ROTATING, mac + "_0", mac);
      info.codec = kwel::media::CODEC_VIDEO_H264;
      const int64_t start = kStart + 2000 * static_cast<int64_t>(i);
      segments.push_back(std::make_shared<Segment>(info, paths[i], i, start, start + 1960, 0, 0, 1, nullptr, 1));
    }
    return segments;
  }

  std::unique_ptr<str::StreamingAPI::Stub> Stub() { return livetest::NarrowStub(address_); }
  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::string saved_path_;
  bool started_ = false;
  std::shared_ptr<RequestHandler> handler_;
  TranscodePeer peer_;
  kwel::testsupport::TempDir clips_{"/dev/shm"};
  int chunk_sets_ = 0;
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

// A camera's output is streamed as the FFmpeg-backed peer makes it: a
// subscriber that joins while a GOP is being filled first gets that GOP so
// far, incomplete, then one message per batch of new frames. A frame goes
// out once its successor gives its duration. Every message carries the
// container records and the fragmented MP4 framed with the codec string and
// the initialisation segment; the segment and the fragments in order decode
// back to back, and the records read back as the frames at their wall-clock
// times. Switching the camera's timelapse off closes its transcoders and
// ends the stream.
TEST_F(LiveTimelapseDbTest, ALateSubscriberGetsTheGopInProgressThenEveryFrameAsRecordsAndDecodableFragments) {
  StartPeer(true);
  const auto segments = Segments();
  ASSERT_EQ(segments.size(), 6u);
  // The first segments make the transcoder and the GOP of 0 s with the
  // frames of 0 and 5 s; the frame of 5 s waits for its successor.
  for (size_t i = 0; i < 3; ++i) Thread().TranscodeSegment(segments[i]);
  Sync();
  LiveClient client(address_, "A");
  ASSERT_TRUE(client.WaitForCount(1));
  // The frame of 10 s hands out the one of 5 s.
  for (size_t i = 3; i < segments.size(); ++i) Thread().TranscodeSegment(segments[i]);
  Sync();
  ASSERT_TRUE(client.WaitForCount(2));
  const auto messages = client.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[0].complete_gop());

  kwel::testsupport::TempDir out;
  const livetest::played_t played = livetest::Play(messages, out.Path());
  EXPECT_EQ(played.probe, "h264,640,2");
  EXPECT_EQ(played.times, (std::vector<int64_t>{kStart, kStart + 5000}));

  SetupCamera("A", kMac, false);
  EXPECT_EQ(client.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(client.Messages().size(), 2u);
  EXPECT_EQ(test::CountCapturedLines("DoCloseTranscoders Closing rpc_stream_id="), 1u);
  EXPECT_TRUE(peer_.Violations().empty());
}

// Lists of several chunks, handed to the subscriber on the transcoding
// thread: one message per chunk in order, then the next list; a list whose
// last chunk has no bytes is done all the same. After the camera is removed
// (which closes its transcoders and ends the stream) a list handed to the
// strategy is dropped.
TEST_F(LiveTimelapseDbTest, EachChunkOfAListIsOneMessageThenTheNextListAndADeliveryAfterTheCloseIsDropped) {
  StartPeer(false);  // a transcoder that opens its outputs and never gives a frame
  Thread().TranscodeSegment(Segments()[0]);
  Sync();
  LiveClient client(address_, "A");
  ASSERT_TRUE(test::WaitForCapturedLine(kSubscribed, kGuard));
  std::shared_ptr<TranscodingThread::Observer> strategy;
  ASSERT_TRUE(Peer::RunOnLoop(Thread(), [&] {
    const auto subscribers = Peer::Subscribers(Thread(), "A", kLq);
    ASSERT_EQ(subscribers.size(), 1u);
    strategy = subscribers[0];
    strategy->OnChunksAvailable(List({Chunk("a0", "f-a0"), Chunk("a1", "f-a1", true), Chunk("a2", "f-a2")}));
    strategy->OnChunksAvailable(List({Chunk("b0", "f-b0"), Chunk("", "")}));
    strategy->OnChunksAvailable(List({Chunk("c0", "")}));
  }));
  ASSERT_TRUE(client.WaitForCount(5));
  const auto messages = client.Messages();
  std::vector<std::string> tzr;
  std::vector<bool> complete;
  for (const auto& message : messages) {
    tzr.push_back(message.tzr_data());
    complete.push_back(message.complete_gop());
  }
  EXPECT_EQ(tzr, (std::vector<std::string>{"a0", "a1", "a2", "b0", "c0"}));
  EXPECT_EQ(complete, (std::vector<bool>{false, true, false, false, false}));
  const auto records = Records(messages[1].fmp4_data());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].data, "avc1.42c01e");
  EXPECT_EQ(records[1].data, "init-segment");
  EXPECT_EQ(records[2].data, "f-a1");
  EXPECT_TRUE(messages[4].fmp4_data().empty());
  EXPECT_EQ(test::CountCapturedLines("SendResponse FAILED! RPC r_id="), 1u);

  RequestDispatcher::GetInstance()->DeleteCamera("A");
  EXPECT_EQ(client.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  // The call has been cleaned up (its strategy finished and released it).
  ASSERT_TRUE(test::WaitForCapturedLine("StreamingServiceImpl::OnStreamClosed id=", kGuard));
  ASSERT_TRUE(Peer::RunOnLoop(Thread(), [&] {
    EXPECT_TRUE(Peer::Subscribers(Thread(), "A", kLq).empty());
    strategy->OnChunksAvailable(List({Chunk("d0", "f-d0")}));
  }));
  EXPECT_EQ(test::CountCapturedLines("<-# LiveTimelapseStrategy::OnChunksAvailable call already closed."), 1u);
  EXPECT_EQ(client.Messages().size(), 5u);
}

// A client that stops reading is ended once 64 lists, or 64 MiB of them,
// wait for it; a second subscriber of the same output, fed the same lists
// by the transcoding thread, receives every one of them and goes on.
TEST_F(LiveTimelapseDbTest, AClientThatDoesNotReadIsEndedAtTheBoundWhileASecondOneKeepsReceiving) {
  StartPeer(false);
  Thread().TranscodeSegment(Segments()[0]);
  Sync();
  struct bound_case_t {
    const char* name;
    size_t bytes;  // of each list's chunk
    size_t lists;
  };
  const bound_case_t cases[] = {{"64 lists", 4096, 200}, {"64 MiB", 2 * 1048576, 48}};
  // The stream's own bound is what ends it here: the budget of all
  // subscribers (by default as large as that bound) is raised out of the way.
  SubscriberBudget& budget = SubscriberBudget::Process();
  const size_t limit = budget.Limit();
  budget.SetLimit(size_t{1} << 30);
  struct Restore {
    SubscriberBudget& budget;
    size_t limit;
    ~Restore() { budget.SetLimit(limit); }
  } restore{budget, limit};
  size_t subscribed = 0;
  size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveClient stalled(address_, "A", false);
    ASSERT_TRUE(test::WaitForCapturedLines(kSubscribed, ++subscribed, kGuard));
    LiveClient reading(address_, "A");
    ASSERT_TRUE(test::WaitForCapturedLines(kSubscribed, ++subscribed, kGuard));
    const auto deliver = [&](size_t from, size_t to) {
      ASSERT_TRUE(Peer::RunOnLoop(Thread(), [&] {
        for (size_t i = from; i < to; ++i) {
          ASSERT_TRUE(Peer::DeliverFrames(Thread(), "A", kLq,
                                          List({Chunk(Numbered(i, c.bytes / 2), Numbered(i, c.bytes / 2))})));
        }
      }));
    };
    // At the pace of the reading client, as a transcoder's batches come.
    for (size_t i = 0; i < c.lists; ++i) {
      deliver(i, i + 1);
      ASSERT_TRUE(reading.WaitForCount(i + 1)) << i;
    }
    ASSERT_TRUE(test::WaitForCapturedLines(" queue full, ending the stream", ++ended, kGuard));
    EXPECT_EQ(test::CountCapturedLines(" queue full, ending the stream"), ended);
    stalled.StartReading();
    EXPECT_EQ(stalled.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
    const auto taken = stalled.Messages();
    EXPECT_LT(taken.size(), c.lists - 64);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(NumberOf(taken[i].tzr_data()), i);
    // The reading client got every list in order and is still served.
    deliver(c.lists, c.lists + 1);
    ASSERT_TRUE(reading.WaitForCount(c.lists + 1));
    const auto received = reading.Messages();
    for (size_t i = 0; i < received.size(); ++i) {
      ASSERT_EQ(NumberOf(received[i].tzr_data()), i);
      ASSERT_EQ(Records(received[i].fmp4_data()).back().data, Numbered(i, c.bytes / 2));
    }
  }
  EXPECT_EQ(test::CountCapturedLines(" queue full, ending the stream"), 2u);
}

// Whatever a subscriber's stream is doing when the camera's transcoders
// close - idle, a write waiting on a client that does not read, or a client
// that cancels after the close - it ends CANCELLED and its call is cleaned
// up.
TEST_F(LiveTimelapseDbTest, ClosingTheTranscodersEndsIdleStalledAndCancellingStreamsOneOperationAtATime) {
  StartPeer(false);
  Thread().TranscodeSegment(Segments()[0]);
  Sync();
  LiveClient idle(address_, "A");
  LiveClient stalled(address_, "A", false);
  LiveClient cancelling(address_, "A", false);
  ASSERT_TRUE(test::WaitForCapturedLines(kSubscribed, 3, kGuard));
  ASSERT_TRUE(Peer::RunOnLoop(Thread(), [&] {
    ASSERT_TRUE(Peer::DeliverFrames(Thread(), "A", kLq, List({Chunk(Numbered(0, 1048576), Numbered(0, 1048576))})));
  }));
  ASSERT_TRUE(idle.WaitForCount(1));
  // The idle client's write has completed; the two others wait.
  ASSERT_TRUE(test::WaitForCapturedLines("############ SEND ###########", 3, kGuard));
  ASSERT_TRUE(test::WaitForCapturedLines(" PROCESSING", 1, kGuard));
  SetupCamera("A", kMac, false);
  ASSERT_TRUE(test::WaitForCapturedLines("<-# LiveTimelapseStrategy::DoOnTranscoderClose", 3, kGuard));
  cancelling.Cancel();
  stalled.StartReading();
  EXPECT_EQ(idle.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(stalled.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(stalled.Messages().size(), 1u);
  cancelling.StartReading();
  EXPECT_EQ(cancelling.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(test::WaitForCapturedLines("Client unsubscribes r_id=", 3, kGuard));
  // One operation at a time on each call: the stalled write completed
  // before its Finish was issued, and every call (ids 0 to 2, one per
  // client) saw one final completion, none after its clean-up.
  EXPECT_EQ(test::CountCapturedLines(" write done, ending the stream"), 1u);
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(test::CountCapturedLines("StreamingSendRpcCall::Proceed r_id=" + std::to_string(id) + " FINISH"), 1u) << id;
  }
  EXPECT_EQ(test::CountCapturedLines("tag is nullptr or has no callback"), 0u);
}

// A client that cancels while its stream is idle is finished, unbound and
// cleaned up when the recorder sees the cancel, with no delivery to carry
// it; the next delivery reaches nobody.
TEST_F(LiveTimelapseDbTest, AnIdleStreamThatTheClientCancelsIsUnboundAtOnce) {
  StartPeer(false);
  Thread().TranscodeSegment(Segments()[0]);
  Sync();
  LiveClient idle(address_, "A");
  ASSERT_TRUE(test::WaitForCapturedLines(kSubscribed, 1, kGuard));
  idle.Cancel();
  EXPECT_EQ(idle.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(test::WaitForCapturedLines("Client unsubscribes r_id=", 1, kGuard));
  EXPECT_EQ(test::CountCapturedLines("<-# LiveTimelapseStrategy::OnCancelled Client has canceled the request."), 1u);
  ASSERT_TRUE(Peer::RunOnLoop(Thread(), [&] {
    ASSERT_TRUE(Peer::DeliverFrames(Thread(), "A", kLq, List({Chunk("tzr", "fmp4")})));
  }));
  EXPECT_EQ(test::CountCapturedLines("#-> LiveTimelapseStrategy::DoOnChunksAvailable"), 0u);
  EXPECT_TRUE(idle.Messages().empty());
}

// A stream is open only while its camera stream has a transcoder: a
// segment offered while no transcoding service listens leaves none (the
// attempt failed, the next waits 5 s), so a subscription is refused with
// CANCELLED; a camera whose segment found the service has one, and its
// subscriber is served until the transcoders close.
TEST_F(LiveTimelapseDbTest, AStreamIsOpenOnlyOnceItsCameraStreamHasATranscoder) {
  Thread().TranscodeSegment(Segments()[0]);
  Sync();
  EXPECT_EQ(test::CountCapturedLines("FAILED! Could not init Transcoder for name=AABBCCDDEE01 source_channel=0"), 1u);
  {
    LiveClient refused(address_, "A");
    EXPECT_EQ(refused.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(refused.Messages().empty());
  }
  EXPECT_EQ(test::CountCapturedLines("DoLiveTimelapseSubscribe TranscoderParams not found for camera_id=A dest_channel=2"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("#-> LiveTimelapseStrategy::CloseWithError err=12"), 1u);

  StartPeer(false);
  SetupCamera("B", "AABBCCDDEE02");
  Thread().TranscodeSegment(Segments("B", "AABBCCDDEE02")[0]);
  Sync();
  LiveClient open(address_, "B");
  ASSERT_TRUE(test::WaitForCapturedLine("DoLiveTimelapseSubscribe camera_id=B stream id=", kGuard));
  SetupCamera("B", "AABBCCDDEE02", false);
  EXPECT_EQ(open.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(open.Messages().empty());
  EXPECT_EQ(test::CountCapturedLines("#-> LiveTimelapseStrategy::CloseWithError"), 1u);
}

// The recorder's shutdown: its server thread stops and destroys the
// dispatcher while the streaming service still holds an open stream, which
// the service's own shutdown then releases. The stream ends CANCELLED and
// is finished without a dispatcher to unsubscribe from.
TEST_F(LiveTimelapseDbTest, AStreamStillOpenWhenTheDispatcherIsGoneIsReleasedAtShutdown) {
  StartPeer(false);
  Thread().TranscodeSegment(Segments()[0]);
  Sync();
  LiveClient open(address_, "A");
  ASSERT_TRUE(test::WaitForCapturedLine(kSubscribed, kGuard));
  impl_->CancelActiveCalls();
  server_->Shutdown(std::chrono::system_clock::now() + 3s);
  handler_.reset();
  RequestDispatcher::GetInstance()->Stop();
  RequestDispatcher::GetInstance()->Join();
  RequestDispatcher::Destroy();
  started_ = false;
  impl_->Shutdown();
  EXPECT_EQ(open.WaitForEnd().error_code(), grpc::StatusCode::CANCELLED);
  // The stream (the process's first call) and the acceptor behind it.
  EXPECT_EQ(test::CountCapturedLines("Client unsubscribes r_id=0"), 1u);
  EXPECT_EQ(test::CountCapturedLines("Client unsubscribes r_id="), 2u);
  EXPECT_EQ(test::CountCapturedLines("RequestDispatcher not created"), 0u);
}

}  // namespace
}  // namespace qv::vdk
