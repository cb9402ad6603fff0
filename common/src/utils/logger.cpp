/*
 * Hands log messages to a list of BaseLogLocation objects held by one global Logger, and times
 * sections of code with TrackContextLogger. Log and LogPreformatted take no lock: they announce
 * themselves through InFlight, load the current list and offer the message to each location. Calls
 * that change the logger or its locations hold g_loggerMutex, and a new location is published as a
 * fresh copy of the list. Free clears the global pointer, waits for announced calls to end and
 * then deletes the logger. Without a logger, logging does nothing.
 */
#include "common/logger.h"

#include <sched.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "common/platform.h"
#include "common/textutils.h"
#include "kwel_abstraction/log.h"

namespace {

std::atomic<Logger*> g_logger{nullptr};
std::mutex g_loggerMutex;
std::atomic<int32_t> g_inFlight{0};

// Announces a logging call so that Logger::Free can wait for it; empty when
// no logger exists (then the call does nothing).
class InFlight {
 public:
  InFlight() {
    if (g_logger.load(std::memory_order_acquire) == nullptr) return;
    g_inFlight.fetch_add(1, std::memory_order_acq_rel);
    // The pointer is read again after the count goes up, because Free may have cleared it since
    // the first check. If it is gone, the count is given back at once, so the destructor must not
    // lower it a second time.
    logger_ = g_logger.load(std::memory_order_acquire);
    if (logger_ == nullptr) g_inFlight.fetch_sub(1, std::memory_order_acq_rel);
  }
  ~InFlight() {
    if (logger_ != nullptr) g_inFlight.fetch_sub(1, std::memory_order_acq_rel);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  Logger* logger() const { return logger_; }

 private:
  Logger* logger_ = nullptr;
};

// Writes straight to the descriptor, without the logger, so Free can report through it. The loop
// finishes short writes and gives up at the first error.
void WriteStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// ---- BaseLogLocation ----

BaseLogLocation::BaseLogLocation(const Variant& configuration) : configuration_(configuration) {}

BaseLogLocation::~BaseLogLocation() = default;

// A nonzero specificLevel_ accepts that one level and ignores level_. Otherwise negative levels
// count as 0 and pass up to level_: with level_ 2, the levels -3, 0 and 2 pass and 3 does not. A
// level_ of -1 turns the location off.
bool BaseLogLocation::EvalLogLevel(int32_t level, const char*, uint32_t, const char*) {
  const int32_t specific = specificLevel_.load(std::memory_order_relaxed);
  if (specific != 0) return level == specific;
  return (level < 0 ? 0 : level) <= level_.load(std::memory_order_relaxed);
}

// Missing keys leave the current settings alone, and a specificLevel of 0 is the same as having
// none.
bool BaseLogLocation::Init() {
  if (configuration_.HasKeyChain(V_NUMERIC, false, 1, "specificLevel")) {
    specificLevel_.store(static_cast<int32_t>(configuration_.GetValue("specificLevel", false)),
                         std::memory_order_relaxed);
  }
  if (configuration_.HasKeyChain(V_BOOL, false, 1, "singleLine")) {
    singleLine_ = static_cast<bool>(configuration_.GetValue("singleLine", false));
  }
  return true;
}

void BaseLogLocation::SetLevel(int32_t level) {
  level_.store(level < 0 ? -1 : (level > 4 ? 4 : level), std::memory_order_relaxed);
}

int32_t BaseLogLocation::GetEffectiveLevel() const {
  const int32_t specific = specificLevel_.load(std::memory_order_relaxed);
  return specific != 0 ? specific : level_.load(std::memory_order_relaxed);
}

// A mask of 0 takes every category; otherwise one shared bit is enough. Mask 5 accepts category 4
// and refuses 2, and it also refuses category 0.
bool BaseLogLocation::AcceptsCategory(uint32_t category) const {
  const uint32_t mask = categoryMask_.load(std::memory_order_relaxed);
  return mask == 0 || (mask & category) != 0;
}

// ---- Logger ----

Logger::~Logger() {
  const LocationList* current = locations_.load(std::memory_order_acquire);
  // The current list holds every location that was added, because each list starts as a copy of
  // the one before. Locations are therefore deleted through it alone, and the retired lists are
  // freed without touching their entries.
  if (deleteLocations_.load(std::memory_order_relaxed) && current != nullptr) {
    for (BaseLogLocation* location : *current) delete location;
  }
  delete current;
  for (const LocationList* list : retired_) delete list;
}

std::mutex& Logger::GetMutex() { return g_loggerMutex; }

void Logger::Init() {
  std::lock_guard<std::mutex> lock(g_loggerMutex);
  if (g_logger.load(std::memory_order_acquire) == nullptr) g_logger.store(new Logger(), std::memory_order_release);
}

// Passes on the highest effective level of the locations, or -1 when there are none. Callers hold
// g_loggerMutex, so the list cannot change during the scan.
void Logger::RecomputeGate() const {
  int32_t gate = -1;
  const LocationList* list = locations_.load(std::memory_order_acquire);
  if (list != nullptr) {
    for (const BaseLogLocation* location : *list) {
      const int32_t level = location->GetEffectiveLevel();
      if (level > gate) gate = level;
    }
  }
  kwel::abstraction::SetLogLevel(gate);
}

// Needs Init to have run. On false the location was not added and still belongs to the caller. Its
// Init runs under g_loggerMutex, which is not recursive, so it must not call Logger functions that
// take that lock.
bool Logger::AddLogLocation(BaseLogLocation* location) {
  std::lock_guard<std::mutex> lock(g_loggerMutex);
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || location == nullptr || !location->Init()) return false;
  const LocationList* current = logger->locations_.load(std::memory_order_acquire);
  auto* next = current == nullptr ? new LocationList() : new LocationList(*current);
  next->push_back(location);
  // Readers may still iterate the old list; it is freed with the logger.
  if (current != nullptr) logger->retired_.push_back(current);
  // The release store makes the filled list visible to readers that load the pointer with acquire.
  logger->locations_.store(next, std::memory_order_release);
  logger->RecomputeGate();
  return true;
}

void Logger::LogPreformatted(int32_t level, uint32_t category, const char* text, size_t length) {
  InFlight guard;
  if (guard.logger() == nullptr) return;
  const LocationList* list = guard.logger()->locations_.load(std::memory_order_acquire);
  if (list == nullptr) return;
  for (BaseLogLocation* location : *list) {
    if (location->EvalLogLevel(level, nullptr, 0, nullptr) && location->AcceptsCategory(category)) {
      location->LogPreformatted(level, text, length);
    }
  }
}

void Logger::Log(int32_t level, const char* file, uint32_t line, const char* function, const char* format, ...) {
  InFlight guard;
  if (guard.logger() == nullptr) return;
  const LocationList* list = guard.logger()->locations_.load(std::memory_order_acquire);
  if (list == nullptr) return;
  std::string message;
  bool formatted = false;
  for (BaseLogLocation* location : *list) {
    if (!location->EvalLogLevel(level, file, line, function)) continue;
    // The text is built for the first location that accepts the level and reused for the others,
    // so a message nobody wants costs no formatting.
    if (!formatted) {
      va_list args;
      va_start(args, format);
      message = formatStringV(format, args);
      va_end(args);
      formatted = true;
    }
    location->Log(level, file, line, function, message);
  }
}

void Logger::SetLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(g_loggerMutex);
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const LocationList* list = logger->locations_.load(std::memory_order_acquire);
  if (list != nullptr) {
    for (BaseLogLocation* location : *list) location->SetLevel(level);
  }
  logger->RecomputeGate();
}

