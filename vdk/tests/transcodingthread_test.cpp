// The transcoding thread with a test request handler, test subscribers and
// the project's transcoding test peer: the queue bound, which segments are
// transcoded, the spacing of attempts while the service is down, timelapse
// GOP files handed back as TIMELAPSE segments, live subscribers, closing,
// codec changes and file errors.
#include "vdk/transcodingthread.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kwel_mediaformats/readerkwel.h"
#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "peer/transcodepeer.h"
#include "qvcommon/console.h"
#include "qvcommon/ipc_filelock.h"
#include "support/logcapture.h"
#include "support/recordingplan.h"
#include "support/tempdir.h"
#include "support/timelapsetesting.h"
#include "vdk/recordingservice.h"
#include "vdk/segment.h"
#include "vdk/transcoder/gop_chunk.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using LiveTimelapseRequest = orvia::vexaron::streaming::v1::LiveTimelapseRequest;
using kwel::avcodec::testpeer::TranscodePeer;
namespace fs = std::filesystem;
namespace mt = kwel::mediaformats::testing;

constexpr int64_t kStart = 1765850000000;
constexpr const char* kMac = "AABBCCDDEEFF";

// The recorder's configuration of this test process: HQ H.264 feeds the
// timelapse channels 2 and 3 (160 wide, a key frame every second frame)
// and the transcoding service is a test peer on a fixed socket.
struct service_t {
  std::string dir;
  std::string socket;
};

char g_service_dir[] = "/tmp/vdktranscodingXXXXXX";

void RemoveServiceDir() {
  std::error_code error;
  fs::remove_all(g_service_dir, error);
}

const service_t& Service() {
  static const service_t service = [] {
    if (::mkdtemp(g_service_dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::atexit(&RemoveServiceDir);
    service_t s{g_service_dir, std::string(g_service_dir) + "/peer.sock"};
    const std::string rendition = R"("codec": "h264", "bitrate": 200000, "gopSize": 2, "rcLookAhead": 0,
        "profile": "main", "preset": "ultrafast", "level": "3.1", "tuning": "zerolatency", "idrFrequency": 2,
        "width": 160, "algorithm": "bicubic")";
    std::ofstream(s.dir + "/vdk.json") << R"({"trace": {"transcoder": 1}, "transcoder_uri": "unix://)" << s.socket
                                       << R"(", "transcoder": {"h264": {"0": [{"channel": 2, )" << rendition
                                       << R"(}, {"channel": 3, )" << rendition << "}]}}}";
    ::setenv("KWEL_VDK_LOG_PATH", (s.dir + "/vdk").c_str(), 1);
    ::unsetenv("KWEL_VDK_TRANSCODER_URI");
    ::unsetenv("QV_EXTERNAL_DIR");
    ::unsetenv("QV_INTERNAL_DIR");
    Console::SetCommandRunner([](const std::string&) { return std::string("6.2.85\n"); });
    if (RecordingService::GetInstance()->Init(s.dir + "/vdk.json") != 0) throw std::runtime_error("Init failed");
    return s;
  }();
  return service;
}

// What the request handler would be handed.
class TestHost : public TranscodingHost {
 public:
  void ProcessSegment(std::shared_ptr<Segment> segment) override {
    std::lock_guard<std::mutex> lock(mutex_);
    segments_.push_back(std::move(segment));
    cv_.notify_all();
  }
  std::shared_ptr<qv::FileManager> GetFileManager() override { return nullptr; }

  bool WaitForSegments(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return segments_.size() >= count; });
  }
  std::vector<std::shared_ptr<Segment>> Segments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Segment>> segments_;
};

class TestSubscriber : public TranscodingThread::Subscriber {
 public:
  TestSubscriber(const std::string& camera_id, qv::StreamChannel channel) {
    auto request = std::make_shared<LiveTimelapseRequest>();
    request->set_camera_id(camera_id);
    request->set_channel(static_cast<orvia::vexaron::types::v1::StreamChannel>(qv::ToProtoStreamChannel(channel)));
    request_ = request;
  }
  std::shared_ptr<const LiveTimelapseRequest> GetRequest() const override { return request_; }
  void CloseWithError(int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors.push_back(code);
    cv_.notify_all();
  }
  void OnChunksAvailable(std::shared_ptr<gops_transcoded> gops) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batches.push_back(std::move(gops));
    cv_.notify_all();
  }
  void OnTranscoderClose() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes;
    cv_.notify_all();
  }
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, done);
  }

  std::vector<int> errors;
  std::vector<std::shared_ptr<gops_transcoded>> batches;
  int closes = 0;

 private:
  std::shared_ptr<const LiveTimelapseRequest> request_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

