// The dispatcher with its real pools on a scratch database: camera pins,
// heavy-task selection, snapshot-store routing and the chunk path from the
// dispatcher through the camera's handler thread into the container file.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileutils.h"
#include "kwel_mediaformats/readerkwel.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "orvia/vexaron/recording/v1/test.pb.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "qvcommon/db/db.h"
#include "qvcommon/image.h"
#include "qvcommon/snapshothelper.h"
#include "common/textutils.h"
#include "support/filemanagertesting.h"
#include "support/housekeepertestpeer.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/storagetestenv.h"
#include "support/tempdir.h"
#include "support/testdatabase.h"
#include "support/teststorage.h"
#include "vdk/heavytaskhandler.h"
#include "vdk/housekeeper.h"
#include "vdk/recordingservice.h"
#include "vdk/requestdispatcher.h"
#include "vdk/requesthandler.h"
#include "vdk/snapshottasks.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
namespace rpc = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;
namespace mf = kwel::mediaformats;

// Milliseconds since the epoch, the unit of the chunk times in these tests. SetUp multiplies it by
// 1000000 for SetTime, which gives 1.7e18 and still fits a signed 64-bit integer. Chunks are
// placed before it, for example from kNow - 5000 to kNow - 4001.
constexpr int64_t kNow = 1700000000000;

// Gathers what the dispatcher reports, so that a test can wait for it or read it later. The mutex
// guards both lists, because callbacks and test need not run on the same thread. Entries are only
// added, so every answer covers the whole time since the subscription.
class ChangeObserver : public RequestDispatcher::Observer {
 public:
  void OnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.insert(changed_.end(), changes.begin(), changes.end());
    cv_.notify_all();
  }
  void OnRecordingDeleted(const std::vector<DeletedRecordingInfo>&) override {}
  void OnCameraStats(const std::vector<qv::StreamStats>&) override {}
  void OnLostRecordings(const std::list<LostRecordingInfo>& lost) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_.insert(lost_.end(), lost.begin(), lost.end());
    cv_.notify_all();
  }
  void OnServiceStateChange(const RecordingServiceStateToSend&) override {}

  // Hands out the oldest change without removing it: a second call returns the same entry at once
  // instead of waiting for a newer one. On a timeout it returns false and leaves out untouched.
  bool WaitForChange(std::chrono::milliseconds timeout, ChangedRecordingInfo& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !changed_.empty(); })) return false;
    out = changed_.front();
    return true;
  }
  // Returns a copy made under the lock, so the caller can walk the list while callbacks still add
  // to the original.
  std::list<LostRecordingInfo> Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ChangedRecordingInfo> changed_;
  std::list<LostRecordingInfo> lost_;
};

// Turns the close of a live-timelapse stream into a future: the test waits on code and so learns
// that the transcoding thread has run. The request is made once in the constructor and names
// camera A, which must be set up before the subscriber is bound.
class ClosingSubscriber : public TranscodingThread::Subscriber {
 public:
  ClosingSubscriber() : request_(std::make_shared<orvia::vexaron::streaming::v1::LiveTimelapseRequest>()) {
    request_->set_camera_id("A");
  }
  std::shared_ptr<const orvia::vexaron::streaming::v1::LiveTimelapseRequest> GetRequest() const override {
    return request_;
  }
  // A promise takes one value, so a second close of the same subscriber would throw
  // std::future_error on the calling thread.
  void CloseWithError(int c) override { code.set_value(c); }
  void OnChunksAvailable(std::shared_ptr<gops_transcoded>) override {}
  void OnTranscoderClose() override {}
  std::promise<int> code;

 private:
  std::shared_ptr<orvia::vexaron::streaming::v1::LiveTimelapseRequest> request_;
};

class DispatcherPoolTest : public ::testing::Test {
 protected:
  // The order matters. The pool needs the scratch database's connection string, the tmpfs manager
  // is built from a config that must already name the chunk area, and both are registered with the
  // RecordingService singleton before the dispatcher is made. Pools are not started here: each
  // test picks its own handler counts through Start.
  void SetUp() override {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    qv::Db::GetSchemaInfo() = qv::test::FullSchemaInfo();
    // Holds the clock at kNow, given in nanoseconds, so that times taken from it do not depend on
    // when the test runs. TearDown releases it again.
    SetTime(kNow * 1000000, true);
    scratch_ = std::make_unique<qv::test::ScratchDatabase>("vdk_dispatcher");
    pool_ = pipelinetest::MakeQuickPool(scratch_->ConnString());
    chunks_ = std::make_unique<pipelinetest::ChunkArea>();
    auto config = RecordingService::GetInstance()->GetTmpfsConfig();
    // The config belongs to the singleton and outlives this fixture, so its path is remembered
    // here and put back in TearDown. Otherwise the next user of the service would be pointed at a
    // removed chunk area.
    saved_path_ = config->path;
    config->path = chunks_->Path();
    RecordingService::GetInstance()->SetRuntimeObjects(std::make_shared<TmpfsManager>(config), pool_);
    dispatcher_ = std::make_unique<RequestDispatcher>();
    // These cases set the service state themselves; the start-up's jobs
    // would clean the chunk area under them.
    HousekeeperTestPeer::HoldStartup(true);
    // The tests count log lines exactly, so whatever the set-up logged must be gone before the
    // body starts.
    test::ClearCapturedLines();
  }
  // Takes things down in the reverse of their use: the dispatcher's threads are stopped and joined
  // before the shared manager and pool are withdrawn, then storage and chunk area go, and the
  // database goes last, after the pool that connects to it.
  void TearDown() override {
    HousekeeperTestPeer::HoldStartup(false);
    // A test may have stopped and released the dispatcher itself, as the one about held chunks
    // does to look at the files afterwards.
    if (dispatcher_) {
      dispatcher_->Stop();
      dispatcher_->Join();
      dispatcher_.reset();
    }
    RecordingService::GetInstance()->SetRuntimeObjects(nullptr, nullptr);
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
    env_.reset();
    chunks_.reset();
    pool_.reset();
    scratch_.reset();
    SetTime(0, false);
  }

  // Storage for tests that record: the loop-mounted ext4 test volume.
  bool WithStorage() {
    // Call this before Start, because the housekeeper sets up the volumes then, and before Camera,
    // which takes its recording path from env_. Container files are 2 * 1048576 = 2097152 bytes.
    // False means either no volume or a failed set-up, and callers then skip the test.
    qv::test::StorageTestEnv::Options options;
    options.file_size = 2 * 1048576;
    env_ = std::make_unique<qv::test::StorageTestEnv>(options);
    return !env_->Unavailable() && env_->Ok();
  }