void Logger::SetFileIndex(uint32_t index) {
  std::lock_guard<std::mutex> lock(g_loggerMutex);
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const LocationList* list = logger->locations_.load(std::memory_order_acquire);
  if (list != nullptr) {
    for (BaseLogLocation* location : *list) location->SetFileIndex(index);
  }
}

// With deleteLocations false, the locations outlive the logger and stay with the caller. Do not
// call this from inside a location's log method: that call is itself counted, so the wait would
// run out.
bool Logger::Free(bool deleteLocations) {
  std::lock_guard<std::mutex> lock(g_loggerMutex);
  Logger* logger = g_logger.exchange(nullptr, std::memory_order_acq_rel);
  if (logger == nullptr) return true;
  int32_t pending = g_inFlight.load(std::memory_order_acquire);
  for (int attempt = 0; pending != 0 && attempt < 100000; ++attempt) {
    sched_yield();
    pending = g_inFlight.load(std::memory_order_acquire);
  }
  if (pending != 0) {
    // Calls are still using the logger, so it is put back instead of deleted and the caller may
    // try again. Init cannot have stored another one meanwhile, because the mutex is held
    // throughout.
    g_logger.store(logger, std::memory_order_release);
    WriteStderr(formatString("Logger::Free: timed out waiting for %d in-flight Log() calls; logger restored\n", pending));
    return false;
  }
  logger->deleteLocations_.store(deleteLocations, std::memory_order_relaxed);
  kwel::abstraction::SetLogLevel(-1);
  delete logger;
  return true;
}

// ---- TrackContextLogger ----

TrackContextLogger::TrackContextLogger(bool trace, uint64_t context, uint64_t id, const char* label, const char* file,
                                       int line)
    : trace_(trace),
      context_(context),
      id_(id),
      label_(label == nullptr ? "" : label),
      file_(file == nullptr ? "" : file),
      line_(line),
      start_(getMonotonicMicros()),
      last_(start_) {
  if (trace_) {
    WriteStderr(formatString("TCL: I: 0x%016lx %lu BEGIN: %s %s:%d\n", context_, id_, label_.c_str(), file_, line_));
  }
}

// Reports the time since the previous Mark, or since construction for the first one, while the END
// line gives the total. The clock behind it is coarse, so short steps can show as 0.000000s.
void TrackContextLogger::Mark(const char* what, const char* file, int line) {
  const uint64_t now = getMonotonicMicros();
  if (trace_) {
    WriteStderr(formatString("TCL: I: 0x%016lx %lu; duration: %.6fs %s %s %s:%d\n", context_, id_,
                             static_cast<double>(now - last_) / 1e6, label_.c_str(), what == nullptr ? "" : what,
                             file == nullptr ? "" : file, line));
  }
  last_ = now;
}

TrackContextLogger::~TrackContextLogger() {
  if (trace_) {
    const uint64_t now = getMonotonicMicros();
    WriteStderr(formatString("TCL: I: 0x%016lx %lu   END: %s duration: %.6fs %s:%d\n", context_, id_, label_.c_str(),
                             static_cast<double>(now - start_) / 1e6, file_, line_));
  }
}
