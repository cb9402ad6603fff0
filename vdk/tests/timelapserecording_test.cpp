// Timelapse recording on real parts: H.264 chunks of one camera through its
// camera manager on a scratch database and the ext4 test volume, the HQ
// segments handed to a real transcoding thread with the FFmpeg test peer,
// and the GOP files it makes recorded back through the camera manager as
// TIMELAPSE files of channel 2, which the export tool turns into MP4 that
// ffmpeg decodes without a complaint.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "peer/transcodepeer.h"
#include "support/pipelinefixture.h"
#include "support/tempdir.h"
#include "support/timelapsetesting.h"
#include "vdk/transcodingthread.h"

namespace qv::vdk::pipelinetest {
namespace {

using namespace std::chrono_literals;

// The request handler's side of the transcoding thread: the timelapse
// segments wait here until the test thread, standing in for the handler's
// thread, records them.
class TimelapseHost : public TranscodingHost {
 public:
  explicit TimelapseHost(std::shared_ptr<qv::FileManager> file_manager) : file_manager_(std::move(file_manager)) {}
  void ProcessSegment(std::shared_ptr<Segment> segment) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(segment));
  }
  std::shared_ptr<qv::FileManager> GetFileManager() override { return file_manager_; }
  std::deque<std::shared_ptr<Segment>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<std::shared_ptr<Segment>> taken;
    taken.swap(queue_);
    return taken;
  }

 private:
  std::shared_ptr<qv::FileManager> file_manager_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Segment>> queue_;
};

// Ends a wait once the thread has run everything queued before it.
class SyncProbe : public TranscodingThread::Subscriber {
 public:
  SyncProbe() {
    auto request = std::make_shared<orvia::vexaron::streaming::v1::LiveTimelapseRequest>();
    request->set_camera_id("sync-probe");
    request_ = request;
  }
  std::shared_ptr<const orvia::vexaron::streaming::v1::LiveTimelapseRequest> GetRequest() const override {
    return request_;
  }
  void CloseWithError(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  void OnChunksAvailable(std::shared_ptr<gops_transcoded>) override {}
  void OnTranscoderClose() override {}
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 120s, [&] { return closed_; });
  }

 private:
  std::shared_ptr<const orvia::vexaron::streaming::v1::LiveTimelapseRequest> request_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class TimelapseRecordingTest : public PipelineTest {};

TEST_F(TimelapseRecordingTest, AMinuteOfChunksGivesChannelTwoTimelapseFilesThatExportAndDecode) {
  kwel::avcodec::testpeer::TranscodePeer peer;
  peer.EnableFfmpeg();
  ASSERT_TRUE(peer.Start(TranscoderSocketPath()));
  camera_->video_codec = kH264;
  kwel::testsupport::TempDir scratch;
  const auto frames = timelapsetest::EncodeClip(scratch.Path(), "h264", 1500, 25);  // 60 s
  ASSERT_EQ(frames.size(), 1500u);
  const int64_t start = kNow - 70000;
  const auto paths = timelapsetest::WriteChunks(frames, kH264, 25, start, 50, chunks_->Path(), "rec");
  ASSERT_EQ(paths.size(), 30u);

  auto timelapse_host = std::make_shared<TimelapseHost>(file_manager_);
  auto thread = std::make_shared<TranscodingThread>(timelapse_host, chunks_->Path());
  const auto sync = [&] {
    auto probe = std::make_shared<SyncProbe>();
    thread->LiveTimelapseSubscribe(1, probe);
    ASSERT_TRUE(probe->Wait());
  };
  size_t handed = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    Chunk chunk;
    chunk.path = paths[i];
    chunk.start = start + 2000 * static_cast<int64_t>(i);
    chunk.end = chunk.start + 1960;
    Feed(MakeSegment(chunk));
    // What the stream manager passed on goes to the transcoding thread.
    for (; handed < host_->transcoded.size(); ++handed) thread->TranscodeSegment(host_->transcoded[handed]);
    for (auto& segment : timelapse_host->Take()) Feed(segment);
  }
  ASSERT_EQ(handed, paths.size());
  host_->transcoded.clear();
  sync();
  // Switching the camera's transcoding off closes its transcoder: the GOP in
  // progress is stored too.
  thread->CloseTranscoders(camera_->id);
  sync();
  for (auto& segment : timelapse_host->Take()) Feed(segment);
  thread->Stop();
  thread->Join();

  const std::string rows = qv::test::AdminValue(
      "SELECT string_agg(\"folder\" || '/' || \"file\", ' ' ORDER BY \"start\") FROM \"recordingFiles\" "
      "WHERE \"type\" = 'timelapse' AND \"channel\" = 2 AND \"cameraId\" = 'cam-1' AND NOT \"free\"",
      scratch_->Name());
  ASSERT_FALSE(rows.empty());
  std::istringstream files(rows);
  std::string file;
  size_t frames_seen = 0;
  int exported = 0;
  while (files >> file) {
    // The recorded frames lie at least 4.9 s apart on the wall clock (5 s
    // here: the key frames lie a second apart); the MP4 holds every one.
    const auto times = timelapsetest::ExportAndDecode(file, scratch.Path() + "/out" + std::to_string(exported++));
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 4900) << file;
    frames_seen += times.size();
  }
  EXPECT_GE(frames_seen, 12u);
  EXPECT_TRUE(peer.Violations().empty());
}

}  // namespace
}  // namespace qv::vdk::pipelinetest
