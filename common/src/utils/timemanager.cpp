/*
 * Supplies the current time from the system clock or from a fixed simulated value, and does week
 * and calendar arithmetic on such times. SetTime publishes the choice and GetTimeNanos reads it,
 * possibly on another thread, with the sequence counter keeping the pair consistent. A simulated
 * time stands still until the next SetTime. ConvertScheduleToAbsIntervals uses GetWeekStart to
 * place offsets within a week on the absolute time line.
 */
#include "common/timemanager.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/textutils.h"
#include "kwel_abstraction/log.h"

namespace {

// Flag and time are published under a sequence counter: a writer makes it
// odd, stores both, makes it even again; a reader retries while it is odd or
// changed underneath, so it never pairs a new flag with an old time.
std::atomic<uint64_t> g_sequence{0};
std::atomic<bool> g_simulated{false};
std::atomic<int64_t> g_simulated_nanos{0};

int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ReadClockState(bool& simulated, int64_t& nanos) {
  for (;;) {
    const uint64_t before = g_sequence.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      simulated = g_simulated.load(std::memory_order_relaxed);
      nanos = g_simulated_nanos.load(std::memory_order_relaxed);
      // Keeps the two relaxed loads ahead of the second counter read. Without it, the recheck
      // could be ordered before them and miss a writer that changed the values in between.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_sequence.load(std::memory_order_relaxed) == before) {
        return;
      }
    }
  }
}

}  // namespace

int64_t GetTimeNanos() {
  bool simulated = false;
  int64_t nanos = 0;
  ReadClockState(simulated, nanos);
  return simulated ? nanos : SystemNanos();
}

int64_t GetTimeMillis() { return GetTimeNanos() / 1000000; }

void SetTime(int64_t nanos, bool simulated) {
  // Claim the counter (odd) so that two setters cannot interleave.
  uint64_t sequence = g_sequence.load(std::memory_order_relaxed);
  // A failed exchange, even a spurious one, reloads sequence and tries again. An odd value means
  // another setter is at work, and since no exchange is attempted then, the counter has to be
  // reloaded by hand below.
  for (;;) {
    if ((sequence & 1) == 0 &&
        g_sequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      break;
    }
    if (sequence & 1) {
      sequence = g_sequence.load(std::memory_order_relaxed);
    }
  }
  // Orders the odd counter before the new values, so a reader that picks up either of them also
  // finds the counter changed and retries.
  std::atomic_thread_fence(std::memory_order_release);
  g_simulated_nanos.store(nanos, std::memory_order_relaxed);
  g_simulated.store(simulated, std::memory_order_relaxed);
  // sequence still holds the even value from before the claim: 4 became 5 and now becomes 6, even
  // again but different from what earlier readers saw.
  g_sequence.store(sequence + 2, std::memory_order_release);

  if (simulated) {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_INFO) << "SetTime: simulated time set at " << NanosToMillis(nanos);
  } else {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_INFO) << "SetTime: use system clock " << NanosToMillis(SystemNanos());
  }
}

// Takes nanoseconds but returns seconds. The week starts on Monday at local midnight, so Sunday,
// tm_wday 0, goes back 6 days. Wednesday 10:30:15 goes back 2 days, 10 hours, 30 minutes and 15
// seconds.
int64_t GetWeekStart(int64_t nanos) {
  const time_t seconds = static_cast<time_t>(nanos / 1000000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const int64_t days_back = local.tm_wday == 0 ? 6 : local.tm_wday - 1;
  return static_cast<int64_t>(seconds) - static_cast<int64_t>(local.tm_hour) * 3600 - days_back * 86400 -
         static_cast<int64_t>(local.tm_min) * 60 - local.tm_sec;
}

// schedule holds seconds from the week start, while the intervals appended to out are absolute
// milliseconds. Entries already in out are left alone. The two must be different vectors, because
// push_back could invalidate the loop over schedule.
void ConvertScheduleToAbsIntervals(const std::vector<schedule_interval_t>& schedule,
                                   std::vector<schedule_interval_t>& out, int64_t nowNanos, int32_t windowSeconds,
                                   const std::string& label, bool verbose) {
  const int64_t week_start = GetWeekStart(nowNanos);
  const int64_t e = nowNanos / 1000000000 - week_start;
  const int64_t w = windowSeconds;
  const schedule_interval_t main_interval{std::max<int64_t>(e - w, 0), std::min<int64_t>(e + w, kSecondsPerWeek)};
  // Holds the part of the window that crosses the week boundary. With e = 100 and w = 300 the main
  // interval is [0, 400] and wrap covers the last 200 seconds of the week. The initial -1 pair
  // overlaps no interval that starts at 0 or later.
  schedule_interval_t wrap{-1, -1};
  if (e + w > kSecondsPerWeek) {
    wrap = {0, e + w - kSecondsPerWeek};
  } else if (e - w < 0) {
    wrap = {e - w + kSecondsPerWeek, kSecondsPerWeek};
  }
  const auto overlaps = [](const schedule_interval_t& a, const schedule_interval_t& b) {
    // Both ends are inclusive, so intervals that merely touch count as overlapping.
    return a.second >= b.first && a.first <= b.second;
  };
  const size_t first_new = out.size();
  for (const schedule_interval_t& interval : schedule) {
    // One combined test, so an interval that meets both the main and the wrap part is added once.
    if (overlaps(interval, main_interval) || overlaps(interval, wrap)) {
      out.push_back(interval);
    }
  }
  // Intervals found through the wrap interval use the same week start.
  for (size_t i = first_new; i < out.size(); ++i) {
    out[i].first = (out[i].first + week_start) * 1000;
    out[i].second = (out[i].second + week_start) * 1000;
  }
  if (verbose && kwel::abstraction::IsLoggingEnabled() &&
      kwel::abstraction::IsLogLevelEnabled(kwel::abstraction::LOG_LEVEL_DEBUG)) {
    KWEL_LOG(kwel::abstraction::LOG_LEVEL_DEBUG) << label << " Main interval [" << main_interval.first << ", "
                                                 << main_interval.second << "], wrap [" << wrap.first << ", "
                                                 << wrap.second << "]";
    for (size_t i = first_new; i < out.size(); ++i) {
      KWEL_LOG(kwel::abstraction::LOG_LEVEL_DEBUG) << label << "Overlapping intervals [" << out[i].first << ", "
                                                   << out[i].second << "]";
    }
  }
}

std::string NanosToUtcString(int64_t nanos) {
  const time_t seconds = static_cast<time_t>(nanos / 1000000000);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    return std::string();
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; 0 nanoseconds gives
  // "1970-01-01T00:00:00Z".
  return formatString("%d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                      utc.tm_min, utc.tm_sec);
}

void GetLocalDateParts(int64_t nanos, std::string& year, std::string& month, std::string& day) {
  const time_t seconds = static_cast<time_t>(nanos / 1000000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[16];
  // assign copies the bytes before the next strftime overwrites buf, so one buffer serves all
  // three parts.
  year.assign(buf, std::strftime(buf, sizeof(buf), "%Y", &local));
  month.assign(buf, std::strftime(buf, sizeof(buf), "%m", &local));
  day.assign(buf, std::strftime(buf, sizeof(buf), "%d", &local));
}

bool MillisToUtcTm(int64_t millis, std::tm* out) {
  if (out == nullptr) {
    return false;
  }
  const time_t seconds = static_cast<time_t>(millis / 1000);
  return gmtime_r(&seconds, out) != nullptr;
}
