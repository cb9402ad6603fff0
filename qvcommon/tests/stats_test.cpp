// Timing records, the per-source handler and the statistics centre: measured
// times, scope timers, the running average, the JSON and text forms, the
// report of one cycle as the sink receives it, sink failures, the throttled
// retries of a throwing cycle and the release of the loop's thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qvcommon/configsetting.h"
#include "qvcommon/ioservice.h"
#include "qvcommon/servicecodes.h"
#include "qvcommon/stats/stats.h"
#include "qvcommon/stats/statscenter.h"
#include "qvcommon/stats/statshandler.h"
#include "support/logcapture.h"

namespace qv {

// Stands outside the unnamed namespace, because a class in there would be a different type from
// the one StatsCenter can name as a friend.
class StatsCenterTestPeer {
 public:
  static std::mutex& Mutex(StatsCenter& center) { return center.mutex_; }
  // Replaces the wait between retries. It is a plain assignment without a lock, so it has to
  // happen before Init starts the task that uses it.
  static void SetRetryPause(StatsCenter& center, std::function<void(std::chrono::milliseconds)> pause) {
    center.retry_pause_ = std::move(pause);
  }
};

namespace {

using namespace std::chrono_literals;

// A record with fixed times, in its own unit.
template <typename Record>
Record Fixed(const std::string& name, int64_t time, int64_t first, int64_t last) {
  // Sets the times directly instead of measuring them, so texts and averages can be compared
  // exactly.
  Record record(name);
  record.SetTime(time);
  record.SetFirstTime(first);
  record.SetLastTime(last);
  return record;
}

// Both records go through the same two Start and Stop pairs with 250 ms each; sleep_for never
// returns early, so lower bounds are enough and a slow machine cannot break them.
TEST(StatsTest, StartStopTwiceAddsUpForStatsButRestartsForHighRes) {
  Stats stats;
  HighResStats high;
  stats.Start();
  high.Start();
  std::this_thread::sleep_for(250ms);
  stats.Stop();
  high.Stop();
  // Kept from the first run, to see after the second whether the start was retained or replaced.
  const int64_t stats_first = stats.GetFirstTime();
  const int64_t high_first = high.GetFirstTime();

  stats.Start();
  high.Start();
  std::this_thread::sleep_for(250ms);
  // Counts from the very first Start, so 250 ms and 250 ms give at least 500. The other record
  // yields only its second run, in microseconds.
  EXPECT_GE(stats.Stop(), 500);
  EXPECT_GE(high.Stop(), 250000);
  EXPECT_GE(stats.GetTime(), 500);
  // Stats resumed (first stays); HighResStats began anew.
  EXPECT_EQ(stats.GetFirstTime(), stats_first);
  // The new start lies at least one sleep after the old one, which proves that this record was
  // restarted.
  EXPECT_GE(high.GetFirstTime() - high_first, 250000);
  EXPECT_GE(stats.GetLastTime() - stats.GetFirstTime(), 500);
  EXPECT_EQ(stats.GetUnit(), 1);
  EXPECT_EQ(high.GetUnit(), 2);
}

TEST(StatsTest, ScopeTimerWritesTargetAtDestructionAndIgnoresStartStop) {
  uint64_t millis = 0;
  uint64_t micros = 0;
  {
    // Given a target, a record measures from construction to destruction, and the inner block sets
    // that span.
    Stats timer(&millis);
    HighResStats high(&micros);
    timer.Start();
    high.Start();
    std::this_thread::sleep_for(30ms);
    // Stop returns 0 and leaves the target alone, so code that calls it on a scope timer cannot
    // end the measurement early.
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_EQ(high.Stop(), 0);
    EXPECT_EQ(timer.GetLastTime(), 0);
    EXPECT_EQ(millis, 0u);
  }
  // Read only after the block, since the destructors write the targets.
  EXPECT_GE(millis, 30u);
  EXPECT_GE(micros, 30000u);
}

TEST(StatsTest, SetTimeAppendAndCopyFollowTheTarget) {
  uint64_t target = 5;
  Stats other = Fixed<Stats>("b", 7, 0, 0);
  {
    Stats timer(&target);
    timer.SetName("a");
    // The time is added to the target: 5 + 7 = 12. The names are joined without a separator.
    timer.Append(other);
    EXPECT_EQ(target, 12u);
    EXPECT_EQ(timer.GetName(), "ab");
    timer.SetTime(3);
    EXPECT_EQ(target, 3u);
    // With a target, SetTime writes there and the record's own time stays 0.
    EXPECT_EQ(timer.GetTime(), 0);
    // The copy measures nothing into the target.
    Stats copy(timer);
    // The copy does not keep the target pointer. Otherwise two destructors would write to the same
    // variable, and the later one would win.
    copy.SetTime(9);
    EXPECT_EQ(target, 3u);
    EXPECT_EQ(copy.GetTime(), 9);
  }
  Stats plain = Fixed<Stats>("x", 1, 0, 0);
  plain.Append(other);
  // Without a target the sum stays in the record: 1 + 7 = 8.
  EXPECT_EQ(plain.GetTime(), 8);
  EXPECT_EQ(plain.GetName(), "xb");
}

TEST(StatsTest, JsonKeysInOrderAndCustomOnlyWhenSet) {
  Stats stats = Fixed<Stats>("query", 42, 1000, 1042);
  boost::json::object out;
  stats.ToJson(out);
  // The whole text is compared, so the order of the keys is part of what is checked; boost keeps
  // the order of insertion.
  EXPECT_EQ(boost::json::serialize(out), R"({"name":"query","time":42,"first":1000,"last":1042,"unit":"ms"})");

  HighResStats high = Fixed<HighResStats>("fine", 7, 3, 10);
  high.SetCustom(boost::json::parse(R"({"k":1})").as_object());
  boost::json::object high_out;
  high.ToJson(high_out);
  EXPECT_EQ(boost::json::serialize(high_out),
            R"({"name":"fine","time":7,"first":3,"last":10,"unit":"us","custom":{"k":1}})");
}

TEST(StatsTest, ToStringText) {
  Stats stats = Fixed<Stats>("query", 42, 1000, 1042);
  EXPECT_EQ(stats.ToString(), "\n  name:query\n  spent time:42 ms\n  FirstTime:1000\n  LastTime:1042");
  // GetCustom gives access to the record's own object, so a key written through it is enough to
  // make the custom part appear.
  stats.GetCustom()["k"] = 1;
  EXPECT_EQ(stats.ToString(), "\n  name:query\n  spent time:42 ms\n  FirstTime:1000\n  LastTime:1042\n  custom:\n{\"k\":1}");
  HighResStats high = Fixed<HighResStats>("fine", 7, 3, 10);
  EXPECT_EQ(high.ToString(), "\n  name:fine\n  spent time:7 us\n  FirstTime:3\n  LastTime:10");
}

TEST(StatsHandlerTest, AverageFoldsRecordsInOrderThenFailsWithoutRecords) {
  StatsHandler handler;
  handler.Push(Fixed<Stats>("a", 100, 0, 0));
  // Pushing a list adds its records behind those already held.
  handler.Push(std::list<Stats>{Fixed<Stats>("b", 300, 0, 0)});
  uint64_t average = 1;
  EXPECT_EQ(handler.ComputeAverage(average), 0);
  // Each record is folded in as (average + time) / 2, starting at 0: (0 + 100) / 2 = 50, then (50
  // + 300) / 2 = 175. In the reverse order the result would be 125, so the sequence matters.
  EXPECT_EQ(average, 175u);
  average = 1;
  // The first call used up the records. Without any the call fails, yet it still overwrites the
  // output with the last average.
  EXPECT_EQ(handler.ComputeAverage(average), kErrFailed);
  EXPECT_EQ(average, 175u);
  EXPECT_EQ(handler.GetAverage(), 175u);
}

TEST(StatsHandlerTest, RawDataOnlyWithRecords) {
  StatsHandler handler;
  boost::json::object empty;
  handler.GetRawData(empty);
  // Without records the key is left out entirely rather than set to an empty array.
  EXPECT_TRUE(empty.empty());
  handler.Push(Fixed<Stats>("a", 1, 2, 3));
  handler.Push(Fixed<Stats>("b", 4, 5, 6));
  boost::json::object out;
  handler.GetRawData(out);
  EXPECT_EQ(boost::json::serialize(out),
            R"({"raw_data":[{"name":"a","time":1,"first":2,"last":3,"unit":"ms"},)"
            R"({"name":"b","time":4,"first":5,"last":6,"unit":"ms"}]})");
}

// A sink that records what reaches it; its answers are set by the test.
class RecordingSink : public StatsServer {
 public:
  int IsConnected() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ ? 1 : 0;
  }
  int64_t Reconnect(const boost::json::object&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reconnects_;
    return reconnect_result_;
  }
  int64_t Upload(const boost::json::object& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (throw_on_upload_) {
      // Thrown before anything is stored, so uploads_ stays empty while the sink is failing.
      throw std::runtime_error("sink down");
    }
    uploads_.push_back(boost::json::serialize(report));
    cv_.notify_all();
    return upload_result_;
  }
  // Returns the first report even if more cycles have run since, which keeps the result
  // independent of how fast the loop is.
  std::string WaitForFirstUpload() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !uploads_.empty(); });
    return uploads_.front();
  }

  // Guards the fields below, as the loop's thread calls the sink while the test waits. Tests
  // access them directly only where no loop is using the sink.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = true;
  bool throw_on_upload_ = false;
  int64_t upload_result_ = 0;
  int64_t reconnect_result_ = 0;
  int reconnects_ = 0;
  std::vector<std::string> uploads_;
};

