#include "common/timemanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Monday 2024-03-04 00:00:00 UTC.
constexpr int64_t kMondayUtc = 1709510400;

// Local-time rules are tested in a fixed zone one hour east of UTC (no DST),
// given as a POSIX rule so no zone database is needed.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "XXX-1", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    SetTime(0, false);
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// Monday 00:00:00 local time in the test zone.
constexpr int64_t kMondayLocal = kMondayUtc - 3600;

TEST_F(TimeZoneTest, WeekStartIsLastLocalMondayMidnight) {
  struct Case {
    int64_t seconds;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {kMondayLocal, kMondayLocal},                            // Monday 00:00:00 itself
      {kMondayLocal + 7 * 86400 - 1, kMondayLocal},            // Sunday 23:59:59
      {kMondayLocal + 7 * 86400, kMondayLocal + 7 * 86400},    // next Monday
      {kMondayLocal + 2 * 86400 + 45296, kMondayLocal},        // Wednesday 12:34:56
      {kMondayUtc, kMondayLocal},                              // 01:00 local on Monday
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetWeekStart(c.seconds * kNanosPerSecond + 999999999), c.expected) << c.seconds;
  }
}

struct ScheduleCase {
  const char* name;
  int64_t e;  // seconds into the week of now
  std::vector<schedule_interval_t> schedule;
  std::vector<schedule_interval_t> selected;  // in seconds since the week start
};

class ScheduleTest : public TimeZoneTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, SelectsIntervalsNearNow) {
  const ScheduleCase& c = GetParam();
  std::vector<schedule_interval_t> out;
  ConvertScheduleToAbsIntervals(c.schedule, out, (kMondayLocal + c.e) * kNanosPerSecond, 5400, "cam", true);
  std::vector<schedule_interval_t> expected;
  for (const auto& s : c.selected) {
    expected.push_back({(s.first + kMondayLocal) * 1000, (s.second + kMondayLocal) * 1000});
  }
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ScheduleTest,
    ::testing::Values(
        // Main [0, 6400], wrap [600400, 604800]: the end of the week is selected
        // and converted with this week's start.
        ScheduleCase{"EarlyInWeek", 1000, {{100, 200}, {6401, 7000}, {604000, 604800}, {500000, 600399}},
                     {{100, 200}, {604000, 604800}}},
        // Main [598600, 604800], wrap [0, 4600].
        ScheduleCase{"LateInWeek", 604000, {{0, 10}, {4601, 5000}, {598000, 598600}, {300000, 400000}},
                     {{0, 10}, {598000, 598600}}},
        // Main [94600, 105400], no wrap; bounds touching exactly are selected.
        ScheduleCase{"MidWeek", 100000, {{0, 94600}, {105400, 110000}, {0, 94599}, {105401, 110000}, {600000, 604800}},
                     {{0, 94600}, {105400, 110000}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeZoneTest, FrozenTimeIsReturnedUntilCleared) {
  const int64_t t = 1709510400123456789;
  SetTime(t, true);
  EXPECT_EQ(GetTimeNanos(), t);
  EXPECT_EQ(GetTimeNanos(), t);
  EXPECT_EQ(GetTimeMillis(), t / 1000000);
  SetTime(t, false);
  const int64_t now = GetTimeNanos();
  EXPECT_NE(now, t);
  EXPECT_GT(now, 1700000000LL * kNanosPerSecond);  // the system clock again
}

TEST_F(TimeZoneTest, FrozenTimeReadConcurrentlyFromSeveralThreads) {
  const int64_t t = 1800000000000000000;
  SetTime(t, true);
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::async(std::launch::async, [t] {
      for (int n = 0; n < 100000; ++n) {
        if (GetTimeNanos() != t || GetTimeMillis() != t / 1000000) return false;
      }
      return true;
    }));
  }
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

TEST_F(TimeZoneTest, ReadersNeverPairFlagWithTimeOfAnotherSet) {
  // The writer alternates a frozen time T with "system clock" calls whose
  // unused time is the marker 1. A reader that combined the frozen flag with
  // the marker would return 1.
  const int64_t t = 1800000000000000000;
  std::atomic<bool> done{false};
  std::latch started(2);  // the writer starts once both readers run
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      started.count_down();
      bool ok = true;
      while (!done.load(std::memory_order_acquire)) {
        const int64_t v = GetTimeNanos();
        ok = ok && (v == t || v > 1700000000LL * kNanosPerSecond) && v != 1;
      }
      return ok;
    }));
  }
  started.wait();
  for (int n = 0; n < 20000; ++n) {
    SetTime(t, true);
    SetTime(1, false);
  }
  done.store(true, std::memory_order_release);
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

TEST_F(TimeZoneTest, DateTexts) {
  const int64_t nanos = (kMondayUtc + 3723) * kNanosPerSecond + 5;  // 2024-03-04 01:02:03 UTC
  EXPECT_EQ(NanosToUtcString(nanos), "2024-03-04T01:02:03Z");
  std::string y, m, d;
  GetLocalDateParts(kMondayLocal * kNanosPerSecond - 1, y, m, d);  // Sunday 23:59:59 local
  EXPECT_EQ(y + "/" + m + "/" + d, "2024/03/03");
  std::tm tm{};
  ASSERT_TRUE(MillisToUtcTm(kMondayUtc * 1000 + 999, &tm));
  EXPECT_EQ(tm.tm_wday, 1);
  EXPECT_EQ(tm.tm_hour, 0);
  EXPECT_FALSE(MillisToUtcTm(0, nullptr));
  EXPECT_EQ(NanosToMillis(1999999), 1);
  EXPECT_EQ(SecondsToNanos(3), 3000000000);
}

}  // namespace
