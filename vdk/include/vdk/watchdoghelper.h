// WatchdogHelper: companion thread "wk" of the housekeeper. Once a tick it
// raises a process-wide counter that the housekeeper's watchdog task resets
// every second; when the housekeeper stalls the counter climbs, and above
// the abort threshold the housekeeper thread gets SIGABRT so that the crash
// log records its stack. This guard runs only under the service manager.
// Every memory period it also logs the memory use of the service's cgroup
// until those files turn out to be missing.
//
// Made, started and stopped by the housekeeper (Start on "hk", Stop from
// any thread); all state except the counter lives on "wk".
#pragma once

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qv::vdk {

class WatchdogHelper {
 public:
  // The defaults are the service's values; tests shorten the periods and
  // replace the cgroup folder and the init check.
  struct Settings {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    int32_t warn_above = 60;   // warn every tick while the counter is above
    int32_t abort_above = 90;  // SIGABRT every tick while the counter is above
    std::chrono::steady_clock::duration memory_period = std::chrono::seconds(60);
    std::string cgroup_dir = "/sys/fs/cgroup/app.slice/app-vantor.slice/vdk.service";
    // Decides at Run whether the counter is watched (parent is init).
    std::function<bool()> is_watched;
  };

  explicit WatchdogHelper(pthread_t watched_thread);
  WatchdogHelper(pthread_t watched_thread, Settings settings);
  ~WatchdogHelper();
  WatchdogHelper(const WatchdogHelper&) = delete;
  WatchdogHelper& operator=(const WatchdogHelper&) = delete;

  // Starts "wk". Called once.
  void Start();
  // Ends the loop after the handler in progress; any thread, also before
  // the loop runs.
  void Stop();
  void Join();

  // The housekeeper is alive: the counter goes back to 0.
  static void ResetCounter();
  // The counter's current value (for the housekeeper's tests and logs).
  static int32_t GetCounter();

 private:
  void Run();
  void ArmTimer();
  void Tick(const boost::system::error_code& error);
  void LogServiceSliceRamUsage();

  Settings settings_;
  boost::asio::io_context io_context_;
  boost::asio::steady_timer timer_;
  std::thread thread_;
  pthread_t watched_thread_;
  bool watchdog_ = false;
  bool memory_check_ = true;
  std::string memory_stat_path_;
  std::string memory_current_path_;
  std::chrono::steady_clock::time_point next_memory_report_;

  static std::atomic<int32_t> counter_;
};

}  // namespace qv::vdk