class StatsCenterTest : public testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
    // Statistics centre and configuration are both singletons, so each test starts and ends
    // without them; the centre goes first, so that it no longer runs when the configuration is
    // taken away.
    StatsCenter::Destroy();
    ConfigSetting::GetInstance()->Uninit();
  }
  void TearDown() override {
    StatsCenter::Destroy();
    ConfigSetting::GetInstance()->Uninit();
    // Only tests that called SetCycleTime have a file to remove.
    if (!config_path_.empty()) {
      std::filesystem::remove(config_path_);
    }
  }

  void SetCycleTime(int64_t millis) {
    // The process id keeps test programs running at the same time from writing to the same file.
    config_path_ = (std::filesystem::temp_directory_path() /
                    ("stats_test_" + std::to_string(::getpid()) + ".json"))
                       .string();
    // The stream is a temporary, closed at the end of this statement, so Init reads a complete
    // file.
    std::ofstream(config_path_) << "{\"stats_upload_cycle_time\": " << millis << "}";
    ASSERT_EQ(ConfigSetting::GetInstance()->Init(config_path_), 0);
  }

  std::string config_path_;
};

TEST_F(StatsCenterTest, ExistsOnlyBetweenCreateAndDestroy) {
  EXPECT_EQ(StatsCenter::GetInstance(), nullptr);
  const auto center = StatsCenter::Create();
  ASSERT_NE(center, nullptr);
  EXPECT_EQ(StatsCenter::GetInstance(), center);
  // A second Create returns the existing object instead of replacing it.
  EXPECT_EQ(StatsCenter::Create(), center);
  // The value used when no configuration has been loaded.
  EXPECT_EQ(center->GetCycleTime(), 5000);
  // Without a loop there is nowhere to run the task, so Init refuses.
  EXPECT_EQ(center->Init(nullptr), kErrFailed);
  StatsCenter::Destroy();
  EXPECT_EQ(StatsCenter::GetInstance(), nullptr);
}

