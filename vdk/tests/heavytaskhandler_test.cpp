/*
 * Runs the heavy-task handler's own thread and job queue against a RecordingDispatcher, which
 * notes each completion as a string. Tests post jobs, wait for a completion by name, then compare
 * the order of calls, the queue count and the captured log lines. Where the queue must be seen in
 * a known state, a Gate blocks the handler thread inside a completion while the test thread looks.
 * Started handlers are ended with Stop and then Join. The statistics test calls static log
 * functions and starts no handler.
 */
#include "vdk/heavytaskhandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/textutils.h"
#include "orvia/vexaron/recording/v1/api.pb.h"
#include "qvcommon/filemanager.h"
#include "support/logcapture.h"
#include "support/recordingdispatcher.h"
#include "support/teststorage.h"
#include "vdk/recordingservice.h"

namespace qv::vdk {
namespace {

using namespace std::chrono_literals;
using vdktest::RecordingDispatcher;

// Thread names of this process.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread that ends between the listing and the read leaves nothing to read, and its entry is
    // skipped. Linux keeps 15 characters of a thread name, so "hth_" with a ten-digit id still
    // fits.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Holds the handler thread inside a completion until released.
class Gate {
 public:
  // Runs on the handler thread. It reports its arrival before it waits, and the wait releases the
  // mutex, so WaitEntered and Open can get in.
  void Block() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Gives up after 30 seconds with false, so a completion that never comes fails the test instead
  // of hanging it.
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 30s, [this] { return entered_; });
  }
  // The flag stays set: a Block that comes after Open returns at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Polls every millisecond, for states such as IsIdle that are read by asking. The predicate is
// tried before the deadline is looked at, so a condition that already holds never times out.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HeavyTaskHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
  // Handlers keep a pointer to this. They are locals of the test bodies, so they are gone before
  // the fixture and this member are.
  RecordingDispatcher dispatcher_;
};

TEST_F(HeavyTaskHandlerTest, HandlersAreNumberedAndNamedInCreationOrder) {
  std::vector<std::unique_ptr<HeavyTaskHandler>> handlers;
  for (int i = 0; i < 3; ++i) handlers.push_back(std::make_unique<HeavyTaskHandler>(&dispatcher_));
  // Ids are compared relative to the first handler, so the test does not depend on where the
  // numbering starts: 4 would have to be followed by 5 and 6.
  const uint32_t first = handlers[0]->GetId();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(handlers[i]->GetId(), first + i);
  for (auto& handler : handlers) handler->Start();
  // Each thread names itself first thing; a ping answered means it runs.
  for (auto& handler : handlers) handler->Ping();
  // The handlers share one dispatcher, so three pongs mean one from each.
  ASSERT_TRUE(dispatcher_.WaitFor("HthPong", 3));
  const auto names = ThreadNames();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(names.count("hth_" + std::to_string(first + i)), 1u);
  EXPECT_GE(test::CountCapturedLines("r_id=" + std::to_string(first)), 1u);
  // Stop does not wait for the thread, so all handlers are told first and then wind down side by
  // side while Join collects them.
  for (auto& handler : handlers) handler->Stop();
  for (auto& handler : handlers) handler->Join();
  EXPECT_EQ(test::CountCapturedLines(" ################## HEAVY TASK THREAD # " + std::to_string(first + 1) +
                                     " EXIT ##################"),
            1u);
}

TEST_F(HeavyTaskHandlerTest, JobsQueueBehindABusyHandlerAndCountUntilTheirCompletionEnds) {
  HeavyTaskHandler handler(&dispatcher_);
  Gate gate;
  // Both values start as the opposite of what is expected, so the checks also fail if the hook
  // never ran.
  std::atomic<bool> idle_inside_completion{true};
  std::atomic<int> queue_inside_completion{-1};
  // The hook runs on the handler thread while the test thread reads the results, hence the
  // atomics.
  dispatcher_.SetOnCall([&](const std::string& call) {
    if (call == "DefragmentSavedSnapshotFilesDone") {
      idle_inside_completion = handler.IsIdle();
      gate.Block();
    }
    if (call == "HthPong") queue_inside_completion = handler.GetQueueSize();
  });
  handler.Start();
  EXPECT_TRUE(handler.IsIdle());
  handler.DefragmentSavedSnapshotFiles(true);
  ASSERT_TRUE(gate.WaitEntered());
  // Posted while the handler is busy: they return at once and wait.
  handler.Ping();
  handler.CleanTmpfs();
  // The job held in its completion still counts: one running, plus the ping and the clean-up,
  // makes 3.
  EXPECT_EQ(handler.GetQueueSize(), 3);
  EXPECT_FALSE(handler.IsIdle());
  EXPECT_EQ(dispatcher_.Count("HthPong"), 0u);
  gate.Open();
  ASSERT_TRUE(dispatcher_.WaitFor("CleanTmpfsDone"));
  // The completion is noted while its job still counts, so idleness comes a little later and has
  // to be waited for.
  ASSERT_TRUE(WaitFor([&] { return handler.IsIdle(); }));
  EXPECT_FALSE(idle_inside_completion.load());
  EXPECT_EQ(queue_inside_completion.load(), 2);  // the ping itself and the job behind it
  // The ping is answered only after the long job.
  EXPECT_EQ(dispatcher_.Calls(),
            (std::vector<std::string>{"DefragmentSavedSnapshotFilesDone", "HthPong", "CleanTmpfsDone"}));
  handler.Stop();
  handler.Join();
}

