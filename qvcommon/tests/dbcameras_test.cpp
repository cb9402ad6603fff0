// Camera list, NVR settings and the camera and NVR lookups of qv::Db against
// the real PostgreSQL server: settings read from their jsonb text forms with
// defaults and clamps, MAC-pattern drops, schedules, the statement timeout
// of the settings transaction, the one-row NVR rule and the single-value
// lookups.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/dbstatement.h"
#include "qvcommon/db/connectionpool.h"
#include "qvcommon/db/db.h"
#include "support/logcapture.h"
#include "support/testdatabase.h"

namespace qv {

// Reads what the server knows about the Db's own session.
class DbTestPeer {
 public:
  // Runs the statement on the Db's own session, which matters for per-session state such as
  // pg_prepared_statements and SHOW values that an AdminQuery on another connection would not see.
  // The statement must return at least one row, since [0][0] is read without a check. The text is
  // copied into the returned string before the temporary result goes away. Callers commit
  // afterwards to end the transaction.
  static std::string Value(Db& db, const std::string& sql) {
    return db.ExecUnprepared(sql, DbParams(), "TestValue", "")[0][0].c_str();
  }
};

namespace {

// Dollar quoting lets JSON with quotes and backslashes through unescaped, as long as the value
// itself does not contain $j$. An absent value becomes SQL NULL, which is not the same as the text
// "null": that one becomes $j$null$j$ and is stored as a JSON null.
std::string Sql(const std::optional<std::string>& value) { return value ? "$j$" + *value + "$j$" : "NULL"; }

// A camera row as the application writes it; extra_columns (", a, b") and
// extra_values (", 1, 2") add further columns.
void InsertCamera(const std::string& id, const std::optional<std::string>& mac,
                  const std::optional<std::string>& settings = "{}",
                  const std::optional<std::string>& schedules = std::nullopt, const std::string& extra_columns = "",
                  const std::string& extra_values = "") {
  // The id goes between plain single quotes, so it must not contain one. With the default
  // arguments the row has empty settings and a NULL schedule column.
  test::AdminQuery("INSERT INTO cameras (id, mac, \"recordingSettings\", \"recordingSchedulesV2\"" + extra_columns +
                   ") VALUES ('" + id + "', " + Sql(mac) + ", " + Sql(settings) + ", " + Sql(schedules) +
                   extra_values + ")");
}

// The pool lives as long as a test suite, while the Db and the table contents are new for each
// test. Suites derived from this fixture run the same suite set-up again and reuse the one static
// pool_, which is empty between suites.
class DbCamerasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::InstallLogCapture();
    ConnectionPool::Config config;
    config.min_size = 1;
    config.max_size = 2;
    config.target_pool_size = 1;
    pool_ = std::make_shared<ConnectionPool>(test::TestConnString(), config, nullptr);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  // The order counts: the tables are reset before the schema is validated, and the log is cleared
  // last, so that lines written during validation do not enter the counts a test makes. If
  // validation fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    test::ResetTestDatabase();
    db_ = std::make_unique<Db>(pool_);
    ASSERT_TRUE(db_->ValidateSchema());
    test::ClearCapturedLines();
  }
  // The schema flags are shared by all Db objects of the process and several tests switch some of
  // them off. Putting default values back keeps those changes from reaching the next test.
  void TearDown() override {
    db_.reset();
    Db::GetSchemaInfo() = DbSchemaInfo{};
  }

  // The list of one query, committed.
  std::list<std::shared_ptr<Camera>> List(bool& all_valid) {
    std::list<std::shared_ptr<Camera>> cameras;
    // EXPECT is used because an ASSERT macro returns without a value and does not compile in a
    // function that returns the list.
    EXPECT_EQ(db_->QueryCameraList(cameras, all_valid), DbError::SUCCESS);
    db_->Commit();
    return cameras;
  }

  static std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Db> db_;
};

std::shared_ptr<ConnectionPool> DbCamerasTest::pool_;

// ---- Settings of one camera, read from its "recordingSettings" jsonb.

struct SettingsCase {
  // Becomes the last part of the test's name, so it must be unique among the cases and consist of
  // letters and digits.
  const char* name;
  const char* settings;
  // The list-wide flag expected back. It turns false when a value of a camera cannot be read,
  // while the camera itself stays in the list.
  bool all_valid;
  std::function<void(const Camera&)> check;
};

