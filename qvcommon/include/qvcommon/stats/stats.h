// Timing records of the service library: qv::Stats counts milliseconds,
// qv::HighResStats microseconds. A record measures how long an operation
// takes between Start and Stop; built with a target counter it becomes a
// scope timer that writes its elapsed time into the target when it is
// destroyed. Records are not synchronised; their owner keeps them on one
// thread at a time. "now" is the system clock.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

namespace qv {

class IStats {
 public:
  IStats() = default;
  explicit IStats(std::string name) : name_(std::move(name)) {}
  explicit IStats(uint64_t* target) : target_(target) {}
  // Copies name, time and custom; neither the target nor the text cache.
  IStats(const IStats& other) : time_(other.time_), name_(other.name_), custom_(other.custom_) {}
  IStats& operator=(const IStats&) = delete;
  virtual ~IStats() = default;

  // 1 milliseconds, 2 microseconds.
  virtual int GetUnit() const = 0;
  virtual void Start() = 0;
  virtual int64_t Pause() = 0;
  virtual void Resume() = 0;
  virtual int64_t Stop() = 0;
  virtual int64_t GetFirstTime() const = 0;
  virtual int64_t GetLastTime() const = 0;
  virtual int64_t GetTime() const = 0;
  virtual const std::string& ToString() = 0;
  virtual boost::json::object& GetCustom() { return custom_; }
  virtual void SetCustom(const boost::json::object& custom) { custom_ = custom; }
  // Writes "name", "time", "first", "last", "unit" and, when not empty,
  // "custom" into out.
  virtual void ToJson(boost::json::object& out) const = 0;

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  // Into the target in scope-timer mode, else into the time.
  void SetTime(int64_t time);
  // Adds the other's time (to the target in scope-timer mode) and appends
  // the other's name to this one.
  void Append(const IStats& other);

 protected:
  int64_t time_ = 0;
  uint64_t* target_ = nullptr;
  std::string name_;
  std::string text_;
  boost::json::object custom_;
};

namespace detail {

// What both record kinds share; divisor turns nanoseconds into the unit.
class ClockStats : public IStats {
 public:
  ~ClockStats() override;

  int64_t Pause() override;
  void Resume() override;
  int64_t Stop() override;
  int64_t GetFirstTime() const override { return first_ / divisor_; }
  int64_t GetLastTime() const override { return last_ / divisor_; }
  int64_t GetTime() const override { return time_; }
  const std::string& ToString() override;
  void ToJson(boost::json::object& out) const override;

  // value in the record's unit.
  void SetFirstTime(int64_t value) { first_ = value * divisor_; }
  void SetLastTime(int64_t value) { last_ = value * divisor_; }

 protected:
  ClockStats(int64_t divisor, const char* unit) : divisor_(divisor), unit_(unit) {}
  ClockStats(int64_t divisor, const char* unit, std::string name)
      : IStats(std::move(name)), divisor_(divisor), unit_(unit) {}
  ClockStats(int64_t divisor, const char* unit, uint64_t* target);
  ClockStats(const ClockStats& other) = default;

  static int64_t Now();

  int64_t start_ = 0;
  int64_t first_ = 0;
  int64_t last_ = 0;

 private:
  int64_t divisor_;
  const char* unit_;
};

}  // namespace detail

// Milliseconds. Start after a measured span resumes instead of restarting,
// so repeated Start/Stop pairs add up.
class Stats : public detail::ClockStats {
 public:
  Stats() : ClockStats(1000000, "ms") {}
  explicit Stats(std::string name) : ClockStats(1000000, "ms", std::move(name)) {}
  explicit Stats(uint64_t* target) : ClockStats(1000000, "ms", target) {}
  Stats(const Stats& other) = default;

  int GetUnit() const override { return 1; }
  void Start() override;
};

// Microseconds. Every Start begins a new measurement.
class HighResStats : public detail::ClockStats {
 public:
  HighResStats() : ClockStats(1000, "us") {}
  explicit HighResStats(std::string name) : ClockStats(1000, "us", std::move(name)) {}
  explicit HighResStats(uint64_t* target) : ClockStats(1000, "us", target) {}
  HighResStats(const HighResStats& other) = default;

  int GetUnit() const override { return 2; }
  void Start() override;
};

}  // namespace qv
