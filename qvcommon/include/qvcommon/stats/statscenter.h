// The statistics centre: gathers the records of every registered
// qv::StatsHandler once per cycle into one JSON report and hands it to the
// registered report sink. The upload task runs on the qv::IOService given to
// Init and keeps that loop's thread until Uninit. The process-wide instance
// exists only between Create and Destroy; GetInstance is null otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "qvcommon/stats/statshandler.h"

namespace qv {

class IOService;

// Where reports go. Results are 0 for success.
class StatsServer {
 public:
  virtual ~StatsServer() = default;
  // Non-zero when connected.
  virtual int IsConnected() = 0;
  virtual int64_t Reconnect(const boost::json::object& report) = 0;
  virtual int64_t Upload(const boost::json::object& report) = 0;
};

class StatsCenter : public std::enable_shared_from_this<StatsCenter> {
 private:
  struct Token {};

 public:
  static constexpr int64_t kDefaultCycleTimeMs = 5000;

  // The process-wide instance, or null outside Create ... Destroy.
  static std::shared_ptr<StatsCenter> GetInstance();
  // Creates the instance when there is none; returns it.
  static std::shared_ptr<StatsCenter> Create();
  // Uninit and release of the instance.
  static void Destroy();

  explicit StatsCenter(Token);
  ~StatsCenter();
  StatsCenter(const StatsCenter&) = delete;
  StatsCenter& operator=(const StatsCenter&) = delete;

  // Takes "stats_upload_cycle_time" (milliseconds) from qv::ConfigSetting
  // when present and starts the upload task on loop; kErrFailed without one.
  int64_t Init(std::shared_ptr<IOService> loop);
  // Stops the upload task (it ends at its next check), drops the handlers,
  // the loop and the last report.
  void Uninit();

  int64_t RegisterServer(std::shared_ptr<StatsServer> server);
  void UnregisterServer(const std::shared_ptr<StatsServer>& server);
  int64_t AddHandler(std::shared_ptr<StatsHandler> handler);
  void RemoveHandler(const std::shared_ptr<StatsHandler>& handler);
  void RemoveAllHandler();
  // A copy of the last report built.
  int64_t GetReport(boost::json::object& out);
  // Uploads (or reconnects, skipping the upload) through the sink; skipped
  // with 0 when the mutex is busy or there is no sink; else the sink's result.
  int64_t ReportToServer(const boost::json::object& report);

  void SetName(const std::string& name) { name_ = name; }
  const std::string& GetName() const { return name_; }
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  int64_t GetCycleTime() const { return cycle_time_ms_; }
  void Wait();
  void Wake();

 private:
  friend class StatsCenterTestPeer;
  using Pause = std::function<void(std::chrono::milliseconds)>;

  void UploadStatsTask();
  // A relative wait on the steady clock (the service clock may be simulated),
  // ended early by Uninit.
  void WaitFor(std::chrono::milliseconds duration);

  std::shared_ptr<StatsServer> server_;
  std::mutex mutex_;  // handlers_, report_ and every call into server_
  std::list<std::shared_ptr<StatsHandler>> handlers_;
  boost::json::object report_;
  std::shared_ptr<IOService> loop_;
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::atomic<bool> stopping_{false};
  std::string name_;
  int64_t cycle_time_ms_ = kDefaultCycleTimeMs;
  bool verbose_ = false;
  // The pause between failed cycles; tests replace it.
  Pause retry_pause_;
};

}  // namespace qv
