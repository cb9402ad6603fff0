// The dispatcher without worker pools: notification fan-out and buffers,
// state delivery, and the refusals that need no worker (chunk paths, the
// recording state, missing handlers).
#include "vdk/requestdispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "support/logcapture.h"
#include "support/pipelinetesting.h"
#include "support/tempdir.h"
#include "support/vdktestsupport.h"
#include "common/textutils.h"
#include "common/timemanager.h"
#include "vdk/recordingservice.h"
#include "vdk/snapshottasks.h"
#include "vdk/tmpfsmanager/tmpfsconfig.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {
namespace {

namespace rpc = orvia::vexaron::recording::v1;

class RecordingObserver : public RequestDispatcher::Observer {
 public:
  void OnRecordingChanged(const std::vector<ChangedRecordingInfo>& changes) override {
    std::lock_guard<std::mutex> lock(mutex);
    changed.insert(changed.end(), changes.begin(), changes.end());
  }
  void OnRecordingDeleted(const std::vector<DeletedRecordingInfo>& deletions) override {
    std::lock_guard<std::mutex> lock(mutex);
    deleted.insert(deleted.end(), deletions.begin(), deletions.end());
  }
  void OnCameraStats(const std::vector<qv::StreamStats>& s) override {
    std::lock_guard<std::mutex> lock(mutex);
    stats.push_back(s);
  }
  void OnLostRecordings(const std::list<LostRecordingInfo>& l) override {
    std::lock_guard<std::mutex> lock(mutex);
    lost.push_back(l);
  }
  void OnServiceStateChange(const RecordingServiceStateToSend& state) override {
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(state);
  }

  std::mutex mutex;
  std::vector<ChangedRecordingInfo> changed;
  std::vector<DeletedRecordingInfo> deleted;
  std::vector<std::vector<qv::StreamStats>> stats;
  std::vector<std::list<LostRecordingInfo>> lost;
  std::vector<RecordingServiceStateToSend> states;
};

qv::StreamStats Stats(const std::string& camera, qv::StreamChannel channel, uint64_t size, bool dirty) {
  qv::StreamStats s;
  s.camera_id = camera;
  s.channel = channel;
  s.type = qv::StreamType::ROTATING;
  s.size = size;
  s.dirty = dirty;
  return s;
}

class RequestDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    pipelinetest::InitRecordingServiceOnce();
    test::ClearCapturedLines();
    area_ = std::make_unique<pipelinetest::ChunkArea>();
    saved_path_ = RecordingService::GetInstance()->GetTmpfsConfig()->path;
    RecordingService::GetInstance()->GetTmpfsConfig()->path = area_->Path() + "/";  // a trailing slash is no part
    dispatcher_ = std::make_unique<RequestDispatcher>();
  }
  void TearDown() override {
    dispatcher_.reset();
    RecordingService::GetInstance()->GetTmpfsConfig()->path = saved_path_;
  }

  std::string AreaFile(const std::string& name) {
    const std::string path = area_->Path() + "/" + name;
    std::ofstream(path) << "chunk";
    return path;
  }
  std::shared_ptr<rpc::RecordChunkRequest> Chunk(const std::string& path, const std::string& stream_name = "s0") {
    // Otherwise as the receiver sends it: HQ, one H.264 track of the last
    // second.
    auto request = std::make_shared<rpc::RecordChunkRequest>();
    request->set_camera_id("cam");
    request->set_channel(orvia::vexaron::types::v1::STREAM_CHANNEL_HQ);
    request->set_stream_name(stream_name);
    request->set_path(path);
    rpc::Track* track = request->add_track();
    track->set_type(orvia::vexaron::types::v1::TRACK_TYPE_VIDEO);
    track->set_codec(orvia::vexaron::types::v1::CODEC_TYPE_H264);
    track->set_start_timestamp_wc(static_cast<uint64_t>(GetTimeMillis() - 1000));
    track->set_end_timestamp_wc(static_cast<uint64_t>(GetTimeMillis() - 1));
    return request;
  }

  std::unique_ptr<pipelinetest::ChunkArea> area_;
  std::string saved_path_;
  std::unique_ptr<RequestDispatcher> dispatcher_;
};