// The parameter interface is added separately because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class CameraSettingsTest : public DbCamerasTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(CameraSettingsTest, ReadsTheSettingsOfTheRow) {
  // The MAC has twelve hex digits so that the row passes the MAC filter and only the settings
  // decide the outcome.
  InsertCamera("cam1", "AABBCCDDEEFF", GetParam().settings);
  bool all_valid = false;
  const auto cameras = List(all_valid);
  // Fatal on purpose: front() below is undefined on an empty list.
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(all_valid, GetParam().all_valid);
  GetParam().check(*cameras.front());
}

const SettingsCase kSettingsCases[] = {
    {"Defaults", "{}", true,
     [](const Camera& c) {
       // With no keys in the JSON each field must show its default. The other cases rely on these
       // numbers: a padding of 2 or a retention of -1 after a bad value means the default was
       // kept.
       EXPECT_EQ(c.mode, RecordingMode::ALWAYS);
       EXPECT_EQ(c.event_only_out_schedule_mode, RecordingMode::ALWAYS);
       EXPECT_EQ(c.pre_padding_secs, 2);
       EXPECT_EQ(c.smart_detect_pre_padding_secs, 2);
       EXPECT_EQ(c.min_motion_event_trigger, 1000);
       EXPECT_EQ(c.retention_duration, -1);
       EXPECT_EQ(c.retention_duration_lq, -1);
       EXPECT_EQ(c.video_codec, 0x5648323634000000ULL);
       EXPECT_TRUE(c.schedules.empty());
     }},
    {"QuotedModeTexts",
     R"({"mode": "motion", "inScheduleMode": "always", "outScheduleMode": "never", "_recordingEventOnly":
         "smartDetect", "_inScheduleMode": "schedule", "_outScheduleMode": "adaptive"})",
     true,
     [](const Camera& c) {
       // "motion" and "smartDetect" both map to DETECTIONS, so the stored text cannot be recovered
       // from the enum. Each of the six keys fills its own field, with and without the leading
       // underscore.
       EXPECT_EQ(c.mode, RecordingMode::DETECTIONS);
       EXPECT_EQ(c.in_schedule_mode, RecordingMode::ALWAYS);
       EXPECT_EQ(c.out_schedule_mode, RecordingMode::NEVER);
       EXPECT_EQ(c.event_only_mode, RecordingMode::DETECTIONS);
       EXPECT_EQ(c.event_only_in_schedule_mode, RecordingMode::SCHEDULE);
       EXPECT_EQ(c.event_only_out_schedule_mode, RecordingMode::ADAPTIVE);
     }},
    // Unknown texts do not make the camera invalid.
    {"CapitalisedModeIsNever", R"({"mode": "Always", "inScheduleMode": null})", true,
     [](const Camera& c) {
       // A key that is present but unusable gives NEVER, whereas a missing key gives ALWAYS, as in
       // the Defaults case. The logged text is the jsonb text form: a JSON string keeps its double
       // quotes inside the single ones, a JSON null appears bare. The count of one for 'null' also
       // shows that the missing keys are not logged.
       EXPECT_EQ(c.mode, RecordingMode::NEVER);
       EXPECT_EQ(c.in_schedule_mode, RecordingMode::NEVER);
       EXPECT_EQ(test::CountCapturedLines("    Db::ConvertRecordingMode Unknown recoding mode '\"Always\"'"), 1u);
       EXPECT_EQ(test::CountCapturedLines("Unknown recoding mode 'null'"), 1u);
     }},
    {"RetentionsClamped", R"({"retentionDurationMs": 100000000000, "retentionDurationLQMs": -5})", true,
     [](const Camera& c) {
       // The value asked for, 100000000000, is cut to the upper limit 86313600000. A negative
       // value such as -5 is not kept but becomes -1, the same value as for a missing key.
       EXPECT_EQ(c.retention_duration, 86313600000);
       EXPECT_EQ(c.retention_duration_lq, -1);
     }},
    {"NullAndEmptyRetentionsKeepNone", R"({"retentionDurationMs": null, "retentionDurationLQMs": ""})", true,
     [](const Camera& c) {
       // A JSON null and an empty string count as not set, so the list stays valid. The next case
       // shows the difference to a text that cannot be read as a number.
       EXPECT_EQ(c.retention_duration, -1);
       EXPECT_EQ(c.retention_duration_lq, -1);
     }},
    {"RetentionThatIsNoNumber", R"({"retentionDurationMs": "abc", "retentionDurationLQMs": 3600000})", false,
     [](const Camera& c) {
       // The bad value costs only its own field: it keeps -1 and marks the list invalid, while the
       // second retention of the same row is still read.
       EXPECT_EQ(c.retention_duration, -1);
       EXPECT_EQ(c.retention_duration_lq, 3600000);
     }},
    {"Paddings", R"({"prePaddingSecs": 5, "smartDetectPrePaddingSecs": 7, "minMotionEventTrigger": 300})", true,
     [](const Camera& c) {
       // The three numbers differ from each other and from the defaults 2, 2 and 1000, so a
       // mixed-up column or an unread key shows.
       EXPECT_EQ(c.pre_padding_secs, 5);
       EXPECT_EQ(c.smart_detect_pre_padding_secs, 7);
       EXPECT_EQ(c.min_motion_event_trigger, 300);
     }},
    {"FractionalPadding", R"({"prePaddingSecs": 2.5})", false,
     [](const Camera& c) { EXPECT_EQ(c.pre_padding_secs, 2); }},
};

