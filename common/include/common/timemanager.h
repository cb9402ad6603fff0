// The service clock and the week arithmetic of recording schedules.
//
// Every service timestamp comes from GetTimeNanos / GetTimeMillis. Tests and
// the test service may freeze the clock with SetTime; log timestamps and
// steady-clock timers never follow it. Readable from any thread without a
// lock; SetTime publishes flag and time together.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// (start, end), both inclusive: seconds since the week start on input,
// milliseconds since the epoch on output.
using schedule_interval_t = std::pair<int64_t, int64_t>;

inline constexpr int64_t kSecondsPerWeek = 604800;

// The simulated time while it is set, else the system wall clock.
int64_t GetTimeNanos();
int64_t GetTimeMillis();

// The latest instant the nanosecond clock holds, in milliseconds since the
// epoch (in the year 2262).
inline constexpr int64_t kLatestTimeMillis = INT64_MAX / 1000000;

inline int64_t NanosToMillis(int64_t nanos) { return nanos / 1000000; }
inline int64_t SecondsToNanos(int64_t seconds) { return seconds * 1000000000; }

// simulated: freeze the clock at nanos; else back to the system clock.
void SetTime(int64_t nanos, bool simulated);

// Seconds since the epoch of the last Monday 00:00:00 local time at or
// before the instant.
int64_t GetWeekStart(int64_t nanos);

// Appends to out the schedule intervals within window seconds of now (the
// week wrapping around), converted to absolute milliseconds.
void ConvertScheduleToAbsIntervals(const std::vector<schedule_interval_t>& schedule,
                                   std::vector<schedule_interval_t>& out, int64_t nowNanos, int32_t windowSeconds,
                                   const std::string& label, bool verbose);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string NanosToUtcString(int64_t nanos);

// Local-time year, month and day texts ("%Y", "%m", "%d").
void GetLocalDateParts(int64_t nanos, std::string& year, std::string& month, std::string& day);

// UTC broken-down time of millis / 1000; false for a null output or a failed conversion.
bool MillisToUtcTm(int64_t millis, std::tm* out);