TEST_F(RequestDispatcherTest, ChunkPathsOutsideTheAreaAreRefusedUntouched) {
  kwel::testsupport::TempDir outside;
  const std::string sentinel = outside.WriteFile("sentinel.tzr", {'k', 'e', 'e', 'p'});
  const std::string link = area_->Path() + "/link.tzr";
  ASSERT_EQ(::symlink(sentinel.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir((area_->Path() + "/sub").c_str(), 0700), 0);
  std::ofstream(area_->Path() + "/sub/c.tzr") << "chunk";
  // Names a marker takes, or that leave no room for one.
  AreaFile("a.tzr");
  const std::string marker = area_->Path() + "/a.tzr.accepted";
  std::ofstream(marker) << "request";
  const std::string no_room = AreaFile(std::string(247, 'x'));

  const std::vector<std::string> refused = {
      sentinel,                             // outside the area
      link,                                 // a symlink inside it
      area_->Path() + "/sub/c.tzr",         // a subfolder
      area_->Path() + "/..",                // the parent
      area_->Path() + "/.",                 //
      area_->Path() + "/sub",               // a directory
      area_->Path() + "/",                  // no name
      area_->Path() + "/a\nb.tzr",          // a control character
      area_->Path() + "/" + std::string(256, 'x'),
      marker,                               // another chunk's marker
      area_->Path() + "//a.tzr.accepted",   //
      area_->Path() + "/.accepted",         //
      no_room,                              // its marker's name would not fit
      area_->Path() + "/" + std::string(255, 'x'),
      area_->Path() + "x/c.tzr",            // a sibling that shares the prefix
      "",
  };
  for (const auto& path : refused) {
    test::ClearCapturedLines();
    const RecordChunkResult result = dispatcher_->RecordChunk(Chunk(path), 1);
    EXPECT_EQ(result.outcome, RecordChunkResult::kRefused) << path;
    EXPECT_EQ(result.reason, "invalid chunk path") << path;
    EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::RecordChunk refused: invalid chunk path " + escapeText(path)),
              1u)
        << path;
  }
  std::ifstream in(sentinel);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  struct stat st;
  EXPECT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(::access((area_->Path() + "/sub/c.tzr").c_str(), F_OK), 0);
  std::ifstream marker_in(marker);
  std::string request;
  marker_in >> request;
  EXPECT_EQ(request, "request") << "the marker is untouched";
  EXPECT_EQ(::access(no_room.c_str(), F_OK), 0);
  EXPECT_NE(::access((no_room + ".accepted").c_str(), F_OK), 0);
}