  // Starts the given number of request handlers and heavy-task handlers; zero heavy-task handlers
  // is used as a case too. The asserts only leave this function, so a caller that must not go on
  // after a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  void Start(int handlers, int hth_handlers, bool recording) {
    dispatcher_->StartPools(handlers, hth_handlers);
    // The housekeeper sets the storage manager's volumes up on its own
    // thread before anything else may read them; cameras come only after
    // it, as the housekeeper's own set-ups do. Its loop runs a closure once
    // that is done.
    ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*dispatcher_->GetHousekeeper(), [] {}));
    // Without this step the service stays out of the recording state, which the cases about chunks
    // answered "not recording yet" depend on.
    if (recording) {
      ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(*dispatcher_->GetHousekeeper(), ServiceState::OPERATIONAL));
      ASSERT_TRUE(dispatcher_->IsRecordingState());
    }
  }

  // Builds a camera with both the HQ and the LQ channel but does not register it, so a test can
  // still change the mode or the recording path before passing it to SetupCamera.
  std::shared_ptr<qv::Camera> Camera(const std::string& id, const std::string& mac) {
    auto camera = std::make_shared<qv::Camera>();
    camera->id = id;
    camera->mac = mac;
    camera->has_channel_hq = true;
    camera->has_channel_lq = true;
    // Without a storage environment the recording path keeps its default, and segments of this
    // camera cannot be recorded. Some tests rely on that to make a store fail.
    if (env_) camera->recording_path = env_->Main().video_path;
    return camera;
  }
  // The pin can be read as soon as this returns, but the handler does its part of the set-up on
  // its own thread. Drain the handler before relying on the camera being ready there.
  void Setup(const std::string& id, const std::string& mac) {
    auto camera = Camera(id, mac);
    dispatcher_->SetupCamera(camera, *camera, {});
  }

  // One handler of each kind, camera A set up on it, and nothing left to
  // do: A's handler.
  void StartWithCameraA(bool recording, std::shared_ptr<RequestHandler>& handler) {
    // The handler comes back through a reference parameter because gtest's ASSERT macros need a
    // function that returns void. With one handler, every camera added later shares it, so
    // draining it covers them all.
    ASSERT_NO_FATAL_FAILURE(Start(1, 1, recording));
    Setup("A", "AABBCCDDEE01");
    handler = dispatcher_->GetRequestHandler("A", false);
    ASSERT_NO_FATAL_FAILURE(Drain(handler));
  }

  // Waits until the handler has worked off everything posted before.
  void Drain(const std::shared_ptr<RequestHandler>& handler) {
    // Works because the handler takes its requests in order: once the barrier's callback has run,
    // everything posted earlier is done. It says nothing about the transcoding thread, the
    // heavy-task handlers or the housekeeper, so effects of those need their own wait, such as
    // GoneSoon.
    ASSERT_TRUE(handler);
    std::promise<void> done;
    auto request = std::make_shared<rpc::AddSavedRecordingRequest>();
    // The id must match no camera in the test: the request then changes nothing and still gets its
    // callback, which is all the barrier needs.
    request->set_camera_id("no such camera");
    handler->AddSavedRecording("barrier", request, [&](const std::string&, ErrorCode) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  }
  // The barrier's own slot is given back just after its callback ran.
  bool WaitForEmptyQueue(const std::shared_ptr<RequestHandler>& handler) {
    // At most 1000 rounds of 10 ms, so about ten seconds before it gives up.
    for (int i = 0; i < 1000; ++i) {
      if (handler->GetQueueSize() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The names of this process's threads.
  static std::set<std::string> ThreadNames() {
    // Linux keeps one directory per thread under /proc/self/task, and its comm file holds the
    // thread's name. An entry that cannot be read, such as "." or a thread that has just ended,
    // adds an empty name. Being a set, it shows that a name exists and not how many threads bear
    // it.
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    // The conditional keeps readdir from being called with a null directory; a failed opendir
    // gives an empty set.
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    if (dir) closedir(dir);
    return names;
  }
  // Tells which handler a camera is pinned to. A missing handler records a failure and gives 0, so
  // the test goes on. Tests compare these ids with each other or with a base taken at run time and
  // do not assume where the numbering starts.
  uint32_t PinOf(const std::string& id) {
    auto handler = dispatcher_->GetRequestHandler(id, false);
    EXPECT_TRUE(handler) << id;
    return handler ? handler->GetId() : 0;
  }

  // Describes one written chunk as a single H.264 video track whose times are those of the file.
  // Tests that need something odd change the returned request, for instance its track type or
  // path, before sending it.
  std::shared_ptr<rpc::RecordChunkRequest> ChunkRequest(const std::string& camera_id, const pipelinetest::Chunk& chunk,
                                                        types::StreamChannel channel = types::STREAM_CHANNEL_HQ) {
    auto request = std::make_shared<rpc::RecordChunkRequest>();
    request->set_camera_id(camera_id);
    request->set_channel(channel);
    request->set_stream_name("s0");
    request->set_path(chunk.path);
    auto* track = request->add_track();
    track->set_type(types::TRACK_TYPE_VIDEO);
    track->set_codec(types::CODEC_TYPE_H264);
    track->set_start_timestamp_wc(static_cast<uint64_t>(chunk.start));
    track->set_end_timestamp_wc(static_cast<uint64_t>(chunk.end));
    return request;
  }

  // A small JPEG made by ffmpeg in dir.
  static std::string Jpeg(kwel::testsupport::TempDir& dir, const std::string& color) {
    // The colour is used both as ffmpeg's source colour and as the file name, so different colours
    // in one directory do not overwrite each other. Needs ffmpeg on the PATH. A failed run is
    // recorded as a test failure and the function still returns whatever could be read.
    const std::string path = dir.File(color + ".jpg");
    EXPECT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i color=c=" + color +
                           ":s=32x32 -frames:v 1 -y " + path).c_str()),
              0);
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // One store of one image through the dispatcher; the future carries the
  // images as the task answers them (every id 0 when it failed).
  std::future<std::vector<StoreSnapshotTask::StoreImage>> StoreOne(const std::string& mac, const std::string& jpeg) {
    // The promise is shared with the callback, so an answer that comes after the test has stopped
    // waiting still finds it alive. Taking the future after the call is fine too, since a promise
    // that is already fulfilled keeps its value.
    auto answer = std::make_shared<std::promise<std::vector<StoreSnapshotTask::StoreImage>>>();
    auto task = std::make_shared<StoreSnapshotTask>(mac, [answer](const auto& images) { answer->set_value(images); });
    StoreSnapshotTask::StoreImage image;
    image.image = qv::CreateImageFromJpeg(std::string(jpeg));
    EXPECT_TRUE(image.image);
    task->images.push_back(image);
    dispatcher_->StoreSnapshots({task});
    return answer->get_future();
  }
  // Gives 0 for a timeout, for a failed store and for an answer with other than one image, so a
  // test that needs a stored image only has to compare with 0. It takes the value out of the
  // future, so call it once for each store.
  static uint64_t IdOf(std::future<std::vector<StoreSnapshotTask::StoreImage>>& answer) {
    if (answer.wait_for(30s) != std::future_status::ready) return 0;
    const auto images = answer.get();
    return images.size() == 1 ? images[0].tsid : 0;
  }
  // Polls the handler's pending count (given back just after a callback).
  bool WaitForQueueSize(const std::shared_ptr<RequestHandler>& handler, int32_t size) {
    for (int i = 0; i < 1000; ++i) {
      if (handler->GetQueueSize() == size) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The transcoding thread lets go of a segment, and so of its files, on
  // its own thread; nothing tells when.
  static bool GoneSoon(const std::string& path) {
    // Tries for about ten seconds and then decides by a last look. A file that was never there
    // also counts as gone, so check that it existed where that matters.
    for (int i = 0; i < 1000 && ::access(path.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(10ms);
    return ::access(path.c_str(), F_OK) != 0;
  }
  // Every frame of a container file, as the reader hands it out.
  static std::vector<mf::testing::Bytes> FramesOf(const std::string& path) {
    // Reads until the reader hands out no more frames. A file that cannot be opened gives an empty
    // list, which then fails the comparison with the expected frames.
    std::vector<mf::testing::Bytes> payloads;
    int32_t result = 0;
    auto reader = mf::ReaderKWEL::Create(nullptr, path.c_str(), 0, 0, -1, result);
    if (!reader) return payloads;
    while (kwel::media::media_frame_t* frame = reader->ReadFrame(result)) {
      payloads.push_back(mf::testing::PayloadOf(*frame));
    }
    return payloads;
  }
  // The frames of camera A's one container file; empty unless it has one.
  std::vector<mf::testing::Bytes> CameraFrames() {
    // Rows marked free are files of the pool that hold no recording, so they are left out. With no
    // row, several rows or a null path the result is empty, and the comparison in the test fails
    // instead of reading an arbitrary file.
    const auto rows = qv::test::AdminQuery(
        "SELECT folder || '/' || file FROM \"recordingFiles\" WHERE \"cameraId\" = 'A' AND NOT free",
        scratch_->Name());
    if (rows.size() != 1 || !rows[0][0]) return {};
    return FramesOf(*rows[0][0]);
  }
  // The expected counterpart of the reader above: payloads in the order the chunks are listed.
  // List them in the order they were recorded, because the comparison is by position.
  static std::vector<mf::testing::Bytes> FramesOf(const std::vector<pipelinetest::Chunk>& chunks) {
    std::vector<mf::testing::Bytes> payloads;
    for (const auto& chunk : chunks) {
      for (const auto& frame : chunk.frames) payloads.push_back(frame.payload);
    }
    return payloads;
  }
  size_t FilesInChunkArea() {
    // Counts names that do not begin with a dot, which leaves out "." and "..". Whatever else
    // remains counts, so a result of 0 also shows that no temporary file was left behind.
    size_t n = 0;
    DIR* dir = opendir(chunks_->Path().c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) n += entry->d_name[0] == '.' ? 0 : 1;
    if (dir) closedir(dir);
    return n;
  }

  std::unique_ptr<qv::test::ScratchDatabase> scratch_;
  std::shared_ptr<qv::ConnectionPool> pool_;
  std::unique_ptr<pipelinetest::ChunkArea> chunks_;
  // Null unless the test called WithStorage; Camera reads this to decide whether to set a
  // recording path.
  std::unique_ptr<qv::test::StorageTestEnv> env_;
  std::string saved_path_;
  std::unique_ptr<RequestDispatcher> dispatcher_;
};

// With three handlers the counter is advanced before it is used: A gets handler 1, B gets 2, C
// wraps round to 0 and D gets 1 again. C's id therefore serves as the base, and the others are
// expected at base + 1 and base + 2.
TEST_F(DispatcherPoolTest, CamerasArePinnedRoundRobinStartingAtHandlerOne) {
  Start(3, 1, false);
  // The last digit of the MAC comes from the letter, 'A' - 'A' + '1' = '1' up to '4' for D, so
  // each camera has a MAC of its own.
  for (const char* id : {"A", "B", "C", "D"}) Setup(id, "AABBCCDDEE0" + std::string(1, id[0] - 'A' + '1'));
  const uint32_t base = PinOf("C");  // handler 0
  EXPECT_EQ(PinOf("A"), base + 1);
  EXPECT_EQ(PinOf("B"), base + 2);
  EXPECT_EQ(PinOf("D"), base + 1);
  // Setting up a known camera again must not move it: its work has to stay in order on one
  // handler. It must not advance the counter either, or E further down would not land on handler
  // 2.
  Setup("A", "AABBCCDDEE01");
  EXPECT_EQ(PinOf("A"), base + 1);
  // Each handler has run work by now, on a thread named for its id.
  for (const char* id : {"A", "B", "C"}) Drain(dispatcher_->GetRequestHandler(id, false));
  const std::set<std::string> names = ThreadNames();
  for (uint32_t n = base; n < base + 3; ++n) EXPECT_EQ(names.count("h_" + std::to_string(n)), 1u) << n;

  // A deleted camera keeps its pin; only DeleteAllCameras drops them, and
  // pinning then goes on from the counter (handler 2 follows handler 1).
  dispatcher_->DeleteCamera("A");
  EXPECT_EQ(PinOf("A"), base + 1);
  dispatcher_->DeleteAllCameras();
  EXPECT_FALSE(dispatcher_->GetRequestHandler("A", false));
  Setup("E", "AABBCCDDEE05");
  EXPECT_EQ(PinOf("E"), base + 2);
  Drain(dispatcher_->GetRequestHandler("E", false));
  EXPECT_EQ(test::CountCapturedLines("DoDeleteCamera FAILED!"), 0u);

}

TEST_F(DispatcherPoolTest, OneHandlerTakesEveryCameraAndItsThreadsAreNamed) {
  Start(1, 1, false);
  for (const char* id : {"A", "B", "C"}) Setup(id, std::string("AABBCCDDEE0") + id);
  const uint32_t only = PinOf("A");
  EXPECT_EQ(PinOf("B"), only);
  EXPECT_EQ(PinOf("C"), only);
  auto handler = dispatcher_->GetRequestHandler("A", false);
  Drain(handler);
  // A live-timelapse subscription is answered on "w_<n>" (no transcoder:
  // error 12), and the housekeeper runs a closure on "hk": both threads
  // have named themselves by then.
  auto subscriber = std::make_shared<ClosingSubscriber>();
  EXPECT_TRUE(dispatcher_->BindRpcSendStream(5, subscriber));
  ASSERT_EQ(subscriber->code.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(HousekeeperTestPeer::RunOnLoop(*dispatcher_->GetHousekeeper(), [] {}));
  // The names are read only after all three kinds of thread have answered something. A pool's
  // threads name themselves when they start running, so reading earlier could miss one.
  const std::set<std::string> names = ThreadNames();
  EXPECT_EQ(names.count("h_" + std::to_string(only)), 1u);
  EXPECT_EQ(names.count("w_" + std::to_string(handler->GetTranscodingThread()->GetId())), 1u);
  EXPECT_EQ(names.count("hk"), 1u);
}

// Covers both ways of choosing: a walk that returns the first handler with nothing to do, and a
// round robin used when all are busy. The test has to make the handlers busy without racing them,
// which it does by stopping them first.
TEST_F(DispatcherPoolTest, IdleHeavyTaskHandlerFirstThenRoundRobin) {
  Start(1, 2, false);
  auto first = dispatcher_->GetHeavyTaskHandler();
  EXPECT_EQ(dispatcher_->GetHeavyTaskHandler(), first) << "the idle walk does not move the counter";
  // Stopped handlers keep what they are given: both busy from here on.
  dispatcher_->Stop();
  // The ping goes to the handler that would be chosen now, the first one. Nothing runs it any
  // more, so that handler stays busy and the next choice has to be the second.
  dispatcher_->HeavyTaskHandlerPing();
  auto second = dispatcher_->GetHeavyTaskHandler();
  EXPECT_NE(second, first) << "the idle one is preferred";
  dispatcher_->HeavyTaskHandlerPing();
  // Both hold a ping now, so the counter decides. It is advanced before use: from 0 to 1, the
  // second handler, then back to 0, the first, then to 1 again.
  EXPECT_EQ(dispatcher_->GetHeavyTaskHandler(), second);
  EXPECT_EQ(dispatcher_->GetHeavyTaskHandler(), first);
  EXPECT_EQ(dispatcher_->GetHeavyTaskHandler(), second);
}

TEST_F(DispatcherPoolTest, StoreTasksAreEnqueuedOrFailedAtOnce) {
  // Two handlers, so A and B are pinned to different ones and the list of tasks below has to be
  // split between them.
  Start(2, 1, true);
  Setup("A", "AABBCCDDEE01");
  Setup("B", "AABBCCDDEE02");
  Drain(dispatcher_->GetRequestHandler("A", false));
  Drain(dispatcher_->GetRequestHandler("B", false));
  // Atomic because the two tasks are answered on two different handler threads.
  std::atomic<int> answered{0};
  std::vector<std::shared_ptr<StoreSnapshotTask>> tasks;
  for (const char* mac : {"AABBCCDDEE01", "AABBCCDDEE02", "AABBCCDDEE09"}) {
    tasks.push_back(std::make_shared<StoreSnapshotTask>(mac, [&](const auto&) { ++answered; }));
  }
  auto unknown = tasks[2];
  bool unknown_answered = false;
  // Gives the unknown MAC's task a callback of its own, so that answered counts just the two tasks
  // that reach a handler. The plain bool is enough, because this task is answered inside the
  // StoreSnapshots call.
  unknown->callback = [&](const auto&) { unknown_answered = true; };
  dispatcher_->StoreSnapshots(tasks);
  EXPECT_TRUE(unknown_answered);
  EXPECT_EQ(test::CountCapturedLines("FAILED! Could not get request handler for mac: AABBCCDDEE09"), 1u);
  EXPECT_EQ(test::CountCapturedLines("queue saturated for mac"), 0u);
  // The two others reach their handlers, which fail them for having no image.
  Drain(dispatcher_->GetRequestHandler("A", false));
  Drain(dispatcher_->GetRequestHandler("B", false));
  // Draining both handlers first makes the count final. These tasks hold no image entries at all,
  // which is a different case from entries whose image is missing, tested next.
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(test::CountCapturedLines("DoStoreSnapshots Request to store zero snapshots"), 2u);
}

// Here the task has two entries and neither holds an image. The handler reports each missing
// image, finds no timestamp to use and answers with every id 0. No temporary file may be left in
// the chunk area.
TEST_F(DispatcherPoolTest, StoreWithoutAnyImageFailsAndLeavesNoFile) {
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  // A plain bool will do, because the Drain below waits on a future that is fulfilled after this
  // callback, which orders the write before the read.
  bool answered = false;
  auto task = std::make_shared<StoreSnapshotTask>("AABBCCDDEE01", [&](const auto& images) {
    answered = true;
    for (const auto& image : images) EXPECT_EQ(image.tsid, 0u);
  });
  task->images.resize(2);  // both failed to decode
  dispatcher_->StoreSnapshots({task});
  Drain(handler);
  EXPECT_TRUE(answered);
  EXPECT_EQ(test::CountCapturedLines("DoStoreSnapshots Was not able to get any timestamps"), 1u);
  EXPECT_EQ(test::CountCapturedLines("DoStoreSnapshots Image not found"), 2u);
  EXPECT_EQ(FilesInChunkArea(), 0u);
}

// The outcome decides who owns the file afterwards: kRefused leaves it to the receiver, while
// kNoRecording means that nobody will ever want it and the dispatcher deletes it. The count at the
// end checks both at once.
TEST_F(DispatcherPoolTest, ChunksOfUnknownOrUnusableStreamsAreRefusedOrDeleted) {
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));

  // Audio only: no video codec, refused and left to the receiver.
  auto audio = ChunkRequest("A", chunks_->Write(kNow - 5000, kNow - 4001));
  // Only the track type is changed; the codec stays H.264. The refusal therefore comes from there
  // being no video track, not from the codec value.
  audio->mutable_track(0)->set_type(types::TRACK_TYPE_AUDIO);
  const RecordChunkResult refused = dispatcher_->RecordChunk(audio, kNow);
  EXPECT_EQ(refused.outcome, RecordChunkResult::kRefused);
  EXPECT_EQ(refused.reason, "unknown video codec");
  // A camera deleted behind its pin: no recording is left for its chunks.
  Setup("B", "AABBCCDDEE02");
  Drain(handler);
  // Deleting keeps the pin, so a handler is still found for B. The refusal must come from the
  // check for deleted cameras, and the log line names that case and not a missing handler.
  dispatcher_->DeleteCamera("B");
  auto orphan = ChunkRequest("B", chunks_->Write(kNow - 4000, kNow - 3001));
  EXPECT_EQ(dispatcher_->RecordChunk(orphan, kNow).outcome, RecordChunkResult::kNoRecording);
  EXPECT_EQ(test::CountCapturedLines("RecordChunk FAILED! Camera B is deleted, dropped chunk " + orphan->path()), 1u);
  // Never set up: deleted by the dispatcher, with the recording-state line.
  auto stranger = ChunkRequest("Z", chunks_->Write(kNow - 3000, kNow - 2001));
  EXPECT_EQ(dispatcher_->RecordChunk(stranger, kNow).outcome, RecordChunkResult::kNoRecording);
  EXPECT_EQ(test::CountCapturedLines("FAILED! Could not get request handler for camera: Z for " + stranger->path()), 1u);
  // Counting lines does not show their level, so the captured records are searched for the line
  // about Z and its level is checked.
  for (const auto& record : kwel::testsupport::CapturedLog()) {
    if (record.text.find("request handler for camera: Z") != std::string::npos) {
      EXPECT_EQ(record.level, kwel::abstraction::LOG_LEVEL_WARNING) << "while recording it is a warning";
    }
  }
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("DoRecordChunk FAILED!"), 0u) << "nothing reached the handler";
  // Of the three files only the audio chunk's is left; those of the deleted camera and of the
  // unknown one are gone.
  EXPECT_EQ(FilesInChunkArea(), 1u);
  EXPECT_EQ(::access(audio->path().c_str(), F_OK), 0);
}

TEST_F(DispatcherPoolTest, TheLastVideoTrackCountsAndAnUnspecifiedChannelIsRefused) {
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  // One file serves both requests. That works only because the refusal for the unspecified channel
  // leaves the file in place.
  const pipelinetest::Chunk chunk = chunks_->Write(kNow - 5000, kNow - 4001);
  const RecordChunkResult unspecified =
      dispatcher_->RecordChunk(ChunkRequest("A", chunk, types::STREAM_CHANNEL_UNSPECIFIED), kNow);
  EXPECT_EQ(unspecified.outcome, RecordChunkResult::kRefused);
  EXPECT_EQ(unspecified.reason, "invalid channel");
  auto request = ChunkRequest("A", chunk);
  // A first video track with a codec of no video kind and other times.
  auto* first = request->mutable_track(0);
  // Add the second track before copying. A protobuf repeated message field keeps its elements in
  // place when it grows, so the pointer to the first track stays valid.
  auto* second = request->add_track();
  *second = *first;
  first->set_codec(types::CODEC_TYPE_AAC);
  first->set_start_timestamp_wc(111);
  EXPECT_EQ(dispatcher_->RecordChunk(request, kNow).outcome, RecordChunkResult::kAccepted);
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("Unknown video codec"), 0u);
  // The segment carries chunk.start and not 111, and the log has no complaint about the codec, so
  // both the times and the codec were taken from the second track.
  EXPECT_EQ(test::CountCapturedLines("[AABBCCDDEE01-0-r] Segment::Segment Created [" + std::to_string(chunk.start)),
            1u);
}

// Only an answer OK promises a recording: a chunk that will not be recorded
// is refused, and its file stays where a retry can record it.
TEST_F(DispatcherPoolTest, ChunkAnswersTellWhatBecomesOfTheChunk) {
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(false, handler));
  auto observer = std::make_shared<ChangeObserver>();
  // The subscription asks every handler for its statistics: worked off
  // before the cases read the queue.
  dispatcher_->SubscribeNotification(1, observer);
  ASSERT_NO_FATAL_FAILURE(Drain(handler));
  ASSERT_TRUE(WaitForEmptyQueue(handler));
  Housekeeper& hk = *dispatcher_->GetHousekeeper();

  // Three situations of the service: not operational, operational with the cameras still to be set
  // up, and recording. The loop turns them into a service state and the cameras-pending flag.
  enum State { kStarting, kCamerasPending, kRecording };
  struct Case {
    const char* what;
    State state;
    std::string camera;
    bool file;  // the chunk file exists when the call comes
    RecordChunkResult::Outcome outcome;
    std::string reason;
    bool file_after;
  };
  // The two rows with camera Z belong together. While cameras are still being set up, Z may yet
  // appear, so the answer asks for a retry and the file stays. Once that is over, an unknown
  // camera is final and its chunk is deleted.
  const std::vector<Case> cases = {
      {"not yet recording", kStarting, "A", true, RecordChunkResult::kNotRecording, "not recording yet", true},
      {"cameras not set up yet", kCamerasPending, "A", true, RecordChunkResult::kNotRecording, "not recording yet",
       true},
      {"unknown camera before the set-up", kCamerasPending, "Z", true, RecordChunkResult::kNotRecording,
       "not recording yet", true},
      {"missing file", kRecording, "A", false, RecordChunkResult::kNotFound, "chunk file not found", false},
      {"unknown camera", kRecording, "Z", true, RecordChunkResult::kNoRecording, "no recording for camera Z", false},
  };
  int64_t start = kNow - 60000;
  for (const auto& c : cases) {
    ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(hk, c.state == kStarting ? ServiceState::STARTING
                                                                              : ServiceState::OPERATIONAL));
    HousekeeperTestPeer::SetCamerasPending(hk, c.state == kCamerasPending);
    // Each case gets a fresh chunk one second later than the last, so no path or start time of an
    // earlier case can influence the answer.
    const pipelinetest::Chunk chunk = chunks_->Write(start, start + 999);
    start += 1000;
    if (!c.file) ::unlink(chunk.path.c_str());
    const RecordChunkResult result = dispatcher_->RecordChunk(ChunkRequest(c.camera, chunk), kNow);
    EXPECT_EQ(result.outcome, c.outcome) << c.what;
    EXPECT_EQ(result.reason, c.reason) << c.what;
    // A call that is not accepted must not take a slot in the handler's queue, which is why the
    // queue had to be empty before the loop began.
    EXPECT_EQ(handler->GetQueueSize(), 0) << c.what << ": nothing is queued";
    EXPECT_EQ(::access(chunk.path.c_str(), F_OK) == 0, c.file_after) << c.what;
  }
  HousekeeperTestPeer::SetCamerasPending(hk, false);
  // This line would come from the handler. Its absence shows that the missing file was noticed by
  // the dispatcher, before anything was queued.
  EXPECT_EQ(test::CountCapturedLines("Failed to get creation time"), 0u);

  // Answered OK just before the state left recording: kept with its marker,
  // and fed again once recording resumes.
  ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(hk, ServiceState::STARTING));
  const pipelinetest::Chunk late = chunks_->Write(start, start + 999);
  ASSERT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", late), kNow).outcome, RecordChunkResult::kNotRecording);
  auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  auto late_request = ChunkRequest("A", late);
  // The dispatcher refuses chunks in this state, so the test does its two steps by hand: it writes
  // the marker with the serialized request, then gives the request straight to the handler.
  ASSERT_EQ(tmpfs->MarkAccepted(late.path, late_request->SerializeAsString()), TmpfsManager::Marking::kMarked);
  ASSERT_TRUE(handler->RecordChunk(late_request, kNow));
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines(late.path + " kept for the next start"), 1u);
  EXPECT_EQ(::access(late.path.c_str(), F_OK), 0);
  EXPECT_EQ(::access(TmpfsManager::AcceptedMarker(late.path).c_str(), F_OK), 0);
  ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(hk, ServiceState::OPERATIONAL));
  // Reads the request back from the marker and feeds it to the handler again. Exactly one segment
  // is created for the chunk, since the first attempt stopped before making one.
  dispatcher_->RecordAcceptedChunks();
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("Segment::Segment Created [" + std::to_string(late.start)), 1u);
  EXPECT_TRUE(GoneSoon(late.path));
  EXPECT_TRUE(GoneSoon(TmpfsManager::AcceptedMarker(late.path)));
  dispatcher_->SendRecordingsLost();  // asks the handlers to collect
  Drain(handler);
  // Reporting lost recordings takes two calls: the first asks the handlers to collect, the drain
  // lets them finish, and the second passes on what they found. A chunk that was kept and recorded
  // later must not appear there.
  dispatcher_->SendRecordingsLost();
  EXPECT_TRUE(observer->Lost().empty());
  EXPECT_EQ(dispatcher_->LostChunks(), 0u);
}

