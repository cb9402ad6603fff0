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
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(hk.io_context_, [f = std::move(f), done] {
    f();
    done->set_value();
  });
  return future.wait_for(timeout) == std::future_status::ready;
}

bool HousekeeperTestPeer::SetServiceState(Housekeeper& hk, ServiceState::State state) {
  return RunOnLoop(hk, [&hk, state] { hk.service_state_.SetState(state); });
}

}  // namespace qv::vdk
