// One event loop with its own thread. The thread runs a Boost.Asio
// io_context kept alive by a work guard, survives exceptions that escape
// handlers (restarting the loop with a growing pause), and is named
// "service_" + id. Handed out by the thread pools; users post closures to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qv {

class IOService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  IOService();
  // Same, with the clock and the pause that the restart throttling uses
  // replaced (tests drive the throttling without waiting).
  IOService(Clock now, Sleeper sleep);
  virtual ~IOService();

  IOService(const IOService&) = delete;
  IOService& operator=(const IOService&) = delete;

  boost::asio::io_context& GetIOContext() { return *io_context_; }

  // Queues the task on the loop; never runs it on the calling thread.
  void Post(std::function<void()> task);

  // Runs the task and logs and drops whatever it throws.
  static void runTask(const std::function<void()>& task);

  int64_t GetId() const { return id_; }

 private:
  static void Run(int64_t id, std::shared_ptr<boost::asio::io_context> io_context, Clock now, Sleeper sleep);

  int64_t id_;
  std::shared_ptr<boost::asio::io_context> io_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
  std::thread thread_;
};

}  // namespace qv