// A chunk answered OK whose file goes before its handler comes to it is
// counted as lost, in the test service's status too.
TEST_F(DispatcherPoolTest, AQueuedChunkWhoseFileWentIsCountedLost) {
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  // Hold the handler thread until the chunk is queued and its file gone.
  std::promise<void> gate;
  // A shared future can be copied, so the callback holds its own copy and the closure can be
  // copied as well. The handler thread blocks inside the callback until the gate opens.
  std::shared_future<void> opened = gate.get_future().share();
  auto request = std::make_shared<rpc::AddSavedRecordingRequest>();
  request->set_camera_id("no such camera");
  handler->AddSavedRecording("gate", request, [opened](const std::string&, ErrorCode) { opened.wait(); });
  const pipelinetest::Chunk chunk = chunks_->Write(kNow - 5000, kNow - 4001);
  // The file still exists at this point, so the dispatcher accepts the chunk. Removing it only
  // afterwards makes it a loss, where a file missing at the call would have been answered as not
  // found.
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", chunk), kNow).outcome, RecordChunkResult::kAccepted);
  ASSERT_EQ(::unlink(chunk.path.c_str()), 0);
  gate.set_value();
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("Failed to get creation time"), 1u);
  EXPECT_EQ(dispatcher_->LostChunks(), 1u);
  rpc::StatusResponse status;
  // The same count is checked in three places: the dispatcher's own counter, the status response
  // and the statistics line in the log. They have to agree.
  dispatcher_->Status(rpc::StatusRequest(), &status);
  EXPECT_EQ(status.lost_chunks(), 1u);
  dispatcher_->SendCameraStats(true);
  EXPECT_EQ(test::CountCapturedLines(" puts_back_no_db_connection=0 lost_chunks=1"), 1u);
}