// The generator appends the case name, giving for example
// Cases/CameraSettingsTest.ReadsTheSettingsOfTheRow/Defaults, so that a single case can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, CameraSettingsTest, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// ---- The list as a whole.

TEST_F(DbCamerasTest, EmptyTableGivesAnEmptyValidList) {
  // Starts as false so that the call itself has to set it to true. An empty table is logged as an
  // unexpected row count, yet List() still expects SUCCESS.
  bool all_valid = false;
  EXPECT_TRUE(List(all_valid).empty());
  EXPECT_TRUE(all_valid);
  EXPECT_EQ(test::CountCapturedLines("Db::QueryCameraList Unexpected number of rows r.size=0"), 1u);
}

// Twelve hex digits in either case pass, also with a suffix such as "-2". Colons or only eleven
// digits drop the row. A NULL MAC is not measured against the pattern: the camera stays, with an
// empty mac.
TEST_F(DbCamerasTest, RowsWithoutACameraMacAreDropped) {
  InsertCamera("lower", "aabbccddeeff");
  InsertCamera("suffix", "AABBCCDDEEF0-2");
  InsertCamera("colons", "AA:BB:CC:DD:EE:FF");
  InsertCamera("eleven", "AABBCCDDEEF");
  InsertCamera("no_mac", std::nullopt);
  db_->SetTrace(true);
  bool all_valid = false;
  std::map<std::string, std::string> macs;
  for (const auto& camera : List(all_valid)) {
    macs[camera->id] = camera->mac;
  }
  // Dropping a row is not an error, so the list still counts as valid.
  EXPECT_TRUE(all_valid);
  const std::map<std::string, std::string> expected = {
      {"lower", "aabbccddeeff"}, {"suffix", "AABBCCDDEEF0-2"}, {"no_mac", ""}};
  EXPECT_EQ(macs, expected);
  EXPECT_EQ(test::CountCapturedLines("Re-adopted camera record, mac=AA:BB:CC:DD:EE:FF id=colons, ignoring"), 1u);
}

TEST_F(DbCamerasTest, OptionalColumnsAndChannelFlags) {
  // Channel ids 0, 1 and 2 feed the HQ, AQ and LQ flags through their "enabled" value, so only AQ
  // is off here. The automatic retentions go through the same limits as the configured ones:
  // 100000000000 becomes 86313600000 and -7 becomes -1.
  InsertCamera("native", "AABBCCDDEE01", "{}", std::nullopt,
                ", channels, \"videoCodec\", \"useGlobal\", \"recordingPath\", \"autoRetentionMs\", "
                "\"autoRetentionLqMs\", \"isRecordingsPaused\", \"recordingsPausedReason\"",
                ", '[{\"id\": 0, \"enabled\": true}, {\"id\": 1, \"enabled\": false}, {\"id\": 2, \"enabled\": "
                "true}]', 'h265', true, '/srv/video', 100000000000, -7, true, 'disk full'");
  // A third-party camera takes its flags from its URLs instead of a channel list. The empty
  // rtspUrlLQ counts as no stream, which leaves HQ alone.
  InsertCamera("third_party", "AABBCCDDEE02", "{}", std::nullopt,
                ", \"isThirdPartyCamera\", \"thirdPartyCameraInfo\", \"videoCodec\"",
                ", true, '{\"rtspUrl\": \"rtsp://x/hq\", \"rtspUrlLQ\": \"\"}', 'mpeg2'");
  bool all_valid = false;
  std::map<std::string, std::shared_ptr<Camera>> cameras;
  for (const auto& camera : List(all_valid)) {
    cameras[camera->id] = camera;
  }
  // With only two rows in the table, a size of two means both ids are present. Without this check,
  // operator[] below would insert a null pointer for a missing id and it would be dereferenced.
  ASSERT_EQ(cameras.size(), 2u);
  const Camera& native = *cameras["native"];
  EXPECT_TRUE(native.has_channel_hq);
  EXPECT_FALSE(native.has_channel_aq);
  EXPECT_TRUE(native.has_channel_lq);
  EXPECT_EQ(native.video_codec, 0x5648323635000000ULL);
  EXPECT_TRUE(native.use_global);
  EXPECT_EQ(native.recording_path, "/srv/video");
  EXPECT_EQ(native.auto_retention, 86313600000);
  EXPECT_EQ(native.auto_retention_lq, -1);
  EXPECT_TRUE(native.recordings_paused);
  EXPECT_EQ(native.recordings_paused_reason, "disk full");
  const Camera& third_party = *cameras["third_party"];
  EXPECT_TRUE(third_party.has_channel_hq);
  EXPECT_FALSE(third_party.has_channel_lq);
  EXPECT_FALSE(third_party.has_channel_aq);
  // A text that is not recognised has its own value. It does not fall back to the codec that the
  // Defaults case gets when the column is not set.
  EXPECT_EQ(third_party.video_codec, 0x554E4B0000000000ULL);  // unknown name
}