constexpr qv::StreamChannel kLq = qv::StreamChannel::LQ;            // channel 2
constexpr qv::StreamChannel kPackage = qv::StreamChannel::PACKAGE;  // channel 3

class TranscodingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();  // before the service's log set-up, which keeps it
    Service();
    test::ClearCapturedLines();
    host_ = std::make_shared<TestHost>();
  }
  void TearDown() override {
    if (thread_) {
      thread_->Stop();
      thread_->Join();
    }
    peer_.Stop();
  }

  void StartPeer(bool ffmpeg) {
    if (ffmpeg) peer_.EnableFfmpeg();
    ASSERT_TRUE(peer_.Start(Service().socket));
  }
  void StartThread() { thread_ = std::make_shared<TranscodingThread>(host_, tmpfs_.Path()); }

  // Work queued before this has run once it returns.
  void Sync() {
    auto probe = std::make_shared<TestSubscriber>("sync-probe", kLq);
    thread_->LiveTimelapseSubscribe(999, probe);
    ASSERT_TRUE(probe->Wait([&] { return !probe->errors.empty(); }));
  }

  static const timelapsetest::Frames& Clip() {
    static const timelapsetest::Frames frames = [] {
      kwel::testsupport::TempDir dir;
      return timelapsetest::EncodeClip(dir.Path(), "h264", 300, 25);  // 12 s, a key frame each second
    }();
    return frames;
  }

  // Segments of 2-second chunks of the clip, from kStart on.
  std::vector<std::shared_ptr<Segment>> Segments(const std::string& mac = kMac,
                                                  qv::StreamChannel channel = qv::StreamChannel::HQ,
                                                  qv::StreamType type = qv::StreamType::ROTATING,
                                                  kwel::media::codec_type_t codec = kwel::media::CODEC_VIDEO_H264) {
    const auto paths = timelapsetest::WriteChunks(Clip(), kwel::media::CODEC_VIDEO_H264, 25, kStart, 50,
                                                  chunks_.Path(), "c" + std::to_string(chunk_sets_++));
    std::vector<std::shared_ptr<Segment>> segments;
    for (size_t i = 0; i < paths.size(); ++i) {
      qv::StreamInfo info("cam-1", channel, type, "s", mac);
      info.codec = codec;
      const int64_t start = kStart + 2000 * static_cast<int64_t>(i);
      segments.push_back(std::make_shared<Segment>(info, paths[i], i, start, start + 1960, 0, 0, 1, nullptr, 1));
    }
    return segments;
  }

  std::vector<std::string> TimelapseFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmpfs_.Path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  kwel::testsupport::TempDir tmpfs_;
  kwel::testsupport::TempDir chunks_;
  int chunk_sets_ = 0;
  std::shared_ptr<TestHost> host_;
  TranscodePeer peer_;
  std::shared_ptr<TranscodingThread> thread_;
};

TEST_F(TranscodingThreadTest, WithoutATmpfsPathTheThreadEndsAndTheQueueFillsTo32) {
  // Without a tmpfs path the thread ends at once and never works its queue.
  thread_ = std::make_shared<TranscodingThread>(host_, "");
  const auto segments = Segments();
  for (int i = 0; i < 34; ++i) thread_->TranscodeSegment(segments[i % segments.size()]);
  EXPECT_EQ(thread_->GetQueueSize(), 32u);
  EXPECT_EQ(test::CountCapturedLines("rejecting segment due to queue saturation queue_size_=32 limit=32"), 2u);
  thread_->Stop();
  thread_->TranscodeSegment(segments[0]);
  EXPECT_EQ(test::CountCapturedLines("TranscodeSegment w_id=" + std::to_string(thread_->GetId()) + " exiting"), 1u);
  thread_->Join();
  EXPECT_EQ(thread_->GetQueueSize(), 0u);
  EXPECT_EQ(test::CountCapturedLines("Failed to get tmpfs path"), 1u);
}

