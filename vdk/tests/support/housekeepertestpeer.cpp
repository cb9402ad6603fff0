/*
 * Reaches a Housekeeper's private members for tests and posts closures to its io_context, so that
 * they take their turn among the loop's own handlers. The waits rest on promises that such
 * closures set, so the loop must already be running and the waiting thread must not be the one
 * that runs it.
 */
#include "support/housekeepertestpeer.h"

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <utility>

namespace qv::vdk {

void HousekeeperTestPeer::SetParentInit(Housekeeper& hk, std::function<bool()> is_parent_init) {
  hk.is_parent_init_ = std::move(is_parent_init);
}

void HousekeeperTestPeer::SetWatchdogSettings(Housekeeper& hk, WatchdogHelper::Settings settings) {
  hk.watchdog_settings_ = std::move(settings);
}

bool HousekeeperTestPeer::RunOnLoop(Housekeeper& hk, std::function<void()> f, std::chrono::milliseconds timeout) {
  // Shared with the closure, which may still run after a timeout; whatever f itself refers to must
  // then outlive that late run.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(hk.io_context_, [f = std::move(f), done] {
    f();
    done->set_value();
  });
  return future.wait_for(timeout) == std::future_status::ready;
}

void HousekeeperTestPeer::Post(Housekeeper& hk, std::function<void()> f) { boost::asio::post(hk.io_context_, std::move(f)); }

HousekeeperTestPeer::HeldLoop::HeldLoop(Housekeeper& hk, std::chrono::milliseconds timeout) {
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> running = entered->get_future();
  Post(hk, [entered, released = release_.get_future().share()] {
    entered->set_value();
    released.wait();
  });
  held_ = running.wait_for(timeout) == std::future_status::ready;
}

void HousekeeperTestPeer::HeldLoop::Release() {
  // A promise takes one value only, and the destructor calls this again after an explicit Release.
  if (released_) return;
  released_ = true;
  release_.set_value();
}

bool HousekeeperTestPeer::SetServiceState(Housekeeper& hk, ServiceState::State state) {
  return RunOnLoop(hk, [&hk, state] { hk.service_state_.SetState(state); });
}

}  // namespace qv::vdk
