#include "qvcommon/ioservice.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "qvcommon/scalablethreadpool.h"
#include "support/logcapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string CurrentThreadName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Whether a thread of this process carries the given name.
bool ThreadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Runs fn on the service's loop and waits for its result.
template <typename Fn>
auto RunOn(IOService& service, Fn fn) {
  std::promise<decltype(fn())> result;
  auto future = result.get_future();
  service.Post([&] { result.set_value(fn()); });
  return future.get();
}

class IOServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
};

TEST_F(IOServiceTest, ThreadIsNamedAfterConsecutiveIds) {
  IOService first;
  IOService second;
  EXPECT_EQ(second.GetId(), first.GetId() + 1);
  EXPECT_EQ(RunOn(first, CurrentThreadName), "service_" + std::to_string(first.GetId()));
  EXPECT_EQ(RunOn(second, CurrentThreadName), "service_" + std::to_string(second.GetId()));
}

TEST_F(IOServiceTest, PostNeverRunsOnCallingThread) {
  IOService service;
  const auto caller = std::this_thread::get_id();
  EXPECT_NE(RunOn(service, [] { return std::this_thread::get_id(); }), caller);
}

TEST_F(IOServiceTest, ThrowingTaskIsDroppedAndNextTaskRuns) {
  IOService service;
  service.Post([] { throw std::runtime_error("boom"); });
  service.Post([] { throw 42; });
  service.Post(std::function<void()>());  // empty: bad_function_call
  EXPECT_TRUE(RunOn(service, [] { return true; }));

  EXPECT_EQ(test::CountCapturedLines("IOService::runTask task threw, dropped: boom"), 1u);
  EXPECT_EQ(test::CountCapturedLines("IOService::runTask task threw unknown exception, dropped"), 1u);
  EXPECT_EQ(test::CountCapturedLines("IOService::runTask task threw, dropped: "), 2u);
  // Tasks are contained: the loop itself never restarted.
  EXPECT_EQ(test::CountCapturedLines("IOService run() handler threw"), 0u);
}

struct ThrottleCase {
  const char* name;
  std::chrono::nanoseconds clock_step;  // how far the clock moves per reading
  std::vector<int64_t> sleeps_ms;
  size_t exception_lines;
  size_t storm_lines;
};

class IOServiceThrottleTest : public IOServiceTest, public testing::WithParamInterface<ThrottleCase> {};

TEST_P(IOServiceThrottleTest, RestartsAfterHandlerThrows) {
  const auto& c = GetParam();
  std::mutex mutex;
  std::vector<int64_t> sleeps;
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  const auto step = c.clock_step;
  IOService service(
      [ticks, step] { return std::chrono::steady_clock::time_point() + step * ticks->fetch_add(1); },
      [&](std::chrono::milliseconds pause) {
        std::lock_guard<std::mutex> lock(mutex);
        sleeps.push_back(pause.count());
      });

  // Handlers posted straight to the io context are not contained by runTask,
  // so each one ends a run of the loop.
  for (int i = 0; i < 6; ++i) {
    boost::asio::post(service.GetIOContext(), [] { throw std::runtime_error("boom"); });
  }
  EXPECT_TRUE(RunOn(service, [] { return true; }));

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(sleeps, c.sleeps_ms);
  EXPECT_EQ(test::CountCapturedLines("IOService run() handler threw, restarting: boom"), c.exception_lines);
  EXPECT_EQ(test::CountCapturedLines("IOService run() exception storm; throttling restarts, suppressing logs"),
            c.storm_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IOServiceThrottleTest,
    testing::Values(
        // Every run ends within a second: five lines, then the storm line and
        // a pause that keeps growing.
        ThrottleCase{"Storm", 0ns, {20, 40, 60, 80, 100, 120}, 5, 1},
        // Every run lasts more than a second: the counting starts over each time.
        ThrottleCase{"SlowFailures", 2s, {20, 20, 20, 20, 20, 20}, 6, 0},
        // Exactly one second is not more than one second.
        ThrottleCase{"OneSecondIsStillAStorm", 1s, {20, 40, 60, 80, 100, 120}, 5, 1}),
    [](const testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

TEST_F(IOServiceTest, DestroyedFromItsOwnHandlerDoesNotDeadlock) {
  auto holder = std::make_shared<std::shared_ptr<IOService>>(std::make_shared<IOService>());
  std::promise<std::string> destroyed_on;
  auto future = destroyed_on.get_future();
  (*holder)->Post([holder, &destroyed_on] {
    holder->reset();  // last reference: the destructor runs on the loop's own thread
    destroyed_on.set_value(CurrentThreadName());
  });
  const int64_t id = (*holder)->GetId();
  holder.reset();
  const std::string name = "service_" + std::to_string(id);
  EXPECT_EQ(future.get(), name);
  EXPECT_EQ(test::CountCapturedLines("<-# IOService::~IOService"), 1u);
  // The detached loop thread ends on its own; the test waits for it, since a
  // process that exits under a thread still unwinding its loop can crash.
  while (ThreadNamed(name)) std::this_thread::yield();
}

class ScalableThreadPoolTest : public IOServiceTest {};

TEST_F(ScalableThreadPoolTest, HandsOutUpToLimitThenReusesReleased) {
  ScalableThreadPool pool(2);
  auto a = pool.GetIOService();
  auto b = pool.GetIOService();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->GetId(), a->GetId() + 1);

  EXPECT_EQ(pool.GetIOService(), nullptr);
  EXPECT_EQ(test::CountCapturedLines("ScalableThreadPool::GetIOService has already up to the limitation of the thread "
                                     "pool, and all threads are in used."),
            1u);

  pool.ReleaseIOService(b);
  const auto reused = pool.GetIOService();
  EXPECT_EQ(reused, b);
  EXPECT_EQ(test::CountCapturedLines("get service_id=" + std::to_string(b->GetId()) + " from pool"), 1u);
  EXPECT_EQ(pool.GetIOService(), nullptr);

  // A released loop keeps serving work when handed out again.
  EXPECT_EQ(RunOn(*reused, CurrentThreadName), "service_" + std::to_string(b->GetId()));
}

TEST_F(ScalableThreadPoolTest, SecondReleaseOfSameLoopIsIgnored) {
  ScalableThreadPool pool(1);
  auto a = pool.GetIOService();
  ASSERT_TRUE(a);
  pool.ReleaseIOService(a);
  pool.ReleaseIOService(a);
  EXPECT_EQ(test::CountCapturedLines("service_id=" + std::to_string(a->GetId()) + " is already released."), 1u);

  // Had the second release counted, the pool would now create a second loop.
  EXPECT_EQ(pool.GetIOService(), a);
  EXPECT_EQ(pool.GetIOService(), nullptr);
}

TEST_F(ScalableThreadPoolTest, ReleasingNullIsLogged) {
  ScalableThreadPool pool(1);
  pool.ReleaseIOService(nullptr);
  EXPECT_EQ(test::CountCapturedLines("<-# ScalableThreadPool::ReleaseIOService Null pointer of service."), 1u);
  EXPECT_NE(pool.GetIOService(), nullptr);
}

TEST_F(ScalableThreadPoolTest, ZeroSizeMeansHardwareThreads) {
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) GTEST_SKIP() << "hardware thread count unknown";
  ScalableThreadPool pool(0);
  std::vector<std::shared_ptr<IOService>> held;
  for (unsigned i = 0; i < hardware; ++i) {
    held.push_back(pool.GetIOService());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  EXPECT_EQ(pool.GetIOService(), nullptr);
}

}  // namespace
}  // namespace qv