TEST_F(RequestDispatcherTest, InvalidStreamNameIsRefused) {
  const std::string path = AreaFile("c1.tzr");
  const RecordChunkResult result = dispatcher_->RecordChunk(Chunk(path, "a/../b"), 1);
  EXPECT_EQ(result.outcome, RecordChunkResult::kRefused);
  EXPECT_EQ(result.reason, "invalid stream name");
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST_F(RequestDispatcherTest, ChunksBeforeTheRecordingStateAreLeftForARetry) {
  // Without a housekeeper nothing records: an existing chunk stays for the
  // receiver's retry, a missing one is no chunk at all.
  struct Case {
    std::string path;
    RecordChunkResult::Outcome outcome;
    std::string reason;
    bool exists_after;
  };
  const std::vector<Case> cases = {
      {AreaFile("c2.tzr"), RecordChunkResult::kNotRecording, "not recording yet", true},
      // The longest name that still has room for its marker.
      {AreaFile(std::string(246, 'x')), RecordChunkResult::kNotRecording, "not recording yet", true},
      // As a receiver spells it that builds it from an area set with a
      // trailing slash: the same file.
      {area_->Path() + "//" + std::filesystem::path(AreaFile("c3.tzr")).filename().string(),
       RecordChunkResult::kNotRecording, "not recording yet", true},
      {area_->Path() + "/gone.tzr", RecordChunkResult::kNotFound, "chunk file not found", false},
  };
  for (const auto& c : cases) {
    test::ClearCapturedLines();
    const RecordChunkResult result = dispatcher_->RecordChunk(Chunk(c.path), 1);
    EXPECT_EQ(result.outcome, c.outcome) << c.path;
    EXPECT_EQ(result.reason, c.reason) << c.path;
    EXPECT_EQ(::access(c.path.c_str(), F_OK) == 0, c.exists_after) << c.path;
    EXPECT_EQ(test::CountCapturedLines("dropped chunk"), 0u) << c.path;
  }
  EXPECT_EQ(test::CountCapturedLines("RequestDispatcher::RecordChunk refused: chunk file not found " + area_->Path() +
                                     "/gone.tzr"),
            1u);
}

// A chunk answered OK before has its marker beside it, holding the request
// that was judged then: a call naming it again is answered as accepted
// before anything else of its request is judged, also before the recording
// state, and touches nothing.
TEST_F(RequestDispatcherTest, AChunkWithItsMarkerIsAnsweredAcceptedWhateverTheCallSaysNow) {
  const std::string path = AreaFile("c5.tzr");
  const std::string marker = TmpfsManager::AcceptedMarker(path);
  const std::string bytes = Chunk(path)->SerializeAsString();
  std::ofstream(marker, std::ios::binary) << bytes;
  const uint64_t hours_ago = static_cast<uint64_t>(GetTimeMillis() - 2 * 3600000);
  using Change = std::function<void(rpc::RecordChunkRequest&)>;
  const std::vector<std::pair<const char*, Change>> calls = {
      {"as answered", [](rpc::RecordChunkRequest&) {}},
      {"two hours later",
       [&](rpc::RecordChunkRequest& r) {
         r.mutable_track(0)->set_start_timestamp_wc(hours_ago);
         r.mutable_track(0)->set_end_timestamp_wc(hours_ago + 999);
       }},
      {"no channel", [](rpc::RecordChunkRequest& r) { r.set_channel(orvia::vexaron::types::v1::STREAM_CHANNEL_UNSPECIFIED); }},
      {"no video track", [](rpc::RecordChunkRequest& r) { r.clear_track(); }},
      {"a stream name refused", [](rpc::RecordChunkRequest& r) { r.set_stream_name("a/../b"); }},
      {"another spelling", [&](rpc::RecordChunkRequest& r) { r.set_path(area_->Path() + "//c5.tzr"); }},
  };
  for (const auto& [name, change] : calls) {
    test::ClearCapturedLines();
    auto request = Chunk(path);
    change(*request);
    const RecordChunkResult result = dispatcher_->RecordChunk(request, 1);
    EXPECT_EQ(result.outcome, RecordChunkResult::kAccepted) << name << ": " << result.reason;
    EXPECT_EQ(test::CountCapturedLines("RecordChunk accepted before, answered so again: "), 1u) << name;
    EXPECT_EQ(test::CountCapturedLines("refused"), 0u) << name;
  }
  EXPECT_EQ(vdktest::ReadText(path), "chunk");
  EXPECT_EQ(vdktest::ReadText(marker), bytes);
}

// The marker looked up is only the one beside a chunk path of the area, and
// only a plain file of one link that holds the chunk's own request: none
// else answers a call accepted, which is then judged as any other.
TEST_F(RequestDispatcherTest, OnlyTheChunksOwnMarkerInTheAreaAnswersItAccepted) {
  pipelinetest::ChunkArea outside;  // on the same file system, for the links
  const auto old_call = [](std::shared_ptr<rpc::RecordChunkRequest> request) {
    const uint64_t hours_ago = static_cast<uint64_t>(GetTimeMillis() - 2 * 3600000);
    request->mutable_track(0)->set_start_timestamp_wc(hours_ago);
    request->mutable_track(0)->set_end_timestamp_wc(hours_ago + 999);
    return request;
  };
  const auto write = [](const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  };
  // Outside the area, with a marker of its own beside it.
  const std::string away = outside.Path() + "/away.tzr";
  write(away, "chunk");
  write(TmpfsManager::AcceptedMarker(away), Chunk(away)->SerializeAsString());
  // A marker that links to one outside.
  const std::string linked = AreaFile("linked.tzr");
  const std::string target = outside.Path() + "/target.accepted";
  const std::string target_bytes = Chunk(linked)->SerializeAsString();
  write(target, target_bytes);
  ASSERT_EQ(::symlink(target.c_str(), TmpfsManager::AcceptedMarker(linked).c_str()), 0);
  // A marker with a second link.
  const std::string twice = AreaFile("twice.tzr");
  write(TmpfsManager::AcceptedMarker(twice), Chunk(twice)->SerializeAsString());
  ASSERT_EQ(::link(TmpfsManager::AcceptedMarker(twice).c_str(), (outside.Path() + "/twice.accepted").c_str()), 0);
  // Markers of another chunk's request, and of none.
  const std::string other = AreaFile("other.tzr");
  write(TmpfsManager::AcceptedMarker(other), Chunk(AreaFile("c6.tzr"))->SerializeAsString());
  const std::string garbage = AreaFile("garbage.tzr");
  write(TmpfsManager::AcceptedMarker(garbage), "garbage");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {away, "invalid chunk path"},  {linked, "invalid timestamps"},  {twice, "invalid timestamps"},
      {other, "invalid timestamps"}, {garbage, "invalid timestamps"},
  };
  for (const auto& [path, reason] : cases) {
    const RecordChunkResult result = dispatcher_->RecordChunk(old_call(Chunk(path)), 1);
    EXPECT_EQ(result.outcome, RecordChunkResult::kRefused) << path;
    EXPECT_EQ(result.reason, reason) << path;
  }
  EXPECT_EQ(vdktest::ReadText(away), "chunk");
  EXPECT_EQ(vdktest::ReadText(target), target_bytes);
}

