/*
 * Periodically turns the handlers' records into one JSON report, keeps it for GetReport and passes
 * it to the registered server. Create makes the shared instance, Init posts UploadStatsTask to the
 * loop, and Uninit stops it; the posted task holds its own reference to the center. mutex_ guards
 * the handlers, the server and the last report, while wait_mutex_ serves only the waiting, so a
 * stop can be signalled while a cycle is in progress.
 */
#include "qvcommon/stats/statscenter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/json/array.hpp>

#include "kwel_abstraction/log.h"
#include "qvcommon/configsetting.h"
#include "qvcommon/ioservice.h"
#include "qvcommon/servicecodes.h"

namespace qv {

using namespace kwel::abstraction;

namespace {

std::mutex g_instance_mutex;
std::shared_ptr<StatsCenter> g_instance;

// Entry and exit trace lines of one operation when verbose.
class Trace {
 public:
  Trace(bool verbose, const char* operation, std::string suffix = "")
      : verbose_(verbose), operation_(operation), suffix_(std::move(suffix)) {
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "#-> StatsCenter::" << operation_ << suffix_;
    }
  }
  ~Trace() {
    if (verbose_) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "<-# StatsCenter::" << operation_ << suffix_;
    }
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  bool verbose_;
  // Only the pointer is kept, so the text must outlive the trace, as a string literal does.
  const char* operation_;
  std::string suffix_;
};

}  // namespace

std::shared_ptr<StatsCenter> StatsCenter::GetInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  return g_instance;
}

std::shared_ptr<StatsCenter> StatsCenter::Create() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) {
    g_instance = std::make_shared<StatsCenter>(Token{});
  }
  return g_instance;
}

void StatsCenter::Destroy() {
  std::shared_ptr<StatsCenter> instance;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    // Taking the pointer out under the lock lets Uninit, which may block until the loop thread
    // ends, run without holding up GetInstance or Create.
    instance = std::move(g_instance);
  }
  if (instance) {
    instance->Uninit();
  }
}

// Retry pauses go through WaitFor, so Uninit can cut them short.
StatsCenter::StatsCenter(Token) : retry_pause_([this](std::chrono::milliseconds pause) { WaitFor(pause); }) {}

StatsCenter::~StatsCenter() { Uninit(); }

int64_t StatsCenter::Init(std::shared_ptr<IOService> loop) {
  Trace trace(verbose_, "Init");
  const boost::json::object& config = ConfigSetting::GetInstance()->GetConfig();
  if (const boost::json::value* cycle = config.if_contains("stats_upload_cycle_time");
      cycle != nullptr && cycle->is_int64()) {
    // A missing or non-integer setting leaves the cycle time as it was. This has to precede the
    // Post below, because the task reads the value without a lock.
    cycle_time_ms_ = cycle->as_int64();
  }
  loop_ = std::move(loop);
  if (!loop_) {
    return kErrFailed;
  }
  loop_->Post([self = shared_from_this()] { self->UploadStatsTask(); });
  return 0;
}

void StatsCenter::Uninit() {
  Trace trace(verbose_, "Uninit");
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    // Set under wait_mutex_ even though the flag is atomic: otherwise flag and notification could
    // both fall between a waiter's check and its sleep, and it would sleep out its full time.
    stopping_ = true;
  }
  wait_cv_.notify_all();
  std::list<std::shared_ptr<StatsHandler>> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped into a local so that handlers losing their last reference here are destroyed after
    // mutex_ is released.
    handlers.swap(handlers_);
    report_.clear();
  }
  // Outside the mutex: dropping the last reference to the loop joins its
  // thread, which may be finishing a cycle that needs the mutex.
  loop_.reset();
}

int64_t StatsCenter::RegisterServer(std::shared_ptr<StatsServer> server) {
  Trace trace(verbose_, "RegisterServer");
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = std::move(server);
  return 0;
}

void StatsCenter::UnregisterServer(const std::shared_ptr<StatsServer>& server) {
  Trace trace(verbose_, "UnregisterServer");
  std::lock_guard<std::mutex> lock(mutex_);
  // A late call for a server that has already been replaced must not remove its successor.
  if (server_ == server) {
    server_.reset();
  }
}

int64_t StatsCenter::AddHandler(std::shared_ptr<StatsHandler> handler) {
  Trace trace(verbose_, "AddHandler");
  std::lock_guard<std::mutex> lock(mutex_);
  // The handler must not be null, since the upload task dereferences it. One added twice is
  // reported twice, and RemoveHandler takes out just the first match.
  handlers_.push_back(std::move(handler));
  return 0;
}