// A chunk answered OK that a stream still holds when its segment goes
// without being recorded keeps its file and marker: at an internal restart,
// which drops every camera, and at an orderly stop. A deleted camera's
// chunks go with it, and so does one whose marker is gone.
TEST_F(DispatcherPoolTest, ChunksAStreamHoldsWhenItGoesAreKeptUnlessTheCameraWasDeleted) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  Start(1, 1, true);
  auto setup = [&] {
    auto camera = Camera("A", "AABBCCDDEE01");
    // In this mode a chunk waits in the stream until an event asks for it. That is how the test
    // gets chunks that are accepted and worked off by the handler, yet neither recorded nor
    // dropped.
    camera->mode = qv::RecordingMode::DETECTIONS;  // held for an event
    dispatcher_->SetupCamera(camera, *camera, {});
  };
  setup();
  auto handler = dispatcher_->GetRequestHandler("A", false);
  Drain(handler);
  int64_t start = kNow - 60000;
  // Returns the path of a chunk that the stream now holds. The drain matters: without it the chunk
  // could still be in the handler's queue when the camera is dropped, which is a different case.
  auto held = [&] {
    const pipelinetest::Chunk chunk = chunks_->Write(start, start + 999);
    start += 1000;
    EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", chunk), kNow).outcome, RecordChunkResult::kAccepted);
    Drain(handler);
    return chunk.path;
  };
  // Both files are needed. The marker is what a later start looks for, and the chunk file is what
  // it then records.
  auto kept = [](const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0 && ::access(TmpfsManager::AcceptedMarker(path).c_str(), F_OK) == 0;
  };

  const std::string at_restart = held();
  dispatcher_->DeleteAllCameras();
  Drain(handler);
  // Checked at once and without polling, because a kept file must not vanish at all. The cases
  // where files are expected to go use GoneSoon.
  EXPECT_TRUE(kept(at_restart));
  EXPECT_EQ(test::CountCapturedLines(at_restart + " m=1, r=queued (kept for the next start)"), 1u);

  // One whose marker went meanwhile is not kept: no start would find it.
  setup();
  Drain(handler);
  const std::string unmarked = held();
  // Removing the marker leaves a chunk that no later start could find. Keeping its file would only
  // fill the chunk area, so it is released like any other and the log line lacks the note about
  // being kept.
  ASSERT_EQ(::unlink(TmpfsManager::AcceptedMarker(unmarked).c_str()), 0);
  dispatcher_->DeleteAllCameras();
  Drain(handler);
  EXPECT_TRUE(GoneSoon(unmarked));
  EXPECT_EQ(test::CountCapturedLines(unmarked + " m=1, r=queued, rpc="), 1u);
  EXPECT_EQ(test::CountCapturedLines(unmarked + " m=1, r=queued (kept for the next start)"), 0u);

  setup();
  Drain(handler);
  const std::string deleted = held();
  // Same held chunk, but DeleteCamera in place of DeleteAllCameras. Here the camera's content is
  // unwanted, so file and marker both go.
  dispatcher_->DeleteCamera("A");
  Drain(handler);
  EXPECT_TRUE(GoneSoon(deleted));
  EXPECT_TRUE(GoneSoon(TmpfsManager::AcceptedMarker(deleted)));

  setup();
  Drain(handler);
  const std::string at_stop = held();
  dispatcher_->Stop();
  dispatcher_->Join();
  // After Join no thread of the dispatcher is left, so what is on disk now is final. Releasing it
  // here also tells TearDown that there is nothing to stop.
  dispatcher_.reset();
  EXPECT_TRUE(kept(at_stop));
  // The chunk from the first round is still there: setting the camera up again does not feed kept
  // chunks back in. Only RecordAcceptedChunks does that, and this test does not call it.
  EXPECT_TRUE(kept(at_restart));
}