TEST_F(RequestDispatcherTest, RefusalsWithoutPoolsOrRecordingState) {
  EXPECT_FALSE(dispatcher_->GetRequestHandler("cam", true));
  EXPECT_EQ(test::CountCapturedLines("GetRequestHandler FAILED! No request handlers available"), 1u);
  EXPECT_FALSE(dispatcher_->GetHeavyTaskHandler());
  EXPECT_FALSE(dispatcher_->IsRecordingState());
  EXPECT_FALSE(dispatcher_->RecordEvent(std::make_shared<rpc::RecordEventRequest>()));
  EXPECT_FALSE(dispatcher_->BindRpcSendStream(1, nullptr));
  EXPECT_EQ(test::CountCapturedLines("BindRpcSendStream Stream nullptr."), 1u);

  int answers = 0;
  dispatcher_->DeleteRecording(std::make_shared<rpc::DeleteRecordingRequest>(), [&](bool ok) {
    EXPECT_FALSE(ok);
    ++answers;
  });
  dispatcher_->RemoveSavedRecording(std::make_shared<rpc::RemoveSavedRecordingRequest>(), [&](ErrorCode code) {
    EXPECT_EQ(code, kNotRecording);
    ++answers;
  });
  dispatcher_->AddSavedSnapshots(std::make_shared<rpc::AddSavedSnapshotsRequest>(),
                                 [&](std::shared_ptr<std::vector<bool>> results, ErrorCode code) {
                                   EXPECT_FALSE(results);
                                   EXPECT_EQ(code, kNotRecording);
                                   ++answers;
                                 });
  dispatcher_->DeleteSnapshots(std::make_shared<rpc::DeleteSnapshotsRequest>(),
                               [&](std::vector<bool>& results, ErrorCode code) {
                                 EXPECT_TRUE(results.empty());
                                 EXPECT_EQ(code, kNotRecording);
                                 ++answers;
                               });
  dispatcher_->RemoveSavedSnapshots(std::make_shared<rpc::RemoveSavedSnapshotsRequest>(),
                                    [&](const std::vector<bool>& results, ErrorCode code) {
                                      EXPECT_TRUE(results.empty());
                                      EXPECT_EQ(code, kNotRecording);
                                      ++answers;
                                    });
  dispatcher_->AddSavedRecording("doc", std::make_shared<rpc::AddSavedRecordingRequest>(),
                                 [&](const std::string& id, ErrorCode code) {
                                   EXPECT_EQ(id, "doc");
                                   EXPECT_EQ(code, kNoRequestHandler);
                                   ++answers;
                                 });
  dispatcher_->DeleteContentForInterval("cam", "", 0, 1, qv::StreamQuality::UQ, false, false, "", [&](bool ok) {
    EXPECT_FALSE(ok);
    ++answers;
  });
  dispatcher_->StartMigration([&](bool accepted) {
    EXPECT_FALSE(accepted);
    ++answers;
  });
  EXPECT_EQ(answers, 8) << "every refusal answers at once";
  EXPECT_EQ(test::CountCapturedLines("Not recording! Ignoring DeleteRecordingRequest for camera: "), 1u);

  int failed = 0;
  std::vector<std::shared_ptr<StoreSnapshotTask>> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(std::make_shared<StoreSnapshotTask>("AABBCCDDEEFF", [&](const auto&) { ++failed; }));
  }
  dispatcher_->StoreSnapshots(tasks);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(test::CountCapturedLines("Not recording! Ignoring StoreSnapshotsRequest"), 1u);

  // Nobody would end a recovery: the stream may append again at once.
  auto recovering = std::make_shared<std::atomic<bool>>(true);
  dispatcher_->RecoverFile(qv::FileInfo{}, qv::StreamInfo("cam", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "s",
                                                          "AABBCCDDEEFF"),
                           recovering);
  EXPECT_FALSE(recovering->load());
}