TEST_F(TranscodingThreadTest, QueueHolds32WhileTheFirstSegmentWaitsOnItsChunk) {
  StartPeer(false);
  StartThread();
  auto segments = Segments();
  // The first chunk is held exclusively: its transcoding waits.
  auto writer = std::make_unique<qv::IPCFileLock>(segments[0]->path_, false);
  ASSERT_TRUE(writer->Lock());
  thread_->TranscodeSegment(segments[0]);
  ASSERT_TRUE(test::WaitForCapturedLine("<-# BaseTranscoder::Init OK", 30s));
  EXPECT_EQ(thread_->GetQueueSize(), 0u);
  for (int i = 0; i < 32; ++i) thread_->TranscodeSegment(segments[1 + i % 5]);
  EXPECT_EQ(thread_->GetQueueSize(), 32u);
  thread_->TranscodeSegment(segments[1]);
  EXPECT_EQ(test::CountCapturedLines(" rejecting segment due to queue saturation queue_size_=32 limit=32 segment=" +
                                     segments[1]->path_),
            1u);
  // Close requests count too.
  thread_->CloseTranscoders("cam-9");
  EXPECT_EQ(thread_->GetQueueSize(), 33u);
  writer.reset();
  Sync();
  EXPECT_EQ(thread_->GetQueueSize(), 0u);
  EXPECT_EQ(test::CountCapturedLines("transcoding not built yet"), 0u);
}