// A chunk answered OK carries a marker with its request until it is
// recorded; a start-up finds the marker and records the chunk, and a
// receiver that missed the answer and sends the chunk again is answered OK
// without a second recording, also once the chunk is gone.
TEST_F(DispatcherPoolTest, AChunkAnsweredOkBeforeARestartIsRecordedAfterIt) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();

  // Answered and marked while the handler is held.
  const pipelinetest::Chunk chunk = chunks_->Write(kNow - 5000, kNow - 4001);
  const std::string marker = TmpfsManager::AcceptedMarker(chunk.path);
  auto request = ChunkRequest("A", chunk);
  {
    // Holding the handler keeps the chunk in the queue, so the marker can be read before recording
    // removes it and the repeated call meets a chunk that is still waiting.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto barrier = std::make_shared<rpc::AddSavedRecordingRequest>();
    barrier->set_camera_id("no such camera");
    handler->AddSavedRecording("gate", barrier, [opened](const std::string&, ErrorCode) { opened.wait(); });
    ASSERT_EQ(dispatcher_->RecordChunk(request, kNow).outcome, RecordChunkResult::kAccepted);
    rpc::RecordChunkRequest stored;
    std::ifstream in(marker, std::ios::binary);
    // The whole request is stored, not just the path, so that a later start can rebuild camera,
    // channel and tracks without asking the receiver again.
    ASSERT_TRUE(stored.ParseFromIstream(&in)) << "the marker holds the request";
    EXPECT_EQ(stored.path(), chunk.path);
    // The receiver repeats the call while the first is still queued: OK,
    // and queued once.
    EXPECT_EQ(dispatcher_->RecordChunk(request, kNow).outcome, RecordChunkResult::kAccepted);
    EXPECT_EQ(test::CountCapturedLines("RecordChunk accepted before, answered so again: " + chunk.path), 1u);
    gate.set_value();
    Drain(handler);
  }
  // Two calls were accepted, yet one segment was created: the repeat was answered from what had
  // been accepted before and did not queue the chunk a second time.
  EXPECT_EQ(test::CountCapturedLines("Segment::Segment Created [" + std::to_string(chunk.start)), 1u);
  EXPECT_EQ(dispatcher_->LostChunks(), 0u);
  // Recorded: the file and the marker go with the segment, which the
  // transcoding thread may hold a little longer.
  EXPECT_TRUE(GoneSoon(chunk.path));
  EXPECT_TRUE(GoneSoon(marker));

  // A chunk marked and never queued: as a killed recorder leaves it.
  const pipelinetest::Chunk left = chunks_->Write(kNow - 4000, kNow - 3001);
  auto left_request = ChunkRequest("A", left);
  ASSERT_EQ(tmpfs->MarkAccepted(left.path, left_request->SerializeAsString()), TmpfsManager::Marking::kMarked);
  // The clean-up of a start: it empties the chunk area but must pass over files with an accepted
  // marker. It has to come before RecordAcceptedChunks, which then finds the one chunk that was
  // spared.
  tmpfs->DeleteAllFiles();
  EXPECT_EQ(test::CountCapturedLines("Keeping \"" + left.path + "\": answered OK and not recorded yet"), 1u);
  dispatcher_->RecordAcceptedChunks();
  EXPECT_EQ(test::CountCapturedLines("RecordAcceptedChunks Recording 1 chunk(s) answered OK before the restart"), 1u);
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("Segment::Segment Created [" + std::to_string(left.start)), 1u);
  EXPECT_TRUE(GoneSoon(left.path));
  EXPECT_TRUE(GoneSoon(TmpfsManager::AcceptedMarker(left.path)));
  // The receiver's repeat, after the chunk is recorded and gone.
  const RecordChunkResult again = dispatcher_->RecordChunk(left_request, kNow);
  // The file is gone by now, so without a memory of accepted chunks this call would be answered as
  // not found, and the receiver would take a recorded chunk for a lost one.
  EXPECT_EQ(again.outcome, RecordChunkResult::kAccepted);
  EXPECT_EQ(test::CountCapturedLines("RecordChunk accepted before, answered so again: " + left.path), 1u);
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("Segment::Segment Created [" + std::to_string(left.start)), 1u);
  EXPECT_EQ(FilesInChunkArea(), 0u);

  // Both chunks once in the container file.
  EXPECT_EQ(CameraFrames(), FramesOf({chunk, left}));
}

// OK is answered only with the chunk's accepted marker written: with no
// inode left in the chunk area, or the marker's name taken by what this
// recorder did not write, the answer asks for a retry, nothing is queued and
// the chunk stays the receiver's; the retry once the name is free is
// answered OK and recorded.
TEST_F(DispatcherPoolTest, AChunkIsAnsweredOkOnlyWithItsMarker) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::string why;
  // An area of its own with few inodes (the root takes one).
  auto area = qv::test::MountTmpfs(chunks_->Path(), 0, "size=8m,nr_inodes=16", why);
  if (!area) GTEST_SKIP() << why;
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  // Lies outside the chunk area. The symbolic link in one of the cases points at a file in here,
  // and the end of the test checks that this file was not written through the link.
  kwel::testsupport::TempDir outside;
  const std::string target = outside.File("target");
  std::ofstream(target) << "not the recorder's";

  std::vector<std::string> fillers;
  // Each case has an action that makes writing the marker impossible and one that undoes it. Both
  // get the marker's path; the inode case ignores it and keeps its files in fillers instead.
  struct Case {
    const char* what;
    std::function<void(const std::string& marker)> take;
    std::function<void(const std::string& marker)> free;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no inode left",
       [&](const std::string&) {
         // 64 tries are far more than 16 inodes allow, so the loop normally ends at a failed open
         // with ENOSPC. Getting through all 64 means the limit was not in force, and the test says
         // so.
         for (int i = 0; i < 64; ++i) {
           const std::string filler = chunks_->Path() + "/filler" + std::to_string(i);
           const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
           if (fd < 0) {
             EXPECT_EQ(errno, ENOSPC) << filler;
             return;
           }
           ::close(fd);
           fillers.push_back(filler);
         }
         ADD_FAILURE() << "inodes left after 64 files";
       },
       [&](const std::string&) {
         for (const auto& filler : fillers) ::unlink(filler.c_str());
       },
       "no room for the accepted marker"},
      {"a directory at the marker's name", [](const std::string& marker) { ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0); },
       [](const std::string& marker) { ::rmdir(marker.c_str()); }, "accepted marker not written"},
      {"a symbolic link at the marker's name",
       [&](const std::string& marker) { ASSERT_EQ(::symlink(target.c_str(), marker.c_str()), 0); },
       [](const std::string& marker) { ::unlink(marker.c_str()); }, "accepted marker not written"},
      {"a file the recorder did not write at the marker's name",
       [](const std::string& marker) { std::ofstream(marker) << "not a request"; },
       [](const std::string& marker) { ::unlink(marker.c_str()); }, "accepted marker not written"},
  };
  std::vector<pipelinetest::Chunk> recorded;
  int64_t start = kNow - 60000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pipelinetest::Chunk chunk = chunks_->Write(start, start + 999);
    start += 1000;
    const std::string marker = TmpfsManager::AcceptedMarker(chunk.path);
    // Comes after the chunk is written, because the chunk needs an inode of its own. The wrapper
    // is needed since an ASSERT inside the action only leaves the action.
    ASSERT_NO_FATAL_FAILURE(c.take(marker));
    auto request = ChunkRequest("A", chunk);
    const RecordChunkResult refused = dispatcher_->RecordChunk(request, kNow);
    // The exact outcome is left open here. What counts is that the answer is not OK and that the
    // reason tells lack of room from a name already taken.
    EXPECT_NE(refused.outcome, RecordChunkResult::kAccepted);
    EXPECT_EQ(refused.reason, c.reason);
    Drain(handler);
    const std::string created = "Segment::Segment Created [" + std::to_string(chunk.start);
    EXPECT_EQ(test::CountCapturedLines(created), 0u) << "nothing is queued";
    EXPECT_EQ(::access(chunk.path.c_str(), F_OK), 0) << "the chunk stays the receiver's";

    c.free(marker);
    // The very same request is sent again. A refused call must therefore leave no trace that would
    // make the retry look like a repeat of an accepted chunk, and one segment has to follow.
    const RecordChunkResult retried = dispatcher_->RecordChunk(request, kNow);
    EXPECT_EQ(retried.outcome, RecordChunkResult::kAccepted) << retried.reason;
    Drain(handler);
    EXPECT_EQ(test::CountCapturedLines(created), 1u);
    EXPECT_TRUE(GoneSoon(chunk.path));
    EXPECT_TRUE(GoneSoon(marker));
    recorded.push_back(chunk);
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "not the recorder's");
  // All four chunks are in the container file once and in order, so the refused first calls added
  // nothing and the retries lost nothing.
  EXPECT_EQ(CameraFrames(), FramesOf(recorded));
  EXPECT_EQ(dispatcher_->LostChunks(), 0u);
}