TEST_F(RequestDispatcherTest, FanOutReachesEveryObserverOnACopy) {
  auto a = std::make_shared<RecordingObserver>();
  auto b = std::make_shared<RecordingObserver>();
  dispatcher_->SubscribeNotification(1, a);
  dispatcher_->SubscribeNotification(2, b);
  qv::FileInfoEx row;
  row.path = "/v/file.tzr";
  dispatcher_->RecordingChangedNotification("cam", qv::StreamType::ROTATING, qv::StreamChannel::LQ, 10, 20, row, true);
  dispatcher_->RecordingDeletedNotification("cam", qv::StreamType::ROTATING, qv::StreamChannel::HQ, 30, 40);
  for (auto* o : {a.get(), b.get()}) {
    ASSERT_EQ(o->changed.size(), 1u);
    EXPECT_EQ(o->changed[0].path, "/v/file.tzr");
    EXPECT_EQ(o->changed[0].channel, qv::StreamChannel::LQ);
    EXPECT_TRUE(o->changed[0].is_recycled);
    ASSERT_EQ(o->deleted.size(), 1u);
    EXPECT_EQ(o->deleted[0].start, 30u);
  }
  // Each subscription re-sends the last state to everyone: the default one.
  ASSERT_EQ(a->states.size(), 2u);
  EXPECT_EQ(a->states[0].id, 1u);
  EXPECT_EQ(a->states[0].state, ServiceState::NONE);
  EXPECT_EQ(b->states.size(), 1u);

  test::ClearCapturedLines();
  dispatcher_->UnSubscribeNotification(7);
  EXPECT_EQ(test::CountCapturedLines("UnSubscribeNotification id=7 observers_size=2"), 1u);
  EXPECT_EQ(test::CountCapturedLines("UnSubscribeNotification id=7 OK observers_size=2"), 1u);
  dispatcher_->UnSubscribeNotification(1);
  dispatcher_->RecordingDeletedNotification("cam", qv::StreamType::ROTATING, qv::StreamChannel::HQ, 50, 60);
  EXPECT_EQ(a->deleted.size(), 1u);
  EXPECT_EQ(b->deleted.size(), 2u);
}

TEST_F(RequestDispatcherTest, StatsAreKeyedReplacedAndSentWhenDirty) {
  auto a = std::make_shared<RecordingObserver>();
  // No observer yet: the send still clears the dirty flags.
  dispatcher_->UpdateCameraStats({Stats("abc", qv::StreamChannel::HQ, 1, true)});
  dispatcher_->SendCameraStats(true);
  test::ClearCapturedLines();
  dispatcher_->SendCameraStats(true);
  EXPECT_EQ(test::CountCapturedLines("No camera stats to send"), 1u);

  qv::StreamStats first = Stats("abc", qv::StreamChannel::HQ, 100, false);
  first.volumes["/v1"].size = 100;
  qv::StreamStats replaced = Stats("abc", qv::StreamChannel::HQ, 200, true);
  replaced.volumes["/v2"].size = 200;
  dispatcher_->UpdateCameraStats({first, Stats("abc", qv::StreamChannel::LQ, 5, false)});
  dispatcher_->UpdateCameraStats({replaced});
  dispatcher_->SubscribeNotification(1, a);  // sends everything
  ASSERT_EQ(a->stats.size(), 1u);
  ASSERT_EQ(a->stats[0].size(), 2u);
  EXPECT_EQ(a->stats[0][0].channel, qv::StreamChannel::HQ);  // abc_0_rotating before abc_2_rotating
  EXPECT_EQ(a->stats[0][0].size, 200u);
  ASSERT_EQ(a->stats[0][0].volumes.size(), 1u);
  EXPECT_EQ(a->stats[0][0].volumes.count("/v2"), 1u);
  EXPECT_EQ(a->stats[0][1].channel, qv::StreamChannel::LQ);

  dispatcher_->UpdateCameraStats({Stats("abc", qv::StreamChannel::LQ, 6, true)});
  dispatcher_->SendCameraStats(true);
  ASSERT_EQ(a->stats.size(), 2u);
  ASSERT_EQ(a->stats[1].size(), 1u);
  EXPECT_EQ(a->stats[1][0].size, 6u);
}