TEST_F(TranscodingThreadTest, OnlyRotatingStreamsWithConfiguredOutputsAndACameraMacAreTranscoded) {
  StartPeer(false);
  StartThread();
  // Other stream types never reach the queue.
  for (auto type : {qv::StreamType::TIMELAPSE, qv::StreamType::THUMBNAILS, qv::StreamType::SAVED_THUMBNAILS}) {
    thread_->TranscodeSegment(Segments(kMac, qv::StreamChannel::HQ, type)[0]);
    EXPECT_EQ(thread_->GetQueueSize(), 0u);
  }
  EXPECT_EQ(test::CountCapturedLines("No transcoding done for stream mac=AABBCCDDEEFF source_channel=0 type="), 3u);
  // No outputs for the LQ channel: said once, then disabled.
  for (const auto& segment : Segments(kMac, qv::StreamChannel::LQ)) thread_->TranscodeSegment(segment);
  // A MAC that is no camera MAC never names a file.
  for (const auto& segment : Segments("../x\n")) thread_->TranscodeSegment(segment);
  Sync();
  EXPECT_EQ(test::CountCapturedLines("No transcoding configured for stream mac=AABBCCDDEEFF source_channel=2 codec=h264"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("Transcoding disabled for stream mac=AABBCCDDEEFF source_channel=2"), 6u);
  EXPECT_EQ(test::CountCapturedLines(" FAILED! Invalid MAC for timelapse file: ../x\\x0a"), 1u);
  EXPECT_EQ(test::CountCapturedLines("Transcoding disabled for stream mac=../x\\x0a source_channel=0"), 6u);
  EXPECT_EQ(peer_.ConnectionsAccepted(), 0);
  EXPECT_TRUE(TimelapseFiles().empty());
  // Closing the camera removes the entries: the next segment is looked at anew.
  thread_->CloseTranscoders("cam-1");
  thread_->TranscodeSegment(Segments(kMac, qv::StreamChannel::LQ)[0]);
  Sync();
  EXPECT_EQ(test::CountCapturedLines("No transcoding configured for stream mac=AABBCCDDEEFF source_channel=2"), 2u);
}

TEST_F(TranscodingThreadTest, AttemptsAreSpacedBy5000MsWhileTheServiceIsDown) {
  StartThread();  // no peer listens
  auto segments = Segments();
  thread_->TranscodeSegment(segments[0]);
  thread_->TranscodeSegment(segments[1]);
  thread_->TranscodeSegment(segments[2]);
  Sync();
  // The attempt lies before this point, however late the thread ran it.
  const auto attempt = std::chrono::steady_clock::now();
  EXPECT_EQ(test::CountCapturedLines("FAILED! Could not init Transcoder for name=AABBCCDDEEFF source_channel=0 type=1 "
                                     "codec=h264"),
            1u);
  EXPECT_EQ(test::CountCapturedLines("Failed to init transcoder for stream mac=AABBCCDDEEFF source_channel=0"), 1u);
  EXPECT_EQ(test::CountCapturedLines("Transcoder last connection attempt less than 5000 ms ago. Skipping"), 2u);
  // The spacing is measured on the system's wall clock, which a test cannot
  // stop: wait it out.
  std::this_thread::sleep_until(attempt + 5100ms);
  thread_->TranscodeSegment(segments[3]);
  Sync();
  EXPECT_EQ(test::CountCapturedLines("FAILED! Could not init Transcoder for name=AABBCCDDEEFF"), 2u);
  EXPECT_EQ(host_->Segments().size(), 0u);
}

TEST_F(TranscodingThreadTest, GopsBecomeTimelapseSegmentsAndSubscribersShareTheirBatches) {
  StartPeer(true);
  StartThread();
  auto segments = Segments();
  ASSERT_EQ(segments.size(), 6u);
  // Before any transcoder exists a subscription fails.
  auto early = std::make_shared<TestSubscriber>("cam-1", kLq);
  thread_->LiveTimelapseSubscribe(1, early);
  ASSERT_TRUE(early->Wait([&] { return !early->errors.empty(); }));
  EXPECT_EQ(early->errors, std::vector<int>{12});

  // The first segments open the GOP of 0 s with the frames of 0 and 5 s;
  // the frame of 5 s waits for its successor, which gives its duration.
  // Subscribers joining now get the GOP so far: the frame of 0 s.
  for (size_t i = 0; i < 3; ++i) thread_->TranscodeSegment(segments[i]);
  auto a = std::make_shared<TestSubscriber>("cam-1", kLq);
  auto b = std::make_shared<TestSubscriber>("cam-1", kLq);
  auto c = std::make_shared<TestSubscriber>("cam-1", kPackage);
  auto aq = std::make_shared<TestSubscriber>("cam-1", qv::StreamChannel::AQ);  // no output on AQ
  thread_->LiveTimelapseSubscribe(10, a);
  thread_->LiveTimelapseSubscribe(11, b);
  thread_->LiveTimelapseSubscribe(12, c);
  thread_->LiveTimelapseSubscribe(13, aq);
  ASSERT_TRUE(aq->Wait([&] { return !aq->errors.empty(); }));
  EXPECT_EQ(aq->errors, std::vector<int>{12});
  EXPECT_EQ(test::CountCapturedLines("Stream channel id not found for camera_id=cam-1 dest_channel=1"), 1u);
  for (const auto& s : {a, b, c}) {
    ASSERT_EQ(s->batches.size(), 1u);
    const auto& partial = *s->batches[0];
    ASSERT_EQ(partial.gops.size(), 1u);
    EXPECT_EQ(partial.gops[0]->frames_count_, 1u);
    EXPECT_EQ(partial.gops[0]->start_ts_, kStart);
    EXPECT_FALSE(partial.gops[0]->complete_gop_);
    EXPECT_GT(partial.fmp4_init.GetAvailableBytesCount(), 0u);
    EXPECT_EQ(partial.gops[0]->fmp4Codec.rfind("avc1.", 0), 0u);
  }
  // An unknown subscription id unsubscribes nothing.
  thread_->LiveTimelapseUnSubscribe(77, "cam-1", qv::StreamChannel::LQ);

  for (size_t i = 3; i < segments.size(); ++i) thread_->TranscodeSegment(segments[i]);
  // Frames at 0, 5 and 10 s; two frames a GOP: [0 - 5 s] is complete on
  // each channel, the GOP of 10 s waits for the next key frame.
  ASSERT_TRUE(host_->WaitForSegments(2));
  Sync();
  ASSERT_EQ(host_->Segments().size(), 2u);
  // The frame of 10 s hands out the one of 5 s: a and b get the same
  // object, c its own channel's.
  ASSERT_EQ(a->batches.size(), 2u);
  ASSERT_EQ(b->batches.size(), 2u);
  ASSERT_EQ(c->batches.size(), 2u);
  EXPECT_EQ(a->batches[1], b->batches[1]);
  EXPECT_NE(a->batches[1], c->batches[1]);
  ASSERT_EQ(a->batches[1]->gops.size(), 1u);
  EXPECT_EQ(a->batches[1]->gops[0]->frames_count_, 1u);
  EXPECT_EQ(a->batches[1]->gops[0]->start_ts_, kStart + 5000);

  // Closing the camera tells every subscriber and stores the open GOP.
  thread_->CloseTranscoders("cam-1");
  ASSERT_TRUE(host_->WaitForSegments(4));
  Sync();
  for (const auto& s : {a, b, c}) EXPECT_EQ(s->closes, 1);
  const auto stored = host_->Segments();
  ASSERT_EQ(stored.size(), 4u);
  const std::string t0 = std::to_string(kStart), t5 = std::to_string(kStart + 5000),
                    t10 = std::to_string(kStart + 10000);
  std::vector<std::string> names;
  for (const auto& segment : stored) {
    EXPECT_EQ(segment->stream_info_.type, qv::StreamType::TIMELAPSE);
    EXPECT_EQ(segment->stream_info_.camera_id, "cam-1");
    EXPECT_EQ(segment->stream_info_.mac, kMac);
    EXPECT_EQ(segment->seq_num_, 0u);
    EXPECT_EQ(segment->stream_info_.stream_name,
              std::string(kMac) + "_" + std::to_string(static_cast<int>(segment->stream_info_.channel)));
    EXPECT_EQ(fs::path(segment->path_).parent_path(), fs::path(tmpfs_.Path()));
    names.push_back(fs::path(segment->path_).filename());
    // The file is a chunk: one partition with the GOP's frames at its times.
    int32_t result = 0;
    auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, segment->path_.c_str(), 1, 0, -1, result);
    ASSERT_TRUE(reader) << segment->path_;
    std::vector<int64_t> times;
    while (auto* frame = reader->ReadFrame(result)) {
      ASSERT_NE(frame->clockSync, nullptr);
      times.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
    }
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), segment->start_ts_wc_);
    EXPECT_EQ(times.back(), segment->end_ts_wc_);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "timelapse_AABBCCDDEEFF_2_" + t0 + "_" + t5 + ".tzr",
                       "timelapse_AABBCCDDEEFF_2_" + t10 + "_" + t10 + ".tzr",
                       "timelapse_AABBCCDDEEFF_3_" + t0 + "_" + t5 + ".tzr",
                       "timelapse_AABBCCDDEEFF_3_" + t10 + "_" + t10 + ".tzr",
                   }));
  EXPECT_EQ(test::CountCapturedLines("] is incomplete and no flash. Skipping"), 2u);
  EXPECT_TRUE(peer_.Violations().empty());
  // A later segment of the camera makes a new entry and transcoder.
  thread_->TranscodeSegment(Segments()[0]);
  Sync();
  EXPECT_EQ(test::CountCapturedLines("<-# BaseTranscoder::Init OK"), 2u);
}

