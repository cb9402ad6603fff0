#include "qvcommon/ioservice.h"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/post.hpp>

#include "common/platform.h"
#include "kwel_abstraction/log.h"

namespace qv {

using namespace kwel::abstraction;

namespace {

std::atomic<int64_t> g_next_service_id{0};

}  // namespace

IOService::IOService()
    : IOService([] { return std::chrono::steady_clock::now(); },
                [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

IOService::IOService(Clock now, Sleeper sleep)
    : id_(g_next_service_id.fetch_add(1)),
      io_context_(std::make_shared<boost::asio::io_context>()),
      work_guard_(boost::asio::make_work_guard(*io_context_)),
      thread_(&IOService::Run, id_, io_context_, std::move(now), std::move(sleep)) {}

IOService::~IOService() {
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> IOService::" << "~IOService";
  io_context_->stop();
  if (thread_.joinable()) {
    // Destroyed from one of its own handlers: the thread cannot join itself;
    // it keeps its own reference to the io context and ends when the handler
    // returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "<-# IOService::" << "~IOService";
  thread_ = std::thread();
  work_guard_.reset();
  io_context_.reset();
}

void IOService::Post(std::function<void()> task) {
  boost::asio::post(*io_context_, [task = std::move(task)] { runTask(task); });
}

void IOService::runTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IOService::" << "runTask" << " task threw, dropped: " << e.what();
  } catch (...) {
    KWEL_LOG(LOG_LEVEL_ERROR) << "IOService::" << "runTask" << " task threw unknown exception, dropped";
  }
}

void IOService::Run(int64_t id, std::shared_ptr<boost::asio::io_context> io_context, Clock now, Sleeper sleep) {
  setThreadName(("service_" + std::to_string(id)).c_str());
  int n = 0;
  for (;;) {
    const auto t0 = now();
    try {
      io_context->run();
      return;  // stopped
    } catch (const std::exception& e) {
      if (n <= 4) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "IOService run() handler threw, restarting: " << e.what();
      }
    } catch (...) {
      if (n <= 4) {
        KWEL_LOG(LOG_LEVEL_ERROR) << "IOService run() handler threw unknown exception, restarting";
      }
    }
    // A run that lasted more than a second ends a storm; within a storm the
    // pause grows so that a handler that always throws cannot spin the CPU.
    if (now() - t0 > std::chrono::seconds(1)) {
      n = 0;
    } else if (n == 5) {
      KWEL_LOG(LOG_LEVEL_ERROR) << "IOService run() exception storm; throttling restarts, suppressing logs";
    }
    ++n;
    sleep(std::chrono::milliseconds(std::min(20 * n, 1000)));
  }
}

}  // namespace qv