TEST_F(StatsCenterTest, OneCycleReportsEveryHandlerToTheSink) {
  SetCycleTime(1);
  auto with_records = std::make_shared<StatsHandler>();
  with_records->SetName("A");
  with_records->Push(Fixed<Stats>("a1", 100, 10, 110));
  with_records->Push(Fixed<Stats>("a2", 300, 200, 500));
  auto without = std::make_shared<StatsHandler>();
  without->SetName("B");
  without->Push(Fixed<Stats>("old", 40, 0, 0));
  uint64_t previous = 0;
  // Uses up the record: (0 + 40) / 2 = 20 remains as the average. This handler then stands for a
  // source with nothing new in the cycle.
  ASSERT_EQ(without->ComputeAverage(previous), 0);  // leaves an average of 20 and no records

  const auto center = StatsCenter::Create();
  auto sink = std::make_shared<RecordingSink>();
  center->RegisterServer(sink);
  center->AddHandler(with_records);
  center->AddHandler(without);
  auto loop = std::make_shared<IOService>();
  // Sink and handlers are registered before this call, because the first cycle may run at once and
  // its report is the one compared.
  ASSERT_EQ(center->Init(loop), 0);
  EXPECT_EQ(center->GetCycleTime(), 1);

  // The handler with records shows them and then their average of 175; the other has no "raw_data"
  // and repeats its previous average.
  const std::string expected =
      R"({"stats report":[)"
      R"({"raw_data":[{"name":"a1","time":100,"first":10,"last":110,"unit":"ms"},)"
      R"({"name":"a2","time":300,"first":200,"last":500,"unit":"ms"}],"name":"A","average":175,"unit":"ms"},)"
      R"({"name":"B","average":20,"unit":"ms"}]})";
  // Only the first report can match, since averaging uses up the records and later cycles would
  // have none left to show.
  EXPECT_EQ(sink->WaitForFirstUpload(), expected);
  StatsCenter::Destroy();
}