TEST_F(TranscodingThreadTest, ACodecChangeTellsTheOldSubscribers) {
  StartPeer(false);
  StartThread();
  thread_->TranscodeSegment(Segments()[0]);
  auto a = std::make_shared<TestSubscriber>("cam-1", kLq);
  thread_->LiveTimelapseSubscribe(5, a);
  Sync();
  EXPECT_TRUE(a->errors.empty());
  // The camera now sends H.265, for which nothing is configured.
  thread_->TranscodeSegment(
      Segments(kMac, qv::StreamChannel::HQ, qv::StreamType::ROTATING, kwel::media::CODEC_VIDEO_H265)[0]);
  ASSERT_TRUE(a->Wait([&] { return a->closes == 1; }));
  EXPECT_EQ(test::CountCapturedLines("Camera video codec changed for stream mac=AABBCCDDEEFF source_channel=0 from "
                                     "h264 to h265"),
            1u);
  // The old subscription is gone with its entry.
  auto again = std::make_shared<TestSubscriber>("cam-1", kLq);
  thread_->LiveTimelapseSubscribe(6, again);
  ASSERT_TRUE(again->Wait([&] { return !again->errors.empty(); }));
  EXPECT_EQ(again->errors, std::vector<int>{12});
}

TEST_F(TranscodingThreadTest, AFailedSegmentStoresWhatWasFedAndStartsTheStreamAfresh) {
  StartPeer(true);
  StartThread();
  auto segments = Segments();
  // Frames at 0 and 5 s: one GOP in progress on each channel.
  for (size_t i = 0; i < 3; ++i) thread_->TranscodeSegment(segments[i]);
  auto a = std::make_shared<TestSubscriber>("cam-1", kLq);
  thread_->LiveTimelapseSubscribe(3, a);
  Sync();
  ASSERT_EQ(a->batches.size(), 1u);
  ASSERT_TRUE(host_->Segments().empty());

  // A chunk of the stream that turns out to hold H.265: the segment fails
  // (and fails again with a fresh transcoder).
  kwel::testsupport::TempDir dir;
  mt::recording_plan_t plan;
  plan.video_codec = kwel::media::CODEC_VIDEO_H265;
  plan.video = timelapsetest::EncodeClip(dir.Path(), "h265", 2, 1);
  plan.start_wall_ms = kStart + 6000;
  qv::StreamInfo info("cam-1", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "s", kMac);
  info.codec = kwel::media::CODEC_VIDEO_H264;
  const auto path = mt::WriteRecording(plan, chunks_.Path(), "h265").at(0);
  thread_->TranscodeSegment(std::make_shared<Segment>(info, path, 9, kStart + 6000, kStart + 7960, 0, 0, 1, nullptr, 1));
  Sync();
  EXPECT_EQ(test::CountCapturedLines("Failed to transcode segment: " + path + " error: 4 Resetting transcoder"), 1u);
  EXPECT_EQ(test::CountCapturedLines("Retry failed for segment: " + path + " error: 4"), 1u);
  // The transcoder was closed while registered: its GOP in progress is stored.
  const auto stored = host_->Segments();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& segment : stored) {
    EXPECT_EQ(segment->start_ts_wc_, kStart);
    EXPECT_EQ(segment->end_ts_wc_, kStart + 5000);
  }
  // The subscriber of the replaced entry is told, not left waiting.
  EXPECT_EQ(a->closes, 1);
  // The stream starts afresh with its next segment, without waiting.
  thread_->TranscodeSegment(segments[4]);
  Sync();
  EXPECT_EQ(test::CountCapturedLines("<-# BaseTranscoder::Init OK"), 3u);
  EXPECT_EQ(test::CountCapturedLines("Transcoder last connection attempt less than"), 0u);
}

