#include "vdk/transcodingthread.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvia/vexaron/streaming/v1/api.pb.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "vdk/segment.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using LiveTimelapseRequest = orvia::vexaron::streaming::v1::LiveTimelapseRequest;

class NullHost : public TranscodingHost {
 public:
  void ProcessSegment(std::shared_ptr<Segment>) override { ++segments; }
  std::shared_ptr<qv::FileManager> GetFileManager() override { return nullptr; }
  int segments = 0;
};

class RecordingSubscriber : public TranscodingThread::Subscriber {
 public:
  explicit RecordingSubscriber(std::shared_ptr<const LiveTimelapseRequest> request) : request_(std::move(request)) {}
  std::shared_ptr<const LiveTimelapseRequest> GetRequest() const override { return request_; }
  void CloseWithError(int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
    cv_.notify_all();
  }
  void OnChunksAvailable(std::shared_ptr<gops_transcoded>) override { ++chunks_; }
  void OnTranscoderClose() override { ++closes_; }
  bool WaitForClose(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !codes_.empty(); });
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  std::atomic<int> chunks_{0};
  std::atomic<int> closes_{0};

 private:
  std::shared_ptr<const LiveTimelapseRequest> request_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> codes_;
};

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

class TranscodingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }

  std::shared_ptr<Segment> MakeSegment(qv::StreamType type, int n) {
    const std::string path = dir_.WriteFile("chunk_" + std::to_string(n) + ".tzr", {1, 2, 3});
    qv::StreamInfo info("cam", qv::StreamChannel::HQ, type, "s", "00:11:22:33:44:55");
    return std::make_shared<Segment>(info, path, n, 1000, 2000, 0, 0, 1, nullptr, 1);
  }

  kwel::testsupport::TempDir dir_;
};

TEST_F(TranscodingThreadTest, ThreadIsNamedAndSaysOnceThatItDoesNotTranscode) {
  auto host = std::make_shared<NullHost>();
  auto thread = std::make_shared<TranscodingThread>(host, dir_.Path());
  std::vector<std::weak_ptr<Segment>> weak;
  for (int i = 0; i < 10; ++i) {
    auto segment = MakeSegment(qv::StreamType::ROTATING, i);
    weak.push_back(segment);
    thread->TranscodeSegment(segment);
  }
  // A close request runs after the segments: once it ran, they have too.
  auto subscriber = std::make_shared<RecordingSubscriber>(std::make_shared<LiveTimelapseRequest>());
  thread->LiveTimelapseSubscribe(1, subscriber);
  ASSERT_TRUE(subscriber->WaitForClose(10s));
  // The thread named itself before it ran any work.
  const std::string name = "w_" + std::to_string(thread->GetId());
  bool seen = false;
  for (const auto& n : ThreadNames()) seen = seen || n == name;
  EXPECT_TRUE(seen) << name;
  EXPECT_EQ(test::CountCapturedLines("transcoding not built yet"), 1u);
  for (const auto& w : weak) EXPECT_TRUE(w.expired());  // every segment released, none kept
  EXPECT_EQ(thread->GetQueueSize(), 0u);
  EXPECT_EQ(host->segments, 0);
  thread->Stop();
  thread->Join();
}

TEST_F(TranscodingThreadTest, SubscriptionFindsNoTranscoderAndIsClosedWith12) {
  auto thread = std::make_shared<TranscodingThread>(std::make_shared<NullHost>(), dir_.Path());
  auto request = std::make_shared<LiveTimelapseRequest>();
  request->set_camera_id("cam\n1");
  request->set_channel(orvia::vexaron::types::v1::STREAM_CHANNEL_HQ);
  auto subscriber = std::make_shared<RecordingSubscriber>(request);
  thread->LiveTimelapseSubscribe(7, subscriber);
  ASSERT_TRUE(subscriber->WaitForClose(10s));
  EXPECT_EQ(subscriber->Codes(), std::vector<int>{12});
  EXPECT_EQ(test::CountCapturedLines("TranscoderParams not found for camera_id=cam\\x0a1 dest_channel=0"), 1u);

  // Without a request nothing is posted; unsubscribing an unknown id is only logged.
  thread->LiveTimelapseSubscribe(8, std::make_shared<RecordingSubscriber>(nullptr));
  EXPECT_EQ(test::CountCapturedLines("Stream or request is null"), 1u);
  thread->LiveTimelapseUnSubscribe(7, "cam", qv::StreamChannel::HQ);
  thread->CloseTranscoders("cam");
  ASSERT_TRUE(test::WaitForCapturedLine("TranscoderParams not found for camera_id=cam dest_channel=0", 10s));
  EXPECT_EQ(subscriber->closes_.load(), 0);
  EXPECT_EQ(subscriber->chunks_.load(), 0);
  thread->Stop();
  thread->Join();
}

TEST_F(TranscodingThreadTest, QueueHoldsAtMost32AndOnlyRotatingSegments) {
  // Without a tmpfs path the thread ends at once and never works its queue.
  auto thread = std::make_shared<TranscodingThread>(std::make_shared<NullHost>(), "");
  std::vector<std::shared_ptr<Segment>> kept;
  for (int i = 0; i < 34; ++i) {
    auto segment = MakeSegment(qv::StreamType::ROTATING, i);
    kept.push_back(segment);
    thread->TranscodeSegment(segment);
  }
  EXPECT_EQ(thread->GetQueueSize(), 32u);
  EXPECT_EQ(test::CountCapturedLines("rejecting segment due to queue saturation queue_size_=32 limit=32"), 2u);
  auto timelapse = MakeSegment(qv::StreamType::TIMELAPSE, 99);
  thread->Stop();
  thread->TranscodeSegment(timelapse);
  EXPECT_EQ(test::CountCapturedLines("TranscodeSegment w_id=" + std::to_string(thread->GetId()) + " exiting"), 1u);
  thread->Join();
  EXPECT_EQ(thread->GetQueueSize(), 0u);
}

}  // namespace
}  // namespace qv::vdk