TEST_F(StatsCenterTest, ReportSkippedWhileMutexBusyOrWithoutSink) {
  const auto center = StatsCenter::Create();
  const boost::json::object report{{"k", 1}};
  EXPECT_EQ(center->ReportToServer(report), 0);  // no sink
  auto sink = std::make_shared<RecordingSink>();
  sink->upload_result_ = 9;
  center->RegisterServer(sink);
  {
    // Held by the same thread that makes the call, so the report must only try the lock; waiting
    // for it would never end.
    std::lock_guard<std::mutex> busy(StatsCenterTestPeer::Mutex(*center));
    EXPECT_EQ(center->ReportToServer(report), 0);
  }
  // The 0 above means skipped, not delivered.
  EXPECT_TRUE(sink->uploads_.empty());
  // The sink's own result is passed through, which distinguishes a real upload from a skipped one.
  EXPECT_EQ(center->ReportToServer(report), 9);
  EXPECT_EQ(sink->uploads_.size(), 1u);

  // Another sink is not unregistered by mistake.
  center->UnregisterServer(std::make_shared<RecordingSink>());
  EXPECT_EQ(center->ReportToServer(report), 9);
  center->UnregisterServer(sink);
  EXPECT_EQ(center->ReportToServer(report), 0);
  // Counts the two deliveries that returned 9; the call after the sink was removed added none.
  EXPECT_EQ(sink->uploads_.size(), 2u);
}

TEST_F(StatsCenterTest, SinkFailuresAreLoggedAndReturned) {
  const auto center = StatsCenter::Create();
  center->SetName("unit");
  auto sink = std::make_shared<RecordingSink>();
  center->RegisterServer(sink);
  const boost::json::object report{{"k", 1}};

  sink->upload_result_ = 7;
  // A nonzero result from the sink counts as a failure: it is logged with the centre's name and
  // returned unchanged.
  EXPECT_EQ(center->ReportToServer(report), 7);
  EXPECT_EQ(test::CountCapturedLines("<-# StatsCenter::ReportToServer name:unit Failed to upload server."), 1u);

  // Reconnecting skips the upload of that cycle.
  sink->connected_ = false;
  sink->reconnect_result_ = 3;
  // The upload result is still 7, so getting 3 shows that the value comes from the reconnect
  // attempt.
  EXPECT_EQ(center->ReportToServer(report), 3);
  EXPECT_EQ(sink->reconnects_, 1);
  EXPECT_EQ(sink->uploads_.size(), 1u);
  EXPECT_EQ(test::CountCapturedLines("<-# StatsCenter::ReportToServer name:unit Failed to reconnect server."), 1u);
}