// The chunk area is shared with other local users, and GOP names can be
// foreseen: a link planted at one is neither followed nor replaced.
TEST_F(TranscodingThreadTest, ALinkPlantedAtAGopNameIsLeftAlone) {
  StartPeer(true);
  StartThread();
  kwel::testsupport::TempDir elsewhere;
  const std::string target = elsewhere.File("target");
  std::ofstream(target) << "precious";
  const std::string planted = tmpfs_.Path() + "/timelapse_AABBCCDDEEFF_2_" + std::to_string(kStart) + "_" +
                              std::to_string(kStart + 5000) + ".tzr";
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);

  for (const auto& segment : Segments()) thread_->TranscodeSegment(segment);
  thread_->CloseTranscoders("cam-1");
  // Channel 3 stores both its GOPs, channel 2 only the one at 10 s.
  ASSERT_TRUE(host_->WaitForSegments(3));
  Sync();
  const auto stored = host_->Segments();
  EXPECT_EQ(stored.size(), 3u);
  for (const auto& segment : stored) EXPECT_NE(segment->path_, planted);
  EXPECT_EQ(test::CountCapturedLines("] Error opening file for writing " + planted), 1u);
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(fs::read_symlink(planted), target);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_F(TranscodingThreadTest, AFailedWriteLeavesNoFile) {
  StartPeer(true);
  StartThread();
  auto segments = Segments();
  for (size_t i = 0; i < 2; ++i) thread_->TranscodeSegment(segments[i]);
  Sync();
  // Files of this process may not grow past 100 bytes while the GOPs are
  // stored; the write fails with EFBIG instead of a signal.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (size_t i = 2; i < segments.size(); ++i) thread_->TranscodeSegment(segments[i]);
  const bool failed = test::WaitForCapturedLine("] Error writing to file ", 60s);
  Sync();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(TimelapseFiles().empty());
  EXPECT_TRUE(host_->Segments().empty());
}

}  // namespace
}  // namespace qv::vdk
