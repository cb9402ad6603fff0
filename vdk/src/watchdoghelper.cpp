/*
 * Runs a periodic timer on a thread of its own, which serves two jobs: noticing that a watched
 * thread has stalled and logging memory use from cgroup files. Every tick raises a static counter
 * shared by all instances; ResetCounter has to set it back to zero before it passes the abort
 * limit. Start launches the thread, where Run arms the timer and each Tick arms the next one. Stop
 * ends that loop and must precede Join or destruction, because both only wait for the thread.
 */
#include "vdk/watchdoghelper.h"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fstream>
#include <unordered_map>
#include <utility>

#include "common/platform.h"
#include "common/systemutils.h"
#include "common/textutils.h"
#include "kwel_abstraction/fastfileoperations.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

#define WDH_LOG(level, method) KWEL_LOG(level) << "WatchdogHelper::" method " "

// Fills in the predicate only when the caller left it empty, so Run can call it unchecked.
WatchdogHelper::Settings WithDefaults(WatchdogHelper::Settings settings) {
  if (!settings.is_watched) settings.is_watched = [] { return IsParentInit(); };
  return settings;
}

// memory.stat: "key value" pairs up to the first one that does not parse.
bool ReadMemoryStat(const std::string& path, std::unordered_map<std::string, uint64_t>& values) {
  std::ifstream in(path);
  if (!in) return false;
  std::string key;
  uint64_t value = 0;
  bool any = false;
  // A repeated key keeps its last value. A file without a single valid pair counts as a failure,
  // just like one that can't be opened.
  while (in >> key >> value) {
    values[key] = value;
    any = true;
  }
  return any;
}

bool ReadMemoryCurrent(const std::string& path, uint64_t& value) {
  std::ifstream in(path);
  return in && (in >> value);
}

uint64_t ValueOr0(const std::unordered_map<std::string, uint64_t>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

}  // namespace

std::atomic<int32_t> WatchdogHelper::counter_{0};

WatchdogHelper::WatchdogHelper(pthread_t watched_thread) : WatchdogHelper(watched_thread, Settings{}) {}

WatchdogHelper::WatchdogHelper(pthread_t watched_thread, Settings settings)
    : settings_(WithDefaults(std::move(settings))), timer_(io_context_), watched_thread_(watched_thread) {}

WatchdogHelper::~WatchdogHelper() { Join(); }

void WatchdogHelper::Start() { thread_ = std::thread([this] { Run(); }); }

// The io_context stays stopped, since nothing here restarts it: a later Start would see its run
// return at once.
void WatchdogHelper::Stop() { io_context_.stop(); }

void WatchdogHelper::Join() {
  if (thread_.joinable()) thread_.join();
}

void WatchdogHelper::ResetCounter() { counter_.store(0); }

int32_t WatchdogHelper::GetCounter() { return counter_.load(); }

void WatchdogHelper::Run() {
  setThreadName("wk");
  next_memory_report_ = std::chrono::steady_clock::now() + settings_.memory_period;
  // Asked once per run, so the answer holds until the thread ends.
  watchdog_ = settings_.is_watched();
  if (watchdog_) {
    WDH_LOG(LOG_LEVEL_DEBUG, "Run") << "Scheduling helper timer (watchdog + service-slice RAM usage monitoring)";
  } else {
    WDH_LOG(LOG_LEVEL_DEBUG, "Run")
        << "Scheduling helper timer (service-slice RAM usage monitoring; watchdog unavailable)";
  }
  // Must come before run, which returns immediately when no work is pending.
  ArmTimer();
  boost::system::error_code error;
  io_context_.run(error);
  if (error) throw boost::system::system_error(error);
}

void WatchdogHelper::ArmTimer() {
  // Counted from now, so the time spent inside Tick adds to the interval.
  timer_.expires_after(settings_.tick);
  timer_.async_wait([this](const boost::system::error_code& error) { Tick(error); });
}

void WatchdogHelper::Tick(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# WatchdogHelper::Tick Aborted timer";
    // Returning without arming again leaves the io_context out of work, and Run finishes.
    return;
  }
  if (watchdog_) {
    // Incremented before comparing, and both limits are exclusive: with warn_above 3 and
    // abort_above 5, the fourth tick without a reset warns and the sixth aborts.
    const int32_t counter = ++counter_;
    if (counter > settings_.warn_above) {
      WDH_LOG(LOG_LEVEL_WARNING, "Tick") << "Housekeeper is slow with watchdog updates, counter=" << counter;
    }
    // The crash handler records the stalled thread's stack and ends the process.
    if (counter > settings_.abort_above) kwel::abstraction::AbortThread(watched_thread_);
  }
  LogServiceSliceRamUsage();
  ArmTimer();
}

void WatchdogHelper::LogServiceSliceRamUsage() {
  const auto now = std::chrono::steady_clock::now();
  if (!memory_check_ || now < next_memory_report_) return;
  // Based on the current time, so periods missed during a delay are not made up with a burst of
  // reports.
  next_memory_report_ = now + settings_.memory_period;

  const std::string& base = settings_.cgroup_dir;
  // Once found, the paths are kept and the directory is not probed again.
  if (memory_stat_path_.empty() || memory_current_path_.empty()) {
    const std::string current = base + "/memory.current";
    if (access(current.c_str(), R_OK) == 0) {
      memory_stat_path_ = base + "/memory.stat";
      memory_current_path_ = current;
    }
  }

  std::unordered_map<std::string, uint64_t> stat;
  uint64_t used = 0;
  const bool stat_ok = !memory_stat_path_.empty() && ReadMemoryStat(memory_stat_path_, stat);
  const bool current_ok = !memory_current_path_.empty() && ReadMemoryCurrent(memory_current_path_, used);
  if (!stat_ok || !current_ok) {
    WDH_LOG(LOG_LEVEL_INFO, "LogServiceSliceRamUsage")
        << "Disabling service-slice RAM usage check; cgroup memory files not found under " << base;
    // A single failed read ends memory reporting for good, which keeps this message from
    // repeating; the watchdog part of Tick carries on.
    memory_check_ = false;
    return;
  }
  const uint64_t anon = ValueOr0(stat, "anon");
  // cgroup v2 has no "rss"; anon is the same figure there.
  uint64_t rss = ValueOr0(stat, "rss");
  if (rss == 0) rss = anon;
  const uint64_t buffers = ValueOr0(stat, "file_dirty") + ValueOr0(stat, "file_writeback");
  WDH_LOG(LOG_LEVEL_INFO, "LogServiceSliceRamUsage")
      << "🧩 RAM stats: used=" << SizeToString(used, true) << " rss=" << SizeToString(rss, true)
      << " anon=" << SizeToString(anon, true) << " file_buffers=" << SizeToString(buffers, true)
      << " cache=" << SizeToString(ValueOr0(stat, "file"), true);
}

}  // namespace qv::vdk