TEST_F(StatsCenterTest, ThrowingSinkLogsFiveTimesThenOneStormLineWithGrowingPauses) {
  SetCycleTime(1);
  const auto center = StatsCenter::Create();
  center->SetName("storm");
  auto sink = std::make_shared<RecordingSink>();
  sink->throw_on_upload_ = true;
  center->RegisterServer(sink);

  // The pause function captures these locals by reference, so the test must not return before the
  // task has stopped using them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> pauses;
  bool release = false;
  // Ten pauses that grow by a second each, from 1000 to 10000 ms, and three more to show that they
  // stay at that limit.
  constexpr size_t kPauses = 13;
  // Records the requested pause and returns at once, so the test does not spend the 85 seconds
  // that the listed pauses add up to.
  StatsCenterTestPeer::SetRetryPause(*center, [&](std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex);
    pauses.push_back(pause.count());
    cv.notify_all();
    // At the last expected pause the loop's thread is parked here. The list cannot grow during the
    // comparison, and the task stays inside the pause until the centre has been destroyed.
    if (pauses.size() >= kPauses) {
      cv.wait(lock, [&] { return release; });
    }
  });
  auto loop = std::make_shared<IOService>();
  ASSERT_EQ(center->Init(loop), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return pauses.size() >= kPauses; });
    EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 10000,
                                            10000, 10000}));
  }
  // Thirteen exceptions but only five of these lines; after that a single storm line replaces the
  // rest.
  EXPECT_EQ(test::CountCapturedLines("StatsCenter::UploadStatsTask name:storm threw, retrying: sink down"), 5u);
  EXPECT_EQ(test::CountCapturedLines(
                "StatsCenter::UploadStatsTask name:storm exception storm; throttling retries, suppressing logs"),
            1u);

  // Done while the task is still parked, so it finds the centre stopped as soon as it resumes.
  // Destroy must therefore return without waiting for the task.
  StatsCenter::Destroy();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the waiting thread cannot miss the change between its check and its
    // wait.
    release = true;
  }
  cv.notify_all();
  // The task ends at its next check and gives the loop back.
  std::promise<void> ran;
  // Runs only when the task has left the loop's thread, so waiting for it also proves that the
  // captured locals are no longer in use.
  loop->Post([&] { ran.set_value(); });
  ran.get_future().wait();
  // Shutting down added no further retry lines.
  EXPECT_EQ(test::CountCapturedLines("threw, retrying"), 5u);
}

TEST_F(StatsCenterTest, UninitFreesTheLoopThread) {
  SetCycleTime(600000);  // the task would otherwise sleep for ten minutes
  const auto center = StatsCenter::Create();
  auto loop = std::make_shared<IOService>();
  ASSERT_EQ(center->Init(loop), 0);
  auto handler = std::make_shared<StatsHandler>();
  center->AddHandler(handler);

  // Signals when the loop's thread gets round to other work, which a task sitting out its cycle
  // would prevent.
  std::promise<void> ran;
  auto done = ran.get_future();
  loop->Post([&] { ran.set_value(); });
  // Has to wake the sleeping task and not merely mark it as ended.
  center->Uninit();
  // The limit of 60 seconds is far below the ten-minute cycle, so a task that simply slept on
  // would fail here.
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  // The leftover key shows that GetReport clears the object it is given. The result is empty
  // although the test still holds the handler, so Uninit has dropped it from the centre.
  boost::json::object report{{"stale", true}};
  center->GetReport(report);
  EXPECT_TRUE(report.empty());
}

}  // namespace
}  // namespace qv