TEST_F(DbCamerasTest, WithoutSchemaSwitchesTheBaseStatementLeavesDefaults) {
  // The row has values in the optional columns, so a default in the result means the column was
  // not read, not that it was empty.
  InsertCamera("cam1", "AABBCCDDEEFF", "{}", std::nullopt, ", \"useGlobal\", \"recordingPath\", \"isRecordingsPaused\"",
                ", true, '/srv/video', true");
  Db::GetSchemaInfo().cameras_use_global = false;
  Db::GetSchemaInfo().cameras_recording_path = false;
  Db::GetSchemaInfo().cameras_auto_retention = false;
  Db::GetSchemaInfo().cameras_recordings_paused = false;
  std::list<std::shared_ptr<Camera>> cameras;
  bool all_valid = false;
  ASSERT_EQ(db_->QueryCameraList(cameras, all_valid), DbError::SUCCESS);
  // The two counts belong together: one statement starts with this name and one has exactly this
  // name, hence no variant for the optional columns was prepared. They run before Commit, inside
  // the transaction of the list query and so on its connection.
  EXPECT_EQ(DbTestPeer::Value(*db_, "SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'query_camera_list%'"),
            "1");
  EXPECT_EQ(DbTestPeer::Value(*db_, "SELECT count(*) FROM pg_prepared_statements WHERE name = 'query_camera_list'"),
            "1");
  db_->Commit();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_FALSE(cameras.front()->use_global);
  EXPECT_TRUE(cameras.front()->recording_path.empty());
  EXPECT_FALSE(cameras.front()->recordings_paused);
}

TEST_F(DbCamerasTest, StatementTimeoutHoldsForTheSettingsTransactionOnly) {
  // Reading the setting opens a transaction of its own. The Commit after it closes that one, so
  // that the list query starts with a new transaction.
  const std::string before = DbTestPeer::Value(*db_, "SHOW statement_timeout");
  db_->Commit();
  std::list<std::shared_ptr<Camera>> cameras;
  bool all_valid = false;
  ASSERT_EQ(db_->QueryCameraList(cameras, all_valid), DbError::SUCCESS);
  // Asked within the still open transaction, where the limit must be in force. After the Commit
  // the old value has to be back, or later statements on this connection would inherit the ten
  // seconds.
  EXPECT_EQ(DbTestPeer::Value(*db_, "SHOW statement_timeout"), "10s");
  ASSERT_TRUE(db_->Commit());
  EXPECT_EQ(DbTestPeer::Value(*db_, "SHOW statement_timeout"), before);
  db_->Commit();
}

// ---- Schedules.

struct ScheduleCase {
  const char* name;
  const char* json;
  // Expected return value. The entries are compared in either case, because entries read before an
  // error stay in the list.
  bool ok;
  std::vector<std::array<int32_t, 3>> times;  // hour, minute, duration per entry
  // One array per entry, parallel to times, with Monday at index 0 and Sunday at index 6.
  std::vector<std::array<bool, 7>> days;
};

// Parsing works on the text alone, so these cases use neither the database fixture nor a pool.
class ScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, ParsesTheWeeklyEntries) {
  Db db(nullptr);
  std::list<ScheduleEntry> entries;
  EXPECT_EQ(db.ParseSchedules(entries, GetParam().json), GetParam().ok);
  std::vector<std::array<int32_t, 3>> times;
  std::vector<std::array<bool, 7>> days;
  for (const auto& e : entries) {
    times.push_back({e.start_hour, e.start_minute, e.duration_minutes});
    days.push_back(e.days);
  }
  EXPECT_EQ(times, GetParam().times);
  EXPECT_EQ(days, GetParam().days);
}