TEST_F(RequestDispatcherTest, LostRecordingsAreSentOnceWithTheirTotal) {
  LostRecordingInfo lost;
  lost.camera_id = "cam";
  lost.intervals = {{1000, 4000}, {5000, 5500}};
  dispatcher_->UpdateLostRecordings({lost});
  // No observer: the buffer still empties.
  dispatcher_->SendRecordingsLost();
  EXPECT_EQ(test::CountCapturedLines("Lost recordings: total duration=0h00m03s"), 1u);
  test::ClearCapturedLines();
  dispatcher_->SendRecordingsLost();
  EXPECT_EQ(test::CountCapturedLines("No lost recordings to send"), 1u);

  auto a = std::make_shared<RecordingObserver>();
  dispatcher_->SubscribeNotification(1, a);
  LostRecordingInfo empty;
  empty.intervals = {{7000, 7000}};
  dispatcher_->UpdateLostRecordings({empty});
  test::ClearCapturedLines();
  dispatcher_->SendRecordingsLost();
  EXPECT_EQ(test::CountCapturedLines("Lost recordings: total duration="), 0u);
  ASSERT_EQ(a->lost.size(), 1u);
  EXPECT_EQ(a->lost[0].size(), 1u);
}

// Records each state delivery and checks it arrives whole: the id and the
// since-time of one record always agree.
class StateChecker : public RecordingObserver {
 public:
  void OnServiceStateChange(const RecordingServiceStateToSend& state) override {
    if (state.id >= 100 && state.in_state_since != state.id * 10) torn = true;
    RecordingObserver::OnServiceStateChange(state);
  }
  std::atomic<bool> torn{false};
};

TEST_F(RequestDispatcherTest, ConcurrentStatesReachEveryObserverWholeAndInOrder) {
  auto a = std::make_shared<StateChecker>();
  auto b = std::make_shared<StateChecker>();
  dispatcher_->SubscribeNotification(1, a);
  dispatcher_->SubscribeNotification(2, b);
  std::atomic<uint64_t> next_id{100};
  auto sender = [&] {
    for (int i = 0; i < 200; ++i) {
      RecordingServiceStateToSend state;
      state.id = next_id++;
      state.in_state_since = state.id * 10;
      state.state = ServiceState::OPERATIONAL;
      dispatcher_->SendStateChange(state);
    }
  };
  std::thread t1(sender);
  std::thread t2(sender);
  t1.join();
  t2.join();
  // Deliveries are serialised: both observers saw the same records in the
  // same order, each one whole, and the last one delivered is the one kept.
  std::vector<uint64_t> seen[2];
  int k = 0;
  for (auto* o : {static_cast<StateChecker*>(a.get()), static_cast<StateChecker*>(b.get())}) {
    EXPECT_FALSE(o->torn.load());
    for (const auto& s : o->states) {
      if (s.id >= 100) seen[k].push_back(s.id);
    }
    EXPECT_EQ(seen[k].size(), 400u);
    ++k;
  }
  EXPECT_EQ(seen[0], seen[1]);
  auto c = std::make_shared<StateChecker>();
  dispatcher_->SubscribeNotification(3, c);
  ASSERT_FALSE(c->states.empty());
  EXPECT_EQ(c->states.back().id, seen[0].back());
}

}  // namespace
}  // namespace qv::vdk