// An area configured with slashes to spare ("<area>/", "<area>//") is the
// same area: the receiver's paths built from the setting are taken, markers
// hold the one spelling, and what a restart finds marked is recorded.
TEST_F(DispatcherPoolTest, AnAreaSpelledWithSlashesKeepsWhatItAnsweredOkOverARestart) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  auto config = RecordingService::GetInstance()->GetTmpfsConfig();
  std::vector<pipelinetest::Chunk> recorded;
  int64_t start = kNow - 60000;
  // The round is run once for each spelling, in one process and on one container file. The list of
  // recorded chunks grows across both rounds and is compared at the end.
  for (const std::string spelling : {"/", "//"}) {
    SCOPED_TRACE(spelling);
    config->path = chunks_->Path() + spelling;

    const pipelinetest::Chunk chunk = chunks_->Write(start, start + 999);
    start += 1000;
    auto request = ChunkRequest("A", chunk);
    // Builds the path as a receiver would, by putting a slash and the file name after the setting.
    // For "/" this gives "<area>//name" and for "//" it gives "<area>///name".
    request->set_path(config->path + "/" + std::filesystem::path(chunk.path).filename().string());
    const std::string marker = TmpfsManager::AcceptedMarker(chunk.path);
    {
      std::promise<void> gate;
      std::shared_future<void> opened = gate.get_future().share();
      auto barrier = std::make_shared<rpc::AddSavedRecordingRequest>();
      barrier->set_camera_id("no such camera");
      handler->AddSavedRecording("gate", barrier, [opened](const std::string&, ErrorCode) { opened.wait(); });
      const RecordChunkResult result = dispatcher_->RecordChunk(request, kNow);
      EXPECT_EQ(result.outcome, RecordChunkResult::kAccepted) << result.reason;
      rpc::RecordChunkRequest stored;
      std::ifstream in(marker, std::ios::binary);
      EXPECT_TRUE(stored.ParseFromIstream(&in)) << "the marker holds the request";
      // The request was sent with the extra slashes but the marker holds the plain path. A start
      // that compares paths would otherwise not recognise the chunk as its own.
      EXPECT_EQ(stored.path(), chunk.path);
      gate.set_value();
      Drain(handler);
    }
    EXPECT_TRUE(GoneSoon(chunk.path));
    EXPECT_TRUE(GoneSoon(marker));
    recorded.push_back(chunk);

    // Marked and never queued, as a killed recorder leaves it.
    const pipelinetest::Chunk left = chunks_->Write(start, start + 999);
    start += 1000;
    auto left_request = ChunkRequest("A", left);
    ASSERT_EQ(tmpfs->MarkAccepted(left.path, left_request->SerializeAsString()), TmpfsManager::Marking::kMarked);
    // Cleared in each round because the lines below are counted exactly; without it the second
    // round would count the line of the first as well.
    test::ClearCapturedLines();
    tmpfs->DeleteAllFiles();
    dispatcher_->RecordAcceptedChunks();
    EXPECT_EQ(test::CountCapturedLines("Unreadable marker"), 0u);
    EXPECT_EQ(test::CountCapturedLines("RecordAcceptedChunks Recording 1 chunk(s) answered OK before the restart"),
              1u);
    Drain(handler);
    EXPECT_TRUE(GoneSoon(left.path));
    EXPECT_TRUE(GoneSoon(TmpfsManager::AcceptedMarker(left.path)));
    recorded.push_back(left);
    // The receiver's repeat is answered OK and records nothing twice.
    EXPECT_EQ(dispatcher_->RecordChunk(left_request, kNow).outcome, RecordChunkResult::kAccepted);
    Drain(handler);
  }
  EXPECT_EQ(FilesInChunkArea(), 0u);
  // Two rounds with two chunks each, one sent normally and one found by its marker, make four
  // chunks in recording order.
  EXPECT_EQ(CameraFrames(), FramesOf(recorded));
}

// A chunk answered "not recording yet" stays for the receiver's retry; one
// that no call names again within the chunk retry window is given up and
// goes from the RAM-backed area, and one named again in time is taken once
// recording begins.
TEST_F(DispatcherPoolTest, AChunkNotRecordedYetGoesWhenNoCallNamesItAgainInTime) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(false, handler));
  auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  // The window is taken from the config, so the test follows the setting. It is added to a time in
  // milliseconds below.
  const int64_t window = static_cast<int64_t>(RecordingService::GetInstance()->GetTmpfsConfig()->chunk_retry_window);
  const int64_t t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Shared with the closure because the manager keeps that closure beyond this scope, and atomic
  // because the manager may read it on another thread while the test moves it on.
  auto clock = std::make_shared<std::atomic<int64_t>>(t0);
  tmpfs->SetFileClockForTesting([clock] { return clock->load(); });
  Housekeeper& hk = *dispatcher_->GetHousekeeper();
  ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(hk, ServiceState::STARTING));

  const pipelinetest::Chunk given_up = chunks_->Write(kNow - 5000, kNow - 4001);
  const pipelinetest::Chunk retried = chunks_->Write(kNow - 4000, kNow - 3001);
  for (const auto* chunk : {&given_up, &retried}) {
    EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", *chunk), kNow).outcome, RecordChunkResult::kNotRecording);
  }
  clock->store(t0 + window / 2);
  // This second call restarts the window for the retried chunk. It now runs out at t0 + 1.5
  // windows, while that of the other chunk still ends at t0 + window.
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", retried), kNow).outcome, RecordChunkResult::kNotRecording);

  clock->store(t0 + window);
  // At t0 + window the first chunk has gone a full window without a call and is removed. The
  // retried one was named half a window ago and stays.
  tmpfs->Tick();
  EXPECT_NE(::access(given_up.path.c_str(), F_OK), 0) << "no call named it within the window";
  EXPECT_EQ(test::CountCapturedLines("Removing \"" + given_up.path +
                                     "\": left for the receiver's retry, and no call named it again within"),
            1u);
  EXPECT_EQ(::access(retried.path.c_str(), F_OK), 0) << "its window runs from the last call";

  ASSERT_TRUE(HousekeeperTestPeer::SetServiceState(hk, ServiceState::OPERATIONAL));
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", retried), kNow).outcome, RecordChunkResult::kAccepted);
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("Segment::Segment Created [" + std::to_string(retried.start)), 1u);
  EXPECT_TRUE(GoneSoon(retried.path));
  // Two and a half windows after its last unanswered call, the sweep would remove the chunk if it
  // still had it on its list. Accepting it must have ended that, so no removal line may appear.
  clock->store(t0 + 3 * window);
  tmpfs->Tick();
  EXPECT_EQ(test::CountCapturedLines("Removing \"" + retried.path + "\""), 0u) << "the pipeline's, not the sweep's";
}

TEST_F(DispatcherPoolTest, RecordedChunkIsAppendedFrameForFrame) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  auto observer = std::make_shared<ChangeObserver>();
  dispatcher_->SubscribeNotification(1, observer);
  const pipelinetest::Chunk chunk = chunks_->Write(kNow - 5000, kNow - 4001);
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", chunk), kNow).outcome, RecordChunkResult::kAccepted);
  ChangedRecordingInfo change;
  // The change is reported once the chunk is in a container file, and it carries that file's path,
  // which is what the comparison at the end reads.
  ASSERT_TRUE(observer->WaitForChange(30s, change));
  EXPECT_EQ(change.camera_id, "A");
  Drain(handler);
  EXPECT_TRUE(GoneSoon(chunk.path)) << "the chunk file is gone";
  EXPECT_TRUE(GoneSoon(TmpfsManager::AcceptedMarker(chunk.path))) << "and its marker";

  EXPECT_EQ(FramesOf(change.path), FramesOf({chunk})) << change.path;
}