TEST_F(HeavyTaskHandlerTest, JobsQueuedAtStopNeverRunNorCallBack) {
  // Held by pointer so that the test can destroy the handler before it looks at the callback count
  // for the last time.
  auto handler = std::make_unique<HeavyTaskHandler>(&dispatcher_);
  Gate gate;
  dispatcher_.SetOnCall([&](const std::string& call) {
    if (call == "CleanTmpfsDone") gate.Block();
  });
  handler->Start();
  handler->CleanTmpfs();
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<int> callbacks{0};
  handler->Ping();
  handler->RemoveSavedRecording("doc", [&](ErrorCode) { ++callbacks; });
  handler->DeleteContentForInterval("cam", "AABBCCDDEEFF", 1, 2, qv::StreamQuality::HQ, false, true, "", "[x] ",
                                    [&](bool) { ++callbacks; });
  // Stop has to come before the gate opens. The other way round, the thread could take the ping
  // before it learns of the stop.
  handler->Stop();
  gate.Open();
  handler->Join();
  // Three jobs were still waiting at the stop, yet the count must be back at zero.
  EXPECT_EQ(handler->GetQueueSize(), 0);
  handler.reset();  // drops the closures that never ran
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_EQ(dispatcher_.Calls(), std::vector<std::string>{"CleanTmpfsDone"});
  // Posted after the stop: counted, never run.
  HeavyTaskHandler stopped(&dispatcher_);
  stopped.Start();
  stopped.Stop();
  stopped.Join();
  stopped.Ping();
  EXPECT_EQ(stopped.GetQueueSize(), 1);
}

TEST_F(HeavyTaskHandlerTest, SnapshotAndMoveJobsWithoutADatabaseDeliverOneCompletionEach) {
  using namespace orvia::vexaron::recording::v1;
  HeavyTaskHandler handler(&dispatcher_);
  handler.Start();

  std::mutex mutex;
  // Filled on the handler thread under the mutex; read without it below, once the handler is idle.
  std::vector<std::string> answers;
  auto answer = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(text);
  };
  auto delete_request = std::make_shared<DeleteSnapshotsRequest>();
  delete_request->add_ids("a-1");
  delete_request->add_ids("b-2");
  auto remove_request = std::make_shared<RemoveSavedSnapshotsRequest>();
  for (const char* id : {"a-1", "b-2", "c-3"}) remove_request->add_ids(id);
  // Handed over by address, so it has to live until the move jobs have run.
  qv::FileManager::MigrationInfo migration;

  for (int round = 0; round < 2; ++round) {
    // The middle number is 0 only if both results are false, so "snapshots 2 0 0" reads as two
    // results, none true, code 0.
    handler.DeleteSnapshots(delete_request, [&](std::vector<bool>& results, ErrorCode code) {
      answer("snapshots " + std::to_string(results.size()) + " " + std::to_string(results[0] || results[1]) + " " +
             std::to_string(code));
    });
    handler.AddSavedSnapshots(std::make_shared<AddSavedSnapshotsRequest>(),
                              [&](std::shared_ptr<std::vector<bool>> results, ErrorCode code) {
                                answer(std::string("saved ") + (results ? "list" : "null") + " " +
                                       std::to_string(code));
                              });
    handler.RemoveSavedSnapshots(remove_request, [&](const std::vector<bool>& results, ErrorCode code) {
      answer("unsaved " + std::to_string(results.size()) + " " + std::to_string(code));
    });
    handler.DefragmentSavedSnapshotFiles(false);
    handler.MoveFilesToExternalHdd(&migration);
    handler.MoveFilesToExternalHdd(nullptr);
  }
  // Jobs run in the order they were posted, so the pong proves that the twelve before it, six per
  // round, are done.
  handler.Ping();
  ASSERT_TRUE(dispatcher_.WaitFor("HthPong"));
  ASSERT_TRUE(WaitFor([&] { return handler.IsIdle(); }));

  // The three snapshot jobs answer through their own callbacks; only the other three of a round
  // reach the dispatcher.
  const std::vector<std::string> per_round = {"DefragmentSavedSnapshotFilesDone", "MoveFilesToExternalHddDone",
                                              "MoveFilesToExternalHddDone"};
  std::vector<std::string> expected = per_round;
  expected.insert(expected.end(), per_round.begin(), per_round.end());
  expected.push_back("HthPong");
  EXPECT_EQ(dispatcher_.Calls(), expected);
  // Snapshot ids without a camera MAC reach no database: false each, and
  // the jobs answer OK.
  const std::vector<std::string> per_round_answers = {"snapshots 2 0 0", "saved list 0", "unsaved 3 0"};
  std::vector<std::string> expected_answers = per_round_answers;
  expected_answers.insert(expected_answers.end(), per_round_answers.begin(), per_round_answers.end());
  EXPECT_EQ(answers, expected_answers);

  EXPECT_EQ(test::CountCapturedLines(" not built yet"), 0u);
  handler.Stop();
  handler.Join();
}

