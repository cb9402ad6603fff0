// Switches of the "debug" configuration section: retention and timing
// overrides for tests and field debugging. Filled once by
// RecordingService::Init on the main thread, read afterwards without locks
// (the housekeeper and the stream managers copy what they need).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qv::vdk {

class DebugConfig {
 public:
  // Created on first call (no lock: the first call is made on the main
  // thread before any other recorder thread exists).
  static std::shared_ptr<DebugConfig> GetInstance();

  // Reads root["debug"]; a missing section or a value of another kind keeps
  // the defaults.
  void init(const boost::json::object& root);

  int32_t retention_period_override = 0;   // s; > 0 replaces the retention check period
  int32_t hth_ping_interval_override = 0;  // s; > 0 replaces the heavy-task ping interval
  int32_t retention_override = 0;          // s; > 0: HQ retention of retention_override_cameras
  int32_t retention_lq_override = 0;       // s; > 0: LQ retention of the same cameras
  int32_t saved_rec_in_stats = 0;          // nonzero: statistics may start before the retention window
  uint64_t continuous_gap_ms = 60000;      // largest gap between recordings that still counts as continuous
  std::string retention_override_cameras;  // comma-separated
};

}  // namespace qv::vdk
