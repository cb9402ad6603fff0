/*
 * Loads optional override values from the "debug" object of a parsed JSON configuration into one
 * process-wide instance. GetInstance hands out that instance, and init passes its fields to the
 * JSON helpers, logging each value taken and then a summary. Nothing here resets a field whose key
 * is not taken. No lock surrounds the writes, so a reader running alongside init can see some
 * overrides applied and others not yet.
 */
#include "vdk/debugconfig.h"

#include "jsonvalues.h"
#include "kwel_abstraction/log.h"

namespace qv::vdk {

namespace {

using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

const std::string kDebugKey = "debug";
const std::string kRetentionPeriodOverrideKey = "retention_period_override";
const std::string kRetentionOverrideKey = "retention_override";
const std::string kRetentionLqOverrideKey = "retention_lq_override";
const std::string kRetentionOverrideCamerasKey = "retention_override_cameras";
const std::string kSavedRecInStatsKey = "saved_rec_in_stats";
const std::string kContinuousGapMsKey = "continuous_gap_ms";
const std::string kHthPingIntervalOverrideKey = "hth_ping_interval_override";

}  // namespace

// The function-local static is built on the first call, and the language makes that construction
// happen once even if several threads arrive together. Callers get a copy of the shared_ptr, so a
// holder keeps the object alive.
std::shared_ptr<DebugConfig> DebugConfig::GetInstance() {
  static std::shared_ptr<DebugConfig> instance = std::make_shared<DebugConfig>();
  return instance;
}

void DebugConfig::init(const boost::json::object& root) {
  const boost::json::object* found = json::Section(root, kDebugKey.c_str());
  if (found == nullptr) {
    // A missing section is a normal case: init returns with the fields untouched and without the
    // summary line at the end.
    KWEL_LOG(LOG_LEVEL_INFO) << "kDebugKey::init Configuration not found in json object.";
    return;
  }
  const boost::json::object section = *found;

  if (json::TakeInt32(section, kRetentionPeriodOverrideKey.c_str(), retention_period_override)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! Retention period=" << retention_period_override << " sec";
  }
  if (json::TakeInt32(section, kRetentionOverrideKey.c_str(), retention_override)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! Retention override=" << retention_override << " sec";
  }
  if (json::TakeInt32(section, kRetentionLqOverrideKey.c_str(), retention_lq_override)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! Retention LQ override=" << retention_lq_override << " sec";
  }
  if (json::TakeString(section, kRetentionOverrideCamerasKey.c_str(), retention_override_cameras)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! Retention override cameras=" << retention_override_cameras
                             << " sec";
  }
  if (json::TakeInt32(section, kSavedRecInStatsKey.c_str(), saved_rec_in_stats)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! saved_rec_in_stats=" << saved_rec_in_stats << " sec";
  }
  // Looking the key up first separates an absent key, which stays silent, from one that is present
  // but refused, which earns a warning. With -5 in the file, Find succeeds, TakeNonNegative
  // refuses it and the else branch logs the value still in force.
  if (json::Find(section, kContinuousGapMsKey.c_str()) != nullptr) {
    if (json::TakeNonNegative(section, kContinuousGapMsKey.c_str(), continuous_gap_ms)) {
      KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! continuous_gap_ms=" << continuous_gap_ms << " ms";
    } else {
      KWEL_LOG(LOG_LEVEL_WARNING)
          << "init ignoring invalid continuous_gap_ms (expected non-negative integer); keeping default="
          << continuous_gap_ms << " ms";
    }
  }
  if (json::TakeInt32(section, kHthPingIntervalOverrideKey.c_str(), hth_ping_interval_override)) {
    KWEL_LOG(LOG_LEVEL_INFO) << "init from the conf file! hth_ping_interval_override=" << hth_ping_interval_override
                             << " sec";
  }
  // Printed whether or not a key was taken, so it shows the values in effect.
  KWEL_LOG(LOG_LEVEL_INFO) << "init Retention override(hq/lq)=" << retention_override << "/" << retention_lq_override
                           << " sec for cameras:" << retention_override_cameras
                           << " saved_rec_in_stats: " << saved_rec_in_stats;
}

}  // namespace qv::vdk