TEST_F(HeavyTaskHandlerTest, StatsLinesPerStreamAndVolume) {
  test::StorageTestRoot root;
  root.Manager().AddMount("/dev/root", "/");
  root.Manager().SetSpace("/", 100ull << 30, 50ull << 30);
  const std::string video = root.Path("video");
  ::setenv("KWEL_VDK_VIDEO_PATH", video.c_str(), 1);
  // The path variable is set for this call alone and removed after it, so later tests in the
  // process do not inherit it.
  ASSERT_TRUE(root.Manager().Initialize(root.JsonDbPath(), 1, 1048576));
  ::unsetenv("KWEL_VDK_VIDEO_PATH");

  const uint64_t t0 = 1765000000000;
  HeavyTaskHandler::LogStats("cam1", "HQ", "", 3u << 20, 1u << 20, t0, t0 + 3600000, 3600000);
  // Built with the same text helpers as the log line: this pins the labels and their order, not
  // the number formats.
  const std::string plain = "Initial stats: camera_id=cam1 HQ size=" + SizeToString(3u << 20, true) +
                            " locked_size=" + SizeToString(1u << 20, true) +
                            " start=" + DateTimeToString(t0, true, false, true) +
                            " end=" + DateTimeToString(t0 + 3600000, true, false, true) +
                            " duration=" + DurationToString(3600000, true);
  const auto lines = test::CapturedLines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  // Only the end is compared, since a captured line may carry a prefix.
  EXPECT_EQ(last.substr(last.size() - plain.size()), plain);
  EXPECT_EQ(test::CountCapturedLinesInCategory(plain, 1), 1u);

  // The totals match the two volumes below: 3000 + 2000 is the size and 0 + 1000 the locked size.
  qv::StreamStats stats;
  stats.size = 5000;
  stats.locked_size = 1000;
  stats.start = t0;
  stats.end = t0 + 7200000;
  stats.volumes[video + "/2025"] = qv::VolumeStats{t0, t0 + 60000, 3000, 0};
  stats.volumes["/elsewhere"] = qv::VolumeStats{t0 + 60000, t0 + 7200000, 2000, 1000};
  test::ClearCapturedLines();
  // The duration is given apart from the range: the total line must show 7000000 although end
  // minus start is 7200000.
  HeavyTaskHandler::LogStatsByVolume("cam1", "LQ", stats, 7000000);
  const auto by_volume = test::CapturedLines();
  // One line for the total and one for each of the two volumes.
  ASSERT_EQ(by_volume.size(), 3u);
  EXPECT_NE(by_volume[0].find(" duration=" + DurationToString(7000000, true) + " total"), std::string::npos);
  // Key order: "/elsewhere" sorts before the video path.
  EXPECT_NE(by_volume[1].find(" size=" + SizeToString(2000, true)), std::string::npos);
  EXPECT_NE(by_volume[1].find(" v=/elsewhere"), std::string::npos);
  // A volume's duration comes from its own range, here 60000 ms. A path below the video path is
  // shown by its volume's name, while "/elsewhere" above stays as it is.
  EXPECT_NE(by_volume[2].find(" duration=" + DurationToString(60000, true) + " v=vol-main"), std::string::npos);
}

}  // namespace
}  // namespace qv::vdk