void StatsCenter::RemoveHandler(const std::shared_ptr<StatsHandler>& handler) {
  Trace trace(verbose_, "RemoveHandler");
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find(handlers_.begin(), handlers_.end(), handler);
  if (it != handlers_.end()) {
    handlers_.erase(it);
  }
}

void StatsCenter::RemoveAllHandler() {
  Trace trace(verbose_, "RemoveAllHandler");
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.clear();
}

int64_t StatsCenter::GetReport(boost::json::object& out) {
  Trace trace(verbose_, "GetReport");
  std::lock_guard<std::mutex> lock(mutex_);
  out = report_;
  return 0;
}

int64_t StatsCenter::ReportToServer(const boost::json::object& report) {
  Trace trace(verbose_, "ReportToServer");
  // The caller must not hold mutex_, which is not recursive. It stays locked during the server
  // call, so AddHandler or GetReport wait for that call to end. A result of 0 also covers a
  // skipped report and an absent server, so it does not prove delivery.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return 0;  // busy: this report is skipped
  }
  if (!server_) {
    return 0;
  }
  int64_t result = 0;
  if (server_->IsConnected() != 0) {
    result = server_->Upload(report);
    if (result != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# StatsCenter::" << "ReportToServer" << " name:" << name_
                                << " Failed to upload server.";
    }
  } else {
    result = server_->Reconnect(report);
    if (result != 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "<-# StatsCenter::" << "ReportToServer" << " name:" << name_
                                << " Failed to reconnect server.";
    }
  }
  return result;
}

void StatsCenter::Wait() {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  wait_cv_.wait(lock);
}

void StatsCenter::Wake() { wait_cv_.notify_one(); }

void StatsCenter::WaitFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // The predicate looks only at stopping_, so neither Wake nor a spurious wakeup shortens the
  // pause.
  wait_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void StatsCenter::UploadStatsTask() {
  Trace trace(verbose_, "UploadStatsTask", " name:" + name_);
  int failures = 0;
  while (!stopping_) {
    try {
      WaitFor(std::chrono::milliseconds(cycle_time_ms_));
      if (stopping_) {
        return;
      }
      boost::json::object report;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        boost::json::array entries;
        for (const auto& handler : handlers_) {
          boost::json::object entry;
          // The raw data has to be taken first, because ComputeAverage clears the records. Without
          // new records the entry has no raw data and carries the previous average.
          handler->GetRawData(entry);
          uint64_t average = 0;
          if (handler->ComputeAverage(average) == 0 && verbose_) {
            KWEL_LOG(LOG_LEVEL_DEBUG) << "    StatsCenter::" << "UploadStatsTask" << " [" << name_
                                      << "] average spent time " << average << " ms";
          }
          entry["name"] = handler->GetName();
          entry["average"] = average;
          entry["unit"] = "ms";
          entries.emplace_back(std::move(entry));
        }
        report["stats report"] = std::move(entries);
        // GetReport gets its own copy; the local one is sent after this scope ends, since
        // ReportToServer tries to lock the same mutex.
        report_ = report;
      }
      if (ReportToServer(report) != 0 && verbose_) {
        KWEL_LOG(LOG_LEVEL_DEBUG) << "    StatsCenter::" << "UploadStatsTask" << " [" << name_
                                  << "] Failed to report server.";
      }
      // Only exceptions count as failures; a cycle whose upload returned an error code resets the
      // count too.
      failures = 0;
      continue;
    } catch (const std::exception& e) {
      if (failures <= 4) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "StatsCenter::" << "UploadStatsTask" << " name:" << name_
                                  << " threw, retrying: " << e.what();
      }
    } catch (...) {
      if (failures <= 4) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "StatsCenter::" << "UploadStatsTask" << " name:" << name_
                                  << " threw unknown exception, retrying";
      }
    }
    if (failures == 5) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "StatsCenter::" << "UploadStatsTask" << " name:" << name_
                                << " exception storm; throttling retries, suppressing logs";
    }
    // The pause grows by a second per failure up to ten: failures 0 waits 1000 ms, 5 waits 6000
    // ms, 9 and above 10000 ms. Counts 0 to 4 log the exception, 5 logs the notice above, and
    // later ones stay silent until a cycle completes.
    retry_pause_(std::chrono::milliseconds(std::min(failures + 1, 10) * 1000));
    ++failures;
  }
}

}  // namespace qv
