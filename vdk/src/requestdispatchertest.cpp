// The dispatcher's forwards of the test service: queue size, service clock,
// simulated disk and tmpfs figures, log level.
#include <exception>
#include <string>

#include "common/logger.h"
#include "common/textutils.h"
#include "common/timemanager.h"
#include "kwel_abstraction/log.h"
#include "orvia/vexaron/recording/v1/test.pb.h"
#include "vdk/housekeeper.h"
#include "vdk/requestdispatcher.h"
#include "vdk/tmpfsmanager/tmpfsmanager.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;
namespace rec = orvia::vexaron::recording::v1;
namespace types = orvia::vexaron::types::v1;

}  // namespace

// Each counter is loaded on its own while handlers keep running, so a response is not one
// consistent snapshot. Waits are kept in microseconds and divided as integers: 1999 becomes 1 ms,
// and 999 becomes 0.
void RequestDispatcher::Status(const rec::StatusRequest& /*request*/, rec::StatusResponse* response) {
  response->set_queue_size(GetTotalQueueSize());
  const qv::ConnectionWaitStats& waits = *handler_waits_;
  response->set_db_connection_waits(waits.waits.load());
  response->set_db_connection_wait_ms(waits.wait_micros.load() / 1000);
  response->set_db_connection_wait_max_ms(waits.max_wait_micros.load() / 1000);
  response->set_db_connection_unavailable(waits.unavailable.load());
  response->set_puts_back_no_db_connection(GetPutsBackForConnection());
  response->set_lost_chunks(LostChunks());
  response->set_held_back_segments(GetHeldBackSegments());
}

// Moves the service clock to the requested millisecond, frozen or running by the request's mode.
// Returns false, with the clock untouched, when the time is out of range.
bool RequestDispatcher::SetTime(const rec::SetTimeRequest& request) {
  const int64_t millis = request.timestamp();
  // The service clock counts nanoseconds since the epoch in 64 bits.
  if (millis < 0 || millis > kLatestTimeMillis) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "RequestDispatcher::" << "SetTime" << " refused time=" << millis
                                << ": the service clock holds 0.." << kLatestTimeMillis;
    return false;
  }
  if (auto housekeeper = housekeeper_) {
    // The range check has to come first: past 9223372036854 ms this product would overflow
    // int64_t.
    housekeeper->SetTime(millis * 1000000, request.mode() == types::TIME_MODE_FROZEN);
  }
  KWEL_LOG(LOG_LEVEL_INFO) << "RequestDispatcher::" << "SetTime" << " time=" << millis;
  return true;
}

void RequestDispatcher::SetDiskInfo(const rec::SetDiskInfoRequest& request) {
  if (auto housekeeper = housekeeper_) housekeeper->SetDiskInfo(request.available(), request.capacity());
}

// A static call, so unlike SetTime and SetDiskInfo it does not depend on a housekeeper being
// present.
void RequestDispatcher::SetTmpfsInfo(const rec::SetTmpfsInfoRequest& request) {
  TmpfsManager::SetTmpfsInfo(request.available(), request.capacity());
}

// The config text is escaped before logging because it comes from the request. An empty text
// leaves the level as it is.
void RequestDispatcher::SetLogging(const rec::SetLoggingRequest& request) {
  const std::string& config = request.config();
  KWEL_LOG(LOG_LEVEL_INFO) << "#-> RequestDispatcher::" << "SetLogging" << " Set log_level=" << escapeText(config);
  if (config.empty()) return;
  int level = 0;
  try {
    // std::stoi throws both for text without a number and for a number beyond int; either way the
    // old level stays in force.
    level = std::stoi(config);
  } catch (const std::exception& e) {
    KWEL_LOG(LOG_LEVEL_WARNING) << "RequestDispatcher::" << "SetLogging" << " ignoring invalid log_level="
                                << escapeText(config) << ": " << e.what();
    return;
  }
  Logger::SetLevel(level);
}

}  // namespace qv::vdk
