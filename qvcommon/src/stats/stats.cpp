/*
 * Measures elapsed time in one of two modes, chosen by target_. With a target, construction starts
 * the clock and destruction writes the elapsed time through the pointer, which must still be valid
 * then. Without one, Start, Pause, Resume and Stop accumulate into time_, which ToString and
 * ToJson report. Clock readings are nanoseconds, and divisor_ turns them into the unit named by
 * unit_.
 */
#include "qvcommon/stats/stats.h"

#include <chrono>

#include <boost/json/serialize.hpp>

namespace qv {

void IStats::SetTime(int64_t time) {
  if (target_ != nullptr) {
    *target_ = static_cast<uint64_t>(time);
  } else {
    time_ = time;
  }
}

void IStats::Append(const IStats& other) {
  if (target_ != nullptr) {
    *target_ += static_cast<uint64_t>(other.GetTime());
  } else {
    time_ += other.GetTime();
  }
  name_ += other.name_;
}

namespace detail {

ClockStats::ClockStats(int64_t divisor, const char* unit, uint64_t* target)
    : IStats(target), divisor_(divisor), unit_(unit) {
  if (target_ != nullptr) {
    start_ = Now();
  }
}

ClockStats::~ClockStats() {
  if (target_ != nullptr) {
    *target_ = static_cast<uint64_t>((Now() - start_) / divisor_);
    target_ = nullptr;
  }
}

int64_t ClockStats::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t ClockStats::Pause() {
  // Each stretch is divided on its own and loses its remainder: with divisor 1000000, two
  // stretches of 1600000 ns add 1 + 1 = 2, not 3. Resume must come before the next Pause or Stop,
  // as both count from start_.
  time_ += (Now() - start_) / divisor_;
  return time_;
}

void ClockStats::Resume() { start_ = Now(); }

int64_t ClockStats::Stop() {
  if (target_ != nullptr) {
    return time_;
  }
  last_ = Now();
  time_ += (last_ - start_) / divisor_;
  return time_;
}

const std::string& ClockStats::ToString() {
  text_ = "\n  name:" + name_ + "\n  spent time:" + std::to_string(time_) + " " + unit_ +
          "\n  FirstTime:" + std::to_string(GetFirstTime()) + "\n  LastTime:" + std::to_string(GetLastTime());
  if (!custom_.empty()) {
    text_ += "\n  custom:\n" + boost::json::serialize(custom_);
  }
  return text_;
}

void ClockStats::ToJson(boost::json::object& out) const {
  out["name"] = name_;
  out["time"] = static_cast<uint64_t>(time_);
  out["first"] = static_cast<uint64_t>(GetFirstTime());
  out["last"] = static_cast<uint64_t>(GetLastTime());
  out["unit"] = unit_;
  if (!custom_.empty()) {
    out["custom"] = custom_;
  }
}

}  // namespace detail

void Stats::Start() {
  if (target_ != nullptr) {
    return;
  }
  // Accumulated time marks an earlier run, so it is continued and first_ keeps the original start.
  if (time_ != 0) {
    Resume();
    return;
  }
  start_ = first_ = Now();
}

void HighResStats::Start() {
  if (target_ != nullptr) {
    return;
  }
  // Unlike Stats::Start, a restart discards the accumulated time.
  time_ = 0;
  start_ = first_ = Now();
}

}  // namespace qv