constexpr std::array<bool, 7> kNoDay{};
constexpr std::array<bool, 7> kMonSun{true, false, false, false, false, false, true};

// Day names are three letters in any case. 9223372036854775808 is one more than the largest int64.
// An entry without days is accepted with no day set, and 22:00 plus 180 minutes is kept as it is
// although it runs past midnight. A value error keeps the entries before it, as in
// EarlierEntriesStay, but a syntax error gives none at all: TrailingComma loses its complete first
// entry.
const ScheduleCase kScheduleCases[] = {
    {"MondayAndSunday", R"([{"startDaysOfWeek": ["mon", "Sun"], "startHour": 8, "startMinute": 30,
        "durationMinutes": 60}])", true, {{8, 30, 60}}, {kMonSun}},
    {"LongDayNameStops", R"([{"startDaysOfWeek": ["monday"], "startHour": 8, "startMinute": 30,
        "durationMinutes": 60}])", false, {}, {}},
    {"FractionalHourStops", R"([{"startHour": 8.0, "startMinute": 30, "durationMinutes": 60}])", false, {}, {}},
    {"HourAboveInt64Stops", R"([{"startHour": 9223372036854775808, "startMinute": 0, "durationMinutes": 1}])",
     false, {}, {}},
    {"NoDaysKey", R"([{"startHour": 22, "startMinute": 0, "durationMinutes": 180}])", true, {{22, 0, 180}}, {kNoDay}},
    {"EarlierEntriesStay", R"([{"startHour": 1, "startMinute": 2, "durationMinutes": 3}, {"startHour": 1}])", false,
     {{1, 2, 3}}, {kNoDay}},
    {"NumberElement", "[5]", false, {}, {}},
    {"EmptyArray", "[]", true, {}, {}},
    {"ObjectIsNoArray", R"({"startHour": 1})", false, {}, {}},
    {"TrailingComma", "[{\"startHour\": 1, \"startMinute\": 2, \"durationMinutes\": 3},]", false, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScheduleTest, ::testing::ValuesIn(kScheduleCases),
                         [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

TEST_F(DbCamerasTest, ScheduleErrorsOfTheCameraList) {
  // A JSON null is no array: the camera stays, without entries, and the
  // list is marked invalid.
  InsertCamera("null_schedule", "AABBCCDDEE01", "{}", "null");
  // Starts as true so that the call has to clear it.
  bool all_valid = true;
  auto cameras = List(all_valid);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_TRUE(cameras.front()->schedules.empty());
  EXPECT_FALSE(all_valid);
  EXPECT_EQ(test::CountCapturedLines("Could not read schedule for camera_id=null_schedule"), 1u);

  // An element that is no object fails the whole statement method, without
  // an exception leaving it, and ends the transaction.
  InsertCamera("number_element", "AABBCCDDEE02", "{}", "[5]");
  // The table still holds the camera from above, so one bad row makes the whole call fail. Commit
  // returns false because no transaction is left to commit.
  cameras.clear();
  EXPECT_EQ(db_->QueryCameraList(cameras, all_valid), DbError::QUERY_FAILED);
  EXPECT_FALSE(db_->Commit());
}

// Mode texts are accepted bare or in the double quotes of their jsonb form, and their case
// matters. Day names ignore case, but only the short form counts: "SAT" gives index 5, while
// "sunday" gives 7, one past the last valid index 6.
TEST(RecordingModeTest, BareQuotedAndCapitalisedTexts) {
  EXPECT_EQ(Db::ConvertRecordingMode("always"), RecordingMode::ALWAYS);
  EXPECT_EQ(Db::ConvertRecordingMode("\"always\""), RecordingMode::ALWAYS);
  EXPECT_EQ(Db::ConvertRecordingMode("motion"), RecordingMode::DETECTIONS);
  EXPECT_EQ(Db::ConvertRecordingMode("\"schedule\""), RecordingMode::SCHEDULE);
  EXPECT_EQ(Db::ConvertRecordingMode("Always"), RecordingMode::NEVER);
  EXPECT_EQ(Db::ConvertRecordingMode("\"Always\""), RecordingMode::NEVER);
  EXPECT_EQ(Db::ParseDayOfWeek("SAT"), 5);
  EXPECT_EQ(Db::ParseDayOfWeek("sunday"), 7);
}

// ---- NVR settings.

TEST_F(DbCamerasTest, NvrSettingsNeedExactlyOneRow) {
  RecordingSettings settings;
  // No row and two rows give the same error. The log line tells them apart by its size, which is
  // why it is counted once after both calls.
  EXPECT_EQ(db_->QueryNvrSettings(settings), DbError::UNEXPECTED_ROW_COUNT);
  test::AdminQuery("INSERT INTO nvrs (id) VALUES ('n1'), ('n2')");
  EXPECT_EQ(db_->QueryNvrSettings(settings), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(test::CountCapturedLines("Db::QueryNvrSettings Unexpected number of rows r.size()=2"), 1u);
  db_->Commit();
}

TEST_F(DbCamerasTest, NvrGlobalSettingsOverTheGivenOnes) {
  test::AdminQuery(
      R"(INSERT INTO nvrs (id, "recordingRetentionDurationMs", "globalCameraSettings") VALUES ('n1', 100000000000,
         '{"recordingSettings": {"mode": "schedule", "inScheduleMode": "motion", "prePaddingSecs": 4,
           "minMotionEventTrigger": 250},
           "recordingSchedulesV2": [{"startDaysOfWeek": ["tue"], "startHour": 6, "startMinute": 0,
             "durationMinutes": 30}]}'))");
  RecordingSettings settings;
  // One schedule and one padding are set beforehand, to see which of the given values the call
  // keeps.
  settings.schedules.push_back(ScheduleEntry{1, 1, 1, {}});
  settings.smart_detect_pre_padding_secs = 9;

  // With this flag off only the retention column is applied: the mode "schedule" and the padding 4
  // stored in the row must not appear. A copy is used because the call writes into its argument
  // and the second half needs the values as given.
  Db::GetSchemaInfo().cameras_use_global = false;
  RecordingSettings retention_only = settings;
  ASSERT_EQ(db_->QueryNvrSettings(retention_only), DbError::SUCCESS);
  EXPECT_EQ(retention_only.retention_duration, 86313600000);
  EXPECT_EQ(retention_only.mode, RecordingMode::ALWAYS);
  EXPECT_EQ(retention_only.pre_padding_secs, 2);

  Db::GetSchemaInfo().cameras_use_global = true;
  ASSERT_EQ(db_->QueryNvrSettings(settings), DbError::SUCCESS);
  db_->Commit();
  EXPECT_EQ(settings.mode, RecordingMode::SCHEDULE);
  EXPECT_EQ(settings.in_schedule_mode, RecordingMode::DETECTIONS);
  EXPECT_EQ(settings.out_schedule_mode, RecordingMode::ALWAYS);
  EXPECT_EQ(settings.pre_padding_secs, 4);
  EXPECT_EQ(settings.smart_detect_pre_padding_secs, 9);  // missing key: as given
  EXPECT_EQ(settings.min_motion_event_trigger, 250);
  // One entry was given and one is read, hence two. Callers that reuse a settings object keep its
  // old entries unless they clear them. Index 1 of days is Tuesday.
  ASSERT_EQ(settings.schedules.size(), 2u);  // appended
  EXPECT_EQ(settings.schedules.back().start_hour, 6);
  EXPECT_TRUE(settings.schedules.back().days[1]);
}

TEST_F(DbCamerasTest, NvrPaddingThatIsNoIntegerFails) {
  test::AdminQuery(
      R"(INSERT INTO nvrs (id, "globalCameraSettings") VALUES ('n1', '{"recordingSettings": {"prePaddingSecs": null}}'))");
  RecordingSettings settings;
  // Stricter than the camera list, where an unreadable padding only marks the list invalid: a null
  // here fails the call, and the field keeps its default of 2.
  EXPECT_EQ(db_->QueryNvrSettings(settings), DbError::QUERY_FAILED);
  EXPECT_EQ(settings.pre_padding_secs, 2);
}

// ---- Camera and NVR lookups.

TEST_F(DbCamerasTest, TimelapseSwitchOfTheNvr) {
  // The return value says whether the row was found, the optional whether its column is set.
  // Without a row the argument is left alone, so the initial false survives; a row with a NULL
  // column returns true and empties the optional.
  std::optional<bool> enabled = false;
  EXPECT_FALSE(db_->GetTimelapseEnabled(enabled, "hk"));
  EXPECT_EQ(enabled, std::optional<bool>(false));
  test::AdminQuery("INSERT INTO nvrs (id) VALUES ('n1')");
  EXPECT_TRUE(db_->GetTimelapseEnabled(enabled, "hk"));
  EXPECT_FALSE(enabled.has_value());
  test::AdminQuery("UPDATE nvrs SET \"timelapseEnabled\" = true");
  EXPECT_TRUE(db_->GetTimelapseEnabled(enabled, "hk"));
  EXPECT_EQ(enabled, std::optional<bool>(true));
  db_->Commit();
}

TEST_F(DbCamerasTest, DataDirectoryOfTheServer) {
  std::string data_dir;
  ASSERT_EQ(db_->GetDataDirectory(data_dir), DbError::SUCCESS);
  db_->Commit();
  // PostgreSQL shows this setting only to superusers and members of pg_read_all_settings, so the
  // test login needs that right.
  EXPECT_EQ(data_dir, test::AdminValue("SHOW data_directory"));
  EXPECT_FALSE(data_dir.empty());
}

TEST_F(DbCamerasTest, NvrIdAndVideoSigning) {
  // The two lookups treat their output differently on a wrong row count: the id keeps its old
  // value, while the signing flag is set to false. Both variables start with values that make this
  // visible.
  std::string nvr_id = "keep";
  bool signing = true;
  EXPECT_EQ(db_->GetNvrId(nvr_id), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(nvr_id, "keep");
  test::AdminQuery("INSERT INTO nvrs (id, \"isVideoSigningEnabled\") VALUES ('n1', true)");
  EXPECT_EQ(db_->GetNvrId(nvr_id), DbError::SUCCESS);
  EXPECT_EQ(nvr_id, "n1");
  EXPECT_EQ(db_->QueryNvrVideoSigning(signing), DbError::SUCCESS);
  EXPECT_TRUE(signing);
  test::AdminQuery("INSERT INTO nvrs (id) VALUES ('n2')");
  EXPECT_EQ(db_->QueryNvrVideoSigning(signing), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_FALSE(signing);
  db_->Commit();

  // Without the column no statement runs.
  Db::GetSchemaInfo().nvrs_video_signing = false;
  // A new Db has no transaction yet, so the failing Commit at the end shows that the call did not
  // open one. The flag must still be written: it starts as true and comes back false.
  Db fresh(pool_);
  signing = true;
  EXPECT_EQ(fresh.QueryNvrVideoSigning(signing), DbError::SUCCESS);
  EXPECT_FALSE(signing);
  EXPECT_FALSE(fresh.Commit());  // nothing was opened
}

struct ThirdPartyCase {
  const char* name;
  const char* row;  // columns "isThirdPartyCamera", "thirdPartyCameraInfo"
  // The channel passed in; the call may replace it through the same variable, and "channel" below
  // holds what must be there afterwards.
  StreamChannel requested;
  DbError result;
  StreamChannel channel;
};

class ThirdPartyChannelTest : public DbCamerasTest, public ::testing::WithParamInterface<ThirdPartyCase> {};

TEST_P(ThirdPartyChannelTest, PicksTheStreamThatExists) {
  test::AdminQuery(std::string("INSERT INTO cameras (id, \"isThirdPartyCamera\", \"thirdPartyCameraInfo\") VALUES "
                               "('cam1', ") + GetParam().row + ")");
  StreamChannel channel = GetParam().requested;
  EXPECT_EQ(db_->GetThirdPartyStreamChannel("cam1", channel), GetParam().result);
  EXPECT_EQ(channel, GetParam().channel);
  db_->Commit();
}

// A missing or empty URL means that the stream does not exist. LQ and HQ replace each other, AQ is
// returned unchanged even where only one URL is set. With no URL at all the call fails and the
// channel stays. A camera that is not third-party gives the same error as a wrong row count.
const ThirdPartyCase kThirdPartyCases[] = {
    {"LqFallsBackToHq", R"(true, '{"rtspUrl": "rtsp://a"}')", StreamChannel::LQ, DbError::SUCCESS, StreamChannel::HQ},
    {"HqFallsBackToLq", R"(true, '{"rtspUrl": "", "rtspUrlLQ": "rtsp://b"}')", StreamChannel::HQ, DbError::SUCCESS,
     StreamChannel::LQ},
    {"AqStays", R"(true, '{"rtspUrl": "rtsp://a"}')", StreamChannel::AQ, DbError::SUCCESS, StreamChannel::AQ},
    {"OwnStreamStays", R"(true, '{"rtspUrl": "rtsp://a", "rtspUrlLQ": "rtsp://b"}')", StreamChannel::LQ,
     DbError::SUCCESS, StreamChannel::LQ},
    {"NoStreams", R"(true, '{}')", StreamChannel::HQ, DbError::QUERY_FAILED, StreamChannel::HQ},
    {"NotThirdParty", R"(false, '{"rtspUrl": "rtsp://a"}')", StreamChannel::LQ, DbError::UNEXPECTED_ROW_COUNT,
     StreamChannel::LQ},
};

INSTANTIATE_TEST_SUITE_P(Cases, ThirdPartyChannelTest, ::testing::ValuesIn(kThirdPartyCases),
                         [](const ::testing::TestParamInfo<ThirdPartyCase>& info) { return info.param.name; });

TEST_F(DbCamerasTest, MacLookupsAcceptOnlyCameraMacs) {
  test::AdminQuery(
      "INSERT INTO cameras (id, mac) VALUES ('first', 'AABBCCDDEE01'), ('second', 'AABBCCDDEE01'), "
      "('suffix', 'AABBCCDDEE02-3'), ('colons', 'AA:BB:CC:DD:EE:03'), ('no_mac', NULL)");
  // The entry present before the call must survive: the map is added to, not replaced. Two cameras
  // share AABBCCDDEE01, and the map can hold only one of them, here "second".
  std::map<std::string, std::string> macs = {{"000000000000", "kept"}};
  ASSERT_EQ(db_->QueryCameraMacs(macs), DbError::SUCCESS);
  const std::map<std::string, std::string> expected = {
      {"000000000000", "kept"}, {"AABBCCDDEE01", "second"}, {"AABBCCDDEE02-3", "suffix"}};
  EXPECT_EQ(macs, expected);
  EXPECT_EQ(test::CountCapturedLines("Re-adopted camera record found, mac=AA:BB:CC:DD:EE:03 id=colons, ignoring"), 1u);

  std::string camera_id = "keep";
  // The same shared MAC is an error for the single lookup, which leaves its output untouched
  // instead of choosing a camera.
  EXPECT_EQ(db_->QueryCameraIdWithMac("AABBCCDDEE01", camera_id), DbError::UNEXPECTED_ROW_COUNT);
  EXPECT_EQ(camera_id, "keep");
  EXPECT_EQ(db_->QueryCameraIdWithMac("AABBCCDDEE02-3", camera_id), DbError::SUCCESS);
  EXPECT_EQ(camera_id, "suffix");

  std::string mac = "keep";
  // SUCCESS does not mean that a MAC was written. For a MAC of the wrong form and for an unknown
  // id the output keeps its old value, so a caller has to start from a known one.
  EXPECT_EQ(db_->QueryCameraMacWithId("colons", mac), DbError::SUCCESS);
  EXPECT_EQ(mac, "keep");
  EXPECT_EQ(test::CountCapturedLines("Re-adopted camera mac requested, mac=AA:BB:CC:DD:EE:03 camera_id=colons"), 1u);
  EXPECT_EQ(db_->QueryCameraMacWithId("unknown", mac), DbError::SUCCESS);
  EXPECT_EQ(mac, "keep");
  EXPECT_EQ(db_->QueryCameraMacWithId("suffix", mac), DbError::SUCCESS);
  EXPECT_EQ(mac, "AABBCCDDEE02-3");
  db_->Commit();
}

TEST_F(DbCamerasTest, NameAndTypeAfterTheNameOnSameConnection) {
  test::AdminQuery(
      "INSERT INTO cameras (id, name, type, \"isAdopted\", \"isAdoptedByOther\") VALUES ('cam1', 'Door', 'bullet', "
      "true, NULL)");
  std::string name;
  ASSERT_EQ(db_->QueryCameraNameById("cam1", name), DbError::SUCCESS);
  EXPECT_EQ(name, "Door");
  std::string other = "keep";
  // As with the MAC lookup, an unknown id is SUCCESS and leaves the output as it was.
  EXPECT_EQ(db_->QueryCameraNameById("unknown", other), DbError::SUCCESS);
  EXPECT_EQ(other, "keep");

  std::string type;
  bool adopted = false;
  bool adopted_by_other = true;
  // Cleared so that the second query has to fill in the name itself.
  name.clear();
  ASSERT_EQ(db_->QueryCameraNameAndType("cam1", name, type, adopted, adopted_by_other), DbError::SUCCESS);
  EXPECT_EQ(name, "Door");
  EXPECT_EQ(type, "bullet");
  EXPECT_TRUE(adopted);
  EXPECT_TRUE(adopted_by_other);  // NULL: unchanged
  db_->Commit();
}

}  // namespace
}  // namespace qv
