/*
 * Checks the completion rule shared by the generate, resize and store snapshot tasks: the first
 * Done or Fail wins and the callback runs at most once. Log capture stands in for a return value
 * where a late completion or an abandoned task is visible only as a log line. The last test races
 * completions from several threads against the same rule.
 */
#include "vdk/snapshottasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/logcapture.h"

namespace qv::vdk {
namespace {

class SnapshotTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
  // The tests pass this image along or compare its pointer, so it need not hold a real picture.
  // The explicit length sets the string to exactly four bytes.
  static std::shared_ptr<Image> Jpeg() { return CreateImage(std::string("\xff\xd8\xff\xd9", 4), 2, 2); }
};

// Fail delivers a null image. The Done that follows is dropped with a log line, so its JPEG never
// reaches the callback.
TEST_F(SnapshotTasksTest, DoneAfterFailRunsTheCallbackOnceWithTheEmptyImage) {
  std::vector<std::shared_ptr<Image>> results;
  auto task = std::make_shared<GenerateSnapshotTask>("jpg", "cam", StreamChannel::HQ, StreamType::ROTATING,
                                                     [&](std::shared_ptr<Image> image) { results.push_back(image); });
  task->Fail();
  task->Done(Jpeg());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], nullptr);
  EXPECT_EQ(test::CountCapturedLines("    Task::Complete Completed again!"), 1u);
}

// An UNDEFINED stream type becomes ROTATING in the constructor, while an explicit one such as
// THUMBNAILS is kept.
TEST_F(SnapshotTasksTest, GenerateTaskDefaults) {
  GenerateSnapshotTask task("", "cam", StreamChannel::LQ, StreamType::UNDEFINED, [](std::shared_ptr<Image>) {});
  EXPECT_EQ(task.stream_type, StreamType::ROTATING);
  EXPECT_EQ(task.channel, StreamChannel::LQ);
  EXPECT_FALSE(task.is_image);
  EXPECT_FALSE(task.is_animation);
  EXPECT_DOUBLE_EQ(task.speed_up_factor, 1.0);
  EXPECT_FALSE(task.crop.engaged);
  EXPECT_FALSE(task.target_size.engaged);
  // Completes the task, since destroying an open one logs a complaint.
  task.Fail();
  GenerateSnapshotTask thumbs("gif", "cam", StreamChannel::HQ, StreamType::THUMBNAILS, [](std::shared_ptr<Image>) {});
  EXPECT_EQ(thumbs.stream_type, StreamType::THUMBNAILS);
  thumbs.Fail();
}

TEST_F(SnapshotTasksTest, ResizeDoneDeliversTheImage) {
  std::shared_ptr<Image> got;
  int calls = 0;
  auto source = Jpeg();
  ResizeSnapshotTask task(source, [&](std::shared_ptr<Image> image) {
    got = image;
    ++calls;
  });
  EXPECT_FALSE(task.target_size.engaged);
  task.Done(source);
  // Comes too late: it must neither call back again nor replace the delivered image with null.
  task.Fail();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, source);
}

TEST_F(SnapshotTasksTest, StoreFailAfterCompletionZeroesTsidsWithoutSecondCallback) {
  int calls = 0;
  std::vector<uint64_t> seen;
  StoreSnapshotTask task("AABBCCDDEEFF", [&](const std::vector<StoreSnapshotTask::StoreImage>& images) {
    ++calls;
    for (const auto& i : images) seen.push_back(i.tsid);
  });
  task.images.push_back({0, Jpeg(), 0});
  task.images.push_back({1, nullptr, 0});
  task.images[0].tsid = 11;
  task.images[1].tsid = 12;
  // Claims the completion by hand, as the first caller, so the test invokes the callback itself
  // and the later Fail finds the task already completed.
  ASSERT_TRUE(task.Complete());
  task.callback(task.images);
  // Still sets the tsids in the task to 0, but seen keeps the 11 and 12 copied during the one
  // callback.
  task.Fail();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(task.images[0].tsid, 0u);
  EXPECT_EQ(task.images[1].tsid, 0u);
}

// Fail must clear the tsids before it calls back: the 5 and 6 put in here arrive as 0 and 0.
TEST_F(SnapshotTasksTest, FailedStoreTaskDeliversEveryTsidZero) {
  std::vector<uint64_t> seen;
  StoreSnapshotTask task("AABBCCDDEEFF", [&](const std::vector<StoreSnapshotTask::StoreImage>& images) {
    for (const auto& i : images) seen.push_back(i.tsid);
  });
  task.images.push_back({0, Jpeg(), 5});
  task.images.push_back({2, Jpeg(), 6});
  task.Fail();
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 0}));
}

TEST_F(SnapshotTasksTest, OpenTaskDestroyedLogsAndRunsNothing) {
  bool called = false;
  {
    ResizeSnapshotTask task(Jpeg(), [&](std::shared_ptr<Image>) { called = true; });
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(test::CountCapturedLines("#-> Task::~Task Task destroyed without being completed!"), 1u);
  {
    ResizeSnapshotTask done(Jpeg(), [](std::shared_ptr<Image>) {});
    done.Fail();
  }
  // Still 1 from the first block, so the completed task was destroyed without adding a line.
  EXPECT_EQ(test::CountCapturedLines("Task destroyed without being completed!"), 1u);
}

// Completions race from several threads, as the image pool, the request
// handler and an RPC worker can: exactly one wins.
TEST_F(SnapshotTasksTest, ConcurrentCompletionsRunTheCallbackOnce) {
  constexpr int kThreads = 8;
  // Each round races on a new task, because a task can be completed just once.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    auto task = std::make_shared<GenerateSnapshotTask>("jpg", "cam", StreamChannel::HQ, StreamType::ROTATING,
                                                       [&](std::shared_ptr<Image>) { ++calls; });
    // Holds the threads back until all are started, so their completions overlap as much as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        // With 8 threads, 0, 2, 4 and 6 call Done and the other four call Fail.
        if (t % 2 == 0) {
          task->Done(Jpeg());
        } else {
          task->Fail();
        }
      });
    }
    go.store(true, std::memory_order_release);
    // Joining first makes the count final before it is checked and ends each use of the round's
    // locals.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace qv::vdk