TEST_F(DispatcherPoolTest, DegradedCameraLosesOnlyItsHqChunks) {
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  auto tmpfs = RecordingService::GetInstance()->GetTmpfsManager();
  tmpfs->AddCamera("A");
  TmpfsManager::SetTmpfsInfo(1, 1000);  // 99.9 % used
  // The tick evaluates the faked usage and marks the camera. The figures are put back right after
  // it, and the next check shows that the camera stays degraded without another tick.
  tmpfs->Tick();
  TmpfsManager::SetTmpfsInfo(-1, 0);
  ASSERT_TRUE(tmpfs->IsCameraDegraded("A"));
  auto observer = std::make_shared<ChangeObserver>();
  dispatcher_->SubscribeNotification(1, observer);

  // Three chunks with the same times, one for each channel, so the channel is the only thing that
  // can make their fates differ.
  const pipelinetest::Chunk hq = chunks_->Write(kNow - 9000, kNow - 8001);
  const pipelinetest::Chunk aq = chunks_->Write(kNow - 9000, kNow - 8001);
  const pipelinetest::Chunk lq = chunks_->Write(kNow - 9000, kNow - 8001);
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", hq), kNow).outcome, RecordChunkResult::kAccepted);
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", aq, types::STREAM_CHANNEL_AQ), kNow).outcome,
            RecordChunkResult::kAccepted);
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", lq, types::STREAM_CHANNEL_LQ), kNow).outcome,
            RecordChunkResult::kAccepted);
  Drain(handler);
  // The dispatcher accepted all three; the degraded check is made later, on the handler thread. It
  // drops the HQ chunk, deletes its file and leaves the other two channels alone.
  EXPECT_EQ(test::CountCapturedLines("DoRecordChunk FAILED! Camera A is degraded." + hq.path), 1u);
  EXPECT_EQ(test::CountCapturedLines("is degraded."), 1u);
  EXPECT_EQ(test::CountCapturedLines("[AABBCCDDEE01-1-r] Segment::Segment Created"), 1u);
  EXPECT_EQ(test::CountCapturedLines("[AABBCCDDEE01-2-r] Segment::Segment Created"), 1u);
  EXPECT_NE(::access(hq.path.c_str(), F_OK), 0);

  dispatcher_->SendRecordingsLost();
  Drain(handler);
  dispatcher_->SendRecordingsLost();
  bool hq_lost = false;
  for (const auto& lost : observer->Lost()) {
    if (lost.channel != qv::StreamChannel::HQ) continue;
    // A lost interval is matched by the chunk's exact first and last millisecond. Other intervals
    // may be in the list, so one exact match is enough.
    for (const auto& interval : lost.intervals) hq_lost = hq_lost || (interval.first == hq.start && interval.second == hq.end);
  }
  EXPECT_TRUE(hq_lost);
  tmpfs->RemoveCamera("A");
}

TEST_F(DispatcherPoolTest, OneStoredImageSpansOneMillisecondInTheThumbnailsFile) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  auto observer = std::make_shared<ChangeObserver>();
  dispatcher_->SubscribeNotification(1, observer);

  kwel::testsupport::TempDir dir;
  const std::string jpeg_path = dir.File("red.jpg");
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i color=c=red:s=32x32 -frames:v 1 -y " + jpeg_path).c_str()),
            0);
  std::ifstream in(jpeg_path, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StoreSnapshotTask::StoreImage image;
  // Passes a copy of the JPEG, because the original bytes are compared with the stored ones at the
  // end.
  image.image = qv::CreateImageFromJpeg(std::string(jpeg));
  ASSERT_TRUE(image.image);

  std::promise<std::vector<StoreSnapshotTask::StoreImage>> stored;
  auto task = std::make_shared<StoreSnapshotTask>("AABBCCDDEE01", [&](const auto& images) { stored.set_value(images); });
  task->images.push_back(image);
  dispatcher_->StoreSnapshots({task});
  auto future = stored.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const auto images = future.get();
  ASSERT_EQ(images.size(), 1u);
  const uint64_t tsid = images[0].tsid;
  ASSERT_NE(tsid, 0u);
  // An id is also the image's time in milliseconds. One image has no successor to end at, so its
  // segment ends one millisecond after it starts.
  EXPECT_EQ(test::CountCapturedLines("DoStoreSnapshots Store: start_ts=" +
                                     DateTimeToString(static_cast<int64_t>(tsid), true, false, true) + " end_ts=" +
                                     DateTimeToString(static_cast<int64_t>(tsid + 1), true, false, true)),
            1u);
  EXPECT_EQ(qv::SnapshotHelper::MakeIdString("AABBCCDDEE01", tsid), "AABBCCDDEE01-" + std::to_string(tsid));
  ChangedRecordingInfo change;
  ASSERT_TRUE(observer->WaitForChange(30s, change));
  EXPECT_EQ(change.type, qv::StreamType::THUMBNAILS);
  std::string loaded;
  // Reads the image back by its id from the file named in the change notification. The bytes must
  // be the same as those put in: the image is stored as it came, not encoded again.
  ASSERT_TRUE(qv::SnapshotHelper::LoadSnapshot(change.path, tsid, loaded));
  EXPECT_EQ(loaded, jpeg);
  Drain(handler);
  EXPECT_TRUE(WaitForEmptyQueue(handler));
  for (int i = 0; i < 1000 && FilesInChunkArea() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FilesInChunkArea(), 0u) << "the temporary file is gone";
}

TEST_F(DispatcherPoolTest, StoreThatIsNotRecordedFailsAndFreesItsSlot) {
  // No storage volume: the thumbnail segment cannot be recorded.
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  kwel::testsupport::TempDir dir;
  const std::string jpeg_path = dir.File("red.jpg");
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i color=c=red:s=32x32 -frames:v 1 -y " + jpeg_path).c_str()),
            0);
  std::ifstream in(jpeg_path, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StoreSnapshotTask::StoreImage image;
  image.image = qv::CreateImageFromJpeg(std::move(jpeg));
  std::promise<uint64_t> answered;
  // An empty answer is turned into 1 so that it cannot pass for a failure, which is an entry with
  // id 0.
  auto task = std::make_shared<StoreSnapshotTask>(
      "AABBCCDDEE01", [&](const auto& images) { answered.set_value(images.empty() ? 1 : images[0].tsid); });
  task->images.push_back(image);
  dispatcher_->StoreSnapshots({task});
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), 0u) << "failed: every id 0";
  // Drops the test's own reference, so that nothing here keeps the task or its images alive while
  // the queue slot and the temporary file are checked.
  task.reset();
  Drain(handler);
  EXPECT_TRUE(WaitForEmptyQueue(handler));
  for (int i = 0; i < 1000 && FilesInChunkArea() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FilesInChunkArea(), 0u);
}

// Follows one store through a damaged file: red creates the file, green meets the damage and
// waits, blue arrives after the recovery and takes green along. The waiting store must neither be
// lost nor be answered too early.
TEST_F(DispatcherPoolTest, StoreWaitingBehindARecoveryAnswersWithItsIdsOnceRecorded) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  std::shared_ptr<RequestHandler> handler;
  ASSERT_NO_FATAL_FAILURE(StartWithCameraA(true, handler));
  auto observer = std::make_shared<ChangeObserver>();
  dispatcher_->SubscribeNotification(1, observer);
  kwel::testsupport::TempDir dir;
  const std::string red = Jpeg(dir, "red");
  const std::string green = Jpeg(dir, "green");
  const std::string blue = Jpeg(dir, "blue");

  // The first store makes the camera's thumbnails file.
  auto first = StoreOne("AABBCCDDEE01", red);
  const uint64_t red_id = IdOf(first);
  ASSERT_NE(red_id, 0u);
  ChangedRecordingInfo change;
  ASSERT_TRUE(observer->WaitForChange(30s, change));
  ASSERT_EQ(change.type, qv::StreamType::THUMBNAILS);
  const std::string thumbnails = change.path;
  Drain(handler);
  // The file is about to be overwritten from outside, so the handler must have finished with it
  // completely.
  ASSERT_TRUE(WaitForEmptyQueue(handler));

  // Damage the file's header, closed first as a restart would leave it.
  mf::TZRFileClose(thumbnails);
  {
    // Opened for reading and writing, since opening for writing alone would truncate the file.
    // Only the first 64 bytes are replaced.
    std::fstream io(thumbnails, std::ios::in | std::ios::out | std::ios::binary);
    io.write(std::string(64, '\x5A').data(), 64);
  }

  // The next store meets the damage: recovery starts and the store waits in
  // the stream's queue, holding its slot, unanswered.
  auto second = StoreOne("AABBCCDDEE01", green);
  Drain(handler);
  EXPECT_EQ(test::CountCapturedLines("RECOVERY START"), 1u);
  ASSERT_TRUE(test::WaitForCapturedLine("<-# HeavyTaskHandler::DoRecoverFile", 30s));
  // The recovery is over and the handler is drained, so the one pending item is the green store.
  // Its slot is given back only with the answer, which keeps waiting stores within the queue's
  // limit.
  EXPECT_TRUE(WaitForQueueSize(handler, 1)) << "the waiting store keeps its slot";
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  // The header cannot be repaired: the recovery recycled the file (the red
  // image went with it). The next store takes the waiting one along, in
  // order, into the camera's next thumbnails file.
  EXPECT_EQ(test::CountCapturedLines("RecycleFile Successfully recycled to "), 1u);
  EXPECT_FALSE(std::filesystem::exists(thumbnails));
  auto third = StoreOne("AABBCCDDEE01", blue);
  const uint64_t green_id = IdOf(second);
  const uint64_t blue_id = IdOf(third);
  ASSERT_NE(green_id, 0u) << "answered with its id once recorded";
  ASSERT_NE(blue_id, 0u);
  // The waiting store keeps its place: it has the smaller id, although both are written at the
  // same time.
  EXPECT_LT(green_id, blue_id);
  EXPECT_EQ(test::CountCapturedLines("corrupt and recover did not help"), 0u);
  const auto rows = qv::test::AdminQuery(
      "SELECT folder || '/' || file FROM \"recordingFiles\" WHERE type = 'thumbnails' AND NOT free", scratch_->Name());
  ASSERT_EQ(rows.size(), 1u);
  // A new file from the pool (its name may repeat under the frozen clock).
  const std::string next = rows[0][0].value_or("");
  // Both images must be found in the new file under the ids that were answered, so the ids given
  // to the callers are the ones actually stored.
  for (const auto& [id, jpeg] : {std::pair{green_id, green}, std::pair{blue_id, blue}}) {
    std::string loaded;
    EXPECT_TRUE(qv::SnapshotHelper::LoadSnapshot(next, id, loaded)) << id;
    EXPECT_EQ(loaded, jpeg) << id;
  }
  Drain(handler);
  EXPECT_TRUE(WaitForEmptyQueue(handler));
}

