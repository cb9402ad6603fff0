// The recorder's logging hub: one process-wide Logger owning the log
// locations (destinations with their own level and category filter).
//
// Logger::LogPreformatted is the sink of the kwel log lines; Logger::Log is
// the printf-style entry of the common utilities. The logger keeps the kwel
// log gate at the most verbose level any location accepts. Logging calls
// take no lock: the location list is replaced copy-on-write and the calls
// announce themselves through an in-flight counter that Logger::Free waits
// for. Init, AddLogLocation, SetLevel, SetFileIndex and Free serialise on
// the logger mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/variant.h"

// Abstract log destination. Must accept calls from many threads at once.
class BaseLogLocation {
 public:
  explicit BaseLogLocation(const Variant& configuration);
  virtual ~BaseLogLocation();
  BaseLogLocation(const BaseLogLocation&) = delete;
  BaseLogLocation& operator=(const BaseLogLocation&) = delete;

  // With a specific level set: only that level; else level (negative taken
  // as 0) <= the location's level.
  virtual bool EvalLogLevel(int32_t level, const char* file, uint32_t line, const char* function);
  // Reads "specificLevel" and "singleLine" from the configuration.
  virtual bool Init();
  virtual void Log(int32_t level, const char* file, uint32_t line, const char* function,
                   const std::string& message) = 0;
  virtual void LogPreformatted(int32_t level, const char* text, size_t length) = 0;
  virtual void SetFileIndex(uint32_t index) = 0;

  // Clamped to -1..4.
  void SetLevel(int32_t level);
  int32_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetCategoryMask(uint32_t mask) { categoryMask_.store(mask, std::memory_order_relaxed); }
  // The specific level when set, else the level; what the gate is computed from.
  int32_t GetEffectiveLevel() const;
  // True when the mask is 0 or shares a bit with category.
  bool AcceptsCategory(uint32_t category) const;

 protected:
  // Levels are changed by the test service while other threads log; atomics
  // with relaxed order keep that a plain value exchange.
  std::atomic<int32_t> level_{-1};
  std::atomic<int32_t> specificLevel_{0};
  bool singleLine_ = false;
  std::atomic<uint32_t> categoryMask_{0};
  Variant configuration_;
};

class Logger {
 public:
  // Creates the logger when none exists.
  static void Init();
  // Takes ownership on success; false (caller keeps the location) without a
  // logger or when the location's Init fails.
  static bool AddLogLocation(BaseLogLocation* location);
  // Sink of the kwel log lines: locations accepting level and category.
  static void LogPreformatted(int32_t level, uint32_t category, const char* text, size_t length);
  // printf-style line to every location accepting the level (any category).
  static void Log(int32_t level, const char* file, uint32_t line, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Every location's level, then the gate.
  static void SetLevel(int32_t level);
  static void SetFileIndex(uint32_t index);
  // Detaches and destroys the logger once no logging call is in flight; the
  // gate becomes -1. When the calls do not finish in time the logger is put
  // back and false returned.
  static bool Free(bool deleteLocations);
  static std::mutex& GetMutex();

 private:
  using LocationList = std::vector<BaseLogLocation*>;

  Logger() = default;
  ~Logger();
  void RecomputeGate() const;

  std::atomic<const LocationList*> locations_{nullptr};
  std::vector<const LocationList*> retired_;
  std::atomic<bool> deleteLocations_{false};
};

// Scope timer for ad-hoc tracing: BEGIN, marks and END lines with durations,
// written unbuffered to the standard error stream when tracing is on.
class TrackContextLogger {
 public:
  TrackContextLogger(bool trace, uint64_t context, uint64_t id, const char* label, const char* file, int line);
  ~TrackContextLogger();
  TrackContextLogger(const TrackContextLogger&) = delete;
  TrackContextLogger& operator=(const TrackContextLogger&) = delete;

  // Time since the previous mark (or BEGIN).
  void Mark(const char* what, const char* file, int line);

 private:
  bool trace_;
  uint64_t context_;
  uint64_t id_;
  std::string label_;
  const char* file_;
  int line_;
  uint64_t start_;
  uint64_t last_;
};

// What the banner is made of. The build's own values are fixed at
// configure time (GetBuildSettings); FormatBuildBanner writes the banner of
// any.
struct BuildSettings {
  std::string number;           // "5.1.309"
  int64_t date = 0;             // build time, seconds since the epoch
  std::string code_name;        // empty: none
  std::string web_site;
  std::string builder_name;     // distribution; empty: no builder text
  std::string builder_version;  // of the distribution
  std::string builder_arch;
  std::string builder_uname;
};

BuildSettings GetBuildSettings();
// The version banner of settings (product text, build number, code name,
// builder text, build date).
std::string FormatBuildBanner(const BuildSettings& settings);
// Build number, e.g. "5.1.309".
std::string GetBuildNumber();
// Version banner that heads every log file and the crash log.
std::string GetBuildBanner();
// Product text, " build " and the build number.
std::string GetShortBuildBanner();
// Map with "buildNumber", "buildDate", "codeName", "banner", "builder" and "openSslVersion".
Variant GetBuildInfo();
