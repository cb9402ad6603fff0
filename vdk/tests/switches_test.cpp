/*
 * Checks how the trace, feature and debug switches are read from their sections of a JSON object,
 * and what is logged about it. The tests of init parse a literal, call init on a fresh local
 * object, then compare its fields and count matching log lines. The captured lines outlive a
 * single object, so they are cleared before each test and, inside loops, before each round.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "support/logcapture.h"
#include "vdk/debugconfig.h"
#include "vdk/featuresconfig.h"
#include "vdk/traceconfig.h"

namespace qv::vdk {
namespace {

boost::json::object Parse(const std::string& text) { return boost::json::parse(text).as_object(); }

class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines left over from an earlier test would upset the exact counts below.
    test::InstallLogCapture();
    test::ClearCapturedLines();
  }
  size_t Logged(const std::string& needle) const { return test::CountCapturedLines(needle); }
};

TEST_F(SwitchesTest, TraceTakesIntegersOnly) {
  TraceConfig trace;
  // A value of the wrong kind is not converted: true, "1" and 1.5 leave their switches at 0, while
  // the negative integer -1 is taken as it stands.
  trace.init(Parse(R"({"trace": {"db": true, "stream_manager": 2, "requesthandler": 1, "requestdispatcher": "1",
                                  "notification": 1.5, "housekeeper": -1}})"));
  EXPECT_EQ(trace.trace_db, 0);
  EXPECT_EQ(trace.trace_stream_manager, 2);
  EXPECT_EQ(trace.trace_request_handler, 1);
  EXPECT_EQ(trace.trace_request_dispatcher, 0);
  EXPECT_EQ(trace.trace_notification, 0);
  EXPECT_EQ(trace.trace_housekeeper, -1);
  // Switches without a key in the section, such as trace_transcoder, are logged with their default
  // 0.
  EXPECT_EQ(Logged("TraceConfig::init trace_transcoder=0 trace_stream_manager=2 trace_recording_service=0"), 1u);
  EXPECT_EQ(Logged(" trace_request_handler=1 trace_request_dispatcher=0"), 1u);
}

TEST_F(SwitchesTest, FeaturesTakeBooleansOnly) {
  FeaturesConfig features;
  // Neither the number 1 nor the string "true" counts as true, so multipath and case_manager stay
  // off.
  features.init(Parse(R"({"feature": {"multipath": 1, "snapshot_store": true, "case_manager": "true",
                                      "hdd_migration": true}})"));
  EXPECT_FALSE(features.IsMultipathEnabled());
  EXPECT_TRUE(features.IsSnapshotStoreEnabled());
  EXPECT_FALSE(features.IsCaseManagerEnabled());
  EXPECT_TRUE(features.IsHddMigrationEnabled());
  EXPECT_EQ(Logged("FeaturesConfig::init feature_case_manager=0 feature_snapshot_generation=0 "
                   "feature_snapshot_store=1 feature_snapshot_remove=0 feature_hdd_migration=1 feature_multipath=0"),
            1u);
  // The setter must win over the value that init has read.
  features.SetSnapshotStoreEnabled(false);
  EXPECT_FALSE(features.IsSnapshotStoreEnabled());
}

TEST_F(SwitchesTest, DebugReadsEveryKeyOfItsKind) {
  DebugConfig debug;
  debug.init(Parse(R"({"debug": {"retention_period_override": 30, "retention_override": 3600,
                                  "retention_lq_override": "60", "retention_override_cameras": "aa,bb",
                                  "saved_rec_in_stats": 1, "continuous_gap_ms": 0,
                                  "hth_ping_interval_override": 5}})"));
  EXPECT_EQ(debug.retention_period_override, 30);
  EXPECT_EQ(debug.retention_override, 3600);
  EXPECT_EQ(debug.retention_lq_override, 0);
  EXPECT_EQ(debug.retention_override_cameras, "aa,bb");
  EXPECT_EQ(debug.saved_rec_in_stats, 1);
  // Zero is a valid gap and differs from a missing key: it replaces the default of 60000 and is
  // logged.
  EXPECT_EQ(debug.continuous_gap_ms, 0u);
  EXPECT_EQ(debug.hth_ping_interval_override, 5);
  EXPECT_EQ(Logged("init from the conf file! Retention period=30 sec"), 1u);
  EXPECT_EQ(Logged("init from the conf file! Retention LQ override"), 0u);
  EXPECT_EQ(Logged("init from the conf file! continuous_gap_ms=0 ms"), 1u);
  EXPECT_EQ(Logged("init Retention override(hq/lq)=3600/0 sec for cameras:aa,bb saved_rec_in_stats: 1"), 1u);
}

TEST_F(SwitchesTest, InvalidContinuousGapIsLoggedAndDefaultKept) {
  // Each text is spliced in as raw JSON: a negative integer, a string, a fraction and a boolean.
  // The string "100" is refused although its digits would make a valid gap.
  for (const char* value : {"-5", "\"100\"", "1.5", "true"}) {
    test::ClearCapturedLines();
    DebugConfig debug;
    debug.init(Parse(std::string(R"({"debug": {"continuous_gap_ms": )") + value + "}}"));
    EXPECT_EQ(debug.continuous_gap_ms, 60000u) << value;
    EXPECT_EQ(Logged("init ignoring invalid continuous_gap_ms (expected non-negative integer); keeping default=60000 ms"),
              1u)
        << value;
  }
  DebugConfig big;
  // This is 2^64 - 1, the largest value of the field. Boost.JSON holds integers above INT64_MAX as
  // unsigned, so a reader that took only signed ones would refuse it.
  big.init(Parse(R"({"debug": {"continuous_gap_ms": 18446744073709551615}})"));
  EXPECT_EQ(big.continuous_gap_ms, 18446744073709551615u);
}

TEST_F(SwitchesTest, MissingOrNonObjectSectionLogsNotFoundAndKeepsDefaults) {
  // The first text lacks the sections; the second has them as a number, an array and a string.
  // Both must be treated alike, with one message from each init.
  for (const char* text : {R"({})", R"({"debug": 1, "trace": [], "feature": "x"})"}) {
    test::ClearCapturedLines();
    DebugConfig debug;
    TraceConfig trace;
    FeaturesConfig features;
    debug.init(Parse(text));
    trace.init(Parse(text));
    features.init(Parse(text));
    EXPECT_EQ(debug.continuous_gap_ms, 60000u);
    EXPECT_EQ(debug.retention_override, 0);
    EXPECT_EQ(Logged("kDebugKey::init Configuration not found in json object."), 1u) << text;
    EXPECT_EQ(Logged("TraceConfig::init Configuration not found in json object."), 1u) << text;
    EXPECT_EQ(Logged("FeaturesConfig::init Configuration not found in json object."), 1u) << text;
  }
}

TEST_F(SwitchesTest, InstancesArePerProcess) {
  // A GetInstance that made a new object on each call would fail here, and settings read through
  // one caller would not reach another.
  EXPECT_EQ(DebugConfig::GetInstance(), DebugConfig::GetInstance());
  EXPECT_EQ(TraceConfig::GetInstance(), TraceConfig::GetInstance());
  EXPECT_EQ(FeaturesConfig::GetInstance(), FeaturesConfig::GetInstance());
}

}  // namespace
}  // namespace qv::vdk