TEST_F(DispatcherPoolTest, StoreThatIsNotRecordedLeavesEarlierWorkOfTheTransactionToCommit) {
  if (!WithStorage()) GTEST_SKIP() << "no ext4 test volume (needs root for a loop mount)";
  Start(1, 1, true);
  Setup("A", "AABBCCDDEE01");
  // B has no recording path: its thumbnail segments cannot be recorded.
  auto b = Camera("B", "AABBCCDDEE02");
  b->recording_path.clear();
  dispatcher_->SetupCamera(b, *b, {});
  auto handler = dispatcher_->GetRequestHandler("A", false);
  // The case needs both cameras on one handler, as only then do the failed store and the pending
  // close share a transaction.
  ASSERT_EQ(dispatcher_->GetRequestHandler("B", false), handler);
  Drain(handler);
  auto observer = std::make_shared<ChangeObserver>();
  dispatcher_->SubscribeNotification(1, observer);

  const pipelinetest::Chunk chunk = chunks_->Write(kNow - 5000, kNow - 4001);
  EXPECT_EQ(dispatcher_->RecordChunk(ChunkRequest("A", chunk), kNow).outcome, RecordChunkResult::kAccepted);
  ChangedRecordingInfo change;
  ASSERT_TRUE(observer->WaitForChange(30s, change));
  Drain(handler);
  const std::string name = std::filesystem::path(change.path).filename().string();
  // Reads the row from outside the handler's transaction, so it shows only what has been
  // committed. That is what makes the pending close visible as a value that has not changed yet.
  auto row = [&](const std::string& column) {
    return test::AdminValue("SELECT \"" + column + "\"::text FROM \"recordingFiles\" WHERE \"file\" = '" + name +
                            "'", scratch_->Name());
  };
  ASSERT_EQ(row("active"), "true");

  // Work of an earlier body that waits for the handler's next commit: A's
  // file closed through the handler's own file manager while the handler
  // is idle (drained), so the handle is the test's for the moment.
  handler->GetFileManager()->CloseFile(qv::FileInfo{change.path, row("id"), 0}, std::string());
  ASSERT_EQ(row("active"), "true") << "not committed yet";

  kwel::testsupport::TempDir dir;
  auto lost = StoreOne("AABBCCDDEE02", Jpeg(dir, "red"));
  // The store fails because B has no recording path. If that failure rolled back the handler's
  // transaction, the pending close of A's file would vanish with it.
  EXPECT_EQ(IdOf(lost), 0u) << "not recorded: failed";
  // The next body that commits takes the earlier work along: the failed
  // store rolled nothing back.
  Setup("C", "AABBCCDDEE03");
  Drain(handler);
  EXPECT_EQ(row("active"), "false");
  EXPECT_TRUE(WaitForEmptyQueue(handler));
}

// Lookups run on this thread while another one changes the table. The loop shows that both can go
// on at the same time; the exact results are checked only after the other thread has ended.
TEST_F(DispatcherPoolTest, LookupByMacRacesSetupsAndDeletions) {
  Start(2, 1, false);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // 200 rounds over four cameras R0 to R3, with a deletion in every third round. For example,
    // round 9 sets up R1 and deletes it, and round 13 sets it up again.
    for (int i = 0; i < 200; ++i) {
      const std::string id = "R" + std::to_string(i % 4);
      Setup(id, "AABBCCDDEE1" + std::to_string(i % 4));
      if (i % 3 == 0) dispatcher_->DeleteCamera(id);
    }
    done = true;
  });
  // How often the camera is found depends on timing, so the number is not checked. It gives the
  // lookup's result a use.
  int found = 0;
  while (!done) found += dispatcher_->GetRequestHandlerByMac("AABBCCDDEE11") ? 1 : 0;
  changer.join();
  // Set up once more, so that the checks below do not depend on whether the last round for R1
  // ended with a deletion.
  Setup("R1", "AABBCCDDEE11");
  auto handler = dispatcher_->GetRequestHandler("R1", false);
  Drain(handler);
  EXPECT_EQ(dispatcher_->GetRequestHandlerByMac("AABBCCDDEE11"), handler);
  EXPECT_FALSE(dispatcher_->GetRequestHandlerByMac("AABBCCDDEE19"));
  (void)found;
}

TEST_F(DispatcherPoolTest, HeavyTaskRefusalsAndDeletionsByCameraOrMac) {
  // No heavy-task handler at all: each request has to be answered inside the call, since no thread
  // would ever answer it later. That is why the results are plain variables read right after the
  // calls.
  Start(1, 0, true);
  ErrorCode code = kOk;
  dispatcher_->RemoveSavedRecording(std::make_shared<rpc::RemoveSavedRecordingRequest>(),
                                    [&](ErrorCode c) { code = c; });
  EXPECT_EQ(code, kNotRecording) << "no heavy-task handler is no recording";
  // Starts as a non-null pointer, so that finding it null afterwards proves that the callback ran
  // and handed over nothing.
  std::shared_ptr<std::vector<bool>> results = std::make_shared<std::vector<bool>>();
  dispatcher_->AddSavedSnapshots(std::make_shared<rpc::AddSavedSnapshotsRequest>(),
                                 [&](std::shared_ptr<std::vector<bool>> r, ErrorCode c) {
                                   results = r;
                                   code = c;
                                 });
  EXPECT_FALSE(results);
  EXPECT_EQ(code, kNoHeavyTaskHandler);
  // Stands for a stream's note that a recovery is under way. With nobody to do the work it must be
  // cleared again, or the stream would go on waiting for a recovery that never ends.
  auto recovering = std::make_shared<std::atomic<bool>>(true);
  dispatcher_->RecoverFile(qv::FileInfo{}, qv::StreamInfo("A", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "s",
                                                          "AABBCCDDEE01"),
                           recovering);
  EXPECT_FALSE(recovering->load());
}

TEST_F(DispatcherPoolTest, DeletionsAndRecyclingReachAHeavyTaskHandler) {
  Start(1, 1, true);
  std::promise<bool> by_id;
  auto request = std::make_shared<rpc::DeleteRecordingRequest>();
  // A camera id without a MAC is logged as a failure but still handed on, because the id is enough
  // to find the content. Only a request with neither is refused.
  request->set_camera_id("no-mac-camera");
  request->set_end_timestamp_wc(1000);
  dispatcher_->DeleteRecording(request, [&](bool ok) { by_id.set_value(ok); });
  EXPECT_EQ(test::CountCapturedLines("DeleteRecording FAILED! mac is empty!!!"), 1u);
  EXPECT_EQ(test::CountCapturedLines("DeleteContentForInterval camera=no-mac-camera"), 1u);
  ASSERT_EQ(by_id.get_future().wait_for(30s), std::future_status::ready) << "the job answers";

  bool answered = false;
  // Starts as true, the opposite of what is expected, so an unchanged value cannot pass for the
  // answer.
  bool result = true;
  auto nameless = std::make_shared<rpc::DeleteRecordingRequest>();
  dispatcher_->DeleteRecording(nameless, [&](bool ok) {
    answered = true;
    result = ok;
  });
  EXPECT_TRUE(answered) << "no camera id and no MAC: refused at once";
  EXPECT_FALSE(result);

  struct Case {
    qv::StreamChannel channel;
    int quality;
  };
  // Recycling a file deletes the content of its channel: LQ is passed on as quality 0 and HQ as 1.
  // The row has no start time set, so the interval runs from 0 to its end.
  for (const Case& c : {Case{qv::StreamChannel::LQ, 0}, Case{qv::StreamChannel::HQ, 1}}) {
    test::ClearCapturedLines();
    qv::FileInfoEx row;
    row.camera_id = "A";
    row.mac = "AABBCCDDEE01";
    row.channel = c.channel;
    row.end = 5000;
    row.file_id = "42";
    dispatcher_->RecycleFile(row);
    EXPECT_EQ(test::CountCapturedLines("DeleteContentForInterval camera=A start=0") , 1u);
    // The dispatcher's line; the job's own lines (the deletion runs) differ.
    const std::string quality = " quality=" + std::to_string(c.quality) + " fill_with_zeroes=0 manual=0 file_id=42";
    size_t handed_over = 0;
    // Looks for one line that holds both the camera and the full tail with the file id. Two
    // separate counts would not show that they belong to the same line.
    for (const auto& line : test::CapturedLines()) {
      handed_over += line.find("DeleteContentForInterval camera=A") != std::string::npos &&
                     line.find(quality) != std::string::npos;
    }
    EXPECT_EQ(handed_over, 1u);
  }
  // A recycled row without camera id is only logged.
  test::ClearCapturedLines();
  qv::FileInfoEx lost_row;
  lost_row.mac = "AABBCCDDEE07";
  dispatcher_->OnFileRecycled(lost_row);
  EXPECT_EQ(test::CountCapturedLines("OnFileRecycled Deleted content for AABBCCDDEE07"), 1u);
}

}  // namespace
}  // namespace qv::vdk
